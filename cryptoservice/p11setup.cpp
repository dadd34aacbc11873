// The crypto service's PKCS #11 set-up: the configured libraries, the
// collection built from them, the token descriptions and the PIN login.
#include "cryptoservice/internal/p11setup.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "crypto/memory.h"
#include "cryptoservice/internal/vqca.h"
#include "runtime/checks.h"
#include "runtime/strings.h"
#include "runtime/sysconf.h"
#include "runtime/textformats.h"
#include "runtime/trace.h"

namespace vqca {

const WCHAR* const kDefaultP11Libraries[4] = {
    L"/usr/lib64/libeTPkcs11.so",
    L"/usr/lib/pkcs11/libgclib.so",
    L"/usr/local/lib/libiaspkcs11.so",
    L"/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so",
};

namespace {

constexpr uint32_t kInitNoTokens = 0x8; // initFlags bit 3: no token access at all

HRESULT Positive(HRESULT hr) {
    return hr > 0 ? S_OK : hr;
}

// Owns a policy list for the length of a scope.
struct PolicyListHolder {
    PolicyListItem* items = nullptr;
    uint32_t count = 0;
    ~PolicyListHolder() { FreePolicyList(items, count); }
};

// A default library path as the program uses it: the fixed path, below the
// root that a test program set (runtime/sysconf.h). Throws std::bad_alloc.
std::wstring DefaultLibraryPath(const WCHAR* fixed) {
    // The fixed paths are built from ASCII only, so each wide character is cut to one byte, passed
    // through DataRootPath, and each byte of the result is widened back.
    std::string narrow;
    for (const WCHAR* c = fixed; *c != 0; ++c)
        narrow += static_cast<char>(*c); // the fixed paths are ASCII
    const std::string path = DataRootPath(narrow.c_str());
    return std::wstring(path.begin(), path.end());
}

} // namespace

// PKCS #11 token fields have a fixed length, are padded with blanks and carry no terminator, so
// trailing bytes up to 0x20 are trimmed first: a 32-byte label "Card" followed by 28 spaces gives
// length 4, and an all-blank field gives an empty string.
CountedString P11FieldText(const unsigned char* field, size_t length) {
    while (length > 0 && field[length - 1] <= 0x20)
        --length;
    std::string text(reinterpret_cast<const char*>(field), length);
    return Utf8ToCountedString(text.c_str());
}

// On success the caller owns *items and *count. Entries with an empty name, or refused by
// AcceptP11Library, are dropped and the rest keep their order. If no entry is left, the result is
// nullptr and 0 with S_OK.
HRESULT GetConfiguredP11Libraries(CVQCA* service, PolicyListItem** items, uint32_t* count) {
    *items = nullptr;
    *count = 0;
    PolicyListHolder read;
    HRESULT hr = GetPolicyList(kSettingTokens, &read.items, &read.count);
    if (FAILED(hr))
        return hr;
    if (read.count == 0)
        return S_OK;
    // calloc zero-fills the array, so the slots that stay unused past `used` hold null pointers.
    auto* kept = static_cast<PolicyListItem*>(calloc(read.count, sizeof(PolicyListItem)));
    if (kept == nullptr)
        return E_OUTOFMEMORY;
    uint32_t used = 0;
    for (uint32_t i = 0; i < read.count; ++i) {
        PolicyListItem& item = read.items[i];
        if (item.name == nullptr || item.name[0] == 0 ||
            !service->AcceptP11Library(item.name, item.value))
            continue;
        // Move the item: the holder frees only what stays behind.
        kept[used++] = item;
        item.name = nullptr;
        item.value = nullptr;
    }
    // If nothing was accepted, the empty array is freed so that callers can test count alone.
    if (used == 0) {
        free(kept);
        return S_OK;
    }
    *items = kept;
    *count = used;
    return S_OK;
}

// *out receives the collection whenever CreateP11Collection succeeded, except after an allocation
// failure. The caller must release it even when the returned HRESULT is a failure from AddLibrary
// or C_Initialize.
HRESULT LoadConfiguredP11Libraries(CVQCA* service, IUnknown** out) {
    *out = nullptr;
    iP11Collection* collection = nullptr;
    HRESULT hr = CreateP11Collection(&collection);
    if (FAILED(hr))
        return hr;
    HRESULT result = S_OK;
    // With token access off, by the init flag or by policy, no library is loaded, but the empty
    // collection is still initialized and returned.
    if ((service->initFlags() & kInitNoTokens) == 0 && !GetPolicyBool(kSettingDisableTokenAccess)) {
        PolicyListHolder configured;
        // A configuration that cannot be read counts as empty, which makes the code fall back to
        // the default list below.
        if (FAILED(GetConfiguredP11Libraries(service, &configured.items, &configured.count))) {
            configured.items = nullptr;
            configured.count = 0;
        }
        std::vector<std::wstring> paths;
        try {
            for (uint32_t i = 0; i < configured.count; ++i)
                paths.emplace_back(configured.items[i].name);
            // The default paths are tried only when no configured library was accepted, never in
            // addition to them.
            if (paths.empty())
                for (const WCHAR* fixed : kDefaultP11Libraries)
                    paths.push_back(DefaultLibraryPath(fixed));
        } catch (const std::bad_alloc&) {
            collection->Release();
            return E_OUTOFMEMORY;
        }
        for (const std::wstring& entry : paths) {
            const WCHAR* path = entry.c_str();
            iP11Wrapper* wrapper = nullptr;
            hr = CreateP11Wrap(&wrapper, path, TRUE);
            if (FAILED(hr)) {
                // Not fatal: the other libraries still serve their tokens.
                // Said in the trace, so that an administrator can find a
                // wrong path in the configuration.
                if (TraceIsOpen())
                    TraceWrite(TraceGetGlobal(), kTraceWarning,
                               L"[P11] Library <%ls> not loaded (0x%08X): skipped", path,
                               static_cast<uint32_t>(hr));
                continue;
            }
            hr = collection->AddLibrary(wrapper, path);
            // This drops only the reference this function holds; the collection is handed the
            // wrapper before it.
            wrapper->Release();
            // Unlike a library that fails to load, a failure to add one stops the loop, and
            // C_Initialize is then skipped.
            if (FAILED(hr)) {
                result = hr;
                break;
            }
        }
    }
    if (SUCCEEDED(result))
        result = Positive(collection->C_Initialize(nullptr));
    *out = static_cast<IUnknown*>(collection);
    return result;
}

// Always returns S_OK, and leaves the record untouched when anything is missing or fails. When one
// or more configured entries match the slot's library path, ignoring case, their "pinpad" option
// overrides the token's own protected-authentication-path flag.
HRESULT ApplyLibraryOptions(iP11Collection* collection, CVQCA* service, uint64_t slot,
                            TokenListRecord* record) {
    PolicyListHolder configured;
    if (collection == nullptr || record == nullptr ||
        FAILED(GetConfiguredP11Libraries(service, &configured.items, &configured.count)) ||
        configured.count == 0)
        return S_OK;
    iP11Wrapper* wrapper = nullptr;
    if (FAILED(collection->GetSlotWrapper(slot, &wrapper)) || wrapper == nullptr)
        return S_OK;
    WCHAR* path = nullptr;
    if (FAILED(wrapper->GetLibraryPath(&path)) || path == nullptr) {
        wrapper->Release();
        return S_OK;
    }
    // Each matching entry is parsed, so a later match that has its own pinpad option wins. A value
    // is judged only by its first character, so "10" counts as 1 and "yes" leaves the flag as it
    // was. A parse failure ends the search but keeps any decision already made.
    int decision = -1; // -1: the token's own flag stands
    for (uint32_t i = 0; i < configured.count; ++i) {
        const PolicyListItem& item = configured.items[i];
        if (item.name == nullptr || wcscasecmp(item.name, path) != 0)
            continue;
        PropListItem** options = nullptr;
        uint32_t optionCount = 0;
        if (FAILED(PropListParse(item.value, &options, &optionCount, 0, 0, 0)))
            break;
        const WCHAR* pinpad = PropListFindValue(L"pinpad", options, optionCount);
        if (pinpad != nullptr)
            decision = pinpad[0] == L'1' ? 1 : pinpad[0] == L'0' ? 0 : -1;
        PropListFreeItems(options, optionCount);
    }
    if (decision >= 0)
        record->protectedAuthenticationPath = static_cast<uint32_t>(decision);
    free(path);
    wrapper->Release();
    return S_OK;
}

// The record is zeroed first, so on any failure return it holds no strings and needs no cleanup.
HRESULT DescribeToken(iP11Collection* collection, uint64_t slot, TokenListRecord* record) {
    memset(record, 0, sizeof *record);
    CK_TOKEN_INFO info;
    memset(&info, 0, sizeof info);
    HRESULT hr = collection->C_GetTokenInfo(slot, &info);
    if (FAILED(hr))
        return hr;
    CK_SESSION_INFO session;
    memset(&session, 0, sizeof session);
    hr = collection->GetSlotSessionInfo(slot, &session);
    if (FAILED(hr))
        return hr;
    record->slotId = slot;
    record->label = P11FieldText(info.label, sizeof info.label);
    record->manufacturer = P11FieldText(info.manufacturerID, sizeof info.manufacturerID);
    record->serialNumber = P11FieldText(info.serialNumber, sizeof info.serialNumber);
    // If any of the three conversions fails, the strings already made are released through
    // ClearTokenInfo before the function reports out-of-memory.
    if (record->label == nullptr || record->manufacturer == nullptr ||
        record->serialNumber == nullptr) {
        ClearTokenInfo(record);
        return E_OUTOFMEMORY;
    }
    record->present = (session.state & 3) != 0 ? 1 : 0;
    record->userPinFinalTry = (info.flags & CKF_USER_PIN_FINAL_TRY) != 0 ? 1 : 0;
    record->userPinCountLow = (info.flags & CKF_USER_PIN_COUNT_LOW) != 0 ? 1 : 0;
    record->protectedAuthenticationPath = (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) ? 1 : 0;
    // Of the status flags, only the user PIN lock is carried into statusBits.
    record->statusBits = (info.flags & CKF_USER_PIN_LOCKED) != 0 ? kTokenStatusUserPinLocked : 0;
    return S_OK;
}

// slots may be nullptr to ask only for the count. A returned array is allocated with malloc and
// belongs to the caller, and it stays nullptr when no slot has a token.
HRESULT ListTokenSlots(iP11Collection* collection, uint64_t** slots, uint32_t* count) {
    if (slots != nullptr)
        *slots = nullptr;
    *count = 0;
    CK_ULONG n = 0;
    // CK_TRUE limits the list to slots with a token present. The first call only sizes the list,
    // and the second fills it.
    HRESULT hr = collection->C_GetSlotList(CK_TRUE, nullptr, &n);
    if (FAILED(hr))
        return hr;
    std::vector<uint64_t> found;
    if (n > 0) {
        std::vector<CK_SLOT_ID> list;
        try {
            list.resize(n);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        hr = collection->C_GetSlotList(CK_TRUE, list.data(), &n);
        if (FAILED(hr))
            return hr;
        try {
            // The second call may report a different n, so the copy takes at most what the buffer
            // holds. Each CK_SLOT_ID is widened to uint64_t here.
            found.assign(list.begin(), list.begin() + std::min<size_t>(n, list.size()));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    if (slots != nullptr && !found.empty()) {
        auto* array = static_cast<uint64_t*>(malloc(found.size() * sizeof(uint64_t)));
        if (array == nullptr)
            return E_OUTOFMEMORY;
        memcpy(array, found.data(), found.size() * sizeof(uint64_t));
        *slots = array;
    }
    *count = static_cast<uint32_t>(found.size());
    return S_OK;
}

HRESULT BuildTokenList(IVQCA* service, iP11Collection* collection, TokenListRecord** records,
                       uint32_t* count) {
    if (records != nullptr)
        *records = nullptr;
    if (count != nullptr)
        *count = 0;
    // Exactly one source is accepted: both null and both set are rejected alike.
    if ((service == nullptr) == (collection == nullptr))
        return E_INVALIDARG;
    uint64_t* slots = nullptr;
    uint32_t slotCount = 0;
    HRESULT hr = service != nullptr ? service->EnumTokenSlots(&slots, &slotCount)
                                    : ListTokenSlots(collection, &slots, &slotCount);
    if (FAILED(hr))
        return hr;
    TokenListRecord* array = nullptr;
    uint32_t made = 0;
    if (slotCount > 0) {
        array = static_cast<TokenListRecord*>(calloc(slotCount, sizeof(TokenListRecord)));
        if (array == nullptr) {
            free(slots);
            return E_OUTOFMEMORY;
        }
    }
    // Records are packed, so a failed slot's entry at array[made] is reused by the next slot and
    // array[0..made) holds only described tokens.
    for (uint32_t i = 0; i < slotCount; ++i) {
        // A slot whose token cannot be described (removed meanwhile, or a
        // library fault) is left out; the others are still listed.
        hr = service != nullptr ? service->GetTokenInfo(slots[i], &array[made])
                                : DescribeToken(collection, slots[i], &array[made]);
        if (SUCCEEDED(hr))
            ++made;
    }
    free(slots);
    // Returns S_OK even when no token could be described, with nullptr and 0 as the result.
    if (made == 0) {
        free(array);
        array = nullptr;
    }
    if (records != nullptr)
        *records = array;
    else
        FreeTokenInfoArray(array, made);
    if (count != nullptr)
        *count = made;
    return S_OK;
}

// A null or empty PIN is passed to Login as a null pointer of length 0.
HRESULT LoginTokenWithPin(iP11Collection* collection, uint64_t slot, const WCHAR* pin) {
    char* utf8 = nullptr;
    size_t length = 0;
    if (pin != nullptr && pin[0] != 0) {
        HRESULT hr = WideToUtf8(pin, &utf8, &length);
        if (FAILED(hr))
            return hr;
    }
    CK_SESSION_HANDLE session = 0;
    // A read-only serial session is enough here: it exists only for the login and is closed
    // whether or not Login succeeds. The close result is ignored, so it does not hide the login
    // result.
    HRESULT hr = collection->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (SUCCEEDED(hr)) {
        hr = Positive(collection->Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(utf8),
                                        static_cast<CK_ULONG>(length)));
        collection->C_CloseSession(session);
    }
    // The UTF-8 copy of the PIN is overwritten before it is freed, so it does not remain in freed
    // memory.
    if (utf8 != nullptr) {
        WipeBuffer(utf8, length);
        free(utf8);
    }
    return hr;
}

} // namespace vqca
