// The trust engine and its configured factory over a PKI made by `openssl ca`
// at test time: SHA-1 and SHA-256 chains of depth 1 to 4, expired and not yet
// valid certificates, issuers that are no CA or lack keyCertSign, a wrong-key
// signature, two cross-signed authorities, pinned roots and EKU lists. The
// engine's error bits are checked against the verdicts of
// `openssl verify -x509_strict -partial_chain` through one table of openssl's
// error codes, and its signature checks against `openssl dgst -verify`.
// Critical subject alt names of every GeneralName form, valid and broken
// inside, are refused by the engine exactly where openssl refuses them.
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
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/system.h"
#include "runtime/textformats.h"
#include "tests/support/bytes.h"
#include "tests/support/certs.h"
#include "tests/support/crypto_service.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/startup.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {

using vyntest::Bytes;
using vyntest::PkiCertOptions;
using vyntest::TestPki;

// Every evaluation judges validity at 2030-06-01 00:00:00 UTC.
constexpr uint64_t kAt = 135509760000000000ULL;
// The same moment as kAt in seconds since 1970, passed to openssl verify as -attime so both judges
// check validity at one instant.
constexpr int64_t kAtUnix = 1906502400;

// Strict engine, no EKU check: the options most rows of the tables use.
constexpr uint32_t kStrict = kTrustFlagStrict | kTrustFlagNoEkuCheck;

using vyntest::Wide;

// Base64 text of a DER for the {content=...} policy items. The buffer is sized to the padded
// length 4*ceil(n/3), e.g. 5 bytes give 8 characters, then cut to the length Base64Encode returns.
std::string Base64(const Bytes& der) {
    std::string out(4 * ((der.size() + 2) / 3), '\0');
    out.resize(Base64Encode(der.data(), der.size(), &out[0]));
    return out;
}

// ---- Critical subject alternative names of every form ----

// One DER TLV; the names here are short enough for a one-octet length.
Bytes Tlv(uint8_t tag, const Bytes& content) {
    // Content of 0x80 bytes or more gets the 0x81 long-form prefix, so one length octet covers
    // lengths up to 255 only. For example, 0x90 bytes of content give tag, 0x81, 0x90, then the
    // content.
    Bytes out{tag};
    if (content.size() >= 0x80)
        out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(content.size()));
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
Bytes Tlv(uint8_t tag, const std::string& text) {
    return Tlv(tag, Bytes(text.begin(), text.end()));
}
// Joins DER pieces, so several TLVs can form the content of one SEQUENCE or SET.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The extension line of a critical subject alt name holding these names.
std::string SanDer(const Bytes& names) {
    // Wraps the names in a SEQUENCE and writes it in openssl's raw DER extension syntax, with hex
    // pairs joined by colons. For example, an empty name list gives "DER:30:00".
    std::string line = "2.5.29.17=critical,DER:";
    const std::string hex = vyntest::Hex(Tlv(0x30, names));
    for (size_t i = 0; i < hex.size(); i += 2)
        line += (i ? ":" : "") + hex.substr(i, 2);
    return line;
}

// OID contents without tag and length, to be wrapped by Tlv(0x06, ...).
const Bytes kCommonNameOid = {0x55, 0x04, 0x03};
const Bytes kUniqueIdOid = {0x55, 0x04, 0x2D};
const Bytes kUpnOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x14, 0x02, 0x03};

// A directoryName of one attribute (a common name unless told) of this tag and contents.
Bytes DirectoryName(uint8_t tag, const Bytes& value, const Bytes& type = kCommonNameOid) {
    // Nests the value as directoryName [4], then Name SEQUENCE, then one RDN SET, then an
    // attribute SEQUENCE of type OID and value. Broken rows vary only the value's tag and bytes,
    // or the type.
    return Tlv(0xA4, Tlv(0x30, Tlv(0x31, Tlv(0x30, Tlv(0x06, type) + Tlv(tag, value)))));
}
// An otherName of the UPN type with this [0] content.
Bytes OtherName(const Bytes& explicitContent) {
    // otherName [0] of the UPN type OID and an explicit [0]. The content goes in as given, so rows
    // can pass truncated, doubled or mistyped values.
    return Tlv(0xA0, Tlv(0x06, kUpnOid) + Tlv(0xA0, explicitContent));
}

// One critical subject alt name case, checked against openssl and the engine by
// CriticalSubjectAltNamesMatchOpensslVerify.
struct SanRow {
    const char* what;
    std::string name; // of the certificate
    std::string line; // its subject alt name, in openssl's syntax
    bool refused;     // by openssl verify -x509_strict: the name cannot be read
};

// Valid names of every GeneralName form, made by openssl's own syntax where
// it has one, and names whose inside is broken while the list around them
// decodes (each broken row fails only in the named part).
std::vector<SanRow> SanRows() {
    // Building blocks shared by several rows: a common-name attribute, a Name of one RDN around
    // it, and a Name of two RDNs.
    const Bytes cn = Tlv(0x30, Tlv(0x06, kCommonNameOid) + Tlv(0x0C, "Alice"));
    const Bytes name = Tlv(0x30, Tlv(0x31, cn));
    const Bytes twoRdns = Tlv(
        0x30,
        Tlv(0x31, Tlv(0x30, Tlv(0x06, Bytes{0x55, 0x04, 0x0A}) +
                                Tlv(0x1E, Bytes{0x00, 'V', 0x00, 'y', 0x00, 'n'}))) +
            Tlv(0x31, Tlv(0x30, Tlv(0x06, kCommonNameOid) +
                                    Tlv(0x0C, Bytes{'Z', 0xC3, 0xBC, 0xF0, 0x9F, 0x94, 0x91}))));
    // ediPartyName with only its partyName [1]; x400Address with an empty SEQUENCE; a dNSName
    // reused in the combined rows.
    const Bytes edi = Tlv(0xA5, Tlv(0xA1, Tlv(0x0C, "Alice")));
    const Bytes x400 = Tlv(0xA3, Tlv(0x30, Bytes{}));
    const Bytes dns = Tlv(0x82, "alice.example");
    // Rows from "directoryName without its RDN SET" on are refused; the last one puts a good
    // dNSName first, so one broken name refuses the whole extension.
    return {
        {"rfc822Name", "san-email", "subjectAltName=critical,email:alice@example.org", false},
        {"dNSName", "san-dns", "subjectAltName=critical,DNS:alice.example", false},
        {"URI", "san-uri", "subjectAltName=critical,URI:https://alice.example/", false},
        {"IPv4 address", "san-ip4", "subjectAltName=critical,IP:192.0.2.1", false},
        {"IPv6 address", "san-ip6", "subjectAltName=critical,IP:2001:db8::1", false},
        {"registeredID", "san-rid", "subjectAltName=critical,RID:1.2.3.4", false},
        {"otherName", "san-upn",
         "subjectAltName=critical,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:alice@example.org", false},
        {"otherName of a SEQUENCE", "san-other-seq",
         SanDer(OtherName(Tlv(0x30, Tlv(0x02, Bytes{0x05})))), false},
        {"directoryName", "san-dir", SanDer(Tlv(0xA4, name)), false},
        {"directoryName of two RDNs, BMP and UTF-8", "san-dir2", SanDer(Tlv(0xA4, twoRdns)), false},
        {"empty directoryName", "san-dir-empty", SanDer(Tlv(0xA4, Tlv(0x30, Bytes{}))), false},
        {"directoryName of BER string segments", "san-dir-segments",
         SanDer(DirectoryName(0x2C, Tlv(0x0C, "Al") + Tlv(0x0C, "ice"))), false},
        {"directoryName of indefinite length", "san-dir-indefinite",
         SanDer(Bytes{0xA4, 0x80} + name + Bytes{0x00, 0x00}), false},
        {"directoryName with an x500UniqueIdentifier", "san-dir-unique",
         SanDer(DirectoryName(0x03, Bytes{0x00, 0x01}, kUniqueIdOid)), false},
        {"x400Address", "san-x400", SanDer(x400), false},
        {"ediPartyName", "san-edi", SanDer(edi), false},
        {"ediPartyName with its assigner", "san-edi2",
         SanDer(Tlv(0xA5, Tlv(0xA0, Tlv(0x13, "Example")) + Tlv(0xA1, Tlv(0x0C, "Alice")))), false},
        {"every form at once", "san-all",
         SanDer(OtherName(Tlv(0x0C, "alice")) + Tlv(0x81, "alice@example.org") + dns + x400 +
                Tlv(0xA4, name) + edi + Tlv(0x86, "https://alice.example/") +
                Tlv(0x87, Bytes{192, 0, 2, 1}) + Tlv(0x88, Bytes{0x2A, 0x03, 0x04})),
         false},

        {"directoryName without its RDN SET", "san-dir-noset", SanDer(Tlv(0xA4, Tlv(0x30, cn))),
         true},
        {"directoryName with invalid UTF-8", "san-dir-utf8",
         SanDer(DirectoryName(0x0C, Bytes{0xFF, 0xFE})), true},
        {"directoryName with an overlong UTF-8 character", "san-dir-overlong",
         SanDer(DirectoryName(0x0C, Bytes{0xC1, 0x81})), true},
        {"directoryName with a surrogate in UTF-8", "san-dir-utf8-surrogate",
         SanDer(DirectoryName(0x0C, Bytes{0xED, 0xA0, 0x80})), true},
        {"directoryName with a UniversalString past U+10FFFF", "san-dir-universal",
         SanDer(DirectoryName(0x1C, Bytes{0x00, 0x11, 0x00, 0x00})), true},
        {"directoryName with a BIT STRING of eight unused bits", "san-dir-bits",
         SanDer(DirectoryName(0x03, Bytes{0x08, 0x01}, kUniqueIdOid)), true},
        {"directoryName with a BMPString of odd length", "san-dir-bmp",
         SanDer(DirectoryName(0x1E, Bytes{0x00, 'A', 0x00})), true},
        {"directoryName with a surrogate in a BMPString", "san-dir-surrogate",
         SanDer(DirectoryName(0x1E, Bytes{0xD8, 0x00})), true},
        {"directoryName with an INTEGER common name", "san-dir-int",
         SanDer(DirectoryName(0x02, Bytes{0x01})), true},
        {"directoryName with a VisibleString", "san-dir-visible",
         SanDer(DirectoryName(0x1A, Bytes{'A'})), true},
        {"directoryName with an attribute without value", "san-dir-novalue",
         SanDer(Tlv(0xA4, Tlv(0x30, Tlv(0x31, Tlv(0x30, Tlv(0x06, kCommonNameOid)))))), true},
        {"otherName with a truncated value", "san-other-trunc",
         SanDer(OtherName(Bytes{0x0C, 0x05, 'a', 'b'})), true},
        {"otherName without value", "san-other-novalue", SanDer(Tlv(0xA0, Tlv(0x06, kUpnOid))),
         true},
        {"otherName with two values", "san-other-two",
         SanDer(OtherName(Tlv(0x0C, "a") + Tlv(0x0C, "b"))), true},
        {"otherName with a BOOLEAN of two octets", "san-other-bool",
         SanDer(OtherName(Tlv(0x01, Bytes{0xFF, 0xFF}))), true},
        {"otherName with a padded INTEGER", "san-other-int",
         SanDer(OtherName(Tlv(0x02, Bytes{0x00, 0x01}))), true},
        {"otherName of a padded type", "san-other-oid",
         SanDer(Tlv(0xA0, Tlv(0x06, Bytes{0x2A, 0x80, 0x03}) + Tlv(0xA0, Tlv(0x0C, "a")))), true},
        {"ediPartyName without partyName", "san-edi-noparty",
         SanDer(Tlv(0xA5, Tlv(0xA0, Tlv(0x0C, "Example")))), true},
        {"ediPartyName with an INTEGER partyName", "san-edi-int",
         SanDer(Tlv(0xA5, Tlv(0xA1, Tlv(0x02, Bytes{0x01})))), true},
        {"registeredID with a padded subidentifier", "san-rid-pad",
         SanDer(Tlv(0x88, Bytes{0x2A, 0x80, 0x03})), true},
        {"a good name, then one without its RDN SET", "san-then-broken",
         SanDer(dns + Tlv(0xA4, Tlv(0x30, cn))), true},
    };
}

// ---- The PKI, made once for the program ----

struct Pki {
    // dir holds every file openssl writes; maker issues certificates into it; der maps each
    // certificate name to its DER, and every test looks certificates up there by name.
    vyntest::TempDir dir;
    TestPki maker{dir};
    std::map<std::string, Bytes> der;

    // The ASSERT returns from Make only, so Build goes on after a failure; the empty entry still
    // makes the test fail.
    void Make(const std::string& name, const std::string& issuer, const PkiCertOptions& options) {
        der[name] = maker.Make(name, issuer, options);
        ASSERT_FALSE(der[name].empty()) << "openssl could not make " << name;
    }
    // A CA's options: the given hash, the CA extension lines and the named key.
    static PkiCertOptions Ca(const std::string& digest = "sha256", const std::string& key = "") {
        PkiCertOptions o;
        o.digest = digest;
        o.extensions = TestPki::CaExtensions();
        o.key = key;
        return o;
    }
    // Every end certificate uses the key named "leaf", so all leaves share one key.
    static PkiCertOptions End(const std::string& digest = "sha256") {
        PkiCertOptions o;
        o.digest = digest;
        o.extensions = TestPki::EndExtensions();
        o.key = "leaf";
        return o;
    }

    // Each issuer is made before anything it signs, because maker signs with the named issuer's
    // certificate.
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
        // Starts after the evaluation time, so the certificate is not yet valid.
        notYet.notBefore = "20300701000000Z";
        Make("notyet", root, notYet);

        // CA:FALSE yet keyCertSign, on inter1's key; the rows expect openssl errors 79 and 82 for
        // what it issues.
        PkiCertOptions noCa = Ca("sha256", "k-inter1");
        noCa.extensions = {"basicConstraints=critical,CA:FALSE",
                           "keyUsage=critical,keyCertSign,cRLSign", "subjectKeyIdentifier=hash"};
        Make("noca", root, noCa);
        Make("under-noca", "noca", End());
        // CA:TRUE but only digitalSignature: the issuer may not sign certificates.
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
        // openssl prints a heading line before the key identifier; the text after the first
        // newline is kept, and its leading blanks are trimmed below.
        const std::string ski = skiText.substr(skiText.find('\n') + 1);
        PkiCertOptions evil = Ca("sha256", "k-evil");
        evil.commonName = root;
        // Replaces the last CA extension line, which this code takes to be the
        // subjectKeyIdentifier line, with the real root's identifier.
        evil.extensions.back() = "subjectKeyIdentifier=" + ski.substr(ski.find_first_not_of(' '));
        // The impostor is self-signed, so what it issues carries the real root's issuer name but a
        // signature from another key.
        Make("evil", "", evil);
        Make("wrongkey", "evil", End());

        // Two authorities that each certify the other.
        Make("crossA", "", Ca("sha256", "k-crossA"));
        Make("crossB", "", Ca("sha256", "k-crossB"));
        // Each cross certificate has its authority's own key and name but the other authority as
        // issuer, so a chain search can loop between them; neither is trusted in the rows.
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
        // An unrelated anchor, for unanchored chains and for distrust.
        Make("other-root", "", Ca("sha256", "k-other"));

        // Critical extensions the engine does not process.
        PkiCertOptions unknown = End();
        // A critical extension whose OID the engine has no handler for.
        unknown.extensions.push_back("1.3.6.1.4.1.59999.7=critical,ASN1:NULL");
        Make("crit-unknown", root, unknown);
        // A CT precertificate: its critical poison extension comes after a
        // subject alt name that the engine knows.
        PkiCertOptions precert = End();
        precert.extensions.push_back("subjectAltName=DNS:precert.example");
        precert.extensions.push_back("1.3.6.1.4.1.11129.2.4.3=critical,ASN1:NULL");
        Make("precert", root, precert);
        PkiCertOptions policies = End();
        policies.extensions.push_back("certificatePolicies=critical,1.3.6.1.4.1.59999.8");
        // Critical certificate policies: a critical extension the engine does not process, which
        // relax moves to warnings.
        Make("crit-policies", root, policies);

        // A critical subject alt name is one the engine processes: required
        // with an empty subject, allowed with any other, wherever it stands
        // among the extensions. A critical authority information access is not.
        const std::string san = "subjectAltName=critical,DNS:alice.example";
        const std::string aia = "authorityInfoAccess=caIssuers;URI:http://ca.example/root.crt";
        // "k-root" must be root-sha256's key so that this certificate verifies under that root.
        MakeWithoutSubject("san-no-subject", root, "k-root", {san});
        PkiCertOptions sanLeaf = End();
        sanLeaf.extensions.push_back(san);
        Make("san-cn", root, sanLeaf);
        PkiCertOptions sanFirst = End();
        sanFirst.extensions.push_back(san);
        sanFirst.extensions.push_back(aia);
        Make("san-before-aia", root, sanFirst);
        PkiCertOptions sanLast = End();
        sanLast.extensions.push_back(aia);
        sanLast.extensions.push_back(san);
        Make("san-after-aia", root, sanLast);
        PkiCertOptions critAia = End();
        critAia.extensions.push_back(san);
        critAia.extensions.push_back(
            "authorityInfoAccess=critical,caIssuers;URI:http://ca.example/root.crt");
        Make("crit-aia", root, critAia);

        // Critical subject alt names the engine cannot process: a value that
        // does not decode (a dNSName running past its SEQUENCE) and one that
        // names nobody, each with and without a subject.
        for (const auto& bad : std::vector<std::pair<std::string, std::string>>{
                 {"san-broken", "2.5.29.17=critical,DER:30:03:82:05:78"},
                 {"san-empty", "subjectAltName=critical,DER:30:00"}}) {
            PkiCertOptions withSubject = End();
            withSubject.extensions.push_back(bad.second);
            Make(bad.first, root, withSubject);
            MakeWithoutSubject(bad.first + "-no-subject", root, "k-root", {bad.second});
        }
        // One certificate per SanRow, all issued by root-sha256 with the same end options.
        for (const SanRow& row : SanRows()) {
            PkiCertOptions withSan = End();
            withSan.extensions.push_back(row.line);
            Make(row.name, root, withSan);
        }
    }

    // An end certificate with an empty subject, which `openssl ca` does not
    // issue: `openssl x509 -req` signs it with the issuer's key.
    void MakeWithoutSubject(const std::string& name, const std::string& issuer,
                            const std::string& issuerKey, const std::vector<std::string>& lines) {
        // The [v3] section that -extensions v3 selects below; end-certificate constraints come
        // first, then the given lines.
        std::string extensions = "[v3]\nbasicConstraints=critical,CA:FALSE\n"
                                 "keyUsage=critical,digitalSignature,keyEncipherment\n";
        for (const std::string& line : lines)
            extensions += line + "\n";
        const std::string ext = dir.write(name + ".ext", extensions);
        const std::string csr = dir.file(name + ".csr");
        // The request uses the shared "leaf" key and an empty subject "/".
        ASSERT_EQ(vyntest::RunProgram({"openssl", "req", "-new", "-config", dir.file("ca.cnf"),
                                       "-key", maker.key("leaf"), "-subj", "/", "-out", csr})
                      .exitCode,
                  0);
        // The issuer's key signs directly; every certificate made here gets serial 77.
        ASSERT_EQ(vyntest::RunProgram({"openssl", "x509", "-req", "-in", csr, "-CA",
                                       maker.pem(issuer), "-CAkey", maker.key(issuerKey),
                                       "-set_serial", "77", "-days", "7300", "-extfile", ext,
                                       "-extensions", "v3", "-out", maker.pem(name)})
                      .exitCode,
                  0);
        ASSERT_EQ(vyntest::RunProgram({"openssl", "x509", "-in", maker.pem(name), "-outform", "DER",
                                       "-out", maker.der(name)})
                      .exitCode,
                  0);
        // The DER is read back from the file converted above and stored like the ones Make
        // produces.
        der[name] = vyntest::ReadFileBytes(maker.der(name));
        ASSERT_FALSE(der[name].empty());
    }
};

// Set by the environment below before any test runs; SetUp asserts it is there.
Pki* g_pki = nullptr;

// Registered during static initialization, so the PKI is built once for the whole program and
// published through g_pki.
const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new vyntest::StartedPkiEnvironment<Pki>(&g_pki));

// at() throws for an unknown name, so a misspelled certificate fails the test instead of
// evaluating empty bytes.
const Bytes& Der(const std::string& name) {
    return g_pki->der.at(name);
}

// ---- What an evaluation answered ----

struct Verdict {
    // E_FAIL stays when no engine or no result could be had.
    HRESULT status = E_FAIL;
    uint32_t level = 0;
    uint32_t errors = 0;
    uint32_t warnings = 0;
};

// Prints the verdict in hex so that failed expectations show the bits.
std::ostream& operator<<(std::ostream& out, const Verdict& v) {
    return out << std::hex << "status 0x" << static_cast<uint32_t>(v.status) << " level " << v.level
               << " errors 0x" << v.errors << " warnings 0x" << v.warnings;
}

// One engine test: private settings and certificate-store root.
class Trust : public ::testing::Test {
protected:
    // Each test gets its own settings override and certificate-store root in a fresh directory, so
    // trusted items and folders never carry over between tests.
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
    // Runs before storeDir_ is destroyed, so the root is freed while its directory still exists.
    void TearDown() override { FreeCertStoreRoot(); }

    // Adds a TrustedCertificates item named after the certificate, holding its DER as base64
    // content.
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
    // Each pair is an item name and a value such as "sha256=" followed by the hex digest.
    void PinRoots(const std::vector<std::pair<std::string, std::string>>& items) {
        for (const auto& item : items)
            ASSERT_EQ(settings_.AddListItem(kSettingRestrictCertRoots, Wide(item.first).c_str(),
                                            Wide(item.second).c_str()),
                      S_OK);
    }
    // Each item name is an EKU OID in text form; the value is empty.
    void RequireEkus(const std::vector<std::string>& names) {
        for (const std::string& name : names)
            ASSERT_EQ(settings_.AddListItem(kSettingRestrictCertExtendedKeyUsage,
                                            Wide(name).c_str(), L""),
                      S_OK);
    }

    // Every test sets its policies before calling this. The additional certificates are handed to
    // the engine as candidate issuers, not as anchors. On failure the EXPECT records it and null
    // comes back.
    static iVQTrust* Engine(uint32_t flags, const std::vector<std::string>& additional = {}) {
        iVQTrust* trust = nullptr;
        EXPECT_EQ(CreateConfiguredTrust(&trust, flags, kSettingRestrictCertExtendedKeyUsage), S_OK);
        for (const std::string& name : additional) {
            vyntest::Counted der(Der(name));
            EXPECT_EQ(trust->AddAdditionalCertificate(der.get()), S_OK);
        }
        return trust;
    }

    // Reads the status and, as far as the getters allow, level, errors and warnings into one
    // value.
    static Verdict Read(iVQTrustResult* result) {
        Verdict v;
        v.status = result->GetHResult();
        result->GetTrustLevel(&v.level);
        result->GetErrors(&v.errors);
        result->GetWarnings(&v.warnings);
        return v;
    }

    // Starts from the engine's own settings and overrides only the time and grace, so every
    // verdict is independent of the clock. Without a result, only the status is returned.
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

    // Makes a new engine for each evaluation, so nothing it remembers carries over between rows.
    static Verdict EvaluateDer(const Bytes& der, uint32_t flags,
                               const std::vector<std::string>& additional = {},
                               uint32_t graceDays = 0) {
        iVQTrust* trust = Engine(flags, additional);
        if (trust == nullptr)
            return Verdict();
        Verdict v = EvaluateWith(trust, der, graceDays);
        trust->Release();
        return v;
    }
    static Verdict Evaluate(const std::string& name, uint32_t flags,
                            const std::vector<std::string>& additional = {},
                            uint32_t graceDays = 0) {
        return EvaluateDer(Der(name), flags, additional, graceDays);
    }

    // Members are destroyed after TearDown, storeDir_ before settings_.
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
    {34, kTrustBitCritical}, // unhandled critical extension
    {87, kTrustBitCritical}, // empty subject alt name (critical in the rows: not processed)
};

// The error codes `openssl verify` reports for a certificate.
std::set<int> OpensslErrors(const std::string& end, const std::vector<std::string>& anchors,
                            const std::vector<std::string>& untrusted, const std::string& purpose) {
    // Joins the named certificates' PEM text into one file in the shared directory; each call
    // overwrites the file from the call before.
    auto bundle = [](const std::string& name, const std::vector<std::string>& names) {
        std::string text;
        for (const std::string& n : names)
            text += vyntest::ReadFile(g_pki->maker.pem(n));
        return g_pki->dir.write(name, text);
    };
    // -partial_chain lets any certificate in the CAfile act as an anchor, as TrustedCertificates
    // does for the engine; paths are single-quoted for sh.
    std::string command = "exec openssl verify -x509_strict -partial_chain -attime " +
                          std::to_string(kAtUnix) + " -CAfile '" + bundle("anchors.pem", anchors) +
                          "'";
    if (!untrusted.empty())
        command += " -untrusted '" + bundle("untrusted.pem", untrusted) + "'";
    if (!purpose.empty())
        command += " -purpose " + purpose;
    // 2>&1 joins stderr to the captured output, so the error lines are parsed too.
    command += " '" + g_pki->maker.pem(end) + "' 2>&1";
    const std::string output = vyntest::RunProgram({"sh", "-c", command}).output;
    std::set<int> codes;
    // Each "error N" is parsed. atoi stops at the first non-digit, codes of 0 or non-numeric text
    // are dropped, and the set merges repeats of one code.
    for (size_t at = output.find("error "); at != std::string::npos;
         at = output.find("error ", at + 1)) {
        const int code = atoi(output.c_str() + at + 6);
        if (code > 0)
            codes.insert(code);
    }
    return codes;
}

// With -r, the digest is the first word of openssl's output, before the file name.
std::string OpensslSha256(const std::string& name) {
    const std::string out =
        vyntest::RunProgram({"openssl", "dgst", "-sha256", "-r", g_pki->maker.der(name)}).output;
    return out.substr(0, out.find(' '));
}

// One certificate, what each judge is given, openssl's expected codes, and any bits that map
// differently.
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
    // The bits the engine reports instead.
    uint32_t instead = 0;
};

// For each row, openssl must first give exactly the listed codes. Those codes then pass through
// kOpensslErrorBits to the bits the engine must report.
TEST_F(Trust, ErrorBitsMatchOpensslVerify) {
    std::vector<VerifyRow> rows;
    for (const std::string d : {"sha1", "sha256"}) {
        const std::string root = "root-" + d, i1 = "inter1-" + d, i2 = "inter2-" + d;
        // Depth 3 and 4 need their intermediates handed to the engine and to openssl as
        // -untrusted.
        rows.push_back({"depth 1", root, {root}, {}, "", {}, "", {}});
        rows.push_back({"depth 2", "leaf2-" + d, {root}, {}, "", {}, "", {}});
        rows.push_back({"depth 3", "leaf3-" + d, {root}, {i1}, "", {}, "", {}});
        rows.push_back({"depth 4", "leaf4-" + d, {root}, {i1, i2}, "", {}, "", {}});
        // With another anchor trusted, the full chain ends at an untrusted root: openssl reports
        // 20 and the engine no anchor.
        rows.push_back(
            {"depth 4 without anchor", "leaf4-" + d, {"other-root"}, {i1, i2}, "", {}, "", {20}});
    }
    const std::string root = "root-sha256";
    rows.push_back({"expired", "expired", {root}, {}, "", {}, "", {10}});
    rows.push_back({"not yet valid", "notyet", {root}, {}, "", {}, "", {9}});
    // Both of openssl's codes map to kTrustBitNotCa.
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
    rows.push_back({"unknown critical extension", "crit-unknown", {root}, {}, "", {}, "", {34}});
    rows.push_back(
        {"critical poison after a subject alt name", "precert", {root}, {}, "", {}, "", {34}});
    rows.push_back(
        {"critical subject alt name, empty subject", "san-no-subject", {root}, {}, "", {}, "", {}});
    rows.push_back({"critical subject alt name", "san-cn", {root}, {}, "", {}, "", {}});
    rows.push_back({"critical subject alt name before the authority information access",
                    "san-before-aia",
                    {root},
                    {},
                    "",
                    {},
                    "",
                    {}});
    rows.push_back({"critical subject alt name after the authority information access",
                    "san-after-aia",
                    {root},
                    {},
                    "",
                    {},
                    "",
                    {}});
    rows.push_back(
        {"critical authority information access", "crit-aia", {root}, {}, "", {}, "", {34}});
    // openssl cannot read the certificate's extensions and so finds no
    // issuer for it (20); the engine reports the extension it cannot process.
    for (const std::string name : {"san-broken", "san-broken-no-subject"})
        rows.push_back({"critical subject alt name that does not decode",
                        name,
                        {root},
                        {},
                        "",
                        {},
                        "",
                        {20},
                        {20},
                        kTrustBitCritical});
    for (const std::string name : {"san-empty", "san-empty-no-subject"})
        rows.push_back(
            {"critical subject alt name without a name", name, {root}, {}, "", {}, "", {87}});
    // The cross certificates loop and neither anchor is trusted, so the search must end with no
    // anchor instead of climbing forever.
    rows.push_back({"cross-signed cycle",
                    "cycle-leaf",
                    {"other-root"},
                    {"crossA-by-B", "crossB-by-A"},
                    "",
                    {},
                    "",
                    {20}});
    // smimesign and sslclient ask openssl for the same usage as the EKU item listed for the
    // engine.
    rows.push_back(
        {"EKU present", "eku-leaf", {root}, {}, "smimesign", {"1.3.6.1.5.5.7.3.4"}, "", {}});
    rows.push_back(
        {"EKU missing", "eku-leaf", {root}, {}, "sslclient", {"1.3.6.1.5.5.7.3.2"}, "", {26}});
    // Pinning the root's SHA-256 keeps a depth-3 chain clean.
    rows.push_back({"pinned root", "leaf3-sha256", {root}, {"inter1-sha256"}, "", {}, root, {}});

    for (const VerifyRow& row : rows) {
        SCOPED_TRACE(std::string(row.what) + " (" + row.end + ")");
        const std::set<int> codes =
            OpensslErrors(row.end, row.trusted, row.additional, row.purpose);
        // An ASSERT, so a changed openssl verdict stops the whole test instead of checking the
        // engine against a wrong table.
        ASSERT_EQ(codes, row.opensslErrors) << "openssl's own verdict changed";
        // Example: "issuer without keyCertSign" gives codes {32, 79} with 79 not mapped, so
        // expected is kTrustBitUsage. "san-broken" gives {20}, all not mapped, so only its instead
        // bit kTrustBitCritical is expected.
        uint32_t expected = row.instead;
        for (int code : codes)
            if (row.notMapped.count(code) == 0)
                expected |= kOpensslErrorBits.at(code);

        // Drops the previous row's trusted, pinned and EKU items.
        settings_.Clear();
        for (const std::string& name : row.trusted)
            TrustCert(name);
        if (!row.pin.empty())
            PinRoots({{row.pin, "sha256=" + OpensslSha256(row.pin)}});
        RequireEkus(row.ekus);
        // The EKU check is on only in rows that list EKUs.
        const uint32_t flags = row.ekus.empty() ? kStrict : kTrustFlagStrict;
        const Verdict v = Evaluate(row.end, flags, row.additional);
        EXPECT_EQ(v.status, S_OK) << v;
        EXPECT_EQ(v.errors, expected) << v;
        // No row checks revocation, so each clean chain still carries this one warning.
        EXPECT_EQ(v.warnings, kTrustBitNoRevocation) << v;
        // Any error gives NotTrusted; otherwise the revocation warning gives Warnings.
        EXPECT_EQ(v.level, expected != 0 ? kTrustLevelNotTrusted : kTrustLevelWarnings) << v;
    }
}

// Each critical subject alt name is refused by the engine exactly where openssl
// refuses the certificate: openssl cannot read its extensions and so finds no
// issuer (20); the engine reports the extension it cannot process.
TEST_F(Trust, CriticalSubjectAltNamesMatchOpensslVerify) {
    const std::string root = "root-sha256";
    for (const SanRow& row : SanRows()) {
        SCOPED_TRACE(std::string(row.what) + " (" + row.name + ")");
        // A refused row must make openssl report exactly 20 and the engine exactly
        // kTrustBitCritical; an accepted row gives neither any error.
        const std::set<int> codes = OpensslErrors(row.name, {root}, {}, "");
        ASSERT_EQ(codes, row.refused ? std::set<int>{20} : std::set<int>{})
            << "openssl's own verdict changed";
        settings_.Clear();
        TrustCert(root);
        const Verdict v = Evaluate(row.name, kStrict);
        EXPECT_EQ(v.status, S_OK) << v;
        EXPECT_EQ(v.errors, row.refused ? kTrustBitCritical : 0u) << v;
        EXPECT_EQ(v.warnings, kTrustBitNoRevocation) << v;
    }
}

// The DER with the last byte of its signature changed.
Bytes Tampered(const std::string& name) {
    // The signature BIT STRING ends the DER, so flipping the low bit of the last byte changes only
    // the signature value.
    Bytes der = Der(name);
    der.back() ^= 0x01;
    return der;
}

// A certificate in "trusted" is a chain of one: anchored, and only the
// revocation warning.
TEST_F(Trust, TrustedCertificateAloneIsTrustedWithWarnings) {
    // The root is both the certificate and its own trusted anchor.
    TrustCert("root-sha256");
    const Verdict v = Evaluate("root-sha256", kStrict);
    EXPECT_EQ(v.status, S_OK);
    EXPECT_EQ(v.level, kTrustLevelWarnings);
    EXPECT_EQ(v.errors, 0u);
    EXPECT_EQ(v.warnings, kTrustBitNoRevocation);
}

// What relax moves and what it keeps, and the grace for an expired end
// certificate.
TEST_F(Trust, RelaxAndGraceMoveOnlyTheirBits) {
    // other-root is distrusted for the last two rows.
    TrustCert("root-sha256");
    DistrustCert("other-root");
    // Grace: "expired" ran out three days before the evaluation time, so 30 days of grace turn the
    // error into a warning and 2 do not; a not-yet-valid certificate gets no grace. Relax moves
    // NotCa, Usage, Critical and NoAnchor to warnings, but keeps Validity, Signature and
    // Distrusted as errors.
    struct Row {
        const char* what;
        std::string end;
        std::vector<std::string> additional;
        uint32_t flags;
        uint32_t graceDays;
        uint32_t errors, warnings;
    } rows[] = {
        {"expired, no grace", "expired", {}, kStrict, 0, kTrustBitValidity, 0},
        {"expired, relax keeps it",
         "expired",
         {},
         kTrustFlagRelax | kTrustFlagNoEkuCheck,
         0,
         kTrustBitValidity,
         0},
        {"expired within grace", "expired", {}, kStrict, 30, 0, kTrustBitValidity},
        {"expired beyond grace", "expired", {}, kStrict, 2, kTrustBitValidity, 0},
        {"not yet valid: no grace", "notyet", {}, kStrict, 30, kTrustBitValidity, 0},
        {"CA:FALSE issuer", "under-noca", {"noca"}, kStrict, 0, kTrustBitNotCa, 0},
        {"CA:FALSE issuer, relaxed",
         "under-noca",
         {"noca"},
         kTrustFlagRelax | kTrustFlagNoEkuCheck,
         0,
         0,
         kTrustBitNotCa},
        {"no keyCertSign, relaxed",
         "under-nosign",
         {"nosign"},
         kTrustFlagRelax | kTrustFlagNoEkuCheck,
         0,
         0,
         kTrustBitUsage},
        {"bad signature, relax keeps it",
         "wrongkey",
         {},
         kTrustFlagRelax | kTrustFlagNoEkuCheck,
         0,
         kTrustBitSignature,
         0},
        {"critical certificate policies", "crit-policies", {}, kStrict, 0, kTrustBitCritical, 0},
        {"critical certificate policies, relaxed",
         "crit-policies",
         {},
         kTrustFlagRelax | kTrustFlagNoEkuCheck,
         0,
         0,
         kTrustBitCritical},
        {"distrusted", "other-root", {}, kStrict, 0, kTrustBitDistrusted | kTrustBitNoAnchor, 0},
        {"distrusted, relaxed",
         "other-root",
         {},
         kTrustFlagRelax | kTrustFlagNoEkuCheck,
         0,
         kTrustBitDistrusted,
         kTrustBitNoAnchor},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row evaluates on a new engine with its own flags and grace.
        const Verdict v = Evaluate(row.end, row.flags, row.additional, row.graceDays);
        EXPECT_EQ(v.status, S_OK) << v;
        EXPECT_EQ(v.errors, row.errors) << v;
        EXPECT_EQ(v.warnings, row.warnings | kTrustBitNoRevocation) << v;
        EXPECT_EQ(v.level, row.errors != 0 ? kTrustLevelNotTrusted : kTrustLevelWarnings);
    }
}

// Every signature is checked with the hash its algorithm names, and one that
// does not verify is an error that leaves the link's other findings in place,
// however often the engine has seen the link before.
TEST_F(Trust, SignaturesOfEveryHashAreCheckedAndKeepTheOtherBits) {
    // Both roots are trusted, so each hash's chain can anchor.
    TrustCert("root-sha1");
    TrustCert("root-sha256");
    for (const std::string d : {"sha1", "sha256"}) {
        SCOPED_TRACE(d);
        // One engine serves both rounds, so any remembered signature check is exercised.
        iVQTrust* trust = Engine(kStrict, {"inter1-" + d});
        // Again on the same engine, in both orders: a remembered check
        // answers for its own bytes only.
        for (int round = 0; round < 2; ++round) {
            // Good, then tampered twice, then again in the second round: each verdict must follow
            // the bytes handed in, not an earlier result for the same link.
            EXPECT_EQ(EvaluateWith(trust, Der("leaf3-" + d)).errors, 0u);
            EXPECT_EQ(EvaluateWith(trust, Tampered("leaf3-" + d)).errors, kTrustBitSignature);
            EXPECT_EQ(EvaluateWith(trust, Tampered("leaf3-" + d)).errors, kTrustBitSignature);
        }
        trust->Release();
    }
    // The tampered signature adds its bit without hiding the CA:FALSE finding on the same chain.
    const Verdict v = EvaluateDer(Tampered("under-noca"), kStrict, {"noca"});
    EXPECT_EQ(v.errors, kTrustBitSignature | kTrustBitNotCa) << v;
}

// openssl dgst agrees with the engine about the tampered signature: the
// signed part verifies with the issuer's key only in the original.
TEST_F(Trust, OpensslAgreesAboutTheTamperedSignature) {
    const vyntest::TempDir dir;
    const std::string pub = dir.file("root.pub");
    ASSERT_EQ(vyntest::RunProgram({"openssl", "x509", "-in", g_pki->maker.pem("root-sha256"),
                                   "-noout", "-pubkey", "-out", pub})
                  .exitCode,
              0);
    for (bool tamper : {false, true}) {
        SCOPED_TRACE(tamper);
        const Bytes der = tamper ? Tampered("leaf2-sha256") : Der("leaf2-sha256");
        vyntest::WriteFile(dir.file("cert.der"), der);
        // The signed part and the signature, cut out by openssl asn1parse.
        ASSERT_EQ(vyntest::RunProgram({"openssl", "asn1parse", "-inform", "DER", "-in",
                                       dir.file("cert.der"), "-strparse", "4", "-noout", "-out",
                                       dir.file("tbs")})
                      .exitCode,
                  0);
        // asn1parse lists each element as its offset, then "hl=" with the header length.
        const std::string parsed = vyntest::RunProgram({"openssl", "asn1parse", "-inform", "DER",
                                                        "-in", dir.file("cert.der")})
                                       .output;
        // The last top-level element is the BIT STRING of the signature.
        const size_t line = parsed.rfind("BIT STRING");
        // Example: a line "500:d=1 hl=4 l=257 prim: BIT STRING" gives offset 500 and header 4. The
        // signature then starts at byte 505, after the BIT STRING's unused-bits octet.
        const size_t start = parsed.rfind('\n', line) + 1;
        const long offset = atol(parsed.c_str() + start);
        const long header = atol(parsed.c_str() + parsed.find("hl=", start) + 3);
        Bytes signature(der.begin() + offset + header + 1, der.end());
        vyntest::WriteFile(dir.file("sig"), signature);
        const int verified = vyntest::RunProgram({"openssl", "dgst", "-sha256", "-verify", pub,
                                                  "-signature", dir.file("sig"), dir.file("tbs")})
                                 .exitCode;
        // Each pass trusts the root, evaluates, then clears the items for the next pass.
        TrustCert("root-sha256");
        const Verdict v = EvaluateDer(der, kStrict);
        settings_.Clear();
        EXPECT_EQ(verified == 0, tamper == false);
        // Both judges agree: the engine reports no signature error exactly when openssl dgst
        // verified.
        EXPECT_EQ((v.errors & kTrustBitSignature) == 0, verified == 0) << v;
    }
}

// Pins and required EKUs come from the policies; a defined list that yields
// nothing usable restricts to nothing.
TEST_F(Trust, PolicyListsPinRootsAndRequireUsages) {
    const std::string root = "root-sha256";
    const std::string sha256 = OpensslSha256(root);
    // 128 hex characters, the whole 64-byte SHA-512 digest.
    const std::string sha512 =
        vyntest::RunProgram({"openssl", "dgst", "-sha512", "-r", g_pki->maker.der(root)})
            .output.substr(0, 128);
    const std::string otherSha512 =
        vyntest::RunProgram({"openssl", "dgst", "-sha512", "-r", g_pki->maker.der("other-root")})
            .output.substr(0, 128);
    // When both hashes are given, the SHA-512 pin decides, so a matching SHA-256 does not help.
    // Dropping two hex characters leaves 63 bytes, which pin nothing. A broken item alone still
    // defines a list that admits no anchor; beside a good item it is ignored.
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> pins;
        uint32_t flags;
        uint32_t errors, warnings;
    } rows[] = {
        {"no pins", {}, kStrict, 0, 0},
        {"SHA-256 pin", {{"a", "sha256=" + sha256}}, kStrict, 0, 0},
        {"SHA-512 pin, upper case", {{"a", "SHA512=" + sha512}}, kStrict, 0, 0},
        {"a left-to-right mark before the digits",
         {{"a", "sha256=\u200E" + sha256}},
         kStrict,
         0,
         0},
        {"SHA-512 wins over SHA-256",
         {{"a", "sha256=" + sha256 + ";sha512=" + otherSha512}},
         kStrict,
         kTrustBitNoAnchor,
         0},
        {"63-byte SHA-512 pins nothing",
         {{"a", "sha512=" + sha512.substr(2)}},
         kStrict,
         kTrustBitNoAnchor,
         0},
        {"only a broken item", {{"a", "sha256=zz"}}, kStrict, kTrustBitNoAnchor, 0},
        {"a broken item beside a good one",
         {{"a", "sha256=zz"}, {"b", "sha256=" + sha256}},
         kStrict,
         0,
         0},
        {"pin elsewhere, relaxed",
         {{"a", "sha512=" + otherSha512}},
         kTrustFlagRelax | kTrustFlagNoEkuCheck,
         0,
         kTrustBitNoAnchor},
        {"pins do not restrict anchors",
         {{"a", "sha512=" + otherSha512}},
         kStrict | kTrustFlagPinsNotAnchors,
         0,
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        settings_.Clear();
        TrustCert(root);
        PinRoots(row.pins);
        // The anchor is root-sha256 in every row, so errors come only from how the pins judge it.
        const Verdict v = Evaluate("leaf2-sha256", row.flags);
        EXPECT_EQ(v.errors, row.errors) << v;
        EXPECT_EQ(v.warnings, row.warnings | kTrustBitNoRevocation) << v;
    }
}

// An item is trimmed of blanks and full stops, so " . ." leaves nothing. That list is defined yet
// empty and fails any certificate, unless kStrict's NoEkuCheck turns the check off; under relax, a
// missing EKU is no error.
TEST_F(Trust, EkuItemsAreTrimmedAndAnEmptyListRequiresTheImpossible) {
    const std::string email = "1.3.6.1.5.5.7.3.4";
    struct Row {
        const char* what;
        std::vector<std::string> items;
        std::string end;
        uint32_t flags;
        uint32_t errors;
    } rows[] = {
        {"no list", {}, "leaf2-sha256", kTrustFlagStrict, 0},
        {"present", {email}, "eku-leaf", kTrustFlagStrict, 0},
        {"one of several", {"1.3.6.1.5.5.7.3.2", email}, "eku-leaf", kTrustFlagStrict, 0},
        {"blank and full stops around", {" " + email + ". "}, "eku-leaf", kTrustFlagStrict, 0},
        {"end certificate without EKU", {email}, "leaf2-sha256", kTrustFlagStrict, kTrustBitUsage},
        {"only blanks and full stops", {" . ."}, "eku-leaf", kTrustFlagStrict, kTrustBitUsage},
        {"only blanks, check off", {" . ."}, "eku-leaf", kStrict, 0},
        {"missing, relaxed", {"1.3.6.1.5.5.7.3.2"}, "eku-leaf", kTrustFlagRelax, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        settings_.Clear();
        TrustCert("root-sha256");
        RequireEkus(row.items);
        const Verdict v = Evaluate(row.end, row.flags);
        EXPECT_EQ(v.errors, row.errors) << v;
    }
}

// The factory's flags and the out-of-date and CRL policies.
TEST_F(Trust, FactoryTurnsFlagsAndPoliciesIntoSettings) {
    // With no flags the relax option is on and grace is 30 days; private use raises grace to 9999.
    // kTrustFlagMarker sets marker 1 instead of an option bit. CRL hours become seconds, e.g. 2
    // gives 7200, and 2000000 is capped at 4294965600, 1193046 whole hours.
    struct Row {
        const char* what;
        uint32_t flags;
        int relaxPolicy; // -1: not set
        uint32_t crlHours;
        uint32_t options, marker, graceDays, crlRefresh;
    } rows[] = {
        {"no flags", 0, -1, 0, kTrustOptionRelax, 0, 30, 0},
        {"private use", kTrustFlagPrivateUse, -1, 0, kTrustOptionRelax | kTrustOptionPrivateUse, 0,
         9999, 0},
        {"strict beats the policy", kTrustFlagStrict, 1, 0, 0, 0, 30, 0},
        {"relax beats strict", kTrustFlagStrict | kTrustFlagRelax, 0, 0, kTrustOptionRelax, 0, 30,
         0},
        {"policy off", 0, 0, 0, 0, 0, 30, 0},
        {"all option flags",
         kTrustFlagPinsNotAnchors | kTrustFlagNoEkuCheck | kTrustFlagMarker | kTrustFlagCarried, 0,
         0, kTrustOptionPinsNotAnchors | kTrustOptionNoEkuCheck | kTrustOptionCarried, 1, 30, 0},
        {"CRL refresh", 0, -1, 2, kTrustOptionRelax, 0, 30, 7200},
        {"CRL refresh capped", 0, -1, 2000000, kTrustOptionRelax, 0, 30, 4294965600u},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        settings_.Clear();
        // -1 leaves the relax policy unset; 0 and 1 set it, to show that strict beats it and relax
        // beats strict.
        if (row.relaxPolicy >= 0) {
            ASSERT_EQ(settings_.SetBool(kSettingRelaxCertChainErrors, row.relaxPolicy), S_OK);
        }
        if (row.crlHours != 0) {
            ASSERT_EQ(settings_.SetDword(kSettingForceCRLRefresh, row.crlHours), S_OK);
        }
        iVQTrust* trust = Engine(row.flags);
        TrustSettings settings{};
        ASSERT_EQ(trust->GetSettings(&settings), S_OK);
        trust->Release();
        EXPECT_EQ(settings.options, row.options);
        EXPECT_EQ(settings.marker, row.marker);
        EXPECT_EQ(settings.graceDays, row.graceDays);
        EXPECT_EQ(settings.crlRefresh, row.crlRefresh);
        // The factory leaves the evaluation time at 0; these tests set it on each evaluation.
        EXPECT_EQ(settings.evaluationTime, 0u);
    }
}

// Two issuer candidates in the trusted folders: the evaluation fails and the
// result says so.
TEST_F(Trust, AmbiguousIssuerFailsTheResult) {
    TrustCert("root-sha256");
    // Two trusted candidates match the leaf's issuer name and key identifier, and the engine does
    // not choose between them.
    TrustCert("evil"); // same name, same key identifier, other key
    const Verdict v = Evaluate("leaf2-sha256", kStrict);
    // The status itself carries the ambiguity instead of S_OK with error bits, and the level is
    // NotTrusted.
    EXPECT_EQ(v.status, E_VQTRUST_AMBIGUOUS_ISSUER);
    EXPECT_EQ(v.level, kTrustLevelNotTrusted);
}

// Issuers are found in the "cache" store too; a chain longer than the bound
// ends unanchored instead of climbing on.
TEST_F(Trust, IssuersFromTheCacheStore) {
    TrustCert("root-sha256");
    // Without inter1, leaf3 cannot reach the root.
    EXPECT_EQ(Evaluate("leaf3-sha256", kStrict).errors, kTrustBitNoAnchor);
    iCertStoreResources* cache = nullptr;
    ASSERT_EQ(CreateCertStoreResources(&cache), S_OK);
    // The intermediate is written through the store resources into the "cache" store's
    // untrusted_pol folder, under the same store root the engine uses.
    ASSERT_EQ(cache->Init(kCertStoreKindDirectory), S_OK);
    ASSERT_EQ(cache->OpenStore(L"cache"), S_OK);
    iAsnObject* object = nullptr;
    ASSERT_EQ(CreateAsnObject(&object), S_OK);
    vyntest::Counted der(Der("inter1-sha256"));
    ASSERT_EQ(object->Load(der.get(), kAsnObjectCertificate, 1), S_OK);
    ASSERT_EQ(cache->AddCertificate(object, L"untrusted_pol"), S_OK);
    object->Release();
    ASSERT_EQ(cache->CloseStore(), S_OK);
    cache->Release();
    const Verdict v = Evaluate("leaf3-sha256", kStrict);
    EXPECT_EQ(v.status, S_OK);
    EXPECT_EQ(v.errors, 0u) << v;
}

// The line of certificates is made at most once in the shared PKI, so a repeated run reuses it
// instead of making it again.
TEST_F(Trust, LongChainsEndAtTheDepthBound) {
    // 20 authorities in a line under the root, one key for all of them.
    std::vector<std::string> line;
    std::string issuer = "root-sha256";
    for (int i = 0; i < 20; ++i) {
        const std::string name = "line" + std::to_string(i);
        if (g_pki->der.count(name) == 0)
            g_pki->Make(name, issuer, Pki::Ca("sha256", "k-line"));
        line.push_back(name);
        issuer = name;
    }
    if (g_pki->der.count("line-leaf") == 0)
        g_pki->Make("line-leaf", issuer, Pki::End());
    TrustCert("root-sha256");
    // Handing line0 to line4 lets line5 climb through five authorities to the root, seven
    // certificates in all, and the test expects that to anchor.
    const std::vector<std::string> short5(line.begin(), line.begin() + 5);
    iVQTrust* shortTrust = Engine(kStrict, short5);
    // A chain within the bound reaches the root.
    EXPECT_EQ(EvaluateWith(shortTrust, Der("line5")).errors, 0u);
    shortTrust->Release();
    // With all twenty authorities the chain is twenty-two certificates long, and the test expects
    // it to end unanchored.
    const Verdict v = Evaluate("line-leaf", kStrict, line);
    EXPECT_EQ(v.status, S_OK);
    EXPECT_EQ(v.errors, kTrustBitNoAnchor) << v;
}

// ---- Results ----

iVQTrustResultInternal* InternalOf(iVQTrustResult* result) {
    // QueryInterface adds a reference; callers release it as well as the result itself.
    void* out = nullptr;
    EXPECT_EQ(result->QueryInterface(IID_iVQTrustResultInternal, &out), S_OK);
    return static_cast<iVQTrustResultInternal*>(out);
}

// The program's copy of the shipped catalogue.
class Catalogue {
public:
    // Opens the message catalogue that lies beside the test executable, taking the directory up to
    // the last '/' of its path.
    Catalogue() {
        WCHAR* exe = nullptr;
        EXPECT_EQ(GetProcessExePath(0, &exe), S_OK);
        std::wstring dir = exe;
        free(exe);
        dir = dir.substr(0, dir.find_last_of(L'/'));
        status_ = CatalogOpen(dir.c_str(), (dir + L"/vqml0409.mdb").c_str(), nullptr, nullptr);
    }
    ~Catalogue() { CatalogClose(); }
    HRESULT status() const { return status_; }

private:
    HRESULT status_;
};

// The first finding in the engine's order picks the text, not the lowest bit: validity beats no
// anchor, and a signature beats distrust. The long form names a bit with no text of its own by its
// hex value, e.g. kTrustBitNotCa as 0x00000400.
TEST(TrustResult, TextNamesTheFirstFindingInItsOrder) {
    Catalogue catalogue;
    ASSERT_EQ(catalogue.status(), S_OK);
    struct Row {
        uint32_t errors, warnings;
        BOOL longForm;
        const wchar_t* text;
    } rows[] = {
        {kTrustBitValidity | kTrustBitNoAnchor, 0, FALSE,
         L"The certificate is not valid at this time."},
        {kTrustBitNoAnchor | kTrustBitUsage, 0, TRUE,
         L"The certificate or one of its issuers may not be used for this purpose."},
        {kTrustBitDistrusted | kTrustBitNoAnchor | kTrustBitSignature, 0, FALSE,
         L"A signature in the certificate chain is not valid."},
        {0, kTrustBitNoRevocation, FALSE, L"The certificate's revocation was not checked."},
        {kTrustBitNoAnchor, kTrustBitValidity, TRUE,
         L"The certificate chain does not end at a trusted certification authority."},
        {0, kTrustBitNesting, FALSE, L"The certificate has problems."},
        {0, kTrustBitNesting, TRUE, L"The certificate chain has problems (0x00000002)."},
        {kTrustBitNotCa, 0, TRUE, L"The certificate chain has problems (0x00000400)."},
        {kTrustBitRevoked | kTrustBitValidity, 0, TRUE,
         L"The certificate or one of its issuers has been revoked."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.errors << "/" << row.warnings);
        iVQTrustResult* result = nullptr;
        ASSERT_EQ(CreateTrustResult(&result), S_OK);
        iVQTrustResultInternal* fill = InternalOf(result);
        // Reset, then the bits, then SetHResult(S_OK), because a new result answers every getter
        // with E_INTERNAL.
        fill->Reset();
        fill->AddErrors(row.errors);
        fill->AddWarnings(row.warnings);
        fill->SetHResult(S_OK);
        WCHAR* text = nullptr;
        EXPECT_EQ(result->GetText(&text, row.longForm), S_OK);
        EXPECT_EQ(std::wstring(text != nullptr ? text : L"<null>"), row.text);
        // Frees the text that GetText allocated.
        FreeCatalogString(text);
        fill->Release();
        result->Release();
    }
}

TEST(TrustResult, AFailedStatusAnswersEveryGetter) {
    iVQTrustResult* result = nullptr;
    ASSERT_EQ(CreateTrustResult(&result), S_OK);
    uint32_t value = 7;
    WCHAR* text = nullptr;
    // A new result has the "not set" status until an evaluation sets one.
    EXPECT_EQ(result->GetHResult(), E_INTERNAL);
    EXPECT_EQ(result->GetTrustLevel(&value), E_INTERNAL);
    // Even the failed getter writes NotTrusted into the level.
    EXPECT_EQ(value, kTrustLevelNotTrusted);
    EXPECT_EQ(result->GetErrors(&value), E_INTERNAL);
    EXPECT_EQ(result->GetWarnings(&value), E_INTERNAL);
    EXPECT_EQ(result->GetReserved(&value), E_INTERNAL);
    EXPECT_EQ(result->GetText(&text, TRUE), E_INTERNAL);
    EXPECT_EQ(text, nullptr);
    iVQTrustResultInternal* fill = InternalOf(result);
    fill->Reset();
    fill->SetHResult(S_OK);
    fill->SetTrustLevel(kTrustLevelTrusted);
    EXPECT_EQ(result->GetTrustLevel(&value), S_OK);
    EXPECT_EQ(value, kTrustLevelTrusted);
    // A clean result has no text: S_FALSE, and the pointer stays null.
    EXPECT_EQ(result->GetText(&text, FALSE), S_FALSE); // nothing to say
    EXPECT_EQ(text, nullptr);
    // Adding 0x30 and clearing 0x10 leaves 0x20, so ClearErrors removes only the given bits.
    fill->AddErrors(0x30);
    fill->ClearErrors(0x10);
    EXPECT_EQ(result->GetErrors(&value), S_OK);
    EXPECT_EQ(value, 0x20u);
    fill->Release();
    result->Release();

    // Levels 1 to 3 are kept and everything else becomes 0, e.g. 4 and 0xFFFFFFFF both give 0.
    for (uint32_t level : {0u, 1u, 2u, 3u, 4u, 0xFFFFFFFFu})
        EXPECT_EQ(NormalizeTrustLevel(level), level >= 1 && level <= 3 ? level : 0u);
    EXPECT_EQ(PersonalAccessTrustHook(nullptr), E_NOTIMPL);
}

// ---- Asynchronous forms ----

class Responder : public iVQTrustResponse {
public:
    // Counts calls and keeps the context and request number. The status is taken only from a
    // result that answers to iVQTrustResult; otherwise it stays E_FAIL.
    void Respond(uint64_t context, uint32_t requestId, IUnknown* result) override {
        ++calls;
        lastContext = context;
        lastRequest = requestId;
        void* out = nullptr;
        if (result != nullptr && SUCCEEDED(result->QueryInterface(IID_iVQTrustResult, &out))) {
            status = static_cast<iVQTrustResult*>(out)->GetHResult();
            static_cast<iVQTrustResult*>(out)->Release();
        }
    }
    HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
    // The responder lives on the stack, so its reference counts are fixed and it is never deleted.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    int calls = 0;
    uint64_t lastContext = 0;
    uint32_t lastRequest = 0;
    HRESULT status = E_FAIL;
};

TEST_F(Trust, ResponsesAndCallbacksCarryTheRequestNumber) {
    TrustCert("root-sha256");
    iVQTrust* trust = Engine(kStrict);
    vyntest::Counted der(Der("leaf2-sha256"));
    Responder responder;
    uint32_t first = 0, second = 0;
    ASSERT_EQ(trust->EvaluateWithResponse(der.get(), nullptr, &responder, 0x1234, &first, FALSE),
              S_OK);
    // The response has already arrived when the call returns, with the caller's context.
    EXPECT_EQ(responder.calls, 1);
    EXPECT_EQ(responder.lastContext, 0x1234u);
    EXPECT_EQ(responder.lastRequest, first);
    EXPECT_EQ(responder.status, S_OK);
    // A null out pointer for the request number is allowed, and the counter still advances.
    ASSERT_EQ(trust->EvaluateWithResponse(der.get(), nullptr, &responder, 1, nullptr, FALSE), S_OK);
    EXPECT_EQ(responder.lastRequest, first + 1);

    // Static because the callback is a captureless lambda passed as a plain function pointer.
    static uint32_t seenRequest = 0, seenLevel = 0;
    static uint64_t seenValues = 0;
    ASSERT_EQ(trust->EvaluateWithCallback(
                  der.get(), nullptr,
                  [](uint64_t one, uint64_t two, uint32_t request, iVQTrustResult* result) {
                      seenValues = one + two;
                      seenRequest = request;
                      result->GetTrustLevel(&seenLevel);
                      result->Release(); // the callback owns it
                  },
                  40, 2, &second, FALSE),
              S_OK);
    // Three requests on one engine get consecutive numbers.
    EXPECT_EQ(second, first + 2);
    EXPECT_EQ(seenRequest, second);
    EXPECT_EQ(seenValues, 42u);
    // A clean chain with only the revocation warning.
    EXPECT_EQ(seenLevel, kTrustLevelWarnings);
    trust->Release();
}

// Stores that cannot be opened still get an answer through Respond: a
// result that carries the failure.
TEST_F(Trust, AStoreFailureIsRespondedWithAFailedResult) {
    // A trusted item with only a SHA-1 hash and no content makes the engine's stores fail to open.
    ASSERT_EQ(settings_.AddListItem(kSettingTrustedCertificates, L"x", L"{sha1=00}"), S_OK);
    iVQTrust* trust = Engine(kStrict);
    vyntest::Counted der(Der("leaf2-sha256"));
    Responder responder;
    // The call itself succeeds and the failure reaches the responder inside the result.
    EXPECT_EQ(trust->EvaluateWithResponse(der.get(), nullptr, &responder, 5, nullptr, FALSE), S_OK);
    EXPECT_EQ(responder.calls, 1);
    EXPECT_EQ(responder.status, E_VQ_VQKI_MANDATORY_HASH_MISSING);
    iVQTrustResult* result = nullptr;
    // The synchronous form returns the failure and hands out no result.
    EXPECT_EQ(trust->Evaluate(der.get(), nullptr, &result, FALSE),
              E_VQ_VQKI_MANDATORY_HASH_MISSING);
    EXPECT_EQ(result, nullptr);
    trust->Release();
}

} // namespace
