#pragma once
// Small pieces shared by the readers of this directory (not part of the reader API).

#include <bit>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/format.hpp"

namespace korvane::input::detail {

/// The text of a one-line layout, without its line end (a message line for Stop).
[[nodiscard]] inline std::string line_of(const base::Fmt& f) {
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

/// True when the token is written as a whole number (an optional sign, then digits),
/// whatever its size: tells a value beyond the 32-bit range from one that is not whole.
[[nodiscard]] inline bool is_whole_number_text(std::string_view t) {
  std::size_t p = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (p == t.size()) return false;
  for (; p < t.size(); ++p)
    if (static_cast<unsigned>(t[p]) - '0' > 9u) return false;
  return true;
}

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

/// Reads the run of decimal digits at p, which must have 8 readable bytes. Returns its
/// length (0 to 8) and, when that is 1 to 7, its value in v. Branch-free within the
/// word: the lengths of the values in a counts file vary at random, which defeats the
/// branch prediction of a digit-by-digit loop.
[[nodiscard]] inline int swar_digits(const char* p, int& v) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);  // little-endian: p[0] is the low byte
  const std::uint64_t ones = 0x0101010101010101ULL;
  // A byte is a digit when its high nibble is 3 and its low nibble at most 9.
  const std::uint64_t nd = ((w & (0xF0 * ones)) ^ (0x30 * ones)) | (((w & (0x0F * ones)) + 0x06 * ones) & (0xF0 * ones));
  const std::uint64_t flags = (((nd & (0x7F * ones)) + 0x7F * ones) | nd) & (0x80 * ones);
  const int len = flags ? std::countr_zero(flags) >> 3 : 8;
  if (len == 0 || len == 8) return len;
  // Move the digits to the top bytes behind leading '0's, then combine 8 digits at once.
  std::uint64_t x = (w << (8 * (8 - len))) | ((0x30 * ones) >> (8 * len));
  x -= 0x30 * ones;
  x = x * 10 + (x >> 8);
  x = (((x & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
       (((x >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
      32;
  v = static_cast<int>(x);
  return len;
}

/// Reads the run of decimal digits that starts at p, in a line ending at e: by the word
/// scan where 8 bytes are readable, byte by byte near the end. Returns its length when it
/// is 0 to 7, with the value in v (when not 0); 8 for a longer run, which the caller hands
/// to the general free-form reader with the rest of its line.
[[nodiscard]] inline int scan_digit_run(const char* p, const char* e, int& v) {
  if (e - p >= 8) return swar_digits(p, v);
  int len = 0, r = 0;
  for (const char* q = p; q < e && static_cast<unsigned>(*q) - '0' <= 9u; ++q, ++len) r = r * 10 + (*q - '0');
  v = r;
  return len;  // at most 7: fewer than 8 bytes remain
}

/// Advises the kernel to back the memory [p, p + bytes) with huge pages: the count arrays
/// of a large data set span hundreds of megabytes, and faulting them in 4 KiB at a time
/// costs more than reading the file.
void advise_huge_pages(void* p, std::size_t bytes);

/// Makes v hold n zeros. A fresh block is advised to use huge pages before it is first
/// touched.
template <class T>
void assign_zeros(std::vector<T>& v, std::size_t n) {
  if (v.capacity() < n) {
    std::vector<T>().swap(v);
    v.reserve(n);
    advise_huge_pages(v.data(), n * sizeof(T));
  }
  v.assign(n, T{});
}

/// Memo of ln C(n, k) by log_binomial_coef. Count files repeat the same few (n, k)
/// pairs millions of times and each direct evaluation costs min(k, n-k) logarithm pairs;
/// a cached value is the very number the function returned, so results are unchanged.
/// Only pairs with min(k, n-k) above kLongSum, far beyond any real count, are computed
/// from log-gamma values instead, which keeps a file of huge counts from taking hours.
class LogBinomCache {
 public:
  /// ln C(n, k) for 0 <= k <= n.
  double operator()(int n, int k);

 private:
  static constexpr int kLongSum = 100000;  // longest sum of logarithms evaluated
  static constexpr int kDenseN = 1024;  // dense triangle for n < kDenseN (at most 4 MB)
  std::vector<double> dense_;           // index n*(n+1)/2 + k; NaN until computed; grows with n
  std::unordered_map<std::uint64_t, double> sparse_;
};

}  // namespace korvane::input::detail
