#!/usr/bin/python3
"""Snakemake's cluster-status command for SLURM: prints running, success or failed for
the job id it is given, from scontrol (the controller's memory) or, for a job that has
left it, sacct (when accounting is on)."""

import subprocess
import sys

RUNNING = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "SUSPENDED", "REQUEUED", "RESIZING",
           "REQUEUE_FED", "REQUEUE_HOLD", "SIGNALING", "STAGE_OUT", "STOPPED"}


def state_of(jobid):
    r = subprocess.run(["scontrol", "show", "job", "-o", jobid], capture_output=True, text=True)
    if r.returncode == 0:
        for field in r.stdout.split():
            if field.startswith("JobState="):
                return field.split("=", 1)[1]
    r = subprocess.run(["sacct", "-j", jobid, "-X", "-n", "-P", "-o", "State"], capture_output=True, text=True)
    if r.returncode == 0 and r.stdout.strip():
        return r.stdout.split()[0].split()[0]
    return None


def main():
    jobid = sys.argv[1].split(";")[0]
    state = state_of(jobid)
    if state is None:
        print(f"slurm-status: job {jobid} is unknown to scontrol and sacct", file=sys.stderr)
        print("failed")
    elif state == "COMPLETED":
        print("success")
    elif state in RUNNING:
        print("running")
    else:
        print("failed")


if __name__ == "__main__":
    main()
