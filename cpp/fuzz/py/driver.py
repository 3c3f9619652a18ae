"""Seeded mutation runs of the package's readers of outside input, each case in a child process.

Not part of the build, the tests or the package. Run with the package's interpreter, from outside the
repository (the source tree would shadow the installed package)::

    cd /tmp && ~/repo/.venv/bin/python ~/repo/cpp/fuzz/py/driver.py seeds SEEDS
    cd /tmp && ~/repo/.venv/bin/python ~/repo/cpp/fuzz/py/driver.py run SEEDS OUT MODE READERS N SEED

`seeds` writes the valid inputs of every reader into SEEDS (the engine texts through
cpp/fuzz/make_seeds.py, then stored pipelines, pickles, alert files, encoder dictionaries and
configurations). `run` builds N mutants per reader from them (seeded by SEED: bit flips, byte
insertions and deletions, truncations, numbers replaced by edge values, JSON nodes replaced,
removed, duplicated or nested deeply, invalid UTF-8), plus every truncation of the small seeds, and
runs them in batches of child processes under `timeout` and, in the plain MODE, `ulimit -v`. MODE
`asan` runs them against the extension modules built with -DVARNEX_SANITIZE=ON, copied into the
package folder named by VARNEX_FUZZ_ASAN_SITE (the runtime is preloaded). READERS is a
comma-separated list of the names in `readers.READERS`, or `gen2_<reader>` for mutants of the inputs
that an earlier run read (`harvest OUT SEEDS` collects them), or `sweep_<reader>` for every scalar
number of the engine texts set to claimed sizes and signs. OUT/summary.json then holds the count of
each outcome per reader, the cases that crashed, hung, answered inconsistently or raised
MemoryError/SystemError, and the slow or memory-hungry ones.
"""
import collections
import copy
import glob
import gzip
import hashlib
import json
import os
import pickle
import random
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mutate as M  # noqa: E402 - beside this file

PY = sys.executable
SEEDS = None
BATCH = 250


def seeds(target):
    """(name, bytes) of every seed of `target`."""
    out = []
    for p in sorted(glob.glob(os.path.join(SEEDS, target, "*"))):
        with open(p, "rb") as f:
            out.append((os.path.basename(p), f.read()))
    return out


def text_cases(reader, target, n, rng, prefix_bytes=0, all_truncations=False, trunc_samples=40, only=None):
    """The seeds, their truncations and `n` mutants; `prefix_bytes` leading bytes are kept as they are."""
    ss = [x for x in seeds(target) if only is None or x[0] == only]
    cases = []
    for name, s in ss:
        if target.startswith("gen2_"):
            continue
        cases.append((reader, s))
        pos = range(len(s)) if (all_truncations or len(s) <= 400) else sorted(rng.sample(range(len(s)), trunc_samples))
        cases += [(reader, s[:max(i, prefix_bytes)]) for i in pos]
    for _ in range(n):
        _, s = rng.choice(ss)
        cases.append((reader, s[:prefix_bytes] + M.mutate(s[prefix_bytes:], rng)))
    return cases


def state_cases(reader, base_states, n, rng):
    """Pickled-state dictionaries: each key missing, each value hostile, extra keys, not a dict, and
    `n` random ones (a text value mutated or a value replaced)."""
    cases = []
    for st in base_states:
        cases.append((reader, dict(st)))
        for k in st:
            d = dict(st)
            del d[k]
            cases.append((reader, d))
            for h in M.HOSTILE + [b"", b"\xff\xfe", "9" * 100000, 12345678901234567890, -5, 3.5, object]:
                cases.append((reader, {**st, k: h}))
        cases.append((reader, {**st, "extra": 1}))
        cases.append((reader, {}))
        cases += [(reader, bad) for bad in (None, [], "x", 1, [("j_fm", 1)])]
    while len(cases) < n:
        st = dict(rng.choice(base_states))
        k = rng.choice(list(st))
        if isinstance(st[k], str) and rng.random() < 0.5:
            st[k] = M.mutate(st[k].encode(), rng).decode("utf-8", "surrogateescape")
        else:
            st[k] = rng.choice(M.HOSTILE)
        cases.append((reader, st))
    return cases


def _set(doc, path, v):
    """The JSON text of `doc` with the number at `path` replaced by `v` (texts nested as strings too)."""
    if not path:
        return json.dumps(v)
    (kind, key), rest = path[0], path[1:]
    if kind == "s":
        return json.dumps(_set(json.loads(doc), rest, v))
    d = copy.copy(doc)
    d[key] = json.loads(_set(doc[key], rest, v))
    return json.dumps(d)


def sweep_cases(reader, prefix_bytes=0, per_kind=3):
    """Every scalar number of a few seeds of each kind set to sizes and signs that a text may claim."""
    vals = [10**7, 10**8, 2**31, 2**32 + 1, 2**53, -1, -2**31, 0, 1e300, 0.5]
    seen = collections.Counter()
    cases = []
    for name, s in seeds(reader):
        kind = re.sub(r"_(walk|season|positive)_\d+$|_untrained$|_no_x$", "", name)
        if seen[kind] >= per_kind:
            continue
        seen[kind] += 1
        head, doc = s[:prefix_bytes], json.loads(s[prefix_bytes:])
        paths = []

        def walk(x, p):
            if isinstance(x, dict):
                for k, v in x.items():
                    walk(v, p + (("d", k),))
            elif isinstance(x, list) and len(x) <= 4:
                for i, v in enumerate(x):
                    walk(v, p + (("l", i),))
            elif isinstance(x, str) and x.startswith("{"):
                try:
                    walk(json.loads(x), p + (("s", None),))
                except ValueError:
                    pass
            elif isinstance(x, (int, float)) and not isinstance(x, bool):
                paths.append(p)

        walk(doc, ())
        cases += [(reader, head + _set(doc, p, v).encode()) for p in paths for v in vals]
    return cases


_STAGES = ["identity", "map_function", "map_expression", "filter", "fillna", "resample", "resample_big", "segment",
           "segment_by_time", "segment_by_anchor", "inner_join", "left_join", "full_join", "interval_join", "with_trs"]
_TICKS = [0, 1, 2, 3, 5, 8, -1, -2**63, 2**63 - 1, 2**62, 2**63, 2**64, -2**64, 1.5, float("nan"), None, "3", True]
_VALUES = [1.0, 2.0, 5.5, -3.0, float("nan"), float("inf"), -float("inf"), None, "a", [1, 2], {"a": 1}, 2**70,
           True, 1e308, b"x", (1,), 7]
_RAW = [None, 5, "x", (1, 2), [1], 1.5, b"\xff"]


def stream_cases(n, rng):
    """Queues of observations (ticks in and out of order, duplicated, at the int64 bounds and beyond;
    values of every kind) and a few messages that are no observations, behind one stage each."""
    cases = []
    for _ in range(n):
        raw_ok = rng.random() < 0.15

        def items():
            out, t = [], rng.choice([0, 10, -5, 2**62])
            for _ in range(rng.choice([0, 1, 2, 5, 12, 40])):
                r = rng.random()
                if r < 0.6:
                    t += rng.choice([0, 1, 1, 1, 2, 3, -1, 7])
                    out.append(("obs", t, rng.choice(_VALUES[:7]) if rng.random() < 0.8 else rng.choice(_VALUES)))
                elif r < 0.9 or not raw_ok:
                    out.append(("obs", rng.choice(_TICKS), rng.choice(_VALUES)))
                else:
                    out.append(("raw", rng.choice(_RAW), None))
            return out

        cases.append(("stream", (rng.choice(_STAGES), items(), items())))
    return cases


def build(r, n, rng):
    """The cases of reader `r`."""
    texts = lambda t: [s.decode() for _, s in seeds(t)]  # noqa: E731
    prefix = {"detector": 1}
    if r.startswith("gen2_"):
        base = r[5:]
        return [(base, p) for _, p in text_cases(base, r, n, rng, prefix_bytes=prefix.get(base, 0))]
    if r.startswith("sweep_"):
        return sweep_cases(r[6:], prefix_bytes=prefix.get(r[6:], 0))
    if r in ("model", "detector", "exo", "kshape"):
        return text_cases(r, r, n, rng, prefix_bytes=prefix.get(r, 0))
    if r in ("collection", "datetime"):
        return text_cases(r, r, n, rng, all_truncations=True)
    if r == "model_file":
        return text_cases(r, "model", n, rng, trunc_samples=5) + text_cases(r, "model_wrapped", n // 4, rng, trunc_samples=10)
    if r == "model_state":
        base = [{"j_fm": t} for t in texts("model")[::6]] + [{"j_fm": texts("model")[3], "spacing": [1.0, 2.0, False]}]
        return state_cases(r, base, n, rng)
    if r == "detector_state":
        base = [{"type": "point_wise" if s[:1] == b"\x01" else "windowed", "j_anomaly_detector": s[1:].decode()}
                for _, s in seeds("detector")[::2]]
        return state_cases(r, base, n, rng)
    if r == "exo_state":
        return state_cases(r, [{"j_algorithm": t} for t in texts("exo")[::5]], n, rng)
    if r == "kshape_state":
        return state_cases(r, [{"j_model": t} for t in texts("kshape")], n, rng)
    if r == "estimator_state":  # every attribute of every fitted estimator: removed, or each hostile value
        with open(os.path.join(SEEDS, "estimator_keys.json")) as f:
            keys = json.load(f)
        cases = []
        for name, ks in keys.items():
            cases.append((r, (name, None, None)))
            for k in ks:
                if k != "n_jobs":  # as many processes as asked for: a parameter, not a reader's fault
                    cases += [(r, (name, k, "delete"))] + [(r, (name, k, v)) for v in range(40)]
        return cases
    if r == "score":  # stored pipelines: damaged files, and valid gzip around damaged pickles
        cases = []
        ss = seeds("score")
        for name, data in ss:
            cases.append((r, (name, data)))
            cases += [(r, (name, data[:i])) for i in range(0, len(data), max(1, len(data) // 60))]
        for name, data in ss:
            raw = gzip.decompress(data)
            for _ in range(max(1, n // (2 * len(ss)))):
                cases.append((r, (name, M.byte_mutate(data, rng))))
                m = raw
                for _ in range(rng.choice([1, 1, 2, 3])):
                    m = M.byte_mutate(m, rng)
                cases.append((r, (name, gzip.compress(m))))
        return cases
    if r in ("restricted", "plain_data"):
        return text_cases(r, r, n, rng, trunc_samples=20)
    if r == "dl_config":
        return text_cases(r, r, n, rng)
    if r in ("encoder", "alerts"):
        out = []
        for name, _ in seeds(r):
            one = text_cases(r, r, n // len(seeds(r)), random.Random(name + str(rng.random())), only=name)
            tag = name if r == "encoder" else os.path.splitext(name)[1]
            out += [(r, (tag, p)) for _, p in one]
        return out
    if r == "stream":
        return stream_cases(n, rng)
    if r == "sockshop":  # a training log, the test log and the error log in turn
        import readers as R
        out = []
        for place in ("training_cv/user/logs.json", "test/sockshop-combined-windowed-logs.json",
                      "test/sock_shop_abnormal_error_logs.csv"):
            data = R.sockshop_files()[place].encode()
            out.append((r, (place, data)))
            out += [(r, (place, data[:i])) for i in range(len(data))]
            out += [(r, (place, M.mutate(data, rng))) for _ in range(n // 3)]
        return out
    if r == "bristel_models":  # the model texts that loaded (gen2_model, from `harvest`) and their mutants
        return [(r, p) for _, p in text_cases("model", "gen2_model", n, rng)] + [(r, p) for _, p in seeds("gen2_model")]
    raise KeyError(r)


def run_batch(cases, tag, mode, outdir):
    """Runs `cases` in children until all have run; a child that dies or hangs is restarted after
    the case it was in, which is recorded with the child's exit status and standard error."""
    cpath = os.path.join(outdir, tag + ".cases")
    with open(cpath, "wb") as f:
        pickle.dump(cases, f)
    prog = os.path.join(outdir, tag + ".prog")
    open(prog, "w").close()
    env = dict(os.environ, PYTHONPATH=HERE, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    ulimit = "ulimit -v 6000000; "
    if mode == "asan":
        env["PYTHONPATH"] += ":" + os.environ["VARNEX_FUZZ_ASAN_SITE"]
        # libstdc++ too: Python does not load it before ASan, whose exception interceptor then stays unset.
        env["LD_PRELOAD"] = " ".join(subprocess.check_output(["gcc", "-print-file-name=" + x], text=True).strip()
                                     for x in ("libasan.so", "libstdc++.so"))
        env["ASAN_OPTIONS"] = "detect_leaks=0:max_allocation_size_mb=2048:hard_rss_limit_mb=4000:halt_on_error=1"
        env["UBSAN_OPTIONS"] = "halt_on_error=1:print_stacktrace=1"
        ulimit = ""  # ASan's shadow memory does not fit a limit of the address space
    events, start, runs = [], 0, 0
    while start < len(cases):
        runs += 1
        errf = os.path.join(outdir, "%s.err%d" % (tag, runs))
        cmd = "%sexec timeout -s KILL %d %s %s/worker.py %s %s %d 2>%s" % (
            ulimit, 60 + 2 * (len(cases) - start), PY, HERE, cpath, prog, start, errf)
        rc = subprocess.call(["bash", "-c", cmd], env=env)
        with open(prog) as f:
            lines = f.read().split("\n")
        if "DONE" in lines:
            os.unlink(errf)
            break
        done = {int(x.split()[1]) for x in lines if x.startswith("R ")}
        open_ = [int(x.split()[1]) for x in lines if x.startswith("S ") and int(x.split()[1]) not in done]
        culprit = max(open_) if open_ else start
        events.append({"idx": culprit, "rc": rc, "err": errf, "case": cases[culprit]})
        start = culprit + 1
    results = {}
    with open(prog) as f:
        for x in f:
            if x.startswith("R "):
                _, i, dt, dr, status = x.rstrip("\n").split(" ", 4)
                results[int(i)] = (float(dt), int(dr), status)
    return results, events


def run(outdir, mode, readers, n, seed):
    os.makedirs(outdir, exist_ok=True)
    allcases = []
    for r in readers:
        allcases += build(r, n, random.Random("%s-%d" % (r, seed)))
    chunks = [allcases[i:i + BATCH] for i in range(0, len(allcases), BATCH)]
    summary = collections.defaultdict(collections.Counter)
    faults, slow = [], []
    with ThreadPoolExecutor(int(os.environ.get("JOBS", "3"))) as ex:
        futures = [ex.submit(run_batch, c, "b%04d" % i, mode, outdir) for i, c in enumerate(chunks)]
        for i, fu in enumerate(futures):
            results, events = fu.result()
            for j, (dt, dr, status) in results.items():
                reader = chunks[i][j][0]
                key = status.split(" ")[0]
                if key in ("refused", "OTHER"):
                    key = " ".join(status.split(" ")[:2])
                summary[reader][key] += 1
                if status.startswith(("GARBAGE", "OTHER")):
                    faults.append({"reader": reader, "status": status, "batch": i, "idx": j})
                if dt > 5 or dr > 500000:
                    slow.append({"reader": reader, "dt": dt, "drss_kb": dr, "batch": i, "idx": j, "status": status[:100]})
            for e in events:
                summary[e["case"][0]]["CRASH/HANG rc=%d" % e["rc"]] += 1
                faults.append({"reader": e["case"][0], "status": "crash rc=%d" % e["rc"], "err": e["err"],
                               "batch": i, "idx": e["idx"]})
    with open(os.path.join(outdir, "summary.json"), "w") as f:
        json.dump({"summary": summary, "faults": faults, "slow": slow}, f, indent=1, default=str)
    for r, c in summary.items():
        print(r, sum(c.values()), dict(c.most_common()))
    print("faults", len(faults), "slow", len(slow), outdir)


def harvest(outdir):
    """The byte inputs that a run read without error become seeds gen2_<reader>."""
    for p in glob.glob(os.path.join(outdir, "*.prog")):
        with open(p[:-4] + "cases", "rb") as f:
            cases = pickle.load(f)
        for line in open(p):
            if line.startswith("R ") and line.split()[4] == "ok":
                r, payload = cases[int(line.split()[1])]
                if isinstance(payload, bytes):
                    folder = os.path.join(SEEDS, "gen2_" + r)
                    os.makedirs(folder, exist_ok=True)
                    with open(os.path.join(folder, hashlib.sha1(payload).hexdigest()[:12]), "wb") as f:
                        f.write(payload)


def make_seeds():
    """The seeds of every reader, written under SEEDS."""
    subprocess.check_call([PY, os.path.join(os.path.dirname(HERE), "make_seeds.py"), SEEDS])
    import seeds as S
    S.write_all(SEEDS)


if __name__ == "__main__":
    command, SEEDS = sys.argv[1], os.path.abspath(sys.argv[2])
    if command == "seeds":
        make_seeds()
    elif command == "harvest":
        SEEDS = os.path.abspath(sys.argv[3])
        harvest(os.path.abspath(sys.argv[2]))
    else:
        run(os.path.abspath(sys.argv[3]), sys.argv[4], sys.argv[5].split(","), int(sys.argv[6]), int(sys.argv[7]))
