"""Puts the input of korvane-prep in position order when it is not: korvane-prep cuts
chunks only from a file sorted by position (each chromosome's records together, positions
not decreasing), and files from RAD-seq pipelines often are not.

A VCF/BCF with an index is sorted (indexing needs it) and is used as it is. Otherwise the
file is read once for its order: a sorted file is used as it is; an unsorted VCF/BCF is
sorted by `bcftools sort` within a memory cap into DIR/sorted.bcf (contig lines are added
to the header for chromosomes it does not declare, which bcftools needs), an unsorted sync
file by `sort` within the cap into DIR/sorted.sync. Writes the path of the file to use to
OUT (one line) and, when it sorted, a note to the log and to standard error."""

import argparse
import os
import shlex
import subprocess
import sys

from kvwf.files import InputError, atomic_write, fail, open_text


def indexed(path):
    return any(os.path.exists(path + ext) for ext in (".csi", ".tbi"))


class Order:
    """Follows (chromosome, position) pairs; `sorted` turns False at the first one out of
    order, `where` tells which; `chroms` are the chromosomes in the order first seen."""

    def __init__(self):
        self.sorted, self.where, self.chroms = True, "", []
        self._seen, self._chrom, self._pos = set(), None, 0

    def see(self, chrom, pos):
        if chrom != self._chrom:
            if chrom in self._seen:
                self._unsorted(f"{chrom}:{pos} (chromosome {chrom} comes again after {self._chrom})")
            else:
                self._seen.add(chrom)
                self.chroms.append(chrom)
            self._chrom, self._pos = chrom, pos
            return
        if pos < self._pos:
            self._unsorted(f"{chrom}:{pos} after {chrom}:{self._pos}")
        self._pos = pos

    def _unsorted(self, where):
        if self.sorted:
            self.sorted, self.where = False, where


def _position(path, n, field):
    try:
        return int(field)
    except ValueError:
        raise InputError(f"{path} line {n}: position '{field}' is not a whole number") from None


def vcf_order(path):
    order = Order()
    proc = subprocess.Popen(["bcftools", "query", "-f", "%CHROM\t%POS\n", path], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    for n, line in enumerate(proc.stdout, start=1):
        chrom, _, pos = line.rstrip("\n").partition("\t")
        order.see(chrom, _position(path, n, pos))
    err = proc.stderr.read()
    if proc.wait() != 0:
        raise InputError(f"{path} cannot be read: {err.strip()}")
    return order


def sync_order(path):
    order = Order()
    with open_text(path) as f:
        for n, line in enumerate(f, start=1):
            fields = line.split(None, 2)
            if len(fields) >= 2:
                order.see(fields[0], _position(path, n, fields[1]))
    return order


def run_shell(script, what):
    r = subprocess.run(["bash", "-c", "set -o pipefail; " + script], capture_output=True, text=True)
    if r.returncode != 0:
        raise InputError(f"{what} failed (status {r.returncode}): {r.stderr.strip()[-2000:]}")


def sort_vcf(path, chroms, directory, mem_mb):
    """bcftools sort into directory/sorted.bcf; returns its path."""
    header = subprocess.run(["bcftools", "view", "-h", path], capture_output=True, text=True)
    if header.returncode != 0:
        raise InputError(f"{path}: the header cannot be read: {header.stderr.strip()}")
    lines = header.stdout.splitlines()
    declared = {ln.split("ID=", 1)[1].split(",")[0].rstrip(">") for ln in lines if ln.startswith("##contig=<ID=")}
    extra = [f"##contig=<ID={c}>" for c in chroms if c not in declared]
    hdr = os.path.join(directory, "header.vcf")
    with open(hdr, "w") as f:
        f.write("\n".join(lines[:-1] + extra + lines[-1:]) + "\n")
    out = os.path.join(directory, "sorted.bcf")
    part = out + ".part"
    q = shlex.quote
    run_shell(f"{{ cat {q(hdr)}; bcftools view -H {q(path)}; }} | bcftools sort -m {mem_mb}M "
              f"-T {q(os.path.join(directory, 'sort.'))} -O b -o {q(part)} -", "bcftools sort")
    os.replace(part, out)
    os.remove(hdr)
    return out


def sort_sync(path, directory, mem_mb):
    out = os.path.join(directory, "sorted.sync")
    part = out + ".part"
    q = shlex.quote
    run_shell(f"gzip -cdf {q(path)} | LC_ALL=C sort -k1,1 -k2,2n -S {mem_mb}M -T {q(directory)} > {q(part)}",
              "sort")
    os.replace(part, out)
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--input", required=True)
    p.add_argument("--kind", choices=["vcf", "sync"], required=True)
    p.add_argument("--mem-mb", type=int, default=500, help="memory cap of the sort (MB)")
    p.add_argument("--dir", required=True, help="directory of the sorted copy")
    p.add_argument("--log", required=True)
    p.add_argument("--out", required=True, help="file that receives the path of the file to use")
    a = p.parse_args(argv)
    source, note = a.input, ""
    try:
        os.makedirs(a.dir, exist_ok=True)
        for old in ("sorted.bcf", "sorted.sync"):
            if os.path.exists(os.path.join(a.dir, old)):
                os.remove(os.path.join(a.dir, old))
        if not (a.kind == "vcf" and indexed(a.input)):
            order = vcf_order(a.input) if a.kind == "vcf" else sync_order(a.input)
            if not order.sorted:
                source = (sort_vcf(a.input, order.chroms, a.dir, a.mem_mb) if a.kind == "vcf"
                          else sort_sync(a.input, a.dir, a.mem_mb))
                tool = "bcftools sort" if a.kind == "vcf" else "sort"
                note = (f"Note: {a.input} is not sorted by position (first at {order.where}): sorted with {tool} "
                        f"(memory cap {a.mem_mb} MB) into {source}, which the preparation reads")
    except (InputError, OSError) as e:
        fail(f"ordering the input: {e}")
    with open(a.log, "w") as f:
        f.write((note or f"{a.input} is sorted by position: used as it is") + "\n")
    if note:
        print(f"korvane-workflow: {note}", file=sys.stderr)
    with atomic_write(a.out) as f:
        f.write(source + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
