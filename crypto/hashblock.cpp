// Block functions of the four built-in hashes.
#include "crypto/internal/hashblock.h"

#include "crypto/internal/md5.h"
#include "crypto/internal/mdframe.h"
#include "crypto/internal/shaextensions.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto/sha512.h"

namespace {

// Only the byte order and the sizes matter to the padding and output helpers.
template <typename W, size_t Words, size_t Block, size_t LengthBytes, bool Little> struct Layout {
    typedef W Word;
    static constexpr size_t kStateWords = Words;
    static constexpr size_t kBlockSize = Block;
    static constexpr size_t kLengthBytes = LengthBytes;
    static constexpr bool kLittleEndian = Little;
};

typedef Layout<uint32_t, 4, 64, 8, true> Md5Layout;
typedef Layout<uint32_t, 5, 64, 8, false> Sha1Layout;
typedef Layout<uint32_t, 8, 64, 8, false> Sha256Layout;
typedef Layout<uint64_t, 8, 128, 16, false> Sha512Layout;

template <class L> void Output32(const HashState* state, uint8_t* digest) {
    MdOutput<L>(state->w32, digest);
}
void Output64(const HashState* state, uint8_t* digest) {
    MdOutput<Sha512Layout>(state->w64, digest);
}
template <class L> void ZerosAndLength(uint8_t* block, size_t from, uint64_t totalBytes) {
    MdZerosAndLength<L>(block, from, totalBytes);
}

const HashBlockFunctions kMd5Blocks = {
    64,
    16,
    [](HashState* s) { Md5InitState(s->w32); },
    [](HashState* s, const uint8_t* b, size_t n) { Md5CompressBlocks(s->w32, b, n); },
    Output32<Md5Layout>,
    Md5Layout::kLengthBytes,
    ZerosAndLength<Md5Layout>,
};
// SHA-1 and SHA-256 have a table per code path; the one for this processor
// is chosen each time a derivation asks for a table.
template <void (*F)(uint32_t*, const uint8_t*, size_t)>
void Compress32(HashState* s, const uint8_t* b, size_t n) {
    F(s->w32, b, n);
}

#define SHA1_BLOCKS(compress)                                                                      \
    {                                                                                              \
        64, 20, [](HashState* s) { Sha1InitState(s->w32); }, Compress32<compress>,                 \
            Output32<Sha1Layout>, Sha1Layout::kLengthBytes, ZerosAndLength<Sha1Layout>,            \
    }
#define SHA256_BLOCKS(compress)                                                                    \
    {                                                                                              \
        64, 32, [](HashState* s) { Sha256InitState(s->w32); }, Compress32<compress>,               \
            Output32<Sha256Layout>, Sha256Layout::kLengthBytes, ZerosAndLength<Sha256Layout>,      \
    }

const HashBlockFunctions kSha1Blocks = SHA1_BLOCKS(Sha1CompressBlocks);
const HashBlockFunctions kSha256Blocks = SHA256_BLOCKS(Sha256CompressBlocks);
#if defined(__x86_64__)
const HashBlockFunctions kSha1BlocksShaNi = SHA1_BLOCKS(Sha1CompressBlocksShaNi);
const HashBlockFunctions kSha256BlocksShaNi = SHA256_BLOCKS(Sha256CompressBlocksShaNi);
#endif

#undef SHA1_BLOCKS
#undef SHA256_BLOCKS

const HashBlockFunctions kSha512Blocks = {
    128,
    64,
    [](HashState* s) { Sha512InitState(s->w64); },
    [](HashState* s, const uint8_t* b, size_t n) { Sha512CompressBlocks(s->w64, b, n); },
    Output64,
    Sha512Layout::kLengthBytes,
    ZerosAndLength<Sha512Layout>,
};

} // namespace

const HashBlockFunctions* HashBlockFunctionsOf(const HashDescriptor* descriptor) {
    if (descriptor == &kMd5Descriptor)
        return &kMd5Blocks;
#if defined(__x86_64__)
    if (descriptor == &kSha1Descriptor)
        return Sha1ChooseCompress() == Sha1CompressBlocks ? &kSha1Blocks : &kSha1BlocksShaNi;
    if (descriptor == &kSha256Descriptor)
        return Sha256ChooseCompress() == Sha256CompressBlocks ? &kSha256Blocks
                                                              : &kSha256BlocksShaNi;
#else
    if (descriptor == &kSha1Descriptor)
        return &kSha1Blocks;
    if (descriptor == &kSha256Descriptor)
        return &kSha256Blocks;
#endif
    if (descriptor == &kSha512Descriptor)
        return &kSha512Blocks;
    return nullptr;
}

void HashBlockFinish(const HashBlockFunctions* functions, HashState* state, const uint8_t* data,
                     size_t length, uint64_t prefixBytes, uint8_t* digest) {
    const size_t blockSize = functions->blockSize;
    const size_t whole = length / blockSize;
    if (whole)
        functions->compress(state, data, whole);
    uint8_t block[128];
    size_t used = length - whole * blockSize;
    memcpy(block, data + whole * blockSize, used);
    block[used++] = 0x80;
    if (used > blockSize - functions->lengthBytes) {
        memset(block + used, 0, blockSize - used);
        functions->compress(state, block, 1);
        used = 0;
    }
    functions->zerosAndLength(block, used, prefixBytes + length);
    functions->compress(state, block, 1);
    functions->output(state, digest);
    WipeBuffer(block, sizeof block);
}
