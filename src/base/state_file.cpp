/*
 * Computes a streaming checksum and uses it to write and read files of named records. The writer
 * passes each record through its hash and a gathering buffer into a temporary file, which commit
 * renames into place. The reader consumes the same byte layout in the same order and keeps its
 * first error. Both sides restart their hash at each checksum, so sections must be read exactly as
 * they were written.
 */
#include "base/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/stop.hpp"

namespace korvane::base {
namespace {

// These constants shape every checksum, so changing one makes existing files fail their check.
constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kP3 = 0x165667B19E3779F9ULL;

constexpr std::size_t kBuffer = std::size_t{1} << 20;  // small records gather up to this
constexpr std::size_t kChunk = std::size_t{1} << 26;   // largest single read or write

inline std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Copying through memcpy allows p to have any alignment.
inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Each step is reversible (the multipliers are odd), so two different inputs never merge here.
inline std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

// ---- Hasher ----

void Hasher::block(const unsigned char* p) {
  for (int k = 0; k < 4; ++k) lane_[k] = rotl(lane_[k] + load64(p + 8 * k) * kP2, 31) * kP1;
}

// Tops up a partial block first, then hashes whole blocks straight from the input, and keeps the
// rest for later. With 20 bytes held and 50 arriving, 12 complete the held block, 32 form another
// and 6 remain.
void Hasher::update(const void* data, std::size_t n) {
  // An empty array may come with a null pointer, which memcpy must never see.
  if (n == 0) return;
  const auto* p = static_cast<const unsigned char*>(data);
  total_ += n;
  if (fill_ > 0) {
    const std::size_t take = std::min(n, 32 - fill_);
    std::memcpy(buf_ + fill_, p, take);
    fill_ += take;
    p += take;
    n -= take;
    if (fill_ < 32) return;
    block(buf_);
    fill_ = 0;
  }
  for (; n >= 32; p += 32, n -= 32) block(p);
  std::memcpy(buf_, p, n);
  fill_ = n;
}

// Leaves the state untouched, so hashing may go on afterwards. The 0 to 31 bytes still in buf_ are
// folded in one at a time.
std::uint64_t Hasher::value() const {
  std::uint64_t h = rotl(lane_[0], 1) + rotl(lane_[1], 7) + rotl(lane_[2], 12) + rotl(lane_[3], 18);
  h ^= total_ * kP3;
  for (std::size_t k = 0; k < fill_; ++k) h = rotl(h ^ (buf_[k] * kP1), 11) * kP2;
  return mix(h);
}

std::uint64_t hash_bytes(const void* data, std::size_t n) {
  Hasher h;
  h.update(data, n);
  return h.value();
}

// On failure hash keeps its old value, while size may already have been reset or hold a partial
// count.
bool hash_file(const std::string& path, std::uint64_t& hash, std::uint64_t& size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<unsigned char> buf(kBuffer);
  Hasher h;
  size = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(got));
    size += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  hash = h.value();
  return true;
}

// ---- StateWriter ----

StateWriter::StateWriter(std::string path) : path_(std::move(path)), tmp_(path_ + ".tmp") {
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) platform_failure("ERROR: cannot open file " + tmp_ + " for writing: " + errno_text());
  buf_ = std::make_unique<unsigned char[]>(kBuffer);
}

StateWriter::~StateWriter() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(tmp_.c_str());
  }
}

// Loops because write may take fewer bytes than asked or be interrupted by a signal before taking
// any.
void StateWriter::write_all(const void* data, std::size_t n) {
  const auto* q = static_cast<const unsigned char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd_, q, std::min(n, kChunk));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) platform_failure("ERROR: cannot write file " + tmp_ + ": " + errno_text());
    q += w;
    n -= static_cast<std::size_t>(w);
    written_ += static_cast<std::uint64_t>(w);
    // Start the disk writes of each finished stretch now, while the next is copied, so
    // that the flush at the end finds little left to do (advisory: errors show at fsync).
    if (written_ - started_ >= kChunk) {
      (void)::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                              SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
  }
}

void StateWriter::put(const void* data, std::size_t n) {
  if (n == 0) return;  // an empty array's pointer may be null
  if (fill_ + n <= kBuffer) {
    std::memcpy(buf_.get() + fill_, data, n);
    fill_ += n;
    return;
  }
  // The gathered bytes must go out before the new ones, or the file would lose its order.
  write_all(buf_.get(), fill_);
  fill_ = 0;
  if (n < kBuffer) {
    std::memcpy(buf_.get(), data, n);
    fill_ = n;
  } else {
    write_all(data, n);  // a large array goes out from where it lies
  }
}

// Everything the checksum covers enters here; put alone does not hash.
void StateWriter::raw(const void* data, std::size_t n) {
  hash_.update(data, n);
  put(data, n);
  size_ += n;
}

// The name and both lengths go through raw too, so damage to them also shows in the checksum.
void StateWriter::record(std::string_view name, std::span<const std::byte> bytes) {
  const auto len = static_cast<std::uint16_t>(name.size());
  const std::uint64_t n = bytes.size();
  raw(&len, sizeof len);
  raw(name.data(), name.size());
  raw(&n, sizeof n);
  raw(bytes.data(), bytes.size());
}

void StateWriter::checksum() {
  const std::uint64_t v = hash_.value();
  // Written with put, since the stored value must not count in the section that follows.
  put(&v, sizeof v);
  size_ += sizeof v;
  hash_ = Hasher();
}

// The order matters: buffered bytes are written, then flushed to disk, and only then does the
// rename expose them under the final name. Renaming earlier could leave an incomplete file there
// after a crash.
void StateWriter::commit() {
  write_all(buf_.get(), fill_);
  fill_ = 0;
  if (::fsync(fd_) != 0) platform_failure("ERROR: cannot write file " + tmp_ + ": " + errno_text());
  if (::close(fd_) != 0) {
    fd_ = -1;
    ::unlink(tmp_.c_str());
    platform_failure("ERROR: cannot write file " + tmp_ + ": " + errno_text());
  }
  // From here the destructor has nothing to close or remove, so a failed rename must delete the
  // temporary file itself.
  fd_ = -1;
  if (std::rename(tmp_.c_str(), path_.c_str()) != 0) {
    // The text is taken before unlink, which may overwrite errno.
    const std::string why = errno_text();
    ::unlink(tmp_.c_str());
    platform_failure("ERROR: cannot rename " + tmp_ + " to " + path_ + ": " + why);
  }
  // The rename itself is on disk once the folder is.
  std::string dir = std::filesystem::path(path_).parent_path().string();
  // A bare file name has an empty parent path, which means the current folder.
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

// ---- StateReader ----

StateReader::StateReader(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) platform_failure("ERROR: cannot open file " + path + ": " + errno_text());
  struct stat st {};
  if (::fstat(fd_, &st) == 0) file_size_ = static_cast<std::uint64_t>(st.st_size);
}

StateReader::~StateReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns false so that callers can report and leave in one statement. Later errors do not replace
// the first.
bool StateReader::fail(ReadError e, std::string what) {
  if (error_ == ReadError::None) {
    error_ = e;
    what_ = std::move(what);
  }
  return false;
}

bool StateReader::get(void* data, std::size_t n) {
  if (error_ != ReadError::None) return false;
  // pos_ never passes file_size_, so the subtraction cannot wrap, whereas pos_ + n could for a
  // huge n read from a damaged file.
  if (file_size_ - pos_ < n)
    return fail(ReadError::Truncated, "it ends after " + std::to_string(file_size_) + " bytes");
  auto* p = static_cast<unsigned char*>(data);
  std::size_t left = n;
  while (left > 0) {
    const ssize_t got = ::read(fd_, p, std::min(left, kChunk));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) platform_failure("ERROR: cannot read file " + path_ + ": " + errno_text());
    // Reached when the file has become shorter since its size was taken.
    if (got == 0) return fail(ReadError::Truncated, "it ends after " + std::to_string(pos_) + " bytes");
    p += got;
    left -= static_cast<std::size_t>(got);
    pos_ += static_cast<std::uint64_t>(got);
  }
  return true;
}

bool StateReader::raw(void* data, std::size_t n) {
  if (!get(data, n)) return false;
  hash_.update(data, n);
  return true;
}

// Reads a record up to its byte count, leaving the position at the data. A two-byte name length
// limits the allocation to 65535 characters even in a damaged file.
bool StateReader::header(std::string_view name, std::uint64_t& n) {
  std::uint16_t len = 0;
  if (!raw(&len, sizeof len)) return false;
  std::string got(len, '\0');
  if (!raw(got.data(), len)) return false;
  if (got != name) return fail(ReadError::Damaged, "field " + std::string(name) + " expected, " + got + " found");
  return raw(&n, sizeof n);
}

bool StateReader::record(std::string_view name, std::span<std::byte> bytes) {
  std::uint64_t n = 0;
  if (!header(name, n)) return false;
  // Checked before reading, so a wrong count can never overrun the caller's array.
  if (n != bytes.size())
    return fail(ReadError::Damaged, "field " + std::string(name) + " holds " + std::to_string(n) + " bytes, " +
                                        std::to_string(bytes.size()) + " expected");
  return raw(bytes.data(), bytes.size());
}

bool StateReader::text(std::string_view name, std::string& s) {
  std::uint64_t n = 0;
  if (!header(name, n)) return false;
  // The count comes from the file, so it is compared with the bytes left before that much memory
  // is allocated.
  if (n > file_size_ - pos_) return fail(ReadError::Truncated, "it ends after " + std::to_string(file_size_) + " bytes");
  s.assign(static_cast<std::size_t>(n), '\0');
  return raw(s.data(), s.size());
}

bool StateReader::checksum() {
  // Taken before the stored value is read; get then leaves that value out of the hash, matching
  // the writer.
  const std::uint64_t want = hash_.value();
  std::uint64_t got = 0;
  if (!get(&got, sizeof got)) return false;
  hash_ = Hasher();
  if (got != want) return fail(ReadError::Damaged, "its checksum does not match its contents");
  return true;
}

}  // namespace korvane::base
