"""Pseudo-observed data for the calibration, filtered as the real data were.

korvane_simulate draws markers under the pooled Omega and Pi prior with the sample sizes
(or pool sizes and read depths) of the core markers. The real markers went through
korvane-prep's filters: a site monomorphic in the kept samples (no reference or no
alternative allele over all populations) is dropped, and so is one whose minor allele
frequency (over the counts of all populations) is below --min-maf. Simulated markers that
would not have passed are dropped the same way, and more are simulated (with seeds derived
from the first) until `nsnp` markers pass, so the thresholds come from markers like the
real ones. A ready counts file was not filtered by the workflow: its pseudo-observed
markers are filtered for monomorphism only when the core markers hold none (the user's
own filter then did it)."""

import argparse
import math
import os
import shutil
import subprocess
import sys

from kvwf.config import derived_seed
from kvwf.files import InputError, atomic_write, fail

MAX_ROUNDS = 8


def totals(line):
    """(reference, alternative) counts of one line of korvane's counts or read file."""
    v = [int(x) for x in line.split()]
    return sum(v[0::2]), sum(v[1::2])


def passes(line, min_maf, monomorphic):
    ref, alt = totals(line)
    if ref + alt == 0:
        return not monomorphic
    if monomorphic and (ref == 0 or alt == 0):
        return False
    return min(ref, alt) / (ref + alt) >= min_maf


def core_has_monomorphic(path):
    with open(path) as f:
        return any(line.strip() and (0 in totals(line)) for line in f)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--simulate", required=True, help="the korvane_simulate program")
    p.add_argument("--omega", required=True)
    p.add_argument("--pibeta", required=True, help="'a b' of the Pi prior")
    p.add_argument("--core", required=True, help="the core markers' data (sample sizes, depths)")
    p.add_argument("--nsnp", type=int, required=True)
    p.add_argument("--seed", type=int, required=True)
    p.add_argument("--poolsizefile", help="pool mode: the pool sizes")
    p.add_argument("--min-maf", type=float, default=0.0)
    p.add_argument("--monomorphic", choices=["drop", "keep", "as-core"], default="drop",
                   help="drop simulated monomorphic markers, keep them, or drop them when the core has none")
    p.add_argument("--out", required=True, help="directory of the data file written")
    a = p.parse_args(argv)
    name = "geno_reads.txt" if a.poolsizefile else "geno_counts.txt"
    monomorphic = a.monomorphic == "drop" or (a.monomorphic == "as-core" and not core_has_monomorphic(a.core))
    with open(a.pibeta) as f:
        pi_a, pi_b = f.read().split()[:2]
    kept, simulated, dropped = [], 0, 0
    scratch = a.out.rstrip("/") + ".part"
    try:
        for k in range(MAX_ROUNDS):
            need = a.nsnp - len(kept)
            if need <= 0:
                break
            # The share that passed so far, with a margin, gives the size of the next draw.
            share = len(kept) / simulated if simulated and kept else 0.9
            n = math.ceil(need / max(share, 0.05) * 1.1) + 20
            shutil.rmtree(scratch, ignore_errors=True)
            cmd = [a.simulate, "-omegafile", a.omega, "-pi_a", pi_a, "-pi_b", pi_b, "-sizes_from", a.core,
                   "-nsnp", str(n), "-seed", str(a.seed if k == 0 else derived_seed(a.seed, "pod", k)),
                   "-outdir", scratch]
            if a.poolsizefile:
                cmd += ["-pool", "-poolsizefile", a.poolsizefile]
            r = subprocess.run(cmd, capture_output=True, text=True)
            if r.returncode != 0:
                raise InputError(f"{' '.join(cmd)} ended with status {r.returncode}: {r.stderr.strip()}")
            with open(os.path.join(scratch, name)) as f:
                for line in f:
                    if not line.strip():
                        continue
                    simulated += 1
                    if passes(line, a.min_maf, monomorphic):
                        kept.append(line if line.endswith("\n") else line + "\n")
                    else:
                        dropped += 1
        if len(kept) < a.nsnp:
            raise InputError(f"only {len(kept)} of {simulated} simulated markers pass the filters of the real "
                             f"data (monomorphic sites, minor allele frequency below {a.min_maf:g}); "
                             f"{a.nsnp} wanted")
        with atomic_write(os.path.join(a.out, name)) as f:
            f.writelines(kept[:a.nsnp])
        for extra in os.listdir(scratch):
            if extra != name:
                shutil.copy(os.path.join(scratch, extra), os.path.join(a.out, extra))
    except (InputError, OSError, ValueError) as e:
        fail(f"pseudo-observed data: {e}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"pseudo-observed data: {simulated} markers simulated, {dropped} dropped by the filters of the real "
          f"data ({'monomorphic, ' if monomorphic else ''}minor allele frequency below {a.min_maf:g}), "
          f"{a.nsnp} kept")
    return 0


if __name__ == "__main__":
    sys.exit(main())
