"""The korvane-report command as a user runs it, on korvane's golden runs."""

import os
import shutil
import subprocess

import numpy as np
import pytest

from conftest import PYTHON, REPO, copy_run, golden, run_report, skip_or_fail, write_merged
from korvane_report import tables


def read_tsv(path):
    with open(path) as f:
        lines = f.read().splitlines()
    header = lines[0].split("\t")
    return header, [ln.split("\t") for ln in lines[1:]]


# (golden run, top tables written, words the page must hold)
MODES = [
    ("default", {"XtXst"}, ["Population covariance", "Pi prior: a = "]),
    ("is_contrast", {"XtXst", "BF_cov1", "BF_cov2", "C2_contrast1", "C2_contrast2"},
     ["IS covariate mode", "Contrast 2"]),
    ("covmcmc_tau", {"XtXst", "logBPval_cov1", "logBPval_cov2"}, ["Prior precision of the effects"]),
    ("aux", {"XtXst", "PIP_cov1", "PIP_cov2"}, ["Bayesian FDR"]),
    ("predcov", {"XtXst", "eBPmc_cov1", "eBPmc_cov2"}, ["Predicted covariates"]),
    ("pool_root", {"XtXst"}, ["POOLSEQ MODE"]),
    ("nicholson", {"XtXst"}, ["Nicholson prior"]),
    ("indseq", {"XtXst"}, ["<td>DIC</td><td></td>"]),
    ("setpibetapar", {"XtXst"}, ["no fitted density"]),
]


@pytest.mark.parametrize("mode, tops, words", MODES)
def test_report_of_every_mode(tmp_path, mode, tops, words):
    out = tmp_path / "out"
    r = run_report(golden(mode), "--out", out, "--top", 5)
    assert r.returncode == 0, r.stderr
    files = set(os.listdir(out))
    # Regions of the p-value statistics: XtXst and the contrasts.
    assert files == {"report.html"} | {"top_%s.tsv" % t for t in tops} | \
        {"regions_%s.tsv" % t for t in tops if t == "XtXst" or t.startswith("C2_")}
    page = (out / "report.html").read_text()
    for w in words:
        assert w in page
    assert "<script" not in page and "http://" not in page and "https://" not in page
    header, rows = read_tsv(out / "top_XtXst.tsv")
    assert header[:5] == ["rank", "MRK", "chrom", "pos", "id"]
    assert header[-5:] == ["pval", "qvalue", "tail", "pval_tail", "qvalue_tail"]
    log10p = [float(r[header.index("log10(1/pval)")]) for r in rows]
    q = [float(r[header.index("qvalue")]) for r in rows]
    assert log10p == sorted(log10p, reverse=True) and q == sorted(q)
    assert len(rows) >= 5


def test_aux_top_table_carries_the_bayesian_fdr(tmp_path):
    r = run_report(golden("aux"), "--out", tmp_path, "--top", 20)
    assert r.returncode == 0, r.stderr
    header, rows = read_tsv(tmp_path / "top_PIP_cov1.tsv")
    pip = np.array([float(r[header.index("PIP")]) for r in rows])
    bfdr = np.array([float(r[header.index("BFDR")]) for r in rows])
    # The FDR of the k best markers is the mean of 1 - PIP over them.
    np.testing.assert_allclose(bfdr[-1], np.mean(1 - pip), atol=1e-7)
    assert np.all(np.diff(pip) <= 0)


def test_marker_table_and_population_names_reach_the_tables_and_page(tmp_path):
    nsnp = 20
    markers = tmp_path / "markers.tsv"
    markers.write_text("index\tchrom\tpos\tid\tref\talt\n" + "".join(
        "%d\t%s\t%d\tsnp%d\tA\tG\n" % (i, "chr1" if i <= 12 else "chr2", 1000 * i, i)
        for i in range(1, nsnp + 1)))
    pops = tmp_path / "pops.txt"
    pops.write_text("".join("Popul%d\n" % j for j in range(1, 6)))
    r = run_report(golden("default"), "--markers", markers, "--popnames", pops,
                   "--out", tmp_path / "out")
    assert r.returncode == 0, r.stderr
    header, rows = read_tsv(tmp_path / "out" / "top_XtXst.tsv")
    for row in rows:
        i = int(row[1])
        assert row[2:5] == ["chr1" if i <= 12 else "chr2", str(1000 * i), "snp%d" % i]
    assert "<td>Popul3</td>" in (tmp_path / "out" / "report.html").read_text()


def test_merged_folder_of_the_workflow(tmp_path):
    """The workflow's layout: OUTDIR/merged/<table>.tsv.gz (per-marker tables after
    chrom, pos, id; per-run tables after a column chunk), OUTDIR/omega/omega_pooled.txt,
    OUTDIR/calibration/thresholds.tsv and xtx_calibrated.tsv.gz."""
    run = tables.read_run(golden("is_contrast"))
    wf = tmp_path / "wf"
    merged = wf / "merged"
    merged.mkdir(parents=True)
    nsnp = run.nsnp
    chrom = ["chr%d" % (1 + (i >= 10)) for i in range(nsnp)]
    for name in ("summary_pi_xtx", "summary_contrast", "summary_betai_reg"):
        t = run.tables[name]
        rows = []
        for k in range(len(t)):
            m = int(t["MRK"][k]) - 1
            rows.append([chrom[m], 100 * (m + 1), "rs%d" % (m + 1)] +
                        [t[c][k] for c in t.columns])
        write_merged(merged / ("%s.tsv.gz" % name), ["chrom", "pos", "id"] + t.columns, rows)
    write_merged(merged / "DIC.tsv.gz", ["chunk", "bar(D)", "pD", "DIC", "LPML"],
                 [[1, 100.5, 10, 120.5, -60], [2, 200, 20.25, 240.5, -110]])
    write_merged(merged / "summary_beta_params.tsv.gz", ["chunk", "PARAM", "Mean", "SD"],
                 [[1, "a_beta_pi", 0.6, 0.1], [1, "b_beta_pi", 0.8, 0.1],
                  [2, "a_beta_pi", 0.7, 0.1], [2, "b_beta_pi", 0.9, 0.1]])
    (wf / "omega").mkdir()
    shutil.copy(golden("is_contrast") + "mat_omega.out", wf / "omega" / "omega_pooled.txt")
    (wf / "calibration").mkdir()
    (wf / "calibration" / "thresholds.tsv").write_text(
        "quantile\tM_XtX\tXtXst\tsimulated_markers\n0.99\t12.0\t13.1\t5000\n"
        "0.999\t16.0\t17.9\t5000\n")
    pod = [round(0.9 ** (m + 1), 6) for m in range(nsnp)]
    write_merged(wf / "calibration" / "xtx_calibrated.tsv.gz",
                 ["chrom", "pos", "id", "MRK", "M_XtX", "pod_pvalue", "above_q0.99"],
                 [[chrom[m], 100 * (m + 1), "rs%d" % (m + 1), m + 1, 1.0, pod[m], 0]
                  for m in range(nsnp)])
    out = tmp_path / "out"
    r = run_report(merged, "--out", out)
    assert r.returncode == 0, r.stderr
    page = (out / "report.html").read_text()
    assert "Manhattan plot of XtX" in page and "Population covariance" in page
    assert "q-value threshold of that tail and calibration thresholds" in page
    # DIC adds up over chunks; the Pi prior is their mean.
    assert "<td>DIC</td><td>361.0000</td>" in page
    assert "a = 0.6500" in page and "b = 0.8500" in page
    header, rows = read_tsv(out / "top_BF_cov1.tsv")
    for row in rows:
        m = int(row[1])
        assert row[2:5] == [chrom[m - 1], str(100 * m), "rs%d" % m]
    header, rows = read_tsv(out / "top_XtXst.tsv")
    assert header[-1] == "pod_pvalue"
    for row in rows:
        assert float(row[-1]) == pytest.approx(pod[int(row[1]) - 1])


def test_warnings_of_the_screen_and_the_log_reach_the_page(tmp_path):
    prefix = copy_run("default", tmp_path, "r")
    with open(prefix + ".stdout", "w") as f:
        f.write(" Korvane Version 2.41\nWARNING: Option -uppibetaparslc ignored (fixed)\n")
    r = run_report(prefix, "--out", tmp_path / "out")
    assert r.returncode == 0, r.stderr
    page = (tmp_path / "out" / "report.html").read_text()
    assert "<li>r: WARNING: Option -uppibetaparslc ignored (fixed)</li>" in page


def test_chains_verdict(tmp_path):
    a = copy_run("default", tmp_path, "seed1")
    b = copy_run("default", tmp_path, "seed2")
    r = run_report(a, b, "--out", tmp_path / "same")
    assert r.returncode == 0, r.stderr
    page = (tmp_path / "same" / "report.html").read_text()
    assert "<b>chains agree</b>" in page
    # A third chain stuck elsewhere on 3 of 20 markers: XtX means 5 SD away.
    c = copy_run("default", tmp_path, "seed3")
    path = c + "_summary_pi_xtx.out"
    lines = open(path).read().splitlines(True)
    for k in (1, 2, 3):
        f = lines[k].split()
        f[3] = "%.8f" % (float(f[3]) + 5 * float(f[4]))
        lines[k] = "%8s %s\n" % (f[0], " ".join("%12s" % v for v in f[1:]))
    open(path, "w").write("".join(lines))
    r = run_report(a, b, c, "--out", tmp_path / "apart")
    assert r.returncode == 0, r.stderr
    page = (tmp_path / "apart" / "report.html").read_text()
    assert "<b>run longer</b>" in page and "15.0% of the markers have XtX means" in page


def bad_input(case, t):
    """(arguments, the file the message must name, words it must hold)."""
    if case == "missing run":
        return [t / "nothing"], str(t / "nothing"), "no summary_pi_xtx table"
    r = copy_run("default", t, "r")
    if case == "table of the mode missing":
        shutil.copy(golden("is_contrast") + "korvane.log", r + "_korvane.log")
        return [r], r, "no summary_contrast table, but the run log"
    if case == "truncated table":
        path = r + "_summary_pi_xtx.out"
        data = open(path).read()
        open(path, "w").write(data[: len(data) - 30])
        return [r], path, "last line is not complete"
    if case == "marker table of another length":
        m = t / "m.tsv"
        m.write_text("index\tchrom\tpos\tid\tref\talt\n1\tc\t5\tx\tA\tG\n")
        return [r, "--markers", m], str(m), "1 markers, but the run has 20"
    if case == "population names of another count":
        p = t / "p.txt"
        p.write_text("north\n")
        return [r, "--popnames", p], str(p), "1 population names, but the run has 5"
    if case == "chains of another mode":
        return [r, copy_run("aux", t, "b")], "b", "chains must be runs of the same mode"
    if case == "chains of other data":
        return ([r, copy_run("indseq", t, "b")], str(t / "b_summary_pi_xtx.out"),
                "chains must be runs of the same data")
    if case == "covariate names of another count":
        c = t / "c.txt"
        c.write_text("temperature\n")
        return ([copy_run("is_contrast", t, "c"), "--covnames", c], str(c),
                "1 covariate names, but the run has 2 covariates")
    if case == "GFF line of 8 columns":
        g = t / "genes.gff3"
        g.write_text("##gff-version 3\n1\tt\tgene\t1\t9\t.\t+\t.\tID=a\n1\tt\tgene\t5\t9\t.\t+\t.\n")
        return [r, "--gff", g], str(g), "line 3: 8 tab-separated columns"
    raise AssertionError(case)


BAD_INPUTS = ["missing run", "table of the mode missing", "truncated table", "marker table of another length",
              "population names of another count", "chains of another mode",
              "chains of other data", "GFF line of 8 columns",
              "covariate names of another count"]


@pytest.mark.parametrize("case", BAD_INPUTS)
def test_bad_input_gives_a_message_naming_the_file_and_no_page(tmp_path, case):
    args, named, words = bad_input(case, tmp_path)
    r = run_report(*args, "--out", tmp_path / "out")
    assert r.returncode != 0
    assert r.stderr.startswith("korvane-report: error: ")
    assert named in r.stderr and words in r.stderr
    assert "Traceback" not in r.stderr
    assert not (tmp_path / "out" / "report.html").exists()


@pytest.mark.parametrize("args, words", [
    (["--fdr", "1.5", "--out", "x"], "--fdr must lie strictly between 0 and 1"),
    ([], "the following arguments are required: --out"),
    (["--xi", "0.4", "--out", "x"], "--xi must be at least 0.5"),
    (["--window", "10", "--window-markers", "5", "--out", "x"], "exclude each other"),
    (["--step", "5", "--out", "x"], "--step needs --window or --window-markers"),
    (["--window", "0", "--out", "x"], "--window must be a positive whole number"),
])
def test_bad_options(args, words):
    r = run_report(golden("default"), *args)
    assert r.returncode == 2 and words in r.stderr


def test_installed_command_runs_from_its_prefix(tmp_path):
    """cmake --install puts korvane-report and its package under the prefix."""
    build = os.path.join(REPO, "build")
    if not os.path.exists(os.path.join(build, "cmake_install.cmake")):
        skip_or_fail("no configured build in %s" % build)
    r = subprocess.run(["cmake", "--install", build, "--prefix", str(tmp_path / "inst")],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    script = tmp_path / "inst" / "bin" / "korvane-report"
    r = subprocess.run([PYTHON, str(script), golden("default"), "--out", str(tmp_path / "out")],
                       capture_output=True, text=True, cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "out" / "report.html").exists()


def test_infinite_and_too_wide_values_are_kept(tmp_path):
    # korvane writes "Infinity" for a p-value of 0 and asterisks for a value too wide.
    prefix = copy_run("default", tmp_path, "r")
    path = prefix + "_summary_pi_xtx.out"
    lines = open(path).read().splitlines(True)
    f = lines[7].split()
    f[5], f[6] = "************", "Infinity"
    lines[7] = "%8s %s\n" % (f[0], " ".join("%12s" % v for v in f[1:]))
    open(path, "w").write("".join(lines))
    r = run_report(prefix, "--out", tmp_path / "out")
    assert r.returncode == 0, r.stderr
    header, rows = read_tsv(tmp_path / "out" / "top_XtXst.tsv")
    top = dict(zip(header, rows[0]))
    assert top["MRK"] == "7" and top["XtXst"] == "NA" and top["log10(1/pval)"] == "Inf"
    assert float(top["pval"]) == 0 and float(top["qvalue"]) == 0


@pytest.mark.parametrize("mode, prefix", [("is_contrast", "BF"), ("aux", "PIP"),
                                          ("covmcmc_tau", "logBPval")])
def test_covariate_names_reach_the_file_names_and_a_folded_page(tmp_path, mode, prefix):
    names = tmp_path / "covnames.txt"
    names.write_text("mean temp. (C)\nrain/year\n")
    r = run_report(golden(mode), "--covnames", names, "--out", tmp_path / "out")
    assert r.returncode == 0, r.stderr
    files = os.listdir(tmp_path / "out")
    assert {"top_%s_mean_temp._C.tsv" % prefix, "top_%s_rain_year.tsv" % prefix} <= set(files)
    page = (tmp_path / "out" / "report.html").read_text()
    # The overview of the covariates first, then each covariate's figures folded.
    overview = page.index("<h3>Overview</h3>")
    first = page.index("<details><summary>Covariate 1 (mean temp. (C)):")
    assert overview < first < page.index("<details><summary>Covariate 2 (rain/year):")
    assert page.count("<td>1 (mean temp. (C))</td>") == 1


@pytest.mark.parametrize("names, safe", [
    (["a b", "a/b", "a b"], ["a_b", "a_b_2", "a_b_3"]),
    (["..", "T\u00e9mp", "ok-1.x"], ["covariate", "T_mp", "ok-1.x"]),
])
def test_safe_file_names(names, safe):
    from korvane_report import page
    assert page.safe_names(names) == safe
