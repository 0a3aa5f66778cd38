# Step 5: calibration by pseudo-observed data; step 6: the report.

POD = f"{OUT}/calibration/pod"
POD_FREQ = "summary_yij_pij.out" if S["mode"] == "pool" else "summary_pij.out"


rule pod_simulate:
    input:
        omega=f"{OUT}/omega/omega_pooled.txt",
        pibeta=f"{OUT}/omega/pi_beta.txt",
        core=f"{PREP}/data.core.{SUFFIX}",
        extra=list(prep_outputs().values()),
    output:
        f"{POD}/data/geno_reads.txt" if S["mode"] == "pool" else f"{POD}/data/geno_counts.txt",
    log:
        f"{OUT}/logs/pod_simulate.txt",
    # Ahead of the chunks, like the run it feeds (pod_run): otherwise the scheduler may
    # take it up only halfway through the chunks, and the long run then starts late.
    priority: 10
    params:
        seed=kvconfig.derived_seed(S["seed"], "pod", 0),
        pool=quoted(["--poolsizefile", f"{PREP}/data.poolsize"]) if S["mode"] == "pool" else "",
        simulate=S["bin"]["korvane_simulate"],
        filters=f"--min-maf {S['pod_filter']['min_maf']} --monomorphic {S['pod_filter']['monomorphic']}",
    shell:
        "{PY} -m kvwf.pod --simulate {params.simulate:q} --omega {input.omega:q} --pibeta {input.pibeta:q} "
        "--core {input.core:q} --nsnp {S[pod_size]} --seed {params.seed} {params.pool} {params.filters} "
        "--out {POD:q}/data > {log:q} 2>&1 || {{ cat {log:q} >&2; exit 1; }}"


def pod_args():
    args = MODE_ARGS + S["chain"] + S["options"]
    # The covariate modes that sample within the chain change XtX: they run with the
    # covariates; the IS mode and contrasts leave XtX alone and are not run.
    if S["efile"] and any(a in ("-covmcmc", "-auxmodel") for a in S["options"]):
        args += ["-efile", S["efile"]]
    return quoted(args)


rule pod_run:
    input:
        data=rules.pod_simulate.output[0],
        omega=f"{OUT}/omega/omega_pooled.txt",
    output:
        f"{POD}/run/summary_pi_xtx.out",
        f"{POD}/run/{POD_FREQ}",
    log:
        f"{OUT}/logs/pod_run.txt",
    benchmark:
        f"{OUT}/benchmarks/pod_run.tsv"
    # First among the jobs that wait for Omega: it is one of the longest, and a long job
    # started last would leave the other cores idle at the end.
    priority: 10
    threads: S["threads"]["pod"]
    resources:
        mem_mb=S["mem_mb"]["pod"],
        runtime=S["runtime"]["pod"],
    params:
        seed=kvconfig.derived_seed(S["seed"], "pod_run", 0),
        args=pod_args(),
        expect=",".join(kvconfig.pod_tables(S)),
    shell:
        "{PY} -m kvwf.run_korvane --label 'pseudo-observed data' --korvane {KORVANE:q} "
        "--dest {POD:q}/run --expect {params.expect} --log {log:q} -- "
        "-gfile {input.data:q} -omegafile {input.omega:q} {params.args} -seed {params.seed} -nthreads {threads}"


rule calibrate:
    input:
        pod=f"{POD}/run/summary_pi_xtx.out",
        pod_freq=f"{POD}/run/{POD_FREQ}",
        xtx=f"{OUT}/merged/summary_pi_xtx.tsv.gz",
        scale=f"{OUT}/merged/pstd_scale.tsv",
    output:
        thresholds=f"{OUT}/calibration/thresholds.tsv",
        markers=f"{OUT}/calibration/xtx_calibrated.tsv.gz",
    params:
        quantiles=" ".join(str(q) for q in S["quantiles"]),
    shell:
        "{PY} -m kvwf.calibrate --pod {input.pod:q} --pod-freq {input.pod_freq:q} --scale {input.scale:q} "
        "--npop {S[npop]} --xtx {input.xtx:q} --quantiles {params.quantiles} "
        "--out {OUT:q}/calibration"


rule report:
    input:
        lambda w: merged_tables(w) + [f"{OUT}/omega/agreement.tsv"]
        + ([f"{OUT}/calibration/thresholds.tsv"] if S["calibration"] else []) + S["report_inputs"],
    output:
        f"{OUT}/report/report.html",
    log:
        f"{OUT}/logs/report.txt",
    benchmark:
        f"{OUT}/benchmarks/report.tsv"
    # A job like the others (on a cluster, on a node): a genome's page takes gigabytes.
    threads: S["threads"]["report"]
    resources:
        mem_mb=S["mem_mb"]["report"],
        runtime=S["runtime"]["report"],
    params:
        report=S["bin"]["korvane-report"],
        # Covariate names, genes, xi and windows of the config; the regions and windows
        # use the merged tables' genome-wide p-values.
        extra=quoted(S["report_args"]),
    shell:
        "{params.report:q} {OUT:q}/merged --popnames {PREP:q}/data.popnames {params.extra} --out {OUT:q}/report > {log:q} 2>&1 || "
        "{{ echo 'korvane-workflow: the report failed:' >&2; tail -20 {log:q} >&2; exit 1; }}"
