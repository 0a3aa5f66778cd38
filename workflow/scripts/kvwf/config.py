"""The workflow's configuration: defaults, and every check that can be made before a job
starts (files exist, the population map matches the VCF, covariates and contrasts have one
value per population, the chunk count is plausible, korvane's options are ours to set)."""

import difflib
import hashlib
import math
import os
import re
import shlex
import shutil
import subprocess

from korvane_report import popmap as kvpopmap
from korvane_report import registry
from korvane_report.poolsizes import PoolSizeError, read_poolsizes
from kvwf.files import open_text

DEFAULTS = {
    "mode": "counts",
    "chunk_size": 10000,
    "core_size": 20000,
    "chains": 3,
    "seed": 1,
    "chain": "",
    "options": "",
    "omega_options": "",
    "prep_options": "",
    "efile": "",
    "covnames": "",
    "contrastfile": "",
    "outdir": "korvane_results",
    "calibration": True,
    # korvane -vectormath in every job: vector logarithms, faster; the last bits of a
    # table depend on the processor (false: the same tables on every machine).
    "vectormath": True,
    "pod_size": None,  # markers of the pseudo-observed data set: core_size when unset
    "quantiles": [0.99, 0.999],
    "agreement_factor": 3.0,
    # None: as many as keep the run's cores busy (threads_of in the Snakefile).
    "threads": {"prep": 1, "omega": None, "chunk": None, "pod": 1, "merge": None, "report": 1},
    # The report of 2,000,000 markers takes about 1.9 GB and a minute.
    "mem_mb": {"prep": 1000, "omega": 2000, "chunk": 1000, "pod": 2000, "merge": 2000, "report": 4000},
    "runtime": {"prep": 120, "omega": 600, "chunk": 240, "pod": 600, "merge": 120, "report": 60},
    "bin_dir": "",
    "report": True,
    # Passed to korvane-report: covariate names, genes, the local score's xi, windows.
    "gff": "",
    "xi": 2.0,
    "window": None,
    "step": None,
    "window_markers": None,
}

# korvane options the workflow sets itself.
OWNED = {"-gfile", "-outprefix", "-omegafile", "-seed", "-nthreads", "-poolsizefile", "-indseq", "-efile",
         "-contrastfile", "-print_omega_samples", "-vectormath", "-help"}
# korvane options the workflow cannot split into chunks: the root population's counts
# cover the whole genome.
UNSUPPORTED = {"-rootgfile", "-rootpoolsize"}
# Bytes of memory a korvane run takes per marker and population (measured), and a margin.
BYTES_PER_VALUE = 110
# Genotype likelihoods: three per marker and individual slot (npop x the largest population,
# as korvane lays them out), 24 bytes measured, and a margin.
BYTES_PER_INDIVIDUAL = 28
MAX_CHUNKS = 20000


class ConfigError(Exception):
    """A fault of the configuration or of an input it names, found before any job runs."""


def derived_seed(seed, purpose, k):
    """The seed of one job (a chain of the Omega step, a chunk, the pseudo-observed data),
    derived from the run seed, the step and its number; a whole number in 1..2e9."""
    digest = hashlib.sha256(f"{seed}/{purpose}/{k}".encode()).digest()
    return int.from_bytes(digest[:8], "big") % 2_000_000_000 + 1


def _merged(user):
    """The defaults updated with the user's config (already checked against the schema)."""
    cfg = {k: (dict(v) if isinstance(v, dict) else v) for k, v in DEFAULTS.items()}
    for k, v in user.items():
        if isinstance(DEFAULTS.get(k), dict):
            unknown = set(v) - set(DEFAULTS[k])
            if unknown:
                raise ConfigError(f"config key '{k}': unknown steps {sorted(unknown)}; known: {sorted(DEFAULTS[k])}")
            cfg[k].update((step, x) for step, x in v.items() if x is not None)  # empty: the default
        else:
            cfg[k] = v
    return cfg


def check_schema(user_config, basedir):
    """Checks the config's keys and the types of their values against the workflow's
    schema (schemas/config.schema.yaml) with Snakemake's own validation; a fault is a
    ConfigError naming the key and the value."""
    from jsonschema.exceptions import ValidationError
    from snakemake.exceptions import WorkflowError
    from snakemake.utils import validate

    try:
        validate(user_config, os.path.join(basedir, "schemas", "config.schema.yaml"), set_default=False)
    except WorkflowError as e:
        # Snakemake's message is jsonschema's report on the whole config; ours names the key.
        if not isinstance(e.__context__, ValidationError):
            raise
        raise ConfigError(schema_message(e.__context__)) from None


def schema_message(error):
    """The message of a config that fails the schema (a jsonschema ValidationError),
    naming the key and the value."""
    key = ": ".join(f"item {k + 1}" if isinstance(k, int) else str(k) for k in error.absolute_path)
    where = f"config: {key}: " if key else "config: "
    if error.validator == "additionalProperties":
        known = set(error.schema.get("properties", {}))
        unknown = sorted(str(k) for k in error.instance if k not in known)
        if key:  # a mapping of steps; their names are checked with the defaults
            return f"{where}{error.message}"
        hints = []
        for k in unknown:
            close = difflib.get_close_matches(k, sorted(known), n=1)
            hints.append(f"key '{k}' is not a known key" + (f" (did you mean '{close[0]}'?)" if close else ""))
        return "config: " + "; ".join(hints)
    if error.validator == "type":
        types = error.validator_value if isinstance(error.validator_value, list) else [error.validator_value]
        names = {"null": "empty", "object": "mapping", "array": "list"}
        return f"{where}{error.instance!r} is not of type {' or '.join(names.get(t, t) for t in types)}"
    if error.validator in ("anyOf", "oneOf") and "description" in error.schema:
        return f"{where}{error.instance!r} is not {error.schema['description']}"
    if error.validator == "enum":
        return f"{where}{error.instance!r} is not one of {', '.join(map(str, error.validator_value))}"
    return f"{where}{error.message}"


def load_config_file(path):
    """Reads a config file as Snakemake does (YAML, of which JSON is a part) and returns
    its mapping; a file that is not text, not YAML or not a mapping of keys is a
    ConfigError naming the file (and the line)."""
    import yaml

    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise ConfigError(f"config file {path} cannot be read: {e.strerror}") from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        kind = " (a gzip-compressed file)" if data[:2] == b"\x1f\x8b" else ""
        raise ConfigError(f"config file {path} is not text{kind}: byte {e.start + 1} is not UTF-8; "
                          f"the config is a YAML file of 'key: value' lines") from None
    if "\0" in text:
        raise ConfigError(f"config file {path} is not text (it holds NUL bytes)")
    try:
        cfg = yaml.safe_load(text)
    except yaml.YAMLError as e:
        mark = getattr(e, "problem_mark", None)
        line = f" line {mark.line + 1}" if mark is not None else ""
        problem = getattr(e, "problem", None) or str(e)
        raise ConfigError(f"config file {path}{line}: not valid YAML: {problem}") from None
    if not isinstance(cfg, dict):
        raise ConfigError(f"config file {path}: 'key: value' lines expected, found {type(cfg).__name__ if cfg is not None else 'nothing'}")
    return cfg


def _outdir(path):
    """The absolute output directory; refuses one that cannot be created or written to
    (without creating it: nothing is written before every check has passed)."""
    full = os.path.abspath(str(path))
    probe = full
    while not os.path.lexists(probe):
        probe = os.path.dirname(probe)
    if not os.path.isdir(probe):
        raise ConfigError(f"config key 'outdir': {path} cannot be created: {probe} is a file, not a directory")
    if not os.access(probe, os.W_OK | os.X_OK):
        raise ConfigError(f"config key 'outdir': {path} cannot be created or written: {probe} is not writable")
    return full


def _existing(cfg, key):
    path = cfg.get(key) or ""
    if not path:
        return ""
    path = os.path.abspath(str(path))
    if not os.path.isfile(path):
        raise ConfigError(f"config key '{key}': file {path} does not exist")
    return path


def _korvane_args(cfg, key):
    try:
        args = shlex.split(str(cfg[key] or ""))
    except ValueError as e:
        raise ConfigError(f"config key '{key}': {e}") from None
    for a in args:
        if a in OWNED:
            raise ConfigError(f"config key '{key}': option {a} is set by the workflow itself; "
                              f"use the config keys (vcf/sync/counts, efile, contrastfile, seed, threads, vectormath)")
        if a in UNSUPPORTED:
            raise ConfigError(f"config key '{key}': option {a} is not available in the workflow (a root "
                              f"population's counts cannot be split into chunks); run korvane on the whole data")
        if a.startswith("-") and not re.fullmatch(r"-[A-Za-z_][A-Za-z0-9_]*|-?[0-9.eE+-]+", a):
            raise ConfigError(f"config key '{key}': '{a}' is not a korvane option")
    return args


def _report_args(cfg, s):
    """korvane-report's options from the keys covnames, gff, xi, window, step and
    window_markers, and the files among them (inputs of the report)."""
    args, files = [], []
    for key in ("covnames", "gff"):
        path = _existing(cfg, key)
        if path:
            args += [f"--{key}", path]
            files.append(path)
    covnames = _existing(cfg, "covnames")
    if covnames:
        if not s.get("efile"):
            raise ConfigError("config key 'covnames' goes with 'efile' (it names its covariates)")
        with open_text(covnames) as f:
            names = [ln.strip() for ln in f]
        while names and not names[-1]:
            names.pop()
        if len(names) != s["ncov"] or not all(names):
            raise ConfigError(f"config key 'covnames': {covnames} holds {len(names)} lines, one non-empty name "
                              f"for each of the {s['ncov']} covariates of {s['efile']} expected")
    args += ["--xi", f"{float(cfg['xi']):g}"]
    if cfg["window"] is not None and cfg["window_markers"] is not None:
        raise ConfigError("config keys 'window' and 'window_markers' exclude each other")
    if cfg["step"] is not None and cfg["window"] is None and cfg["window_markers"] is None:
        raise ConfigError("config key 'step' needs 'window' or 'window_markers'")
    for key in ("window", "window_markers", "step"):
        if cfg[key] is not None:
            args += [f"--{key.replace('_', '-')}", str(cfg[key])]
    return args, files


def _count_lines(path):
    n = 0
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            n += block.count(b"\n")
        if f.tell() > 0:
            f.seek(-1, os.SEEK_END)
            if f.read(1) != b"\n":
                n += 1
    return n


def _values_per_line(path, what, npop, allowed=None):
    """Checks that every non-empty line of `path` holds npop numbers; returns the count of
    such lines."""
    lines = 0
    with open(path) as f:
        for n, line in enumerate(f, start=1):
            fields = line.replace(",", " ").split()
            if not fields:
                continue
            lines += 1
            if len(fields) != npop:
                raise ConfigError(f"{what} {path} line {n}: {len(fields)} values, but the data have {npop} "
                                  f"populations (one value per population expected)")
            for x in fields:
                try:
                    v = float(x)
                except ValueError:
                    raise ConfigError(f"{what} {path} line {n}: '{x}' is not a number") from None
                if allowed is not None and v not in allowed:
                    raise ConfigError(f"{what} {path} line {n}: weights must be 1, -1 or 0, got '{x}'")
    if lines == 0:
        raise ConfigError(f"{what} {path}: no values")
    return lines


def _vcf_samples(path):
    bcftools = shutil.which("bcftools")
    if not bcftools:
        raise ConfigError("bcftools is needed to check the VCF's samples against the population map "
                          "(Debian package bcftools)")
    r = subprocess.run([bcftools, "query", "-l", path], capture_output=True, text=True)
    if r.returncode != 0:
        raise ConfigError(f"VCF {path} cannot be read: {r.stderr.strip()}")
    return r.stdout.split()


def _vcf_records(path):
    """The record count from the index, or None when there is no index."""
    if not any(os.path.exists(path + ext) for ext in (".csi", ".tbi")):
        return None
    r = subprocess.run(["bcftools", "index", "-n", path], capture_output=True, text=True)
    return int(r.stdout) if r.returncode == 0 and r.stdout.strip().isdigit() else None


def _prep_option(args, name):
    """The value of korvane-prep's option `name` in prep_options (--name V or --name=V),
    or None."""
    for k, a in enumerate(args):
        if a == name:
            if k + 1 >= len(args):
                raise ConfigError(f"config key 'prep_options': option {name} wants a value")
            return args[k + 1]
        if a.startswith(name + "="):
            return a.split("=", 1)[1]
    return None


def _check_popmap_against_vcf(vcf, popmap, pops, notes):
    """The populations kept (korvane-prep's rule, korvane_report.popmap), as an assignment
    (names, sizes): the populations of --pops, else those of the map with a sample in the
    VCF, in map order. What is left out goes to the notes; refused: a map matching no sample, a
    population of --pops without one, fewer than two populations."""
    try:
        kept = kvpopmap.assign(kvpopmap.read_popmap(popmap), _vcf_samples(vcf), pops, source=vcf)
    except kvpopmap.PopMapError as e:
        raise ConfigError(str(e)) from None
    notes.extend(kept.notes)
    return kept


def _first_line_fields(path):
    with open_text(path) as f:
        for line in f:
            if line.strip():
                return line.split()
    raise ConfigError(f"{path}: the file is empty")


def settings(user_config, basedir):
    """Validates the configuration; returns the settings the rules use (absolute paths,
    the population count, the korvane arguments of each step). Raises ConfigError."""
    check_schema(user_config, basedir)
    cfg = _merged(dict(user_config))
    notes = []
    s = {"notes": notes, "basedir": basedir}
    mode = s["mode"] = cfg["mode"]
    sources = [k for k in ("vcf", "sync", "counts") if cfg.get(k)]
    if len(sources) != 1:
        raise ConfigError("give exactly one of the config keys 'vcf', 'sync' or 'counts' (with 'markers')")
    source = sources[0]
    s["source"] = source
    s["input"] = _existing(cfg, source)
    for key in ("popmap", "markers", "efile", "contrastfile"):
        s[key] = _existing(cfg, key)
    for key in ("chunk_size", "core_size", "chains", "seed", "calibration", "vectormath", "report", "threads",
                "mem_mb", "runtime"):
        s[key] = cfg[key]
    s["pod_size"] = s["core_size"] if cfg["pod_size"] is None else cfg["pod_size"]
    s["agreement_factor"] = float(cfg["agreement_factor"])
    s["quantiles"] = [float(x) for x in cfg["quantiles"]]
    s["outdir"] = _outdir(cfg["outdir"])
    s["chain"] = _korvane_args(cfg, "chain")
    s["options"] = _korvane_args(cfg, "options")
    s["omega_options"] = _korvane_args(cfg, "omega_options")
    try:
        s["prep_options"] = shlex.split(str(cfg["prep_options"] or ""))
    except ValueError as e:
        raise ConfigError(f"config key 'prep_options': {e}") from None

    # Mode and input kind.
    if source == "sync" and mode != "pool":
        raise ConfigError("a sync file holds pool-seq reads: set mode: pool")
    if source == "counts" and not s["markers"]:
        raise ConfigError("config key 'counts' needs 'markers' (the marker table: index, chrom, pos, id, ...)")
    if source != "counts" and s["markers"]:
        raise ConfigError("config key 'markers' goes with 'counts' only (korvane-prep writes the marker table)")
    poolsizes = cfg.get("poolsizes")
    if mode == "pool":
        if poolsizes in (None, ""):
            raise ConfigError("mode pool needs 'poolsizes': one whole number for every pool, or a file")
        if isinstance(poolsizes, int):
            s["poolsizes"] = str(poolsizes)
        else:
            s["poolsizes"] = _existing(cfg, "poolsizes")
    elif poolsizes not in (None, ""):
        raise ConfigError("config key 'poolsizes' goes with mode: pool only")

    # Population count, and the population map against the VCF.
    if source == "vcf":
        if mode in ("counts", "likelihoods"):
            if not s["popmap"]:
                raise ConfigError(f"mode {mode} with a VCF needs 'popmap' (two columns: sample, population)")
            pops = _prep_option(s["prep_options"], "--pops")
            kept = _check_popmap_against_vcf(s["input"], s["popmap"], pops.split(",") if pops else None, notes)
            s["popnames"] = kept.names
            npop = len(s["popnames"])
            if mode == "likelihoods":
                s["individual_slots"] = npop * max(kept.sizes)
        else:
            npop = len(_vcf_samples(s["input"]))
        nmarkers = _vcf_records(s["input"])
    elif source == "sync":
        npop = len(_first_line_fields(s["input"])) - 3
        if npop < 1:
            raise ConfigError(f"sync file {s['input']} line 1: chromosome, position, base and one column per pool expected")
        nmarkers = None
    else:
        first = _first_line_fields(s["input"])
        if mode == "likelihoods":
            try:
                npop = max(int(x) for x in first)
                s["individual_slots"] = npop * max(first.count(x) for x in set(first))
            except ValueError:
                raise ConfigError(f"{s['input']} line 1: the population number of each individual expected") from None
            nmarkers = _count_lines(s["input"]) - 1
        else:
            if len(first) % 2:
                raise ConfigError(f"counts file {s['input']} line 1: an even number of counts expected (two per population)")
            npop = len(first) // 2
            nmarkers = _count_lines(s["input"])
        ntable = _count_lines(s["markers"]) - 1
        if ntable != nmarkers:
            raise ConfigError(f"marker table {s['markers']} has {ntable} markers but {s['input']} has {nmarkers}")
    if npop < 2:
        raise ConfigError(f"the data have {npop} population(s); korvane needs at least 2")
    if mode == "pool":
        try:
            read_poolsizes(s["poolsizes"], npop)
        except PoolSizeError as e:
            raise ConfigError(str(e)) from None
    s["npop"] = npop
    if s["efile"]:
        s["ncov"] = _values_per_line(s["efile"], "covariate file", npop)
    if s["contrastfile"]:
        _values_per_line(s["contrastfile"], "contrast file", npop, allowed={1.0, -1.0, 0.0})
    s["report_args"], s["report_inputs"] = _report_args(cfg, s)
    if any(a in ("-covmcmc", "-auxmodel") for a in s["options"]) and not s["efile"]:
        raise ConfigError("options -covmcmc and -auxmodel need 'efile'")
    if "-efilesd" in s["options"]:
        if not any(a in ("-covmcmc", "-auxmodel") for a in s["options"]):
            raise ConfigError("option -efilesd (covariate prediction) needs -covmcmc or -auxmodel in 'options'")
        k = s["options"].index("-efilesd")
        sd = s["options"][k + 1] if k + 1 < len(s["options"]) else ""
        if not os.path.isfile(sd):
            raise ConfigError(f"config key 'options': -efilesd wants a file; {sd or 'none'} does not exist")
        s["options"][k + 1] = os.path.abspath(sd)
        if _values_per_line(s["options"][k + 1], "covariate SD file", npop) != s["ncov"]:
            raise ConfigError(f"covariate SD file {s['options'][k + 1]}: one line per covariate of "
                              f"{s['efile']} ({s['ncov']}) expected")

    # The filters of korvane-prep that the pseudo-observed data go through as the real
    # data did: monomorphic sites and --min-maf (a ready counts file: monomorphic
    # markers dropped when the core markers hold none).
    maf = _prep_option(s["prep_options"], "--min-maf") if source != "counts" else None
    try:
        s["pod_filter"] = {"min_maf": float(maf) if maf is not None else 0.0,
                           "monomorphic": "drop" if source != "counts" else "as-core"}
    except ValueError:
        raise ConfigError(f"config key 'prep_options': --min-maf wants a number, got '{maf}'") from None

    # Chunk count and the memory of one chunk.
    s["nmarkers"] = nmarkers
    if nmarkers is not None:
        if nmarkers < 1:
            raise ConfigError(f"{s['input']}: no markers")
        nchunks = math.ceil(nmarkers / s["chunk_size"])
        if nchunks > MAX_CHUNKS:
            raise ConfigError(f"{nmarkers} markers in chunks of {s['chunk_size']} make {nchunks} chunks "
                              f"(at most {MAX_CHUNKS}): raise chunk_size")
        s["nchunks"] = nchunks
    slots = s.get("individual_slots", 0)
    need_mb = s["chunk_size"] * (npop * BYTES_PER_VALUE + slots * BYTES_PER_INDIVIDUAL) / 1e6
    if need_mb > s["mem_mb"]["chunk"]:
        who = f" ({slots} individual slots)" if slots else ""
        raise ConfigError(f"a chunk of {s['chunk_size']} markers x {npop} populations{who} needs about "
                          f"{need_mb:.0f} MB, more than mem_mb: chunk ({s['mem_mb']['chunk']}): lower chunk_size "
                          f"or raise mem_mb")

    # Programs.
    s["bin"] = {name: _program(cfg["bin_dir"], basedir, name)
                for name in ("korvane", "korvane-prep", "korvane_simulate", "korvane-report")}
    needed = ["korvane"]
    if source != "counts":
        needed.append("korvane-prep")
    if s["calibration"] and mode != "likelihoods":
        needed.append("korvane_simulate")
    for name in needed:
        if not s["bin"][name]:
            raise ConfigError(f"program {name} not found: build the project (cmake --build build) or install it "
                              f"(cmake --install build --prefix DIR) and put DIR/bin on PATH, or set bin_dir")
    if s["calibration"] and mode == "likelihoods":
        notes.append("calibration by pseudo-observed data is not available for genotype likelihoods: skipped")
        s["calibration"] = False
    return s


def _program(bin_dir, basedir, name):
    """The path of a program: bin_dir when set, then PATH, then the build tree beside the
    workflow (build/ and build/tools/ of the repository)."""
    if bin_dir:
        p = os.path.join(os.path.abspath(bin_dir), name)
        return p if os.access(p, os.X_OK) else ""
    found = shutil.which(name)
    if found:
        return found
    repo = os.path.dirname(os.path.abspath(basedir))
    for sub in ("build", os.path.join("build", "tools"), "report"):
        p = os.path.join(repo, sub, name)
        if os.access(p, os.X_OK):
            return p
    return ""


def chunk_tables(s):
    """The files every chunk run writes in the configured mode (registry of tables)."""
    names = registry.written(s["mode"], s["options"], efile=bool(s["efile"]),
                             contrastfile=bool(s["contrastfile"]), omegafile=True)
    return [registry.FILE_NAMES[n] for n in names]


def merged_tables(s):
    """The chunk tables the merge joins (file names)."""
    return [registry.FILE_NAMES[n] for n in registry.merged([registry.BY_FILE[f].name for f in chunk_tables(s)])]


def pod_tables(s):
    """The files the run on pseudo-observed data writes: a chunk's, without contrasts, and
    with covariates only in the modes that sample them within the chain."""
    pheno = any(a in ("-covmcmc", "-auxmodel") for a in s["options"])
    names = registry.written(s["mode"], s["options"], efile=bool(s["efile"]) and pheno, omegafile=True)
    return [registry.FILE_NAMES[n] for n in names]


def chain_tables(s):
    """The files every Omega chain writes (it prints its Omega samples)."""
    names = registry.written(s["mode"], s["omega_options"] + ["-print_omega_samples"])
    return [registry.FILE_NAMES[n] for n in names]


def mode_args(s, prep_dir):
    """korvane's options of every job: the mode's data options (besides -gfile) and
    -vectormath when set."""
    args = ["-vectormath"] if s["vectormath"] else []
    if s["mode"] == "pool":
        return args + ["-poolsizefile", os.path.join(prep_dir, "data.poolsize")]
    if s["mode"] == "likelihoods":
        return args + ["-indseq"]
    return args


def fixed_pibeta(s):
    """"a b" of the Pi prior when the Omega chains do not estimate it (-setpibetapar),
    else an empty text."""
    opts = s["omega_options"]
    if "-setpibetapar" not in opts:
        return ""
    if "-betapiprior" in opts:
        k = opts.index("-betapiprior")
        return " ".join(opts[k + 1:k + 3])
    return "1.0 1.0"


def data_suffix(s):
    return "genolike" if s["mode"] == "likelihoods" else "geno"


def main(argv=None):
    """`python3 -m kvwf.config CONFIG`: checks that the config file can be read (the
    korvane-workflow wrapper runs it before Snakemake, whose own reading of a file that
    is not text ends in a traceback)."""
    import sys

    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1:
        print("usage: python3 -m kvwf.config CONFIG", file=sys.stderr)
        return 2
    try:
        load_config_file(argv[0])
    except ConfigError as e:
        print(f"korvane-workflow: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
