"""Calibrates XtX by pseudo-observed data: the quantiles of the posterior mean XtX of
markers simulated under the pooled Omega and Pi prior give thresholds, and each real
marker gets an empirical p-value, (1 + #{simulated XtX >= its XtX}) / (1 + #simulated).

XtXst of the simulated markers is computed as the merged tables compute it: their
posterior means of the standardised frequencies standardised with the genome's mean and
SD (pstd_scale.tsv of the merge), so that its thresholds apply to the genome's XtXst.

Writes thresholds.tsv (quantile, M_XtX and XtXst thresholds, simulated markers) and
xtx_calibrated.tsv.gz (chrom, pos, id, MRK, M_XtX, pod_pvalue, and one 0/1 column per
threshold: above_q0.99, ...; then XtXst and its empirical p-value pod_pvalue_XtXst)."""

import argparse
import bisect
import gzip
import os
import sys

import numpy as np

from kvwf import genome
from kvwf.files import InputError, atomic_write, fail


def read_pod_xtx(path):
    values = []
    with open(path) as f:
        header = f.readline().split()
        if "M_XtX" not in header:
            raise InputError(f"{path} line 1: no column M_XtX")
        col = header.index("M_XtX")
        for n, line in enumerate(f, start=2):
            fields = line.split()
            if fields:
                try:
                    values.append(float(fields[col]))
                except (ValueError, IndexError):
                    raise InputError(f"{path} line {n}: no M_XtX value") from None
    if not values:
        raise InputError(f"{path}: no markers")
    return np.sort(np.array(values))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--pod", required=True, help="summary_pi_xtx.out of the pseudo-observed data")
    p.add_argument("--pod-freq", required=True, help="summary_pij.out (or summary_yij_pij.out) of the same run")
    p.add_argument("--scale", required=True, help="pstd_scale.tsv of the merged tables")
    p.add_argument("--npop", type=int, required=True)
    p.add_argument("--xtx", required=True, help="the merged summary_pi_xtx.tsv.gz")
    p.add_argument("--quantiles", type=float, nargs="+", default=[0.99, 0.999])
    p.add_argument("--out", required=True)
    a = p.parse_args(argv)
    try:
        pod = read_pod_xtx(a.pod)
        mu, sd = genome.read_scale(a.scale)
        pod_st = np.sort(genome.xtxst(genome.calibrated(genome.read_pstd(a.pod_freq, a.npop), mu, sd))[0])
        if len(pod_st) != len(pod):
            raise InputError(f"{a.pod_freq}: {len(pod_st)} markers, {a.pod} has {len(pod)}")
        # Quantiles by the inverse of the empirical distribution function (no interpolation).
        thresholds = [float(np.quantile(pod, q, method="inverted_cdf")) for q in a.quantiles]
        thresholds_st = [float(np.quantile(pod_st, q, method="inverted_cdf")) for q in a.quantiles]
        with atomic_write(os.path.join(a.out, "thresholds.tsv")) as f:
            f.write("quantile\tM_XtX\tXtXst\tsimulated_markers\n")
            for q, t, t_st in zip(a.quantiles, thresholds, thresholds_st):
                f.write(f"{q:g}\t{t:.8f}\t{t_st:.8f}\t{len(pod)}\n")
        n = len(pod)

        def pvalue(simulated, x):
            return f"{(1 + n - bisect.bisect_left(simulated, x)) / (1 + n):.6g}"

        pod_sorted, pod_st_sorted = pod.tolist(), pod_st.tolist()
        with gzip.open(a.xtx, "rt") as src, \
                atomic_write(os.path.join(a.out, "xtx_calibrated.tsv.gz"), compress=True) as f:
            header = src.readline().rstrip("\n").split("\t")
            try:
                cols = [header.index(c) for c in ("chrom", "pos", "id", "MRK", "M_XtX", "XtXst")]
            except ValueError:
                raise InputError(f"{a.xtx} line 1: columns chrom, pos, id, MRK, M_XtX, XtXst expected") from None
            f.write("\t".join(["chrom", "pos", "id", "MRK", "M_XtX", "pod_pvalue"]
                              + [f"above_q{q:g}" for q in a.quantiles] + ["XtXst", "pod_pvalue_XtXst"]) + "\n")
            for line in src:
                fields = line.rstrip("\n").split("\t")
                x, x_st = float(fields[cols[4]]), float(fields[cols[5]])
                f.write("\t".join([fields[c] for c in cols[:5]] + [pvalue(pod_sorted, x)]
                                  + ["1" if x > t else "0" for t in thresholds]
                                  + [fields[cols[5]], pvalue(pod_st_sorted, x_st)]) + "\n")
    except (InputError, OSError, ValueError) as e:
        fail(f"calibration: {e}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
