#pragma once
#ifndef VYN_INTERNAL_CONTAINER
#error "this header is internal to vyn_container"
#endif

// Raw deflate pieces for the compressing stream's long passes, made by a
// whole-buffer deflater (libdeflate, when the build has it) and joined into
// one deflate stream.
//
// A whole-buffer deflater writes a complete raw deflate stream: its last
// block carries the final bit and ends wherever its bits end. A piece that
// more pieces follow must instead end on a byte boundary in a block that is
// not final. Such a piece is made by walking its blocks (decoding their
// Huffman codes, writing nothing) to the final block's header and its end,
// clearing the final bit and appending an empty stored block, which is what
// zlib's sync flush writes:
//
//   ... last block (final bit cleared) | 000 (stored, not final) | pad to byte
//   | 00 00 FF FF (LEN 0, NLEN ~0)
//
// Pieces are not primed with the data before them (the whole-buffer deflater
// takes no dictionary): each piece's matches stay within it, which every
// inflate reads the same way.

#include <cstddef>
#include <cstdint>

// Walks the raw deflate stream in data[0, length): the bit offset (bit 0 is
// the low bit of byte 0) of its final block's header and the bit offset just
// past that block's end-of-block code. False when the bytes are not a deflate
// stream that ends, with a final block, within them.
bool WalkDeflateBlocks(const uint8_t* data, size_t length, uint64_t* finalHeaderBit,
                       uint64_t* endBit);

// Turns the whole raw deflate stream in data[0, length) into a piece that
// more deflate data may follow (see above). capacity is the buffer's size;
// it must leave room for 5 more bytes. The new length, or 0 when the stream
// does not walk or the room is short.
size_t OpenDeflateEnd(uint8_t* data, size_t length, size_t capacity);

// A whole-buffer deflater of one level, kept from one piece to the next.
// Its memory is wiped when freed.
class RawDeflater {
public:
    RawDeflater() = default;
    ~RawDeflater();
    RawDeflater(const RawDeflater&) = delete;
    RawDeflater& operator=(const RawDeflater&) = delete;

    // True when the build has the whole-buffer deflater.
    static bool Available();
    // The buffer size that any piece of inLength bytes fits in.
    static size_t Bound(size_t inLength);

    // Deflates in[0, inLength) at level (1..9) into out as a piece: final
    // when last, else ended as OpenDeflateEnd ends it. The piece's length,
    // or 0 on any failure (no deflater, no memory, room short, a stream that
    // does not walk); the caller then deflates the piece another way.
    size_t Deflate(int level, const uint8_t* in, size_t inLength, uint8_t* out, size_t outCapacity,
                   bool last);

private:
    struct libdeflate_compressor* compressor_ = nullptr;
    int level_ = -1;
};

// Whether the compressing stream's pieces go to RawDeflater (true when the
// build has it). Tests turn it off to run the pieces on zlib; the setter
// returns the value before.
bool RawDeflaterInUse();
bool SetRawDeflaterInUse(bool inUse);

// The Adler-32 of data[0, length) continued from adler, as zlib's adler32
// gives it (faster when the build has libdeflate).
uint32_t ContinueAdler32(uint32_t adler, const uint8_t* data, size_t length);
