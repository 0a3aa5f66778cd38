// Covariate, covariate-SD and contrast files, read as the program does: each file's lines
// counted and checked, the SD line count compared, then the covariates loaded (with or
// without prediction, scaled or not, with ranks in the IS mode) and the contrasts loaded.
//
// Input: "<npop> <flags>\n%%\n<covariate file>[\n%%\n<SD file>[\n%%\n<contrast file>]]"
// flags: 1 no scaling, 2 IS mode (ranks). An empty SD part means no SD file (no
// prediction); an empty covariate part with an SD file still makes an empty covariate file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "input/data.hpp"
#include "input/readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto parts = fuzz::split_parts(in);
  if (parts.size() < 2) return 0;
  const int npop = static_cast<int>(fuzz::setting(parts[0], 0, 2, 2, 64));
  const long long flags = fuzz::setting(parts[0], 1, 0, 0, 3);
  const bool scale = (flags & 1) == 0;
  const bool is_mode = (flags & 2) != 0;
  fuzz::Scratch files;
  const std::string efile = files.write("cov.txt", parts[1]);
  const bool predcov = parts.size() > 2 && !parts[2].empty();
  const auto sdfile = predcov ? files.part(parts, 2, "covsd.txt") : std::nullopt;
  const auto confile = files.part(parts, 3, "contrast.txt");
  const std::string std_path = files.path("covariate.std");

  fuzz::run_guarded([&] {
    std::ostream& log = fuzz::null_stream();
    const int ncov = input::count_checked_lines(efile, npop, input::LineFileKind::Covariate);
    if (sdfile) {
      const int nsd = input::count_checked_lines(*sdfile, npop, input::LineFileKind::CovariateSD);
      input::check_sd_line_count(nsd, ncov);
    }
    int ncontrast = 0;
    if (confile) ncontrast = input::count_checked_lines(*confile, npop, input::LineFileKind::Contrast);
    input::InputData d;
    if (sdfile)
      input::load_covariates_predcov(efile, *sdfile, npop, ncov, scale, std_path, d.cov, log);
    else
      input::load_covariates(efile, npop, ncov, scale, is_mode, std_path, d.cov, log);
    if (confile) input::load_contrasts(*confile, npop, ncontrast, d.con, log);
  });
  return 0;
}
