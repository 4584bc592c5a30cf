// Handle lookup in a table of 10,000 handles against one of 10: the cost must not grow with the
// number of open objects.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "base/handle_table.hpp"
#include "summary.hpp"

namespace skf::bench {
namespace {

struct Object {
  int value = 0;
};

// A table of state.range(0) handles, and lookups that cycle through `used` of them.
void lookups(benchmark::State& state, std::vector<std::uint32_t> (*pick)(std::vector<std::uint32_t> held)) {
  HandlePool pool;
  HandleTable<Object> table(pool);
  std::vector<std::uint32_t> held(static_cast<std::size_t>(state.range(0)));
  for (auto& handle : held) {
    if (table.add(std::make_shared<Object>(), &handle) != KVR_SUCCESS) {
      state.SkipWithError("add failed");
      return;
    }
  }
  const std::vector<std::uint32_t> used = pick(std::move(held));
  std::size_t next = 0;
  for (auto _ : state) {
    auto object = table.lookup(used[next]);
    benchmark::DoNotOptimize(object);
    if (++next == used.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// Ten handles spread over the table, as a caller works with a few of many open objects.
void HandleLookup(benchmark::State& state) {
  lookups(state, [](std::vector<std::uint32_t> held) {
    std::vector<std::uint32_t> used;
    for (std::size_t i = 0; i < 10; ++i) used.push_back(held[i * held.size() / 10]);
    return used;
  });
}

// Every handle in a shuffled order: adds the cache misses of a working set of that size.
void HandleLookupAllShuffled(benchmark::State& state) {
  lookups(state, [](std::vector<std::uint32_t> held) {
    std::shuffle(held.begin(), held.end(), std::mt19937{7});
    return held;
  });
}

BENCHMARK(HandleLookup)->Arg(10)->Arg(10000)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(HandleLookupAllShuffled)->Arg(10)->Arg(10000);

const bool registered =
    compare_at_end({"Handle lookup, 10,000 vs 10 handles", "HandleLookup/10000", "HandleLookup/10", false, 2.0});

}  // namespace
}  // namespace skf::bench
