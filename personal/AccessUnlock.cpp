// Opening an access file's key with a held key or through the prompt.
//
// The loop: find a key the service holds that fits one of the accesses and
// was not tried yet; when none does, ask the user (unless prompts are
// forbidden); try to unwrap; on failure remember the key as tried and go on.
// A key that failed is dropped from the service at once: the prompt cannot
// be told which keys to skip, and a held key it offered again would be tried
// again without end.
#include "personal/AccessUnlock.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "access/accessops.h"
#include "access/accesstree.h"
#include "access/afloader.h"
#include "config/settings.h"
#include "runtime/catalogue.h"
#include "runtime/comroot.h"
#include "runtime/interfaces.h"
#include "runtime/status.h"

namespace {

// Catalogue text ids, the header image resource, the bits always added to the prompt's window
// flags, and the prompt's time limit (600000 ms, ten minutes).
enum : uint32_t {
    kTextDefaultTitle = 0xD0001,
    kTextTipTitle = 0xD0002,
    kTextTipText = 0xD0003,
    // The prompt of these pages: the default text table with this first
    // entry (the heading above the accesses), under its own header image.
    kTextFirstEntry = 0xD0004,
    kResImageAccessFileOpen = 186,
    kPromptFlagsAdded = 0x1002000,
    kPromptTimeoutMs = 600000,
    kAccessKindsToOpen = 3, // password and certificate accesses
};

// Owns a catalogue string and frees it on every return path, so the early E_OUTOFMEMORY returns in
// CreateAccessOpenWnd leak nothing.
struct CatalogText {
    WCHAR* p = nullptr;
    ~CatalogText() { FreeCatalogString(p); }
};

// Owns a counted string; in UnlockAccessFile the file's name lives until UnlockWrappingsKey has
// returned, since it may be used there as the prompt's title.
struct Counted {
    CountedString p = nullptr;
    ~Counted() { CountedStringFree(p); }
};

// Owns the access array together with its count, which FreeAccessInfoArray needs to free each
// entry.
struct Entries {
    VQCA_AccessInfo* p = nullptr;
    uint32_t count = 0;
    ~Entries() { FreeAccessInfoArray(p, count); }
};

// Clears the key record when it leaves scope; the loop copies the handle and the access id out
// first, so the record is gone before the unwrap.
struct FoundKey {
    KeyInfoRecord r = {};
    ~FoundKey() { ClearKeyInfo(&r); }
};

// The host's open-window flags (0 when the host offers no GetOpenWndFlags) with kPromptFlagsAdded
// always set.
uint32_t PromptFlags() {
    const KfsUserInteraction* user = GetKfsUserInteraction();
    const uint32_t flags = user->GetOpenWndFlags != nullptr ? user->GetOpenWndFlags(0) : 0;
    return flags | kPromptFlagsAdded;
}

// A linear scan; the tried list grows by one per failed key, so it stays short.
bool Contains(const std::vector<KEY_HANDLE>& handles, KEY_HANDLE handle) {
    for (KEY_HANDLE one : handles)
        if (one == handle)
            return true;
    return false;
}

// A key the service holds for one of the entries, not among the tried.
HRESULT FindHeldKey(IVQCA* service, IVQCA2* service2, const Entries& entries,
                    const std::vector<KEY_HANDLE>& tried, KeyInfoRecord* found) {
    // The IVQCA2 call is used when the service offers it; both calls get the tried handles so the
    // service skips keys that already failed.
    const uint32_t triedCount = static_cast<uint32_t>(tried.size());
    if (service2 != nullptr)
        return service2->OpenAccessKeyFlags(entries.p, entries.count, tried.data(), triedCount, 1,
                                            0, found);
    return service->OpenAccessKeyEx(entries.p, entries.count, tried.data(), triedCount, found);
}

} // namespace

// Without an out pointer nothing is created and only the flags are reported. The prompt is held in
// a ComRef, so every failure after creation releases it and *openWindow stays null.
HRESULT CreateAccessOpenWnd(IVQCA* service, const WCHAR* title, const WCHAR* text,
                            iKfsOpenPrompt** openWindow, uint32_t* windowFlags) {
    if (openWindow == nullptr) {
        if (windowFlags != nullptr)
            *windowFlags = PromptFlags();
        return S_OK;
    }
    *openWindow = nullptr;
    const KfsUserInteraction* user = GetKfsUserInteraction();
    if (user->CreateOpenWnd == nullptr)
        return E_NOTIMPL;
    ComRef<iKfsOpenPrompt> made;
    HRESULT hr = user->CreateOpenWnd(made.out());
    // A success that hands back no object is treated as a failure.
    if (SUCCEEDED(hr) && made.p == nullptr)
        hr = E_UNEXPECTED;
    if (FAILED(hr))
        return hr;
    // The result is not needed: a prompt that did not take the service fails
    // when it runs. The prompt copies the table.
    unsigned texts[46];
    // A local copy of the default table with only its first entry replaced, so the shared table is
    // left as it is.
    memcpy(texts, OpenPromptDefaultTexts, sizeof texts);
    texts[0] = kTextFirstEntry;
    const OpenPromptPresentation look = {texts, 46, kResImageAccessFileOpen};
    made->Initialize(service, &look);
    CatalogText defaultTitle, tipText, tipTitle;
    // The default title is loaded only when the caller gave none; a null text becomes an empty
    // string.
    if (title == nullptr) {
        defaultTitle.p = LoadCatalogString(kTextDefaultTitle);
        if (defaultTitle.p == nullptr)
            return E_OUTOFMEMORY;
    }
    tipText.p = LoadCatalogString(kTextTipText);
    tipTitle.p = LoadCatalogString(kTextTipTitle);
    if (tipText.p == nullptr || tipTitle.p == nullptr)
        return E_OUTOFMEMORY;
    hr = made->SetTexts(title != nullptr ? title : defaultTitle.p, text != nullptr ? text : L"",
                        tipText.p, tipTitle.p, GetPolicyBool(kSettingConstantOpenTitle));
    if (FAILED(hr))
        return hr;
    if (windowFlags != nullptr)
        *windowFlags = PromptFlags();
    *openWindow = made.detach();
    return S_OK;
}

// The tried handles and the settings are accepted but not passed on; windowFlags 0 means the flags
// CreateAccessOpenWnd reported. A failure from creating or from running the prompt is handed back
// as it is.
HRESULT PromptAccessKey(IVQCA* service, const VQCA_AccessInfo* entries, uint32_t count,
                        const KEY_HANDLE*, uint32_t, const WCHAR* title, const WCHAR* text,
                        uint32_t windowFlags, const VQUI_Settings*, GUID* accessId,
                        KEY_HANDLE* keyHandle) {
    if (accessId == nullptr || keyHandle == nullptr)
        return E_INVALIDARG;
    *keyHandle = 0;
    ComRef<iKfsOpenPrompt> prompt;
    uint32_t defaultFlags = 0;
    HRESULT hr = CreateAccessOpenWnd(service, title, text, prompt.out(), &defaultFlags);
    if (FAILED(hr))
        return hr;
    hr = prompt->Run(windowFlags != 0 ? windowFlags : defaultFlags, entries, count,
                     kPromptTimeoutMs, accessId, keyHandle);
    if (FAILED(hr))
        return hr;
    return S_OK;
}

HRESULT UnlockWrappingsKey(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                           const WCHAR* nameFilter, const WCHAR* title, const WCHAR* text,
                           uint32_t unwrapOptions, uint32_t windowFlags,
                           const VQUI_Settings* context, KEY_HANDLE* keyHandle) {
    if (keyHandle != nullptr)
        *keyHandle = 0;
    if (service == nullptr || wrappings == nullptr || key == nullptr)
        return E_INVALIDARG;
    ComRef<IVQCA2> service2;
    // A service without IVQCA2 leaves service2 null, and FindHeldKey then falls back to
    // OpenAccessKeyEx.
    if (FAILED(service->QueryInterface(IID_IVQCA2, reinterpret_cast<void**>(service2.out()))))
        service2.p = nullptr;
    Counted filter;
    if (nameFilter != nullptr) {
        filter.p = CountedStringDup(nameFilter);
        if (filter.p == nullptr)
            return E_OUTOFMEMORY;
    }
    // The walk is limited to the folder source only when a name filter was given.
    HRESULT hr = WalkAccessTree(wrappings, nullptr, 0, filter.p,
                                filter.p != nullptr ? kAfSourceFolder : kAfSourceNone);
    if (FAILED(hr))
        return hr;
    Entries entries;
    hr = CollectAccessEntries(wrappings, kAccessKindsToOpen, TRUE, &entries.p, &entries.count);
    if (FAILED(hr))
        return hr;
    // Checked before any key is looked for, so neither held keys nor the prompt are used for a
    // collection with nothing to open.
    if (entries.count == 0)
        return E_VQ_NO_ACCESS_MODE_AVAILABLE;

    const bool noPrompt = context != nullptr && (context->flags & kVqSettingsNoPrompt) != 0;
    std::vector<KEY_HANDLE> tried;
    bool opened = false;
    for (;;) {
        GUID accessId = {};
        KEY_HANDLE handle = 0;
        bool prompted = false;
        {
            FoundKey found;
            hr = FindHeldKey(service, service2.p, entries, tried, &found.r);
            if (SUCCEEDED(hr)) {
                handle = found.r.keyHandle;
                memcpy(&accessId, found.r.keyId, sizeof accessId);
            }
        }
        // Only a missing held key leads to the prompt; any other lookup failure ends the loop with
        // that code.
        if (hr == E_VQ_ACCESSKEY_NOTFOUND) {
            if (noPrompt) {
                hr = E_VQ_VQUA_PROMPT_FORBIDDEN;
                break;
            }
            hr = PromptAccessKey(service, entries.p, entries.count, tried.data(),
                                 static_cast<uint32_t>(tried.size()), title, text, windowFlags,
                                 context, &accessId, &handle);
            prompted = true;
        }
        if (FAILED(hr))
            break;
        // Without this check the same handle would fail again and again and the loop would not
        // end.
        if (Contains(tried, handle)) {
            // The prompt handed back a key that already failed.
            hr = E_VQ_ACCESSKEY_NOTFOUND;
            break;
        }
        hr = UnwrapContainerKey(service, wrappings, key, &accessId, handle, 0, unwrapOptions,
                                nullptr);
        if (SUCCEEDED(hr)) {
            opened = true;
            if (keyHandle != nullptr)
                *keyHandle = handle; // the caller's now; otherwise the service keeps it
            hr = S_OK;
            break;
        }
        // The handle is added to the tried list before ReleaseKey, so the next lookup skips it
        // even though the service no longer holds it.
        try {
            tried.push_back(handle);
        } catch (const std::bad_alloc&) {
            if (prompted)
                service->ReleaseKey(handle);
            hr = E_OUTOFMEMORY;
            break;
        }
        service->ReleaseKey(handle);
    }
    // Every way out of the loop without success, including cancel and out of memory, releases the
    // key's handle so the key stays closed.
    if (!opened)
        key->ReleaseKeyHandle(service);
    return hr;
}

HRESULT UnlockAccessFile(IVQCA* service, iAccessFile* accessFile, const WCHAR* nameFilter,
                         const WCHAR* title, const WCHAR* text, uint32_t unwrapOptions,
                         uint32_t windowFlags, const VQUI_Settings* context,
                         KEY_HANDLE* keyHandle) {
    if (keyHandle != nullptr)
        *keyHandle = 0;
    if (service == nullptr || accessFile == nullptr)
        return E_INVALIDARG;
    ComRef<iCtlWrappings> wrappings;
    ComRef<iEncryptionKey> key;
    Counted name;
    HRESULT hr = accessFile->GetWrappings(wrappings.out());
    if (SUCCEEDED(hr))
        hr = accessFile->GetKey(key.out());
    if (SUCCEEDED(hr))
        hr = accessFile->GetName(&name.p);
    // A success that yields no collection or no key object counts as E_UNEXPECTED.
    if (SUCCEEDED(hr) && (wrappings.p == nullptr || key.p == nullptr))
        hr = E_UNEXPECTED;
    if (FAILED(hr))
        return hr;
    return UnlockWrappingsKey(service, wrappings.p, key.p, nameFilter,
                              title != nullptr ? title : name.p, text, unwrapOptions, windowFlags,
                              context, keyHandle);
}

// The kind and subject are ignored; when the policy turns the failed-command log off the answer is
// always S_OK.
HRESULT ReportCommandEvent(uint32_t, const WCHAR*, BOOL successFlag, BOOL failureFlag) {
    if (GetPolicyBool(kSettingDisableFailedCommandLog))
        return S_OK;
    return successFlag || failureFlag ? S_OK : E_UNEXPECTED;
}
