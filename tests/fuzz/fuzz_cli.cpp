// Command line and option dictionary. The first byte picks what is fuzzed:
//   'p' the rest is one string parsed with permission to add keys (table-full paths),
//       then every entry read back;
//   'd' delim: the second byte gives the slot count, the rest is the line;
//   anything else: the rest, split at line ends (and NULs, which no argument holds),
//       is the argument list; the program's options are then read as start-up does.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.hpp"
#include "cli/kracken.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace korvane;

constexpr std::string_view kNames[] = {"contrastfile", "efile",     "efilesd",      "gfile",
                                       "omegafile",    "outprefix", "poolsizefile", "rootgfile"};
constexpr std::string_view kFlags[] = {
    "auxmodel", "covmcmc",        "setpibetapar",  "esttaubeta",  "help",
    "indseq",   "nicholsonprior", "nocovscaling",  "printintmat", "print_omega_samples",
    "scalecov", "upalphaalt",     "uppibetaparslc", "vectormath"};
constexpr std::string_view kInts[] = {"burnin", "d0yij",        "nbetagrid", "npilot",
                                      "npop",   "nthreads",     "nval",      "pilotlength",
                                      "rho",    "rootpoolsize", "seed",      "thin"};
constexpr std::string_view kReals[] = {"accinf",     "accsup",  "adjrate", "covpriormean",
                                       "covpriorsd", "d0cj",    "d0pi",    "d0pij",
                                       "isingbeta",  "maxbeta", "minbeta", "tauB0"};
constexpr std::string_view kPairs[] = {"auxPbetaprior", "betapiprior"};

void read_program_options(std::span<const std::string> args) {
  cli::kracken(app::kVerb, app::kDefaultOptions, args);
  if (app::flag_on("help")) app::print_help(fuzz::null_stream());
  for (auto o : kNames) (void)app::name_option(o);
  for (auto o : kFlags) (void)app::flag_on(o);
  for (auto o : kInts) (void)app::int_option(o);
  for (auto o : kReals) (void)app::real_option(o);
  for (auto o : kPairs) (void)app::pair_option(o);
}

void parse_and_read_back(std::string_view text) {
  cli::reset_dictionary();
  cli::parse("cmd", text, "add");
  for (const cli::Entry& e : cli::dictionary_entries()) {
    const cli::Retrieved r = cli::retrev(e.key);
    if (r.status != 0 || r.length != e.length) std::abort();
    (void)cli::iget(e.key);
    (void)cli::rget(e.key);
    std::vector<std::string> words(3, std::string(cli::kReceiverLen, ' '));
    (void)cli::delim(e.value, words, 3, " ,:");
  }
  (void)cli::retrev("cmd_undefined_key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const bool quiet = [] {
    cli::set_message_stream(&fuzz::null_stream());
    return true;
  }();
  (void)quiet;
  const char mode = static_cast<char>(data[0]);
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  fuzz::run_guarded([&] {
    if (mode == 'p') {
      parse_and_read_back(rest);
    } else if (mode == 'd') {
      if (rest.empty()) return;
      const int n = static_cast<unsigned char>(rest[0]) % 16;
      rest.remove_prefix(1);
      std::vector<std::string> tokens(static_cast<std::size_t>(n), std::string(8, ' '));
      const cli::DelimResult r = cli::delim(rest, tokens, n, " ,:", 8);
      if (r.icount < 0 || r.icount > n) std::abort();
    } else {
      std::vector<std::string> args;
      std::size_t b = 0;
      for (std::size_t p = 0; p <= rest.size(); ++p) {
        if (p == rest.size() || rest[p] == '\n' || rest[p] == '\0') {
          args.emplace_back(rest.substr(b, p - b));
          b = p + 1;
        }
      }
      read_program_options(args);
    }
  });
  return 0;
}
