// The platform facilities that are stubs on this platform answer as the
// service's operations expect, and the service operations for platform
// provider keys act on those answers.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "cryptoservice/cryptoservice.h"
#include "cryptoservice/internal/platformstubs.h"
#include "cryptoservice/internal/vqca.h"
#include "runtime/checks.h"
#include "runtime/system.h"
#include "tests/cryptoservice/service_support.h"

namespace {

using cstest::Service;
using namespace vqca;

// Reaches the concrete service to read its key count and provider manager, and to register a key
// directly.
CVQCA* Object(IVQCA* service) {
    return dynamic_cast<CVQCA*>(service);
}

// Calls each stub with test objects and compares its status with the fixed one in the table. The
// outputs start non-zero, so the checks after the loop prove that the stubs cleared them.
TEST(PlatformStubs, EachAnswersItsFixedStatus) {
    KeyStore store;
    NotifyRegistry registry;
    ProviderKey key;
    KeyStoreRegistration* registration = nullptr;
    ASSERT_EQ(KeyStoreRegister(nullptr, &registration), S_OK);
    ASSERT_NE(registration, nullptr);
    uint32_t answer = 7, count = 7, cookie = 7;
    // keys starts as a non-null dummy that the enumeration must reset to null.
    TokenKeyRef* keys = reinterpret_cast<TokenKeyRef*>(1);
    ProviderKey** found = nullptr;
    ProviderKey* one = nullptr;
    // Each entry holds a name for the failure message, a call bound by reference to the shared
    // objects, and the status it must return.
    const struct {
        const char* name;
        std::function<HRESULT()> call;
        HRESULT status;
    } cases[] = {
        {"KeyStoreEnumKeys", [&] { return KeyStoreEnumKeys(&store, 0, &keys, &count); }, S_OK},
        {"KeyStoreEnumKeysEx",
         [&] { return KeyStoreEnumKeysEx(&store, nullptr, 0, &keys, &count); }, S_OK},
        {"KeyStoreFindCertificateKeys",
         [&] {
             return KeyStoreFindCertificateKeys(&store, nullptr, nullptr, 0, 0, nullptr, &found,
                                                &count);
         },
         E_NOTFOUND},
        {"KeyStoreFindKey", [&] { return KeyStoreFindKey(&store, L"n", L"m", &one); }, E_NOTFOUND},
        {"ProviderKeyCanUse", [&] { return ProviderKeyCanUse(&key); }, E_NOTIMPL},
        {"ProviderKeyDecrypt", [&] { return ProviderKeyDecrypt(&key); }, E_NOTIMPL},
        {"ProviderKeyClose", [&] { return ProviderKeyClose(&key); }, E_NOTIMPL},
        {"ProviderKeySetContext", [&] { return ProviderKeySetContext(&key); }, E_NOTIMPL},
        {"ProviderKeySignInit", [&] { return ProviderKeySignInit(&key); }, E_NOTIMPL},
        {"ProviderKeySignUpdate", [&] { return ProviderKeySignUpdate(&key); }, E_NOTIMPL},
        {"ProviderKeySignFinal", [&] { return ProviderKeySignFinal(&key); }, E_NOTIMPL},
        {"ProviderKeyAbort", [&] { return ProviderKeyAbort(&key); }, E_NOTIMPL},
        {"ProviderKeyPrepare", [&] { return ProviderKeyPrepare(); }, S_OK},
        {"NotifyStart", [&] { return NotifyStart(&registry); }, S_OK},
        {"NotifyAddSink", [&] { return NotifyAddSink(&registry, nullptr, &cookie); }, S_OK},
        {"NotifySetSink", [&] { return NotifySetSink(&registry, 3); }, S_OK},
        {"NotifyQuery", [&] { return NotifyQuery(&registry, 3, &answer); }, S_OK},
        {"NotifyValue", [&] { return NotifyValue(); }, S_OK},
        {"NotifyKeyAdded", [&] { return NotifyKeyAdded(&registry, 1); }, S_OK},
        {"NotifyKeyRemoved", [&] { return NotifyKeyRemoved(&registry, 1); }, S_OK},
        {"KeyTimerTouch", [&] { return KeyTimerTouch(nullptr, 1); }, S_OK},
        {"KeyTimerForget", [&] { return KeyTimerForget(nullptr, 1); }, S_OK},
        {"KeyStoreKeyAdded", [&] { return KeyStoreKeyAdded(registration, 1, 0, 0); }, S_OK},
        {"KeyStoreKeyRemoved", [&] { return KeyStoreKeyRemoved(registration, 1); }, S_OK},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.call(), c.status) << c.name;
    // What they report: no keys, a zero cookie and a zero value.
    EXPECT_EQ(keys, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(answer, 0u);
    // The timer would hold a fixed non-null value.
    KeyTimer* timer = nullptr;
    // Both creations return the same non-null timer, whatever interval is passed.
    EXPECT_EQ(KeyTimerCreate(60, nullptr, nullptr, &timer), S_OK);
    EXPECT_NE(timer, nullptr);
    KeyTimer* again = nullptr;
    KeyTimerCreate(1, nullptr, nullptr, &again);
    EXPECT_EQ(again, timer);
    // The registration made at the start is given back at the end.
    KeyStoreUnregister(registration);
}

// Registering into an output that already holds an object is misuse.
int g_reports = 0;
void CountReport(const char*) {
    ++g_reports;
}
int ContinueDialog(const char*) {
    return 11;
}

TEST(PlatformStubs, SecondRegistrationIntoTheSameOutputIsReported) {
    static const RuntimeCheckSinkForTesting sink = {CountReport, ContinueDialog};
    SetRuntimeCheckSinkForTesting(&sink);
    RuntimeCheckForce(false);
    g_reports = 0;
    KeyStoreRegistration* registration = nullptr;
    // The first registration into an empty output reports nothing.
    ASSERT_EQ(KeyStoreRegister(nullptr, &registration), S_OK);
    EXPECT_EQ(g_reports, 0);
    KeyStoreRegistration* first = registration;
    // A second registration into the variable that still holds the first is reported once and
    // still succeeds; first keeps the earlier value so both results can be unregistered.
    ASSERT_EQ(KeyStoreRegister(nullptr, &registration), S_OK);
    EXPECT_EQ(g_reports, 1);
    RuntimeCheckUnforce();
    SetRuntimeCheckSinkForTesting(nullptr);
    KeyStoreUnregister(first);
    KeyStoreUnregister(registration);
}

TEST(PlatformStubs, ProviderKeyCountsItsReferences) {
    ProviderKey* key = new ProviderKey();
    // A new key starts with one reference: AddRef makes it 2, and each Release takes one away.
    ProviderKeyAddRef(key);
    EXPECT_EQ(key->references, 2u);
    ProviderKeyRelease(key);
    EXPECT_EQ(key->references, 1u);
    ProviderKeyRelease(key); // deletes at 1 (checked under the address sanitizer)
}

TEST(SingleSignOn, NeverSuppliesAPassword) {
    // A null output is an argument error; otherwise the provider starts and stops, but every
    // credential and password request is refused.
    EXPECT_EQ(CreateSsoPwdWin(nullptr), E_INVALIDARG);
    IVQCASP* provider = nullptr;
    ASSERT_EQ(CreateSsoPwdWin(&provider), S_OK);
    const GUID none{};
    CountedString a = nullptr, b = nullptr;
    EXPECT_EQ(provider->Start(&none, 0), S_OK);
    EXPECT_EQ(provider->GetLogonCredentials(&a, &b, 0), E_NOTIMPL);
    EXPECT_EQ(provider->Unsupported4(), E_NOTIMPL);
    EXPECT_EQ(provider->Unsupported5(), E_NOTIMPL);
    // Empty, ordinary and special-looking names all give not-found and leave the output null.
    for (const WCHAR* name : {L"", L"my access", L"**SOS**"})
        EXPECT_EQ(provider->GetAccessPassword(name, 0, &a), E_NOTFOUND);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(provider->Stop(), S_OK);
    // A count of 0 from Release shows that the creation held the only reference.
    EXPECT_EQ(provider->Release(), 0u);
}

TEST(KeyStoreManager, CreationAnswersLikeAQueryInterface) {
    void* out = reinterpret_cast<void*>(1);
    // Creation answers the way a QueryInterface does: a null output is an argument error, and an
    // unknown interface id clears the output and gives E_NOINTERFACE.
    EXPECT_EQ(CreateCspCngMgr(IID_iCspCngMgr, nullptr), E_INVALIDARG);
    EXPECT_EQ(CreateCspCngMgr(IID_IVQCA, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(CreateCspCngMgr(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(static_cast<IUnknown*>(out)->Release(), 0u);
    iCspCngMgr* manager = nullptr;
    ASSERT_EQ(CreateCspCngMgr(IID_iCspCngMgr, reinterpret_cast<void**>(&manager)), S_OK);
    ProviderKey key;
    // The manager refuses to accept a provider key; rejecting one returns nothing to check.
    EXPECT_EQ(manager->AcceptProviderKey(&key, 1), E_NOTIMPL);
    manager->RejectProviderKey(&key, 1);
    EXPECT_EQ(manager->Release(), 0u);
}

TEST(KeyStoreManager, OneProcessWideInstanceWhileItLives) {
    iCspCngMgr* first = nullptr;
    iCspCngMgr* second = nullptr;
    // Two requests while the manager lives return the same object with one reference each, so the
    // counts fall to 1 and then to 0.
    ASSERT_EQ(GetCspCngMgr(&first), S_OK);
    ASSERT_EQ(GetCspCngMgr(&second), S_OK);
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->Release(), 1u);
    EXPECT_EQ(first->Release(), 0u);
    // Once gone, the next request makes a new one.
    ASSERT_EQ(GetCspCngMgr(&first), S_OK);
    EXPECT_EQ(first->Release(), 0u);
}

TEST(ProviderKeys, NoneExistOnThisPlatform) {
    Service service;
    // Only the first byte of the id is 1; the rest are zero.
    uint8_t guid[16] = {1};
    KEY_HANDLE handle = 0;
    // With a container and an id the lookup runs and finds nothing; with neither, or with no
    // handle output, it is an argument error.
    EXPECT_EQ(
        service->OpenProviderKey(L"key", nullptr, nullptr, L"container", guid, nullptr, &handle),
        E_NOTFOUND);
    EXPECT_EQ(
        service->OpenProviderKey(L"key", nullptr, nullptr, nullptr, nullptr, nullptr, &handle),
        E_INVALIDARG);
    EXPECT_EQ(service->OpenProviderKey(L"key", nullptr, nullptr, nullptr, guid, nullptr, nullptr),
              E_INVALIDARG);
    // None of these calls adds a record.
    EXPECT_EQ(Object(service.get())->keyCount(), 0u);

    TokenKeyRef* keys = reinterpret_cast<TokenKeyRef*>(1);
    uint32_t count = 7;
    EXPECT_EQ(service->EnumProviderKeys(&keys, &count), S_OK);
    EXPECT_EQ(keys, nullptr);
    EXPECT_EQ(count, 0u);
    // The enumeration is also reached through the extended interfaces that the concrete service
    // implements, and it reports no keys there either.
    IVQCA11* eleventh = dynamic_cast<IVQCA11*>(service.get());
    count = 7;
    EXPECT_EQ(eleventh->EnumProviderKeysEx(1, &keys, &count), S_OK);
    EXPECT_EQ(count, 0u);

    // Loading provider keys finds none but leaves a key-store manager.
    IVQCA10* tenth = dynamic_cast<IVQCA10*>(service.get());
    // The first load makes the manager even though no keys are found, and the second load reuses
    // the same one.
    EXPECT_EQ(Object(service.get())->providerManager(), nullptr);
    EXPECT_EQ(tenth->LoadProviderKeys(0, nullptr, nullptr, 0, nullptr), E_NOTFOUND);
    iCspCngMgr* manager = Object(service.get())->providerManager();
    EXPECT_NE(manager, nullptr);
    EXPECT_EQ(tenth->LoadProviderKeys(0, nullptr, nullptr, 0, nullptr), E_NOTFOUND);
    EXPECT_EQ(Object(service.get())->providerManager(), manager);
}

// A real key store would register its keys this way; the record it makes.
TEST(ProviderKeys, RegisteredKeyHasTheProviderHandleFormAndIsReleased) {
    Service service;
    CVQCA* object = Object(service.get());
    ProviderKey* key = new ProviderKey();
    uint8_t guid[16];
    memset(guid, 0x5C, sizeof guid);
    CountedString certificate = CountedStringAllocBytes("\x30\x03\x02\x01\x00", 5);
    KEY_HANDLE handle = 0;
    ASSERT_EQ(object->RegisterProviderKey(key, guid, L"label", L"name", certificate, 3, 100, 200,
                                          &handle),
              S_OK);
    CountedStringFree(certificate);
    // The upper 32 bits of the handle are the session id combined by OR with the fixed bits
    // 0xB0030000.
    EXPECT_EQ(handle >> 32, static_cast<uint64_t>(object->sessionId() | 0xB0030000u));
    // Registering takes a reference on the provider key; releasing the handle gives it back and
    // leaves the test's own reference.
    EXPECT_EQ(key->references, 2u);
    KeyRecord* record = object->FindRecord(handle);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->kind, kKindRsa);
    EXPECT_EQ(record->source, kSourceProvider);
    EXPECT_EQ(record->accessType, kAccessProvider);
    // The arguments 100 and 200 land crossed: the last one becomes certValue1 and the one before
    // it certValue2.
    EXPECT_EQ(record->certValue1, 200u); // NotAfter
    EXPECT_EQ(record->certValue2, 100u); // NotBefore
    EXPECT_EQ(record->listed, TRUE);
    KEY_HANDLE found = 0;
    EXPECT_EQ(service->FindKeyByGuid(guid, &found), S_OK);
    EXPECT_EQ(found, handle);
    EXPECT_EQ(service->ReleaseKey(handle), S_OK);
    EXPECT_EQ(key->references, 1u);
    ProviderKeyRelease(key);
}

} // namespace
