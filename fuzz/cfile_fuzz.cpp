// Opens arbitrary bytes as a compound file, read-only first (where a damaged
// file's streams are served or refused), walks every storage and reads every
// stream, then makes changes as an application would on a container it was
// handed: writes, size changes across the mini-stream cutoff and reads of the
// first stream found and of a new one, and a new storage; a sector scan, a
// rename and destroy of the first stream and a compaction; then reads
// everything again. Any crash, sanitizer report or hang is a fault; so is a
// new stream that does not read back what was written to it, and a file that
// passed the integrity check before the changes and fails it after them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "storage/cfapi.h"
#include "storage/cfcheck.h"
#include "storage/cfio.h"
#include "storage/internal/cfengine.h"

namespace {

constexpr int kMaxDepth = 16;
constexpr int kMaxElements = 4096;
constexpr uint32_t kReadSize = 12000; // every read of the new stream asks for this much

// A small deterministic generator, seeded from the input, that picks the
// sizes and positions of the changes.
struct Dice {
    uint64_t state;
    uint32_t Next(uint32_t bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33) % bound;
    }
};

void ReadStream(CFStorageHandle* parent, const WCHAR* name) {
    CFStreamHandle* stream = nullptr;
    if (FAILED(CFOpenStreamEntry(parent, name, 0, &stream)))
        return;
    static uint8_t buffer[65536];
    for (;;) {
        uint32_t got = 0;
        if (FAILED(CFStreamReadData(stream, buffer, sizeof buffer, &got)) || got < sizeof buffer)
            break;
    }
    CFStreamHandleFree(stream);
}

// Walks the tree, reading every stream; remembers the first stream's name.
void Walk(CFStorageHandle* storage, int depth, int* budget, std::wstring* firstStream) {
    CFTreeNode* node = nullptr;
    HRESULT hr = CFTreeFirst(storage, &node);
    while (SUCCEEDED(hr) && node != nullptr && --*budget > 0) {
        CFElementStat stat;
        if (SUCCEEDED(CFFillStat(storage->file, &stat, node->entry))) {
            if (stat.type == eCFTypeStorage && depth < kMaxDepth) {
                CFStorageHandle* child = nullptr;
                if (SUCCEEDED(CFOpenStorageEntry(storage, stat.name, 0, &child)))
                    Walk(child, depth + 1, budget, nullptr);
            } else if (stat.type != eCFTypeStorage) {
                if (firstStream != nullptr && firstStream->empty())
                    *firstStream = stat.name;
                ReadStream(storage, stat.name);
            }
        }
        hr = CFTreeNext(storage, node, &node);
    }
}

// What a stream the target made must hold: -1 for bytes of no defined value
// (grown by a size change or a write after the end). A failed change makes the
// model unknown (valid = false).
struct Model {
    bool valid = true;
    std::vector<int> bytes;
};

[[noreturn]] void Fault(const char* what, const char* detail) {
    fprintf(stderr, "cfile_fuzz: %s%s%s\n", what, detail[0] ? ": " : "", detail);
    abort();
}

void Compare(const Model& model, uint64_t position, const uint8_t* data, uint32_t count) {
    if (!model.valid)
        return;
    const uint64_t rest = position >= model.bytes.size() ? 0 : model.bytes.size() - position;
    if (count != (rest < kReadSize ? rest : kReadSize))
        Fault("a read of the new stream returned the wrong count", "");
    for (uint32_t i = 0; i < count && position + i < model.bytes.size(); ++i) {
        int want = model.bytes[position + i];
        if (want >= 0 && want != data[i])
            Fault("the new stream does not read back what was written", "");
    }
}

// Writes, resizes and reads a stream at places chosen by the dice; with a
// model, keeps it up to date and compares every read with it.
void Change(CFStorageHandle* root, const WCHAR* name, uint32_t flags, Dice* dice, Model* model) {
    CFStreamHandle* stream = nullptr;
    if (FAILED(CFOpenStreamEntry(root, name, flags, &stream))) {
        if (model != nullptr)
            model->valid = false;
        return;
    }
    static uint8_t buffer[kReadSize];
    for (int i = 0; i < 6; ++i) {
        uint32_t got = 0;
        switch (dice->Next(3)) {
        case 0: {
            const uint32_t position = dice->Next(10000);
            const uint32_t count = dice->Next(sizeof buffer);
            const uint8_t seed = static_cast<uint8_t>(dice->Next(256));
            for (uint32_t k = 0; k < count; ++k)
                buffer[k] = static_cast<uint8_t>(seed + k * 7);
            stream->s.position = position;
            HRESULT hr = CFStreamWriteData(stream, buffer, count, &got);
            if (model != nullptr) {
                if (FAILED(hr) || got != count) {
                    model->valid = false;
                } else {
                    if (model->bytes.size() < position + count)
                        model->bytes.resize(position + count, -1);
                    for (uint32_t k = 0; k < count; ++k)
                        model->bytes[position + k] = buffer[k];
                }
            }
            break;
        }
        case 1: {
            const uint32_t size = dice->Next(10000);
            HRESULT hr = CFStreamResize(stream, size, 0);
            if (model != nullptr) {
                if (FAILED(hr))
                    model->valid = false;
                else
                    model->bytes.resize(size, -1);
            }
            break;
        }
        default: {
            const uint64_t position = dice->Next(10000);
            stream->s.position = position;
            if (SUCCEEDED(CFStreamReadData(stream, buffer, sizeof buffer, &got)) &&
                model != nullptr)
                Compare(*model, position, buffer, got);
            break;
        }
        }
    }
    CFStreamHandleFree(stream);
}

// Reads the whole stream and compares it with the model.
void ReadBack(CFStorageHandle* root, const WCHAR* name, const Model& model) {
    if (!model.valid)
        return;
    CFStreamHandle* stream = nullptr;
    if (FAILED(CFOpenStreamEntry(root, name, 0, &stream)))
        Fault("the new stream cannot be opened again", "");
    static uint8_t buffer[kReadSize];
    uint64_t position = 0;
    for (;;) {
        uint32_t got = 0;
        if (FAILED(CFStreamReadData(stream, buffer, sizeof buffer, &got)))
            Fault("the new stream cannot be read again", "");
        Compare(model, position, buffer, got);
        position += got;
        if (got < sizeof buffer)
            break;
    }
    if (position != model.bytes.size())
        Fault("the new stream has the wrong size", "");
    CFStreamHandleFree(stream);
}

// A file that was sound must be sound still, unless a change failed half-way
// (which may leave sectors over).
void CheckStill(CFStorageHandle* root, CFIoHandle handle, const CFIoTable* io, uint32_t soundAs,
                const Model& model, const char* after) {
    if (soundAs == CF_NO_UNIT || !model.valid || root->file->writeFailed)
        return;
    CFCheckReport report;
    if (FAILED(CFCheckProvider(handle, io, soundAs, &report))) {
        fprintf(stderr, "cfile_fuzz: damaged after %s\n", after);
        Fault("a sound file is damaged", report.fault);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memfd_create("cfile", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    std::wstring path = L"/proc/self/fd/" + std::to_wstring(fd);
    const CFIoTable* io = CFGetFileIoTable();
    // First read-only, as a damaged file is read: every stream the survey
    // lets through is read whole.
    CFIoHandle reader = nullptr;
    if (SUCCEEDED(io->IoOpen(path.c_str(), CF_IO_GENERIC_READ, 0, eCFIoOpenExisting, 0, &reader))) {
        CFStorageHandle* readOnly = nullptr;
        if (SUCCEEDED(CFLoadFile(nullptr, reader, io, eCFReadOnly, &readOnly))) {
            int budget = kMaxElements;
            Walk(readOnly, 0, &budget, nullptr);
            CFStorageHandleFree(readOnly);
        } else {
            io->IoRelease(reader);
        }
    }
    CFIoHandle handle = nullptr;
    HRESULT hr = io->IoOpen(path.c_str(), CF_IO_GENERIC_READ | CF_IO_GENERIC_WRITE, 0,
                            eCFIoOpenExisting, 0, &handle);
    close(fd);
    if (FAILED(hr))
        return 0;
    CFStorageHandle* root = nullptr;
    if (FAILED(CFLoadFile(nullptr, handle, io, 0, &root))) {
        io->IoRelease(handle);
        return 0;
    }
    // The flags of the integrity check the input passes, if any: after the
    // changes it must pass them still.
    uint32_t soundAs = CF_NO_UNIT;
    for (uint32_t flags : {uint32_t{eCFCheckBalancedTrees}, 0u}) {
        if (soundAs == CF_NO_UNIT && SUCCEEDED(CFCheckProvider(handle, io, flags, nullptr)))
            soundAs = flags;
    }
    Dice dice{size};
    for (size_t i = 0; i < size; i += 97)
        dice.state = dice.state * 31 + data[i];
    int budget = kMaxElements;
    std::wstring first;
    Walk(root, 0, &budget, &first);
    if (!first.empty())
        Change(root, first.c_str(), 0, &dice, nullptr);
    // On a damaged input anything written may land in another stream's
    // sectors: only a sound one must read back what was written.
    Model model;
    model.valid = soundAs != CF_NO_UNIT;
    // Only a stream the target makes itself has a known content.
    const bool made = FAILED(CFLookup(root, L"fuzz", nullptr, nullptr));
    Change(root, L"fuzz", eCFHandleCreate, &dice, made ? &model : nullptr);
    CFStorageHandle* storage = nullptr;
    CFCreateStorageEntry(root, L"fuzz storage", 0, &storage);
    CFSectorMap map = {};
    if (SUCCEEDED(CFScanSectors(root, eCFScanOrder | eCFScanEntries | eCFScanOwners, &map)))
        CFFreeSectorMap(&map);
    if (made)
        ReadBack(root, L"fuzz", model);
    CheckStill(root, handle, io, soundAs, model, "the changes");
    if (!first.empty() && SUCCEEDED(CFRenameElement(root, first.c_str(), L"renamed")))
        CFDestroyElement(root, L"renamed");
    const bool compacted = SUCCEEDED(CFCompact(root, 0));
    if (made && compacted)
        ReadBack(root, L"fuzz", model);
    budget = kMaxElements;
    Walk(root, 0, &budget, nullptr);
    if (compacted)
        CheckStill(root, handle, io, soundAs, model, "the compaction");
    CFStorageHandleFree(root);
    return 0;
}
