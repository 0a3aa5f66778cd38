"""Readers of korvane's output tables and of the files that go with them.

korvane writes whitespace-separated text tables, each a header line naming its
columns (except mat_omega.out and covariate.std) and one row per marker, per
(population, marker), per (covariate, marker) or per (contrast, marker). The
workflow merges the tables of its chunks into OUTDIR/merged/<table>.tsv.gz:
tab-separated, gzip-compressed, a header, and the columns chrom, pos, id before
the table's own columns.

Every reader raises TableError with a message that names the file (and the line
when one is at fault); nothing here prints or exits.

Public names (kept stable: the workflow imports them):
  TableError, Table, LAYOUTS, FILE_NAMES
  read_table(path, name=None)       one korvane table or one merged table
  read_omega(path)                  mat_omega.out (or a merged/omega matrix file)
  read_merged(path, name=None)      a merged .tsv.gz table (same as read_table)
  find_table(prefix, name)          path of a run's table, or None
  read_run(prefix)                  every table a run (or a merged folder) holds
  read_markers(path)                the marker table of korvane-prep
  read_popnames(path, npop=None)    population names, one a line
  read_log(path)                    facts from korvane.log
"""

import gzip
import os
import re
import warnings

import numpy as np

from . import registry


class TableError(Exception):
    """A file that cannot be used; the message names the file and the line."""


# The header of each table, by table name: every variant korvane writes (from the
# registry of tables). Columns named in TEXT_COLUMNS hold words; all others hold
# numbers ("na" and fields of asterisks, which korvane writes for a value too wide,
# are read as NaN).
LAYOUTS = registry.LAYOUTS

TEXT_COLUMNS = {"PARAM", "chrom", "id"}

# File name of each table in a korvane run (after the prefix and "_").
FILE_NAMES = registry.FILE_NAMES

MERGED_KEYS = ["chrom", "pos", "id"]

_ASTERISKS = re.compile(rb"\*+")
_NA = re.compile(rb"(?<![A-Za-z])na(?![A-Za-z])")
_MARKER_ROW = re.compile(rb"(?m)^([^\t\n]*)\t([^\t\n]*)\t([^\t\n]*)\t([^\t\n]*)\t"
                         rb"([^\t\n]*)\t([^\t\n\r]*)\r?$")
_MERGED_KEYS = re.compile(rb"(?m)^([^\t\n]*)\t([^\t\n]*)\t([^\t\n]*)\t")


class Table:
    """One table: its name, file, column names and one numpy array per column.

    t["XtXst"] is a float array (int64 for index columns such as MRK, POP,
    COVARIABLE, CONTRAST, I, J and pos; str for chrom, id and PARAM); len(t) is
    the number of rows; t.variant is the header the table was written with.
    """

    is_merged = False

    def __init__(self, name, path, columns, data, variant):
        self.name = name
        self.path = path
        self.columns = list(columns)
        self.data = data
        self.variant = variant

    def __getitem__(self, column):
        try:
            return self.data[column]
        except KeyError:
            raise TableError("%s: no column %s (columns: %s)"
                             % (self.path, column, " ".join(self.columns))) from None

    def __contains__(self, column):
        return column in self.data

    def __len__(self):
        return len(next(iter(self.data.values()))) if self.data else 0

    @property
    def merged(self):
        """True for a workflow table (chrom, pos and id come with it)."""
        return self.is_merged

    def __repr__(self):
        return "Table(%s, %d rows, %s)" % (self.name, len(self), self.path)


INDEX_COLUMNS = {"MRK", "POP", "COVARIABLE", "CONTRAST", "I", "J", "pos"}


def table_name(path):
    """The table name a file name stands for: '.../run_summary_pi_xtx.out' ->
    'summary_pi_xtx', '.../merged/summary_pi_xtx.tsv.gz' -> 'summary_pi_xtx'."""
    base = os.path.basename(path)
    for suffix in (".tsv.gz", ".tsv", ".out", ".std"):
        if base.endswith(suffix):
            base = base[: -len(suffix)]
            break
    if base.endswith("covariate"):
        return "covariate_std"
    # Longest name first: "summary_pij" is a suffix of nothing else, but
    # "summary_betai" is a prefix of "summary_betai_reg".
    for name in sorted(list(LAYOUTS) + ["mat_omega"], key=len, reverse=True):
        if base == name or base.endswith("_" + name):
            return name
    raise TableError("%s: not a korvane table (file name not recognised)" % path)


def _open_bytes(path):
    try:
        if path.endswith(".gz"):
            with gzip.open(path, "rb") as f:
                return f.read()
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        raise TableError("%s: file not found" % path) from None
    except (OSError, EOFError) as err:
        raise TableError("%s: cannot be read (%s)" % (path, err)) from None


def _parse_numbers(path, body, nrows, ncol, first_line):
    """nrows rows of ncol numbers from body (bytes: rows ending in line ends,
    fields separated by blanks or tabs); line numbers in messages count from
    first_line. Fields of asterisks and 'na' become NaN."""
    if nrows == 0:
        return np.empty((0, ncol))
    if b"*" in body:
        body = _ASTERISKS.sub(b"nan", body)
    if b"na" in body:
        body = _NA.sub(b"nan", body)
    with warnings.catch_warnings():
        # A field that is not a number ends the parse early; the count shows it.
        warnings.simplefilter("ignore", DeprecationWarning)
        values = np.fromstring(body, sep=" ")
    if values.size == nrows * ncol:
        return values.reshape(nrows, ncol)
    _locate_fault(path, body, ncol, first_line)
    raise TableError("%s: cannot be read as a table of numbers" % path)  # not reached


def _locate_fault(path, body, ncol, first_line):
    """Raise TableError naming the first line that is not ncol numbers."""
    lines = body.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    for k, line in enumerate(lines):
        parts = line.split()
        if len(parts) != ncol:
            raise TableError("%s: line %d: %d fields, expected %d%s"
                             % (path, first_line + k, len(parts), ncol,
                                " (file truncated?)" if k == len(lines) - 1 else ""))
        for p in parts:
            try:
                float(p)
            except ValueError:
                raise TableError("%s: line %d: '%s' is not a number"
                                 % (path, first_line + k, p.decode("latin-1"))) from None


def _split_lines(raw):
    lines = raw.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return [ln[:-1] if ln.endswith(b"\r") else ln for ln in lines]


def _check_complete(path, raw):
    """Every table korvane or the workflow writes ends with a line end; a file
    that does not was cut short."""
    if raw and not raw.endswith(b"\n"):
        nlines = raw.count(b"\n") + 1
        raise TableError("%s: line %d: last line is not complete (file truncated?)"
                         % (path, nlines))


def _header_and_body(path, sep=None):
    """(header fields, the bytes after the header line) of a complete, non-empty
    file; fields split at sep (tab) or at blanks when sep is None."""
    raw = _open_bytes(path)
    if not raw or raw.isspace():
        raise TableError("%s: file is empty" % path)
    _check_complete(path, raw)
    cut = raw.index(b"\n")
    header = raw[:cut].decode("utf-8", "replace").rstrip("\r")
    return (header.split(sep) if sep else header.split()), raw[cut + 1:]


def _match_header(path, name, header_fields):
    for variant in LAYOUTS[name]:
        if header_fields == variant.split():
            return variant
    raise TableError("%s: line 1: header '%s' is not a header of %s (expected %s)"
                     % (path, " ".join(header_fields), name,
                        " or ".join("'%s'" % v for v in LAYOUTS[name])))


def _columns_to_data(path, columns, values, first_line):
    """One array per column; index columns must hold whole numbers (a line
    with a field too many or too few shifts the fields and shows here)."""
    data = {}
    for k, col in enumerate(columns):
        if col in INDEX_COLUMNS:
            v = values[:, k]
            bad = np.flatnonzero(~np.isfinite(v) | (v != np.floor(v)) | (v < 1))
            if len(bad):
                raise TableError("%s: line %d: %s '%s' is not a whole number (fields "
                                 "missing or in excess?)" % (path, first_line + bad[0], col,
                                                             _fmt_number(v[bad[0]])))
            data[col] = v.astype(np.int64)
        else:
            data[col] = values[:, k]
    return data


def _fmt_number(v):
    return "%g" % v


def read_table(path, name=None, keys=True):
    """Read one korvane table (.out) or one merged workflow table (.tsv.gz, .tsv).

    name is the table name (a key of LAYOUTS); by default it is taken from the
    file name. keys=False skips the chrom, pos and id columns of a merged table
    (faster when another table gives them). Raises TableError for a missing,
    empty, truncated or foreign file.
    """
    path = str(path)
    if name is None:
        name = table_name(path)
    if name == "mat_omega":
        raise TableError("%s: read Omega matrices with read_omega" % path)
    if name == "covariate_std":
        raise TableError("%s: covariate.std has no header; not a summary table" % path)
    if name not in LAYOUTS:
        raise TableError("%s: unknown table %s" % (path, name))
    if ".tsv" in os.path.basename(path):
        return _read_merged(path, name, keys)
    header, body = _header_and_body(path)
    variant = _match_header(path, name, header)
    nrows = body.count(b"\n")
    if name == "summary_beta_params":
        params, values = [], []
        for k, ln in enumerate(_split_lines(body)):
            parts = ln.split()
            if len(parts) != 3:
                raise TableError("%s: line %d: %d fields, expected 3" % (path, k + 2, len(parts)))
            params.append(parts[0].decode("latin-1"))
            values.append(b" ".join(parts[1:]) + b"\n")
        nums = _parse_numbers(path, b"".join(values), len(values), 2, 2)
        data = {"PARAM": np.array(params, dtype=str), "Mean": nums[:, 0], "SD": nums[:, 1]}
        return Table(name, path, header, data, variant)
    if nrows == 0:
        raise TableError("%s: header only, no rows (run stopped early?)" % path)
    values = _parse_numbers(path, body, nrows, len(header), 2)
    return Table(name, path, header, _columns_to_data(path, header, values, 2), variant)


def _read_merged(path, name, keys=True):
    header, body = _header_and_body(path, "\t")
    if header[0] == "chunk" and name in PER_CHUNK:
        return _read_per_chunk(path, name, header, body)
    if header[:3] != MERGED_KEYS:
        raise TableError("%s: line 1: a merged table starts with the columns chrom, pos, id "
                         "(found '%s')" % (path, " ".join(header[:3])))
    own = header[3:]
    variant = _match_header(path, name, own)
    nrows = body.count(b"\n")
    if nrows == 0:
        raise TableError("%s: header only, no rows" % path)
    data = {}
    if keys:
        found = _MERGED_KEYS.findall(body)
        if len(found) == nrows:
            chrom, pos, ids = zip(*found)
            del found
            try:
                data["pos"] = np.array(pos, dtype=np.int64)
            except ValueError:
                bad = next(k for k, p in enumerate(pos) if not p.strip().isdigit())
                raise TableError("%s: line %d: position '%s' is not a whole number"
                                 % (path, bad + 2, pos[bad].decode("latin-1"))) from None
            if b"" in chrom:
                raise TableError("%s: line %d: empty chromosome name" % (path, chrom.index(b"") + 2))
            data["chrom"] = _text(chrom)
            data["id"] = _text(ids)
            del chrom, pos, ids
    numbers = _blank_keys(path, body, nrows, len(header))
    if keys and "pos" not in data:
        raise TableError("%s: the chrom, pos and id columns cannot be read" % path)
    del body
    values = _parse_numbers(path, numbers, nrows, len(own), 2)
    table = Table(name, path, (MERGED_KEYS if keys else []) + own,
                  {**data, **_columns_to_data(path, own, values, 2)}, variant)
    table.is_merged = True
    table.file_rows = nrows
    return table


# Tables with rows per run (per covariate, parameter or population): the workflow
# merges them as one block per chunk after a column chunk; the report combines the
# chunks as the registry says (DIC terms are sums over markers and so add up over
# chunks, the others are averaged per key).
PER_CHUNK = {s.name for s in registry.SPECS if s.rows == "run"}


def _read_per_chunk(path, name, header, body):
    entry = registry.BY_NAME[name]
    own = header[1:]
    variant = _match_header(path, name, own)
    rows = [ln.split(b"\t") for ln in _split_lines(body) if ln.strip()]
    if not rows:
        raise TableError("%s: header only, no rows" % path)
    for k, r in enumerate(rows):
        if len(r) != len(header):
            raise TableError("%s: line %d: %d fields, expected %d"
                             % (path, k + 2, len(r), len(header)))
    text = [c for c in own if c in TEXT_COLUMNS]
    numeric = [c for c in own if c not in TEXT_COLUMNS]
    pos = [header.index(c) for c in numeric]
    numbers = b"\n".join(b" ".join([r[0]] + [r[j] for j in pos]) for r in rows) + b"\n"
    values = _parse_numbers(path, numbers, len(rows), len(pos) + 1, 2)
    chunk = values[:, 0]
    bad = np.flatnonzero(~np.isfinite(chunk) | (chunk != np.floor(chunk)) | (chunk < 1))
    if len(bad):
        raise TableError("%s: line %d: chunk '%s' is not a whole number" % (path, bad[0] + 2,
                                                                          _fmt_number(chunk[bad[0]])))
    cols = {c: values[:, k + 1] for k, c in enumerate(numeric)}
    for c in text:
        cols[c] = np.array([r[header.index(c)].decode("utf-8", "replace") for r in rows], dtype=str)
    chunks = list(dict.fromkeys(chunk.astype(np.int64).tolist()))
    if entry.combine == "sum":
        data = {c: cols[c].sum(keepdims=True) for c in own}
    else:
        keys = [tuple(cols[c][i] for c in entry.keys) for i in range(len(rows))]
        order = list(dict.fromkeys(keys))
        per_chunk = {}
        for i, key in enumerate(keys):
            per_chunk.setdefault(key, []).append(i)
        for key in order:
            if len(per_chunk[key]) != len(chunks):
                raise TableError("%s: %s %s is in %d of the %d chunks (every chunk writes every one)"
                                 % (path, " ".join(entry.keys), " ".join(str(_key_text(x)) for x in key),
                                    len(per_chunk[key]), len(chunks)))
        data, ranges = {}, {}
        for c in own:
            if c in entry.keys:
                column = np.array([key[entry.keys.index(c)] for key in order])
                data[c] = column if c in TEXT_COLUMNS else column.astype(np.int64)
            else:
                data[c] = np.array([np.mean(cols[c][per_chunk[key]]) for key in order])
                ranges[c] = (np.array([np.min(cols[c][per_chunk[key]]) for key in order]),
                             np.array([np.max(cols[c][per_chunk[key]]) for key in order]))
    table = Table(name, path, own, data, variant)
    table.is_merged = True
    table.chunks = len(chunks)
    table.file_rows = len(rows)
    # The lowest and highest value of the chunks, per number column ("mean" tables).
    table.ranges = ranges if entry.combine != "sum" else {}
    return table


def _key_text(x):
    return int(x) if isinstance(x, float) and x == int(x) else x


def _blank_keys(path, body, nrows, ncol):
    """body with the chrom, pos and id fields of every line turned into blanks,
    after checking that every line has ncol tab-separated fields."""
    b = np.frombuffer(body, dtype=np.uint8)
    ends = np.flatnonzero(b == 10)
    tabs = np.flatnonzero(b == 9)
    starts = np.r_[0, ends[:-1] + 1]
    first_tab = np.searchsorted(tabs, starts)
    per_line = np.diff(np.r_[first_tab, len(tabs)])
    bad = np.flatnonzero(per_line != ncol - 1)
    if len(bad):
        raise TableError("%s: line %d: %d fields, expected %d"
                         % (path, bad[0] + 2, per_line[bad[0]] + 1, ncol))
    key_end = tabs[first_tab + 2] + 1          # just after the third tab
    mask = np.zeros(len(b) + 1, dtype=np.int8)
    mask[starts] += 1        # starts and ends are distinct: plain indexing adds once
    mask[key_end] -= 1
    out = b.copy()
    out[np.cumsum(mask[:-1], dtype=np.int8) > 0] = 32
    return out.tobytes()


def read_calibrated(path, nsnp):
    """Empirical p-values of the markers from pseudo-observed data: the
    workflow's calibration/xtx_calibrated.tsv.gz (chrom, pos, id, MRK, M_XtX,
    pod_pvalue, ...). Returns pod_pvalue by marker (index MRK - 1)."""
    path = str(path)
    header, body = _header_and_body(path, "\t")
    if header[:3] != MERGED_KEYS or "MRK" not in header or "pod_pvalue" not in header:
        raise TableError("%s: line 1: columns chrom, pos, id, ..., MRK, ..., pod_pvalue expected"
                         % path)
    nrows = body.count(b"\n")
    if nrows != nsnp:
        raise TableError("%s: %d markers, but the run has %d" % (path, nrows, nsnp))
    values = _parse_numbers(path, _blank_keys(path, body, nrows, len(header)), nrows,
                            len(header) - 3, 2)
    mrk = values[:, header.index("MRK") - 3]
    if not np.array_equal(mrk, np.arange(1, nsnp + 1)):
        raise TableError("%s: markers not numbered 1..%d in order" % (path, nsnp))
    return values[:, header.index("pod_pvalue") - 3]


def read_merged(path, name=None):
    """Read one merged workflow table OUTDIR/merged/<table>.tsv.gz."""
    return read_table(path, name)


def read_omega(path):
    """The posterior mean of Omega from mat_omega.out: a square npop x npop array.

    Also reads the same matrix written tab-separated, or gzip-compressed.
    Raises TableError when the file is missing, empty, not square, holds a value
    that is not a finite number, or is not symmetric to its printed precision.
    """
    path = str(path)
    raw = _open_bytes(path)
    if not raw or raw.isspace():
        raise TableError("%s: file is empty" % path)
    _check_complete(path, raw)
    lines = [ln for ln in _split_lines(raw) if ln.strip()]
    npop = len(lines)
    mat = _parse_numbers(path, b"\n".join(lines) + b"\n", npop, npop, 1)
    bad = np.argwhere(~np.isfinite(mat))
    if len(bad):
        i, j = bad[0]
        raise TableError("%s: line %d: value %d is not a finite number" % (path, i + 1, j + 1))
    if np.max(np.abs(mat - mat.T)) > 2e-6 * max(1.0, np.max(np.abs(mat))):
        raise TableError("%s: the matrix is not symmetric" % path)
    return mat


def find_table(prefix, name):
    """Path of table `name` of a run, or None when the run did not write it.

    prefix is what was given to korvane's -outprefix (the file is prefix_<file>);
    a directory (ending in '/' or existing) is searched for <file> itself and for
    the merged form <name>.tsv.gz.
    """
    prefix = str(prefix)
    fname = FILE_NAMES[name]
    candidates = []
    if prefix.endswith(os.sep) or os.path.isdir(prefix):
        candidates += [os.path.join(prefix, name + ".tsv.gz"), os.path.join(prefix, fname)]
        if name == "mat_omega":
            # The workflow keeps the Omega it handed on beside merged/, in omega/.
            parent = os.path.dirname(os.path.normpath(prefix))
            candidates += [os.path.join(parent, "omega", "omega_pooled.txt"),
                           os.path.join(parent, "omega", "mat_omega.out")]
    else:
        candidates.append(prefix + "_" + fname)
    for c in candidates:
        if os.path.isfile(c):
            return c
    return None


def find_log(prefix):
    """Path of the run log of a run, or None. For the workflow's merged/ folder,
    the log of its first chunk (every chunk runs the same mode and chain)."""
    prefix = str(prefix)
    if prefix.endswith(os.sep) or os.path.isdir(prefix):
        parent = os.path.dirname(os.path.normpath(prefix))
        for c in (os.path.join(prefix, "korvane.log"),
                  os.path.join(parent, "chunks", "chunk1", "korvane.log")):
            if os.path.isfile(c):
                return c
        return None
    c = prefix + "_korvane.log"
    return c if os.path.isfile(c) else None


class Run:
    """The tables of one korvane run (or of one merged folder).

    tables maps a table name to its Table; omega is the mean Omega (or None);
    log is the dict of read_log (empty without a log).
    """

    def __init__(self, prefix, tables, omega, omega_path, log):
        self.prefix = prefix
        self.tables = tables
        self.omega = omega
        self.omega_path = omega_path
        self.log = log

    def get(self, name):
        return self.tables.get(name)

    def __contains__(self, name):
        return name in self.tables

    @property
    def nsnp(self):
        return len(self.tables["summary_pi_xtx"])

    @property
    def merged(self):
        return self.tables["summary_pi_xtx"].merged


def read_run(prefix):
    """Every table of the run written with -outprefix `prefix` (or of a merged
    folder). summary_pi_xtx must be there; summary_pij and summary_yij_pij (the
    largest tables, npop rows per marker) are not read. Checks every table's rows
    and shape against the others and against the run log (markers, populations,
    covariates, contrasts) and, in a merged folder, against the merge's list of
    tables (tables.tsv) and the workflow's chunk list."""
    prefix = str(prefix)
    pi_path = find_table(prefix, "summary_pi_xtx")
    if pi_path is None:
        where = prefix if (prefix.endswith(os.sep) or os.path.isdir(prefix)) else prefix + "_"
        raise TableError("%s: no summary_pi_xtx table found (expected %s); is this a "
                         "korvane -outprefix or a workflow merged/ folder?"
                         % (prefix, where + ("summary_pi_xtx.out" if not where.endswith("_")
                                             else "summary_pi_xtx.out")))
    manifest = read_manifest(prefix)
    if manifest is not None:
        _check_listed(prefix, manifest)
    tables = {"summary_pi_xtx": read_table(pi_path, "summary_pi_xtx")}
    for name in RUN_TABLES:
        path = find_table(prefix, name)
        if path is not None:
            tables[name] = read_table(path, name, keys=False)
    omega_path = find_table(prefix, "mat_omega")
    omega = read_omega(omega_path) if omega_path else None
    log_path = find_log(prefix)
    log = read_log(log_path) if log_path else {}
    found = set(tables) | ({"mat_omega"} if omega is not None else set())
    for words, name in EXPECTED_BY_LOG:
        said = next((m for m in log.get("models", []) if m.startswith(words)), None)
        if said and name not in found:
            raise TableError("%s: no %s table, but the run log %s says '%s' (run stopped "
                             "before writing its tables, or files lost?)"
                             % (prefix, name, log_path, said))
    if manifest is not None:
        _check_manifest(prefix, manifest, tables)
    _check_run(prefix, tables, omega, omega_path, log, log_path)
    return Run(prefix, tables, omega, omega_path, log)


def read_manifest(prefix):
    """{file: rows} from tables.tsv, the merge's list of the tables it wrote, in a
    merged folder; None elsewhere."""
    path = os.path.join(prefix, "tables.tsv")
    if not os.path.isdir(prefix) or not os.path.isfile(path):
        return None
    header, body = _header_and_body(path, "\t")
    if header != ["table", "file", "rows"]:
        raise TableError("%s: line 1: header 'table file rows' expected" % path)
    out = {}
    for k, ln in enumerate(_split_lines(body)):
        parts = ln.decode("utf-8", "replace").split("\t")
        if len(parts) != 3 or not parts[2].isdigit():
            raise TableError("%s: line %d: a table, its file and its row count expected" % (path, k + 2))
        out[parts[1]] = int(parts[2])
    return out


def _check_listed(prefix, manifest):
    """Every merged table of the folder is one the merge listed."""
    listed = os.path.join(prefix, "tables.tsv")
    for f in sorted(os.listdir(prefix)):
        if f.endswith(".tsv.gz") and f not in manifest:
            raise TableError("%s: not among the tables the merge wrote (%s): a table of an "
                             "earlier run? Delete it or merge again" % (os.path.join(prefix, f), listed))


def _check_manifest(prefix, manifest, tables):
    """Every table the merge listed is there, with the rows it wrote."""
    listed = os.path.join(prefix, "tables.tsv")
    for f, rows in manifest.items():
        path = os.path.join(prefix, f)
        if not os.path.isfile(path):
            raise TableError("%s: missing, but %s lists it" % (path, listed))
        t = tables.get(f[:-len(".tsv.gz")] if f.endswith(".tsv.gz") else f)
        if t is not None and t.path == path and getattr(t, "file_rows", rows) != rows:
            raise TableError("%s: %d rows, but the merge wrote %d (%s): the file was cut or changed "
                             "after the merge" % (path, t.file_rows, rows, listed))


def _first_bad(values, expected):
    bad = np.flatnonzero(values != expected)
    return int(bad[0]) if len(bad) else None


def _check_run(prefix, tables, omega, omega_path, log, log_path):
    pi = tables["summary_pi_xtx"]
    nsnp = len(pi)
    k = _first_bad(pi["MRK"], np.arange(1, nsnp + 1))
    if k is not None:
        raise TableError("%s: line %d: marker %d where marker %d was due (rows missing, repeated "
                         "or out of order)" % (pi.path, k + 2, pi["MRK"][k], k + 1))
    if not pi.merged and "nsnp" in log and log["nsnp"] != nsnp:
        raise TableError("%s: %d markers, but the run log %s says %d (file cut short, or a table "
                         "of another run?)" % (pi.path, nsnp, log_path, log["nsnp"]))
    if pi.merged:
        total = _workflow_markers(prefix)
        if total is not None and total[0] != nsnp:
            raise TableError("%s: %d markers, but the workflow's chunk list %s has %d"
                             % (pi.path, nsnp, total[1], total[0]))
    npop = log.get("npop")
    groups = {"summary_contrast": ("CONTRAST", "ncontrast", "contrasts"),
              "summary_betai": ("COVARIABLE", "ncov", "covariates"),
              "summary_betai_reg": ("COVARIABLE", "ncov", "covariates")}
    for name, (col, key, what) in groups.items():
        t = tables.get(name)
        if t is None:
            continue
        ngroups = len(np.unique(t[col]))
        if key in log and ngroups != log[key]:
            raise TableError("%s: %d %s, but the run log %s says %d (a table of another run?)"
                             % (t.path, ngroups, what, log_path, log[key]))
        if len(t) != ngroups * nsnp:
            raise TableError("%s: %d rows, but %d %s x the %d markers of %s make %d (file cut short, "
                             "or a table of another run?)" % (t.path, len(t), ngroups, what, nsnp,
                                                               pi.path, ngroups * nsnp))
        expected = np.tile(np.arange(1, nsnp + 1), ngroups)
        k = _first_bad(t["MRK"], expected)
        if k is not None:
            raise TableError("%s: line %d: marker %d where marker %d was due (%s has %d markers)"
                             % (t.path, k + 2, t["MRK"][k], expected[k], pi.path, nsnp))
    if omega is not None and npop is not None and omega.shape[0] != npop:
        raise TableError("%s: a %dx%d matrix, but the run log %s says %d populations (Omega of "
                         "another run?)" % (omega_path, omega.shape[0], omega.shape[0], log_path, npop))
    ncov = log.get("ncov")
    for name, per in (("summary_tau", 1), ("summary_Pdelta", 1), ("predcov", npop)):
        t = tables.get(name)
        if t is None or ncov is None or per is None:
            continue
        if len(t) != ncov * per:
            raise TableError("%s: %d rows, but the run log %s says %d covariates%s"
                             % (t.path, len(t), log_path, ncov,
                                " x %d populations" % per if per > 1 else ""))
    bp = tables.get("summary_beta_params")
    if bp is not None and sorted(bp["PARAM"]) != ["a_beta_pi", "b_beta_pi"]:
        raise TableError("%s: the rows a_beta_pi and b_beta_pi expected, found %s"
                         % (bp.path, " ".join(bp["PARAM"])))


def _workflow_markers(prefix):
    """(markers, path) from the workflow's chunk list beside a merged folder, or None."""
    parent = os.path.dirname(os.path.normpath(prefix))
    path = os.path.join(parent, "prep", "data.chunks.tsv")
    if not os.path.isfile(path):
        return None
    header, body = _header_and_body(path, "\t")
    if "markers" not in header:
        raise TableError("%s: line 1: no column markers" % path)
    col = header.index("markers")
    total = 0
    for k, ln in enumerate(_split_lines(body)):
        parts = ln.split(b"\t")
        try:
            total += int(parts[col])
        except (IndexError, ValueError):
            raise TableError("%s: line %d: no marker count" % (path, k + 2)) from None
    return total, path


# A mode line of the run log and the table that mode writes.
EXPECTED_BY_LOG = registry.EXPECTED_BY_LOG
# The tables read_run reads besides summary_pi_xtx: every table with a header but the
# population-frequency tables (npop rows per marker, the largest of all).
RUN_TABLES = [s.name for s in registry.SPECS
              if s.headers and s.per_marker == 1 and s.name != "summary_pi_xtx"]


def read_markers(path, nsnp=None):
    """The marker table written by korvane-prep: tab-separated with the header
    index, chrom, pos, id, ref, alt and one row per marker in korvane's order.

    Returns a dict of arrays: chrom (str), pos (int64), id (str), ref, alt.
    With nsnp given, raises TableError when the table has another length.
    """
    path = str(path)
    header, body = _header_and_body(path, "\t")
    expected = MARKER_HEADER
    if header != expected:
        raise TableError("%s: line 1: header '%s' is not that of a marker table (expected '%s')"
                         % (path, "\t".join(header), "\t".join(expected)))
    nrows = body.count(b"\n")
    if nrows == 0:
        raise TableError("%s: header only, no markers" % path)
    rows = _MARKER_ROW.findall(body)
    index = pos = None
    if len(rows) == nrows:
        index, chrom, pos, ids, ref, alt = zip(*rows)
        del rows
        try:
            index = np.array(index, dtype=np.int64)
            pos = np.array(pos, dtype=np.int64)
        except ValueError:
            index = None
    if index is None or not np.array_equal(index, np.arange(1, nrows + 1)) or np.any(pos < 0):
        _locate_marker_fault(path, body)
    if b"" in chrom:
        raise TableError("%s: line %d: empty chromosome name" % (path, chrom.index(b"") + 2))
    if nsnp is not None and nrows != nsnp:
        raise TableError("%s: %d markers, but the run has %d (marker table of another data set?)"
                         % (path, nrows, nsnp))
    return {"chrom": _text(chrom), "pos": pos, "id": _text(ids), "ref": _text(ref),
            "alt": _text(alt)}


MARKER_HEADER = ["index", "chrom", "pos", "id", "ref", "alt"]


def iter_markers(path, first=1):
    """The rows of a marker table one at a time, as lists of six strings (index,
    chrom, pos, id, ref, alt), checked as read_markers checks them: memory does not
    grow with the table. The indices run on from `first` (a chunk's table holds the
    global numbers of its markers)."""
    path = str(path)
    try:
        f = open(path, encoding="utf-8", errors="replace", newline="")
    except OSError as err:
        raise TableError("%s: cannot be read (%s)" % (path, err.strerror)) from None
    with f:
        header = f.readline().rstrip("\r\n").split("\t")
        if header != MARKER_HEADER:
            raise TableError("%s: line 1: header '%s' is not that of a marker table (expected '%s')"
                             % (path, "\t".join(header), "\t".join(MARKER_HEADER)))
        n = 1
        for n, line in enumerate(f, start=2):
            if not line.endswith("\n"):
                raise TableError("%s: line %d: last line is not complete (file truncated?)" % (path, n))
            parts = line.rstrip("\r\n").split("\t")
            if len(parts) != 6:
                raise TableError("%s: line %d: %d fields, expected 6" % (path, n, len(parts)))
            if parts[0] != str(first + n - 2):
                raise TableError("%s: line %d: index '%s', expected %d" % (path, n, parts[0], first + n - 2))
            if not parts[1]:
                raise TableError("%s: line %d: empty chromosome name" % (path, n))
            if not parts[2].isdigit():
                raise TableError("%s: line %d: position '%s' is not a whole number" % (path, n, parts[2]))
            yield parts
        if n == 1:
            raise TableError("%s: header only, no markers" % path)


def _text(fields):
    """A str array of byte fields (UTF-8; an undecodable byte becomes U+FFFD)."""
    arr = np.array(fields)
    try:
        return arr.astype(str)
    except UnicodeDecodeError:
        return np.char.decode(arr, "utf-8", "replace")


def _locate_marker_fault(path, body):
    for k, ln in enumerate(_split_lines(body)):
        parts = ln.split(b"\t")
        if len(parts) != 6:
            raise TableError("%s: line %d: %d fields, expected 6" % (path, k + 2, len(parts)))
        if not parts[0].isdigit() or int(parts[0]) != k + 1:
            raise TableError("%s: line %d: index '%s', expected %d"
                             % (path, k + 2, parts[0].decode("latin-1"), k + 1))
        if not parts[2].isdigit():
            raise TableError("%s: line %d: position '%s' is not a whole number"
                             % (path, k + 2, parts[2].decode("latin-1")))
    raise TableError("%s: cannot be read as a marker table" % path)


def read_popnames(path, npop=None, what="population"):
    """Population names, line j the name of population j (blank lines at the end
    are ignored). With npop given, raises TableError when the count differs.
    what names the things named in messages (also "covariate")."""
    path = str(path)
    raw = _open_bytes(path)
    _check_complete(path, raw)
    names = [ln.decode("utf-8", "replace").strip() for ln in _split_lines(raw)]
    while names and not names[-1]:
        names.pop()
    if not names:
        raise TableError("%s: file is empty" % path)
    for k, n in enumerate(names):
        if not n:
            raise TableError("%s: line %d: empty %s name" % (path, k + 1, what))
    if npop is not None and len(names) != npop:
        raise TableError("%s: %d %s names, but the run has %d %ss"
                         % (path, len(names), what, npop, what))
    return names


_WARNING = re.compile(r"\b(?:WARNING|[Ww]arning|Note:)")


def warning_lines(text):
    """korvane's warnings and notes in a screen output or a run log, one per line, as
    the page shows them: lines naming a warning or a note (the progress bar rewrites
    its line with carriage returns: each state counts as a line), without the note on
    the progress bars."""
    out = []
    for line in text.replace("\r", "\n").split("\n"):
        line = line.strip()
        if line and _WARNING.search(line) and "progress bars" not in line:
            out.append(line)
    return out


_LOG_NUMBER = r"\s*=\s*([-+0-9.eE]+|\*+|NaN|Infinity)"


def read_log(path):
    """Facts from a run log (korvane.log): a dict with the keys that were found:

    command (str), nsnp, npop, nind (int), genotype_file, models (list of the
    '(*)'/'->' model lines), nval, thin, burnin, npilot, pilotlength, seed (int),
    acceptance (dict: name -> final rate), warnings (warning_lines of the log),
    ncov, ncontrast (int, in the covariate and contrast modes), running_time (str).
    """
    path = str(path)
    try:
        with open(path, "r", encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError as err:
        raise TableError("%s: cannot be read (%s)" % (path, err)) from None
    lines = text.splitlines()
    out = {"models": [], "warnings": warning_lines(text), "acceptance": {}}
    for k, ln in enumerate(lines):
        if ln.startswith("Running Korvane") and k + 1 < len(lines):
            out["command"] = lines[k + 1].strip()
        s = ln.strip()
        if s.startswith("(*)") or s.startswith("->"):
            out["models"].append(s.lstrip("(*)-> ").strip())
        if "Running Time" in s and "Remaining" not in s:
            out["running_time"] = s.split(":", 1)[-1].strip()
        m = re.match(r"\s*Mean Final Acceptance Rate (.+?)" + _LOG_NUMBER, ln)
        if m:
            out["acceptance"][m.group(1).strip()] = _to_float(m.group(2))
    keys = {
        "nsnp": r"No of Markers", "npop": r"No of Populations", "nind": r"No of Individuals",
        "nval": r"Nb\. of sampled parameter values", "thin": r"Thinning Rate",
        "burnin": r"Burn in Period Length", "npilot": r"Max Number of Pilot runs",
        "pilotlength": r"Pilot run Length", "seed": r"R\.N\.G\. seed",
    }
    for key, label in keys.items():
        m = re.search(r"^\s*" + label + r"\s*=\s*(\d+)", text, re.M)
        if m:
            out[key] = int(m.group(1))
    m = re.search(r"Covariate Mode with\s+(\d+) covariates", text)
    if m:
        out["ncov"] = int(m.group(1))
    m = re.search(r"ncontrast\s*=\s*(\d+)", text)
    if m:
        out["ncontrast"] = int(m.group(1))
    m = re.search(r"^\s*Genotype File name\s*=\s*(\S+)", text, re.M)
    if m:
        out["genotype_file"] = m.group(1)
    return out


def _to_float(s):
    try:
        return float(s)
    except ValueError:
        return float("nan")
