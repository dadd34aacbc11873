// The personal access file object, shared by its modules (the object, its
// creation and re-creation, the backups). Member meanings are those of
// personal/PersonalAccessFile.h.
#pragma once
#ifndef VYN_INTERNAL_PERSONAL
#error "this header is internal to vyn_personal"
#endif

#include <cstdint>

#include "access/accessfile.h"
#include "personal/PersonalAccessFile.h"
#include "personal/internal/pak.h"
#include "pki/certapi.h"
#include "runtime/comroot.h"

// One object answers both interfaces: the map lists iVQUserAccess and iVQUserAccessFile, so a
// QueryInterface for either returns this object, which is the step MakeUserAccessObject relies on
// when it asks for IID_iVQUserAccess. The helper methods and fields are public so that the
// object's other modules (creation, re-creation, backups) work on the same state directly.
class CPAF : public virtual CVQInternalComRootTpl<CPAF>, public virtual iVQUserAccessFile {
public:
    VQ_COM_ROOT_IUNKNOWN(CPAF)
    VQ_INTERFACE_MAP_BEGIN(iVQUserAccessFile)
    VQ_INTERFACE_ENTRY(iVQUserAccess)
    VQ_INTERFACE_ENTRY(iVQUserAccessFile)
    VQ_INTERFACE_MAP_END()

    CPAF() = default;
    ~CPAF() override;

    // ---- iVQUserAccess ----
    HRESULT Init() override;
    // Has no refresh logic of its own: it re-runs Reload and returns that status.
    HRESULT Refresh() override { return Reload(); }
    HRESULT Clone(iVQUserAccess** copy) override;
    // Fixed at kUserAccessFile (1), so a caller holding only iVQUserAccess can tell this object
    // from one that reports kUserAccessKey (2).
    uint32_t GetType() override { return kUserAccessFile; }
    // IsEnabled and IsPresent answer from the enabled and exists fields without touching the disk,
    // so a change on disk is not seen until something sets those fields again.
    BOOL IsEnabled() override { return enabled; }
    BOOL IsPresent() override { return exists; }
    HRESULT GetCreationState(HRESULT* code) override;
    HRESULT Create(IVQCA* service, uint32_t windowFlags, iKfsOpenPrompt* openWindow,
                   const VQUI_Settings* context) override;
    HRESULT GetPath(CountedString* text) override;
    // Returns keyKind as it stands: 0 on a new object; the named kinds are kPersonalKeyPassword
    // (1) and kPersonalKeyCertificate (2).
    uint32_t GetKeyKind() override { return keyKind; }
    HRESULT GetKeyIdentity(CountedString* name, GUID* id) override;
    HRESULT Unlock(IVQCA* service, uint32_t options, uint32_t unwrapFlags, uint32_t windowFlags,
                   iKfsOpenPrompt* openWindow, const VQUI_Settings* context,
                   KEY_HANDLE* keyHandle) override;
    HRESULT SetupContainerAccess(IVQCA* service, iEncryptionKey* containerKey,
                                 iCtlWrappings* containerWrappings, uint32_t windowFlags,
                                 iKfsOpenPrompt* openWindow, const VQUI_Settings* context,
                                 BOOL unlockFirst, MandatoryAccessFilter filter,
                                 void* filterContext, uint32_t listSetting) override;
    HRESULT SetupContainerAccessGetKey(IVQCA* service, iEncryptionKey* containerKey,
                                       iCtlWrappings* containerWrappings, uint32_t windowFlags,
                                       iKfsOpenPrompt* openWindow, const VQUI_Settings* context,
                                       BOOL unlockFirst, MandatoryAccessFilter filter,
                                       void* filterContext, uint32_t listSetting,
                                       CountedString* keyBytes) override;
    // The three setup forms differ only in what they add: the GetKey form adds keyBytes, and the
    // Ex form adds quiet as well as keyBytes. The shared SetupAccess below takes exactly the Ex
    // parameter list.
    HRESULT SetupContainerAccessEx(IVQCA* service, iEncryptionKey* containerKey,
                                   iCtlWrappings* containerWrappings, uint32_t windowFlags,
                                   iKfsOpenPrompt* openWindow, const VQUI_Settings* context,
                                   BOOL unlockFirst, BOOL quiet, MandatoryAccessFilter filter,
                                   void* filterContext, uint32_t listSetting,
                                   CountedString* keyBytes) override;
    BOOL IsWritable() override;
    HRESULT GetFileTime(uint64_t* fileTime) override;
    HRESULT GetCertificate(CountedString* der, iCertApi** certificate) override;
    HRESULT GetCertSearchMode(BOOL* enabled, uint32_t* mode) override;
    HRESULT SearchUserCertificates(uint32_t kind, const WCHAR* owner, BOOL* found,
                                   CountedString* der, iCertApi** certificate) override;
    HRESULT FindIndirectWrapping(iCtlWrappings* wrappings, iCtlWrapping** wrapping) override;
    HRESULT GetAccessHistory(GUID** ids, uint32_t* count) override;
    HRESULT GetPersonalFolder(uint32_t kind, WCHAR** path) override;
    HRESULT SetKeyFile(const WCHAR* path, const GUID* id) override;
    HRESULT SetKeyFileFromKey(IVQCA* service, KEY_HANDLE keyHandle) override;
    HRESULT GetPersonalFolderPath(WCHAR** path) override;
    HRESULT GetKeyFilePath(WCHAR** path) override;
    HRESULT GetPasswordState(uint32_t* state) override;
    HRESULT ReplaceKey(IVQCA* service, KEY_HANDLE keyHandle, const GUID* accessId, uint32_t flags,
                       BOOL notify) override;
    // ReplaceKey identifies the new key by handle and access id, while this form also carries the
    // certificate bytes, a key id and a key file path. Both take notify.
    HRESULT ReplaceKeyEx(IVQCA* service, CountedString der, KEY_HANDLE keyHandle, const GUID* keyId,
                         uint32_t flags, BOOL notify, const WCHAR* keyFilePath) override;
    HRESULT ReadFileData(CountedString* blob) override;
    HRESULT UpdateIfNewer(uint32_t kindCode, uint64_t fileTime, CountedString data, IVQCA* service,
                          IUnknown* mandatoryManager) override;
    // Returns keyTime directly, so a new object reports kPersonalTimeNotSet rather than 0.
    uint64_t GetKeyTime() override { return keyTime; }
    uint32_t GetAccessKindCode() override;
    HRESULT LoadFromDescriptor(const WCHAR* folder, TaggedRecord* descriptor) override;
    HRESULT GetKeyDescriptor(BYTE** buffer, uint32_t* size) override;
    HRESULT GetOptions(uint32_t* value) override;

    // ---- iVQUserAccessFile ----
    HRESULT SaveAccessFile(iAccessFile* file, BOOL logFlag, void* saveCallback) override;
    HRESULT LoadFromPath(const WCHAR* path, uint32_t loadMode) override;
    HRESULT GetAccessFile(CountedString* path, iAccessFile** file) override;
    HRESULT GetFileName(CountedString* name) override;
    HRESULT GetHostValues(uint32_t which, uint32_t* first, uint32_t* second) override;
    HRESULT HostCheck(uint32_t value) override;
    HRESULT Backup() override;
    HRESULT AdoptRenamedFile(BOOL* adopted) override;
    HRESULT UnwrapWithPasswordAccess(IVQCA* service, iCtlWrappings* containerWrappings,
                                     iEncryptionKey* containerKey, uint32_t options,
                                     uint32_t flags) override;
    HRESULT UnwrapWithRescueEntries(IVQCA* service, iCtlWrappings* containerWrappings,
                                    iEncryptionKey* containerKey, uint32_t flags) override;
    HRESULT ChangePassword(IVQCA* service, KEY_HANDLE newPasswordKey, const WCHAR* newPassword,
                           KEY_HANDLE* keyHandle) override;
    HRESULT UpdateMandatoryAccesses(const VQUI_Settings* context, IVQCA* service,
                                    IUnknown* mandatoryManager, BOOL checkOnly) override;
    HRESULT UpdateRescueAccess(const VQUI_Settings* context, IVQCA* service,
                               BOOL checkOnly) override;
    HRESULT CheckCertificateTrust(const void* certificateContext, IVQCA* service) override;
    HRESULT SetCryptoService(IVQCA* service) override;

    // ---- Shared with the modules of the object ----
    void Clear();
    HRESULT Load(const WCHAR* path, uint32_t loadMode);
    HRESULT Reload();
    HRESULT SetupAccess(IVQCA* service, iEncryptionKey* containerKey,
                        iCtlWrappings* containerWrappings, uint32_t windowFlags,
                        iKfsOpenPrompt* openWindow, const VQUI_Settings* context, BOOL unlockFirst,
                        BOOL quiet, MandatoryAccessFilter filter, void* filterContext,
                        uint32_t listSetting, CountedString* keyBytes);
    // Takes the key arguments of both ReplaceKey and ReplaceKeyEx (der, key handle, id, flags, key
    // file path) plus a byHandle switch, but unlike both public forms it has no notify argument.
    HRESULT ReplaceWith(IVQCA* service, bool byHandle, CountedString der, KEY_HANDLE keyHandle,
                        const GUID* accessId, uint32_t flags, const WCHAR* keyFilePath);
    // Its parameter list matches UnwrapWithPasswordAccess's (service, wrappings, container key,
    // options, flags).
    HRESULT OpenContainerKey(IVQCA* service, iCtlWrappings* containerWrappings,
                             iEncryptionKey* containerKey, uint32_t options, uint32_t flags);
    HRESULT OpenOwnKey(const VQUI_Settings* context, IVQCA* service);

    // loaded, enabled and exists start FALSE, so a new object reports itself disabled and absent
    // until some code sets them.
    BOOL loaded = FALSE;
    BOOL enabled = FALSE;
    BOOL exists = FALSE;
    BOOL defaultLocation = FALSE;
    // Null on a new object, so code that reads path must allow for there being none.
    WCHAR* path = nullptr;
    uint32_t loadMode = 0;
    // Held as raw pointers rather than in holders, so nothing releases an old reference
    // automatically; code that replaces one of these pointers has to deal with the previous value
    // itself.
    iAccessFile* accessFile = nullptr;
    IVQCA* cryptoService = nullptr;
    iCtlWrapping* userWrapping = nullptr;
    uint32_t keyKind = 0;
    // Zeroed on a new object.
    GUID wrappingId{};
    // Starts at the kPersonalTimeNotSet marker, so an unset key time stays distinct from a real
    // one.
    uint64_t keyTime = kPersonalTimeNotSet;
    // The certificate in two forms, encoded bytes and a decoded object
    // (personal::DecodeCertificate can build the second from a copy of the first). Both are null
    // on a new object.
    CountedString certificateBytes = nullptr;
    iCertApi* certificate = nullptr;
    // A heap string of the kind personal::AdoptKeyFileName manages: it frees the old value and
    // then stores a copy, or null when the name is null.
    WCHAR* keyFileName = nullptr;
};

namespace personal {

// The user's own wrapping of an access file: the newest certificate access
// when the certificate search mode is on, else the newest password or
// certificate access, else the newest indirect one. E_NOTFOUND.
HRESULT FindUserWrapping(iAccessFile* file, iCtlWrapping** wrapping, uint32_t* kind);
// The loaded CPAF behind an iVQUserAccess (no reference added), or null.
CPAF* AsPaf(iVQUserAccess* object);
// Writes "PersonalKafCreated" = 1 and "LastExistingPersonalKafGuid".
HRESULT MarkPersonalFileCreated(const GUID& id);

} // namespace personal
