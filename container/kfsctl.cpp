// The container's access-control part: the control file and what it holds.
#include <cstdlib>
#include <cstring>

#include "config/appsettings.h"
#include "config/registry.h"
#include "config/settings.h"
#include "container/internal/kfsctlobject.h"
#include "container/internal/kfsobject.h"
#include "runtime/runtimeinit.h"
#include "runtime/status.h"

namespace {

// The registry key and value under the user's product root that FillNewFileProperties reads the
// watermark text from.
const WCHAR kWatermarkKey[] = L"KEP";
const WCHAR kWatermarkValue[] = L"Watermark";

// Releases one reference and nulls the pointer, so a second call on the same member does nothing;
// the destructor, Init and ParseControlFile rely on it when they drop or replace a held interface.
template <class T> void ReleaseAndNull(T*& p) {
    if (p != nullptr)
        p->Release();
    p = nullptr;
}

} // namespace

// The new object starts with one reference, which belongs to the caller. Because the allocation is
// nothrow, running out of memory leaves *out null and returns E_OUTOFMEMORY instead of throwing.
HRESULT CKfsCtl::Create(CKfsCtl** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = new (std::nothrow) CKfsCtl;
    if (*out == nullptr)
        return E_OUTOFMEMORY;
    (*out)->AddRef();
    return S_OK;
}

CKfsCtl::~CKfsCtl() {
    ReleaseAndNull(file_);
    ReleaseAndNull(service_);
    free(folder_);
}

// The container pointer is stored without an AddRef. The new service is referenced before the old
// one is released, so passing the service already held keeps it alive. folder_ becomes the path up
// to its last '/': "/data/box.vyn" has its slash at index 5, so 5 characters are copied and a
// terminator is written at [5], giving "/data". A null path or one without '/' leaves folder_
// null, and no folder is searched for access files later. If the allocation fails, the service has
// already been replaced.
HRESULT CKfsCtl::Init(CKfs* container, IVQCA* service, const WCHAR* path) {
    container_ = container;
    if (service != nullptr)
        service->AddRef();
    ReleaseAndNull(service_);
    service_ = service;
    free(folder_);
    folder_ = nullptr;
    if (path != nullptr) {
        const WCHAR* slash = wcsrchr(path, L'/');
        if (slash != nullptr) {
            const size_t length = static_cast<size_t>(slash - path);
            folder_ = static_cast<WCHAR*>(malloc((length + 1) * sizeof(WCHAR)));
            if (folder_ == nullptr)
                return E_OUTOFMEMORY;
            memcpy(folder_, path, length * sizeof(WCHAR));
            folder_[length] = 0;
        }
    }
    return S_OK;
}

HRESULT CKfsCtl::ParseControlFile(CountedString blob, iEncryptionKey** key) {
    if (key == nullptr)
        return E_INVALIDARG;
    *key = nullptr;
    // Any control file held before is dropped first, so after a failed parse the object has none
    // and its accessors return E_NOT_INITIALIZED.
    ReleaseAndNull(file_);
    iEncryptedFile* file = nullptr;
    HRESULT hr = CreateEncFile(&file);
    if (FAILED(hr))
        return hr;
    // size counts bytes. An empty blob still gets one byte, so a null from malloc always means out
    // of memory and Load receives a valid pointer with size 0.
    const uint32_t size = CountedStringByteLen(blob);
    // Loading deciphers the buffer in place: work on a copy so that the
    // container's blob stays as read.
    BYTE* copy = static_cast<BYTE*>(malloc(size == 0 ? 1 : size));
    if (copy == nullptr) {
        file->Release();
        return E_OUTOFMEMORY;
    }
    if (size != 0)
        memcpy(copy, blob, size);
    hr = file->Load(copy, size);
    memset(copy, 0, size); // the deciphered body holds the key bytes
    free(copy);
    if (SUCCEEDED(hr))
        hr = file->GetKey(key);
    // A load that succeeds but yields no key counts as an invalid control file, so file_ is only
    // ever set to a file that has a key.
    if (SUCCEEDED(hr) && *key == nullptr)
        hr = E_VQ_VQKI_ENCFILE_INVALID;
    if (FAILED(hr)) {
        file->Release();
        return hr;
    }
    // file_ takes over the reference from CreateEncFile; on failure that reference was released
    // above.
    file_ = file;
    return S_OK;
}

HRESULT CKfsCtl::SaveControlFile(CountedString* blob) {
    if (blob == nullptr)
        return E_INVALIDARG;
    // Needs a control file held from an earlier successful ParseControlFile, else
    // E_NOT_INITIALIZED.
    if (file_ == nullptr)
        return E_NOT_INITIALIZED;
    return file_->Save(blob);
}

// Works on the file passed in, not on file_. Each step runs only while the earlier ones succeeded,
// and the first failure is returned. A missing or empty policy string, a registry value that
// cannot be read and settings that did not load leave those properties unset instead of failing.
HRESULT CKfsCtl::FillNewFileProperties(iEncryptedFile* file) {
    if (file == nullptr)
        return E_INVALIDARG;
    iEncryptedFileProperties* properties = nullptr;
    HRESULT hr = file->GetProperties(&properties);
    if (FAILED(hr))
        return hr;
    if (properties == nullptr)
        return E_UNEXPECTED;
    hr = properties->SetProductCode(GetProductCodeText());
    if (SUCCEEDED(hr)) {
        WCHAR* policies = GetPolicyString(kSettingPoliciesId, 1, 0);
        if (policies != nullptr && policies[0] != 0)
            hr = properties->SetPolicySet(policies);
        free(policies);
    }
    if (SUCCEEDED(hr)) {
        WCHAR* text = nullptr;
        if (SUCCEEDED(RegReadString(kRegRootUserProduct, kWatermarkKey, kWatermarkValue, &text)) &&
            text != nullptr)
            hr = properties->SetWatermarkText(text);
        free(text);
    }
    if (SUCCEEDED(hr)) {
        AppSettings settings;
        AppSettingsInit(&settings);
        AppSettingsLoad(&settings);
        // Only a loaded setting that forces the watermark sets the flag; the flag is never cleared
        // here.
        if (settings.loaded && AppSettingsIsWatermarkFileForced(&settings))
            hr = properties->SetWatermarkForced(1);
        AppSettingsFree(&settings);
    }
    properties->Release();
    return hr;
}

HRESULT CKfsCtl::Wrappings(iCtlWrappings** wrappings) {
    if (file_ == nullptr)
        return E_NOT_INITIALIZED;
    // A success that still yields no collection becomes E_NOT_INITIALIZED, so callers may use
    // *wrappings after SUCCEEDED without a null check; they own the reference.
    HRESULT hr = file_->GetWrappings(wrappings);
    if (SUCCEEDED(hr) && *wrappings == nullptr)
        hr = E_NOT_INITIALIZED;
    return hr;
}

HRESULT CKfsCtl::GetAccessIds(GUID** ids, uint32_t* count) {
    if (ids == nullptr || count == nullptr)
        return E_INVALIDARG;
    *ids = nullptr;
    *count = 0;
    iCtlWrappings* wrappings = nullptr;
    HRESULT hr = Wrappings(&wrappings);
    if (FAILED(hr))
        return hr;
    VQCA_AccessInfo* infos = nullptr;
    uint32_t n = 0;
    hr = wrappings->GetInfos(&infos, &n);
    wrappings->Release();
    if (FAILED(hr))
        return hr;
    // With no accesses, *ids stays null, *count stays 0 and S_OK is returned. Otherwise each
    // 16-byte accessId is copied in collection order.
    if (n != 0) {
        GUID* array = static_cast<GUID*>(malloc(n * sizeof(GUID)));
        if (array == nullptr) {
            FreeAccessInfoArray(infos, n);
            return E_OUTOFMEMORY;
        }
        for (uint32_t i = 0; i < n; ++i)
            memcpy(&array[i], infos[i].accessId, sizeof(GUID));
        *ids = array;
        *count = n;
    }
    // The info array from GetInfos is freed on every path once it succeeded, including the
    // allocation failure above.
    FreeAccessInfoArray(infos, n);
    return S_OK;
}

HRESULT CKfsCtl::GetAccessInfo(const GUID* id, VQCA_AccessInfo* info) {
    if (id == nullptr || info == nullptr)
        return E_INVALIDARG;
    iCtlWrappings* wrappings = nullptr;
    HRESULT hr = Wrappings(&wrappings);
    if (FAILED(hr))
        return hr;
    iCtlWrapping* wrapping = nullptr;
    // A failed Find, such as an unknown id, is returned unchanged.
    hr = wrappings->Find(id, &wrapping, nullptr);
    wrappings->Release();
    if (FAILED(hr))
        return hr;
    hr = wrapping->GetAccessInfo(info);
    wrapping->Release();
    return hr;
}

HRESULT CKfsCtl::GetWrappingsCopy(iCtlWrappings** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    iCtlWrappings* wrappings = nullptr;
    HRESULT hr = Wrappings(&wrappings);
    if (FAILED(hr))
        return hr;
    iCtlObject* object = nullptr;
    hr = wrappings->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(&object));
    wrappings->Release();
    if (FAILED(hr))
        return hr;
    IUnknown* copy = nullptr;
    // The deep copy comes from the iCtlObject clone. The clone's own reference is released once
    // the query for iCtlWrappings has taken one for the caller.
    hr = object->Clone(&copy);
    object->Release();
    if (FAILED(hr))
        return hr;
    hr = copy->QueryInterface(IID_iCtlWrappings, reinterpret_cast<void**>(out));
    copy->Release();
    return hr;
}

HRESULT CKfsCtl::SetWrappings(iCtlWrappings* wrappings) {
    if (file_ == nullptr)
        return E_NOT_INITIALIZED;
    return file_->SetWrappings(wrappings);
}

HRESULT CKfsCtl::GetKey(iEncryptionKey** key) {
    if (key == nullptr)
        return E_INVALIDARG;
    if (file_ == nullptr)
        return E_NOT_INITIALIZED;
    return file_->GetKey(key);
}

HRESULT CKfsCtl::GetEncFile(iEncryptedFile** file) {
    if (file == nullptr)
        return E_INVALIDARG;
    if (file_ == nullptr)
        return E_NOT_INITIALIZED;
    file_->AddRef();
    *file = file_;
    return S_OK;
}

// Reports what SetOpeningAccess or RenameAccess recorded; null outs are skipped, and the result is
// S_OK in every case.
HRESULT CKfsCtl::GetOpeningAccess(GUID* id, uint32_t* administrator) {
    if (id != nullptr)
        *id = openingAccess_;
    if (administrator != nullptr)
        *administrator = openingIsAdministrator_;
    return S_OK;
}

uint32_t CKfsCtl::GetVersion() {
    return file_ != nullptr ? file_->GetVersion() : 0;
}
