"""python3 -m kvval: the validation (validation/run.sh runs it)."""

import argparse
import json
import os
import sys
import time

from . import analyse, page, plan, runner


def main(argv=None):
    ap = argparse.ArgumentParser(prog="kvval", description="korvane's validation on simulated data")
    ap.add_argument("--quick", action="store_true", help="fewer markers and shorter chains (minutes)")
    ap.add_argument("--tiny", action="store_true", help="a very small case (tests of the script)")
    ap.add_argument("--seed", type=int, default=1, help="seed of the simulations and of korvane [1]")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="korvane runs at a time [cores]")
    ap.add_argument("--out", default="validation/out", help="output folder [validation/out]")
    ap.add_argument("--bin", default="build",
                    help="folder of korvane and tools/korvane_simulate [build]; the environment variables "
                         "KORVANE and KORVANE_SIMULATE name the programs instead")
    ap.add_argument("--analyse-only", action="store_true", help="score the runs already in --out")
    ap.add_argument("--figures", help="also write the figures as PNG files into this folder")
    a = ap.parse_args(argv)
    size = plan.TINY if a.tiny else plan.QUICK if a.quick else plan.FULL
    label = "tiny" if a.tiny else "quick" if a.quick else "full"
    os.makedirs(a.out, exist_ok=True)
    t0 = time.monotonic()
    if not a.analyse_only:
        korvane = os.environ.get("KORVANE") or os.path.join(a.bin, "korvane")
        simulator = os.environ.get("KORVANE_SIMULATE") or os.path.join(a.bin, "tools", "korvane_simulate")
        for p in (korvane, simulator):
            if not os.access(p, os.X_OK):
                sys.exit("kvval: %s is not built (cmake --build %s)" % (p, a.bin))
        try:
            runner.run_all(korvane, simulator, a.out, size, a.seed, a.jobs,
                           log=lambda s: print(s, flush=True))
        except runner.RunFailed as e:
            sys.exit("kvval: %s" % e)
        with open(os.path.join(a.out, "run.json"), "w") as f:
            json.dump({"size": label, "seed": a.seed, "jobs": a.jobs, "wall_seconds": time.monotonic() - t0}, f)
    meta = {}
    if os.path.exists(os.path.join(a.out, "run.json")):
        with open(os.path.join(a.out, "run.json")) as f:
            meta = json.load(f)
    rows, curves, chains = analyse.analyse(a.out, size)
    analyse.write_summary(os.path.join(a.out, "summary.tsv"), rows)
    analyse.write_markdown(os.path.join(a.out, "summary.md"), rows, chains)
    with open(os.path.join(a.out, "chains.tsv"), "w") as f:
        f.write("sweeps\tspearman_xtxst\tfmd_omega\tauc_seed1\tauc_seed2\n")
        for c in chains:
            f.write("%d\t%.4f\t%.4f\t%.4f\t%.4f\n" % (c["sweeps"], c["spearman_xtxst"], c["fmd_omega"],
                                                    c["auc_seed1"], c["auc_seed2"]))
    figs = page.make_figures(rows, curves, chains)
    text = ("%s run, seed %d: %d markers per data set, %d planted of each kind; runs on %s parallel processes, "
            "wall time %.0f s." % (label, a.seed, size.nsnp, size.nplanted, meta.get("jobs", "?"),
                                   meta.get("wall_seconds", float("nan"))))
    page.write_page(os.path.join(a.out, "validation.html"), rows, figs, chains, text)
    if a.figures:
        page.write_figures(figs, a.figures)
    print("wrote %s and %s" % (os.path.join(a.out, "summary.tsv"), os.path.join(a.out, "validation.html")))


if __name__ == "__main__":
    main()
