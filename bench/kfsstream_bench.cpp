// Container file streams: 1 GiB written into a new container file and read
// back through a file stream (IStream, 1 MiB per call), random and
// compressible data, compression off and on, with the stream seals the
// container keeps. References on the same data in the same run: OpenSSL's
// AES-256-CBC through EVP (what `openssl enc -aes-256-cbc` runs) for
// compression off, and zlib's deflate and inflate at level 6 (what `gzip -6`
// runs) for compression on. Each prints MB/s; the ratios follow at the end.
// ReadRandomPlainNoSeals reads with the stream seals switched off, to show
// what the seals' SHA-256 costs.
//
// VYN_BENCH_BYTES overrides the size (bytes, a multiple of 1 MiB).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/container_world.h"
#include "bench/ratio_reporter.h"
#include "config/registry.h"
#include "container/internal/kfsobject.h"
#include "container/kfsstream.h"
#include "crypto/cryptofunctions.h"
#include "runtime/fileutil.h"
#include "tests/access/module_service.h"
#include "tests/support/kfs_user.h"
#include "tests/support/private_hives.h"
#include "tests/support/scopedenv.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {

// Each container Write and Read, each OpenSSL update and each zlib call moves one piece of 1 MiB,
// and TotalBytes uses it as the step that any size from VYN_BENCH_BYTES must be a multiple of.
constexpr size_t kPiece = 1 << 20;
// Offsets into the pattern are taken as `at % kPattern`, so at 20 MiB the data comes from 4 MiB.
// Because kPiece divides kPattern, a piece never runs past the pattern's end.
constexpr size_t kPattern = 16 << 20;

// The default size is 1 GiB, which is 1024 pieces, and the pattern is repeated 64 times.
uint64_t TotalBytes() {
    return vynbench::BenchBytes(uint64_t(1) << 30, kPiece);
}

// 16 MiB of data that the benchmark writes over and over: random bytes, or
// text-like runs that deflate to about a quarter.
const std::vector<uint8_t>& Pattern(bool compressible) {
    // There are two cached patterns: index 0 holds the random one and index 1 the compressible
    // one. Each is built on its first call only and then shared by the writes, the reads and both
    // references.
    static std::vector<uint8_t> data[2];
    std::vector<uint8_t>& out = data[compressible ? 1 : 0];
    if (out.empty()) {
        out.resize(kPattern);
        // The fixed seeds of 11 and 7 give the same bytes in every run, so the container and the
        // references see identical input.
        std::mt19937_64 random(compressible ? 7 : 11);
        if (!compressible) {
            // Each 64-bit draw fills 8 bytes, and kPattern is a multiple of 8, so the last memcpy
            // ends exactly at the buffer's end.
            for (size_t i = 0; i < kPattern; i += 8) {
                const uint64_t x = random();
                memcpy(out.data() + i, &x, 8);
            }
        } else {
            static const char* words[] = {"container ", "sector ", "seal ", "stream ",
                                          "catalogue ", "access ", "key ",  "file ",
                                          "the ",       "of ",     "and ",  "with "};
            size_t at = 0;
            while (at < kPattern) {
                // The `% 12` matches the twelve words in the table.
                const char* word = words[random() % 12];
                // The `at < kPattern` test can cut the last word short, so the buffer is filled to
                // exactly 16 MiB.
                for (const char* c = word; *c != 0 && at < kPattern; ++c)
                    out[at++] = static_cast<uint8_t>(*c);
                // On about one word in 16 a single digit follows it.
                if (random() % 16 == 0 && at < kPattern)
                    out[at++] = static_cast<uint8_t>('0' + random() % 10);
            }
        }
    }
    return out;
}

// The run's containers and services (bench/container_world.h).
class World : public vynbench::ContainerWorld {
public:
    // Converts File(name) to the wide string that the container API takes.
    std::wstring Path(const std::string& name) const { return vyntest::Wide(File(name)); }
};

// Created in main before the benchmarks run and reset after them. TheWorld dereferences it
// unchecked, so it is only valid in between.
std::unique_ptr<World> g_world;

World& TheWorld() {
    return *g_world;
}

// The caller owns the reference in container and releases it; Ours does this before each rewrite
// and at its end.
struct Written {
    iKFS* container = nullptr;
    GUID id = {};
};

// A new container with one file of `total` bytes written through its stream.
HRESULT WriteFile(const std::wstring& path, uint32_t level, bool compressible, uint64_t total,
                  Written* out) {
    // Stores level in the compression-level setting before the container and its stream exist. The
    // wrappers pass 0 for plain and 6 for compressed.
    RegWriteDword(kRegRootUserProduct, kCompressLevelSettingKey, kCompressLevelSettingValue, level);
    // Removing any earlier file lets each round create a new container at the same path.
    RemoveFileIfExists(path.c_str());
    // Once this succeeds, out->container holds a reference even if a later step fails, so the
    // caller must release it either way.
    HRESULT hr = CreateContainer(path.c_str(), nullptr, &out->container);
    iKFSCat* cat = nullptr;
    if (SUCCEEDED(hr))
        hr = out->container->GetCatalog(&cat);
    GUID root = {}, replaced = {};
    if (SUCCEEDED(hr))
        hr = cat->CreateEntry(L"data.bin", &root, FALSE, &total, nullptr, nullptr, nullptr, FALSE,
                              &out->id, &replaced);
    // The catalogue is released whether or not CreateEntry succeeded, and it is fetched again
    // later to store the seals.
    if (cat != nullptr)
        cat->Release();
    IStream* stream = nullptr;
    if (SUCCEEDED(hr))
        hr = out->container->CreateFileStream(&out->id, &stream);
    const std::vector<uint8_t>& data = Pattern(compressible);
    // The loop stops on the first failing Write because hr is tested on each pass. The byte count
    // in done is not checked.
    for (uint64_t at = 0; SUCCEEDED(hr) && at < total; at += kPiece) {
        DWORD done = 0;
        hr = stream->Write(data.data() + at % kPattern, kPiece, &done);
    }
    // An origin of 0 is STREAM_SEEK_SET, so the stream goes back to offset 0.
    if (SUCCEEDED(hr))
        hr = stream->Seek(0, 0, nullptr);
    // The entry's seal tags, as the container's handle API stores them.
    CountedString plainSeal = nullptr, storedSeal = nullptr;
    // The seal tags are read from the still-open stream. They stay null when any earlier step
    // failed.
    if (SUCCEEDED(hr)) {
        iKFSStreamInfo* info = nullptr;
        hr = stream->QueryInterface(IID_iKFSStreamInfo, reinterpret_cast<void**>(&info));
        if (SUCCEEDED(hr)) {
            hr = info->GetStreamInfo(&plainSeal, &storedSeal, nullptr);
            info->Release();
        }
    }
    // Whenever the stream was created it is committed and released, even after a failure; Commit's
    // result is ignored.
    if (stream != nullptr) {
        stream->Commit(0);
        stream->Release();
    }
    // With the stream closed, the tags are stored on the catalogue entry under the container's
    // seal key.
    KEY_HANDLE sealKey = 0;
    if (SUCCEEDED(hr))
        hr = out->container->GetSealKey(&sealKey);
    if (SUCCEEDED(hr))
        hr = out->container->GetCatalog(&cat);
    if (SUCCEEDED(hr)) {
        hr = cat->SetEntrySealTags(&out->id, sealKey, plainSeal, storedSeal);
        cat->Release();
    }
    // Both tags are freed on every path after they have been handed to the catalogue.
    CountedStringFree(plainSeal);
    CountedStringFree(storedSeal);
    return hr;
}

// Reads the file back in 1 MiB pieces until Read returns S_FALSE or fails. For 1 GiB that is 1024
// full reads, then one returning S_FALSE with zero bytes.
HRESULT ReadFile(iKFS* container, const GUID& id, uint64_t total) {
    IStream* stream = nullptr;
    HRESULT hr = container->OpenFileStream(&id, &stream);
    std::vector<uint8_t> buffer(kPiece);
    uint64_t got = 0;
    while (SUCCEEDED(hr)) {
        DWORD done = 0;
        hr = stream->Read(buffer.data(), kPiece, &done);
        got += done;
        // IStream returns S_FALSE when it gives fewer bytes than were asked for, which ends the
        // loop at the end of the file.
        if (hr == S_FALSE)
            break;
    }
    if (stream != nullptr) {
        stream->Seek(0, 0, nullptr);
        stream->Commit(0);
        stream->Release();
    }
    // A byte count that differs from total is a failure even when every Read succeeded.
    if (SUCCEEDED(hr) && got != total)
        hr = E_FAIL;
    // Maps S_FALSE from the last Read to S_OK.
    return FAILED(hr) ? hr : S_OK;
}

void Report(benchmark::State& state, uint64_t total) {
    // The counter uses kIsIterationInvariantRate, so total/1e6 is multiplied by the iteration
    // count and divided by the elapsed time. For example, 1 GiB read in 2 s gives 1073.74 / 2 =
    // 536.9 MB/s.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(total) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// Ours: write, or read back, 1 GiB through a container file stream (reading
// with the stream seals switched off when sealsOff).
void Ours(benchmark::State& state, bool write, uint32_t level, bool compressible,
          bool sealsOff = false) {
    // Returns early when the run's world failed to start.
    if (!TheWorld().ok()) {
        state.SkipWithError("the crypto module did not start");
        return;
    }
    const uint64_t total = TotalBytes();
    const std::wstring path = TheWorld().Path("bench.vyn");
    Written file;
    // Read benchmarks write the file once here, outside the timed loop. Write benchmarks start
    // with an empty Written.
    if (!write && FAILED(WriteFile(path, level, compressible, total, &file))) {
        state.SkipWithError("the file could not be written");
        return;
    }
    for (auto _ : state) {
        if (write) {
            // Releasing the previous round's container is left out of the timing.
            state.PauseTiming();
            if (file.container != nullptr)
                file.container->Release();
            file = Written();
            state.ResumeTiming();
            // The timing covers the whole WriteFile: creating the container and the entry, the
            // stream writes, the commit and storing the seals.
            if (FAILED(WriteFile(path, level, compressible, total, &file))) {
                state.SkipWithError("write failed");
                break;
            }
        } else if (sealsOff) {
            // Seals are off only around this read and are switched back on, so the other
            // benchmarks read with them.
            DisableStreamSeals();
            const HRESULT hr = ReadFile(file.container, file.id, total);
            EnableStreamSeals();
            if (FAILED(hr)) {
                state.SkipWithError("read failed");
                break;
            }
        } else if (FAILED(ReadFile(file.container, file.id, total))) {
            state.SkipWithError("read failed");
            break;
        }
    }
    // The container is released and its file removed, so the next benchmark starts at the same
    // path with nothing left over.
    if (file.container != nullptr)
        file.container->Release();
    RemoveFileIfExists(path.c_str());
    Report(state, total);
}

// OpenSSL's AES-256-CBC over the same bytes, 1 MiB per update.
void Openssl(benchmark::State& state, bool encrypt, bool compressible) {
    const uint64_t total = TotalBytes();
    const std::vector<uint8_t>& data = Pattern(compressible);
    // The 32 bytes beyond one piece are spare room in the output buffer, which each update
    // overwrites.
    std::vector<uint8_t> out(kPiece + 32);
    // Only the first three bytes of the key and the IV are set; the rest are zero by aggregate
    // initialisation.
    const uint8_t key[32] = {1, 2, 3}, iv[16] = {4, 5, 6};
    for (auto _ : state) {
        // A new context is made on each pass, so its setup is timed with the data.
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0);
        // With padding off and 1 MiB a multiple of the 16-byte block, each update emits whole
        // blocks and Final emits nothing.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        for (uint64_t at = 0; at < total; at += kPiece) {
            int n = 0;
            EVP_CipherUpdate(ctx, out.data(), &n, data.data() + at % kPattern,
                             static_cast<int>(kPiece));
        }
        int n = 0;
        EVP_CipherFinal_ex(ctx, out.data(), &n);
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, total);
}

// zlib at level 6 over the same bytes: deflate (write) or inflate of what
// deflate made (read), 1 MiB per call.
void Zlib(benchmark::State& state, bool write, bool compressible) {
    const uint64_t total = TotalBytes();
    const std::vector<uint8_t>& data = Pattern(compressible);
    // The output window is 1 MiB plus 1 KiB, which the deflate drain loop and the inflate loop
    // reuse.
    std::vector<uint8_t> out(kPiece + 1024);
    std::vector<uint8_t> compressed;
    // Feeds total bytes in pieces and drains the output window while it fills up. When keep is
    // given, the compressed bytes are kept for the read benchmark.
    auto deflateAll = [&](std::vector<uint8_t>* keep) {
        z_stream zs = {};
        deflateInit(&zs, 6);
        for (uint64_t at = 0; at < total; at += kPiece) {
            zs.next_in = const_cast<uint8_t*>(data.data() + at % kPattern);
            zs.avail_in = kPiece;
            // Only the last piece finishes the stream. With 1 GiB, that is the piece at 1023 MiB,
            // where at + kPiece equals total.
            const int flush = at + kPiece >= total ? Z_FINISH : Z_NO_FLUSH;
            do {
                zs.next_out = out.data();
                zs.avail_out = static_cast<uInt>(out.size());
                deflate(&zs, flush);
                if (keep != nullptr)
                    keep->insert(keep->end(), out.data(), zs.next_out);
            } while (zs.avail_out == 0 || (flush == Z_FINISH && zs.avail_in != 0));
        }
        deflateEnd(&zs);
    };
    // Read benchmarks compress once, outside the timed loop, and time only the inflate.
    if (!write)
        deflateAll(&compressed);
    for (auto _ : state) {
        if (write) {
            deflateAll(nullptr);
        } else {
            z_stream zs = {};
            inflateInit(&zs);
            zs.next_in = compressed.data();
            zs.avail_in = static_cast<uInt>(compressed.size());
            int result = Z_OK;
            // Inflate runs until it stops returning Z_OK, and each pass overwrites the same
            // window.
            while (result == Z_OK) {
                zs.next_out = out.data();
                zs.avail_out = static_cast<uInt>(out.size());
                result = inflate(&zs, Z_NO_FLUSH);
            }
            inflateEnd(&zs);
        }
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, total);
}

// Level 0 is used for plain and level 6 for compressed, random or text data, with writes and
// reads.
void Ours_WriteRandomPlain(benchmark::State& s) {
    Ours(s, true, 0, false);
}
void Ours_ReadRandomPlain(benchmark::State& s) {
    Ours(s, false, 0, false);
}
void Ours_ReadRandomPlainNoSeals(benchmark::State& s) {
    Ours(s, false, 0, false, true);
}
void Ours_WriteTextPlain(benchmark::State& s) {
    Ours(s, true, 0, true);
}
void Ours_ReadTextPlain(benchmark::State& s) {
    Ours(s, false, 0, true);
}
void Ours_WriteRandomCompressed(benchmark::State& s) {
    Ours(s, true, 6, false);
}
void Ours_ReadRandomCompressed(benchmark::State& s) {
    Ours(s, false, 6, false);
}
void Ours_WriteTextCompressed(benchmark::State& s) {
    Ours(s, true, 6, true);
}
void Ours_ReadTextCompressed(benchmark::State& s) {
    Ours(s, false, 6, true);
}
void Ref_WriteRandomPlain(benchmark::State& s) {
    Openssl(s, true, false);
}
void Ref_ReadRandomPlain(benchmark::State& s) {
    Openssl(s, false, false);
}
// This is the same reference as ReadRandomPlain, so every Ours_ benchmark has a Ref_ partner.
void Ref_ReadRandomPlainNoSeals(benchmark::State& s) {
    Openssl(s, false, false);
}
void Ref_WriteTextPlain(benchmark::State& s) {
    Openssl(s, true, true);
}
void Ref_ReadTextPlain(benchmark::State& s) {
    Openssl(s, false, true);
}
void Ref_WriteRandomCompressed(benchmark::State& s) {
    Zlib(s, true, false);
}
void Ref_ReadRandomCompressed(benchmark::State& s) {
    Zlib(s, false, false);
}
void Ref_WriteTextCompressed(benchmark::State& s) {
    Zlib(s, true, true);
}
void Ref_ReadTextCompressed(benchmark::State& s) {
    Zlib(s, false, true);
}

// Registers each Ours_ and Ref_ pair with one iteration each, timed by wall clock and shown in
// milliseconds.
#define VYN_STREAM_BENCH(name)                                                                     \
    BENCHMARK(Ours_##name)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();           \
    BENCHMARK(Ref_##name)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()

VYN_STREAM_BENCH(WriteRandomPlain);
VYN_STREAM_BENCH(ReadRandomPlain);
VYN_STREAM_BENCH(ReadRandomPlainNoSeals);
VYN_STREAM_BENCH(WriteTextPlain);
VYN_STREAM_BENCH(ReadTextPlain);
VYN_STREAM_BENCH(WriteRandomCompressed);
VYN_STREAM_BENCH(ReadRandomCompressed);
VYN_STREAM_BENCH(WriteTextCompressed);
VYN_STREAM_BENCH(ReadTextCompressed);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    vynbench::PrintProcessors();
    // The world must exist before RunSpecifiedBenchmarks, because Ours reaches it through
    // TheWorld.
    g_world = std::make_unique<World>();
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nReferences: AES-256-CBC through OpenSSL's EVP (compression off), zlib level 6\n"
           "(compression on). Time ratios (below 1: ours is faster):\n");
    // The ratios are printed only after every benchmark has run.
    reporter.PrintRatios("Ref_", "reference", 24);
    benchmark::Shutdown();
    // The world is torn down after the benchmark library is shut down.
    g_world.reset();
    return 0;
}
