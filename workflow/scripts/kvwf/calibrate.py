"""Calibrates XtX by pseudo-observed data: the quantiles of the posterior mean XtX of
markers simulated under the pooled Omega and Pi prior give thresholds, and each real
marker gets an empirical p-value, (1 + #{simulated XtX >= its XtX}) / (1 + #simulated).

Writes thresholds.tsv (quantile, M_XtX threshold, simulated markers) and
xtx_calibrated.tsv.gz (chrom, pos, id, MRK, M_XtX, pod_pvalue, and one 0/1 column per
threshold: above_q0.99, ...)."""

import argparse
import bisect
import gzip
import os
import sys

import numpy as np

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
    p.add_argument("--xtx", required=True, help="the merged summary_pi_xtx.tsv.gz")
    p.add_argument("--quantiles", type=float, nargs="+", default=[0.99, 0.999])
    p.add_argument("--out", required=True)
    a = p.parse_args(argv)
    try:
        pod = read_pod_xtx(a.pod)
        # Quantiles by the inverse of the empirical distribution function (no interpolation).
        thresholds = [float(np.quantile(pod, q, method="inverted_cdf")) for q in a.quantiles]
        with atomic_write(os.path.join(a.out, "thresholds.tsv")) as f:
            f.write("quantile\tM_XtX\tsimulated_markers\n")
            for q, t in zip(a.quantiles, thresholds):
                f.write(f"{q:g}\t{t:.8f}\t{len(pod)}\n")
        n = len(pod)
        pod_sorted = pod.tolist()
        with gzip.open(a.xtx, "rt") as src, \
                atomic_write(os.path.join(a.out, "xtx_calibrated.tsv.gz"), compress=True) as f:
            header = src.readline().rstrip("\n").split("\t")
            try:
                cols = [header.index(c) for c in ("chrom", "pos", "id", "MRK", "M_XtX")]
            except ValueError:
                raise InputError(f"{a.xtx} line 1: columns chrom, pos, id, MRK, M_XtX expected") from None
            f.write("\t".join(["chrom", "pos", "id", "MRK", "M_XtX", "pod_pvalue"]
                              + [f"above_q{q:g}" for q in a.quantiles]) + "\n")
            for line in src:
                fields = line.rstrip("\n").split("\t")
                x = float(fields[cols[4]])
                above = n - bisect.bisect_left(pod_sorted, x)
                f.write("\t".join([fields[c] for c in cols] + [f"{(1 + above) / (1 + n):.6g}"]
                                  + ["1" if x > t else "0" for t in thresholds]) + "\n")
    except (InputError, OSError, ValueError) as e:
        fail(f"calibration: {e}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
