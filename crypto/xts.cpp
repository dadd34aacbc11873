// XTS over a 16-byte block cipher.
#include "crypto/internal/xts.h"

#include <cstring>

#include "crypto/memory.h"

namespace {

// The tweak as a 128-bit little-endian number (byte 0 least significant).
struct Tweak {
    uint64_t low, high;
};

uint64_t LoadLe64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

void StoreLe64(uint8_t* p, uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    memcpy(p, &v, 8);
}

// T times x in GF(2^128) modulo x^128 + x^7 + x^2 + x + 1.
void Double(Tweak* t) {
    const uint64_t carry = t->high >> 63;
    t->high = (t->high << 1) | (t->low >> 63);
    t->low = (t->low << 1) ^ (0x87 & (0 - carry));
}

// out = D/E(in xor T) xor T for one block, through the caller's scratch
// block, which the caller wipes once at the end of the data unit.
CryptoResult Block(const CipherDescriptor* cipher, bool encrypt, void* key, const Tweak& t,
                   const uint8_t* input, uint8_t* output, uint8_t* block) {
    StoreLe64(block, LoadLe64(input) ^ t.low);
    StoreLe64(block + 8, LoadLe64(input + 8) ^ t.high);
    const CryptoResult result =
        (encrypt ? cipher->encrypt : cipher->decrypt)(key, block, block, 16);
    StoreLe64(output, LoadLe64(block) ^ t.low);
    StoreLe64(output + 8, LoadLe64(block + 8) ^ t.high);
    return result;
}

CryptoResult Xts(const CipherDescriptor* cipher, bool encrypt, void* dataKey, void* tweakKey,
                 uint64_t dataUnit, const uint8_t* input, uint8_t* output, uint32_t length) {
    if (!cipher || cipher->kind != CRYPTO_KIND_BLOCK_CIPHER)
        return CryptoResult::ARG;
    if (!cipher->blockSize || cipher->blockSize() != 16 || length < 16 || !input || !output)
        return CryptoResult::ARG;

    uint8_t start[16] = {};
    StoreLe64(start, dataUnit);
    CryptoResult result = cipher->encrypt(tweakKey, start, start, 16);
    if (result != CryptoResult::OK)
        return result;
    Tweak t = {LoadLe64(start), LoadLe64(start + 8)};
    WipeBuffer(start, sizeof start);

    const uint32_t tail = length % 16;
    // With a partial last block, decryption leaves the last whole block to the
    // stealing step, which needs the tweak after it first.
    const uint32_t plainBlocks = length / 16 - (tail != 0 && !encrypt ? 1 : 0);
    uint32_t at = 0;
    uint8_t scratch[16];
    const CipherRuns* runs = RunsOf(cipher, 16);
    auto many = runs ? (encrypt ? runs->xtsEncrypt : runs->xtsDecrypt) : nullptr;
    if (many) {
        StoreLe64(scratch, t.low);
        StoreLe64(scratch + 8, t.high);
        result = many(dataKey, input, output, plainBlocks, scratch);
        t = {LoadLe64(scratch), LoadLe64(scratch + 8)};
        at = 16 * plainBlocks;
    } else {
        for (uint32_t i = 0; i < plainBlocks && result == CryptoResult::OK; ++i, at += 16) {
            result = Block(cipher, encrypt, dataKey, t, input + at, output + at, scratch);
            Double(&t);
        }
    }
    if (result == CryptoResult::OK && tail != 0) {
        uint8_t stolen[16], last[16];
        // at is the start of the last whole block; the tail follows it. The
        // tail is copied first so that in-place calls read it intact.
        memcpy(stolen, input + at + 16 - (encrypt ? 16 : 0), tail);
        if (encrypt) {
            // at is past the last whole block, t is the next tweak.
            uint8_t* previous = output + at - 16;
            memcpy(stolen + tail, previous + tail, 16 - tail);
            memcpy(output + at, previous, tail);
            result = Block(cipher, true, dataKey, t, stolen, previous, scratch);
        } else {
            Tweak next = t;
            Double(&next);
            result = Block(cipher, false, dataKey, next, input + at, last, scratch);
            if (result == CryptoResult::OK) {
                memcpy(stolen + tail, last + tail, 16 - tail);
                memcpy(output + at + 16, last, tail);
                result = Block(cipher, false, dataKey, t, stolen, output + at, scratch);
            }
            next = {0, 0};
        }
        WipeBuffer(stolen, sizeof stolen);
        WipeBuffer(last, sizeof last);
    }
    WipeBuffer(scratch, sizeof scratch);
    t = {0, 0};
    return result;
}

} // namespace

CryptoResult XtsEncrypt(const CipherDescriptor* cipher, void* dataKey, void* tweakKey,
                        uint64_t dataUnit, const uint8_t* input, uint8_t* output, uint32_t length) {
    return Xts(cipher, true, dataKey, tweakKey, dataUnit, input, output, length);
}

CryptoResult XtsDecrypt(const CipherDescriptor* cipher, void* dataKey, void* tweakKey,
                        uint64_t dataUnit, const uint8_t* input, uint8_t* output, uint32_t length) {
    return Xts(cipher, false, dataKey, tweakKey, dataUnit, input, output, length);
}
