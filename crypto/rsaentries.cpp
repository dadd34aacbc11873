// The RSA entries of the function table: key transport of secret and password
// objects under an RSA key, and RSA encryption of caller data, with PKCS#1
// v1.5 or OAEP (empty label) padding.
//
// Unwrapping answers every failure of the decryption and of the deciphered
// form with one status after the same work, so that a caller who submits
// blobs learns nothing about their padding (no padding oracle).
#include <cstring>

#include "crypto/cryptofunctions.h"
#include "crypto/internal/entrysupport.h"
#include "crypto/internal/rsaschemes.h"
#include "crypto/rsa.h"
#include "runtime/status.h"

using cryptoentry::KeyObjectRef;
using cryptoentry::SaveSeedOnExit;
using cryptoentry::StirWithKeyObject;
using cryptoentry::WipedBuffer;

namespace {

// The OAEP hash of an RSA mode; null for every other mode.
const HashDescriptor* OaepHash(uint32_t mode) {
    switch (mode) {
    case CRYPTO_MODE_RSA_OAEP_SHA1:
        return GetHashDescriptor(CRYPTO_ALG_SHA1);
    case CRYPTO_MODE_RSA_OAEP_SHA512:
        return GetHashDescriptor(CRYPTO_ALG_SHA512);
    case CRYPTO_MODE_RSA_OAEP_SHA256:
        return GetHashDescriptor(CRYPTO_ALG_SHA256);
    default:
        return nullptr;
    }
}

// Only the two block types of PKCS#1 v1.5 exist; type 0 (zero padding) cannot
// be stripped unambiguously.
bool ValidBlockType(uint32_t blockType) {
    return blockType == kRsaBlockTypeSignature || blockType == kRsaBlockTypeEncryption;
}

// Looks up an RSA key of the mechanism's algorithm with both bits of want.
HRESULT LookupRsaKey(uint64_t handle, uint32_t algorithm, uint32_t want, KeyObjectRef* key) {
    const HRESULT hr = key->Lookup(handle);
    if (FAILED(hr))
        return hr;
    if ((key->get()->keyType & 0xFFFFu) != algorithm || ((*key)->keyType & want) != want ||
        !(*key)->asymKey)
        return E_VQ_CRYPTO_KEYTYPE_INVALID;
    return S_OK;
}

const RsaKey* RsaOf(const KeyObjectRef& key) {
    return static_cast<const RsaKey*>(key->asymKey);
}

HRESULT Failed(CryptoResult result) {
    return result == CryptoResult::MEM ? E_OUTOFMEMORY : E_FAIL;
}

// Enciphers data under the public key with the mode's padding.
HRESULT Encipher(uint32_t mode, uint32_t blockType, const RsaKey* key, const uint8_t* data,
                 uint32_t length, uint8_t* output, uint32_t capacity) {
    CryptoResult result;
    if (mode == CRYPTO_MODE_RSA_PKCS1V15) {
        result = RsaPkcs1v15Encrypt(nullptr, blockType, key, data, length, output, capacity);
    } else if (const HashDescriptor* hash = OaepHash(mode)) {
        result = RsaOaepEncrypt(nullptr, hash, nullptr, 0, key, data, length, output, capacity);
    } else {
        return E_VQ_CRYPTO_MECH_INVALID;
    }
    return result == CryptoResult::OK ? S_OK : Failed(result);
}

// Deciphers with the private key; *length is the capacity on entry.
HRESULT Decipher(uint32_t mode, uint32_t blockType, const RsaKey* key, const uint8_t* input,
                 uint32_t inputLength, uint8_t* output, uint32_t* length) {
    CryptoResult result;
    if (mode == CRYPTO_MODE_RSA_PKCS1V15) {
        result = RsaPkcs1v15Decrypt(nullptr, blockType, key, input, inputLength, output, length);
    } else if (const HashDescriptor* hash = OaepHash(mode)) {
        result = RsaOaepDecrypt(nullptr, hash, nullptr, 0, key, input, inputLength, output, length);
    } else {
        return E_VQ_CRYPTO_MECH_INVALID;
    }
    return result == CryptoResult::OK ? S_OK : Failed(result);
}

bool KnownDecipherMode(uint32_t mode) {
    return mode == CRYPTO_MODE_RSA_PKCS1V15 || OaepHash(mode) != nullptr;
}

} // namespace

HRESULT CryptRsaWrapKey(uint32_t mechanism, uint64_t publicKey, uint64_t keyToWrap, uint8_t* output,
                        uint32_t capacity) {
    if (!output || capacity == 0)
        return E_INVALIDARG;
    const uint32_t algorithm = MechanismAlgorithm(mechanism);
    const RsaDescriptor* rsa = GetRsaDescriptor(algorithm);
    if (!rsa)
        return E_VQ_CRYPTO_MECH_INVALID;
    SaveSeedOnExit saveSeed;
    KeyObjectRef wrapping;
    HRESULT hr = LookupRsaKey(publicKey, algorithm, kKeyTypePublicAsym, &wrapping);
    if (FAILED(hr))
        return hr;
    KeyObjectRef wrapped;
    hr = wrapped.Lookup(keyToWrap);
    if (FAILED(hr))
        return hr;
    if ((wrapped->keyType & (CRYPTO_KEYTYPE_SYM | CRYPTO_KEYTYPE_PWD)) == 0 ||
        IsAsymKeyType(wrapped->keyType) || !wrapped->keyBytes)
        return E_VQ_CRYPTO_KEYTYPE_INVALID;
    if (capacity < RsaGetModulusLength(RsaOf(wrapping)))
        return E_TOO_SMALL;
    hr = Encipher(CryptoMechanismMode(mechanism), kRsaBlockTypeEncryption, RsaOf(wrapping),
                  wrapped->keyBytes, wrapped->keyLength, output, capacity);
    if (SUCCEEDED(hr))
        StirWithKeyObject(wrapping.get());
    return hr;
}

HRESULT CryptRsaUnwrapKey(uint32_t mechanism, uint64_t privateKey, const uint8_t* input,
                          uint32_t inputLength, uint32_t keyType, uint32_t keyLength,
                          uint64_t* handle) {
    if (!input || inputLength == 0 || !handle)
        return E_INVALIDARG;
    const SymKeyClass* keyClass = nullptr;
    if (keyType == CRYPTO_KEYTYPE_PWD) {
        if (keyLength < 2 || keyLength % 2 != 0)
            return E_INVALIDARG;
    } else {
        const HRESULT hr = GetSymKeyClass(keyType & 0xFFFFu, &keyClass);
        if (FAILED(hr))
            return hr;
    }
    const uint32_t algorithm = MechanismAlgorithm(mechanism);
    if (!GetRsaDescriptor(algorithm))
        return E_VQ_CRYPTO_MECH_INVALID;
    SaveSeedOnExit saveSeed;
    KeyObjectRef unwrapping;
    HRESULT hr = LookupRsaKey(privateKey, algorithm, kKeyTypePrivateAsym, &unwrapping);
    if (FAILED(hr))
        return hr;
    hr = ValidateKeyLength(keyType, keyLength);
    if (FAILED(hr))
        return hr;
    const uint32_t mode = CryptoMechanismMode(mechanism);
    if (!KnownDecipherMode(mode))
        return E_VQ_CRYPTO_MECH_INVALID;

    // Deciphered into a block of the modulus length, so that a blob of the
    // wrong length fails exactly as a blob of bad padding does.
    const RsaKey* rsa = RsaOf(unwrapping);
    const uint32_t k = RsaGetModulusLength(rsa);
    WipedBuffer plain(k > keyLength ? k : keyLength);
    if (!plain.ok())
        return E_OUTOFMEMORY;
    uint32_t length = plain.size();
    hr = Decipher(mode, kRsaBlockTypeEncryption, rsa, input, inputLength, plain.get(), &length);
    if (hr == E_OUTOFMEMORY)
        return hr;
    if (FAILED(hr) || length != keyLength)
        return E_FAIL;

    WipedBuffer keyBytes(keyLength);
    if (!keyBytes.ok())
        return E_OUTOFMEMORY;
    memcpy(keyBytes.get(), plain.get(), keyLength);
    plain.Reset();
    KeyObjectRef created;
    hr = CreateKeyObject(keyClass, keyType, keyLength, keyBytes.get(), created.out());
    if (FAILED(hr))
        return hr;
    keyBytes.Release(); // the object owns them now
    StirWithKeyObject(created.get());
    *handle = created->handle;
    return S_OK;
}

HRESULT CryptRsaEncrypt(uint32_t mechanism, uint64_t publicKey, uint32_t blockType,
                        const uint8_t* input, uint32_t inputLength, uint8_t* output,
                        uint32_t capacity) {
    if (!input || inputLength == 0 || !output || capacity == 0)
        return E_INVALIDARG;
    const uint32_t mode = CryptoMechanismMode(mechanism);
    if (mode == CRYPTO_MODE_RSA_PKCS1V15 && !ValidBlockType(blockType))
        return E_INVALIDARG;
    const uint32_t algorithm = MechanismAlgorithm(mechanism);
    const RsaDescriptor* rsa = GetRsaDescriptor(algorithm);
    if (!rsa)
        return E_VQ_CRYPTO_MECH_INVALID;
    SaveSeedOnExit saveSeed;
    KeyObjectRef key;
    HRESULT hr = LookupRsaKey(publicKey, algorithm, kKeyTypePublicAsym, &key);
    if (FAILED(hr))
        return hr;
    const uint32_t k = RsaGetModulusLength(RsaOf(key));
    if (capacity < k)
        return E_TOO_SMALL;
    if (mode == CRYPTO_MODE_RSA_RAW) {
        if (inputLength != k)
            return E_FAIL;
        const CryptoResult result = rsa->publicOperation(RsaOf(key), input, output);
        hr = result == CryptoResult::OK ? S_OK : Failed(result);
    } else {
        hr = Encipher(mode, blockType, RsaOf(key), input, inputLength, output, capacity);
    }
    if (SUCCEEDED(hr))
        StirWithKeyObject(key.get());
    return hr;
}

HRESULT CryptRsaDecrypt(uint32_t mechanism, uint64_t privateKey, uint32_t blockType,
                        const uint8_t* input, uint32_t inputLength, uint8_t* output,
                        uint32_t* length) {
    if (!input || inputLength == 0 || !output || !length || *length == 0)
        return E_INVALIDARG;
    const uint32_t mode = CryptoMechanismMode(mechanism);
    if (mode == CRYPTO_MODE_RSA_PKCS1V15 && !ValidBlockType(blockType))
        return E_INVALIDARG;
    const uint32_t algorithm = MechanismAlgorithm(mechanism);
    if (!GetRsaDescriptor(algorithm))
        return E_VQ_CRYPTO_MECH_INVALID;
    SaveSeedOnExit saveSeed;
    KeyObjectRef key;
    HRESULT hr = LookupRsaKey(privateKey, algorithm, kKeyTypePrivateAsym, &key);
    if (FAILED(hr))
        return hr;
    const uint32_t k = RsaGetModulusLength(RsaOf(key));
    if (*length < k)
        return E_TOO_SMALL;
    if (!KnownDecipherMode(mode))
        return E_VQ_CRYPTO_MECH_INVALID;
    // The caller's buffer sees only a successful result: a failed padding
    // check must not leave part of a deciphered block behind.
    WipedBuffer plain(k);
    if (!plain.ok())
        return E_OUTOFMEMORY;
    uint32_t plainLength = k;
    hr = Decipher(mode, blockType, RsaOf(key), input, inputLength, plain.get(), &plainLength);
    if (FAILED(hr))
        return hr == E_OUTOFMEMORY ? hr : E_FAIL;
    memcpy(output, plain.get(), plainLength);
    *length = plainLength;
    StirWithKeyObject(key.get());
    return S_OK;
}
