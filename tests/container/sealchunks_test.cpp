// A container of several MiB whose file changed in one place, opened while
// its chunks are hashed on several threads: the change is found, wherever it
// lies, and the opening is refused before any file in it can be read. And a
// copy hashed while it is written: its seal check takes those digests, yet
// still refuses a change made to the source before the copy or to the copy
// after its digests were made.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "container/cfstgseal.h"
#include "container/internal/cfstgsealread.h"
#include "container/kfs.h"
#include "container/kfsapi.h"
#include "container/kfsstatus.h"
#include "runtime/fileutil.h"
#include "tests/container/chunk_changes.h"
#include "tests/container/container_fixture.h"

namespace {

using namespace containertest;

class ChangedContainer : public PasswordContainerTest {
protected:
    void SetUp() override {
        PasswordContainerTest::SetUp();
        SetCFSTGSealThreadsForTesting(4);
    }
    void TearDown() override {
        SetCFSTGSealThreadsForTesting(0);
        PasswordContainerTest::TearDown();
    }

    // Three files of random (incompressible) bytes: about 4.5 MiB of file.
    void Make(const std::string& path) {
        ContainerHandle handle = nullptr;
        ASSERT_EQ(CreateContainerHandle(W(path).c_str(), 0, nullptr, &handle), S_OK);
        for (unsigned i = 0; i < 3; ++i) {
            contents_.push_back(Random(1536 * 1024, 40 + i));
            CountedString blob =
                CountedStringAllocBytes(contents_.back().data(), contents_.back().size());
            const std::wstring name = L"/part" + std::to_wstring(i) + L".bin";
            EXPECT_EQ(WriteContainerFileFromMemory(handle, blob, name.c_str(), 0, nullptr, nullptr),
                      S_OK);
            CountedStringFree(blob);
        }
        ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    }

    HRESULT OpenWithPassword(const std::string& path, ContainerHandle* handle) {
        *handle = nullptr;
        return OpenContainerHandle(W(path).c_str(), kOpenWithPassword, kLogin, kPassword, nullptr,
                                   nullptr, handle);
    }

    std::vector<Bytes> contents_;
};

TEST_F(ChangedContainer, ChangeInAMiddleOrTheLastChunkIsRefusedBeforeAnythingIsRead) {
    const std::string path = dir_.file("large.vyn");
    Make(path);
    const Bytes original = ReadFile(path);
    ASSERT_GT(original.size(), 4u * 1048576);

    // Unchanged: it opens and serves what was written.
    ContainerHandle handle = nullptr;
    ASSERT_EQ(OpenWithPassword(path, &handle), S_OK);
    CountedString data = nullptr;
    ASSERT_EQ(ReadContainerFileToMemory(handle, L"/part1.bin", &data, 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(vyntest::BytesOf(data), contents_[1]);
    CountedStringFree(data);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    ASSERT_EQ(ReadFile(path), original);

    const struct {
        const char* name;
        size_t offset;
    } cases[] = {
        {"middle chunk", original.size() / 2},
        {"last chunk", original.size() - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes changed = original;
        changed[c.offset] ^= 0x20;
        WriteFile(path, changed);
        EXPECT_EQ(OpenWithPassword(path, &handle), E_VQ_KFS_INTEGRITY);
        EXPECT_EQ(handle, nullptr);
        if (handle != nullptr)
            CloseContainerHandle(handle, nullptr, nullptr);
        EXPECT_EQ(ReadFile(path), changed); // the refusal wrote nothing
    }
}

// The stream seals switched off for the process while it lives.
struct SealsOff {
    explicit SealsOff(bool off) : off_(off) {
        if (off_)
            DisableStreamSeals();
    }
    ~SealsOff() {
        if (off_)
            EnableStreamSeals();
    }
    bool off_;
};

// Files read in long runs, which are deciphered (and hashed for their
// seals) on the engine's workers while the next run is read from the
// container: whole, and through a file stream in reads that begin and end
// inside sectors, with the stream seals on and off.
TEST_F(ChangedContainer, LongReadsServeTheFilesWithSealsOnAndOff) {
    const std::string path = dir_.file("long.vyn");
    Make(path);
    ContainerHandle handle = nullptr;
    ASSERT_EQ(OpenWithPassword(path, &handle), S_OK);
    for (bool seals : {true, false}) {
        SCOPED_TRACE(seals);
        const SealsOff off(!seals);
        for (unsigned i = 0; i < contents_.size(); ++i) {
            const std::wstring name = L"/part" + std::to_wstring(i) + L".bin";
            CountedString data = nullptr;
            EXPECT_EQ(ReadContainerFileToMemory(handle, name.c_str(), &data, 0, nullptr, nullptr),
                      S_OK);
            EXPECT_TRUE(vyntest::BytesOf(data) == contents_[i]);
            CountedStringFree(data);
        }
        for (DWORD block : {300001u, 70000u}) {
            SCOPED_TRACE(block);
            ComRef<IStream> stream;
            ASSERT_EQ(OpenContainerFileStream(handle, L"/part2.bin", stream.put()), S_OK);
            Bytes read, buffer(block);
            HRESULT hr = S_OK;
            do {
                DWORD got = 0;
                hr = stream->Read(buffer.data(), block, &got);
                read.insert(read.end(), buffer.begin(), buffer.begin() + got);
            } while (hr == S_OK);
            EXPECT_EQ(hr, S_FALSE);
            EXPECT_TRUE(read == contents_[2]);
        }
    }
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
}

HRESULT HashWhileCopying(void* context, int destination, uint64_t copied, uint64_t size) {
    auto* hasher = static_cast<CFSTGSealChunkHasher*>(context);
    if (copied == 0)
        return hasher->Start(destination, size);
    hasher->Ready(copied);
    return S_OK;
}

TEST_F(ChangedContainer, DigestsMadeWhileCopyingStandOnlyForTheCopyAsItWasHashed) {
    const std::string source = dir_.file("large.vyn");
    const std::string copy = dir_.file("copy.vyn");
    Make(source);
    const Bytes original = ReadFile(source);
    const uint64_t offset = OffsetOutsideTheSealChunk(source, original.size());
    ASSERT_LT(offset, original.size());
    Bytes changed = original;
    changed[offset] ^= 0x20;

    enum Change { kNone, kSourceBeforeCopy, kCopyAfterDigests };
    const struct {
        Change change;
        const char* name;
        HRESULT opened;
        bool digestsTaken; // else the check hashed the copy itself
    } cases[] = {
        {kNone, "unchanged", S_OK, true},
        {kSourceBeforeCopy, "source changed before the copy", E_VQ_KFS_INTEGRITY, true},
        {kCopyAfterDigests, "copy changed after its digests", E_VQ_KFS_INTEGRITY, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(source, c.change == kSourceBeforeCopy ? changed : original);
        unlink(copy.c_str());
        {
            CFSTGSealChunkHasher hasher;
            ASSERT_EQ(CopyRegularFileWithProgress(W(source).c_str(), W(copy).c_str(), FALSE, 0,
                                                  HashWhileCopying, &hasher),
                      S_OK);
            ASSERT_EQ(hasher.Offer(), S_OK);
        }
        if (c.change == kCopyAfterDigests)
            ChangeByteInPlace(copy, offset);

        const uint64_t taken = CFSTGSealOffersTakenForTesting();
        ContainerHandle handle = nullptr;
        EXPECT_EQ(OpenWithPassword(copy, &handle), c.opened);
        EXPECT_EQ(CFSTGSealOffersTakenForTesting() - taken, c.digestsTaken ? 1u : 0u);
        if (handle != nullptr) {
            CountedString data = nullptr;
            EXPECT_EQ(ReadContainerFileToMemory(handle, L"/part1.bin", &data, 0, nullptr, nullptr),
                      S_OK);
            EXPECT_EQ(vyntest::BytesOf(data), contents_[1]);
            CountedStringFree(data);
            EXPECT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
        }

        // Digests are taken once: the next opening of the same copy hashes.
        ASSERT_EQ(OpenWithPassword(copy, &handle), c.opened);
        EXPECT_EQ(CFSTGSealOffersTakenForTesting() - taken, c.digestsTaken ? 1u : 0u);
        if (handle != nullptr) {
            EXPECT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
        }
    }
}

} // namespace
