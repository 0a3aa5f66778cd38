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

XtXst and its log10(1/pval) in summary_pi_xtx, and C2_std and its log10(1/pval) in
summary_contrast, are those of the whole genome: korvane standardises the posterior means
of the standardised frequencies over the markers of its run, here a chunk; the merge does
it again over every marker of every chunk (kvwf.genome) and writes the scale it used to
pstd_scale.tsv. The chunk tables keep each chunk's own values.

Every chunk must hold the same tables, and every marker of its marker table exactly once
per group (npop times in the population-frequency tables); anything else is refused
with the chunk and the table named. The chunk tables themselves are left in place."""

import argparse
import concurrent.futures
import glob
import gzip
import os
import shutil
import sys
import tempfile

import numpy as np

from korvane_report import registry
from korvane_report.tables import TableError, iter_markers, warning_lines
from kvwf import genome
from kvwf.files import InputError, atomic_write, fail
from kvwf.split import read_chunk_list


def merged_name(table):
    """The merged file of a chunk table (its file name, e.g. summary_pi_xtx.out)."""
    return registry.merged_name(registry.BY_FILE[table].name)


def read_header(path):
    with open(path) as f:
        return f.readline().split()


# The columns of the genome-wide statistics, by table, and how a row finds its values in
# a chunk's arrays (kvwf.genome): by marker, or by contrast and marker.
GENOME_COLUMNS = {
    "summary_pi_xtx.out": {"XtXst": "xtxst", "log10(1/pval)": "xtxst_score"},
    "summary_contrast.out": {"C2_std": "c2", "log10(1/pval)": "c2_score"},
}


def genome_fixer(table, header, stats_dir, chunk):
    """A function that puts the genome-wide values into the fields of one row of a chunk's
    `table` (fields, local marker number), or None for the tables without them."""
    columns = GENOME_COLUMNS.get(table)
    if not columns or stats_dir is None:
        return None
    arrays = np.load(os.path.join(stats_dir, f"chunk{chunk}.npz"))
    where = [(header.index(col), arrays[key]) for col, key in columns.items()]
    if table == "summary_pi_xtx.out":
        def fix(fields, i):
            for col, values in where:
                fields[col] = f"{values[i - 1]:.8f}"
    else:
        def fix(fields, i):
            c = int(fields[0]) - 1
            for col, values in where:
                fields[col] = f"{values[c, i - 1]:.8f}"
    return fix


def chunk_pstd(path, npop, markers, dest):
    """Reads the M_Pstd of one chunk, keeps it in dest (.npy) and returns its pair count,
    sum and sum of squares about its own mean."""
    pstd = genome.read_pstd(path, npop)
    if pstd.shape[0] != markers:
        raise InputError(f"{path}: {pstd.shape[0]} markers, the chunk has {markers}")
    np.save(dest, pstd)
    n = pstd.size
    mean = float(np.mean(pstd)) if n else 0.0
    return n, float(np.sum(pstd)), float(np.sum((pstd - mean) ** 2))


def chunk_statistics(source, mu, sd, weights, dest):
    """The genome-wide XtXst and contrast statistics of one chunk into dest (.npz)."""
    d = genome.calibrated(np.load(source), mu, sd)
    x, xs = genome.xtxst(d)
    arrays = {"xtxst": x, "xtxst_score": xs}
    if weights is not None:
        arrays["c2"], arrays["c2_score"] = genome.contrasts(d, weights)
    np.savez(dest, **arrays)


def genome_statistics(pool, freq, chunk_list, dirs, npop, contrastfile, scratch):
    """Standardises over the whole genome; writes every chunk's statistics to scratch and
    returns (pairs, mu, sd)."""
    jobs = [pool.submit(chunk_pstd, os.path.join(d, freq), npop, c["markers"],
                        os.path.join(scratch, f"pstd{c['chunk']}.npy")) for c, d in zip(chunk_list, dirs)]
    pairs, mu, sd = genome.scale([j.result() for j in jobs])
    weights = genome.read_contrasts(contrastfile, npop) if contrastfile else None
    jobs = [pool.submit(chunk_statistics, os.path.join(scratch, f"pstd{c['chunk']}.npy"), mu, sd, weights,
                        os.path.join(scratch, f"chunk{c['chunk']}.npz")) for c in chunk_list]
    for j in jobs:
        j.result()
    return pairs, mu, sd


def checked_header(table, path):
    """The header of a chunk's table, refused unless it is one of the table's."""
    entry = registry.BY_FILE[table]
    header = read_header(path)
    if not header or " ".join(header) not in entry.headers:
        raise InputError(f"{path} line 1: not a header of {entry.name} ({' or '.join(entry.headers)})")
    return header


def merge_chunk(table, header, path, chunk, markers_path, first, npop, stats_dir, scratch):
    """One chunk's rows of a table with a marker column (MRK), as gzip members in scratch:
    one file per group of rows (a single group in the marker-major tables). first: the
    global number of the chunk's first marker. Returns the rows and the group keys in the
    chunk's order; the file of the k-th key is part_name(scratch, table, chunk, k)."""
    m = header.index("MRK")
    markers = [r[:4] for r in iter_markers(markers_path, first)]
    fix = genome_fixer(table, header, stats_dir, chunk)
    if registry.BY_FILE[table].group is None:
        with gzip.open(part_name(scratch, table, chunk, 0), "wt", compresslevel=4) as f:
            rows = write_marker_major(f, path, m, markers, table, chunk, npop, fix)
        return rows, [()]
    groups = {}
    try:
        rows = split_groups(path, m, markers, table, chunk, groups,
                            lambda k: gzip.open(part_name(scratch, table, chunk, k), "wt", compresslevel=4), fix)
    finally:
        for g in groups.values():
            g.close()
    return rows, list(groups)


def part_name(scratch, table, chunk, k):
    return os.path.join(scratch, f"{table}.{chunk}.{k}.gz")


def assemble(table, header, chunks, parts, scratch, out_dir):
    """The merged table from the chunks' parts: the header, then group after group (in the
    order first seen), within a group chunk after chunk. gzip members concatenated make
    one gzip stream."""
    order = []
    for c in chunks:
        order += [key for key in parts[c][1] if key not in order]
    with atomic_write(os.path.join(out_dir, merged_name(table)), mode="wb") as f:
        f.write(gzip.compress(("\t".join(["chrom", "pos", "id"] + header) + "\n").encode(), compresslevel=4))
        for key in order:
            for c in chunks:
                keys = parts[c][1]
                if key in keys:
                    with open(part_name(scratch, table, c, keys.index(key)), "rb") as src:
                        shutil.copyfileobj(src, f, 1 << 20)
    return sum(rows for rows, _ in parts.values())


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


def write_marker_major(f, path, m, markers, table, chunk, npop, fix=None):
    """Rows of one chunk, marker after marker; every marker present the same number of
    times (1, or npop in the frequency tables), in order. fix(fields, marker) changes a
    row's values before it is written."""
    per_marker = npop if registry.BY_FILE[table].per_marker == "npop" else 1
    expected_rows = len(markers) * per_marker
    rows = 0
    for n, fields, i, marker in _rows(path, m, markers):
        if i != rows // per_marker + 1:
            raise InputError(f"chunk {chunk}: {table} line {n}: marker {i} where marker {rows // per_marker + 1} "
                             f"was due")
        if fix:
            fix(fields, i)
        f.write(_row(fields, m, marker, path, n))
        rows += 1
    if rows != expected_rows:
        raise InputError(f"chunk {chunk}: {table} has {rows} rows, {expected_rows} expected "
                         f"({len(markers)} markers); delete its directory and run the workflow again")
    return rows


def split_groups(path, m, markers, table, chunk, groups, open_group, fix=None):
    """Rows of one chunk sorted into one file per group (the leading columns): groups maps
    a key to its file, open_group(k) opens the file of the k-th key. Returns the rows."""
    seen = {}
    rows = 0
    for n, fields, i, marker in _rows(path, m, markers):
        key = tuple(fields[:m])
        count = seen.get(key, 0)
        if i != count + 1:
            raise InputError(f"chunk {chunk}: {table} line {n}: marker {i} where marker {count + 1} was due")
        seen[key] = i
        if key not in groups:
            groups[key] = open_group(len(groups))
        if fix:
            fix(fields, i)
        groups[key].write(_row(fields, m, marker, path, n))
        rows += 1
    for key, count in seen.items():
        if count != len(markers):
            raise InputError(f"chunk {chunk}: {table} group {' '.join(key)} has {count} markers, "
                             f"{len(markers)} expected")
    return rows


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
    """korvane.stdout beside the merged tables: the warning of chains that disagree, the
    note of an input that was sorted, and korvane's warnings and notes of the chunk runs
    (each once, with the chunks it came from); the report shows them on its page."""
    lines = []
    if a.agreement and os.path.exists(a.agreement):
        with open(a.agreement) as f:
            text = f.read()
        if "verdict: DISAGREE" in text:
            ratio = next((ln.split(":", 1)[1].strip() for ln in text.splitlines() if ln.startswith("largest ratio")), "")
            lines.append(f"WARNING: the Omega chains disagree (FMD distance over the expected one: {ratio}); "
                         f"run longer chains")
    # The ordering of the input (a sorted copy was made), as its log says.
    order_log = os.path.join(a.logs or "", "order_input.txt")
    if a.logs and os.path.exists(order_log):
        with open(order_log, errors="replace") as f:
            lines += [ln.strip() for ln in f if ln.startswith("Note:")]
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
    p.add_argument("--tables", help="comma-separated tables every chunk wrote (file names, e.g. "
                                    "summary_pi_xtx.out); default: the tables of the registry in chunk 1")
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--agreement", help="the Omega step's agreement.txt")
    p.add_argument("--logs", help="directory of the chunk jobs' screen output (chunkK.txt)")
    p.add_argument("--contrastfile", help="the contrasts of the chunk runs (for the genome-wide C2_std)")
    p.add_argument("--out", required=True)
    a = p.parse_args(argv)
    try:
        chunk_list = read_chunk_list(f"{a.prep}.chunks.tsv")
        chunks = [c["chunk"] for c in chunk_list]
        total = sum(c["markers"] for c in chunk_list)
        dirs = [os.path.join(a.chunks, f"chunk{c}") for c in chunks]
        if a.tables:
            tables = a.tables.split(",")
        else:
            tables = [t for t in registry.merged([s.name for s in registry.SPECS])
                      if os.path.exists(os.path.join(dirs[0], registry.FILE_NAMES[t]))]
            tables = [registry.FILE_NAMES[t] for t in tables]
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
        for stale in glob.glob(os.path.join(a.out, ".genome.*")):
            shutil.rmtree(stale, ignore_errors=True)  # left by a merge that was killed
        freq = genome.frequency_table(tables)
        # The pool ends (its jobs stopped) before the scratch folder goes.
        with tempfile.TemporaryDirectory(dir=a.out, prefix=".genome.") as stats_dir, \
                concurrent.futures.ProcessPoolExecutor(max_workers=max(1, a.threads)) as pool:
            pairs, mu, sd = genome_statistics(pool, freq, chunk_list, dirs, a.npop, a.contrastfile, stats_dir)
            # Every chunk of every table is a job of its own: the largest table does not
            # hold up the merge on one core.
            firsts = {c["chunk"]: c["first"] for c in chunk_list}
            headers = {t: checked_header(t, os.path.join(dirs[0], t)) for t in tables}
            plain = {t: pool.submit(merge_plain, [os.path.join(d, t) for d in dirs], chunks, headers[t],
                                    os.path.join(a.out, merged_name(t)))
                     for t in tables if registry.BY_FILE[t].rows == "run"}
            parts = {t: {c: pool.submit(merge_chunk, t, headers[t], os.path.join(d, t), c,
                                        f"{a.prep}.chunk{c}.markers.tsv", firsts[c], a.npop, stats_dir, stats_dir)
                         for c, d in zip(chunks, dirs)}
                     for t in tables if t not in plain}
            rows = {t: j.result() for t, j in plain.items()}
            for t, jobs in parts.items():
                rows[t] = assemble(t, headers[t], chunks, {c: j.result() for c, j in jobs.items()}, stats_dir, a.out)
            results = [(t, rows[t]) for t in tables]
        genome.write_scale(os.path.join(a.out, genome.SCALE_FILE), pairs, mu, sd, atomic_write)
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
