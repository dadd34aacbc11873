// The user's personal access behind one interface: iVQUserAccess, answered by
// the personal key object (PersonalKey.h) and by the personal access file
// object, so that the container engine, the wizards and the options page use
// either without knowing which it is. Beside the interface, the routines both
// objects share: the personal access file's name from its rule, the personal
// folder, the copy of the user's key file into that folder, and the prompt for
// the personal key.
//
// The personal folder is private: it is created with mode 0700 (its missing
// ancestors take the mode of their nearest existing parent), and a key file
// copied into it gets mode 0600 whatever the source's bits are.
//
// Prompts reach the user only through the container layer's user-interaction
// table (container/kfsuser.h): an iKfsOpenPrompt stands for the open window.
#pragma once

#include <cstdint>

#include "access/enckey.h"
#include "access/mandatoryaccess.h"
#include "access/wrapping.h"
#include "access/wrappings.h"
#include "container/kfsuser.h"
#include "crypto/servicerecords.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

struct iCertApi;
struct TaggedRecord;

// ---- Shared values ----

// 2004-01-01 00:00:00 UTC: a personal-access time that was never set.
constexpr uint64_t kPersonalTimeNotSet = 0x01C3CFFA32F20000ull;

// The context record prompts, wizards and the personal-access operations hand
// down. Bit 0 of flags forbids any prompt.
struct VQUI_Settings {
    HWND parent;
    void* reserved;
    uint32_t flags;
};
constexpr uint32_t kVqSettingsNoPrompt = 0x1;

// Statuses of the personal access that the common table does not name.
constexpr HRESULT E_VQ_VQUA_PASSWORD_ACCESS_DISABLED = static_cast<HRESULT>(0x807A020C);
constexpr HRESULT E_VQ_VQUA_KEY_ACCESS_DISABLED = static_cast<HRESULT>(0x807A020D);
constexpr HRESULT E_VQ_VQUA_UPDATE_FAILED = static_cast<HRESULT>(0x807A020F);
constexpr HRESULT E_VQ_VQUA_BAD_KIND_CODE = static_cast<HRESULT>(0x807A0212);
constexpr HRESULT E_VQ_VQUA_PERSONAL_ACCESS_EXISTS = static_cast<HRESULT>(0x807A0216);
constexpr HRESULT E_VQ_VQUA_PROMPT_FORBIDDEN = static_cast<HRESULT>(0x807A030A);

// Kinds (GetType) and kind codes (GetAccessKindCode).
constexpr uint32_t kUserAccessFile = 1;
constexpr uint32_t kUserAccessKey = 2;
constexpr uint32_t kKindCodeKeyCertificate = 17;
constexpr uint32_t kKindCodeKeyPassword = 18;
constexpr uint32_t kKindCodeKeyNone = 20;

// Key kinds (GetKeyKind).
constexpr uint32_t kPersonalKeyPassword = 1;
constexpr uint32_t kPersonalKeyCertificate = 2;

// Which mandatory-access entries a caller keeps (1) or leaves out (0).
typedef BOOL (*MandatoryAccessFilter)(const MandatoryAccessEntry* entry, void* context);

// ---- The interface ----

struct iVQUserAccess : public virtual IUnknown {
    virtual HRESULT Init() = 0;
    virtual HRESULT Refresh() = 0;
    virtual HRESULT Clone(iVQUserAccess** copy) = 0;
    virtual uint32_t GetType() = 0;
    virtual BOOL IsEnabled() = 0;
    virtual BOOL IsPresent() = 0;
    virtual HRESULT GetCreationState(HRESULT* code) = 0;
    virtual HRESULT Create(IVQCA* service, uint32_t windowFlags, iKfsOpenPrompt* openWindow,
                           const VQUI_Settings* context) = 0;
    virtual HRESULT GetPath(CountedString* text) = 0;
    virtual uint32_t GetKeyKind() = 0;
    virtual HRESULT GetKeyIdentity(CountedString* name, GUID* id) = 0;
    virtual HRESULT Unlock(IVQCA* service, uint32_t options, uint32_t unwrapFlags,
                           uint32_t windowFlags, iKfsOpenPrompt* openWindow,
                           const VQUI_Settings* context, KEY_HANDLE* keyHandle) = 0;
    virtual HRESULT SetupContainerAccess(IVQCA* service, iEncryptionKey* containerKey,
                                         iCtlWrappings* containerWrappings, uint32_t windowFlags,
                                         iKfsOpenPrompt* openWindow, const VQUI_Settings* context,
                                         BOOL unlockFirst, MandatoryAccessFilter filter,
                                         void* filterContext, uint32_t listSetting) = 0;
    virtual HRESULT SetupContainerAccessGetKey(IVQCA* service, iEncryptionKey* containerKey,
                                               iCtlWrappings* containerWrappings,
                                               uint32_t windowFlags, iKfsOpenPrompt* openWindow,
                                               const VQUI_Settings* context, BOOL unlockFirst,
                                               MandatoryAccessFilter filter, void* filterContext,
                                               uint32_t listSetting, CountedString* keyBytes) = 0;
    virtual HRESULT SetupContainerAccessEx(IVQCA* service, iEncryptionKey* containerKey,
                                           iCtlWrappings* containerWrappings, uint32_t windowFlags,
                                           iKfsOpenPrompt* openWindow, const VQUI_Settings* context,
                                           BOOL unlockFirst, BOOL quiet,
                                           MandatoryAccessFilter filter, void* filterContext,
                                           uint32_t listSetting, CountedString* keyBytes) = 0;
    virtual BOOL IsWritable() = 0;
    virtual HRESULT GetFileTime(uint64_t* fileTime) = 0;
    virtual HRESULT GetCertificate(CountedString* der, iCertApi** certificate) = 0;
    virtual HRESULT GetCertSearchMode(BOOL* enabled, uint32_t* mode) = 0;
    virtual HRESULT SearchUserCertificates(uint32_t kind, const WCHAR* owner, BOOL* found,
                                           CountedString* der, iCertApi** certificate) = 0;
    virtual HRESULT FindIndirectWrapping(iCtlWrappings* wrappings, iCtlWrapping** wrapping) = 0;
    // ids: a malloc'ed array the caller frees (null when empty).
    virtual HRESULT GetAccessHistory(GUID** ids, uint32_t* count) = 0;
    // path: a heap string the caller frees.
    virtual HRESULT GetPersonalFolder(uint32_t kind, WCHAR** path) = 0;
    virtual HRESULT SetKeyFile(const WCHAR* path, const GUID* id) = 0;
    virtual HRESULT SetKeyFileFromKey(IVQCA* service, KEY_HANDLE keyHandle) = 0;
    virtual HRESULT GetPersonalFolderPath(WCHAR** path) = 0;
    virtual HRESULT GetKeyFilePath(WCHAR** path) = 0;
    virtual HRESULT GetPasswordState(uint32_t* state) = 0;
    virtual HRESULT ReplaceKey(IVQCA* service, KEY_HANDLE keyHandle, const GUID* accessId,
                               uint32_t flags, BOOL notify) = 0;
    virtual HRESULT ReplaceKeyEx(IVQCA* service, CountedString der, KEY_HANDLE keyHandle,
                                 const GUID* keyId, uint32_t flags, BOOL notify,
                                 const WCHAR* keyFilePath) = 0;
    virtual HRESULT ReadFileData(CountedString* blob) = 0;
    virtual HRESULT UpdateIfNewer(uint32_t kindCode, uint64_t fileTime, CountedString data,
                                  IVQCA* service, IUnknown* mandatoryManager) = 0;
    virtual uint64_t GetKeyTime() = 0;
    virtual uint32_t GetAccessKindCode() = 0;
    // descriptor: a parsed personal access descriptor (PersonalDescriptor.h).
    virtual HRESULT LoadFromDescriptor(const WCHAR* folder, TaggedRecord* descriptor) = 0;
    // buffer: a malloc'ed block the caller frees.
    virtual HRESULT GetKeyDescriptor(BYTE** buffer, uint32_t* size) = 0;
    virtual HRESULT GetOptions(uint32_t* value) = 0;
};

// ---- The personal access file's name ----

// The file name the rule text gives ("AD", else "OTHER", else the first entry
// without a value, else the first value; variables expanded; ".kaf" added;
// characters a file name cannot hold made blanks). E_VQ_VQUA_CANNOT_COMPUTE_PAL_FILE_NAME.
HRESULT BuildPersonalAccessFileName(const WCHAR* ruleText, CountedString* name);
// The name from the rule setting, remembered under "Misc"; with useStored the
// remembered one when there is one.
HRESULT GetPersonalAccessFileName(BOOL useStored, CountedString* name);
// The file name part of path equals the remembered name (ignoring case).
BOOL IsPersonalAccessFileName(const WCHAR* path);
// The name without its extension; the effective user's name for an empty name.
HRESULT GetPersonalAccessLabel(const WCHAR* name, CountedString* label);

// ---- The personal folder and the key-file copy ----

// A folder that holds the user's keys or access files (the personal folder,
// the backup folders), created when missing: its missing ancestors like their
// nearest existing parent, the folder itself with mode 0700. An existing
// folder is left as it is.
HRESULT EnsurePrivateFolder(const WCHAR* path);
// The personal folder (PersonalAccessFileLocation, expanded), created when
// missing. The first argument is not used.
HRESULT EnsurePersonalFolder(uint32_t ignored, CountedString* path);
HRESULT GetDefaultPersonalAccessFilePath(CountedString* path, CountedString* name);
// S_FALSE (1) and a null copyPath when copies are switched off.
HRESULT CopyKeyFileToPersonalFolder(const WCHAR* keyFilePath, const GUID* keyId,
                                    CountedString* copyPath);
// fileName null (status 0) when no copy was made.
HRESULT StoreKeyFileCopy(const WCHAR* keyFilePath, const GUID* keyId, CountedString* fileName);
// S_FALSE and a null fileName when the key does not come from a key file.
HRESULT StoreKeyFileOfKey(IVQCA* service, KEY_HANDLE keyHandle, CountedString* fileName);

// ---- The prompt ----

// A new open window for the personal key, initialised and titled; windowFlags
// takes the prompt's option bits from policy.
HRESULT CreatePersonalOpenWnd(IVQCA* service, const WCHAR* title, const WCHAR* text,
                              iKfsOpenPrompt** openWindow, uint32_t* windowFlags);

// ---- Keeping the personal access file in step with the shared folder ----
//
// The personal access file may have a second copy in the shared access-files
// folder (the first folder of the access-file location list); the newer copy
// replaces the older one. In implicit mode (no administrator asked for it and
// the machine policy names no shared folder) the shared folder only receives
// copies.

// Whether the access-file loader should run the check before it loads name.
BOOL ShouldCheckPersonalAccessSync(const WCHAR* name, BOOL* implicit);
// S_OK when a copy was made (action 3: shared -> personal folder, 4: personal
// -> shared folder; destinationPath the path written, a heap string), S_FALSE
// when nothing was copied. A check that found no shared folder is not
// repeated for 30 minutes within one boot.
HRESULT CheckPersonalAccessSync(const WCHAR* name, BOOL forced, WCHAR** destinationPath,
                                uint32_t* action);
constexpr uint32_t kSyncCopiedFromShared = 3;
constexpr uint32_t kSyncCopiedToShared = 4;
// After a personal access file was saved or created: the check for it.
HRESULT SyncNewPersonalAccessFile();
// Gives the access-file loader the check above and the personal access
// file's name (its sync entries, access/afloader.h), so that it refreshes
// the personal access file it found and does not search it in the cache
// first. Called once at start-up.
void RegisterPersonalAccessSync();

// The maker of personal access file objects, registered by the module that
// holds them; without one, what needs such an object answers E_NOTIMPL.
typedef HRESULT (*PersonalAccessFileFactory)(iVQUserAccess** userAccess);
void RegisterPersonalAccessFileFactory(PersonalAccessFileFactory factory);
PersonalAccessFileFactory GetPersonalAccessFileFactory();
