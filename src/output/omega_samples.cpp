#include "output/omega_samples.hpp"

#include "base/format.hpp"

namespace korvane::output {

void OmegaSamples::open(const model::RunConfig& cfg) {
  if (cfg.printsampledomega) out_ = std::make_unique<OutFile>(cfg.out_name("omegasamples.out"));
}

void OmegaSamples::write(const model::ModelState& s) {
  if (!out_) return;
  for (int j = 0; j < s.npop; ++j) {
    row_.clear();
    for (int l = 0; l < s.npop; ++l) {
      if (l > 0) row_.push_back(' ');
      base::append_f(row_, s.omega_mat[s.mat(j, l)], 12, 8);
    }
    out_->line(row_);
  }
}

void OmegaSamples::close() {
  if (out_) out_->close();
  out_.reset();
}

}  // namespace korvane::output
