"""A direct numpy transcription of the engine's k-Shape (numpy.fft, numpy.linalg.eigh), the reference of
the k-Shape tests and benchmark: same z-normalisation, shape-based distance, seeding (SplitMix64 draws),
shape extraction, restarts, empty-cluster rule, refinement and best-of-runs choice, so that equal seeds give equal clusters."""

import numpy as np

SEED = 0x6B53686170650001
MAX_ROUNDS = 100
RESTARTS = 10
_MASK = (1 << 64) - 1


def shapes(n, m, seed=0):
    """n series of m points from four shape families, shifted, scaled, offset and noisy; series i
    belongs to family i % 4 (the input of the tests and the benchmark)."""
    rng = np.random.default_rng(seed)
    t = np.linspace(0, 4 * np.pi, m)
    base = [np.sin(t), np.sign(np.sin(t)), t % 3, np.cos(2 * t)]
    return np.array([np.roll(base[i % 4], rng.integers(-m // 20, m // 20 + 1)) * rng.uniform(1, 3)
                     + rng.normal(scale=0.3, size=m) + rng.uniform(-5, 5) for i in range(n)])


def mixed_shapes(n, m, seed=0):
    """n series of m points from four shape families: a sine of two periods, a square wave of three, a
    saw tooth of four and one fixed noise pattern, each shifted by up to m / 20 points, scaled, offset
    and noisy; series i belongs to family i % 4."""
    rng = np.random.default_rng(seed)
    u = np.arange(m) / m
    base = [np.sin(4 * np.pi * u), np.sign(np.sin(6 * np.pi * u)), 2 * ((4 * u) % 1) - 1,
            np.random.default_rng(seed + 1).normal(size=m)]
    return np.array([np.roll(base[i % 4], rng.integers(-(m // 20), m // 20 + 1)) * rng.uniform(1, 3)
                     + rng.normal(scale=0.3, size=m) + rng.uniform(-5, 5) for i in range(n)])


class SplitMix64:
    """The engine's seeded generator."""

    def __init__(self, seed):
        self.state = seed & _MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & _MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK
        return z ^ (z >> 31)

    def uniform(self):
        return (self.next() >> 11) * 2.0 ** -53

    def below(self, n):
        return min(int(self.uniform() * n), n - 1)


def zscore(x):
    x = np.asarray(x, dtype=float)
    mean = x.mean(axis=-1, keepdims=True)
    sd = x.std(axis=-1, keepdims=True)
    return np.where(sd > 0, (x - mean) / np.where(sd > 0, sd, 1.0), 0.0)


def _fft_size(m):
    size = 2
    while size < 2 * m - 1:
        size *= 2
    return size


def sbd(x, rows):
    """(distances, shifts) of every row of `rows` to `x`; a shift moves the row onto `x`."""
    rows = np.atleast_2d(rows)
    m = x.shape[0]
    size = _fft_size(m)
    cc = np.fft.irfft(np.fft.rfft(x, size) * np.conj(np.fft.rfft(rows, size, axis=1)), size, axis=1)
    cc = np.concatenate([cc[:, size - (m - 1):], cc[:, :m]], axis=1)
    nx, nr = np.linalg.norm(x), np.linalg.norm(rows, axis=1)
    best = cc.argmax(axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        dist = np.clip(1.0 - cc[np.arange(len(rows)), best] / (nx * nr), 0.0, 2.0)
    shift = best - (m - 1)
    zero = (nx == 0) | (nr == 0)
    dist[zero] = np.where((nx == 0) & (nr[zero] == 0), 0.0, 1.0)
    shift[zero] = 0
    return dist, shift


def sbd_matrix(X):
    """Pairwise SBD of the rows (zero diagonal)."""
    d = np.zeros((len(X), len(X)))
    for i in range(len(X)):
        d[i] = sbd(X[i], X)[0]
    np.fill_diagonal(d, 0.0)
    return (d + d.T) / 2


def _shifted(row, shift):
    out = np.zeros_like(row)
    m = len(row)
    if 0 <= shift < m:
        out[shift:] = row[:m - shift]
    elif -m < shift < 0:
        out[:shift] = row[-shift:]
    return out


def _extract(X, members, centroid, use_eigen):
    xp = X[members]
    if np.linalg.norm(centroid) > 0:
        shifts = sbd(centroid, xp)[1]
        if use_eigen:
            shifts = shifts - np.sort(shifts)[(len(shifts) - 1) // 2]  # around the members' median shift
        xp = np.array([_shifted(r, s) for r, s in zip(xp, shifts)])
        if use_eigen:
            xp = zscore(xp)
    total = xp.sum(axis=0)
    if not use_eigen:
        return zscore(total / len(members))
    y = xp
    if (y ** 2).sum() == 0:
        return np.zeros(X.shape[1])
    if len(members) == 1:
        v = y[0] / np.linalg.norm(y[0])
    else:
        v = np.linalg.eigh(y.T @ y)[1][:, -1]
    if total @ v < 0:
        v = -v
    return zscore(v)


def _assign(X, centroids):
    d = np.column_stack([sbd(c, X)[0] for c in centroids])
    return d.argmin(axis=1), d.min(axis=1)


def _split(X, labels, dist, centroids, frm, to):
    """Bisect cluster `frm` into `frm` and `to` around its member farthest from the centroid and the member
    farthest from that one."""
    members = np.flatnonzero(labels == frm)
    ra = int(np.argmax(dist[members]))
    da = sbd(X[members[ra]], X[members])[0]
    rb = max((r for r in range(len(members)) if r != ra), key=lambda r: (da[r], -r))
    db = sbd(X[members[rb]], X[members])[0]
    for r, i in enumerate(members):
        to_a = r == ra or (r != rb and da[r] < db[r])
        labels[i] = to if to_a else frm
        dist[i] = da[r] if to_a else db[r]
    centroids[to] = X[members[ra]]
    centroids[frm] = X[members[rb]]


def _cluster_sums(labels, dist, k):
    return np.bincount(labels, weights=dist ** 2, minlength=k), np.bincount(labels, minlength=k)


def _fix_empty(X, labels, dist, centroids, k):
    moved = False
    while True:
        sums, counts = _cluster_sums(labels, dist, k)
        empty = np.flatnonzero(counts == 0)
        big = np.flatnonzero(counts > 1)
        if not len(empty) or not len(big):
            return moved
        _split(X, labels, dist, centroids, big[np.argmax(sums[big])], empty[0])
        moved = True


def _extract_all(X, labels, centroids, k, use_eigen):
    for c in range(k):
        members = np.flatnonzero(labels == c)
        if len(members):
            centroids[c] = _extract(X, members, centroids[c], use_eigen)


def _converge(X, labels, dist, centroids, k, use_eigen, bound=np.inf, stop_on_empty=False):
    """Rounds until no label changes: (labels, dist), or None when the sum of squares after the first
    round is not below `bound` or, with `stop_on_empty`, when a cluster is empty."""
    for r in range(MAX_ROUNDS):
        if stop_on_empty and len(np.unique(labels)) < k:
            return None
        _fix_empty(X, labels, dist, centroids, k)
        _extract_all(X, labels, centroids, k, use_eigen)
        nxt, dist = _assign(X, centroids)
        if r == 0 and not (dist ** 2).sum() < bound:
            return None
        same = np.array_equal(nxt, labels)
        labels = nxt
        if same:
            return labels, dist
    if _fix_empty(X, labels, dist, centroids, k):
        _extract_all(X, labels, centroids, k, use_eigen)
        dist = np.array([sbd(centroids[labels[i]], X[i])[0][0] for i in range(len(X))])
    return labels, dist


def _refine(X, labels, dist, centroids, k, use_eigen):
    """Merge two clusters and bisect the worst other one while that lowers the sum of squares: the two
    nearest clusters first, then each cluster of one series into the cluster nearest to that series."""
    if k < 3:
        return labels, dist, centroids
    ss = float((dist ** 2).sum())
    for _ in range(k):
        merges, nearest = [(0, 1)], np.inf
        for a in range(k):
            for b in range(a + 1, k):
                v = sbd(centroids[a], centroids[b])[0][0]
                if v < nearest:
                    merges[0], nearest = (a, b), v
        sums, counts = _cluster_sums(labels, dist, k)
        for c in np.flatnonzero(counts == 1):
            i = int(np.flatnonzero(labels == c)[0])
            into = min((a for a in range(k) if a != c), key=lambda a: (sbd(centroids[a], X[i])[0][0], a))
            if (into, c) not in merges:
                merges.append((into, int(c)))
        for p, q in merges:
            others = [c for c in range(k) if c not in (p, q) and counts[c] > 1]
            if not others:
                continue
            frm = max(others, key=lambda c: (sums[c], -c))
            nl, nd, nc = labels.copy(), dist.copy(), centroids.copy()
            nl[nl == q] = p
            _split(X, nl, nd, nc, frm, q)
            res = _converge(X, nl, nd, nc, k, use_eigen, ss)
            if res is None:
                continue
            nl, nd = res
            nss = float((nd ** 2).sum())
            if nss < ss * (1 - 1e-9):
                labels, dist, centroids, ss = nl, nd, nc, nss
                break
        else:
            break
    return labels, dist, centroids


def _start(X, k, rng, strategy):
    """Seeds and first labels: (labels, dist, centroids)."""
    n, m = X.shape
    labels = np.zeros(n, dtype=int)
    centroids = np.zeros((k, m))
    dist = np.ones(n)
    if strategy == "zero":
        labels = np.array([rng.below(k) for _ in range(n)])
    else:
        if strategy == "random":
            idx = list(range(n))
            for c in range(k):
                j = c + rng.below(n - c)
                idx[c], idx[j] = idx[j], idx[c]
                centroids[c] = X[idx[c]]
        else:
            chosen = np.zeros(n, dtype=bool)
            first = rng.below(n)
            centroids[0] = X[first]
            chosen[first] = True
            near = sbd(centroids[0], X)[0]
            for c in range(1, k):
                total = 0.0
                for v in near:
                    total += v * v
                pick = None
                if total > 0:
                    u = rng.uniform() * total
                    acc = 0.0
                    for i in range(n):
                        acc += near[i] * near[i]
                        if acc > u:
                            pick = i
                            break
                    if pick is None:
                        pick = max(i for i in range(n) if near[i] > 0)
                else:
                    pick = next(i for i in range(n) if not chosen[i])
                chosen[pick] = True
                centroids[c] = X[pick]
                near = np.minimum(near, sbd(centroids[c], X)[0])
        labels, dist = _assign(X, centroids)
    return labels, dist, centroids


def run(X, k, seed, strategy, use_eigen):
    """One seeded run, then refined: (labels, centroids, SBD of each series to its own centroid)."""
    rng = SplitMix64(seed)
    attempt = 0
    while True:
        labels, dist, centroids = _start(X, k, rng, strategy)
        res = _converge(X, labels, dist, centroids, k, use_eigen, stop_on_empty=attempt < RESTARTS)
        if res is not None:
            break
        attempt += 1
    labels, dist = res
    labels, dist, centroids = _refine(X, labels, dist, centroids, k, use_eigen)
    return labels, centroids, dist


def k_shape(series, k, num_runs, use_eigen=True, strategy="plusplus"):
    """Best of `num_runs` seeded runs over the rows of `series`: (labels, centroids, sum of squares)."""
    X = zscore(np.asarray(series, dtype=float))
    best = None
    for r in range(num_runs):
        labels, centroids, dist = run(X, k, SEED + r, strategy, use_eigen)
        if best is None or (dist ** 2).sum() < (best[2] ** 2).sum():
            best = labels, centroids, dist
    labels, centroids, dist = best
    return labels, centroids, float((dist ** 2).sum())
