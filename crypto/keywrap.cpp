// Key wrap with padding over a 16-byte block cipher.
#include "crypto/internal/keywrap.h"

#include <cstring>

#include "crypto/bignum.h"
#include "crypto/memory.h"

namespace {

const uint8_t kCheckMagic[4] = {0xA6, 0x59, 0x59, 0xA6};

bool SixteenByteCipher(const CipherDescriptor* cipher) {
    return cipher->kind == CRYPTO_KIND_BLOCK_CIPHER && cipher->blockSize &&
           cipher->blockSize() == 16 && cipher->encrypt && cipher->decrypt;
}

void XorCounter(uint8_t* register8, uint64_t counter) {
    uint8_t bytes[8];
    StoreBigEndian64(&counter, 8, bytes);
    for (int i = 0; i < 8; ++i)
        register8[i] ^= bytes[i];
}

// A 16-byte block cleared on every way out.
struct Block {
    uint8_t bytes[16];
    Block() = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() { WipeBuffer(bytes, sizeof bytes); }
};

// The RFC 3394 wrapping function over buffer = A | R[1] .. R[n], in place.
CryptoResult Wrap(const CipherDescriptor* cipher, void* key, uint8_t* buffer, uint32_t n) {
    Block block;
    memcpy(block.bytes, buffer, 8);
    for (uint64_t j = 0; j < 6; ++j) {
        for (uint32_t i = 1; i <= n; ++i) {
            memcpy(block.bytes + 8, buffer + 8 * i, 8);
            const CryptoResult result = cipher->encrypt(key, block.bytes, block.bytes, 16);
            if (result != CryptoResult::OK)
                return result;
            XorCounter(block.bytes, n * j + i);
            memcpy(buffer + 8 * i, block.bytes + 8, 8);
        }
    }
    memcpy(buffer, block.bytes, 8);
    return CryptoResult::OK;
}

CryptoResult Unwrap(const CipherDescriptor* cipher, void* key, uint8_t* buffer, uint32_t n) {
    Block block;
    memcpy(block.bytes, buffer, 8);
    for (uint64_t j = 6; j-- > 0;) {
        for (uint32_t i = n; i >= 1; --i) {
            XorCounter(block.bytes, n * j + i);
            memcpy(block.bytes + 8, buffer + 8 * i, 8);
            const CryptoResult result = cipher->decrypt(key, block.bytes, block.bytes, 16);
            if (result != CryptoResult::OK)
                return result;
            memcpy(buffer + 8 * i, block.bytes + 8, 8);
        }
    }
    memcpy(buffer, block.bytes, 8);
    return CryptoResult::OK;
}

// Checks the unwrapped buffer (register and padded key, length bytes) without
// branching on its contents; the message length on success.
bool CheckRegister(const uint8_t* buffer, uint32_t length, uint32_t* messageLength) {
    uint32_t bad = 0;
    for (int i = 0; i < 4; ++i)
        bad |= buffer[i] ^ kCheckMagic[i];
    uint32_t mli = 0;
    LoadBigEndian32(buffer + 4, 4, &mli);
    // 8(n-1) < MLI <= 8n, with 8n = length - 8.
    bad |= uint32_t(uint64_t(mli) + 15 < length) | uint32_t(uint64_t(mli) + 8 > length);
    // The padding lies in the last 8 bytes; a byte counts when it is past the
    // message, which the range check above keeps within them.
    for (uint32_t i = length - 8; i < length; ++i)
        bad |= uint32_t(i >= uint64_t(mli) + 8) * buffer[i];
    *messageLength = mli;
    return bad == 0;
}

} // namespace

uint32_t KeyWrapPadLength(uint32_t inputLength) {
    if (inputLength == 0 || inputLength > 0xFFFFFFF7u)
        return 0;
    return ((inputLength + 7) & ~7u) + 8;
}

CryptoResult KeyWrapPad(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                        uint32_t inputLength, uint8_t* output, uint32_t* outputLength) {
    if (!cipher || !input || !output || !outputLength)
        return CryptoResult::ARG;
    const uint32_t wrappedLength = KeyWrapPadLength(inputLength);
    if (wrappedLength == 0 || !SixteenByteCipher(cipher) || *outputLength < wrappedLength)
        return CryptoResult::ARG;

    // memmove: the caller may wrap in place.
    memmove(output + 8, input, inputLength);
    memcpy(output, kCheckMagic, 4);
    StoreBigEndian32(&inputLength, 4, output + 4);
    memset(output + 8 + inputLength, 0, wrappedLength - 8 - inputLength);
    const uint32_t n = (wrappedLength - 8) / 8;
    const CryptoResult result =
        n == 1 ? cipher->encrypt(key, output, output, 16) : Wrap(cipher, key, output, n);
    if (result != CryptoResult::OK) {
        WipeBuffer(output, wrappedLength);
        return result;
    }
    *outputLength = wrappedLength;
    return CryptoResult::OK;
}

CryptoResult KeyUnwrapPad(const CryptoAllocator* allocator, const CipherDescriptor* cipher,
                          void* key, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                          uint32_t* outputLength) {
    if (!cipher || !input || !output || !outputLength)
        return CryptoResult::ARG;
    if (inputLength < 16 || inputLength % 8 != 0)
        return CryptoResult::DATA;
    if (!SixteenByteCipher(cipher))
        return CryptoResult::ARG;
    uint8_t* scratch = static_cast<uint8_t*>(CryptoAlloc(allocator, inputLength));
    if (!scratch)
        return CryptoResult::MEM;

    memcpy(scratch, input, inputLength);
    const uint32_t n = inputLength / 8 - 1;
    CryptoResult result =
        n == 1 ? cipher->decrypt(key, scratch, scratch, 16) : Unwrap(cipher, key, scratch, n);
    uint32_t messageLength = 0;
    if (result == CryptoResult::OK && !CheckRegister(scratch, inputLength, &messageLength))
        result = CryptoResult::DATA;
    else if (result == CryptoResult::OK && *outputLength < messageLength)
        result = CryptoResult::OVER;
    if (result == CryptoResult::OK) {
        memcpy(output, scratch + 8, messageLength);
        *outputLength = messageLength;
    }
    WipeBuffer(scratch, inputLength);
    CryptoFree(allocator, scratch);
    return result;
}
