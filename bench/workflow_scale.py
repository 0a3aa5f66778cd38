#!/usr/bin/python3
"""The workflow against one multi-threaded korvane run of the whole data set.

Simulates NMARKERS x NPOP allele counts with planted outliers (korvane_simulate), then
runs on the same data and the same chain:
  1. one korvane run of every marker with --threads threads;
  2. the workflow (korvane-workflow) on --threads cores: Omega from a core subset with
     several chains, one single-thread job per chunk, merge, calibration.
Reports the wall times, the peak memory of the single run and of every workflow job
(Snakemake's job benchmarks), and the agreement of the two: Spearman correlation of
XtXst, the share of the single run's top 1% markers in the workflow's top 1%, and the
planted outliers each finds in its top 1%.

The goal at 1,000,000 x 20 with the README's chain: the workflow faster, no job above
1 GB, Spearman >= 0.98, overlap >= 90%, the planted outliers found as well. That takes
hours; --markers 100000 with a short --chain gives a first look in minutes:

  bench/workflow_scale.py --build build --markers 100000 \\
      --chain "-npilot 5 -pilotlength 200 -burnin 1000 -nval 500 -thin 10"
"""

import argparse
import gzip
import json
import re
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
from scipy.stats import spearmanr

REPO = Path(__file__).resolve().parents[1]


def run(cmd, **kw):
    print("+", " ".join(str(c) for c in cmd), file=sys.stderr, flush=True)
    t = time.monotonic()
    subprocess.run([str(c) for c in cmd], check=True, **kw)
    return time.monotonic() - t


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=str(REPO / "build"), help="build directory holding korvane and tools/")
    p.add_argument("--markers", type=int, default=1_000_000)
    p.add_argument("--pops", type=int, default=20)
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--chain", default="", help="korvane chain options of both (default: korvane's own)")
    p.add_argument("--chunk-size", type=int, default=10000)
    p.add_argument("--core-size", type=int, default=20000)
    p.add_argument("--chains", type=int, default=3)
    p.add_argument("--no-calibration", action="store_true")
    p.add_argument("--workdir", default="bench_workflow")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--baseline", action="store_true",
                   help="also a second single run with another seed: the agreement that chain noise alone leaves")
    p.add_argument("--reuse", action="store_true",
                   help="keep the runs a previous call finished in --workdir (their times are in timings.json)")
    a = p.parse_args()
    build = Path(a.build).resolve()
    work = Path(a.workdir).resolve()
    work.mkdir(parents=True, exist_ok=True)
    data = work / "data"
    noutlier = max(10, a.markers // 1000)

    if not (data / "geno_counts.txt").exists():
        run([build / "tools" / "korvane_simulate", "-npop", a.pops, "-nsnp", a.markers, "-seed", a.seed,
             "-noutlier", noutlier, "-maf", "0.05", "-outdir", data], stdout=subprocess.DEVNULL)
        with open(data / "markers.tsv", "w") as f:
            f.write("index\tchrom\tpos\tid\tref\talt\n")
            for i in range(1, a.markers + 1):
                f.write(f"{i}\tchr1\t{i * 100}\tm{i}\tA\tG\n")
    outliers = set(int(x) for x in (data / "outliers.txt").read_text().split())
    timings_path = work / "timings.json"
    timings = json.loads(timings_path.read_text()) if a.reuse and timings_path.exists() else {}

    # 1. The workflow (first: its figures come sooner).
    config = work / "config.yaml"
    out = work / "workflow"
    config.write_text(json.dumps({
        "counts": str(data / "geno_counts.txt"), "markers": str(data / "markers.tsv"), "mode": "counts",
        "chunk_size": a.chunk_size, "core_size": a.core_size, "chains": a.chains, "seed": a.seed,
        "chain": a.chain, "outdir": str(out), "calibration": not a.no_calibration, "report": False,
        "bin_dir": str(work / "bin"),
        # Threads: the workflow's own (the Omega chains share the cores, the chunks and the
        # pseudo-observed data run side by side).
        "mem_mb": {"chunk": 4000, "omega": 4000, "pod": 4000, "merge": 4000, "prep": 4000}}, indent=1))
    (work / "bin").mkdir(exist_ok=True)
    for name, path in (("korvane", build / "korvane"), ("korvane_simulate", build / "tools" / "korvane_simulate")):
        link = work / "bin" / name
        if not link.exists():
            link.symlink_to(path)
    if "workflow" not in timings:
        timings["workflow"] = run([REPO / "workflow" / "korvane-workflow", config, "--cores", a.threads, "-q"],
                                  cwd=work)
        timings_path.write_text(json.dumps(timings))
    t_workflow = timings["workflow"]

    # 2. One run of the whole data set.
    single = work / "single"
    single.mkdir(exist_ok=True)
    if "single" not in timings:
        timings["single"] = run(["/usr/bin/time", "-f", "%M", "-o", work / "single_rss.txt", build / "korvane",
                                 "-gfile", data / "geno_counts.txt", "-nthreads", a.threads, "-outprefix",
                                 single / "r"] + a.chain.split(), stdout=subprocess.DEVNULL)
        timings_path.write_text(json.dumps(timings))
    t_single = timings["single"]
    if a.baseline and "single2" not in timings:
        (work / "single2").mkdir(exist_ok=True)
        timings["single2"] = run([build / "korvane", "-gfile", data / "geno_counts.txt", "-nthreads", a.threads,
                                  "-seed", 12345, "-outprefix", work / "single2" / "r"] + a.chain.split(),
                                 stdout=subprocess.DEVNULL)
        timings_path.write_text(json.dumps(timings))
    single_mb = int((work / "single_rss.txt").read_text().split()[-1]) / 1024

    # Wall time and peak memory of every korvane job, from the last line of its log.
    jobs = {}
    for f in sorted((out / "logs").glob("*.txt")):
        m = re.search(r"wall ([0-9.]+) s, peak memory ([0-9.]+) MB", f.read_text())
        if m:
            jobs[f.stem] = (float(m.group(1)), float(m.group(2)))
    merge = (out / "benchmarks" / "merge.tsv").read_text().splitlines()
    jobs["merge"] = (float(merge[1].split("\t")[0]), float("nan"))
    chunk_jobs = [v for k, v in jobs.items() if k.startswith("chunk")]

    # Agreement.
    def xtxst(rows, col):
        return np.array([float(r[col]) for r in rows])

    def single_xtxst(d):
        with open(d / "r_summary_pi_xtx.out") as f:
            h = f.readline().split()
            return xtxst([line.split() for line in f], h.index("XtXst"))

    with gzip.open(out / "merged" / "summary_pi_xtx.tsv.gz", "rt") as f:
        wh = f.readline().rstrip("\n").split("\t")
        wrows = [line.rstrip("\n").split("\t") for line in f]
    s = single_xtxst(single)
    w = xtxst(wrows, wh.index("XtXst"))
    k = max(1, len(s) // 100)

    def top(x):
        return set(np.argsort(-x)[:k] + 1)

    def agreement(x, y):
        return spearmanr(x, y).correlation, len(top(x) & top(y)) / k

    rho, overlap = agreement(s, w)
    top_s, top_w = top(s), top(w)

    lines = [
        f"scale: {a.markers} markers x {a.pops} populations, {a.threads} cores, chain: {a.chain or 'korvane defaults'}",
        f"workflow: chunks of {a.chunk_size}, core subset {a.core_size}, {a.chains} Omega chains, "
        f"calibration {'off' if a.no_calibration else 'on'}",
        f"wall time: single {a.threads}-thread run {t_single:.1f} s; workflow {t_workflow:.1f} s "
        f"(ratio {t_workflow / t_single:.2f})",
        f"peak memory: single run {single_mb:.0f} MB; largest workflow job {max(m for _, m in jobs.values()):.0f} MB "
        f"(chunks: {max(m for _, m in chunk_jobs):.0f} MB; jobs: "
        + ", ".join(f"{n} {m:.0f}" for n, (_, m) in jobs.items() if not n.startswith("chunk")) + ")",
        f"job times: chunks {min(t for t, _ in chunk_jobs):.1f}..{max(t for t, _ in chunk_jobs):.1f} s ("
        f"{len(chunk_jobs)} chunks); " + ", ".join(f"{n} {t:.1f} s" for n, (t, _) in jobs.items()
                                                  if not n.startswith("chunk")),
        f"Spearman of XtXst: {rho:.4f}",
        f"single run's top 1% in the workflow's top 1%: {overlap * 100:.1f}% ({k} markers)",
        f"planted outliers ({len(outliers)}) in the top 1%: single {len(outliers & top_s)}, "
        f"workflow {len(outliers & top_w)}",
    ]
    if "single2" in timings:
        s2 = single_xtxst(work / "single2")
        rho2, overlap2 = agreement(s, s2)
        lines.append(f"baseline, two single runs with different seeds ({timings['single2']:.1f} s): Spearman "
                     f"{rho2:.4f}, top-1% overlap {overlap2 * 100:.1f}%, outliers {len(outliers & top(s2))}")
    text = "\n".join(lines) + "\n"
    (work / "results.txt").write_text(text)
    print(text)


if __name__ == "__main__":
    main()
