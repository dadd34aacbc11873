// The locks of the web metadata storages and of the process-wide cache of
// storages: operations from several threads at once (run under
// ThreadSanitizer in the tsan build). The storages run over a scripted client
// without a lock of its own, which notes when two calls of one storage's
// operations are inside it at the same time: a job that outlived its caller's
// time-out and the caller's next call must take turns on a storage.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloudrecords.h"
#include "cloud/internal/clouddriveimpl.h"
#include "cloud/webmetadatastorage.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/support/http_request_stub.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"

namespace {

// Keeps the calls inside the client for a while, so that two callers that do
// not take turns are seen together.
void Linger() {
    // Two hundred yields give the scheduler room to run another thread while this call is counted
    // as inside, so callers that do not take turns overlap even on few cores.
    for (int i = 0; i < 200; ++i)
        std::this_thread::yield();
}

// A request object that only keeps its time-out.
class CIdleRequest : public vyntest::CHttpRequestStub<CIdleRequest> {
public:
    // Keeps the last time-out the storage sets and reports success.
    HRESULT SetTimeout(uint32_t milliseconds) override {
        timeout = milliseconds;
        return S_OK;
    }

    // Value last passed to SetTimeout, 0 until then.
    uint32_t timeout = 0;
};

// A client whose location folder "/drives/D/items/LOC" holds two access
// files, a store file and an index folder "IDX" with an index and a store
// file; every item exists and every download answers a few bytes.
class CScriptedClient : public CAPIMSSPV2 {
public:
    // Number of calls now between an Enter's construction and destruction; above 1 means two
    // operations were inside the client together.
    std::atomic<int> inside{0};
    // Highest value inside has reached during the test; the first test expects 1.
    std::atomic<int> most{0};
    // Count of every call that entered the client.
    std::atomic<int> calls{0};

    HRESULT ItemExists(const WCHAR*) override {
        Enter guard(this);
        return S_OK;
    }
    HRESULT CheckConnection() override {
        Enter guard(this);
        return S_OK;
    }
    // Only the two scripted folders answer; any other address returns E_NOTFOUND without calling
    // back.
    HRESULT ListChildren(const WCHAR* address, CloudResultCallback function,
                         iVQCloudRequestCallback*, void* userData, BOOL) override {
        Enter guard(this);
        const std::wstring folder(address);
        struct Child {
            const WCHAR* id;
            const WCHAR* name;
            uint32_t isFolder;
        };
        std::vector<Child> children;
        // The access-file names differ in the case of their extension. The index folder's
        // indexApp.kci is what the last test expects GetIndex to report, as kind 2.
        if (folder == L"/drives/D/items/LOC")
            children = {{L"K1", L"A.kaf", 0},
                        {L"K2", L"b.KAF", 0},
                        {L"S1", L"Store.xml", 0},
                        {L"IDX", L"index", 1}};
        else if (folder == L"/drives/D/items/IDX")
            children = {{L"C1", L"indexApp.kci", 0}, {L"S2", L"store.xml", 0}};
        else
            return E_NOTFOUND;
        // Each item is built with calloc and WideStrDup so that FreeCloudItem can release it
        // below.
        std::vector<CloudItem*> items;
        for (const Child& child : children) {
            auto* item = static_cast<CloudItem*>(calloc(1, sizeof(CloudItem)));
            WideStrDup(child.id, &item->id);
            WideStrDup(child.name, &item->name);
            item->isFolder = child.isFolder;
            items.push_back(item);
        }
        ComRef<iVQCloudRequestResult> result;
        HRESULT hr = CreateConnectorResult(result.out());
        if (SUCCEEDED(hr))
            hr = result->SetItems(kCloudResultListChildren, items.data(),
                                  static_cast<uint32_t>(items.size()), nullptr, nullptr);
        // The items are freed right after SetItems, before the callback sees the result.
        for (CloudItem* item : items)
            FreeCloudItem(item);
        // The callback runs only on success and only when one was given; the HRESULT is returned
        // either way.
        if (SUCCEEDED(hr) && function != nullptr)
            function(userData, result.get());
        return hr;
    }
    HRESULT DownloadToMemory(const WCHAR* address, uint32_t, uint32_t, CloudResultCallback function,
                             iVQCloudRequestCallback*, void* userData, iVQCloudProgress*) override {
        Enter guard(this);
        // The downloaded bytes are the address text itself, so every download succeeds with some
        // content.
        CountedString bytes = CountedStringDup(address);
        ComRef<iVQCloudRequestResult> result;
        HRESULT hr = CreateConnectorResult(result.out());
        if (SUCCEEDED(hr))
            hr = result->SetItems(kCloudResultDownload, nullptr, 0, bytes, nullptr);
        CountedStringFree(bytes);
        if (SUCCEEDED(hr) && function != nullptr)
            function(userData, result.get());
        return hr;
    }
    HRESULT UploadData(const WCHAR*, const WCHAR*, const WCHAR*, BOOL, CloudResultCallback,
                       iVQCloudRequestCallback*, void*, iVQCloudProgress*) override {
        Enter guard(this);
        return S_OK;
    }

private:
    // Counts a call in and out for the guard's lifetime. Each overridden method creates one first,
    // so its whole body runs while counted.
    struct Enter {
        CScriptedClient* client;
        explicit Enter(CScriptedClient* c) : client(c) {
            ++client->calls;
            // now is this call's view of how many calls are inside, itself included.
            const int now = ++client->inside;
            int seen = client->most.load();
            // Raises most to now unless most is already at least now. A failed exchange reloads
            // seen with the current maximum and the test repeats. Example: most is 1 and a second
            // call enters, so now is 2 and most becomes 2.
            while (now > seen && !client->most.compare_exchange_weak(seen, now)) {
            }
            // Lingering after counting keeps this call inside for the moment another caller would
            // enter.
            Linger();
        }
        // Runs on every return, the early E_NOTFOUND of ListChildren included.
        ~Enter() { --client->inside; }
    };
};

// Pairs a storage with the client it runs over, so a test can read the client's counters after
// using the storage.
struct ScriptedStorage {
    ComRef<iVQWebMetadataStorageBase> storage;
    CScriptedClient* client = nullptr; // held by the storage
};

// Builds an initialised storage over a fresh scripted client; n only changes the site URL passed
// to Init.
ScriptedStorage MakeStorage(int n) {
    ScriptedStorage setup;
    auto* client = new CScriptedClient;
    ComRef<iVQCloudFile> file;
    // The AddRef and Release around QueryInterface balance each other, leaving the reference in
    // file as the one handed to Init.
    client->AddRef();
    EXPECT_EQ(client->QueryInterface(IID_iVQCloudFile, reinterpret_cast<void**>(file.out())), S_OK);
    client->Release();
    // The request's own reference covers only Init; after the Release, it lives through what the
    // storage holds.
    auto* request = new CIdleRequest;
    request->AddRef();
    EXPECT_EQ(CreateWebMetadataStorage(setup.storage.out()), S_OK);
    const std::wstring site = L"https://t.example/sites/S/L/" + std::to_wstring(n);
    EXPECT_EQ(setup.storage->Init(file.get(), request, L"/drives/D/items/LOC", site.c_str()), S_OK);
    request->Release();
    setup.client = client;
    return setup;
}

TEST(StorageLock, OperationsOnOneStorageTakeTurns) {
    vyntest::TempDir dir;
    vyntest::ScopedEnv env;
    // TMP names the test's directory, so any cache placed under TMP goes there.
    env.Set("TMP", dir.path().c_str());
    ScriptedStorage setup = MakeStorage(0);
    ComRef<iVQWebMetadataStorageAccessFilesStore> store;
    ASSERT_EQ(setup.storage->QueryInterface(IID_iVQWebMetadataStorageAccessFilesStore,
                                            reinterpret_cast<void**>(store.out())),
              S_OK);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Four threads of 25 operations each make 100 operations, and (t + i) % 5 spreads the five
    // kinds over every thread. For example, thread 1 at i = 2 gives 3, ClearCache.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                WCHAR* a = nullptr;
                WCHAR* b = nullptr;
                uint32_t kind = 0, exists = 0;
                HRESULT hr = S_OK;
                switch ((t + i) % 5) {
                case 0:
                    hr = store->GetIndex(i % 2, 1000, &a, nullptr, &kind);
                    break;
                case 1:
                    hr = store->SyncToCache(1, &a, &b);
                    break;
                case 2:
                    hr = store->GetStoreLocation(0, &exists, &a);
                    break;
                case 3:
                    hr = store->ClearCache();
                    break;
                default: {
                    HRESULT status = E_FAIL;
                    // Connect answers 1 when it reports a status, so any other answer counts as a
                    // failure.
                    hr = setup.storage->Connect(5000, &status) == 1 ? status : E_FAIL;
                    break;
                }
                }
                // Outputs stay null when an operation hands nothing out; free takes null as well.
                free(a);
                free(b);
                if (FAILED(hr))
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // More client calls than the 100 operations shows that the operations reached the client,
    // several of them more than once.
    EXPECT_GT(setup.client->calls.load(), 100);
    // A maximum of 1 means no two calls, from whatever threads, were ever inside the client
    // together.
    EXPECT_EQ(setup.client->most.load(), 1) << "two operations were inside the client at once";
    store->ClearCache();
}

TEST(StorageLock, CacheOfStoragesFromSeveralThreads) {
    // The cache is process-wide, so it is emptied before and after to keep other tests' storages
    // out of the count.
    WebMetadataStorageCacheClear();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 200; ++i) {
                const std::wstring url = L"https://t.example/sites/S/L/" + std::to_wstring(i % 7);
                HRESULT hr;
                // Even (i + t) puts a new storage and odd gets one. Each thread's even i and odd i
                // each run through all residues mod 7, so every thread both puts and gets on every
                // URL.
                if ((i + t) % 2 == 0) {
                    ComRef<iVQWebMetadataStorageBase> storage;
                    hr = CreateWebMetadataStorage(storage.out());
                    if (SUCCEEDED(hr))
                        hr = WebMetadataStorageCachePut(url.c_str(), storage.get());
                } else {
                    ComRef<iVQWebMetadataStorageBase> found;
                    hr = WebMetadataStorageCacheGet(url.c_str(), found.out());
                    // A get can run before any put of its URL, so E_NOTFOUND counts as success; a
                    // success that hands out no storage counts as a failure.
                    if (hr == E_NOTFOUND)
                        hr = S_OK;
                    else if (SUCCEEDED(hr) && !found)
                        hr = E_POINTER;
                }
                if (FAILED(hr))
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Seven: every URL was put at least once, and a put under a known URL replaces its storage
    // rather than adding one.
    EXPECT_EQ(WebMetadataStorageCacheCount(), 7u);
    WebMetadataStorageCacheClear();
    EXPECT_EQ(WebMetadataStorageCacheCount(), 0u);
}

// Separate storages do not wait for each other's lock, and a storage found in
// the cache by one thread stays usable while another replaces it there.
TEST(StorageLock, CachedStoragesUsedWhileReplaced) {
    vyntest::TempDir dir;
    vyntest::ScopedEnv env;
    env.Set("TMP", dir.path().c_str());
    WebMetadataStorageCacheClear();
    const WCHAR* url = L"https://t.example/sites/S/L/shared";
    ScriptedStorage first = MakeStorage(1);
    // After the put, the local reference is dropped so that only the cache holds the first
    // storage.
    ASSERT_EQ(WebMetadataStorageCachePut(url, first.storage.get()), S_OK);
    first.storage.reset();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Thread 0 replaces the cached storage 20 times, while threads 1 and 2 each get and use
    // whatever is cached at that moment.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                if (t == 0) {
                    // Site numbers 100 to 119 keep these storages apart from the first one. next's
                    // reference ends with the iteration, so from then on only the cache holds the
                    // storage.
                    ScriptedStorage next = MakeStorage(100 + i);
                    if (FAILED(WebMetadataStorageCachePut(url, next.storage.get())))
                        ++failures;
                    continue;
                }
                // found holds its own reference, so the storage stays alive if thread 0 replaces
                // it during GetIndex.
                ComRef<iVQWebMetadataStorageBase> found;
                if (FAILED(WebMetadataStorageCacheGet(url, found.out()))) {
                    ++failures;
                    continue;
                }
                ComRef<iVQWebMetadataStorageAccessFilesStore> store;
                uint32_t kind = 0;
                // A null path and time ask only for the kind; 2 is the scripted index folder's
                // indexApp.kci.
                if (FAILED(found->QueryInterface(IID_iVQWebMetadataStorageAccessFilesStore,
                                                 reinterpret_cast<void**>(store.out()))) ||
                    FAILED(store->GetIndex(1, 0, nullptr, nullptr, &kind)) || kind != 2)
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    WebMetadataStorageCacheClear();
}

} // namespace
