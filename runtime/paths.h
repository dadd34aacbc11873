// Path names as text: joins, parents, last components, extensions and name
// checks, touching no file system.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/strings.h"
#include "runtime/types.h"

// ===================================================================
// Path names: pure text operations that touch no file system. A path is never
// normalised ("." and "..", repeated separators and letter case stay). The join
// operations trim and insert '/' or '\'; parent, last component and
// PathFileNamePtr know only '/'.
// ===================================================================

// directory without its trailing separators, one separator, name without its
// leading separators. The separator inserted is the first of directory's
// trailing run, else the last of name's leading run, else '/'.
HRESULT PathJoin(const WCHAR* directory, const WCHAR* name, WCHAR** result);
HRESULT MakeChildPath(const WCHAR* directory, const WCHAR* name, WCHAR** result);
HRESULT PathJoinCountedString(const WCHAR* directory, const WCHAR* name, CountedString* result);
// directory, separator, middle trimmed at both ends, the same separator, name.
HRESULT PathJoin3(const WCHAR* directory, const WCHAR* middle, const WCHAR* name, WCHAR** result);
// Narrow strings, always '/', trimming only '/'.
HRESULT PathJoinNarrow(const char* directory, const char* name, char** result);

// The parent: trailing '/' dropped, then the last component and the '/' before
// it, keeping at least one character (/a/b/ -> /a, /a -> /, //a -> /). A path
// without '/' gives itself, the empty path the empty path.
HRESULT PathGetParent(const WCHAR* path, WCHAR** parent);
HRESULT PathGetParentCountedString(const WCHAR* path, CountedString* parent);
// The text after the last '/', one trailing '/' being ignored (a/b/ -> b).
HRESULT PathLastComponent(const WCHAR* path, WCHAR** name);

// Pointers into the caller's string.
// After the last '/', or the path itself.
const WCHAR* PathFileNamePtr(const WCHAR* path);
// Null for a null or empty path; the terminator when the path ends with '/' or
// '\'; else after the last '/' or '\', or the path itself.
const WCHAR* PathFileNamePart(const WCHAR* path);
const char* PathFileNamePartNarrow(const char* path);
// Within the part after the last '/': after its last '.' (a leading dot counts),
// or the terminator when it has none. The Dot form points at the '.' itself.
const WCHAR* PathExtensionPtr(const WCHAR* path);
const WCHAR* PathExtensionDotPtr(const WCHAR* path);

// The path without the extension of its last component (after '/' or '\'),
// followed by newSuffix (which brings its own dot; null only removes). A '.' at
// index 0 of the whole path is no extension dot. E_INVALIDARG for "".
HRESULT PathChangeExtension(const WCHAR* path, const WCHAR* newSuffix, WCHAR** result);

// 1 when equal ignoring case after one trailing '/' is removed from each; the
// empty path equals "/".
int PathEqual(const WCHAR* a, const WCHAR* b);
int PathEqualCountedString(const WCHAR* a, const WCHAR* b);
// 1 when base's components (compared ignoring case, empty ones skipped) are the
// leading components of path; count (optional) receives how many follow.
int PathStartsWithComponents(const WCHAR* path, const WCHAR* base, uint32_t* count,
                             WCHAR separator);

// Windows naming rules: 0, or E_INVALID_NAME for a length of 0 or above 255, a
// final ' ' or '.', a control character or one of " * / : < > ? \ |, or a
// reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, COM and LPT with a
// superscript 1-3), compared ignoring case; "CON.txt" is allowed.
HRESULT ValidateFileName(const WCHAR* name, size_t length);
HRESULT ValidateFileNameCountedString(const WCHAR* name);
// 1 when the last component is an 8.3 name (see the definition); "" gives 1.
int PathIsShortName(const WCHAR* path);
// 1 when path is not null, not empty and begins with neither '~' nor '/'.
int PathIsRelative(const WCHAR* path);
// Replaces " * / : < > ? \ | in place with replacement.
void SanitizeFileName(WCHAR* name, WCHAR replacement);
