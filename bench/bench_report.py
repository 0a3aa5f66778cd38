#!/usr/bin/python3
"""Benchmark of korvane-report at scale: wall time and peak memory of one report
on synthetic korvane tables (default 1,000,000 markers x 20 populations, IS
covariate mode with one covariate and one contrast, a marker table of 22
chromosomes), and the same data as the workflow's merged tables; both with the
local-score regions, windows of 100 kb and a GFF of 20,000 genes.

    /usr/bin/python3 bench/bench_report.py [--nsnp N] [--npop J] [--dir DIR] [--keep]

Goal: each report within 60 s and 2 GB (10 s for at most 30,000 markers, the size
of a 1000 Genomes subset: --nsnp 22957). Prints one line per case:
case, markers, populations, seconds, peak RSS in MB, and PASS/FAIL.
"""

import argparse
import gzip
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.stats

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(os.path.dirname(HERE), "report", "korvane-report")
LIMIT_S = 60.0
LIMIT_SMALL_S = 10.0
SMALL = 30000
LIMIT_MB = 2048.0


def synthetic(nsnp, npop, rng):
    """Columns of the tables of a run: chi-square XtX with a few outliers."""
    xtxst = rng.chisquare(npop, nsnp)
    out = rng.choice(nsnp, nsnp // 1000, replace=False)
    xtxst[out] *= 3.0
    cdf = scipy.stats.chi2.cdf(xtxst, npop)
    log10p = -np.log10(np.maximum(1.0 - 2.0 * np.abs(cdf - 0.5), 1e-300))
    mp = rng.beta(0.7, 0.7, nsnp)
    cols = {
        "pi": np.column_stack([np.arange(1, nsnp + 1), mp, 0.05 + 0.02 * rng.random(nsnp),
                               xtxst * 1.1, 0.4 * np.sqrt(xtxst), xtxst, log10p]),
    }
    c2 = rng.chisquare(1, nsnp)
    c2[out] *= 6
    cols["contrast"] = np.column_stack([np.ones(nsnp), np.arange(1, nsnp + 1), c2 * 1.1,
                                        c2 * 0.3, c2, -np.log10(scipy.stats.chi2.sf(c2, 1))])
    rho = np.tanh(rng.normal(0, 0.3, nsnp))
    bf = rng.normal(-8, 3, nsnp)
    bf[out] = rng.normal(30, 5, len(out))
    cols["reg"] = np.column_stack([np.ones(nsnp), np.arange(1, nsnp + 1), rho, 0.3 + 0 * rho,
                                   rho * 0.9, 0.3 + 0 * rho, bf, rho * 0.2, 0.05 + 0 * rho,
                                   np.abs(rho) * 3])
    return cols


def write_text_tables(d, cols, npop, rng):
    prefix = os.path.join(d, "run")
    np.savetxt(prefix + "_summary_pi_xtx.out", cols["pi"],
               fmt=["%8d"] + ["%12.8f"] * 6,
               header="MRK M_P SD_P M_XtX SD_XtX XtXst log10(1/pval)", comments=" ")
    np.savetxt(prefix + "_summary_contrast.out", cols["contrast"],
               fmt=["%3d", "%7d"] + ["%12.8f"] * 4,
               header="CONTRAST MRK M_C2 SD_C2 C2_std log10(1/pval)", comments=" ")
    with open(prefix + "_summary_betai_reg.out", "w") as f:
        f.write("COVARIABLE MRK M_Pearson SD_Pearson M_Spearman SD_Spearman BF(dB) Beta_is "
                "SD_Beta_is eBPis \n")
        np.savetxt(f, cols["reg"], fmt=["%3d", "%7d"] + ["%14.8f"] * 8)
    a = rng.normal(size=(npop, npop))
    omega = 0.05 * (a @ a.T / npop + np.eye(npop))
    np.savetxt(prefix + "_mat_omega.out", omega, fmt="%12.6f")
    with open(prefix + "_summary_beta_params.out", "w") as f:
        f.write(" PARAM Mean SD\na_beta_pi      0.700000     0.010000\n"
                "b_beta_pi      0.710000     0.010000\n")
    with open(prefix + "_DIC.out", "w") as f:
        f.write(" bar(D) pD DIC LPML\n%20.2f %20.2f %20.2f %20.2f\n" % (1e7, 1e5, 1.02e7, -5e6))
    return prefix


def chromosomes(nsnp):
    sizes = np.linspace(2.5, 0.5, 22)
    counts = np.floor(sizes / sizes.sum() * nsnp).astype(int)
    counts[0] += nsnp - counts.sum()
    chrom = np.repeat(["chr%d" % (k + 1) for k in range(22)], counts)
    pos = np.concatenate([np.arange(1, c + 1) * 1000 for c in counts])
    return chrom, pos


def write_markers(path, chrom, pos):
    with open(path, "w") as f:
        f.write("index\tchrom\tpos\tid\tref\talt\n")
        f.writelines("%d\t%s\t%d\tm%d\tA\tG\n" % (i + 1, c, p, i + 1)
                     for i, (c, p) in enumerate(zip(chrom, pos)))


def write_gff(path, chrom, pos, ngenes=20000):
    """Genes of 1 to 30 kb spread over the chromosomes in proportion to their markers."""
    rng = np.random.default_rng(2)
    pick = np.sort(rng.choice(len(pos), ngenes, replace=False))
    with open(path, "w") as f:
        f.write("##gff-version 3\n")
        for k, i in enumerate(pick):
            length = int(rng.integers(1000, 30000))
            f.write("%s\tbench\tgene\t%d\t%d\t.\t+\t.\tID=gene%d;Name=G%d\n"
                    % (chrom[i], pos[i], pos[i] + length, k, k))


def write_merged(d, cols, chrom, pos, prefix):
    merged = os.path.join(d, "wf", "merged")
    os.makedirs(merged)
    keys = ["%s\t%d\tm%d\t" % (c, p, i + 1) for i, (c, p) in enumerate(zip(chrom, pos))]
    for name in ("summary_pi_xtx", "summary_contrast", "summary_betai_reg"):
        with open(prefix + "_" + name + ".out") as f:
            header = f.readline().split()
            body = f.readlines()
        with gzip.open(os.path.join(merged, name + ".tsv.gz"), "wt", compresslevel=1) as g:
            g.write("chrom\tpos\tid\t" + "\t".join(header) + "\n")
            g.writelines(k + "\t".join(line.split()) + "\n" for k, line in zip(keys, body))
    os.makedirs(os.path.join(d, "wf", "omega"))
    shutil.copy(prefix + "_mat_omega.out", os.path.join(d, "wf", "omega", "mat_omega.out"))
    return merged


def measure(args):
    """Run korvane-report in a child; (seconds, peak RSS MB of the child)."""
    t0 = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os.execv("/usr/bin/python3", ["/usr/bin/python3", SCRIPT, *args])
    _, status, usage = os.wait4(pid, 0)
    seconds = time.perf_counter() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("korvane-report failed on %s" % " ".join(args))
    return seconds, usage.ru_maxrss / 1024.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nsnp", type=int, default=1_000_000)
    ap.add_argument("--npop", type=int, default=20)
    ap.add_argument("--dir", help="work folder (default: a temporary one)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    args = ap.parse_args()
    d = args.dir or tempfile.mkdtemp(prefix="korvane-report-bench-")
    os.makedirs(d, exist_ok=True)
    rng = np.random.default_rng(1)
    t0 = time.perf_counter()
    cols = synthetic(args.nsnp, args.npop, rng)
    prefix = write_text_tables(d, cols, args.npop, rng)
    chrom, pos = chromosomes(args.nsnp)
    write_markers(os.path.join(d, "markers.tsv"), chrom, pos)
    merged = write_merged(d, cols, chrom, pos, prefix)
    gff = os.path.join(d, "genes.gff3")
    write_gff(gff, chrom, pos)
    print("# synthetic tables written in %.1f s under %s" % (time.perf_counter() - t0, d))
    extra = ["--gff", gff, "--window", "100000"]
    cases = [
        ("tables+markers", [prefix, "--markers", os.path.join(d, "markers.tsv"),
                            "--out", os.path.join(d, "out1")] + extra),
        ("merged", [merged, "--out", os.path.join(d, "out2")] + extra),
    ]
    ok = True
    print("case\tmarkers\tpopulations\tseconds\tpeak_MB\tresult")
    for name, a in cases:
        sec, mb = measure(a)
        good = sec <= (LIMIT_SMALL_S if args.nsnp <= SMALL else LIMIT_S) and mb <= LIMIT_MB
        ok &= good
        print("%s\t%d\t%d\t%.1f\t%.0f\t%s" % (name, args.nsnp, args.npop, sec, mb,
                                             "PASS" if good else "FAIL"))
    if not args.keep and not args.dir:
        shutil.rmtree(d)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
