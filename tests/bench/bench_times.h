// Which time stands for a benchmark in a ratio: the median of its repetitions when it was
// repeated, else the median of its runs. Aggregate rows other than the median (mean, standard
// deviation, coefficient of variation) are never taken for a time.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct TimedRow {
    std::string name;
    bool aggregate = false;
    std::string aggregate_name;  // "mean", "median", "stddev", "cv", ... for aggregate rows
    double time = 0;
};

class BenchTimes {
  public:
    void add(const TimedRow& row) {
        if (row.aggregate) {
            if (row.aggregate_name == "median") medians_[row.name] = row.time;
        } else {
            runs_[row.name].push_back(row.time);
        }
    }

    std::optional<double> time_of(const std::string& name) const {
        if (auto it = medians_.find(name); it != medians_.end()) return it->second;
        auto it = runs_.find(name);
        if (it == runs_.end() || it->second.empty()) return std::nullopt;
        auto times = it->second;
        std::sort(times.begin(), times.end());
        const size_t mid = times.size() / 2;
        return times.size() % 2 ? times[mid] : (times[mid - 1] + times[mid]) / 2;
    }

  private:
    std::map<std::string, double> medians_;
    std::map<std::string, std::vector<double>> runs_;
};

}  // namespace bench
