/*
 * Writes the sampled matrices as text, one line per row, and keeps a byte count and checksum of
 * that text in step with it. A run begins with either open or resume, which create the file object
 * when the file is asked for; without that object the writing and closing calls do nothing. A
 * resumed run first proves that the kept part matches its checkpoint, then carries on with the
 * same count and checksum.
 */
#include "output/omega_samples.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "base/format.hpp"
#include "base/stop.hpp"

namespace korvane::output {

void OmegaSamples::open(const model::RunConfig& cfg) {
  if (cfg.printsampledomega) out_ = std::make_unique<OutFile>(cfg.out_name("omegasamples.out"));
}

void OmegaSamples::resume(const model::RunConfig& cfg, const std::string& checkpoint, std::uint64_t bytes,
                          std::uint64_t hash) {
  if (!cfg.printsampledomega) return;
  const std::string part = cfg.out_name("omegasamples.out") + ".part";
  // The first `bytes` bytes of the file must be the samples the checkpoint counts.
  base::Hasher h;
  std::uint64_t got = 0;
  const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::vector<char> buf(std::size_t{1} << 20);
    while (got < bytes) {
      // The last read is cut to bytes - got, so rows written after the checkpoint never enter the
      // checksum.
      const ssize_t r = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - got)));
      if (r <= 0) break;
      h.update(buf.data(), static_cast<std::size_t>(r));
      got += static_cast<std::uint64_t>(r);
    }
    ::close(fd);
  }
  if (fd < 0 || got < bytes || h.value() != hash)
    stop_run({"ERROR: Cannot resume from the checkpoint file " + checkpoint + ": " + part +
              " does not hold the Omega samples written before it (" + std::to_string(bytes) + " bytes)"});
  out_ = std::make_unique<OutFile>(cfg.out_name("omegasamples.out"), bytes);
  bytes_ = bytes;
  hash_ = h;
}

void OmegaSamples::write(const model::ModelState& s) {
  if (!out_) return;
  for (int j = 0; j < s.npop; ++j) {
    row_.clear();
    for (int l = 0; l < s.npop; ++l) {
      if (l > 0) row_.push_back(' ');
      base::append_f(row_, s.omega_mat[s.mat(j, l)], 12, 8);
    }
    out_->line(row_);
    // line() ends the row in the file by itself; the newline is added here only so that count and
    // checksum cover the same bytes as the file.
    row_.push_back('\n');
    hash_.update(row_.data(), row_.size());
    bytes_ += row_.size();
  }
}

void OmegaSamples::flush() {
  if (out_) out_->flush();
}

void OmegaSamples::keep_partial() {
  if (out_) out_->keep_partial();
}

void OmegaSamples::close() {
  if (out_) out_->close();
  out_.reset();
}

}  // namespace korvane::output
