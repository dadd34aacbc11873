// The JSON item's parser and printer on a 50 MB folder listing of the kind
// the cloud client reads, against Python's json.loads and json.dumps on the
// same bytes in the same run. Python times itself (the median of five runs,
// without its start-up) and its times enter the report as manual times, so
// that the ratios come out of one reporter.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "net/jsonitem.h"

namespace {

std::string g_listing;
// Length of one print of the parsed listing, set by every Ours_Print iteration. Python_Print and
// the printed rates read it, so they depend on Ours_Print having run first, which its earlier
// registration in main provides.
size_t g_printedSize = 0;
// Python's median seconds for one parse and one print, filled by MeasurePython; both stay zero
// when Python could not be run.
double g_pythonParse = 0, g_pythonPrint = 0;

// A drive listing: one object per item, with nested references, hashes,
// dates, numbers and some non-ASCII names and escapes.
std::string MakeListing(size_t target) {
    // Items are appended into the "value" array until the text reaches target, so the result
    // overshoots target by up to one item plus the closing "]}". With target 0 the header alone
    // already passes the check, and the array stays empty.
    std::string text = "{\"@odata.context\":\"https://tenant.sharepoint.com/_api/v2.0/$metadata"
                       "#items\",\"value\":[";
    char item[2048];
    // i numbers the item and drives every varying field, so items differ; for i = 13 the month is
    // 1 + 13 % 12 = 2 and the hour is 13 % 24 = 13.
    for (unsigned i = 0; text.size() < target; ++i) {
        snprintf(item, sizeof item,
                 "%s{\"@odata.etag\":\"\\\"{%08X-1C2B-4D5E-8F90-%012X},%u\\\"\","
                 "\"createdDateTime\":\"2026-%02u-%02uT%02u:%02u:%02uZ\","
                 "\"id\":\"01ABCDEF%08XGHIJKLMNOPQRSTUV\",\"lastModifiedDateTime\":"
                 "\"2026-11-%02uT10:00:00Z\",\"name\":\"R\\u00e9sum\\u00e9 %u \xE6\x96\x87"
                 "\xE4\xBB\xB6.kaf\",\"size\":%u,\"webUrl\":\"https://tenant.sharepoint.com/"
                 "sites/team/Shared%%20Documents/folder/file%u.kaf\",\"cTag\":\"\\\"c:{%08X},"
                 "%u\\\"\",\"createdBy\":{\"user\":{\"email\":\"user%u@example.org\","
                 "\"id\":\"%08x-aaaa-bbbb-cccc-%012x\",\"displayName\":\"User %u\"}},"
                 "\"parentReference\":{\"driveType\":\"documentLibrary\",\"driveId\":"
                 "\"b!AbCdEfGhIjKlMnOpQrStUvWxYz0123456789\",\"id\":\"01PARENT%08X\","
                 "\"path\":\"/drive/root:/folder\"},\"file\":{\"mimeType\":"
                 "\"application/octet-stream\",\"hashes\":{\"quickXorHash\":"
                 "\"AAAAAAAAAAAAAAAAAAAAAAAAAAA=\"}},\"fileSystemInfo\":{\"createdDateTime\":"
                 "\"2026-01-01T00:00:00Z\"},\"shared\":{\"scope\":\"users\"},\"quota\":"
                 "[%u,%u.5,-%u,1.25e-7,true,false,null]}",
                 i == 0 ? "" : ",", i, i * 7919u, i % 50, 1 + i % 12, 1 + i % 28, i % 24, i % 60,
                 (i * 7) % 60, i, 1 + i % 28, i, 1000u + i * 37u, i, i, i % 9, i % 500, i, i,
                 i % 500, i, i * 3u, i, i);
        text += item;
    }
    // Closes the array and the outer object, so the text is one complete JSON document.
    text += "]}";
    return text;
}

// Each iteration parses the whole listing into a fresh item tree and releases it, so the time
// covers both building and freeing the tree.
void Ours_Parse(benchmark::State& state) {
    for (auto _ : state) {
        iVQJSONItem* item = nullptr;
        // A nonzero return is failure. The size is narrowed to uint32_t, so the listing must stay
        // under 4 GiB, which means VYN_JSON_BENCH_MB below 4096.
        if (ParseJson(g_listing.data(), static_cast<uint32_t>(g_listing.size()), &item) != 0) {
            state.SkipWithError("the listing did not parse");
            return;
        }
        item->Release();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_listing.size()));
}

// The tree is parsed once, outside the timed loop, so only printing is measured.
void Ours_Print(benchmark::State& state) {
    iVQJSONItem* item = nullptr;
    if (ParseJson(g_listing.data(), static_cast<uint32_t>(g_listing.size()), &item) != 0) {
        state.SkipWithError("the listing did not parse");
        return;
    }
    for (auto _ : state) {
        char* text = nullptr;
        // The callee allocates the text and ownership passes here; it is freed with free after its
        // length is taken.
        item->PrintUtf8(&text, FALSE);
        g_printedSize = strlen(text);
        free(text);
    }
    item->Release();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_printedSize));
}

// Python's own time for one run, entered as the iteration's time.
void PythonTime(benchmark::State& state, double seconds, size_t bytes) {
    // With manual time, each iteration reports Python's measured seconds instead of a clock
    // reading; the Python cases run exactly one iteration.
    for (auto _ : state)
        state.SetIterationTime(seconds);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
void Python_Parse(benchmark::State& state) {
    PythonTime(state, g_pythonParse, g_listing.size());
}
void Python_Print(benchmark::State& state) {
    PythonTime(state, g_pythonPrint, g_printedSize);
}

// Runs Python's json on the listing file; false when Python cannot be run.
bool MeasurePython(const std::string& path) {
    // The script is wrapped in single quotes, so it must contain none itself; the file path
    // becomes its sys.argv[1]. It prints the median load seconds, the median dump seconds and the
    // UTF-8 length of the dumped text. ensure_ascii=False keeps non-ASCII characters unescaped,
    // and the separators drop the spaces.
    const std::string command =
        "/usr/bin/python3 -c '"
        "import json, statistics, sys, time\n"
        "data = open(sys.argv[1], \"rb\").read()\n"
        "def median(f):\n"
        "    times = []\n"
        "    for _ in range(5):\n"
        "        t = time.perf_counter(); r = f(); times.append(time.perf_counter() - t)\n"
        "    return statistics.median(times), r\n"
        "p, value = median(lambda: json.loads(data))\n"
        "d, text = median(lambda: json.dumps(value, ensure_ascii=False, separators=(\",\", "
        "\":\")))\n"
        "print(p, d, len(text.encode()))\n"
        "' " +
        path;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return false;
    unsigned long printed = 0;
    const int read = fscanf(pipe, "%lf %lf %lu", &g_pythonParse, &g_pythonPrint, &printed);
    // True only when the process exits with status 0 and all three numbers were read.
    return pclose(pipe) == 0 && read == 3;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    size_t megabytes = 50;
    // The size is given in MiB; 50 gives 50 << 20 = 52,428,800 target bytes. Text that is not a
    // number gives 0, which yields a listing with an empty array.
    if (const char* size = getenv("VYN_JSON_BENCH_MB"))
        megabytes = strtoul(size, nullptr, 10);
    g_listing = MakeListing(megabytes << 20);
    // mkstemp overwrites the XXXXXX in place, so path holds the real name afterwards.
    char path[] = "/tmp/vyn-json-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 ||
        write(fd, g_listing.data(), g_listing.size()) != static_cast<ssize_t>(g_listing.size())) {
        fprintf(stderr, "cannot write the listing\n");
        return 1;
    }
    close(fd);
    // Python is measured before any benchmark runs, and the file is deleted right after, because
    // only Python reads it.
    const bool python = MeasurePython(path);
    unlink(path);
    printf("listing: %zu bytes; nproc: %ld\n", g_listing.size(), sysconf(_SC_NPROCESSORS_ONLN));

    benchmark::RegisterBenchmark("Ours_Parse", Ours_Parse)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Ours_Print", Ours_Print)->Unit(benchmark::kMillisecond);
    // The Python cases are registered only when measurement succeeded; without them, their rate
    // lines find no time and print nothing.
    if (python) {
        benchmark::RegisterBenchmark("Python_Parse", Python_Parse)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("Python_Print", Python_Print)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    } else {
        printf("python3 could not be run: no reference\n");
    }
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto times = reporter.Times();
    // The times are divided by 1e3 and so treated as milliseconds; 52,428,800 bytes in 250 ms
    // gives 52.43 / 0.25 = 209.7 MB/s. Missing or zero times print nothing.
    auto rate = [&](const char* name, size_t bytes) {
        const auto found = times.find(name);
        if (found != times.end() && found->second > 0)
            printf("%-13s %8.1f MB/s\n", name, bytes / 1e6 / (found->second / 1e3));
    };
    rate("Ours_Parse", g_listing.size());
    rate("Python_Parse", g_listing.size());
    rate("Ours_Print", g_printedSize);
    rate("Python_Print", g_printedSize);
    reporter.PrintRatios("Python_", "python", 6);
    benchmark::Shutdown();
    return 0;
}
