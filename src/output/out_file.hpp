#pragma once
// An output table written whole or not at all.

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
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  /// Removes the temporary file of a table that was not closed (a Stop in flight).
  ~OutFile();

  /// Appends one line (its end is added).
  void line(std::string_view s);
  /// Writes what is pending and gives the table its name.
  void close();

 private:
  void drain();
  [[noreturn]] void fail(const char* what);

  std::string name_;
  std::string part_;  // the temporary name
  std::unique_ptr<char[]> buf_;
  std::ofstream os_;
  std::string pending_;
};

}  // namespace korvane::output
