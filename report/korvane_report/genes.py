"""Genes of a GFF3 file and the genes overlapping, or nearest to, a marker or region.

The reader is strict about the nine tab-separated columns of every feature line
(seqid, source, type, start, end, score, strand, phase, attributes) and raises
TableError naming the file and the line. Plain and gzip files are read alike
(bgzip writes gzip members, which Python's gzip module reads in turn). Comment
and directive lines ('#') and blank lines are skipped; '##FASTA' ends the
features.
"""

import gzip
import urllib.parse

import numpy as np

from .tables import TableError

GENE_TYPES = {"gene", "protein_coding_gene", "ncRNA_gene", "pseudogene"}
NAME_KEYS = ("Name", "gene_name", "gene", "ID")
STRANDS = {"+", "-", ".", "?"}
PHASES = {".", "0", "1", "2"}


class Genes:
    """The genes of each sequence, sorted by start: name -> (starts, ends,
    names, running largest end)."""

    def __init__(self, path, by_seq, count):
        self.path = path
        self.by_seq = by_seq
        self.count = count

    def annotate(self, chrom, start, end):
        """(gene, gene_distance) of the interval [start, end] of chrom: the
        names of the overlapping genes (comma-separated) and 0, or the nearest
        gene and its distance in bp, or ('.', NaN) without a gene there."""
        seq = self.by_seq.get(str(chrom))
        if seq is None:
            return ".", float("nan")
        starts, ends, names, reach = seq
        i = int(np.searchsorted(starts, end, "right"))     # genes starting at or before end
        over = np.flatnonzero(ends[:i] >= start)
        if len(over):
            return ",".join(dict.fromkeys(names[over])), 0
        best, dist = ".", float("inf")
        if i > 0:                       # upstream: the gene reaching furthest, all end < start
            j = int(np.argmax(ends[:i] == reach[i - 1]))
            best, dist = names[j], int(start - reach[i - 1])
        if i < len(starts) and starts[i] - end < dist:
            best, dist = names[i], int(starts[i] - end)
        return best, dist


def _open_text(path):
    try:
        with open(path, "rb") as f:
            magic = f.read(2)
        if magic == b"\x1f\x8b":
            return gzip.open(path, "rt", encoding="utf-8", newline="")
        return open(path, "r", encoding="utf-8", newline="")
    except FileNotFoundError:
        raise TableError("%s: file not found" % path) from None
    except OSError as err:
        raise TableError("%s: cannot be read (%s)" % (path, err)) from None


def _gene_name(attributes, seqid, start, end):
    found = {}
    for piece in attributes.split(";"):
        if "=" in piece:
            key, value = piece.split("=", 1)
            found[key.strip()] = urllib.parse.unquote(value.strip())
    for key in NAME_KEYS:
        if found.get(key):
            return found[key]
    return "%s:%d-%d" % (seqid, start, end)


def _check_line(path, lineno, fields):
    """Raise TableError unless fields are the nine columns of a GFF3 feature."""
    def bad(what):
        raise TableError("%s: line %d: %s" % (path, lineno, what))
    if len(fields) != 9:
        bad("%d tab-separated columns, a GFF3 feature line has 9" % len(fields))
    seqid, _, ftype, start, end, score, strand, phase, attributes = fields
    if not seqid or not ftype:
        bad("empty seqid or type column")
    if not (start.isdigit() and end.isdigit()):
        bad("start '%s' and end '%s' must be whole numbers" % (start, end))
    a, b = int(start), int(end)
    if a < 1 or a > b:
        bad("start %d and end %d: 1 <= start <= end expected" % (a, b))
    if score != ".":
        try:
            float(score)
        except ValueError:
            bad("score '%s' is neither '.' nor a number" % score)
    if strand not in STRANDS:
        bad("strand '%s' is not one of + - . ?" % strand)
    if phase not in PHASES:
        bad("phase '%s' is not one of . 0 1 2" % phase)
    if attributes != "." and any(p.strip() and "=" not in p for p in attributes.split(";")):
        bad("attributes '%s' are not tag=value pairs separated by ';'" % attributes)
    return seqid, ftype, a, b, attributes


def read_gff(path):
    """The genes (features of a type in GENE_TYPES) of a GFF3 file as Genes."""
    path = str(path)
    per = {}
    count = lineno = 0
    with _open_text(path) as f:
        try:
            for lineno, line in enumerate(f, 1):
                line = line.rstrip("\r\n")
                if line.startswith("##FASTA"):
                    break
                if not line.strip() or line.startswith("#"):
                    continue
                seqid, ftype, a, b, attributes = _check_line(path, lineno, line.split("\t"))
                if ftype in GENE_TYPES:
                    per.setdefault(seqid, []).append((a, b, _gene_name(attributes, seqid, a, b)))
                    count += 1
        except UnicodeDecodeError:
            raise TableError("%s: line %d: not UTF-8 text" % (path, lineno + 1)) from None
        except (OSError, EOFError) as err:
            raise TableError("%s: cannot be read (%s)" % (path, err)) from None
    if count == 0:
        raise TableError("%s: no gene features (type %s)" % (path, " or ".join(sorted(GENE_TYPES))))
    by_seq = {}
    for seqid, genes in per.items():
        genes.sort(key=lambda g: (g[0], g[1]))
        starts = np.array([g[0] for g in genes], dtype=np.int64)
        ends = np.array([g[1] for g in genes], dtype=np.int64)
        names = np.array([g[2] for g in genes], dtype=object)
        by_seq[seqid] = (starts, ends, names, np.maximum.accumulate(ends))
    return Genes(path, by_seq, count)
