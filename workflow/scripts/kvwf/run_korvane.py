"""Runs korvane for one job of the workflow (an Omega chain, a chunk, the pseudo-observed
data) in a scratch directory, checks that it wrote exactly the tables expected (and its
run log), and only then puts that directory in the place of the job's directory, whole:
a job's directory holds what its last run wrote and nothing else (no table of an earlier
run with other options). A run counts as failed when korvane ends with a nonzero status
(its refusals end with 1) or a table is missing; the message names the job, the command
and the end of korvane's output.

korvane saves its state in a checkpoint in the scratch directory (every 10 minutes and
when it is asked to stop: SIGTERM or SIGINT, which this script passes on to it). A job
that was stopped, or killed, keeps that directory, and its next run goes on from the
checkpoint to the tables the job would have written had it never stopped."""

import argparse
import glob
import resource
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from korvane_report.registry import LOG_FILE

CHECKPOINT = "checkpoint"


def tail(path, n=12):
    try:
        with open(path, errors="replace") as f:
            text = f.read()
    except OSError:
        return ""
    # The progress bar rewrites its line with carriage returns: keep the last state.
    lines = [line.split("\r")[-1] for line in text.splitlines()]
    return "\n".join(line for line in lines[-n:] if line.strip())


# korvane's status after it saved its checkpoint on SIGTERM or SIGINT.
STOPPED = 75


def run(a, args, scratch, checkpoint, resume, mode):
    """Runs korvane once (going on from the checkpoint when `resume`), passing SIGTERM and
    SIGINT on to it and waiting until it has saved its state; returns its status and
    command."""
    command = [a.korvane] + args + ["-outprefix", os.path.join(scratch, "r"), "-checkpoint", checkpoint]
    if resume:
        command += ["-resume", checkpoint]
    with open(a.log, mode) as log:
        proc = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        previous = {s: signal.signal(s, lambda sig, frame: proc.send_signal(sig)) for s in (signal.SIGTERM, signal.SIGINT)}
        try:
            status = proc.wait()
        finally:
            for s, h in previous.items():
                signal.signal(s, h)
    return status, command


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
    # The job's scratch directory keeps its name from one run to the next: a run that was
    # stopped leaves korvane's checkpoint there and the next one goes on from it. Scratch
    # directories of other names, or without a checkpoint, are leftovers and go first.
    name = os.path.basename(dest)
    scratch = os.path.join(parent, f".tmp.{name}.run")
    checkpoint = os.path.join(scratch, CHECKPOINT)
    for stale in glob.glob(os.path.join(parent, f".tmp.{glob.escape(name)}.*")):
        if stale != scratch or not os.path.exists(checkpoint):
            shutil.rmtree(stale, ignore_errors=True)
    for stale in glob.glob(os.path.join(parent, f".old.{glob.escape(name)}.*")):
        shutil.rmtree(stale, ignore_errors=True)
    os.makedirs(scratch, exist_ok=True)
    status = None
    try:
        start = time.monotonic()
        resume = os.path.exists(checkpoint)
        status, command = run(a, args, scratch, checkpoint, resume, "w")
        if resume and status == 1 and "Cannot resume from the checkpoint file" in tail(a.log, 40):
            # The options or inputs of the job changed since the checkpoint: start over.
            shutil.rmtree(scratch, ignore_errors=True)
            os.makedirs(scratch)
            status, command = run(a, args, scratch, checkpoint, False, "a")
        with open(a.log, "a") as log:
            # The peak memory of korvane (the largest child of this script).
            peak_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
            log.write(f"\nkorvane-workflow: {a.label}: wall {time.monotonic() - start:.2f} s, "
                      f"peak memory {peak_mb:.1f} MB\n")
        if status == 0:
            for f in (checkpoint, checkpoint + ".tmp"):
                if os.path.exists(f):
                    os.remove(f)
        written = {f[2:]: f for f in os.listdir(scratch) if f.startswith("r_")}
        expected = a.expect.split(",")
        missing = [t for t in expected if t not in written]
        if status != 0 or missing:
            why = f"korvane ended with status {status}" if status != 0 else f"korvane wrote no {', '.join(missing)}"
            if status == STOPPED:
                why += " (stopped, its checkpoint saved: the job goes on from it when run again)"
            print(f"korvane-workflow: {a.label} failed: {why}\n  command: {shlex.join(command)}\n"
                  f"  screen output ({a.log}), last lines:\n{tail(a.log)}", file=sys.stderr)
            return 1
        unexpected = sorted(set(written) - set(expected) - {LOG_FILE})
        if unexpected:
            print(f"korvane-workflow: {a.label} failed: korvane wrote {', '.join(unexpected)}, which the workflow "
                  f"does not expect in this mode (the registry of tables, korvane_report/registry.py, is behind "
                  f"korvane)\n  command: {shlex.join(command)}", file=sys.stderr)
            status = 1
            return 1
        for f in os.listdir(scratch):
            if f.startswith("r_"):
                os.rename(os.path.join(scratch, f), os.path.join(scratch, f[2:]))
            else:
                os.remove(os.path.join(scratch, f))
        # The whole directory changes at once: the old one is moved aside, the new one
        # takes its name, the old one goes.
        old = None
        if os.path.lexists(dest):
            old = tempfile.mkdtemp(prefix=f".old.{name}.", dir=parent)
            os.rename(dest, os.path.join(old, name))
        os.rename(scratch, dest)
        if old:
            shutil.rmtree(old, ignore_errors=True)
        return 0
    finally:
        # A stopped or failed run keeps its checkpoint for the next run of the job.
        if status == 0 or not os.path.exists(checkpoint):
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
