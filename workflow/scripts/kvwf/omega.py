"""Pools the Omega estimates of several korvane chains and measures their agreement.

The pooled Omega is the mean of the chains' posterior means (the chains have the same
length, so it is the posterior mean of the pooled samples); the Pi prior handed on is the
mean of the chains' a and b.

Agreement: the FMD distance between two chains' Omega estimates (the square root of the
sum of squared logarithms of the generalised eigenvalues of the pair) is set against the
distance that sampling error alone gives. That is measured inside each chain from its
Omega samples: the means of its first and second halves differ by sampling error of
twice the variance of a whole-chain mean, while two independent whole chains differ by
sampling error of that variance twice, so the expected distance between chains is the
distance between halves over sqrt(2). Chains disagree when a pair lies further apart
than `factor` times that expectation."""

import argparse
import math
import os
import sys

import numpy as np

from korvane_report import tables
from korvane_report.fmd import fmd
from kvwf.files import InputError, atomic_write, fail


def read_chain_omega(chain_dir):
    """The posterior mean of Omega of a chain (8 decimals from summary_lda_omega.out when
    it has the full layout, else mat_omega.out)."""
    summary = tables.read_table(os.path.join(chain_dir, "summary_lda_omega.out"), "summary_lda_omega")
    if "I" in summary:
        n = int(round(math.sqrt(len(summary))))
        if n * n != len(summary):
            raise InputError(f"{summary.path}: {len(summary)} rows do not make a square matrix")
        m = np.zeros((n, n))
        m[summary["I"] - 1, summary["J"] - 1] = summary["M_omega_ij"]
        return m
    return tables.read_omega(os.path.join(chain_dir, "mat_omega.out"))


def read_pi_beta(chain_dir):
    """The posterior means of a and b of a chain's Pi prior (summary_beta_params.out)."""
    t = tables.read_table(os.path.join(chain_dir, "summary_beta_params.out"), "summary_beta_params")
    means = dict(zip(t["PARAM"], t["Mean"]))
    if not {"a_beta_pi", "b_beta_pi"} <= means.keys():
        raise InputError(f"{t.path}: the lines a_beta_pi and b_beta_pi are missing")
    return means["a_beta_pi"], means["b_beta_pi"]


def read_samples(chain_dir, npop):
    """The Omega samples of a chain, an array (samples, npop, npop)."""
    path = os.path.join(chain_dir, "omegasamples.out")
    values = []
    with open(path) as f:
        for n, line in enumerate(f, start=1):
            fields = line.split()
            if len(fields) != npop:
                raise InputError(f"{path} line {n}: {npop} values expected")
            try:
                values.append([float(x) for x in fields])
            except ValueError:
                raise InputError(f"{path} line {n}: a value is not a number") from None
    if len(values) % npop or len(values) < 2 * npop:
        raise InputError(f"{path}: at least two whole samples of {npop} lines expected")
    return np.array(values).reshape(-1, npop, npop)


def agreement(chains, samples, factor):
    """Pairwise distances, the expected distance, and the verdict."""
    halves = []
    for s in samples:
        h = len(s) // 2
        halves.append(fmd(s[:h].mean(axis=0), s[h:2 * h].mean(axis=0)))
    expected = float(np.mean(halves)) / math.sqrt(2)
    pairs = []
    for i in range(len(chains)):
        for j in range(i + 1, len(chains)):
            d = fmd(chains[i], chains[j])
            pairs.append((i + 1, j + 1, d, d / expected if expected > 0 else math.inf))
    agree = all(r <= factor for *_, r in pairs)
    return pairs, expected, agree


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--chains", nargs="+", required=True, help="the chains' output directories")
    p.add_argument("--factor", type=float, default=3.0, help="disagreement above factor x the expected distance")
    p.add_argument("--fixed-pibeta", default="", help="'a b' when the chains kept the Pi prior fixed")
    p.add_argument("--out", required=True)
    a = p.parse_args(argv)
    try:
        omegas = [read_chain_omega(c) for c in a.chains]
        npop = omegas[0].shape[0]
        if any(o.shape != (npop, npop) for o in omegas):
            raise InputError("the chains' Omega matrices differ in size")
        pooled = np.mean(omegas, axis=0)
        if a.fixed_pibeta.strip():
            pibeta = [float(x) for x in a.fixed_pibeta.split()]
        else:
            ab = [read_pi_beta(c) for c in a.chains]
            pibeta = list(np.mean(ab, axis=0))
        pairs, expected, agree = ([], math.nan, True)
        if len(omegas) > 1:
            samples = [read_samples(c, npop) for c in a.chains]
            pairs, expected, agree = agreement(omegas, samples, a.factor)
    except (InputError, tables.TableError, OSError, ValueError) as e:
        fail(f"Omega step: {e}")

    with atomic_write(os.path.join(a.out, "omega_pooled.txt")) as f:
        for row in pooled:
            f.write(" ".join(f"{x:.10f}" for x in row) + "\n")
    with atomic_write(os.path.join(a.out, "pi_beta.txt")) as f:
        f.write(f"{pibeta[0]:.6f} {pibeta[1]:.6f}\n")
    with atomic_write(os.path.join(a.out, "agreement.tsv")) as f:
        f.write("chain_a\tchain_b\tfmd\texpected_fmd\tratio\tagree\n")
        for i, j, d, r in pairs:
            f.write(f"{i}\t{j}\t{d:.6g}\t{expected:.6g}\t{r:.4g}\t{'yes' if r <= a.factor else 'no'}\n")
    worst = max((r for *_, r in pairs), default=math.nan)
    verdict = "agree" if agree else "DISAGREE"
    text = (f"chains: {len(omegas)}\n"
            f"largest FMD between chains: {max((d for _, _, d, _ in pairs), default=math.nan):.6g}\n"
            f"expected FMD from sampling error: {expected:.6g}\n"
            f"largest ratio: {worst:.4g} (chains disagree above {a.factor:g})\n"
            f"verdict: {verdict}\n")
    with atomic_write(os.path.join(a.out, "agreement.txt")) as f:
        f.write(text)
    if not agree:
        print(f"korvane-workflow: WARNING: the Omega chains disagree: their FMD distance is up to {worst:.3g} times "
              f"what sampling error gives ({os.path.join(a.out, 'agreement.tsv')}); run longer chains "
              f"(config key 'chain') before trusting the results", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
