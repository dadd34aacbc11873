// What the benchmarks over many items share: the count the VYN_BENCH_ITEMS
// variable asks for, the items' names, and a field of /proc/self/status.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace vynbench {

// VYN_BENCH_ITEMS, at least one; the default without it.
inline int BenchItems(int byDefault) {
    const char* text = getenv("VYN_BENCH_ITEMS");
    const int count = text != nullptr ? atoi(text) : byDefault;
    return count > 0 ? count : 1;
}

// The name of item i of `count`: distinct names in a scattered order, five kinds.
inline std::string BenchItemName(int i, int count) {
    static const char* const kSuffixes[] = {"txt", "pdf", "docx", "png", "csv"};
    char name[48];
    snprintf(name, sizeof name, "item-%06d.%s", (i * 7919) % count, kSuffixes[i % 5]);
    return name;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
inline long ProcStatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::string wanted = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(wanted, 0) == 0)
            return atol(line.c_str() + wanted.size());
    return -1;
}

} // namespace vynbench
