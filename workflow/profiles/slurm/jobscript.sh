#!/bin/bash
# properties = {properties}
# A job of the korvane workflow under SLURM. Two minutes before the job's time limit
# SLURM sends SIGTERM to this shell (the profile's --signal=B:TERM@120); the shell passes
# it on to the job's processes, korvane saves its checkpoint and stops, and the job is put
# back in the queue (scontrol requeue; the profile's --requeue allows it). When it runs
# again it goes on from the checkpoint. Where requeueing is not allowed the job fails, and
# the next run of the workflow goes on from the checkpoint all the same.
set -m  # the job runs in a process group of its own, which the signal goes to
( {exec_job} ) &
job=$!
stopping=0
trap 'stopping=1; kill -TERM -- -"$job" 2>/dev/null' TERM
wait "$job"
status=$?
# The trap ends the first wait: wait for the job itself, then for the rest of its group
# (korvane writing its checkpoint).
if [ "$stopping" = 1 ]; then
  wait "$job"
  status=$?
  while kill -0 -- -"$job" 2>/dev/null; do sleep 1; done
  [ -n "$SLURM_JOB_ID" ] && scontrol requeue "$SLURM_JOB_ID" && exit 0
fi
exit "$status"
