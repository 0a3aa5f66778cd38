"""What the report shares with the workflow: the registry of tables (against the
golden korvane runs), the population-map rule, pool sizes, korvane's warnings."""

import os
import shlex

import pytest

from conftest import GOLDEN
from korvane_report import registry, tables
from korvane_report.poolsizes import PoolSizeError, read_poolsizes
from korvane_report.popmap import PopMapError, assign, read_popmap

RUNS = sorted(d for d in os.listdir(GOLDEN) if os.path.isfile(os.path.join(GOLDEN, d, "korvane.log")))


@pytest.mark.parametrize("run", RUNS)
def test_registry_names_the_files_each_golden_run_wrote(run):
    """registry.written() from the command of each golden run gives exactly the files
    korvane wrote; each table's header is one the registry knows."""
    d = os.path.join(GOLDEN, run)
    words = shlex.split(tables.read_log(os.path.join(d, "korvane.log"))["command"])[1:]
    mode = "pool" if "-poolsizefile" in words else "likelihoods" if "-indseq" in words else "counts"
    names = registry.written(mode, words, efile="-efile" in words, contrastfile="-contrastfile" in words,
                             omegafile="-omegafile" in words)
    files = set(os.listdir(d)) - {"korvane.log", "stdout.txt"}
    assert {registry.FILE_NAMES[n] for n in names} == files
    for n in names:
        entry = registry.BY_NAME[n]
        if entry.headers:
            with open(os.path.join(d, entry.file)) as f:
                assert " ".join(f.readline().split()) in entry.headers, n


MAP = "i1 A\ni2 A\ni3 B\ni4 B\n"
SAMPLES = ["i1", "i2", "i3", "i4"]

# map text, samples of the data file, --pops, populations kept, a note expected
MAPS = [
    ("plain", MAP, SAMPLES, None, ["A", "B"], None),
    ("byte-order mark", "\ufeff" + MAP, SAMPLES, None, ["A", "B"], None),
    ("CRLF", MAP.replace("\n", "\r\n"), SAMPLES, None, ["A", "B"], None),
    ("line repeated", MAP + "i1 A\n", SAMPLES, None, ["A", "B"], None),
    ("comments, tabs, blank lines", "# map\n\ni1\tA # first\ni2 A\ni3 B\n\ni4\tB\n", SAMPLES, None,
     ["A", "B"], None),
    ("population absent from the file", MAP + "x1 C\nx2 C\n", SAMPLES, None, ["A", "B"],
     "1 population(s) of the population map have no sample in data.vcf, left out: C"),
    ("sample of the file not in the map", MAP, SAMPLES + ["i9"], None, ["A", "B"],
     "1 sample(s) of data.vcf are not in the population map, left out: i9"),
    ("--pops selects and orders", MAP + "i5 C\n", SAMPLES + ["i5"], ["C", "A"], ["C", "A"],
     "2 sample(s) belong to populations not named by --pops, left out: i3, i4"),
]


@pytest.mark.parametrize("case, text, samples, pops, kept, note", MAPS, ids=[m[0] for m in MAPS])
def test_population_map_rule(tmp_path, case, text, samples, pops, kept, note):
    path = tmp_path / "map.txt"
    path.write_bytes(text.encode("utf-8"))
    a = assign(read_popmap(path), samples, pops, source="data.vcf")
    assert a.names == kept
    assert sum(a.sizes) == sum(j >= 0 for j in a.of_sample)
    if note:
        assert note in a.notes
    else:
        assert a.notes == []


MAP_REFUSALS = [
    ("sample given two populations", MAP + "i1 B\n", None, "line 5: sample i1 is given population B, "
                                                           "but population A on line 1"),
    ("three columns", "i1 A x\n", None, "line 1: expected two columns"),
    ("no sample of the file", "z1 A\nz2 B\n", None, "no sample of data.vcf is in the population map"),
    ("--pops names a population without a sample", MAP + "x1 C\n", ["A", "C"],
     "population C (named by --pops) has no sample in data.vcf"),
    ("--pops names a population not in the map", MAP, ["A", "Q"], "population Q of --pops is not in"),
    ("one population left", "i1 A\ni2 A\n", None, "korvane needs at least 2 populations"),
    ("empty map", "# nothing\n", None, "lists no sample"),
]


@pytest.mark.parametrize("case, text, pops, words", MAP_REFUSALS, ids=[m[0] for m in MAP_REFUSALS])
def test_population_map_refusals(tmp_path, case, text, pops, words):
    path = tmp_path / "map.txt"
    path.write_text(text)
    with pytest.raises(PopMapError, match=words.replace("(", r"\(").replace(")", r"\)")):
        assign(read_popmap(path), SAMPLES, pops, source="data.vcf")


@pytest.mark.parametrize("arg, content, npop, expected", [
    ("50", None, 3, [50, 50, 50]),
    (None, "10 20\n30\n", 3, [10, 20, 30]),
    (None, "10 20 3.5\n", 3, "'3.5' is not a whole number"),
    (None, "10 0 20\n", 3, "pool size 0 outside 1..100000"),
    ("99999999999999", None, 2, "outside 1..100000"),
    (None, "10 20\n", 3, "holds 2 pool sizes for 3 pools"),
])
def test_pool_sizes_follow_one_rule(tmp_path, arg, content, npop, expected):
    if content is not None:
        arg = str(tmp_path / "sizes.txt")
        (tmp_path / "sizes.txt").write_text(content)
    if isinstance(expected, list):
        assert read_poolsizes(arg, npop) == expected
    else:
        with pytest.raises(PoolSizeError, match=expected.replace(".", r"\.")):
            read_poolsizes(arg, npop)


def test_warning_lines_of_the_screen_and_the_log():
    screen = ("Reading data\n Note: progress bars indicate the progression at each of the three steps\n"
              "Pilot [###     ]\r Pilot [########]\r WARNING: acceptance rate of Pij low\n"
              "  Warning: 3 markers have no data\nNote: covariates scaled\nplain line\n")
    assert tables.warning_lines(screen) == ["WARNING: acceptance rate of Pij low",
                                            "Warning: 3 markers have no data", "Note: covariates scaled"]
