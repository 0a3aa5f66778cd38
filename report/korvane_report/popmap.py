"""The population map (sample -> population) and the one rule that the workflow and
korvane-prep follow to match it against the samples of a VCF:

- the file: two columns, sample and population, separated by blanks or tabs; '#' starts
  a comment; blank lines, a UTF-8 byte-order mark and CRLF line ends are allowed; a
  line repeated as it is counts once; a sample given two populations is refused;
- populations are numbered in the order first seen in the map, or in the order of
  --pops when the user names them;
- samples of the map absent from the VCF, samples of the VCF absent from the map,
  samples of populations not named by --pops, and populations left without a sample
  are left out and reported;
- refused: a map matching no sample of the VCF, a population of --pops that is not in
  the map or keeps no sample, fewer than two populations left.

Messages name the file and the line."""

import codecs
from collections import namedtuple


class PopMapError(Exception):
    """A population map that cannot be used; the message names the file (and line)."""


PopMap = namedtuple("PopMap", "path pop_of line_of pops samples")
Assignment = namedtuple("Assignment", "names of_sample sizes notes")


def _few(names, n=5):
    names = list(names)
    return ", ".join(names[:n]) + (", ..." if len(names) > n else "")


def read_popmap(path):
    """The map in `path`: pop_of (sample -> population), line_of (sample -> line),
    pops (populations in the order first seen) and samples (in map order)."""
    path = str(path)
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise PopMapError("cannot read the population map %s (%s)" % (path, e.strerror)) from None
    if raw.startswith(codecs.BOM_UTF8):
        raw = raw[len(codecs.BOM_UTF8):]
    text = raw.decode("utf-8", "replace")
    pop_of, line_of, pops, samples = {}, {}, [], []
    for n, line in enumerate(text.split("\n"), start=1):
        fields = line.split("#", 1)[0].split()
        if not fields:
            continue
        if len(fields) != 2:
            raise PopMapError("population map %s line %d: expected two columns (sample, population), "
                              "found %d" % (path, n, len(fields)))
        sample, pop = fields
        if sample in pop_of:
            if pop_of[sample] != pop:
                raise PopMapError("population map %s line %d: sample %s is given population %s, but "
                                  "population %s on line %d" % (path, n, sample, pop, pop_of[sample],
                                                                line_of[sample]))
            continue  # the same line again
        pop_of[sample] = pop
        line_of[sample] = n
        samples.append(sample)
        if pop not in pops:
            pops.append(pop)
    if not pop_of:
        raise PopMapError("population map %s lists no sample" % path)
    return PopMap(path, pop_of, line_of, pops, samples)


def assign(popmap, samples, pops=None, source="the VCF"):
    """Matches the map against the samples of a data file (in file order).

    pops: the populations named by the user (--pops), in their order, or None.
    Returns names (the populations kept, in order), of_sample (for each sample its
    population index, 0-based, or -1 when left out), sizes (samples per population)
    and notes (what was left out, one sentence each). Raises PopMapError."""
    if pops:
        for p in pops:
            if p not in popmap.pops:
                raise PopMapError("population %s of --pops is not in the population map %s"
                                  % (p, popmap.path))
            if list(pops).count(p) > 1:
                raise PopMapError("population %s is named twice in --pops" % p)
        names = list(pops)
    else:
        names = list(popmap.pops)
    index = {p: j for j, p in enumerate(names)}
    of_sample, sizes = [], [0] * len(names)
    present = set(samples)
    not_in_map, other_pop, matched = [], [], 0
    for s in samples:
        pop = popmap.pop_of.get(s)
        if pop is None:
            not_in_map.append(s)
            of_sample.append(-1)
            continue
        matched += 1
        j = index.get(pop)
        if j is None:
            other_pop.append(s)
            of_sample.append(-1)
            continue
        of_sample.append(j)
        sizes[j] += 1
    if matched == 0:
        raise PopMapError("no sample of %s is in the population map %s (the file's samples: %s; the "
                          "map's: %s)" % (source, popmap.path, _few(samples, 3), _few(popmap.samples, 3)))
    notes = []
    absent = [s for s in popmap.samples if s not in present]
    if absent:
        notes.append("%d sample(s) of the population map are not in %s, left out: %s"
                     % (len(absent), source, _few(absent)))
    if not_in_map:
        notes.append("%d sample(s) of %s are not in the population map, left out: %s"
                     % (len(not_in_map), source, _few(not_in_map)))
    if other_pop:
        notes.append("%d sample(s) belong to populations not named by --pops, left out: %s"
                     % (len(other_pop), _few(other_pop)))
    empty = [p for p, n in zip(names, sizes) if n == 0]
    if empty:
        if pops:
            raise PopMapError("population %s (named by --pops) has no sample in %s (map %s)"
                              % (empty[0], source, popmap.path))
        notes.append("%d population(s) of the population map have no sample in %s, left out: %s"
                     % (len(empty), source, _few(empty, 20)))
        renumber, kept, kept_sizes = {}, [], []
        for j, (p, n) in enumerate(zip(names, sizes)):
            if n:
                renumber[j] = len(kept)
                kept.append(p)
                kept_sizes.append(n)
        of_sample = [renumber[j] if j >= 0 else -1 for j in of_sample]
        names, sizes = kept, kept_sizes
    if len(names) < 2:
        raise PopMapError("korvane needs at least 2 populations; the samples of %s in the population "
                          "map %s form %d" % (source, popmap.path, len(names)))
    return Assignment(names, of_sample, sizes, notes)
