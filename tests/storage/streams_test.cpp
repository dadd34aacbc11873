// Streams over disk files and over memory: creation modes and their status
// codes, reads, writes and seeks at and past the end, CopyTo, Stat, the wipe
// of a file stream on release, and a memory stream over a buffer it does not
// own, which it must never reallocate or free.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/filestream.h"
#include "tests/storage/cftest_util.h"
#include "tests/storage/checked_dir.h"
#include "tests/storage/stgtest_util.h"
#include "tests/support/tempdir.h"

using cftest::Pattern;
using cftest::ReadFile;
using cftest::Wide;
using namespace stgtest;

namespace {

// The status that argument checks on both stream kinds are expected to return. The file stream's
// Seek with an unknown origin is the exception: it answers E_INVALIDARG.
constexpr HRESULT kInvalidParameter = static_cast<HRESULT>(0x80030057u);

// access with F_OK tests only that the path exists, not its permissions, so a file made read-only
// still counts as present.
bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// The attribute argument is fixed and no options pointer is passed. wipe is passed through so the
// release-time wipe test can turn it on. The new reference is written into out through put().
HRESULT OpenFile(const std::string& path, DWORD mode, int32_t createNew, ComRef<IStream>* out,
                 int32_t wipe = 0) {
    return CreateFileStream(Wide(path).c_str(), mode, 0x80, createNew, wipe, nullptr, out->put());
}

// A memory stream that owns a malloc copy of `bytes`.
HRESULT Memory(const std::string& bytes, ComRef<IStream>* out) {
    // An empty string gives a null buffer of size zero. The buffer is not freed here, because the
    // ownership argument 1 hands it to the stream.
    void* buffer = nullptr;
    if (!bytes.empty()) {
        buffer = malloc(bytes.size());
        memcpy(buffer, bytes.data(), bytes.size());
    }
    return CreateMemoryStream(buffer, bytes.size(), 1, out->put());
}

// Seeking by zero from the current position moves nothing and reports where the stream stands. For
// example, after writing 6 bytes at offset 8 it returns 14.
uint64_t Position(IStream* s) {
    uint64_t position = 0;
    EXPECT_EQ(s->Seek(0, STREAM_SEEK_CUR, &position), S_OK);
    return position;
}

// ---- File streams ----

struct OpenCase {
    const char* what;
    // Whether a file holding "old" is written before the open.
    bool exists;
    DWORD mode;
    int32_t createNew;
    HRESULT expected;
    const char* contentAfter; // null: the file does not exist afterwards
};

// Each case gets its own temporary directory, so no case sees another's file.
TEST(FileStream, CreationModes) {
    const OpenCase cases[] = {
        {"read an existing file", true, 0, 0, S_OK, "old"},
        {"read a missing file", false, 0, 0, HResultFromErrno(ENOENT), nullptr},
        {"create or truncate", true, 0x1001, 1, S_OK, ""},
        {"create or truncate a new one", false, 0x1001, 1, S_OK, ""},
        {"create new over an existing file", true, 0x0001, 1, HResultFromErrno(EEXIST), "old"},
        {"create new", false, 0x0002, 1, S_OK, ""},
        {"open existing for writing", true, 0x0002, 0, S_OK, "old"},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.what);
        cftest::CheckedTempDir dir;
        const std::string path = dir.file("f");
        if (c.exists)
            dir.write("f", "old");
        ComRef<IStream> s;
        EXPECT_EQ(OpenFile(path, c.mode, c.createNew, &s), c.expected);
        // A stream comes back exactly when the call succeeds. On every failing case the holder
        // stays null.
        EXPECT_EQ(s.p == nullptr, FAILED(c.expected));
        // The stream is released before the file is checked, so the contents read are what it left
        // behind.
        s.reset();
        // For example, reading a missing file must not create it, and create-new over an existing
        // file must keep "old".
        EXPECT_EQ(Exists(path), c.contentAfter != nullptr);
        if (c.contentAfter != nullptr) {
            EXPECT_EQ(ReadFile(path), c.contentAfter);
        }
    }
    ComRef<IStream> s;
    // Both the path and the out pointer are required. A null in either is rejected with the same
    // status.
    EXPECT_EQ(CreateFileStream(nullptr, 0, 0, 0, 0, nullptr, s.put()), kInvalidParameter);
    EXPECT_EQ(CreateFileStream(L"/x", 0, 0, 0, 0, nullptr, nullptr), kInvalidParameter);
}

TEST(FileStream, NewFilesArePrivateAndNotExecutable) {
    cftest::CheckedTempDir dir;
    // With umask(0), the permissions checked are the stream's own create mode, not the mask's. The
    // old mask is restored before any assertion can return early.
    const mode_t old = umask(0);
    ComRef<IStream> s;
    const HRESULT hr = OpenFile(dir.file("f"), 0x1001, 1, &s);
    umask(old);
    ASSERT_EQ(hr, S_OK);
    struct stat st;
    ASSERT_EQ(stat(dir.file("f").c_str(), &st), 0);
    // Only the permission bits are compared: owner read and write, nothing for group or others,
    // and no execute bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileStream, ReadWriteSeekStatAndCopy) {
    cftest::CheckedTempDir dir;
    const std::string path = dir.file("f");
    ComRef<IStream> s;
    ASSERT_EQ(OpenFile(path, 0x1002, 1, &s), S_OK);
    // 3 MiB of patterned data, so CopyTo below has to write it in more than one piece.
    const std::string data = Pattern(3u << 20, 1);
    ASSERT_EQ(WriteAll(s.p, data), S_OK);
    EXPECT_EQ(Position(s.p), data.size());
    EXPECT_EQ(s->Seek(0, 3, nullptr), E_INVALIDARG); // the provider's own code
    EXPECT_EQ(s->Read(nullptr, 1, nullptr), kInvalidParameter);
    EXPECT_EQ(s->Write(nullptr, 1, nullptr), kInvalidParameter);

    STATSTG st;
    memset(&st, 0, sizeof st);
    // With STATFLAG_DEFAULT the name comes back allocated and must be released with free.
    // STATFLAG_NONAME must leave it null.
    ASSERT_EQ(s->Stat(&st, STATFLAG_DEFAULT), S_OK);
    ASSERT_NE(st.pwcsName, nullptr);
    EXPECT_EQ(std::wstring(st.pwcsName), Wide(path));
    free(st.pwcsName);
    EXPECT_EQ(st.cbSize, data.size());
    EXPECT_EQ(st.grfMode, 0x1002u);
    EXPECT_NE(st.mtime, 0u);
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.pwcsName, nullptr);
    EXPECT_EQ(s->Stat(nullptr, 0), kInvalidParameter);

    ASSERT_EQ(s->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
    ComRef<CRecordingStream> out;
    out.p = NewRecorder();
    uint64_t read = 0, written = 0;
    ASSERT_EQ(s->CopyTo(out.p, ~0ull, &read, &written), S_OK);
    EXPECT_EQ(read, data.size());
    EXPECT_EQ(written, data.size());
    // Three writes for 3 MiB ties CopyTo's chunks to the size of this data.
    EXPECT_EQ(out->writes, 3);
    EXPECT_TRUE(out->data == data);

    // ReadAll seeks to the start itself, so it does not matter that CopyTo left the position at
    // the end.
    ASSERT_EQ(s->SetSize(10), S_OK);
    EXPECT_EQ(ReadAll(s.p), data.substr(0, 10));
    EXPECT_EQ(s->LockRegion(0, 1, 0), E_NOTIMPL);
    EXPECT_EQ(s->Commit(0), S_OK);
}

TEST(FileStream, WipesItsFileOnReleaseOnlyWhenItOpenedIt) {
    cftest::CheckedTempDir dir;
    const std::string path = dir.write("plain", "secret plain text");
    ComRef<IStream> s;
    // A failed creation must leave the existing file alone.
    EXPECT_EQ(OpenFile(path, 0x0001, 1, &s, 1), HResultFromErrno(EEXIST));
    EXPECT_EQ(ReadFile(path), "secret plain text");

    // This open succeeds with the wipe flag set, so the stream opened the file and its release
    // removes it.
    ASSERT_EQ(OpenFile(path, 0x0002, 0, &s, 1), S_OK);
    ASSERT_EQ(chmod(path.c_str(), 0400), 0); // read-only: lifted before the wipe
    EXPECT_EQ(ReadAll(s.p), "secret plain text");
    s.reset();
    // The file is gone even though it was made read-only while open.
    EXPECT_FALSE(Exists(path));
}

// ---- Memory streams ----

TEST(MemoryStream, WritesAcrossTheEndGrowExactly) {
    ComRef<IStream> s;
    // Writing 6 bytes at 8 in a 10-byte stream overwrites the last two bytes and adds four: 8 + 6
    // = 14.
    ASSERT_EQ(Memory("0123456789", &s), S_OK);
    ASSERT_EQ(s->Seek(8, STREAM_SEEK_SET, nullptr), S_OK);
    DWORD done = 0;
    ASSERT_EQ(s->Write("abcdef", 6, &done), S_OK);
    EXPECT_EQ(done, 6u);
    EXPECT_EQ(Position(s.p), 14u);
    EXPECT_EQ(ReadAll(s.p), "01234567abcdef");

    // A null buffer of size zero is a valid empty stream. The first write has to allocate.
    ASSERT_EQ(CreateMemoryStream(nullptr, 0, 1, s.put()), S_OK);
    ASSERT_EQ(s->Write("12345", 5, nullptr), S_OK);
    EXPECT_EQ(Position(s.p), 5u);
    ASSERT_EQ(s->Write("678", 3, nullptr), S_OK);
    STATSTG st;
    ASSERT_EQ(s->Stat(&st, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(st.cbSize, 8u);
    EXPECT_EQ(st.pwcsName, nullptr); // never a name
    EXPECT_EQ(st.type, 2u);
    EXPECT_EQ(ReadAll(s.p), "12345678");
}

TEST(MemoryStream, ReadsSeeksAndSizes) {
    ComRef<IStream> s;
    ASSERT_EQ(Memory("hello", &s), S_OK);
    char buffer[8];
    // got starts at 99, so a read that leaves the count untouched is caught rather than taken as
    // zero.
    DWORD got = 99;
    ASSERT_EQ(s->Seek(0, STREAM_SEEK_END, nullptr), S_OK);
    EXPECT_EQ(s->Read(buffer, 8, &got), S_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(s->Seek(100, STREAM_SEEK_CUR, nullptr), S_OK); // not checked against the size
    EXPECT_EQ(s->Read(buffer, 8, &got), S_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(s->Seek(0, 3, nullptr), kInvalidParameter);
    EXPECT_EQ(s->Read(nullptr, 1, &got), kInvalidParameter);
    EXPECT_EQ(s->Write(nullptr, 1, &got), kInvalidParameter);
    EXPECT_EQ(s->Stat(nullptr, 0), kInvalidParameter);

    // A write past the end leaves a gap of zeros.
    ASSERT_EQ(s->Seek(7, STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(s->Write("!", 1, nullptr), S_OK);
    // The explicit length keeps the two zero bytes between the old end at 5 and the write at 7.
    EXPECT_EQ(ReadAll(s.p), std::string("hello\0\0!", 8));

    ASSERT_EQ(s->SetSize(2), S_OK);
    EXPECT_EQ(ReadAll(s.p), "he");
    // SetSize(0) leaves an empty stream that still answers Clone and LockRegion with E_NOTIMPL.
    ASSERT_EQ(s->SetSize(0), S_OK);
    EXPECT_EQ(ReadAll(s.p), "");
    EXPECT_EQ(s->Clone(nullptr), E_NOTIMPL);
    EXPECT_EQ(s->LockRegion(0, 1, 0), E_NOTIMPL);
}

TEST(MemoryStream, CopyToAndStatClass) {
    const CLSID clsid = Guid(1, 2, 3, 4);
    // 2 MiB plus 5 bytes, read from offset 5, so exactly 2 MiB remains to copy.
    const std::string data = Pattern((2u << 20) + 5, 2);
    void* buffer = malloc(data.size());
    memcpy(buffer, data.data(), data.size());
    ComRef<IStream> s;
    ASSERT_EQ(CreateMemoryStream(buffer, data.size(), 1, s.put(), &clsid), S_OK);
    STATSTG st;
    ASSERT_EQ(s->Stat(&st, STATFLAG_DEFAULT), S_OK);
    EXPECT_TRUE(st.clsid == clsid);
    ASSERT_EQ(s->Seek(5, STREAM_SEEK_SET, nullptr), S_OK);
    ComRef<CRecordingStream> out;
    out.p = NewRecorder();
    out->half = true;
    uint64_t read = 0, written = 0;
    ASSERT_EQ(s->CopyTo(out.p, ~0ull, &read, &written), S_OK);
    EXPECT_EQ(read, 2u << 20);
    // The recorder keeps half of each chunk. read counts what left this stream (2 MiB), while
    // written counts only what the destination reported (1 MiB).
    EXPECT_EQ(written, 1u << 20);
    EXPECT_EQ(out->writes, 2);
    // The source position still moves to the end, though the destination kept only half.
    EXPECT_EQ(Position(s.p), data.size());
    EXPECT_EQ(s->CopyTo(nullptr, 1, nullptr, nullptr), kInvalidParameter);

    ASSERT_EQ(s->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
    // Setting failAt to the writes already made makes the very next write fail.
    out->failAt = out->writes;
    out->failWith = E_CF_ACCESS_DENIED;
    // The failure of the first destination write must come back from CopyTo as STG_E_ACCESSDENIED.
    EXPECT_EQ(s->CopyTo(out.p, 10, &read, &written), STG_E_ACCESSDENIED);
}

// The caller keeps its buffer: writes inside it change it in place, growth
// and SetSize move the data into a block of the stream's own.
TEST(MemoryStream, NeverReallocatesABufferItDoesNotOwn) {
    // Each step seeks, writes, and then checks both the whole stream and the caller's buffer.
    struct Step {
        const char* what;
        int64_t seek;
        const char* write;
        const char* stream;
        const char* caller;
    };
    const Step steps[] = {
        {"write inside", 1, "X", "hXllo", "hXllo"},
        {"write across the end", 3, "LOWORLD", "hXlLOWORLD", "hXllo"},
        {"write after the move", 0, "J", "JXlLOWORLD", "hXllo"},
    };
    char caller[6] = "hello"; // on the stack: never to be reallocated or freed
    ComRef<IStream> s;
    // With ownership 0 the stream borrows caller: a write inside it lands in place. A write
    // seeking to 3 with 7 bytes needs 10 bytes, so the data moves to a block of the stream's own,
    // and caller stays "hXllo" from then on.
    ASSERT_EQ(CreateMemoryStream(caller, 5, 0, s.put()), S_OK);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_EQ(s->Seek(step.seek, STREAM_SEEK_SET, nullptr), S_OK);
        ASSERT_EQ(s->Write(step.write, static_cast<DWORD>(strlen(step.write)), nullptr), S_OK);
        EXPECT_EQ(ReadAll(s.p), step.stream);
        EXPECT_STREQ(caller, step.caller);
    }
    s.reset(); // frees the stream's own block, not the caller's

    // Sizes 0 and 3 shrink the stream and 9 grows it past the caller's 5 bytes. In every case, a
    // later write at the end must leave mine unchanged.
    for (uint64_t size : {0ull, 3ull, 9ull}) {
        SCOPED_TRACE(size);
        char mine[6] = "hello";
        ASSERT_EQ(CreateMemoryStream(mine, 5, 0, s.put()), S_OK);
        ASSERT_EQ(s->SetSize(size), S_OK);
        const std::string got = ReadAll(s.p);
        ASSERT_EQ(got.size(), size);
        // Only the first min(size, 5) bytes are compared. For 9, substr gives all of "hello", and
        // the four grown bytes are left unchecked.
        EXPECT_EQ(got.substr(0, size < 5 ? size : 5), std::string("hello").substr(0, size));
        ASSERT_EQ(s->Seek(0, STREAM_SEEK_END, nullptr), S_OK);
        ASSERT_EQ(s->Write("+", 1, nullptr), S_OK);
        EXPECT_STREQ(mine, "hello");
        s.reset();
    }
}

} // namespace
