/*
 * Makes a uniquely named scratch directory that lives as long as its object, and reads or writes
 * whole files in binary mode.
 */
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace korvane::test {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view tag) {
  std::string tmpl = (fs::temp_directory_path() / ("korvane-" + std::string(tag) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so tmpl holds the real name only after success.
  if (!::mkdtemp(tmpl.data())) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    return;
  }
  dir_ = tmpl;
}

TempDir::~TempDir() {
  const char* keep = std::getenv("KORVANE_KEEP_TMP");
  // dir_ stays empty when creation failed; an empty variable counts as unset.
  if (dir_.empty() || (keep && *keep && std::string(keep) != "0")) return;
  // With an error_code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string TempDir::file(const std::string& name, const std::string& content) const {
  const std::string p = path(name);
  write_text_file(p, content);
  return p;
}

std::string read_text_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text_file(const fs::path& p, const std::string& text) {
  // A bare "a.txt" has no parent folder to create.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace korvane::test
