#pragma once
// Shared pieces of the libFuzzer targets: the scratch input files of a run, the split of
// one fuzz input into a settings line and several input files, a stream that discards
// what the readers write, and the run of a reader sequence that may end through Stop.
//
// A multi-file input is made of parts separated by lines holding exactly "%%":
//   <settings>\n%%\n<file 1>\n%%\n<file 2>...
// A part that is absent (fewer separators) means "that file is not given"; an empty
// part is an empty file.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "base/stop.hpp"

namespace korvane::fuzz {

/// Discards everything written to it.
class NullBuf : public std::streambuf {
 protected:
  int overflow(int c) override { return c == traits_type::eof() ? 0 : c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

inline std::ostream& null_stream() {
  static NullBuf buf;
  static std::ostream os(&buf);
  return os;
}

/// The input files of one fuzz run, written to the temporary directory under names
/// unique to this process and removed when the run ends.
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    for (const std::string& p : paths_) std::remove(p.c_str());
  }

  /// The path `name` stands for in this process (the file need not exist).
  std::string path(const std::string& name) {
    std::string p =
        (std::filesystem::temp_directory_path() / ("korvane_fuzz_" + std::to_string(::getpid()) + "_" + name))
            .string();
    paths_.push_back(p);
    return p;
  }

  /// Writes `content` to the file `name` and returns its path.
  std::string write(const std::string& name, std::string_view content) {
    const std::string p = path(name);
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) std::abort();
    if (!content.empty() && std::fwrite(content.data(), 1, content.size(), f) != content.size()) std::abort();
    std::fclose(f);
    return p;
  }

  /// The file a part stands for, written when the part is present.
  std::optional<std::string> part(const std::vector<std::string_view>& parts, std::size_t k,
                                  const std::string& name) {
    if (k >= parts.size()) return std::nullopt;
    return write(name, parts[k]);
  }

 private:
  std::vector<std::string> paths_;
};

/// Splits the input at the lines holding exactly "%%".
inline std::vector<std::string_view> split_parts(std::string_view in) {
  std::vector<std::string_view> parts;
  constexpr std::string_view sep = "\n%%\n";
  for (;;) {
    const std::size_t p = in.find(sep);
    if (p == std::string_view::npos) {
      parts.push_back(in);
      return parts;
    }
    parts.push_back(in.substr(0, p));
    in.remove_prefix(p + sep.size());
  }
}

/// The k-th whitespace-separated integer of the settings line, or `fallback` when it is
/// missing or not a number (values are clamped to [lo, hi]).
inline long long setting(std::string_view settings, int k, long long fallback, long long lo, long long hi) {
  std::size_t p = 0;
  for (int i = 0;; ++i) {
    while (p < settings.size() && (settings[p] == ' ' || settings[p] == '\t')) ++p;
    if (p >= settings.size()) return fallback;
    const std::size_t b = p;
    while (p < settings.size() && settings[p] != ' ' && settings[p] != '\t') ++p;
    if (i < k) continue;
    const std::string tok(settings.substr(b, p - b));
    char* end = nullptr;
    const long long v = std::strtoll(tok.c_str(), &end, 10);
    if (end == tok.c_str() || *end != '\0') return fallback;
    return v < lo ? lo : (v > hi ? hi : v);
  }
}

/// Runs a reader sequence; a Stop is the program's normal way to refuse input. Every
/// Stop must carry at least one message line and a nonzero status; a platform failure
/// goes to standard error.
template <class F>
void run_guarded(F&& f) {
  try {
    f();
  } catch (const Stop& s) {
    if (s.lines.empty()) std::abort();
    if (s.status == 0) std::abort();  // a refusal never ends with status 0
    if (s.status == kPlatformFailure && !s.to_stderr) std::abort();
  }
}

}  // namespace korvane::fuzz
