// Genotype counts with optional pool sizes and root population, read as the program does:
// count the markers, count the populations and check every line, check the root file,
// read the pool sizes, then load the counts and the root counts.
//
// Input: "<rootpoolsize> <d0yij>\n%%\n<genotype file>[\n%%\n<pool-size file>[\n%%\n<root file>]]"
// An empty pool-size part means no pool sizes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "input/data.hpp"
#include "input/readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto parts = fuzz::split_parts(in);
  if (parts.size() < 2) return 0;
  const int rootpoolsize = static_cast<int>(fuzz::setting(parts[0], 0, -1, INT32_MIN, INT32_MAX));
  const int d0yij = static_cast<int>(fuzz::setting(parts[0], 1, 1, INT32_MIN, INT32_MAX));
  fuzz::Scratch files;
  const std::string gfile = files.write("geno.txt", parts[1]);
  const bool pool = parts.size() > 2 && !parts[2].empty();
  const auto poolfile = pool ? files.part(parts, 2, "pool.txt") : std::nullopt;
  const auto rootfile = files.part(parts, 3, "root.txt");

  fuzz::run_guarded([&] {
    std::ostream& log = fuzz::null_stream();
    const int nsnp = input::count_markers(gfile, false);
    const int npop = input::count_populations_and_check(gfile, nsnp);
    if (rootfile) input::check_root_file(*rootfile, nsnp);
    std::vector<int> poolsize;
    if (poolfile) poolsize = input::read_pool_sizes(*poolfile, npop, log);
    input::InputData d;
    input::load_counts(gfile, nsnp, npop, poolsize, d0yij, d.counts, d.pool, log);
    if (rootfile) input::load_root(*rootfile, nsnp, rootpoolsize, d0yij, d.root, log);
  });
  return 0;
}
