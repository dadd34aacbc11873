// Property sets kept in a compound file: small tables of typed values, each
// named by a 32-bit ID and optionally by a name, attached to a storage under an
// element whose name spells the set's 16-byte format identifier (FMTID).
//
// A simple set is a stream of that name in the parent storage; a non-simple
// set is a storage of that name (class = the set's CLSID) holding a stream
// "CONTENTS" and one stream "prop%04u" per stream-valued property. "CONTENTS"
// holds one section (all integers little-endian; d user properties, D bytes of
// dictionary; offsets in the pairs are relative to the section at 48):
//
//   0       FE FF, version 0, system id 0x00020005, CLSID, section count 1
//   28      FMTID, section offset 48
//   48      section size (48 to the end of the last value), d + 3 properties
//   56      pairs (ID, offset): 1 codepage, 0x80000000 locale, 0 dictionary,
//           then each user property in table order
//   8d+80   8 zero bytes
//   8d+88   codepage: VT_I2 1200 (UTF-16);  8d+96 locale: VT_UI4 1033
//   8d+104  dictionary: entry count, then per named property its ID, its
//           character count with the terminator and the UTF-16LE name, each
//           entry padded to 4 bytes
//   8d+104+D  the values in table order, each 4-byte aligned: the VARTYPE as
//           32 bits, then VT_I2 (2 bytes + 2 zero), VT_UI4 (4), VT_BLOB (length,
//           bytes), VT_BSTR (length = payload + 4, the counted string's wide
//           payload, 4 zero bytes), VT_STREAM (18, "prop%04u" as 9 UTF-16
//           units with the terminator, 2 zero bytes)
//
// An empty stream is a valid empty set. Every length and count read from a
// stream is checked against the stream's size before it is used.
//
// Nothing here locks: a set and its enumerators are used by one caller at a
// time, like the compound file below them.
#pragma once

#include <cstdint>

#include "storage/cfapi.h"
#include "storage/stginterfaces.h"

constexpr HRESULT E_CF_BUFFER_TOO_SMALL = static_cast<HRESULT>(0x8054007Au);
constexpr HRESULT E_CF_SECTION_COUNT = static_cast<HRESULT>(0x80540104u);

// Set flags.
enum : uint32_t {
    eCFPropSetNonSimple = 0x10, // created as a storage with "CONTENTS"
    eCFPropSetClosing = 0x10000000,
};

// The longest element name a set may have.
constexpr uint32_t CF_PROPSET_MAX_NAME = 30;
// Characters of a name made from an FMTID, without the terminator.
constexpr uint32_t CF_PROPSET_NAME_LENGTH = 27;

// One property of a set's table.
struct CFPropEntry {
    uint32_t id;
    uint32_t offset;     // of the value, from the start of "CONTENTS"
    uint32_t nameLength; // characters without the terminator
    WCHAR* name;         // owned; null for an unnamed property
    uint32_t vartype;    // as read from the value
};

struct CFPropEnumHandle;

struct CFPropSetHandle {
    uint32_t tagHead; // "SPS1"
    uint32_t flags;
    CFStorageHandle* storage; // a non-simple set's storage (owned), or null
    CFStreamHandle* stream;   // "CONTENTS" or the set's own stream (owned)
    FMTID fmtid;
    CLSID clsid;
    uint32_t count;
    CFPropEntry* table;
    CFPropEnumHandle* enumHead; // open enumerators, oldest first
    CFPropEnumHandle* enumTail;
    uint32_t tagTail; // "SPS2"
};

struct CFPropEnumHandle {
    uint32_t tagHead; // "SPE1"
    CFPropEnumHandle* prev;
    CFPropEnumHandle* next;
    uint32_t flags;
    CFPropSetHandle* set;
    uint32_t index;   // of the next property
    uint32_t tagTail; // "SPE2"
};

// One property to read or write. Read: name (or, when null, ID) selects the
// property; data and size give an optional buffer; vartype and size come back.
// Write: vartype, size and data give the value.
struct CFPropDesc {
    const WCHAR* name;
    uint32_t id;
    uint32_t vartype;
    uint32_t size;
    void* data;
};

// One item of an enumeration; the name is a malloc copy (null when unnamed).
struct CFPropStat {
    WCHAR* name;
    uint32_t id;
    uint32_t vartype;
};

// The element name of a set: U+0005 and 26 characters spelling the FMTID's 16
// bytes in base 32 (see propset.cpp), NUL-terminated.
void CFPropSetNameFromFmtid(const FMTID* fmtid, WCHAR name[CF_PROPSET_NAME_LENGTH + 1]);
// The inverse, for a 27-character name starting with U+0005; any other name
// gives the zero FMTID, and decoding stops at a character outside the alphabet.
void CFPropSetFmtidFromName(uint32_t nameLength, const WCHAR* name, FMTID* fmtid);
// Character index & 31 of the alphabet "abcdefghijklmnopqrstuvwxyz012345".
WCHAR CFPropSetAlphabetChar(uint32_t index);

// Creates the element (a storage with "CONTENTS" when flags has
// eCFPropSetNonSimple, else a stream) and opens it as an empty set. clsid may
// be null. Other flag bits go to the engine's create calls.
HRESULT CFPropSetCreate(CFStorageHandle* parent, const FMTID* fmtid, const WCHAR* name,
                        const CLSID* clsid, uint32_t flags, CFPropSetHandle** set);
// Opens an existing set and loads its table; flags go to the engine's opens.
HRESULT CFPropSetOpen(CFStorageHandle* parent, const FMTID* fmtid, const WCHAR* name,
                      uint32_t flags, CFPropSetHandle** set);
// Destroys the element with everything in it.
HRESULT CFPropSetDelete(CFStorageHandle* parent, const FMTID* fmtid, const WCHAR* name);
// Releases the set; while enumerators are open it is only marked closing and
// goes with the last of them.
HRESULT CFPropSetClose(CFPropSetHandle* set);
// S_FALSE when the property is absent or of a type that cannot be read. A
// VT_BSTR value comes with its 4 zero bytes, the last byte read forced to 0.
HRESULT CFPropSetRead(CFPropSetHandle* set, CFPropDesc* desc);
// Replaces the whole content of the set by `count` properties. Named ones get
// the IDs firstNamedId, firstNamedId + 1, ... in order; every ID must lie in
// 2..0x7FFFFFFF. Stream-valued properties need a non-simple set; their side
// streams are written (replacing streams of the same name) before "CONTENTS".
HRESULT CFPropSetWrite(CFPropSetHandle* set, uint32_t count, const CFPropDesc* descs,
                       uint32_t firstNamedId);
// The first property and an enumerator for the rest; E_CF_NO_MORE_ELEMENTS and
// no enumerator for an empty set.
HRESULT CFPropEnumStart(CFPropSetHandle* set, CFPropStat* first, CFPropEnumHandle** enumerator);
HRESULT CFPropEnumNext(CFPropEnumHandle* enumerator, CFPropStat* stat);
HRESULT CFPropEnumRelease(CFPropEnumHandle* enumerator);
// The elements of `parent` that carry set names. names and fmtids are
// optional; the caller frees each name and both arrays with free.
HRESULT CFPropSetList(CFStorageHandle* parent, uint32_t* count, WCHAR*** names, FMTID** fmtids);
