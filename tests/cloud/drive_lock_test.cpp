// The cloud drive client's lock: methods called from several threads at once
// (run under ThreadSanitizer in the tsan build), and a result callback that
// calls the client again on the thread that holds the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cloud/clouddrive.h"
#include "cloud/internal/clouddriveimpl.h"
#include "net/webauthoauth2.h"
#include "runtime/status.h"

namespace {

// Impl asks QueryInterface for this IID and treats the answer as the implementation object.
constexpr IID kObjectItself = {};

CAPIMSSPV2* Impl(IUnknown* client) {
    void* object = nullptr;
    EXPECT_EQ(client->QueryInterface(kObjectItself, &object), S_OK);
    auto* impl = static_cast<CAPIMSSPV2*>(object);
    // Drops the reference QueryInterface added, so the returned pointer is borrowed and valid only
    // while the client lives.
    impl->CVQInternalComRootTpl<CAPIMSSPV2>::Release();
    return impl;
}

TEST(CloudDriveLock, MethodsFromSeveralThreads) {
    ComRef<iVQCloudDrive> drive;
    ASSERT_EQ(CreateCloudDrive(drive.out()), S_OK);
    ComRef<iVQCloudFile> file;
    ASSERT_EQ(drive->QueryInterface(IID_iVQCloudFile, reinterpret_cast<void**>(file.out())), S_OK);
    ComRef<iVQWebAuthOAuth2> auth;
    ASSERT_EQ(CreateWebAuthOAuth2(auth.out()), S_OK);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Four threads each make 500 rounds of Init and SetDownloadFolder on one client at once.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const std::wstring folder = L"/tmp/folder " + std::to_wstring(t);
            for (int i = 0; i < 500; ++i) {
                // The request is always null, so the client never becomes ready, and IsReady must
                // stay E_NOT_INITIALIZED; the first base URL offered is the one kept.
                const CloudDriveInitParams params = {auth.get(), nullptr,
                                                     i % 2 ? L"https://a.example/" : nullptr};
                if (drive->Init(&params) != S_OK ||
                    file->SetDownloadFolder(i % 3 ? folder.c_str() : nullptr) != S_OK ||
                    file->IsReady() != E_NOT_INITIALIZED)
                    ++failures;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_STREQ(Impl(drive.get())->m_baseUrl, L"https://a.example/");
}

// A callback runs while its operation holds the lock, and may call the
// client again on the same thread.
TEST(CloudDriveLock, CallbacksMayCallTheClientAgain) {
    ComRef<iVQCloudDrive> drive;
    ASSERT_EQ(CreateCloudDrive(drive.out()), S_OK);
    ComRef<iVQWebAuthOAuth2> auth;
    ASSERT_EQ(CreateWebAuthOAuth2(auth.out()), S_OK);
    const CloudDriveInitParams params = {auth.get(), nullptr, L"https://a.example/"};
    ASSERT_EQ(drive->Init(&params), S_OK);
    CAPIMSSPV2* impl = Impl(drive.get());

    struct Call {
        iVQCloudDrive* drive;
        CAPIMSSPV2* impl;
        // Starts at E_FAIL, so a callback that never ran shows as a failure.
        HRESULT inner = E_FAIL;
    } call{drive.get(), impl};
    const CloudResultCallback callback = [](void* data, iVQCloudRequestResult*) {
        Call* c = static_cast<Call*>(data);
        // All-null parameters offer nothing new, yet still go through Init on the same thread.
        const CloudDriveInitParams none = {nullptr, nullptr, nullptr};
        c->inner = c->drive->Init(&none);
        if (SUCCEEDED(c->inner))
            c->inner = c->impl->SetDownloadFolder(L"/tmp/x");
    };
    // The test thread holds the lock while DeliverResult calls back, so the callback's Init and
    // SetDownloadFolder re-enter on that thread; the expected S_OK results require that they do
    // not block.
    ASSERT_EQ(impl->Lock(), S_OK);
    EXPECT_EQ(impl->DeliverResult(callback, nullptr, &call, kCloudResultGetItem, nullptr, 0,
                                  nullptr, 0, nullptr),
              S_OK);
    // Pairs with the Lock above before the results are checked.
    impl->Unlock();
    EXPECT_EQ(call.inner, S_OK);
    EXPECT_STREQ(impl->m_downloadFolder, L"/tmp/x");
}

} // namespace
