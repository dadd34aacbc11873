// The crypto service bridge: creation and interface lookup, forwarding with
// positive statuses turned into 0, attaching and detaching, and the
// serialisation of calls from several threads (run under ThreadSanitizer:
// the stand-in service behind the bridge has no lock of its own).
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cryptoservice/cryptoservice.h"
#include "tests/cryptoservice/fake_service.h"
#include "tests/cryptoservice/service_support.h"

namespace {

using cstest::FakeService;
using cstest::Service;

IID SystemIid(uint32_t first) {
    return IID{first, 0x8804, 0x4CA8, {0x88, 0x68, 0x36, 0xF5, 0x9D, 0xEF, 0xD1, 0x4D}};
}

// A bridge with the one reference of its creator.
class Bridge {
public:
    Bridge() { EXPECT_EQ(CreateVynCABridge(&bridge_), S_OK); }
    ~Bridge() {
        if (bridge_ != nullptr) {
            EXPECT_EQ(bridge_->Release(), 0u);
        }
    }
    IVQCA* operator->() const { return bridge_; }
    IVQCA* get() const { return bridge_; }
    // The bridge implements these, but never hands them out.
    IVQCA2* second() const { return dynamic_cast<IVQCA2*>(bridge_); }
    IVQCA3* third() const { return dynamic_cast<IVQCA3*>(bridge_); }
    IVQCA4* fourth() const { return dynamic_cast<IVQCA4*>(bridge_); }

private:
    IVQCA* bridge_ = nullptr;
};

TEST(BridgeObject, HandsOutOnlyIVQCA) {
    for (auto create : {CreateVynCABridge, CreateVynCABridgeInstance}) {
        IVQCA* bridge = nullptr;
        ASSERT_EQ(create(&bridge), S_OK);
        Service service; // an attached service answers IVQCA2..4 itself
        ASSERT_EQ(bridge->SetParentService(service.get()), S_OK);
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(bridge->QueryInterface(IID_IVQCA, nullptr), E_INVALIDARG);
        for (const IID& iid : {IID_IVQCA, IID_IUnknown, IID{}}) {
            ASSERT_EQ(bridge->QueryInterface(iid, &out), S_OK);
            EXPECT_EQ(out, static_cast<void*>(bridge));
            static_cast<IVQCA*>(out)->Release();
        }
        for (const IID& iid : {IID_IVQCA2, IID_IVQCA3, IID_IVQCA4, SystemIid(0x46)}) {
            out = reinterpret_cast<void*>(1);
            EXPECT_EQ(bridge->QueryInterface(iid, &out), E_NOINTERFACE);
            EXPECT_EQ(out, nullptr);
        }
        EXPECT_EQ(bridge->AddRef(), 2u);
        EXPECT_EQ(bridge->Release(), 1u);
        ASSERT_EQ(bridge->Shutdown(), S_OK);
        EXPECT_EQ(bridge->Release(), 0u);
    }
}

TEST(BridgeObject, EmptyBridgeAnswersUnexpectedExceptForItsOwnOperations) {
    Bridge bridge;
    KeyInfoRecord info{};
    EXPECT_EQ(bridge->GetKeyInfo(1, &info), E_UNEXPECTED);
    EXPECT_EQ(bridge->ReleaseKey(1), E_UNEXPECTED);
    EXPECT_EQ(bridge.second()->InitializeWithFlags(2), E_UNEXPECTED);
    uint64_t slot = 0;
    EXPECT_EQ(bridge.third()->GetTokenSlotOfKey(1, &slot), E_UNEXPECTED);
    EXPECT_EQ(bridge.fourth()->FindObjectByGuid(nullptr, &slot), E_UNEXPECTED);
    EXPECT_EQ(bridge->Initialize(), S_OK);
    EXPECT_EQ(bridge->Shutdown(), S_OK);
    EXPECT_EQ(bridge->SetParentService(nullptr), S_OK);
}

// One operation of each interface, at the start and end of its table, with
// the name the stand-in records for it.
struct Forwarded {
    int interface; // 1 for IVQCA, 2 for IVQCA2, ...
    const char* name;
    std::function<HRESULT(const Bridge&)> call;
};

std::vector<Forwarded> ForwardedOperations() {
    static uint8_t guid[16];
    static uint64_t value;
    static uint32_t number;
    static KEY_HANDLE handle;
    static CountedString text;
    return {
        {1, "EnumKeys", [](const Bridge& b) { return b->EnumKeys(nullptr, &number); }},
        {1, "ReleaseKey", [](const Bridge& b) { return b->ReleaseKey(7); }},
        {1, "FindKeyByGuid", [](const Bridge& b) { return b->FindKeyByGuid(guid, &handle); }},
        {1, "DeriveKeyFromPassword",
         [](const Bridge& b) {
             return b->DeriveKeyFromPassword(1, 2, nullptr, 3, 4, 5, 6, &text, &value);
         }},
        {1, "WrapKeyWithRsa",
         [](const Bridge& b) { return b->WrapKeyWithRsa(1, 1, nullptr, nullptr, &text); }},
        {2, "InitializeWithFlags",
         [](const Bridge& b) { return b.second()->InitializeWithFlags(2); }},
        {2, "GetSecretKeyLength",
         [](const Bridge& b) { return b.second()->GetSecretKeyLength(1, 128, &number, &value); }},
        {3, "GetTokenSlotOfKey",
         [](const Bridge& b) { return b.third()->GetTokenSlotOfKey(1, &value); }},
        {3, "GenerateSecretKeyWithIv",
         [](const Bridge& b) {
             return b.third()->GenerateSecretKeyWithIv(1, 16, guid, &value, &text);
         }},
        {4, "SetObjectGuid", [](const Bridge& b) { return b.fourth()->SetObjectGuid(1, guid); }},
        {4, "GetObjectGuid", [](const Bridge& b) { return b.fourth()->GetObjectGuid(1, guid); }},
    };
}

TEST(BridgeForwarding, ReachesTheSameOperationAndHidesPositiveStatuses) {
    Bridge bridge;
    FakeService* fake = FakeService::Create();
    ASSERT_EQ(bridge->SetParentService(fake), S_OK);
    for (const Forwarded& op : ForwardedOperations()) {
        SCOPED_TRACE(op.name);
        for (HRESULT answer :
             {S_OK, S_FALSE, static_cast<HRESULT>(0x007A0045), E_FAIL, E_VQ_INVALID_KEY_HANDLE}) {
            fake->answer = answer;
            fake->lastCall.clear();
            EXPECT_EQ(op.call(bridge), FAILED(answer) ? answer : S_OK);
            EXPECT_EQ(fake->lastCall, op.name);
        }
    }
    // Initialize and Shutdown are the bridge's own: neither reaches the service.
    const int calls = fake->calls;
    EXPECT_EQ(bridge->Initialize(), S_OK);
    EXPECT_EQ(bridge->Shutdown(), S_OK);
    EXPECT_EQ(fake->calls, calls);
    EXPECT_EQ(fake->Release(), 0u); // the bridge let go of it
}

TEST(BridgeForwarding, AServiceWithOnlyIVQCAGetsOnlyItsCalls) {
    Bridge bridge;
    FakeService* fake = FakeService::Create(false);
    ASSERT_EQ(bridge->SetParentService(fake), S_OK);
    for (const Forwarded& op : ForwardedOperations()) {
        fake->lastCall.clear();
        const HRESULT hr = op.call(bridge);
        const bool first = op.interface == 1;
        EXPECT_EQ(hr, first ? S_OK : E_UNEXPECTED) << op.name;
        EXPECT_EQ(fake->lastCall, first ? op.name : "") << op.name;
    }
    // Attaching another object replaces the first.
    FakeService* full = FakeService::Create();
    ASSERT_EQ(bridge->SetParentService(full), S_OK);
    EXPECT_EQ(fake->Release(), 0u);
    uint64_t slot = 0;
    EXPECT_EQ(bridge.third()->GetTokenSlotOfKey(1, &slot), S_OK);
    EXPECT_EQ(full->lastCall, "GetTokenSlotOfKey");
    EXPECT_EQ(bridge->SetParentService(nullptr), S_OK);
    EXPECT_EQ(full->Release(), 0u);
}

TEST(BridgeForwarding, ARealServiceAnswersThroughItAndOutlivesItsShutdown) {
    Service service;
    KEY_HANDLE key = 0;
    ASSERT_EQ(service->OpenPasswordKey(L"through the bridge", L"pw", 1, 0, nullptr, nullptr, 0,
                                       nullptr, &key),
              S_OK);
    Bridge bridge;
    ASSERT_EQ(bridge->SetParentService(service.get()), S_OK);

    uint32_t direct = 0, bridged = 0;
    KeyInfoRecord *directRecords = nullptr, *bridgedRecords = nullptr;
    ASSERT_EQ(service->EnumKeys(&directRecords, &direct), S_OK);
    ASSERT_EQ(bridge->EnumKeys(&bridgedRecords, &bridged), S_OK);
    ASSERT_EQ(bridged, direct);
    ASSERT_EQ(bridged, 1u);
    EXPECT_EQ(bridgedRecords[0].keyHandle, key);
    EXPECT_EQ(std::wstring(bridgedRecords[0].firstText), L"through the bridge");
    FreeKeyInfoArray(directRecords, direct);
    FreeKeyInfoArray(bridgedRecords, bridged);
    uint8_t guid[16];
    ASSERT_EQ(bridge->MakeNameGuid(L"through the bridge", guid), S_OK);
    KEY_HANDLE found = 0;
    EXPECT_EQ(bridge->FindKeyByGuid(guid, &found), S_OK);
    EXPECT_EQ(found, key);

    // The bridge's Shutdown drops its references only: the service still
    // holds its key.
    EXPECT_EQ(bridge->Shutdown(), S_OK);
    EXPECT_EQ(bridge->FindKeyByGuid(guid, &found), E_UNEXPECTED);
    EXPECT_EQ(service->FindKeyByGuid(guid, &found), S_OK);
    EXPECT_EQ(service->AddRef(), 2u); // the bridge's reference is gone
    service->Release();
}

TEST(BridgeConcurrency, CallsNeverMeetInsideTheService) {
    Bridge bridge;
    FakeService* first = FakeService::Create();
    FakeService* second = FakeService::Create(false);
    // A little work inside each call widens the window two calls could share.
    auto work = [](const char*) {
        for (volatile int i = 0; i < 200; ++i) {
        }
    };
    first->onCall = work;
    second->onCall = work;
    ASSERT_EQ(bridge->SetParentService(first), S_OK);
    std::atomic<bool> go{false};
    // Calls that reached a service (answered S_OK rather than E_UNEXPECTED).
    std::atomic<int> reached{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            while (!go.load()) {
            }
            uint32_t count = 0;
            uint64_t slot = 0;
            for (int i = 0; i < 2000; ++i) {
                const HRESULT a = bridge->EnumKeys(nullptr, &count);
                const HRESULT b = bridge.third()->GetTokenSlotOfKey(1, &slot);
                EXPECT_TRUE(a == S_OK || a == E_UNEXPECTED);
                EXPECT_TRUE(b == S_OK || b == E_UNEXPECTED);
                if (a == S_OK || b == S_OK)
                    reached.fetch_add(1);
            }
        });
    // Meanwhile the service behind the bridge is swapped and detached, for as
    // long as the callers call. The swapping starts once a call has reached
    // the first service: on a loaded machine the callers could otherwise meet
    // only a detached bridge, and the test would prove nothing.
    std::atomic<bool> callersDone{false};
    std::thread swapper([&] {
        go.store(true);
        while (reached.load() == 0 && !callersDone.load())
            std::this_thread::yield();
        for (int i = 0; !callersDone.load(); ++i) {
            bridge->SetParentService(i % 3 == 0 ? first : second);
            if (i % 7 == 0)
                bridge->Shutdown();
        }
    });
    for (std::thread& t : callers)
        t.join();
    callersDone.store(true);
    swapper.join();
    bridge->Shutdown();
    EXPECT_LE(first->maxInside, 1);
    EXPECT_LE(second->maxInside, 1);
    EXPECT_GT(first->calls + second->calls, 0);
    EXPECT_EQ(first->Release(), 0u);
    EXPECT_EQ(second->Release(), 0u);
}

TEST(BridgeConcurrency, CallersThroughTheBridgeWhileKeysAreReleased) {
    Service service;
    Bridge bridge;
    ASSERT_EQ(bridge->SetParentService(service.get()), S_OK);
    constexpr int kKeys = 40;
    std::vector<KEY_HANDLE> keys(kKeys);
    for (int i = 0; i < kKeys; ++i)
        ASSERT_EQ(service->OpenPasswordKey((L"key " + std::to_wstring(i)).c_str(), L"pw", 1, 0,
                                           nullptr, nullptr, 0, nullptr, &keys[i]),
                  S_OK);
    std::atomic<bool> done{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t)
        callers.emplace_back([&, t] {
            while (!done.load()) {
                for (int i = t; i < kKeys; i += 3) {
                    KeyInfoRecord info;
                    const HRESULT hr = bridge->GetKeyInfo(keys[i], &info);
                    if (hr == S_OK) {
                        EXPECT_EQ(info.keyHandle, keys[i]);
                        ClearKeyInfo(&info);
                    } else {
                        // Released meanwhile: the value went to the module.
                        EXPECT_TRUE(FAILED(hr));
                    }
                    KeyInfoRecord* all = nullptr;
                    uint32_t count = 0;
                    EXPECT_EQ(bridge->EnumKeys(&all, &count), S_OK);
                    for (uint32_t k = 0; k < count; ++k)
                        EXPECT_NE(all[k].firstText, nullptr);
                    FreeKeyInfoArray(all, count);
                }
            }
        });
    // The releaser works on the service directly, and by category through
    // the bridge.
    std::thread releaser([&] {
        for (int i = 0; i < kKeys / 2; ++i)
            EXPECT_EQ(service->ReleaseKey(keys[i]), S_OK);
        EXPECT_EQ(bridge->ReleaseKeysByCategory(8), S_OK);
        done.store(true);
    });
    releaser.join();
    for (std::thread& t : callers)
        t.join();
    uint32_t count = 7;
    EXPECT_EQ(bridge->EnumKeys(nullptr, &count), S_OK);
    EXPECT_EQ(count, 0u);
    bridge->Shutdown();
}

} // namespace
