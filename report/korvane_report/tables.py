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


class TableError(Exception):
    """A file that cannot be used; the message names the file and the line."""


# The header of each table, by table name: every variant korvane writes. Columns
# named in TEXT_COLUMNS hold words; all others hold numbers ("na" and fields of
# asterisks, which korvane writes for a value too wide, are read as NaN).
LAYOUTS = {
    "summary_pi_xtx": [
        "MRK M_P SD_P M_XtX SD_XtX XtXst log10(1/pval)",
        "MRK M_P SD_P M_XtX SD_XtX XtXst log10(1/pval) M_Y SD_Y",
    ],
    "summary_pij": ["POP MRK M_P SD_P M_Pstd SD_Pstd"],
    "summary_yij_pij": ["POP MRK M_Y SD_Y M_P SD_P M_Pstd SD_Pstd"],
    "summary_lda_omega": [
        "I J M_lda_ij SD_lda_ij M_omega_ij SD_omega_ij",
        "POP M_cj SD_cj DELTA_C ACC_C",
    ],
    "summary_beta_params": ["PARAM Mean SD"],
    "DIC": ["bar(D) pD DIC LPML"],
    "summary_contrast": ["CONTRAST MRK M_C2 SD_C2 C2_std log10(1/pval)"],
    "summary_betai": [
        "COVARIABLE MRK M_Beta SD_Beta AccRateB DeltaB eBPmc",
        "COVARIABLE MRK M_Beta SD_Beta KLD logBPval",
        "COVARIABLE MRK M_Beta SD_Beta PIP BF(dB)",
    ],
    "summary_tau": ["COVARIABLE M_Tau SD_tau"],
    "summary_Pdelta": ["COVARIABLE M_P SD_P"],
    "predcov": ["COVARIABLE POP M_cov SD_cov"],
    "summary_betai_reg": [
        "COVARIABLE MRK M_Pearson SD_Pearson M_Spearman SD_Spearman BF(dB) Beta_is SD_Beta_is eBPis",
    ],
}

TEXT_COLUMNS = {"PARAM", "chrom", "id"}

# File name of each table in a korvane run (after the prefix and "_").
FILE_NAMES = {name: name + ".out" for name in LAYOUTS}
FILE_NAMES["mat_omega"] = "mat_omega.out"
FILE_NAMES["covariate_std"] = "covariate.std"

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
    return table


# Tables with one row (or one per covariate or parameter) per run. The workflow
# merges them as one block per chunk after a column chunk; the report combines
# the chunks: DIC terms are sums over markers and so add up over chunks, the
# others are averaged.
PER_CHUNK = {"DIC", "summary_beta_params", "summary_Pdelta", "summary_tau"}


def _read_per_chunk(path, name, header, body):
    own = header[1:]
    variant = _match_header(path, name, own)
    rows = [ln.split(b"\t") for ln in _split_lines(body) if ln.strip()]
    if not rows:
        raise TableError("%s: header only, no rows" % path)
    for k, r in enumerate(rows):
        if len(r) != len(header):
            raise TableError("%s: line %d: %d fields, expected %d"
                             % (path, k + 2, len(r), len(header)))
    key = own[0]
    text = key == "PARAM"
    keys = [r[1].decode("latin-1") for r in rows]
    first = 2 if text else 1
    numbers = b"\n".join(b" ".join(r[first:]) for r in rows) + b"\n"
    values = _parse_numbers(path, numbers, len(rows), len(header) - first, 2)
    chunks = _parse_numbers(path, b"\n".join(r[0] for r in rows) + b"\n", len(rows), 1, 2)
    nchunks = len(np.unique(chunks))
    if name == "DIC":
        data = {c: values[:, k].sum(keepdims=True) for k, c in enumerate(own)}
    else:
        order = list(dict.fromkeys(keys))
        sel = [np.array([kk == u for kk in keys]) for u in order]
        data = {c: np.array([values[m, k - (first - 1)].mean() for m in sel])
                for k, c in enumerate(own) if k >= first - 1}
        data[key] = np.array(order) if text else np.array(order, dtype=float).astype(np.int64)
    table = Table(name, path, own, data, variant)
    table.is_merged = True
    table.chunks = nchunks
    return table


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
    largest tables, npop rows per marker) are not read. Checks that the tables
    agree on the number of markers."""
    prefix = str(prefix)
    pi_path = find_table(prefix, "summary_pi_xtx")
    if pi_path is None:
        where = prefix if (prefix.endswith(os.sep) or os.path.isdir(prefix)) else prefix + "_"
        raise TableError("%s: no summary_pi_xtx table found (expected %s); is this a "
                         "korvane -outprefix or a workflow merged/ folder?"
                         % (prefix, where + ("summary_pi_xtx.out" if not where.endswith("_")
                                             else "summary_pi_xtx.out")))
    tables = {"summary_pi_xtx": read_table(pi_path, "summary_pi_xtx")}
    nsnp = len(tables["summary_pi_xtx"])
    for name in ("summary_beta_params", "DIC", "summary_lda_omega", "summary_contrast",
                 "summary_betai", "summary_tau", "summary_Pdelta", "predcov",
                 "summary_betai_reg"):
        path = find_table(prefix, name)
        if path is not None:
            tables[name] = read_table(path, name, keys=False)
    for name in ("summary_contrast", "summary_betai", "summary_betai_reg"):
        t = tables.get(name)
        if t is not None and len(t) % nsnp != 0:
            raise TableError("%s: %d rows, not a multiple of the %d markers of %s"
                             % (t.path, len(t), nsnp, pi_path))
        if t is not None and not t.merged and np.max(t["MRK"]) != nsnp:
            raise TableError("%s: markers 1..%d, but %s has %d markers (tables of another run?)"
                             % (t.path, int(np.max(t["MRK"])), pi_path, nsnp))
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
    return Run(prefix, tables, omega, omega_path, log)


# A mode line of the run log and the table that mode writes.
EXPECTED_BY_LOG = [
    ("Contrasts between", "summary_contrast"),
    ("IS Covariate Mode", "summary_betai_reg"),
    ("MCMC Covariate Mode", "summary_betai"),
    ("Omega matrix is estimated", "mat_omega"),
]


def read_markers(path, nsnp=None):
    """The marker table written by korvane-prep: tab-separated with the header
    index, chrom, pos, id, ref, alt and one row per marker in korvane's order.

    Returns a dict of arrays: chrom (str), pos (int64), id (str), ref, alt.
    With nsnp given, raises TableError when the table has another length.
    """
    path = str(path)
    header, body = _header_and_body(path, "\t")
    expected = ["index", "chrom", "pos", "id", "ref", "alt"]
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
    if nsnp is not None and nrows != nsnp:
        raise TableError("%s: %d markers, but the run has %d (marker table of another data set?)"
                         % (path, nrows, nsnp))
    return {"chrom": _text(chrom), "pos": pos, "id": _text(ids), "ref": _text(ref),
            "alt": _text(alt)}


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


_LOG_NUMBER = r"\s*=\s*([-+0-9.eE]+|\*+|NaN|Infinity)"


def read_log(path):
    """Facts from a run log (korvane.log): a dict with the keys that were found:

    command (str), nsnp, npop, nind (int), genotype_file, models (list of the
    '(*)'/'->' model lines), nval, thin, burnin, npilot, pilotlength, seed (int),
    acceptance (dict: name -> final rate), warnings (list of lines with
    'WARNING' or 'Warning'), running_time (str).
    """
    path = str(path)
    try:
        with open(path, "r", encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError as err:
        raise TableError("%s: cannot be read (%s)" % (path, err)) from None
    lines = text.splitlines()
    out = {"models": [], "warnings": [], "acceptance": {}}
    for k, ln in enumerate(lines):
        if ln.startswith("Running Korvane") and k + 1 < len(lines):
            out["command"] = lines[k + 1].strip()
        s = ln.strip()
        if s.startswith("(*)") or s.startswith("->"):
            out["models"].append(s.lstrip("(*)-> ").strip())
        if "warning" in s.lower():
            out["warnings"].append(s)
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
    m = re.search(r"^\s*Genotype File name\s*=\s*(\S+)", text, re.M)
    if m:
        out["genotype_file"] = m.group(1)
    return out


def _to_float(s):
    try:
        return float(s)
    except ValueError:
        return float("nan")
