#pragma once
// Summary files written once after the sampling phase: the final acceptance rates (run
// log), the Omega, frequency and XtX tables with the calibrated XtX and its p-value, the
// Pi prior parameters, the contrast and covariate tables, and the DIC.

#include <ostream>

#include "model/state.hpp"
#include "output/accumulate.hpp"

namespace korvane::output {

/// Writes the final acceptance rates to `log`, then every summary file of the modes that
/// are on, in this order: "summary_lda_omega.out" with "mat_omega.out", "summary_pij.out"
/// or "summary_yij_pij.out" with "summary_pi_xtx.out", "summary_beta_params.out",
/// "summary_contrast.out", "summary_betai.out" with "summary_tau.out" or
/// "summary_Pdelta.out", "predcov.out", "summary_betai_reg.out" and "DIC.out" (names with
/// the output prefix). Leaves the calibrated standardised frequencies in acc.dum_freq,
/// XtXst in layer 2 of acc.mean_xtx, C2_std in layer 2 of acc.mean_contrast and, without
/// estim_tau_beta, the constant prior precision in acc.mean_tau_beta. A file that cannot
/// be opened or written ends the run with a platform failure naming it.
void void_print_summary(Accumulators& acc, const model::ModelState& s, std::ostream& log);

// ---- statistics of the tables, exposed for their tests ----

/// -log10 of the two-sided p-value 1 - 2|P - 0.5| of a chi-square statistic x with df
/// degrees of freedom (P its distribution function). NaN for a NaN statistic.
[[nodiscard]] double chi2_two_sided_score(double x, int df);

/// -log10(1 - P) for a chi-square statistic x with one degree of freedom. NaN for NaN.
[[nodiscard]] double chi2_upper_score(double x);

/// -log10(1 - 2|0.5 - Phi(z)|) for z = mean/sd limited to [-8.1, 8.1].
[[nodiscard]] double normal_two_sided_score(double mean, double sd);

/// Posterior odds of inclusion PIP/(1 - PIP) with a posterior of nval samples: PIP below
/// 1/nval gives 0.5/(nval - 0.5), above (nval - 1)/nval gives 2(nval - 0.5).
[[nodiscard]] double inclusion_odds(double pip, int nval);

}  // namespace korvane::output
