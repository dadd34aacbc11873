// Mandatory-access policy list: the accesses (access files or certificates)
// that administrators require on every new container, named in a list setting
// (MandatoryMembers or MandatoryMembersForVyn; the caller chooses) and each
// pinned by a SHA-256 or SHA-512 digest so that a substituted file is refused.
//
// One list item per access: the name is the file name of the access file or
// certificate, the value a property list such as
//   sha256=9F86...08;recovery=0;sosonly=1;target=...;id=...
// Keys compare ignoring case; the last of a repeated key counts. The item
// names "none" and "GlobalOptions" carry options only (NeverRemoveExisting).
//
// Any bad item empties the whole list: a partial list would let a container be
// made without an access the administrator required.
#pragma once

#include <cstdint>

#include "runtime/strings.h"
#include "runtime/types.h"

struct PropList;

struct MandatoryAccessEntry {
    WCHAR* name;        // the item's name, a plain file name
    uint32_t hashKind;  // 3 SHA-256, 4 SHA-512 (the hash types of HashBufferByType)
    CountedString hash; // the pinned digest, 32 or 64 bytes
    uint32_t flags; // wrapping flags: bit 2 always, bit 0 recovery, bit 1 admin, 0x40 rescue only
    WCHAR* value;   // the item's whole value text
    WCHAR* target;  // value of "target", or NULL
    WCHAR* id;      // value of "id", or NULL
};

// Zero the whole record before the first parse.
struct MandatoryAccessList {
    PropList* reserved; // not touched by the parser; freed by its owner (FreePolicyPropertyList)
    MandatoryAccessEntry** entries;
    uint32_t count;
    uint32_t notEmpty;            // 1 when the policy list had items (even ones giving no entry)
    uint32_t sha1Seen;            // set when an item was pinned with SHA-1; never cleared
    uint32_t neverRemoveExisting; // set by a true "NeverRemoveExisting"; never cleared
};

// Replaces the list's entries by those of the list setting settingIndex. S_OK,
// also for an empty policy list. E_VQ_VQKI_MANDATORY_HASH_MISSING for an item
// without a usable digest (none, not hexadecimal, SHA-1, or a length that does
// not fit its kind); E_INVALID_NAME for an item whose name is not a plain file
// name; E_OUTOFMEMORY; the policy read's failure as it comes. On failure the
// list holds no entry; the three flags keep what was set before the stop.
HRESULT ParseMandatoryAccessPolicy(MandatoryAccessList* list, uint32_t settingIndex);

// Frees every entry and the entries array; entries NULL, count 0. The flags and
// the reserved field stay.
void FreeMandatoryAccessList(MandatoryAccessList* list);
