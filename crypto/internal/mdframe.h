// The framing that MD5, SHA-1, SHA-256 and SHA-512 share: a running byte
// count, a block buffer, the final padding with the message length, the plain
// create/update/final/digest family and the descriptor adapters. Each hash
// brings a traits record with its sizes, byte order, initial state and
// compression function; only the hash modules include this header.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstring>

#include "crypto/descriptors.h"

/*
 * A traits record H provides:
 *   Word                   uint32_t or uint64_t
 *   kStateWords            state words; the digest is all of them
 *   kBlockSize             bytes per block
 *   kLengthBytes           size of the length field at the end of the last block
 *   kLittleEndian          byte order of the message words, length and digest
 *   Init(Word*)            loads the initial state
 *   Compress(Word*, const uint8_t* blocks, size_t count)
 *   Choose()               the compression function for this processor; called
 *                          once per context, so that a context keeps the code
 *                          path it started with
 */

// The context of every hash: the whole message absorbed so far is `count`
// bytes; the buffer holds its last count % block bytes.
template <class H> struct MdState {
    uint64_t count;
    typename H::Word state[H::kStateWords];
    uint8_t buffer[H::kBlockSize];
    void (*compress)(typename H::Word* state, const uint8_t* blocks, size_t count);
};

inline uint32_t LoadBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t LoadBe64(const uint8_t* p) {
    return (uint64_t(LoadBe32(p)) << 32) | LoadBe32(p + 4);
}
inline uint32_t LoadLe32(const uint8_t* p) {
    return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint32_t RotL32(uint32_t x, unsigned n) {
    return (x << n) | (x >> (32 - n));
}
inline uint32_t RotR32(uint32_t x, unsigned n) {
    return (x >> n) | (x << (32 - n));
}
inline uint64_t RotR64(uint64_t x, unsigned n) {
    return (x >> n) | (x << (64 - n));
}

// Stores `bytes` bytes of `value`'s low end in the hash's byte order.
template <class H> inline void MdStoreWord(uint8_t* out, uint64_t value, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) {
        const unsigned shift = H::kLittleEndian ? 8 * i : 8 * (bytes - 1 - i);
        out[i] = static_cast<uint8_t>(value >> shift);
    }
}

// Fills block[from..] with zeros and the bit length of a `totalBytes` message.
template <class H> inline void MdZerosAndLength(uint8_t* block, size_t from, uint64_t totalBytes) {
    memset(block + from, 0, H::kBlockSize - 8 - from);
    MdStoreWord<H>(block + H::kBlockSize - 8, totalBytes << 3, 8);
}

// Writes the padding after `used` message bytes in `block` (0x80, zeros and
// the length). The caller has made sure that used + 1 + kLengthBytes fits.
template <class H> inline void MdPadBlock(uint8_t* block, size_t used, uint64_t totalBytes) {
    block[used] = 0x80;
    MdZerosAndLength<H>(block, used + 1, totalBytes);
}

template <class H> inline void MdOutput(const typename H::Word* state, uint8_t* out) {
    for (size_t i = 0; i < H::kStateWords; ++i)
        MdStoreWord<H>(out + i * sizeof(typename H::Word), state[i], sizeof(typename H::Word));
}

template <class H> inline void MdInit(MdState<H>* c) {
    c->count = 0;
    H::Init(c->state);
    c->compress = H::Choose();
}

template <class H> void MdAbsorb(MdState<H>* c, const uint8_t* data, size_t length) {
    constexpr size_t B = H::kBlockSize;
    const size_t buffered = static_cast<size_t>(c->count % B);
    c->count += length;
    if (buffered) {
        const size_t need = B - buffered;
        if (length < need) {
            memcpy(c->buffer + buffered, data, length);
            return;
        }
        memcpy(c->buffer + buffered, data, need);
        c->compress(c->state, c->buffer, 1);
        data += need;
        length -= need;
    }
    const size_t blocks = length / B;
    if (blocks) {
        c->compress(c->state, data, blocks);
        data += blocks * B;
        length -= blocks * B;
    }
    if (length)
        memcpy(c->buffer, data, length);
}

template <class H> void MdFinish(MdState<H>* c, uint8_t* out) {
    constexpr size_t B = H::kBlockSize;
    size_t used = static_cast<size_t>(c->count % B);
    c->buffer[used++] = 0x80;
    if (used > B - H::kLengthBytes) {
        // No room for the length: it goes into one more block.
        memset(c->buffer + used, 0, B - used);
        c->compress(c->state, c->buffer, 1);
        used = 0;
    }
    MdZerosAndLength<H>(c->buffer, used, c->count);
    c->compress(c->state, c->buffer, 1);
    MdOutput<H>(c->state, out);
}

// ---- The plain family ----

template <class Context> CryptoResult MdCreate(const CryptoAllocator* allocator, Context** out) {
    if (!out)
        return CryptoResult::ARG;
    auto* c = static_cast<Context*>(CryptoAlloc(allocator, sizeof(Context)));
    if (!c)
        return CryptoResult::MEM;
    MdInit(c);
    *out = c;
    return CryptoResult::OK;
}

template <class Context> CryptoResult MdUpdate(Context* c, const void* data, uint32_t length) {
    if (!c || (!data && length))
        return CryptoResult::ARG;
    if (length)
        MdAbsorb(c, static_cast<const uint8_t*>(data), length);
    return CryptoResult::OK;
}

template <class Context>
CryptoResult MdFinal(const CryptoAllocator* allocator, Context* c, uint8_t* output) {
    if (!c)
        return CryptoResult::ARG;
    if (output)
        MdFinish(c, output);
    ZeroBuffer(c, sizeof(Context));
    CryptoFree(allocator, c);
    return CryptoResult::OK;
}

template <class Context> CryptoResult MdDigest(const void* data, uint32_t length, uint8_t* output) {
    if (!output || (!data && length))
        return CryptoResult::ARG;
    Context c;
    MdInit(&c);
    if (length)
        MdAbsorb(&c, static_cast<const uint8_t*>(data), length);
    MdFinish(&c, output);
    ZeroBuffer(&c, sizeof c);
    return CryptoResult::OK;
}

// ---- Descriptor adapters over the opaque context ----

template <class Context>
CryptoResult MdDescriptorCreate(const CryptoAllocator* allocator, void** out) {
    if (!out)
        return CryptoResult::ARG;
    Context* c = nullptr;
    const CryptoResult result = MdCreate(allocator, &c);
    if (result == CryptoResult::OK)
        *out = c;
    return result;
}

template <class Context>
CryptoResult MdDescriptorUpdate(void* context, const void* data, uint32_t length) {
    return MdUpdate(static_cast<Context*>(context), data, length);
}

template <class Context>
CryptoResult MdDescriptorFinal(const CryptoAllocator* allocator, void* context, uint8_t* output) {
    return MdFinal(allocator, static_cast<Context*>(context), output);
}
