// The crypto service's trust services: the asynchronous trust of keys in the
// table (GetKeyTrust, Respond), the synchronous checks of key certificates
// (CheckCertificateTrust, CheckKeyCertificate) and the single-sign-on
// provider. The shipped settings turn trust checks off; the tests that need
// them on unfix the policies in the test settings store. Certificates come
// from `openssl ca`.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "cryptoservice/internal/vqca.h"
#include "pki/certstoreroot.h"
#include "pki/trust.h"
#include "runtime/textformats.h"
#include "tests/cryptoservice/service_support.h"
#include "tests/support/bytes.h"
#include "tests/support/certs.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/text.h"

namespace {

using namespace cstest;
using vyntest::Bytes;
using vyntest::PkiCertOptions;
using vyntest::TestPki;

CVQCA* Object(IVQCA* service) {
    return dynamic_cast<CVQCA*>(service);
}

// Sizes the buffer for padded Base64, four characters for each started group of three bytes, then
// trims it to the length Base64Encode returns; for 5 bytes the buffer holds 4 * ((5 + 2) / 3) = 8
// characters.
std::string Base64(const Bytes& der) {
    std::string out(4 * ((der.size() + 2) / 3), '\0');
    out.resize(Base64Encode(der.data(), der.size(), &out[0]));
    return out;
}

// A root, an end certificate under it, and a second root of the same name
// and key identifier with another key (which makes the issuer ambiguous).
struct Pki {
    vyntest::TempDir dir;
    // dir is declared before maker, so members are built in that order and maker receives a
    // directory that already exists.
    TestPki maker{dir};
    // DER bytes of each certificate, keyed by the names "root", "leaf" and "twin".
    std::map<std::string, Bytes> der;
    Pki() {
        PkiCertOptions ca;
        ca.extensions = TestPki::CaExtensions();
        // An empty issuer name makes the root self-signed, with the CA extensions.
        der["root"] = maker.Make("root", "", ca);
        PkiCertOptions end;
        end.extensions = {"basicConstraints=critical,CA:FALSE",
                          "keyUsage=critical,digitalSignature,keyEncipherment",
                          "subjectKeyIdentifier=hash"};
        // The leaf is issued by "root" and marked as no CA, with key usages for signing and
        // encipherment.
        der["leaf"] = maker.Make("leaf", "root", end);
        // openssl prints a header line and then the root's subject key identifier, indented, on
        // the next line.
        const std::string skiText =
            vyntest::RunProgram({"openssl", "x509", "-in", maker.pem("root"), "-noout", "-ext",
                                 "subjectKeyIdentifier"})
                .output;
        // Drops the header line and then the leading spaces, so ski holds the identifier as
        // openssl printed it.
        std::string ski = skiText.substr(skiText.find('\n') + 1);
        ski = ski.substr(ski.find_first_not_of(' '));
        PkiCertOptions twin = ca;
        twin.key = "twin";
        twin.commonName = "root";
        // Overwrites the last of the CA extensions, so the twin states the root's identifier
        // outright; with common name "root" but key "twin", it matches the root in name and
        // identifier yet did not sign the leaf.
        twin.extensions.back() = "subjectKeyIdentifier=" + ski;
        der["twin"] = maker.Make("twin", "", twin);
    }
};

// A function-local static: the certificates are made once, on first use, and shared by every test
// in the process, so openssl builds them only once.
const Pki& Certificates() {
    static const Pki pki;
    return pki;
}

class TrustServices : public ::testing::Test {
protected:
    void SetUp() override {
        // Without openssl each test of the fixture stops here, before any certificate is made.
        ASSERT_TRUE(vyntest::HaveProgram("openssl"));
        for (const auto& entry : Certificates().der)
            ASSERT_FALSE(entry.second.empty()) << entry.first;
        // Each of the four policies must be unfixed before a test can set it through settings_.
        for (uint32_t index : {kSettingUserKeyTrustControl, kSettingDisableCertChainControl,
                               kSettingTrustedCertificates, kSettingRelaxCertChainErrors})
            ASSERT_EQ(settings_.Unfix(index), S_OK);
        // Each test opens the certificate store root in its own fresh temporary directory;
        // TearDown frees it again.
        ASSERT_EQ(InitCertStoreRoot(vyntest::Wide(storeDir_.path()).c_str(), L"x"), S_OK);
    }
    void TearDown() override { FreeCertStoreRoot(); }

    // Lists a certificate as trusted under its own name, with the value "{content=...}" holding
    // its Base64 DER; the default trusts the root, and "twin" adds the second root.
    void TrustRoot(const std::string& name = "root") {
        ASSERT_EQ(
            settings_.AddListItem(
                kSettingTrustedCertificates, vyntest::Wide(name).c_str(),
                vyntest::Wide("{content=" + Base64(Certificates().der.at(name)) + "}").c_str()),
            S_OK);
    }

    // A listed RSA key whose record carries the certificate (no key material:
    // trust needs only the certificate).
    static KEY_HANDLE AddCertifiedKey(IVQCA* service, const Bytes& certificate) {
        // The handle is taken from the service before the record is added, and it is returned even
        // when AddKeyRecord fails, since that check is only an EXPECT.
        auto* record = new vqca::KeyRecord();
        record->kind = vqca::kKindRsa;
        record->listed = TRUE;
        record->certificate = CountedStringAllocBytes(certificate.data(), certificate.size());
        record->handle = Object(service)->NewKeyHandle();
        EXPECT_EQ(Object(service)->AddKeyRecord(record), S_OK);
        return record->handle;
    }

    vyntest::ScopedSettingsOverride settings_;
    vyntest::TempDir storeDir_;
};

// The outcome of one GetKeyTrust call: its status, the level it wrote, and whether it returned any
// text.
struct KeyTrust {
    HRESULT status;
    uint32_t level;
    bool text;
};
// The text is freed at once and only whether it came back is kept; level stays 0 if the call does
// not write it.
KeyTrust AskKeyTrust(IVQCA* service, KEY_HANDLE key) {
    KeyTrust answer{E_FAIL, 0, false};
    CountedString text = nullptr;
    answer.status = service->GetKeyTrust(key, &answer.level, &text);
    answer.text = text != nullptr;
    CountedStringFree(text);
    return answer;
}

TEST_F(TrustServices, ShippedSettingsTrustEveryKeyWithoutEvaluating) {
    Service service;
    ASSERT_EQ(service.status(), S_OK);
    KEY_HANDLE password = 0;
    ASSERT_EQ(service->OpenPasswordKey(L"n", L"pw", 1, 0, nullptr, nullptr, 0, nullptr, &password),
              S_OK);
    const KEY_HANDLE rsa = AddCertifiedKey(service.get(), Certificates().der.at("leaf"));
    for (KEY_HANDLE key : {password, rsa}) {
        const KeyTrust answer = AskKeyTrust(service.get(), key);
        EXPECT_EQ(answer.status, S_OK);
        EXPECT_EQ(answer.level, kTrustLevelTrusted);
        EXPECT_FALSE(answer.text);
    }
    // Even a null certificate passes, which shows that no check runs under these settings.
    EXPECT_EQ(Object(service.get())->CheckCertificateTrust(nullptr, nullptr, 0, FALSE), S_OK);
    // Handles the service never issued are rejected, even with null output pointers.
    EXPECT_EQ(service->GetKeyTrust(0x1234, nullptr, nullptr), E_VQ_INVALID_KEY_HANDLE);
    EXPECT_EQ(service->GetKeyTrust(0xB001000000FFFFFFull, nullptr, nullptr),
              E_VQ_INVALID_KEY_HANDLE);
}

// The first question starts the evaluation (which ends at once) and answers
// "pending"; the next reads the result; a day later it is evaluated again.
TEST_F(TrustServices, KeyTrustIsEvaluatedOnceADay) {
    // Control 1 turns key trust on; relaxed chain errors are turned off so chain faults count.
    ASSERT_EQ(settings_.SetDword(kSettingUserKeyTrustControl, 1), S_OK);
    ASSERT_EQ(settings_.SetBool(kSettingRelaxCertChainErrors, FALSE), S_OK);
    TrustRoot();
    Service service;
    ASSERT_EQ(service.status(), S_OK);
    const KEY_HANDLE trusted = AddCertifiedKey(service.get(), Certificates().der.at("leaf"));
    const KEY_HANDLE untrusted = AddCertifiedKey(service.get(), Certificates().der.at("twin"));
    KEY_HANDLE password = 0;
    ASSERT_EQ(service->OpenPasswordKey(L"n", L"pw", 1, 0, nullptr, nullptr, 0, nullptr, &password),
              S_OK);
    // The password key is answered trusted at once, with no pending round, even with control on.
    EXPECT_EQ(AskKeyTrust(service.get(), password).level, kTrustLevelTrusted);

    // The first question only starts the evaluation; the second one reads its result.
    EXPECT_EQ(AskKeyTrust(service.get(), trusted).status, E_PENDING);
    KeyTrust answer = AskKeyTrust(service.get(), trusted);
    EXPECT_EQ(answer.status, S_OK);
    EXPECT_EQ(answer.level, kTrustLevelWarnings); // revocation is never checked
    EXPECT_TRUE(answer.text);
    uint32_t level = 0;
    // A null text pointer is accepted, and the level alone is returned.
    EXPECT_EQ(service->GetKeyTrust(trusted, &level, nullptr), S_OK);
    EXPECT_EQ(level, kTrustLevelWarnings);

    // A self-signed certificate that is not trusted.
    EXPECT_EQ(AskKeyTrust(service.get(), untrusted).status, E_PENDING);
    // The twin is self-signed and not listed as trusted, so its evaluation ends as not trusted.
    answer = AskKeyTrust(service.get(), untrusted);
    EXPECT_EQ(answer.status, S_OK);
    EXPECT_EQ(answer.level, kTrustLevelNotTrusted);

    // FindRecord exposes the record itself, so the test can move back the time of its last
    // evaluation.
    vqca::KeyRecord* record = Object(service.get())->FindRecord(trusted);
    ASSERT_NE(record, nullptr);
    // 36,000,000,000 per hour is ten million units a second, so trustTime moves back 25 hours;
    // that is past one day, and the next question starts a new evaluation.
    record->trustTime -= 25ull * 36000000000ull; // 25 hours
    EXPECT_EQ(AskKeyTrust(service.get(), trusted).status, E_PENDING);
    EXPECT_EQ(AskKeyTrust(service.get(), trusted).status, S_OK);

    // Switched off again: answered as trusted without evaluating.
    ASSERT_EQ(settings_.SetDword(kSettingUserKeyTrustControl, 0), S_OK);
    // The state is cleared first, so state 3 after the next question shows that an answer under
    // control 0 writes it again.
    record->trustState = 0;
    answer = AskKeyTrust(service.get(), untrusted);
    EXPECT_EQ(AskKeyTrust(service.get(), trusted).level, kTrustLevelTrusted);
    EXPECT_EQ(record->trustState, 3u);
}

// A late answer for a key that is gone is dropped; one for a key in the
// table is kept with a reference of the key's own.
TEST_F(TrustServices, RespondFindsTheKeyByItsRecord) {
    // Respond identifies a key by the address of its record, passed as a 64-bit value.
    Service service;
    const KEY_HANDLE key = AddCertifiedKey(service.get(), Certificates().der.at("leaf"));
    vqca::KeyRecord* record = Object(service.get())->FindRecord(key);
    iVQTrustResult* result = nullptr;
    ASSERT_EQ(CreateTrustResult(&result), S_OK);
    iVQTrustResponse* responder = service.As<iVQTrustResponse>(IID_iVQTrustResponse);
    // An address eight bytes past the record matches no record, so the result is dropped and
    // trustResult stays null.
    responder->Respond(reinterpret_cast<uint64_t>(record) + 8, 1, result); // no such record
    EXPECT_EQ(record->trustResult, nullptr);
    responder->Respond(reinterpret_cast<uint64_t>(record), 1, result);
    EXPECT_NE(record->trustResult, nullptr);
    // State 2 marks a key whose answer has arrived.
    EXPECT_EQ(record->trustState, 2u);
    EXPECT_EQ(record->trustStatus, E_INTERNAL); // the result's own status
    // The key holds its own reference to the result, which ReleaseKey drops; the reference from
    // CreateTrustResult is dropped separately.
    ASSERT_EQ(service->ReleaseKey(key), S_OK);  // releases the key's reference
    result->Release();
}

// A stand-in engine whose evaluation answers chosen bits, for the error bits
// no real chain produces alone.
class FixedEngine : public iVQTrust {
public:
    // Every Evaluate call answers with these status, level and error bits.
    FixedEngine(HRESULT status, uint32_t level, uint32_t errors)
        : status_(status), level_(level), errors_(errors) {}
    // Only iVQTrust and IUnknown are handed out, each with an added reference; for any other IID
    // *out is set to null.
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (IsEqualIID(iid, IID_iVQTrust) || IsEqualIID(iid, IID_IUnknown)) {
            *out = static_cast<iVQTrust*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++refs_; }
    // Deletes the engine when the count reaches zero.
    uint32_t Release() override {
        const uint32_t left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT Init() override { return S_OK; }
    void Unused6() override {}
    HRESULT SetSettings(const TrustSettings*) override { return S_OK; }
    HRESULT GetSettings(TrustSettings* s) override {
        *s = TrustSettings{};
        return S_OK;
    }
    HRESULT AddPinnedRoot(uint32_t, const uint8_t*, uint32_t) override { return S_OK; }
    HRESULT AddRequiredEku(const WCHAR*) override { return S_OK; }
    HRESULT AddAdditionalCertificate(CountedString) override { return S_OK; }
    // Both asynchronous evaluations refuse with E_NOTIMPL, so only the synchronous Evaluate path
    // can succeed.
    HRESULT EvaluateWithCallback(CountedString, const TrustSettings*, TrustCallback, uint64_t,
                                 uint64_t, uint32_t*, BOOL) override {
        return E_NOTIMPL;
    }
    HRESULT EvaluateWithResponse(CountedString, const TrustSettings*, iVQTrustResponse*, uint64_t,
                                 uint32_t*, BOOL) override {
        return E_NOTIMPL;
    }
    HRESULT Unused14() override { return S_OK; }
    HRESULT Unused15() override { return S_OK; }
    void Unused16() override {}
    // Ignores the certificate and the settings; builds a fresh result and fills it through its
    // internal interface.
    HRESULT Evaluate(CountedString, const TrustSettings*, iVQTrustResult** out, BOOL) override {
        HRESULT hr = CreateTrustResult(out);
        if (FAILED(hr))
            return hr;
        void* fill = nullptr;
        (*out)->QueryInterface(IID_iVQTrustResultInternal, &fill);
        auto* internal = static_cast<iVQTrustResultInternal*>(fill);
        // Reset clears the result before the row's values are written; the internal reference is
        // released afterwards, so the caller keeps only the one from CreateTrustResult.
        internal->Reset();
        internal->AddErrors(errors_);
        internal->SetHResult(status_);
        internal->SetTrustLevel(level_);
        internal->Release();
        return S_OK;
    }

private:
    HRESULT status_;
    uint32_t level_, errors_;
    // The count starts at 1, the reference held by whoever made the engine.
    uint32_t refs_ = 1;
};

// The hook lambda captures nothing, so it reaches each row's engine through this global.
FixedEngine* g_fixed = nullptr;

TEST_F(TrustServices, CertificateTrustFollowsTheTrustControl) {
    // Each row gives the control and disable settings, the engine's answer and the expected
    // result; under control 3, for example, 0x01000040 (bits 6 and 24 only) becomes a warning,
    // while 0x01000060 adds 0x20 and stays an error.
    struct Row {
        const char* what;
        uint32_t control;
        BOOL disabled;
        HRESULT status;
        uint32_t level, errors;
        HRESULT expected;
    } rows[] = {
        {"control off", 0, FALSE, S_OK, 3, 0x20, S_OK},
        {"control 2 is no synchronous control", 2, FALSE, S_OK, 3, 0x20, S_OK},
        {"chain control disabled", 1, TRUE, S_OK, 3, 0x20, S_OK},
        {"trusted", 1, FALSE, S_OK, 1, 0, S_OK},
        {"warnings", 1, FALSE, S_OK, 2, 0, S_VQTRUST_CERT_WARNING},
        {"not trusted", 1, FALSE, S_OK, 3, 0x20, E_VQTRUST_CERT_ERROR},
        {"bits 6 and 24 under control 1", 1, FALSE, S_OK, 3, 0x01000040, E_VQTRUST_CERT_ERROR},
        {"bits 6 and 24 under control 3", 3, FALSE, S_OK, 3, 0x01000040, S_VQTRUST_CERT_WARNING},
        {"other bits under control 3", 3, FALSE, S_OK, 3, 0x01000060, E_VQTRUST_CERT_ERROR},
        // A failed evaluation has no bits to overlook.
        {"failed evaluation under control 3", 3, FALSE, E_VQTRUST_AMBIGUOUS_ISSUER, 3, 0,
         E_VQTRUST_CERT_ERROR},
    };
    vqca::ServiceHooks& hooks = vqca::Hooks();
    // The saved copy lets the real trust creation be put back after each row and at the end.
    const vqca::ServiceHooks saved = hooks;
    Service service;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(settings_.SetDword(kSettingUserKeyTrustControl, row.control), S_OK);
        ASSERT_EQ(settings_.SetBool(kSettingDisableCertChainControl, row.disabled), S_OK);
        g_fixed = new FixedEngine(row.status, row.level, row.errors);
        // The hook hands over the engine's initial reference without adding one.
        hooks.createConfiguredTrust = [](uint32_t, uint32_t, IUnknown** trust) -> HRESULT {
            *trust = g_fixed;
            return S_OK;
        };
        vyntest::Counted der(Certificates().der.at("leaf"));
        EXPECT_EQ(Object(service.get())->CheckCertificateTrust(der.get(), nullptr, 0, TRUE),
                  row.expected);
        // Putting the hooks back keeps later calls from reaching an engine that may already be
        // released.
        hooks = saved;
        // In these rows no synchronous check runs, so the service never takes the engine and its
        // initial reference is dropped here; in the other rows it is left to the service.
        if (row.control == 0 || row.control == 2 || row.disabled)
            g_fixed->Release(); // never asked for
    }
    hooks = saved;
}

// The same through the real engine: an ambiguous issuer under control 3 is an
// error, not a warning.
TEST_F(TrustServices, AmbiguousIssuerIsAnErrorEvenUnderControl3) {
    // Trusting both root and twin gives the leaf two candidate issuers alike in name and key
    // identifier, only one of which signed it.
    ASSERT_EQ(settings_.SetDword(kSettingUserKeyTrustControl, 3), S_OK);
    TrustRoot("root");
    TrustRoot("twin");
    Service service;
    vyntest::Counted der(Certificates().der.at("leaf"));
    EXPECT_EQ(Object(service.get())->CheckCertificateTrust(der.get(), nullptr, 0, FALSE),
              E_VQTRUST_CERT_ERROR);
    // After Clear the control is set again and only root is trusted, so the leaf has a single
    // issuer and the same check gives only a warning.
    settings_.Clear();
    ASSERT_EQ(settings_.SetDword(kSettingUserKeyTrustControl, 3), S_OK);
    TrustRoot("root");
    EXPECT_EQ(Object(service.get())->CheckCertificateTrust(der.get(), nullptr, 0, FALSE),
              S_VQTRUST_CERT_WARNING);
}

TEST_F(TrustServices, KeyCertificatesAreJudgedForTheServicesUse) {
    const Bytes& leaf = Certificates().der.at("leaf");
    // openssl -modulus prints "Modulus=" followed by hex; the text after '=', with trailing CR and
    // LF removed, is unhexed.
    const std::string line =
        vyntest::RunProgram(
            {"openssl", "x509", "-in", Certificates().maker.pem("leaf"), "-noout", "-modulus"})
            .output;
    std::string hexModulus = line.substr(line.find('=') + 1);
    hexModulus.erase(hexModulus.find_last_not_of("\r\n") + 1);
    // The exponent bytes 01 00 01 are 65537, big-endian.
    Counted modulus(vyntest::Unhex(hexModulus)), exponent(Bytes{1, 0, 1});
    // Both initialization flag sets, the second one adding sign-only, must accept the leaf the
    // same way.
    for (uint32_t flags : {kVqcaInitInternal, kVqcaInitInternal | kVqcaInitSignOnly}) {
        SCOPED_TRACE(flags);
        Service service(flags);
        uint8_t expectedGuid[16] = {}, guid[16] = {};
        // The expected GUID comes straight from the modulus and exponent; CheckKeyCertificate must
        // derive the same GUID from the certificate's key.
        ASSERT_EQ(service->MakePublicKeyGuid(modulus.get(), exponent.get(), expectedGuid), S_OK);
        Counted der(leaf);
        CountedString name = nullptr;
        uint64_t notBefore = 0, notAfter = 0;
        EXPECT_EQ(Object(service.get())
                      ->CheckKeyCertificate(der.get(), 0, &name, &notBefore, &notAfter, guid),
                  S_OK);
        EXPECT_NE(name, nullptr);
        CountedStringFree(name);
        EXPECT_EQ(memcmp(guid, expectedGuid, 16), 0);
        EXPECT_LT(notBefore, notAfter);
        // A CA certificate fits neither use of a key.
        Counted root(Certificates().der.at("root"));
        // The root is refused with E_FAIL, with the name and GUID outputs passed as null.
        EXPECT_EQ(Object(service.get())
                      ->CheckKeyCertificate(root.get(), 0, nullptr, &notBefore, &notAfter, nullptr),
                  E_FAIL);
        // Bytes that are not DER must fail; only FAILED is checked, not which code.
        Counted junk(std::string("not a certificate"));
        EXPECT_TRUE(FAILED(
            Object(service.get())
                ->CheckKeyCertificate(junk.get(), 0, nullptr, &notBefore, &notAfter, nullptr)));
    }
    // With trust control on and the root not trusted, the trust step decides.
    ASSERT_EQ(settings_.SetDword(kSettingUserKeyTrustControl, 1), S_OK);
    // With control 1, relaxed errors off and no root listed, the trust step rejects the leaf, even
    // though it passed above.
    ASSERT_EQ(settings_.SetBool(kSettingRelaxCertChainErrors, FALSE), S_OK);
    Service service;
    Counted der(leaf);
    uint64_t notBefore = 0, notAfter = 0;
    EXPECT_EQ(Object(service.get())
                  ->CheckKeyCertificate(der.get(), 0, nullptr, &notBefore, &notAfter, nullptr),
              E_VQTRUST_CERT_ERROR);
}

// A handle the service does not hold is asked of its parent.
TEST_F(TrustServices, UnknownKeysAreAskedOfTheParent) {
    // Two separate services: the key is opened only in the parent.
    Service parent;
    Service child;
    KEY_HANDLE key = 0;
    ASSERT_EQ(parent->OpenPasswordKey(L"n", L"pw", 1, 0, nullptr, nullptr, 0, nullptr, &key), S_OK);
    uint32_t level = 0;
    // Before the parent is set, the child does not know the handle.
    EXPECT_EQ(child->GetKeyTrust(key, &level, nullptr), E_VQ_INVALID_KEY_HANDLE);
    ASSERT_EQ(child->SetParentService(parent.get()), S_OK);
    EXPECT_EQ(child->GetKeyTrust(key, &level, nullptr), S_OK);
    EXPECT_EQ(level, kTrustLevelTrusted);
}

// A null output pointer is rejected; the provider returned comes with a reference that the caller
// releases.
TEST(SsoProvider, IsHandedOutWithAReference) {
    Service service;
    EXPECT_EQ(service->GetSsoProvider(nullptr), E_INVALIDARG);
    IVQCASP* provider = nullptr;
    ASSERT_EQ(service->GetSsoProvider(&provider), S_OK);
    ASSERT_NE(provider, nullptr);
    provider->Release();
}

} // namespace
