# Step 3: korvane -omegafile on every chunk; step 4: the chunk tables merged.


def chunk_args():
    args = MODE_ARGS + S["chain"] + S["options"]
    if S["efile"]:
        args += ["-efile", S["efile"]]
    if S["contrastfile"]:
        args += ["-contrastfile", S["contrastfile"]]
    return quoted(args)


rule chunk:
    input:
        data=f"{PREP}/data.chunk{{k}}.{SUFFIX}",
        omega=f"{OUT}/omega/omega_pooled.txt",
        extra=list(prep_outputs().values()),
    output:
        [f"{OUT}/chunks/chunk{{k}}/{t}" for t in TABLES],
    log:
        f"{OUT}/logs/chunk{{k}}.txt",
    wildcard_constraints:
        k=r"\d+",
    benchmark:
        f"{OUT}/benchmarks/chunk{{k}}.tsv"
    threads: chunk_threads
    resources:
        mem_mb=S["mem_mb"]["chunk"],
        runtime=S["runtime"]["chunk"],
    params:
        seed=lambda w: kvconfig.derived_seed(S["seed"], "chunk", int(w.k)),
        args=chunk_args(),
        expect=",".join(TABLES),
    shell:
        "{PY} -m kvwf.run_korvane --label 'chunk {wildcards.k}' --korvane {KORVANE:q} "
        "--dest {OUT:q}/chunks/chunk{wildcards.k} --expect {params.expect} --log {log:q} -- "
        "-gfile {input.data:q} -omegafile {input.omega:q} {params.args} -seed {params.seed} -nthreads {threads}"


def all_chunk_tables(wildcards):
    return [f"{OUT}/chunks/chunk{k}/{t}" for k in chunk_numbers() for t in TABLES]


def merged_tables(wildcards=None):
    return [f"{OUT}/merged/{registry.merged_name(registry.BY_FILE[t].name)}" for t in MERGED]


rule merge:
    input:
        all_chunk_tables,
        chunks=f"{PREP}/data.chunks.tsv",
        agreement=f"{OUT}/omega/agreement.txt",
    output:
        merged_tables(),
        manifest=f"{OUT}/merged/tables.tsv",
        scale=f"{OUT}/merged/pstd_scale.tsv",
        notes=f"{OUT}/merged/korvane.stdout",
    benchmark:
        f"{OUT}/benchmarks/merge.tsv"
    params:
        contrasts=quoted(["--contrastfile", S["contrastfile"]]) if S["contrastfile"] else "",
        tables=",".join(MERGED),
    threads: S["threads"]["merge"] or CORES
    resources:
        mem_mb=S["mem_mb"]["merge"],
        runtime=S["runtime"]["merge"],
    shell:
        "{PY} -m kvwf.merge --prep {PREP:q}/data --chunks {OUT:q}/chunks --npop {S[npop]} --threads {threads} "
        "--mem-mb {resources.mem_mb} "
        "--tables {params.tables} "
        "--agreement {input.agreement:q} --logs {OUT:q}/logs {params.contrasts} --out {OUT:q}/merged"
