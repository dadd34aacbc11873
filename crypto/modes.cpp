// The confidentiality modes over a block cipher descriptor, and RC4.
#include "crypto/modes.h"

#include <cstring>

#include "crypto/internal/gcm.h"
#include "crypto/internal/rc4.h"
#include "crypto/memory.h"
#include "runtime/status.h"

namespace {

constexpr uint32_t kMaxBlock = 128;

// A stack block that is cleared when it goes out of scope: it holds
// plaintext or keystream on the way through.
struct Scratch {
    alignas(8) uint8_t bytes[kMaxBlock];
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { WipeBuffer(bytes, sizeof bytes); }
};

// The block size, or 0 when the descriptor is no block cipher these modes can
// drive (kind other than 2, or a block size the scratch blocks and the 8-byte
// XORs cannot take).
uint32_t UsableBlockSize(const CipherDescriptor* cipher) {
    if (cipher->kind != CRYPTO_KIND_BLOCK_CIPHER || !cipher->blockSize || !cipher->encrypt ||
        !cipher->decrypt)
        return 0;
    const uint32_t bs = cipher->blockSize();
    return bs != 0 && bs % 8 == 0 && bs <= kMaxBlock ? bs : 0;
}

// out = a xor b over length bytes, a multiple of 8; any of them may coincide.
void XorWords(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t length) {
    for (uint32_t at = 0; at < length; at += 8) {
        uint64_t x, y;
        memcpy(&x, a + at, 8);
        memcpy(&y, b + at, 8);
        x ^= y;
        memcpy(out + at, &x, 8);
    }
}

void XorBytes(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        out[i] = a[i] ^ b[i];
}

// CBC over whole blocks; chain holds the IV on entry and the last ciphertext
// block on return.
CryptoResult CbcEncryptBlocks(const CipherDescriptor* cipher, void* key, uint32_t bs,
                              const uint8_t* input, uint32_t length, uint8_t* output,
                              uint8_t* chain) {
    if (const CipherRuns* runs = RunsOf(cipher, bs))
        if (runs->cbcEncrypt)
            return runs->cbcEncrypt(key, input, output, length / bs, chain);
    Scratch block;
    for (uint32_t at = 0; at < length; at += bs) {
        XorWords(block.bytes, input + at, chain, bs);
        const CryptoResult result = cipher->encrypt(key, block.bytes, output + at, bs);
        if (result != CryptoResult::OK)
            return result;
        memcpy(chain, output + at, bs);
    }
    return CryptoResult::OK;
}

// The inverse; the ciphertext block is copied before its output is written,
// so input and output may coincide.
CryptoResult CbcDecryptBlocks(const CipherDescriptor* cipher, void* key, uint32_t bs,
                              const uint8_t* input, uint32_t length, uint8_t* output,
                              uint8_t* chain) {
    if (const CipherRuns* runs = RunsOf(cipher, bs))
        if (runs->cbcDecrypt)
            return runs->cbcDecrypt(key, input, output, length / bs, chain);
    Scratch current, plain;
    for (uint32_t at = 0; at < length; at += bs) {
        memcpy(current.bytes, input + at, bs);
        const CryptoResult result = cipher->decrypt(key, current.bytes, plain.bytes, bs);
        if (result != CryptoResult::OK)
            return result;
        XorWords(output + at, plain.bytes, chain, bs);
        memcpy(chain, current.bytes, bs);
    }
    return CryptoResult::OK;
}

// XORs a tail of fewer than bs bytes with the encryption of one block.
CryptoResult StreamTail(const CipherDescriptor* cipher, void* key, uint32_t bs,
                        const uint8_t* block, const uint8_t* input, uint32_t length,
                        uint8_t* output) {
    Scratch keystream;
    const CryptoResult result = cipher->encrypt(key, block, keystream.bytes, bs);
    if (result != CryptoResult::OK)
        return result;
    XorBytes(output, input, keystream.bytes, length);
    return CryptoResult::OK;
}

// The first checks shared by the CBC family with an IV and an exact length.
bool NullOrEmpty(const CipherDescriptor* cipher, const uint8_t* input, uint32_t inputLength,
                 const uint8_t* iv, uint8_t* output, uint32_t outputLength) {
    return !cipher || !input || !iv || !output || inputLength == 0 || outputLength == 0;
}

const CipherDescriptor* Lookup(uint32_t algorithm, bool* found) {
    const CipherDescriptor* cipher = nullptr;
    *found = GetCipherDescriptor(algorithm, &cipher) == S_OK;
    return cipher;
}

} // namespace

// ---- ECB ----

namespace {
CryptoResult Ecb(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                 uint32_t inputLength, uint8_t* output, uint32_t outputLength, bool encrypt) {
    if (!cipher || !input || !output || inputLength == 0 || outputLength == 0)
        return CryptoResult::ARG;
    const uint32_t bs = UsableBlockSize(cipher);
    if (bs == 0 || inputLength % bs != 0 || outputLength != inputLength)
        return CryptoResult::ARG;
    if (const CipherRuns* runs = RunsOf(cipher, bs)) {
        auto many = encrypt ? runs->encryptBlocks : runs->decryptBlocks;
        if (many)
            return many(key, input, output, inputLength / bs);
    }
    auto operation = encrypt ? cipher->encrypt : cipher->decrypt;
    for (uint32_t at = 0; at < inputLength; at += bs) {
        const CryptoResult result = operation(key, input + at, output + at, bs);
        if (result != CryptoResult::OK)
            return result;
    }
    return CryptoResult::OK;
}
} // namespace

CryptoResult EcbEncrypt(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                        uint32_t inputLength, uint8_t* output, uint32_t outputLength) {
    return Ecb(cipher, key, input, inputLength, output, outputLength, true);
}

CryptoResult EcbDecrypt(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                        uint32_t inputLength, uint8_t* output, uint32_t outputLength) {
    return Ecb(cipher, key, input, inputLength, output, outputLength, false);
}

// ---- CBC ----

CryptoResult CbcEncrypt(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                        uint32_t inputLength, const uint8_t* iv, uint32_t ivLength, uint8_t* output,
                        uint32_t outputLength) {
    if (NullOrEmpty(cipher, input, inputLength, iv, output, outputLength))
        return CryptoResult::ARG;
    const uint32_t bs = UsableBlockSize(cipher);
    if (bs == 0)
        return CryptoResult::ARG;
    if (inputLength % bs != 0)
        return CryptoResult::DATA;
    if (outputLength != inputLength || ivLength != bs)
        return CryptoResult::ARG;
    Scratch chain;
    memcpy(chain.bytes, iv, bs);
    return CbcEncryptBlocks(cipher, key, bs, input, inputLength, output, chain.bytes);
}

CryptoResult CbcDecrypt(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                        uint32_t inputLength, const uint8_t* iv, uint32_t ivLength, uint8_t* output,
                        uint32_t outputLength) {
    if (NullOrEmpty(cipher, input, inputLength, iv, output, outputLength))
        return CryptoResult::ARG;
    const uint32_t bs = UsableBlockSize(cipher);
    if (bs == 0 || inputLength % bs != 0 || outputLength != inputLength || ivLength != bs)
        return CryptoResult::ARG;
    Scratch chain;
    memcpy(chain.bytes, iv, bs);
    return CbcDecryptBlocks(cipher, key, bs, input, inputLength, output, chain.bytes);
}

// ---- CBC with padding ----

CryptoResult CbcPadEncrypt(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                           uint32_t inputLength, const uint8_t* iv, uint32_t ivLength,
                           uint8_t* output, uint32_t* outputLength) {
    if (!cipher || !input || !iv || !output || !outputLength || inputLength == 0 ||
        *outputLength == 0)
        return CryptoResult::ARG;
    const uint32_t bs = UsableBlockSize(cipher);
    if (bs == 0)
        return CryptoResult::ARG;
    const uint32_t capacity = *outputLength;
    const uint32_t tail = inputLength % bs;
    const uint64_t padded = uint64_t(inputLength) - tail + bs;
    if (capacity % bs != 0 || capacity < padded)
        return CryptoResult::ARG;
    if (ivLength != bs)
        return CryptoResult::ARG;

    const uint32_t whole = inputLength - tail;
    Scratch chain, last;
    // The tail is read before any output is written: input and output may be
    // the same buffer, and the last output block overlaps the tail.
    const uint8_t pad = uint8_t(bs - tail);
    memcpy(last.bytes, input + whole, tail);
    memset(last.bytes + tail, pad, pad);
    memcpy(chain.bytes, iv, bs);
    CryptoResult result = CbcEncryptBlocks(cipher, key, bs, input, whole, output, chain.bytes);
    if (result == CryptoResult::OK)
        result = CbcEncryptBlocks(cipher, key, bs, last.bytes, bs, output + whole, chain.bytes);
    if (result == CryptoResult::OK)
        *outputLength = uint32_t(padded);
    return result;
}

CryptoResult CbcPadDecrypt(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                           uint32_t inputLength, const uint8_t* iv, uint32_t ivLength,
                           uint8_t* output, uint32_t* outputLength) {
    if (!cipher || !input || !iv || !output || !outputLength || inputLength == 0 ||
        *outputLength == 0)
        return CryptoResult::ARG;
    const uint32_t bs = UsableBlockSize(cipher);
    const uint32_t capacity = *outputLength;
    if (bs == 0 || inputLength % bs != 0 || uint64_t(inputLength) > uint64_t(capacity) + bs)
        return CryptoResult::ARG;
    if (ivLength != bs)
        return CryptoResult::ARG;

    const uint32_t lastAt = inputLength - bs;
    Scratch last, chain;
    CryptoResult result = cipher->decrypt(key, input + lastAt, last.bytes, bs);
    if (result != CryptoResult::OK)
        return result;
    XorWords(last.bytes, last.bytes, lastAt == 0 ? iv : input + lastAt - bs, bs);

    // The padding is judged without branching on its bytes.
    const uint32_t pad = last.bytes[bs - 1];
    uint32_t bad = (pad == 0) | (pad > bs);
    for (uint32_t i = 0; i < bs; ++i) {
        const uint32_t inPad = uint32_t(bs - i <= pad);
        bad |= inPad & uint32_t(last.bytes[i] != pad);
    }
    if (bad)
        return CryptoResult::DATA;
    if (capacity < inputLength - pad)
        return CryptoResult::ARG;

    memcpy(output + lastAt, last.bytes, bs - pad);
    memcpy(chain.bytes, iv, bs);
    result = CbcDecryptBlocks(cipher, key, bs, input, lastAt, output, chain.bytes);
    if (result == CryptoResult::OK)
        *outputLength = inputLength - pad;
    return result;
}

// ---- CBC with a stream tail ----

namespace {
CryptoResult CbcStream(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                       uint32_t inputLength, const uint8_t* iv, uint32_t ivLength, uint8_t* output,
                       uint32_t outputLength, bool encrypt) {
    if (NullOrEmpty(cipher, input, inputLength, iv, output, outputLength))
        return CryptoResult::ARG;
    const uint32_t bs = UsableBlockSize(cipher);
    if (bs == 0 || outputLength != inputLength || ivLength != bs)
        return CryptoResult::ARG;
    const uint32_t tail = inputLength % bs;
    const uint32_t whole = inputLength - tail;
    Scratch chain;
    memcpy(chain.bytes, iv, bs);
    CryptoResult result =
        encrypt ? CbcEncryptBlocks(cipher, key, bs, input, whole, output, chain.bytes)
                : CbcDecryptBlocks(cipher, key, bs, input, whole, output, chain.bytes);
    // chain now holds the last whole ciphertext block, or the IV.
    if (result == CryptoResult::OK && tail != 0)
        result = StreamTail(cipher, key, bs, chain.bytes, input + whole, tail, output + whole);
    return result;
}
} // namespace

CryptoResult CbcStreamEncrypt(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                              uint32_t inputLength, const uint8_t* iv, uint32_t ivLength,
                              uint8_t* output, uint32_t outputLength) {
    return CbcStream(cipher, key, input, inputLength, iv, ivLength, output, outputLength, true);
}

CryptoResult CbcStreamDecrypt(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                              uint32_t inputLength, const uint8_t* iv, uint32_t ivLength,
                              uint8_t* output, uint32_t outputLength) {
    return CbcStream(cipher, key, input, inputLength, iv, ivLength, output, outputLength, false);
}

// ---- CBC with ciphertext stealing ----
//
// For n blocks, the last one t bytes long (1..bs), the output is
//   C1 .. Cn-2 | Cn | first t bytes of Cn-1
// with Cn = E((Pn padded with zeros) xor Cn-1); the swap happens for t = bs too.

CryptoResult CbcCtsEncrypt(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                           uint32_t inputLength, const uint8_t* iv, uint32_t ivLength,
                           uint8_t* output, uint32_t outputLength) {
    if (NullOrEmpty(cipher, input, inputLength, iv, output, outputLength))
        return CryptoResult::ARG;
    const uint32_t bs = UsableBlockSize(cipher);
    if (bs == 0 || outputLength != inputLength || ivLength != bs)
        return CryptoResult::ARG;
    if (inputLength <= bs)
        return CbcStreamEncrypt(cipher, key, input, inputLength, iv, ivLength, output,
                                outputLength);

    const uint32_t blocks = (inputLength + bs - 1) / bs;
    const uint32_t lastAt = (blocks - 1) * bs;
    const uint32_t tail = inputLength - lastAt;
    Scratch chain, last, stolen;
    memcpy(last.bytes, input + lastAt, tail);
    memset(last.bytes + tail, 0, bs - tail);
    memcpy(chain.bytes, iv, bs);
    CryptoResult result = CbcEncryptBlocks(cipher, key, bs, input, lastAt, output, chain.bytes);
    if (result != CryptoResult::OK)
        return result;
    // chain is Cn-1; it leaves position n-1 for the last position.
    XorWords(last.bytes, last.bytes, chain.bytes, bs);
    result = cipher->encrypt(key, last.bytes, stolen.bytes, bs);
    if (result != CryptoResult::OK)
        return result;
    memcpy(output + lastAt - bs, stolen.bytes, bs);
    memcpy(output + lastAt, chain.bytes, tail);
    return CryptoResult::OK;
}

CryptoResult CbcCtsDecrypt(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                           uint32_t inputLength, const uint8_t* iv, uint32_t ivLength,
                           uint8_t* output, uint32_t outputLength) {
    if (NullOrEmpty(cipher, input, inputLength, iv, output, outputLength))
        return CryptoResult::ARG;
    const uint32_t bs = UsableBlockSize(cipher);
    if (bs == 0 || outputLength != inputLength || ivLength != bs)
        return CryptoResult::ARG;
    if (inputLength <= bs)
        return CbcStreamDecrypt(cipher, key, input, inputLength, iv, ivLength, output,
                                outputLength);

    const uint32_t blocks = (inputLength + bs - 1) / bs;
    const uint32_t lastAt = (blocks - 1) * bs;
    const uint32_t tail = inputLength - lastAt;
    const uint32_t stolenAt = lastAt - bs;
    // The last two plaintext blocks are worked out from the input before any
    // output is written, so that decryption in place works.
    Scratch z, lastPlain, previousCipher, previousPlain, chain;
    CryptoResult result = cipher->decrypt(key, input + stolenAt, z.bytes, bs);
    if (result != CryptoResult::OK)
        return result;
    XorBytes(lastPlain.bytes, input + lastAt, z.bytes, tail);
    memcpy(previousCipher.bytes, input + lastAt, tail);
    memcpy(previousCipher.bytes + tail, z.bytes + tail, bs - tail);
    result = cipher->decrypt(key, previousCipher.bytes, previousPlain.bytes, bs);
    if (result != CryptoResult::OK)
        return result;
    XorWords(previousPlain.bytes, previousPlain.bytes, stolenAt == 0 ? iv : input + stolenAt - bs,
             bs);

    memcpy(chain.bytes, iv, bs);
    result = CbcDecryptBlocks(cipher, key, bs, input, stolenAt, output, chain.bytes);
    if (result != CryptoResult::OK)
        return result;
    memcpy(output + stolenAt, previousPlain.bytes, bs);
    memcpy(output + lastAt, lastPlain.bytes, tail);
    return CryptoResult::OK;
}

// ---- RC4 ----

namespace {
CryptoResult Stream(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                    uint32_t inputLength, uint8_t* output, uint32_t outputLength) {
    if (!input || !output || inputLength == 0 || outputLength == 0)
        return CryptoResult::ARG;
    if (cipher != &kRc4Descriptor || outputLength != inputLength)
        return CryptoResult::ARG;
    return cipher->encrypt(key, input, output, inputLength);
}
} // namespace

CryptoResult StreamEncrypt(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                           uint32_t inputLength, uint8_t* output, uint32_t outputLength) {
    return Stream(cipher, key, input, inputLength, output, outputLength);
}

CryptoResult StreamDecrypt(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                           uint32_t inputLength, uint8_t* output, uint32_t outputLength) {
    return Stream(cipher, key, input, inputLength, output, outputLength);
}

CryptoResult StreamEncryptById(uint32_t algorithm, void* key, const uint8_t* input,
                               uint32_t inputLength, uint8_t* output, uint32_t outputLength) {
    if (algorithm != CRYPTO_ALG_RC4)
        return CryptoResult::ARG;
    return StreamEncrypt(&kRc4Descriptor, key, input, inputLength, output, outputLength);
}

CryptoResult StreamDecryptById(uint32_t algorithm, void* key, const uint8_t* input,
                               uint32_t inputLength, uint8_t* output, uint32_t outputLength) {
    if (algorithm != CRYPTO_ALG_RC4)
        return CryptoResult::ARG;
    return StreamDecrypt(&kRc4Descriptor, key, input, inputLength, output, outputLength);
}

// ---- By-id forms ----

#define VYN_MODE_BY_ID(name, params, args)                                                         \
    CryptoResult name##ById(uint32_t algorithm, void* key, params) {                               \
        bool found = false;                                                                        \
        const CipherDescriptor* cipher = Lookup(algorithm, &found);                                \
        if (!found)                                                                                \
            return CryptoResult::ARG;                                                              \
        return name(cipher, key, args);                                                            \
    }

#define VYN_ECB_PARAMS                                                                             \
    const uint8_t *input, uint32_t inputLength, uint8_t *output, uint32_t outputLength
#define VYN_ECB_ARGS input, inputLength, output, outputLength
#define VYN_CBC_PARAMS                                                                             \
    const uint8_t *input, uint32_t inputLength, const uint8_t *iv, uint32_t ivLength,              \
        uint8_t *output, uint32_t outputLength
#define VYN_CBC_ARGS input, inputLength, iv, ivLength, output, outputLength
#define VYN_PAD_PARAMS                                                                             \
    const uint8_t *input, uint32_t inputLength, const uint8_t *iv, uint32_t ivLength,              \
        uint8_t *output, uint32_t *outputLength

VYN_MODE_BY_ID(EcbEncrypt, VYN_ECB_PARAMS, VYN_ECB_ARGS)
VYN_MODE_BY_ID(EcbDecrypt, VYN_ECB_PARAMS, VYN_ECB_ARGS)
VYN_MODE_BY_ID(CbcEncrypt, VYN_CBC_PARAMS, VYN_CBC_ARGS)
VYN_MODE_BY_ID(CbcDecrypt, VYN_CBC_PARAMS, VYN_CBC_ARGS)
VYN_MODE_BY_ID(CbcPadEncrypt, VYN_PAD_PARAMS, VYN_CBC_ARGS)
VYN_MODE_BY_ID(CbcPadDecrypt, VYN_PAD_PARAMS, VYN_CBC_ARGS)
VYN_MODE_BY_ID(CbcStreamEncrypt, VYN_CBC_PARAMS, VYN_CBC_ARGS)
VYN_MODE_BY_ID(CbcStreamDecrypt, VYN_CBC_PARAMS, VYN_CBC_ARGS)
VYN_MODE_BY_ID(CbcCtsEncrypt, VYN_CBC_PARAMS, VYN_CBC_ARGS)
VYN_MODE_BY_ID(CbcCtsDecrypt, VYN_CBC_PARAMS, VYN_CBC_ARGS)

CryptoResult GcmEncryptById(uint32_t algorithm, void* key, const uint8_t* plaintext,
                            uint32_t length, const uint8_t* aad, uint32_t aadLength,
                            const uint8_t* iv, uint32_t ivLength, uint8_t* ciphertext, uint8_t* tag,
                            uint32_t tagLength) {
    bool found = false;
    const CipherDescriptor* cipher = Lookup(algorithm, &found);
    if (!found || cipher == nullptr)
        return CryptoResult::ARG;
    return GcmEncrypt(cipher, key, plaintext, length, aad, aadLength, iv, ivLength, ciphertext, tag,
                      tagLength);
}

CryptoResult GcmDecryptById(uint32_t algorithm, void* key, const uint8_t* ciphertext,
                            uint32_t length, const uint8_t* tag, uint32_t tagLength,
                            const uint8_t* aad, uint32_t aadLength, const uint8_t* iv,
                            uint32_t ivLength, uint8_t* plaintext) {
    bool found = false;
    const CipherDescriptor* cipher = Lookup(algorithm, &found);
    if (!found || cipher == nullptr)
        return CryptoResult::ARG;
    return GcmDecrypt(cipher, key, ciphertext, length, tag, tagLength, aad, aadLength, iv, ivLength,
                      plaintext);
}
