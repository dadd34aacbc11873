// The personal access file: an ordinary access file (".kaf") in the user's
// personal folder whose own key is wrapped for the user's personal key (a
// password or a certificate), usually with a rescue wrapping and the accesses
// policy makes mandatory. New containers get an indirect access to it, so the
// user opens them by unlocking this one file.
//
// CPAF holds it behind iVQUserAccess and iVQUserAccessFile. Beside the object:
// whether the user has, may get or must be given such a file, its creation
// (for a found certificate, through the personal-access-file wizard, or from
// an administrator's copy in the shared access-files folder), its re-creation
// from a newer copy, and its backups and access history.
//
// Store (current user's product key, "Misc"): LastExistingPersonalKafName and
// LastExistingPersonalKafRule (after each load), PersonalKafCreated (DWORD 1)
// and LastExistingPersonalKafGuid (braced GUID text) after each creation,
// LastPersonalSync after an installation, PersonalKeyChecksum (the file's
// digest) after each save, LastPersonalKafBackup<n> (the newest backup in
// backup folder n) and the key "Misc\PersonalKafAccHist" (one DWORD 1 per
// access id the file has held, named by its braced GUID text).
//
// Backups are read-only timestamped copies ("<name>_<YYYYMMDD>_<HHMMSS>.kaf")
// in each folder of PersonalBackupLocation, made only when the file differs
// from the last backup in that folder.
#pragma once

#include <cstdint>

#include "access/accessfile.h"
#include "personal/UserAccess.h"

// Statuses of the personal access file.
constexpr HRESULT E_VQ_VQUA_PERSONAL_FILE_MISSING_DISABLED = static_cast<HRESULT>(0x807A020B);
constexpr HRESULT E_VQ_VQUA_OTHER_KIND = static_cast<HRESULT>(0x807A020E);
constexpr HRESULT E_VQ_VQUA_OTHER_ACCESS_FILE = static_cast<HRESULT>(0x807A0211);
constexpr HRESULT E_VQ_VQUA_FILE_KIND_CODE = static_cast<HRESULT>(0x807A0213);
constexpr HRESULT E_VQ_VQUA_WIZARD_REFUSED = static_cast<HRESULT>(0x807A0214);
constexpr HRESULT E_VQ_VQUA_SHARED_FOLDER_UNREACHABLE = static_cast<HRESULT>(0x807A0217);
constexpr HRESULT E_VQ_VQUA_RULE_CHANGED = static_cast<HRESULT>(0x807A0218);

// Kind codes of a personal access file (GetAccessKindCode, UpdateIfNewer).
constexpr uint32_t kKindCodeFileCertificate = 1;
constexpr uint32_t kKindCodeFilePassword = 2;
constexpr uint32_t kKindCodeFileOther = 4;

// Options of CreatePersonalAccessFile.
constexpr uint32_t kPafCreateInMemory = 0x02;  // no folder, no save, no after-save steps
constexpr uint32_t kPafCreateNoBackup = 0x04;  // after-save: no backup, sync or policy copy
constexpr uint32_t kPafCreateNoKeyFile = 0x08; // no copy of the key file
constexpr uint32_t kPafCreateNoOpenCheck = 0x80;

// Flag of AfterAccessFileSaved: no backup, no sync check, no policy copy.
constexpr uint32_t kAfterSaveNoBackup = 0x04;

struct iVQUserAccessFile : public virtual iVQUserAccess {
    // Saves accessFile (normally a changed copy of the own one) over the
    // personal access file, then the after-save steps and a reload.
    virtual HRESULT SaveAccessFile(iAccessFile* accessFile, BOOL logFlag, void* saveCallback) = 0;
    virtual HRESULT LoadFromPath(const WCHAR* path, uint32_t loadMode) = 0;
    // path: a wide counted string; accessFile (optional): a deep copy.
    virtual HRESULT GetAccessFile(CountedString* path, iAccessFile** accessFile) = 0;
    virtual HRESULT GetFileName(CountedString* name) = 0;
    virtual HRESULT GetHostValues(uint32_t which, uint32_t* first, uint32_t* second) = 0;
    virtual HRESULT HostCheck(uint32_t value) = 0;
    virtual HRESULT Backup() = 0;
    virtual HRESULT AdoptRenamedFile(BOOL* adopted) = 0;
    // Open a container's key (containerKey, which keeps the handle) through
    // its indirect access for this file, with the file's key opened before
    // (Unlock): for a password-kind file, or, for the rescue road, a file
    // holding a rescue entry (E_VQ_CHECK_VECTOR_FAILED without one).
    virtual HRESULT UnwrapWithPasswordAccess(IVQCA* service, iCtlWrappings* containerWrappings,
                                             iEncryptionKey* containerKey, uint32_t options,
                                             uint32_t flags) = 0;
    virtual HRESULT UnwrapWithRescueEntries(IVQCA* service, iCtlWrappings* containerWrappings,
                                            iEncryptionKey* containerKey, uint32_t flags) = 0;
    virtual HRESULT ChangePassword(IVQCA* service, KEY_HANDLE newPasswordKey,
                                   const WCHAR* newPassword, KEY_HANDLE* keyHandle) = 0;
    // mandatoryManager: the mandatory accesses manager to ask, or null for
    // one made from MandatoryMembers. checkOnly: 0 when accesses are missing,
    // 1 when the file complies, nothing changed.
    virtual HRESULT UpdateMandatoryAccesses(const VQUI_Settings* context, IVQCA* service,
                                            IUnknown* mandatoryManager, BOOL checkOnly) = 0;
    virtual HRESULT UpdateRescueAccess(const VQUI_Settings* context, IVQCA* service,
                                       BOOL checkOnly) = 0;
    virtual HRESULT CheckCertificateTrust(const void* certificateContext, IVQCA* service) = 0;
    virtual HRESULT SetCryptoService(IVQCA* service) = 0;
};

// A new, unloaded personal access file object; either output may be null
// but not both.
HRESULT CreatePAF(iVQUserAccess** userAccess, iVQUserAccessFile** userAccessFile);
// The user's personal access object (not loaded): a personal key while
// DisablePersonalAccessFile is on (E_VQ_VQUA_PERSONAL_KEY_MODE_DISABLED when
// AllowPersonalKeyMode is off too), a personal access file otherwise.
HRESULT CreateUserAccess(iVQUserAccess** userAccess);
// Registers CreatePAF as the personal access file factory (UserAccess.h).
void RegisterPersonalAccessFileObjects();

// ---- State, installation, creation ----

// The default path (the personal folder is created), whether a file is there
// and whether the personal access file can be used (an administrator's copy
// is installed when there is none). path (optional): a wide counted string.
HRESULT GetPersonalAccessFileState(BOOL* usable, BOOL* exists, CountedString* path);
// S_OK when the administrator's copy (marked personal) was copied to
// destinationPath, S_FALSE when there is none to install.
HRESULT InstallSharedPersonalAccessFile(const WCHAR* destinationPath);
// Always S_FALSE; code says why creation would be refused (0 when it would not).
HRESULT CheckPersonalAccessCreation(HRESULT* code);
// Builds a personal access file for the key behind keyHandle and saves it at
// path (null: the default path). path and accessFile (optional) are handed out.
HRESULT CreatePersonalAccessFile(IVQCA* service, const WCHAR* path, KEY_HANDLE keyHandle,
                                 uint32_t options, CountedString* createdPath,
                                 iAccessFile** accessFile);
// The creation with the user: the existing file, a file for the user's
// certificate, or the wizard's.
HRESULT CreatePersonalAccessFileInteractive(IVQCA* service, const VQUI_Settings* context,
                                            uint32_t windowFlags, iKfsOpenPrompt* openWindow,
                                            CountedString* path, iAccessFile** accessFile);
// Replaces the object's file by fileData (the same access file, newer) once
// the user proved the personal key. Every failure is E_VQ_VQUA_UPDATE_FAILED.
HRESULT RecreatePersonalAccessFile(iVQUserAccess* object, uint32_t kindCode, CountedString fileData,
                                   IVQCA* service, IUnknown* mandatoryManager,
                                   iAccessFile** accessFile);

// ---- Rescue wrapping ----

// mustUpdate: the rescue wrapping must be added (or, against policy, removed);
// needsKey: the file's key is needed for that; stale: its rescue data is empty.
HRESULT CheckRescueAccessState(IVQCA* service, iAccessFile* accessFile, BOOL* mustUpdate,
                               BOOL* needsKey, BOOL* stale);
// S_FALSE when nothing was to do; key null: the file's own key.
HRESULT RefreshRescueWrapping(IVQCA* service, iAccessFile* accessFile, iEncryptionKey* key);

// ---- After each save ----

// Sync, checksum and (unless kAfterSaveNoBackup) backup, sync check and policy
// copy. Always S_OK.
HRESULT AfterAccessFileSaved(iAccessFile* accessFile, const WCHAR* path, uint32_t flags);

// ---- Backups and access history ----

HRESULT BackupPersonalAccessFile(const WCHAR* path);
// One backup of path (or of accessFile, loaded from path) into folder, and the
// value LastPersonalKafBackup<folderNumber>. E_VQ_VQKI_ACCESSFILE_IS_EMPTY for
// an empty file.
HRESULT BackupPersonalAccessFileTo(uint32_t folderNumber, const WCHAR* path, const WCHAR* folder,
                                   iAccessFile* accessFile);
HRESULT RecordAccessHistory(const WCHAR* path);
// ids: a malloc'ed array the caller frees (null when there is none).
HRESULT ReadAccessHistory(GUID** ids, uint32_t* count);

// ---- What the higher layers lend ----

// The task a wait dialog runs; it answers its own status.
typedef HRESULT (*PersonalWaitTask)(void* argument);
struct PersonalAccessFileHooks {
    // The personal-access-file wizard: it creates the file (through
    // CreatePersonalAccessFile) and hands out its path (a wide counted
    // string). E_VQ_VQUA_PROMPT_FORBIDDEN when it may not run.
    HRESULT (*ShowWizGenPaf)(IVQCA* service, const VQUI_Settings* context, CountedString* path);
    // Runs task(argument) once while a wait dialog with the two texts shows;
    // it returns once the task has ended, with the task's status, or with
    // E_CANCEL when the user cancelled (the task was started and may still
    // be running; the caller then waits for its end).
    HRESULT(*RunWaitTask)
    (HWND parent, uint32_t flags, const WCHAR* title, const WCHAR* text, PersonalWaitTask task,
     void* argument);
};
// Copies the table; null empties it. Without a wizard, the creation that
// needs it answers E_NOTIMPL; without a wait dialog the task runs on the
// calling thread.
void RegisterPersonalAccessFileHooks(const PersonalAccessFileHooks* hooks);
// A copy of the table as it stands (a layer that fills one entry keeps the
// others).
PersonalAccessFileHooks CurrentPersonalAccessFileHooks();
