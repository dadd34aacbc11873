// The raw deflate block walker and the pieces it ends, checked against
// zlib: its raw streams of every block type are walked to the same final
// block header and end that zlib's inflate stops at block by block, a piece
// ended by the walker and followed by more deflate data inflates as one
// stream, and damaged or cut streams are refused without reading past them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "container/internal/rawdeflate.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Text of a few words, random bytes, bytes whose counts fall off
// geometrically (literal codes up to the longest deflate allows), or short
// runs with a rare copy from far back (long distance codes).
enum class Kind { Text, Random, Skewed, Runs };

Bytes MakeData(Kind kind, size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out;
    static const char* kWords[] = {"sector ", "key ", "catalogue ", "seal\n", "stream "};
    while (out.size() < size) {
        if (kind == Kind::Text) {
            for (const char* c = kWords[random() % 5]; *c != 0; ++c)
                out.push_back(static_cast<uint8_t>(*c));
        } else if (kind == Kind::Random) {
            out.push_back(static_cast<uint8_t>(random()));
        } else if (kind == Kind::Runs) {
            if (out.size() > 40000 && random() % 4000 == 0) {
                const size_t from = random() % (out.size() - 32768);
                for (size_t i = 0; i < 24; ++i)
                    out.push_back(out[from + i]);
            } else {
                out.insert(out.end(), 4 + random() % 6, static_cast<uint8_t>(random()));
            }
        } else {
            uint8_t b = 0;
            while (b < 255 && random() % 10 < 4)
                ++b;
            out.push_back(b);
        }
    }
    out.resize(size);
    return out;
}

// zlib's raw deflate of data at level and strategy, with a flush of `flush`
// kind after each `every` bytes (0: none) and a final block at the end.
Bytes RawDeflate(const Bytes& data, int level, int strategy, size_t every = 0,
                 int flush = Z_NO_FLUSH) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, strategy), Z_OK);
    Bytes out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64 * (data.size() / 100 + 1));
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const size_t step = every == 0 ? data.size() + 1 : every;
    for (size_t at = 0;; at += step) {
        const size_t n = std::min(step, data.size() - std::min(at, data.size()));
        zs.next_in = const_cast<Bytef*>(data.data() + std::min(at, data.size()));
        zs.avail_in = static_cast<uInt>(n);
        const bool end = at + n >= data.size();
        const int result = deflate(&zs, end ? Z_FINISH : flush);
        if (end) {
            EXPECT_EQ(result, Z_STREAM_END);
            break;
        }
        EXPECT_EQ(result, Z_OK);
    }
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// The block boundaries zlib's inflate stops at (bit offsets), up to the
// first past `after` or the stream's end. False when the stream breaks.
bool ZLibBoundaries(const Bytes& stream, uint64_t after, std::vector<uint64_t>* boundaries) {
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK)
        return false;
    Bytes out(1 << 16);
    zs.next_in = const_cast<Bytef*>(stream.data());
    zs.avail_in = static_cast<uInt>(stream.size());
    boundaries->assign(1, 0);
    bool ok = false;
    for (;;) {
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        const int result = inflate(&zs, Z_BLOCK);
        ok = result == Z_STREAM_END || result == Z_OK;
        if (result != Z_OK || (zs.avail_in == 0 && zs.avail_out != 0))
            break;
        if ((zs.data_type & 128) != 0) {
            boundaries->push_back(uint64_t(zs.total_in) * 8 - (zs.data_type & 7));
            if (boundaries->back() > after)
                break;
        }
    }
    inflateEnd(&zs);
    return ok;
}

// Where zlib's inflate finds the final block's header (the last boundary it
// stops at) and that block's end: zlib stops after a final block only on a
// byte boundary, so the end is where it stops once the final bit is cleared.
bool ZLibBlockBits(const Bytes& stream, uint64_t* header, uint64_t* end) {
    std::vector<uint64_t> boundaries;
    if (!ZLibBoundaries(stream, UINT64_MAX, &boundaries))
        return false;
    *header = boundaries.back();
    Bytes open = stream;
    open[*header >> 3] &= static_cast<uint8_t>(~(1u << (*header & 7)));
    open.resize(open.size() + 8, 0);
    if (!ZLibBoundaries(open, *header, &boundaries) || boundaries.back() <= *header)
        return false;
    *end = boundaries.back();
    return true;
}

// zlib's raw inflate of a whole stream; false unless it ends exactly there.
bool RawInflate(const Bytes& stream, size_t size, Bytes* out) {
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK)
        return false;
    out->assign(size + 1, 0);
    zs.next_in = const_cast<Bytef*>(stream.data());
    zs.avail_in = static_cast<uInt>(stream.size());
    zs.next_out = out->data();
    zs.avail_out = static_cast<uInt>(out->size());
    const int result = inflate(&zs, Z_FINISH);
    out->resize(zs.total_out);
    const bool ok = result == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    return ok;
}

struct StreamCase {
    const char* what;
    Kind kind;
    size_t size;
    int level;
    int strategy;
    size_t every;
    int flush;
};

const StreamCase kStreams[] = {
    {"empty", Kind::Text, 0, 6, Z_DEFAULT_STRATEGY, 0, Z_NO_FLUSH},
    {"one byte", Kind::Text, 1, 6, Z_DEFAULT_STRATEGY, 0, Z_NO_FLUSH},
    {"dynamic text", Kind::Text, 200000, 6, Z_DEFAULT_STRATEGY, 0, Z_NO_FLUSH},
    {"level 9 text", Kind::Text, 100000, 9, Z_DEFAULT_STRATEGY, 0, Z_NO_FLUSH},
    {"fixed codes", Kind::Text, 50000, 6, Z_FIXED, 0, Z_NO_FLUSH},
    {"Huffman only", Kind::Skewed, 70000, 6, Z_HUFFMAN_ONLY, 0, Z_NO_FLUSH},
    {"runs", Kind::Skewed, 70000, 6, Z_RLE, 0, Z_NO_FLUSH},
    {"long codes", Kind::Skewed, 300000, 9, Z_DEFAULT_STRATEGY, 0, Z_NO_FLUSH},
    {"long distance codes", Kind::Runs, 1000000, 9, Z_DEFAULT_STRATEGY, 0, Z_NO_FLUSH},
    {"stored", Kind::Random, 150000, 0, Z_DEFAULT_STRATEGY, 0, Z_NO_FLUSH},
    {"random at level 6", Kind::Random, 100000, 6, Z_DEFAULT_STRATEGY, 0, Z_NO_FLUSH},
    {"partial flushes", Kind::Text, 60000, 6, Z_DEFAULT_STRATEGY, 7001, Z_PARTIAL_FLUSH},
    {"sync flushes", Kind::Text, 60000, 1, Z_DEFAULT_STRATEGY, 9999, Z_SYNC_FLUSH},
    {"block ends", Kind::Skewed, 60000, 6, Z_FIXED, 333, Z_BLOCK},
};

TEST(RawDeflateWalk, FindsTheFinalBlockWhereZLibDoes) {
    for (const auto& c : kStreams) {
        SCOPED_TRACE(c.what);
        const Bytes stream =
            RawDeflate(MakeData(c.kind, c.size, 5), c.level, c.strategy, c.every, c.flush);
        uint64_t header = 0, end = 0, zheader = 0, zend = 0;
        ASSERT_TRUE(ZLibBlockBits(stream, &zheader, &zend));
        ASSERT_TRUE(WalkDeflateBlocks(stream.data(), stream.size(), &header, &end));
        EXPECT_EQ(header, zheader);
        EXPECT_EQ(end, zend);
        EXPECT_EQ((end + 7) / 8, stream.size());
    }
}

// Ended by the walker, a stream is followed by another and zlib inflates the
// two as one, whatever bit the first ended on: short streams of fixed codes
// of random bytes (literals of 8 and 9 bits) end on every bit of a byte.
TEST(RawDeflateWalk, AnEndedPieceJoinsTheNext) {
    std::vector<StreamCase> cases(std::begin(kStreams), std::end(kStreams));
    for (size_t size = 1; size <= 24; ++size)
        cases.push_back({"short fixed", Kind::Random, size, 6, Z_FIXED, 0, Z_NO_FLUSH});
    std::set<uint64_t> endBits;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what + std::string(" of ") + std::to_string(c.size));
        const Bytes first = MakeData(c.kind, c.size, 8), second = MakeData(Kind::Text, 3000, 9);
        Bytes joined = RawDeflate(first, c.level, c.strategy, c.every, c.flush);
        uint64_t header = 0, end = 0;
        ASSERT_TRUE(WalkDeflateBlocks(joined.data(), joined.size(), &header, &end));
        endBits.insert(end & 7);
        const size_t length = joined.size();
        joined.resize(length + 5, 0xa5); // room, not zero: the ending must clear it
        const size_t ended = OpenDeflateEnd(joined.data(), length, joined.size());
        ASSERT_NE(ended, 0u);
        EXPECT_EQ(ended, (end + 3 + 7) / 8 + 4);
        joined.resize(ended);
        // Too little room is refused, not overrun.
        Bytes tight = RawDeflate(first, c.level, c.strategy, c.every, c.flush);
        EXPECT_EQ(OpenDeflateEnd(tight.data(), tight.size(), ended - 1), 0u);
        const Bytes next = RawDeflate(second, 6, Z_DEFAULT_STRATEGY);
        joined.insert(joined.end(), next.begin(), next.end());
        Bytes inflated, expected = first;
        expected.insert(expected.end(), second.begin(), second.end());
        ASSERT_TRUE(RawInflate(joined, expected.size(), &inflated));
        EXPECT_TRUE(inflated == expected);
    }
    EXPECT_EQ(endBits.size(), 8u);
}

// A stream cut anywhere before its end, or bytes damaged at random, are
// refused or walked within their length; never read past.
TEST(RawDeflateWalk, CutAndDamagedStreams) {
    for (const auto& c : kStreams) {
        SCOPED_TRACE(c.what);
        const Bytes stream = RawDeflate(MakeData(c.kind, std::min<size_t>(c.size, 20000), 5),
                                        c.level, c.strategy, c.every, c.flush);
        uint64_t header = 0, end = 0;
        for (size_t cut = 0; cut < stream.size(); cut += 1 + cut / 64) {
            // Each cut in a buffer of its own, so that a read past it is seen
            // by the address sanitizer.
            const Bytes part(stream.begin(), stream.begin() + cut);
            EXPECT_FALSE(WalkDeflateBlocks(part.data(), part.size(), &header, &end)) << cut;
        }
    }
    std::mt19937 random(77);
    const Bytes good = RawDeflate(MakeData(Kind::Skewed, 5000, 4), 6, Z_DEFAULT_STRATEGY);
    for (int i = 0; i < 3000; ++i) {
        Bytes bad = i % 2 == 0 ? good : MakeData(Kind::Random, 1 + random() % 600, random());
        for (int k = 0; k < 3 && i % 2 == 0; ++k)
            bad[random() % bad.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
        uint64_t header = 0, end = 0;
        if (WalkDeflateBlocks(bad.data(), bad.size(), &header, &end)) {
            EXPECT_LE(header, end);
            EXPECT_LE(end, uint64_t(bad.size()) * 8);
        }
    }
}

// Pieces of the whole-buffer deflater at every level: a last piece is a
// whole raw stream; any other, followed by an empty final block, is one.
TEST(RawDeflater, PiecesAtEveryLevelInflate) {
    if (!RawDeflater::Available())
        GTEST_SKIP() << "built without libdeflate";
    RawDeflater deflater;
    for (int level = 1; level <= 9; ++level)
        for (Kind kind : {Kind::Text, Kind::Random, Kind::Skewed})
            for (bool last : {true, false}) {
                SCOPED_TRACE(level);
                const Bytes data = MakeData(kind, 70000 + level, level);
                Bytes out(RawDeflater::Bound(data.size()));
                const size_t n =
                    deflater.Deflate(level, data.data(), data.size(), out.data(), out.size(), last);
                ASSERT_NE(n, 0u);
                out.resize(n);
                if (!last) {
                    out.push_back(0x03); // a final block of fixed codes, empty
                    out.push_back(0x00);
                }
                Bytes inflated;
                ASSERT_TRUE(RawInflate(out, data.size(), &inflated));
                EXPECT_TRUE(inflated == data);
            }
    EXPECT_EQ(deflater.Deflate(0, nullptr, 0, nullptr, 0, true), 0u);
}

TEST(RawDeflater, Adler32IsZLibs) {
    const Bytes data = MakeData(Kind::Random, 100003, 1);
    for (size_t split : {size_t(0), size_t(1), size_t(5552), size_t(100003)}) {
        const uint32_t ours = ContinueAdler32(ContinueAdler32(1, data.data(), split),
                                              data.data() + split, data.size() - split);
        EXPECT_EQ(ours, adler32(1, data.data(), static_cast<uInt>(data.size())));
    }
}

} // namespace
