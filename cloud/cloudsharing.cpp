// The drive, sharing and mail operations of the cloud drive client: drive and
// tenant, sharing information, invitations, removal of sharing, site users
// and mail.
#include "cloud/internal/clouddriveimpl.h"
#include "runtime/status.h"

HRESULT CAPIMSSPV2::GetDrive(WCHAR** driveId, WCHAR** tenantId, WCHAR** tenantName) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::GetDriveRoot(WCHAR** tenantName) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::GetSharingInformation(const WCHAR* address, CloudResultCallback function,
                                          iVQCloudRequestCallback* object, void* userData) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::ShareItem(const WCHAR* address, CloudUser* const* users, uint32_t count,
                              uint32_t ignored, CloudResultCallback function,
                              iVQCloudRequestCallback* object, void* userData) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::RemoveSharing(const WCHAR* address, CloudUser* const* users, uint32_t count) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::FindSiteUsers(const WCHAR* filter, const WCHAR* login,
                                  CloudResultCallback function, iVQCloudRequestCallback* object,
                                  void* userData) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::SendEmail(CloudUser* const* to, uint32_t toCount, CloudUser* const* cc,
                              uint32_t ccCount, const WCHAR* subject, const WCHAR* body) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::GetSharePointIds(const WCHAR* address, WCHAR** listId, WCHAR** listItemId,
                                     WCHAR** siteUrl, WCHAR** tenantId, WCHAR** tenantName) {
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::DeletePermission(const WCHAR* itemUrl, const WCHAR* permissionId) {
    return E_NOTIMPL;
}
