"""Scores every run against the truth of its data set: summary.tsv, the curves of
the figures (curves.json) and the chain-length study."""

import json
import os
import time

import numpy as np

from korvane_report import stats as kstats
from korvane_report import tables
from korvane_report.fmd import fmd

from . import metrics, plan, runner

COLUMNS = ["mode", "statistic", "markers", "planted", "auc", "power_at_q05", "observed_fdr_at_q05",
           "null_ks_pvalue", "chain", "seconds"]
LEVEL = 0.05
NOMINAL = np.round(np.arange(0.01, 0.31, 0.01), 2)


def truth(data_dir, nsnp):
    """Per truth file, a boolean array of the markers it lists; and the neutral markers."""
    sets = {}
    for name in set(plan.PLANTED.values()):
        marks = np.zeros(nsnp, dtype=bool)
        path = os.path.join(data_dir, name)
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    if line.strip():
                        marks[int(line.split()[0]) - 1] = True
        sets[name] = marks
    neutral = ~np.any(np.array(list(sets.values())), axis=0)
    return sets, neutral


def statistic(prefix, stat):
    """(score, p-value or None, Bayesian FDR or None) of every marker."""
    if stat == "XtXst":
        t = tables.read_table(prefix + "_summary_pi_xtx.out")
        return t["XtXst"], kstats.pvalues_from_log10(t["log10(1/pval)"]), None
    if stat == "BF_is":
        t = tables.read_table(prefix + "_summary_betai_reg.out")
        first = t["COVARIABLE"] == 1
        return t["BF(dB)"][first], kstats.pvalues_from_log10(t["eBPis"][first]), None
    if stat == "eBPmc":
        t = tables.read_table(prefix + "_summary_betai.out")
        first = t["COVARIABLE"] == 1
        return t["eBPmc"][first], kstats.pvalues_from_log10(t["eBPmc"][first]), None
    if stat == "BF_aux":
        t = tables.read_table(prefix + "_summary_betai.out")
        first = t["COVARIABLE"] == 1
        return t["BF(dB)"][first], None, kstats.bayesian_fdr(t["PIP"][first])
    if stat == "C2":
        t = tables.read_table(prefix + "_summary_contrast.out")
        first = t["CONTRAST"] == 1
        return t["C2_std"][first], kstats.pvalues_from_log10(t["log10(1/pval)"][first]), None
    raise ValueError(stat)


def read_pairs(path, skip_first=False):
    with open(path) as f:
        lines = f.read().splitlines()
    if skip_first:
        lines = lines[1:]
    return lines


def observed_counts(data_dir, observation):
    """Reference counts and sample sizes (markers x populations) as a scan without a
    model sees them: allele counts, pooled read counts, or genotypes called from the
    likelihoods (the most likely genotype)."""
    if observation == "indseq":
        lines = read_pairs(os.path.join(data_dir, "geno_pl.txt"))
        pops = np.array(lines[0].split(), dtype=int)
        pl = np.array([[int(v) for v in line.replace(",", " ").split()] for line in lines[1:]])
        pl = pl.reshape(len(pl), len(pops), 3)
        called = np.argmin(pl, axis=2)  # 0: two reference copies, 1: one, 2: none
        info = pl.max(axis=2) > 0       # all-zero likelihoods: no reads
        ref = np.where(info, 2 - called, 0)
        J = pops.max()
        y = np.stack([ref[:, pops == j + 1].sum(axis=1) for j in range(J)], axis=1)
        n = np.stack([2 * info[:, pops == j + 1].sum(axis=1) for j in range(J)], axis=1)
        return y, n
    name = "geno_counts.txt" if observation == "counts" else "geno_reads.txt"
    c = np.loadtxt(os.path.join(data_dir, name), dtype=float, ndmin=2)
    return c[:, 0::2], c[:, 0::2] + c[:, 1::2]


def chain_label(chain):
    if not chain:
        return ""
    o = dict(zip(chain[0::2], chain[1::2]))
    return "%d sweeps (%sx%s pilot, %s burn-in, %sx%s)" % (
        plan.sweeps(chain), o["-npilot"], o["-pilotlength"], o["-burnin"], o["-nval"], o["-thin"])


def score_row(mode, stat, score, p, bfdr, planted, neutral, chain, seconds):
    """The summary row and the curves of one statistic."""
    keep = planted | neutral
    pos = planted[keep]
    # q-values over every marker, as a user computes them, then scored on the kept ones.
    q = kstats.qvalues(p)[0] if p is not None else bfdr
    power, fdr, ncalls = metrics.calls_at(None, LEVEL, pos, bayes_fdr=q[keep])
    (fpr, tpr), (rec, prec) = metrics.roc_pr(score[keep], pos)
    row = {"mode": mode, "statistic": stat, "markers": int(keep.sum()), "planted": int(planted.sum()),
           "auc": metrics.auc(score[keep], pos), "power_at_q05": power, "observed_fdr_at_q05": fdr,
           "null_ks_pvalue": metrics.null_ks_pvalue(p[neutral]) if p is not None and stat != "Fst" else float("nan"),
           "chain": chain_label(chain), "seconds": seconds, "calls": ncalls}
    curves = {"roc": _thin(fpr, tpr), "pr": _thin(rec, prec),
              "fdr": [list(NOMINAL), [metrics.calls_at(None, lv, pos, bayes_fdr=q[keep])[1] for lv in NOMINAL]]}
    if p is not None and stat != "Fst":
        e, o, lo, hi = kstats.qq_points(p[neutral], max_points=2000)
        curves["qq"] = [list(e), list(np.minimum(o, 50.0)), list(lo), list(hi)]
    return row, curves


def _thin(x, y, n=400):
    """At most about n points of a curve (every point where it is short)."""
    x, y = np.asarray(x), np.asarray(y)
    if len(x) > n:
        idx = np.unique(np.r_[np.linspace(0, len(x) - 1, n).astype(int), len(x) - 1])
        x, y = x[idx], y[idx]
    return [list(map(float, x)), list(map(float, y))]


def analyse(out, size):
    rows, curves = [], {}
    nsnp = size.nsnp
    for m in plan.MODES:
        prefix = runner.run_prefix(out, m.name)
        if not os.path.exists(prefix + ".json"):
            continue
        with open(prefix + ".json") as f:
            info = json.load(f)
        ddir = runner.data_dir(out, m.dataset, m.observation)
        sets, neutral = truth(ddir, nsnp)
        for stat in m.statistics:
            score, p, bfdr = statistic(prefix, stat)
            row, cur = score_row(m.name, stat, score, p, bfdr, sets[plan.PLANTED[stat]], neutral,
                                 info["chain"], info["seconds"])
            rows.append(row)
            curves["%s/%s" % (m.name, stat)] = cur
        if m.baseline:
            t0 = time.monotonic()
            y, n = observed_counts(ddir, m.observation)
            fst = metrics.hudson_fst(y, n)
            planted = sets[plan.PLANTED["Fst"]]
            p = metrics.empirical_pvalues(fst, neutral)
            row, cur = score_row(m.name, "Fst", fst, p, None, planted, neutral, (), time.monotonic() - t0)
            row["chain"], row["null_ks_pvalue"] = "", float("nan")
            rows.append(row)
            curves["%s/Fst" % m.name] = cur
    chains = chain_study(out, size)
    return rows, curves, chains


def chain_study(out, size):
    """Agreement of two seeds at each chain length: Spearman correlation of XtXst,
    FMD distance between the posterior means of Omega, and the AUC of each seed."""
    res = []
    sets, neutral = truth(runner.data_dir(out, "capelin", "counts"), size.nsnp)
    planted = sets["outliers.txt"]
    keep = planted | neutral
    for k, chain in enumerate(size.chain_lengths):
        pa, pb = runner.chain_prefix(out, k, 0), runner.chain_prefix(out, k, 1)
        if not (os.path.exists(pa + "_summary_pi_xtx.out") and os.path.exists(pb + "_summary_pi_xtx.out")):
            continue
        xa = tables.read_table(pa + "_summary_pi_xtx.out")["XtXst"]
        xb = tables.read_table(pb + "_summary_pi_xtx.out")["XtXst"]
        res.append({"sweeps": plan.sweeps(chain), "chain": chain_label(chain),
                    "spearman_xtxst": metrics.spearman(xa, xb),
                    "fmd_omega": fmd(tables.read_omega(pa + "_mat_omega.out"), tables.read_omega(pb + "_mat_omega.out")),
                    "auc_seed1": metrics.auc(xa[keep], planted[keep]),
                    "auc_seed2": metrics.auc(xb[keep], planted[keep])})
    return res


def fmt(v):
    if isinstance(v, float):
        return "NA" if not np.isfinite(v) else ("%.1f" % v if abs(v) >= 100 else "%.4f" % v)
    return str(v)


def write_summary(path, rows):
    tmp = path + ".part"
    with open(tmp, "w") as f:
        f.write("\t".join(COLUMNS) + "\n")
        for r in rows:
            f.write("\t".join(fmt(r[c]) if c != "seconds" else "%.1f" % r[c] for c in COLUMNS) + "\n")
    os.replace(tmp, path)


def write_markdown(path, rows, chains):
    """The summary and chain tables as Markdown (for docs/validation.md)."""
    with open(path, "w") as f:
        f.write("| " + " | ".join(COLUMNS) + " |\n")
        f.write("|" + "---|" * len(COLUMNS) + "\n")
        for r in rows:
            f.write("| " + " | ".join(fmt(r[c]) if c != "seconds" else "%.0f" % r[c] for c in COLUMNS) + " |\n")
        if chains:
            f.write("\n| chain | Spearman r of XtXst | FMD of Omega | AUC seed 1 | AUC seed 2 |\n|---|---|---|---|---|\n")
            for c in chains:
                f.write("| %s | %.4f | %.4f | %.4f | %.4f |\n" % (c["chain"], c["spearman_xtxst"], c["fmd_omega"],
                                                            c["auc_seed1"], c["auc_seed2"]))
