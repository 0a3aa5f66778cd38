#pragma once
// The scratch directory of a test and whole-file reading and writing.

#include <filesystem>
#include <string>
#include <string_view>

namespace korvane::test {

/// A fresh directory under the system's temporary directory, removed with the object
/// (kept when KORVANE_KEEP_TMP is set to anything but 0, for inspection).
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  /// The path of `name` inside the directory.
  [[nodiscard]] std::string path(const std::string& name) const { return (dir_ / name).string(); }
  /// Writes `content` byte for byte to `name` (creating its folders) and returns its path.
  std::string file(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path dir_;
};

/// The whole content of a file ("" when it cannot be read).
[[nodiscard]] std::string read_text_file(const std::filesystem::path& p);
/// Writes a whole file, creating its parent directories.
void write_text_file(const std::filesystem::path& p, const std::string& text);

}  // namespace korvane::test
