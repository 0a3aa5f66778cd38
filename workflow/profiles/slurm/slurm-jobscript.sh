#!/bin/sh
# properties = {properties}
# A cluster job of the korvane workflow. Its exit status is kept in
# slurm-logs/JOBID.status, where slurm-status.py finds it once the controller has
# forgotten the job and SLURM keeps no accounting.
( {exec_job} )
status=$?
log_dir="${{SLURM_SUBMIT_DIR:-.}}/slurm-logs"
echo "$status" > "$log_dir/${{SLURM_JOB_ID}}.status.part" && mv -f "$log_dir/${{SLURM_JOB_ID}}.status.part" "$log_dir/${{SLURM_JOB_ID}}.status"
exit $status
