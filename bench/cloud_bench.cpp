// Reading a folder listing of 10,000 items that the site sends in 200 pages:
// every page through the listing reader into item records, the pages' items
// gathered into one collection and put into a listing cache. The reference is
// Python's json.loads of the same 200 pages, timed by Python itself in the same
// run (the median of five runs, without its start-up) and entered as a manual
// time, so that the ratio comes out of one reporter.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "cloud/cloudreaders.h"

namespace {

// 200 pages of 50 items make the 10,000 items that the Python script asserts and that
// Ours_ListingIntoCache requires of its collection.
constexpr unsigned kPages = 200;
constexpr unsigned kPerPage = 50;

// main fills the pages, their byte total and the Python median before registering any benchmark;
// the benchmark functions only read them.
std::vector<std::string> g_pages;
size_t g_bytes = 0;
// In seconds, as Python prints perf_counter differences and as SetIterationTime takes them.
double g_python = 0;

// One page of a document library's listing, with the properties the client
// asks the site for, and the link to the next page except on the last.
std::string MakePage(unsigned page) {
    std::string text = "{\"@odata.context\":\"https://contoso.sharepoint.com/_api/v2.0/$metadata"
                       "#items\",\"value\":[";
    // One item must fit in 2048 bytes; snprintf cuts a longer one short rather than writing past
    // the buffer.
    char item[2048];
    for (unsigned n = 0; n < kPerPage; ++n) {
        // Items are numbered across pages, so page 3, n 4 gives i = 154, and every id, name and
        // file link in the listing differs.
        const unsigned i = page * kPerPage + n;
        // The first item of a page has no leading comma; every tenth item also carries a folder
        // member and every seventh a shared member, and %% in the format writes a single percent
        // sign.
        snprintf(item, sizeof item,
                 "%s{\"id\":\"01ABCDEF%08XGHIJKLMNOPQRSTUV\",\"name\":\"R\\u00e9sum\\u00e9 %u "
                 "\xE6\x96\x87\xE4\xBB\xB6.kaf\",\"webUrl\":\"https://contoso.sharepoint.com/"
                 "sites/team/Shared%%20Documents/Folder/file%u.kaf\",\"createdBy\":{\"user\":"
                 "{\"email\":\"user%u@contoso.com\",\"displayName\":\"User %u\"}},"
                 "\"lastModifiedBy\":{\"user\":{\"displayName\":\"Editor %u\"}},"
                 "\"createdDateTime\":\"2026-%02u-%02uT%02u:%02u:%02uZ\","
                 "\"lastModifiedDateTime\":\"2026-11-%02uT10:00:00.%03uZ\",\"size\":%u,"
                 "%s\"parentReference\":{\"driveType\":\"documentLibrary\",\"driveId\":"
                 "\"b!AbCdEfGhIjKlMnOpQrStUvWxYz0123456789\",\"id\":\"01PARENTFOLDER\","
                 "\"path\":\"/drives/b!AbCdEfGhIjKlMnOpQrStUvWxYz0123456789/root:/Folder\"}%s}",
                 n == 0 ? "" : ",", i, i, i, i % 500, i % 500, i % 40, 1 + i % 12, 1 + i % 28,
                 i % 24, i % 60, (i * 7) % 60, 1 + i % 28, i % 1000, 1000u + i * 37u,
                 i % 10 == 0 ? "\"folder\":{\"childCount\":4}," : "",
                 i % 7 == 0 ? ",\"shared\":{\"scope\":\"users\"}" : "");
        text += item;
    }
    text += "]";
    // Only pages before the last get a next link, so page 199 ends right after the array; the
    // skiptoken holds the index of the next page's first item, 50 on page 0.
    if (page + 1 < kPages) {
        snprintf(item, sizeof item,
                 ",\"@odata.nextLink\":\"https://contoso.sharepoint.com/_api/v2.0/drives/"
                 "b!AbCdEfGhIjKlMnOpQrStUvWxYz0123456789/items/01PARENTFOLDER/children?"
                 "$skiptoken=Paged%%3dTRUE%%26p_ID%%3d%u\"",
                 (page + 1) * kPerPage);
        text += item;
    }
    text += "}";
    return text;
}

void Ours_ListingIntoCache(benchmark::State& state) {
    for (auto _ : state) {
        // A new cache each iteration means every put meets an empty cache rather than the previous
        // iteration's entry.
        ListingCache cache;
        std::vector<CloudItem*> collection;
        // Reserving room for all 10,000 pointers keeps the inserts below from reallocating inside
        // the timed loop.
        collection.reserve(kPages * kPerPage);
        for (const std::string& page : g_pages) {
            CloudItem** items = nullptr;
            uint32_t count = 0;
            WCHAR* next = nullptr;
            // The reader hands back an array of item pointers, its count and the next link; the
            // array and the link are freed right after, while the item records stay in the
            // collection until they are freed below.
            if (ReadCloudListing(page.data(), static_cast<uint32_t>(page.size()), &items, &count,
                                 &next, FALSE) != S_OK) {
                state.SkipWithError("a page did not read");
                return;
            }
            collection.insert(collection.end(), items, items + count);
            free(items);
            free(next);
        }
        // A collection short of 10,000 items counts as a failure just like a failed put, so a
        // reported time always stands for the whole listing.
        if (collection.size() != kPages * kPerPage ||
            ListingCachePut(&cache, L"https://contoso.sharepoint.com/_api/v2.0/drives/b!x/items/F",
                            collection.data(), static_cast<uint32_t>(collection.size()),
                            TRUE) != S_OK) {
            state.SkipWithError("the listing was not cached");
            return;
        }
        // The items are freed inside the timed loop, after ListingCachePut, and the cache ends
        // with the iteration's scope.
        for (CloudItem* item : collection)
            FreeCloudItem(item);
    }
    // Items and bytes are per iteration times its count: one iteration is 10,000 items and g_bytes
    // bytes.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPages * kPerPage));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}

// Each iteration reports Python's median as its manual time, so the reporter holds it like any
// measured time; main registers it with one iteration.
void Python_ListingIntoCache(benchmark::State& state) {
    for (auto _ : state)
        state.SetIterationTime(g_python);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPages * kPerPage));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}

// Python's json.loads of every page, one page a line in the file; false when
// Python cannot be run.
bool MeasurePython(const std::string& path) {
    // The page file is passed as sys.argv[1] after the quoted program; splitting on newlines gives
    // one page each because MakePage writes no newline and main puts one between pages; five timed
    // passes give a median, and the assert makes Python exit non-zero unless 10,000 items were
    // read.
    const std::string command = "/usr/bin/python3 -c '"
                                "import json, statistics, sys, time\n"
                                "pages = open(sys.argv[1], \"rb\").read().split(b\"\\n\")\n"
                                "times = []\n"
                                "for _ in range(5):\n"
                                "    t = time.perf_counter()\n"
                                "    values = [json.loads(p) for p in pages]\n"
                                "    times.append(time.perf_counter() - t)\n"
                                "assert sum(len(v[\"value\"]) for v in values) == 10000\n"
                                "print(statistics.median(times))\n"
                                "' " +
                                path;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return false;
    // Both are needed: a zero exit status shows the assert held, and one number read shows the
    // median arrived.
    const int read = fscanf(pipe, "%lf", &g_python);
    return pclose(pipe) == 0 && read == 1;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The pages are joined with a newline between each two and none after the last, which gives
    // Python exactly 200 lines.
    std::string all;
    for (unsigned page = 0; page < kPages; ++page) {
        g_pages.push_back(MakePage(page));
        g_bytes += g_pages.back().size();
        all += g_pages.back();
        if (page + 1 < kPages)
            all += '\n';
    }
    // mkstemp replaces the Xs with a unique name and opens the file; it is unlinked once Python
    // has read it.
    char path[] = "/tmp/vyn-cloud-bench-XXXXXX";
    const int fd = mkstemp(path);
    // A failed open or a short write ends the program with 1 before any benchmark runs.
    if (fd < 0 || write(fd, all.data(), all.size()) != static_cast<ssize_t>(all.size())) {
        fprintf(stderr, "cannot write the pages\n");
        return 1;
    }
    close(fd);
    const bool python = MeasurePython(path);
    unlink(path);
    printf("listing: %u items in %u pages, %zu bytes\n", kPages * kPerPage, kPages, g_bytes);
    vynbench::PrintProcessors();

    // Registering at run time lets the Python benchmark be left out when python3 could not be run,
    // and then no Python ratio can be printed.
    benchmark::RegisterBenchmark("Ours_ListingIntoCache", Ours_ListingIntoCache)
        ->Unit(benchmark::kMillisecond);
    if (python)
        benchmark::RegisterBenchmark("Python_ListingIntoCache", Python_ListingIntoCache)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    else
        printf("python3 could not be run: no reference\n");
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios("Python_", "python json.loads", 16);
    benchmark::Shutdown();
    return 0;
}
