# Step 2: Omega on the core subset, several chains in parallel, pooled; their agreement.

# Every file a chain writes (run_korvane checks them all); the Omega step reads these.
CHAIN_WRITES = kvconfig.chain_tables(S)
CHAIN_TABLES = [t for t in CHAIN_WRITES
                if t in ("summary_lda_omega.out", "mat_omega.out", "omegasamples.out", "summary_beta_params.out")]


rule omega_chain:
    input:
        core=f"{PREP}/data.core.{SUFFIX}",
        extra=list(prep_outputs().values()),
    output:
        [f"{OUT}/omega/chain{{c}}/{t}" for t in CHAIN_TABLES],
    log:
        f"{OUT}/logs/omega_chain{{c}}.txt",
    benchmark:
        f"{OUT}/benchmarks/omega_chain{{c}}.tsv"
    wildcard_constraints:
        c=r"\d+",
    threads: omega_threads
    resources:
        mem_mb=S["mem_mb"]["omega"],
        runtime=S["runtime"]["omega"],
    params:
        seed=lambda w: kvconfig.derived_seed(S["seed"], "omega", int(w.c)),
        args=quoted(MODE_ARGS + S["chain"] + S["omega_options"] + ["-print_omega_samples"]),
        expect=",".join(CHAIN_WRITES),
    shell:
        "{PY} -m kvwf.run_korvane --label 'Omega chain {wildcards.c}' --korvane {KORVANE:q} "
        "--dest {OUT:q}/omega/chain{wildcards.c} --expect {params.expect} --log {log:q} -- "
        "-gfile {input.core:q} {params.args} -seed {params.seed} -nthreads {threads}"


rule omega_pool:
    input:
        expand(f"{OUT}/omega/chain{{c}}/{{t}}", c=range(1, S["chains"] + 1), t=CHAIN_TABLES),
    output:
        omega=f"{OUT}/omega/omega_pooled.txt",
        pibeta=f"{OUT}/omega/pi_beta.txt",
        agreement=f"{OUT}/omega/agreement.tsv",
        summary=f"{OUT}/omega/agreement.txt",
    resources:
        mem_mb=S["mem_mb"]["merge"],
        runtime=S["runtime"]["merge"],
    params:
        chains=[f"{OUT}/omega/chain{c}" for c in range(1, S["chains"] + 1)],
        factor=S["agreement_factor"],
        betapi=kvconfig.fixed_pibeta(S),
    shell:
        "{PY} -m kvwf.omega --chains {params.chains:q} --factor {params.factor} --out {OUT:q}/omega "
        "--fixed-pibeta '{params.betapi}'"
