// Multi-part signatures and verifications of the crypto service. Keys are made
// by openssl and enter the service's key table as software keys; every
// signature the service makes is checked by `openssl dgst -verify`, and every
// signature it verifies was made by `openssl dgst -sign`.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/algcatalogue.h"
#include "crypto/cryptofunctions.h"
#include "cryptoservice/internal/p11coll.h"
#include "cryptoservice/internal/vqca.h"
#include "tests/cryptoservice/p11_support.h"
#include "tests/cryptoservice/service_support.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"

namespace {

using namespace cstest;
using vyntest::Bytes;

// Signing is refused with E_UNEXPECTED unless the service was initialised with the sign-only flag
// as well, so every test that signs starts its service with both flags.
constexpr uint32_t kSignFlags = kVqcaInitInternal | kVqcaInitSignOnly;

// Casts down to the concrete CVQCA to reach cryptoTable, NewKeyHandle and AddKeyRecord, which the
// tests need but the IVQCA interface does not offer; the result is null if the service is some
// other implementation.
CVQCA* Object(IVQCA* service) {
    return dynamic_cast<CVQCA*>(service);
}

// Strips trailing line ends from openssl's output, so the hex after "Modulus=" ends with a hex
// digit.
std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// One RSA key made by openssl for the whole program.
struct OpensslKey {
    // File paths under the work directory: pem holds the private key in openssl's default PEM
    // form, pub its public half.
    std::string pem, pub;
    // pkcs1 is the private key as PKCS#1 RSAPrivateKey DER; modulus holds the big-endian bytes
    // printed by openssl, 256 of them for the 2048-bit key.
    Bytes pkcs1, modulus;
    // Big-endian 65537, the public exponent openssl genpkey uses for RSA by default.
    const Bytes exponent = {0x01, 0x00, 0x01};
};

const OpensslKey& Key() {
    // A function-local static, so openssl generates the key only once however many tests use it.
    // EXPECT rather than ASSERT is used inside because gtest's ASSERT macros only compile in
    // functions that return void.
    static OpensslKey key = [] {
        OpensslKey k;
        k.pem = WorkDir().file("sign.pem");
        k.pub = WorkDir().file("sign.pub");
        const std::string der = WorkDir().file("sign.der");
        EXPECT_EQ(vyntest::RunProgram({"openssl", "genpkey", "-quiet", "-algorithm", "RSA",
                                       "-pkeyopt", "rsa_keygen_bits:2048", "-out", k.pem})
                      .exitCode,
                  0);
        EXPECT_EQ(vyntest::RunProgram({"openssl", "rsa", "-in", k.pem, "-pubout", "-out", k.pub})
                      .exitCode,
                  0);
        // -traditional makes openssl write the PKCS#1 RSAPrivateKey structure instead of PKCS#8,
        // which is the form the service's table unwraps as CRYPTO_KEYTYPE_RSA_PRIV.
        EXPECT_EQ(vyntest::RunProgram({"openssl", "rsa", "-in", k.pem, "-traditional", "-outform",
                                       "DER", "-out", der})
                      .exitCode,
                  0);
        k.pkcs1 = vyntest::ReadFileBytes(der);
        const std::string line = Trim(
            vyntest::RunProgram({"openssl", "rsa", "-in", k.pem, "-noout", "-modulus"}).output);
        // If the output had no '=', find would give npos, npos + 1 would wrap to 0, and the whole
        // line would be taken as hex.
        k.modulus = vyntest::Unhex(line.substr(line.find('=') + 1));
        return k;
    }();
    return key;
}

// Puts the openssl key into the service's table as a software RSA key: its
// PKCS#1 DER, enciphered under an AES key, unwrapped by the service's table.
KEY_HANDLE AddSoftwareKey(IVQCA* service) {
    // Every call encrypts and unwraps the same key afresh, so each service gets its own private
    // object and its own handle.
    CVQCA* object = Object(service);
    const CryptoFunctionList& table = object->cryptoTable();
    // The 32-byte key makes this AES-256, matching -aes-256-cbc below; the 16-byte IV is the AES
    // block size.
    const Bytes kek(32, 0x5A), iv(16, 0x17);
    const std::string plain = WorkDir().file("sign.der.plain");
    const std::string enc = WorkDir().file("sign.der.enc");
    vyntest::WriteFile(plain, Key().pkcs1);
    // openssl enc pads with PKCS#7 by default, which is what the CBC_PAD mechanism used for
    // unwrapping expects.
    EXPECT_EQ(vyntest::RunProgram({"openssl", "enc", "-aes-256-cbc", "-K", vyntest::Hex(kek), "-iv",
                                   vyntest::Hex(iv), "-in", plain, "-out", enc})
                  .exitCode,
              0);
    // The clear DER is only needed to make the enciphered file, so it is removed at once.
    remove(plain.c_str());
    const Bytes wrapped = vyntest::ReadFileBytes(enc);
    uint64_t kekHandle = 0;
    EXPECT_EQ(table.CryptImportKey(CRYPTO_KEYTYPE_AES, kek.data(), 32, &kekHandle), S_OK);
    auto* record = new vqca::KeyRecord();
    record->kind = vqca::kKindRsa;
    record->source = vqca::kSourceModule;
    record->accessType = vqca::kAccessKeyFile;
    // The unwrapped private key goes straight into the record's privateObject handle in the
    // module.
    EXPECT_EQ(table.CryptUnwrapKey(CryptoMechanism(CRYPTO_MODE_CBC_PAD, CRYPTO_ALG_AES), kekHandle,
                                   wrapped.data(), static_cast<uint32_t>(wrapped.size()), iv.data(),
                                   16, CRYPTO_KEYTYPE_RSA_PRIV, 0, &record->privateObject),
              S_OK);
    // The AES key is used only for this one unwrap, so it is destroyed to leave no extra object in
    // the module.
    table.CryptDestroyObject(kekHandle);
    // The handle is taken before the record is added, so the record already carries it when the
    // table receives it. The record is not deleted here.
    record->handle = object->NewKeyHandle();
    EXPECT_EQ(object->AddKeyRecord(record), S_OK);
    return record->handle;
}

struct Scheme {
    uint32_t scheme, hashIndex;
    const char* digest;
};
// Each entry pairs a service scheme and hash index with the digest name openssl is given for it,
// so both directions check all six combinations.
const Scheme kSchemes[] = {
    {kRsaSchemePkcs1, 2, "sha1"}, {kRsaSchemePkcs1, 3, "sha256"}, {kRsaSchemePkcs1, 4, "sha512"},
    {kRsaSchemePss, 2, "sha1"},   {kRsaSchemePss, 3, "sha256"},   {kRsaSchemePss, 4, "sha512"},
};

// openssl dgst uses PKCS#1 v1.5 padding unless told otherwise, so only PSS needs options. For PSS
// the salt is set as long as the digest, 32 bytes with sha256, which the service's PSS signatures
// must match.
std::vector<std::string> PaddingOptions(uint32_t scheme) {
    if (scheme != kRsaSchemePss)
        return {};
    return {"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:digest"};
}

// Byte i is (i*31 + 7) mod 256: 7, 38, 69, and so on, so the data is not uniform and a changed
// byte alters the digest.
Bytes Message() {
    Bytes data(3000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 31 + 7);
    return data;
}

// Feeds the data in uneven pieces.
template <class Update> HRESULT FeedInPieces(const Bytes& data, Update update) {
    // Piece sizes go 1, 4, 13, 40, 121, 364, 1093, 3280. For the 3000-byte message this gives
    // pieces of 1, 4, 13, 40, 121, 364 and 1093 bytes (1636 in all), and then a final piece of the
    // remaining 1364 bytes, which is shorter than the 3280 asked for.
    size_t at = 0, piece = 1;
    while (at < data.size()) {
        const size_t n = std::min(piece, data.size() - at);
        // Each piece is its own counted string, freed at the end of the iteration, right after
        // update returns.
        Counted part(Bytes(data.begin() + at, data.begin() + at + n));
        HRESULT hr = update(part.get());
        // The first failing update stops the feed, and its code is what the caller sees.
        if (FAILED(hr))
            return hr;
        at += n;
        piece = piece * 3 + 1;
    }
    return S_OK;
}

// Operations run one after another on a single sign-only service and key. Each signature is
// written to the same file and checked by openssl before the next scheme overwrites it.
TEST(Signatures, OpensslVerifiesWhatTheServiceSigns) {
    Service service(kSignFlags);
    ASSERT_EQ(service.status(), S_OK);
    IVQCA2* service2 = service.As<IVQCA2>(IID_IVQCA2);
    const KEY_HANDLE key = AddSoftwareKey(service.get());
    const Bytes data = Message();
    const std::string dataFile =
        WorkDir().write("signed-data", std::string(data.begin(), data.end()));
    for (const Scheme& s : kSchemes) {
        // Labels any failure inside the loop with the scheme code and digest name.
        SCOPED_TRACE(std::to_string(s.scheme) + " " + s.digest);
        VQCA_OP_HANDLE op = 0;
        ASSERT_EQ(service2->BeginSign(s.scheme, s.hashIndex, key, &op), S_OK);
        ASSERT_EQ(
            FeedInPieces(data, [&](CountedString part) { return service2->UpdateSign(op, part); }),
            S_OK);
        CountedString signature = nullptr;
        ASSERT_EQ(service2->FinishSign(op, &signature), S_OK);
        const Bytes bytes = BytesOf(signature);
        CountedStringFree(signature);
        // An RSA signature is as long as the modulus, 256 bytes for this key.
        EXPECT_EQ(bytes.size(), Key().modulus.size());
        const std::string sigFile = WorkDir().file("service.sig");
        vyntest::WriteFile(sigFile, bytes);
        std::vector<std::string> argv = {"openssl", "dgst",    std::string("-") + s.digest,
                                         "-verify", Key().pub, "-signature",
                                         sigFile};
        for (const std::string& o : PaddingOptions(s.scheme))
            argv.push_back(o);
        argv.push_back(dataFile);
        EXPECT_EQ(vyntest::RunProgram(argv).exitCode, 0) << "openssl rejects the signature";
    }
}

TEST(Signatures, TheServiceVerifiesWhatOpensslSigns) {
    // Only the internal flag is given: verification works without the sign-only flag.
    Service service(kVqcaInitInternal); // verifying needs no sign-only service
    ASSERT_EQ(service.status(), S_OK);
    IVQCA2* service2 = service.As<IVQCA2>(IID_IVQCA2);
    const Bytes data = Message();
    const std::string dataFile =
        WorkDir().write("verified-data", std::string(data.begin(), data.end()));
    Counted modulus(Key().modulus), exponent(Key().exponent);
    for (const Scheme& s : kSchemes) {
        SCOPED_TRACE(std::to_string(s.scheme) + " " + s.digest);
        const std::string sigFile = WorkDir().file("openssl.sig");
        std::vector<std::string> argv = {
            "openssl", "dgst", std::string("-") + s.digest, "-sign", Key().pem, "-out", sigFile};
        for (const std::string& o : PaddingOptions(s.scheme))
            argv.push_back(o);
        argv.push_back(dataFile);
        ASSERT_EQ(vyntest::RunProgram(argv).exitCode, 0);
        const Bytes signature = vyntest::ReadFileBytes(sigFile);
        // Every variant starts a fresh operation on a fresh counted copy of the same openssl
        // signature.
        for (int variant = 0; variant < 3; ++variant) {
            // 0: as signed; 1: one data byte changed; 2: another hash named.
            Bytes fed = data;
            if (variant == 1)
                fed[fed.size() / 2] ^= 0x80;
            // Variant 2 names a hash the signature was not made with: index 3 becomes 4, and any
            // other index (2 or 4) becomes 3.
            const uint32_t hashIndex = variant == 2 ? (s.hashIndex == 3 ? 4 : 3) : s.hashIndex;
            Counted sig(signature);
            VQCA_OP_HANDLE op = 0;
            ASSERT_EQ(service2->BeginVerify(s.scheme, hashIndex, modulus.get(), exponent.get(),
                                            sig.get(), &op),
                      S_OK);
            ASSERT_EQ(
                FeedInPieces(fed,
                             [&](CountedString part) { return service2->UpdateVerify(op, part); }),
                S_OK);
            // Both tampered variants must fail with the verification error, not an argument error,
            // because BeginVerify accepted them.
            EXPECT_EQ(service2->FinishVerify(op),
                      variant == 0 ? S_OK : E_VQ_CRYPTO_VERIFY_SIGN_FAILED)
                << "variant " << variant;
            // Finishing consumed the operation.
            EXPECT_EQ(service2->FinishVerify(op), E_VQ_INVALID_VQCA_OP_HANDLE);
        }
    }
}

// Two services are used: a plain one to show that signing is refused and that arguments are
// checked, and a sign-only one for the handle and state rules.
TEST(Signatures, ArgumentsAndStatesAreChecked) {
    Service plain(kVqcaInitInternal);
    IVQCA2* plain2 = plain.As<IVQCA2>(IID_IVQCA2);
    const KEY_HANDLE plainKey = AddSoftwareKey(plain.get());
    VQCA_OP_HANDLE op = 0;
    // Signing needs a sign-only service.
    EXPECT_EQ(plain2->BeginSign(1, 3, plainKey, &op), E_UNEXPECTED);
    // The signature's content does not matter here: BeginVerify checks arguments, not the
    // signature, and later accepts this one with S_OK.
    Counted modulus(Key().modulus), exponent(Key().exponent), sig(Bytes(256, 1));
    struct Bad {
        uint32_t scheme, hashIndex;
    } bad[] = {{2, 3}, {3, 3}, {0, 3}, {1, 1}, {1, 5}, {5, 0}};
    // Each listed scheme and hash pair must be refused as an invalid argument; the pair is
    // streamed into the failure message.
    for (const Bad& b : bad)
        EXPECT_EQ(plain2->BeginVerify(b.scheme, b.hashIndex, modulus.get(), exponent.get(),
                                      sig.get(), &op),
                  E_INVALIDARG)
            << b.scheme << "/" << b.hashIndex;
    // A null modulus and a null output pointer are each refused.
    EXPECT_EQ(plain2->BeginVerify(1, 3, nullptr, exponent.get(), sig.get(), &op), E_INVALIDARG);
    EXPECT_EQ(plain2->BeginVerify(1, 3, modulus.get(), exponent.get(), sig.get(), nullptr),
              E_INVALIDARG);

    Service service(kSignFlags);
    IVQCA2* service2 = service.As<IVQCA2>(IID_IVQCA2);
    const KEY_HANDLE key = AddSoftwareKey(service.get());
    EXPECT_EQ(service2->BeginSign(1, 3, key, nullptr), E_INVALIDARG);
    // Neither handle is in the service's key table, whatever its bit pattern.
    EXPECT_EQ(service2->BeginSign(1, 3, 0xB001000000FFFFFFull, &op), E_VQ_INVALID_KEY_HANDLE);
    EXPECT_EQ(service2->BeginSign(1, 3, 42, &op), E_VQ_INVALID_KEY_HANDLE);
    KEY_HANDLE password = 0;
    // A password key opened through the plain IVQCA interface is a valid handle, but not one that
    // can sign.
    ASSERT_EQ(service->OpenPasswordKey(L"n", L"pw", 1, 0, nullptr, nullptr, 0, nullptr, &password),
              S_OK);
    EXPECT_EQ(service2->BeginSign(1, 3, password, &op), E_VQ_KEY_CANNOT_SIGN);

    // Handles count 1, 2, 3, ... across signatures and verifications.
    VQCA_OP_HANDLE sign = 0, verify = 0, sign2 = 0;
    // No begin before this succeeded, so the failed calls above did not use up handle numbers: the
    // first success gets 1, and signing and verifying share one sequence.
    ASSERT_EQ(service2->BeginSign(1, 3, key, &sign), S_OK);
    ASSERT_EQ(service2->BeginVerify(1, 3, modulus.get(), exponent.get(), sig.get(), &verify), S_OK);
    ASSERT_EQ(service2->BeginSign(5, 4, key, &sign2), S_OK);
    EXPECT_EQ(sign, 1u);
    EXPECT_EQ(verify, 2u);
    EXPECT_EQ(sign2, 3u);

    Counted data(std::string("abc"));
    EXPECT_EQ(service2->UpdateSign(sign, nullptr), E_INVALIDARG);
    // An operation used through the other kind's call is refused with E_UNEXPECTED, not as an
    // unknown handle.
    EXPECT_EQ(service2->UpdateSign(verify, data.get()), E_UNEXPECTED);
    EXPECT_EQ(service2->UpdateVerify(sign, data.get()), E_UNEXPECTED);
    EXPECT_EQ(service2->UpdateSign(99, data.get()), E_VQ_INVALID_VQCA_OP_HANDLE);
    // The wrong finish leaves the operation as it is.
    EXPECT_EQ(service2->FinishVerify(sign), E_UNEXPECTED);
    CountedString signature = nullptr;
    EXPECT_EQ(service2->FinishSign(verify, &signature), E_UNEXPECTED);
    // The sign operation still works after the wrong finish calls above; after FinishSign, both
    // its update and finish see an unknown handle.
    EXPECT_EQ(service2->UpdateSign(sign, data.get()), S_OK);
    EXPECT_EQ(service2->FinishSign(sign, &signature), S_OK);
    CountedStringFree(signature);
    EXPECT_EQ(service2->UpdateSign(sign, data.get()), E_VQ_INVALID_VQCA_OP_HANDLE);
    EXPECT_EQ(service2->FinishSign(sign, &signature), E_VQ_INVALID_VQCA_OP_HANDLE);
    // CloseOperation ends an operation without finishing it; a second close finds nothing.
    EXPECT_EQ(service2->CloseOperation(verify), S_OK);
    EXPECT_EQ(service2->CloseOperation(verify), E_VQ_INVALID_VQCA_OP_HANDLE);

    // The signing key goes (a suspend releases it): closing still removes
    // the operation and says the key is gone.
    ASSERT_EQ(service->ReleaseKeysByCategory(vqca::kCategorySuspend), S_OK);
    // sign2 survives the release, but its key does not, so updating reports the key handle.
    EXPECT_EQ(service2->UpdateSign(sign2, data.get()), E_VQ_INVALID_KEY_HANDLE);
    EXPECT_EQ(service2->CloseOperation(sign2), E_VQ_INVALID_KEY_HANDLE);
    EXPECT_EQ(service2->CloseOperation(sign2), E_VQ_INVALID_VQCA_OP_HANDLE);
}

// Shutdown closes what is still running, and the module keeps no operation.
TEST(Signatures, ShutdownClosesRunningOperations) {
    // The object count is taken before the key is added, so it covers only what the service itself
    // already holds.
    Service service(kSignFlags);
    IVQCA2* service2 = service.As<IVQCA2>(IID_IVQCA2);
    const CryptoFunctionList& table = Object(service.get())->cryptoTable();
    uint32_t before = 0;
    ASSERT_EQ(table.CryptGetObjectCount(&before), S_OK);
    const KEY_HANDLE key = AddSoftwareKey(service.get());
    Counted modulus(Key().modulus), exponent(Key().exponent), sig(Bytes(256, 1));
    VQCA_OP_HANDLE a = 0, b = 0;
    ASSERT_EQ(service2->BeginSign(1, 3, key, &a), S_OK);
    ASSERT_EQ(service2->BeginVerify(1, 2, modulus.get(), exponent.get(), sig.get(), &b), S_OK);
    // Called directly so the effects can be checked while the object still exists; the Service
    // destructor calls Shutdown again at the end of the scope.
    EXPECT_EQ(service->Shutdown(), S_OK);
    uint32_t after = 0;
    ASSERT_EQ(table.CryptGetObjectCount(&after), S_OK);
    EXPECT_EQ(after, before); // the key and the imported public key are gone
    // The service can still be called after Shutdown, and neither operation is known any more.
    EXPECT_EQ(service2->CloseOperation(a), E_VQ_INVALID_VQCA_OP_HANDLE);
    EXPECT_EQ(service2->CloseOperation(b), E_VQ_INVALID_VQCA_OP_HANDLE);
}

// ---- Token keys ----

iP11Collection* g_collection = nullptr;

// The service's PKCS #11 collection: SoftHSM, loaded at start-up.
HRESULT LoadSoftHsm(CVQCA*, IUnknown** out) {
    // Stands in for the service's loader of PKCS#11 libraries. It builds a collection holding only
    // SoftHSM, initialises it, and on any failure releases the collection and returns the error.
    iP11Collection* collection = nullptr;
    HRESULT hr = CreateP11Collection(&collection);
    if (FAILED(hr))
        return hr;
    iP11Wrapper* wrapper = nullptr;
    hr = CreateP11Wrap(&wrapper, p11test::Wide(vyntest::kSoftHsmLibrary).c_str(), TRUE);
    if (SUCCEEDED(hr)) {
        hr = collection->AddLibrary(wrapper, p11test::Wide(vyntest::kSoftHsmLibrary).c_str());
        // This function's reference to the wrapper is dropped once AddLibrary has been tried.
        wrapper->Release();
    }
    if (SUCCEEDED(hr))
        hr = collection->C_Initialize(nullptr);
    if (FAILED(hr)) {
        collection->Release();
        return hr;
    }
    // The same pointer goes to the service and to g_collection without an extra AddRef, so the
    // test borrows the service's reference.
    g_collection = collection;
    *out = collection;
    return S_OK;
}

// A token key signs through the collection; openssl verifies with the key's
// public half.
TEST(Signatures, TokenKeysSignThroughTheCollection) {
    p11test::TwoTokens store;
    P11_SKIP_WITHOUT(store);
    vyntest::ScopedSettingsOverride settings;
    // The test relies on the loader being called while the service is constructed: the hook is
    // only installed then, and g_collection is checked right after.
    ASSERT_EQ(settings.SetReserved(kReservedTechnicals, L"LateP11Init=0"), S_OK);
    vqca::ServiceHooks& hooks = vqca::Hooks();
    // The hook is restored straight after construction, before any assertion can end the test, so
    // later tests never use this loader.
    const vqca::ServiceHooks saved = hooks;
    hooks.loadP11Libraries = LoadSoftHsm;
    Service service(kSignFlags);
    hooks = saved;
    ASSERT_EQ(service.status(), S_OK);
    ASSERT_NE(g_collection, nullptr);

    // The token's private key, logged in, as the token key source leaves it.
    CK_ULONG slotCount = 0;
    // The usual PKCS#11 two-call pattern: first a count with a null list, then the list. CK_TRUE
    // counts only slots that have a token.
    ASSERT_EQ(g_collection->C_GetSlotList(CK_TRUE, nullptr, &slotCount), S_OK);
    std::vector<CK_SLOT_ID> slots(slotCount);
    ASSERT_EQ(g_collection->C_GetSlotList(CK_TRUE, slots.data(), &slotCount), S_OK);
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info;
        if (g_collection->C_GetTokenInfo(slot, &info) != S_OK ||
            p11test::Field(info.label) != "Alpha token")
            continue;
        ASSERT_EQ(g_collection->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
                  S_OK);
        // The PIN's length of 4 leaves out the array's terminating NUL.
        CK_UTF8CHAR pin[] = "1234";
        ASSERT_EQ(g_collection->Login(session, CKU_USER, pin, 4), S_OK);
        CK_OBJECT_CLASS kind = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE query[] = {{CKA_CLASS, &kind, sizeof kind}};
        CK_ULONG found = 0;
        ASSERT_EQ(g_collection->C_FindObjectsInit(session, query, 1), S_OK);
        // At most one handle is asked for, so found == 1 only shows that at least one private key
        // exists on the token.
        ASSERT_EQ(g_collection->C_FindObjects(session, &object, 1, &found), S_OK);
        ASSERT_EQ(g_collection->C_FindObjectsFinal(session), S_OK);
        ASSERT_EQ(found, 1u);
    }
    // Stays 0 unless a slot labelled "Alpha token" was found and opened.
    ASSERT_NE(session, 0u);
    auto* record = new vqca::KeyRecord();
    record->kind = vqca::kKindRsa;
    record->source = vqca::kSourceToken;
    record->accessType = vqca::kAccessToken;
    // The record points at the logged-in session and key object found above, so signing goes
    // through the collection.
    record->tokenSession = session;
    record->tokenObject = object;
    record->handle = Object(service.get())->NewKeyHandle();
    ASSERT_EQ(Object(service.get())->AddKeyRecord(record), S_OK);

    IVQCA2* service2 = service.As<IVQCA2>(IID_IVQCA2);
    const Bytes data = Message();
    const std::string dataFile =
        WorkDir().write("token-data", std::string(data.begin(), data.end()));
    // The public half is taken from the token key's PEM held by the store, for openssl to verify
    // with.
    const std::string pub = WorkDir().file("token.pub");
    ASSERT_EQ(
        vyntest::RunProgram({"openssl", "pkey", "-in", store.key.keyPem, "-pubout", "-out", pub})
            .exitCode,
        0);
    // kSchemes[1] and kSchemes[4]: PKCS#1 and PSS, both with sha256.
    for (const Scheme& s : {kSchemes[1], kSchemes[4]}) {
        SCOPED_TRACE(std::to_string(s.scheme) + " " + s.digest);
        VQCA_OP_HANDLE op = 0;
        ASSERT_EQ(service2->BeginSign(s.scheme, s.hashIndex, record->handle, &op), S_OK);
        ASSERT_EQ(
            FeedInPieces(data, [&](CountedString part) { return service2->UpdateSign(op, part); }),
            S_OK);
        CountedString signature = nullptr;
        ASSERT_EQ(service2->FinishSign(op, &signature), S_OK);
        const std::string sigFile = WorkDir().file("token.sig");
        vyntest::WriteFile(sigFile, BytesOf(signature));
        CountedStringFree(signature);
        std::vector<std::string> argv = {
            "openssl", "dgst", std::string("-") + s.digest, "-verify", pub, "-signature", sigFile};
        for (const std::string& o : PaddingOptions(s.scheme))
            argv.push_back(o);
        argv.push_back(dataFile);
        EXPECT_EQ(vyntest::RunProgram(argv).exitCode, 0) << "openssl rejects the signature";
    }
    // Closing a token operation sends nothing to the token: the session is
    // still in the signing state, so a new start there is refused by it.
    VQCA_OP_HANDLE op = 0;
    ASSERT_EQ(service2->BeginSign(1, 3, record->handle, &op), S_OK);
    EXPECT_EQ(service2->CloseOperation(op), S_OK);
    EXPECT_TRUE(FAILED(service2->BeginSign(1, 3, record->handle, &op)));
    // g_collection must not outlive this test's service, which is destroyed at the end of the
    // scope; a later LoadSoftHsm sets it again.
    g_collection = nullptr;
}
} // namespace
