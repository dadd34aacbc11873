// The compound-file engine against libgsf's compound-file reader and writer,
// measured in the same run: writing and reading one 100 MB stream, and writing
// and reading 10,000 small streams, in files of 4096-byte sectors (the
// container's layout) inside a private temporary directory that is removed at
// the end. Prints the time ratio ours/libgsf for each pair. Also opening
// those two files read-only and for writing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gsf/gsf.h>

#include "bench/ratio_reporter.h"
#include "runtime/status.h"
#include "storage/cfapi.h"

namespace {

// 100,000,000 bytes written in 1,048,576-byte pieces: 95 full pieces and a last one of 100,000,000
// − 99,614,720 = 385,280 bytes.
constexpr size_t kLargeSize = 100u * 1000 * 1000;
constexpr size_t kPiece = 1 << 20;
// 10,000 streams of 700 bytes each, which is the 7,000,000 bytes the small reads must return.
constexpr int kSmallCount = 10000;
constexpr size_t kSmallSize = 700;

// Set in main from mkdtemp before any benchmark runs. PathOf depends on it.
std::string gDirectory;

std::string PathOf(const char* name) {
    return gDirectory + "/" + name;
}

// Each char becomes one wide character of the same value, so a path comes through unchanged only
// when it is ASCII.
std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// One 1 MiB pattern, built on the first call and then reused by both writers, so both sides write
// identical bytes. Byte i is i*131+7 truncated to 8 bits: i=0 gives 7, i=1 gives 138, i=2 gives
// 269, stored as 13.
const std::vector<char>& Data() {
    static std::vector<char> data = [] {
        std::vector<char> d(kPiece);
        for (size_t i = 0; i < d.size(); ++i)
            d[i] = static_cast<char>(i * 131 + 7);
        return d;
    }();
    return data;
}

// Produces names item0 through item9999.
std::string SmallName(int i) {
    return "item" + std::to_string(i);
}

// ---- Ours ----

bool OursWrite(const std::string& path, bool large) {
    CFStorageHandle* root = nullptr;
    // eCFCreateAlways replaces a file left by an earlier round, and big sectors match the
    // 4096-byte blocks given to libgsf.
    if (CFCreateFile(Wide(path).c_str(), eCFBigSectors | eCFCreateAlways, &root) != S_OK)
        return false;
    bool ok = true;
    const std::vector<char>& data = Data();
    if (large) {
        CFStreamHandle* s = nullptr;
        ok = CFCreateStream(root, L"large", 0, &s) == S_OK;
        for (size_t done = 0; ok && done < kLargeSize; done += kPiece) {
            uint32_t n =
                static_cast<uint32_t>(kLargeSize - done < kPiece ? kLargeSize - done : kPiece);
            // The last pass of the loop writes the 385,280-byte remainder instead of a full piece.
            ok = CFStreamWrite(s, data.data(), n, nullptr) == S_OK;
        }
        if (s != nullptr)
            CFReleaseStream(s);
    } else {
        for (int i = 0; ok && i < kSmallCount; ++i) {
            CFStreamHandle* s = nullptr;
            ok = CFCreateStream(root, Wide(SmallName(i)).c_str(), 0, &s) == S_OK &&
                 CFStreamWrite(s, data.data() + i % 1000, kSmallSize, nullptr) == S_OK;
            if (s != nullptr)
                CFReleaseStream(s);
        }
    }
    // CFReleaseStorage comes first in the && so the storage is released even after a failed write.
    return CFReleaseStorage(root) == S_OK && ok;
}

// Returns the total bytes read across the streams it reads, or 0 when the file does not open.
// Callers compare this total with the size that was written.
size_t OursRead(const std::string& path, bool large) {
    CFStorageHandle* root = nullptr;
    if (CFOpenFile(Wide(path).c_str(), eCFReadOnly, &root) != S_OK)
        return 0;
    std::vector<char> buffer(kPiece);
    size_t total = 0;
    auto readAll = [&](const std::wstring& name) {
        CFStreamHandle* s = nullptr;
        if (CFOpenStream(root, name.c_str(), 0, &s) != S_OK)
            return;
        uint32_t got = 0;
        // A stream ends when a read succeeds with zero bytes, or when a read fails. Each
        // successful read adds its byte count.
        while (CFStreamRead(s, buffer.data(), kPiece, &got) == S_OK && got > 0)
            total += got;
        CFReleaseStream(s);
    };
    if (large) {
        readAll(L"large");
    } else {
        CFElementStat stat;
        CFEnumHandle* e = nullptr;
        std::vector<std::wstring> names;
        // The names are gathered and the enumerator released before any stream is opened, so no
        // stream is open during enumeration. The walk stops at the first result other than S_OK.
        for (HRESULT hr = CFEnumStart(root, &stat, &e); hr == S_OK; hr = CFEnumNext(e, &stat))
            names.push_back(stat.name);
        if (e != nullptr)
            CFEnumRelease(e);
        for (const std::wstring& name : names)
            readAll(name);
    }
    CFReleaseStorage(root);
    return total;
}

// ---- libgsf ----

bool GsfWrite(const std::string& path, bool large) {
    GError* error = nullptr;
    GsfOutput* sink = gsf_output_stdio_new(path.c_str(), &error);
    if (sink == nullptr) {
        g_clear_error(&error);
        return false;
    }
    // 4096-byte big blocks and 64-byte small blocks. The outfile takes its own reference to the
    // sink, so dropping ours on the next line leaves the file open.
    GsfOutfile* ole = gsf_outfile_msole_new_full(sink, 4096, 64);
    g_object_unref(sink);
    const std::vector<char>& data = Data();
    bool ok = true;
    if (large) {
        GsfOutput* child = gsf_outfile_new_child(ole, "large", FALSE);
        for (size_t done = 0; ok && done < kLargeSize; done += kPiece) {
            size_t n = kLargeSize - done < kPiece ? kLargeSize - done : kPiece;
            ok = gsf_output_write(child, n, reinterpret_cast<const guint8*>(data.data()));
        }
        gsf_output_close(child);
        g_object_unref(child);
    } else {
        for (int i = 0; ok && i < kSmallCount; ++i) {
            GsfOutput* child = gsf_outfile_new_child(ole, SmallName(i).c_str(), FALSE);
            ok = gsf_output_write(child, kSmallSize,
                                  reinterpret_cast<const guint8*>(data.data() + i % 1000));
            gsf_output_close(child);
            g_object_unref(child);
        }
    }
    // Closing the outfile writes the container's directory and tables, so that work counts in the
    // measured write. The && keeps a failed close from being hidden by an earlier success.
    ok = gsf_output_close(GSF_OUTPUT(ole)) && ok;
    g_object_unref(ole);
    return ok;
}

// Walks every child of the root and reads each one in pieces bounded by its length. It returns the
// bytes read, stopping a child at the first failed read. Returns 0 when the file or container does
// not open.
size_t GsfRead(const std::string& path, bool large) {
    GError* error = nullptr;
    GsfInput* source = gsf_input_stdio_new(path.c_str(), &error);
    if (source == nullptr) {
        g_clear_error(&error);
        return 0;
    }
    GsfInfile* ole = gsf_infile_msole_new(source, &error);
    g_object_unref(source);
    if (ole == nullptr) {
        g_clear_error(&error);
        return 0;
    }
    size_t total = 0;
    std::vector<guint8> buffer(kPiece);
    auto readAll = [&](GsfInput* child) {
        // The stream's length decides how many reads are made: a 700-byte stream takes one read of
        // 700 bytes.
        gsf_off_t left = gsf_input_size(child);
        while (left > 0) {
            size_t n = left < static_cast<gsf_off_t>(kPiece) ? static_cast<size_t>(left) : kPiece;
            if (gsf_input_read(child, n, buffer.data()) == nullptr)
                break;
            total += n;
            left -= static_cast<gsf_off_t>(n);
        }
        g_object_unref(child);
    };
    const int count = gsf_infile_num_children(ole);
    for (int i = 0; i < count; ++i) {
        // Each child fetched here is a new reference, and readAll releases it.
        GsfInput* child = gsf_infile_child_by_index(ole, i);
        if (child != nullptr)
            readAll(child);
    }
    (void)large;
    g_object_unref(ole);
    return total;
}

// ---- The benchmarks ----

void Ours_WriteLarge(benchmark::State& state) {
    for (auto _ : state)
        if (!OursWrite(PathOf("ours-large.cf"), true))
            state.SkipWithError("write failed");
    // Bytes times iterations lets the library report throughput next to the time.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLargeSize));
}

void Gsf_WriteLarge(benchmark::State& state) {
    for (auto _ : state)
        if (!GsfWrite(PathOf("gsf-large.cf"), true))
            state.SkipWithError("write failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLargeSize));
}

void Ours_ReadLarge(benchmark::State& state) {
    // The file is written once, untimed, before the loop. Each round then only reads it.
    OursWrite(PathOf("read-large.cf"), true);
    for (auto _ : state)
        if (OursRead(PathOf("read-large.cf"), true) != kLargeSize)
            state.SkipWithError("read failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLargeSize));
}

void Gsf_ReadLarge(benchmark::State& state) {
    // libgsf reads the same file written by our engine, so both readers parse identical bytes.
    OursWrite(PathOf("read-large.cf"), true);
    for (auto _ : state)
        if (GsfRead(PathOf("read-large.cf"), true) != kLargeSize)
            state.SkipWithError("read failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLargeSize));
}

void Ours_WriteSmall(benchmark::State& state) {
    for (auto _ : state)
        if (!OursWrite(PathOf("ours-small.cf"), false))
            state.SkipWithError("write failed");
    state.SetItemsProcessed(int64_t(state.iterations()) * kSmallCount);
}

void Gsf_WriteSmall(benchmark::State& state) {
    for (auto _ : state)
        if (!GsfWrite(PathOf("gsf-small.cf"), false))
            state.SkipWithError("write failed");
    state.SetItemsProcessed(int64_t(state.iterations()) * kSmallCount);
}

void Ours_ReadSmall(benchmark::State& state) {
    OursWrite(PathOf("read-small.cf"), false);
    for (auto _ : state)
        if (OursRead(PathOf("read-small.cf"), false) != kSmallCount * kSmallSize)
            state.SkipWithError("read failed");
    state.SetItemsProcessed(int64_t(state.iterations()) * kSmallCount);
}

void Gsf_ReadSmall(benchmark::State& state) {
    OursWrite(PathOf("read-small.cf"), false);
    for (auto _ : state)
        if (GsfRead(PathOf("read-small.cf"), false) != kSmallCount * kSmallSize)
            state.SkipWithError("read failed");
    state.SetItemsProcessed(int64_t(state.iterations()) * kSmallCount);
}

// Opening a file for writing runs the integrity check (a cross-linked file is
// not written into); opening it read-only does not: the difference is what
// the check costs on every open for writing.
void OpenAndRelease(benchmark::State& state, bool large, uint32_t mode) {
    // Reuses the read-*.cf names and rewrites the file untimed before the rounds. Each round only
    // opens the file and releases it.
    const std::string path = PathOf(large ? "read-large.cf" : "read-small.cf");
    OursWrite(path, large);
    for (auto _ : state) {
        CFStorageHandle* root = nullptr;
        if (CFOpenFile(Wide(path).c_str(), mode, &root) != S_OK) {
            state.SkipWithError("open failed");
            break;
        }
        CFReleaseStorage(root);
    }
}

void Open_LargeReadOnly(benchmark::State& state) {
    OpenAndRelease(state, true, eCFReadOnly);
}
void Open_LargeWritable(benchmark::State& state) {
    // The writable variant opens with eCFNoCompaction instead of eCFReadOnly. Within each pair
    // only the mode differs.
    OpenAndRelease(state, true, eCFNoCompaction);
}
void Open_SmallReadOnly(benchmark::State& state) {
    OpenAndRelease(state, false, eCFReadOnly);
}
void Open_SmallWritable(benchmark::State& state) {
    OpenAndRelease(state, false, eCFNoCompaction);
}

// No iteration count is set here, so the library picks how many rounds to run.
BENCHMARK(Ours_WriteLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(Gsf_WriteLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(Ours_ReadLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(Gsf_ReadLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(Ours_WriteSmall)->Unit(benchmark::kMillisecond);
BENCHMARK(Gsf_WriteSmall)->Unit(benchmark::kMillisecond);
BENCHMARK(Ours_ReadSmall)->Unit(benchmark::kMillisecond);
BENCHMARK(Gsf_ReadSmall)->Unit(benchmark::kMillisecond);
// Opens are much shorter than whole reads and writes, so they are reported in microseconds.
BENCHMARK(Open_LargeReadOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(Open_LargeWritable)->Unit(benchmark::kMicrosecond);
BENCHMARK(Open_SmallReadOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(Open_SmallWritable)->Unit(benchmark::kMicrosecond);

// Removes the private directory and what the benchmarks left in it.
void RemoveDirectory() {
    // This list is every file name the benchmarks create. rmdir succeeds only once the directory
    // is empty.
    for (const char* name : {"ours-large.cf", "gsf-large.cf", "read-large.cf", "ours-small.cf",
                             "gsf-small.cf", "read-small.cf"})
        unlink(PathOf(name).c_str());
    rmdir(gDirectory.c_str());
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // An unset or empty TMPDIR falls back to /tmp.
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/storage_bench.XXXXXX";
    // mkdtemp fills in the XXXXXX of the writable buffer in place, so pattern then holds the
    // directory actually made.
    if (mkdtemp(&pattern[0]) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    gDirectory = pattern;
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\n");
    // Pairs each Ours_X with Gsf_X. The Open_ benchmarks have no Ours_ name, so they print no
    // ratio line.
    reporter.PrintRatios("Gsf_", "libgsf", 12);
    // Runs after every benchmark, so each reader still finds the files it prepared.
    RemoveDirectory();
    benchmark::Shutdown();
    return 0;
}
