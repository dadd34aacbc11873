// The catalogue's record: reading and writing catalogues of 10,000 entries and
// of the most a record holds (65,535; 100,000 are refused by the format), with
// the record codec's bare walk over the same blob as the reference; adding
// entries one commit at a time; and the compressing stream against zlib's own
// one-shot compress2 on the same data.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "container/internal/kfscat.h"
#include "container/zlibstream.h"
#include "runtime/interfaces.h"
#include "storage/record.h"
#include "tests/container/record_bytes.h"

namespace {

using containertest::Le64;
using containertest::RecordBytes;

// A version-2 catalogue: one folder in ten, files spread over the folders,
// each file with its two seal tags, as this system writes them.
std::vector<uint8_t> MakeBlob(uint32_t count) {
    // Entry 0 is a folder, so `folder` is replaced by entry 0's id before any file reads it. A
    // count of 0 yields only the outer fields, which the add and encode benchmarks load as an
    // empty catalogue.
    RecordBytes outer;
    outer.dword(0x8010, 2).boolean(18, false).boolean(19, false).dword(20, 3).boolean(21, true);
    std::vector<uint8_t> folder(16, 0);
    for (uint32_t i = 0; i < count; ++i) {
        // Each id is unique per entry: the four bytes of i as the host stores them, then 0x5A,
        // then zeros.
        std::vector<uint8_t> id(16, 0);
        memcpy(id.data(), &i, 4);
        id[4] = 0x5A;
        // Every tenth entry, starting at 0, is a folder, and the nine files after it take its id
        // as their parent. For example, with i = 13 the last folder was entry 10, so the file's
        // parent is id 10 and its name is "Document number 13.pdf".
        const bool isFolder = i % 10 == 0;
        RecordBytes entry;
        entry.bytes(0x8030, id).bytes(55, isFolder ? std::vector<uint8_t>(16, 0) : folder);
        entry.text(0x8031, (isFolder ? L"Folder " : L"Document number ") + std::to_wstring(i) +
                               (isFolder ? L"" : L".pdf"));
        if (isFolder)
            entry.boolean(0x8032, true);
        // The ull suffix makes the product 64-bit before Le64 takes it.
        entry.bytes(0x8033, Le64(i * 1000ull)).bytes(0x8034, Le64(1)).bytes(0x8035, Le64(2));
        entry.bytes(0x8036, Le64(3)).bytes(56, {});
        // Only files get these three fields. A folder instead becomes the parent of the entries
        // that follow it.
        if (!isFolder)
            entry.bytes(57, {0})
                .bytes(64, std::vector<uint8_t>(32, 1))
                .bytes(65, std::vector<uint8_t>(32, 2));
        else
            folder = id;
        // Each entry goes in as its own nested record under the same tag, so the blob repeats that
        // tag count times.
        outer.nested(0x8011, entry);
    }
    return outer.get();
}

// mallinfo2's uordblks counts bytes handed out from the heap arenas; chunks that glibc serves by
// mmap are not in it.
size_t HeapInUse() {
    return mallinfo2().uordblks;
}

// The heap a loaded catalogue of the blob holds (measured once, outside the timing).
size_t LoadedHeap(const std::vector<uint8_t>& blob) {
    CKfsCat* cat = nullptr;
    CKfsCat::Create(&cat);
    // Only the Load lies between the two readings, so Create's own allocation is left out of the
    // figure.
    const size_t before = HeapInUse();
    BOOL rewrite = FALSE;
    cat->Load(blob.data(), static_cast<uint32_t>(blob.size()), nullptr, FALSE, &rewrite);
    const size_t heap = HeapInUse() - before;
    cat->Release();
    return heap;
}

void BM_CatalogueParse(benchmark::State& state) {
    const std::vector<uint8_t> blob = MakeBlob(static_cast<uint32_t>(state.range(0)));
    // The heap figure comes from a separate untimed load, so no mallinfo2 call runs inside the
    // timed loop.
    const size_t heap = LoadedHeap(blob);
    for (auto _ : state) {
        CKfsCat* cat = nullptr;
        CKfsCat::Create(&cat);
        BOOL rewrite = FALSE;
        if (cat->Load(blob.data(), static_cast<uint32_t>(blob.size()), nullptr, FALSE, &rewrite) !=
            S_OK)
            state.SkipWithError("load failed");
        // Release is paused out, so each iteration times only Create and Load.
        state.PauseTiming();
        cat->Release();
        state.ResumeTiming();
    }
    state.counters["blob_bytes"] = static_cast<double>(blob.size());
    state.counters["heap_bytes"] = static_cast<double>(heap);
    // Items are entries, so the reported rate reads as entries parsed per second.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The reference: the codec alone indexing the blob and reaching every entry.
void BM_RecordWalkReference(benchmark::State& state) {
    const std::vector<uint8_t> blob = MakeBlob(static_cast<uint32_t>(state.range(0)));
    static const RecordSchemaEntry kSchema[] = {{0x8010, 0, RECORD_TYPE_DWORD, 1, 1},
                                                {0x8011, 0, RECORD_TYPE_BINARY6, 0, 65535},
                                                {18, 0, RECORD_TYPE_BOOL, 0, 1},
                                                {19, 0, RECORD_TYPE_BOOL, 0, 1},
                                                {20, 0, RECORD_TYPE_DWORD, 0, 1},
                                                {21, 0, RECORD_TYPE_BOOL, 0, 1},
                                                {0, 0, 0, 0, 0}};
    for (auto _ : state) {
        TaggedRecord* r = nullptr;
        RecordCreate(RECORD_MODE_READ, kSchema, nullptr, nullptr, &r);
        RecordParse(r, blob.data(), static_cast<uint32_t>(blob.size()));
        const BYTE* data = nullptr;
        uint32_t length = 0;
        uint64_t sum = 0;
        // Indices start at 1, and the walk stops at the first index that does not return S_OK. The
        // summed lengths go to DoNotOptimize so the walk cannot be dropped.
        for (uint32_t i = 1; RecordGetBinary6(r, 0x8011, i, &data, &length) == S_OK; ++i)
            sum += length;
        benchmark::DoNotOptimize(sum);
        RecordFree(r);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Saving a catalogue whose entries are all written anew (the first save
// after they were made) and then unchanged (copied as read).
void BM_CatalogueEncode(benchmark::State& state) {
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    // A range(1) of 1 times the first save of new entries. A value of 0 saves once untimed first,
    // so the timed save finds entries that were already written.
    const bool fresh = state.range(1) != 0;
    const std::vector<uint8_t> empty = MakeBlob(0);
    // The catalogue is built while timing is paused; only the Save, its counter and the free of
    // its blob are timed.
    for (auto _ : state) {
        state.PauseTiming();
        CKfsCat* cat = nullptr;
        CKfsCat::Create(&cat);
        BOOL rewrite = FALSE;
        cat->Load(empty.data(), static_cast<uint32_t>(empty.size()), nullptr, FALSE, &rewrite);
        const GUID root = {};
        for (uint32_t i = 0; i < count; ++i) {
            std::wstring name = L"Folder number " + std::to_wstring(i);
            cat->CreateEntry(name.c_str(), &root, TRUE, nullptr, nullptr, nullptr, nullptr, TRUE,
                             nullptr, nullptr);
        }
        CountedString blob = nullptr;
        if (!fresh) {
            cat->Save(&blob);
            CountedStringFree(blob);
        }
        state.ResumeTiming();
        if (cat->Save(&blob) != S_OK)
            state.SkipWithError("save failed");
        // The counter keeps the blob size of the last iteration.
        state.counters["blob_bytes"] = CountedStringByteLen(blob);
        CountedStringFree(blob);
        state.PauseTiming();
        cat->Release();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// N entries added one commit (create + save) at a time, from empty.
void BM_AddOneCommitEach(benchmark::State& state) {
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    const std::vector<uint8_t> empty = MakeBlob(0);
    // Nothing is paused here, so Create, Load and Release count too. With one Save after each
    // CreateEntry, N entries mean N saves of catalogues holding 1, then 2, up to N entries.
    for (auto _ : state) {
        CKfsCat* cat = nullptr;
        CKfsCat::Create(&cat);
        BOOL rewrite = FALSE;
        cat->Load(empty.data(), static_cast<uint32_t>(empty.size()), nullptr, FALSE, &rewrite);
        const GUID root = {};
        for (uint32_t i = 0; i < count; ++i) {
            std::wstring name = L"Folder number " + std::to_wstring(i);
            cat->CreateEntry(name.c_str(), &root, TRUE, nullptr, nullptr, nullptr, nullptr, TRUE,
                             nullptr, nullptr);
            CountedString blob = nullptr;
            cat->Save(&blob);
            CountedStringFree(blob);
        }
        cat->Release();
    }
    // N is the entry count, so the complexity fit is made against it.
    state.SetComplexityN(state.range(0));
}

// N entries added without a save in between (the catalogue's own part).
void BM_AddWithoutCommit(benchmark::State& state) {
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        CKfsCat* cat = nullptr;
        CKfsCat::Create(&cat);
        const GUID root = {};
        for (uint32_t i = 0; i < count; ++i) {
            std::wstring name = L"Folder number " + std::to_wstring(i);
            cat->CreateEntry(name.c_str(), &root, TRUE, nullptr, nullptr, nullptr, nullptr, TRUE,
                             nullptr, nullptr);
        }
        cat->Release();
    }
    state.SetComplexityN(state.range(0));
}

// Load must answer E_VQ_RECORD_TOO_MANY; S_OK or any other code marks the run as an error.
void BM_HundredThousandIsRefused(benchmark::State& state) {
    const std::vector<uint8_t> blob = MakeBlob(100000);
    for (auto _ : state) {
        CKfsCat* cat = nullptr;
        CKfsCat::Create(&cat);
        BOOL rewrite = FALSE;
        HRESULT hr =
            cat->Load(blob.data(), static_cast<uint32_t>(blob.size()), nullptr, FALSE, &rewrite);
        if (hr != E_VQ_RECORD_TOO_MANY)
            state.SkipWithError("a record of 100,000 entries was not refused");
        cat->Release();
    }
}

// Parse and the codec walk run on the same two blob sizes, so their times compare directly.
BENCHMARK(BM_CatalogueParse)->Arg(10000)->Arg(65535)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordWalkReference)->Arg(10000)->Arg(65535)->Unit(benchmark::kMillisecond);
// Each size runs fresh, then already saved. Five iterations suffice, since each builds up to
// 65,535 entries in its paused setup.
BENCHMARK(BM_CatalogueEncode)
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->Args({65535, 1})
    ->Args({65535, 0})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HundredThousandIsRefused)->Unit(benchmark::kMillisecond);
// Sizes double from 1000 to 16000, and Complexity() with no argument lets the library pick the
// curve that fits best.
BENCHMARK(BM_AddOneCommitEach)
    ->RangeMultiplier(2)
    ->Range(1000, 16000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);
// This one reaches 64000 because no saves slow it, and it is fitted against N log N.
BENCHMARK(BM_AddWithoutCommit)
    ->RangeMultiplier(2)
    ->Range(1000, 64000)
    ->Complexity(benchmark::oNLogN)
    ->Unit(benchmark::kMillisecond);

// ---- The compressing stream against zlib itself ----

class NullLight : public virtual CVQInternalComRootTpl<NullLight>, public virtual iVQStreamLight {
public:
    // A sink under the compressing stream: Write accepts everything and only counts it, so the
    // timing covers compression rather than storage.
    VQ_COM_ROOT_IUNKNOWN(NullLight)
    VQ_INTERFACE_MAP_BEGIN(iVQStreamLight)
    VQ_INTERFACE_ENTRY(iVQStreamLight)
    VQ_INTERFACE_MAP_END()
    HRESULT Read(void*, uint32_t, uint32_t* read) override {
        *read = 0;
        // Read reports zero bytes with S_FALSE.
        return S_FALSE;
    }
    HRESULT Write(const void*, uint32_t size, uint32_t* written) override {
        *written = size;
        bytes += size;
        return S_OK;
    }
    // Seek does nothing and succeeds.
    HRESULT Seek(int64_t, uint32_t, uint64_t*) override { return S_OK; }
    uint64_t bytes = 0;
};

std::string StreamData() {
    // Seed 3 makes the data identical in every run and for both zlib benchmarks.
    std::mt19937 random(3);
    std::string out;
    // Grows to at least 4 MiB (4u << 20 = 4,194,304 bytes). Two draws in three append the fixed
    // phrase and the rest a decimal number, each time consuming a second draw.
    while (out.size() < (4u << 20))
        out += random() % 3 ? "container catalogue seal stream " : std::to_string(random());
    return out;
}

void BM_ZLibStreamWrite(benchmark::State& state) {
    const std::string data = StreamData();
    // The sink is made once and held by AddRef across all iterations, while each iteration wraps
    // it in a new compressing stream.
    NullLight* inner = new NullLight;
    inner->AddRef();
    for (auto _ : state) {
        iVQStreamLight* z = nullptr;
        // range(0) is 1 or 6, the same value that compress2 gets as its level in the reference.
        CreateZLibStream(inner, TRUE, static_cast<uint32_t>(state.range(0)), &z);
        uint32_t written = 0;
        // The data goes in as 64 KiB writes.
        for (size_t at = 0; at < data.size(); at += 65536)
            z->Write(data.data() + at, 65536, &written);
        z->Seek(0, 0, nullptr);
        z->Release();
    }
    inner->Release();
    state.SetBytesProcessed(state.iterations() * data.size());
}

void BM_ZLibCompress2Reference(benchmark::State& state) {
    const std::string data = StreamData();
    // compressBound gives the largest output possible for this input size, so compress2 always has
    // room.
    std::vector<Bytef> out(compressBound(static_cast<uLong>(data.size())));
    for (auto _ : state) {
        // compress2 overwrites length with the bytes it produced, so each iteration resets it to
        // the full capacity.
        uLongf length = static_cast<uLongf>(out.size());
        compress2(out.data(), &length, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(length);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}

BENCHMARK(BM_ZLibStreamWrite)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZLibCompress2Reference)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
