// RC4 key schedule and keystream.
#include "crypto/internal/rc4.h"

#include <cstring>

// Builds the schedule in initial: the identity permutation of 256 bytes, then 256 swaps steered by
// j, which wraps mod 256. Shorter keys repeat cyclically, so a 5-byte key feeds bytes 0 to 4 again
// from i = 5.
CryptoResult Rc4CreateKey(const CryptoAllocator* allocator, const void* /*parameter*/,
                          const uint8_t* key, uint32_t keyLength, void** keyObject) {
    if (!keyObject || !key)
        return CryptoResult::ARG;
    if (Rc4CheckKeyLength(keyLength) != CryptoResult::OK)
        return CryptoResult::KEYLEN;
    auto* rc4 = static_cast<Rc4Key*>(CryptoAlloc(allocator, sizeof(Rc4Key)));
    if (!rc4)
        return CryptoResult::MEM;
    memset(rc4, 0, sizeof *rc4);
    rc4->keyLength = keyLength;
    uint8_t* s = rc4->initial;
    for (unsigned i = 0; i < 256; ++i)
        s[i] = uint8_t(i);
    uint8_t j = 0;
    for (unsigned i = 0; i < 256; ++i) {
        j = uint8_t(j + s[i] + key[i % keyLength]);
        const uint8_t t = s[i];
        s[i] = s[j];
        s[j] = t;
    }
    *keyObject = rc4;
    return CryptoResult::OK;
}

void Rc4FreeKey(const CryptoAllocator* allocator, void* keyObject) {
    if (!keyObject)
        return;
    WipeBuffer(keyObject, sizeof(Rc4Key));
    CryptoFree(allocator, keyObject);
}

uint32_t Rc4KeyLength(const void* keyObject) {
    return keyObject ? static_cast<const Rc4Key*>(keyObject)->keyLength : 0;
}

CryptoResult Rc4CheckKeyLength(uint32_t length) {
    return length >= 1 && length <= 256 ? CryptoResult::OK : CryptoResult::KEYLEN;
}

// No block size: Rc4Crypt takes any length, including 0.
uint32_t Rc4BlockSize() {
    return 0;
}

// Each call restarts from the saved schedule with i and j at 0. The same key therefore gives the
// same keystream from its first byte, and two calls over the halves of a message do not match one
// call over the whole.
CryptoResult Rc4Crypt(void* keyObject, const uint8_t* input, uint8_t* output, size_t length) {
    if (!keyObject || !input || !output)
        return CryptoResult::ARG;
    auto* rc4 = static_cast<Rc4Key*>(keyObject);
    uint8_t* s = rc4->working;
    memcpy(s, rc4->initial, sizeof rc4->working);
    rc4->i = rc4->j = 0;
    uint8_t i = 0, j = 0, si = 0, sj = 0;
    for (size_t n = 0; n < length; ++n) {
        i = uint8_t(i + 1);
        si = s[i];
        j = uint8_t(j + si);
        sj = s[j];
        s[i] = sj;
        s[j] = si;
        // The keystream byte is the entry at the sum, mod 256, of the two swapped values.
        output[n] = input[n] ^ s[uint8_t(si + sj)];
    }
    // Nothing of the keystream's position may outlive the call.
    i = j = si = sj = 0;
    ZeroBuffer(&i, sizeof i);
    ZeroBuffer(&j, sizeof j);
    ZeroBuffer(&si, sizeof si);
    ZeroBuffer(&sj, sizeof sj);
    rc4->i = rc4->j = 0;
    return CryptoResult::OK;
}

// XOR with the keystream is its own inverse, so deciphering is the same call.
CryptoResult Rc4Decrypt(void* keyObject, const uint8_t* input, uint8_t* output, size_t length) {
    return Rc4Crypt(keyObject, input, output, length);
}

const SymKeyClass kRc4KeyClass = {CRYPTO_KIND_SYM_KEY_CLASS, Rc4CreateKey, Rc4FreeKey, Rc4KeyLength,
                                  Rc4CheckKeyLength};

const CipherDescriptor kRc4Descriptor = {
    CRYPTO_KIND_STREAM_CIPHER, &kRc4KeyClass, Rc4BlockSize, Rc4Crypt, Rc4Decrypt, nullptr};
