// Key selection for accesses: the service's own keys (password keys by name
// and check value, key-file keys by public-key GUID, the smallest handle
// winning), the access flags and the exclusion list, the policy switches that
// can be set, the parent service, single sign-on through a stand-in
// provider, and the platform provider's passes, which find nothing here.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "cryptoservice/cryptoservice.h"
#include "cryptoservice/internal/vqca.h"
#include "runtime/interfaces.h"
#include "tests/cryptoservice/service_support.h"
#include "tests/support/bytes.h"
#include "tests/support/certs.h"
#include "tests/support/checkcounter.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"

namespace {

using cstest::BytesOf;
using cstest::Counted;
using cstest::Service;
using vyntest::Bytes;

constexpr uint32_t kPbkdf2Sha1 = 41;
constexpr uint32_t kFlagRecovery = 0x1;
constexpr uint32_t kFlagPasswordWhenDisabled = 0x10;
constexpr uint32_t kFlagRescue = 0x40;

// Gives the implementation object behind the interface, for the members the tests reach directly:
// keyCount, NewKeyHandle, AddKeyRecord and SetSsoProviderForTesting.
CVQCA* Object(IVQCA* service) {
    return dynamic_cast<CVQCA*>(service);
}

// One access of a container, as the wrappings describe it; owns its strings.
class Access {
public:
    // Zeroing first means every field that Password or Rsa leaves unset reads as zero or null when
    // the service or ClearAccessInfo looks at it, even when an ASSERT stops Password halfway.
    Access() { memset(&info_, 0, sizeof info_); }
    ~Access() { ClearAccessInfo(&info_); }
    // Copying is deleted because the destructor clears info_, so two copies would clear the same
    // strings twice.
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;

    // A password access of name whose check value the password gives.
    static void Password(IVQCA* service, Access* access, const WCHAR* name, const WCHAR* password,
                         uint32_t flags = 0) {
        // The access id is the GUID the service makes from the name, so the access points at keys
        // opened under that name.
        access->info_.kind = kAccessKindPassword;
        access->info_.name = CountedStringDup(name);
        ASSERT_EQ(service->MakeNameGuid(name, access->info_.accessId), S_OK);
        // The access flags travel in wrappingValue, and AccessFlagsAndSelectionFlags varies them.
        access->info_.wrappingValue = flags;
        const Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8};
        access->info_.secondBytes = CountedStringAllocBytes(salt.data(), salt.size());
        // The algorithm, the salt in secondBytes and the 2 stored in value are the same ones
        // ComputePasswordCheck receives below, so firstBytes holds the check value for exactly
        // these parameters.
        access->info_.values[1] = kPbkdf2Sha1;
        access->info_.value = 2;
        // The check value, computed by a key of that password.
        KEY_HANDLE reference = 0;
        // The reference key gets another name, is opened with the listed argument 0 and is
        // released at once, so it does not stay behind as a candidate for a later Select.
        ASSERT_EQ(service->OpenPasswordKey(L"reference", password, 0, 0, nullptr, nullptr, 0,
                                           nullptr, &reference),
                  S_OK);
        ASSERT_EQ(service->ComputePasswordCheck(reference, kPbkdf2Sha1, access->info_.secondBytes,
                                                2, 20, &access->info_.firstBytes),
                  S_OK);
        ASSERT_EQ(service->ReleaseKey(reference), S_OK);
    }
    // An RSA access for the key with this GUID.
    static void Rsa(Access* access, const uint8_t guid[16], uint32_t flags = 0) {
        access->info_.kind = kAccessKindCertificate;
        access->info_.name = CountedStringDup(L"certificate access");
        memcpy(access->info_.accessId, guid, 16);
        access->info_.wrappingValue = flags;
    }
    const VQCA_AccessInfo& info() const { return info_; }

private:
    VQCA_AccessInfo info_;
};

// The accesses as the array the service takes.
std::vector<VQCA_AccessInfo> Array(const std::vector<const Access*>& accesses) {
    std::vector<VQCA_AccessInfo> array;
    for (const Access* access : accesses)
        array.push_back(access->info());
    return array;
}

// Opens with the listed argument 1. On failure the EXPECT records the error and the returned
// handle stays 0.
KEY_HANDLE OpenPassword(IVQCA* service, const WCHAR* name, const WCHAR* password) {
    KEY_HANDLE handle = 0;
    EXPECT_EQ(service->OpenPasswordKey(name, password, 1, 0, nullptr, nullptr, 0, nullptr, &handle),
              S_OK);
    return handle;
}

// The defaults stand for nothing selected, status E_FAIL and handle 0, and Select overwrites them
// only as far as the call succeeds.
struct Selected {
    HRESULT status = E_FAIL;
    KEY_HANDLE handle = 0;
    std::wstring label;
};

// Calls OpenAccessKeyFlags through IVQCA2, passing a null exclusion pointer for an empty list and
// selection flags 1 unless others are given. The record is filled with 0x5A first, so a field the
// service does not write cannot pass for zero. Handle and label are read only on success, and the
// label is copied before ClearKeyInfo releases the record's strings. A failed call therefore
// leaves handle 0, which AccessFlagsAndSelectionFlags checks.
Selected Select(IVQCA* service, const std::vector<VQCA_AccessInfo>& accesses,
                const std::vector<KEY_HANDLE>& excluded = {}, uint32_t flags = 1) {
    IVQCA2* two = nullptr;
    EXPECT_EQ(service->QueryInterface(IID_IVQCA2, reinterpret_cast<void**>(&two)), S_OK);
    KeyInfoRecord info;
    memset(&info, 0x5A, sizeof info);
    Selected selected;
    selected.status =
        two->OpenAccessKeyFlags(accesses.data(), static_cast<uint32_t>(accesses.size()),
                                excluded.empty() ? nullptr : excluded.data(),
                                static_cast<uint32_t>(excluded.size()), flags, 0, &info);
    two->Release();
    if (SUCCEEDED(selected.status)) {
        selected.handle = info.keyHandle;
        if (info.secondText != nullptr)
            selected.label = info.secondText;
        ClearKeyInfo(&info);
    }
    return selected;
}

TEST(KeySelection, OwnPasswordKeysBySmallestHandle) {
    vyntest::ScopedSettingsOverride settings;
    Service service;
    ASSERT_EQ(service.status(), S_OK);
    Access alpha, beta;
    Access::Password(service.get(), &alpha, L"alpha", L"first secret");
    Access::Password(service.get(), &beta, L"beta", L"second secret");
    // This key has alpha's name but the wrong password: the name matches and the check value does
    // not, so both accesses still find nothing.
    const KEY_HANDLE wrongAlpha = OpenPassword(service.get(), L"alpha", L"not it");
    EXPECT_EQ(Select(service.get(), Array({&alpha, &beta})).status, E_VQ_ACCESSKEY_NOTFOUND);

    // Beta is opened before alpha, so its handle is smaller. The two ASSERT_LTs pin the order the
    // rest of the test relies on: the wrong-password key, then beta, then alpha.
    const KEY_HANDLE betaKey = OpenPassword(service.get(), L"beta", L"second secret");
    const KEY_HANDLE alphaKey = OpenPassword(service.get(), L"alpha", L"first secret");
    ASSERT_LT(wrongAlpha, betaKey);
    ASSERT_LT(betaKey, alphaKey);
    // The smaller handle wins, whichever access comes first.
    EXPECT_EQ(Select(service.get(), Array({&alpha, &beta})).handle, betaKey);
    EXPECT_EQ(Select(service.get(), Array({&beta, &alpha})).handle, betaKey);
    // An excluded key is never chosen, even when it is the only one that fits.
    EXPECT_EQ(Select(service.get(), Array({&alpha, &beta}), {betaKey}).handle, alphaKey);
    EXPECT_EQ(Select(service.get(), Array({&beta}), {betaKey}).status, E_VQ_ACCESSKEY_NOTFOUND);
    // The plain entry points select alike.
    std::vector<VQCA_AccessInfo> both = Array({&alpha, &beta});
    KeyInfoRecord info;
    // OpenAccessKey takes no exclusions and returns the smallest matching handle, betaKey. Kind 1
    // is the kind GetKeyInfo reports for password keys.
    ASSERT_EQ(service->OpenAccessKey(both.data(), 2, &info), S_OK);
    EXPECT_EQ(info.keyHandle, betaKey);
    EXPECT_EQ(info.kind, 1u);
    ClearKeyInfo(&info);
    // OpenAccessKeyEx takes the exclusion list, here betaKey, so alphaKey is chosen.
    ASSERT_EQ(service->OpenAccessKeyEx(both.data(), 2, &betaKey, 1, &info), S_OK);
    EXPECT_EQ(info.keyHandle, alphaKey);
    ClearKeyInfo(&info);
    // OpenAccessKeyEx2 with no exclusions and selection flags 0 also selects betaKey.
    ASSERT_EQ(service->OpenAccessKeyEx2(both.data(), 2, nullptr, 0, 0, 0, &info), S_OK);
    EXPECT_EQ(info.keyHandle, betaKey);
    ClearKeyInfo(&info);

    EXPECT_EQ(service->OpenAccessKey(nullptr, 2, &info), E_INVALIDARG);
    EXPECT_EQ(service->OpenAccessKey(both.data(), 2, nullptr), E_INVALIDARG);
    // An empty access array is not treated as an argument error. It returns
    // E_VQ_ACCESSKEY_NOTFOUND and trips exactly one runtime check, which the counter records.
    vyntest::CheckCounter checks;
    EXPECT_EQ(service->OpenAccessKey(both.data(), 0, &info), E_VQ_ACCESSKEY_NOTFOUND);
    EXPECT_EQ(checks.count(), 1);
}

TEST(KeySelection, AccessFlagsAndSelectionFlags) {
    vyntest::ScopedSettingsOverride settings;
    Service service;
    // Each case builds a fresh access for the same name and password, so the one key opened below
    // is the only candidate and only the two flag values decide. The rescue access needs selection
    // flags 3 rather than 1, and 1 | 4 rules out this password key.
    const struct {
        const char* name;
        uint32_t accessFlags;
        uint32_t selectionFlags;
        bool chosen;
    } cases[] = {
        {"plain access", 0, 1, true},
        {"rescue access without the rescue flag", kFlagRescue, 1, false},
        {"rescue access with the rescue flag", kFlagRescue, 3, true},
        // The shipped restriction list ("*") allows recovery accesses.
        {"recovery access", kFlagRecovery, 1, true},
        {"provider keys only", 0, 1 | 4, false},
    };
    // Opened once before the loop, so every chosen case must return this very handle.
    const KEY_HANDLE key = OpenPassword(service.get(), L"gamma", L"pw");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Access access;
        Access::Password(service.get(), &access, L"gamma", L"pw", c.accessFlags);
        Selected selected = Select(service.get(), Array({&access}), {}, c.selectionFlags);
        EXPECT_EQ(selected.status, c.chosen ? S_OK : E_VQ_ACCESSKEY_NOTFOUND);
        EXPECT_EQ(selected.handle, c.chosen ? key : 0u);
    }
    (void)kFlagPasswordWhenDisabled;
}

// A key file's key, loaded into a service, for RSA accesses.
struct LoadedKeyFile {
    vyntest::TempDir dir;
    KEY_HANDLE handle = 0;
    uint8_t guid[16] = {};
    bool ok = false;
    // Each step that fails returns early and leaves ok false, which the test asserts. A
    // self-signed certificate with keyEncipherment usage is made, converted from DER to PEM, and
    // packed with its private key into a PKCS#12 file protected by the password pw, which
    // LoadKeyFile is then given.
    explicit LoadedKeyFile(IVQCA* service) {
        if (vyntest::MakeSelfSignedCertificate(dir, "k", "/CN=Key File",
                                               {"-addext", "basicConstraints=critical,CA:FALSE",
                                                "-addext", "keyUsage=critical,keyEncipherment"})
                .empty())
            return;
        if (vyntest::RunProgram({"openssl", "x509", "-inform", "DER", "-in", dir.file("k.der"),
                                 "-out", dir.file("k.pem")})
                    .exitCode != 0 ||
            vyntest::RunProgram({"openssl", "pkcs12", "-export", "-legacy", "-inkey",
                                 dir.file("k.key"), "-in", dir.file("k.pem"), "-passout", "pass:pw",
                                 "-out", dir.file("k.p12")})
                    .exitCode != 0)
            return;
        const std::string path = dir.file("k.p12");
        const std::wstring wide(path.begin(), path.end());
        KEY_HANDLE* handles = nullptr;
        uint32_t count = 0;
        // LoadKeyFile hands back an array that the caller frees with free. Exactly one key is
        // expected, and the array is freed on both paths.
        if (service->LoadKeyFile(wide.c_str(), L"pw", &handles, &count) != S_OK || count != 1) {
            free(handles);
            return;
        }
        handle = handles[0];
        free(handles);
        // This is the GUID that an RSA access names in accessId.
        ok = service->GetKeyGuid(handle, guid) == S_OK;
    }
};

TEST(KeySelection, KeyFileAndTokenKeysByPublicKeyGuid) {
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed (scripts/install-deps installs it)";
    vyntest::ScopedSettingsOverride settings;
    Service service;
    LoadedKeyFile keyFile(service.get());
    ASSERT_TRUE(keyFile.ok);
    Access rsa, stranger;
    Access::Rsa(&rsa, keyFile.guid);
    // Only the first three bytes are set and the rest are zero, and no loaded key carries this
    // GUID.
    const uint8_t otherGuid[16] = {9, 9, 9};
    Access::Rsa(&stranger, otherGuid);
    // The non-matching access comes first, so a match in a later access is still found.
    Selected selected = Select(service.get(), Array({&stranger, &rsa}));
    EXPECT_EQ(selected.status, S_OK);
    EXPECT_EQ(selected.handle, keyFile.handle);
    EXPECT_EQ(Select(service.get(), Array({&stranger})).status, E_VQ_ACCESSKEY_NOTFOUND);

    // A token key (a record as the token source makes it) for another access;
    // with token access switched off it is never chosen.
    CVQCA* object = Object(service.get());
    // The record is built by hand with token source and access type and marked listed, and it is
    // added under a handle from NewKeyHandle so selection treats it like any other record.
    auto* token = new vqca::KeyRecord();
    token->kind = vqca::kKindRsa;
    token->source = vqca::kSourceToken;
    token->accessType = vqca::kAccessToken;
    token->listed = TRUE;
    const uint8_t tokenGuid[16] = {7, 7, 7};
    memcpy(token->keyGuid, tokenGuid, 16);
    token->certValue1 = 0x7FFFFFFFFFFFFFFFull; // valid for ever
    token->handle = object->NewKeyHandle();
    ASSERT_EQ(object->AddKeyRecord(token), S_OK);
    Access tokenAccess;
    Access::Rsa(&tokenAccess, tokenGuid);
    EXPECT_EQ(Select(service.get(), Array({&tokenAccess})).handle, token->handle);
    // The switch is read at selection time, so the same access that found the token key a line
    // earlier now finds nothing.
    ASSERT_EQ(settings.SetBool(kSettingDisableTokenAccess, TRUE), S_OK);
    EXPECT_EQ(Select(service.get(), Array({&tokenAccess})).status, E_VQ_ACCESSKEY_NOTFOUND);
    // Only token keys are dropped: with the RSA access beside it, the key-file key is still
    // chosen.
    EXPECT_EQ(Select(service.get(), Array({&tokenAccess, &rsa})).handle, keyFile.handle);
}

TEST(KeySelection, TheParentServiceIsAskedNext) {
    vyntest::ScopedSettingsOverride settings;
    IVQCA* parent = nullptr;
    ASSERT_EQ(CreateVynCA(&parent), S_OK);
    IVQCA2* parentTwo = nullptr;
    ASSERT_EQ(parent->QueryInterface(IID_IVQCA2, reinterpret_cast<void**>(&parentTwo)), S_OK);
    // The parent is initialized here with flags 0x2, while the child is initialized by Service.
    ASSERT_EQ(parentTwo->InitializeWithFlags(0x2), S_OK);
    parentTwo->Release();
    // The parent's key uses the same name and password, so its check value matches the child's
    // access.
    const KEY_HANDLE parentKey = OpenPassword(parent, L"delta", L"pw");
    Service child;
    Access access;
    Access::Password(child.get(), &access, L"delta", L"pw");
    // Without a parent, the child has no key under that name.
    EXPECT_EQ(Select(child.get(), Array({&access})).status, E_VQ_ACCESSKEY_NOTFOUND);
    ASSERT_EQ(child->SetParentService(parent), S_OK);
    parent->Release(); // the child holds it now
    // The parent's handle, and the record comes from the parent.
    std::vector<VQCA_AccessInfo> array = Array({&access});
    KeyInfoRecord info;
    // OpenAccessKey on the child returns the parent's handle unchanged, and a record whose
    // firstText names the parent's key.
    ASSERT_EQ(child->OpenAccessKey(array.data(), 1, &info), S_OK);
    EXPECT_EQ(info.keyHandle, parentKey);
    EXPECT_EQ(std::wstring(info.firstText), L"delta");
    ClearKeyInfo(&info);
    // An own key that opens the access comes first.
    const KEY_HANDLE own = OpenPassword(child.get(), L"delta", L"pw");
    EXPECT_EQ(Select(child.get(), Array({&access})).handle, own);
    // An excluded parent key is not chosen.
    EXPECT_EQ(Select(child.get(), Array({&access}), {own, parentKey}).status,
              E_VQ_ACCESSKEY_NOTFOUND);
}

// A single-sign-on provider that knows one access's password.
class FakeSso : public virtual CVQInternalComRootTpl<FakeSso>, public virtual IVQCASP {
public:
    VQ_COM_ROOT_IUNKNOWN(FakeSso)
    VQ_INTERFACE_MAP_BEGIN(IVQCASP)
    VQ_INTERFACE_ENTRY(IVQCASP)
    VQ_INTERFACE_MAP_END()

    std::wstring access, password;
    // Counts every GetAccessPassword call, whether it matches or not, so the test can see when the
    // service consults single sign-on.
    int asked = 0;
    HRESULT Start(const GUID*, uint32_t) override { return S_OK; }
    HRESULT Stop() override { return S_OK; }
    // The domain and user given here are what the selected key's label is built from, as the
    // expected "EXAMPLE (alice)" shows.
    HRESULT GetLogonCredentials(CountedString* user, CountedString* domain, uint32_t) override {
        *user = CountedStringDup(L"alice");
        *domain = CountedStringDup(L"EXAMPLE");
        return S_OK;
    }
    HRESULT Unsupported4() override { return E_NOTIMPL; }
    HRESULT Unsupported5() override { return E_NOTIMPL; }
    // Any name other than access, or a null name, gets E_NOTFOUND and leaves out untouched.
    HRESULT GetAccessPassword(const WCHAR* name, uint32_t, CountedString* out) override {
        ++asked;
        if (name == nullptr || access != name)
            return E_NOTFOUND;
        *out = CountedStringDup(password.c_str());
        return S_OK;
    }
};

TEST(KeySelection, SingleSignOnSuppliesAPasswordKey) {
    vyntest::ScopedSettingsOverride settings;
    Service service;
    IVQCASP* created = nullptr;
    ASSERT_EQ(CVQInternalComRootTpl<FakeSso>::CreateInstance(IID_IVQCASP,
                                                             reinterpret_cast<void**>(&created)),
              S_OK);
    FakeSso* sso = dynamic_cast<FakeSso*>(created);
    sso->access = L"epsilon";
    sso->password = L"sso secret";
    // The service is given the provider before created is released, and sso is used afterwards
    // through the reference the service keeps.
    Object(service.get())->SetSsoProviderForTesting(created);
    created->Release();

    Access unknown, wrong, right;
    Access::Password(service.get(), &unknown, L"zeta", L"whatever");
    Access::Password(service.get(), &wrong, L"epsilon", L"another secret");
    // Each access is asked about once. zeta gets no password, and epsilon gets "sso secret", whose
    // check does not match the value made from "another secret".
    EXPECT_EQ(Select(service.get(), Array({&unknown, &wrong})).status, E_VQ_ACCESSKEY_NOTFOUND);
    EXPECT_EQ(sso->asked, 2);
    EXPECT_EQ(Object(service.get())->keyCount(), 0u); // nothing kept from a failed check

    // This access's check value is made from the password the provider returns, so the key it
    // supplies passes the check.
    Access::Password(service.get(), &right, L"epsilon", L"sso secret");
    Selected selected = Select(service.get(), Array({&unknown, &right}));
    ASSERT_EQ(selected.status, S_OK);
    // The label combines the domain and user that GetLogonCredentials returns.
    EXPECT_EQ(selected.label, L"EXAMPLE (alice)");
    // The key made from the provider's password stays in the service's table.
    EXPECT_EQ(Object(service.get())->keyCount(), 1u);
    // Next time the key is the service's own: single sign-on is not asked.
    sso->asked = 0;
    EXPECT_EQ(Select(service.get(), Array({&right})).handle, selected.handle);
    EXPECT_EQ(sso->asked, 0);
    // Excluded, the same label is not offered again through single sign-on.
    EXPECT_EQ(Select(service.get(), Array({&right}), {selected.handle}).status,
              E_VQ_ACCESSKEY_NOTFOUND);
    // The provider is still asked once; only the answer is refused.
    EXPECT_EQ(sso->asked, 1);
    // Provider keys only: no single sign-on.
    EXPECT_EQ(Select(service.get(), Array({&right}), {selected.handle}, 1 | 4).status,
              E_VQ_ACCESSKEY_NOTFOUND);
    // With selection flags 1 | 4 the provider is not consulted at all, so asked stays at 1.
    EXPECT_EQ(sso->asked, 1);
}

TEST(KeySelection, ProviderPassesFindNothingOnThisPlatform) {
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed (scripts/install-deps installs it)";
    vyntest::ScopedSettingsOverride settings;
    Service service;
    vyntest::TempDir dir;
    const Bytes certificate = vyntest::MakeSelfSignedCertificate(dir, "p", "/CN=Provider");
    ASSERT_FALSE(certificate.empty());
    Access access;
    // This GUID matches no key in the service, so only a provider pass could select anything.
    const uint8_t guid[16] = {4, 4};
    Access::Rsa(&access, guid);
    // info is a copy of the access's record with a certificate added. The Access destructor clears
    // only its own info_, so the certificate is freed separately at the end.
    VQCA_AccessInfo info = access.info();
    info.certificate = CountedStringAllocBytes(certificate.data(), certificate.size());
    const std::vector<VQCA_AccessInfo> array = {info};
    // Shipped: the provider is switched off and never asked.
    EXPECT_EQ(Select(service.get(), array).status, E_VQ_ACCESSKEY_NOTFOUND);
    // Switched on: the silent pass asks the key store, which has no keys; the
    // interactive pass runs only when every other source is off.
    ASSERT_EQ(settings.SetBool(kSettingDisableCspAccess, FALSE), S_OK);
    // Selection flags 1 and then 0 are tried, and neither finds a key.
    EXPECT_EQ(Select(service.get(), array, {}, 1).status, E_VQ_ACCESSKEY_NOTFOUND);
    EXPECT_EQ(Select(service.get(), array, {}, 0).status, E_VQ_ACCESSKEY_NOTFOUND);
    // No provider pass leaves a record behind in the table.
    EXPECT_EQ(Object(service.get())->keyCount(), 0u);
    CountedStringFree(info.certificate);
}

} // namespace
