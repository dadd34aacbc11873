// Set-up around the certificate stores: the trust engine's working store
// "safe" with its four folders, the mirroring of the machine policies
// TrustedCertificates and DistrustedCertificates into the folders
// "trusted_pol" and "untrusted_pol", and the re-wrap of the container-backed
// "safe" store for a new personal key. (The root and the "cache" store are
// set up by InitCertStoreRoot.)
//
// A policy list item's value is a property list in braces, for example
// {sha256=9F86...08} for a certificate file named by the item, or
// {content=MIIB...} for the certificate itself in Base64. Recognised, in this
// order: "content", "sha512", "sha256", "sha1" (refused), "hash" (32 bytes,
// taken as SHA-256). Items named "none" (any case) are skipped.
#pragma once

#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

struct iCertStoreResources;

// One item of a policy certificate list.
struct PolicyCertEntry {
    WCHAR* name;           // the item's name; for a hash entry the file to load (free)
    uint32_t hashKind;     // 3 SHA-256, 4 SHA-512; 0 for a content entry
    CountedString hash;    // the expected digest of a hash entry, else null
    CountedString content; // the DER of a content entry, else null
};

// Frees every entry's fields and the array (free); null is fine.
void FreePolicyCertEntries(PolicyCertEntry* entries, uint32_t count);

// The entries of the policy list setting (settings index). On a failure the
// entries made so far are still handed out for the caller to free. Statuses:
// the list's read failure; E_VQ_VQCS_CERTIFICATE_HASH_MISSING (value does not
// parse, no recognised property, bad hex); E_VQ_VQCS_CERTIFICATE_BAD_B64_CONTENT;
// E_VQ_VQKI_MANDATORY_HASH_MISSING ("sha1", or "hash" not 32 bytes).
HRESULT ReadPolicyCertEntries(uint32_t settingIndex, PolicyCertEntry** entries, uint32_t* count);

// The DER of every certificate the policy names: content entries as given,
// hash entries loaded from their file (every certificate of the file) after
// its digest was checked. E_VQ_VQCS_CERTIFICATE_NOT_FOUND (no such file),
// E_VQ_VQCS_CERTIFICATE_BAD (unreadable), E_VQ_VQCS_CERTIFICATE_HASH_CHECK_FAILED.
// On success the caller frees each (CountedStringFree) and the array (free);
// on failure nothing is handed out.
HRESULT LoadPolicyCertificates(uint32_t settingIndex, CountedString** ders, uint32_t* count);

// With "safe" open on the resources: adds every certificate of
// TrustedCertificates to "trusted_pol" and of DistrustedCertificates to
// "untrusted_pol", and removes from those folders what no policy names.
HRESULT SyncPolicyStores(iCertStoreResources* resources);

// Opens (or creates) "safe" on the resources (an already open store is
// accepted), makes sure of its four folders, syncs the policy folders and
// writes the index.
HRESULT OpenWorkingSafeStore(iCertStoreResources* resources);
// Creates "safe" on fresh resources with its four folders, syncs the policy
// folders and writes the index.
HRESULT CreateWorkingSafeStore(iCertStoreResources* resources);

// Re-protects the container-backed "safe" store for a new key. S_FALSE when
// there is no such store; E_NOTIMPL until the container engine registered
// the container kind.
HRESULT RewrapSafeStore(IUnknown* cryptoService, const GUID* wrappingId, void* passThrough,
                        void* keyHandle);
