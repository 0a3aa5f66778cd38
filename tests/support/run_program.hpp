#pragma once
// Whole-program test harness: runs the built korvane binary in a fresh temporary
// directory with given arguments and input files, and returns its standard output,
// standard error, exit status and every file the run left behind. Golden files live
// under tests/golden/<case>/; with KORVANE_UPDATE_GOLDEN=1 in the environment the
// comparisons rewrite them instead.
//
//   auto r = korvane::test::run_korvane({"-gfile", "geno.txt"}, {{"geno.txt", "1 2 3 4\n"}});
//   EXPECT_EQ(r.status, 0);
//   EXPECT_TRUE(korvane::test::matches_golden("basic", "korvane.log",
//                                             korvane::test::log_before_pilot(r.file("korvane.log"))));
//
// The program name is passed as "korvane" (as if typed so), which keeps the command line
// echoed into the run log independent of the build directory. Set KORVANE_KEEP_TMP=1 to
// keep the run directories for inspection.
//
// Needs the macros KORVANE_BIN (path of the binary) and KORVANE_SOURCE_DIR, which the
// build defines for every test binary.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace korvane::test {

namespace fs = std::filesystem;

struct RunOptions {
  std::string argv0 = "korvane";  // program name as typed; it is echoed into the run log
  std::vector<std::string> dirs;  // directories to create in the run directory beforehand
  unsigned timeout_seconds = 300;  // the run is killed (SIGALRM) after this long
  std::string program = KORVANE_BIN;  // the binary run (another program of the project)
  /// Largest file the run may write, in bytes (0: no limit). A write beyond it fails as
  /// on a full disk.
  unsigned long file_size_limit = 0;
  /// Environment variables to set (a value) or remove (nullopt) for the run.
  std::map<std::string, std::optional<std::string>> env;
  /// Run in this existing directory instead of a fresh one (for runs that go on from
  /// what an earlier run left there); it is not removed afterwards.
  std::string dir;
  /// Send SIGTERM to the run after this many milliseconds (0: never).
  unsigned term_after_ms = 0;
};

struct RunResult {
  std::string out;     // standard output
  std::string err;     // standard error
  int status = -1;     // exit status; -1 when the process did not exit normally
  int signal = 0;      // terminating signal, if any
  std::string dir;     // run directory (removed unless KORVANE_KEEP_TMP is set)
  /// Every regular file in the run directory after the run, input files excluded, keyed
  /// by path relative to the run directory ("korvane.log", "out/run1_korvane.log").
  std::map<std::string, std::string> files;

  [[nodiscard]] bool has(const std::string& name) const { return files.count(name) != 0; }
  /// Contents of an output file; records a test failure when the run did not write it.
  [[nodiscard]] std::string file(const std::string& name) const {
    auto it = files.find(name);
    if (it == files.end()) {
      ADD_FAILURE() << "output file " << name << " was not written";
      return std::string();
    }
    return it->second;
  }
};

/// A file of the source tree, e.g. source_file("tests/app/data/geno.txt").
inline std::string source_file(const std::string& rel) { return read_text_file(fs::path(KORVANE_SOURCE_DIR) / rel); }

/// The input files of the golden runs (tests/golden/runs/inputs/), name -> contents.
inline std::map<std::string, std::string> golden_inputs() {
  std::map<std::string, std::string> m;
  for (const char* n : {"geno.txt", "reads.txt", "pool.txt", "root.txt", "cov.txt", "covsd.txt", "contrast.txt",
                        "omega.txt", "pl.txt"})
    m[n] = source_file(std::string("tests/golden/runs/inputs/") + n);
  return m;
}

/// Runs the program with `args` (after the program name) in a fresh directory holding
/// `input_files` (relative path -> contents).
inline RunResult run_korvane(std::vector<std::string> args, std::map<std::string, std::string> input_files = {},
                             RunOptions opt = {}) {
  RunResult r;
  const TempDir tmp("run");
  if (tmp.dir().empty()) return r;
  const fs::path& base = tmp.dir();
  const fs::path run_dir = opt.dir.empty() ? base / "run" : fs::path(opt.dir);
  fs::create_directories(run_dir);
  for (const auto& d : opt.dirs) fs::create_directories(run_dir / d);
  for (const auto& [name, text] : input_files) write_text_file(run_dir / name, text);
  const std::string out_path = (base / "stdout").string(), err_path = (base / "stderr").string();

  std::vector<std::string> argv_s;
  argv_s.push_back(opt.argv0);
  for (auto& a : args) argv_s.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string program = opt.program;
  // The run's environment: this process's, with opt.env applied.
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (!opt.env.count(entry.substr(0, entry.find('=')))) env_s.push_back(entry);
  }
  for (const auto& [name, value] : opt.env)
    if (value) env_s.push_back(name + "=" + *value);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    return r;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    if (::chdir(run_dir.c_str()) != 0) ::_exit(126);
    const int fo = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int fe = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fo < 0 || fe < 0 || ::dup2(fo, 1) < 0 || ::dup2(fe, 2) < 0) ::_exit(126);
    ::alarm(opt.timeout_seconds);
    if (opt.file_size_limit != 0) {
      const struct rlimit lim = {opt.file_size_limit, opt.file_size_limit};
      ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(126);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int wstatus = 0;
  bool reaped = false;
  if (opt.term_after_ms != 0) {
    // Poll until the moment comes, then ask the run to stop.
    for (unsigned waited = 0; waited < opt.term_after_ms && !reaped; waited += 5) {
      reaped = ::waitpid(pid, &wstatus, WNOHANG) == pid;
      if (!reaped) ::usleep(5000);
    }
    if (!reaped) ::kill(pid, SIGTERM);
  }
  while (!reaped && ::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  r.out = read_text_file(out_path);
  r.err = read_text_file(err_path);
  r.dir = run_dir.string();
  for (const auto& e : fs::recursive_directory_iterator(run_dir)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), run_dir).generic_string();
    if (input_files.count(rel)) continue;
    r.files[rel] = read_text_file(e.path());
  }
  return r;
}

/// Masks the clock readings: the four I2 fields after the labels of the running-time and
/// remaining-time lines become "##", whatever they hold. Lines are split at line feeds
/// and carriage returns (the progress bar rewrites its line with the latter).
inline std::string mask_times(const std::string& text) {
  static const char* const labels[] = {"Running Time            :", "Estimated Remaining Time:",
                                       "Analysis completed in", "e.t.a.:"};
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    for (const char* l : labels) {
      const auto p = line.find(l);
      if (p == std::string::npos) continue;
      std::size_t at = p + std::string(l).size();
      for (const std::string unit : {" d ", " h ", " min ", " sec"}) {
        const auto u = line.find(unit, at);
        if (u == std::string::npos || u < at + 2) break;
        line.replace(u - 2, 2, "##");
        at = u + unit.size();
      }
      break;
    }
    out += line;
    if (end < text.size()) out += text[end];
    start = end + 1;
  }
  return out;
}

/// The part of a run log before the pilot runs begin: everything up to the empty line
/// that opens the "        PILOT RUNS" section banner. A log that ends earlier is kept
/// up to the empty line before "Analysis completed in ", or whole.
inline std::string log_before_pilot(const std::string& log) {
  const std::string bang(38, '!');
  for (const std::string& mark : {"\n\n" + bang + "\n        PILOT RUNS\n", std::string("\n\nAnalysis completed in ")}) {
    const auto p = log.find(mark);
    if (p != std::string::npos) return log.substr(0, p + 1);
  }
  return log;
}

/// The part of the screen output up to and including "Reading and checking analysis
/// parameters" (the line printed just before the analysis starts), or all of it.
inline std::string screen_before_analysis(const std::string& out) {
  const std::string mark = "Reading and checking analysis parameters\n";
  const auto p = out.find(mark);
  return p == std::string::npos ? out : out.substr(0, p + mark.size());
}

/// Compares `actual` with tests/golden/<case_name>/<file_name>; with
/// KORVANE_UPDATE_GOLDEN=1 rewrites the golden file instead. On a mismatch the message
/// shows the first line that differs.
inline ::testing::AssertionResult matches_golden(const std::string& case_name, const std::string& file_name,
                                                 const std::string& actual) {
  const fs::path p = fs::path(KORVANE_SOURCE_DIR) / "tests" / "golden" / case_name / file_name;
  const char* upd = std::getenv("KORVANE_UPDATE_GOLDEN");
  if (upd && std::string(upd) == "1") {
    write_text_file(p, actual);
    return ::testing::AssertionSuccess() << "rewrote " << p;
  }
  if (!fs::exists(p))
    return ::testing::AssertionFailure() << "golden file " << p << " is missing (run with KORVANE_UPDATE_GOLDEN=1)";
  const std::string want = read_text_file(p);
  if (want == actual) return ::testing::AssertionSuccess();
  std::istringstream a(actual), w(want);
  std::string la, lw;
  int line = 0;
  for (;;) {
    ++line;
    const bool ga = static_cast<bool>(std::getline(a, la)), gw = static_cast<bool>(std::getline(w, lw));
    if (!ga && !gw) break;
    if (!ga || !gw || la != lw)
      return ::testing::AssertionFailure() << p << " differs at line " << line << "\n  golden: [" << (gw ? lw : "<end>")
                                           << "]\n  actual: [" << (ga ? la : "<end>") << "]";
  }
  return ::testing::AssertionFailure() << p << " differs (line ends or final newline)";
}

/// Compares each named output file of a run with tests/golden/<case_name>/<name> (the
/// golden file keeps the name's last path component). A file the run did not write fails.
inline ::testing::AssertionResult matches_golden_files(const std::string& case_name, const RunResult& r,
                                                       const std::vector<std::string>& names) {
  for (const auto& name : names) {
    auto it = r.files.find(name);
    if (it == r.files.end()) return ::testing::AssertionFailure() << "output file " << name << " was not written";
    auto res = matches_golden(case_name, fs::path(name).filename().string(), it->second);
    if (!res) return res;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace korvane::test
