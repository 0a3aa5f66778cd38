#pragma once
// Reading the program's whitespace-separated tables back in tests.

#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::test {

using Row = std::vector<double>;

/// The rows of a table, the header line skipped when `header` is set and empty lines
/// ignored; a token that is not a number ("na") reads as NaN.
inline std::vector<Row> rows_of(const std::string& text, bool header = true) {
  std::vector<Row> rows;
  std::istringstream in(text);
  std::string line;
  if (header) std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    Row r;
    std::string tok;
    while (ls >> tok) {
      char* end = nullptr;
      const double v = std::strtod(tok.c_str(), &end);
      r.push_back(end && *end == '\0' ? v : std::numeric_limits<double>::quiet_NaN());
    }
    if (!r.empty()) rows.push_back(r);
  }
  return rows;
}

}  // namespace korvane::test
