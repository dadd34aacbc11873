// Stream seals: the XOR of the digests of a stream's 512-byte blocks, each
// hashed with its block number and the stream's id, taken as the bytes pass.
#include <algorithm>
#include <cstring>

#include "container/internal/kfsstream.h"
#include "crypto/ids.h"
#include "runtime/status.h"

namespace {

// SHA-256 of number || id || a whole 512-byte block, straight from the
// block: 9 compressions, of which only the first and the last copy bytes.
void Sha256OfWholeBlock(Sha256CompressFunction compress, uint64_t number, const GUID& id,
                        const uint8_t* block, uint8_t digest[32]) {
    uint32_t state[8];
    Sha256InitState(state);
    uint8_t edge[64];
    for (int i = 0; i < 8; ++i)
        edge[i] = static_cast<uint8_t>(number >> (8 * i));
    memcpy(edge + 8, &id, 16);
    memcpy(edge + 24, block, 40);
    compress(state, edge, 1);
    compress(state, block + 40, 7);
    memset(edge, 0, sizeof edge);
    memcpy(edge, block + 488, 24);
    edge[24] = 0x80;
    const uint64_t bits = (8 + 16 + kKfsSectorSize) * 8;
    for (int i = 0; i < 8; ++i)
        edge[63 - i] = static_cast<uint8_t>(bits >> (8 * i));
    compress(state, edge, 1);
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = static_cast<uint8_t>(state[i] >> 24);
        digest[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
        digest[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
        digest[4 * i + 3] = static_cast<uint8_t>(state[i]);
    }
}

// The same for two consecutive blocks, hashed side by side.
void Sha256OfTwoWholeBlocks(Sha256CompressTwoFunction compress, uint64_t number, const GUID& id,
                            const uint8_t* blocks, uint8_t digests[64]) {
    uint32_t state[2][8];
    Sha256InitState(state[0]);
    Sha256InitState(state[1]);
    uint8_t edge[2][64];
    for (int m = 0; m < 2; ++m) {
        for (int i = 0; i < 8; ++i)
            edge[m][i] = static_cast<uint8_t>((number + m) >> (8 * i));
        memcpy(edge[m] + 8, &id, 16);
        memcpy(edge[m] + 24, blocks + m * kKfsSectorSize, 40);
    }
    compress(state[0], edge[0], state[1], edge[1], 1);
    compress(state[0], blocks + 40, state[1], blocks + kKfsSectorSize + 40, 7);
    const uint64_t bits = (8 + 16 + kKfsSectorSize) * 8;
    for (int m = 0; m < 2; ++m) {
        memset(edge[m], 0, 64);
        memcpy(edge[m], blocks + m * kKfsSectorSize + 488, 24);
        edge[m][24] = 0x80;
        for (int i = 0; i < 8; ++i)
            edge[m][63 - i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    compress(state[0], edge[0], state[1], edge[1], 1);
    for (int m = 0; m < 2; ++m)
        for (int i = 0; i < 8; ++i) {
            uint8_t* out = digests + 32 * m + 4 * i;
            out[0] = static_cast<uint8_t>(state[m][i] >> 24);
            out[1] = static_cast<uint8_t>(state[m][i] >> 16);
            out[2] = static_cast<uint8_t>(state[m][i] >> 8);
            out[3] = static_cast<uint8_t>(state[m][i]);
        }
}

// XORs H(number as 8 bytes LE || id || block) into the seal value.
HRESULT AddBlock(KfsStreamSeal* seal, uint64_t number, const uint8_t* block, uint32_t length) {
    if (seal->compress != nullptr && length == kKfsSectorSize) {
        uint8_t digest[32];
        Sha256OfWholeBlock(seal->compress, number, seal->id, block, digest);
        for (uint32_t i = 0; i < 32; ++i)
            seal->value[i] ^= digest[i];
        return S_OK;
    }
    uint8_t input[8 + 16 + kKfsSectorSize];
    for (int i = 0; i < 8; ++i)
        input[i] = static_cast<uint8_t>(number >> (8 * i));
    memcpy(input + 8, &seal->id, 16);
    memcpy(input + 24, block, length);
    uint8_t digest[64];
    if (seal->hash == nullptr || seal->digestLength > sizeof digest ||
        seal->hash->digest(input, 24 + length, digest) != CryptoResult::OK)
        return E_FAIL;
    for (uint32_t i = 0; i < seal->digestLength; ++i)
        seal->value[i] ^= digest[i];
    return S_OK;
}

HRESULT Take(KfsStreamSeal* seal, uint64_t position, const uint8_t* bytes, uint32_t count,
             bool reading) {
    if (reading) {
        if (seal->finished || seal->state == 1)
            return S_FALSE;
    } else {
        if (seal->finished)
            return S_FALSE;
        if (seal->state == 2)
            return E_INTERNAL;
    }
    if (seal->taken < position)
        return E_INTERNAL;
    if (reading && count == 0) {
        if (seal->taken != 0)
            return S_FALSE;
        if (seal->expected != 0) {
            seal->finished = 1;
            return S_OK;
        }
        return S_FALSE;
    }
    if (seal->taken >= position + count)
        return S_FALSE;
    const uint64_t skip = seal->taken - position;
    const uint8_t* p = bytes + skip;
    uint32_t left = static_cast<uint32_t>(count - skip);
    const uint64_t taken = seal->taken + left;
    if (seal->pending != 0) {
        const uint32_t fill = std::min(left, kKfsSectorSize - seal->pending);
        memcpy(seal->partial + seal->pending, p, fill);
        seal->pending += fill;
        p += fill;
        left -= fill;
        seal->taken += fill;
        if (seal->pending == kKfsSectorSize) {
            HRESULT hr = AddBlock(seal, (seal->taken - kKfsSectorSize) / kKfsSectorSize,
                                  seal->partial, kKfsSectorSize);
            if (FAILED(hr))
                return hr;
            seal->pending = 0;
        }
    }
    if (seal->compressTwo != nullptr) {
        while (left >= 2 * kKfsSectorSize) {
            uint8_t digests[64];
            Sha256OfTwoWholeBlocks(seal->compressTwo, seal->taken / kKfsSectorSize, seal->id, p,
                                   digests);
            for (uint32_t i = 0; i < 32; ++i)
                seal->value[i] ^= static_cast<uint8_t>(digests[i] ^ digests[32 + i]);
            p += 2 * kKfsSectorSize;
            left -= 2 * kKfsSectorSize;
            seal->taken += 2 * kKfsSectorSize;
        }
    }
    while (left >= kKfsSectorSize) {
        HRESULT hr = AddBlock(seal, seal->taken / kKfsSectorSize, p, kKfsSectorSize);
        if (FAILED(hr))
            return hr;
        p += kKfsSectorSize;
        left -= kKfsSectorSize;
        seal->taken += kKfsSectorSize;
    }
    if (left != 0) {
        memcpy(seal->partial, p, left);
        seal->pending = left;
        seal->taken += left;
    }
    seal->taken = taken;
    if (reading && seal->expected != 0 && seal->taken == seal->expected)
        return FinishStreamSeal(seal);
    return S_OK;
}

} // namespace

HRESULT InitStreamSeal(KfsStreamSeal* seal, uint32_t kind, const HashDescriptor* hash,
                       const GUID* id, uint64_t expected) try {
    if (seal == nullptr || hash == nullptr || id == nullptr)
        return E_INVALIDARG;
    seal->kind = kind;
    seal->hash = hash;
    seal->id = *id;
    seal->digestLength = hash->digestSize();
    const bool sha256 = hash == GetHashDescriptor(CRYPTO_ALG_SHA256);
    seal->compress = sha256 ? Sha256ChooseCompress() : nullptr;
    seal->compressTwo = sha256 ? Sha256ChooseCompressTwo() : nullptr;
    seal->value.assign(seal->digestLength, 0);
    seal->pending = 0;
    seal->finished = 0;
    seal->state = 0;
    seal->taken = 0;
    seal->expected = expected;
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT StartStreamSeal(KfsStreamSeal* seal, BOOL reading) {
    if (seal->state != 0 && (seal->taken != 0 || !seal->finished))
        return S_OK;
    seal->pending = 0;
    std::fill(seal->value.begin(), seal->value.end(), 0);
    seal->finished = 0;
    seal->state = reading ? 2 : 1;
    return S_OK;
}

HRESULT AddReadToStreamSeal(KfsStreamSeal* seal, uint64_t position, const uint8_t* bytes,
                            uint32_t count) {
    return Take(seal, position, bytes, count, true);
}

HRESULT AddWriteToStreamSeal(KfsStreamSeal* seal, uint64_t position, const uint8_t* bytes,
                             uint32_t count) {
    return Take(seal, position, bytes, count, false);
}

HRESULT FinishStreamSeal(KfsStreamSeal* seal) {
    if (seal->state == 0)
        return S_OK;
    if (seal->pending != 0) {
        HRESULT hr = AddBlock(seal, seal->taken / kKfsSectorSize, seal->partial, seal->pending);
        if (FAILED(hr))
            return hr;
        seal->pending = 0;
    }
    seal->finished = 1;
    return S_OK;
}
