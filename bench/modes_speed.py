#!/usr/bin/python3
"""Time per marker and sweep of korvane in every mode, per path and dispatch level,
side by side with a reference binary in the same run.

Simulates one data set per kind of input (korvane_simulate of the build: allele counts
with covariates, pool-sequencing read counts, genotype likelihoods) into --workdir, kept
for the next call. Each mode runs korvane on one thread with two chain lengths that
differ only in the sampling phase (-nval; -thin 20, korvane's default, so a sweep carries
its share of the accumulation of the posterior summaries, as in a real run). The
difference of the two wall times, over the difference of the sweeps and the markers, is
the time per marker-sweep: reading the input, the set-up and writing the tables cancel.
With --phase burnin the long run lengthens the burn-in instead: the bare sweep, without
the accumulation (the difference of the two is what the accumulation costs per sweep).

The new binary runs at every dispatch level the processor has (KORVANE_SIMD=scalar,
avx2, avx512) on the exact path and with -vectormath; the reference binary at its own
default level (or the one --ref-level forces) on the exact path ("today's time"). The runs of both binaries and both
lengths are interleaved, --repeats times; the median of the differences is reported with
the ratio new/ref. The tables of the new binary's exact runs are compared with the
reference's: the column "tables" says whether they are byte-identical.

  bench/modes_speed.py --new build/korvane --ref /work/ref/build/korvane
  bench/modes_speed.py --new build/korvane --ref /work/ref/build/korvane --quick
  bench/modes_speed.py --new build/korvane --ref /work/ref/build/korvane --levels scalar --ref-level scalar
  bench/modes_speed.py --new build/korvane --ref /work/ref/build/korvane \\
      --modes pool,iscov --levels avx512 --paths exact,vectormath --repeats 5
  bench/modes_speed.py --new build/korvane --ref /work/ref/build/korvane --modes iscov --samples 10

The IS covariate mode does its extra work only at the retained samples (one sweep in
-thin), so the default 2 samples leave a difference of a few tenths of a second, small
beside the runs' fixed time: its figures need longer chains (--samples 10 or more).

Figures taken while the machine is busy (1-minute load average above the cores this
benchmark uses, or the benchmark itself niced) are labelled "under load".
"""

import argparse
import hashlib
import os
import random
import shlex
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]

THIN = 20
# (mode, data set, korvane options after -gfile; {d} is the data set's folder)
MODES = {
    "basic": ("counts", ["-gfile", "{d}/geno_counts.txt"]),
    "pool": ("pool", ["-gfile", "{d}/geno_reads.txt", "-poolsizefile", "{d}/poolsizes.txt"]),
    "iscov": ("counts", ["-gfile", "{d}/geno_counts.txt", "-efile", "{d}/covariates.txt"]),
    "covmcmc": ("counts", ["-gfile", "{d}/geno_counts.txt", "-efile", "{d}/covariates.txt",
                           "-covmcmc", "-omegafile", "{d}/omega_true.txt"]),
    "aux": ("counts", ["-gfile", "{d}/geno_counts.txt", "-efile", "{d}/covariates.txt",
                       "-auxmodel", "-omegafile", "{d}/omega_true.txt"]),
    "indseq": ("indseq", ["-gfile", "{d}/geno_pl.txt", "-indseq"]),
}
LEVELS = ["scalar", "avx2", "avx512"]
PATHS = ["exact", "vectormath"]


def cpu_levels():
    flags = set()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("flags"):
                flags.update(line.split(":", 1)[1].split())
                break
    except OSError:
        pass
    have = ["scalar"]
    if "avx2" in flags:
        have.append("avx2")
    if "avx512f" in flags:
        have.append("avx512")
    return have


def cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown processor"


def load1():
    try:
        return float(Path("/proc/loadavg").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return float("nan")


def listing(items, known, what):
    out = [x.strip() for x in items.split(",") if x.strip()]
    bad = [x for x in out if x not in known]
    if bad or not out:
        sys.exit(f"modes_speed: unknown {what} {', '.join(bad) or '(none)'}; choose among {', '.join(known)}")
    return out


def simulate(sim, kind, folder, markers, pops, ncov, seed):
    """Writes the data set of one kind of input into folder unless it is there already."""
    done = folder / "done"
    if done.exists():
        return
    folder.mkdir(parents=True, exist_ok=True)
    cmd = [sim, "-npop", pops, "-nsnp", markers, "-seed", seed, "-outdir", folder, "-maf", "0.05"]
    if kind == "counts":
        cmd += ["-ncov", ncov, "-nassoc", max(1, markers // 200), "-noutlier", max(1, markers // 1000)]
    elif kind == "pool":
        cmd += ["-pool", "-poolsize", 50, "-coverage", 40]
    elif kind == "indseq":
        cmd += ["-indseq", "-nind", 10, "-depth", 10]
    print("+", " ".join(str(c) for c in cmd), file=sys.stderr, flush=True)
    subprocess.run([str(c) for c in cmd], check=True, stdout=subprocess.DEVNULL)
    done.write_text("")


def tables_digest(prefix_dir):
    """One digest of every table a run wrote (the run log, which holds times, left out)."""
    h = hashlib.sha256()
    for f in sorted(prefix_dir.iterdir()):
        if f.name.endswith("korvane.log"):
            continue
        h.update(f.name.encode())
        h.update(f.read_bytes())
    return h.hexdigest()


class Config:
    def __init__(self, name, binary, level, path):
        self.name, self.binary, self.level, self.path = name, binary, level, path

    def env(self):
        e = dict(os.environ)
        e.pop("KORVANE_SIMD", None)
        if self.level is not None:
            e["KORVANE_SIMD"] = self.level
        return e


def run_once(cfg, base_opts, outdir, chain):
    outdir.mkdir(parents=True, exist_ok=True)
    for f in outdir.iterdir():
        f.unlink()
    cmd = [str(cfg.binary)] + base_opts + chain + ["-thin", str(THIN), "-nthreads", "1", "-outprefix", str(outdir / "r")]
    if cfg.path == "vectormath":
        cmd.append("-vectormath")
    err = outdir / "stderr.txt"
    with open(err, "w") as ef:
        t = time.monotonic()
        proc = subprocess.Popen(cmd, env=cfg.env(), stdout=subprocess.DEVNULL, stderr=ef)
        _, status, usage = os.wait4(proc.pid, 0)
        dt = time.monotonic() - t
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"modes_speed: {cfg.name} failed with status {proc.returncode}:\n  "
                 + (f"KORVANE_SIMD={cfg.level} " if cfg.level else "") + shlex.join(cmd) + "\n"
                 + err.read_text()[-2000:])
    err.unlink()
    # Wall time, and the processor time of the run: under load the second holds up better.
    return dt, usage.ru_utime + usage.ru_stime


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--new", default=str(REPO / "build" / "korvane"), help="the korvane binary measured")
    p.add_argument("--ref", required=True, help="the reference korvane binary (exact path)")
    p.add_argument("--ref-level", choices=LEVELS,
                   help="run the reference at this dispatch level (KORVANE_SIMD) instead of its default, "
                        "to compare like for like with --levels of the same name")
    p.add_argument("--simulate", help="korvane_simulate (default: tools/korvane_simulate next to --new)")
    p.add_argument("--modes", default=",".join(MODES), help="comma-separated, among " + ",".join(MODES))
    p.add_argument("--levels", help="dispatch levels of the new binary (default: every one the processor has)")
    p.add_argument("--paths", default="exact,vectormath", help="exact, vectormath or both")
    p.add_argument("--repeats", type=int, help="repetitions of every run, median reported [3; --quick 1]")
    p.add_argument("--markers", type=int, help="markers of the counts and pool data [20000; --quick 5000]")
    p.add_argument("--indseq-markers", type=int,
                   help="markers of the genotype-likelihood data (its sweep is slower) [--markers / 4]")
    p.add_argument("--pops", type=int, default=20)
    p.add_argument("--ncov", type=int, default=2, help="covariates of the covariate modes")
    p.add_argument("--samples", type=int, default=2,
                   help="the long run has samples * 20 more sweeps (-nval, or -burnin with --phase burnin) [2]")
    p.add_argument("--phase", choices=["sampling", "burnin"], default="sampling",
                   help="the phase the long run lengthens: sampling (a sweep carries its share of the "
                        "accumulation, as in a real run) or burnin (the bare sweep) [sampling]")
    p.add_argument("--npilot", type=int, default=0,
                   help="pilot runs of both runs: with none the proposals keep their initial widths [0]")
    p.add_argument("--pilotlength", type=int, default=50, help="sweeps of a pilot run [50]")
    p.add_argument("--burnin", type=int, default=0, help="burn-in sweeps of both runs (no pilot runs) [0]")
    p.add_argument("--quick", action="store_true",
                   help="a first look: 5000 markers, one repetition, the widest level only")
    p.add_argument("--workdir", default="bench_modes", help="simulated data and run outputs")
    p.add_argument("--out", help="results file [WORKDIR/modes_speed.txt]")
    p.add_argument("--seed", type=int, default=1)
    a = p.parse_args()

    have = cpu_levels()
    repeats = a.repeats or (1 if a.quick else 3)
    markers = a.markers or (5000 if a.quick else 20000)
    ind_markers = a.indseq_markers or max(1, markers // 4)
    modes = listing(a.modes, list(MODES), "mode")
    paths = listing(a.paths, PATHS, "path")
    if a.levels:
        levels = listing(a.levels, LEVELS, "level")
        skipped = [lv for lv in levels if lv not in have]
        levels = [lv for lv in levels if lv in have]
    else:
        levels = have[-1:] if a.quick else have
        skipped = []
    if skipped:
        print(f"modes_speed: this processor lacks {', '.join(skipped)}: skipped", file=sys.stderr)
    if repeats < 1 or markers < 1 or a.samples < 1 or min(a.burnin, a.npilot, a.pilotlength) < 0:
        sys.exit("modes_speed: --repeats, --markers and --samples must be positive, --burnin, --npilot and "
                 "--pilotlength not negative")

    new = Path(a.new).resolve()
    ref = Path(a.ref).resolve()
    sim = Path(a.simulate).resolve() if a.simulate else new.parent / "tools" / "korvane_simulate"
    for b in (new, ref, sim):
        if not os.access(b, os.X_OK):
            sys.exit(f"modes_speed: {b} is not an executable file")
    work = Path(a.workdir).resolve()
    out_path = Path(a.out) if a.out else work / "modes_speed.txt"
    command = shlex.join([sys.argv[0]] + sys.argv[1:])

    kinds = {MODES[m][0] for m in modes}
    data = {}
    for kind in sorted(kinds):
        n = ind_markers if kind == "indseq" else markers
        d = work / "data" / f"{kind}_{n}x{a.pops}_cov{a.ncov}_seed{a.seed}"
        simulate(sim, kind, d, n, a.pops, a.ncov, a.seed)
        data[kind] = (d, n)

    configs = [Config("ref", ref, a.ref_level, "exact")]
    for lv in levels:
        for pa in paths:
            configs.append(Config(f"new {lv} {pa}", new, lv, pa))

    # The two runs differ by dsweeps sweeps of the sampling phase (or of the burn-in).
    dsweeps = a.samples * THIN
    short, long_ = "short", "long"
    pilot = ["-npilot", str(a.npilot), "-pilotlength", str(a.pilotlength)]
    chains = {short: pilot + ["-burnin", str(a.burnin), "-nval", "1"]}
    if a.phase == "sampling":
        chains[long_] = pilot + ["-burnin", str(a.burnin), "-nval", str(1 + a.samples)]
    else:
        chains[long_] = pilot + ["-burnin", str(a.burnin + dsweeps), "-nval", "1"]
    rng = random.Random(a.seed)
    nice = os.nice(0)
    loads = [load1()]
    t_start = time.monotonic()
    rows = []
    out_path.parent.mkdir(parents=True, exist_ok=True)
    tmp = out_path.with_name(out_path.name + ".part")

    def head(loads):
        busy = max(loads) > 1.5 or nice > 0
        return [
            "# " + command,
            f"# {time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime())}; {cpu_model()}; levels available: "
            + ", ".join(have),
            f"# {'UNDER LOAD' if busy else 'quiet machine'}: 1-minute load average "
            f"{min(loads):.1f}..{max(loads):.1f}, niceness {nice}; {time.monotonic() - t_start:.0f} s in all",
            f"# new: {new}",
            f"# ref: {ref} ({(a.ref_level + ' level') if a.ref_level else 'default level'}, exact path)",
            f"# one thread; time per marker-sweep = median over {repeats} repetitions of the difference of "
            f"{shlex.join(chains[long_])} and {shlex.join(chains[short])} (-thin {THIN}), "
            f"i.e. {dsweeps} {'sampling' if a.phase == 'sampling' else 'burn-in'} sweeps",
            "# new us, ref us, new/ref: wall time; cpu n/r: the same ratio of processor time (steadier under load)",
            "# +-% new/ref: half the range of the repetitions' wall-time differences over their median, new/ref",
            "# tables: the new exact run's tables byte-identical to the reference's (run log aside)",
            "# fixed s: wall time of a short run outside its sweeps (input, set-up, tables), new/ref",
        ]

    for mode in modes:
        kind, opts = MODES[mode]
        d, n = data[kind]
        base_opts = [o.replace("{d}", str(d)) for o in opts]
        times = {c.name: {short: [], long_: []} for c in configs}
        digests = {}
        print(f"modes_speed: {mode} ({n} markers x {a.pops} populations, {len(configs)} configurations, "
              f"{repeats} repetitions)", file=sys.stderr, flush=True)
        t_mode = time.monotonic()
        for r in range(repeats):
            # Every configuration's short and long run in one shuffled round: the load the
            # machine carries at any moment falls on all of them alike.
            jobs = [(c, nv) for c in configs for nv in (short, long_)]
            rng.shuffle(jobs)
            for c, nv in jobs:
                outdir = work / "runs" / mode / c.name.replace(" ", "_") / str(nv)
                times[c.name][nv].append(run_once(c, base_opts, outdir, chains[nv]))
                if r == repeats - 1 and nv == long_ and c.path == "exact":
                    digests[c.name] = tables_digest(outdir)
        loads.append(load1())

        def diffs(name, k):
            """Differences long - short of wall (k=0) or processor (k=1) time, in us per marker-sweep."""
            return [(tl[k] - ts[k]) / (dsweeps * n) * 1e6 for ts, tl in zip(times[name][short], times[name][long_])]

        def per_sweep(name, k):
            return statistics.median(diffs(name, k))

        def spread(name):
            # Half the range of the repetitions' wall-time differences, relative to their median.
            d = diffs(name, 0)
            return (max(d) - min(d)) / 2 / abs(statistics.median(d)) * 100 if len(d) > 1 and statistics.median(d) else 0.0

        def fixed(name, us):
            # The part of a run outside its sweeps (input, set-up, tables): when it dwarfs the
            # sweeps the difference is noisy.
            return statistics.median(t[0] for t in times[name][short]) - us * 1e-6 * n * (a.npilot * a.pilotlength + a.burnin + THIN)

        ref_wall, ref_cpu = per_sweep("ref", 0), per_sweep("ref", 1)
        for c in configs[1:]:
            same = "-"
            if c.path == "exact":
                same = "same" if digests.get(c.name) == digests.get("ref") else "DIFFER"
            wall, cpu = per_sweep(c.name, 0), per_sweep(c.name, 1)
            rows.append((mode, c.level, c.path, wall, ref_wall, wall / ref_wall, cpu / ref_cpu, spread(c.name),
                         spread("ref"), same, fixed(c.name, wall), fixed("ref", ref_wall), n))
        print(f"modes_speed: {mode} took {time.monotonic() - t_mode:.0f} s", file=sys.stderr, flush=True)
        # The table so far, under the results file's name + ".part": a run stopped midway
        # keeps the modes it finished.
        text = table(rows, head(loads), f"partial: {len(set(r[0] for r in rows))} of {len(modes)} modes")
        print(text, file=sys.stderr, flush=True)
        tmp.write_text(text)

    text = table(rows, head(loads))
    sys.stdout.write(text)
    tmp.write_text(text)
    tmp.replace(out_path)
    print(f"modes_speed: results in {out_path}", file=sys.stderr)


def table(rows, header, state=None):
    lines = header + ([f"# {state}"] if state else []) + [
        "",
        f"{'mode':<8} {'level':<7} {'path':<10} {'new us':>8} {'ref us':>8} {'new/ref':>8} {'cpu n/r':>8} "
        f"{'+-% new/ref':>11} {'tables':>7} {'fixed s':>11} {'markers':>8}",
    ]
    for mode, lv, pa, tn, tr, ratio, cratio, sn, sr, same, fn, fr, n in rows:
        lines.append(f"{mode:<8} {lv:<7} {pa:<10} {tn:8.3f} {tr:8.3f} {ratio:8.3f} {cratio:8.3f} "
                     f"{sn:5.0f}/{sr:5.0f} {same:>7} {fn:5.2f}/{fr:5.2f} {n:8d}")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    main()
