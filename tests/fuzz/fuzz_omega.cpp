// Given Omega file, read for a population count taken from the settings line.
//
// Input: "<npop>\n%%\n<Omega file>"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "input/readers.hpp"

// Reads one Omega matrix per input and aborts if the result does not hold npop times npop values.
// An input without a separator is skipped; npop defaults to 2 and is clamped to 2..64, so 100
// becomes 64. Refusal through Stop is accepted.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto parts = fuzz::split_parts(in);
  if (parts.size() < 2) return 0;
  const int npop = static_cast<int>(fuzz::setting(parts[0], 0, 2, 2, 64));
  fuzz::Scratch files;
  const std::string ofile = files.write("omega.txt", parts[1]);
  fuzz::run_guarded([&] {
    const std::vector<double> omega = input::read_omega(ofile, npop, fuzz::null_stream());
    if (omega.size() != static_cast<std::size_t>(npop) * static_cast<std::size_t>(npop)) std::abort();
  });
  return 0;
}
