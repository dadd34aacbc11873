// Changes to one byte of a sealed container file, for tests of the seal check:
// where the seal's own chunk lies (that chunk is always hashed afresh) and a
// change made in place that the file's status-change time shows.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "container/cfstgseal.h"
#include "runtime/comroot.h"
#include "runtime/interfaces.h"
#include "storage/compoundfile.h"
#include "tests/support/text.h"

namespace containertest {

// The index of the 1 MiB chunk that holds the seal stream's start; UINT64_MAX
// when it cannot be found.
inline uint64_t SealChunkOf(const std::string& path) {
    ComRef<IStorage> root;
    if (FAILED(OpenCompoundFile(vyntest::Wide(path).c_str(), 0x01, IID_IStorage, root.put())))
        return UINT64_MAX;
    ComRef<IStream> stream;
    if (FAILED(root.p->OpenStream(kCFSTGSealStreamName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE,
                                  0, &stream.p)))
        return UINT64_MAX;
    IVQCFSTREAMMAPPING* mapping = nullptr;
    if (FAILED(
            stream.p->QueryInterface(IID_IVQCFSTREAMMAPPING, reinterpret_cast<void**>(&mapping))))
        return UINT64_MAX;
    uint64_t offset = 0, run = 0;
    const HRESULT hr = mapping->GetMapping(0, &offset, &run);
    mapping->Release();
    return FAILED(hr) ? UINT64_MAX : offset / 1048576;
}

// A byte in the middle of a chunk that is not the seal's own.
inline uint64_t OffsetOutsideTheSealChunk(const std::string& path, uint64_t fileSize) {
    const uint64_t seal = SealChunkOf(path);
    const uint64_t chunks = (fileSize + 1048575) / 1048576;
    const uint64_t chunk = seal == chunks / 2 ? chunks / 2 - 1 : chunks / 2;
    return chunk * 1048576 + 4321;
}

// Flips one byte of the file in place, its size unchanged, and makes sure its
// status-change time moved (a write within one timestamp tick leaves it as it
// was: the byte is written again until it does).
inline void ChangeByteInPlace(const std::string& path, uint64_t offset) {
    struct stat before = {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint8_t byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, static_cast<off_t>(offset)), 1);
    byte ^= 0x20;
    struct stat after = {};
    for (int attempt = 0; attempt < 1000; ++attempt) {
        ASSERT_EQ(pwrite(fd, &byte, 1, static_cast<off_t>(offset)), 1);
        ASSERT_EQ(fstat(fd, &after), 0);
        if (after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
            after.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
            break;
        usleep(2000);
    }
    close(fd);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_FALSE(after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                 after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
}

} // namespace containertest
