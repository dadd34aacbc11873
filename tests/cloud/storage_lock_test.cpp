// The locks of the web metadata storages and of the process-wide cache of
// storages: operations from several threads at once (run under
// ThreadSanitizer in the tsan build).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cloud/webmetadatastorage.h"
#include "runtime/status.h"

namespace {

TEST(StorageCacheLock, PutsAndGetsFromSeveralThreads) {
    WebMetadataStorageCacheClear();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                const std::wstring url = L"https://t.example/sites/S/L/" + std::to_wstring(i % 7);
                if ((i + t) % 2 == 0) {
                    ComRef<iVQWebMetadataStorageBase> storage;
                    ASSERT_EQ(CreateWebMetadataStorage(storage.out()), S_OK);
                    ASSERT_EQ(WebMetadataStorageCachePut(url.c_str(), storage.get()), S_OK);
                } else {
                    ComRef<iVQWebMetadataStorageBase> found;
                    const HRESULT hr = WebMetadataStorageCacheGet(url.c_str(), found.out());
                    ASSERT_TRUE(hr == S_OK || hr == E_NOTFOUND) << std::hex << hr;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(WebMetadataStorageCacheCount(), 7u);
    WebMetadataStorageCacheClear();
    EXPECT_EQ(WebMetadataStorageCacheCount(), 0u);
}

} // namespace
