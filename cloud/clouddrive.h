// The cloud drive client: one object per site that speaks the site's REST
// interface (the drive interface under "/_api/v2.0" and a few calls of the
// site interface under "/_api/Web"). It owns no network code: every request
// goes through the host's HTTP request object (net/httprequest.h) and is
// authorised by a web authenticator (net/webauth.h), in practice the OAuth2
// authenticator.
//
// CreateCloudDrive makes the object; Init, through any of the four interfaces,
// hands it the authenticator, the request object and the site's base URL.
// Every method holds the object's recursive lock for its whole run, network
// waits and callbacks included, so a callback may call the client again on
// the same thread. Every method but Init, IsReady, SetDownloadFolder and
// ReservedOperation answers E_NOT_INITIALIZED (0x807A0002) until the client
// is ready.
//
// The bearer token goes only to the base URL's own origin (scheme, host and
// port): a request for a URL of another origin (a next link, a redirect
// target, a download URL) is sent without an "Authorization" header. The
// origin is read from the URL's authority, which ends at the first '/', '?'
// or '#' after "scheme://" (ParseUrlParts); a URL whose port cannot be read
// has no origin and gets no token.
//
// Results reach the caller through a callback function (user data, result)
// or, when the function is null, the callback object's OnResult; with both
// null the operation runs and its result is dropped. The result object
// belongs to the client: a receiver that keeps it adds a reference.
//
// The client is built only when the cloud locations switch is on
// (VYN_CLOUD_LOCATIONS); otherwise CreateCloudDrive answers E_NOTIMPL.
#pragma once

#include <cstdint>

#include "cloud/cloudrecords.h"
#include "net/httprequest.h"
#include "net/webauth.h"
#include "runtime/comroot.h"
#include "runtime/types.h"

// What Init takes; the caller keeps its values (the client adds references
// and copies the URL).
struct CloudDriveInitParams {
    iVQWebAuth* authenticator;
    iVQHttpRequest* request;
    const WCHAR* baseUrl; // the site's base URL; relative request paths are joined to it
};

// The object form of a result callback.
struct iVQCloudRequestCallback : public virtual IUnknown {
    virtual void OnResult(void* userData, iVQCloudRequestResult* result) = 0;
};

// Receives the progress of a transfer: bytes confirmed so far of the total.
struct iVQCloudProgress : public virtual IUnknown {
    virtual void OnProgress(uint64_t done, uint64_t total) = 0;
};

// What MoveItem and CopyItem read from their user data when the replace flag
// is set: the item that already holds the name in the target folder, and
// that item's current name. The same user data still reaches the callback.
struct CloudReplaceTarget {
    const WCHAR* address;
    const WCHAR* name;
};

// The methods below come in their interfaces' order.

struct iVQCloudDrive : public virtual IUnknown {
    // Takes each value the client does not have yet (never replaces one), then
    // sets ready when all three are present. Null params only re-evaluates
    // ready. E_OUTOFMEMORY when the URL cannot be copied.
    virtual HRESULT Init(const CloudDriveInitParams* params) = 0;
    // Fills the caller's record with the signed-in user.
    virtual HRESULT GetCurrentUser(CloudCurrentUser* user) = 0;
    // Copies of the drive id, the tenant id and the tenant name; each out may
    // be null.
    virtual HRESULT GetDrive(WCHAR** driveId, WCHAR** tenantId, WCHAR** tenantName) = 0;
    // The id address and the path address of an item; each out may be null
    // (a new copy the caller frees).
    virtual HRESULT GetItemReferences(const WCHAR* driveId, const WCHAR* itemId, const WCHAR* path,
                                      WCHAR** itemAddress, WCHAR** pathAddress) = 0;
    // The drive id, item id and item path of an address; each out may be null.
    virtual HRESULT ResolveUrl(const WCHAR* url, WCHAR** driveId, WCHAR** itemId,
                               WCHAR** itemPath) = 0;
    // A copy of the tenant name of the drive root.
    virtual HRESULT GetDriveRoot(WCHAR** tenantName) = 0;
    // S_OK unless the site cannot be reached (time-out or network error).
    virtual HRESULT CheckConnection() = 0;
};

struct iVQCloudFile : public virtual IUnknown {
    virtual HRESULT Init(const CloudDriveInitParams* params) = 0;
    // S_OK when the item exists, E_NOTFOUND when the site does not know it.
    virtual HRESULT ItemExists(const WCHAR* address) = 0;
    virtual HRESULT GetItem(const WCHAR* address, CloudResultCallback function,
                            iVQCloudRequestCallback* object, void* userData) = 0;
    // All children of a folder, every page; with useCache the listing cache
    // answers when it holds the folder.
    virtual HRESULT ListChildren(const WCHAR* address, CloudResultCallback function,
                                 iVQCloudRequestCallback* object, void* userData,
                                 BOOL useCache) = 0;
    virtual HRESULT GetSharingInformation(const WCHAR* address, CloudResultCallback function,
                                          iVQCloudRequestCallback* object, void* userData) = 0;
    // Always E_NOTIMPL.
    virtual HRESULT ReservedOperation() = 0;
    virtual HRESULT CreateFolder(const WCHAR* parent, const WCHAR* name, uint32_t ignored,
                                 CloudResultCallback function, iVQCloudRequestCallback* object,
                                 void* userData) = 0;
    virtual HRESULT MoveItem(const WCHAR* address, const WCHAR* targetFolder, uint32_t ignored,
                             BOOL replace, CloudResultCallback function,
                             iVQCloudRequestCallback* object, void* userData) = 0;
    virtual HRESULT CopyItem(const WCHAR* source, const WCHAR* targetFolder, const WCHAR* newName,
                             uint32_t ignored, BOOL replace, CloudResultCallback function,
                             iVQCloudRequestCallback* object, void* userData) = 0;
    virtual HRESULT RenameItem(const WCHAR* address, const WCHAR* newName, uint32_t ignored,
                               CloudResultCallback function, iVQCloudRequestCallback* object,
                               void* userData) = 0;
    virtual HRESULT DeleteItem(const WCHAR* address, uint32_t ignored, CloudResultCallback function,
                               iVQCloudRequestCallback* object, void* userData) = 0;
    virtual HRESULT DownloadToMemory(const WCHAR* address, uint32_t transfer1, uint32_t transfer2,
                                     CloudResultCallback function, iVQCloudRequestCallback* object,
                                     void* userData, iVQCloudProgress* progress) = 0;
    virtual HRESULT DownloadToFile(const WCHAR* address, uint32_t transfer1, uint32_t transfer2,
                                   CloudResultCallback function, iVQCloudRequestCallback* object,
                                   void* userData, iVQCloudProgress* progress) = 0;
    virtual HRESULT UploadFile(const WCHAR* localPath, const WCHAR* folder, const WCHAR* name,
                               BOOL replace, CloudResultCallback function,
                               iVQCloudRequestCallback* object, void* userData,
                               iVQCloudProgress* progress) = 0;
    // data is a counted string (runtime/strings.h).
    virtual HRESULT UploadData(const WCHAR* data, const WCHAR* folder, const WCHAR* name,
                               BOOL replace, CloudResultCallback function,
                               iVQCloudRequestCallback* object, void* userData,
                               iVQCloudProgress* progress) = 0;
    // The items below a folder that match the query text, every page.
    virtual HRESULT Search(const WCHAR* address, const WCHAR* query, CloudResultCallback function,
                           iVQCloudRequestCallback* object, void* userData) = 0;
    // Drops the folder's entries from both listing caches.
    virtual HRESULT ForgetCachedListing(const WCHAR* address) = 0;
    // The item's permissions; the caller frees the array
    // (FreeCloudPermissionArray).
    virtual HRESULT GetPermissions(const WCHAR* address, CloudPermission*** permissions,
                                   uint32_t* count) = 0;
    // S_OK when ready, else E_NOT_INITIALIZED.
    virtual HRESULT IsReady() = 0;
    // Keeps a copy of the folder for downloaded files; null clears it.
    virtual HRESULT SetDownloadFolder(const WCHAR* folder) = 0;
};

struct iVQCloudShare : public virtual IUnknown {
    virtual HRESULT Init(const CloudDriveInitParams* params) = 0;
    // Invites the users (read or write by their role) to the item.
    virtual HRESULT ShareItem(const WCHAR* address, CloudUser* const* users, uint32_t count,
                              uint32_t ignored, CloudResultCallback function,
                              iVQCloudRequestCallback* object, void* userData) = 0;
    // Withdraws the users' permissions and sharing links from the item.
    virtual HRESULT RemoveSharing(const WCHAR* address, CloudUser* const* users,
                                  uint32_t count) = 0;
    virtual HRESULT CreateSharingLink(const WCHAR* address, uint32_t ignored, BOOL readOnly,
                                      CloudResultCallback function, iVQCloudRequestCallback* object,
                                      void* userData) = 0;
    // The shared children of a folder and the items shared with the user.
    virtual HRESULT ListSharedWithMe(const WCHAR* address, uint32_t ignored,
                                     CloudResultCallback function, iVQCloudRequestCallback* object,
                                     void* userData, BOOL useCache) = 0;
    // The site's users that match the filter (null: all); with none found and
    // a login given, that login made known to the site.
    virtual HRESULT FindSiteUsers(const WCHAR* filter, const WCHAR* login,
                                  CloudResultCallback function, iVQCloudRequestCallback* object,
                                  void* userData) = 0;
    // Sends an HTML mail through the site to the users' e-mail addresses.
    virtual HRESULT SendEmail(CloudUser* const* to, uint32_t toCount, CloudUser* const* cc,
                              uint32_t ccCount, const WCHAR* subject, const WCHAR* body) = 0;
};

struct iVQCloudLock : public virtual IUnknown {
    virtual HRESULT Init(const CloudDriveInitParams* params) = 0;
    virtual HRESULT CheckOut(const WCHAR* address) = 0;
    virtual HRESULT CheckIn(const WCHAR* address) = 0;
};

// A new client, not ready, with one reference, handed out through
// iVQCloudDrive. E_INVALIDARG for a null out; E_NOTIMPL when the build has no
// cloud locations.
HRESULT CreateCloudDrive(iVQCloudDrive** out);
