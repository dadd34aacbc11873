// GCM over a 16-byte block cipher.
#include "crypto/internal/gcm.h"

#include <cstring>

#include "crypto/aes.h"
#include "crypto/bignum.h"
#include "crypto/internal/cpufeatures.h"
#include "crypto/internal/aesni.h"
#include "crypto/internal/ghashclmul.h"
#include "crypto/memory.h"

namespace {

// A field element as two big-endian halves: bit 0 of the published bit order
// (the coefficient of x^0) is the top bit of high.
struct Element {
    uint64_t high, low;
};

Element Load(const uint8_t* bytes) {
    uint64_t words[2];
    LoadBigEndian64(bytes, 16, words);
    return {words[0], words[1]};
}

void Store(const Element& e, uint8_t* bytes) {
    const uint64_t words[2] = {e.high, e.low};
    StoreBigEndian64(words, 16, bytes);
}

// The 16 tables: table[i][b] is H times the element whose byte i is b and
// whose other bytes are zero, so X times H is the XOR of table[i][X_i].
struct GhashTables {
    Element table[16][256];
};

void BuildTables(const Element& h, GhashTables* tables) {
    Element power = h; // H times x^k for k = 8i + j
    for (int i = 0; i < 16; ++i) {
        Element(&row)[256] = tables->table[i];
        row[0] = {0, 0};
        for (int j = 0; j < 8; ++j) {
            row[0x80 >> j] = power;
            const uint64_t dropped = power.low & 1;
            power.low = (power.low >> 1) | (power.high << 63);
            power.high = (power.high >> 1) ^ (0xE100000000000000ull & (0 - dropped));
        }
        for (int b = 3; b < 256; ++b) {
            const int lowBit = b & -b;
            if (lowBit != b)
                row[b] = {row[lowBit].high ^ row[b ^ lowBit].high,
                          row[lowBit].low ^ row[b ^ lowBit].low};
        }
    }
    power = {0, 0};
}

Element MultiplyH(const GhashTables& tables, const Element& x) {
    Element r = {0, 0};
    for (int i = 0; i < 8; ++i) {
        const Element& a = tables.table[i][(x.high >> (56 - 8 * i)) & 0xFF];
        const Element& b = tables.table[i + 8][(x.low >> (56 - 8 * i)) & 0xFF];
        r.high ^= a.high ^ b.high;
        r.low ^= a.low ^ b.low;
    }
    return r;
}

// Folds length bytes into the running hash, the last block zero-padded.
void Ghash(const GhashTables& tables, Element* y, const uint8_t* data, uint32_t length) {
    for (uint32_t at = 0; at < length; at += 16) {
        uint8_t block[16] = {};
        memcpy(block, data + at, length - at < 16 ? length - at : 16);
        const Element x = Load(block);
        y->high ^= x.high;
        y->low ^= x.low;
        *y = MultiplyH(tables, *y);
    }
}

void Increment32(uint8_t* counter) {
    for (int i = 15; i >= 12; --i)
        if (++counter[i] != 0)
            break;
}

// Whether GHASH runs on carry-less multiplication, chosen once per call.
bool UseClmul() {
    const CpuFeatures& cpu = GetCpuFeatures();
    return cpu.pclmul && cpu.sse41;
}

// The tables (or the subkey powers) and counters of one call; everything
// derived from the key is wiped when it ends.
class GcmCall {
public:
    GcmCall()
        : clmul_(UseClmul()),
          tables_(clmul_ ? nullptr
                         : static_cast<GhashTables*>(CryptoAlloc(nullptr, sizeof(GhashTables)))) {}
    ~GcmCall() {
        if (tables_) {
            WipeBuffer(tables_, sizeof(GhashTables));
            CryptoFree(nullptr, tables_);
        }
        WipeBuffer(&powers_, sizeof powers_);
        WipeBuffer(j0_, sizeof j0_);
        WipeBuffer(keystream_, sizeof keystream_);
        hash_ = {0, 0};
    }
    GcmCall(const GcmCall&) = delete;
    GcmCall& operator=(const GcmCall&) = delete;

    bool allocated() const { return clmul_ || tables_ != nullptr; }

    CryptoResult Start(const CipherDescriptor* cipher, void* key, const uint8_t* iv) {
        cipher_ = cipher;
        key_ = key;
        uint8_t zero[16] = {};
        const CryptoResult result = cipher->encrypt(key, zero, zero, 16);
        if (result != CryptoResult::OK)
            return result;
        if (clmul_) {
            GhashClmulInit(zero, &powers_);
        } else {
            Element h = Load(zero);
            BuildTables(h, tables_);
            h = {0, 0};
        }
        WipeBuffer(zero, sizeof zero);
        memcpy(j0_, iv, 12);
        j0_[12] = j0_[13] = j0_[14] = 0;
        j0_[15] = 1;
        return CryptoResult::OK;
    }

    // XORs the keystream from inc32(J0) on into the data.
    CryptoResult Crypt(const uint8_t* input, uint8_t* output, uint32_t length) {
        uint8_t counter[16];
        memcpy(counter, j0_, 16);
        Increment32(counter);
        CryptoResult result = CryptoResult::OK;
        uint32_t at = 0;
        const CipherRuns* runs = RunsOf(cipher_, 16);
        if (runs && runs->ctr32 && length >= 16) {
            // The whole blocks in one run; counter then holds the tail's.
            at = length & ~15u;
            result = runs->ctr32(key_, input, output, length / 16, counter);
        }
        for (; at < length && result == CryptoResult::OK; at += 16) {
            result = cipher_->encrypt(key_, counter, keystream_, 16);
            Increment32(counter);
            const uint32_t n = length - at < 16 ? length - at : 16;
            for (uint32_t i = 0; i < n; ++i)
                output[at + i] = input[at + i] ^ keystream_[i];
        }
        WipeBuffer(counter, sizeof counter);
        return result;
    }

    // AES with the AES instructions and GHASH on carry-less multiplication
    // can encipher and hash in one pass.
    bool CanSealInOnePass() const {
        return clmul_ && cipher_ == &kAesDescriptor &&
               static_cast<const AesKey*>(key_)->accelerated;
    }

    // Encryption and tag in one pass over the data (CanSealInOnePass only).
    CryptoResult Seal(const uint8_t* aad, uint32_t aadLength, const uint8_t* input, uint32_t length,
                      uint8_t* output, uint8_t* tag) {
        uint8_t y[16] = {}, counter[16];
        Absorb(y, aad, aadLength);
        memcpy(counter, j0_, 16);
        Increment32(counter);
        const uint32_t whole = length / 16;
        const auto* aes = static_cast<const AesKey*>(key_);
        (aes->accelerated == 2 ? AesVaesGcmEncrypt : AesNiGcmEncrypt)(aes, &powers_, input, output,
                                                                      whole, counter, y);
        CryptoResult result = CryptoResult::OK;
        const uint32_t tail = length % 16;
        if (tail != 0) {
            result = cipher_->encrypt(key_, counter, keystream_, 16);
            for (uint32_t i = 0; i < tail; ++i)
                output[16 * whole + i] = input[16 * whole + i] ^ keystream_[i];
            Absorb(y, output + 16 * whole, tail);
        }
        const uint64_t bits[2] = {uint64_t(aadLength) * 8, uint64_t(length) * 8};
        uint8_t lengths[16];
        StoreBigEndian64(bits, 16, lengths);
        GhashClmulUpdate(&powers_, y, lengths, 1);
        hash_ = Load(y);
        WipeBuffer(y, sizeof y);
        WipeBuffer(counter, sizeof counter);
        return result == CryptoResult::OK ? FinishTag(tag) : result;
    }

    CryptoResult Tag(const uint8_t* aad, uint32_t aadLength, const uint8_t* ciphertext,
                     uint32_t length, uint8_t* tag) {
        hash_ = {0, 0};
        const uint64_t bits[2] = {uint64_t(aadLength) * 8, uint64_t(length) * 8};
        uint8_t lengths[16];
        StoreBigEndian64(bits, 16, lengths);
        if (clmul_) {
            uint8_t y[16] = {};
            Absorb(y, aad, aadLength);
            Absorb(y, ciphertext, length);
            GhashClmulUpdate(&powers_, y, lengths, 1);
            hash_ = Load(y);
            WipeBuffer(y, sizeof y);
        } else {
            Ghash(*tables_, &hash_, aad, aadLength);
            Ghash(*tables_, &hash_, ciphertext, length);
            Ghash(*tables_, &hash_, lengths, 16);
        }
        return FinishTag(tag);
    }

    // The tag: the hash XORed with the encryption of J0.
    CryptoResult FinishTag(uint8_t* tag) {
        const CryptoResult result = cipher_->encrypt(key_, j0_, keystream_, 16);
        if (result != CryptoResult::OK)
            return result;
        Store(hash_, tag);
        for (int i = 0; i < 16; ++i)
            tag[i] ^= keystream_[i];
        return CryptoResult::OK;
    }

private:
    // Folds length bytes into y on the carry-less path, the last block
    // zero-padded.
    void Absorb(uint8_t* y, const uint8_t* data, uint32_t length) {
        const uint32_t whole = length / 16;
        if (whole)
            GhashClmulUpdate(&powers_, y, data, whole);
        if (length % 16) {
            uint8_t block[16] = {};
            memcpy(block, data + 16 * whole, length % 16);
            GhashClmulUpdate(&powers_, y, block, 1);
        }
    }

    const bool clmul_;
    GhashTables* tables_;
    GhashClmulKey powers_ = {};
    const CipherDescriptor* cipher_ = nullptr;
    void* key_ = nullptr;
    uint8_t j0_[16] = {};
    uint8_t keystream_[16] = {};
    Element hash_ = {0, 0};
};

CryptoResult CheckArguments(const CipherDescriptor* cipher, const uint8_t* input, uint32_t length,
                            uint8_t* output, const uint8_t* aad, uint32_t aadLength,
                            const uint8_t* tag, uint32_t tagLength, const uint8_t* iv,
                            uint32_t ivLength) {
    if (!cipher || cipher->kind != CRYPTO_KIND_BLOCK_CIPHER || !cipher->blockSize)
        return CryptoResult::ARG;
    if (cipher->blockSize() != 16)
        return CryptoResult::DATA;
    if (length != 0 && (!input || !output))
        return CryptoResult::ARG;
    if ((aadLength != 0 && !aad) || !tag || tagLength != 16 || !iv || ivLength != 12)
        return CryptoResult::ARG;
    return CryptoResult::OK;
}

} // namespace

CryptoResult GcmEncrypt(const CipherDescriptor* cipher, void* key, const uint8_t* plaintext,
                        uint32_t length, const uint8_t* aad, uint32_t aadLength, const uint8_t* iv,
                        uint32_t ivLength, uint8_t* ciphertext, uint8_t* tag, uint32_t tagLength) {
    CryptoResult result = CheckArguments(cipher, plaintext, length, ciphertext, aad, aadLength, tag,
                                         tagLength, iv, ivLength);
    if (result != CryptoResult::OK)
        return result;
    GcmCall call;
    if (!call.allocated())
        return CryptoResult::MEM;
    result = call.Start(cipher, key, iv);
    if (result == CryptoResult::OK && call.CanSealInOnePass())
        return call.Seal(aad, aadLength, plaintext, length, ciphertext, tag);
    if (result == CryptoResult::OK)
        result = call.Crypt(plaintext, ciphertext, length);
    if (result == CryptoResult::OK)
        result = call.Tag(aad, aadLength, ciphertext, length, tag);
    return result;
}

CryptoResult GcmDecrypt(const CipherDescriptor* cipher, void* key, const uint8_t* ciphertext,
                        uint32_t length, const uint8_t* tag, uint32_t tagLength, const uint8_t* aad,
                        uint32_t aadLength, const uint8_t* iv, uint32_t ivLength,
                        uint8_t* plaintext) {
    CryptoResult result = CheckArguments(cipher, ciphertext, length, plaintext, aad, aadLength, tag,
                                         tagLength, iv, ivLength);
    if (result != CryptoResult::OK)
        return result;
    GcmCall call;
    if (!call.allocated())
        return CryptoResult::MEM;
    result = call.Start(cipher, key, iv);
    uint8_t expected[16];
    if (result == CryptoResult::OK)
        result = call.Tag(aad, aadLength, ciphertext, length, expected);
    if (result == CryptoResult::OK) {
        uint8_t difference = 0;
        for (int i = 0; i < 16; ++i)
            difference |= expected[i] ^ tag[i];
        if (difference != 0)
            result = CryptoResult::DATA;
    }
    WipeBuffer(expected, sizeof expected);
    if (result == CryptoResult::OK)
        result = call.Crypt(ciphertext, plaintext, length);
    return result;
}
