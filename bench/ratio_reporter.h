// A console reporter that also keeps each benchmark's time per iteration (the
// median when the program runs with --benchmark_repetitions), so that a
// benchmark program can print how our code compares with its reference once
// every benchmark has run.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace vynbench {

// Prints the online processors and those the run may use (what `nproc`
// prints: fewer when the run is started under taskset).
inline void PrintProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int usable = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
    printf("nproc: %d usable of %ld online\n", usable, sysconf(_SC_NPROCESSORS_ONLN));
}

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
