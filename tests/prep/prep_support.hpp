#pragma once
// Helpers of the korvane-prep tests: running the converter on small files written by a
// test, compressing and indexing them with htslib, and running the project's other
// programs (and bcftools) in a scratch directory.

#include <gtest/gtest.h>
#include <htslib/bgzf.h>
#include <htslib/tbx.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace korvane::test {

/// Runs korvane-prep with `args` in a fresh directory holding `files`.
inline RunResult run_prep(std::vector<std::string> args, std::map<std::string, std::string> files = {}) {
  RunOptions o;
  o.argv0 = "korvane-prep";
  o.program = KORVANE_PREP_BIN;
  return run_korvane(std::move(args), std::move(files), o);
}

/// The lines of a text.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

/// The count on the summary line of a dropped-site reason ("  multi-allelic   3"), or -1
/// when the summary has no such line.
inline long long dropped(const std::string& summary, const std::string& reason) {
  for (const auto& l : lines(summary)) {
    const auto at = l.find(reason);
    if (at != 2) continue;
    std::istringstream rest(l.substr(at + reason.size()));
    long long n = -1;
    rest >> n;
    return n;
  }
  return -1;
}

/// A scratch directory (removed at the end of the test) in which commands run.
class Scratch : public TempDir {
 public:
  Scratch() : TempDir("prep") {}
  fs::path operator/(const std::string& name) const { return dir() / name; }
  void write(const std::string& name, const std::string& text) const { file(name, text); }
  std::string read(const std::string& name) const { return read_text_file(dir() / name); }

  /// Runs a shell command inside the directory; returns its exit status, with its
  /// standard output in `out` and standard error in `err`.
  int sh(const std::string& command, std::string* out = nullptr, std::string* err = nullptr) const {
    const std::string o = path(".stdout"), e = path(".stderr");
    const std::string cmd = "cd '" + dir().string() + "' && { " + command + " ; } >'" + o + "' 2>'" + e + "'";
    const int rc = std::system(cmd.c_str());
    if (out) *out = read_text_file(o);
    if (err) *err = read_text_file(e);
    fs::remove(o);
    fs::remove(e);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
};

inline std::string prep_bin() { return std::string("'") + KORVANE_PREP_BIN + "'"; }
inline std::string korvane_bin() { return std::string("'") + KORVANE_BIN + "'"; }
inline std::string simulate_bin() { return std::string("'") + KORVANE_SIMULATE_BIN + "'"; }

/// Compresses `text` with BGZF into `path` and, with `index`, builds its tabix index.
inline void write_bgzf(const fs::path& path, const std::string& text, bool index) {
  BGZF* f = bgzf_open(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(bgzf_write(f, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(bgzf_close(f), 0);
  if (index) {
    ASSERT_EQ(tbx_index_build(path.c_str(), 0, &tbx_conf_vcf), 0) << path;
  }
}

/// A VCF header with the given FORMAT lines and samples (no contig lines, as many real
/// files have).
inline std::string vcf_header(const std::vector<std::string>& formats, const std::vector<std::string>& samples) {
  std::string h = "##fileformat=VCFv4.2\n";
  for (const auto& f : formats) {
    if (f == "GT") h += "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
    if (f == "PL") h += "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Phred likelihoods\">\n";
    if (f == "GL") h += "##FORMAT=<ID=GL,Number=G,Type=Float,Description=\"log10 likelihoods\">\n";
    if (f == "AD") h += "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n";
  }
  h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  for (const auto& s : samples) h += "\t" + s;
  return h + "\n";
}

/// True when a shell command is found on PATH.
inline bool have_command(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace korvane::test
