"""Genome-wide XtXst and contrast statistics from the chunks of a workflow run.

korvane centres and scales the posterior means of the standardised frequencies (M_Pstd)
over every marker x population pair of its run before it sums them into XtXst and
weighs them into the contrasts. A chunk run does so over its own markers only; here the
same is done over the whole genome, from the M_Pstd columns of the chunks' frequency
tables (summary_pij, or summary_yij_pij in pool mode):

  mu = mean of M_Pstd over all pairs, s = sqrt(sum (M_Pstd - mu)^2 / (pairs - 1))
  d_ij = (M_Pstd_ij - mu) / s
  XtXst_i = sum_j d_ij^2; P = regularised lower incomplete gamma(npop/2, XtXst_i/2);
  log10(1/pval) = -log10(1 - 2 |P - 0.5|)
  contrast c: C = sum_j w_cj d_ij / sqrt(#w_cj != 0); C2_std = C^2;
  log10(1/pval) = -log10(1 - regularised lower incomplete gamma(1/2, C2_std/2))

Functions work on one chunk at a time (numpy arrays of a chunk's markers), so that a
genome never has to be held in memory at once."""

import math

import numpy as np
from scipy.special import gammainc

from korvane_report import registry, tables
from kvwf.files import InputError

FREQUENCY_TABLES = tuple(s.file for s in registry.SPECS if s.per_marker == "npop")
SCALE_FILE = "pstd_scale.tsv"
SCALE_HEADER = ["pairs", "mean", "sd"]


def frequency_table(tables):
    """The frequency table among a chunk's tables (the one that holds M_Pstd)."""
    found = [t for t in FREQUENCY_TABLES if t in tables]
    if not found:
        raise InputError(f"no {' or '.join(FREQUENCY_TABLES)} among the chunk tables: the posterior means of "
                         f"the standardised frequencies are needed for XtXst")
    return found[0]


def read_pstd(path, npop):
    """M_Pstd of a korvane frequency table as an array (markers, npop); the rows must
    run population within marker, 1..npop for every marker."""
    try:
        t = tables.read_table(path)
    except tables.TableError as e:
        raise InputError(str(e)) from None
    pop = t["POP"]
    if len(pop) % npop or not np.array_equal(pop, np.tile(np.arange(1, npop + 1), len(pop) // npop)):
        raise InputError(f"{path}: the rows are not populations 1..{npop} of every marker in turn")
    return np.asarray(t["M_Pstd"], dtype=float).reshape(-1, npop)


def scale(parts):
    """(pairs, mu, s) of the genome from its chunks' (pairs, sum, sum of squares about the
    chunk's own mean): the squares are moved to the genome's mean chunk by chunk."""
    pairs = sum(n for n, _, _ in parts)
    mu = math.fsum(t for _, t, _ in parts) / pairs
    ss = math.fsum(q + n * (t / n - mu) ** 2 for n, t, q in parts if n)
    return pairs, mu, (math.sqrt(ss / (pairs - 1)) if pairs > 1 else math.nan)


def calibrated(pstd, mu, sd):
    return (pstd - mu) / sd


def _score(pval):
    with np.errstate(divide="ignore", invalid="ignore"):
        # + 0.0: a p-value of exactly 1 scores 0, not -0.
        return -np.log10(pval) + 0.0


def xtxst(d):
    """XtXst and log10(1/pval) of every marker (rows of d)."""
    x = np.sum(d * d, axis=1)
    p = gammainc(d.shape[1] / 2.0, x / 2.0)
    return x, _score(1.0 - 2.0 * np.abs(p - 0.5))


def read_contrasts(path, npop):
    """The weights (ncontrast, npop) of a contrast file."""
    rows = []
    with open(path) as f:
        for n, line in enumerate(f, start=1):
            fields = line.split()
            if not fields:
                continue
            try:
                w = [int(float(x)) for x in fields]
            except ValueError:
                raise InputError(f"contrast file {path} line {n}: not a list of weights") from None
            if len(w) != npop:
                raise InputError(f"contrast file {path} line {n}: {len(w)} weights for {npop} populations")
            rows.append(w)
    if not rows:
        raise InputError(f"contrast file {path}: no contrasts")
    return np.array(rows, dtype=float)


def contrasts(d, weights):
    """C2_std and log10(1/pval), each (ncontrast, markers)."""
    csd = np.sqrt(np.count_nonzero(weights, axis=1).astype(float))
    c2 = ((weights @ d.T) / csd[:, None]) ** 2
    return c2, _score(1.0 - gammainc(0.5, c2 / 2.0))


def write_scale(path, pairs, mu, sd, atomic_write):
    with atomic_write(path) as f:
        f.write("\t".join(SCALE_HEADER) + "\n")
        f.write(f"{pairs}\t{mu!r}\t{sd!r}\n")


def read_scale(path):
    """(mu, sd) of a merged run's pstd_scale.tsv."""
    try:
        with open(path) as f:
            header = f.readline().rstrip("\n").split("\t")
            values = f.readline().rstrip("\n").split("\t")
        if header != SCALE_HEADER or len(values) != 3:
            raise ValueError
        return float(values[1]), float(values[2])
    except (OSError, ValueError):
        raise InputError(f"{path}: the columns {', '.join(SCALE_HEADER)} and one row of numbers expected") from None
