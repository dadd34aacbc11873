// The catalogue: its record against records written byte by byte from the
// wire layout, masked names against openssl, entry seal tags against Python's
// hmac, and the repair on real compound files.
#include "container/internal/kfscat.h"
#include "runtime/comroot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <cwctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "container/kfsstatus.h"
#include "crypto/cryptofunctions.h"
#include "crypto/ids.h"
#include "storage/compoundfile.h"
#include "tests/access/module_service.h"
#include "tests/container/record_bytes.h"
#include "tests/storage/checked_dir.h"
#include "tests/support/bytes.h"
#include "tests/support/crypto_service.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"

namespace {

using accesstest::ModuleService;
using containertest::Le64;
using containertest::RecordBytes;
using Bytes = std::vector<uint8_t>;

// Tests the catalogue, CKfsCat, by building its records byte by byte with RecordBytes, loading
// them through the Catalogue helper and checking what is accepted, skipped, repaired and written
// back. Each test builds its own catalogue over a fresh module-backed service; all of them share
// one global settings override. Helpers convert between GUIDs, stream names and bytes, and read
// single facts out of KfsEntryInfo, which must always be freed after use. External checks call
// openssl for masked names and Python's hmac for seal tags, and are skipped when those programs
// are absent. Repair tests run Load against real compound files created in checked temporary
// directories.
constexpr uint32_t kAesCbcStreamTail = 103;

// The format version of new catalogues comes from the settings (version 2,
// seal mode 2): one settings override for the whole program.
class SettingsEnvironment : public testing::Environment {
public:
    // SetUp runs once before the first test and TearDown after the last, so every catalogue in the
    // program sees the same override.
    void SetUp() override { settings_.reset(new vyntest::ScopedSettingsOverride); }
    void TearDown() override { settings_.reset(); }

private:
    // Held by pointer so the override is built in SetUp rather than during static initialisation.
    std::unique_ptr<vyntest::ScopedSettingsOverride> settings_;
};
// Registering from a namespace-scope initialiser makes gtest run this environment without any code
// in main; gtest owns the environment object from then on.
testing::Environment* const kSettings = testing::AddGlobalTestEnvironment(new SettingsEnvironment);

// The owner the catalogue asks about write access; PathsAndSubfolderCounts sets readOnly to TRUE
// after building a tree, and deletes, moves and creations then fail with E_DENIED.
struct Owner : iKfsCatOwner {
    BOOL readOnly = FALSE;
    BOOL IsReadOnly() override { return readOnly; }
};

// A catalogue over a module-backed service, optionally holding a known
// AES-128 container key (CBC with a stream tail) with known vector bytes.
class Catalogue {
public:
    // Init receives both the owner and the service, so the owner member must outlive the
    // catalogue, and it does because it is a member of the same object.
    Catalogue() : service_(ModuleService::Create()) {
        EXPECT_EQ(CKfsCat::Create(&cat_), S_OK);
        EXPECT_EQ(cat_->Init(&owner, service_), S_OK);
    }
    // Release order matters: the key handle is released through the service, so the service is
    // released last.
    ~Catalogue() {
        cat_->Release();
        if (key_ != nullptr) {
            key_->ReleaseKeyHandle(service_);
            key_->Release();
        }
        static_cast<IVQCA*>(service_)->Release();
    }
    // Gives tests cat->Method() syntax while Catalogue keeps ownership; get() returns the same
    // pointer for free helpers such as Save and Load.
    CKfsCat* operator->() const { return cat_; }
    CKfsCat* get() const { return cat_; }
    ModuleService* service() const { return service_; }

    // Without a loaded key the catalogue refuses file creation and SetEntryTimes (E_DENIED), so
    // tests that create files call this first.
    void LoadKey(const Bytes& keyBytes, const Bytes& vector) {
        ASSERT_EQ(CreateEncKey(&key_), S_OK);
        key_->SetAlgorithm(kAesCbcStreamTail);
        key_->SetKeySize(16);
        // The key object's byte field receives the vector, not the AES key;
        // MaskedNamesDecipherWithOpenssl XORs these same bytes with each entry id to get the CBC
        // vector.
        ASSERT_EQ(key_->SetKeyBytes(vector.data(), static_cast<uint32_t>(vector.size())), S_OK);
        CryptoFunctionList table;
        ASSERT_EQ(FillCryptoFunctionList(&table), S_OK);
        uint64_t handle = 0;
        // Only the 16 AES key bytes go into the imported handle, which key_ then holds until the
        // destructor releases it.
        ASSERT_EQ(table.CryptImportKey(CRYPTO_KEYTYPE_AES, keyBytes.data(), 16, &handle), S_OK);
        key_->SetKeyHandle(handle);
        // From here on the catalogue uses this key for masked names and for work that needs a key,
        // such as setting entry times.
        cat_->SetKey(key_);
    }

    // Public so a test can switch the container to read-only after the catalogue exists.
    Owner owner;

private:
    ModuleService* service_;
    CKfsCat* cat_ = nullptr;
    iEncryptionKey* key_ = nullptr;
};

// Checks the save result against expected, copies the record out of the counted string and frees
// it, so callers only ever handle a vector.
Bytes Save(CKfsCat* cat, HRESULT expected = S_OK) {
    CountedString blob = nullptr;
    EXPECT_EQ(cat->Save(&blob), expected);
    Bytes out = vyntest::BytesOf(blob);
    CountedStringFree(blob);
    return out;
}

// Passing a root storage also turns on the repair pass, because the fourth argument is root !=
// nullptr; when rewrite is omitted the flag goes to a local and is dropped.
HRESULT Load(CKfsCat* cat, const Bytes& blob, IStorage* root = nullptr, BOOL* rewrite = nullptr) {
    BOOL ignored = FALSE;
    return cat->Load(blob.data(), static_cast<uint32_t>(blob.size()), root, root != nullptr,
                     rewrite != nullptr ? rewrite : &ignored);
}

// All 16 bytes zero except the first and the last; IdOf(1) is 01 followed by fifteen zeros, and
// IdOf(1, 0x5A) ends in 5A. Ids therefore sort by their first byte.
GUID IdOf(uint8_t first, uint8_t last = 0) {
    GUID id;
    memset(&id, 0, sizeof id);
    reinterpret_cast<uint8_t*>(&id)[0] = first;
    reinterpret_cast<uint8_t*>(&id)[15] = last;
    return id;
}

// The GUID's 16 bytes in memory order, which is how the id and parent tags carry them.
Bytes BytesOfId(const GUID& id) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&id);
    return Bytes(p, p + 16);
}

// One entry record as this system writes it.
RecordBytes EntryRecord(const GUID& id, const std::wstring& name, bool folder,
                        const GUID& parent = GUID{}, uint32_t version = 2, bool mode2 = true,
                        uint64_t size = 0) {
    RecordBytes r;
    // Every entry starts with id (0x8030), parent (55) and name (0x8031); the default zero parent
    // means the root.
    r.bytes(0x8030, BytesOfId(id)).bytes(55, BytesOfId(parent)).text(0x8031, name);
    // Folders carry tag 0x8032; files leave it out entirely rather than writing false.
    if (folder)
        r.boolean(0x8032, true);
    // Size, then three times 1, 2 and 3; SetEntryTimes(1, 2, 3) in the seal tag test saves back
    // the same bytes, so these three tags hold the values it sets, in its argument order.
    r.bytes(0x8033, Le64(size))
        .bytes(0x8034, Le64(1))
        .bytes(0x8035, Le64(2))
        .bytes(0x8036, Le64(3));
    r.bytes(56, {});
    // Only files of version 2 carry tag 57 and seal tag 64, and seal mode 2 adds tag 65; both tags
    // are 32 bytes, the length of the HMAC-SHA256 tags checked later.
    if (!folder && version >= 2) {
        r.bytes(57, {0}).bytes(64, Bytes(32, 0xA1));
        if (mode2)
            r.bytes(65, Bytes(32, 0xA2));
    }
    return r;
}

// Version 2 adds tags 20 and 21; RefusedAndAcceptedRecords reads 20 = 3 back as hash type 3, and
// 21 = true as seal mode 2.
RecordBytes Outer(uint32_t version = 2, bool mask = false) {
    RecordBytes r;
    r.dword(0x8010, version).boolean(18, mask).boolean(19, false);
    if (version >= 2)
        r.dword(20, 3).boolean(21, true);
    return r;
}

// Returns the stored name, which is the fake name when names are masked; with plain set it returns
// the plain name when there is one and the stored name otherwise.
std::wstring NameOf(CKfsCat* cat, const GUID& id, bool plain = false) {
    KfsEntryInfo info;
    EXPECT_EQ(cat->GetEntryInfo(&id, &info), S_OK);
    std::wstring out = info.storedName;
    if (plain && info.plainName != nullptr)
        out.assign(info.plainName, CountedStringLen(info.plainName));
    FreeKfsEntryInfo(&info);
    return out;
}

// Reads one count and frees the info at once, so callers need no cleanup.
uint32_t SubfolderCount(CKfsCat* cat, const GUID& id) {
    KfsEntryInfo info;
    EXPECT_EQ(cat->GetEntryInfo(&id, &info), S_OK);
    uint32_t count = info.subfolderCount;
    FreeKfsEntryInfo(&info);
    return count;
}

// The all-zero id is both the parent of top-level entries and what ResolvePath returns for the
// empty path.
const GUID kRoot = {};

// ---- The record ----

TEST(Catalogue, UnchangedEntriesAreWrittenBackByteForByte) {
    // Entries in id order, one with a tag this system does not read.
    RecordBytes outer = Outer();
    // Ids 1, 2 and 3 are already in id order, and entry 2 ends with tag 99, which this system does
    // not read, so byte equality after saving shows both order and unknown tags survive.
    outer.nested(0x8011, EntryRecord(IdOf(1), L"docs", true));
    outer.nested(0x8011, EntryRecord(IdOf(2), L"a.txt", false, IdOf(1), 2, true, 5).bytes(99, {7}));
    outer.nested(0x8011, EntryRecord(IdOf(3), L"b.txt", false, GUID{}, 2, true, 0));
    Catalogue cat;
    BOOL rewrite = FALSE;
    // A record that needs no repair leaves rewrite FALSE.
    ASSERT_EQ(Load(cat.get(), outer.get(), nullptr, &rewrite), S_OK);
    EXPECT_FALSE(rewrite);
    EXPECT_EQ(Save(cat.get()), outer.get());
    // An entry this system writes anew is written as the wire layout says.
    Catalogue fresh;
    GUID id;
    // TRUE in the ninth argument makes a name clash fail with E_EXISTS instead of replacing the
    // entry (see SameNamesKindsAndReplacement).
    ASSERT_EQ(fresh->CreateEntry(L"photos", &kRoot, TRUE, nullptr, nullptr, nullptr, nullptr, TRUE,
                                 &id, nullptr),
              S_OK);
    uint64_t created = 1, written = 2, accessed = 3;
    // With no key the times stay zero, which the expected bytes below rely on.
    ASSERT_EQ(fresh->SetEntryTimes(&id, &created, &written, &accessed), E_DENIED)
        << "times need a loaded key";
    // A new root folder: parent is 16 zero bytes, the folder flag is present, size and times are
    // zero, tag 56 is empty, and there are no tags 57, 64 or 65 because it is a folder.
    Bytes expected = Outer()
                         .nested(0x8011, RecordBytes()
                                             .bytes(0x8030, BytesOfId(id))
                                             .bytes(55, Bytes(16, 0))
                                             .text(0x8031, L"photos")
                                             .boolean(0x8032, true)
                                             .bytes(0x8033, Le64(0))
                                             .bytes(0x8034, Le64(0))
                                             .bytes(0x8035, Le64(0))
                                             .bytes(0x8036, Le64(0))
                                             .bytes(56, {}))
                         .get();
    EXPECT_EQ(Save(fresh.get()), expected);
    // FormatStreamName keeps only 15 of the 16 id bytes, so new ids keep the last one zero.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&id)[15], 0) << "new ids end in a zero byte";
}

// sealMode is only checked for accepted records: 0 for version 1, 1 for version 2 without tag 21,
// and 2 when tag 21 is true.
TEST(Catalogue, RefusedAndAcceptedRecords) {
    struct Case {
        const char* what;
        Bytes blob;
        HRESULT expected;
        uint32_t sealMode;
    } cases[] = {
        {"version 3", RecordBytes().dword(0x8010, 3).get(), E_VQ_KFS_UNSUPPORTED_VERSION, 0},
        {"version 2 without hash type", RecordBytes().dword(0x8010, 2).get(), E_VQ_KFS_INTEGRITY,
         0},
        {"hash type 4", RecordBytes().dword(0x8010, 2).dword(20, 4).get(), E_VQ_KFS_BAD_HASH_TYPE,
         0},
        {"version 1 bare", RecordBytes().dword(0x8010, 1).get(), S_OK, 0},
        {"version 2 mode 1", RecordBytes().dword(0x8010, 2).dword(20, 3).get(), S_OK, 1},
        {"version 2 mode 2", Outer().get(), S_OK, 2},
        {"mode 2 file without tag 65",
         Outer().nested(0x8011, EntryRecord(IdOf(1), L"f", false, GUID{}, 2, false)).get(),
         E_VQ_KFS_INTEGRITY, 0},
        {"mode 1 file without tag 64",
         RecordBytes()
             .dword(0x8010, 2)
             .dword(20, 3)
             .boolean(21, false)
             .nested(0x8011, EntryRecord(IdOf(1), L"f", false, GUID{}, 1))
             .get(),
         E_VQ_KFS_INTEGRITY, 0},
        {"no version", RecordBytes().boolean(18, false).get(), E_VQ_RECORD_TOO_FEW, 0},
        {"unknown must-understand tag", Outer().dword(0x8077, 1).get(), E_VQ_RECORD_MUST_UNDERSTAND,
         0},
    };
    // A fresh catalogue for each case, so a refused load cannot affect the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Catalogue cat;
        EXPECT_EQ(Load(cat.get(), c.blob), c.expected);
        if (c.expected == S_OK) {
            uint32_t version = 0, hash = 0;
            // The version is read but not checked; every accepted case reports hash type 3, even
            // the version 1 record, which has no tag 20.
            cat->GetFormat(&version, &hash);
            EXPECT_EQ(hash, 3u);
            EXPECT_EQ(cat->GetSealMode(), c.sealMode);
        }
    }
    Catalogue cat;
    // An empty blob fails with E_INVALID_DATA, unlike a record that parses but lacks the version
    // (E_VQ_RECORD_TOO_FEW).
    EXPECT_EQ(Load(cat.get(), Bytes{}), E_INVALID_DATA);
}

TEST(Catalogue, MalformedAndUnsafeEntriesAreSkipped) {
    // Version 1, so files need no seal tags and only the id, parent, name and size rules decide
    // what is skipped.
    RecordBytes outer = Outer(1);
    outer.nested(0x8011, EntryRecord(IdOf(1), L"kept", true, GUID{}, 1));
    // Second entry with id 1: dropped, so the first keeps the name.
    outer.nested(0x8011, EntryRecord(IdOf(1), L"same id", true, GUID{}, 1));
    // A nested record with no tags at all, so no id or name.
    outer.nested(0x8011, RecordBytes());
    // An 0x8011 item written raw with type 6 and three bytes rather than as a nested record; it
    // counts as one skipped entry.
    outer.raw(RecordBytes().item(0x8011, 6, {1, 2, 3}).get());
    // A parent that is not in the catalogue: the entry moves to the root.
    outer.nested(0x8011, EntryRecord(IdOf(2), L"stray", true, IdOf(0x77), 1));
    // Names that could leave the folder they are extracted to, and names
    // holding a NUL, which would be served cut short ("kept" is taken).
    const std::wstring unsafe[] = {L".",
                                   L"..",
                                   L"../../etc",
                                   L"a/b",
                                   L"/abs",
                                   L"",
                                   std::wstring(L"kept\0.exe", 9),
                                   std::wstring(L"x\0", 2)};
    // The eight unsafe names take ids 0x10 to 0x17.
    uint8_t next = 0x10;
    for (const std::wstring& name : unsafe)
        outer.nested(0x8011, EntryRecord(IdOf(next++), name, false, GUID{}, 1));
    // A short id, a short parent, a short size.
    RecordBytes shortId = EntryRecord(IdOf(0x30), L"x", true, GUID{}, 1);
    // An id of 15 bytes instead of 16.
    outer.nested(0x8011, RecordBytes()
                             .bytes(0x8030, Bytes(15, 1))
                             .text(0x8031, L"x")
                             .bytes(0x8033, Le64(0))
                             .bytes(0x8034, Le64(0))
                             .bytes(0x8035, Le64(0))
                             .bytes(0x8036, Le64(0)));
    // A parent of 3 bytes.
    outer.nested(0x8011, RecordBytes()
                             .bytes(0x8030, BytesOfId(IdOf(0x31)))
                             .bytes(55, Bytes(3, 0))
                             .text(0x8031, L"y")
                             .bytes(0x8033, Le64(0))
                             .bytes(0x8034, Le64(0))
                             .bytes(0x8035, Le64(0))
                             .bytes(0x8036, Le64(0)));
    // A size of 7 bytes instead of 8.
    outer.nested(0x8011, RecordBytes()
                             .bytes(0x8030, BytesOfId(IdOf(0x32)))
                             .text(0x8031, L"z")
                             .bytes(0x8033, Bytes(7, 0))
                             .bytes(0x8034, Le64(0))
                             .bytes(0x8035, Le64(0))
                             .bytes(0x8036, Le64(0)));
    // Names with dots that are ordinary names.
    outer.nested(0x8011, EntryRecord(IdOf(0x40), L"...", false, GUID{}, 1));
    outer.nested(0x8011, EntryRecord(IdOf(0x41), L".hidden", false, GUID{}, 1));
    Catalogue cat;
    // Loaded without a root, so no repair runs; skipping entries does not make the load fail.
    ASSERT_EQ(Load(cat.get(), outer.get()), S_OK);
    uint32_t count = 0;
    cat->GetEntryCount(&count);
    EXPECT_EQ(count, 4u);
    // 14 skipped = duplicate id 1 + empty record 1 + raw item 1 + unsafe names 8 + short id,
    // parent and size 3; the 4 kept are "kept", "stray", "..." and ".hidden".
    EXPECT_EQ(cat->SkippedEntries(), 14u);
    GUID id;
    // The stray entry resolves directly under the root.
    ASSERT_EQ(cat->ResolvePath(L"/stray", &id), S_OK);
    KfsEntryInfo info;
    ASSERT_EQ(cat->GetEntryInfo(&id, &info), S_OK);
    EXPECT_EQ(memcmp(&info.parentId, &kRoot, 16), 0) << "the missing parent is cleared";
    FreeKfsEntryInfo(&info);
    // Checks the stored name, so the skipped duplicate did not overwrite the first entry.
    EXPECT_EQ(NameOf(cat.get(), IdOf(1)), L"kept") << "the first of two equal ids wins";
    EXPECT_EQ(cat->ResolvePath(L"...", &id), S_OK);
    EXPECT_EQ(cat->ResolvePath(L".hidden", &id), S_OK);
}

// ---- Names, paths and the tree ----

TEST(Catalogue, CreationRefusesUnsafeNames) {
    Catalogue cat;
    // The same names that loading skips, plus "/", "../x" and "x/..".
    const wchar_t* unsafe[] = {L"", L".", L"..", L"a/b", L"/", L"../x", L"x/.."};
    for (const wchar_t* name : unsafe) {
        SCOPED_TRACE(testing::Message() << "name \"" << name << "\"");
        // Nothing is created for any of them, so "ok" below meets no clash.
        EXPECT_EQ(cat->CreateEntry(name, &kRoot, TRUE, nullptr, nullptr, nullptr, nullptr, TRUE,
                                   nullptr, nullptr),
                  E_INVALIDARG);
    }
    GUID id;
    ASSERT_EQ(cat->CreateEntry(L"ok", &kRoot, TRUE, nullptr, nullptr, nullptr, nullptr, TRUE, &id,
                               nullptr),
              S_OK);
    // A null parent keeps the entry where it is and only renames it; each unsafe name is refused
    // and the name stays "ok".
    for (const wchar_t* name : unsafe)
        EXPECT_EQ(cat->MoveEntry(&id, nullptr, name), E_INVALIDARG);
    EXPECT_EQ(NameOf(cat.get(), id), L"ok");
    // A null name is refused like an empty one.
    EXPECT_EQ(cat->CreateEntry(nullptr, &kRoot, TRUE, nullptr, nullptr, nullptr, nullptr, TRUE,
                               nullptr, nullptr),
              E_INVALIDARG);
}

TEST(Catalogue, SameNamesKindsAndReplacement) {
    Catalogue cat;
    // A key is needed because this test creates files.
    cat.LoadKey(Bytes(16, 1), Bytes(16, 2));
    GUID folder, file, again, replaced;
    ASSERT_EQ(cat->CreateEntry(L"Report", &kRoot, TRUE, nullptr, nullptr, nullptr, nullptr, TRUE,
                               &folder, nullptr),
              S_OK);
    uint64_t size = 10, created = 111;
    // Size and creation time are passed by pointer; the tests that pass null for them get zero
    // size, as the saved records show.
    ASSERT_EQ(cat->CreateEntry(L"report", &kRoot, FALSE, &size, &created, nullptr, nullptr, TRUE,
                               &file, nullptr),
              S_OK)
        << "a file and a folder may share a name";
    // Names clash regardless of letter case among entries of one kind, but the folder "Report" did
    // not block the file "report".
    EXPECT_EQ(cat->CreateEntry(L"REPORT", &kRoot, FALSE, nullptr, nullptr, nullptr, nullptr, TRUE,
                               &again, nullptr),
              E_EXISTS);
    // FALSE asks for replacement: the call returns S_FALSE, writes the old entry's id to replaced,
    // and the new entry takes over its size and creation time.
    ASSERT_EQ(cat->CreateEntry(L"REPORT", &kRoot, FALSE, nullptr, nullptr, nullptr, nullptr, FALSE,
                               &again, &replaced),
              S_FALSE);
    EXPECT_EQ(memcmp(&replaced, &file, 16), 0);
    KfsEntryInfo info;
    ASSERT_EQ(cat->GetEntryInfo(&again, &info), S_OK);
    EXPECT_EQ(info.size, 10u) << "taken from the replaced entry";
    EXPECT_EQ(info.created, 111u);
    FreeKfsEntryInfo(&info);
    // The replaced entry's id no longer resolves.
    EXPECT_EQ(cat->GetEntryInfo(&file, &info), E_FILE_NOT_FOUND);
    // A path through the shared name takes the first child in link order.
    GUID found;
    // The folder was linked before the file, so the shared name resolves to it.
    ASSERT_EQ(cat->ResolvePath(L"/report", &found), S_OK);
    EXPECT_EQ(memcmp(&found, &folder, 16), 0);
    // Moving onto a taken name is refused; the parent must exist.
    EXPECT_EQ(cat->MoveEntry(&again, nullptr, L"rEpOrT"), E_EXISTS);
    GUID missing = IdOf(0x99);
    // A missing parent gives E_NOTFOUND, while a missing entry gives E_FILE_NOT_FOUND.
    EXPECT_EQ(cat->MoveEntry(&again, &missing, nullptr), E_NOTFOUND);
    EXPECT_EQ(cat->CreateEntry(L"x", &missing, TRUE, nullptr, nullptr, nullptr, nullptr, TRUE,
                               nullptr, nullptr),
              E_NOTFOUND);
}

TEST(Catalogue, PathsAndSubfolderCounts) {
    Catalogue cat;
    GUID a, b, c;
    ASSERT_EQ(
        cat->CreateEntry(L"a", &kRoot, TRUE, nullptr, nullptr, nullptr, nullptr, TRUE, &a, nullptr),
        S_OK);
    ASSERT_EQ(
        cat->CreateEntry(L"b", &a, TRUE, nullptr, nullptr, nullptr, nullptr, TRUE, &b, nullptr),
        S_OK);
    ASSERT_EQ(
        cat->CreateEntry(L"c", &a, TRUE, nullptr, nullptr, nullptr, nullptr, TRUE, &c, nullptr),
        S_OK);
    // a has the two folders b and c.
    EXPECT_EQ(SubfolderCount(cat.get(), a), 2u);
    struct Case {
        const wchar_t* path;
        HRESULT expected;
        const GUID* id;
    } cases[] = {
        {L"", S_FALSE, &kRoot},
        {L"a", S_OK, &a},
        {L"/a/b", S_OK, &b},
        {L"A/C", S_OK, &c},
        {L"/", E_FILE_NOT_FOUND, nullptr},
        {L"a/", E_FILE_NOT_FOUND, nullptr},
        {L"a//b", E_FILE_NOT_FOUND, nullptr},
        {L"//a", E_FILE_NOT_FOUND, nullptr},
        {L"a/x", E_FILE_NOT_FOUND, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "path \"" << k.path << "\"");
        // Preset to 0xEE so a call that writes nothing shows; ids are checked only for cases that
        // give one.
        GUID id = IdOf(0xEE);
        // Empty path: S_FALSE with the root id. One leading slash is allowed, two are not; a
        // trailing slash, a doubled slash or a lone "/" fails; letter case is ignored ("A/C" finds
        // c).
        EXPECT_EQ(cat->ResolvePath(k.path, &id), k.expected);
        if (k.id != nullptr) {
            EXPECT_EQ(memcmp(&id, k.id, 16), 0);
        }
    }
    // Moving c to the root and deleting b leave a without subfolders.
    ASSERT_EQ(cat->MoveEntry(&c, &kRoot, L"c2"), S_OK);
    ASSERT_EQ(cat->DeleteEntry(&b), S_OK);
    // Move and delete both update the count: 2 - 1 - 1 = 0.
    EXPECT_EQ(SubfolderCount(cat.get(), a), 0u);
    GUID id;
    EXPECT_EQ(cat->ResolvePath(L"c2", &id), S_OK);
    EXPECT_EQ(cat->ResolvePath(L"a/c", &id), E_FILE_NOT_FOUND);
    // A read-only container refuses changes.
    cat.owner.readOnly = TRUE;
    // Every change is checked against the owner's read-only flag before anything else.
    EXPECT_EQ(cat->DeleteEntry(&a), E_DENIED);
    EXPECT_EQ(cat->MoveEntry(&a, nullptr, L"z"), E_DENIED);
    EXPECT_EQ(cat->CreateEntry(L"n", &kRoot, TRUE, nullptr, nullptr, nullptr, nullptr, TRUE,
                               nullptr, nullptr),
              E_DENIED);
}

TEST(Catalogue, ListsByKindAndParent) {
    Catalogue cat;
    // A key is needed because files are created.
    cat.LoadKey(Bytes(16, 1), Bytes(16, 2));
    GUID folder, id;
    ASSERT_EQ(cat->CreateEntry(L"f", &kRoot, TRUE, nullptr, nullptr, nullptr, nullptr, TRUE,
                               &folder, nullptr),
              S_OK);
    ASSERT_EQ(cat->CreateEntry(L"1", &folder, FALSE, nullptr, nullptr, nullptr, nullptr, TRUE, &id,
                               nullptr),
              S_OK);
    ASSERT_EQ(cat->CreateEntry(L"2", &kRoot, FALSE, nullptr, nullptr, nullptr, nullptr, TRUE, &id,
                               nullptr),
              S_OK);
    struct Case {
        uint32_t kinds;
        const GUID* parent;
        uint32_t count;
    } cases[] = {{0x11, nullptr, 3}, {0x01, nullptr, 1}, {0x10, nullptr, 2},
                 {0x00, nullptr, 0}, {0x11, &kRoot, 2},  {0x10, &folder, 1}};
    for (const Case& c : cases) {
        KfsEntryInfo* array = nullptr;
        // Preset to 99 to show an empty result writes zero; an empty result also gives a null
        // array.
        uint32_t count = 99;
        ASSERT_EQ(cat->ListEntries(c.kinds, c.parent, &array, &count), S_OK);
        EXPECT_EQ(count, c.count) << "kinds " << c.kinds;
        EXPECT_EQ(array == nullptr, c.count == 0);
        // Called with a null array and zero count as well, which the empty cases rely on.
        FreeKfsEntryInfoArray(array, count);
    }
}

// A folder's listing is its own entries after entries moved in and out,
// were deleted and replaced, and is the whole list's share of them, in the
// whole list's order (both lists come from one catalogue).
TEST(Catalogue, AFoldersListIsItsShareOfTheWholeList) {
    Catalogue cat;
    cat.LoadKey(Bytes(16, 1), Bytes(16, 2));
    GUID folders[3];
    // Folders named "0", "1" and "2" under the root.
    for (int f = 0; f < 3; ++f)
        ASSERT_EQ(cat->CreateEntry(std::to_wstring(f).c_str(), &kRoot, TRUE, nullptr, nullptr,
                                   nullptr, nullptr, TRUE, &folders[f], nullptr),
                  S_OK);
    std::vector<GUID> files;
    for (int i = 0; i < 30; ++i) {
        GUID id;
        // File i goes into folder i % 3, ten files per folder.
        ASSERT_EQ(cat->CreateEntry((L"n" + std::to_wstring(i)).c_str(), &folders[i % 3], FALSE,
                                   nullptr, nullptr, nullptr, nullptr, TRUE, &id, nullptr),
                  S_OK);
        files.push_back(id);
    }
    // Out of the first folder into the second, into the root, and gone.
    for (int i = 0; i < 30; i += 3)
        ASSERT_EQ(cat->MoveEntry(&files[i], &folders[1], (L"m" + std::to_wstring(i)).c_str()),
                  S_OK);
    // files[1] was in folder 1, which now holds 19; the root gains one file.
    ASSERT_EQ(cat->MoveEntry(&files[1], &kRoot, nullptr), S_OK);
    // files[2] was in folder 2, leaving 9.
    ASSERT_EQ(cat->DeleteEntry(&files[2]), S_OK);
    // Folder 2 and its files become a child of folder 0.
    ASSERT_EQ(cat->MoveEntry(&folders[2], &folders[0], nullptr), S_OK);

    KfsEntryInfo* all = nullptr;
    uint32_t allCount = 0;
    ASSERT_EQ(cat->ListEntries(kKfsListFolders | kKfsListFiles, nullptr, &all, &allCount), S_OK);
    const GUID* parents[] = {&kRoot, &folders[0], &folders[1], &folders[2]};
    // Root: folders 0 and 1 plus file n1 = 3; folder 0: folder 2 = 1; folder 1: 20 - 1 = 19;
    // folder 2: 10 - 1 = 9; the whole list holds 3 + 29 = 32 entries.
    const uint32_t expected[] = {3, 1, 19, 9};
    for (int p = 0; p < 4; ++p) {
        SCOPED_TRACE(p);
        std::vector<std::wstring> want;
        // Filtering the whole list keeps its order, so comparing vectors checks both membership
        // and order.
        for (uint32_t i = 0; i < allCount; ++i)
            if (memcmp(&all[i].parentId, parents[p], sizeof(GUID)) == 0)
                want.push_back(all[i].storedName);
        KfsEntryInfo* list = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(cat->ListEntries(kKfsListFolders | kKfsListFiles, parents[p], &list, &count),
                  S_OK);
        std::vector<std::wstring> got;
        for (uint32_t i = 0; i < count; ++i)
            got.push_back(list[i].storedName);
        FreeKfsEntryInfoArray(list, count);
        EXPECT_EQ(got, want);
        EXPECT_EQ(count, expected[p]);
    }
    FreeKfsEntryInfoArray(all, allCount);
}

// ---- Masked names ----

std::string OpensslDecipher(const Bytes& key, const Bytes& vector, const Bytes& cipher) {
    // AES-128 CBC over whole blocks; a partial last block is XORed with the
    // encipherment of the last whole ciphertext block (or of the vector),
    // which is CFB over that one block.
    vyntest::TempDir dir;
    // Rounded down to whole blocks: 52 bytes give 48 and a 4-byte tail, 18 give 16 and 2, and 10
    // give no whole block.
    size_t whole = cipher.size() / 16 * 16;
    std::string out;
    if (whole != 0) {
        std::string path = dir.write("cbc", std::string(cipher.begin(), cipher.begin() + whole));
        // -nopad because the CBC part is whole blocks with no padding added.
        vyntest::ProcessResult r =
            vyntest::RunProgram({"openssl", "enc", "-d", "-aes-128-cbc", "-nopad", "-K",
                                 vyntest::Hex(key), "-iv", vyntest::Hex(vector), "-in", path});
        EXPECT_EQ(r.exitCode, 0);
        out += r.output;
    }
    if (whole != cipher.size()) {
        // The tail's vector is the last whole ciphertext block, bytes 32 to 47 for a 52-byte name,
        // or the vector itself when the name is shorter than a block.
        Bytes iv = whole != 0 ? Bytes(cipher.begin() + whole - 16, cipher.begin() + whole) : vector;
        std::string path = dir.write("tail", std::string(cipher.begin() + whole, cipher.end()));
        vyntest::ProcessResult r =
            vyntest::RunProgram({"openssl", "enc", "-d", "-aes-128-cfb", "-K", vyntest::Hex(key),
                                 "-iv", vyntest::Hex(iv), "-in", path});
        EXPECT_EQ(r.exitCode, 0);
        out += r.output;
    }
    return out;
}

// Two bytes per character, low byte first; this matches UTF-16 only for characters below 0x10000,
// which holds for the names used here.
std::string Utf16Le(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

TEST(Catalogue, MaskedNamesDecipherWithOpenssl) {
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is missing";
    const Bytes key = vyntest::Unhex("000102030405060708090a0b0c0d0e0f");
    const Bytes vectorBytes = vyntest::Unhex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
    Catalogue cat;
    // These vector bytes become the key object's byte field, from which each entry's vector is
    // derived below.
    cat.LoadKey(key, vectorBytes);
    cat->SetMaskNames(TRUE);
    // Names shorter than a block, of whole blocks and with a tail.
    const std::wstring names[] = {L"a.pdf", L"exactly-8", L"Quarterly report 2026.xlsx"};
    for (const std::wstring& name : names) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        GUID id;
        ASSERT_EQ(cat->CreateEntry(name.c_str(), &kRoot, FALSE, nullptr, nullptr, nullptr, nullptr,
                                   TRUE, &id, nullptr),
                  S_OK);
        KfsEntryInfo info;
        ASSERT_EQ(cat->GetEntryInfo(&id, &info), S_OK);
        Bytes cipher = vyntest::BytesOf(info.encipheredName);
        FreeKfsEntryInfo(&info);
        // The enciphered name is exactly the UTF-16 length, 2 bytes per character, so no padding
        // is added.
        EXPECT_EQ(cipher.size(), name.size() * 2);
        // The vector is the key's vector XOR the entry id, so equal names under different ids
        // encipher differently.
        Bytes vector = vectorBytes;
        for (int i = 0; i < 16; ++i)
            vector[i] ^= reinterpret_cast<const uint8_t*>(&id)[i];
        // Hex on both sides so a mismatch prints readably.
        EXPECT_EQ(vyntest::Hex(OpensslDecipher(key, vector, cipher)), vyntest::Hex(Utf16Le(name)));
    }
}

TEST(Catalogue, FakeNamesAndMaskedRename) {
    Catalogue cat;
    cat.LoadKey(Bytes(16, 5), Bytes(16, 6));
    // From here on new entries get fake stored names, and their real names are enciphered.
    cat->SetMaskNames(TRUE);
    GUID first, second, third;
    ASSERT_EQ(cat->CreateEntry(L"report.pdf", &kRoot, FALSE, nullptr, nullptr, nullptr, nullptr,
                               TRUE, &first, nullptr),
              S_OK);
    ASSERT_EQ(cat->CreateEntry(L"other.pdf", &kRoot, FALSE, nullptr, nullptr, nullptr, nullptr,
                               TRUE, &second, nullptr),
              S_OK);
    // Fake names come from a counter: "report.pdf" gets number 1 and "other.pdf" number 2, both
    // keeping the plain name's extension.
    const std::wstring fake1 = NameOf(cat.get(), first);
    const std::wstring fake2 = NameOf(cat.get(), second);
    ASSERT_GT(fake1.size(), 5u);
    // The stored name minus "1.pdf" (5 characters) is the common base.
    const std::wstring base = fake1.substr(0, fake1.size() - 5);
    EXPECT_EQ(fake1, base + L"1.pdf");
    EXPECT_EQ(fake2, base + L"2.pdf");
    EXPECT_EQ(NameOf(cat.get(), first, true), L"report.pdf");
    cat->SetNoExtensionForFakeNames(TRUE);
    ASSERT_EQ(cat->CreateEntry(L"third.pdf", &kRoot, FALSE, nullptr, nullptr, nullptr, nullptr,
                               TRUE, &third, nullptr),
              S_OK);
    // Numbers are counted per name form: base + "1" is free although base + "1.pdf" is taken.
    EXPECT_EQ(NameOf(cat.get(), third), base + L"1");
    // A rename changes the plain and enciphered names only.
    KfsEntryInfo before, after;
    ASSERT_EQ(cat->GetEntryInfo(&first, &before), S_OK);
    // Renaming a masked file changes only the plain and enciphered names, so the stored fake name
    // stays the same.
    ASSERT_EQ(cat->MoveEntry(&first, nullptr, L"renamed.doc"), S_OK);
    ASSERT_EQ(cat->GetEntryInfo(&first, &after), S_OK);
    EXPECT_EQ(std::wstring(after.storedName), fake1);
    EXPECT_NE(vyntest::BytesOf(after.encipheredName), vyntest::BytesOf(before.encipheredName));
    FreeKfsEntryInfo(&before);
    FreeKfsEntryInfo(&after);
    GUID found;
    // Lookup goes by the plain name, ignoring case, and the old plain name is gone.
    EXPECT_EQ(cat->FindChild(L"RENAMED.doc", &kRoot, &found), S_OK);
    EXPECT_EQ(cat->FindChild(L"report.pdf", &kRoot, &found), E_FILE_NOT_FOUND);
    // Fake numbers freed by a deletion are taken again.
    ASSERT_EQ(cat->DeleteEntry(&second), S_OK);
    cat->SetNoExtensionForFakeNames(FALSE);
    GUID fourth;
    ASSERT_EQ(cat->CreateEntry(L"x.pdf", &kRoot, FALSE, nullptr, nullptr, nullptr, nullptr, TRUE,
                               &fourth, nullptr),
              S_OK);
    // Deleting "other.pdf" freed number 2 with the .pdf extension, so the next .pdf file takes it
    // again.
    EXPECT_EQ(NameOf(cat.get(), fourth), base + L"2.pdf");

    // Saved and read back: with the key the names come back, without it only
    // the fake names show, and files cannot be created.
    for (uint32_t i = 0; i < 3; ++i) {
        GUID id;
        const GUID* ids[] = {&first, &third, &fourth};
        id = *ids[i];
        CountedString tag = CountedStringAllocBytes("seal", 4);
        // A 32-byte MAC key in a service handle, released right after use.
        const KEY_HANDLE macKey = cat.service()->ImportMacKey(Bytes(32, 9));
        // The same tag is passed for both seal slots, giving each remaining file both tags before
        // saving.
        ASSERT_EQ(cat->SetEntrySealTags(&id, macKey, tag, tag), S_OK);
        static_cast<IVQCA*>(cat.service())->ReleaseKey(macKey);
        CountedStringFree(tag);
    }
    const Bytes blob = Save(cat.get());
    Catalogue keyed;
    // Same key and vector as the writer, so the enciphered names can be read back.
    keyed.LoadKey(Bytes(16, 5), Bytes(16, 6));
    ASSERT_EQ(Load(keyed.get(), blob), S_OK);
    // The mask flag is restored from the record.
    EXPECT_TRUE(keyed->GetMaskNames());
    EXPECT_EQ(keyed->FindChild(L"renamed.DOC", &kRoot, &found), S_OK);
    EXPECT_EQ(memcmp(&found, &first, 16), 0);
    EXPECT_EQ(NameOf(keyed.get(), fourth, true), L"x.pdf");
    // Without a key the enciphered names cannot be read: only fake names resolve, and the plain
    // name falls back to the fake one.
    Catalogue bare;
    ASSERT_EQ(Load(bare.get(), blob), S_OK);
    EXPECT_EQ(bare->FindChild(L"renamed.doc", &kRoot, &found), E_FILE_NOT_FOUND);
    EXPECT_EQ(bare->FindChild(fake1.c_str(), &kRoot, &found), S_OK);
    EXPECT_EQ(NameOf(bare.get(), first, true), fake1);
    // With no key, creating a folder fails with E_VQ_CRYPTO_KEY_INVALID and creating a file with
    // E_DENIED.
    EXPECT_EQ(bare->CreateEntry(L"y", &kRoot, TRUE, nullptr, nullptr, nullptr, nullptr, TRUE,
                                nullptr, nullptr),
              E_VQ_CRYPTO_KEY_INVALID);
    EXPECT_EQ(bare->CreateEntry(L"y", &kRoot, FALSE, nullptr, nullptr, nullptr, nullptr, TRUE,
                                nullptr, nullptr),
              E_DENIED);
}

// Masked items answer to the names they show, never to the fake names made
// from a counter ("File1.txt"): a user's "file1.txt" is no such item. Fake
// names stay unique within a folder, also for an item moved into a folder
// where its fake name is taken.
TEST(Catalogue, MaskedItemsAnswerOnlyToTheNamesTheyShow) {
    Catalogue cat;
    cat.LoadKey(Bytes(16, 5), Bytes(16, 6));
    cat->SetMaskNames(TRUE);
    auto create = [&](const std::wstring& name, const GUID& parent, BOOL folder, GUID* id) {
        return cat->CreateEntry(name.c_str(), &parent, folder, nullptr, nullptr, nullptr, nullptr,
                                TRUE, id, nullptr);
    };
    GUID probe;
    ASSERT_EQ(create(L"probe.txt", kRoot, FALSE, &probe), S_OK);
    const std::wstring fake = NameOf(cat.get(), probe);
    ASSERT_GT(fake.size(), 5u);
    // The probe is deleted below so its fake number is free again for the sets.
    const std::wstring base = fake.substr(0, fake.size() - 5); // "File"
    std::wstring lower = base;
    for (wchar_t& c : lower)
        c = static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
    ASSERT_EQ(cat->DeleteEntry(&probe), S_OK);

    // Each set fills its own folder with plain names that look like fake names in various letter
    // cases, mixed with ordinary names, so each plain name may collide with some item's fake name.
    const std::vector<std::vector<std::wstring>> sets = {
        {lower + L"0.txt", lower + L"1.txt"},
        {base + L"1.txt", lower + L"0.txt", base + L"2.txt"},
        {lower + L"0.bin", lower + L"1.bin", lower + L"2.bin", lower + L"3.bin"},
        {L"a.txt", base + L"1.txt", L"b.txt"},
    };
    std::vector<GUID> folders;
    for (size_t s = 0; s < sets.size(); ++s) {
        SCOPED_TRACE(s);
        GUID folder;
        ASSERT_EQ(create(L"set" + std::to_wstring(s), kRoot, TRUE, &folder), S_OK);
        folders.push_back(folder);
        std::vector<GUID> ids(sets[s].size());
        for (size_t i = 0; i < sets[s].size(); ++i)
            ASSERT_EQ(create(sets[s][i], folder, FALSE, &ids[i]), S_OK) << i;
        std::set<std::wstring> stored;
        for (size_t i = 0; i < sets[s].size(); ++i) {
            GUID found;
            // Each item is found by the exact name it shows and returns its own id, never an item
            // whose fake name matches.
            ASSERT_EQ(cat->FindChild(sets[s][i].c_str(), &folder, &found), S_OK) << i;
            EXPECT_EQ(memcmp(&found, &ids[i], 16), 0) << i;
            EXPECT_EQ(NameOf(cat.get(), ids[i], true), sets[s][i]);
            std::wstring name = NameOf(cat.get(), ids[i]);
            for (wchar_t& c : name)
                c = static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
            // Stored names within a folder are unique even when case is ignored.
            EXPECT_TRUE(stored.insert(name).second) << i;
        }
        // The same name in other letters is the same item.
        std::wstring upper = sets[s][0];
        for (wchar_t& c : upper)
            c = static_cast<wchar_t>(towupper(static_cast<wint_t>(c)));
        // The first name in capitals clashes with the item that shows it.
        EXPECT_EQ(create(upper, folder, FALSE, nullptr), E_EXISTS);
    }

    // Moved into a folder where its fake name is taken: a fake name of its own.
    GUID moving;
    ASSERT_EQ(cat->FindChild((lower + L"0.txt").c_str(), &folders[0], &moving), S_OK);
    // lower + "0.txt" moves from set 0 into set 3, which shows a.txt, base + "1.txt" and b.txt.
    ASSERT_EQ(cat->MoveEntry(&moving, &folders[3], nullptr), S_OK);
    GUID found;
    ASSERT_EQ(cat->FindChild((lower + L"0.txt").c_str(), &folders[3], &found), S_OK);
    EXPECT_EQ(memcmp(&found, &moving, 16), 0);
    KfsEntryInfo* list = nullptr;
    uint32_t count = 0;
    // Set 3 now has four files, and their stored names must still differ when case is ignored.
    ASSERT_EQ(cat->ListEntries(kKfsListFiles, &folders[3], &list, &count), S_OK);
    EXPECT_EQ(count, 4u);
    std::set<std::wstring> stored;
    for (uint32_t i = 0; i < count; ++i) {
        std::wstring name = list[i].storedName;
        for (wchar_t& c : name)
            c = static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
        EXPECT_TRUE(stored.insert(name).second) << i;
    }
    FreeKfsEntryInfoArray(list, count);
    // A move onto a name the target folder shows is refused.
    ASSERT_EQ(cat->FindChild((lower + L"1.txt").c_str(), &folders[0], &moving), S_OK);
    // Set 1 shows base + "1.txt", which equals lower + "1.txt" when case is ignored, so the move
    // is refused.
    EXPECT_EQ(cat->MoveEntry(&moving, &folders[1], nullptr), E_EXISTS);
}

// ---- Seal tags ----

TEST(Catalogue, EntrySealTagsAreHmacsOverIdAndSeal) {
    Catalogue cat;
    // A key is needed because files are created.
    cat.LoadKey(Bytes(16, 1), Bytes(16, 2));
    GUID file, empty;
    uint64_t size = 100;
    ASSERT_EQ(cat->CreateEntry(L"f", &kRoot, FALSE, &size, nullptr, nullptr, nullptr, TRUE, &file,
                               nullptr),
              S_OK);
    ASSERT_EQ(cat->CreateEntry(L"e", &kRoot, FALSE, nullptr, nullptr, nullptr, nullptr, TRUE,
                               &empty, nullptr),
              S_OK);
    // Without seal tags the non-empty file cannot be saved.
    Save(cat.get(), E_INTERNAL);
    // The raw MAC key bytes are kept so Python can compute the same HMAC.
    const Bytes macKeyBytes(32, 0x3C);
    const KEY_HANDLE macKey = cat.service()->ImportMacKey(macKeyBytes);
    CountedString seal1 = CountedStringAllocBytes("first seal", 10);
    CountedString seal2 = CountedStringAllocBytes("second", 6);
    // The second tag is missing, so the call fails with E_INTERNAL.
    EXPECT_EQ(cat->SetEntrySealTags(&file, macKey, seal1, nullptr), E_INTERNAL);
    ASSERT_EQ(cat->SetEntrySealTags(&file, macKey, seal1, seal2), S_OK);
    // The empty file gets tags too.
    ASSERT_EQ(cat->SetEntrySealTags(&empty, macKey, seal1, seal2), S_OK);
    static_cast<IVQCA*>(cat.service())->ReleaseKey(macKey);
    CountedString tag1 = nullptr, tag2 = nullptr;
    ASSERT_EQ(cat->GetEntrySealTags(&file, &tag1, &tag2), S_OK);
    // Runs only when the configured Python can be executed; otherwise the tags are not compared.
    if (access(vyntest::kPython, X_OK) == 0) {
        // HMAC-SHA256 keyed with macKeyBytes over the 16 id bytes followed by the seal; data is a
        // Python bytes literal.
        auto hmac = [&](const std::string& data) {
            std::string script =
                "import hmac,hashlib,sys; sys.stdout.write(hmac.new(bytes.fromhex('" +
                vyntest::Hex(macKeyBytes) + "'), bytes.fromhex('" + vyntest::Hex(BytesOfId(file)) +
                "') + " + data + ", hashlib.sha256).hexdigest())";
            return vyntest::RunProgram({vyntest::kPython, "-c", script}).output;
        };
        EXPECT_EQ(vyntest::Hex(vyntest::BytesOf(tag1)), hmac("b'first seal'"));
        EXPECT_EQ(vyntest::Hex(vyntest::BytesOf(tag2)), hmac("b'second'"));
    }
    CountedStringFree(tag1);
    CountedStringFree(tag2);
    CountedStringFree(seal1);
    CountedStringFree(seal2);
    // With both files tagged the save now succeeds.
    Save(cat.get());
    // A file of size 0 may lack seal tag 2: re-encoded, it gets an empty tag 65.
    Catalogue other;
    other.LoadKey(Bytes(16, 1), Bytes(16, 2));
    // A size 0 file built without tag 65; the empty tag 65 appended next is then accepted at load.
    RecordBytes entry = EntryRecord(IdOf(4), L"zero", false, GUID{}, 2, false, 0);
    entry.bytes(65, {});
    const Bytes blob = Outer().nested(0x8011, entry).get();
    ASSERT_EQ(Load(other.get(), blob), S_OK);
    const GUID zero = IdOf(4);
    uint64_t t1 = 1, t2 = 2, t3 = 3;
    // Sets the times to the values the record already holds, 1, 2 and 3.
    ASSERT_EQ(other->SetEntryTimes(&zero, &t1, &t2, &t3), S_OK);
    // The saved record equals the input byte for byte, including the empty tag 65.
    EXPECT_EQ(Save(other.get()), blob);
}

// ---- Stream names ----

TEST(Catalogue, StreamNames) {
    GUID id;
    // A GUID whose first field reads 0x12345678 in little-endian order.
    const uint8_t bytes[16] = {0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0x78, 0x56,
                               0x9A, 0xBC, 0xDE, 0xF0, 0x01, 0x23, 0x45, 0x67};
    memcpy(&id, bytes, 16);
    WCHAR* name = nullptr;
    ASSERT_EQ(FormatStreamName(&id, &name), S_OK);
    // First eight digits from the first four bytes read as a little-endian number, two 4-digit
    // words the same way, then seven bytes in order; the last byte, 0x67, is dropped, 30 digits in
    // all.
    EXPECT_EQ(std::wstring(name), L"1234567812345678"
                                  L"9ABCDEF0012345");
    GUID back;
    ASSERT_EQ(ParseStreamName(name, &back), S_OK);
    free(name);
    uint8_t expected[16];
    memcpy(expected, bytes, 16);
    // Parsing cannot restore the dropped byte, so it comes back as zero.
    expected[15] = 0;
    EXPECT_EQ(memcmp(&back, expected, 16), 0);
    // Lowercase hex digits are accepted.
    EXPECT_EQ(ParseStreamName(L"123456781234567890abcdef001234", &back), S_OK);
    // Refused: empty, 28 digits, a non-hex character in the last place, and a name that is not hex
    // at all.
    const wchar_t* bad[] = {L"", L"12345678123456789ABCDEF00123",
                            (L"123456781234567"
                             L"89ABCDEF001234X"),
                            L"12345678123456789ABCDEF001234G", L"~vyn"};
    for (const wchar_t* text : bad)
        EXPECT_EQ(ParseStreamName(text, &back), E_INVALIDARG) << "\"" << text << "\"";
}

// ---- Repair on a real compound file ----

std::wstring Wide(const std::string& text) {
    // Widens byte by byte, which is correct only for ASCII paths such as these temporary ones.
    return std::wstring(text.begin(), text.end());
}

std::wstring StreamNameOf(const GUID& id) {
    WCHAR* name = nullptr;
    EXPECT_EQ(FormatStreamName(&id, &name), S_OK);
    std::wstring out = name;
    free(name);
    return out;
}

// Four bytes of content; STGM_CREATE replaces a stream of the same name.
void PutStream(IStorage* root, const std::wstring& name) {
    ComRef<IStream> stream;
    ASSERT_EQ(root->CreateStream(name.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE,
                                 0, 0, stream.put()),
              S_OK);
    DWORD written = 0;
    ASSERT_EQ(stream->Write("data", 4, &written), S_OK);
}

// Top-level names only; each name is freed with free once copied.
std::set<std::wstring> Elements(IStorage* root) {
    std::set<std::wstring> names;
    ComRef<IEnumSTATSTG> elements;
    EXPECT_EQ(root->EnumElements(0, nullptr, 0, elements.put()), S_OK);
    STATSTG stat;
    DWORD fetched = 0;
    while (elements->Next(1, &stat, &fetched) == S_OK && fetched == 1) {
        names.insert(stat.pwcsName);
        free(stat.pwcsName);
    }
    return names;
}

TEST(Catalogue, RepairDropsOnlyMissingStreamsAndSparesUnknownOnes) {
    // Files 1 (stream), 2 (no stream), 3 (stream held open elsewhere), a
    // folder 4; streams of no entry: 9, a container element and a
    // property-set stream.
    const GUID withStream = IdOf(1), missing = IdOf(2), busy = IdOf(3), folder = IdOf(4),
               orphan = IdOf(9), unsafe = IdOf(0x0A);
    // withUnsafe adds an entry named "../escape", which loading skips, so that run reads the
    // record only in part.
    auto record = [&](bool withUnsafe) {
        RecordBytes outer = Outer();
        outer.nested(0x8011, EntryRecord(withStream, L"one", false, folder));
        outer.nested(0x8011, EntryRecord(missing, L"two", false));
        outer.nested(0x8011, EntryRecord(busy, L"three", false));
        outer.nested(0x8011, EntryRecord(folder, L"dir", true));
        if (withUnsafe)
            outer.nested(0x8011, EntryRecord(unsafe, L"../escape", false));
        return outer.get();
    };
    for (bool withUnsafe : {false, true}) {
        SCOPED_TRACE(withUnsafe ? "after a read that skipped an entry" : "clean read");
        cftest::CheckedTempDir dir;
        ComRef<IStorage> root;
        ASSERT_EQ(
            CreateCompoundFile(Wide(dir.file("c.vyn")).c_str(), 0x04, IID_IStorage, root.put()),
            S_OK);
        // Streams for entries 1 and 3, for 9, which has no entry, and for the unsafe entry; entry
        // 2 gets none, and folder 4 needs none.
        for (const GUID* id : {&withStream, &busy, &orphan, &unsafe})
            PutStream(root.p, StreamNameOf(*id));
        // Two names that are not stream names of entries, like "~vyn" and other non-hex text in
        // StreamNames.
        PutStream(root.p, L"~vynSeal");
        PutStream(root.p, std::wstring(1, 0x0005) + L"Props");
        // A stream that exists but cannot be opened now.
        ComRef<IStream> held;
        // Held open exclusively so the repair cannot open it.
        ASSERT_EQ(root->OpenStream(StreamNameOf(busy).c_str(), nullptr,
                                   STGM_READ | STGM_SHARE_EXCLUSIVE, 0, held.put()),
                  S_OK);
        ComRef<IStream> again;
        HRESULT second = root->OpenStream(StreamNameOf(busy).c_str(), nullptr,
                                          STGM_READ | STGM_SHARE_EXCLUSIVE, 0, again.put());
        // The repair must tell "not found" from "failed otherwise"; this proves the storage
        // reports the busy stream as the latter.
        ASSERT_TRUE(FAILED(second) && second != STG_E_FILENOTFOUND)
            << "a second exclusive open must fail otherwise than not found: " << std::hex << second;

        Catalogue cat;
        BOOL rewrite = FALSE;
        // Repair runs because a root is passed.
        ASSERT_EQ(Load(cat.get(), record(withUnsafe), root.p, &rewrite), S_OK);
        EXPECT_TRUE(rewrite) << "an entry was dropped";
        uint32_t count = 0;
        cat->GetEntryCount(&count);
        // Three remain: "one", "three" and "dir"; "two" had no stream, and "../escape" was skipped
        // as unsafe.
        EXPECT_EQ(count, 3u);
        GUID id;
        EXPECT_EQ(cat->ResolvePath(L"two", &id), E_FILE_NOT_FOUND);
        // A stream that exists but cannot be opened keeps its entry.
        EXPECT_EQ(cat->ResolvePath(L"three", &id), S_OK) << "kept: its stream was only busy";
        EXPECT_EQ(cat->ResolvePath(L"dir/one", &id), S_OK);
        // "dir" holds only a file, so it has no subfolders.
        EXPECT_EQ(SubfolderCount(cat.get(), folder), 0u);
        // Releasing through p and clearing it ends the exclusive open before the root is listed.
        held.p->Release();
        held.p = nullptr;
        const std::set<std::wstring> names = Elements(root.p);
        EXPECT_EQ(names.count(StreamNameOf(withStream)), 1u);
        EXPECT_EQ(names.count(StreamNameOf(busy)), 1u);
        EXPECT_EQ(names.count(L"~vynSeal"), 1u);
        EXPECT_EQ(names.count(std::wstring(1, 0x0005) + L"Props"), 1u);
        // Streams of no entry go only when every entry was read.
        EXPECT_EQ(names.count(StreamNameOf(orphan)), withUnsafe ? 1u : 0u);
        EXPECT_EQ(names.count(StreamNameOf(unsafe)), withUnsafe ? 1u : 0u);
    }
}

TEST(Catalogue, RepairKeepsStreamsOfIdsWithANonZeroLastByte) {
    cftest::CheckedTempDir dir;
    ComRef<IStorage> root;
    ASSERT_EQ(CreateCompoundFile(Wide(dir.file("c.vyn")).c_str(), 0x04, IID_IStorage, root.put()),
              S_OK);
    // Its stream name carries only 15 bytes, so it is the name IdOf(1) would get.
    const GUID id = IdOf(1, 0x5A);
    PutStream(root.p, StreamNameOf(id));
    Catalogue cat;
    // Starts TRUE so the check shows Load writes FALSE.
    BOOL rewrite = TRUE;
    ASSERT_EQ(Load(cat.get(), Outer().nested(0x8011, EntryRecord(id, L"f", false)).get(), root.p,
                   &rewrite),
              S_OK);
    // Nothing was dropped, so no rewrite is asked for.
    EXPECT_FALSE(rewrite);
    EXPECT_EQ(Elements(root.p).count(StreamNameOf(id)), 1u);
}

// ---- The entry limit ----

TEST(Catalogue, CreationStopsAtTheRecordLimitSoSavesStillWork) {
    Catalogue cat;
    GUID id;
    // Fills the catalogue to exactly kCatalogMaxEntries.
    for (uint32_t i = 0; i < kCatalogMaxEntries; ++i) {
        std::wstring name = L"n" + std::to_wstring(i);
        ASSERT_EQ(cat->CreateEntry(name.c_str(), &kRoot, TRUE, nullptr, nullptr, nullptr, nullptr,
                                   TRUE, &id, nullptr),
                  S_OK);
    }
    EXPECT_EQ(cat->CreateEntry(L"one more", &kRoot, TRUE, nullptr, nullptr, nullptr, nullptr, TRUE,
                               nullptr, nullptr),
              E_VQ_RECORD_TOO_MANY);
    // Replacing an entry does not add one.
    EXPECT_EQ(cat->CreateEntry(L"n7", &kRoot, TRUE, nullptr, nullptr, nullptr, nullptr, FALSE,
                               nullptr, nullptr),
              S_FALSE);
    // The full catalogue still saves, and loading the save gives back the same count.
    const Bytes blob = Save(cat.get());
    Catalogue back;
    ASSERT_EQ(Load(back.get(), blob), S_OK);
    uint32_t count = 0;
    back->GetEntryCount(&count);
    EXPECT_EQ(count, kCatalogMaxEntries);
}

// ---- The crypto service ----

TEST(Catalogue, SealTagsThroughTheCryptoService) {
    // A real crypto service; status() reports whether it started.
    vyntest::CryptoService service;
    ASSERT_EQ(service.status(), S_OK);
    // The seventh interface carries MAC key generation.
    IVQCA7* seventh = service.As<IVQCA7>(IID_IVQCA7);
    ASSERT_NE(seventh, nullptr);
    KEY_HANDLE macKey = 0;
    const GUID keyId = IdOf(0x42);
    // A 32-byte MAC key, passing the key id's bytes.
    ASSERT_EQ(seventh->GenerateMacKey(0, 32, reinterpret_cast<const uint8_t*>(&keyId), &macKey),
              S_OK);
    CountedString tag = nullptr;
    // 3 is the hash type that every accepted catalogue in RefusedAndAcceptedRecords reports.
    const HRESULT hr = ComputeEntrySealTag(service.get(), &keyId, macKey, 3,
                                           reinterpret_cast<const BYTE*>("x"), 1, &tag);
    // The key is released before the result is checked, so a failed assertion does not leave it
    // held.
    service->ReleaseKey(macKey);
    ASSERT_EQ(hr, S_OK);
    // A 32-byte tag, the SHA-256 output size, like the tags checked against Python.
    EXPECT_EQ(CountedStringByteLen(tag), 32u);
    CountedStringFree(tag);
}

} // namespace
