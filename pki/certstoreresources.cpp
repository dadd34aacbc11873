// The certificate-store resources.
#include "pki/certstoreresources.h"

#include "runtime/status.h"

HRESULT CreateCertStoreResources(iCertStoreResources** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    return E_NOTIMPL;
}

HRESULT MakeCertFileName(CountedString, int32_t, WCHAR**) {
    return E_NOTIMPL;
}
HRESULT GetFileKind(const WCHAR*, int32_t*) {
    return E_NOTIMPL;
}
BOOL IsCertStoreFileName(const WCHAR*) {
    return FALSE;
}
