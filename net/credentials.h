// Credential protection and the process-wide credential cache. Every secret
// the system keeps outside a container (OAuth2 tokens, the NTLM password, an
// external token, an LDAP server's login and password) is written to the
// registry-style store and held in the caches only in protected form.
//
// The sealed form, written by ProtectText and its siblings:
//
//   [4-byte label "_vq2"][12-byte nonce, fresh each time][ciphertext][16-byte tag]
//
// AES-GCM of the crypto core, the label as additional data: a value changed
// anywhere, cut, or read with another key is refused with E_INVALID_DATA,
// never deciphered to other bytes. Its key is the administrator's reserved
// value "CredentialKey" (32 hexadecimal digits: AES-128-GCM) when it is set,
// else the user's own key: 32 random bytes made on first use in
// "$HOME/.tolva/credential.key" (AES-256-GCM). The key file must be a regular
// file of the user, 0600, in the user's folder closed to others (0700);
// a link in its place, a foreign owner or an open mode is refused (E_DENIED).
//
// The old form, read only while the sealed form has never been in use:
//
//   [4-byte label "_vq_"][16-byte IV][ciphertext]
//
// AES-128 in the crypto core's CBC stream mode (whole blocks CBC, a final
// partial block XORed with the encryption of the last whole ciphertext block
// or of the IV), as long as the secret, with no integrity check, under a key
// fixed in the program. That key protects nothing new. The store itself tells
// when the old form is over: the administrator's "CredentialKey" is set, or
// the user's store carries the mark every seal leaves there ("Credentials",
// value "SealedForm"), or one of its web connections holds a sealed value, or
// something stands at the user's key file. From then on UnprotectText refuses
// the old form (E_INVALID_DATA), so that neither a value planted under the
// fixed key nor a sealed value relabelled "_vq_" is ever read as a secret,
// even once the key file is deleted or HOME points elsewhere. Before, the
// first protection makes the user's key and seals the old values of the
// user's hive anew. A deciphered old value that is not text (whole wide
// characters, Unicode scalar values other than NUL) is refused, and never
// sealed anew.
//
// A "CredentialKey" that is set but is not 32 hexadecimal digits makes every
// protection and unprotection fail with E_INVALID_DATA rather than fall back,
// so that nothing is protected under a key the administrator did not mean.
//
// Ownership: counted strings handed out are freed with CountedStringFree
// (after wiping, for a clear secret: WipeCountedString); alias texts with free.
#pragma once

#include <cstdint>

#include "runtime/strings.h"
#include "runtime/types.h"

struct PolicyListItem;

// The label of the old form.
inline constexpr char kProtectedLabel[] = "_vq_";
// The label of the sealed form.
inline constexpr char kSealedLabel[] = "_vq2";

// The old form's primitives, with a key given by the caller.
// The CBC-stream form of length bytes under key (16, 24 or 32 bytes), with the
// label (NUL-terminated ASCII; null: no label) in front.
HRESULT ProtectBytes(const void* bytes, uint32_t length, const uint8_t* key, uint32_t keyLength,
                     const char* label, CountedString* out);
// The secret of a protected form. E_INVALID_DATA for a value no longer than
// the label and the IV but not equal to them, or whose label differs.
HRESULT UnprotectBytes(const void* bytes, uint32_t length, const uint8_t* key, uint32_t keyLength,
                       const char* label, CountedString* out);

// The sealed form of a counted string's bytes (the user's key is made when
// missing); E_NOT_INITIALIZED without HOME, E_DENIED for a key file or folder
// that is not private. Unprotection reads the sealed form, and the old form
// only while the sealed form has never been in use (above).
HRESULT ProtectText(const WCHAR* counted, CountedString* out);
HRESULT UnprotectText(const WCHAR* counted, CountedString* out);
// The same; a positive status becomes S_OK.
HRESULT ProtectSecret(const WCHAR* counted, CountedString* out);
HRESULT UnprotectSecret(const WCHAR* counted, CountedString* out);

// Overwrites a counted string's bytes with zeros, then frees it (null does
// nothing). For every clear secret handed out by this module.
void WipeCountedString(CountedString handle);

// ---- The credential cache ----
//
// One ordered map from a key text (case ignored) to a protected secret,
// guarded by one mutex, living as long as the process. Two external callbacks
// replace it when installed: store (key, protected secret or null to forget)
// and fetch (key, out protected secret; E_NOTFOUND when absent).
using CredentialStoreCallback = HRESULT (*)(const WCHAR* key, const WCHAR* protectedSecret);
using CredentialFetchCallback = HRESULT (*)(const WCHAR* key, CountedString* protectedSecret);

// Installs both (null removes). Not synchronised with the cache's users.
void SetCredentialStoreCallbacks(CredentialStoreCallback store, CredentialFetchCallback fetch);
// Protects the counted secret and keeps it under key; a null secret forgets
// the key.
HRESULT PutCachedCredential(const WCHAR* key, const WCHAR* counted);
// The secret in clear form (free with WipeCountedString); E_NOTFOUND when
// nothing is kept. A null out only tells whether the key is present.
HRESULT GetCachedCredential(const WCHAR* key, CountedString* counted);

// ---- Web sign-in policy ----

// Whether the sign-in window is to stay hidden after this status: the
// reserved value "NoUIAuthenticationOnError", a property list whose item
// names are "*" (every status) or numbers n (status 0x80750000 + n for n up
// to 0xFFFF, 0x8075CF0D above).
BOOL IsNoUIAuthenticationOnError(HRESULT status);

// User-domain aliases, from the reserved value "DomainAliases" (a property
// list: item name the alias domain, value the domain).
struct DomainAliasMap {
    uint32_t loaded;
    PolicyListItem* items;
    uint32_t count;
};
void InitDomainAliasMap(DomainAliasMap* map);
HRESULT LoadDomainAliasMap(DomainAliasMap* map);
void FreeDomainAliasMap(DomainAliasMap* map);
// "user@alias" for every item whose value is the address's domain (case
// ignored), in item order; a heap array of heap texts (each and the array
// freed with free). No alias: count 0, null array, S_OK.
HRESULT ExpandUserDomainAliases(const DomainAliasMap* map, const WCHAR* address, WCHAR*** aliases,
                                uint32_t* count);
// "user@domain" of the first item named after the address's domain;
// E_NOTFOUND when none.
HRESULT MapUserDomain(const DomainAliasMap* map, const WCHAR* address, WCHAR** mapped);

// Whether the restriction lists RestrictAllowRecoveryAccess,
// RestrictShowRecoveryAccess and RestrictShowMandatory are set; always false
// in quick-analysis mode.
BOOL IsRecoveryAccessAllowRestricted(void* context);
BOOL IsRecoveryAccessShowRestricted(void* context);
BOOL IsMandatoryShowRestricted(void* context);
