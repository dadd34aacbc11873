// The PKCS#7 certificate list, the PKCS#12 PDU tree, the PKCS#8 object and
// the RSA key object against files made by openssl (crl2pkcs7, pkcs12
// -export -legacy, genrsa, pkcs8 -topk8, rsa -check), with a few hand-built
// encodings for the cases openssl never writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <iostream>
#include <string>
#include <vector>

#include "asn1/asncontext.h"
#include "asn1/pduregistry.h"
#include "asn1/pkcs12pdus.h"
#include "asn1/vqout.h"
#include "pki/certapi.h"
#include "pki/p7certlist.h"
#include "pki/p8api.h"
#include "pki/rsakeyapi.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/asn1/cabundle.h"
#include "tests/support/bytes.h"
#include "tests/support/pfx_files.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

using vyntest::Bytes;
using vyntest::Hex;

// ---- small DER builder for hand-made inputs ----
Bytes Tlv(uint8_t tag, const Bytes& content) {
    // Builds one DER element: the tag byte, a definite length, then the content. Only one tag byte
    // is written, so callers pass tags below 0x1F or context and universal tags already combined
    // with their class and constructed bits, as 0xA0 or 0x31.
    Bytes out{tag};
    size_t n = content.size();
    // Contents below 128 bytes take the short form, where the length is the single byte after the
    // tag.
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        // From 128 to 255 bytes the long form uses one length byte after the 0x81 marker, so 200
        // bytes gives 81 C8.
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(n));
    } else {
        // At 256 bytes and above, two big-endian length bytes follow 0x82, so 300 bytes gives 82
        // 01 2C.
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
// Joins encodings end to end in the order given, with no header of their own, so the result is a
// run of sibling elements.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Wraps the joined parts in a SEQUENCE (tag 0x30), so Seq({}) yields the two bytes 30 00.
Bytes Seq(std::initializer_list<Bytes> parts) {
    return Tlv(0x30, Cat(parts));
}
// Takes the object identifier's content octets as hex and adds tag 0x06 and a length. No dotted
// form is converted.
Bytes Oid(const std::string& hex) {
    return Tlv(0x06, vyntest::Unhex(hex));
}
// The content octets of the named identifiers, without tag or length, ready for Oid.
const std::string kOidData = "2A864886F70D010701";
const std::string kOidSignedData = "2A864886F70D010702";
const std::string kOidEnveloped = "2A864886F70D010703";
const std::string kOidKeyBag = "2A864886F70D010C0A0101";
const std::string kOidCertBag = "2A864886F70D010C0A0103";
const std::string kOidSdsiCert = "2A864886F70D01091602";
const std::string kOidFriendlyName = "2A864886F70D010914";
const std::string kOidContentTypeAttr = "2A864886F70D010903";

// An empty vector's data() may be null, so a pointer to a static byte is passed with length 0 and
// the result is an allocated string of zero bytes.
CountedString Counted(const Bytes& bytes) {
    static const uint8_t kNone = 0;
    return CountedStringAllocBytes(bytes.empty() ? &kNone : bytes.data(), bytes.size());
}
// A null string gives an empty vector. Otherwise the bytes are copied by the string's byte length,
// so embedded zero bytes are kept.
Bytes BytesOf(CountedString s) {
    if (!s)
        return {};
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s);
    return Bytes(p, p + CountedStringByteLen(s));
}
// Narrows each wide character to a char by truncation, so only ASCII text compares correctly. A
// null pointer gives an empty string.
std::string Wide(const WCHAR* text) {
    std::string out;
    for (; text && *text; ++text)
        out.push_back(static_cast<char>(*text));
    return out;
}

bool HaveOpenssl() {
    return vyntest::HaveProgram("openssl");
}
// The if has no braces, so GTEST_SKIP() and the streamed message form its body, and the skip
// returns from the test before any openssl command runs.
#define NEED_OPENSSL()                                                                             \
    if (!HaveOpenssl())                                                                            \
    GTEST_SKIP() << "openssl is not installed (scripts/install-deps installs it)"

// Success means exit code 0 only. The output is ignored.
bool RunOk(const std::vector<std::string>& argv) {
    return vyntest::RunProgram(argv).exitCode == 0;
}

// Collects the trace lines of PDU objects.
class CaptureOut : public CVQOut {
public:
    // One entry per Printf or VPrintf call, in call order, so a test can search the traces for an
    // exact line.
    std::vector<std::wstring> lines;
    void Printf(const WCHAR* format, ...) override {
        va_list args;
        va_start(args, format);
        VPrintf(format, args);
        va_end(args);
    }
    void VPrintf(const WCHAR* format, va_list args) override {
        // Each trace is formatted into a 512-character buffer and stored as one line.
        wchar_t buffer[512];
        vswprintf(buffer, 512, format, args);
        lines.push_back(buffer);
    }
};

// A codec context opened on one registry table for the test's lifetime.
struct Ctx {
    AsnContextHolder holder;
    // The context lives as long as the Ctx. A failed open is reported through EXPECT only, so the
    // test goes on and its later decodes show the failure.
    explicit Ctx(PduRegistryRow* rows) {
        EXPECT_EQ(S_OK, OpenAsnContext(holder.get(), VynAsnSpecification(), rows, 0));
    }
    AsnContext* get() { return holder.get(); }
};

// ---- PKCS#7 certificate list ----

Bytes SignedDataBundle(uint8_t certificatesTag, const std::vector<Bytes>& certs) {
    Bytes set;
    for (const Bytes& c : certs)
        set.insert(set.end(), c.begin(), c.end());
    Bytes signedData = Seq({Tlv(0x02, {1}), Tlv(0x31, {}), Seq({Oid(kOidData)}),
                            Tlv(certificatesTag, set), Tlv(0x31, {})});
    return Seq({Oid(kOidSignedData), Tlv(0xA0, signedData)});
}

// check and decode hold the statuses of CheckEncoding and Decode. certs holds each certificate's
// encoding in the order GetCertificates returns them.
struct CertListResult {
    HRESULT check, decode;
    std::vector<Bytes> certs;
};
// Runs one object through the whole sequence: set the reference, check, decode, then fetch the
// list. The list is fetched even when decoding failed, so the result also shows what a refused
// input leaves behind.
CertListResult ReadCertList(const Bytes& encoding) {
    CertListResult r{};
    iP7CertListApi* api = nullptr;
    EXPECT_EQ(S_OK, CreateP7CertListApi(&api));
    // Empty input leaves holder null, so the object gets a reference to a null string rather than
    // an empty one.
    CountedString holder = encoding.empty() ? nullptr : Counted(encoding);
    // The object keeps the address of holder, so holder is freed only after Release.
    api->SetEncodedRef(&holder);
    r.check = api->CheckEncoding();
    r.decode = api->Decode();
    CountedString* list = nullptr;
    // The count starts at 99, so the loop depends on GetCertificates writing the real count even
    // when there are no certificates.
    uint32_t count = 99;
    EXPECT_EQ(S_OK, api->GetCertificates(&list, &count));
    for (uint32_t i = 0; i < count; ++i) {
        r.certs.push_back(BytesOf(list[i]));
        // Each entry is freed one by one, then the array itself with free.
        CountedStringFree(list[i]);
    }
    free(list);
    api->Release();
    CountedStringFree(holder);
    return r;
}

// The first three certificates of the system bundle go through openssl's DER-to-PEM step and
// crl2pkcs7. The decoded list must equal the original DER encodings byte for byte and in the same
// order.
TEST(P7CertList, OpensslBundleGivesCertificatesInOrder) {
    NEED_OPENSSL();
    auto bundle = certmodel::LoadPemCertificates();
    if (bundle.size() < 3)
        GTEST_SKIP() << "the system's ca-certificates bundle is not installed";
    vyntest::TempDir dir;
    // Taking exactly three needs at least three certificates, which the skip above guarantees.
    std::vector<Bytes> three(bundle.begin(), bundle.begin() + 3);
    std::string pem;
    for (size_t i = 0; i < 3; ++i) {
        std::string der = dir.file("c" + std::to_string(i) + ".der");
        vyntest::WriteFile(der, three[i]);
        ASSERT_TRUE(RunOk({"openssl", "x509", "-inform", "DER", "-in", der, "-out", der + ".pem"}));
        pem += vyntest::ReadFile(der + ".pem");
    }
    dir.write("all.pem", pem);
    ASSERT_TRUE(RunOk({"openssl", "crl2pkcs7", "-nocrl", "-certfile", dir.file("all.pem"),
                       "-outform", "DER", "-out", dir.file("b.p7b")}));
    Bytes p7b = vyntest::ReadFileBytes(dir.file("b.p7b"));

    CertListResult r = ReadCertList(p7b);
    EXPECT_EQ(S_OK, r.check);
    EXPECT_EQ(S_OK, r.decode);
    EXPECT_EQ(three, r.certs);

    // The other certificates form ([2] instead of [0]) carries the same list.
    r = ReadCertList(SignedDataBundle(0xA2, three));
    EXPECT_EQ(S_OK, r.decode);
    EXPECT_EQ(three, r.certs);
}

TEST(P7CertList, FormsAndContentTypes) {
    // The elements need not be real certificates; the list keeps each element's encoding as it
    // stands.
    Bytes cert = Seq({Tlv(0x02, {5})}); // any element is kept as its encoding
    Bytes other = Seq({Tlv(0x02, {6})});
    // The PKCS#7 table backs the direct decode of CP7ContentInfo, which runs next to the object's
    // own decode in every case.
    Ctx ctx(g_pkcs7PduTable);
    const struct {
        const char* name;
        Bytes encoding;
        int32_t contentType;
        int32_t form;
        size_t certs;
    } cases[] = {
        {"[0] set", SignedDataBundle(0xA0, {cert, other, cert}), 301, 0, 3},
        {"[2] set", SignedDataBundle(0xA2, {cert, other, cert}), 301, 1, 3},
        {"no certificates",
         Seq({Oid(kOidSignedData), Tlv(0xA0, Seq({Tlv(0x02, {1}), Tlv(0x31, {}),
                                                  Seq({Oid(kOidData)}), Tlv(0x31, {})}))}),
         301, 0, 0},
        {"data", Seq({Oid(kOidData), Tlv(0xA0, Tlv(0x04, {1, 2}))}), 300, 0, 0},
        {"data without content", Seq({Oid(kOidData)}), 300, 0, 0},
        {"enveloped data", Seq({Oid(kOidEnveloped), Tlv(0xA0, Seq({Tlv(0x02, {0})}))}), 0, 0, 0},
    };
    // Every case must check and decode with S_OK, including data and enveloped content, which just
    // yield no certificates.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CertListResult r = ReadCertList(c.encoding);
        EXPECT_EQ(S_OK, r.check);
        EXPECT_EQ(S_OK, r.decode);
        EXPECT_EQ(c.certs, r.certs.size());
        CVQOut_Traces out;
        CP7ContentInfo info(&out);
        ASSERT_EQ(S_OK, info.DecodeBytes(ctx.get(), c.encoding.data(),
                                         static_cast<uint32_t>(c.encoding.size()), 1));
        EXPECT_EQ(c.contentType, info.contentType);
        if (c.contentType == 301) {
            // Only the case with type 301 is checked as signed data. Its content must be a
            // CP7SignedData object.
            auto* sd = dynamic_cast<CP7SignedData*>(info.content);
            ASSERT_NE(nullptr, sd);
            EXPECT_EQ(2, sd->version);
            EXPECT_EQ(c.form, sd->certificatesForm);
            if (c.certs) {
                // Element 1 is `other`, the middle one, so a match shows the order was kept.
                EXPECT_EQ(Hex(other), Hex(sd->certificates[1].data, sd->certificates[1].length));
            }
        }
        // A content type with no table row gives no content object. The raw [0] contents are kept
        // instead.
        if (c.contentType == 0) { // no row: the content stays as its encoding
            EXPECT_EQ(nullptr, info.content);
            EXPECT_EQ(Hex(Seq({Tlv(0x02, {0})})),
                      Hex(info.contentEncoding.data, info.contentEncoding.length));
        }
    }
    // Empty input is not an error for this object: it decodes with S_OK and yields no
    // certificates.
    EXPECT_EQ(S_OK, ReadCertList({}).decode);
    EXPECT_TRUE(ReadCertList({}).certs.empty());
    // A SEQUENCE that claims 5 content bytes but has only 2 must fail both the check and the
    // decode, and must leave no certificates.
    CertListResult bad = ReadCertList({0x30, 0x05, 0x06, 0x01});
    EXPECT_EQ(E_VQASN_INVALID_FILE, bad.check);
    EXPECT_EQ(E_VQASN_INVALID_FILE, bad.decode);
    EXPECT_TRUE(bad.certs.empty());
}

// ---- keys made by openssl ----

struct OpensslKey {
    // Owns the temporary directory, so every file below lives until the object is destroyed.
    vyntest::TempDir dir;
    bool ok = false;
    std::string Path(const std::string& name) { return dir.file(name); }
    OpensslKey() {
        // The && chain stops at the first failed command, so ok is true only when every file
        // exists. The files are key.pem, the PKCS#1 DER key.der, the RSAPublicKey DER pub.der, an
        // unencrypted PKCS#8 key.p8, and a self-signed certificate valid for two days as cert.der
        // and cert.pem.
        ok = RunOk({"openssl", "genrsa", "-out", Path("key.pem"), "1024"}) &&
             RunOk({"openssl", "rsa", "-in", Path("key.pem"), "-traditional", "-outform", "DER",
                    "-out", Path("key.der")}) &&
             RunOk({"openssl", "rsa", "-in", Path("key.pem"), "-RSAPublicKey_out", "-outform",
                    "DER", "-out", Path("pub.der")}) &&
             RunOk({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", Path("key.pem"), "-outform",
                    "DER", "-out", Path("key.p8")}) &&
             RunOk({"openssl", "req", "-x509", "-new", "-key", Path("key.pem"), "-subj",
                    "/CN=Vyn test", "-days", "2", "-outform", "DER", "-out", Path("cert.der")}) &&
             RunOk({"openssl", "x509", "-inform", "DER", "-in", Path("cert.der"), "-out",
                    Path("cert.pem")});
    }
    // The modulus as openssl prints it (upper-case hex, no leading zeros).
    std::string Modulus() {
        // openssl prints a line such as "Modulus=C3F1..."; the hex after the '=' is kept. If there
        // is no '=', find gives npos, npos + 1 wraps to 0, and the whole output is kept.
        std::string text =
            vyntest::RunProgram({"openssl", "rsa", "-in", Path("key.pem"), "-noout", "-modulus"})
                .output;
        size_t eq = text.find('=');
        std::string hex = text.substr(eq + 1);
        // Trailing CR and LF are removed so that the text compares equal to UpperHex output.
        while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r'))
            hex.pop_back();
        return hex;
    }
};

std::string UpperHex(CountedString s) {
    // Hex writes lower-case digits (the "c102" expectation below relies on this), so they are
    // raised to match openssl's -modulus output.
    std::string hex = Hex(BytesOf(s));
    for (char& c : hex)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return hex;
}

// A PKCS#1 key from openssl decodes, its modulus matches openssl's, and its eight integers, set
// into a new object, re-encode to exactly openssl's bytes, which openssl's own check accepts.
TEST(RsaKeyApi, OpensslKeysRoundTripAndPassRsaCheck) {
    NEED_OPENSSL();
    OpensslKey key;
    ASSERT_TRUE(key.ok);
    iP1RsaKeyApi* api = nullptr;
    ASSERT_EQ(S_OK, CreateRsaKeyApi(&api));
    CountedString der = Counted(vyntest::ReadFileBytes(key.Path("key.der")));
    ASSERT_EQ(S_OK, api->DecodePrivateKey(der));
    CountedString parts[8] = {};
    ASSERT_EQ(S_OK, api->GetPrivateKey(&parts[0], &parts[1], &parts[2], &parts[3], &parts[4],
                                       &parts[5], &parts[6], &parts[7]));
    // parts follow the parameter order of GetPrivateKey. Index 0 is the modulus and index 1 the
    // public exponent, as SetPublicKey below also uses them.
    EXPECT_EQ(key.Modulus(), UpperHex(parts[0]));
    EXPECT_NE(0, BytesOf(parts[0])[0]); // handed out without its DER sign byte

    // Set from the stripped integers (the modulus has its high bit set) and
    // encode in a fresh object: openssl must accept the result as the same key.
    iP1RsaKeyApi* fresh = nullptr;
    // A fresh object proves that the encoding comes from the eight set integers alone and not from
    // state left by a decode.
    ASSERT_EQ(S_OK, CreateRsaKeyApi(&fresh));
    ASSERT_EQ(S_OK, fresh->SetPrivateKey(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5],
                                         parts[6], parts[7]));
    CountedString encoded = nullptr;
    ASSERT_EQ(S_OK, fresh->EncodePrivateKey(&encoded));
    vyntest::WriteFile(key.Path("out.der"), BytesOf(encoded));
    auto check = vyntest::RunProgram(
        {"openssl", "rsa", "-inform", "DER", "-in", key.Path("out.der"), "-check", "-noout"});
    EXPECT_EQ(0, check.exitCode);
    EXPECT_NE(std::string::npos, check.output.find("RSA key ok"));
    // Byte equality with openssl's DER shows that the encoder puts back the 00 sign byte that
    // GetPrivateKey removed from the high-bit modulus.
    EXPECT_EQ(Hex(BytesOf(der)), Hex(BytesOf(encoded)));

    // The public encoding from the modulus and public exponent must equal openssl's
    // RSAPublicKey_out file.
    ASSERT_EQ(S_OK, fresh->SetPublicKey(parts[0], parts[1]));
    CountedString pub = nullptr;
    ASSERT_EQ(S_OK, fresh->EncodePublicKey(&pub));
    EXPECT_EQ(Hex(vyntest::ReadFileBytes(key.Path("pub.der"))), Hex(BytesOf(pub)));

    // The public DER reads back; it is no private key.
    CountedString pubFile = Counted(vyntest::ReadFileBytes(key.Path("pub.der")));
    // The first object is reused. Decoding the public key replaces the private key it held, and
    // GetPublicKey accepts null for the exponent it is not asked for.
    ASSERT_EQ(S_OK, api->DecodePublicKey(pubFile));
    CountedString modulus = nullptr;
    ASSERT_EQ(S_OK, api->GetPublicKey(&modulus, nullptr));
    EXPECT_EQ(key.Modulus(), UpperHex(modulus));
    // The same public DER is refused as a private key with the invalid-file status.
    EXPECT_EQ(E_VQASN_INVALID_FILE, api->DecodePrivateKey(pubFile));

    for (CountedString& p : parts)
        CountedStringFree(p);
    // The helper strings and every string handed out are freed. The objects are released last.
    for (CountedString s : {der, encoded, pub, pubFile, modulus})
        CountedStringFree(s);
    fresh->Release();
    api->Release();
}

// Needs no openssl. Input 00 00 C1 02 comes back as c102, and an exponent of only zero bytes comes
// back with length 0, so every leading zero byte is removed, not just one.
TEST(RsaKeyApi, LeadingZerosAreStrippedOnTheWayOut) {
    iP1RsaKeyApi* api = nullptr;
    ASSERT_EQ(S_OK, CreateRsaKeyApi(&api));
    CountedString m = Counted({0x00, 0x00, 0xC1, 0x02});
    CountedString zero = Counted({0x00, 0x00});
    ASSERT_EQ(S_OK, api->SetPublicKey(m, zero));
    CountedString mo = nullptr, eo = nullptr;
    ASSERT_EQ(S_OK, api->GetPublicKey(&mo, &eo));
    EXPECT_EQ("c102", Hex(BytesOf(mo)));
    EXPECT_EQ(0u, CountedStringByteLen(eo));
    for (CountedString s : {m, zero, mo, eo})
        CountedStringFree(s);
    api->Release();
}

// ---- PKCS#8 ----

struct P8Result {
    // decode and get are the statuses of Decode and GetRsaKey. modulus is empty when no key was
    // handed out.
    HRESULT decode, get;
    Bytes modulus;
    bool othersUntouched;
};
// Decodes one input and asks only for the modulus, passing null for the other seven outputs.
P8Result ReadP8(const Bytes& der) {
    P8Result r{};
    iP8Api* api = nullptr;
    EXPECT_EQ(S_OK, CreateP8Api(&api));
    // Empty input gives a null holder. The "empty" refusal case below shows what Decode makes of
    // that.
    CountedString holder = der.empty() ? nullptr : Counted(der);
    api->SetEncodedRef(&holder);
    r.decode = api->Decode();
    CountedString m = nullptr;
    CountedString sentinel = reinterpret_cast<CountedString>(&r);
    CountedString e = sentinel;
    r.get = api->GetRsaKey(&m, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    r.modulus = BytesOf(m);
    r.othersUntouched = e == sentinel;
    CountedStringFree(m);
    api->Release();
    CountedStringFree(holder);
    return r;
}

TEST(P8Api, OpensslKeysAndRefusals) {
    NEED_OPENSSL();
    OpensslKey key;
    ASSERT_TRUE(key.ok);
    vyntest::TempDir dir;
    ASSERT_TRUE(RunOk({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-out", dir.file("ec.pem")}));
    ASSERT_TRUE(RunOk({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", dir.file("ec.pem"),
                       "-outform", "DER", "-out", dir.file("ec.p8")}));

    // The RSA PKCS#8 key must yield openssl's modulus without a leading zero byte, as the PKCS#1
    // object does.
    P8Result rsa = ReadP8(vyntest::ReadFileBytes(key.Path("key.p8")));
    EXPECT_EQ(S_OK, rsa.decode);
    EXPECT_EQ(S_OK, rsa.get);
    std::string modulusHex = Hex(rsa.modulus);
    for (char& c : modulusHex)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(key.Modulus(), modulusHex);
    EXPECT_NE(0, rsa.modulus[0]);

    // An EC key and empty input are refused as an unsupported key type. Bytes that are not DER,
    // and a PKCS#1 key without the PKCS#8 wrapper, are refused as invalid files. After any refusal
    // GetRsaKey answers E_UNEXPECTED and hands out no modulus.
    const struct {
        const char* name;
        Bytes der;
        HRESULT decode;
    } refusals[] = {
        {"EC key", vyntest::ReadFileBytes(dir.file("ec.p8")), E_VQASN_UNSUPPORTED_KEY_TYPE},
        {"empty", {}, E_VQASN_UNSUPPORTED_KEY_TYPE},
        {"random bytes", {0x13, 0x99, 0x42, 0x00, 0x17}, E_VQASN_INVALID_FILE},
        {"PKCS#1 key", vyntest::ReadFileBytes(key.Path("key.der")), E_VQASN_INVALID_FILE},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        P8Result r = ReadP8(c.der);
        EXPECT_EQ(c.decode, r.decode);
        EXPECT_EQ(E_UNEXPECTED, r.get);
        EXPECT_TRUE(r.modulus.empty());
    }

    // A new holder empties the key until the next Decode.
    iP8Api* api = nullptr;
    ASSERT_EQ(S_OK, CreateP8Api(&api));
    CountedString holder = Counted(vyntest::ReadFileBytes(key.Path("key.p8")));
    api->SetEncodedRef(&holder);
    ASSERT_EQ(S_OK, api->Decode());
    // Setting the reference again, even to the same holder, drops the decoded key, so GetRsaKey
    // fails and leaves m null until Decode runs again.
    api->SetEncodedRef(&holder);
    CountedString m = nullptr;
    EXPECT_EQ(E_UNEXPECTED,
              api->GetRsaKey(&m, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(nullptr, m);
    api->Release();
    CountedStringFree(holder);
}

// ---- PKCS#12 PDU tree ----

Bytes MakePfx(OpensslKey& key, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"openssl",  "pkcs12",
                                     "-export",  "-legacy",
                                     "-inkey",   key.Path("key.pem"),
                                     "-in",      key.Path("cert.pem"),
                                     "-name",    "Alice",
                                     "-passout", "pass:secret",
                                     "-out",     key.Path("f.p12")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!RunOk(argv))
        return {};
    return vyntest::ReadFileBytes(key.Path("f.p12"));
}

// Returns the SafeContents only for a data ContentInfo whose inner structure was decoded.
// Encrypted data or an undecoded inner structure gives null.
CP12SafeContents* PlainSafe(CP7ContentInfo* info) {
    auto* data = dynamic_cast<CP7Data*>(info->content);
    return data && data->innerLoaded ? dynamic_cast<CP12SafeContents*>(data->inner) : nullptr;
}

// Three openssl PFX forms decode into the PDU tree: with MAC and clear certificates, without a
// MAC, and with the default enciphered certificates. The same CP12Pfx object is reused, so each
// DecodeBytes must replace the fields the one before set.
TEST(P12Pdus, OpensslFileDecodesIntoTheTree) {
    NEED_OPENSSL();
    OpensslKey key;
    ASSERT_TRUE(key.ok);
    // -certpbe NONE leaves the certificates in clear, and -iter 2048 is used both for the MAC and
    // for the key's cipher, as the two 2048 expectations show.
    Bytes plain = MakePfx(key, {"-certpbe", "NONE", "-iter", "2048"});
    Bytes noMac = MakePfx(key, {"-nomac"});
    Bytes encrypted = MakePfx(key, {});
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(encrypted.empty());
    ASSERT_FALSE(noMac.empty());
    Bytes certDer = vyntest::ReadFileBytes(key.Path("cert.der"));
    Ctx ctx(g_pkcs12PduTable);
    CVQOut_Traces out;

    CP12Pfx pfx(&out);
    ASSERT_EQ(S_OK, pfx.DecodeBytes(ctx.get(), plain.data(), plain.size(), 1));
    EXPECT_EQ(4, pfx.version);
    EXPECT_EQ(1, pfx.hasMacData);
    EXPECT_EQ(2048, pfx.iterations);
    EXPECT_EQ(kAlgSha1, pfx.mac.digestAlgorithm.algorithmNumber);
    // A SHA-1 MAC digest is 20 bytes. openssl writes an 8-byte salt.
    EXPECT_EQ(20u, pfx.mac.digest.length);
    EXPECT_EQ(8u, pfx.macSalt.length);
    ASSERT_EQ(kContentData, pfx.authSafe.contentType);
    auto* outer = dynamic_cast<CP7Data*>(pfx.authSafe.content);
    ASSERT_NE(nullptr, outer);
    // The outer data content's octets are decoded again as the AuthenticatedSafe, which must hold
    // two ContentInfos.
    auto* safe = dynamic_cast<CP12AuthenticatedSafe*>(outer->inner);
    ASSERT_NE(nullptr, safe);
    ASSERT_EQ(2u, safe->contentInfos.count);
    // openssl writes the certificates first, then the key.
    CP12SafeContents* certs = PlainSafe(safe->contentInfos.items[0]);
    CP12SafeContents* keys = PlainSafe(safe->contentInfos.items[1]);
    ASSERT_NE(nullptr, certs);
    ASSERT_NE(nullptr, keys);
    ASSERT_EQ(1u, certs->safeBags.count);
    CP12SafeBag* certBag = certs->safeBags.items[0];
    EXPECT_EQ(kBagCert, certBag->bagType);
    auto* cb = dynamic_cast<CP12CertBag*>(certBag->bagValue);
    ASSERT_NE(nullptr, cb);
    EXPECT_EQ(kCertTypeX509, cb->certType);
    // The certificate in the bag must equal openssl's DER of the same certificate.
    EXPECT_EQ(Hex(certDer), Hex(cb->x509Certificate.value.data, cb->x509Certificate.value.length));
    ASSERT_EQ(1u, keys->safeBags.count);
    CP12SafeBag* keyBag = keys->safeBags.items[0];
    EXPECT_EQ(kBagShroudedKey, keyBag->bagType);
    auto* shrouded = dynamic_cast<CP8EncryptedPrivateKeyInfo*>(keyBag->bagValue);
    ASSERT_NE(nullptr, shrouded);
    EXPECT_EQ(kAlgPbeSha1Des3Cbc, shrouded->encryptionAlgorithm.algorithmNumber);
    // The cast relies on the algorithm checked above: with that algorithm the parameters object is
    // the PBE salt and iteration count.
    EXPECT_EQ(2048, static_cast<CP5PbeParameters*>(shrouded->encryptionAlgorithm.parameterObject)
                        ->iterationCount);
    // friendlyName and localKeyId, in either order.
    bool sawName = false, sawId = false;
    for (uint32_t i = 0; i < keyBag->attributes.count; ++i) {
        CP12Attribute* a = keyBag->attributes.items[i];
        // Each attribute must carry exactly one value.
        ASSERT_EQ(1u, a->values.count);
        if (a->attrType == kAttrFriendlyName) {
            sawName = true;
            EXPECT_EQ("Alice", Wide(static_cast<CP9FriendlyName*>(a->values.items[0])->text));
        } else if (a->attrType == kAttrLocalKeyId) {
            sawId = true;
            EXPECT_EQ(20u, static_cast<CP9LocalKeyId*>(a->values.items[0])->value.length);
        }
    }
    EXPECT_TRUE(sawName && sawId);

    // Without a MAC, hasMacData drops to 0 and the iteration count reads as 1, not the 2048 left
    // over from the previous decode.
    ASSERT_EQ(S_OK, pfx.DecodeBytes(ctx.get(), noMac.data(), noMac.size(), 1));
    EXPECT_EQ(0, pfx.hasMacData);
    EXPECT_EQ(1, pfx.iterations);

    // The default legacy form: certificates in an RC2-40 encryptedData.
    ASSERT_EQ(S_OK, pfx.DecodeBytes(ctx.get(), encrypted.data(), encrypted.size(), 1));
    EXPECT_EQ(1, pfx.hasMacData);
    safe = dynamic_cast<CP12AuthenticatedSafe*>(static_cast<CP7Data*>(pfx.authSafe.content)->inner);
    ASSERT_NE(nullptr, safe);
    ASSERT_EQ(2u, safe->contentInfos.count);
    CP7EncryptedData* ed = nullptr;
    // The encrypted ContentInfo is found by its content type, so the test does not depend on its
    // position.
    for (uint32_t i = 0; i < safe->contentInfos.count; ++i)
        if (safe->contentInfos.items[i]->contentType == kContentEncryptedData)
            ed = dynamic_cast<CP7EncryptedData*>(safe->contentInfos.items[i]->content);
    ASSERT_NE(nullptr, ed);
    EXPECT_EQ(1, ed->version);
    EXPECT_EQ(1, ed->encryptedContentInfo.hasEncryptedContent);
    EXPECT_EQ(kAlgPbeSha1Rc2_40Cbc,
              ed->encryptedContentInfo.contentEncryptionAlgorithm.algorithmNumber);
    // Decoding only parses the encrypted data. The flag stays 0 because nothing is deciphered at
    // this level.
    EXPECT_EQ(0, ed->encryptedContentInfo.decrypted);

    // A truncated file is refused and leaves nothing loaded.
    CP12Pfx cut(&out);
    EXPECT_EQ(0x80780001,
              static_cast<uint32_t>(cut.DecodeBytes(ctx.get(), plain.data(), plain.size() - 7, 1)));
    EXPECT_EQ(nullptr, cut.authSafe.content);
    EXPECT_EQ(0, cut.hasMacData);
}

// A hand-built SafeContents needs no openssl. It holds four bags: an x509 certificate bag, a
// certificate bag whose value is a bare INTEGER, a key bag carrying four attributes, and an SDSI
// certificate bag.
TEST(P12Pdus, BadAndUnknownBagsAndAttributes) {
    Ctx ctx(g_pkcs12PduTable);
    CaptureOut out;
    Bytes cert = Seq({Tlv(0x02, {7})});
    // The certificate type inside this bag is the one the test then expects to read as x509, with
    // the certificate wrapped in an OCTET STRING under [0].
    Bytes x509Bag =
        Seq({Oid(kOidCertBag),
             Tlv(0xA0, Seq({Oid("2A864886F70D01091601"), Tlv(0xA0, Tlv(0x04, cert))}))});
    // The bag value is an INTEGER, not a CertBag SEQUENCE, so this bag fails to decode.
    Bytes brokenBag = Seq({Oid(kOidCertBag), Tlv(0xA0, Tlv(0x02, {1}))});
    Bytes keyBagValue = Seq({Tlv(0x02, {0})});
    // U+1F600 as a surrogate pair, then a NUL that ends the text.
    Bytes name = Tlv(0x1E, {0x00, 'A', 0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x00, 0x00, 'B'});
    // The attributes are, in order: a friendlyName holding the BMPString above, a contentType with
    // two values, a friendlyName with an empty value SET, and a friendlyName whose value is an
    // INTEGER.
    Bytes attributes = Tlv(
        0x31, Cat({Seq({Oid(kOidFriendlyName), Tlv(0x31, name)}),
                   Seq({Oid(kOidContentTypeAttr), Tlv(0x31, Cat({Oid(kOidData), Oid(kOidData)}))}),
                   Seq({Oid(kOidFriendlyName), Tlv(0x31, {})}),
                   Seq({Oid(kOidFriendlyName), Tlv(0x31, Tlv(0x02, {1}))})}));
    Bytes keyBag = Seq({Oid(kOidKeyBag), Tlv(0xA0, keyBagValue), attributes});
    Bytes sdsiBag =
        Seq({Oid(kOidCertBag), Tlv(0xA0, Seq({Oid(kOidSdsiCert), Tlv(0xA0, Tlv(0x16, {'s'}))}))});
    Bytes contents = Seq({x509Bag, brokenBag, keyBag, sdsiBag});

    CP12SafeContents safe(&out);
    // A bag that fails does not fail the whole SafeContents. It is dropped with a trace naming its
    // zero-based index 1, so three of the four bags stay and the ones after it move up one place.
    ASSERT_EQ(S_OK, safe.DecodeBytes(ctx.get(), contents.data(), contents.size(), 1));
    ASSERT_EQ(3u, safe.safeBags.count);
    EXPECT_NE(out.lines.end(),
              std::find(out.lines.begin(), out.lines.end(),
                        L"Error " + std::to_wstring(0x80780002u) + L" decoding safe bag 1"))
        << "traces: " << out.lines.size();

    auto* x509 = dynamic_cast<CP12CertBag*>(safe.safeBags.items[0]->bagValue);
    ASSERT_NE(nullptr, x509);
    EXPECT_EQ(Hex(cert), Hex(x509->x509Certificate.value.data, x509->x509Certificate.value.length));

    CP12SafeBag* kb = safe.safeBags.items[1];
    // The key bag's identifier has no row in this table, so the bag type is 0 and the value is
    // kept as an unknown open type with its raw encoding and dotted identifier.
    EXPECT_EQ(0, kb->bagType);
    auto* unknown = dynamic_cast<CVQUnknownOpenType*>(kb->bagValue);
    ASSERT_NE(nullptr, unknown);
    EXPECT_EQ(Hex(keyBagValue), Hex(unknown->encoding.data, unknown->encoding.length));
    EXPECT_EQ("1.2.840.113549.1.12.10.1.1", Wide(unknown->typeOid.dotted));
    // The fourth attribute (a friendlyName that is no BMPString) is dropped.
    ASSERT_EQ(3u, kb->attributes.count);
    CP12Attribute* friendly = kb->attributes.items[0];
    EXPECT_EQ(kAttrFriendlyName, friendly->attrType);
    const WCHAR* text = static_cast<CP9FriendlyName*>(friendly->values.items[0])->text;
    ASSERT_NE(nullptr, text);
    // Only 'A' and the joined surrogate pair come before the NUL, so the decoded text has two
    // characters and 'B' is not included.
    EXPECT_EQ(2u, CountedStringLen(const_cast<WCHAR*>(text)));
    EXPECT_EQ(static_cast<WCHAR>(0x1F600), text[1]);
    CP12Attribute* contentType = kb->attributes.items[1];
    // contentType has no row as an attribute here, so its type reads 0. Both of its values are
    // kept, the second as an unknown open type.
    EXPECT_EQ(0, contentType->attrType);
    ASSERT_EQ(2u, contentType->values.count);
    EXPECT_NE(nullptr, dynamic_cast<CVQUnknownOpenType*>(contentType->values.items[1]));
    // An attribute with an empty value SET still counts as loaded, with zero values.
    EXPECT_EQ(1, kb->attributes.items[2]->loaded);
    EXPECT_EQ(0u, kb->attributes.items[2]->values.count);

    auto* sdsi = dynamic_cast<CP12CertBag*>(safe.safeBags.items[2]->bagValue);
    ASSERT_NE(nullptr, sdsi);
    EXPECT_EQ(kCertTypeSdsi, sdsi->certType);
    // A certificate type other than x509 keeps its value as raw encoding. The x509 field stays
    // empty.
    EXPECT_EQ(Hex(Tlv(0x16, {'s'})), Hex(sdsi->certValue.data, sdsi->certValue.length));
    EXPECT_EQ(0u, sdsi->x509Certificate.value.length);
}

// The MacData has no iterations field, so hasIterations is 0 and iterations reads 1. The authSafe
// carries signedData, which the tree accepts and decodes as CP7SignedData.
TEST(P12Pdus, PfxWithoutIterationsAndWithSignedData) {
    Ctx ctx(g_pkcs12PduTable);
    CVQOut_Traces out;
    Bytes sha1 = Seq({Oid("2B0E03021A"), Tlv(0x05, {})});
    // The MacData holds a DigestInfo (SHA-1 with a 20-byte digest of 0xAB) and a 4-byte salt, and
    // nothing after them.
    Bytes mac = Seq({Seq({sha1, Tlv(0x04, Bytes(20, 0xAB))}), Tlv(0x04, {1, 2, 3, 4})});
    Bytes signedData = SignedDataBundle(0xA0, {Seq({Tlv(0x02, {1})})});
    Bytes pfxDer = Seq({Tlv(0x02, {3}), signedData, mac});
    CP12Pfx pfx(&out);
    ASSERT_EQ(S_OK, pfx.DecodeBytes(ctx.get(), pfxDer.data(), pfxDer.size(), 1));
    EXPECT_EQ(1, pfx.hasMacData);
    EXPECT_EQ(0, pfx.hasIterations);
    EXPECT_EQ(1, pfx.iterations);
    EXPECT_EQ("abababababababababababababababababababab", Hex(pfx.mac.digest.data, 20));
    EXPECT_EQ(kContentSignedData, pfx.authSafe.contentType);
    EXPECT_NE(nullptr, dynamic_cast<CP7SignedData*>(pfx.authSafe.content));
}

} // namespace

// ---- PKCS#12 object ----
#include "pki/p12api.h"

namespace {

// keys holds one vector per RSA key, in the order modulus, public exponent, private exponent, the
// two primes, the two exponents and the coefficient, as built in Import.
struct ImportResult {
    HRESULT hr;
    std::vector<Bytes> certs;
    std::vector<std::vector<Bytes>> keys; // eight parts each
};

// Certificates and keys are fetched only after a successful Import, so a refused file always
// yields both lists empty. The object keeps the address of holder, so holder is freed after
// Release.
ImportResult Import(const Bytes& file, const WCHAR* password, iP12ApiCallback* callback = nullptr) {
    ImportResult r{};
    iP12Api* api = nullptr;
    EXPECT_EQ(S_OK, CreateP12Api(&api));
    CountedString holder = file.empty() ? nullptr : Counted(file);
    api->SetEncodedRef(&holder);
    r.hr = api->Import(callback, password);
    if (SUCCEEDED(r.hr)) {
        CountedString* certs = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(S_OK, api->GetCertificates(&certs, &count));
        for (uint32_t i = 0; i < count; ++i) {
            r.certs.push_back(BytesOf(certs[i]));
            CountedStringFree(certs[i]);
        }
        free(certs);
        RsaPrivateKeyParts* keys = nullptr;
        EXPECT_EQ(S_OK, api->GetRsaKeys(&keys, &count));
        for (uint32_t i = 0; i < count; ++i) {
            const RsaPrivateKeyParts& k = keys[i];
            r.keys.push_back({BytesOf(k.modulus), BytesOf(k.publicExponent),
                              BytesOf(k.privateExponent), BytesOf(k.prime1), BytesOf(k.prime2),
                              BytesOf(k.exponent1), BytesOf(k.exponent2), BytesOf(k.coefficient)});
        }
        // The key array is freed with its count, once every part has been copied.
        FreeRsaKeyParts(keys, count);
    }
    api->Release();
    CountedStringFree(holder);
    return r;
}

// Runs only the structural check, with no password and no callback, on a fresh object.
HRESULT CheckEncodingOf(const Bytes& file) {
    iP12Api* api = nullptr;
    EXPECT_EQ(S_OK, CreateP12Api(&api));
    CountedString holder = file.empty() ? nullptr : Counted(file);
    api->SetEncodedRef(&holder);
    const HRESULT hr = api->CheckEncoding();
    api->Release();
    CountedStringFree(holder);
    return hr;
}

// The eight integers of the key as openssl prints them from the PKCS#1 DER.
std::vector<Bytes> ParsePkcs1(const Bytes& der) {
    iP1RsaKeyApi* api = nullptr;
    EXPECT_EQ(S_OK, CreateRsaKeyApi(&api));
    CountedString c = Counted(der);
    EXPECT_EQ(S_OK, api->DecodePrivateKey(c));
    CountedString p[8] = {};
    EXPECT_EQ(S_OK, api->GetPrivateKey(&p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6], &p[7]));
    std::vector<Bytes> out;
    for (CountedString s : p) {
        out.push_back(BytesOf(s));
        CountedStringFree(s);
    }
    CountedStringFree(c);
    api->Release();
    return out;
}

// The key of a PFX as openssl reads it back (`pkcs12 -nodes -legacy`).
std::vector<Bytes> OpensslKeyOf(OpensslKey& key, const std::string& file, const std::string& pass) {
    std::string pem = key.Path("back.pem"), der = key.Path("back.der");
    if (!RunOk({"openssl", "pkcs12", "-legacy", "-in", file, "-nodes", "-nocerts", "-passin",
                "pass:" + pass, "-out", pem}) ||
        !RunOk({"openssl", "rsa", "-in", pem, "-traditional", "-outform", "DER", "-out", der}))
        return {};
    return ParsePkcs1(vyntest::ReadFileBytes(der));
}

// Each producer's command writes a PFX of the same key and certificate. The file must import with
// exactly that certificate and the eight integers of openssl's PKCS#1 key, and openssl must read
// the same key back out of it.
TEST(P12Api, FilesOfThreeProducersOpenWithTheirKeysAndCertificates) {
    NEED_OPENSSL();
    OpensslKey key;
    ASSERT_TRUE(key.ok);
    Bytes certDer = vyntest::ReadFileBytes(key.Path("cert.der"));
    std::vector<Bytes> expectedKey = ParsePkcs1(vyntest::ReadFileBytes(key.Path("key.der")));
    std::string combined = key.Path("both.pem");
    vyntest::WriteFile(combined, vyntest::ReadFile(key.Path("key.pem")) +
                                     vyntest::ReadFile(key.Path("cert.pem")));

    bool sawNss = false;
    // The producer list is built from the key and certificate files. sawNss is set when NSS's
    // pk12util could take part.
    std::vector<vyntest::PfxProducer> producers =
        vyntest::PfxProducers(key.dir, key.Path("key.pem"), key.Path("cert.pem"), &sawNss);
    for (const vyntest::PfxProducer& p : producers) {
        SCOPED_TRACE(p.path);
        ASSERT_TRUE(RunOk(p.argv));
        Bytes file = vyntest::ReadFileBytes(p.path);
        // p.ours is the password given to Import, and p.password the one given to openssl for the
        // same file.
        ImportResult r = Import(file, p.ours.c_str());
        ASSERT_EQ(S_OK, r.hr);
        ASSERT_EQ(1u, r.certs.size());
        EXPECT_EQ(Hex(certDer), Hex(r.certs[0]));
        ASSERT_EQ(1u, r.keys.size());
        EXPECT_EQ(expectedKey, r.keys[0]);
        EXPECT_EQ(expectedKey, OpensslKeyOf(key, p.path, p.password));
    }
    if (!sawNss)
        std::cout << "pk12util is not installed: NSS files not checked\n";
}

// Counts the callback's calls and hands back no key plaintext.
class CountingCallback : public iP12ApiCallback {
public:
    iP12ApiCallback* inner = nullptr;
    int macs = 0, keys = 0;
    bool withholdKeys = false;
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
    HRESULT SetPassword(const WCHAR* p) override { return inner->SetPassword(p); }
    HRESULT CheckMac(uint32_t m, CountedString s, uint32_t i, CountedString e, const uint8_t* d,
                     uint32_t l) override {
        ++macs;
        return inner->CheckMac(m, s, i, e, d, l);
    }
    HRESULT DecryptSafeContents(const P12PbeParams* p, const uint8_t* e, uint32_t l, uint8_t** o,
                                uint32_t* ol) override {
        return inner->DecryptSafeContents(p, e, l, o, ol);
    }
    HRESULT DecryptKey(const P12PbeParams* p, const P12KeyAttributes* a, CountedString e,
                       uint32_t l, uint8_t** o, uint32_t* ol) override {
        // Each key must carry the friendlyName Alice and a 20-byte localKeyId, as openssl writes
        // them.
        ++keys;
        EXPECT_EQ("Alice", Wide(a->friendlyName));
        EXPECT_EQ(20u, CountedStringByteLen(a->localKeyId));
        // When withholding, the call succeeds but hands back no plaintext, so Import can go on
        // without the key.
        if (withholdKeys) {
            *o = nullptr;
            *ol = 0;
            return S_OK;
        }
        return inner->DecryptKey(p, a, e, l, o, ol);
    }
    HRESULT Finish(HRESULT status) override { return status; }
};

// Each refused file must fail with its own status, and CheckEncoding must fail only where the
// structure itself is damaged.
TEST(P12Api, RefusalsAndTheirStatuses) {
    NEED_OPENSSL();
    OpensslKey key;
    ASSERT_TRUE(key.ok);
    Bytes good = MakePfx(key, {"-iter", "2048"});
    ASSERT_FALSE(good.empty());
    Bytes damagedMac = good;
    // With -iter 2048 the MacData ends in the digest's OCTET STRING (22 bytes), the salt's (10
    // bytes) and the INTEGER 2048 (02 02 08 00, 4 bytes). The digest content therefore covers the
    // 34th to the 15th byte from the end, and the 30th from the end falls inside it.
    damagedMac[damagedMac.size() - 30] ^= 0x01; // inside the 20-byte MAC digest
    Bytes truncated(good.begin(), good.end() - 10);
    // OpenSSL 3's default form: PBES2 with AES and a SHA-256 MAC.
    ASSERT_TRUE(
        RunOk({"openssl", "pkcs12", "-export", "-inkey", key.Path("key.pem"), "-in",
               key.Path("cert.pem"), "-passout", "pass:secret", "-out", key.Path("modern.p12")}));
    Bytes modern = vyntest::ReadFileBytes(key.Path("modern.p12"));
    // PBES2 without a MAC: the certificates' SafeContents is skipped, the
    // shrouded key fails.
    ASSERT_TRUE(RunOk({"openssl", "pkcs12", "-export", "-nomac", "-inkey", key.Path("key.pem"),
                       "-in", key.Path("cert.pem"), "-passout", "pass:secret", "-out",
                       key.Path("modern-nomac.p12")}));
    Bytes modernNoMac = vyntest::ReadFileBytes(key.Path("modern-nomac.p12"));
    // One bit of the outer content type flipped (data becomes envelopedData):
    // refused as damaged before the MAC, whatever the password.
    Bytes outerType = good;
    const Bytes dataOid = Oid(kOidData);
    // The first data identifier in the file is the authSafe's content type. Flipping 0x02 in its
    // last byte gives the enveloped identifier defined above, since ...01 XOR 02 is ...03.
    auto at = std::search(outerType.begin(), outerType.end(), dataOid.begin(), dataOid.end());
    ASSERT_NE(at, outerType.end());
    at[dataOid.size() - 1] ^= 0x02;

    const struct {
        const char* name;
        Bytes file;
        const WCHAR* password;
        HRESULT expected;
        HRESULT check; // CheckEncoding: whether the PFX decodes
    } cases[] = {
        {"wrong password", good, L"Secret", E_INVALID_DATA, S_OK},
        // The password deciphers the contents: the MAC is what is damaged.
        {"damaged MAC", damagedMac, L"secret", E_VQASN_INVALID_FILE, S_OK},
        {"damaged MAC, wrong password", damagedMac, L"Secret", E_INVALID_DATA, S_OK},
        {"truncated", truncated, L"secret", E_VQASN_INVALID_FILE, E_VQASN_INVALID_FILE},
        {"SHA-256 MAC", modern, L"secret", E_VQASN_UNSUPPORTED_ALGORITHM, S_OK},
        {"PBES2 key", modernNoMac, L"secret", E_VQASN_UNSUPPORTED_ALGORITHM, S_OK},
        {"outer content type damaged", outerType, L"secret", E_VQASN_INVALID_FILE, S_OK},
        {"outer content type damaged, wrong password", outerType, L"Secret", E_VQASN_INVALID_FILE,
         S_OK},
        {"empty", {}, L"secret", E_VQASN_INVALID_FILE, E_VQASN_INVALID_FILE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImportResult r = Import(c.file, c.password);
        EXPECT_EQ(c.expected, r.hr);
        EXPECT_EQ(c.check, CheckEncodingOf(c.file));
        EXPECT_TRUE(r.keys.empty());
        EXPECT_TRUE(r.certs.empty());
    }

    // A callback that withholds the key plaintext: certificates, no keys.
    iP12ApiCallback* builtin = nullptr;
    // The built-in callback is created through its interface ID and given the password. Import
    // then receives a null password and reaches the password only through the callback.
    ASSERT_EQ(S_OK, CreateP12ApiCallback(IID_iP12ApiCallback, reinterpret_cast<void**>(&builtin)));
    builtin->SetPassword(L"secret");
    CountingCallback counting;
    counting.inner = builtin;
    counting.withholdKeys = true;
    ImportResult r = Import(good, nullptr, &counting);
    EXPECT_EQ(S_OK, r.hr);
    // One MAC check and one key decryption. With the key withheld, Import still succeeds with the
    // certificate and no key.
    EXPECT_EQ(1, counting.macs);
    EXPECT_EQ(1, counting.keys);
    EXPECT_EQ(1u, r.certs.size());
    EXPECT_TRUE(r.keys.empty());
    builtin->Release();

    void* other = nullptr;
    // An interface ID the factory does not serve gives E_NOINTERFACE and leaves the output null.
    EXPECT_EQ(E_NOINTERFACE, CreateP12ApiCallback(IID_iP12Api, &other));
    EXPECT_EQ(nullptr, other);
}

// Files of openssl with one part damaged, with and without a MAC: each is
// refused (as damaged, or where nothing but the key proves the password, as a
// wrong password) or read whole, never opened with a part missing.
TEST(P12Api, DamagedFilesAreRefusedOrReadWhole) {
    NEED_OPENSSL();
    OpensslKey key;
    ASSERT_TRUE(key.ok);
    const Bytes certDer = vyntest::ReadFileBytes(key.Path("cert.der"));
    const std::vector<Bytes> expectedKey = ParsePkcs1(vyntest::ReadFileBytes(key.Path("key.der")));
    for (bool mac : {true, false}) {
        SCOPED_TRACE(mac ? "with a MAC" : "without a MAC");
        // -iter 1 keeps each of the many imports below to a single key-derivation iteration.
        const Bytes good = MakePfx(key, mac ? std::vector<std::string>{"-iter", "1"}
                                            : std::vector<std::string>{"-nomac"});
        ASSERT_FALSE(good.empty());
        // Each mutant carries the damaged file, its name, and the outcome expected for it.
        const std::vector<vyntest::PfxMutant> mutants = vyntest::PfxMutants(good, mac);
        // Every place is found: content types, bags, ciphers, MAC, name.
        ASSERT_EQ(mutants.size(), mac ? 12u : 9u);
        for (const vyntest::PfxMutant& m : mutants) {
            SCOPED_TRACE(m.name);
            ImportResult r = Import(m.file, L"secret");
            if (m.outcome == vyntest::PfxMutant::kReadWhole) {
                ASSERT_EQ(S_OK, r.hr);
                ASSERT_EQ(1u, r.certs.size());
                EXPECT_EQ(Hex(certDer), Hex(r.certs[0]));
                ASSERT_EQ(1u, r.keys.size());
                EXPECT_EQ(expectedKey, r.keys[0]);
            } else {
                // The outcome is one of three: damaged gives the invalid-file status, wrong
                // password gives the wrong-password status, read whole gives the full certificate
                // and key.
                EXPECT_EQ(m.outcome == vyntest::PfxMutant::kDamaged ? E_VQASN_INVALID_FILE
                                                                    : E_VQ_WRONG_KEYFILE_PASSWORD,
                          r.hr);
            }
        }

        // One bit flipped at every fifth byte: refused, or one certificate
        // and one key. With a MAC nothing changes unseen, and the right
        // password is never called wrong.
        for (size_t at = 0; at < good.size(); at += 5) {
            Bytes file = good;
            file[at] ^= static_cast<uint8_t>(1u << (at % 8));
            SCOPED_TRACE("bit " + std::to_string(at % 8) + " of byte " + std::to_string(at));
            ImportResult r = Import(file, L"secret");
            if (r.hr == S_OK) {
                EXPECT_EQ(1u, r.certs.size());
                EXPECT_EQ(1u, r.keys.size());
                // The contents are compared only with a MAC. Without one, a flipped bit may change
                // the certificate or key bytes without any check seeing it.
                if (mac && r.certs.size() == 1 && r.keys.size() == 1) {
                    EXPECT_EQ(Hex(certDer), Hex(r.certs[0]));
                    EXPECT_EQ(expectedKey, r.keys[0]);
                }
                continue;
            }
            // Allowed refusals are damage, an unsupported algorithm or bad algorithm parameters.
            // Only without a MAC is the wrong-password status allowed, so with the right password
            // and a MAC it never appears.
            const std::vector<HRESULT> refusals = {
                E_VQASN_INVALID_FILE, E_VQASN_UNSUPPORTED_ALGORITHM,
                E_VQASN_INVALID_ALGORITHM_PARAMS,
                mac ? E_VQASN_INVALID_FILE : E_VQ_WRONG_KEYFILE_PASSWORD};
            EXPECT_NE(refusals.end(), std::find(refusals.begin(), refusals.end(), r.hr))
                << std::hex << r.hr;
        }
    }
}

// Without a MAC the wrong password is the crypto service's status, and a
// file the password reads nowhere is not opened empty.
TEST(P12Api, WrongPasswordWithoutMac) {
    NEED_OPENSSL();
    OpensslKey key;
    ASSERT_TRUE(key.ok);
    const Bytes noMac = MakePfx(key, {"-nomac"});
    ASSERT_FALSE(noMac.empty());
    // With no MAC, the wrong password is found only when the key fails to decipher, and the file
    // must then give neither its certificate nor its key.
    ImportResult r = Import(noMac, L"Secret");
    EXPECT_EQ(E_VQ_WRONG_KEYFILE_PASSWORD, r.hr);
    EXPECT_TRUE(r.certs.empty());
    EXPECT_TRUE(r.keys.empty());
    // The certificates enciphered too (openssl's -certpbe with -nomac).
    const Bytes bothEnciphered = MakePfx(key, {"-nomac", "-certpbe", "PBE-SHA1-3DES"});
    ASSERT_FALSE(bothEnciphered.empty());
    EXPECT_EQ(E_VQ_WRONG_KEYFILE_PASSWORD, Import(bothEnciphered, L"Secret").hr);
    r = Import(bothEnciphered, L"secret");
    EXPECT_EQ(S_OK, r.hr);
    EXPECT_EQ(1u, r.certs.size());
    EXPECT_EQ(1u, r.keys.size());
}

// A key in a plain key bag (openssl's -keypbe NONE) is not read: the file is
// refused, not opened with its certificate alone.
TEST(P12Api, PlainKeyBagIsRefused) {
    NEED_OPENSSL();
    OpensslKey key;
    ASSERT_TRUE(key.ok);
    for (bool mac : {true, false}) {
        SCOPED_TRACE(mac ? "with a MAC" : "without a MAC");
        // Both the key and the certificates are written unenciphered. -nomac is added only for the
        // second pass.
        std::vector<std::string> extra = {"-keypbe", "NONE", "-certpbe", "NONE"};
        if (!mac)
            extra.push_back("-nomac");
        const Bytes plain = MakePfx(key, extra);
        ASSERT_FALSE(plain.empty());
        ImportResult r = Import(plain, L"secret");
        // The plain key bag gives the unsupported-algorithm status. The certificate is not
        // returned on its own.
        EXPECT_EQ(E_VQASN_UNSUPPORTED_ALGORITHM, r.hr);
        EXPECT_TRUE(r.certs.empty());
        EXPECT_TRUE(r.keys.empty());
    }
}

TEST(P12Api, IterationCountsPastTheBoundAreRefused) {
    // A PFX whose MAC claims 2^31-1 iterations: refused at once instead of
    // deriving for hours.
    Bytes sha1 = Seq({Oid("2B0E03021A"), Tlv(0x05, {})});
    // The smallest PFX that gets as far as the MAC: an AuthenticatedSafe holding one data
    // ContentInfo whose SafeContents is empty.
    Bytes safeContents = Seq({Oid(kOidData), Tlv(0xA0, Tlv(0x04, Seq({})))});
    Bytes authSafe = Seq({Oid(kOidData), Tlv(0xA0, Tlv(0x04, Seq({safeContents})))});
    // The MacData ends in the INTEGER 7F FF FF FF, the largest positive four-byte value, as its
    // iteration count.
    Bytes mac = Seq({Seq({sha1, Tlv(0x04, Bytes(20, 1))}), Tlv(0x04, {1, 2, 3, 4}),
                     Tlv(0x02, {0x7F, 0xFF, 0xFF, 0xFF})});
    Bytes pfx = Seq({Tlv(0x02, {3}), authSafe, mac});
    // The count is refused as bad algorithm parameters before any key derivation, whatever the
    // password.
    EXPECT_EQ(E_VQASN_INVALID_ALGORITHM_PARAMS, Import(pfx, L"x").hr);
}

// ---- Tag swaps ----

// The offset of the element that a path of child indexes leads to from the
// element at `at` (npos when the path leaves the input). The children of an
// OCTET STRING are the elements its contents hold, where a PFX keeps its
// inner structures.
size_t ElementAt(const Bytes& der, size_t at, const std::vector<int>& path) {
    // Returns the header size of the element at start and stores its content length, or returns 0
    // when fewer than two bytes remain or the element runs past the input. For 30 82 01 2C at the
    // start, the size is 4 and the length is 300, if 304 bytes are present.
    auto header = [&der](size_t start, size_t* length) -> size_t {
        if (start + 2 > der.size())
            return 0;
        size_t n = der[start + 1], size = 2;
        // In the long form the low seven bits give the number of length bytes that follow, read
        // big-endian.
        if (n & 0x80) {
            size += n & 0x7F;
            n = 0;
            for (size_t i = start + 2; i < start + size && i < der.size(); ++i)
                n = (n << 8) | der[i];
        }
        *length = n;
        return start + size + n <= der.size() ? size : 0;
    };
    // Each index picks a child of the current element. The contents of any element, tagged,
    // constructed or an OCTET STRING, are walked as a run of elements. So {1, 1, 0, 0} in a PFX
    // leads to its authSafe ContentInfo, that one's [0], the OCTET STRING inside it, and the
    // AuthenticatedSafe held in those octets.
    for (int index : path) {
        size_t length = 0, size = header(at, &length);
        if (size == 0)
            return std::string::npos;
        size_t child = at + size;
        // Skips index siblings by their full sizes. Any of them that is malformed or too long ends
        // the walk with npos.
        for (int i = 0; i < index; ++i) {
            size_t childLength = 0, childSize = header(child, &childLength);
            if (childSize == 0)
                return std::string::npos;
            child += childSize + childLength;
        }
        // A child that starts at or past the end of its parent's contents means the index went
        // beyond the last child.
        if (child >= at + size + length)
            return std::string::npos;
        at = child;
    }
    return at;
}

// One tag changed: a SEQUENCE written as a SET or the reverse, a type that is
// always primitive written constructed, or a SEQUENCE or SET written
// primitive. openssl's verdict is part of the row and checked, so that a
// change of openssl shows.
struct TagSwap {
    const char* what;
    // path is the chain of child indexes from the element at the offset the swap is applied to,
    // walked by ElementAt. For example, {0, 7, 0, 2, 1} takes the first element, its eighth
    // element, that one's first, then its third, then its second.
    std::vector<int> path;
    // The new identifier byte written in place of the old one. The length and the contents stay
    // the same.
    uint8_t tag;
    bool opensslReads;
    // Whether the readers here read it: as openssl does, except that they
    // refuse a primitive SEQUENCE or SET, which X.690 never allows and
    // openssl reads in some places.
    bool read;
    // A certificate's swap also made inside the key file.
    bool inPfx = false;
};

// The certificate of OpensslKey (self-signed, "/CN=Vyn test", with openssl's
// subject and authority key identifiers and critical basic constraints).
const std::vector<TagSwap> kCertificateSwaps = {
    {"Certificate as SET", {}, 0x31, false, false},
    {"TBSCertificate as SET", {0}, 0x31, false, false, true},
    {"version tag primitive", {0, 0}, 0x80, false, false},
    {"serial number constructed", {0, 1}, 0x22, false, false},
    {"signature algorithm as SET", {0, 2}, 0x31, false, false},
    {"NULL parameters constructed", {0, 2, 1}, 0x25, false, false, true},
    {"issuer as SET", {0, 3}, 0x31, false, false, true},
    {"issuer primitive", {0, 3}, 0x10, true, false},
    {"issuer RDN as SEQUENCE", {0, 3, 0}, 0x30, false, false, true},
    {"issuer RDN primitive", {0, 3, 0}, 0x11, true, false},
    {"issuer attribute as SET", {0, 3, 0, 0}, 0x31, false, false, true},
    {"issuer attribute type constructed", {0, 3, 0, 0, 0}, 0x26, false, false},
    {"validity as SET", {0, 4}, 0x31, false, false},
    {"subject as SET", {0, 5}, 0x31, false, false},
    {"subject public key info as SET", {0, 6}, 0x31, false, false},
    {"extensions tag primitive", {0, 7}, 0x83, false, false},
    {"Extensions as SET", {0, 7, 0}, 0x31, false, false},
    {"Extension as SET", {0, 7, 0, 0}, 0x31, false, false},
    {"critical flag constructed", {0, 7, 0, 2, 1}, 0x21, false, false},
    {"outer signature algorithm as SET", {1}, 0x31, false, false},
};

// A PFX of `openssl pkcs12 -export -legacy -nomac -certpbe NONE`: the
// certificate in clear, so that only decoding can find its damage.
const std::vector<TagSwap> kPfxSwaps = {
    {"PFX as SET", {}, 0x31, false, false},
    {"version constructed", {0}, 0x22, false, false},
    {"authSafe ContentInfo as SET", {1}, 0x31, false, false},
    {"authSafe content type constructed", {1, 0}, 0x26, false, false},
    {"AuthenticatedSafe as SET", {1, 1, 0, 0}, 0x31, false, false},
    {"AuthenticatedSafe primitive", {1, 1, 0, 0}, 0x10, true, false},
    {"ContentInfo of the certificate as SET", {1, 1, 0, 0, 0}, 0x31, false, false},
    {"SafeContents of the certificate as SET", {1, 1, 0, 0, 0, 1, 0, 0}, 0x31, false, false},
    {"certificate bag as SET", {1, 1, 0, 0, 0, 1, 0, 0, 0}, 0x31, false, false},
    {"CertBag as SET", {1, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0}, 0x31, false, false},
    {"ContentInfo of the key as SET", {1, 1, 0, 0, 1}, 0x31, false, false},
    {"key bag as SET", {1, 1, 0, 0, 1, 1, 0, 0, 0}, 0x31, false, false},
    {"EncryptedPrivateKeyInfo as SET", {1, 1, 0, 0, 1, 1, 0, 0, 0, 1, 0}, 0x31, false, false},
};

// Returns empty when the path does not reach an element, which callers assert against. Otherwise
// it returns a copy with the one identifier byte replaced.
Bytes Swapped(const Bytes& der, size_t base, const TagSwap& swap) {
    const size_t at = ElementAt(der, base, swap.path);
    if (at == std::string::npos)
        return {};
    Bytes out = der;
    // A swap that writes the tag already there would test nothing, so it is flagged.
    EXPECT_NE(out[at], swap.tag) << "the swap changes nothing";
    out[at] = swap.tag;
    return out;
}

// Whether `openssl x509` reads a DER certificate and `openssl pkcs12` a
// PFX (its certificate and its key).
bool OpensslReadsCertificate(OpensslKey& key, const Bytes& der) {
    // swapped.der is overwritten on each call. Only the exit status counts.
    vyntest::WriteFile(key.Path("swapped.der"), der);
    return RunOk({"openssl", "x509", "-inform", "DER", "-in", key.Path("swapped.der"), "-noout"});
}
bool OpensslReadsPfx(OpensslKey& key, const Bytes& pfx) {
    // openssl must read both the certificate and the key with the password "secret", and writes
    // them to swapped.pem.
    vyntest::WriteFile(key.Path("swapped.p12"), pfx);
    return RunOk({"openssl", "pkcs12", "-legacy", "-in", key.Path("swapped.p12"), "-passin",
                  "pass:secret", "-nodes", "-out", key.Path("swapped.pem")});
}

// Whether the certificate object reads a certificate; its check and its
// decoding must agree.
bool CertificateRead(const Bytes& der) {
    iCertApi* api = nullptr;
    EXPECT_EQ(S_OK, CreateCertApi(&api));
    CountedString holder = Counted(der);
    api->SetEncodedRef(&holder);
    // Both check and decode run on the same object, so any difference between them shows.
    const HRESULT checked = api->CheckEncoding();
    const HRESULT decoded = api->Decode();
    EXPECT_EQ(checked, decoded);
    // The only refusal allowed is the invalid-file status. Any other status fails the test.
    EXPECT_TRUE(decoded == S_OK || decoded == E_VQASN_INVALID_FILE) << std::hex << decoded;
    api->Release();
    CountedStringFree(holder);
    // The result is true only when both succeed.
    return checked == S_OK && decoded == S_OK;
}

// A tag that a type does not allow, at any depth, is refused by the
// certificate object and by the PKCS#12 reader (also inside a certificate
// that the PFX holds in clear), where openssl refuses it.
TEST(TagSwaps, RefusedWhereOpensslRefusesThem) {
    NEED_OPENSSL();
    OpensslKey key;
    ASSERT_TRUE(key.ok);
    const Bytes cert = vyntest::ReadFileBytes(key.Path("cert.der"));
    // With -certpbe NONE and -nomac, the certificate sits in the file as its plain DER.
    const Bytes pfx = MakePfx(key, {"-nomac", "-certpbe", "NONE"});
    ASSERT_FALSE(pfx.empty());
    // The certificate's offset in the PFX. If the search fails it returns end, the offset equals
    // the size, and the ASSERT_LT below stops the test.
    const size_t certInPfx = static_cast<size_t>(
        std::search(pfx.begin(), pfx.end(), cert.begin(), cert.end()) - pfx.begin());
    ASSERT_LT(certInPfx, pfx.size());
    // Every unchanged input must be read by openssl and by the readers here, so that any refusal
    // below comes from the swap alone.
    ASSERT_TRUE(OpensslReadsCertificate(key, cert));
    ASSERT_TRUE(CertificateRead(cert));
    ASSERT_TRUE(OpensslReadsPfx(key, pfx));
    ASSERT_EQ(S_OK, Import(pfx, L"secret").hr);

    // Import may succeed or refuse the file as damaged, with no other status. A file counts as
    // read only with exactly one certificate and one key.
    auto pfxRead = [&](const Bytes& file) {
        const ImportResult r = Import(file, L"secret");
        EXPECT_TRUE(r.hr == S_OK || r.hr == E_VQASN_INVALID_FILE) << std::hex << r.hr;
        return r.hr == S_OK && r.certs.size() == 1 && r.keys.size() == 1;
    };
    for (const TagSwap& swap : kCertificateSwaps) {
        SCOPED_TRACE(swap.what);
        // Certificate swaps are walked from offset 0 of the bare DER.
        const Bytes swapped = Swapped(cert, 0, swap);
        ASSERT_FALSE(swapped.empty());
        EXPECT_EQ(swap.opensslReads, OpensslReadsCertificate(key, swapped));
        EXPECT_EQ(swap.read, CertificateRead(swapped));
        // Rows marked inPfx are applied a second time, with the same path counted from the
        // certificate's offset inside the PFX.
        if (!swap.inPfx)
            continue;
        const Bytes file = Swapped(pfx, certInPfx, swap);
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(swap.opensslReads, OpensslReadsPfx(key, file));
        EXPECT_EQ(swap.read, pfxRead(file));
    }
    for (const TagSwap& swap : kPfxSwaps) {
        SCOPED_TRACE(swap.what);
        // PFX swaps are walked from the start of the PFX, through the OCTET STRINGs that hold its
        // inner structures.
        const Bytes file = Swapped(pfx, 0, swap);
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(swap.opensslReads, OpensslReadsPfx(key, file));
        EXPECT_EQ(swap.read, pfxRead(file));
    }
}

} // namespace
