// The files korvane-prep writes.

#include "prep/output.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "prep/options.hpp"
#include "prep/sites.hpp"

namespace korvane::prep {

namespace {

constexpr std::size_t kBufferSize = 1 << 20;
constexpr const char* kTableHeader = "index\tchrom\tpos\tid\tref\talt\n";

}  // namespace

// A failed open throws from the constructor, so the destructor does not run and there is nothing
// to remove. The reserved capacity suffices for the whole life of the buffer, because write()
// flushes before it would be exceeded.
PartFile::PartFile(std::string path) : path_(std::move(path)), part_(path_ + ".part") {
  f_ = std::fopen(part_.c_str(), "wb");
  if (!f_) fail("cannot write " + part_ + ": " + std::strerror(errno));
  buf_.reserve(kBufferSize);
}

// Covers every way out: f_ is still set when an error came before close() finished, and the
// temporary file goes unless keep() has renamed it.
PartFile::~PartFile() {
  if (f_) std::fclose(f_);
  if (!kept_) std::remove(part_.c_str());
}

// Needs an open f_. clear() keeps the capacity, so the next round allocates nothing.
void PartFile::flush() {
  if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size())
    fail("cannot write " + part_ + ": " + std::strerror(errno));
  buf_.clear();
}

void PartFile::write(std::string_view s) {
  // Flushing first keeps the bytes in order: a text larger than the whole buffer always gets here,
  // so the direct write below follows what was buffered before it.
  if (buf_.size() + s.size() > kBufferSize) flush();
  if (s.size() > kBufferSize) {
    if (std::fwrite(s.data(), 1, s.size(), f_) != s.size()) fail("cannot write " + part_ + ": " + std::strerror(errno));
    return;
  }
  buf_.append(s);
}

void PartFile::close() {
  // A second call does nothing, which keep() relies on: commit() calls it on files that are
  // already closed.
  if (!f_) return;
  flush();
  std::string().swap(buf_);  // a closed file keeps no buffer (chunked runs close many)
  const int r = std::fclose(f_);
  // fclose gives up the stream even when it fails, so the pointer is cleared before the result is
  // looked at; otherwise the destructor would close it again.
  f_ = nullptr;
  if (r != 0) fail("cannot write " + part_ + ": " + std::strerror(errno));
}

// kept_ is set after the rename succeeded, so a failed rename still leaves the temporary file to
// the destructor.
void PartFile::keep() {
  close();
  if (std::rename(part_.c_str(), path_.c_str()) != 0)
    fail("cannot rename " + part_ + " to " + path_ + ": " + std::strerror(errno));
  kept_ = true;
}

// plan_ is declared before rng_ and so is initialised first; the seed is read from it because the
// parameter has been moved from. With chunks, no main pair is opened here: add() opens one when a
// marker needs it.
Output::Output(OutputPlan plan) : plan_(std::move(plan)), rng_(plan_.seed) {
  if (plan_.chunk == 0) main_ = open_pair(plan_.prefix);
  if (plan_.core_every > 0 || plan_.core_random > 0) core_ = open_pair(plan_.prefix + ".core");
  // The reservation is capped at 65536 entries, since --core-random may be as large as 100000000
  // while far fewer markers arrive.
  if (plan_.core_random > 0) reservoir_.reserve(static_cast<std::size_t>(std::min<long long>(plan_.core_random, 1 << 16)));
}

Output::~Output() = default;

// Each data file gets the header line, chunks and core included, so each can be read alone.
Output::Pair Output::open_pair(const std::string& stem) {
  Pair p;
  p.data = std::make_unique<PartFile>(stem + "." + plan_.data_ext);
  p.table = std::make_unique<PartFile>(stem + ".markers.tsv");
  p.data->write(plan_.header);
  p.table->write(kTableHeader);
  return p;
}

// Moving the files out leaves p.data null. add() takes that as the sign to open the next chunk,
// and a second call returns at once.
void Output::close_pair(Pair& p) {
  if (!p.data) return;
  p.data->close();
  p.table->close();
  closed_.push_back(std::move(p.data));
  closed_.push_back(std::move(p.table));
}

void Output::append_row(std::string& s, long long index, const Marker& m) {
  s.clear();
  append_int(s, index);
  s += '\t';
  s.append(m.chrom);
  s += '\t';
  append_int(s, m.pos);
  s += '\t';
  s.append(m.id);
  s += '\t';
  s.append(m.ref);
  s += '\t';
  s.append(m.alt);
  s += '\n';
}

void Output::add(const Marker& m, std::string_view data) {
  if (data.size() > kMaxLineLength)
    fail("the data line of " + std::string(m.chrom) + ":" + std::to_string(m.pos) + " has " +
         std::to_string(data.size()) + " characters; korvane reads lines of at most " +
         std::to_string(kMaxLineLength) + " (too many samples or populations)");
  // Indices start at 1 and run on across chunks, so a row carries the same index in the chunk
  // table and in the core table.
  const long long index = ++n_;
  append_row(row_, index, m);
  if (plan_.chunk > 0) {
    // With --chunk 1000, marker 1001 finds no open pair and starts chunk 2 with first = 1001;
    // marker 2000 gives 2000 - 1001 + 1 = 1000 and closes it. Closing on the last marker means no
    // empty chunk is left at the end.
    if (!main_.data) {
      const long long k = static_cast<long long>(chunks_.size()) + 1;
      const std::string stem = plan_.prefix + ".chunk" + std::to_string(k);
      main_ = open_pair(stem);
      chunks_.push_back({k, index, index, stem + "." + plan_.data_ext});
    }
    chunks_.back().last = index;
  }
  main_.data->write(data);
  main_.data->write("\n");
  main_.table->write(row_);
  if (plan_.chunk > 0 && index - chunks_.back().first + 1 == plan_.chunk) close_pair(main_);

  // With --core-every 10 this takes markers 1, 11, 21 and so on.
  if (plan_.core_every > 0 && (index - 1) % plan_.core_every == 0) {
    core_.data->write(data);
    core_.data->write("\n");
    core_.table->write(row_);
  } else if (plan_.core_random > 0) {
    // Reservoir sampling: marker t (1-based) replaces a random kept one with
    // probability N / t.
    if (index <= plan_.core_random) {
      reservoir_.push_back({index, row_, std::string(data)});
    } else {
      // The top 53 bits scaled by 2^-53 give u in [0, 1). With N = 100 and index 400, u = 0.2
      // gives slot 80, which is replaced, and u = 0.5 gives slot 200, which leaves the reservoir
      // alone. One number is drawn per marker after the first N, so the same seed and markers give
      // the same core.
      const double u = static_cast<double>(rng_() >> 11) * 0x1.0p-53;
      const long long slot = static_cast<long long>(u * static_cast<double>(index));
      if (slot < plan_.core_random) {
        Kept& k = reservoir_[static_cast<std::size_t>(slot)];
        k.index = index;
        k.row = row_;
        k.data.assign(data);
      }
    }
  }
}

// The text goes to its temporary file at once; only the renaming waits for commit().
void Output::add_small_file(const std::string& suffix, const std::string& text) {
  auto f = std::make_unique<PartFile>(plan_.prefix + "." + suffix);
  f->write(text);
  f->close();
  closed_.push_back(std::move(f));
}

// Everything is written and closed before the first rename, so a write error leaves no file under
// its final name.
std::vector<std::string> Output::commit() {
  close_pair(main_);
  if (plan_.core_random > 0) {
    // Replacement scatters indices over the slots; sorting restores file order. Indices are
    // distinct, so the order is fully determined.
    std::sort(reservoir_.begin(), reservoir_.end(), [](const Kept& a, const Kept& b) { return a.index < b.index; });
    for (const Kept& k : reservoir_) {
      core_.data->write(k.data);
      core_.data->write("\n");
      core_.table->write(k.row);
    }
  }
  close_pair(core_);
  if (plan_.chunk > 0) {
    std::string t = "chunk\tfirst\tlast\tmarkers\tfile\n";
    // With 2500 markers in chunks of 1000 the last row reads 3, 2001, 2500, 500.
    for (const Chunk& c : chunks_) {
      append_int(t, c.k);
      t += '\t';
      append_int(t, c.first);
      t += '\t';
      append_int(t, c.last);
      t += '\t';
      append_int(t, c.last - c.first + 1);
      t += '\t';
      t += c.file;
      t += '\n';
    }
    add_small_file("chunks.tsv", t);
  }
  std::vector<std::string> names;
  for (auto& f : closed_) {
    f->keep();
    names.push_back(f->path());
  }
  return names;
}

}  // namespace korvane::prep
