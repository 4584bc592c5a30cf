// Runs the benchmarks, then prints one summary line per compared pair with its ratio and target.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include "summary.hpp"

namespace skf::bench {
namespace {

std::vector<Comparison>& comparisons() {
  static std::vector<Comparison> all;
  return all;
}

// The console output as usual, keeping each benchmark's time per iteration for the summary: the
// median of its repetitions where it has them.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& run : reports) {
      if (run.error_occurred) continue;
      // The name as registered: the function and its arguments, without the repetition count.
      const std::string name = run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
      if (run.run_type == Run::RT_Iteration && !medians_.contains(name)) {
        times_[name] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_.insert(name);
        times_[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(reports);
  }

  [[nodiscard]] const double* time_of(const std::string& name) const {
    const auto found = times_.find(name);
    return found == times_.end() ? nullptr : &found->second;
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

bool compare_at_end(Comparison comparison) {
  comparisons().push_back(std::move(comparison));
  return true;
}

}  // namespace skf::bench

int main(int argc, char** argv) {
  using skf::bench::comparisons;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  skf::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nSummary\n");
  bool all_met = true;
  for (const auto& c : comparisons()) {
    const double* subject = reporter.time_of(c.subject);
    const double* reference = reporter.time_of(c.reference);
    if (!subject || !reference) {
      std::printf("  %-42s not run\n", c.title.c_str());
      all_met = false;
      continue;
    }
    const double ratio = c.speed ? *reference / *subject : *subject / *reference;
    const bool met = c.speed ? ratio >= c.target : ratio <= c.target;
    all_met = all_met && met;
    std::printf("  %-42s %s %.2f (target %s %.2f)  %s\n", c.title.c_str(), c.speed ? "speed x" : "time x", ratio,
                c.speed ? ">=" : "<=", c.target, met ? "met" : "MISSED");
  }
  std::printf(all_met ? "All targets met.\n" : "Some targets missed or not run.\n");
  return 0;
}
