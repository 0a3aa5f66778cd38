#!/usr/bin/env python3
"""Whole-program fuzzing: runs the built program on mutated copies of small valid inputs
and mutated option values, and reports every run that ends by a signal, hangs, exits with
an unexpected status, prints a sanitizer report, or runs out of memory on tiny input.

    tools/fuzz_program.py BINARY [--seconds N] [--seed S] [--jobs J] [--mem-mb M] [--out DIR]

BINARY is a korvane build (a sanitizer build finds memory errors; a plain build with
--mem-mb finds absurd memory use, since the sanitizers reserve far more address space
than they use). Each failing case is saved under DIR (default fuzz_program_out/) as a
directory with its input files and a cmd.txt. Exit status 1 when any case failed.
"""
import argparse
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
INPUTS = os.path.join(HERE, "..", "tests", "golden", "runs", "inputs")

SHORT = ["-npilot", "1", "-pilotlength", "5", "-burnin", "5", "-nval", "4", "-thin", "1"]

# (options, files used); every run gets SHORT unless the mutation changed those.
SCENARIOS = [
    (["-gfile", "geno.txt"], ["geno.txt"]),
    (["-gfile", "geno.txt", "-upalphaalt"], ["geno.txt"]),
    (["-gfile", "geno.txt", "-nicholsonprior"], ["geno.txt"]),
    (["-gfile", "geno.txt", "-omegafile", "omega.txt"], ["geno.txt", "omega.txt"]),
    (["-gfile", "geno.txt", "-setpibetapar", "-betapiprior", "0.7,0.7"], ["geno.txt"]),
    (["-gfile", "geno.txt", "-uppibetaparslc"], ["geno.txt"]),
    (["-gfile", "geno.txt", "-print_omega_samples", "-printintmat"], ["geno.txt"]),
    (["-gfile", "geno.txt", "-efile", "cov.txt", "-contrastfile", "contrast.txt"],
     ["geno.txt", "cov.txt", "contrast.txt"]),
    (["-gfile", "reads.txt", "-poolsizefile", "pool.txt", "-rootgfile", "root.txt", "-rootpoolsize", "30"],
     ["reads.txt", "pool.txt", "root.txt"]),
    (["-gfile", "reads.txt", "-poolsizefile", "pool.txt"], ["reads.txt", "pool.txt"]),
    (["-gfile", "geno.txt", "-rootgfile", "root.txt"], ["geno.txt", "root.txt"]),
    (["-indseq", "-gfile", "pl.txt"], ["pl.txt"]),
    (["-gfile", "geno.txt", "-efile", "cov.txt", "-covmcmc", "-omegafile", "omega.txt"],
     ["geno.txt", "cov.txt", "omega.txt"]),
    (["-gfile", "geno.txt", "-efile", "cov.txt", "-covmcmc", "-omegafile", "omega.txt", "-tauB0", "1",
      "-esttaubeta"], ["geno.txt", "cov.txt", "omega.txt"]),
    (["-gfile", "geno.txt", "-efile", "cov.txt", "-auxmodel", "-omegafile", "omega.txt", "-isingbeta", "0.5"],
     ["geno.txt", "cov.txt", "omega.txt"]),
    (["-gfile", "geno.txt", "-efile", "cov.txt", "-efilesd", "covsd.txt", "-covmcmc", "-omegafile",
      "omega.txt", "-contrastfile", "contrast.txt"],
     ["geno.txt", "cov.txt", "covsd.txt", "omega.txt", "contrast.txt"]),
    (["-indseq", "-gfile", "pl.txt", "-efile", "cov4.txt"], ["pl.txt", "cov4.txt"]),
    (["-indseq", "-gfile", "pl.txt", "-efile", "cov4.txt", "-auxmodel", "-omegafile", "omega4.txt"],
     ["pl.txt", "cov4.txt", "omega4.txt"]),
    (["-gfile", "geno.txt", "-efile", "cov.txt", "-nocovscaling", "-nicholsonprior"], ["geno.txt", "cov.txt"]),
    (["-gfile", "reads.txt", "-poolsizefile", "pool.txt", "-efile", "cov.txt", "-efilesd", "covsd.txt",
      "-auxmodel", "-omegafile", "omega.txt", "-nocovscaling"],
     ["reads.txt", "pool.txt", "cov.txt", "covsd.txt", "omega.txt"]),
]

EXTRA_FILES = {"cov4.txt": "0.1 0.5 -0.3 2\n1 2 3 5\n",
               "omega4.txt": "1 0.2 0 0\n0.2 1 0 0\n0 0 1 0.3\n0 0 0.3 1\n"}

NUMBERS = ["0", "-1", "1", "2", "-0", "00", "+3", "1e3", "1.5", "-2.5", "2147483647", "2147483648",
           "-2147483648", "4294967296", "99999999999999999999", "1e308", "1e309", "-1e308", "1e-320",
           "nan", "inf", "-inf", "NaN", "1d5", "1+5", ".", "-", "1..2", "0x10", "", "  ", "1,", ",,", "\t",
           "999999", "100000", "65536", "46341"]

INT_OPTIONS = ["-nval", "-thin", "-burnin", "-npilot", "-pilotlength", "-nthreads", "-seed", "-nbetagrid",
               "-rho", "-d0yij", "-rootpoolsize", "-npop"]
REAL_OPTIONS = ["-accinf", "-accsup", "-adjrate", "-d0pi", "-d0pij", "-d0cj", "-minbeta", "-maxbeta",
                "-tauB0", "-isingbeta", "-covpriormean", "-covpriorsd"]
PAIR_OPTIONS = ["-betapiprior", "-auxPbetaprior"]
FLAGS = ["-upalphaalt", "-nicholsonprior", "-setpibetapar", "-uppibetaparslc", "-esttaubeta", "-scalecov",
         "-nocovscaling", "-covmcmc", "-auxmodel", "-indseq", "-printintmat", "-print_omega_samples"]
# Option values the run stays short with: large ones would only make a long run.
SMALL_INT = ["0", "1", "2", "-1", "-5", "3", "1.9", "x", "", "-2147483648"]
LONG_RUN_SAFE = {"-seed", "-rho", "-d0yij", "-rootpoolsize", "-npop", "-nbetagrid"}


def mutate_tokens(text, rng):
    lines = text.split("\n")
    op = rng.randrange(12)
    li = rng.randrange(len(lines))
    toks = lines[li].split(" ")
    if op == 0:  # replace one value by an odd number
        toks[rng.randrange(len(toks))] = rng.choice(NUMBERS)
    elif op == 1:  # drop a value
        del toks[rng.randrange(len(toks))]
    elif op == 2:  # duplicate a value
        k = rng.randrange(len(toks))
        toks.insert(k, toks[k])
    elif op == 3:  # drop a line
        del lines[li]
        return "\n".join(lines)
    elif op == 4:  # duplicate a line
        lines.insert(li, lines[li])
        return "\n".join(lines)
    elif op == 5:  # blank line or trailing garbage
        lines.insert(li, rng.choice(["", " ", "\t", "\r", "#", "%"]))
        return "\n".join(lines)
    elif op == 6:  # every value of a line the same number
        v = rng.choice(NUMBERS)
        toks = [v for _ in toks]
    elif op == 7:  # swap separators
        return text.replace(rng.choice([" ", ","]), rng.choice([" ", ",", "  ", "\t", ", ", "\r\n", ""]), 1 + rng.randrange(3))
    elif op == 8:  # truncate the file
        return text[: rng.randrange(len(text) + 1)]
    elif op == 9:  # one value into every line
        v = rng.choice(NUMBERS)
        k = rng.randrange(len(toks))
        out = []
        for ln in lines:
            t = ln.split(" ")
            if k < len(t):
                t[k] = v
            out.append(" ".join(t))
        return "\n".join(out)
    elif op == 10:  # a value gains digits
        k = rng.randrange(len(toks))
        toks[k] = toks[k] + rng.choice(["0", "000", "0000000", "9" * 12])
    else:  # random bytes
        b = bytearray(text.encode("latin-1"))
        for _ in range(1 + rng.randrange(4)):
            if b:
                b[rng.randrange(len(b))] = rng.randrange(256)
        return b.decode("latin-1")
    lines[li] = " ".join(toks)
    return "\n".join(lines)


def make_case(rng, files_text):
    opts, used = rng.choice(SCENARIOS)
    opts = list(opts)
    files = {f: files_text[f] for f in used}
    kind = rng.random()
    if kind < 0.55 or kind >= 0.8:  # mutate a file
        f = rng.choice(used)
        t = files[f]
        for _ in range(1 + rng.randrange(3)):
            if t:
                t = mutate_tokens(t, rng)
        files[f] = t
    if kind >= 0.55:  # mutate the options
        for _ in range(1 + rng.randrange(3)):
            r = rng.random()
            if r < 0.35:
                o = rng.choice(INT_OPTIONS)
                v = rng.choice(NUMBERS) if o in LONG_RUN_SAFE else rng.choice(SMALL_INT)
                opts += [o, v] if v != "" else [o]
            elif r < 0.65:
                opts += [rng.choice(REAL_OPTIONS), rng.choice(NUMBERS + ["0.5", "0.9", "0.1", "-0.1"])]
            elif r < 0.8:
                opts += [rng.choice(PAIR_OPTIONS),
                         rng.choice(["1", "0 0", "-1 1", "1 1 1", "1,,1", "1:2", "nan 1", "1e308 1e308", "0.5 x",
                                     "1e-300 1e-300", "1 0"])]
            else:
                opts.append(rng.choice(FLAGS))
    return opts, files


def run_case(binary, opts, files, timeout, mem_mb):
    d = tempfile.mkdtemp(prefix="korvane_pfuzz_")
    try:
        for name, text in files.items():
            with open(os.path.join(d, name), "w", encoding="latin-1", newline="") as fh:
                fh.write(text)
        args = [binary] + opts + SHORT

        def limits():
            if mem_mb:
                resource.setrlimit(resource.RLIMIT_AS, (mem_mb << 20, mem_mb << 20))

        env = dict(os.environ, ASAN_OPTIONS="halt_on_error=1:detect_leaks=1",
                   UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1")
        t0 = time.time()
        try:
            p = subprocess.run(args, cwd=d, capture_output=True, timeout=timeout, preexec_fn=limits, env=env)
        except subprocess.TimeoutExpired:
            return "timeout", "", "", time.time() - t0
        out = p.stdout.decode("latin-1")
        err = p.stderr.decode("latin-1")
        rc = p.returncode
        if rc < 0:
            return "signal %d" % -rc, out, err, time.time() - t0
        if "runtime error" in err or "Sanitizer" in err or "terminate called" in err:
            return "sanitizer/abort (status %d)" % rc, out, err, time.time() - t0
        if "Not enough memory" in err:
            return "out of memory", out, err, time.time() - t0
        if rc not in (0, 1, 2):
            return "status %d" % rc, out, err, time.time() - t0
        if rc == 0 and "Analysis completed" not in out:
            return "status 0 without a complete run", out, err, time.time() - t0
        if rc == 1 and not (out.strip() or err.strip()):
            return "silent refusal", out, err, time.time() - t0
        return None, out, err, time.time() - t0
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--mem-mb", type=int, default=0)
    ap.add_argument("--out", default="fuzz_program_out")
    a = ap.parse_args()

    files_text = {}
    for name in os.listdir(INPUTS):
        with open(os.path.join(INPUTS, name), encoding="latin-1", newline="") as fh:
            files_text[name] = fh.read()
    files_text.update(EXTRA_FILES)

    rng = random.Random(a.seed)
    deadline = time.time() + a.seconds
    runs = failures = 0
    seen = set()
    with ThreadPoolExecutor(a.jobs) as ex:
        while time.time() < deadline:
            cases = [make_case(rng, files_text) for _ in range(a.jobs * 4)]
            futs = [(c, ex.submit(run_case, os.path.abspath(a.binary), c[0], c[1], a.timeout, a.mem_mb))
                    for c in cases]
            for (opts, files), fut in futs:
                verdict, out, err, secs = fut.result()
                runs += 1
                if verdict is None:
                    continue
                failures += 1
                key = (verdict, (err.strip().splitlines() or [""])[-1][:80])
                tag = "new" if key not in seen else "again"
                seen.add(key)
                case_dir = os.path.join(a.out, "case%05d" % failures)
                os.makedirs(case_dir, exist_ok=True)
                for name, text in files.items():
                    with open(os.path.join(case_dir, name), "w", encoding="latin-1", newline="") as fh:
                        fh.write(text)
                with open(os.path.join(case_dir, "cmd.txt"), "w") as fh:
                    fh.write(" ".join(repr(x) for x in opts + SHORT) + "\n")
                with open(os.path.join(case_dir, "result.txt"), "w", encoding="latin-1") as fh:
                    fh.write("%s after %.1fs\n--- stdout (tail)\n%s\n--- stderr\n%s\n" %
                             (verdict, secs, out[-3000:], err[-6000:]))
                print("%s %s: %s %s" % (tag, case_dir, verdict, " ".join(opts)), flush=True)
    print("%d runs, %d failures" % (runs, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
