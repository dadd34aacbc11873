// A console reporter that also keeps each benchmark's time per iteration (the
// median when the program runs with --benchmark_repetitions), so that a
// benchmark program can print how our code compares with its reference once
// every benchmark has run.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace vynbench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians_[name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration)
                times_[name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The time of each benchmark by name: its median where there is one.
    std::map<std::string, double> Times() const {
        std::map<std::string, double> times = times_;
        for (const auto& median : medians_)
            times[median.first] = median.second;
        return times;
    }

    // One line for every "Ours_<x>" whose reference "<referencePrefix><x>" ran:
    // "<x> ours/<referenceName> time ratio: <r>", x padded to nameWidth.
    void PrintRatios(const char* referencePrefix, const char* referenceName, int nameWidth) const {
        const std::map<std::string, double> times = Times();
        for (const auto& entry : times) {
            const std::string& name = entry.first;
            if (name.rfind("Ours_", 0) != 0)
                continue;
            const auto other = times.find(referencePrefix + name.substr(5));
            if (other == times.end() || other->second <= 0)
                continue;
            printf("%-*s ours/%s time ratio: %.2f\n", nameWidth, name.substr(5).c_str(),
                   referenceName, entry.second / other->second);
        }
    }

private:
    std::map<std::string, double> times_, medians_;
};

} // namespace vynbench
