#!/usr/bin/python3
"""Snakemake's cluster-status command for SLURM: prints running, success or failed for
the job id it is given (the output of sbatch --parsable, "ID" or "ID;CLUSTER").

The state comes from scontrol (the controller's memory), else from sacct (when
accounting is on), else from the exit status the job script left in
slurm-logs/ID.status (jobscript.sh): a controller keeps a finished job for
MinJobAge seconds only. A job the controller no longer knows that left no status was
ended by SLURM itself (time or memory limit, node failure): failed. When the controller
cannot be reached, a job without a status counts as running and is asked about again."""

import os
import subprocess
import sys

RUNNING = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "SUSPENDED", "REQUEUED", "RESIZING",
           "REQUEUE_FED", "REQUEUE_HOLD", "SIGNALING", "STAGE_OUT", "STOPPED"}
LOG_DIR = "slurm-logs"


def controller_state(jobid):
    """(state, forgotten): the job's state; or None, and whether the controller answered
    that it does not know the job (rather than could not be asked)."""
    r = subprocess.run(["scontrol", "show", "job", "-o", jobid], capture_output=True, text=True)
    if r.returncode == 0:
        for field in r.stdout.split():
            if field.startswith("JobState="):
                return field.split("=", 1)[1], False
    return None, "Invalid job id" in r.stderr


def accounting_state(jobid):
    r = subprocess.run(["sacct", "-j", jobid, "-X", "-n", "-P", "-o", "State"], capture_output=True, text=True)
    if r.returncode == 0 and r.stdout.strip():
        return r.stdout.split()[0]
    return None


def recorded_status(jobid):
    """The exit status the job script recorded, or None."""
    try:
        with open(os.path.join(LOG_DIR, f"{jobid}.status")) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def status(jobid):
    state, forgotten = controller_state(jobid)
    if state is None:
        state = accounting_state(jobid)
    if state is not None:
        if state == "COMPLETED":
            return "success"
        return "running" if state in RUNNING else "failed"
    code = recorded_status(jobid)
    if code is not None:
        return "success" if code == 0 else "failed"
    if not forgotten:
        print(f"slurm-status: job {jobid}: the controller cannot be reached; asking again later", file=sys.stderr)
        return "running"
    print(f"slurm-status: job {jobid} is unknown to scontrol and sacct and left no exit status "
          f"({LOG_DIR}/{jobid}.status): SLURM ended it", file=sys.stderr)
    return "failed"


def main():
    print(status(sys.argv[1].split(";")[0]))


if __name__ == "__main__":
    main()
