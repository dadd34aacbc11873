// Helpers shared by the compound-file tests: files by path through the FILE
// provider, whole-stream reads and writes, raw byte patches of a file on disk,
// and a walk that lists every stream of a file with its contents.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/status.h"
#include "storage/internal/cfengine.h"
#include "storage/cfio.h"
#include "tests/support/bytes.h"
#include "tests/support/text.h"

namespace cftest {

using vyntest::Narrow;
using vyntest::Wide;

// Formats an HRESULT as 0x followed by eight upper-case hex digits for failure messages; the
// 16-byte buffer holds those 10 characters and the terminator.
inline std::string Hex(HRESULT hr) {
    char buffer[16];
    snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(hr));
    return buffer;
}

// Creates (or empties) a compound file at path.
inline HRESULT Create(const std::string& path, uint32_t flags, CFStorageHandle** root) {
    // The file is opened through the FILE provider with create-always, so an existing file at path
    // is cut to zero length before CFFormatFile lays out a new one.
    const CFIoTable* io = CFGetFileIoTable();
    CFIoHandle h = nullptr;
    std::wstring wpath = Wide(path);
    HRESULT hr = io->IoOpen(wpath.c_str(), CF_IO_GENERIC_READ | CF_IO_GENERIC_WRITE, 0,
                            eCFIoCreateAlways, 0, &h);
    if (FAILED(hr))
        return hr;
    hr = CFFormatFile(wpath.c_str(), h, io, flags, root);
    // The I/O handle is released here only when formatting fails; on success it is not released by
    // this function.
    if (FAILED(hr))
        io->IoRelease(h);
    return hr;
}

inline HRESULT Open(const std::string& path, uint32_t mode, CFStorageHandle** root,
                    const CFIoTable* io = CFGetFileIoTable()) {
    CFIoHandle h = nullptr;
    std::wstring wpath = Wide(path);
    // Access follows the mode: eCFReadOnly asks for read access only, and any other mode asks for
    // read and write.
    DWORD access =
        (mode & eCFReadOnly) ? CF_IO_GENERIC_READ : (CF_IO_GENERIC_READ | CF_IO_GENERIC_WRITE);
    // The handle always comes from the FILE provider, whatever io is; io is only what CFLoadFile
    // is given along with that handle.
    HRESULT hr = CFGetFileIoTable()->IoOpen(wpath.c_str(), access, 0, eCFIoOpenExisting, 0, &h);
    if (FAILED(hr))
        return hr;
    hr = CFLoadFile(wpath.c_str(), h, io, mode, root);
    if (FAILED(hr))
        CFGetFileIoTable()->IoRelease(h);
    return hr;
}

using vyntest::ReadFile;
using vyntest::WriteFile;

// Reads the 32-bit field at offset through CFGet32; nothing checks bounds, so offset plus 4 must
// not pass the end of bytes.
inline uint32_t Get32(const std::string& bytes, size_t offset) {
    return CFGet32(reinterpret_cast<const uint8_t*>(bytes.data()) + offset);
}

// Patches four bytes in place, in CFSet32's byte order, to build crafted or damaged images; the
// string is never grown, so offset plus 4 must lie within it.
inline void Put32(std::string& bytes, size_t offset, uint32_t value) {
    CFSet32(reinterpret_cast<uint8_t*>(&bytes[offset]), value);
}

// Same as Put32 for an 8-byte field; offset plus 8 must lie within bytes.
inline void Put64(std::string& bytes, size_t offset, uint64_t value) {
    CFSet64(reinterpret_cast<uint8_t*>(&bytes[offset]), value);
}

// Deterministic test data.
inline std::string Pattern(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    // Multiplying the seed spreads nearby seeds far apart: seed 1 starts at 2654435762 and seed 2
    // at 1013904227 (mod 2^32).
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        // Each byte is bits 16 to 23 of a 32-bit linear congruential step; the low bits of such a
        // generator repeat with short periods, so they are not used. The same size and seed always
        // give the same bytes.
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>(x >> 16);
    }
    return out;
}

inline HRESULT WriteStream(CFStorageHandle* parent, const std::wstring& name,
                           const std::string& data) {
    CFStreamHandle* s = nullptr;
    HRESULT hr = CFCreateStreamEntry(parent, name.c_str(), 0, &s);
    if (FAILED(hr))
        return hr;
    // The written count is not checked; only the HRESULT tells the caller how the write went, and
    // the handle is freed on both outcomes.
    uint32_t written = 0;
    hr = CFStreamWriteData(s, data.data(), static_cast<uint32_t>(data.size()), &written);
    CFStreamHandleFree(s);
    return hr;
}

// Reads a whole stream from its start.
inline HRESULT ReadAll(CFStreamHandle* s, std::string* out) {
    out->clear();
    // The position is rewound by setting the handle's field directly, so a stream that was already
    // read or written is still read in full.
    s->s.position = 0;
    char buffer[10000];
    for (;;) {
        uint32_t got = 0;
        HRESULT hr = CFStreamReadData(s, buffer, sizeof buffer, &got);
        if (FAILED(hr))
            return hr;
        out->append(buffer, got);
        // A short read ends the loop. A stream whose size is a multiple of the buffer, such as
        // exactly 10000 bytes, takes one more read that returns 0.
        if (got < sizeof buffer)
            return S_OK;
    }
}

inline HRESULT ReadStream(CFStorageHandle* parent, const std::wstring& name, std::string* out) {
    CFStreamHandle* s = nullptr;
    // The handle is freed after reading even when the read fails, and the read's HRESULT is what
    // the caller gets.
    HRESULT hr = CFOpenStreamEntry(parent, name.c_str(), 0, &s);
    if (FAILED(hr))
        return hr;
    hr = ReadAll(s, out);
    CFStreamHandleFree(s);
    return hr;
}

// Every element below a storage in the tree's order: "path/name" (UTF-8) to the
// stream's contents, or to "<storage>" for a storage.
inline HRESULT ListAll(CFStorageHandle* storage, const std::string& prefix,
                       std::map<std::string, std::string>* out,
                       std::vector<std::string>* order = nullptr) {
    CFTreeNode* node = nullptr;
    // Walks the storage's children in tree order; a sub-storage is entered depth-first right after
    // its own entry, so order lists a parent before anything below it.
    HRESULT hr = CFTreeFirst(storage, &node);
    while (SUCCEEDED(hr) && node != nullptr) {
        CFElementStat stat;
        hr = CFFillStat(storage->file, &stat, node->entry);
        if (FAILED(hr))
            return hr;
        std::string path = prefix + Narrow(stat.name);
        if (order != nullptr)
            order->push_back(path);
        if (stat.type == eCFTypeStorage) {
            (*out)[path] = "<storage>";
            CFStorageHandle* child = nullptr;
            // A failure to open the sub-storage, or any failure below it, ends the whole walk with
            // that HRESULT; out keeps whatever was listed so far.
            hr = CFOpenStorageEntry(storage, stat.name, 0, &child);
            if (SUCCEEDED(hr))
                hr = ListAll(child, path + "/", out, order);
            if (FAILED(hr))
                return hr;
        } else {
            std::string data;
            // A stream is reopened by its name through ReadStream rather than read through the
            // node.
            hr = ReadStream(storage, stat.name, &data);
            if (FAILED(hr))
                return hr;
            (*out)[path] = data;
        }
        // The loop ends when CFTreeNext gives no node or fails, and its last HRESULT is what the
        // walk returns.
        hr = CFTreeNext(storage, node, &node);
    }
    return hr;
}

} // namespace cftest
