// Password objects and the derivations from them. A password enters the
// module once, as UTF-16 text in machine byte order with one zero unit
// appended, and is used from then on by handle. How its bytes are presented
// to each derivation is part of every stored wrapping:
// - the PKCS#12 derivation (ID bytes 1, 2, 3) takes big-endian UTF-16 with the
//   two-byte zero terminator (the BMPString form of PKCS#12);
// - PBKDF2 takes the UTF-8 encoding of the text with its terminator, so the
//   byte string ends in one zero byte.
// Every converted copy, derived key and MAC key is wiped before it is freed.
#include "crypto/cryptofunctions.h"
#include "crypto/hmac.h"
#include "crypto/internal/symentries.h"
#include "crypto/kdf.h"
#include "runtime/strings.h"

using namespace symentry;

namespace {

// Turns caller text into password key objects, and derives raw bytes, MAC values and symmetric key
// objects from them by handle. The three derivation entries look up the password object and check
// that it is a password key. They convert its stored UTF-16 into the byte form the chosen mode
// needs (byte-swapped for the PKCS#12 modes, UTF-8 for PBKDF2) and run the primitive through
// PbeDerive or Pbkdf2. They stir with the object only after success. Every public entry holds a
// SaveSeedOnExit for its whole run. The three constants are the PKCS#12 ID bytes for key material,
// IV and MAC key.
constexpr int32_t kIdKeyMaterial = 1;
constexpr int32_t kIdIv = 2;
constexpr int32_t kIdMacKey = 3;

// The password in the byte form of the PKCS#12 derivation.
HRESULT BigEndianPassword(const KeyObject* password, SecretBuffer* copy) {
    // The copy has the same length as the stored bytes, terminator included, so the swapped form
    // keeps its two trailing zero bytes.
    if (!copy->Allocate(password->keyLength))
        return E_OUTOFMEMORY;
    // keyLength is always even because creation stores 2*(units+1) bytes. For example, three
    // characters plus the terminator are 8 bytes, so 4 units are swapped.
    SwapBytes16(password->keyBytes, password->keyLength / 2, copy->get());
    return S_OK;
}

// The password in the byte form of PBKDF2.
HRESULT Utf8Password(const KeyObject* password, SecretBuffer* copy) {
    const auto* units = reinterpret_cast<const uint16_t*>(password->keyBytes);
    size_t needed = 0;
    // Two passes: this one measures the output and the second converts into a buffer of exactly
    // that size.
    HRESULT hr = Utf16ToUtf8Length(units, password->keyLength, &needed);
    if (FAILED(hr))
        return hr;
    // An empty result is rejected. Allocate takes a uint32_t, so a larger length would be cut
    // short.
    if (needed == 0 || needed > 0xFFFFFFFFu)
        return E_INVALID_DATA;
    if (!copy->Allocate(static_cast<uint32_t>(needed)))
        return E_OUTOFMEMORY;
    size_t capacity = needed;
    hr = Utf16ToUtf8(units, password->keyLength, reinterpret_cast<char*>(copy->get()), &capacity);
    if (FAILED(hr))
        return hr;
    // If the second pass writes fewer bytes than the first measured, the result is treated as
    // invalid data rather than as a shorter password.
    return capacity == needed ? S_OK : E_INVALID_DATA;
}

// Fills the parameter block first and derives only if that succeeds. Both steps run with a null
// context, and primitive results are mapped to HRESULTs through PrimitiveStatus.
HRESULT PbeDerive(const SecretBuffer& password, const uint8_t* salt, uint32_t saltLength,
                  uint32_t iterations, int32_t idByte, uint32_t hashId, uint8_t* output,
                  uint32_t outputLength) {
    PbeParams params{};
    const CryptoResult set = SetPbeParams(salt, saltLength, iterations, idByte, hashId, &params);
    if (set != CryptoResult::OK)
        return PrimitiveStatus(set);
    return PrimitiveStatus(
        DerivePbeKey(nullptr, &params, password.get(), password.size(), output, outputLength));
}

// Same shape as PbeDerive, but PBKDF2 takes no ID byte.
HRESULT Pbkdf2(const SecretBuffer& password, const uint8_t* salt, uint32_t saltLength,
               uint32_t iterations, uint32_t hashId, uint8_t* output, uint32_t outputLength) {
    Pbkdf2Params params{};
    const CryptoResult set = SetPbkdf2Params(salt, saltLength, iterations, hashId, &params);
    if (set != CryptoResult::OK)
        return PrimitiveStatus(set);
    return PrimitiveStatus(
        Pbkdf2Derive(nullptr, &params, password.get(), password.size(), output, outputLength));
}

// A failed lookup passes its own error through. A handle that resolves to a non-password key gives
// E_VQ_CRYPTO_KEYTYPE_INVALID.
HRESULT LookupPassword(uint64_t handle, KeyRef* object) {
    const HRESULT hr = object->Lookup(handle);
    if (FAILED(hr))
        return hr;
    return IsPasswordKey((*object)->keyType) ? S_OK : E_VQ_CRYPTO_KEYTYPE_INVALID;
}

} // namespace

HRESULT CryptCreatePasswordObject(const WORD* text, uint32_t units, uint64_t* handle) {
    // The bound keeps the length in range: 0x7FFFFFFE units give 2*(0x7FFFFFFE+1) = 0xFFFFFFFE
    // bytes. Null text is allowed only with zero units, and it yields a 2-byte object that holds
    // just the terminator.
    if ((!text && units != 0) || !handle || units > 0x7FFFFFFEu)
        return E_INVALIDARG;
    SaveSeedOnExit saveSeed;
    const uint32_t length = 2 * (units + 1);
    SecretBuffer copy;
    if (!copy.Allocate(length))
        return E_OUTOFMEMORY;
    if (units != 0)
        memcpy(copy.get(), text, 2 * size_t(units));
    // The terminator is written here and not taken from the caller, so every stored password ends
    // in one zero unit.
    copy.get()[length - 2] = 0;
    copy.get()[length - 1] = 0;
    KeyObject* object = nullptr;
    const HRESULT hr = CreateKeyObject(nullptr, CRYPTO_KEYTYPE_PWD, length, copy.get(), &object);
    if (FAILED(hr))
        return hr;
    // Reached only after CreateKeyObject has succeeded with the copy's bytes.
    copy.Release();
    StirWithKeyObject(object);
    *handle = object->handle;
    // The handle is read before this function drops its reference to the object.
    ReleaseKeyObject(object);
    return S_OK;
}

HRESULT CryptDeriveBytesFromPassword(uint32_t mechanism, uint64_t password, const uint8_t* salt,
                                     uint32_t saltLength, uint32_t iterations, uint8_t* output,
                                     uint32_t outputLength) {
    if (!salt && saltLength != 0)
        return E_INVALIDARG;
    SaveSeedOnExit saveSeed;
    KeyRef object;
    HRESULT hr = LookupPassword(password, &object);
    if (FAILED(hr))
        return hr;
    // The mechanism is checked after the lookup, so a bad handle is reported before a bad
    // mechanism.
    if (mechanism < 0x10000u)
        return E_VQ_CRYPTO_MECH_INVALID;
    const uint32_t hashId = MechanismAlgorithm(mechanism);
    SecretBuffer converted;
    switch (MechanismMode(mechanism)) {
    case CRYPTO_MODE_PBA:
    case CRYPTO_MODE_PBE:
        hr = BigEndianPassword(object.get(), &converted);
        if (FAILED(hr))
            return hr;
        // PBA asks for the MAC-key ID byte and PBE for the key-material ID byte. Both use the same
        // swapped password.
        hr = PbeDerive(converted, salt, saltLength, iterations,
                       MechanismMode(mechanism) == CRYPTO_MODE_PBA ? kIdMacKey : kIdKeyMaterial,
                       hashId, output, outputLength);
        break;
    case CRYPTO_MODE_PBKDF2:
        hr = Utf8Password(object.get(), &converted);
        if (FAILED(hr))
            return hr;
        hr = Pbkdf2(converted, salt, saltLength, iterations, hashId, output, outputLength);
        break;
    default:
        return E_VQ_CRYPTO_MECH_INVALID;
    }
    if (FAILED(hr))
        return hr;
    // Only successful derivations reach the stir. Every failure returns earlier.
    StirWithKeyObject(object.get());
    return S_OK;
}

HRESULT CryptPasswordMac(uint32_t mechanism, uint64_t password, const uint8_t* salt,
                         uint32_t saltLength, uint32_t iterations, const uint8_t* data,
                         uint32_t dataLength, uint8_t* mac, uint32_t macLength) {
    if ((!salt && saltLength != 0) || (!data && dataLength != 0) || !mac)
        return E_INVALIDARG;
    SaveSeedOnExit saveSeed;
    // Unlike CryptDeriveBytesFromPassword, the mode is checked before the lookup, so a wrong
    // mechanism is reported ahead of a bad handle.
    if (MechanismMode(mechanism) != CRYPTO_MODE_PBA_HMAC)
        return E_VQ_CRYPTO_MECH_INVALID;
    KeyRef object;
    HRESULT hr = LookupPassword(password, &object);
    if (FAILED(hr))
        return hr;
    SecretBuffer converted;
    hr = BigEndianPassword(object.get(), &converted);
    if (FAILED(hr))
        return hr;
    const uint32_t hashId = MechanismAlgorithm(mechanism);
    const HashDescriptor* hash = GetHashDescriptor(hashId);
    if (!hash || !hash->digestSize)
        return E_VQ_CRYPTO_MECH_INVALID;
    const uint32_t d = hash->digestSize();
    // The MAC must be exactly one digest long. For a 32-byte digest, macLength must be 32.
    if (macLength != d)
        return E_INVALIDARG;
    SecretBuffer macKey;
    if (!macKey.Allocate(d))
        return E_OUTOFMEMORY;
    // The PKCS#12 MAC key has the same length d as the digest.
    hr = PbeDerive(converted, salt, saltLength, iterations, kIdMacKey, hashId, macKey.get(), d);
    if (FAILED(hr))
        return hr;
    const CryptoResult computed =
        ComputeHmacById(nullptr, hashId, macKey.get(), d, data, dataLength, mac);
    if (computed != CryptoResult::OK)
        return PrimitiveStatus(computed);
    StirWithKeyObject(object.get());
    return S_OK;
}

HRESULT CryptDeriveKeyFromPassword(uint32_t mechanism, uint64_t password, const uint8_t* salt,
                                   uint32_t saltLength, uint32_t iterations, uint32_t keyType,
                                   uint32_t keyLength, uint64_t* handle, uint8_t* iv,
                                   uint32_t ivLength) {
    if (!handle || (!salt && saltLength != 0))
        return E_INVALIDARG;
    SaveSeedOnExit saveSeed;
    const SymKeyClass* keyClass = nullptr;
    // The key class is resolved first, so an unknown algorithm in keyType fails before the
    // password handle is looked up.
    HRESULT hr = GetSymKeyClass(KeyTypeAlgorithm(keyType), &keyClass);
    if (FAILED(hr))
        return hr;
    KeyRef object;
    // The lookup is done directly here. The password type and the target key type are then checked
    // together, and both give the same error.
    hr = object.Lookup(password);
    if (FAILED(hr))
        return hr;
    if (!IsPasswordKey(object->keyType) || !IsPlainSecretKey(keyType))
        return E_VQ_CRYPTO_KEYTYPE_INVALID;
    hr = ValidateKeyLength(keyType, keyLength);
    if (FAILED(hr))
        return hr;
    // A zero ivLength means no IV is wanted, and iv may then be null. Otherwise the IV must be
    // exactly one cipher block long.
    if (ivLength != 0) {
        if (!iv)
            return E_INVALIDARG;
        const CipherDescriptor* cipher = nullptr;
        hr = GetCipherDescriptor(KeyTypeAlgorithm(keyType), &cipher);
        if (FAILED(hr))
            return hr;
        if (!cipher || !cipher->blockSize || ivLength != cipher->blockSize())
            return E_VQ_CRYPTO_IVLEN_INVALID;
    }
    const uint32_t mode = MechanismMode(mechanism);
    if (mode != CRYPTO_MODE_PBE && mode != CRYPTO_MODE_PBKDF2)
        return E_VQ_CRYPTO_MECH_INVALID;
    const uint32_t hashId = MechanismAlgorithm(mechanism);

    SecretBuffer key;
    SecretBuffer converted;
    // PBE makes two independent derivations over the same salt and count, told apart only by ID
    // byte. The IV goes straight into the caller's buffer.
    if (mode == CRYPTO_MODE_PBE) {
        if (!key.Allocate(keyLength))
            return E_OUTOFMEMORY;
        hr = BigEndianPassword(object.get(), &converted);
        if (SUCCEEDED(hr))
            hr = PbeDerive(converted, salt, saltLength, iterations, kIdKeyMaterial, hashId,
                           key.get(), keyLength);
        if (SUCCEEDED(hr) && ivLength != 0)
            hr = PbeDerive(converted, salt, saltLength, iterations, kIdIv, hashId, iv, ivLength);
    } else {
        // One PBKDF2 output: the key, then the IV.
        SecretBuffer material;
        // The sum is taken in 64 bits so that keyLength + ivLength cannot wrap before it is
        // compared.
        if (uint64_t(keyLength) + ivLength > 0xFFFFFFFFu)
            return E_INVALIDARG;
        if (!material.Allocate(keyLength + ivLength) || !key.Allocate(keyLength))
            return E_OUTOFMEMORY;
        hr = Utf8Password(object.get(), &converted);
        if (SUCCEEDED(hr))
            hr = Pbkdf2(converted, salt, saltLength, iterations, hashId, material.get(),
                        material.size());
        if (SUCCEEDED(hr)) {
            // A single output is split in two. With keyLength 16 and ivLength 16, the 32 derived
            // bytes give bytes 0–15 as the key and bytes 16–31 as the IV.
            memcpy(key.get(), material.get(), keyLength);
            if (ivLength != 0)
                memcpy(iv, material.get() + keyLength, ivLength);
        }
    }
    if (FAILED(hr))
        return hr;

    KeyObject* created = nullptr;
    // Only the keyLength key bytes enter the new object. The IV stays solely with the caller.
    hr = CreateKeyObject(keyClass, keyType, keyLength, key.get(), &created);
    if (FAILED(hr))
        return hr;
    key.Release();
    StirWithKeyObject(created);
    *handle = created->handle;
    // As in CryptCreatePasswordObject, the handle has already been copied out before the local
    // reference is released.
    ReleaseKeyObject(created);
    return S_OK;
}
