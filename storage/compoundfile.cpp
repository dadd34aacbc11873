// CreateCompoundFile, OpenCompoundFile and OpenCompoundFileOnStream.
#include "storage/compoundfile.h"

#include "runtime/comroot.h"
#include "runtime/status.h"
#include "storage/cfapi.h"
#include "storage/cfio.h"
#include "storage/internal/cfstorage.h"

namespace {

// The root object over `root`; the request's failure is mapped when asked.
HRESULT RootObject(CFStorageHandle* root, const IID& riid, IStorage** out, bool mapped) {
    // A null `root` or a failing wrapper leaves `*out` as the caller set it; each caller nulls
    // `*out` before it gets here.
    void* object = nullptr;
    HRESULT hr = CreateCFStorageObject(root, riid, &object);
    // `mapped` picks the failure code: CreateCompoundFile passes false and gets the engine's own
    // code, the two open paths pass true and get it through MapToStorageStatus.
    if (FAILED(hr))
        return mapped ? MapToStorageStatus(hr) : hr;
    *out = static_cast<IStorage*>(object);
    return S_OK;
}

} // namespace

HRESULT CreateCompoundFile(const WCHAR* path, uint32_t createFlags, const IID& riid,
                           IStorage** out) {
    // `out` is checked first so that every later failure can leave `*out` null.
    if (out == nullptr)
        return E_CF_INVALID_ARGUMENT;
    *out = nullptr;
    if (path == nullptr || !IsEqualIID(riid, IID_IStorage))
        return E_CF_INVALID_ARGUMENT;
    CFStorageHandle* root = nullptr;
    HRESULT hr = CFCreateFile(path, createFlags, &root);
    if (FAILED(hr)) {
        // A failing create may still have handed back a handle; it is released here so that no
        // handle outlives the failure.
        if (root != nullptr)
            CFReleaseStorage(root);
        return hr;
    }
    return RootObject(root, riid, out, false);
}

HRESULT OpenCompoundFile(const WCHAR* path, uint32_t mode, const IID& riid, IStorage** out) {
    // The open paths report bad arguments as E_STG_INVALID_PARAMETER, while CreateCompoundFile
    // uses the engine's E_CF_INVALID_ARGUMENT.
    if (out == nullptr)
        return E_STG_INVALID_PARAMETER;
    *out = nullptr;
    if (path == nullptr || !IsEqualIID(riid, IID_IStorage))
        return E_STG_INVALID_PARAMETER;
    CFStorageHandle* root = nullptr;
    HRESULT hr = CompoundFileOpenPath(path, mode, &root);
    if (FAILED(hr)) {
        if (root != nullptr)
            CFReleaseStorage(root);
        return MapToStorageStatus(hr);
    }
    return RootObject(root, riid, out, true);
}

HRESULT OpenCompoundFileOnStream(IStream* stream, uint32_t flags, const IID& riid, IStorage** out) {
    if (out == nullptr)
        return E_STG_INVALID_PARAMETER;
    *out = nullptr;
    if (stream == nullptr || !IsEqualIID(riid, IID_IStorage))
        return E_STG_INVALID_PARAMETER;
    CFStorageHandle* root = nullptr;
    // The eCFCreateAlways bit alone chooses between creating and opening; either way the same
    // `flags` go to the provider call, over the stream I/O table.
    HRESULT hr = (flags & eCFCreateAlways)
                     ? CFCreateOnProvider(stream, CFGetStreamIoTable(), nullptr, flags, &root)
                     : CFOpenOnProvider(stream, CFGetStreamIoTable(), nullptr, flags, &root);
    if (FAILED(hr)) {
        if (root != nullptr)
            CFReleaseStorage(root);
        return MapToStorageStatus(hr);
    }
    return RootObject(root, riid, out, true);
}
