// Credential protection and cache. The cache is a std::map behind one mutex;
// protection and unprotection run outside it, and the callbacks are called
// without it. Every clear copy of a secret and every protected value leaving
// the map is overwritten with zeros before it is freed.
#include "net/credentials.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "access/accesstree.h"
#include "config/settings.h"
#include "crypto/aes.h"
#include "crypto/ids.h"
#include "crypto/memory.h"
#include "crypto/modes.h"
#include "crypto/random.h"
#include "runtime/checks.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/textformats.h"
#include "runtime/trace.h"

namespace {

constexpr uint32_t kIvLength = 16;
constexpr uint32_t kKeyLength = 16;

// The key every installation shares unless the reserved value
// "CredentialKey" names another.
constexpr uint8_t kBuiltInCredentialKey[kKeyLength] = {
    0x5B, 0x1E, 0xC4, 0x73, 0x09, 0xA8, 0x62, 0xD5, 0x3F, 0x90, 0x2C, 0xE1, 0x47, 0xB6, 0x18, 0x8D};

// The credential key: the reserved value when set, else the built-in key.
HRESULT CredentialKey(uint8_t key[kKeyLength]) {
    HeapText text(GetReservedValue(kReservedCredentialKey));
    if (text == nullptr || text.get()[0] == 0) {
        memcpy(key, kBuiltInCredentialKey, kKeyLength);
        return S_OK;
    }
    size_t count = 0;
    HRESULT hr = HexTextToBytesW(text.get(), wcslen(text.get()), kKeyLength, key, &count);
    WipeBuffer(text.get(), wcslen(text.get()) * sizeof(WCHAR));
    if (FAILED(hr) || count != kKeyLength) {
        WipeBuffer(key, kKeyLength);
        return E_INVALID_DATA;
    }
    return S_OK;
}

struct AesKeyHolder {
    void* key = nullptr;
    ~AesKeyHolder() { AesFreeKey(nullptr, key); }
};

struct NoCaseLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return wcscasecmp(a.c_str(), b.c_str()) < 0;
    }
};

std::mutex gCacheMutex;
std::map<std::wstring, CountedString, NoCaseLess> gCache;
CredentialStoreCallback gStore = nullptr;
CredentialFetchCallback gFetch = nullptr;

struct WipedCounted {
    CountedString p = nullptr;
    ~WipedCounted() { WipeCountedString(p); }
};

} // namespace

void WipeCountedString(CountedString handle) {
    if (handle == nullptr)
        return;
    WipeBuffer(handle, CountedStringByteLen(handle));
    CountedStringFree(handle);
}

HRESULT ProtectBytes(const void* bytes, uint32_t length, const uint8_t* key, uint32_t keyLength,
                     const char* label, CountedString* out) {
    VQ_RUNTIME_CHECK(out != nullptr && key != nullptr && (bytes != nullptr || length == 0));
    if (out == nullptr || key == nullptr || (bytes == nullptr && length != 0))
        return E_INVALIDARG;
    *out = nullptr;
    const size_t labelLength = label != nullptr ? strlen(label) : 0;
    uint8_t iv[kIvLength];
    HRESULT hr = GenerateRandomBytes(nullptr, nullptr, 0, kIvLength, iv);
    if (FAILED(hr))
        return hr;
    AesKeyHolder schedule;
    if (AesCreateKey(nullptr, nullptr, key, keyLength, &schedule.key) != CryptoResult::OK)
        return E_FAIL;
    CountedString result = CountedStringAllocBytes(nullptr, labelLength + kIvLength + length);
    if (result == nullptr)
        return E_OUTOFMEMORY;
    uint8_t* data = reinterpret_cast<uint8_t*>(result);
    if (labelLength != 0)
        memcpy(data, label, labelLength);
    memcpy(data + labelLength, iv, kIvLength);
    if (length != 0 &&
        CbcStreamEncryptById(CRYPTO_ALG_AES, schedule.key, static_cast<const uint8_t*>(bytes),
                             length, iv, kIvLength, data + labelLength + kIvLength,
                             length) != CryptoResult::OK) {
        WipeCountedString(result);
        return E_FAIL;
    }
    *out = result;
    return S_OK;
}

HRESULT UnprotectBytes(const void* bytes, uint32_t length, const uint8_t* key, uint32_t keyLength,
                       const char* label, CountedString* out) {
    VQ_RUNTIME_CHECK(out != nullptr && key != nullptr && (bytes != nullptr || length == 0));
    if (out == nullptr || key == nullptr || (bytes == nullptr && length != 0))
        return E_INVALIDARG;
    *out = nullptr;
    const size_t labelLength = label != nullptr ? strlen(label) : 0;
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    if (length < labelLength + kIvLength ||
        (labelLength != 0 && memcmp(data, label, labelLength) != 0))
        return E_INVALID_DATA;
    const uint32_t secretLength = static_cast<uint32_t>(length - labelLength - kIvLength);
    AesKeyHolder schedule;
    if (secretLength != 0 &&
        AesCreateKey(nullptr, nullptr, key, keyLength, &schedule.key) != CryptoResult::OK)
        return E_FAIL;
    CountedString result = CountedStringAllocBytes(nullptr, secretLength);
    if (result == nullptr)
        return E_OUTOFMEMORY;
    if (secretLength != 0 &&
        CbcStreamDecryptById(CRYPTO_ALG_AES, schedule.key, data + labelLength + kIvLength,
                             secretLength, data + labelLength, kIvLength,
                             reinterpret_cast<uint8_t*>(result),
                             secretLength) != CryptoResult::OK) {
        WipeCountedString(result);
        return E_FAIL;
    }
    *out = result;
    return S_OK;
}

HRESULT ProtectText(const WCHAR* counted, CountedString* out) {
    uint8_t key[kKeyLength];
    HRESULT hr = CredentialKey(key);
    if (SUCCEEDED(hr))
        hr = ProtectBytes(counted, CountedStringByteLen(counted), key, kKeyLength, kProtectedLabel,
                          out);
    WipeBuffer(key, sizeof key);
    return hr;
}

HRESULT UnprotectText(const WCHAR* counted, CountedString* out) {
    uint8_t key[kKeyLength];
    HRESULT hr = CredentialKey(key);
    if (SUCCEEDED(hr))
        hr = UnprotectBytes(counted, CountedStringByteLen(counted), key, kKeyLength,
                            kProtectedLabel, out);
    WipeBuffer(key, sizeof key);
    return hr;
}

HRESULT ProtectSecret(const WCHAR* counted, CountedString* out) {
    HRESULT hr = ProtectText(counted, out);
    return hr > 0 ? S_OK : hr;
}

HRESULT UnprotectSecret(const WCHAR* counted, CountedString* out) {
    HRESULT hr = UnprotectText(counted, out);
    return hr > 0 ? S_OK : hr;
}

void SetCredentialStoreCallbacks(CredentialStoreCallback store, CredentialFetchCallback fetch) {
    gStore = store;
    gFetch = fetch;
}

HRESULT PutCachedCredential(const WCHAR* key, const WCHAR* counted) try {
    VQ_RUNTIME_CHECK(key != nullptr);
    if (key == nullptr)
        return E_INVALIDARG;
    WipedCounted protectedSecret;
    if (counted != nullptr) {
        HRESULT hr = ProtectText(counted, &protectedSecret.p);
        if (FAILED(hr))
            return hr;
    }
    if (gStore != nullptr)
        return gStore(key, protectedSecret.p);

    std::wstring name(key);
    CountedString copy = nullptr;
    if (protectedSecret.p != nullptr) {
        copy = CountedStringAllocBytes(protectedSecret.p, CountedStringByteLen(protectedSecret.p));
        if (copy == nullptr)
            return E_OUTOFMEMORY;
    }
    std::lock_guard<std::mutex> lock(gCacheMutex);
    auto found = gCache.find(name);
    if (copy != nullptr && found != gCache.end()) {
        // Replace in place: the old entry's key keeps its spelling, which
        // does not matter since lookups ignore case.
        WipeCountedString(found->second);
        found->second = copy;
        return S_OK;
    }
    if (found != gCache.end()) {
        WipeCountedString(found->second);
        gCache.erase(found);
    }
    if (copy != nullptr) {
        try {
            gCache.emplace(std::move(name), copy);
        } catch (const std::bad_alloc&) {
            WipeCountedString(copy);
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT GetCachedCredential(const WCHAR* key, CountedString* counted) try {
    VQ_RUNTIME_CHECK(key != nullptr);
    if (key == nullptr)
        return E_INVALIDARG;
    if (counted != nullptr)
        *counted = nullptr;
    WipedCounted protectedSecret;
    if (gFetch != nullptr) {
        HRESULT hr = gFetch(key, &protectedSecret.p);
        if (FAILED(hr))
            return hr;
    } else {
        std::wstring name(key);
        std::lock_guard<std::mutex> lock(gCacheMutex);
        auto found = gCache.find(name);
        if (found == gCache.end())
            return E_NOTFOUND;
        if (counted == nullptr)
            return S_OK;
        protectedSecret.p =
            CountedStringAllocBytes(found->second, CountedStringByteLen(found->second));
        if (protectedSecret.p == nullptr)
            return E_OUTOFMEMORY;
    }
    if (counted == nullptr)
        return S_OK;
    return UnprotectText(protectedSecret.p, counted);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

BOOL IsNoUIAuthenticationOnError(HRESULT status) {
    HeapText value(GetReservedValue(kReservedNoUIAuthenticationOnError));
    if (value == nullptr || value.get()[0] == 0)
        return FALSE;
    PropListItem** items = nullptr;
    uint32_t count = 0;
    if (FAILED(PropListParse(value.get(), &items, &count, 0, 0, 0)))
        return FALSE;
    BOOL match = FALSE;
    for (uint32_t i = 0; i < count && !match; ++i) {
        const WCHAR* name = items[i]->name;
        if (name == nullptr)
            continue;
        if (wcscmp(name, L"*") == 0) {
            match = TRUE;
            break;
        }
        uint64_t number = 0;
        ParseUInt64(name, nullptr, 0, &number);
        if (TraceIsOpen())
            TraceWrite(TraceGetGlobal(), 3,
                       L"P449-NoUIAuthenticationOnError : P499 value string <%ls> and value "
                       L"unsigned <%lld>",
                       name, static_cast<long long>(number));
        const uint32_t mapped =
            number <= 0xFFFF ? 0x80750000u + static_cast<uint32_t>(number) : 0x8075CF0Du;
        if (mapped == static_cast<uint32_t>(status)) {
            if (TraceIsOpen())
                TraceWrite(TraceGetGlobal(), 3,
                           L"P449-NoUIAuthenticationOnError : %lld value found ! Authentication "
                           L"windows is not displayed",
                           static_cast<long long>(number));
            match = TRUE;
        }
    }
    PropListFreeItems(items, count);
    return match;
}

void InitDomainAliasMap(DomainAliasMap* map) {
    VQ_RUNTIME_CHECK(map != nullptr);
    if (map != nullptr)
        *map = DomainAliasMap{0, nullptr, 0};
}

void FreeDomainAliasMap(DomainAliasMap* map) {
    if (map == nullptr)
        return;
    FreePolicyList(map->items, map->count);
    *map = DomainAliasMap{0, nullptr, 0};
}

HRESULT LoadDomainAliasMap(DomainAliasMap* map) {
    VQ_RUNTIME_CHECK(map != nullptr);
    if (map == nullptr)
        return E_INVALIDARG;
    FreeDomainAliasMap(map);
    HeapText value(GetReservedValue(kReservedDomainAliases));
    if (value != nullptr && value.get()[0] != 0) {
        PropListItem** items = nullptr;
        uint32_t count = 0;
        HRESULT hr = PropListParse(value.get(), &items, &count, 0, 0, 0);
        if (FAILED(hr))
            return hr;
        if (count != 0) {
            auto* list = static_cast<PolicyListItem*>(calloc(count, sizeof(PolicyListItem)));
            if (list == nullptr) {
                PropListFreeItems(items, count);
                return E_OUTOFMEMORY;
            }
            // The parsed texts change owner: the items' own records are freed
            // without them.
            for (uint32_t i = 0; i < count; ++i) {
                list[i].name = items[i]->name;
                list[i].value = items[i]->value;
                list[i].origin = 1;
                items[i]->name = nullptr;
                items[i]->value = nullptr;
            }
            PropListFreeItems(items, count);
            map->items = list;
            map->count = count;
        }
    }
    map->loaded = 1;
    return S_OK;
}

namespace {

// Splits user@domain at its last '@'.
HRESULT SplitAddress(const DomainAliasMap* map, const WCHAR* address, std::wstring* user,
                     const WCHAR** domain) {
    VQ_RUNTIME_CHECK(map != nullptr && address != nullptr);
    if (map == nullptr || address == nullptr)
        return E_INVALIDARG;
    if (!map->loaded)
        return E_NOT_INITIALIZED;
    const WCHAR* at = wcsrchr(address, L'@');
    if (at == nullptr || at[1] == 0)
        return E_INVALIDARG;
    user->assign(address, static_cast<size_t>(at - address));
    *domain = at + 1;
    return S_OK;
}

} // namespace

HRESULT ExpandUserDomainAliases(const DomainAliasMap* map, const WCHAR* address, WCHAR*** aliases,
                                uint32_t* count) try {
    VQ_RUNTIME_CHECK(aliases != nullptr && count != nullptr);
    if (aliases == nullptr || count == nullptr)
        return E_INVALIDARG;
    *aliases = nullptr;
    *count = 0;
    std::wstring user;
    const WCHAR* domain = nullptr;
    HRESULT hr = SplitAddress(map, address, &user, &domain);
    if (FAILED(hr))
        return hr;
    uint32_t matches = 0;
    for (uint32_t i = 0; i < map->count; ++i)
        if (map->items[i].value != nullptr && wcscasecmp(map->items[i].value, domain) == 0)
            ++matches;
    if (matches == 0)
        return S_OK;
    auto* array = static_cast<WCHAR**>(calloc(matches, sizeof(WCHAR*)));
    if (array == nullptr)
        return E_OUTOFMEMORY;
    uint32_t made = 0;
    for (uint32_t i = 0; i < map->count && SUCCEEDED(hr); ++i) {
        const PolicyListItem& item = map->items[i];
        if (item.value == nullptr || wcscasecmp(item.value, domain) != 0)
            continue;
        if (item.name == nullptr || item.name[0] == 0)
            hr = static_cast<HRESULT>(0x8007054F);
        else
            hr = FormatAlloc(&array[made], L"%ls@%ls", user.c_str(), item.name);
        if (SUCCEEDED(hr))
            ++made;
    }
    if (FAILED(hr)) {
        for (uint32_t i = 0; i < made; ++i)
            free(array[i]);
        free(array);
        return hr;
    }
    *aliases = array;
    *count = made;
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT MapUserDomain(const DomainAliasMap* map, const WCHAR* address, WCHAR** mapped) try {
    VQ_RUNTIME_CHECK(mapped != nullptr);
    if (mapped == nullptr)
        return E_INVALIDARG;
    *mapped = nullptr;
    std::wstring user;
    const WCHAR* domain = nullptr;
    HRESULT hr = SplitAddress(map, address, &user, &domain);
    if (FAILED(hr))
        return hr;
    for (uint32_t i = 0; i < map->count; ++i) {
        const PolicyListItem& item = map->items[i];
        if (item.name == nullptr || wcscasecmp(item.name, domain) != 0)
            continue;
        if (item.value == nullptr || item.value[0] == 0)
            return static_cast<HRESULT>(0x8007054F);
        return FormatAlloc(mapped, L"%ls@%ls", user.c_str(), item.value);
    }
    return E_NOTFOUND;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

BOOL IsRecoveryAccessAllowRestricted(void* context) {
    return !IsQuickAnalysisModeOn() &&
           IsRestrictListSet(context, kSettingRestrictAllowRecoveryAccess);
}

BOOL IsRecoveryAccessShowRestricted(void* context) {
    return !IsQuickAnalysisModeOn() &&
           IsRestrictListSet(context, kSettingRestrictShowRecoveryAccess);
}

BOOL IsMandatoryShowRestricted(void* context) {
    return !IsQuickAnalysisModeOn() && IsRestrictListSet(context, kSettingRestrictShowMandatory);
}
