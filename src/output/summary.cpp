/*
 * Turns the posterior moments gathered in Accumulators and the final tuning state in ModelState
 * into result tables and acceptance lines in the run log. void_print_summary drives it: each table
 * function opens one or more OutFile objects, formats lines with Row or Fmt, and closes its files
 * explicitly so that late write errors are reported. Means and mean squares sit in successive
 * layers of one array, and sd_of turns such a pair into a standard deviation. The tables are not
 * independent: frequency_tables fills acc.dum_freq, which contrast_table reads, so their order
 * matters. The score functions at the end turn statistics into -log10 p-values or odds.
 */
#include "output/summary.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.hpp"
#include "base/stop.hpp"
#include "numerics/special.hpp"

namespace korvane::output {

using base::append_f;
using base::append_i;
using base::Fmt;
using base::free_num;
using base::free_record;
using base::put_line;
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// An output table: created or replaced, written through a large buffer. Rows are
/// gathered in a pending block and handed to the stream in large writes. Failing to open
/// or to write ends the run with a platform failure naming the file.
class OutFile {
 public:
  // The buffer is installed before open() because libstdc++ ignores a buffer set once the file is
  // open and in use. errno is zeroed first so that a failure without a system error does not pick
  // up the text of an older one.
  explicit OutFile(std::string name) : name_(std::move(name)), buf_(new char[kBufSize]) {
    os_.rdbuf()->pubsetbuf(buf_.get(), kBufSize);
    errno = 0;
    os_.open(name_, std::ios::out | std::ios::trunc);
    if (!os_) fail("cannot open");
    // The extra 4096 bytes hold the row that crosses kBlock, so a row of up to that length does
    // not force the block to reallocate before it is drained.
    pending_.reserve(kBlock + 4096);
  }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  // After close() the stream is no longer open and nothing happens here. The body writes directly
  // instead of calling drain(), because drain() can end in fail(), and an exception must not leave
  // a destructor.
  ~OutFile() {
    // Closing on an error path (a Stop in flight): nothing more to report.
    if (os_.is_open()) {
      os_.write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
      os_.close();
    }
  }

  void line(std::string_view s) {
    pending_.append(s);
    pending_.push_back('\n');
    if (pending_.size() >= kBlock) drain();
  }
  // Every table function has to call this on its normal path: the last rows may still be in
  // pending_ or in the stream buffer, and an error in writing them is reported only here. The
  // destructor would drop it silently.
  void close() {
    drain();
    os_.close();
    if (os_.fail()) fail("cannot write");
  }

 private:
  static constexpr std::size_t kBufSize = std::size_t{1} << 20;
  static constexpr std::size_t kBlock = std::size_t{1} << 18;

  // The block is emptied before the stream is tested, so the rows are handed over once even when
  // the write fails.
  void drain() {
    os_.write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
    pending_.clear();
    if (!os_) fail("cannot write");
  }
  // errno is copied first because building the message may change it. pending_ is cleared so that
  // the destructor, which may run while the failure unwinds, does not try to write the same rows
  // again.
  [[noreturn]] void fail(const char* what) {
    const int err = errno;
    std::string msg = std::string("ERROR: ") + what + " file " + name_;
    if (err != 0) msg += std::string(": ") + std::strerror(err);
    pending_.clear();
    platform_failure(std::move(msg));
  }

  std::string name_;
  // Declared before os_ on purpose: members are destroyed in reverse order, so the stream goes
  // first and never outlives the buffer it was given.
  std::unique_ptr<char[]> buf_;
  std::ofstream os_;
  std::string pending_;
};

/// One table row: fields separated by one blank (the 1X after each field of a repeated
/// group), no blank after the last one.
class Row {
 public:
  Row& clear() {
    s_.clear();
    return *this;
  }
  Row& i(long long v, int w) {
    sep();
    append_i(s_, v, w);
    return *this;
  }
  Row& f(double v, int w, int d) {
    sep();
    append_f(s_, v, w, d);
    return *this;
  }
  Row& a(std::string_view t) {
    sep();
    s_.append(t);
    return *this;
  }
  const std::string& str() const { return s_; }

 private:
  // The blank goes in front of each field except the first, which is why no row ends in one. It
  // relies on an empty string meaning "no field yet", so a reused Row needs clear() before its
  // first field.
  void sep() {
    if (!s_.empty()) s_.push_back(' ');
  }
  std::string s_;
};

/// The lines built by `f`, without the end of the last one.
std::string text(const Fmt& f) {
  // Fmt ends its text with a newline and OutFile::line adds its own, so the last character is
  // removed to avoid an empty line between records. The Fmt must not be empty, since pop_back on
  // an empty string is undefined.
  std::string s = f.str();
  s.pop_back();
  return s;
}

/// Posterior standard deviation from the moments of x and x^2.
inline double sd_of(double m1, double m2) { return std::sqrt(m2 - m1 * m1); }

double sum_of(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s = s + x;
  return s;
}

// Each count is converted before it is added, so a total beyond the range of int does not
// overflow.
double sum_of(const std::vector<int>& v) {
  double s = 0.0;
  for (int x : v) s = s + static_cast<double>(x);
  return s;
}

// Log line A 1X Fw.d 2X A 1X Fw2.d2.
void rate_line(std::ostream& log, Fmt& f, std::string_view t1, double v1, std::string_view t2, double v2, int w2 = 7,
               int d2 = 5) {
  f.clear().a(t1).x(1).f(v1, 7, 5).x(2).a(t2).x(1).f(v2, w2, d2);
  f.write(log);
}

// Acceptance counters are summed over all updated items and divided by items times T, which gives
// a rate per proposal. With 2 markers, 3 populations, T = 100 and 150 accepted moves, the Y rate
// is 150 / 600 = 0.25. Proposal widths are averaged over items only, as they are current values
// and not sums over iterations.
void final_rates(const model::ModelState& s, double T, std::ostream& log) {
  const model::RunConfig& cfg = *s.cfg;
  const double nsnp = static_cast<double>(s.nsnp), npop = static_cast<double>(s.npop);
  Fmt f;
  if (cfg.poolseq != 0)
    rate_line(log, f, "      Mean Final Acceptance Rate Y  = ", sum_of(s.acc_y) / (nsnp * npop * T), " mean delta_y= ",
              sum_of(s.delta_y) / (nsnp * npop), 6, 1);
  // With up_alpha_coop on, the divisor counts one update per marker instead of one per marker and
  // population. For 1000 markers and 10 populations it is 1000 rather than 10000.
  const double npij = cfg.up_alpha_coop != 0 ? nsnp : nsnp * npop;
  rate_line(log, f, "      Mean Final Acceptance Rate Pij  = ", sum_of(s.acc_pij) / (npij * T), " mean delta_pij= ",
            sum_of(s.delta_pij) / npij);
  if (cfg.nich_prior != 0)
    rate_line(log, f, "      Mean Final Acceptance Rate Cj   = ", sum_of(s.acc_nichc) / (npop * T), " mean delta_cj= ",
              sum_of(s.delta_nichc) / npop);
  rate_line(log, f, "      Mean Final Acceptance Rate Pi   = ", sum_of(s.acc_pi) / (nsnp * T), " mean delta_pi= ",
            sum_of(s.delta_pi) / nsnp);
  if (cfg.estim_pibeta != 0) {
    rate_line(log, f, "      Mean Final Acceptance Rate b_mu = ", s.acc_b_mu / T, "      delta  = ", s.delta_pi_beta_mu);
    rate_line(log, f, "      Mean Final Acceptance Rate b_phi= ", s.acc_b_phi / T, "      delta  = ",
              s.delta_pi_beta_phi);
  }
}

// The first file changes shape with nich_prior: one row per population, taken from the diagonal of
// the mean Omega, or one row per ordered pair (i, j) with both Lambda and Omega. The matrix file
// is written in both cases. Index e addresses the means and MM + e the mean squares, so MM must
// stay equal to npop * npop.
void omega_tables(const Accumulators& acc, const model::ModelState& s, double T) {
  const model::RunConfig& cfg = *s.cfg;
  const int npop = s.npop;
  const std::size_t MM = static_cast<std::size_t>(npop) * static_cast<std::size_t>(npop);
  OutFile sum(cfg.out_name("summary_lda_omega.out"));
  sum.line(cfg.nich_prior != 0 ? free_record({"POP M_cj SD_cj DELTA_C ACC_C"})
                               : free_record({"I J M_lda_ij SD_lda_ij M_omega_ij SD_omega_ij"}));
  OutFile mat(cfg.out_name("mat_omega.out"));
  Row r;
  std::vector<double> row(static_cast<std::size_t>(npop));
  Fmt f;
  for (int i = 0; i < npop; ++i) {
    if (cfg.nich_prior != 0) {
      const std::size_t e = s.mat(i, i);
      r.clear()
          .i(i + 1, 5)
          .f(acc.mean_omega[e], 15, 8)
          .f(sd_of(acc.mean_omega[e], acc.mean_omega[MM + e]), 15, 8)
          .f(s.delta_nichc[static_cast<std::size_t>(i)], 15, 8)
          .f(s.acc_nichc[static_cast<std::size_t>(i)] / T, 15, 8);
      sum.line(r.str());
    } else {
      for (int j = 0; j < npop; ++j) {
        const std::size_t e = s.mat(i, j);
        r.clear()
            .i(i + 1, 5)
            .i(j + 1, 5)
            .f(acc.mean_lda[e], 15, 8)
            .f(sd_of(acc.mean_lda[e], acc.mean_lda[MM + e]), 15, 8)
            .f(acc.mean_omega[e], 15, 8)
            .f(sd_of(acc.mean_omega[e], acc.mean_omega[MM + e]), 15, 8);
        sum.line(r.str());
      }
    }
    // Row i of the mean matrix becomes one line of mat_omega.out, outside the branch above so that
    // nich_prior does not affect it.
    for (int j = 0; j < npop; ++j) row[static_cast<std::size_t>(j)] = acc.mean_omega[s.mat(i, j)];
    mat.line(text(f.clear().rep_f(row, 1000, 12, 6)));
  }
  sum.close();
  mat.close();
}

// The calibration of the standardised frequencies, then the frequency file and the XtX
// file, marker by marker.
void frequency_tables(Accumulators& acc, const model::ModelState& s) {
  const model::RunConfig& cfg = *s.cfg;
  const int npop = s.npop, nsnp = s.nsnp;
  const std::size_t L = acc.pop_layer();
  const std::size_t NS = static_cast<std::size_t>(nsnp);
  const bool pool = cfg.poolseq != 0, root_pool = cfg.root_pool != 0;

  // Centre and scale the posterior means of Pstd over all pairs.
  const double* mpstd = acc.mean_pij.data() + 2 * L;
  // The product is formed in double, so many markers times many populations cannot overflow int.
  const double npair = static_cast<double>(npop) * static_cast<double>(nsnp);
  double sum = 0.0;
  for (std::size_t e = 0; e < L; ++e) sum = sum + mpstd[e];
  const double mu = sum / npair;
  double ss = 0.0;
  for (std::size_t e = 0; e < L; ++e) ss = ss + (mpstd[e] - mu) * (mpstd[e] - mu);
  const double sdev = std::sqrt(ss / (npair - 1.0));
  // If all means are equal, sdev is 0 and 0 / 0 gives NaN. That NaN reaches xst, and
  // chi2_two_sided_score returns it without calling the gamma function.
  for (std::size_t e = 0; e < L; ++e) acc.dum_freq[e] = (mpstd[e] - mu) / sdev;

  OutFile freq(cfg.out_name(pool ? "summary_yij_pij.out" : "summary_pij.out"));
  freq.line(pool ? free_record({"POP MRK M_Y SD_Y M_P SD_P M_Pstd SD_Pstd"})
                 : free_record({"POP MRK M_P SD_P M_Pstd SD_Pstd"}));
  OutFile xtx(cfg.out_name("summary_pi_xtx.out"));
  xtx.line(root_pool ? free_record({"MRK M_P SD_P M_XtX SD_XtX XtXst log10(1/pval) M_Y SD_Y"})
                     : free_record({"MRK M_P SD_P M_XtX SD_XtX XtXst log10(1/pval)"}));
  Row r;
  for (int i = 0; i < nsnp; ++i) {
    const std::size_t ui = static_cast<std::size_t>(i);
    // The populations of one marker lie next to each other, so base + j addresses population j of
    // marker i in every layer.
    const std::size_t base = acc.ji(0, i);
    double xst = 0.0;
    for (int j = 0; j < npop; ++j) {
      const double d = acc.dum_freq[base + static_cast<std::size_t>(j)];
      xst = xst + d * d;
    }
    // XtXst is the sum of the squared calibrated values over populations: 1.0, -2.0 and 0.5 give 1
    // + 4 + 0.25 = 5.25, scored against a chi-square with npop = 3 degrees of freedom. It is kept
    // in layer 2, after the mean and mean square of XtX.
    acc.mean_xtx[2 * NS + ui] = xst;
    r.clear()
        .i(i + 1, 8)
        .f(acc.mean_pi[ui], 12, 8)
        .f(sd_of(acc.mean_pi[ui], acc.mean_pi[NS + ui]), 12, 8)
        .f(acc.mean_xtx[ui], 12, 8)
        .f(sd_of(acc.mean_xtx[ui], acc.mean_xtx[NS + ui]), 12, 8)
        .f(xst, 12, 8)
        .f(chi2_two_sided_score(xst, npop), 12, 8);
    if (root_pool) r.f(acc.mean_rooty[ui], 12, 8).f(sd_of(acc.mean_rooty[ui], acc.mean_rooty[NS + ui]), 12, 8);
    xtx.line(r.str());

    for (int j = 0; j < npop; ++j) {
      const std::size_t e = base + static_cast<std::size_t>(j);
      r.clear().i(j + 1, 4).i(i + 1, 8);
      // The count columns appear only in pool mode. This test must agree with the header chosen
      // above, or the columns shift against their names.
      if (pool) r.f(acc.mean_yij[e], 8, 2).f(sd_of(acc.mean_yij[e], acc.mean_yij[L + e]), 8, 2);
      r.f(acc.mean_pij[e], 12, 8)
          .f(sd_of(acc.mean_pij[e], acc.mean_pij[L + e]), 12, 8)
          .f(acc.mean_pij[2 * L + e], 12, 8)
          .f(sd_of(acc.mean_pij[2 * L + e], acc.mean_pij[3 * L + e]), 12, 8);
      freq.line(r.str());
    }
  }
  freq.close();
  xtx.close();
}

// The four moments are interleaved: mean and mean square of the first parameter, then those of the
// second, unlike the layered arrays of the other tables.
void beta_params_table(const Accumulators& acc, const model::RunConfig& cfg) {
  OutFile out(cfg.out_name("summary_beta_params.out"));
  out.line(free_record({"PARAM Mean SD"}));
  Fmt f;
  const double* m = acc.mean_beta_pi;
  f.clear().a("a_beta_pi ").x(1).f(m[0], 12, 6).x(1).f(sd_of(m[0], m[1]), 12, 6);
  out.line(text(f));
  f.clear().a("b_beta_pi ").x(1).f(m[2], 12, 6).x(1).f(sd_of(m[2], m[3]), 12, 6);
  out.line(text(f));
  out.close();
}

// C2_std is computed here from the calibrated frequencies in acc.dum_freq, so frequency_tables
// must have run before. M_C2 and SD_C2 come from the sampled moments instead.
void contrast_table(Accumulators& acc, const model::ModelState& s) {
  const model::RunConfig& cfg = *s.cfg;
  const int npop = s.npop, nsnp = s.nsnp, nc = acc.ncontrast;
  const std::size_t CL = acc.contrast_layer();
  OutFile out(cfg.out_name("summary_contrast.out"));
  out.line(free_record({"CONTRAST MRK M_C2 SD_C2 C2_std log10(1/pval)"}));
  Row r;
  for (int c = 0; c < nc; ++c) {
    const int* w = s.contrastes.data() + static_cast<std::size_t>(c) * npop;
    const double csd = s.contrast_sd[static_cast<std::size_t>(c)];
    for (int i = 0; i < nsnp; ++i) {
      const double* d = acc.dum_freq.data() + acc.ji(0, i);
      double sum = 0.0;
      for (int j = 0; j < npop; ++j) sum = sum + static_cast<double>(w[j]) * d[j];
      // The weighted sum is scaled by the contrast's standard deviation before squaring. Weights 1
      // and -1 with values 1.5 and -0.5 give 2; with csd = 1.414 that is cc = 1.414 and c2 = 2,
      // scored with one degree of freedom.
      const double cc = sum / csd;
      const double c2 = cc * cc;
      const std::size_t e = acc.ci(c, i);
      acc.mean_contrast[2 * CL + e] = c2;
      r.clear()
          .i(c + 1, 3)
          .i(i + 1, 7)
          .f(acc.mean_contrast[e], 12, 8)
          .f(sd_of(acc.mean_contrast[e], acc.mean_contrast[CL + e]), 12, 8)
          .f(c2, 12, 8)
          .f(chi2_upper_score(c2), 12, 8);
      out.line(r.str());
    }
  }
  out.close();
}

// Covariate effects without auxiliary variables: effects with their empirical Bayesian
// p-value and, under the normal prior, the divergence from the prior.
void betai_table(Accumulators& acc, const model::ModelState& s, double T) {
  const model::RunConfig& cfg = *s.cfg;
  const int nsnp = s.nsnp, ncov = acc.ncov;
  const std::size_t CL = acc.cov_layer();
  const std::size_t NC = static_cast<std::size_t>(ncov);
  const bool estim_tau = cfg.estim_tau_beta != 0, unif = cfg.unif_beta_prior != 0;
  // When the precision is fixed, the constant and its square are stored as if they were sampled
  // moments, so the KLD below reads tau_k from one place in both cases. Skipping this would leave
  // that divergence without its prior precision.
  if (!estim_tau) {
    for (std::size_t k = 0; k < NC; ++k) {
      acc.mean_tau_beta[k] = cfg.tau_beta0;
      acc.mean_tau_beta[NC + k] = cfg.tau_beta0 * cfg.tau_beta0;
    }
  }
  OutFile out(cfg.out_name("summary_betai.out"));
  out.line(unif ? free_record({"COVARIABLE MRK M_Beta SD_Beta AccRateB DeltaB eBPmc"})
                : free_record({"COVARIABLE MRK M_Beta SD_Beta KLD logBPval"}));
  std::unique_ptr<OutFile> tau;
  if (estim_tau) {
    tau = std::make_unique<OutFile>(cfg.out_name("summary_tau.out"));
    tau->line(free_record({"COVARIABLE M_Tau SD_tau"}));
  }
  Row r;
  for (int k = 0; k < ncov; ++k) {
    const std::size_t uk = static_cast<std::size_t>(k);
    if (estim_tau) {
      r.clear()
          .i(k + 1, 3)
          .f(acc.mean_tau_beta[uk], 12, 8)
          .f(sd_of(acc.mean_tau_beta[uk], acc.mean_tau_beta[NC + uk]), 12, 8);
      tau->line(r.str());
    }
    const double tau_k = acc.mean_tau_beta[uk];
    for (int i = 0; i < nsnp; ++i) {
      const std::size_t e = acc.ik(i, k);
      const double m = acc.mean_beta_i[e];
      const double sd = sd_of(m, acc.mean_beta_i[CL + e]);
      const double ebp = normal_two_sided_score(m, sd);
      r.clear().i(k + 1, 3).i(i + 1, 7).f(m, 12, 8).f(sd, 12, 8);
      if (unif) {
        r.f(s.acc_betai[e] / T, 12, 8).f(s.delta_betai[e], 12, 8).f(ebp, 12, 8);
      } else {
        // Kullback-Leibler divergence of the posterior N(m, sd^2) from the prior N(0, 1/tau).
        const double v = tau_k * (sd * sd);
        // The result is 0 when posterior and prior agree: tau_k = 4, m = 0 and sd = 0.5 give v = 1
        // and 0.5 * (1 - 0 + 0 - 1) = 0. Moving m to 0.5 gives 0.5 * (1 - 0 + 1 - 1) = 0.5.
        const double kld = 0.5 * (v - std::log(v) + tau_k * (m * m) - 1.0);
        r.f(kld, 12, 8).f(ebp, 12, 8);
      }
      out.line(r.str());
    }
  }
  out.close();
  if (tau) tau->close();
}

// Auxiliary-variable mode: effects, inclusion probabilities and Bayes factors in deciban.
void aux_table(const Accumulators& acc, const model::ModelState& s) {
  const model::RunConfig& cfg = *s.cfg;
  const int nsnp = s.nsnp, ncov = acc.ncov;
  const std::size_t CL = acc.cov_layer();
  const std::size_t NC = static_cast<std::size_t>(ncov);
  const double aP = cfg.auxPbetaprior[0], bP = cfg.auxPbetaprior[1];
  const double m = aP / (aP + bP);
  // The prior inclusion probability is taken at the mean of its Beta(aP, bP) prior. With aP = 0.02
  // and bP = 1.98, m = 0.01 and the odds against inclusion are 99.
  const double prior_odds_against = (1.0 - m) / m;
  OutFile out(cfg.out_name("summary_betai.out"));
  out.line(free_record({"COVARIABLE MRK M_Beta SD_Beta PIP BF(dB) "}));
  OutFile pd(cfg.out_name("summary_Pdelta.out"));
  pd.line(free_record({"COVARIABLE M_P SD_P"}));
  Row r;
  for (int k = 0; k < ncov; ++k) {
    const std::size_t uk = static_cast<std::size_t>(k);
    r.clear()
        .i(k + 1, 3)
        .f(acc.mean_p_delta[uk], 12, 8)
        .f(sd_of(acc.mean_p_delta[uk], acc.mean_p_delta[NC + uk]), 12, 8);
    pd.line(r.str());
    for (int i = 0; i < nsnp; ++i) {
      const std::size_t e = acc.ik(i, k);
      const double pip = acc.mean_delta_i[e];
      // The Bayes factor is posterior odds over prior odds, in tenths of a log10 unit. With prior
      // odds against of 99, a PIP of 0.5 gives odds 1 and 10 * log10(99) = 19.96. inclusion_odds
      // bounds the odds, so a PIP of 0 or 1 still gives a finite value.
      const double bf_db = 10.0 * std::log10(inclusion_odds(pip, cfg.nval) * prior_odds_against);
      r.clear()
          .i(k + 1, 3)
          .i(i + 1, 7)
          .f(acc.mean_beta_i[e], 12, 8)
          .f(sd_of(acc.mean_beta_i[e], acc.mean_beta_i[CL + e]), 12, 8)
          .f(pip, 12, 8)
          .f(bf_db, 12, 8);
      out.line(r.str());
    }
  }
  out.close();
  pd.close();
}

// A row is written for every covariate and population, predicted or not. Where cov_to_pred is 0
// the mean is still printed, but the standard deviation column holds "na", so a reader of the file
// must accept text there.
void predcov_table(const Accumulators& acc, const model::ModelState& s) {
  const model::RunConfig& cfg = *s.cfg;
  const int npop = s.npop, ncov = acc.ncov;
  const std::size_t PL = static_cast<std::size_t>(npop) * static_cast<std::size_t>(ncov);
  OutFile out(cfg.out_name("predcov.out"));
  out.line(free_record({"COVARIABLE POP M_cov SD_cov"}));
  Row r;
  for (int k = 0; k < ncov; ++k) {
    for (int j = 0; j < npop; ++j) {
      const std::size_t e = static_cast<std::size_t>(j) + static_cast<std::size_t>(k) * npop;
      r.clear().i(k + 1, 3).i(j + 1, 4).f(acc.mean_phenoval[e], 12, 8);
      if (s.cov_to_pred[e] == 0)
        r.a("na");
      else
        r.f(sd_of(acc.mean_phenoval[e], acc.mean_phenoval[PL + e]), 12, 8);
      out.line(r.str());
    }
  }
  out.close();
}

void is_table(const Accumulators& acc, const model::ModelState& s) {
  const model::RunConfig& cfg = *s.cfg;
  const int nsnp = s.nsnp, ncov = acc.ncov;
  const std::size_t CL = acc.cov_layer();
  OutFile out(cfg.out_name("summary_betai_reg.out"));
  // Written as a plain text item: from column 1, with its final blank.
  out.line(text(Fmt().a("COVARIABLE MRK M_Pearson SD_Pearson M_Spearman SD_Spearman BF(dB) Beta_is SD_Beta_is eBPis ")));
  Row r;
  for (int k = 0; k < ncov; ++k) {
    for (int i = 0; i < nsnp; ++i) {
      // Both arrays use layers of CL entries. In rho, layers 0 and 1 are the Pearson moments and 2
      // and 3 the Spearman ones; in bf, layer 0 is the Bayes factor and layers 2 and 3 the moments
      // of the effect. The mean Bayes factor is converted to deciban after averaging, not before.
      const std::size_t e = acc.ik(i, k);
      const double* rho = acc.mean_rho_coef.data();
      const double* bf = acc.mean_isbf.data();
      const double beta_is = bf[2 * CL + e];
      const double sd_beta = sd_of(beta_is, bf[3 * CL + e]);
      r.clear()
          .i(k + 1, 3)
          .i(i + 1, 7)
          .f(rho[e], 14, 8)
          .f(sd_of(rho[e], rho[CL + e]), 14, 8)
          .f(rho[2 * CL + e], 14, 8)
          .f(sd_of(rho[2 * CL + e], rho[3 * CL + e]), 14, 8)
          .f(10.0 * std::log10(bf[e]), 14, 8)
          .f(beta_is, 14, 8)
          .f(sd_beta, 14, 8)
          .f(normal_two_sided_score(beta_is, sd_beta), 14, 8);
      out.line(r.str());
    }
  }
  out.close();
}

void dic_table(const Accumulators& acc, const model::ModelState& s) {
  const model::RunConfig& cfg = *s.cfg;
  double lsum = 0.0;
  // Taking logs before adding avoids the overflow or underflow a product over many entries would
  // cause. Entries 2 and 4 give lsum = ln 8 = 2.079 and an LPML of -2.079.
  for (double c : acc.cpo) lsum = lsum + std::log(c);
  const double lpml = -lsum + 0.0;  // every CPO mean 1 gives 0, not -0
  const double bar_d = acc.mean_deviance;
  double d_hat;
  if (cfg.poolseq) {
    // The deviance at the posterior mean of what the reads depend on: the pool frequency
    // y/P, whose mean is the mean latent count over the pool size. (The latent counts of
    // the last sample with the mean population frequencies would mix two likelihoods and
    // can make pD negative.)
    std::vector<double> fbar(static_cast<std::size_t>(s.npop) * static_cast<std::size_t>(s.nsnp));
    for (int i = 0; i < s.nsnp; ++i)
      for (int j = 0; j < s.npop; ++j)
        fbar[s.ji(j, i)] = acc.mean_yij[s.ji(j, i)] / static_cast<double>(s.poolsize[static_cast<std::size_t>(j)]);
    d_hat = deviance(s.y_reads.data(), s.n_reads.data(), fbar.data(), s.log_cn.data(), s.npop, s.nsnp);
  } else {
    // Without pools the observed counts depend directly on the population frequencies, so layer 0
    // of mean_pij, their posterior mean, is the plug-in point.
    d_hat = deviance(s.y_obs.data(), s.n_obs.data(), acc.mean_pij.data(), s.log_cn.data(), s.npop, s.nsnp);
  }
  const double pd = bar_d - d_hat;
  // Equal to bar_d + pd: a mean deviance of 1000 and a deviance of 900 at the posterior mean give
  // pD = 100 and DIC = 2 * 100 + 900 = 1100.
  const double dic = 2.0 * pd + d_hat;
  OutFile out(cfg.out_name("DIC.out"));
  out.line(free_record({"bar(D) pD DIC LPML"}));
  Row r;
  r.f(bar_d, 20, 2).f(pd, 20, 2).f(dic, 20, 2).f(lpml, 20, 2);
  out.line(r.str());
  out.close();
}

}  // namespace

// Both tails count as extreme: P = 0.95 and P = 0.05 each give a p-value of 0.1 and a score of 1,
// while P = 0.5 gives 0. A high score therefore does not tell whether x was too large or too
// small.
double chi2_two_sided_score(double x, int df) {
  // The incomplete gamma function does not come back from a NaN argument.
  if (std::isnan(x)) return kNaN;
  const double p = numerics::gamma_inc(static_cast<double>(df) / 2.0, x / 2.0);
  const double pval = 1.0 - 2.0 * std::fabs(p - 0.5);
  // + 0.0: a p-value of exactly 1 scores 0, not -0.
  return -std::log10(pval) + 0.0;
}

// Only large values count here: x = 3.84 has P of about 0.95, so the score is about 1.30.
double chi2_upper_score(double x) {
  if (std::isnan(x)) return kNaN;
  const double p = numerics::gamma_inc(0.5, x / 2.0);
  return -std::log10(1.0 - p) + 0.0;
}

double normal_two_sided_score(double mean, double sd) {
  double z = mean / sd;
  // Beyond about 8.3 the normal distribution function rounds to 1 in double precision and the
  // logarithm would become infinite; the limit stops short of that. An infinite z, from sd = 0
  // with a nonzero mean, is also brought back to the limit, but a NaN passes both tests unchanged.
  if (z > 8.1) z = 8.1;
  if (z < -8.1) z = -8.1;
  double p;
  numerics::normal_01_cdf(z, p);
  return -std::log10(1.0 - 2.0 * std::fabs(0.5 - p)) + 0.0;
}

// At the ends the odds are those of half a sample on the rarer side, which avoids a zero or a
// division by zero. For nval = 1000, a PIP of 0 gives 0.5 / 999.5, about 0.0005, and a PIP of 1
// gives 1999, its reciprocal. A PIP of exactly 1/nval uses the plain formula.
double inclusion_odds(double pip, int nval) {
  const double n = static_cast<double>(nval);
  if (pip < 1.0 / n) return 0.5 / (n - 0.5);
  if (pip > (n - 1.0) / n) return 2.0 * (n - 0.5);
  return pip / (1.0 - pip);
}

void void_print_summary(Accumulators& acc, const model::ModelState& s, std::ostream& log) {
  const model::RunConfig& cfg = *s.cfg;
  // Counts iterations, not kept samples, to match acceptance counters that run through the thinned
  // iterations too: nval = 1000 with thin = 20 gives T = 20000.
  const double T = static_cast<double>(cfg.nval) * static_cast<double>(cfg.thin);

  final_rates(s, T, log);
  if (cfg.estim_omega != 0) omega_tables(acc, s, T);
  // Runs in every mode and before contrast_table, which needs the acc.dum_freq it leaves behind.
  frequency_tables(acc, s);
  if (cfg.estim_pibeta != 0) beta_params_table(acc, cfg);

  if (cfg.opt_contrast != 0) contrast_table(acc, s);
  if (cfg.opt_pheno != 0) {
    if (cfg.opt_aux == 0)
      betai_table(acc, s, T);
    else
      aux_table(acc, s);
    if (cfg.opt_predcov != 0) predcov_table(acc, s);
  }
  if (cfg.opt_reg != 0) is_table(acc, s);

  if (cfg.indseq == 0) dic_table(acc, s);
}

}  // namespace korvane::output
