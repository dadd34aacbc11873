// The storage and stream objects of compound files and their entry points:
// IStream over engine streams (copying in 1 MiB pieces, the raw mapping used
// by the container seal), IStorage with its enumerator and its copy between
// storages, the raw sequential access and compaction, and the opens and
// creates by path and on a stream with their status codes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/comroot.h"
#include "storage/cfapi.h"
#include "storage/compoundfile.h"
#include "storage/filestream.h"
#include "tests/storage/cftest_util.h"
#include "tests/storage/checked_dir.h"
#include "tests/storage/stgtest_util.h"
#include "tests/support/bytes.h"
#include "tests/support/tempdir.h"

using cftest::Hex;
using cftest::Pattern;
using cftest::Wide;
using namespace stgtest;

namespace {

constexpr HRESULT kInvalidParameter = static_cast<HRESULT>(0x80030057u);

uint64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A fresh compound file with 4096-byte sectors.
struct File {
    cftest::CheckedTempDir dir;
    std::string path = dir.file("test.cf");
    ComRef<IStorage> root;

    explicit File(uint32_t flags = 0x0E) {
        EXPECT_EQ(CreateCompoundFile(Wide(path).c_str(), flags, IID_IStorage, root.put()), S_OK);
    }

    void Put(IStorage* storage, const WCHAR* name, const std::string& data) {
        ComRef<IStream> s;
        ASSERT_EQ(storage->CreateStream(name, 0, 0, 0, s.put()), S_OK);
        ASSERT_EQ(WriteAll(s.p, data), S_OK);
    }

    std::string Get(IStorage* storage, const WCHAR* name) {
        ComRef<IStream> s;
        EXPECT_EQ(storage->OpenStream(name, nullptr, 0, 0, s.put()), S_OK);
        return s ? ReadAll(s.p) : std::string();
    }
};

// ---- Stream object ----

TEST(CFStreamObject, AnswersItsInterfacesOnly) {
    File f;
    ComRef<IStream> s;
    ASSERT_EQ(f.root->CreateStream(L"s", 0, 0, 0, s.put()), S_OK);
    ComRef<IVQCFSTREAMMAPPING> mapping;
    EXPECT_EQ(Query(s.p, IID_IVQCFSTREAMMAPPING, &mapping), S_OK);
    ComRef<IUnknown> unknown;
    EXPECT_EQ(Query(s.p, IID_IUnknown, &unknown), S_OK);
    void* self = nullptr;
    EXPECT_EQ(s->QueryInterface(GUID{}, &self), S_OK);
    EXPECT_NE(self, nullptr);
    s->Release(); // the reference the all-zero lookup added
    const IID published = Guid(0x0000000C, 0, 0, 0xC000000000000046ull);
    ComRef<IStream> other;
    EXPECT_EQ(Query(s.p, published, &other), E_NOINTERFACE);
    EXPECT_EQ(other.p, nullptr);
    EXPECT_EQ(Query(s.p, IID_IStorage, &other), E_NOINTERFACE);
    EXPECT_EQ(s->QueryInterface(IID_IStream, nullptr), E_INVALIDARG);
}

TEST(CFStreamObject, ReadWriteSeekAndTheirErrors) {
    File f;
    ComRef<IStream> s;
    ASSERT_EQ(f.root->CreateStream(L"s", 0, 0, 0, s.put()), S_OK);
    EXPECT_EQ(s->Write("abcdef", 6, nullptr), S_OK); // the count is optional
    char buffer[8];
    EXPECT_EQ(s->Read(buffer, 2, nullptr), kInvalidParameter); // the engine needs it
    uint64_t position = 99;
    EXPECT_EQ(s->Seek(-1, STREAM_SEEK_SET, &position), static_cast<HRESULT>(0x80030083u));
    EXPECT_EQ(position, 99u);
    EXPECT_EQ(s->Seek(0, STREAM_SEEK_CUR, &position), S_OK);
    EXPECT_EQ(position, 6u); // unchanged by the refused seek
    EXPECT_EQ(s->Seek(0, 3, nullptr), kInvalidParameter);
    EXPECT_EQ(s->Seek(2, STREAM_SEEK_SET, nullptr), S_OK);
    DWORD got = 0;
    EXPECT_EQ(s->Read(buffer, 8, &got), S_OK);
    EXPECT_EQ(std::string(buffer, got), "cdef");
    EXPECT_EQ(s->SetSize(3), S_OK);
    EXPECT_EQ(ReadAll(s.p), "abc");
    EXPECT_EQ(s->Commit(0), S_OK);
    EXPECT_EQ(s->Revert(), S_OK);
    EXPECT_EQ(s->LockRegion(0, 1, 0), E_NOTIMPL);
    EXPECT_EQ(s->UnlockRegion(0, 1, 0), E_NOTIMPL);
    IStream* clone = nullptr;
    EXPECT_EQ(s->Clone(&clone), E_NOTIMPL);
}

TEST(CFStreamObject, StatDescribesTheStream) {
    File f;
    ComRef<IStream> s;
    ASSERT_EQ(f.root->CreateStream(L"name \u00E9", 0, 0, 0, s.put()), S_OK);
    ASSERT_EQ(WriteAll(s.p, "12345"), S_OK);
    STATSTG st;
    memset(&st, 0xAB, sizeof st);
    ASSERT_EQ(s->Stat(&st, STATFLAG_DEFAULT), S_OK);
    ASSERT_NE(st.pwcsName, nullptr);
    EXPECT_STREQ(st.pwcsName, L"name \u00E9");
    free(st.pwcsName);
    EXPECT_EQ(st.type, 2u);
    EXPECT_EQ(st.cbSize, 5u);
    EXPECT_EQ(st.grfMode, 2u);
    EXPECT_EQ(st.grfLocksSupported, 2u);
    EXPECT_EQ(st.atime, st.mtime);
    EXPECT_NE(st.ctime, 0u);
    EXPECT_EQ(st.grfStateBits, 0u);
    EXPECT_EQ(st.reserved, 0u);
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.pwcsName, nullptr);
    EXPECT_EQ(s->Stat(nullptr, 0), kInvalidParameter);
}

struct CopyCase {
    const char* what;
    size_t size;
    uint64_t count;
    size_t copied;
    int writes;
};

TEST(CFStreamObject, CopyToWorksInOneMebibytePieces) {
    const CopyCase cases[] = {
        {"count 0", 1000, 0, 0, 0},
        {"4 GiB on a short stream", 5000, 4294967296ull, 5000, 1},
        {"all of 3 MiB", 3u << 20, ~0ull, 3u << 20, 3},
        {"part of it", 3u << 20, (1u << 20) + 7, (1u << 20) + 7, 2},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.what);
        File f;
        const std::string data = Pattern(c.size, 3);
        f.Put(f.root.p, L"s", data);
        ComRef<IStream> s;
        ASSERT_EQ(f.root->OpenStream(L"s", nullptr, 0, 0, s.put()), S_OK);
        ComRef<CRecordingStream> out;
        out.p = NewRecorder();
        uint64_t read = 99, written = 99;
        ASSERT_EQ(s->CopyTo(out.p, c.count, &read, &written), S_OK);
        EXPECT_EQ(read, c.copied);
        EXPECT_EQ(written, c.copied);
        EXPECT_EQ(out->writes, c.writes);
        EXPECT_TRUE(out->data == data.substr(0, c.copied));
    }
}

TEST(CFStreamObject, CopyToReportsShortWritesAndMapsFailures) {
    File f;
    f.Put(f.root.p, L"s", Pattern(2u << 20, 4));
    ComRef<IStream> s;
    ASSERT_EQ(f.root->OpenStream(L"s", nullptr, 0, 0, s.put()), S_OK);
    ComRef<CRecordingStream> half;
    half.p = NewRecorder();
    half->half = true;
    uint64_t read = 0, written = 0;
    ASSERT_EQ(s->CopyTo(half.p, ~0ull, &read, &written), S_OK);
    EXPECT_EQ(read, 2u << 20);
    EXPECT_EQ(written, 1u << 20);

    // A destination failure of the engine's facility comes back as 0x8003xxxx.
    ASSERT_EQ(s->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
    ComRef<CRecordingStream> failing;
    failing.p = NewRecorder();
    failing->failAt = 1;
    failing->failWith = E_CF_ACCESS_DENIED;
    EXPECT_EQ(s->CopyTo(failing.p, ~0ull, nullptr, nullptr), static_cast<HRESULT>(0x80030005u));
    EXPECT_EQ(failing->data.size(), 1u << 20); // what came before the failure stays
    EXPECT_EQ(s->CopyTo(nullptr, 1, nullptr, nullptr), kInvalidParameter);
}

TEST(CFStreamObject, MappingFindsRegularSectorsAndRefusesTheMiniStream) {
    File f;
    const std::string big = Pattern(20000, 5);
    f.Put(f.root.p, L"big", big);
    f.Put(f.root.p, L"small", Pattern(100, 6));
    ComRef<IVQCFSEQUENTIALSTORAGE> raw;
    ASSERT_EQ(Query(f.root.p, IID_IVQCFSEQUENTIALSTORAGE, &raw), S_OK);

    ComRef<IStream> s;
    ASSERT_EQ(f.root->OpenStream(L"big", nullptr, 0, 0, s.put()), S_OK);
    ComRef<IVQCFSTREAMMAPPING> mapping;
    ASSERT_EQ(Query(s.p, IID_IVQCFSTREAMMAPPING, &mapping), S_OK);
    uint64_t offset = 0, run = 0;
    ASSERT_EQ(mapping->GetMapping(0, &offset, &run), S_OK);
    EXPECT_GE(run, big.size());
    EXPECT_EQ(offset % 4096, 0u);
    // The bytes really are there.
    std::string bytes(big.size(), '\0');
    DWORD done = 0;
    ASSERT_EQ(raw->ReadAt(&bytes[0], static_cast<DWORD>(bytes.size()), offset, &done), S_OK);
    EXPECT_TRUE(bytes == big);
    EXPECT_EQ(mapping->GetMapping(big.size() + 1, &offset, &run), E_CF_OUT_OF_RANGE);
    EXPECT_EQ(mapping->GetMapping(0, nullptr, &run), E_CF_INVALID_ARGUMENT);

    // A stream in the mini stream has no sectors of the file to point at.
    ASSERT_EQ(f.root->OpenStream(L"small", nullptr, 0, 0, s.put()), S_OK);
    ASSERT_EQ(Query(s.p, IID_IVQCFSTREAMMAPPING, &mapping), S_OK);
    EXPECT_EQ(mapping->GetMapping(0, &offset, &run), E_CF_UNEXPECTED_TYPE);
    // Grown past the cutoff it moves to regular sectors and maps.
    ASSERT_EQ(s->Seek(0, STREAM_SEEK_END, nullptr), S_OK);
    ASSERT_EQ(WriteAll(s.p, Pattern(5000, 7)), S_OK);
    EXPECT_EQ(mapping->GetMapping(0, &offset, &run), S_OK);
}

TEST(CFStreamObject, OutlivesTheStorageThatMadeIt) {
    File f;
    ComRef<IStorage> sub;
    ASSERT_EQ(f.root->CreateStorage(L"sub", 0, 0, 0, sub.put()), S_OK);
    ComRef<IStream> s;
    ASSERT_EQ(sub->CreateStream(L"s", 0, 0, 0, s.put()), S_OK);
    sub.reset();
    f.root.reset();
    ASSERT_EQ(WriteAll(s.p, "still here"), S_OK);
    EXPECT_EQ(ReadAll(s.p), "still here");
    s.reset(); // the last handle closes the file
    ComRef<IStorage> root;
    ASSERT_EQ(OpenCompoundFile(Wide(f.path).c_str(), 0, IID_IStorage, root.put()), S_OK);
    ASSERT_EQ(root->OpenStorage(L"sub", nullptr, 0, nullptr, 0, sub.put()), S_OK);
    EXPECT_EQ(f.Get(sub.p, L"s"), "still here");
}

// ---- Storage object ----

TEST(CFStorageObject, OpensAndCreatesChildren) {
    File f;
    ComRef<IStream> s;
    EXPECT_EQ(f.root->OpenStream(L"new", nullptr, 0x12, 0, s.put()), STG_E_FILENOTFOUND);
    EXPECT_EQ(s.p, nullptr);
    EXPECT_EQ(f.root->OpenStream(L"new", nullptr, 0x1012, 0, s.put()), S_OK);
    ComRef<IStream> again;
    EXPECT_EQ(f.root->OpenStream(L"new", nullptr, 0x12, 0, again.put()),
              static_cast<HRESULT>(0x80030020u));
    // CreateStream passes no create flag, whatever the mode: the name exists.
    EXPECT_EQ(f.root->CreateStream(L"new", STGM_CREATE | STGM_READWRITE, 0, 0, again.put()),
              static_cast<HRESULT>(0x80030050u));
    EXPECT_EQ(f.root->CreateStream(L"x", 0, 0, 0, nullptr), kInvalidParameter);

    ComRef<IStorage> sub;
    EXPECT_EQ(f.root->OpenStorage(L"sub", nullptr, 0, nullptr, 0, sub.put()), STG_E_FILENOTFOUND);
    EXPECT_EQ(f.root->OpenStorage(L"sub", nullptr, STGM_CREATE, nullptr, 0, sub.put()), S_OK);
    // The same sub-storage twice: one engine handle, two holders.
    ComRef<IStorage> twice;
    EXPECT_EQ(f.root->OpenStorage(L"sub", nullptr, 0, nullptr, 0, twice.put()), S_OK);
    sub.reset();
    f.Put(twice.p, L"inner", "data");
    twice.reset();
    ASSERT_EQ(f.root->OpenStorage(L"sub", nullptr, 0, nullptr, 0, sub.put()), S_OK);
    EXPECT_EQ(f.Get(sub.p, L"inner"), "data");

    EXPECT_EQ(f.root->DestroyElement(L"missing"), STG_E_FILENOTFOUND);
    EXPECT_EQ(f.root->RenameElement(L"sub", L"renamed"), static_cast<HRESULT>(0x80030020u));
    sub.reset();
    EXPECT_EQ(f.root->RenameElement(L"sub", L"renamed"), S_OK);
    EXPECT_EQ(f.root->MoveElementTo(L"renamed", f.root.p, L"x", 0), E_NOTIMPL);
    EXPECT_EQ(f.root->SetStateBits(1, 1), E_NOTIMPL);
    EXPECT_EQ(f.root->Commit(0), S_OK);
    EXPECT_EQ(f.root->Revert(), S_OK);
}

TEST(CFStorageObject, StatAndTimes) {
    File f;
    STATSTG st;
    memset(&st, 0, sizeof st);
    EXPECT_EQ(f.root->Stat(&st, STATFLAG_DEFAULT), kInvalidParameter);
    ASSERT_EQ(f.root->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.type, 1u);
    EXPECT_EQ(st.grfMode, 2u);
    EXPECT_EQ(st.grfLocksSupported, 0u);
    EXPECT_EQ(st.pwcsName, nullptr);
    st.grfMode = 0x10;
    st.grfLocksSupported = 7;
    ASSERT_EQ(f.root->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.grfMode, 0x12u); // ORed into what the caller had
    EXPECT_EQ(st.grfLocksSupported, 7u);

    f.Put(f.root.p, L"s", "x");
    const uint64_t creation = 130000000000000000ull, access = 1,
                   modification = 131000000000000000ull;
    ASSERT_EQ(f.root->SetElementTimes(L"s", &creation, &access, &modification), S_OK);
    ComRef<IEnumSTATSTG> e;
    ASSERT_EQ(f.root->EnumElements(0, nullptr, 0, e.put()), S_OK);
    STATSTG item;
    ASSERT_EQ(e->Next(1, &item, nullptr), S_OK);
    free(item.pwcsName);
    EXPECT_EQ(item.ctime, creation);
    EXPECT_EQ(item.mtime, modification);
    EXPECT_EQ(item.atime, modification); // the access time is not kept

    // SetClass also writes the file header's class id.
    const CLSID clsid = Guid(0x12345678, 0x9ABC, 0xDEF0, 0x0102030405060708ull);
    ASSERT_EQ(f.root->SetClass(clsid), S_OK);
    ASSERT_EQ(f.root->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_TRUE(st.clsid == clsid);
    ComRef<IVQCFSEQUENTIALSTORAGE> raw;
    ASSERT_EQ(Query(f.root.p, IID_IVQCFSEQUENTIALSTORAGE, &raw), S_OK);
    uint8_t header[24];
    DWORD done = 0;
    ASSERT_EQ(raw->ReadAt(header, sizeof header, 0, &done), S_OK);
    EXPECT_EQ(
        memcmp(header + 8, "\x78\x56\x34\x12\xBC\x9A\xF0\xDE\x01\x02\x03\x04\x05\x06\x07\x08", 16),
        0);
}

TEST(CFStorageObject, EnumeratesElements) {
    File f;
    ComRef<IEnumSTATSTG> e;
    ASSERT_EQ(f.root->EnumElements(0, nullptr, 0, e.put()), S_OK);
    STATSTG items[3];
    DWORD fetched = 99;
    EXPECT_EQ(e->Next(1, items, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(e->Skip(1), S_FALSE);

    f.Put(f.root.p, L"a", "1");
    f.Put(f.root.p, L"bb", "22");
    ASSERT_EQ(f.root->EnumElements(0, nullptr, 0, e.put()), S_OK);
    EXPECT_EQ(e->Next(0, items, &fetched), S_OK);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(e->Next(3, nullptr, &fetched), kInvalidParameter);
    memset(items, 0xEE, sizeof items);
    EXPECT_EQ(e->Next(3, items, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 2u);
    EXPECT_STREQ(items[0].pwcsName, L"a");
    EXPECT_STREQ(items[1].pwcsName, L"bb");
    EXPECT_EQ(items[1].cbSize, 2u);
    EXPECT_EQ(items[1].type, 2u);
    EXPECT_EQ(items[2].pwcsName, nullptr); // cleared, never filled
    EXPECT_EQ(items[2].cbSize, 0u);
    free(items[0].pwcsName);
    free(items[1].pwcsName);
    EXPECT_EQ(e->Next(1, items, &fetched), S_FALSE);

    ASSERT_EQ(f.root->EnumElements(0, nullptr, 0, e.put()), S_OK);
    EXPECT_EQ(e->Skip(1), S_OK);
    ASSERT_EQ(e->Next(1, items, nullptr), S_OK);
    EXPECT_STREQ(items[0].pwcsName, L"bb");
    free(items[0].pwcsName);
    EXPECT_EQ(e->Skip(1), S_FALSE);
    EXPECT_EQ(e->Reset(), E_NOTIMPL);
    IEnumSTATSTG* clone = nullptr;
    EXPECT_EQ(e->Clone(&clone), E_NOTIMPL);
}

TEST(CFStorageObject, CopyToReplacesStreamsAndFillsStorages) {
    File source, target;
    source.Put(source.root.p, L"s", "new content");
    source.Put(source.root.p, L"big", Pattern(3u << 20, 8));
    ComRef<IStorage> sub;
    ASSERT_EQ(source.root->CreateStorage(L"sub", 0, 0, 0, sub.put()), S_OK);
    source.Put(sub.p, L"inner", "inner data");
    ComRef<IStorage> deeper;
    ASSERT_EQ(sub->CreateStorage(L"deeper", 0, 0, 0, deeper.put()), S_OK);
    source.Put(deeper.p, L"leaf", "leaf");
    deeper.reset();
    sub.reset();

    target.Put(target.root.p, L"s", "old content that is longer");
    ComRef<IStorage> targetSub;
    ASSERT_EQ(target.root->CreateStorage(L"sub", 0, 0, 0, targetSub.put()), S_OK);
    target.Put(targetSub.p, L"kept", "kept");
    targetSub.reset();

    ASSERT_EQ(source.root->CopyTo(0, nullptr, nullptr, target.root.p), S_OK);
    EXPECT_EQ(target.Get(target.root.p, L"s"), "new content");
    EXPECT_TRUE(target.Get(target.root.p, L"big") == Pattern(3u << 20, 8));
    ASSERT_EQ(target.root->OpenStorage(L"sub", nullptr, 0, nullptr, 0, targetSub.put()), S_OK);
    EXPECT_EQ(target.Get(targetSub.p, L"inner"), "inner data");
    EXPECT_EQ(target.Get(targetSub.p, L"kept"), "kept");
    ASSERT_EQ(targetSub->OpenStorage(L"deeper", nullptr, 0, nullptr, 0, deeper.put()), S_OK);
    EXPECT_EQ(target.Get(deeper.p, L"leaf"), "leaf");
}

TEST(CFStorageObject, CopyToRefusesExclusionsAndStopsAtAnOpenStream) {
    File source, target;
    source.Put(source.root.p, L"a", "a");
    source.Put(source.root.p, L"b", "b");
    WCHAR name[] = L"a";
    WCHAR* excluded[] = {name, nullptr};
    EXPECT_EQ(source.root->CopyTo(0, nullptr, excluded, target.root.p), kInvalidParameter);
    EXPECT_EQ(source.root->CopyTo(1, &IID_IStream, nullptr, target.root.p), kInvalidParameter);
    EXPECT_EQ(source.root->CopyTo(0, nullptr, nullptr, nullptr), kInvalidParameter);
    ComRef<IEnumSTATSTG> e;
    ASSERT_EQ(target.root->EnumElements(0, nullptr, 0, e.put()), S_OK);
    STATSTG item;
    EXPECT_EQ(e->Next(1, &item, nullptr), S_FALSE); // nothing was copied

    ComRef<IStream> open;
    ASSERT_EQ(source.root->OpenStream(L"b", nullptr, 0, 0, open.put()), S_OK);
    EXPECT_EQ(source.root->CopyTo(0, nullptr, nullptr, target.root.p),
              static_cast<HRESULT>(0x80030020u));
    EXPECT_EQ(target.Get(target.root.p, L"a"), "a"); // copied before the failure
}

TEST(CFStorageObject, SequentialAccessAndFileInfo) {
    for (uint32_t flags : {0x0Cu, 0x0Eu}) {
        SCOPED_TRACE(flags);
        File f(flags);
        f.Put(f.root.p, L"s", Pattern(10000, 9));
        ComRef<IVQCFSEQUENTIALSTORAGE> raw;
        ASSERT_EQ(Query(f.root.p, IID_IVQCFSEQUENTIALSTORAGE, &raw), S_OK);
        EXPECT_EQ(raw->BeginSequential(1), S_OK);
        EXPECT_EQ(raw->EndSequential(), S_OK);
        VQCFFILEINFO info;
        memset(&info, 0, sizeof info);
        ASSERT_EQ(raw->GetFileInfo(&info), S_OK);
        EXPECT_EQ(info.size, FileSize(f.path));
        EXPECT_EQ(info.sectorSize, flags & 0x02 ? 4096u : 512u);
        EXPECT_EQ(info.miniCutoff, 4096u);
        EXPECT_EQ(raw->GetFileInfo(nullptr), E_CF_INVALID_ARGUMENT);

        uint8_t bytes[8];
        DWORD done = 0;
        ASSERT_EQ(raw->ReadAt(bytes, 8, 0, &done), S_OK);
        EXPECT_EQ(memcmp(bytes, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), 0);
        EXPECT_EQ(raw->ReadAt(nullptr, 8, 0, &done), E_CF_INVALID_ARGUMENT);
        EXPECT_EQ(raw->ReadAt(bytes, 8, 0, nullptr), E_CF_INVALID_ARGUMENT);
        EXPECT_EQ(raw->ReadAt(bytes, 8, info.size, &done), E_CF_READ_FAULT); // unmapped
        // Raw writes land in the file as they are.
        ASSERT_EQ(raw->WriteAt("SEAL", 4, info.size, &done), S_OK);
        EXPECT_EQ(done, 4u);
        ASSERT_EQ(raw->ReadAt(bytes, 4, info.size, &done), S_OK);
        EXPECT_EQ(memcmp(bytes, "SEAL", 4), 0);
        EXPECT_EQ(raw->WriteAt(nullptr, 4, 0, &done), E_CF_INVALID_ARGUMENT);

        // Only the root reaches the raw file.
        ComRef<IStorage> sub;
        ASSERT_EQ(f.root->CreateStorage(L"sub", 0, 0, 0, sub.put()), S_OK);
        ASSERT_EQ(Query(sub.p, IID_IVQCFSEQUENTIALSTORAGE, &raw), S_OK);
        EXPECT_EQ(raw->ReadAt(bytes, 8, 0, &done), E_CF_INVALID_ARGUMENT);
    }
}

TEST(CFStorageObject, ResizeCompactsOnRequest) {
    cftest::CheckedTempDir dir;
    const std::string path = dir.file("c.cf");
    {
        ComRef<IStorage> root;
        ASSERT_EQ(CreateCompoundFile(Wide(path).c_str(), 0x0E, IID_IStorage, root.put()), S_OK);
        ComRef<IStream> s;
        ASSERT_EQ(root->CreateStream(L"big", 0, 0, 0, s.put()), S_OK);
        ASSERT_EQ(WriteAll(s.p, Pattern(2u << 20, 10)), S_OK);
        ASSERT_EQ(root->CreateStream(L"keep", 0, 0, 0, s.put()), S_OK);
        ASSERT_EQ(WriteAll(s.p, "keep"), S_OK);
    }
    // 0x10: no automatic compaction, so the waste stays until asked for.
    ComRef<IStorage> root;
    ASSERT_EQ(OpenCompoundFile(Wide(path).c_str(), 0x10, IID_IStorage, root.put()), S_OK);
    const uint64_t before = FileSize(path);
    ASSERT_EQ(root->DestroyElement(L"big"), S_OK);
    ComRef<IVQCFRESIZE> resize;
    ASSERT_EQ(Query(root.p, IID_IVQCFRESIZE, &resize), S_OK);
    EXPECT_EQ(resize->Resize(1), S_OK);
    EXPECT_EQ(FileSize(path), before);
    EXPECT_EQ(resize->Resize(0), S_OK);
    EXPECT_LT(FileSize(path), before / 4);
    ComRef<IStream> s;
    ASSERT_EQ(root->OpenStream(L"keep", nullptr, 0, 0, s.put()), S_OK);
    EXPECT_EQ(ReadAll(s.p), "keep");
    s.reset();
    root.reset();

    ASSERT_EQ(OpenCompoundFile(Wide(path).c_str(), 0x83, IID_IStorage, root.put()), S_OK);
    ASSERT_EQ(Query(root.p, IID_IVQCFRESIZE, &resize), S_OK);
    EXPECT_EQ(resize->Resize(0), STG_E_ACCESSDENIED);
}

TEST(CFStorageObject, AnswersItsInterfacesOnly) {
    File f;
    ComRef<IPropertySetStorage> sets;
    EXPECT_EQ(Query(f.root.p, IID_IPropertySetStorage, &sets), S_OK);
    ComRef<IVQCFSEQUENTIALSTORAGE> raw;
    EXPECT_EQ(Query(f.root.p, IID_IVQCFSEQUENTIALSTORAGE, &raw), S_OK);
    ComRef<IVQCFRESIZE> resize;
    EXPECT_EQ(Query(f.root.p, IID_IVQCFRESIZE, &resize), S_OK);
    ComRef<IUnknown> unknown;
    EXPECT_EQ(Query(f.root.p, IID_IUnknown, &unknown), S_OK);
    // Every interface leads back to the same object.
    ComRef<IStorage> back;
    EXPECT_EQ(Query(resize.p, IID_IStorage, &back), S_OK);
    EXPECT_EQ(back.p, f.root.p);
    ComRef<IStorage> none;
    EXPECT_EQ(Query(f.root.p, Guid(0x0000000B, 0, 0, 0xC000000000000046ull), &none), E_NOINTERFACE);
    EXPECT_EQ(Query(f.root.p, IID_IStream, &none), E_NOINTERFACE);
    ComRef<IEnumSTATSTG> e, e2;
    ASSERT_EQ(f.root->EnumElements(0, nullptr, 0, e.put()), S_OK);
    EXPECT_EQ(Query(e.p, IID_IEnumSTATSTG, &e2), S_OK);
    EXPECT_EQ(Query(e.p, IID_IStorage, &none), E_NOINTERFACE);
}

// ---- Held writes ----

// One run of changes on a new file: a large stream written before holding
// starts, then (held or not) many small streams created, renamed and
// destroyed, the large stream rewritten in pieces (more sectors than are
// held at once), a run of whole sectors past the end, a compaction, and
// raw reads. Every read while held must see the latest bytes, and the file
// written must hold the streams of the one written through.
struct HeldRun {
    std::string midFile; // the file on disk before anything but held writes left
    std::string rawRead; // the whole file read raw while holding
    std::string finalFile;
};

void RunChanges(const std::string& path, bool hold, bool stopExplicitly, HeldRun* run) {
    ComRef<IStorage> root;
    ASSERT_EQ(CreateCompoundFile(Wide(path).c_str(), 0x0E, IID_IStorage, root.put()), S_OK);
    const std::string large = Pattern(6u << 20, 21);
    {
        ComRef<IStream> s;
        ASSERT_EQ(root->CreateStream(L"large", 0, 0, 0, s.put()), S_OK);
        ASSERT_EQ(WriteAll(s.p, large), S_OK);
    }
    ComRef<IVQCFWRITEHOLD> holder;
    ASSERT_EQ(Query(root.p, IID_IVQCFWRITEHOLD, &holder), S_OK);
    if (hold) {
        ASSERT_EQ(holder->HoldWrites(TRUE), S_OK);
    }

    auto name = [](int i) { return Wide("small-" + std::to_string(i)); };
    for (int i = 0; i < 300; ++i) {
        ComRef<IStream> s;
        ASSERT_EQ(root->CreateStream(name(i).c_str(), 0, 0, 0, s.put()), S_OK);
        ASSERT_EQ(WriteAll(s.p, Pattern(100 + 17 * i, i)), S_OK);
    }
    run->midFile = vyntest::ReadFile(path);
    for (int i = 0; i < 300; i += 3)
        ASSERT_EQ(root->DestroyElement(name(i).c_str()), S_OK);
    for (int i = 1; i < 300; i += 3)
        ASSERT_EQ(root->RenameElement(name(i).c_str(), name(1000 + i).c_str()), S_OK);
    std::string rewritten = large;
    {
        ComRef<IStream> s;
        ASSERT_EQ(root->OpenStream(L"large", nullptr, STGM_READWRITE, 0, s.put()), S_OK);
        const std::string piece = Pattern(1000, 22);
        for (size_t at = 0; at + piece.size() <= (5u << 20); at += piece.size()) {
            DWORD done = 0;
            ASSERT_EQ(s->Write(piece.data(), static_cast<DWORD>(piece.size()), &done), S_OK);
            rewritten.replace(at, piece.size(), piece);
        }
    }
    {
        ComRef<IStream> s;
        ASSERT_EQ(root->CreateStream(L"tail", 0, 0, 0, s.put()), S_OK);
        ASSERT_EQ(WriteAll(s.p, Pattern(64 << 10, 23)), S_OK);
    }
    // Reads while held: the latest bytes of every stream.
    EXPECT_EQ(ReadAll([&] {
                  ComRef<IStream> s;
                  EXPECT_EQ(root->OpenStream(L"large", nullptr, 0, 0, s.put()), S_OK);
                  return s;
              }()
                          .p),
              rewritten);
    for (int i = 0; i < 300; ++i) {
        const bool destroyed = i % 3 == 0;
        ComRef<IStream> s;
        const HRESULT hr = root->OpenStream((i % 3 == 1 ? name(1000 + i) : name(i)).c_str(),
                                            nullptr, 0, 0, s.put());
        if (destroyed) {
            EXPECT_NE(hr, S_OK) << i;
            continue;
        }
        ASSERT_EQ(hr, S_OK) << i;
        EXPECT_EQ(ReadAll(s.p), Pattern(100 + 17 * i, i)) << i;
    }
    // Raw reads see the file as it stands, held writes included.
    ComRef<IVQCFSEQUENTIALSTORAGE> raw;
    ASSERT_EQ(Query(root.p, IID_IVQCFSEQUENTIALSTORAGE, &raw), S_OK);
    VQCFFILEINFO info;
    memset(&info, 0, sizeof info);
    ASSERT_EQ(raw->GetFileInfo(&info), S_OK);
    run->rawRead.resize(info.size);
    DWORD done = 0;
    ASSERT_EQ(raw->ReadAt(&run->rawRead[0], static_cast<DWORD>(info.size), 0, &done), S_OK);
    EXPECT_EQ(done, info.size);

    // A compaction while holding, then more held changes.
    ASSERT_EQ(root->DestroyElement(L"large"), S_OK);
    ComRef<IVQCFRESIZE> resize;
    ASSERT_EQ(Query(root.p, IID_IVQCFRESIZE, &resize), S_OK);
    ASSERT_EQ(resize->Resize(0), S_OK);
    for (int i = 2000; i < 2050; ++i) {
        ComRef<IStream> s;
        ASSERT_EQ(root->CreateStream(name(i).c_str(), 0, 0, 0, s.put()), S_OK);
        ASSERT_EQ(WriteAll(s.p, Pattern(3000, i)), S_OK);
    }
    if (stopExplicitly) {
        EXPECT_EQ(holder->HoldWrites(FALSE), S_OK);
    }
    holder.reset();
    raw.reset();
    resize.reset();
    root.reset(); // a file released while holding writes out what it held
    run->finalFile = vyntest::ReadFile(path);
}

// Whether two files differ in more than the time stamps of directory
// entries (each run stamps its entries with its own clock): same length, and
// every differing byte inside an entry's creation or modification time (the
// entries of 4096-byte sectors start on 128-byte boundaries).
bool SameButTimes(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && (i % 128 < 0x64 || i % 128 >= 0x74))
            return false;
    return true;
}

TEST(CFStorageObject, HeldWritesGiveTheFileWrittenThrough) {
    cftest::CheckedTempDir dir;
    HeldRun through, held, released;
    RunChanges(dir.file("through.cf"), false, false, &through);
    RunChanges(dir.file("held.cf"), true, true, &held);
    RunChanges(dir.file("released.cf"), true, false, &released);
    if (HasFatalFailure())
        return;
    // Holding did hold: the table and directory rewrites had not reached the file.
    EXPECT_FALSE(SameButTimes(held.midFile, through.midFile));
    // Raw reads see the same streams; the sectors freed while holding were not
    // taken again, so where they lie may differ.
    auto streams = [&](const std::string& name, const std::string& bytes) {
        const std::string path = dir.file(name);
        vyntest::WriteFile(path, bytes);
        std::map<std::string, std::string> all;
        CFStorageHandle* root = nullptr;
        EXPECT_EQ(cftest::Open(path, eCFReadOnly, &root), S_OK) << name;
        if (root != nullptr) {
            EXPECT_EQ(cftest::ListAll(root, "", &all), S_OK) << name;
            CFStorageHandleFree(root);
        }
        return all;
    };
    EXPECT_TRUE(streams("held-raw.cf", held.rawRead) == streams("through-raw.cf", through.rawRead));
    EXPECT_GE(held.rawRead.size(), through.rawRead.size());
    EXPECT_GT(through.finalFile.size(), 0u);
    // The final files hold the same streams; a held table or directory sector
    // that the file on disk used went to a fresh sector at the write-out, so
    // the layouts differ.
    const auto final = streams("through-final.cf", through.finalFile);
    EXPECT_FALSE(final.empty());
    EXPECT_TRUE(streams("held-final.cf", held.finalFile) == final);
    EXPECT_TRUE(streams("released-final.cf", released.finalFile) == final);

    // A read-only file holds nothing.
    ComRef<IStorage> root;
    ASSERT_EQ(OpenCompoundFile(Wide(dir.file("held.cf")).c_str(), 0x83, IID_IStorage, root.put()),
              S_OK);
    ComRef<IVQCFWRITEHOLD> holder;
    ASSERT_EQ(Query(root.p, IID_IVQCFWRITEHOLD, &holder), S_OK);
    EXPECT_EQ(holder->HoldWrites(TRUE), STG_E_ACCESSDENIED);
    EXPECT_EQ(holder->HoldWrites(FALSE), S_OK);
    // Only the root holds the file's writes.
    ComRef<IStorage> sub;
    File f;
    ASSERT_EQ(f.root->CreateStorage(L"sub", 0, 0, 0, sub.put()), S_OK);
    ASSERT_EQ(Query(sub.p, IID_IVQCFWRITEHOLD, &holder), S_OK);
    EXPECT_EQ(holder->HoldWrites(TRUE), kInvalidParameter);
}

// ---- Entry points ----

TEST(CompoundFileEntry, CreatesAndReopensContainers) {
    cftest::CheckedTempDir dir;
    const std::wstring path = Wide(dir.file("new.cf"));
    ComRef<IStorage> root;
    EXPECT_EQ(CreateCompoundFile(path.c_str(), 0x0E, IID_IStream, root.put()),
              E_CF_INVALID_ARGUMENT);
    EXPECT_EQ(FileSize(dir.file("new.cf")), 0u);
    EXPECT_NE(access(dir.file("new.cf").c_str(), F_OK), 0); // nothing was created
    EXPECT_EQ(CreateCompoundFile(nullptr, 0x0E, IID_IStorage, root.put()), E_CF_INVALID_ARGUMENT);

    ASSERT_EQ(CreateCompoundFile(path.c_str(), 14, IID_IStorage, root.put()), S_OK);
    root.reset();
    struct stat st;
    ASSERT_EQ(stat(dir.file("new.cf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u); // data, never executable
    const std::string bytes = cftest::ReadFile(dir.file("new.cf"));

    // Create-new wins: an existing file stays as it was.
    EXPECT_EQ(CreateCompoundFile(path.c_str(), 0x0C, IID_IStorage, root.put()),
              HResultFromErrno(EEXIST));
    EXPECT_EQ(root.p, nullptr);
    EXPECT_TRUE(cftest::ReadFile(dir.file("new.cf")) == bytes);

    for (uint32_t mode : {0x82u, 0u, 0x83u}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(OpenCompoundFile(path.c_str(), mode, IID_IStorage, root.put()), S_OK);
        ComRef<IVQCFSEQUENTIALSTORAGE> raw;
        ASSERT_EQ(Query(root.p, IID_IVQCFSEQUENTIALSTORAGE, &raw), S_OK);
        VQCFFILEINFO info;
        ASSERT_EQ(raw->GetFileInfo(&info), S_OK);
        EXPECT_EQ(info.sectorSize, 4096u);
        ComRef<IStream> s;
        EXPECT_EQ(root->CreateStream(L"s", 0, 0, 0, s.put()), mode & 1 ? STG_E_ACCESSDENIED : S_OK);
        if (s) {
            s.reset();
            EXPECT_EQ(root->DestroyElement(L"s"), S_OK);
        }
    }
}

TEST(CompoundFileEntry, OpenFailuresAreMapped) {
    cftest::CheckedTempDir dir;
    ComRef<IStorage> root;
    EXPECT_EQ(OpenCompoundFile(Wide(dir.file("missing")).c_str(), 0x82, IID_IStorage, root.put()),
              HResultFromErrno(ENOENT));
    const std::string junk = dir.write("junk", std::string(4096, 'x'));
    EXPECT_EQ(OpenCompoundFile(Wide(junk).c_str(), 0x82, IID_IStorage, root.put()),
              static_cast<HRESULT>(0x800300FBu));
    EXPECT_EQ(root.p, nullptr);
    EXPECT_EQ(OpenCompoundFile(nullptr, 0x82, IID_IStorage, root.put()), kInvalidParameter);
    EXPECT_EQ(OpenCompoundFile(Wide(junk).c_str(), 0x82, IID_IStream, root.put()),
              kInvalidParameter);
    if (geteuid() != 0) {
        const std::string locked = dir.file("locked.cf");
        {
            ComRef<IStorage> made;
            ASSERT_EQ(CreateCompoundFile(Wide(locked).c_str(), 0x0E, IID_IStorage, made.put()),
                      S_OK);
        }
        ASSERT_EQ(chmod(locked.c_str(), 0), 0);
        EXPECT_EQ(OpenCompoundFile(Wide(locked).c_str(), 0x82, IID_IStorage, root.put()),
                  STG_E_ACCESSDENIED);
    }
}

TEST(CompoundFileEntry, FilesInsideStreams) {
    ComRef<IStream> memory;
    ASSERT_EQ(CreateMemoryStream(nullptr, 0, 1, memory.put()), S_OK);
    ComRef<IStorage> root;
    EXPECT_EQ(OpenCompoundFileOnStream(nullptr, 4, IID_IStorage, root.put()), kInvalidParameter);
    EXPECT_EQ(OpenCompoundFileOnStream(memory.p, 0, IID_IStorage, root.put()),
              static_cast<HRESULT>(0x800300FBu)); // empty: no header yet
    ASSERT_EQ(OpenCompoundFileOnStream(memory.p, 4, IID_IStorage, root.put()), S_OK);
    ComRef<IStream> s;
    ASSERT_EQ(root->CreateStream(L"inside", 0, 0, 0, s.put()), S_OK);
    ASSERT_EQ(WriteAll(s.p, "in memory"), S_OK);
    s.reset();
    root.reset();
    ASSERT_EQ(OpenCompoundFileOnStream(memory.p, 0, IID_IStorage, root.put()), S_OK);
    ASSERT_EQ(root->OpenStream(L"inside", nullptr, 0, 0, s.put()), S_OK);
    EXPECT_EQ(ReadAll(s.p), "in memory");
}

} // namespace
