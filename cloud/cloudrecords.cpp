/*
 * Frees and deep-copies the cloud records, checks item names, keeps request results in a
 * reference-counted result object, and caches listings by key. Records made here are calloc'd and
 * own their texts and arrays, so each Copy function duplicates every owned part and each Free
 * function releases them all; a copy that fails part-way frees what it made and yields null. The
 * result object stores its own copies when set and hands out fresh copies when asked, and the
 * callbacks move those copies into caller records. The cache maps a key text to a listing it owns,
 * copying items in and out.
 */
#include "cloud/cloudrecords.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/heap.h"
#include "runtime/status.h"

namespace {

// Zero-filled, so every pointer and count of a new record starts null or 0; this lets the Free
// functions run on a record that was filled only part-way.
template <typename T> T* NewRecord() {
    return static_cast<T*>(calloc(1, sizeof(T)));
}

// A zeroed pointer array: slots not yet filled stay null, so an array freed in the middle of a
// copy releases only the elements already made.
template <typename T> T** NewArray(uint32_t count) {
    return static_cast<T**>(calloc(count, sizeof(T*)));
}

// Duplicates a text field; null stays null. False when memory runs out.
bool DupField(const WCHAR* source, WCHAR** target) {
    *target = nullptr;
    // A null source is not a failure; the copy keeps the field null, as the original has it.
    if (source == nullptr)
        return true;
    return SUCCEEDED(WideStrDup(source, target));
}

// Copies an array element by element with copy; null when any copy fails (the
// partial array is freed) or for a null array or count 0.
template <typename T, typename Copy, typename Free>
T** CopyArray(T* const* source, uint32_t count, Copy copy, Free release) {
    if (source == nullptr || count == 0)
        return nullptr;
    T** array = NewArray<T>(count);
    if (array == nullptr)
        return nullptr;
    // Null slots of the source stay null in the copy and do not fail it; for example, {a, null, c}
    // gives {a', null, c'} with the same count.
    for (uint32_t i = 0; i < count; ++i) {
        if (source[i] == nullptr)
            continue;
        array[i] = copy(source[i]);
        if (array[i] == nullptr) {
            // release gets the full count; the slots past the failed one are still null from
            // calloc, and the Free functions skip nulls.
            release(array, count);
            return nullptr;
        }
    }
    return array;
}

} // namespace

// A null record is a no-op, so a record built only part-way by a Copy function can be passed here.
void FreeCloudUser(CloudUser* user) {
    if (user == nullptr)
        return;
    free(user->reserved);
    free(user->key);
    free(user->loginName);
    free(user->address);
    free(user->linkUrl);
    free(user->siteAddress);
    free(user->shareId);
    free(user);
}

// count must not exceed the array's length; any element may be null.
void FreeCloudUserArray(CloudUser** users, uint32_t count) {
    if (users == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        FreeCloudUser(users[i]);
    free(users);
}

void FreeCloudSiteUser(CloudSiteUser* user) {
    if (user == nullptr)
        return;
    free(user->id);
    free(user->userPrincipalName);
    free(user->email);
    free(user->login);
    free(user->loginCopy);
    free(user->loginName);
    free(user->tenant);
    free(user);
}

void FreeCloudSiteUserArray(CloudSiteUser** users, uint32_t count) {
    if (users == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        FreeCloudSiteUser(users[i]);
    free(users);
}

void FreeCloudItem(CloudItem* item) {
    if (item == nullptr)
        return;
    // These are the same fourteen texts that CopyCloudItem duplicates; a text field added to the
    // record belongs in both lists.
    for (WCHAR* text : {item->driveId, item->id, item->driveRootAddress, item->itemAddress,
                        item->pathAddress, item->parentAddress, item->parentPathAddress, item->name,
                        item->relativePath, item->webUrl, item->createdBy, item->modifiedBy,
                        item->checkedOutByEmail, item->checkedOutByName})
        free(text);
    // Each owned array is freed with its own count; a null array is skipped.
    FreeCloudUserArray(item->users, item->userCount);
    FreeCloudSiteUserArray(item->siteUsers, item->siteUserCount);
    free(item);
}

void FreeCloudItemArray(CloudItem** items, uint32_t count) {
    if (items == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        FreeCloudItem(items[i]);
    free(items);
}

void FreeCloudPermission(CloudPermission* permission) {
    if (permission == nullptr)
        return;
    free(permission->email);
    free(permission->userId);
    free(permission->displayName);
    free(permission->permissionId);
    free(permission);
}

void FreeCloudPermissionArray(CloudPermission** permissions, uint32_t count) {
    if (permissions == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        FreeCloudPermission(permissions[i]);
    free(permissions);
}

void FreeCloudListing(CloudListing* listing) {
    if (listing == nullptr)
        return;
    FreeCloudItemArray(listing->items, listing->count);
    free(listing);
}

// The record belongs to the caller and is not freed. Zeroing it leaves no dangling pointers, so
// the record can be filled again.
void ClearCloudCurrentUser(CloudCurrentUser* user) {
    if (user == nullptr)
        return;
    for (WCHAR* text :
         {user->firstName, user->lastName, user->displayName, user->login, user->email,
          user->userId, user->tenantId, user->callerData2, user->callerData3})
        free(text);
    memset(user, 0, sizeof *user);
}

CloudUser* CopyCloudUser(const CloudUser* user) {
    if (user == nullptr)
        return nullptr;
    CloudUser* copy = NewRecord<CloudUser>();
    if (copy == nullptr)
        return nullptr;
    // The enumerated values are copied as they stand; only the texts need duplicating.
    copy->role = user->role;
    copy->entryKind = user->entryKind;
    copy->linkKind = user->linkKind;
    // The chain stops at the first failed duplicate. The fields after it are still null from
    // calloc, so FreeCloudUser releases only the texts already made.
    if (!DupField(user->reserved, &copy->reserved) || !DupField(user->key, &copy->key) ||
        !DupField(user->loginName, &copy->loginName) || !DupField(user->address, &copy->address) ||
        !DupField(user->linkUrl, &copy->linkUrl) ||
        !DupField(user->siteAddress, &copy->siteAddress) ||
        !DupField(user->shareId, &copy->shareId)) {
        FreeCloudUser(copy);
        return nullptr;
    }
    return copy;
}

CloudSiteUser* CopyCloudSiteUser(const CloudSiteUser* user) {
    if (user == nullptr)
        return nullptr;
    CloudSiteUser* copy = NewRecord<CloudSiteUser>();
    if (copy == nullptr)
        return nullptr;
    // The flag is copied by value; the seven texts follow with the same stop-at-first-failure
    // chain as CopyCloudUser.
    copy->found = user->found;
    if (!DupField(user->id, &copy->id) ||
        !DupField(user->userPrincipalName, &copy->userPrincipalName) ||
        !DupField(user->email, &copy->email) || !DupField(user->login, &copy->login) ||
        !DupField(user->loginCopy, &copy->loginCopy) ||
        !DupField(user->loginName, &copy->loginName) || !DupField(user->tenant, &copy->tenant)) {
        FreeCloudSiteUser(copy);
        return nullptr;
    }
    return copy;
}

CloudUser** CopyCloudUserArray(CloudUser* const* users, uint32_t count) {
    return CopyArray(users, count, CopyCloudUser, FreeCloudUserArray);
}

CloudItem** CopyCloudItemArray(CloudItem* const* items, uint32_t count) {
    return CopyArray(items, count, CopyCloudItem, FreeCloudItemArray);
}

CloudItem* CopyCloudItem(const CloudItem* item) {
    if (item == nullptr)
        return nullptr;
    CloudItem* copy = NewRecord<CloudItem>();
    if (copy == nullptr)
        return nullptr;
    // Numbers and flags first, then every owned part; the pointers are cleared
    // so that a failure part-way frees only what this copy made.
    *copy = *item;
    // The fields and sources lists must name the same members in the same order, because entry i
    // of sources is duplicated into entry i of fields.
    WCHAR** const fields[] = {&copy->driveId,           &copy->id,
                              &copy->driveRootAddress,  &copy->itemAddress,
                              &copy->pathAddress,       &copy->parentAddress,
                              &copy->parentPathAddress, &copy->name,
                              &copy->relativePath,      &copy->webUrl,
                              &copy->createdBy,         &copy->modifiedBy,
                              &copy->checkedOutByEmail, &copy->checkedOutByName};
    for (WCHAR** field : fields)
        *field = nullptr;
    // The arrays are cleared as well. userCount and siteUserCount keep the values taken by the
    // struct copy, but the array Free functions skip a null array whatever its count.
    copy->users = nullptr;
    copy->siteUsers = nullptr;
    const WCHAR* const sources[] = {item->driveId,           item->id,
                                    item->driveRootAddress,  item->itemAddress,
                                    item->pathAddress,       item->parentAddress,
                                    item->parentPathAddress, item->name,
                                    item->relativePath,      item->webUrl,
                                    item->createdBy,         item->modifiedBy,
                                    item->checkedOutByEmail, item->checkedOutByName};
    bool ok = true;
    // The loop stops at the first failed duplicate; the later fields stay null, so the free below
    // touches only copies made here.
    for (size_t i = 0; ok && i < sizeof fields / sizeof fields[0]; ++i)
        ok = DupField(sources[i], fields[i]);
    // An array is copied only when both its pointer and its count are set; otherwise the copy's
    // pointer stays null.
    if (ok && item->users != nullptr && item->userCount != 0) {
        copy->users = CopyCloudUserArray(item->users, item->userCount);
        ok = copy->users != nullptr;
    }
    if (ok && item->siteUsers != nullptr && item->siteUserCount != 0) {
        copy->siteUsers = CopyArray(item->siteUsers, item->siteUserCount, CopyCloudSiteUser,
                                    FreeCloudSiteUserArray);
        ok = copy->siteUsers != nullptr;
    }
    if (!ok) {
        FreeCloudItem(copy);
        return nullptr;
    }
    return copy;
}

// Two passes: the first counts the shared items and the second copies them, so the out array is
// exactly as long as needed. For example, five items of which two are shared give an array of two.
// Null entries are skipped in both passes.
HRESULT CopySharedItems(CloudItem* const* items, uint32_t count, CloudItem*** outItems,
                        uint32_t* outCount) {
    if (items == nullptr || count == 0 || outItems == nullptr || outCount == nullptr)
        return E_INVALIDARG;
    *outItems = nullptr;
    *outCount = 0;
    uint32_t shared = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (items[i] != nullptr && items[i]->shared != 0)
            ++shared;
    // No shared items gives success with a null array and a count of 0.
    if (shared == 0)
        return S_OK;
    CloudItem** copies = NewArray<CloudItem>(shared);
    if (copies == nullptr)
        return E_OUTOFMEMORY;
    uint32_t made = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (items[i] == nullptr || items[i]->shared == 0)
            continue;
        copies[made] = CopyCloudItem(items[i]);
        if (copies[made] == nullptr) {
            // Only the made copies are counted and freed; the outputs stay null and 0.
            FreeCloudItemArray(copies, made);
            return E_OUTOFMEMORY;
        }
        ++made;
    }
    *outItems = copies;
    *outCount = made;
    return S_OK;
}

HRESULT CheckNameCharacters(const WCHAR* name) {
    if (name == nullptr)
        return E_INVALIDARG;
    char* utf8 = nullptr;
    size_t length = 0;
    // The name is encoded to UTF-8 so that the check below can run on single bytes.
    HRESULT hr = EncodeUtf8(name, &utf8, &length);
    if (FAILED(hr))
        return hr;
    // hold frees the encoded text on every return. strchr also matches its set's terminating null,
    // so the loop tests for a zero byte as well; without that test, any zero byte within length
    // would count as a refused character.
    HeapPtr<char> hold(utf8);
    // Every refused character is ASCII, and no byte of a longer UTF-8
    // sequence is, so a byte search is exact.
    for (size_t i = 0; i < length; ++i)
        if (strchr("/\\*<>?:|#%", utf8[i]) != nullptr && utf8[i] != 0)
            return CloudStatus(kCloudNameCharacters);
    return S_OK;
}

// The comparison is exact and case-sensitive, and only whole names match: "root" is refused, while
// "Root" and "roots" pass.
HRESULT CheckReservedName(const WCHAR* name) {
    if (name == nullptr)
        return E_INVALIDARG;
    for (const WCHAR* reserved : {L"drive", L"drives", L"item", L"items", L"root"})
        if (wcscmp(name, reserved) == 0)
            return E_INVALID_NAME;
    return S_OK;
}

// ---------------------------------------------------------------------------
// The result object
// ---------------------------------------------------------------------------

namespace {

// Holds one answer's kind, items or users, payload and connection id. The object owns its stored
// copies and frees them on destruction.
class CConnectorResult : public virtual CVQInternalComRootTpl<CConnectorResult>,
                         public virtual iVQCloudRequestResult {
public:
    VQ_COM_ROOT_IUNKNOWN(CConnectorResult)
    VQ_INTERFACE_MAP_BEGIN(iVQCloudRequestResult)
    VQ_INTERFACE_ENTRY(iVQCloudRequestResult)
    VQ_INTERFACE_MAP_END()

    ~CConnectorResult() override {
        FreeCloudItemArray(items_, itemCount_);
        FreeCloudUserArray(users_, userCount_);
        CountedStringFree(payload_);
    }

    // The items and the payload are copied before any state changes, so a failure leaves the
    // earlier items and payload in place. The caller keeps its own items.
    HRESULT SetItems(uint32_t kind, CloudItem* const* items, uint32_t count, const WCHAR* payload,
                     const GUID* connectionId) override {
        CloudItem** copies = nullptr;
        if (items != nullptr && count != 0) {
            copies = CopyCloudItemArray(items, count);
            if (copies == nullptr)
                return E_OUTOFMEMORY;
        }
        CountedString payloadCopy = nullptr;
        if (!CopyPayload(payload, &payloadCopy)) {
            FreeCloudItemArray(copies, count);
            return E_OUTOFMEMORY;
        }
        FreeCloudItemArray(items_, itemCount_);
        items_ = copies;
        // The count is kept only when a copy exists, so null items or a count of 0 store a count
        // of 0.
        itemCount_ = copies != nullptr ? count : 0;
        Fill(kind, payloadCopy, connectionId);
        return S_OK;
    }

    HRESULT SetUsers(uint32_t kind, CloudUser* const* users, uint32_t count, const WCHAR* payload,
                     const GUID* connectionId) override {
        CloudUser** copies = nullptr;
        if (users != nullptr && count != 0) {
            copies = CopyCloudUserArray(users, count);
            if (copies == nullptr)
                return E_OUTOFMEMORY;
        }
        CountedString payloadCopy = nullptr;
        if (!CopyPayload(payload, &payloadCopy)) {
            FreeCloudUserArray(copies, count);
            return E_OUTOFMEMORY;
        }
        FreeCloudUserArray(users_, userCount_);
        users_ = copies;
        userCount_ = copies != nullptr ? count : 0;
        Fill(kind, payloadCopy, connectionId);
        return S_OK;
    }

    // Returns 0 until the first Set call.
    uint32_t GetKind() override { return kind_; }

    // Each call hands out a fresh copy, which the caller frees with FreeCloudItemArray; the stored
    // items stay with the object.
    HRESULT GetItems(uint32_t* count, CloudItem*** items) override {
        if (count == nullptr || items == nullptr)
            return E_INVALIDARG;
        if (!filled_)
            return E_NOT_INITIALIZED;
        *count = 0;
        // With no items, only the count is written; *items is left as the caller passed it.
        if (itemCount_ == 0)
            return S_OK;
        CloudItem** copies = CopyCloudItemArray(items_, itemCount_);
        if (copies == nullptr)
            return E_OUTOFMEMORY;
        *items = copies;
        *count = itemCount_;
        return S_OK;
    }

    HRESULT GetUsers(uint32_t* count, CloudUser*** users) override {
        if (count == nullptr || users == nullptr)
            return E_INVALIDARG;
        if (!filled_)
            return E_NOT_INITIALIZED;
        *count = 0;
        if (userCount_ == 0)
            return S_OK;
        CloudUser** copies = CopyCloudUserArray(users_, userCount_);
        if (copies == nullptr)
            return E_OUTOFMEMORY;
        *users = copies;
        *count = userCount_;
        return S_OK;
    }

    HRESULT GetPayload(CountedString* payload) override {
        if (payload == nullptr)
            return E_INVALIDARG;
        if (!filled_)
            return E_NOT_INITIALIZED;
        // With no payload, the call succeeds and leaves *payload as the caller passed it.
        if (payload_ == nullptr)
            return S_OK;
        CountedString copy = nullptr;
        if (!CopyPayload(payload_, &copy))
            return E_OUTOFMEMORY;
        *payload = copy;
        return S_OK;
    }

    HRESULT GetConnectionId(GUID* id) override {
        if (id == nullptr)
            return E_INVALIDARG;
        if (!filled_)
            return E_NOT_INITIALIZED;
        *id = connectionId_;
        return S_OK;
    }

private:
    // The copy is sized with the byte length of the counted source. A null source gives a null
    // copy and success.
    static bool CopyPayload(const WCHAR* payload, CountedString* copy) {
        *copy = nullptr;
        if (payload == nullptr)
            return true;
        *copy = CountedStringAllocBytes(payload, CountedStringByteLen(payload));
        return *copy != nullptr;
    }

    // Takes ownership of payload and frees the earlier one. A null connection id is stored as all
    // zeros, so the getter always has a value to return after a Set.
    void Fill(uint32_t kind, CountedString payload, const GUID* connectionId) {
        CountedStringFree(payload_);
        payload_ = payload;
        kind_ = kind;
        filled_ = true;
        if (connectionId != nullptr)
            connectionId_ = *connectionId;
        else
            memset(&connectionId_, 0, sizeof connectionId_);
    }

    // This flag stays false until the first Set; until then every getter except GetKind answers
    // E_NOT_INITIALIZED.
    bool filled_ = false;
    uint32_t kind_ = 0;
    CloudItem** items_ = nullptr;
    uint32_t itemCount_ = 0;
    CloudUser** users_ = nullptr;
    uint32_t userCount_ = 0;
    CountedString payload_ = nullptr;
    GUID connectionId_{};
};

} // namespace

HRESULT CreateConnectorResult(iVQCloudRequestResult** result) {
    if (result == nullptr)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CConnectorResult>::CreateInstance(
        IID_iVQCloudRequestResult, reinterpret_cast<void**>(result));
}

// A failing GetPayload is ignored, and the slot then keeps whatever it held.
void CopyPayloadCallback(void* slot, iVQCloudRequestResult* result) {
    if (slot == nullptr || result == nullptr)
        return;
    result->GetPayload(static_cast<CountedString*>(slot));
}

void CopyItemsCallback(void* listing, iVQCloudRequestResult* result) {
    if (listing == nullptr || result == nullptr)
        return;
    CloudListing* target = static_cast<CloudListing*>(listing);
    // The copy is written straight into the listing. Its earlier items are overwritten without
    // being freed, so the listing should be empty beforehand; with no items, only the count
    // changes.
    result->GetItems(&target->count, &target->items);
}

// Moves the single item out: the slot takes ownership, and the array entry is cleared so that the
// array free skips it. Any other count leaves the slot untouched and frees every item; two items,
// for example, are both freed.
void TakeSingleItemCallback(void* slot, iVQCloudRequestResult* result) {
    if (slot == nullptr || result == nullptr)
        return;
    uint32_t count = 0;
    CloudItem** items = nullptr;
    if (FAILED(result->GetItems(&count, &items)))
        return;
    if (count == 1 && items != nullptr) {
        *static_cast<CloudItem**>(slot) = items[0];
        items[0] = nullptr;
    }
    FreeCloudItemArray(items, count);
}

void CopyUsersCallback(void* record, iVQCloudRequestResult* result) {
    if (record == nullptr || result == nullptr)
        return;
    CloudUserList* target = static_cast<CloudUserList*>(record);
    // As with the items callback, the user list should be empty beforehand; its earlier users are
    // overwritten without being freed.
    result->GetUsers(&target->count, &target->users);
}

// ---------------------------------------------------------------------------
// The listing cache
// ---------------------------------------------------------------------------

namespace {

// A new listing with a copy of the items (no array for count 0 or no items).
CloudListing* NewListing(CloudItem* const* items, uint32_t count) {
    CloudListing* listing = NewRecord<CloudListing>();
    if (listing == nullptr)
        return nullptr;
    if (items != nullptr && count != 0) {
        listing->items = CopyCloudItemArray(items, count);
        if (listing->items == nullptr) {
            free(listing);
            return nullptr;
        }
        listing->count = count;
    }
    return listing;
}

} // namespace

// Destroying the cache frees every listing it still holds.
ListingCache::~ListingCache() {
    ListingCacheClear(this);
}

// Because this clears, calling it on a cache that already has entries frees their listings.
void ListingCacheInit(ListingCache* cache) {
    if (cache != nullptr)
        ListingCacheClear(cache);
}

// An existing key with replace false returns the success code S_CLOUD_ALREADY_CACHED and leaves
// the cache unchanged. The listing is built before the map changes, and the items are copied, so
// the caller keeps its own.
HRESULT ListingCachePut(ListingCache* cache, const WCHAR* key, CloudItem* const* items,
                        uint32_t count, BOOL replace) {
    if (cache == nullptr || key == nullptr)
        return E_INVALIDARG;
    try {
        // Building the key can throw bad_alloc, which the outer handler turns into E_OUTOFMEMORY.
        const std::wstring name(key);
        auto found = cache->entries.find(name);
        if (found != cache->entries.end() && !replace)
            return S_CLOUD_ALREADY_CACHED;
        CloudListing* listing = NewListing(items, count);
        if (listing == nullptr)
            return E_OUTOFMEMORY;
        // Replacing frees the old listing and reuses the existing entry, so the key is not
        // inserted twice.
        if (found != cache->entries.end()) {
            FreeCloudListing(found->second);
            found->second = listing;
            return S_OK;
        }
        try {
            // If the insert throws, the new listing is freed and the map is left as it was.
            cache->entries.emplace(name, listing);
        } catch (const std::bad_alloc&) {
            FreeCloudListing(listing);
            return E_UNEXPECTED;
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT ListingCachePutListing(ListingCache* cache, const WCHAR* key, const CloudListing* listing,
                               BOOL replace) {
    if (listing == nullptr)
        return E_INVALIDARG;
    return ListingCachePut(cache, key, listing->items, listing->count, replace);
}

// Lends the stored listing without copying it. The listing stays owned by the cache and becomes
// invalid after Remove, Clear or a replacing Put.
HRESULT ListingCacheGetRaw(ListingCache* cache, const WCHAR* key, CloudListing** listing) {
    if (cache == nullptr || key == nullptr || listing == nullptr)
        return E_INVALIDARG;
    try {
        auto found = cache->entries.find(key);
        if (found == cache->entries.end())
            return E_NOTFOUND;
        *listing = found->second;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Either output may be null. An empty listing gives null items and a count of 0; the count is
// written only after the item copy succeeds.
HRESULT ListingCacheGet(ListingCache* cache, const WCHAR* key, CloudItem*** items,
                        uint32_t* count) {
    CloudListing* cached = nullptr;
    HRESULT hr = ListingCacheGetRaw(cache, key, &cached);
    if (FAILED(hr))
        return hr;
    if (items != nullptr) {
        *items = nullptr;
        if (cached->count != 0) {
            *items = CopyCloudItemArray(cached->items, cached->count);
            if (*items == nullptr)
                return E_OUTOFMEMORY;
        }
    }
    if (count != nullptr)
        *count = cached->count;
    return S_OK;
}

HRESULT ListingCacheGetListing(ListingCache* cache, const WCHAR* key, CloudListing** listing) {
    if (listing == nullptr)
        return E_INVALIDARG;
    CloudListing* cached = nullptr;
    HRESULT hr = ListingCacheGetRaw(cache, key, &cached);
    if (FAILED(hr))
        return hr;
    // Unlike the raw lookup, this gives the caller a listing of its own, to be freed with
    // FreeCloudListing.
    CloudListing* copy = NewListing(cached->items, cached->count);
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    *listing = copy;
    return S_OK;
}

// Any failure, including running out of memory, reads as absent.
BOOL ListingCacheContains(ListingCache* cache, const WCHAR* key) {
    CloudListing* cached = nullptr;
    return SUCCEEDED(ListingCacheGetRaw(cache, key, &cached)) ? TRUE : FALSE;
}

// An absent key gives S_FALSE, not an error. A present key has its listing freed before the entry
// is erased.
HRESULT ListingCacheRemove(ListingCache* cache, const WCHAR* key) {
    if (cache == nullptr || key == nullptr)
        return E_INVALIDARG;
    try {
        auto found = cache->entries.find(key);
        if (found == cache->entries.end())
            return S_FALSE;
        FreeCloudListing(found->second);
        cache->entries.erase(found);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// The listings are freed before the map is emptied, so the cache stays usable afterwards.
void ListingCacheClear(ListingCache* cache) {
    if (cache == nullptr)
        return;
    for (auto& entry : cache->entries)
        FreeCloudListing(entry.second);
    cache->entries.clear();
}
