// Raw deflate pieces made by a whole-buffer deflater and joined into one stream.
#include "container/internal/rawdeflate.h"

#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#ifdef VYN_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

// ---- The block walker ----
//
// Bits are read least significant first, as deflate packs them; Huffman
// codes arrive with their first bit lowest, so the tables are indexed by the
// code's bits in reverse. A code of up to kFastBits bits is one table look-up;
// a longer one (rare: deflate allows 15) is decoded bit by bit from the
// counts of codes per length.

constexpr unsigned kFastBits = 11;
constexpr unsigned kMaxBits = 15;

struct Huffman {
    // Entry: symbol << 4 | code length; 0 when the code is longer than kFastBits.
    uint16_t fast[1u << kFastBits];
    uint16_t count[kMaxBits + 1];
    uint16_t symbol[288];

    // Builds the code from its lengths; false when they over-fill the code
    // space. An incomplete code is taken (deflate allows one for a single
    // distance code): its missing codes never decode.
    bool Build(const uint8_t* lengths, unsigned n) {
        memset(count, 0, sizeof count);
        for (unsigned s = 0; s < n; ++s)
            ++count[lengths[s]];
        count[0] = 0;
        int left = 1;
        for (unsigned len = 1; len <= kMaxBits; ++len) {
            left = (left << 1) - count[len];
            if (left < 0)
                return false;
        }
        uint16_t offset[kMaxBits + 2];
        offset[1] = 0;
        for (unsigned len = 1; len <= kMaxBits; ++len)
            offset[len + 1] = static_cast<uint16_t>(offset[len] + count[len]);
        for (unsigned s = 0; s < n; ++s)
            if (lengths[s] != 0)
                symbol[offset[lengths[s]]++] = static_cast<uint16_t>(s);
        memset(fast, 0, sizeof fast);
        // Canonical codes in order of length, then of symbol.
        unsigned code = 0, index = 0;
        for (unsigned len = 1; len <= kFastBits; ++len) {
            for (unsigned k = 0; k < count[len]; ++k, ++code, ++index) {
                unsigned reversed = 0;
                for (unsigned b = 0; b < len; ++b)
                    reversed |= ((code >> b) & 1u) << (len - 1 - b);
                const uint16_t entry = static_cast<uint16_t>(symbol[index] << 4 | len);
                for (unsigned fill = reversed; fill < (1u << kFastBits); fill += 1u << len)
                    fast[fill] = entry;
            }
            code <<= 1;
        }
        return true;
    }

    // Decodes one symbol from the low bits of `bits`; its length goes to
    // *length. -1 for bits that are no code.
    int Decode(uint64_t bits, unsigned* length) const {
        const uint16_t entry = fast[bits & ((1u << kFastBits) - 1)];
        if (entry != 0) {
            *length = entry & 15u;
            return entry >> 4;
        }
        int code = 0, first = 0, index = 0;
        for (unsigned len = 1; len <= kMaxBits; ++len) {
            code |= static_cast<int>(bits & 1u);
            bits >>= 1;
            const int n = count[len];
            if (code - n < first) {
                *length = len;
                return symbol[index + (code - first)];
            }
            index += n;
            first = (first + n) << 1;
            code <<= 1;
        }
        return -1;
    }
};

constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Reads bits from a bounded buffer; past its end it reads zeros, and the
// walk fails once its position passes the end.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}

    // At least 57 bits from the position on.
    uint64_t Peek() const {
        const size_t byte = static_cast<size_t>(pos_ >> 3);
        uint64_t word = 0;
        if (byte + 8 <= length_) {
            memcpy(&word, data_ + byte, 8);
        } else {
            for (size_t i = 0; byte + i < length_ && i < 8; ++i)
                word |= uint64_t(data_[byte + i]) << (8 * i);
        }
        return word >> (pos_ & 7);
    }
    uint32_t Take(unsigned n) {
        const uint32_t value = static_cast<uint32_t>(Peek() & ((uint64_t(1) << n) - 1));
        pos_ += n;
        return value;
    }
    void Skip(uint64_t n) { pos_ += n; }
    void AlignToByte() { pos_ = (pos_ + 7) & ~uint64_t(7); }
    uint64_t Position() const { return pos_; }
    bool Overrun() const { return pos_ > uint64_t(length_) * 8; }

private:
    const uint8_t* data_;
    size_t length_;
    uint64_t pos_ = 0;
};

// Reads a dynamic block's code lengths and builds its two codes.
bool ReadDynamicCodes(BitReader& in, Huffman* literals, Huffman* distances) {
    static const uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                       11, 4,  12, 3, 13, 2, 14, 1, 15};
    const unsigned nlen = in.Take(5) + 257, ndist = in.Take(5) + 1, ncode = in.Take(4) + 4;
    if (nlen > 286 || ndist > 30)
        return false;
    uint8_t lengths[320] = {};
    for (unsigned i = 0; i < ncode; ++i)
        lengths[kOrder[i]] = static_cast<uint8_t>(in.Take(3));
    Huffman lengthCode;
    if (!lengthCode.Build(lengths, 19))
        return false;
    memset(lengths, 0, sizeof lengths);
    for (unsigned i = 0; i < nlen + ndist;) {
        unsigned used = 0;
        const int s = lengthCode.Decode(in.Peek(), &used);
        if (s < 0)
            return false;
        in.Skip(used);
        if (s < 16) {
            lengths[i++] = static_cast<uint8_t>(s);
            continue;
        }
        uint8_t value = 0;
        unsigned repeat = 0;
        if (s == 16) {
            if (i == 0)
                return false;
            value = lengths[i - 1];
            repeat = 3 + in.Take(2);
        } else if (s == 17) {
            repeat = 3 + in.Take(3);
        } else {
            repeat = 11 + in.Take(7);
        }
        if (i + repeat > nlen + ndist)
            return false;
        while (repeat-- > 0)
            lengths[i++] = value;
        if (in.Overrun())
            return false;
    }
    if (lengths[256] == 0)
        return false; // no end-of-block code
    return literals->Build(lengths, nlen) && distances->Build(lengths + nlen, ndist) &&
           !in.Overrun();
}

// The walk needs only how many bits each symbol takes, never its value, so
// a block's codes become tables of bit counts: a literal/length entry covers
// one literal, two literals whose codes fit in kFastBits together, or a
// length code with its extra bits (a distance follows); the end of the block
// and codes longer than kFastBits are marked for the slow path
// (Huffman::Decode). A distance entry covers the code and its extra bits (0:
// slow). Literals and lengths take no branch on which they are: text mixes
// them at random.
constexpr uint16_t kSkipLength = 0x40;  // a distance follows
constexpr uint16_t kSkipSpecial = 0x80; // end of block, or the slow path

struct SkipCodes {
    uint16_t literals[1u << kFastBits]; // flags | bits
    uint8_t distances[1u << kFastBits];
    const Huffman* literalCode;
    const Huffman* distanceCode;

    void Build(const Huffman& lit, const Huffman& dist) {
        literalCode = &lit;
        distanceCode = &dist;
        for (unsigned i = 0; i < (1u << kFastBits); ++i) {
            const uint16_t entry = lit.fast[i];
            const unsigned symbol = entry >> 4, len = entry & 15u;
            uint16_t skip = kSkipSpecial;
            if (entry != 0 && symbol < 256) {
                unsigned bits = len;
                const uint16_t next = lit.fast[i >> len];
                if (next != 0 && (next >> 4) < 256 && (next & 15u) <= kFastBits - len)
                    bits += next & 15u;
                skip = static_cast<uint16_t>(bits);
            } else if (entry != 0 && symbol > 256 && symbol <= 285) {
                skip = static_cast<uint16_t>(kSkipLength | (len + kLengthExtra[symbol - 257]));
            }
            literals[i] = skip;
            const uint16_t d = dist.fast[i];
            distances[i] = d == 0 || (d >> 4) > 29
                               ? 0
                               : static_cast<uint8_t>((d & 15u) + kDistanceExtra[d >> 4]);
        }
    }
};

// Bits of a distance (code and extra bits) through the slow path; 0 for bits
// that are no distance code.
unsigned SlowDistanceBits(const Huffman& distances, uint64_t bits) {
    unsigned used = 0;
    const int d = distances.Decode(bits, &used);
    return d < 0 || d > 29 ? 0 : used + kDistanceExtra[d];
}

// Skips a Huffman-coded block's symbols up to its end-of-block code.
bool SkipSymbols(BitReader& in, const SkipCodes& codes) {
    constexpr uint64_t kMask = (1u << kFastBits) - 1;
    for (;;) {
        // One look covers a literal/length code (15), its extra bits (5), a
        // distance code (15) and its extra bits (13): 48 of the 57.
        const uint64_t bits = in.Peek();
        const uint16_t entry = codes.literals[bits & kMask];
        unsigned used = entry & 63u;
        if ((entry & kSkipSpecial) == 0) {
            const unsigned isLength = (entry & kSkipLength) != 0 ? ~0u : 0u;
            const unsigned d = codes.distances[(bits >> used) & kMask];
            if (isLength != 0 && d == 0) {
                const unsigned slow = SlowDistanceBits(*codes.distanceCode, bits >> used);
                if (slow == 0)
                    return false;
                used += slow;
            } else {
                used += d & isLength;
            }
        } else {
            const int s = codes.literalCode->Decode(bits, &used);
            if (s < 0 || s > 285)
                return false;
            if (s == 256) {
                in.Skip(used);
                return !in.Overrun();
            }
            if (s > 256) {
                used += kLengthExtra[s - 257];
                const unsigned dbits = SlowDistanceBits(*codes.distanceCode, bits >> used);
                if (dbits == 0)
                    return false;
                used += dbits;
            }
        }
        in.Skip(used);
        if (in.Overrun())
            return false;
    }
}

const SkipCodes& FixedCodes() {
    struct Fixed {
        Huffman literals, distances;
        SkipCodes skip;
        Fixed() {
            uint8_t lengths[288];
            for (unsigned s = 0; s < 288; ++s)
                lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
            literals.Build(lengths, 288);
            for (unsigned s = 0; s < 30; ++s)
                lengths[s] = 5;
            distances.Build(lengths, 30);
            skip.Build(literals, distances);
        }
    };
    static const Fixed fixed;
    return fixed.skip;
}

#ifdef VYN_HAVE_LIBDEFLATE
// libdeflate's allocations with their size in front, so that the free can
// wipe them: its match finder's tables describe the plain text.
void* WipingMalloc(size_t bytes) {
    auto* block = static_cast<size_t*>(malloc(bytes + sizeof(size_t) * 2));
    if (block == nullptr)
        return nullptr;
    block[0] = bytes;
    return block + 2;
}

void WipingFreeBlock(void* address) {
    if (address == nullptr)
        return;
    size_t* block = static_cast<size_t*>(address) - 2;
    explicit_bzero(block, block[0] + sizeof(size_t) * 2);
    free(block);
}

// libdeflate takes its allocator for the whole process and only while no
// compressor or decompressor exists, so it is set before main runs, before
// any library loaded later can make one.
struct WipingAllocatorSetter {
    WipingAllocatorSetter() { libdeflate_set_memory_allocator(WipingMalloc, WipingFreeBlock); }
};
const WipingAllocatorSetter g_wipingAllocator;
#endif

} // namespace

bool WalkDeflateBlocks(const uint8_t* data, size_t length, uint64_t* finalHeaderBit,
                       uint64_t* endBit) {
    BitReader in(data, length);
    Huffman codes[2];
    SkipCodes skip;
    bool ok = false;
    for (;;) {
        const uint64_t header = in.Position();
        const uint32_t final = in.Take(1);
        const uint32_t type = in.Take(2);
        if (type == 0) {
            in.AlignToByte();
            const uint32_t len = in.Take(16), nlen = in.Take(16);
            if ((len ^ 0xffffu) != nlen)
                break;
            in.Skip(uint64_t(len) * 8);
        } else if (type == 1) {
            if (!SkipSymbols(in, FixedCodes()))
                break;
        } else if (type == 2) {
            if (!ReadDynamicCodes(in, &codes[0], &codes[1]))
                break;
            skip.Build(codes[0], codes[1]);
            if (!SkipSymbols(in, skip))
                break;
        } else {
            break;
        }
        if (in.Overrun())
            break;
        if (final) {
            *finalHeaderBit = header;
            *endBit = in.Position();
            ok = true;
            break;
        }
    }
    return ok;
}

size_t OpenDeflateEnd(uint8_t* data, size_t length, size_t capacity) {
    uint64_t header = 0, end = 0;
    if (!WalkDeflateBlocks(data, length, &header, &end))
        return 0;
    // The stored block's 3 header bits start at `end`; the bytes up to the
    // next boundary after them are zero (padding), then LEN and NLEN.
    const size_t headerEnd = static_cast<size_t>((end + 3 + 7) / 8);
    if (headerEnd + 4 > capacity)
        return 0;
    data[header >> 3] &= static_cast<uint8_t>(~(1u << (header & 7)));
    const size_t endByte = static_cast<size_t>(end >> 3);
    if ((end & 7) != 0)
        data[endByte] &= static_cast<uint8_t>((1u << (end & 7)) - 1);
    for (size_t i = endByte + ((end & 7) != 0 ? 1 : 0); i < headerEnd; ++i)
        data[i] = 0;
    static const uint8_t kEmptyStored[4] = {0x00, 0x00, 0xff, 0xff};
    memcpy(data + headerEnd, kEmptyStored, sizeof kEmptyStored);
    return headerEnd + sizeof kEmptyStored;
}

RawDeflater::~RawDeflater() {
#ifdef VYN_HAVE_LIBDEFLATE
    libdeflate_free_compressor(compressor_);
#endif
}

bool RawDeflater::Available() {
#ifdef VYN_HAVE_LIBDEFLATE
    return true;
#else
    return false;
#endif
}

size_t RawDeflater::Bound(size_t inLength) {
#ifdef VYN_HAVE_LIBDEFLATE
    // The bound of any compressor (a null one), and the empty stored block.
    return libdeflate_deflate_compress_bound(nullptr, inLength) + 8;
#else
    return inLength + inLength / 8 + 1024;
#endif
}

size_t RawDeflater::Deflate(int level, const uint8_t* in, size_t inLength, uint8_t* out,
                            size_t outCapacity, bool last) {
#ifdef VYN_HAVE_LIBDEFLATE
    if (level < 1 || level > 9 || outCapacity < 8)
        return 0;
    if (compressor_ == nullptr || level_ != level) {
        libdeflate_free_compressor(compressor_);
        compressor_ = libdeflate_alloc_compressor(level);
        level_ = compressor_ != nullptr ? level : -1;
        if (compressor_ == nullptr)
            return 0;
    }
    // Room is kept for the empty stored block a piece that is not last ends in.
    const size_t length =
        libdeflate_deflate_compress(compressor_, in, inLength, out, outCapacity - 5);
    if (length == 0 || last)
        return length;
    return OpenDeflateEnd(out, length, outCapacity);
#else
    (void)level, (void)in, (void)inLength, (void)out, (void)outCapacity, (void)last;
    return 0;
#endif
}

namespace {
std::atomic<bool> g_rawDeflaterInUse{RawDeflater::Available()};
} // namespace

bool RawDeflaterInUse() {
    return g_rawDeflaterInUse.load(std::memory_order_relaxed);
}

bool SetRawDeflaterInUse(bool inUse) {
    return g_rawDeflaterInUse.exchange(inUse && RawDeflater::Available());
}

uint32_t ContinueAdler32(uint32_t adler, const uint8_t* data, size_t length) {
#ifdef VYN_HAVE_LIBDEFLATE
    return libdeflate_adler32(adler, data, length);
#else
    while (length > 0) {
        const uInt n = length > (1u << 30) ? (1u << 30) : static_cast<uInt>(length);
        adler = static_cast<uint32_t>(::adler32(adler, data, n));
        data += n;
        length -= n;
    }
    return adler;
#endif
}
