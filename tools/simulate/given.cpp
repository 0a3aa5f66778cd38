// Pseudo-observed data: a given Omega, pool sizes and the sample sizes of a real data
// set, read and checked by korvane's own readers of these files.

#include <ostream>
#include <string>
#include <utility>

#include "base/stop.hpp"
#include "input/freeform.hpp"
#include "input/readers.hpp"
#include "simulate.hpp"

namespace korvane::sim {
namespace {

/// Runs a reader of korvane's; a refusal becomes the simulator's (status 1, on standard
/// error) with a first line naming the file.
template <class F>
auto reading(const std::string& file, F&& f) {
  try {
    return f();
  } catch (const Stop& s) {
    std::vector<std::string> lines{"korvane_simulate: cannot use " + file + ":"};
    lines.insert(lines.end(), s.lines.begin(), s.lines.end());
    throw Stop{std::move(lines), s.status == 0 ? 1 : s.status, true};
  }
}

/// Number of values on the first line of a file (0 for an empty file).
int first_line_values(const std::string& file) {
  return reading(file, [&] {
    input::LineFile lf(file);
    std::string line;
    return lf.getline(line) ? input::count_values(line) : 0;
  });
}

std::ostream& no_log() {
  static std::ostream sink(nullptr);
  return sink;
}

}  // namespace

struct SizeSource::Reader {
  explicit Reader(const std::string& file) : lf(file) {}
  input::LineFile lf;
  std::string line;
};

SizeSource::SizeSource(std::string file, int J) : file_(std::move(file)), J_(J), pairs_(2 * J), sizes_(J) {
  nlines_ = reading(file_, [&] { return input::count_markers(file_, false); });
  if (nlines_ == 0) refuse(file_ + ": no markers");
  const int npop = reading(file_, [&] { return input::count_populations_and_check(file_, static_cast<int>(nlines_)); });
  if (npop != J_)
    refuse(file_ + " line 1: " + std::to_string(2 * J_) + " counts expected (two per population), found " +
           std::to_string(first_line_values(file_)));
}

SizeSource::~SizeSource() = default;

const std::vector<int>& SizeSource::next() {
  if (!reader_ || !reader_->lf.getline(reader_->line)) {
    reader_ = std::make_unique<Reader>(file_);  // from the top again
    reader_->lf.getline(reader_->line);
  }
  // The whole file passed the checks when it was opened.
  if (!input::read_ints(reader_->line, 2 * J_, pairs_.data()))
    platform_failure("korvane_simulate: " + file_ + " changed while it was read");
  for (int j = 0; j < J_; ++j) sizes_[j] = pairs_[2 * j] + pairs_[2 * j + 1];
  return sizes_;
}

Given load_given(Options& o) {
  Given g;
  if (!o.omegafile.empty()) {
    const int J = first_line_values(o.omegafile);
    if (J < 2 || J > 10000) refuse(o.omegafile + ": Omega must have 2 to 10000 rows, found " + std::to_string(J));
    if (o.npop_given && J != o.npop)
      refuse("-npop " + std::to_string(o.npop) + " but the Omega of " + o.omegafile + " has " + std::to_string(J) +
             " populations");
    g.omega = reading(o.omegafile, [&] { return input::read_omega(o.omegafile, J, no_log()); });
    o.npop = J;
  }
  if (!o.sizes_from.empty()) {
    g.sizes = std::make_unique<SizeSource>(o.sizes_from, o.npop);
    if (!o.nsnp_given) o.nsnp = static_cast<int>(g.sizes->markers());
  }
  if (!o.poolsizefile.empty()) {
    if (!o.pool) refuse("-poolsizefile needs -pool");
    g.poolsize = reading(o.poolsizefile, [&] { return input::read_pool_sizes(o.poolsizefile, o.npop, no_log()); });
  }
  return g;
}

}  // namespace korvane::sim
