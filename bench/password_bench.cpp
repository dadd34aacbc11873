// Rating a long pasted password, as the secure edit does on every keystroke,
// under the policy rule and the entropy rule. The references, measured in the
// same run: the rating of a 16-character password, and one plain pass over
// the same 1,000 characters (their character classes summed). Two texts: 1,000
// printable ASCII characters (many repeats), and 1,000 different characters
// (the worst case of the repeat scan).
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "personal/PasswordRules.h"
#include "personal/internal/passwordrules.h"

namespace {

// Seed 7 makes the text the same on every run. 33 + r % 94 covers codes 33 to 126, so 1,000
// characters drawn from 94 values repeat many times.
std::wstring Printable(size_t length) {
    std::mt19937 generator(7);
    std::wstring text(length, L' ');
    for (auto& c : text)
        c = static_cast<WCHAR>(33 + generator() % 94);
    return text;
}

// Codes 0x4E00 to 0x51E7 for 1,000 characters, so no character occurs twice.
std::wstring AllDifferent(size_t length) {
    std::wstring text(length, L' ');
    for (size_t i = 0; i < length; ++i)
        text[i] = static_cast<WCHAR>(0x4E00 + i); // CJK ideographs, one each
    return text;
}

// Each text is built once, on the first call. 0 selects the printable text, 1 the all-different
// text, and any other value the 16-character one. Because it uses the same seed, the short text is
// the first 16 characters of the printable one.
const std::wstring& Text(int which) {
    static const std::wstring printable = Printable(1000), different = AllDifferent(1000),
                              shortOne = Printable(16);
    return which == 0 ? printable : which == 1 ? different : shortOne;
}

// Only the first field changes between rules. The policy benchmarks pass 1 and the entropy ones
// pass 0; every other field is the same for both.
PasswordPolicyRecord Record(uint32_t kind) {
    return PasswordPolicyRecord{{kind, 80, 6, 100, 1, 5, 1, 5, 1, 5, 1, 5}};
}

// The text and the record are prepared outside the timed loop. DoNotOptimize keeps the rating from
// being removed.
void Rate(benchmark::State& state, uint32_t kind, int which) {
    const std::wstring& text = Text(which);
    const PasswordPolicyRecord record = Record(kind);
    for (auto _ : state) {
        uint32_t level = 0;
        RatePasswordStrength(text.data(), static_cast<uint32_t>(text.size()), &record, &level);
        benchmark::DoNotOptimize(level);
    }
}

// One linear pass that sums each character's class. It is the floor that the long ratings are
// compared against.
void PlainPass(benchmark::State& state, int which) {
    const std::wstring& text = Text(which);
    for (auto _ : state) {
        uint32_t sum = 0;
        for (WCHAR c : text)
            sum += PasswordCharClass(c);
        benchmark::DoNotOptimize(sum);
    }
}

void Ours_PolicyPrintable(benchmark::State& state) {
    Rate(state, 1, 0);
}
void Ours_PolicyDifferent(benchmark::State& state) {
    Rate(state, 1, 1);
}
void Ours_EntropyPrintable(benchmark::State& state) {
    Rate(state, 0, 0);
}
void Ours_EntropyDifferent(benchmark::State& state) {
    Rate(state, 0, 1);
}
void Short16_Policy(benchmark::State& state) {
    Rate(state, 1, 2);
}
void Short16_Entropy(benchmark::State& state) {
    Rate(state, 0, 2);
}
void Pass_Printable(benchmark::State& state) {
    PlainPass(state, 0);
}
void Pass_Different(benchmark::State& state) {
    PlainPass(state, 1);
}

BENCHMARK(Ours_PolicyPrintable)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ours_PolicyDifferent)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ours_EntropyPrintable)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ours_EntropyDifferent)->Unit(benchmark::kMicrosecond);
BENCHMARK(Short16_Policy)->Unit(benchmark::kMicrosecond);
BENCHMARK(Short16_Entropy)->Unit(benchmark::kMicrosecond);
BENCHMARK(Pass_Printable)->Unit(benchmark::kMicrosecond);
BENCHMARK(Pass_Different)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::map<std::string, double> times = reporter.Times();
    // A benchmark that did not run, for example one excluded by a filter, reads as 0. The check
    // below skips its row.
    auto time = [&](const char* name) {
        const auto found = times.find(name);
        return found != times.end() ? found->second : 0.0;
    };
    printf("\nnproc: %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
    // Each row pairs a 1,000-character rating with the plain pass over the same text and the
    // 16-character rating under the same rule.
    const struct {
        const char *ours, *rule, *text, *pass, *shortOne;
    } rows[] = {
        {"Ours_PolicyPrintable", "policy", "printable", "Pass_Printable", "Short16_Policy"},
        {"Ours_PolicyDifferent", "policy", "different", "Pass_Different", "Short16_Policy"},
        {"Ours_EntropyPrintable", "entropy", "printable", "Pass_Printable", "Short16_Entropy"},
        {"Ours_EntropyDifferent", "entropy", "different", "Pass_Different", "Short16_Entropy"},
    };
    for (const auto& row : rows) {
        // For example, 50 us for ours against 2 us for the pass prints a ratio of 25.0.
        const double ours = time(row.ours), pass = time(row.pass), shortOne = time(row.shortOne);
        if (ours <= 0 || pass <= 0 || shortOne <= 0)
            continue;
        // Times are in the benchmarks' unit, microseconds.
        printf("%-7s 1,000 %-9s: %8.1f us; ours/plain pass time ratio: %7.1f; ours/16-char "
               "rating time ratio: %6.1f\n",
               row.rule, row.text, ours, ours / pass, ours / shortOne);
    }
    benchmark::Shutdown();
    return 0;
}
