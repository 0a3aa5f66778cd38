#pragma once
// Wishart draws by the Bartlett decomposition. Matrices m x m, column by column.

#include "numerics/matrix.hpp"
#include "rng/mt_stream.hpp"

namespace korvane::numerics {

/// a <- C^T C ~ Wishart(m, df, I). df < m ends the run (status 1).
void wishart_unit_sample(int m, int df, double* a, rng::mt_state& st);
/// a <- R^T (C^T C) R ~ Wishart(m, df, sigma), R the upper Cholesky factor of sigma.
/// df < m or sigma not positive definite ends the run (status 1).
void wishart_sample(int m, int df, const double* sigma, double* a, rng::mt_state& st);
/// The same with caller work space (no allocation once `w` has grown).
void wishart_sample(int m, int df, const double* sigma, double* a, rng::mt_state& st, MatWork& w);

}  // namespace korvane::numerics
