/*
 * Builds and releases RSA key objects and supplies the small DER codec they need, along with a
 * key-class table and a descriptor that give generic code access through void* slots. Every import
 * path parses one of four input forms, turns the modulus and exponent bytes into big numbers in
 * RsaCreateKeyFromBytes, and finishes in RsaCreateKey, which takes ownership of both numbers and
 * copies any encoding. The DER readers move a position cursor through one outer SEQUENCE of
 * INTEGERs and return spans that point into the caller's buffer rather than copies, so that buffer
 * must outlive the spans. Every writer works in two passes: a null buffer with zero capacity only
 * reports the size, and a second call with a buffer of at least that size writes the bytes.
 */
#include "crypto/rsa.h"

#include <cstring>

#include "crypto/internal/rsaprivate.h"

namespace {

constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagInteger = 0x02;

// Accepts a null destination, so parsers can be asked for only the parts a caller wants.
void SetSpan(DerSpan* out, DerSpan value) {
    if (out != nullptr)
        *out = value;
}

// Opens the outer SEQUENCE, which must span the whole input.
CryptoResult OpenSequence(const uint8_t* data, uint32_t size, uint32_t* pos) {
    if (data == nullptr || size < 2 || data[0] != kTagSequence)
        return CryptoResult::DATA;
    *pos = 1;
    uint32_t length = 0;
    CryptoResult result = DerReadLength(data, size, pos, &length);
    if (result != CryptoResult::OK)
        return result;
    // The SEQUENCE must fill the input exactly. For example, 30 82 01 0A followed by 266 bytes
    // leaves pos at 4 with 270 - 4 = 266, so it passes; a single trailing byte fails.
    if (length != size - *pos)
        return CryptoResult::DATA;
    return CryptoResult::OK;
}

// Number of bytes a DER length takes. Below 0x80 it is the short form; otherwise a 0x8N byte is
// followed by N bytes. So 200 takes 2 (81 C8) and 300 takes 3. The writers never pass lengths
// above 0xFFFFFF, so 4 bytes is the largest case.
uint32_t LengthOfLength(uint32_t length) {
    if (length < 0x80)
        return 1;
    if (length <= 0xFF)
        return 2;
    if (length <= 0xFFFF)
        return 3;
    return 4;
}

// Total size of the INTEGER that DerWriteInteger would write.
uint32_t IntegerSize(DerSpan value) {
    // Leading zero bytes are dropped, and one zero byte is added back when nothing is left or the
    // top bit is set. For example, {00 00 FF} keeps FF, pads it to 00 FF and gives 1 + 1 + 2 = 4.
    uint32_t skip = 0;
    while (skip < value.length && value.data[skip] == 0)
        ++skip;
    uint32_t content = value.length - skip;
    if (content == 0 || value.data[skip] >= 0x80)
        ++content;
    return 1 + LengthOfLength(content) + content;
}

// Shortest two's-complement content of a non-negative 32-bit value.
uint32_t SmallIntegerContent(uint32_t value) {
    uint32_t content = 1;
    // Grows until the value shifted right by one bit less than the content size is zero, so the
    // sign bit stays clear. 0x7F needs 1 byte, 0x80 needs 2, and 0x80000000 needs the cap of 5.
    while (content < 5 && (static_cast<uint64_t>(value) >> (8 * content - 1)) != 0)
        ++content;
    return content;
}

// A single short-form length byte is enough because the content is at most 5 bytes.
uint32_t SmallIntegerSize(uint32_t value) {
    return 2 + SmallIntegerContent(value);
}

// Writes a SEQUENCE of integers (small ones first when given), two-pass.
CryptoResult WriteSequence(const uint32_t* smalls, uint32_t smallCount, const DerSpan* spans,
                           uint32_t spanCount, uint8_t* buffer, uint32_t capacity,
                           uint32_t* written) {
    if (written == nullptr)
        return CryptoResult::ARG;
    // The sum is 64-bit so that many spans of up to 0xFFFFFF bytes each cannot wrap around before
    // the 0xFFFFFF limit is checked.
    uint64_t content = 0;
    for (uint32_t i = 0; i < smallCount; ++i)
        content += SmallIntegerSize(smalls[i]);
    for (uint32_t i = 0; i < spanCount; ++i) {
        if (spans[i].data == nullptr && spans[i].length != 0)
            return CryptoResult::ARG;
        if (spans[i].length > 0xFFFFFF)
            return CryptoResult::ARG;
        content += IntegerSize(spans[i]);
    }
    if (content > 0xFFFFFF)
        return CryptoResult::ARG;
    const uint32_t total =
        1 + LengthOfLength(static_cast<uint32_t>(content)) + static_cast<uint32_t>(content);
    *written = total;
    // Size-query pass: the total has already been stored in written, and nothing is touched.
    if (buffer == nullptr && capacity == 0)
        return CryptoResult::OK;
    if (buffer == nullptr || capacity < total)
        return CryptoResult::OVER;
    uint32_t pos = 0;
    uint32_t n = 0;
    buffer[pos++] = kTagSequence;
    // The results of the inner writes are ignored because total was built from the same size
    // functions and capacity has already been checked against it.
    DerWriteLength(static_cast<uint32_t>(content), buffer + pos, capacity - pos, &n);
    pos += n;
    for (uint32_t i = 0; i < smallCount; ++i) {
        DerWriteSmallInteger(smalls[i], buffer + pos, capacity - pos, &n);
        pos += n;
    }
    for (uint32_t i = 0; i < spanCount; ++i) {
        DerWriteInteger(spans[i].data, spans[i].length, buffer + pos, capacity - pos, &n);
        pos += n;
    }
    return CryptoResult::OK;
}

// The exponent is released through the secret variant because for private keys it holds d.
void FreeKeyParts(const CryptoAllocator* allocator, BigNum* modulus, BigNum* exponent) {
    BigNumFree(allocator, modulus);
    BigNumFreeSecret(allocator, exponent);
}

// ---- Key-class adapters (void* slots) ----

void ClassFreeKey(void* key) {
    RsaFreeKey(static_cast<RsaKey*>(key));
}

// The second argument is unused by the RSA class.
CryptoResult ClassGetEncoding(const void* key, const void*, uint8_t* buffer, uint32_t length) {
    return RsaGetEncoding(static_cast<const RsaKey*>(key), buffer, length);
}

CryptoResult ClassGetEncodingLength(const void* key, const void*, uint32_t* length) {
    return RsaGetEncodingLength(static_cast<const RsaKey*>(key), length);
}

CryptoResult ClassImportKey(const CryptoAllocator* allocator, uint32_t* importType,
                            const void* data, uint32_t size, void** key) {
    if (key == nullptr)
        return CryptoResult::ARG;
    // The caller's slot is written only on success and is left as it was on failure.
    RsaKey* made = nullptr;
    CryptoResult result = RsaImportKey(allocator, importType, data, size, &made);
    if (result == CryptoResult::OK)
        *key = made;
    return result;
}

CryptoResult ClassDuplicateKey(const CryptoAllocator* allocator, const void* key, void** copy) {
    if (copy == nullptr)
        return CryptoResult::ARG;
    RsaKey* made = nullptr;
    CryptoResult result = RsaDuplicateKey(allocator, static_cast<const RsaKey*>(key), &made);
    if (result == CryptoResult::OK)
        *copy = made;
    return result;
}

uint32_t ClassModulusLength(const void* key) {
    return RsaGetModulusLength(static_cast<const RsaKey*>(key));
}

// Generation is provided by the key-generation module, which fills the first
// two slots of its own table; this table serves import and use.
const AsymKeyClass kRsaKeyClass = {
    CRYPTO_KIND_ASYM_KEY_CLASS,
    nullptr,
    nullptr,
    ClassFreeKey,
    ClassGetEncoding,
    ClassGetEncodingLength,
    ClassImportKey,
    ClassDuplicateKey,
    ClassModulusLength,
};

// The private slot leads into the same code as the public one; see RsaPrivateOperation.
const RsaDescriptor kRsaDescriptor = {
    CRYPTO_KIND_RSA,
    &kRsaKeyClass,
    RsaPublicOperation,
    RsaPrivateOperation,
};

} // namespace

const AsymKeyClass* GetRsaKeyClass() {
    return &kRsaKeyClass;
}

const RsaDescriptor* GetRsaDescriptor(uint32_t algorithm) {
    // Any algorithm other than CRYPTO_ALG_RSA gets null.
    return algorithm == CRYPTO_ALG_RSA ? &kRsaDescriptor : nullptr;
}

// ---- Keys ----

CryptoResult RsaCreateKey(const CryptoAllocator* allocator, uint32_t modulusLength, BigNum* modulus,
                          BigNum* exponent, uint32_t kind, const uint8_t* encoding,
                          uint32_t encodingLength, RsaKey** key) {
    // On every failure path this function frees modulus and exponent, so callers must not free
    // them afterwards. The bit length must be exactly 8 × modulusLength, so a 256-byte modulus
    // must have its top bit set (2048 bits). The cap of 0x1FFFFFFF keeps that product within 32
    // bits. The exponent must be greater than 1.
    if (modulus == nullptr || exponent == nullptr || key == nullptr || modulusLength == 0 ||
        modulusLength > 0x1FFFFFFF || BigNumBitLength(modulus) != 8 * modulusLength ||
        BigNumCompareWord(exponent, 1) <= 0 || (encoding == nullptr && encodingLength != 0)) {
        FreeKeyParts(allocator, modulus, exponent);
        return CryptoResult::ARG;
    }
    RsaKey* made = static_cast<RsaKey*>(CryptoAlloc(allocator, sizeof(RsaKey)));
    if (made == nullptr) {
        FreeKeyParts(allocator, modulus, exponent);
        return CryptoResult::MEM;
    }
    made->allocator = allocator;
    made->modulus = modulus;
    made->exponent = exponent;
    made->modulusLength = modulusLength;
    made->kind = kind;
    made->encoding = nullptr;
    made->encodingLength = 0;
    made->privateState = nullptr;
    // The encoding is copied, so the caller can release its own buffer afterwards. A null or empty
    // encoding leaves the key without one, and the encoding getters then return DATA.
    if (encoding != nullptr && encodingLength != 0) {
        made->encoding = static_cast<uint8_t*>(CryptoAlloc(allocator, encodingLength));
        if (made->encoding == nullptr) {
            RsaFreeKey(made);
            return CryptoResult::MEM;
        }
        std::memcpy(made->encoding, encoding, encodingLength);
        made->encodingLength = encodingLength;
    }
    // Only private keys get private state, built from the copied encoding. Any failure here is
    // reported as MEM after the whole key, including modulus and exponent, has been freed.
    if (kind == RSA_KEY_PRIVATE &&
        RsaPrivateStateCreate(allocator, modulus, exponent, made->encoding, made->encodingLength,
                              &made->privateState) != CryptoResult::OK) {
        RsaFreeKey(made);
        return CryptoResult::MEM;
    }
    *key = made;
    return CryptoResult::OK;
}

CryptoResult RsaCreateKeyFromBytes(const CryptoAllocator* allocator, const uint8_t* modulus,
                                   uint32_t modulusLength, const uint8_t* exponent,
                                   uint32_t exponentLength, uint32_t kind, const uint8_t* encoding,
                                   uint32_t encodingLength, RsaKey** key) {
    if (modulus == nullptr || modulusLength == 0 || exponent == nullptr || exponentLength == 0 ||
        key == nullptr)
        return CryptoResult::ARG;
    BigNum* n = BigNumFromBytes(allocator, modulus, modulusLength);
    BigNum* x = BigNumFromBytes(allocator, exponent, exponentLength);
    // A failure of either conversion is reported as MEM after both parts are released.
    if (n == nullptr || x == nullptr) {
        FreeKeyParts(allocator, n, x);
        return CryptoResult::MEM;
    }
    // modulusLength is the byte count of the span as given, so a modulus with a leading zero byte
    // would fail the bit-length check; the DER parsers strip such bytes first.
    return RsaCreateKey(allocator, modulusLength, n, x, kind, encoding, encodingLength, key);
}

CryptoResult RsaImportKey(const CryptoAllocator* allocator, const uint32_t* importType,
                          const void* data, uint32_t size, RsaKey** key) {
    if (importType == nullptr || data == nullptr || size == 0 || key == nullptr)
        return CryptoResult::ARG;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    DerSpan n{}, d{}, e{};
    CryptoResult result = CryptoResult::OK;
    switch (*importType) {
    // Private DER: the key's exponent is d, and the whole input is kept as its encoding.
    case RSA_IMPORT_PRIVATE_DER:
        result = DerParseRsaPrivateKey(bytes, size, &n, &d, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr);
        if (result != CryptoResult::OK)
            return result;
        return RsaCreateKeyFromBytes(allocator, n.data, n.length, d.data, d.length, RSA_KEY_PRIVATE,
                                     bytes, size, key);
    case RSA_IMPORT_PUBLIC_FROM_PRIVATE: {
        result = DerParseRsaPrivateKey(bytes, size, &n, nullptr, &e, nullptr, nullptr, nullptr,
                                       nullptr, nullptr);
        if (result != CryptoResult::OK)
            return result;
        if (e.length == 0)
            return CryptoResult::ARG;
        // Measures first, then writes the public-key DER into a buffer of exactly that size.
        // RsaCreateKey keeps its own copy, so this temporary buffer is zeroed and freed whatever
        // the outcome.
        uint32_t total = 0;
        result = DerWriteRsaPublicKey(n, e, nullptr, 0, &total);
        if (result != CryptoResult::OK)
            return result;
        uint8_t* encoding = static_cast<uint8_t*>(CryptoAlloc(allocator, total));
        if (encoding == nullptr)
            return CryptoResult::MEM;
        result = DerWriteRsaPublicKey(n, e, encoding, total, &total);
        if (result == CryptoResult::OK)
            result = RsaCreateKeyFromBytes(allocator, n.data, n.length, e.data, e.length,
                                           RSA_KEY_PUBLIC, encoding, total, key);
        ZeroBuffer(encoding, total);
        CryptoFree(allocator, encoding);
        return result;
    }
    case RSA_IMPORT_PUBLIC_DER:
        result = DerParseRsaPublicKey(bytes, size, &n, &e);
        if (result != CryptoResult::OK)
            return result;
        return RsaCreateKeyFromBytes(allocator, n.data, n.length, e.data, e.length, RSA_KEY_PUBLIC,
                                     bytes, size, key);
    case RSA_IMPORT_COMPONENTS: {
        // The input must be exactly one RsaPublicComponents. A key made this way has no encoding.
        if (size != sizeof(RsaPublicComponents))
            return CryptoResult::ARG;
        RsaPublicComponents components;
        std::memcpy(&components, data, sizeof(components));
        return RsaCreateKeyFromBytes(allocator, components.modulus, components.modulusLength,
                                     components.publicExponent, components.exponentLength,
                                     RSA_KEY_PUBLIC, nullptr, 0, key);
    }
    default:
        return CryptoResult::ARG;
    }
}

CryptoResult RsaGetEncodingLength(const RsaKey* key, uint32_t* length) {
    if (key == nullptr || length == nullptr)
        return CryptoResult::ARG;
    if (key->encoding == nullptr)
        return CryptoResult::DATA;
    *length = key->encodingLength;
    return CryptoResult::OK;
}

CryptoResult RsaGetEncoding(const RsaKey* key, uint8_t* buffer, uint32_t length) {
    if (key == nullptr || buffer == nullptr || length == 0)
        return CryptoResult::ARG;
    if (key->encoding == nullptr)
        return CryptoResult::DATA;
    // The buffer must match the encoding length exactly; a larger buffer is refused.
    if (length != key->encodingLength)
        return CryptoResult::ARG;
    std::memcpy(buffer, key->encoding, length);
    return CryptoResult::OK;
}

CryptoResult RsaDuplicateKey(const CryptoAllocator* allocator, const RsaKey* key, RsaKey** copy) {
    if (key == nullptr || copy == nullptr)
        return CryptoResult::ARG;
    // A null allocator means the copy uses the source key's allocator.
    if (allocator == nullptr)
        allocator = key->allocator;
    BigNum* n = nullptr;
    BigNum* x = nullptr;
    if (BigNumDuplicate(allocator, key->modulus, &n) != CryptoResult::OK ||
        BigNumDuplicate(allocator, key->exponent, &x) != CryptoResult::OK) {
        FreeKeyParts(allocator, n, x);
        return CryptoResult::MEM;
    }
    // Passing the kind and encoding lets a private copy rebuild its own private state.
    return RsaCreateKey(allocator, key->modulusLength, n, x, key->kind, key->encoding,
                        key->encodingLength, copy);
}

uint32_t RsaGetModulusLength(const RsaKey* key) {
    return key == nullptr ? 0 : key->modulusLength;
}

void RsaFreeKey(RsaKey* key) {
    if (key == nullptr)
        return;
    const CryptoAllocator* allocator = key->allocator;
    RsaPrivateStateFree(allocator, key->privateState);
    BigNumFree(allocator, key->modulus);
    BigNumFreeSecret(allocator, key->exponent);
    if (key->encoding != nullptr) {
        // A private encoding holds the primes: wipe, not just clear.
        WipeBuffer(key->encoding, key->encodingLength);
        CryptoFree(allocator, key->encoding);
    }
    // Clears the struct so freed memory keeps no pointers to key material.
    ZeroBuffer(key, sizeof(*key));
    CryptoFree(allocator, key);
}

CryptoResult RsaRawOperation(const CryptoAllocator* allocator, const uint8_t* input,
                             uint32_t inputLength, const BigNum* modulus, const BigNum* exponent,
                             uint8_t* output, uint32_t outputLength) {
    if (input == nullptr || modulus == nullptr || exponent == nullptr || output == nullptr)
        return CryptoResult::ARG;
    BigNum* base = BigNumFromBytes(allocator, input, inputLength);
    if (base == nullptr)
        return CryptoResult::MEM;
    CryptoResult result = CryptoResult::ARG;
    BigNum* value = nullptr;
    // An input not numerically below the modulus gives ARG, and output is left unwritten.
    if (BigNumCompare(base, modulus) < 0) {
        result = BigNumModExp(allocator, base, exponent, modulus, &value);
        if (result == CryptoResult::OK)
            result = BigNumToBytes(value, output, outputLength);
    }
    BigNumFreeSecret(allocator, base);
    BigNumFreeSecret(allocator, value);
    return result;
}

CryptoResult RsaPublicOperation(const RsaKey* key, const uint8_t* input, uint8_t* output) {
    if (key == nullptr || input == nullptr || output == nullptr)
        return CryptoResult::ARG;
    // When private state exists it does the work; otherwise this is a plain modular exponentiation
    // with the key's exponent. Input and output are both modulusLength bytes.
    if (key->privateState != nullptr)
        return RsaPrivateStateOperation(key->allocator, key->privateState, key->modulus,
                                        key->exponent, input, key->modulusLength, output);
    return RsaRawOperation(key->allocator, input, key->modulusLength, key->modulus, key->exponent,
                           output, key->modulusLength);
}

CryptoResult RsaPrivateOperation(const RsaKey* key, const uint8_t* input, uint8_t* output) {
    // A private key's exponent is d and it carries private state, so the shared path gives the
    // private result.
    return RsaPublicOperation(key, input, output);
}

// ---- DER reading ----

CryptoResult DerReadLength(const uint8_t* data, uint32_t size, uint32_t* pos, uint32_t* length) {
    if (data == nullptr || pos == nullptr || length == nullptr || *pos >= size)
        return CryptoResult::DATA;
    // The short form is the byte itself. The long form 0x8N reads N bytes, for example 82 01 0A
    // giving 266. N of 0 or above 4, too few bytes, a long-form value of 0, and values of 2^31 or
    // more all give DATA.
    const uint8_t first = data[(*pos)++];
    if (first < 0x80) {
        *length = first;
        return CryptoResult::OK;
    }
    const uint32_t count = first & 0x7F;
    if (count == 0 || count > 4 || size - *pos < count)
        return CryptoResult::DATA;
    uint64_t value = 0;
    for (uint32_t i = 0; i < count; ++i)
        value = (value << 8) | data[(*pos)++];
    if (value < 1 || value >= 0x80000000ULL)
        return CryptoResult::DATA;
    *length = static_cast<uint32_t>(value);
    return CryptoResult::OK;
}

CryptoResult DerReadIntegerHeader(const uint8_t* data, uint32_t size, uint32_t* pos,
                                  uint32_t* length) {
    if (data == nullptr || pos == nullptr || *pos >= size || data[*pos] != kTagInteger)
        return CryptoResult::DATA;
    ++*pos;
    CryptoResult result = DerReadLength(data, size, pos, length);
    if (result != CryptoResult::OK)
        return result;
    // The content must fit in the bytes that remain after the header.
    if (*length > size - *pos)
        return CryptoResult::DATA;
    return CryptoResult::OK;
}

CryptoResult DerReadInteger(const uint8_t* data, uint32_t size, uint32_t* pos, bool skipZeros,
                            DerSpan* value) {
    uint32_t length = 0;
    CryptoResult result = DerReadIntegerHeader(data, size, pos, &length);
    if (result != CryptoResult::OK)
        return result;
    // The span points into data. pos moves past the full content before any zeros are stripped, so
    // 02 03 00 C3 50 returns {C3 50} when skipZeros is set and still advances 5 bytes.
    DerSpan span{data + *pos, length};
    *pos += length;
    if (skipZeros) {
        while (span.length > 0 && span.data[0] == 0) {
            ++span.data;
            --span.length;
        }
    }
    SetSpan(value, span);
    return CryptoResult::OK;
}

CryptoResult DerReadSmallInteger(const uint8_t* data, uint32_t size, uint32_t* pos,
                                 uint32_t* value) {
    if (data == nullptr || pos == nullptr || value == nullptr || *pos >= size ||
        data[*pos] != kTagInteger)
        return CryptoResult::DATA;
    if (size - *pos < 2)
        return CryptoResult::DATA;
    // A single length byte is read as-is; a long-form byte such as 0x81 reads as 129 and fails the
    // limit of 5. Truncated content gives OVER, unlike the other rejections, which give DATA. For
    // example, 02 02 00 80 reads 128 and advances pos by 4.
    const uint32_t length = data[*pos + 1];
    if (length > 5)
        return CryptoResult::DATA;
    if (length > size - *pos - 2)
        return CryptoResult::OVER;
    const uint8_t* content = data + *pos + 2;
    // Negative values are refused, and 5 content bytes are allowed only when the first is a zero
    // pad.
    if (length > 0 && (content[0] & 0x80) != 0)
        return CryptoResult::DATA;
    if (length == 5 && content[0] != 0)
        return CryptoResult::DATA;
    uint32_t result = 0;
    for (uint32_t i = 0; i < length; ++i)
        result = (result << 8) | content[i];
    *value = result;
    *pos += 2 + length;
    return CryptoResult::OK;
}

CryptoResult DerParseRsaPublicKey(const uint8_t* data, uint32_t size, DerSpan* modulus,
                                  DerSpan* exponent) {
    uint32_t pos = 0;
    CryptoResult result = OpenSequence(data, size, &pos);
    DerSpan n{}, e{};
    if (result == CryptoResult::OK)
        result = DerReadInteger(data, size, &pos, true, &n);
    if (result == CryptoResult::OK)
        result = DerReadInteger(data, size, &pos, true, &e);
    if (result != CryptoResult::OK)
        return CryptoResult::DATA;
    // After stripping, the modulus must be non-empty, have an even byte count and be at least as
    // long as e, and no bytes may follow the SEQUENCE.
    if (pos != size || n.length == 0 || e.length == 0 || n.length < e.length || (n.length % 2) != 0)
        return CryptoResult::DATA;
    SetSpan(modulus, n);
    SetSpan(exponent, e);
    return CryptoResult::OK;
}

CryptoResult DerParseRsaPrivateKey(const uint8_t* data, uint32_t size, DerSpan* n, DerSpan* d,
                                   DerSpan* e, DerSpan* p, DerSpan* q, DerSpan* dP, DerSpan* dQ,
                                   DerSpan* qInv) {
    uint32_t pos = 0;
    CryptoResult result = OpenSequence(data, size, &pos);
    // version, n, e, d, p, q, dP, dQ, qInv
    DerSpan parts[9] = {};
    // Reads the nine INTEGERs in order and stops at the first failure.
    for (DerSpan& part : parts) {
        if (result != CryptoResult::OK)
            break;
        result = DerReadInteger(data, size, &pos, true, &part);
    }
    if (result != CryptoResult::OK || pos != size)
        return CryptoResult::DATA;
    const DerSpan& version = parts[0];
    const DerSpan& modulus = parts[1];
    // Version is empty after zero stripping only when its value is 0, and d must be non-empty.
    // Each of the five parts after d may be at most half the modulus length: 128 bytes for a
    // 256-byte modulus.
    if (version.length != 0 || modulus.length == 0 || parts[3].length == 0 ||
        (modulus.length % 2) != 0 || modulus.length < parts[2].length ||
        modulus.length < parts[3].length)
        return CryptoResult::DATA;
    for (int i = 4; i < 9; ++i)
        if (parts[i].length > modulus.length / 2)
            return CryptoResult::DATA;
    SetSpan(n, parts[1]);
    SetSpan(e, parts[2]);
    SetSpan(d, parts[3]);
    SetSpan(p, parts[4]);
    SetSpan(q, parts[5]);
    SetSpan(dP, parts[6]);
    SetSpan(dQ, parts[7]);
    SetSpan(qInv, parts[8]);
    return CryptoResult::OK;
}

CryptoResult DerParseDhPublicKey(const uint8_t* data, uint32_t size, uint32_t* group,
                                 DerSpan* publicValue) {
    uint32_t pos = 0;
    CryptoResult result = OpenSequence(data, size, &pos);
    if (result != CryptoResult::OK)
        return CryptoResult::DATA;
    uint32_t number = 0;
    // This status is passed on unchanged, so OVER can reach the caller; other failures become
    // DATA.
    result = DerReadSmallInteger(data, size, &pos, &number);
    if (result != CryptoResult::OK)
        return result;
    DerSpan y{};
    if (DerReadInteger(data, size, &pos, true, &y) != CryptoResult::OK || pos != size ||
        y.length == 0)
        return CryptoResult::DATA;
    if (group != nullptr)
        *group = number;
    SetSpan(publicValue, y);
    return CryptoResult::OK;
}

CryptoResult DerParseDhPrivateKey(const uint8_t* data, uint32_t size, uint32_t* group,
                                  DerSpan* privateValue, DerSpan* publicValue) {
    uint32_t pos = 0;
    CryptoResult result = OpenSequence(data, size, &pos);
    if (result != CryptoResult::OK)
        return CryptoResult::DATA;
    uint32_t number = 0;
    result = DerReadSmallInteger(data, size, &pos, &number);
    if (result != CryptoResult::OK)
        return result;
    DerSpan x{}, y{};
    if (DerReadInteger(data, size, &pos, true, &x) != CryptoResult::OK ||
        DerReadInteger(data, size, &pos, true, &y) != CryptoResult::OK || pos != size ||
        x.length == 0 || y.length == 0)
        return CryptoResult::DATA;
    if (group != nullptr)
        *group = number;
    SetSpan(privateValue, x);
    SetSpan(publicValue, y);
    return CryptoResult::OK;
}

// ---- DER writing ----

CryptoResult DerWriteLength(uint32_t length, uint8_t* buffer, uint32_t capacity,
                            uint32_t* written) {
    if (written == nullptr || length > 0xFFFFFF)
        return CryptoResult::ARG;
    const uint32_t total = LengthOfLength(length);
    *written = total;
    if (buffer == nullptr && capacity == 0)
        return CryptoResult::OK;
    if (buffer == nullptr || capacity < total)
        return CryptoResult::OVER;
    if (total == 1) {
        buffer[0] = static_cast<uint8_t>(length);
        return CryptoResult::OK;
    }
    // The prefix byte counts the bytes that follow it. For example, 300 gives total 3 and writes
    // 82 01 2C.
    buffer[0] = static_cast<uint8_t>(0x80 | (total - 1));
    for (uint32_t i = 1; i < total; ++i)
        buffer[i] = static_cast<uint8_t>(length >> (8 * (total - 1 - i)));
    return CryptoResult::OK;
}

CryptoResult DerWriteInteger(const uint8_t* bytes, uint32_t length, uint8_t* buffer,
                             uint32_t capacity, uint32_t* written) {
    if (written == nullptr || length > 0xFFFFFF || (bytes == nullptr && length != 0))
        return CryptoResult::ARG;
    uint32_t skip = 0;
    while (skip < length && bytes[skip] == 0)
        ++skip;
    const uint32_t remaining = length - skip;
    // A zero byte is prepended when the value is empty or its first significant byte has the top
    // bit set. So {00 80} writes 02 02 00 80, and an empty input writes 02 01 00.
    const bool pad = remaining == 0 || bytes[skip] >= 0x80;
    const uint32_t content = remaining + (pad ? 1 : 0);
    const uint32_t total = 1 + LengthOfLength(content) + content;
    *written = total;
    if (buffer == nullptr && capacity == 0)
        return CryptoResult::OK;
    if (buffer == nullptr || capacity < total)
        return CryptoResult::OVER;
    uint32_t pos = 0;
    uint32_t n = 0;
    buffer[pos++] = kTagInteger;
    DerWriteLength(content, buffer + pos, capacity - pos, &n);
    pos += n;
    if (pad)
        buffer[pos++] = 0;
    if (remaining != 0)
        std::memcpy(buffer + pos, bytes + skip, remaining);
    return CryptoResult::OK;
}

CryptoResult DerWriteSmallInteger(uint32_t value, uint8_t* buffer, uint32_t capacity,
                                  uint32_t* written) {
    if (written == nullptr)
        return CryptoResult::ARG;
    const uint32_t content = SmallIntegerContent(value);
    const uint32_t total = 2 + content;
    *written = total;
    if (buffer == nullptr && capacity == 0)
        return CryptoResult::OK;
    if (buffer == nullptr || capacity < total)
        return CryptoResult::OVER;
    buffer[0] = kTagInteger;
    buffer[1] = static_cast<uint8_t>(content);
    for (uint32_t i = 0; i < content; ++i) {
        const uint32_t shift = 8 * (content - 1 - i);
        // The 64-bit cast keeps the 32-bit shift of a 5-byte content defined; that shift yields
        // the zero pad.
        buffer[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> shift);
    }
    return CryptoResult::OK;
}

CryptoResult DerWriteRsaPublicKey(DerSpan n, DerSpan e, uint8_t* buffer, uint32_t capacity,
                                  uint32_t* written) {
    const DerSpan spans[] = {n, e};
    // Writes the SEQUENCE as n and then e, the order DerParseRsaPublicKey reads.
    return WriteSequence(nullptr, 0, spans, 2, buffer, capacity, written);
}

CryptoResult DerWriteRsaPrivateKey(DerSpan n, DerSpan d, DerSpan e, DerSpan p, DerSpan q,
                                   DerSpan dP, DerSpan dQ, DerSpan qInv, uint8_t* buffer,
                                   uint32_t capacity, uint32_t* written) {
    const uint32_t version = 0;
    const DerSpan spans[] = {n, e, d, p, q, dP, dQ, qInv};
    // The version is written first as 0, then n, e, d and the CRT parts, the same order
    // DerParseRsaPrivateKey expects.
    return WriteSequence(&version, 1, spans, 8, buffer, capacity, written);
}

CryptoResult DerWriteDhPublicKey(uint32_t group, DerSpan publicValue, uint8_t* buffer,
                                 uint32_t capacity, uint32_t* written) {
    // Writes the group number as a small INTEGER followed by the public value, which is the layout
    // DerParseDhPublicKey reads.
    return WriteSequence(&group, 1, &publicValue, 1, buffer, capacity, written);
}

CryptoResult DerWriteDhPrivateKey(uint32_t group, DerSpan privateValue, DerSpan publicValue,
                                  uint8_t* buffer, uint32_t capacity, uint32_t* written) {
    // The private value comes before the public value, matching DerParseDhPrivateKey.
    const DerSpan spans[] = {privateValue, publicValue};
    return WriteSequence(&group, 1, spans, 2, buffer, capacity, written);
}
