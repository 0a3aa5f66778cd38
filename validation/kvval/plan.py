"""What the validation runs: the simulated data sets, the korvane modes on them,
the statistics scored, and the chain settings of the quick and the full run."""

import dataclasses
import os

HERE = os.path.dirname(os.path.abspath(__file__))
VALIDATION = os.path.dirname(HERE)
# The posterior mean Omega of a korvane run on the capelin RAD-seq data (4 sampling
# sites, 8,530 markers; korvane -seed 1, default chain): the neutral structure.
OMEGA = os.path.join(VALIDATION, "omega_capelin.txt")


@dataclasses.dataclass(frozen=True)
class Size:
    """Markers, planted markers of each kind, and the korvane chain."""
    nsnp: int
    nplanted: int
    chain: tuple            # korvane chain options
    chain_lengths: tuple    # (label, options) of the chain-length study (two seeds each)


def sweeps(chain):
    """Sweeps of a chain (pilot runs, burn-in and sampled sweeps)."""
    o = dict(zip(chain[0::2], (int(v) for v in chain[1::2])))
    return o["-npilot"] * o["-pilotlength"] + o["-burnin"] + o["-nval"] * o["-thin"]


def chain_opts(npilot, pilotlength, burnin, nval, thin):
    return ("-npilot", str(npilot), "-pilotlength", str(pilotlength), "-burnin", str(burnin),
            "-nval", str(nval), "-thin", str(thin))


FULL = Size(nsnp=10000, nplanted=100, chain=chain_opts(10, 300, 3000, 1000, 10),
            chain_lengths=(chain_opts(2, 100, 200, 100, 2), chain_opts(5, 200, 1000, 300, 5),
                           chain_opts(10, 300, 3000, 1000, 10)))
QUICK = Size(nsnp=3000, nplanted=30, chain=chain_opts(5, 200, 1000, 300, 5),
             chain_lengths=(chain_opts(2, 100, 200, 100, 2), chain_opts(5, 200, 1000, 300, 5)))
TINY = Size(nsnp=300, nplanted=10, chain=chain_opts(2, 50, 100, 50, 2),
            chain_lengths=(chain_opts(2, 50, 100, 50, 2),))

# Signal strengths of the planted markers (documented in docs/validation.md).
OUTLIER_FACTOR = 8.0   # Omega multiplied by this for an outlier's deviations
EFFECT = 0.2           # |beta|: allele frequency change per standard deviation of the covariate
CONTRAST_SHIFT = 0.5   # standardised deviation +d in one group of populations, -d in the other
GENE_COPIES = 40       # 20 diploid individuals per population, as in the capelin samples


@dataclasses.dataclass(frozen=True)
class Dataset:
    """One simulated design (korvane_simulate options without the observations)."""
    name: str
    args: tuple
    npop: int


def datasets(size):
    k = str(size.nplanted)
    common = ("-nsnp", str(size.nsnp), "-maf", "0.05", "-nsample", str(GENE_COPIES), "-noutlier", k,
              "-outlier_factor", str(OUTLIER_FACTOR), "-ncov", "1", "-nassoc", k, "-effect", str(EFFECT),
              "-contrast", "-ncontrast_markers", k, "-contrast_shift", str(CONTRAST_SHIFT))
    return {
        "capelin": Dataset("capelin", ("-omegafile", OMEGA) + common, 4),
        # Trees of 8 and 16 populations with the mean drift of the capelin Omega.
        "tree8": Dataset("tree8", ("-npop", "8", "-omega_mean", "0.1") + common, 8),
        "tree16": Dataset("tree16", ("-npop", "16", "-omega_mean", "0.1") + common, 16),
    }


# Ways of observing a data set: extra simulator options and the files korvane reads.
OBSERVATIONS = {
    "counts": ((), ("-gfile", "geno_counts.txt")),
    "pool100": (("-pool", "-poolsize", "100", "-coverage", "50"),
                ("-gfile", "geno_reads.txt", "-poolsizefile", "poolsizes.txt")),
    "pool1000": (("-pool", "-poolsize", "1000", "-coverage", "50"),
                 ("-gfile", "geno_reads.txt", "-poolsizefile", "poolsizes.txt")),
    "indseq": (("-indseq", "-nind", str(GENE_COPIES // 2), "-depth", "10"), ("-indseq", "-gfile", "geno_pl.txt")),
}


@dataclasses.dataclass(frozen=True)
class Mode:
    """One korvane run: a data set, an observation, extra korvane options. OMEGA in
    the options stands for the Omega estimated by the basic run of the same data set
    (the two-step use of the MCMC covariate modes)."""
    name: str
    dataset: str
    observation: str
    options: tuple = ()
    statistics: tuple = ("XtXst",)
    baseline: bool = False
    blurb: str = ""


MODES = (
    Mode("counts", "capelin", "counts", baseline=True, blurb="allele counts (basic mode)"),
    Mode("pool100", "capelin", "pool100", baseline=True, blurb="pools of 100 gene copies, read depth 50"),
    Mode("pool1000", "capelin", "pool1000", baseline=True, blurb="pools of 1000 gene copies, read depth 50"),
    Mode("indseq", "capelin", "indseq", baseline=True, blurb="genotype likelihoods, 20 individuals, depth 10"),
    Mode("is_cov", "capelin", "counts", ("-efile", "covariates.txt"), ("XtXst", "BF_is"),
         blurb="IS covariate mode"),
    Mode("mcmc_cov", "capelin", "counts", ("-efile", "covariates.txt", "-covmcmc", "-omegafile", "OMEGA"),
         ("XtXst", "eBPmc"), blurb="MCMC covariate mode (Omega of the basic run)"),
    Mode("aux", "capelin", "counts", ("-efile", "covariates.txt", "-auxmodel", "-omegafile", "OMEGA"),
         ("XtXst", "BF_aux"), blurb="auxiliary variables"),
    Mode("aux_ising", "capelin", "counts",
         ("-efile", "covariates.txt", "-auxmodel", "-isingbeta", "1.0", "-omegafile", "OMEGA"),
         ("XtXst", "BF_aux"), blurb="auxiliary variables with the Ising prior (beta 1)"),
    Mode("contrast", "capelin", "counts", ("-contrastfile", "contrast.txt"), ("XtXst", "C2"),
         blurb="contrast of two groups of populations"),
    Mode("counts_J8", "tree8", "counts", baseline=True, blurb="allele counts, 8 populations (tree Omega)"),
    Mode("counts_J16", "tree16", "counts", baseline=True, blurb="allele counts, 16 populations (tree Omega)"),
    Mode("is_cov_J16", "tree16", "counts", ("-efile", "covariates.txt"), ("XtXst", "BF_is"),
         blurb="IS covariate mode, 16 populations"),
)

# The truth file of the planted markers each statistic should find.
PLANTED = {"XtXst": "outliers.txt", "Fst": "outliers.txt", "BF_is": "assoc_true.txt",
           "eBPmc": "assoc_true.txt", "BF_aux": "assoc_true.txt", "C2": "contrast_true.txt"}
