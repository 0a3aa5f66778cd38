"""Readers of korvane's tables, merged tables, marker tables and run logs."""

import os

import numpy as np
import pytest

from conftest import GOLDEN, golden, write_merged
from korvane_report import tables
from korvane_report.tables import TableError

# Golden whole-program runs of korvane and the tables each mode writes (besides
# summary_pi_xtx, always there).
MODE_TABLES = [
    ("default", {"DIC", "summary_beta_params", "summary_lda_omega"}, True),
    ("is_contrast", {"DIC", "summary_beta_params", "summary_lda_omega", "summary_betai_reg",
                     "summary_contrast"}, True),
    ("covmcmc_tau", {"DIC", "summary_beta_params", "summary_betai", "summary_tau"}, False),
    ("aux", {"DIC", "summary_beta_params", "summary_betai", "summary_Pdelta"}, False),
    ("predcov", {"DIC", "summary_beta_params", "summary_betai", "predcov"}, False),
    ("pool_root", {"DIC", "summary_beta_params", "summary_lda_omega"}, True),
    ("indseq", {"summary_beta_params", "summary_lda_omega"}, True),
    ("nicholson", {"DIC", "summary_beta_params", "summary_lda_omega"}, True),
    ("setpibetapar", {"DIC", "summary_lda_omega"}, True),
]


@pytest.mark.parametrize("mode, expected, has_omega", MODE_TABLES)
def test_read_run_of_every_mode(mode, expected, has_omega):
    run = tables.read_run(golden(mode))
    assert set(run.tables) == expected | {"summary_pi_xtx"}
    assert (run.omega is not None) == has_omega
    t = run.tables["summary_pi_xtx"]
    assert list(t["MRK"]) == list(range(1, run.nsnp + 1))
    assert run.log["nsnp"] == run.nsnp
    if has_omega:
        assert run.omega.shape == (run.log["npop"],) * 2
    assert run.log["nval"] == 20 and "Pi" in run.log["acceptance"]


def test_values_and_text_columns_read_as_written():
    run = tables.read_run(golden("is_contrast"))
    reg = run.tables["summary_betai_reg"]
    assert reg.columns[6] == "BF(dB)"
    assert reg["COVARIABLE"].dtype == np.int64
    assert reg["BF(dB)"][0] == pytest.approx(-3.39223555)
    bp = run.tables["summary_beta_params"]
    assert list(bp["PARAM"]) == ["a_beta_pi", "b_beta_pi"]
    pred = tables.read_run(golden("predcov")).tables["predcov"]
    assert np.isnan(pred["SD_cov"][1]) and pred["M_cov"][1] == pytest.approx(-1.20497867)
    assert tables.read_run(golden("aux")).tables["summary_betai"].variant.endswith("PIP BF(dB)")


def test_fields_of_asterisks_read_as_missing(tmp_path):
    path = tmp_path / "r_summary_pi_xtx.out"
    path.write_text(" MRK M_P SD_P M_XtX SD_XtX XtXst log10(1/pval)\n"
                    "       1   0.5   0.1   3.0   1.0   2.0 ************\n")
    t = tables.read_table(str(path))
    assert np.isnan(t["log10(1/pval)"][0]) and t["XtXst"][0] == 2.0


def _pi_rows(n):
    return "".join("%8d %12.8f %12.8f %12.8f %12.8f %12.8f %12.8f\n" % (i, .5, .1, 3, 1, 2, .3)
                   for i in range(1, n + 1))


PI_HEADER = " MRK M_P SD_P M_XtX SD_XtX XtXst log10(1/pval)\n"

# (file name, content, words the message must hold). Every message names the file.
BAD_TABLES = [
    ("r_summary_pi_xtx.out", "", "file is empty"),
    ("r_summary_pi_xtx.out", PI_HEADER, "header only"),
    ("r_summary_pi_xtx.out", PI_HEADER + _pi_rows(3)[:-20], "line 4: last line is not complete"),
    ("r_summary_pi_xtx.out", PI_HEADER + _pi_rows(2) + "       3   0.5\n" + _pi_rows(1),
     "line 4: 2 fields, expected 7"),
    ("r_summary_pi_xtx.out", PI_HEADER + _pi_rows(1).replace("0.50000000", "0.5x000000"),
     "line 2: '0.5x000000' is not a number"),
    # The table of another mode under this name: the header says so.
    ("r_summary_betai.out",
     "COVARIABLE MRK M_Pearson SD_Pearson M_Spearman SD_Spearman BF(dB) Beta_is SD_Beta_is "
     "eBPis \n  1 1 0 0 0 0 0 0 0 0\n", "line 1: header 'COVARIABLE MRK M_Pearson"),
    ("r_summary_contrast.out", PI_HEADER + _pi_rows(1), "is not a header of summary_contrast"),
    ("r_results.out", PI_HEADER, "file name not recognised"),
]




def test_missing_table_and_foreign_run(tmp_path):
    with pytest.raises(TableError, match="no summary_pi_xtx table found"):
        tables.read_run(str(tmp_path / "nothing"))
    with pytest.raises(TableError, match="file not found"):
        tables.read_table(str(tmp_path / "x_summary_pi_xtx.out"))
    # A contrast table of a run with another number of markers.
    prefix = tmp_path / "r"
    (tmp_path / "r_summary_pi_xtx.out").write_text(PI_HEADER + _pi_rows(3))
    (tmp_path / "r_summary_contrast.out").write_text(
        " CONTRAST MRK M_C2 SD_C2 C2_std log10(1/pval)\n" +
        "".join("  1 %7d 1 1 1 1\n" % i for i in range(1, 5)))
    with pytest.raises(TableError, match="4 rows, but 1 contrasts x the 3 markers"):
        tables.read_run(str(prefix))


BAD_OMEGA = [
    ("1 0\n0 1\n0 0\n", "line 1: 2 fields, expected 3"),
    ("1 0.5\n0.2 1\n", "not symmetric"),
    ("1 NaN\nNaN 1\n", "line 1: value 2 is not a finite number"),
    ("", "file is empty"),
]




MARKER_HEADER = "index\tchrom\tpos\tid\tref\talt\n"


def test_marker_table_reads_and_checks_its_length(tmp_path):
    path = tmp_path / "markers.tsv"
    path.write_text(MARKER_HEADER + "1\tchr1\t100\trs1\tA\tG\n2\tchr2\t7\t.\tC\tT\n")
    m = tables.read_markers(str(path), nsnp=2)
    assert list(m["chrom"]) == ["chr1", "chr2"] and list(m["pos"]) == [100, 7]
    with pytest.raises(TableError, match="2 markers, but the run has 3"):
        tables.read_markers(str(path), nsnp=3)
    # Names that are not UTF-8 are read, not refused: the bad byte is replaced.
    path.write_bytes(MARKER_HEADER.encode() + b"1\tchr\xe9\t5\trs\xff\tA\tG\n")
    m = tables.read_markers(str(path), nsnp=1)
    assert list(m["chrom"]) == ["chr\ufffd"] and list(m["id"]) == ["rs\ufffd"]


BAD_MARKERS = [
    ("index\tchrom\tpos\n1\tchr1\t5\n", "line 1: header"),
    (MARKER_HEADER + "1\tchr1\t100\trs1\tA\n", "line 2: 5 fields, expected 6"),
    (MARKER_HEADER + "1\tchr1\t100\trs1\tA\tG\n3\tchr1\t200\trs2\tA\tG\n", "line 3: index '3'"),
    (MARKER_HEADER + "1\tchr1\t1e5\trs1\tA\tG\n", "line 2: position '1e5'"),
    (MARKER_HEADER, "header only"),
]


BAD_FILES = ([(tables.read_table, name, content, words) for name, content, words in BAD_TABLES] +
             [(tables.read_omega, "r_mat_omega.out", content, words)
              for content, words in BAD_OMEGA] +
             [(tables.read_markers, "markers.tsv", content, words)
              for content, words in BAD_MARKERS])


@pytest.mark.parametrize("reader, name, content, words", BAD_FILES)
def test_bad_files_are_refused_with_file_and_line(tmp_path, reader, name, content, words):
    path = tmp_path / name
    path.write_text(content)
    with pytest.raises(TableError) as err:
        reader(str(path))
    assert str(path) in str(err.value) and words in str(err.value)


@pytest.mark.parametrize("content, npop, words", [
    ("north\nsouth\n\n", 3, "2 population names, but the run has 3"),
    ("north\n\nsouth\n", None, "line 2: empty population name"),
    ("", None, "file is empty"),
])
def test_bad_population_names(tmp_path, content, npop, words):
    path = tmp_path / "pops.txt"
    path.write_text(content)
    with pytest.raises(TableError, match=words):
        tables.read_popnames(str(path), npop)


MERGED_HEADER = ["chrom", "pos", "id", "MRK", "M_P", "SD_P", "M_XtX", "SD_XtX", "XtXst",
                 "log10(1/pval)"]


def test_merged_table_reads_with_its_marker_columns(tmp_path):
    d = tmp_path / "merged"
    d.mkdir()
    write_merged(d / "summary_pi_xtx.tsv.gz", MERGED_HEADER,
                 [["chr1", 10, "rs1", 1, .5, .1, 3, 1, 2, .3],
                  ["chr1", 20, ".", 2, .4, .1, 9, 2, 8, 1.5]])
    run = tables.read_run(str(d))
    t = run.tables["summary_pi_xtx"]
    assert t.merged and list(t["chrom"]) == ["chr1", "chr1"] and list(t["pos"]) == [10, 20]
    assert list(t["id"]) == ["rs1", "."] and t["M_XtX"][1] == 9.0


@pytest.mark.parametrize("header, rows, words", [
    (MERGED_HEADER[3:], [[1, .5, .1, 3, 1, 2, .3]], "starts with the columns chrom, pos, id"),
    (MERGED_HEADER, [["chr1", "ten", "rs1", 1, .5, .1, 3, 1, 2, .3]], "line 2: position 'ten'"),
    (MERGED_HEADER, [["chr1", 10, "rs1", 1, .5, .1, 3]], "line 2: 7 fields, expected 10"),
])
def test_bad_merged_tables(tmp_path, header, rows, words):
    path = tmp_path / "summary_pi_xtx.tsv.gz"
    write_merged(path, header, rows)
    with pytest.raises(TableError) as err:
        tables.read_table(str(path))
    assert str(path) in str(err.value) and words in str(err.value)


def test_cut_gzip_stream_is_refused(tmp_path):
    path = tmp_path / "summary_pi_xtx.tsv.gz"
    write_merged(path, MERGED_HEADER, [["chr1", i, "x", i, .5, .1, 3, 1, 2, .3]
                                       for i in range(1, 2000)])
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])
    with pytest.raises(TableError, match="cannot be read"):
        tables.read_table(str(path))


def test_run_log_facts():
    log = tables.read_log(os.path.join(GOLDEN, "pool_root", "korvane.log"))
    assert log["npop"] == 5 and log["nsnp"] == 20 and log["seed"] == 5001
    # pool mode reports the joint move of a frequency and its latent count as "Pij,Y"
    assert set(log["acceptance"]) == {"Y", "Pij", "Pij,Y", "Pi", "b_mu", "b_phi"}
    assert any(m.startswith("POOLSEQ MODE") for m in log["models"])
    assert log["command"].startswith("korvane -gfile")
