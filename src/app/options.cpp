/*
 * Prints the help page and gives the rest of the program typed access to the command line's
 * options. The readers turn an option's name into the key under which the cli store holds it,
 * fetch the value and hand it back as a flag, a name, a number or a pair. They keep no state of
 * their own, so the store must have been filled from the command line before they are called. Only
 * the pair reader refuses a value here; limits on the others are left to the callers.
 */
#include "app/options.hpp"

#include <ostream>
#include <vector>

#include "base/format.hpp"
#include "base/stop.hpp"
#include "cli/kracken.hpp"

namespace korvane::app {
namespace {

// Every blank counts, trailing ones included: the page is compared character by character.
constexpr std::string_view kHelpRows[] = {
    " Korvane Version 2.41",
    " ",
    " Usage: Korvane [options]",
    " ",
    " Options:",
    "  I)   General Options:",
    "  -help                   Display the help page ",
    "  -gfile           CHAR   Genotyping Data File                                            (always required)",
    "  -efile           CHAR   Covariate file: activate Covariate Mode                         (def=\"\")",
    "  -nocovscaling           Inactivate default scaling of pop. covariates (not recommended)  ",
    "  -contrastfile    CHAR   Contrast to be computed                                         (def=\"\")",
    "  -poolsizefile    CHAR   Name of the Pool Size file => activate PoolSeq mode             (def=\"\")",
    "  -outprefix       CHAR   Prefix used for the output files                                (def=\"\")",
    "  -rootgfile       CHAR   Genotyping Data File for the root population                    (def=\"\")",
    "  -rootpoolsize    INT    PoolSize for the root population                                (def=-1)",
    " ",
    "  II)  Model Options:",
    "  -omegafile       CHAR   Omega matrix file => inactivate estim. of omega                 (def=\"\")",
    "  -rho             INT    Rho parameter of the Wishart prior on omega                     (def=1)",
    "  -nicholsonprior         A nicholson prior is assumed for Omega (i.e., Omega is diagonal)           ",
    "  -setpibetapar           Inactivate estimation of the Pi beta priors parameters             ",
    "  -betapiprior     FLOAT2 Pi Beta prior parameters (if -setpibetapar)                     (def=1.0 1.0)",
    "  -minbeta         FLOAT  Lower beta coef. for the grid                                   (def=-0.3) ",
    "  -maxbeta         FLOAT  Upper beta coef. for the grid                                   (def= 0.3) ",
    " ",
    "   I.1)  IS covariate mode (default covariate mode):",
    "    -nbetagrid       INT    Number of grid points (IS covariate mode)                     (def=201) ",
    " ",
    "   I.2)  MCMC covariate mode:",
    "    -covmcmc                Activate mcmc covariate mode (desactivate estim. of omega) ",
    "    -auxmodel               Activate Auxiliary variable mode to estimate BF        ",
    "    -isingbeta       FLOAT  Beta (so-called inverse temperature) of the Ising model       (def=0.0)       ",
    "    -auxPbetaprior   FLOAT2 auxiliary P Beta prior parameters                             (def=0.02 1.98)                         ",
    " ",
    "  III) MCMC Options:",
    "  -nthreads        INT    Number of threads                                               (def=1) ",
    "  -nval            INT    Number of post-burnin and thinned samples to generate           (def=1000) ",
    "  -thin            INT    Size of the thinning (record one every thin post-burnin sample) (def=20) ",
    "  -burnin          INT    Burn-in length                                                  (def=5000) ",
    "  -npilot          INT    Number of pilot runs (to adjust proposal distributions)         (def=20) ",
    "  -pilotlength     INT    Pilot run length                                                (def=500) ",
    "  -accinf          FLOAT  Lower target acceptance rate bound                              (def=0.25) ",
    "  -accsup          FLOAT  Upper target acceptance rate bound                              (def=0.40) ",
    "  -adjrate         FLOAT  Adjustement factor                                              (def=1.25) ",
    "  -d0pi            FLOAT  Initial delta for the pi all. freq. proposal                    (def=0.5)",
    "  -upalphaalt             Alternative update of the pij  ",
    "  -uppibetaparslc         Activate slice-sampling algo. to sample the Pi beta parameters ",
    "  -d0pij           FLOAT  Initial delta for the pij all. freq. proposal (alt. update)     (def=0.05)",
    "  -d0yij           INT    Initial delta for the yij all. count (PoolSeq mode)             (def=1)",
    "  -d0cj            FLOAT  If nicholsonprior is set for Omega, initial delta for the cj    (def=0.05)",
    "  -seed            INT    Random Number Generator seed                                    (def=5001) ",
    "  -print_omega_samples    Print post-burnin and thinned samples of Omega in a file ",
    "  -vectormath             Vector logarithms in the sweep (faster; last bits depend on the processor) ",
    " ",
    "  IV)  Checkpoints:",
    "  -checkpoint      CHAR   Checkpoint file: the run saves its whole state there            (def=\"\")",
    "  -checkpointevery FLOAT  Seconds between two checkpoints (0: after every sweep)          (def=600)",
    "  -resume          CHAR   Go on with the run saved in this checkpoint file                (def=\"\")",
    "                          (same options and inputs; the tables are those of a run never stopped)",
    "  The state is also saved, and the run stops, on SIGTERM or SIGINT. The file takes about",
    "  8*(4*npop+7) bytes per marker before the sampling and 8*(9*npop+12) during it (more in the",
    "  pool, covariate and individual modes): 0.7 GB, then 1.5 GB, for 1,000,000 markers x 20 pops.",
    " ",
    " Exit status: 0 after a complete run and after this page; 1 when an option or an input file is refused",
    "              (the message on the screen says why); 2 when the system fails (a file that cannot be read",
    "              or written, memory exhausted); 75 when the run stopped on SIGTERM or SIGINT after",
    "              saving its checkpoint",
};

// The store files each option under the program's verb: "nval" is looked up as the verb followed
// by "_nval". Callers pass the name without its hyphen.
std::string key_of(std::string_view option) { return std::string(kVerb) + "_" + std::string(option); }

std::string rtrim(std::string s) {
  // Only blanks at the end go; leading and inner ones stay, so a file name may contain them. A
  // value of nothing but blanks becomes empty.
  const auto e = s.find_last_not_of(' ');
  s.erase(e == std::string::npos ? 0 : e + 1);
  return s;
}

}  // namespace

// The rows are constants that live as long as the program, so the returned span never dangles.
std::span<const std::string_view> help_page_rows() { return kHelpRows; }

void print_help(std::ostream& os) {
  // Rows go out one by one and untrimmed, which keeps the trailing blanks that the comparison of
  // the page counts.
  for (std::string_view row : kHelpRows) base::put_line(os, row);
}

// A flag is on when its stored value is empty, that is, when it was given with nothing after it.
// One left out keeps its default "non", of length 3, and reads as off. Testing for a non-empty
// value would therefore turn the meaning round.
bool flag_on(std::string_view option) { return cli::retrev(key_of(option)).length == 0; }

// An option left at an empty default and one given without a value both come back as an empty
// string, which callers such as read_checkpoint_options take as "not given".
std::string name_option(std::string_view option) {
  const cli::Retrieved r = cli::retrev(key_of(option));
  if (r.length < 1) return std::string();
  return rtrim(r.value);
}

// The conversion is left to the cli store and no range is tested here, so a caller that needs a
// positive count has to check it.
int int_option(std::string_view option) { return cli::iget(key_of(option)); }

// As with int_option, limits are the caller's task: read_checkpoint_options, for one, tests the
// interval for negative values itself.
double real_option(std::string_view option) { return cli::rget(key_of(option)); }

// Reads two numbers from one value, split at a blank, comma or colon: "0.02 1.98" and "0.02,1.98"
// both give {0.02, 1.98}. With "1.0" alone the second word stays blank and the run is stopped.
std::array<double, 2> pair_option(std::string_view option) {
  const cli::Retrieved r = cli::retrev(key_of(option));
  // Both words start as full-width blanks, so one that the split does not fill is still blank
  // afterwards and is caught by the test below.
  std::vector<std::string> words(2, std::string(cli::kReceiverLen, ' '));
  (void)cli::delim(r.value, words, 2, " ,:");
  // A word left blank (a single number, or two delimiters in a row) would silently read
  // as 0: refuse the value instead.
  for (const auto& w : words) {
    // Has to come before the conversion, because a 0 that was typed and a 0 made from a blank word
    // look the same after it.
    if (w.find_first_not_of(' ') == std::string::npos)
      stop_run({"ERROR: Option -" + std::string(option) +
                " needs two numbers separated by one blank, comma or colon (e.g., -" + std::string(option) +
                " 1.0 1.0)"});
  }
  // The order of the words is kept: the first number given is element 0 and the second is element
  // 1.
  return {cli::string_to_real(words[0]).value, cli::string_to_real(words[1]).value};
}

}  // namespace korvane::app
