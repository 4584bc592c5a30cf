// The pairs of benchmarks whose ratio the run reports at the end, with the target for each.
#pragma once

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

// Adds a comparison to the final summary; call before main runs the benchmarks.
bool compare_at_end(Comparison comparison);

}  // namespace skf::bench
