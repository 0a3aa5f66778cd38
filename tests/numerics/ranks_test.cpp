/*
 * Compares the mean ranks from quickrankify with small tables and with ranks found by counting,
 * and runs the quickrank sort by itself on part and then all of an array. Ranks are whole or half
 * numbers, which doubles hold exactly, so the checks use plain equality.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "numerics/ranks.hpp"

using namespace korvane::numerics;

namespace {

std::vector<double> ranks_of(std::vector<double> v) {
  // No rank can be -1, so an element left unwritten shows up in the comparison.
  std::vector<double> r(v.size(), -1.0);
  quickrankify(r.data(), v.data(), static_cast<int>(v.size()));
  return r;
}

// Mean rank of each value by counting: the definition the sort must reproduce.
std::vector<double> ranks_by_counting(const std::vector<double>& v) {
  std::vector<double> r(v.size());
  for (std::size_t a = 0; a < v.size(); ++a) {
    int below = 0, equal = 0;
    for (double w : v) {
      below += w < v[a];
      equal += w == v[a];
    }
    // Tied values fill positions below + 1 to below + equal, and this is their mean. In {3, 1, 3,
    // 2} the value 3 has below = 2 and equal = 2, giving 3.5.
    r[a] = below + (equal + 1) / 2.0;
  }
  return r;
}

}  // namespace

TEST(Quickrankify, Table) {
  struct Case {
    std::vector<double> values, want;
  } cases[] = {
      {{3, 1, 3, 2}, {3.5, 1, 3.5, 2}},
      {{7, 7, 7, 7, 7}, {3, 3, 3, 3, 3}},
      {{0.25}, {1}},
      {{-1, 0, 2.5, 9}, {1, 2, 3, 4}},
      {{9, 2.5, 0, -1}, {4, 3, 2, 1}},
      {{2, 1, 2, 1, 2, 0}, {5, 2.5, 5, 2.5, 5, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(ranks_of(c.values), c.want);
}

// Random vectors with many ties, including lengths where the partition recurses on
// both sides; the input must be left unchanged.
TEST(Quickrankify, AgreesWithCountingAndKeepsInput) {
  std::mt19937 gen(12345);
  std::vector<double> work, r, r2;
  std::vector<int> iwork;
  for (int trial = 0; trial < 300; ++trial) {
    // Lengths cycle through 40 and tie levels through 7, so 300 trials cover all 280 pairings. One
    // level makes the whole vector equal.
    const int n = 1 + trial % 40;
    std::vector<double> v(static_cast<std::size_t>(n));
    const int levels = 1 + trial % 7;
    for (auto& x : v) x = static_cast<double>(gen() % static_cast<unsigned>(levels)) * 0.5;
    const auto copy = v;
    work.assign(v.size(), 0.0);
    iwork.assign(v.size(), 0);
    r.assign(v.size(), 0.0);
    quickrankify(r.data(), v.data(), n, work.data(), iwork.data());
    EXPECT_EQ(v, copy);
    EXPECT_EQ(r, ranks_by_counting(v)) << "trial " << trial;
    EXPECT_EQ(ranks_of(v), r);
  }
}

TEST(Quickrank, SortsAndCarriesIndex) {
  std::vector<double> v{5, -2, 8, 8, 0, 3, -7, 1};
  const auto orig = v;
  std::vector<int> idx{0, 1, 2, 3, 4, 5, 6, 7};
  // Sorting only a middle part leaves the ends alone.
  quickrank(2, 6, v.data(), idx.data());
  // Both bounds are zero-based and inclusive: positions 2 to 6 held 8, 8, 0, 3, -7.
  EXPECT_EQ(v, (std::vector<double>{5, -2, -7, 0, 3, 8, 8, 1}));
  // Looking values up through the index accepts either order of the two 8s.
  for (std::size_t k = 0; k < v.size(); ++k) EXPECT_EQ(v[k], orig[static_cast<std::size_t>(idx[k])]);
  quickrank(0, 7, v.data(), idx.data());
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  for (std::size_t k = 0; k < v.size(); ++k) EXPECT_EQ(v[k], orig[static_cast<std::size_t>(idx[k])]);
}
