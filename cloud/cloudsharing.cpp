// The drive, sharing and mail operations of the cloud drive client: drive and
// tenant, sharing information, invitations, removal of sharing, site users
// and mail.
//
// Every request body is built with the JSON item, so that a quote in a name,
// an address or a subject stays inside its member. Ids that go into a quoted
// literal of the site interface's paths have their quotes doubled; a filter
// text and a permission id are percent-encoded where nothing else encodes
// them.
#include <cstdlib>
#include <cwchar>
#include <set>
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

// The host suffixes of the online service's tenant sites: the personal sites
// first, then the team sites. What comes before them is the tenant's name.
constexpr WCHAR kPersonalHostSuffix[] = L"-my.sharepoint.com";
// Searched only when the personal suffix is absent. The personal suffix ends with this one, so
// searching the personal suffix first keeps its "-my" part out of the tenant name.
constexpr WCHAR kTenantHostSuffix[] = L".sharepoint.com";

// Handing out to a null slot is a no-op with S_OK. Otherwise the slot is cleared first, so a null
// source ends as null with S_OK, and callers can chain this with FAILED checks.
HRESULT HandOutCopy(const WCHAR* text, WCHAR** out) {
    if (out == nullptr)
        return S_OK;
    *out = nullptr;
    return text != nullptr ? WideStrDup(text, out) : S_OK;
}

// A string member of the answer; absent or not a string: E_NOTFOUND.
HRESULT ReadStringMember(iVQJSONItem* json, const WCHAR* name, HeapText* out) {
    // A failed lookup of the member returns GetChild's own failure code, not E_NOTFOUND.
    ComRef<iVQJSONItem> member;
    uint32_t kind = 0;
    HRESULT hr = json->GetChild(name, member.out(), FALSE);
    if (FAILED(hr))
        return hr;
    if (FAILED(hr = member->GetKind(&kind)))
        return hr;
    if (kind != kJsonKindString)
        return E_NOTFOUND;
    WCHAR* text = nullptr;
    if (FAILED(hr = member->GetString(&text)))
        return hr;
    // Any text already held by out is replaced. A string member whose text comes back null counts
    // as absent.
    out->reset(text);
    return text != nullptr ? S_OK : E_NOTFOUND;
}

// The path of a list item of the site interface, with its two ids as quoted
// literals (their quotes doubled).
std::wstring ListItemPath(const WCHAR* listId, const WCHAR* listItemId) {
    // QuoteLiteral is null-safe, so a null id yields an empty literal. Example: list id a'b and
    // item id 7 give /_api/Web/Lists('a''b')/GetItemById('7').
    return L"/_api/Web/Lists('" + QuoteLiteral(listId) + L"')/GetItemById('" +
           QuoteLiteral(listItemId) + L"')";
}

using UserList = CloudRecordList<CloudUser, FreeCloudUser>;
using SiteUserList = CloudRecordList<CloudSiteUser, FreeCloudSiteUser>;

// A new empty item record that holds handed-over lists; freed with its lists.
struct ItemHolder {
    CloudItem* p = nullptr;
    ItemHolder() = default;
    ItemHolder(const ItemHolder&) = delete;
    ItemHolder& operator=(const ItemHolder&) = delete;
    ~ItemHolder() { FreeCloudItem(p); }
    HRESULT Make() {
        // calloc leaves every pointer and count zero, so FreeCloudItem in the destructor can free
        // a partly filled record. The destructor also frees any user or site-user lists attached
        // to it, on every return, including after DeliverResult.
        p = static_cast<CloudItem*>(calloc(1, sizeof(CloudItem)));
        return p != nullptr ? S_OK : E_OUTOFMEMORY;
    }
};

} // namespace

// ---- SharePoint ids, drive and tenant ----

HRESULT CAPIMSSPV2::GetSharePointIds(const WCHAR* address, WCHAR** listId, WCHAR** listItemId,
                                     WCHAR** siteUrl, WCHAR** tenantId, WCHAR** tenantName) {
    // Every requested output is cleared before any work, so each failure return leaves all of them
    // null.
    for (WCHAR** out : {listId, listItemId, siteUrl, tenantId, tenantName})
        if (out != nullptr)
            *out = nullptr;
    if (address == nullptr)
        return E_INVALIDARG;
    std::wstring joined, url;
    // The address gets "/SharePointIds" appended before it becomes a request URL. GetDrive and
    // EnsureRootTenantName therefore pass bare drive or root addresses.
    HRESULT hr = CloudJoinUrl(address, L"/SharePointIds", &joined);
    if (FAILED(hr) || FAILED(hr = CloudRequestUrl(this, joined.c_str(), TRUE, &url)))
        return hr;
    HeapPtr<BYTE> body;
    uint32_t length = 0;
    if (FAILED(hr = CloudGetAnswer(this, url.c_str(), FALSE, &body, &length)))
        return hr;
    ComRef<iVQJSONItem> json;
    if (FAILED(hr = ParseJson(reinterpret_cast<const char*>(body.get()), length, json.out())))
        return hr;

    // Only the members whose outputs were asked for are read. siteUrl is also read when only
    // tenantName is wanted, because the name comes from it. A missing requested member fails the
    // whole call.
    HeapText list, item, tenant, site, name;
    if ((listId != nullptr && FAILED(hr = ReadStringMember(json.get(), L"listId", &list))) ||
        (listItemId != nullptr &&
         FAILED(hr = ReadStringMember(json.get(), L"listItemId", &item))) ||
        (tenantId != nullptr && FAILED(hr = ReadStringMember(json.get(), L"tenantId", &tenant))) ||
        ((siteUrl != nullptr || tenantName != nullptr) &&
         FAILED(hr = ReadStringMember(json.get(), L"siteUrl", &site))))
        return hr;
    // Asking for tenantName also changes the siteUrl handed out: both come from the URL cut at the
    // host suffix. If neither suffix occurs, the whole URL is kept.
    if (tenantName != nullptr) {
        std::wstring cut = site.get();
        size_t at = cut.find(kPersonalHostSuffix);
        if (at == std::wstring::npos)
            at = cut.find(kTenantHostSuffix);
        if (at != std::wstring::npos)
            cut.erase(at);
        std::wstring tenantText = cut;
        // Removes every occurrence of the scheme text, not only a leading one.
        for (size_t scheme; (scheme = tenantText.find(L"https://")) != std::wstring::npos;)
            tenantText.erase(scheme, wcslen(L"https://"));
        WCHAR* copy = nullptr;
        if (FAILED(hr = WideStrDup(tenantText.c_str(), &copy)))
            return hr;
        name.reset(copy);
        if (FAILED(hr = WideStrDup(cut.c_str(), &copy)))
            return hr;
        site.reset(copy);
    }
    // Outputs are released only here, after every read and copy has succeeded, so a caller never
    // receives a partial set.
    if (listId != nullptr)
        *listId = list.release();
    if (listItemId != nullptr)
        *listItemId = item.release();
    if (siteUrl != nullptr)
        *siteUrl = site.release();
    if (tenantId != nullptr)
        *tenantId = tenant.release();
    if (tenantName != nullptr)
        *tenantName = name.release();
    return S_OK;
}

HRESULT CAPIMSSPV2::GetDrive(WCHAR** driveId, WCHAR** tenantId, WCHAR** tenantName) {
    // GetSharePointIds takes no lock of its own. It runs under the lock taken here and in the
    // other public methods that call it.
    CLockerScope lock(*this);
    for (WCHAR** out : {driveId, tenantId, tenantName})
        if (out != nullptr)
            *out = nullptr;
    if (!m_ready)
        return E_NOT_INITIALIZED;
    HRESULT hr;
    if (driveId != nullptr) {
        // EnsureDriveId must succeed before m_driveId is copied out. A failure there leaves
        // *driveId null.
        if (FAILED(hr = EnsureDriveId()) || FAILED(hr = HandOutCopy(m_driveId, driveId)))
            return hr;
    }
    if (tenantId != nullptr || tenantName != nullptr) {
        // The tenant id and name are fetched together, and only while either cached member is
        // missing. Both cached members are replaced at once, so later calls are answered from the
        // cache without a request.
        if (m_tenantId == nullptr || m_tenantName == nullptr) {
            WCHAR* id = nullptr;
            WCHAR* name = nullptr;
            hr = GetSharePointIds(L"/_api/v2.0/drive", nullptr, nullptr, nullptr, &id, &name);
            if (FAILED(hr))
                return hr;
            free(m_tenantId);
            free(m_tenantName);
            m_tenantId = id;
            m_tenantName = name;
        }
        if (FAILED(hr = HandOutCopy(m_tenantId, tenantId)) ||
            FAILED(hr = HandOutCopy(m_tenantName, tenantName)))
            return hr;
    }
    return S_OK;
}

// The tenant name of the drive root, fetched while the client lacks it.
static HRESULT EnsureRootTenantName(CAPIMSSPV2* client) {
    // On failure GetSharePointIds has already cleared m_rootTenantName through its output pointer,
    // so the next call tries the request again.
    if (client->m_rootTenantName != nullptr)
        return S_OK;
    return client->GetSharePointIds(L"/_api/v2.0/drive/root", nullptr, nullptr, nullptr, nullptr,
                                    &client->m_rootTenantName);
}

HRESULT CAPIMSSPV2::GetDriveRoot(WCHAR** tenantName) {
    CLockerScope lock(*this);
    if (tenantName != nullptr)
        *tenantName = nullptr;
    if (!m_ready)
        return E_NOT_INITIALIZED;
    // The readiness check comes first, so an unready client answers E_NOT_INITIALIZED even when
    // tenantName is null.
    if (tenantName == nullptr)
        return E_INVALIDARG;
    const HRESULT hr = EnsureRootTenantName(this);
    if (FAILED(hr))
        return hr;
    return HandOutCopy(m_rootTenantName, tenantName);
}

// ---- Sharing information ----

HRESULT CAPIMSSPV2::GetSharingInformation(const WCHAR* address, CloudResultCallback function,
                                          iVQCloudRequestCallback* object, void* userData) {
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;
    if (address == nullptr)
        return E_INVALIDARG;
    std::wstring itemUrl, url;
    WCHAR* list = nullptr;
    WCHAR* item = nullptr;
    HRESULT hr = CloudRequestUrl(this, address, TRUE, &itemUrl);
    if (SUCCEEDED(hr))
        hr = GetSharePointIds(itemUrl.c_str(), &list, &item, nullptr, nullptr, nullptr);
    // The holders take the ids before the failure check, so ids from a partly failed lookup are
    // freed as well.
    HeapText holdList(list), holdItem(item);
    if (FAILED(hr))
        return hr;
    // A relative path: BuildUrl percent-encodes it on its way to the base URL.
    const std::wstring path =
        ListItemPath(list, item) +
        L"/GetSharingInformation?$Expand=permissionsInformation&$select=permissionsInformation";
    // The sharing information is asked for with a POST of an empty JSON object. Its answer is read
    // from m_request right after.
    if (FAILED(hr = CloudRequestUrl(this, path.c_str(), TRUE, &url)) ||
        FAILED(hr = CloudPostJson(this, url.c_str(), "{}", L"application/json", true)))
        return hr;
    BYTE* bytes = nullptr;
    uint32_t length = 0;
    if (FAILED(hr = m_request->GetResponseBody(&bytes, &length)))
        return hr;
    HeapPtr<BYTE> body(bytes);
    ItemHolder holder;
    if (FAILED(hr = holder.Make()))
        return hr;
    // A null body is read as zero bytes. The reader attaches the users it finds to the holder's
    // item, which becomes the single item delivered.
    hr = ReadSharingInformation(reinterpret_cast<const char*>(bytes), bytes ? length : 0,
                                &holder.p->users, &holder.p->userCount);
    if (FAILED(hr))
        return hr;
    return DeliverResult(function, object, userData, kCloudResultSharingInformation, &holder.p, 1,
                         nullptr, 0, nullptr);
}

// ---- Invitations ----

namespace {

// One invitation round: the read group, then the write group, each in one
// request; the users of the granted permissions are added to granted.
HRESULT Invite(CAPIMSSPV2* client, const WCHAR* address, CloudUser* const* users, uint32_t count,
               bool loginNames, UserList* granted) {
    std::wstring url;
    HRESULT hr = CloudRequestUrl(client, address, FALSE, &url);
    if (FAILED(hr))
        return hr;
    std::wstring inviteUrl = url;
    // An address by path ends in a path segment, so ":" must close the segment before the action.
    // Example: /drives/d/root:/a.txt gives /drives/d/root:/a.txt:/invite, while /drives/d/items/7
    // gives /drives/d/items/7/invite.
    if (url.find(L"/root:") != std::wstring::npos)
        inviteUrl += L":/invite";
    else
        inviteUrl += L"/invite";

    // The read group is sent first, then the write group. A failure in the write round returns
    // with the read round's users already in granted.
    for (const bool write : {false, true}) {
        std::vector<const WCHAR*> recipients;
        for (uint32_t i = 0; i < count; ++i) {
            const CloudUser* user = users[i];
            if (user == nullptr)
                continue;
            // The read group is role 0 or 4. The write group is any role with all bits of 6 set,
            // so 6 or 7. A role such as 2 falls in neither group, and that user is not invited.
            const bool inGroup =
                write ? (user->role & kCloudRoleWrite) == kCloudRoleWrite
                      : (user->role == kCloudRoleNone || user->role == kCloudRoleRead);
            if (!inGroup)
                continue;
            const WCHAR* email = user->address;
            // In the second round a non-empty login name replaces the address. A user with neither
            // gets an empty e-mail rather than being skipped.
            if (loginNames && user->loginName != nullptr && user->loginName[0] != L'\0')
                email = user->loginName;
            recipients.push_back(email != nullptr ? email : L"");
        }
        // A group with nobody in it sends no request at all.
        if (recipients.empty())
            continue;

        ComRef<iVQJSONItem> json;
        std::string body;
        // The invitation requires sign-in and asks the site not to send its own invitation mail.
        // Each recipient becomes an object with one email member.
        if (FAILED(hr = CreateJsonObject(json.out())) ||
            FAILED(hr = json->AddBool(L"requireSignIn", TRUE)) ||
            FAILED(hr = json->AddBool(L"sendInvitation", FALSE)) ||
            FAILED(hr = json->AddArray(L"roles")) ||
            FAILED(hr = json->AppendString(L"roles", write ? L"write" : L"read")) ||
            FAILED(hr = json->AddArray(L"recipients")))
            return hr;
        for (const WCHAR* email : recipients) {
            ComRef<iVQJSONItem> recipient;
            if (FAILED(hr = CreateJsonObject(recipient.out())) ||
                FAILED(hr = recipient->AddString(L"email", email)) ||
                FAILED(hr = json->AppendItem(L"recipients", recipient.get())))
                return hr;
        }
        if (FAILED(hr = json->AddString(L"message", L"")) ||
            FAILED(hr = PrintJsonBody(json.get(), &body)))
            return hr;

        if (FAILED(hr = client->Authorize(nullptr, inviteUrl.c_str())) ||
            FAILED(hr = client->m_request->SetHeader(L"Content-Type", L"application/json")))
            return hr;
        // The digest's own failure does not stop an invitation: a refused
        // write shows in the answer.
        (void)client->RefreshRequestDigest();
        const HRESULT sent =
            client->m_request->Post(inviteUrl.c_str(), reinterpret_cast<const BYTE*>(body.data()),
                                    static_cast<uint32_t>(body.size()), 0, nullptr);
        // CheckResponse turns the Post status and the answer into this client's failure codes
        // before the body is read.
        if (FAILED(hr = client->CheckResponse(sent)))
            return hr;
        BYTE* bytes = nullptr;
        uint32_t length = 0;
        if (FAILED(hr = client->m_request->GetResponseBody(&bytes, &length)))
            return hr;
        HeapPtr<BYTE> answer(bytes);
        CloudUser** records = nullptr;
        uint32_t recordCount = 0;
        hr = ParsePermissionUsers(reinterpret_cast<const char*>(bytes), bytes ? length : 0,
                                  &records, &recordCount);
        // This parser code means the answer granted nobody. The round moves on to the next group
        // instead of failing.
        if (hr == E_NO_MORE_FILES)
            continue;
        // The parsed records are handed to granted, which frees them with the list.
        if (FAILED(hr) || FAILED(hr = granted->Take(records, recordCount)))
            return hr;
    }
    return S_OK;
}

} // namespace

HRESULT CAPIMSSPV2::ShareItem(const WCHAR* address, CloudUser* const* users, uint32_t count,
                              uint32_t ignored, CloudResultCallback function,
                              iVQCloudRequestCallback* object, void* userData) {
    (void)ignored;
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;
    // A null users array is accepted only with count 0. Then neither group has members and no
    // request is sent.
    if (address == nullptr || (users == nullptr && count != 0))
        return E_INVALIDARG;
    UserList granted;
    HRESULT hr = Invite(this, address, users, count, false, &granted);
    // Any failure of the first round starts a second, whole round with login names. Groups already
    // sent in the first round are sent again.
    if (FAILED(hr)) {
        // Once more, whole, with the users' login names.
        UserList again;
        hr = Invite(this, address, users, count, true, &again);
        if (FAILED(hr))
            return hr;
        // After the swap, the first round's users sit in again and are freed when it leaves scope.
        // Only the second round's users are delivered.
        granted.records.swap(again.records);
    }
    // When nothing was granted, DeliverResult still gets a non-null one-element array, with count
    // 0.
    static CloudUser* const kNone[1] = {nullptr};
    return DeliverResult(function, object, userData, kCloudResultShareItem, nullptr, 0,
                         granted.records.empty() ? kNone : granted.records.data(),
                         static_cast<uint32_t>(granted.records.size()), nullptr);
}

// ---- Removal of sharing ----

HRESULT CAPIMSSPV2::DeletePermission(const WCHAR* itemUrl, const WCHAR* permissionId) {
    // Takes no lock: it is called from RemoveSharing, which holds it.
    if (itemUrl == nullptr || permissionId == nullptr)
        return E_INVALIDARG;
    // The item URL is complete and sent as it is: the id is encoded here.
    std::wstring id, joined, url;
    // Every byte outside letters, digits and -._~ is escaped, so a space becomes %20 and a slash
    // cannot add a path segment.
    HRESULT hr = EncodeUrlComponent(permissionId, &id);
    // Unlike Invite, a failed digest refresh here stops the deletion.
    if (FAILED(hr) || FAILED(hr = CloudJoinUrl(itemUrl, L"/permissions/" + id, &joined)) ||
        FAILED(hr = CloudRequestUrl(this, joined.c_str(), TRUE, &url)) ||
        FAILED(hr = Authorize(nullptr, url.c_str())) || FAILED(hr = RefreshRequestDigest()))
        return hr;
    const HRESULT sent = m_request->Delete(url.c_str());
    hr = CheckResponse(sent);
    // Any success code, S_FALSE included, is reported as S_OK.
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CAPIMSSPV2::RemoveSharing(const WCHAR* address, CloudUser* const* users, uint32_t count) {
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;
    // Unlike ShareItem, an empty user list is refused here.
    if (address == nullptr || users == nullptr || count == 0)
        return E_INVALIDARG;
    std::wstring itemUrl;
    WCHAR* list = nullptr;
    WCHAR* item = nullptr;
    WCHAR* site = nullptr;
    HRESULT hr = CloudRequestUrl(this, address, FALSE, &itemUrl);
    if (SUCCEEDED(hr))
        hr = GetSharePointIds(itemUrl.c_str(), &list, &item, &site, nullptr, nullptr);
    HeapText holdList(list), holdItem(item), holdSite(site);
    if (FAILED(hr))
        return hr;
    CloudPermission** permissions = nullptr;
    uint32_t permissionCount = 0;
    if (FAILED(hr = ListPermissions(itemUrl.c_str(), &permissions, &permissionCount)))
        return hr;
    struct PermissionsHolder {
        CloudPermission** p;
        uint32_t n;
        // Frees the permission array on every return below, including an early failure.
        ~PermissionsHolder() { FreeCloudPermissionArray(p, n); }
    } holdPermissions{permissions, permissionCount};

    // First pass: each direct permission whose e-mail equals a user's key exactly, letter case
    // included, is deleted. The first failed delete stops the method before any link is removed.
    for (uint32_t p = 0; p < permissionCount; ++p) {
        const CloudPermission* permission = permissions[p];
        if (permission == nullptr || permission->email == nullptr)
            continue;
        for (uint32_t u = 0; u < count; ++u) {
            const CloudUser* user = users[u];
            if (user == nullptr || user->key == nullptr ||
                wcscmp(user->key, permission->email) != 0)
                continue;
            if (FAILED(hr = DeletePermission(itemUrl.c_str(), permission->permissionId)))
                return hr;
        }
    }

    // Second pass, over sharing-link entries: each link kind is unshared once. Example: three link
    // users with kinds A, A and B cause two UnshareLink calls.
    std::set<uint32_t> linkKindsDone;
    for (uint32_t u = 0; u < count; ++u) {
        const CloudUser* user = users[u];
        if (user == nullptr || user->entryKind != 0)
            continue;
        // Checked before the duplicate test, so any link entry lacking a share id or a kind fails
        // the call. Permissions and links removed before it stay removed.
        if (user->shareId == nullptr || user->linkKind == 0)
            return E_INTERNAL;
        if (!linkKindsDone.insert(user->linkKind).second)
            continue;
        if (FAILED(hr = UnshareLink(user->linkKind, user->shareId, site, list, item)))
            return hr;
    }
    return S_OK;
}

// ---- Site users ----

HRESULT CAPIMSSPV2::FindSiteUsers(const WCHAR* filter, const WCHAR* login,
                                  CloudResultCallback function, iVQCloudRequestCallback* object,
                                  void* userData) {
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;
    // Without a filter, every site user is asked for, with no $select.
    std::wstring path = L"/_api/Web/siteusers";
    HRESULT hr;
    if (filter != nullptr) {
        // The query is left as it is by BuildUrl: the filter is encoded here,
        // so that no '&' or '#' in it can add or cut parameters.
        std::wstring encoded;
        // Example: a filter text a&b becomes a%26b, so it stays inside the $filter value.
        if (FAILED(hr = EncodeUrlComponent(filter, &encoded)))
            return hr;
        path +=
            L"?$select=Id,DisplayName,email,surname,UserPrincipalName,LoginName&$filter=" + encoded;
    }
    std::wstring url;
    if (FAILED(hr = CloudRequestUrl(this, path.c_str(), TRUE, &url)) ||
        FAILED(hr = Authorize(nullptr, url.c_str())) ||
        FAILED(hr = m_request->SetHeader(L"Accept", L"application/json; odata=verbose")))
        return hr;
    HeapPtr<BYTE> body;
    uint32_t length = 0;
    if (FAILED(hr = CloudGetAnswer(this, url.c_str(), TRUE, &body, &length)))
        return hr;
    ComRef<iVQJSONItem> json;
    if (FAILED(hr = ParseJson(reinterpret_cast<const char*>(body.get()), length, json.out())))
        return hr;
    {
        ComRef<iVQJSONItem> error;
        // An answer carrying ErrorMessage fails the call, even though the request itself
        // succeeded.
        if (SUCCEEDED(json->GetChild(L"ErrorMessage", error.out(), TRUE)))
            return E_UNEXPECTED;
    }
    ComRef<iVQJSONItem> d, results;
    uint32_t kind = 0;
    if (FAILED(json->GetChild(L"d", d.out(), FALSE)) ||
        FAILED(d->GetChild(L"results", results.out(), FALSE)) || FAILED(results->GetKind(&kind)) ||
        kind != kJsonKindArray)
        return E_INVALID_DATA;

    SiteUserList found;
    const uint32_t total = results->GetCount();
    for (uint32_t i = 0; i < total; ++i) {
        ComRef<iVQJSONItem> element;
        CloudSiteUser* user = nullptr;
        // Elements that cannot be read are skipped silently, so a partly readable answer still
        // gives a result.
        if (FAILED(results->GetChildAt(static_cast<int32_t>(i), element.out())) ||
            FAILED(ReadSiteUser(element.get(), &user)) || user == nullptr)
            continue;
        found.records.push_back(user);
    }

    // Only an empty search with a login falls back to EnsureUser. A failed EnsureUser is ignored
    // and an empty result is delivered, but an unreadable EnsureUser answer fails the call.
    if (found.records.empty() && login != nullptr) {
        BYTE* bytes = nullptr;
        uint32_t ensuredLength = 0;
        if (SUCCEEDED(EnsureUser(login, &bytes, &ensuredLength))) {
            HeapPtr<BYTE> ensured(bytes);
            ComRef<iVQJSONItem> answer, member;
            CloudSiteUser* user = nullptr;
            if (FAILED(hr = ParseJson(reinterpret_cast<const char*>(bytes),
                                      bytes ? ensuredLength : 0, answer.out())) ||
                FAILED(hr = answer->GetChild(L"d", member.out(), FALSE)) ||
                FAILED(hr = ReadSiteUser(member.get(), &user)))
                return hr;
            found.records.push_back(user);
        }
    }

    // The root tenant name is fetched only when there is a user to stamp. It replaces whatever
    // tenant the reader set on each user.
    if (!found.records.empty()) {
        if (FAILED(hr = EnsureRootTenantName(this)))
            return hr;
        for (CloudSiteUser* user : found.records) {
            free(user->tenant);
            user->tenant = nullptr;
            if (FAILED(hr = HandOutCopy(m_rootTenantName, &user->tenant)))
                return hr;
        }
    }

    ItemHolder holder;
    if (FAILED(hr = holder.Make()))
        return hr;
    const uint32_t count = static_cast<uint32_t>(found.records.size());
    if (count > 0) {
        // The users move from the list into the item's array. Clearing the list afterwards keeps
        // them from being freed twice, so the holder becomes their only owner.
        holder.p->siteUsers = static_cast<CloudSiteUser**>(calloc(count, sizeof(CloudSiteUser*)));
        if (holder.p->siteUsers == nullptr)
            return E_OUTOFMEMORY;
        for (uint32_t i = 0; i < count; ++i)
            holder.p->siteUsers[i] = found.records[i];
        holder.p->siteUserCount = count;
        found.records.clear();
    }
    // Even with no users, one item is delivered, with a null site-user array and count 0.
    return DeliverResult(function, object, userData, kCloudResultFindSiteUsers, &holder.p, 1,
                         nullptr, 0, nullptr);
}

// ---- Mail ----

HRESULT CAPIMSSPV2::SendEmail(CloudUser* const* to, uint32_t toCount, CloudUser* const* cc,
                              uint32_t ccCount, const WCHAR* subject, const WCHAR* body) {
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;
    // Subject and body are required. Either address list may be null only with count 0.
    if (subject == nullptr || body == nullptr || (to == nullptr && toCount != 0) ||
        (cc == nullptr && ccCount != 0))
        return E_INVALIDARG;
    ComRef<iVQJSONItem> json, properties, header;
    HRESULT hr;
    if (FAILED(hr = CreateJsonObject(properties.out())) ||
        FAILED(hr = properties->AddString(L"Subject", subject)) ||
        FAILED(hr = properties->AddString(L"Body", body)))
        return hr;
    const struct {
        const WCHAR* name;
        CloudUser* const* users;
        uint32_t count;
    } lists[] = {{L"To", to, toCount}, {L"CC", cc, ccCount}};
    for (const auto& list : lists) {
        // The To and CC arrays are always present in the body, even when empty. Users without a
        // key are left out.
        if (FAILED(hr = properties->AddArray(list.name)))
            return hr;
        for (uint32_t i = 0; i < list.count; ++i) {
            const CloudUser* user = list.users[i];
            if (user == nullptr || user->key == nullptr)
                continue;
            if (FAILED(hr = properties->AppendString(list.name, user->key)))
                return hr;
        }
    }
    std::string text;
    // The extra header marks the body as HTML.
    if (FAILED(hr = CreateJsonObject(header.out())) ||
        FAILED(hr = header->AddString(L"Key", L"content-type")) ||
        FAILED(hr = header->AddString(L"Value", L"text/html")) ||
        FAILED(hr = header->AddString(L"ValueType", L"Edm.String")) ||
        FAILED(hr = properties->AddArray(L"AdditionalHeaders")) ||
        FAILED(hr = properties->AppendItem(L"AdditionalHeaders", header.get())) ||
        FAILED(hr = CreateJsonObject(json.out())) ||
        FAILED(hr = json->AddItem(L"properties", properties.get())) ||
        FAILED(hr = PrintJsonBody(json.get(), &text)))
        return hr;
    std::wstring url;
    if (FAILED(hr = CloudRequestUrl(this, L"/_api/SP.Utilities.Utility.SendEmail", TRUE, &url)))
        return hr;
    const HRESULT sent =
        CloudPostJson(this, url.c_str(), text, L"application/json; odata=verbose", false);
    // A failed send is returned with its own code. A send that succeeds but fails CheckResponse is
    // reported as kCloudMailFailed instead.
    if (FAILED(sent))
        return sent;
    return FAILED(CheckResponse(sent)) ? CloudStatus(kCloudMailFailed) : S_OK;
}
