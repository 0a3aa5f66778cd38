#pragma once
// Writing the simulated files: plain text lines of values separated by one blank, and
// bgzip-compressed text; numbers go through the program's formatting kit.

#include <filesystem>
#include <fstream>
#include <string>

#include "base/format.hpp"

struct BGZF;

namespace korvane::sim {

/// A real in fixed point with d decimals, without padding; a value that rounds to zero
/// is written 0 without a sign.
std::string fixed(double v, int d);

/// v as it reads back from its text with d decimals, so that the values a run uses are
/// exactly those of the files.
double as_written(double v, int d);

/// Appends a whole number to s.
void append_num(std::string& s, long long v);

/// A text file written line by line.
class Out {
 public:
  Out(const std::filesystem::path& dir, const std::string& name);
  /// Appends a value to the current line, after one blank unless it is the first.
  Out& v(const std::string& s) {
    if (!line_.empty()) line_ += ' ';
    line_ += s;
    return *this;
  }
  Out& v(long long x) { return v(base::free_num(x)); }
  void end_line();
  void close();

 private:
  std::filesystem::path path_;
  std::ofstream f_;
  std::string line_;
};

/// A bgzip-compressed text file (through htslib's BGZF writer).
class GzOut {
 public:
  GzOut(const std::filesystem::path& dir, const std::string& name);
  ~GzOut();
  GzOut(const GzOut&) = delete;
  GzOut& operator=(const GzOut&) = delete;
  std::string& buf() { return buf_; }
  /// Writes the buffer when it is large (or always with `force`).
  void flush(bool force = false);
  void close();

 private:
  std::filesystem::path path_;
  BGZF* f_ = nullptr;
  std::string buf_;
};

}  // namespace korvane::sim
