// A certificate store as the trust engine sees it: one store of a safe
// storage whose folders hold certificate files, with the store's XML index
// kept in step with those files. Certificates are added and removed, their DER
// loaded on demand, lookups answered from the index, and the index rebuilt
// from the certificate files when it is missing.
//
// Certificate files are named "{GUID}.cer" after the MD5 of the DER read as a
// GUID, so one certificate has the same name in every folder and every store.
// A file name that comes from the index (and so from disk) is used to reach a
// file only when it has exactly that form ("{GUID}.cer" or "{GUID}.crl"):
// anything else is refused with E_INVALID_DATA, so a damaged or hostile index
// never leads outside the store.
//
// No locks: one thread at a time. Releasing the object does not write the
// index: close the store first.
#pragma once

#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

struct iAsnObject;

// The storage kinds of Init.
enum : int32_t {
    // One container file per store under the certificate-store root. Init
    // answers E_NOTIMPL until the container engine registered it
    // (SetContainerSafeStorageFactory).
    kCertStoreKindContainer = 0,
    // A directory per store under the certificate-store root.
    kCertStoreKindDirectory = 1,
    // Process memory, gone with the object.
    kCertStoreKindMemory = 2,
};

// File kinds of a certificate-store entry name.
enum : int32_t { kCertFileKindCer = 1, kCertFileKindCrl = 2 };

// Every operation but Init needs Init first (E_NOT_INITIALIZED). Operations on
// folders and certificates need an open store (E_NOT_INITIALIZED). The first
// failing step's status is returned; a positive success of the last step
// becomes S_OK.
struct iCertStoreResources : public virtual IUnknown {
    // Creates the safe storage of the kind and a new index; E_INTERNAL for an
    // unknown kind, E_NOTIMPL for the container kind while unregistered.
    virtual HRESULT Init(int32_t kind) = 0;
    // Creates the store (flags bit 0: replace an existing one) and opens it
    // with a new, empty index.
    virtual HRESULT CreateStore(const WCHAR* store, uint32_t flags) = 0;
    // Opens an existing store (null: "safe") and loads its index; a store
    // without index, or with one that does not parse, gets it rebuilt from its
    // files and written. An empty index reads as a new, empty one.
    // E_ALREADY_INITIALIZED when a store is open; E_NOTFOUND for no such store.
    virtual HRESULT OpenStore(const WCHAR* store) = 0;
    // Deletes a store (flags kSafeStorageRemoveNotEmpty: also when not empty)
    // and its side-path index file when there is one. E_BUSY for the open
    // store.
    virtual HRESULT RemoveStore(const WCHAR* store, uint32_t flags) = 0;
    // Re-protects the open store for a new key (container kind only; the
    // others do nothing and report S_OK).
    virtual HRESULT Rewrap(IUnknown* cryptoService, const GUID* wrappingId, void* passThrough,
                           void* keyHandle) = 0;
    // Writes the index and closes the store.
    virtual HRESULT CloseStore() = 0;
    virtual HRESULT CreateFolder(const WCHAR* folder, uint32_t flags) = 0;
    // flags kSafeStorageRemoveNotEmpty removes a folder that is not empty.
    virtual HRESULT RemoveFolder(const WCHAR* folder, uint32_t flags) = 0;
    // Stores the object's DER as "{GUID}.cer" in the folder (the object gets
    // that file name) and lists it in the index. E_EXISTS when the folder
    // already holds it; nothing changes then.
    virtual HRESULT AddCertificate(iAsnObject* object, const WCHAR* folder) = 0;
    // Deletes the object's file (by its file name; none: E_INVALIDARG) from
    // the folder and drops it from the index.
    virtual HRESULT RemoveCertificate(iAsnObject* object, const WCHAR* folder) = 0;
    // Loads the DER of the object's file (by its file name; none:
    // E_INVALIDARG) from the folder into the object.
    virtual HRESULT LoadCertificate(iAsnObject* object, const WCHAR* folder) = 0;
    // The folders whose index lists the object's certificate.
    virtual HRESULT GetFoldersOfCertificate(iAsnObject* object, CountedString** names,
                                            uint32_t* count) = 0;
    // The authority certificates that may have issued the object's
    // certificate (subject digest equal to its issuer digest and, when it has
    // one, subject key identifier equal to its authority key identifier),
    // searched in the given folders (null or count 0: every folder), each DER
    // once, loaded. An empty result is a one-slot array holding null, count 0.
    virtual HRESULT FindIssuers(iAsnObject* object, const WCHAR* const* folders,
                                uint32_t folderCount, iAsnObject*** issuers, uint32_t* count) = 0;
    // Four slots that do nothing and report S_OK.
    virtual HRESULT Reserved1() = 0;
    virtual HRESULT Reserved2() = 0;
    virtual HRESULT Reserved3() = 0;
    virtual HRESULT Reserved4() = 0;
    virtual HRESULT IsFolder(const WCHAR* folder, BOOL* isFolder) = 0;
    // The index's folders (Counted strings).
    virtual HRESULT ListFolders(CountedString** names, uint32_t* count) = 0;
    // The index's certificates of the folder, as objects with summary, file
    // name and size (no DER: LoadCertificate loads it).
    virtual HRESULT ListCertificates(const WCHAR* folder, iAsnObject*** objects,
                                     uint32_t* count) = 0;
    virtual HRESULT SearchBySubject(const WCHAR* folder, const WCHAR* text, BOOL exact,
                                    iAsnObject*** objects, uint32_t* count) = 0;
    virtual HRESULT FindByFileName(const WCHAR* folder, const WCHAR* text, iAsnObject** object) = 0;
    // Validates the store's side-path index document against the DTD; with
    // rebuild set, an invalid one has the store's index rebuilt. E_BUSY while
    // a store is open. valid may be null.
    virtual HRESULT CheckIndex(const WCHAR* store, BOOL rebuild, BOOL* valid) = 0;
    // Rebuilds and writes the store's index from its ".cer" files; the store
    // is closed afterwards. E_BUSY while a store is open.
    virtual HRESULT RebuildIndex(const WCHAR* store) = 0;
    // As the free function GetFileKind.
    virtual HRESULT GetFileKind(const WCHAR* fileName, int32_t* kind) = 0;
    // Writes the index; the store stays open.
    virtual HRESULT SaveIndex() = 0;
};

// A new resources object before Init; null out: E_INVALIDARG.
HRESULT CreateCertStoreResources(iCertStoreResources** out);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.cer" (kind kCertFileKindCer) or
// ".crl" (any other kind) of the MD5 of der, the digest read as a GUID in
// memory layout; a heap copy freed with free.
HRESULT MakeCertFileName(CountedString der, int32_t kind, WCHAR** name);

// kCertFileKindCer for a name ending in ".cer", kCertFileKindCrl for ".crl"
// (exact case), else E_NOTFOUND.
HRESULT GetFileKind(const WCHAR* fileName, int32_t* kind);

// TRUE only for a name of exactly the form "{GUID}.cer" or "{GUID}.crl"
// (hexadecimal digits of either case): the only entry names the stores use.
BOOL IsCertStoreFileName(const WCHAR* fileName);
