/*
 * Implements the three byte I/O providers declared in cfio.h as constant operation tables: FILE
 * over a POSIX descriptor kept in a reference-counted CFFileIoHandle, STREAM over an IStream whose
 * pointer is the handle, and SUB, a window that forwards each call to another provider's table at
 * a base offset. Every operation converts the lower layer's outcome to the table's convention,
 * with errno mapped through LastErrno and positive successes folded to S_OK by Positive0.
 * Providers with a single position emulate positioned transfers. STREAM runs note, seek, transfer
 * and seek back under one global mutex, while SUB keeps its own position and saves and restores
 * the underlying position around each call. The three getters at the end hand out the tables'
 * addresses.
 */
#include "storage/cfio.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/checks.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "storage/stginterfaces.h"

namespace {

// Statuses of the layers below: a positive one is a success.
HRESULT Positive0(HRESULT hr) {
    // Folds any positive success, S_FALSE for example, into S_OK so every provider result is
    // exactly 0 on success, while failures pass through unchanged.
    return hr > 0 ? S_OK : hr;
}

HRESULT LastErrno() {
    // Must run right after the failing call, before anything else can touch errno; if the
    // conversion yields S_OK (errno was 0), E_FAIL is returned instead, so a failed system call
    // never reports success.
    HRESULT hr = HResultFromErrno(errno);
    return hr == S_OK ? E_FAIL : hr;
}

// ---- "FILE" ----

CFFileIoHandle* AsFile(CFIoHandle handle) {
    // Unchecked cast: valid only for handles made by FileOpen, or for a CFFileIoHandle passed to
    // FileAttach.
    return static_cast<CFFileIoHandle*>(handle);
}

// GENERIC_ALL wins over the other bits, and read together with write gives O_RDWR; O_CLOEXEC is
// always added so the descriptor is not inherited across exec. Example: READ|WRITE with
// eCFIoCreateAlways yields O_RDWR|O_CREAT|O_TRUNC|O_CLOEXEC. Access with none of the three bits,
// or an unknown disposition, returns E_INVALIDARG and leaves *flags untouched.
HRESULT FileOpenFlags(DWORD access, DWORD disposition, int* flags) {
    int mode;
    if (access & CF_IO_GENERIC_ALL)
        mode = O_RDWR;
    else if (access & CF_IO_GENERIC_READ)
        mode = (access & CF_IO_GENERIC_WRITE) ? O_RDWR : O_RDONLY;
    else if (access & CF_IO_GENERIC_WRITE)
        mode = O_WRONLY;
    else
        return E_INVALIDARG;
    switch (disposition) {
    case eCFIoCreateNew:
        mode |= O_CREAT | O_EXCL;
        break;
    case eCFIoCreateAlways:
        mode |= O_CREAT | O_TRUNC;
        break;
    case eCFIoOpenExisting:
        break;
    case eCFIoTruncateExisting:
        mode |= O_TRUNC;
        break;
    default:
        return E_INVALIDARG;
    }
    *flags = mode | O_CLOEXEC;
    return S_OK;
}

// Converts the wide path to the locale's multibyte encoding, opens it, and wraps the descriptor in
// a new handle with one reference, which the caller drops with FileRelease.
HRESULT FileOpen(const WCHAR* path, DWORD access, DWORD /*share*/, DWORD disposition,
                 DWORD /*attributes*/, CFIoHandle* handle) {
    VQ_RUNTIME_CHECK(path != nullptr);
    VQ_RUNTIME_CHECK(handle != nullptr);
    if (path == nullptr || handle == nullptr)
        return E_INVALIDARG;
    int flags = 0;
    HRESULT hr = FileOpenFlags(access, disposition, &flags);
    if (FAILED(hr))
        return hr;
    char* native = nullptr;
    hr = WideToLocale(path, &native, nullptr);
    if (FAILED(hr))
        return hr;
    // No lock of any kind is taken: the share word has no meaning here. New
    // files are private to the user and never executable: extracted documents
    // and containers are data.
    int fd = open(native, flags, 0600);
    // The error is captured before free, because free may overwrite errno.
    HRESULT openError = fd < 0 ? LastErrno() : S_OK;
    free(native);
    if (fd < 0)
        return openError;
    // nothrow new turns an allocation failure into E_OUTOFMEMORY, and the descriptor is closed on
    // that path so it does not leak.
    auto* file = new (std::nothrow) CFFileIoHandle;
    if (file == nullptr) {
        close(fd);
        return E_OUTOFMEMORY;
    }
    file->fd = fd;
    file->refs.store(1);
    *handle = file;
    return S_OK;
}

// Shares an existing CFFileIoHandle: source must be one, it gains a reference and becomes the new
// handle, and the descriptor argument is unused. Each successful attach needs its own FileRelease.
HRESULT FileAttach(void* source, const void* /*descriptor*/, CFIoHandle* handle) {
    if (source == nullptr || handle == nullptr)
        return E_INVALIDARG;
    AsFile(source)->refs.fetch_add(1);
    *handle = source;
    return S_OK;
}

void FileRelease(CFIoHandle handle) {
    CFFileIoHandle* file = AsFile(handle);
    if (file == nullptr)
        return;
    // fetch_sub returns the old count, so only the release that takes it from 1 to 0 closes and
    // deletes. Example: after FileOpen and one FileAttach the count is 2; the first release leaves
    // 1 and returns, and the second closes the descriptor.
    if (file->refs.fetch_sub(1) != 1)
        return;
    if (file->fd != -1)
        close(file->fd);
    delete file;
}

HRESULT FileRead(CFIoHandle handle, void* buffer, DWORD size, DWORD* done) {
    VQ_RUNTIME_CHECK(handle != nullptr && buffer != nullptr && size != 0);
    VQ_RUNTIME_CHECK(handle == nullptr || AsFile(handle)->fd != -1);
    if (handle == nullptr)
        return E_INVALIDARG;
    // A single read(2): the count may be below size and is 0 at end of file. It fits in a DWORD
    // because it never exceeds size, and done is written only on success.
    ssize_t n = read(AsFile(handle)->fd, buffer, size);
    if (n < 0)
        return LastErrno();
    if (done != nullptr)
        *done = static_cast<DWORD>(n);
    return S_OK;
}

HRESULT FileReadAt(CFIoHandle handle, void* buffer, DWORD size, DWORD* done, uint64_t offset) {
    VQ_RUNTIME_CHECK(handle != nullptr && buffer != nullptr && size != 0);
    if (handle == nullptr)
        return E_INVALIDARG;
    // pread neither uses nor moves the descriptor's offset, so positioned reads from several
    // threads need no lock here, unlike the STREAM provider.
    ssize_t n = pread(AsFile(handle)->fd, buffer, size, static_cast<off_t>(offset));
    if (n < 0)
        return LastErrno();
    if (done != nullptr)
        *done = static_cast<DWORD>(n);
    return S_OK;
}

HRESULT FileWrite(CFIoHandle handle, const void* data, DWORD size, DWORD* done) {
    VQ_RUNTIME_CHECK(handle != nullptr && data != nullptr && size != 0);
    if (handle == nullptr)
        return E_INVALIDARG;
    // One write(2) call; a short count is reported as it is.
    ssize_t n = write(AsFile(handle)->fd, data, size);
    if (n < 0)
        return LastErrno();
    if (done != nullptr)
        *done = static_cast<DWORD>(n);
    return S_OK;
}

HRESULT FileWriteAt(CFIoHandle handle, const void* data, DWORD size, DWORD* done, uint64_t offset) {
    VQ_RUNTIME_CHECK(handle != nullptr && data != nullptr && size != 0);
    if (handle == nullptr)
        return E_INVALIDARG;
    // Like pread, pwrite leaves the descriptor's offset alone, so sequential transfers keep their
    // position.
    ssize_t n = pwrite(AsFile(handle)->fd, data, size, static_cast<off_t>(offset));
    if (n < 0)
        return LastErrno();
    if (done != nullptr)
        *done = static_cast<DWORD>(n);
    return S_OK;
}

HRESULT FileSeek(CFIoHandle handle, int64_t offset, uint64_t* newPosition, DWORD origin) {
    VQ_RUNTIME_CHECK(handle != nullptr);
    if (handle == nullptr)
        return E_INVALIDARG;
    // Indexed by origin, so the order must match eCFIoSeekSet, Cur and End (0, 1, 2); the test
    // below keeps the index in range. Example: origin 2 selects SEEK_END.
    static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (origin > eCFIoSeekEnd)
        return E_INVALIDARG;
    // offset is signed, so a negative offset from the current position or the end moves backwards;
    // lseek fails when the result would fall before 0.
    off_t position = lseek(AsFile(handle)->fd, static_cast<off_t>(offset), kWhence[origin]);
    if (position < 0)
        return LastErrno();
    if (newPosition != nullptr)
        *newPosition = static_cast<uint64_t>(position);
    return S_OK;
}

HRESULT FileSetSize(CFIoHandle handle, uint64_t size) {
    VQ_RUNTIME_CHECK(handle != nullptr);
    if (handle == nullptr)
        return E_INVALIDARG;
    // ftruncate both shrinks and extends; bytes added by extending read as zero.
    if (ftruncate(AsFile(handle)->fd, static_cast<off_t>(size)) != 0)
        return LastErrno();
    return S_OK;
}

HRESULT FileGetSize(CFIoHandle handle, uint64_t* size) {
    if (handle == nullptr || size == nullptr)
        return E_INVALIDARG;
    struct stat st;
    // The size comes from fstat, so it reflects the file as it is now, including writes made
    // through other handles.
    if (fstat(AsFile(handle)->fd, &st) != 0)
        return LastErrno();
    *size = static_cast<uint64_t>(st.st_size);
    return S_OK;
}

HRESULT FileGetTimes(CFIoHandle handle, DWORD* attributes, uint64_t* creation, uint64_t* access,
                     uint64_t* write, uint64_t* size) {
    if (handle == nullptr)
        return E_INVALIDARG;
    struct stat st;
    if (fstat(AsFile(handle)->fd, &st) != 0)
        return LastErrno();
    // No attribute bits are mapped; the value is always 0.
    if (attributes != nullptr)
        *attributes = 0;
    // POSIX keeps no creation time; the status-change time stands in for it.
    if (creation != nullptr)
        UnixTimeToFileTime(static_cast<int64_t>(st.st_ctime), creation);
    // Only whole seconds reach UnixTimeToFileTime; the sub-second parts of the stat times are
    // dropped.
    if (access != nullptr)
        UnixTimeToFileTime(static_cast<int64_t>(st.st_atime), access);
    if (write != nullptr)
        UnixTimeToFileTime(static_cast<int64_t>(st.st_mtime), write);
    // Size comes from the same fstat as the times, so the two agree.
    if (size != nullptr)
        *size = static_cast<uint64_t>(st.st_size);
    return S_OK;
}

HRESULT FileGetIdentity(CFIoHandle handle, uint64_t* device, uint64_t* inode,
                        int64_t* changeTimeNs) {
    // All four outputs are required here, unlike IoGetTimes.
    if (handle == nullptr || device == nullptr || inode == nullptr || changeTimeNs == nullptr)
        return E_INVALIDARG;
    struct stat st;
    // One fstat supplies all three values. The change time is combined into nanoseconds since
    // 1970: tv_sec 2 and tv_nsec 500 give 2000000500.
    if (fstat(AsFile(handle)->fd, &st) != 0)
        return LastErrno();
    *device = static_cast<uint64_t>(st.st_dev);
    *inode = static_cast<uint64_t>(st.st_ino);
    *changeTimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return S_OK;
}

// Of the three tables in this file, only this one fills IoOpen and IoGetFileIdentity; the
// initialiser order must follow the member order of CFIoTable.
const CFIoTable kFileTable = {
    {L'F', L'I', L'L', L'E'},
    FileAttach,
    FileOpen,
    FileRelease,
    FileRead,
    FileReadAt,
    FileWrite,
    FileWriteAt,
    FileSeek,
    FileSetSize,
    FileGetSize,
    FileGetTimes,
    FileGetIdentity,
};

// ---- "STREAM" ----

IStream* AsStream(CFIoHandle handle) {
    // The handle is the IStream pointer itself, with no wrapper.
    return static_cast<IStream*>(handle);
}

// Adds a reference for the engine and rewinds to offset 0, so the engine starts at the beginning
// wherever the caller left the stream; the descriptor is unused.
HRESULT StreamAttach(void* source, const void* /*descriptor*/, CFIoHandle* handle) {
    if (source == nullptr || handle == nullptr)
        return E_INVALIDARG;
    IStream* stream = static_cast<IStream*>(source);
    stream->AddRef();
    *handle = stream;
    // The reference is held even when the seek fails: the caller releases it.
    return Positive0(stream->Seek(0, STREAM_SEEK_SET, nullptr));
}

// Drops the reference taken by StreamAttach; a null handle is ignored.
void StreamRelease(CFIoHandle handle) {
    if (handle != nullptr)
        AsStream(handle)->Release();
}

HRESULT StreamRead(CFIoHandle handle, void* buffer, DWORD size, DWORD* done) {
    VQ_RUNTIME_CHECK(handle != nullptr && buffer != nullptr && size != 0);
    if (handle == nullptr)
        return E_INVALIDARG;
    // IStream::Read may return S_FALSE for a short read at the end; Positive0 turns it into S_OK,
    // and the short count stays in done.
    return Positive0(AsStream(handle)->Read(buffer, size, done));
}

HRESULT StreamWrite(CFIoHandle handle, const void* data, DWORD size, DWORD* done) {
    VQ_RUNTIME_CHECK(handle != nullptr && data != nullptr && size != 0);
    if (handle == nullptr)
        return E_INVALIDARG;
    return Positive0(AsStream(handle)->Write(data, size, done));
}

// Positioned transfers of every stream provider, one at a time: positioned
// reads of one file may come from several threads at once, and a stream has
// only the one position.
std::mutex g_streamPositioned;

// Positioned transfer over a stream that has only one position: note it, seek,
// transfer, seek back. The first failing step ends the call at once.
template <typename Transfer>
HRESULT StreamPositioned(CFIoHandle handle, uint64_t offset, DWORD* done, Transfer transfer) {
    std::lock_guard<std::mutex> hold(g_streamPositioned);
    IStream* stream = AsStream(handle);
    uint64_t noted = 0;
    // Noting the current position first lets the caller's sequential position survive the
    // positioned call when every step succeeds.
    HRESULT hr = Positive0(stream->Seek(0, STREAM_SEEK_CUR, &noted));
    if (FAILED(hr))
        return hr;
    hr = Positive0(stream->Seek(static_cast<int64_t>(offset), STREAM_SEEK_SET, nullptr));
    if (FAILED(hr))
        return hr;
    DWORD count = 0;
    hr = Positive0(transfer(stream, &count));
    if (FAILED(hr))
        return hr;
    // done is written only after the seek back succeeds, so any failure leaves it untouched.
    hr = Positive0(stream->Seek(static_cast<int64_t>(noted), STREAM_SEEK_SET, nullptr));
    if (FAILED(hr))
        return hr;
    if (done != nullptr)
        *done = count;
    return S_OK;
}

HRESULT StreamReadAt(CFIoHandle handle, void* buffer, DWORD size, DWORD* done, uint64_t offset) {
    VQ_RUNTIME_CHECK(handle != nullptr && buffer != nullptr && size != 0);
    if (handle == nullptr)
        return E_INVALIDARG;
    // The lambda captures buffer and size by reference; StreamPositioned calls it once while
    // holding the lock.
    return StreamPositioned(handle, offset, done, [&](IStream* stream, DWORD* count) {
        return stream->Read(buffer, size, count);
    });
}

HRESULT StreamWriteAt(CFIoHandle handle, const void* data, DWORD size, DWORD* done,
                      uint64_t offset) {
    VQ_RUNTIME_CHECK(handle != nullptr && data != nullptr && size != 0);
    if (handle == nullptr)
        return E_INVALIDARG;
    return StreamPositioned(handle, offset, done, [&](IStream* stream, DWORD* count) {
        return stream->Write(data, size, count);
    });
}

HRESULT StreamSeek(CFIoHandle handle, int64_t offset, uint64_t* newPosition, DWORD origin) {
    VQ_RUNTIME_CHECK(handle != nullptr);
    if (handle == nullptr)
        return E_INVALIDARG;
    // Any origin other than set or end, including values beyond eCFIoSeekEnd, is passed on as
    // STREAM_SEEK_CUR.
    DWORD streamOrigin = origin == eCFIoSeekSet   ? STREAM_SEEK_SET
                         : origin == eCFIoSeekEnd ? STREAM_SEEK_END
                                                  : STREAM_SEEK_CUR;
    uint64_t position = 0;
    // newPosition is written only on success.
    HRESULT hr = Positive0(AsStream(handle)->Seek(offset, streamOrigin, &position));
    if (SUCCEEDED(hr) && newPosition != nullptr)
        *newPosition = position;
    return hr;
}

HRESULT StreamSetSize(CFIoHandle handle, uint64_t size) {
    VQ_RUNTIME_CHECK(handle != nullptr);
    if (handle == nullptr)
        return E_INVALIDARG;
    return Positive0(AsStream(handle)->SetSize(size));
}

// The handle is not tested here; both callers test it first. Zeroing the record leaves pwcsName
// null when the stream honours STATFLAG_NONAME, and free of null does nothing.
HRESULT StreamStat(CFIoHandle handle, STATSTG* st) {
    *st = STATSTG{};
    HRESULT hr = Positive0(AsStream(handle)->Stat(st, STATFLAG_NONAME));
    free(st->pwcsName); // a stream that hands out a name anyway
    st->pwcsName = nullptr;
    return hr;
}

HRESULT StreamGetSize(CFIoHandle handle, uint64_t* size) {
    if (handle == nullptr || size == nullptr)
        return E_INVALIDARG;
    STATSTG st;
    // size is written only when the stat succeeded.
    HRESULT hr = StreamStat(handle, &st);
    if (SUCCEEDED(hr))
        *size = st.cbSize;
    return hr;
}

HRESULT StreamGetTimes(CFIoHandle handle, DWORD* attributes, uint64_t* creation, uint64_t* access,
                       uint64_t* write, uint64_t* size) {
    if (handle == nullptr)
        return E_INVALIDARG;
    STATSTG st;
    HRESULT hr = StreamStat(handle, &st);
    if (FAILED(hr))
        return hr;
    if (attributes != nullptr)
        *attributes = 0;
    // Times are copied from the stat record without conversion.
    if (creation != nullptr)
        *creation = st.ctime;
    if (access != nullptr)
        *access = st.atime;
    if (write != nullptr)
        *write = st.mtime;
    if (size != nullptr)
        *size = st.cbSize;
    return S_OK;
}

// IoOpen and IoGetFileIdentity are null, so a STREAM handle comes only from StreamAttach, and
// callers must test those slots before calling.
const CFIoTable kStreamTable = {
    {L'S', L'T', L'R', L'E', L'A', L'M'},
    StreamAttach,
    nullptr,
    StreamRelease,
    StreamRead,
    StreamReadAt,
    StreamWrite,
    StreamWriteAt,
    StreamSeek,
    StreamSetSize,
    StreamGetSize,
    StreamGetTimes,
    nullptr,
};

// ---- "SUB" ----

CFSubIoHandle* AsSub(CFIoHandle handle) {
    // Unchecked cast: valid only for handles made by SubAttach.
    return static_cast<CFSubIoHandle*>(handle);
}

// Notes where the underlying provider stands.
HRESULT SubTell(const CFSubIoHandle* sub, uint64_t* position) {
    // Returns E_FAIL when the underlying table has no seek. Every SubRestore call follows a
    // successful SubTell, so IoSeek is known to be present there.
    if (sub->table->IoSeek == nullptr)
        return E_FAIL;
    return Positive0(sub->table->IoSeek(sub->underlying, 0, position, eCFIoSeekCur));
}

// Puts the underlying position back; its failure replaces the result.
HRESULT SubRestore(const CFSubIoHandle* sub, uint64_t position, HRESULT result) {
    // The restore runs even when result is a failure; a successful restore returns result
    // unchanged.
    HRESULT hr = Positive0(
        sub->table->IoSeek(sub->underlying, static_cast<int64_t>(position), nullptr, eCFIoSeekSet));
    return FAILED(hr) ? hr : result;
}

HRESULT SubUnderlyingSize(const CFSubIoHandle* sub, uint64_t* size) {
    if (sub->table->IoGetSize == nullptr)
        return E_FAIL;
    return Positive0(sub->table->IoGetSize(sub->underlying, size));
}

// source becomes the underlying handle without a null test and without a reference. The window
// starts at window position 0, which is absolute offset base. Attach fails with E_FAIL when the
// descriptor or its table is missing, the table has no size query, or the underlying size is below
// base.
HRESULT SubAttach(void* source, const void* descriptor, CFIoHandle* handle) {
    if (handle == nullptr)
        return E_INVALIDARG;
    auto* desc = static_cast<const CFSubIoDescriptor*>(descriptor);
    if (desc == nullptr || desc->table == nullptr || desc->table->IoGetSize == nullptr)
        return E_FAIL;
    auto* sub = new (std::nothrow) CFSubIoHandle;
    if (sub == nullptr)
        return E_OUTOFMEMORY;
    sub->underlying = source;
    sub->base = desc->baseOffset;
    sub->table = desc->table;
    sub->position = desc->baseOffset;
    uint64_t size = 0;
    HRESULT hr = SubUnderlyingSize(sub, &size);
    // A size equal to base is accepted: base 4096 over a 4096-byte file attaches, but SubGetSize
    // then fails.
    if (SUCCEEDED(hr) && size < sub->base)
        hr = E_FAIL;
    // The half-built handle is deleted on every failure path, so nothing leaks.
    if (FAILED(hr)) {
        delete sub;
        return hr;
    }
    *handle = sub;
    return S_OK;
}

void SubRelease(CFIoHandle handle) {
    // Frees only the window; the underlying handle stays with its owner.
    delete AsSub(handle);
}

// Seeks the underlying provider to the window's own position, transfers, advances the window by
// the count, then puts the underlying position back. The window moves only on success, and a
// failed restore replaces a successful result. Example: with the window at absolute 150, reading
// 20 bytes moves it to 170, while the underlying position returns to where it was.
template <typename Transfer>
HRESULT SubSequential(CFIoHandle handle, DWORD* done, Transfer transfer) {
    CFSubIoHandle* sub = AsSub(handle);
    uint64_t noted = 0;
    HRESULT hr = SubTell(sub, &noted);
    if (FAILED(hr))
        return hr;
    hr = Positive0(sub->table->IoSeek(sub->underlying, static_cast<int64_t>(sub->position), nullptr,
                                      eCFIoSeekSet));
    if (SUCCEEDED(hr)) {
        DWORD count = 0;
        hr = Positive0(transfer(sub, &count));
        if (SUCCEEDED(hr)) {
            sub->position += count;
            if (done != nullptr)
                *done = count;
        }
    }
    return SubRestore(sub, noted, hr);
}

// The offset is made absolute by adding base and handed to the underlying positioned call with no
// seek first. Afterwards the sequential position sits just after the transferred bytes: base 4096,
// offset 100, count 50 give 4246. The underlying position is still noted and restored around the
// call.
template <typename Transfer>
HRESULT SubPositioned(CFIoHandle handle, DWORD* done, uint64_t offset, Transfer transfer) {
    CFSubIoHandle* sub = AsSub(handle);
    uint64_t noted = 0;
    HRESULT hr = SubTell(sub, &noted);
    if (FAILED(hr))
        return hr;
    DWORD count = 0;
    hr = Positive0(transfer(sub, &count, sub->base + offset));
    if (SUCCEEDED(hr)) {
        sub->position = sub->base + offset + count;
        if (done != nullptr)
            *done = count;
    }
    return SubRestore(sub, noted, hr);
}

HRESULT SubRead(CFIoHandle handle, void* buffer, DWORD size, DWORD* done) {
    VQ_RUNTIME_CHECK(handle != nullptr && buffer != nullptr && size != 0);
    if (handle == nullptr)
        return E_INVALIDARG;
    // A missing underlying slot is reported before the window touches anything.
    if (AsSub(handle)->table->IoRead == nullptr)
        return E_FAIL;
    return SubSequential(handle, done, [&](CFSubIoHandle* sub, DWORD* count) {
        return sub->table->IoRead(sub->underlying, buffer, size, count);
    });
}

HRESULT SubWrite(CFIoHandle handle, const void* data, DWORD size, DWORD* done) {
    VQ_RUNTIME_CHECK(handle != nullptr && data != nullptr && size != 0);
    if (handle == nullptr)
        return E_INVALIDARG;
    if (AsSub(handle)->table->IoWrite == nullptr)
        return E_FAIL;
    return SubSequential(handle, done, [&](CFSubIoHandle* sub, DWORD* count) {
        return sub->table->IoWrite(sub->underlying, data, size, count);
    });
}

HRESULT SubReadAt(CFIoHandle handle, void* buffer, DWORD size, DWORD* done, uint64_t offset) {
    VQ_RUNTIME_CHECK(handle != nullptr && buffer != nullptr && size != 0);
    if (handle == nullptr)
        return E_INVALIDARG;
    if (AsSub(handle)->table->IoReadAt == nullptr)
        return E_FAIL;
    return SubPositioned(handle, done, offset, [&](CFSubIoHandle* sub, DWORD* count, uint64_t at) {
        return sub->table->IoReadAt(sub->underlying, buffer, size, count, at);
    });
}

HRESULT SubWriteAt(CFIoHandle handle, const void* data, DWORD size, DWORD* done, uint64_t offset) {
    VQ_RUNTIME_CHECK(handle != nullptr && data != nullptr && size != 0);
    if (handle == nullptr)
        return E_INVALIDARG;
    if (AsSub(handle)->table->IoWriteAt == nullptr)
        return E_FAIL;
    return SubPositioned(handle, done, offset, [&](CFSubIoHandle* sub, DWORD* count, uint64_t at) {
        return sub->table->IoWriteAt(sub->underlying, data, size, count, at);
    });
}

HRESULT SubSeek(CFIoHandle handle, int64_t offset, uint64_t* newPosition, DWORD origin) {
    VQ_RUNTIME_CHECK(handle != nullptr);
    if (handle == nullptr)
        return E_INVALIDARG;
    CFSubIoHandle* sub = AsSub(handle);
    uint64_t position;
    switch (origin) {
    case eCFIoSeekSet:
        // Set and Cur only compute the new position, without touching the underlying provider. The
        // offset is cast to unsigned, so a negative value wraps and the addition acts as a
        // subtraction: position 522 with offset -10 gives 512.
        position = sub->base + static_cast<uint64_t>(offset);
        break;
    case eCFIoSeekCur:
        position = sub->position + static_cast<uint64_t>(offset);
        break;
    // The window ends where the underlying provider ends; that end is found by seeking there, and
    // the noted position is then restored.
    case eCFIoSeekEnd: {
        uint64_t noted = 0;
        HRESULT hr = SubTell(sub, &noted);
        if (FAILED(hr))
            return hr;
        uint64_t end = 0;
        hr = Positive0(sub->table->IoSeek(sub->underlying, 0, &end, eCFIoSeekEnd));
        hr = SubRestore(sub, noted, hr);
        if (FAILED(hr))
            return hr;
        position = end + static_cast<uint64_t>(offset);
        break;
    }
    default:
        return E_INVALIDARG;
    }
    // The stored position is absolute, and the caller sees it relative to base: base 512 with
    // eCFIoSeekSet and offset 10 stores 522 and returns 10.
    sub->position = position;
    if (newPosition != nullptr)
        *newPosition = position - sub->base;
    return S_OK;
}

HRESULT SubSetSize(CFIoHandle handle, uint64_t size) {
    VQ_RUNTIME_CHECK(handle != nullptr);
    if (handle == nullptr)
        return E_INVALIDARG;
    CFSubIoHandle* sub = AsSub(handle);
    if (sub->table->IoSetSize == nullptr)
        return E_FAIL;
    // The window size is turned into an underlying size by adding base: size 1000 over base 4096
    // sets the underlying size to 5096.
    return Positive0(sub->table->IoSetSize(sub->underlying, sub->base + size));
}

HRESULT SubGetSize(CFIoHandle handle, uint64_t* size) {
    if (handle == nullptr || size == nullptr)
        return E_INVALIDARG;
    CFSubIoHandle* sub = AsSub(handle);
    uint64_t underlying = 0;
    // The window's size is the underlying size minus base: 5000 over base 4096 gives 904.
    HRESULT hr = SubUnderlyingSize(sub, &underlying);
    if (FAILED(hr))
        return hr;
    // An empty window reports failure, as the engine expects of a size query.
    if (underlying <= sub->base)
        return E_FAIL;
    *size = underlying - sub->base;
    return S_OK;
}

HRESULT SubGetTimes(CFIoHandle handle, DWORD* attributes, uint64_t* creation, uint64_t* access,
                    uint64_t* write, uint64_t* size) {
    if (handle == nullptr)
        return E_INVALIDARG;
    CFSubIoHandle* sub = AsSub(handle);
    // Attributes and times are the underlying provider's, passed through unchanged; only the size
    // is adjusted by base.
    if (sub->table->IoGetTimes == nullptr)
        return E_FAIL;
    uint64_t underlying = 0;
    HRESULT hr = Positive0(
        sub->table->IoGetTimes(sub->underlying, attributes, creation, access, write, &underlying));
    if (FAILED(hr))
        return hr;
    // The underlying size is always requested. When it does not exceed base, E_FAIL is returned,
    // and the outputs already filled stay filled.
    if (size != nullptr) {
        if (underlying <= sub->base)
            return E_FAIL;
        *size = underlying - sub->base;
    }
    return S_OK;
}

// Like STREAM, SUB has no open and no identity slot; the initialiser order follows the member
// order of CFIoTable.
const CFIoTable kSubTable = {
    {L'S', L'U', L'B'}, SubAttach, nullptr,    SubRelease, SubRead,     SubReadAt, SubWrite,
    SubWriteAt,         SubSeek,   SubSetSize, SubGetSize, SubGetTimes, nullptr,
};

} // namespace

// Each getter returns the address of a constant static table, the same pointer on every call.
const CFIoTable* CFGetFileIoTable() {
    return &kFileTable;
}
const CFIoTable* CFGetStreamIoTable() {
    return &kStreamTable;
}
const CFIoTable* CFGetSubIoTable() {
    return &kSubTable;
}
