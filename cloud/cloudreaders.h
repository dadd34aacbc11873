// Cloud answer readers: turn the JSON texts with which the site answers the
// cloud client into the records of cloud/cloudrecords.h (drive items, pages of
// listings with their continuation link, the items shared with the user,
// permissions, users with access, the current user, site users, the error
// object and the drive id).
//
// Member names are matched without regard to letter case, as the JSON item
// does. An absent member is a normal case (the lookup's E_NOTFOUND); a member
// of the wrong kind reads as absent (a string read of a number gives no text),
// except where a reader says otherwise. Every reader either hands out complete
// records, which the caller frees, or nothing: on failure it frees whatever it
// had made.
//
// Statuses: E_INVALIDARG for null required arguments, E_OUTOFMEMORY, the
// parser's E_INVALID_DATA for a body that is not JSON (E_INVALIDARG for an
// empty one), E_NOTFOUND when an answer lacks what a record needs, and
// E_NO_MORE_FILES for a listing page without items.
#pragma once

#include <cstdint>

#include "cloud/cloudrecords.h"
#include "net/jsonitem.h"
#include "runtime/types.h"

// ParseJson, then ReadCloudItem with a full read.
HRESULT ParseCloudItem(const char* body, uint32_t length, CloudItem** item);

// One drive item from its JSON object. The reduced read (search results)
// leaves out the people, the size, the web URL and the sharing data.
// E_NOTFOUND when the object lacks the id, the drive id or drive type, a
// usable path or the shared flag; E_INVALID_NAME for an item with a reserved
// name (CheckReservedName); the date reader's failure for a bad date.
HRESULT ReadCloudItem(iVQJSONItem* json, BOOL reduced, CloudItem** item);

// The items of one listing page ("children", else "value") in answer order,
// without those that carry reserved names, and the link to the next page
// (null when there is none; nextLink itself may be null). E_NO_MORE_FILES,
// count 0 and no link for a page without items.
HRESULT ReadCloudListing(const char* body, uint32_t length, CloudItem*** items, uint32_t* count,
                         WCHAR** nextLink, BOOL reduced);

// The items of a "sharedWithMe" answer, read from each entry's "remoteItem"
// and flagged remote; an entry without "remoteItem" ends the read, one whose
// item cannot be read is left out. The next link is always null.
HRESULT ReadSharedWithMe(const char* body, uint32_t length, CloudItem*** items, uint32_t* count,
                         WCHAR** nextLink, BOOL reduced);

// The permissions granted to users ("value"); sharing links (no "grantedTo")
// are left out. An empty list gives no records and success.
HRESULT ReadCloudPermissions(const char* body, uint32_t length, CloudPermission*** permissions,
                             uint32_t* count);

// The permissions an invitation created, one user each; E_NO_MORE_FILES for
// none.
HRESULT ReadPermissionUsers(iVQJSONItem* json, CloudUser*** users, uint32_t* count);
HRESULT ParsePermissionUsers(const char* body, uint32_t length, CloudUser*** users,
                             uint32_t* count);

// The people invited through sharing links, then the principals with a direct
// role, of a sharing-information answer.
HRESULT ReadSharingInformation(const char* body, uint32_t length, CloudUser*** users,
                               uint32_t* count);

// Fills the caller's record (its earlier texts in the fields filled are
// freed). E_HTTP_403_FORBIDDEN when the answer names no login at all. On
// failure the record's strings are freed and the record cleared.
HRESULT ReadCurrentUser(const char* body, uint32_t length, CloudCurrentUser* user);

// One site user; E_INVALID_DATA when "Email" is absent, not a string or empty.
HRESULT ReadSiteUser(iVQJSONItem* json, CloudSiteUser** user);

// The texts of the value of an error answer's "error" member: a string is
// the code itself; an object gives "code", "message" and "innerError"."code".
// Each out may be null; an absent text is handed out as null.
HRESULT ReadErrorObject(iVQJSONItem* error, WCHAR** code, WCHAR** message, WCHAR** innerCode);

// A copy of the URL cut at the first occurrence of the separator; null (with a
// warning in the trace) when the separator does not occur. Always S_OK for
// non-null arguments.
HRESULT CutUrlBefore(const WCHAR* url, const WCHAR* separator, WCHAR** prefix);

// The drive's "id", which the client keeps as its drive id.
HRESULT ReadDriveId(const char* body, uint32_t length, WCHAR** driveId);
