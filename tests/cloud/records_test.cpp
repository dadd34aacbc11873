// The cloud records: deep copies that share nothing with their source (run
// under AddressSanitizer, a shared pointer shows as a double free or a use
// after free), the item name rules, the result object and the result
// callbacks, and the listing cache's replace rule, exact keys and ownership.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/cloudrecords.h"
#include "runtime/status.h"
#include "runtime/strings.h"

namespace {

WCHAR* Dup(const WCHAR* text) {
    WCHAR* copy = nullptr;
    EXPECT_EQ(WideStrDup(text, &copy), S_OK);
    return copy;
}

// Turns a possibly null wide pointer into a std::wstring, so EXPECT_EQ compares text rather than
// pointer values and shows a placeholder instead of reading through null.
std::wstring Wide(const WCHAR* text) {
    return text != nullptr ? text : L"<null>";
}

CloudUser* MakeUser(const std::wstring& key, uint32_t role) {
    CloudUser* user = static_cast<CloudUser*>(calloc(1, sizeof(CloudUser)));
    user->key = Dup(key.c_str());
    user->address = Dup((key + L"@example.org").c_str());
    user->shareId = Dup(L"share");
    user->role = role;
    user->entryKind = 1;
    user->linkKind = 3;
    return user;
}

// An item with every text field filled, users and site users.
CloudItem* MakeItem(const std::wstring& id, uint32_t shared, uint32_t users = 0) {
    CloudItem* item = static_cast<CloudItem*>(calloc(1, sizeof(CloudItem)));
    // Pointers to every text field, so the loop below can fill them all the same way.
    WCHAR** const texts[] = {&item->driveId,           &item->id,
                             &item->driveRootAddress,  &item->itemAddress,
                             &item->pathAddress,       &item->parentAddress,
                             &item->parentPathAddress, &item->name,
                             &item->relativePath,      &item->webUrl,
                             &item->createdBy,         &item->modifiedBy,
                             &item->checkedOutByEmail, &item->checkedOutByName};
    int n = 0;
    // Each field gets the id plus a running index, e.g. id L"A" gives L"A-0" up to L"A-13", so
    // every field holds distinct text.
    for (WCHAR** field : texts)
        *field = Dup((id + L"-" + std::to_wstring(n++)).c_str());
    // The loop left L"A-1" in id; it is replaced by the bare id so items can be identified by the
    // id the caller passed.
    free(item->id);
    item->id = Dup(id.c_str());
    // A negative created value and a size above the 32-bit range check that copies keep the sign
    // and the full width.
    item->created = -5;
    item->modified = item->modifiedCopy = 1767225600;
    item->size = 5368709120;
    item->shared = shared;
    item->isFolder = 1;
    item->childCount = 4;
    item->filled = 1;
    // Users and the site user are made only when users is non-zero, so MakeItem(id, shared) leaves
    // both arrays null and both counts zero.
    if (users != 0) {
        item->users = static_cast<CloudUser**>(calloc(users, sizeof(CloudUser*)));
        for (uint32_t i = 0; i < users; ++i)
            item->users[i] = MakeUser(L"user" + std::to_wstring(i), 4 + 2 * (i % 2));
        item->userCount = users;
        item->siteUsers = static_cast<CloudSiteUser**>(calloc(1, sizeof(CloudSiteUser*)));
        item->siteUsers[0] = static_cast<CloudSiteUser*>(calloc(1, sizeof(CloudSiteUser)));
        item->siteUsers[0]->id = Dup(L"17");
        item->siteUsers[0]->tenant = Dup(L"contoso");
        item->siteUsers[0]->found = 1;
        item->siteUserCount = 1;
    }
    return item;
}

// A heap array of items, as the readers hand them out.
struct Items {
    // The vector owns the items and the destructor frees each one, so an Items whose scope closes
    // right after a copy or cache call proves the callee kept its own copies.
    std::vector<CloudItem*> list;
    explicit Items(std::vector<CloudItem*> items) : list(std::move(items)) {}
    ~Items() {
        for (CloudItem* item : list)
            FreeCloudItem(item);
    }
    CloudItem* const* data() const { return list.data(); }
    // The count is narrowed to uint32_t, the type the copy, result and cache calls take.
    uint32_t size() const { return static_cast<uint32_t>(list.size()); }
};

TEST(CloudRecords, ItemCopyOwnsEverythingItHolds) {
    CloudItem* source = MakeItem(L"A", 1, 3);
    CloudItem* copy = CopyCloudItem(source);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->userCount, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        // ASSERT rather than EXPECT: the checks below read through the copy's user pointers, and
        // an identical pointer would make them compare a record with itself.
        ASSERT_NE(copy->users[i], source->users[i]);
        // Distinct key pointers with equal text show the strings inside each user are copied too,
        // not only the user record.
        EXPECT_NE(copy->users[i]->key, source->users[i]->key);
        EXPECT_EQ(Wide(copy->users[i]->key), Wide(source->users[i]->key));
        EXPECT_EQ(copy->users[i]->role, source->users[i]->role);
        EXPECT_EQ(copy->users[i]->linkKind, 3u);
    }
    ASSERT_EQ(copy->siteUserCount, 1u);
    EXPECT_NE(copy->siteUsers[0], source->siteUsers[0]);
    EXPECT_EQ(Wide(copy->siteUsers[0]->tenant), L"contoso");
    EXPECT_NE(copy->name, source->name);
    EXPECT_EQ(Wide(copy->checkedOutByName), Wide(source->checkedOutByName));
    EXPECT_EQ(copy->size, 5368709120);
    EXPECT_EQ(copy->created, -5);
    EXPECT_EQ(copy->modifiedCopy, source->modifiedCopy);
    // Freeing the copy leaves the source whole (and the reverse).
    FreeCloudItem(copy);
    // After the copy is freed, the source's users still read correctly.
    EXPECT_EQ(Wide(source->users[2]->address), L"user2@example.org");
    // A second copy taken before the source is freed must stay readable after the source goes.
    CloudItem* second = CopyCloudItem(source);
    FreeCloudItem(source);
    EXPECT_EQ(Wide(second->users[0]->shareId), L"share");
    FreeCloudItem(second);

    // Null inputs and a zero count all give null: a null item, a null array, a valid array with
    // count 0, and a null user array.
    EXPECT_EQ(CopyCloudItem(nullptr), nullptr);
    EXPECT_EQ(CopyCloudItemArray(nullptr, 3), nullptr);
    // Built only to have a valid non-null array for the zero-count case.
    Items one({MakeItem(L"B", 0)});
    EXPECT_EQ(CopyCloudItemArray(one.data(), 0), nullptr);
    EXPECT_EQ(CopyCloudUserArray(nullptr, 1), nullptr);
}

// Only items with a non-zero shared field are copied, in input order: a(1), b(0), c(1) gives a
// then c.
TEST(CloudRecords, SharedItemsAreCopiedInOrder) {
    Items items({MakeItem(L"a", 1), MakeItem(L"b", 0), MakeItem(L"c", 1)});
    CloudItem** shared = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(CopySharedItems(items.data(), items.size(), &shared, &count), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(Wide(shared[0]->id), L"a");
    EXPECT_EQ(Wide(shared[1]->id), L"c");
    // The output holds copies, so it is freed with FreeCloudItemArray while items still frees its
    // own.
    EXPECT_NE(shared[0], items.list[0]);
    FreeCloudItemArray(shared, count);

    Items none({MakeItem(L"x", 0)});
    // A non-null marker in shared shows the call writes null when no item is shared instead of
    // leaving the old value.
    shared = reinterpret_cast<CloudItem**>(1);
    ASSERT_EQ(CopySharedItems(none.data(), none.size(), &shared, &count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(shared, nullptr);
    // A null array, a zero count or a null output pointer each give E_INVALIDARG, even though an
    // input with no shared items succeeds.
    EXPECT_EQ(CopySharedItems(nullptr, 1, &shared, &count), E_INVALIDARG);
    EXPECT_EQ(CopySharedItems(items.data(), 0, &shared, &count), E_INVALIDARG);
    EXPECT_EQ(CopySharedItems(items.data(), 1, nullptr, &count), E_INVALIDARG);
}

TEST(CloudRecords, NameRules) {
    struct Case {
        const WCHAR* name;
        HRESULT characters;
        HRESULT reserved;
    } const cases[] = {
        {L"a#b", CloudStatus(kCloudNameCharacters), S_OK},
        {L"50%", CloudStatus(kCloudNameCharacters), S_OK},
        {L"a-b c.txt", S_OK, S_OK},
        {L"x/y", CloudStatus(kCloudNameCharacters), S_OK},
        {L"x\\y", CloudStatus(kCloudNameCharacters), S_OK},
        {L"a*b", CloudStatus(kCloudNameCharacters), S_OK},
        {L"<a>", CloudStatus(kCloudNameCharacters), S_OK},
        {L"why?", CloudStatus(kCloudNameCharacters), S_OK},
        {L"c:", CloudStatus(kCloudNameCharacters), S_OK},
        {L"a|b", CloudStatus(kCloudNameCharacters), S_OK},
        {L"R\u00e9sum\u00e9 \u6587\u4ef6 \U0001F600", S_OK, S_OK},
        {L"", S_OK, S_OK},
        {L"items", S_OK, E_INVALID_NAME},
        {L"Items", S_OK, S_OK},
        {L"drive", S_OK, E_INVALID_NAME},
        {L"drives", S_OK, E_INVALID_NAME},
        {L"item", S_OK, E_INVALID_NAME},
        {L"root", S_OK, E_INVALID_NAME},
        {L"root ", S_OK, S_OK},
        {L"rooted", S_OK, S_OK},
    };
    for (const Case& c : cases) {
        // Adds the name to any failure message, since a failure inside the loop would otherwise
        // not say which case broke.
        SCOPED_TRACE(testing::Message() << "name " << c.name);
        EXPECT_EQ(CheckNameCharacters(c.name), c.characters);
        EXPECT_EQ(CheckReservedName(c.name), c.reserved);
    }
    // A null name is rejected by both checks.
    EXPECT_EQ(CheckNameCharacters(nullptr), E_INVALIDARG);
    EXPECT_EQ(CheckReservedName(nullptr), E_INVALIDARG);
}

// A fresh result reports kind 0 and every getter gives E_NOT_INITIALIZED until a Set call; null
// out-pointers give E_INVALIDARG.
TEST(CloudResult, BeforeTheFirstSetNothingCanBeRead) {
    ComRef<iVQCloudRequestResult> result;
    ASSERT_EQ(CreateConnectorResult(result.out()), S_OK);
    EXPECT_EQ(CreateConnectorResult(nullptr), E_INVALIDARG);
    EXPECT_EQ(result->GetKind(), 0u);
    uint32_t count = 0;
    CloudItem** items = nullptr;
    CloudUser** users = nullptr;
    CountedString payload = nullptr;
    GUID id{};
    EXPECT_EQ(result->GetItems(&count, &items), E_NOT_INITIALIZED);
    EXPECT_EQ(result->GetUsers(&count, &users), E_NOT_INITIALIZED);
    EXPECT_EQ(result->GetPayload(&payload), E_NOT_INITIALIZED);
    EXPECT_EQ(result->GetConnectionId(&id), E_NOT_INITIALIZED);
    EXPECT_EQ(result->GetItems(nullptr, &items), E_INVALIDARG);
    EXPECT_EQ(result->GetItems(&count, nullptr), E_INVALIDARG);
    EXPECT_EQ(result->GetPayload(nullptr), E_INVALIDARG);

    // The interfaces it answers.
    void* out = nullptr;
    // Each successful QueryInterface adds a reference, so each is released at once to keep only
    // the reference the ComRef holds.
    ASSERT_EQ(result->QueryInterface(IID_IUnknown, &out), S_OK);
    static_cast<IUnknown*>(out)->Release();
    ASSERT_EQ(result->QueryInterface(IID_iVQCloudRequestResult, &out), S_OK);
    static_cast<iVQCloudRequestResult*>(out)->Release();
    const IID zero{};
    ASSERT_EQ(result->QueryInterface(zero, &out), S_OK); // the object itself, with a reference
    // Release returns the remaining count; 1 means the reference added by the zero-IID query is
    // gone and only the ComRef's is left.
    EXPECT_EQ(result->Release(), 1u);
    // An unsupported interface gives E_NOINTERFACE and clears out.
    EXPECT_EQ(result->QueryInterface(IID_iVQCloudDrive, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
}

TEST(CloudResult, HoldsCopiesAndHandsOutCopies) {
    ComRef<iVQCloudRequestResult> result;
    ASSERT_EQ(CreateConnectorResult(result.out()), S_OK);
    // Distinct bytes in every GUID field let the comparison below catch any field lost or swapped
    // on the way back.
    const GUID connection = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    // The payload holds an embedded zero byte within its 15 bytes, so only a copy made by byte
    // length, not up to the first zero, matches later.
    CountedString payload = CountedStringAllocBytes("bytes\0with zero", 15);
    {
        Items items({MakeItem(L"a", 0, 2), MakeItem(L"b", 1)});
        ASSERT_EQ(result->SetItems(kCloudResultListChildren, items.data(), items.size(), payload,
                                   &connection),
                  S_OK);
    } // the result keeps its own copies
    // The caller's payload is freed right after SetItems, so the later GetPayload reads bytes the
    // result holds itself.
    CountedStringFree(payload);
    EXPECT_EQ(result->GetKind(), kCloudResultListChildren);
    uint32_t count = 0;
    CloudItem** items = nullptr;
    ASSERT_EQ(result->GetItems(&count, &items), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(Wide(items[0]->users[1]->key), L"user1");
    EXPECT_EQ(Wide(items[1]->id), L"b");
    // Each GetItems call hands out a fresh copy: two calls give different pointers, and the caller
    // frees both.
    CloudItem** again = nullptr;
    ASSERT_EQ(result->GetItems(&count, &again), S_OK);
    EXPECT_NE(again[0], items[0]);
    FreeCloudItemArray(items, count);
    FreeCloudItemArray(again, count);

    CountedString bytes = nullptr;
    ASSERT_EQ(result->GetPayload(&bytes), S_OK);
    ASSERT_EQ(CountedStringByteLen(bytes), 15u);
    EXPECT_EQ(memcmp(bytes, "bytes\0with zero", 15), 0);
    CountedStringFree(bytes);
    GUID id{};
    ASSERT_EQ(result->GetConnectionId(&id), S_OK);
    EXPECT_EQ(id, connection);

    // Users, from a second result.
    ComRef<iVQCloudRequestResult> shares;
    ASSERT_EQ(CreateConnectorResult(shares.out()), S_OK);
    CloudUser* users[] = {MakeUser(L"p", 4), MakeUser(L"q", 6)};
    ASSERT_EQ(shares->SetUsers(kCloudResultShareItem, users, 2, nullptr, nullptr), S_OK);
    // The caller's users are freed right after SetUsers, so GetUsers below reads the result's own
    // copies.
    FreeCloudUser(users[0]);
    FreeCloudUser(users[1]);
    CloudUser** got = nullptr;
    ASSERT_EQ(shares->GetUsers(&count, &got), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(Wide(got[1]->key), L"q");
    EXPECT_EQ(got[1]->role, 6u);
    FreeCloudUserArray(got, count);
    // A marker value: with no payload stored, GetPayload returns S_OK and leaves the out-pointer
    // as it was.
    bytes = reinterpret_cast<CountedString>(8);
    ASSERT_EQ(shares->GetPayload(&bytes), S_OK);
    EXPECT_EQ(bytes, reinterpret_cast<CountedString>(8)); // none: nothing written
    ASSERT_EQ(shares->GetConnectionId(&id), S_OK);
    EXPECT_EQ(id, GUID{});
}

// SetItems accepts a null array with count 0; GetItems then sets count to 0 but leaves the array
// pointer alone, which the marker 16 checks.
TEST(CloudResult, AResultWithoutItemsLeavesTheCallersArrayAlone) {
    ComRef<iVQCloudRequestResult> result;
    ASSERT_EQ(CreateConnectorResult(result.out()), S_OK);
    ASSERT_EQ(result->SetItems(kCloudResultCopyItem, nullptr, 0, nullptr, nullptr), S_OK);
    // Starting at 9 shows the count is overwritten.
    uint32_t count = 9;
    CloudItem** items = reinterpret_cast<CloudItem**>(16);
    EXPECT_EQ(result->GetItems(&count, &items), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(items, reinterpret_cast<CloudItem**>(16));
}

TEST(CloudResult, Callbacks) {
    ComRef<iVQCloudRequestResult> two, one, none;
    for (ComRef<iVQCloudRequestResult>* r : {&two, &one, &none})
        ASSERT_EQ(CreateConnectorResult(r->out()), S_OK);
    Items pair({MakeItem(L"a", 0), MakeItem(L"b", 0)});
    ASSERT_EQ(two->SetItems(kCloudResultSearch, pair.data(), 2, nullptr, nullptr), S_OK);
    CountedString payload = CountedStringDup(L"content");
    // one holds only the first item of pair, plus a payload.
    ASSERT_EQ(one->SetItems(kCloudResultGetItem, pair.data(), 1, payload, nullptr), S_OK);
    CountedStringFree(payload);
    ASSERT_EQ(none->SetItems(kCloudResultDeleteItem, nullptr, 0, nullptr, nullptr), S_OK);

    // TakeSingleItemCallback writes only when the result holds exactly one item: two items and
    // none leave slot null, and one item puts in a copy the caller frees.
    CloudItem* slot = nullptr;
    TakeSingleItemCallback(&slot, two.get());
    EXPECT_EQ(slot, nullptr); // two items: the slot is untouched
    TakeSingleItemCallback(&slot, none.get());
    EXPECT_EQ(slot, nullptr);
    TakeSingleItemCallback(&slot, one.get());
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(Wide(slot->id), L"a");
    FreeCloudItem(slot);

    CloudListing listing{};
    // The callback fills both count and items of the listing with copies, which the caller frees
    // with FreeCloudItemArray.
    CopyItemsCallback(&listing, two.get());
    ASSERT_EQ(listing.count, 2u);
    EXPECT_EQ(Wide(listing.items[1]->id), L"b");
    FreeCloudItemArray(listing.items, listing.count);

    CountedString bytes = nullptr;
    CopyPayloadCallback(&bytes, one.get());
    // CountedStringLen gives a length in characters, used here to build the wstring, unlike
    // CountedStringByteLen above, which gives bytes.
    EXPECT_EQ(std::wstring(bytes, CountedStringLen(bytes)), L"content");
    CountedStringFree(bytes);

    ComRef<iVQCloudRequestResult> shares;
    ASSERT_EQ(CreateConnectorResult(shares.out()), S_OK);
    CloudUser* user = MakeUser(L"k", 4);
    ASSERT_EQ(shares->SetUsers(kCloudResultShareItem, &user, 1, nullptr, nullptr), S_OK);
    FreeCloudUser(user);
    CloudUserList users{};
    // Same pattern for users: count and copied users go into the list and the caller frees them.
    CopyUsersCallback(&users, shares.get());
    ASSERT_EQ(users.count, 1u);
    EXPECT_EQ(Wide(users.users[0]->key), L"k");
    FreeCloudUserArray(users.users, users.count);

    // A null slot or result does nothing.
    CopyItemsCallback(nullptr, two.get());
    // These calls pass only by returning; no output is read afterwards.
    CopyItemsCallback(&listing, nullptr);
    TakeSingleItemCallback(nullptr, one.get());
    CopyPayloadCallback(nullptr, one.get());
    CopyUsersCallback(&users, nullptr);
}

// Reads the ids of a cached listing through ListingCacheGet.
std::vector<std::wstring> CachedIds(ListingCache* cache, const WCHAR* key) {
    CloudItem** items = nullptr;
    uint32_t count = 0;
    std::vector<std::wstring> ids;
    // Get hands out copies, so they are freed once the ids are read and the cache keeps its own.
    EXPECT_EQ(ListingCacheGet(cache, key, &items, &count), S_OK);
    for (uint32_t i = 0; i < count; ++i)
        ids.push_back(Wide(items[i]->id));
    FreeCloudItemArray(items, count);
    return ids;
}

// With replace FALSE a present key keeps its listing and the call returns S_CLOUD_ALREADY_CACHED;
// with TRUE the listing is overwritten, and the entry count stays 1.
TEST(ListingCache, ReplaceFlagDecidesWhetherAPresentKeyChanges) {
    ListingCache cache;
    ListingCacheInit(&cache);
    const WCHAR* key = L"https://c.com/_api/v2.0/drives/b!x/items/F";
    Items first({MakeItem(L"a", 0), MakeItem(L"b", 1)});
    Items second({MakeItem(L"c", 0)});
    ASSERT_EQ(ListingCachePut(&cache, key, first.data(), first.size(), FALSE), S_OK);
    EXPECT_EQ(ListingCachePut(&cache, key, second.data(), second.size(), FALSE),
              S_CLOUD_ALREADY_CACHED);
    EXPECT_EQ(CachedIds(&cache, key), (std::vector<std::wstring>{L"a", L"b"}));
    ASSERT_EQ(ListingCachePut(&cache, key, second.data(), second.size(), TRUE), S_OK);
    EXPECT_EQ(CachedIds(&cache, key), (std::vector<std::wstring>{L"c"}));
    EXPECT_EQ(cache.entries.size(), 1u);

    // A listing record goes in the same way.
    CloudListing listing{const_cast<CloudItem**>(first.data()), first.size()};
    // The listing record carries the items and count; replace TRUE puts a and b back in place of
    // c.
    ASSERT_EQ(ListingCachePutListing(&cache, key, &listing, TRUE), S_OK);
    EXPECT_EQ(CachedIds(&cache, key), (std::vector<std::wstring>{L"a", L"b"}));
    // A null key or a null listing gives E_INVALIDARG.
    EXPECT_EQ(ListingCachePut(&cache, nullptr, first.data(), 1, TRUE), E_INVALIDARG);
    EXPECT_EQ(ListingCachePutListing(&cache, key, nullptr, TRUE), E_INVALIDARG);
}

// Keys are compared exactly: two casings are separate entries, a third casing is not found, and
// removing one leaves the other.
TEST(ListingCache, KeysDifferingInCaseAreDifferentEntries) {
    ListingCache cache;
    Items upper({MakeItem(L"U", 0)});
    Items lower({MakeItem(L"l", 0)});
    ASSERT_EQ(ListingCachePut(&cache, L"https://c.com/Docs", upper.data(), 1, FALSE), S_OK);
    ASSERT_EQ(ListingCachePut(&cache, L"https://c.com/docs", lower.data(), 1, FALSE), S_OK);
    EXPECT_EQ(CachedIds(&cache, L"https://c.com/Docs"), (std::vector<std::wstring>{L"U"}));
    EXPECT_EQ(CachedIds(&cache, L"https://c.com/docs"), (std::vector<std::wstring>{L"l"}));
    EXPECT_FALSE(ListingCacheContains(&cache, L"https://c.com/DOCS"));
    EXPECT_EQ(ListingCacheRemove(&cache, L"https://c.com/docs"), S_OK);
    EXPECT_TRUE(ListingCacheContains(&cache, L"https://c.com/Docs"));
}

TEST(ListingCache, EmptyListingsRemovalAndCopies) {
    ListingCache cache;
    // A null array with count 0 can be stored; Get then returns S_OK and overwrites both markers
    // with null and 0.
    ASSERT_EQ(ListingCachePut(&cache, L"empty", nullptr, 0, FALSE), S_OK);
    CloudItem** items = reinterpret_cast<CloudItem**>(1);
    uint32_t count = 7;
    ASSERT_EQ(ListingCacheGet(&cache, L"empty", &items, &count), S_OK);
    EXPECT_EQ(items, nullptr);
    EXPECT_EQ(count, 0u);
    CloudListing* raw = nullptr;
    // GetRaw hands out the cache's own record, not a copy, so it is never freed here.
    ASSERT_EQ(ListingCacheGetRaw(&cache, L"empty", &raw), S_OK);
    EXPECT_EQ(raw->items, nullptr);

    // Remove gives S_FALSE for an absent key and S_OK for a present one; afterwards every getter
    // gives E_NOTFOUND.
    EXPECT_EQ(ListingCacheRemove(&cache, L"absent"), S_FALSE);
    EXPECT_EQ(ListingCacheRemove(&cache, L"empty"), S_OK);
    EXPECT_EQ(ListingCacheGet(&cache, L"empty", &items, &count), E_NOTFOUND);
    EXPECT_EQ(ListingCacheGetRaw(&cache, L"empty", &raw), E_NOTFOUND);
    CloudListing* listing = nullptr;
    EXPECT_EQ(ListingCacheGetListing(&cache, L"empty", &listing), E_NOTFOUND);
    EXPECT_EQ(ListingCacheRemove(&cache, nullptr), E_INVALIDARG);
    EXPECT_EQ(ListingCacheGet(&cache, nullptr, &items, &count), E_INVALIDARG);

    // What the cache hands out is a copy: freeing it or the source leaves the
    // cached listing whole.
    {
        // The source items are freed when this scope closes, so the entry under L"f" must be the
        // cache's own copy.
        Items source({MakeItem(L"a", 1, 3), MakeItem(L"b", 0)});
        ASSERT_EQ(ListingCachePut(&cache, L"f", source.data(), source.size(), FALSE), S_OK);
    }
    ASSERT_EQ(ListingCacheGetListing(&cache, L"f", &listing), S_OK);
    ASSERT_EQ(listing->count, 2u);
    ASSERT_EQ(ListingCacheGetRaw(&cache, L"f", &raw), S_OK);
    // The listing from GetListing is a copy, its items distinct from those in the raw record.
    EXPECT_NE(listing->items[0], raw->items[0]);
    FreeCloudListing(listing);
    count = 0;
    // A null items pointer is accepted; only the count is written.
    ASSERT_EQ(ListingCacheGet(&cache, L"f", nullptr, &count), S_OK);
    EXPECT_EQ(count, 2u);
    // The raw record still reads correctly after both the source and the handed-out copy were
    // freed.
    EXPECT_EQ(Wide(raw->items[0]->users[2]->key), L"user2");
    EXPECT_EQ(CachedIds(&cache, L"f"), (std::vector<std::wstring>{L"a", L"b"}));

    // Clearing leaves no entries, so Contains no longer finds a key that was present.
    ListingCacheClear(&cache);
    EXPECT_TRUE(cache.entries.empty());
    EXPECT_FALSE(ListingCacheContains(&cache, L"f"));
}

} // namespace
