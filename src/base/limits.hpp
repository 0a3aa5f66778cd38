#pragma once
// Limits that korvane's readers enforce and that korvane-prep must respect when it writes
// korvane's inputs, so that it never writes a file korvane refuses.

namespace korvane::base {

/// Largest pool size (gene copies in a pool, of a population or of the root) korvane
/// takes: the sampler tables the binomial terms of every count up to the pool size, at a
/// cost that grows with its square.
inline constexpr int kMaxPoolSize = 100000;

}  // namespace korvane::base
