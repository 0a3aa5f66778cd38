/*
 * Saves the whole state of a run to one file and brings it back. A resume goes through two steps:
 * the ResumeFile constructor reads the header and compares it with the present options and inputs,
 * and read_body then fills the fields the caller has allocated. While a run goes on, after_sweep
 * decides from the clock and from a flag set by the signal handler whether write_checkpoint is
 * called. The file is a plain sequence of records, so the writing and the reading code must name
 * the same records in the same order.
 */
#include "app/checkpoint.hpp"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/options.hpp"
#include "base/format.hpp"
#include "base/stop.hpp"
#include "cli/kracken.hpp"
#include "model/checkpoint.hpp"
#include "output/checkpoint.hpp"

namespace korvane::app {
namespace {

// Eight characters with no closing zero: sizeof kMark is the length both written and compared.
constexpr char kMark[8] = {'K', 'O', 'R', 'V', 'C', 'K', 'P', 'T'};

// Options that do not take part in a run's identity: the output prefix (a run may go on
// in another folder) and the checkpoint options themselves.
constexpr std::string_view kNotCompared[] = {"help", "outprefix", "checkpoint", "checkpointevery", "resume"};
// Input files: compared by their contents, not by their names.
constexpr std::string_view kInputOptions[] = {"gfile",   "poolsizefile", "rootgfile", "efile",
                                              "efilesd", "contrastfile", "omegafile"};

// The stop a signal asked for (its number), noted by the handler and acted on by the
// driver's after-sweep hook.
std::atomic<int> g_stop_signal{0};
// A signal handler may only touch an atomic that takes no lock; a locked one could deadlock
// against the code it interrupted.
static_assert(std::atomic<int>::is_always_lock_free);

// Relaxed order is enough because no other data is handed over through the flag. When both signals
// arrive before the sweep ends, the later one is the one reported.
extern "C" void note_stop_signal(int sig) { g_stop_signal.store(sig, std::memory_order_relaxed); }

bool listed(std::span<const std::string_view> list, std::string_view name) {
  for (auto n : list)
    if (n == name) return true;
  return false;
}

// Every option name of the default-option string, with whether it is a flag.
std::vector<std::pair<std::string, bool>> option_names() {
  // Splits the string at blanks. In "-minbeta -0.3 -help non" the names are minbeta and help: -0.3
  // is passed over because no letter follows its hyphen, and "non" turns the name before it, help,
  // into a flag.
  std::vector<std::pair<std::string, bool>> names;
  std::string_view s = kDefaultOptions;
  std::size_t p = 0;
  while (p < s.size()) {
    while (p < s.size() && s[p] == ' ') ++p;
    std::size_t e = s.find(' ', p);
    // The last word has no blank after it and ends with the string. After trailing blanks the word
    // is empty, matches neither case, and the loop ends.
    if (e == std::string_view::npos) e = s.size();
    const std::string_view tok = s.substr(p, e - p);
    if (tok.size() > 1 && tok[0] == '-' && std::isalpha(static_cast<unsigned char>(tok[1])))
      names.emplace_back(std::string(tok.substr(1)), false);
    else if (tok == "non" && !names.empty())
      names.back().second = true;
    p = e;
  }
  return names;
}

std::string rtrim(std::string s) {
  const auto e = s.find_last_not_of(' ');
  s.erase(e == std::string::npos ? 0 : e + 1);
  return s;
}

// Words a value for a message. A flag that was given holds an empty value and one left out holds
// "non", so the raw text would tell the user little.
std::string shown(const RunIdentity::Option& o, const std::string& v) {
  if (o.flag) return v.empty() ? "given" : (v == "non" ? "not given" : v);
  return v.empty() ? "(empty)" : v;
}

std::string refusal_head(const std::string& path) { return "ERROR: Cannot resume from the checkpoint file " + path + ": "; }

[[noreturn]] void refuse(const std::string& path, const std::string& why) { stop_run({refusal_head(path) + why}); }

// The result points into `x` and copies nothing, so `x` must outlive its use. The bytes are those
// in memory, which ties the file to the machine's number layout.
template <class T>
std::span<const std::byte> bytes_of(const T& x) {
  return std::as_bytes(std::span<const T, 1>(&x, 1));
}

}  // namespace

CheckpointOptions read_checkpoint_options() {
  CheckpointOptions o;
  o.file = name_option("checkpoint");
  o.resume = name_option("resume");
  if (!o.file.empty()) {
    o.every = real_option("checkpointevery");
    // Written as a negated test so that a NaN is refused too; `every < 0` would let it through.
    if (!(o.every >= 0.0))
      stop_run({"ERROR: The time between two checkpoints (-checkpointevery) must not be negative (" +
                base::free_num(o.every) + " given)"});
  }
  return o;
}

RunIdentity run_identity(const model::RunConfig& cfg) {
  RunIdentity id;
  for (const auto& [name, flag] : option_names()) {
    if (listed(kNotCompared, name) || listed(kInputOptions, name)) continue;
    // The value is kept as text, without trailing blanks, so that a later comparison depends on no
    // number conversion.
    const cli::Retrieved r = cli::retrev(std::string(kVerb) + "_" + name);
    id.options.push_back({name, r.length < 1 ? std::string() : rtrim(r.value), flag});
  }
  // Must stay in the order of kInputOptions: the loop below takes the name and the path with the
  // same index. An input that was not given keeps size 0 and hash 0.
  const std::string* paths[] = {&cfg.gfile,   &cfg.poolsizefile, &cfg.rootgfile, &cfg.efile,
                                &cfg.efilesd, &cfg.contrastfile, &cfg.omegafile};
  for (std::size_t k = 0; k < std::size(kInputOptions); ++k) {
    RunIdentity::Input in{std::string(kInputOptions[k]), *paths[k], 0, 0};
    if (!in.path.empty() && !base::hash_file(in.path, in.hash, in.size))
      platform_failure("ERROR: cannot read file " + in.path + ": " + std::strerror(errno));
    id.inputs.push_back(std::move(in));
  }
  return id;
}

std::string describe_position(const model::RunConfig& cfg, const model::DriverPosition& pos) {
  using P = model::DriverPosition::Phase;
  // With the auxiliary model and an estimated tau beta the burn-in is run twice, which changes
  // both the wording and the total.
  const bool two = cfg.opt_aux && cfg.estim_tau_beta;
  std::string where;
  switch (pos.phase) {
    case P::Pilot:
      where = "pilot run " + std::to_string(pos.pilot) + " of " + std::to_string(cfg.npilot) + ", sweep " +
              std::to_string(pos.sweep) + " of " + std::to_string(cfg.pilotlength);
      break;
    case P::Burnin:
      where = std::string(two ? "first burn-in" : "burn-in") + ", sweep " + std::to_string(pos.sweep) + " of " +
              std::to_string(cfg.burnin);
      break;
    case P::SecondBurnin:
      where = "second burn-in, sweep " + std::to_string(pos.sweep) + " of " + std::to_string(cfg.burnin);
      break;
    default:
      where = "sampling, sweep " + std::to_string(pos.sweep) + " of " +
              std::to_string(static_cast<long long>(cfg.nval) * cfg.thin);
  }
  // Added up in double so that large settings do not overflow an int. With 20 pilot runs of 500,
  // 1000 samples thinned by 20 and a burn-in of 5000, the total is 10000 + 20000 + 5000 = 35000,
  // or 40000 with two burn-ins.
  double total = static_cast<double>(cfg.npilot) * cfg.pilotlength + static_cast<double>(cfg.nval) * cfg.thin +
                 static_cast<double>(cfg.burnin) * (two ? 2 : 1);
  return "sweep " + base::free_num(static_cast<long long>(pos.sweeps_done)) + " of " +
         base::free_num(static_cast<long long>(total)) + " (" + where + ")";
}

// The order is state, streams, accumulators. The phase decides whether the accumulators are there,
// so a reader must pass the saved position to get the list that was written. `acc` may be null
// before the sampling phase; `state` and `mts` may not.
std::vector<base::Field> body_fields(const CheckpointParts& parts, const model::DriverPosition& pos) {
  std::vector<base::Field> f = model::state_fields(*parts.state);
  for (auto& s : model::stream_fields(*parts.mts)) f.push_back(std::move(s));
  if (pos.phase == model::DriverPosition::Sampling)
    for (auto& a : output::accumulator_fields(*parts.acc)) f.push_back(std::move(a));
  return f;
}

// ---- reading ----

ResumeFile::ResumeFile(const std::string& path, const RunIdentity& identity)
    : path_(path), in_(std::make_unique<base::StateReader>(path)) {
  base::StateReader& in = *in_;
  char mark[sizeof kMark] = {};
  std::uint32_t format = 0;
  const std::uint64_t have = in.file_size();
  // A short file is compared over the bytes it has: five bytes reading KORVC pass the mark test
  // and are then refused as truncated, while five other bytes are refused as no checkpoint at all.
  const auto got = static_cast<std::size_t>(std::min<std::uint64_t>(have, sizeof mark));
  if (!in.raw(mark, got) || std::memcmp(mark, kMark, got) != 0) refuse(path, "it is not a checkpoint file of korvane");
  if (got < sizeof mark) refuse(path, "it is truncated (it ends after " + std::to_string(have) + " bytes)");
  if (!in.raw(&format, sizeof format)) refuse(path, "it is truncated (it ends after " + std::to_string(have) + " bytes)");
  // Tested before any named record is read, since the records that follow depend on the format.
  if (format != kCheckpointFormat)
    refuse(path, "it was written by another version of korvane (checkpoint format " + std::to_string(format) +
                     "; this version reads format " + std::to_string(kCheckpointFormat) + ")");

  std::string program;
  (void)in.text("program", program);
  const std::string this_program = std::string(kProgramName) + std::string(kVersion);
  // A header is read whole before anything in it is trusted: a damaged one must not pass
  // for a change of options.
  std::vector<std::string> values(identity.options.size());
  // Slot k of `values` belongs to option k of `identity`, and the comparison further down relies
  // on that. The same holds for `inputs`.
  for (std::size_t k = 0; k < identity.options.size(); ++k) (void)in.text("opt." + identity.options[k].name, values[k]);
  struct SavedInput {
    std::string path;
    std::uint64_t size = 0, hash = 0;
  };
  // Sized before the reads because the fields made below refer to its elements; growing it
  // meanwhile would leave them dangling.
  std::vector<SavedInput> inputs(identity.inputs.size());
  for (std::size_t k = 0; k < identity.inputs.size(); ++k) {
    const std::string n = "in." + identity.inputs[k].option;
    (void)in.text(n, inputs[k].path);
    (void)in.record(base::field(n + ".size", inputs[k].size));
    (void)in.record(base::field(n + ".hash", inputs[k].hash));
  }
  model::DriverPosition& pos = saved_.pos;
  // The number of doubles in tau_sum is not known beforehand, so its bytes go into a string first
  // and are turned into numbers once the checksum has been verified.
  std::string tau;
  (void)in.record(base::field("phase", pos.phase));
  (void)in.record(base::field("pilot", pos.pilot));
  (void)in.record(base::field("sweep", pos.sweep));
  (void)in.record(base::field("sweeps_done", pos.sweeps_done));
  (void)in.text("tau_sum", tau);
  (void)in.record(base::field("elapsed", saved_.elapsed));
  (void)in.record(base::field("omega_bytes", saved_.omega_bytes));
  (void)in.record(base::field("omega_hash", saved_.omega_hash));
  (void)in.text("log", saved_.log);
  (void)in.checksum();
  if (in.error() == base::ReadError::Truncated) refuse(path, "it is truncated (" + in.what() + ")");
  if (in.error() == base::ReadError::Damaged) refuse(path, "it is damaged (" + in.what() + ")");
  // Comes after the checksum test, so that a damaged version text is reported as damage and not as
  // another version.
  if (program != this_program) refuse(path, "it was written by another version of korvane (" + program + ")");
  // Guards the resize and the use of the phase below: 20 bytes, for instance, are no whole number
  // of 8-byte doubles.
  if (tau.size() % sizeof(double) != 0 || pos.phase < model::DriverPosition::Pilot ||
      pos.phase > model::DriverPosition::Sampling)
    refuse(path, "it is damaged (its position is not one of a run)");
  pos.tau_sum.resize(tau.size() / sizeof(double));
  if (!tau.empty()) std::memcpy(pos.tau_sum.data(), tau.data(), tau.size());

  // Differences are collected rather than refused one by one, so that a single message lists them
  // all.
  std::vector<std::string> differ;
  for (std::size_t k = 0; k < identity.options.size(); ++k) {
    const auto& o = identity.options[k];
    // Compared as text: 0.3 and 0.30 count as different values, although they are the same number.
    if (values[k] != o.value)
      differ.push_back("  -" + o.name + ": " + shown(o, values[k]) + " when it was written, " + shown(o, o.value) +
                       " now");
  }
  for (std::size_t k = 0; k < identity.inputs.size(); ++k) {
    const auto& now = identity.inputs[k];
    const auto& then = inputs[k];
    const std::string opt = "  -" + now.option + ": ";
    // Size and hash decide, not the path: a renamed copy of the same file is accepted, while a
    // file changed under its old name is refused.
    if (then.path.empty() && now.path.empty()) continue;
    if (then.path.empty())
      differ.push_back(opt + "not given when it was written, " + now.path + " now");
    else if (now.path.empty())
      differ.push_back(opt + then.path + " when it was written, not given now");
    else if (then.size != now.size || then.hash != now.hash)
      differ.push_back(opt + now.path + " is not the file it was written with (" + then.path + ")");
  }
  if (!differ.empty()) {
    std::vector<std::string> lines = {refusal_head(path) + "it was written with other options or inputs:"};
    lines.insert(lines.end(), differ.begin(), differ.end());
    stop_run(std::move(lines));
  }
}

// Goes on where the constructor stopped, so it can be called only once, with the fields in the
// order of body_fields. They are overwritten before the checksum is verified, which is acceptable
// because a failure ends the run.
void ResumeFile::read_body(const std::vector<base::Field>& fields) {
  base::StateReader& in = *in_;
  for (const auto& f : fields)
    if (!in.record(f)) break;
  (void)in.checksum();
  if (in.error() == base::ReadError::Truncated) refuse(path_, "it is truncated (" + in.what() + ")");
  if (in.error() == base::ReadError::Damaged) refuse(path_, "it is damaged (" + in.what() + ")");
  // Nothing may follow the body's checksum; one more readable byte means the file is longer than
  // what was written.
  char extra = 0;
  if (in.raw(&extra, 1)) refuse(path_, "it is damaged (it goes on after its end)");
}

// ---- the run log's copy ----

LogCapture::int_type LogCapture::overflow(int_type c) {
  // An end-of-file argument carries no character: report success and store nothing.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  // No put area is set, so single characters arrive here one at a time. The copy is taken first
  // and holds the text even if the target refuses it.
  text_.push_back(traits_type::to_char_type(c));
  return to_->sputc(traits_type::to_char_type(c));
}

std::streamsize LogCapture::xsputn(const char* s, std::streamsize n) {
  text_.append(s, static_cast<std::size_t>(n));
  return to_->sputn(s, n);
}

// ---- writing ----

Checkpointer::Checkpointer(const model::RunConfig& cfg, CheckpointOptions opt, RunIdentity identity,
                           CheckpointParts parts, const LogCapture& log_text, std::ostream& log,
                           const model::ClockReading& clock_start)
    : cfg_(cfg),
      opt_(std::move(opt)),
      identity_(std::move(identity)),
      parts_(parts),
      log_text_(log_text),
      log_(log),
      clock_start_(clock_start),
      last_(model::read_clock()) {
  // Test hooks: stop as on SIGTERM after sweep N, or die (SIGKILL) in the middle of
  // writing the checkpoint of sweep N. Read by the tests of checkpoints only.
  if (const char* v = std::getenv("KORVANE_CHECKPOINT_TEST_STOP_AT")) stop_at_ = std::atof(v);
  if (const char* v = std::getenv("KORVANE_CHECKPOINT_TEST_KILL_AT")) kill_at_ = std::atof(v);
}

// From here on the two signals no longer end the process by themselves: a stop waits until the
// sweep in progress is over and after_sweep is called.
void Checkpointer::arm() {
  struct sigaction sa {};
  sa.sa_handler = note_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // reads and writes in progress go on
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

void Checkpointer::after_sweep(const model::DriverPosition& pos) {
  // raise returns only after the handler has run, so the load below already sees the request. This
  // needs arm() to have been called; otherwise the signal's default action ends the process.
  if (stop_at_ >= 0 && pos.sweeps_done == stop_at_) ::raise(SIGTERM);
  const int sig = g_stop_signal.load(std::memory_order_relaxed);
  if (sig != 0) {
    // Saved before anything is reported: the closing line then cannot enter the saved log text,
    // and it is printed only once the file exists.
    write(pos, false);
    if (parts_.omega) parts_.omega->keep_partial();
    const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
    const std::string where = describe_position(cfg_, pos);
    log_ << "\nStopped by " << name << " after " << where << ": the run is saved in " << opt_.file << '\n';
    log_.flush();
    throw Stop{{"", "Stopped by " + name + " after " + where + ": the run is saved in " + opt_.file,
                "Continue it with the same options and -resume " + opt_.file},
               kStoppedWithCheckpoint,
               false};
  }
  if (kill_at_ >= 0 && pos.sweeps_done == kill_at_) write(pos, true);
  const model::ClockReading now = model::read_clock();
  // The interval counts from the end of the last write. With 600 seconds and a write of 30, writes
  // start at least 630 seconds apart, and then only at the end of a sweep. An interval of 0 holds
  // after every sweep.
  if (static_cast<double>(now.count - last_.count) / static_cast<double>(now.rate) >= opt_.every) write(pos, false);
}

void Checkpointer::write(const model::DriverPosition& pos, bool kill_midway) {
  // Flushed before its byte count and hash are recorded, so that the checkpoint does not count
  // samples still waiting in a buffer.
  if (parts_.omega) parts_.omega->flush();
  const model::ClockReading now = model::read_clock();
  // On a resumed run the start reading has been moved back: 1000 seconds before the checkpoint and
  // 200 since give 1200.
  const double elapsed = static_cast<double>(now.count - clock_start_.count) / static_cast<double>(clock_start_.rate);
  write_checkpoint(opt_.file, identity_, parts_, pos, elapsed, log_text_.text(), kill_midway);
  last_ = model::read_clock();
}

void write_checkpoint(const std::string& path, const RunIdentity& identity, const CheckpointParts& parts,
                      const model::DriverPosition& pos, double elapsed, const std::string& log_text,
                      bool kill_midway) {
  // Without a samples file zeros are recorded, so the header has the same records either way.
  const std::uint64_t omega_bytes = parts.omega ? parts.omega->bytes() : 0;
  const std::uint64_t omega_hash = parts.omega ? parts.omega->hash() : 0;

  base::StateWriter w(path);
  w.raw(kMark, sizeof kMark);
  w.raw(&kCheckpointFormat, sizeof kCheckpointFormat);
  w.text("program", std::string(kProgramName) + std::string(kVersion));
  // From here to the checksum each record has its counterpart in the ResumeFile constructor; a
  // record added, dropped or moved here needs the same change there.
  for (const auto& o : identity.options) w.text("opt." + o.name, o.value);
  for (const auto& in : identity.inputs) {
    const std::string n = "in." + in.option;
    w.text(n, in.path);
    w.record(n + ".size", bytes_of(in.size));
    w.record(n + ".hash", bytes_of(in.hash));
  }
  w.record("phase", bytes_of(pos.phase));
  w.record("pilot", bytes_of(pos.pilot));
  w.record("sweep", bytes_of(pos.sweep));
  w.record("sweeps_done", bytes_of(pos.sweeps_done));
  w.record("tau_sum", std::as_bytes(std::span(pos.tau_sum)));
  w.record("elapsed", bytes_of(elapsed));
  w.record("omega_bytes", bytes_of(omega_bytes));
  w.record("omega_hash", bytes_of(omega_hash));
  w.text("log", log_text);
  w.checksum();
  const std::vector<base::Field> body = body_fields(parts, pos);
  for (std::size_t k = 0; k < body.size(); ++k) {
    // Test hook: the process dies in the middle of the write.
    if (kill_midway && k == body.size() / 2) ::raise(SIGKILL);
    w.record(body[k]);
  }
  w.checksum();
  // Must come last: until the commit, the earlier checkpoint under this name stays in place, so a
  // process that dies halfway still leaves one to resume from.
  w.commit();
}

}  // namespace korvane::app
