// The access operations on the real crypto service: password accesses with
// the policies' parameters, certificate accesses opened by a PKCS #12 file
// that openssl wrote and by a key on a SoftHSM token (openssl recovers the
// wrapped key and deciphers what the opened key enciphered), access files
// reached through indirect accesses (cycles end), the recovery, rescue and
// administrator restrictions, the duplicate checks, replacements, and the
// refusal to change accesses after an opening by a plain access.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/accesschecks.h"
#include "access/accessfile.h"
#include "access/accessops.h"
#include "access/enckey.h"
#include "access/wrappings.h"
#include "config/settings.h"
#include "crypto/algcatalogue.h"
#include "pki/certapi.h"
#include "runtime/comroot.h"
#include "tests/support/bytes.h"
#include "tests/support/certs.h"
#include "tests/support/crypto_service.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/softhsm.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {

using vyntest::Bytes;

// Turns a counted string into a Bytes vector through the support helper, so that service output
// can be compared with == and printed by gtest on a mismatch.
Bytes BytesOf(CountedString value) {
    return vyntest::BytesOf(value);
}

// Owns one counted string that a call fills through an out-parameter and frees it when the scope
// ends, so that a failing ASSERT that returns early does not skip the free. p starts null, and the
// destructor passes it to CountedStringFree even when no call filled it.
struct CountedHolder {
    CountedString p = nullptr;
    ~CountedHolder() { CountedStringFree(p); }
};

// A service with cheap password parameters (1000 iterations) unless a test
// sets its own.
struct Env {
    // Declared before service on purpose: members are built in declaration order and destroyed in
    // reverse. The overrides are therefore in place before the crypto service starts and stay in
    // place until after it is gone.
    vyntest::ScopedSettingsOverride settings;
    vyntest::CryptoService service;
    // Each listed setting is unfixed so that a test may set or remove it. The iteration count is
    // then lowered, which keeps every password derivation in the tests fast.
    Env() {
        // Settings the shipped table fixes, so that the tests can vary them.
        for (uint32_t index :
             {kSettingDisablePasswordAccessForVyn, kSettingDisableKeyFileAccess,
              kSettingRestrictAllowRecoveryAccess, kSettingHashAlgorithm, kSettingPBxSaltLen,
              kSettingPBxIterationCount, kSettingPBxVectorLen, kSettingRSAES})
            settings.Unfix(index);
        // The tests that trace the password parameters overwrite this value for each case. The
        // value 1000 is also the first case's expected outcome there.
        settings.SetDword(kSettingPBxIterationCount, 1000);
    }
    // get and operator-> let an Env stand wherever the helpers and the access functions expect an
    // IVQCA*, for example env.get() as an argument and env->ReleaseKey(...).
    IVQCA* get() const { return service.get(); }
    IVQCA* operator->() const { return service.get(); }
};

// A fresh container key holding its handle.
iEncryptionKey* NewKey(IVQCA* service) {
    // Helpers that return a value use EXPECT rather than ASSERT, because gtest's ASSERT macros
    // only work in functions returning void. A failure is recorded and the test goes on. The
    // caller takes the returned reference, as the tests do by assigning it to ComRef::p.
    iEncryptionKey* key = nullptr;
    EXPECT_EQ(CreateEncKey(&key), S_OK);
    EXPECT_EQ(key->Generate(service, TRUE), S_OK);
    return key;
}

// The same key without a handle: what a container holds before it is opened.
iEncryptionKey* Closed(iEncryptionKey* key) {
    // Each test case unwraps into its own clone, so a handle won by an earlier case cannot make a
    // later one pass. The caller owns the returned reference.
    iEncryptionKey* copy = nullptr;
    EXPECT_EQ(key->Clone(&copy), S_OK);
    return copy;
}

// The collection starts empty. Later lookups by position count from 1, so GetAt(1) is the first
// access added.
iCtlWrappings* NewWrappings() {
    iCtlWrappings* w = nullptr;
    EXPECT_EQ(CreateWrappings(&w), S_OK);
    return w;
}

// A fixed 16-byte IV, every byte the same, matches one cipher block. It lets two encipherments of
// kPlain be compared.
const Bytes kIv(16, 0x5A);
// The 35 bytes span three 16-byte blocks once padded: two full blocks plus 3 bytes, padded to 48.
// The padding step is therefore exercised, and openssl enc must strip it when it deciphers this
// text.
const std::string kPlain = "sixteen byte msg and some more text";

// What the key's handle enciphers (padded CBC of its family) under kIv.
Bytes Encipher(IVQCA* service, iEncryptionKey* key) {
    // The algorithm is the default of the key's family, looked up from the key's own algorithm, so
    // the same call serves whatever cipher the container key uses. With IV and plaintext fixed,
    // CBC is deterministic: equal outputs from two handles show that they hold the same key.
    uint32_t algorithm = 0;
    EXPECT_EQ(GetFamilyDefaultAlgorithm(key->GetAlgorithm(), &algorithm), S_OK);
    vyntest::Counted data(kPlain);
    CountedString ivValue = CountedStringAllocBytes(kIv.data(), 16);
    CountedHolder out;
    EXPECT_EQ(service->EncryptData(key->GetKeyHandle(), algorithm, data.get(), &ivValue, &out.p),
              S_OK);
    // ivValue is freed here, after EncryptData returns, while out is freed by its holder when the
    // function ends.
    CountedStringFree(ivValue);
    return BytesOf(out.p);
}

// Bytewise comparison of the whole GUID, as memcmp over sizeof a bytes.
bool SameId(const GUID& a, const GUID& b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// Access ids of password accesses are derived from the login this way. The tests predict an
// access's id from its login, for example NameId(L"alice") equals the id that AddPasswordAccess
// reported for login alice.
GUID NameId(const wchar_t* name) {
    GUID id;
    EXPECT_EQ(ComputeNameGuid(name, reinterpret_cast<uint8_t*>(&id)), S_OK);
    return id;
}

// An end-entity certificate that may wrap keys, with its key and a PKCS #12
// file of both written by openssl in the legacy form (password "secret").
struct Holder {
    // Temporary directory holding the DER and PEM certificate, the private key and the PKCS #12
    // file. Other files the tests write go here too, such as the wrapped key and the enciphered
    // data.
    vyntest::TempDir dir;
    Bytes certificate;
    // True only when all three steps succeeded. The && chain stops at the first failure, so an
    // empty certificate means openssl is never called for the conversions.
    bool ok = false;
    // The certificate is marked as no CA and allowed keyEncipherment, which the certificate access
    // needs in order to wrap keys. Its DER form is converted to PEM, then exported with the key
    // into name.p12. The friendly name is "Alice" for every holder.
    explicit Holder(const std::string& name = "alice", const std::string& subject = "/CN=Alice") {
        certificate = vyntest::MakeSelfSignedCertificate(
            dir, name, subject,
            {"-addext", "basicConstraints=critical,CA:FALSE", "-addext",
             "keyUsage=critical,keyEncipherment,digitalSignature"});
        ok = !certificate.empty() &&
             vyntest::RunProgram({"openssl", "x509", "-inform", "DER", "-in", Der(name), "-out",
                                  dir.file(name + ".pem")})
                     .exitCode == 0 &&
             vyntest::RunProgram({"openssl", "pkcs12", "-export", "-legacy", "-inkey", KeyPem(name),
                                  "-in", dir.file(name + ".pem"), "-name", "Alice", "-passout",
                                  "pass:secret", "-out", dir.file(name + ".p12")})
                     .exitCode == 0;
        // name_ is assigned only after the openssl calls above. That is why Der and KeyPem take
        // the name as an argument rather than reading name_.
        name_ = name;
    }
    // Paths inside the holder's directory: name.der is what MakeSelfSignedCertificate wrote, and
    // name.key is the PEM private key passed to openssl.
    std::string Der(const std::string& n) const { return dir.file(n + ".der"); }
    std::string KeyPem(const std::string& n) const { return dir.file(n + ".key"); }
    // Key and Pfx use the stored name, so they are only meaningful once the constructor has
    // finished.
    std::string Key() const { return KeyPem(name_); }
    std::string Pfx() const { return dir.file(name_ + ".p12"); }
    std::string name_;
};

// Expands to an if statement without braces whose body is GTEST_SKIP, which returns from the test
// body. It must therefore stand as a statement of its own at the top of a test. A test without
// openssl is reported as skipped, not failed.
#define NEED_OPENSSL()                                                                             \
    if (!vyntest::HaveProgram("openssl"))                                                          \
    GTEST_SKIP() << "openssl is not installed (scripts/install-deps installs it)"

// Adds a certificate access for the holder's certificate.
HRESULT AddCertificate(IVQCA* service, iCtlWrappings* w, iEncryptionKey* key,
                       const Bytes& certificate, GUID* id, uint32_t flags = 0) {
    // The certificate is decoded to read its RSA modulus and exponent. AddRsaAccess receives these
    // together with the full DER blob and the name "Alice", whichever certificate is passed. The
    // access's id is written to id when id is not null.
    ComRef<iCertApi> cert;
    EXPECT_EQ(CreateCertApi(cert.out()), S_OK);
    CountedString der = CountedStringAllocBytes(certificate.data(), certificate.size());
    EXPECT_EQ(cert->SetEncodedCopy(&der), S_OK);
    CountedStringFree(der);
    EXPECT_EQ(cert->Decode(), S_OK);
    CountedHolder modulus, exponent;
    EXPECT_EQ(cert->GetRsaPublicKey(&modulus.p, &exponent.p), S_OK);
    vyntest::Counted blob(certificate);
    return AddRsaAccess(service, w, key, modulus.p, exponent.p, blob.get(), L"Alice", flags, id);
}

// ===================================================================
// Password accesses
// ===================================================================

TEST(AccessOps, PasswordAccessOpensTheKey) {
    Env env;
    ComRef<iEncryptionKey> key;
    key.p = NewKey(env.get());
    ComRef<iCtlWrappings> w;
    w.p = NewWrappings();
    GUID id;
    // The access's id comes back through id, and the next check shows it is the login's name id.
    ASSERT_EQ(AddPasswordAccess(env.get(), w.p, key.p, L"alice", 0, L"s3cret", nullptr, 2, &id),
              S_OK);
    EXPECT_TRUE(SameId(id, NameId(L"alice")));
    const Bytes expected = Encipher(env.get(), key.p);

    // A wrong password fails the check vector, so the derived key is rejected without opening
    // anything. A login with no access fails earlier with a distinct code.
    struct Case {
        const char* what;
        const wchar_t* login;
        const wchar_t* password;
        HRESULT status;
    } cases[] = {
        {"right password", L"alice", L"s3cret", S_OK},
        {"wrong password", L"alice", L"S3cret", E_VQ_CHECK_VECTOR_FAILED},
        {"no access for the login", L"bob", L"s3cret", E_VQ_VQKI_WRONG_PWD_ACCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComRef<iEncryptionKey> closed;
        closed.p = Closed(key.p);
        KEY_HANDLE passwordKey = 0;
        EXPECT_EQ(UnwrapContainerKeyWithPassword(env.get(), w.p, closed.p, c.login, c.password,
                                                 nullptr, 0, &passwordKey),
                  c.status);
        // Only a successful opening gives the clone a handle; the failing cases must leave it
        // closed.
        EXPECT_EQ(closed->HasKeyHandle(), c.status == S_OK);
        if (c.status == S_OK) {
            EXPECT_EQ(Encipher(env.get(), closed.p), expected);
            EXPECT_NE(passwordKey, 0u);
            // Both the password key and the container key's handle are released, so handles do not
            // build up in the service across cases.
            env->ReleaseKey(passwordKey);
            closed->ReleaseKeyHandle(env.get());
        }
    }
}

// The policy's parameters and what a new password access stores.
TEST(AccessOps, NewPasswordAccessFollowsThePolicies) {
    // Each row gives the four settings written, then the parameters expected back. The rows trace
    // the fallbacks. Hash 3 gives algorithms 22 and 12, and hashes 4 and 7 give 23 and 13. 500
    // iterations under hash 4 are raised to 100000. A salt length of 0 or 257 becomes 8. A
    // verifier length of 40 or 2 becomes 4. Salt 16 and verifier 32 are kept.
    struct Case {
        const char* what;
        uint32_t hash, salt, iterations, vector;
        uint32_t pba, pbe, saltLength, pbeIterations, verifierLength;
    } cases[] = {
        {"shipped values but iterations", 3, 8, 1000, 8, 22, 12, 8, 1000, 8},
        {"SHA-512, too few iterations", 4, 16, 500, 32, 23, 13, 16, 100000, 32},
        {"salt 0 and verifier 40 fall back", 3, 0, 2000, 40, 22, 12, 8, 2000, 4},
        {"salt 257 and verifier 2 fall back", 7, 257, 1000, 2, 23, 13, 8, 1000, 4},
    };
    // One service serves all rows. Each row writes all four settings, so nothing carries over from
    // the previous row.
    Env env;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env.settings.SetDword(kSettingHashAlgorithm, c.hash);
        env.settings.SetDword(kSettingPBxSaltLen, c.salt);
        env.settings.SetDword(kSettingPBxIterationCount, c.iterations);
        env.settings.SetDword(kSettingPBxVectorLen, c.vector);
        uint32_t pba = 0, pbe = 0, salt = 0, iterations = 0, verifier = 0;
        // The parameters are read straight from the current settings, before any access is made
        // with them.
        GetPasswordAccessParameters(&pba, &pbe, &salt, &iterations, &verifier);
        EXPECT_EQ(pba, c.pba);
        EXPECT_EQ(pbe, c.pbe);
        EXPECT_EQ(salt, c.saltLength);
        EXPECT_EQ(iterations, c.pbeIterations);
        EXPECT_EQ(verifier, c.verifierLength);
        // The parameters were checked above. Building an access with 100000 iterations would run
        // that slow derivation twice over, so the row stops here.
        if (c.pbeIterations > 10000)
            continue; // the stored form is the same; spare the slow derivation
        ComRef<iEncryptionKey> key;
        key.p = NewKey(env.get());
        ComRef<iCtlWrappings> w;
        w.p = NewWrappings();
        ASSERT_EQ(AddPasswordAccess(env.get(), w.p, key.p, L"carol", 0, L"pw", nullptr, 0, nullptr),
                  S_OK);
        ComRef<iCtlWrapping> wrapping;
        // The collection is new, so position 1 is the access just added. QueryInterface then
        // reaches its password-specific info.
        ASSERT_EQ(w->GetAt(1, wrapping.out()), S_OK);
        ComRef<iCtlWrappingPwd> pwd;
        ASSERT_EQ(
            wrapping->QueryInterface(IID_iCtlWrappingPwd, reinterpret_cast<void**>(pwd.out())),
            S_OK);
        // Value-initialised so the counted strings start null before GetInfo fills them.
        PwdWrappingInfo info{};
        ASSERT_EQ(pwd->GetInfo(&info), S_OK);
        EXPECT_EQ(info.pbaAlgorithm, c.pba);
        EXPECT_EQ(info.pbeAlgorithm, c.pbe);
        EXPECT_EQ(CountedStringByteLen(info.pbaSalt), c.saltLength);
        EXPECT_EQ(CountedStringByteLen(info.pbeSalt), c.saltLength);
        // The two derivations get salts of the same length but not the same bytes.
        EXPECT_NE(BytesOf(info.pbaSalt), BytesOf(info.pbeSalt));
        EXPECT_EQ(info.pbeIterations, c.pbeIterations);
        // The derivation for the check vector uses twice the iterations of the key derivation, for
        // example 2000 for 1000.
        EXPECT_EQ(info.pbaIterations, 2 * c.pbeIterations);
        EXPECT_EQ(CountedStringByteLen(info.verifier), c.verifierLength);
        EXPECT_EQ(info.creationTime, info.modificationTime);
        // Called for every row that gets this far, before the next row reads a fresh info.
        ClearPwdWrappingInfo(&info);
    }
}

// The recovery, rescue-only and administrator-only restrictions, and the
// test-only flag, on one access each.
TEST(AccessOps, RestrictionsOfUnwrapWrapping) {
    // Four password accesses, one per restriction, all with password "pw": recovery, rescue-only,
    // plain and administrator, at positions 1 to 4.
    Env env;
    ComRef<iEncryptionKey> key;
    key.p = NewKey(env.get());
    ComRef<iCtlWrappings> w;
    w.p = NewWrappings();
    ASSERT_EQ(AddPasswordAccess(env.get(), w.p, key.p, L"recovery", 0, L"pw", nullptr,
                                kAccessFlagRecovery, nullptr),
              S_OK);
    ASSERT_EQ(AddPasswordAccess(env.get(), w.p, key.p, L"rescue", 0, L"pw", nullptr,
                                kAccessFlagRescueModeOnly, nullptr),
              S_OK);
    ASSERT_EQ(AddPasswordAccess(env.get(), w.p, key.p, L"plain", 0, L"pw", nullptr, 0, nullptr),
              S_OK);
    ASSERT_EQ(AddPasswordAccess(env.get(), w.p, key.p, L"admin", 0, L"pw", nullptr,
                                kAccessFlagAdministrator, nullptr),
              S_OK);
    // Shipped recovery list "*" allows recovery. An empty list, or one with only blanks and the
    // separators ';' and ',', denies it. Rescue-only needs the rescue-mode flag.
    // Administrators-only refuses the plain access but admits both the administrator and the
    // recovery access.
    struct Case {
        const char* what;
        const wchar_t* login;
        const wchar_t* recoveryList; // null: leave the shipped "*"
        uint32_t flags;
        HRESULT status;
    } cases[] = {
        {"recovery while allowed", L"recovery", nullptr, 0, S_OK},
        {"recovery with an empty list", L"recovery", L"", 0, E_VQ_VQKI_RECOVERY_ACCESS_DENIED},
        {"recovery with a list of blanks", L"recovery", L" ;, ", 0,
         E_VQ_VQKI_RECOVERY_ACCESS_DENIED},
        {"rescue-only outside rescue mode", L"rescue", nullptr, 0, E_VQ_VQKI_SOSONLY_ACCESS_DENIED},
        {"rescue-only in rescue mode", L"rescue", nullptr, kUnwrapRescueMode, S_OK},
        {"plain access, administrators only", L"plain", nullptr, kUnwrapAdministratorOnly,
         E_VQ_VQKI_ADMINONLY_ACCESS_DENIED},
        {"administrator, administrators only", L"admin", nullptr, kUnwrapAdministratorOnly, S_OK},
        {"recovery, administrators only", L"recovery", nullptr, kUnwrapAdministratorOnly, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The restriction setting is written or removed on every case, because the shared service
        // would otherwise keep the previous case's list.
        if (c.recoveryList != nullptr)
            env.settings.SetString(kSettingRestrictAllowRecoveryAccess, c.recoveryList);
        else
            env.settings.Remove(kSettingRestrictAllowRecoveryAccess);
        KEY_HANDLE passwordKey = 0;
        const GUID id = NameId(c.login);
        // The presented password key is bound to the access id of the same login, so it is the key
        // that access was made for. Any refusal below therefore comes from the restriction, not
        // from a wrong password.
        ASSERT_EQ(env->OpenPasswordKey(c.login, L"pw", 1, 0, nullptr, nullptr, 0,
                                       reinterpret_cast<const uint8_t*>(&id), &passwordKey),
                  S_OK);
        ComRef<iEncryptionKey> closed;
        closed.p = Closed(key.p);
        EXPECT_EQ(UnwrapWrapping(env.get(), w.p, closed.p, &id, passwordKey, 0, c.flags, nullptr),
                  c.status);
        EXPECT_EQ(closed->HasKeyHandle(), c.status == S_OK);
        if (c.status == S_OK) {
            // The same with the test-only flag leaves the key as it was.
            ComRef<iEncryptionKey> tested;
            tested.p = Closed(key.p);
            EXPECT_EQ(UnwrapWrapping(env.get(), w.p, tested.p, &id, passwordKey, 0,
                                     c.flags | kUnwrapTestOnly, nullptr),
                      S_OK);
            EXPECT_FALSE(tested->HasKeyHandle());
        }
        // The key handle is released for every case; the failing cases never got one.
        closed->ReleaseKeyHandle(env.get());
        env->ReleaseKey(passwordKey);
    }
    // Restores the shipped list so the checks after the loop run with it.
    env.settings.Remove(kSettingRestrictAllowRecoveryAccess);

    // Unknown access: not found, also for a key that already holds its
    // handle (which it keeps).
    const GUID unknown = NameId(L"nobody");
    // An id that no access carries gives E_NOTFOUND from both entry points, including for a key
    // that already holds its handle.
    EXPECT_EQ(UnwrapWrapping(env.get(), w.p, key.p, &unknown, 1, 0, 0, nullptr), E_NOTFOUND);
    EXPECT_EQ(UnwrapContainerKey(env.get(), w.p, key.p, &unknown, 1, 0, 0, nullptr), E_NOTFOUND);
    EXPECT_TRUE(key->HasKeyHandle());
    ComRef<iEncryptionKey> closed;
    closed.p = Closed(key.p);
    // The closed clone gives the same answer as the open key, so the result does not depend on
    // whether the key holds a handle.
    EXPECT_EQ(UnwrapContainerKey(env.get(), w.p, closed.p, &unknown, 1, 0, 0, nullptr), E_NOTFOUND);
}

TEST(AccessOps, PolicySwitchesRefuseTheirWays) {
    // Each switch is set in turn and never cleared, so each call below meets every switch set so
    // far.
    Env env;
    ComRef<iEncryptionKey> key;
    key.p = NewKey(env.get());
    ComRef<iCtlWrappings> w;
    w.p = NewWrappings();
    ASSERT_EQ(AddPasswordAccess(env.get(), w.p, key.p, L"alice", 0, L"pw", nullptr, 0, nullptr),
              S_OK);
    ComRef<iEncryptionKey> closed;
    closed.p = Closed(key.p);
    // The shipped table makes the plain password switch an alias of the
    // container one: one setting refuses both forms.
    env.settings.SetBool(kSettingDisablePasswordAccessForVyn, TRUE);
    // Plain, container and search forms of the password call are all refused by the one switch,
    // and none opens the key.
    for (uint32_t flags : {0u, kUnwrapForContainer, kUnwrapSearchFlag})
        EXPECT_EQ(UnwrapContainerKeyWithPassword(env.get(), w.p, closed.p, L"alice", L"pw", nullptr,
                                                 flags, nullptr),
                  E_VQ_VQKI_PWD_ACCESS_DENIED);
    EXPECT_FALSE(closed->HasKeyHandle());
    env.settings.SetBool(kSettingDisableKeyFileAccess, TRUE);
    // The path does not exist, yet the answer is the denial rather than a file error. The switch
    // is therefore checked before the key file is read.
    EXPECT_EQ(UnwrapContainerKeyWithKeyFile(env.get(), w.p, closed.p, L"/nonexistent.p12", L"x",
                                            nullptr, 0, nullptr),
              E_VQ_VQKI_KEYFILE_ACCESS_DENIED);
    env.settings.SetBool(kSettingDisableTokenAccess, TRUE);
    // Likewise, the token switch answers before any slot or PIN is used.
    EXPECT_EQ(UnwrapContainerKeyWithToken(env.get(), w.p, closed.p, 1, L"1234", 0, nullptr),
              E_VQ_VQKI_TOKEN_ACCESS_DENIED);
}

// ===================================================================
// Certificate accesses: key files and tokens
// ===================================================================

// openssl's PKCS #12 file opens the certificate access; openssl itself
// unwraps the stored key with the private key and deciphers with it what the
// opened key object enciphered.
TEST(AccessOps, OpensslKeyFileOpensCertificateAccess) {
    // Skips when openssl is absent; the holder's files are made by openssl.
    NEED_OPENSSL();
    Holder alice;
    ASSERT_TRUE(alice.ok);
    Env env;
    ComRef<iEncryptionKey> key;
    key.p = NewKey(env.get());
    ComRef<iCtlWrappings> w;
    w.p = NewWrappings();
    GUID id;
    // The first certificate access succeeds. Adding the same certificate again is refused as a
    // duplicate, and the count stays at 1.
    ASSERT_EQ(AddCertificate(env.get(), w.p, key.p, alice.certificate, &id), S_OK);
    EXPECT_EQ(AddCertificate(env.get(), w.p, key.p, alice.certificate, nullptr),
              E_VQ_VQKI_RSA_ACCESS_ALREADY_EXISTS);
    EXPECT_EQ(w->GetCount(), 1u);

    ComRef<iEncryptionKey> closed;
    closed.p = Closed(key.p);
    KEY_HANDLE handle = 0;
    const std::wstring pfx = vyntest::Wide(alice.Pfx());
    // The PKCS #12 password is "secret", as set by the holder. The handle returned is the key-file
    // key and is released once it is no longer needed.
    ASSERT_EQ(UnwrapContainerKeyWithKeyFile(env.get(), w.p, closed.p, pfx.c_str(), L"secret",
                                            nullptr, 0, &handle),
              S_OK);
    ASSERT_NE(handle, 0u);
    GUID opening;
    // Starts at TRUE so that reading FALSE proves GetOpeningAccess wrote it. The access was added
    // with flags 0, so it is not an administrator access.
    BOOL administrator = TRUE;
    ASSERT_EQ(closed->GetOpeningAccess(&opening, &administrator), S_OK);
    EXPECT_EQ(memcmp(&opening, &id, 16), 0);
    EXPECT_FALSE(administrator);
    env->ReleaseKey(handle);
    // Enciphered with the opened clone; the bytes are kept for openssl to decipher below.
    const Bytes enciphered = Encipher(env.get(), closed.p);
    EXPECT_EQ(enciphered, Encipher(env.get(), key.p));

    // openssl: the wrapped key (PKCS #1 v1.5 under RSAES 0), then the data.
    ComRef<iCtlWrapping> wrapping;
    // The only access is at position 1. Its wrapped key is written out and deciphered by openssl
    // pkeyutl with the holder's private key, using that tool's default padding.
    ASSERT_EQ(w->GetAt(1, wrapping.out()), S_OK);
    CountedHolder wrapped;
    ASSERT_EQ(wrapping->GetWrappedKey(&wrapped.p), S_OK);
    vyntest::WriteFile(alice.dir.file("wrapped.bin"), BytesOf(wrapped.p));
    vyntest::WriteFile(alice.dir.file("data.bin"), enciphered);
    ASSERT_EQ(
        vyntest::RunProgram({"openssl", "pkeyutl", "-decrypt", "-inkey", alice.Key(), "-in",
                             alice.dir.file("wrapped.bin"), "-out", alice.dir.file("key.bin")})
            .exitCode,
        0);
    const Bytes raw = vyntest::ReadFileBytes(alice.dir.file("key.bin"));
    // The recovered raw key must be exactly the container key's size. GetKeySize is therefore a
    // byte count here, since raw.size() counts bytes.
    ASSERT_EQ(raw.size(), key->GetKeySize());
    ASSERT_EQ(key->GetFamily(), 1u) << "the shipped container cipher is AES";
    // The openssl cipher name is built from the key length in bits, for example 32 bytes give
    // "-aes-256-cbc". The fixed IV is passed in hex and the key as -K, so openssl skips its own
    // key derivation.
    const std::string cipher = "-aes-" + std::to_string(raw.size() * 8) + "-cbc";
    const vyntest::ProcessResult plain =
        vyntest::RunProgram({"openssl", "enc", "-d", cipher, "-K", vyntest::Hex(raw), "-iv",
                             vyntest::Hex(kIv), "-in", alice.dir.file("data.bin")});
    // openssl enc removes the padding itself, so equality with kPlain shows the service uses
    // standard padded CBC.
    ASSERT_EQ(plain.exitCode, 0);
    EXPECT_EQ(plain.output, kPlain);

    // A wrong password of the key file, and a key file of another holder.
    ComRef<iEncryptionKey> again;
    again.p = Closed(key.p);
    // Only failure is required for a wrong key-file password; no specific code is fixed.
    EXPECT_TRUE(FAILED(UnwrapContainerKeyWithKeyFile(env.get(), w.p, again.p, pfx.c_str(), L"wrong",
                                                     nullptr, 0, nullptr)));
    Holder bob("bob", "/CN=Bob");
    ASSERT_TRUE(bob.ok);
    const std::wstring otherPfx = vyntest::Wide(bob.Pfx());
    // Bob's key file opens cleanly but matches no access in the collection, which gives the
    // wrong-key-file code.
    EXPECT_EQ(UnwrapContainerKeyWithKeyFile(env.get(), w.p, again.p, otherPfx.c_str(), L"secret",
                                            nullptr, 0, nullptr),
              E_VQ_VQKI_WRONG_KEYFILE_ACCESS);
    EXPECT_FALSE(again->HasKeyHandle());

    // RSAES 1 is refused; 2 (OAEP with SHA-256) is unwrapped by openssl too.
    env.settings.SetDword(kSettingRSAES, 1);
    ComRef<iCtlWrappings> other;
    other.p = NewWrappings();
    EXPECT_EQ(AddCertificate(env.get(), other.p, key.p, alice.certificate, nullptr),
              E_VQ_VQKI_RSAES_UNSUPPORTED);
    env.settings.SetDword(kSettingRSAES, 2);
    ASSERT_EQ(AddCertificate(env.get(), other.p, key.p, alice.certificate, nullptr), S_OK);
    ComRef<iCtlWrapping> oaep;
    ASSERT_EQ(other->GetAt(1, oaep.out()), S_OK);
    CountedHolder oaepWrapped;
    ASSERT_EQ(oaep->GetWrappedKey(&oaepWrapped.p), S_OK);
    vyntest::WriteFile(alice.dir.file("oaep.bin"), BytesOf(oaepWrapped.p));
    // openssl must be told OAEP with SHA-256 for both the digest and MGF1 to unwrap this form.
    // With no -out, the recovered key arrives on standard output.
    const vyntest::ProcessResult oaepKey =
        vyntest::RunProgram({"openssl", "pkeyutl", "-decrypt", "-inkey", alice.Key(), "-pkeyopt",
                             "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt",
                             "rsa_mgf1_md:sha256", "-in", alice.dir.file("oaep.bin")});
    ASSERT_EQ(oaepKey.exitCode, 0);
    // The OAEP unwrapping yields the same raw key as the PKCS #1 v1.5 one, so both accesses wrap
    // the one container key.
    EXPECT_EQ(Bytes(oaepKey.output.begin(), oaepKey.output.end()), raw);
}

// A key the service already holds (loaded from a key file) is found for the
// certificate access; with none left the search answers "not found".
TEST(AccessOps, FoundKeyOpensCertificateAccess) {
    NEED_OPENSSL();
    Holder alice;
    ASSERT_TRUE(alice.ok);
    Env env;
    ComRef<iEncryptionKey> key;
    key.p = NewKey(env.get());
    ComRef<iCtlWrappings> w;
    w.p = NewWrappings();
    GUID id;
    ASSERT_EQ(AddCertificate(env.get(), w.p, key.p, alice.certificate, &id), S_OK);
    ComRef<iEncryptionKey> closed;
    closed.p = Closed(key.p);
    // Before any key file is loaded the service holds no matching private key, so the search
    // reports not found.
    EXPECT_EQ(UnwrapContainerKeyWithFoundKey(env.get(), w.p, closed.p, 0, nullptr, nullptr),
              E_VQ_ACCESSKEY_NOTFOUND);
    KEY_HANDLE* handles = nullptr;
    uint32_t count = 0;
    const std::wstring pfx = vyntest::Wide(alice.Pfx());
    // Loading the PKCS #12 file leaves its private key held by the service. One handle comes back
    // in an array the test later frees with free.
    ASSERT_EQ(env->LoadKeyFile(pfx.c_str(), L"secret", &handles, &count), S_OK);
    ASSERT_EQ(count, 1u);
    GUID found;
    KEY_HANDLE handle = 0;
    // The search gives both the id of the access it matched and the handle of the key that matched
    // it.
    ASSERT_EQ(UnwrapContainerKeyWithFoundKey(env.get(), w.p, closed.p, 0, &found, &handle), S_OK);
    EXPECT_TRUE(SameId(found, id));
    EXPECT_EQ(handle, handles[0]);
    EXPECT_EQ(Encipher(env.get(), closed.p), Encipher(env.get(), key.p));
    env->ReleaseKey(handles[0]);
    free(handles);
    closed->ReleaseKeyHandle(env.get());
    // An empty collection has no access to match, so the search reports not found again. By now
    // the loaded key's handle has also been released.
    ComRef<iCtlWrappings> empty;
    empty.p = NewWrappings();
    EXPECT_EQ(UnwrapContainerKeyWithFoundKey(env.get(), empty.p, closed.p, 0, nullptr, nullptr),
              E_VQ_ACCESSKEY_NOTFOUND);
}

// An access copied from its description into another key's collection: the
// key check of the described access is verified with the key it was made
// for, and the copy opens the other key.
TEST(AccessOps, AccessesFromDescriptions) {
    NEED_OPENSSL();
    Holder alice;
    ASSERT_TRUE(alice.ok);
    Env env;
    ComRef<iEncryptionKey> first, second;
    first.p = NewKey(env.get());
    second.p = NewKey(env.get());
    ComRef<iCtlWrappings> w, copy;
    w.p = NewWrappings();
    copy.p = NewWrappings();
    GUID certId, fileId;
    // Flags 2 are given, so the later check that copied flags equal the description has a nonzero
    // value to compare.
    ASSERT_EQ(AddCertificate(env.get(), w.p, first.p, alice.certificate, &certId, 2), S_OK);
    ComRef<iAccessFile> file;
    ASSERT_EQ(CreateAccessFile(file.out()), S_OK);
    ASSERT_EQ(file->Initialize(nullptr), S_OK);
    ASSERT_EQ(file->SetName(L"F"), S_OK);
    // GenerateKeys leaves the file's key with a handle, which the indirect access needs when it is
    // added. The handle is released right after.
    ASSERT_EQ(file->GenerateKeys(env.get()), S_OK);
    ASSERT_EQ(
        AddAccessFileAccess(env.get(), w.p, first.p, file.p, L"F.kaf", 0x80, &fileId, nullptr),
        S_OK);
    file->GetKeyPtr()->ReleaseKeyHandle(env.get());

    // Pairs an access id with the description read from that access, for the certificate access
    // and the access-file access.
    struct Described {
        GUID id;
        VQCA_AccessInfo info{};
    } described[2] = {{certId}, {fileId}};
    for (Described& d : described) {
        ComRef<iCtlWrapping> wrapping;
        ASSERT_EQ(w->Find(&d.id, wrapping.out(), nullptr), S_OK);
        ASSERT_EQ(wrapping->GetAccessInfo(&d.info), S_OK);
    }
    // The key check fails with a key the access was not made for.
    EXPECT_EQ(AddRsaAccessFromInfo(env.get(), copy.p, second.p, &described[0].info, second.p),
              E_VQ_CHECK_VECTOR_FAILED);
    EXPECT_EQ(
        AddIndirectAccessFromDescription(env.get(), copy.p, second.p, &described[1].info, second.p),
        E_VQ_CHECK_VECTOR_FAILED);
    EXPECT_EQ(copy->GetCount(), 0u);
    // Kinds are checked.
    EXPECT_EQ(AddRsaAccessFromInfo(env.get(), copy.p, second.p, &described[1].info, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(
        AddIndirectAccessFromDescription(env.get(), copy.p, second.p, &described[0].info, nullptr),
        E_INVALIDARG);
    // Verified against first, the key both accesses were made for, both copies are added to the
    // collection of second.
    ASSERT_EQ(AddRsaAccessFromInfo(env.get(), copy.p, second.p, &described[0].info, first.p), S_OK);
    ASSERT_EQ(
        AddIndirectAccessFromDescription(env.get(), copy.p, second.p, &described[1].info, first.p),
        S_OK);
    for (Described& d : described) {
        ComRef<iCtlWrapping> made;
        ASSERT_EQ(copy->Find(&d.id, made.out(), nullptr), S_OK);
        // Each copy carries the flags recorded in its description. The descriptions are cleared
        // once compared.
        EXPECT_EQ(made->GetFlags(), static_cast<uint32_t>(d.info.wrappingValue));
        ClearAccessInfo(&d.info);
    }
    ComRef<iEncryptionKey> closed;
    closed.p = Closed(second.p);
    const std::wstring pfx = vyntest::Wide(alice.Pfx());
    // Alice's key file now opens second through the copied certificate access, which wraps
    // second's key.
    ASSERT_EQ(UnwrapContainerKeyWithKeyFile(env.get(), copy.p, closed.p, pfx.c_str(), L"secret",
                                            nullptr, 0, nullptr),
              S_OK);
    EXPECT_EQ(Encipher(env.get(), closed.p), Encipher(env.get(), second.p));
    closed->ReleaseKeyHandle(env.get());
}

TEST(AccessOps, TokenKeyOpensCertificateAccess) {
    NEED_OPENSSL();
    // The token store and the library setting come before the service.
    vyntest::ScopedSettingsOverride settings;
    // Only the iteration count is lowered here; no settings are unfixed as Env does.
    settings.SetDword(kSettingPBxIterationCount, 1000);
    vyntest::SoftHsm hsm;
    // Missing() names whatever SoftHSM prerequisite is absent; a non-empty answer skips the test.
    if (!hsm.Missing().empty())
        GTEST_SKIP() << hsm.Missing();
    ASSERT_NE(hsm.InitToken("Alpha token", "1234"), 0u);
    vyntest::SoftHsm::Key tokenKey;
    // A 2048-bit key with a certificate under label "alpha key" and id "01". The certificate
    // allows keyEncipherment, so it can take a certificate access.
    ASSERT_TRUE(hsm.ImportKey("Alpha token", "1234", "alpha key", "01", "/CN=Alpha", &tokenKey,
                              2048,
                              {"-addext", "basicConstraints=critical,CA:FALSE", "-addext",
                               "keyUsage=digitalSignature,keyEncipherment"}));
    // Registers the SoftHSM library in the token list the service reads.
    settings.AddListItem(kSettingTokens, vyntest::Wide(vyntest::kSoftHsmLibrary).c_str(), L"");
    // Gives the same get and operator-> as Env, but without its own override. Declared after
    // settings, it is built after the token setup and destroyed before the override is undone.
    struct {
        vyntest::CryptoService service;
        IVQCA* get() const { return service.get(); }
        IVQCA* operator->() const { return service.get(); }
    } env;

    ComRef<iEncryptionKey> key;
    key.p = NewKey(env.get());
    ComRef<iCtlWrappings> w;
    w.p = NewWrappings();
    // The access is made for the token key's certificate, read from the DER file the import wrote.
    ASSERT_EQ(AddCertificate(env.get(), w.p, key.p, vyntest::ReadFileBytes(tokenKey.certificateDer),
                             nullptr),
              S_OK);
    TokenListRecord* tokens = nullptr;
    uint32_t count = 0;
    // The slot is found by matching the token's label, read as a counted wide string and narrowed.
    // The slot stays 0, and the test stops, when no token carries the label.
    ASSERT_EQ(env->EnumTokens(&tokens, &count), S_OK);
    uint64_t slot = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (vyntest::Narrow(std::wstring(tokens[i].label, CountedStringLen(tokens[i].label))) ==
            "Alpha token")
            slot = tokens[i].slotId;
    FreeTokenInfoArray(tokens, count);
    ASSERT_NE(slot, 0u);

    ComRef<iEncryptionKey> closed;
    closed.p = Closed(key.p);
    KEY_HANDLE handle = 0;
    // The PIN logs in, and the token key that matches the access opens the container key.
    ASSERT_EQ(UnwrapContainerKeyWithToken(env.get(), w.p, closed.p, slot, L"1234", 0, &handle),
              S_OK);
    EXPECT_EQ(Encipher(env.get(), closed.p), Encipher(env.get(), key.p));
    closed->ReleaseKeyHandle(env.get());
    // Still logged in (the token key is held): no PIN needed, same key.
    KEY_HANDLE again = 0;
    // With no PIN the call still succeeds and returns the same handle, because the token key is
    // still held after the first opening.
    ASSERT_EQ(UnwrapContainerKeyWithToken(env.get(), w.p, closed.p, slot, nullptr, 0, &again),
              S_OK);
    EXPECT_EQ(again, handle);
    closed->ReleaseKeyHandle(env.get());
    // A PIN given while the token is logged in changes nothing.
    ASSERT_EQ(UnwrapContainerKeyWithToken(env.get(), w.p, closed.p, slot, L"1234", 0, &again),
              S_OK);
    EXPECT_EQ(again, handle);
    closed->ReleaseKeyHandle(env.get());

    // A collection whose only access is for another certificate.
    Holder bob("bob", "/CN=Bob");
    ASSERT_TRUE(bob.ok);
    ComRef<iCtlWrappings> other;
    other.p = NewWrappings();
    // This collection's only access is for bob's certificate, which no token key matches.
    ASSERT_EQ(AddCertificate(env.get(), other.p, key.p, bob.certificate, nullptr), S_OK);
    // The token's keys are released when none opens (the token logs out).
    EXPECT_EQ(UnwrapContainerKeyWithToken(env.get(), other.p, closed.p, slot, nullptr, 0, nullptr),
              E_VQ_VQKI_WRONG_TOKEN_ACCESS);
    // A failed token opening leaves the key without a handle.
    EXPECT_FALSE(closed->HasKeyHandle());
}

// ===================================================================
// Access files
// ===================================================================

// A generated access file named name with one password access (login, "pw")
// whose flags are given; its key handle released, as after a load.
iAccessFile* NewAccessFile(IVQCA* service, const wchar_t* name, const wchar_t* login,
                           uint32_t flags) {
    // Built fresh and given its own keys. Its single password access uses the given login,
    // password "pw" and the given flags.
    iAccessFile* file = nullptr;
    EXPECT_EQ(CreateAccessFile(&file), S_OK);
    EXPECT_EQ(file->Initialize(nullptr), S_OK);
    EXPECT_EQ(file->SetName(name), S_OK);
    EXPECT_EQ(file->GenerateKeys(service), S_OK);
    ComRef<iCtlWrappings> w;
    EXPECT_EQ(file->GetWrappings(w.out()), S_OK);
    EXPECT_EQ(AddPasswordAccess(service, w.p, file->GetKeyPtr(), login, 0, L"pw", nullptr, flags,
                                nullptr),
              S_OK);
    // The file's key still holds the handle GenerateKeys gave it; the callers release it
    // themselves after wiring their accesses.
    return file;
}

// Stores the file (or null to detach) through iCtlObject::SetItem(1, ...) on the access with that
// id, so the unwrap can follow that indirect access. An ASSERT failure here returns only from this
// helper; the calling test goes on.
void AttachAt(iCtlWrappings* w, const GUID& id, iAccessFile* file) {
    ComRef<iCtlWrapping> wrapping;
    ASSERT_EQ(w->Find(&id, wrapping.out(), nullptr), S_OK);
    ComRef<iCtlObject> object;
    ASSERT_EQ(wrapping->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(object.out())),
              S_OK);
    object->SetItem(1, file);
}

// Container -> A <-> B: a password of A opens the container; a wrong
// password and an unknown login end despite the cycle.
TEST(AccessOps, AccessFilesOpenTheKeyAndCyclesEnd) {
    Env env;
    // A is created with an administrator access for anne; B's access for bert is plain.
    ComRef<iAccessFile> a, b;
    a.p = NewAccessFile(env.get(), L"A", L"anne", kAccessFlagAdministrator);
    b.p = NewAccessFile(env.get(), L"B", L"bert", 0);
    ComRef<iCtlWrappings> wa, wb;
    ASSERT_EQ(a->GetWrappings(wa.out()), S_OK);
    ASSERT_EQ(b->GetWrappings(wb.out()), S_OK);
    GUID aInB, bInA, aInContainer;
    // The last argument names the file that owns the collection being changed. Adding B into A
    // passes A, and adding A into B passes B.
    ASSERT_EQ(AddAccessFileAccess(env.get(), wa.p, a->GetKeyPtr(), b.p, L"B.kaf", 0, &bInA, a.p),
              S_OK);
    ASSERT_EQ(AddAccessFileAccess(env.get(), wb.p, b->GetKeyPtr(), a.p, L"A.kaf", 0, &aInB, b.p),
              S_OK);
    // The same file as the other one given is refused.
    EXPECT_EQ(AddAccessFileAccess(env.get(), wa.p, a->GetKeyPtr(), b.p, L"B.kaf", 0, nullptr, b.p),
              E_VQ_VQKI_SAME_ACCESS_FILE);
    ComRef<iEncryptionKey> key;
    key.p = NewKey(env.get());
    ComRef<iCtlWrappings> w;
    w.p = NewWrappings();
    ASSERT_EQ(AddAccessFileAccess(env.get(), w.p, key.p, a.p, L"A.kaf", 0, &aInContainer, nullptr),
              S_OK);
    // A second indirect access to A in the same collection is refused as a duplicate.
    EXPECT_EQ(AddAccessFileAccess(env.get(), w.p, key.p, a.p, L"A.kaf", 0, nullptr, nullptr),
              E_VQ_VQKI_IND_ACCESS_ALREADY_EXISTS);
    GUID aId;
    ASSERT_EQ(a->GetId(&aId), S_OK);
    // The indirect access's id is A's own id. Rebuilding the access later therefore reuses
    // aInContainer.
    EXPECT_EQ(memcmp(&aId, &aInContainer, 16), 0);
    // Attaching the loaded files lets the unwrap follow container→A, A→B and B→A; the last one
    // closes the cycle.
    AttachAt(w.p, aInContainer, a.p);
    AttachAt(wa.p, bInA, b.p);
    AttachAt(wb.p, aInB, a.p);
    // Releasing both file keys makes the later checks meaningful: any handle found afterwards was
    // left by an unwrap.
    a->GetKeyPtr()->ReleaseKeyHandle(env.get());
    b->GetKeyPtr()->ReleaseKeyHandle(env.get());

    struct Case {
        const char* what;
        const wchar_t* login;
        const wchar_t* password;
        HRESULT status;
        BOOL administrator;
    } cases[] = {
        {"anne of A", L"anne", L"pw", S_OK, TRUE},
        {"bert of B, through A", L"bert", L"pw", S_OK, FALSE},
        {"wrong password of anne", L"anne", L"PW", E_VQ_CHECK_VECTOR_FAILED, FALSE},
        {"nobody anywhere", L"nobody", L"pw", E_VQ_VQKI_WRONG_PWD_ACCESS, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComRef<iEncryptionKey> closed;
        closed.p = Closed(key.p);
        EXPECT_EQ(UnwrapContainerKeyWithPassword(env.get(), w.p, closed.p, c.login, c.password,
                                                 nullptr, 0, nullptr),
                  c.status);
        // The access files' keys are not left open.
        EXPECT_FALSE(a->GetKeyPtr()->HasKeyHandle());
        EXPECT_FALSE(b->GetKeyPtr()->HasKeyHandle());
        if (c.status != S_OK)
            continue;
        EXPECT_EQ(Encipher(env.get(), closed.p), Encipher(env.get(), key.p));
        GUID opening;
        // Starts at the opposite of the expected value, so the check proves GetOpeningAccess wrote
        // it.
        BOOL administrator = !c.administrator;
        ASSERT_EQ(closed->GetOpeningAccess(&opening, &administrator), S_OK);
        // The opening access is the login's own password access, not the indirect access that led
        // to it.
        EXPECT_TRUE(SameId(opening, NameId(c.login)));
        EXPECT_EQ(administrator, c.administrator);
        closed->ReleaseKeyHandle(env.get());
    }

    // The deep search ends too and finds bert's access inside B.
    const GUID bert = NameId(L"bert"), nobody = NameId(L"nobody");
    ComRef<iCtlWrapping> found;
    // The deep search walks container→A→B and finds bert's access. For an unknown id it still
    // returns E_NOTFOUND despite the cycle.
    EXPECT_EQ(FindWrappingInTree(w.p, &bert, found.out()), S_OK);
    EXPECT_EQ(FindWrappingInTree(w.p, &nobody, nullptr), E_NOTFOUND);

    // An indirect access that names no loaded file is passed over; one that
    // counts as no administrator access is not followed for administrators.
    AttachAt(w.p, aInContainer, nullptr);
    ComRef<iEncryptionKey> closed;
    closed.p = Closed(key.p);
    EXPECT_EQ(UnwrapContainerKeyWithPassword(env.get(), w.p, closed.p, L"anne", L"pw", nullptr, 0,
                                             nullptr),
              E_VQ_VQKI_WRONG_PWD_ACCESS);
    // The old collection is dropped; A is still attached to it, and it carries a reference to A.
    // The new indirect access is flagged as no administrator access. It has the same id as before,
    // so AttachAt finds it by aInContainer.
    w.p->Release();
    w.p = NewWrappings();
    ASSERT_EQ(AddAccessFileAccess(env.get(), w.p, key.p, a.p, L"A.kaf", kAccessFlagIndirectNotAdmin,
                                  nullptr, nullptr),
              S_OK);
    AttachAt(w.p, aInContainer, a.p);
    // Under administrators-only this access is not followed, so anne is not found.
    EXPECT_EQ(UnwrapContainerKeyWithPassword(env.get(), w.p, closed.p, L"anne", L"pw", nullptr,
                                             kUnwrapAdministratorOnly, nullptr),
              E_VQ_VQKI_WRONG_PWD_ACCESS);
    // Without that restriction anne opens the key, yet the opening counts as no administrator
    // access even though her own access is one.
    ASSERT_EQ(UnwrapContainerKeyWithPassword(env.get(), w.p, closed.p, L"anne", L"pw", nullptr, 0,
                                             nullptr),
              S_OK);
    BOOL administrator = TRUE;
    ASSERT_EQ(closed->GetOpeningAccess(nullptr, &administrator), S_OK);
    EXPECT_FALSE(administrator);
    closed->ReleaseKeyHandle(env.get());
    // Once the handle is released, the opening access is gone as well.
    EXPECT_EQ(closed->GetOpeningAccess(nullptr, nullptr), E_NOTFOUND);
    // Break the cycle so that the files can be freed.
    AttachAt(wa.p, bInA, nullptr);
    AttachAt(wb.p, aInB, nullptr);
    AttachAt(w.p, aInContainer, nullptr);
}

// A key object that already holds a handle (its container is open) proves
// nothing about the key presented next: each presented key gets the answer
// it gets for a key object without a handle. One that does not open keeps
// the held handle and the opening access as they were; one that opens takes
// their place. Direct password accesses and one through an access file.
TEST(AccessOps, AnOpenKeySucceedsOnlyWhenThePresentedKeyOpensIt) {
    Env env;
    ComRef<iAccessFile> a;
    // A holds a plain password access for anne and is reached from the container through an
    // indirect access.
    a.p = NewAccessFile(env.get(), L"A", L"anne", 0);
    ComRef<iEncryptionKey> key;
    key.p = NewKey(env.get());
    ComRef<iCtlWrappings> w;
    w.p = NewWrappings();
    ASSERT_EQ(AddPasswordAccess(env.get(), w.p, key.p, L"alice", 0, L"pw", nullptr, 0, nullptr),
              S_OK);
    ASSERT_EQ(AddPasswordAccess(env.get(), w.p, key.p, L"bob", 0, L"bob-pw", nullptr, 0, nullptr),
              S_OK);
    GUID aInContainer;
    ASSERT_EQ(AddAccessFileAccess(env.get(), w.p, key.p, a.p, L"A.kaf", 0, &aInContainer, nullptr),
              S_OK);
    AttachAt(w.p, aInContainer, a.p);
    a->GetKeyPtr()->ReleaseKeyHandle(env.get());
    // Reference output of the original key, compared after every opening below.
    const Bytes enciphered = Encipher(env.get(), key.p);

    struct Case {
        const char* what;
        const wchar_t* login;    // of the password key presented
        const wchar_t* password; // its password
        const wchar_t* access;   // the access it is presented for
        HRESULT status;          // of UnwrapContainerKey
        HRESULT withPassword;    // of UnwrapContainerKeyWithPassword (login, password)
    } cases[] = {
        {"alice's password", L"alice", L"pw", L"alice", S_OK, S_OK},
        {"anne's password, through A", L"anne", L"pw", L"anne", S_OK, S_OK},
        {"a wrong password of alice", L"alice", L"PW", L"alice", E_VQ_CHECK_VECTOR_FAILED,
         E_VQ_CHECK_VECTOR_FAILED},
        {"a wrong password of anne in A", L"anne", L"PW", L"anne", E_VQ_CHECK_VECTOR_FAILED,
         E_VQ_CHECK_VECTOR_FAILED},
        {"bob's password for alice's access", L"bob", L"bob-pw", L"alice", E_VQ_CHECK_VECTOR_FAILED,
         S_OK},
        {"a login nobody has", L"nobody", L"pw", L"nobody", E_NOTFOUND, E_VQ_VQKI_WRONG_PWD_ACCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GUID loginId = NameId(c.login), accessId = NameId(c.access);
        KEY_HANDLE presented = 0;
        // The presented key is derived from the case's login and password and bound to the login's
        // id. It may still be shown to a different access.
        ASSERT_EQ(env->OpenPasswordKey(c.login, c.password, 1, 0, nullptr, nullptr, 0,
                                       reinterpret_cast<const uint8_t*>(&loginId), &presented),
                  S_OK);
        // Without a handle: the answer every key object must give.
        ComRef<iEncryptionKey> fresh;
        fresh.p = Closed(key.p);
        // anne's id lives inside A, not in the container's own collection, yet the call succeeds.
        // UnwrapContainerKey thus follows attached access files to find the id.
        EXPECT_EQ(UnwrapContainerKey(env.get(), w.p, fresh.p, &accessId, presented, 0, 0, nullptr),
                  c.status);
        EXPECT_EQ(fresh->HasKeyHandle(), c.status == S_OK);
        // Released before the test-only call so that call starts from a clone without a handle.
        fresh->ReleaseKeyHandle(env.get());
        EXPECT_EQ(UnwrapContainerKey(env.get(), w.p, fresh.p, &accessId, presented, 0,
                                     kUnwrapTestOnly, nullptr),
                  c.status);
        EXPECT_FALSE(fresh->HasKeyHandle());

        // Open already, by bob's access, whose opening the key remembers.
        ComRef<iEncryptionKey> open;
        open.p = Closed(key.p);
        // bob's opening gives the key a handle and records bob's access as the opening one.
        ASSERT_EQ(UnwrapContainerKeyWithPassword(env.get(), w.p, open.p, L"bob", L"bob-pw", nullptr,
                                                 0, nullptr),
                  S_OK);
        const KEY_HANDLE held = open->GetKeyHandle();
        EXPECT_EQ(UnwrapContainerKey(env.get(), w.p, open.p, &accessId, presented, 0, 0, nullptr),
                  c.status);
        ASSERT_TRUE(open->HasKeyHandle());
        EXPECT_EQ(Encipher(env.get(), open.p), enciphered);
        GUID opening;
        ASSERT_EQ(open->GetOpeningAccess(&opening, nullptr), S_OK);
        if (c.status == S_OK) {
            // A presented key that opens takes the place of the held handle and of the opening
            // access. One that fails keeps bob's handle and bob's opening.
            EXPECT_NE(open->GetKeyHandle(), held);
            EXPECT_TRUE(SameId(opening, accessId));
        } else {
            EXPECT_EQ(open->GetKeyHandle(), held);
            EXPECT_TRUE(SameId(opening, NameId(L"bob")));
        }
        // The test-only form answers the same and changes nothing.
        EXPECT_EQ(UnwrapContainerKey(env.get(), w.p, open.p, &accessId, presented, 0,
                                     kUnwrapTestOnly, nullptr),
                  c.status);
        EXPECT_TRUE(open->HasKeyHandle());
        open->ReleaseKeyHandle(env.get());
        env->ReleaseKey(presented);

        // The same through the password form, by login (the login picks its
        // own access), fresh and open alike.
        for (bool opened : {false, true}) {
            SCOPED_TRACE(opened ? "open key" : "fresh key");
            ComRef<iEncryptionKey> target;
            target.p = Closed(key.p);
            if (opened) {
                ASSERT_EQ(UnwrapContainerKeyWithPassword(env.get(), w.p, target.p, L"bob",
                                                         L"bob-pw", nullptr, 0, nullptr),
                          S_OK);
            }
            EXPECT_EQ(UnwrapContainerKeyWithPassword(env.get(), w.p, target.p, c.login, c.password,
                                                     nullptr, 0, nullptr),
                      c.withPassword);
            target->ReleaseKeyHandle(env.get());
        }
        // After every case A's key is closed again, whichever way it was reached.
        EXPECT_FALSE(a->GetKeyPtr()->HasKeyHandle());
    }
    AttachAt(w.p, aInContainer, nullptr);
}

// ===================================================================
// Changing accesses
// ===================================================================

// Opened by a plain access, the key refuses new accesses and changes of
// other accesses; its own access may still get a new password. Opened by an
// administrator access, or never opened (new), it changes freely.
TEST(AccessOps, ChangesNeedAnAdministratorOpening) {
    Env env;
    ComRef<iEncryptionKey> key;
    key.p = NewKey(env.get());
    ComRef<iCtlWrappings> w;
    w.p = NewWrappings();
    // One administrator and one plain password access, both with password "pw".
    ASSERT_EQ(AddPasswordAccess(env.get(), w.p, key.p, L"admin", 0, L"pw", nullptr,
                                kAccessFlagAdministrator, nullptr),
              S_OK);
    ASSERT_EQ(AddPasswordAccess(env.get(), w.p, key.p, L"plain", 0, L"pw", nullptr, 0, nullptr),
              S_OK);

    ComRef<iEncryptionKey> byPlain;
    byPlain.p = Closed(key.p);
    // Opened by the plain access, this key records a non-administrator opening.
    ASSERT_EQ(UnwrapContainerKeyWithPassword(env.get(), w.p, byPlain.p, L"plain", L"pw", nullptr, 0,
                                             nullptr),
              S_OK);
    // Adding any access is refused, even an administrator one, and the count stays 2.
    EXPECT_EQ(AddPasswordAccess(env.get(), w.p, byPlain.p, L"new", 0, L"pw", nullptr,
                                kAccessFlagAdministrator, nullptr),
              E_DENIED);
    // The administrator's access is someone else's, so changing it is refused.
    EXPECT_EQ(ReplacePasswordAccess(env.get(), w.p, byPlain.p, L"admin", 0, L"other", nullptr,
                                    nullptr, 0),
              E_DENIED);
    EXPECT_EQ(w->GetCount(), 2u);
    // The opening access itself may take a new password.
    EXPECT_EQ(ReplacePasswordAccess(env.get(), w.p, byPlain.p, L"plain", 0, L"newpw", nullptr,
                                    nullptr, 0),
              S_OK);

    ComRef<iEncryptionKey> byAdmin;
    byAdmin.p = Closed(key.p);
    // An administrator opening lets the key add accesses freely.
    ASSERT_EQ(UnwrapContainerKeyWithPassword(env.get(), w.p, byAdmin.p, L"admin", L"pw", nullptr, 0,
                                             nullptr),
              S_OK);
    EXPECT_EQ(AddPasswordAccess(env.get(), w.p, byAdmin.p, L"new", 0, L"pw", nullptr, 0, nullptr),
              S_OK);
    // The key that was never opened by an access is not refused. The call fails only because "new"
    // already exists, and "newer" is added.
    EXPECT_EQ(AddPasswordAccess(env.get(), w.p, key.p, L"new", 0, L"pw", nullptr, 0, nullptr),
              E_VQ_VQKI_PWD_ACCESS_ALREADY_EXISTS);
    EXPECT_EQ(AddPasswordAccess(env.get(), w.p, key.p, L"newer", 0, L"pw", nullptr, 0, nullptr),
              S_OK);
    byPlain->ReleaseKeyHandle(env.get());
    byAdmin->ReleaseKeyHandle(env.get());
}

// A new password keeps the access at its position and id; with the keep
// flag one superseded copy is added, and only once.
TEST(AccessOps, ReplacePasswordKeepsPlaceAndSupersedesOnce) {
    Env env;
    ComRef<iEncryptionKey> key;
    key.p = NewKey(env.get());
    ComRef<iCtlWrappings> w;
    w.p = NewWrappings();
    ASSERT_EQ(AddPasswordAccess(env.get(), w.p, key.p, L"first", 0, L"pw", nullptr, 0, nullptr),
              S_OK);
    // The flags given here are administrator plus kAccessFlagListed5. After replacement, only
    // kAccessFlagAdministrator remains on the current access.
    ASSERT_EQ(AddPasswordAccess(env.get(), w.p, key.p, L"alice", 0, L"old", nullptr,
                                kAccessFlagListed5 | kAccessFlagAdministrator, nullptr),
              S_OK);
    const GUID alice = NameId(L"alice");
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        KEY_HANDLE made = 0;
        // The keep flag asks for a superseded copy. The handle made for the new password comes
        // back and is released.
        ASSERT_EQ(ReplacePasswordAccess(env.get(), w.p, key.p, L"alice", 0,
                                        round == 1 ? L"new" : L"newer", nullptr, &made,
                                        kReplaceKeepSuperseded),
                  S_OK);
        EXPECT_NE(made, 0u);
        env->ReleaseKey(made);
        // Both rounds leave three accesses: first, alice at position 2, and one superseded copy at
        // position 3. The second round adds no further copy.
        EXPECT_EQ(w->GetCount(), 3u);
        uint32_t position = 0;
        ComRef<iCtlWrapping> current;
        ASSERT_EQ(w->Find(&alice, current.out(), &position), S_OK);
        EXPECT_EQ(position, 2u);
        EXPECT_EQ(current->GetFlags(), kAccessFlagAdministrator);
        ComRef<iCtlWrapping> old;
        ASSERT_EQ(w->GetAt(3, old.out()), S_OK);
        // The copy is named after the login with " OLD" appended. It carries the superseded flag
        // and the id of the access that replaced it, so it can be traced back to alice.
        EXPECT_EQ(vyntest::Narrow(old->GetNamePtr()), "alice OLD");
        EXPECT_EQ(old->GetFlags() & kAccessFlagSuperseded, kAccessFlagSuperseded);
        GUID successor;
        ASSERT_EQ(old->GetOptionalId(&successor), S_OK);
        EXPECT_EQ(memcmp(&successor, &alice, 16), 0);
    }
    ComRef<iEncryptionKey> closed;
    closed.p = Closed(key.p);
    // The latest password opens the key through the replaced access.
    EXPECT_EQ(UnwrapContainerKeyWithPassword(env.get(), w.p, closed.p, L"alice", L"newer", nullptr,
                                             0, nullptr),
              S_OK);
    closed->ReleaseKeyHandle(env.get());
}

// A certificate access replaced by the same certificate is removed and added
// again even with the keep flag; a password access replaced by a certificate
// access keeps its flags; kinds are checked.
TEST(AccessOps, ReplaceByCertificate) {
    NEED_OPENSSL();
    Holder alice;
    ASSERT_TRUE(alice.ok);
    Env env;
    ComRef<iEncryptionKey> key;
    key.p = NewKey(env.get());
    ComRef<iCtlWrappings> w;
    w.p = NewWrappings();
    GUID certId;
    // The certificate is at position 1 and pat's recovery access at position 2.
    ASSERT_EQ(AddCertificate(env.get(), w.p, key.p, alice.certificate, &certId), S_OK);
    ASSERT_EQ(AddPasswordAccess(env.get(), w.p, key.p, L"pat", 0, L"pw", nullptr,
                                kAccessFlagRecovery, nullptr),
              S_OK);
    vyntest::Counted cert(alice.certificate);
    // Replacing the certificate by itself removes the access and adds it again, even with the keep
    // flag. The order goes from [cert, pat] to [pat, cert], with no superseded copy, so the count
    // stays 2.
    ASSERT_EQ(
        ReplaceRsaAccessKey(env.get(), w.p, key.p, &certId, cert.get(), kReplaceKeepSuperseded),
        S_OK);
    EXPECT_EQ(w->GetCount(), 2u);
    ComRef<iCtlWrapping> last;
    ASSERT_EQ(w->GetAt(2, last.out()), S_OK);
    EXPECT_EQ(last->GetType(), kWrappingKindCertificate);
    EXPECT_EQ(last->GetFlags() & kAccessFlagSuperseded, 0u);

    const GUID pat = NameId(L"pat");
    // Each replacement checks the kind of the access it is given. An RSA replacement of a password
    // access gives E_INVALIDARG, and a password replacement of a certificate access gives
    // E_UNEXPECTED.
    EXPECT_EQ(ReplaceRsaAccessKey(env.get(), w.p, key.p, &pat, cert.get(), 0), E_INVALIDARG);
    EXPECT_EQ(ReplacePasswordAccessKey(env.get(), w.p, key.p, &certId, cert.get(), 0),
              E_UNEXPECTED);
    // The certificate's access exists: the replacement is refused and the
    // password access stays (superseded or removed only once the new access
    // can be added).
    for (uint32_t flags : {0u, kReplaceKeepSuperseded}) {
        EXPECT_EQ(ReplacePasswordAccessKey(env.get(), w.p, key.p, &pat, cert.get(), flags),
                  E_VQ_VQKI_RSA_ACCESS_ALREADY_EXISTS);
        ComRef<iCtlWrapping> kept;
        ASSERT_EQ(w->Find(&pat, kept.out(), nullptr), S_OK);
        EXPECT_EQ(kept->GetFlags(), kAccessFlagRecovery);
    }
    // Removing the certificate's access clears the way for pat's replacement by the same
    // certificate.
    uint32_t position = 0;
    ASSERT_EQ(w->Find(&certId, nullptr, &position), S_OK);
    ASSERT_EQ(w->RemoveAt(position), S_OK);
    // The new certificate access takes pat's recovery flag and is named "Alice". pat's access
    // survives as "pat OLD", found by that name's id, and is marked as superseded for the
    // certificate access.
    ASSERT_EQ(
        ReplacePasswordAccessKey(env.get(), w.p, key.p, &pat, cert.get(), kReplaceKeepSuperseded),
        S_OK);
    ComRef<iCtlWrapping> replaced;
    ASSERT_EQ(w->Find(&certId, replaced.out(), nullptr), S_OK);
    EXPECT_EQ(replaced->GetFlags(), kAccessFlagRecovery);
    EXPECT_EQ(vyntest::Narrow(replaced->GetNamePtr()), "Alice");
    ComRef<iCtlWrapping> superseded;
    const GUID patOld = NameId(L"pat OLD");
    ASSERT_EQ(w->Find(&patOld, superseded.out(), nullptr), S_OK);
    EXPECT_TRUE(HasSupersededAccessFor(w.p, &certId));
}

} // namespace
