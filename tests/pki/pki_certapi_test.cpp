// The certificate object against outside readers: every certificate of the
// system's ca-certificates bundle and leaves made by python3-cryptography are
// read through iCertApi and compared with `openssl x509` (serial, modulus,
// dates, subject_hash_old), `openssl asn1parse` (the signed part) and
// asn1crypto (names and their DER); small made certificates show the rules of
// names, usages, checks and signature schemes.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "pki/certapi.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "tests/asn1/cabundle.h"
#include "tests/support/bytes.h"
#include "tests/support/certs.h"
#include "tests/support/checkcounter.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

using vyntest::Bytes;
using vyntest::Hex;

// Python helper used in three modes. read prints one tab-separated line per certificate of a PEM
// file, build writes the made leaves into a directory, and cases writes the small .der files that
// Der reads.
const char* kOracle = VYN_SOURCE_DIR "/tests/asn1/cert_oracle.py";

// Needs both openssl and a python that can import asn1crypto and cryptography; the interop and
// rules fixtures skip otherwise.
bool HaveTools() {
    return vyntest::HaveProgram("openssl") &&
           vyntest::RunProgram({vyntest::kPython, "-c", "import asn1crypto, cryptography"})
                   .exitCode == 0;
}

// getline drops only a final empty piece: "a\tb\n" split on '\n' gives one part, "a\n\nb" gives
// three with an empty middle, and "" gives none. CompareFile relies on this, so a trailing newline
// does not count as an extra certificate.
std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep))
        parts.push_back(part);
    return parts;
}

// The unsigned char cast keeps toupper defined for bytes above 0x7F; it is used to match openssl's
// upper-case hex.
std::string Upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Hex of every byte of the string, or "null" when the getter left it null, so a missing value
// still compares as text.
std::string BytesHex(CountedString s) {
    return s ? Hex(s, CountedStringByteLen(s)) : "null";
}

// Keeps characters below 0x80 and puts '?' for every other one, which is why a unit name with a
// non-ASCII character is expected as "Unit ?". A null string gives "".
std::string TextOf(CountedString s) {
    std::string out;
    for (uint32_t i = 0; s && i < CountedStringLen(s); ++i)
        out += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
    return out;
}

// An iCertApi over one DER certificate, decoded.
class Cert {
public:
    // SetEncodedRef is given the address of this object's encoding, and the destructor releases
    // api before freeing encoding. decoded keeps Decode's result for the tests to assert.
    explicit Cert(const Bytes& der) {
        EXPECT_EQ(CreateCertApi(&api), S_OK);
        encoding = CountedStringAllocBytes(der.data(), der.size());
        EXPECT_EQ(api->SetEncodedRef(&encoding), S_OK);
        decoded = api->Decode();
    }
    ~Cert() {
        api->Release();
        CountedStringFree(encoding);
    }
    // Calls the given getter through a member pointer, expects S_OK and returns the output as hex,
    // freeing it. Text does the same but returns the ASCII form from TextOf.
    std::string Bytes(HRESULT (iCertApi::*getter)(CountedString*)) {
        CountedString out = nullptr;
        EXPECT_EQ((api->*getter)(&out), S_OK);
        std::string hex = BytesHex(out);
        CountedStringFree(out);
        return hex;
    }
    std::string Text(HRESULT (iCertApi::*getter)(CountedString*)) {
        CountedString out = nullptr;
        EXPECT_EQ((api->*getter)(&out), S_OK);
        std::string text = TextOf(out);
        CountedStringFree(out);
        return text;
    }
    iCertApi* api = nullptr;
    CountedString encoding = nullptr;
    HRESULT decoded = E_FAIL;
};

// "Jan  2 03:04:05 2020 GMT" as a FILETIME.
uint64_t OpensslDate(const std::string& text) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    // %b reads English month names, which the C.UTF-8 locale set in SetUp provides. Unparsable
    // text gives 0, which then fails the validity comparison.
    if (!strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &tm))
        return 0;
    uint64_t ft = 0;
    // timegm reads the fields as UTC, matching the GMT in openssl's text.
    UnixTimeToFileTime(timegm(&tm), &ft);
    return ft;
}

// Runs openssl with input fed on standard input and returns only its output; the exit code is
// ignored.
std::string Openssl(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return vyntest::RunProgram(argv, input).output;
}

// Compares one certificate with openssl; the oracle line is asn1crypto's.
void CompareOne(const Bytes& der, const std::string& oracleLine) {
    const std::string input(der.begin(), der.end());
    Cert cert(der);
    ASSERT_EQ(cert.decoded, S_OK);
    // Oracle fields used here: 0 version, 1 serial hex, 3 signature value, 5 issuer DER and 6
    // subject DER. Both subject getters must equal field 6.
    std::vector<std::string> want = Split(oracleLine, '\t');
    ASSERT_GE(want.size(), 7u);

    int version = 0;
    EXPECT_EQ(cert.api->GetVersion(&version), S_OK);
    EXPECT_EQ(std::to_string(version), want[0]);
    EXPECT_EQ(cert.Bytes(&iCertApi::GetSerialNumber), want[1]);
    EXPECT_EQ(cert.Bytes(&iCertApi::GetIssuerDer), want[5]);
    EXPECT_EQ(cert.Bytes(&iCertApi::GetSubjectDer), want[6]);
    EXPECT_EQ(cert.Bytes(&iCertApi::GetSubjectEncoding), want[6]);
    EXPECT_EQ(cert.Bytes(&iCertApi::GetSignatureValue), want[3]);

    // openssl's own reading.
    std::string text = Openssl({"x509", "-inform", "DER", "-noout", "-serial", "-modulus",
                                "-subject_hash_old", "-dates", "-nameopt", "RFC2253,-esc_msb"},
                               input);
    std::string serial, modulus, hashOld;
    uint64_t notBefore = 0, notAfter = 0;
    // Lines are matched by prefix. The subject_hash_old line has none and is recognized only by
    // being 8 characters long.
    for (const std::string& line : Split(text, '\n')) {
        if (line.rfind("serial=", 0) == 0)
            serial = line.substr(7);
        else if (line.rfind("Modulus=", 0) == 0)
            modulus = line.substr(8);
        else if (line.rfind("notBefore=", 0) == 0)
            notBefore = OpensslDate(line.substr(10));
        else if (line.rfind("notAfter=", 0) == 0)
            notAfter = OpensslDate(line.substr(9));
        else if (line.size() == 8)
            hashOld = line;
    }
    std::string ourSerial = Upper(cert.Bytes(&iCertApi::GetSerialNumber));
    // openssl prints the serial without leading zero bytes, so "00" pairs are stripped while more
    // than one byte remains: "00A1B2" becomes "A1B2", and "00" alone stays "00".
    while (ourSerial.size() > 2 && ourSerial.compare(0, 2, "00") == 0)
        ourSerial.erase(0, 2);
    EXPECT_EQ(ourSerial, serial);
    CountedString m = nullptr, e = nullptr;
    // The modulus is compared only when openssl printed one and the object reports an RSA key; m
    // and e are freed either way.
    if (!modulus.empty() && cert.api->GetRsaPublicKey(&m, &e) == S_OK) {
        EXPECT_EQ(Upper(BytesHex(m)), modulus);
    }
    CountedStringFree(m);
    CountedStringFree(e);
    uint64_t from = 0, to = 0;
    EXPECT_EQ(cert.api->GetValidity(&from, &to), S_OK);
    EXPECT_EQ(from, notBefore);
    EXPECT_EQ(to, notAfter);

    // subject_hash_old: the first four bytes of the MD5 of the subject's DER,
    // read as a little-endian number.
    CountedString subject = nullptr;
    ASSERT_EQ(cert.api->GetSubjectDer(&subject), S_OK);
    std::string md5 = Openssl({"dgst", "-md5", "-r"}, std::string(reinterpret_cast<char*>(subject),
                                                                  CountedStringByteLen(subject)));
    CountedStringFree(subject);
    ASSERT_GE(md5.size(), 8u);
    // md5 -r prints the hex digest first. Its first four bytes are reversed pairwise, so
    // "a1b2c3d4..." becomes "d4c3b2a1".
    std::string le = md5.substr(6, 2) + md5.substr(4, 2) + md5.substr(2, 2) + md5.substr(0, 2);
    EXPECT_EQ(le, hashOld);

    // The signed part: the TBS element at asn1parse's offset 4 (or 3 for a
    // short outer length), header and contents.
    std::string parse = Openssl({"asn1parse", "-inform", "DER"}, input);
    std::vector<std::string> lines = Split(parse, '\n');
    ASSERT_GE(lines.size(), 2u);
    size_t offset = 0, header = 0, length = 0;
    // lines[1] describes the first depth-1 element. Its offset plus header and content lengths
    // give the byte range whose hex the signed-part getter must return.
    ASSERT_EQ(sscanf(lines[1].c_str(), " %zu:d=1 hl=%zu l=%zu", &offset, &header, &length), 3)
        << lines[1];
    EXPECT_EQ(cert.Bytes(&iCertApi::GetSignedPart), Hex(der.data() + offset, header + length));
}

class CertApiInterop : public ::testing::Test {
protected:
    void SetUp() override {
        setlocale(LC_ALL, "C.UTF-8");
        if (!HaveTools())
            GTEST_SKIP() << "openssl, python3-asn1crypto or python3-cryptography missing";
    }
};

// Loads the file's PEM certificates and the oracle's line for each, and checks the two counts
// agree. Each pair is compared under a trace naming file and index, and the certificate count is
// returned.
size_t CompareFile(const std::string& path) {
    auto certs = certmodel::LoadPemCertificates(path);
    auto r = vyntest::RunProgram({vyntest::kPython, kOracle, "read", path});
    EXPECT_EQ(r.exitCode, 0);
    std::vector<std::string> lines = Split(r.output, '\n');
    EXPECT_EQ(lines.size(), certs.size());
    for (size_t i = 0; i < certs.size() && i < lines.size(); ++i) {
        SCOPED_TRACE(path + " #" + std::to_string(i));
        CompareOne(certs[i], lines[i]);
    }
    return certs.size();
}

TEST_F(CertApiInterop, CaBundleAgainstOpenssl) {
    // An empty load means no bundle file, so the test skips; otherwise more than 50 certificates
    // must compare.
    if (certmodel::LoadPemCertificates().empty())
        GTEST_SKIP() << "no ca-certificates bundle at " << certmodel::CaBundle();
    EXPECT_GT(CompareFile(certmodel::CaBundle()), 50u);
}

TEST_F(CertApiInterop, MadeLeavesAgainstOpenssl) {
    vyntest::TempDir dir;
    // build writes one leaf per key size, and each file must hold exactly one certificate.
    ASSERT_EQ(vyntest::RunProgram({vyntest::kPython, kOracle, "build", dir.path()}).exitCode, 0);
    for (int bits : {1024, 2048, 3072, 4096}) {
        std::string path = dir.file("leaf" + std::to_string(bits) + ".pem");
        EXPECT_EQ(CompareFile(path), 1u);
        Cert cert(certmodel::LoadPemCertificates(path).at(0));
        // Every attribute is in the name parts, the long ones whole.
        CertNameParts* parts = nullptr;
        ASSERT_EQ(cert.api->GetSubjectNameParts(&parts), S_OK);
        ASSERT_NE(parts, nullptr);
        EXPECT_EQ(TextOf(parts->parts[kNamePartSerialNumber]), "SN-1234567890");
        EXPECT_EQ(TextOf(parts->parts[kNamePartDnQualifier]), "qualifier-longer-than-two");
        // The email part is checked by length only: 167 characters.
        EXPECT_EQ(CountedStringLen(parts->parts[kNamePartEmail]), 5u + 150u + 12u);
        EXPECT_EQ(TextOf(parts->parts[kNamePartOrganization]), "Vyn Test Org");
        EXPECT_EQ(TextOf(parts->parts[kNamePartOrganizationalUnit]), "Unit ?");
        EXPECT_EQ(TextOf(parts->parts[kNamePartCountry]), "DE");
        EXPECT_EQ(TextOf(parts->parts[kNamePartGenerationQualifier]), "III");
        // The BMP common name, with characters outside Latin-1.
        const WCHAR bmp[] = {L'J', 0xF6, L'r', L'g', L' ', 0x4E2D, 0x6587, L' ', L'B', L'M', L'P'};
        CountedString cn = parts->parts[kNamePartCommonName];
        ASSERT_NE(cn, nullptr);
        EXPECT_EQ(std::wstring(cn, CountedStringLen(cn)), std::wstring(bmp, 11));
        // The caller owns the result: each part string is freed, then the array itself with free.
        for (CountedString& part : parts->parts)
            CountedStringFree(part);
        free(parts);
    }
}

// ---- The rules, on small made certificates ----

class CertApiRules : public CertApiInterop {
protected:
    void SetUp() override {
        CertApiInterop::SetUp();
        // A skip in the base SetUp only marks the test, and returning here keeps the oracle's
        // cases mode from running without its tools.
        if (IsSkipped())
            return;
        ASSERT_EQ(vyntest::RunProgram({vyntest::kPython, kOracle, "cases", dir_.path()}).exitCode,
                  0);
    }
    Bytes Der(const std::string& name) { return vyntest::ReadFileBytes(dir_.file(name + ".der")); }
    vyntest::TempDir dir_;
};

TEST_F(CertApiRules, NamePartsKeepOrganizationAndUnitApart) {
    for (const char* name : {"unit_first", "org_first"}) {
        SCOPED_TRACE(name);
        Cert cert(Der(name));
        ASSERT_EQ(cert.decoded, S_OK);
        CertNameParts* parts = nullptr;
        ASSERT_EQ(cert.api->GetSubjectNameParts(&parts), S_OK);
        // In both attribute orders, organization and unit land in their own parts, and the subject
        // display name comes from the unit.
        EXPECT_EQ(TextOf(parts->parts[kNamePartOrganization]), "Org");
        EXPECT_EQ(TextOf(parts->parts[kNamePartOrganizationalUnit]), "Unit");
        EXPECT_EQ(parts->parts[16], nullptr);
        for (CountedString& part : parts->parts)
            CountedStringFree(part);
        free(parts);
        EXPECT_EQ(cert.Text(&iCertApi::GetSubjectDisplayName), "Unit");
        EXPECT_EQ(cert.Text(&iCertApi::GetIssuerDisplayName), "Case CA");
    }
}

TEST_F(CertApiRules, DisplayNames) {
    EXPECT_EQ(Cert(Der("surname_given")).Text(&iCertApi::GetSubjectDisplayName), "Doe Jane");
    EXPECT_EQ(Cert(Der("cn_last")).Text(&iCertApi::GetSubjectDisplayName), "Common");
    // Empty DER still decodes with S_OK. It reports version 0 and the display name "unrecognized
    // name".
    Cert empty(Bytes{});
    EXPECT_EQ(empty.decoded, S_OK);
    int version = -1;
    EXPECT_EQ(empty.api->GetVersion(&version), S_OK);
    EXPECT_EQ(version, 0);
    EXPECT_EQ(empty.Text(&iCertApi::GetSubjectDisplayName), "unrecognized name");
}

// One row per certificate and flag pair. skipTime and relax go to both checks, and encryption and
// signature are the statuses each must return.
struct CheckCase {
    const char* file;
    int skipTime, relax;
    HRESULT encryption;
    HRESULT signature;
};

TEST_F(CertApiRules, ChecksForEncryptionAndSignature) {
    const CheckCase cases[] = {
        {"org_first", 0, 0, S_OK, S_OK},
        {"unit_first", 0, 0, S_VQASN_CERT_USAGES_DENY_WRAPPING, S_OK},
        {"authority", 0, 0, S_VQASN_CERT_IS_AN_AUTHORITY, S_VQASN_CERT_IS_AN_AUTHORITY},
        {"authority", 0, 1, S_OK, S_OK},
        {"unknown_critical", 0, 1, S_VQASN_CERT_WITH_UNSUPPORTED_CRITICAL_EXTENSION,
         S_VQASN_CERT_WITH_UNSUPPORTED_CRITICAL_EXTENSION},
        {"expired", 0, 0, S_VQASN_CERT_NOT_VALID_ANYMORE, S_VQASN_CERT_NOT_VALID_ANYMORE},
        {"expired", 1, 0, S_OK, S_OK},
    };
    // Rows pair up: authority fails both checks unless relax is 1, and expired fails unless
    // skipTime is 1.
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " skipTime " + std::to_string(c.skipTime) + " relax " +
                     std::to_string(c.relax));
        Cert cert(Der(c.file));
        ASSERT_EQ(cert.decoded, S_OK);
        int usable = -1;
        EXPECT_EQ(cert.api->CheckForEncryption(c.skipTime, c.relax, &usable), c.encryption);
        // The out flag is 1 only for S_OK; every other expected status here, the S_VQASN_ ones
        // included, must leave 0.
        EXPECT_EQ(usable, c.encryption == S_OK ? 1 : 0);
        EXPECT_EQ(cert.api->CheckForSignature(c.skipTime, c.relax, &usable), c.signature);
        EXPECT_EQ(usable, c.signature == S_OK ? 1 : 0);
    }
    Cert usage(Der("unit_first"));
    uint32_t mask = 0;
    EXPECT_EQ(usage.api->GetKeyUsage(&mask), S_OK);
    EXPECT_EQ(mask, kKeyUsageDigitalSignature);
    Cert none(Der("org_first"));
    // mask still holds the digital-signature bit from the previous call, so the 0 shows the
    // S_FALSE path clears it.
    EXPECT_EQ(none.api->GetKeyUsage(&mask), S_FALSE);
    EXPECT_EQ(mask, 0u);
    Cert ca(Der("authority"));
    int cA = 0, path = 0;
    EXPECT_EQ(ca.api->GetBasicConstraints(&cA, &path), S_OK);
    EXPECT_EQ(cA, 1);
    EXPECT_EQ(path, 2);
    int critical = 0;
    Cert odd(Der("unknown_critical"));
    EXPECT_EQ(odd.api->IsUnknownExtensionCritical(&critical), S_OK);
    EXPECT_EQ(critical, 1);
}

TEST_F(CertApiRules, SignatureSchemeNamesTheHashOrFails) {
    const struct {
        const char* file;
        HRESULT status;
        int hashKind;
    } cases[] = {
        {"sig_sha1", S_OK, 2},
        {"org_first", S_OK, 3}, // SHA-256
        {"sig_sha512", S_OK, 4},
        // Hashes the crypto core lacks are reported, never checked as another.
        {"sig_sha384", E_VQASN_UNSUPPORTED_ALGORITHM, 0},
        {"sig_sha224", E_VQASN_UNSUPPORTED_ALGORITHM, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Cert cert(Der(c.file));
        int keyKind = 0, hashKind = -1;
        // keyKind must be 1 even when the hash is unsupported, and hashKind is then 0.
        EXPECT_EQ(cert.api->GetSignatureScheme(&keyKind, &hashKind), c.status);
        EXPECT_EQ(keyKind, 1);
        EXPECT_EQ(hashKind, c.hashKind);
    }
    int algorithm = 0;
    EXPECT_EQ(Cert(Der("sig_sha1")).api->GetSignatureAlgorithm(&algorithm), S_OK);
    EXPECT_EQ(algorithm, 11);
    EXPECT_EQ(Cert(Der("org_first")).api->GetPublicKeyAlgorithm(&algorithm), S_OK);
    EXPECT_EQ(algorithm, 8);
}

TEST(CertApi, BadEncodingAndCopies) {
    iCertApi* api = nullptr;
    ASSERT_EQ(CreateCertApi(&api), S_OK);
    // A null out pointer is refused with E_INVALIDARG.
    EXPECT_EQ(CreateCertApi(nullptr), E_INVALIDARG);
    EXPECT_EQ(api->SetEncodedCopy(nullptr), E_INVALIDARG);
    const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    CountedString bad = CountedStringAllocBytes(junk, sizeof junk);
    // SetEncodedCopy accepts the bytes; the bad encoding shows only in CheckEncoding and Decode.
    EXPECT_EQ(api->SetEncodedCopy(&bad), S_OK);
    CountedStringFree(bad); // the object holds its own copy
    EXPECT_NE(api->GetEncodedCopy(), nullptr);
    EXPECT_EQ(api->CheckEncoding(), E_VQASN_INVALID_FILE);
    EXPECT_EQ(api->Decode(), E_VQASN_INVALID_FILE);
    int tag = 0;
    EXPECT_EQ(api->SetTag(7), S_OK);
    EXPECT_EQ(api->GetTag(&tag), S_OK);
    EXPECT_EQ(tag, 7);
    EXPECT_EQ(api->GetTag(nullptr), E_INVALIDARG);
    api->Release();
}

// Every extension outside the known ones is judged, wherever it stands:
// certificates made by `openssl x509 -req -extfile`, the extensions in the
// order written.
TEST(CertApi, EveryUnknownExtensionIsJudged) {
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed (scripts/install-deps installs it)";
    vyntest::TempDir dir;
    // TestPki signs each leaf with the "ca" certificate made first, which carries CaExtensions.
    vyntest::TestPki pki(dir);
    vyntest::PkiCertOptions authority;
    authority.extensions = vyntest::TestPki::CaExtensions();
    ASSERT_FALSE(pki.Make("ca", "", authority).empty());
    const std::string poison = "1.3.6.1.4.1.11129.2.4.3=critical,ASN1:NULL";
    const std::string san = "subjectAltName=DNS:precert.example";
    // In this table, S_FALSE comes only with the basicConstraints-only leaf. critical is 1 exactly
    // for the rows with a critical extension other than subjectAltName, whether it stands before
    // or after that extension.
    const struct {
        const char* name;
        std::vector<std::string> extensions;
        HRESULT found;
        int critical;
    } cases[] = {
        {"none", {"basicConstraints=CA:FALSE"}, S_FALSE, 0},
        {"subject alt name alone", {san}, S_OK, 0},
        {"critical subject alt name", {"subjectAltName=critical,DNS:a.example"}, S_OK, 0},
        {"critical unknown after a critical subject alt name",
         {"subjectAltName=critical,DNS:a.example", "1.3.6.1.4.1.59999.9=critical,ASN1:NULL"},
         S_OK,
         1},
        {"precertificate: poison after the subject alt name", {san, poison}, S_OK, 1},
        {"poison first", {poison, san}, S_OK, 1},
        {"non-critical unknown after the subject alt name",
         {san, "1.3.6.1.4.1.59999.9=ASN1:NULL"},
         S_OK,
         0},
    };
    // n gives each leaf its own file name, while all leaves share the key named "leaf".
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vyntest::PkiCertOptions options;
        options.extensions = c.extensions;
        options.key = "leaf";
        const Bytes der = pki.Make("leaf" + std::to_string(n++), "ca", options);
        ASSERT_FALSE(der.empty());
        Cert cert(der);
        ASSERT_EQ(cert.decoded, S_OK);
        int critical = -1;
        EXPECT_EQ(cert.api->IsUnknownExtensionCritical(&critical), c.found);
        EXPECT_EQ(critical, c.critical);
    }
}

// A getter before Decode, or with a null required out, is a failed runtime
// check; the call goes on.
TEST(CertApi, GettersBeforeDecodeAreReported) {
    iCertApi* api = nullptr;
    ASSERT_EQ(CreateCertApi(&api), S_OK);
    // CheckCounter counts failed runtime checks since its creation or last reset, so each count
    // below belongs to the calls since then.
    vyntest::CheckCounter checks;
    int version = -1;
    // Before Decode the getter still answers S_OK with version 0, yet one check fails.
    EXPECT_EQ(api->GetVersion(&version), S_OK);
    EXPECT_EQ(version, 0);
    EXPECT_EQ(checks.count(), 1);
    checks.reset();
    // Decode without any encoding succeeds and fails no check. A null out then makes
    // GetSerialNumber return E_INVALIDARG and count one.
    EXPECT_EQ(api->Decode(), S_OK); // no encoding: empty parts
    EXPECT_EQ(checks.count(), 0);
    EXPECT_EQ(api->GetSerialNumber(nullptr), E_INVALIDARG);
    EXPECT_EQ(checks.count(), 1);
    api->Release();
}

} // namespace
