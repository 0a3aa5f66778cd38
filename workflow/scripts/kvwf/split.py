"""Splits a ready korvane data file (counts, pool read counts or genotype likelihoods)
and its marker table into chunks and a seeded core subset, in the file layout that
korvane-prep writes with --chunk and --core-random:

  PREFIX.chunkK.<geno|genolike>, PREFIX.chunkK.markers.tsv   K = 1, 2, ...
  PREFIX.chunks.tsv     chunk, first, last (global marker numbers), markers, file
  PREFIX.core.<...>, PREFIX.core.markers.tsv
  PREFIX.popnames       (from the population map, else pop1, pop2, ...)
  PREFIX.poolsize       (pool mode)

Every line of the data file is checked; a fault names the file and the line."""

import argparse
import contextlib
import os
import random
import sys

from korvane_report.poolsizes import PoolSizeError, poolsize_line, read_poolsizes
from korvane_report.popmap import PopMapError, read_popmap
from korvane_report.tables import TableError, iter_markers
from kvwf.files import InputError, atomic_write, fail

CHUNK_LIST_HEADER = ["chunk", "first", "last", "markers", "file"]


def read_chunk_list(path):
    """The rows of a chunk list as dicts with whole-number chunk, first, last, markers."""
    rows = []
    with open(path) as f:
        for n, line in enumerate(f, start=1):
            fields = line.rstrip("\n").split("\t")
            if not fields[0].strip() or not fields[0].strip().isdigit():
                continue  # the header
            if len(fields) < 4:
                raise InputError(f"{path} line {n}: chunk, first, last, markers expected")
            try:
                chunk, first, last, markers = (int(x) for x in fields[:4])
            except ValueError:
                raise InputError(f"{path} line {n}: chunk, first, last, markers must be whole numbers") from None
            rows.append({"chunk": chunk, "first": first, "last": last, "markers": markers})
    if not rows:
        raise InputError(f"{path}: no chunks")
    return rows


def check_line(path, n, line, width, triplets):
    fields = line.split()
    if len(fields) == width:
        # Most lines are sound: one test over the whole line (the fields are never empty)
        # and the field-by-field search only for the message of a faulty one.
        if not triplets:
            if "".join(fields).isdigit():
                return
        else:
            joined = " ".join(fields)
            if (all(x.count(",") == 2 for x in fields) and ",," not in joined and " ," not in joined
                    and ", " not in joined and not joined.startswith(",") and not joined.endswith(",")
                    and "".join(fields).replace(",", "").isdigit()):
                return
    if len(fields) != width:
        raise InputError(f"{path} line {n}: {len(fields)} values, {width} expected "
                         f"({'one triplet per individual' if triplets else 'two counts per population'})")
    for x in fields:
        parts = x.split(",") if triplets else [x]
        if (triplets and len(parts) != 3) or not all(p.isdigit() for p in parts):
            raise InputError(f"{path} line {n}: '{x}' is not {'a triplet a,b,c' if triplets else 'a count'}")


def split(args):
    triplets = args.mode == "likelihoods"
    suffix = "genolike" if triplets else "geno"
    # The marker table is read twice, a row at a time: a genome's table is not held in memory.
    nmarkers = sum(1 for _ in iter_markers(args.markers))
    markers = iter_markers(args.markers)
    with open(args.counts) as f:
        header = f.readline() if triplets else None
        first = f.readline()
    if not first:
        raise InputError(f"{args.counts}: no markers")
    width = len(header.split()) if triplets else len(first.split())
    npop = max(int(x) for x in header.split()) if triplets else width // 2
    if not triplets and width % 2:
        raise InputError(f"{args.counts} line 1: an even number of counts expected (two per population)")

    # The core subset: a seeded random sample of marker numbers, in file order.
    core = set(random.Random(args.seed).sample(range(1, nmarkers + 1), min(args.core_size, nmarkers)))
    prefix = args.out
    table_header = "index\tchrom\tpos\tid\tref\talt\n"

    def marker_line(i, row):
        rest = row[4:6] + ["."] * (2 - len(row[4:6]))
        return "\t".join([str(i)] + row[1:4] + rest) + "\n"

    chunks = []
    with atomic_write(f"{prefix}.core.{suffix}") as core_data, \
            atomic_write(f"{prefix}.core.markers.tsv") as core_table:
        core_table.write(table_header)
        if triplets:
            core_data.write(header)
        with open(args.counts) as f:
            line_no = 0
            if triplets:
                f.readline()
                line_no = 1
            i = 0
            this_chunk = None
            with contextlib.ExitStack() as every_chunk:
                for line in f:
                    line_no += 1
                    check_line(args.counts, line_no, line, width, triplets)
                    i += 1
                    if i > nmarkers:
                        raise InputError(f"{args.counts} has more markers than the marker table {args.markers} "
                                         f"({nmarkers})")
                    if (i - 1) % args.chunk == 0:
                        if this_chunk:
                            this_chunk.close()  # renames the finished chunk's files
                        k = len(chunks) + 1
                        name = f"{prefix}.chunk{k}.{suffix}"
                        chunks.append([k, i, i, 0, os.path.basename(name)])
                        this_chunk = every_chunk.enter_context(contextlib.ExitStack())
                        fo = this_chunk.enter_context(atomic_write(name))
                        ft = this_chunk.enter_context(atomic_write(f"{prefix}.chunk{k}.markers.tsv"))
                        ft.write(table_header)
                        if triplets:
                            fo.write(header)
                    if not line.endswith("\n"):
                        line += "\n"
                    row = marker_line(i, next(markers))
                    fo.write(line)
                    ft.write(row)
                    chunks[-1][2] = i
                    chunks[-1][3] += 1
                    if i in core:
                        core_data.write(line)
                        core_table.write(row)
            if i != nmarkers:
                raise InputError(f"{args.counts} has {i} markers but the marker table {args.markers} has {nmarkers}")

    names = [f"pop{j}" for j in range(1, npop + 1)]
    if args.popmap:
        pops = read_popmap(args.popmap).pops
        if len(pops) == npop:
            names = pops
    with atomic_write(f"{prefix}.popnames") as f:
        f.write("".join(n + "\n" for n in names))
    if args.mode == "pool":
        with atomic_write(f"{prefix}.poolsize") as f:
            f.write(poolsize_line(read_poolsizes(args.poolsizes, npop)))
    with atomic_write(f"{prefix}.chunks.tsv") as f:
        f.write("\t".join(CHUNK_LIST_HEADER) + "\n")
        for c in chunks:
            f.write("\t".join(str(x) for x in c) + "\n")


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--counts", required=True, help="korvane data file (-gfile)")
    p.add_argument("--markers", required=True, help="marker table: index, chrom, pos, id, ... with a header")
    p.add_argument("--mode", choices=["counts", "pool", "likelihoods"], default="counts")
    p.add_argument("--chunk", type=int, required=True, help="markers per chunk")
    p.add_argument("--core-random", dest="core_size", type=int, required=True, help="markers of the core subset")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--poolsizes", default="", help="pool mode: one pool size for all, or a file")
    p.add_argument("--popmap", default="", help="population names, in the order first seen")
    p.add_argument("--out", required=True, help="prefix of the files written")
    args = p.parse_args(argv)
    if args.chunk < 1 or args.core_size < 1:
        fail("--chunk and --core-random must be at least 1")
    try:
        split(args)
    except (InputError, TableError, PopMapError, PoolSizeError) as e:
        fail(str(e))


if __name__ == "__main__":
    sys.exit(main())
