"""Runs korvane for one job of the workflow (an Omega chain, a chunk, the pseudo-observed
data) in a scratch directory, checks that it wrote the tables expected, and moves them
into the job's directory only then. A run counts as failed when korvane ends with a
nonzero status (its refusals end with 1) or a table is missing; the message names the
job, the command and the end of korvane's output."""

import argparse
import glob
import resource
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time


def tail(path, n=12):
    try:
        with open(path, errors="replace") as f:
            text = f.read()
    except OSError:
        return ""
    # The progress bar rewrites its line with carriage returns: keep the last state.
    lines = [line.split("\r")[-1] for line in text.splitlines()]
    return "\n".join(line for line in lines[-n:] if line.strip())


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--label", required=True, help="the job, as messages name it (e.g. 'chunk 3')")
    p.add_argument("--korvane", required=True)
    p.add_argument("--dest", required=True, help="directory that receives the tables")
    p.add_argument("--expect", required=True, help="comma-separated tables korvane must write")
    p.add_argument("--log", required=True, help="file that receives korvane's screen output")
    p.add_argument("args", nargs=argparse.REMAINDER, help="-- then korvane's options")
    a = p.parse_args(argv)
    args = a.args[1:] if a.args[:1] == ["--"] else a.args
    dest = os.path.abspath(a.dest)
    parent = os.path.dirname(dest)
    os.makedirs(parent, exist_ok=True)
    os.makedirs(os.path.dirname(os.path.abspath(a.log)), exist_ok=True)
    # Scratch directories left by a killed run of this job go first.
    for stale in glob.glob(os.path.join(parent, f".tmp.{os.path.basename(dest)}.*")):
        shutil.rmtree(stale, ignore_errors=True)
    scratch = tempfile.mkdtemp(prefix=f".tmp.{os.path.basename(dest)}.", dir=parent)
    command = [a.korvane] + args + ["-outprefix", os.path.join(scratch, "r")]
    try:
        start = time.monotonic()
        with open(a.log, "w") as log:
            status = subprocess.run(command, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL).returncode
            # The peak memory of korvane (the largest child of this script).
            peak_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
            log.write(f"\nkorvane-workflow: {a.label}: wall {time.monotonic() - start:.2f} s, "
                      f"peak memory {peak_mb:.1f} MB\n")
        written = {f[2:]: os.path.join(scratch, f) for f in os.listdir(scratch) if f.startswith("r_")}
        missing = [t for t in a.expect.split(",") if t not in written]
        if status != 0 or missing:
            why = f"korvane ended with status {status}" if status != 0 else f"korvane wrote no {', '.join(missing)}"
            print(f"korvane-workflow: {a.label} failed: {why}\n  command: {shlex.join(command)}\n"
                  f"  screen output ({a.log}), last lines:\n{tail(a.log)}", file=sys.stderr)
            return 1
        os.makedirs(dest, exist_ok=True)
        # The expected tables last: a job is complete once they are all in place.
        expected = set(a.expect.split(","))
        for name in sorted(written, key=lambda t: t in expected):
            os.replace(written[name], os.path.join(dest, name))
        return 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
