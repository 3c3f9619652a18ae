"""Seeded mutations of bytes and of JSON documents."""
import json
import math
import re

HOSTILE = [0, -1, 1, 2**31, -2**31, 2**31 - 1, 2**32, 2**63, 2**63 - 1, -2**63, 2**64, 10**30, 1e308, -1e308,
           float("nan"), float("inf"), float("-inf"), 1e-320, 0.5, -0.0, None, True, False, "", "x", "\udcff",
           [], {}, [1, 2], {"a": 1}, [[[]]], "nan", "1e308", 9.99e307 * 10]
NUM_TOKENS = [b"0", b"-1", b"2147483648", b"9223372036854775808", b"9223372036854775807", b"18446744073709551616",
              b"1e308", b"1e309", b"-1e309", b"NaN", b"nan", b"Infinity", b"-Infinity", b"1e-400", b"-0",
              b"99999999999999999999999999", b"4294967296", b"0.5", b"1e", b"--1", b"0x10"]
BAD_UTF8 = [b"\xff", b"\xc3", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xc0\x80", b"\x00", b"\\ud800", b"\\u0000"]
NUMRE = re.compile(rb"-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?")


def enc(x, rng, dupkeys=False):
    """JSON text of x, NaN and infinities as tokens; objects may repeat a key."""
    if isinstance(x, dict):
        items = list(x.items())
        if dupkeys and items and rng.random() < 0.5:
            k, v = rng.choice(items)
            items.insert(rng.randrange(len(items) + 1), (k, rng.choice(HOSTILE)))
        return "{" + ",".join(json.dumps(k) + ":" + enc(v, rng, dupkeys) for k, v in items) + "}"
    if isinstance(x, list):
        return "[" + ",".join(enc(v, rng, dupkeys) for v in x) + "]"
    if isinstance(x, float):
        if math.isnan(x):
            return "NaN"
        if math.isinf(x):
            return "Infinity" if x > 0 else "-Infinity"
        return repr(x)
    if isinstance(x, str):
        return json.dumps(x, ensure_ascii=False)
    return json.dumps(x)


def nodes(x, path=()):
    yield path, x
    if isinstance(x, dict):
        for k, v in x.items():
            yield from nodes(v, path + (k,))
    elif isinstance(x, list):
        for i, v in enumerate(x):
            yield from nodes(v, path + (i,))


def getp(x, path):
    for p in path:
        x = x[p]
    return x


def json_mutate(doc, rng):
    """One structural change of a parsed JSON document (in place); returns the text."""
    all_nodes = list(nodes(doc))
    path, node = rng.choice(all_nodes)
    op = rng.randrange(10)
    parent = getp(doc, path[:-1]) if path else None
    if op <= 2 and path:  # replace a value
        new = rng.choice(HOSTILE)
        if isinstance(node, (int, float)) and not isinstance(node, bool) and rng.random() < 0.6:
            new = rng.choice([0, -1, 2**31, 2**63, -2**63, 2**64, 1e308, float("nan"), float("inf"), -node if node else 1,
                              node * 1000 if node else 7, int(node) + 1 if math.isfinite(node) else 0])
        parent[path[-1]] = new
    elif op == 3 and path:  # delete a key / element
        del parent[path[-1]]
    elif op == 4 and isinstance(node, dict):  # extra key
        node[rng.choice(["extra", "kind", "format", "version", "n", "size", "length"] + list(node))] = rng.choice(HOSTILE)
    elif op == 5 and isinstance(node, list):  # change length
        r = rng.random()
        if node and r < 0.4:
            del node[rng.randrange(len(node)):]
        elif node and r < 0.8:
            node.extend([node[-1]] * rng.choice([1, 2, 7, 100]))
        else:
            node.append(rng.choice(HOSTILE))
    elif op == 6 and path:  # deep nesting
        depth = rng.choice([100, 1000, 100000])
        return enc(doc, rng).replace(enc(node, rng), "[" * depth + "]" * depth, 1) if False else _nest(doc, path, depth, rng)
    elif op == 7 and path:  # swap with another node's value
        p2, n2 = rng.choice(all_nodes)
        parent[path[-1]] = json.loads(json.dumps(n2, allow_nan=True)) if n2 is not doc else 0
    elif op == 8 and isinstance(node, str) and node.startswith("{"):  # nested text
        try:
            inner = json.loads(node)
            parent[path[-1]] = json_mutate(inner, rng)
        except Exception:
            parent[path[-1]] = node[: rng.randrange(len(node) + 1)]
    else:
        return enc(doc, rng, dupkeys=True)
    return enc(doc, rng, dupkeys=rng.random() < 0.1)


def _nest(doc, path, depth, rng):
    marker = "__NEST__"
    parent = getp(doc, path[:-1])
    parent[path[-1]] = marker
    text = enc(doc, rng)
    return text.replace(json.dumps(marker), "[" * depth + "]" * depth, 1)


def byte_mutate(data, rng):
    data = bytearray(data)
    op = rng.randrange(9)
    n = len(data)
    if n == 0:
        return bytes(rng.choice(NUM_TOKENS))
    if op == 0:
        for _ in range(rng.choice([1, 1, 2, 4, 8])):
            i = rng.randrange(n)
            data[i] ^= 1 << rng.randrange(8)
    elif op == 1:
        i = rng.randrange(n + 1)
        data[i:i] = bytes(rng.randrange(256) for _ in range(rng.choice([1, 1, 2, 5])))
    elif op == 2:
        i = rng.randrange(n)
        del data[i:i + rng.choice([1, 1, 2, 8, 64])]
    elif op == 3:
        data = data[: rng.randrange(n)]
    elif op == 4:
        ms = list(NUMRE.finditer(data))
        if ms:
            m = rng.choice(ms)
            data[m.start():m.end()] = rng.choice(NUM_TOKENS)
    elif op == 5:
        i = rng.randrange(n + 1)
        data[i:i] = rng.choice(BAD_UTF8)
    elif op == 6:
        i, j = sorted(rng.randrange(n + 1) for _ in range(2))
        k = rng.randrange(n + 1)
        data[k:k] = data[i:j]
    elif op == 7:
        i = rng.randrange(n + 1)
        data[i:i] = rng.choice([b"{", b"}", b"[", b"]", b",", b":", b'"', b"\\", b"null", b"[[[[[[[[", b'"a":1,'])
    else:
        i = rng.randrange(n)
        data[i] = rng.choice([0, 0xFF, ord("9"), ord('"'), ord("-")])
    return bytes(data)


def mutate(seed, rng):
    """A mutant of a seed text: structural (when it is JSON) or of its bytes, sometimes both."""
    r = rng.random()
    if r < 0.55:
        try:
            doc = json.loads(seed)
            text = json_mutate(doc, rng)
            for _ in range(rng.choice([0, 0, 0, 1, 2])):
                text = json_mutate(json.loads(text), rng)
            out = text.encode("utf-8", "surrogateescape")
            if rng.random() < 0.15:
                out = byte_mutate(out, rng)
            return out
        except Exception:
            pass
    out = seed
    for _ in range(rng.choice([1, 1, 1, 2, 3, 5])):
        out = byte_mutate(out, rng)
    return out
