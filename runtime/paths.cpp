// Path names as text: joins, parents, components, extensions, comparisons and
// the Windows naming rules.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "runtime/checks.h"
#include "runtime/internal/filesimpl.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/strings.h"

using namespace files_impl;

namespace {

// Both '/' and '\' count as separators here; the parent, last-component and PathFileNamePtr code
// below looks only for '/'.
bool IsSeparator(WCHAR c) {
    return c == L'/' || c == L'\\';
}

// The parts of a join: the directory's kept length, where the name's kept text
// starts, and the separator to put between them.
struct JoinParts {
    size_t directoryLength;
    const WCHAR* name;
    WCHAR separator;
};

// The separator starts as '/' and is then overwritten first by the name's leading run and then by
// the directory's trailing run. A separator on the directory side therefore always wins: for "a\/"
// and "/b" the directory run is scanned '/', then '\', giving "a\b".
JoinParts SplitJoin(const WCHAR* directory, const WCHAR* name) {
    JoinParts parts{wcslen(directory), name, L'/'};
    // Each leading separator of the name overwrites the choice, so the last of that run is kept,
    // and parts.name ends on the first character that is not a separator.
    while (IsSeparator(*parts.name))
        parts.separator = *parts.name++;
    // Scanning the directory's trailing run from the end leaves its first
    // character as the separator, over anything the name brought.
    while (parts.directoryLength > 0 && IsSeparator(directory[parts.directoryLength - 1]))
        parts.separator = directory[--parts.directoryLength];
    return parts;
}

// The characters of the joined text, without the terminator.
size_t JoinLength(const WCHAR* directory, const WCHAR* name) {
    const JoinParts parts = SplitJoin(directory, name);
    // The 1 is the separator, which is always written, even when either side is empty or only
    // separators: "/" and "" gives "/", and "" and "b" gives "/b".
    return parts.directoryLength + 1 + wcslen(parts.name);
}

// Writes the joined text into a buffer of at least JoinLength + 1 characters.
void JoinInto(const WCHAR* directory, const WCHAR* name, WCHAR* out) {
    // The split is recomputed from the same inputs, so the text written matches the length
    // JoinLength gave for the buffer.
    const JoinParts parts = SplitJoin(directory, name);
    const size_t nameLength = wcslen(parts.name);
    wmemcpy(out, directory, parts.directoryLength);
    out[parts.directoryLength] = parts.separator;
    wmemcpy(out + parts.directoryLength + 1, parts.name, nameLength);
    out[parts.directoryLength + 1 + nameLength] = 0;
}

// The count excludes the terminator, which this adds; callers pass the visible length.
WCHAR* AllocWide(size_t characters) {
    return static_cast<WCHAR*>(malloc((characters + 1) * sizeof(WCHAR)));
}

// The source need not end at `length`; the copy is terminated here. On failure *out is left
// untouched.
HRESULT CopyPrefix(const WCHAR* text, size_t length, WCHAR** out) {
    WCHAR* copy = AllocWide(length);
    if (!copy)
        return E_OUTOFMEMORY;
    wmemcpy(copy, text, length);
    copy[length] = 0;
    *out = copy;
    return S_OK;
}

// The length of the parent of the `length` characters at path: trailing '/'
// characters go, then the last component and the '/' characters before it, but
// one character always stays. A name that is left without any '/' once its
// trailing ones are gone is its own parent ("a/" gives "a").
size_t ParentLength(const WCHAR* path, size_t length) {
    if (length == 0)
        return 0;
    size_t end = length;
    // `end > 1` keeps the first character, so "///" trims to "/" and never to empty.
    while (end > 1 && path[end - 1] == L'/')
        --end;
    size_t slash = end;
    while (slash > 0 && path[slash - 1] != L'/')
        --slash;
    // No '/' remains before the last component, so the trimmed name is its own parent: "a/" gives
    // end 1, "a".
    if (slash == 0)
        return end;
    size_t kept = slash - 1; // the '/' before the last component
    while (kept > 0 && path[kept - 1] == L'/')
        --kept;
    // Only '/' characters precede the '/' at kept, so the root stays: "//a" reaches kept 0 and
    // gives 1, "/". "/a/b/" trims to "/a/b", finds slash 3, keeps 2, giving "/a".
    return kept == 0 ? 1 : kept;
}

// Only one trailing '/' is dropped, so "a//" still differs from "a". "/" trims to empty and so
// equals "".
size_t TrimmedForCompare(const WCHAR* path, size_t length) {
    return length > 0 && path[length - 1] == L'/' ? length - 1 : length;
}

bool EqualNoCase(const WCHAR* a, size_t aLength, const WCHAR* b, size_t bLength) {
    const size_t n = TrimmedForCompare(a, aLength);
    // The trimmed lengths must agree first; wcsncasecmp then compares exactly those n characters.
    return n == TrimmedForCompare(b, bLength) && wcsncasecmp(a, b, n) == 0;
}

// Code 0 is caught by `c < 32` before wcschr, which would otherwise match the terminator.
bool IsForbiddenNameChar(WCHAR c) {
    return c < 32 || wcschr(L"\"*/:<>?\\|", c) != nullptr;
}

// Compares exactly `length` characters after CaseFoldChar, so `reserved` must have at least that
// many.
bool EqualsFolded(const WCHAR* name, const WCHAR* reserved, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (CaseFoldChar(name[i]) != CaseFoldChar(reserved[i]))
            return false;
    return true;
}

bool IsReservedDeviceName(const WCHAR* name, size_t length) {
    static const WCHAR* const kThree[] = {L"CON", L"PRN", L"AUX", L"NUL"};
    static const WCHAR* const kFour[] = {
        L"COM1",      L"COM2",      L"COM3",      L"COM4",      L"COM5",      L"COM6",
        L"COM7",      L"COM8",      L"COM9",      L"LPT1",      L"LPT2",      L"LPT3",
        L"LPT4",      L"LPT5",      L"LPT6",      L"LPT7",      L"LPT8",      L"LPT9",
        L"COM\u00B9", L"COM\u00B2", L"COM\u00B3", L"LPT\u00B9", L"LPT\u00B2", L"LPT\u00B3"};
    // Only names of exactly 3 or 4 characters can match, so "CON.txt" or "COM10" pass this test.
    if (length == 3) {
        for (const WCHAR* reserved : kThree)
            if (EqualsFolded(name, reserved, 3))
                return true;
    } else if (length == 4) {
        for (const WCHAR* reserved : kFour)
            if (EqualsFolded(name, reserved, 4))
                return true;
    }
    return false;
}

} // namespace

// ---- Joining ----

HRESULT PathJoin(const WCHAR* directory, const WCHAR* name, WCHAR** result) {
    VQ_RUNTIME_CHECK(directory != nullptr && name != nullptr && result != nullptr);
    if (!directory || !name || !result)
        return E_INVALIDARG;
    // PathJoin, PathJoinCountedString and the helpers share one split, so the size and the text
    // agree.
    WCHAR* out = AllocWide(JoinLength(directory, name));
    if (!out)
        return E_OUTOFMEMORY;
    JoinInto(directory, name, out);
    *result = out;
    return S_OK;
}

// Behaves exactly as PathJoin.
HRESULT MakeChildPath(const WCHAR* directory, const WCHAR* name, WCHAR** result) {
    return PathJoin(directory, name, result);
}

HRESULT PathJoinCountedString(const WCHAR* directory, const WCHAR* name, CountedString* result) {
    VQ_RUNTIME_CHECK(directory != nullptr && name != nullptr && result != nullptr);
    if (!directory || !name || !result)
        return E_INVALIDARG;
    const size_t length = JoinLength(directory, name);
    CountedString out = CountedStringAllocLen(nullptr, length);
    if (!out)
        return E_OUTOFMEMORY;
    // JoinInto fills the counted string in place, its terminator included.
    JoinInto(directory, name, out);
    *result = out;
    return S_OK;
}

HRESULT PathJoin3(const WCHAR* directory, const WCHAR* middle, const WCHAR* name, WCHAR** result) {
    VQ_RUNTIME_CHECK(directory != nullptr && middle != nullptr && name != nullptr);
    if (!directory || !middle || !name || !result)
        return E_INVALIDARG;
    // SplitJoin supplies the directory's kept length, the separator and where middle starts;
    // middle's trailing separators are trimmed next. The separator is never taken from name. "a/",
    // "\m/", "n" gives "a/m/n", and an empty middle gives "a//n".
    const JoinParts first = SplitJoin(directory, middle);
    size_t middleLength = wcslen(first.name);
    while (middleLength > 0 && IsSeparator(first.name[middleLength - 1]))
        --middleLength;
    while (IsSeparator(*name))
        ++name;
    const size_t nameLength = wcslen(name);
    const size_t total = first.directoryLength + 1 + middleLength + 1 + nameLength;
    WCHAR* out = AllocWide(total);
    if (!out)
        return E_OUTOFMEMORY;
    // wmemcpy returns its destination, so adding the count gives the next write position.
    WCHAR* p = wmemcpy(out, directory, first.directoryLength) + first.directoryLength;
    *p++ = first.separator;
    p = wmemcpy(p, first.name, middleLength) + middleLength;
    *p++ = first.separator;
    p = wmemcpy(p, name, nameLength) + nameLength;
    *p = 0;
    *result = out;
    return S_OK;
}

HRESULT PathJoinNarrow(const char* directory, const char* name, char** result) {
    VQ_RUNTIME_CHECK(directory != nullptr && name != nullptr && result != nullptr);
    if (!directory || !name || !result)
        return E_INVALIDARG;
    size_t directoryLength = strlen(directory);
    while (directoryLength > 0 && directory[directoryLength - 1] == '/')
        --directoryLength;
    while (*name == '/')
        ++name;
    const size_t nameLength = strlen(name);
    // Adds two bytes: one for the '/' always inserted and one for the terminator.
    char* out = static_cast<char*>(malloc(directoryLength + nameLength + 2));
    if (!out)
        return E_OUTOFMEMORY;
    memcpy(out, directory, directoryLength);
    out[directoryLength] = '/';
    // nameLength + 1 copies the name's terminator as well.
    memcpy(out + directoryLength + 1, name, nameLength + 1);
    *result = out;
    return S_OK;
}

// ---- Taking paths apart ----

HRESULT PathGetParent(const WCHAR* path, WCHAR** parent) {
    VQ_RUNTIME_CHECK(path != nullptr && parent != nullptr);
    if (!path || !parent)
        return E_INVALIDARG;
    // The parent is a prefix of path, so its length alone fixes the copy.
    return CopyPrefix(path, ParentLength(path, wcslen(path)), parent);
}

HRESULT PathGetParentCountedString(const WCHAR* path, CountedString* parent) {
    VQ_RUNTIME_CHECK(parent != nullptr);
    if (!parent)
        return E_INVALIDARG;
    const size_t length = CountedStringLen(path);
    // As in PathGetParent, only the prefix length is computed here.
    CountedString out = CountedStringAllocLen(path, ParentLength(path, length));
    if (!out)
        return E_OUTOFMEMORY;
    *parent = out;
    return S_OK;
}

HRESULT PathLastComponent(const WCHAR* path, WCHAR** name) {
    VQ_RUNTIME_CHECK(path != nullptr && name != nullptr);
    if (!path || !name)
        return E_INVALIDARG;
    size_t end = wcslen(path);
    // Only one trailing '/' is ignored: "a//" and "/" both give "".
    if (end > 0 && path[end - 1] == L'/')
        --end;
    size_t start = end;
    while (start > 0 && path[start - 1] != L'/')
        --start;
    return CopyPrefix(path + start, end - start, name);
}

const WCHAR* PathFileNamePtr(const WCHAR* path) {
    if (!path)
        return nullptr;
    const WCHAR* slash = wcsrchr(path, L'/');
    // For a path ending in '/', this points at the terminator.
    return slash ? slash + 1 : path;
}

const WCHAR* PathFileNamePart(const WCHAR* path) {
    if (!path || !*path)
        return nullptr;
    const WCHAR* part = path;
    // The last separator of either kind wins. A path ending in one gives a pointer to its
    // terminator.
    for (const WCHAR* p = path; *p; ++p)
        if (IsSeparator(*p))
            part = p + 1;
    return part;
}

const char* PathFileNamePartNarrow(const char* path) {
    if (!path || !*path)
        return nullptr;
    const char* part = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            part = p + 1;
    return part;
}

const WCHAR* PathExtensionDotPtr(const WCHAR* path) {
    if (!path)
        return nullptr;
    const WCHAR* name = PathFileNamePtr(path);
    const WCHAR* dot = wcsrchr(name, L'.');
    // Only the last component is searched, so "d.x/file" has no extension. A leading dot counts:
    // ".bashrc" points at index 0 of the name.
    return dot ? dot : name + wcslen(name);
}

const WCHAR* PathExtensionPtr(const WCHAR* path) {
    const WCHAR* dot = PathExtensionDotPtr(path);
    // With no dot, the terminator is returned unchanged; otherwise the '.' is skipped.
    return dot && *dot ? dot + 1 : dot;
}

HRESULT PathChangeExtension(const WCHAR* path, const WCHAR* newSuffix, WCHAR** result) {
    VQ_RUNTIME_CHECK(path != nullptr && result != nullptr);
    // The empty path is refused because the loop below starts at length - 1.
    if (!path || !*path || !result)
        return E_INVALIDARG;
    const size_t length = wcslen(path);
    size_t kept = length;
    // The loop stops before index 0, so a leading dot in the whole path is kept. It also stops at
    // a separator, so "d.x/file" with ".txt" gives "d.x/file.txt", while "a.tar.gz" gives
    // "a.tar.txt".
    for (size_t k = length - 1; k > 0; --k) {
        if (path[k] == L'.') {
            kept = k;
            break;
        }
        if (IsSeparator(path[k]))
            break;
    }
    const size_t suffixLength = newSuffix ? wcslen(newSuffix) : 0;
    WCHAR* out = AllocWide(kept + suffixLength);
    if (!out)
        return E_OUTOFMEMORY;
    wmemcpy(out, path, kept);
    // A null suffix copies nothing, which only removes the extension.
    wmemcpy(out + kept, newSuffix ? newSuffix : L"", suffixLength);
    out[kept + suffixLength] = 0;
    *result = out;
    return S_OK;
}

// ---- Comparing ----

int PathEqual(const WCHAR* a, const WCHAR* b) {
    // A null on either side gives 0, even when both are null.
    if (!a || !b)
        return 0;
    return EqualNoCase(a, wcslen(a), b, wcslen(b)) ? 1 : 0;
}

int PathEqualCountedString(const WCHAR* a, const WCHAR* b) {
    // Null is compared as empty text, so it equals "" and "/".
    return EqualNoCase(a ? a : L"", CountedStringLen(a), b ? b : L"", CountedStringLen(b)) ? 1 : 0;
}

int PathStartsWithComponents(const WCHAR* path, const WCHAR* base, uint32_t* count,
                             WCHAR separator) {
    if (!path || !base)
        return 0;
    // Walk both texts component by component; empty components (repeated or
    // leading separators) are skipped on both sides.
    const WCHAR* p = path;
    const WCHAR* b = base;
    for (;;) {
        while (*b == separator)
            ++b;
        while (*p == separator)
            ++p;
        // A base that is empty or only separators matches any path, and count then receives all of
        // path's components.
        if (!*b)
            break;
        const WCHAR* bEnd = b;
        while (*bEnd && *bEnd != separator)
            ++bEnd;
        const WCHAR* pEnd = p;
        while (*pEnd && *pEnd != separator)
            ++pEnd;
        // Components must have the same length, so base "ab" does not match "abc". Path "/A/b/c"
        // with base "a" matches, and count gets 2.
        if (bEnd - b != pEnd - p || wcsncasecmp(b, p, static_cast<size_t>(bEnd - b)) != 0)
            return 0;
        b = bEnd;
        p = pEnd;
    }
    if (count) {
        uint32_t rest = 0;
        while (*p) {
            while (*p == separator)
                ++p;
            if (!*p)
                break;
            ++rest;
            while (*p && *p != separator)
                ++p;
        }
        *count = rest;
    }
    return 1;
}

// ---- Name checks ----

HRESULT ValidateFileName(const WCHAR* name, size_t length) {
    // The length is checked first, so name[length - 1] below is in range.
    if (!name || length == 0 || length > 255)
        return E_INVALID_NAME;
    if (name[length - 1] == L' ' || name[length - 1] == L'.')
        return E_INVALID_NAME;
    for (size_t i = 0; i < length; ++i)
        if (IsForbiddenNameChar(name[i]))
            return E_INVALID_NAME;
    // The reserved-name test runs last and compares the whole name only.
    return IsReservedDeviceName(name, length) ? E_INVALID_NAME : S_OK;
}

HRESULT ValidateFileNameCountedString(const WCHAR* name) {
    return ValidateFileName(name, CountedStringLen(name));
}

int PathIsShortName(const WCHAR* path) {
    if (!path)
        return 0;
    const WCHAR* name = PathFileNamePtr(path);
    const size_t length = wcslen(name);
    const WCHAR* firstDot = wcschr(name, L'.');
    // No dot: up to 8 characters. "" gives 1.
    if (!firstDot)
        return length <= 8 ? 1 : 0;
    // A name that is a dot and one to three characters, such as ".abc", counts as short.
    if (firstDot == name && length >= 2 && length <= 4)
        return 1;
    if (wcsrchr(name, L'.') != firstDot)
        return 0;
    const size_t before = static_cast<size_t>(firstDot - name);
    // One dot: up to 8 characters before it and up to 3 after. "readme.txt" gives 1, "a.b.c" was
    // refused above.
    return before <= 8 && length - before - 1 <= 3 ? 1 : 0;
}

int PathIsRelative(const WCHAR* path) {
    // Only '~' and '/' make a path absolute here, so "\x" and "C:x" count as relative.
    return path && *path && *path != L'~' && *path != L'/' ? 1 : 0;
}

void SanitizeFileName(WCHAR* name, WCHAR replacement) {
    if (!name)
        return;
    for (WCHAR* p = name; *p; ++p)
        if (wcschr(L"\"*/:<>?\\|", *p))
            *p = replacement;
}
