// The container key object CEncKey (iEncryptionKey): the in-memory form of a
// container's key and of an access file's key. It holds the algorithm the key
// serves (with the mechanism, family and key type derived from it), a 16-byte
// key id, the key bytes generated together with the key (its vector material,
// from which the sector key data of the container's streams derive), and the
// crypto service's handle of the key itself. It has no record form; the
// control file and the access file store its fields in their own records.
//
// Handles: a key object holds at most one crypto-service handle and never
// releases it by itself. Whoever gives it a handle calls ReleaseKeyHandle or
// DetachKeyHandle before the last reference goes. PushKeyHandle and
// PopKeyHandle run an operation under a temporary handle and put the key's
// own handle back; PopKeyHandle hands the temporary one back to its owner.
//
// The key bytes are wiped whenever they are replaced or the object dies.
#pragma once

#include <cstdint>

#include "crypto/servicerecords.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

struct iEncryptionKey : public virtual IUnknown {
    virtual const GUID* GetIdPtr() = 0;
    virtual uint32_t GetAlgorithm() = 0;
    virtual uint32_t GetMechanism() = 0;
    virtual uint32_t GetFamily() = 0;
    virtual uint32_t GetKeyType() = 0;
    virtual uint32_t GetKeySize() = 0;
    // A new counted-string copy of the key bytes, or null when there are none.
    // E_POINTER for a null out; E_OUTOFMEMORY.
    virtual HRESULT GetKeyBlob(CountedString* bytes) = 0;
    // The stored key bytes (no copy; null when none).
    virtual const BYTE* GetKeyBytesPtr() = 0;
    virtual uint32_t GetKeyLength() = 0;
    virtual const BYTE* GetKeyDataPtr() = 0;
    virtual KEY_HANDLE GetKeyHandle() = 0;
    virtual KEY_HANDLE GetCurrentKeyHandle() = 0;
    // Copies the 16 bytes; null draws a new id.
    virtual void SetId(const GUID* id) = 0;
    // Sets the algorithm and recomputes the mechanism, family and key type
    // (all 0 for algorithm 0, or where the catalogue does not know the value).
    virtual void SetAlgorithm(uint32_t algorithm) = 0;
    virtual void SetKeySize(uint32_t size) = 0;
    // Replaces the key bytes with a copy (null: none). S_OK or E_OUTOFMEMORY.
    virtual HRESULT SetKeyData(CountedString bytes) = 0;
    // The same from a plain buffer; null or length 0 leaves the key without bytes.
    virtual HRESULT SetKeyBytes(const BYTE* bytes, uint32_t length) = 0;
    virtual BOOL HasKeyHandle() = 0;
    // Stores the handle; the previous one is not released.
    virtual void SetKeyHandle(KEY_HANDLE handle) = 0;
    // Takes over *handle and sets *handle to 0.
    virtual void TakeKeyHandle(KEY_HANDLE* handle) = 0;
    // Returns the handle and forgets it.
    virtual KEY_HANDLE DetachKeyHandle() = 0;
    // Releases the handle through the service (when both are present).
    virtual void ReleaseKeyHandle(IVQCA* service) = 0;
    virtual void PushKeyHandle(KEY_HANDLE handle) = 0;
    virtual KEY_HANDLE PopKeyHandle() = 0;
    virtual BOOL IsKeyHandlePushed() = 0;
    // Fresh key material from the service, chosen by the encryption policies
    // (for a container key when container is nonzero). The key must hold no
    // handle. An id already set is kept.
    virtual HRESULT Generate(IVQCA* service, BOOL container) = 0;
    // As Generate, and hands out the second byte string the service makes
    // with the key (a counted string the caller wipes and frees).
    virtual HRESULT GenerateWithExtra(IVQCA* service, BOOL container, CountedString* extra) = 0;
    // A new key with the id, algorithm, size and key bytes; no handle.
    virtual HRESULT Clone(iEncryptionKey** out) = 0;
    // Same id, algorithm and key bytes (handles and sizes are not compared).
    virtual BOOL IsSameKey(iEncryptionKey* other) = 0;
    // The access that opened the key (recorded by the unwrap operations) and
    // whether it counts as an administrator access; the record is forgotten
    // with the handle (ReleaseKeyHandle, DetachKeyHandle). A key given its
    // handle any other way (generated, set) has none.
    virtual void SetOpeningAccess(const GUID* id, BOOL administrator) = 0;
    // E_NOTFOUND when no opening access is recorded; either out may be null.
    virtual HRESULT GetOpeningAccess(GUID* id, BOOL* administrator) = 0;
};

// A new empty key with one reference. E_INVALIDARG for a null out.
HRESULT CreateEncKey(iEncryptionKey** out);
