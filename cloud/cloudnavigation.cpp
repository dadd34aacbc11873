// The reading and sharing operations of the cloud drive client: the current
// user, items, listings, search, shared items, permissions, sharing links,
// check-out and check-in, and the connection check.
//
// Listings follow the site's next links page by page under the lock and put
// what they read into the listing caches, keyed by the folder's request URL.
// Outside text reaches a request only through the request text helpers: a
// search text is a quoted literal with its quotes doubled, percent-encoded; a
// request body is printed by the JSON item.
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "cloud/cloudreaders.h"
#include "cloud/internal/clouddriveimpl.h"
#include "net/jsonitem.h"
#include "net/urlhelpers.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"

namespace {

// The item properties asked for by GetItem, ListChildren and ListSharedWithMe.
constexpr WCHAR kSelectList[] =
    L"id,name,webUrl,createdBy,lastModifiedBy,createdDateTime,lastModifiedDateTime,size,"
    L"childCount,folder,user,displayName,shared,parentReference,publication";

// The items gathered over the pages of a listing.
using ItemCollection = CloudRecordList<CloudItem, FreeCloudItem>;

// One page of a listing: the answer's items (none for an empty page) and the
// link to the next page.
HRESULT ReadPage(CAPIMSSPV2* client, const std::wstring& url, BOOL authorized, BOOL reduced,
                 ItemCollection* collection, HeapText* nextLink) {
    // The link is cleared first, so a failed request or a failed read never leaves the previous
    // page's link behind to be followed again.
    nextLink->reset();
    HeapPtr<BYTE> body;
    uint32_t length = 0;
    // The caller's authorized flag passes straight through: ReadAllChildren has already authorised
    // the page, while Search passes FALSE so that CloudGetAnswer authorises each page for its own
    // URL.
    HRESULT hr = CloudGetAnswer(client, url.c_str(), authorized, &body, &length);
    if (FAILED(hr))
        return hr;
    CloudItem** page = nullptr;
    uint32_t count = 0;
    WCHAR* next = nullptr;
    hr = ReadCloudListing(reinterpret_cast<const char*>(body.get()), length, &page, &count, &next,
                          reduced);
    // The next link is kept even when the reader reports E_NO_MORE_FILES, so an empty page can
    // still be followed by further pages.
    nextLink->reset(next);
    // An empty page counts as success and adds nothing to the collection.
    if (hr == E_NO_MORE_FILES)
        return S_OK;
    if (FAILED(hr))
        return hr;
    // The collection takes over the page's records and frees them when it is destroyed.
    return collection->Take(page, count);
}

// Every child of the folder K, page after page. "Accept" is set before each
// page when asked for; the pages after the first are authorised for their own
// URL (the first was authorised by the caller or here).
HRESULT ReadAllChildren(CAPIMSSPV2* client, const std::wstring& folderUrl, bool setAccept,
                        bool authorizeFirst, ItemCollection* collection) {
    // The first page asks for the folder's children with the fixed property list, giving "<folder
    // URL>/children?$select=id,name,...".
    std::wstring pageUrl;
    HRESULT hr = CloudJoinUrl(folderUrl.c_str(), std::wstring(L"/children?$select=") + kSelectList,
                              &pageUrl);
    if (FAILED(hr))
        return hr;
    // Only the first page can skip authorisation, when the caller has already done it; every later
    // page is authorised for its own next link.
    bool authorize = authorizeFirst;
    for (;;) {
        if (authorize && FAILED(hr = client->Authorize(nullptr, pageUrl.c_str())))
            return hr;
        authorize = true;
        // The header is set again before each page instead of once before the loop.
        if (setAccept && FAILED(hr = client->m_request->SetHeader(L"Accept", L"application/json")))
            return hr;
        HeapText next;
        // TRUE is passed because authorisation was handled just above or by the caller.
        if (FAILED(hr = ReadPage(client, pageUrl, TRUE, FALSE, collection, &next)))
            return hr;
        if (!next)
            return S_OK;
        // The next link is used as it stands, without going through CloudRequestUrl; the loop ends
        // on the first page that has no next link.
        pageUrl = next.get();
    }
}

// The text is copied before the old value is freed, so a failed copy leaves the field as it was.
HRESULT SetText(WCHAR** field, const std::wstring& text) {
    WCHAR* copy = nullptr;
    const HRESULT hr = WideStrDup(text.c_str(), &copy);
    if (FAILED(hr))
        return hr;
    free(*field);
    *field = copy;
    return S_OK;
}

} // namespace

// ---- Shared request steps ----

HRESULT CloudGetAnswer(CAPIMSSPV2* client, const WCHAR* url, BOOL authorized, HeapPtr<BYTE>* body,
                       uint32_t* length) {
    // All four pointers are required; the outs are cleared before any request, so a caller never
    // sees a stale body.
    if (client == nullptr || url == nullptr || body == nullptr || length == nullptr)
        return E_INVALIDARG;
    body->reset();
    *length = 0;
    HRESULT hr;
    // A caller that has already authorised for this URL passes TRUE so the header is not set
    // twice.
    if (!authorized && FAILED(hr = client->Authorize(nullptr, url)))
        return hr;
    BYTE* bytes = nullptr;
    const HRESULT sent = client->m_request->Get(url, &bytes, length);
    // The body is taken into ownership before the status is checked, so it is freed on every
    // return path, the error answers included.
    body->reset(bytes);
    hr = client->CheckResponse(sent);
    if (FAILED(hr))
        return hr;
    // A null body forces the length to 0, so readers always receive either bytes with a length or
    // (null, 0).
    if (!*body)
        *length = 0;
    return S_OK;
}

// The steps run in a fixed order before the POST: authorisation, Content-Type, an optional Accept,
// then the request digest.
HRESULT CloudPostJson(CAPIMSSPV2* client, const WCHAR* url, const std::string& body,
                      const WCHAR* accept, bool checkAnswer) {
    if (client == nullptr || url == nullptr)
        return E_INVALIDARG;
    HRESULT hr = client->Authorize(nullptr, url);
    if (FAILED(hr) ||
        FAILED(hr = client->m_request->SetHeader(L"Content-Type", L"application/json")))
        return hr;
    if (accept != nullptr && FAILED(hr = client->m_request->SetHeader(L"Accept", accept)))
        return hr;
    if (FAILED(hr = client->RefreshRequestDigest()))
        return hr;
    const HRESULT sent = client->m_request->Post(url, reinterpret_cast<const BYTE*>(body.data()),
                                                 static_cast<uint32_t>(body.size()), 0, nullptr);
    // Without checkAnswer the raw send result is returned, so a caller can read the answer body
    // whatever its status, as EnsureUser does.
    if (!checkAnswer)
        return sent;
    hr = client->CheckResponse(sent);
    // Any success code from CheckResponse is reduced to S_OK.
    return FAILED(hr) ? hr : S_OK;
}

// ---- The current user and the connection ----

HRESULT CAPIMSSPV2::GetCurrentUser(CloudCurrentUser* user) {
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;
    if (user == nullptr)
        return E_INVALIDARG;
    std::wstring url;
    // The path is joined straight to the base URL rather than resolved through CloudRequestUrl.
    HRESULT hr = CloudJoinUrl(m_baseUrl, L"/_api/Web/CurrentUser", &url);
    if (FAILED(hr) || FAILED(hr = Authorize(nullptr, url.c_str())) ||
        FAILED(hr = m_request->SetHeader(L"Accept", L"application/json")))
        return hr;
    BYTE* bytes = nullptr;
    uint32_t length = 0;
    // A raw Get is used instead of CloudGetAnswer, because the reader judges the answer by its
    // content.
    hr = m_request->Get(url.c_str(), &bytes, &length);
    HeapPtr<BYTE> body(bytes);
    if (FAILED(hr))
        return hr;
    // The status is not examined: an answer without the identity fields is
    // refused by the reader.
    hr = ReadCurrentUser(reinterpret_cast<const char*>(bytes), bytes != nullptr ? length : 0, user);
    if (FAILED(hr))
        return hr;
    // When the answer carries no tenant id, or an empty one, the tenant id is taken from GetDrive;
    // the recursive lock lets that call run while this one holds it.
    if (user->tenantId == nullptr || user->tenantId[0] == L'\0') {
        WCHAR* tenant = nullptr;
        hr = GetDrive(nullptr, &tenant, nullptr);
        if (FAILED(hr))
            return hr;
        // Any empty string from the reader is freed before the drive's tenant id replaces it.
        free(user->tenantId);
        user->tenantId = tenant;
    }
    return S_OK;
}

HRESULT CAPIMSSPV2::CheckConnection() {
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;
    std::wstring url;
    // The empty address resolves to the base request URL, which serves as the target of the probe.
    HRESULT hr = CloudRequestUrl(this, L"", FALSE, &url);
    if (FAILED(hr) || FAILED(hr = m_request->SetOption(0)) || FAILED(hr = RefreshRequestDigest()))
        return hr;
    const HRESULT probe = m_request->Probe(url.c_str());
    // Only a time-out or an unknown network error counts as unreachable; any other probe result,
    // an HTTP error included, shows that the site answered and gives S_OK.
    if (probe == E_HTTP_408_REQUEST_TIMEOUT || probe == E_VQ_UNKNOWN_NETWORK_ERROR)
        return probe;
    return S_OK;
}

// ---- Items ----

HRESULT CAPIMSSPV2::ItemExists(const WCHAR* address) {
    // The null check comes before the lock and the readiness check, so a null address gets
    // E_INVALIDARG even while the client is not ready.
    if (address == nullptr)
        return E_INVALIDARG;
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;
    std::wstring url;
    HRESULT hr = CloudRequestUrl(this, address, FALSE, &url);
    if (FAILED(hr))
        return hr;
    HeapPtr<BYTE> body;
    uint32_t length = 0;
    hr = CloudGetAnswer(this, url.c_str(), FALSE, &body, &length);
    // Only a 404 becomes E_NOTFOUND; every other failure is passed on unchanged.
    if (hr == E_HTTP_404_NOT_FOUND)
        return E_NOTFOUND;
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CAPIMSSPV2::GetItem(const WCHAR* address, CloudResultCallback function,
                            iVQCloudRequestCallback* object, void* userData) {
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;
    if (address == nullptr)
        return E_INVALIDARG;
    std::wstring url, selectUrl;
    HeapText driveId, itemId;
    // Resolving the address also gives the drive id and item id, which are needed if the item
    // turns out to be the drive root.
    HRESULT hr = CloudRequestUrl(this, address, FALSE, &url, &driveId, &itemId);
    if (FAILED(hr) ||
        FAILED(hr =
                   CloudJoinUrl(url.c_str(), std::wstring(L"?$select=") + kSelectList, &selectUrl)))
        return hr;
    HeapPtr<BYTE> body;
    uint32_t length = 0;
    if (FAILED(hr = CloudGetAnswer(this, selectUrl.c_str(), FALSE, &body, &length)))
        return hr;
    CloudItem* item = nullptr;
    hr = ParseCloudItem(reinterpret_cast<const char*>(body.get()), length, &item);
    if (FAILED(hr))
        return hr;
    // The holder owns the parsed item, so it is freed on every return, including a failed SetText,
    // once delivery has finished.
    ItemCollection hold;
    hold.records.push_back(item);
    // The drive root has no parent: it names itself instead.
    if (item->parentPathAddress == nullptr && driveId && itemId &&
        FAILED(hr = SetText(&item->parentPathAddress,
                            std::wstring(L"/drives/") + driveId.get() + L"/items/" + itemId.get())))
        return hr;
    return DeliverResult(function, object, userData, kCloudResultGetItem, hold.Data(), 1, nullptr,
                         0, nullptr);
}

// ---- Listings ----

HRESULT CAPIMSSPV2::ListChildren(const WCHAR* address, CloudResultCallback function,
                                 iVQCloudRequestCallback* object, void* userData, BOOL useCache) {
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;
    if (address == nullptr)
        return E_INVALIDARG;
    std::wstring key;
    // The request URL is also the cache key, and it is authorised before the cache lookup, so a
    // cache hit still calls Authorize.
    HRESULT hr = CloudRequestUrl(this, address, FALSE, &key);
    if (FAILED(hr) || FAILED(hr = Authorize(nullptr, key.c_str())))
        return hr;
    ItemCollection collection;
    bool cached = false;
    if (useCache) {
        CloudItem** items = nullptr;
        uint32_t count = 0;
        // E_NOTFOUND means a cache miss and leads to a network read; any other failure ends the
        // call.
        hr = ListingCacheGet(&m_listingCache, key.c_str(), &items, &count);
        if (SUCCEEDED(hr)) {
            if (FAILED(hr = collection.Take(items, count)))
                return hr;
            cached = true;
        } else if (hr != E_NOTFOUND) {
            return hr;
        }
    }
    if (!cached) {
        // Accept is requested on every page, but the first page is not authorised again because
        // that was done above; the fresh listing then replaces the folder's cache entry.
        if (FAILED(hr = ReadAllChildren(this, key, true, false, &collection)) ||
            FAILED(hr = ListingCachePut(&m_listingCache, key.c_str(), collection.Data(),
                                        collection.Count(), TRUE)))
            return hr;
    }
    return DeliverResult(function, object, userData, kCloudResultListChildren, collection.Data(),
                         collection.Count(), nullptr, 0, nullptr);
}

HRESULT CAPIMSSPV2::Search(const WCHAR* address, const WCHAR* query, CloudResultCallback function,
                           iVQCloudRequestCallback* object, void* userData) {
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;
    if (address == nullptr || query == nullptr)
        return E_INVALIDARG;
    std::wstring key, literal, pageUrl;
    // With the query it's, the text becomes it''s before it is percent-encoded and placed in
    // "<item>/search(q='...')".
    HRESULT hr = CloudRequestUrl(this, address, FALSE, &key);
    // The query is a quoted literal: its own quotes are doubled, and the
    // whole is percent-encoded so that nothing in it ends the path.
    if (FAILED(hr) || FAILED(hr = EncodeUrlComponent(QuoteLiteral(query).c_str(), &literal)) ||
        FAILED(hr = CloudJoinUrl(key.c_str(), L"/search(q='" + literal + L"')", &pageUrl)))
        return hr;
    ItemCollection collection;
    for (;;) {
        HeapText next;
        // FALSE makes CloudGetAnswer authorise each page for its own URL; TRUE asks the reader for
        // the reduced form of the listing.
        if (FAILED(hr = ReadPage(this, pageUrl, FALSE, TRUE, &collection, &next)))
            return hr;
        if (!next)
            break;
        // Unlike ReadAllChildren, each next link is passed through CloudRequestUrl before it is
        // requested.
        if (FAILED(hr = CloudRequestUrl(this, next.get(), FALSE, &pageUrl)))
            return hr;
    }
    return DeliverResult(function, object, userData, kCloudResultSearch, collection.Data(),
                         collection.Count(), nullptr, 0, nullptr);
}

HRESULT CAPIMSSPV2::ForgetCachedListing(const WCHAR* address) {
    CLockerScope lock(*this);
    // Here the null check and the URL resolution both come before the readiness check.
    if (address == nullptr)
        return E_INVALIDARG;
    std::wstring key;
    HRESULT hr = CloudRequestUrl(this, address, FALSE, &key);
    if (FAILED(hr))
        return hr;
    if (!m_ready)
        return E_NOT_INITIALIZED;
    hr = ListingCacheRemove(&m_listingCache, key.c_str());
    if (FAILED(hr))
        return hr;
    // The shared cache is cleared only when the listing cache removal has succeeded.
    hr = ListingCacheRemove(&m_sharedCache, key.c_str());
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CAPIMSSPV2::ListSharedWithMe(const WCHAR* address, uint32_t ignored,
                                     CloudResultCallback function, iVQCloudRequestCallback* object,
                                     void* userData, BOOL useCache) {
    (void)ignored;
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;
    if (address == nullptr)
        return E_INVALIDARG;
    std::wstring key;
    HRESULT hr = CloudRequestUrl(this, address, FALSE, &key);
    if (FAILED(hr))
        return hr;
    ItemCollection shared;
    if (useCache) {
        CloudItem** items = nullptr;
        uint32_t count = 0;
        // A hit answers straight from the shared cache, with no network request.
        hr = ListingCacheGet(&m_sharedCache, key.c_str(), &items, &count);
        if (SUCCEEDED(hr)) {
            if (FAILED(hr = shared.Take(items, count)))
                return hr;
            return DeliverResult(function, object, userData, kCloudResultSharedWithMe,
                                 shared.Data(), shared.Count(), nullptr, 0, nullptr);
        }
        if (hr != E_NOTFOUND)
            return hr;
    }

    {
        ItemCollection children;
        // The children are read with their first page authorised here and without the Accept
        // header, and the listing cache is refreshed with them as a side effect.
        if (FAILED(hr = ReadAllChildren(this, key, false, true, &children)) ||
            FAILED(hr = ListingCachePut(&m_listingCache, key.c_str(), children.Data(),
                                        children.Count(), TRUE)))
            return hr;
        if (children.Count() > 0) {
            CloudItem** items = nullptr;
            uint32_t count = 0;
            // The shared list starts with the items that CopySharedItems copies out of the
            // children, and an empty folder skips this step.
            if (FAILED(hr = CopySharedItems(children.Data(), children.Count(), &items, &count)) ||
                FAILED(hr = shared.Take(items, count)))
                return hr;
        }
        // The entry stored here holds only the shared children; it is replaced or removed below
        // once the sharedWithMe answer has been read.
        if (FAILED(hr = ListingCachePut(&m_sharedCache, key.c_str(), shared.Data(), shared.Count(),
                                        TRUE)))
            return hr;
    }

    std::wstring sharedUrl;
    if (FAILED(hr = CloudJoinUrl(m_baseUrl, L"/_api/v2.0/drive/sharedWithMe?allowExternal=true",
                                 &sharedUrl)))
        return hr;
    HeapPtr<BYTE> body;
    uint32_t length = 0;
    // This request goes to the drive-wide sharedWithMe address joined to the base URL, not to the
    // folder.
    if (FAILED(hr = CloudGetAnswer(this, sharedUrl.c_str(), FALSE, &body, &length)))
        return hr;
    CloudItem** items = nullptr;
    uint32_t count = 0;
    WCHAR* next = nullptr;
    hr = ReadSharedWithMe(reinterpret_cast<const char*>(body.get()), length, &items, &count, &next,
                          FALSE);
    // The reader hands over the next link, which is freed here unused.
    free(next);
    // E_NO_MORE_FILES means the answer holds no items, so nothing is appended.
    if (hr == E_NO_MORE_FILES) {
        items = nullptr;
        count = 0;
    } else if (FAILED(hr)) {
        return hr;
    }
    // Every item from this answer is marked as shared, whatever flag the reader set.
    for (uint32_t i = 0; i < count; ++i)
        items[i]->shared = 1;
    // These items are appended after the shared children, so the delivered order is the folder's
    // shared children first, then the items shared with the user.
    if (FAILED(hr = shared.Take(items, count)))
        return hr;
    // An empty result removes the entry instead of storing an empty list, so the next cached call
    // reads from the network again.
    hr = shared.Count() > 0
             ? ListingCachePut(&m_sharedCache, key.c_str(), shared.Data(), shared.Count(), TRUE)
             : ListingCacheRemove(&m_sharedCache, key.c_str());
    if (FAILED(hr))
        return hr;
    return DeliverResult(function, object, userData, kCloudResultSharedWithMe, shared.Data(),
                         shared.Count(), nullptr, 0, nullptr);
}

// ---- Permissions and sharing links ----

HRESULT CAPIMSSPV2::ListPermissions(const WCHAR* address, CloudPermission*** permissions,
                                    uint32_t* count) {
    // No lock or readiness check is taken here; GetPermissions does both before calling this.
    if (address == nullptr || permissions == nullptr || count == nullptr)
        return E_INVALIDARG;
    *permissions = nullptr;
    *count = 0;
    std::wstring url;
    HRESULT hr = CloudRequestUrl(this, address, TRUE, &url);
    if (FAILED(hr) || FAILED(hr = CloudJoinUrl(url.c_str(), L"/permissions", &url)))
        return hr;
    HeapPtr<BYTE> body;
    uint32_t length = 0;
    if (FAILED(hr = CloudGetAnswer(this, url.c_str(), FALSE, &body, &length)))
        return hr;
    // The reader allocates the array, which the caller frees.
    return ReadCloudPermissions(reinterpret_cast<const char*>(body.get()), length, permissions,
                                count);
}

HRESULT CAPIMSSPV2::GetPermissions(const WCHAR* address, CloudPermission*** permissions,
                                   uint32_t* count) {
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;
    // The address and out pointers are checked inside ListPermissions.
    return ListPermissions(address, permissions, count);
}

HRESULT CAPIMSSPV2::CreateSharingLink(const WCHAR* address, uint32_t ignored, BOOL readOnly,
                                      CloudResultCallback function, iVQCloudRequestCallback* object,
                                      void* userData) {
    (void)ignored;
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;
    if (address == nullptr)
        return E_INVALIDARG;
    std::wstring url;
    HRESULT hr = CloudRequestUrl(this, address, FALSE, &url);
    if (FAILED(hr))
        return hr;
    // The link is asked of the item itself: "<item>/createLink", or for an
    // item named by its path "<item path>:/createLink".
    std::wstring linkUrl;
    // For example, ".../root:/Docs/a.txt" becomes ".../root:/Docs/a.txt:/createLink", while an id
    // address gets "/createLink" joined to it.
    if (url.find(L"/root:") != std::wstring::npos)
        linkUrl = url + L":/createLink";
    else if (FAILED(hr = CloudJoinUrl(url.c_str(), L"/createLink", &linkUrl)))
        return hr;
    ComRef<iVQJSONItem> json;
    std::string body;
    // The body is {"type":"view"} for a read-only link or {"type":"edit"} otherwise, with
    // "scope":"anonymous", and the answer's status is checked.
    if (FAILED(hr = CreateJsonObject(json.out())) ||
        FAILED(hr = json->AddString(L"type", readOnly ? L"view" : L"edit")) ||
        FAILED(hr = json->AddString(L"scope", L"anonymous")) ||
        FAILED(hr = PrintJsonBody(json.get(), &body)) ||
        FAILED(hr = CloudPostJson(this, linkUrl.c_str(), body, nullptr, true)))
        return hr;
    // The result carries no records, only the result kind.
    return DeliverResult(function, object, userData, kCloudResultCreateSharingLink, nullptr, 0,
                         nullptr, 0, nullptr);
}

// No lock or readiness check is taken here, so the caller must hold the lock.
HRESULT CAPIMSSPV2::GetDownloadUrl(const WCHAR* address, WCHAR** url) {
    if (address == nullptr || url == nullptr)
        return E_INVALIDARG;
    *url = nullptr;
    std::wstring itemUrl;
    HRESULT hr = CloudRequestUrl(this, address, FALSE, &itemUrl);
    if (FAILED(hr) || FAILED(hr = Authorize(nullptr, itemUrl.c_str())))
        return hr;
    BYTE* bytes = nullptr;
    uint32_t length = 0;
    // The status is not checked: an answer with no body gives E_NOTFOUND, and one without a
    // download URL member is found by the member search below.
    hr = m_request->Get(itemUrl.c_str(), &bytes, &length);
    HeapPtr<BYTE> body(bytes);
    if (FAILED(hr))
        return hr;
    if (bytes == nullptr || length == 0)
        return E_NOTFOUND;
    ComRef<iVQJSONItem> json;
    if (FAILED(hr = ParseJson(reinterpret_cast<const char*>(bytes), length, json.out())))
        return hr;
    // The two member names are tried in order; a missing member or one that is not a string is
    // skipped, and the first string member found gives the result.
    for (const WCHAR* name : {L"@microsoft.graph.downloadUrl", L"@content.downloadUrl"}) {
        ComRef<iVQJSONItem> member;
        uint32_t kind = 0;
        if (FAILED(json->GetChild(name, member.out(), FALSE)) || FAILED(member->GetKind(&kind)) ||
            kind != kJsonKindString)
            continue;
        return member->GetString(url);
    }
    return E_NOTFOUND;
}

HRESULT CAPIMSSPV2::UnshareLink(uint32_t linkKind, const WCHAR* shareId, const WCHAR* siteUrl,
                                const WCHAR* listId, const WCHAR* listItemId) {
    if (shareId == nullptr || siteUrl == nullptr || listId == nullptr || listItemId == nullptr)
        return E_INVALIDARG;
    // The ids are quoted literals of a path joined to an absolute URL, which
    // is sent as it is: quotes doubled and the literal percent-encoded.
    std::wstring list, item, path, url;
    // For example, the list id a'b becomes a''b before it is percent-encoded into Lists('...').
    HRESULT hr = EncodeUrlComponent(QuoteLiteral(listId).c_str(), &list);
    if (FAILED(hr) || FAILED(hr = EncodeUrlComponent(QuoteLiteral(listItemId).c_str(), &item)) ||
        FAILED(hr = CloudJoinUrl(siteUrl,
                                 L"/_api/Web/Lists('" + list + L"')/GetItemById('" + item +
                                     L"')/UnshareLink",
                                 &path)) ||
        FAILED(hr = CloudRequestUrl(this, path.c_str(), TRUE, &url)))
        return hr;
    ComRef<iVQJSONItem> json;
    std::string body;
    if (FAILED(hr = CreateJsonObject(json.out())) ||
        FAILED(hr = json->AddInt64(L"linkKind", linkKind)) ||
        FAILED(hr = json->AddString(L"shareId", shareId)) ||
        FAILED(hr = PrintJsonBody(json.get(), &body)))
        return hr;
    // Once the request went out the link counts as withdrawn.
    hr = CloudPostJson(this, url.c_str(), body, nullptr, false);
    (void)hr;
    // The call gives S_OK whenever the request body could be built, whatever the POST returned.
    return S_OK;
}

HRESULT CAPIMSSPV2::EnsureUser(const WCHAR* login, BYTE** body, uint32_t* length) {
    // The readiness check is done here, but no lock is taken.
    if (!m_ready)
        return E_NOT_INITIALIZED;
    if (login == nullptr || body == nullptr || length == nullptr)
        return E_INVALIDARG;
    *body = nullptr;
    *length = 0;
    std::wstring url;
    HRESULT hr = CloudRequestUrl(this, L"/_api/Web/ensureuser", TRUE, &url);
    if (FAILED(hr))
        return hr;
    // The login is a member's text, never part of the request's syntax.
    ComRef<iVQJSONItem> json;
    std::string text;
    // For example, the login name becomes "i:0#.f|membership|name".
    const std::wstring logonName = std::wstring(L"i:0#.f|membership|") + login;
    if (FAILED(hr = CreateJsonObject(json.out())) ||
        FAILED(hr = json->AddString(L"logonName", logonName.c_str())) ||
        FAILED(hr = PrintJsonBody(json.get(), &text)))
        return hr;
    // The verbose OData Accept is requested, and the answer is not checked, so the site's reply
    // reaches the caller as it is.
    hr = CloudPostJson(this, url.c_str(), text, L"application/json; odata=verbose", false);
    if (FAILED(hr))
        return hr;
    // The status of the answer is not examined; the caller reads the body.
    return m_request->GetResponseBody(body, length);
}

// ---- Check-out and check-in ----

namespace {

// CheckOut and CheckIn share these steps: lock, readiness, the item's request URL with the action
// joined to it, then an empty JSON object sent by POST with its answer checked.
HRESULT PostEmptyObject(CAPIMSSPV2* client, const WCHAR* address, const WCHAR* action) {
    CLockerScope lock(*client);
    if (!client->m_ready)
        return E_NOT_INITIALIZED;
    if (address == nullptr)
        return E_INVALIDARG;
    std::wstring url;
    HRESULT hr = CloudRequestUrl(client, address, FALSE, &url);
    if (FAILED(hr) || FAILED(hr = CloudJoinUrl(url.c_str(), action, &url)))
        return hr;
    return CloudPostJson(client, url.c_str(), "{}", nullptr, true);
}

} // namespace

HRESULT CAPIMSSPV2::CheckOut(const WCHAR* address) {
    // The item is checked out through the "/checkout" action of the item's request URL.
    return PostEmptyObject(this, address, L"/checkout");
}

HRESULT CAPIMSSPV2::CheckIn(const WCHAR* address) {
    // The item is checked in through the "/checkin" action, with the same steps and checks as
    // CheckOut.
    return PostEmptyObject(this, address, L"/checkin");
}
