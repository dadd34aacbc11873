// The access-file tree and the container's access-file cache: hashed stream
// names against python's hashlib and base64; a cache sub-storage written by
// the engine and read by olefile; refusals of damaged cache streams; loading
// and attaching the tree from a cache, with quick analysis on and off;
// detaching; the flattened listings with and without merging.
#include "access/accesstree.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "access/afloader.h"
#include "access/internal/accesstreeimpl.h"
#include "config/registry.h"
#include "config/settings.h"
#include "storage/compoundfile.h"
#include "tests/access/access_fixtures.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"

namespace {

using accesstest::IdOf;
using vyntest::Bytes;

// Widens each char to one wide char by value, which suits the plain ASCII names and paths these
// tests pass.
std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// Truncates each wide char to one byte so that hashed names and the cache storage name can be
// compared with the text that python prints.
std::string Narrow(const std::wstring& s) {
    return std::string(s.begin(), s.end());
}

// Uses EXPECT rather than ASSERT because this helper returns a value. A failed call gives an empty
// string, which then fails the caller's comparisons.
std::wstring HashedName(const wchar_t* text) {
    WCHAR* name = nullptr;
    EXPECT_EQ(MakeHashedStreamName(text, &name), S_OK);
    std::wstring out = name != nullptr ? name : L"";
    // The name buffer from MakeHashedStreamName is released with free, as in every other use in
    // these tests.
    free(name);
    return out;
}

TEST(HashedStreamName, MatchesPythonHashlibAndBase64) {
    // The engine has to reproduce this name exactly, whatever python produces on this machine.
    EXPECT_EQ(HashedName(L"abc"), L"OjFlBdon0dMiCkYq7sKSK9uPBx4=");
    // The same name for "abc" and "ABC" shows that the name is upper-cased before hashing, which
    // is also what the python script does.
    EXPECT_EQ(HashedName(L"ABC"), L"OjFlBdon0dMiCkYq7sKSK9uPBx4=");
    // Only the comparison with python is skipped. The two fixed expectations above have already
    // run.
    if (access(vyntest::kPython, X_OK) != 0)
        GTEST_SKIP() << "python3 is not installed";
    // The list covers mixed case, spaces, a one-letter name, an empty name and punctuation. python
    // receives each one as a separate argument.
    const std::vector<std::string> names = {"abc", "Perso.kaf", "team access 2.KAF",
                                            "x",   "",          "a-b_c~d.kaf"};
    // The name is upper-cased, encoded as UTF-32-LE, hashed with SHA-1 and then url-safe base64
    // encoded. The script prints one line per argument, in argument order.
    const char* script = R"(
import base64, hashlib, sys
for n in sys.argv[1:]:
    print(base64.urlsafe_b64encode(hashlib.sha1(n.upper().encode('utf-32-le')).digest()).decode())
)";
    std::vector<std::string> argv = {vyntest::kPython, "-c", script};
    argv.insert(argv.end(), names.begin(), names.end());
    vyntest::ProcessResult r = vyntest::RunProgram(argv);
    ASSERT_EQ(r.exitCode, 0);
    // Built in the same order as the python arguments, so the whole output can be compared in one
    // go.
    std::string expected;
    for (const std::string& n : names) {
        const std::wstring hashed = HashedName(Wide(n).c_str());
        // A SHA-1 digest is 20 bytes. Base64 turns it into 7 groups of 4 characters, which is 28
        // characters ending in one '=' of padding.
        EXPECT_EQ(hashed.size(), 28u);
        expected += Narrow(hashed) + "\n";
    }
    EXPECT_EQ(r.output, expected);
}

class AccessTreeTest : public ::testing::Test {
protected:
    // Each test starts with a fresh compound file that holds an empty cache sub-storage.
    void SetUp() override {
        accesstest::InstallTestPayloadKey();
        // Called here, in TearDown and before each quick-analysis case, so that every change to
        // the quick-analysis settings stands on its own.
        accesstreeimpl::ForgetQuickAnalysis();
        // A value of 0 is the same value that the "quick analysis off" case writes to mean "not
        // switched off by the user".
        RegWriteDword(kRegRootUserProduct, kQuickAnalysisKey, kQuickAnalysisValue, 0);
        path_ = dir_.file("container.cf");
        // root_ belongs to the fixture and is released in TearDown. A test that releases it early
        // must also set it to null.
        ASSERT_EQ(CreateCompoundFile(Wide(path_).c_str(), 0x04, IID_IStorage, &root_), S_OK);
        WCHAR* name = nullptr;
        ASSERT_EQ(GetCacheStorageName(&name), S_OK);
        // A copy of the name is kept so that WriteStream and the olefile check can name the
        // sub-storage after the buffer is freed.
        cacheName_ = name;
        free(name);
        IStorage* sub = nullptr;
        ASSERT_EQ(root_->CreateStorage(cacheName_.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                                       0, &sub),
                  S_OK);
        // Only the existence of the sub-storage matters here. Later code opens it again by name.
        sub->Release();
    }
    void TearDown() override {
        // The null check covers CacheStreamReadsWithOlefile, which releases root_ itself before
        // running python.
        if (root_ != nullptr)
            root_->Release();
        accesstreeimpl::ForgetQuickAnalysis();
    }

    // Saves the file under the name in the test folder and stores it in the cache.
    std::string StoreInCache(iAccessFile* file, const std::string& name) {
        // Returns the saved path, so a test can compare raw bytes with the file on disk or store
        // the same file again later.
        const std::string path = dir_.file(name);
        EXPECT_EQ(file->SaveToPath(Wide(path).c_str()), S_OK);
        // The cache entry takes the file-name part of the path. CachedFilesReadBack later lists it
        // as "ivan.kaf".
        EXPECT_EQ(StoreAccessFileInCache(root_, Wide(path).c_str()), S_OK);
        return path;
    }
    // Writes raw bytes as the cache stream of a name.
    void WriteStream(const wchar_t* name, const Bytes& bytes) {
        // Opening the sub-storage exclusively works because SetUp released its own handle to it.
        IStorage* sub = nullptr;
        ASSERT_EQ(root_->OpenStorage(cacheName_.c_str(), nullptr,
                                     STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &sub),
                  S_OK);
        IStream* stream = nullptr;
        // The stream is named by the hashed name, the same naming that the olefile test checks.
        const std::wstring hashed = HashedName(name);
        // Any earlier stream of that name is removed first. The result is ignored because on the
        // first call there is nothing to remove.
        sub->DestroyElement(hashed.c_str());
        ASSERT_EQ(
            sub->CreateStream(hashed.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream),
            S_OK);
        DWORD done = 0;
        ASSERT_EQ(stream->Write(bytes.data(), static_cast<DWORD>(bytes.size()), &done), S_OK);
        stream->Release();
        sub->Release();
    }
    // The caller owns the returned reference and has to Release it.
    iCtlWrappings* WrappingsOf(iAccessFile* file) {
        iCtlWrappings* wrappings = nullptr;
        EXPECT_EQ(file->GetWrappings(&wrappings), S_OK);
        return wrappings;
    }
    // Null locations and files ask CollectIndirectAccessFiles for the count only.
    uint32_t AttachedCount(iAccessFile* top) {
        iCtlWrappings* wrappings = WrappingsOf(top);
        uint32_t count = 0;
        EXPECT_EQ(CollectIndirectAccessFiles(wrappings, nullptr, nullptr, &count), S_OK);
        wrappings->Release();
        return count;
    }

    vyntest::TempDir dir_;
    vyntest::ScopedSettingsOverride settings_;
    std::string path_;
    std::wstring cacheName_;
    IStorage* root_ = nullptr;
};

// Commit and release let python read a complete file that no one holds exclusively. The stream
// layout is a 4-byte little-endian char count n, n UTF-16LE chars, a 2-byte terminator, a 4-byte
// length m and then m bytes of the file. For "Helen Access.kaf", n is 16, so the header takes 10 +
// 32 = 42 bytes and the stream is 42 + m bytes long.
TEST_F(AccessTreeTest, CacheStreamReadsWithOlefile) {
    if (access(vyntest::kPython, X_OK) != 0)
        GTEST_SKIP() << "python3 is not installed";
    iAccessFile* file = accesstest::NewSavableAccessFile(L"Helen", IdOf(0x21));
    const std::string kaf = StoreInCache(file, "Helen Access.kaf");
    file->Release();
    ASSERT_EQ(root_->Commit(0), S_OK);
    root_->Release();
    root_ = nullptr;
    const char* script = R"(
import base64, hashlib, struct, sys, olefile
ole = olefile.OleFileIO(sys.argv[1])
kaf = open(sys.argv[2], 'rb').read()
for entry in ole.listdir(streams=True, storages=False):
    data = ole.openstream(entry).read()
    n, = struct.unpack_from('<I', data, 0)
    name = data[4:4 + 2 * n].decode('utf-16-le')
    term, m = struct.unpack_from('<HI', data, 4 + 2 * n)
    hashed = base64.urlsafe_b64encode(hashlib.sha1(name.upper().encode('utf-32-le')).digest()).decode()
    print(entry[0], entry[1] == hashed, name, term, m == len(kaf), data[10 + 2 * n:] == kaf,
          len(data) == 10 + 2 * n + m)
)";
    vyntest::ProcessResult r = vyntest::RunProgram({vyntest::kPython, "-c", script, path_, kaf});
    ASSERT_EQ(r.exitCode, 0);
    // entry[0] being the cache name shows that the stream lives inside the cache sub-storage. The
    // stored name keeps its case, while the hash is taken over the upper-cased name.
    EXPECT_EQ(r.output, Narrow(cacheName_) + " True Helen Access.kaf 0 True True True\n");
    EXPECT_EQ(cacheName_.size(), 27u) << "no storage prefix before the application starts";
}

TEST_F(AccessTreeTest, CachedFilesReadBack) {
    iAccessFile* file = accesstest::NewSavableAccessFile(L"Ivan", IdOf(0x22));
    const std::string kaf = StoreInCache(file, "ivan.kaf");
    file->Release();
    iAccessFile* cached = nullptr;
    // The lookup succeeds with the upper-case name because the stream name is hashed from the
    // upper-cased name.
    ASSERT_EQ(ReadCachedAccessFile(root_, L"IVAN.KAF", &cached), S_OK) << "names ignore case";
    // A non-null starting value means the null check below proves that GetLocation wrote the
    // location.
    CountedString location = reinterpret_cast<CountedString>(1);
    uint32_t kind = 0;
    cached->GetLocation(&location, &kind);
    EXPECT_EQ(location, nullptr);
    EXPECT_EQ(kind, kAfLocationCacheStorage);
    GUID id = {};
    cached->GetId(&id);
    EXPECT_EQ(id.Data1, 0x22u);
    cached->Release();
    CountedString bytes = nullptr;
    // The bytes read back are exactly the m payload bytes, identical to the saved file.
    ASSERT_EQ(ReadCachedAccessFileBytes(root_, L"ivan.kaf", &bytes), S_OK);
    EXPECT_EQ(vyntest::Hex(bytes, CountedStringByteLen(bytes)),
              vyntest::Hex(vyntest::ReadFileBytes(kaf)));
    CountedStringFree(bytes);
    // A name that is absent is reported even when the out pointer is null.
    EXPECT_EQ(ReadCachedAccessFile(root_, L"other.kaf", nullptr), STG_E_FILENOTFOUND);

    CountedString* names = nullptr;
    iAccessFile** files = nullptr;
    uint32_t count = 0;
    // The result is two parallel arrays. Each name is freed with CountedStringFree, each file is
    // released, and both arrays are freed with free.
    ASSERT_EQ(ListCachedAccessFiles(root_, &names, &files, &count), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::wstring(names[0]), L"ivan.kaf");
    CountedStringFree(names[0]);
    files[0]->Release();
    free(names);
    free(files);

    // After the sub-storage is deleted, listing still succeeds with no entries, but storing fails
    // because the sub-storage is gone.
    ASSERT_EQ(DeleteAccessFileCache(root_), S_OK);
    ASSERT_EQ(ListCachedAccessFiles(root_, &names, &files, &count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(StoreAccessFileInCache(root_, Wide(kaf).c_str()), STG_E_FILENOTFOUND)
        << "storing needs the sub-storage";
}

TEST_F(AccessTreeTest, DamagedCacheStreamsAreRefused) {
    iAccessFile* file = accesstest::NewSavableAccessFile(L"Judy", IdOf(0x23));
    // The same saved bytes feed every case. Each case changes exactly one field of the sound
    // layout.
    const Bytes kaf = accesstest::SaveBytes(file);
    file->Release();
    // n = 1, "j", terminator, m, data.
    auto layout = [&](uint32_t n, uint16_t terminator, uint32_t m, const Bytes& data) {
        // n is written little-endian, but the name is always the single char "j". Any n other than
        // 1 therefore disagrees with the bytes that follow.
        Bytes b = {BYTE(n), BYTE(n >> 8), BYTE(n >> 16), BYTE(n >> 24), 'j', 0};
        b.push_back(BYTE(terminator));
        b.push_back(BYTE(terminator >> 8));
        for (int i = 0; i < 4; ++i)
            b.push_back(BYTE(m >> (8 * i)));
        b.insert(b.end(), data.begin(), data.end());
        return b;
    };
    const uint32_t m = static_cast<uint32_t>(kaf.size());
    // The sound stream is 12 + m bytes long. One extra byte at the end must be refused, so the
    // stream length has to equal 10 + 2n + m exactly.
    Bytes extra = layout(1, 0, m, kaf);
    extra.push_back(0);
    struct Case {
        const char* what;
        Bytes stream;
        HRESULT expected;
    };
    // The terminator must be zero, and n and m must be non-zero and fit inside the stream. For
    // 0x7FFFFFFF, 2n alone is far beyond the stream. Three bytes cannot even hold the 4-byte n
    // field.
    const Case cases[] = {
        {"sound", layout(1, 0, m, kaf), S_OK},
        {"one byte too many", extra, E_INVALID_DATA},
        {"no terminator", layout(1, 0x41, m, kaf), E_INVALID_DATA},
        {"n of 0", layout(0, 0, m, kaf), E_INVALID_DATA},
        {"m of 0", layout(1, 0, 0, {}), E_INVALID_DATA},
        {"m beyond the stream", layout(1, 0, m + 1, kaf), E_INVALID_DATA},
        {"n beyond the stream", layout(0x7FFFFFFF, 0, m, kaf), E_INVALID_DATA},
        {"three bytes", Bytes{1, 0, 0}, E_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The stream is rewritten for each case, so no case sees the bytes of an earlier one.
        WriteStream(L"j", c.stream);
        iAccessFile* read = nullptr;
        // The file reader and the byte reader must both return the same result for every case.
        EXPECT_EQ(ReadCachedAccessFile(root_, L"j", &read), c.expected);
        if (read != nullptr)
            read->Release();
        CountedString bytes = nullptr;
        EXPECT_EQ(ReadCachedAccessFileBytes(root_, L"j", &bytes), c.expected);
        CountedStringFree(bytes);
    }
}

// top -> b (ordinary), c (mandatory); b -> d; b and c both also name d's
// neighbour e through the same wrapping id.
class TreeFixture : public AccessTreeTest {
protected:
    // top_ has a password at position 1, b at position 2 and the mandatory c at position 3. Only
    // b, c and d are cached, and releasing them leaves just their stored copies for the walk to
    // load.
    void SetUp() override {
        AccessTreeTest::SetUp();
        top_ = accesstest::NewSavableAccessFile(L"top", IdOf(0x30));
        iAccessFile* b = accesstest::NewSavableAccessFile(L"b", IdOf(0x31));
        iAccessFile* c = accesstest::NewSavableAccessFile(L"c", IdOf(0x32));
        iAccessFile* d = accesstest::NewSavableAccessFile(L"d", IdOf(0x33));
        accesstest::AddWrapping(top_, accesstest::MakeIndirectWrapping(L"b.kaf", IdOf(0x31)));
        accesstest::AddWrapping(
            top_, accesstest::MakeIndirectWrapping(L"c.kaf", IdOf(0x32), kAccessFlagMandatory));
        accesstest::AddWrapping(b, accesstest::MakeIndirectWrapping(L"d.kaf", IdOf(0x33)));
        accesstest::AddWrapping(c, accesstest::MakeIndirectWrapping(L"d.kaf", IdOf(0x33)));
        StoreInCache(b, "b.kaf");
        StoreInCache(c, "c.kaf");
        StoreInCache(d, "d.kaf");
        b->Release();
        c->Release();
        d->Release();
    }
    // The tree is detached before top_ is released and before the base TearDown releases the
    // storage that the files came from.
    void TearDown() override {
        iCtlWrappings* wrappings = WrappingsOf(top_);
        DetachAccessTree(wrappings);
        wrappings->Release();
        top_->Release();
        AccessTreeTest::TearDown();
    }
    HRESULT Walk() {
        iCtlWrappings* wrappings = WrappingsOf(top_);
        // The load is limited to the caller's sources, with root_ as a cache source, so files come
        // only from the container's cache.
        HRESULT hr = WalkAccessTree(wrappings, nullptr, kAfLoadSourcesOnly, root_, kAfSourceCache);
        wrappings->Release();
        return hr;
    }
    iAccessFile* top_ = nullptr;
};

// Without quick analysis, b, c and d attach, and d counts once: 3. With quick analysis, the
// mandatory c is skipped but d is still reached through b: 2.
TEST_F(TreeFixture, WalkLoadsEachFileOnceAndQuickAnalysisSkipsMandatory) {
    struct Case {
        const char* what;
        const wchar_t* reserved; // EnableQuickAnalysisMode, null: not set
        DWORD userDisabled;
        bool processDisabled;
        uint32_t attached;
    };
    const Case cases[] = {
        {"quick analysis off", nullptr, 0, false, 3},
        {"quick analysis on", L"1", 0, false, 2},
        {"on, but the user switched it off", L"1", 1, false, 3},
        {"on, but off for the process", L"Yes", 0, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings_.Clear();
        accesstreeimpl::ForgetQuickAnalysis();
        if (c.reserved != nullptr) {
            // Quick analysis is switched on by the reserved setting, with either "1" or "Yes" as
            // the text.
            ASSERT_EQ(settings_.SetReserved(kReservedEnableQuickAnalysisMode, c.reserved), S_OK);
        }
        ASSERT_EQ(RegWriteDword(kRegRootUserProduct, kQuickAnalysisKey, kQuickAnalysisValue,
                                c.userDisabled),
                  S_OK);
        // The process switch is not reset inside the loop, so this has to stay the last case.
        if (c.processDisabled)
            SetQuickAnalysisDisabled(TRUE);
        EXPECT_EQ(IsQuickAnalysisDisabledByUser(), c.userDisabled != 0);
        ASSERT_EQ(Walk(), S_OK);
        EXPECT_EQ(AttachedCount(top_), c.attached);
        iCtlWrappings* wrappings = WrappingsOf(top_);
        // Detaching drops every attached file, so the next case walks the tree from nothing.
        ASSERT_EQ(DetachAccessTree(wrappings), S_OK);
        wrappings->Release();
        EXPECT_EQ(AttachedCount(top_), 0u);
    }
    EXPECT_EQ(ResetQuickAnalysisMode(), S_OK);
    EXPECT_FALSE(IsQuickAnalysisDisabledByUser());
}

TEST_F(TreeFixture, OneFileServesEveryAccessWithItsId) {
    ASSERT_EQ(Walk(), S_OK);
    // d is named by b and by c: both indirect accesses hold the same object.
    CountedString* locations = nullptr;
    iAccessFile** files = nullptr;
    uint32_t count = 0;
    iCtlWrappings* wrappings = WrappingsOf(top_);
    // The order of the files array is fixed: d first, then b, then c.
    ASSERT_EQ(CollectIndirectAccessFiles(wrappings, &locations, &files, &count), S_OK);
    ASSERT_EQ(count, 3u);
    iAccessFile* b = files[1];
    iAccessFile* c = files[2];
    iAccessFile* d = files[0];
    // Position 2 of b and of c is the indirect access to d, and item 1 of that access is the
    // attached file. The item is released before it is returned because it is only compared for
    // identity, and files still holds d.
    auto attachedOf = [](iAccessFile* owner) {
        iCtlWrappings* w = nullptr;
        owner->GetWrappings(&w);
        iCtlWrapping* ind = nullptr;
        w->GetAt(2, &ind);
        iCtlObject* object = nullptr;
        ind->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(&object));
        IUnknown* item = object->GetItem(1);
        object->Release();
        ind->Release();
        w->Release();
        if (item != nullptr)
            item->Release();
        return item;
    };
    IUnknown* dUnknown = nullptr;
    // COM identity is compared through IUnknown pointers, so d is queried for IUnknown first.
    d->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&dUnknown));
    EXPECT_EQ(attachedOf(b), dUnknown);
    EXPECT_EQ(attachedOf(c), dUnknown);
    dUnknown->Release();
    FreeIndirectAccessFiles(locations, files, count);

    // An access whose id is not the file's stays unattached.
    iAccessFile* other = accesstest::NewSavableAccessFile(L"other", IdOf(0x40));
    // The cached b carries id 0x31, so an access asking for 0x99 stays unattached and the count is
    // 0.
    accesstest::AddWrapping(other, accesstest::MakeIndirectWrapping(L"b.kaf", IdOf(0x99)));
    iCtlWrappings* otherWrappings = WrappingsOf(other);
    ASSERT_EQ(WalkAccessTree(otherWrappings, nullptr, kAfLoadSourcesOnly, root_, kAfSourceCache),
              S_OK);
    ASSERT_EQ(CollectIndirectAccessFiles(otherWrappings, nullptr, nullptr, &count), S_OK);
    EXPECT_EQ(count, 0u);
    otherWrappings->Release();
    other->Release();
    wrappings->Release();
}

TEST_F(TreeFixture, SaveReferencedAccessFilesRebuildsTheCache) {
    ASSERT_EQ(Walk(), S_OK);
    iCtlWrappings* wrappings = WrappingsOf(top_);
    struct Case {
        uint32_t options;
        std::vector<std::wstring> expected;
    };
    // d is kept in both cases because it is reached through b. c sits below the mandatory access
    // and is kept only when the mandatory option is set.
    const Case cases[] = {
        // Every file came from the cache, so each is kept whatever the options;
        // below the mandatory access only with option 0x4.
        {kCacheOptionOrdinary, {L"b.kaf", L"d.kaf"}},
        {kCacheOptionOrdinary | kCacheOptionMandatory, {L"b.kaf", L"c.kaf", L"d.kaf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // A null array with a count of 0 passes no extra files. root_ receives the rebuilt cache.
        ASSERT_EQ(SaveReferencedAccessFiles(wrappings, c.options, nullptr, 0, root_), S_OK);
        CountedString* names = nullptr;
        iAccessFile** files = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(ListCachedAccessFiles(root_, &names, &files, &count), S_OK);
        std::vector<std::wstring> got;
        for (uint32_t i = 0; i < count; ++i) {
            got.push_back(names[i]);
            CountedStringFree(names[i]);
            files[i]->Release();
        }
        free(names);
        free(files);
        // Sorting keeps the comparison independent of the order in which the listing returns
        // names.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.expected);
        // Put every file back for the next case.
        for (const char* n : {"b.kaf", "c.kaf", "d.kaf"})
            ASSERT_EQ(StoreAccessFileInCache(root_, Wide(dir_.file(n)).c_str()), S_OK);
    }
    wrappings->Release();
}

// Listings over a hand-attached tree:
//   top: password P (admin), indirect I1 -> f with flag 0x80, indirect I3 -> g
//   g:   indirect I2 -> f (full rights)
//   f:   certificate X (admin), password Q
TEST_F(AccessTreeTest, CollectAccessEntriesFollowsFullRightsPathsFirst) {
    // f is reached twice: through top's access that is flagged not-administrator, and with full
    // rights through g.
    iAccessFile* top = accesstest::NewSavableAccessFile(L"top", IdOf(0x50));
    iAccessFile* f = accesstest::NewSavableAccessFile(L"f", IdOf(0x51));
    iAccessFile* g = accesstest::NewSavableAccessFile(L"g", IdOf(0x52));
    // NewSavableAccessFile gave each one password access (position 1).
    accesstest::AddWrapping(
        top, accesstest::MakeIndirectWrapping(L"f.kaf", IdOf(0x51), kAccessFlagIndirectNotAdmin));
    accesstest::AddWrapping(top, accesstest::MakeIndirectWrapping(L"g.kaf", IdOf(0x52)));
    accesstest::AddWrapping(g, accesstest::MakeIndirectWrapping(L"f.kaf", IdOf(0x51)));
    accesstest::AddWrapping(
        f, accesstest::MakeCertificateWrapping(IdOf(0x60), kAccessFlagAdministrator));
    // Positions 2 and 3 of top are its two indirect accesses, and position 2 of g is its access to
    // f.
    accesstest::Attach(top, 2, f);
    accesstest::Attach(top, 3, g);
    accesstest::Attach(g, 2, f);
    iCtlWrappings* wrappings = WrappingsOf(top);

    struct Case {
        uint32_t mask;
        BOOL merge;
        uint32_t records;
        uint32_t certificates;
        bool certificateAdmin;
    };
    // f's password and certificate appear once even without merging, and the certificate keeps its
    // administrator flag, as reached through the full-rights path. The indirect mask yields top's
    // two accesses and g's one.
    const Case cases[] = {
        // Passwords of top, g, f and the certificate of f once.
        {kWrappingKindPassword | kWrappingKindCertificate, FALSE, 4, 1, true},
        {kWrappingKindCertificate, FALSE, 1, 1, true},
        // Merging: f is reached twice; its password and certificate merge.
        {kWrappingKindPassword | kWrappingKindCertificate, TRUE, 4, 1, true},
        {kWrappingKindIndirect, FALSE, 3, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mask << " " << c.merge);
        VQCA_AccessInfo* records = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(CollectAccessEntries(wrappings, c.mask, c.merge, &records, &count), S_OK);
        EXPECT_EQ(count, c.records);
        uint32_t certificates = 0;
        for (uint32_t i = 0; i < count; ++i) {
            // Every record's kind must share a bit with the requested mask.
            EXPECT_NE(records[i].kind & c.mask, 0u);
            if (records[i].kind == kWrappingKindCertificate) {
                ++certificates;
                EXPECT_EQ((records[i].wrappingValue & kAccessFlagAdministrator) != 0,
                          c.certificateAdmin);
            }
        }
        EXPECT_EQ(certificates, c.certificates);
        FreeAccessInfoArray(records, count);
    }

    // Without attached files only the collection's own matching records.
    ASSERT_EQ(DetachAccessTree(wrappings), S_OK);
    VQCA_AccessInfo* records = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(CollectAccessEntries(wrappings, kWrappingKindPassword, FALSE, &records, &count),
              S_OK);
    // After detaching, only top's own password is left.
    EXPECT_EQ(count, 1u);
    FreeAccessInfoArray(records, count);
    wrappings->Release();
    top->Release();
    f->Release();
    g->Release();
}

// A path through a mandatory, not-administrator indirect access marks what
// lies below it.
TEST_F(AccessTreeTest, RestrictionsOfThePathFoldIntoTheFlags) {
    iAccessFile* top = accesstest::NewSavableAccessFile(L"top", IdOf(0x70));
    iAccessFile* f = accesstest::NewSavableAccessFile(L"f", IdOf(0x71));
    // The path into f is mandatory, not-administrator and rescue-mode-only at the same time.
    accesstest::AddWrapping(top, accesstest::MakeIndirectWrapping(L"f.kaf", IdOf(0x71),
                                                                  kAccessFlagMandatory |
                                                                      kAccessFlagIndirectNotAdmin |
                                                                      kAccessFlagRescueModeOnly));
    accesstest::AddWrapping(
        f, accesstest::MakeCertificateWrapping(IdOf(0x72), kAccessFlagAdministrator));
    accesstest::Attach(top, 2, f);
    iCtlWrappings* wrappings = WrappingsOf(top);
    // The same single record is expected with and without merging.
    for (BOOL merge : {FALSE, TRUE}) {
        VQCA_AccessInfo* records = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(
            CollectAccessEntries(wrappings, kWrappingKindCertificate, merge, &records, &count),
            S_OK);
        ASSERT_EQ(count, 1u);
        // Only the low byte is compared. It must hold exactly the path's mandatory and rescue-only
        // bits, so any other flag in that byte fails the check.
        EXPECT_EQ(records[0].wrappingValue & 0xFF,
                  uint64_t(kAccessFlagMandatory | kAccessFlagRescueModeOnly));
        FreeAccessInfoArray(records, count);
    }
    DetachAccessTree(wrappings);
    wrappings->Release();
    top->Release();
    f->Release();
}

} // namespace
