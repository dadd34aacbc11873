// The one-buffer encryption entries of the function table: block size, output
// length, encrypt and decrypt in the confidentiality modes, and GCM. No cipher
// state lives between calls; a client that enciphers in pieces passes the IV
// of each piece.
#include "crypto/internal/symentries.h"

#include "crypto/cryptofunctions.h"
#include "crypto/internal/gcm.h"
#include "crypto/internal/keywrap.h"
#include "crypto/modes.h"

using namespace symentry;

namespace {

// The GCM entries accept any IV of at least this many bytes, but only the first 12 reach the
// primitive. With generateIv set, all ivLength bytes are still filled with random data.
constexpr uint32_t kGcmIvLength = 12;

// The cipher of a mechanism for the one-buffer entries: a block or stream
// cipher, never GCM (which has entries of its own).
HRESULT CipherOfMechanism(uint32_t mechanism, const CipherDescriptor** cipher) {
    // A failed descriptor lookup is passed on with its own status.
    const HRESULT hr = GetCipherDescriptor(MechanismAlgorithm(mechanism), cipher);
    if (FAILED(hr))
        return hr;
    // A success that yields no descriptor also counts as an invalid mechanism, so callers may
    // dereference cipher once this returns S_OK.
    if (!*cipher || ((*cipher)->kind != CRYPTO_KIND_BLOCK_CIPHER &&
                     (*cipher)->kind != CRYPTO_KIND_STREAM_CIPHER))
        return E_VQ_CRYPTO_MECH_INVALID;
    return S_OK;
}

// 0 means no block size is known, either because there is no descriptor or because it has no
// blockSize function. Callers treat 0 as a failure or as an unsupported mechanism.
uint32_t BlockSizeOf(const CipherDescriptor* cipher) {
    return cipher && cipher->blockSize ? cipher->blockSize() : 0;
}

// A plain secret key of the mechanism's algorithm.
HRESULT CheckCipherKey(const KeyObject* key, uint32_t mechanism) {
    // Both tests fail with the same status, so a caller cannot tell a wrong algorithm from a key
    // that is not a plain secret key.
    if (KeyTypeAlgorithm(key->keyType) != MechanismAlgorithm(mechanism) ||
        !IsPlainSecretKey(key->keyType))
        return E_VQ_CRYPTO_KEYTYPE_INVALID;
    return S_OK;
}

// PKCS#7 padding of an empty input is one whole block of padding bytes; the
// padding primitive refuses empty input, so that block is enciphered here.
HRESULT EncryptEmptyPadded(const CipherDescriptor* cipher, void* schedule, const uint8_t* iv,
                           uint32_t ivLength, uint8_t* output, uint32_t* length) {
    // The 128-byte bound matches the stack block below and keeps the pad value within one byte.
    // With a 16-byte block, the block is sixteen bytes of 0x10, enciphered as a single CBC block.
    const uint32_t b = BlockSizeOf(cipher);
    if (b == 0 || b > 128)
        return E_FAIL;
    // The capacity is checked before anything is written, so a short buffer is left untouched.
    if (*length < b)
        return E_TOO_SMALL;
    uint8_t block[128];
    memset(block, static_cast<int>(b), b);
    // This is plain CBC over exactly one block with the caller's IV, and the room given is b, not
    // the caller's capacity.
    const CryptoResult result = CbcEncrypt(cipher, schedule, block, b, iv, ivLength, output, b);
    if (result != CryptoResult::OK)
        return PrimitiveStatus(result);
    *length = b;
    return S_OK;
}

} // namespace

// ---- Dispatchers ----

HRESULT EncryptDispatch(uint32_t mode, const CipherDescriptor* cipher, void* schedule,
                        const uint8_t* input, uint32_t inputLength, const uint8_t* iv,
                        uint32_t ivLength, uint8_t* output, uint32_t* length) {
    // Only length is tested here; CryptEncrypt tests output and input before it calls this.
    if (!length)
        return E_INVALIDARG;
    // Every mode but padding writes exactly the input length; the primitives
    // want exactly that as their output size, whatever the caller's capacity.
    if (mode != CRYPTO_MODE_CBC_PAD && *length < inputLength)
        return E_TOO_SMALL;
    CryptoResult result;
    switch (mode) {
    // The output is longer than the input, so this case checks capacity against the padded length
    // instead of the test above.
    case CRYPTO_MODE_CBC_PAD: {
        if (inputLength == 0)
            return EncryptEmptyPadded(cipher, schedule, iv, ivLength, output, length);
        // The primitive is given exactly the padded length as its room.
        const uint64_t b = BlockSizeOf(cipher);
        if (b == 0)
            return E_FAIL;
        // This always adds between one and b bytes of padding: with b = 16, 20 bytes give 2 blocks
        // (32) and 32 bytes give 3 blocks (48). The 64-bit sum cannot wrap for an input near 2^32.
        const uint64_t padded = b * ((uint64_t(inputLength) + b) / b);
        // *length is at most 0xFFFFFFFF, so passing this test also means the cast below never
        // truncates.
        if (padded > *length)
            return E_TOO_SMALL;
        uint32_t written = static_cast<uint32_t>(padded);
        // written goes in as the room and comes back as the byte count the primitive wrote.
        result =
            CbcPadEncrypt(cipher, schedule, input, inputLength, iv, ivLength, output, &written);
        if (result != CryptoResult::OK)
            return PrimitiveStatus(result);
        *length = written;
        return S_OK;
    }
    case CRYPTO_MODE_CBC_STREAM:
        result = CbcStreamEncrypt(cipher, schedule, input, inputLength, iv, ivLength, output,
                                  inputLength);
        break;
    case CRYPTO_MODE_CBC_CTS:
        result =
            CbcCtsEncrypt(cipher, schedule, input, inputLength, iv, ivLength, output, inputLength);
        break;
    // StreamEncrypt here and EcbEncrypt below take no IV, so iv and ivLength go unused in these
    // cases.
    case CRYPTO_MODE_STREAM:
        result = StreamEncrypt(cipher, schedule, input, inputLength, output, inputLength);
        break;
    case CRYPTO_MODE_CBC:
        result =
            CbcEncrypt(cipher, schedule, input, inputLength, iv, ivLength, output, inputLength);
        break;
    case CRYPTO_MODE_ECB:
        result = EcbEncrypt(cipher, schedule, input, inputLength, output, inputLength);
        break;
    default:
        // GCM needs its tag: only its own entries run it.
        return E_VQ_CRYPTO_MECH_INVALID;
    }
    // On failure *length keeps the caller's capacity; it is updated only after the primitive
    // succeeds.
    if (result != CryptoResult::OK)
        return PrimitiveStatus(result);
    *length = inputLength;
    return S_OK;
}

// Even the padded mode needs room for the whole ciphertext, though its plaintext is shorter,
// because the capacity test below comes before the mode is looked at.
HRESULT DecryptDispatch(uint32_t mode, const CipherDescriptor* cipher, void* schedule,
                        const uint8_t* input, uint32_t inputLength, const uint8_t* iv,
                        uint32_t ivLength, uint8_t* output, uint32_t* length) {
    if (!length)
        return E_INVALIDARG;
    if (*length < inputLength)
        return E_TOO_SMALL;
    CryptoResult result;
    switch (mode) {
    case CRYPTO_MODE_CBC_PAD:
        // Bad padding is E_FAIL like every other failure on the data.
        result = CbcPadDecrypt(cipher, schedule, input, inputLength, iv, ivLength, output, length);
        // The primitive itself writes the plaintext length through length, so this case returns
        // here without the common tail. PrimitiveStatus turns OK into S_OK.
        return PrimitiveStatus(result);
    case CRYPTO_MODE_STREAM:
        result = StreamDecrypt(cipher, schedule, input, inputLength, output, inputLength);
        break;
    case CRYPTO_MODE_CBC_CTS:
        result =
            CbcCtsDecrypt(cipher, schedule, input, inputLength, iv, ivLength, output, inputLength);
        break;
    case CRYPTO_MODE_CBC_STREAM:
        result = CbcStreamDecrypt(cipher, schedule, input, inputLength, iv, ivLength, output,
                                  inputLength);
        break;
    case CRYPTO_MODE_CBC:
        result =
            CbcDecrypt(cipher, schedule, input, inputLength, iv, ivLength, output, inputLength);
        break;
    case CRYPTO_MODE_ECB:
        result = EcbDecrypt(cipher, schedule, input, inputLength, output, inputLength);
        break;
    default:
        // GCM is never deciphered without its tag.
        return E_VQ_CRYPTO_MECH_INVALID;
    }
    if (result != CryptoResult::OK)
        return PrimitiveStatus(result);
    *length = inputLength;
    return S_OK;
}

// ---- Entries ----

uint32_t CryptGetBlockSize(uint32_t mechanism) {
    // Only the algorithm part of the mechanism matters: the mode is ignored and, unlike
    // CipherOfMechanism, the descriptor's kind is not tested. An unknown algorithm gives 0.
    const CipherDescriptor* cipher = nullptr;
    if (FAILED(GetCipherDescriptor(MechanismAlgorithm(mechanism), &cipher)))
        return 0;
    return BlockSizeOf(cipher);
}

uint32_t CryptGetOutputLength(uint32_t mechanism, uint32_t inputLength) {
    const CipherDescriptor* cipher = nullptr;
    // Only block ciphers get a length; a stream cipher mechanism gives 0, like any unknown
    // algorithm or mode.
    if (FAILED(GetCipherDescriptor(MechanismAlgorithm(mechanism), &cipher)) || !cipher ||
        cipher->kind != CRYPTO_KIND_BLOCK_CIPHER)
        return 0;
    const uint64_t b = BlockSizeOf(cipher);
    if (b == 0)
        return 0;
    const uint64_t n = inputLength;
    uint64_t needed;
    switch (MechanismMode(mechanism)) {
    case CRYPTO_MODE_CBC_PAD:
        // A whole extra block is added when the input is already aligned: with b = 16, 0 gives 16,
        // 15 gives 16 and 16 gives 32.
        needed = b * ((n + b) / b);
        break;
    case CRYPTO_MODE_ECB:
    case CRYPTO_MODE_CBC:
        // This rounds up without an extra block: with b = 16, 0 gives 0, 16 gives 16 and 17 gives
        // 32.
        needed = b * ((n + b - 1) / b);
        break;
    case CRYPTO_MODE_KWP:
        needed = KeyWrapPadLength(inputLength);
        break;
    case CRYPTO_MODE_GCM:
    case CRYPTO_MODE_STREAM:
    case CRYPTO_MODE_CBC_STREAM:
    case CRYPTO_MODE_XTS:
    case CRYPTO_MODE_CBC_CTS:
        // These modes write as many bytes as they read; the GCM tag has its own buffer and is not
        // counted.
        needed = n;
        break;
    default:
        return 0;
    }
    // A length that does not fit 32 bits cannot be produced: undefined.
    return needed > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(needed);
}

// The checks run in a fixed order: pointers, mechanism, GCM exclusion, key, key type, capacity,
// IV. So a bad key handle with a GCM mechanism reports E_VQ_CRYPTO_MECH_INVALID, not a lookup
// failure.
HRESULT CryptEncrypt(uint32_t mechanism, uint64_t key, uint32_t generateIv, uint8_t* iv,
                     uint32_t ivLength, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                     uint32_t* length) {
    // input may be null only when the input is empty.
    if (!output || !length || (!input && inputLength != 0))
        return E_INVALIDARG;
    const uint32_t mode = MechanismMode(mechanism);
    const CipherDescriptor* cipher = nullptr;
    HRESULT hr = CipherOfMechanism(mechanism, &cipher);
    if (FAILED(hr))
        return hr;
    if (mode == CRYPTO_MODE_GCM)
        return E_VQ_CRYPTO_MECH_INVALID;
    // The key reference is released on every return path, including after the dispatch.
    KeyRef object;
    hr = object.Lookup(key);
    if (FAILED(hr))
        return hr;
    hr = CheckCipherKey(object.get(), mechanism);
    if (FAILED(hr))
        return hr;
    // A 0 from CryptGetOutputLength lets any capacity through here, and EncryptDispatch then
    // applies its own checks. For a 16-byte block in padding mode, 20 input bytes need 32.
    if (*length < CryptGetOutputLength(mechanism, inputLength))
        return E_TOO_SMALL;
    if (ModeTakesIv(mode)) {
        // The length is tested before the pointer, so a null iv with a wrong length reports
        // E_VQ_CRYPTO_IVLEN_INVALID.
        if (ivLength != BlockSizeOf(cipher))
            return E_VQ_CRYPTO_IVLEN_INVALID;
        if (!iv)
            return E_INVALIDARG;
        // The random IV overwrites the caller's buffer before encryption, so the caller reads back
        // the IV that was used.
        if (generateIv) {
            hr = CryptGenerateRandom(iv, ivLength);
            if (FAILED(hr))
                return hr;
        }
    } else if (ivLength != 0) {
        // Modes without an IV reject any nonzero ivLength, even when iv is null.
        return E_VQ_CRYPTO_IVLEN_INVALID;
    }
    return EncryptDispatch(mode, cipher, object->schedule, input, inputLength, iv, ivLength, output,
                           length);
}

// This mirrors CryptEncrypt without IV generation. The capacity must cover the whole input, the
// padded mode included.
HRESULT CryptDecrypt(uint32_t mechanism, uint64_t key, const uint8_t* iv, uint32_t ivLength,
                     const uint8_t* input, uint32_t inputLength, uint8_t* output,
                     uint32_t* length) {
    if (!output || !length || (!input && inputLength != 0))
        return E_INVALIDARG;
    const uint32_t mode = MechanismMode(mechanism);
    const CipherDescriptor* cipher = nullptr;
    HRESULT hr = CipherOfMechanism(mechanism, &cipher);
    if (FAILED(hr))
        return hr;
    if (mode == CRYPTO_MODE_GCM)
        return E_VQ_CRYPTO_MECH_INVALID;
    KeyRef object;
    hr = object.Lookup(key);
    if (FAILED(hr))
        return hr;
    hr = CheckCipherKey(object.get(), mechanism);
    if (FAILED(hr))
        return hr;
    if (*length < inputLength)
        return E_TOO_SMALL;
    if (ModeTakesIv(mode)) {
        if (ivLength != BlockSizeOf(cipher))
            return E_VQ_CRYPTO_IVLEN_INVALID;
        if (!iv)
            return E_INVALIDARG;
    } else if (ivLength != 0) {
        return E_VQ_CRYPTO_IVLEN_INVALID;
    }
    return DecryptDispatch(mode, cipher, object->schedule, input, inputLength, iv, ivLength, output,
                           length);
}

namespace {

// The checks both GCM entries make, in their order, up to the IV.
HRESULT PrepareGcm(uint32_t mechanism, uint64_t key, uint32_t inputLength, uint32_t capacity,
                   const uint8_t* iv, uint32_t ivLength, const CipherDescriptor** cipher,
                   KeyRef* object) {
    // The mode is checked before the descriptor lookup. Only a null descriptor is rejected; the
    // cipher kind is not tested here.
    if (MechanismMode(mechanism) != CRYPTO_MODE_GCM)
        return E_VQ_CRYPTO_MECH_INVALID;
    HRESULT hr = GetCipherDescriptor(MechanismAlgorithm(mechanism), cipher);
    if (FAILED(hr))
        return hr;
    if (!*cipher)
        return E_VQ_CRYPTO_MECH_INVALID;
    hr = object->Lookup(key);
    if (FAILED(hr))
        return hr;
    hr = CheckCipherKey(object->get(), mechanism);
    if (FAILED(hr))
        return hr;
    // GCM output is as long as its input.
    if (capacity < inputLength)
        return E_TOO_SMALL;
    // Unlike the one-buffer entries, a null IV reports E_VQ_CRYPTO_IVLEN_INVALID rather than
    // E_INVALIDARG. IVs longer than 12 bytes pass.
    if (!iv || ivLength < kGcmIvLength)
        return E_VQ_CRYPTO_IVLEN_INVALID;
    return S_OK;
}

} // namespace

// The tag length is handed to the primitive as given, and the tag is written into tag alongside
// output.
HRESULT CryptGcmEncrypt(uint32_t mechanism, uint64_t key, uint32_t generateIv, uint8_t* iv,
                        uint32_t ivLength, const uint8_t* input, uint32_t inputLength,
                        const uint8_t* additional, uint32_t additionalLength, uint8_t* output,
                        uint32_t* length, uint8_t* tag, uint32_t tagLength) {
    if (!output || !length || !tag || (!input && inputLength != 0) ||
        (!additional && additionalLength != 0))
        return E_INVALIDARG;
    const CipherDescriptor* cipher = nullptr;
    KeyRef object;
    // *length is read as the capacity only after the null test above.
    HRESULT hr = PrepareGcm(mechanism, key, inputLength, *length, iv, ivLength, &cipher, &object);
    if (FAILED(hr))
        return hr;
    // With ivLength 16, all 16 bytes are randomized, but only the first 12 reach GcmEncrypt.
    if (generateIv) {
        hr = CryptGenerateRandom(iv, ivLength);
        if (FAILED(hr))
            return hr;
    }
    const CryptoResult result =
        GcmEncrypt(cipher, object->schedule, input, inputLength, additional, additionalLength, iv,
                   kGcmIvLength, output, tag, tagLength);
    if (result != CryptoResult::OK)
        return PrimitiveStatus(result);
    *length = inputLength;
    return S_OK;
}

// No IV is generated here. Any primitive failure other than a memory failure comes back as E_FAIL,
// and *length then keeps the capacity.
HRESULT CryptGcmDecrypt(uint32_t mechanism, uint64_t key, const uint8_t* iv, uint32_t ivLength,
                        const uint8_t* input, uint32_t inputLength, const uint8_t* additional,
                        uint32_t additionalLength, const uint8_t* tag, uint32_t tagLength,
                        uint8_t* output, uint32_t* length) {
    if (!output || !length || !tag || (!input && inputLength != 0) ||
        (!additional && additionalLength != 0))
        return E_INVALIDARG;
    const CipherDescriptor* cipher = nullptr;
    KeyRef object;
    HRESULT hr = PrepareGcm(mechanism, key, inputLength, *length, iv, ivLength, &cipher, &object);
    if (FAILED(hr))
        return hr;
    const CryptoResult result =
        GcmDecrypt(cipher, object->schedule, input, inputLength, tag, tagLength, additional,
                   additionalLength, iv, kGcmIvLength, output);
    if (result != CryptoResult::OK)
        return PrimitiveStatus(result);
    *length = inputLength;
    return S_OK;
}
