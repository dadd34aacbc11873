// The crypto service object: its interface lookup, start-up flags, key
// handles, the key table's entry and exit, the parent service, the
// notification operations, the power events, the hooks for parts that are not
// there yet, and the two questions lower layers put to it (the catalogue's key
// size and the rescue-access look-up).
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/algcatalogue.h"
#include "crypto/cryptofunctions.h"
#include "cryptoservice/cryptoservice.h"
#include "cryptoservice/internal/vqca.h"
#include "runtime/checks.h"
#include "runtime/sysconf.h"
#include "runtime/system.h"
#include "tests/cryptoservice/service_support.h"
#include "tests/support/settings_override.h"

namespace {

using cstest::Counted;
using cstest::Service;

constexpr HRESULT kUnknownObject = static_cast<HRESULT>(0x807A0101);

IID SystemIid(uint32_t first) {
    return IID{first, 0x8804, 0x4CA8, {0x88, 0x68, 0x36, 0xF5, 0x9D, 0xEF, 0xD1, 0x4D}};
}

CVQCA* Object(IVQCA* service) {
    return dynamic_cast<CVQCA*>(service);
}

// Opens a password key without a check value.
KEY_HANDLE OpenKey(IVQCA* service, const WCHAR* name, const WCHAR* password = L"secret",
                   uint32_t listed = 1) {
    KEY_HANDLE handle = 0;
    EXPECT_EQ(
        service->OpenPasswordKey(name, password, listed, 0, nullptr, nullptr, 0, nullptr, &handle),
        S_OK);
    return handle;
}

uint32_t ModuleObjects(IVQCA* service) {
    uint32_t count = 0;
    EXPECT_EQ(Object(service)->cryptoTable().CryptGetObjectCount(&count), S_OK);
    return count;
}

TEST(ServiceObject, QueryInterfaceAnswersItsTenIdentifiersOnly) {
    IVQCA* service = nullptr;
    ASSERT_EQ(CreateVynCA(&service), S_OK);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(service->QueryInterface(IID_IVQCA, nullptr), E_INVALIDARG);

    // The all-zero identifier and IUnknown give the primary interface.
    EXPECT_EQ(service->QueryInterface(IID{}, &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(service));
    service->Release();
    EXPECT_EQ(service->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(static_cast<IUnknown*>(service)));
    static_cast<IUnknown*>(out)->Release();

    const uint32_t answered[] = {0x50, 0x186, 0x245, 0x01, 0x46, 0x47, 0x4C, 0x73, 0x61, 0x108};
    for (uint32_t first : answered) {
        SCOPED_TRACE(first);
        out = nullptr;
        ASSERT_EQ(service->QueryInterface(SystemIid(first), &out), S_OK);
        ASSERT_NE(out, nullptr);
        // Every answer leads back to the same object.
        EXPECT_EQ(service->AddRef(), 3u);
        EXPECT_EQ(service->Release(), 2u);
        static_cast<IUnknown*>(static_cast<IVQCA*>(service))->Release();
    }
    // Interfaces the object has but does not hand out, and foreign ones.
    const uint32_t refused[] = {0x54, 0x55, 0x74, 0x286, 0x127, 0x68, 0x106};
    for (uint32_t first : refused) {
        SCOPED_TRACE(first);
        out = reinterpret_cast<void*>(1);
        EXPECT_EQ(service->QueryInterface(SystemIid(first), &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(service->Release(), 0u);
}

TEST(ServiceObject, CreationFunctionsHandOutOneReference) {
    HRESULT (*creators[])(IVQCA**) = {CreateVynCA, CreateVynCAInstance, CreateVynCAChecked};
    for (auto create : creators) {
        IVQCA* service = nullptr;
        ASSERT_EQ(create(&service), S_OK);
        ASSERT_NE(service, nullptr);
        EXPECT_EQ(service->AddRef(), 2u);
        EXPECT_EQ(service->Release(), 1u);
        EXPECT_EQ(service->Release(), 0u);
    }
}

TEST(ServiceStartup, FlagsChooseTheProvider) {
    const struct {
        uint32_t flags;
        HRESULT status;
    } cases[] = {
        {0x0, E_INVALIDARG}, {0x1, E_FAIL}, // the alternative provider does not exist here
        {0x3, S_OK},                        // the internal module is tested first
        {0x2, S_OK},         {0x42, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        Service service(c.flags);
        EXPECT_EQ(service.status(), c.status);
        if (SUCCEEDED(c.status)) {
            EXPECT_EQ(Object(service.get())->initFlags(), c.flags);
            EXPECT_EQ(Object(service.get())->signOnly(), FALSE);
            // Late loading is the default ("LateP11Init" 1): nothing loaded.
            EXPECT_EQ(Object(service.get())->p11Deferred(), TRUE);
        }
    }
    // Without arguments the device probe fails here, so the internal module
    // is used.
    IVQCA* service = nullptr;
    ASSERT_EQ(CreateVynCA(&service), S_OK);
    EXPECT_EQ(service->Initialize(), S_OK);
    EXPECT_EQ(Object(service)->initFlags(), kVqcaInitInternal);
    EXPECT_NE(Object(service)->lockout(), nullptr);
    EXPECT_NE(Object(service)->ssoProvider(), nullptr);
    EXPECT_EQ(service->Shutdown(), S_OK);
    service->Release();

    Service signing(kVqcaInitInternal | kVqcaInitSignOnly);
    EXPECT_EQ(Object(signing.get())->signOnly(), TRUE);
}

// Where the trust engine or the power-event listener is not there (E_NOTIMPL),
// the service starts without it; any other failure of theirs stops the start.
TEST(ServiceStartup, MissingPartsAreToleratedOtherFailuresAreNot) {
    vqca::ServiceHooks& hooks = vqca::Hooks();
    const vqca::ServiceHooks saved = hooks;
    {
        Service service;
        EXPECT_EQ(service.status(), S_OK);
        EXPECT_NE(Object(service.get())->trust(), nullptr); // the configured engine
    }
    hooks.createConfiguredTrust = [](uint32_t, uint32_t, IUnknown** trust) -> HRESULT {
        *trust = nullptr;
        return E_NOTIMPL;
    };
    {
        Service service;
        EXPECT_EQ(service.status(), S_OK);
        EXPECT_EQ(Object(service.get())->trust(), nullptr);
    }
    hooks.createConfiguredTrust = [](uint32_t, uint32_t, IUnknown** trust) -> HRESULT {
        *trust = nullptr;
        return E_FAIL;
    };
    {
        Service service;
        EXPECT_EQ(service.status(), E_FAIL);
    }
    hooks = saved;
    static uint32_t askedOptions = 0, askedUsage = 0;
    hooks.createConfiguredTrust = [](uint32_t options, uint32_t usage, IUnknown** trust) {
        askedOptions = options;
        askedUsage = usage;
        return CreateSsoPwdWin(reinterpret_cast<IVQCASP**>(trust)); // any object will do
    };
    {
        Service service;
        EXPECT_EQ(service.status(), S_OK);
        EXPECT_NE(Object(service.get())->trust(), nullptr);
        EXPECT_EQ(askedOptions, 512u);
        EXPECT_EQ(askedUsage, 37u);
    }
    hooks = saved;
    hooks.startPowerEventListener = [](CVQCA*, void**) -> HRESULT { return E_OUTOFMEMORY; };
    {
        Service service;
        EXPECT_EQ(service.status(), E_OUTOFMEMORY);
    }
    hooks = saved;
    // With late loading switched off, the PKCS #11 libraries load at start-up,
    // and a failure of that load stops the start.
    vyntest::ScopedSettingsOverride settings;
    ASSERT_EQ(settings.SetReserved(kReservedTechnicals, L"LateP11Init=0"), S_OK);
    {
        // The default library paths lead into an empty directory: no token
        // library of the machine is loaded.
        vyntest::TempDir root;
        SetDataRootForTesting(root.path().c_str());
        Service service(kVqcaInitInternal);
        SetDataRootForTesting(nullptr);
        EXPECT_EQ(service.status(), S_OK);
        EXPECT_EQ(Object(service.get())->p11Deferred(), FALSE);
        EXPECT_NE(Object(service.get())->P11(), nullptr);
        uint32_t count = 99;
        EXPECT_EQ(service->EnumP11Libraries(nullptr, &count), S_OK);
        EXPECT_EQ(count, 0u);
    }
    hooks.loadP11Libraries = [](CVQCA*, IUnknown** collection) -> HRESULT {
        *collection = nullptr;
        return E_NOTIMPL;
    };
    {
        Service service(kVqcaInitInternal);
        EXPECT_EQ(service.status(), E_NOTIMPL);
        // It failed before starting the module, so its Shutdown must not
        // release a start it never made (the program's own start stays).
        uint32_t count = 0;
        ASSERT_EQ(Object(service.get())->cryptoTable().CryptGetObjectCount(&count), S_OK);
    }
    {
        CryptoFunctionList table;
        ASSERT_EQ(FillCryptoFunctionList(&table), S_OK);
        uint64_t key = 0;
        EXPECT_EQ(table.CryptGenerateKey(CRYPTO_KEYTYPE_AES, 16, &key), S_OK);
        table.CryptDestroyObject(key);
    }
    {
        Service service(kVqcaInitInternal | kVqcaInitLateP11);
        EXPECT_EQ(service.status(), S_OK);
    }
    hooks = saved;
}

TEST(KeyHandles, CarryTheSessionAndASerialNeverReused) {
    IVQCA* service = nullptr;
    ASSERT_EQ(CreateVynCA(&service), S_OK);
    IVQCA9* ninth = dynamic_cast<IVQCA9*>(service);
    ASSERT_EQ(ninth->InitializeForSession(0x1234, 0), S_OK);
    const KEY_HANDLE first = OpenKey(service, L"one");
    EXPECT_EQ(first, 0xB001123400000001ULL);
    EXPECT_EQ(service->ReleaseKey(first), S_OK);
    EXPECT_EQ(OpenKey(service, L"two"), 0xB001123400000002ULL);
    service->Shutdown();
    service->Release();

    // Two services of one session hand out equal values; each knows only its
    // own key under it.
    Service a, b;
    const KEY_HANDLE ha = OpenKey(a.get(), L"a");
    const KEY_HANDLE hb = OpenKey(b.get(), L"b");
    EXPECT_EQ(ha, hb);
    EXPECT_EQ(ha >> 32, static_cast<uint64_t>(GetSessionId() | 0xB0010000u));
    uint8_t guid[16];
    ASSERT_EQ(ComputeNameGuid(L"a", guid), S_OK);
    KEY_HANDLE found = 0;
    EXPECT_EQ(a->FindKeyByGuid(guid, &found), S_OK);
    EXPECT_EQ(found, ha);
    EXPECT_EQ(b->FindKeyByGuid(guid, &found), E_VQ_ACCESSKEY_NOTFOUND);
}

TEST(KeyTable, ReleaseKeyFreesTheRecordAndHandsOtherValuesToTheModule) {
    Service service;
    const uint32_t before = ModuleObjects(service.get());
    const KEY_HANDLE key = OpenKey(service.get(), L"k");
    EXPECT_EQ(ModuleObjects(service.get()), before + 1);
    EXPECT_EQ(service->ReleaseKey(key), S_OK);
    EXPECT_EQ(ModuleObjects(service.get()), before);
    // Released once: the value is now unknown and goes to the module, which
    // refuses it.
    EXPECT_EQ(service->ReleaseKey(key), kUnknownObject);

    // A value without the key-handle bits is refused by key operations
    // before any look-up.
    Counted expected(std::string(16, 'x'));
    for (KEY_HANDLE value : {0x0000123400000001ULL, 0x4FFFFFFF00000001ULL, 0ULL})
        EXPECT_EQ(service->VerifyPassword(value, 42, nullptr, 1, expected.get()),
                  E_VQ_INVALID_KEY_HANDLE)
            << std::hex << value;
    // A module object (its handle may or may not carry those bits) is no key
    // of the table: key operations refuse it, ReleaseKey destroys it.
    const CryptoFunctionList& table = Object(service.get())->cryptoTable();
    uint64_t object = 0;
    ASSERT_EQ(table.CryptGenerateKey(CRYPTO_KEYTYPE_AES, 16, &object), S_OK);
    EXPECT_EQ(service->VerifyPassword(object, 42, nullptr, 1, expected.get()),
              E_VQ_INVALID_KEY_HANDLE);
    EXPECT_EQ(service->ReleaseKey(object), S_OK);
    EXPECT_EQ(service->ReleaseKey(object), kUnknownObject);
    EXPECT_EQ(ModuleObjects(service.get()), before);
}

TEST(KeyTable, AddKeyRecordRefusesNullAndShutdownReleasesEverything) {
    IVQCA* service = nullptr;
    ASSERT_EQ(CreateVynCA(&service), S_OK);
    ASSERT_EQ(service->Initialize(), S_OK);
    CVQCA* object = Object(service);
    EXPECT_EQ(object->AddKeyRecord(nullptr), E_INVALIDARG);
    const uint32_t before = ModuleObjects(service);
    std::vector<KEY_HANDLE> handles;
    for (const WCHAR* name : {L"a", L"b", L"c"})
        handles.push_back(OpenKey(service, name, L"pw", name[0] == L'b' ? 0 : 1));
    EXPECT_EQ(object->keyCount(), 3u);
    EXPECT_EQ(ModuleObjects(service), before + 3);
    EXPECT_EQ(service->Shutdown(), S_OK);
    EXPECT_EQ(object->keyCount(), 0u);
    EXPECT_FALSE(object->notifyPresent());
    // The password objects went with their keys (the module stays started
    // for the rest of the program).
    EXPECT_EQ(ModuleObjects(service), before);
    service->Release();
}

TEST(ParentService, UnknownHandlesGoToTheParentAndClearingShutsItDown) {
    IVQCA* parent = nullptr;
    ASSERT_EQ(CreateVynCA(&parent), S_OK);
    ASSERT_EQ(parent->Initialize(), S_OK);
    // Parent and child are in one session: give the parent's key a serial
    // the child will not reach.
    for (int i = 0; i < 5; ++i)
        parent->ReleaseKey(OpenKey(parent, L"filler"));
    const KEY_HANDLE inherited = OpenKey(parent, L"parent key", L"parent password");

    Service child;
    ASSERT_EQ(child->SetParentService(parent), S_OK);
    EXPECT_EQ(Object(child.get())->parent(), parent);

    uint8_t guid[16];
    ASSERT_EQ(ComputeNameGuid(L"parent key", guid), S_OK);
    KEY_HANDLE found = 0;
    EXPECT_EQ(child->FindKeyByGuid(guid, &found), S_OK);
    EXPECT_EQ(found, inherited);

    // A check value of the parent's key, computed and verified through the
    // child.
    Counted salt(std::string("salt"));
    CountedString check = nullptr;
    ASSERT_EQ(child->ComputePasswordCheck(inherited, 42, salt.get(), 2, 16, &check), S_OK);
    EXPECT_EQ(child->VerifyPassword(inherited, 42, salt.get(), 2, check), S_OK);
    CountedStringFree(check);

    // Releasing through the child releases in the parent.
    EXPECT_EQ(child->ReleaseKey(inherited), S_OK);
    EXPECT_EQ(parent->FindKeyByGuid(guid, &found), E_VQ_ACCESSKEY_NOTFOUND);

    // Clearing the parent shuts it down: its keys are gone.
    OpenKey(parent, L"late");
    ASSERT_EQ(ComputeNameGuid(L"late", guid), S_OK);
    EXPECT_EQ(child->SetParentService(nullptr), S_OK);
    EXPECT_EQ(Object(child.get())->parent(), nullptr);
    EXPECT_EQ(parent->FindKeyByGuid(guid, &found), E_VQ_ACCESSKEY_NOTFOUND);
    EXPECT_EQ(child->FindKeyByGuid(guid, &found), E_VQ_ACCESSKEY_NOTFOUND);
    EXPECT_EQ(parent->Release(), 0u);
}

// A notification sink that answers both sink identifiers.
class CSink : public virtual CVQInternalComRootTpl<CSink>, public virtual IUnknown {
public:
    VQ_COM_ROOT_IUNKNOWN(CSink)
    VQ_INTERFACE_MAP_BEGIN(IUnknown)
    VQ_INTERFACE_ENTRY_IID(IID_IVQCANotifySink, IUnknown)
    VQ_INTERFACE_ENTRY_IID(IID_IVQCANotifySink2, IUnknown)
    VQ_INTERFACE_MAP_END()
};

TEST(Notifications, RefusedOutsideTheServiceLifetimeAndAnsweredByTheStub) {
    void* made = nullptr;
    ASSERT_EQ(CVQInternalComRootTpl<CSink>::CreateInstance(IID_IUnknown, &made), S_OK);
    IUnknown* sink = static_cast<IUnknown*>(made);

    IVQCA* service = nullptr;
    ASSERT_EQ(CreateVynCA(&service), S_OK);
    IVQCANR* nr = dynamic_cast<IVQCANR*>(service);
    IVQCANR2* nr2 = dynamic_cast<IVQCANR2*>(service);
    IVQCANR3* nr3 = dynamic_cast<IVQCANR3*>(service);
    uint32_t cookie = 7, answer = 7, count = 7;
    KEY_HANDLE* handles = nullptr;
    EXPECT_EQ(nr->RegisterNotificationSink(sink, &IID_IVQCANotifySink, &cookie), E_NOT_INITIALIZED);
    EXPECT_EQ(nr2->QueryNotificationValue(1, &answer), E_NOT_INITIALIZED);

    ASSERT_EQ(service->Initialize(), S_OK);
    EXPECT_EQ(nr->RegisterNotificationSink(sink, &IID_IVQCA, &cookie), E_INVALIDARG);
    EXPECT_EQ(nr->RegisterNotificationSink(nullptr, &IID_IVQCANotifySink, &cookie), E_INVALIDARG);
    EXPECT_EQ(nr->RegisterNotificationSink(sink, &IID_IVQCANotifySink, &cookie), S_OK);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(nr->UnregisterNotificationSink(0), S_OK);
    EXPECT_EQ(nr2->QueryNotificationValue(0, &answer), E_INVALIDARG);
    EXPECT_EQ(nr2->QueryNotificationValue(1, &answer), S_OK);
    EXPECT_EQ(answer, 0u);

    // The extended registration lists the listed keys.
    const KEY_HANDLE listed = OpenKey(service, L"listed");
    OpenKey(service, L"hidden", L"pw", 0);
    EXPECT_EQ(
        nr3->RegisterNotificationSinkEx(sink, &IID_IVQCANotifySink2, &cookie, &count, &handles),
        S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(handles[0], listed);
    free(handles);

    EXPECT_EQ(service->Shutdown(), S_OK);
    EXPECT_EQ(nr->RegisterNotificationSink(sink, &IID_IVQCANotifySink, &cookie), E_NOT_INITIALIZED);
    EXPECT_EQ(nr3->SetNotificationValueEx(1), E_NOT_INITIALIZED);
    service->Release();
    EXPECT_EQ(sink->Release(), 0u);
}

TEST(PowerEvents, SuspendReleasesKeysOtherEventsDoNothing) {
    vqca::ServiceHooks& hooks = vqca::Hooks();
    const vqca::ServiceHooks saved = hooks;
    static CVQCA* listening = nullptr;
    hooks.startPowerEventListener = [](CVQCA* service, void** listener) -> HRESULT {
        listening = service;
        *listener = service;
        return S_OK;
    };
    hooks.stopPowerEventListener = [](void*) { listening = nullptr; };
    {
        Service service;
        ASSERT_EQ(service.status(), S_OK);
        ASSERT_EQ(listening, Object(service.get()));
        OpenKey(service.get(), L"one");
        const KEY_HANDLE kept = OpenKey(service.get(), L"two");
        // A key whose mask lacks the suspend bit survives a suspend.
        Object(service.get())->FindRecord(kept)->releaseMask = ~(1u << 8);
        CVQCA::OnPowerEvent(listening, 5);
        CVQCA::OnPowerEvent(nullptr, 4);
        EXPECT_EQ(Object(service.get())->keyCount(), 2u);
        CVQCA::OnPowerEvent(listening, 4);
        EXPECT_EQ(Object(service.get())->keyCount(), 1u);
        EXPECT_NE(Object(service.get())->FindRecord(kept), nullptr);
        // Category 40 is category 8.
        EXPECT_EQ(service->ReleaseKeysByCategory(40), S_OK);
        EXPECT_EQ(Object(service.get())->keyCount(), 1u);
        EXPECT_EQ(service->ReleaseKeysByCategory(0), S_OK);
        EXPECT_EQ(Object(service.get())->keyCount(), 0u);
    }
    EXPECT_EQ(listening, nullptr); // Shutdown stopped the listener
    hooks = saved;
}

TEST(SmallOperations, AnswerAsTheObjectSpecifies) {
    Service service;
    IVQCA5* fifth = service.As<IVQCA5>(IID_IVQCA5);
    ASSERT_NE(fifth, nullptr);
    uint32_t available = 0;
    EXPECT_EQ(fifth->IsServiceAvailable(nullptr), E_INVALIDARG);
    EXPECT_EQ(fifth->IsServiceAvailable(&available), S_OK);
    EXPECT_EQ(available, 1u);
    int a = 0, b = 0;
    EXPECT_EQ(service->Reserved10(nullptr, &b), E_INVALIDARG);
    EXPECT_EQ(service->Reserved10(&a, nullptr), E_INVALIDARG);
    EXPECT_EQ(service->Reserved10(&a, &b), E_NOTIMPL);
    EXPECT_EQ(dynamic_cast<IVQCA3_EFI*>(service.get())->Unsupported1(), E_NOTIMPL);
    EXPECT_EQ(dynamic_cast<IVQCA9*>(service.get())->Unsupported3(), E_NOTIMPL);
    uint8_t guid[16];
    EXPECT_EQ(service->MakeNameGuid(L"", guid), E_INVALIDARG);
    EXPECT_EQ(service->MakeNameGuid(L"x", nullptr), E_INVALIDARG);
}

// The algorithm catalogue asks the real service through IVQCA2's tenth
// operation; the module judges the length and reports the CBC block size.
TEST(CatalogueQuestion, KeySizeComesFromTheRealService) {
    Service service;
    IUnknown* unknown = service.get();
    const struct {
        uint32_t family;
        uint32_t bits;
        HRESULT status;
        uint32_t bytes;
        uint32_t extra;
    } cases[] = {
        {kFamilyAes, 256, S_OK, 32, 16},
        {kFamilyAes, 255, E_VQ_CRYPTO_KEYLEN_INVALID, 0, 0}, // 31 bytes is no AES key
        {kFamilyDes, 192, S_OK, 24, 8},
        {kFamilyAesDouble, 512, S_OK, 64, 0}, // double keys have no CBC block
        {99, 128, E_VQ_CRYPTO_KEYTYPE_INVALID, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.family);
        uint32_t bytes = 0xAA, extra = 0xAA;
        EXPECT_EQ(QueryServiceKeySize(unknown, c.family, c.bits, &bytes, &extra), c.status);
        if (c.status == S_OK) {
            EXPECT_EQ(bytes, c.bytes);
            EXPECT_EQ(extra, c.extra);
        }
    }
    // The usable length is rounded down to whole bytes (RC4 takes any).
    IVQCA2* second = service.As<IVQCA2>(IID_IVQCA2);
    uint32_t bits = 0;
    uint64_t block = 0xAA;
    EXPECT_EQ(second->GetSecretKeyLength(kFamilyRc4, 255, &bits, &block), S_OK);
    EXPECT_EQ(bits, 248u);
}

TEST(RescueAccess, HeldWhenTheServiceHoldsTheSosKey) {
    Service service;
    EXPECT_FALSE(HasSosAccess(service.get()));
    const KEY_HANDLE other = OpenKey(service.get(), L"**SOS** ");
    EXPECT_FALSE(HasSosAccess(service.get()));
    const KEY_HANDLE sos = OpenKey(service.get(), L"**SOS**");
    EXPECT_TRUE(HasSosAccess(service.get()));
    EXPECT_EQ(service->ReleaseKey(sos), S_OK);
    EXPECT_FALSE(HasSosAccess(service.get()));
    EXPECT_EQ(service->ReleaseKey(other), S_OK);
    EXPECT_FALSE(HasSosAccess(nullptr));
}

} // namespace
