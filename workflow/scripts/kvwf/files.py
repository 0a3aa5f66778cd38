"""Small file helpers shared by the workflow's scripts: atomic writes and the reader of
korvane-prep's marker tables (korvane's own tables are read with korvane_report.tables)."""

import contextlib
import gzip
import os
import sys


class InputError(Exception):
    """A fault of an input file; the message names the file and the line."""


def fail(message):
    """Ends a script with a message on standard error and status 1."""
    print(f"korvane-workflow: {message}", file=sys.stderr)
    sys.exit(1)


@contextlib.contextmanager
def atomic_write(path, mode="w", compress=False):
    """Writes `path` under a temporary name in the same directory and renames it when
    the block ends normally; after an error nothing is left under the final name."""
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    tmp = f"{path}.part{os.getpid()}"
    if compress:
        f = gzip.open(tmp, mode + "t", compresslevel=4, newline="\n")
    else:
        f = open(tmp, mode) if "b" in mode else open(tmp, mode, newline="\n")
    try:
        yield f
        f.close()
        os.replace(tmp, path)
    except BaseException:
        f.close()
        with contextlib.suppress(FileNotFoundError):
            os.remove(tmp)
        raise


def open_text(path):
    """Opens a plain or gzip-compressed text file for reading."""
    with open(path, "rb") as f:
        magic = f.read(2)
    if magic == b"\x1f\x8b":
        return gzip.open(path, "rt")
    return open(path)


def marker_rows(path):
    """The rows of a marker table (header `index chrom pos id ref alt`, tab-separated) one
    at a time, as lists of strings, header excluded."""
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        if header[:4] != ["index", "chrom", "pos", "id"]:
            raise InputError(f"{path} line 1: a marker table starts with the columns index, chrom, pos, id")
        for n, line in enumerate(f, start=2):
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 4:
                raise InputError(f"{path} line {n}: at least 4 tab-separated columns expected")
            yield fields


def read_marker_table(path):
    """Every row of a marker table (see marker_rows) in a list."""
    return list(marker_rows(path))
