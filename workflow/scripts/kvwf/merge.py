"""Joins the tables of every chunk into one table per kind, in marker order, as
tab-separated gzip-compressed text with a header line. Which tables there are, and how
each is joined, comes from the registry of tables (korvane_report.registry), which also
decides which tables a chunk run writes:

- tables with a marker column (MRK): the columns chrom, pos, id of the marker table, then
  the table's own columns, MRK holding the global marker number. Rows keep the order of a
  single run: marker-major tables (summary_pi_xtx, summary_pij, ...) chunk after chunk;
  tables grouped by a leading column (a covariate, a contrast) group after group, and
  within a group chunk after chunk.
- the tables with rows per run (Pi prior, DIC, predicted covariates, ...): the column
  chunk, then the table's own.

Every chunk must hold the same tables, and every marker of its marker table exactly once
per group (npop times in the population-frequency tables); anything else is refused
with the chunk and the table named. The chunk tables themselves are left in place."""

import argparse
import concurrent.futures
import os
import sys
import tempfile

from korvane_report import registry
from korvane_report.tables import TableError, iter_markers, warning_lines
from kvwf.files import InputError, atomic_write, fail
from kvwf.split import read_chunk_list


def merged_name(table):
    """The merged file of a chunk table (its file name, e.g. summary_pi_xtx.out)."""
    return registry.merged_name(registry.BY_FILE[table].name)


def read_header(path):
    with open(path) as f:
        return f.readline().split()


def merge_table(table, chunks, chunk_dirs, prep, npop, out_dir, firsts):
    """Merges one table over the chunks; returns (table, rows written). firsts: the
    global number of each chunk's first marker."""

    def markers_of(c):
        return [r[:4] for r in iter_markers(f"{prep}.chunk{c}.markers.tsv", firsts[c])]

    spec = registry.BY_FILE[table]
    paths = [os.path.join(d, table) for d in chunk_dirs]
    header = read_header(paths[0])
    if not header or " ".join(header) not in spec.headers:
        raise InputError(f"{paths[0]} line 1: not a header of {spec.name} ({' or '.join(spec.headers)})")
    out = os.path.join(out_dir, merged_name(table))
    if spec.rows == "run":
        return table, merge_plain(paths, chunks, header, out)
    m = header.index("MRK")
    rows = 0
    with atomic_write(out, compress=True) as f:
        f.write("\t".join(["chrom", "pos", "id"] + header) + "\n")
        if spec.group is None:
            for c, path in zip(chunks, paths):
                rows += write_marker_major(f, path, m, markers_of(c), table, c, npop)
        else:
            with tempfile.TemporaryDirectory(dir=out_dir) as scratch:
                groups = {}
                for c, path in zip(chunks, paths):
                    split_groups(path, m, markers_of(c), table, c, groups, scratch)
                for key in groups:
                    groups[key].close()
                    with open(groups[key].name) as g:
                        for line in g:
                            f.write(line)
                            rows += 1
    return table, rows


def _row(fields, m, marker, path, n):
    if len(fields) < m + 1:
        raise InputError(f"{path} line {n}: too few columns")
    fields[m] = marker[0]
    return "\t".join(marker[1:4] + fields) + "\n"


def _marker(markers, local, path, n):
    try:
        i = int(local)
    except ValueError:
        raise InputError(f"{path} line {n}: marker number '{local}' is not a whole number") from None
    if not 1 <= i <= len(markers):
        raise InputError(f"{path} line {n}: marker {i} outside the chunk's {len(markers)} markers")
    return i, markers[i - 1]


def _rows(path, m, markers):
    """(line number, fields, local marker number, marker table row) of every data line of
    a chunk table whose marker column is m."""
    with open(path) as src:
        src.readline()
        for n, line in enumerate(src, start=2):
            fields = line.split()
            if fields:
                yield (n, fields) + _marker(markers, fields[m], path, n)


def write_marker_major(f, path, m, markers, table, chunk, npop):
    """Rows of one chunk, marker after marker; every marker present the same number of
    times (1, or npop in the frequency tables), in order."""
    per_marker = npop if registry.BY_FILE[table].per_marker == "npop" else 1
    expected_rows = len(markers) * per_marker
    rows = 0
    for n, fields, i, marker in _rows(path, m, markers):
        if i != rows // per_marker + 1:
            raise InputError(f"chunk {chunk}: {table} line {n}: marker {i} where marker {rows // per_marker + 1} "
                             f"was due")
        f.write(_row(fields, m, marker, path, n))
        rows += 1
    if rows != expected_rows:
        raise InputError(f"chunk {chunk}: {table} has {rows} rows, {expected_rows} expected "
                         f"({len(markers)} markers); delete its directory and run the workflow again")
    return rows


def split_groups(path, m, markers, table, chunk, groups, scratch):
    """Rows of one chunk sorted into one scratch file per group (the leading columns)."""
    seen = {}
    for n, fields, i, marker in _rows(path, m, markers):
        key = tuple(fields[:m])
        count = seen.get(key, 0)
        if i != count + 1:
            raise InputError(f"chunk {chunk}: {table} line {n}: marker {i} where marker {count + 1} was due")
        seen[key] = i
        if key not in groups:
            groups[key] = open(os.path.join(scratch, f"group{len(groups)}"), "w")
        groups[key].write(_row(fields, m, marker, path, n))
    for key, count in seen.items():
        if count != len(markers):
            raise InputError(f"chunk {chunk}: {table} group {' '.join(key)} has {count} markers, "
                             f"{len(markers)} expected")


def merge_plain(paths, chunks, header, out):
    rows = 0
    with atomic_write(out, compress=True) as f:
        f.write("\t".join(["chunk"] + header) + "\n")
        for c, path in zip(chunks, paths):
            with open(path) as src:
                if src.readline().split() != header:
                    raise InputError(f"{path} line 1: another header than in chunk {chunks[0]}")
                for line in src:
                    fields = line.split()
                    if fields:
                        f.write("\t".join([str(c)] + fields) + "\n")
                        rows += 1
    return rows


def write_notes(a, chunks):
    """korvane.stdout beside the merged tables: the warning of chains that disagree, and
    korvane's warnings and notes of the chunk runs (each once, with the chunks it came
    from); the report shows them on its page."""
    lines = []
    if a.agreement and os.path.exists(a.agreement):
        with open(a.agreement) as f:
            text = f.read()
        if "verdict: DISAGREE" in text:
            ratio = next((ln.split(":", 1)[1].strip() for ln in text.splitlines() if ln.startswith("largest ratio")), "")
            lines.append(f"WARNING: the Omega chains disagree (FMD distance over the expected one: {ratio}); "
                         f"run longer chains")
    # What korvane-prep left out (samples, populations of the map), as it noted it.
    prep_log = f"{a.prep}.log"
    if os.path.exists(prep_log):
        with open(prep_log, errors="replace") as f:
            lines += [f"Note: korvane-prep: {ln[5:].strip()}" for ln in f if ln.startswith("note:")]
    seen = {}
    for c in chunks:
        path = os.path.join(a.logs or "", f"chunk{c}.txt")
        if a.logs and os.path.exists(path):
            with open(path, errors="replace") as f:
                for line in warning_lines(f.read()):
                    seen.setdefault(line, []).append(str(c))
    for line, where in seen.items():
        lines.append(f"{line} (chunks {', '.join(where[:10])}{', ...' if len(where) > 10 else ''})")
    with atomic_write(os.path.join(a.out, "korvane.stdout")) as f:
        f.write("".join(line + "\n" for line in lines))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--prep", required=True, help="prefix of the prepared files (PREFIX.chunks.tsv, ...)")
    p.add_argument("--chunks", required=True, help="directory holding chunkK/ of every chunk")
    p.add_argument("--npop", type=int, required=True)
    p.add_argument("--tables", required=True,
                   help="comma-separated tables every chunk wrote (file names, e.g. summary_pi_xtx.out)")
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--agreement", help="the Omega step's agreement.txt")
    p.add_argument("--logs", help="directory of the chunk jobs' screen output (chunkK.txt)")
    p.add_argument("--out", required=True)
    a = p.parse_args(argv)
    try:
        chunk_list = read_chunk_list(f"{a.prep}.chunks.tsv")
        chunks = [c["chunk"] for c in chunk_list]
        total = sum(c["markers"] for c in chunk_list)
        dirs = [os.path.join(a.chunks, f"chunk{c}") for c in chunks]
        tables = a.tables.split(",")
        unknown = [t for t in tables if t not in registry.BY_FILE or registry.BY_FILE[t].rows == "side"]
        if unknown:
            raise InputError(f"not tables the workflow merges: {', '.join(unknown)}")
        for c, d in zip(chunks, dirs):
            have = set(os.listdir(d)) if os.path.isdir(d) else set()
            missing = [t for t in tables if t not in have]
            if missing:
                raise InputError(f"chunk {c} lacks {', '.join(missing)} ({d}): delete that directory and run the "
                                 f"workflow again")

        os.makedirs(a.out, exist_ok=True)
        with concurrent.futures.ProcessPoolExecutor(max_workers=max(1, a.threads)) as pool:
            firsts = {c["chunk"]: c["first"] for c in chunk_list}
            jobs = [pool.submit(merge_table, t, chunks, dirs, a.prep, a.npop, a.out, firsts) for t in tables]
            results = [j.result() for j in jobs]
        xtx = dict(results).get("summary_pi_xtx.out")
        if xtx is not None and xtx != total:
            raise InputError(f"the merged summary_pi_xtx has {xtx} rows for {total} markers")
    except (InputError, TableError, OSError) as e:
        fail(f"merge: {e}")
    # The merged folder holds this merge's tables only: a table an earlier run with
    # other options merged goes (the report reads the folder).
    keep = {merged_name(t) for t in tables}
    for f in os.listdir(a.out):
        if f.endswith(".tsv.gz") and f not in keep:
            os.remove(os.path.join(a.out, f))
    write_notes(a, chunks)
    with atomic_write(os.path.join(a.out, "tables.tsv")) as f:
        f.write("table\tfile\trows\n")
        for t, rows in results:
            f.write(f"{t}\t{merged_name(t)}\t{rows}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
