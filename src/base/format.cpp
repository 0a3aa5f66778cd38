/*
 * Turns numbers into fixed-width text and assembles report lines from it. The append functions
 * extend a caller's string, the fmt functions return a new one, and Fmt places such fields along a
 * cursor. Fmt holds the finished records, the record in progress and the cursor until it is
 * cleared, so writing it does not consume it. Number conversion goes through std::to_chars, which
 * ignores the locale.
 */
#include "base/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace korvane::base {
namespace {

void append_stars(std::string& out, int w) { out.append(static_cast<std::size_t>(w), '*'); }

// Fills exactly w columns, with asterisks replacing a text that is too long, so later columns stay
// aligned. The width must not be negative, because it is cast to an unsigned count.
void append_right(std::string& out, std::string_view s, int w) {
  if (static_cast<int>(s.size()) > w) {
    append_stars(out, w);
    return;
  }
  out.append(static_cast<std::size_t>(w) - s.size(), ' ');
  out.append(s);
}

// Non-finite reals: "NaN", "Infinity" or "Inf" with its sign, right-aligned.
void append_nonfinite(std::string& out, double v, int w) {
  if (std::isnan(v)) {
    append_right(out, "NaN", w);
    return;
  }
  const bool neg = v < 0;
  // These are the lengths of the long spellings: width 8 takes "Infinity", while minus infinity
  // needs 9 and falls back to "-Inf".
  const int need_long = neg ? 9 : 8;
  if (w >= need_long)
    append_right(out, neg ? "-Infinity" : "Infinity", w);
  else
    append_right(out, neg ? "-Inf" : "Inf", w);
}

// Fixed-point digits of v with d decimals, exactly rounded (nearest, ties to even on the
// exact binary value), into buf; returns the length. A magnitude below 1 keeps its
// leading "0" here; the caller drops it when the width has no room for it.
int fixed_digits(char* buf, int cap, double v, int d) {
  auto r = std::to_chars(buf, buf + cap, v, std::chars_format::fixed, d);
  if (r.ec != std::errc()) return -1;
  return static_cast<int>(r.ptr - buf);
}

void append_e(std::string& out, double v, int w, int d, int e_digits);

}  // namespace

void append_i(std::string& out, long long v, int w) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  append_right(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), w);
}

void append_f(std::string& out, double v, int w, int d) {
  if (!std::isfinite(v)) {
    append_nonfinite(out, v, w);
    return;
  }
  char stack[64];
  char* buf = stack;
  std::string big;
  int cap = sizeof stack;
  // Below 1e30 with at most 30 decimals, the text needs a sign, 30 digits, a point and 30
  // decimals, 62 characters in all, which fits the stack buffer. The largest double has 309 digits
  // before the point, hence 400 + d otherwise.
  if (std::fabs(v) >= 1e30 || d > 30) {
    big.resize(static_cast<std::size_t>(400 + d));
    buf = big.data();
    cap = static_cast<int>(big.size());
  }
  int n = fixed_digits(buf, cap, v, d);
  if (n < 0) {
    append_stars(out, w);
    return;
  }
  std::string_view s(buf, static_cast<std::size_t>(n));
  if (n > w) {
    // The leading zero of a magnitude below 1 is dropped when the width has no room.
    if (s.starts_with("0.")) {
      s.remove_prefix(1);
    } else if (s.starts_with("-0.")) {
      // Writes the sign over the zero and starts one character later: "-0.5" in three columns
      // becomes "-.5".
      buf[1] = '-';
      s = std::string_view(buf + 1, static_cast<std::size_t>(n - 1));
    }
  }
  append_right(out, s, w);
}

namespace {

// Ew.d with the leading "0." form: [-]0.ddddE+xx.
void append_e(std::string& out, double v, int w, int d, int e_digits) {
  if (!std::isfinite(v)) {
    append_nonfinite(out, v, w);
    return;
  }
  std::string s;
  if (v < 0) s.push_back('-');
  double a = std::fabs(v);
  int expo = 0;
  std::string digits;
  if (a == 0.0) {
    digits.assign(static_cast<std::size_t>(d), '0');
  } else {
    // d significant digits d1 d2 ... with value 0.d1d2... x 10^expo
    char buf[64];
    // Scientific form already has one digit before the point, so d - 1 decimals give d digits.
    int prec = d > 0 ? d - 1 : 0;
    auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, prec);
    std::string_view sv(buf, static_cast<std::size_t>(r.ptr - buf));
    auto epos = sv.find('e');
    int e10 = std::atoi(std::string(sv.substr(epos + 1)).c_str());
    for (char c : sv.substr(0, epos))
      if (c != '.') digits.push_back(c);
    // Moving the point in front of the first digit raises the exponent by one: 0.000123 with d = 3
    // is 1.23e-04 and becomes 0.123E-03.
    expo = e10 + 1;
  }
  s += "0.";
  s += digits;
  char ebuf[16];
  int ae = expo < 0 ? -expo : expo;
  // A three-digit exponent gives up its letter, so "-119" takes the same four characters as
  // "E-03".
  if (e_digits <= 2 && ae > 99) {
    std::snprintf(ebuf, sizeof ebuf, "%c%03d", expo < 0 ? '-' : '+', ae);
  } else {
    std::snprintf(ebuf, sizeof ebuf, "E%c%0*d", expo < 0 ? '-' : '+', e_digits, ae);
  }
  s += ebuf;
  if (static_cast<int>(s.size()) > w) {
    // drop the optional leading zero before giving up
    auto p = s.find("0.");
    if (p != std::string::npos && (p == 0 || (p == 1 && s[0] == '-'))) s.erase(p, 1);
  }
  append_right(out, s, w);
}

}  // namespace

std::string fmt_i(long long v, int w) {
  std::string s;
  append_i(s, v, w);
  return s;
}

std::string fmt_f(double v, int w, int d) {
  std::string s;
  append_f(s, v, w, d);
  return s;
}

std::string fmt_g(double v, int w, int d) {
  std::string s;
  if (!std::isfinite(v)) {
    append_nonfinite(s, v, w);
    return s;
  }
  double a = std::fabs(v);
  // Fixed form when 0.1 - 0.5*10^(-d-1) <= |v| < 10^d - 0.5, with d-k decimals and four
  // trailing blanks (k = number of digits before the point); exponent form otherwise.
  if (a == 0.0) {
    // Zero has no leading digit to count, so it gets d - 1 decimals directly.
    if (w - 4 >= 1) {
      append_f(s, v, w - 4, d > 0 ? d - 1 : 0);
      s.append(4, ' ');
      return s;
    }
  } else if (a >= 0.1 - 0.5 * std::pow(10.0, -d - 1) && a < std::pow(10.0, d) - 0.5) {
    int k = 0;
    // smallest k with |v| < 10^k - 0.5*10^(k-d)
    while (k <= d && !(a < std::pow(10.0, k) - 0.5 * std::pow(10.0, k - d))) ++k;
    if (w - 4 >= 1) {
      append_f(s, v, w - 4, d - k);
      s.append(4, ' ');
      return s;
    }
  }
  // Also reached when w is below 5, where the four blanks leave no room for a number; the exponent
  // form does not fit either and gives asterisks.
  append_e(s, v, w, d, 2);
  return s;
}

std::string fmt_z(std::uint64_t v, int w, int m) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  std::string digits(buf, static_cast<std::size_t>(r.ptr - buf));
  for (auto& c : digits)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  // Zeros are added before the width is checked: 255 with w = 6 and m = 4 gives two blanks and
  // "00FF", while m above w gives asterisks.
  if (static_cast<int>(digits.size()) < m)
    digits.insert(0, static_cast<std::size_t>(m) - digits.size(), '0');
  std::string s;
  append_right(s, digits, w);
  return s;
}

std::string free_num(long long v) { return std::to_string(v); }

std::string free_num(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-Infinity" : "Infinity");
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, static_cast<std::size_t>(r.ptr - buf));
  // Keeps a whole number recognisable as real: 3 becomes "3.0", while "1e+30" stays as it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string free_record(std::initializer_list<std::string_view> items) {
  std::string s;
  for (auto it : items) {
    s.push_back(' ');
    s.append(it);
  }
  // Only an empty list gets here with no text; it still yields a record of one blank.
  if (s.empty()) s.push_back(' ');
  return s;
}

// ---- Fmt ----

void Fmt::put(std::string_view s) {
  // Cursor moves become blanks only when text follows, so a trailing move leaves none. Text put
  // before the end overwrites: "XY" at column 3 of "abcdef" gives "abXYef".
  if (pos_ > line_.size()) line_.append(pos_ - line_.size(), ' ');
  const std::size_t end = pos_ + s.size();
  if (end > line_.size()) line_.resize(end);
  std::memcpy(line_.data() + pos_, s.data(), s.size());
  pos_ = end;
}

Fmt& Fmt::a(std::string_view s) {
  put(s);
  return *this;
}

Fmt& Fmt::i(long long v, int w) {
  scratch_.clear();
  append_i(scratch_, v, w);
  put(scratch_);
  return *this;
}

Fmt& Fmt::f(double v, int w, int d) {
  scratch_.clear();
  append_f(scratch_, v, w, d);
  put(scratch_);
  return *this;
}

Fmt& Fmt::g(double v, int w, int d) {
  put(fmt_g(v, w, d));
  return *this;
}

Fmt& Fmt::z(std::uint64_t v, int w, int m) {
  put(fmt_z(v, w, m));
  return *this;
}

Fmt& Fmt::x(int n) {
  pos_ += static_cast<std::size_t>(n);
  return *this;
}

Fmt& Fmt::t(int col) {
  // Columns count from 1, and anything lower means the first.
  pos_ = col >= 1 ? static_cast<std::size_t>(col - 1) : 0;
  return *this;
}

Fmt& Fmt::nl() {
  done_ += line_;
  done_.push_back('\n');
  line_.clear();
  pos_ = 0;
  return *this;
}

Fmt& Fmt::rep_f(std::span<const double> v, int k, int w, int d) {
  for (std::size_t n = 0; n < v.size(); ++n) {
    // Breaking before a value rather than after one avoids an empty last record: 4 values with k =
    // 2 make two records. A k of 0 or less keeps them all on one.
    if (n > 0 && k > 0 && n % static_cast<std::size_t>(k) == 0) nl();
    f(v[n], w, d);
    x(1);
  }
  return *this;
}

Fmt& Fmt::rep_i(std::span<const int> v, int k, int w) {
  for (std::size_t n = 0; n < v.size(); ++n) {
    if (n > 0 && k > 0 && n % static_cast<std::size_t>(k) == 0) nl();
    i(v[n], w);
    x(1);
  }
  return *this;
}

std::string Fmt::str() const {
  std::string s = done_;
  s += line_;
  // The last record is closed here, so a final nl() would add an empty line.
  s.push_back('\n');
  return s;
}

void Fmt::write(std::ostream& os) const {
  os.write(done_.data(), static_cast<std::streamsize>(done_.size()));
  os.write(line_.data(), static_cast<std::streamsize>(line_.size()));
  os.put('\n');
}

Fmt& Fmt::clear() {
  done_.clear();
  line_.clear();
  pos_ = 0;
  return *this;
}

}  // namespace korvane::base
