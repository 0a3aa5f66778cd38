"""Multiple testing and the other statistics the page shows.

All functions take numpy arrays and return numpy arrays or floats; NaN p-values
(a marker korvane could not summarise) are carried through as NaN and take no
part in the estimates.
"""

import numpy as np
import scipy.special
import scipy.stats


def pvalues_from_log10(x):
    """p-values from korvane's log10(1/pval) columns (p = 10^-x, NaN kept)."""
    x = np.asarray(x, dtype=float)
    with np.errstate(over="ignore"):
        return np.power(10.0, -x)


def storey_pi0(p, lam=0.5):
    """Storey's estimate of the share of true null hypotheses:
    pi0 = #{p > lam} / (m (1 - lam)), at most 1 (m counts the finite p-values)."""
    p = np.asarray(p, dtype=float)
    p = p[np.isfinite(p)]
    if len(p) == 0:
        return 1.0
    return float(min(1.0, np.count_nonzero(p > lam) / (len(p) * (1.0 - lam))))


def qvalues(p, lam=0.5, pi0=None):
    """Storey-Tibshirani q-values of the p-values p, with pi0 from storey_pi0.

    q(p_(i)) = min over j >= i of pi0 m p_(j) / j for the p-values in increasing
    order, at most 1. Returns (q, pi0); q has the shape of p, NaN where p is NaN.
    """
    p = np.asarray(p, dtype=float)
    if np.any((p < 0) | (p > 1)):
        raise ValueError("p-values outside [0, 1]")
    if pi0 is None:
        pi0 = storey_pi0(p, lam)
    q = np.full(p.shape, np.nan)
    ok = np.flatnonzero(np.isfinite(p))
    m = len(ok)
    if m == 0:
        return q, pi0
    order = ok[np.argsort(p[ok], kind="stable")]
    ranked = pi0 * m * p[order] / np.arange(1, m + 1)
    ranked = np.minimum.accumulate(ranked[::-1])[::-1]
    q[order] = np.minimum(ranked, 1.0)
    return q, pi0


def bayesian_fdr(pip):
    """Bayesian FDR of calling the markers with the highest PIP.

    For each marker, the expected share of false discoveries among the markers
    whose PIP is at least its own: mean of (1 - PIP) over them. Returns an
    array of the shape of pip (NaN where pip is NaN).
    """
    pip = np.asarray(pip, dtype=float)
    out = np.full(pip.shape, np.nan)
    ok = np.flatnonzero(np.isfinite(pip))
    if len(ok) == 0:
        return out
    order = ok[np.argsort(-pip[ok], kind="stable")]
    mean_false = np.cumsum(1.0 - pip[order]) / np.arange(1, len(order) + 1)
    # Ties call together: every marker of a tie gets the FDR of the whole tie.
    vals = pip[order]
    last_of_tie = np.r_[vals[1:] != vals[:-1], True]
    idx = np.flatnonzero(last_of_tie)
    tie_end = idx[np.searchsorted(idx, np.arange(len(order)))]
    out[order] = mean_false[tie_end]
    return out


def bfdr_at(pip, threshold):
    """(number of markers with PIP >= threshold, their Bayesian FDR) or (0, nan)."""
    pip = np.asarray(pip, dtype=float)
    called = pip[np.isfinite(pip) & (pip >= threshold)]
    if len(called) == 0:
        return 0, float("nan")
    return len(called), float(np.mean(1.0 - called))


def genomic_inflation(p):
    """Genomic inflation factor: median of the 1-df chi-square quantiles of the
    p-values over the median of that distribution (1 when the p-values are
    uniform)."""
    p = np.asarray(p, dtype=float)
    p = p[np.isfinite(p)]
    if len(p) == 0:
        return float("nan")
    # The 1-df chi-square quantile of p is the square of the normal quantile of p/2.
    chi = scipy.special.ndtri(0.5 * p) ** 2
    return float(np.median(chi) / scipy.stats.chi2.ppf(0.5, 1))


def qq_points(p, max_points=20000):
    """Points of a QQ plot of -log10 p against the uniform, with a 95% band.

    Returns (expected, observed, band_low, band_high), all -log10 scale,
    sorted from the largest. With more than max_points p-values the bulk near
    the origin is thinned (on a log scale every tail point is kept, the many
    overlapping points near 0 are sampled evenly), so a plot of a million
    markers stays fast and shows the same curve.
    """
    p = np.asarray(p, dtype=float)
    p = np.sort(p[np.isfinite(p)])
    m = len(p)
    if m == 0:
        e = np.empty(0)
        return e, e, e, e
    ranks = np.arange(1, m + 1)
    if m > max_points:
        head = np.arange(min(m, max_points // 2))
        tail = np.unique(np.geomspace(max_points // 2 + 1, m, max_points // 2).astype(int) - 1)
        keep = np.unique(np.r_[head, tail])
    else:
        keep = np.arange(m)
    r = ranks[keep]
    expected = -np.log10(r / (m + 1.0))
    with np.errstate(divide="ignore"):
        observed = -np.log10(p[keep])
    # The i-th smallest of m uniforms is Beta(i, m - i + 1).
    low = -np.log10(scipy.stats.beta.ppf(0.975, r, m - r + 1))
    high = -np.log10(scipy.stats.beta.ppf(0.025, r, m - r + 1))
    return expected, observed, low, high


def xtxst_log10p(xtxst, npop):
    """korvane's log10(1/pval) of an XtXst value: the two-sided p-value of the
    chi-square with npop degrees of freedom (used to place calibration
    thresholds, given on the XtXst scale, on the Manhattan plot)."""
    cdf = scipy.stats.chi2.cdf(np.asarray(xtxst, dtype=float), npop)
    pval = 1.0 - 2.0 * np.abs(cdf - 0.5)
    with np.errstate(divide="ignore"):
        return -np.log10(pval)


def xtxst_tails(xtxst, npop):
    """The tail of each marker's XtXst in the chi-square with npop degrees of
    freedom and its one-sided p-values.

    Returns (tail, p_high, p_low): tail is 'high' above the median (more
    differentiated than the model expects), 'low' below it, '' for NaN;
    p_high = P(chi2 >= XtXst) and p_low = P(chi2 <= XtXst) for every marker
    (each uniform under the model). The one-sided p-value in a marker's own tail
    is half korvane's two-sided one."""
    x = np.asarray(xtxst, dtype=float)
    p_high = scipy.stats.chi2.sf(x, npop)
    p_low = scipy.stats.chi2.cdf(x, npop)
    tail = np.where(p_high < p_low, "high", "low")
    tail[~np.isfinite(x)] = ""
    return tail, p_high, p_low


def q_threshold(values, q, level=0.05):
    """Smallest value of the statistic among the markers with q <= level (the
    line drawn on a Manhattan plot), or None when no marker passes."""
    values = np.asarray(values, dtype=float)
    sel = np.isfinite(q) & (q <= level) & np.isfinite(values)
    if not np.any(sel):
        return None
    return float(np.min(values[sel]))


GAP_SHARE = 0.05      # share of the axis left between chromosomes, all gaps together
GAP_MAX = 0.01        # ... and at most this share per gap


def genome_layout(chrom, pos):
    """Chromosomes side by side in the order they first appear, each from 0 to
    its largest position, with small gaps between them: together GAP_SHARE of
    the genome, each at most GAP_MAX of it. The axis stays proportional to the
    sequences' lengths for one chromosome as for 10,000 scaffolds.

    Returns (names in file order, offsets, spans, idx): idx numbers each
    marker's chromosome in that order."""
    chrom = np.asarray(chrom)
    pos = np.asarray(pos, dtype=float)
    names, first, inverse = np.unique(chrom, return_index=True, return_inverse=True)
    order = np.argsort(first)              # chromosomes in file order
    rank = np.empty(len(names), dtype=int)
    rank[order] = np.arange(len(names))
    idx = rank[inverse]
    spans = np.zeros(len(names))
    np.maximum.at(spans, idx, pos)
    n = len(names)
    gap = max(spans.sum(), 1.0) * min(GAP_MAX, GAP_SHARE / max(n - 1, 1)) if n > 1 else 0.0
    offsets = np.r_[0.0, np.cumsum(spans + gap)[:-1]]
    return [str(x) for x in names[order]], offsets, spans, idx


def genome_positions(chrom, pos, layout=None):
    """x coordinates of a Manhattan plot (genome_layout, or the layout given).

    Returns (x, chrom_index, ticks, labels): chrom_index numbers the
    chromosomes 0, 1, ... (for alternating colours), ticks the middle of each,
    labels their names."""
    labels, offsets, spans, idx = layout or genome_layout(chrom, pos)
    x = offsets[idx] + np.asarray(pos, dtype=float)
    return x, idx, offsets + spans / 2.0, labels


def spearman(a, b):
    """Spearman correlation of two arrays over the pairs where both are finite."""
    a = np.asarray(a, dtype=float)
    b = np.asarray(b, dtype=float)
    ok = np.isfinite(a) & np.isfinite(b)
    if np.count_nonzero(ok) < 3:
        return float("nan")
    return float(scipy.stats.spearmanr(a[ok], b[ok])[0])


def pearson(a, b):
    """Pearson correlation of two arrays over the pairs where both are finite."""
    a = np.asarray(a, dtype=float)
    b = np.asarray(b, dtype=float)
    ok = np.isfinite(a) & np.isfinite(b)
    if np.count_nonzero(ok) < 3 or np.std(a[ok]) == 0 or np.std(b[ok]) == 0:
        return float("nan")
    return float(np.corrcoef(a[ok], b[ok])[0, 1])


def omega_correlation(omega):
    """The correlation matrix of a covariance matrix."""
    omega = np.asarray(omega, dtype=float)
    d = np.sqrt(np.diag(omega))
    return omega / np.outer(d, d)
