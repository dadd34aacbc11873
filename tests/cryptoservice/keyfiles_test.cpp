// The key-file key source: PKCS #12 files written by openssl, GnuTLS certtool
// and NSS pk12util load into the service (and the loaded key unwraps what
// `openssl pkeyutl` wrapped for its certificate), a wrong password is refused
// and counted by the lockout, files of other kinds and keys without a
// certificate are refused as they should be, and a PKCS #8 key imports with
// its certificate.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "crypto/algcatalogue.h"
#include "cryptoservice/cryptoservice.h"
#include "cryptoservice/internal/vqca.h"
#include "pki/certstoreroot.h"
#include "pki/p12api.h"
#include "tests/cryptoservice/service_support.h"
#include "tests/support/bytes.h"
#include "tests/support/certs.h"
#include "tests/support/checkcounter.h"
#include "tests/support/pfx_files.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"

namespace {

using cstest::BytesOf;
using cstest::Counted;
using cstest::Service;
using vyntest::Bytes;
using vyntest::Hex;

bool RunOk(const std::vector<std::string>& argv) {
    return vyntest::RunProgram(argv).exitCode == 0;
}

std::wstring Wide(const std::string& narrow) {
    return std::wstring(narrow.begin(), narrow.end());
}

CVQCA* Object(IVQCA* service) {
    return dynamic_cast<CVQCA*>(service);
}

// An end-entity certificate for key wrapping with its key, as PEM files, and
// a key file of both (openssl, legacy SHA-1 form, password "secret").
struct KeyFileFixture {
    vyntest::TempDir dir;
    Bytes certificate;
    bool ok = false;
    KeyFileFixture() {
        certificate = vyntest::MakeSelfSignedCertificate(
            dir, "alice", "/CN=Alice Example",
            {"-addext", "basicConstraints=critical,CA:FALSE", "-addext",
             "keyUsage=critical,keyEncipherment,digitalSignature"});
        ok = !certificate.empty() &&
             RunOk({"openssl", "x509", "-inform", "DER", "-in", dir.file("alice.der"), "-out",
                    dir.file("alice.pem")}) &&
             RunOk({"openssl", "pkcs12", "-export", "-legacy", "-inkey", dir.file("alice.key"),
                    "-in", dir.file("alice.pem"), "-name", "Alice", "-passout", "pass:secret",
                    "-out", dir.file("alice.p12")});
    }
    std::string Key() const { return dir.file("alice.key"); }
    std::string Cert() const { return dir.file("alice.pem"); }
    std::string File() const { return dir.file("alice.p12"); }
    // The same key and certificate without a MAC (openssl -nomac): only the
    // deciphering can tell a wrong password.
    std::string NoMacFile() {
        const std::string path = dir.file("nomac.p12");
        if (!RunOk({"openssl", "pkcs12", "-export", "-legacy", "-nomac", "-inkey", Key(), "-in",
                    Cert(), "-name", "Alice", "-passout", "pass:secret", "-out", path}))
            return {};
        return path;
    }
};

#define NEED_FIXTURE(fixture)                                                                      \
    if (!vyntest::HaveProgram("openssl"))                                                          \
        GTEST_SKIP() << "openssl is not installed (scripts/install-deps installs it)";             \
    ASSERT_TRUE((fixture).ok)

struct Loaded {
    HRESULT status = E_FAIL;
    std::vector<KEY_HANDLE> handles;
};

Loaded Load(IVQCA* service, const std::string& path, const WCHAR* password) {
    Loaded loaded;
    KEY_HANDLE* handles = nullptr;
    uint32_t count = 0xFFFF;
    const std::wstring widePath = Wide(path);
    loaded.status = service->LoadKeyFile(widePath.c_str(), password, &handles, &count);
    if (SUCCEEDED(loaded.status) && handles != nullptr)
        loaded.handles.assign(handles, handles + count);
    free(handles);
    return loaded;
}

TEST(KeyFiles, FilesOfThreeProducersLoadTheKeyWithItsCertificate) {
    KeyFileFixture fixture;
    NEED_FIXTURE(fixture);
    Service service;
    ASSERT_EQ(service.status(), S_OK);
    bool nss = false;
    std::vector<vyntest::PfxProducer> producers =
        vyntest::PfxProducers(fixture.dir, fixture.Key(), fixture.Cert(), &nss);
    ASSERT_GE(producers.size(), 7u);
    KEY_HANDLE first = 0;
    for (const vyntest::PfxProducer& producer : producers) {
        SCOPED_TRACE(producer.path);
        ASSERT_TRUE(RunOk(producer.argv));
        Loaded loaded = Load(service.get(), producer.path, producer.ours.c_str());
        ASSERT_EQ(loaded.status, S_OK);
        ASSERT_EQ(loaded.handles.size(), 1u);
        // The same key with the same certificate is one key of the service,
        // whichever file brought it.
        if (first == 0)
            first = loaded.handles[0];
        EXPECT_EQ(loaded.handles[0], first);
        EXPECT_EQ(Object(service.get())->keyCount(), 1u);
    }
    if (!nss)
        std::cout << "pk12util is not installed: NSS files not checked\n";

    KeyInfoRecord info;
    ASSERT_EQ(service->GetKeyInfo(first, &info), S_OK);
    EXPECT_EQ(info.kind, 2u);
    EXPECT_EQ(info.recordValues[0], vqca::kSourceModule);
    EXPECT_EQ(info.recordValues[1], vqca::kAccessKeyFile);
    EXPECT_EQ(std::wstring(info.firstText), L"Alice Example");
    EXPECT_EQ(std::wstring(info.secondText), Wide(producers[0].path));
    EXPECT_EQ(Hex(BytesOf(info.keyBlob)), Hex(fixture.certificate));
    EXPECT_EQ(info.blobValue, 0u);
    EXPECT_LT(info.blobValues[0], info.blobValues[1]); // valid from, valid to
    ClearKeyInfo(&info);

    // The key unwraps what openssl wrapped for the certificate.
    const Bytes content(32, 0x5A);
    vyntest::WriteFile(fixture.dir.file("content.bin"), content);
    ASSERT_TRUE(RunOk({"openssl", "pkeyutl", "-encrypt", "-certin", "-inkey", fixture.Cert(),
                       "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256",
                       "-pkeyopt", "rsa_mgf1_md:sha256", "-in", fixture.dir.file("content.bin"),
                       "-out", fixture.dir.file("wrapped.bin")}));
    Counted wrapped(vyntest::ReadFileBytes(fixture.dir.file("wrapped.bin")));
    uint64_t object = 0;
    ASSERT_EQ(service->UnwrapWithRsaKey(first, kRsaSchemeOaepSha256, wrapped.get(), kFamilyAes, 32,
                                        0, &object),
              S_OK);
    // The key object's bytes: it enciphers as openssl does under them.
    CountedString iv = CountedStringAllocBytes(Bytes(16, 1).data(), 16), cipher = nullptr;
    Counted plain(Bytes(16, 2));
    ASSERT_EQ(service->EncryptData(object, 102, plain.get(), &iv, &cipher), S_OK);
    vyntest::WriteFile(fixture.dir.file("plain.bin"), Bytes(16, 2));
    ASSERT_TRUE(
        RunOk({"openssl", "enc", "-aes-256-cbc", "-K", Hex(content), "-iv", Hex(Bytes(16, 1)),
               "-in", fixture.dir.file("plain.bin"), "-out", fixture.dir.file("cipher.bin")}));
    EXPECT_EQ(Hex(BytesOf(cipher)), Hex(vyntest::ReadFileBytes(fixture.dir.file("cipher.bin"))));
    CountedStringFree(iv);
    CountedStringFree(cipher);
    service->ReleaseKey(object);
}

TEST(KeyFiles, RefusalsAndPartialFiles) {
    KeyFileFixture fixture;
    NEED_FIXTURE(fixture);
    Service service;
    // The Base64 form of a key file is a key file.
    ASSERT_TRUE(
        RunOk({"openssl", "base64", "-in", fixture.File(), "-out", fixture.dir.file("alice.b64")}));
    // A file holding only the key, and one holding only the certificate.
    ASSERT_TRUE(
        RunOk({"openssl", "pkcs12", "-export", "-legacy", "-nocerts", "-inkey", fixture.Key(),
               "-passout", "pass:secret", "-out", fixture.dir.file("keyonly.p12")}));
    ASSERT_TRUE(RunOk({"openssl", "pkcs12", "-export", "-legacy", "-nokeys", "-in", fixture.Cert(),
                       "-passout", "pass:secret", "-out", fixture.dir.file("certonly.p12")}));
    // OpenSSL 3's default form: PBES2 with AES and a SHA-256 MAC.
    ASSERT_TRUE(
        RunOk({"openssl", "pkcs12", "-export", "-inkey", fixture.Key(), "-in", fixture.Cert(),
               "-passout", "pass:secret", "-out", fixture.dir.file("modern.p12")}));
    const std::string noMac = fixture.NoMacFile();
    ASSERT_FALSE(noMac.empty());
    fixture.dir.write("empty.p12", "");
    // One bit of the outer content type flipped (data becomes envelopedData):
    // damaged, not a wrong password.
    Bytes damaged = vyntest::ReadFileBytes(fixture.File());
    const Bytes dataOid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    auto at = std::search(damaged.begin(), damaged.end(), dataOid.begin(), dataOid.end());
    ASSERT_NE(at, damaged.end());
    at[dataOid.size() - 1] ^= 0x02;
    vyntest::WriteFile(fixture.dir.file("outertype.p12"), damaged);

    const struct {
        const char* name;
        std::string path;
        const WCHAR* password;
        HRESULT status;
        size_t keys;
    } cases[] = {
        {"Base64 form", fixture.dir.file("alice.b64"), L"secret", S_OK, 1},
        {"key without certificate", fixture.dir.file("keyonly.p12"), L"secret", S_OK, 0},
        {"certificate without key", fixture.dir.file("certonly.p12"), L"secret", S_OK, 0},
        {"a certificate file", fixture.dir.file("alice.der"), L"secret", E_VQ_KEYFILE_NOT_KEYFILE,
         0},
        {"a PEM key", fixture.Key(), L"secret", E_VQ_KEYFILE_NOT_KEYFILE, 0},
        {"SHA-256 MAC", fixture.dir.file("modern.p12"), L"secret", E_VQASN_UNSUPPORTED_ALGORITHM,
         0},
        {"wrong password", fixture.File(), L"Secret", E_VQ_WRONG_KEYFILE_PASSWORD, 0},
        {"no MAC", noMac, L"secret", S_OK, 1},
        {"no MAC, wrong password", noMac, L"Secret", E_VQ_WRONG_KEYFILE_PASSWORD, 0},
        {"outer content type damaged", fixture.dir.file("outertype.p12"), L"secret",
         E_VQASN_INVALID_FILE, 0},
        {"empty file", fixture.dir.file("empty.p12"), L"secret", E_VQ_KEYFILE_NOT_KEYFILE, 0},
        // A file that cannot be read says so rather than "not a key file".
        {"missing file", fixture.dir.file("missing.p12"), L"secret", E_FILE_NOT_FOUND, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded loaded = Load(service.get(), c.path, c.password);
        EXPECT_EQ(loaded.status, c.status);
        EXPECT_EQ(loaded.handles.size(), c.keys);
    }
    KEY_HANDLE* handles = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(service->LoadKeyFile(nullptr, L"secret", &handles, &count), E_INVALIDARG);
    vyntest::CheckCounter checks;
    const std::wstring path = Wide(fixture.File());
    int reserved = 0;
    EXPECT_EQ(service->LoadKeyFileEx(path.c_str(), &reserved, L"secret", &handles, &count, nullptr,
                                     nullptr),
              E_NOTIMPL);
    EXPECT_EQ(checks.count(), 1);
}

TEST(KeyFiles, LoadKeyFileExHandsOutCertificatesAndNamesBySlot) {
    KeyFileFixture fixture;
    NEED_FIXTURE(fixture);
    Service service;
    const std::wstring path = Wide(fixture.File());
    KEY_HANDLE* handles = nullptr;
    CountedString* certificates = nullptr;
    CountedString* names = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(service->LoadKeyFileEx(path.c_str(), nullptr, L"secret", &handles, &count,
                                     &certificates, &names),
              S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(Hex(BytesOf(certificates[0])), Hex(fixture.certificate));
    EXPECT_EQ(std::wstring(names[0]), L"Alice Example");
    // Loaded again: the same handle, no second record.
    Loaded again = Load(service.get(), fixture.File(), L"secret");
    ASSERT_EQ(again.status, S_OK);
    ASSERT_EQ(again.handles.size(), 1u);
    EXPECT_EQ(again.handles[0], handles[0]);
    EXPECT_EQ(Object(service.get())->keyCount(), 1u);
    CountedStringFree(certificates[0]);
    CountedStringFree(names[0]);
    free(certificates);
    free(names);
    free(handles);
}

TEST(KeyFiles, WrongPasswordsCountTowardsTheLockout) {
    KeyFileFixture fixture;
    NEED_FIXTURE(fixture);
    cstest::ResetLockoutRecord();
    vyntest::ScopedSettingsOverride settings;
    ASSERT_EQ(settings.SetReserved(kReservedPasswordLockout, L"yes"), S_OK);
    ASSERT_EQ(
        settings.SetReserved(kReservedPasswordLockoutPolicy, L"MaxFailure=1;Period=10;MinLock=3"),
        S_OK);
    Service service;
    vqca::PasswordLockout* lockout = Object(service.get())->lockout();
    EXPECT_EQ(Load(service.get(), fixture.File(), L"wrong").status, E_VQ_WRONG_KEYFILE_PASSWORD);
    EXPECT_EQ(lockout->failureCount(), 1u);
    // A refusal of another kind is no failed password.
    EXPECT_EQ(Load(service.get(), fixture.dir.file("alice.der"), L"wrong").status,
              E_VQ_KEYFILE_NOT_KEYFILE);
    EXPECT_EQ(lockout->failureCount(), 1u);
    // The certificates of a key file, read with a wrong password, count too.
    CountedString* certificates = nullptr;
    uint32_t count = 0;
    const std::wstring path = Wide(fixture.File());
    EXPECT_EQ(
        service->GetKeyFileCertificates(path.c_str(), nullptr, L"wrong", &certificates, &count),
        E_VQ_WRONG_KEYFILE_PASSWORD);
    EXPECT_EQ(lockout->failureCount(), 2u);
    // Locked: the right password is refused and no file is read at all.
    EXPECT_EQ(Load(service.get(), fixture.File(), L"secret").status, E_VQ_PASSWORD_LOCKOUT);
    EXPECT_EQ(Load(service.get(), fixture.dir.file("missing.p12"), L"secret").status,
              E_VQ_PASSWORD_LOCKOUT);
    EXPECT_EQ(Object(service.get())->keyCount(), 0u);
    cstest::ResetLockoutRecord();
}

TEST(KeyFiles, WrongPasswordsOfAFileWithoutMacCountTowardsTheLockout) {
    KeyFileFixture fixture;
    NEED_FIXTURE(fixture);
    const std::string noMac = fixture.NoMacFile();
    ASSERT_FALSE(noMac.empty());
    cstest::ResetLockoutRecord();
    vyntest::ScopedSettingsOverride settings;
    ASSERT_EQ(settings.SetReserved(kReservedPasswordLockout, L"yes"), S_OK);
    ASSERT_EQ(
        settings.SetReserved(kReservedPasswordLockoutPolicy, L"MaxFailure=5;Period=10;MinLock=3"),
        S_OK);
    Service service;
    vqca::PasswordLockout* lockout = Object(service.get())->lockout();
    EXPECT_EQ(Load(service.get(), noMac, L"wrong").status, E_VQ_WRONG_KEYFILE_PASSWORD);
    EXPECT_EQ(lockout->failureCount(), 1u);
    // Reading only the certificates (plain in this file) judges the password by
    // the key: refused too.
    CountedString* certificates = nullptr;
    uint32_t count = 0;
    const std::wstring path = Wide(noMac);
    EXPECT_EQ(
        service->GetKeyFileCertificates(path.c_str(), nullptr, L"wrong", &certificates, &count),
        E_VQ_WRONG_KEYFILE_PASSWORD);
    EXPECT_EQ(lockout->failureCount(), 2u);
    ASSERT_EQ(
        service->GetKeyFileCertificates(path.c_str(), nullptr, L"secret", &certificates, &count),
        S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(Hex(BytesOf(certificates[0])), Hex(fixture.certificate));
    CountedStringFree(certificates[0]);
    free(certificates);
    cstest::ResetLockoutRecord();
}

// Files of openssl with one part damaged, with and without a MAC, and a
// plain key bag: refused (as damaged, or where only the key proves the
// password, as a wrong password) or loaded whole, never loaded with a part
// missing; the damaged ones, with the right password or a wrong one, do not
// count towards the lockout.
TEST(KeyFiles, DamagedFilesAreRefusedAndNotCounted) {
    KeyFileFixture fixture;
    NEED_FIXTURE(fixture);
    const std::string noMac = fixture.NoMacFile();
    ASSERT_FALSE(noMac.empty());
    ASSERT_TRUE(RunOk({"openssl", "pkcs12", "-export", "-keypbe", "NONE", "-certpbe", "NONE",
                       "-inkey", fixture.Key(), "-in", fixture.Cert(), "-passout", "pass:secret",
                       "-out", fixture.dir.file("plainkey.p12")}));
    cstest::ResetLockoutRecord();
    vyntest::ScopedSettingsOverride settings;
    ASSERT_EQ(settings.SetReserved(kReservedPasswordLockout, L"yes"), S_OK);
    ASSERT_EQ(
        settings.SetReserved(kReservedPasswordLockoutPolicy, L"MaxFailure=50;Period=10;MinLock=3"),
        S_OK);
    Service service;
    vqca::PasswordLockout* lockout = Object(service.get())->lockout();

    uint32_t failures = 0;
    int n = 0;
    for (const std::string& original : {fixture.File(), noMac}) {
        const bool mac = original == fixture.File();
        SCOPED_TRACE(mac ? "with a MAC" : "without a MAC");
        const std::vector<vyntest::PfxMutant> mutants =
            vyntest::PfxMutants(vyntest::ReadFileBytes(original), mac);
        ASSERT_EQ(mutants.size(), mac ? 12u : 9u);
        for (const vyntest::PfxMutant& m : mutants) {
            SCOPED_TRACE(m.name);
            const std::string path = fixture.dir.file("mutant" + std::to_string(n++) + ".p12");
            vyntest::WriteFile(path, m.file);
            const Loaded loaded = Load(service.get(), path, L"secret");
            switch (m.outcome) {
            case vyntest::PfxMutant::kReadWhole:
                EXPECT_EQ(loaded.status, S_OK);
                EXPECT_EQ(loaded.handles.size(), 1u);
                break;
            case vyntest::PfxMutant::kDamaged:
                EXPECT_EQ(loaded.status, E_VQASN_INVALID_FILE);
                break;
            case vyntest::PfxMutant::kLikeWrongPassword:
                EXPECT_EQ(loaded.status, E_VQ_WRONG_KEYFILE_PASSWORD);
                ++failures;
                break;
            }
            EXPECT_EQ(lockout->failureCount(), failures);
            // The certificates alone are refused alike.
            CountedString* certificates = nullptr;
            uint32_t count = 0;
            const std::wstring wide = Wide(path);
            const HRESULT read = service->GetKeyFileCertificates(wide.c_str(), nullptr, L"secret",
                                                                 &certificates, &count);
            if (SUCCEEDED(read)) {
                EXPECT_EQ(m.outcome, vyntest::PfxMutant::kReadWhole);
                EXPECT_EQ(count, 1u);
                for (uint32_t i = 0; i < count; ++i)
                    CountedStringFree(certificates[i]);
                free(certificates);
            } else if (read == E_VQ_WRONG_KEYFILE_PASSWORD) {
                ++failures;
            } else {
                EXPECT_EQ(read, E_VQASN_INVALID_FILE);
            }
            EXPECT_EQ(lockout->failureCount(), failures);
        }
        // A damaged outer content type is damage for any password.
        const std::string outer = fixture.dir.file("mutant" + std::to_string(n++) + ".p12");
        vyntest::WriteFile(outer, mutants[0].file);
        EXPECT_EQ(Load(service.get(), outer, L"wrong").status, E_VQASN_INVALID_FILE);
        EXPECT_EQ(lockout->failureCount(), failures);
    }
    // A plain key bag is not read: refused, not loaded without its key.
    const Loaded plain = Load(service.get(), fixture.dir.file("plainkey.p12"), L"secret");
    EXPECT_EQ(plain.status, E_VQASN_UNSUPPORTED_ALGORITHM);
    EXPECT_EQ(lockout->failureCount(), failures);
    EXPECT_EQ(Object(service.get())->keyCount(), 1u); // the friendly name's file only
    cstest::ResetLockoutRecord();
}

TEST(KeyFiles, CertificatesOfAKeyFile) {
    KeyFileFixture fixture;
    NEED_FIXTURE(fixture);
    Service service;
    const std::wstring path = Wide(fixture.File());
    CountedString* certificates = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(
        service->GetKeyFileCertificates(path.c_str(), nullptr, L"secret", &certificates, &count),
        S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(Hex(BytesOf(certificates[0])), Hex(fixture.certificate));
    CountedStringFree(certificates[0]);
    free(certificates);
    EXPECT_EQ(Object(service.get())->keyCount(), 0u);

    // A caller's PKCS #12 object checked with a password (no lockout).
    iP12Api* pkcs12 = nullptr;
    ASSERT_EQ(CreateP12Api(&pkcs12), S_OK);
    Counted content(vyntest::ReadFileBytes(fixture.File()));
    CountedString holder = content.get();
    pkcs12->SetEncodedRef(&holder);
    iVQCALocalApi* local = service.As<iVQCALocalApi>(IID_iVQCALocalApi);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->ImportPkcs12WithPassword(pkcs12, nullptr, L"secret"), S_OK);
    EXPECT_EQ(local->ImportPkcs12WithPassword(pkcs12, nullptr, L"wrong"),
              E_VQ_WRONG_KEYFILE_PASSWORD);
    int reserved = 0;
    EXPECT_EQ(local->ImportPkcs12WithPassword(pkcs12, &reserved, L"secret"), E_NOTIMPL);
    pkcs12->Release();
    EXPECT_EQ(Object(service.get())->keyCount(), 0u);
}

TEST(KeyFiles, KeyPairWithCertificate) {
    KeyFileFixture fixture;
    NEED_FIXTURE(fixture);
    KeyFileFixture other;
    ASSERT_TRUE(other.ok);
    ASSERT_TRUE(RunOk({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", fixture.Key(), "-outform",
                       "DER", "-out", fixture.dir.file("alice.p8")}));
    Service service;
    IVQCA5_MOB* mob = dynamic_cast<IVQCA5_MOB*>(service.get());
    ASSERT_NE(mob, nullptr);
    Counted pkcs8(vyntest::ReadFileBytes(fixture.dir.file("alice.p8")));
    Counted certificate(fixture.certificate);
    Counted otherCertificate(other.certificate);

    // Another key's certificate: nothing registered, the handle untouched.
    KEY_HANDLE handle = 77;
    EXPECT_EQ(mob->ImportKeyPairWithCertificate(pkcs8.get(), otherCertificate.get(), 1, &handle),
              S_OK);
    EXPECT_EQ(handle, 77u);
    EXPECT_EQ(Object(service.get())->keyCount(), 0u);

    ASSERT_EQ(mob->ImportKeyPairWithCertificate(pkcs8.get(), certificate.get(), 1, &handle), S_OK);
    KeyInfoRecord info;
    ASSERT_EQ(service->GetKeyInfo(handle, &info), S_OK);
    EXPECT_EQ(info.recordValues[1], vqca::kAccessKeyFile);
    EXPECT_EQ(info.secondText, nullptr); // no label
    EXPECT_EQ(Hex(BytesOf(info.keyBlob)), Hex(fixture.certificate));
    ClearKeyInfo(&info);
    EXPECT_EQ(mob->ImportKeyPairWithCertificate(nullptr, certificate.get(), 1, &handle),
              E_INVALIDARG);
}

TEST(KeyFiles, UntrustedCertificateWithTrustChecksOn) {
    KeyFileFixture fixture;
    NEED_FIXTURE(fixture);
    vyntest::ScopedSettingsOverride settings;
    // The shipped table fixes the key trust checks off.
    ASSERT_EQ(settings.Unfix(kSettingUserKeyTrustControl), S_OK);
    ASSERT_EQ(settings.Unfix(kSettingDisableCertChainControl), S_OK);
    ASSERT_EQ(settings.Unfix(kSettingRelaxCertChainErrors), S_OK);
    settings.SetDword(kSettingUserKeyTrustControl, 1);
    settings.SetBool(kSettingDisableCertChainControl, FALSE);
    // Relaxed, a missing anchor is only a warning and the key would load.
    settings.SetBool(kSettingRelaxCertChainErrors, FALSE);
    ASSERT_EQ(GetPolicyDword(kSettingUserKeyTrustControl), 1u);
    ASSERT_FALSE(GetPolicyBool(kSettingDisableCertChainControl));
    // The trust engine keeps its cache store under the certificate-store root.
    vyntest::TempDir stores;
    ASSERT_EQ(InitCertStoreRoot(Wide(stores.path()).c_str(), L"x"), S_OK);
    struct RootGuard {
        ~RootGuard() { FreeCertStoreRoot(); }
    } rootGuard;
    Service service;
    // A self-signed certificate that no store trusts: no key, and a warning.
    Loaded loaded = Load(service.get(), fixture.File(), L"secret");
    EXPECT_EQ(loaded.status, S_VQTRUST_CERT_WARNING);
    EXPECT_TRUE(loaded.handles.empty());
}

// A key's certificate is the first of the file for its key, unless a later
// one is in date and the first is not.
TEST(KeyFiles, CertificatesInAndOutOfDate) {
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed (scripts/install-deps installs it)";
    vyntest::TempDir dir;
    const vyntest::ProcessResult made = vyntest::RunProgram(
        {vyntest::kPython, VYN_SOURCE_DIR "/tests/cryptoservice/dated_certs.py", dir.path()});
    if (made.exitCode != 0)
        GTEST_SKIP() << "python3-cryptography is not installed (scripts/install-deps installs it)";
    const struct {
        const char* name;
        std::vector<std::string> certificates;
        HRESULT status;
        const WCHAR* carried;
    } cases[] = {
        {"only an expired certificate",
         {"expired.pem"},
         S_VQASN_CERT_NOT_VALID_ANYMORE,
         L"Expired Alice"},
        {"expired, then valid", {"expired.pem", "valid.pem"}, S_OK, L"Valid Alice"},
        {"valid, then expired", {"valid.pem", "expired.pem"}, S_OK, L"Valid Alice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string pem;
        for (const std::string& file : c.certificates)
            pem += vyntest::ReadFile(dir.file(file));
        vyntest::WriteFile(dir.file("certs.pem"), pem);
        ASSERT_TRUE(
            RunOk({"openssl", "pkcs12", "-export", "-legacy", "-inkey", dir.file("key.pem"), "-in",
                   dir.file("certs.pem"), "-passout", "pass:pw", "-out", dir.file("dated.p12")}));
        Service service;
        Loaded loaded = Load(service.get(), dir.file("dated.p12"), L"pw");
        EXPECT_EQ(loaded.status, c.status);
        ASSERT_EQ(loaded.handles.size(), 1u);
        KeyInfoRecord info;
        ASSERT_EQ(service->GetKeyInfo(loaded.handles[0], &info), S_OK);
        EXPECT_EQ(std::wstring(info.firstText), c.carried);
        EXPECT_EQ(static_cast<HRESULT>(info.blobValue), c.status);
        ClearKeyInfo(&info);
    }
}

} // namespace
