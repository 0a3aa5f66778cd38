// Genotype-likelihood file (-indseq), read as the program does: the assignment of the
// individuals, the marker count, then the likelihoods. The whole input is the file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/stop.hpp"
#include "fuzz_support.hpp"
#include "input/data.hpp"
#include "input/readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  fuzz::Scratch files;
  const std::string gfile =
      files.write("geno_pl.txt", std::string_view(reinterpret_cast<const char*>(data), size));
  fuzz::run_guarded([&] {
    input::IndseqData ind;
    const int npop = input::read_individuals(gfile, ind, fuzz::null_stream());
    const int nsnp = input::count_markers(gfile, true);
    if (nsnp < 1) stop_run({"no marker"});  // the program refuses this before loading
    input::load_likelihoods(gfile, nsnp, npop, ind, fuzz::null_stream());
  });
  return 0;
}
