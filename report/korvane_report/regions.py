"""Regions from per-marker p-values: the local score along each chromosome.

Fariello et al. (2017, Mol Ecol 26:3700) score marker i by x_i = -log10(p_i) - xi
and follow the Lindley process h_i = max(0, h_(i-1) + x_i) along the chromosome.
Under the null the scores drift down (xi > 1/ln 10, the mean of -log10 of a
uniform p-value), so h stays near 0 and climbs only where small p-values come
close together. The local score of a chromosome is the largest h; a region is
the stretch from the last zero of h before an excursion's peak to that peak,
kept when the peak passes the chromosome's threshold at level alpha.

Thresholds, one per chromosome of n markers:

* uniform p-values: -log10(U) is exponential with rate a = ln 10, so each rise
  of h overshoots any level by an exponential amount and h is the waiting time
  of a queue with exponential service and a constant gap xi between arrivals.
  Its stationary law is P(h > y) = sigma exp(-lambda y), where sigma solves
  sigma = exp(-a (1 - sigma) xi) and lambda = a (1 - sigma) (the root of
  E[exp(lambda x)] = 1). An excursion starts at rate 1 - sigma per marker, and
  once h passes a high level y it spends on average G = sum_k P(Gamma(k+1, a)
  > k xi) markers above it; so the excursions above y arrive as a Poisson
  stream of rate n sigma exp(-lambda y) / G, and

      P(max h > y) = 1 - exp(-n sigma exp(-lambda y) / G),
      threshold    = (log(n sigma / G) - log(-log(1 - alpha))) / lambda,

  a Gumbel law for the local score (checked by simulation in the tests for
  xi = 1 to 4 and 100 to 10,000 markers).
* p-values that are not uniform (a Kolmogorov-Smirnov test rejects at 1%), or a
  chromosome of fewer than MIN_UNIFORM markers: the (1 - alpha) quantile of the
  local score over random permutations of the chromosome's own p-values.

Both treat the markers of a chromosome as independent: with linkage between
close markers the true level is above alpha.
"""

import functools

import numpy as np
import scipy.optimize
import scipy.special
import scipy.stats

LN10 = np.log(10.0)
MIN_UNIFORM = 100          # fewer markers: permutations rather than the Gumbel law
KS_LEVEL = 0.01            # uniformity rejected below this p-value
PERMUTATIONS = 200
BLOCK_ELEMENTS = 4_000_000  # permuted scores held at once (32 MB)
P_FLOOR = 1e-300           # a p-value of 0 scores 300, not infinity

HEADER = ["chrom", "start", "end", "n_markers", "peak_MRK", "peak_id", "peak_pos", "score",
          "threshold", "threshold_method", "xi"]


def scores(p, xi):
    """x_i = -log10(p_i) - xi (p at least P_FLOOR)."""
    return -np.log10(np.maximum(np.asarray(p, dtype=float), P_FLOOR)) - xi


def lindley(x):
    """h_i = max(0, h_(i-1) + x_i), h_0 = 0, along the last axis: h equals the
    running sum less its running minimum (taken with 0)."""
    s = np.cumsum(x, axis=-1)
    low = np.minimum.accumulate(np.minimum(s, 0.0), axis=-1)
    s -= low
    return s


@functools.lru_cache(maxsize=None)
def uniform_law(xi):
    """(sigma, lambda, G) of the local score on uniform p-values (module doc)."""
    if xi <= 1.0 / LN10:
        raise ValueError("xi must exceed 1/ln(10) = %.3f" % (1.0 / LN10))
    sigma = scipy.optimize.brentq(lambda s: s - np.exp(-LN10 * (1.0 - s) * xi), 1e-300,
                                  1.0 - 1e-12, xtol=1e-300, rtol=1e-14)
    lam = LN10 * (1.0 - sigma)
    # Terms fall geometrically (the walk drifts down); stop when they are negligible.
    k = np.arange(0, 200000)
    terms = scipy.stats.gamma.sf(k * xi, k + 1, scale=1.0 / LN10)
    return sigma, lam, float(np.sum(terms))


def uniform_threshold(n, xi, alpha=0.05):
    """Threshold of the local score of n markers with uniform p-values; 0 when
    even a single positive score is rarer than alpha."""
    sigma, lam, g = uniform_law(float(xi))
    t = (np.log(n * sigma / g) - np.log(-np.log1p(-alpha))) / lam
    return max(0.0, float(t))


def permutation_threshold(x, alpha=0.05, reps=PERMUTATIONS, rng=None):
    """(1 - alpha) quantile of the local score of random permutations of x."""
    rng = np.random.default_rng(0) if rng is None else rng
    n = len(x)
    if n == 0:
        return 0.0
    block = max(1, min(reps, BLOCK_ELEMENTS // n))
    best = []
    done = 0
    while done < reps:
        r = min(block, reps - done)
        perm = rng.permuted(np.broadcast_to(x, (r, n)), axis=1)
        best.append(lindley(perm).max(axis=1))
        done += r
    return float(np.quantile(np.concatenate(best), 1.0 - alpha))


def excursions(h, threshold):
    """(start, peak) indices of the excursions of h whose peak exceeds threshold:
    start is the first index after the last zero before the peak."""
    h = np.asarray(h, dtype=float)
    above = np.flatnonzero(h > threshold)
    if len(above) == 0:
        e = np.empty(0, dtype=np.int64)
        return e, e
    zeros = np.flatnonzero(h <= 0.0)
    group = np.searchsorted(zeros, above)           # zeros before each index
    order = np.lexsort((-h[above], group))
    first = np.r_[True, group[order][1:] != group[order][:-1]]
    peak = above[order][first]
    g = group[order][first]
    start = np.r_[-1, zeros][g] + 1
    return start.astype(np.int64), peak.astype(np.int64)


def uniform_applies(p, groups):
    """For each group of marker indices, whether the Gumbel law of uniform
    p-values serves: at least MIN_UNIFORM markers, and a Kolmogorov-Smirnov test
    of uniformity (Stephens' approximation of its p-value) does not reject at
    KS_LEVEL. All groups at once."""
    n = np.array([len(g) for g in groups])
    if len(groups) == 0:
        return np.zeros(0, dtype=bool)
    seg = np.repeat(np.arange(len(groups)), n)
    vals = p[np.concatenate(groups)]
    order = np.lexsort((vals, seg))
    v = vals[order]
    starts = np.r_[0, np.cumsum(n)[:-1]]
    rank = np.arange(len(v)) - starts[seg] + 1          # 1-based rank within its group
    d = np.maximum(rank / n[seg] - v, v - (rank - 1) / n[seg])
    dmax = np.maximum.reduceat(d, starts)
    root = np.sqrt(n)
    pval = scipy.special.kolmogorov((root + 0.12 + 0.11 / root) * dmax)
    return (n >= MIN_UNIFORM) & (pval >= KS_LEVEL)


_SEQUENCES = {}    # (id(chrom), id(pos)) -> (chrom, pos, groups): one sort per marker set


def _sequences(chrom, pos):
    key = (id(chrom), id(pos))
    hit = _SEQUENCES.get(key)
    if hit is not None and hit[0] is chrom and hit[1] is pos:
        return hit[2]
    names, first, inv = np.unique(chrom, return_index=True, return_inverse=True)
    rank = np.empty(len(names), dtype=np.int64)
    rank[np.argsort(first)] = np.arange(len(names))
    order = np.lexsort((pos, rank[inv]))       # by sequence, then position (stable)
    cut = np.flatnonzero(np.diff(rank[inv][order])) + 1
    groups = [(str(chrom[g[0]]), g) for g in np.split(order, cut)] if len(order) else []
    _SEQUENCES.clear()
    _SEQUENCES[key] = (chrom, pos, groups)
    return groups


def by_sequence(p, chrom, pos):
    """(name, marker indices in position order) of each sequence, in the order
    the sequences first appear; markers with a NaN p-value left out (and a
    sequence left with none)."""
    finite = np.isfinite(p)
    groups = _sequences(np.asarray(chrom), np.asarray(pos))
    if np.all(finite):
        return groups
    out = []
    for name, g in groups:
        g = g[finite[g]]
        if len(g):
            out.append((name, g))
    return out


class Result:
    """Regions of one statistic: rows (HEADER), the marker indices in them, and
    the threshold of each chromosome (name -> (threshold, method))."""

    def __init__(self, rows, in_region, thresholds):
        self.rows = rows
        self.in_region = in_region
        self.thresholds = thresholds


def local_score(p, chrom, pos, ids, xi=2.0, alpha=0.05, method="auto", seed=1):
    """Regions of every chromosome from the p-values p (NaN: marker left out).

    chrom, pos, ids: per-marker arrays (markers are taken in position order
    within a chromosome); method 'auto' (module doc), 'uniform' or
    'permutation'. Returns a Result; marker numbers in it are 1-based (MRK)."""
    p = np.asarray(p, dtype=float)
    chrom = np.asarray(chrom)
    pos = np.asarray(pos)
    rng = np.random.default_rng(seed)
    rows, in_region, thresholds = [], [], {}
    groups = by_sequence(p, chrom, pos)
    if method == "auto":
        uniform = uniform_applies(p, [g for _, g in groups])
    for k, (name, sel) in enumerate(groups):
        x = scores(p[sel], xi)
        how = method
        if how == "auto":
            how = "uniform" if uniform[k] else "permutation"
        if how == "uniform":
            thr = uniform_threshold(len(x), xi, alpha)
        else:
            thr = permutation_threshold(x, alpha, rng=rng)
        thresholds[name] = (thr, how)
        h = lindley(x)
        for s, e in zip(*excursions(h, thr)):
            m = sel[e]
            rows.append([name, pos[sel[s]], pos[m], int(e - s + 1), int(m + 1), ids[m], pos[m],
                         float(h[e]), thr, how, float(xi)])
            in_region.append(sel[s:e + 1])
    idx = np.concatenate(in_region) if in_region else np.empty(0, dtype=np.int64)
    return Result(rows, idx, thresholds)
