"""korvane-report command line."""

import argparse
import os
import sys

import numpy as np

from . import __version__, page, tables
from .tables import TableError

USAGE = "korvane-report PREFIX [PREFIX ...] [--markers FILE] [--popnames FILE] --out DIR"

DESCRIPTION = """\
Writes one self-contained HTML page (DIR/report.html: figures embedded, opens
offline) and tab-separated tables of the top markers (DIR/top_<statistic>.tsv)
from the output tables of korvane runs.

PREFIX is a run's -outprefix (the tables are PREFIX_summary_pi_xtx.out ...), or
a folder holding the tables (korvane run without -outprefix inside it, or the
workflow's OUTDIR/merged/ folder). Several PREFIXes are chains of the same data
(different seeds): the page reports the first and compares them all. Screen
output saved as PREFIX.stdout adds the warnings korvane printed to the page."""


def parse_args(argv):
    ap = argparse.ArgumentParser(prog="korvane-report", usage=USAGE, description=DESCRIPTION,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("prefixes", nargs="+", metavar="PREFIX", help="korvane -outprefix or folder")
    ap.add_argument("--markers", metavar="FILE",
                    help="marker table of korvane-prep (index chrom pos id ref alt)")
    ap.add_argument("--popnames", metavar="FILE", help="population names, one a line")
    ap.add_argument("--out", metavar="DIR", required=True, help="output folder")
    ap.add_argument("--fdr", type=float, default=0.05, metavar="Q",
                    help="q-value / Bayesian FDR level of the thresholds (default 0.05)")
    ap.add_argument("--pip", type=float, default=0.5, metavar="T",
                    help="PIP at which markers are called in the auxiliary-variable mode "
                         "(default 0.5)")
    ap.add_argument("--top", type=int, default=100, metavar="N",
                    help="at least N rows per top-marker table (default 100)")
    ap.add_argument("--show", type=int, default=20, metavar="N",
                    help="rows of each top-marker table shown on the page (default 20)")
    ap.add_argument("--calibration", metavar="FILE",
                    help="thresholds from pseudo-observed data (default: the workflow's "
                         "calibration/thresholds.tsv beside a merged/ folder)")
    ap.add_argument("--xi", type=float, default=2.0, metavar="XI",
                    help="local score: each marker scores -log10(p) - XI (default 2)")
    ap.add_argument("--region-level", type=float, default=0.05, metavar="A",
                    help="level of the local-score threshold of each sequence (default 0.05)")
    ap.add_argument("--window", type=int, metavar="BP",
                    help="windows of BP base pairs along each chromosome "
                         "(DIR/windows_<statistic>.tsv; needs positions)")
    ap.add_argument("--window-markers", type=int, metavar="N",
                    help="windows of N consecutive markers along each chromosome")
    ap.add_argument("--step", type=int, metavar="STEP",
                    help="windows start every STEP base pairs (--window) or markers "
                         "(--window-markers); default: the window's size")
    ap.add_argument("--gff", metavar="FILE",
                    help="genes (GFF3, plain or bgzipped): the genes overlapping or nearest "
                         "to each top marker and region")
    ap.add_argument("--covnames", metavar="FILE", help="covariate names, one a line")
    ap.add_argument("--title", default="Korvane report", help="page title")
    ap.add_argument("--version", action="version", version="korvane-report " + __version__)
    args = ap.parse_args(argv)
    if not 0 < args.fdr < 1:
        ap.error("--fdr must lie strictly between 0 and 1")
    if not 0 < args.pip <= 1:
        ap.error("--pip must lie in (0, 1]")
    if args.top < 0 or args.show < 0:
        ap.error("--top and --show must not be negative")
    if not args.xi >= 0.5:
        ap.error("--xi must be at least 0.5 (below 1/ln 10 = 0.434 the score of uniform "
                 "p-values climbs without end)")
    if not 0 < args.region_level < 1:
        ap.error("--region-level must lie strictly between 0 and 1")
    if args.window is not None and args.window_markers is not None:
        ap.error("--window and --window-markers exclude each other")
    for opt in ("window", "window_markers", "step"):
        v = getattr(args, opt)
        if v is not None and v < 1:
            ap.error("--%s must be a positive whole number" % opt.replace("_", "-"))
    if args.step is not None and args.window is None and args.window_markers is None:
        ap.error("--step needs --window or --window-markers")
    return args


def _screen_warnings(prefix):
    for path in (prefix.rstrip(os.sep) + ".stdout", os.path.join(prefix, "korvane.stdout")):
        if os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                return tables.warning_lines(f.read())
    return []


def find_calibration(prefix, name="thresholds.tsv"):
    """A file of the workflow's calibration/ folder beside a merged/ folder, or None."""
    if not os.path.isdir(prefix):
        return None
    parent = os.path.dirname(os.path.normpath(prefix))
    path = os.path.join(parent, "calibration", name)
    return path if os.path.isfile(path) else None


def read_calibration(path):
    """Thresholds from pseudo-observed data: tab-separated, a header whose first
    column is the level (e.g. 0.99) and whose other columns are statistics
    (XtXst, or XtX / M_XtX). Returns a list of (level, column, value)."""
    raw = tables._open_bytes(path).decode("utf-8", "replace")
    lines = [ln for ln in raw.splitlines() if ln.strip()]
    if len(lines) < 2:
        raise TableError("%s: no thresholds (header and at least one row expected)" % path)
    header = lines[0].split("\t")
    out = []
    for k, ln in enumerate(lines[1:]):
        parts = ln.split("\t")
        if len(parts) != len(header):
            raise TableError("%s: line %d: %d fields, expected %d"
                             % (path, k + 2, len(parts), len(header)))
        for col, v in zip(header[1:], parts[1:]):
            try:
                out.append((parts[0], col, float(v)))
            except ValueError:
                raise TableError("%s: line %d: '%s' is not a number" % (path, k + 2, v)) from None
    return out


def load(args):
    runs = []
    for prefix in args.prefixes:
        r = tables.read_run(prefix)
        r.screen_warnings = _screen_warnings(prefix)
        runs.append(r)
    first = runs[0]
    nsnp = first.nsnp
    pi = first.tables["summary_pi_xtx"]
    if first.merged:
        info = page.MarkerInfo(nsnp, pi["chrom"], pi["pos"], pi["id"])
        if args.markers:
            m = tables.read_markers(args.markers, nsnp)
            if not (np.array_equal(m["pos"], pi["pos"]) and np.array_equal(m["chrom"], pi["chrom"])):
                raise TableError("%s: chromosomes and positions differ from those of %s"
                                 % (args.markers, pi.path))
    elif args.markers:
        m = tables.read_markers(args.markers, nsnp)
        info = page.MarkerInfo(nsnp, m["chrom"], m["pos"], m["id"])
    else:
        info = page.MarkerInfo(nsnp)
    npop = first.omega.shape[0] if first.omega is not None else first.log.get("npop")
    if args.popnames:
        args.names = tables.read_popnames(args.popnames, npop)
    else:
        args.names = ["pop%d" % (j + 1) for j in range(npop or 0)]
    if npop is None and first.get("predcov") is not None:
        n = int(np.max(first.get("predcov")["POP"]))
        args.names = ["pop%d" % (j + 1) for j in range(n)]
    cal_path = args.calibration or find_calibration(args.prefixes[0])
    calibration = read_calibration(cal_path) if cal_path else None
    pod_path = find_calibration(args.prefixes[0], "xtx_calibrated.tsv.gz")
    first.pod_pvalue = tables.read_calibrated(pod_path, nsnp) if pod_path else None
    return runs, info, calibration


def labels_for(prefixes):
    out = []
    for p in prefixes:
        lab = os.path.basename(os.path.normpath(p)) or p
        out.append(lab)
    if len(set(out)) < len(out):
        out = list(prefixes)
    return out


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        runs, info, calibration = load(args)
        labels = labels_for(args.prefixes)
        report = page.build_report(runs, labels, info, args, calibration)
        written = page.write_report(report, args.out, args.title, page.subtitle_for(labels))
    except TableError as err:
        print("korvane-report: error: %s" % err, file=sys.stderr)
        return 1
    except OSError as err:
        print("korvane-report: error: %s" % err, file=sys.stderr)
        return 1
    except Exception as err:  # a fault of this program: one line, not a traceback
        if os.environ.get("KORVANE_REPORT_DEBUG"):
            raise
        print("korvane-report: internal error: %s: %s (set KORVANE_REPORT_DEBUG=1 for "
              "the traceback)" % (type(err).__name__, err), file=sys.stderr)
        return 3
    print("korvane-report: wrote %s" % ", ".join(written))
    return 0
