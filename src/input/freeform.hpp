#pragma once
// The one free-form reader of the program.
//
// Free-form input: values separated by blanks (tabs count as blanks), commas or line
// ends. "Read k values from a line" looks only at that line and succeeds when its first
// k values are there and each has the form asked for (a whole number, or any decimal
// number). "Read a record of N values" starts on a new line and continues onto the
// following lines only while fewer than N were found.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::input {

/// Parses a whole token as a signed 32-bit whole number ("+5", "-3"; not "5." nor "1e3").
[[nodiscard]] bool parse_int(std::string_view tok, int& out);
/// Parses a whole token as a real: sign, digits with an optional point, and an optional
/// exponent introduced by E, D, e or d (or by a sign alone, as in 1.0+3).
[[nodiscard]] bool parse_real(std::string_view tok, double& out);

/// Splits a line into its free-form values. A comma, with or without blanks around it,
/// is one separator; blanks alone also separate. An empty value between two commas is
/// kept as an empty token (it is never a valid number).
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view line) : s_(line) {}
  /// Next token, or false at the end of the line.
  bool next(std::string_view& tok);

 private:
  std::string_view s_;
  std::size_t p_ = 0;
  bool after_comma_ = false;
};

/// Number of values at the start of `line` that are whole numbers, stopping at the first
/// that is not or at the end of the line. "Read k whole numbers" succeeds iff k <= this.
[[nodiscard]] int count_leading_ints(std::string_view line);
/// Number of values on the line (any text), i.e. how many "read k values" could find.
[[nodiscard]] int count_values(std::string_view line);
/// Read k whole numbers from a line; false when fewer than k or one is not whole.
[[nodiscard]] bool read_ints(std::string_view line, int k, int* out);
/// Read k decimal numbers from a line; false when fewer than k or one is not a number.
[[nodiscard]] bool read_reals(std::string_view line, int k, double* out);

/// Reads a text file line by line, with its own large buffer (no per-line allocation
/// once the line string has grown). A trailing carriage return is dropped. Opening a
/// file that cannot be read ends the run with a message naming it.
class LineFile {
 public:
  /// Opens `path`; on failure ends the run through platform_failure.
  explicit LineFile(const std::string& path);
  ~LineFile();
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  /// Next line without its end-of-line; false at the end of the file. A last line that
  /// has no end-of-line is still a line; an empty file has no line.
  bool getline(std::string& line);
  /// 1-based number of the last line returned (0 before the first).
  long line_number() const { return lineno_; }
  const std::string& path() const { return path_; }

  /// Reads a free-form record of n whole numbers starting on the next line. A malformed
  /// value or the end of the file ends the run with a message naming file and line.
  void read_record_ints(int n, int* out);
  /// Same for decimal numbers.
  void read_record_reals(int n, double* out);

 private:
  bool fill();
  std::FILE* f_ = nullptr;
  std::string path_;
  std::vector<char> buf_;
  std::size_t beg_ = 0, end_ = 0;
  bool eof_ = false;
  long lineno_ = 0;
  std::string rec_;  // line buffer of the record readers
};

/// Counts the lines of a file as LineFile would return them.
[[nodiscard]] long count_lines(const std::string& path);

}  // namespace korvane::input
