"""korvane-report refuses tables that contradict each other, the run log, or the
workflow's list of merged tables, with a message naming the file (and the line), and
shows what it cannot rank."""

import os
import shutil

import pytest

from conftest import copy_run, golden, run_report, write_merged
from korvane_report import registry, tables


def _lines(path):
    with open(path) as f:
        return f.readlines()


def _write(path, lines):
    with open(path, "w") as f:
        f.writelines(lines)


def cut_half(prefix):
    path = prefix + "_summary_pi_xtx.out"
    _write(path, _lines(path)[:11])


def swap_rows(prefix):
    path = prefix + "_summary_pi_xtx.out"
    lines = _lines(path)
    lines[3], lines[4] = lines[4], lines[3]
    _write(path, lines)


def one_contrast_of_two(prefix):
    path = prefix + "_summary_contrast.out"
    lines = _lines(path)
    _write(path, [ln for ln in lines if not ln.split()[0] == "2"])


def foreign_omega(prefix):
    _write(prefix + "_mat_omega.out", ["1.0 0.1 0.0\n", "0.1 1.0 0.0\n", "0.0 0.0 1.0\n"])


def predcov_row_lost(prefix):
    path = prefix + "_predcov.out"
    _write(path, _lines(path)[:-1])


def other_data_set(prefix):
    # The summary of another data set (3 markers) under this run's name.
    src = golden("default") + "summary_pi_xtx.out"
    _write(prefix + "_summary_pi_xtx.out", _lines(src)[:4])


# golden run, change, words of the message
RUN_CASES = [
    ("default", cut_half, "summary_pi_xtx.out: 10 markers, but the run log"),
    ("default", other_data_set, "summary_pi_xtx.out: 3 markers, but the run log"),
    ("default", swap_rows, "summary_pi_xtx.out: line 4: marker 4 where marker 3 was due"),
    ("is_contrast", one_contrast_of_two, "summary_contrast.out: 1 contrasts, but the run log"),
    ("default", foreign_omega, "mat_omega.out: a 3x3 matrix, but the run log"),
    ("predcov", predcov_row_lost, "predcov.out: 9 rows, but the run log"),
]


@pytest.mark.parametrize("run, change, words", RUN_CASES, ids=[c[1].__name__ for c in RUN_CASES])
def test_tables_that_contradict_the_run_log_are_refused(tmp_path, run, change, words):
    prefix = copy_run(run, tmp_path, "r")
    tables.read_run(prefix)  # as korvane wrote it
    change(prefix)
    with pytest.raises(tables.TableError, match=words.replace("(", r"\(")):
        tables.read_run(prefix)
    r = run_report(prefix, "--out", tmp_path / "out")
    assert r.returncode == 1 and words in r.stderr
    assert not (tmp_path / "out" / "report.html").exists()


def merged_folder(dest, run):
    """The workflow's OUTDIR for a golden run cut into two chunks of 10 markers:
    merged/ (with tables.tsv), prep/data.chunks.tsv, chunks/chunk1/korvane.log, omega/."""
    src = golden(run)
    r = tables.read_run(src)
    merged = dest / "merged"
    merged.mkdir(parents=True)
    listed = []
    for name, t in r.tables.items():
        entry = registry.BY_NAME[name]
        if entry.rows == "marker":
            rows = [["chr1" if t["MRK"][k] <= 10 else "chr2", 100 * int(t["MRK"][k]), "rs%d" % t["MRK"][k]]
                    + [t[c][k] for c in t.columns] for k in range(len(t))]
            write_merged(merged / registry.merged_name(name), ["chrom", "pos", "id"] + t.columns, rows)
        elif entry.rows == "run":
            with open(src + entry.file) as f:
                header = f.readline().split()
                body = [ln.split() for ln in f if ln.strip()]
            rows = [[c] + b for c in (1, 2) for b in body]
            write_merged(merged / registry.merged_name(name), ["chunk"] + header, rows)
        else:
            continue
        listed.append((entry.file, registry.merged_name(name), len(rows)))
    with open(merged / "tables.tsv", "w") as f:
        f.write("table\tfile\trows\n" + "".join("%s\t%s\t%d\n" % x for x in listed))
    (dest / "prep").mkdir()
    (dest / "prep" / "data.chunks.tsv").write_text(
        "chunk\tfirst\tlast\tmarkers\tfile\n1\t1\t10\t10\tdata.chunk1.geno\n2\t11\t20\t10\tdata.chunk2.geno\n")
    (dest / "chunks" / "chunk1").mkdir(parents=True)
    shutil.copy(src + "korvane.log", dest / "chunks" / "chunk1" / "korvane.log")
    (dest / "omega").mkdir()
    shutil.copy(os.path.join(golden("inputs"), "omega.txt"), dest / "omega" / "omega_pooled.txt")
    return merged


def drop_last_rows(merged):
    path = merged / "summary_pi_xtx.tsv.gz"
    header, *rows = [ln.rstrip("\n").split("\t") for ln in _gz_lines(path)]
    write_merged(path, header, rows[:-5])


def _gz_lines(path):
    import gzip
    with gzip.open(path, "rt") as f:
        return f.readlines()


def stale_table(merged):
    shutil.copy(merged / "summary_betai.tsv.gz", merged / "summary_betai_reg.tsv.gz")


def markers_of_another_split(merged):
    (merged.parent / "prep" / "data.chunks.tsv").write_text(
        "chunk\tfirst\tlast\tmarkers\tfile\n1\t1\t10\t10\tx\n2\t11\t25\t15\ty\n")


def empty_chromosome(merged):
    path = merged / "summary_pi_xtx.tsv.gz"
    header, *rows = [ln.rstrip("\n").split("\t") for ln in _gz_lines(path)]
    rows[6][0] = ""
    write_merged(path, header, rows)


MERGED_CASES = [
    (drop_last_rows, "summary_pi_xtx.tsv.gz: 15 rows, but the merge wrote 20"),
    (stale_table, "summary_betai_reg.tsv.gz: not among the tables the merge wrote"),
    (markers_of_another_split, "summary_pi_xtx.tsv.gz: 20 markers, but the workflow's chunk list"),
    (empty_chromosome, "summary_pi_xtx.tsv.gz: line 8: empty chromosome name"),
]


@pytest.mark.parametrize("change, words", MERGED_CASES, ids=[c[0].__name__ for c in MERGED_CASES])
def test_merged_tables_that_contradict_the_merge_are_refused(tmp_path, change, words):
    merged = merged_folder(tmp_path / "wf", "predcov")
    change(merged)
    r = run_report(merged, "--out", tmp_path / "out")
    assert r.returncode == 1, r.stderr
    assert words in r.stderr
    assert not (tmp_path / "out" / "report.html").exists()


def test_merged_run_of_the_covariate_prediction_mode_reaches_the_page(tmp_path):
    """predcov and the other per-run tables are merged chunk after chunk; the report
    combines the chunks and shows the predicted covariates."""
    merged = merged_folder(tmp_path / "wf", "predcov")
    r = run_report(merged, "--out", tmp_path / "out")
    assert r.returncode == 0, r.stderr
    page = (tmp_path / "out" / "report.html").read_text()
    assert "Predicted covariates" in page and "Associations with covariates" in page
    pred = tables.read_run(merged).tables["predcov"]
    assert pred.chunks == 2 and len(pred) == 10
    assert pred["M_cov"][1] == pytest.approx(-1.20497867)


def test_empty_chromosome_in_the_marker_table_is_refused(tmp_path):
    path = tmp_path / "m.tsv"
    path.write_text("index\tchrom\tpos\tid\tref\talt\n1\tc1\t5\t.\tA\tG\n2\t\t9\t.\tA\tG\n")
    with pytest.raises(tables.TableError, match="line 3: empty chromosome name"):
        tables.read_markers(str(path))
    with pytest.raises(tables.TableError, match="line 3: empty chromosome name"):
        list(tables.iter_markers(str(path)))


def test_marker_without_xtxst_p_value_is_shown_not_dropped(tmp_path):
    prefix = copy_run("default", tmp_path, "r")
    path = prefix + "_summary_pi_xtx.out"
    lines = _lines(path)
    f = lines[5].split()
    f[5], f[6] = "NaN", "NaN"
    lines[5] = "%8s %s\n" % (f[0], " ".join("%12s" % v for v in f[1:]))
    _write(path, lines)
    r = run_report(prefix, "--out", tmp_path / "out")
    assert r.returncode == 0, r.stderr
    page = (tmp_path / "out" / "report.html").read_text()
    assert "1 marker(s) have no p-value for XtXst" in page and "marker 5" in page
