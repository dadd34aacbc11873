// The cloud drive client's reading operations against the python mock site
// (tests/cloud/cloud_service.py with cloud_navigation_routes.py) over TLS:
// listings paged through the site's next links and kept in the listing
// caches, search with texts that hold quotes and URL delimiters, items, the
// shared items, permissions, sharing links, check-out and check-in, the
// current user and the connection check. The mock reads every URL with
// urllib.parse and every JSON body with json.loads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cloud/clouddrive.h"
#include "cloud/cloudrecords.h"
#include "cloud/internal/clouddriveimpl.h"
#include "net/jsonitem.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/cloud/cloud_world.h"
#include "tests/support/text.h"

namespace {

using vyntest::Narrow;
using vyntest::RecordedRequest;
using vyntest::Wide;

constexpr IID kObjectItself = {};

// Reaches the implementation object behind a client by querying it with kObjectItself and casting
// the result to CAPIMSSPV2. The reference the query added is released again at once, so the
// returned pointer is borrowed. It stays usable only while the caller still holds the client, as
// the fixture's drive_ does for the whole test.
CAPIMSSPV2* Impl(IUnknown* client) {
    void* object = nullptr;
    EXPECT_EQ(client->QueryInterface(kObjectItself, &object), S_OK);
    auto* impl = static_cast<CAPIMSSPV2*>(object);
    // The call is qualified with the internal COM root base, so it resolves to that base's Release
    // on the implementation object itself.
    impl->CVQInternalComRootTpl<CAPIMSSPV2>::Release();
    return impl;
}

// What a callback received.
struct Delivery {
    // Counts how often the callback ran. One call with empty names means an empty result was
    // delivered; zero calls means nothing was delivered at all, as after a failed request.
    int calls = 0;
    uint32_t kind = 0;
    std::vector<std::string> names;
    std::vector<uint32_t> shared;
    std::vector<std::string> parentPaths;
};

// The result callback for every operation under test; userData must point at a Delivery. Each call
// counts itself and records the result kind, then appends one entry per item to names, shared and
// parentPaths. A missing name or parent path is written as "<null>", so the three vectors stay the
// same length and absent texts stay visible.
void Collect(void* userData, iVQCloudRequestResult* result) {
    auto* delivery = static_cast<Delivery*>(userData);
    ++delivery->calls;
    delivery->kind = result->GetKind();
    uint32_t count = 0;
    CloudItem** items = nullptr;
    // An ASSERT in a void function leaves only Collect, not the test. The delivery then keeps its
    // call and kind but no items, and the test's own checks on names report the failure.
    ASSERT_EQ(result->GetItems(&count, &items), S_OK);
    for (uint32_t i = 0; i < count; ++i) {
        delivery->names.push_back(items[i]->name ? Narrow(items[i]->name) : "<null>");
        delivery->shared.push_back(items[i]->shared);
        delivery->parentPaths.push_back(
            items[i]->parentPathAddress ? Narrow(items[i]->parentPathAddress) : "<null>");
    }
    // The item array handed out by GetItems is freed here, so each delivery keeps only its own
    // copies of the texts.
    FreeCloudItemArray(items, count);
}

// The texts as a JSON array, printed by the JSON item.
std::string Json(const std::vector<std::string>& texts) {
    // Builds the mock's plan text for a list of UTF-8 names by letting the JSON item print them.
    // Quotes and non-ASCII bytes in the names are then escaped by the printer rather than by hand.
    std::vector<std::wstring> wide;
    std::vector<const WCHAR*> pointers;
    for (const std::string& text : texts)
        wide.push_back(Wide(text));
    // The pointers are taken only after every wide copy exists, because push_back into wide may
    // move its strings and leave earlier c_str pointers dangling.
    for (const std::wstring& text : wide)
        pointers.push_back(text.c_str());
    ComRef<iVQJSONItem> item;
    char* printed = nullptr;
    EXPECT_EQ(CreateJsonObject(item.out()), S_OK);
    EXPECT_EQ(item->AddStringArray(L"v", pointers.data(), static_cast<uint32_t>(pointers.size())),
              S_OK);
    EXPECT_EQ(item->PrintUtf8(&printed, FALSE), S_OK);
    // Falls back to an object holding an empty array when printing failed, so the cut below still
    // has enough characters.
    const std::string object(printed != nullptr ? printed : "{\"v\":[]}");
    free(printed);
    // Cuts the five characters of the {"v": prefix and the closing brace, which assumes the
    // printer puts no space between them. For {"v":["a"]}, eleven characters long, substr(5, 5)
    // leaves ["a"].
    return object.substr(5, object.size() - 6); // {"v":[...]}
}

// Fixture with one initialised client per test. Its file, sharing and lock interfaces are queried
// once in SetUp, so each test calls the same object whose caches Impl can inspect.
class CloudNavigation : public vyntest::CloudWorld {
protected:
    void SetUp() override {
        CloudWorld::SetUp();
        // A skipped or failed base setup leaves no site to talk to, so no client is made.
        if (IsSkipped() || HasFatalFailure())
            return;
        drive_ = MakeClient();
        ASSERT_TRUE(drive_);
        ASSERT_EQ(drive_->QueryInterface(IID_iVQCloudFile, reinterpret_cast<void**>(file_.out())),
                  S_OK);
        ASSERT_EQ(drive_->QueryInterface(IID_iVQCloudShare, reinterpret_cast<void**>(share_.out())),
                  S_OK);
        ASSERT_EQ(drive_->QueryInterface(IID_iVQCloudLock, reinterpret_cast<void**>(lock_.out())),
                  S_OK);
    }

    // The site requests whose path ends with the text.
    std::vector<RecordedRequest> Sent(const std::string& method, const std::string& pathEnd) {
        // Keeps the site requests with the given method whose path ends with pathEnd, in the order
        // SiteRequests returns them.
        std::vector<RecordedRequest> found;
        for (RecordedRequest& r : SiteRequests()) {
            const std::string path = r.Text(L"path");
            // The length check comes first so the compare position cannot wrap below zero.
            // "/_api/v2.0/drives/D1/items/I-DOCS/children" matches the pathEnd "/children", while
            // a path shorter than pathEnd is skipped.
            if (r.Text(L"method") == method && path.size() >= pathEnd.size() &&
                path.compare(path.size() - pathEnd.size(), pathEnd.size(), pathEnd) == 0)
                found.push_back(std::move(r));
        }
        return found;
    }

    // The request URL of an address, the key of the listing caches.
    std::wstring Key(const WCHAR* address) {
        // Asks the implementation for the request URL of the address. This is the text the listing
        // caches are keyed by, so tests can read those caches directly.
        WCHAR* url = nullptr;
        EXPECT_EQ(Impl(drive_.get())->BuildUrl(address, FALSE, &url, nullptr, nullptr), S_OK);
        // hold frees the buffer when Key returns; the wide string in the return statement is
        // copied before that happens. A failed build yields an empty key.
        HeapText hold(url);
        return url != nullptr ? url : L"";
    }

    // The drive interface keeps the client alive; file_, share_ and lock_ are further interfaces
    // queried from the same object.
    ComRef<iVQCloudDrive> drive_;
    ComRef<iVQCloudFile> file_;
    ComRef<iVQCloudShare> share_;
    ComRef<iVQCloudLock> lock_;
};

// The item address of the folder that the mock's plans key as I-DOCS.
constexpr WCHAR kDocs[] = L"/drives/D1/items/I-DOCS";

// ---- Listings ----

TEST_F(CloudNavigation, ListChildrenFollowsEveryNextLinkAndFillsTheCache) {
    // Seven names in pages of three make the mock answer in three pages, 3 + 3 + 1. The pages are
    // chained by next links whose skip tokens are 3 and 6.
    Plan("children", R"({"I-DOCS":{"names":["a","b","c","d","e","f","g"],"page":3}})");
    Delivery first;
    // The cache flag is set but the cache starts empty, so this call reads every page from the
    // site.
    ASSERT_EQ(file_->ListChildren(kDocs, Collect, nullptr, &first, TRUE), S_OK);
    // All three pages arrive merged into one callback, with the names in site order.
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(first.kind, kCloudResultListChildren);
    EXPECT_EQ(first.names, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));

    const auto pages = Sent("GET", "/items/I-DOCS/children");
    ASSERT_EQ(pages.size(), 3u);
    // The first page carries the client's full select list, text for text.
    EXPECT_EQ(pages[0].Param(L"query", L"$select"),
              "id,name,webUrl,createdBy,lastModifiedBy,createdDateTime,lastModifiedDateTime,size,"
              "childCount,folder,user,displayName,shared,parentReference,publication");
    // Each following page is requested with the skip token the mock put into the previous next
    // link.
    EXPECT_EQ(pages[1].Param(L"query", L"$skiptoken"), "3");
    EXPECT_EQ(pages[2].Param(L"query", L"$skiptoken"), "6");
    for (const RecordedRequest& page : pages) {
        EXPECT_EQ(page.Text(L"verdict"), "ok");
        EXPECT_EQ(page.Header(L"accept"), "application/json");
    }
    CAPIMSSPV2* impl = Impl(drive_.get());
    // There is one cache entry, keyed by the request URL of kDocs, and it holds all seven items.
    EXPECT_EQ(impl->m_listingCache.entries.size(), 1u);
    uint32_t cached = 0;
    EXPECT_EQ(ListingCacheGet(&impl->m_listingCache, Key(kDocs).c_str(), nullptr, &cached), S_OK);
    EXPECT_EQ(cached, 7u);

    // From the cache: no request; after forgetting it, from the site again.
    ForgetRequests();
    Delivery second;
    // The second listing is served from the cache: the same names, and no children request.
    ASSERT_EQ(file_->ListChildren(kDocs, Collect, nullptr, &second, TRUE), S_OK);
    EXPECT_EQ(second.names, first.names);
    EXPECT_TRUE(Sent("GET", "/children").empty());
    // Forgetting drops the entry; forgetting a missing entry still succeeds.
    ASSERT_EQ(file_->ForgetCachedListing(kDocs), S_OK);
    EXPECT_EQ(file_->ForgetCachedListing(kDocs), S_OK); // nothing left: still fine
    Delivery third;
    // With the entry gone, the listing reads all three pages again and fills the cache anew.
    ASSERT_EQ(file_->ListChildren(kDocs, Collect, nullptr, &third, TRUE), S_OK);
    EXPECT_EQ(third.names, first.names);
    EXPECT_EQ(Sent("GET", "/children").size(), 3u);

    // Without the cache flag the site is read even with an entry.
    ForgetRequests();
    Delivery fourth;
    // FALSE makes the client pass over the cached entry and read every page again.
    ASSERT_EQ(file_->ListChildren(kDocs, Collect, nullptr, &fourth, FALSE), S_OK);
    EXPECT_EQ(Sent("GET", "/children").size(), 3u);
}

TEST_F(CloudNavigation, AnEmptyFolderIsListedAndCachedEmpty) {
    Delivery empty;
    // I-SUB has no planned children, so the mock answers with an empty listing; the callback still
    // runs once with no items.
    ASSERT_EQ(file_->ListChildren(L"/drives/D1/items/I-SUB", Collect, nullptr, &empty, TRUE), S_OK);
    EXPECT_EQ(empty.calls, 1);
    EXPECT_EQ(empty.kind, kCloudResultListChildren);
    EXPECT_TRUE(empty.names.empty());
    ForgetRequests();
    // A null callback and null user data are accepted. No request goes out, so the empty listing
    // was cached and counts as a hit.
    ASSERT_EQ(file_->ListChildren(L"/drives/D1/items/I-SUB", nullptr, nullptr, nullptr, TRUE),
              S_OK);
    EXPECT_TRUE(Sent("GET", "/children").empty());
}

TEST_F(CloudNavigation, ARefusedListingDeliversNothingAndKeepsTheCachedOne) {
    // Four names in pages of two: the cache-using listing below reads two pages and caches four
    // items.
    Plan("children", R"({"I-DOCS":{"names":["a","b","c","d"],"page":2}})");
    ASSERT_EQ(file_->ListChildren(kDocs, nullptr, nullptr, nullptr, TRUE), S_OK);
    // From here on, every request for these children gets a 403 with an accessDenied code.
    Answer("GET", "/_api/v2.0/drives/D1/items/I-DOCS/children", 403,
           R"({"error":{"code":"accessDenied"}})");
    Delivery failed;
    // FALSE forces a site read, and the 403 becomes the cloud access-denied status.
    EXPECT_EQ(file_->ListChildren(kDocs, Collect, nullptr, &failed, FALSE),
              CloudStatus(kCloudAccessDenied));
    // A failed listing never calls the callback.
    EXPECT_EQ(failed.calls, 0);
    uint32_t cached = 0;
    CAPIMSSPV2* impl = Impl(drive_.get());
    EXPECT_EQ(ListingCacheGet(&impl->m_listingCache, Key(kDocs).c_str(), nullptr, &cached), S_OK);
    // The failed read neither removed nor replaced the entry cached before it.
    EXPECT_EQ(cached, 4u);
}

// A search text reaches the site as the text itself, whatever quotes and URL
// delimiters it holds; the results come over several pages.
TEST_F(CloudNavigation, SearchTextsReachTheSiteIntactOverSeveralPages) {
    // The names mix apostrophes, a doubled apostrophe, an embedded JSON quote and comma, URL
    // delimiters and non-ASCII UTF-8 bytes. Each case's query must find exactly the names that
    // contain it.
    const std::vector<std::string> names = {"a'b.txt",
                                            "ab.txt",
                                            "x\", \"y.kaf",
                                            "50% & #1?.txt",
                                            "R\xC3\xA9sum\xC3\xA9 \xC3\xBC.txt",
                                            "plain.txt",
                                            "it''s.txt"};
    // Sets a page size of one for I-DOCS; the request count below expects one request per found
    // item.
    Plan("children", R"({"I-DOCS":{"page":1}})");
    // The mock searches these names for I-DOCS; Json escapes them inside the plan text.
    Plan("search", R"({"I-DOCS":)" + Json(names) + "}");
    // A single apostrophe finds both names that hold one, while the doubled apostrophe finds only
    // it''s.txt, so the client neither doubles nor collapses quotes. ".txt" finds every name
    // except the .kaf one.
    const struct Case {
        const char* query;
        std::vector<std::string> found;
    } cases[] = {
        {"a'b", {"a'b.txt"}},
        {"'", {"a'b.txt", "it''s.txt"}},
        {"''", {"it''s.txt"}},
        {"b", {"a'b.txt", "ab.txt"}},
        {"x\", \"y", {"x\", \"y.kaf"}},
        {"% & #1?", {"50% & #1?.txt"}},
        {"\xC3\xA9sum", {"R\xC3\xA9sum\xC3\xA9 \xC3\xBC.txt"}},
        {".txt",
         {"a'b.txt", "ab.txt", "50% & #1?.txt", "R\xC3\xA9sum\xC3\xA9 \xC3\xBC.txt", "plain.txt",
          "it''s.txt"}},
        {"none of them", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // Requests are forgotten per case, so the count below belongs to this search alone.
        ForgetRequests();
        Delivery found;
        ASSERT_EQ(file_->Search(kDocs, Wide(c.query).c_str(), Collect, nullptr, &found), S_OK);
        EXPECT_EQ(found.calls, 1);
        EXPECT_EQ(found.kind, kCloudResultSearch);
        EXPECT_EQ(found.names, c.found);
        // One request a page (one item a page; an empty answer is one page).
        const auto sent = SiteRequests();
        // There is at least one request even when nothing is found: "none of them" expects one and
        // ".txt" expects six.
        EXPECT_EQ(sent.size(), std::max<size_t>(1, c.found.size()));
        for (const RecordedRequest& r : sent)
            EXPECT_EQ(r.Text(L"verdict"), "ok");
    }
    // Search results are not cached.
    EXPECT_TRUE(Impl(drive_.get())->m_listingCache.entries.empty());
}

// ---- Items ----

TEST_F(CloudNavigation, ItemExistsMapsTheSiteAnswers) {
    // Three overridden answers: a 404 with a plain-text body, a 404 with a ResourceNotFound code,
    // and a 403 with accessDenied.
    Answer("GET", "/_api/v2.0/drives/D1/items/I-PLAIN404", 404, "gone");
    Answer("GET", "/_api/v2.0/drives/D1/items/I-RESOURCE", 404,
           R"({"error":{"code":"ResourceNotFound"}})");
    Answer("GET", "/_api/v2.0/drives/D1/items/I-DENIED", 403,
           R"({"error":{"code":"accessDenied"}})");
    // The status depends on the error code as well as on the HTTP status. The two 404s give
    // E_NOTFOUND or the resource-missing cloud status depending on their bodies. Path addresses
    // and item addresses are both accepted.
    const struct Case {
        const WCHAR* address;
        HRESULT expected;
    } cases[] = {
        {L"/Docs/A.txt", S_OK},
        {L"/drives/D1/items/I-A", S_OK},
        {L"/drives/D1/items/I-PLAIN404", E_NOTFOUND},
        {L"/drives/D1/items/I-UNKNOWN", E_NOTFOUND}, // {"error":{"code":"itemNotFound"}}
        {L"/drives/D1/items/I-RESOURCE", CloudStatus(kCloudResourceMissing)},
        {L"/drives/D1/items/I-DENIED", CloudStatus(kCloudAccessDenied)},
        {nullptr, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address ? Narrow(c.address) : "null");
        // A null address is refused with E_INVALIDARG.
        EXPECT_EQ(file_->ItemExists(c.address), c.expected);
    }
}

TEST_F(CloudNavigation, GetItemAsksForTheSelectListAndTheRootNamesItself) {
    Delivery root;
    // An empty address names the drive root.
    ASSERT_EQ(file_->GetItem(L"", Collect, nullptr, &root), S_OK);
    EXPECT_EQ(root.kind, kCloudResultGetItem);
    ASSERT_EQ(root.parentPaths.size(), 1u);
    // The root's parent path is its own item address under ROOT, not null.
    EXPECT_EQ(root.parentPaths[0], "/drives/D1/items/ROOT");

    Delivery file;
    ASSERT_EQ(file_->GetItem(L"/Docs/A.txt", Collect, nullptr, &file), S_OK);
    EXPECT_EQ(file.names, std::vector<std::string>{"A.txt"});
    // A file's parent path is not the file's own item address.
    EXPECT_NE(file.parentPaths[0], "/drives/D1/items/I-A");
    // The path address reaches the site as exactly one request whose path ends in the item id I-A
    // followed by a slash.
    const auto sent = Sent("GET", "/items/I-A/");
    ASSERT_EQ(sent.size(), 1u);
    // Only the start of the select list is checked here; the listing test pins the whole text.
    EXPECT_EQ(sent[0].Param(L"query", L"$select").substr(0, 8), "id,name,");

    Delivery none;
    // An unknown item fails with E_NOTFOUND, and the callback never runs.
    EXPECT_EQ(file_->GetItem(L"/drives/D1/items/I-UNKNOWN", Collect, nullptr, &none), E_NOTFOUND);
    EXPECT_EQ(none.calls, 0);
}

// ---- Shared items ----

TEST_F(CloudNavigation, SharedItemsAreTheSharedChildrenAndTheItemsSharedWithTheUser) {
    // Three children in pages of two, of which only b is marked shared.
    Plan("children", R"({"I-DOCS":{"names":["a","b","c"],"shared":["b"],"page":2}})");
    // Two items the mock lists as shared with the user.
    Plan("shared_with_me", R"(["remote one","remote two"])");
    Delivery shared;
    ASSERT_EQ(share_->ListSharedWithMe(kDocs, 0, Collect, nullptr, &shared, TRUE), S_OK);
    EXPECT_EQ(shared.kind, kCloudResultSharedWithMe);
    // Shared children come first, then the shared-with-me items, each group in site order.
    EXPECT_EQ(shared.names, (std::vector<std::string>{"b", "remote one", "remote two"}));
    // Every delivered item carries a shared value of 1.
    EXPECT_EQ(shared.shared, (std::vector<uint32_t>{1, 1, 1}));
    // Every page of the children is authorised, then the shared-with-me list.
    EXPECT_EQ(Sent("GET", "/children").size(), 2u);
    const auto remote = Sent("GET", "/_api/v2.0/drive/sharedWithMe");
    ASSERT_EQ(remote.size(), 1u);
    // The shared-with-me request carries allowExternal=true as its whole raw query.
    EXPECT_EQ(remote[0].Text(L"raw_query"), "allowExternal=true");
    for (const RecordedRequest& r : SiteRequests())
        EXPECT_EQ(r.Text(L"verdict"), "ok");

    CAPIMSSPV2* impl = Impl(drive_.get());
    uint32_t children = 0, kept = 0;
    // The children read along the way fill the listing cache with all three children. The shared
    // cache keeps the three delivered items under the same key.
    EXPECT_EQ(ListingCacheGet(&impl->m_listingCache, Key(kDocs).c_str(), nullptr, &children), S_OK);
    EXPECT_EQ(children, 3u);
    EXPECT_EQ(ListingCacheGet(&impl->m_sharedCache, Key(kDocs).c_str(), nullptr, &kept), S_OK);
    EXPECT_EQ(kept, 3u);

    ForgetRequests();
    Delivery cached;
    // With both entries present, the second call is served without any request.
    ASSERT_EQ(share_->ListSharedWithMe(kDocs, 0, Collect, nullptr, &cached, TRUE), S_OK);
    EXPECT_EQ(cached.names, shared.names);
    EXPECT_TRUE(SiteRequests().empty());
}

TEST_F(CloudNavigation, NothingSharedRemovesTheSharedEntryButKeepsTheChildren) {
    Plan("children", R"({"I-DOCS":{"names":["a","b"]}})");
    CAPIMSSPV2* impl = Impl(drive_.get());
    // An empty shared entry is put under the folder's key first, so the test can see that a read
    // with nothing shared takes it out.
    ASSERT_EQ(ListingCachePut(&impl->m_sharedCache, Key(kDocs).c_str(), nullptr, 0, TRUE), S_OK);
    Delivery none;
    // FALSE reads the site; the callback still runs once, with no items.
    ASSERT_EQ(share_->ListSharedWithMe(kDocs, 0, Collect, nullptr, &none, FALSE), S_OK);
    EXPECT_EQ(none.calls, 1);
    EXPECT_EQ(none.kind, kCloudResultSharedWithMe);
    EXPECT_TRUE(none.names.empty());
    // When nothing is shared, the entry is removed rather than stored empty.
    EXPECT_FALSE(ListingCacheContains(&impl->m_sharedCache, Key(kDocs).c_str()));
    uint32_t children = 0;
    // The children read for the shared list stay cached, two of them.
    EXPECT_EQ(ListingCacheGet(&impl->m_listingCache, Key(kDocs).c_str(), nullptr, &children), S_OK);
    EXPECT_EQ(children, 2u);
}

// ---- Permissions, sharing links, check-out and check-in ----

TEST_F(CloudNavigation, PermissionsAreReadFromTheItem) {
    // Two permissions on I-A: one granted to a user, and one that is only a sharing link.
    Plan("permissions", R"({"I-A":[
        {"id":"p1","roles":["write"],"grantedTo":{"user":{"displayName":"Ann","email":"ann@x.example"}}},
        {"id":"p2","roles":["read"],"link":{"webUrl":"https://x.example/:f:/s"}}]})");
    CloudPermission** permissions = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(file_->GetPermissions(L"/drives/D1/items/I-A", &permissions, &count), S_OK);
    ASSERT_EQ(count, 1u); // the sharing link is no user's permission
    // The record carries the grantee's e-mail and the permission id from the site's answer.
    EXPECT_EQ(Narrow(permissions[0]->email), "ann@x.example");
    EXPECT_EQ(Narrow(permissions[0]->permissionId), "p1");
    FreeCloudPermissionArray(permissions, count);
    // A null output array is refused with E_INVALIDARG.
    EXPECT_EQ(file_->GetPermissions(L"/drives/D1/items/I-A", nullptr, &count), E_INVALIDARG);
}

TEST_F(CloudNavigation, SharingLinksAskForViewOrEdit) {
    // The readOnly flag picks the link type: 1 asks for a view link and 0 for an edit link, both
    // with anonymous scope.
    const struct Case {
        BOOL readOnly;
        const char* body;
    } cases[] = {{1, R"({"type":"view","scope":"anonymous"})"},
                 {0, R"({"type":"edit","scope":"anonymous"})"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ForgetRequests();
        Delivery link;
        ASSERT_EQ(share_->CreateSharingLink(L"/drives/D1/items/I-A", 0, c.readOnly, Collect,
                                            nullptr, &link),
                  S_OK);
        EXPECT_EQ(link.calls, 1);
        EXPECT_EQ(link.kind, kCloudResultCreateSharingLink);
        // The sharing-link result comes through the callback once but carries no items.
        EXPECT_TRUE(link.names.empty());
        const auto sent = Sent("POST", "/items/I-A/createLink");
        ASSERT_EQ(sent.size(), 1u);
        // The body must match byte for byte, so member order and spacing are part of the test.
        EXPECT_EQ(sent[0].Text(L"body"), c.body);
        EXPECT_EQ(sent[0].Header(L"content-type"), "application/json");
        EXPECT_EQ(sent[0].Text(L"verdict"), "ok");
    }
}

TEST_F(CloudNavigation, CheckOutAndCheckInPostAnEmptyObject) {
    // Check-out and check-in each post to their own action on the item.
    ASSERT_EQ(lock_->CheckOut(L"/drives/D1/items/I-A"), S_OK);
    ASSERT_EQ(lock_->CheckIn(L"/drives/D1/items/I-A"), S_OK);
    for (const char* action : {"/items/I-A/checkout", "/items/I-A/checkin"}) {
        const auto sent = Sent("POST", action);
        ASSERT_EQ(sent.size(), 1u) << action;
        EXPECT_EQ(sent[0].Text(L"body"), "{}");
        EXPECT_EQ(sent[0].Text(L"verdict"), "ok");
    }
    // A 409 with resourceLocked on check-out maps to E_FILE_EXISTS.
    Answer("POST", "/_api/v2.0/drives/D1/items/I-A/checkout", 409,
           R"({"error":{"code":"resourceLocked"}})");
    EXPECT_EQ(lock_->CheckOut(L"/drives/D1/items/I-A"), E_FILE_EXISTS);
    // A null address is refused.
    EXPECT_EQ(lock_->CheckIn(nullptr), E_INVALIDARG);
}

// ---- The current user and the connection ----

TEST_F(CloudNavigation, TheCurrentUserGetsTheTenantOfTheDrive) {
    Answer(
        "GET", "/_api/Web/CurrentUser", 200,
        R"({"Title":"Ann Lee","Email":"ann@x.example","Id":12,"LoginName":"i:0#.f|membership|ann@x.example","UserPrincipalName":"ann@x.example"})");
    // The mock's SharePointIds answer supplies the tenant id.
    Plan("sharepoint_ids", R"({"tenantId":"TENANT-42"})");
    CloudCurrentUser user = {};
    // Two requests: the current user first, then the drive's SharePoint ids for the tenant.
    ASSERT_EQ(drive_->GetCurrentUser(&user), S_OK);
    EXPECT_EQ(Narrow(user.email), "ann@x.example");
    ASSERT_NE(user.tenantId, nullptr);
    EXPECT_EQ(Narrow(user.tenantId), "TENANT-42");
    EXPECT_EQ(Sent("GET", "/_api/Web/CurrentUser")[0].Header(L"accept"), "application/json");
    EXPECT_EQ(Sent("GET", "/_api/v2.0/drive/SharePointIds").size(), 1u);
    // Frees the user's texts, since the struct is reused below.
    ClearCloudCurrentUser(&user);

    // Whatever the status, an answer without identity is refused by the reader.
    Answer("GET", "/_api/Web/CurrentUser", 500, R"({"Title":""})");
    // The reader's verdict wins over the HTTP 500. An answer with no title, e-mail or login name
    // becomes E_HTTP_403_FORBIDDEN and leaves email null.
    EXPECT_EQ(drive_->GetCurrentUser(&user), E_HTTP_403_FORBIDDEN);
    EXPECT_EQ(user.email, nullptr);
    // A null output struct is refused.
    EXPECT_EQ(drive_->GetCurrentUser(nullptr), E_INVALIDARG);
}

TEST_F(CloudNavigation, TheConnectionCheckProbesTheDriveRootWithADigest) {
    EXPECT_EQ(drive_->CheckConnection(), S_OK);
    // The connection check posts once to contextinfo.
    EXPECT_EQ(Sent("POST", "/_api/contextinfo").size(), 1u);
}

// Every operation here answers E_NOT_INITIALIZED before the client is ready.
TEST(CloudNavigationObject, OperationsWaitForInit) {
    ComRef<iVQCloudDrive> drive;
    // A drive that is created but never initialised.
    ASSERT_EQ(CreateCloudDrive(drive.out()), S_OK);
    ComRef<iVQCloudFile> file;
    ComRef<iVQCloudShare> share;
    ComRef<iVQCloudLock> lock;
    ASSERT_EQ(drive->QueryInterface(IID_iVQCloudFile, reinterpret_cast<void**>(file.out())), S_OK);
    ASSERT_EQ(drive->QueryInterface(IID_iVQCloudShare, reinterpret_cast<void**>(share.out())),
              S_OK);
    ASSERT_EQ(drive->QueryInterface(IID_iVQCloudLock, reinterpret_cast<void**>(lock.out())), S_OK);
    CloudCurrentUser user = {};
    CloudPermission** permissions = nullptr;
    uint32_t count = 0;
    const WCHAR* a = L"/Docs";
    // Each call is made once, in this order, while the array is being built.
    const HRESULT answers[] = {
        drive->GetCurrentUser(&user),
        drive->CheckConnection(),
        file->ItemExists(a),
        file->GetItem(a, nullptr, nullptr, nullptr),
        file->ListChildren(a, nullptr, nullptr, nullptr, TRUE),
        file->Search(a, L"x", nullptr, nullptr, nullptr),
        file->ForgetCachedListing(a),
        file->GetPermissions(a, &permissions, &count),
        share->CreateSharingLink(a, 0, 1, nullptr, nullptr, nullptr),
        share->ListSharedWithMe(a, 0, nullptr, nullptr, nullptr, TRUE),
        lock->CheckOut(a),
        lock->CheckIn(a),
    };
    // The index names the failing call by its position in answers, from 0 for GetCurrentUser to 11
    // for CheckIn.
    for (size_t i = 0; i < sizeof answers / sizeof answers[0]; ++i)
        EXPECT_EQ(answers[i], E_NOT_INITIALIZED) << "operation " << i;
}

} // namespace
