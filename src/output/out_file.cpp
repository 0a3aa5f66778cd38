/*
 * Gathers lines in memory, passes them to a buffered stream on the temporary file, and renames
 * that file once everything is written. Lines go from the pending block to the stream buffer and
 * then to the file system, so only a flush or close pushes them all the way. Errors end in one
 * routine that builds its message from errno.
 */
#include "output/out_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/stop.hpp"

namespace korvane::output {
namespace {

constexpr std::size_t kBufSize = std::size_t{1} << 20;
constexpr std::size_t kBlock = std::size_t{1} << 18;

}  // namespace

OutFile::OutFile(std::string name) : name_(std::move(name)), part_(name_ + ".part"), buf_(new char[kBufSize]) {
  // The buffer is set before the file is opened, because some standard libraries ignore it
  // afterwards.
  os_.rdbuf()->pubsetbuf(buf_.get(), kBufSize);
  errno = 0;
  os_.open(part_, std::ios::out | std::ios::trunc);
  if (!os_) fail("cannot open");
  // Draining starts at 262144 pending bytes, so the extra 4096 let the line that crosses this mark
  // fit without reallocation unless it is longer.
  pending_.reserve(kBlock + 4096);
}

OutFile::OutFile(std::string name, std::uint64_t keep_bytes)
    : name_(std::move(name)), part_(name_ + ".part"), buf_(new char[kBufSize]) {
  std::error_code ec;
  std::filesystem::resize_file(part_, keep_bytes, ec);
  errno = ec.value();
  if (ec) fail("cannot continue");
  os_.rdbuf()->pubsetbuf(buf_.get(), kBufSize);
  errno = 0;
  os_.open(part_, std::ios::out | std::ios::app);
  if (!os_) fail("cannot open");
  pending_.reserve(kBlock + 4096);
}

OutFile::~OutFile() {
  if (os_.is_open()) {
    // A destructor cannot go through fail(), which does not return, so a write error is ignored
    // here.
    if (keep_) drain_quietly();
    os_.close();
    if (!keep_) std::remove(part_.c_str());
  }
}

void OutFile::drain_quietly() {
  os_.write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
  pending_.clear();
}

void OutFile::flush() {
  drain();
  os_.flush();
  if (!os_) fail("cannot write");
}

void OutFile::line(std::string_view s) {
  pending_.append(s);
  pending_.push_back('\n');
  if (pending_.size() >= kBlock) drain();
}

void OutFile::close() {
  drain();
  os_.close();
  if (os_.fail()) {
    std::remove(part_.c_str());
    fail("cannot write");
  }
  errno = 0;
  if (std::rename(part_.c_str(), name_.c_str()) != 0) {
    // Removing the file may change errno, so the cause of the failed rename is saved for the
    // message.
    const int err = errno;
    std::remove(part_.c_str());
    errno = err;
    fail("cannot write");
  }
}

void OutFile::drain() {
  os_.write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
  pending_.clear();
  if (!os_) fail("cannot write");
}

void OutFile::fail(const char* what) {
  const int err = errno;
  std::string msg = std::string("ERROR: ") + what + " file " + name_;
  if (err != 0) msg += std::string(": ") + std::strerror(err);
  pending_.clear();
  platform_failure(std::move(msg));
}

}  // namespace korvane::output
