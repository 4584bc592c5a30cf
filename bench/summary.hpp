// What the run reports at the end, in one table: the pairs of benchmarks whose ratio has a target,
// counters of a benchmark that have a limit, and the token commands of the common exports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace skf::bench {

struct Comparison {
  std::string title;
  std::string subject;    // the benchmark measured
  std::string reference;  // the benchmark it is measured against
  // Speed: reference time / subject time, at least `target`. Otherwise slowdown: subject time /
  // reference time, at most `target`.
  bool speed;
  double target;
};

// A counter of one benchmark (of its median run), at most `maximum`.
struct Limit {
  std::string title;
  std::string benchmark;
  std::string counter;
  double maximum;
};

// One export's call, counted from the simulated token's trace, untimed.
struct ExportCost {
  std::string call;                       // the export and what it is given
  std::size_t commands = 0;               // frames the token answered, an identity probe included
  std::string codes{};                    // their instruction bytes in order ("id" for the probe)
  std::uint64_t allocations = 0;          // heap allocations of the call
  std::optional<std::size_t> expected{};  // where the number of commands is fixed
  bool succeeded = false;                 // the export returned SAR_OK
};

// Add to the final table; call before main runs the benchmarks.
bool compare_at_end(Comparison comparison);
bool limit_at_end(Limit limit);
// `measure` runs after the benchmarks.
bool costs_at_end(std::vector<ExportCost> (*measure)());

}  // namespace skf::bench
