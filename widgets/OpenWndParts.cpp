// The prompt's access tests, its remembered accesses and its clock.
#include "widgets/internal/OpenWndParts.h"

#include <atomic>
#include <cstdlib>

#include "config/registry.h"
#include "runtime/status.h"
#include "runtime/strings.h"

namespace openwnd {

namespace {

// The registry key, under the user's product root, that holds one sub-key per access; each sub-key
// is named after the access id formatted as a GUID and keeps at most one value per last-used kind.
constexpr WCHAR kLastKas[] = L"LastKas";

// Maps a last-used kind to its registry value name. Any other kind, kLastKasAny included, gives
// null, which WriteLastKas and DeleteLastKas turn into E_INVALIDARG.
const WCHAR* ValueName(uint32_t kind) {
    switch (kind) {
    case kLastKasLogin:
        return L"Password";
    case kLastKasKeyFile:
        return L"KeyFile";
    case kLastKasCard:
        return L"Card";
    default:
        return nullptr;
    }
}

// Closes its handle when it leaves scope, so every early return in the functions below releases
// the registry keys it opened. Copying is deleted so that one handle is never closed twice.
struct Key {
    RegKeyHandle handle = 0;
    Key() = default;
    Key(const Key&) = delete;
    ~Key() { RegKeyClose(&handle); }
};

// The access's sub-key of "LastKas", opened or created.
HRESULT OpenAccessKey(const uint8_t id[16], bool create, DWORD access, Key* key) {
    GUID guid;
    memcpy(&guid, id, sizeof guid);
    WCHAR name[40];
    // A zero length from FormatGuid means the id could not be written into the 40-character
    // buffer.
    if (FormatGuid(guid, name, sizeof name / sizeof name[0]) == 0)
        return E_UNEXPECTED;
    // The parent "LastKas" key is closed on return. Only the sub-key handle in `key` stays open,
    // for the caller's Key to close.
    Key lastKas;
    HRESULT hr = create ? RegKeyCreate(&lastKas.handle, kRegRootUserProduct, kLastKas, access)
                        : RegKeyOpen(&lastKas.handle, kRegRootUserProduct, kLastKas, access);
    if (FAILED(hr))
        return hr;
    return create ? RegKeyCreateIn(&key->handle, &lastKas.handle, name, access)
                  : RegKeyOpenIn(&key->handle, &lastKas.handle, name, access);
}

// Atomic, so a test may swap the function while another thread reads it in Interval.
std::atomic<IntervalFunction> g_interval{nullptr};

} // namespace

uint32_t AccessFlags(const VQCA_AccessInfo& access) {
    return static_cast<uint32_t>(access.wrappingValue);
}

// An example with options 0x400: a recovery access passes unless it also carries the administrator
// flag, which needs 0x100 as well (0x500). An access with neither flag needs the plain bit 0x200.
// Helpdesk-only accesses never pass, and special ones pass only with keepSpecial.
bool IsAccessUsable(const VQCA_AccessInfo& access, uint32_t options, bool keepSpecial) {
    const uint32_t flags = AccessFlags(access);
    if ((flags & kAccessHelpdeskOnly) != 0 || ((flags & kAccessSpecial) != 0 && !keepSpecial))
        return false;
    if ((flags & kAccessRecovery) != 0) {
        if ((options & 0x400) == 0)
            return false;
        return (flags & kAccessAdministrator) == 0 || (options & 0x100) != 0;
    }
    if ((flags & kAccessAdministrator) != 0)
        return (options & 0x100) != 0;
    return (options & 0x200) != 0;
}

// Stricter than IsAccessUsable: only password and certificate kinds are shown, special accesses
// never are, recovery needs both 0x400 and 0x1000, and mandatory needs 0x8000.
bool IsAccessShown(const VQCA_AccessInfo& access, uint32_t options) {
    if (access.kind != kAccessKindPassword && access.kind != kAccessKindCertificate)
        return false;
    const uint32_t flags = AccessFlags(access);
    if ((flags & kAccessSpecial) != 0)
        return false;
    if ((flags & kAccessRecovery) != 0 && (options & 0x1400) != 0x1400)
        return false;
    if ((flags & kAccessMandatory) != 0 && (options & 0x8000) == 0)
        return false;
    if ((flags & (kAccessRecovery | kAccessAdministrator)) == kAccessAdministrator &&
        (options & 0x100) == 0)
        return false;
    if ((flags & (kAccessRecovery | kAccessAdministrator)) == 0 && (options & 0x200) == 0)
        return false;
    return true;
}

HRESULT ReadLastKas(const uint8_t id[16], uint32_t kind, uint32_t* found, WCHAR** value) {
    if (id == nullptr || found == nullptr || value == nullptr)
        return E_INVALIDARG;
    *value = nullptr;
    *found = kLastKasAny;
    Key key;
    HRESULT hr = OpenAccessKey(id, false, kRegRead, &key);
    if (FAILED(hr))
        return hr;
    // The card is looked up before the key file and the login. With kLastKasAny the first value
    // that exists wins. A missing value moves on to the next kind, and any other error ends the
    // search with that error.
    for (uint32_t candidate : {kLastKasCard, kLastKasKeyFile, kLastKasLogin}) {
        if (kind != kLastKasAny && kind != candidate)
            continue;
        WCHAR* text = nullptr;
        DWORD type = 0;
        hr = RegValueGetString(&key.handle, ValueName(candidate), &text, &type);
        if (SUCCEEDED(hr)) {
            *found = candidate;
            *value = text;
            return S_OK;
        }
        if (hr != E_FILE_NOT_FOUND)
            return hr;
    }
    return E_FILE_NOT_FOUND;
}

HRESULT WriteLastKas(const uint8_t id[16], uint32_t kind, const WCHAR* value) {
    const WCHAR* name = ValueName(kind);
    if (id == nullptr || name == nullptr || value == nullptr)
        return E_INVALIDARG;
    Key key;
    // Opened with create, so the first write also creates "LastKas" and the access's sub-key.
    HRESULT hr = OpenAccessKey(id, true, kRegWrite, &key);
    if (FAILED(hr))
        return hr;
    return RegValueSetString(&key.handle, name, value);
}

HRESULT DeleteLastKas(const uint8_t id[16], uint32_t kind) {
    const WCHAR* name = ValueName(kind);
    if (id == nullptr || name == nullptr)
        return E_INVALIDARG;
    Key key;
    // Deleting a value needs the right to set values.
    HRESULT hr = OpenAccessKey(id, false, kRegRead | kRegSetValue, &key);
    if (FAILED(hr))
        return hr;
    hr = RegKeyDeleteValue(&key.handle, name);
    // A value that is already absent counts as deleted. A missing access key still fails, at the
    // open above.
    return hr == E_FILE_NOT_FOUND ? S_OK : hr;
}

void SetIntervalFunctionForTesting(IntervalFunction function) {
    g_interval = function;
}

uint32_t Interval(uint32_t ms) {
    IntervalFunction function = g_interval;
    return function != nullptr ? function(ms) : ms;
}

} // namespace openwnd
