#pragma once
// The section banner of the run log.

#include <ostream>
#include <string>
#include <string_view>

#include "base/format.hpp"

namespace korvane::base {

/// Writes a section banner: an empty line (unless `opening_blank` is false, where the
/// caller has written it already), 38 '!', the title, 38 '!', an empty line.
inline void write_banner(std::ostream& log, std::string_view title, bool opening_blank = true) {
  const std::string bangs(38, '!');
  if (opening_blank) put_line(log, "");
  put_line(log, bangs);
  put_line(log, title);
  put_line(log, bangs);
  put_line(log, "");
}

}  // namespace korvane::base
