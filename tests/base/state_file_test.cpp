// Files of named binary fields: what is written reads back the same, the checksum does
// not depend on how the bytes were handed over, and a file cut short or changed is told
// apart; an unfinished write leaves nothing under the file's name.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "base/state_file.hpp"
#include "base/stop.hpp"
#include "support/temp_dir.hpp"

using namespace korvane::base;
using korvane::test::read_text_file;
using korvane::test::TempDir;
using korvane::test::write_text_file;

namespace {

// Checks the state file through round trips: a sample holding a marker, three records, a text and
// two checksums is written, and its bytes are read back whole, cut short or changed. The reader
// must ask for the items in the order they were written here. Separate tests cover the hash alone
// and a writer destroyed without commit().
std::string write_sample(const std::string& path, std::vector<double>& a, std::vector<int>& b, double& x) {
  StateWriter w(path);
  w.raw("MARK", 4);
  w.record(field("a", a));
  w.text("note", "hello");
  w.checksum();
  w.record(field("b", b));
  w.record(field("x", x));
  w.checksum();
  w.commit();
  return read_text_file(path);
}

}  // namespace

TEST(StateFile, ChecksumDoesNotDependOnHowTheBytesCome) {
  std::vector<unsigned char> bytes(1000);
  std::iota(bytes.begin(), bytes.end(), 0);
  const std::uint64_t whole = hash_bytes(bytes.data(), bytes.size());
  // The sizes lie on both sides of 32, and most leave a shorter last piece: with 7, the 143rd
  // update gets only 6 bytes, which is what std::min is for.
  for (std::size_t step : {1u, 7u, 31u, 32u, 33u, 500u}) {
    Hasher h;
    for (std::size_t p = 0; p < bytes.size(); p += step) h.update(bytes.data() + p, std::min(step, bytes.size() - p));
    EXPECT_EQ(h.value(), whole) << step;
  }
  bytes[999] ^= 1;
  EXPECT_NE(hash_bytes(bytes.data(), bytes.size()), whole);
  EXPECT_NE(hash_bytes(bytes.data(), 999), hash_bytes(bytes.data(), 998));  // the length counts
}

TEST(StateFile, WhatIsWrittenReadsBackAndDamageIsToldApart) {
  const TempDir tmp("state");
  const std::string path = tmp.path("f");
  std::vector<double> a = {1.5, -2.25, 3e300};
  std::vector<int> b(100000);
  std::iota(b.begin(), b.end(), -7);
  double x = 0.125;
  const std::string good = write_sample(path, a, b, x);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // The && chain stops at the first item that fails, so the pair returned describes that failure.
  // The vectors must already have the stored element counts, here 3 and 100000.
  auto read = [&](const std::string& contents, std::vector<double>& ra, std::vector<int>& rb, double& rx) {
    write_text_file(path, contents);
    StateReader r(path);
    char mark[4];
    std::string note;
    (void)(r.raw(mark, 4) && r.record(field("a", ra)) && r.text("note", note) && r.checksum() &&
           r.record(field("b", rb)) && r.record(field("x", rx)) && r.checksum());
    return std::make_pair(r.error(), r.what());
  };
  std::vector<double> ra(3);
  std::vector<int> rb(100000);
  double rx = 0;
  EXPECT_EQ(read(good, ra, rb, rx).first, ReadError::None);
  EXPECT_EQ(ra, a);
  EXPECT_EQ(rb, b);
  EXPECT_EQ(rx, x);

  EXPECT_EQ(read(good.substr(0, good.size() - 3), ra, rb, rx).first, ReadError::Truncated);
  EXPECT_EQ(read(good.substr(0, 10), ra, rb, rx).first, ReadError::Truncated);
  std::string changed = good;
  // The 100000 ints make up nearly all of the file, so its middle byte lies among them: names and
  // sizes stay readable and only the checksum can show the change.
  changed[good.size() / 2] ^= 0x10;
  EXPECT_EQ(read(changed, ra, rb, rx), std::make_pair(ReadError::Damaged, std::string("its checksum does not match its contents")));
  // One element fewer than the record holds: the size mismatch counts as damage, although the file
  // itself is intact.
  std::vector<int> wrong_size(99999);
  EXPECT_EQ(read(good, ra, wrong_size, rx).first, ReadError::Damaged);
}

TEST(StateFile, AWriteNotCommittedLeavesTheFileAsItWas) {
  const TempDir tmp("state");
  const std::string path = tmp.file("f", "previous");
  {
    StateWriter w(path);
    w.text("x", std::string(5000, 'y'));
  }  // gone without commit(): a failure on the way
  EXPECT_EQ(read_text_file(path), "previous");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}
