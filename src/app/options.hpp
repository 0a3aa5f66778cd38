#pragma once
// The program's options: the default-option string that defines every option to the
// parser, the help page, the version banner, and the readers of the four kinds of
// option value (flag, name, integer/real through the parser, pair).

#include <array>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace korvane::app {

inline constexpr std::string_view kProgramName = "Korvane ";
inline constexpr std::string_view kVersion = "Version 2.41";
inline constexpr std::string_view kVerb = "cmd";

/// Every option the program knows (51) with its default value, as handed to the parser.
inline constexpr std::string_view kDefaultOptions =
    "-accinf 0.25 -accsup 0.4 -adjrate 1.25 -auxmodel non -auxPbetaprior 0.02 1.98 -betapiprior 1.0 1.0 "
    "-burnin 5000 -checkpoint -checkpointevery 600 -contrastfile -covmcmc non -covpriormean 0. -covpriorsd 1. -d0cj 0.05 -d0pi 0.5 -d0pij 0.05 "
    "-d0yij 1 -efile -efilesd -setpibetapar non -esttaubeta non -gfile -help non -indseq non -isingbeta 0.0 "
    "-maxbeta 0.3 -minbeta -0.3 -nbetagrid 201 -nicholsonprior non -nocovscaling non -npilot 20 -npop -1 "
    "-nthreads 1 -nval 1000 -omegafile -outprefix -pilotlength 500 -printintmat non -print_omega_samples non "
    "-poolsizefile -resume -rho 1 -rootgfile -rootpoolsize -1 -scalecov non -seed 5001 -tauB0 -1. -thin 20 "
    "-upalphaalt non -uppibetaparslc non -vectormath non";

/// The rows of the help page, each printed as one line exactly as it stands.
[[nodiscard]] std::span<const std::string_view> help_page_rows();

/// Writes the help page.
void print_help(std::ostream& os);

/// A flag is on exactly when it was given without a value ("-covmcmc yes" leaves it off).
/// `option` is the name without its hyphen, e.g. "covmcmc".
[[nodiscard]] bool flag_on(std::string_view option);

/// A name option: its value's first 255 characters without trailing blanks; empty when
/// the option was not given.
[[nodiscard]] std::string name_option(std::string_view option);

/// An integer option through the parser (an empty value reads as 0 after a message).
[[nodiscard]] int int_option(std::string_view option);

/// A real option through the parser (an empty value reads as 0 after a message).
[[nodiscard]] double real_option(std::string_view option);

/// A pair option: two numbers separated by one blank, comma or colon. A value that does
/// not hold two words ends the run with a message naming the option.
[[nodiscard]] std::array<double, 2> pair_option(std::string_view option);

}  // namespace korvane::app
