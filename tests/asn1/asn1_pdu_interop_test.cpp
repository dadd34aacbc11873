// The PDU classes against outside producers and readers: certificates and CRLs
// made by `openssl req -addext`, `openssl ca` and python3-cryptography's
// builders, keys made by `openssl genrsa`, `openssl pkcs8` and `openssl
// genpkey`, and directory strings of every kind; what our classes hold is
// compared with asn1crypto's reading of the same bytes.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "asn1/asncontext.h"
#include "asn1/internal/tlv.h"
#include "asn1/pduregistry.h"
#include "asn1/pkcspdus.h"
#include "asn1/pkixextensions.h"
#include "asn1/stringpdus.h"
#include "asn1/vqpdu.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

using vyntest::Bytes;
using vyntest::Hex;

// Path to the python oracle for this file. Its modes read, build, key and strings are each used
// below.
const char* kOracle = VYN_SOURCE_DIR "/tests/asn1/pdu_oracle.py";

// Requires an executable interpreter that can import both modules. Every OutsideFixtures test
// skips without it.
bool HaveOracle() {
    return access(vyntest::kPython, X_OK) == 0 &&
           vyntest::RunProgram({vyntest::kPython, "-c", "import asn1crypto, cryptography"})
                   .exitCode == 0;
}

// openssl with its progress output on standard error silenced.
bool Openssl(const std::vector<std::string>& args) {
    // Runs openssl through sh so standard error goes to /dev/null. "openssl" becomes $0 and the
    // arguments become $@. exec makes the exit status openssl's own, so true means openssl
    // succeeded.
    std::vector<std::string> argv = {"sh", "-c", "exec openssl \"$@\" 2>/dev/null", "openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return vyntest::RunProgram(argv).exitCode == 0;
}

// Splits on newlines and drops empty lines, so a trailing newline adds no entry.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// The mode comes first, arg follows only when it is not empty, and input goes to standard input. A
// nonzero exit is a non-fatal failure, and the lines are still returned.
std::vector<std::string> Oracle(const std::string& mode, const std::string& arg,
                                const std::string& input = "") {
    std::vector<std::string> argv = {vyntest::kPython, kOracle, mode};
    if (!arg.empty())
        argv.push_back(arg);
    auto r = vyntest::RunProgram(argv, input);
    EXPECT_EQ(r.exitCode, 0) << mode << " " << arg;
    return Lines(r.output);
}

// Opens a context over the shared specification and the given registry row table. That table
// decides what the Create factories can make. An open failure is recorded without aborting
// construction.
class Ctx {
public:
    explicit Ctx(PduRegistryRow* rows) {
        EXPECT_EQ(OpenAsnContext(holder_.get(), VynAsnSpecification(), rows, 0), S_OK);
    }
    AsnContext* get() { return holder_.get(); }

private:
    AsnContextHolder holder_;
};

std::string BufferHex(const ByteBuffer& b) {
    return Hex(b.data, static_cast<size_t>(b.length));
}

// ---- Extensions ----

struct FoundExtension {
    Bytes oid; // content octets
    // True only when the BOOLEAN child is present and its first content octet is nonzero.
    bool critical;
    Bytes value;
};

// Narrows each wide character to char, which leaves the dotted digits intact. A null dotted
// pointer yields an empty string.
std::string DottedText(const OidValue& oid) {
    std::string text;
    for (const WCHAR* p = oid.dotted; p && *p; ++p)
        text += static_cast<char>(*p);
    return text;
}

// Every SEQUENCE { OID 2.5.29.x, [BOOLEAN], OCTET STRING } of the DER, in order.
void FindExtensions(const uint8_t* p, const uint8_t* end, std::vector<FoundExtension>& out) {
    while (p < end) {
        AsnTlv tlv;
        // A TLV read error ends this level of the search quietly, keeping the extensions already
        // found.
        if (AsnReadTlv(p, end, 64, &tlv) != 0)
            return;
        // Primitive TLVs are stepped over. Only constructed ones are opened and their direct
        // children read, and a failed child read ends the child list early.
        if (tlv.constructed) {
            std::vector<AsnTlv> kids;
            for (const uint8_t* q = tlv.content; q < tlv.content + tlv.contentLength;) {
                AsnTlv kid;
                if (AsnReadTlv(q, tlv.content + tlv.contentLength, 64, &kid) != 0)
                    break;
                kids.push_back(kid);
                q += kid.totalLength;
            }
            // Universal tags 16, 6, 4 and 1 are SEQUENCE, OBJECT IDENTIFIER, OCTET STRING and
            // BOOLEAN. A middle child must be a BOOLEAN, so a two-child SEQUENCE of OID and OCTET
            // STRING matches as non-critical.
            bool isExtension = tlv.tag == 16 && (kids.size() == 2 || kids.size() == 3) &&
                               kids[0].tag == 6 && kids[0].contentLength >= 2 &&
                               kids[0].content[0] == 0x55 && kids[0].content[1] == 0x1D &&
                               kids.back().tag == 4 && (kids.size() == 2 || kids[1].tag == 1);
            // A matched extension is recorded and not searched further. The value keeps only the
            // OCTET STRING's content octets.
            if (isExtension) {
                const AsnTlv& v = kids.back();
                out.push_back({Bytes(kids[0].content, kids[0].content + kids[0].contentLength),
                               kids.size() == 3 && kids[1].content[0] != 0,
                               Bytes(v.content, v.content + v.contentLength)});
            } else {
                // Anything else that is constructed is searched recursively, so extensions are
                // found at any depth, in document order.
                FindExtensions(tlv.content, tlv.content + tlv.contentLength, out);
            }
        }
        p += tlv.totalLength;
    }
}

// apptype is what CreatePduByOid reported. Each known value picks the class to cast to and a line
// in the oracle's format. Any other value prints only PRESENT.
std::string Members(iVQPdu* object, int32_t apptype) {
    char line[64];
    switch (apptype) {
    case 600: {
        auto* bc = static_cast<CPKIXExtnBasicConstraints*>(object);
        snprintf(line, sizeof line, "BC %d %d", bc->cA ? 1 : 0, bc->pathLenConstraint);
        return line;
    }
    case 601: {
        auto* ku = static_cast<CPKIXExtnKeyUsage*>(object);
        // Prints nine flags in fixed order, one digit each: digitalSignature and keyCertSign alone
        // give "KU 100001000".
        std::string s = "KU ";
        for (int32_t f :
             {ku->digitalSignature, ku->nonRepudiation, ku->keyEncipherment, ku->dataEncipherment,
              ku->keyAgreement, ku->keyCertSign, ku->cRLSign, ku->encipherOnly, ku->decipherOnly})
            s += f ? '1' : '0';
        return s;
    }
    case 602: {
        auto* aki = static_cast<CPKIXExtnAuthorityKeyIdentifier*>(object);
        // Prints the hasKeyIdentifier flag first, then the identifier in hex, or "-" when there is
        // no identifier.
        return std::string("AKI ") + (aki->hasKeyIdentifier ? "1 " : "0 ") +
               (aki->keyIdentifier
                    ? Hex(aki->keyIdentifier, CountedStringByteLen(aki->keyIdentifier))
                    : "-");
    }
    case 603: {
        auto* ski = static_cast<CPKIXExtnSubjectKeyIdentifier*>(object);
        return "SKI " + Hex(ski->keyIdentifier, CountedStringByteLen(ski->keyIdentifier));
    }
    case 604: {
        std::string s = "EKU ";
        for (OidValue* oid : static_cast<CPKIXExtnExtendedKeyUsage*>(object)->keyPurposes) {
            // A comma goes before every purpose but the first, since s grows past "EKU " only once
            // one is added. Two purposes give "EKU 1.2.3,1.2.4".
            if (s.size() > 4)
                s += ',';
            for (const WCHAR* p = oid->dotted; *p; ++p)
                s += static_cast<char>(*p);
        }
        return s;
    }
    case 611:
        return "IDP " +
               std::to_string(static_cast<CPKIXExtnIssuingDistPoint*>(object)->indirectCRL);
    case 612:
        return "REASON " + std::to_string(static_cast<CPKIXExtnCRLReason*>(object)->reason);
    case 613:
        return "CI " + BufferHex(static_cast<CPKIXExtnCertIssuer*>(object)->issuer);
    default:
        return "PRESENT";
    }
}

// Our reading of every extension of the DER in the oracle's line format:
// through the table's row (CreatePduByOid, then DecodeBytes with load), or
// "NOROW" where the table has none.
std::vector<std::string> OurExtensions(const Bytes& der, PduRegistryRow* table) {
    std::vector<FoundExtension> found;
    FindExtensions(der.data(), der.data() + der.size(), found);
    // Opens one context per call over the given table, so certificate rows and CRL rows are looked
    // up separately.
    Ctx ctx(table);
    std::vector<std::string> lines;
    for (const FoundExtension& ext : found) {
        OidValue oid;
        InitOidValue(&oid);
        EXPECT_EQ(SetOidValueFromBytes(&oid, ctx.get(), ext.oid.data(), ext.oid.size()), S_OK);
        std::string line = "EXT " + DottedText(oid) + (ext.critical ? " 1 " : " 0 ");
        iVQPdu* object = nullptr;
        int32_t apptype = 0;
        HRESULT hr = CreatePduByOid(ctx.get(), &oid, nullptr, &object, &apptype);
        // E_NOTIMPL means the table has no row for this OID. Other create failures print CREATE
        // FAILED, and a failed decode prints FAILED.
        if (hr == E_NOTIMPL) {
            line += "NOROW";
        } else if (SUCCEEDED(hr)) {
            hr = object->DecodeBytes(ctx.get(), ext.value.data(),
                                     static_cast<uint32_t>(ext.value.size()), 1);
            line += SUCCEEDED(hr) ? Members(object, apptype) : "FAILED";
            // The created object is owned here and deleted once its members are printed.
            delete object;
        } else {
            line += "CREATE FAILED";
        }
        ClearOidValue(&oid);
        lines.push_back(line);
    }
    return lines;
}

// The oracle's lines with those of extensions that the table has no row for
// marked as ours are.
std::vector<std::string> Expected(const std::vector<std::string>& oracle,
                                  const std::vector<std::string>& ours) {
    // Only lines where ours ends in NOROW are rewritten. Every other line must match the oracle
    // unchanged, and extra lines on either side stay as they are.
    std::vector<std::string> expected = oracle;
    for (size_t i = 0; i < expected.size() && i < ours.size(); ++i) {
        if (ours[i].size() < 5 || ours[i].compare(ours[i].size() - 5, 5, "NOROW") != 0)
            continue;
        size_t third = expected[i].find(' ', expected[i].find(' ', 4) + 1); // after the flag
        expected[i] = expected[i].substr(0, third) + " NOROW";
    }
    return expected;
}

class OutsideFixtures : public ::testing::Test {
protected:
    // Each test gets a fresh dir_, so files such as ca.pem and the ca directory never exist
    // beforehand.
    void SetUp() override {
        if (!HaveOracle())
            GTEST_SKIP() << "python3-asn1crypto or python3-cryptography is not installed";
        if (!vyntest::HaveProgram("openssl"))
            GTEST_SKIP() << "openssl is not installed";
    }
    std::string Path(const std::string& name) { return dir_.file(name); }
    vyntest::TempDir dir_;
};

void CompareExtensions(const std::string& path, PduRegistryRow* table, size_t atLeast) {
    Bytes der = vyntest::ReadFileBytes(path);
    ASSERT_FALSE(der.empty()) << path;
    std::vector<std::string> oracle = Oracle("read", path);
    std::vector<std::string> ours = OurExtensions(der, table);
    // atLeast is checked against the oracle's line count, so a fixture with too few extensions
    // fails instead of passing with little compared.
    ASSERT_GE(oracle.size(), atLeast) << path;
    // Ours is compared with the oracle lines adjusted by ours itself. A missing row excuses only
    // the member text, never the OID, the flag or the position.
    EXPECT_EQ(ours, Expected(oracle, ours)) << path;
}

TEST_F(OutsideFixtures, ExtensionsOfOpensslCertificatesAndCrls) {
    // Every certificate extension, some critical; the subject's strings as
    // openssl's default mask chooses them (T61String for Latin-1 text, BMPString
    // beyond it).
    std::string reqConfig = dir_.write("req.cnf", "[req]\ndistinguished_name = dn\n"
                                                  "string_mask = default\nutf8 = yes\n"
                                                  "prompt = no\n[dn]\nCN = M\xc3\xbcller "
                                                  "Stra\xc3\x9f"
                                                  "e\nO = \xce\x95\xce\xbb\xce\xbb"
                                                  "\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac\n"
                                                  "C = DE\n");
    // Makes a self-signed CA valid for 30 days, with the subject from reqConfig and the extensions
    // given one by one, some of them critical.
    ASSERT_TRUE(
        Openssl({"req",
                 "-x509",
                 "-newkey",
                 "rsa:2048",
                 "-nodes",
                 "-keyout",
                 Path("ca.key"),
                 "-out",
                 Path("ca.pem"),
                 "-days",
                 "30",
                 "-config",
                 reqConfig,
                 "-addext",
                 "basicConstraints=critical,CA:TRUE,pathlen:1",
                 "-addext",
                 "keyUsage=digitalSignature,keyAgreement,keyCertSign,cRLSign,decipherOnly",
                 "-addext",
                 "extendedKeyUsage=critical,serverAuth,codeSigning,1.2.3.4.5",
                 "-addext",
                 "subjectKeyIdentifier=hash",
                 "-addext",
                 "authorityKeyIdentifier=keyid:always,issuer:always",
                 "-addext",
                 "nameConstraints=permitted;DNS:example.org,excluded;IP:192.168.0.0/255.255.0.0",
                 "-addext",
                 "certificatePolicies=critical,1.2.3.4,2.5.29.32.0",
                 "-addext",
                 "policyConstraints=requireExplicitPolicy:1",
                 "-addext",
                 "inhibitAnyPolicy=critical,3",
                 "-addext",
                 "policyMappings=1.2.3.4:1.2.3.5"}));
    // The certificate is converted to DER because the comparison reads raw bytes.
    ASSERT_TRUE(
        Openssl({"x509", "-in", Path("ca.pem"), "-outform", "DER", "-out", Path("ca.der")}));
    CompareExtensions(Path("ca.der"), g_certificatePduTable, 10);

    // A CRL of `openssl ca`: an indirect issuing distribution point and three reasons.
    std::string ca = Path("ca");
    // Builds the layout openssl ca needs: an empty index, serial and crlnumber files starting at
    // 01, and a directory for issued certificates. mkdir must succeed, which holds in the fresh
    // dir_.
    ASSERT_EQ(mkdir((ca).c_str(), 0700), 0);
    ASSERT_EQ(mkdir((ca + "/new").c_str(), 0700), 0);
    dir_.write("ca/index.txt", "");
    dir_.write("ca/serial", "01\n");
    dir_.write("ca/crlnumber", "01\n");
    // The CRL's extensions come from the crlext section: a critical issuing distribution point
    // marked indirect with only some reasons, and an authority key identifier by key id.
    std::string caConfig = dir_.write(
        "ca.cnf", "[ca]\ndefault_ca = own\n[own]\ndatabase = " + ca +
                      "/index.txt\nnew_certs_dir = " + ca + "/new\nserial = " + ca +
                      "/serial\ncrlnumber = " + ca + "/crlnumber\ncertificate = " + Path("ca.pem") +
                      "\nprivate_key = " + Path("ca.key") +
                      "\ndefault_md = sha256\ndefault_days = 30\ndefault_crl_days = 7\n"
                      "policy = anything\ncrl_extensions = crlext\nunique_subject = no\n"
                      "[anything]\ncommonName = supplied\n[crlext]\n"
                      "issuingDistributionPoint = critical,@idp\n"
                      "authorityKeyIdentifier = keyid:always\n[idp]\n"
                      "fullname = URI:http://example.org/own.crl\nindirectCRL = TRUE\n"
                      "onlysomereasons = keyCompromise, CACompromise\n");
    const char* reasons[] = {"keyCompromise", "removeFromCRL", "superseded", "unspecified"};
    // Each user gets a new key and request, a certificate signed in batch mode, and then a
    // revocation with the reason at its index.
    for (int n = 0; n < 4; ++n) {
        std::string user = Path("u" + std::to_string(n));
        ASSERT_TRUE(
            Openssl({"req", "-new", "-newkey", "rsa:1024", "-nodes", "-keyout", user + ".key",
                     "-subj", "/CN=user" + std::to_string(n), "-out", user + ".csr"}));
        ASSERT_TRUE(Openssl(
            {"ca", "-batch", "-config", caConfig, "-in", user + ".csr", "-out", user + ".pem"}));
        ASSERT_TRUE(Openssl(
            {"ca", "-config", caConfig, "-revoke", user + ".pem", "-crl_reason", reasons[n]}));
    }
    // The CRL is generated only after every revocation and then converted to DER. At least six
    // extension lines are required.
    ASSERT_TRUE(Openssl({"ca", "-config", caConfig, "-gencrl", "-out", Path("crl.pem")}));
    ASSERT_TRUE(
        Openssl({"crl", "-in", Path("crl.pem"), "-outform", "DER", "-out", Path("crl.der")}));
    CompareExtensions(Path("crl.der"), g_crlPduTable, 6);
}

TEST_F(OutsideFixtures, ExtensionsOfPythonCryptographyBuilders) {
    // The build mode writes pycert.der and pycrl.der into dir_, which the two comparisons then
    // read.
    auto r = vyntest::RunProgram({vyntest::kPython, kOracle, "build", dir_.path()});
    ASSERT_EQ(r.exitCode, 0);
    CompareExtensions(Path("pycert.der"), g_certificatePduTable, 10);
    CompareExtensions(Path("pycrl.der"), g_crlPduTable, 5);
}

// ---- Keys ----

std::string RsaLine(const CP1RSAPrivateKey& key) {
    // Prints the version followed by the eight integers in hex, in the order listed.
    std::string s = "RSA " + std::to_string(key.version);
    for (const ByteBuffer* b :
         {&key.modulus, &key.publicExponent, &key.privateExponent, &key.prime1, &key.prime2,
          &key.exponent1, &key.exponent2, &key.coefficient})
        s += " " + BufferHex(*b);
    return s;
}

std::string Dotted(const CP1AlgorithmIdentifier& alg) {
    return DottedText(alg.algorithm);
}

TEST_F(OutsideFixtures, KeysOfOpenssl) {
    const std::string pem = Path("rsa.pem");
    // -traditional keeps the PKCS#1 form, so rsa.der decodes straight into CP1RSAPrivateKey.
    // pub.der holds only the public key, p8.der an unencrypted PKCS#8 wrapping, and ed.der an
    // Ed25519 PKCS#8 key.
    ASSERT_TRUE(Openssl({"genrsa", "-traditional", "-out", pem, "2048"}));
    ASSERT_TRUE(
        Openssl({"rsa", "-in", pem, "-traditional", "-outform", "DER", "-out", Path("rsa.der")}));
    ASSERT_TRUE(Openssl(
        {"rsa", "-in", pem, "-RSAPublicKey_out", "-outform", "DER", "-out", Path("pub.der")}));
    ASSERT_TRUE(Openssl(
        {"pkcs8", "-topk8", "-nocrypt", "-in", pem, "-outform", "DER", "-out", Path("p8.der")}));
    ASSERT_TRUE(
        Openssl({"genpkey", "-algorithm", "ed25519", "-outform", "DER", "-out", Path("ed.der")}));
    // The key classes here are constructed directly rather than created from a table row.
    Ctx ctx(g_emptyPduTable);

    // PKCS#1: the members as asn1crypto reads them, and the same DER back.
    Bytes der = vyntest::ReadFileBytes(Path("rsa.der"));
    CP1RSAPrivateKey key(nullptr);
    ASSERT_EQ(key.DecodeBytes(ctx.get(), der.data(), static_cast<uint32_t>(der.size()), 1), S_OK);
    std::vector<std::string> oracle = Oracle("key", Path("rsa.der"));
    // The oracle prints exactly one line for a key file.
    ASSERT_EQ(oracle.size(), 1u);
    EXPECT_EQ(RsaLine(key), oracle[0]);
    uint8_t* encoded = nullptr;
    uint32_t length = 0;
    // Re-encoding must reproduce the input DER exactly. The buffer is freed through the context.
    ASSERT_EQ(key.EncodeToBytes(ctx.get(), &encoded, &length), S_OK);
    EXPECT_EQ(Hex(encoded, length), Hex(der));
    FreeAsnEncoding(ctx.get(), encoded);

    der = vyntest::ReadFileBytes(Path("pub.der"));
    CP1RSAPublicKey pub(nullptr);
    ASSERT_EQ(pub.DecodeBytes(ctx.get(), der.data(), static_cast<uint32_t>(der.size()), 1), S_OK);
    EXPECT_EQ(Oracle("key", Path("pub.der")),
              std::vector<std::string>{"PUB " + BufferHex(pub.modulus) + " " +
                                       BufferHex(pub.publicExponent)});
    ASSERT_EQ(pub.EncodeToBytes(ctx.get(), &encoded, &length), S_OK);
    EXPECT_EQ(Hex(encoded, length), Hex(der));
    FreeAsnEncoding(ctx.get(), encoded);

    // PKCS#8 of RSA: the key lands in its member; of Ed25519: the octets stay.
    for (const char* name : {"p8.der", "ed.der"}) {
        der = vyntest::ReadFileBytes(Path(name));
        CP8PrivateKeyInfo info(nullptr);
        ASSERT_EQ(info.DecodeBytes(ctx.get(), der.data(), static_cast<uint32_t>(der.size()), 1),
                  S_OK)
            << name;
        // The line is "P8", the version and the algorithm, followed by either the RSA line when
        // the key landed in rsaPrivateKey or the raw octets in hex.
        std::string ours = "P8 " + std::to_string(info.version) + " " +
                           Dotted(info.privateKeyAlgorithm) + " " +
                           (info.hasRsaPrivateKey ? RsaLine(info.rsaPrivateKey)
                                                  : "OCTETS " + BufferHex(info.privateKey));
        EXPECT_EQ(Oracle("key", Path(name)), std::vector<std::string>{ours}) << name;
        // hasRsaPrivateKey must be set for the RSA file and clear for the Ed25519 file.
        EXPECT_EQ(info.hasRsaPrivateKey != 0, std::string(name) == "p8.der");
    }
}

TEST_F(OutsideFixtures, EncryptedKeysOfOpensslPkcs8) {
    const std::string pem = Path("rsa.pem");
    ASSERT_TRUE(Openssl({"genrsa", "-traditional", "-out", pem, "1024"}));
    // scheme is the -v1 name, number is the algorithmNumber the decoder must report, and extra
    // holds any further arguments openssl needs for that scheme.
    struct Case {
        const char* scheme;
        int32_t number;
        std::vector<std::string> extra;
    } cases[] = {
        {"PBE-SHA1-3DES", 103, {}},
        // A legacy algorithm: OpenSSL 3 has it only in its legacy provider.
        {"PBE-SHA1-RC2-40", 106, {"-provider", "legacy", "-provider", "default"}},
        {"PBE-SHA1-RC4-128", 101, {"-provider", "legacy", "-provider", "default"}},
    };
    Ctx ctx(g_pkcs12PduTable);
    for (const Case& c : cases) {
        std::string out = Path(std::string(c.scheme) + ".der");
        std::vector<std::string> args = {"pkcs8",    "-topk8", "-v1",      c.scheme,
                                         "-in",      pem,      "-passout", "pass:secret",
                                         "-outform", "DER",    "-out",     out};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // A scheme openssl cannot produce adds a failure and moves on, so one unavailable
        // algorithm does not hide the others.
        if (!Openssl(args)) {
            ADD_FAILURE() << "openssl pkcs8 -v1 " << c.scheme << " failed";
            continue;
        }
        Bytes der = vyntest::ReadFileBytes(out);
        iVQPdu* object = nullptr;
        // Created through the pkcs12 table by app type 401 and then cast to the class the checks
        // below read.
        ASSERT_EQ(CreatePduByAppType(ctx.get(), 401, nullptr, &object), S_OK);
        auto* info = static_cast<CP8EncryptedPrivateKeyInfo*>(object);
        ASSERT_EQ(info->DecodeBytes(ctx.get(), der.data(), static_cast<uint32_t>(der.size()), 1),
                  S_OK)
            << c.scheme;
        const CP1AlgorithmIdentifier& alg = info->encryptionAlgorithm;
        EXPECT_EQ(alg.algorithmNumber, c.number) << c.scheme;
        // The parameters type must be 201 before parameterObject is cast to CP5PbeParameters.
        ASSERT_EQ(alg.parametersType, 201) << c.scheme;
        auto* pbe = static_cast<CP5PbeParameters*>(alg.parameterObject);
        // The line is "EP8", the OID, the salt, the iteration count and the encrypted data, with
        // salt and data in hex.
        std::string ours = "EP8 " + Dotted(alg) + " " + BufferHex(pbe->salt) + " " +
                           std::to_string(pbe->iterationCount) + " " +
                           BufferHex(info->encryptedData);
        EXPECT_EQ(Oracle("key", out), std::vector<std::string>{ours}) << c.scheme;
        delete object;
    }
}

// ---- Directory strings ----

CountedString TextOf(iVQPdu* object) {
    // Tries the four string classes in turn and returns the text of the first match. Any other
    // object gives nullptr.
    if (auto* ds3 = dynamic_cast<CBaseStringDS3*>(object))
        return ds3->text;
    if (auto* ds4 = dynamic_cast<CBaseStringDS4*>(object))
        return ds4->text;
    if (auto* country = dynamic_cast<CBaseStringTabChar*>(object))
        return country->text;
    if (auto* ia5 = dynamic_cast<CBaseStringIA5*>(object))
        return ia5->text;
    return nullptr;
}

TEST_F(OutsideFixtures, DirectoryStringsOfEveryKind) {
    // (PDU number, DER): non-ASCII text wherever the type can hold it.
    struct Case {
        int32_t pdu;
        const char* der;
    } cases[] = {
        {56, "13 0b 4d756c6c65722047 6d6248"},                 // PrintableString
        {56, "14 0d 4dfc6c6c65722053747261df65"},              // T61String, ISO-8859-1 bytes
        {55, "14 06 c9e0e7f4fffe"},                            // T61String, upper half
        {56, "1e 10 0395 03bb 03bb 03b7 03bd 03b9 03ba 03ac"}, // BMPString
        {55, "1c 0c 00000041 0001f600 000020ac"},              // UniversalString, beyond the BMP
        {56, "0c 10 4dc3bc6c6c657220e282ac20f09f9880"},        // UTF8String with a 4-octet form
        {55, "0c 00"},                                         // empty
        {63, "13 02 4445"},                                    // country name
        {67, "16 0e 6d6140657861 6d706c652e6f7267"},           // IA5String (7-bit by definition)
    };
    std::string input;
    for (const Case& c : cases)
        input += Hex(vyntest::Unhex(c.der)) + "\n";
    std::vector<std::string> oracle = Oracle("strings", "", input);
    ASSERT_EQ(oracle.size(), sizeof(cases) / sizeof(cases[0]));

    // A UTF-8 locale: the one under which reading teletex through the locale fails.
    const char* saved = setlocale(LC_CTYPE, nullptr);
    std::string restore = saved ? saved : "C";
    setlocale(LC_CTYPE, "C.UTF-8");
    Ctx ctx(g_certificatePduTable);
    for (size_t i = 0; i < oracle.size(); ++i) {
        iVQPdu* object = nullptr;
        // Makes the class for the case's PDU number through the certificate table. The last output
        // argument is not requested.
        ASSERT_EQ(CreatePduByNumber(ctx.get(), cases[i].pdu, nullptr, &object, nullptr), S_OK);
        Bytes der = vyntest::Unhex(cases[i].der);
        EXPECT_EQ(object->DecodeBytes(ctx.get(), der.data(), static_cast<uint32_t>(der.size()), 1),
                  S_OK)
            << cases[i].der;
        CountedString text = TextOf(object);
        std::string ours;
        // Prints each character of text as uppercase hex, separated by spaces: characters 0x4D and
        // 0xFC give "4D FC".
        for (uint32_t k = 0; text && k < CountedStringLen(text); ++k) {
            char hex[16];
            snprintf(hex, sizeof hex, "%s%X", k ? " " : "", static_cast<unsigned>(text[k]));
            ours += hex;
        }
        // A decoded empty string prints EMPTY, which keeps it apart from a null text, which prints
        // nothing.
        if (text && ours.empty())
            ours = "EMPTY";
        const std::string& expected = oracle[i];
        EXPECT_EQ(ours, expected) << cases[i].der;
        delete object;
    }
    // Restores the saved locale so later tests run under the locale the test started with.
    setlocale(LC_CTYPE, restore.c_str());
}

} // namespace
