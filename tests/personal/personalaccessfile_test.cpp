// The personal access file: its creation for a password key, loading and the
// user's own wrapping, the registry marks, the access history, backups (read
// only, named by their time, checked with stat and cmp), files that are cut,
// tampered, of another version or no access file at all (refused, never
// overwritten, the backup stays readable), unlocking through the prompt, the
// mandatory-access update that must save only a complete result, re-creation
// from a newer copy, and the object that CreateUserAccess hands out.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "access/accessfile.h"
#include "access/accessfileformat.h"
#include "access/afutils.h"
#include "access/ctlsos.h"
#include "access/enckey.h"
#include "access/wrappings.h"
#include "config/registry.h"
#include "config/settings.h"
#include "personal/MandatoryAccesses.h"
#include "personal/PersonalAccessFile.h"
#include "personal/PersonalDescriptor.h"
#include "personal/PersonalKey.h"
#include "personal/internal/paf.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/support/bytes.h"
#include "tests/support/certs.h"
#include "tests/support/crypto_service.h"
#include "tests/support/kfs_user.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {

using vyntest::Bytes;
using vyntest::Wide;

// Opens the key read-only under the user product root and returns the named string value. Any
// failure (no key, no value, or a null text) yields an empty string. Freeing a null pointer is a
// no-op, so the cleanup runs on every path.
std::wstring ReadString(const WCHAR* key, const WCHAR* name) {
    RegKeyHandle handle;
    RegKeyInit(&handle);
    std::wstring out;
    WCHAR* text = nullptr;
    DWORD type = 0;
    if (SUCCEEDED(RegKeyOpen(&handle, kRegRootUserProduct, key, kRegRead)) &&
        SUCCEEDED(RegValueGetString(&handle, name, &text, &type)) && text != nullptr)
        out = text;
    free(text);
    RegKeyClose(&handle);
    return out;
}

// Returns the DWORD value, or 0 when the key cannot be opened. Tests compare marks against 1, so a
// missing mark shows up as 0 rather than an error.
DWORD ReadDword(const WCHAR* key, const WCHAR* name) {
    RegKeyHandle handle;
    RegKeyInit(&handle);
    DWORD value = 0;
    if (SUCCEEDED(RegKeyOpen(&handle, kRegRootUserProduct, key, kRegRead)))
        RegValueGetDword(&handle, name, &value);
    RegKeyClose(&handle);
    return value;
}

// Formats the GUID the same way the code under test writes it into the registry, so the two
// strings can be compared directly. A null result from the formatter becomes an empty string.
std::wstring GuidText(const GUID& id) {
    WCHAR* text = FormatGuidAlloc(id);
    std::wstring out = text != nullptr ? text : L"";
    free(text);
    return out;
}

// Lists a folder's entries by running `ls -1` and splitting its output on newlines, skipping empty
// lines. The last line is kept even without a trailing newline: `find` then returns npos, and
// `substr` takes the rest. Empty output gives an empty vector.
std::vector<std::string> ListDir(const std::string& dir) {
    const vyntest::ProcessResult r = vyntest::RunProgram({"ls", "-1", dir});
    std::vector<std::string> names;
    size_t start = 0;
    while (start < r.output.size()) {
        const size_t end = r.output.find('\n', start);
        const std::string line = r.output.substr(start, end - start);
        if (!line.empty())
            names.push_back(line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return names;
}

// Each test gets a fresh temporary folder holding private registry hives, a settings override and
// a scripted crypto service and user. The fixture fixes the personal file name rule, two backup
// folders and the shared folder, so every path the tests check follows from these settings.
class PersonalAccessFileTest : public ::testing::Test {
protected:
    // Switches the personal access file on and allows its creation before any test runs. Each
    // setting is unfixed first so the new value takes effect.
    void SetUp() override {
        ASSERT_TRUE(hives_.ok());
        ASSERT_EQ(service_.status(), S_OK);
        settings_.Unfix(kSettingDisablePersonalAccessFile);
        ASSERT_EQ(settings_.SetBool(kSettingDisablePersonalAccessFile, FALSE), S_OK);
        settings_.Unfix(kSettingDisallowPersonalAccessFileCreation);
        ASSERT_EQ(settings_.SetBool(kSettingDisallowPersonalAccessFileCreation, FALSE), S_OK);
        settings_.Unfix(kSettingPersonalAccessFileName);
        // This rule yields the file name `carol.kaf` used by `filePath`. The same text is later
        // expected back in the `LastExistingPersonalKafRule` mark.
        ASSERT_EQ(settings_.SetString(kSettingPersonalAccessFileName, L"OTHER=carol"), S_OK);
        settings_.Unfix(kSettingPersonalBackupLocation);
        backups_ = {dir_.file("backup0"), dir_.file("backup1")};
        // The two backup folders are given as one `;`-separated list. The backup tests expect
        // exactly one copy in each.
        ASSERT_EQ(settings_.SetString(kSettingPersonalBackupLocation,
                                      Wide(backups_[0] + ";" + backups_[1]).c_str()),
                  S_OK);
        settings_.Unfix(kSettingAccessFilesLocation);
        ASSERT_EQ(
            settings_.SetString(kSettingAccessFilesLocation, Wide(dir_.file("shared")).c_str()),
            S_OK);
        settings_.Unfix(kSettingPBxIterationCount);
        settings_.SetDword(kSettingPBxIterationCount, 1000);
    }
    // Clears the file hooks that the wait-dialog test registers from a local struct. Without this,
    // a later test would see a pointer to a destroyed object.
    void TearDown() override { RegisterPersonalAccessFileHooks(nullptr); }

    IVQCA* service() const { return service_.get(); }
    std::string folder() const { return hives_.home() + "/.tolva/personalaccess"; }
    std::string filePath() const { return folder() + "/carol.kaf"; }
    // Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions
    // returning void. On failure the key is 0 and the caller's own checks fail.
    KEY_HANDLE PasswordKey(const WCHAR* password) {
        KEY_HANDLE key = 0;
        EXPECT_EQ(service()->OpenPasswordKey(L"carol", password, 1, 0, nullptr, nullptr, 0, nullptr,
                                             &key),
                  S_OK);
        return key;
    }
    // The personal access file for carol's password, at the default path.
    void CreateFile() {
        const KEY_HANDLE key = PasswordKey(L"Secret-1");
        CountedString path = nullptr;
        ASSERT_EQ(CreatePersonalAccessFile(service(), nullptr, key, 0, &path, nullptr), S_OK);
        EXPECT_EQ(vyntest::Narrow(std::wstring(path, CountedStringLen(path))), filePath());
        CountedStringFree(path);
        service()->ReleaseKey(key);
    }
    // Init on a fresh object reads whatever is at the default path. It is expected to succeed even
    // when no file exists, as the first no-file test relies on.
    ComRef<iVQUserAccessFile> Loaded() {
        ComRef<iVQUserAccessFile> file;
        EXPECT_EQ(CreatePAF(nullptr, &file.p), S_OK);
        EXPECT_EQ(file.p->Init(), S_OK);
        return file;
    }
    // The prompt answers with carol's key for the file's own access.
    void ScriptPrompt(iVQUserAccess* file, const WCHAR* password) {
        GUID id{};
        ASSERT_EQ(file->GetKeyIdentity(nullptr, &id), S_OK);
        user_.promptAccess = id;
        user_.promptKey = PasswordKey(password);
        user_.promptResult = S_OK;
    }

    // Members are built in declaration order. The temp folder therefore exists before the hives
    // are placed in it, and is removed only after they are torn down.
    vyntest::TempDir dir_;
    vyntest::ScopedPrivateHives hives_{dir_.path()};
    vyntest::ScopedSettingsOverride settings_;
    vyntest::CryptoService service_;
    // Holds the scripted prompt answer and records each prompt shown. Tests read its `prompts`
    // list back.
    vyntest::ScriptedKfsUser user_;
    std::vector<std::string> backups_;
};

// ===================================================================
// The object CreateUserAccess hands out
// ===================================================================

TEST_F(PersonalAccessFileTest, CreateUserAccessFollowsTheSwitches) {
    // The table checks each pair of switches. An enabled file always gives a file-type object,
    // whatever the key-mode switch says. A disabled file gives a key-type object only when
    // personal key mode is allowed. Otherwise the call returns its own error and no object.
    settings_.Unfix(kSettingAllowPersonalKeyMode);
    const struct {
        BOOL disableFile, allowKey;
        HRESULT status;
        uint32_t type;
    } cases[] = {
        {FALSE, FALSE, S_OK, kUserAccessFile},
        {FALSE, TRUE, S_OK, kUserAccessFile},
        {TRUE, TRUE, S_OK, kUserAccessKey},
        {TRUE, FALSE, E_VQ_VQUA_PERSONAL_KEY_MODE_DISABLED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.disableFile << c.allowKey);
        ASSERT_EQ(settings_.SetBool(kSettingDisablePersonalAccessFile, c.disableFile), S_OK);
        ASSERT_EQ(settings_.SetBool(kSettingAllowPersonalKeyMode, c.allowKey), S_OK);
        ComRef<iVQUserAccess> access;
        EXPECT_EQ(CreateUserAccess(&access.p), c.status);
        // A null object is reported as type 0, which the failing row expects.
        EXPECT_EQ(access.p != nullptr ? access.p->GetType() : 0u, c.type);
    }
}

// ===================================================================
// No file yet
// ===================================================================

TEST_F(PersonalAccessFileTest, WithoutAFileTheObjectDescribesTheMissingFile) {
    // With no file on disk the object still reports itself enabled and writable. It still returns
    // the default path, but has no key kind and nothing to read or back up.
    ComRef<iVQUserAccessFile> file = Loaded();
    EXPECT_FALSE(file->IsPresent());
    EXPECT_TRUE(file->IsEnabled());
    EXPECT_TRUE(file->IsWritable());
    EXPECT_EQ(file->GetKeyKind(), 0u);
    CountedString path = nullptr;
    ASSERT_EQ(file->GetPath(&path), S_OK);
    EXPECT_EQ(vyntest::Narrow(std::wstring(path, CountedStringLen(path))), filePath());
    CountedStringFree(path);
    CountedString data = nullptr;
    EXPECT_EQ(file->ReadFileData(&data), E_NOTFOUND);
    EXPECT_EQ(file->Backup(), E_NOTFOUND);
    // Without a wizard the interactive creation says so.
    EXPECT_EQ(file->Create(service(), 0, nullptr, nullptr), E_NOTIMPL);
    // Switched off: not usable, and the creation refuses with its own code.
    ASSERT_EQ(settings_.SetBool(kSettingDisablePersonalAccessFile, TRUE), S_OK);
    EXPECT_EQ(CreatePersonalAccessFileInteractive(service(), nullptr, 0, nullptr, nullptr, nullptr),
              E_VQ_VQUA_PERSONAL_FILE_MISSING_DISABLED);
    HRESULT code = S_OK;
    // The check returns S_FALSE and reports the reason through `code`. Switched off, that reason
    // is the list-mode code, not the missing-file code that creation returns.
    EXPECT_EQ(CheckPersonalAccessCreation(&code), S_FALSE);
    EXPECT_EQ(code, E_VQ_VQUA_PERSONAL_LIST_MODE_DISABLED);
}

// ===================================================================
// Creation, loading, marks, history and backups
// ===================================================================

TEST_F(PersonalAccessFileTest, ACreatedFileIsLoadedMarkedRecordedAndBackedUp) {
    // Creation alone must leave every trace this test checks: the registry marks, one history
    // entry and one backup in each folder.
    CreateFile();
    ComRef<iVQUserAccessFile> file = Loaded();
    ASSERT_TRUE(file->IsPresent());
    EXPECT_EQ(file->GetKeyKind(), kPersonalKeyPassword);
    EXPECT_EQ(file->GetAccessKindCode(), kKindCodeFilePassword);
    EXPECT_NE(file->GetKeyTime(), kPersonalTimeNotSet);
    CountedString label = nullptr;
    GUID own{};
    ASSERT_EQ(file->GetKeyIdentity(&label, &own), S_OK);
    EXPECT_EQ(std::wstring(label, CountedStringLen(label)), L"carol");
    CountedStringFree(label);

    // The marks and the name of the loaded file.
    ComRef<iAccessFile> copy;
    // The loaded access file's id and personal flag are compared with the registry marks that
    // creation wrote.
    ASSERT_EQ(file->GetAccessFile(nullptr, &copy.p), S_OK);
    GUID fileId{};
    ASSERT_EQ(copy->GetId(&fileId), S_OK);
    uint32_t personalFlag = 0;
    ASSERT_EQ(copy->GetPersonalFlag(&personalFlag), S_OK);
    EXPECT_EQ(personalFlag, 1u);
    EXPECT_EQ(ReadDword(L"Misc", L"PersonalKafCreated"), 1u);
    // The GUID mark must match the loaded file's id, formatted the same way. The name and rule
    // marks come from the fixture's `OTHER=carol` rule.
    EXPECT_EQ(ReadString(L"Misc", L"LastExistingPersonalKafGuid"), GuidText(fileId));
    EXPECT_EQ(ReadString(L"Misc", L"LastExistingPersonalKafName"), L"carol.kaf");
    EXPECT_EQ(ReadString(L"Misc", L"LastExistingPersonalKafRule"), L"OTHER=carol");

    // Only the user's own access enters the history (the rescue access does not).
    GUID* ids = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(file->GetAccessHistory(&ids, &count), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(memcmp(&ids[0], &own, sizeof own), 0);
    free(ids);

    // One read-only backup per folder, named by its time, equal to the file.
    for (uint32_t i = 0; i < backups_.size(); ++i) {
        SCOPED_TRACE(backups_[i]);
        const std::vector<std::string> names = ListDir(backups_[i]);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(testing::internal::RE::FullMatch(
            names[0], testing::internal::RE("carol_[0-9]{8}_[0-9]{6}\\.kaf")))
            << names[0];
        const std::string backup = backups_[i] + "/" + names[0];
        // `stat -c %a` prints the permission bits in octal, so the output is parsed in base 8.
        // Masking with 0222 keeps the owner, group and other write bits. For example, mode 444
        // gives 0, while 644 gives 0200 and fails.
        const vyntest::ProcessResult mode = vyntest::RunProgram({"stat", "-c", "%a", backup});
        EXPECT_EQ(std::stoi(mode.output, nullptr, 8) & 0222, 0) << mode.output;
        // `cmp` exits with 0 only when both files are byte-for-byte equal.
        EXPECT_EQ(vyntest::RunProgram({"cmp", backup, filePath()}).exitCode, 0);
        const std::wstring value =
            ReadString(L"Misc", (L"LastPersonalKafBackup" + std::to_wstring(i)).c_str());
        EXPECT_EQ(vyntest::Narrow(value), backup);
    }
    // Unchanged: no second backup. A deleted backup is made again.
    EXPECT_EQ(file->Backup(), S_OK);
    EXPECT_EQ(ListDir(backups_[0]).size(), 1u);
    vyntest::RunProgram({"rm", "-f", backups_[0] + "/" + ListDir(backups_[0])[0]});
    EXPECT_EQ(file->Backup(), S_OK);
    EXPECT_EQ(ListDir(backups_[0]).size(), 1u);
    EXPECT_EQ(ListDir(backups_[1]).size(), 1u);
}

TEST_F(PersonalAccessFileTest, AFileInsideABackupFolderIsNotBackedUp) {
    CreateFile();
    // A copy placed inside the second backup folder is then backed up. The first folder's entry
    // count must not grow.
    const std::string inside = backups_[1] + "/carol.kaf";
    ASSERT_EQ(vyntest::RunProgram({"cp", filePath(), inside}).exitCode, 0);
    const size_t before = ListDir(backups_[0]).size();
    EXPECT_EQ(BackupPersonalAccessFile(Wide(inside).c_str()), S_OK);
    EXPECT_EQ(ListDir(backups_[0]).size(), before);
    // An empty file is no backup, even with its access file at hand.
    const std::string empty = dir_.write("empty.kaf", "");
    ComRef<iAccessFile> loaded;
    ASSERT_EQ(CreateAccessFile(&loaded.p), S_OK);
    ASSERT_EQ(loaded->LoadFromPath(Wide(filePath()).c_str(), 6), S_OK);
    EXPECT_EQ(
        BackupPersonalAccessFileTo(0, Wide(empty).c_str(), Wide(backups_[0]).c_str(), loaded.p),
        E_VQ_VQKI_ACCESSFILE_IS_EMPTY);
    EXPECT_TRUE(FAILED(
        BackupPersonalAccessFileTo(0, Wide(empty).c_str(), Wide(backups_[0]).c_str(), nullptr)));
    EXPECT_EQ(ListDir(backups_[0]).size(), before);
}

// Two bad names are written under the history key next to the real entry from creation. One is
// plain text. The other is GUID-shaped, but its last group has eleven digits instead of twelve.
// Only the real entry must be returned.
TEST_F(PersonalAccessFileTest, HistoryNamesThatAreNoGuidsAreSkipped) {
    CreateFile();
    RegKeyHandle handle;
    RegKeyInit(&handle);
    ASSERT_EQ(
        RegKeyCreate(&handle, kRegRootUserProduct, L"Misc\\PersonalKafAccHist", kRegAllAccess),
        S_OK);
    ASSERT_EQ(RegValueSetDword(&handle, L"not a guid", 1), S_OK);
    ASSERT_EQ(RegValueSetDword(&handle, L"{00000000-0000-0000-0000-00000000000}", 1), S_OK);
    RegKeyClose(&handle);
    GUID* ids = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(ReadAccessHistory(&ids, &count), S_OK);
    EXPECT_EQ(count, 1u);
    free(ids);
}

// ===================================================================
// Bad files: refused with their status, never overwritten
// ===================================================================

TEST_F(PersonalAccessFileTest, ABrokenFileIsRefusedAndLeftAsItIs) {
    CreateFile();
    // The file's good bytes are kept so each case starts from the same valid file. The first
    // backup's path is kept so each case can check that it still loads.
    const Bytes good = vyntest::ReadFileBytes(filePath());
    // Guarantees the file reaches at least 64 bytes past the version offset, so the version byte
    // written below exists.
    ASSERT_GT(good.size(), kAccessFileVersionOffset + 64);
    const std::string backup = backups_[0] + "/" + ListDir(backups_[0])[0];
    const struct {
        const char* what;
        // Each case builds the corrupted content from a copy of the good bytes. The lambdas take
        // `Bytes` by value, so `good` itself is never changed.
        std::function<Bytes(Bytes)> make;
    } cases[] = {
        {"cut in half", [](Bytes b) { return Bytes(b.begin(), b.begin() + b.size() / 2); }},
        {"cut to its header", [](Bytes b) { return Bytes(b.begin(), b.begin() + 100); }},
        {"the magic flipped",
         [](Bytes b) {
             // Flips a single bit of one magic byte.
             b[kAccessFileMagicOffset + 3] ^= 0x40;
             return b;
         }},
        {"the first payload byte flipped",
         [](Bytes b) {
             b[kAccessFileHeaderSize] ^= 0x01;
             return b;
         }},
        {"another version",
         [](Bytes b) {
             b[kAccessFileVersionOffset] = 2;
             return b;
         }},
        {"not an access file", [](Bytes) { return Bytes(600, 'x'); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes broken = c.make(good);
        // The broken bytes overwrite the personal file at its default path before a new object
        // tries to load it.
        vyntest::WriteFile(filePath(), broken);
        ComRef<iVQUserAccessFile> file;
        ASSERT_EQ(CreatePAF(nullptr, &file.p), S_OK);
        const HRESULT hr = file->Init();
        EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        // Nothing works on it, nothing writes over it.
        CountedString data = nullptr;
        // A failed Init leaves the object uninitialized. Reading, backing up and saving all return
        // E_NOT_INITIALIZED, so no write can reach the broken file through this object.
        EXPECT_EQ(file->ReadFileData(&data), E_NOT_INITIALIZED);
        EXPECT_EQ(file->Backup(), E_NOT_INITIALIZED);
        ComRef<iAccessFile> replacement;
        ASSERT_EQ(CreateAccessFile(&replacement.p), S_OK);
        EXPECT_EQ(file->SaveAccessFile(replacement.p, FALSE, nullptr), E_NOT_INITIALIZED);
        // The free backup function reports S_OK for the broken file, yet the file must keep its
        // broken bytes. The folder count checked after the loop shows that no backup was added.
        EXPECT_EQ(BackupPersonalAccessFile(Wide(filePath()).c_str()), S_OK);
        EXPECT_EQ(vyntest::ReadFileBytes(filePath()), broken);
        // The backup still loads.
        ComRef<iAccessFile> saved;
        ASSERT_EQ(CreateAccessFile(&saved.p), S_OK);
        EXPECT_EQ(saved->LoadFromPath(Wide(backup).c_str(), 6), S_OK);
    }
    // Six broken files later, the first backup folder still holds only the original copy.
    EXPECT_EQ(ListDir(backups_[0]).size(), 1u);
}

// ===================================================================
// Unlocking
// ===================================================================

TEST_F(PersonalAccessFileTest, UnlockOpensWithTheRightKeyOnly) {
    CreateFile();
    ComRef<iVQUserAccessFile> file = Loaded();
    // The concrete object gives access to the inner access file, so each step can check whether a
    // key handle is held.
    CPAF* paf = personal::AsPaf(file.p);
    ASSERT_NE(paf, nullptr);
    file->SetCryptoService(service());
    // A cancel in the prompt is returned; the key stays locked.
    user_.promptResult = E_CANCEL;
    EXPECT_EQ(file->Unlock(service(), 0, 0, 0, nullptr, nullptr, nullptr), E_CANCEL);
    EXPECT_FALSE(paf->accessFile->GetKeyPtr()->HasKeyHandle());
    // A wrong password that the prompt offers again ends the asking.
    ScriptPrompt(file.p, L"wrong");
    EXPECT_TRUE(FAILED(file->Unlock(service(), 0, 0, 0, nullptr, nullptr, nullptr)));
    EXPECT_FALSE(paf->accessFile->GetKeyPtr()->HasKeyHandle());
    EXPECT_EQ(user_.prompts.back().timeoutMs, 600000u);
    // A context that forbids prompts.
    const VQUI_Settings quiet = {nullptr, nullptr, kVqSettingsNoPrompt};
    EXPECT_EQ(file->Unlock(service(), 0, 0, 0, nullptr, &quiet, nullptr),
              E_VQ_VQUA_PROMPT_FORBIDDEN);
    // The right one.
    ScriptPrompt(file.p, L"Secret-1");
    KEY_HANDLE opened = 0;
    // On success the opened key handle is returned to the caller, who must release it.
    EXPECT_EQ(file->Unlock(service(), 0, 0, 0, nullptr, nullptr, &opened), S_OK);
    EXPECT_NE(opened, 0u);
    EXPECT_TRUE(paf->accessFile->GetKeyPtr()->HasKeyHandle());
    service()->ReleaseKey(opened);
}

// ===================================================================
// Mandatory accesses: saved only when complete
// ===================================================================

// A manager whose answer is scripted; its ApplyAccesses first removes the
// wrappings it is told to, then fails or succeeds.
class FakeManager : public iVQKI_MAND_Manager {
public:
    // Only IUnknown and the manager interface are answered. Any other interface clears the output
    // and returns E_NOINTERFACE.
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_iVQKI_MAND_Manager)) {
            *out = static_cast<iVQKI_MAND_Manager*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The count only goes up and down and is never used to delete, because the manager lives on
    // the test's stack.
    uint32_t AddRef() override { return ++count_; }
    uint32_t Release() override { return --count_; }
    HRESULT Reset() override { return S_OK; }
    HRESULT SetPolicyIndex(uint32_t) override { return S_OK; }
    HRESULT SetFilter(MandatoryAccessFilter, void*) override { return S_OK; }
    // Returns the scripted check result without looking at the wrappings. The default reports that
    // mandatory accesses differ.
    HRESULT CheckAccesses(iCtlWrappings*, uint32_t*) override { return check; }
    // Counts each call. When told to, it empties the wrappings by removing the entry at position 1
    // until the count reaches zero, before returning the scripted status.
    HRESULT ApplyAccesses(IVQCA*, iCtlWrappings* wrappings, iEncryptionKey*) override {
        ++applied;
        while (removeAll && wrappings->GetCount() > 0)
            wrappings->RemoveAt(1);
        return apply;
    }
    HRESULT check = E_VQ_VQKI_MANDATORY_ACCESSES_DIFFER;
    HRESULT apply = S_OK;
    bool removeAll = false;
    int applied = 0;

private:
    uint32_t count_ = 1;
};

TEST_F(PersonalAccessFileTest, MandatoryUpdateSavesOnlyACompleteResult) {
    CreateFile();
    ComRef<iVQUserAccessFile> file = Loaded();
    file->SetCryptoService(service());
    // The file's bytes before any update. The failed apply must leave them unchanged, and the
    // successful one must change them.
    const Bytes before = vyntest::ReadFileBytes(filePath());
    const VQUI_Settings silent = {nullptr, nullptr, kVqSettingsNoPrompt};
    FakeManager manager;

    // Compliant: nothing to do. Check only: missing accesses reported.
    manager.check = S_OK;
    EXPECT_EQ(file->UpdateMandatoryAccesses(&silent, service(), &manager, FALSE), S_FALSE);
    manager.check = E_VQ_VQKI_MANDATORY_ACCESSES_DIFFER;
    EXPECT_EQ(file->UpdateMandatoryAccesses(&silent, service(), &manager, TRUE), S_OK);
    EXPECT_EQ(manager.applied, 0);

    // Applying fails half way (every access already gone): nothing is saved
    // and the object mirrors the file on disk again.
    ScriptPrompt(file.p, L"Secret-1");
    manager.removeAll = true;
    manager.apply = E_FAIL;
    EXPECT_EQ(file->UpdateMandatoryAccesses(&silent, service(), &manager, FALSE), E_FAIL);
    EXPECT_EQ(manager.applied, 1);
    EXPECT_EQ(vyntest::ReadFileBytes(filePath()), before);
    EXPECT_EQ(file->GetKeyKind(), kPersonalKeyPassword);

    // A successful apply is saved.
    ScriptPrompt(file.p, L"Secret-1");
    manager.removeAll = false;
    manager.apply = S_OK;
    EXPECT_EQ(file->UpdateMandatoryAccesses(&silent, service(), &manager, FALSE), S_OK);
    EXPECT_NE(vyntest::ReadFileBytes(filePath()), before);
    EXPECT_TRUE(file->IsPresent());
}

// ===================================================================
// Re-creation from a newer copy
// ===================================================================

TEST_F(PersonalAccessFileTest, UpdateIfNewerTakesOnlyANewerCopyOfTheSameFile) {
    CreateFile();
    ComRef<iVQUserAccessFile> file = Loaded();
    // The file's own bytes become the offered copy. Each call below passes a time relative to the
    // file's current key time.
    const Bytes own = vyntest::ReadFileBytes(filePath());
    CountedString data = CountedStringAllocBytes(own.data(), static_cast<uint32_t>(own.size()));
    FakeManager manager;
    manager.check = S_OK;
    // Not newer: nothing happens, nobody is asked.
    EXPECT_EQ(
        file->UpdateIfNewer(kKindCodeFilePassword, file->GetKeyTime(), data, service(), &manager),
        S_FALSE);
    EXPECT_TRUE(user_.prompts.empty());
    // A bad kind code or another access file: the update fails as a whole.
    EXPECT_EQ(file->UpdateIfNewer(7, file->GetKeyTime() + 1, data, service(), &manager),
              E_VQ_VQUA_UPDATE_FAILED);
    const std::string otherPath = dir_.file("other.kaf");
    const KEY_HANDLE key = PasswordKey(L"Secret-1");
    // A second file for the same password, written elsewhere without backups. It has a different
    // id, so a newer copy of it must still be refused, and carol's file must keep its bytes.
    ASSERT_EQ(CreatePersonalAccessFile(service(), Wide(otherPath).c_str(), key, kPafCreateNoBackup,
                                       nullptr, nullptr),
              S_OK);
    service()->ReleaseKey(key);
    const Bytes otherBytes = vyntest::ReadFileBytes(otherPath);
    CountedString other =
        CountedStringAllocBytes(otherBytes.data(), static_cast<uint32_t>(otherBytes.size()));
    EXPECT_EQ(file->UpdateIfNewer(kKindCodeFilePassword, file->GetKeyTime() + 1, other, service(),
                                  &manager),
              E_VQ_VQUA_UPDATE_FAILED);
    EXPECT_EQ(vyntest::ReadFileBytes(filePath()), own);
    // The same file, newer, with the user's password: its missing mandatory
    // accesses applied with the presented key, then saved.
    manager.check = E_VQ_VQKI_MANDATORY_ACCESSES_DIFFER;
    ScriptPrompt(file.p, L"Secret-1");
    EXPECT_EQ(file->UpdateIfNewer(kKindCodeFilePassword, file->GetKeyTime() + 1, data, service(),
                                  &manager),
              S_OK);
    EXPECT_EQ(manager.applied, 1);
    EXPECT_TRUE(file->IsPresent());
    CountedStringFree(data);
    CountedStringFree(other);
}

// ===================================================================
// Installing an administrator's copy
// ===================================================================

TEST_F(PersonalAccessFileTest, OnlyACopyMarkedPersonalIsInstalled) {
    // The installation source is the shared folder the fixture configured. It is created here
    // because nothing else makes it.
    const std::string shared = dir_.file("shared");
    ASSERT_EQ(vyntest::RunProgram({"mkdir", "-p", shared}).exitCode, 0);
    const std::string source = shared + "/carol.kaf";
    // Round 0 writes a source not marked personal, and round 1 one that is marked. Each round
    // starts with neither the personal file nor the source present.
    for (const uint32_t marker : {0u, 1u}) {
        SCOPED_TRACE(marker);
        vyntest::RunProgram({"rm", "-f", filePath(), source});
        const KEY_HANDLE key = PasswordKey(L"Secret-1");
        ComRef<iAccessFile> made;
        // The file is built in memory and saved only after its personal flag is set. This way the
        // marker written to the source is exactly the one the round tests.
        ASSERT_EQ(CreatePersonalAccessFile(service(), Wide(source).c_str(), key, kPafCreateInMemory,
                                           nullptr, &made.p),
                  S_OK);
        service()->ReleaseKey(key);
        made->GetKeyPtr()->ReleaseKeyHandle(service());
        ASSERT_EQ(made->SetPersonalFlag(marker), S_OK);
        ASSERT_EQ(made->SaveToPath(Wide(source).c_str()), S_OK);
        // Fixes the source's modification time so the synchronization mark can be checked against
        // a known value.
        ASSERT_EQ(vyntest::RunProgram({"touch", "-d", "2021-03-04 05:06:07 UTC", source}).exitCode,
                  0);
        GUID id{};
        ASSERT_EQ(made->GetId(&id), S_OK);
        // Removes the GUID mark so that a value found afterwards can only come from this round's
        // installation.
        RegDeleteValueAt(kRegRootUserProduct, L"Misc", L"LastExistingPersonalKafGuid");

        BOOL usable = FALSE, exists = FALSE;
        // Querying the state is what installs a marked source. Afterwards the file exists only in
        // the marked round, and the state is reported usable in both rounds.
        ASSERT_EQ(GetPersonalAccessFileState(&usable, &exists, nullptr), S_OK);
        EXPECT_EQ(exists, marker != 0 ? TRUE : FALSE);
        EXPECT_TRUE(usable); // installed, or may be created
        // An unmarked source is not installed: the call returns S_FALSE, and no GUID mark is
        // written.
        if (marker == 0) {
            EXPECT_EQ(InstallSharedPersonalAccessFile(Wide(filePath()).c_str()), S_FALSE);
            EXPECT_EQ(ReadString(L"Misc", L"LastExistingPersonalKafGuid"), L"");
            continue;
        }
        // The installed file is a byte copy of the source, and the marks carry the source's id.
        EXPECT_EQ(vyntest::RunProgram({"cmp", source, filePath()}).exitCode, 0);
        EXPECT_EQ(ReadString(L"Misc", L"LastExistingPersonalKafGuid"), GuidText(id));
        EXPECT_EQ(ReadDword(L"Misc", L"PersonalKafCreated"), 1u);
        // LastPersonalSync: the source's time as a file time (2021-03-04 05:06:07 UTC).
        RegKeyHandle handle;
        RegKeyInit(&handle);
        uint64_t synced = 0;
        ASSERT_EQ(RegKeyOpen(&handle, kRegRootUserProduct, L"Misc", kRegRead), S_OK);
        void* data = nullptr;
        DWORD type = 0, size = 0;
        ASSERT_EQ(RegValueGetBinary(&handle, L"LastPersonalSync", &type, &data, &size), S_OK);
        ASSERT_EQ(size, 8u);
        memcpy(&synced, data, 8);
        free(data);
        RegKeyClose(&handle);
        // The expected value is the source's Unix time in seconds, shifted by the seconds between
        // the 1601 and 1970 epochs and scaled to 100-nanosecond ticks. This is the file time
        // layout stored as 8 bytes.
        EXPECT_EQ(synced, (1614834367ull + 11644473600ull) * 10000000ull);
        // Installation also makes one backup in each folder.
        for (const std::string& folder : backups_)
            EXPECT_EQ(ListDir(folder).size(), 1u) << folder;
        // An installed file is never copied over: a second installation fails.
        EXPECT_TRUE(FAILED(InstallSharedPersonalAccessFile(Wide(filePath()).c_str())));
    }
}

// ===================================================================
// Creation for the user's certificate under the wait dialog
// ===================================================================

std::thread g_waitTask;

// The dialog the user cancels at once: the task goes on in the background.
HRESULT CancelledWait(HWND, uint32_t, const WCHAR*, const WCHAR*, PersonalWaitTask task,
                      void* argument) {
    // The task runs on the global thread while the dialog reports a cancel at once. The test must
    // join this thread before the `std::thread` is assigned again or destroyed, or the program
    // terminates.
    g_waitTask = std::thread([task, argument] { task(argument); });
    return E_CANCEL;
}

// The certificate bytes that the search hook hands out, set by the test before creation starts.
Bytes g_foundCertificate;

// Reports one certificate found: a new counted copy of the stored DER bytes, with no certificate
// object.
HRESULT FoundCertificate(uint32_t, HWND, uint32_t, CountedString* der, iCertApi** certificate,
                         BOOL* found) {
    *der = CountedStringAllocBytes(g_foundCertificate.data(),
                                   static_cast<uint32_t>(g_foundCertificate.size()));
    *certificate = nullptr;
    *found = TRUE;
    return S_OK;
}

TEST_F(PersonalAccessFileTest, ACancelledWaitReportsWhatTheCreationDid) {
    // The test needs openssl to make the certificate and its key file, so it is skipped without
    // it.
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is missing (scripts/install-deps installs it)";
    vyntest::TempDir certs;
    // A self-signed end-entity certificate allowed for key encipherment and signatures. Its DER
    // bytes are what the search hook returns.
    g_foundCertificate = vyntest::MakeSelfSignedCertificate(
        certs, "carol", "/CN=Carol",
        {"-addext", "basicConstraints=critical,CA:FALSE", "-addext",
         "keyUsage=critical,keyEncipherment,digitalSignature"});
    ASSERT_FALSE(g_foundCertificate.empty());
    ASSERT_EQ(vyntest::RunProgram({"openssl", "x509", "-inform", "DER", "-in",
                                   certs.file("carol.der"), "-out", certs.file("carol.pem")})
                  .exitCode,
              0);
    // The PEM certificate and its key are packed into a PKCS#12 file with the password `pw`, in
    // the legacy format. The crypto service then loads it.
    ASSERT_EQ(vyntest::RunProgram({"openssl", "pkcs12", "-export", "-legacy", "-inkey",
                                   certs.file("carol.key"), "-in", certs.file("carol.pem"),
                                   "-passout", "pass:pw", "-out", certs.file("carol.p12")})
                  .exitCode,
              0);
    KEY_HANDLE* handles = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(
        service()->LoadKeyFile(Wide(certs.file("carol.p12")).c_str(), L"pw", &handles, &count),
        S_OK);
    // The one key from the PKCS#12 file becomes the prompt's answer, so the creation can use the
    // certificate's private key.
    ASSERT_EQ(count, 1u);
    user_.promptKey = handles[0];
    free(handles);
    user_.promptResult = S_OK;

    settings_.Unfix(kSettingADCertificatesMode);
    // Certificate mode 1 is set so the creation searches for the user's certificate through the
    // registered hook.
    ASSERT_EQ(settings_.SetDword(kSettingADCertificatesMode, 1), S_OK);
    PersonalKeyCreationHooks search = {};
    search.FindUserCertificates = FoundCertificate;
    RegisterPersonalKeyCreationHooks(&search);
    PersonalAccessFileHooks hooks = {};
    hooks.RunWaitTask = CancelledWait;
    RegisterPersonalAccessFileHooks(&hooks);

    CountedString path = nullptr;
    ComRef<iAccessFile> created;
    // The interactive creation runs its work through the wait hook. That hook cancels at once but
    // still runs the task on another thread.
    const HRESULT hr =
        CreatePersonalAccessFileInteractive(service(), nullptr, 0, nullptr, &path, &created.p);
    // Joins the background task before any check, so the file and output values are complete.
    if (g_waitTask.joinable())
        g_waitTask.join();
    // The search hooks point to a local struct, so they are cleared here. The file hooks are
    // cleared in TearDown.
    RegisterPersonalKeyCreationHooks(nullptr);
    // The creation was done: that is what is reported, not the cancel.
    EXPECT_EQ(hr, S_OK);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(vyntest::Narrow(std::wstring(path, CountedStringLen(path))), filePath());
    CountedStringFree(path);
    ASSERT_NE(created.p, nullptr);
    // Loading the written file shows that the certificate, not a password, protects it.
    ComRef<iVQUserAccessFile> file = Loaded();
    EXPECT_EQ(file->GetKeyKind(), kPersonalKeyCertificate);
    EXPECT_EQ(file->GetAccessKindCode(), kKindCodeFileCertificate);
}

// ===================================================================
// New containers, descriptors
// ===================================================================

TEST_F(PersonalAccessFileTest, ANewContainerOpensThroughThePersonalAccessFile) {
    // No file and no prompt allowed: refused before anything is made.
    {
        ComRef<iVQUserAccessFile> none = Loaded();
        ComRef<iCtlWrappings> wrappings;
        ComRef<iEncryptionKey> key;
        ASSERT_EQ(CreateWrappings(&wrappings.p), S_OK);
        ASSERT_EQ(CreateEncKey(&key.p), S_OK);
        const VQUI_Settings quiet = {nullptr, nullptr, kVqSettingsNoPrompt};
        EXPECT_EQ(none->SetupContainerAccess(service(), key.p, wrappings.p, 0, nullptr, &quiet,
                                             FALSE, nullptr, nullptr, kSettingMandatoryMembers),
                  E_VQ_VQUA_PROMPT_FORBIDDEN);
        EXPECT_EQ(wrappings->GetCount(), 0u);
    }
    settings_.Unfix(kSettingDisableSosAccess);
    // The rescue access is enabled before the file is created, so the file gets a rescue entry for
    // the second unwrap road below.
    ASSERT_EQ(settings_.SetDword(kSettingDisableSosAccess, 0), S_OK); // a rescue entry
    CreateFile();
    ComRef<iVQUserAccessFile> file = Loaded();
    file->SetCryptoService(service());
    ComRef<iCtlWrappings> wrappings;
    ComRef<iEncryptionKey> key;
    ASSERT_EQ(CreateWrappings(&wrappings.p), S_OK);
    ASSERT_EQ(CreateEncKey(&key.p), S_OK);
    const VQUI_Settings context = {nullptr, nullptr, 0};
    CountedString bytes = nullptr;
    // Sets up access for a new container key and returns the key's bytes. Exactly one wrapping
    // must be added, and it is the indirect access pointing to the personal file.
    ASSERT_EQ(file->SetupContainerAccessGetKey(service(), key.p, wrappings.p, 0, nullptr, &context,
                                               FALSE, nullptr, nullptr, kSettingMandatoryMembers,
                                               &bytes),
              S_OK);
    ASSERT_NE(bytes, nullptr);
    const Bytes containerKey(reinterpret_cast<const uint8_t*>(bytes),
                             reinterpret_cast<const uint8_t*>(bytes) + CountedStringByteLen(bytes));
    CountedStringFree(bytes);
    ASSERT_EQ(wrappings->GetCount(), 1u);
    ComRef<iCtlWrapping> indirect;
    ASSERT_EQ(file->FindIndirectWrapping(wrappings.p, &indirect.p), S_OK);
    EXPECT_EQ(indirect->GetType(), kAccessKindIndirect);

    // Locked, the file cannot open the container; unlocked, it opens the
    // container's key (the RSA unwrap of the indirect access succeeds), on
    // both roads.
    auto reopen = [&](bool rescue) {
        ComRef<iEncryptionKey> reopened;
        EXPECT_EQ(CreateEncKey(&reopened.p), S_OK);
        reopened->SetId(key->GetIdPtr());
        reopened->SetAlgorithm(key->GetAlgorithm());
        reopened->SetKeySize(key->GetKeySize());
        HRESULT hr = rescue
                         ? file->UnwrapWithRescueEntries(service(), wrappings.p, reopened.p, 0)
                         : file->UnwrapWithPasswordAccess(service(), wrappings.p, reopened.p, 0, 0);
        if (SUCCEEDED(hr) && !reopened->HasKeyHandle())
            hr = E_FAIL;
        reopened->ReleaseKeyHandle(service());
        return hr;
    };
    // While the file is still locked, the password road returns E_UNEXPECTED.
    EXPECT_EQ(reopen(false), E_UNEXPECTED);
    ScriptPrompt(file.p, L"Secret-1");
    // After unlocking with the right password, both the password road and the rescue road open the
    // container key.
    ASSERT_EQ(file->Unlock(service(), 0, 0, 0, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(reopen(false), S_OK);
    EXPECT_EQ(reopen(true), S_OK);
}

TEST_F(PersonalAccessFileTest, ADescriptorMakesAnEqualObjectElsewhere) {
    CreateFile();
    ComRef<iVQUserAccessFile> file = Loaded();
    BYTE* buffer = nullptr;
    uint32_t size = 0;
    // The descriptor buffer is allocated by the call and freed with `free` once the copy is made.
    ASSERT_EQ(file->GetKeyDescriptor(&buffer, &size), S_OK);
    // Registers the objects the descriptor needs to build a file object. The factory is
    // unregistered again right after, so later tests do not see it.
    RegisterPersonalAccessFileObjects();
    vyntest::TempDir elsewhere;
    ComRef<iVQUserAccess> copy;
    // Building from the descriptor in another folder writes `carol.kaf` there. The copy must have
    // the same type, identity and key time.
    EXPECT_EQ(CreateUserAccessFromDescriptor(buffer, size, Wide(elsewhere.path()).c_str(), &copy.p),
              S_OK);
    free(buffer);
    RegisterPersonalAccessFileFactory(nullptr);
    ASSERT_NE(copy.p, nullptr);
    EXPECT_EQ(copy->GetType(), kUserAccessFile);
    EXPECT_TRUE(copy->IsPresent());
    GUID a{}, b{};
    ASSERT_EQ(file->GetKeyIdentity(nullptr, &a), S_OK);
    ASSERT_EQ(copy->GetKeyIdentity(nullptr, &b), S_OK);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(copy->GetKeyTime(), file->GetKeyTime());
    ComRef<iAccessFile> left, right;
    ASSERT_EQ(file->GetAccessFile(nullptr, &left.p), S_OK);
    ASSERT_EQ(CreateAccessFile(&right.p), S_OK);
    ASSERT_EQ(right->LoadFromPath(Wide(elsewhere.file("carol.kaf")).c_str(), 6), S_OK);
    // The loaded original and the file written elsewhere must compare as equal access files.
    EXPECT_EQ(CompareAccessFiles(left.p, right.p), S_OK);
    // No folder: refused.
    ComRef<iVQUserAccessFile> empty;
    ASSERT_EQ(CreatePAF(nullptr, &empty.p), S_OK);
    // An object with no folder given refuses to load a descriptor.
    EXPECT_EQ(empty->LoadFromDescriptor(nullptr, nullptr), E_INVALIDARG);
}

// ===================================================================
// The rescue wrapping
// ===================================================================

TEST_F(PersonalAccessFileTest, TheRescueWrappingIsRenewedOrRemovedAsPolicySays) {
    settings_.Unfix(kSettingDisableSosAccess);
    ASSERT_EQ(settings_.SetDword(kSettingDisableSosAccess, 0), S_OK);
    const KEY_HANDLE userKey = PasswordKey(L"Secret-1");
    ComRef<iAccessFile> file;
    // The file is made in memory with the rescue access enabled, so it holds exactly one rescue
    // entry and nothing is written to disk.
    ASSERT_EQ(
        CreatePersonalAccessFile(service(), nullptr, userKey, kPafCreateInMemory, nullptr, &file.p),
        S_OK);
    service()->ReleaseKey(userKey);
    ComRef<iCtlSos> sos;
    ASSERT_EQ(file->GetSos(&sos.p), S_OK);
    ASSERT_EQ(sos->GetCount(), 1u);
    struct State {
        BOOL mustUpdate, needsKey, stale;
    };
    // Queries the three rescue flags afresh each time the entry or the policy changes.
    auto check = [&]() {
        State s{};
        EXPECT_EQ(CheckRescueAccessState(service(), file.p, &s.mustUpdate, &s.needsKey, &s.stale),
                  S_OK);
        return s;
    };
    // A fresh rescue entry needs nothing: all flags are false, and refreshing returns S_FALSE.
    State s = check();
    EXPECT_FALSE(s.mustUpdate);
    EXPECT_FALSE(s.needsKey);
    EXPECT_FALSE(s.stale);
    EXPECT_EQ(RefreshRescueWrapping(service(), file.p, nullptr), S_FALSE);

    // Rescue data of "Z" bytes only: stale; renewed with real data.
    GUID id{};
    // Replaces the entry with one of the same id whose data is the 8 `Z` bytes, leaving out the
    // string's terminator. This entry is reported stale, and refreshing writes real data again.
    ASSERT_EQ(sos->GetAt(1, &id, nullptr, nullptr), S_OK);
    ASSERT_EQ(sos->RemoveAt(1), S_OK);
    const char zs[] = "ZZZZZZZZ";
    CountedString data = CountedStringAllocBytes(zs, 8);
    ASSERT_EQ(sos->AddEntry(&id, nullptr, data), S_OK);
    CountedStringFree(data);
    s = check();
    EXPECT_TRUE(s.stale);
    EXPECT_EQ(RefreshRescueWrapping(service(), file.p, nullptr), S_OK);
    s = check();
    EXPECT_FALSE(s.stale);
    EXPECT_FALSE(s.mustUpdate);

    // Policy takes the rescue access away: it must be removed, without a key.
    ASSERT_EQ(settings_.SetDword(kSettingDisableSosAccess, 1), S_OK);
    s = check();
    EXPECT_TRUE(s.mustUpdate);
    EXPECT_FALSE(s.needsKey);
    file->GetKeyPtr()->ReleaseKeyHandle(service());
    EXPECT_EQ(RefreshRescueWrapping(service(), file.p, nullptr), S_OK);
    s = check();
    EXPECT_FALSE(s.mustUpdate);
    ComRef<iCtlWrappings> wrappings;
    ASSERT_EQ(file->GetWrappings(&wrappings.p), S_OK);
    EXPECT_EQ(wrappings->GetCount(), 1u);
}

// ===================================================================
// Replacing the key; why creation would be refused
// ===================================================================

TEST_F(PersonalAccessFileTest, ReplaceKeyNeedsTheOpenedFileAndTakesTheNewPassword) {
    CreateFile();
    ComRef<iVQUserAccessFile> file = Loaded();
    file->SetCryptoService(service());
    const KEY_HANDLE next = PasswordKey(L"Secret-2");
    // Replacing the key on a locked file returns E_UNEXPECTED. After unlocking with the old
    // password, the replacement rewrites the file.
    EXPECT_EQ(file->ReplaceKey(service(), next, nullptr, 0, FALSE), E_UNEXPECTED);
    ScriptPrompt(file.p, L"Secret-1");
    ASSERT_EQ(file->Unlock(service(), 0, 0, 0, nullptr, nullptr, nullptr), S_OK);
    const Bytes before = vyntest::ReadFileBytes(filePath());
    ASSERT_EQ(file->ReplaceKey(service(), next, nullptr, 0, FALSE), S_OK);
    EXPECT_NE(vyntest::ReadFileBytes(filePath()), before);
    EXPECT_TRUE(file->IsPresent());
    // Only the new password opens the file now.
    ScriptPrompt(file.p, L"Secret-1");
    EXPECT_TRUE(FAILED(file->Unlock(service(), 0, 0, 0, nullptr, nullptr, nullptr)));
    ScriptPrompt(file.p, L"Secret-2");
    EXPECT_EQ(file->Unlock(service(), 0, 0, 0, nullptr, nullptr, nullptr), S_OK);
    service()->ReleaseKey(next);
}

TEST_F(PersonalAccessFileTest, TheCreationCheckSaysWhyCreationWouldBeRefused) {
    // An ordinary file. A shared folder configured beneath it can never be reached.
    const std::string blocker = dir_.write("blocker", "a file, not a folder");
    const struct {
        const char* what;
        std::function<void()> arrange;
        HRESULT code;
    } cases[] = {
        {"nothing in the way", [] {}, S_OK},
        {"the shared folder cannot be reached",
         [&] {
             ASSERT_EQ(settings_.SetString(kSettingAccessFilesLocation,
                                           Wide(blocker + "/shared").c_str()),
                       S_OK);
         },
         E_VQ_VQUA_SHARED_FOLDER_UNREACHABLE},
        {"a file under the previous rule's name",
         [&] {
             // Records a previous file name and rule that differ from the current ones, and places
             // a file under the old name. Together these make the check report a rule change.
             RegWriteString(kRegRootUserProduct, L"Misc", L"LastExistingPersonalKafName",
                            L"old.kaf");
             RegWriteString(kRegRootUserProduct, L"Misc", L"LastExistingPersonalKafRule",
                            L"AD=old");
             vyntest::RunProgram({"mkdir", "-p", folder()});
             vyntest::WriteFile(folder() + "/old.kaf", std::string("x"));
         },
         E_VQ_VQUA_RULE_CHANGED},
        {"a file already there", [&] { CreateFile(); }, E_VQ_VQUA_PERSONAL_ACCESS_EXISTS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the reachable shared folder, with neither the personal file nor
        // the old-named file present.
        ASSERT_EQ(
            settings_.SetString(kSettingAccessFilesLocation, Wide(dir_.file("shared")).c_str()),
            S_OK);
        vyntest::RunProgram({"rm", "-f", filePath(), folder() + "/old.kaf"});
        c.arrange();
        HRESULT code = E_FAIL;
        EXPECT_EQ(CheckPersonalAccessCreation(&code), S_FALSE);
        EXPECT_EQ(code, c.code);
        ComRef<iVQUserAccessFile> file = Loaded();
        EXPECT_EQ(file->GetCreationState(&code), S_FALSE);
        EXPECT_EQ(code, c.code);
    }
    // With a file, creating again is refused.
    ComRef<iVQUserAccessFile> file = Loaded();
    EXPECT_EQ(file->Create(service(), 0, nullptr, nullptr), E_EXISTS);
}

TEST_F(PersonalAccessFileTest, AFileUnderThePreviousNameIsAdoptedWhenAllowed) {
    const KEY_HANDLE key = PasswordKey(L"Secret-1");
    const std::string old = folder() + "/old.kaf";
    // The file is written under the old name without backups, and the old name is recorded as the
    // last existing one. The object then finds nothing at the current path.
    ASSERT_EQ(CreatePersonalAccessFile(service(), Wide(old).c_str(), key, kPafCreateNoBackup,
                                       nullptr, nullptr),
              S_OK);
    service()->ReleaseKey(key);
    RegWriteString(kRegRootUserProduct, L"Misc", L"LastExistingPersonalKafName", L"old.kaf");
    ComRef<iVQUserAccessFile> file = Loaded();
    ASSERT_FALSE(file->IsPresent());
    // `adopted` starts as TRUE so the check shows that the call itself writes FALSE.
    BOOL adopted = TRUE;
    // Not allowed by the reserved value: nothing happens.
    EXPECT_EQ(file->AdoptRenamedFile(&adopted), S_OK);
    EXPECT_FALSE(adopted);
    EXPECT_FALSE(file->IsPresent());
    // Setting the reserved value to `1` allows adoption. The old file then becomes the present
    // file, and its access file is renamed to `carol`.
    ASSERT_EQ(settings_.SetReserved(kReservedEnableAutomaticKafRename, L"1"), S_OK);
    EXPECT_EQ(file->AdoptRenamedFile(&adopted), S_OK);
    EXPECT_TRUE(adopted);
    ASSERT_TRUE(file->IsPresent());
    ComRef<iAccessFile> copy;
    ASSERT_EQ(file->GetAccessFile(nullptr, &copy.p), S_OK);
    CountedString name = nullptr;
    ASSERT_EQ(copy->GetName(&name), S_OK);
    EXPECT_EQ(std::wstring(name, CountedStringLen(name)), L"carol"); // was "old"
    CountedStringFree(name);
    // Present now: a second adoption is refused; the same name adopts nothing.
    EXPECT_EQ(file->AdoptRenamedFile(&adopted), E_EXISTS);
    vyntest::RunProgram({"rm", "-f", filePath()});
    ComRef<iVQUserAccessFile> again = Loaded();
    // A recorded name that matches the current one except for letter case adopts nothing, even
    // with no file present.
    RegWriteString(kRegRootUserProduct, L"Misc", L"LastExistingPersonalKafName", L"CAROL.kaf");
    EXPECT_EQ(again->AdoptRenamedFile(&adopted), S_OK);
    EXPECT_FALSE(adopted);
}

} // namespace
