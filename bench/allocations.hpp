// Heap allocations of this program, counted: the benchmarks' global operator new counts every
// allocation made through it, the library's included.
#pragma once

#include <cstdint>

namespace skf::bench {

// Allocations through operator new since the program started.
std::uint64_t allocations_so_far();

}  // namespace skf::bench
