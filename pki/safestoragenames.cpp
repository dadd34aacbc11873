// The well-known store and folder names and the folders' display names.
#include <cstdlib>
#include <cwchar>

#include "pki/safestorage.h"
#include "runtime/catalogue.h"
#include "runtime/checks.h"
#include "runtime/status.h"

namespace {

// Pairs a folder name with the catalogue message holding its display text; names are matched by
// their text with wcscmp, so a caller's own copy of a name matches as well as the shared constant.
struct FolderDisplayName {
    const WCHAR* name;
    uint32_t messageId;
};

// Only the four folder names are listed, so the safe store, cache store and internal cache names
// give E_NOTFOUND here and FALSE from IsKnownStoreName.
const FolderDisplayName kFolderDisplayNames[] = {
    {kTrustedFolderName, 0x80010},
    {kUntrustedFolderName, 0x8000F},
    {kTrustedPolicyFolderName, 0x80011},
    {kUntrustedPolicyFolderName, 0x80012},
};

} // namespace

const WCHAR* GetSafeStoreName() {
    return kSafeStoreName;
}
const WCHAR* GetCacheStoreName() {
    return kCacheStoreName;
}
const WCHAR* GetTrustedFolderName() {
    return kTrustedFolderName;
}
const WCHAR* GetUntrustedFolderName() {
    return kUntrustedFolderName;
}
const WCHAR* GetTrustedPolicyFolderName() {
    return kTrustedPolicyFolderName;
}
const WCHAR* GetUntrustedPolicyFolderName() {
    return kUntrustedPolicyFolderName;
}
const WCHAR* GetInternalCacheName() {
    return kInternalCacheName;
}

// A null argument gives E_INVALIDARG and an unknown name E_NOTFOUND, and in both cases *id is not
// written.
HRESULT GetStoreDisplayNameId(const WCHAR* name, uint32_t* id) {
    VQ_RUNTIME_CHECK(name != nullptr && id != nullptr);
    if (name == nullptr || id == nullptr)
        return E_INVALIDARG;
    for (const FolderDisplayName& entry : kFolderDisplayNames) {
        if (wcscmp(entry.name, name) == 0) {
            *id = entry.messageId;
            return S_OK;
        }
    }
    return E_NOTFOUND;
}

HRESULT GetStoreDisplayName(const WCHAR* name, WCHAR** displayName) {
    VQ_RUNTIME_CHECK(displayName != nullptr);
    if (displayName == nullptr)
        return E_INVALIDARG;
    uint32_t id = 0;
    HRESULT hr = GetStoreDisplayNameId(name, &id);
    if (FAILED(hr))
        return hr;
    // The catalogue text is copied with WideStrDup and freed at once, so the caller owns only the
    // copy; a missing text is reported as E_OUTOFMEMORY.
    WCHAR* text = LoadCatalogString(id);
    if (text == nullptr)
        return E_OUTOFMEMORY;
    hr = WideStrDup(text, displayName);
    FreeCatalogString(text);
    return hr;
}

BOOL IsKnownStoreName(const WCHAR* name) {
    uint32_t id = 0;
    // Testing name first gives FALSE for null without reaching the runtime check.
    return name != nullptr && SUCCEEDED(GetStoreDisplayNameId(name, &id)) ? TRUE : FALSE;
}

namespace {
// Starts null; the setter replaces it unchecked and the getter returns the last value stored, null
// included.
ContainerSafeStorageFactory g_containerFactory = nullptr;
} // namespace

void SetContainerSafeStorageFactory(ContainerSafeStorageFactory factory) {
    g_containerFactory = factory;
}

ContainerSafeStorageFactory GetContainerSafeStorageFactory() {
    return g_containerFactory;
}
