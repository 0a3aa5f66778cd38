/*
 * Formats numbers and writes the plain and bgzip files. Both writers gather text in memory: Out
 * passes it on at end_line, GzOut once 65536 bytes are held or when forced. A finished file needs
 * close(), which writes what GzOut still holds and checks for failure.
 */
#include "write.hpp"

#include <htslib/bgzf.h>

#include <charconv>
#include <cstdlib>
#include <iostream>

#include "base/stop.hpp"

namespace korvane::sim {

std::string fixed(double v, int d) {
  std::string s = base::fmt_f(v, 40, d);
  s.erase(0, s.find_first_not_of(' '));
  // Drops the sign of a value rounded to zero: -0.004 with d = 2 comes as -0.00 and leaves as
  // 0.00, while -0.01 keeps its sign.
  if (s.front() == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

double as_written(double v, int d) { return std::strtod(fixed(v, d).c_str(), nullptr); }

void append_num(std::string& s, long long v) {
  char b[24];
  const auto r = std::to_chars(b, b + sizeof b, v);
  s.append(b, r.ptr);
}

Out::Out(const std::filesystem::path& dir, const std::string& name) : path_(dir / name) {
  f_.open(path_, std::ios::binary | std::ios::trunc);
  if (!f_) platform_failure("korvane_simulate: cannot write " + path_.string());
  line_.reserve(1 << 12);
}

void Out::end_line() {
  base::put_line(f_, line_);
  line_.clear();
}

void Out::close() {
  f_.close();
  if (!f_) platform_failure("korvane_simulate: cannot write " + path_.string());
  std::cout << "wrote " << path_.string() << '\n';
}

GzOut::GzOut(const std::filesystem::path& dir, const std::string& name) : path_(dir / name) {
  f_ = bgzf_open(path_.c_str(), "w");
  if (!f_) platform_failure("korvane_simulate: cannot write " + path_.string());
  buf_.reserve(1 << 16);
}

GzOut::~GzOut() {
  // Reached with a handle only if close() did not run; text still in buf_ is then not written.
  if (f_) bgzf_close(f_);
}

void GzOut::flush(bool force) {
  if (!force && buf_.size() < (1 << 16)) return;
  if (bgzf_write(f_, buf_.data(), buf_.size()) < 0) platform_failure("korvane_simulate: cannot write " + path_.string());
  buf_.clear();
}

void GzOut::close() {
  flush(true);
  const int r = bgzf_close(f_);
  // Cleared so that the destructor does not close the handle a second time.
  f_ = nullptr;
  if (r != 0) platform_failure("korvane_simulate: cannot write " + path_.string());
  std::cout << "wrote " << path_.string() << '\n';
}

}  // namespace korvane::sim
