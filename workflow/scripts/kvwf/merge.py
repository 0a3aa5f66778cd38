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
import array
import concurrent.futures
import glob
import gzip
import math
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


def genome_fixer(table, header, genome_scale):
    """A function that puts the genome-wide values into the fields of one row of a chunk's
    `table` (fields, local marker number), or None for the tables without them.
    genome_scale: (the chunk's M_Pstd as .npy, mu, sd, contrast weights or None)."""
    columns = GENOME_COLUMNS.get(table)
    if not columns or genome_scale is None:
        return None
    source, mu, sd, weights = genome_scale
    d = genome.calibrated(np.load(source), mu, sd)
    if table == "summary_pi_xtx.out":
        arrays = dict(zip(("xtxst", "xtxst_score"), genome.xtxst(d)))
    else:
        arrays = dict(zip(("c2", "c2_score"), genome.contrasts(d, weights)))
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


class PstdKeeper:
    """Keeps M_Pstd of a chunk's frequency table as its rows stream past (called like a
    fixer, with the fields of each row in turn): rows run population within marker,
    1..npop for every marker. Holds the chunk's values only, never a table's text."""

    def __init__(self, header, path, npop):
        self.path, self.npop = path, npop
        self.pop, self.col = header.index("POP"), header.index("M_Pstd")
        self.pops = [str(j) for j in range(1, npop + 1)]
        self.values = array.array("d")

    def __call__(self, fields, i):
        k = len(self.values)
        try:
            pop, value = fields[self.pop], fields[self.col]
        except IndexError:
            raise InputError(f"{self.path} line {k + 2}: too few columns") from None
        if pop != self.pops[k % self.npop]:
            raise InputError(f"{self.path} line {k + 2}: population {pop} where population {k % self.npop + 1} "
                             f"was due (the rows run populations 1..{self.npop} of every marker in turn)")
        try:
            self.values.append(float(value))
        except ValueError:
            self.values.append(pstd_value(value, self.path, k + 2))

    def save(self, dest):
        """Writes the values to dest (.npy); returns their pair count, sum and sum of
        squares about their own mean."""
        pstd = np.frombuffer(self.values, dtype=float).reshape(-1, self.npop)
        np.save(dest, pstd)
        n = pstd.size
        mean = float(np.mean(pstd)) if n else 0.0
        return n, float(np.sum(pstd)), float(np.sum((pstd - mean) ** 2))


def pstd_value(text, path, line):
    """A number of a korvane table as its reader takes it: asterisks and 'na' are NaN."""
    try:
        return float(text)
    except ValueError:
        if text == "na" or set(text) == {"*"}:
            return math.nan
        raise InputError(f"{path} line {line}: M_Pstd '{text}' is not a number") from None


# The memory of the merge's main process and of each worker (MB), as a job's memory is
# counted (the resident pages of every process, those they share included): a worker is a
# copy of the main process and holds a chunk's M_Pstd besides, never a chunk's table.
PROCESS_MB = 50


def workers(threads, mem_mb=None):
    """The workers of the merge: one per thread, within the job's memory."""
    if mem_mb is None:
        return max(1, threads)
    return max(1, min(threads, mem_mb // PROCESS_MB - 1))


def checked_header(table, path):
    """The header of a chunk's table, refused unless it is one of the table's."""
    entry = registry.BY_FILE[table]
    header = read_header(path)
    if not header or " ".join(header) not in entry.headers:
        raise InputError(f"{path} line 1: not a header of {entry.name} ({' or '.join(entry.headers)})")
    return header


def merge_chunk(table, header, path, chunk, markers_path, first, count, npop, scratch, keep_pstd=None,
                genome_scale=None):
    """One chunk's rows of a table with a marker column (MRK), as gzip members in scratch:
    one file per group of rows (a single group in the marker-major tables). first: the
    global number of the chunk's first marker, count: its markers. keep_pstd: where the
    frequency table's M_Pstd goes (.npy), read in the same pass; genome_scale: see
    genome_fixer. Returns the rows, the group keys in the chunk's order (the file of the
    k-th key is part_name(scratch, table, chunk, k)) and the moments of M_Pstd if kept
    (else None). The table and the marker table are read a line at a time."""
    m = header.index("MRK")
    fix = genome_fixer(table, header, genome_scale)
    keeper = PstdKeeper(header, path, npop) if keep_pstd else None
    walk = lambda: MarkerWalk(markers_path, first, count)  # noqa: E731
    if registry.BY_FILE[table].group is None:
        with gzip.open(part_name(scratch, table, chunk, 0), "wt", compresslevel=4) as f:
            rows = write_marker_major(f, path, m, walk(), table, chunk, npop, fix or keeper)
        return rows, [()], keeper.save(keep_pstd) if keeper else None
    groups = {}
    try:
        rows = split_groups(path, m, walk, count, table, chunk, groups,
                            lambda k: gzip.open(part_name(scratch, table, chunk, k), "wt", compresslevel=4), fix)
    finally:
        for g in groups.values():
            g.close()
    return rows, list(groups), None


class MarkerWalk:
    """The rows (index, chrom, pos, id) of a chunk's marker table, read in step with the
    rows of a table that asks for marker after marker: get(i) takes the current marker
    or the next one."""

    def __init__(self, path, first, count):
        self.path, self.count = path, count
        self.rows = iter_markers(path, first)
        self.i, self.row = 0, None

    def get(self, i):
        if i != self.i:
            self.row = next(self.rows, None)
            if self.row is None:
                raise InputError(f"{self.path}: {self.i} markers, the chunk has {self.count}")
            self.row, self.i = self.row[:4], i
        return self.row

    def finish(self):
        if next(self.rows, None) is not None:
            raise InputError(f"{self.path}: more markers than the chunk's {self.count}")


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
    return sum(part[0] for part in parts.values())


def _row(fields, m, marker):
    fields[m] = marker[0]
    return "\t".join(marker[1:4] + fields) + "\n"


def _marker(local, count, path, n):
    try:
        i = int(local)
    except ValueError:
        raise InputError(f"{path} line {n}: marker number '{local}' is not a whole number") from None
    if not 1 <= i <= count:
        raise InputError(f"{path} line {n}: marker {i} outside the chunk's {count} markers")
    return i


def _rows(path, m, count):
    """(line number, fields, local marker number) of every data line of a chunk table
    whose marker column is m."""
    with open(path) as src:
        src.readline()
        for n, line in enumerate(src, start=2):
            fields = line.split()
            if fields:
                if len(fields) < m + 1:
                    raise InputError(f"{path} line {n}: too few columns")
                yield n, fields, _marker(fields[m], count, path, n)


def write_marker_major(f, path, m, markers, table, chunk, npop, fix=None):
    """Rows of one chunk, marker after marker; every marker present the same number of
    times (1, or npop in the frequency tables), in order. markers: the chunk's MarkerWalk.
    fix(fields, marker) changes a row's values before it is written."""
    per_marker = npop if registry.BY_FILE[table].per_marker == "npop" else 1
    expected_rows = markers.count * per_marker
    rows = 0
    for n, fields, i in _rows(path, m, markers.count):
        if i != rows // per_marker + 1:
            raise InputError(f"chunk {chunk}: {table} line {n}: marker {i} where marker {rows // per_marker + 1} "
                             f"was due")
        if fix:
            fix(fields, i)
        f.write(_row(fields, m, markers.get(i)))
        rows += 1
    if rows != expected_rows:
        raise InputError(f"chunk {chunk}: {table} has {rows} rows, {expected_rows} expected "
                         f"({markers.count} markers); delete its directory and run the workflow again")
    markers.finish()
    return rows


def split_groups(path, m, walk, count, table, chunk, groups, open_group, fix=None):
    """Rows of one chunk sorted into one file per group (the leading columns): groups maps
    a key to its file, open_group(k) opens the file of the k-th key; every group reads
    the marker table in step with its rows (walk() starts a MarkerWalk). Returns the rows."""
    seen = {}
    rows = 0
    for n, fields, i in _rows(path, m, count):
        key = tuple(fields[:m])
        walker = seen.get(key)
        due = walker.i + 1 if walker else 1
        if i != due:
            raise InputError(f"chunk {chunk}: {table} line {n}: marker {i} where marker {due} was due")
        if walker is None:
            seen[key] = walker = walk()
        if key not in groups:
            groups[key] = open_group(len(groups))
        if fix:
            fix(fields, i)
        groups[key].write(_row(fields, m, walker.get(i)))
        rows += 1
    for key, walker in seen.items():
        if walker.i != count:
            raise InputError(f"chunk {chunk}: {table} group {' '.join(key)} has {walker.i} markers, "
                             f"{count} expected")
    if seen:
        next(iter(seen.values())).finish()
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
    p.add_argument("--mem-mb", type=int, help="the job's memory (MB): no more workers than it holds")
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
        weights = genome.read_contrasts(a.contrastfile, a.npop) if a.contrastfile else None
        # The pool ends (its jobs stopped) before the scratch folder goes.
        with tempfile.TemporaryDirectory(dir=a.out, prefix=".genome.") as scratch, \
                concurrent.futures.ProcessPoolExecutor(max_workers=workers(a.threads, a.mem_mb)) as pool:
            # Every chunk of every table is a job of its own: the largest table does not
            # hold up the merge on one core. Each chunk table is read once: the jobs of the
            # frequency table keep M_Pstd as they merge it; the tables of genome-wide
            # statistics wait for the genome's scale, which needs every chunk's M_Pstd.
            headers = {t: checked_header(t, os.path.join(dirs[0], t)) for t in tables}
            pstd = {c: os.path.join(scratch, f"pstd{c}.npy") for c in chunks}

            def submit(t, extra=lambda c: {}):
                return {c["chunk"]: pool.submit(merge_chunk, t, headers[t], os.path.join(d, t), c["chunk"],
                                                f"{a.prep}.chunk{c['chunk']}.markers.tsv", c["first"], c["markers"],
                                                a.npop, scratch, **extra(c["chunk"]))
                        for c, d in zip(chunk_list, dirs)}

            parts = {freq: submit(freq, lambda c: {"keep_pstd": pstd[c]})}
            plain = {t: pool.submit(merge_plain, [os.path.join(d, t) for d in dirs], chunks, headers[t],
                                    os.path.join(a.out, merged_name(t)))
                     for t in tables if registry.BY_FILE[t].rows == "run"}
            later = [t for t in tables if t in GENOME_COLUMNS]
            parts.update({t: submit(t) for t in tables if t not in plain and t not in parts and t not in later})
            pairs, mu, sd = genome.scale([j.result()[2] for j in parts[freq].values()])
            parts.update({t: submit(t, lambda c: {"genome_scale": (pstd[c], mu, sd, weights)}) for t in later})
            rows = {t: j.result() for t, j in plain.items()}
            for t, jobs in parts.items():
                rows[t] = assemble(t, headers[t], chunks, {c: j.result() for c, j in jobs.items()}, scratch, a.out)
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
