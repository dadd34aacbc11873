// The container handle API on the real crypto service: a container's life
// from creation to extraction, checked with olefile, gsf and 7z; the open
// flags and their statuses; the writes that replace items, the extraction and
// the reads that must never serve damaged data; closing that reports a failed
// commit; a create that replaces a file; the exported watermark; the one
// save of the random seed state per batch.
#include <QImage>

#include <dirent.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "access/accessops.h"
#include "access/encfile.h"
#include "config/appsettings.h"
#include "config/product.h"
#include "config/registry.h"
#include "config/settings.h"
#include "container/kfsapi.h"
#include "container/kfsstatus.h"
#include "crypto/servicerecords.h"
#include "cryptoservice/cryptoservice.h"
#include "personal/PasswordRules.h"
#include "runtime/fileutil.h"
#include "storage/compoundfile.h"
#include "tests/container/container_fixture.h"
#include "tests/support/background_process.h"
#include "tests/support/private_hives.h"
#include "tests/support/scopedenv.h"

namespace containertest {
namespace {

long long FileSize(const std::string& path) {
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

CountedString Blob(const Bytes& bytes) {
    return CountedStringAllocBytes(bytes.data(), bytes.size());
}

std::vector<std::string> DirNames(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return names;
    while (dirent* entry = readdir(dir))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
            names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

struct Calls {
    std::vector<std::pair<uint64_t, uint64_t>> seen; // (total, done)
    int failAt = -1;                                 // the call that answers a failure
    static HRESULT Progress(void* context, uint64_t total, uint64_t done) {
        auto* calls = static_cast<Calls*>(context);
        calls->seen.push_back({total, done});
        if (calls->failAt >= 0 && static_cast<int>(calls->seen.size()) - 1 == calls->failAt)
            return static_cast<HRESULT>(0x800704C7); // cancelled
        return S_OK;
    }
};

class ApiTest : public PasswordContainerTest {
protected:
    ContainerHandle Create(const std::string& path) {
        ContainerHandle handle = nullptr;
        EXPECT_EQ(CreateContainerHandle(W(path).c_str(), 0, nullptr, &handle), S_OK);
        return handle;
    }
    ContainerHandle Open(const std::string& path, const WCHAR* login = kLogin,
                         const WCHAR* password = kPassword) {
        ContainerHandle handle = nullptr;
        EXPECT_EQ(OpenContainerHandle(W(path).c_str(), kOpenWithPassword, login, password, nullptr,
                                      nullptr, &handle),
                  S_OK);
        return handle;
    }
    static void Put(ContainerHandle handle, const std::wstring& name, const Bytes& data,
                    uint32_t flags = 0) {
        CountedString blob = Blob(data);
        EXPECT_EQ(WriteContainerFileFromMemory(handle, blob, name.c_str(), flags, nullptr, nullptr),
                  S_OK);
        CountedStringFree(blob);
    }
    static Bytes Get(ContainerHandle handle, const std::wstring& name, HRESULT expected = S_OK) {
        CountedString data = nullptr;
        EXPECT_EQ(ReadContainerFileToMemory(handle, name.c_str(), &data, 0, nullptr, nullptr),
                  expected);
        Bytes out = data != nullptr ? vyntest::BytesOf(data) : Bytes();
        if (expected != S_OK) {
            EXPECT_EQ(data, nullptr);
        }
        CountedStringFree(data);
        return out;
    }
    // The stored (enciphered) stream of an item, through the engine.
    static void ChangeStoredStream(ContainerHandle handle, const std::wstring& item,
                                   const std::function<void(IStream*)>& change) {
        ComRef<iKFSCat> cat;
        ASSERT_EQ(handle->container->GetCatalog(cat.put()), S_OK);
        GUID id = {};
        ASSERT_EQ(cat->ResolvePath(item.c_str(), &id), S_OK);
        WCHAR* name = nullptr;
        ASSERT_EQ(FormatStreamName(&id, &name), S_OK);
        IStorage* storage = nullptr;
        ASSERT_EQ(GetContainerStorage(handle, &storage), S_OK);
        ComRef<IStream> stream;
        ASSERT_EQ(storage->OpenStream(name, nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                                      stream.put()),
                  S_OK);
        free(name);
        change(stream.p);
        handle->container->SetModified(); // the close seals the storage again
    }

    // Opens as a user does who is told that the container fails its
    // integrity check and answers Yes: the container-open prompt gives the
    // password's key, and the question, asked in `window_`, is answered Yes.
    ContainerHandle OpenAfterYes(const std::string& path) {
        GUID login = {};
        EXPECT_EQ(ComputeNameGuid(kLogin, reinterpret_cast<uint8_t*>(&login)), S_OK);
        KEY_HANDLE key = 0;
        EXPECT_EQ(service_->OpenPasswordKey(kLogin, kPassword, 0, 0, nullptr, nullptr, 0,
                                            reinterpret_cast<const uint8_t*>(&login), &key),
                  S_OK);
        user_.promptResult = S_OK;
        user_.promptAccess = login;
        user_.promptKey = key;
        user_.boxes.clear();
        user_.answers = {kKfsAnswerYes};
        ContainerHandle handle = nullptr;
        EXPECT_EQ(OpenContainerHandle(W(path).c_str(), kOpenInteractive | kOpenPromptAllowed,
                                      nullptr, nullptr, window_, nullptr, &handle),
                  S_OK);
        EXPECT_EQ(user_.boxes.size(), 1u);
        if (!user_.boxes.empty()) {
            EXPECT_EQ(user_.boxes[0].type, kKfsBoxYesNoWarning);
        }
        return handle;
    }
    // The file offset of an item's first stored byte, as olefile follows the
    // allocation table to it.
    std::string StoredOffset(const std::string& path, const GUID& id) {
        WCHAR* name = nullptr;
        EXPECT_EQ(FormatStreamName(&id, &name), S_OK);
        const std::string stream = name != nullptr ? vyntest::Narrow(name) : "";
        free(name);
        auto r = vyntest::RunProgram({vyntest::kPython,
                                      vyntest::SourceDir() + "/tests/container/stored_stream.py",
                                      path, "offset", stream});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return r.output;
    }
    static GUID ItemId(ContainerHandle handle, const WCHAR* item) {
        ComRef<iKFSCat> cat;
        GUID id = {};
        EXPECT_EQ(handle->container->GetCatalog(cat.put()), S_OK);
        if (cat.p != nullptr) {
            EXPECT_EQ(cat->ResolvePath(item, &id), S_OK);
        }
        return id;
    }
    // Extracts an item to `target` and checks what the disk holds after it:
    // the data when served, nothing when refused.
    void ExpectExtract(ContainerHandle handle, const WCHAR* item, HRESULT expected,
                       const Bytes& data) {
        const std::string target = dir_.file("extracted.bin");
        RemoveFileIfExists(W(target).c_str());
        const auto before = DirNames(dir_.path());
        EXPECT_EQ(ExtractContainerFileToDisk(handle, item, W(target).c_str(), 0, nullptr, nullptr),
                  expected);
        if (expected == S_OK) {
            EXPECT_EQ(ReadFile(target), data);
            RemoveFileIfExists(W(target).c_str());
        } else {
            EXPECT_FALSE(IsExistingFile(W(target).c_str()));
        }
        EXPECT_EQ(DirNames(dir_.path()), before) << "a partial file was left";
    }

    HWND window_ = reinterpret_cast<HWND>(0x1234);
};

// Every function refuses the invalid handle; the three plain ones answer 0.
TEST_F(ApiTest, InvalidHandle) {
    const ContainerHandle bad = kInvalidContainerHandle;
    uint32_t count = 0;
    BOOL flag = 0;
    CountedString data = nullptr;
    ContainerFind* find = nullptr;
    ContainerFindData found;
    GUID id = {};
    const std::vector<std::function<HRESULT()>> calls = {
        [&] { return CloseContainerHandle(bad, nullptr, nullptr); },
        [&] { return CloseAndCompactContainer(bad, nullptr, nullptr); },
        [&] { return SealContainerHandle(bad, nullptr, nullptr); },
        [&] { return IsContainerModified(bad, &flag); },
        [&] { return GetContainerItemCount(bad, &count); },
        [&] { return FindFirstContainerItem(bad, L"*", &find, &found); },
        [&] { return CreateContainerFolder(bad, L"f"); },
        [&] { return DeleteContainerItem(bad, L"f"); },
        [&] { return WriteContainerFileFromMemory(bad, nullptr, L"f", 0, nullptr, nullptr); },
        [&] { return ReadContainerFileToMemory(bad, L"f", &data, 0, nullptr, nullptr); },
        [&] {
            return ExtractContainerFileToDisk(bad, L"f", L"/nonexistent/x", 1, nullptr, nullptr);
        },
        [&] { return AddContainerPasswordAccess(bad, L"a", L"b", nullptr); },
        [&] { return GetContainerId(bad, &id); },
        [&] { return PromptContainerUnlock(bad); },
    };
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i](), E_HANDLE) << "call " << i;
    EXPECT_EQ(IsContainerReadOnly(bad), FALSE);
    EXPECT_EQ(HasExtendedCtlFormat(bad), FALSE);
    EXPECT_EQ(GetContainerCtlVersion(bad), 0u);
}

// Opening: what each failure and each flag combination gives.
TEST_F(ApiTest, OpeningFlags) {
    const std::string path = dir_.file("box.vyn");
    ContainerHandle made = Create(path);
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(CloseContainerHandle(made, nullptr, nullptr), S_OK);
    WriteFile(dir_.file("empty.vyn"), {});

    struct Case {
        std::string file;
        uint32_t flags;
        const WCHAR *login, *password;
        HRESULT expected;
        bool locked;
        size_t prompts;
    } cases[] = {
        {"missing.vyn", kOpenWithPassword, kLogin, kPassword, E_FILE_NOT_FOUND, false, 0},
        {"empty.vyn", kOpenWithPassword, kLogin, kPassword, E_VQ_KFS_EMPTY_FILE, false, 0},
        {"box.vyn", kOpenWithPassword, L"carol", kPassword, E_VQ_CHECK_VECTOR_FAILED, false, 0},
        {"box.vyn", kOpenWithPassword, kLogin, nullptr, E_OUTOFMEMORY, false, 0},
        {"box.vyn", kOpenReadOnly | kOpenInteractive, nullptr, nullptr, S_OK, true, 0},
        {"box.vyn", 0, nullptr, nullptr, E_VQ_ACCESSKEY_NOTFOUND, false, 0},
        {"box.vyn", kOpenWithPassword, kLogin, kPassword, S_OK, false, 0},
    };
    for (const Case& c : cases) {
        user_.prompts.clear();
        ContainerHandle handle = nullptr;
        EXPECT_EQ(OpenContainerHandle(W(dir_.file(c.file)).c_str(), c.flags, c.login, c.password,
                                      nullptr, nullptr, &handle),
                  c.expected)
            << c.file << " " << c.flags;
        EXPECT_EQ(user_.prompts.size(), c.prompts);
        if (c.expected != S_OK) {
            EXPECT_EQ(handle, nullptr);
            continue;
        }
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(handle->container->IsUnlocked(), c.locked ? FALSE : TRUE);
        EXPECT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    }
    // A wrong password is refused with the password check's own status.
    ContainerHandle handle = nullptr;
    const HRESULT wrong = OpenContainerHandle(W(path).c_str(), kOpenWithPassword, kLogin,
                                              L"not the password", nullptr, nullptr, &handle);
    EXPECT_TRUE(FAILED(wrong));
    EXPECT_NE(wrong, E_VQ_ACCESSKEY_NOTFOUND);
    EXPECT_EQ(handle, nullptr);
}

// A container's whole life: created, given a second password, filled with
// files of the sizes around sector and block edges, closed, read by outside
// tools, reopened by either password, read back and extracted.
TEST_F(ApiTest, WholeLife) {
    const std::string path = dir_.file("life.vyn");
    ContainerHandle handle = Create(path);
    ASSERT_NE(handle, nullptr);
    GUID dave = {};
    ASSERT_EQ(AddContainerPasswordAccess(handle, L"dave", L"Another 7 long one", &dave), S_OK);
    ASSERT_EQ(CreateContainerFolder(handle, L"docs"), S_OK);
    EXPECT_EQ(CreateContainerFolder(handle, L"docs"), E_EXISTS);
    ASSERT_EQ(CreateContainerFolder(handle, L"docs/empty"), S_OK);

    Bytes compressible(10 << 20);
    for (size_t i = 0; i < compressible.size(); ++i)
        compressible[i] = "the same words again "[i % 21];
    const std::vector<std::pair<std::wstring, Bytes>> files = {
        {L"empty", {}},
        {L"one", {0x5A}},
        {L"edge-4095", Random(4095, 1)},
        {L"edge-4096", Random(4096, 2)},
        {L"edge-4097", Random(4097, 3)},
        {L"docs/block-32768", Random(32768, 4)},
        {L"docs/block-32769", Random(32769, 5)},
        {L"docs/read-1048575", Random((1 << 20) - 1, 10)},
        {L"docs/read-1048577", Random((1 << 20) + 1, 11)},
        {L"docs/random.bin", Random(10 << 20, 6)},
        {L"docs/words.TXT", compressible},
        {L"Grüße – ✓ ünïcødé.txt", Random(777, 7)},
    };
    for (const auto& file : files) {
        Calls calls;
        CountedString blob = Blob(file.second);
        ASSERT_EQ(WriteContainerFileFromMemory(handle, blob, file.first.c_str(), 0, Calls::Progress,
                                               &calls),
                  S_OK);
        CountedStringFree(blob);
        // Once with nothing done, then after every block of 32768 bytes.
        const size_t blocks = std::max<size_t>(1, (file.second.size() + 32767) / 32768);
        ASSERT_EQ(calls.seen.size(), blocks + 1);
        EXPECT_EQ(calls.seen.front().first, file.second.size());
        EXPECT_EQ(calls.seen.front().second, 0u);
        EXPECT_EQ(calls.seen.back().second, file.second.size());
    }
    // A disk file keeps its modification time.
    const std::string disk = dir_.file("disk.bin");
    const Bytes diskData = Random(70000, 8);
    WriteFile(disk, diskData);
    struct utimbuf times = {1400000000, 1300000000};
    ASSERT_EQ(utime(disk.c_str(), &times), 0);
    ASSERT_EQ(
        AddDiskFileToContainer(handle, W(disk).c_str(), L"docs/disk.bin", 0, nullptr, nullptr),
        S_OK);
    uint32_t count = 0;
    ASSERT_EQ(GetContainerItemCount(handle, &count), S_OK);
    EXPECT_EQ(count, files.size() + 3);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);

    // Outside readers see a compound file with one stream per file.
    if (vyntest::RunProgram({vyntest::kPython, "-c", "import olefile"}).exitCode == 0) {
        auto listed = vyntest::RunProgram(
            {vyntest::kPython, vyntest::SourceDir() + "/tests/container/stored_stream.py", path,
             "list"});
        ASSERT_EQ(listed.exitCode, 0) << listed.output;
        size_t itemStreams = 0;
        for (size_t at = 0; (at = listed.output.find('\n', at)) != std::string::npos; ++at) {
            size_t start = listed.output.rfind('\n', at - 1);
            std::string line =
                listed.output.substr(start == std::string::npos ? 0 : start + 1,
                                     at - (start == std::string::npos ? 0 : start + 1));
            if (line.find(' ') == 30)
                ++itemStreams;
        }
        EXPECT_EQ(itemStreams, files.size() + 1) << listed.output;
        EXPECT_NE(listed.output.find("~vynCFSTG_PGI_SEAL_STREAM"), std::string::npos);
    }
    if (vyntest::HaveProgram("gsf")) {
        auto gsf = vyntest::RunProgram({"gsf", "list", path});
        EXPECT_EQ(gsf.exitCode, 0);
        EXPECT_NE(gsf.output.find("~vynCFSTG_PGI_SEAL_STREAM"), std::string::npos) << gsf.output;
    }
    if (vyntest::HaveProgram("7z")) {
        auto sevenZip = vyntest::RunProgram({"7z", "l", path});
        EXPECT_EQ(sevenZip.exitCode, 0) << sevenZip.output;
        EXPECT_NE(sevenZip.output.find("Type = Compound"), std::string::npos) << sevenZip.output;
    }

    for (const WCHAR* login : {kLogin, L"dave"}) {
        handle = Open(path, login, login == kLogin ? kPassword : L"Another 7 long one");
        ASSERT_NE(handle, nullptr);
        for (const auto& file : files)
            EXPECT_EQ(Get(handle, file.first), file.second);
        EXPECT_EQ(Get(handle, L"docs/disk.bin"), diskData);
        // The storage seal the close wrote matches the file.
        EXPECT_TRUE(SUCCEEDED(handle->container->VerifyStorageSeal()));
        EXPECT_FALSE(handle->container->IsTampered());
        ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    }

    // Every file extracted: its bytes, and the entry's write time on disk.
    handle = Open(path);
    ASSERT_NE(handle, nullptr);
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string target = dir_.file("extracted-" + std::to_string(i));
        ASSERT_EQ(ExtractContainerFileToDisk(handle, files[i].first.c_str(), W(target).c_str(), 0,
                                             nullptr, nullptr),
                  S_OK);
        EXPECT_EQ(ReadFile(target), files[i].second);
        ContainerItemInfo info = {};
        ASSERT_EQ(GetContainerItemInfo(handle, files[i].first.c_str(), &info), S_OK);
        struct stat st = {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(static_cast<int64_t>(st.st_mtime),
                  static_cast<int64_t>((info.written - 116444736000000000ull) / 10000000ull));
        remove(target.c_str());
    }
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);

    handle = Open(path);
    ASSERT_NE(handle, nullptr);
    // Extraction: the bytes and the entry's write time.
    const std::string out = dir_.file("out.bin");
    ASSERT_EQ(
        ExtractContainerFileToDisk(handle, L"docs/disk.bin", W(out).c_str(), 0, nullptr, nullptr),
        S_OK);
    EXPECT_EQ(ReadFile(out), diskData);
    struct stat st = {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1300000000);
    EXPECT_EQ(ExtractContainerFileToDisk(handle, L"one", W(out).c_str(), 0, nullptr, nullptr),
              E_FILE_EXISTS);
    EXPECT_EQ(ReadFile(out), diskData);
    ASSERT_EQ(ExtractContainerFileToDisk(handle, L"one", W(out).c_str(), 1, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(ReadFile(out), Bytes{0x5A});

    // Finding is case-insensitive and spells names as stored.
    ContainerFind* find = nullptr;
    ContainerFindData data;
    ASSERT_EQ(FindFirstContainerItem(handle, L"docs/*.txt", &find, &data), S_OK);
    EXPECT_EQ(std::wstring(data.name), L"words.TXT");
    EXPECT_EQ(data.size, compressible.size());
    EXPECT_EQ(FindNextContainerItem(find, &data), E_NO_MORE_FILES);
    CloseContainerFind(find);
    ASSERT_EQ(FindFirstContainerItem(handle, L"docs/empty/*", &find, &data), E_NO_MORE_FILES);
    EXPECT_NE(find, nullptr);
    CloseContainerFind(find);
    uint32_t attributes = 0;
    ASSERT_EQ(GetContainerItemAttributes(handle, L"docs/empty", &attributes), S_OK);
    EXPECT_EQ(attributes, kContainerItemFolder);
    EXPECT_EQ(GetContainerItemAttributes(handle, L"docs/none", &attributes), E_FILE_NOT_FOUND);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
}

// Moving, copying within and between containers, deleting the root's files,
// sizes and counts; the accesses as the API describes them; sealing and
// closing a container that nothing changed.
TEST_F(ApiTest, ItemsAndAccesses) {
    const std::string path = dir_.file("items.vyn"), other = dir_.file("other.vyn");
    ContainerHandle handle = Create(path), second = Create(other);
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(second, nullptr);
    const Bytes a = Random(40000, 71), b = Random(10, 72);
    Put(handle, L"a.bin", a);
    Put(handle, L"b.bin", b);
    ASSERT_EQ(CreateContainerFolder(handle, L"sub"), S_OK);

    ASSERT_EQ(CopyItemWithinContainer(handle, L"a.bin", L"sub/a-copy.bin", 0, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(Get(handle, L"sub/a-copy.bin"), a);
    ASSERT_EQ(
        CopyItemBetweenContainers(handle, second, L"a.bin", L"from-first.bin", 0, nullptr, nullptr),
        S_OK);
    EXPECT_EQ(Get(second, L"from-first.bin"), a);
    EXPECT_EQ(CopyItemBetweenContainers(handle, second, L"missing", L"x", 0, nullptr, nullptr),
              E_FILE_NOT_FOUND);
    EXPECT_EQ(MoveContainerItem(handle, L"b.bin", L"sub/a-copy.bin", 0), E_EXISTS);
    ASSERT_EQ(MoveContainerItem(handle, L"b.bin", L"sub/a-copy.bin", kContainerReplace), S_OK);
    EXPECT_EQ(Get(handle, L"sub/a-copy.bin"), b);
    EXPECT_EQ(MoveContainerItem(handle, L"b.bin", L"c.bin", 0), E_FILE_NOT_FOUND);

    uint64_t size = 0;
    ASSERT_EQ(GetContainerContentSize(handle, &size), S_OK);
    EXPECT_EQ(size, a.size() + b.size());
    ASSERT_EQ(DeleteContainerRootFiles(handle), S_OK);
    uint32_t count = 0;
    ASSERT_EQ(GetContainerItemCount(handle, &count), S_OK);
    EXPECT_EQ(count, 2u); // the folder and its file
    ContainerItemInfo info = {};
    ASSERT_EQ(GetContainerItemInfo(handle, L"sub/a-copy.bin", &info), S_OK);
    EXPECT_EQ(info.size, b.size());

    // Accesses: bob's from the creation and dave's added here.
    GUID dave = {}, renamed = {};
    ASSERT_EQ(AddContainerPasswordAccess(handle, L"dave", L"Another 7 long one", &dave), S_OK);
    GUID* ids = nullptr;
    ASSERT_EQ(GetContainerAccessIds(handle, &ids, &count), S_OK);
    EXPECT_EQ(count, 2u);
    free(ids);
    ContainerAccessInfo access = {};
    ASSERT_EQ(GetContainerAccessInfo(handle, &dave, &access), S_OK);
    EXPECT_EQ(access.kind, 1u);
    EXPECT_EQ(vyntest::Narrow(access.label), "dave");
    EXPECT_EQ(access.accessFileName, nullptr);
    EXPECT_EQ(access.certificate, nullptr);
    EXPECT_EQ(memcmp(&access.id, &dave, sizeof dave), 0);
    FreeContainerAccessInfo(&access);
    ASSERT_EQ(RenameContainerAccess(handle, &dave, L"david", &renamed), S_OK);
    ASSERT_EQ(GetContainerAccessInfo(handle, &renamed, &access), S_OK);
    EXPECT_EQ(vyntest::Narrow(access.label), "david");
    FreeContainerAccessInfo(&access);
    EXPECT_EQ(RemoveContainerAccess(handle, nullptr), E_INVALIDARG);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    ASSERT_EQ(CloseContainerHandle(second, nullptr, nullptr), S_OK);

    // david opens; an unchanged container is neither sealed nor written.
    handle = Open(path, L"david", L"Another 7 long one");
    ASSERT_NE(handle, nullptr);
    struct stat before = {}, after = {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const Bytes bytes = ReadFile(path);
    EXPECT_EQ(SealContainerHandle(handle, nullptr, nullptr), S_OK);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    EXPECT_EQ(ReadFile(path), bytes);

    // Read-only: every change is refused, and compaction does nothing.
    ASSERT_EQ(OpenContainerHandle(W(path).c_str(), kOpenReadOnly, nullptr, nullptr, nullptr,
                                  nullptr, &handle),
              S_OK);
    EXPECT_TRUE(IsContainerReadOnly(handle));
    EXPECT_EQ(CreateContainerFolder(handle, L"new"), E_DENIED);
    EXPECT_EQ(DeleteContainerItem(handle, L"sub"), E_DENIED);
    CountedString blob = Blob(a);
    EXPECT_EQ(WriteContainerFileFromMemory(handle, blob, L"n", 0, nullptr, nullptr), E_DENIED);
    CountedStringFree(blob);
    ASSERT_EQ(CloseAndCompactContainer(handle, nullptr, nullptr), S_OK);
    EXPECT_EQ(ReadFile(path), bytes);
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

// Under the password rules themselves (the table defaults: six different
// characters), a new container's weak password access is refused and only the
// strong one is added; the scripted rating is never asked.
TEST_F(ApiTest, WeakPasswordAccessIsRefusedUnderTheRealRules) {
    RegisterPasswordRules(); // over the scripted entries, until the fixture's stand-in goes
    const std::string path = dir_.file("rules.vyn");
    ContainerHandle handle = Create(path);
    ASSERT_NE(handle, nullptr);
    for (const WCHAR* weak :
         {L"", L"aab12", L"abcdea", L"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"})
        EXPECT_EQ(AddContainerPasswordAccess(handle, L"erin", weak, nullptr),
                  static_cast<HRESULT>(0x807A005A));
    GUID erin = {};
    ASSERT_EQ(AddContainerPasswordAccess(handle, L"erin", L"Another 7 long one", &erin), S_OK);
    EXPECT_TRUE(user_.ratedPasswords.empty());
    uint32_t count = 0;
    GUID* ids = nullptr;
    ASSERT_EQ(GetContainerAccessIds(handle, &ids, &count), S_OK);
    EXPECT_EQ(count, 2u); // bob's from the creation and erin's
    free(ids);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    handle = Open(path, L"erin", L"Another 7 long one");
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
}

// Writing onto an existing item: refused without the flag; with it, the old
// item stays whole until the new one is, so a stopped write loses nothing.
TEST_F(ApiTest, ReplacingAnItem) {
    const std::string path = dir_.file("replace.vyn");
    ContainerHandle handle = Create(path);
    ASSERT_NE(handle, nullptr);
    const Bytes old = Random(5000, 11), fresh = Random(100000, 12);
    Put(handle, L"item", old);
    ASSERT_EQ(CreateContainerFolder(handle, L"folder"), S_OK);
    uint32_t before = 0, after = 0;
    ASSERT_EQ(GetContainerItemCount(handle, &before), S_OK);

    CountedString blob = Blob(fresh);
    EXPECT_EQ(WriteContainerFileFromMemory(handle, blob, L"item", 0, nullptr, nullptr), E_EXISTS);
    EXPECT_EQ(Get(handle, L"item"), old);
    for (int failAt : {0, 1, 3}) {
        Calls calls;
        calls.failAt = failAt;
        EXPECT_EQ(WriteContainerFileFromMemory(handle, blob, L"item", kContainerReplace,
                                               Calls::Progress, &calls),
                  static_cast<HRESULT>(0x800704C7));
        EXPECT_EQ(Get(handle, L"item"), old) << failAt;
        ASSERT_EQ(GetContainerItemCount(handle, &after), S_OK);
        EXPECT_EQ(after, before) << "a part-written entry was left behind";
    }
    ASSERT_EQ(
        WriteContainerFileFromMemory(handle, blob, L"item", kContainerReplace, nullptr, nullptr),
        S_OK);
    CountedStringFree(blob);
    EXPECT_EQ(Get(handle, L"item"), fresh);
    ASSERT_EQ(GetContainerItemCount(handle, &after), S_OK);
    EXPECT_EQ(after, before);

    // A new item stopped half-way is gone again.
    Calls calls;
    calls.failAt = 2;
    blob = Blob(fresh);
    EXPECT_EQ(WriteContainerFileFromMemory(handle, blob, L"new", 0, Calls::Progress, &calls),
              static_cast<HRESULT>(0x800704C7));
    CountedStringFree(blob);
    uint32_t attributes = 0;
    EXPECT_EQ(GetContainerItemAttributes(handle, L"new", &attributes), E_FILE_NOT_FOUND);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    handle = Open(path);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Get(handle, L"item"), fresh);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    // Every replaced or abandoned stream is gone from the file: one item, one stream.
    if (vyntest::RunProgram({vyntest::kPython, "-c", "import olefile"}).exitCode == 0) {
        auto listed = vyntest::RunProgram(
            {vyntest::kPython, vyntest::SourceDir() + "/tests/container/stored_stream.py", path,
             "list"});
        ASSERT_EQ(listed.exitCode, 0);
        size_t itemStreams = 0;
        for (size_t start = 0, end; (end = listed.output.find('\n', start)) != std::string::npos;
             start = end + 1)
            if (listed.output.find(' ', start) == start + 30)
                ++itemStreams;
        EXPECT_EQ(itemStreams, 1u) << listed.output;
    }
}

// Moving an item onto a name that differs from its own only in letter case
// (or not at all) names the item itself, since names match without regard
// to case: it is renamed in place, with or without the replace flag, and
// never deleted. A file moved onto a folder's name does not replace the
// folder.
TEST_F(ApiTest, MovingAnItemOntoItself) {
    const std::string path = dir_.file("self.vyn");
    ContainerHandle handle = Create(path);
    ASSERT_NE(handle, nullptr);
    const Bytes a = Random(70000, 81), x = Random(300, 82);
    Put(handle, L"a.txt", a);
    ASSERT_EQ(CreateContainerFolder(handle, L"sub"), S_OK);
    Put(handle, L"sub/x.bin", x);
    uint32_t before = 0, after = 0;
    ASSERT_EQ(GetContainerItemCount(handle, &before), S_OK);
    // The name an item is listed under.
    auto listed = [&](const std::wstring& item) {
        ContainerFind* find = nullptr;
        ContainerFindData data;
        HRESULT hr = FindFirstContainerItem(handle, item.c_str(), &find, &data);
        CloseContainerFind(find);
        return SUCCEEDED(hr) ? vyntest::Narrow(data.name) : std::string("(missing)");
    };

    const struct {
        const WCHAR* source;
        const WCHAR* target;
        uint32_t flags;
        const char* name; // as listed afterwards
    } cases[] = {
        {L"a.txt", L"A.TXT", kContainerReplace, "A.TXT"},
        {L"A.TXT", L"a.Txt", 0, "a.Txt"},
        {L"a.txt", L"a.Txt", kContainerReplace, "a.Txt"}, // the same name: nothing to do
        {L"/a.txt", L"a.txt", 0, "a.txt"},
        {L"sub/x.bin", L"sub/X.BIN", kContainerReplace, "X.BIN"},
        {L"sub", L"Sub", kContainerReplace, "Sub"}, // a folder keeps its children
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(vyntest::Narrow(c.source) + " -> " + vyntest::Narrow(c.target));
        ASSERT_EQ(MoveContainerItem(handle, c.source, c.target, c.flags), S_OK);
        EXPECT_EQ(listed(c.target), c.name);
        EXPECT_EQ(Get(handle, L"a.txt"), a);
        EXPECT_EQ(Get(handle, L"sub/x.bin"), x);
        ASSERT_EQ(GetContainerItemCount(handle, &after), S_OK);
        EXPECT_EQ(after, before);
    }
    // A file does not replace a folder, whose children would be lost.
    EXPECT_EQ(MoveContainerItem(handle, L"a.txt", L"SUB", kContainerReplace), E_EXISTS);
    EXPECT_EQ(Get(handle, L"a.txt"), a);
    EXPECT_EQ(Get(handle, L"sub/x.bin"), x);

    // The new names were committed: they are there after reopening.
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    handle = Open(path);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(listed(L"a.txt"), "a.txt");
    EXPECT_EQ(listed(L"sub"), "Sub");
    EXPECT_EQ(listed(L"sub/x.bin"), "X.BIN");
    EXPECT_EQ(Get(handle, L"A.TXT"), a);
    EXPECT_EQ(Get(handle, L"SUB/x.bin"), x);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
}

// Stored data changed through the engine and the storage sealed again: the
// container opens, but the item is never served, neither to memory nor to
// disk, and a disk file it was to replace stays as it was.
TEST_F(ApiTest, DamagedItemNeverServed) {
    const std::string path = dir_.file("damaged.vyn");
    const Bytes data = Random(200000, 21);
    struct Case {
        const char* what;
        std::function<void(IStream*)> change;
    } cases[] = {
        {"a stored byte changed",
         [](IStream* stream) {
             ASSERT_EQ(stream->Seek(70001, STREAM_SEEK_SET, nullptr), S_OK);
             uint8_t byte = 0;
             DWORD n = 0;
             ASSERT_EQ(stream->Read(&byte, 1, &n), S_OK);
             byte ^= 0x40;
             ASSERT_EQ(stream->Seek(70001, STREAM_SEEK_SET, nullptr), S_OK);
             ASSERT_EQ(stream->Write(&byte, 1, &n), S_OK);
         }},
        {"the stored stream cut short",
         [](IStream* stream) { ASSERT_EQ(stream->SetSize(100352), S_OK); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveFileIfExists(W(path).c_str());
        ContainerHandle handle = Create(path);
        ASSERT_NE(handle, nullptr);
        Put(handle, L"item", data);
        ChangeStoredStream(handle, L"item", c.change);
        ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);

        handle = Open(path);
        ASSERT_NE(handle, nullptr);
        Get(handle, L"item", E_VQ_KFS_INTEGRITY);
        const std::string target = dir_.file("target.bin");
        WriteFile(target, {'k', 'e', 'e', 'p'});
        const auto before = DirNames(dir_.path());
        EXPECT_EQ(
            ExtractContainerFileToDisk(handle, L"item", W(target).c_str(), 1, nullptr, nullptr),
            E_VQ_KFS_INTEGRITY);
        EXPECT_EQ(ReadFile(target), (Bytes{'k', 'e', 'e', 'p'}));
        EXPECT_EQ(DirNames(dir_.path()), before) << "a partial file was left";
        RemoveFileIfExists(W(target).c_str());
        EXPECT_EQ(
            ExtractContainerFileToDisk(handle, L"item", W(target).c_str(), 0, nullptr, nullptr),
            E_VQ_KFS_INTEGRITY);
        EXPECT_FALSE(IsExistingFile(W(target).c_str()));
        ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    }
}

// A byte of an item's stored stream flipped in the file, found through
// olefile's reading of the allocation table: the storage seal no longer
// matches and the container is refused at opening.
TEST_F(ApiTest, FlippedFileByteRefused) {
    if (vyntest::RunProgram({vyntest::kPython, "-c", "import olefile"}).exitCode != 0)
        GTEST_SKIP() << "python3-olefile is not installed (scripts/install-deps installs it)";
    const std::string path = dir_.file("flipped.vyn");
    ContainerHandle handle = Create(path);
    ASSERT_NE(handle, nullptr);
    Put(handle, L"item", Random(20000, 31));
    ComRef<iKFSCat> cat;
    ASSERT_EQ(handle->container->GetCatalog(cat.put()), S_OK);
    GUID id = {};
    ASSERT_EQ(cat->ResolvePath(L"item", &id), S_OK);
    cat.reset();
    WCHAR* name = nullptr;
    ASSERT_EQ(FormatStreamName(&id, &name), S_OK);
    const std::string stream = vyntest::Narrow(name);
    free(name);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);

    auto offset = vyntest::RunProgram({vyntest::kPython,
                                       vyntest::SourceDir() + "/tests/container/stored_stream.py",
                                       path, "offset", stream});
    ASSERT_EQ(offset.exitCode, 0) << offset.output;
    Bytes file = ReadFile(path);
    const size_t at = std::stoul(offset.output) + 100;
    ASSERT_LT(at, file.size());
    file[at] ^= 0x01;
    WriteFile(path, file);
    ContainerHandle refused = nullptr;
    EXPECT_EQ(OpenContainerHandle(W(path).c_str(), kOpenWithPassword, kLogin, kPassword, nullptr,
                                  nullptr, &refused),
              E_VQ_KFS_INTEGRITY);
    EXPECT_EQ(refused, nullptr);
}

// A catalogue byte changed and the storage sealed again over the change, as
// a program holding the container's keys would.
TEST_F(ApiTest, ChangedCatalogueSealedOver) {
    const std::string path = dir_.file("catalogue.vyn");
    ContainerHandle handle = Create(path);
    ASSERT_NE(handle, nullptr);
    Put(handle, L"item", Random(3000, 61));
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);

    handle = Open(path);
    ASSERT_NE(handle, nullptr);
    IStorage* root = nullptr;
    ASSERT_EQ(GetContainerStorage(handle, &root), S_OK);
    ContainerBlobs blobs;
    ASSERT_EQ(ReadContainerBlobs(root, &blobs), S_OK);
    Bytes catalog = vyntest::BytesOf(blobs.catalog);
    catalog[catalog.size() / 2] ^= 0x10;
    vyntest::Counted changed(catalog);
    ReplaceBlobs(root, blobs.ctlFile, changed.get(), blobs.seals);
    FreeContainerBlobs(&blobs);
    ASSERT_EQ(handle->container->Seal(nullptr, nullptr), S_OK);
    BOOL modified = TRUE;
    ASSERT_EQ(IsContainerModified(handle, &modified), S_OK);
    ASSERT_FALSE(modified); // the close writes nothing over the change
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);

    // The storage seal matches again, but the catalogue no longer matches its
    // seal under the seal key: the opening is refused as tampered instead of
    // silently dropping the entry the change hit.
    handle = nullptr;
    EXPECT_EQ(OpenContainerHandle(W(path).c_str(), kOpenWithPassword, kLogin, kPassword, nullptr,
                                  nullptr, &handle),
              E_VQ_KFS_INTEGRITY);
    EXPECT_EQ(handle, nullptr);
    // The access-control part's own refusal says that its integrity policy
    // has no window to warn in (0x80070057); the handle API reports what the
    // refusal means for the caller: damaged data.
    ComRef<iKFS> box;
    ASSERT_EQ(OpenContainer(W(path).c_str(), FALSE, nullptr, nullptr, box.put()), S_OK);
    CountedString login = CountedStringDup(kLogin), password = CountedStringDup(kPassword);
    EXPECT_EQ(box->UnlockWithPassword(login, password), E_INVALIDARG);
    EXPECT_TRUE(box->IsTampered());
    CountedStringFree(login);
    CountedStringFree(password);
}

// A container whose file was damaged behind its back fails its storage seal;
// the user opens it anyway (Yes: read-only) to save what is whole. Each
// file still answers for its own stream seal: the two files with a changed
// stored byte are refused to memory and to disk, and leave nothing there; the
// intact one is served byte for byte. With and without compression (without
// it, nothing but the seal would notice the change).
TEST_F(ApiTest, AcceptedTamperedContainerStillRefusesDamagedFiles) {
    if (vyntest::RunProgram({vyntest::kPython, "-c", "import olefile"}).exitCode != 0)
        GTEST_SKIP() << "python3-olefile is not installed (scripts/install-deps installs it)";
    DWORD savedLevel = 6;
    if (FAILED(RegReadDword(kRegRootUserProduct, kCompressLevelSettingKey,
                            kCompressLevelSettingValue, &savedLevel)))
        savedLevel = 6;
    // Random data does not shrink: every stored stream lives in regular
    // sectors, where olefile locates its first byte.
    const Bytes first = Random(20000, 71), second = Random(30000, 72), whole = Random(25000, 73);
    for (DWORD level : {0u, 6u}) {
        SCOPED_TRACE(level);
        ASSERT_EQ(RegWriteDword(kRegRootUserProduct, kCompressLevelSettingKey,
                                kCompressLevelSettingValue, level),
                  S_OK);
        const std::string path = dir_.file("opened-anyway" + std::to_string(level) + ".vyn");
        ContainerHandle handle = Create(path);
        ASSERT_NE(handle, nullptr);
        Put(handle, L"first", first);
        Put(handle, L"second", second);
        Put(handle, L"whole", whole);
        const GUID firstId = ItemId(handle, L"first"), secondId = ItemId(handle, L"second");
        ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);

        Bytes file = ReadFile(path);
        for (const auto& change : {std::make_pair(firstId, 100), std::make_pair(secondId, 3000)}) {
            const std::string offset = StoredOffset(path, change.first);
            ASSERT_FALSE(offset.empty());
            const size_t at = std::stoul(offset) + change.second;
            ASSERT_LT(at, file.size());
            file[at] ^= 0x08;
        }
        WriteFile(path, file);

        handle = OpenAfterYes(path);
        ASSERT_NE(handle, nullptr);
        EXPECT_TRUE(IsContainerReadOnly(handle));
        EXPECT_TRUE(handle->container->IsTampered());
        for (const WCHAR* damaged : {L"first", L"second"}) {
            SCOPED_TRACE(vyntest::Narrow(damaged));
            Get(handle, damaged, E_VQ_KFS_INTEGRITY);
            ExpectExtract(handle, damaged, E_VQ_KFS_INTEGRITY, {});
        }
        EXPECT_EQ(Get(handle, L"whole"), whole);
        ExpectExtract(handle, L"whole", S_OK, whole);
        // A refusal does not stop the next read of a damaged file.
        Get(handle, L"first", E_VQ_KFS_INTEGRITY);
        EXPECT_TRUE(handle->container->IsTampered());
        ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
        EXPECT_EQ(ReadFile(path), file); // read-only: nothing written
    }
    ASSERT_EQ(RegWriteDword(kRegRootUserProduct, kCompressLevelSettingKey,
                            kCompressLevelSettingValue, savedLevel),
              S_OK);
}

// A damaged catalogue blob: after Yes the container opens read-only and
// lists what the catalogue still holds; every file it lists is either served
// exactly as it was written or refused, never served changed.
TEST_F(ApiTest, DamagedCatalogueOpensAfterYesAndListsWhatItCan) {
    const std::string path = dir_.file("catalogue-yes.vyn");
    std::vector<Bytes> contents;
    ContainerHandle handle = Create(path);
    ASSERT_NE(handle, nullptr);
    for (int i = 0; i < 6; ++i) {
        contents.push_back(Random(1000 + 3000 * i, 80 + i));
        Put(handle, L"item" + std::to_wstring(i), contents.back());
    }
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    {
        ComRef<IStorage> root;
        ASSERT_EQ(OpenCompoundFile(W(path).c_str(), 0x10, IID_IStorage, root.put()), S_OK);
        ContainerBlobs blobs;
        ASSERT_EQ(ReadContainerBlobs(root.p, &blobs), S_OK);
        Bytes catalog = vyntest::BytesOf(blobs.catalog);
        catalog[catalog.size() / 2] ^= 0x10;
        vyntest::Counted changed(catalog);
        ReplaceBlobs(root.p, blobs.ctlFile, changed.get(), blobs.seals);
        FreeContainerBlobs(&blobs);
    }

    handle = OpenAfterYes(path);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(IsContainerReadOnly(handle));
    EXPECT_TRUE(handle->container->IsTampered());
    ContainerFind* find = nullptr;
    ContainerFindData data;
    ASSERT_EQ(FindFirstContainerItem(handle, L"*", &find, &data), S_OK);
    size_t listed = 0, served = 0;
    HRESULT next = S_OK;
    for (; next == S_OK; next = FindNextContainerItem(find, &data)) {
        ++listed;
        const std::wstring name = data.name;
        SCOPED_TRACE(vyntest::Narrow(name.c_str()));
        CountedString bytes = nullptr;
        const HRESULT hr =
            ReadContainerFileToMemory(handle, name.c_str(), &bytes, 0, nullptr, nullptr);
        if (hr == S_OK) {
            ++served;
            const Bytes got = vyntest::BytesOf(bytes);
            EXPECT_NE(std::find(contents.begin(), contents.end(), got), contents.end())
                << "served changed";
        } else {
            EXPECT_EQ(hr, E_VQ_KFS_INTEGRITY);
            EXPECT_EQ(bytes, nullptr);
        }
        CountedStringFree(bytes);
    }
    EXPECT_EQ(next, E_NO_MORE_FILES);
    CloseContainerFind(find);
    // One changed byte costs at most the entry it hit.
    EXPECT_GE(listed, contents.size() - 1);
    EXPECT_GE(served, contents.size() - 1);
    EXPECT_TRUE(handle->container->IsTampered());
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
}

// Closing returns a commit that failed: here the file may not grow (a file
// size limit), so the accesses added since opening cannot be written.
TEST_F(ApiTest, CloseReportsFailedCommit) {
    const std::string path = dir_.file("full.vyn");
    ContainerHandle handle = Create(path);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    handle = Open(path);
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(IsContainerReadOnly(handle));
    Put(handle, L"big", Random(50000, 41)); // committed at once
    const GUID mail = {1, 2, 3, {4}};
    ASSERT_EQ(SetContainerMailInfo(handle, L"big", &mail), S_OK); // waits for the close
    BOOL modified = FALSE;
    ASSERT_EQ(IsContainerModified(handle, &modified), S_OK);
    EXPECT_TRUE(modified);

    struct rlimit saved = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = saved;
    tight.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    const HRESULT closed = CloseContainerHandle(handle, nullptr, nullptr);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_TRUE(FAILED(closed)) << std::hex << closed;
}

// Creating over an existing file: refused without the flag; with it, the old
// file stays until the new container's close has committed and sealed it.
TEST_F(ApiTest, CreateReplacingAFile) {
    const std::string path = dir_.file("old.vyn");
    const Bytes precious = {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'};
    WriteFile(path, precious);
    ContainerHandle handle = nullptr;
    EXPECT_EQ(CreateContainerHandle(W(path).c_str(), 0, nullptr, &handle), E_FILE_EXISTS);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(ReadFile(path), precious);

    auto good = user_.addWrappings;
    user_.addWrappings = [](IVQCA*, iEncryptionKey*, iCtlWrappings*) { return E_FAIL; };
    EXPECT_TRUE(
        FAILED(CreateContainerHandle(W(path).c_str(), kContainerReplace, nullptr, &handle)));
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(ReadFile(path), precious);
    EXPECT_EQ(DirNames(dir_.path()), std::vector<std::string>{"old.vyn"});

    user_.addWrappings = good;
    ASSERT_EQ(CreateContainerHandle(W(path).c_str(), kContainerReplace, nullptr, &handle), S_OK);
    Put(handle, L"item", {1, 2, 3});
    Put(handle, L"gone", Random(300000, 51));
    ASSERT_EQ(DeleteContainerItem(handle, L"gone"), S_OK);
    // Committed but not yet sealed: the new container is beside the old file.
    EXPECT_EQ(ReadFile(path), precious);
    EXPECT_EQ(DirNames(dir_.path()).size(), 2u);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    EXPECT_EQ(DirNames(dir_.path()), std::vector<std::string>{"old.vyn"});
    ASSERT_EQ(OpenContainerHandle(W(path).c_str(), kOpenWithPassword | kOpenFailOnIntegrity, kLogin,
                                  kPassword, nullptr, nullptr, &handle),
              S_OK);
    EXPECT_EQ(Get(handle, L"item"), (Bytes{1, 2, 3}));
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    // Compacting gives the deleted item's space back and seals the copy.
    const long long before = FileSize(path);
    handle = Open(path);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(CloseAndCompactContainer(handle, nullptr, nullptr), S_OK);
    EXPECT_LT(FileSize(path) + 250000, before);
    EXPECT_EQ(DirNames(dir_.path()), std::vector<std::string>{"old.vyn"});
    handle = Open(path);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Get(handle, L"item"), (Bytes{1, 2, 3}));
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
}

const char kCreatorEnv[] = "VYN_API_CREATE_OVER";

// The other process: creates a container over the file the environment
// names, adds an item (committed), says "created" and waits to be killed.
TEST_F(ApiTest, DISABLED_CreatorKilledBeforeItsClose) {
    const char* path = getenv(kCreatorEnv);
    ASSERT_NE(path, nullptr);
    ContainerHandle handle = nullptr;
    ASSERT_EQ(CreateContainerHandle(W(path).c_str(), kContainerReplace, nullptr, &handle), S_OK);
    Put(handle, L"new", Random(100000, 52));
    std::cout << "created" << std::endl;
    for (;;)
        pause();
}

// A process that creates a container over an existing one and is killed
// after its first change, before its first close, leaves the old container
// as it was: it opens, passes its integrity check and holds its items. The
// kill lands when the process said it has made its change.
TEST_F(ApiTest, CreatingOverAContainerKilledBeforeTheCloseLeavesTheOldOne) {
    // The container in a folder of its own; the other process's temporary
    // files in another, inside this test's.
    const std::string folder = dir_.file("box"), other = dir_.file("other");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    const std::string path = folder + "/kept.vyn";
    ContainerHandle handle = Create(path);
    ASSERT_NE(handle, nullptr);
    Put(handle, L"old", {7, 8, 9});
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    const Bytes before = ReadFile(path);
    {
        vyntest::ScopedEnv env;
        env.Set(kCreatorEnv, path.c_str());
        env.Set("TMPDIR", other.c_str());
        env.Set("TMP", other.c_str());
        vyntest::BackgroundProcess creator;
        ASSERT_TRUE(creator.Start({"/proc/self/exe",
                                   "--gtest_filter=ApiTest.DISABLED_CreatorKilledBeforeItsClose",
                                   "--gtest_also_run_disabled_tests"}));
        std::string line;
        while (line != "created")
            ASSERT_TRUE(creator.ReadLine(&line, 60000)) << "the other process did not create";
        EXPECT_EQ(creator.Wait(0), -1); // killed (SIGKILL) as it waits
    }
    EXPECT_EQ(ReadFile(path), before);
    ASSERT_EQ(OpenContainerHandle(W(path).c_str(), kOpenWithPassword | kOpenFailOnIntegrity, kLogin,
                                  kPassword, nullptr, nullptr, &handle),
              S_OK);
    EXPECT_EQ(Get(handle, L"old"), (Bytes{7, 8, 9}));
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    // What the killed process built stays beside it until the next opening on
    // a copy, which removes it.
    ASSERT_EQ(OpenContainerHandle(W(path).c_str(), kOpenWithPassword | kOpenOnCopy, kLogin,
                                  kPassword, nullptr, nullptr, &handle),
              S_OK);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    EXPECT_EQ(DirNames(folder), std::vector<std::string>{"kept.vyn"});
}

// A compaction of a closed container file gives the space of deleted items
// back and seals the compacted file again: it then opens with its integrity
// check failing at once on a mismatch, and serves its items. Without a key
// the crypto service holds, a sealed container is left as it was.
TEST_F(ApiTest, CompactedContainerFilePassesItsIntegrityCheck) {
    const std::string path = dir_.file("compact.vyn");
    ContainerHandle handle = Create(path);
    ASSERT_NE(handle, nullptr);
    Put(handle, L"item", {1, 2, 3});
    Put(handle, L"gone", Random(300000, 53));
    ASSERT_EQ(DeleteContainerItem(handle, L"gone"), S_OK);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    const Bytes before = ReadFile(path);

    EXPECT_TRUE(FAILED(CompactContainerFile(W(path).c_str())));
    EXPECT_EQ(ReadFile(path), before);

    GUID login = {};
    ASSERT_EQ(ComputeNameGuid(kLogin, reinterpret_cast<uint8_t*>(&login)), S_OK);
    KEY_HANDLE key = 0;
    ASSERT_EQ(service_->OpenPasswordKey(kLogin, kPassword, 0, 0, nullptr, nullptr, 0,
                                        reinterpret_cast<const uint8_t*>(&login), &key),
              S_OK);
    ASSERT_EQ(CompactContainerFile(W(path).c_str()), S_OK);
    EXPECT_LT(FileSize(path) + 250000, static_cast<long long>(before.size()));
    EXPECT_EQ(DirNames(dir_.path()), std::vector<std::string>{"compact.vyn"});
    ASSERT_EQ(OpenContainerHandle(W(path).c_str(), kOpenWithPassword | kOpenFailOnIntegrity, kLogin,
                                  kPassword, nullptr, nullptr, &handle),
              S_OK);
    EXPECT_EQ(Get(handle, L"item"), (Bytes{1, 2, 3}));
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
}

// Replacing a container file is writing it: while a handle has the file open
// for writing, a create that would replace it and a compaction are refused
// with 0x80070020 and leave the file and its folder as they were (the open
// handle's changes would otherwise go to a replaced file and be lost).
TEST_F(ApiTest, FileOpenForWritingIsNotReplacedUnderItsWriter) {
    const std::string path = dir_.file("held.vyn");
    ContainerHandle writer = Create(path);
    ASSERT_NE(writer, nullptr);
    Put(writer, L"kept", {4, 5, 6});
    const Bytes held = ReadFile(path);
    struct Replacer {
        const char* what;
        std::function<HRESULT()> run;
    } const replacers[] = {
        {"create replacing it",
         [&] {
             ContainerHandle handle = nullptr;
             HRESULT hr =
                 CreateContainerHandle(W(path).c_str(), kContainerReplace, nullptr, &handle);
             if (handle != nullptr)
                 CloseContainerHandle(handle, nullptr, nullptr);
             return hr;
         }},
        {"compaction", [&] { return CompactContainerFile(W(path).c_str()); }},
    };
    for (const Replacer& replacer : replacers) {
        SCOPED_TRACE(replacer.what);
        EXPECT_EQ(replacer.run(), static_cast<HRESULT>(0x80070020));
        EXPECT_EQ(ReadFile(path), held);
        EXPECT_EQ(DirNames(dir_.path()), std::vector<std::string>{"held.vyn"});
    }
    ASSERT_EQ(CloseContainerHandle(writer, nullptr, nullptr), S_OK);
    // Closed, it is compacted: here by the close of the next writer, which
    // hands its lock on to the compaction.
    ContainerHandle handle = Open(path);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(CloseAndCompactContainer(handle, nullptr, nullptr), S_OK);
    EXPECT_EQ(DirNames(dir_.path()), std::vector<std::string>{"held.vyn"});
    handle = Open(path);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Get(handle, L"kept"), (Bytes{4, 5, 6}));
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
}

// An opening on a copy (kOpenOnCopy) changes nothing until its close: the
// file keeps its bytes and time while the copy is written, and holds the
// writer lock like any writer. A close without change leaves the file alone;
// a close after changes (or a close that compacts) puts the sealed copy in
// its place with the file's permission bits, also when the file was opened
// through a symbolic link. No copy stays beside the file.
TEST_F(ApiTest, OpeningOnACopyChangesTheFileOnlyAtItsClose) {
    const std::string path = dir_.file("copy.vyn");
    ContainerHandle handle = Create(path);
    ASSERT_NE(handle, nullptr);
    Put(handle, L"first", {1});
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    struct stat before = {}, after = {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const Bytes original = ReadFile(path);
    auto openOnCopy = [&] {
        ContainerHandle opened = nullptr;
        EXPECT_EQ(OpenContainerHandle(W(path).c_str(), kOpenWithPassword | kOpenOnCopy, kLogin,
                                      kPassword, nullptr, nullptr, &opened),
                  S_OK);
        return opened;
    };

    handle = openOnCopy();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Get(handle, L"first"), Bytes{1});
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(ReadFile(path), original);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(DirNames(dir_.path()), std::vector<std::string>{"copy.vyn"});

    handle = openOnCopy();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(BeginContainerBatch(handle), S_OK);
    Put(handle, L"second", Random(200000, 61));
    ASSERT_EQ(EndContainerBatch(handle), S_OK);
    EXPECT_EQ(ReadFile(path), original);
    ContainerHandle second = nullptr;
    EXPECT_EQ(OpenContainerHandle(W(path).c_str(), kOpenWithPassword, kLogin, kPassword, nullptr,
                                  nullptr, &second),
              static_cast<HRESULT>(0x80070020));
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(DirNames(dir_.path()), std::vector<std::string>{"copy.vyn"});
    ASSERT_EQ(OpenContainerHandle(W(path).c_str(), kOpenWithPassword | kOpenFailOnIntegrity, kLogin,
                                  kPassword, nullptr, nullptr, &handle),
              S_OK);
    EXPECT_EQ(Get(handle, L"first"), Bytes{1});
    EXPECT_EQ(Get(handle, L"second"), Random(200000, 61));
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);

    // Compacted at its close, the copy is compacted and sealed, then put in place.
    const long long full = FileSize(path);
    handle = openOnCopy();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(DeleteContainerItem(handle, L"second"), S_OK);
    ASSERT_EQ(CloseAndCompactContainer(handle, nullptr, nullptr), S_OK);
    EXPECT_LT(FileSize(path) + 150000, full);
    EXPECT_EQ(DirNames(dir_.path()), std::vector<std::string>{"copy.vyn"});
    ASSERT_EQ(OpenContainerHandle(W(path).c_str(), kOpenWithPassword | kOpenFailOnIntegrity, kLogin,
                                  kPassword, nullptr, nullptr, &handle),
              S_OK);
    EXPECT_EQ(Get(handle, L"first"), Bytes{1});
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);

    // Opened through a symbolic link, the file it names takes the changes and
    // the link stays a link.
    const std::string link = dir_.file("link.vyn");
    ASSERT_EQ(symlink("copy.vyn", link.c_str()), 0);
    ASSERT_EQ(OpenContainerHandle(W(link).c_str(), kOpenWithPassword | kOpenOnCopy, kLogin,
                                  kPassword, nullptr, nullptr, &handle),
              S_OK);
    Put(handle, L"third", {3});
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    struct stat linked = {};
    ASSERT_EQ(lstat(link.c_str(), &linked), 0);
    EXPECT_TRUE(S_ISLNK(linked.st_mode));
    EXPECT_EQ(DirNames(dir_.path()), (std::vector<std::string>{"copy.vyn", "link.vyn"}));
    handle = Open(path);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Get(handle, L"third"), Bytes{3});
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
}

// Without a built-in image the watermark comes from the image path given,
// else from the policy's file when it passes its check, else from the user's
// own "Watermark" value; a forced policy file that fails its check stops
// there. With the built-in image, that image comes first.
TEST_F(ApiTest, WatermarkSources) {
    mkdir(dir_.file("hives").c_str(), 0700);
    vyntest::ScopedPrivateHives hives(dir_.file("hives"));
    ASSERT_TRUE(hives.ok());
    auto png = [&](const std::string& name, QRgb colour) {
        QImage picture(8, 8, QImage::Format_RGB32);
        picture.fill(colour);
        const std::string path = dir_.file(name);
        EXPECT_TRUE(picture.save(QString::fromStdString(path), "PNG"));
        return path;
    };
    const std::string given = png("given.png", qRgb(200, 0, 0)),
                      user = png("user.png", qRgb(0, 0, 200)),
                      policy = png("policy.png", qRgb(0, 200, 0)),
                      bare = png("bare", qRgb(9, 9, 9));
    auto flat = [](const std::string& path) {
        CountedString image = nullptr, alpha = nullptr;
        EXPECT_EQ(LoadWatermarkFile(vyntest::Wide(path).c_str(), &image, &alpha), S_OK);
        const Bytes bytes = image != nullptr ? vyntest::BytesOf(image) : Bytes();
        CountedStringFree(image);
        CountedStringFree(alpha);
        return bytes;
    };
    ASSERT_EQ(settings_.Unfix(kSettingVynOptions), S_OK);

    const struct {
        const char* what;
        const char* userValue; // null: no value
        const char* imagePath; // null: none given
        std::wstring policyText;
        HRESULT expected;
        const std::string* source;
        uint32_t forced;
    } cases[] = {
        {"the user's value", "user.png", nullptr, L"", S_OK, &user, 0},
        {"the path given first", "user.png", "given.png", L"", S_OK, &given, 0},
        {"the policy's file before the user's", "user.png", nullptr,
         L"WatermarkFile={Value=" + vyntest::Wide(policy) + L";Forced=1}", S_OK, &policy, 1},
        {"a policy file failing its check, not forced", "user.png", nullptr,
         L"WatermarkFile={Value=" + vyntest::Wide(policy) + L"};WatermarkSha256={Value=00}", S_OK,
         &user, 0},
        {"a forced policy file failing its check", "user.png", nullptr,
         L"WatermarkFile={Value=" + vyntest::Wide(policy) +
             L";Forced=1};WatermarkSha256={Value=00}",
         E_VQ_WATERMARK_FILE_BAD, nullptr, 0},
        {"no source", nullptr, nullptr, L"", E_NOTFOUND, nullptr, 0},
        {"a user's file that is not there", "gone.png", nullptr, L"", E_NOTFOUND, nullptr, 0},
        {"a user's file without extension", "bare", nullptr, L"", E_INVALID_NAME, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RegDeleteValueAt(kRegRootUserProduct, L"KEP", L"Watermark");
        if (c.userValue != nullptr) {
            ASSERT_EQ(RegWriteString(kRegRootUserProduct, L"KEP", L"Watermark",
                                     vyntest::Wide(dir_.file(c.userValue)).c_str()),
                      S_OK);
        }
        settings_.Remove(kSettingVynOptions);
        if (!c.policyText.empty()) {
            ASSERT_EQ(settings_.SetString(kSettingVynOptions, c.policyText.c_str()), S_OK);
        }
        CountedString image = nullptr, transparent = nullptr, extension = nullptr;
        uint32_t forced = 7;
        const std::wstring imagePath =
            c.imagePath != nullptr ? vyntest::Wide(dir_.file(c.imagePath)) : L"";
        EXPECT_EQ(ResolveWatermarkFile(c.imagePath != nullptr ? imagePath.c_str() : nullptr, &image,
                                       &transparent, &extension, &forced),
                  c.expected);
        if (c.source != nullptr) {
            ASSERT_NE(image, nullptr);
            EXPECT_EQ(vyntest::BytesOf(image), flat(*c.source));
            EXPECT_EQ(transparent, nullptr); // no alpha channel
            EXPECT_EQ(vyntest::Narrow(extension), "png");
            EXPECT_EQ(forced, c.forced);
        } else {
            EXPECT_EQ(image, nullptr);
            EXPECT_EQ(extension, nullptr);
            EXPECT_EQ(forced, 7u);
        }
        CountedStringFree(image);
        CountedStringFree(transparent);
        CountedStringFree(extension);
    }

    // The built-in image comes before every other source.
    ASSERT_EQ(
        RegWriteString(kRegRootUserProduct, L"KEP", L"Watermark", vyntest::Wide(user).c_str()),
        S_OK);
    CountedString image = nullptr, transparent = nullptr, extension = nullptr, builtIn = nullptr;
    uint32_t forced = 7;
    ASSERT_EQ(ResolveWatermarkImage(nullptr, vyntest::Wide(given).c_str(), &image, &transparent,
                                    &extension, &forced),
              S_OK);
    ASSERT_EQ(GetDefaultWatermarkPng(&builtIn), S_OK);
    CountedString builtInFlat = nullptr, builtInAlpha = nullptr;
    ASSERT_EQ(PrepareWatermarkImage(builtIn, L"png", &builtInFlat, &builtInAlpha), S_OK);
    EXPECT_EQ(vyntest::BytesOf(image), vyntest::BytesOf(builtInFlat));
    EXPECT_EQ(vyntest::Narrow(extension), "png");
    EXPECT_EQ(forced, 0u);
    for (CountedString value : {image, transparent, extension, builtIn, builtInFlat, builtInAlpha})
        CountedStringFree(value);
}

// The watermark goes to a new file of the private temporary folder, readable
// by the user alone, never to a name that existed before.
TEST_F(ApiTest, ExportedWatermark) {
    vyntest::ScopedEnv env;
    env.Set("TMP", dir_.path().c_str());
    const std::string path = dir_.file("mark.vyn");
    ContainerHandle handle = Create(path);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    handle = Open(path);
    ASSERT_NE(handle, nullptr);
    CountedString image = nullptr;
    ASSERT_EQ(handle->container->GetWatermark(&image), S_OK);
    const Bytes expected = vyntest::BytesOf(image);
    CountedStringFree(image);

    WCHAR* first = nullptr;
    WCHAR* second = nullptr;
    ASSERT_EQ(ExportContainerWatermark(handle, &first), S_OK);
    ASSERT_EQ(ExportContainerWatermark(handle, &second), S_OK);
    const std::string a = vyntest::Narrow(first), b = vyntest::Narrow(second);
    free(first);
    free(second);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind(dir_.path() + "/", 0), 0u) << a;
    EXPECT_NE(a.find("/Tolva/~vq"), std::string::npos) << a;
    EXPECT_EQ(ReadFile(a), expected);
    EXPECT_EQ(Bytes(expected.begin(), expected.begin() + 4), (Bytes{0x89, 'P', 'N', 'G'}));
    struct stat st = {};
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
}

// PNG files written by Python's own zlib and struct (never by Qt, so a
// decode and re-encode would not give them back): width, height, colour type
// (2 RGB, 6 RGBA), a pseudo-random seed for the pixels and a tEXt chunk.
const char kPngWriter[] = R"(
import random, struct, sys, zlib
path, width, height, colour, seed = sys.argv[1], *map(int, sys.argv[2:6])
rng = random.Random(seed)
channels = 4 if colour == 6 else 3
rows = b"".join(b"\0" + bytes(rng.randrange(256) for _ in range(width * channels))
                for _ in range(height))
def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
with open(path, "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n")
    out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0)))
    out.write(chunk(b"tEXt", b"Comment\0written by hand"))
    out.write(chunk(b"IDAT", zlib.compress(rows, 9)))
    out.write(chunk(b"IEND", b""))
)";

// A watermark set from a PNG file comes back from the export byte for byte,
// in the open container and after it was closed and opened again; the sizes
// run from a single pixel to files larger than the 4 KiB sector and the
// 16 KiB and 64 KiB blocks of the stream and property code.
TEST_F(ApiTest, WatermarkFromPngExportsTheSameBytes) {
    if (vyntest::RunProgram({vyntest::kPython, "-c", "import zlib, struct"}).exitCode != 0)
        GTEST_SKIP() << "python3 is not installed (scripts/install-deps installs it)";
    vyntest::ScopedEnv env;
    env.Set("TMP", dir_.path().c_str());
    auto exported = [](ContainerHandle handle) {
        WCHAR* file = nullptr;
        EXPECT_EQ(ExportContainerWatermark(handle, &file), S_OK);
        if (file == nullptr)
            return Bytes();
        const std::string name = vyntest::Narrow(file);
        free(file);
        const Bytes bytes = ReadFile(name);
        unlink(name.c_str());
        return bytes;
    };
    const struct {
        const char* what;
        int width, height, colour;
        size_t atLeast; // bytes of the file written
    } cases[] = {
        {"one pixel", 1, 1, 2, 0},
        {"one transparent pixel", 1, 1, 6, 0},
        {"beyond a sector, transparent", 40, 40, 6, 4097},
        {"beyond the stream block", 90, 90, 2, 16385},
        {"beyond 64 KiB, transparent", 160, 160, 6, 65537},
    };
    const std::string path = dir_.file("marks.vyn");
    ContainerHandle handle = Create(path);
    ASSERT_NE(handle, nullptr);
    int seed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string png = dir_.file("mark" + std::to_string(++seed) + ".png");
        ASSERT_EQ(vyntest::RunProgram({vyntest::kPython, "-c", kPngWriter, png,
                                       std::to_string(c.width), std::to_string(c.height),
                                       std::to_string(c.colour), std::to_string(seed)})
                      .exitCode,
                  0);
        const Bytes written = ReadFile(png);
        ASSERT_GE(written.size(), c.atLeast);
        ASSERT_EQ(SetContainerWatermark(handle, W(png).c_str()), S_OK);
        EXPECT_EQ(exported(handle), written);
        ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
        handle = Open(path);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(handle->container->VerifySeals(), S_OK);
        EXPECT_EQ(exported(handle), written);
    }

    // What is refused leaves the last picture in place: a file that is no
    // picture, a file that is not there, and any change of a forced watermark.
    const Bytes last = ReadFile(dir_.file("mark" + std::to_string(seed) + ".png"));
    EXPECT_EQ(SetContainerWatermark(handle, W(dir_.write("junk.png", "not a picture")).c_str()),
              E_INVALID_DATA);
    EXPECT_EQ(SetContainerWatermark(handle, W(dir_.file("gone.png")).c_str()), E_NOTFOUND);
    EXPECT_EQ(exported(handle), last);
    {
        ComRef<iKFSCtl> ctl;
        ComRef<iEncryptedFile> file;
        ComRef<iEncryptedFileProperties> properties;
        ASSERT_EQ(handle->container->GetCtl(ctl.put()), S_OK);
        ASSERT_EQ(ctl->GetEncFile(file.put()), S_OK);
        ASSERT_EQ(file->GetProperties(properties.put()), S_OK);
        ASSERT_EQ(properties->SetWatermarkForced(1), S_OK);
        EXPECT_EQ(SetContainerWatermark(handle, W(dir_.file("mark1.png")).c_str()),
                  E_VQ_WATERMARK_FORCED);
        EXPECT_EQ(SetContainerWatermark(handle, nullptr), E_VQ_WATERMARK_FORCED);
        EXPECT_EQ(exported(handle), last);
        ASSERT_EQ(properties->SetWatermarkForced(0), S_OK);
    }

    // Without a file the built-in picture is set, and comes back as it was prepared.
    CountedString builtIn = nullptr, flat = nullptr, alpha = nullptr;
    ASSERT_EQ(GetDefaultWatermarkPng(&builtIn), S_OK);
    ASSERT_EQ(PrepareWatermarkImage(builtIn, L"png", &flat, &alpha), S_OK);
    const Bytes prepared = vyntest::BytesOf(alpha != nullptr ? alpha : flat);
    for (CountedString value : {builtIn, flat, alpha})
        CountedStringFree(value);
    ASSERT_EQ(SetContainerWatermark(handle, nullptr), S_OK);
    EXPECT_EQ(exported(handle), prepared);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    handle = Open(path);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(exported(handle), prepared);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
}

// A process whose crypto service already holds the container's key: a login
// and password given with the opening are still checked, and a wrong one
// fails with one status whether or not the login exists (never falling
// through to the held key, not even with the interactive unlock allowed).
// Only an opening without credentials may use the held key. With the
// lockout on, the right password after too many failures gets the lockout's
// own status.
TEST_F(ApiTest, GivenCredentialsAreCheckedWhileTheKeyIsHeld) {
    mkdir(dir_.file("hives").c_str(), 0700);
    vyntest::ScopedPrivateHives hives(dir_.file("hives"));
    ASSERT_TRUE(hives.ok());
    const std::string path = dir_.file("held.vyn");
    ContainerHandle made = Create(path);
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(CloseContainerHandle(made, nullptr, nullptr), S_OK);
    ContainerHandle first = Open(path); // the service now holds bob's key
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(CloseContainerHandle(first, nullptr, nullptr), S_OK);

    const struct {
        const WCHAR *login, *password;
        uint32_t flags;
        HRESULT expected;
    } cases[] = {
        {L"mallory", L"wrong", kOpenWithPassword | kOpenInteractive, E_VQ_CHECK_VECTOR_FAILED},
        {L"mallory", L"wrong", kOpenWithPassword, E_VQ_CHECK_VECTOR_FAILED},
        {L"mallory", kPassword, kOpenWithPassword | kOpenInteractive, E_VQ_CHECK_VECTOR_FAILED},
        {kLogin, L"wrong", kOpenWithPassword | kOpenInteractive, E_VQ_CHECK_VECTOR_FAILED},
        {kLogin, L"wrong", kOpenWithPassword | kOpenReadOnly, E_VQ_CHECK_VECTOR_FAILED},
        {nullptr, nullptr, kOpenInteractive, S_OK},
        {kLogin, kPassword, kOpenWithPassword, S_OK},
    };
    for (const auto& c : cases) {
        ContainerHandle handle = nullptr;
        EXPECT_EQ(OpenContainerHandle(W(path).c_str(), c.flags, c.login, c.password, nullptr,
                                      nullptr, &handle),
                  c.expected)
            << vyntest::Narrow(c.login != nullptr ? c.login : L"-") << " " << std::hex << c.flags;
        EXPECT_EQ(handle != nullptr, c.expected == S_OK);
        if (handle != nullptr) {
            EXPECT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
        }
    }

    ASSERT_EQ(settings_.SetReserved(kReservedPasswordLockout, L"yes"), S_OK);
    ASSERT_EQ(
        settings_.SetReserved(kReservedPasswordLockoutPolicy, L"MaxFailure=2;Period=10;MinLock=60"),
        S_OK);
    for (int i = 0; i < 3; ++i) {
        ContainerHandle handle = nullptr;
        EXPECT_EQ(OpenContainerHandle(W(path).c_str(), kOpenWithPassword, kLogin, L"wrong", nullptr,
                                      nullptr, &handle),
                  E_VQ_CHECK_VECTOR_FAILED)
            << i;
    }
    ContainerHandle handle = nullptr;
    EXPECT_EQ(OpenContainerHandle(W(path).c_str(), kOpenWithPassword, kLogin, kPassword, nullptr,
                                  nullptr, &handle),
              E_VQ_PASSWORD_LOCKOUT);
    EXPECT_EQ(handle, nullptr);
}

// The personal-key values under the current user's "Misc" key are deleted,
// also when some of them are already gone; other values stay; without the
// key there is nothing to do.
TEST_F(ApiTest, ResetPersonalKeyValues) {
    mkdir(dir_.file("hives").c_str(), 0700);
    vyntest::ScopedPrivateHives hives(dir_.file("hives"));
    ASSERT_TRUE(hives.ok());
    EXPECT_EQ(ResetPersonalKeyValues(), S_OK);
    const WCHAR* const personal[] = {L"PersonalKeyType", L"PersonalKey", L"PersonalKeyChecksum",
                                     L"PersonalKeySaved"};
    const std::vector<std::vector<const WCHAR*>> present = {
        {personal[0], personal[1], personal[2], personal[3]},
        {personal[1], personal[3]},
    };
    for (const auto& values : present) {
        ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"Misc", L"Other", 7), S_OK);
        for (const WCHAR* name : values)
            ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"Misc", name, 1), S_OK);
        EXPECT_EQ(ResetPersonalKeyValues(), S_OK);
        DWORD value = 0;
        for (const WCHAR* name : personal)
            EXPECT_EQ(RegReadDword(kRegRootUserProduct, L"Misc", name, &value), E_FILE_NOT_FOUND)
                << vyntest::Narrow(name);
        EXPECT_EQ(RegReadDword(kRegRootUserProduct, L"Misc", L"Other", &value), S_OK);
        EXPECT_EQ(value, 7u);
    }
}

// ---- Containers written by an earlier build ----
//
// tests/data/containers/tree.vyn was written once through this API (the
// disabled case below writes it again) and is kept as it was: every later
// build must open it, find its seals whole and read the same items. Its
// password is kLogin's, derived with the fast key setting of the fixture.
struct StoredItem {
    const WCHAR* path;
    bool folder;
    Bytes data;
};

std::vector<StoredItem> StoredTree() {
    Bytes text;
    for (int i = 0; i < 400; ++i)
        for (const char* c = "the same words again "; *c != 0; ++c)
            text.push_back(static_cast<uint8_t>(*c));
    return {
        {L"a.txt", false, text},
        {L"Folder", true, {}},
        {L"Folder/b.bin", false, Random(5000, 91)},
        {L"Folder/Sub", true, {}},
        {L"Folder/Sub/c.txt", false, {}},
        {L"Folder/Sub/d.bin", false, Random(64, 92)},
        {L"r.txt", false, Random(300, 94)}, // replaced once
    };
}

std::string StoredTreePath() {
    return vyntest::SourceDir() + "/tests/data/containers/tree.vyn";
}

// Writes the stored tree, with a deleted item and a replaced one among its history.
void WriteStoredTree(ContainerHandle handle) {
    const std::vector<StoredItem> items = StoredTree();
    for (const StoredItem& item : items) {
        if (item.folder) {
            EXPECT_EQ(CreateContainerFolder(handle, item.path), S_OK);
            continue;
        }
        if (std::wstring(item.path) == L"r.txt") {
            CountedString first = Blob(Random(700, 93));
            EXPECT_EQ(WriteContainerFileFromMemory(handle, first, item.path, 0, nullptr, nullptr),
                      S_OK);
            CountedStringFree(first);
        }
        CountedString blob = Blob(item.data);
        EXPECT_EQ(WriteContainerFileFromMemory(handle, blob, item.path, kContainerReplace, nullptr,
                                               nullptr),
                  S_OK);
        CountedStringFree(blob);
    }
    CountedString gone = Blob(Random(200, 95));
    EXPECT_EQ(WriteContainerFileFromMemory(handle, gone, L"gone.txt", 0, nullptr, nullptr), S_OK);
    CountedStringFree(gone);
    EXPECT_EQ(DeleteContainerItem(handle, L"gone.txt"), S_OK);
}

// Checks seals, items, contents and what is not there any more.
void ExpectStoredTree(ContainerHandle handle) {
    EXPECT_FALSE(handle->container->IsTampered());
    EXPECT_EQ(handle->container->VerifySeals(), S_OK);
    if (handle->container->IsStorageSealFormat()) {
        EXPECT_TRUE(SUCCEEDED(handle->container->VerifyStorageSeal()));
    }
    uint32_t count = 0;
    EXPECT_EQ(GetContainerItemCount(handle, &count), S_OK);
    for (const StoredItem& item : StoredTree()) {
        uint32_t attributes = 0;
        EXPECT_EQ(GetContainerItemAttributes(handle, item.path, &attributes), S_OK)
            << vyntest::Narrow(item.path);
        EXPECT_EQ((attributes & kContainerItemFolder) != 0, item.folder)
            << vyntest::Narrow(item.path);
        if (!item.folder) {
            CountedString data = nullptr;
            EXPECT_EQ(ReadContainerFileToMemory(handle, item.path, &data, 0, nullptr, nullptr),
                      S_OK)
                << vyntest::Narrow(item.path);
            EXPECT_EQ(data != nullptr ? vyntest::BytesOf(data) : Bytes(), item.data)
                << vyntest::Narrow(item.path);
            CountedStringFree(data);
        }
    }
    EXPECT_EQ(count, StoredTree().size());
    uint32_t attributes = 0;
    EXPECT_TRUE(FAILED(GetContainerItemAttributes(handle, L"gone.txt", &attributes)));
    ContainerFind* find = nullptr;
    ContainerFindData found;
    std::vector<std::wstring> names;
    HRESULT more = FindFirstContainerItem(handle, L"*", &find, &found);
    while (SUCCEEDED(more)) {
        names.push_back(found.name);
        more = FindNextContainerItem(find, &found);
    }
    CloseContainerFind(find);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Folder", L"a.txt", L"r.txt"}));
}

// Run by hand (--gtest_also_run_disabled_tests) to write the stored tree anew.
TEST_F(ApiTest, DISABLED_WriteStoredTree) {
    const std::string path = StoredTreePath();
    RemoveFileIfExists(W(path).c_str());
    ContainerHandle handle = Create(path);
    ASSERT_NE(handle, nullptr);
    WriteStoredTree(handle);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
}

// The stored container opens with its password, its seals hold, its items
// read back; opened and closed without a change, its bytes stay as they are.
TEST_F(ApiTest, ContainerWrittenEarlierStillOpens) {
    const Bytes stored = ReadFile(StoredTreePath());
    ASSERT_FALSE(stored.empty()) << StoredTreePath();
    const std::string path = dir_.file("tree.vyn");
    WriteFile(path, stored);
    for (uint32_t mode : {kOpenReadOnly, 0u}) {
        ContainerHandle handle = nullptr;
        ASSERT_EQ(OpenContainerHandle(W(path).c_str(), kOpenWithPassword | mode, kLogin, kPassword,
                                      nullptr, nullptr, &handle),
                  S_OK);
        ExpectStoredTree(handle);
        ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
        EXPECT_EQ(ReadFile(path), stored) << "open mode " << mode;
    }
}

// The same history written now gives a container with the same items and
// sound seals, which olefile reads as a compound file; changing the stored
// one now keeps its seals whole.
TEST_F(ApiTest, ContainerWrittenNowMatchesTheStoredOne) {
    const std::string path = dir_.file("now.vyn");
    ContainerHandle handle = Create(path);
    ASSERT_NE(handle, nullptr);
    WriteStoredTree(handle);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    handle = Open(path);
    ASSERT_NE(handle, nullptr);
    ExpectStoredTree(handle);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    auto r = vyntest::RunProgram(
        {vyntest::kPython, vyntest::SourceDir() + "/tests/container/inspect_container.py", path});
    ASSERT_EQ(r.exitCode, 0) << "olefile could not read it (scripts/install-deps installs "
                                "python3-olefile): "
                             << r.output;
    EXPECT_NE(r.output.find("~vynCFSTG_PGI_SEAL_STREAM"), std::string::npos) << r.output;

    const std::string old = dir_.file("tree.vyn");
    WriteFile(old, ReadFile(StoredTreePath()));
    handle = Open(old);
    ASSERT_NE(handle, nullptr);
    Put(handle, L"Folder/new.bin", Random(2000, 96));
    ASSERT_EQ(DeleteContainerItem(handle, L"Folder/Sub/d.bin"), S_OK);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    handle = Open(old);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->container->VerifySeals(), S_OK);
    EXPECT_EQ(Get(handle, L"Folder/new.bin"), Random(2000, 96));
    EXPECT_EQ(Get(handle, L"a.txt"), StoredTree()[0].data);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
}

// ---- Batches ----

// The catalogue as the file holds it now (what the last commit wrote).
Bytes CommittedCatalogue(ContainerHandle handle) {
    IStorage* root = nullptr;
    EXPECT_EQ(GetContainerStorage(handle, &root), S_OK);
    ContainerBlobs blobs;
    EXPECT_EQ(ReadContainerBlobs(root, &blobs), S_OK);
    Bytes out = blobs.catalog != nullptr ? vyntest::BytesOf(blobs.catalog) : Bytes();
    FreeContainerBlobs(&blobs);
    return out;
}

// The catalogue the container file holds, read through an opening of its
// own (not through the handle's compound file, which may hold writes).
Bytes CatalogueInFile(const std::string& path) {
    ComRef<IStorage> root;
    EXPECT_EQ(OpenCompoundFile(vyntest::Wide(path).c_str(), 0x11, IID_IStorage, root.put()), S_OK);
    if (!root)
        return Bytes();
    ContainerBlobs blobs;
    EXPECT_EQ(ReadContainerBlobs(root.p, &blobs), S_OK);
    Bytes out = blobs.catalog != nullptr ? vyntest::BytesOf(blobs.catalog) : Bytes();
    FreeContainerBlobs(&blobs);
    return out;
}

bool StoredStreamExists(ContainerHandle handle, const GUID& id) {
    WCHAR* name = nullptr;
    EXPECT_EQ(FormatStreamName(&id, &name), S_OK);
    IStorage* storage = nullptr;
    EXPECT_EQ(GetContainerStorage(handle, &storage), S_OK);
    ComRef<IStream> stream;
    const HRESULT hr =
        storage->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.put());
    free(name);
    return SUCCEEDED(hr);
}

// Inside a batch the item functions change the catalogue the handle serves
// but not the one in the file, and the streams that one names stay; the
// outermost end writes it once and only then destroys the streams of
// replaced and deleted items. A close with a batch left open commits it.
TEST_F(ApiTest, BatchCommitsOnceAtItsOutermostEnd) {
    const std::string path = dir_.file("batch.vyn");
    ContainerHandle handle = Create(path);
    ASSERT_NE(handle, nullptr);
    Put(handle, L"replaced", Random(900, 71));
    Put(handle, L"deleted", Random(800, 72));
    const GUID replacedId = ItemId(handle, L"replaced"), deletedId = ItemId(handle, L"deleted");
    const Bytes before = CommittedCatalogue(handle);
    EXPECT_EQ(EndContainerBatch(handle), E_UNEXPECTED);

    ASSERT_EQ(BeginContainerBatch(handle), S_OK);
    ASSERT_EQ(BeginContainerBatch(handle), S_OK); // nested
    ASSERT_EQ(CreateContainerFolder(handle, L"docs"), S_OK);
    for (int i = 0; i < 20; ++i)
        Put(handle, L"docs/f" + std::to_wstring(i), Random(1000 + i, 100 + i));
    Put(handle, L"replaced", Random(950, 73), kContainerReplace);
    ASSERT_EQ(DeleteContainerItem(handle, L"deleted"), S_OK);
    ASSERT_EQ(MoveContainerItem(handle, L"docs/f0", L"moved", 0), S_OK);
    // The handle serves the new state ...
    EXPECT_EQ(Get(handle, L"replaced"), Random(950, 73));
    EXPECT_EQ(Get(handle, L"moved"), Random(1000, 100));
    Get(handle, L"deleted", E_FILE_NOT_FOUND);
    // ... the file still holds the old one, with every stream it names.
    EXPECT_EQ(CommittedCatalogue(handle), before);
    EXPECT_TRUE(StoredStreamExists(handle, replacedId));
    EXPECT_TRUE(StoredStreamExists(handle, deletedId));
    ASSERT_EQ(EndContainerBatch(handle), S_OK); // inner end: nothing yet
    EXPECT_EQ(CommittedCatalogue(handle), before);
    ASSERT_EQ(EndContainerBatch(handle), S_OK);
    EXPECT_NE(CommittedCatalogue(handle), before);
    // The end returns once the file itself holds the commit.
    EXPECT_EQ(CatalogueInFile(path), CommittedCatalogue(handle));
    EXPECT_FALSE(StoredStreamExists(handle, replacedId));
    EXPECT_FALSE(StoredStreamExists(handle, deletedId));
    EXPECT_EQ(EndContainerBatch(handle), E_UNEXPECTED);

    // Outside a batch every change is in the file when the call returns.
    Bytes now = CommittedCatalogue(handle);
    Put(handle, L"single", Random(10, 74));
    EXPECT_NE(CommittedCatalogue(handle), now);

    // A batch left open is committed by the close.
    ASSERT_EQ(BeginContainerBatch(handle), S_OK);
    Put(handle, L"late", Random(500, 75));
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    handle = Open(path);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->container->VerifySeals(), S_OK);
    EXPECT_EQ(Get(handle, L"late"), Random(500, 75));
    EXPECT_EQ(Get(handle, L"single"), Random(10, 74));
    EXPECT_EQ(Get(handle, L"docs/f19"), Random(1019, 119));
    Get(handle, L"deleted", E_FILE_NOT_FOUND);
    uint32_t count = 0;
    ASSERT_EQ(CountContainerEntries(handle, &count), S_OK);
    EXPECT_EQ(count, 24u); // docs with 19 files, moved, replaced, single, late
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
}

// Counts the saves of a user's hive, where the crypto module keeps its
// random seed state: the store replaces the file by rename on every save,
// which the kernel reports (inotify) on the hive's directory.
class HiveSaves {
public:
    explicit HiveSaves(const std::string& hive) {
        const size_t slash = hive.rfind('/');
        name_ = hive.substr(slash + 1);
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 && inotify_add_watch(fd_, hive.substr(0, slash).c_str(), IN_MOVED_TO) < 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~HiveSaves() {
        if (fd_ >= 0)
            close(fd_);
    }
    HiveSaves(const HiveSaves&) = delete;
    HiveSaves& operator=(const HiveSaves&) = delete;
    bool ok() const { return fd_ >= 0; }
    // The saves since the last call (the store's save has returned by then).
    int Take() {
        int saves = 0;
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 && name_ == event->name)
                    ++saves;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return saves;
    }

private:
    int fd_ = -1;
    std::string name_;
};

// The key operations of a batch (two seal tags per file) save the random seed
// state once, when the batch is over: at its outermost end, also one whose
// commit fails, or at a close inside it; a batch without key operations
// saves nothing. Outside batches every twentieth key operation saves, so a
// batch of fifteen files would save during the batch if it counted them.
TEST_F(ApiTest, BatchSavesTheSeedStateOnceWhenItIsOver) {
    enum Finish { kEnd, kCloseInside, kFailedCommit };
    const struct {
        const char* what;
        int files;
        Finish finish;
        int saves;
    } cases[] = {
        {"an empty batch", 0, kEnd, 0},
        {"a batch of files", 15, kEnd, 1},
        {"a close inside the batch", 15, kCloseInside, 1},
        {"a batch whose commit fails", 15, kFailedCommit, 1},
    };
    mkdir(dir_.file("hives").c_str(), 0700);
    vyntest::ScopedPrivateHives hives(dir_.file("hives"));
    ASSERT_TRUE(hives.ok());
    HiveSaves saves(hives.userHive());
    ASSERT_TRUE(saves.ok()) << "no inotify watch on the user's hive";
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_.file("seed-" + std::to_string(++index) + ".vyn");
        ContainerHandle handle = Create(path);
        ASSERT_NE(handle, nullptr);
        saves.Take();
        ASSERT_EQ(BeginContainerBatch(handle), S_OK);
        ASSERT_EQ(BeginContainerBatch(handle), S_OK); // nested: the outer end counts
        for (int i = 0; i < c.files; ++i)
            Put(handle, L"f" + std::to_wstring(i), Random(3000, 200 + i));
        ASSERT_EQ(EndContainerBatch(handle), S_OK);
        EXPECT_EQ(saves.Take(), 0) << "saved inside the batch";
        bool open = true;
        if (c.finish == kEnd) {
            EXPECT_EQ(EndContainerBatch(handle), S_OK);
        } else if (c.finish == kCloseInside) {
            EXPECT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
            open = false;
        } else {
            // The file may not grow: the catalogue of the batch cannot be written.
            struct stat st = {};
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            struct rlimit saved = {};
            ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
            void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
            struct rlimit tight = saved;
            tight.rlim_cur = static_cast<rlim_t>(st.st_size);
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
            const HRESULT ended = EndContainerBatch(handle);
            setrlimit(RLIMIT_FSIZE, &saved);
            signal(SIGXFSZ, previous);
            EXPECT_TRUE(FAILED(ended)) << std::hex << ended;
        }
        EXPECT_EQ(saves.Take(), c.saves);
        if (open)
            CloseContainerHandle(handle, nullptr, nullptr);
    }
}

// The stored tree written as one batch reads back like the one written item
// by item, seals and all.
// Disk files go in whole at every size around the read block, and so does a
// file that holds more than its size told when it was opened (a kernel file
// that reports no size at all).
TEST_F(ApiTest, DiskFilesGoInWholeWhateverTheSizeTold) {
    const std::string path = dir_.file("disk-sizes.vyn");
    ContainerHandle handle = Create(path);
    ASSERT_NE(handle, nullptr);
    std::vector<std::pair<std::string, Bytes>> files;
    uint32_t seed = 20;
    for (size_t size : {0, 1, 1023, 32767, 32768, 32769, 70000}) {
        files.emplace_back(dir_.file("disk-" + std::to_string(size)), Random(size, ++seed));
        WriteFile(files.back().first, files.back().second);
    }
    struct stat st = {};
    if (stat("/proc/version", &st) == 0 && st.st_size == 0) {
        files.emplace_back("/proc/version", ReadFile("/proc/version"));
        EXPECT_FALSE(files.back().second.empty());
    }
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].first);
        ASSERT_EQ(AddDiskFileToContainer(handle, W(files[i].first).c_str(),
                                         (L"f" + std::to_wstring(i)).c_str(), 0, nullptr, nullptr),
                  S_OK);
    }
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    handle = Open(path);
    ASSERT_NE(handle, nullptr);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].first);
        EXPECT_EQ(Get(handle, L"f" + std::to_wstring(i)), files[i].second);
    }
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
}

TEST_F(ApiTest, TreeWrittenAsOneBatchReadsBackTheSame) {
    const std::string path = dir_.file("tree-batch.vyn");
    ContainerHandle handle = Create(path);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(BeginContainerBatch(handle), S_OK);
    WriteStoredTree(handle);
    ASSERT_EQ(EndContainerBatch(handle), S_OK);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    handle = Open(path);
    ASSERT_NE(handle, nullptr);
    ExpectStoredTree(handle);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
}

// The seals of the control file and the watermark are reused while their
// bytes stay the same from one commit to the next; a change of either is
// sealed afresh. After every commit the stored seals match the stored blobs.
TEST_F(ApiTest, BlobSealsFollowEveryChangeBetweenCommits) {
    const std::string path = dir_.file("seals.vyn");
    ContainerHandle handle = Create(path);
    ASSERT_NE(handle, nullptr);
    const std::string image = dir_.file("mark.png");
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(QString::fromStdString(image)));
    const std::vector<std::function<void()>> steps = {
        [&] { Put(handle, L"a", Random(100, 81)); },
        [&] { Put(handle, L"b", Random(100, 82)); },
        [&] {
            GUID id = {};
            ASSERT_EQ(AddContainerPasswordAccess(handle, L"carol", L"Yet another 8 long", &id),
                      S_OK);
            Put(handle, L"c", Random(100, 83));
        },
        [&] { Put(handle, L"d", Random(100, 84)); },
        [&] { ASSERT_EQ(SetContainerWatermark(handle, W(image).c_str()), S_OK); },
        [&] { Put(handle, L"e", Random(100, 85)); },
        [&] {
            picture.fill(Qt::blue);
            ASSERT_TRUE(picture.save(QString::fromStdString(image)));
            ASSERT_EQ(SetContainerWatermark(handle, W(image).c_str()), S_OK);
            Put(handle, L"f", Random(100, 86));
        },
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        steps[i]();
        EXPECT_EQ(handle->container->VerifySeals(), S_OK);
    }
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    handle = Open(path);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->container->VerifySeals(), S_OK);
    EXPECT_EQ(Get(handle, L"f"), Random(100, 86));
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
}

} // namespace
} // namespace containertest
