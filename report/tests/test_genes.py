"""Genes of a GFF3 file: the strict reader, and the genes of a marker or region."""

import gzip
import shutil
import subprocess

import pytest

from conftest import skip_or_fail
from korvane_report import genes
from korvane_report.tables import TableError

GFF = """##gff-version 3
# a comment, a blank line and a FASTA section are skipped
1\ttest\tgene\t650000\t705000\t.\t+\t.\tID=g1;Name=ABC%3B1
1\ttest\tmRNA\t650000\t705000\t.\t+\t.\tID=t1;Parent=g1
2\ttest\tgene\t10000\t20000\t0.5\t-\t.\tID=g2

2\ttest\tpseudogene\t800000\t900000\t.\t?\t.\tID=g3;Name=DEF;
2\ttest\tgene\t15000\t30000\t.\t-\t.\tgene_name=GHI
##FASTA
>x
ACGT
"""

# (chrom, start, end, expected gene column, expected distance)
ANNOTATE_CASES = [
    ("1", 700000, 700000, "ABC;1", 0),       # inside; the name is unescaped
    ("1", 1, 10, "ABC;1", 649990),           # before the first gene
    ("1", 706000, 706100, "ABC;1", 1000),    # after the last
    ("2", 18000, 18000, "g2,GHI", 0),        # two overlapping genes
    ("2", 31000, 31000, "GHI", 1000),        # upstream gene reaching furthest (g2 ends earlier)
    ("2", 400000, 500000, "DEF", 300000),    # a region: distance from its nearer end
    ("2", 25000, 900500, "GHI,DEF", 0),      # a region over two genes
    ("X", 1, 1, ".", None),                  # no gene on that sequence
]


@pytest.fixture(scope="module")
def gff(tmp_path_factory):
    path = tmp_path_factory.mktemp("gff") / "genes.gff3"
    path.write_text(GFF)
    return path


@pytest.mark.parametrize("chrom, start, end, gene, distance", ANNOTATE_CASES)
def test_overlapping_or_nearest_gene(gff, chrom, start, end, gene, distance):
    found = genes.read_gff(gff)
    assert found.count == 4
    got = found.annotate(chrom, start, end)
    assert got[0] == gene
    assert got[1] == distance if distance is not None else got[1] != got[1]


def test_bgzipped_and_gzipped_files_read_alike(gff, tmp_path):
    gz = tmp_path / "genes.gff3.gz"
    with gzip.open(gz, "wt") as f:
        f.write(GFF)
    if shutil.which("bgzip") is None:
        skip_or_fail("bgzip not installed (Debian package tabix)")
    subprocess.run(["bgzip", "-k", "-f", str(gff)], check=True)
    bgz = str(gff) + ".gz"
    for path in (gz, bgz):
        assert genes.read_gff(path).annotate("2", 400000, 500000) == ("DEF", 300000)


# (line put in place of line 5, words the message must hold)
BAD_LINES = [
    ("2\ttest\tgene\t10000\t20000\t.\t-\t.", "8 tab-separated columns, a GFF3 feature line has 9"),
    ("2 test gene 10000 20000 . - . ID=g2", "1 tab-separated columns"),
    ("2\ttest\tgene\t10000\tend\t.\t-\t.\tID=g2", "start '10000' and end 'end' must be whole"),
    ("2\ttest\tgene\t20000\t10000\t.\t-\t.\tID=g2", "1 <= start <= end expected"),
    ("2\ttest\tgene\t10000\t20000\thigh\t-\t.\tID=g2", "score 'high'"),
    ("2\ttest\tgene\t10000\t20000\t.\tx\t.\tID=g2", "strand 'x'"),
    ("2\ttest\tgene\t10000\t20000\t.\t-\t3\tID=g2", "phase '3'"),
    ("2\ttest\tgene\t10000\t20000\t.\t-\t.\tID g2", "are not tag=value pairs"),
]


@pytest.mark.parametrize("line, words", BAD_LINES)
def test_bad_lines_are_named(tmp_path, line, words):
    lines = GFF.splitlines()
    lines[4] = line
    path = tmp_path / "bad.gff3"
    path.write_text("\n".join(lines) + "\n")
    with pytest.raises(TableError) as err:
        genes.read_gff(path)
    assert str(err.value).startswith("%s: line 5: " % path) and words in str(err.value)


def test_a_file_without_genes_is_refused(tmp_path):
    path = tmp_path / "none.gff3"
    path.write_text("##gff-version 3\n1\tt\tmRNA\t1\t5\t.\t+\t.\tID=t\n")
    with pytest.raises(TableError, match="no gene features"):
        genes.read_gff(path)
