// Operations of the cloud drive client through the mock site of the tests,
// each against curl on the same mock in the same run (bench/cloud_ops_world.h).
//
// A listing of 10,000 items that the site sends in 200 pages of 50:
//   Ours:    the client's ListChildren, following every next link, reading
//            every page into item records and putting them into the cache.
//   Curl:    one curl process fetching the same 200 page URLs over one
//            connection (the URLs known beforehand, nothing read).
//   CurlJq:  a shell loop that pages through the next links as a script
//            would: curl for each page and jq to count its items and pick
//            the next link.
//
// Transfers of 200 MB (209,715,200 bytes):
//   Upload:   the client's UploadFile (a session and 40 chunks of 5 MiB read
//             from the file) against curl creating the same session and then
//             PUTting the same 40 ranges in one process (the source cut into
//             chunk files beforehand, outside the timing).
//   Download: the client's DownloadToFile against `curl -o` of the same
//             content URL.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/cloud_ops_world.h"
#include "bench/ratio_reporter.h"
#include "tests/support/process.h"

namespace {

using vynbench::CloudOpsWorld;

// 209,715,200 bytes; with kChunk at 5,242,880 bytes it splits into exactly 40 chunks, and the
// last, chunk 39, covers bytes 204,472,320 to 209,715,199.
constexpr uint64_t kTransferBytes = 200ull * 1024 * 1024;
constexpr uint64_t kChunk = 0x500000;
// Both upload benchmarks target this folder item; curl's session URL below names the same I-DOCS
// and file name.
const WCHAR kFolder[] = L"/drives/D1/items/I-DOCS";

// The 200 MB source and its chunk files (for curl), made once.
struct Source {
    // The full file's path and the chunk files in order, chunk i holding bytes i*kChunk onward of
    // that file.
    std::string path;
    std::vector<std::string> chunks;
};

// Built once into a static: later calls return at once because path is set; each benchmark calls
// it before its timed loop, so making 200 MB of files is never timed.
const Source& TransferSource(CloudOpsWorld& world) {
    static Source source;
    if (!source.path.empty())
        return source;
    std::string block(kChunk, '\0');
    // A fixed pattern of byte values 0 to 250, the same on every run.
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((i * 131 + i / 4096) % 251);
    source.path = world.Dir().file("upload.bin");
    std::ofstream all(source.path, std::ios::binary);
    for (uint64_t offset = 0; offset < kTransferBytes; offset += kChunk) {
        // Only the first byte differs between chunks (the index 0 to 39), and the same block goes
        // both into the full file and into its own chunk file, so chunk file i matches the range
        // curl later claims for it.
        block[0] = static_cast<char>(offset / kChunk);
        all.write(block.data(), static_cast<std::streamsize>(block.size()));
        const std::string chunk = world.Dir().file("chunk" + std::to_string(offset / kChunk));
        std::ofstream(chunk, std::ios::binary)
            .write(block.data(), static_cast<std::streamsize>(block.size()));
        source.chunks.push_back(chunk);
    }
    return source;
}

// Each transfer plan gets a new run name, bench-1, bench-2 and so on.
int g_run = 0;

// Extra members follow the run member, so with kContent the plan reads
// {"run":"bench-3","content":...}; both logs are removed so each run starts with none left over.
void NewTransferRun(CloudOpsWorld& world, const std::string& members) {
    world.Plan("transfer", "{\"run\":\"bench-" + std::to_string(++g_run) + "\"" +
                               (members.empty() ? "" : "," + members) + "}");
    std::remove(world.Work().file("requests.jsonl").c_str());
    std::remove(world.Work().file("transfers.jsonl").c_str());
}

void Ours_Upload200MB(benchmark::State& state) {
    CloudOpsWorld& world = CloudOpsWorld::Get();
    if (!world.ok()) {
        state.SkipWithError(world.why().c_str());
        return;
    }
    const Source& source = TransferSource(world);
    const std::wstring path = vyntest::Wide(source.path);
    for (auto _ : state) {
        // Planning and log removal are paused, so only the upload itself is timed.
        state.PauseTiming();
        NewTransferRun(world, "");
        state.ResumeTiming();
        // The client uploads the whole file as one call; any result other than S_OK stops the
        // benchmark.
        if (world.File()->UploadFile(path.c_str(), kFolder, L"upload.bin", TRUE, nullptr, nullptr,
                                     nullptr, nullptr) != S_OK) {
            state.SkipWithError("the upload failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferBytes));
}

void Curl_Upload200MB(benchmark::State& state) {
    CloudOpsWorld& world = CloudOpsWorld::Get();
    if (!world.ok()) {
        state.SkipWithError(world.why().c_str());
        return;
    }
    const Source& source = TransferSource(world);
    const std::string sessionUrl =
        world.Origin() + "/_api/v2.0/drives/D1/items/I-DOCS:/upload.bin:/createUploadSession";
    for (auto _ : state) {
        state.PauseTiming();
        NewTransferRun(world, "");
        state.ResumeTiming();
        std::string answer;
        // The session is created as the client's upload would replace an existing file, and curl's
        // output is kept in answer.
        if (world.Curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                        R"({"item":{"@name.conflictBehavior":"replace"}})", sessionUrl},
                       &answer) != 0) {
            state.SkipWithError("curl could not create the session");
            return;
        }
        // The uploadUrl is found by plain text search with ": " after the name, as the mock
        // prints; it runs to the next quote, and without one find gives npos and substr takes the
        // rest of the answer.
        const std::string key = "\"uploadUrl\": \"";
        const size_t at = answer.find(key);
        if (at == std::string::npos) {
            state.SkipWithError("the session answer has no uploadUrl");
            return;
        }
        const std::string uploadUrl =
            answer.substr(at + key.size(), answer.find('"', at + key.size()) - at - key.size());
        std::vector<std::string> args;
        // All 40 chunks go in one curl command; --next starts a new transfer that does not keep
        // earlier options, so each one after the first repeats the world's headers, -sS and
        // --fail.
        for (size_t i = 0; i < source.chunks.size(); ++i) {
            if (i > 0) {
                args.push_back("--next");
                const auto headers = world.CurlHeaders();
                args.insert(args.end(), headers.begin(), headers.end());
                args.push_back("-sS");
                args.push_back("--fail");
            }
            // Chunk 1, for example, sends Content-Range: bytes 5242880-10485759/209715200 from its
            // chunk file.
            const uint64_t first = i * kChunk;
            args.insert(args.end(), {"-o", "/dev/null", "-H",
                                     "Content-Range: bytes " + std::to_string(first) + "-" +
                                         std::to_string(first + kChunk - 1) + "/" +
                                         std::to_string(kTransferBytes),
                                     "-T", source.chunks[i], uploadUrl});
        }
        if (world.Curl(args) != 0) {
            state.SkipWithError("curl's upload failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferBytes));
}

// The plan makes I-BIG exactly kTransferBytes long, so the bytes counted per iteration match what
// is downloaded.
const char kContent[] = R"("content":{"I-BIG":{"size":209715200}})";

void Ours_Download200MB(benchmark::State& state) {
    CloudOpsWorld& world = CloudOpsWorld::Get();
    if (!world.ok()) {
        state.SkipWithError(world.why().c_str());
        return;
    }
    const std::string folder = world.Dir().file("downloads");
    // mkdir's failure on an existing folder is ignored; the transfer plan is made once before the
    // loop, not per iteration as in the uploads.
    mkdir(folder.c_str(), 0700);
    world.File()->SetDownloadFolder(vyntest::Wide(folder).c_str());
    NewTransferRun(world, kContent);
    CloudItem* item = nullptr;
    for (auto _ : state) {
        // The item comes back through TakeSingleItemCallback into item; a null item counts as a
        // failure just like a result other than S_OK.
        if (world.File()->DownloadToFile(L"/drives/D1/items/I-BIG", 0, 0, &TakeSingleItemCallback,
                                         nullptr, &item, nullptr) != S_OK ||
            item == nullptr) {
            state.SkipWithError("the download failed");
            return;
        }
        state.PauseTiming();
        // The item's webUrl is removed as a local file path, while the timer is paused, before the
        // record is freed.
        std::remove(vyntest::Narrow(item->webUrl).c_str());
        FreeCloudItem(item);
        item = nullptr;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferBytes));
}

void Curl_Download200MB(benchmark::State& state) {
    CloudOpsWorld& world = CloudOpsWorld::Get();
    if (!world.ok()) {
        state.SkipWithError(world.why().c_str());
        return;
    }
    // Same plan as Ours_Download200MB; curl's file is removed between iterations with the timer
    // paused.
    NewTransferRun(world, kContent);
    const std::string target = world.Dir().file("curl-download.bin");
    for (auto _ : state) {
        if (world.Curl(
                {"-o", target, world.Origin() + "/_api/v2.0/drives/D1/items/I-BIG/content"}) != 0) {
            state.SkipWithError("curl's download failed");
            return;
        }
        state.PauseTiming();
        std::remove(target.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferBytes));
}

constexpr unsigned kListItems = 10000;
// 10,000 items at 50 a page is the 200 pages the curl loop below builds URLs for.
constexpr unsigned kListPage = 50;
const WCHAR kListFolder[] = L"/drives/D1/items/I-LIST";
// These properties go into the first page's $select; later page URLs carry only the skiptoken.
const char kSelect[] = "id,name,webUrl,createdBy,lastModifiedBy,createdDateTime,"
                       "lastModifiedDateTime,size,childCount,folder,user,displayName,shared,"
                       "parentReference,publication";

// The items are freed at once and only their number is stored, through userData, into a uint32_t.
void CountItems(void* userData, iVQCloudRequestResult* result) {
    uint32_t count = 0;
    CloudItem** items = nullptr;
    if (SUCCEEDED(result->GetItems(&count, &items)))
        FreeCloudItemArray(items, count);
    *static_cast<uint32_t*>(userData) = count;
}

// The folder's 10,000 items in pages of 50; false (with the reason given to
// the state) when the world is not there.
bool PlanListing(benchmark::State& state, CloudOpsWorld& world) {
    if (!world.ok()) {
        state.SkipWithError(world.why().c_str());
        return false;
    }
    // The plan asks the mock for {"I-LIST":{"count":10000,"page":50}}.
    world.Plan("children", "{\"I-LIST\":{\"count\":" + std::to_string(kListItems) +
                               ",\"page\":" + std::to_string(kListPage) + "}}");
    return true;
}

std::string FirstPageUrl(CloudOpsWorld& world) {
    return world.Origin() + "/_api/v2.0/drives/D1/items/I-LIST/children?$select=" + kSelect;
}

void Ours_List10000In200Pages(benchmark::State& state) {
    CloudOpsWorld& world = CloudOpsWorld::Get();
    if (!PlanListing(state, world))
        return;
    for (auto _ : state) {
        state.PauseTiming();
        // Only the request log is removed here, paused; no transfer run is planned for listings.
        std::remove(world.Work().file("requests.jsonl").c_str());
        state.ResumeTiming();
        uint32_t count = 0;
        // A run passes only when ListChildren returns S_OK and the callback left 10,000 in count.
        if (world.File()->ListChildren(kListFolder, &CountItems, nullptr, &count, FALSE) != S_OK ||
            count != kListItems) {
            state.SkipWithError("the listing failed");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kListItems));
}

void Curl_List10000In200Pages(benchmark::State& state) {
    CloudOpsWorld& world = CloudOpsWorld::Get();
    if (!PlanListing(state, world))
        return;
    // -g stops curl from globbing braces and brackets in the URLs; the loop adds 199 URLs with
    // skiptokens 50, 100, up to 9950, so with the first there are 200.
    std::vector<std::string> args = {"-g", FirstPageUrl(world)};
    const std::string next = world.Origin() + "/_api/v2.0/drives/D1/items/I-LIST/children";
    for (unsigned start = kListPage; start < kListItems; start += kListPage)
        args.push_back(next + "?$skiptoken=" + std::to_string(start));
    for (auto _ : state) {
        state.PauseTiming();
        std::remove(world.Work().file("requests.jsonl").c_str());
        state.ResumeTiming();
        std::string pages;
        if (world.Curl(args, &pages) != 0) {
            state.SkipWithError("curl's listing failed");
            return;
        }
        // Counting the items is paused, so only the fetching is timed.
        state.PauseTiming();
        size_t items = 0;
        // Every item has one "name" member (the mock prints ": " after names).
        for (size_t at = pages.find("\"name\": "); at != std::string::npos;
             at = pages.find("\"name\": ", at + 1))
            ++items;
        state.ResumeTiming();
        if (items != kListItems) {
            state.SkipWithError("curl's pages did not hold every item");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kListItems));
}

void CurlJq_List10000In200Pages(benchmark::State& state) {
    CloudOpsWorld& world = CloudOpsWorld::Get();
    if (!PlanListing(state, world))
        return;
    // Without jq the loop script cannot run, so the benchmark is skipped.
    if (!vyntest::HaveProgram("jq")) {
        state.SkipWithError("jq is not installed");
        return;
    }
    // $1 the first page, then curl's options; prints the items counted.
    const std::string script =
        "url=$1; shift; n=0\n"
        "while [ -n \"$url\" ]; do\n"
        "  page=$(curl -sS --fail -g \"$@\" \"$url\") || exit 1\n"
        "  read -r count url < <(printf '%s' \"$page\" |\n"
        "    jq -r '\"\\(.value | length) \\(.\"@odata.nextLink\" // \"\")\"') || exit 1\n"
        "  n=$((n + count))\n"
        "done\n"
        "echo \"$n\"\n";
    // bash gets the script, "bash" as $0, the first page URL as $1 and then the headers, which the
    // script passes to every curl as "$@" after shift; it stops when jq prints an empty next link,
    // and a curl or jq failure exits 1.
    std::vector<std::string> argv = {"bash", "-c", script, "bash", FirstPageUrl(world)};
    const auto headers = world.CurlHeaders();
    argv.insert(argv.end(), headers.begin(), headers.end());
    for (auto _ : state) {
        state.PauseTiming();
        std::remove(world.Work().file("requests.jsonl").c_str());
        state.ResumeTiming();
        const vyntest::ProcessResult result = vyntest::RunProgram(argv);
        // The script must exit 0 and print exactly 10000 and a newline.
        if (result.exitCode != 0 || result.output != std::to_string(kListItems) + "\n") {
            state.SkipWithError(("the curl and jq loop failed: " + result.output).c_str());
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kListItems));
}

} // namespace

// Real time is used because much of the work runs in curl, bash, jq and the mock rather than in
// this process; the curl and jq loop, which starts a curl and a jq per page, runs once.
BENCHMARK(Ours_List10000In200Pages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(Curl_List10000In200Pages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(CurlJq_List10000In200Pages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(Ours_Upload200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Curl_Upload200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Ours_Download200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Curl_Download200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    vynbench::PrintProcessors();
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios("Curl_", "curl", 24);
    reporter.PrintRatios("CurlJq_", "curl+jq", 24);
    // The first line of /proc/loadavg is printed as read; fgets keeps its newline, so the format
    // adds none.
    if (FILE* load = fopen("/proc/loadavg", "r")) {
        char line[128] = {};
        if (fgets(line, sizeof line, load) != nullptr)
            printf("load average: %s", line);
        fclose(load);
    }
    benchmark::Shutdown();
    return 0;
}
