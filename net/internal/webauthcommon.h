// Helpers the web authenticators share: an owning registry key, wiped heap
// texts, typed reads of a connection's values, and narrowing the user's hive
// file once a secret went into it.
#pragma once
#ifndef VYN_INTERNAL_NET
#error "this header is internal to vyn_net"
#endif

#include <cstdint>

#include "config/registry.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/types.h"

namespace webauth {

// A registry key closed when the holder goes.
struct RegKey {
    RegKeyHandle h = 0;
    RegKey() = default;
    ~RegKey() { RegKeyClose(&h); }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
};

// Overwrites a heap wide text with zeros and frees it (null does nothing).
void WipeFree(WCHAR* text);
// Overwrites a NUL-terminated narrow text with zeros and frees it.
void WipeFreeNarrow(char* text);
// *field becomes a copy of value (null clears); the old text is wiped when
// `secret`. E_OUTOFMEMORY leaves the field as it was.
HRESULT ReplaceText(WCHAR** field, const WCHAR* value, bool secret = false);
// *field becomes a copy of a counted value (null clears); the old one is wiped.
HRESULT ReplaceCounted(CountedString* field, const WCHAR* counted);
// A heap copy (null for null), or E_OUTOFMEMORY.
HRESULT CopyText(const WCHAR* value, WCHAR** out);
bool IsEmpty(const WCHAR* text);
// *out becomes value; E_INVALIDARG for a null out.
template <class T> HRESULT OutValue(const T& value, T* out) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = value;
    return S_OK;
}

// Typed reads; a missing or mistyped value gives its failure and leaves *out.
HRESULT ReadString(RegKeyHandle* key, const WCHAR* name, WCHAR** out);
HRESULT ReadDword(RegKeyHandle* key, const WCHAR* name, uint32_t* out);
HRESULT ReadQword(RegKeyHandle* key, const WCHAR* name, uint64_t* out);
// A binary value as a counted string of its bytes.
HRESULT ReadCounted(RegKeyHandle* key, const WCHAR* name, CountedString* out);
// On success *field (its old text freed) takes the stored text; else it stays.
void ReadStringInto(RegKeyHandle* key, const WCHAR* name, WCHAR** field);
// Writes the value when text is not null, else does nothing.
HRESULT WriteStringIfSet(RegKeyHandle* key, const WCHAR* name, const WCHAR* text);
// A counted string's bytes as a binary value.
HRESULT WriteCounted(RegKeyHandle* key, const WCHAR* name, const WCHAR* counted);

// The connection key: the object's own (opened) or, for the all-zero GUID, a
// new one whose GUID goes to *created.
HRESULT OpenOrCreateConnection(const GUID& connection, RegKeyHandle* key, GUID* created,
                               bool* isNew);
// Opens a saved connection's key; E_NOTFOUND when there is no such connection.
HRESULT OpenSavedConnection(const GUID& connection, RegKeyHandle* key);
// Ends a save that wrote `connection` through *key with result hr: closes the
// key, narrows the hive when a secret went in, and on failure deletes the
// connection and returns hr; on success *saved becomes the connection.
HRESULT FinishSave(RegKeyHandle* key, HRESULT hr, bool secret, const GUID& connection, GUID* saved);
// Narrows the current user's hive file to 0600 (it now holds a secret).
void KeepUserHivePrivate();

// Milliseconds since 1970 as a file time, and back.
uint64_t MsToFileTime(uint64_t milliseconds);

} // namespace webauth
