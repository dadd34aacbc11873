// The certificate PDU classes: names, algorithm identifiers and extension
// lists from hand-made DER, and whole certificates (the system's
// ca-certificates bundle, leaves made by python3-cryptography and openssl)
// compared field by field with asn1crypto's reading of the same bytes.
#include <gtest/gtest.h>

#include <clocale>
#include <sstream>
#include <string>
#include <vector>

#include "asn1/asncontext.h"
#include "asn1/pduregistry.h"
#include "asn1/pkixcert.h"
#include "asn1/stringpdus.h"
#include "asn1/vqout.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/asn1/cabundle.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

using vyntest::Bytes;
using vyntest::Hex;
using vyntest::Unhex;

// The Python script run with "read" to print its view of a PEM file and with "build" to make leaf
// certificates.
const char* kOracle = VYN_SOURCE_DIR "/tests/asn1/cert_oracle.py";

// Collects each formatted message as one line so that tests can search for a substring; a message
// whose formatting fails is dropped.
class CollectOut : public CVQOut {
public:
    void VPrintf(const WCHAR* format, va_list args) override {
        WCHAR* text = nullptr;
        if (SUCCEEDED(FormatAllocV(&text, format, args))) {
            lines.emplace_back(text);
            free(text);
        }
    }
    bool Has(const std::wstring& part) const {
        for (const std::wstring& line : lines)
            if (line.find(part) != std::wstring::npos)
                return true;
        return false;
    }
    std::vector<std::wstring> lines;
};

class Ctx {
public:
    // Opens a context with the certificate PDU table unless other rows are given; a failed open is
    // only recorded by the EXPECT, and get still returns the holder.
    explicit Ctx(PduRegistryRow* rows = g_certificatePduTable) {
        EXPECT_EQ(OpenAsnContext(holder_.get(), VynAsnSpecification(), rows, 0), S_OK);
    }
    AsnContext* get() { return holder_.get(); }

private:
    AsnContextHolder holder_;
};

std::string BufferHex(const ByteBuffer& b) {
    return Hex(b.data, static_cast<size_t>(b.length));
}

// Keeps only the low byte of each wide character, so the result is exact only for ASCII; a null
// pointer gives "".
std::string Narrow(const WCHAR* text) {
    std::string s;
    for (; text && *text; ++text)
        s += static_cast<char>(*text);
    return s;
}

// Encodes each code unit on its own: 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
std::string Utf8(const WCHAR* text, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) {
        uint32_t c = static_cast<uint32_t>(text[i]);
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xC0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += static_cast<char>(0xE0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (c >> 18));
            s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return s;
}

// The wide text of a name attribute's value object, or null.
CountedString TextOf(iVQPdu* value) {
    if (auto* s = dynamic_cast<CBaseStringDS3*>(value))
        return s->text;
    if (auto* s = dynamic_cast<CBaseStringDS4*>(value))
        return s->text;
    if (auto* s = dynamic_cast<CBaseStringTabChar*>(value))
        return s->text;
    if (auto* s = dynamic_cast<CBaseStringIA5*>(value))
        return s->text;
    return nullptr;
}

// Gives "failed" instead of hex on error, so that a failed write can be compared like any other
// result; a successful encoding is freed through the context.
std::string Encoded(AsnContext* ctx, iVQPdu* pdu) {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    HRESULT hr = pdu->EncodeToBytes(ctx, &data, &length);
    if (FAILED(hr))
        return "failed";
    std::string hex = Hex(data, length);
    FreeAsnEncoding(ctx, data);
    return hex;
}

// ---- AlgorithmIdentifier ----

struct AlgorithmCase {
    // In each row: number and parametersType are the expected decoded fields, raw is the expected
    // hex of the kept parameters, and message is a substring the decoder must print.
    const char* name;
    const char* der;
    HRESULT load;
    int32_t number;
    int32_t parametersType;
    const char* raw;
    const char* written; // null: as read
    const wchar_t* message;
};

TEST(CertPdu, AlgorithmIdentifierTable) {
    // The SHA1 and PBE rows read without parameters but are written back with two extra bytes,
    // 0500, and an outer length two larger.
    const AlgorithmCase cases[] = {
        {"sha256WithRSA NULL", "300d06092a864886f70d01010b0500", S_OK, 0, kParamsOther, "0500",
         nullptr, nullptr},
        {"SHA1 absent", "300706052b0e03021a", S_OK, kAlgSha1, kParamsNone, "",
         "300906052b0e03021a0500", nullptr},
        {"RSA NULL", "300d06092a864886f70d0101010500", S_OK, kAlgRsa, kParamsNone, "", nullptr,
         nullptr},
        {"PBE without parameters", "300c060a2a864886f70d010c0103", S_OK, kAlgPbeSha1Des3Cbc,
         kParamsNone, "", "300e060a2a864886f70d010c01030500",
         L"Missing algorithm parameters for algo"},
        {"RSA-SHA1 with INTEGER", "300e06092a864886f70d010105020101", S_OK, kAlgRsaSha1,
         kParamsOther, "020101", nullptr, L"Unexpected parameters for algo"},
        // A certificate context has no row for PBE parameters.
        {"PBE with parameters", "301c060a2a864886f70d010c0103300e04081122334455667788020207d0",
         E_NOTIMPL, 0, kParamsNone, "", nullptr, nullptr},
    };
    for (const AlgorithmCase& c : cases) {
        SCOPED_TRACE(c.name);
        Ctx ctx;
        CollectOut out;
        CPKIXAlgorithmIdentifier algorithm(&out);
        Bytes der = Unhex(c.der);
        EXPECT_EQ(algorithm.DecodeBytes(ctx.get(), der.data(), der.size(), 1), c.load);
        EXPECT_EQ(algorithm.algorithmNumber, c.number);
        EXPECT_EQ(algorithm.parametersType, c.parametersType);
        EXPECT_EQ(BufferHex(algorithm.rawParameters), c.raw);
        // Rows with a null message check nothing about the output.
        if (c.message) {
            EXPECT_TRUE(out.Has(c.message));
        }
        // Only rows that loaded are written back and compared with their written hex, or with der
        // when written is null.
        if (c.load == S_OK) {
            EXPECT_EQ(Encoded(ctx.get(), &algorithm), c.written ? c.written : c.der);
        }
    }
}

// ---- Names ----

TEST(CertPdu, NameKeepsLongAndUnknownAttributesInOrder) {
    // serialNumber "ABCDEF" (past the two-character bound), CN "x", 1.2.3.4 "u".
    const std::string der = "3029"
                            "310f300d0603550405130641424344454 6"
                            "310a300806035504030c0178"
                            "310a300806032a03040c0175";
    Ctx ctx;
    CollectOut out;
    // A null attribute value must not occur here; the type and text checks that follow assume each
    // RDN holds exactly one value.
    CPKIXName name(&out);
    Bytes bytes = Unhex(der);
    ASSERT_EQ(name.DecodeBytes(ctx.get(), bytes.data(), bytes.size(), 1), S_OK);
    ASSERT_EQ(name.rdns.size(), 3u);
    ASSERT_EQ(name.rdns[0]->values.size(), 1u);
    iVQPdu* serial = name.rdns[0]->values[0];
    // The app type of the serialNumber value is pinned as a number; a value longer than the bound
    // still keeps its type.
    EXPECT_EQ(serial->GetAppType(), 513);
    EXPECT_EQ(Narrow(TextOf(serial)), "ABCDEF");
    EXPECT_EQ(Narrow(TextOf(name.rdns[1]->values[0])), "x");
    // An attribute the table does not know is kept as an open type with its OID and its raw value
    // bytes.
    auto* unknown = dynamic_cast<CVQUnknownOpenType*>(name.rdns[2]->values[0]);
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(Narrow(unknown->typeOid.dotted), "1.2.3.4");
    EXPECT_EQ(BufferHex(unknown->encoding), "0c0175");
    // Written back as it was read.
    EXPECT_EQ(Encoded(ctx.get(), &name), Hex(bytes));
}

TEST(CertPdu, NameLeavesOutAValueThatIsNoString) {
    // C "DE", CN as an INTEGER, O "o".
    const std::string der = "3025"
                            "310b3009060355040613024445"
                            "310a3008060355040302010 5"
                            "310a300806035504 0a0c016f";
    Ctx ctx;
    CollectOut out;
    CPKIXName name(&out);
    Bytes bytes = Unhex(der);
    // Dropping a value does not fail the decode; the RDN stays in place with no values, and a
    // message is printed.
    ASSERT_EQ(name.DecodeBytes(ctx.get(), bytes.data(), bytes.size(), 1), S_OK);
    ASSERT_EQ(name.rdns.size(), 3u);
    EXPECT_EQ(Narrow(TextOf(name.rdns[0]->values[0])), "DE");
    EXPECT_TRUE(name.rdns[1]->values.empty());
    EXPECT_EQ(Narrow(TextOf(name.rdns[2]->values[0])), "o");
    EXPECT_TRUE(out.Has(L"left out"));
}

// ---- Extensions ----

TEST(CertPdu, ExtensionsUnknownKeptKnownBadFails) {
    // One context and one output collector are shared by both blocks.
    Ctx ctx;
    CollectOut out;
    {
        // 1.2.3.4 critical, value 05 00; key usage digitalSignature.
        Bytes der = Unhex("301c300c06032a03040101ff04020500"
                          "300c0603551d0f040503030780 00");
        CPKIXExtensions list(&out);
        ASSERT_EQ(list.DecodeBytes(ctx.get(), der.data(), der.size(), 1), S_OK);
        ASSERT_EQ(list.extensions.size(), 2u);
        CPKIXExtension* unknown = list.extensions[0];
        // An unknown extension has app type 0 and keeps the whole bytes of the extension itself,
        // not only its value.
        EXPECT_EQ(unknown->valueAppType, 0);
        EXPECT_EQ(unknown->critical, 1);
        EXPECT_NE(dynamic_cast<CVQUnknownOpenType*>(unknown->value), nullptr);
        EXPECT_EQ(Hex(unknown->encoding, unknown->encodingLength), "300c06032a03040101ff04020500");
        EXPECT_EQ(list.extensions[1]->valueAppType, 601);
        EXPECT_EQ(list.extensions[1]->critical, 0);
    }
    {
        // Basic constraints whose value is an INTEGER: the whole list fails.
        Bytes der = Unhex("300c300a0603551d1304030201 05");
        CPKIXExtensions list(&out);
        HRESULT hr = list.DecodeBytes(ctx.get(), der.data(), der.size(), 1);
        // Only the upper 16 bits of the HRESULT are compared, its severity and facility, so any
        // error code from that facility passes.
        EXPECT_EQ(static_cast<uint32_t>(hr) & 0xFFFF0000u, 0x80780000u);
        // A failure leaves the list with no extensions, not with the ones read before the bad one.
        EXPECT_TRUE(list.extensions.empty());
    }
}

// ---- Whole certificates against asn1crypto ----

bool HaveOracle() {
    // True only if python can import both asn1crypto and cryptography.
    return vyntest::RunProgram({vyntest::kPython, "-c", "import asn1crypto, cryptography"})
               .exitCode == 0;
}

// A final separator adds no empty part, two separators in a row give an empty part, and an empty
// line gives no parts.
std::vector<std::string> Split(const std::string& line, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(line);
    while (std::getline(in, part, sep))
        parts.push_back(part);
    return parts;
}

// Writes each value as oid=hex of its UTF-8 text, in RDN order and joined by commas; an unknown
// type keeps its own OID and shows "?", a known one takes its OID from the registry row for its
// app type, and a name with no values is "-".
std::string Attributes(AsnContext* ctx, const CPKIXName& name) {
    std::string text;
    for (CPKIXRdn* rdn : name.rdns) {
        for (iVQPdu* value : rdn->values) {
            std::string oid, shown = "?";
            if (auto* unknown = dynamic_cast<CVQUnknownOpenType*>(value)) {
                oid = Narrow(unknown->typeOid.dotted);
            } else {
                PduRegistryRow* row = FindRowByAppType(ctx, value->GetAppType());
                OidValue dotted;
                InitOidValue(&dotted);
                if (row && SUCCEEDED(SetOidValueFromEncodedOid(&dotted, ctx, row->oid)))
                    oid = Narrow(dotted.dotted);
                ClearOidValue(&dotted);
                CountedString t = TextOf(value);
                if (t)
                    shown = Hex(Utf8(t, CountedStringLen(t)));
            }
            text += (text.empty() ? "" : ",") + oid + "=" + shown;
        }
    }
    return text.empty() ? "-" : text;
}

// Strips leading zero hex digits but keeps at least one: "00c1" gives "c1", "010001" gives
// "10001", and "0000" gives "0".
std::string Stripped(const ByteBuffer& b) {
    std::string hex = BufferHex(b);
    size_t i = 0;
    while (i + 1 < hex.size() && hex[i] == '0')
        ++i;
    return hex.substr(i);
}

std::string Epoch(const TimeValue& t) {
    // Subtracts the count of 100-nanosecond ticks between 1601 and 1970, then divides by ten
    // million: 132223104000000000 gives 1577836800.
    return std::to_string((static_cast<int64_t>(t.time) - 116444736000000000LL) / 10000000LL);
}

// Our reading of one certificate in the oracle's line format.
std::vector<std::string> OurFields(AsnContext* ctx, const CPKIXSignedCertificate& c) {
    const CPKIXCertificate& t = c.tbsCertificate;
    std::string extensions;
    for (CPKIXExtension* e : t.extensions.extensions)
        extensions += (extensions.empty() ? "" : ",") + Narrow(e->extnID.dotted) + ":" +
                      std::to_string(e->critical);
    return {
        std::to_string(t.version),
        BufferHex(t.serialNumber.value),
        Narrow(c.signatureAlgorithm.algorithm.dotted),
        BufferHex(c.signature),
        BufferHex(c.signedPart),
        BufferHex(t.issuerEncoding),
        BufferHex(t.subjectEncoding),
        Epoch(t.validity.notBefore),
        Epoch(t.validity.notAfter),
        Narrow(t.subjectPublicKeyInfo.algorithm.algorithm.dotted),
        t.subjectPublicKeyInfo.isRsa ? Stripped(t.subjectPublicKeyInfo.rsaKey.modulus) : "-",
        t.subjectPublicKeyInfo.isRsa ? Stripped(t.subjectPublicKeyInfo.rsaKey.publicExponent) : "-",
        extensions.empty() ? "-" : extensions,
        Attributes(ctx, t.subject),
        Attributes(ctx, t.issuer),
    };
}

// Labels a failing column by index, so it must keep the same 15 entries in the same order as
// OurFields.
const char* kFieldNames[] = {
    "version", "serial",   "signature algorithm", "signature",          "signed",
    "issuer",  "subject",  "notBefore",           "notAfter",           "key algo",
    "modulus", "exponent", "extensions",          "subject attributes", "issuer attributes"};

// Compares every certificate of a PEM file with the oracle; returns how many.
size_t CompareFile(const std::string& path) {
    // The oracle prints one line per certificate; the loop stops at the shorter of the two lists,
    // and each certificate is decoded in a fresh context.
    auto certs = certmodel::LoadPemCertificates(path);
    auto r = vyntest::RunProgram({vyntest::kPython, kOracle, "read", path});
    EXPECT_EQ(r.exitCode, 0);
    std::vector<std::string> lines = Split(r.output, '\n');
    EXPECT_EQ(lines.size(), certs.size());
    for (size_t i = 0; i < certs.size() && i < lines.size(); ++i) {
        SCOPED_TRACE(path + " #" + std::to_string(i));
        Ctx ctx;
        CPKIXSignedCertificate cert(nullptr);
        HRESULT hr =
            cert.DecodeBytes(ctx.get(), certs[i].data(), static_cast<uint32_t>(certs[i].size()), 1);
        EXPECT_EQ(hr, S_OK);
        if (FAILED(hr))
            continue;
        std::vector<std::string> want = Split(lines[i], '\t');
        std::vector<std::string> got = OurFields(ctx.get(), cert);
        EXPECT_EQ(want.size(), got.size());
        // A line with a different number of fields is reported once and its fields are not
        // compared.
        if (want.size() != got.size())
            continue;
        for (size_t f = 0; f < got.size(); ++f)
            EXPECT_EQ(got[f], want[f]) << kFieldNames[f];
    }
    // Counts the certificates loaded, whether or not they matched.
    return certs.size();
}

class CertPduInterop : public ::testing::Test {
protected:
    // The locale is set for the whole process before each test; a skip in SetUp skips the test
    // body.
    void SetUp() override {
        setlocale(LC_ALL, "C.UTF-8");
        if (!HaveOracle())
            GTEST_SKIP() << "python3-asn1crypto or python3-cryptography missing";
    }
};

TEST_F(CertPduInterop, CaBundle) {
    if (certmodel::LoadPemCertificates().empty())
        GTEST_SKIP() << "no ca-certificates bundle at " << certmodel::CaBundle();
    // More than 50 certificates must be compared, so a nearly empty bundle does not pass quietly.
    EXPECT_GT(CompareFile(certmodel::CaBundle()), 50u);
}

TEST_F(CertPduInterop, MadeLeaves) {
    vyntest::TempDir dir;
    // The build writes leaf1024.pem through leaf4096.pem, each with exactly one certificate.
    ASSERT_EQ(vyntest::RunProgram({vyntest::kPython, kOracle, "build", dir.path()}).exitCode, 0);
    for (int bits : {1024, 2048, 3072, 4096})
        EXPECT_EQ(CompareFile(dir.file("leaf" + std::to_string(bits) + ".pem")), 1u);
}

// A version 1 certificate made by openssl: read, then written back byte for
// byte; a validity end of 2049 stays a UTCTime.
TEST_F(CertPduInterop, OpensslVersionOneRoundTrip) {
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl missing";
    vyntest::TempDir dir;
    // The first x509 call sets both validity dates; if it fails, the call after || makes the
    // certificate with -days 3 instead; set -e does not end the script for a command on the left
    // of ||.
    const std::string script =
        "set -e; cd \"$1\"; "
        "openssl req -new -newkey rsa:2048 -nodes -keyout k.pem -subj '/C=DE/O=Vyn/CN=v1' "
        "-out r.csr 2>/dev/null; "
        "openssl x509 -req -in r.csr -signkey k.pem -sha256 -set_serial 0x00ff01 "
        "-not_before 20200101000000Z -not_after 20491231235959Z -outform DER -out c.der "
        "2>/dev/null || openssl x509 -req -in r.csr -signkey k.pem -sha256 "
        "-set_serial 0x00ff01 -days 3 -outform DER -out c.der 2>/dev/null";
    // "sh" fills $0, so the directory arrives as $1.
    ASSERT_EQ(vyntest::RunProgram({"sh", "-c", script, "sh", dir.path()}).exitCode, 0);
    Bytes der = vyntest::ReadFileBytes(dir.file("c.der"));
    ASSERT_FALSE(der.empty());
    Ctx ctx;
    CPKIXSignedCertificate cert(nullptr);
    ASSERT_EQ(cert.DecodeBytes(ctx.get(), der.data(), static_cast<uint32_t>(der.size()), 1), S_OK);
    // The version is the decoded number, 1 for a certificate whose version field is left out.
    if (cert.tbsCertificate.version != 1)
        GTEST_SKIP() << "this openssl writes version " << cert.tbsCertificate.version;
    EXPECT_EQ(BufferHex(cert.tbsCertificate.serialNumber.value), "00ff01");
    // A 2048-bit RSA key gives a 256-byte signature.
    EXPECT_EQ(cert.signature.length, 256u);
    // The whole certificate must come back byte for byte, the serial's leading zero byte included.
    EXPECT_EQ(Encoded(ctx.get(), &cert), Hex(der));
}

TEST(CertPdu, VersionThreeWrittenAsTwoWithoutExtensions) {
    // Built from its members: a TBS of version 3 written with the value 2.
    Ctx ctx;
    // A freshly built TBS has version 0, which the next line shows cannot be written.
    CPKIXCertificate tbs(nullptr);
    EXPECT_EQ(Encoded(ctx.get(), &tbs), "failed"); // version 0: never loaded
    tbs.version = 3;
    Bytes serial = Unhex("01");
    SetByteBuffer(&tbs.serialNumber.value, serial.data(), serial.size());
    Bytes alg = Unhex("300d06092a864886f70d01010b0500");
    // The algorithm identifiers are decoded from DER instead of being set field by field, so their
    // encodings are filled in.
    ASSERT_EQ(tbs.signature.DecodeBytes(ctx.get(), alg.data(), alg.size(), 1), S_OK);
    Bytes spkiAlg = Unhex("300d06092a864886f70d0101010500");
    ASSERT_EQ(tbs.subjectPublicKeyInfo.algorithm.DecodeBytes(ctx.get(), spkiAlg.data(),
                                                             spkiAlg.size(), 1),
              S_OK);
    // Without isRsa the rsaKey members set below would not be used.
    tbs.subjectPublicKeyInfo.isRsa = 1;
    Bytes n = Unhex("00c1"), e = Unhex("03");
    SetByteBuffer(&tbs.subjectPublicKeyInfo.rsaKey.modulus, n.data(), n.size());
    SetByteBuffer(&tbs.subjectPublicKeyInfo.rsaKey.publicExponent, e.data(), e.size());
    TimeFromFileTime(&tbs.validity.notBefore, 132223104000000000ULL); // 2020-01-01
    TimeFromFileTime(&tbs.validity.notAfter, 141690815990000000ULL);  // 2049-12-31 23:59:59
    std::string hex = Encoded(ctx.get(), &tbs);
    // The first four hex digits, the outer header, are taken as they are; the five bytes after
    // them must be the explicit version element carrying 2.
    EXPECT_EQ(hex.substr(0, 4 + 10), hex.substr(0, 4) + "a003020102");
    // The 2049 notAfter must be written as a UTCTime, tag 17 with 13 characters, not as a
    // GeneralizedTime.
    EXPECT_NE(hex.find("170d3439313233313233353935395a"), std::string::npos) << hex;
    // Read back: the members as written.
    CPKIXCertificate again(nullptr);
    Bytes bytes = Unhex(hex);
    ASSERT_EQ(again.DecodeBytes(ctx.get(), bytes.data(), bytes.size(), 1), S_OK);
    // The member holds the version number 3 again, even though 2 was written.
    EXPECT_EQ(again.version, 3);
    EXPECT_EQ(again.validity.notAfter.date.wYear, 2049);
    EXPECT_EQ(BufferHex(again.subjectPublicKeyInfo.rsaKey.modulus), "00c1");
}

} // namespace
