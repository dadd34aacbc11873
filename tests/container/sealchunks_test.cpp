// A container of several MiB whose file changed in one place, opened while
// its chunks are hashed on several threads: the change is found, wherever it
// lies, and the opening is refused before any file in it can be read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container/internal/cfstgsealread.h"
#include "container/kfsapi.h"
#include "container/kfsstatus.h"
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

} // namespace
