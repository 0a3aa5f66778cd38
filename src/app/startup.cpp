#include "app/startup.hpp"

#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

#include "app/analysis.hpp"
#include "app/checkpoint.hpp"
#include "app/options.hpp"
#include "app/reports.hpp"
#include "base/banner.hpp"
#include "base/format.hpp"
#include "base/stop.hpp"
#include "cli/kracken.hpp"
#include "input/data.hpp"
#include "input/readers.hpp"
#include "model/run_config.hpp"
#include "model/timing.hpp"
#include "rng/jump_ahead.hpp"
#include "rng/mt_stream.hpp"

namespace korvane::app {
namespace {

using model::RunConfig;
using base::Fmt;
using base::free_record;
using base::put_line;

// Longest command line echoed into the run log, program name included: a longer one
// may have been cut by the parser's 1024-character line.
constexpr std::size_t kMaxCommandLine = 1022;

// Most worker threads a run may ask for.
constexpr int kMaxThreads = 1024;

// Most points of the grid of effect sizes of the IS covariate mode.
constexpr int kMaxBetaGrid = 1000000;

void screen(std::string_view line) { put_line(std::cout, line); }

// The whole command line as typed: the program name and the arguments, separated by
// single blanks, in a 1024-character text.
std::string command_line(std::span<const std::string> args) {
  std::string line;
  for (std::size_t a = 0; a < args.size(); ++a) {
    if (a > 0) line.push_back(' ');
    line += args[a];
    if (line.size() > cli::kLineLen) break;
  }
  if (line.size() > cli::kLineLen) line.resize(cli::kLineLen);
  const auto e = line.find_last_not_of(' ');
  line.erase(e == std::string::npos ? 0 : e + 1);
  return line;
}

std::ofstream open_log(const std::string& name) {
  std::ofstream log(name, std::ios::out | std::ios::trunc);
  if (!log) platform_failure("ERROR: cannot open file " + name + " for writing: " + std::strerror(errno));
  return log;
}

// Genotype file (counts or likelihoods): markers, populations, individuals.
void read_genotype_sizes(RunConfig& cfg, input::InputData& data) {
  cfg.gfile = name_option("gfile");
  if (cfg.gfile.empty()) stop_run({"ERROR: Please provide a genotyping file"});
  if (cfg.indseq == 1) {
    cfg.npop = input::read_individuals(cfg.gfile, data.ind);
    cfg.nind = static_cast<int>(data.ind.ind_pop_index.size());
    cfg.maxind_pop = 0;
    for (int n : data.ind.nind_par_pop) cfg.maxind_pop = std::max(cfg.maxind_pop, n);
    cfg.up_alpha_coop = 0;  // individuals always take the one-population-at-a-time update
    cfg.nsnp = input::count_markers(cfg.gfile, true);
    // A likelihood file with its assignment line only would leave nothing to analyse.
    if (cfg.nsnp < 1)
      stop_run({"ERROR: No marker found in the genotype likelihood file (declared with -gfile)"});
  } else {
    cfg.nsnp = input::count_markers(cfg.gfile, false);
    cfg.npop = input::count_populations_and_check(cfg.gfile, cfg.nsnp);
  }
}

void read_root_file(RunConfig& cfg) {
  cfg.rootgfile = name_option("rootgfile");
  if (cfg.rootgfile.empty()) return;
  cfg.root_geno = 1;
  input::check_root_file(cfg.rootgfile, cfg.nsnp);
  cfg.rootpoolsize = int_option("rootpoolsize");
  if (cfg.rootpoolsize >= 1) cfg.root_pool = 1;
  if (cfg.rootpoolsize > input::kMaxPoolSize)
    stop_run({"ERROR: The pool size of the root population (-rootpoolsize) must be at most " +
              std::to_string(input::kMaxPoolSize) + " (" + std::to_string(cfg.rootpoolsize) + " given)"});
}

void read_run_lengths(RunConfig& cfg) {
  cfg.seed = int_option("seed");
  cfg.nbetagrid = int_option("nbetagrid");
  cfg.npilot = int_option("npilot");
  cfg.burnin = int_option("burnin");
  cfg.thin = int_option("thin");
  cfg.nval = int_option("nval");
  cfg.pilotlength = int_option("pilotlength");
  cfg.d0cj = real_option("d0cj");
  cfg.d0pi = real_option("d0pi");
  cfg.d0pij = real_option("d0pij");
  cfg.d0yij = int_option("d0yij");
  cfg.rate_adjust = real_option("adjrate");
  cfg.acc_inf = real_option("accinf");
  cfg.acc_sup = real_option("accsup");
  cfg.min_beta = real_option("minbeta");
  cfg.max_beta = real_option("maxbeta");
}

// The model options and their checks, with the pool sizes and the line counts of the
// covariate, covariate-SD and contrast files, in the order the run reports them.
void read_model_options(RunConfig& cfg, input::InputData& data, std::ostream& log) {
  cfg.poolsizefile = name_option("poolsizefile");
  if (!cfg.poolsizefile.empty()) {
    if (cfg.indseq == 1)
      stop_run({"ERROR: Option incompatibilities: indseq mode is not compatible with PoolSeq mode: Check options"});
    cfg.poolseq = 1;
    data.pool.poolsize = input::read_pool_sizes(cfg.poolsizefile, cfg.npop, log);
  }

  cfg.estim_pibeta = flag_on("setpibetapar") ? 0 : 1;
  cfg.up_pibetapar_slice = 0;
  if (flag_on("uppibetaparslc")) {
    if (cfg.estim_pibeta == 1)
      cfg.up_pibetapar_slice = 1;
    else
      screen(
          "WARNING: Option -uppibetaparslc ignored (beta parameters for the Pi distribution were declared fixed "
          "with -setpubetapar function");
  }
  put_line(log, "");

  const auto betapiprior = pair_option("betapiprior");
  cfg.betapiprior[0] = betapiprior[0];
  cfg.betapiprior[1] = betapiprior[1];

  cfg.omegafile = name_option("omegafile");
  if (cfg.omegafile.empty()) {
    cfg.estim_omega = 1;
    if (flag_on("nicholsonprior"))
      cfg.nich_prior = 1;
    else
      cfg.rho = int_option("rho");
    // The Omega update draws with rho + nsnp degrees of freedom, a 32-bit count.
    if (cfg.rho > INT_MAX - cfg.nsnp)
      stop_run({std::string("ERROR: The rho parameter of the Wishart prior (-rho) plus the number of markers ") +
                "must not exceed " + std::to_string(INT_MAX) + " (-rho " + std::to_string(cfg.rho) + " given)"});
  } else {
    cfg.estim_omega = 0;
  }

  cfg.printintmat = flag_on("printintmat") ? 1 : 0;
  cfg.printsampledomega = flag_on("print_omega_samples") ? 1 : 0;
  cfg.vectormath = flag_on("vectormath") ? 1 : 0;
  const auto aux = pair_option("auxPbetaprior");
  cfg.auxPbetaprior[0] = aux[0];
  cfg.auxPbetaprior[1] = aux[1];
  cfg.estim_tau_beta = flag_on("esttaubeta") ? 1 : 0;
  cfg.tau_beta0 = real_option("tauB0");
  cfg.unif_beta_prior = cfg.tau_beta0 < 0.0 ? 1 : 0;

  // IS covariate mode, unless an MCMC covariate option takes over below.
  cfg.efile = name_option("efile");
  if (!cfg.efile.empty()) {
    cfg.opt_reg = 1;
    cfg.ncov = input::count_checked_lines(cfg.efile, cfg.npop, input::LineFileKind::Covariate);
    cfg.scale_cov = 1;
    if (flag_on("scalecov")) screen(input::kScalecovNote);
    if (flag_on("nocovscaling")) cfg.scale_cov = 0;
  }

  const std::string no_efile = free_record({"ERROR: The covmcmc mode requires a covariate file (-efile option)"});
  if (flag_on("covmcmc")) {
    cfg.opt_pheno = 1;
    if (cfg.opt_reg == 0) stop_run({no_efile});
    cfg.opt_reg = 0;
  }
  if (flag_on("auxmodel")) {
    cfg.opt_aux = 1;
    cfg.opt_pheno = 1;
    if (cfg.efile.empty()) stop_run({no_efile});
    cfg.opt_reg = 0;
  }

  cfg.isingbeta = real_option("isingbeta");
  if (cfg.opt_pheno == 1 && cfg.estim_omega == 1)
    stop_run({free_record({"ERROR: MCMC STD or AUX covariate mode is activated but no omega matrix file was provided"}),
              free_record({" Please provide an Omega matrix"}),
              free_record({" AND/OR switch to the IS covariate mode (i.e. remove -covmcmc or -auxmodel option)"})});

  cfg.efilesd = name_option("efilesd");
  if (!cfg.efilesd.empty()) {
    if (cfg.opt_pheno == 0)
      stop_run(
          {free_record(
               {"ERROR: Prediction Covariate mode requires activation of the MCMC STD or AUX covariate mode"}),
           free_record({"Please activate -covmcmc or -aux option (and provide an omegafile)"})});
    cfg.opt_predcov = 1;
    const int nsd = input::count_checked_lines(cfg.efilesd, cfg.npop, input::LineFileKind::CovariateSD);
    input::check_sd_line_count(nsd, cfg.ncov);
    cfg.covpriormean = real_option("covpriormean");
    cfg.covpriorsd = real_option("covpriorsd");
    cfg.covpriorprec = 1.0 / (cfg.covpriorsd * cfg.covpriorsd);
  }

  cfg.contrastfile = name_option("contrastfile");
  if (!cfg.contrastfile.empty()) {
    cfg.opt_contrast = 1;
    cfg.ncontrast = input::count_checked_lines(cfg.contrastfile, cfg.npop, input::LineFileKind::Contrast);
  }

  // Values that would make the analysis divide by zero: refused before anything is sampled.
  if (cfg.opt_reg == 1 && cfg.nbetagrid < 2)
    stop_run({"ERROR: The grid of the IS covariate mode needs at least 2 points (-nbetagrid " +
              std::to_string(cfg.nbetagrid) + " given)"});
  // Every thread keeps the grid once per covariate, and the Bayes factors sum over it for
  // every marker and sample: a finer grid only costs memory and time.
  if (cfg.opt_reg == 1 && cfg.nbetagrid > kMaxBetaGrid)
    stop_run({"ERROR: The grid of the IS covariate mode must have at most " + std::to_string(kMaxBetaGrid) +
              " points (-nbetagrid " + std::to_string(cfg.nbetagrid) + " given)"});
  if (cfg.opt_pheno == 1 && cfg.unif_beta_prior == 0 && !(cfg.tau_beta0 > 0.0))
    stop_run({"ERROR: The precision of the normal prior on covariate effects (-tauB0) must be positive "
              "(or negative for the uniform prior)"});
  if (cfg.opt_predcov == 1 && !(cfg.covpriorsd > 0.0))
    stop_run({"ERROR: The prior standard deviation of predicted covariates (-covpriorsd) must be positive"});
  // A latent count moves by up to its width: below 1 it would leave the pool's bounds,
  // far beyond the largest pool it would overflow.
  if ((cfg.poolseq == 1 || cfg.root_pool == 1) && (cfg.d0yij < 1 || cfg.d0yij > input::kMaxPoolSize))
    stop_run({"ERROR: The initial delta of the latent pool counts (-d0yij) must be between 1 and " +
              std::to_string(input::kMaxPoolSize) + " (" + std::to_string(cfg.d0yij) + " given)"});
}

// Settles the flags the mode lines and the MCMC report depend on.
void settle_reported_modes(RunConfig& cfg) {
  if (cfg.opt_aux == 1) {
    if (cfg.isingbeta >= 1e-4 || cfg.isingbeta <= -1e-4) {
      cfg.use_ising = 1;
    } else {
      cfg.use_ising = 0;
      cfg.isingbeta = 0.0;
    }
  } else {
    cfg.use_ising = 0;
  }
}

// Loads what was counted and checked: covariates, contrasts, counts or likelihoods, the
// root counts and a given Omega.
void load_inputs(const RunConfig& cfg, input::InputData& data, std::ostream& log) {
  if (cfg.opt_reg == 1 || cfg.opt_pheno == 1) {
    const std::string std_path = cfg.out_name("covariate.std");
    if (cfg.opt_predcov == 1)
      input::load_covariates_predcov(cfg.efile, cfg.efilesd, cfg.npop, cfg.ncov, cfg.scale_cov == 1, std_path,
                                     data.cov, log);
    else
      input::load_covariates(cfg.efile, cfg.npop, cfg.ncov, cfg.scale_cov == 1, cfg.opt_reg == 1, std_path,
                             data.cov, log);
  }
  if (cfg.opt_contrast == 1) input::load_contrasts(cfg.contrastfile, cfg.npop, cfg.ncontrast, data.con, log);

  put_line(log, "");
  if (cfg.indseq == 1) {
    input::load_likelihoods(cfg.gfile, cfg.nsnp, cfg.npop, data.ind, log);
  } else {
    const std::vector<int> no_pools;
    input::load_counts(cfg.gfile, cfg.nsnp, cfg.npop, cfg.poolseq == 1 ? data.pool.poolsize : no_pools, cfg.d0yij,
                       data.counts, data.pool, log);
  }

  if (cfg.root_geno == 1)
    input::load_root(cfg.rootgfile, cfg.nsnp, cfg.rootpoolsize, cfg.d0yij, data.root, log);
  else
    data.root.r_cnt.assign(static_cast<std::size_t>(3) * static_cast<std::size_t>(cfg.nsnp), 0);
  if (cfg.estim_omega == 0) data.omega = input::read_omega(cfg.omegafile, cfg.npop, log);
}

// "Analysis completed in " with the elapsed days, hours, minutes and seconds.
std::string completed_line(const model::TimeSplit& t) {
  return "Analysis completed in " + model::time_text(t);
}

}  // namespace

int main_sequence(std::span<const std::string> args) {
  const model::ClockReading clock_start = model::read_clock();

  cli::kracken(kVerb, kDefaultOptions, args.empty() ? args : args.subspan(1));
  if (flag_on("help")) {
    print_help(std::cout);
    std::cout.flush();
    return 0;
  }

  screen(std::string(kProgramName) + std::string(kVersion));
  screen("Reading and checking input data");

  RunConfig cfg;
  const std::string prefix = name_option("outprefix");
  cfg.outprefix = prefix.empty() ? std::string() : prefix + "_";
  const std::string log_name = cfg.out_name("korvane.log");

  std::ofstream log = open_log(log_name);
  put_line(log, "Running Korvane " + std::string(kVersion) + " with the following command line:");
  const std::string cmd = command_line(args);
  if (cmd.size() > kMaxCommandLine)
    stop_run({"ERROR: The command line was >1022 characters long",
              "Cannot guarantee it was properly parsed. Please reduce it (e.g., using symbolic link to the "
              "filenames)"});
  put_line(log, cmd);
  log.flush();

  input::InputData data;
  cfg.indseq = flag_on("indseq") ? 1 : 0;
  read_genotype_sizes(cfg, data);
  read_root_file(cfg);
  read_run_lengths(cfg);

  write_size_report(log, cfg, data.ind);
  base::write_banner(log, "        Model Specifications");
  read_model_options(cfg, data, log);

  cfg.nthreads = int_option("nthreads");
  if (cfg.nthreads < 1)
    stop_run({"ERROR: The number of threads (-nthreads) must be at least 1 (" + std::to_string(cfg.nthreads) +
              " given)"});
  // Each thread's stream is derived by its own jump ahead, and the worker threads are
  // created at once: beyond kMaxThreads start-up alone would take minutes or exhaust
  // the memory.
  if (cfg.nthreads > kMaxThreads)
    stop_run({"ERROR: The number of threads (-nthreads) must be at most " + std::to_string(kMaxThreads) +
              " (" + std::to_string(cfg.nthreads) + " given)"});
  omp_set_num_threads(cfg.nthreads);
  // Stream 0 is seeded with the seed and stream t is stream 0 advanced by t jumps, so a
  // seed and a thread count always give the same streams.
  std::vector<rng::mt_state> mts = rng::make_streams(cfg.nthreads, cfg.seed);

  settle_reported_modes(cfg);
  write_mode_lines(log, cfg);
  if (flag_on("upalphaalt")) cfg.up_alpha_coop = 0;
  write_mcmc_specifications(log, cfg);

  // A run that resumes from a checkpoint must be the run that wrote it: checked before
  // the inputs are loaded.
  const CheckpointOptions ck = read_checkpoint_options();
  RunIdentity identity;
  std::optional<ResumeFile> resume;
  if (!ck.file.empty() || !ck.resume.empty()) identity = run_identity(cfg);
  if (!ck.resume.empty()) resume.emplace(ck.resume, identity);

  load_inputs(cfg, data, log);

  screen("Reading and checking analysis parameters");
  std::cout.flush();
  model::ClockReading run_start = clock_start;
  run_analysis(cfg, std::move(data), mts, log, run_start, ck, identity, resume ? &*resume : nullptr);

  rng::release_streams(mts);
  const std::string done = completed_line(model::elapse_time_jhms(run_start));
  put_line(log, "");
  put_line(log, done);
  log.close();
  std::cout << "\n\n";
  screen(done);
  screen("See the log file for details about the run: " + log_name);
  std::cout.flush();
  return 0;
}

}  // namespace korvane::app
