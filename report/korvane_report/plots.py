"""The figures of the page, drawn with matplotlib (no display needed).

Each function returns a matplotlib Figure; page.py embeds it as a PNG. Scatter
plots of every marker are rasterised by construction (PNG), and the QQ plot
thins the overlapping bulk of points, so a million markers draw in seconds.
"""

import bisect

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import scipy.cluster.hierarchy as sch  # noqa: E402
import scipy.spatial.distance as ssd  # noqa: E402
import scipy.stats  # noqa: E402

from . import stats  # noqa: E402

COLOURS = ("#1f4e79", "#6fa8dc")   # alternating chromosomes
LINE_COLOURS = ("#c0392b", "#e67e22", "#8e44ad", "#16a085")
WIDE = (11.0, 3.4)
REGION_COLOUR = "#d35400"


LABEL_FONT = 7             # points
CHAR_WIDTH = 0.6 * LABEL_FONT
LINE_HEIGHT = 1.3 * LABEL_FONT


def tick_labels(ticks, labels, spans, extent, axis_points):
    """The chromosome labels that fit on an axis axis_points wide showing the
    extent (low, high): all of them side by side when they fit, else upright
    labels one line apart, the longest chromosomes first. Returns (indices of
    the labelled chromosomes, rotation)."""
    ticks = np.asarray(ticks, dtype=float)
    n = len(ticks)
    if n == 0:
        return np.empty(0, dtype=int), 0
    scale = axis_points / max(extent[1] - extent[0], 1e-9)    # points per axis unit
    centre = ticks * scale
    half = np.array([len(lab) for lab in labels]) * CHAR_WIDTH / 2.0
    if n == 1 or np.all(centre[1:] - half[1:] - (centre[:-1] + half[:-1]) >= CHAR_WIDTH):
        return np.arange(n), 0
    taken = []                                       # sorted centres of labels kept
    for k in np.argsort(-np.asarray(spans), kind="stable"):
        c = centre[k]
        j = bisect.bisect_left(taken, c)
        if (j == 0 or c - taken[j - 1] >= LINE_HEIGHT) and \
                (j == len(taken) or taken[j] - c >= LINE_HEIGHT):
            taken.insert(j, c)
    keep = np.flatnonzero(np.isin(centre, taken))
    return keep, 90


def _markers_axis(ax, coords):
    x, cidx, ticks, labels = coords
    if labels is None:
        ax.set_xlabel("marker")
        return
    fig = ax.figure
    axis_points = ax.get_position().width * fig.get_figwidth() * 72.0
    keep, rotation = tick_labels(ticks, labels, _spans_of(x, cidx, len(labels)),
                                 (float(np.min(x)), float(np.max(x))) if len(x) else (0.0, 1.0),
                                 axis_points)
    ax.set_xticks(np.asarray(ticks)[keep])
    ax.set_xticklabels([labels[k] for k in keep], fontsize=LABEL_FONT, rotation=rotation)
    ax.set_xlabel("chromosome" if len(labels) <= 1 or len(keep) == len(labels) else
                  "chromosome (%d of %d labelled)" % (len(keep), len(labels)))


def _spans_of(x, cidx, n):
    """Extent on the axis of each chromosome's markers."""
    hi = np.full(n, -np.inf)
    lo = np.full(n, np.inf)
    np.maximum.at(hi, cidx, x)
    np.minimum.at(lo, cidx, x)
    return np.where(np.isfinite(hi), hi - lo, 0.0)


def marker_coordinates(chrom=None, pos=None, nsnp=None):
    """(x, colour index, ticks, labels) of the markers: genome positions when a
    marker table (or merged table) gives chrom and pos, else marker numbers."""
    if chrom is not None:
        return stats.genome_positions(chrom, pos)
    x = np.arange(1, nsnp + 1, dtype=float)
    return x, np.zeros(nsnp, dtype=int), None, None


def manhattan(coords, y, ylabel, title, lines=(), ylim_low=None, highlight=None,
              highlight_label="in a region"):
    """Manhattan plot of y against the marker coordinates.

    lines: (value, label) pairs drawn as horizontal dashed lines; highlight:
    indices of markers drawn on top in another colour (markers of regions)."""
    x, cidx, _, _ = coords
    y = np.asarray(y, dtype=float)
    fig, ax = plt.subplots(figsize=WIDE, dpi=100)
    ok = np.isfinite(y)
    for c in (0, 1):
        sel = ok & (cidx % 2 == c)
        ax.scatter(x[sel], y[sel], s=3, c=COLOURS[c], linewidths=0, rasterized=True)
    if highlight is not None and len(highlight):
        h = np.asarray(highlight)
        h = h[np.isfinite(y[h])]
        ax.scatter(x[h], y[h], s=7, c=REGION_COLOUR, linewidths=0, rasterized=True,
                   label="%s (%d markers)" % (highlight_label, len(h)), zorder=3)
    _infinite_on_top(ax, x, y)
    for k, (value, label) in enumerate(lines):
        if value is not None and np.isfinite(value):
            ax.axhline(value, ls="--", lw=1, color=LINE_COLOURS[k % len(LINE_COLOURS)], label=label)
    if any(v is not None and np.isfinite(v) for v, _ in lines) or \
            (highlight is not None and len(highlight)):
        ax.legend(loc="upper right", fontsize=8, frameon=False)
    if ylim_low is not None:
        ax.set_ylim(bottom=ylim_low)
    ax.set_ylabel(ylabel)
    ax.set_title(title, fontsize=10)
    ax.margins(x=0.005)
    _markers_axis(ax, coords)
    fig.tight_layout()
    return fig


def _infinite_on_top(ax, x, y):
    """Markers whose value is +Infinity (a p-value of 0 in double precision) are
    drawn as triangles just above the largest finite value, not dropped."""
    inf = np.isposinf(y)
    if not np.any(inf):
        return
    finite = y[np.isfinite(y)]
    top = (float(finite.max()) if len(finite) else 1.0) * 1.08 + 0.5
    ax.scatter(x[inf], np.full(np.count_nonzero(inf), top), marker="^", s=18,
               c=LINE_COLOURS[0], linewidths=0, label="infinite (%d)" % np.count_nonzero(inf))
    ax.legend(loc="upper right", fontsize=8, frameon=False)


def qq(p, title, inflation):
    """QQ plot of p-values against the uniform, 95% band, inflation factor."""
    e, o, lo, hi = stats.qq_points(p)
    fig, ax = plt.subplots(figsize=(4.6, 4.2), dpi=100)
    if len(e):
        ax.fill_between(e, lo, hi, color="#dddddd", label="95% band")
        top = float(np.nanmax(e))
        ax.plot([0, top], [0, top], color="#888888", lw=1)
        finite = np.isfinite(o)
        ax.scatter(e[finite], o[finite], s=4, c=COLOURS[0], linewidths=0, rasterized=True)
        _infinite_on_top(ax, e, o)
    ax.set_xlabel("expected -log10(p)")
    ax.set_ylabel("observed -log10(p)")
    ax.set_title("%s\ngenomic inflation factor %.3f" % (title, inflation), fontsize=10)
    ax.legend(loc="upper left", fontsize=8, frameon=False)
    fig.tight_layout()
    return fig


def _unit_histogram(values, figsize, **kw):
    """A figure with the histogram of the finite values over [0, 1] in 50 bins."""
    values = np.asarray(values, dtype=float)
    values = values[np.isfinite(values)]
    fig, ax = plt.subplots(figsize=figsize, dpi=100)
    ax.hist(values, bins=50, range=(0, 1), color=COLOURS[1], edgecolor=COLOURS[0], lw=0.3, **kw)
    return fig, ax, values


def p_histogram(p, title):
    fig, ax, p = _unit_histogram(p, (4.6, 4.2))
    if len(p):
        ax.axhline(len(p) / 50.0, color="#888888", lw=1, ls="--", label="uniform")
        ax.legend(loc="upper right", fontsize=8, frameon=False)
    ax.set_xlabel("p-value")
    ax.set_ylabel("markers")
    ax.set_title(title, fontsize=10)
    fig.tight_layout()
    return fig


def omega_heatmap(omega, names):
    """Correlation matrix of Omega ordered by hierarchical clustering (average
    linkage on 1 - correlation), with its dendrogram on top."""
    cor = stats.omega_correlation(omega)
    n = len(names)
    size = min(11.0, 3.0 + 0.35 * n)
    fig = plt.figure(figsize=(size + 1.2, size + 1.2), dpi=100)
    ax_d = fig.add_axes([0.18, 0.80, 0.62, 0.16])
    ax_h = fig.add_axes([0.18, 0.10, 0.62, 0.68])
    ax_c = fig.add_axes([0.83, 0.10, 0.03, 0.68])
    if n >= 2:
        dist = ssd.squareform(np.clip(1.0 - cor, 0.0, None), checks=False)
        link = sch.linkage(dist, method="average")
        dend = sch.dendrogram(link, ax=ax_d, no_labels=True, color_threshold=0,
                              above_threshold_color="#444444")
        order = dend["leaves"]
    else:
        order = list(range(n))
    ax_d.axis("off")
    im = ax_h.imshow(cor[np.ix_(order, order)], cmap="RdBu_r", vmin=-1, vmax=1,
                     interpolation="nearest", aspect="auto")
    labels = [names[i] for i in order]
    ax_h.set_xticks(range(n))
    ax_h.set_yticks(range(n))
    fs = 9 if n <= 20 else 6
    ax_h.set_xticklabels(labels, rotation=90, fontsize=fs)
    ax_h.set_yticklabels(labels, fontsize=fs)
    if n <= 12:
        for a in range(n):
            for b in range(n):
                v = cor[order[a], order[b]]
                ax_h.text(b, a, "%.2f" % v, ha="center", va="center", fontsize=7,
                          color="white" if abs(v) > 0.6 else "black")
    fig.colorbar(im, cax=ax_c, label="correlation")
    return fig


def omega_tree(omega, names):
    """Tree of the populations from Omega: average linkage (UPGMA) on
    d_ij = Omega_ii + Omega_jj - 2 Omega_ij, the variance of the difference of
    the standardised frequencies of two populations (their drift apart)."""
    omega = np.asarray(omega, dtype=float)
    d = np.diag(omega)[:, None] + np.diag(omega)[None, :] - 2.0 * omega
    n = len(names)
    fig, ax = plt.subplots(figsize=(7.0, max(2.5, 0.32 * n + 1.0)), dpi=100)
    if n >= 2:
        link = sch.linkage(ssd.squareform(np.clip(d, 0.0, None), checks=False), method="average")
        sch.dendrogram(link, ax=ax, labels=list(names), orientation="left", color_threshold=0,
                       above_threshold_color="#1f4e79", leaf_font_size=9)
    ax.set_xlabel("Omega_ii + Omega_jj - 2 Omega_ij (average linkage)")
    ax.set_title("populations clustered by their divergence under Omega", fontsize=10)
    for side in ("top", "right", "left"):
        ax.spines[side].set_visible(False)
    fig.tight_layout()
    return fig


def pi_histogram(m_p, ab):
    """Histogram of the posterior means of pi with the Beta(a, b) density."""
    fig, ax, m_p = _unit_histogram(m_p, (6.0, 3.6), density=True, label="posterior means of pi")
    if ab is not None:
        a, b = ab
        x = np.linspace(0.0005, 0.9995, 400)
        dens = scipy.stats.beta.pdf(x, a, b)
        ax.plot(x, dens, color=LINE_COLOURS[0], lw=1.5, label="Beta(%.3f, %.3f)" % (a, b))
        top = np.nanmax(np.histogram(m_p, bins=50, range=(0, 1), density=True)[0]) if len(m_p) else 1
        ax.set_ylim(0, 1.3 * max(top, 1e-9))
    ax.set_xlabel("ancestral frequency pi")
    ax.set_ylabel("density")
    ax.legend(loc="upper center", fontsize=8, frameon=False)
    fig.tight_layout()
    return fig


def correlations(pearson, spearman, bf, title):
    """Pearson against Spearman correlation of each marker with a covariate,
    markers with BF >= 20 dB highlighted."""
    fig, ax = plt.subplots(figsize=(4.6, 4.2), dpi=100)
    strong = np.asarray(bf) >= 20.0
    ax.scatter(pearson[~strong], spearman[~strong], s=3, c=COLOURS[1], linewidths=0,
               rasterized=True, label="BF < 20 dB")
    ax.scatter(pearson[strong], spearman[strong], s=8, c=LINE_COLOURS[0], linewidths=0,
               rasterized=True, label="BF >= 20 dB")
    ax.set_xlabel("M_Pearson")
    ax.set_ylabel("M_Spearman")
    ax.set_xlim(-1.05, 1.05)
    ax.set_ylim(-1.05, 1.05)
    ax.set_title(title, fontsize=10)
    ax.legend(loc="upper left", fontsize=8, frameon=False)
    fig.tight_layout()
    return fig


def predicted_covariates(pops, mean, sd, names, title):
    fig, ax = plt.subplots(figsize=(6.0, 3.4), dpi=100)
    known = ~np.isfinite(sd)
    x = np.arange(len(pops))
    ax.errorbar(x[~known], mean[~known], yerr=sd[~known], fmt="o", color=COLOURS[0],
                label="predicted (mean and SD)")
    ax.scatter(x[known], mean[known], marker="s", color="#888888", label="given")
    ax.set_xticks(x)
    ax.set_xticklabels([names[p - 1] for p in pops], rotation=90 if len(x) > 12 else 0,
                       fontsize=8)
    ax.set_ylabel("covariate value")
    ax.set_title(title, fontsize=10)
    ax.legend(fontsize=8, frameon=False)
    fig.tight_layout()
    return fig


def chain_scatter(a, b, label_a, label_b, what):
    fig, ax = plt.subplots(figsize=(4.2, 4.0), dpi=100)
    ax.scatter(a, b, s=3, c=COLOURS[0], linewidths=0, rasterized=True)
    ok = np.isfinite(a) & np.isfinite(b)
    if np.any(ok):
        lo, hi = float(min(a[ok].min(), b[ok].min())), float(max(a[ok].max(), b[ok].max()))
        ax.plot([lo, hi], [lo, hi], color="#888888", lw=1)
    ax.set_xlabel("%s, %s" % (what, label_a))
    ax.set_ylabel("%s, %s" % (what, label_b))
    ax.set_title("%s: %s against %s" % (what, label_b, label_a), fontsize=9)
    fig.tight_layout()
    return fig


def close(fig):
    plt.close(fig)
