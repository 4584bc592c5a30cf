// Static dispatch by integer ranges: per-device-type variation and code tables are rows of
// {first key, last key, one value per key}. Rows are searched in order; the first row that covers
// the key gives its value, and a key that no row covers gives the value type's zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/types.hpp"

namespace skf {

template <typename V>
struct Range {
  std::int32_t first;
  std::int32_t last;
  std::span<const V> values;  // values[key - first]; a shorter span leaves the tail uncovered
};

template <typename V>
[[nodiscard]] constexpr V range_lookup(std::span<const Range<V>> rows, std::int32_t key) {
  for (const Range<V>& row : rows) {
    if (key < row.first || key > row.last) continue;
    const auto at = static_cast<std::size_t>(static_cast<std::int64_t>(key) - row.first);
    return at < row.values.size() ? row.values[at] : V{};
  }
  return V{};
}

}  // namespace skf
