"""Every table of every mode and option set the workflow accepts is merged and reaches
the report page (the registry of tables drives the test), a job's folder holds exactly
what its last run wrote, and the merged folder exactly the tables of the last merge. Real
Snakemake on small data with very short chains."""

import gzip
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
SNAKEFILE = REPO / "workflow" / "Snakefile"
EXAMPLES = REPO / "examples"
MARKERS = REPO / "workflow" / "example" / "markers.tsv"
CHAIN = "-npilot 1 -pilotlength 50 -burnin 50 -nval 30 -thin 1"

sys.path.insert(0, str(REPO / "workflow" / "scripts"))
import kvwf  # noqa: E402,F401  (puts korvane_report on the path)
from korvane_report import registry  # noqa: E402

pytestmark = pytest.mark.skipif(shutil.which("snakemake") is None, reason="snakemake is not installed")

# What shows each table on the page; the population-frequency tables are read by the merge
# (genome-wide XtXst) and are not shown.
ON_PAGE = {
    "summary_pi_xtx": "Differentiation (XtX)",
    "summary_beta_params": "Pi prior: a =",
    "DIC": "<td>DIC</td>",
    "summary_contrast": "<h3>Contrast 1</h3>",
    "summary_betai": "Manhattan plot of the effect, covariate 1",
    "summary_betai_reg": "IS covariate mode",
    "summary_tau": "Prior precision of the effects",
    "summary_Pdelta": "prior inclusion probability",
    "predcov": "Predicted covariates",
}
NOT_ON_PAGE = {"summary_pij", "summary_yij_pij"}


def test_every_merged_table_of_the_registry_has_a_place_on_the_page():
    merged = set(registry.merged([s.name for s in registry.SPECS]))
    assert merged == set(ON_PAGE) | NOT_ON_PAGE


def _programs(tmp):
    d = tmp / "bin"
    d.mkdir()
    for name, env, rel in (("korvane", "KORVANE", "build/korvane"),
                           ("korvane_simulate", "KORVANE_SIMULATE", "build/tools/korvane_simulate"),
                           ("korvane-prep", "KORVANE_PREP", "build/korvane-prep"),
                           ("korvane-report", None, "report/korvane-report")):
        path = Path(os.environ[env]) if env and os.environ.get(env) else REPO / rel
        if not path.exists():
            pytest.skip(f"{name} is not built (cmake --build build)")
        (d / name).symlink_to(path)
    return d


def _write(tmp, name, text):
    (tmp / name).write_text(text)
    return str(tmp / name)


def counts_case(tmp):
    return {"counts": str(EXAMPLES / "geno_counts.txt"), "markers": str(MARKERS), "mode": "counts",
            "chunk_size": 1000, "core_size": 300}


def pool_case(tmp):
    return {"sync": str(EXAMPLES / "vcf" / "pools.sync"), "poolsizes": str(EXAMPLES / "vcf" / "poolsizes.txt"),
            "mode": "pool", "chunk_size": 500, "core_size": 300}


def likelihoods_case(tmp):
    # A population of the map that has no sample in the VCF: left out and reported.
    popmap = (EXAMPLES / "vcf" / "popmap.txt").read_text() + "ghost1\tnowhere\n"
    return {"vcf": str(EXAMPLES / "vcf" / "individuals.vcf.gz"), "popmap": _write(tmp, "popmap.txt", popmap),
            "mode": "likelihoods", "chunk_size": 500, "core_size": 300}


# data, korvane options, covariates (values per population) and a contrast
OPTION_SETS = [
    ("counts: MCMC covariates with prediction, contrast", counts_case, "-covmcmc -efilesd {sd}", 8, True),
    ("pool: MCMC covariates, normal prior, tau estimated, no scaling", pool_case,
     "-covmcmc -tauB0 1 -esttaubeta -nocovscaling", 4, False),
    ("likelihoods: auxiliary variables, Pi prior fixed", likelihoods_case, "-auxmodel -setpibetapar", 4, True),
]


@pytest.mark.parametrize("case, data, options, npop, contrast", OPTION_SETS, ids=[c[0] for c in OPTION_SETS])
def test_every_table_of_the_mode_is_merged_and_reaches_the_page(tmp_path, case, data, options, npop, contrast):
    bin_dir = _programs(tmp_path)
    cfg = data(tmp_path)
    cfg.update({"chains": 2, "seed": 3, "chain": CHAIN, "calibration": False, "report": True,
                "outdir": str(tmp_path / "out"), "bin_dir": str(bin_dir),
                "efile": _write(tmp_path, "cov.txt", " ".join(f"{0.3 * j - 1:.2f}" for j in range(npop)) + "\n"),
                "options": options.format(sd=_write(tmp_path, "sd.txt",
                                                    " ".join("0" if j % 3 else "0.5" for j in range(npop)) + "\n"))})
    if contrast:
        cfg["contrastfile"] = _write(tmp_path, "contrast.txt", " ".join(["1", "-1"] + ["0"] * (npop - 2)) + "\n")
    config = tmp_path / "config.yaml"
    config.write_text(json.dumps(cfg))
    r = subprocess.run(["snakemake", "-s", str(SNAKEFILE), "--configfile", str(config), "--cores", "4"],
                       cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr[-4000:]
    out = tmp_path / "out"
    words = options.split()
    names = registry.written(cfg["mode"], words, efile=True, contrastfile=contrast, omegafile=True)
    for chunk in (out / "chunks").iterdir():
        assert {registry.FILE_NAMES[n] for n in names} | {"korvane.log"} == set(os.listdir(chunk)), chunk
    merged = registry.merged(names)
    assert {registry.merged_name(n) for n in merged} == {f for f in os.listdir(out / "merged") if f.endswith(".gz")}
    page = (out / "report" / "report.html").read_text()
    for n in merged:
        if n in ON_PAGE:
            assert ON_PAGE[n] in page, (case, n)
    if "-auxmodel" in words:
        assert "each chunk estimates its own prior inclusion probability" in page
    if cfg["mode"] == "likelihoods":
        assert "Note: korvane-prep: 1 population(s) of the map have no sample in the file, left out: nowhere" in page


def test_a_job_keeps_only_what_its_last_run_wrote(tmp_path):
    """Run with covariates, then without: the chunks, the merged folder and the page lose
    the associations of the first run."""
    bin_dir = _programs(tmp_path)
    cfg = counts_case(tmp_path)
    cfg.update({"chains": 2, "seed": 3, "chain": CHAIN, "calibration": False, "report": True,
                "outdir": str(tmp_path / "out"), "bin_dir": str(bin_dir),
                "efile": str(EXAMPLES / "covariates.txt")})
    config = tmp_path / "config.yaml"
    for efile in (True, False):
        if not efile:
            del cfg["efile"]
        config.write_text(json.dumps(cfg))
        r = subprocess.run(["snakemake", "-s", str(SNAKEFILE), "--configfile", str(config), "--cores", "4"],
                           cwd=tmp_path, capture_output=True, text=True)
        assert r.returncode == 0, r.stderr[-4000:]
        out = tmp_path / "out"
        for chunk in ("chunk1", "chunk2"):
            assert (out / "chunks" / chunk / "summary_betai_reg.out").exists() == efile
        assert (out / "merged" / "summary_betai_reg.tsv.gz").exists() == efile
        assert ("Associations with covariates" in (out / "report" / "report.html").read_text()) == efile
        with gzip.open(out / "merged" / "summary_pi_xtx.tsv.gz", "rt") as f:
            assert sum(1 for _ in f) == 2001
