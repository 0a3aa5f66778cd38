// Command line of korvane-prep.

#include "prep/options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/format.hpp"
#include "base/stop.hpp"

namespace korvane::prep {

// Ends the run by throwing, not by exiting, so the destructors on the way out still run: open
// PartFile objects remove their temporary files and Workers joins its threads. run_prep catches
// the Stop, prints its lines and returns the status.
void fail(const std::string& message) { throw Stop{{"korvane-prep: error: " + message}, 1, true}; }

namespace {

[[noreturn]] void usage(const std::string& message) {
  throw Stop{{"korvane-prep: " + message, "Try 'korvane-prep --help'."}, 1, true};
}

// Accepts v when strtoll consumed the whole text and the number lies in lo..hi, both ends
// included; otherwise the run ends through usage().
long long whole(const std::string& name, const std::string& v, long long lo, long long hi) {
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it, so a value left by an earlier call would
  // reject a good number.
  errno = 0;
  const long long x = std::strtoll(v.c_str(), &end, 10);
  // For an empty text strtoll leaves end on the terminator, so without v.empty() it would pass as
  // 0. A text such as "12x" stops at the x and is refused.
  if (v.empty() || *end != '\0' || errno != 0) usage("option " + name + " wants a whole number, got '" + v + "'");
  if (x < lo || x > hi)
    usage("option " + name + " must lie in " + std::to_string(lo) + ".." + std::to_string(hi) + ", got " + v);
  return x;
}

double share(const std::string& name, const std::string& v, double lo, double hi) {
  char* end = nullptr;
  errno = 0;
  const double x = std::strtod(v.c_str(), &end);
  // strtod reads "nan" and "inf" without complaint. A NaN compares false with both bounds, so the
  // range test below would let it through; isfinite stops it here.
  if (v.empty() || *end != '\0' || errno != 0 || !std::isfinite(x))
    usage("option " + name + " wants a number, got '" + v + "'");
  if (x < lo || x > hi) usage("option " + name + " must lie in [" + base::free_num(lo) + ", " +
                              base::free_num(hi) + "], got " + v);
  return x;
}

// Splits at commas and keeps the order. "a,b" gives two items; an empty text, "a,,b" and "a," all
// end the run, because each yields an empty item.
std::vector<std::string> comma_list(const std::string& name, const std::string& v) {
  std::vector<std::string> items;
  std::size_t from = 0;
  for (;;) {
    const std::size_t to = v.find(',', from);
    items.push_back(v.substr(from, to == std::string::npos ? std::string::npos : to - from));
    if (items.back().empty()) usage("option " + name + " has an empty item: '" + v + "'");
    if (to == std::string::npos) break;
    // After a trailing comma, from equals v.size(); substr accepts that and returns an empty item,
    // which the next round refuses.
    from = to + 1;
  }
  return items;
}

}  // namespace

// Works in two stages: the loop reads and range-checks each option by itself, then the rules
// between options are tested once all are known, so their order on the command line does not
// matter. An option with a value given twice keeps the last one. A help request returns early and
// skips the second stage.
Options parse_options(int argc, char** argv) {
  Options o;
  for (int k = 0; k < argc; ++k) {
    if (k > 0) o.command_line += ' ';
    o.command_line += argv[k];
  }
  // command stays kNone here, which makes help_text show the overview.
  if (argc < 2) {
    o.help = true;
    return o;
  }
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    o.help = true;
    return o;
  }
  if (cmd == "counts") o.command = Command::kCounts;
  else if (cmd == "pool") o.command = Command::kPool;
  else if (cmd == "likelihoods") o.command = Command::kLikelihoods;
  else usage("unknown command '" + cmd + "' (counts, pool or likelihoods)");

  for (int k = 2; k < argc; ++k) {
    std::string name = argv[k];
    std::string value;
    bool has_value = false;
    if (name.rfind("--", 0) == 0) {
      // Only names starting with "--" are split, and at the first '=', so a value may itself
      // contain '='. "-r=x" is left whole and is refused as unknown.
      const std::size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        has_value = true;
      }
    }
    if (name == "--help" || name == "-h") {
      // command is already set, so the page shown is that of the command given.
      o.help = true;
      return o;
    }
    if (name == "--quiet") {
      o.quiet = true;
      continue;
    }
    static const char* const kValued[] = {"--vcf", "--sync", "--popmap", "--out", "--poolsizes", "--pops", "--names",
                                          "-r", "--regions", "--min-maf", "--max-missing", "--min-depth",
                                          "--max-depth", "--core-every", "--core-random", "--seed", "--chunk",
                                          "--threads"};
    bool known = false;
    // The name is checked before a value is fetched, so a misspelt last option is reported as
    // unknown and not as lacking a value.
    for (const char* v : kValued) known = known || name == v;
    if (!known) usage("unknown option '" + name + "' for " + cmd);
    // has_value, not value.empty(), decides: "--out=" has an empty value of its own and must not
    // swallow the next argument.
    if (!has_value) {
      if (k + 1 >= argc) usage("option " + name + " wants a value");
      value = argv[++k];
    }
    constexpr long long kMax = 1LL << 40;
    // Each name in kValued needs a branch in this chain; one without it would be accepted and its
    // value silently dropped. The lower bounds of 1 for --core-every, --core-random and --chunk
    // keep 0 free to mean "not given".
    if (name == "--vcf") o.vcf = value;
    else if (name == "--sync") o.sync = value;
    else if (name == "--popmap") o.popmap = value;
    else if (name == "--out") o.out = value;
    else if (name == "--poolsizes") o.poolsizes = value;
    else if (name == "--pops") o.pops = comma_list(name, value);
    else if (name == "--names") o.names = comma_list(name, value);
    else if (name == "-r" || name == "--regions") o.regions = value;
    else if (name == "--min-maf") o.min_maf = share(name, value, 0.0, 0.5);
    else if (name == "--max-missing") o.max_missing = share(name, value, 0.0, 1.0);
    else if (name == "--min-depth") o.min_depth = whole(name, value, 0, kMax);
    else if (name == "--max-depth") o.max_depth = whole(name, value, 0, kMax);
    else if (name == "--core-every") o.core_every = whole(name, value, 1, kMax);
    else if (name == "--core-random") o.core_random = whole(name, value, 1, 100000000);
    else if (name == "--seed") o.seed = static_cast<std::uint64_t>(whole(name, value, 0, (1LL << 62)));
    else if (name == "--chunk") o.chunk = whole(name, value, 1, kMax);
    else if (name == "--threads") o.threads = static_cast<int>(whole(name, value, 0, 256));
  }

  const bool pool = o.command == Command::kPool;
  // The empty test must come first, since back() on an empty string is undefined.
  if (o.out.empty()) usage(cmd + " needs --out PREFIX");
  // The files are PREFIX.geno and so on: a directory as the prefix would give hidden files.
  if (o.out.back() == '/' || std::filesystem::is_directory(o.out))
    usage("--out " + o.out + " is a directory; --out wants a prefix of file names, such as " +
          (o.out.back() == '/' ? o.out : o.out + "/") + "name");
  if (pool) {
    // The two sides are equal when both files are given and when neither is, so one test covers
    // both mistakes.
    if (o.vcf.empty() == o.sync.empty()) usage("pool needs one of --vcf FILE or --sync FILE");
    if (o.poolsizes.empty()) usage("pool needs --poolsizes N|FILE");
    if (!o.popmap.empty() || !o.pops.empty()) usage("pool takes no --popmap or --pops (every sample is a pool)");
    if (!o.names.empty() && o.sync.empty()) usage("--names applies to --sync only (a VCF names its pools)");
    if (o.max_depth >= 0 && o.max_depth < o.min_depth) usage("--max-depth is below --min-depth");
  } else {
    if (o.vcf.empty()) usage(cmd + " needs --vcf FILE");
    if (!o.sync.empty()) usage("--sync applies to the pool command only");
    if (o.popmap.empty()) usage(cmd + " needs --popmap FILE");
    // A given option is recognised by a value other than its default. --max-depth 0 is therefore
    // refused here (the default is -1), while --min-depth 0 passes without effect.
    if (!o.poolsizes.empty() || !o.names.empty() || o.min_depth > 0 || o.max_depth >= 0)
      usage("--poolsizes, --names, --min-depth and --max-depth apply to the pool command only");
  }
  if (o.core_every > 0 && o.core_random > 0) usage("give one of --core-every and --core-random");
  return o;
}

}  // namespace korvane::prep
