// PBKDF2 (RFC 8018), the PKCS#12 derivation (RFC 7292 appendix B), HKDF
// (RFC 5869) and the copy derivation.
#include "crypto/kdf.h"

#include <cstring>

#include "crypto/hmac.h"
#include "crypto/internal/hashblock.h"

namespace {

void StoreBe32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

// Wipes and releases a buffer of the derivations.
void ReleaseSecret(const CryptoAllocator* allocator, void* buffer, size_t length) {
    if (!buffer)
        return;
    WipeBuffer(buffer, length);
    CryptoFree(allocator, buffer);
}

// The checks every derivation makes before it reads its parameter block.
template <class Params>
bool CanDerive(const Params* params, const uint8_t* secret, uint32_t secretLength,
               const uint8_t* output, uint32_t outputLength) {
    return params && params->hash && secret && secretLength != 0 && output && outputLength != 0;
}

// PBKDF2 over a built-in hash. HMAC's key schedule is the chaining state after
// the inner and the outer pad block; both are computed once, and each
// iteration is then exactly one compression for the inner and one for the
// outer hash, on message blocks whose padding is written only once.
void Pbkdf2Blocks(const HashBlockFunctions* fn, const uint8_t* keyBlock, uint8_t* saltIndex,
                  uint32_t saltLength, uint32_t iterations, uint32_t outputLength,
                  uint8_t* output) {
    const uint32_t blockSize = fn->blockSize;
    const uint32_t h = fn->digestSize;
    HashState inner0, outer0, state;
    uint8_t pad[128];
    for (uint32_t i = 0; i < blockSize; ++i)
        pad[i] = keyBlock[i] ^ 0x36;
    fn->init(&inner0);
    fn->compress(&inner0, pad, 1);
    for (uint32_t i = 0; i < blockSize; ++i)
        pad[i] = keyBlock[i] ^ 0x5c;
    fn->init(&outer0);
    fn->compress(&outer0, pad, 1);

    // u holds U (the inner hash's message), v the inner digest (the outer
    // hash's message); both are one padded block of a pad block + h bytes.
    uint8_t u[128], v[128], t[64];
    u[h] = 0x80;
    fn->zerosAndLength(u, h + 1, blockSize + h);
    memcpy(v + h, u + h, blockSize - h);

    uint32_t done = 0;
    for (uint32_t index = 1; done < outputLength; ++index) {
        StoreBe32(saltIndex + saltLength, index);
        state = inner0;
        HashBlockFinish(fn, &state, saltIndex, saltLength + 4, blockSize, v);
        state = outer0;
        fn->compress(&state, v, 1);
        fn->output(&state, u);
        memcpy(t, u, h);
        for (uint32_t j = 1; j < iterations; ++j) {
            state = inner0;
            fn->compress(&state, u, 1);
            fn->output(&state, v);
            state = outer0;
            fn->compress(&state, v, 1);
            fn->output(&state, u);
            for (uint32_t k = 0; k < h; ++k)
                t[k] ^= u[k];
        }
        const uint32_t take = outputLength - done < h ? outputLength - done : h;
        memcpy(output + done, t, take);
        done += take;
    }
    WipeBuffer(&inner0, sizeof inner0);
    WipeBuffer(&outer0, sizeof outer0);
    WipeBuffer(&state, sizeof state);
    WipeBuffer(pad, sizeof pad);
    WipeBuffer(u, sizeof u);
    WipeBuffer(v, sizeof v);
    WipeBuffer(t, sizeof t);
}

// PBKDF2 through HMAC calls, for a hash descriptor that is not built in.
CryptoResult Pbkdf2Generic(const CryptoAllocator* allocator, const HashDescriptor* hash,
                           uint8_t* saltIndex, uint32_t saltLength, uint32_t iterations,
                           const uint8_t* password, uint32_t passwordLength, uint32_t outputLength,
                           uint8_t* output) {
    const uint32_t h = hash->digestSize();
    uint8_t u[64], t[64];
    CryptoResult result = CryptoResult::OK;
    uint32_t done = 0;
    for (uint32_t index = 1; done < outputLength && result == CryptoResult::OK; ++index) {
        StoreBe32(saltIndex + saltLength, index);
        result = HmacComputeEx(allocator, hash, password, passwordLength, saltIndex, saltLength + 4,
                               u, h);
        memcpy(t, u, h);
        for (uint32_t j = 1; j < iterations && result == CryptoResult::OK; ++j) {
            result = HmacComputeEx(allocator, hash, password, passwordLength, u, h, u, h);
            for (uint32_t k = 0; k < h; ++k)
                t[k] ^= u[k];
        }
        if (result == CryptoResult::OK) {
            const uint32_t take = outputLength - done < h ? outputLength - done : h;
            memcpy(output + done, t, take);
            done += take;
        }
    }
    WipeBuffer(u, sizeof u);
    WipeBuffer(t, sizeof t);
    return result;
}

} // namespace

// ---- PBKDF2 ----

CryptoResult Pbkdf2DeriveRaw(const CryptoAllocator* allocator, const HashDescriptor* hash,
                             const uint8_t* salt, uint32_t saltLength, uint32_t iterations,
                             const uint8_t* password, uint32_t passwordLength,
                             uint32_t outputLength, uint8_t* output) {
    if (iterations == 0 || !hash)
        return CryptoResult::ARG;
    const uint32_t h = hash->digestSize();
    if (h > 64 || h % 4 != 0 || h == 0)
        return CryptoResult::OVER;
    // HMAC refuses an empty key, and so does the derivation.
    if (!password || passwordLength == 0 || !output || (!salt && saltLength) ||
        saltLength > UINT32_MAX - 4)
        return CryptoResult::ARG;
    if (outputLength == 0)
        return CryptoResult::OK;

    auto* saltIndex = static_cast<uint8_t*>(CryptoAlloc(allocator, uint64_t(saltLength) + 4));
    if (!saltIndex)
        return CryptoResult::MEM;
    if (saltLength)
        memcpy(saltIndex, salt, saltLength);

    CryptoResult result = CryptoResult::OK;
    const HashBlockFunctions* fn = HashBlockFunctionsOf(hash);
    if (fn) {
        uint8_t keyBlock[128] = {};
        if (passwordLength > fn->blockSize)
            result = hash->digest(password, passwordLength, keyBlock);
        else
            memcpy(keyBlock, password, passwordLength);
        if (result == CryptoResult::OK)
            Pbkdf2Blocks(fn, keyBlock, saltIndex, saltLength, iterations, outputLength, output);
        WipeBuffer(keyBlock, sizeof keyBlock);
    } else {
        result = Pbkdf2Generic(allocator, hash, saltIndex, saltLength, iterations, password,
                               passwordLength, outputLength, output);
    }
    ReleaseSecret(allocator, saltIndex, uint64_t(saltLength) + 4);
    if (result != CryptoResult::OK)
        WipeBuffer(output, outputLength);
    return result;
}

CryptoResult SetPbkdf2Params(const uint8_t* salt, uint32_t saltLength, uint32_t iterations,
                             uint32_t hashId, Pbkdf2Params* block) {
    if (!block)
        return CryptoResult::ARG;
    block->salt = salt;
    block->saltLength = saltLength;
    block->iterations = iterations;
    block->hash = GetHashDescriptor(hashId);
    return block->hash ? CryptoResult::OK : CryptoResult::ARG;
}

CryptoResult Pbkdf2Derive(const CryptoAllocator* allocator, const Pbkdf2Params* params,
                          const uint8_t* password, uint32_t passwordLength, uint8_t* output,
                          uint32_t outputLength) {
    if (!CanDerive(params, password, passwordLength, output, outputLength))
        return CryptoResult::ARG;
    return Pbkdf2DeriveRaw(allocator, params->hash, params->salt, params->saltLength,
                           params->iterations, password, passwordLength, outputLength, output);
}

// ---- PBE (PKCS#12 ID-byte) derivation ----

CryptoResult Pkcs12DeriveRaw(const CryptoAllocator* allocator, const HashDescriptor* hash,
                             const uint8_t* password, uint32_t passwordLength, const uint8_t* salt,
                             uint32_t saltLength, uint32_t iterations, int32_t idByte,
                             uint8_t* output, uint32_t outputLength) {
    if (outputLength == 0 || outputLength >= 0x80000000u || !output || (!salt && saltLength) ||
        (!password && passwordLength) || !hash)
        return CryptoResult::ARG;
    const size_t u = hash->digestSize();
    const size_t v = hash->blockSize();
    if (v > 128 || v == 0 || u > 64 || u == 0)
        return CryptoResult::ARG;
    if (iterations == 0)
        iterations = 1;

    // I = S || P, each its input repeated to a whole number of v-byte blocks.
    const size_t sLength = v * ((size_t(saltLength) + v - 1) / v);
    const size_t pLength = v * ((size_t(passwordLength) + v - 1) / v);
    const size_t iLength = sLength + pLength;
    uint8_t* inputs = nullptr;
    if (iLength) {
        inputs = static_cast<uint8_t*>(CryptoAlloc(allocator, iLength));
        if (!inputs)
            return CryptoResult::MEM;
        for (size_t k = 0; k < sLength; ++k)
            inputs[k] = salt[k % saltLength];
        for (size_t k = 0; k < pLength; ++k)
            inputs[sLength + k] = password[k % passwordLength];
    }
    const size_t blocks = (outputLength + u - 1) / u;
    auto* derived = static_cast<uint8_t*>(CryptoAlloc(allocator, blocks * u));
    if (!derived) {
        ReleaseSecret(allocator, inputs, iLength);
        return CryptoResult::MEM;
    }

    CryptoResult result = CryptoResult::OK;
    uint8_t diversifier[128], a[64], b[128];
    memset(diversifier, static_cast<uint8_t>(idByte), v);
    for (size_t block = 0; block < blocks && result == CryptoResult::OK; ++block) {
        void* context = nullptr;
        if (hash->create(allocator, &context) != CryptoResult::OK ||
            hash->update(context, diversifier, static_cast<uint32_t>(v)) != CryptoResult::OK ||
            hash->update(context, inputs, static_cast<uint32_t>(iLength)) != CryptoResult::OK ||
            hash->final(allocator, context, a) != CryptoResult::OK) {
            if (context)
                hash->final(allocator, context, nullptr);
            result = CryptoResult::MEM;
            break;
        }
        for (uint32_t j = 1; j < iterations && result == CryptoResult::OK; ++j) {
            result = hash->digest(a, static_cast<uint32_t>(u), b);
            memcpy(a, b, u);
        }
        memcpy(derived + block * u, a, u);
        if (block + 1 == blocks)
            break;
        // I_j = (I_j + B + 1) mod 2^(8v) for every v-byte piece, B = A repeated.
        for (size_t k = 0; k < v; ++k)
            b[k] = a[k % u];
        for (size_t piece = 0; piece < iLength; piece += v) {
            unsigned carry = 1;
            for (size_t k = v; k-- > 0;) {
                const unsigned sum = inputs[piece + k] + b[k] + carry;
                inputs[piece + k] = static_cast<uint8_t>(sum);
                carry = sum >> 8;
            }
        }
    }
    if (result == CryptoResult::OK)
        memcpy(output, derived, outputLength);
    WipeBuffer(a, sizeof a);
    WipeBuffer(b, sizeof b);
    ReleaseSecret(allocator, inputs, iLength);
    ReleaseSecret(allocator, derived, blocks * u);
    return result;
}

CryptoResult SetPbeParams(const uint8_t* salt, uint32_t saltLength, uint32_t iterations,
                          int32_t idByte, uint32_t hashId, PbeParams* block) {
    if (!block)
        return CryptoResult::ARG;
    block->salt = salt;
    block->saltLength = saltLength;
    block->iterations = iterations;
    block->idByte = idByte;
    block->hash = GetHashDescriptor(hashId);
    return block->hash ? CryptoResult::OK : CryptoResult::ARG;
}

CryptoResult DerivePbeKey(const CryptoAllocator* allocator, const PbeParams* params,
                          const uint8_t* password, uint32_t passwordLength, uint8_t* output,
                          uint32_t outputLength) {
    if (!CanDerive(params, password, passwordLength, output, outputLength))
        return CryptoResult::ARG;
    return Pkcs12DeriveRaw(allocator, params->hash, password, passwordLength, params->salt,
                           params->saltLength, params->iterations, params->idByte, output,
                           outputLength);
}

// ---- HKDF ----

CryptoResult HkdfExtract(const CryptoAllocator* allocator, const HashDescriptor* hash,
                         const uint8_t* salt, uint32_t saltLength, const uint8_t* inputKey,
                         uint32_t inputKeyLength, uint8_t* prk, uint32_t prkLength) {
    if (!hash || !inputKey || inputKeyLength == 0 || !prk || prkLength != hash->digestSize() ||
        (!salt && saltLength))
        return CryptoResult::ARG;
    if (salt)
        return HmacComputeEx(allocator, hash, salt, saltLength, inputKey, inputKeyLength, prk,
                             prkLength);
    auto* zeros = static_cast<uint8_t*>(CryptoAlloc(allocator, prkLength));
    if (!zeros)
        return CryptoResult::MEM;
    memset(zeros, 0, prkLength);
    const CryptoResult result =
        HmacComputeEx(allocator, hash, zeros, prkLength, inputKey, inputKeyLength, prk, prkLength);
    CryptoFree(allocator, zeros);
    return result;
}

CryptoResult HkdfExpand(const CryptoAllocator* allocator, const HashDescriptor* hash,
                        const uint8_t* prk, uint32_t prkLength, const uint8_t* info,
                        uint32_t infoLength, uint8_t* output, uint32_t outputLength) {
    if (!hash || !prk || !output || outputLength == 0 || (!info && infoLength))
        return CryptoResult::ARG;
    const uint32_t h = hash->digestSize();
    if (h == 0 || prkLength < h || outputLength > 255u * h)
        return CryptoResult::ARG;
    const uint32_t blocks = (outputLength + h - 1) / h;
    auto* okm = static_cast<uint8_t*>(CryptoAlloc(allocator, uint64_t(blocks) * h));
    if (!okm)
        return CryptoResult::MEM;

    CryptoResult result = CryptoResult::OK;
    for (uint32_t i = 1; i <= blocks && result == CryptoResult::OK; ++i) {
        HmacContext* context = nullptr;
        const uint8_t counter = static_cast<uint8_t>(i);
        result = HmacCreate(allocator, hash, prk, prkLength, &context);
        if (result != CryptoResult::OK)
            break;
        if (i > 1)
            result = HmacUpdate(context, okm + (i - 2) * h, h);
        if (result == CryptoResult::OK)
            result = HmacUpdate(context, info, infoLength);
        if (result == CryptoResult::OK)
            result = HmacUpdate(context, &counter, 1);
        if (result == CryptoResult::OK)
            result = HmacFinal(context, okm + (i - 1) * h, h);
        else
            HmacFree(context);
    }
    if (result == CryptoResult::OK)
        memcpy(output, okm, outputLength);
    ReleaseSecret(allocator, okm, uint64_t(blocks) * h);
    return result;
}

CryptoResult SetHkdfParams(const uint8_t* salt, uint32_t saltLength, const uint8_t* info,
                           uint32_t infoLength, uint32_t hashId, HkdfParams* block) {
    if (!block)
        return CryptoResult::ARG;
    block->salt = salt;
    block->saltLength = saltLength;
    block->info = info;
    block->infoLength = infoLength;
    block->hash = GetHashDescriptor(hashId);
    return block->hash ? CryptoResult::OK : CryptoResult::ARG;
}

CryptoResult HkdfDerive(const CryptoAllocator* allocator, const HkdfParams* params,
                        const uint8_t* inputKey, uint32_t inputKeyLength, uint8_t* output,
                        uint32_t outputLength) {
    if (!CanDerive(params, inputKey, inputKeyLength, output, outputLength))
        return CryptoResult::ARG;
    const uint32_t h = params->hash->digestSize();
    auto* prk = static_cast<uint8_t*>(CryptoAlloc(allocator, h));
    if (!prk)
        return CryptoResult::MEM;
    CryptoResult result = HkdfExtract(allocator, params->hash, params->salt, params->saltLength,
                                      inputKey, inputKeyLength, prk, h);
    if (result == CryptoResult::OK)
        result = HkdfExpand(allocator, params->hash, prk, h, params->info, params->infoLength,
                            output, outputLength);
    ReleaseSecret(allocator, prk, h);
    return result;
}

// ---- Copy ----

CryptoResult DeriveKeyByCopy(const CryptoAllocator* /*allocator*/, const void* /*params*/,
                             const uint8_t* secret, uint32_t secretLength, uint8_t* output,
                             uint32_t outputLength) {
    if (!secret || secretLength == 0 || !output || outputLength == 0)
        return CryptoResult::ARG;
    if (secretLength < outputLength)
        return CryptoResult::OVER;
    memcpy(output, secret, outputLength);
    return CryptoResult::OK;
}

// ---- Descriptors ----

namespace {

// A derivation as a descriptor slot: the parameter block is of its own type.
template <class Params, CryptoResult (*Derive)(const CryptoAllocator*, const Params*,
                                               const uint8_t*, uint32_t, uint8_t*, uint32_t)>
CryptoResult DeriveSlot(const CryptoAllocator* allocator, const void* params, const uint8_t* secret,
                        uint32_t secretLength, uint8_t* output, uint32_t outputLength) {
    return Derive(allocator, static_cast<const Params*>(params), secret, secretLength, output,
                  outputLength);
}

} // namespace

const KdfDescriptor kPbkdf2Descriptor = {CRYPTO_KIND_KDF, DeriveSlot<Pbkdf2Params, Pbkdf2Derive>};
const KdfDescriptor kPbeKdfDescriptor = {CRYPTO_KIND_KDF, DeriveSlot<PbeParams, DerivePbeKey>};
const KdfDescriptor kHkdfDescriptor = {CRYPTO_KIND_KDF, DeriveSlot<HkdfParams, HkdfDerive>};
const KdfDescriptor kCopyKdfDescriptor = {CRYPTO_KIND_KDF, DeriveKeyByCopy};
