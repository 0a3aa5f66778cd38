"""Windows along each chromosome: markers, mean and largest -log10(p), and the
markers passing the q-value threshold, in windows of a fixed number of base
pairs (or of markers) starting every `step`."""

import numpy as np

from .regions import by_sequence, scores

HEADER = ["chrom", "start", "end", "n_markers", "mean_log10(1/pval)", "max_log10(1/pval)",
          "n_qvalue_pass"]


def range_max(values, lo, hi):
    """max(values[lo[k]:hi[k]]) for every k (NaN where the range is empty),
    from a sparse table: O(n log n) to build, O(1) per range."""
    values = np.asarray(values, dtype=float)
    lo = np.asarray(lo, dtype=np.int64)
    hi = np.asarray(hi, dtype=np.int64)
    out = np.full(len(lo), np.nan)
    length = hi - lo
    ok = length > 0
    if not np.any(ok) or len(values) == 0:
        return out
    levels = [values]
    while 2 ** len(levels) <= int(length.max()):
        prev, half = levels[-1], 2 ** (len(levels) - 1)
        levels.append(np.maximum(prev[:-half], prev[half:]))
    k = np.zeros(len(lo), dtype=np.int64)
    k[ok] = np.floor(np.log2(length[ok])).astype(np.int64)
    for lev in np.unique(k[ok]):
        sel = ok & (k == lev)
        table = levels[lev]
        out[sel] = np.maximum(table[lo[sel]], table[hi[sel] - 2 ** lev])
    return out


def _starts(n_or_end, size, step, first):
    """Window starts first, first + step, ... until a window reaches n_or_end."""
    last = max(n_or_end - size, first)
    starts = np.arange(first, last + 1, step, dtype=np.int64)
    if starts[-1] + size < n_or_end:         # a last window holding the end
        starts = np.r_[starts, starts[-1] + step]
    return starts


def windows(p, q, chrom, pos, fdr, size, step=None, by_markers=False):
    """Rows (HEADER) of the windows of every chromosome, chromosomes in file
    order. size and step count base pairs (windows [start, start + size - 1]
    from position 1), or markers with by_markers. Markers with a NaN p-value
    are left out."""
    p = np.asarray(p, dtype=float)
    q = np.asarray(q, dtype=float)
    chrom = np.asarray(chrom)
    pos = np.asarray(pos, dtype=np.int64)
    step = step or size
    rows = []
    for name, sel in by_sequence(p, chrom, pos):
        x = scores(p[sel], 0.0)
        ps = pos[sel]
        if by_markers:
            lo = _starts(len(sel), size, step, 0)
            hi = np.minimum(lo + size, len(sel))
            start, end = ps[lo], ps[hi - 1]
        else:
            start = _starts(int(ps[-1]) + 1, size, step, 1)
            end = start + size - 1
            lo = np.searchsorted(ps, start, "left")
            hi = np.searchsorted(ps, end, "right")
        csum = np.r_[0.0, np.cumsum(x)]
        qpass = np.r_[0, np.cumsum(q[sel] <= fdr)]
        n = hi - lo
        with np.errstate(invalid="ignore", divide="ignore"):
            mean = (csum[hi] - csum[lo]) / n
        big = range_max(x, lo, hi)
        for k in range(len(lo)):
            rows.append([name, int(start[k]), int(end[k]), int(n[k]),
                         float(mean[k]) if n[k] else float("nan"), float(big[k]),
                         int(qpass[hi[k]] - qpass[lo[k]])])
    return rows
