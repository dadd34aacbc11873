// The container's access-control part (iKFSCtl): owns the container's control
// file (iEncryptedFile) and hands out what it holds. The container object
// parses the stored control file through it and encodes it again for every
// write of the blobs.
//
// It also unlocks the container (by password, key file or the container-open
// prompt), records the opening access, changes the accesses, marks a secure
// mail and settles integrity failures. Changes need an unlocked, writable
// container (else E_DENIED). The user is reached through the services of
// container/kfsuser.h.
#pragma once

#include <cstdint>

#include "access/encfile.h"
#include "access/enckey.h"
#include "access/wrappings.h"
#include "crypto/servicerecords.h"
#include "runtime/comroot.h"
#include "runtime/messages.h"
#include "runtime/types.h"

// The content kind of a secure mail.
extern const GUID kMailContentKind; // {00000F80-8804-4CA8-8868-36F59DEFD14D}

// A parent-window holder: the window that owns the messages of an integrity
// decision, which may be null. A null holder means that no message can be
// shown at all.
typedef HWND* KfsWindowHolder;

// CheckIntegrity flag: refuse an integrity failure at once, without asking.
constexpr uint32_t kIntegrityRefuseAtOnce = 0x8;

struct iKFSCtl : public virtual IUnknown {
    // A password access for the label: the password must rate strong
    // (E_VQ_WEAK_PASSWORD otherwise). *id (may be null) gets the new id.
    virtual HRESULT AddPasswordAccess(const WCHAR* label, const WCHAR* password, GUID* id) = 0;
    // A certificate access: DER or Base64 (PEM) X.509 bytes, usable for
    // encryption (E_VQ_UNKNOWN_ASN_FILE_FORMAT, E_VQ_KEY_CANNOT_WRAP).
    virtual HRESULT AddCertificateAccess(CountedString certificate, GUID* id) = 0;
    // An indirect access through the access file at the location.
    virtual HRESULT AddAccessFileAccess(const WCHAR* location, GUID* id) = 0;
    // The collection's not-found status when there is no such access.
    virtual HRESULT RemoveAccess(const GUID* id) = 0;
    // The 16-byte ids of the accesses in collection order, as a new malloc
    // array (free with free); null and 0 when there are none.
    virtual HRESULT GetAccessIds(GUID** ids, uint32_t* count) = 0;
    // The description of the access with that id (clear it with
    // ClearAccessInfoFields).
    virtual HRESULT GetAccessInfo(const GUID* id, VQCA_AccessInfo* info) = 0;
    // A deep copy of the accesses.
    virtual HRESULT GetWrappingsCopy(iCtlWrappings** wrappings) = 0;
    virtual HRESULT SetWrappings(iCtlWrappings* wrappings) = 0;
    // The control file's key object, referenced.
    virtual HRESULT GetKey(iEncryptionKey** key) = 0;
    // The control file, referenced.
    virtual HRESULT GetEncFile(iEncryptedFile** file) = 0;
    // The access that opened the container and whether it counts as an
    // administrator access; either out may be null. Always 0.
    virtual HRESULT GetOpeningAccess(GUID* id, uint32_t* administrator) = 0;
    // The control file's version (0 without control file).
    virtual uint32_t GetVersion() = 0;
    // Settles the integrity of an unlocked container: 1 when no check
    // applies, 0 when it is sound or its failure was accepted (possibly
    // read-only), else E_VQ_KFS_INTEGRITY or another failure.
    virtual HRESULT CheckIntegrity(KfsWindowHolder holder, uint32_t flags) = 0;
    // Relabels a password access (its id becomes the new label's name id) or
    // a certificate access (id kept); E_DENIED for other kinds.
    virtual HRESULT RenameAccess(const GUID* id, const WCHAR* label, GUID* newId) = 0;
    // Marks the container as a secure mail whose message is the item.
    virtual HRESULT SetMailInfo(const WCHAR* itemText, const GUID* itemId) = 0;
    // The mark: a mail only when kind, item text and item id are all set.
    // Each out may be null; *text is the caller's (free with CountedStringFree).
    virtual HRESULT GetMailInfo(uint32_t* isMail, CountedString* text, GUID* itemId) = 0;
};
