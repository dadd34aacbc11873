// The entries of the function table that bring keys into the registry and
// take them out in protected form: import of secret bytes and of RSA public
// keys, random key generation (with an IV and a copy of the key on request),
// and wrapping and unwrapping under a secret key.
//
// Two rules hold for every wrap: a key never wraps itself, and the RC4 mode,
// whose keystream starts afresh on every call and takes no IV, wraps nothing
// (two keys wrapped under one RC4 key would give away their XOR, and one
// known key the other). Stored RC4 wrappings still unwrap.
//
// An unwrap that fails on the deciphered bytes (padding, the key-wrap check,
// the form of a password, the expected length, an asymmetric key that does
// not parse) answers E_FAIL whatever the reason, so that the answer tells
// nothing about the plaintext of a forged blob.
#include "crypto/cryptofunctions.h"
#include "crypto/internal/dh.h"
#include "crypto/internal/keywrap.h"
#include "crypto/internal/symentries.h"
#include "crypto/modes.h"
#include "crypto/rsa.h"

using namespace symentry;

namespace {

// Optional parameters passed between the module's internal steps.
struct AttributeRecord {
    uint32_t id;
    uint32_t type; // 1 and 2: a 32-bit number; 3: a byte string
    union {
        uint32_t number;
        struct {
            const void* bytes;
            uint32_t length;
        } buffer;
    } value;
};

constexpr uint32_t kAttributeBytes = 3;

constexpr uint32_t kAttrModulus = 3;
constexpr uint32_t kAttrPublicExponent = 4;
constexpr uint32_t kAttrRsaPublicDer = 5;
constexpr uint32_t kAttrRsaPrivateDer = 6;
constexpr uint32_t kAttrDhPublic = 8;
constexpr uint32_t kAttrDhPrivate = 9;
constexpr uint32_t kAttrIv = 10;

constexpr uint32_t kAsymPublicTypeWord = 0x4100;
constexpr uint32_t kAsymPrivateTypeWord = 0x4200;

// The answer of an unwrap that fails on what it deciphered.
constexpr HRESULT kUnwrapFailed = E_FAIL;

AttributeRecord BytesAttribute(uint32_t id, const void* bytes, uint32_t length) {
    AttributeRecord record{};
    record.id = id;
    record.type = kAttributeBytes;
    record.value.buffer.bytes = bytes;
    record.value.buffer.length = length;
    return record;
}

HRESULT GetAttributeBuffer(const AttributeRecord* records, uint32_t count, uint32_t id,
                           const void** bytes, uint32_t* length) {
    for (uint32_t i = 0; records && i < count; ++i) {
        if (records[i].id == id && records[i].type == kAttributeBytes) {
            *bytes = records[i].value.buffer.bytes;
            *length = records[i].value.buffer.length;
            return S_OK;
        }
    }
    return E_NOTFOUND;
}

// Hands a registered object's handle to the caller and drops the creator's
// reference.
void Deliver(KeyObject* object, uint64_t* handle) {
    StirWithKeyObject(object);
    *handle = object->handle;
    ReleaseKeyObject(object);
}

// ---- Asymmetric import ----

HRESULT ImportAsymKey(uint32_t keyType, const AttributeRecord* records, uint32_t count,
                      uint64_t* handle) {
    if (!handle)
        return E_INVALIDARG;
    const uint32_t typeWord = keyType >> 16;
    if (typeWord != kAsymPublicTypeWord && typeWord != kAsymPrivateTypeWord)
        return E_VQ_CRYPTO_KEYTYPE_INVALID;
    const AsymKeyClass* keyClass = GetAsymKeyClass(KeyTypeAlgorithm(keyType));
    if (!keyClass)
        return E_VQ_CRYPTO_KEYTYPE_INVALID;

    const void* data = nullptr;
    uint32_t size = 0;
    uint32_t importKind = 0;
    RsaPublicComponents components{};
    HRESULT hr;
    switch (keyType) {
    case CRYPTO_KEYTYPE_RSA_PUB:
    case CRYPTO_KEYTYPE_RSA_PRIV: {
        const uint32_t derId =
            keyType == CRYPTO_KEYTYPE_RSA_PUB ? kAttrRsaPublicDer : kAttrRsaPrivateDer;
        if (SUCCEEDED(GetAttributeBuffer(records, count, derId, &data, &size))) {
            importKind =
                keyType == CRYPTO_KEYTYPE_RSA_PUB ? RSA_IMPORT_PUBLIC_DER : RSA_IMPORT_PRIVATE_DER;
            break;
        }
        const void* modulus = nullptr;
        const void* exponent = nullptr;
        hr = GetAttributeBuffer(records, count, kAttrModulus, &modulus, &components.modulusLength);
        if (SUCCEEDED(hr))
            hr = GetAttributeBuffer(records, count, kAttrPublicExponent, &exponent,
                                    &components.exponentLength);
        if (FAILED(hr))
            return hr;
        components.modulus = static_cast<const uint8_t*>(modulus);
        components.publicExponent = static_cast<const uint8_t*>(exponent);
        data = &components;
        size = sizeof components;
        importKind = RSA_IMPORT_COMPONENTS;
        break;
    }
    case CRYPTO_KEYTYPE_DH_PUB:
        hr = GetAttributeBuffer(records, count, kAttrDhPublic, &data, &size);
        if (FAILED(hr))
            return hr;
        importKind = DH_IMPORT_PUBLIC_DER;
        break;
    case CRYPTO_KEYTYPE_DH_PRIV:
        hr = GetAttributeBuffer(records, count, kAttrDhPrivate, &data, &size);
        if (FAILED(hr))
            return hr;
        importKind = DH_IMPORT_PRIVATE_DER;
        break;
    default:
        return E_VQ_CRYPTO_KEYTYPE_INVALID;
    }

    SaveSeedOnExit saveSeed;
    void* key = nullptr;
    if (keyClass->importKey(nullptr, &importKind, data, size, &key) != CryptoResult::OK)
        return E_VQ_CRYPTO_KEY_INVALID;
    KeyObject* object = nullptr;
    hr = CreateAsymKeyObject(keyClass, keyType, key, &object);
    if (FAILED(hr)) {
        keyClass->freeKey(key);
        return hr;
    }
    Deliver(object, handle);
    return S_OK;
}

// ---- Wrapping ----

// The bytes a wrap enciphers: the key bytes of a secret or password object
// (a password with its terminating zero unit), or the DER encoding that an
// asymmetric key's class keeps.
HRESULT WrapInput(const KeyObject* key, SecretBuffer* encoding, const uint8_t** input,
                  uint32_t* length) {
    if (!IsAsymKeyType(key->keyType)) {
        *input = key->keyBytes;
        *length = key->keyLength;
        return S_OK;
    }
    const auto* keyClass = static_cast<const AsymKeyClass*>(key->keyClass);
    uint32_t size = 0;
    if (!keyClass || !keyClass->getEncodingLength)
        return E_FAIL;
    CryptoResult result = keyClass->getEncodingLength(key->asymKey, nullptr, &size);
    if (result != CryptoResult::OK || size == 0)
        return result == CryptoResult::OK ? E_FAIL : PrimitiveStatus(result);
    if (!encoding->Allocate(size))
        return E_OUTOFMEMORY;
    result = keyClass->getEncoding(key->asymKey, nullptr, encoding->get(), size);
    if (result != CryptoResult::OK)
        return PrimitiveStatus(result);
    *input = encoding->get();
    *length = size;
    return S_OK;
}

HRESULT GetWrapOutputLength(uint32_t mechanism, const KeyObject* key, uint32_t* needed) {
    uint32_t inputLength = key->keyLength;
    if (IsAsymKeyType(key->keyType)) {
        const auto* keyClass = static_cast<const AsymKeyClass*>(key->keyClass);
        if (!keyClass || !keyClass->getEncodingLength)
            return E_FAIL;
        const CryptoResult result =
            keyClass->getEncodingLength(key->asymKey, nullptr, &inputLength);
        if (result != CryptoResult::OK)
            return PrimitiveStatus(result);
    }
    *needed = CryptGetOutputLength(mechanism, inputLength);
    return S_OK;
}

// ---- Unwrapping ----

// Deciphers a wrapped blob into a new buffer that the caller owns.
HRESULT DecryptToBuffer(uint32_t mechanism, uint64_t key, const uint8_t* input, uint32_t length,
                        const AttributeRecord* ivAttribute, SecretBuffer* plain,
                        uint32_t* plainLength) {
    if (length == 0 || !input || !plain || !plainLength)
        return E_INVALIDARG;
    const CipherDescriptor* cipher = nullptr;
    HRESULT hr = GetCipherDescriptor(MechanismAlgorithm(mechanism), &cipher);
    if (FAILED(hr))
        return hr;
    if (!cipher)
        return E_VQ_CRYPTO_MECH_INVALID;
    KeyRef object;
    hr = object.Lookup(key);
    if (FAILED(hr))
        return hr;
    if (!(object->keyType & CRYPTO_KEYTYPE_SYM) ||
        KeyTypeAlgorithm(object->keyType) != MechanismAlgorithm(mechanism))
        return E_VQ_CRYPTO_KEYTYPE_INVALID;

    const uint32_t mode = MechanismMode(mechanism);
    const uint8_t* iv = nullptr;
    uint32_t ivLength = 0;
    if (ivAttribute) {
        iv = static_cast<const uint8_t*>(ivAttribute->value.buffer.bytes);
        ivLength = ivAttribute->value.buffer.length;
    }
    if (ModeTakesIv(mode)) {
        if (ivLength != (cipher->blockSize ? cipher->blockSize() : 0))
            return E_VQ_CRYPTO_IVLEN_INVALID;
        if (!iv)
            return E_INVALIDARG;
    } else if (mode == CRYPTO_MODE_XTS_WRAP) {
        return E_VQ_CRYPTO_MECH_INVALID;
    } else if (ivLength != 0) {
        return E_VQ_CRYPTO_IVLEN_INVALID;
    }

    if (!plain->Allocate(length))
        return E_OUTOFMEMORY;
    uint32_t written = length;
    if (mode == CRYPTO_MODE_KWP) {
        const CryptoResult result =
            KeyUnwrapPad(nullptr, cipher, object->schedule, input, length, plain->get(), &written);
        hr = result == CryptoResult::OK ? S_OK : PrimitiveStatus(result);
    } else {
        hr = DecryptDispatch(mode, cipher, object->schedule, input, length, iv, ivLength,
                             plain->get(), &written);
    }
    if (FAILED(hr)) {
        plain->Reset();
        return hr;
    }
    *plainLength = written;
    return S_OK;
}

HRESULT UnwrapSecretKey(uint32_t mechanism, uint64_t key, const uint8_t* input, uint32_t length,
                        const AttributeRecord* ivAttribute, uint32_t keyType,
                        uint32_t expectedLength, uint64_t* handle) {
    if (length == 0 || !input)
        return E_INVALIDARG;
    const SymKeyClass* keyClass = nullptr;
    if (keyType & CRYPTO_KEYTYPE_SYM) {
        const HRESULT hr = GetSymKeyClass(KeyTypeAlgorithm(keyType), &keyClass);
        if (FAILED(hr))
            return hr;
    } else if (!IsPasswordKey(keyType)) {
        return E_VQ_CRYPTO_KEYTYPE_INVALID;
    }

    SecretBuffer plain;
    uint32_t plainLength = 0;
    HRESULT hr = DecryptToBuffer(mechanism, key, input, length, ivAttribute, &plain, &plainLength);
    if (FAILED(hr))
        return hr;
    // From here every refusal depends on the plaintext: one answer for all.
    if (IsPasswordKey(keyType)) {
        const uint8_t* bytes = plain.get();
        if (plainLength == 0 || plainLength % 2 != 0 || bytes[plainLength - 2] != 0 ||
            bytes[plainLength - 1] != 0)
            return kUnwrapFailed;
    }
    if (expectedLength != 0 && expectedLength != plainLength)
        return kUnwrapFailed;
    KeyObject* object = nullptr;
    hr = CreateKeyObject(keyClass, keyType, plainLength, plain.get(), &object);
    if (FAILED(hr))
        return hr == E_OUTOFMEMORY || hr == E_NOT_INITIALIZED ? hr : kUnwrapFailed;
    // The object owns the buffer now and wipes only its key length of it.
    if (plain.size() > plainLength)
        WipeBuffer(plain.get() + plainLength, plain.size() - plainLength);
    plain.Release();
    Deliver(object, handle);
    return S_OK;
}

HRESULT UnwrapAsymKey(uint32_t algorithm, uint32_t mechanism, uint64_t key, const uint8_t* input,
                      uint32_t length, const AttributeRecord* ivAttribute, uint32_t expectedLength,
                      uint64_t* publicHandle, uint64_t* privateHandle) {
    if (length == 0 || !input)
        return E_INVALIDARG;
    const AsymKeyClass* keyClass = GetAsymKeyClass(algorithm);
    if (!keyClass)
        return E_VQ_CRYPTO_KEYTYPE_INVALID;
    SecretBuffer plain;
    uint32_t plainLength = 0;
    HRESULT hr = DecryptToBuffer(mechanism, key, input, length, ivAttribute, &plain, &plainLength);
    if (FAILED(hr))
        return hr;

    struct Wanted {
        uint64_t* handle;
        uint32_t importKind; // the same numbers for RSA and Diffie-Hellman
        uint32_t keyType;
    };
    const Wanted wanted[] = {
        {publicHandle, RSA_IMPORT_PUBLIC_FROM_PRIVATE,
         algorithm | CRYPTO_KEYTYPE_ASYM | CRYPTO_KEYFLAG_PUBLIC},
        {privateHandle, RSA_IMPORT_PRIVATE_DER,
         algorithm | CRYPTO_KEYTYPE_ASYM | CRYPTO_KEYFLAG_PRIVATE},
    };
    for (const Wanted& w : wanted) {
        if (!w.handle)
            continue;
        uint32_t kind = w.importKind;
        void* imported = nullptr;
        if (keyClass->importKey(nullptr, &kind, plain.get(), plainLength, &imported) !=
            CryptoResult::OK)
            return kUnwrapFailed;
        if (expectedLength != 0 &&
            (!keyClass->modulusLength || keyClass->modulusLength(imported) != expectedLength)) {
            keyClass->freeKey(imported);
            return kUnwrapFailed;
        }
        KeyObject* object = nullptr;
        hr = CreateAsymKeyObject(keyClass, w.keyType, imported, &object);
        if (FAILED(hr)) {
            keyClass->freeKey(imported);
            return hr;
        }
        Deliver(object, w.handle);
    }
    return S_OK;
}

} // namespace

// ---- Entries ----

HRESULT CryptImportKey(uint32_t keyType, const uint8_t* key, uint32_t length, uint64_t* handle) {
    if (!key || !handle)
        return E_INVALIDARG;
    SaveSeedOnExit saveSeed;
    const SymKeyClass* keyClass = nullptr;
    HRESULT hr = GetSymKeyClass(KeyTypeAlgorithm(keyType), &keyClass);
    if (FAILED(hr))
        return hr;
    if (length == 0)
        return E_INVALIDARG;
    SecretBuffer copy;
    if (!copy.Allocate(length))
        return E_OUTOFMEMORY;
    memcpy(copy.get(), key, length);
    KeyObject* object = nullptr;
    hr = CreateKeyObject(keyClass, keyType, length, copy.get(), &object);
    if (FAILED(hr))
        return hr;
    copy.Release();
    Deliver(object, handle);
    return S_OK;
}

HRESULT CryptGenerateKeyEx(uint32_t keyType, uint32_t keyLength, uint32_t /*flag*/,
                           uint64_t* handle, uint8_t* iv, uint32_t ivLength, uint8_t* keyCopy) {
    if (keyLength == 0 || !handle)
        return E_INVALIDARG;
    SaveSeedOnExit saveSeed;
    const SymKeyClass* keyClass = nullptr;
    HRESULT hr = GetSymKeyClass(KeyTypeAlgorithm(keyType), &keyClass);
    if (FAILED(hr))
        return hr;
    hr = ValidateKeyLength(keyType, keyLength);
    if (FAILED(hr))
        return hr;
    if (ivLength != 0) {
        if (keyType & CRYPTO_KEYFLAG_DOUBLE)
            return E_VQ_CRYPTO_IVLEN_INVALID;
        const CipherDescriptor* cipher = nullptr;
        hr = GetCipherDescriptor(KeyTypeAlgorithm(keyType), &cipher);
        if (FAILED(hr))
            return hr;
        if (!cipher || !cipher->blockSize || ivLength != cipher->blockSize())
            return E_VQ_CRYPTO_IVLEN_INVALID;
        if (!iv)
            return E_INVALIDARG;
    }
    SecretBuffer bytes;
    if (!bytes.Allocate(keyLength))
        return E_OUTOFMEMORY;
    const RandomService* random = GetRandomService();
    if (!random)
        return kNoRandomService;
    if (iv && ivLength != 0) {
        hr = random->generate(ivLength, iv);
        if (FAILED(hr))
            return hr;
    }
    hr = random->generate(keyLength, bytes.get());
    if (FAILED(hr))
        return hr;
    KeyObject* object = nullptr;
    hr = CreateKeyObject(keyClass, keyType, keyLength, bytes.get(), &object);
    if (FAILED(hr))
        return hr;
    bytes.Release();
    if (keyCopy)
        memcpy(keyCopy, object->keyBytes, keyLength);
    Deliver(object, handle);
    return S_OK;
}

HRESULT CryptGenerateKey(uint32_t keyType, uint32_t keyLength, uint64_t* handle) {
    return CryptGenerateKeyEx(keyType, keyLength, 1, handle, nullptr, 0, nullptr);
}

HRESULT CryptGenerateKeyWithIv(uint32_t keyType, uint32_t keyLength, uint64_t* handle, uint8_t* iv,
                               uint32_t ivLength) {
    return CryptGenerateKeyEx(keyType, keyLength, 1, handle, iv, ivLength, nullptr);
}

HRESULT CryptGenerateKeyAndCopy(uint32_t keyType, uint32_t keyLength, uint64_t* handle, uint8_t* iv,
                                uint32_t ivLength, uint8_t* keyCopy) {
    return CryptGenerateKeyEx(keyType, keyLength, 1, handle, iv, ivLength, keyCopy);
}

HRESULT CryptGenerateKeyAndCopyAlt(uint32_t keyType, uint32_t keyLength, uint64_t* handle,
                                   uint8_t* iv, uint32_t ivLength, uint8_t* keyCopy) {
    return CryptGenerateKeyEx(keyType, keyLength, 0, handle, iv, ivLength, keyCopy);
}

HRESULT CryptImportRsaPublicKey(uint32_t keyType, const uint8_t* modulus, uint32_t modulusLength,
                                const uint8_t* exponent, uint32_t exponentLength,
                                uint64_t* handle) {
    if (!modulus || modulusLength == 0 || !exponent || exponentLength == 0 || !handle)
        return E_INVALIDARG;
    const AttributeRecord records[] = {
        BytesAttribute(kAttrModulus, modulus, modulusLength),
        BytesAttribute(kAttrPublicExponent, exponent, exponentLength),
    };
    return ImportAsymKey(keyType, records, 2, handle);
}

HRESULT CryptWrapKey(uint32_t mechanism, uint64_t wrappingKey, uint64_t keyToWrap,
                     uint32_t generateIv, uint8_t* iv, uint32_t ivLength, uint8_t* output,
                     uint32_t* length) {
    if (!output || !length)
        return E_INVALIDARG;
    SaveSeedOnExit saveSeed;
    const CipherDescriptor* cipher = nullptr;
    HRESULT hr = GetCipherDescriptor(MechanismAlgorithm(mechanism), &cipher);
    if (FAILED(hr))
        return hr;
    if (!cipher)
        return E_VQ_CRYPTO_MECH_INVALID;
    KeyRef wrapper;
    hr = wrapper.Lookup(wrappingKey);
    if (FAILED(hr))
        return hr;
    if (KeyTypeAlgorithm(wrapper->keyType) != MechanismAlgorithm(mechanism))
        return E_VQ_CRYPTO_KEYTYPE_INVALID;
    KeyRef wrapped;
    hr = wrapped.Lookup(keyToWrap);
    if (FAILED(hr))
        return hr;
    if (!(wrapped->keyType & (CRYPTO_KEYTYPE_SYM | CRYPTO_KEYTYPE_PWD | CRYPTO_KEYTYPE_ASYM)))
        return E_VQ_CRYPTO_KEYTYPE_INVALID;
    // A key enciphered under itself protects nothing.
    if (wrapped.get() == wrapper.get())
        return E_VQ_CRYPTO_KEYTYPE_INVALID;

    const uint32_t mode = MechanismMode(mechanism);
    uint32_t needed = 0;
    hr = GetWrapOutputLength(mechanism, wrapped.get(), &needed);
    if (FAILED(hr))
        return hr;
    if (*length < needed)
        return E_TOO_SMALL;
    if (ModeTakesIv(mode)) {
        if (ivLength != (cipher->blockSize ? cipher->blockSize() : 0))
            return E_VQ_CRYPTO_IVLEN_INVALID;
        if (!iv)
            return E_INVALIDARG;
        if (generateIv) {
            hr = CryptGenerateRandom(iv, ivLength);
            if (FAILED(hr))
                return hr;
        }
    } else if (mode == CRYPTO_MODE_XTS_WRAP || mode == CRYPTO_MODE_STREAM) {
        return E_VQ_CRYPTO_MECH_INVALID;
    } else if (ivLength != 0) {
        return E_VQ_CRYPTO_IVLEN_INVALID;
    }

    SecretBuffer encoding;
    const uint8_t* input = nullptr;
    uint32_t inputLength = 0;
    hr = WrapInput(wrapped.get(), &encoding, &input, &inputLength);
    if (FAILED(hr))
        return hr;
    uint32_t written = needed;
    if (mode == CRYPTO_MODE_KWP) {
        const CryptoResult result =
            KeyWrapPad(cipher, wrapper->schedule, input, inputLength, output, &written);
        if (result != CryptoResult::OK)
            return PrimitiveStatus(result);
    } else {
        hr = EncryptDispatch(mode, cipher, wrapper->schedule, input, inputLength, iv, ivLength,
                             output, &written);
        if (FAILED(hr))
            return hr;
    }
    StirWithKeyObject(wrapper.get());
    *length = written;
    return S_OK;
}

HRESULT CryptUnwrapKey(uint32_t mechanism, uint64_t wrappingKey, const uint8_t* wrapped,
                       uint32_t wrappedLength, const uint8_t* iv, uint32_t ivLength,
                       uint32_t keyType, uint32_t expectedKeyLength, uint64_t* handle) {
    if (!handle)
        return E_INVALIDARG;
    SaveSeedOnExit saveSeed;
    AttributeRecord ivRecord = BytesAttribute(kAttrIv, iv, ivLength);
    const AttributeRecord* ivAttribute = iv && ivLength ? &ivRecord : nullptr;
    if (!IsAsymKeyType(keyType))
        return UnwrapSecretKey(mechanism, wrappingKey, wrapped, wrappedLength, ivAttribute, keyType,
                               expectedKeyLength, handle);
    switch (keyType) {
    case CRYPTO_KEYTYPE_RSA_PUB:
    case CRYPTO_KEYTYPE_DH_PUB:
        return UnwrapAsymKey(KeyTypeAlgorithm(keyType), mechanism, wrappingKey, wrapped,
                             wrappedLength, ivAttribute, expectedKeyLength, handle, nullptr);
    case CRYPTO_KEYTYPE_RSA_PRIV:
    case CRYPTO_KEYTYPE_DH_PRIV:
        return UnwrapAsymKey(KeyTypeAlgorithm(keyType), mechanism, wrappingKey, wrapped,
                             wrappedLength, ivAttribute, expectedKeyLength, nullptr, handle);
    default:
        return E_VQ_CRYPTO_KEYTYPE_INVALID;
    }
}
