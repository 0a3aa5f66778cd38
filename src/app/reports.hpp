#pragma once
// The three reports that open the run log: the size of the data set, the model
// specifications (heading, then the mode lines once the modes are settled) and the MCMC
// specifications. Pure writers: the modes are settled by the caller.

#include <iosfwd>

#include "input/data.hpp"
#include "model/run_config.hpp"

namespace korvane::app {

/// "Size of the data set": markers, populations (and individuals with their spread over
/// populations in individual-sequencing mode) and the genotype file name.
void write_size_report(std::ostream& log, const model::RunConfig& cfg, const input::IndseqData& ind);

/// The mode lines of "Model Specifications": covariate mode, prior on Omega, prior on pi,
/// contrasts, covariate-effect prior, auxiliary model and prediction.
void write_mode_lines(std::ostream& log, const model::RunConfig& cfg);

/// "MCMC specifications": run lengths, initial proposal widths, adaptation and seed.
void write_mcmc_specifications(std::ostream& log, const model::RunConfig& cfg);

}  // namespace korvane::app
