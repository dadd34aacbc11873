// Backups of the personal access file (one read-only timestamped copy per
// backup folder, made only when the file changed since the folder's last
// backup) and the history of the access ids it has held.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "access/afloader.h"
#include "access/afutils.h"
#include "config/registry.h"
#include "config/settings.h"
#include "personal/PersonalAccessFile.h"
#include "personal/internal/holders.h"
#include "runtime/fileutil.h"
#include "runtime/paths.h"
#include "runtime/status.h"

using personal::AccessInfo;
using personal::Counted;
using personal::Heap;
using personal::RegKey;

namespace {

// The load mode that every load in this file passes to LoadFromPath.
constexpr uint32_t kLoadModeBackup = 6;
// A wrapping with any of these flag bits set is left out of the access history.
constexpr uint32_t kHistorySkippedFlags = 0x1D;
// A password wrapping whose wrapping value has this bit set stops BackupPersonalAccessFileTo from
// making a copy.
constexpr uint32_t kPasswordFlagMustChange = 0x20;
const WCHAR kMisc[] = L"Misc";
// Under this key each recorded access id is a DWORD value named by its formatted GUID; only the
// names are read back.
const WCHAR kHistoryKey[] = L"Misc\\PersonalKafAccHist";

// Owns the policy's list of backup folders: every string and then the array are freed on scope
// exit, so count must not exceed the strings actually allocated.
struct Folders {
    WCHAR** items = nullptr;
    uint32_t count = 0;
    ~Folders() {
        for (uint32_t i = 0; i < count; ++i)
            free(items[i]);
        free(items);
    }
};

// On any failure ComRef releases the half-made object and *file is left as it was; on success the
// caller owns the loaded file.
HRESULT LoadFile(const WCHAR* path, iAccessFile** file) {
    ComRef<iAccessFile> made;
    HRESULT hr = CreateAccessFile(&made.p);
    if (SUCCEEDED(hr))
        hr = made.p->LoadFromPath(path, kLoadModeBackup);
    if (FAILED(hr))
        return hr;
    *file = made.detach();
    return S_OK;
}

// Folder 2, for example, gives the Misc value name LastPersonalKafBackup2, which holds the path of
// the last backup made in the policy's folder at index 2.
HRESULT ValueName(uint32_t folderNumber, Heap* name) {
    return FormatAlloc(name->out(), L"%ls%u", L"LastPersonalKafBackup", folderNumber);
}

} // namespace

// Each password or certificate wrapping without the skipped flags adds its id. A wrapping whose
// item, id or text cannot be had is skipped, while a registry failure ends the call.
HRESULT RecordAccessHistory(const WCHAR* path) {
    if (path == nullptr)
        return E_INVALIDARG;
    ComRef<iAccessFile> file;
    ComRef<iCtlWrappings> wrappings;
    HRESULT hr = LoadFile(path, &file.p);
    if (SUCCEEDED(hr))
        hr = file.p->GetWrappings(&wrappings.p);
    if (FAILED(hr))
        return hr;
    RegKey history;
    const uint32_t count = wrappings.p->GetCount();
    for (uint32_t i = 1; i <= count; ++i) {
        ComRef<iCtlWrapping> wrapping;
        if (FAILED(wrappings.p->GetAt(i, &wrapping.p)))
            continue;
        const uint32_t kind = wrapping.p->GetType();
        if (kind != kAccessKindPassword && kind != kAccessKindCertificate)
            continue;
        if ((wrapping.p->GetFlags() & kHistorySkippedFlags) != 0)
            continue;
        GUID id{};
        Heap text;
        if (FAILED(wrapping.p->GetId(&id)) || (text.p = FormatGuidAlloc(id)) == nullptr)
            continue;
        // The key is created only once the first id qualifies, so a file with no such wrapping
        // touches no registry.
        if (history.h == 0) {
            hr = RegKeyCreate(&history.h, kRegRootUserProduct, kHistoryKey, kRegReadWrite);
            if (FAILED(hr))
                return hr;
        }
        DWORD value = 0;
        // A value that cannot be read counts as absent and is written as 1; an existing value is
        // never rewritten, so repeat calls add only new ids.
        if (FAILED(RegValueGetDword(&history.h, text.p, &value))) {
            hr = RegValueSetDword(&history.h, text.p, 1);
            if (FAILED(hr))
                return hr;
        }
    }
    return S_OK;
}

// A missing history key is not an error: the call then succeeds with a null list and a count of 0.
// On success the caller frees *ids with free.
HRESULT ReadAccessHistory(GUID** ids, uint32_t* count) {
    if (ids == nullptr || count == nullptr)
        return E_INVALIDARG;
    *ids = nullptr;
    *count = 0;
    RegKey history;
    if (FAILED(RegKeyOpen(&history.h, kRegRootUserProduct, kHistoryKey, kRegRead)))
        return S_OK;
    GUID* list = nullptr;
    uint32_t n = 0;
    for (uint32_t index = 0;; ++index) {
        Heap name;
        DWORD type = 0;
        if (FAILED(RegKeyEnumValue(&history.h, index, name.out(), &type)) || name.p == nullptr ||
            name.p[0] == 0)
            break;
        GUID id{};
        // A name of any other length, or one that will not parse, is skipped without ending the
        // read.
        if (wcslen(name.p) != 38 || FAILED(ParseGuid(name.p, &id)))
            continue;
        GUID* grown = static_cast<GUID*>(realloc(list, (n + 1) * sizeof(GUID)));
        if (grown == nullptr) {
            free(list);
            return E_OUTOFMEMORY;
        }
        list = grown;
        list[n++] = id;
    }
    *ids = list;
    *count = n;
    return S_OK;
}

// Uses accessFile when given, else loads path itself. A personal file with any must-change
// password gets no copy and still returns S_OK; otherwise the file must be nonempty, and its
// copy's path is recorded under the Misc value for folderNumber.
HRESULT BackupPersonalAccessFileTo(uint32_t folderNumber, const WCHAR* path, const WCHAR* folder,
                                   iAccessFile* accessFile) {
    if (path == nullptr || folder == nullptr)
        return E_INVALIDARG;
    ComRef<iAccessFile> loaded;
    iAccessFile* file = accessFile;
    HRESULT hr = S_OK;
    if (file == nullptr) {
        hr = LoadFile(path, &loaded.p);
        if (FAILED(hr))
            return hr;
        file = loaded.p;
    }
    uint32_t personalFlag = 0;
    // When the personal flag cannot be read or is 0, the must-change check is skipped and the copy
    // goes ahead.
    if (SUCCEEDED(file->GetPersonalFlag(&personalFlag)) && personalFlag != 0) {
        ComRef<iCtlWrappings> wrappings;
        VQCA_AccessInfo* infos = nullptr;
        uint32_t count = 0;
        if (SUCCEEDED(file->GetWrappings(&wrappings.p)) &&
            SUCCEEDED(wrappings.p->GetInfos(&infos, &count))) {
            bool mustChange = false;
            for (uint32_t i = 0; i < count; ++i)
                mustChange =
                    mustChange || (infos[i].kind == kAccessKindPassword &&
                                   (infos[i].wrappingValue & kPasswordFlagMustChange) != 0);
            FreeAccessInfoArray(infos, count);
            if (mustChange)
                return S_OK;
        }
    }
    Counted data;
    hr = ReadWholeFileCountedString(path, data.out());
    if (FAILED(hr))
        return hr;
    if (data.size() == 0)
        return E_VQ_VQKI_ACCESSFILE_IS_EMPTY;
    Heap backup;
    hr = CopyToTimestampedBackup(path, folder, nullptr, nullptr, backup.out());
    if (FAILED(hr))
        return hr;
    RegKey misc;
    Heap name;
    // A failure to record the copy's path is ignored; the next BackupPersonalAccessFile then finds
    // no matching last backup for this folder and copies again.
    if (SUCCEEDED(RegKeyCreate(&misc.h, kRegRootUserProduct, kMisc, kRegReadWrite)) &&
        SUCCEEDED(ValueName(folderNumber, &name)))
        RegValueSetString(&misc.h, name.p, backup.p);
    return S_OK;
}

// The history is recorded first and its result ignored. No policy folders, or a file that itself
// lies in one of them, means no backups at all.
HRESULT BackupPersonalAccessFile(const WCHAR* path) {
    if (path == nullptr)
        return E_INVALIDARG;
    RecordAccessHistory(path);
    Folders folders;
    if (FAILED(GetPolicyStringList(kSettingPersonalBackupLocation, &folders.items, &folders.count,
                                   0)) ||
        folders.count == 0)
        return S_OK;
    Heap own;
    if (SUCCEEDED(PathGetParent(path, own.out())) && own.p != nullptr)
        for (uint32_t i = 0; i < folders.count; ++i)
            if (PathEqualsNoCase(own.p, folders.items[i], 0, 0))
                return S_OK;
    for (uint32_t i = 0; i < folders.count; ++i) {
        Heap name, last, lastFolder;
        {
            // This read-only key closes at the end of the block, before BackupPersonalAccessFileTo
            // opens Misc again for writing.
            RegKey misc;
            DWORD type = 0;
            if (SUCCEEDED(ValueName(i, &name)) &&
                SUCCEEDED(RegKeyOpen(&misc.h, kRegRootUserProduct, kMisc, kRegRead)))
                RegValueGetString(&misc.h, name.p, last.out(), &type);
        }
        // No recorded backup, or one whose folder is no longer the policy folder at index i (as
        // after the list is reordered), leads straight to a fresh copy.
        if (last.p == nullptr || last.p[0] == 0 ||
            FAILED(PathGetParent(last.p, lastFolder.out())) || lastFolder.p == nullptr ||
            !PathEqualsNoCase(lastFolder.p, folders.items[i], 0, 0)) {
            BackupPersonalAccessFileTo(i, path, folders.items[i], nullptr);
            continue;
        }
        ComRef<iAccessFile> previous, current;
        // A last backup that no longer loads is replaced by a fresh copy without comparing.
        if (FAILED(LoadFile(last.p, &previous.p))) {
            BackupPersonalAccessFileTo(i, path, folders.items[i], nullptr);
            continue;
        }
        // Only S_FALSE from the comparison, meaning the file changed, gives a copy, reusing the
        // loaded current file; if path will not load, this folder gets nothing. Per-folder results
        // are ignored and the call returns S_OK.
        if (SUCCEEDED(LoadFile(path, &current.p)) &&
            CompareAccessFiles(previous.p, current.p) == S_FALSE)
            BackupPersonalAccessFileTo(i, path, folders.items[i], current.p);
    }
    return S_OK;
}
