#pragma once
// The files korvane-prep writes: the data file (whole or in chunks), the marker table,
// the core subset, and the small files of a run. Every file is written under a
// temporary name (".part" appended) and renamed only when the whole run has succeeded;
// an output set that is destroyed before commit() removes its temporary files.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::prep {

/// One file written through a buffer under its temporary name.
class PartFile {
 public:
  explicit PartFile(std::string path);
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  void write(std::string_view s);
  /// Flushes and closes the temporary file (it stays under its temporary name).
  void close();
  /// Renames the closed temporary file to its final name.
  void keep();
  const std::string& path() const { return path_; }

 private:
  void flush();
  std::string path_, part_;
  std::FILE* f_ = nullptr;
  std::string buf_;
  bool kept_ = false;
};

/// The marker a data line belongs to.
struct Marker {
  std::string_view chrom;
  long long pos = 0;
  std::string_view id, ref, alt;
};

struct OutputPlan {
  std::string prefix;
  std::string data_ext;     // "geno" or "genolike"
  std::string header;       // line written first in every data file ("" for none), with '\n'
  long long chunk = 0;      // markers per chunk, 0: one file
  long long core_every = 0;
  long long core_random = 0;
  std::uint64_t seed = 1;
};

/// The longest line korvane reads whole.
inline constexpr std::size_t kMaxLineLength = 99999;

class Output {
 public:
  explicit Output(OutputPlan plan);
  ~Output();

  /// Appends one marker with its data line (without '\n'); its global index is the
  /// number of markers added so far.
  void add(const Marker& m, std::string_view data);
  long long markers() const { return n_; }
  /// Adds a small whole file (written at commit) such as the population names.
  void add_small_file(const std::string& suffix, const std::string& text);
  /// Writes everything still buffered and renames every file to its final name.
  /// Returns the names of the files written.
  std::vector<std::string> commit();

 private:
  struct Pair {
    std::unique_ptr<PartFile> data, table;
  };
  Pair open_pair(const std::string& stem);
  void close_pair(Pair& p);
  static void append_row(std::string& s, long long index, const Marker& m);

  OutputPlan plan_;
  long long n_ = 0;
  Pair main_, core_;
  std::vector<std::unique_ptr<PartFile>> closed_;
  // chunks: number, first and last index
  struct Chunk {
    long long k, first, last;
    std::string file;
  };
  std::vector<Chunk> chunks_;
  // reservoir of the random core subset: index, table row, data line
  struct Kept {
    long long index;
    std::string row, data;
  };
  std::vector<Kept> reservoir_;
  std::mt19937_64 rng_;
  std::string row_;
};

}  // namespace korvane::prep
