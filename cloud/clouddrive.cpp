// The cloud drive client object: creation, Init and the lock, and the request
// frame that every operation follows.
#include "cloud/clouddrive.h"

#include <cstdlib>

#include "cloud/internal/clouddriveimpl.h"
#include "runtime/strings.h"

#ifndef VYN_CLOUD_LOCATIONS
#define VYN_CLOUD_LOCATIONS 0
#endif

CAPIMSSPV2::CAPIMSSPV2() {
    ListingCacheInit(&m_listingCache);
    ListingCacheInit(&m_sharedCache);
}

CAPIMSSPV2::~CAPIMSSPV2() {
    if (m_request != nullptr)
        m_request->Release();
    if (m_authenticator != nullptr)
        m_authenticator->Release();
    for (WCHAR* text : {m_driveId, m_rootItemId, m_rootItemAddress, m_baseUrl, m_rootTenantName,
                        m_tenantId, m_tenantName, m_downloadFolder, m_requestDigest})
        free(text);
    ListingCacheClear(&m_listingCache);
    ListingCacheClear(&m_sharedCache);
}

HRESULT CAPIMSSPV2::Init(const CloudDriveInitParams* params) {
    CLockerScope lock(*this);
    if (params != nullptr) {
        if (m_baseUrl == nullptr && params->baseUrl != nullptr) {
            HRESULT hr = WideStrDup(params->baseUrl, &m_baseUrl);
            if (FAILED(hr))
                return E_OUTOFMEMORY;
        }
        if (m_authenticator == nullptr && params->authenticator != nullptr) {
            m_authenticator = params->authenticator;
            m_authenticator->AddRef();
        }
        if (m_request == nullptr && params->request != nullptr) {
            m_request = params->request;
            m_request->AddRef();
        }
    }
    m_ready = (m_authenticator != nullptr && m_request != nullptr && m_baseUrl != nullptr) ? 1 : 0;
    return S_OK;
}

HRESULT CAPIMSSPV2::ReservedOperation() {
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::IsReady() {
    CLockerScope lock(*this);
    return m_ready ? S_OK : E_NOT_INITIALIZED;
}

HRESULT CAPIMSSPV2::SetDownloadFolder(const WCHAR* folder) {
    CLockerScope lock(*this);
    WCHAR* copy = nullptr;
    if (folder != nullptr && FAILED(WideStrDup(folder, &copy)))
        return E_OUTOFMEMORY;
    free(m_downloadFolder);
    m_downloadFolder = copy;
    return S_OK;
}

HRESULT CAPIMSSPV2::Authorize(IUnknown*, const WCHAR*) {
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::CheckResponse(HRESULT) {
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::MapServerError(HRESULT status, const BYTE*, uint32_t, BOOL*) {
    return status;
}

HRESULT CAPIMSSPV2::RefreshRequestDigest() {
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::DeliverResult(CloudResultCallback, iVQCloudRequestCallback*, void*, uint32_t,
                                  CloudItem* const*, uint32_t, CloudUser* const*, uint32_t,
                                  const WCHAR*) {
    return E_NOTIMPL;
}

bool CAPIMSSPV2::IsBaseOrigin(const WCHAR*) const {
    return true;
}

HRESULT CreateCloudDrive(iVQCloudDrive** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    if (!VYN_CLOUD_LOCATIONS)
        return E_NOTIMPL;
    return CVQInternalComRootTpl<CAPIMSSPV2>::CreateInstance(IID_iVQCloudDrive,
                                                             reinterpret_cast<void**>(out));
}
