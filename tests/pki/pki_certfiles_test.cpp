// Blob detection, the certificate file reader and the out-of-date grace
// period over files made by python3-cryptography and openssl
// (tests/pki/certfile_maker.py): DER and PEM certificates, DER and PEM
// .p7b bundles, a .p12 file and its Base64 form, certificates that expired
// 10 and 40 days ago or are not valid yet.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <sys/stat.h>

#include "pki/asnobject.h"
#include "pki/certapi.h"
#include "pki/certfiles.h"
#include "pki/crlapi.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

// Path of the Python script that writes every fixture file. It takes the output folder as its only
// argument and is run once, by Files.
const char* kMaker = VYN_SOURCE_DIR "/tests/pki/certfile_maker.py";

// Widens one char to one wchar_t, so only ASCII names and paths keep their meaning. The fixture
// names and temporary paths used here go through it.
std::wstring Widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// Holds the fixture files for every test in this program: one temporary folder filled by the maker
// script, whether that worked and, if not, why.
class Files {
public:
    // The function-local static builds the fixtures on the first call only. Later tests reuse the
    // same folder and the same outcome, so a failed generation skips every test that needs files
    // without running the script again.
    static Files& Get() {
        static Files files;
        return files;
    }
    // True only when both tools were found and the maker script exited with status 0.
    bool ok = false;
    // The message NEED_FILES hands to GTEST_SKIP when ok is false; it stays empty when the files
    // were made.
    std::string skipReason;
    vyntest::TempDir dir;
    // Full path of a fixture file in wide form, since the certificate file functions take wide
    // paths.
    std::wstring Path(const char* name) const { return Widen(dir.file(name)); }

private:
    // The tools are checked first, so a machine without them skips these tests instead of failing
    // them. The cryptography check imports the package and looks only at the exit code.
    Files() {
        if (!vyntest::HaveProgram("openssl") ||
            vyntest::RunProgram({vyntest::kPython, "-c", "import cryptography"}).exitCode != 0) {
            skipReason = "openssl or python3-cryptography missing";
            return;
        }
        // The maker writes every fixture into the temporary folder; any nonzero exit marks the
        // whole set as unusable.
        ok = vyntest::RunProgram({vyntest::kPython, kMaker, dir.path()}).exitCode == 0;
        if (!ok)
            skipReason = "certfile_maker.py failed";
    }
};

// Binds a local reference named files and leaves the test early when the fixtures could not be
// made. The macro ends without a semicolon, so the caller's own semicolon closes the skip
// statement.
#define NEED_FILES()                                                                               \
    Files& files = Files::Get();                                                                   \
    if (!files.ok)                                                                                 \
    GTEST_SKIP() << files.skipReason

// Runs each fixture through DetectPkiFileType. The DER and PEM forms of a certificate, of a PKCS#7
// bundle and of a PKCS#12 file each get their own type, while plain text and a PEM private key
// both count as unknown.
TEST(CertFiles, DetectsEveryKindOfFile) {
    NEED_FILES();
    struct {
        const char* name;
        uint32_t type;
    } cases[] = {
        {"valid.der", kPkiBlobCertificate}, {"valid.pem", kPkiBlobCertificateText},
        {"bundle.p7b", kPkiBlobPkcs7},      {"bundle.pem.p7b", kPkiBlobPkcs7Text},
        {"key.p12", kPkiBlobPkcs12},        {"key.p12.b64", kPkiBlobPkcs12Text},
        {"noise.txt", kPkiBlobUnknown},     {"key.pem", kPkiBlobUnknown},
    };
    for (const auto& c : cases) {
        // 99 matches none of the blob types, so a call that never writes the type fails the
        // comparison.
        uint32_t type = 99;
        CountedString content = nullptr;
        // Detection succeeds even for unknown content: a file that is not recognised is reported
        // through the type, not through the status.
        ASSERT_EQ(DetectPkiFileType(files.Path(c.name).c_str(), &type, &content), S_OK) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        // A text form hands out its DER: the same bytes as the DER file.
        if (c.type == kPkiBlobCertificateText) {
            // Only the PEM certificate is checked byte for byte. The DER file made from the same
            // certificate is the reference.
            vyntest::Bytes der = vyntest::ReadFileBytes(files.dir.file("valid.der"));
            ASSERT_NE(content, nullptr);
            EXPECT_EQ(vyntest::Hex(content, CountedStringByteLen(content)), vyntest::Hex(der));
        }
        CountedStringFree(content);
    }
    uint32_t type = 99;
    // A null blob is not an error: it reports the unknown type with S_OK.
    EXPECT_EQ(DetectPkiBlobType(nullptr, &type, nullptr), S_OK);
    EXPECT_EQ(type, kPkiBlobUnknown);
    // A path that does not exist fails. The content output is passed as null here, and the
    // function accepts that.
    EXPECT_TRUE(FAILED(DetectPkiFileType(files.Path("missing.der").c_str(), &type, nullptr)));
}

// Runs ReadCertificateFile over each fixture, with the expected status and number of certificates
// handed back. With flags 0 the reader drops certificates that fail its checks, as the table's
// comments say; kReadCertKeepAll keeps every certificate read. A bundle with nothing left gives
// E_NOTFOUND. A PKCS#12 file in either form, and plain text, are refused as invalid files.
TEST(CertFiles, ReadsCertificatesAndKeepsTheUsableOnes) {
    NEED_FILES();
    struct {
        const char* name;
        uint32_t flags;
        HRESULT status;
        uint32_t count;
    } cases[] = {
        {"valid.der", 0, S_OK, 1},
        {"valid.pem", 0, S_OK, 1},
        // Only valid is kept: expired40 is past its 30 days of grace and
        // signonly lacks keyEncipherment.
        {"bundle.p7b", 0, S_OK, 1},
        {"bundle.pem.p7b", 0, S_OK, 1},
        {"bundle.p7b", kReadCertKeepAll, S_OK, 3},
        // Three PEM certificates one after the other: each one counts.
        {"bundle.pem", 0, S_OK, 1},
        {"bundle.pem", kReadCertKeepAll, S_OK, 3},
        {"signonly.p7b", 0, E_NOTFOUND, 0},
        {"signonly.p7b", kReadCertKeepAll, S_OK, 1},
        {"key.p12", 0, E_VQASN_INVALID_FILE, 0},
        {"key.p12.b64", 0, E_VQASN_INVALID_FILE, 0},
        {"noise.txt", kReadCertKeepAll, E_VQASN_INVALID_FILE, 0},
    };
    for (const auto& c : cases) {
        iCertApi** certs = nullptr;
        CountedString* encodings = nullptr;
        // 99 is never an expected count, so the cases that expect 0 prove that the count is
        // written on failure too.
        uint32_t count = 99;
        // Receives the file's bytes as read; they are checked below against the file size.
        CountedString raw = nullptr;
        EXPECT_EQ(ReadCertificateFile(files.Path(c.name).c_str(), c.flags, &certs, &encodings,
                                      &count, &raw),
                  c.status)
            << c.name;
        EXPECT_EQ(count, c.count) << c.name;
        // Each certificate handed out must have a non-empty subject display name and its own DER
        // encoding. The caller owns both and releases them here.
        for (uint32_t i = 0; i < count; ++i) {
            CountedString text = nullptr;
            EXPECT_EQ(certs[i]->GetSubjectDisplayName(&text), S_OK);
            EXPECT_GT(CountedStringLen(text), 0u);
            CountedStringFree(text);
            // Every X.509 certificate is a DER SEQUENCE, whose tag byte is 0x30. The mask keeps
            // only the low byte of the first element.
            EXPECT_EQ(encodings[i][0] & 0xFF, 0x30u);
            certs[i]->Release();
            CountedStringFree(encodings[i]);
        }
        // On success the raw output is the whole file as stored, so for a PEM file its length is
        // that of the text, not of the DER. On failure no raw data is handed out.
        if (c.status == S_OK)
            EXPECT_EQ(CountedStringByteLen(raw),
                      vyntest::ReadFileBytes(files.dir.file(c.name)).size());
        else
            EXPECT_EQ(raw, nullptr);
        // The arrays are freed with free after their elements are released, so the caller owns
        // them as plain heap blocks.
        free(certs);
        free(encodings);
        CountedStringFree(raw);
    }
}

// The access layer's file search, as a test stands in for it: the name is a
// file of the fixture folder; what the loader passed is kept.
struct SearchCall {
    // Arguments of the latest FixtureSearch call, kept so the test can check what
    // LoadCertificateFile passed to the installed search function.
    std::wstring name, baseFolder;
    uint32_t resolveFlags = 0;
    BOOL alternate = FALSE;
};
// Overwritten by every FixtureSearch call.
SearchCall g_lastSearch;

// Search function installed by the test. It records its arguments and ignores the base folder and
// flags when resolving. It answers with the fixture file of that name, or with E_FILE_NOT_FOUND
// when stat fails. The path it hands out comes from wcsdup, so the caller frees it with free.
HRESULT FixtureSearch(const WCHAR* name, const WCHAR* baseFolder, uint32_t resolveFlags,
                      BOOL alternateSearch, WCHAR** fullPath) {
    // A null base folder is recorded as an empty string.
    g_lastSearch = {name, baseFolder ? baseFolder : L"", resolveFlags, alternateSearch};
    // The wide name is narrowed one unit per char, so only ASCII names resolve as intended.
    const std::wstring path = Files::Get().Path(std::string(name, name + wcslen(name)).c_str());
    struct stat st;
    if (stat(std::string(path.begin(), path.end()).c_str(), &st) != 0)
        return E_FILE_NOT_FOUND;
    *fullPath = wcsdup(path.c_str());
    // wcsdup returns null when memory runs out, and that is reported instead of a path.
    return *fullPath ? S_OK : E_OUTOFMEMORY;
}

// LoadCertificateFile resolves a name through the installed search function, reads the file and
// hashes the file's bytes with the mechanism chosen by index.
TEST(CertFiles, LoadResolvesTheNameAndHashesTheRawFile) {
    NEED_FILES();
    // With no search function installed, loading is not implemented at all, whatever the other
    // arguments are.
    SetCertFileSearchFunction(nullptr);
    EXPECT_EQ(LoadCertificateFile(L"valid.pem", nullptr, 0, 0, FALSE, 0, nullptr, nullptr, nullptr,
                                  nullptr, nullptr),
              E_NOTIMPL);
    SetCertFileSearchFunction(FixtureSearch);
    // The digest is of the file's bytes as stored (the PEM text, not its DER).
    const struct {
        // Each index from 1 to 4 is paired with the openssl dgst option that must give the same
        // digest.
        uint32_t hashIndex;
        const char* dgst;
    } hashes[] = {{1, "-md5"}, {2, "-sha1"}, {3, "-sha256"}, {4, "-sha512"}};
    for (const auto& h : hashes) {
        iCertApi** certs = nullptr;
        CountedString* encodings = nullptr;
        uint32_t count = 0;
        WCHAR* fullPath = nullptr;
        CountedString digest = nullptr;
        // The base folder, resolve flags 7 and alternate TRUE are arbitrary values. The checks
        // below confirm that they reach the search function unchanged.
        ASSERT_EQ(LoadCertificateFile(L"valid.pem", L"/base", 0, 7, TRUE, h.hashIndex, &certs,
                                      &encodings, &count, &fullPath, &digest),
                  S_OK);
        EXPECT_EQ(g_lastSearch.name, L"valid.pem");
        EXPECT_EQ(g_lastSearch.baseFolder, L"/base");
        EXPECT_EQ(g_lastSearch.resolveFlags, 7u);
        EXPECT_TRUE(g_lastSearch.alternate);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(std::wstring(fullPath), files.Path("valid.pem"));
        // openssl dgst -r prints the hex digest, a space and the file name. The text before the
        // first space is compared with the digest handed out, in hex.
        const vyntest::ProcessResult r =
            vyntest::RunProgram({"openssl", "dgst", h.dgst, "-r", files.dir.file("valid.pem")});
        ASSERT_EQ(r.exitCode, 0);
        EXPECT_EQ(vyntest::Hex(digest, CountedStringByteLen(digest)),
                  r.output.substr(0, r.output.find(' ')))
            << h.dgst;
        // The caller owns every output: the certificate is released, and the encoding, both arrays
        // and the path are freed.
        certs[0]->Release();
        CountedStringFree(encodings[0]);
        free(certs);
        free(encodings);
        free(fullPath);
        CountedStringFree(digest);
    }
    // Failures hand out nothing.
    const struct {
        // A missing file, a file with no certificate, and hash index 5 (past the four mechanisms
        // above) each fail with their own status.
        const wchar_t* name;
        uint32_t hashIndex;
        HRESULT status;
    } failures[] = {
        {L"missing.pem", 0, E_FILE_NOT_FOUND},
        {L"noise.txt", 0, E_VQASN_INVALID_FILE},
        {L"valid.pem", 5, E_VQ_CRYPTO_MECH_INVALID},
    };
    for (const auto& f : failures) {
        // Each output starts as a non-null value that is never dereferenced, so the checks below
        // prove that a failing call clears every output. Encodings are passed as null, which the
        // function accepts.
        iCertApi** certs = reinterpret_cast<iCertApi**>(1);
        uint32_t count = 99;
        WCHAR* fullPath = reinterpret_cast<WCHAR*>(1);
        CountedString digest = reinterpret_cast<CountedString>(1);
        EXPECT_EQ(LoadCertificateFile(f.name, nullptr, 0, 0, FALSE, f.hashIndex, &certs, nullptr,
                                      &count, &fullPath, &digest),
                  f.status);
        EXPECT_EQ(certs, nullptr);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(fullPath, nullptr);
        EXPECT_EQ(digest, nullptr);
    }
    // The search hook is process-wide state, so it is removed again before other tests run.
    SetCertFileSearchFunction(nullptr);
}

// The default policy: 30 days of grace, 9999 for private use.
TEST(CertFiles, OutOfDateGracePeriod) {
    // Runs CheckCertForEncryption on single certificates. One that expired 10 days ago is still
    // usable within the 30 days of grace. One that expired 40 days ago is not, unless it is for
    // private use. One that is not yet valid passes.
    NEED_FILES();
    struct {
        const char* name;
        int forPrivUse;
        HRESULT status;
        int usable;
    } cases[] = {
        {"valid.der", 0, S_OK, 1},
        {"expired10.der", 0, S_OK, 1},
        {"expired40.der", 0, S_VQASN_CERT_NOT_VALID_ANYMORE, 0},
        {"expired40.der", 1, S_OK, 1},
        {"future.der", 0, S_OK, 1},
    };
    for (const auto& c : cases) {
        uint32_t count = 0;
        iCertApi** certs = nullptr;
        // kReadCertKeepAll is needed so that the expired and not-yet-valid certificates are handed
        // out at all.
        ASSERT_EQ(ReadCertificateFile(files.Path(c.name).c_str(), kReadCertKeepAll, &certs, nullptr,
                                      &count, nullptr),
                  S_OK);
        // -1 is neither answer, so a call that never writes the flag fails the check.
        int usable = -1;
        EXPECT_EQ(CheckCertForEncryption(certs[0], c.forPrivUse, &usable), c.status) << c.name;
        EXPECT_EQ(usable, c.usable) << c.name;
        certs[0]->Release();
        free(certs);
    }
    // The sign-only certificate lacks keyEncipherment. The encryption check reports that its
    // usages deny wrapping and marks it unusable, while the signature check accepts it.
    uint32_t count = 0;
    iCertApi** certs = nullptr;
    ASSERT_EQ(ReadCertificateFile(files.Path("signonly.der").c_str(), kReadCertKeepAll, &certs,
                                  nullptr, &count, nullptr),
              S_OK);
    int usable = -1;
    EXPECT_EQ(CheckCertForEncryption(certs[0], 0, &usable), S_VQASN_CERT_USAGES_DENY_WRAPPING);
    EXPECT_EQ(usable, 0);
    EXPECT_EQ(CheckCertForSignature(certs[0], 0, &usable), S_OK);
    EXPECT_EQ(usable, 1);
    certs[0]->Release();
    free(certs);
}

// Drives the grace rule directly, with end dates relative to the current time and no fixture
// files. The limited and the no-limit variant must give the same status and usable flag in every
// case listed.
TEST(CertFiles, GraceOfAnEarlierOutcome) {
    uint64_t now = 0;
    ASSERT_EQ(FileTimeNow(&now), S_OK);
    // FILETIME values count 100-nanosecond units, so whole days are multiples of kFileTimeDay.
    const uint64_t ago10 = now - 10 * kFileTimeDay, ago40 = now - 40 * kFileTimeDay;
    const uint64_t later = now + kFileTimeDay;
    const HRESULT expired = S_VQASN_CERT_NOT_VALID_ANYMORE;
    struct {
        HRESULT previous;
        int forPrivUse;
        // Null means no end date is given. The earlier outcome then stands, with usable 1 for S_OK
        // and 0 for the expired status.
        const uint64_t* notAfter;
        HRESULT status;
        int usable;
    } cases[] = {
        {S_VQASN_CERT_USAGES_DENY_WRAPPING, 0, &later, S_VQASN_CERT_USAGES_DENY_WRAPPING, 0},
        {S_OK, 0, nullptr, S_OK, 1},
        {expired, 0, nullptr, expired, 0},
        {expired, 0, &later, S_OK, 1},
        {S_OK, 0, &ago10, expired, 1},
        {S_OK, 0, &ago40, expired, 0},
        {S_OK, 1, &ago40, expired, 1},
    };
    // An unrelated earlier status, such as denied wrapping, is kept even with a future end date.
    // An expired outcome with a future end date becomes S_OK. A past end date turns S_OK into the
    // expired status: usable at 10 days, unusable at 40 unless for private use. The case index is
    // printed on failure since the rows have no names.
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const auto& c = cases[i];
        int usable = -1;
        EXPECT_EQ(CheckExpiredCertGrace(c.previous, c.forPrivUse, nullptr, c.notAfter, &usable),
                  c.status)
            << i;
        EXPECT_EQ(usable, c.usable) << i;
        usable = -1;
        EXPECT_EQ(
            CheckExpiredCertGraceNoLimit(c.previous, c.forPrivUse, nullptr, c.notAfter, &usable),
            c.status)
            << i;
        EXPECT_EQ(usable, c.usable) << i;
    }
}

// CompareBlobs answers 0 for equal and 1 for different, never an ordering: 010203 against 04050607
// gives 1, and so does 010203 against 010204. One trailing zero byte on either side does not make
// blobs differ, while a trailing 01 does. An empty blob equals only another empty one.
TEST(CertFiles, CompareBlobs) {
    // Turns a hex text into a counted string that the caller frees; an empty text gives an empty
    // blob.
    auto blob = [](const char* hex) {
        vyntest::Bytes b = vyntest::Unhex(hex);
        return CountedStringAllocBytes(b.data(), b.size());
    };
    struct {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"010203", "01020300", 0}, {"01020300", "010203", 0}, {"010203", "04050607", 1},
        {"010203", "01020301", 1}, {"", "010203", 1},         {"", "", 0},
        {"010203", "010203", 0},   {"010203", "010204", 1},
    };
    for (const auto& c : cases) {
        CountedString a = blob(c.a), b = blob(c.b);
        EXPECT_EQ(CompareBlobs(a, b), c.result) << c.a << " " << c.b;
        CountedStringFree(a);
        CountedStringFree(b);
    }
    // Two null blobs compare as equal.
    EXPECT_EQ(CompareBlobs(nullptr, nullptr), 0);
}

// In the fixture certificate, CompareCertIdentity finds nothing to compare. Comparing the
// certificate with itself returns E_NOTFOUND and leaves the flag unwritten, and a null certificate
// is refused.
TEST(CertFiles, IdentityComparisonFindsNoTexts) {
    NEED_FILES();
    iCertApi** certs = nullptr;
    uint32_t count = 0;
    // Flags 0 are enough here, since valid.der passes the reader's checks.
    ASSERT_EQ(
        ReadCertificateFile(files.Path("valid.der").c_str(), 0, &certs, nullptr, &count, nullptr),
        S_OK);
    int equal = -1;
    EXPECT_EQ(CompareCertIdentity(certs[0], certs[0], &equal), E_NOTFOUND);
    EXPECT_EQ(equal, -1);
    EXPECT_EQ(CompareCertIdentity(nullptr, certs[0], &equal), E_INVALIDARG);
    certs[0]->Release();
    free(certs);
}

} // namespace

namespace {

// Owns one object made by CreateAsnObject for the length of a test. A failed creation is reported
// by the EXPECT in the constructor.
struct AsnObject {
    AsnObject() { EXPECT_EQ(CreateAsnObject(&api), S_OK); }
    ~AsnObject() { api->Release(); }
    iAsnObject* api = nullptr;
};

// Reads a whole file into a counted string that the caller frees.
CountedString ReadCounted(const std::string& path) {
    vyntest::Bytes bytes = vyntest::ReadFileBytes(path);
    return CountedStringAllocBytes(bytes.data(), bytes.size());
}

// An object made from a store's index: summary, name and size, no DER.
TEST(AsnObject, IndexEntryWithoutDer) {
    // A fresh object has no content. Calls that need loaded data report not initialized. The file
    // name and size, which an index can set on their own, report not found until they are set.
    AsnObject o;
    int32_t kind = 0;
    int decoded = 0;
    CountedString der = nullptr;
    EXPECT_EQ(o.api->GetKind(&kind), E_NOT_INITIALIZED);
    EXPECT_EQ(o.api->GetEncoded(&der), E_NOT_INITIALIZED);
    EXPECT_EQ(o.api->IsDecoded(&decoded), E_NOT_INITIALIZED);
    iCrlApi* crl = nullptr;
    EXPECT_EQ(o.api->GetCrl(&crl), E_NOT_INITIALIZED);
    WCHAR* name = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(o.api->GetFileName(&name), E_NOTFOUND);
    EXPECT_EQ(o.api->GetSize(&size), E_NOTFOUND);
    // A null file name is refused with E_OUTOFMEMORY rather than E_INVALIDARG.
    EXPECT_EQ(o.api->SetFileName(nullptr), E_OUTOFMEMORY);

    EXPECT_EQ(o.api->SetFileName(L"{ABC}.cer"), S_OK);
    EXPECT_EQ(o.api->SetSize(1234), S_OK);
    // Sixteen bytes: the first three are set and the rest are zero.
    const uint8_t digest[16] = {1, 2, 3};
    CertSummary s = {};
    // The summary's name fields are non-const pointers, so the string literals are cast to fit
    // them.
    s.subjectName = const_cast<WCHAR*>(L"Alice");
    s.issuerName = const_cast<WCHAR*>(L"CA");
    s.subjectDigest = CountedStringAllocBytes(digest, sizeof(digest));
    s.keyUsage = kKeyUsageKeyEncipherment;
    EXPECT_EQ(o.api->SetSummary(s), S_OK);
    // The test frees its own digest right after SetSummary, yet GetSummary below still returns it,
    // so the object keeps a copy.
    CountedStringFree(s.subjectDigest);
    s.subjectDigest = nullptr;

    EXPECT_EQ(o.api->GetSize(&size), S_OK);
    EXPECT_EQ(size, 1234u);
    ASSERT_EQ(o.api->GetFileName(&name), S_OK);
    EXPECT_EQ(std::wstring(name), L"{ABC}.cer");
    free(name);
    // GetSummary hands out a separate summary, released with FreeCertSummary.
    CertSummary* got = nullptr;
    ASSERT_EQ(o.api->GetSummary(&got), S_OK);
    EXPECT_EQ(std::wstring(got->subjectName), L"Alice");
    EXPECT_EQ(std::wstring(got->issuerName), L"CA");
    EXPECT_EQ(vyntest::Hex(got->subjectDigest, CountedStringByteLen(got->subjectDigest)),
              vyntest::Hex(digest, sizeof(digest)));
    EXPECT_EQ(CountedStringByteLen(got->serialNumber), 0u); // absent: empty
    // An absent serial comes back as an empty string, but an absent authority key identifier comes
    // back as null.
    EXPECT_EQ(got->authorityKeyId, nullptr);
    EXPECT_EQ(got->keyUsage, uint64_t(kKeyUsageKeyEncipherment));
    FreeCertSummary(got);

    s.issuerName = nullptr; // a summary without names is refused
    EXPECT_EQ(o.api->SetSummary(s), E_INVALIDARG);
}

// The summary computed from a certificate; the digests checked against
// openssl's subject_hash_old and issuer_hash_old (the first four bytes of the
// MD5 of the name's DER, read little-endian).
TEST(AsnObject, SummaryOfACertificateFile) {
    NEED_FILES();
    const std::string pem = files.dir.file("valid.pem");
    // Runs openssl on the PEM file and keeps the first eight hex digits, which are the four-byte
    // value it prints.
    auto hashOld = [&](const char* option) {
        std::string out =
            vyntest::RunProgram({"openssl", "x509", "-in", pem, "-noout", option}).output;
        return out.substr(0, 8);
    };
    const std::string subjectOld = hashOld("-subject_hash_old");
    const std::string issuerOld = hashOld("-issuer_hash_old");
    AsnObject o;
    // Loading with decodeNow 0 only stores the DER. IsDecoded stays 0 until something needs the
    // parsed certificate.
    ASSERT_EQ(o.api->LoadFile(Widen(pem).c_str(), kAsnObjectCertificate, 0), S_OK);
    int decoded = -1;
    EXPECT_EQ(o.api->IsDecoded(&decoded), S_OK);
    EXPECT_EQ(decoded, 0);
    CertSummary* s = nullptr;
    // Asking for the summary decodes on demand. The flag then turns to 1, and a later Decode has
    // nothing left to do, so it answers S_FALSE.
    ASSERT_EQ(o.api->GetSummary(&s), S_OK);
    EXPECT_EQ(o.api->IsDecoded(&decoded), S_OK);
    EXPECT_EQ(decoded, 1);
    EXPECT_EQ(o.api->Decode(), S_FALSE);
    EXPECT_EQ(std::wstring(s->subjectName), L"valid");
    ASSERT_EQ(CountedStringByteLen(s->subjectDigest), 16u);
    // Reverses the first four bytes so the hex matches openssl's printed value: a digest beginning
    // 01 02 03 04 gives 04030201.
    auto littleEndian = [](CountedString d) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(d);
        const uint8_t first[4] = {b[3], b[2], b[1], b[0]};
        return vyntest::Hex(first, 4);
    };
    EXPECT_EQ(littleEndian(s->subjectDigest), subjectOld);
    EXPECT_EQ(littleEndian(s->issuerDigest), issuerOld);
    uint64_t notBefore = 0;
    // notBefore is an 8-byte FILETIME. The made certificate started in the past and no more than
    // 31 days ago, which bounds it on both sides.
    ASSERT_EQ(CountedStringByteLen(s->notBefore), 8u);
    memcpy(&notBefore, s->notBefore, 8);
    uint64_t now = 0;
    FileTimeNow(&now);
    EXPECT_LT(notBefore, now);
    EXPECT_GT(notBefore, now - 31 * kFileTimeDay);
    EXPECT_EQ(s->keyUsage, uint64_t(kKeyUsageKeyEncipherment));
    EXPECT_EQ(s->authorityKeyId, nullptr); // the made certificate has none
    FreeCertSummary(s);

    // The DER the object holds is the DER form of the PEM file.
    CountedString der = nullptr;
    ASSERT_EQ(o.api->GetEncoded(&der), S_OK);
    EXPECT_EQ(vyntest::Hex(der, CountedStringByteLen(der)),
              vyntest::Hex(vyntest::ReadFileBytes(files.dir.file("valid.der"))));
    uint32_t size = 0;
    EXPECT_EQ(o.api->GetSize(&size), S_OK);
    // The size is that of the DER, not of the PEM file that was loaded.
    EXPECT_EQ(size, CountedStringByteLen(der));
    CountedStringFree(der);
    iCertApi* cert = nullptr;
    EXPECT_EQ(o.api->GetCertificate(&cert), S_OK);
    EXPECT_NE(cert, nullptr);
    iCrlApi* crl = nullptr;
    // A certificate object has no CRL. A loaded object refuses a second Load before it looks at
    // the data.
    EXPECT_EQ(o.api->GetCrl(&crl), E_NOT_INITIALIZED);
    EXPECT_EQ(o.api->Load(nullptr, kAsnObjectCertificate, 0), E_ALREADY_INITIALIZED);
}

TEST(AsnObject, CrlAndRefusedFiles) {
    NEED_FILES();
    AsnObject o;
    CountedString der = ReadCounted(files.dir.file("list.crl"));
    // The CRL is decoded at once (decodeNow 1), and the object then answers revocation questions
    // through iCrlApi.
    ASSERT_EQ(o.api->Load(der, kAsnObjectCrl, 1), S_OK);
    CountedStringFree(der);
    iCrlApi* crl = nullptr;
    ASSERT_EQ(o.api->GetCrl(&crl), S_OK);
    ASSERT_NE(crl, nullptr);
    // A one-byte serial number, checked against the list's own issuer so that only the serial
    // decides the answer.
    CountedString serial = CountedStringAllocBytes("\x2a", 1);
    CountedString issuer = nullptr;
    ASSERT_EQ(crl->GetIssuerDer(&issuer), S_OK);
    int revoked = 0;
    EXPECT_EQ(crl->IsRevoked(serial, issuer, &revoked), S_OK);
    EXPECT_EQ(revoked, 1);
    CountedStringFree(serial);
    CountedStringFree(issuer);
    iCertApi* cert = nullptr;
    // A CRL object has no certificate and no subject or issuer names. The summary output stays
    // null when the call is refused.
    EXPECT_EQ(o.api->GetCertificate(&cert), E_NOT_INITIALIZED);
    CertSummary* s = nullptr;
    EXPECT_EQ(o.api->GetSummary(&s), E_INVALIDARG); // a CRL has no names
    EXPECT_EQ(s, nullptr);

    // Neither certificate nor CRL material: S_FALSE, still not loaded.
    AsnObject noise;
    EXPECT_EQ(noise.api->LoadFile(files.Path("noise.txt").c_str(), kAsnObjectCertificate, 0),
              S_FALSE);
    int32_t kind = 0;
    EXPECT_EQ(noise.api->GetKind(&kind), E_NOT_INITIALIZED);

    // A damaged certificate with decodeNow fails and stays not loaded.
    AsnObject damaged;
    vyntest::Bytes bytes = vyntest::ReadFileBytes(files.dir.file("valid.der"));
    // Dropping the last 5 bytes leaves a DER whose outer length runs past its end. decodeNow 1
    // makes Load parse at once, so the damage is found here and the object stays unloaded.
    CountedString cut = CountedStringAllocBytes(bytes.data(), bytes.size() - 5);
    EXPECT_EQ(damaged.api->Load(cut, kAsnObjectCertificate, 1), E_VQASN_INVALID_FILE);
    EXPECT_EQ(damaged.api->GetKind(&kind), E_NOT_INITIALIZED);
    CountedStringFree(cut);
}

} // namespace
