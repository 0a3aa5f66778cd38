"""Scores of a ranking against the truth: ROC and precision-recall curves, AUC,
power and observed FDR at a q-value level, calibration of the null p-values, and
the baseline scan (Hudson's Fst with empirical p-values among the neutral
markers). q-values and the Bayesian FDR are korvane-report's own."""

import numpy as np
import scipy.stats

from korvane_report import stats as kstats


def auc(score, positive):
    """Probability that a planted marker scores above a neutral one (ties count half):
    the Mann-Whitney statistic over the markers of `score` (NaN scores rank lowest)."""
    score = np.where(np.isfinite(score), score, -np.inf)
    positive = np.asarray(positive, dtype=bool)
    npos, nneg = int(positive.sum()), int((~positive).sum())
    if npos == 0 or nneg == 0:
        return float("nan")
    ranks = scipy.stats.rankdata(score)
    return float((ranks[positive].sum() - npos * (npos + 1) / 2.0) / (npos * nneg))


def roc_pr(score, positive):
    """ROC (false positive rate, true positive rate) and precision-recall curves
    (recall, precision) of calling the markers from the highest score down."""
    score = np.where(np.isfinite(score), score, -np.inf)
    positive = np.asarray(positive, dtype=bool)
    order = np.argsort(-score, kind="stable")
    tp = np.cumsum(positive[order])
    fp = np.cumsum(~positive[order])
    npos, nneg = max(int(positive.sum()), 1), max(int((~positive).sum()), 1)
    tpr = np.r_[0.0, tp / npos]
    fpr = np.r_[0.0, fp / nneg]
    precision = tp / np.arange(1, len(order) + 1)
    recall = tp / npos
    return (fpr, tpr), (recall, precision)


def calls_at(p, q_level, positive, bayes_fdr=None):
    """(power, observed FDR, number of calls) when calling the markers with q <= level.

    q-values are Storey's over every marker given (as a user would compute them);
    `bayes_fdr` replaces them where a statistic has no p-value (the Bayesian FDR of
    the auxiliary-variable mode). The observed FDR is false calls / max(calls, 1).
    """
    positive = np.asarray(positive, dtype=bool)
    q = np.asarray(bayes_fdr, dtype=float) if bayes_fdr is not None else kstats.qvalues(p)[0]
    called = np.isfinite(q) & (q <= q_level)
    ncalls = int(called.sum())
    power = float((called & positive).sum() / max(int(positive.sum()), 1))
    fdr = float((called & ~positive).sum() / max(ncalls, 1))
    return power, fdr, ncalls


def fdr_curve(p, positive, levels, bayes_fdr=None):
    """Observed FDR at each nominal level."""
    return np.array([calls_at(p, lv, positive, bayes_fdr)[1] for lv in levels])


def null_ks_pvalue(p_null):
    """p-value of the Kolmogorov-Smirnov test of the null markers' p-values against
    the uniform distribution."""
    p_null = np.asarray(p_null, dtype=float)
    p_null = p_null[np.isfinite(p_null)]
    if len(p_null) < 2:
        return float("nan")
    return float(scipy.stats.kstest(p_null, "uniform").pvalue)


def hudson_fst(y, n):
    """Per-marker Fst of Hudson over all pairs of populations: 1 - (mean within-pair
    diversity) / (mean between-pair diversity), with the unbiased within-population
    diversity 2 p (1 - p) n / (n - 1). y and n are markers x populations arrays of
    reference-allele counts and sample sizes (n = 0: missing)."""
    y = np.asarray(y, dtype=float)
    n = np.asarray(n, dtype=float)
    ok = n > 1
    p = np.where(ok, y / np.where(ok, n, 1.0), np.nan)
    hw_pop = np.where(ok, 2.0 * p * (1.0 - p) * n / np.where(ok, n - 1.0, 1.0), np.nan)
    J = y.shape[1]
    num = np.zeros(len(y))
    den = np.zeros(len(y))
    for a in range(J):
        for b in range(a + 1, J):
            both = ok[:, a] & ok[:, b]
            hw = 0.5 * (hw_pop[:, a] + hw_pop[:, b])
            hb = p[:, a] * (1.0 - p[:, b]) + p[:, b] * (1.0 - p[:, a])
            num += np.where(both, hw, 0.0)
            den += np.where(both, hb, 0.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(den > 0, 1.0 - num / den, np.nan)


def empirical_pvalues(score, neutral):
    """Empirical p-value of every marker among the neutral markers: the share of
    neutral markers (itself left out) scoring at least as high, (1 + k) / (1 + m)."""
    score = np.where(np.isfinite(score), score, -np.inf)
    neutral = np.asarray(neutral, dtype=bool)
    ref = np.sort(score[neutral])
    m = len(ref)
    at_least = m - np.searchsorted(ref, score, side="left")
    at_least = at_least - neutral  # leave the marker itself out
    size = m - neutral
    return (1.0 + at_least) / (1.0 + size)


def spearman(a, b):
    return float(scipy.stats.spearmanr(a, b).statistic)
