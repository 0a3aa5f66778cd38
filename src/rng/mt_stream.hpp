#pragma once
// Mersenne Twister streams whose parameters travel with each record; the program uses
// the MT19937 set. Every random number of the sampler is mt_genrand_double3 on the
// stream of the calling thread.

#include <cstdint>
#include <utility>
#include <vector>

namespace korvane::rng {

/// One generator record. A newly declared record has -1 in its first seven fields and
/// no state vector. Aligned to a cache line so that the streams of different threads,
/// kept side by side in `mts`, never share one.
struct alignas(64) mt_state {
  std::int32_t i = -1;         // position of the next state word; NN when the block is used up
  std::int32_t STREAMID = -1;  // stream number
  std::int32_t status = -1;    // 0 once the state vector is allocated
  std::int32_t NN = -1, MM = -1, RR = -1, WW = -1;
  std::uint32_t AVEC = 0, WMASK = 0, UMASK = 0, LMASK = 0;
  std::int32_t SHFT0 = 0, SHFT1 = 0;
  std::uint32_t MASKB = 0, MASKC = 0;
  std::int32_t SHFTB = 0, SHFTC = 0;
  std::uint32_t MAG[2] = {0, 0};
  std::vector<std::uint32_t> state;  // NN words once allocated; empty before mt_new
  /// Set at every block regeneration: the record holds the MT19937 tempering constants,
  /// so the draws may use them as compile-time constants (same words, fewer loads).
  bool temper19937 = false;
  /// With the MT19937 constants, the tempered outputs of the current block, computed in
  /// one pass at regeneration (the same words the draws would temper one at a time).
  /// NN words from the start (mt_new, mt_create_stream): a stream's first draw, which
  /// may come on a worker thread in the middle of a run, allocates nothing.
  std::vector<std::uint32_t> tempered;
  /// With the MT19937 constants, the draws of mt_genrand_double3 from the word pairs of
  /// the current block, pair k (words 2k and 2k+1) at k, NN/2 of them from the start like
  /// the tempered words. Formed (mt_refresh_double3) when a Double3Reader first reads the
  /// block, so that blocks taken by other draws cost nothing more; double3_ready says
  /// they are, and is cleared with every new block and wherever the words are written
  /// from outside (the checkpoint's stream fields).
  std::vector<double> double3;
  bool double3_ready = false;
};

/// Writes the MT19937 parameters into the master record and resets total_stream to 0.
void mt_set_mt19937();
/// Copies the generator parameters NN through SHFTC of `src` into `dst` and sets dst's
/// MAG to (0, AVEC); position, stream number, status and state are left alone.
void mt_copy_parameters(mt_state& dst, const mt_state& src);
/// Copies the master parameters into `st`, gives it the next stream number and allocates
/// its state vector. Errors print two lines and end the run, or, when `status` is given,
/// set it to -1 and return (except an uninitialised master, which always ends the run).
void mt_new(mt_state& st, int* status = nullptr);
/// Seeds the state vector from one integer (its 32-bit pattern), as the reference MT19937.
void mt_init_by_scalar(mt_state& st, std::int32_t seed, int* status = nullptr);
/// A stand-alone MT19937 stream seeded with `seed`: mt_set_mt19937, mt_new and
/// mt_init_by_scalar in one call (it resets total_stream). For tools, tests and benchmarks.
[[nodiscard]] mt_state mt_seeded(std::int32_t seed);
/// Frees the state vector and decrements total_stream.
void mt_delete(mt_state& st);
/// The same stream with its buffers allocated anew, by the calling thread: the thread
/// that draws from a stream calls it to have buffers of its own (model::for_each_thread).
inline void mt_own_buffers(mt_state& st) {
  mt_state copy = st;
  st = std::move(copy);
}
/// Derives stream `id` from `source` by jumping id*2^256 steps ahead (jump_ahead.cpp).
void mt_create_stream(mt_state& source, mt_state& created, std::int32_t id);

/// Number of streams made since the last mt_set_mt19937.
std::int32_t total_stream();
/// Counts one more stream in total_stream (for mt_create_stream, which derives streams
/// outside this file).
void mt_count_stream();
/// The master parameter record (read-only view; mt_set_mt19937 fills it).
const mt_state& mt_master();

/// Regenerates the whole block of NN words in place and sets i = 0.
void mt_next_block(mt_state& st);

/// Forms st.double3 from st.tempered and sets double3_ready (see there); nothing without
/// the MT19937 constants.
void mt_refresh_double3(mt_state& st);

/// Moves the stream on by n draws of mt_genrand_double3 (2n words) without forming them:
/// the state that n draws leave.
void mt_skip_double3(mt_state& st, std::int64_t n);


/// Next 32-bit output word.
inline std::uint32_t mt_genrand_int32(mt_state& st) {
  if (st.i >= st.NN) mt_next_block(st);
  if (st.temper19937) return st.tempered[static_cast<std::size_t>(st.i++)];
  std::uint32_t y = st.state[static_cast<std::size_t>(st.i++)];
  // Tempering. A positive SHFT0/SHFT1 shifts right, a positive SHFTB/SHFTC left; a shift
  // of 32 places or more leaves y unchanged at that step.
  const std::int32_t s0 = st.SHFT0, sb = st.SHFTB, sc = st.SHFTC, s1 = st.SHFT1;
  if (s0 > -32 && s0 < 32) y ^= s0 >= 0 ? (y >> s0) : (y << -s0);
  if (sb > -32 && sb < 32) y ^= (sb >= 0 ? (y << sb) : (y >> -sb)) & st.MASKB;
  if (sc > -32 && sc < 32) y ^= (sc >= 0 ? (y << sc) : (y >> -sc)) & st.MASKC;
  if (s1 > -32 && s1 < 32) y ^= s1 >= 0 ? (y >> s1) : (y << -s1);
  return y;
}

/// The double3 draw of the words a then b: ((a >> 6) * 2^26 + (b >> 6) + 0.5) * 2^-52,
/// exact in any order of evaluation (below 2^52 before the scaling by a power of two).
inline double double3_of(std::uint32_t a, std::uint32_t b) {
  return (static_cast<double>(a >> 6) * 67108864.0 + static_cast<double>(b >> 6) + 0.5) *
         (1.0 / 4503599627370496.0);
}

/// Uniform on the open interval (0, 1) with 52-bit resolution, from two words a then b
/// (double3_of).
inline double mt_genrand_double3(mt_state& st) {
  const std::uint32_t a = mt_genrand_int32(st);
  const std::uint32_t b = mt_genrand_int32(st);
  return double3_of(a, b);
}

/// mt_genrand_double3 over a run of draws with the stream's position held in a local, so
/// that the stores of the loop around it need not reload it: the same numbers, and the
/// stream left where as many mt_genrand_double3 calls would leave it. Make it on the
/// stream, draw with next(); put_back() before the stream is used directly (and
/// pick_up() after); the destructor puts back.
class Double3Reader {
 public:
  explicit Double3Reader(mt_state& st) : st_(st) { pick_up(); }
  ~Double3Reader() { put_back(); }
  Double3Reader(const Double3Reader&) = delete;
  Double3Reader& operator=(const Double3Reader&) = delete;

  double next() {
    if (i_ + 2 > end_) return from_stream();
    const double d = at(0);
    i_ += 2;
    return d;
  }
  /// How many draws are left in the stream's current block for at() (0 when the stream
  /// draws itself); at(m), m < left(), is the draw m places ahead, not taken; skip(m)
  /// takes m draws (m <= left()).
  [[nodiscard]] int left() const { return (end_ - i_) / 2; }
  [[nodiscard]] double at(int m) const {
    // From an even position the draws are those formed with the block; from an odd one
    // (a lone word taken before) they are formed here.
    if ((i_ & 1) == 0) return d_[(i_ >> 1) + m];
    return double3_of(w_[i_ + 2 * m], w_[i_ + 2 * m + 1]);
  }
  void skip(int m) { i_ += 2 * m; }
  /// The draws at(0), at(1), ... one after the other in memory, or nullptr where they
  /// are not (from an odd position, or when the stream draws itself).
  [[nodiscard]] const double* ahead() const { return end_ > 0 && (i_ & 1) == 0 ? d_ + (i_ >> 1) : nullptr; }
  /// Writes the position back into the stream.
  void put_back() {
    if (end_ > 0) st_.i = i_;
  }
  /// Takes the position up again after the stream was used directly.
  void pick_up() {
    if (st_.temper19937 && st_.i >= 0 && st_.i < st_.NN) {
      if (!st_.double3_ready) mt_refresh_double3(st_);
      w_ = st_.tempered.data();
      d_ = st_.double3.data();
      i_ = st_.i;
      end_ = st_.NN;
    } else {
      i_ = end_ = 0;  // the stream draws itself (a new block, another tempering)
    }
  }

 private:
  double from_stream() {
    put_back();
    const double d = mt_genrand_double3(st_);
    pick_up();
    return d;
  }
  mt_state& st_;
  const std::uint32_t* w_ = nullptr;
  const double* d_ = nullptr;
  std::int32_t i_ = 0, end_ = 0;
};

}  // namespace korvane::rng
