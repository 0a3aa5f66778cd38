# Step 1: the chunks and the core subset, as korvane-prep writes them:
# PREP/data.chunkK.<geno|genolike>, PREP/data.chunkK.markers.tsv, PREP/data.chunks.tsv,
# PREP/data.core.<...>, PREP/data.core.markers.tsv, PREP/data.popnames (+ data.poolsize).


def prep_outputs():
    outs = {
        "chunks": f"{PREP}/data.chunks.tsv",
        "core": f"{PREP}/data.core.{SUFFIX}",
        "core_markers": f"{PREP}/data.core.markers.tsv",
        "popnames": f"{PREP}/data.popnames",
    }
    if S["mode"] == "pool":
        outs["poolsize"] = f"{PREP}/data.poolsize"
    return outs


def prep_command():
    seed = kvconfig.derived_seed(S["seed"], "core", 0)
    if S["source"] == "counts":
        args = ["--counts", S["input"], "--markers", S["markers"], "--mode", S["mode"],
                "--chunk", S["chunk_size"], "--core-random", S["core_size"], "--seed", seed, "--out", f"{PREP}/data"]
        if S["mode"] == "pool":
            args += ["--poolsizes", S["poolsizes"]]
        if S["popmap"]:
            args += ["--popmap", S["popmap"]]
        return f"{PY} -m kvwf.split {quoted(args)}"
    args = []
    if S["mode"] == "pool":
        args += ["--poolsizes", S["poolsizes"]]
    elif S["popmap"]:
        args += ["--popmap", S["popmap"]]
    args += ["--chunk", S["chunk_size"], "--core-random", S["core_size"], "--seed", seed,
             "--threads", S["threads"]["prep"], "--quiet"] + S["prep_options"] + ["--out", f"{PREP}/data"]
    # The input as the ordering step hands it on (the file itself, or its sorted copy).
    source = f"--{S['source']} \"$(cat '{SOURCE}')\""
    return f"'{S['bin']['korvane-prep']}' '{S['mode']}' {source} {quoted(args)}"


SOURCE = f"{OUT}/input/source.txt"


rule order_input:
    input:
        S["input"],
    output:
        SOURCE,
    log:
        f"{OUT}/logs/order_input.txt",
    benchmark:
        f"{OUT}/benchmarks/order_input.tsv"
    threads: 1
    resources:
        mem_mb=S["mem_mb"]["prep"],
        runtime=S["runtime"]["prep"],
    params:
        kind=S["source"],
        # The sort's buffers; the rest of the job's memory is left to the programs.
        cap=max(50, S["mem_mb"]["prep"] * 2 // 3),
    shell:
        "{PY} -m kvwf.order --input '{input}' --kind {params.kind} --mem-mb {params.cap} --dir {OUT}/input "
        "--log {log} --out {output}"


checkpoint prep:
    input:
        [S["input"] if S["source"] == "counts" else SOURCE] + [S[k] for k in ("markers", "popmap") if S[k]],
    output:
        **prep_outputs(),
    log:
        f"{OUT}/logs/prep.txt",
    benchmark:
        f"{OUT}/benchmarks/prep.tsv"
    threads: S["threads"]["prep"]
    resources:
        mem_mb=S["mem_mb"]["prep"],
        runtime=S["runtime"]["prep"],
    params:
        command=prep_command(),
    shell:
        "mkdir -p {PREP} && {params.command} > {log} 2>&1 || "
        "{{ echo 'korvane-workflow: the preparation failed; command: {params.command}' >&2; cat {log} >&2; exit 1; }}"


def chunk_numbers():
    """The chunk numbers, from the chunk list that step 1 wrote."""
    from kvwf.split import read_chunk_list

    path = checkpoints.prep.get().output.chunks
    return [c["chunk"] for c in read_chunk_list(path)]
