/*
 * Checks range_lookup on tables whose rows pair an inclusive key range with one value per key. A
 * covered key gives its entry, a key in no row gives 0, and the overlap checks run at compile
 * time.
 */
#include "base/range_table.hpp"

#include <gtest/gtest.h>

#include <array>

namespace skf {
namespace {

constexpr std::array<u32, 3> kHigh{30, 31, 32};
constexpr std::array<u32, 2> kLow{10, 11};
// The higher range stands first, so these lookups also show that rows need no ascending order.
constexpr std::array<Range<u32>, 2> kRows{{{30, 32, kHigh}, {10, 11, kLow}}};

TEST(RangeTable, LooksUpCoveredKeysAndGivesZeroElsewhere) {
  const std::span<const Range<u32>> rows(kRows);
  EXPECT_EQ(range_lookup(rows, 10), 10u);
  EXPECT_EQ(range_lookup(rows, 11), 11u);
  EXPECT_EQ(range_lookup(rows, 32), 32u);
  for (std::int32_t gap : {9, 12, 29, 33, -1, INT32_MIN, INT32_MAX}) EXPECT_EQ(range_lookup(rows, gap), 0u) << gap;
}

TEST(RangeTable, TheFirstCoveringRowWins) {
  static constexpr std::array<int, 1> kFirst{1};
  static constexpr std::array<int, 3> kSecond{7, 8, 9};
  static constexpr std::array<Range<int>, 2> kOverlap{{{5, 5, kFirst}, {4, 6, kSecond}}};
  static_assert(range_lookup<int>(kOverlap, 5) == 1);
  // Only the second row covers 6; at offset 6 - 4 = 2 it gives the third value, 9.
  static_assert(range_lookup<int>(kOverlap, 6) == 9);
}

}  // namespace
}  // namespace skf
