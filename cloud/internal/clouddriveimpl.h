// The class behind the cloud drive client's interfaces, for the library and
// its tests: its fields, the request frame's steps that every operation
// shares, and the item address helpers.
//
// Every member runs under the object lock held by the public method that
// called it (the lock is recursive).
#pragma once

#include <cstdint>

#include "cloud/clouddrive.h"
#include "cloud/cloudrecords.h"
#include "net/httprequest.h"
#include "net/webauth.h"
#include "runtime/comroot.h"
#include "runtime/threads.h"
#include "runtime/types.h"

class CAPIMSSPV2 : public virtual CVQInternalComRootTpl<CAPIMSSPV2>,
                   public virtual iVQCloudDrive,
                   public virtual iVQCloudFile,
                   public virtual iVQCloudShare,
                   public virtual iVQCloudLock,
                   public virtual CLockerMutex {
public:
    VQ_COM_ROOT_IUNKNOWN(CAPIMSSPV2)
    VQ_INTERFACE_MAP_BEGIN(iVQCloudDrive)
    VQ_INTERFACE_ENTRY(iVQCloudDrive)
    VQ_INTERFACE_ENTRY(iVQCloudFile)
    VQ_INTERFACE_ENTRY(iVQCloudShare)
    VQ_INTERFACE_ENTRY(iVQCloudLock)
    VQ_INTERFACE_MAP_END()

    CAPIMSSPV2();
    ~CAPIMSSPV2() override;
    CAPIMSSPV2(const CAPIMSSPV2&) = delete;
    CAPIMSSPV2& operator=(const CAPIMSSPV2&) = delete;

    // ---- Interface methods (clouddrive.cpp) ----
    HRESULT Init(const CloudDriveInitParams* params) override;
    HRESULT ReservedOperation() override;
    HRESULT IsReady() override;
    HRESULT SetDownloadFolder(const WCHAR* folder) override;

    // ---- Interface methods of the item addresses (cloudaddress.cpp) ----
    HRESULT GetItemReferences(const WCHAR* driveId, const WCHAR* itemId, const WCHAR* path,
                              WCHAR** itemAddress, WCHAR** pathAddress) override;
    HRESULT ResolveUrl(const WCHAR* url, WCHAR** driveId, WCHAR** itemId,
                       WCHAR** itemPath) override;

    // ---- The request frame (clouddrive.cpp) ----

    // Prepares the shared request for the URL, lets the authenticator add the
    // "Authorization" header (only for a URL of the base URL's origin; any
    // other URL gets the header cleared) and hands on the progress receiver.
    HRESULT Authorize(IUnknown* progress, const WCHAR* url);
    // The answer of the last send as a status (see clouddrive.cpp).
    HRESULT CheckResponse(HRESULT sendStatus);
    // A failed HTTP status refined by the answer's error body. *retry is set
    // when a renewed token makes the request worth repeating (may be null).
    HRESULT MapServerError(HRESULT status, const BYTE* body, uint32_t length, BOOL* retry);
    // Sets "X-RequestDigest" on the shared request, fetching a new digest
    // when the kept one has expired.
    HRESULT RefreshRequestDigest();
    // Hands a result with copies of the items (or, when users are given, the
    // users) to the caller's callback; nothing when both callbacks are null.
    // The payload is a counted string (runtime/strings.h) or null.
    HRESULT DeliverResult(CloudResultCallback function, iVQCloudRequestCallback* object,
                          void* userData, uint32_t kind, CloudItem* const* items,
                          uint32_t itemCount, CloudUser* const* users, uint32_t userCount,
                          const WCHAR* payload);
    // Whether the URL belongs to the base URL's origin (scheme, host and port,
    // letter case ignored). A relative URL does.
    bool IsBaseOrigin(const WCHAR* url) const;

    // ---- Item addresses (cloudaddress.cpp) ----

    HRESULT BuildUrl(const WCHAR* address, BOOL shortcut, WCHAR** url, WCHAR** driveId,
                     WCHAR** itemId);
    HRESULT EnsureDriveId();
    HRESULT FetchRootItemId(WCHAR** id);
    HRESULT GetRootItemRef(WCHAR** address, WCHAR** rootId);
    HRESULT ExpandDriveUrl(const WCHAR* address, WCHAR** out);

    // ---- Fields, in the object's order ----
    uint32_t m_ready = 0;
    iVQHttpRequest* m_request = nullptr;
    iVQWebAuth* m_authenticator = nullptr;
    uint32_t m_uploadState = 0;
    WCHAR* m_driveId = nullptr;
    WCHAR* m_rootItemId = nullptr;
    WCHAR* m_rootItemAddress = nullptr;
    WCHAR* m_baseUrl = nullptr;
    WCHAR* m_rootTenantName = nullptr;
    WCHAR* m_tenantId = nullptr;
    WCHAR* m_tenantName = nullptr;
    ListingCache m_listingCache;
    ListingCache m_sharedCache;
    WCHAR* m_downloadFolder = nullptr;
    WCHAR* m_requestDigest = nullptr;
    // Seconds since 1970 (WebAuthNowMs / 1000) after which the digest is
    // fetched again; 0 makes the first write fetch it.
    int64_t m_digestExpiry = 0;
};

// Address text helpers; each out is a new copy. E_INVALIDARG for null
// arguments.
HRESULT StripTrailingColon(const WCHAR* text, WCHAR** out);
HRESULT CloseRootSegment(const WCHAR* address, WCHAR** out);
