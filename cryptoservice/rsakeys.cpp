// RSA and content keys: unwrapping a content key with an RSA key handle,
// RSA encryption, importing and generating RSA key pairs, symmetric and MAC
// key objects (generate, import, wrap, unwrap, encrypt, decrypt, HMAC), the
// check vector that binds a symmetric key to an RSA public key, and random
// bytes. Key objects handed out belong to the caller, who destroys them with
// ReleaseKey. Every buffer that held key material is wiped before it is freed.
#include <cstdlib>
#include <cstring>
#include <new>

#include "crypto/algcatalogue.h"
#include "crypto/descriptors.h"
#include "crypto/rsakeygen.h"
#include "cryptoservice/internal/p11coll.h"
#include "cryptoservice/internal/servicebuffers.h"
#include "cryptoservice/internal/vqca.h"
#include "pki/rsakeyapi.h"
#include "runtime/checks.h"

using namespace vqca;

namespace {

// The only algorithm id that MakeKeyCheckVector and VerifyKeyCheckVector accept; any other id
// returns E_VQ_CRYPTO_MECH_INVALID before any key is imported.
constexpr uint32_t kCheckVectorAlgorithm = 160;
// The check vector's RSA step: the public operation with PKCS #1 v1.5 block
// type 1 formatting, so that the same input always gives the same output.
constexpr uint32_t kCheckVectorRsaMechanism = 0x10007;
constexpr uint32_t kCheckVectorRsaBlockType = 1;
// Number of random bytes drawn for each new check vector; MakeKeyCheckVector repeats them over the
// whole vector, so a 256-byte modulus gives the same 16 bytes sixteen times in a row.
constexpr uint32_t kCheckVectorSeedLength = 16;
// Data unit size handed to CryptEncryptSectors when the check vector's E is XTS; the vector is
// always enciphered as data unit number 0.
constexpr uint32_t kXtsDataUnitSize = 512;

// A counted string copy of bytes; null when memory runs out.
CountedString CopyOut(const uint8_t* bytes, uint32_t length) {
    return CountedStringAllocBytes(bytes, length);
}

// A null counted string counts as empty, so each "Length(x) == 0" test below rejects null and
// empty inputs alike.
uint32_t Length(CountedString value) {
    return value == nullptr ? 0 : CountedStringByteLen(value);
}

// An RSA integer component, wiped and freed with the holder.
struct Component {
    // Owns whatever is stored in value. GetPrivateKey and CountedStringAllocBytes hand their
    // results here, and the destructor wipes them on every return path, early error returns
    // included.
    CountedString value = nullptr;
    ~Component() { WipeCounted(value); }
};

// The mechanism E of the check vector for a symmetric key type: mode 0x28
// (CBC with a stream ending) of a single type's algorithm, XTS of a double
// type's.
HRESULT CheckVectorMechanism(uint32_t keyType, uint32_t* mechanism) {
    // The top five bits must equal the plain symmetric type exactly, so a type with the double
    // flag does not match here, and the HMAC flag must be clear.
    if ((keyType & 0xF8000000u) == CRYPTO_KEYTYPE_SYM && (keyType & CRYPTO_KEYFLAG_HMAC) == 0) {
        *mechanism = CryptoMechanism(CRYPTO_MODE_CBC_STREAM, CryptoKeyTypeAlgorithm(keyType));
        return S_OK;
    }
    // The same test with the double flag required in the top bits; such a type gets XTS instead of
    // CBC.
    if ((keyType & 0xF8000000u) == (CRYPTO_KEYTYPE_SYM | CRYPTO_KEYFLAG_DOUBLE) &&
        (keyType & CRYPTO_KEYFLAG_HMAC) == 0) {
        *mechanism = CryptoMechanism(CRYPTO_MODE_XTS, CryptoKeyTypeAlgorithm(keyType));
        return S_OK;
    }
    // HMAC keys and any non-symmetric type have no check vector mechanism.
    return E_VQ_CRYPTO_KEYTYPE_INVALID;
}

// The CBC block size of a symmetric key type; 0 for the double types.
HRESULT BlockSizeOfKeyType(const CryptoFunctionList& table, uint32_t keyType, uint32_t* size) {
    // Only these exact type values are accepted; a type that carries any other flag bit falls
    // through to the default case.
    switch (keyType) {
    case CRYPTO_KEYTYPE_AES:
    case CRYPTO_KEYTYPE_DES:
    case CRYPTO_KEYTYPE_SYMEXT:
    case CRYPTO_KEYTYPE_SEED:
    case CRYPTO_KEYTYPE_ARIA:
    case CRYPTO_KEYTYPE_MKV128:
        *size = table.CryptGetBlockSize(
            CryptoMechanism(CRYPTO_MODE_CBC, CryptoKeyTypeAlgorithm(keyType)));
        // The module reports the block size of the CBC mechanism for the type's algorithm.
        // GenerateSecretKeyEx2 uses it as the length of the IV it returns.
        return S_OK;
    case CRYPTO_KEYTYPE_AES | CRYPTO_KEYFLAG_DOUBLE:
    case CRYPTO_KEYTYPE_SYMEXT | CRYPTO_KEYFLAG_DOUBLE:
    case CRYPTO_KEYTYPE_SEED | CRYPTO_KEYFLAG_DOUBLE:
    case CRYPTO_KEYTYPE_ARIA | CRYPTO_KEYFLAG_DOUBLE:
    case CRYPTO_KEYTYPE_MKV128 | CRYPTO_KEYFLAG_DOUBLE:
        *size = 0;
        // The double types are accepted with a size of 0, so GenerateSecretKeyEx2 hands back an
        // empty IV for them.
        return S_OK;
    default:
        return E_VQ_CRYPTO_KEYTYPE_INVALID;
    }
}

} // namespace

// ===================================================================
// RSA keys
// ===================================================================

HRESULT CVQCA::UnwrapWithRsaKey(KEY_HANDLE handle, uint32_t scheme, CountedString wrapped,
                                uint32_t family, uint32_t keyLength, uint32_t providerOption,
                                uint64_t* keyObject) {
    // The service lock stays held for the whole call, including any delegation to parent_ and
    // every token call.
    CLockerScope lock(*this);
    ReportSignOnlyUse();
    // A null or empty wrapped key, or a null output pointer, is rejected before the handle is
    // looked at.
    if (Length(wrapped) == 0 || keyObject == nullptr)
        return E_INVALIDARG;
    if (!IsKeyHandle(handle))
        return E_VQ_INVALID_KEY_HANDLE;
    // A handle that is valid but unknown here is passed on to parent_ with the same arguments.
    // Without a parent it counts as invalid.
    if (FindRecord(handle) == nullptr) {
        if (parent_ == nullptr)
            return E_VQ_INVALID_KEY_HANDLE;
        return parent_->UnwrapWithRsaKey(handle, scheme, wrapped, family, keyLength, providerOption,
                                         keyObject);
    }
    uint32_t keyType = 0, mechanism = 0;
    // The family must map to a key type and the scheme to an RSA mechanism before the record is
    // used. A failure here returns without refreshing the record's use time.
    HRESULT hr = GetFamilyKeyType(family, &keyType);
    if (SUCCEEDED(hr))
        hr = GetRsaMechanism(scheme, &mechanism, nullptr, nullptr, nullptr);
    if (FAILED(hr))
        return hr;
    // Looked up a second time; the first lookup only decided whether to delegate.
    KeyRecord* record = FindRecord(handle);
    // Only RSA records that are not being released may unwrap.
    if (record->kind != kKindRsa || record->releasing)
        return E_VQ_INVALID_KEY_HANDLE;

    // The record's source decides who holds the private key: the crypto module, a token session,
    // or a provider key.
    switch (record->source) {
    case kSourceModule:
        // The module decrypts and imports in one call and writes the new key object straight to
        // keyObject; the plaintext key never reaches this code.
        hr = cryptoTable_.CryptRsaUnwrapKey(mechanism, record->privateObject, Bytes(wrapped),
                                            Length(wrapped), keyType, keyLength, keyObject);
        break;
    case kSourceToken: {
        uint64_t p11Mechanism = 0, parameterLength = 0;
        void* parameters = nullptr;
        // The second call also yields the token mechanism and a heap block of parameters. That
        // block is freed with free on every exit from this case.
        hr = GetRsaMechanism(scheme, &mechanism, &p11Mechanism, &parameters, &parameterLength);
        if (FAILED(hr))
            return hr;
        iP11Collection* collection = nullptr;
        // A missing p11_ or a failed interface query is reported as an invalid key handle, not as
        // an interface error.
        if (p11_ == nullptr || FAILED(p11_->QueryInterface(
                                   IID_iP11Collection, reinterpret_cast<void**>(&collection)))) {
            free(parameters);
            return E_VQ_INVALID_KEY_HANDLE;
        }
        CK_MECHANISM p11{p11Mechanism, parameters, parameterLength};
        hr = collection->C_DecryptInit(record->tokenSession, &p11, record->tokenObject);
        // The first C_Decrypt has no output buffer and only asks for the length needed. If that
        // query fails, the expected key length is assumed.
        CK_ULONG plainLength = keyLength;
        if (SUCCEEDED(hr) && FAILED(collection->C_Decrypt(record->tokenSession,
                                                          const_cast<CK_BYTE_PTR>(Bytes(wrapped)),
                                                          Length(wrapped), nullptr, &plainLength)))
            plainLength = keyLength;
        // The token may ask for a larger buffer than the key it gives back,
        // but an RSA decryption never gives back more bytes than it was
        // given: a larger answer does not size the buffer. The module is
        // told the buffer's real size, and an answer beyond it is refused.
        uint32_t capacity = keyLength;
        // For example, with keyLength 32 and a 256-byte wrapped key, a token asking for 256 gets a
        // 256-byte buffer. A token asking for 300 leaves the buffer at 32 bytes.
        if (plainLength > capacity && plainLength <= Length(wrapped))
            capacity = static_cast<uint32_t>(plainLength);
        // The buffer is wiped when it leaves scope, so the decrypted key does not outlive the
        // call.
        SecretBytes plain(capacity);
        if (SUCCEEDED(hr) && !plain.ok())
            hr = E_OUTOFMEMORY;
        // Reset before the real decrypt, because C_Decrypt reads this value as the buffer size and
        // overwrites it with the length produced.
        plainLength = capacity;
        if (SUCCEEDED(hr))
            hr =
                collection->C_Decrypt(record->tokenSession, const_cast<CK_BYTE_PTR>(Bytes(wrapped)),
                                      Length(wrapped), plain.get(), &plainLength);
        // A token that reports more bytes than the buffer holds fails the call.
        if (SUCCEEDED(hr) && plainLength > capacity)
            hr = E_FAIL;
        if (SUCCEEDED(hr)) {
            // The runtime check flags a mismatch, and the test after it turns the mismatch into
            // E_FAIL whatever the check does. Only a plaintext of exactly keyLength bytes is
            // imported.
            VQ_RUNTIME_CHECK(plainLength == keyLength);
            if (plainLength != keyLength)
                hr = E_FAIL;
        }
        // The decrypted bytes become a module key object of keyType, which is written to
        // keyObject.
        if (SUCCEEDED(hr))
            hr = cryptoTable_.CryptImportKey(keyType, plain.get(), keyLength, keyObject);
        // The interface is released and the parameters freed whether or not the decryption worked.
        collection->Release();
        free(parameters);
        break;
    }
    case kSourceProvider:
        hr = ProviderKeyDecrypt(record->providerKey);
        break;
    default:
        // An unknown source returns before the use time is touched.
        return E_INTERNAL;
    }
    // Reached after success and after failure on any of the three paths. The record's last-use
    // time and its key timer are refreshed either way.
    record->lastUsedAt = Now();
    KeyTimerTouch(keyTimer_, handle);
    return hr;
}

HRESULT CVQCA::RsaEncryptWithKey(CountedString data, KEY_HANDLE handle, uint32_t scheme,
                                 CountedString* encrypted) {
    CLockerScope lock(*this);
    ReportSignOnlyUse();
    // Unlike the calls that take a public key directly, empty or null data is not rejected here;
    // it goes to the module as it is.
    if (encrypted == nullptr)
        return E_INVALIDARG;
    if (!IsKeyHandle(handle))
        return E_VQ_INVALID_KEY_HANDLE;
    // Same delegation rule as UnwrapWithRsaKey: unknown handles go to parent_, or are invalid when
    // there is none.
    KeyRecord* record = FindRecord(handle);
    if (record == nullptr) {
        if (parent_ == nullptr)
            return E_VQ_INVALID_KEY_HANDLE;
        return parent_->RsaEncryptWithKey(data, handle, scheme, encrypted);
    }
    // A record without a public object cannot encrypt, even if it is an RSA key.
    if (record->kind != kKindRsa || record->releasing || record->publicObject == 0)
        return E_VQ_INVALID_KEY_HANDLE;
    uint32_t mechanism = 0, size = 0;
    HRESULT hr = GetRsaMechanism(scheme, &mechanism, nullptr, nullptr, nullptr);
    if (SUCCEEDED(hr))
        hr = cryptoTable_.CryptGetObjectSize(record->publicObject, &size);
    if (FAILED(hr))
        return hr;
    SecretBytes output(size);
    if (!output.ok())
        return E_OUTOFMEMORY;
    // Passes kRsaBlockTypeEncryption, where the check vector passes kCheckVectorRsaBlockType to
    // the same call.
    hr = cryptoTable_.CryptRsaEncrypt(mechanism, record->publicObject, kRsaBlockTypeEncryption,
                                      Bytes(data), Length(data), output.get(), size);
    if (FAILED(hr))
        return hr;
    // All size bytes are copied out, and the wiped scratch buffer is freed with the SecretBytes.
    CountedString result = CopyOut(output.get(), size);
    if (result == nullptr)
        return E_OUTOFMEMORY;
    // Only a successful encryption updates the last-use time. The key timer is not touched on this
    // path.
    record->lastUsedAt = Now();
    *encrypted = result;
    return S_OK;
}

HRESULT CVQCA::RsaEncryptWithPublicKey(CountedString data, uint32_t scheme, CountedString modulus,
                                       CountedString exponent, CountedString* encrypted) {
    CLockerScope lock(*this);
    ReportSignOnlyUse();
    // All three inputs must be non-empty; the key is built from the caller's modulus and exponent
    // rather than from a key handle.
    if (Length(data) == 0 || Length(modulus) == 0 || Length(exponent) == 0 || encrypted == nullptr)
        return E_INVALIDARG;
    uint32_t mechanism = 0, size = 0;
    HRESULT hr = GetRsaMechanism(scheme, &mechanism, nullptr, nullptr, nullptr);
    if (FAILED(hr))
        return hr;
    // The imported public key lives only for this call; ModuleObject keeps it, and it is never
    // released to the caller.
    ModuleObject key(cryptoTable_);
    // The modulus and exponent are imported as a transient key of type CRYPTO_KEYTYPE_RSA_PUB. A
    // malformed pair fails here, before any output is sized.
    hr = cryptoTable_.CryptImportRsaPublicKey(CRYPTO_KEYTYPE_RSA_PUB, Bytes(modulus),
                                              Length(modulus), Bytes(exponent), Length(exponent),
                                              key.out());
    if (SUCCEEDED(hr))
        hr = cryptoTable_.CryptGetObjectSize(key.get(), &size);
    if (FAILED(hr))
        return hr;
    SecretBytes output(size);
    if (!output.ok())
        return E_OUTOFMEMORY;
    hr = cryptoTable_.CryptRsaEncrypt(mechanism, key.get(), kRsaBlockTypeEncryption, Bytes(data),
                                      Length(data), output.get(), size);
    if (FAILED(hr))
        return hr;
    CountedString result = CopyOut(output.get(), size);
    if (result == nullptr)
        return E_OUTOFMEMORY;
    *encrypted = result;
    return S_OK;
}

HRESULT CVQCA::WrapKeyWithRsa(uint64_t keyObject, uint32_t scheme, CountedString modulus,
                              CountedString exponent, CountedString* wrapped) {
    CLockerScope lock(*this);
    ReportSignOnlyUse();
    // A keyObject of 0 stands for no key and is rejected with the empty inputs.
    if (keyObject == 0 || Length(modulus) == 0 || Length(exponent) == 0 || wrapped == nullptr)
        return E_INVALIDARG;
    uint32_t mechanism = 0, size = 0;
    HRESULT hr = GetRsaMechanism(scheme, &mechanism, nullptr, nullptr, nullptr);
    if (FAILED(hr))
        return hr;
    ModuleObject key(cryptoTable_);
    hr = cryptoTable_.CryptImportRsaPublicKey(CRYPTO_KEYTYPE_RSA_PUB, Bytes(modulus),
                                              Length(modulus), Bytes(exponent), Length(exponent),
                                              key.out());
    if (SUCCEEDED(hr))
        hr = cryptoTable_.CryptGetObjectSize(key.get(), &size);
    if (FAILED(hr))
        return hr;
    SecretBytes output(size);
    if (!output.ok())
        return E_OUTOFMEMORY;
    // The module wraps the key object directly under the imported public key, so this code never
    // reads the key's plain bytes; only the wrapped result passes through output.
    hr = cryptoTable_.CryptRsaWrapKey(mechanism, key.get(), keyObject, output.get(), size);
    if (FAILED(hr))
        return hr;
    CountedString result = CopyOut(output.get(), size);
    if (result == nullptr)
        return E_OUTOFMEMORY;
    *wrapped = result;
    return S_OK;
}

HRESULT CVQCA::ImportRsaKey(uint32_t wrapId, CountedString iv, uint64_t decryptionKey,
                            CountedString encipheredKey, KEY_HANDLE* handle) {
    CLockerScope lock(*this);
    ReportSignOnlyUse();
    // The iv may be empty. The enciphered key must not be, and decryptionKey 0 means no key.
    if (decryptionKey == 0 || Length(encipheredKey) == 0 || handle == nullptr)
        return E_INVALIDARG;
    uint32_t mechanism = 0;
    // wrapId selects the symmetric mechanism that deciphers the key blob.
    HRESULT hr = GetKeyWrapMechanism(wrapId, &mechanism);
    if (FAILED(hr))
        return hr;
    // The plaintext buffer is as long as the enciphered key, because a decryption is expected to
    // give back no more bytes than it took. A longer reported length is E_INTERNAL.
    const uint32_t capacity = Length(encipheredKey);
    SecretBytes plain(capacity);
    if (!plain.ok())
        return E_OUTOFMEMORY;
    uint32_t plainLength = capacity;
    hr = cryptoTable_.CryptDecrypt(mechanism, decryptionKey, Bytes(iv), Length(iv),
                                   Bytes(encipheredKey), capacity, plain.get(), &plainLength);
    if (FAILED(hr))
        return hr;
    if (plainLength > capacity)
        return E_INTERNAL;

    // The plaintext is a PKCS #1 RSAPrivateKey.
    CountedString der = CountedStringAllocBytes(plain.get(), plainLength);
    // The DER copy is wiped once decoding ends, on success and on failure.
    if (der == nullptr)
        return E_OUTOFMEMORY;
    iP1RsaKeyApi* rsa = nullptr;
    // The Components take the modulus and both exponents and wipe them on every return. The
    // remaining private fields are not asked for (null outputs).
    Component modulus, publicExponent, privateExponent;
    hr = CreateRsaKeyApi(&rsa);
    if (SUCCEEDED(hr))
        hr = rsa->DecodePrivateKey(der);
    if (SUCCEEDED(hr))
        hr = rsa->GetPrivateKey(&modulus.value, &publicExponent.value, &privateExponent.value,
                                nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rsa != nullptr)
        rsa->Release();
    WipeCounted(der);
    if (FAILED(hr))
        return hr;
    // A key that lacks any of the three values is refused as a bad file, even when decoding
    // reported success.
    if (Length(modulus.value) == 0 || Length(publicExponent.value) == 0 ||
        Length(privateExponent.value) == 0)
        return E_VQASN_INVALID_FILE;

    KeyRecord* record = new (std::nothrow) KeyRecord();
    if (record == nullptr)
        return E_OUTOFMEMORY;
    // The private object is made from the modulus and the private exponent through the same import
    // call as the public object, with type CRYPTO_KEYTYPE_RSA_PRIV.
    hr = cryptoTable_.CryptImportRsaPublicKey(
        CRYPTO_KEYTYPE_RSA_PRIV, Bytes(modulus.value), Length(modulus.value),
        Bytes(privateExponent.value), Length(privateExponent.value), &record->privateObject);
    if (SUCCEEDED(hr))
        hr = cryptoTable_.CryptImportRsaPublicKey(
            CRYPTO_KEYTYPE_RSA_PUB, Bytes(modulus.value), Length(modulus.value),
            Bytes(publicExponent.value), Length(publicExponent.value), &record->publicObject);
    // The key GUID comes from the modulus and public exponent, as in NewRsaKeyPair, so the same
    // key gets the same GUID either way.
    if (SUCCEEDED(hr))
        hr = ComputePublicKeyGuidFromBlobs(modulus.value, publicExponent.value, record->keyGuid);
    if (FAILED(hr)) {
        // On any import or GUID failure, the partly filled record goes to FreeKeyRecord and no
        // handle is given out.
        FreeKeyRecord(record, kCategoryPlain);
        return hr;
    }
    // Marked as an RSA key held by the module and taken from a key file. kSourceModule sends later
    // unwraps through CryptRsaUnwrapKey.
    record->kind = kKindRsa;
    record->source = kSourceModule;
    record->accessType = kAccessKeyFile;
    record->listed = FALSE;
    record->releaseMask = 0xFFFFFFFFu;
    record->certStatus = 1;
    record->createdAt = record->lastUsedAt = Now();
    // A handle is drawn only after every import has worked.
    record->handle = NewKeyHandle();
    // Inserted directly: an imported key is not announced.
    try {
        // Map insertion can throw bad_alloc. The record is then freed and nothing is written to
        // handle, though the handle number is already used up.
        keys_[record->handle] = record;
    } catch (const std::bad_alloc&) {
        FreeKeyRecord(record, kCategoryPlain);
        return E_OUTOFMEMORY;
    }
    *handle = record->handle;
    return S_OK;
}

HRESULT CVQCA::NewRsaKeyPair(uint32_t modulusBits, CountedString exponent, uint32_t wrapId,
                             CountedString iv, uint64_t wrappingKey, CountedString* publicKey,
                             CountedString* encipheredPrivateKey, uint8_t* guid) {
    CLockerScope lock(*this);
    ReportSignOnlyUse();
    // The iv may be empty and guid may be null; every other input and output must be present.
    if (modulusBits == 0 || Length(exponent) == 0 || wrappingKey == 0 || publicKey == nullptr ||
        encipheredPrivateKey == nullptr)
        return E_INVALIDARG;
    uint32_t mechanism = 0;
    HRESULT hr = GetKeyWrapMechanism(wrapId, &mechanism);
    if (FAILED(hr))
        return hr;

    // For example, 2048 bits give full 256 and half 128, and 1025 bits give full 129 and half 65.
    // The factors and CRT values get half a modulus each, rounded up.
    const uint32_t full = (modulusBits + 7) / 8;
    const uint32_t half = (full + 1) / 2;
    // The seed is as long as the modulus in bytes. All eight buffers are wiped when they leave
    // scope.
    SecretBytes seed(full), n(full), d(full), p(half), q(half), dp(half), dq(half), qinv(half);
    for (const SecretBytes* buffer : {&seed, &n, &d, &p, &q, &dp, &dq, &qinv})
        if (!buffer->ok())
            return E_OUTOFMEMORY;
    // The seed for GenerateRsaKeyPair comes from the module's random generator; the generator
    // itself is called with a null first argument.
    hr = cryptoTable_.CryptGenerateRandom(seed.get(), seed.size());
    if (FAILED(hr))
        return hr;
    // Any result other than CryptoResult::OK becomes E_FAIL, and the generator's own code is lost.
    if (GenerateRsaKeyPair(nullptr, seed.get(), seed.size(), modulusBits, Bytes(exponent),
                           Length(exponent), n.get(), full, d.get(), full, p.get(), half, q.get(),
                           half, dp.get(), half, dq.get(), half, qinv.get(),
                           half) != CryptoResult::OK)
        return E_FAIL;

    // Slots follow SetPrivateKey's order: n, e, d, p, q, dp, dq, qinv. Slot 1 has no SecretBytes
    // source and is filled from the caller's exponent.
    Component parts[8];
    const SecretBytes* sources[8] = {&n, nullptr, &d, &p, &q, &dp, &dq, &qinv};
    for (int i = 0; i < 8; ++i) {
        parts[i].value = sources[i] != nullptr
                             ? CountedStringAllocBytes(sources[i]->get(), sources[i]->size())
                             : CountedStringAllocBytes(exponent, Length(exponent));
        // Any failed copy returns at once; the copies already made are wiped by their Components.
        if (parts[i].value == nullptr)
            return E_OUTOFMEMORY;
    }
    uint8_t keyGuid[16] = {};
    // Uses n and e, the same pair from which ImportRsaKey derives its GUID.
    hr = ComputePublicKeyGuidFromBlobs(parts[0].value, parts[1].value, keyGuid);
    if (FAILED(hr))
        return hr;

    iP1RsaKeyApi* rsa = nullptr;
    Component privateDer;
    // The public DER is a plain counted string, not wiped. It is freed with CountedStringFree on
    // each failure below and handed to the caller on success.
    CountedString publicDer = nullptr;
    hr = CreateRsaKeyApi(&rsa);
    if (SUCCEEDED(hr))
        hr = rsa->SetPrivateKey(parts[0].value, parts[1].value, parts[2].value, parts[3].value,
                                parts[4].value, parts[5].value, parts[6].value, parts[7].value);
    // The private DER sits in a Component, so it is wiped on return, success included; only its
    // enciphered form leaves.
    if (SUCCEEDED(hr))
        hr = rsa->EncodePrivateKey(&privateDer.value);
    if (SUCCEEDED(hr))
        hr = rsa->SetPublicKey(parts[0].value, parts[1].value);
    if (SUCCEEDED(hr))
        hr = rsa->EncodePublicKey(&publicDer);
    if (rsa != nullptr)
        rsa->Release();
    if (FAILED(hr)) {
        CountedStringFree(publicDer);
        return hr;
    }

    // The private key leaves only enciphered under the caller's key.
    uint32_t length = cryptoTable_.CryptGetOutputLength(mechanism, Length(privateDer.value));
    SecretBytes enciphered(length);
    SecretBytes ivCopy(Length(iv));
    if (!enciphered.ok() || !ivCopy.ok()) {
        CountedStringFree(publicDer);
        return E_OUTOFMEMORY;
    }
    // An empty iv gives a zero-length copy, and the memcpy is skipped.
    if (ivCopy.size() != 0)
        memcpy(ivCopy.get(), iv, ivCopy.size());
    // The fourth argument 0 has the module use the given IV, where EncryptData passes 1 to have a
    // fresh one drawn.
    hr = cryptoTable_.CryptEncrypt(mechanism, wrappingKey, 0, ivCopy.get(), ivCopy.size(),
                                   Bytes(privateDer.value), Length(privateDer.value),
                                   enciphered.get(), &length);
    CountedString result = SUCCEEDED(hr) ? CopyOut(enciphered.get(), length) : nullptr;
    if (SUCCEEDED(hr) && result == nullptr)
        hr = E_OUTOFMEMORY;
    if (FAILED(hr)) {
        CountedStringFree(publicDer);
        return hr;
    }
    *publicKey = publicDer;
    *encipheredPrivateKey = result;
    // The GUID is optional; when asked for, all 16 bytes are copied.
    if (guid != nullptr)
        memcpy(guid, keyGuid, 16);
    return S_OK;
}

// ===================================================================
// Symmetric key objects
// ===================================================================

HRESULT CVQCA::EncryptData(uint64_t keyObject, uint32_t dataId, CountedString data,
                           CountedString* iv, CountedString* encrypted) {
    // Takes no service lock, unlike the key calls around it; it only requires the function table
    // to be filled.
    ReportSignOnlyUse();
    // The data must be non-null but may be empty. A null *iv asks for a fresh IV, while iv itself
    // must not be null.
    if (data == nullptr || iv == nullptr || encrypted == nullptr)
        return E_INVALIDARG;
    if (!tableFilled_)
        return E_NOT_INITIALIZED;
    uint32_t mechanism = 0;
    HRESULT hr = GetDataMechanism(dataId, &mechanism);
    if (FAILED(hr))
        return hr;
    // The output length is the mechanism's length for this input, so padding modes get room for
    // their extra block.
    uint32_t length = cryptoTable_.CryptGetOutputLength(mechanism, Length(data));
    SecretBytes output(length);
    // Without an IV the module draws one of the mechanism's size.
    const bool fresh = *iv == nullptr;
    // With *iv null, the buffer is sized by IvSizeOfMechanism; otherwise it takes the caller's IV
    // length and contents.
    SecretBytes ivBytes(fresh ? IvSizeOfMechanism(cryptoTable_, mechanism) : Length(*iv));
    if (!output.ok() || !ivBytes.ok())
        return E_OUTOFMEMORY;
    if (!fresh && ivBytes.size() != 0)
        memcpy(ivBytes.get(), *iv, ivBytes.size());
    // Flag 1 has the module fill ivBytes with a fresh IV; flag 0 uses the bytes copied in.
    hr =
        cryptoTable_.CryptEncrypt(mechanism, keyObject, fresh ? 1 : 0, ivBytes.get(),
                                  ivBytes.size(), Bytes(data), Length(data), output.get(), &length);
    if (FAILED(hr))
        return hr;
    CountedString result = CopyOut(output.get(), length);
    // Only a drawn IV is handed back; a caller that supplied its own keeps *iv unchanged.
    CountedString newIv = fresh ? CopyOut(ivBytes.get(), ivBytes.size()) : nullptr;
    // If either copy fails, both are freed and neither output is written.
    if (result == nullptr || (fresh && newIv == nullptr)) {
        CountedStringFree(result);
        CountedStringFree(newIv);
        return E_OUTOFMEMORY;
    }
    if (fresh)
        *iv = newIv;
    *encrypted = result;
    return S_OK;
}

HRESULT CVQCA::DecryptData(uint64_t keyObject, uint32_t dataId, CountedString data,
                           CountedString iv, CountedString* decrypted) {
    ReportSignOnlyUse();
    // Unlike EncryptData, the iv here is an input and must not be null.
    if (data == nullptr || iv == nullptr || decrypted == nullptr)
        return E_INVALIDARG;
    if (!tableFilled_)
        return E_NOT_INITIALIZED;
    uint32_t mechanism = 0;
    HRESULT hr = GetDataMechanism(dataId, &mechanism);
    if (FAILED(hr))
        return hr;
    // The plaintext buffer is as long as the ciphertext, and a reported length beyond that is
    // E_INTERNAL.
    uint32_t length = Length(data);
    SecretBytes plain(length);
    if (!plain.ok())
        return E_OUTOFMEMORY;
    hr = cryptoTable_.CryptDecrypt(mechanism, keyObject, Bytes(iv), Length(iv), Bytes(data),
                                   Length(data), plain.get(), &length);
    if (FAILED(hr))
        return hr;
    if (length > plain.size())
        return E_INTERNAL;
    CountedString result = CopyOut(plain.get(), length);
    if (result == nullptr)
        return E_OUTOFMEMORY;
    *decrypted = result;
    return S_OK;
}

HRESULT CVQCA::GenerateSecretKey(uint32_t family, uint32_t keyLength, uint64_t* keyObject) {
    CLockerScope lock(*this);
    ReportSignOnlyUse();
    if (keyObject == nullptr)
        return E_INVALIDARG;
    uint32_t keyType = 0;
    HRESULT hr = GetFamilyKeyType(family, &keyType);
    if (FAILED(hr))
        return hr;
    // keyLength goes to the module unchecked, and the new object is written straight to keyObject.
    return cryptoTable_.CryptGenerateKey(keyType, keyLength, keyObject);
}

HRESULT CVQCA::GenerateSecretKeyWithIv(uint32_t family, uint32_t keyLength, const uint8_t id[16],
                                       uint64_t* keyObject, CountedString* iv) {
    if (iv == nullptr)
        return E_INVALIDARG;
    // Selector 0 picks CryptGenerateKeyAndCopy, and no key bytes are copied out.
    return GenerateSecretKeyEx2(family, keyLength, id, 0, keyObject, iv, nullptr);
}

HRESULT CVQCA::GenerateSecretKeyEx(uint32_t family, uint32_t keyLength, const uint8_t id[16],
                                   uint64_t* keyObject, CountedString* iv,
                                   CountedString* keyBytes) {
    // The runtime check only flags a zero length; the call goes on either way.
    VQ_RUNTIME_CHECK(keyLength != 0);
    if (iv == nullptr)
        return E_INVALIDARG;
    return GenerateSecretKeyEx2(family, keyLength, id, 0, keyObject, iv, keyBytes);
}

HRESULT CVQCA::GenerateSecretKeyEx2(uint32_t family, uint32_t keyLength, const uint8_t id[16],
                                    uint32_t selector, uint64_t* keyObject, CountedString* iv,
                                    CountedString* keyBytes) {
    CLockerScope lock(*this);
    ReportSignOnlyUse();
    // Here iv may be null, though both wrappers require it; only keyObject is mandatory.
    if (keyObject == nullptr)
        return E_INVALIDARG;
    uint32_t keyType = 0, blockSize = 0;
    HRESULT hr = GetFamilyKeyType(family, &keyType);
    if (SUCCEEDED(hr))
        hr = BlockSizeOfKeyType(cryptoTable_, keyType, &blockSize);
    if (FAILED(hr))
        return hr;
    SecretBytes ivBytes(blockSize);
    // A copy buffer of keyLength bytes is allocated only when the key bytes are asked for.
    SecretBytes copy(keyBytes != nullptr ? keyLength : 0);
    if (!ivBytes.ok() || !copy.ok())
        return E_OUTOFMEMORY;
    ModuleObject key(cryptoTable_);
    // Both generate entries generate alike; the selector only picks one.
    const CryptGenerateKeyAndCopyFn generate = selector != 0
                                                   ? cryptoTable_.CryptGenerateKeyAndCopyAlt
                                                   : cryptoTable_.CryptGenerateKeyAndCopy;
    // The chosen entry generates the key, fills ivBytes, and copies the key into copy when one was
    // given.
    hr = generate(keyType, keyLength, key.out(), ivBytes.get(), ivBytes.size(),
                  keyBytes != nullptr ? copy.get() : nullptr);
    // An id of 16 bytes, when given, is attached to the object; a failure here discards the new
    // key.
    if (SUCCEEDED(hr) && id != nullptr)
        hr = cryptoTable_.CryptSetObjectId(key.get(), id);
    if (FAILED(hr))
        return hr;
    CountedString ivOut = nullptr, bytesOut = nullptr;
    if (iv != nullptr && (ivOut = CopyOut(ivBytes.get(), ivBytes.size())) == nullptr)
        return E_OUTOFMEMORY;
    if (keyBytes != nullptr && (bytesOut = CopyOut(copy.get(), copy.size())) == nullptr) {
        CountedStringFree(ivOut);
        return E_OUTOFMEMORY;
    }
    if (iv != nullptr)
        *iv = ivOut;
    if (keyBytes != nullptr)
        *keyBytes = bytesOut;
    *keyObject = key.release();
    return S_OK;
}

HRESULT CVQCA::ImportSecretKey(uint32_t family, const uint8_t id[16], CountedString keyBytes,
                               uint64_t* keyObject) {
    CLockerScope lock(*this);
    // An empty key is rejected; its length is otherwise left for the module to judge for the type.
    if (Length(keyBytes) == 0 || keyObject == nullptr)
        return E_INVALIDARG;
    uint32_t keyType = 0;
    HRESULT hr = GetFamilyKeyType(family, &keyType);
    if (FAILED(hr))
        return hr;
    ModuleObject key(cryptoTable_);
    // The raw bytes become a key of the family's type; the caller still owns keyBytes.
    hr = cryptoTable_.CryptImportKey(keyType, Bytes(keyBytes), Length(keyBytes), key.out());
    if (SUCCEEDED(hr) && id != nullptr)
        hr = cryptoTable_.CryptSetObjectId(key.get(), id);
    if (FAILED(hr))
        return hr;
    *keyObject = key.release();
    return S_OK;
}

HRESULT CVQCA::GenerateMacKey(uint32_t zero, uint32_t keyLength, const uint8_t id[16],
                              uint64_t* keyObject) {
    CLockerScope lock(*this);
    // The first argument must be zero; any other value is rejected.
    if (zero != 0 || keyObject == nullptr)
        return E_INVALIDARG;
    ModuleObject key(cryptoTable_);
    // Always of type CRYPTO_KEYTYPE_HMAC, whatever family a caller has in mind.
    HRESULT hr = cryptoTable_.CryptGenerateKey(CRYPTO_KEYTYPE_HMAC, keyLength, key.out());
    if (SUCCEEDED(hr) && id != nullptr)
        hr = cryptoTable_.CryptSetObjectId(key.get(), id);
    if (FAILED(hr))
        return hr;
    *keyObject = key.release();
    return S_OK;
}

HRESULT CVQCA::WrapKeyObject(uint64_t wrappingKey, uint64_t keyObject, uint32_t wrapId,
                             CountedString* wrapped, CountedString* iv) {
    CLockerScope lock(*this);
    if (wrapped == nullptr || iv == nullptr)
        return E_INVALIDARG;
    uint32_t mechanism = 0, keyLength = 0;
    HRESULT hr = GetKeyWrapMechanism(wrapId, &mechanism);
    if (SUCCEEDED(hr))
        hr = cryptoTable_.CryptGetObjectSize(keyObject, &keyLength);
    if (FAILED(hr))
        return hr;
    // The output is sized from the key object's size through the mechanism's output length.
    // CryptWrapKey then sets length to the bytes written.
    uint32_t length = cryptoTable_.CryptGetOutputLength(mechanism, keyLength);
    SecretBytes output(length);
    SecretBytes ivBytes(IvSizeOfMechanism(cryptoTable_, mechanism));
    if (!output.ok() || !ivBytes.ok())
        return E_OUTOFMEMORY;
    // Flag 1 draws a fresh IV into ivBytes, and that IV is returned next to the wrapped key.
    hr = cryptoTable_.CryptWrapKey(mechanism, wrappingKey, keyObject, 1, ivBytes.get(),
                                   ivBytes.size(), output.get(), &length);
    if (FAILED(hr))
        return hr;
    CountedString wrappedOut = CopyOut(output.get(), length);
    CountedString ivOut = CopyOut(ivBytes.get(), ivBytes.size());
    // If either copy fails, both are freed and neither output is written.
    if (wrappedOut == nullptr || ivOut == nullptr) {
        CountedStringFree(wrappedOut);
        CountedStringFree(ivOut);
        return E_OUTOFMEMORY;
    }
    *wrapped = wrappedOut;
    *iv = ivOut;
    return S_OK;
}

HRESULT CVQCA::UnwrapMacKey(uint64_t unwrappingKey, uint32_t wrapId, CountedString wrapped,
                            CountedString iv, uint32_t keyLength, const uint8_t id[16],
                            uint64_t* keyObject) {
    CLockerScope lock(*this);
    // keyLength must be non-zero, and the wrapped key must not be empty.
    if (Length(wrapped) == 0 || keyLength == 0 || keyObject == nullptr)
        return E_INVALIDARG;
    uint32_t mechanism = 0;
    HRESULT hr = GetKeyWrapMechanism(wrapId, &mechanism);
    if (FAILED(hr))
        return hr;
    // The padded key wrap (KWP) carries its own integrity value, no IV.
    const bool kwp = (mechanism >> 16) == CRYPTO_MODE_KWP;
    ModuleObject key(cryptoTable_);
    // For KWP the caller's iv is ignored and a null, empty IV is passed. The result is always an
    // HMAC key.
    hr = cryptoTable_.CryptUnwrapKey(mechanism, unwrappingKey, Bytes(wrapped), Length(wrapped),
                                     kwp ? nullptr : Bytes(iv), kwp ? 0 : Length(iv),
                                     CRYPTO_KEYTYPE_HMAC, keyLength, key.out());
    if (SUCCEEDED(hr) && id != nullptr)
        hr = cryptoTable_.CryptSetObjectId(key.get(), id);
    if (FAILED(hr))
        return hr;
    *keyObject = key.release();
    return S_OK;
}

HRESULT CVQCA::ComputeMac(uint64_t keyObject, uint32_t macId, CountedString data,
                          CountedString* mac) {
    CLockerScope lock(*this);
    if (mac == nullptr)
        return E_INVALIDARG;
    uint32_t mechanism = 0;
    HRESULT hr = GetHmacMechanism(macId, &mechanism);
    if (FAILED(hr))
        return hr;
    // The digest size comes from the hash descriptor of the mechanism's algorithm. A missing
    // descriptor or size function means the mechanism cannot be used.
    const HashDescriptor* hash = GetHashDescriptor(CryptoMechanismAlgorithm(mechanism));
    if (hash == nullptr || hash->digestSize == nullptr)
        return E_VQ_CRYPTO_MECH_INVALID;
    SecretBytes output(hash->digestSize());
    if (!output.ok())
        return E_OUTOFMEMORY;
    // CryptHmac writes exactly the digest size into output; empty data is passed through.
    hr = cryptoTable_.CryptHmac(keyObject, mechanism, Bytes(data), Length(data), output.get());
    if (FAILED(hr))
        return hr;
    CountedString result = CopyOut(output.get(), output.size());
    if (result == nullptr)
        return E_OUTOFMEMORY;
    *mac = result;
    return S_OK;
}

// ===================================================================
// Check vectors
// ===================================================================

namespace {

// C = E(R(E(V[0..n-11)))) of the check vector; see MakeKeyCheckVector.
HRESULT ComputeCheckValue(const CryptoFunctionList& table, uint64_t keyObject, uint64_t publicKey,
                          const uint8_t* vector, uint32_t n, SecretBytes* check) {
    // The key type is read from the module, so the key object alone decides between CBC-stream and
    // XTS.
    uint32_t keyType = 0, mechanism = 0;
    HRESULT hr = table.CryptGetObjectType(keyObject, &keyType);
    if (SUCCEEDED(hr))
        hr = CheckVectorMechanism(keyType, &mechanism);
    if (FAILED(hr))
        return hr;
    const bool xts = CryptoMechanismMode(mechanism) == CRYPTO_MODE_XTS;
    // E: XTS over data unit 0 of 512 bytes, or CBC with a stream ending and
    // an all-zero IV, whose output must be as long as its input.
    auto encipher = [&](const uint8_t* input, uint32_t length, uint8_t* output) -> HRESULT {
        // XTS enciphers in place of the same length, as data unit 0 of kXtsDataUnitSize bytes.
        if (xts)
            return table.CryptEncryptSectors(mechanism, keyObject, 0, kXtsDataUnitSize, nullptr, 0,
                                             input, length, output, length);
        // A new IV buffer of one block is made for each encipherment, so both E steps start from
        // the same IV.
        SecretBytes iv(table.CryptGetBlockSize(mechanism));
        if (!iv.ok())
            return E_OUTOFMEMORY;
        uint32_t written = length;
        HRESULT result = table.CryptEncrypt(mechanism, keyObject, 0, iv.get(), iv.size(), input,
                                            length, output, &written);
        // A change in length would break the n-byte layout of C, so it counts as a failure.
        if (SUCCEEDED(result) && written != length)
            result = E_FAIL;
        return result;
    };
    // PKCS #1 v1.5 formatting takes 11 bytes of the modulus length. For example, n = 256 enciphers
    // 245 bytes of V, RSA turns them into 256, and those 256 are enciphered into C. An n of 11 or
    // less leaves no room.
    if (n <= 11)
        return E_INVALIDARG;
    SecretBytes first(n - 11), rsa(n);
    if (!first.ok() || !rsa.ok())
        return E_OUTOFMEMORY;
    // Only the first n − 11 bytes of the vector enter C; the last 11 do not affect it.
    hr = encipher(vector, n - 11, first.get());
    if (SUCCEEDED(hr))
        hr = table.CryptRsaEncrypt(kCheckVectorRsaMechanism, publicKey, kCheckVectorRsaBlockType,
                                   first.get(), first.size(), rsa.get(), n);
    if (SUCCEEDED(hr))
        hr = encipher(rsa.get(), n, check->get());
    return hr;
}

} // namespace

HRESULT CVQCA::MakeKeyCheckVector(uint64_t keyObject, CountedString modulus, CountedString exponent,
                                  uint32_t algorithmId, CountedString* vector,
                                  CountedString* check) {
    CLockerScope lock(*this);
    ReportSignOnlyUse();
    if (Length(modulus) == 0 || Length(exponent) == 0 || vector == nullptr || check == nullptr)
        return E_INVALIDARG;
    // The algorithm id is checked before the modulus is imported.
    if (algorithmId != kCheckVectorAlgorithm)
        return E_VQ_CRYPTO_MECH_INVALID;
    ModuleObject publicKey(cryptoTable_);
    uint32_t n = 0;
    HRESULT hr = cryptoTable_.CryptImportRsaPublicKey(CRYPTO_KEYTYPE_RSA_PUB, Bytes(modulus),
                                                      Length(modulus), Bytes(exponent),
                                                      Length(exponent), publicKey.out());
    // n, the size of the imported public key, is the length of both V and C.
    if (SUCCEEDED(hr))
        hr = cryptoTable_.CryptGetObjectSize(publicKey.get(), &n);
    if (FAILED(hr))
        return hr;
    SecretBytes v(n), c(n);
    uint8_t seed[kCheckVectorSeedLength];
    if (!v.ok() || !c.ok())
        return E_OUTOFMEMORY;
    hr = cryptoTable_.CryptGenerateRandom(seed, sizeof seed);
    if (FAILED(hr))
        return hr;
    // For example, with n = 256 the 16 seed bytes are laid down 16 times.
    for (uint32_t i = 0; i < n; ++i)
        v.get()[i] = seed[i % kCheckVectorSeedLength];
    // A key type with no check vector mechanism, such as HMAC, fails here.
    hr = ComputeCheckValue(cryptoTable_, keyObject, publicKey.get(), v.get(), n, &c);
    if (FAILED(hr))
        return hr;
    CountedString vOut = CopyOut(v.get(), n), cOut = CopyOut(c.get(), n);
    // If either copy fails, both are freed and neither output is written.
    if (vOut == nullptr || cOut == nullptr) {
        CountedStringFree(vOut);
        CountedStringFree(cOut);
        return E_OUTOFMEMORY;
    }
    *vector = vOut;
    *check = cOut;
    return S_OK;
}

HRESULT CVQCA::VerifyKeyCheckVector(uint64_t keyObject, CountedString modulus,
                                    CountedString exponent, uint32_t algorithmId,
                                    CountedString vector, CountedString check) {
    CLockerScope lock(*this);
    ReportSignOnlyUse();
    if (Length(modulus) == 0 || Length(exponent) == 0 || vector == nullptr || check == nullptr)
        return E_INVALIDARG;
    if (algorithmId != kCheckVectorAlgorithm)
        return E_VQ_CRYPTO_MECH_INVALID;
    ModuleObject publicKey(cryptoTable_);
    uint32_t n = 0;
    HRESULT hr = cryptoTable_.CryptImportRsaPublicKey(CRYPTO_KEYTYPE_RSA_PUB, Bytes(modulus),
                                                      Length(modulus), Bytes(exponent),
                                                      Length(exponent), publicKey.out());
    if (SUCCEEDED(hr))
        hr = cryptoTable_.CryptGetObjectSize(publicKey.get(), &n);
    if (FAILED(hr))
        return hr;
    // Both the vector and the check must be exactly n bytes long, or the call is refused before
    // any computing.
    if (Length(vector) != n || Length(check) != n)
        return E_INVALIDARG;
    SecretBytes c(n);
    if (!c.ok())
        return E_OUTOFMEMORY;
    // C is recomputed from the given V with the same key object and public key.
    hr = ComputeCheckValue(cryptoTable_, keyObject, publicKey.get(), Bytes(vector), n, &c);
    if (FAILED(hr))
        return hr;
    // The comparison takes constant time, so its timing does not reveal how many bytes match.
    return EqualInConstantTime(c.get(), Bytes(check), n) ? S_OK : E_VQ_CHECK_VECTOR_FAILED;
}

HRESULT CVQCA::GenerateRandom(uint32_t length, CountedString* bytes) {
    CLockerScope lock(*this);
    if (bytes == nullptr)
        return E_INVALIDARG;
    SecretBytes buffer(length);
    if (!buffer.ok())
        return E_OUTOFMEMORY;
    // The random bytes come from the module and pass through a wiped buffer before the copy is
    // returned.
    HRESULT hr = cryptoTable_.CryptGenerateRandom(buffer.get(), length);
    if (FAILED(hr))
        return hr;
    CountedString result = CopyOut(buffer.get(), length);
    if (result == nullptr)
        return E_OUTOFMEMORY;
    *bytes = result;
    return S_OK;
}
