// The cloud drive client's drive, sharing and mail operations against the
// python mock site (tests/cloud/cloud_service.py with
// cloud_navigation_routes.py) over TLS: drive and tenant, sharing
// information, invitations and their second round with login names, removal
// of permissions and sharing links, site users, and mail. The mock reads every
// URL with urllib.parse and every JSON body with json.loads; the bodies it
// recorded are read back here with the JSON item.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cloud/clouddrive.h"
#include "cloud/cloudrecords.h"
#include "cloud/internal/clouddriveimpl.h"
#include "net/jsonitem.h"
#include "net/urlhelpers.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/cloud/cloud_world.h"
#include "tests/support/text.h"

namespace {

using vyntest::Narrow;
using vyntest::RecordedRequest;
using vyntest::Wide;

// What a callback received.
struct Delivery {
    // Each call of Collect adds one, so a zero here shows the operation failed before anything was
    // delivered.
    int calls = 0;
    // The result kind is overwritten on each call, so after several calls only the last kind is
    // left.
    uint32_t kind = 0;
    // One entry per delivered user, in delivery order; a user without a key is recorded as
    // "<null>" so the vector still keeps its position.
    std::vector<std::string> userKeys;
    // GetItems writes this count directly, so a later call replaces it rather than adding to it.
    uint32_t items = 0;
    // The e-mails and the tenants below are pushed together, one of each per site user, so index i
    // of both vectors describes the same user.
    std::vector<std::string> siteUserEmails;
    std::vector<std::string> siteUserTenants;
    // The userCount of every delivered item, summed over all items and all calls.
    uint32_t itemUsers = 0;
};

// Matches the callback signature: userData is the Delivery passed as the last argument of each
// operation. Users are read first and their array is freed, then the items are read.
void Collect(void* userData, iVQCloudRequestResult* result) {
    auto* delivery = static_cast<Delivery*>(userData);
    ++delivery->calls;
    delivery->kind = result->GetKind();
    uint32_t count = 0;
    CloudUser** users = nullptr;
    // ASSERT_EQ in a void function returns from Collect only, so a failure here leaves the items
    // unread and their fields untouched.
    ASSERT_EQ(result->GetUsers(&count, &users), S_OK);
    for (uint32_t i = 0; i < count; ++i)
        delivery->userKeys.push_back(users[i]->key ? Narrow(users[i]->key) : "<null>");
    // Freed only after each key has been copied into a std::string by Narrow.
    FreeCloudUserArray(users, count);
    CloudItem** items = nullptr;
    ASSERT_EQ(result->GetItems(&delivery->items, &items), S_OK);
    for (uint32_t i = 0; i < delivery->items; ++i) {
        // Counted before the site users, so items that carry permissions but no site users still
        // add to itemUsers.
        delivery->itemUsers += items[i]->userCount;
        for (uint32_t s = 0; s < items[i]->siteUserCount; ++s) {
            const CloudSiteUser* user = items[i]->siteUsers[s];
            delivery->siteUserEmails.push_back(user->email ? Narrow(user->email) : "<null>");
            delivery->siteUserTenants.push_back(user->tenant ? Narrow(user->tenant) : "<null>");
        }
    }
    // The count handed back by GetItems is passed back here, so the array is freed with the size
    // the result gave.
    FreeCloudItemArray(items, delivery->items);
}

// The text as a JSON string literal, printed by the JSON item.
std::string Quoted(const std::string& text) {
    // Builds {"v":text} and prints it compactly, then cuts off the five characters {"v": and the
    // final brace. For example, abc prints as {"v":"abc"}, which is 11 characters, and substr(5,
    // 5) gives "abc" with its quotes and any escaping.
    ComRef<iVQJSONItem> item;
    char* printed = nullptr;
    EXPECT_EQ(CreateJsonObject(item.out()), S_OK);
    EXPECT_EQ(item->AddString(L"v", Wide(text).c_str()), S_OK);
    EXPECT_EQ(item->PrintUtf8(&printed, FALSE), S_OK);
    // If nothing was printed, the fallback object still yields the empty literal "" after the cut.
    const std::string object(printed != nullptr ? printed : "{\"v\":\"\"}");
    free(printed);
    return object.substr(5, object.size() - 6); // {"v":"..."}
}

// A recorded JSON body, parsed.
ComRef<iVQJSONItem> Body(const RecordedRequest& request) {
    // The mock stores each body as text. A parse failure prints that text with the failed
    // expectation and returns an empty reference.
    const std::string text = request.Text(L"body");
    ComRef<iVQJSONItem> json;
    EXPECT_EQ(ParseJson(text.data(), static_cast<uint32_t>(text.size()), json.out()), S_OK) << text;
    return json;
}

// The text at a path of members ("a/b"; a number picks an array element).
std::string At(iVQJSONItem* json, const std::vector<std::wstring>& path) {
    // The extra reference is the one node gives up when it is replaced or destroyed, so the
    // caller's own reference on json survives the walk.
    json->AddRef();
    ComRef<iVQJSONItem> node(json);
    for (const std::wstring& step : path) {
        ComRef<iVQJSONItem> next;
        // A step that starts with a digit is read with stoi as an array index; any other step is a
        // member name. A member whose name begins with a digit cannot be reached this way.
        HRESULT hr = (!step.empty() && iswdigit(step[0]))
                         ? node->GetChildAt(static_cast<int32_t>(std::stoi(step)), next.out())
                         : node->GetChild(step.c_str(), next.out(), FALSE);
        // Any missing member or out-of-range index ends the walk with "<absent>", which no test
        // expects, so a wrong path fails the comparison.
        if (FAILED(hr))
            return "<absent>";
        node = std::move(next);
    }
    uint32_t kind = 0;
    node->GetKind(&kind);
    // An array is reported by its length only; for example, two recipients give "[2]".
    if (kind == kJsonKindArray)
        return "[" + std::to_string(node->GetCount()) + "]";
    // Booleans are checked before GetString, so requireSignIn reads as "true" rather than "<not
    // text>".
    if (kind == kJsonKindBool) {
        BOOL value = FALSE;
        node->GetBool(&value);
        return value ? "true" : "false";
    }
    WCHAR* text = nullptr;
    // Numbers and objects that give no string end up here.
    if (FAILED(node->GetString(&text)) || text == nullptr)
        return "<not text>";
    // hold releases the heap text when the function returns, after Narrow has copied it.
    HeapText hold(text);
    return Narrow(text);
}

// A zero-filled user record with its texts copied (freed by FreeCloudUser).
CloudUser* User(const char* key, const char* address, uint32_t role, const char* login = nullptr,
                uint32_t entryKind = 1, uint32_t linkKind = 0, const char* shareId = nullptr) {
    // calloc zero-fills the record, so every field not set below stays zero or null.
    auto* user = static_cast<CloudUser*>(calloc(1, sizeof(CloudUser)));
    // A null text stays null instead of becoming an empty string, which lets the tests omit a
    // login, an address or a share id.
    auto copy = [](const char* text) -> WCHAR* {
        WCHAR* out = nullptr;
        if (text != nullptr) {
            EXPECT_EQ(WideStrDup(Wide(text).c_str(), &out), S_OK);
        }
        return out;
    };
    user->key = copy(key);
    user->address = copy(address);
    user->loginName = copy(login);
    user->shareId = copy(shareId);
    user->role = role;
    user->entryKind = entryKind;
    // The removal tests pass entryKind 0 with a non-zero linkKind and a shareId to describe a
    // sharing link; the other users keep the defaults of entryKind 1 and linkKind 0.
    user->linkKind = linkKind;
    return user;
}

// Owns the records built by User and frees each one at the end of the test. data() and size()
// supply the pointer-and-count pair the share operations take.
struct Users {
    std::vector<CloudUser*> list;
    ~Users() {
        for (CloudUser* user : list)
            FreeCloudUser(user);
    }
    CloudUser* const* data() const { return list.data(); }
    uint32_t size() const { return static_cast<uint32_t>(list.size()); }
};

class CloudSharing : public vyntest::CloudWorld {
protected:
    void SetUp() override {
        CloudWorld::SetUp();
        // A skipped or failed world setup leaves the three references empty, and the test body is
        // not reached.
        if (IsSkipped() || HasFatalFailure())
            return;
        drive_ = MakeClient();
        ASSERT_TRUE(drive_);
        // Both interfaces are queried from the same client object, so drive, file and share calls
        // in one test all go through one client.
        ASSERT_EQ(drive_->QueryInterface(IID_iVQCloudFile, reinterpret_cast<void**>(file_.out())),
                  S_OK);
        ASSERT_EQ(drive_->QueryInterface(IID_iVQCloudShare, reinterpret_cast<void**>(share_.out())),
                  S_OK);
    }

    // Keeps the requests whose method matches exactly and whose path ends with pathEnd, in
    // recorded order. The suffix "/invite" therefore also matches "/items/I-A/invite".
    std::vector<RecordedRequest> Sent(const std::string& method, const std::string& pathEnd) {
        std::vector<RecordedRequest> found;
        for (RecordedRequest& r : SiteRequests()) {
            const std::string path = r.Text(L"path");
            if (r.Text(L"method") == method && path.size() >= pathEnd.size() &&
                path.compare(path.size() - pathEnd.size(), pathEnd.size(), pathEnd) == 0)
                found.push_back(std::move(r));
        }
        return found;
    }

    ComRef<iVQCloudDrive> drive_;
    ComRef<iVQCloudFile> file_;
    ComRef<iVQCloudShare> share_;
};

constexpr WCHAR kItem[] = L"/drives/D1/items/I-A";

// ---- Drive and tenant ----

TEST_F(CloudSharing, DriveAndTenantAreFetchedOnceAndKept) {
    // With no out pointer wanted, the call succeeds without asking the site, which the empty log
    // below confirms.
    EXPECT_EQ(drive_->GetDrive(nullptr, nullptr, nullptr), S_OK);
    EXPECT_TRUE(SiteRequests().empty());

    Plan("sharepoint_ids",
         R"({"tenantId":"T-9","siteUrl":"https://contoso.sharepoint.com/sites/Team"})");
    WCHAR* driveId = nullptr;
    WCHAR* tenantId = nullptr;
    WCHAR* tenantName = nullptr;
    ASSERT_EQ(drive_->GetDrive(&driveId, &tenantId, &tenantName), S_OK);
    HeapText holdDrive(driveId), holdId(tenantId), holdName(tenantName);
    EXPECT_EQ(Narrow(driveId), "D1");
    EXPECT_EQ(Narrow(tenantId), "T-9");
    // The tenant name is cut from the host of the planned siteUrl.
    EXPECT_EQ(Narrow(tenantName), "contoso");
    EXPECT_EQ(Sent("GET", "/_api/v2.0/drive/SharePointIds").size(), 1u);

    // Clearing the log makes the next check show that the cached tenant name is answered without a
    // new request.
    ForgetRequests();
    WCHAR* again = nullptr;
    ASSERT_EQ(drive_->GetDrive(nullptr, nullptr, &again), S_OK);
    HeapText holdAgain(again);
    EXPECT_EQ(Narrow(again), "contoso");
    EXPECT_TRUE(SiteRequests().empty());
}

// A personal site and a team site of one tenant give the same tenant name.
TEST_F(CloudSharing, TheTenantNameIsCutFromTheSiteUrl) {
    // The "-my" host of a personal site and the plain host of a team site both give "contoso". A
    // host outside sharepoint.com keeps everything after the scheme.
    const struct Case {
        const char* siteUrl;
        const char* tenant;
    } cases[] = {
        {"https://contoso-my.sharepoint.com/personal/ann_contoso_com", "contoso"},
        {"https://contoso.sharepoint.com/sites/Team", "contoso"},
        {"https://contoso.sharepoint.com/", "contoso"},
        {"https://intranet.example/sites/x", "intranet.example/sites/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.siteUrl);
        Plan("sharepoint_ids", std::string(R"({"siteUrl":")") + c.siteUrl + "\"}");
        // A fresh client for each case, so a tenant name cached from an earlier case is never
        // reused.
        ComRef<iVQCloudDrive> fresh = MakeClient();
        ASSERT_TRUE(fresh);
        WCHAR* tenant = nullptr;
        ASSERT_EQ(fresh->GetDriveRoot(&tenant), S_OK);
        HeapText hold(tenant);
        EXPECT_EQ(Narrow(tenant), c.tenant);
        EXPECT_EQ(fresh->GetDriveRoot(nullptr), E_INVALIDARG);
    }
    // Four requests, one per case; the call with the null out adds none.
    EXPECT_EQ(Sent("GET", "/_api/v2.0/drive/root/SharePointIds").size(), 4u);
}

// ---- Sharing information ----

TEST_F(CloudSharing, SharingInformationNamesTheListItemWithItsQuotesDoubled) {
    // The list id carries a quote, which must be doubled inside the path's quoted literal.
    Plan("sharepoint_ids", R"({"listId":"L'1","listItemId":"7"})");
    Plan("sharing_information", R"({"permissionsInformation":{
        "links":[{"linkDetails":{"LinkKind":2,"ShareId":"s1","Url":"https://x.example/:f:/r",
                  "Invitations":[{"invitee":{"email":"bob@x.example","name":"Bob"}}]}}],
        "principals":[{"role":3,"principal":{"email":"ann@x.example","name":"Ann","loginName":"i:ann"}}]}})");
    Delivery info;
    ASSERT_EQ(file_->GetSharingInformation(kItem, Collect, nullptr, &info), S_OK);
    EXPECT_EQ(info.kind, kCloudResultSharingInformation);
    EXPECT_EQ(info.items, 1u);
    EXPECT_EQ(info.itemUsers, 2u);
    const auto sent = Sent("POST", "/GetSharingInformation");
    ASSERT_EQ(sent.size(), 1u);
    // The request is a POST with an empty JSON object as its body; the item is selected only by
    // the path and the $Expand query.
    EXPECT_EQ(sent[0].Text(L"body"), "{}");
    EXPECT_EQ(sent[0].Text(L"verdict"), "ok");
    EXPECT_EQ(sent[0].Param(L"query", L"$Expand"), "permissionsInformation");
    // The recorded path is as sent: the quotes travel percent-encoded.
    std::string path = sent[0].Text(L"path");
    WCHAR* decoded = nullptr;
    ASSERT_EQ(PercentDecodeText(Wide(path).c_str(), &decoded), S_OK);
    HeapText hold(decoded);
    EXPECT_EQ(Narrow(decoded), "/_api/Web/Lists('L''1')/GetItemById('7')/GetSharingInformation");
}

// ---- Invitations ----

TEST_F(CloudSharing, InvitationsGoByRoleReadFirstWithEveryAddressIntact) {
    Users users;
    // k3's address is crafted to break out of a JSON string; the checks below show it arriving as
    // one whole e-mail. kCloudRoleNone joins the read round. The user with role 2 is in neither
    // round, and role 7 joins the write round.
    users.list = {User("k1", "reader@x.example", kCloudRoleRead),
                  User("k2", "writer@x.example", kCloudRoleWrite),
                  User("k3", "x\", \"role\":\"owner", kCloudRoleNone),
                  User("k4", "nobody@x.example", 2), User("k5", "all@x.example", 7)};
    Delivery granted;
    ASSERT_EQ(share_->ShareItem(kItem, users.data(), users.size(), 0, Collect, nullptr, &granted),
              S_OK);
    const auto sent = Sent("POST", "/items/I-A/invite");
    // One invite request per round, with the read round sent first.
    ASSERT_EQ(sent.size(), 2u);
    const auto read = Body(sent[0]);
    const auto write = Body(sent[1]);
    EXPECT_EQ(At(read.get(), {L"roles", L"0"}), "read");
    EXPECT_EQ(At(read.get(), {L"recipients"}), "[2]");
    EXPECT_EQ(At(read.get(), {L"recipients", L"0", L"email"}), "reader@x.example");
    EXPECT_EQ(At(read.get(), {L"recipients", L"1", L"email"}), "x\", \"role\":\"owner");
    EXPECT_EQ(At(read.get(), {L"requireSignIn"}), "true");
    EXPECT_EQ(At(read.get(), {L"sendInvitation"}), "false");
    EXPECT_EQ(At(read.get(), {L"message"}), "");
    EXPECT_EQ(At(write.get(), {L"roles", L"0"}), "write");
    EXPECT_EQ(At(write.get(), {L"recipients"}), "[2]");
    EXPECT_EQ(At(write.get(), {L"recipients", L"1", L"email"}), "all@x.example");
    for (const RecordedRequest& r : sent)
        EXPECT_EQ(r.Text(L"verdict"), "ok");

    EXPECT_EQ(granted.kind, kCloudResultShareItem);
    // The granted keys follow the round order: the read recipients come first, then the write
    // recipients.
    EXPECT_EQ(granted.userKeys,
              (std::vector<std::string>{"perm-reader@x.example", "perm-x\", \"role\":\"owner",
                                        "perm-writer@x.example", "perm-all@x.example"}));
}

TEST_F(CloudSharing, ARefusedInvitationIsRepeatedWithTheLoginNames) {
    // The mock refuses the guest's address. The repeated round must send the guest's login name
    // instead, while the other recipient keeps their address.
    Plan("invite_refuse", R"(["guest@outside.example"])");
    Users users;
    users.list = {User("k1", "guest@outside.example", kCloudRoleRead, "guest_outside.example#ext#"),
                  User("k2", "plain@x.example", kCloudRoleRead)};
    Delivery granted;
    ASSERT_EQ(share_->ShareItem(kItem, users.data(), users.size(), 0, Collect, nullptr, &granted),
              S_OK);
    const auto sent = Sent("POST", "/items/I-A/invite");
    // The refused first round and its repeat are the two requests.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(At(Body(sent[1]).get(), {L"recipients", L"0", L"email"}),
              "guest_outside.example#ext#");
    EXPECT_EQ(At(Body(sent[1]).get(), {L"recipients", L"1", L"email"}), "plain@x.example");
    EXPECT_EQ(granted.userKeys, (std::vector<std::string>{"perm-guest_outside.example#ext#",
                                                          "perm-plain@x.example"}));

    // Refused in both rounds: the second round's status, and no delivery.
    Plan("invite_refuse", R"(["guest@outside.example","guest_outside.example#ext#"])");
    Delivery none;
    EXPECT_EQ(share_->ShareItem(kItem, users.data(), users.size(), 0, Collect, nullptr, &none),
              static_cast<HRESULT>(0x80770400u));
    EXPECT_EQ(none.calls, 0);
}

TEST_F(CloudSharing, NobodyToInviteDeliversNoUsers) {
    Users users;
    // A user with role 2 is invited in no round, so no request is sent and the callback still
    // reports one empty result.
    users.list = {User("k1", "nobody@x.example", 2)};
    Delivery granted;
    ASSERT_EQ(share_->ShareItem(kItem, users.data(), users.size(), 0, Collect, nullptr, &granted),
              S_OK);
    EXPECT_EQ(granted.calls, 1);
    EXPECT_EQ(granted.kind, kCloudResultShareItem);
    EXPECT_TRUE(granted.userKeys.empty());
    EXPECT_TRUE(Sent("POST", "/invite").empty());
}

// ---- Removal of sharing ----

TEST_F(CloudSharing, RemovalDeletesMatchingPermissionsAndEachLinkKindOnce) {
    // The id "p/1" holds a slash, which must travel encoded inside a single path segment.
    Plan("permissions", R"({"I-A":[
        {"id":"p/1","roles":["write"],"grantedTo":{"user":{"displayName":"Ann","email":"ann@x.example"}}},
        {"id":"p2","roles":["read"],"grantedTo":{"user":{"displayName":"Bob","email":"bob@x.example"}}}]})");
    Users users;
    // Ann's record is the only person listed, so Bob's permission stays. The link records come as
    // two of kind 2 and one of kind 3, and the last has a quote in its share id.
    users.list = {User("ann@x.example", "Ann", kCloudRoleWrite),
                  User("link-a", nullptr, kCloudRoleRead, nullptr, 0, 2, "s1"),
                  User("link-b", nullptr, kCloudRoleRead, nullptr, 0, 2, "s2"),
                  User("link-c", nullptr, kCloudRoleRead, nullptr, 0, 3, "s\"3")};
    ASSERT_EQ(share_->RemoveSharing(kItem, users.data(), users.size()), S_OK);

    // Only Ann's permission goes; its id's '/' travels encoded, inside one segment.
    std::vector<std::string> deleted;
    for (const RecordedRequest& r : SiteRequests()) {
        if (r.Text(L"method") != "DELETE")
            continue;
        EXPECT_EQ(r.Text(L"verdict"), "ok");
        const std::string path = r.Text(L"path");
        // A raw slash would split the id into two segments; this check shows it went out encoded.
        EXPECT_EQ(path.find("/permissions/p/"), std::string::npos) << path;
        WCHAR* decoded = nullptr;
        ASSERT_EQ(PercentDecodeText(Wide(path).c_str(), &decoded), S_OK);
        HeapText hold(decoded);
        deleted.push_back(Narrow(decoded));
    }
    EXPECT_EQ(deleted, std::vector<std::string>{"/_api/v2.0/drives/D1/items/I-A/permissions/p/1"});
    const auto unshared = Sent("POST", "/UnshareLink");
    // One UnshareLink request per link kind, using the first share id of that kind: s1 for kind 2,
    // with s2 not sent, and s"3 for kind 3.
    ASSERT_EQ(unshared.size(), 2u);
    // The exact text fixes the compact form and the member order: linkKind first, then shareId.
    EXPECT_EQ(unshared[0].Text(L"body"), R"({"linkKind":2,"shareId":"s1"})");
    EXPECT_EQ(At(Body(unshared[1]).get(), {L"shareId"}), "s\"3");
    for (const RecordedRequest& r : unshared)
        EXPECT_EQ(r.Text(L"verdict"), "ok");
}

TEST_F(CloudSharing, RemovalRefusesBadArgumentsAndLinksWithoutShareId) {
    Users users;
    // A link without a share id, and below a share id without a link kind, are both refused with
    // E_INTERNAL before any unsharing request is sent.
    users.list = {User("link", nullptr, kCloudRoleRead, nullptr, 0, 2, nullptr)};
    EXPECT_EQ(share_->RemoveSharing(kItem, users.data(), users.size()), E_INTERNAL);
    Users kindless;
    kindless.list = {User("link", nullptr, kCloudRoleRead, nullptr, 0, 0, "s1")};
    EXPECT_EQ(share_->RemoveSharing(kItem, kindless.data(), kindless.size()), E_INTERNAL);
    // A count of zero, a null list and a null item are each argument errors.
    EXPECT_EQ(share_->RemoveSharing(kItem, users.data(), 0), E_INVALIDARG);
    EXPECT_EQ(share_->RemoveSharing(kItem, nullptr, 1), E_INVALIDARG);
    EXPECT_EQ(share_->RemoveSharing(nullptr, users.data(), 1), E_INVALIDARG);
    EXPECT_TRUE(Sent("POST", "/UnshareLink").empty());
}

// ---- Site users ----

TEST_F(CloudSharing, SiteUsersAreFoundByAFilterThatReachesTheSiteIntact) {
    // The filter mixes doubled quotes, '&', '#', '+' and a double quote. Any of these would be
    // corrupted by a query string built without encoding.
    const std::string filter = "substringof('o''b & #1+x', Email) or Title eq 'x\"y'";
    // The mock's answer is keyed by the filter text itself, so users come back only if the filter
    // reaches the site exactly as written.
    Plan("site_users", "{" + Quoted(filter) + R"(:[
        {"Id":7,"Email":"ob@x.example","UserPrincipalName":"ob@x.example","LoginName":"i:ob"},
        {"Id":8,"UserPrincipalName":"noemail","LoginName":"i:no"}]})");
    // The tenant reported for each site user is taken from this root site's URL.
    Plan("sharepoint_ids", R"({"siteUrl":"https://contoso.sharepoint.com/"})");
    Delivery found;
    ASSERT_EQ(share_->FindSiteUsers(Wide(filter).c_str(), nullptr, Collect, nullptr, &found), S_OK);
    EXPECT_EQ(found.kind, kCloudResultFindSiteUsers);
    EXPECT_EQ(found.items, 1u);
    // The user without an e-mail is skipped; the tenant is the root's.
    EXPECT_EQ(found.siteUserEmails, std::vector<std::string>{"ob@x.example"});
    EXPECT_EQ(found.siteUserTenants, std::vector<std::string>{"contoso"});
    const auto sent = Sent("GET", "/_api/Web/siteusers");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Param(L"query", L"$filter"), filter);
    EXPECT_EQ(sent[0].Header(L"accept"), "application/json; odata=verbose");
}

// The login is crafted to break out of a JSON string; the mock's answer is keyed by the full claim
// text, so it only answers if the login arrives intact.
TEST_F(CloudSharing, WithoutResultsTheLoginIsMadeKnownToTheSite) {
    const std::string login = "ann@x.example\", \"other\":\"1";
    Plan("ensure_users", "{" + Quoted("i:0#.f|membership|" + login) + R"(:
            {"Id":9,"Email":"ann@x.example","UserPrincipalName":"ann@x.example","LoginName":"i:ann"}})");
    Delivery ensured;
    // The filter finds nobody, so the client falls back to ensureuser with the login.
    ASSERT_EQ(share_->FindSiteUsers(L"Email eq 'nobody'", Wide(login).c_str(), Collect, nullptr,
                                    &ensured),
              S_OK);
    EXPECT_EQ(ensured.siteUserEmails, std::vector<std::string>{"ann@x.example"});
    const auto sent = Sent("POST", "/_api/Web/ensureuser");
    ASSERT_EQ(sent.size(), 1u);
    // The body's logonName is the login with the claim prefix put in front of it.
    EXPECT_EQ(At(Body(sent[0]).get(), {L"logonName"}), "i:0#.f|membership|" + login);
    EXPECT_EQ(sent[0].Text(L"verdict"), "ok");

    // A login the site does not know: its error answer has no user, and
    // that failure is the result.
    Delivery unknown;
    // The mock has no answer for this login, so its error yields E_NOTFOUND and no delivery.
    EXPECT_EQ(share_->FindSiteUsers(L"Email eq 'nobody'", L"who@x.example", Collect, nullptr,
                                    &unknown),
              E_NOTFOUND);
    EXPECT_EQ(unknown.calls, 0);

    // No login: the empty list without asking.
    ForgetRequests();
    Delivery empty;
    // With neither a filter nor a login, the site users are still asked for once, without a query,
    // and the empty result is delivered.
    ASSERT_EQ(share_->FindSiteUsers(nullptr, nullptr, Collect, nullptr, &empty), S_OK);
    EXPECT_EQ(empty.kind, kCloudResultFindSiteUsers);
    EXPECT_TRUE(empty.siteUserEmails.empty());
    EXPECT_TRUE(Sent("POST", "/_api/Web/ensureuser").empty());
    EXPECT_EQ(Sent("GET", "/_api/Web/siteusers")[0].Text(L"raw_query"), "");
}

TEST_F(CloudSharing, SiteUserAnswersWithoutResultsOrWithAnErrorAreRefused) {
    // Only an answer whose "d" object holds a "results" array is accepted. Its absence, a
    // non-array, or a top-level "value" give E_INVALID_DATA, while an inner ErrorMessage gives
    // E_UNEXPECTED even when the results array is present.
    const struct Case {
        const char* body;
        HRESULT expected;
    } cases[] = {
        {R"({"d":{"results":{}}})", E_INVALID_DATA},
        {R"({"d":{}})", E_INVALID_DATA},
        {R"({"value":[]})", E_INVALID_DATA},
        {R"({"d":{"results":[],"inner":{"ErrorMessage":"bad filter"}}})", E_UNEXPECTED},
        {R"({"d":{"results":[]}})", S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // The planned answer is given as a JSON string literal, so the mock returns each body
        // exactly, including the ones that are malformed.
        Plan("site_users_answer", Quoted(c.body));
        Delivery delivery;
        EXPECT_EQ(share_->FindSiteUsers(nullptr, nullptr, Collect, nullptr, &delivery), c.expected);
        // A callback is expected only when the status is S_OK.
        EXPECT_EQ(delivery.calls, c.expected == S_OK ? 1 : 0);
    }
}

// ---- Mail ----

TEST_F(CloudSharing, MailIsSentAsJsonWithEveryTextIntact) {
    Users to, cc;
    // The recipients' addresses are taken from the records' keys; the address field is left null
    // here.
    to.list = {User("ann@x.example", nullptr, 0), User("bob\"@x.example", nullptr, 0)};
    // The subject holds quotes, '&', markup, a newline and non-ASCII UTF-8 bytes. The body holds a
    // backslash, quotes and a tab. Both must come back from the parsed JSON unchanged.
    const std::string subject = "Re: \"files\" & <b>keys</b>\n\xC3\xA9t\xC3\xA9";
    const std::string body = "<p>Hello,</p>\\ \"quoted\" \t end";
    ASSERT_EQ(share_->SendEmail(to.data(), to.size(), nullptr, 0, Wide(subject).c_str(),
                                Wide(body).c_str()),
              S_OK);
    const auto sent = Sent("POST", "/_api/SP.Utilities.Utility.SendEmail");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Text(L"verdict"), "ok");
    EXPECT_EQ(sent[0].Header(L"accept"), "application/json; odata=verbose");
    const auto json = Body(sent[0]);
    EXPECT_EQ(At(json.get(), {L"properties", L"Subject"}), subject);
    EXPECT_EQ(At(json.get(), {L"properties", L"Body"}), body);
    EXPECT_EQ(At(json.get(), {L"properties", L"To"}), "[2]");
    EXPECT_EQ(At(json.get(), {L"properties", L"To", L"1"}), "bob\"@x.example");
    // An empty CC list still goes out as an empty array.
    EXPECT_EQ(At(json.get(), {L"properties", L"CC"}), "[0]");
    EXPECT_EQ(At(json.get(), {L"properties", L"AdditionalHeaders", L"0", L"Value"}), "text/html");
    EXPECT_EQ(At(json.get(), {L"properties", L"AdditionalHeaders", L"0", L"ValueType"}),
              "Edm.String");

    const struct Case {
        int status;
        HRESULT expected;
    } cases[] = {
        {500, CloudStatus(kCloudMailFailed)}, {403, CloudStatus(kCloudMailFailed)}, {204, S_OK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Plan("send_email", "[" + std::to_string(c.status) + "," +
                               Quoted(R"({"error":{"code":"ErrorMessageSubmissionBlocked"}})") +
                               "]");
        // The first of the to records doubles as the single CC recipient.
        EXPECT_EQ(share_->SendEmail(to.data(), to.size(), to.data(), 1, L"s", L"b"), c.expected);
    }
    // A null recipient list with a non-zero count is refused as an argument error.
    EXPECT_EQ(share_->SendEmail(nullptr, 1, nullptr, 0, L"s", L"b"), E_INVALIDARG);
}

// Every operation here answers E_NOT_INITIALIZED before the client is ready.
TEST(CloudSharingObject, OperationsWaitForInit) {
    ComRef<iVQCloudDrive> drive;
    ASSERT_EQ(CreateCloudDrive(drive.out()), S_OK);
    ComRef<iVQCloudFile> file;
    ComRef<iVQCloudShare> share;
    ASSERT_EQ(drive->QueryInterface(IID_iVQCloudFile, reinterpret_cast<void**>(file.out())), S_OK);
    ASSERT_EQ(drive->QueryInterface(IID_iVQCloudShare, reinterpret_cast<void**>(share.out())),
              S_OK);
    WCHAR* text = nullptr;
    // A zeroed record is enough here, because every call must fail before it reads any user field.
    CloudUser user = {};
    CloudUser* users[] = {&user};
    // Every call is made in this order before any result is checked. The null callbacks and null
    // outs must not be reached before the initialization check rejects the call.
    const HRESULT answers[] = {
        drive->GetDrive(&text, nullptr, nullptr),
        drive->GetDriveRoot(&text),
        file->GetSharingInformation(L"/x", nullptr, nullptr, nullptr),
        share->ShareItem(L"/x", users, 1, 0, nullptr, nullptr, nullptr),
        share->RemoveSharing(L"/x", users, 1),
        share->FindSiteUsers(nullptr, nullptr, nullptr, nullptr, nullptr),
        share->SendEmail(users, 1, nullptr, 0, L"s", L"b"),
    };
    for (size_t i = 0; i < sizeof answers / sizeof answers[0]; ++i)
        EXPECT_EQ(answers[i], E_NOT_INITIALIZED) << "operation " << i;
    // The rejected GetDrive and GetDriveRoot calls left the out pointer untouched.
    EXPECT_EQ(text, nullptr);
}

} // namespace
