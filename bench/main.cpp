// Runs the benchmarks, then prints one table: each compared pair with its ratio and target, each
// limited counter, and the commands and allocations of the common exports.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "summary.hpp"

namespace skf::bench {
namespace {

std::vector<Comparison>& comparisons() {
  static std::vector<Comparison> all;
  return all;
}
std::vector<Limit>& limits() {
  static std::vector<Limit> all;
  return all;
}
std::vector<std::vector<ExportCost> (*)()>& measures() {
  static std::vector<std::vector<ExportCost> (*)()> all;
  return all;
}

// The console output as usual, keeping each benchmark's time per iteration and its counters for
// the summary: those of the median of its repetitions where it has them.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& run : reports) {
      if (run.error_occurred) continue;
      // The name as registered: the function and its arguments, without the repetition count.
      const std::string name = run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if ((run.run_type == Run::RT_Iteration && !medians_.contains(name)) || median) {
        if (median) medians_.insert(name);
        times_[name] = run.GetAdjustedRealTime();
        counters_[name] = run.counters;
      }
    }
    ConsoleReporter::ReportRuns(reports);
  }

  [[nodiscard]] const double* time_of(const std::string& name) const {
    const auto found = times_.find(name);
    return found == times_.end() ? nullptr : &found->second;
  }
  [[nodiscard]] const double* counter_of(const std::string& name, const std::string& counter) const {
    const auto found = counters_.find(name);
    if (found == counters_.end()) return nullptr;
    const auto value = found->second.find(counter);
    return value == found->second.end() ? nullptr : &value->second.value;
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, benchmark::UserCounters> counters_;
  std::set<std::string> medians_;
};

void print_row(const std::string& measure, const std::string& figure, const std::string& target, const char* verdict,
               const std::string& detail = "") {
  std::printf("  %-68s %8s  %-9s %-7s %s\n", measure.c_str(), figure.c_str(), target.c_str(), verdict, detail.c_str());
}

// A ratio or a target to two decimals; a counter to three significant digits.
std::string fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}
// A time per call, in ns, as ns or µs.
std::string duration(double ns) {
  char text[32];
  if (ns < 1000) {
    std::snprintf(text, sizeof text, "%.1f ns", ns);
  } else {
    std::snprintf(text, sizeof text, "%.1f us", ns / 1000);
  }
  return text;
}
std::string general(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}

// Prints the table, and whether every target is met, every figure there and every export succeeded.
void print_table(const RecordingReporter& reporter) {
  bool all_met = true;
  std::printf("\nSummary\n");
  print_row("Measure", "Figure", "Target", "", "Detail");
  std::printf("  %s\n", std::string(110, '-').c_str());
  for (const auto& c : comparisons()) {
    const double* subject = reporter.time_of(c.subject);
    const double* reference = reporter.time_of(c.reference);
    const std::string title = c.title + (c.speed ? ", speed" : ", time");
    const std::string target = (c.speed ? ">= " : "<= ") + fixed(c.target);
    if (!subject || !reference) {
      print_row(title, "-", target, "NOT RUN");
      all_met = false;
      continue;
    }
    const double ratio = c.speed ? *reference / *subject : *subject / *reference;
    const bool met = c.speed ? ratio >= c.target : ratio <= c.target;
    all_met = all_met && met;
    print_row(title, "x " + fixed(ratio), target, met ? "met" : "MISSED",
              duration(*subject) + " vs " + duration(*reference));
  }
  for (const auto& l : limits()) {
    const double* value = reporter.counter_of(l.benchmark, l.counter);
    const std::string target = "<= " + general(l.maximum);
    if (!value) {
      print_row(l.title, "-", target, "NOT RUN");
      all_met = false;
      continue;
    }
    const bool met = *value <= l.maximum;
    all_met = all_met && met;
    print_row(l.title, general(*value), target, met ? "met" : "MISSED");
  }
  for (auto* measure : measures()) {
    for (const ExportCost& cost : measure()) {
      const bool met = cost.succeeded && (!cost.expected || *cost.expected == cost.commands);
      all_met = all_met && met;
      const char* verdict = !cost.succeeded ? "FAILED" : cost.expected ? (met ? "met" : "MISSED") : "";
      print_row(cost.call + ", commands", std::to_string(cost.commands),
                cost.expected ? "= " + std::to_string(*cost.expected) : "", verdict,
                std::to_string(cost.allocations) + " allocs; " + cost.codes);
    }
  }
  std::printf(all_met ? "All targets met.\n" : "Some targets missed, not run or failed.\n");
}

}  // namespace

bool compare_at_end(Comparison comparison) {
  comparisons().push_back(std::move(comparison));
  return true;
}
bool limit_at_end(Limit limit) {
  limits().push_back(std::move(limit));
  return true;
}
bool costs_at_end(std::vector<ExportCost> (*measure)()) {
  measures().push_back(measure);
  return true;
}

}  // namespace skf::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  skf::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  skf::bench::print_table(reporter);
  return 0;
}
