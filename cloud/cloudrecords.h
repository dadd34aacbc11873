// Cloud item records: the plain records into which the cloud client turns the
// site's answers (drive items, users with access, site users, permissions, the
// current user), their deep copies and release, the item name rules, the
// result object that carries records to a caller's callback, the listing
// cache that maps a folder's request URL to its items, and the small result
// callbacks with which callers collect what a request delivered.
//
// Ownership: every record is a zero-filled heap block; every text field is a
// heap wide string owned by its record (null means absent). An array of
// records is a heap array of pointers with a separate 32-bit count, and the
// array and every record in it belong to whoever holds the array. Free them
// only with the Free functions below, which accept null.
//
// No locks: the cache is used under its client's lock; a result object is
// filled once and then only read.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

// The cloud client's own failure codes.
enum : uint32_t {
    kCloudGrantInvalid = 0x807A0651u,         // the authorisation grant is no longer valid
    kCloudSiteReadOnly = 0x807A0652u,         // the site is read-only
    kCloudNameCharacters = 0x807A0653u,       // a name holds a character the site refuses
    kCloudAccessDenied = 0x807A0654u,         // access denied
    kCloudAccountSuspended = 0x807A0655u,     // account suspended
    kCloudShareWithSelf = 0x807A0656u,        // sharing with oneself
    kCloudSecureSharingRefused = 0x807A0657u, // secure sharing refused the request
    kCloudMailBlocked = 0x807A0658u,          // mail submission blocked
    kCloudTokenRenewalFailed = 0x807A0659u,   // the token renewal failed
    kCloudNetworkUnknown = 0x807A0660u,       // unknown network error on a status below 300
    kCloudNoDrive = 0x807A0661u,              // the user has no drive
    kCloudTokenRenewed = 0x807A0662u,         // the token was renewed, the request may be repeated
    kCloudMailFailed = 0x807A0663u,           // sending the mail failed
    kCloudResourceMissing = 0x807A0664u,      // the resource does not exist
};
constexpr HRESULT CloudStatus(uint32_t code) {
    return static_cast<HRESULT>(code);
}

// What ListingCachePut answers, without changing anything, for a present key
// when it may not replace.
constexpr HRESULT S_CLOUD_ALREADY_CACHED = 183;

// A person or a sharing link with access to an item.
struct CloudUser {
    WCHAR* reserved;    // not filled by the readers; copied and freed like the others
    WCHAR* key;         // the person's e-mail, or the permission id
    WCHAR* loginName;   // "loginName"
    WCHAR* address;     // the invited e-mail, or the principal's display name
    WCHAR* linkUrl;     // "link"."webUrl" of a sharing link
    WCHAR* siteAddress; // the link URL cut before "/:f:/", or "@odata.id" cut before "/_api"
    uint32_t role;      // kCloudRole...
    uint32_t entryKind; // 0 an invitation through a sharing link, 1 a principal with a direct role
    uint32_t linkKind;  // the site's link kind number
    WCHAR* shareId;     // "ShareId" of the link
};

enum : uint32_t { kCloudRoleNone = 0, kCloudRoleRead = 4, kCloudRoleWrite = 6 };

// A user of a site.
struct CloudSiteUser {
    WCHAR* id; // "Id" in decimal
    WCHAR* userPrincipalName;
    WCHAR* email;
    WCHAR* login;     // copy of the user principal name
    WCHAR* loginCopy; // copy of the user principal name
    WCHAR* loginName;
    uint32_t found;
    WCHAR* tenant;
};

// One drive item (a file, a folder or the drive's root). The addresses are
// relative item addresses: they name the item without the site's base URL.
struct CloudItem {
    WCHAR* driveId;
    WCHAR* id;
    WCHAR* driveRootAddress;  // "/drives/<drive>/root:"
    WCHAR* itemAddress;       // "/drives/<drive>/items/<id>", or "/drive/<id>"
    WCHAR* pathAddress;       // the item by path
    WCHAR* parentAddress;     // "/drives/<drive>/items/<parent id>"
    WCHAR* parentPathAddress; // the parent by path
    WCHAR* name;              // "/" for the drive root
    WCHAR* relativePath;      // "<parent path>/<name>" inside the drive
    WCHAR* webUrl;
    WCHAR* createdBy;
    WCHAR* modifiedBy;
    int64_t created;  // seconds since 1970-01-01 UTC
    int64_t modified; // seconds since 1970-01-01 UTC
    int64_t modifiedCopy;
    int64_t size;
    uint32_t isFolder;
    uint32_t shared;
    uint32_t childCount;
    CloudUser** users;
    uint32_t userCount;
    uint32_t permissionCount;
    uint32_t remote; // listed under "sharedWithMe": lives in another user's drive
    uint32_t checkedOut;
    WCHAR* checkedOutByEmail;
    WCHAR* checkedOutByName;
    CloudSiteUser** siteUsers;
    uint32_t siteUserCount;
    uint32_t filled; // read from an answer
};

// One permission of an item.
struct CloudPermission {
    WCHAR* email;
    WCHAR* userId;
    WCHAR* displayName;
    WCHAR* permissionId;
    uint32_t role;
};

// The signed-in user; the caller provides the record.
struct CloudCurrentUser {
    WCHAR* firstName;
    WCHAR* lastName;
    WCHAR* displayName;
    WCHAR* login;
    WCHAR* email;
    WCHAR* userId;
    uint64_t callerData1;
    WCHAR* tenantId;
    WCHAR* callerData2;
    WCHAR* callerData3;
    uint32_t callerData4;
};

// The items of one folder; the value of the listing cache.
struct CloudListing {
    CloudItem** items;
    uint32_t count;
};

// What CopyUsersCallback fills.
struct CloudUserList {
    CloudUser** users;
    uint32_t count;
};

void FreeCloudUser(CloudUser* user);
void FreeCloudUserArray(CloudUser** users, uint32_t count);
void FreeCloudSiteUser(CloudSiteUser* user);
void FreeCloudSiteUserArray(CloudSiteUser** users, uint32_t count);
void FreeCloudItem(CloudItem* item);
void FreeCloudItemArray(CloudItem** items, uint32_t count);
void FreeCloudPermission(CloudPermission* permission);
void FreeCloudPermissionArray(CloudPermission** permissions, uint32_t count);
void FreeCloudListing(CloudListing* listing); // the items and the record
// Frees the strings and zeroes the record (which stays the caller's).
void ClearCloudCurrentUser(CloudCurrentUser* user);

// Deep copies: null for a null source or when memory runs out (a failed copy
// frees what it had made). The arrays copy every element; a failed element
// makes the whole copy fail; a null array or count 0 gives null.
CloudItem* CopyCloudItem(const CloudItem* item);
CloudUser* CopyCloudUser(const CloudUser* user);
CloudSiteUser* CopyCloudSiteUser(const CloudSiteUser* user);
CloudItem** CopyCloudItemArray(CloudItem* const* items, uint32_t count);
CloudUser** CopyCloudUserArray(CloudUser* const* users, uint32_t count);
// Copies of the items whose shared flag is set, in order; *outItems null and
// *outCount 0 when none. E_INVALIDARG for null arguments or count 0.
HRESULT CopySharedItems(CloudItem* const* items, uint32_t count, CloudItem*** outItems,
                        uint32_t* outCount);

// kCloudNameCharacters when the name holds one of / \ * < > ? : | # %.
HRESULT CheckNameCharacters(const WCHAR* name);
// E_INVALID_NAME when the name is exactly "drive", "drives", "item", "items"
// or "root" (letter case counts): those would be read as part of an address.
HRESULT CheckReservedName(const WCHAR* name);

// Result kinds: the operation that produced a result.
enum : uint32_t {
    kCloudResultGetItem = 2,
    kCloudResultListChildren = 3,
    kCloudResultSharingInformation = 4,
    kCloudResultCreateFolder = 6,
    kCloudResultCopyItem = 7,
    kCloudResultMoveItem = 8,
    kCloudResultRenameItem = 9,
    kCloudResultDeleteItem = 10,
    kCloudResultDownload = 11,
    kCloudResultUpload = 13,
    kCloudResultSearch = 14,
    kCloudResultShareItem = 16,
    kCloudResultCreateSharingLink = 17,
    kCloudResultSharedWithMe = 18,
    kCloudResultFindSiteUsers = 20,
};

// The result of one request, handed to the caller's callback. The Get
// operations hand out copies that the caller frees; before the first Set
// they answer E_NOT_INITIALIZED.
struct iVQCloudRequestResult : public virtual IUnknown {
    // Keeps deep copies of the items (or users) and the payload, and sets the
    // kind and the connection id (null: all zero). A failed copy changes
    // nothing and gives E_OUTOFMEMORY.
    virtual HRESULT SetItems(uint32_t kind, CloudItem* const* items, uint32_t count,
                             const WCHAR* payload, const GUID* connectionId) = 0;
    virtual HRESULT SetUsers(uint32_t kind, CloudUser* const* users, uint32_t count,
                             const WCHAR* payload, const GUID* connectionId) = 0;
    virtual uint32_t GetKind() = 0; // 0 before the first Set
    // Writes the count and, when there are items, a copy of them; *items is
    // left untouched when there are none.
    virtual HRESULT GetItems(uint32_t* count, CloudItem*** items) = 0;
    virtual HRESULT GetUsers(uint32_t* count, CloudUser*** users) = 0;
    // A copy of the payload (a counted string); nothing written when there is none.
    virtual HRESULT GetPayload(CountedString* payload) = 0;
    virtual HRESULT GetConnectionId(GUID* id) = 0;
};

// A new empty result with one reference.
HRESULT CreateConnectorResult(iVQCloudRequestResult** result);

// The function form of a result callback: (user data, result).
typedef void (*CloudResultCallback)(void* userData, iVQCloudRequestResult* result);

// Result callbacks whose user data points at the caller's slot. Each does
// nothing when the slot or the result is null.
void CopyPayloadCallback(void* slot, iVQCloudRequestResult* result);    // CountedString*
void CopyItemsCallback(void* listing, iVQCloudRequestResult* result);   // CloudListing*
void TakeSingleItemCallback(void* slot, iVQCloudRequestResult* result); // CloudItem**: only
                                                                        // when exactly one item
void CopyUsersCallback(void* record, iVQCloudRequestResult* result);    // CloudUserList*

// The listing cache: folder request URL -> the folder's items. Keys are
// compared code point by code point (letter case counts). The cache owns every
// listing; everything is freed by ListingCacheClear and the destructor.
struct ListingCache {
    ListingCache() = default;
    ~ListingCache();
    ListingCache(const ListingCache&) = delete;
    ListingCache& operator=(const ListingCache&) = delete;

    std::map<std::wstring, CloudListing*> entries;
};

void ListingCacheInit(ListingCache* cache);
// Stores a copy of the items under the key. A present key with replace 0
// gives S_CLOUD_ALREADY_CACHED and changes nothing; with replace set the old
// listing is freed and the new one takes its place. Count 0 or null items
// store a listing without an array.
HRESULT ListingCachePut(ListingCache* cache, const WCHAR* key, CloudItem* const* items,
                        uint32_t count, BOOL replace);
HRESULT ListingCachePutListing(ListingCache* cache, const WCHAR* key, const CloudListing* listing,
                               BOOL replace);
// E_NOTFOUND for an absent key; otherwise a copy of the items into *items
// (null when the listing has none; items may be null to ask for the count only).
HRESULT ListingCacheGet(ListingCache* cache, const WCHAR* key, CloudItem*** items, uint32_t* count);
// A new listing holding a copy, freed with FreeCloudListing.
HRESULT ListingCacheGetListing(ListingCache* cache, const WCHAR* key, CloudListing** listing);
// The cached listing itself, still owned by the cache.
HRESULT ListingCacheGetRaw(ListingCache* cache, const WCHAR* key, CloudListing** listing);
BOOL ListingCacheContains(ListingCache* cache, const WCHAR* key);
// S_FALSE for an absent key; S_OK when the entry was freed and removed.
HRESULT ListingCacheRemove(ListingCache* cache, const WCHAR* key);
void ListingCacheClear(ListingCache* cache);
