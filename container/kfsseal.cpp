// Stream seals: the XOR of the digests of a stream's 512-byte blocks, each
// hashed with its block number and the stream's id, taken as the bytes pass.
#include <algorithm>
#include <cstring>
#include <functional>

#include "container/internal/kfsstream.h"
#include "container/internal/workpool.h"
#include "crypto/ids.h"
#include "runtime/status.h"

namespace {

// The digest of a block is the big-endian bytes of the final SHA-256 state,
// so the XOR of digests is the big-endian bytes of the XOR of states: whole
// blocks XOR their states into a word accumulator, turned into bytes once per
// call.
struct StateSum {
    uint32_t words[8] = {};
    bool any = false;
    void Add(const uint32_t state[8]) {
        for (int i = 0; i < 8; ++i)
            words[i] ^= state[i];
        any = true;
    }
    void Into(std::vector<uint8_t>& value) const {
        if (!any)
            return;
        for (int i = 0; i < 8; ++i) {
            value[4 * i] ^= static_cast<uint8_t>(words[i] >> 24);
            value[4 * i + 1] ^= static_cast<uint8_t>(words[i] >> 16);
            value[4 * i + 2] ^= static_cast<uint8_t>(words[i] >> 8);
            value[4 * i + 3] ^= static_cast<uint8_t>(words[i]);
        }
    }
};

// The first and last 64-byte pieces of the message number || id || block
// for a whole 512-byte block; the body between them is the block's bytes 40
// to 487, hashed in place. The id and the padding are set once.
struct BlockEdges {
    uint8_t head[64];
    uint8_t tail[64];
    explicit BlockEdges(const GUID& id) {
        memset(head, 0, sizeof head);
        memcpy(head + 8, &id, 16);
        memset(tail, 0, sizeof tail);
        tail[24] = 0x80;
        const uint64_t bits = (8 + 16 + kKfsSectorSize) * 8;
        for (int i = 0; i < 8; ++i)
            tail[63 - i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    void Set(uint64_t number, const uint8_t* block) {
        for (int i = 0; i < 8; ++i)
            head[i] = static_cast<uint8_t>(number >> (8 * i));
        memcpy(head + 24, block, 40);
        memcpy(tail, block + 488, 24);
    }
};

// SHA-256 of number || id || a whole 512-byte block, straight from the
// block: 9 compressions, of which only the first and the last copy bytes.
void Sha256OfWholeBlock(Sha256CompressFunction compress, uint64_t number, BlockEdges& edges,
                        const uint8_t* block, StateSum& sum) {
    uint32_t state[8];
    Sha256InitState(state);
    edges.Set(number, block);
    compress(state, edges.head, 1);
    compress(state, block + 40, 7);
    compress(state, edges.tail, 1);
    sum.Add(state);
}

// The same for `pairs` pairs of consecutive blocks, each pair hashed side by
// side.
void Sha256OfBlockPairs(Sha256CompressTwoFunction compress, uint64_t number, BlockEdges edges[2],
                        const uint8_t* blocks, uint32_t pairs, StateSum& sum) {
    for (uint32_t k = 0; k < pairs; ++k, number += 2, blocks += 2 * kKfsSectorSize) {
        uint32_t state[2][8];
        Sha256InitState(state[0]);
        Sha256InitState(state[1]);
        edges[0].Set(number, blocks);
        edges[1].Set(number + 1, blocks + kKfsSectorSize);
        compress(state[0], edges[0].head, state[1], edges[1].head, 1);
        compress(state[0], blocks + 40, state[1], blocks + kKfsSectorSize + 40, 7);
        compress(state[0], edges[0].tail, state[1], edges[1].tail, 1);
        sum.Add(state[0]);
        sum.Add(state[1]);
    }
}

// Long runs of blocks are hashed on the engine's workers: the seal value is
// an XOR of block digests, so every share of the run sums its own digests
// and the shares are XORed together, in any order, into the same value.
constexpr uint32_t kSharePairs = 32; // 32 KiB of blocks at the least
constexpr uint32_t kMostShares = 64;

// Work of the caller's, run once on the calling thread while the workers
// hash (or after the hashing, when there is nothing to share), and the
// caller's work on the bytes themselves: the shares the workers hash run it
// on their own bytes first; the calling thread runs it on the rest.
struct Beside {
    const std::function<void()>* work = nullptr;
    const KfsShareWork* share = nullptr;
    const uint8_t* base = nullptr; // the caller's bytes, at stream position `position`
    uint64_t position = 0;
    uint32_t count = 0;
    // The bytes the workers' shares took, from `base`.
    uint32_t sharedFrom = 0, sharedTo = 0;
    bool done = false;
    void Run() {
        if (done)
            return;
        done = true;
        if (work != nullptr && *work)
            (*work)();
        if (share != nullptr && *share) {
            if (sharedFrom != 0)
                (*share)(0, sharedFrom);
            if (sharedTo < count)
                (*share)(sharedTo, count - sharedTo);
        }
    }
};

void Sha256OfBlockPairsShared(Sha256CompressTwoFunction compress, uint64_t number, const GUID& id,
                              const uint8_t* blocks, uint32_t pairs, StateSum& sum,
                              Beside& beside) {
    KfsWorkPool& pool = KfsWorkPool::Get();
    if (pool.Workers() == 0 || pairs < 2 * kSharePairs) {
        BlockEdges edges[2] = {BlockEdges(id), BlockEdges(id)};
        Sha256OfBlockPairs(compress, number, edges, blocks, pairs, sum);
        return;
    }
    // The caller's work on the bytes goes with the shares when they begin on
    // a block of the stream.
    const KfsShareWork* share = nullptr;
    if (beside.share != nullptr && *beside.share && beside.base != nullptr &&
        blocks >= beside.base &&
        (beside.position + uint64_t(blocks - beside.base)) % kKfsSectorSize == 0) {
        share = beside.share;
        beside.sharedFrom = static_cast<uint32_t>(blocks - beside.base);
        beside.sharedTo = beside.sharedFrom + pairs * 2 * kKfsSectorSize;
    }
    // One share per processor: fewer hand-overs, each worth a wake-up; two
    // when the calling thread has work of its own first, so that the shares
    // left when it is done spread over every processor.
    const bool busy = beside.work != nullptr && *beside.work;
    const uint32_t shares = std::min(kMostShares, pool.Processors() * (busy ? 2 : 1));
    const uint32_t perShare = std::max(kSharePairs, (pairs + shares - 1) / shares);
    StateSum sums[kMostShares];
    {
        KfsTaskGroup group(pool);
        uint32_t index = 0;
        for (uint32_t first = 0; first < pairs; first += perShare, ++index) {
            const uint32_t count = std::min(perShare, pairs - first);
            StateSum* out = &sums[index];
            const uint8_t* at = blocks + uint64_t(first) * 2 * kKfsSectorSize;
            const uint64_t from = number + uint64_t(first) * 2;
            const uint32_t offset = share != nullptr ? static_cast<uint32_t>(at - beside.base) : 0;
            group.Run([compress, from, &id, at, count, out, share, offset] {
                // The caller's work on the share first, while its bytes
                // come into this processor's cache for the hash.
                if (share != nullptr)
                    (*share)(offset, count * 2 * kKfsSectorSize);
                BlockEdges edges[2] = {BlockEdges(id), BlockEdges(id)};
                Sha256OfBlockPairs(compress, from, edges, at, count, *out);
            });
        }
        // The caller's own work first; then this thread takes the shares
        // no worker has started.
        beside.Run();
        group.Wait();
    }
    for (const StateSum& part : sums)
        if (part.any)
            sum.Add(part.words);
}

// XORs H(number as 8 bytes LE || id || block) into the seal value.
HRESULT AddBlock(KfsStreamSeal* seal, uint64_t number, const uint8_t* block, uint32_t length) {
    if (seal->compress != nullptr && length == kKfsSectorSize) {
        BlockEdges edges(seal->id);
        StateSum sum;
        Sha256OfWholeBlock(seal->compress, number, edges, block, sum);
        sum.Into(seal->value);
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
             bool reading, Beside& beside) {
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
    if (seal->compressTwo != nullptr && seal->compress != nullptr && left >= kKfsSectorSize) {
        BlockEdges edges[2] = {BlockEdges(seal->id), BlockEdges(seal->id)};
        StateSum sum;
        const uint32_t pairs = left / (2 * kKfsSectorSize);
        Sha256OfBlockPairsShared(seal->compressTwo, seal->taken / kKfsSectorSize, seal->id, p,
                                 pairs, sum, beside);
        p += pairs * 2 * kKfsSectorSize;
        left -= pairs * 2 * kKfsSectorSize;
        seal->taken += uint64_t(pairs) * 2 * kKfsSectorSize;
        if (left >= kKfsSectorSize) {
            Sha256OfWholeBlock(seal->compress, seal->taken / kKfsSectorSize, edges[0], p, sum);
            p += kKfsSectorSize;
            left -= kKfsSectorSize;
            seal->taken += kKfsSectorSize;
        }
        sum.Into(seal->value);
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
                            uint32_t count, const std::function<void()>& beside,
                            const KfsShareWork& share) {
    Beside work;
    work.work = &beside;
    work.share = &share;
    work.base = bytes;
    work.position = position;
    work.count = count;
    const HRESULT hr = Take(seal, position, bytes, count, true, work);
    work.Run();
    return hr;
}

HRESULT AddWriteToStreamSeal(KfsStreamSeal* seal, uint64_t position, const uint8_t* bytes,
                             uint32_t count, const std::function<void()>& beside) {
    Beside work;
    work.work = &beside;
    const HRESULT hr = Take(seal, position, bytes, count, false, work);
    work.Run();
    return hr;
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
