/*
 * Lists the running moments of the posterior summaries under fixed names, in one order whatever
 * the modes of the run, so that a checkpoint can save and restore them.
 */
#include "output/checkpoint.hpp"

namespace korvane::output {

std::vector<base::Field> accumulator_fields(Accumulators& a) {
  using base::field;
  // Each vector must keep its storage while the list is in use, since resizing one would leave its
  // span dangling.
  return {
      field("mean_pi", a.mean_pi),
      field("mean_xtx", a.mean_xtx),
      field("mean_pij", a.mean_pij),
      field("mean_yij", a.mean_yij),
      field("mean_rooty", a.mean_rooty),
      field("mean_lda", a.mean_lda),
      field("mean_omega", a.mean_omega),
      field("mean_beta_pi", a.mean_beta_pi),
      field("mean_deviance", a.mean_deviance),
      field("cpo", a.cpo),
      field("mean_contrast", a.mean_contrast),
      field("mean_beta_i", a.mean_beta_i),
      field("mean_tau_beta", a.mean_tau_beta),
      field("mean_delta_i", a.mean_delta_i),
      field("mean_p_delta", a.mean_p_delta),
      field("mean_phenoval", a.mean_phenoval),
      field("mean_rho_coef", a.mean_rho_coef),
      field("mean_isbf", a.mean_isbf),
  };
}

}  // namespace korvane::output
