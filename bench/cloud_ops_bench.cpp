// Operations of the cloud drive client through the mock site of the tests,
// each against curl on the same mock in the same run (bench/cloud_ops_world.h).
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

namespace {

using vynbench::CloudOpsWorld;

constexpr uint64_t kTransferBytes = 200ull * 1024 * 1024;
constexpr uint64_t kChunk = 0x500000;
const WCHAR kFolder[] = L"/drives/D1/items/I-DOCS";

// The 200 MB source and its chunk files (for curl), made once.
struct Source {
    std::string path;
    std::vector<std::string> chunks;
};

const Source& TransferSource(CloudOpsWorld& world) {
    static Source source;
    if (!source.path.empty())
        return source;
    std::string block(kChunk, '\0');
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((i * 131 + i / 4096) % 251);
    source.path = world.Dir().file("upload.bin");
    std::ofstream all(source.path, std::ios::binary);
    for (uint64_t offset = 0; offset < kTransferBytes; offset += kChunk) {
        block[0] = static_cast<char>(offset / kChunk);
        all.write(block.data(), static_cast<std::streamsize>(block.size()));
        const std::string chunk = world.Dir().file("chunk" + std::to_string(offset / kChunk));
        std::ofstream(chunk, std::ios::binary)
            .write(block.data(), static_cast<std::streamsize>(block.size()));
        source.chunks.push_back(chunk);
    }
    return source;
}

int g_run = 0;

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
        state.PauseTiming();
        NewTransferRun(world, "");
        state.ResumeTiming();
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
        if (world.Curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                        R"({"item":{"@name.conflictBehavior":"replace"}})", sessionUrl},
                       &answer) != 0) {
            state.SkipWithError("curl could not create the session");
            return;
        }
        const std::string key = "\"uploadUrl\": \"";
        const size_t at = answer.find(key);
        if (at == std::string::npos) {
            state.SkipWithError("the session answer has no uploadUrl");
            return;
        }
        const std::string uploadUrl =
            answer.substr(at + key.size(), answer.find('"', at + key.size()) - at - key.size());
        std::vector<std::string> args;
        for (size_t i = 0; i < source.chunks.size(); ++i) {
            if (i > 0) {
                args.push_back("--next");
                const auto headers = world.CurlHeaders();
                args.insert(args.end(), headers.begin(), headers.end());
                args.push_back("-sS");
                args.push_back("--fail");
            }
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

const char kContent[] = R"("content":{"I-BIG":{"size":209715200}})";

void Ours_Download200MB(benchmark::State& state) {
    CloudOpsWorld& world = CloudOpsWorld::Get();
    if (!world.ok()) {
        state.SkipWithError(world.why().c_str());
        return;
    }
    const std::string folder = world.Dir().file("downloads");
    mkdir(folder.c_str(), 0700);
    world.File()->SetDownloadFolder(vyntest::Wide(folder).c_str());
    NewTransferRun(world, kContent);
    CloudItem* item = nullptr;
    for (auto _ : state) {
        if (world.File()->DownloadToFile(L"/drives/D1/items/I-BIG", 0, 0, &TakeSingleItemCallback,
                                         nullptr, &item, nullptr) != S_OK ||
            item == nullptr) {
            state.SkipWithError("the download failed");
            return;
        }
        state.PauseTiming();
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

} // namespace

BENCHMARK(Ours_Upload200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Curl_Upload200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Ours_Download200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Curl_Download200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    vynbench::PrintProcessors();
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios("Curl_", "curl", 18);
    benchmark::Shutdown();
    return 0;
}
