/*
 * Builds the lists of named fields through which a checkpoint writes and restores the model state
 * and the random streams. One function picks the model arrays according to the run's modes, the
 * other readies each stream and then lists its parts. The fields refer to the live storage and
 * hold no copy, so the arrays must have their final sizes before either function is called, and
 * must not be resized while the list is in use.
 */
#include "model/checkpoint.hpp"

#include <string>

namespace korvane::model {

std::vector<base::Field> state_fields(ModelState& s) {
  using base::field;
  const RunConfig& c = *s.cfg;
  std::vector<base::Field> f = {
      // parameters
      field("inits_pij", s.inits_pij),
      field("log_pij", s.log_pij),
      field("inits_pi", s.inits_pi),
      field("log_pi", s.log_pi),
      field("beta_pi_params", s.beta_pi_params),
      field("beta_pi_lgamma", s.beta_pi_lgamma),
      field("inits_lda", s.inits_lda),
      field("omega_mat", s.omega_mat),
      field("c_mat", s.c_mat),
      field("inv_c_mat", s.inv_c_mat),
      field("reg_mat", s.reg_mat),
      field("sum_covariates", s.sum_covariates),
      field("inits_beta_i", s.inits_beta_i),
      field("inits_delta", s.inits_delta),
      field("inits_tau_beta", s.inits_tau_beta),
      field("init_pdelta", s.init_pdelta),
      field("cur_freq_like", s.cur_freq_like),
      field("pheno_val", s.pheno_val),
      field("aux_active", s.aux_active),
      // proposal widths and acceptance counters
      field("delta_pi", s.delta_pi),
      field("acc_pi", s.acc_pi),
      field("delta_pij", s.delta_pij),
      field("acc_pij", s.acc_pij),
      field("delta_y", s.delta_y),
      field("acc_y", s.acc_y),
      field("delta_pijy", s.delta_pijy),
      field("acc_pijy", s.acc_pijy),
      field("delta_rooty", s.delta_rooty),
      field("acc_rooty", s.acc_rooty),
      field("delta_nichc", s.delta_nichc),
      field("acc_nichc", s.acc_nichc),
      field("delta_betai", s.delta_betai),
      field("acc_betai", s.acc_betai),
      field("delta_pi_beta_mu", s.delta_pi_beta_mu),
      field("delta_pi_beta_phi", s.delta_pi_beta_phi),
      field("acc_b_mu", s.acc_b_mu),
      field("acc_b_phi", s.acc_b_phi),
  };
  // Latent counts: data outside pool mode.
  if (c.poolseq) f.push_back(field("y_obs", s.y_obs));
  // Tested apart from poolseq: a run may list either count array, both or neither.
  if (c.root_pool) f.push_back(field("r_cnt", s.r_cnt));
  return f;
}

// Gives four fields per stream, named by its index: two streams yield eight, from mts0.i to
// mts1.tempered. The list therefore depends on the number of streams. It also modifies the
// streams, even when the list is only used for writing.
std::vector<base::Field> stream_fields(std::vector<rng::mt_state>& mts) {
  using base::field;
  std::vector<base::Field> f;
  for (std::size_t t = 0; t < mts.size(); ++t) {
    rng::mt_state& st = mts[t];
    // Must come before the field is made from tempered, as a later resize could move the storage
    // the field points to. Outputs already at full size are left untouched.
    if (st.tempered.size() != st.state.size()) st.tempered.resize(st.state.size());
    st.double3_ready = false;  // the words may be read into the record: formed again from them
    const std::string k = "mts" + std::to_string(t) + ".";
    f.push_back(field(k + "i", st.i));
    f.push_back(field(k + "temper19937", st.temper19937));
    f.push_back(field(k + "state", st.state));
    f.push_back(field(k + "tempered", st.tempered));
  }
  return f;
}

}  // namespace korvane::model
