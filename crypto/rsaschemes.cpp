#include "crypto/internal/rsaschemes.h"

#include <cstring>

#include "crypto/random.h"
#include "runtime/status.h"

namespace {

// Mixed into the generator that draws PSS salts, so that salts come from a
// stream of their own.
constexpr uint8_t kPssSaltLabel[8] = {'V', 'Q', 'P', 'S', 'S', 'S', 'L', 'T'};

// A heap buffer cleared and released on every path.
class ScratchBuffer {
public:
    ScratchBuffer(const CryptoAllocator* allocator, uint32_t size)
        : allocator_(allocator), size_(size),
          data_(static_cast<uint8_t*>(CryptoAlloc(allocator, size == 0 ? 1 : size))) {}
    ~ScratchBuffer() {
        if (data_ != nullptr) {
            ZeroBuffer(data_, size_);
            CryptoFree(allocator_, data_);
        }
    }
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;
    uint8_t* get() const { return data_; }
    bool ok() const { return data_ != nullptr; }

private:
    const CryptoAllocator* allocator_;
    uint32_t size_;
    uint8_t* data_;
};

CryptoResult FillRandom(const CryptoAllocator* allocator, const uint8_t* extra,
                        uint32_t extraLength, uint8_t* out, uint32_t count) {
    if (count == 0)
        return CryptoResult::OK;
    return GenerateRandomBytes(allocator, extra, extraLength, count, out) == S_OK
               ? CryptoResult::OK
               : CryptoResult::MEM;
}

// Hash(prefix || a || b) with the descriptor's context functions.
CryptoResult HashParts(const CryptoAllocator* allocator, const HashDescriptor* hash,
                       const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength,
                       const uint8_t* c, uint32_t cLength, uint8_t* out) {
    void* context = nullptr;
    if (hash->create(allocator, &context) != CryptoResult::OK || context == nullptr)
        return CryptoResult::MEM;
    CryptoResult result = CryptoResult::OK;
    if (aLength != 0)
        result = hash->update(context, a, aLength);
    if (result == CryptoResult::OK && bLength != 0)
        result = hash->update(context, b, bLength);
    if (result == CryptoResult::OK && cLength != 0)
        result = hash->update(context, c, cLength);
    CryptoResult finalResult =
        hash->final(allocator, context, result == CryptoResult::OK ? out : nullptr);
    return result != CryptoResult::OK ? result : finalResult;
}

// All-ones when a == b, else zero, without a data-dependent branch.
inline uint32_t EqualMask(uint32_t a, uint32_t b) {
    const uint32_t x = a ^ b;
    return static_cast<uint32_t>((static_cast<uint64_t>(x) - 1) >> 32);
}

// All-ones when a < b (both below 2^31).
inline uint32_t LessMask(uint32_t a, uint32_t b) {
    return static_cast<uint32_t>(0) - ((a - b) >> 31);
}

} // namespace

CryptoResult RsaPkcs1v15Encrypt(const CryptoAllocator* allocator, uint32_t blockType,
                                const RsaKey* key, const uint8_t* data, uint32_t dataLength,
                                uint8_t* out, uint32_t outCapacity) {
    if (key == nullptr || data == nullptr || dataLength == 0 || out == nullptr ||
        outCapacity == 0 || blockType > 2)
        return CryptoResult::ARG;
    const uint32_t k = RsaGetModulusLength(key);
    if (k < 11 || dataLength > k - 11 || outCapacity < k)
        return CryptoResult::OVER;
    ScratchBuffer block(allocator, k);
    if (!block.ok())
        return CryptoResult::MEM;
    uint8_t* em = block.get();
    const uint32_t psLength = k - 3 - dataLength;
    em[0] = 0;
    em[1] = static_cast<uint8_t>(blockType);
    uint8_t* ps = em + 2;
    if (blockType == 0) {
        std::memset(ps, 0, psLength);
    } else if (blockType == 1) {
        std::memset(ps, 0xFF, psLength);
    } else {
        CryptoResult result = FillRandom(allocator, nullptr, 0, ps, psLength);
        for (uint32_t i = 0; result == CryptoResult::OK && i < psLength; ++i)
            while (result == CryptoResult::OK && ps[i] == 0)
                result = FillRandom(allocator, nullptr, 0, ps + i, 1);
        if (result != CryptoResult::OK)
            return result;
    }
    em[2 + psLength] = 0;
    std::memcpy(em + 3 + psLength, data, dataLength);
    return GetRsaDescriptor(CRYPTO_ALG_RSA)->publicOperation(key, em, out);
}

CryptoResult RsaPkcs1v15Decrypt(const CryptoAllocator* allocator, uint32_t blockType,
                                const RsaKey* key, const uint8_t* in, uint32_t inLength,
                                uint8_t* out, uint32_t* outLength) {
    if (key == nullptr || in == nullptr || inLength == 0 || out == nullptr ||
        outLength == nullptr || *outLength == 0 || blockType > 2)
        return CryptoResult::ARG;
    const uint32_t k = RsaGetModulusLength(key);
    if (inLength < k)
        return CryptoResult::OVER;
    ScratchBuffer block(allocator, k);
    if (!block.ok())
        return CryptoResult::MEM;
    uint8_t* em = block.get();
    CryptoResult result = RsaPrivateOperation(key, in, em);
    if (result != CryptoResult::OK)
        return result;

    // Every byte is looked at whatever fails, so the time and the result do
    // not tell which check it was.
    uint32_t bad = ~EqualMask(em[0], 0) | ~EqualMask(em[1], blockType);
    uint32_t zeroIndex = 0;
    if (blockType == 0) {
        bad |= ~EqualMask(k > 2 ? em[2] : 1, 0);
        zeroIndex = 2;
    } else {
        uint32_t found = 0;
        for (uint32_t i = 2; i < k; ++i) {
            const uint32_t isZero = EqualMask(em[i], 0);
            zeroIndex |= i & isZero & ~found;
            if (blockType == 1)
                bad |= ~EqualMask(em[i], 0xFF) & ~isZero & ~found;
            found |= isZero;
        }
        bad |= ~found;
        // At least eight padding bytes: the separator sits at index 10 or later.
        bad |= LessMask(zeroIndex, 10);
    }
    if (bad != 0)
        return CryptoResult::DATA;
    const uint32_t length = k - zeroIndex - 1;
    if (*outLength < length)
        return CryptoResult::OVER;
    std::memcpy(out, em + zeroIndex + 1, length);
    *outLength = length;
    return CryptoResult::OK;
}

CryptoResult Mgf1(const CryptoAllocator* allocator, const HashDescriptor* hash, const uint8_t* seed,
                  uint32_t seedLength, uint8_t* out, uint32_t outLength) {
    if (hash == nullptr || (out == nullptr && outLength != 0))
        return CryptoResult::ARG;
    const uint32_t hLen = hash->digestSize();
    ScratchBuffer block(allocator, hLen);
    if (!block.ok())
        return CryptoResult::MEM;
    const uint32_t blocks = outLength / hLen + 1;
    for (uint32_t counter = 0; counter < blocks; ++counter) {
        uint8_t c[4];
        StoreBigEndian32(&counter, 4, c);
        CryptoResult result =
            HashParts(allocator, hash, seed, seedLength, c, 4, nullptr, 0, block.get());
        if (result != CryptoResult::OK)
            return CryptoResult::MEM;
        const uint32_t offset = counter * hLen;
        if (offset < outLength) {
            const uint32_t take = outLength - offset < hLen ? outLength - offset : hLen;
            std::memcpy(out + offset, block.get(), take);
        }
    }
    return CryptoResult::OK;
}

namespace {

CryptoResult XorMgf1(const CryptoAllocator* allocator, const HashDescriptor* hash,
                     const uint8_t* seed, uint32_t seedLength, uint8_t* target, uint32_t length) {
    ScratchBuffer mask(allocator, length);
    if (!mask.ok())
        return CryptoResult::MEM;
    CryptoResult result = Mgf1(allocator, hash, seed, seedLength, mask.get(), length);
    if (result != CryptoResult::OK)
        return result;
    for (uint32_t i = 0; i < length; ++i)
        target[i] ^= mask.get()[i];
    return CryptoResult::OK;
}

CryptoResult LabelHash(const HashDescriptor* hash, const uint8_t* label, uint32_t labelLength,
                       uint8_t* out) {
    static const uint8_t kEmpty[1] = {0};
    return hash->digest(label != nullptr ? label : kEmpty, label != nullptr ? labelLength : 0, out);
}

} // namespace

CryptoResult RsaOaepEncrypt(const CryptoAllocator* allocator, const HashDescriptor* hash,
                            const uint8_t* label, uint32_t labelLength, const RsaKey* key,
                            const uint8_t* message, uint32_t messageLength, uint8_t* out,
                            uint32_t outCapacity) {
    if (hash == nullptr || key == nullptr || message == nullptr || messageLength == 0 ||
        out == nullptr || outCapacity == 0 || (label == nullptr && labelLength != 0))
        return CryptoResult::ARG;
    const uint32_t k = RsaGetModulusLength(key);
    const uint32_t hLen = hash->digestSize();
    if (k < 2 * hLen + 2 || messageLength > k - 2 * hLen - 2 || outCapacity < k)
        return CryptoResult::OVER;
    ScratchBuffer block(allocator, k);
    if (!block.ok())
        return CryptoResult::MEM;
    uint8_t* em = block.get();
    uint8_t* seed = em + 1;
    uint8_t* db = em + 1 + hLen;
    const uint32_t dbLength = k - hLen - 1;
    std::memset(em, 0, k);
    CryptoResult result = LabelHash(hash, label, labelLength, db);
    if (result != CryptoResult::OK)
        return result;
    db[dbLength - messageLength - 1] = 0x01;
    std::memcpy(db + dbLength - messageLength, message, messageLength);
    result = FillRandom(allocator, nullptr, 0, seed, hLen);
    if (result == CryptoResult::OK)
        result = XorMgf1(allocator, hash, seed, hLen, db, dbLength);
    if (result == CryptoResult::OK)
        result = XorMgf1(allocator, hash, db, dbLength, seed, hLen);
    if (result != CryptoResult::OK)
        return result;
    return GetRsaDescriptor(CRYPTO_ALG_RSA)->publicOperation(key, em, out);
}

CryptoResult OaepDecode(const CryptoAllocator* allocator, const HashDescriptor* hash,
                        const uint8_t* label, uint32_t labelLength, const uint8_t* encoded,
                        uint32_t k, uint8_t* out, uint32_t* outLength) {
    if (hash == nullptr || encoded == nullptr || out == nullptr || outLength == nullptr ||
        (label == nullptr && labelLength != 0))
        return CryptoResult::ARG;
    const uint32_t hLen = hash->digestSize();
    if (k < 2 * hLen + 2)
        return CryptoResult::ARG;
    ScratchBuffer block(allocator, k + hLen);
    if (!block.ok())
        return CryptoResult::MEM;
    uint8_t* em = block.get();
    uint8_t* lHash = em + k;
    std::memcpy(em, encoded, k);
    uint8_t* seed = em + 1;
    uint8_t* db = em + 1 + hLen;
    const uint32_t dbLength = k - hLen - 1;
    CryptoResult result = LabelHash(hash, label, labelLength, lHash);
    if (result == CryptoResult::OK)
        result = XorMgf1(allocator, hash, db, dbLength, seed, hLen);
    if (result == CryptoResult::OK)
        result = XorMgf1(allocator, hash, seed, hLen, db, dbLength);
    if (result != CryptoResult::OK)
        return result;

    // One pass over the whole block, one verdict at the end.
    uint32_t bad = ~EqualMask(em[0], 0);
    for (uint32_t i = 0; i < hLen; ++i)
        bad |= ~EqualMask(db[i], lHash[i]);
    uint32_t found = 0;
    uint32_t oneIndex = 0;
    for (uint32_t i = hLen; i < dbLength; ++i) {
        const uint32_t isZero = EqualMask(db[i], 0);
        const uint32_t first = ~isZero & ~found;
        oneIndex |= i & first;
        bad |= first & ~EqualMask(db[i], 1);
        found |= ~isZero;
    }
    bad |= ~found;
    if (bad != 0)
        return CryptoResult::DATA;
    const uint32_t length = dbLength - oneIndex - 1;
    if (*outLength < length)
        return CryptoResult::OVER;
    std::memcpy(out, db + oneIndex + 1, length);
    *outLength = length;
    return CryptoResult::OK;
}

CryptoResult RsaOaepDecrypt(const CryptoAllocator* allocator, const HashDescriptor* hash,
                            const uint8_t* label, uint32_t labelLength, const RsaKey* key,
                            const uint8_t* in, uint32_t inLength, uint8_t* out,
                            uint32_t* outLength) {
    if (hash == nullptr || key == nullptr || in == nullptr || out == nullptr ||
        outLength == nullptr)
        return CryptoResult::ARG;
    const uint32_t k = RsaGetModulusLength(key);
    if (inLength != k)
        return CryptoResult::OVER;
    if (k < 2 * hash->digestSize() + 2)
        return CryptoResult::ARG;
    ScratchBuffer block(allocator, k);
    if (!block.ok())
        return CryptoResult::MEM;
    CryptoResult result = RsaPrivateOperation(key, in, block.get());
    if (result != CryptoResult::OK)
        return result;
    return OaepDecode(allocator, hash, label, labelLength, block.get(), k, out, outLength);
}

CryptoResult PssEncode(const CryptoAllocator* allocator, const uint8_t* digest,
                       uint32_t digestLength, const HashDescriptor* hash, const uint8_t* salt,
                       uint32_t saltLength, uint8_t* out, uint32_t emLen) {
    if (hash == nullptr || out == nullptr || (digest == nullptr && digestLength != 0))
        return CryptoResult::ARG;
    const uint32_t hLen = hash->digestSize();
    if (static_cast<uint64_t>(emLen) < static_cast<uint64_t>(saltLength) + hLen + 2)
        return CryptoResult::OVER;
    ScratchBuffer saltBuffer(allocator, saltLength);
    if (!saltBuffer.ok())
        return CryptoResult::MEM;
    if (saltLength != 0) {
        if (salt != nullptr) {
            std::memcpy(saltBuffer.get(), salt, saltLength);
        } else {
            CryptoResult result = FillRandom(allocator, kPssSaltLabel, sizeof(kPssSaltLabel),
                                             saltBuffer.get(), saltLength);
            if (result != CryptoResult::OK)
                return result;
        }
    }
    static const uint8_t kZeros[8] = {};
    uint8_t* h = out + emLen - hLen - 1;
    CryptoResult result = HashParts(allocator, hash, kZeros, 8, digest, digestLength,
                                    saltBuffer.get(), saltLength, h);
    if (result == CryptoResult::OK)
        result = Mgf1(allocator, hash, h, hLen, out, emLen - hLen - 1);
    if (result != CryptoResult::OK) {
        ZeroBuffer(out, emLen);
        return result;
    }
    const uint32_t separator = emLen - saltLength - hLen - 2;
    out[separator] ^= 0x01;
    for (uint32_t i = 0; i < saltLength; ++i)
        out[separator + 1 + i] ^= saltBuffer.get()[i];
    out[0] &= 0x7F;
    out[emLen - 1] = 0xBC;
    return CryptoResult::OK;
}

CryptoResult PssVerify(const CryptoAllocator* allocator, const uint8_t* encoded, uint32_t emLen,
                       const uint8_t* digest, uint32_t digestLength, const HashDescriptor* hash,
                       uint8_t* salt, uint32_t* saltLength) {
    if (hash == nullptr || encoded == nullptr || (digest == nullptr && digestLength != 0))
        return CryptoResult::ARG;
    const uint32_t hLen = hash->digestSize();
    if (emLen < hLen + 2 || encoded[emLen - 1] != 0xBC)
        return CryptoResult::DATA;
    const uint32_t dbLength = emLen - hLen - 1;
    const uint8_t* h = encoded + dbLength;
    // Public data only: the buffers need no clearing, but ScratchBuffer is
    // cheap enough to use here as well.
    ScratchBuffer dbBuffer(allocator, dbLength);
    ScratchBuffer hashBuffer(allocator, hLen);
    if (!dbBuffer.ok() || !hashBuffer.ok())
        return CryptoResult::MEM;
    uint8_t* db = dbBuffer.get();
    std::memcpy(db, encoded, dbLength);
    CryptoResult result = XorMgf1(allocator, hash, h, hLen, db, dbLength);
    if (result != CryptoResult::OK)
        return result;
    db[0] &= 0x7F;
    uint32_t i = 0;
    while (i < dbLength && db[i] == 0)
        ++i;
    if (i == dbLength || db[i] != 0x01)
        return CryptoResult::DATA;
    const uint8_t* foundSalt = db + i + 1;
    const uint32_t foundLength = dbLength - i - 1;
    static const uint8_t kZeros[8] = {};
    result = HashParts(allocator, hash, kZeros, 8, digest, digestLength, foundSalt, foundLength,
                       hashBuffer.get());
    if (result != CryptoResult::OK)
        return result;
    uint32_t diff = 0;
    for (uint32_t j = 0; j < hLen; ++j)
        diff |= hashBuffer.get()[j] ^ h[j];
    if (diff != 0)
        return CryptoResult::DATA;
    if (saltLength != nullptr) {
        if (salt != nullptr) {
            const uint32_t capacity = *saltLength;
            *saltLength = foundLength;
            if (capacity < foundLength)
                return CryptoResult::OVER;
            if (foundLength != 0)
                std::memcpy(salt, foundSalt, foundLength);
        } else {
            *saltLength = foundLength;
        }
    }
    return CryptoResult::OK;
}
