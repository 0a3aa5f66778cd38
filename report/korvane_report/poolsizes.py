"""Pool sizes (gene copies per pool), read by one rule wherever they are given: a whole
number for every pool, or a file of whole numbers separated by blanks or line ends, one
per pool in file order. korvane takes whole numbers from 1 to MAX_POOL_SIZE."""

import os

MAX_POOL_SIZE = 100000


class PoolSizeError(Exception):
    """Pool sizes that cannot be used; the message names the file and the value."""


def _whole(text, where):
    s = str(text).strip()
    if not s.isdigit():
        raise PoolSizeError("%s: '%s' is not a whole number" % (where, s))
    v = int(s)
    if not 1 <= v <= MAX_POOL_SIZE:
        raise PoolSizeError("%s: pool size %d outside 1..%d" % (where, v, MAX_POOL_SIZE))
    return v


def read_poolsizes(arg, npop=None):
    """The pool sizes as a list of int: `arg` is a whole number (every pool) or a file.
    With npop given, a file must hold exactly npop values."""
    if isinstance(arg, bool):
        raise PoolSizeError("pool sizes: '%s' is not a whole number" % arg)
    if isinstance(arg, int) or (isinstance(arg, str) and arg.strip().isdigit() and not os.path.isfile(arg)):
        v = _whole(arg, "pool sizes")
        return [v] * npop if npop is not None else [v]
    path = str(arg)
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            words = f.read().split()
    except OSError as e:
        raise PoolSizeError("cannot read the pool-size file %s (%s)" % (path, e.strerror)) from None
    sizes = [_whole(w, "pool-size file %s, value %d" % (path, k + 1)) for k, w in enumerate(words)]
    if not sizes:
        raise PoolSizeError("pool-size file %s holds no pool size" % path)
    if npop is not None and len(sizes) != npop:
        raise PoolSizeError("pool-size file %s holds %d pool sizes for %d pools" % (path, len(sizes), npop))
    return sizes


def poolsize_line(sizes):
    """The line korvane reads with -poolsizefile."""
    return " ".join(str(v) for v in sizes) + "\n"
