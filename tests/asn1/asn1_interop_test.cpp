// The runtime against outside decoders, over every certificate of the system's
// ca-certificates bundle: the TLV spans and OIDs of a generic walk against
// asn1crypto and `openssl asn1parse`, the certificate-shaped tables' fields
// against asn1crypto's X.509 reading, and DER re-encoding to the same bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "asn1/asncontext.h"
#include "asn1/asnvalues.h"
#include "asn1/internal/asnruntime.h"
#include "asn1/internal/tlv.h"
#include "runtime/status.h"
#include "tests/asn1/cabundle.h"
#include "tests/asn1/certmodel.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

using Der = std::vector<uint8_t>;

// Gets the OID text from the runtime with no world and copies it into the returned string before
// freeing the runtime's buffer. Any failure yields "<bad>", so a walk line still compares instead
// of aborting.
std::string OidText(const uint8_t* bytes, size_t length) {
    char* text = nullptr;
    if (AsnRtOidToText(nullptr, bytes, length, &text) != kAsnOk)
        return "<bad>";
    std::string s = text;
    free(text);
    return s;
}

// Our generic walk, in the oracle's line format.
void Walk(const Der& der, const uint8_t* p, const uint8_t* end, int depth,
          std::vector<std::string>& out) {
    // Steps over sibling TLVs from p to end. A constructed one is walked one depth deeper before p
    // moves past it, so the lines come out in pre-order, the order a linear parser prints them.
    while (p < end) {
        AsnTlv tlv;
        // A failed read records a fatal failure and returns from this call only, so the callers go
        // on to compare the partial lines.
        ASSERT_EQ(AsnReadTlv(p, end, 64, &tlv), kAsnOk) << "at offset " << (p - der.data());
        char line[128];
        // The fields are: the offset from the start of the certificate, the depth, the header
        // length (content start minus p), the content length, the top two bits of tag, the
        // constructed flag and the low thirty bits of tag. The openssl test reads back the first
        // four.
        snprintf(line, sizeof(line), "TLV %zu %d %zu %zu %u %d %u",
                 static_cast<size_t>(p - der.data()), depth, static_cast<size_t>(tlv.content - p),
                 tlv.contentLength, tlv.tag >> 30, tlv.constructed ? 1 : 0, tlv.tag & 0x3FFFFFFF);
        out.push_back(line);
        // Only a primitive TLV whose tag equals kAsnTagOid adds an OID line, and it comes right
        // after that TLV's own line.
        if (tlv.tag == kAsnTagOid && !tlv.constructed)
            out.push_back("OID " + OidText(tlv.content, tlv.contentLength));
        if (tlv.constructed)
            Walk(der, tlv.content, tlv.content + tlv.contentLength, depth + 1, out);
        // totalLength covers both header and content, so a constructed TLV is not entered again
        // here after its recursion.
        p += tlv.totalLength;
    }
}

// Holds one certificate's oracle output. walk keeps its TLV and OID lines in printed order. fields
// groups every other line by its first word, keeping repeated keys such as SUBJ or EXT in order.
struct OracleCert {
    std::vector<std::string> walk; // TLV and OID lines
    std::map<std::string, std::vector<std::string>> fields;
};

class CaBundle : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The suite state lives on the heap behind static pointers, so every test of the fixture
        // shares one load of the bundle and one oracle run. TearDownTestSuite deletes both.
        certs_ = new std::vector<Der>(certmodel::LoadPemCertificates());
        oracle_ = new std::vector<OracleCert>;
        // With no certificates or no executable interpreter, this returns before the oracle runs
        // and leaves oracle_ empty. SetUp skips every test when the bundle is empty, so HaveOracle
        // is false whenever a test of this fixture runs.
        if (certs_->empty() || access(vyntest::kPython, X_OK) != 0)
            return;
        auto r = vyntest::RunProgram(
            {vyntest::kPython, VYN_SOURCE_DIR "/tests/asn1/asn1_oracle.py", certmodel::CaBundle()});
        // A failed oracle run leaves oracle_ empty, so the oracle tests skip rather than fail.
        if (r.exitCode != 0)
            return;
        std::istringstream in(r.output);
        std::string line;
        while (std::getline(in, line)) {
            // rfind(prefix, 0) == 0 tests for a prefix, because it only looks for a match that
            // starts at position 0. Each CERT line opens a new entry for the next certificate.
            if (line.rfind("CERT ", 0) == 0) {
                oracle_->emplace_back();
                continue;
            }
            // Lines before the first CERT have no entry to belong to and are dropped.
            if (oracle_->empty())
                continue;
            if (line.rfind("TLV ", 0) == 0 || line.rfind("OID ", 0) == 0) {
                oracle_->back().walk.push_back(line);
            } else {
                // For a line with no space, sp is npos and npos + 1 wraps to zero, so the whole
                // line becomes both the key and the value.
                size_t sp = line.find(' ');
                oracle_->back().fields[line.substr(0, sp)].push_back(line.substr(sp + 1));
            }
        }
    }
    static void TearDownTestSuite() {
        delete certs_;
        delete oracle_;
    }
    void SetUp() override {
        if (certs_->empty())
            GTEST_SKIP() << "no certificate bundle at " << certmodel::CaBundle();
    }
    // Entries are matched to certificates by index. The oracle therefore counts only when it
    // produced exactly one entry per certificate, and a partial run makes the counts differ.
    static bool HaveOracle() { return oracle_->size() == certs_->size(); }
    static std::vector<Der>* certs_;
    static std::vector<OracleCert>* oracle_;
};
std::vector<Der>* CaBundle::certs_ = nullptr;
std::vector<OracleCert>* CaBundle::oracle_ = nullptr;

TEST_F(CaBundle, GenericWalkMatchesAsn1crypto) {
    if (!HaveOracle())
        GTEST_SKIP() << "python3-asn1crypto did not read the bundle";
    // Requiring more than 50 certificates keeps a nearly empty bundle from passing the comparison
    // trivially.
    ASSERT_GT(certs_->size(), 50u);
    for (size_t i = 0; i < certs_->size(); ++i) {
        const Der& der = (*certs_)[i];
        std::vector<std::string> ours;
        Walk(der, der.data(), der.data() + der.size(), 0, ours);
        // The ASSERT stops at the first certificate whose walk differs, and the streamed index
        // names that certificate.
        ASSERT_EQ(ours, (*oracle_)[i].walk) << "certificate " << i;
    }
}

// Needs only the openssl program, not the python oracle. openssl runs once per certificate with
// the DER on standard input.
TEST_F(CaBundle, GenericWalkMatchesOpensslAsn1parse) {
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    for (size_t i = 0; i < certs_->size(); ++i) {
        const Der& der = (*certs_)[i];
        auto r = vyntest::RunProgram({"openssl", "asn1parse", "-inform", "DER"},
                                     std::string(der.begin(), der.end()));
        ASSERT_EQ(r.exitCode, 0);
        // "    0:d=0  hl=4 l=2003 cons: SEQUENCE"
        std::vector<std::string> theirs;
        std::istringstream in(r.output);
        std::string line;
        while (std::getline(in, line)) {
            size_t off;
            int depth, hl;
            size_t len;
            // Keeps only lines that yield an offset, depth, header length and length, as four
            // space-separated numbers. For example "    0:d=0  hl=4 l=2003 cons: SEQUENCE" becomes
            // "0 0 4 2003".
            if (sscanf(line.c_str(), " %zu:d=%d hl=%d l=%zu", &off, &depth, &hl, &len) == 4)
                theirs.push_back(std::to_string(off) + " " + std::to_string(depth) + " " +
                                 std::to_string(hl) + " " + std::to_string(len));
        }
        std::vector<std::string> walk;
        Walk(der, der.data(), der.data() + der.size(), 0, walk);
        std::vector<std::string> ours;
        for (const auto& w : walk) {
            // OID lines have no counterpart in openssl's output, so they are skipped.
            if (w.rfind("TLV ", 0) != 0)
                continue;
            size_t off, hl, len;
            int depth;
            // Reads back the first four fields that Walk printed, giving the same four-number form
            // as openssl's lines.
            sscanf(w.c_str(), "TLV %zu %d %zu %zu", &off, &depth, &hl, &len);
            ours.push_back(std::to_string(off) + " " + std::to_string(depth) + " " +
                           std::to_string(hl) + " " + std::to_string(len));
        }
        ASSERT_EQ(ours, theirs) << "certificate " << i;
    }
}

// Writes lowercase hex, two digits per byte, with no separators: {0x0A, 0xFF} gives "0aff". b has
// room for the two digits and the terminator.
std::string Hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

// choice 1 reads the UTCTime member; any other value reads the GeneralizedTime member. The result
// is printed as fourteen digits from year to second, so 2031-01-02 03:04:05 gives
// "20310102030405".
std::string Stamp(const certmodel::Time& t) {
    TimeValue tv;
    InitTimeValue(&tv);
    HRESULT hr = t.choice == 1 ? TimeFromUtcTime(&tv, &t.u.utcTime)
                               : TimeFromGeneralTime(&tv, &t.u.generalTime);
    // A failed conversion gives "<bad time>", which cannot equal an oracle stamp, so the
    // comparison fails.
    if (FAILED(hr))
        return "<bad time>";
    char s[32];
    snprintf(s, sizeof(s), "%04u%02u%02u%02u%02u%02u", tv.date.wYear, tv.date.wMonth, tv.date.wDay,
             tv.date.wHour, tv.date.wMinute, tv.date.wSecond);
    return s;
}

std::string Oid(const AsnEncodedOid& oid) {
    return OidText(oid.value, oid.length);
}

// Decodes through a codec context, the TBS from the Certificate's open type,
// compares the fields with asn1crypto's and encodes both back to the same DER.
TEST_F(CaBundle, CertificateTablesMatchAsn1cryptoAndEncodeBack) {
    if (!HaveOracle())
        GTEST_SKIP() << "python3-asn1crypto did not read the bundle";
    // Goes through the context API: open the context, decode the outer Certificate, then decode
    // its TBS open type as a separate step.
    AsnContextHolder holder;
    AsnContext* ctx = holder.get();
    ASSERT_EQ(OpenAsnContext(ctx, certmodel::Spec(), nullptr, 0), S_OK);
    for (size_t i = 0; i < certs_->size(); ++i) {
        SCOPED_TRACE("certificate " + std::to_string(i));
        Der& der = (*certs_)[i];
        const auto& want = (*oracle_)[i].fields;
        // The record carries the PDU, the input's length and its bytes, with a null decoded slot
        // that DecodeAsnPdu fills with the Certificate value.
        AsnOpenType rec = {certmodel::kPduCertificate, der.size(), der.data(), nullptr};
        ASSERT_EQ(DecodeAsnPdu(ctx, &rec), S_OK);
        auto* cert = static_cast<certmodel::Certificate*>(rec.decoded);

        // The open type keeps the TBS's whole TLV: the first element inside the outer SEQUENCE.
        AsnTlv outer, tbsTlv;
        // Re-parses the certificate to locate the TBS, which is the first child TLV inside the
        // outer SEQUENCE. The open type must reproduce its start and total length byte for byte.
        ASSERT_EQ(AsnReadTlv(der.data(), der.data() + der.size(), 8, &outer), kAsnOk);
        ASSERT_EQ(AsnReadTlv(outer.content, outer.content + outer.contentLength, 8, &tbsTlv),
                  kAsnOk);
        EXPECT_EQ(cert->tbsCertificate.pdu, certmodel::kPduTbsCertificate);
        ASSERT_EQ(cert->tbsCertificate.length, tbsTlv.totalLength);
        EXPECT_EQ(0, memcmp(cert->tbsCertificate.encoded, tbsTlv.start, tbsTlv.totalLength));
        // Decoding the open type fills its decoded pointer with the TbsCertificate.
        ASSERT_EQ(DecodeAsnPdu(ctx, &cert->tbsCertificate), S_OK);
        auto* tbs = static_cast<certmodel::TbsCertificate*>(cert->tbsCertificate.decoded);

        // want.at throws for a field the oracle did not print, and gtest reports that as a failure
        // of this test. [0] takes the single value of these one-per-certificate fields.
        EXPECT_EQ(Hex(tbs->serialNumber.value, tbs->serialNumber.length), want.at("SERIAL")[0]);
        EXPECT_EQ(std::to_string(tbs->version), want.at("VERSION")[0]);
        EXPECT_EQ(Oid(cert->signatureAlgorithm.algorithm), want.at("SIGALG")[0]);
        EXPECT_EQ(Oid(tbs->subjectPublicKeyInfo.algorithm.algorithm), want.at("SPKIALG")[0]);
        EXPECT_EQ(Stamp(tbs->validity.notBefore), want.at("NB")[0]);
        EXPECT_EQ(Stamp(tbs->validity.notAfter), want.at("NA")[0]);
        std::vector<std::string> subj, exts;
        // Collects every attribute type of the subject, flattened across RDNs in order. Each RDN
        // node's value is itself the head of a list of attributes.
        for (AsnListNode* rdn = tbs->subject.rdnSequence; rdn; rdn = rdn->next)
            for (AsnListNode* a = *AsnListValue<AsnListNode*>(rdn); a; a = a->next)
                subj.push_back(Oid(AsnListValue<certmodel::AttributeTypeAndValue>(a)->type));
        for (AsnListNode* e = tbs->extensions; e; e = e->next) {
            auto* ext = AsnListValue<certmodel::Extension>(e);
            exts.push_back(Oid(ext->extnID) + " " + std::to_string(ext->critical));
        }
        // A certificate with no subject attributes or no extensions has no SUBJ or EXT lines, so a
        // missing key is compared as an empty list.
        EXPECT_EQ(subj, want.count("SUBJ") ? want.at("SUBJ") : std::vector<std::string>());
        EXPECT_EQ(exts, want.count("EXT") ? want.at("EXT") : std::vector<std::string>());

        // DER back: the TBS value, and the certificate around its kept encoding.
        AsnOpenType out = {certmodel::kPduTbsCertificate, 0, nullptr, nullptr};
        // Encoding the decoded TBS must give exactly the bytes of its original TLV.
        ASSERT_EQ(EncodeAsnPdu(ctx, tbs, &out), S_OK);
        EXPECT_EQ(Der(out.encoded, out.encoded + out.length),
                  Der(tbsTlv.start, tbsTlv.start + tbsTlv.totalLength));
        FreeAsnEncoding(ctx, out.encoded);
        out = {certmodel::kPduCertificate, 0, nullptr, nullptr};
        // The encoded Certificate must equal the whole input certificate.
        ASSERT_EQ(EncodeAsnPdu(ctx, cert, &out), S_OK);
        EXPECT_EQ(Der(out.encoded, out.encoded + out.length), der);
        FreeAsnEncoding(ctx, out.encoded);

        // Giving the certificate back gives back the TBS decoded into its open type.
        EXPECT_EQ(AsnRtLiveValues(ctx->world), 2u);
        FreeAsnPdu(ctx, certmodel::kPduCertificate, cert);
        EXPECT_EQ(AsnRtLiveValues(ctx->world), 0u);
    }
}

// Uses the runtime directly through its own world. It decodes the full certificate type in one
// pass with no open type and needs no oracle. Each encoding and value is freed before the next
// certificate.
TEST_F(CaBundle, FullCertificateEncodesBackToTheSameBytes) {
    AsnRtWorld* world = nullptr;
    ASSERT_EQ(AsnRtInit(certmodel::Spec(), &world), kAsnOk);
    for (size_t i = 0; i < certs_->size(); ++i) {
        const Der& der = (*certs_)[i];
        void* value = nullptr;
        ASSERT_EQ(AsnRtDecode(world, certmodel::kPduFullCertificate, der.data(), der.size(), &value),
                  kAsnOk)
            << "certificate " << i;
        uint8_t* enc = nullptr;
        size_t len = 0;
        ASSERT_EQ(AsnRtEncode(world, certmodel::kPduFullCertificate, value, &enc, &len), kAsnOk);
        EXPECT_EQ(Der(enc, enc + len), der) << "certificate " << i;
        AsnRtFreeMemory(world, enc);
        AsnRtFreeValue(world, certmodel::kPduFullCertificate, value);
    }
    AsnRtTerm(world);
}

// ---- libtasn1's asn1Decoding over the same types (tests/asn1/certmodel.asn) ----

const std::string kDefinitions = VYN_SOURCE_DIR "/tests/asn1/certmodel.asn";

bool HaveAsn1Decoding() {
    return vyntest::HaveProgram("asn1Decoding");
}

// asn1Decoding's verdict and output for one encoding.
vyntest::ProcessResult Tasn1Decode(const vyntest::TempDir& dir, const Der& der,
                                   const std::string& type) {
    // Every call writes the same in.der in dir, replacing the previous input, so one directory
    // serves all inputs.
    std::string path = dir.write("in.der", std::string(der.begin(), der.end()));
    // The type name is qualified with the module name CertSpec taken from the definitions file.
    return vyntest::RunProgram({"asn1Decoding", kDefinitions, path, "CertSpec." + type});
}

// It prints the decoded tree on standard output and exits with 0 only on success.
bool Tasn1Accepts(const vyntest::ProcessResult& r) {
    return r.exitCode == 0;
}

// Every OID of the decoded tree, in the order asn1Decoding prints them.
void TreeOids(const certmodel::FullCertificate& c, std::vector<std::string>& out) {
    // Appends the attribute types of a Name across all its RDNs, in order.
    auto name = [&out](const certmodel::Name& n) {
        for (AsnListNode* rdn = n.rdnSequence; rdn; rdn = rdn->next)
            for (AsnListNode* a = *AsnListValue<AsnListNode*>(rdn); a; a = a->next)
                out.push_back(Oid(AsnListValue<certmodel::AttributeTypeAndValue>(a)->type));
    };
    const certmodel::TbsCertificate& t = c.tbsCertificate;
    // The order is: the TBS signature algorithm, issuer, subject, public key algorithm,
    // extensions, and then the outer signature algorithm.
    out.push_back(Oid(t.signature.algorithm));
    name(t.issuer);
    name(t.subject);
    out.push_back(Oid(t.subjectPublicKeyInfo.algorithm.algorithm));
    for (AsnListNode* e = t.extensions; e; e = e->next)
        out.push_back(Oid(AsnListValue<certmodel::Extension>(e)->extnID));
    out.push_back(Oid(c.signatureAlgorithm.algorithm));
}

TEST_F(CaBundle, Libtasn1ReadsTheSameOids) {
    if (!HaveAsn1Decoding())
        GTEST_SKIP() << "asn1Decoding (libtasn1-bin) is not installed";
    vyntest::TempDir dir;
    AsnRtWorld* world = nullptr;
    ASSERT_EQ(AsnRtInit(certmodel::Spec(), &world), kAsnOk);
    for (size_t i = 0; i < certs_->size(); ++i) {
        SCOPED_TRACE("certificate " + std::to_string(i));
        const Der& der = (*certs_)[i];
        auto r = Tasn1Decode(dir, der, "Certificate");
        ASSERT_TRUE(Tasn1Accepts(r));
        std::vector<std::string> theirs;
        std::istringstream in(r.output);
        std::string line;
        while (std::getline(in, line)) {
            // The 19 characters skipped are the length of the marker itself, which leaves only the
            // printed OID value.
            size_t at = line.find("type:OBJ_ID  value:");
            if (at != std::string::npos)
                theirs.push_back(line.substr(at + 19));
        }
        void* value = nullptr;
        // The same certificate is decoded by the runtime, and the value is freed right after its
        // OIDs are collected.
        ASSERT_EQ(AsnRtDecode(world, certmodel::kPduFullCertificate, der.data(), der.size(), &value),
                  kAsnOk);
        std::vector<std::string> ours;
        TreeOids(*static_cast<certmodel::FullCertificate*>(value), ours);
        AsnRtFreeValue(world, certmodel::kPduFullCertificate, value);
        EXPECT_EQ(ours, theirs);
    }
    AsnRtTerm(world);
}

// One verdict case: a label, the type name for asn1Decoding, our PDU number for the same type, and
// the input as spaced hex.
struct Verdict {
    const char* what;
    const char* type;
    int32_t pdu;
    const char* hex;
};

// Drops spaces, then turns every two digits into one byte: "1F 0a" gives {0x1F, 0x0A}. A trailing
// odd digit is ignored.
Der FromHex(const std::string& hex) {
    Der out;
    std::string digits;
    for (char c : hex)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

// Structure-level verdicts, BER forms included: where both read X.690 the same
// way, asn1Decoding and the runtime accept and refuse the same inputs.
TEST(Libtasn1Verdicts, SameAcceptAndRefuse) {
    if (!HaveAsn1Decoding())
        GTEST_SKIP() << "asn1Decoding (libtasn1-bin) is not installed";
    using namespace certmodel;
    const Verdict cases[] = {
        {"algorithm with NULL", "AlgorithmIdentifier", kPduAlgorithmIdentifier,
         "30 07 06 03 55 1D 13 05 00"},
        {"algorithm without parameters", "AlgorithmIdentifier", kPduAlgorithmIdentifier,
         "30 05 06 03 55 1D 13"},
        {"indefinite algorithm", "AlgorithmIdentifier", kPduAlgorithmIdentifier,
         "30 80 06 03 55 1D 13 05 00 00 00"},
        {"long-form lengths", "AlgorithmIdentifier", kPduAlgorithmIdentifier,
         "30 81 07 06 81 03 55 1D 13 05 00"},
        {"two parameters", "AlgorithmIdentifier", kPduAlgorithmIdentifier,
         "30 09 06 03 55 1D 13 05 00 05 00"},
        {"algorithm without OID", "AlgorithmIdentifier", kPduAlgorithmIdentifier, "30 02 05 00"},
        {"truncated algorithm", "AlgorithmIdentifier", kPduAlgorithmIdentifier,
         "30 07 06 03 55 1D 13 05"},
        {"bytes after the algorithm", "AlgorithmIdentifier", kPduAlgorithmIdentifier,
         "30 05 06 03 55 1D 13 00"},
        {"indefinite without end", "AlgorithmIdentifier", kPduAlgorithmIdentifier,
         "30 80 06 03 55 1D 13"},
        {"name", "Name", kPduName, "30 0F 31 0D 30 0B 06 03 55 04 06 13 04 46 52 41 4E"},
        {"empty name", "Name", kPduName, "30 00"},
        {"name of a SET", "Name", kPduName, "31 00"},
        {"RDN holding no SEQUENCE", "Name", kPduName, "30 04 31 02 05 00"},
        {"printable string", "DirectoryString", kPduDirectoryString, "13 02 46 52"},
        {"bmp string", "DirectoryString", kPduDirectoryString, "1E 04 00 41 00 42"},
        {"utf8 string", "DirectoryString", kPduDirectoryString, "0C 02 C3 A9"},
        {"IA5 string", "DirectoryString", kPduDirectoryString, "16 02 41 42"},
        {"octet string", "DirectoryString", kPduDirectoryString, "04 02 41 42"},
        {"e-mail address", "EmailAddress", kPduEmailAddress, "16 03 61 40 62"},
        {"e-mail as printable", "EmailAddress", kPduEmailAddress, "13 03 61 40 62"},
    };
    // Only acceptance is compared, not decoded contents. On a mismatch our error code is printed
    // to show what refused the input.
    vyntest::TempDir dir;
    AsnRtWorld* world = nullptr;
    ASSERT_EQ(AsnRtInit(certmodel::Spec(), &world), kAsnOk);
    for (const auto& c : cases) {
        Der der = FromHex(c.hex);
        void* value = nullptr;
        int err = AsnRtDecode(world, c.pdu, der.data(), der.size(), &value);
        // The value is given back at once, whatever the result, before asn1Decoding runs.
        AsnRtFreeValue(world, c.pdu, value);
        EXPECT_EQ(err == kAsnOk, Tasn1Accepts(Tasn1Decode(dir, der, c.type)))
            << c.what << " (our error " << err << ")";
    }
    AsnRtTerm(world);
}

} // namespace
