#pragma once
// Fixed-field text formatting: the one kit every report, table and message goes through.
//
// Field descriptors (w = width, d = decimals):
//   A      text as it is            Iw    integer, right-aligned
//   Fw.d   fixed point              Gw.d  general (fixed when the magnitude suits, else E)
//   Zw.m   hexadecimal, >= m digits nX    move n columns right
//   Tc     move to column c         /     new line
// A value that does not fit its width is written as w asterisks. Moving (nX, Tc) writes
// nothing by itself, so a line ends right after its last written value: a repeated group
// such as 4(F12.8 1X) leaves no trailing blank.
//
// This module depends on nothing else of the program, so every layer may use it.

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace korvane::base {

// ---- single fields, returned as text of exactly w characters (w >= 1) ----
std::string fmt_i(long long v, int w);
std::string fmt_f(double v, int w, int d);
std::string fmt_g(double v, int w, int d);
std::string fmt_z(std::uint64_t v, int w, int m);

// Appends the field to `out` (no allocation once `out` has room): the building blocks of
// the line builder and of hot table writers.
void append_i(std::string& out, long long v, int w);
void append_f(std::string& out, double v, int w, int d);

/// Free-form number: integers in plain decimal, reals in their shortest exact form.
std::string free_num(long long v);
std::string free_num(double v);

/// A line builder following the field notation. Reuse one instance (clear()) to write
/// many rows without allocating.
class Fmt {
 public:
  Fmt& a(std::string_view s);                  // A
  Fmt& i(long long v, int w);                  // Iw
  Fmt& f(double v, int w, int d);              // Fw.d
  Fmt& g(double v, int w, int d);              // Gw.d
  Fmt& z(std::uint64_t v, int w, int m);       // Zw.m
  Fmt& x(int n = 1);                           // nX
  Fmt& t(int col);                             // Tc (1-based column)
  Fmt& nl();                                   // '/'

  /// k(F w.d 1X) over `v`: each value followed by one blank column; after every k values
  /// a new line begins; when the values run out the line simply ends.
  Fmt& rep_f(std::span<const double> v, int k, int w, int d);
  /// k(I w 1X) likewise.
  Fmt& rep_i(std::span<const int> v, int k, int w);

  /// The text built so far: every line ends with '\n'.
  std::string str() const;
  /// Writes str() to `os`.
  void write(std::ostream& os) const;
  Fmt& clear();

 private:
  void put(std::string_view s);  // writes at the current column
  std::string done_;             // completed lines, each with '\n'
  std::string line_;             // the current line
  std::size_t pos_ = 0;          // 0-based column of the next write
  std::string scratch_;          // one field at a time
};

/// One free-form record: a leading blank, then the items separated by one blank.
/// Text items are written as they are; call free_num for numbers.
std::string free_record(std::initializer_list<std::string_view> items);

/// Writes `s` followed by '\n'.
inline void put_line(std::ostream& os, std::string_view s) {
  os.write(s.data(), static_cast<std::streamsize>(s.size()));
  os.put('\n');
}

}  // namespace korvane::base
