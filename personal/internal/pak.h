// The personal key object and the functions of its store, shared by the
// object's modules (the object, the store and history, the descriptor
// records). Field meanings are those of personal/PersonalKey.h.
#pragma once
#ifndef VYN_INTERNAL_PERSONAL
#error "this header is internal to vyn_personal"
#endif

#include <cstdint>

#include "config/registry.h"
#include "personal/PersonalKey.h"
#include "pki/certapi.h"
#include "runtime/comroot.h"

// The all-zero identifier: a query for it answers the object itself.
inline constexpr IID kNullIid = {};

// Answers for both user-access interfaces through one interface map, and the virtual bases keep a
// single COM root however many paths reach it. By the header's own note, a query for the all-zero
// identifier returns this object itself.
class CPAK : public virtual CVQInternalComRootTpl<CPAK>, public virtual iVQUserAccessKey {
public:
    VQ_COM_ROOT_IUNKNOWN(CPAK)
    VQ_INTERFACE_MAP_BEGIN(iVQUserAccessKey)
    VQ_INTERFACE_ENTRY(iVQUserAccess)
    VQ_INTERFACE_ENTRY(iVQUserAccessKey)
    VQ_INTERFACE_MAP_END()

    CPAK() = default;
    // Marked override, which compiles only because a base declares its destructor virtual, so the
    // last release through either interface runs this destructor.
    ~CPAK() override;

    // ---- iVQUserAccess ----
    HRESULT Init() override;
    HRESULT Refresh() override;
    HRESULT Clone(iVQUserAccess** copy) override;
    uint32_t GetType() override { return kUserAccessKey; }
    BOOL IsEnabled() override;
    // Returns the hasKey field as it stands; no store is read here, so the answer reflects
    // whatever the last load or change left in the field.
    BOOL IsPresent() override { return hasKey; }
    HRESULT GetCreationState(HRESULT* code) override;
    HRESULT Create(IVQCA* service, uint32_t windowFlags, iKfsOpenPrompt* openWindow,
                   const VQUI_Settings* context) override;
    HRESULT GetPath(CountedString* text) override;
    // keyType is 0 until a key is taken; TakeKeyBlob names types 1 and 2 as the ones it accepts.
    uint32_t GetKeyKind() override { return keyType; }
    HRESULT GetKeyIdentity(CountedString* name, GUID* id) override;
    HRESULT Unlock(IVQCA* service, uint32_t options, uint32_t unwrapFlags, uint32_t windowFlags,
                   iKfsOpenPrompt* openWindow, const VQUI_Settings* context,
                   KEY_HANDLE* keyHandle) override;
    // First of the three entries that ApplyPersonalKey's note says share its body; this form has
    // neither a quiet flag nor a keyBytes output.
    HRESULT SetupContainerAccess(IVQCA* service, iEncryptionKey* containerKey,
                                 iCtlWrappings* containerWrappings, uint32_t windowFlags,
                                 iKfsOpenPrompt* openWindow, const VQUI_Settings* context,
                                 BOOL unlockFirst, MandatoryAccessFilter filter,
                                 void* filterContext, uint32_t listSetting) override;
    // Adds the keyBytes output that ApplyPersonalKey also takes, still without the quiet flag.
    HRESULT SetupContainerAccessGetKey(IVQCA* service, iEncryptionKey* containerKey,
                                       iCtlWrappings* containerWrappings, uint32_t windowFlags,
                                       iKfsOpenPrompt* openWindow, const VQUI_Settings* context,
                                       BOOL unlockFirst, MandatoryAccessFilter filter,
                                       void* filterContext, uint32_t listSetting,
                                       CountedString* keyBytes) override;
    // The only entry that passes a quiet flag through to ApplyPersonalKey's parameter of the same
    // name, alongside keyBytes.
    HRESULT SetupContainerAccessEx(IVQCA* service, iEncryptionKey* containerKey,
                                   iCtlWrappings* containerWrappings, uint32_t windowFlags,
                                   iKfsOpenPrompt* openWindow, const VQUI_Settings* context,
                                   BOOL unlockFirst, BOOL quiet, MandatoryAccessFilter filter,
                                   void* filterContext, uint32_t listSetting,
                                   CountedString* keyBytes) override;
    // Answers TRUE unconditionally; no field of the object is consulted.
    BOOL IsWritable() override { return TRUE; }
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
    HRESULT ReplaceKeyEx(IVQCA* service, CountedString der, KEY_HANDLE keyHandle, const GUID* keyId,
                         uint32_t flags, BOOL notify, const WCHAR* keyFilePath) override;
    HRESULT ReadFileData(CountedString* blob) override;
    HRESULT UpdateIfNewer(uint32_t kindCode, uint64_t fileTime, CountedString data, IVQCA* service,
                          IUnknown* mandatoryManager) override;
    // Returns savedTime unchanged, so it reads kPersonalTimeNotSet until something assigns the
    // field.
    uint64_t GetKeyTime() override { return savedTime; }
    uint32_t GetAccessKindCode() override;
    HRESULT LoadFromDescriptor(const WCHAR* folder, TaggedRecord* descriptor) override;
    HRESULT GetKeyDescriptor(BYTE** buffer, uint32_t* size) override;
    HRESULT GetOptions(uint32_t* value) override;

    // ---- iVQUserAccessKey ----
    HRESULT LoadHistory(uint32_t* count) override;
    HRESULT GetHistoryItem(uint32_t index, iVQUserAccessKey** item) override;
    HRESULT GetPasswordParameters(uint32_t* number1, CountedString* bytes2, uint32_t* number2,
                                  CountedString* bytes1) override;
    HRESULT OpenWithPassword(IVQCA* service, const WCHAR* password, const void* passwordOtherForm,
                             uint32_t ignored, KEY_HANDLE* keyHandle) override;
    // Hands out an array and its count in the same shape that ReadKeyHistory produces and
    // FreeBlobArray takes back.
    HRESULT GetHistoryBlobs(CountedString** blobs, uint32_t* count) override;
    HRESULT GetPasswordWrapping(iCtlWrappingPwd** wrapping) override;

    // ---- Shared with the modules of the object ----
    void Clear();
    // Neither load function belongs to either interface; they sit in the public section so the
    // store and descriptor modules can call them on a CPAK directly.
    HRESULT LoadPersonalKey();
    HRESULT LoadKeyFromBlob(CountedString blob);
    // The key of type 1 or 2 from its blob (a copy is kept); keyId from it.
    HRESULT TakeKeyBlob(uint32_t type, CountedString blob);
    // The body of the three SetupContainerAccess entries; withMandatory 0
    // leaves the mandatory accesses to the caller (the container engine adds
    // them itself).
    HRESULT ApplyPersonalKey(IVQCA* service, iEncryptionKey* containerKey,
                             iCtlWrappings* containerWrappings, uint32_t windowFlags,
                             iKfsOpenPrompt* openWindow, const VQUI_Settings* context,
                             BOOL unlockFirst, BOOL quiet, BOOL withMandatory,
                             MandatoryAccessFilter filter, void* filterContext,
                             uint32_t listSetting, CountedString* keyBytes);

    // Two independent flags: IsPresent reports only hasKey, so isLoaded has no bearing on its
    // answer.
    BOOL isLoaded = FALSE;
    BOOL hasKey = FALSE;
    // The identity TakeKeyBlob derives from the key blob; all zero until then.
    GUID keyId{};
    uint32_t keyType = 0;
    // Starts at kPersonalTimeNotSet rather than 0; GetKeyTime returns it as is.
    uint64_t savedTime = kPersonalTimeNotSet;
    // The certificate is kept twice, as stored bytes and as a parsed object pointer, matching the
    // two outputs of GetCertificate.
    CountedString certificateData = nullptr;
    iCertApi* certificateObject = nullptr;
    // The same pairing for the password wrapping: stored bytes plus an object of the type
    // GetPasswordWrapping returns.
    CountedString passwordWrappingData = nullptr;
    iCtlWrappingPwd* passwordWrapping = nullptr;
    iCtlWrapping* commonWrapping = nullptr;
    WCHAR* keyFileName = nullptr;
    // keyHistory carries no length of its own; keyHistoryCount is its only bound, so the two must
    // always change together.
    CountedString* keyHistory = nullptr;
    uint32_t keyHistoryCount = 0;
};

namespace personal {

// The SHA-1 digest of a blob.
HRESULT ComputeKeyChecksum(CPAK* object, CountedString blob, CountedString* digest);
// savedTime null: now.
HRESULT SavePersonalKey(CPAK* object, uint32_t type, CountedString blob, const uint64_t* savedTime);
// RemovePersonalKey and the store functions after it take the CPAK as a plain pointer and work on
// its fields from outside the class, which the public section allows.
HRESULT RemovePersonalKey(CPAK* object);
HRESULT AddPersonalKeyHistory(CPAK* object, uint32_t type, CountedString blob,
                              const WCHAR* keyFileName);
// Fills a blob array and its count for the caller; FreeBlobArray takes that same pair back.
HRESULT ReadKeyHistory(CPAK* object, CountedString** blobs, uint32_t* count);
// count must be the one the array came with, since the array itself records no length.
void FreeBlobArray(CountedString* blobs, uint32_t count);

// Stores the key behind keyHandle as the personal key (Create, ReplaceKey,
// UpdateIfNewer). blob (optional) receives the stored blob.
HRESULT SetPersonalKeyFromKeyHandle(CPAK* object, IVQCA* service, uint32_t flags,
                                    KEY_HANDLE keyHandle, const uint64_t* savedTime,
                                    CountedString* blob);

// The user's product key, full access, created when missing.
HRESULT OpenUserProductKey(RegKeyHandle* key);

// The searches and the wizard registered for creating the personal access.
const PersonalKeyCreationHooks& KeyCreationHooks();

} // namespace personal
