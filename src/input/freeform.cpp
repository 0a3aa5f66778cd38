/*
 * Turns lines of text into whole and real numbers and reads files line by line through one growing
 * buffer. The single-line readers run a Tokenizer over the line and hand each token to parse_int
 * or parse_real, which answer false for a bad token. The record readers pull as many lines as they
 * need from LineFile::getline and go to platform_failure on bad input instead. Tokens are views
 * into the line, so they must be used before the next getline overwrites it. count_lines applies
 * the same line rules through a file handle of its own.
 */
#include "input/freeform.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

#include "base/stop.hpp"

namespace korvane::input {
namespace {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool parse_int(std::string_view t, int& out) {
  std::size_t p = 0;
  bool neg = false;
  if (p < t.size() && (t[p] == '+' || t[p] == '-')) neg = t[p++] == '-';
  // Refuses an empty token and a lone sign, which have no digits.
  if (p == t.size()) return false;
  std::int64_t v = 0;
  for (; p < t.size(); ++p) {
    if (!is_digit(t[p])) return false;
    v = v * 10 + (t[p] - '0');
    // Checked at each digit so that a long run cannot overflow v. The bound is one above the int
    // maximum because the sign is applied later: "-2147483648" must get through here, while
    // "2147483648" is refused by the range check below.
    if (v > 2147483648LL) return false;
  }
  if (neg) v = -v;
  if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) return false;
  out = static_cast<int>(v);
  return true;
}

bool parse_real(std::string_view t, double& out) {
  if (t.empty()) return false;
  // Validate the Fortran-style form and build the text from_chars understands.
  char buf[128];
  // The text built can be one character longer than the token, since an 'e' is inserted when a
  // sign alone starts the exponent.
  if (t.size() >= sizeof buf - 2) return false;
  std::size_t p = 0, n = 0;
  // A leading '+' is dropped because from_chars does not accept one.
  if (t[p] == '+' || t[p] == '-') {
    if (t[p] == '-') buf[n++] = '-';
    ++p;
  }
  // infinity / nan
  {
    std::string_view rest = t.substr(p);
    auto ieq = [](std::string_view a, std::string_view b) {
      if (a.size() != b.size()) return false;
      for (std::size_t k = 0; k < a.size(); ++k)
        if ((a[k] | 0x20) != b[k]) return false;
      return true;
    };
    if (ieq(rest, "inf") || ieq(rest, "infinity")) {
      // At this point n is nonzero only if a '-' was written, so it serves as the sign.
      out = (n ? -1.0 : 1.0) * std::numeric_limits<double>::infinity();
      return true;
    }
    if (ieq(rest, "nan")) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
  }
  int mant_digits = 0;
  while (p < t.size() && is_digit(t[p])) buf[n++] = t[p++], ++mant_digits;
  if (p < t.size() && t[p] == '.') {
    buf[n++] = t[p++];
    while (p < t.size() && is_digit(t[p])) buf[n++] = t[p++], ++mant_digits;
  }
  // Refuses forms without a mantissa digit, such as "." or "e5"; "5." and ".5" pass.
  if (mant_digits == 0) return false;
  if (p < t.size()) {
    char c = t[p];
    if (c == 'e' || c == 'E' || c == 'd' || c == 'D') {
      ++p;
    } else if (c != '+' && c != '-') {
      return false;
    }
    // Every exponent form becomes 'e': "1.5D3" gives "1.5e3" and "1.0+3" gives "1.0e+3".
    buf[n++] = 'e';
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) buf[n++] = t[p++];
    int exp_digits = 0;
    while (p < t.size() && is_digit(t[p])) buf[n++] = t[p++], ++exp_digits;
    if (exp_digits == 0 || p != t.size()) return false;
  }
  double v = 0;
  auto r = std::from_chars(buf, buf + n, v);
  // from_chars leaves v untouched when out of range, so strtod supplies the value. It needs the
  // string copy because buf has no terminating null.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, as a Fortran read would give.
    v = std::strtod(std::string(buf, n).c_str(), nullptr);
  } else if (r.ec != std::errc() || r.ptr != buf + n) {
    return false;
  }
  out = v;
  return true;
}

// Each value takes its following comma with it, so a comma met at the start of a call marks an
// empty value. "1, ,3" gives "1", an empty token and "3", while "5," gives just "5".
bool Tokenizer::next(std::string_view& tok) {
  const std::size_t n = s_.size();
  while (p_ < n && is_blank(s_[p_])) ++p_;
  if (p_ >= n) return false;
  if (s_[p_] == ',') {
    // A comma where a value is expected: an empty (null) value.
    ++p_;
    tok = std::string_view();
    return true;
  }
  const std::size_t b = p_;
  while (p_ < n && !is_blank(s_[p_]) && s_[p_] != ',') ++p_;
  tok = s_.substr(b, p_ - b);
  while (p_ < n && is_blank(s_[p_])) ++p_;
  if (p_ < n && s_[p_] == ',') ++p_;  // the comma that ends this value
  return true;
}

int count_leading_ints(std::string_view line) {
  Tokenizer tz(line);
  std::string_view tok;
  int k = 0, v;
  while (tz.next(tok) && parse_int(tok, v)) ++k;
  return k;
}

int count_values(std::string_view line) {
  Tokenizer tz(line);
  std::string_view tok;
  int k = 0;
  while (tz.next(tok)) ++k;
  return k;
}

// Values are stored as they are parsed, so a false return can leave the first slots of out
// overwritten. A null out only tests the line.
bool read_ints(std::string_view line, int k, int* out) {
  Tokenizer tz(line);
  std::string_view tok;
  for (int m = 0; m < k; ++m) {
    int v;
    if (!tz.next(tok) || !parse_int(tok, v)) return false;
    if (out) out[m] = v;
  }
  return true;
}

bool read_reals(std::string_view line, int k, double* out) {
  Tokenizer tz(line);
  std::string_view tok;
  for (int m = 0; m < k; ++m) {
    double v;
    if (!tz.next(tok) || !parse_real(tok, v)) return false;
    if (out) out[m] = v;
  }
  return true;
}

// ---- LineFile ----

LineFile::LineFile(const std::string& path) : path_(path) {
  f_ = std::fopen(path.c_str(), "rb");
  if (!f_) platform_failure("ERROR: cannot open file " + path + ": " + std::strerror(errno));
  buf_.resize(1 << 16);  // grows (doubling) to hold the longest line
}

LineFile::~LineFile() {
  if (f_) std::fclose(f_);
}

// Moves the unread bytes to the front of buf_ and appends new ones after them. This can shift or
// reallocate the buffer, so callers must recompute positions from beg_ afterwards.
bool LineFile::fill() {
  if (eof_) return false;
  if (beg_ > 0) {
    std::memmove(buf_.data(), buf_.data() + beg_, end_ - beg_);
    end_ -= beg_;
    beg_ = 0;
  }
  // A buffer still full after the move holds one unfinished line. Without growth fread would be
  // asked for zero bytes, and its zero result would pass for the end of the file.
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  std::size_t got = std::fread(buf_.data() + end_, 1, buf_.size() - end_, f_);
  if (got == 0) {
    if (std::ferror(f_)) platform_failure("ERROR: cannot read file " + path_ + ": " + std::strerror(errno));
    eof_ = true;
    return false;
  }
  end_ += got;
  return true;
}

bool LineFile::getline(std::string& line) {
  std::size_t scan = beg_;
  for (;;) {
    const char* nlp = static_cast<const char*>(std::memchr(buf_.data() + scan, '\n', end_ - scan));
    if (nlp) {
      std::size_t e = static_cast<std::size_t>(nlp - buf_.data());
      std::size_t len = e - beg_;
      if (len > 0 && buf_[beg_ + len - 1] == '\r') --len;
      line.assign(buf_.data() + beg_, len);
      beg_ = e + 1;
      ++lineno_;
      return true;
    }
    // Unread bytes already searched for a newline. Kept relative to beg_, the count survives the
    // move in fill: with beg_ 65000 and end_ 65536, the search resumes at 536.
    std::size_t off = end_ - beg_;
    if (!fill()) {
      if (end_ > beg_) {
        std::size_t len = end_ - beg_;
        if (buf_[beg_ + len - 1] == '\r') --len;
        line.assign(buf_.data() + beg_, len);
        beg_ = end_;
        ++lineno_;
        return true;
      }
      return false;
    }
    scan = beg_ + off;
  }
}

namespace {
// Values left on the last line used are dropped, as the next record starts on a fresh line. With n
// = 5, the lines "1 2 3" and "4 5 6" fill the record and the 6 is ignored. Blank lines give no
// tokens and are passed over; an empty value between commas fails to parse.
template <class T, class Parse>
void read_record(LineFile& lf, std::string& rec, int n, T* out, Parse parse, const char* what) {
  int got = 0;
  while (got < n) {
    if (!lf.getline(rec))
      platform_failure("ERROR: end of file " + lf.path() + " reached while reading " + std::to_string(n) +
                       " " + what + " (line " + std::to_string(lf.line_number() + 1) + ")");
    Tokenizer tz(rec);
    std::string_view tok;
    while (got < n && tz.next(tok)) {
      if (!parse(tok, out[got]))
        platform_failure("ERROR: malformed value \"" + std::string(tok) + "\" in file " + lf.path() +
                         " at line " + std::to_string(lf.line_number()) + " (expected " + what + ")");
      ++got;
    }
  }
}
}  // namespace

void LineFile::read_record_ints(int n, int* out) {
  read_record(*this, rec_, n, out, [](std::string_view t, int& v) { return parse_int(t, v); },
              "whole numbers");
}

void LineFile::read_record_reals(int n, double* out) {
  read_record(*this, rec_, n, out, [](std::string_view t, double& v) { return parse_real(t, v); },
              "numbers");
}

long count_lines(const std::string& path) {
  // Lines end at '\n' (a '\r' before it belongs to the line), and a last line without
  // one still counts: the same lines LineFile::getline returns, found by scanning
  // blocks for newlines instead of copying every line out.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) platform_failure("ERROR: cannot open file " + path + ": " + std::strerror(errno));
  constexpr std::size_t kBlock = 1 << 20;
  const auto buf = std::make_unique_for_overwrite<char[]>(kBlock);  // no need to clear what fread fills
  long n = 0;
  // Starting from a newline makes an empty file count zero lines.
  char last = '\n';
  for (;;) {
    const std::size_t got = std::fread(buf.get(), 1, kBlock, f);
    if (got == 0) break;
    const char* p = buf.get();
    const char* e = p + got;
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)))) != nullptr) {
      ++n;
      ++p;
    }
    last = buf[got - 1];
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) platform_failure("ERROR: cannot read file " + path + ": " + std::strerror(errno));
  // Counts an unterminated last line: "a\nb" has one newline but two lines.
  if (last != '\n') ++n;
  return n;
}

}  // namespace korvane::input
