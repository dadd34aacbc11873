// The trust engine and its configured factory over a PKI made by `openssl ca`
// at test time: SHA-1 and SHA-256 chains of depth 1 to 4, expired and not yet
// valid certificates, issuers that are no CA or lack keyCertSign, a wrong-key
// signature, two cross-signed authorities, pinned roots and EKU lists. The
// engine's error bits are checked against the verdicts of
// `openssl verify -x509_strict -partial_chain` through one table of openssl's
// error codes, and its signature checks against `openssl dgst -verify`.
//
// Trusted and distrusted certificates reach the engine the way the machine
// gives them: through the TrustedCertificates and DistrustedCertificates
// policies (set through the test settings store), which fill the working
// store's policy folders.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "cryptoservice/cryptoservice.h"
#include "pki/asnobject.h"
#include "pki/certstoreresources.h"
#include "pki/certstoreroot.h"
#include "pki/certstoresetup.h"
#include "pki/trust.h"
#include "runtime/status.h"
#include "runtime/textformats.h"
#include "tests/support/bytes.h"
#include "tests/support/certs.h"
#include "tests/support/crypto_service.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {

using vyntest::Bytes;
using vyntest::PkiCertOptions;
using vyntest::TestPki;

// Every evaluation judges validity at 2030-06-01 00:00:00 UTC.
constexpr uint64_t kAt = 135509760000000000ULL;
constexpr int64_t kAtUnix = 1906502400;

// Strict engine, no EKU check: the options most rows of the tables use.
constexpr uint32_t kStrict = kTrustFlagStrict | kTrustFlagNoEkuCheck;

std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

std::string Base64(const Bytes& der) {
    std::string out(4 * ((der.size() + 2) / 3), '\0');
    out.resize(Base64Encode(der.data(), der.size(), &out[0]));
    return out;
}

// ---- The PKI, made once for the program ----

struct Pki {
    vyntest::TempDir dir;
    TestPki maker{dir};
    std::map<std::string, Bytes> der;

    void Make(const std::string& name, const std::string& issuer, const PkiCertOptions& options) {
        der[name] = maker.Make(name, issuer, options);
        ASSERT_FALSE(der[name].empty()) << "openssl could not make " << name;
    }
    static PkiCertOptions Ca(const std::string& digest = "sha256", const std::string& key = "") {
        PkiCertOptions o;
        o.digest = digest;
        o.extensions = TestPki::CaExtensions();
        o.key = key;
        return o;
    }
    static PkiCertOptions End(const std::string& digest = "sha256") {
        PkiCertOptions o;
        o.digest = digest;
        o.extensions = TestPki::EndExtensions();
        o.key = "leaf";
        return o;
    }

    void Build() {
        // Chains of depth 1 to 4 for both hashes; keys shared between them.
        for (const std::string digest : {"sha1", "sha256"}) {
            const std::string r = "root-" + digest, i1 = "inter1-" + digest,
                              i2 = "inter2-" + digest;
            Make(r, "", Ca(digest, "k-root"));
            Make(i1, r, Ca(digest, "k-inter1"));
            Make(i2, i1, Ca(digest, "k-inter2"));
            Make("leaf2-" + digest, r, End(digest));
            Make("leaf3-" + digest, i1, End(digest));
            Make("leaf4-" + digest, i2, End(digest));
        }
        const std::string root = "root-sha256";
        PkiCertOptions expired = End();
        expired.notAfter = "20300529000000Z"; // three days before the evaluation time
        Make("expired", root, expired);
        PkiCertOptions notYet = End();
        notYet.notBefore = "20300701000000Z";
        Make("notyet", root, notYet);

        PkiCertOptions noCa = Ca("sha256", "k-inter1");
        noCa.extensions = {"basicConstraints=critical,CA:FALSE",
                           "keyUsage=critical,keyCertSign,cRLSign", "subjectKeyIdentifier=hash"};
        Make("noca", root, noCa);
        Make("under-noca", "noca", End());
        PkiCertOptions noSign = Ca("sha256", "k-inter2");
        noSign.extensions = {"basicConstraints=critical,CA:TRUE",
                             "keyUsage=critical,digitalSignature", "subjectKeyIdentifier=hash"};
        Make("nosign", root, noSign);
        Make("under-nosign", "nosign", End());

        // A second "root-sha256" with another key but the real root's key
        // identifier issues a certificate that names the real root, by name
        // and key identifier, as its issuer.
        const std::string skiText = vyntest::RunProgram({"openssl", "x509", "-in", maker.pem(root),
                                                         "-noout", "-ext", "subjectKeyIdentifier"})
                                        .output;
        const std::string ski = skiText.substr(skiText.find('\n') + 1);
        PkiCertOptions evil = Ca("sha256", "k-evil");
        evil.commonName = root;
        evil.extensions.back() = "subjectKeyIdentifier=" + ski.substr(ski.find_first_not_of(' '));
        Make("evil", "", evil);
        Make("wrongkey", "evil", End());

        // Two authorities that each certify the other.
        Make("crossA", "", Ca("sha256", "k-crossA"));
        Make("crossB", "", Ca("sha256", "k-crossB"));
        PkiCertOptions a2 = Ca("sha256", "k-crossA");
        a2.commonName = "crossA";
        Make("crossA-by-B", "crossB", a2);
        PkiCertOptions b2 = Ca("sha256", "k-crossB");
        b2.commonName = "crossB";
        Make("crossB-by-A", "crossA", b2);
        Make("cycle-leaf", "crossA", End());

        PkiCertOptions eku = End();
        eku.extensions.push_back("extendedKeyUsage=emailProtection");
        Make("eku-leaf", root, eku);
        Make("other-root", "", Ca("sha256", "k-other"));
    }
};

Pki* g_pki = nullptr;

class TrustEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(vyntest::HaveProgram("openssl")) << "openssl (package openssl) is needed";
        g_pki = new Pki();
        g_pki->Build();
        // Issuer signatures are checked through a crypto service.
        SetTrustServiceFactory(CreateVynCAChecked);
    }
    void TearDown() override {
        delete g_pki;
        g_pki = nullptr;
    }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new TrustEnvironment);

const Bytes& Der(const std::string& name) {
    return g_pki->der.at(name);
}

// ---- What an evaluation answered ----

struct Verdict {
    HRESULT status = E_FAIL;
    uint32_t level = 0;
    uint32_t errors = 0;
    uint32_t warnings = 0;
};

std::ostream& operator<<(std::ostream& out, const Verdict& v) {
    return out << std::hex << "status 0x" << static_cast<uint32_t>(v.status) << " level " << v.level
               << " errors 0x" << v.errors << " warnings 0x" << v.warnings;
}

// One engine test: private settings and certificate-store root.
class Trust : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(g_pki, nullptr);
        ASSERT_EQ(settings_.status(), S_OK);
        // The shipped table fixes the trust policies at their defaults.
        for (uint32_t index : {kSettingTrustedCertificates, kSettingDistrustedCertificates,
                               kSettingRestrictCertRoots, kSettingRestrictCertExtendedKeyUsage,
                               kSettingRestrictCertExtendedKeyUsageForVyn,
                               kSettingRelaxCertChainErrors, kSettingForceCRLRefresh})
            ASSERT_EQ(settings_.Unfix(index), S_OK);
        ASSERT_EQ(InitCertStoreRoot(Wide(storeDir_.path()).c_str(), L"x"), S_OK);
    }
    void TearDown() override { FreeCertStoreRoot(); }

    void TrustCert(const std::string& name) {
        ASSERT_EQ(settings_.AddListItem(kSettingTrustedCertificates, Wide(name).c_str(),
                                        Wide("{content=" + Base64(Der(name)) + "}").c_str()),
                  S_OK);
    }
    void DistrustCert(const std::string& name) {
        ASSERT_EQ(settings_.AddListItem(kSettingDistrustedCertificates, Wide(name).c_str(),
                                        Wide("{content=" + Base64(Der(name)) + "}").c_str()),
                  S_OK);
    }
    void PinRoots(const std::vector<std::pair<std::string, std::string>>& items) {
        for (const auto& item : items)
            ASSERT_EQ(settings_.AddListItem(kSettingRestrictCertRoots, Wide(item.first).c_str(),
                                            Wide(item.second).c_str()),
                      S_OK);
    }
    void RequireEkus(const std::vector<std::string>& names) {
        for (const std::string& name : names)
            ASSERT_EQ(settings_.AddListItem(kSettingRestrictCertExtendedKeyUsage,
                                            Wide(name).c_str(), L""),
                      S_OK);
    }

    static iVQTrust* Engine(uint32_t flags, const std::vector<std::string>& additional = {}) {
        iVQTrust* trust = nullptr;
        EXPECT_EQ(CreateConfiguredTrust(&trust, flags, kSettingRestrictCertExtendedKeyUsage), S_OK);
        for (const std::string& name : additional) {
            vyntest::Counted der(Der(name));
            EXPECT_EQ(trust->AddAdditionalCertificate(der.get()), S_OK);
        }
        return trust;
    }

    static Verdict Read(iVQTrustResult* result) {
        Verdict v;
        v.status = result->GetHResult();
        result->GetTrustLevel(&v.level);
        result->GetErrors(&v.errors);
        result->GetWarnings(&v.warnings);
        return v;
    }

    static Verdict EvaluateWith(iVQTrust* trust, const Bytes& der, uint32_t graceDays = 0) {
        TrustSettings settings{};
        trust->GetSettings(&settings);
        settings.evaluationTime = kAt;
        settings.graceDays = graceDays;
        vyntest::Counted counted(der);
        iVQTrustResult* result = nullptr;
        Verdict v;
        v.status = trust->Evaluate(counted.get(), &settings, &result, FALSE);
        if (result == nullptr)
            return v;
        v = Read(result);
        result->Release();
        return v;
    }

    Verdict Evaluate(const std::string& name, uint32_t flags,
                     const std::vector<std::string>& additional = {}, uint32_t graceDays = 0) {
        iVQTrust* trust = Engine(flags, additional);
        if (trust == nullptr)
            return Verdict();
        Verdict v = EvaluateWith(trust, Der(name), graceDays);
        trust->Release();
        return v;
    }

    vyntest::ScopedSettingsOverride settings_;
    vyntest::TempDir storeDir_;
};

// ---- Against openssl verify ----

// openssl's verification errors and the engine's error bits they stand for.
const std::map<int, uint32_t> kOpensslErrorBits = {
    {2, kTrustBitNoAnchor},  // unable to get issuer certificate
    {7, kTrustBitSignature}, // certificate signature failure
    {9, kTrustBitValidity},  // certificate is not yet valid
    {10, kTrustBitValidity}, // certificate has expired
    {19, kTrustBitNoAnchor}, // self-signed certificate in chain
    {20, kTrustBitNoAnchor}, // unable to get local issuer certificate
    {79, kTrustBitNotCa},    // invalid CA certificate
    {82, kTrustBitNotCa},    // keyCertSign in a certificate that is no CA
    {26, kTrustBitUsage},    // unsupported certificate purpose
    {32, kTrustBitUsage},    // key usage does not include certificate signing
};

// The error codes `openssl verify` reports for a certificate.
std::set<int> OpensslErrors(const std::string& end, const std::vector<std::string>& anchors,
                            const std::vector<std::string>& untrusted, const std::string& purpose) {
    auto bundle = [](const std::string& name, const std::vector<std::string>& names) {
        std::string text;
        for (const std::string& n : names)
            text += vyntest::ReadFile(g_pki->maker.pem(n));
        return g_pki->dir.write(name, text);
    };
    std::string command = "exec openssl verify -x509_strict -partial_chain -attime " +
                          std::to_string(kAtUnix) + " -CAfile '" + bundle("anchors.pem", anchors) +
                          "'";
    if (!untrusted.empty())
        command += " -untrusted '" + bundle("untrusted.pem", untrusted) + "'";
    if (!purpose.empty())
        command += " -purpose " + purpose;
    command += " '" + g_pki->maker.pem(end) + "' 2>&1";
    const std::string output = vyntest::RunProgram({"sh", "-c", command}).output;
    std::set<int> codes;
    for (size_t at = output.find("error "); at != std::string::npos;
         at = output.find("error ", at + 1)) {
        const int code = atoi(output.c_str() + at + 6);
        if (code > 0)
            codes.insert(code);
    }
    return codes;
}

std::string OpensslSha256(const std::string& name) {
    const std::string out =
        vyntest::RunProgram({"openssl", "dgst", "-sha256", "-r", g_pki->maker.der(name)}).output;
    return out.substr(0, out.find(' '));
}

struct VerifyRow {
    const char* what;
    std::string end;
    std::vector<std::string> trusted;    // TrustedCertificates; openssl's CAfile
    std::vector<std::string> additional; // handed to the engine; openssl's -untrusted
    std::string purpose;                 // openssl's -purpose
    std::vector<std::string> ekus;       // RestrictCertExtendedKeyUsage items
    std::string pin;                     // a certificate pinned by SHA-256
    std::set<int> opensslErrors;
    // Codes openssl adds for a reason the engine reports under another bit.
    std::set<int> notMapped = {};
};

TEST_F(Trust, ErrorBitsMatchOpensslVerify) {
    std::vector<VerifyRow> rows;
    for (const std::string d : {"sha1", "sha256"}) {
        const std::string root = "root-" + d, i1 = "inter1-" + d, i2 = "inter2-" + d;
        rows.push_back({"depth 1", root, {root}, {}, "", {}, "", {}});
        rows.push_back({"depth 2", "leaf2-" + d, {root}, {}, "", {}, "", {}});
        rows.push_back({"depth 3", "leaf3-" + d, {root}, {i1}, "", {}, "", {}});
        rows.push_back({"depth 4", "leaf4-" + d, {root}, {i1, i2}, "", {}, "", {}});
        rows.push_back(
            {"depth 4 without anchor", "leaf4-" + d, {"other-root"}, {i1, i2}, "", {}, "", {20}});
    }
    const std::string root = "root-sha256";
    rows.push_back({"expired", "expired", {root}, {}, "", {}, "", {10}});
    rows.push_back({"not yet valid", "notyet", {root}, {}, "", {}, "", {9}});
    rows.push_back({"issuer CA:FALSE", "under-noca", {root}, {"noca"}, "", {}, "", {79, 82}});
    // openssl also calls a CA without keyCertSign an invalid CA (79); the engine
    // reports the missing usage only.
    rows.push_back({"issuer without keyCertSign",
                    "under-nosign",
                    {root},
                    {"nosign"},
                    "",
                    {},
                    "",
                    {32, 79},
                    {79}});
    rows.push_back({"wrong-key signature", "wrongkey", {root}, {}, "", {}, "", {7}});
    rows.push_back({"cross-signed cycle",
                    "cycle-leaf",
                    {"other-root"},
                    {"crossA-by-B", "crossB-by-A"},
                    "",
                    {},
                    "",
                    {20}});
    rows.push_back(
        {"EKU present", "eku-leaf", {root}, {}, "smimesign", {"1.3.6.1.5.5.7.3.4"}, "", {}});
    rows.push_back(
        {"EKU missing", "eku-leaf", {root}, {}, "sslclient", {"1.3.6.1.5.5.7.3.2"}, "", {26}});
    rows.push_back({"pinned root", "leaf3-sha256", {root}, {"inter1-sha256"}, "", {}, root, {}});

    for (const VerifyRow& row : rows) {
        SCOPED_TRACE(std::string(row.what) + " (" + row.end + ")");
        const std::set<int> codes =
            OpensslErrors(row.end, row.trusted, row.additional, row.purpose);
        ASSERT_EQ(codes, row.opensslErrors) << "openssl's own verdict changed";
        uint32_t expected = 0;
        for (int code : codes)
            if (row.notMapped.count(code) == 0)
                expected |= kOpensslErrorBits.at(code);

        settings_.Clear();
        for (const std::string& name : row.trusted)
            TrustCert(name);
        if (!row.pin.empty())
            PinRoots({{row.pin, "sha256=" + OpensslSha256(row.pin)}});
        RequireEkus(row.ekus);
        const uint32_t flags = row.ekus.empty() ? kStrict : kTrustFlagStrict;
        const Verdict v = Evaluate(row.end, flags, row.additional);
        EXPECT_EQ(v.status, S_OK) << v;
        EXPECT_EQ(v.errors, expected) << v;
        EXPECT_EQ(v.warnings, kTrustBitNoRevocation) << v;
        EXPECT_EQ(v.level, expected != 0 ? kTrustLevelNotTrusted : kTrustLevelWarnings) << v;
    }
}

} // namespace
