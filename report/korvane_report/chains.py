"""Agreement of several chains run on the same data (different seeds).

Two chains of one posterior give marker means that differ by Monte Carlo error
only, which a long enough chain makes small against the posterior SD. A marker
whose means differ by more than twice its posterior SD says a chain has not
explored the posterior yet.
"""

import itertools

import numpy as np

from . import stats
from .fmd import fmd
from .tables import TableError

# Verdict limits: share of markers whose chain means are more than 2 posterior
# SD apart, and the lowest correlation of the XtX means of two chains.
MAX_SHARE_APART = 0.01
MIN_XTX_CORRELATION = 0.95


def share_apart(m1, sd1, m2, sd2):
    """Share of markers with |m1 - m2| > 2 x (mean of the two posterior SDs)."""
    m1, sd1, m2, sd2 = (np.asarray(v, dtype=float) for v in (m1, sd1, m2, sd2))
    ok = np.isfinite(m1) & np.isfinite(m2) & np.isfinite(sd1) & np.isfinite(sd2)
    if not np.any(ok):
        return float("nan")
    sd = 0.5 * (sd1[ok] + sd2[ok])
    return float(np.mean(np.abs(m1[ok] - m2[ok]) > 2.0 * sd))


def _association(run):
    """(label, mean, SD-or-None) of the association statistic of a run."""
    t = run.get("summary_betai_reg")
    if t is not None:
        return "BF(dB)", t["BF(dB)"], None
    t = run.get("summary_betai")
    if t is not None:
        if "PIP" in t:
            return "BF(dB)", t["BF(dB)"], None
        return "M_Beta", t["M_Beta"], t["SD_Beta"]
    return None


def compare(runs, labels):
    """Agreement of the runs (list of tables.Run of the same data).

    Returns a dict: pairs (list of dicts, one per pair of chains: a, b, fmd,
    cor_xtx, cor_assoc, apart_xtx, apart_assoc), assoc_label, verdict
    ("chains agree" or "run longer") and reasons (list of texts).
    Raises TableError when the runs do not hold the same markers and tables.
    """
    first = runs[0]
    for r, lab in zip(runs[1:], labels[1:]):
        if r.nsnp != first.nsnp:
            raise TableError("%s: %d markers, but %s has %d: chains must be runs of the same data"
                             % (r.tables["summary_pi_xtx"].path, r.nsnp,
                                first.tables["summary_pi_xtx"].path, first.nsnp))
        if (_association(r) is None) != (_association(first) is None) or \
                sorted(r.tables) != sorted(first.tables):
            raise TableError("%s: tables %s, but %s has %s: chains must be runs of the same mode"
                             % (lab, " ".join(sorted(r.tables)), labels[0],
                                " ".join(sorted(first.tables))))
    pairs = []
    reasons = []
    assoc_label = _association(first)[0] if _association(first) else None
    for (ia, a), (ib, b) in itertools.combinations(enumerate(runs), 2):
        ta, tb = a.tables["summary_pi_xtx"], b.tables["summary_pi_xtx"]
        pair = {"a": labels[ia], "b": labels[ib], "fmd": None}
        if a.omega is not None and b.omega is not None and a.omega.shape == b.omega.shape:
            try:
                pair["fmd"] = fmd(a.omega, b.omega)
            except ValueError:
                pair["fmd"] = float("nan")
        pair["cor_xtx"] = stats.pearson(ta["M_XtX"], tb["M_XtX"])
        pair["apart_xtx"] = share_apart(ta["M_XtX"], ta["SD_XtX"], tb["M_XtX"], tb["SD_XtX"])
        pair["cor_assoc"] = None
        pair["apart_assoc"] = None
        assoc_a, assoc_b = _association(a), _association(b)
        if assoc_a is not None:
            pair["cor_assoc"] = stats.pearson(assoc_a[1], assoc_b[1])
            if assoc_a[2] is not None:
                pair["apart_assoc"] = share_apart(assoc_a[1], assoc_a[2], assoc_b[1], assoc_b[2])
        pairs.append(pair)
        name = "%s / %s" % (pair["a"], pair["b"])
        if not pair["cor_xtx"] >= MIN_XTX_CORRELATION:
            reasons.append("%s: correlation of XtX %.3f below %.2f"
                           % (name, pair["cor_xtx"], MIN_XTX_CORRELATION))
        for key, what in (("apart_xtx", "XtX"), ("apart_assoc", assoc_label)):
            v = pair[key]
            if v is not None and not v <= MAX_SHARE_APART:
                reasons.append("%s: %.1f%% of the markers have %s means more than 2 SD apart "
                               "(at most %.0f%% expected)" % (name, 100 * v, what,
                                                              100 * MAX_SHARE_APART))
    verdict = "chains agree" if not reasons else "run longer"
    return {"pairs": pairs, "assoc_label": assoc_label, "verdict": verdict, "reasons": reasons}
