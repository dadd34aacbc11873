// Holder comparison over certificates that openssl made: the subject name as
// it stands decides, whatever the key; an empty subject names no holder.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "pki/certapi.h"
#include "pki/certholders.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/support/certs.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

using vyntest::Bytes;

// Releases its certificate when the test scope ends, so early ASSERT returns leak nothing.
struct Cert {
    iCertApi* p = nullptr;
    ~Cert() {
        if (p != nullptr)
            p->Release();
    }
};

// Creates a certificate object and decodes the given DER into it, returning the first failing
// status. The local copy of the bytes is freed right after SetEncodedCopy, so the object must hold
// its own.
HRESULT Load(const Bytes& der, Cert* out) {
    HRESULT hr = CreateCertApi(&out->p);
    if (FAILED(hr))
        return hr;
    CountedString bytes = CountedStringAllocBytes(der.data(), der.size());
    hr = out->p->SetEncodedCopy(&bytes);
    CountedStringFree(bytes);
    return SUCCEEDED(hr) ? out->p->Decode() : hr;
}

TEST(CertHolders, SubjectNameDecidesWhateverTheKey) {
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    vyntest::TempDir dir;
    // Every certificate has its own key; "alice2" repeats alice's subject.
    const std::map<std::string, std::string> subjects = {
        {"alice", "/CN=Alice/O=Vyn"},
        {"alice2", "/CN=Alice/O=Vyn"},
        {"aliceOtherOrg", "/CN=Alice/O=Other"},
        {"aliceReordered", "/O=Vyn/CN=Alice"},
        {"bob", "/CN=Bob/O=Vyn"},
        {"nobody", "/"},
        {"nobody2", "/"},
    };
    // Each subject gets its own key and a distinct email alternative name, so no two certificates
    // share bytes even when their subjects match.
    std::map<std::string, Bytes> der;
    for (const auto& [name, subject] : subjects) {
        der[name] = vyntest::MakeSelfSignedCertificate(
            dir, name, subject, {"-addext", "subjectAltName=email:" + name + "@example.org"});
        ASSERT_FALSE(der[name].empty()) << name;
    }
    // Confirms that the repeated subject is a separate certificate, so a match cannot come from
    // identical DER.
    ASSERT_NE(der["alice"], der["alice2"]);

    const struct {
        const char* a;
        const char* b;
        int same;
    } cases[] = {
        {"alice", "alice", 1},         {"alice", "alice2", 1},         {"alice2", "alice", 1},
        {"alice", "aliceOtherOrg", 0}, {"alice", "aliceReordered", 0}, {"alice", "bob", 0},
        {"alice", "nobody", 0},        {"nobody", "alice", 0},         {"nobody", "nobody2", 0},
        {"nobody", "nobody", 0},
    };
    // The same subject text matches in either order of arguments. Another organisation, or the
    // same attributes in another order, do not match. An empty subject never matches, not even
    // itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        Cert a, b;
        ASSERT_EQ(Load(der[c.a], &a), S_OK);
        ASSERT_EQ(Load(der[c.b], &b), S_OK);
        int same = -1;
        EXPECT_EQ(CompareCertHolders(a.p, b.p, &same), S_OK);
        EXPECT_EQ(same, c.same);
    }
}

// Each null argument is refused, the result pointer included, even with an empty certificate
// object.
TEST(CertHolders, RefusesMissingArguments) {
    Cert empty;
    ASSERT_EQ(CreateCertApi(&empty.p), S_OK);
    int same = -1;
    EXPECT_EQ(CompareCertHolders(nullptr, empty.p, &same), E_INVALIDARG);
    EXPECT_EQ(CompareCertHolders(empty.p, nullptr, &same), E_INVALIDARG);
    EXPECT_EQ(CompareCertHolders(empty.p, empty.p, nullptr), E_INVALIDARG);
}

} // namespace
