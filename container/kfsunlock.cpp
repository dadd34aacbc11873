// The access-control part: unlocking a container (by password, by key file,
// or with a key that the crypto service finds or the user presents in the
// container-open prompt) and the control file of a new container.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "access/accessops.h"
#include "config/settings.h"
#include "container/internal/kfsctlobject.h"
#include "container/internal/kfsobject.h"
#include "container/kfsstatus.h"
#include "container/kfsuser.h"
#include "runtime/catalogue.h"
#include "runtime/comroot.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/strings.h"

namespace {

// Catalogue texts of the prompt and the key-length warning.
constexpr uint32_t kTextKeyLengthCaption = 0x001100A1;
// The warning's format is filled with two numbers, the key's bit count and the policy minimum, in
// that order (see WarnKeyLength).
constexpr uint32_t kTextKeyLengthWarning = 0x001100A2;
constexpr uint32_t kTextOpenTitle = 0x001100AF;
constexpr uint32_t kTextOpenSecondLine = 0x001100B0;
constexpr uint32_t kTextOpenThirdLine = 0x001100B1;

// 600000 ms is ten minutes; it is the limit handed to the prompt's Run in UnlockInteractive.
constexpr uint32_t kPromptTimeoutMs = 600000;
// Search modes of the crypto service's key search.
constexpr uint32_t kSearchModePassword = 9;

// Owns a string that is released with free when it leaves scope. Copying is deleted so that two
// owners can never free the same pointer.
struct Text {
    WCHAR* p = nullptr;
    Text() = default;
    Text(const Text&) = delete;
    ~Text() { free(p); }
};

// Owns the access-entry array from ListAccessEntries together with its count. Both are needed
// because FreeAccessInfoArray frees the array per entry.
struct Entries {
    VQCA_AccessInfo* p = nullptr;
    uint32_t count = 0;
    Entries() = default;
    Entries(const Entries&) = delete;
    ~Entries() { FreeAccessInfoArray(p, count); }
};

// Holds one key-search result and clears it on destruction. The unlock loops declare it inside the
// loop, so each attempt's record is cleared before the next search.
struct FoundKey {
    KeyInfoRecord record = {};
    FoundKey() = default;
    FoundKey(const FoundKey&) = delete;
    ~FoundKey() { ClearKeyInfo(&record); }
};

// A catalogue text formatted with one text argument.
HRESULT FormatCatalog(uint32_t id, const WCHAR* argument, WCHAR** out) {
    // The format text is freed on every return, including after a failed FormatAlloc. Only *out
    // outlives the call, and the caller owns it.
    Text format;
    format.p = LoadCatalogString(id);
    if (format.p == nullptr)
        return E_OUTOFMEMORY;
    return FormatAlloc(out, format.p, argument);
}

// The prompt, initialised and titled with the container's name.
HRESULT MakePrompt(IVQCA* service, const WCHAR* name, BOOL constantTitle, iKfsOpenPrompt** prompt) {
    *prompt = nullptr;
    // The open window comes from a hook table that may lack the factory. In that case the result
    // is E_NOTIMPL and no prompt is made.
    const KfsUserInteraction* user = GetKfsUserInteraction();
    if (user->CreateOpenWnd == nullptr)
        return E_NOTIMPL;
    // The prompt stays owned by made until every step has succeeded. Any failure releases it and
    // leaves *prompt null.
    ComRef<iKfsOpenPrompt> made;
    HRESULT hr = user->CreateOpenWnd(&made.p);
    if (SUCCEEDED(hr) && made.p == nullptr)
        hr = E_UNEXPECTED;
    if (SUCCEEDED(hr))
        hr = made.p->Initialize(service, nullptr);
    // These three texts are freed at return whether or not SetTexts ran.
    Text title, third, second;
    if (SUCCEEDED(hr))
        hr = FormatCatalog(kTextOpenTitle, name, &title.p);
    if (SUCCEEDED(hr))
        hr = FormatCatalog(kTextOpenThirdLine, name, &third.p);
    if (SUCCEEDED(hr)) {
        second.p = LoadCatalogString(kTextOpenSecondLine);
        hr = second.p != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr))
        hr = made.p->SetTexts(title.p, name, third.p, second.p, constantTitle);
    if (FAILED(hr))
        return hr;
    *prompt = made.p;
    // Ownership moves to the caller, and nulling made stops ComRef from releasing the handed-out
    // reference.
    made.p = nullptr;
    return S_OK;
}

uint32_t OpenWndFlags() {
    const KfsUserInteraction* user = GetKfsUserInteraction();
    // Without the hook the prompt and personal-access calls get flags 0.
    return user->GetOpenWndFlags != nullptr ? user->GetOpenWndFlags(1) : 0;
}

// The crypto service's next key, not among the skipped, for one of the entries.
HRESULT FindAccessKey(IVQCA* service, IVQCA2* service2, const Entries& entries,
                      const std::vector<KEY_HANDLE>& skipped, uint32_t mode, KeyInfoRecord* found) {
    // With the second interface the search mode is passed on. The older OpenAccessKeyEx has no
    // mode parameter, so the mode is dropped there.
    if (service2 != nullptr)
        return service2->OpenAccessKeyFlags(entries.p, entries.count, skipped.data(),
                                            static_cast<uint32_t>(skipped.size()), mode, 0, found);
    return service->OpenAccessKeyEx(entries.p, entries.count, skipped.data(),
                                    static_cast<uint32_t>(skipped.size()), found);
}

// Tells the user that the container key is shorter than the settings ask.
void WarnKeyLength(iEncryptionKey* key, HWND parent) {
    if (GetReservedBool(kReservedVynDontShowKeyLenWarning))
        return;
    // The size is in bytes. For example, a 16-byte key gives 128 bits; against a policy minimum of
    // 256, the message reads 128 and 256.
    const uint32_t bits = key->GetKeySize() * 8;
    const uint32_t minimum = GetPolicyDword(kSettingEncryptionKeySize);
    if (bits >= minimum)
        return;
    const KfsUserInteraction* user = GetKfsUserInteraction();
    if (user->MessageBoxThreadSafe == nullptr)
        return;
    Text format, text, caption;
    format.p = LoadCatalogString(kTextKeyLengthWarning);
    caption.p = LoadCatalogString(kTextKeyLengthCaption);
    // Any missing text or formatting failure skips the warning silently, since a warning is never
    // worth failing the unlock.
    if (format.p == nullptr || caption.p == nullptr ||
        FAILED(FormatAlloc(&text.p, format.p, bits, minimum)))
        return;
    user->MessageBoxThreadSafe(parent, text.p, caption.p, kKfsBoxOkWarning);
}

} // namespace

// First the container key is unwrapped through the control file's wrappings, then the opening
// access is recorded, then integrity is checked. Only an integrity failure forgets the key, so a
// container that fails the check does not stay usable.
HRESULT CKfsCtl::FinishUnlock(iEncryptionKey* key, const GUID* accessId, KEY_HANDLE handle,
                              KfsWindowHolder holder, uint32_t flags) {
    ComRef<iCtlWrappings> wrappings;
    HRESULT hr = Wrappings(&wrappings.p);
    if (SUCCEEDED(hr))
        hr = UnwrapContainerKey(service_, wrappings.p, key, accessId, handle, 0,
                                kUnwrapForContainer, nullptr);
    if (SUCCEEDED(hr))
        hr = SetOpeningAccess(accessId);
    if (FAILED(hr))
        return hr;
    hr = CheckIntegrity(holder, flags);
    if (FAILED(hr)) {
        container_->ForgetKey();
        return hr;
    }
    return S_OK;
}

HRESULT CKfsCtl::UnlockWithPassword(CountedString login, CountedString password) {
    if (container_ == nullptr || file_ == nullptr)
        return E_NOT_INITIALIZED;
    ComRef<IVQCA2> service2;
    // Without IVQCA2 the search falls back to OpenAccessKeyEx rather than failing.
    if (FAILED(service_->QueryInterface(IID_IVQCA2, reinterpret_cast<void**>(&service2.p))))
        service2.p = nullptr;
    // An already unlocked container returns S_FALSE before the login is checked, so even an empty
    // login succeeds in that case.
    if (container_->IsUnlocked())
        return S_FALSE;
    if (login == nullptr || login[0] == 0)
        return E_INVALIDARG;
    GUID loginId = {};
    // The login name is turned into the access id that the matching entry must carry.
    HRESULT hr = service_->MakeNameGuid(login, reinterpret_cast<uint8_t*>(&loginId));
    if (FAILED(hr))
        return hr;
    Entries entries;
    hr = ListAccessEntries(&entries.p, &entries.count);
    if (FAILED(hr))
        return hr;
    if (entries.count == 0)
        return E_VQ_ACCESSKEY_NOTFOUND;
    ComRef<iEncryptionKey> key;
    hr = file_->GetKey(&key.p);
    if (SUCCEEDED(hr) && key.p == nullptr)
        hr = E_UNEXPECTED;
    if (FAILED(hr))
        return hr;
    KEY_HANDLE passwordKey = 0;
    // A null password is sent as an empty string. The resulting handle, not the searched key's
    // handle, is what FinishUnlock unwraps with.
    hr = service_->OpenPasswordKey(login, password != nullptr ? password : L"", 0, 0, nullptr,
                                   nullptr, 0, reinterpret_cast<const uint8_t*>(&loginId),
                                   &passwordKey);
    if (FAILED(hr))
        return hr;
    std::vector<KEY_HANDLE> skipped;
    // Each found key whose id is not the login's is added to skipped, so the next search returns
    // another one. The loop ends when the search fails (no key left) or after the first matching
    // key.
    for (;;) {
        FoundKey found;
        hr = FindAccessKey(service_, service2.p, entries, skipped, kSearchModePassword,
                           &found.record);
        if (FAILED(hr))
            break;
        // For example, with entries for logins A and B and login B given, a first hit on A is
        // skipped and the second search yields B.
        if (memcmp(found.record.keyId, &loginId, sizeof loginId) != 0) {
            skipped.push_back(found.record.keyHandle);
            continue;
        }
        hr = FinishUnlock(key.p, &loginId, passwordKey, nullptr, 0);
        break;
    }
    // A password that did not open stays out of the service, where later
    // searches would find it before the right one.
    if (FAILED(hr))
        service_->ReleaseKey(passwordKey);
    return hr;
}

HRESULT CKfsCtl::UnlockWithKey(CountedString keyFile, CountedString password) {
    if (container_ == nullptr || file_ == nullptr)
        return E_NOT_INITIALIZED;
    ComRef<IVQCA2> service2;
    if (FAILED(service_->QueryInterface(IID_IVQCA2, reinterpret_cast<void**>(&service2.p))))
        service2.p = nullptr;
    if (container_->IsUnlocked())
        return S_FALSE;
    if (keyFile == nullptr)
        return E_INVALIDARG;
    Entries entries;
    HRESULT hr = ListAccessEntries(&entries.p, &entries.count);
    if (FAILED(hr))
        return hr;
    if (entries.count == 0)
        return E_VQ_ACCESSKEY_NOTFOUND;
    ComRef<iEncryptionKey> key;
    hr = file_->GetKey(&key.p);
    if (SUCCEEDED(hr) && key.p == nullptr)
        hr = E_UNEXPECTED;
    if (FAILED(hr))
        return hr;
    // The service allocates the handle array. It is copied into fileKeys and freed at once, so
    // only the vector is used afterwards.
    KEY_HANDLE* handles = nullptr;
    uint32_t handleCount = 0;
    hr = service_->LoadKeyFile(keyFile, password != nullptr ? password : L"", &handles,
                               &handleCount);
    if (FAILED(hr))
        return hr;
    std::vector<KEY_HANDLE> fileKeys(handles, handles + handleCount);
    free(handles);
    std::vector<KEY_HANDLE> skipped;
    KEY_HANDLE opened = 0;
    for (;;) {
        FoundKey found;
        hr = FindAccessKey(service_, service2.p, entries, skipped, kSearchModePassword,
                           &found.record);
        if (FAILED(hr))
            break;
        const KEY_HANDLE handle = found.record.keyHandle;
        bool fromFile = false;
        // Only a key that the key file just loaded may open the container. Keys the service held
        // before are skipped.
        for (KEY_HANDLE own : fileKeys)
            fromFile = fromFile || own == handle;
        if (!fromFile) {
            skipped.push_back(handle);
            continue;
        }
        GUID accessId;
        memcpy(&accessId, found.record.keyId, sizeof accessId);
        // The first key from the file ends the search whether FinishUnlock succeeds or not.
        // Remaining file keys are not tried.
        hr = FinishUnlock(key.p, &accessId, handle, nullptr, 0);
        if (SUCCEEDED(hr))
            opened = handle;
        break;
    }
    // Of the key file's keys only the one that opened stays in the service.
    for (KEY_HANDLE own : fileKeys)
        if (own != opened)
            service_->ReleaseKey(own);
    // opened stays 0 after a failure, so then every key from the file is released.
    return hr;
}

HRESULT CKfsCtl::UnlockInteractive(uint32_t flags, HWND parent) {
    if (container_ == nullptr || file_ == nullptr)
        return E_NOT_INITIALIZED;
    HWND window = parent;
    // An unlocked container is still checked for integrity. A failed check forgets the key, so the
    // caller sees the failure rather than S_FALSE.
    if (container_->IsUnlocked()) {
        HRESULT hr = CheckIntegrity(&window, flags);
        if (FAILED(hr)) {
            container_->ForgetKey();
            return hr;
        }
        return S_FALSE;
    }
    ComRef<IVQCA2> service2;
    // Unlike the other unlock paths, this one requires IVQCA2 and fails without it.
    HRESULT hr = service_->QueryInterface(IID_IVQCA2, reinterpret_cast<void**>(&service2.p));
    if (FAILED(hr))
        return hr;
    Entries entries;
    hr = ListAccessEntries(&entries.p, &entries.count);
    if (FAILED(hr))
        return hr;
    if (entries.count == 0)
        return E_VQ_ACCESSKEY_NOTFOUND;
    ComRef<iEncryptionKey> key;
    hr = file_->GetKey(&key.p);
    if (SUCCEEDED(hr) && key.p == nullptr)
        hr = E_UNEXPECTED;
    if (FAILED(hr))
        return hr;

    GUID accessId = {};
    KEY_HANDLE handle = 0;
    {
        FoundKey found;
        // One search with nothing skipped. Only "not found" leads on to the prompt; any other
        // failure returns.
        hr = FindAccessKey(service_, service2.p, entries, {}, 1, &found.record);
        if (SUCCEEDED(hr)) {
            handle = found.record.keyHandle;
            memcpy(&accessId, found.record.keyId, sizeof accessId);
        } else if (hr != E_VQ_ACCESSKEY_NOTFOUND) {
            return hr;
        }
    }
    if (hr == E_VQ_ACCESSKEY_NOTFOUND) {
        // Without kUnlockAllowPrompt a missing key ends the unlock, and no window is shown.
        if ((flags & kUnlockAllowPrompt) == 0)
            return E_VQ_ACCESSKEY_NOTFOUND;
        Text name;
        const WCHAR* displayName = container_->GetDisplayName();
        // The prompt names the container by its display name only when asked and available;
        // otherwise it uses the last component of its path.
        if ((flags & kUnlockShowDisplayName) != 0 && displayName != nullptr)
            hr = WideStrDup(displayName, &name.p);
        else
            hr = PathLastComponent(container_->GetPath(), &name.p);
        if (FAILED(hr))
            return hr;
        ComRef<iKfsOpenPrompt> prompt;
        hr = MakePrompt(service_, name.p, GetPolicyBool(kSettingConstantOpenTitle), &prompt.p);
        if (SUCCEEDED(hr))
            hr = prompt.p->Run(OpenWndFlags(), entries.p, entries.count, kPromptTimeoutMs,
                               &accessId, &handle);
        if (FAILED(hr))
            return hr;
    }
    hr = FinishUnlock(key.p, &accessId, handle, &window, flags);
    // The warning depends on the container's state, not on hr, and it is shown only when prompting
    // is allowed.
    if ((flags & kUnlockAllowPrompt) != 0 && container_->IsUnlocked())
        WarnKeyLength(key.p, parent);
    return hr;
}

HRESULT CKfsCtl::CreateNewControlFile(const WCHAR* name, iEncryptionKey** key, HWND parent) {
    if (key == nullptr)
        return E_INVALIDARG;
    *key = nullptr;
    // Any earlier control file is dropped first, so after a failure further down file_ is null.
    if (file_ != nullptr) {
        file_->Release();
        file_ = nullptr;
    }
    uint32_t version = GetPolicyDword(kSettingVynFormatVersion);
    // Versions above 2 fall back to the setting's default. Version 2 and up also get a seal key
    // below.
    if (version > 2)
        version = GetSettingDefaultDword(kSettingVynFormatVersion);

    ComRef<iKfsOpenPrompt> prompt;
    // The prompt is made before the personal access because Acquire and AddAccessWrappings may
    // show it.
    HRESULT hr = MakePrompt(service_, name != nullptr ? name : L"", FALSE, &prompt.p);
    if (FAILED(hr))
        return hr;
    const KfsPersonalServices* services = GetKfsPersonalServices();
    if (services->CreatePAK == nullptr || services->AddMandatoryMembers == nullptr)
        return E_NOTIMPL;
    ComRef<iKfsPersonalAccess> personal;
    hr = services->CreatePAK(&personal.p);
    if (SUCCEEDED(hr) && personal.p == nullptr)
        hr = E_UNEXPECTED;
    if (SUCCEEDED(hr))
        hr = personal.p->Load();
    if (FAILED(hr))
        return hr;
    const uint32_t options = OpenWndFlags();
    // Acquire runs only when Load did not already leave the personal access ready.
    if (!personal.p->IsReady()) {
        hr = personal.p->Acquire(service_, options, prompt.p, parent);
        if (FAILED(hr))
            return hr;
    }

    ComRef<iEncryptedFile> file;
    hr = CreateEncFile(&file.p);
    if (SUCCEEDED(hr))
        hr = file.p->Initialize(version);
    ComRef<iCtlWrappings> wrappings;
    ComRef<iEncryptionKey> made;
    if (SUCCEEDED(hr))
        hr = file.p->GetWrappings(&wrappings.p);
    if (SUCCEEDED(hr))
        hr = file.p->GetKey(&made.p);
    if (SUCCEEDED(hr) && (wrappings.p == nullptr || made.p == nullptr))
        hr = E_UNEXPECTED;
    if (SUCCEEDED(hr))
        hr = FillNewFileProperties(file.p);
    // The personal access gives the key its value and its own wrapping;
    // then the accesses that policy makes mandatory join it.
    if (SUCCEEDED(hr))
        hr = personal.p->AddAccessWrappings(service_, made.p, wrappings.p, options, prompt.p,
                                            parent, MandatoryMembersSettingIndex());
    // A key that has no handle after the personal wrapping cannot be wrapped for the mandatory
    // members.
    if (SUCCEEDED(hr) && !made.p->HasKeyHandle())
        hr = E_UNEXPECTED;
    if (SUCCEEDED(hr))
        hr = services->AddMandatoryMembers(service_, wrappings.p, made.p,
                                           MandatoryMembersSettingIndex(), 0);
    // The seal key is created only once the key and all wrappings exist. It feeds the stream seals
    // that version 2 files carry.
    if (SUCCEEDED(hr) && version >= 2)
        hr = file.p->CreateSealKey(service_);
    if (FAILED(hr)) {
        // A failed creation gives the key handle back to the service, and the new file is released
        // with its ComRef.
        if (made.p != nullptr)
            made.p->ReleaseKeyHandle(service_);
        return hr;
    }
    // The caller gets its own reference to the key, while file_ takes over the file's reference
    // from the ComRef.
    made.p->AddRef();
    *key = made.p;
    file_ = file.p;
    file.p = nullptr;
    return S_OK;
}
