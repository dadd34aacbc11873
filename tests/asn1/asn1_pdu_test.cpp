// The PDU object family over the system's specification: the shared decode and
// encode steps, the extension, key, algorithm and string classes on the
// encodings that matter, and the holder of values of unknown type.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asn1/asncontext.h"
#include "asn1/pduregistry.h"
#include "asn1/pkcspdus.h"
#include "asn1/pkixextensions.h"
#include "asn1/stringpdus.h"
#include "asn1/vqout.h"
#include "asn1/vqpdu.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/support/bytes.h"

// Accepts any failing HRESULT, for cases where the test fixes that a decode fails but not its
// exact code.
#define EXPECT_FAILED(expr) EXPECT_TRUE(FAILED(expr))

namespace {

using vyntest::Bytes;
using vyntest::Hex;
using vyntest::Unhex;

// Captures each formatted trace line so a test can count or compare what a PDU object reports;
// tests that check no traces pass nullptr to the constructor instead.
class CollectOut : public CVQOut {
public:
    // Formats into a buffer that FormatAllocV allocates, copies it into a wstring and releases the
    // buffer with free; when formatting fails, no line is added.
    void VPrintf(const WCHAR* format, va_list args) override {
        WCHAR* text = nullptr;
        if (SUCCEEDED(FormatAllocV(&text, format, args))) {
            lines.emplace_back(text);
            free(text);
        }
    }
    std::vector<std::wstring> lines;
};

// Opens an ASN context over the system specification and one PDU registry table; the default empty
// table has no rows, so lookups by OID or application type find nothing, and tests that need the
// certificate, CRL or PKCS#12 rows pass that table instead.
class Ctx {
public:
    explicit Ctx(PduRegistryRow* rows = g_emptyPduTable) {
        // The open is checked with a non-fatal expectation, so a failed open is reported and the
        // test goes on with whatever the holder holds.
        EXPECT_EQ(OpenAsnContext(holder_.get(), VynAsnSpecification(), rows, 0), S_OK);
    }
    AsnContext* get() { return holder_.get(); }

private:
    AsnContextHolder holder_;
};

// Unhexes the test's spaced hex text and hands the octets to DecodeBytes; load is 1 by default,
// and the cases that pass 0 show that only the stored copy of the encoding is refreshed then.
HRESULT Decode(iVQPdu& pdu, AsnContext* ctx, const std::string& hex, int load = 1) {
    Bytes der = Unhex(hex);
    return pdu.DecodeBytes(ctx, der.data(), static_cast<uint32_t>(der.size()), load);
}

// Hex of a ByteBuffer's data and length; the algorithm cases expect an empty string from it when
// no raw parameters are kept.
std::string BufferHex(const ByteBuffer& b) {
    return Hex(b.data, static_cast<size_t>(b.length));
}

// Uses the byte length of the counted string, not its character count, and renders a null pointer
// as "null" so a missing identifier fails the compare with a readable message.
std::string CountedHex(CountedString s) {
    return s ? Hex(s, CountedStringByteLen(s)) : "null";
}

// Builds the wstring from the counted length, so neither embedded zeros nor a missing terminator
// change the result; "<null>" marks a null pointer.
std::wstring Text(CountedString s) {
    return s ? std::wstring(s, CountedStringLen(s)) : L"<null>";
}

// ---- The family's shared steps ----

TEST(PduFamilyTest, EmptyInputAnswersFalseAndKeepsTheLoadedValue) {
    Ctx ctx;
    CPKIXExtnBasicConstraints bc(nullptr);
    // A value is loaded first so the later empty decode can be shown to leave cA and
    // pathLenConstraint in place.
    ASSERT_EQ(Decode(bc, ctx.get(), "3006 0101ff 020105"), S_OK);
    // encodingLength counts the whole TLV: two header octets plus six content octets gives 8.
    EXPECT_EQ(bc.encodingLength, 8u);
    // A null pointer with zero length is not an error: S_FALSE answers that nothing was decoded.
    EXPECT_EQ(bc.DecodeBytes(ctx.get(), nullptr, 0, 1), S_FALSE);
    EXPECT_EQ(bc.cA, 1);
    EXPECT_EQ(bc.pathLenConstraint, 5);
    EXPECT_EQ(bc.encoding, nullptr); // the copy follows the input
    EXPECT_EQ(bc.encodingLength, 0u);
}

TEST(PduFamilyTest, DecodeWithoutLoadChecksAndKeepsTheCopyOnly) {
    Ctx ctx;
    CPKIXExtnBasicConstraints bc(nullptr);
    ASSERT_EQ(Decode(bc, ctx.get(), "3003 0101ff"), S_OK);
    // With load 0 the empty SEQUENCE is checked and its copy stored, yet cA stays 1 from the
    // earlier load, although loading the empty SEQUENCE would give 0.
    EXPECT_EQ(Decode(bc, ctx.get(), "3000", 0), S_OK);
    EXPECT_EQ(bc.cA, 1);
    EXPECT_EQ(Hex(bc.encoding, bc.encodingLength), "3000");
    // A failed decode keeps the copy of what failed and the members.
    HRESULT hr = Decode(bc, ctx.get(), "3003 0101", 1);
    // Only the upper 16 bits are compared, so any code of that family passes; the SEQUENCE here
    // claims three content octets but only two follow.
    EXPECT_EQ(static_cast<uint32_t>(hr) & 0xFFFF0000u, 0x80780000u);
    EXPECT_EQ(bc.cA, 1);
    EXPECT_EQ(Hex(bc.encoding, bc.encodingLength), "30030101");
}

TEST(PduFamilyTest, FactoriesSetTheApplicationTypeAndRefuseANullPlace) {
    Ctx ctx(g_certificatePduTable);
    // A null place to store the new object is refused with E_INVALIDARG.
    EXPECT_EQ(CPKIXExtnKeyUsage::Create(nullptr, 601, nullptr), E_INVALIDARG);
    CPKIXExtnKeyUsage inPlace(nullptr);
    // An object built directly reports application type 0, while its pdu number is already set by
    // the class; only the factory sets a row's type.
    EXPECT_EQ(inPlace.GetAppType(), 0);
    EXPECT_EQ(inPlace.pdu, 135);

    // Every row of the certificate and CRL tables makes an object of its
    // number that reports the row's application type.
    for (PduRegistryRow* table : {g_certificatePduTable, g_crlPduTable}) {
        Ctx c(table);
        // Each table ends at the first row whose text is null.
        for (PduRegistryRow* row = table; row->text; ++row) {
            iVQPdu* object = nullptr;
            ASSERT_EQ(CreatePduByAppType(c.get(), row->apptype, nullptr, &object), S_OK)
                << row->apptype;
            EXPECT_EQ(object->GetAppType(), row->apptype);
            // The cast relies on every object the factory makes deriving from CVQAsnPduBase.
            EXPECT_EQ(static_cast<CVQAsnPduBase*>(object)->pdu, row->pdu);
            // The caller owns each object the factory returns and deletes it.
            delete object;
        }
    }
}

TEST(PduFamilyTest, EncodeToBytesOfTheKeysGivesTheEncodingBack) {
    Ctx ctx;
    // A toy key, version 0: every INTEGER and the version come back unchanged.
    const std::string key = "301c 020100 020200c1 020103 020107 020111 020113 020105 020107 020101";
    CP1RSAPrivateKey priv(nullptr);
    ASSERT_EQ(Decode(priv, ctx.get(), key), S_OK);
    // version is stored one above the encoded INTEGER: encoded 0 reads as 1, and the multi-prime
    // key below, encoded 1, reads as 2.
    EXPECT_EQ(priv.version, 1);
    EXPECT_EQ(priv.hasOtherPrimeInfos, 0);
    EXPECT_EQ(BufferHex(priv.modulus), "00c1"); // the leading zero octet stays
    uint8_t* der = nullptr;
    uint32_t length = 0;
    // The encoding is allocated through the context and is handed back with FreeAsnEncoding on the
    // same context.
    ASSERT_EQ(priv.EncodeToBytes(ctx.get(), &der, &length), S_OK);
    // Comparing the Hex of both sides ignores the spaces in key, so the re-encoding must match
    // octet for octet, the version included.
    EXPECT_EQ(Hex(der, length), Hex(Unhex(key)));
    FreeAsnEncoding(ctx.get(), der);

    CP1RSAPublicKey pub(nullptr);
    ASSERT_EQ(Decode(pub, ctx.get(), "3008 020300ff01 020103"), S_OK);
    EXPECT_EQ(BufferHex(pub.modulus), "00ff01");
    ASSERT_EQ(pub.EncodeToBytes(ctx.get(), &der, &length), S_OK);
    EXPECT_EQ(Hex(der, length), "3008020300ff01020103");
    FreeAsnEncoding(ctx.get(), der);

    // A two-prime key with otherPrimeInfos (version 1) keeps its version.
    CP1RSAPrivateKey multi(nullptr);
    ASSERT_EQ(Decode(multi, ctx.get(),
                     "3029 020101 020200c1 020103 020107 020111 020113 020105 020107 020101"
                     " 300b 3009 020101 020102 020103"),
              S_OK);
    EXPECT_EQ(multi.version, 2);
    // hasOtherPrimeInfos reports whether the optional trailing SEQUENCE is present.
    EXPECT_EQ(multi.hasOtherPrimeInfos, 1);

    // Decode-only classes write nothing and answer success.
    CPKIXExtnKeyUsage ku(nullptr);
    EXPECT_EQ(ku.FillValue(ctx.get(), &length), S_OK);
}

TEST(PduFamilyTest, AFailedLoadLeavesTheObjectEmpty) {
    Ctx ctx;
    CP8PrivateKeyInfo info(nullptr);
    // rsaEncryption whose key octets are not an RSAPrivateKey.
    HRESULT hr = Decode(info, ctx.get(), "3016 020100 300d06092a864886f70d0101010500 0402 0500");
    EXPECT_EQ(static_cast<uint32_t>(hr) & 0xFFFF0000u, 0x80780000u);
    // A failed load clears every member, including an algorithm that had decoded, so version reads
    // 0 here rather than the 1 that a successful load of an encoded 0 gives.
    EXPECT_EQ(info.version, 0);
    EXPECT_EQ(info.hasRsaPrivateKey, 0);
    EXPECT_EQ(info.privateKeyAlgorithm.algorithmNumber, 0);
    EXPECT_EQ(info.privateKeyAlgorithm.algorithm.bytes, nullptr);
}

// ---- Certificate and CRL extensions ----

TEST(ExtensionPduTest, KeyUsageBits) {
    Ctx ctx;
    struct Case {
        const char* der;
        const char* flags; // digitalSignature .. decipherOnly
    } cases[] = {
        {"03020 5a0", "101000000"},    // last five bits unused
        {"0303078080", "100000001"},   // decipherOnly in the second octet
        {"030100", "000000000"},       // no bits
        {"030201ff", "111111110"},     // every bit of the first octet
        {"030400ff8000", "111111111"}, // further octets are ignored
    };
    // A fresh object for each case, so a flag left over from an earlier case cannot make a later
    // one pass.
    for (const Case& c : cases) {
        CPKIXExtnKeyUsage ku(nullptr);
        ASSERT_EQ(Decode(ku, ctx.get(), c.der), S_OK) << c.der;
        std::string got;
        // The flags are read in the order of the expected string, which is BIT STRING order: bit 0
        // is the top bit of the first content octet. For 030205a0, the octet 05 counts the unused
        // bits and a0 sets bits 0 and 2, giving 101000000.
        for (int32_t f :
             {ku.digitalSignature, ku.nonRepudiation, ku.keyEncipherment, ku.dataEncipherment,
              ku.keyAgreement, ku.keyCertSign, ku.cRLSign, ku.encipherOnly, ku.decipherOnly})
            got += f ? '1' : '0';
        EXPECT_EQ(got, c.flags) << c.der;
    }
}

TEST(ExtensionPduTest, BasicConstraints) {
    Ctx ctx;
    // Cases without a pathLenConstraint expect 0 after the load, and the case with only an INTEGER
    // has no cA, so it reads as false.
    struct Case {
        const char* der;
        int32_t cA, pathLen;
    } cases[] = {
        {"30030101ff", 1, 0}, {"30060101ff020100", 1, 0},   {"3000", 0, 0},
        {"3003020102", 0, 2}, {"30060101ff02017f", 1, 127},
    };
    CPKIXExtnBasicConstraints bc(nullptr); // one object: each load replaces the last
    for (const Case& c : cases) {
        ASSERT_EQ(Decode(bc, ctx.get(), c.der), S_OK) << c.der;
        // cA is compared as a truth value, since any nonzero value counts as set.
        EXPECT_EQ(bc.cA != 0, c.cA != 0) << c.der;
        EXPECT_EQ(bc.pathLenConstraint, c.pathLen) << c.der;
    }
}

TEST(ExtensionPduTest, KeyIdentifiers) {
    Ctx ctx;
    CPKIXExtnAuthorityKeyIdentifier aki(nullptr);
    // The context-specific [0] tag 80 carries the identifier octets directly, four of them here.
    ASSERT_EQ(Decode(aki, ctx.get(), "3006 8004 01020304"), S_OK);
    EXPECT_EQ(aki.hasKeyIdentifier, 1);
    EXPECT_EQ(CountedHex(aki.keyIdentifier), "01020304");
    // Only the issuer and the serial number: no key identifier.
    ASSERT_EQ(Decode(aki, ctx.get(), "3016 a111 a40f 300d310b3009060355040613024652 820101"), S_OK);
    // The reload without a key identifier clears both the flag and the pointer left by the
    // previous load.
    EXPECT_EQ(aki.hasKeyIdentifier, 0);
    EXPECT_EQ(aki.keyIdentifier, nullptr);

    CPKIXExtnSubjectKeyIdentifier ski(nullptr);
    ASSERT_EQ(Decode(ski, ctx.get(), "0403 aabbcc"), S_OK);
    EXPECT_EQ(CountedHex(ski.keyIdentifier), "aabbcc");
    // Reset drops the stored identifier without any decode.
    ski.Reset();
    EXPECT_EQ(ski.keyIdentifier, nullptr);
}

TEST(ExtensionPduTest, ExtendedKeyUsageInEncodingOrder) {
    Ctx ctx;
    CPKIXExtnExtendedKeyUsage eku(nullptr);
    ASSERT_EQ(Decode(eku, ctx.get(), "3014 06082b06010505070301 06082b06010505070302"), S_OK);
    ASSERT_EQ(eku.keyPurposes.size(), 2u);
    EXPECT_STREQ(eku.keyPurposes[0]->dotted, L"1.3.6.1.5.5.7.3.1");
    EXPECT_STREQ(eku.keyPurposes[1]->dotted, L"1.3.6.1.5.5.7.3.2");
    // The second load replaces the list instead of appending to it, so one purpose is left.
    ASSERT_EQ(Decode(eku, ctx.get(), "300a 06082b06010505070304"), S_OK);
    ASSERT_EQ(eku.keyPurposes.size(), 1u);
    EXPECT_STREQ(eku.keyPurposes[0]->dotted, L"1.3.6.1.5.5.7.3.4");
    // An empty list breaks SIZE (1..MAX).
    EXPECT_FAILED(Decode(eku, ctx.get(), "3000"));
}

TEST(ExtensionPduTest, CrlExtensions) {
    Ctx ctx;
    CPKIXExtnCRLReason reason(nullptr);
    // A fresh object already holds 650, the same value that Reset restores and that an encoded 0
    // maps to.
    EXPECT_EQ(reason.reason, 650);
    struct {
        const char* der;
        int32_t code;
    } reasons[] = {{"0a0101", 651}, {"0a0108", 658}, {"0a0100", 650}, {"0a010a", 660}};
    // Each case expects 650 plus the content octet of the ENUMERATED value; for example, 0a010a
    // gives 660.
    for (const auto& c : reasons) {
        ASSERT_EQ(Decode(reason, ctx.get(), c.der), S_OK);
        EXPECT_EQ(reason.reason, c.code) << c.der;
    }
    reason.Reset();
    EXPECT_EQ(reason.reason, 650);

    CPKIXExtnIssuingDistPoint idp(nullptr);
    ASSERT_EQ(Decode(idp, ctx.get(), "3003 8401ff"), S_OK);
    EXPECT_EQ(idp.indirectCRL, 1);
    ASSERT_EQ(Decode(idp, ctx.get(), "3003 8101ff"), S_OK); // onlyContainsUserCerts only
    // indirectCRL is cleared on reload when its [4] field is absent, not kept from the previous
    // load.
    EXPECT_EQ(idp.indirectCRL, 0);
    ASSERT_EQ(Decode(idp, ctx.get(), "301a a012a010860e687474703a2f2f782f632e63726c 8201ff 8401ff"),
              S_OK);
    // The [4] flag is still found when a distribution point and another flag come before it.
    EXPECT_EQ(idp.indirectCRL, 1);

    // Two directory names: the DER of the first Name stays.
    const std::string first = "300d310b3009060355040613024652";
    const std::string second = "300d310b3009060355040613024445";
    CPKIXExtnCertIssuer issuer(nullptr);
    ASSERT_EQ(Decode(issuer, ctx.get(), "3022 a40f" + first + " a40f" + second), S_OK);
    // issuer holds the Name's own DER, without the a40f wrapper around it.
    EXPECT_EQ(BufferHex(issuer.issuer), Hex(Unhex(first)));
    ASSERT_EQ(Decode(issuer, ctx.get(), "3011 a40f" + second), S_OK);
    // A reload with a single name replaces the buffer that held the first name.
    EXPECT_EQ(BufferHex(issuer.issuer), Hex(Unhex(second)));
}

TEST(ExtensionPduTest, PresenceOnlyExtensionsDecodeOrFail) {
    Ctx ctx;
    struct Case {
        int32_t apptype;
        const char* good;
        const char* bad;
    } cases[] = {
        // certificatePolicies: anyPolicy with a CPS pointer
        {606, "3019 3017 0604551d2000 300f 300d 06082b06010505070201 1601 78", "3000"},
        {605, "300f a00d 300b 8209 6578616d706c652e6f", "3003 a000"},    // nameConstraints
        {607, "3006 800100 810101", "3003 820100"},                      // policyConstraints
        {608, "300c 300a 06032a0304 06032a0305", "300a 300806032a0304"}, // policyMappings
        {609, "020102", "0400"},                                         // inhibitAnyPolicy
    };
    // The objects come from the certificate table by application type, so each case reaches its
    // class without naming it.
    Ctx cert(g_certificatePduTable);
    for (const Case& c : cases) {
        iVQPdu* object = nullptr;
        ASSERT_EQ(CreatePduByAppType(cert.get(), c.apptype, nullptr, &object), S_OK);
        EXPECT_EQ(Decode(*object, cert.get(), c.good), S_OK) << c.apptype;
        // Each bad input must fail with a code of the family checked below, whatever the cause of
        // the failure.
        HRESULT hr = Decode(*object, cert.get(), c.bad);
        EXPECT_EQ(static_cast<uint32_t>(hr) & 0xFFFF0000u, 0x80780000u) << c.apptype;
        delete object;
    }
}

// ---- Algorithm identifiers and keys ----

const char* kSha1Rsa = "06092a864886f70d010105";
// Whole encoded OBJECT IDENTIFIERs, tag and length included, so Seq can wrap them as they are.
const char* kSha256Rsa = "06092a864886f70d01010b";
const char* kPbe3Des = "060a2a864886f70d010c0103";

// Wraps the body in a SEQUENCE header with a single length octet, so it only holds for bodies
// under 128 octets; for example, an 11-octet OID plus 0500 is 13 octets and gets the header 300d.
std::string Seq(const std::string& body) {
    Bytes b = Unhex(body);
    char head[8];
    snprintf(head, sizeof head, "30%02x", static_cast<unsigned>(b.size()));
    return head + Hex(b);
}

TEST(AlgorithmPduTest, ParametersByAlgorithm) {
    // number and parametersType are what the identifier reports, raw is the hex of any parameters
    // kept undecoded, and traces is how many lines reach CollectOut.
    struct Case {
        const char* name;
        PduRegistryRow* table;
        std::string der;
        HRESULT result;
        int32_t number, parametersType;
        const char* raw;
        int traces;
    } cases[] = {
        {"sha1WithRSA NULL", g_emptyPduTable, Seq(std::string(kSha1Rsa) + "0500"), S_OK, 110, 200,
         "", 0},
        {"sha1WithRSA absent", g_emptyPduTable, Seq(kSha1Rsa), S_OK, 110, 200, "", 0},
        {"sha1WithRSA octets", g_emptyPduTable, Seq(std::string(kSha1Rsa) + "0400"), S_OK, 110, 0,
         "0400", 1},
        {"sha256WithRSA NULL", g_emptyPduTable, Seq(std::string(kSha256Rsa) + "0500"), S_OK, 0, 0,
         "0500", 0},
        {"sha256WithRSA absent", g_emptyPduTable, Seq(kSha256Rsa), S_OK, 0, 200, "", 0},
        {"PBE absent", g_emptyPduTable, Seq(kPbe3Des), S_OK, 103, 200, "", 1},
        {"PBE without a row", g_emptyPduTable,
         Seq(std::string(kPbe3Des) + "300e04080102030405060708020208 00"), E_NOTIMPL, 0, 200, "",
         1},
    };
    // sha1WithRSA gets number 110 and accepts NULL or absent parameters, while octets in their
    // place are kept raw with one trace; sha256WithRSA reports number 0 and keeps its NULL raw;
    // PBE with parameters but no registry row answers E_NOTIMPL.
    for (const Case& c : cases) {
        Ctx ctx(c.table);
        CollectOut out;
        // The identifier writes its traces to out, which is what the traces count checks.
        CP1AlgorithmIdentifier alg(&out);
        EXPECT_EQ(Decode(alg, ctx.get(), c.der), c.result) << c.name;
        EXPECT_EQ(alg.algorithmNumber, c.number) << c.name;
        EXPECT_EQ(alg.parametersType, c.parametersType) << c.name;
        EXPECT_EQ(BufferHex(alg.rawParameters), c.raw) << c.name;
        EXPECT_EQ(static_cast<int>(out.lines.size()), c.traces) << c.name;
        // No case here builds a parameter object, since the empty table has no row for one.
        EXPECT_EQ(alg.parameterObject, nullptr) << c.name;
    }
}

TEST(AlgorithmPduTest, PbeParametersThroughThePkcs12Table) {
    Ctx ctx(g_pkcs12PduTable);
    CollectOut out;
    CP1AlgorithmIdentifier alg(&out);
    // The PKCS#12 table has a row for the PBE parameters, so they decode into an object whose
    // type, 201, also becomes parametersType.
    ASSERT_EQ(
        Decode(alg, ctx.get(), Seq(std::string(kPbe3Des) + "300e040801020304050607080202 0800")),
        S_OK);
    EXPECT_EQ(alg.algorithmNumber, 103);
    EXPECT_EQ(alg.parametersType, 201);
    EXPECT_STREQ(alg.algorithm.dotted, L"1.2.840.113549.1.12.1.3");
    ASSERT_NE(alg.parameterObject, nullptr);
    // parameterObject is typed as the base class; this cast relies on the PKCS#12 row for this
    // algorithm.
    auto* pbe = static_cast<CP5PbeParameters*>(alg.parameterObject);
    EXPECT_EQ(BufferHex(pbe->salt), "0102030405060708");
    // The INTEGER 0202 0800 has two content octets, and 0x0800 is 2048.
    EXPECT_EQ(pbe->iterationCount, 2048);
    EXPECT_EQ(pbe->GetAppType(), 201);
    // A successful parameter decode writes no trace.
    EXPECT_TRUE(out.lines.empty());
    // Missing parameters: traced, not an error.
    ASSERT_EQ(Decode(alg, ctx.get(), Seq(kPbe3Des)), S_OK);
    // After the reload the earlier parameter object is gone, and type 200 marks that no parameters
    // are present.
    EXPECT_EQ(alg.parametersType, 200);
    EXPECT_EQ(alg.parameterObject, nullptr);
    ASSERT_EQ(out.lines.size(), 1u);
    // The trace names the algorithm and its dotted OID.
    EXPECT_EQ(out.lines[0], L"Missing algorithm parameters for algo PBE-SHA1-DES3-CBC "
                            L"[1.2.840.113549.1.12.1.3]");
    // Parameters that are no PBEParameter fail and reset the identifier.
    EXPECT_FAILED(Decode(alg, ctx.get(), Seq(std::string(kPbe3Des) + "0500")));
    // After the failed parameter decode the whole identifier is reset, OID text included, not only
    // its parameters.
    EXPECT_EQ(alg.algorithmNumber, 0);
    EXPECT_EQ(alg.algorithm.dotted, nullptr);
}

TEST(AlgorithmPduTest, PrivateKeyInfoByAlgorithm) {
    Ctx ctx;
    const std::string rsaKey =
        "301c 020100 020200c1 020103 020107 020111 020113 020105 020107 020101";
    const std::string rsaAlg = "300d 06092a864886f70d0101010500";
    Bytes key = Unhex(rsaKey);
    // The OCTET STRING length is one octet taken from the key's size: 30 octets gives 041e.
    std::string info =
        Seq("020100" + rsaAlg + "04" + Hex(Bytes{static_cast<uint8_t>(key.size())}) + Hex(key));
    CP8PrivateKeyInfo pki(nullptr);
    ASSERT_EQ(Decode(pki, ctx.get(), info), S_OK);
    EXPECT_EQ(pki.version, 1);
    EXPECT_EQ(pki.hasRsaPrivateKey, 1);
    EXPECT_EQ(pki.hasAttributes, 0);
    // When the key octets parse as an RSAPrivateKey, privateKey is left empty and the parsed key
    // is held in rsaPrivateKey.
    EXPECT_EQ(pki.privateKey.length, 0u);
    EXPECT_EQ(BufferHex(pki.rsaPrivateKey.prime1), "11");
    // The pdu numbers of the embedded members are set by their classes.
    EXPECT_EQ(pki.privateKeyAlgorithm.pdu, 399);
    EXPECT_EQ(pki.rsaPrivateKey.pdu, 185);

    // Ed25519 with attributes: the octets are kept as they are.
    ASSERT_EQ(Decode(pki, ctx.get(),
                     "301e 020100 3005 06032b6570 0404 01020304 a00c 300a 06032a0304 3103 020101"),
              S_OK);
    // The second load clears the RSA members from the first, so a reused object shows no stale
    // modulus.
    EXPECT_EQ(pki.hasRsaPrivateKey, 0);
    EXPECT_EQ(pki.hasAttributes, 1);
    EXPECT_EQ(BufferHex(pki.privateKey), "01020304");
    EXPECT_EQ(pki.rsaPrivateKey.modulus.length, 0u);
    // An algorithm with nothing after its OID also gives 200 here.
    EXPECT_EQ(pki.privateKeyAlgorithm.parametersType, 200);
}

TEST(AlgorithmPduTest, EncryptedPrivateKeyInfoLeavesThePlainKeyToItsUser) {
    Ctx ctx(g_pkcs12PduTable);
    iVQPdu* object = nullptr;
    // Application type 401 is looked up in the PKCS#12 table, which makes the encrypted key info
    // class.
    ASSERT_EQ(CreatePduByAppType(ctx.get(), 401, nullptr, &object), S_OK);
    auto* epki = static_cast<CP8EncryptedPrivateKeyInfo*>(object);
    ASSERT_EQ(Decode(*epki, ctx.get(),
                     Seq(Seq(std::string(kPbe3Des) + "300e040801020304050607080202 0800") +
                         "0404 deadbeef")),
              S_OK);
    EXPECT_EQ(BufferHex(epki->encryptedData), "deadbeef");
    EXPECT_EQ(epki->encryptionAlgorithm.algorithmNumber, 103);
    // The encrypted octets are kept as given, and hasPrivateKeyInfo stays 0 after this decode.
    EXPECT_EQ(epki->hasPrivateKeyInfo, 0);
    EXPECT_EQ(epki->GetAppType(), 401);
    delete object;
}

// ---- Directory strings ----

TEST(StringPduTest, TextsOfEveryKind) {
    Ctx ctx;
    // pdu selects the class, and with it the string kinds and bounds it accepts.
    struct Case {
        int32_t pdu;
        const char* der;
        std::wstring text; // empty with ok false: fails to decode
        bool ok;
    } cases[] = {
        {63, "13024652", L"FR", true},
        {63, "1303465241", L"", false}, // three characters
        {63, "13023132", L"12", true},  // a serialNumber of two
        {67, "1600", L"", true},        // empty, not null
        {67, "1603612e62", L"a.b", true},
        {56, "1e06004100e90042", L"A\u00e9B", true},
        {56, "1c08000000410001f600", std::wstring(L"A") + wchar_t(0x1F600), true},
        {56, "0c0443c3a94b", L"C\u00e9K", true},
        {56, "1403c3a9e9", L"\u00c3\u00a9\u00e9", true}, // teletex: ISO-8859-1
        {55, "1303616263", L"abc", true},
        {56, "1600", L"", false}, // IA5 is no DirectoryString alternative
    };
    // The cases cover BMPString as big-endian two-octet units, UniversalString as four-octet units
    // reaching past U+FFFF, UTF8String and teletex, each converted to wide text.
    for (const Case& c : cases) {
        Ctx cert(g_certificatePduTable);
        iVQPdu* object = nullptr;
        // CreatePduByNumber takes the pdu number itself, not an application type, and its last
        // argument is passed as null.
        ASSERT_EQ(CreatePduByNumber(cert.get(), c.pdu, nullptr, &object, nullptr), S_OK);
        HRESULT hr = Decode(*object, cert.get(), c.der);
        // The cast chosen follows the pdu number, so the case table may only use these four
        // numbers.
        CountedString text = c.pdu == 63   ? static_cast<CBaseStringTabChar*>(object)->text
                             : c.pdu == 67 ? static_cast<CBaseStringIA5*>(object)->text
                             : c.pdu == 55 ? static_cast<CBaseStringDS3*>(object)->text
                                           : static_cast<CBaseStringDS4*>(object)->text;
        if (c.ok) {
            EXPECT_EQ(hr, S_OK) << c.der;
            ASSERT_NE(text, nullptr) << c.der;
            EXPECT_EQ(Text(text), c.text) << c.der;
        } else {
            EXPECT_FAILED(hr) << c.der;
            // A failed decode on a fresh object leaves text null.
            EXPECT_EQ(text, nullptr) << c.der;
        }
        delete object;
    }
}

TEST(StringPduTest, CommonNameBoundAndReplacement) {
    Ctx ctx;
    CBaseStringDS4 cn(nullptr);
    std::string text64(64, 'x');
    // The length 0x40 is 64 characters, which this type accepts; 0x41 is 65, one too many.
    ASSERT_EQ(Decode(cn, ctx.get(), "1340" + Hex(text64)), S_OK);
    EXPECT_EQ(CountedStringLen(cn.text), 64u);
    EXPECT_FAILED(Decode(cn, ctx.get(), "1341" + Hex(text64 + "y")));
    EXPECT_EQ(CountedStringLen(cn.text), 64u); // the decode failed before any load
    // An X520name has no such bound.
    CBaseStringDS3 name(nullptr);
    ASSERT_EQ(Decode(name, ctx.get(), "1341" + Hex(text64 + "y")), S_OK);
    EXPECT_EQ(CountedStringLen(name.text), 65u);
    ASSERT_EQ(Decode(name, ctx.get(), "0c026f6b"), S_OK);
    // A UTF8String reload replaces the earlier PrintableString text.
    EXPECT_EQ(Text(name.text), L"ok");
    name.Reset();
    EXPECT_EQ(name.text, nullptr);
}

TEST(StringPduTest, TeletexReadsAsLatin1UnderAnyLocale) {
    Ctx ctx;
    // Passing nullptr only queries the locale; its name is copied into restore before any change,
    // since a later setlocale call may overwrite the returned string.
    const char* saved = setlocale(LC_CTYPE, nullptr);
    std::string restore = saved ? saved : "C";
    for (const char* locale : {"C", "C.UTF-8"}) {
        // A locale the system lacks is skipped rather than failed.
        if (!setlocale(LC_CTYPE, locale))
            continue;
        CBaseStringDS4 cn(nullptr);
        ASSERT_EQ(Decode(cn, ctx.get(), "140a 4dfc6c6c6572204fdf20"), S_OK) << locale;
        // The octets fc and df must become U+00FC and U+00DF whatever the locale's multibyte rules
        // are.
        EXPECT_EQ(Text(cn.text), L"M\u00fcller O\u00df ") << locale;
    }
    // Puts back the LC_CTYPE locale that was in force before the test.
    setlocale(LC_CTYPE, restore.c_str());
}

// ---- Octet strings and unknown open types ----

TEST(OctetPduTest, OctetStringValues) {
    Ctx ctx(g_pkcs12PduTable);
    CX509Binary cert(nullptr);
    // value holds the OCTET STRING content, which is itself DER here but is kept undecoded.
    ASSERT_EQ(Decode(cert, ctx.get(), "0406 3004 02020102"), S_OK);
    EXPECT_EQ(BufferHex(cert.value), "300402020102");
    // An empty OCTET STRING gives a zero-length value.
    ASSERT_EQ(Decode(cert, ctx.get(), "0400"), S_OK);
    EXPECT_EQ(cert.value.length, 0u);
    EXPECT_EQ(cert.pdu, 415);

    iVQPdu* object = nullptr;
    // Application type 518 from the PKCS#12 table yields the local key id class.
    ASSERT_EQ(CreatePduByAppType(ctx.get(), 518, nullptr, &object), S_OK);
    ASSERT_EQ(Decode(*object, ctx.get(), "040101"), S_OK);
    EXPECT_EQ(BufferHex(static_cast<CP9LocalKeyId*>(object)->value), "01");
    EXPECT_EQ(object->GetAppType(), 518);
    delete object;
}

TEST(OctetPduTest, UnknownOpenTypeKeepsTheBytes) {
    Ctx ctx;
    CVQUnknownOpenType unknown(nullptr);
    Bytes five = Unhex("0403010203");
    for (int32_t pdu : {0, 68, 9999}) {
        // The record's fields are, in order, the pdu number, the length, the pointer and a fourth
        // field left null; the pdu number does not change what the holder keeps.
        AsnOpenType record = {pdu, five.size(), five.data(), nullptr};
        // pdu & 1 varies the load flag: 0 and 68 pass 0 and 9999 passes 1, and the bytes are kept
        // either way.
        ASSERT_EQ(unknown.DecodeOpenType(ctx.get(), &record, pdu & 1), S_OK);
        EXPECT_EQ(BufferHex(unknown.encoding), "0403010203");
    }
    AsnOpenType empty = {0, 0, nullptr, nullptr};
    // An empty record succeeds and leaves a zero-length encoding.
    ASSERT_EQ(unknown.DecodeOpenType(ctx.get(), &empty, 1), S_OK);
    EXPECT_EQ(unknown.encoding.length, 0u);
    uint8_t* der = nullptr;
    uint32_t length = 0;
    // The holder only accepts open-type records; each path that works from bytes answers
    // E_UNEXPECTED.
    EXPECT_EQ(unknown.EncodeToBytes(ctx.get(), &der, &length), E_UNEXPECTED);
    EXPECT_EQ(unknown.DecodeBytes(ctx.get(), five.data(), 5, 1), E_UNEXPECTED);
    EXPECT_EQ(unknown.LoadValue(ctx.get(), five.data()), E_UNEXPECTED);
    // SetAppType has no effect here: the type stays 0.
    unknown.SetAppType(517);
    EXPECT_EQ(unknown.GetAppType(), 0);
}

TEST(OctetPduTest, ValuesChosenByOid) {
    struct Case {
        PduRegistryRow* table;
        const char* oid; // content octets
        const char* der;
        HRESULT result;
        int32_t apptype; // -1: the unknown-type holder
    } cases[] = {
        {g_certificatePduTable, "551d0f", "030205a0", S_OK, 601},
        {g_certificatePduTable, "551d0f", "0402a000", static_cast<HRESULT>(0x80780002), 0},
        {g_certificatePduTable, "2a030405", "0c024869", S_OK, -1}, // no row
    };
    // In the second case the key usage OID comes with an OCTET STRING in place of a BIT STRING, so
    // it must fail with 0x80780002 and give no object; in the third case the OID is in no row, so
    // the bytes go to the unknown-type holder.
    for (const Case& c : cases) {
        Ctx ctx(c.table);
        Bytes oidBytes = Unhex(c.oid), der = Unhex(c.der);
        OidValue oid;
        // Each OidValue is set up with InitOidValue before SetOidValueFromBytes and released with
        // ClearOidValue at the end of its case.
        InitOidValue(&oid);
        ASSERT_EQ(SetOidValueFromBytes(&oid, ctx.get(), oidBytes.data(), oidBytes.size()), S_OK);
        iVQPdu* object = nullptr;
        // apptype is seeded with a value no case expects, so an expected 0 or 601 proves that the
        // call wrote it.
        int32_t apptype = 12345;
        HRESULT hr =
            DecodeValueByOid(ctx.get(), &oid, der.data(), static_cast<uint32_t>(der.size()),
                             nullptr, &object, &apptype);
        EXPECT_EQ(hr, c.result) << c.der;
        if (FAILED(hr)) {
            // On failure the out pointer stays null, so the delete below does nothing.
            EXPECT_EQ(object, nullptr);
        } else if (c.apptype < 0) {
            auto* unknown = dynamic_cast<CVQUnknownOpenType*>(object);
            ASSERT_NE(unknown, nullptr) << c.der;
            EXPECT_EQ(apptype, 0);
            EXPECT_EQ(BufferHex(unknown->encoding), c.der);
            // typeOid carries the same dotted text as the OID that was looked up.
            EXPECT_STREQ(unknown->typeOid.dotted, oid.dotted);
        } else {
            EXPECT_EQ(apptype, c.apptype);
            EXPECT_EQ(object->GetAppType(), c.apptype);
            // 030205a0 sets keyEncipherment, as in the key usage table above.
            EXPECT_EQ(dynamic_cast<CPKIXExtnKeyUsage*>(object)->keyEncipherment, 1);
        }
        delete object;
        ClearOidValue(&oid);
    }
}

} // namespace
