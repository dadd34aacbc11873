// Byte I/O providers: the FILE provider against the file system (open modes,
// dispositions, permission bits, shared handles), the STREAM provider over an
// IStream that counts its seeks, and the SUB window over a FILE handle; then a
// compound file made and read back entirely through STREAM.
#include "storage/cfio.h"

#include <cstring>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/comroot.h"
#include "runtime/status.h"
#include "storage/internal/cfengine.h"
#include "storage/stginterfaces.h"
#include "tests/storage/cftest_util.h"
#include "tests/storage/checked_dir.h"
#include "tests/support/tempdir.h"

using namespace cftest;

namespace {

const CFIoTable* File() {
    return CFGetFileIoTable();
}

HRESULT OpenPath(const std::string& path, DWORD access, DWORD disposition, CFIoHandle* h) {
    return File()->IoOpen(Wide(path).c_str(), access, 0, disposition, 0, h);
}

constexpr DWORD kReadWrite = CF_IO_GENERIC_READ | CF_IO_GENERIC_WRITE;

// ---- FILE ----

TEST(CFFileIo, RefusesBadAccessAndDisposition) {
    cftest::CheckedTempDir dir;
    std::string path = dir.file("f");
    // The handle starts as a sentinel, so each refused open can be shown to leave the out value
    // untouched.
    CFIoHandle h = reinterpret_cast<CFIoHandle>(0x1);
    const struct {
        DWORD access;
        DWORD disposition;
    } bad[] = {{0, eCFIoCreateAlways}, {kReadWrite, 0}, {kReadWrite, 5}};
    for (const auto& b : bad) {
        EXPECT_EQ(OpenPath(path, b.access, b.disposition, &h), E_INVALIDARG);
        EXPECT_EQ(h, reinterpret_cast<CFIoHandle>(0x1));
    }
    // A refused open must not create the file as a side effect.
    EXPECT_NE(access(path.c_str(), F_OK), 0); // nothing was created
}

TEST(CFFileIo, DispositionsAndModes) {
    cftest::CheckedTempDir dir;
    std::string path = dir.file("f");
    CFIoHandle h = nullptr;
    // With no file on disk, both dispositions that need an existing file fail with the ENOENT
    // status.
    EXPECT_EQ(OpenPath(path, kReadWrite, eCFIoTruncateExisting, &h), HResultFromErrno(ENOENT));
    EXPECT_EQ(OpenPath(path, kReadWrite, eCFIoOpenExisting, &h), HResultFromErrno(ENOENT));

    // Clearing the umask makes the permission bits checked below the provider's own choice; 0600
    // means owner read and write only.
    mode_t old = umask(0);
    ASSERT_EQ(OpenPath(path, kReadWrite, eCFIoCreateNew, &h), S_OK);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    DWORD done = 0;
    ASSERT_EQ(File()->IoWrite(h, "hello", 5, &done), S_OK);
    EXPECT_EQ(done, 5u);
    File()->IoRelease(h);

    // Create-new on the file just made fails with the EEXIST status.
    EXPECT_EQ(OpenPath(path, kReadWrite, eCFIoCreateNew, &h), HResultFromErrno(EEXIST));

    // Read-only: writing fails with the status of the system call's errno.
    ASSERT_EQ(OpenPath(path, CF_IO_GENERIC_READ, eCFIoOpenExisting, &h), S_OK);
    EXPECT_EQ(File()->IoWriteAt(h, "x", 1, &done, 0), HResultFromErrno(EBADF));
    char buffer[8] = {};
    // Reading 8 bytes at offset 1 of the 5-byte "hello" yields the 4 bytes that remain.
    ASSERT_EQ(File()->IoReadAt(h, buffer, 8, &done, 1), S_OK);
    EXPECT_EQ(done, 4u); // a short count is no error
    EXPECT_EQ(std::string(buffer, done), "ello");
    File()->IoRelease(h);

    // Write-only: reading fails.
    ASSERT_EQ(OpenPath(path, CF_IO_GENERIC_WRITE, eCFIoOpenExisting, &h), S_OK);
    EXPECT_EQ(File()->IoRead(h, buffer, 1, &done), HResultFromErrno(EBADF));
    File()->IoRelease(h);

    // Disposition 4 empties an existing file.
    ASSERT_EQ(OpenPath(path, kReadWrite, eCFIoTruncateExisting, &h), S_OK);
    // Size is preset to 1, so reading 0 proves the call wrote it.
    uint64_t size = 1;
    ASSERT_EQ(File()->IoGetSize(h, &size), S_OK);
    EXPECT_EQ(size, 0u);
    File()->IoRelease(h);
}

TEST(CFFileIo, PositionsSizesTimesAndSharedHandles) {
    cftest::CheckedTempDir dir;
    std::string path = dir.file("f");
    CFIoHandle h = nullptr;
    ASSERT_EQ(OpenPath(path, kReadWrite, eCFIoCreateAlways, &h), S_OK);
    DWORD done = 0;
    ASSERT_EQ(File()->IoWrite(h, "abcdef", 6, &done), S_OK);
    // Writing at offset 1 turns "abcdef" into "aXYdef"; the sequential position stays at 6.
    ASSERT_EQ(File()->IoWriteAt(h, "XY", 2, &done, 1), S_OK);
    uint64_t position = 0;
    ASSERT_EQ(File()->IoSeek(h, 0, &position, eCFIoSeekCur), S_OK);
    EXPECT_EQ(position, 6u); // positioned writes leave the position alone
    // Seeking -2 from the end of the 6-byte file gives 4.
    ASSERT_EQ(File()->IoSeek(h, -2, &position, eCFIoSeekEnd), S_OK);
    EXPECT_EQ(position, 4u);
    // The FILE provider refuses an origin of 3.
    EXPECT_EQ(File()->IoSeek(h, 0, &position, 3), E_INVALIDARG);
    char buffer[4] = {};
    // Asking for 4 bytes at position 4 returns only the 2 that remain.
    ASSERT_EQ(File()->IoRead(h, buffer, 4, &done), S_OK);
    EXPECT_EQ(std::string(buffer, done), "ef");
    ASSERT_EQ(File()->IoSetSize(h, 10000), S_OK);
    uint64_t size = 0;
    uint64_t creation = 0, access = 0, write = 0;
    // Attributes is preset to 7, so reading 0 proves the call wrote it.
    DWORD attributes = 7;
    ASSERT_EQ(File()->IoGetTimes(h, &attributes, &creation, &access, &write, &size), S_OK);
    EXPECT_EQ(size, 10000u);
    EXPECT_EQ(attributes, 0u);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Times are Unix seconds scaled to 100-nanosecond units and shifted by the offset between the
    // 1601 and 1970 epochs. For example, second 0 becomes 116444736000000000.
    EXPECT_EQ(write, static_cast<uint64_t>(st.st_mtime) * 10000000u + 116444736000000000u);
    EXPECT_EQ(creation, static_cast<uint64_t>(st.st_ctime) * 10000000u + 116444736000000000u);
    // Every out pointer may be null.
    EXPECT_EQ(File()->IoGetTimes(h, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);

    // Two attachments and one release leave the descriptor open.
    CFIoHandle second = nullptr;
    // Attaching to a FILE handle returns the same handle, so the descriptor is shared and
    // reference counted.
    ASSERT_EQ(File()->IoAttach(h, nullptr, &second), S_OK);
    EXPECT_EQ(second, h);
    int fd = static_cast<CFFileIoHandle*>(h)->fd;
    File()->IoRelease(h);
    // F_GETFD fails with -1 only once the descriptor is closed, so this shows it is still open.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    File()->IoRelease(second);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(File()->IoAttach(nullptr, nullptr, &second), E_INVALIDARG);
    File()->IoRelease(nullptr);
}

// ---- STREAM ----

// A memory stream that records every seek it is asked for.
class CTestStream : public virtual CVQInternalComRootTpl<CTestStream>, public virtual IStream {
public:
    VQ_COM_ROOT_IUNKNOWN(CTestStream)
    VQ_INTERFACE_MAP_BEGIN(IStream)
    VQ_INTERFACE_ENTRY(IStream)
    VQ_INTERFACE_MAP_END()

    std::string data;
    uint64_t position = 0;
    // Seek indexes this string with its origin, so origins 0, 1 and 2 record S, C and E.
    std::string seeks; // one letter per seek: S, C or E
    // When set to a failure, Seek still records its letter but returns that status without moving.
    HRESULT failSeek = S_OK;

    // A position at or past the end reads 0 bytes; otherwise the count is clamped to the bytes
    // that remain.
    HRESULT Read(void* buffer, DWORD count, DWORD* done) override {
        size_t n = position < data.size() ? std::min<size_t>(count, data.size() - position) : 0;
        memcpy(buffer, data.data() + position, n);
        position += n;
        if (done)
            *done = static_cast<DWORD>(n);
        return S_OK;
    }
    // Writing past the end grows the data, so a write at position 12 of 10 bytes first resizes to
    // 12 plus count.
    HRESULT Write(const void* bytes, DWORD count, DWORD* done) override {
        if (data.size() < position + count)
            data.resize(position + count);
        memcpy(&data[position], bytes, count);
        position += count;
        if (done)
            *done = count;
        return S_FALSE; // a positive status, which the provider reports as 0
    }
    HRESULT Seek(int64_t move, DWORD origin, uint64_t* newPosition) override {
        seeks += "SCE"[origin];
        if (FAILED(failSeek))
            return failSeek;
        int64_t base = origin == STREAM_SEEK_SET   ? 0
                       : origin == STREAM_SEEK_CUR ? static_cast<int64_t>(position)
                                                   : static_cast<int64_t>(data.size());
        position = static_cast<uint64_t>(base + move);
        if (newPosition)
            *newPosition = position;
        return S_OK;
    }
    HRESULT SetSize(uint64_t size) override {
        data.resize(size);
        return S_OK;
    }
    HRESULT CopyTo(IStream*, uint64_t, uint64_t*, uint64_t*) override { return E_NOTIMPL; }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(uint64_t, uint64_t, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(uint64_t, uint64_t, DWORD) override { return E_NOTIMPL; }
    // The three times are distinct small numbers, so a test can tell which field went where.
    HRESULT Stat(STATSTG* st, DWORD) override {
        memset(st, 0, sizeof *st);
        st->cbSize = data.size();
        st->mtime = 3;
        st->ctime = 1;
        st->atime = 2;
        return S_OK;
    }
    HRESULT Clone(IStream**) override { return E_NOTIMPL; }
};

// The caller holds the one reference CreateInstance returns and ends it with Release; the cast
// goes through IStream to reach the class.
CTestStream* NewStream() {
    void* out = nullptr;
    EXPECT_EQ(CVQInternalComRootTpl<CTestStream>::CreateInstance(IID_IStream, &out), S_OK);
    return dynamic_cast<CTestStream*>(static_cast<IStream*>(out));
}

TEST(CFStreamIo, PositionedCallsPutThePositionBack) {
    const CFIoTable* io = CFGetStreamIoTable();
    // The STREAM provider has no open-by-name entry; it only attaches to an existing IStream.
    EXPECT_EQ(io->IoOpen, nullptr);
    CTestStream* stream = NewStream();
    stream->data = "0123456789";
    stream->position = 7;
    CFIoHandle h = nullptr;
    ASSERT_EQ(io->IoAttach(static_cast<IStream*>(stream), nullptr, &h), S_OK);
    EXPECT_EQ(stream->position, 0u); // attaching rewinds
    ASSERT_EQ(io->IoSeek(h, 4, nullptr, eCFIoSeekSet), S_OK);
    stream->seeks.clear();
    char buffer[3];
    DWORD done = 0;
    ASSERT_EQ(io->IoReadAt(h, buffer, 3, &done, 6), S_OK);
    EXPECT_EQ(std::string(buffer, done), "678");
    EXPECT_EQ(stream->position, 4u);
    // A positioned read asks for the current position (C), seeks to the offset (S), then seeks
    // back to 4 (S).
    EXPECT_EQ(stream->seeks, "CSS");
    ASSERT_EQ(io->IoWriteAt(h, "ab", 2, &done, 1), S_OK);
    EXPECT_EQ(stream->data, "0ab3456789");
    EXPECT_EQ(stream->position, 4u);
    // An origin above 2 seeks from the current position.
    uint64_t position = 0;
    // From position 4, a move of 1 under origin 3 lands at 5.
    ASSERT_EQ(io->IoSeek(h, 1, &position, 3), S_OK);
    EXPECT_EQ(position, 5u);
    uint64_t size = 0, creation = 0, access = 0, write = 0;
    ASSERT_EQ(io->IoGetTimes(h, nullptr, &creation, &access, &write, &size), S_OK);
    EXPECT_EQ(size, 10u);
    // The weighted sum 321 holds only if creation, access and write are 1, 2 and 3, the stream's
    // ctime, atime and mtime.
    EXPECT_EQ(creation + 10 * access + 100 * write, 321u);
    // A failing step ends a positioned call at once; the count stays untouched.
    stream->failSeek = E_DENIED;
    done = 77;
    EXPECT_EQ(io->IoReadAt(h, buffer, 3, &done, 0), E_DENIED);
    EXPECT_EQ(done, 77u);
    stream->failSeek = S_OK;
    io->IoRelease(h);
    stream->Release();
}

// ---- SUB ----

struct SubFixture {
    cftest::CheckedTempDir dir;
    CFIoHandle file = nullptr;
    CFIoHandle sub = nullptr;
    // The base is overwritten in the constructor; the table tells the SUB provider how to reach
    // the FILE handle beneath it.
    CFSubIoDescriptor desc{0, CFGetFileIoTable()};
    const CFIoTable* io = CFGetSubIoTable();

    // After the write, the FILE handle's position rests at the end of the content.
    SubFixture(const std::string& content, uint64_t base) {
        EXPECT_EQ(OpenPath(dir.file("f"), kReadWrite, eCFIoCreateAlways, &file), S_OK);
        DWORD done = 0;
        if (!content.empty()) {
            EXPECT_EQ(File()->IoWrite(file, content.data(), content.size(), &done), S_OK);
        }
        desc.baseOffset = base;
    }
    // The window is released before the file it sits on.
    ~SubFixture() {
        if (sub)
            io->IoRelease(sub);
        File()->IoRelease(file);
    }
    // This reads the FILE handle's own position by a zero move from the current position.
    uint64_t Underlying() {
        uint64_t p = 0;
        File()->IoSeek(file, 0, &p, eCFIoSeekCur);
        return p;
    }
};

TEST(CFSubIo, WindowAtTheEndOfTheFile) {
    // The base equals the file's 10-byte length, so the window starts empty at the file's end.
    SubFixture f("0123456789", 10);
    ASSERT_EQ(f.io->IoAttach(f.file, &f.desc, &f.sub), S_OK);
    uint64_t size = 0;
    EXPECT_EQ(f.io->IoGetSize(f.sub, &size), E_FAIL); // empty until written
    DWORD done = 0;
    // Sub offset 0 maps to file offset 10, so the write appends.
    ASSERT_EQ(f.io->IoWrite(f.sub, "abc", 3, &done), S_OK);
    ASSERT_EQ(f.io->IoGetSize(f.sub, &size), S_OK);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(ReadFile(f.dir.file("f")), "0123456789abc");
}

TEST(CFSubIo, MapsOffsetsAndRestoresTheUnderlyingPosition) {
    SubFixture f("0123456789", 4);
    // A base of 11 lies past the 10-byte file and is refused, as is a descriptor without a table.
    CFSubIoDescriptor beyond{11, CFGetFileIoTable()};
    CFIoHandle h = nullptr;
    EXPECT_EQ(f.io->IoAttach(f.file, &beyond, &h), E_FAIL);
    CFSubIoDescriptor noTable{0, nullptr};
    EXPECT_EQ(f.io->IoAttach(f.file, &noTable, &h), E_FAIL);
    ASSERT_EQ(f.io->IoAttach(f.file, &f.desc, &f.sub), S_OK);
    // The FILE handle is moved to 2; each call through the window below must put it back there.
    ASSERT_EQ(File()->IoSeek(f.file, 2, nullptr, eCFIoSeekSet), S_OK);

    char buffer[4];
    DWORD done = 0;
    // Sub offset 0 is file offset 4, so 2 bytes read give "45".
    ASSERT_EQ(f.io->IoRead(f.sub, buffer, 2, &done), S_OK);
    EXPECT_EQ(std::string(buffer, done), "45");
    EXPECT_EQ(f.Underlying(), 2u);
    // Sub offset 3 is file offset 7.
    ASSERT_EQ(f.io->IoReadAt(f.sub, buffer, 3, &done, 3), S_OK);
    EXPECT_EQ(std::string(buffer, done), "789");
    EXPECT_EQ(f.Underlying(), 2u);
    uint64_t position = 0;
    ASSERT_EQ(f.io->IoSeek(f.sub, 0, &position, eCFIoSeekCur), S_OK);
    EXPECT_EQ(position, 6u); // after the positioned read
    ASSERT_EQ(f.io->IoSeek(f.sub, 0, &position, eCFIoSeekEnd), S_OK);
    // The window's end is 10 minus the base of 4.
    EXPECT_EQ(position, 6u); // underlying size - base
    EXPECT_EQ(f.Underlying(), 2u);
    EXPECT_EQ(f.io->IoSeek(f.sub, 0, &position, 3), E_INVALIDARG);
    // Sub offset 1 is file offset 5, so "XY" replaces "56".
    ASSERT_EQ(f.io->IoSeek(f.sub, 1, &position, eCFIoSeekSet), S_OK);
    ASSERT_EQ(f.io->IoWrite(f.sub, "XY", 2, &done), S_OK);
    EXPECT_EQ(ReadFile(f.dir.file("f")), "01234XY789");
    // A window size of 100 makes the file 100 plus the base of 4 bytes long.
    ASSERT_EQ(f.io->IoSetSize(f.sub, 100), S_OK);
    uint64_t size = 0;
    ASSERT_EQ(File()->IoGetSize(f.file, &size), S_OK);
    EXPECT_EQ(size, 104u);
    ASSERT_EQ(f.io->IoGetTimes(f.sub, nullptr, nullptr, nullptr, nullptr, &size), S_OK);
    EXPECT_EQ(size, 100u);
}

// ---- The engine over STREAM and SUB ----

TEST(CFProviders, CompoundFileInsideAStreamAndBehindAnotherFile) {
    CTestStream* stream = NewStream();
    // Leftover bytes in the stream must be overwritten by the format.
    stream->data = "junk";
    const CFIoTable* io = CFGetStreamIoTable();
    CFIoHandle h = nullptr;
    ASSERT_EQ(io->IoAttach(static_cast<IStream*>(stream), nullptr, &h), S_OK);
    CFStorageHandle* root = nullptr;
    ASSERT_EQ(CFFormatFile(nullptr, h, io, eCFBigSectors, &root), S_OK);
    ASSERT_EQ(WriteStream(root, L"a", Pattern(10000, 1)), S_OK);
    CFStorageHandleFree(root);                 // releases the provider's reference
    // The 10000-byte stream needs three data sectors, because two 4096-byte sectors hold only 8192
    // bytes.
    EXPECT_EQ(stream->data.size(), 6u * 4096); // header block, FAT, directory, 3 data sectors

    // Freeing the root released the earlier handle, so the stream is attached again before
    // loading.
    ASSERT_EQ(io->IoAttach(static_cast<IStream*>(stream), nullptr, &h), S_OK);
    ASSERT_EQ(CFLoadFile(nullptr, h, io, eCFReadOnly, &root), S_OK);
    std::string back;
    ASSERT_EQ(ReadStream(root, L"a", &back), S_OK);
    EXPECT_TRUE(back == Pattern(10000, 1));
    CFStorageHandleFree(root);
    stream->Release();

    // Behind the end of a file, as compaction writes its temporary copy.
    SubFixture f("prefix", 6);
    ASSERT_EQ(f.io->IoAttach(f.file, &f.desc, &h), S_OK);
    ASSERT_EQ(CFFormatFile(nullptr, h, f.io, 0, &root), S_OK);
    ASSERT_EQ(WriteStream(root, L"b", Pattern(700, 2)), S_OK);
    CFStorageHandleFree(root);
    std::string bytes = ReadFile(f.dir.file("f"));
    EXPECT_EQ(bytes.substr(0, 6), "prefix");
    // 0xD0 is the first byte of the compound-file signature, so the header begins at the base.
    EXPECT_EQ(static_cast<uint8_t>(bytes[6]), 0xD0);
}

} // namespace
