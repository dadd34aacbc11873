// The reading and sharing operations of the cloud drive client: the current
// user, items, listings, search, shared items, permissions, sharing links,
// check-out and check-in, and the connection check.
#include "cloud/internal/clouddriveimpl.h"
#include "runtime/status.h"

HRESULT CAPIMSSPV2::GetCurrentUser(CloudCurrentUser* user) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::CheckConnection() {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::ItemExists(const WCHAR* address) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::GetItem(const WCHAR* address, CloudResultCallback function,
                            iVQCloudRequestCallback* object, void* userData) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::ListChildren(const WCHAR* address, CloudResultCallback function,
                                 iVQCloudRequestCallback* object, void* userData, BOOL useCache) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::Search(const WCHAR* address, const WCHAR* query, CloudResultCallback function,
                           iVQCloudRequestCallback* object, void* userData) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::ForgetCachedListing(const WCHAR* address) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::GetPermissions(const WCHAR* address, CloudPermission*** permissions,
                                   uint32_t* count) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::CreateSharingLink(const WCHAR* address, uint32_t ignored, BOOL readOnly,
                                      CloudResultCallback function, iVQCloudRequestCallback* object,
                                      void* userData) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::ListSharedWithMe(const WCHAR* address, uint32_t ignored,
                                     CloudResultCallback function, iVQCloudRequestCallback* object,
                                     void* userData, BOOL useCache) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::CheckOut(const WCHAR* address) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::CheckIn(const WCHAR* address) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::ListPermissions(const WCHAR* address, CloudPermission*** permissions,
                                    uint32_t* count) {
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::GetDownloadUrl(const WCHAR* address, WCHAR** url) {
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::UnshareLink(uint32_t linkKind, const WCHAR* shareId, const WCHAR* siteUrl,
                                const WCHAR* listId, const WCHAR* listItemId) {
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::EnsureUser(const WCHAR* login, BYTE** body, uint32_t* length) {
    return E_NOTIMPL;
}
