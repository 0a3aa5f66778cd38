#pragma once
// An output table written whole or not at all.

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

namespace korvane::output {

/// An output table, written under a temporary name (the name followed by ".part") through
/// a large buffer and renamed to its name by close(): a run that fails on the way (a full
/// disk) leaves no table that looks complete, only the tables finished before. Rows are
/// gathered in a pending block and handed to the stream in large writes. Failing to open,
/// to write or to rename ends the run with a platform failure naming the table.
class OutFile {
 public:
  explicit OutFile(std::string name);
  /// Continues the temporary file of a table that an earlier run started and left (it
  /// stopped to go on later): keeps its first `keep_bytes` bytes and appends after them.
  OutFile(std::string name, std::uint64_t keep_bytes);
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  /// Removes the temporary file of a table that was not closed (a Stop in flight).
  ~OutFile();

  /// Appends one line (its end is added).
  void line(std::string_view s);
  /// Writes what is pending and gives the table its name.
  void close();
  /// Hands what is pending to the file system (the temporary file then holds every line).
  void flush();
  /// The temporary file stays when the object goes without close(): the run stops to be
  /// continued later, and the continued run appends to it.
  void keep_partial() { keep_ = true; }
  /// The temporary name.
  [[nodiscard]] const std::string& part_name() const { return part_; }

 private:
  void drain();
  void drain_quietly();
  [[noreturn]] void fail(const char* what);

  std::string name_;
  std::string part_;  // the temporary name
  std::unique_ptr<char[]> buf_;
  std::ofstream os_;
  std::string pending_;
  bool keep_ = false;
};

}  // namespace korvane::output
