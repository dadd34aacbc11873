// The class behind the cloud drive client's interfaces, for the library and
// its tests: its fields, the request frame's steps that every operation
// shares, and the item address helpers.
//
// Every member runs under the object lock held by the public method that
// called it (the lock is recursive).
#pragma once
#ifndef VYN_INTERNAL_CLOUD
#error "this header is internal to vyn_cloud"
#endif

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cloud/clouddrive.h"
#include "cloud/cloudrecords.h"
#include "net/httprequest.h"
#include "net/jsonitem.h"
#include "net/webauth.h"
#include "runtime/comroot.h"
#include "runtime/heap.h"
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

    // ---- Reading and sharing operations (cloudnavigation.cpp) ----
    HRESULT GetCurrentUser(CloudCurrentUser* user) override;
    HRESULT CheckConnection() override;
    HRESULT ItemExists(const WCHAR* address) override;
    HRESULT GetItem(const WCHAR* address, CloudResultCallback function,
                    iVQCloudRequestCallback* object, void* userData) override;
    HRESULT ListChildren(const WCHAR* address, CloudResultCallback function,
                         iVQCloudRequestCallback* object, void* userData, BOOL useCache) override;
    HRESULT Search(const WCHAR* address, const WCHAR* query, CloudResultCallback function,
                   iVQCloudRequestCallback* object, void* userData) override;
    HRESULT ForgetCachedListing(const WCHAR* address) override;
    HRESULT GetPermissions(const WCHAR* address, CloudPermission*** permissions,
                           uint32_t* count) override;
    HRESULT CreateSharingLink(const WCHAR* address, uint32_t ignored, BOOL readOnly,
                              CloudResultCallback function, iVQCloudRequestCallback* object,
                              void* userData) override;
    HRESULT ListSharedWithMe(const WCHAR* address, uint32_t ignored, CloudResultCallback function,
                             iVQCloudRequestCallback* object, void* userData,
                             BOOL useCache) override;
    HRESULT CheckOut(const WCHAR* address) override;
    HRESULT CheckIn(const WCHAR* address) override;

    // ---- Drive, sharing and mail operations (cloudsharing.cpp) ----
    HRESULT GetDrive(WCHAR** driveId, WCHAR** tenantId, WCHAR** tenantName) override;
    HRESULT GetDriveRoot(WCHAR** tenantName) override;
    HRESULT GetSharingInformation(const WCHAR* address, CloudResultCallback function,
                                  iVQCloudRequestCallback* object, void* userData) override;
    HRESULT ShareItem(const WCHAR* address, CloudUser* const* users, uint32_t count,
                      uint32_t ignored, CloudResultCallback function,
                      iVQCloudRequestCallback* object, void* userData) override;
    HRESULT RemoveSharing(const WCHAR* address, CloudUser* const* users, uint32_t count) override;
    HRESULT FindSiteUsers(const WCHAR* filter, const WCHAR* login, CloudResultCallback function,
                          iVQCloudRequestCallback* object, void* userData) override;
    HRESULT SendEmail(CloudUser* const* to, uint32_t toCount, CloudUser* const* cc,
                      uint32_t ccCount, const WCHAR* subject, const WCHAR* body) override;

    // ---- Transfer and modification operations (cloudtransfer.cpp) ----
    HRESULT CreateFolder(const WCHAR* parent, const WCHAR* name, uint32_t ignored,
                         CloudResultCallback function, iVQCloudRequestCallback* object,
                         void* userData) override;
    HRESULT MoveItem(const WCHAR* address, const WCHAR* targetFolder, uint32_t ignored,
                     BOOL replace, CloudResultCallback function, iVQCloudRequestCallback* object,
                     void* userData) override;
    HRESULT CopyItem(const WCHAR* source, const WCHAR* targetFolder, const WCHAR* newName,
                     uint32_t ignored, BOOL replace, CloudResultCallback function,
                     iVQCloudRequestCallback* object, void* userData) override;
    HRESULT RenameItem(const WCHAR* address, const WCHAR* newName, uint32_t ignored,
                       CloudResultCallback function, iVQCloudRequestCallback* object,
                       void* userData) override;
    HRESULT DeleteItem(const WCHAR* address, uint32_t ignored, CloudResultCallback function,
                       iVQCloudRequestCallback* object, void* userData) override;
    HRESULT DownloadToMemory(const WCHAR* address, uint32_t transfer1, uint32_t transfer2,
                             CloudResultCallback function, iVQCloudRequestCallback* object,
                             void* userData, iVQCloudProgress* progress) override;
    HRESULT DownloadToFile(const WCHAR* address, uint32_t transfer1, uint32_t transfer2,
                           CloudResultCallback function, iVQCloudRequestCallback* object,
                           void* userData, iVQCloudProgress* progress) override;
    HRESULT UploadFile(const WCHAR* localPath, const WCHAR* folder, const WCHAR* name, BOOL replace,
                       CloudResultCallback function, iVQCloudRequestCallback* object,
                       void* userData, iVQCloudProgress* progress) override;
    HRESULT UploadData(const WCHAR* data, const WCHAR* folder, const WCHAR* name, BOOL replace,
                       CloudResultCallback function, iVQCloudRequestCallback* object,
                       void* userData, iVQCloudProgress* progress) override;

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
    // letter case ignored). A relative URL (no scheme, no leading "//") does.
    bool IsBaseOrigin(const WCHAR* url) const;

    // ---- Item addresses (cloudaddress.cpp) ----

    HRESULT BuildUrl(const WCHAR* address, BOOL shortcut, WCHAR** url, WCHAR** driveId,
                     WCHAR** itemId);
    HRESULT EnsureDriveId();
    HRESULT FetchRootItemId(WCHAR** id);
    HRESULT GetRootItemRef(WCHAR** address, WCHAR** rootId);
    HRESULT ExpandDriveUrl(const WCHAR* address, WCHAR** out);

    // ---- Internal reading and sharing steps (cloudnavigation.cpp) ----

    // The item's permissions (the body of GetPermissions).
    HRESULT ListPermissions(const WCHAR* address, CloudPermission*** permissions, uint32_t* count);
    // The pre-authorised download URL of an item.
    HRESULT GetDownloadUrl(const WCHAR* address, WCHAR** url);
    // Withdraws a sharing link of a list item; S_OK once the request went out.
    HRESULT UnshareLink(uint32_t linkKind, const WCHAR* shareId, const WCHAR* siteUrl,
                        const WCHAR* listId, const WCHAR* listItemId);
    // Makes the login known to the site; hands out the answer body.
    HRESULT EnsureUser(const WCHAR* login, BYTE** body, uint32_t* length);

    // ---- Internal drive and sharing steps (cloudsharing.cpp) ----

    // The SharePoint ids of an item; each out may be null.
    HRESULT GetSharePointIds(const WCHAR* address, WCHAR** listId, WCHAR** listItemId,
                             WCHAR** siteUrl, WCHAR** tenantId, WCHAR** tenantName);
    HRESULT DeletePermission(const WCHAR* itemUrl, const WCHAR* permissionId);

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

// Request text helpers (cloudrequests.cpp), shared by every operation that
// puts outside text into a request.

// The text (as UTF-8) percent-encoded for one path segment or one query value:
// every byte but an ASCII letter, a digit and "-._~", so that no '/', '?',
// '#', '&', '\'', blank or non-ASCII byte can change what the URL names.
// E_INVALIDARG for null arguments.
HRESULT EncodeUrlComponent(const WCHAR* text, std::wstring* out);
// The text as the inside of a quoted literal of a search or filter
// expression: every '\'' doubled.
std::wstring QuoteLiteral(const WCHAR* text);
// The JSON item printed unformatted as UTF-8, the form of every request body.
HRESULT PrintJsonBody(iVQJSONItem* json, std::string* out);

// The records gathered for one answer (items, users, site users); frees what
// it still holds.
template <typename Record, void (*FreeRecord)(Record*)> struct CloudRecordList {
    std::vector<Record*> records;
    CloudRecordList() = default;
    CloudRecordList(const CloudRecordList&) = delete;
    CloudRecordList& operator=(const CloudRecordList&) = delete;
    ~CloudRecordList() { Clear(); }
    void Clear() {
        for (Record* record : records)
            FreeRecord(record);
        records.clear();
    }
    // Takes the records of an array (and frees the array itself); out of
    // memory, the records not taken are freed.
    HRESULT Take(Record** array, uint32_t count) {
        HRESULT hr = S_OK;
        try {
            records.reserve(records.size() + count);
        } catch (...) {
            hr = E_OUTOFMEMORY;
        }
        for (uint32_t i = 0; i < count; ++i) {
            if (SUCCEEDED(hr))
                records.push_back(array[i]);
            else
                FreeRecord(array[i]);
        }
        free(array);
        return hr;
    }
    uint32_t Count() const { return static_cast<uint32_t>(records.size()); }
    Record* const* Data() const { return records.empty() ? nullptr : records.data(); }
};

// Request URL steps shared by the operations (cloudaddress.cpp).

// The path appended to the base URL as it stands (JoinUrl, no encoding).
HRESULT CloudJoinUrl(const WCHAR* base, const std::wstring& path, std::wstring* out);
// The request URL of an address (BuildUrl) as a string; the drive and item
// ids of the address as well when asked for.
HRESULT CloudRequestUrl(CAPIMSSPV2* client, const WCHAR* address, BOOL shortcut, std::wstring* url,
                        HeapText* driveId = nullptr, HeapText* itemId = nullptr);

// Request steps shared by the operations (cloudnavigation.cpp).

// GET of a request URL through the frame: Authorize (no progress receiver)
// unless the caller has done so, Get, CheckResponse. Hands out the answer
// body (length 0 and no body for an empty answer).
HRESULT CloudGetAnswer(CAPIMSSPV2* client, const WCHAR* url, BOOL authorized, HeapPtr<BYTE>* body,
                       uint32_t* length);
// POST of a JSON body through the frame: Authorize, "Content-Type:
// application/json", "Accept" when given, the request digest, Post. With
// checkAnswer the answer goes through CheckResponse (a success becomes
// S_OK); without, the send status is returned.
HRESULT CloudPostJson(CAPIMSSPV2* client, const WCHAR* url, const std::string& body,
                      const WCHAR* accept, bool checkAnswer);

// Transfer operations (cloudtransfer.cpp).

// How long the copy monitor waits, on the client's clock (WebAuthNowMs), for
// a copy that the site keeps reporting as running before it gives up with
// E_TIMEOUT; the client lock stays held for that time at most.
constexpr uint64_t kCopyMonitorLimitMs = 10 * 60 * 1000;
// Replaces the copy monitor's pause between polls (SleepMs); null puts
// SleepMs back.
void SetCloudSleepForTesting(void (*sleep)(uint32_t milliseconds));
