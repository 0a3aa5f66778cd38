#pragma once
// Binary files of named fields: the raw bytes of the program's arrays, written and read
// back with a running 64-bit checksum. The checkpoint of a run is made of these.
//
// A record is: the name's length (u16), the name, the byte count (u64), the bytes. Numbers
// are in the machine's own byte order: a checkpoint is read back by the same program on
// the same kind of machine.
//
// Writing goes to a temporary file (the name followed by ".tmp") that is flushed to disk
// and then renamed over the name, so a crash at any moment leaves either the previous
// file or the new one, whole.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::base {

/// One named field: a view of the bytes of an array (or scalar) of the program.
struct Field {
  std::string name;
  std::span<std::byte> bytes;
};

/// The field of a vector's elements (its current size; the vector must not change size
/// while the field is in use).
template <class T>
[[nodiscard]] Field field(std::string name, std::vector<T>& v) {
  return {std::move(name), std::as_writable_bytes(std::span<T>(v))};
}
/// The field of one scalar (or a fixed array).
template <class T>
[[nodiscard]] Field field(std::string name, T& x) {
  return {std::move(name), std::as_writable_bytes(std::span<T, 1>(&x, 1))};
}

/// Streaming 64-bit checksum: four lanes of multiply-rotate rounds over 32-byte blocks
/// (several GB/s), folded with the length at the end. Any split of the same bytes into
/// update() calls gives the same value.
class Hasher {
 public:
  void update(const void* data, std::size_t n);
  [[nodiscard]] std::uint64_t value() const;

 private:
  void block(const unsigned char* p);
  std::uint64_t lane_[4] = {0x9E3779B185EBCA87ULL, 0xC2B2AE3D27D4EB4FULL, 0x165667B19E3779F9ULL,
                            0x85EBCA77C2B2AE63ULL};
  unsigned char buf_[32] = {};
  std::size_t fill_ = 0;
  std::uint64_t total_ = 0;
};

/// Checksum of a byte range.
[[nodiscard]] std::uint64_t hash_bytes(const void* data, std::size_t n);

/// Checksum of a whole file; false when it cannot be read.
[[nodiscard]] bool hash_file(const std::string& path, std::uint64_t& hash, std::uint64_t& size);

/// Writes a file of records under `path` + ".tmp". Every write error ends the run with a
/// platform failure naming the file.
class StateWriter {
 public:
  explicit StateWriter(std::string path);
  ~StateWriter();  // removes the temporary file when commit() was not reached
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  /// Raw bytes, counted in the checksum.
  void raw(const void* data, std::size_t n);
  /// One record.
  void record(std::string_view name, std::span<const std::byte> bytes);
  void record(const Field& f) { record(f.name, f.bytes); }
  void text(std::string_view name, std::string_view s) { record(name, std::as_bytes(std::span(s.data(), s.size()))); }
  /// The checksum of everything written since the last checksum (or the start), written
  /// as 8 raw bytes; starts the next section.
  void checksum();
  /// Bytes written so far.
  [[nodiscard]] std::uint64_t size() const { return size_; }
  /// Flushes the file to disk and renames it to its name (and flushes the folder).
  void commit();

 private:
  void put(const void* data, std::size_t n);
  void write_all(const void* data, std::size_t n);
  std::string path_, tmp_;
  int fd_ = -1;
  Hasher hash_;
  std::uint64_t size_ = 0;
  std::unique_ptr<unsigned char[]> buf_;  // small writes gather here; large ones go straight out
  std::size_t fill_ = 0;
  std::uint64_t written_ = 0, started_ = 0;  // bytes handed to the file; of them, sent to disk
};

/// Why a read failed.
enum class ReadError { None, Truncated, Damaged };

/// Reads a file of records front to back, checking names, sizes and checksums. The first
/// problem is kept (error(), what()) and every later read does nothing.
class StateReader {
 public:
  /// Opens `path`; a file that cannot be opened ends the run with a platform failure.
  explicit StateReader(const std::string& path);
  ~StateReader();
  StateReader(const StateReader&) = delete;
  StateReader& operator=(const StateReader&) = delete;

  /// Reads n raw bytes (counted in the checksum); false at the end of the file.
  bool raw(void* data, std::size_t n);
  /// Reads the next record, which must be called `name` with exactly `bytes.size()` bytes,
  /// into `bytes`.
  bool record(std::string_view name, std::span<std::byte> bytes);
  bool record(const Field& f) { return record(f.name, f.bytes); }
  /// Reads the next record, whatever its size, as text.
  bool text(std::string_view name, std::string& s);
  /// Reads 8 bytes and compares them with the checksum of what was read since the last
  /// checksum.
  bool checksum();
  [[nodiscard]] ReadError error() const { return error_; }
  [[nodiscard]] const std::string& what() const { return what_; }
  /// Bytes of the file.
  [[nodiscard]] std::uint64_t file_size() const { return file_size_; }

 private:
  bool get(void* data, std::size_t n);
  bool fail(ReadError e, std::string what);
  bool header(std::string_view name, std::uint64_t& n);
  std::string path_;
  int fd_ = -1;
  Hasher hash_;
  std::uint64_t pos_ = 0, file_size_ = 0;
  ReadError error_ = ReadError::None;
  std::string what_;
};

}  // namespace korvane::base
