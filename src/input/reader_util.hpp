#pragma once
// Small pieces shared by the readers of this directory (not part of the reader API).

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "output/format.hpp"

namespace korvane::input::detail {

/// The text of a one-line layout, without its line end (a message line for Stop).
[[nodiscard]] inline std::string line_of(const output::Fmt& f) {
  std::string s = f.str();
  s.pop_back();
  return s;
}

/// The line without its trailing blanks (spaces only: a tab is kept, as it is not a blank).
[[nodiscard]] inline std::string_view trim_trailing_blanks(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.substr(0, n);
}

/// The section banner without its opening empty line: 38 '!', the title, 38 '!', an
/// empty line.
void write_banner_body(std::ostream& log, std::string_view title);

/// Parses a token of plain decimal digits (at most nine, so no overflow) into v. Returns
/// false for anything else (signs, points, long numbers): the caller then falls back to
/// parse_int/parse_real, which handle every form.
[[nodiscard]] inline bool parse_plain_digits(std::string_view t, int& v) {
  if (t.empty() || t.size() > 9) return false;
  int r = 0;
  for (char c : t) {
    const unsigned d = static_cast<unsigned>(c) - '0';
    if (d > 9) return false;
    r = r * 10 + static_cast<int>(d);
  }
  v = r;
  return true;
}

/// Memo of ln C(n, k) by log_binomial_coef. Count files repeat the same few (n, k)
/// pairs millions of times and each direct evaluation costs min(k, n-k) logarithm pairs;
/// a cached value is the very number the function returned, so results are unchanged.
class LogBinomCache {
 public:
  /// ln C(n, k) for 0 <= k <= n.
  double operator()(int n, int k);

 private:
  static constexpr int kDenseN = 1024;  // dense triangle for n < kDenseN (about 4 MB)
  std::vector<double> dense_;           // index n*(n+1)/2 + k; NaN until computed
  std::unordered_map<std::uint64_t, double> sparse_;
};

}  // namespace korvane::input::detail
