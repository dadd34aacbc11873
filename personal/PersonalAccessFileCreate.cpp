// Whether the user has, may get or must be given a personal access file; its
// installation from an administrator's copy, its creation for the user's
// certificate or through the wizard, its re-creation from a newer copy, and
// the state of its rescue wrapping.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <new>

#include "access/accesschecks.h"
#include "access/accessops.h"
#include "access/afloader.h"
#include "access/afutils.h"
#include "access/rescueaccess.h"
#include "config/registry.h"
#include "config/settings.h"
#include "personal/AccessUnlock.h"
#include "personal/MandatoryAccesses.h"
#include "personal/PersonalAccessFile.h"
#include "personal/internal/holders.h"
#include "personal/internal/keysteps.h"
#include "personal/internal/paf.h"
#include "personal/internal/prompts.h"
#include "pki/certfiles.h"
#include "runtime/catalogue.h"
#include "runtime/fileutil.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/system.h"

using personal::AccessInfo;
using personal::Counted;
using personal::FirstLocation;
using personal::Heap;
using personal::KeyInfo;
using personal::NoOpenCheck;
using personal::RegKey;
using personal::ServiceKey;

namespace {

// Load mode used for the administrator's copy in the shared folder; kLoadModeDefault is the mode
// Create loads the newly made file with.
constexpr uint32_t kLoadModeShared = 4;
constexpr uint32_t kLoadModeDefault = 3;
// Load flags used only through LoadCreated, for a file that was just created or installed.
constexpr uint32_t kLoadFlagsCreated = 0x30000;
// Catalogue text ids read with LoadCatalogString; a text that cannot be loaded is shown as an
// empty string.
constexpr uint32_t kTextNoCertificateCaption = 0x70006;
constexpr uint32_t kTextNoCertificate = 0x70007;
constexpr uint32_t kTextFoundCertificate = 0x70008;
constexpr uint32_t kTextCreating = 0x70009;
constexpr uint32_t kTextPromptUpdate = 0x7000D;
// OR-ed into whatever flags PrepareNamedPrompt left for the re-creation prompt.
constexpr uint32_t kUpdateWindowFlags = 0x2200000;
constexpr uint32_t kWarningBoxType = 0x30;
// Access flags given to the file's own password or certificate wrapping in
// CreatePersonalAccessFile.
constexpr uint32_t kOwnAccessFlags = 2;
// Subkey of the current user's product key that holds the personal file's stored values.
const WCHAR kMisc[] = L"Misc";

// Filled only by RegisterPersonalAccessFileHooks and read each time a hook is needed; a null entry
// selects the fallback in RunCreationUnderWait or CreatePersonalAccessFileInteractive.
PersonalAccessFileHooks g_hooks = {};

// Releases a new access file's key handle when it goes out of scope.
struct FileKeyRelease {
    IVQCA* service;
    iEncryptionKey* key;
    // Releases only when a key is set and still holds a handle, so an unopened key, or one handed
    // on by clearing key, is left alone.
    ~FileKeyRelease() {
        if (key != nullptr && key->HasKeyHandle())
            key->ReleaseKeyHandle(service);
    }
};

HRESULT ReadMiscString(const WCHAR* name, Heap* text) {
    RegKey misc;
    DWORD type = 0;
    HRESULT hr = RegKeyOpen(&misc.h, kRegRootUserProduct, kMisc, kRegRead);
    if (SUCCEEDED(hr))
        hr = RegValueGetString(&misc.h, name, text->out(), &type);
    return hr;
}

// Loads a just-made file from its path with the creation load flags and no source tag; the
// existing, the certificate-made and the wizard-made file all go through here.
HRESULT LoadCreated(const WCHAR* path, iAccessFile** file) {
    return LoadAccessFileFromLocation(path, nullptr, kLoadFlagsCreated, nullptr, nullptr, file,
                                      nullptr, kAfSourceNone);
}

// One creation run under the wait dialog. The caller waits for the task's
// end whatever the dialog answered, and reports what the task did: a cancel
// in the dialog does not stop the creation, so it is not reported as one.
// The record is shared with the task, which may outlive a dialog that failed
// without telling whether it started it.
struct CreationTask {
    IVQCA* service;
    KEY_HANDLE keyHandle;
    std::mutex lock;
    std::condition_variable ended;
    // Set by the task on entry; lets the caller tell a dialog that failed before starting the task
    // from one whose task is under way.
    bool started = false;
    // Set together with outcome once the task has ended; the caller waits on ended until this is
    // true.
    bool finished = false;
    // Read by the caller only after finished is true, so this initial value is never reported for
    // a task that ran.
    HRESULT outcome = E_UNEXPECTED;
};

// Runs on the dialog's thread or, without a wait hook, on the caller's; it owns the heap-held
// shared_ptr it is given and frees it on return, so the record lives until both sides have let go.
HRESULT CreationTaskBody(void* argument) {
    // The task's own share of the record, handed over by the caller.
    std::unique_ptr<std::shared_ptr<CreationTask>> share(
        static_cast<std::shared_ptr<CreationTask>*>(argument));
    CreationTask* task = share->get();
    {
        std::lock_guard<std::mutex> hold(task->lock);
        // Marked under the lock before the long creation, so the caller, which reads started under
        // the same lock, sees it once the dialog returns.
        task->started = true;
    }
    // Null path and no outputs: the file goes to the default path, which
    // CreatePersonalAccessFileInteractive loads afterwards; options 0 means a saved file with the
    // full after-save steps.
    HRESULT hr =
        CreatePersonalAccessFile(task->service, nullptr, task->keyHandle, 0, nullptr, nullptr);
    // Any success status is reported as S_OK.
    if (SUCCEEDED(hr))
        hr = S_OK;
    {
        std::lock_guard<std::mutex> hold(task->lock);
        task->outcome = hr;
        task->finished = true;
    }
    // Notified after the lock is dropped; the waiter checks finished under the lock, so a notify
    // that comes before the wait begins is not lost.
    task->ended.notify_all();
    return hr;
}

// Returns the creation's own status whenever the task ran, even when the user cancelled the
// dialog, because the caller blocks until the task ends.
HRESULT RunCreationUnderWait(IVQCA* service, KEY_HANDLE keyHandle, const VQUI_Settings* context) {
    std::shared_ptr<CreationTask> task = std::make_shared<CreationTask>();
    task->service = service;
    task->keyHandle = keyHandle;
    // A second, heap-held share for the task; the task frees it, so this function never deletes
    // it.
    std::shared_ptr<CreationTask>* share = new (std::nothrow) std::shared_ptr<CreationTask>(task);
    if (share == nullptr)
        return E_OUTOFMEMORY;
    // Without a wait hook the creation runs here, synchronously, and its status is returned
    // directly.
    if (g_hooks.RunWaitTask == nullptr)
        return CreationTaskBody(share);
    Heap title, text;
    title.p = LoadCatalogString(kTextFoundCertificate);
    text.p = LoadCatalogString(kTextCreating);
    // parent and the 2 bit of flags come from context when there is one, else null and 0.
    const HRESULT dialog = g_hooks.RunWaitTask(
        context != nullptr ? context->parent : nullptr, context != nullptr ? context->flags & 2 : 0,
        title.p != nullptr ? title.p : L"", text.p != nullptr ? text.p : L"", CreationTaskBody,
        share);
    // Locked before reading started so the flag is seen as the task last set it.
    std::unique_lock<std::mutex> hold(task->lock);
    // A cancelled dialog had started its task; another failure may have come
    // before the start.
    if (dialog != E_CANCEL && !task->started)
        return FAILED(dialog) ? dialog : E_UNEXPECTED;
    // Blocks until the task publishes its outcome, even after a cancel.
    task->ended.wait(hold, [&] { return task->finished; });
    return task->outcome;
}

} // namespace

// Copies the table by value, so the caller's struct need not outlive the call; null resets every
// entry to null.
void RegisterPersonalAccessFileHooks(const PersonalAccessFileHooks* hooks) {
    g_hooks = hooks != nullptr ? *hooks : PersonalAccessFileHooks{};
}

PersonalAccessFileHooks CurrentPersonalAccessFileHooks() {
    return g_hooks;
}

// ---- State and installation ----

HRESULT GetPersonalAccessFileState(BOOL* usable, BOOL* exists, CountedString* path) {
    if (path != nullptr)
        *path = nullptr;
    Counted defaultPath;
    // Only a failure to get the default path fails the call; every later step answers S_OK.
    HRESULT hr = GetDefaultPersonalAccessFilePath(defaultPath.out(), nullptr);
    if (FAILED(hr))
        return hr;
    BOOL present = IsExistingFile(defaultPath.p) ? TRUE : FALSE;
    const BOOL disabled = GetPolicyBool(kSettingDisablePersonalAccessFile);
    // Worked cases: file present and not disabled gives usable; missing and not disabled tries an
    // administrator's copy, usable and present when it installs, else usable unless creation is
    // disallowed; disabled is never usable, tries no install, and exists still reports the file.
    BOOL canUse = FALSE;
    if (!present && !disabled) {
        // Only S_OK counts as installed: S_FALSE (no copy) and errors both fall to the creation
        // policy.
        if (InstallSharedPersonalAccessFile(defaultPath.p) == S_OK) {
            canUse = TRUE;
            present = TRUE;
        } else {
            canUse = GetPolicyBool(kSettingDisallowPersonalAccessFileCreation) ? FALSE : TRUE;
        }
    } else if (!disabled) {
        canUse = TRUE;
    }
    if (usable != nullptr)
        *usable = canUse;
    if (exists != nullptr)
        *exists = present;
    // path gets the default path even when no file is there.
    if (path != nullptr)
        *path = defaultPath.detach();
    return S_OK;
}

HRESULT InstallSharedPersonalAccessFile(const WCHAR* destinationPath) {
    if (destinationPath == nullptr)
        return E_INVALIDARG;
    Heap folder, source;
    Counted name;
    // Only the first shared access-files location is looked at.
    HRESULT hr = FirstLocation(&folder);
    if (SUCCEEDED(hr))
        hr = GetPersonalAccessFileName(FALSE, name.out());
    if (FAILED(hr))
        return hr;
    // A SharePoint shared folder holds its copy in the location's web storage.
    const bool web = folder.p != nullptr && IsSharePointLocation(folder.p);
    uint64_t sourceTime = 0;
    // Each way of not finding the copy answers S_FALSE, not an error: no location, a SharePoint
    // location that cannot be connected or has no time for the file, or a local path with no file;
    // for SharePoint, sourceTime is filled here.
    if (folder.p == nullptr ||
        (web ? !ConnectSharePointLocation(folder.p, GetAccessFileLocationTimeoutMs(), nullptr) ||
                   FAILED(GetSharePointAccessFileTime(folder.p, name.p, &sourceTime))
             : FAILED(PathJoin(folder.p, name.p, source.out())) || !IsExistingFile(source.p)))
        return S_FALSE;
    ComRef<iAccessFile> file;
    uint32_t personalFlag = 0;
    GUID id{};
    // A copy that does not load, is not marked personal or has no id is also S_FALSE, so a shared
    // access file without the personal flag is never installed.
    if ((web ? FAILED(LoadSharePointAccessFile(folder.p, name.p, 0, kLoadModeShared, &file.p))
             : FAILED(CreateAccessFile(&file.p)) ||
                   FAILED(file.p->LoadFromPath(source.p, kLoadModeShared))) ||
        FAILED(file.p->GetPersonalFlag(&personalFlag)) || personalFlag == 0 ||
        FAILED(file.p->GetId(&id)))
        return S_FALSE;
    Counted personalFolder;
    // From here failures are returned as errors; the personal folder is made first, and a
    // SharePoint download refuses an existing destination with E_FILE_EXISTS.
    hr = EnsurePersonalFolder(0, personalFolder.out());
    if (SUCCEEDED(hr) && web)
        hr = IsExistingFile(destinationPath)
                 ? E_FILE_EXISTS
                 : DownloadSharePointAccessFile(folder.p, name.p, destinationPath);
    else if (SUCCEEDED(hr))
        hr = CopyRegularFile(source.p, destinationPath, TRUE);
    if (FAILED(hr))
        return hr;
    WCHAR** backups = nullptr;
    uint32_t count = 0;
    // Each backup folder gets a copy, folder index i being the number in LastPersonalKafBackup<i>;
    // backup failures are ignored, and each string and the list are freed here.
    if (SUCCEEDED(GetPolicyStringList(kSettingPersonalBackupLocation, &backups, &count, 0))) {
        for (uint32_t i = 0; i < count; ++i) {
            BackupPersonalAccessFileTo(i, destinationPath, backups[i], nullptr);
            free(backups[i]);
        }
        free(backups);
    }
    // The id read from the shared copy is recorded as the created file's id.
    hr = personal::MarkPersonalFileCreated(id);
    PathFindData data{};
    RegKey misc;
    // For a local copy the sync time is the source file's write time; for SharePoint it is the
    // time read before the download; a zero time writes nothing.
    if (!web && SUCCEEDED(hr) && SUCCEEDED(StatPathFindData(source.p, &data)))
        sourceTime = data.writeTime;
    if (SUCCEEDED(hr) && sourceTime != 0 &&
        SUCCEEDED(RegKeyCreate(&misc.h, kRegRootUserProduct, kMisc, kRegReadWrite)))
        RegValueSetBinary(&misc.h, L"LastPersonalSync", &sourceTime, sizeof sourceTime);
    // Any success from MarkPersonalFileCreated is answered as S_OK.
    return FAILED(hr) ? hr : S_OK;
}

// Checks in a fixed order and stops at the first hit: not usable, file exists, shared location
// unreachable, then the rule-changed test; a failure to read the state leaves code at 0.
HRESULT CheckPersonalAccessCreation(HRESULT* code) {
    if (code == nullptr)
        return E_INVALIDARG;
    *code = S_OK;
    BOOL usable = FALSE, exists = FALSE;
    // Reading the state may install the administrator's copy, in which case exists is TRUE and the
    // code becomes E_VQ_VQUA_PERSONAL_ACCESS_EXISTS.
    if (FAILED(GetPersonalAccessFileState(&usable, &exists, nullptr)))
        return S_FALSE;
    if (!usable) {
        *code = E_VQ_VQUA_PERSONAL_LIST_MODE_DISABLED;
        return S_FALSE;
    }
    if (exists) {
        *code = E_VQ_VQUA_PERSONAL_ACCESS_EXISTS;
        return S_FALSE;
    }
    Heap shared;
    const bool located = SUCCEEDED(FirstLocation(&shared)) && shared.p != nullptr;
    const bool web = located && IsSharePointLocation(shared.p);
    if (!located ||
        (web ? !ConnectSharePointLocation(shared.p, GetAccessFileLocationTimeoutMs(), nullptr)
             : !IsExistingDir(shared.p))) {
        *code = E_VQ_VQUA_SHARED_FOLDER_UNREACHABLE;
        return S_FALSE;
    }
    Heap lastName, lastRule, lastExistingRule;
    ReadMiscString(L"LastExistingPersonalKafName", &lastName);
    ReadMiscString(L"LastPersonalKafRule", &lastRule);
    ReadMiscString(L"LastExistingPersonalKafRule", &lastExistingRule);
    // Rule changed only when all three stored strings are non-empty, the last rule differs from
    // the last existing rule ignoring case, and the name has no '/'. Example: rules "R1" and "r2"
    // differ, so a stored name found in either place gives E_VQ_VQUA_RULE_CHANGED.
    if (lastName.p != nullptr && lastName.p[0] != 0 && lastRule.p != nullptr &&
        lastRule.p[0] != 0 && lastExistingRule.p != nullptr && lastExistingRule.p[0] != 0 &&
        wcscasecmp(lastRule.p, lastExistingRule.p) != 0 && wcschr(lastName.p, L'/') == nullptr) {
        Counted folder;
        Heap inPersonal, inShared;
        uint64_t sharedTime = 0;
        // The personal folder is tried first; the shared location is tried only when that fails,
        // by its SharePoint time or a local path as the location demands.
        const bool found =
            (SUCCEEDED(EnsurePersonalFolder(0, folder.out())) &&
             SUCCEEDED(PathJoin(folder.p, lastName.p, inPersonal.out())) &&
             IsExistingFile(inPersonal.p)) ||
            (web ? SUCCEEDED(GetSharePointAccessFileTime(shared.p, lastName.p, &sharedTime))
                 : SUCCEEDED(PathJoin(shared.p, lastName.p, inShared.out())) &&
                       IsExistingFile(inShared.p));
        if (found)
            *code = E_VQ_VQUA_RULE_CHANGED;
    }
    return S_FALSE;
}

// ---- Creation ----

HRESULT CPAF::Create(IVQCA* service, uint32_t windowFlags, iKfsOpenPrompt* openWindow,
                     const VQUI_Settings* context) {
    // Only an object loaded for the default location and without a file may create one; both flags
    // are set again after the new file loads.
    if (!loaded || !defaultLocation)
        return E_UNEXPECTED;
    if (exists)
        return E_EXISTS;
    HRESULT code = S_OK;
    CheckPersonalAccessCreation(&code);
    Counted created;
    HRESULT hr = CreatePersonalAccessFileInteractive(service, context, windowFlags, openWindow,
                                                     created.out(), nullptr);
    if (FAILED(hr))
        return hr;
    // A success with no path (a mode-2 certificate search that found nothing) is reported as
    // E_VQ_NO_CERTIFICATES_IN_FILE.
    if (created.p == nullptr)
        return E_VQ_NO_CERTIFICATES_IN_FILE;
    hr = Load(created.p, kLoadModeDefault);
    if (SUCCEEDED(hr)) {
        loaded = TRUE;
        defaultLocation = TRUE;
    }
    return hr;
}

HRESULT CreatePersonalAccessFileInteractive(IVQCA* service, const VQUI_Settings* context,
                                            uint32_t windowFlags, iKfsOpenPrompt* openWindow,
                                            CountedString* path, iAccessFile** accessFile) {
    if (path != nullptr)
        *path = nullptr;
    if (accessFile != nullptr)
        *accessFile = nullptr;
    BOOL usable = FALSE, exists = FALSE;
    Counted defaultPath;
    HRESULT hr = GetPersonalAccessFileState(&usable, &exists, defaultPath.out());
    if (FAILED(hr))
        return hr;
    // When the file may not be used, the error tells whether one is there.
    if (!usable)
        return exists ? E_VQ_VQUA_PERSONAL_LIST_MODE_DISABLED
                      : E_VQ_VQUA_PERSONAL_FILE_MISSING_DISABLED;
    Counted result;
    // An existing file, including one the state check just installed, is loaded, backed up and
    // copied to the policy folders; nothing is created.
    if (exists) {
        ComRef<iAccessFile> file;
        hr = LoadCreated(defaultPath.p, &file.p);
        if (FAILED(hr))
            return hr;
        BackupPersonalAccessFile(defaultPath.p);
        CopyAccessFileToPolicyFolders(defaultPath.p);
        if (accessFile != nullptr)
            *accessFile = file.detach();
        if (path != nullptr)
            *path = defaultPath.detach();
        return S_OK;
    }
    // service is needed only for creation, so the existing-file branch above works without one.
    if (service == nullptr)
        return E_INVALIDARG;
    HRESULT code = S_OK;
    CheckPersonalAccessCreation(&code);

    const PersonalKeyCreationHooks& search = personal::KeyCreationHooks();
    // The certificate search runs only with a search hook and directory lookup allowed; mode is
    // then the ADCertificatesMode policy, and 0 goes straight to the wizard.
    const uint32_t mode = search.FindUserCertificates != nullptr && !IsDirectoryLookupDisabled()
                              ? GetPolicyDword(kSettingADCertificatesMode)
                              : 0;
    bool created = false;
    if (mode != 0) {
        Counted der;
        ComRef<iCertApi> cert;
        BOOL found = FALSE;
        hr = search.FindUserCertificates(mode, context != nullptr ? context->parent : nullptr,
                                         kSettingRestrictCertExtendedKeyUsage, der.out(), &cert.p,
                                         &found);
        // A cancelled search ends the creation; other failures fall through to the mode test
        // below.
        if (hr == E_CANCEL)
            return hr;
        if (SUCCEEDED(hr) && found && der.p != nullptr) {
            // A search that gave only the DER: the object is made from it.
            if (cert.p == nullptr) {
                CountedString copy = der.p;
                hr = CreateCertApi(&cert.p);
                if (SUCCEEDED(hr))
                    hr = cert.p->SetEncodedCopy(&copy);
                if (SUCCEEDED(hr))
                    hr = cert.p->Decode();
                if (FAILED(hr))
                    return hr;
            }
            ComRef<iKfsOpenPrompt> window;
            // A caller's window is used with an added reference, since ComRef releases it;
            // otherwise a prompt named after the certificate's subject is prepared, which may
            // change windowFlags.
            if (openWindow != nullptr) {
                openWindow->AddRef();
                window.p = openWindow;
            } else {
                Counted subject;
                cert.p->GetSubjectDisplayName(subject.out());
                hr = personal::PrepareNamedPrompt(service, subject.p, kTextFoundCertificate,
                                                  &window.p, &windowFlags);
            }
            // Holds the key handle the user unlocks for the certificate; the creation task builds
            // the file for it.
            ServiceKey key(service);
            if (SUCCEEDED(hr))
                hr = personal::AskKeyForCertificate(service, der.p, cert.p, windowFlags, window.p,
                                                    context, &key.handle);
            if (SUCCEEDED(hr))
                hr = RunCreationUnderWait(service, key.handle, context);
            if (FAILED(hr))
                return hr;
            created = true;
        } else if (mode == 2) {
            return hr;
        } else {
            // Any other mode shows a no-certificate warning when a thread-safe message box is
            // available, then goes on to the wizard.
            const KfsUserInteraction* user = GetKfsUserInteraction();
            if (user->MessageBoxThreadSafe != nullptr) {
                Heap text, caption;
                text.p = LoadCatalogString(kTextNoCertificate);
                caption.p = LoadCatalogString(kTextNoCertificateCaption);
                user->MessageBoxThreadSafe(context != nullptr ? context->parent : nullptr,
                                           text.p != nullptr ? text.p : L"",
                                           caption.p != nullptr ? caption.p : L"", kWarningBoxType);
            }
        }
    }
    if (created) {
        // The certificate branch created the file at the default path, so that path is handed out.
        result.reset(CountedStringDup(defaultPath.p));
        if (result.p == nullptr)
            return E_OUTOFMEMORY;
    } else {
        if (g_hooks.ShowWizGenPaf == nullptr)
            return E_NOTIMPL;
        hr = g_hooks.ShowWizGenPaf(service, context, result.out());
        // The wizard's refusal is reported under this module's own code.
        if (hr == E_VQ_VQUA_PROMPT_FORBIDDEN)
            return E_VQ_VQUA_WIZARD_REFUSED;
        if (FAILED(hr))
            return hr;
        // A wizard that succeeded without handing out a path is treated as unexpected.
        if (result.p == nullptr)
            return E_UNEXPECTED;
    }
    ComRef<iAccessFile> file;
    // The created file is loaded back from disk, so the caller gets it as saved.
    hr = LoadCreated(result.p, &file.p);
    if (FAILED(hr))
        return hr;
    if (accessFile != nullptr)
        *accessFile = file.detach();
    if (path != nullptr)
        *path = result.detach();
    return S_OK;
}

HRESULT CreatePersonalAccessFile(IVQCA* service, const WCHAR* givenPath, KEY_HANDLE keyHandle,
                                 uint32_t options, CountedString* createdPath,
                                 iAccessFile** accessFile) {
    if (createdPath != nullptr)
        *createdPath = nullptr;
    if (accessFile != nullptr)
        *accessFile = nullptr;
    if (service == nullptr)
        return E_INVALIDARG;
    KeyInfo info;
    // The key's kind chooses the own wrapping below; for a certificate key its blob is the
    // certificate.
    HRESULT hr = service->GetKeyInfo(keyHandle, &info.r);
    if (FAILED(hr))
        return hr;
    Counted path, name;
    if (givenPath != nullptr) {
        path.reset(CountedStringDup(givenPath));
        // The name is the text after the last '/', or all of givenPath; it feeds the label below.
        const WCHAR* slash = wcsrchr(givenPath, L'/');
        name.reset(CountedStringDup(slash != nullptr ? slash + 1 : givenPath));
        if (path.p == nullptr || name.p == nullptr)
            return E_OUTOFMEMORY;
    } else {
        hr = GetDefaultPersonalAccessFilePath(path.out(), name.out());
        if (FAILED(hr))
            return hr;
    }
    // An in-memory build needs no folder; otherwise the personal folder must exist before the
    // save.
    if ((options & kPafCreateInMemory) == 0) {
        Counted folder;
        hr = EnsurePersonalFolder(0, folder.out());
        if (FAILED(hr))
            return hr;
    }
    ComRef<iAccessFile> file;
    ComRef<iCtlWrappings> wrappings;
    hr = CreateAccessFile(&file.p);
    if (SUCCEEDED(hr))
        hr = file.p->Initialize(nullptr);
    Counted label, keyName;
    // The key name's status is ignored; when it is null the label fallback is an empty string.
    service->GetKeyName(keyHandle, keyName.out());
    if (SUCCEEDED(hr)) {
        // The label comes from the file name when GetPersonalAccessLabel gives one, else from the
        // key's name.
        if (FAILED(GetPersonalAccessLabel(name.p, label.out())))
            label.reset(CountedStringDup(keyName.p != nullptr ? keyName.p : L""));
        hr = file.p->SetName(label.p);
    }
    if (SUCCEEDED(hr))
        hr = file.p->GenerateKeys(service);
    if (FAILED(hr))
        return hr;
    iEncryptionKey* key = file.p->GetKeyPtr();
    // From here on a failure releases the file's key handle.
    FileKeyRelease release{service, key};
    // Order: personal flag, the accesses made mandatory by MandatoryMembers, the own access, then
    // the rescue wrapping; each step runs only after all before it succeeded.
    hr = file.p->SetPersonalFlag(1);
    if (SUCCEEDED(hr))
        hr = file.p->GetWrappings(&wrappings.p);
    if (SUCCEEDED(hr))
        hr = ApplyMandatoryAccesses(service, wrappings.p, key, kSettingMandatoryMembers,
                                    NoAccessListFilter, nullptr);
    if (FAILED(hr))
        return hr;
    // A key that is neither password nor certificate fails with E_UNEXPECTED.
    if (info.r.kind == kAccessKindPassword) {
        hr = AddPasswordAccess(service, wrappings.p, key, keyName.p, keyHandle, nullptr, nullptr,
                               kOwnAccessFlags, nullptr);
    } else if (info.r.kind == kAccessKindCertificate) {
        ComRef<iCertApi> cert;
        hr = CreateCertApi(&cert.p);
        CountedString der = info.r.keyBlob;
        if (SUCCEEDED(hr) && der == nullptr)
            hr = E_VQ_NO_CERTIFICATES_IN_FILE;
        if (SUCCEEDED(hr))
            hr = cert.p->SetEncodedCopy(&der);
        if (SUCCEEDED(hr))
            hr = cert.p->Decode();
        int usable = 0;
        // A certificate that does not decode or cannot encrypt ends with
        // E_VQ_NO_CERTIFICATES_IN_FILE.
        if (SUCCEEDED(hr) && (FAILED(CheckCertForEncryption(cert.p, 0, &usable)) || usable == 0))
            hr = E_VQ_NO_CERTIFICATES_IN_FILE;
        Counted modulus, exponent, subject;
        if (SUCCEEDED(hr))
            hr = cert.p->GetRsaPublicKey(modulus.out(), exponent.out());
        if (SUCCEEDED(hr))
            hr = cert.p->GetSubjectDisplayName(subject.out());
        if (SUCCEEDED(hr))
            hr = AddRsaAccess(service, wrappings.p, key, modulus.p, exponent.p, info.r.keyBlob,
                              subject.p != nullptr ? subject.p : keyName.p, kOwnAccessFlags,
                              nullptr);
    } else {
        hr = E_UNEXPECTED;
    }
    // The rescue wrapping is added only when IsSosAvailable; a file without a Sos object gets a
    // new one first.
    if (SUCCEEDED(hr) && IsSosAvailable()) {
        ComRef<iCtlSos> sos;
        hr = file.p->GetSos(&sos.p);
        if (SUCCEEDED(hr) && sos.p == nullptr) {
            hr = CreateCtlSos(&sos.p);
            if (SUCCEEDED(hr))
                hr = file.p->SetSos(sos.p);
        }
        if (SUCCEEDED(hr))
            hr = AddSosWrapping(service, wrappings.p, sos.p, key, TRUE, nullptr, nullptr, nullptr);
    }
    // Unless the options skip it, a clone is opened with the caller's key through its latest own
    // wrapping in test-only mode, so a file that key cannot open is not saved or handed out.
    if (SUCCEEDED(hr) && !NoOpenCheck(options)) {
        ComRef<iAccessFile> probe;
        hr = CloneAccessFile(file.p, &probe.p);
        ComRef<iCtlWrappings> probeWrappings;
        ComRef<iCtlWrapping> own;
        if (SUCCEEDED(hr))
            hr = probe.p->GetWrappings(&probeWrappings.p);
        if (SUCCEEDED(hr))
            hr = FindLatestWrapping(probeWrappings.p, kAccessKindPassword | kAccessKindCertificate,
                                    TRUE, &own.p);
        GUID ownId{};
        if (SUCCEEDED(hr))
            hr = own.p->GetId(&ownId);
        if (SUCCEEDED(hr))
            hr = UnwrapContainerKey(service, probeWrappings.p, probe.p->GetKeyPtr(), &ownId,
                                    keyHandle, 0, kUnwrapTestOnly, nullptr);
    }
    // Saved only when not in memory; the after-save steps run only after a successful save, get
    // only the kAfterSaveNoBackup bit of options, and their status is not checked.
    if (SUCCEEDED(hr) && (options & kPafCreateInMemory) == 0) {
        hr = file.p->SaveToPath(path.p);
        if (SUCCEEDED(hr))
            AfterAccessFileSaved(file.p, path.p, options & kAfterSaveNoBackup);
    }
    // For a certificate key its key file is stored too; this comes after the save, so a failure
    // here leaves the saved file at path while the call fails and writes no creation mark.
    if (SUCCEEDED(hr) && (options & kPafCreateNoKeyFile) == 0 &&
        info.r.kind == kAccessKindCertificate) {
        Counted copied;
        const HRESULT copy = StoreKeyFileOfKey(service, keyHandle, copied.out());
        if (FAILED(copy))
            hr = copy;
    }
    GUID id{};
    if (SUCCEEDED(hr))
        hr = file.p->GetId(&id);
    // The creation mark is written only once everything else succeeded, in-memory builds included.
    if (SUCCEEDED(hr))
        hr = personal::MarkPersonalFileCreated(id);
    if (FAILED(hr))
        return hr;
    if (createdPath != nullptr)
        *createdPath = path.detach();
    if (accessFile != nullptr) {
        release.key = nullptr; // the caller's file keeps its opened key
        *accessFile = file.detach();
    }
    return S_OK;
}

// ---- Re-creation from a newer copy ----

namespace {

// The file on disk is not written before the save near the end, so a failure in any earlier step
// (id, kind, policy, prompt, mandatory or rescue wrappings) leaves it as it was.
HRESULT Recreate(iVQUserAccess* object, uint32_t kindCode, CountedString fileData, IVQCA* service,
                 IUnknown* mandatoryManager, iAccessFile** result) {
    CPAF* paf = personal::AsPaf(object);
    if (paf == nullptr || service == nullptr || fileData == nullptr)
        return E_INVALIDARG;
    // A given manager must answer iVQKI_MAND_Manager; without one, a new manager is made over
    // MandatoryMembers.
    ComRef<iVQKI_MAND_Manager> manager;
    HRESULT hr = S_OK;
    if (mandatoryManager != nullptr) {
        hr = mandatoryManager->QueryInterface(IID_iVQKI_MAND_Manager,
                                              reinterpret_cast<void**>(&manager.p));
    } else {
        hr = CreateMandatoryManager(IID_iVQKI_MAND_Manager, reinterpret_cast<void**>(&manager.p));
        if (SUCCEEDED(hr))
            hr = manager.p->SetPolicyIndex(kSettingMandatoryMembers);
    }
    if (FAILED(hr))
        return hr;
    // Only the certificate and password kind codes pass; kKindCodeFileOther and any other value
    // give E_VQ_VQUA_FILE_KIND_CODE.
    if (kindCode != kKindCodeFileCertificate && kindCode != kKindCodeFilePassword)
        return E_VQ_VQUA_FILE_KIND_CODE;
    // The loader deciphers in place: it gets a copy of the caller's bytes.
    Counted bytes(true);
    bytes.reset(CountedStringAllocBytes(fileData, CountedStringByteLen(fileData)));
    if (bytes.p == nullptr)
        return E_OUTOFMEMORY;
    ComRef<iAccessFile> file;
    hr = CreateAccessFile(&file.p);
    if (SUCCEEDED(hr))
        hr = file.p->LoadFromMemory(reinterpret_cast<BYTE*>(bytes.p), bytes.size(), nullptr, 8);
    if (FAILED(hr))
        return hr;
    BOOL usable = FALSE, exists = FALSE;
    Counted defaultPath;
    // Refused only when a file exists that may not be used; with no file there the update goes on.
    hr = GetPersonalAccessFileState(&usable, &exists, defaultPath.out());
    if (FAILED(hr))
        return hr;
    if (!usable && exists)
        return E_VQ_VQUA_PERSONAL_LIST_MODE_DISABLED;
    GUID newId{};
    hr = file.p->GetId(&newId);
    if (FAILED(hr))
        return hr;
    // An object that holds a file accepts only the same id; one without a file takes any.
    if (paf->accessFile != nullptr) {
        GUID oldId{};
        if (FAILED(paf->accessFile->GetId(&oldId)) || memcmp(&oldId, &newId, sizeof newId) != 0)
            return E_VQ_VQUA_OTHER_ACCESS_FILE;
    }
    Counted storedName, label;
    // The new file is relabelled after the stored file name when both lookups succeed, otherwise
    // it keeps its own name.
    if (SUCCEEDED(GetPersonalAccessFileName(TRUE, storedName.out())) &&
        SUCCEEDED(GetPersonalAccessLabel(storedName.p, label.out())))
        file.p->SetName(label.p);
    ComRef<iCtlWrapping> own;
    uint32_t kind = 0;
    hr = personal::FindUserWrapping(file.p, &own.p, &kind);
    AccessInfo info;
    if (SUCCEEDED(hr))
        hr = own.p->GetAccessInfo(&info.r);
    if (FAILED(hr))
        return hr;
    // Password access is refused when password access is disabled; certificate access only when
    // key-file, token and CSP access are all disabled.
    if (info.r.kind == kAccessKindPassword) {
        if (GetPolicyBool(kSettingDisablePasswordAccess))
            return E_VQ_VQUA_PASSWORD_ACCESS_DISABLED;
    } else if (info.r.kind == kAccessKindCertificate) {
        if (GetPolicyBool(kSettingDisableKeyFileAccess) &&
            GetPolicyBool(kSettingDisableTokenAccess) && GetPolicyBool(kSettingDisableCspAccess))
            return E_VQ_VQUA_KEY_ACCESS_DISABLED;
    } else {
        return E_VQ_VQUA_OTHER_KIND;
    }
    ComRef<iKfsOpenPrompt> window;
    uint32_t windowFlags = 0;
    Counted accessName;
    hr = own.p->GetName(accessName.out());
    if (SUCCEEDED(hr))
        hr = personal::PrepareNamedPrompt(service, accessName.p, kTextPromptUpdate, &window.p,
                                          &windowFlags);
    // The update flags are added even when preparing the prompt failed; that failure still stops
    // the update below.
    windowFlags |= kUpdateWindowFlags;
    ServiceKey prompted(service);
    if (SUCCEEDED(hr)) {
        if (info.r.kind == kAccessKindPassword)
            hr = personal::AskKeyForPasswordAccess(service, own.p, windowFlags, window.p, nullptr,
                                                   &prompted.handle);
        else
            hr = personal::AskKeyForCertificate(service, info.r.certificate, nullptr, windowFlags,
                                                window.p, nullptr, &prompted.handle);
    }
    if (FAILED(hr))
        return hr;
    ComRef<iCtlWrappings> wrappings;
    hr = file.p->GetWrappings(&wrappings.p);
    iEncryptionKey* key = file.p->GetKeyPtr();
    // Releases the file's key handle on every return once openKey has opened it.
    const FileKeyRelease release{service, key};
    const VQUI_Settings quiet = {nullptr, nullptr, kVqSettingsNoPrompt};
    // The file's key, opened with the key the user just presented, else with
    // a key the service holds (never a second prompt).
    GUID ownId{};
    own.p->GetId(&ownId);
    // Opens the file's key lazily, only when a step below needs it; an already open key is kept.
    auto openKey = [&]() -> HRESULT {
        if (key->HasKeyHandle())
            return S_OK;
        if (SUCCEEDED(UnwrapContainerKey(service, wrappings.p, key, &ownId, prompted.handle, 0, 0,
                                         nullptr)))
            return S_OK;
        return UnlockWrappingsKey(service, wrappings.p, key, nullptr, nullptr, nullptr, 0, 0,
                                  &quiet, nullptr);
    };
    if (SUCCEEDED(hr)) {
        // Only E_VQ_VQKI_MANDATORY_ACCESSES_DIFFER leads to applying the policy's accesses; a
        // success leaves the wrappings as they are, any other failure stops the update.
        hr = manager.p->CheckAccesses(wrappings.p, nullptr);
        if (hr == E_VQ_VQKI_MANDATORY_ACCESSES_DIFFER) {
            hr = openKey();
            if (SUCCEEDED(hr))
                hr = manager.p->ApplyAccesses(service, wrappings.p, key);
        }
    }
    BOOL mustUpdate = FALSE, needsKey = FALSE, stale = FALSE;
    if (SUCCEEDED(hr))
        hr = CheckRescueAccessState(service, file.p, &mustUpdate, &needsKey, &stale);
    // The key is opened for the rescue change only when the check needs it or the data is stale;
    // RefreshRescueWrapping runs the check again itself.
    if (SUCCEEDED(hr) && (mustUpdate || stale)) {
        if (needsKey || stale)
            hr = openKey();
        if (SUCCEEDED(hr))
            hr = RefreshRescueWrapping(service, file.p, nullptr);
    }
    if (FAILED(hr))
        return hr;
    // The personal folder is made only when no file was there before.
    if (!exists) {
        Counted folder;
        hr = EnsurePersonalFolder(0, folder.out());
    }
    if (SUCCEEDED(hr))
        hr = file.p->SaveToPath(defaultPath.p);
    if (FAILED(hr))
        return hr;
    // Full after-save steps (flags 0), backup included; their status is not checked.
    AfterAccessFileSaved(file.p, defaultPath.p, 0);
    // Only a first file gets the creation mark; replacing an existing one writes none.
    if (!exists)
        personal::MarkPersonalFileCreated(newId);
    // The object's key file is taken from the key the user just presented.
    paf->SetKeyFileFromKey(service, prompted.handle);
    *result = file.detach();
    return S_OK;
}

} // namespace

HRESULT RecreatePersonalAccessFile(iVQUserAccess* object, uint32_t kindCode, CountedString fileData,
                                   IVQCA* service, IUnknown* mandatoryManager,
                                   iAccessFile** accessFile) {
    if (accessFile == nullptr)
        return E_INVALIDARG;
    *accessFile = nullptr;
    // Any success, S_FALSE included, is answered as S_OK; on failure accessFile stays null.
    const HRESULT hr = Recreate(object, kindCode, fileData, service, mandatoryManager, accessFile);
    return FAILED(hr) ? E_VQ_VQUA_UPDATE_FAILED : S_OK;
}

// ---- The rescue wrapping ----

HRESULT CheckRescueAccessState(IVQCA* service, iAccessFile* accessFile, BOOL* mustUpdate,
                               BOOL* needsKey, BOOL* stale) {
    // Outputs start as nothing to update, key needed, not stale; each branch below changes only
    // what it decides.
    if (accessFile == nullptr || mustUpdate == nullptr || needsKey == nullptr || stale == nullptr)
        return E_INVALIDARG;
    *mustUpdate = FALSE;
    *needsKey = TRUE;
    *stale = FALSE;
    ComRef<iCtlWrappings> wrappings;
    ComRef<iCtlSos> sos;
    HRESULT hr = accessFile->GetWrappings(&wrappings.p);
    if (SUCCEEDED(hr))
        hr = accessFile->GetSos(&sos.p);
    if (FAILED(hr))
        return hr;
    // The wrapping counts as present when there is a Sos object and its password can be read
    // through the wrappings with the file's key.
    const bool present =
        sos.p != nullptr && SUCCEEDED(GetSosPassword(service, wrappings.p, sos.p,
                                                     accessFile->GetKeyPtr(), nullptr, nullptr));
    // With rescue unavailable the key is never needed: a present wrapping must be removed
    // (mustUpdate), an absent one needs nothing.
    if (!IsSosAvailable()) {
        *needsKey = FALSE;
        *mustUpdate = present ? TRUE : FALSE;
        return S_OK;
    }
    // Missing while available: it must be added, and needsKey stays TRUE.
    if (!present) {
        *mustUpdate = TRUE;
        return S_OK;
    }
    bool allPass = true;
    // Entries are numbered from 1 to GetCount; an entry that cannot be read is skipped, not
    // counted as stale.
    for (uint32_t i = 1; i <= sos.p->GetCount(); ++i) {
        Counted data;
        if (FAILED(sos.p->GetAt(i, nullptr, nullptr, data.out())))
            continue;
        bool onlyZ = true;
        for (uint32_t b = 0; b < data.size(); ++b)
            onlyZ = onlyZ && data.bytes()[b] == 'Z';
        // Empty data, or data made only of 'Z' bytes, marks the set stale. Example: entries "ab",
        // "" and "ZZ" give stale and needsKey TRUE; entries "ab" and "cd" give needsKey,
        // mustUpdate and stale all FALSE.
        if (data.size() == 0 || onlyZ) {
            *stale = TRUE;
            allPass = false;
        }
    }
    if (allPass)
        *needsKey = FALSE;
    return S_OK;
}

HRESULT RefreshRescueWrapping(IVQCA* service, iAccessFile* accessFile, iEncryptionKey* key) {
    BOOL mustUpdate = FALSE, needsKey = FALSE, stale = FALSE;
    HRESULT hr = CheckRescueAccessState(service, accessFile, &mustUpdate, &needsKey, &stale);
    if (FAILED(hr))
        return hr;
    // Nothing to add, remove or redo answers S_FALSE without touching the file.
    if (!mustUpdate && !stale)
        return S_FALSE;
    // A null key means the file's own key; it must hold an open handle whenever the check says the
    // key is needed or the data is stale.
    iEncryptionKey* used = key != nullptr ? key : accessFile->GetKeyPtr();
    if ((needsKey || stale) && (used == nullptr || !used->HasKeyHandle()))
        return E_UNEXPECTED;
    ComRef<iCtlWrappings> wrappings;
    ComRef<iCtlSos> sos;
    hr = accessFile->GetWrappings(&wrappings.p);
    if (SUCCEEDED(hr))
        hr = accessFile->GetSos(&sos.p);
    // A file without a Sos object gets a new one before any change.
    if (SUCCEEDED(hr) && sos.p == nullptr) {
        hr = CreateCtlSos(&sos.p);
        if (SUCCEEDED(hr))
            hr = accessFile->SetSos(sos.p);
    }
    if (FAILED(hr))
        return hr;
    // Stale data is removed and wrapped afresh; otherwise the wrapping is added when rescue is
    // available and removed when it is not.
    if (stale) {
        hr = RemoveSosWrapping(service, wrappings.p, sos.p, nullptr);
        if (SUCCEEDED(hr))
            hr = AddSosWrapping(service, wrappings.p, sos.p, used, TRUE, nullptr, nullptr, nullptr);
    } else if (IsSosAvailable()) {
        hr = AddSosWrapping(service, wrappings.p, sos.p, used, TRUE, nullptr, nullptr, nullptr);
    } else {
        hr = RemoveSosWrapping(service, wrappings.p, sos.p, nullptr);
    }
    // Any success from the add or remove is answered as S_OK.
    return FAILED(hr) ? hr : S_OK;
}
