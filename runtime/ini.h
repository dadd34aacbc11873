// INI files: named groups in square brackets with one "key=value" line each,
// read, edited and written through GLib's key files with wide-string arguments
// and status codes. The key file holds its texts in the locale's code set.
// Comments ("#" lines) survive a load and save; a save replaces the file
// atomically (a new file beside it renamed over it), so a crash or a full disk
// leaves the old file whole.
//
// An IniFile object is for one thread at a time. Every text handed out is a
// heap copy that the caller frees with free.
#pragma once

#include <cstdint>

#include "runtime/types.h"

typedef struct _GKeyFile GKeyFile;
typedef struct _GError GError;

// The loaded key file, or none (NULL) after IniFileInit and IniFileClose.
struct IniFile {
    GKeyFile* keyFile;
};

// One entry of IniFileGetGroups: the group's name and its key names in file order.
struct IniGroup {
    WCHAR* groupName;
    WCHAR** keyNames;
    uint32_t keyCount;
};

void IniFileInit(IniFile* ini);
void IniFileClose(IniFile* ini);
// Replaces any key file by a new empty one.
HRESULT IniFileNew(IniFile* ini);
// E_FILE_NOT_FOUND unless path names an existing file that is not a directory.
// On success the key file is replaced by the file's contents, comments and
// translated keys ("Name[de]") kept; on failure the old key file stays.
HRESULT IniFileLoad(IniFile* ini, const WCHAR* path);
// Writes the whole key file to path. An existing file is replaced and keeps
// its permission bits.
HRESULT IniFileSave(IniFile* ini, const WCHAR* path);

// Operations on the loaded key file: E_NOT_INITIALIZED when none is loaded.
// A missing group gives GErrorToStatus of GLib's "group not found" (0x80600004),
// a missing key that of "key not found" (0x80600003).
HRESULT IniFileGetString(IniFile* ini, const WCHAR* group, const WCHAR* key, WCHAR** value);
// Sets or adds the key and its group. A group name must be non-empty without
// '[', ']' or control characters; a key name non-empty without '=', '[', ']'
// (except a trailing "[locale]"), control characters, or leading and trailing
// spaces: E_INVALIDARG otherwise, since such names would change the file's
// lines. Values may hold anything; line breaks are escaped.
HRESULT IniFileSetString(IniFile* ini, const WCHAR* group, const WCHAR* key, const WCHAR* value);
// GLib's reading of "true"/"false" (and "1"/"0"); a missing group or key or a
// value that is no boolean gives 0 and S_OK.
HRESULT IniFileGetBool(IniFile* ini, const WCHAR* group, const WCHAR* key, BOOL* flag);
// Writes "true" or "false".
HRESULT IniFileSetBool(IniFile* ini, const WCHAR* group, const WCHAR* key, BOOL flag);
HRESULT IniFileHasGroup(IniFile* ini, const WCHAR* group, BOOL* flag);
// 0 when the key or its group is missing.
HRESULT IniFileHasKey(IniFile* ini, const WCHAR* group, const WCHAR* key, BOOL* flag);
// A missing group or key is no failure.
HRESULT IniFileRemoveGroup(IniFile* ini, const WCHAR* group);
HRESULT IniFileRemoveKey(IniFile* ini, const WCHAR* group, const WCHAR* key);
// Every group in file order with its key names in file order. The caller frees
// each entry's groupName with free and its keys with IniFileGroupKeysFree, then
// the array with free. No groups give NULL and 0.
HRESULT IniFileGetGroups(IniFile* ini, IniGroup** groups, uint32_t* count);
// Frees the entry's key names and their array and sets keyCount to 0; the group
// name is left alone.
void IniFileGroupKeysFree(IniGroup* group);

// GLib file errors as the matching system statuses (exists, access denied,
// name too long, no such file, no such device or address, text file busy, no
// space, invalid argument, not permitted, not implemented); every other error
// of any domain as 0x80600000 plus the low 16 bits of its code. NULL gives E_FAIL.
HRESULT GErrorToStatus(const GError* error);
