// Opens arbitrary bytes as a compound file, walks every storage and reads every
// stream, then makes changes as an application would on a container it was
// handed: writes, size changes across the mini-stream cutoff and reads of the
// first stream found and of a new one, and a new storage; a sector scan, a
// rename and destroy of the first stream and a compaction; then reads
// everything again. Any crash, sanitizer report or hang is a fault.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "storage/cfapi.h"
#include "storage/cfengine.h"
#include "storage/cfio.h"

namespace {

constexpr int kMaxDepth = 16;
constexpr int kMaxElements = 4096;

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

// Writes, resizes and reads a stream at places chosen by the dice.
void Change(CFStorageHandle* root, const WCHAR* name, uint32_t flags, Dice* dice) {
    CFStreamHandle* stream = nullptr;
    if (FAILED(CFOpenStreamEntry(root, name, flags, &stream)))
        return;
    static uint8_t buffer[12000];
    for (int i = 0; i < 6; ++i) {
        uint32_t got = 0;
        switch (dice->Next(3)) {
        case 0:
            stream->s.position = dice->Next(10000);
            CFStreamWriteData(stream, buffer, dice->Next(sizeof buffer), &got);
            break;
        case 1:
            CFStreamResize(stream, dice->Next(10000), 0);
            break;
        default:
            stream->s.position = dice->Next(10000);
            CFStreamReadData(stream, buffer, sizeof buffer, &got);
            break;
        }
    }
    CFStreamHandleFree(stream);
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
    Dice dice{size};
    for (size_t i = 0; i < size; i += 97)
        dice.state = dice.state * 31 + data[i];
    int budget = kMaxElements;
    std::wstring first;
    Walk(root, 0, &budget, &first);
    if (!first.empty())
        Change(root, first.c_str(), 0, &dice);
    Change(root, L"fuzz", eCFHandleCreate, &dice);
    CFStorageHandle* storage = nullptr;
    CFCreateStorageEntry(root, L"fuzz storage", 0, &storage);
    CFSectorMap map = {};
    if (SUCCEEDED(CFScanSectors(root, eCFScanOrder | eCFScanEntries | eCFScanOwners, &map)))
        CFFreeSectorMap(&map);
    if (!first.empty() && SUCCEEDED(CFRenameElement(root, first.c_str(), L"renamed")))
        CFDestroyElement(root, L"renamed");
    CFCompact(root, 0);
    budget = kMaxElements;
    Walk(root, 0, &budget, nullptr);
    CFStorageHandleFree(root);
    return 0;
}
