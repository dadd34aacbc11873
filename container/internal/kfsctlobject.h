#pragma once
#ifndef VYN_INTERNAL_CONTAINER
#error "this header is internal to vyn_container"
#endif

// The access-control part the container object drives: it owns the control
// file, parses it from the stored blob, encodes it for every write of the
// blobs and builds the control file of a new container.

#include <cstdint>

#include "access/encfile.h"
#include "container/kfsctl.h"
#include "runtime/comroot.h"
#include "runtime/messages.h"
#include "runtime/strings.h"

class CKfs;

class CKfsCtl : public virtual CVQInternalComRootTpl<CKfsCtl>, public virtual iKFSCtl {
public:
    VQ_COM_ROOT_IUNKNOWN(CKfsCtl)
    VQ_INTERFACE_MAP_BEGIN(iKFSCtl)
    VQ_INTERFACE_ENTRY(iKFSCtl)
    VQ_INTERFACE_MAP_END()

    // A new part with one reference.
    static HRESULT Create(CKfsCtl** out);

    // Keeps the container (not referenced: it owns this part) and a reference
    // to the service; the access-file folder is the path before its last '/'.
    HRESULT Init(CKfs* container, IVQCA* service, const WCHAR* path);
    // Loads a copy of the stored envelope (loading deciphers its buffer, and
    // the container may write its blob back unchanged) and hands out the
    // control file's key, referenced. A failure leaves no control file.
    HRESULT ParseControlFile(CountedString blob, iEncryptionKey** key);
    // The control file's envelope; the caller owns it.
    HRESULT SaveControlFile(CountedString* blob);
    // A new control file of the version the settings give (VynFormatVersion),
    // its descriptive properties, the user's personal access (which gives the
    // new key its value and adds the mandatory accesses) and, from version 2
    // on, its wrapped seal key. Hands out the key, referenced. A failure
    // leaves no control file.
    HRESULT CreateNewControlFile(const WCHAR* name, iEncryptionKey** key, HWND parent);
    // The accesses that can open the container, with the access files that
    // indirect accesses name (from the container's folder and its cache
    // storage); free with FreeAccessInfoArray.
    HRESULT ListAccessEntries(VQCA_AccessInfo** entries, uint32_t* count);
    // Records the access that opened the container and whether it counts as
    // an administrator access.
    HRESULT SetOpeningAccess(const GUID* id);
    // Unlocking; 1 when the container is unlocked already. The container
    // object loads the catalogue afterwards.
    HRESULT UnlockWithPassword(CountedString login, CountedString password);
    HRESULT UnlockWithKey(CountedString keyFile, CountedString password);
    HRESULT UnlockInteractive(uint32_t flags, HWND parent);
    // The policy's (or the user's) answer to an integrity failure: 0 (open),
    // 1 (opened read-only after the user's Yes) or a failure.
    HRESULT DecideIntegrityFailure(KfsWindowHolder holder);
    // Tells the user that a container accepted read-only after its integrity
    // check failed cannot be read all the same (its catalogue or seals are
    // damaged): the question was answered, so the caller says nothing more.
    void TellAcceptedContainerUnreadable(HWND parent);
    // The user (or the policy) accepted the container after its integrity
    // check failed, in this opening.
    bool IntegrityAccepted() const { return integrityDecided_ != 0; }
    // The product code, policy set, watermark text and watermark-forced flag
    // of a new control file.
    HRESULT FillNewFileProperties(iEncryptedFile* file);
    // The control file, not referenced; null before one was parsed or created.
    iEncryptedFile* EncFile() const { return file_; }
    const WCHAR* AccessFileFolder() const { return folder_; }

    // ---- iKFSCtl ----
    HRESULT GetAccessIds(GUID** ids, uint32_t* count) override;
    HRESULT GetAccessInfo(const GUID* id, VQCA_AccessInfo* info) override;
    HRESULT GetWrappingsCopy(iCtlWrappings** wrappings) override;
    HRESULT SetWrappings(iCtlWrappings* wrappings) override;
    HRESULT GetKey(iEncryptionKey** key) override;
    HRESULT GetEncFile(iEncryptedFile** file) override;
    HRESULT GetOpeningAccess(GUID* id, uint32_t* administrator) override;
    uint32_t GetVersion() override;
    HRESULT AddPasswordAccess(const WCHAR* label, const WCHAR* password, GUID* id) override;
    HRESULT AddCertificateAccess(CountedString certificate, GUID* id) override;
    HRESULT AddAccessFileAccess(const WCHAR* location, GUID* id) override;
    HRESULT RemoveAccess(const GUID* id) override;
    HRESULT CheckIntegrity(KfsWindowHolder holder, uint32_t flags) override;
    HRESULT RenameAccess(const GUID* id, const WCHAR* label, GUID* newId) override;
    HRESULT SetMailInfo(const WCHAR* itemText, const GUID* itemId) override;
    HRESULT GetMailInfo(uint32_t* isMail, CountedString* text, GUID* itemId) override;

    CKfsCtl() = default;
    ~CKfsCtl() override;

private:
    HRESULT Wrappings(iCtlWrappings** wrappings);
    // E_DENIED unless the container is unlocked and writable.
    HRESULT WritableTest();
    HRESULT Properties(iEncryptedFileProperties** properties);
    // Unwraps with the key, records the opening access and checks integrity
    // (the key is forgotten again when the check fails).
    HRESULT FinishUnlock(iEncryptionKey* key, const GUID* accessId, KEY_HANDLE handle,
                         KfsWindowHolder holder, uint32_t flags);

    CKfs* container_ = nullptr;
    iEncryptedFile* file_ = nullptr;
    IVQCA* service_ = nullptr;
    WCHAR* folder_ = nullptr;
    GUID openingAccess_ = {};
    uint32_t openingIsAdministrator_ = 0;
    uint32_t integrityDecided_ = 0;
};
