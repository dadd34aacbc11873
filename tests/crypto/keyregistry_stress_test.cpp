// The key registry under concurrent use: threads create, look up, copy, tag,
// search and destroy objects, including objects that other threads are using
// or destroying at the same moment. Every object must be freed exactly once,
// and every use must see intact key material. Built for ThreadSanitizer too.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/internal/keyregistry.h"
#include "crypto/internal/modulestart.h"
#include "crypto/memory.h"
#include "runtime/status.h"

namespace {

std::atomic<int> g_liveSchedules{0};

// A schedule is a copy of the key; a use checks it against the key bytes.
CryptoResult CopyCreate(const CryptoAllocator*, const void*, const uint8_t* key, uint32_t length,
                        void** object) {
    auto* copy = new uint8_t[length + 4];
    memcpy(copy, &length, 4);
    memcpy(copy + 4, key, length);
    *object = copy;
    g_liveSchedules.fetch_add(1);
    return CryptoResult::OK;
}
void CopyFree(const CryptoAllocator*, void* object) {
    if (!object)
        return;
    delete[] static_cast<uint8_t*>(object);
    g_liveSchedules.fetch_sub(1);
}
uint32_t CopyLength(const void* object) {
    uint32_t length = 0;
    if (object)
        memcpy(&length, object, 4);
    return length;
}
CryptoResult CopyCheck(uint32_t) {
    return CryptoResult::OK;
}
const SymKeyClass kCopyClass = {CRYPTO_KIND_SYM_KEY_CLASS, CopyCreate, CopyFree, CopyLength,
                                CopyCheck};

bool Intact(const KeyObject* object) {
    const auto* schedule = static_cast<const uint8_t*>(object->schedule);
    return object->keyLength == CopyLength(schedule) &&
           memcmp(schedule + 4, object->keyBytes, object->keyLength) == 0;
}

constexpr int kThreads = 8;
constexpr int kRounds = 400;
constexpr int kShared = 64;

TEST(KeyRegistryStress, ConcurrentUseAndDestroy) {
    ASSERT_EQ(CryptoCoreStart(0), S_OK);
    std::atomic<uint64_t> shared[kShared];
    for (auto& slot : shared)
        slot.store(0);
    std::atomic<int> failures{0};
    std::atomic<int> destroyed{0};

    auto worker = [&](int index) {
        for (int round = 0; round < kRounds; ++round) {
            uint8_t bytes[32];
            memset(bytes, index * 31 + round, sizeof bytes);
            auto* key = static_cast<uint8_t*>(CryptoAlloc(nullptr, sizeof bytes));
            memcpy(key, bytes, sizeof bytes);
            KeyObject* object = nullptr;
            if (FAILED(
                    CreateKeyObject(&kCopyClass, CRYPTO_KEYTYPE_AES, sizeof bytes, key, &object))) {
                CryptoFree(nullptr, key);
                failures.fetch_add(1);
                continue;
            }
            const uint64_t handle = object->handle;
            ReleaseKeyObject(object);
            uint8_t id[16] = {};
            id[0] = static_cast<uint8_t>(index);
            id[1] = static_cast<uint8_t>(round & 3);
            CryptSetObjectId(handle, id);

            // Put it where anybody may destroy it, and take out what was there.
            const uint64_t previous = shared[(index * 7 + round) % kShared].exchange(handle);

            // Use some handle of the pool while others may be destroying it.
            const uint64_t other = shared[(index + round * 3) % kShared].load();
            KeyObject* used = nullptr;
            if (other && SUCCEEDED(LookupKeyObject(other, &used))) {
                if (!Intact(used))
                    failures.fetch_add(1);
                uint8_t readId[16];
                CryptGetObjectId(other, readId);
                ReleaseKeyObject(used);
            }
            uint64_t copy = 0;
            if (other && SUCCEEDED(CryptCopyObject(other, &copy)))
                CryptDestroyObject(copy);
            uint64_t found = 0;
            if (SUCCEEDED(CryptFindObjectById(id, &found))) {
                KeyObject* hit = nullptr;
                if (SUCCEEDED(LookupKeyObject(found, &hit))) {
                    if (!Intact(hit))
                        failures.fetch_add(1);
                    ReleaseKeyObject(hit);
                }
            }
            // Two threads may destroy the same handle: one removes it (S_OK),
            // the other sees an unknown handle or that it lost the race (S_FALSE).
            if (previous && CryptDestroyObject(previous) == S_OK)
                destroyed.fetch_add(1);
            if (other && CryptDestroyObject(other) == S_OK) {
                destroyed.fetch_add(1);
                uint64_t expected = other;
                shared[(index + round * 3) % kShared].compare_exchange_strong(expected, 0);
            }
            uint32_t count = 0;
            CryptGetObjectCount(&count);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(worker, i);
    for (auto& t : threads)
        t.join();

    EXPECT_EQ(failures.load(), 0);
    for (auto& slot : shared) {
        const uint64_t handle = slot.exchange(0);
        if (handle && CryptDestroyObject(handle) == S_OK)
            destroyed.fetch_add(1);
    }
    uint32_t count = 1;
    EXPECT_EQ(CryptGetObjectCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(destroyed.load(), kThreads * kRounds);
    EXPECT_EQ(g_liveSchedules.load(), 0);
    EXPECT_EQ(CryptoCoreStop(), S_OK);
}

std::atomic<int> g_seedWrites{0};
HRESULT CountSeedWrite(const void*, uint32_t length) {
    if (length == 256)
        g_seedWrites.fetch_add(1);
    return S_OK;
}

// Draws, entropy, stirs and seed saves of the shared generator from several
// threads: its two locks are never held together, and the seed state is
// written once at start, once per twenty save requests and once at stop.
TEST(SharedRandomStress, ConcurrentDrawsAndSaves) {
    ASSERT_EQ(CryptoCoreStart(0), S_OK);
    ASSERT_EQ(
        SharedRandomStart(kSharedRandomHashSha512, 0, 0, nullptr, 0, nullptr, 0, CountSeedWrite),
        S_OK);
    EXPECT_EQ(g_seedWrites.load(), 1);
    constexpr int kDraws = 200;
    std::atomic<int> failures{0};
    auto worker = [&](int index) {
        uint8_t buffer[64];
        for (int i = 0; i < kDraws; ++i) {
            if (CryptGenerateRandom(buffer, sizeof buffer) != S_OK)
                failures.fetch_add(1);
            if (i % 10 == index % 10 && CryptSeedRandom(buffer, 16) != S_OK)
                failures.fetch_add(1);
            SharedRandomStir(buffer, 8);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(worker, i);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(g_seedWrites.load(), 1 + kThreads * kDraws / 20);
    EXPECT_EQ(SharedRandomStop(), S_OK);
    EXPECT_EQ(g_seedWrites.load(), 2 + kThreads * kDraws / 20);
    EXPECT_EQ(CryptoCoreStop(), S_OK);
}

} // namespace
