"""Small file helpers shared by the workflow's scripts: atomic writes and messages.
korvane's tables, korvane-prep's marker tables, population maps and pool sizes are read
with korvane_report (tables, popmap, poolsizes), as the report reads them."""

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
