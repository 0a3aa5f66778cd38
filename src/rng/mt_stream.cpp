/*
 * Keeps a master parameter set and a stream count, builds and seeds generator records from them,
 * and turns a used-up block of state words into the next one. mt_set_mt19937 must run before
 * mt_new, which copies the master into the record, and seeding must come before the first draw.
 * From then on the position i drives everything: once it reaches NN, the next draw regenerates the
 * block, which also tempers the words ahead when the constants are those of MT19937. The master
 * and the count are plain globals, so calls that change them must not overlap between threads.
 */
#include "rng/mt_stream.hpp"

#include <algorithm>
#include <new>
#include <string>

#include "base/stop.hpp"

namespace korvane::rng {
namespace {

mt_state g_mt_master;
std::int32_t g_total_stream = 0;

[[noreturn]] void two_line_stop(const char* routine, const char* text) {
  stop_run({std::string(routine) + text, std::string(routine) + ": Stop!"});
}

}  // namespace

std::int32_t total_stream() { return g_total_stream; }
void mt_count_stream() { ++g_total_stream; }
const mt_state& mt_master() { return g_mt_master; }

void mt_set_mt19937() {
  g_mt_master.NN = 624;
  g_mt_master.MM = 397;
  g_mt_master.RR = 31;
  g_mt_master.WW = 32;
  g_mt_master.AVEC = 0x9908B0DFu;
  g_mt_master.WMASK = 0xFFFFFFFFu;
  g_mt_master.UMASK = 0x80000000u;
  g_mt_master.LMASK = 0x7FFFFFFFu;
  g_mt_master.SHFT0 = 11;
  g_mt_master.SHFT1 = 18;
  g_mt_master.MASKB = 0x9D2C5680u;
  g_mt_master.MASKC = 0xEFC60000u;
  g_mt_master.SHFTB = 7;
  g_mt_master.SHFTC = 15;
  g_mt_master.MAG[1] = 0x9908B0DFu;
  g_total_stream = 0;
}

void mt_copy_parameters(mt_state& dst, const mt_state& src) {
  dst.NN = src.NN;
  dst.MM = src.MM;
  dst.RR = src.RR;
  dst.WW = src.WW;
  dst.AVEC = src.AVEC;
  dst.WMASK = src.WMASK;
  dst.UMASK = src.UMASK;
  dst.LMASK = src.LMASK;
  dst.SHFT0 = src.SHFT0;
  dst.SHFT1 = src.SHFT1;
  dst.MASKB = src.MASKB;
  dst.MASKC = src.MASKC;
  dst.SHFTB = src.SHFTB;
  dst.SHFTC = src.SHFTC;
  dst.MAG[0] = 0;
  dst.MAG[1] = src.AVEC;
}

void mt_new(mt_state& st, int* status) {
  if (g_mt_master.NN == 0) two_line_stop("mt_new", ": MT master parameter is not initialized.");
  // The master's position stays at -1, so the record cannot be drawn from until mt_init_by_scalar
  // sets i.
  st.i = g_mt_master.i;
  mt_copy_parameters(st, g_mt_master);
  st.STREAMID = g_total_stream++;
  bool ok = st.NN > 0;
  if (ok) {
    try {
      st.state.assign(static_cast<std::size_t>(st.NN), 0u);
      st.tempered.assign(static_cast<std::size_t>(st.NN), 0u);
      st.double3.assign(static_cast<std::size_t>(st.NN / 2), 0.0);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  if (!ok) {
    st.status = -1;
    if (status) {
      *status = -1;
      return;
    }
    two_line_stop("mt_new", ": Something wrong.");
  }
  st.status = 0;
  if (status) *status = 0;
}

void mt_init_by_scalar(mt_state& st, std::int32_t seed, int* status) {
  if (st.state.empty()) {
    if (status) {
      *status = -1;
      return;
    }
    two_line_stop("mt_init_by_scalar", ": State vector allocation fails.");
  }
  auto& w = st.state;
  w[0] = static_cast<std::uint32_t>(seed);
  // Ascending order matters, as each word is built from the one before, modulo 2^32. Seed 0 gives
  // w[1] = 1 and w[2] = 1812433253 + 2.
  for (std::size_t k = 1; k < w.size(); ++k)
    w[k] = 1812433253u * (w[k - 1] ^ (w[k - 1] >> 30)) + static_cast<std::uint32_t>(k);
  for (auto& x : w) x &= st.WMASK;
  // Marks the block as used up, so the first draw regenerates it and the seed words themselves are
  // not output.
  st.i = st.NN;
  st.MAG[0] = 0;
  st.MAG[1] = st.AVEC;
  if (status) *status = 0;
}

mt_state mt_seeded(std::int32_t seed) {
  mt_set_mt19937();
  mt_state st;
  mt_new(st);
  mt_init_by_scalar(st, seed);
  return st;
}

void mt_delete(mt_state& st) {
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
  std::vector<std::uint32_t>().swap(st.state);
  std::vector<std::uint32_t>().swap(st.tempered);
  std::vector<double>().swap(st.double3);
  --g_total_stream;
}

// Integer work only, so the wider builds give the same words; the table lookup of the
// twist is written as a mask so that the loops vectorize.
__attribute__((target_clones("avx512f", "avx2", "default")))
void mt_next_block(mt_state& st) {
  std::uint32_t* w = st.state.data();
  const int nn = st.NN, mm = st.MM;
  const std::uint32_t um = st.UMASK, lm = st.LMASK;
  // With MAG[0] = 0, magx is AVEC; 0u - (y & 1u) is all ones for odd y and zero for even y.
  const std::uint32_t mag0 = st.MAG[0], magx = st.MAG[0] ^ st.MAG[1];
  int k = 0;
  for (; k < nn - mm; ++k) {
    const std::uint32_t y = (w[k] & um) | (w[k + 1] & lm);
    w[k] = w[k + mm] ^ (y >> 1) ^ mag0 ^ ((0u - (y & 1u)) & magx);
  }
  // From k = 227 (624 - 397) on, the partner word w[k - 227] already belongs to the new block, so
  // the passes must run upwards.
  for (; k < nn - 1; ++k) {
    const std::uint32_t y = (w[k] & um) | (w[k + 1] & lm);
    w[k] = w[k + mm - nn] ^ (y >> 1) ^ mag0 ^ ((0u - (y & 1u)) & magx);
  }
  // The last word wraps round to w[0], which is already new here.
  const std::uint32_t y = (w[nn - 1] & um) | (w[0] & lm);
  w[nn - 1] = w[mm - 1] ^ (y >> 1) ^ mag0 ^ ((0u - (y & 1u)) & magx);
  st.i = 0;
  st.temper19937 = st.SHFT0 == 11 && st.SHFT1 == 18 && st.SHFTB == 7 && st.SHFTC == 15 &&
                   st.MASKB == 0x9D2C5680u && st.MASKC == 0xEFC60000u;
  if (st.temper19937) {
    // Made with the record (mt_new, mt_create_stream), so that a stream's first draw in
    // a sweep allocates nothing; a record filled some other way gets it here.
    if (st.tempered.size() != static_cast<std::size_t>(nn)) st.tempered.resize(static_cast<std::size_t>(nn));
    std::uint32_t* out = st.tempered.data();
    for (int k = 0; k < nn; ++k) {
      std::uint32_t t = w[k];
      t ^= t >> 11;
      t ^= (t << 7) & 0x9D2C5680u;
      t ^= (t << 15) & 0xEFC60000u;
      t ^= t >> 18;
      out[k] = t;
    }
  }
  // double3 still holds the old block's draws until mt_refresh_double3 runs.
  st.double3_ready = false;
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void mt_refresh_double3(mt_state& st) {
  if (!st.temper19937) return;
  st.double3_ready = true;
  const std::size_t half = st.tempered.size() / 2;
  if (st.double3.size() != half) st.double3.resize(half);
  const std::uint32_t* w = st.tempered.data();
  double* d = st.double3.data();
  for (std::size_t k = 0; k < half; ++k) d[k] = double3_of(w[2 * k], w[2 * k + 1]);
}

void mt_skip_double3(mt_state& st, std::int64_t n) {
  // From i = 620 with n = 5, 10 words are due: 4 finish the block, then a new block is made and i
  // ends at 6. Ending exactly at NN leaves the regeneration to the next draw.
  std::int64_t words = 2 * n;
  while (words > 0) {
    if (st.i >= st.NN) mt_next_block(st);
    const std::int64_t take = std::min<std::int64_t>(words, st.NN - st.i);
    st.i += static_cast<std::int32_t>(take);
    words -= take;
  }
}

}  // namespace korvane::rng
