// The engine's work on worker threads: long compressed passes deflated in
// pieces and joined into one zlib stream that zlib's own one-call inflate
// reads whole; data that does not compress stored; stream seals hashed in
// shares with the same value as block by block; the pool's task groups used
// from many threads at once. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "container/internal/kfsstream.h"
#include "container/internal/rawdeflate.h"
#include "container/internal/workpool.h"
#include "container/zlibstream.h"
#include "crypto/ids.h"
#include "runtime/status.h"
#include "tests/container/memorylight.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vyntest::Inner;
using vyntest::MemoryLight;

// Words that deflate well, random bytes that do not, or random first and
// words after.
enum class Kind { Text, Random, RandomThenText };

Bytes MakeData(Kind kind, size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out;
    out.reserve(size);
    static const char* kWords[] = {"container ", "catalogue ", "seal ", "stream ", "piece\n"};
    for (size_t i = 0; out.size() < size; ++i) {
        const bool text = kind == Kind::Text || (kind == Kind::RandomThenText && i >= size / 2);
        if (text) {
            for (const char* c = kWords[random() % 5]; *c != 0; ++c)
                out.push_back(static_cast<uint8_t>(*c));
        } else {
            out.push_back(static_cast<uint8_t>(random()));
        }
    }
    out.resize(size);
    return out;
}

// Writes data through a new compressing stream in writes of `chunk` bytes
// and finishes the pass.
Bytes Compress(const Bytes& data, uint32_t level, size_t chunk) {
    Inner inner;
    iVQStreamLight* z = nullptr;
    EXPECT_EQ(CreateZLibStream(inner.object, TRUE, level, &z), S_OK);
    for (size_t at = 0; at < data.size(); at += chunk) {
        const uint32_t n = static_cast<uint32_t>(std::min(chunk, data.size() - at));
        uint32_t written = 0;
        EXPECT_EQ(z->Write(data.data() + at, n, &written), S_OK);
        EXPECT_EQ(written, n);
    }
    EXPECT_EQ(z->Seek(0, 0, nullptr), S_OK);
    z->Release();
    return inner->data;
}

// zlib's one-call inflate of a whole zlib stream.
bool Uncompress(const Bytes& compressed, size_t size, Bytes* out) {
    out->assign(size + 1, 0);
    uLongf length = static_cast<uLongf>(out->size());
    if (uncompress(out->data(), &length, compressed.data(), compressed.size()) != Z_OK)
        return false;
    out->resize(length);
    return true;
}

// Our own reader, in reads of 100000 bytes.
Bytes ReadBack(const Bytes& compressed) {
    Inner inner;
    inner->data = compressed;
    iVQStreamLight* z = nullptr;
    EXPECT_EQ(CreateZLibStream(inner.object, TRUE, 6, &z), S_OK);
    Bytes out, buffer(100000);
    for (;;) {
        uint32_t read = 0;
        const HRESULT hr = z->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), &read);
        out.insert(out.end(), buffer.begin(), buffer.begin() + read);
        if (hr != S_OK) {
            EXPECT_EQ(hr, S_FALSE);
            break;
        }
    }
    z->Release();
    return out;
}

// The pieces on libdeflate (where the build has it) or on zlib, for a scope.
class PieceDeflater {
public:
    explicit PieceDeflater(bool raw) : before_(SetRawDeflaterInUse(raw)) {}
    ~PieceDeflater() { SetRawDeflaterInUse(before_); }

private:
    bool before_;
};

TEST(ZLibStreamOnWorkers, OneStandardStreamThatPlainInflateReadsWhole) {
    const struct {
        const char* what;
        Kind kind;
        size_t size;
        uint32_t level;
        size_t chunk;
    } cases[] = {
        // Just past the part deflated in line: a last piece of a few bytes.
        {"text, one byte past the prefix", Kind::Text, 256 * 1024 + 1, 6, 65536},
        {"text, many pieces, odd writes", Kind::Text, 3 * 1024 * 1024 + 777, 6, 100003},
        {"text, level 1, small writes", Kind::Text, 1024 * 1024, 1, 1000},
        {"text, level 9, one write", Kind::Text, 2 * 1024 * 1024 + 5, 9, 1 << 30},
        {"text, whole pieces", Kind::Text, 256 * 1024 + 4 * 128 * 1024, 6, 128 * 1024},
        {"random", Kind::Random, 3 * 1024 * 1024, 6, 65536},
        {"random then text", Kind::RandomThenText, 8 * 1024 * 1024, 6, 1 << 20},
    };
    for (bool raw : {true, false})
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(raw ? "pieces on libdeflate" : "pieces on zlib");
            const PieceDeflater deflater(raw);
            const Bytes data = MakeData(c.kind, c.size, static_cast<uint32_t>(&c - cases) + 1);
            const Bytes compressed = Compress(data, c.level, c.chunk);
            Bytes inflated;
            ASSERT_TRUE(Uncompress(compressed, data.size(), &inflated));
            EXPECT_TRUE(inflated == data);
            EXPECT_TRUE(ReadBack(compressed) == data);
            // The header a single deflate at this level writes.
            Bytes single(compressBound(256));
            uLongf length = static_cast<uLongf>(single.size());
            ASSERT_EQ(
                compress2(single.data(), &length, data.data(), 256, static_cast<int>(c.level)),
                Z_OK);
            EXPECT_EQ(compressed[0], single[0]);
            EXPECT_EQ(compressed[1], single[1]);
            if (c.kind == Kind::Random) {
                // Stored: a few bytes per block over the data.
                EXPECT_LE(compressed.size(), data.size() + data.size() / 1000 + 64);
            }
            if (c.kind == Kind::RandomThenText) {
                // The text after the random half is deflated again.
                EXPECT_LT(compressed.size(), data.size() / 2 + data.size() / 8);
            }
        }
}

// Passes of every size around the pieces' edges, of text, random bytes and
// runs of both (and of zeros) in turn, written in writes of random sizes:
// plain inflate reads each back whole, with the pieces on either deflater.
TEST(ZLibStreamOnWorkers, RoundTripsAroundPieceEdges) {
    constexpr size_t kPrefix = 256 * 1024, kPiece = 128 * 1024;
    std::mt19937 random(2026);
    for (bool raw : {true, false}) {
        SCOPED_TRACE(raw ? "pieces on libdeflate" : "pieces on zlib");
        const PieceDeflater deflater(raw);
        for (size_t pieces : {0, 1, 5})
            for (long delta : {-1L, 0L, 1L, 4097L}) {
                const size_t size = kPrefix + pieces * kPiece + delta;
                SCOPED_TRACE(size);
                // Runs of text, random bytes or zeros of up to 300000 bytes.
                Bytes data;
                while (data.size() < size) {
                    const size_t run = std::min<size_t>(1 + random() % 300000, size - data.size());
                    const int kind = static_cast<int>(random() % 3);
                    Bytes part = kind == 2 ? Bytes(run, 0)
                                           : MakeData(kind == 0 ? Kind::Text : Kind::Random, run,
                                                      static_cast<uint32_t>(random()));
                    data.insert(data.end(), part.begin(), part.end());
                }
                const Bytes compressed = Compress(data, 1 + random() % 9, 1 + random() % 200000);
                Bytes inflated;
                ASSERT_TRUE(Uncompress(compressed, data.size(), &inflated));
                EXPECT_TRUE(inflated == data);
            }
    }
}

// A pass short enough to stay on the writing thread is what a single
// deflate writes, byte for byte.
TEST(ZLibStreamOnWorkers, ShortPassesAreSingleDeflates) {
    for (size_t size : {size_t(1), size_t(100000), size_t(256 * 1024)}) {
        SCOPED_TRACE(size);
        const Bytes data = MakeData(Kind::Text, size, 7);
        Bytes single(compressBound(static_cast<uLong>(size)));
        uLongf length = static_cast<uLongf>(single.size());
        ASSERT_EQ(compress2(single.data(), &length, data.data(), data.size(), 6), Z_OK);
        single.resize(length);
        EXPECT_TRUE(Compress(data, 6, 50000) == single);
    }
}

// An inner stream that fails while pieces are in flight: the failure comes
// back from the write or from the end of the pass, never a success, and the
// stream goes away without waiting for ever.
TEST(ZLibStreamOnWorkers, InnerFailureWithPiecesInFlight) {
    const Bytes data = MakeData(Kind::Text, 6 * 1024 * 1024, 3);
    for (int failAfter : {0, 1, 3, 8}) {
        SCOPED_TRACE(failAfter);
        Inner inner;
        inner->failWrite = E_DENIED;
        inner->failAfter = failAfter;
        iVQStreamLight* z = nullptr;
        ASSERT_EQ(CreateZLibStream(inner.object, TRUE, 6, &z), S_OK);
        HRESULT status = S_OK;
        for (size_t at = 0; at < data.size() && status == S_OK; at += 65536) {
            uint32_t written = 0;
            status = z->Write(data.data() + at, 65536, &written);
        }
        if (status == S_OK)
            status = z->Seek(0, 0, nullptr);
        EXPECT_EQ(status, E_DENIED);
        z->Release();
    }
    // Released in the middle of a pass on the workers: the tail still goes out.
    Inner inner;
    {
        iVQStreamLight* z = nullptr;
        ASSERT_EQ(CreateZLibStream(inner.object, FALSE, 6, &z), S_OK);
        uint32_t written = 0;
        ASSERT_EQ(z->Write(data.data(), static_cast<uint32_t>(data.size()), &written), S_OK);
        z->Release();
    }
    Bytes inflated;
    ASSERT_TRUE(Uncompress(inner->data, data.size(), &inflated));
    EXPECT_TRUE(inflated == data);
}

// The seal of a long run taken at once (hashed in shares on the workers) is
// the seal of the same bytes taken one block at a time, reading or writing,
// from any starting block.
TEST(StreamSealOnWorkers, SharesGiveTheBlockByBlockValue) {
    const HashDescriptor* sha256 = GetHashDescriptor(CRYPTO_ALG_SHA256);
    ASSERT_NE(sha256, nullptr);
    GUID id = {};
    memset(&id, 0xA5, sizeof id);
    const Bytes data = MakeData(Kind::Random, 3 * 1024 * 1024 + 300, 11);
    KfsStreamSeal small;
    ASSERT_EQ(InitStreamSeal(&small, 2, sha256, &id, 0), S_OK);
    StartStreamSeal(&small, FALSE);
    for (size_t at = 0; at < data.size(); at += 512)
        ASSERT_EQ(
            AddWriteToStreamSeal(&small, at, data.data() + at,
                                 static_cast<uint32_t>(std::min<size_t>(512, data.size() - at))),
            S_OK);
    ASSERT_EQ(FinishStreamSeal(&small), S_OK);

    for (size_t first : {size_t(0), size_t(512 * 3), size_t(100)}) {
        SCOPED_TRACE(first);
        KfsStreamSeal writing, reading;
        ASSERT_EQ(InitStreamSeal(&writing, 2, sha256, &id, 0), S_OK);
        ASSERT_EQ(InitStreamSeal(&reading, 2, sha256, &id, data.size()), S_OK);
        StartStreamSeal(&writing, FALSE);
        StartStreamSeal(&reading, TRUE);
        const uint32_t rest = static_cast<uint32_t>(data.size() - first);
        ASSERT_EQ(AddWriteToStreamSeal(&writing, 0, data.data(), static_cast<uint32_t>(first)),
                  first == 0 ? S_FALSE : S_OK);
        ASSERT_EQ(AddWriteToStreamSeal(&writing, first, data.data() + first, rest), S_OK);
        ASSERT_EQ(FinishStreamSeal(&writing), S_OK);
        EXPECT_EQ(writing.value, small.value);
        if (first != 0) {
            ASSERT_EQ(AddReadToStreamSeal(&reading, 0, data.data(), static_cast<uint32_t>(first)),
                      S_OK);
        }
        // The caller's work on the bytes, reading again from the stream's
        // start (the bytes before `first` were taken already): every byte
        // once, in ranges that begin on blocks of the stream.
        std::mutex mutex;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        std::set<std::thread::id> threads;
        const KfsShareWork share = [&](uint32_t offset, uint32_t length) {
            std::lock_guard<std::mutex> lock(mutex);
            ranges.emplace_back(offset, length);
            threads.insert(std::this_thread::get_id());
        };
        ASSERT_EQ(AddReadToStreamSeal(&reading, 0, data.data(), static_cast<uint32_t>(data.size()),
                                      nullptr, share),
                  S_OK);
        EXPECT_TRUE(reading.finished);
        EXPECT_EQ(reading.value, small.value);
        std::sort(ranges.begin(), ranges.end());
        uint64_t covered = 0;
        for (const auto& range : ranges) {
            EXPECT_EQ(range.first, covered);
            EXPECT_EQ(range.first % 512, 0u);
            covered = range.first + uint64_t(range.second);
        }
        EXPECT_EQ(covered, data.size());
        // Which threads took the shares is the scheduler's affair: the caller
        // runs every share no worker has started, so on a busy machine it may
        // take them all.
        EXPECT_GE(threads.size(), 1u);
    }
}

// The caller's work on a run the seal takes block by block (short, or
// with a hash that has no shares) covers the whole run on the calling
// thread, also when the seal has taken it all before.
TEST(StreamSealOnWorkers, WorkOnUnsharedBytesRunsOnTheCaller) {
    GUID id = {};
    const Bytes data = MakeData(Kind::Random, 256 * 1024 + 100, 5);
    for (uint32_t algorithm : {CRYPTO_ALG_SHA256, CRYPTO_ALG_SHA1}) {
        for (uint32_t count : {uint32_t(1000), static_cast<uint32_t>(data.size())}) {
            SCOPED_TRACE(testing::Message() << algorithm << " " << count);
            KfsStreamSeal reading;
            ASSERT_EQ(InitStreamSeal(&reading, 2, GetHashDescriptor(algorithm), &id, 0), S_OK);
            StartStreamSeal(&reading, TRUE);
            for (int pass = 0; pass < 2; ++pass) {
                uint64_t seen = 0;
                const auto caller = std::this_thread::get_id();
                bool elsewhere = false;
                std::mutex mutex;
                const KfsShareWork share = [&](uint32_t, uint32_t length) {
                    std::lock_guard<std::mutex> lock(mutex);
                    seen += length;
                    elsewhere = elsewhere || std::this_thread::get_id() != caller;
                };
                ASSERT_TRUE(SUCCEEDED(
                    AddReadToStreamSeal(&reading, 0, data.data(), count, nullptr, share)));
                EXPECT_EQ(seen, count);
                if (algorithm != CRYPTO_ALG_SHA256 || count < 64 * 1024 || pass == 1) {
                    EXPECT_FALSE(elsewhere);
                }
            }
        }
    }
}

// Task groups of several owner threads at once, with tasks that start
// groups of their own: every task runs once and each owner sees its own
// tasks' results when its wait returns.
TEST(WorkPool, GroupsFromManyThreads) {
    KfsWorkPool& pool = KfsWorkPool::Get();
    EXPECT_GE(pool.Processors(), 1u);
    std::atomic<int> total{0};
    std::vector<std::thread> owners;
    std::vector<int> sums(6, 0);
    for (int t = 0; t < 6; ++t) {
        owners.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                int parts[8] = {};
                KfsTaskGroup group(pool);
                for (int i = 0; i < 8; ++i)
                    group.Run([&parts, &total, &pool, i] {
                        int inner[2] = {};
                        KfsTaskGroup nested(pool);
                        for (int k = 0; k < 2; ++k)
                            nested.Run([&inner, k] { inner[k] = k + 1; });
                        nested.Wait();
                        parts[i] = inner[0] + inner[1];
                        total.fetch_add(1);
                    });
                group.Wait();
                EXPECT_TRUE(group.Done());
                for (int part : parts)
                    sums[t] += part;
            }
        });
    }
    for (std::thread& owner : owners)
        owner.join();
    EXPECT_EQ(total.load(), 6 * 20 * 8);
    for (int sum : sums)
        EXPECT_EQ(sum, 20 * 8 * 3);
}

// A child made by fork while the workers exist has none of them: its long
// passes run on its one thread as single deflates and still finish. (A hang
// would end the child by its alarm.)
TEST(WorkPool, AForkedChildRunsItsTasksInLine) {
    const Bytes data = MakeData(Kind::Text, 2 * 1024 * 1024, 5);
    Compress(data, 6, 1 << 20); // the workers are busy once before the fork
    ASSERT_NE(KfsWorkPool::Get().Processors(), 0u);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(60);
        EXPECT_EQ(KfsWorkPool::Get().Workers(), 0u);
        const Bytes compressed = Compress(data, 6, 1 << 20);
        Bytes inflated;
        const bool same = Uncompress(compressed, data.size(), &inflated) && inflated == data;
        _exit(same && !::testing::Test::HasFailure() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
