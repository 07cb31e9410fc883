#pragma once
// A console reporter that also keeps each median's µs per item, for a benchmark's summary of ratios.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace ploven::bench {

/// Prints as the console reporter does and keeps the µs per item (real time) of every median that counted
/// items, under the run's name without its repetition part: "BM_EngineChain/lifecycle:1/real_time".
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.aggregate_name != "median") continue;
      const auto items = run.counters.find("items_per_second");
      if (items == run.counters.end() || items->second.value <= 0) continue;
      std::string name = run.run_name.str();
      if (const auto at = name.find("/repeats:"); at != std::string::npos) name.erase(at, name.find('/', at + 1) - at);
      us_per_item_[name] = 1e6 / items->second.value;
    }
  }

 protected:
  /// The µs per item of the median named `name`, or null when there was none.
  const double* us_per_item(const std::string& name) const {
    const auto found = us_per_item_.find(name);
    return found == us_per_item_.end() ? nullptr : &found->second;
  }

 private:
  std::map<std::string, double> us_per_item_;
};

}  // namespace ploven::bench
