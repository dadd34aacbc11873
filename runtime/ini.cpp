/*
 * Wraps GLib's key-file parser behind HRESULT calls on an IniFile, whose GKeyFile must be set by
 * IniFileNew or IniFileLoad before any accessor runs, and which IniFileClose frees. Each accessor
 * converts its wide group, key and value strings to the locale's code set through Prepare, calls
 * one GLib function, and maps any GError through GErrorToStatus. Setters first reject group and
 * key names that GLib would write in a form that reads back differently. IniFileSave serializes
 * the whole key file, writes it, and then restores the permission bits an existing file had.
 * IniFileGetGroups returns a heap array of groups, each with its own heap array of key names.
 */
#include "runtime/ini.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <glib.h>
#include <sys/stat.h>

#include "runtime/checks.h"
#include "runtime/files.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"

namespace {

// Releases the strings that g_key_file_to_data and g_key_file_get_string hand back.
struct GFreeDeleter {
    void operator()(void* block) const { g_free(block); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;

// g_strfreev frees every string of the null-terminated list and then the list itself, as returned
// by g_key_file_get_keys and g_key_file_get_groups.
struct GStrvDeleter {
    void operator()(gchar** list) const { g_strfreev(list); }
};
using GTextList = std::unique_ptr<gchar*, GStrvDeleter>;

// Owns the error a GLib call fills in.
class GErrorHolder {
public:
    GErrorHolder() = default;
    ~GErrorHolder() {
        if (m_error)
            g_error_free(m_error);
    }
    GErrorHolder(const GErrorHolder&) = delete;
    GErrorHolder& operator=(const GErrorHolder&) = delete;

    // GLib needs the pointed-to error to be null on entry, so each holder serves a single GLib
    // call.
    GError** out() { return &m_error; }
    const GError* get() const { return m_error; }
    // Gives false when the call set no error, so callers can test the result without checking for
    // null first.
    bool Is(GQuark domain, int code) const {
        return m_error && m_error->domain == domain && m_error->code == code;
    }

private:
    GError* m_error = nullptr;
};

// Base for GLib errors that have no named status; GErrorToStatus ORs the low 16 bits of the error
// code into it.
constexpr HRESULT kGErrorBase = static_cast<HRESULT>(0x80600000u);

// On failure out is left unchanged, and the caller's holder frees whatever it already held.
HRESULT ToLocale(const WCHAR* text, HeapPtr<char>* out) {
    char* converted = nullptr;
    const HRESULT hr = WideToLocale(text, &converted, nullptr);
    if (FAILED(hr))
        return hr;
    out->reset(converted);
    return S_OK;
}

HRESULT FromLocale(const char* text, WCHAR** out) {
    return LocaleToWide(text, out, nullptr);
}

// C0 control characters and DEL.
bool IsControl(WCHAR c) {
    return c < 0x20 || c == 0x7F;
}

// The names GLib's writer accepts and that read back as the same group: no
// brackets, which would end the header early, and no control characters, of
// which a line break would start a line of the caller's choosing.
bool IsValidGroupName(const WCHAR* name) {
    // An empty name is refused.
    if (!*name)
        return false;
    for (const WCHAR* p = name; *p; ++p) {
        if (*p == L'[' || *p == L']' || IsControl(*p))
            return false;
    }
    return true;
}

// A key name: no '=' (which would move the value), no control characters, no
// space at either end (the reader trims them), and brackets only as a final
// "[locale]" suffix of letters, digits and "-_.@".
bool IsValidKeyName(const WCHAR* name) {
    const WCHAR* p = name;
    while (*p && *p != L'[') {
        if (*p == L'=' || *p == L']' || IsControl(*p))
            return false;
        ++p;
    }
    // p == name catches both an empty key and one that starts with '['; the space tests cover only
    // the part before any "[locale]".
    if (p == name || name[0] == L' ' || p[-1] == L' ')
        return false;
    if (!*p)
        return true;
    const WCHAR* locale = ++p;
    while (*p && *p != L']') {
        const WCHAR c = *p;
        const bool allowed = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                             (c >= L'0' && c <= L'9') || c == L'-' || c == L'_' || c == L'.' ||
                             c == L'@';
        if (!allowed)
            return false;
        ++p;
    }
    // "Name[de_DE]" passes: the locale "de_DE" is non-empty and its ']' is the last character;
    // "Name[]" fails p != locale, and "Name[de]x" fails because p[1] is 'x'.
    return p != locale && *p == L']' && p[1] == 0;
}

// Checks the object and converts a group and an optional key.
HRESULT Prepare(IniFile* ini, const WCHAR* group, const WCHAR* key, bool keyNeeded,
                HeapPtr<char>* groupText, HeapPtr<char>* keyText) {
    // The null checks come before the keyFile check, so a null ini gives E_INVALIDARG instead of
    // being dereferenced.
    if (!ini || !group || (keyNeeded && !key))
        return E_INVALIDARG;
    if (!ini->keyFile)
        return E_NOT_INITIALIZED;
    HRESULT hr = ToLocale(group, groupText);
    if (SUCCEEDED(hr) && keyNeeded)
        hr = ToLocale(key, keyText);
    return hr;
}

HRESULT PrepareForSet(IniFile* ini, const WCHAR* group, const WCHAR* key, HeapPtr<char>* groupText,
                      HeapPtr<char>* keyText) {
    // Names are checked only when both are given; a null group or key falls through to Prepare,
    // which returns E_INVALIDARG.
    if (group && key && (!IsValidGroupName(group) || !IsValidKeyName(key)))
        return E_INVALIDARG;
    return Prepare(ini, group, key, true, groupText, keyText);
}

// Releases the first count entries and then the array; an entry whose keyNames is still null,
// because calloc zeroed it, is handled by IniFileGroupKeysFree.
void FreeGroups(IniGroup* groups, uint32_t count) {
    if (!groups)
        return;
    for (uint32_t i = 0; i < count; ++i) {
        free(groups[i].groupName);
        IniFileGroupKeysFree(&groups[i]);
    }
    free(groups);
}

// The key names of one group as a heap array of heap wide strings.
HRESULT GetKeyNames(GKeyFile* keyFile, const char* group, WCHAR*** names, uint32_t* count) {
    gsize keyCount = 0;
    GErrorHolder error;
    // A null list means the group is missing or GLib failed; the error is mapped and the outputs
    // are not touched.
    GTextList keys(g_key_file_get_keys(keyFile, group, &keyCount, error.out()));
    if (!keys)
        return GErrorToStatus(error.get());
    *names = nullptr;
    *count = 0;
    if (keyCount == 0)
        return S_OK;
    WCHAR** array = static_cast<WCHAR**>(calloc(keyCount, sizeof(WCHAR*)));
    if (!array)
        return E_OUTOFMEMORY;
    for (gsize i = 0; i < keyCount; ++i) {
        const HRESULT hr = FromLocale(keys.get()[i], &array[i]);
        if (FAILED(hr)) {
            // Only the i names converted so far exist; entry i itself was never set.
            for (gsize j = 0; j < i; ++j)
                free(array[j]);
            free(array);
            return hr;
        }
    }
    *names = array;
    *count = static_cast<uint32_t>(keyCount);
    return S_OK;
}

} // namespace

// A null error gives E_FAIL. The G_FILE_ERROR codes listed below get named statuses. Every other
// error, key-file errors included, becomes kGErrorBase with its code in the low 16 bits, so a code
// of 3 gives 0x80600003 whatever its domain, and equal codes from different domains give the same
// status.
HRESULT GErrorToStatus(const GError* error) {
    if (!error)
        return E_FAIL;
    if (error->domain == G_FILE_ERROR) {
        switch (error->code) {
        case G_FILE_ERROR_EXIST:
            return E_FILE_EXISTS;
        case G_FILE_ERROR_ACCES:
        case G_FILE_ERROR_PERM:
            return E_DENIED;
        case G_FILE_ERROR_NAMETOOLONG:
            return E_INVALID_NAME;
        case G_FILE_ERROR_NOENT:
            return E_FILE_NOT_FOUND;
        case G_FILE_ERROR_NXIO:
            return E_BAD_PATHNAME;
        case G_FILE_ERROR_TXTBSY:
            return E_SHARING_VIOLATION;
        case G_FILE_ERROR_NOSPC:
            return E_DISK_FULL;
        case G_FILE_ERROR_INVAL:
            return E_INVALIDARG;
        case G_FILE_ERROR_NOSYS:
            return E_NOTIMPL;
        default:
            break;
        }
    }
    return static_cast<HRESULT>(static_cast<uint32_t>(kGErrorBase) |
                                (static_cast<uint32_t>(error->code) & 0xFFFFu));
}

// Must run on a fresh IniFile before any other call: it clears keyFile without freeing it, so it
// cannot stand in for IniFileClose.
void IniFileInit(IniFile* ini) {
    VQ_RUNTIME_CHECK(ini != nullptr);
    if (ini)
        ini->keyFile = nullptr;
}

void IniFileClose(IniFile* ini) {
    VQ_RUNTIME_CHECK(ini != nullptr);
    if (!ini || !ini->keyFile)
        return;
    g_key_file_free(ini->keyFile);
    ini->keyFile = nullptr;
}

HRESULT IniFileNew(IniFile* ini) {
    VQ_RUNTIME_CHECK(ini != nullptr);
    if (!ini)
        return E_INVALIDARG;
    GKeyFile* keyFile = g_key_file_new();
    if (!keyFile)
        return E_OUTOFMEMORY;
    // The old key file is freed only after the new one exists, so a failure leaves the object as
    // it was.
    IniFileClose(ini);
    ini->keyFile = keyFile;
    return S_OK;
}

HRESULT IniFileLoad(IniFile* ini, const WCHAR* path) {
    VQ_RUNTIME_CHECK(ini != nullptr && path != nullptr);
    if (!ini || !path)
        return E_INVALIDARG;
    HeapPtr<char> native;
    HRESULT hr = ToLocale(path, &native);
    if (FAILED(hr))
        return hr;
    struct stat info;
    // A path that is missing, unreachable or a directory gives E_FILE_NOT_FOUND before GLib is
    // called.
    if (stat(native.get(), &info) != 0 || S_ISDIR(info.st_mode))
        return E_FILE_NOT_FOUND;
    GKeyFile* keyFile = g_key_file_new();
    if (!keyFile)
        return E_OUTOFMEMORY;
    GErrorHolder error;
    // Translated keys are kept as well: without the flag GLib drops the
    // "key[locale]" lines of other languages, and a save would lose them.
    const GKeyFileFlags flags =
        static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
    if (!g_key_file_load_from_file(keyFile, native.get(), flags, error.out())) {
        // On a parse or read failure the new key file is discarded and the loaded one stays in
        // place.
        g_key_file_free(keyFile);
        return GErrorToStatus(error.get());
    }
    IniFileClose(ini);
    ini->keyFile = keyFile;
    return S_OK;
}

HRESULT IniFileSave(IniFile* ini, const WCHAR* path) {
    VQ_RUNTIME_CHECK(ini != nullptr && path != nullptr);
    if (!ini || !path)
        return E_INVALIDARG;
    if (!ini->keyFile)
        return E_NOT_INITIALIZED;
    HeapPtr<char> native;
    HRESULT hr = ToLocale(path, &native);
    if (FAILED(hr))
        return hr;
    gsize length = 0;
    GErrorHolder error;
    // GLib returns the text and its length; null means the text could not be built.
    GText data(g_key_file_to_data(ini->keyFile, &length, error.out()));
    if (!data)
        return GErrorToStatus(error.get());
    // WriteWholeFile takes a 32-bit length.
    if (length > UINT32_MAX)
        return E_FAIL;
    // Zero-initialized; when stat fails, existed is false and the mode is never used.
    struct stat before {};
    const bool existed = stat(native.get(), &before) == 0 && S_ISREG(before.st_mode);
    hr = WriteWholeFile(path, data.get(), static_cast<uint32_t>(length));
    if (FAILED(hr))
        return hr;
    // The new file is made with the default mode; an edited file keeps its own.
    const mode_t keep = before.st_mode & 07777;
    struct stat after;
    // Example: a file at 0600 before the write and 0644 after it is set back to 0600. A chmod
    // failure returns an errno status, even though the new contents are already on disk.
    if (existed && stat(native.get(), &after) == 0 && (after.st_mode & 07777) != keep &&
        chmod(native.get(), keep) != 0)
        return HResultFromErrno(errno);
    return S_OK;
}

HRESULT IniFileGetString(IniFile* ini, const WCHAR* group, const WCHAR* key, WCHAR** value) {
    VQ_RUNTIME_CHECK(ini != nullptr && group != nullptr && key != nullptr && value != nullptr);
    if (!value)
        return E_INVALIDARG;
    HeapPtr<char> groupText, keyText;
    HRESULT hr = Prepare(ini, group, key, true, &groupText, &keyText);
    if (FAILED(hr))
        return hr;
    GErrorHolder error;
    // A missing group or key gives a GLib error, which comes back as a kGErrorBase status.
    GText text(g_key_file_get_string(ini->keyFile, groupText.get(), keyText.get(), error.out()));
    if (!text)
        return GErrorToStatus(error.get());
    return FromLocale(text.get(), value);
}

HRESULT IniFileSetString(IniFile* ini, const WCHAR* group, const WCHAR* key, const WCHAR* value) {
    VQ_RUNTIME_CHECK(ini != nullptr && group != nullptr && key != nullptr && value != nullptr);
    if (!value)
        return E_INVALIDARG;
    HeapPtr<char> groupText, keyText, valueText;
    HRESULT hr = PrepareForSet(ini, group, key, &groupText, &keyText);
    if (SUCCEEDED(hr))
        hr = ToLocale(value, &valueText);
    if (FAILED(hr))
        return hr;
    // GLib escapes the value, and it creates the group and the key when they are absent.
    g_key_file_set_string(ini->keyFile, groupText.get(), keyText.get(), valueText.get());
    return S_OK;
}

HRESULT IniFileGetBool(IniFile* ini, const WCHAR* group, const WCHAR* key, BOOL* flag) {
    VQ_RUNTIME_CHECK(ini != nullptr && group != nullptr && key != nullptr && flag != nullptr);
    if (!flag)
        return E_INVALIDARG;
    HeapPtr<char> groupText, keyText;
    const HRESULT hr = Prepare(ini, group, key, true, &groupText, &keyText);
    if (FAILED(hr))
        return hr;
    GErrorHolder error;
    *flag =
        g_key_file_get_boolean(ini->keyFile, groupText.get(), keyText.get(), error.out()) ? 1 : 0;
    return S_OK;
}

HRESULT IniFileSetBool(IniFile* ini, const WCHAR* group, const WCHAR* key, BOOL flag) {
    VQ_RUNTIME_CHECK(ini != nullptr && group != nullptr && key != nullptr);
    HeapPtr<char> groupText, keyText;
    const HRESULT hr = PrepareForSet(ini, group, key, &groupText, &keyText);
    if (FAILED(hr))
        return hr;
    g_key_file_set_boolean(ini->keyFile, groupText.get(), keyText.get(), flag ? TRUE : FALSE);
    return S_OK;
}

HRESULT IniFileHasGroup(IniFile* ini, const WCHAR* group, BOOL* flag) {
    VQ_RUNTIME_CHECK(ini != nullptr && group != nullptr && flag != nullptr);
    if (!flag)
        return E_INVALIDARG;
    HeapPtr<char> groupText;
    const HRESULT hr = Prepare(ini, group, nullptr, false, &groupText, nullptr);
    if (FAILED(hr))
        return hr;
    *flag = g_key_file_has_group(ini->keyFile, groupText.get()) ? 1 : 0;
    return S_OK;
}

HRESULT IniFileHasKey(IniFile* ini, const WCHAR* group, const WCHAR* key, BOOL* flag) {
    VQ_RUNTIME_CHECK(ini != nullptr && group != nullptr && key != nullptr && flag != nullptr);
    if (!flag)
        return E_INVALIDARG;
    HeapPtr<char> groupText, keyText;
    const HRESULT hr = Prepare(ini, group, key, true, &groupText, &keyText);
    if (FAILED(hr))
        return hr;
    GErrorHolder error;
    *flag = g_key_file_has_key(ini->keyFile, groupText.get(), keyText.get(), error.out()) ? 1 : 0;
    return S_OK;
}

HRESULT IniFileRemoveGroup(IniFile* ini, const WCHAR* group) {
    VQ_RUNTIME_CHECK(ini != nullptr && group != nullptr);
    HeapPtr<char> groupText;
    const HRESULT hr = Prepare(ini, group, nullptr, false, &groupText, nullptr);
    if (FAILED(hr))
        return hr;
    GErrorHolder error;
    // Removing a group that is not there counts as success, so repeated removal is harmless.
    if (!g_key_file_remove_group(ini->keyFile, groupText.get(), error.out()) &&
        !error.Is(G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND))
        return GErrorToStatus(error.get());
    return S_OK;
}

HRESULT IniFileRemoveKey(IniFile* ini, const WCHAR* group, const WCHAR* key) {
    VQ_RUNTIME_CHECK(ini != nullptr && group != nullptr && key != nullptr);
    HeapPtr<char> groupText, keyText;
    const HRESULT hr = Prepare(ini, group, key, true, &groupText, &keyText);
    if (FAILED(hr))
        return hr;
    GErrorHolder error;
    // A missing group or a missing key both count as success.
    if (!g_key_file_remove_key(ini->keyFile, groupText.get(), keyText.get(), error.out()) &&
        !error.Is(G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND) &&
        !error.Is(G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND))
        return GErrorToStatus(error.get());
    return S_OK;
}

HRESULT IniFileGetGroups(IniFile* ini, IniGroup** groups, uint32_t* count) {
    VQ_RUNTIME_CHECK(ini != nullptr && groups != nullptr && count != nullptr);
    if (!ini || !groups || !count)
        return E_INVALIDARG;
    if (!ini->keyFile)
        return E_NOT_INITIALIZED;
    gsize groupCount = 0;
    GTextList names(g_key_file_get_groups(ini->keyFile, &groupCount));
    if (!names)
        return E_OUTOFMEMORY;
    // No groups gives a null array and a zero count, not an empty allocation.
    if (groupCount == 0) {
        *groups = nullptr;
        *count = 0;
        return S_OK;
    }
    // Zeroed, so a half-filled entry can still be released by FreeGroups.
    IniGroup* list = static_cast<IniGroup*>(calloc(groupCount, sizeof(IniGroup)));
    if (!list)
        return E_OUTOFMEMORY;
    for (gsize i = 0; i < groupCount; ++i) {
        HRESULT hr = FromLocale(names.get()[i], &list[i].groupName);
        if (SUCCEEDED(hr))
            hr = GetKeyNames(ini->keyFile, names.get()[i], &list[i].keyNames, &list[i].keyCount);
        if (FAILED(hr)) {
            // i + 1 includes entry i, whose groupName may already be set when GetKeyNames failed.
            FreeGroups(list, static_cast<uint32_t>(i + 1));
            return hr;
        }
    }
    *groups = list;
    *count = static_cast<uint32_t>(groupCount);
    return S_OK;
}

// Frees only the key names and their array, not groupName or the IniGroup itself. Both fields are
// reset afterwards, so a second call does nothing.
void IniFileGroupKeysFree(IniGroup* group) {
    VQ_RUNTIME_CHECK(group != nullptr);
    if (!group)
        return;
    if (group->keyNames) {
        for (uint32_t i = 0; i < group->keyCount; ++i)
            free(group->keyNames[i]);
        free(group->keyNames);
    }
    group->keyNames = nullptr;
    group->keyCount = 0;
}
