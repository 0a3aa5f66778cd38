"""The bundled example from korvane run to page, checked in headless Chromium.

korvane runs on examples/ (IS covariate mode with the contrast, two seeds as two
chains, short chains); korvane-report turns the runs into a page. The page must
load with no console error, show every figure with a non-zero size, and the top
tables must find the markers planted in the example. A screenshot is kept under
build/report-test/ (or KORVANE_REPORT_SHOTS) for a person to look at.
"""

import os
import subprocess

import numpy as np
import pytest

from conftest import REPO, korvane_bin, run_report, skip_or_fail

CHAIN = ["-npilot", "5", "-pilotlength", "100", "-burnin", "500", "-nval", "200", "-thin", "5",
         "-nthreads", "1"]
EXAMPLES = os.path.join(REPO, "examples")


def read_top(path):
    with open(path) as f:
        lines = f.read().splitlines()
    header = lines[0].split("\t")
    return {h: [r.split("\t")[k] for r in lines[1:]] for k, h in enumerate(header)}


def chromium_checker():
    """The page checker module, once Chromium and python3-websocket are there."""
    try:
        import chromium
    except ImportError:
        skip_or_fail("python3-websocket not installed (Debian package python3-websocket)")
    if chromium.find_chromium() is None:
        skip_or_fail("chromium not installed (Debian package chromium)")
    return chromium


def planted(name):
    return {int(line.split()[0]) for line in open(os.path.join(EXAMPLES, name)) if line.strip()}


@pytest.fixture(scope="module")
def example_report(tmp_path_factory, request):
    korvane = korvane_bin()
    if not os.path.exists(os.path.join(EXAMPLES, "geno_counts.txt")):
        skip_or_fail("bundled example data missing")
    d = tmp_path_factory.mktemp("example")
    prefixes = []
    for seed in (1, 2):
        prefix = str(d / ("chain%d" % seed))
        cmd = [korvane, "-gfile", os.path.join(EXAMPLES, "geno_counts.txt"),
               "-efile", os.path.join(EXAMPLES, "covariates.txt"),
               "-contrastfile", os.path.join(EXAMPLES, "contrast.txt"),
               "-outprefix", prefix, "-seed", str(seed), *CHAIN]
        with open(prefix + ".stdout", "w") as out:
            subprocess.run(cmd, stdout=out, check=True, timeout=600)
        prefixes.append(prefix)
    pops = d / "pops.txt"
    pops.write_text("".join("site_%c\n" % c for c in "ABCDEFGH"))
    out = d / "report"
    r = run_report(*prefixes, "--popnames", pops, "--out", out)
    assert r.returncode == 0, r.stderr
    return out


def test_top_tables_find_the_planted_markers(example_report):
    # 20 planted outliers, 20 markers associated with covariate 1, 20 contrast markers:
    # all 60 stand out in XtX, the contrast and association markers included.
    differentiated = planted("outliers.txt") | planted("assoc_true.txt") | \
        planted("contrast_true.txt")
    xtx = read_top(example_report / "top_XtXst.tsv")
    assert len(differentiated & {int(m) for m in xtx["MRK"][:40]}) >= 36
    called = {int(m) for m, q in zip(xtx["MRK"], xtx["qvalue"]) if float(q) <= 0.05}
    assert len(called) >= 30
    assert len(called - differentiated) <= 0.1 * len(called)
    bf = read_top(example_report / "top_BF_cov1.tsv")
    strong = {int(m) for m, v in zip(bf["MRK"], bf["BF(dB)"]) if float(v) >= 20}
    assert len(planted("assoc_true.txt") & strong) >= 14
    # Outliers and contrast markers drift far in some populations: a few of them line up
    # with the covariate by chance. Markers with no planted signal stay out.
    assert len(strong - differentiated) <= 5
    c = read_top(example_report / "top_C2_contrast1.tsv")
    called = {int(m) for m, q in zip(c["MRK"], c["qvalue"]) if float(q) <= 0.05}
    assert len(planted("contrast_true.txt") & called) >= 14
    assert np.all(np.diff([float(q) for q in c["qvalue"]]) >= 0)


def test_page_loads_in_chromium_with_every_figure(example_report):
    chromium = chromium_checker()
    shots = os.environ.get("KORVANE_REPORT_SHOTS", os.path.join(REPO, "build", "report-test"))
    os.makedirs(shots, exist_ok=True)
    shot = os.path.join(shots, "example_report.png")
    if os.path.exists(shot):
        os.unlink(shot)
    check = chromium.check_page(str(example_report / "report.html"), shot)
    assert check.errors == []
    assert check.title == "Korvane report"
    assert check.sections == ["summary", "xtx", "omega", "pi", "assoc", "contrast", "top",
                              "chains"]
    alts = [f["alt"] for f in check.figures]
    for expected in ("Manhattan plot of XtXst", "QQ plot of XtXst p-values",
                     "Histogram of p-values", "Omega heatmap", "Omega tree", "Histogram of pi",
                     "Manhattan plot of BF for covariate 1",
                     "Pearson and Spearman correlations, covariate 1",
                     "Manhattan plot of contrast 1", "XtX of two chains"):
        assert expected in alts
    for f in check.figures:
        assert f["complete"] and f["naturalWidth"] > 100 and f["naturalHeight"] > 100, f
        assert f["width"] > 100 and f["height"] > 100, f
    assert os.path.getsize(shot) > 50000
    with open(shot, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"


def test_checker_sees_console_errors_and_broken_figures(tmp_path):
    """The Chromium check itself: a page with a console error, an uncaught
    exception and a figure that does not decode must show all three."""
    chromium = chromium_checker()
    page = tmp_path / "bad.html"
    page.write_text("<!DOCTYPE html><html><head><title>bad</title></head><body>"
                    "<figure><img alt='broken' src='data:image/png;base64,AAAA'></figure>"
                    "<script>console.error('planted'); undefinedFunction();</script>"
                    "</body></html>")
    check = chromium.check_page(str(page), str(tmp_path / "bad.png"))
    assert any("planted" in e for e in check.errors)
    assert any(e.startswith("exception") for e in check.errors)
    assert check.figures[0]["naturalWidth"] == 0


def test_chain_verdict_on_real_chains(example_report, tmp_path):
    # The chains of the example agree; two chains of 10 samples after 10 sweeps do not.
    assert "Verdict: <b>chains agree</b>" in (example_report / "report.html").read_text()
    korvane = korvane_bin()
    prefixes = []
    for seed in (1, 2):
        prefix = str(tmp_path / ("short%d" % seed))
        subprocess.run([korvane, "-gfile", os.path.join(EXAMPLES, "geno_counts.txt"),
                        "-outprefix", prefix, "-seed", str(seed), "-npilot", "1",
                        "-pilotlength", "20", "-burnin", "10", "-nval", "10", "-thin", "1"],
                       stdout=subprocess.DEVNULL, check=True, timeout=600)
        prefixes.append(prefix)
    r = run_report(*prefixes, "--out", tmp_path / "out")
    assert r.returncode == 0, r.stderr
    page = (tmp_path / "out" / "report.html").read_text()
    assert "Verdict: <b>run longer</b>" in page and "more than 2 SD apart" in page
