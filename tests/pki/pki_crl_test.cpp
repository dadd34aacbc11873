// The CRL PDUs and the CRL object against CRLs made by python3-cryptography
// (tests/pki/crl_maker.py) and read back by `openssl crl -text`: entries,
// reasons, extensions, the signed part and signature, and the revocation
// answers of a direct and of an indirect CRL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "asn1/asncontext.h"
#include "asn1/pduregistry.h"
#include "asn1/pkixcrl.h"
#include "asn1/pkixextensions.h"
#include "asn1/vqout.h"
#include "pki/crlapi.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

using vyntest::Bytes;
using vyntest::Hex;
using vyntest::Unhex;

const char* kMaker = VYN_SOURCE_DIR "/tests/pki/crl_maker.py";

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return tolower(c); });
    return s;
}

std::string BytesHex(CountedString s) {
    return s ? Lower(Hex(s, CountedStringByteLen(s))) : "null";
}

std::string TextOf(CountedString s) {
    std::string out;
    for (uint32_t i = 0; s && i < CountedStringLen(s); ++i)
        out += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
    return out;
}

// The made CRLs, once per test program.
class Fixture {
public:
    static Fixture& Get() {
        static Fixture fixture;
        return fixture;
    }
    bool ok = false;
    std::string skipReason;
    Bytes direct, indirect, empty, gencrl;
    std::string caName, otherName, signedPart, signature, gencrlIssuer; // hex
    std::string directText;                                             // openssl crl -text
    std::string indirectText;
    std::string gencrlText;

private:
    Fixture() {
        if (!vyntest::HaveProgram("openssl") ||
            vyntest::RunProgram({vyntest::kPython, "-c", "import cryptography"}).exitCode != 0) {
            skipReason = "openssl or python3-cryptography missing";
            return;
        }
        vyntest::TempDir dir;
        if (vyntest::RunProgram({vyntest::kPython, kMaker, dir.path()}).exitCode != 0) {
            skipReason = "crl_maker.py failed";
            return;
        }
        direct = vyntest::ReadFileBytes(dir.file("direct.der"));
        indirect = vyntest::ReadFileBytes(dir.file("indirect.der"));
        empty = vyntest::ReadFileBytes(dir.file("empty.der"));
        gencrl = vyntest::ReadFileBytes(dir.file("gencrl.der"));
        std::istringstream facts(vyntest::ReadFile(dir.file("facts.txt")));
        std::getline(facts, caName);
        std::getline(facts, otherName);
        std::getline(facts, signedPart);
        std::getline(facts, signature);
        std::getline(facts, gencrlIssuer);
        directText = vyntest::RunProgram({"openssl", "crl", "-inform", "DER", "-in",
                                          dir.file("direct.der"), "-text", "-noout"})
                         .output;
        indirectText = vyntest::RunProgram({"openssl", "crl", "-inform", "DER", "-in",
                                            dir.file("indirect.der"), "-text", "-noout"})
                           .output;
        gencrlText = vyntest::RunProgram({"openssl", "crl", "-inform", "DER", "-in",
                                          dir.file("gencrl.der"), "-text", "-noout"})
                         .output;
        ok = !gencrl.empty() && !direct.empty() && !indirect.empty() && !empty.empty() &&
             !signature.empty();
        if (!ok)
            skipReason = "the made CRLs could not be read";
    }
};

#define NEED_FIXTURE()                                                                             \
    Fixture& fx = Fixture::Get();                                                                  \
    if (!fx.ok)                                                                                    \
    GTEST_SKIP() << fx.skipReason

// An encoded serial as openssl prints it: without the sign byte.
std::string AsOpensslPrints(const ByteBuffer& serial) {
    std::string hex = Lower(Hex(serial.data, serial.length));
    return hex.size() > 2 && hex.compare(0, 2, "00") == 0 ? hex.substr(2) : hex;
}

// A serial openssl printed, as encoded: even length, sign byte where needed.
std::string AsEncoded(std::string hex) {
    if (hex.size() % 2)
        hex = "0" + hex;
    return strchr("89abcdef", hex[0]) ? "00" + hex : hex;
}

// Serial numbers as `openssl crl -text` lists them, in order (hex as printed).
std::vector<std::string> OpensslSerials(const std::string& text) {
    std::vector<std::string> serials;
    std::regex line("Serial Number: ([0-9A-Fa-f]+)");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
        serials.push_back(Lower((*it)[1]));
    return serials;
}

// ---- The PDU tree ----

class CrlPdu : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(OpenAsnContext(holder_.get(), VynAsnSpecification(), g_crlPduTable, 0), S_OK);
    }
    HRESULT Load(const Bytes& der) {
        return list_.DecodeBytes(holder_.get(), der.data(), static_cast<uint32_t>(der.size()), 1);
    }
    AsnContextHolder holder_;
    CVQOut_Traces out_;
    CPKIXCertificateList list_{&out_};
};

TEST_F(CrlPdu, EntriesReasonsAndExtensionsAsOpensslListsThem) {
    NEED_FIXTURE();
    ASSERT_EQ(Load(fx.direct), S_OK);
    const CPKIXTbsCertList& tbs = list_.tbsCertList;
    EXPECT_EQ(tbs.version, 2);
    EXPECT_EQ(Lower(Hex(list_.signedPart.data, list_.signedPart.length)), fx.signedPart);
    EXPECT_EQ(Lower(Hex(list_.signature.data, list_.signature.length)), fx.signature);
    EXPECT_EQ(Lower(Hex(tbs.issuerEncoding.data, tbs.issuerEncoding.length)), fx.caName);
    EXPECT_NE(tbs.nextUpdate.time, 0u);
    EXPECT_LT(tbs.thisUpdate.time, tbs.nextUpdate.time);

    // Same entries in the same order, duplicates kept; openssl prints a
    // serial without the sign byte, so 00 80 shows as 80.
    std::vector<std::string> serials = OpensslSerials(fx.directText);
    ASSERT_EQ(serials.size(), tbs.revokedCertificates.size());
    for (size_t i = 0; i < serials.size(); ++i) {
        const ByteBuffer& serial = tbs.revokedCertificates[i]->userCertificate;
        std::string hex = Lower(Hex(serial.data, serial.length));
        EXPECT_EQ(hex == "0080" ? "80" : hex, serials[i]) << i;
    }
    EXPECT_EQ(Lower(Hex(tbs.revokedCertificates[2]->userCertificate.data,
                        tbs.revokedCertificates[2]->userCertificate.length)),
              "0080");

    // Reasons as typed objects; the invalidity date and an unknown OID as
    // unknown open types.
    struct Want {
        size_t entry;
        int32_t reason; // 0: no reason code
        size_t unknown; // extensions without a row
    } wants[] = {{0, kCrlReasonKeyCompromise, 1},
                 {1, kCrlReasonSuperseded, 0},
                 {2, kCrlReasonCessationOfOperation, 0},
                 {3, 0, 1},
                 {4, kCrlReasonCaCompromise, 0}};
    for (const Want& want : wants) {
        int32_t reason = 0;
        size_t unknown = 0;
        for (CPKIXExtension* e :
             tbs.revokedCertificates[want.entry]->crlEntryExtensions.extensions) {
            if (auto* r = dynamic_cast<CPKIXExtnCRLReason*>(e->value)) {
                EXPECT_EQ(e->valueAppType, 612);
                reason = r->reason;
            } else if (dynamic_cast<CVQUnknownOpenType*>(e->value)) {
                EXPECT_EQ(e->valueAppType, 0);
                ++unknown;
            }
        }
        EXPECT_EQ(reason, want.reason) << want.entry;
        EXPECT_EQ(unknown, want.unknown) << want.entry;
    }
    // Authority key identifier and CRL number have no row in the CRL table.
    ASSERT_EQ(tbs.crlExtensions.extensions.size(), 2u);
    for (CPKIXExtension* e : tbs.crlExtensions.extensions)
        EXPECT_NE(dynamic_cast<CVQUnknownOpenType*>(e->value), nullptr);

    // A CRL without entries or extensions leaves nothing of the last one.
    ASSERT_EQ(Load(fx.empty), S_OK);
    EXPECT_TRUE(list_.tbsCertList.revokedCertificates.empty());
    EXPECT_TRUE(list_.tbsCertList.crlExtensions.extensions.empty());
}

// Damaged CRLs fail with the codec's facility, never as a partial list.
// Each entry's reason as `openssl crl -text` names it ("" without one), and
// whether it carries an invalidity date.
struct OpensslEntry {
    std::string serial, reason;
    bool invalidityDate = false;
};
std::vector<OpensslEntry> OpensslEntries(const std::string& text) {
    std::vector<OpensslEntry> entries;
    std::istringstream in(text);
    std::string line;
    bool reasonNext = false;
    std::smatch m;
    std::regex serial("Serial Number: ([0-9A-Fa-f]+)");
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, serial)) {
            entries.push_back({Lower(m[1]), "", false});
        } else if (!entries.empty() && line.find("CRL Reason Code") != std::string::npos) {
            reasonNext = true;
        } else if (reasonNext) {
            entries.back().reason = line.substr(line.find_first_not_of(' '));
            reasonNext = false;
        } else if (!entries.empty() && line.find("Invalidity Date") != std::string::npos) {
            entries.back().invalidityDate = true;
        }
    }
    return entries;
}

// A CRL of `openssl ca -gencrl`: 300 entries, every reason code, invalidity
// dates (no row in the CRL table: an unknown open type).
TEST_F(CrlPdu, OpensslCaCrlReasonsAndInvalidityDates) {
    NEED_FIXTURE();
    ASSERT_EQ(Load(fx.gencrl), S_OK);
    const std::vector<OpensslEntry> want = OpensslEntries(fx.gencrlText);
    const auto& entries = list_.tbsCertList.revokedCertificates;
    ASSERT_EQ(want.size(), 300u);
    ASSERT_EQ(entries.size(), want.size());
    const std::map<std::string, int32_t> codes = {
        {"Unspecified", kCrlReasonUnspecified},
        {"Key Compromise", kCrlReasonKeyCompromise},
        {"CA Compromise", kCrlReasonCaCompromise},
        {"Affiliation Changed", kCrlReasonAffiliationChanged},
        {"Superseded", kCrlReasonSuperseded},
        {"Cessation Of Operation", kCrlReasonCessationOfOperation},
        {"Certificate Hold", kCrlReasonCertificateHold},
    };
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(AsOpensslPrints(entries[i]->userCertificate), want[i].serial) << i;
        int32_t reason = 0;
        bool unknown = false;
        for (CPKIXExtension* e : entries[i]->crlEntryExtensions.extensions) {
            if (auto* r = dynamic_cast<CPKIXExtnCRLReason*>(e->value))
                reason = r->reason;
            else if (dynamic_cast<CVQUnknownOpenType*>(e->value))
                unknown = true;
        }
        auto code = codes.find(want[i].reason);
        EXPECT_EQ(reason, code == codes.end() ? 0 : code->second) << want[i].serial;
        EXPECT_EQ(unknown, want[i].invalidityDate) << want[i].serial;
    }
}

TEST_F(CrlPdu, DamagedCrlFailsWithCodecStatus) {
    NEED_FIXTURE();
    Bytes cut(fx.direct.begin(), fx.direct.end() - 20);
    Bytes trailing = fx.direct;
    trailing.push_back(0);
    Bytes badTag = fx.direct;
    badTag[4] = 0x31; // the TBS becomes a SET
    for (const Bytes* der : {&cut, &trailing, &badTag}) {
        HRESULT hr = Load(*der);
        EXPECT_EQ(static_cast<uint32_t>(hr) & 0xFFFF0000u, 0x80780000u) << std::hex << hr;
    }
}

// A hand-built v1 CRL: no version field, no nextUpdate, no entries.
TEST_F(CrlPdu, VersionOneWithoutNextUpdate) {
    // { { sha256WithRSA, empty Name, UTCTime }, sha256WithRSA, BIT STRING }
    const Bytes der = Unhex("30353020300d06092a864886f70d01010b05003000170d323630313"
                            "0323033303430355a300d06092a864886f70d01010b050003020000");
    ASSERT_EQ(Load(der), S_OK);
    EXPECT_EQ(list_.tbsCertList.version, 1);
    EXPECT_EQ(list_.tbsCertList.nextUpdate.time, 0u);
    EXPECT_NE(list_.tbsCertList.thisUpdate.time, 0u);
    EXPECT_TRUE(list_.tbsCertList.revokedCertificates.empty());
}

// ---- The CRL object ----

class Crl {
public:
    explicit Crl(const Bytes& der) {
        EXPECT_EQ(CreateCrlApi(&api), S_OK);
        encoding = CountedStringAllocBytes(der.data(), der.size());
        EXPECT_EQ(api->SetEncodedRef(&encoding), S_OK);
        decoded = api->Decode();
    }
    ~Crl() {
        api->Release();
        CountedStringFree(encoding);
    }
    int Revoked(const std::string& serialHex, const std::string& issuerHex) {
        Bytes serial = Unhex(serialHex), issuer = Unhex(issuerHex);
        CountedString s = CountedStringAllocBytes(serial.data(), serial.size());
        CountedString i = CountedStringAllocBytes(issuer.data(), issuer.size());
        int revoked = -1;
        EXPECT_EQ(api->IsRevoked(s, i, &revoked), S_OK);
        CountedStringFree(s);
        CountedStringFree(i);
        return revoked;
    }
    iCrlApi* api = nullptr;
    CountedString encoding = nullptr;
    HRESULT decoded = E_FAIL;
};

TEST(CrlApi, RevocationOfADirectCrl) {
    NEED_FIXTURE();
    Crl crl(fx.direct);
    ASSERT_EQ(crl.decoded, S_OK);
    // Every serial openssl lists is revoked for the CRL's issuer.
    for (std::string serial : OpensslSerials(fx.directText)) {
        if (serial == "80")
            serial = "0080";
        EXPECT_EQ(crl.Revoked(serial, fx.caName), 1) << serial;
        EXPECT_EQ(crl.Revoked(serial, fx.otherName), 0) << serial;
    }
    struct {
        const char* serial;
        int revoked;
    } cases[] = {
        {"80", 0},   // bytes are compared as they stand
        {"0001", 0}, // likewise with a leading zero the entry lacks
        {"02", 0},   // not listed
        {"0103", 0}, // same length, other bytes
        {"", 0},     // empty serial
        {"0102", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(crl.Revoked(c.serial, fx.caName), c.revoked) << c.serial;

    int indirect = -1;
    EXPECT_EQ(crl.api->IsIndirect(&indirect), S_OK);
    EXPECT_EQ(indirect, 0);
    CountedString text = nullptr;
    EXPECT_EQ(crl.api->GetIssuerDisplayName(&text), S_OK);
    EXPECT_EQ(TextOf(text), "CRL Test CA");
    CountedStringFree(text);
    CountedString der = nullptr;
    EXPECT_EQ(crl.api->GetIssuerDer(&der), S_OK);
    EXPECT_EQ(BytesHex(der), fx.caName);
    CountedStringFree(der);
    CountedString part = nullptr, sig = nullptr;
    EXPECT_EQ(crl.api->GetSignedPart(&part), S_OK);
    EXPECT_EQ(crl.api->GetSignatureValue(&sig), S_OK);
    EXPECT_EQ(BytesHex(part), fx.signedPart);
    EXPECT_EQ(BytesHex(sig), fx.signature);
    CountedStringFree(part);
    CountedStringFree(sig);
    int keyKind = 0, hashKind = 0;
    EXPECT_EQ(crl.api->GetSignatureScheme(&keyKind, &hashKind), S_OK);
    EXPECT_EQ(keyKind, 1);
    EXPECT_EQ(hashKind, 1); // SHA-256, not RSA-SHA1
}

// The certificateIssuer entry extension names the issuer of its entry and of
// all later entries until the next one; an entry without it inherits the
// issuer in force, whether or not earlier entries matched the serial.
TEST(CrlApi, IndirectCrlCarriesTheEntryIssuerForward) {
    NEED_FIXTURE();
    Crl crl(fx.indirect);
    ASSERT_EQ(crl.decoded, S_OK);
    int indirect = 0;
    EXPECT_EQ(crl.api->IsIndirect(&indirect), S_OK);
    EXPECT_EQ(indirect, 1);
    // openssl's own listing of the issuer each entry belongs to.
    ASSERT_NE(fx.indirectText.find("DirName:/CN=Other CA"), std::string::npos);
    ASSERT_EQ(OpensslSerials(fx.indirectText),
              (std::vector<std::string>{"05", "06", "07", "08", "09"}));
    struct {
        const char* serial;
        int byCa;
        int byOther;
    } cases[] = {
        {"05", 1, 0}, // before any certificateIssuer: the CRL's issuer
        {"06", 0, 1}, // names Other CA
        {"07", 0, 1}, // no extension: still Other CA
        {"08", 1, 0}, // back to the CRL's issuer
        {"09", 1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crl.Revoked(c.serial, fx.caName), c.byCa) << c.serial;
        EXPECT_EQ(crl.Revoked(c.serial, fx.otherName), c.byOther) << c.serial;
    }
}

TEST(CrlApi, EmptyCrlAndIssuerWithoutNamingAttributes) {
    NEED_FIXTURE();
    Crl crl(fx.empty);
    ASSERT_EQ(crl.decoded, S_OK);
    EXPECT_EQ(crl.Revoked("01", fx.caName), 0);
    CountedString text = CountedStringDup(L"before");
    EXPECT_EQ(crl.api->GetIssuerDisplayName(&text), S_OK);
    EXPECT_EQ(TextOf(text), "before"); // country and locality only: untouched
    CountedStringFree(text);
}

TEST(CrlApi, EncodingChecksAndStatuses) {
    NEED_FIXTURE();
    iCrlApi* api = nullptr;
    EXPECT_EQ(CreateCrlApi(nullptr), E_INVALIDARG);
    ASSERT_EQ(CreateCrlApi(&api), S_OK);
    CountedString good = CountedStringAllocBytes(fx.direct.data(), fx.direct.size());
    CountedString bad = CountedStringAllocBytes(fx.direct.data(), fx.direct.size() - 1);
    CountedString none = nullptr;
    EXPECT_EQ(api->SetEncodedRef(&none), S_OK);
    EXPECT_EQ(api->CheckEncoding(), S_OK);
    EXPECT_EQ(api->Decode(), S_OK);
    EXPECT_EQ(api->SetEncodedRef(&good), S_OK);
    EXPECT_EQ(api->CheckEncoding(), S_OK);
    EXPECT_EQ(api->SetEncodedRef(&bad), S_OK);
    EXPECT_EQ(api->CheckEncoding(), E_VQASN_INVALID_FILE);
    EXPECT_EQ(api->Decode(), E_VQASN_INVALID_FILE);
    EXPECT_EQ(api->SetEncodedRef(&good), S_OK);
    EXPECT_EQ(api->Decode(), S_OK);
    api->Release();
    CountedStringFree(good);
    CountedStringFree(bad);
}

TEST(CrlApi, EveryEntryOfAnOpensslCaCrlIsRevoked) {
    NEED_FIXTURE();
    Crl crl(fx.gencrl);
    ASSERT_EQ(crl.decoded, S_OK);
    for (const OpensslEntry& entry : OpensslEntries(fx.gencrlText)) {
        EXPECT_EQ(crl.Revoked(AsEncoded(entry.serial), fx.gencrlIssuer), 1) << entry.serial;
    }
    EXPECT_EQ(crl.Revoked("012d", fx.gencrlIssuer), 0); // 301: past the last entry
    CountedString text = nullptr;
    EXPECT_EQ(crl.api->GetIssuerDisplayName(&text), S_OK);
    EXPECT_EQ(TextOf(text), "Gencrl CA");
    CountedStringFree(text);
}

// A second list decoded through the same object answers for itself alone:
// nothing of the first list's look-ups survives.
TEST(CrlApi, ADecodedListReplacesTheOneBefore) {
    NEED_FIXTURE();
    Crl crl(fx.direct);
    ASSERT_EQ(crl.decoded, S_OK);
    ASSERT_EQ(crl.Revoked("0102", fx.caName), 1);
    CountedString other = CountedStringAllocBytes(fx.indirect.data(), fx.indirect.size());
    ASSERT_EQ(crl.api->SetEncodedRef(&other), S_OK);
    ASSERT_EQ(crl.api->Decode(), S_OK);
    EXPECT_EQ(crl.Revoked("0102", fx.caName), 0);
    EXPECT_EQ(crl.Revoked("06", fx.otherName), 1);
    EXPECT_EQ(crl.api->SetEncodedRef(&crl.encoding), S_OK);
    ASSERT_EQ(crl.api->Decode(), S_OK);
    EXPECT_EQ(crl.Revoked("0102", fx.caName), 1);
    EXPECT_EQ(crl.Revoked("06", fx.otherName), 0);
    CountedStringFree(other);
}

} // namespace
