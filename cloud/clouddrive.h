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
// target, a download URL) is sent without an "Authorization" header.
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

// The methods below come in their interfaces' order; the reading, transfer,
// sharing and mail operations join them in their places.

struct iVQCloudDrive : public virtual IUnknown {
    // Takes each value the client does not have yet (never replaces one), then
    // sets ready when all three are present. Null params only re-evaluates
    // ready. E_OUTOFMEMORY when the URL cannot be copied.
    virtual HRESULT Init(const CloudDriveInitParams* params) = 0;
    // The id address and the path address of an item; each out may be null
    // (a new copy the caller frees).
    virtual HRESULT GetItemReferences(const WCHAR* driveId, const WCHAR* itemId, const WCHAR* path,
                                      WCHAR** itemAddress, WCHAR** pathAddress) = 0;
    // The drive id, item id and item path of an address; each out may be null.
    virtual HRESULT ResolveUrl(const WCHAR* url, WCHAR** driveId, WCHAR** itemId,
                               WCHAR** itemPath) = 0;
};

struct iVQCloudFile : public virtual IUnknown {
    virtual HRESULT Init(const CloudDriveInitParams* params) = 0;
    // Always E_NOTIMPL.
    virtual HRESULT ReservedOperation() = 0;
    // S_OK when ready, else E_NOT_INITIALIZED.
    virtual HRESULT IsReady() = 0;
    // Keeps a copy of the folder for downloaded files; null clears it.
    virtual HRESULT SetDownloadFolder(const WCHAR* folder) = 0;
};

struct iVQCloudShare : public virtual IUnknown {
    virtual HRESULT Init(const CloudDriveInitParams* params) = 0;
};

struct iVQCloudLock : public virtual IUnknown {
    virtual HRESULT Init(const CloudDriveInitParams* params) = 0;
};

// A new client, not ready, with one reference, handed out through
// iVQCloudDrive. E_INVALIDARG for a null out; E_NOTIMPL when the build has no
// cloud locations.
HRESULT CreateCloudDrive(iVQCloudDrive** out);
