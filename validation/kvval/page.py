"""The figures of the validation (PNG files) and its HTML page."""

import base64
import html
import io
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from . import analyse, plan  # noqa: E402

COLOURS = {"XtXst": "#1f77b4", "Fst": "#7f7f7f", "BF_is": "#2ca02c", "eBPmc": "#d62728", "BF_aux": "#9467bd",
           "C2": "#ff7f0e"}
DPI = 72


def _modes(curves):
    seen = []
    for key in curves:
        m = key.split("/")[0]
        if m not in seen:
            seen.append(m)
    return seen


def _grid(n, w=2.6, h=2.4, cols=4):
    rows = (n + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(w * cols, h * rows), squeeze=False)
    for ax in axes.flat[n:]:
        ax.axis("off")
    return fig, list(axes.flat)


def fig_panels(curves, kind, xlabel, ylabel, diagonal=False):
    modes = _modes(curves)
    fig, axes = _grid(len(modes))
    for ax, m in zip(axes, modes):
        for key, cur in curves.items():
            mode, stat = key.split("/")
            if mode != m or kind not in cur:
                continue
            c = cur[kind]
            if kind == "qq":
                ax.fill_between(c[0], c[2], c[3], color="#dddddd", lw=0)
                ax.plot(c[0], c[1], ".", ms=2, color=COLOURS[stat], label=stat)
            else:
                ax.plot(c[0], c[1], lw=1.2, color=COLOURS[stat], label=stat)
        if diagonal:
            lim = ax.get_xlim() if kind == "qq" else (0, 1)
            ax.plot(lim, lim, lw=0.6, color="black")
        ax.set_title(m, fontsize=9)
        ax.tick_params(labelsize=7)
        ax.legend(fontsize=6, loc="best", frameon=False)
    fig.supxlabel(xlabel, fontsize=9)
    fig.supylabel(ylabel, fontsize=9)
    fig.tight_layout()
    return fig


def fig_fdr(curves):
    fig, axes = plt.subplots(1, 2, figsize=(9, 3.6))
    for ax, want in zip(axes, (("XtXst",), ("Fst", "BF_is", "eBPmc", "BF_aux", "C2"))):
        keys = [k for k in curves if k.split("/")[1] in want]
        for n, key in enumerate(keys):
            mode, stat = key.split("/")
            cur = curves[key]
            ax.plot(cur["fdr"][0], cur["fdr"][1], lw=1, label=key if stat != "XtXst" else mode,
                    color=plt.cm.tab20(n % 20), ls="-" if stat in ("XtXst", "Fst") else "--")
        ax.plot([0, 0.3], [0, 0.3], color="black", lw=0.6)
        ax.set_xlabel("nominal level (q-value; Bayesian FDR for BF_aux)", fontsize=8)
        ax.set_ylabel("observed FDR", fontsize=8)
        ax.set_title("XtXst" if want == ("XtXst",) else "other statistics", fontsize=9)
        ax.tick_params(labelsize=7)
        ax.legend(fontsize=5.5, ncol=2, frameon=False)
    fig.tight_layout()
    return fig


def fig_chains(chains):
    fig, axes = plt.subplots(1, 3, figsize=(9, 2.8))
    x = [c["sweeps"] for c in chains]
    axes[0].plot(x, [c["spearman_xtxst"] for c in chains], "o-")
    axes[0].set_ylabel("Spearman r of XtXst, two seeds", fontsize=8)
    axes[1].plot(x, [c["fmd_omega"] for c in chains], "o-")
    axes[1].set_ylabel("FMD distance of Omega, two seeds", fontsize=8)
    axes[2].plot(x, [c["auc_seed1"] for c in chains], "o-", label="seed 1")
    axes[2].plot(x, [c["auc_seed2"] for c in chains], "s--", label="seed 2")
    axes[2].set_ylabel("AUC of XtXst", fontsize=8)
    axes[2].legend(fontsize=7, frameon=False)
    for ax in axes:
        ax.set_xscale("log")
        ax.set_xlabel("sweeps", fontsize=8)
        ax.tick_params(labelsize=7)
    fig.tight_layout()
    return fig


def fig_populations(rows):
    by = {(r["mode"], r["statistic"]): r for r in rows}
    js = [(4, "counts"), (8, "counts_J8"), (16, "counts_J16")]
    fig, axes = plt.subplots(1, 2, figsize=(7, 2.8))
    for stat, mk in (("XtXst", "o-"), ("Fst", "s--")):
        pts = [(j, by[(m, stat)]) for j, m in js if (m, stat) in by]
        if not pts:
            continue
        axes[0].plot([j for j, _ in pts], [r["auc"] for _, r in pts], mk, label=stat, color=COLOURS[stat])
        axes[1].plot([j for j, _ in pts], [r["power_at_q05"] for _, r in pts], mk, label=stat, color=COLOURS[stat])
    axes[0].set_ylabel("AUC", fontsize=8)
    axes[1].set_ylabel("power at q <= 0.05", fontsize=8)
    for ax in axes:
        ax.set_xlabel("populations", fontsize=8)
        ax.set_xticks([4, 8, 16])
        ax.tick_params(labelsize=7)
        ax.legend(fontsize=7, frameon=False)
    fig.tight_layout()
    return fig


FIGURES = (
    ("qq", "QQ plots of the p-values of the neutral markers (grey: 95% band of uniform p-values)"),
    ("roc", "ROC curves: planted against neutral markers, with the Fst baseline"),
    ("pr", "Precision-recall curves, with the Fst baseline"),
    ("fdr", "Observed against nominal FDR"),
    ("chains", "Chain length and the agreement of two seeds (basic mode, capelin Omega)"),
    ("populations", "XtXst and Fst against the number of populations (allele counts)"),
)


def make_figures(rows, curves, chains):
    figs = {
        "qq": fig_panels({k: v for k, v in curves.items() if "qq" in v}, "qq", "expected -log10 p",
                         "observed -log10 p", diagonal=True),
        "roc": fig_panels(curves, "roc", "false positive rate", "true positive rate", diagonal=True),
        "pr": fig_panels(curves, "pr", "recall", "precision"),
        "fdr": fig_fdr(curves),
        "populations": fig_populations(rows),
    }
    if chains:
        figs["chains"] = fig_chains(chains)
    return figs


def write_figures(figs, outdir):
    os.makedirs(outdir, exist_ok=True)
    for name, fig in figs.items():
        fig.savefig(os.path.join(outdir, name + ".png"), dpi=DPI)


def _png(fig):
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=DPI)
    return base64.b64encode(buf.getvalue()).decode("ascii")


def write_page(path, rows, figs, chains, meta):
    h = ["<!DOCTYPE html><html><head><meta charset='utf-8'><title>korvane validation</title>",
         "<style>body{font-family:sans-serif;max-width:1100px;margin:auto}table{border-collapse:collapse;"
         "font-size:12px}td,th{border:1px solid #ccc;padding:2px 6px;text-align:right}"
         "td:first-child,td:nth-child(2){text-align:left}</style></head><body>",
         "<h1>korvane validation</h1>",
         "<p>%s</p>" % html.escape(meta)]
    h.append("<h2>Summary</h2><table><tr>%s</tr>" % "".join("<th>%s</th>" % c for c in analyse.COLUMNS))
    for r in rows:
        h.append("<tr>%s</tr>" % "".join("<td>%s</td>" % html.escape(analyse.fmt(r[c])) for c in analyse.COLUMNS))
    h.append("</table>")
    if chains:
        h.append("<h2>Chain length</h2><table><tr><th>chain</th><th>Spearman r of XtXst</th>"
                 "<th>FMD of Omega</th><th>AUC seed 1</th><th>AUC seed 2</th></tr>")
        for c in chains:
            h.append("<tr><td>%s</td><td>%.4f</td><td>%.4f</td><td>%.4f</td><td>%.4f</td></tr>" % (
                html.escape(c["chain"]), c["spearman_xtxst"], c["fmd_omega"], c["auc_seed1"], c["auc_seed2"]))
        h.append("</table>")
    for name, caption in FIGURES:
        if name in figs:
            h.append("<h2>%s</h2><img alt='%s' src='data:image/png;base64,%s'>" % (
                html.escape(caption), name, _png(figs[name])))
    h.append("</body></html>")
    tmp = path + ".part"
    with open(tmp, "w") as f:
        f.write("\n".join(h))
    os.replace(tmp, path)
