// The compressing stream, checked against Python's zlib module in both
// directions, at every level, with writes, reads and flushes at awkward sizes.
#include "container/zlibstream.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/interfaces.h"
#include "tests/container/memorylight.h"
#include "tests/support/process.h"

namespace {

using vyntest::Inner;
using vyntest::MemoryLight;

struct Stream {
    explicit Stream(iVQStreamLight* inner, uint32_t level = 6, BOOL hold = TRUE) {
        status = CreateZLibStream(inner, hold, level, &s);
    }
    ~Stream() {
        if (s != nullptr)
            s->Release();
    }
    iVQStreamLight* operator->() { return s; }
    HRESULT status;
    iVQStreamLight* s = nullptr;
};

bool HavePython() {
    return access(vyntest::kPython, X_OK) == 0;
}

// Text-like data that compresses, with random runs that do not.
std::string TestData(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string out;
    static const char* kWords[] = {"container ", "catalogue ", "seal ", "stream ", "zlib\n"};
    while (out.size() < size) {
        if (random() % 4 == 0) {
            for (int i = 0; i < 300; ++i)
                out.push_back(static_cast<char>(random()));
        } else {
            out += kWords[random() % 5];
        }
    }
    out.resize(size);
    return out;
}

std::string PythonDecompress(const std::vector<BYTE>& compressed) {
    vyntest::ProcessResult result = vyntest::RunProgram(
        {vyntest::kPython, "-c",
         "import sys,zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))"},
        std::string(compressed.begin(), compressed.end()));
    EXPECT_EQ(result.exitCode, 0) << "python could not decompress our stream";
    return result.output;
}

// Python compresses data at level, calling flush(mode) every `every` bytes.
std::vector<BYTE> PythonCompress(const std::string& data, int level, size_t every, int mode) {
    std::string script = "import sys,zlib\n"
                         "d=sys.stdin.buffer.read(); c=zlib.compressobj(" +
                         std::to_string(level) + "); out=b''\n" + "n=" + std::to_string(every) +
                         "\nfor i in range(0,len(d),n):\n"
                         "    out+=c.compress(d[i:i+n])\n"
                         "    out+=c.flush(" +
                         std::to_string(mode) +
                         ")\n"
                         "out+=c.flush(); sys.stdout.buffer.write(out)\n";
    vyntest::ProcessResult result = vyntest::RunProgram({vyntest::kPython, "-c", script}, data);
    EXPECT_EQ(result.exitCode, 0);
    return std::vector<BYTE>(result.output.begin(), result.output.end());
}

// Writes data through a new compressing stream in chunks and finishes the pass.
std::vector<BYTE> Compress(const std::string& data, uint32_t level, size_t chunk) {
    Inner inner;
    {
        Stream z(inner.object, level);
        EXPECT_EQ(z.status, S_OK);
        for (size_t at = 0; at < data.size(); at += chunk) {
            uint32_t n = static_cast<uint32_t>(std::min(chunk, data.size() - at));
            uint32_t written = 0;
            EXPECT_EQ(z->Write(data.data() + at, n, &written), S_OK);
            EXPECT_EQ(written, n);
        }
        EXPECT_EQ(z->Seek(0, 0, nullptr), S_OK);
    }
    return inner->data;
}

// Reads everything back through a new stream in reads of `chunk` bytes.
HRESULT Decompress(const std::vector<BYTE>& compressed, size_t chunk, std::string* out) {
    Inner inner;
    inner->data = compressed;
    Stream z(inner.object);
    std::vector<char> buffer(chunk);
    for (;;) {
        uint32_t read = 0;
        HRESULT hr = z->Read(buffer.data(), static_cast<uint32_t>(chunk), &read);
        out->append(buffer.data(), read);
        if (hr != S_OK)
            return hr;
    }
}

TEST(ZLibStream, PythonReadsOursAtEveryLevelAndWriteSize) {
    if (!HavePython())
        GTEST_SKIP() << vyntest::kPython << " is missing";
    const std::string data = TestData(120000, 7);
    const size_t chunks[] = {1, 4097, 16384, 16385, 120000};
    for (uint32_t level = 0; level <= 9; ++level) {
        for (size_t chunk : chunks) {
            if (chunk == 1 && level % 3 != 0)
                continue; // byte-by-byte writes are slow; every third level is enough
            SCOPED_TRACE("level " + std::to_string(level) + " chunk " + std::to_string(chunk));
            std::vector<BYTE> compressed = Compress(data, level, chunk);
            ASSERT_GE(compressed.size(), 6u);
            EXPECT_EQ(compressed[0] & 0x0F, 8) << "deflate method in the RFC 1950 header";
            EXPECT_TRUE(PythonDecompress(compressed) == data);
        }
    }
}

TEST(ZLibStream, ReadsPythonsStreamsWithFlushesAtAwkwardSizes) {
    if (!HavePython())
        GTEST_SKIP() << vyntest::kPython << " is missing";
    const std::string data = TestData(40000, 11);
    // Flush modes: 0 none, 2 sync, 3 full.
    struct Case {
        int level;
        size_t every;
        int mode;
    } cases[] = {{0, 16384, 2}, {1, 5, 2},   {6, 16383, 3}, {9, 16385, 2},
                 {6, 40000, 0}, {3, 511, 3}, {9, 7, 0},     {2, 65536, 3}};
    const size_t reads[] = {1, 13, 16384, 100000};
    for (const Case& c : cases) {
        std::vector<BYTE> compressed = PythonCompress(data, c.level, c.every, c.mode);
        for (size_t chunk : reads) {
            if (chunk == 1 && c.every > 7)
                continue;
            SCOPED_TRACE("level " + std::to_string(c.level) + " every " + std::to_string(c.every) +
                         " read " + std::to_string(chunk));
            std::string out;
            EXPECT_EQ(Decompress(compressed, chunk, &out), S_FALSE);
            EXPECT_TRUE(out == data);
        }
    }
}

TEST(ZLibStream, DamagedStreamIsAnErrorNeverShortData) {
    const std::string data = TestData(50000, 3);
    const std::vector<BYTE> good = Compress(data, 6, 50000);
    // Every cut short of the whole stream: the Adler-32 trailer included.
    const size_t cuts[] = {0, 1, 2, 3, good.size() / 2, good.size() - 4, good.size() - 1};
    for (size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        std::string out;
        HRESULT hr = Decompress(std::vector<BYTE>(good.begin(), good.begin() + cut), 4096, &out);
        EXPECT_EQ(hr, E_INVALID_DATA);
    }
    // A changed byte in the body or in the checksum.
    const size_t flips[] = {0, good.size() / 3, good.size() - 2};
    for (size_t at : flips) {
        SCOPED_TRACE("byte changed at " + std::to_string(at));
        std::vector<BYTE> bad = good;
        bad[at] ^= 0x55;
        std::string out;
        EXPECT_EQ(Decompress(bad, 4096, &out), E_INVALID_DATA);
    }
}

TEST(ZLibStream, ReadPastTheEnd) {
    std::vector<BYTE> compressed = Compress("hello, world", 9, 100);
    Inner inner;
    inner->data = compressed;
    Stream z(inner.object);
    char buffer[8];
    uint32_t read = 0;
    EXPECT_EQ(z->Read(buffer, 8, &read), S_OK);
    EXPECT_EQ(read, 8u);
    EXPECT_EQ(z->Read(buffer, 8, &read), S_FALSE);
    EXPECT_EQ(std::string(buffer, read), "orld");
    EXPECT_EQ(z->Read(buffer, 8, &read), S_FALSE);
    EXPECT_EQ(read, 0u);
    // A seek to the start ends the pass; a new read pass starts over.
    EXPECT_EQ(z->Seek(0, 0, nullptr), S_OK);
    EXPECT_EQ(z->Read(buffer, 5, &read), S_OK);
    EXPECT_EQ(std::string(buffer, read), "hello");
}

TEST(ZLibStream, PassesAndSeeks) {
    Inner inner;
    Stream z(inner.object);
    // A seek with no pass open writes nothing and only rewinds the inner stream.
    EXPECT_EQ(z->Seek(0, 0, nullptr), S_OK);
    EXPECT_EQ(inner->writes, 0);
    EXPECT_EQ(inner->seeks, 1);
    // Other seeks are refused and change nothing.
    EXPECT_EQ(z->Seek(1, 0, nullptr), E_NOTIMPL);
    EXPECT_EQ(z->Seek(0, 1, nullptr), E_NOTIMPL);
    EXPECT_EQ(z->Seek(0, 2, nullptr), E_NOTIMPL);
    EXPECT_EQ(inner->seeks, 1);
    // A write of nothing then a seek: a complete stream of empty content.
    uint32_t count = 0;
    EXPECT_EQ(z->Write("", 0, &count), S_OK);
    char buffer[4];
    EXPECT_EQ(z->Read(buffer, 4, &count), E_INVALIDARG) << "read inside a write pass";
    EXPECT_EQ(z->Seek(0, 0, nullptr), S_OK);
    if (HavePython()) {
        EXPECT_EQ(PythonDecompress(inner->data), "");
    }
    EXPECT_EQ(z->Read(buffer, 4, &count), S_FALSE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(z->Write("x", 1, &count), E_INVALIDARG) << "write inside a read pass";
}

TEST(ZLibStream, CreationArguments) {
    Inner inner;
    iVQStreamLight* s = reinterpret_cast<iVQStreamLight*>(1);
    EXPECT_EQ(CreateZLibStream(inner.object, TRUE, 10, &s), E_INVALIDARG);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(CreateZLibStream(inner.object, TRUE, 0xFFFFFFFFu, &s), E_INVALIDARG);
    // The reference is held only when asked for.
    EXPECT_EQ(CreateZLibStream(inner.object, TRUE, 9, &s), S_OK);
    EXPECT_EQ(inner->AddRef(), 3u);
    inner->Release();
    s->Release();
    EXPECT_EQ(CreateZLibStream(inner.object, FALSE, 0, &s), S_OK);
    EXPECT_EQ(inner->AddRef(), 2u);
    inner->Release();
    s->Release();
}

TEST(ZLibStream, ReleaseInAWritePassWritesTheTail) {
    const std::string data = TestData(40000, 5);
    Inner inner;
    {
        Stream z(inner.object, 6, FALSE);
        uint32_t written = 0;
        ASSERT_EQ(z->Write(data.data(), static_cast<uint32_t>(data.size()), &written), S_OK);
    }
    std::string out;
    EXPECT_EQ(Decompress(inner->data, 100000, &out), S_FALSE);
    EXPECT_TRUE(out == data);
}

TEST(ZLibStream, InnerWriteFailures) {
    std::string data = TestData(200000, 9);
    // Random bytes so the buffer fills during the writes, not only at the end.
    std::mt19937 random(1);
    for (char& c : data)
        c = static_cast<char>(random());
    struct Case {
        const char* what;
        uint32_t limit;
        bool zero;
        HRESULT fail;
        HRESULT expected;
    } cases[] = {{"refused", 0, false, E_DENIED, E_DENIED},
                 {"nothing written", 0, true, S_OK, E_INTERNAL},
                 // A short write stops the call; the count tells how much was taken.
                 {"part written", 1000, false, S_OK, S_OK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Inner inner;
        inner->writeLimit = c.limit;
        inner->zeroWrite = c.zero;
        inner->failWrite = c.fail;
        Stream z(inner.object, 0);
        uint32_t written = 0;
        EXPECT_EQ(z->Write(data.data(), static_cast<uint32_t>(data.size()), &written), c.expected);
        EXPECT_LT(written, data.size());
        // The pass ends with the same failure, not a success.
        EXPECT_NE(z->Seek(0, 0, nullptr), S_OK);
    }
}

// Streams that hand one deflate state on to each other (the way a
// container's files do) write exactly what streams of their own write, at
// a level that changes between them, across a pass left unfinished by a
// failing inner stream, and while a second stream holds the state.
TEST(ZLibStream, SharedDeflateStateWritesWhatAFreshOneWrites) {
    ZLibDeflateState* shared = nullptr;
    ASSERT_EQ(CreateZLibDeflateState(&shared), S_OK);
    const struct {
        uint32_t level;
        size_t size;
    } files[] = {{6, 1024}, {6, 70000}, {6, 1}, {1, 5000}, {9, 40000}, {9, 1024}};
    uint32_t seed = 21;
    for (const auto& file : files) {
        SCOPED_TRACE("level " + std::to_string(file.level) + " size " + std::to_string(file.size));
        const std::string data = TestData(file.size, seed++);
        Inner inner;
        {
            iVQStreamLight* z = nullptr;
            ASSERT_EQ(CreateZLibStream(inner.object, TRUE, file.level, &z, shared), S_OK);
            uint32_t written = 0;
            EXPECT_EQ(z->Write(data.data(), static_cast<uint32_t>(data.size()), &written), S_OK);
            // A second stream meanwhile gets a state of its own.
            const std::string other = TestData(3000, seed + 100);
            Inner side;
            iVQStreamLight* y = nullptr;
            ASSERT_EQ(CreateZLibStream(side.object, TRUE, file.level, &y, shared), S_OK);
            EXPECT_EQ(y->Write(other.data(), static_cast<uint32_t>(other.size()), &written), S_OK);
            EXPECT_EQ(y->Seek(0, 0, nullptr), S_OK);
            y->Release();
            EXPECT_TRUE(side->data == Compress(other, file.level, other.size()));
            EXPECT_EQ(z->Seek(0, 0, nullptr), S_OK);
            z->Release();
        }
        EXPECT_TRUE(inner->data == Compress(data, file.level, data.size() + 1));
        std::string back;
        EXPECT_EQ(Decompress(inner->data, 4096, &back), S_FALSE);
        EXPECT_TRUE(back == data);
    }
    // A pass that fails midway leaves the state to the next stream, which
    // starts afresh.
    {
        Inner failing;
        failing->failWrite = E_FAIL;
        iVQStreamLight* z = nullptr;
        ASSERT_EQ(CreateZLibStream(failing.object, TRUE, 6, &z, shared), S_OK);
        const std::string data = TestData(100000, 40);
        uint32_t written = 0;
        EXPECT_EQ(z->Write(data.data(), static_cast<uint32_t>(data.size()), &written), E_FAIL);
        z->Release();
    }
    const std::string data = TestData(20000, 41);
    Inner inner;
    {
        iVQStreamLight* z = nullptr;
        ASSERT_EQ(CreateZLibStream(inner.object, TRUE, 6, &z, shared), S_OK);
        uint32_t written = 0;
        EXPECT_EQ(z->Write(data.data(), static_cast<uint32_t>(data.size()), &written), S_OK);
        z->Release(); // the release finishes the pass
    }
    EXPECT_TRUE(inner->data == Compress(data, 6, data.size()));
    FreeZLibDeflateState(shared);
}

TEST(ZLibStream, StatusMapping) {
    EXPECT_EQ(ZLibResultToStatus(0), S_OK);
    EXPECT_EQ(ZLibResultToStatus(1), E_HANDLE_EOF);
    EXPECT_EQ(ZLibResultToStatus(-2), E_INVALIDARG);
    EXPECT_EQ(ZLibResultToStatus(-6), E_INVALIDARG);
    EXPECT_EQ(ZLibResultToStatus(-3), E_INVALID_DATA);
    EXPECT_EQ(ZLibResultToStatus(-4), E_OUTOFMEMORY);
    EXPECT_EQ(ZLibResultToStatus(-5), E_INTERNAL);
}

} // namespace
