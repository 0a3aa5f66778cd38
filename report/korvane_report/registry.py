"""The tables korvane writes, described once for the report and the workflow.

For every table: its name, its file name in a run (after the prefix and "_"), every
header korvane writes for it, the columns that name a row, how its rows go (per
marker, per run, or a side file), how the workflow joins the tables of its chunks and
how the report combines per-run rows of several chunks; and, in written(), which
modes and options make korvane write it.

Row kinds:
  "marker"  rows per marker (MRK), in korvane's marker order; the workflow joins the
            chunks in marker order behind the columns chrom, pos, id (MRK becomes the
            global marker number); `group` is the leading column of tables written
            one block per covariate or contrast, `per_marker` "npop" for the
            population-frequency tables.
  "run"     rows per run (per covariate, parameter, population...); the workflow
            writes them chunk after chunk behind a column chunk, and the report
            combines the chunks by `combine`: "sum" (DIC terms are sums over markers)
            or "mean" (of every number column, per key).
  "side"    files that are no summary table (the Omega matrix, Omega samples, the
            scaled covariates): never merged.
"""

from collections import namedtuple

Spec = namedtuple("Spec", "name file headers keys rows group per_marker combine")


def _spec(name, headers, keys, rows, group=None, per_marker=1, combine="", file=None):
    return Spec(name, file or name + ".out", tuple(headers), tuple(keys), rows, group,
                per_marker, combine)


SPECS = [
    _spec("summary_lda_omega", ["I J M_lda_ij SD_lda_ij M_omega_ij SD_omega_ij",
                                "POP M_cj SD_cj DELTA_C ACC_C"], ["I", "J"], "side"),
    _spec("mat_omega", [], [], "side"),
    _spec("summary_pij", ["POP MRK M_P SD_P M_Pstd SD_Pstd"], ["MRK", "POP"], "marker",
          per_marker="npop"),
    _spec("summary_yij_pij", ["POP MRK M_Y SD_Y M_P SD_P M_Pstd SD_Pstd"], ["MRK", "POP"],
          "marker", per_marker="npop"),
    _spec("summary_pi_xtx", ["MRK M_P SD_P M_XtX SD_XtX XtXst log10(1/pval)",
                             "MRK M_P SD_P M_XtX SD_XtX XtXst log10(1/pval) M_Y SD_Y"],
          ["MRK"], "marker"),
    _spec("summary_beta_params", ["PARAM Mean SD"], ["PARAM"], "run", combine="mean"),
    _spec("summary_contrast", ["CONTRAST MRK M_C2 SD_C2 C2_std log10(1/pval)"],
          ["CONTRAST", "MRK"], "marker", group="CONTRAST"),
    _spec("summary_betai", ["COVARIABLE MRK M_Beta SD_Beta AccRateB DeltaB eBPmc",
                            "COVARIABLE MRK M_Beta SD_Beta KLD logBPval",
                            "COVARIABLE MRK M_Beta SD_Beta PIP BF(dB)"],
          ["COVARIABLE", "MRK"], "marker", group="COVARIABLE"),
    _spec("summary_tau", ["COVARIABLE M_Tau SD_tau"], ["COVARIABLE"], "run", combine="mean"),
    _spec("summary_Pdelta", ["COVARIABLE M_P SD_P"], ["COVARIABLE"], "run", combine="mean"),
    _spec("predcov", ["COVARIABLE POP M_cov SD_cov"], ["COVARIABLE", "POP"], "run",
          combine="mean"),
    _spec("summary_betai_reg", ["COVARIABLE MRK M_Pearson SD_Pearson M_Spearman SD_Spearman "
                                "BF(dB) Beta_is SD_Beta_is eBPis"],
          ["COVARIABLE", "MRK"], "marker", group="COVARIABLE"),
    _spec("DIC", ["bar(D) pD DIC LPML"], [], "run", combine="sum"),
    _spec("covariate_std", [], [], "side", file="covariate.std"),
    _spec("omegasamples", [], [], "side"),
]

BY_NAME = {s.name: s for s in SPECS}
# The headers of the tables that have one, by table name.
LAYOUTS = {s.name: list(s.headers) for s in SPECS if s.headers}
FILE_NAMES = {s.name: s.file for s in SPECS}
BY_FILE = {s.file: s for s in SPECS}
# The run log of korvane (not a table; every job keeps it beside its tables).
LOG_FILE = "korvane.log"


def merged_name(name):
    """File name of a table merged by the workflow: summary_pi_xtx -> summary_pi_xtx.tsv.gz."""
    return name + ".tsv.gz"


def merged(names):
    """The tables among `names` that the workflow merges (marker and run tables)."""
    return [n for n in names if BY_NAME[n].rows != "side"]


def written(mode="counts", options=(), efile=False, contrastfile=False, omegafile=False):
    """The tables a korvane run writes, in the order it writes them.

    mode is counts, pool or likelihoods (-poolsizefile, -indseq); options are the
    other command-line words (-covmcmc, -auxmodel, -efilesd, -esttaubeta,
    -setpibetapar, -nocovscaling, -print_omega_samples...); efile, contrastfile and
    omegafile tell whether -efile, -contrastfile and -omegafile are given.
    """
    opts = set(options)
    estim_omega = not omegafile
    pheno = bool(efile) and ("-covmcmc" in opts or "-auxmodel" in opts)
    aux = pheno and "-auxmodel" in opts
    names = []
    if estim_omega:
        names += ["summary_lda_omega", "mat_omega"]
    names.append("summary_yij_pij" if mode == "pool" else "summary_pij")
    names.append("summary_pi_xtx")
    if "-setpibetapar" not in opts:
        names.append("summary_beta_params")
    if contrastfile:
        names.append("summary_contrast")
    if pheno:
        names.append("summary_betai")
        if aux:
            names.append("summary_Pdelta")
        elif "-esttaubeta" in opts:
            names.append("summary_tau")
        if "-efilesd" in opts:
            names.append("predcov")
    elif efile:
        names.append("summary_betai_reg")
    if mode != "likelihoods":
        names.append("DIC")
    if efile and "-nocovscaling" not in opts:
        names.append("covariate_std")
    if "-print_omega_samples" in opts:
        names.append("omegasamples")
    return names


# A mode line of the run log and the table that mode writes.
EXPECTED_BY_LOG = [
    ("Contrasts between", "summary_contrast"),
    ("IS Covariate Mode", "summary_betai_reg"),
    ("MCMC Covariate Mode", "summary_betai"),
    ("Omega matrix is estimated", "mat_omega"),
    ("Auxiliary variable model", "summary_Pdelta"),
    ("Covariate Prediction Mode", "predcov"),
]
