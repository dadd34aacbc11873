// The cloud answer readers against fixtures shaped like the site's answers:
// each fixture is first checked as JSON by jq and python's json, then the
// records the readers make are compared field by field with what a short
// python reading of the same file expects (tests/cloud/expected_records.py,
// dates through python's datetime). Small answers inline cover the current
// user, site users, error objects and the malformed and hostile inputs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/cloudreaders.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/trace_capture.h"

namespace {

using Fields = std::map<std::string, std::string>;

// Gives the UTF-8 copy of a wide text for the field maps. A null text becomes "<null>", so an
// absent text and an empty one compare differently. The length from EncodeUtf8 sizes the string,
// so an embedded zero would survive.
std::string Utf8(const WCHAR* text) {
    if (text == nullptr)
        return "<null>";
    char* utf8 = nullptr;
    size_t length = 0;
    EXPECT_EQ(EncodeUtf8(text, &utf8, &length), S_OK);
    // hold frees the encoded buffer after the string has copied it.
    HeapPtr<char> hold(utf8);
    return std::string(utf8, length);
}

// Uses the same null marker for wide comparisons, so EXPECT_EQ shows "<null>" instead of comparing
// null pointers.
std::wstring Wide(const WCHAR* text) {
    return text != nullptr ? text : L"<null>";
}

// Fixtures live in the cloud folder of the test data directory; the python reading gets the same
// path.
std::string FixturePath(const std::string& name) {
    return vyntest::TestDataDir() + "/cloud/" + name;
}

// The six fixture files, all checked together by FixturesAreJson.
const char* const kFixtures[] = {"listing_business.json", "listing_personal.json",
                                 "shared_with_me.json",   "permissions.json",
                                 "permission_users.json", "sharing_information.json"};

// Every fixture through jq and python's json, once per run: each must be JSON
// for both before any test reads it.
bool FixturesAreJson() {
    // The function-local static runs the checks once per process. Its verdict, good or bad, is
    // returned to every later caller, so a refused fixture fails each test that loads one.
    static const bool checked = [] {
        // jq -e sets its exit status from the last output, so a parse error, or a file whose value
        // is null or false, fails the check.
        std::vector<std::string> jq = {"jq", "-e", "."};
        // The script loads each file named after it on the command line in turn; one bad file ends
        // the run with a non-zero status.
        std::vector<std::string> python = {
            vyntest::kPython, "-c",
            "import json, sys\nfor name in sys.argv[1:]:\n    json.load(open(name, 'rb'))"};
        // Each program gets all six paths in a single run.
        for (const char* name : kFixtures) {
            jq.push_back(FixturePath(name));
            python.push_back(FixturePath(name));
        }
        // Python runs before the jq check, so its verdict is recorded even when jq is missing.
        bool ok = vyntest::RunProgram(python).exitCode == 0;
        EXPECT_TRUE(ok) << "python's json refused a fixture";
        // A missing jq counts as a failure, not a skip, and the whole check answers false.
        if (!vyntest::HaveProgram("jq")) {
            ADD_FAILURE() << "jq is missing (scripts/install-deps installs it)";
            return false;
        }
        const bool jqOk = vyntest::RunProgram(jq).exitCode == 0;
        EXPECT_TRUE(jqOk) << "jq refused a fixture";
        // Both programs must accept every fixture.
        return ok && jqOk;
    }();
    return checked;
}

// The fixture's bytes, once jq and python's json have both accepted it.
std::string LoadFixture(const std::string& name) {
    // EXPECT rather than ASSERT: the bytes are still read, and the comparison that follows reports
    // its own mismatch.
    EXPECT_TRUE(FixturesAreJson());
    // Binary mode keeps the bytes as stored, line ends included, because the readers get the raw
    // body.
    std::ifstream in(FixturePath(name), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// What the python reading prints for the fixture, as field -> value.
Fields Expected(const std::string& mode, const std::string& name) {
    // Runs expected_records.py with the mode and the same fixture file the reader parsed.
    const vyntest::ProcessResult run = vyntest::RunProgram(
        {vyntest::kPython, vyntest::SourceDir() + "/tests/cloud/expected_records.py", mode,
         FixturePath(name)});
    EXPECT_EQ(run.exitCode, 0) << mode << " " << name;
    Fields fields;
    std::istringstream lines(run.output);
    // Each output line is split at its first '=', so values may themselves hold '='. For example,
    // "item0.name=A.txt" gives the key item0.name and the value A.txt. Lines without '=' are
    // dropped, and a repeated key keeps its last value.
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            fields[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return fields;
}

// Flattens an item into prefix.field entries named as the python reading prints them, so the two
// maps compare with a single ==.
void AddItem(Fields* fields, const std::string& prefix, const CloudItem* item) {
    // Texts go through Utf8, so a missing text reads "<null>".
    const std::pair<const char*, const WCHAR*> texts[] = {
        {"driveId", item->driveId},
        {"id", item->id},
        {"driveRootAddress", item->driveRootAddress},
        {"itemAddress", item->itemAddress},
        {"pathAddress", item->pathAddress},
        {"parentAddress", item->parentAddress},
        {"parentPathAddress", item->parentPathAddress},
        {"name", item->name},
        {"relativePath", item->relativePath},
        {"webUrl", item->webUrl},
        {"createdBy", item->createdBy},
        {"modifiedBy", item->modifiedBy},
        {"checkedOutByEmail", item->checkedOutByEmail},
        {"checkedOutByName", item->checkedOutByName}};
    for (const auto& text : texts)
        (*fields)[prefix + "." + text.first] = Utf8(text.second);
    // Numbers and flags alike go through to_string, so a false flag reads "0".
    const std::pair<const char*, int64_t> numbers[] = {{"created", item->created},
                                                       {"modified", item->modified},
                                                       {"modifiedCopy", item->modifiedCopy},
                                                       {"size", item->size},
                                                       {"isFolder", item->isFolder},
                                                       {"shared", item->shared},
                                                       {"childCount", item->childCount},
                                                       {"permissionCount", item->permissionCount},
                                                       {"remote", item->remote},
                                                       {"checkedOut", item->checkedOut}};
    for (const auto& number : numbers)
        (*fields)[prefix + "." + number.first] = std::to_string(number.second);
    // Every record a reader hands out must have filled set to 1.
    EXPECT_EQ(item->filled, 1u) << prefix;
}

// The same flattening for users: the texts, then role, entry kind and link kind as numbers.
void AddUser(Fields* fields, const std::string& prefix, const CloudUser* user) {
    const std::pair<const char*, const WCHAR*> texts[] = {
        {"reserved", user->reserved},   {"key", user->key},
        {"loginName", user->loginName}, {"address", user->address},
        {"linkUrl", user->linkUrl},     {"siteAddress", user->siteAddress},
        {"shareId", user->shareId}};
    for (const auto& text : texts)
        (*fields)[prefix + "." + text.first] = Utf8(text.second);
    (*fields)[prefix + ".role"] = std::to_string(user->role);
    (*fields)[prefix + ".entryKind"] = std::to_string(user->entryKind);
    (*fields)[prefix + ".linkKind"] = std::to_string(user->linkKind);
}

// Gives a body's length as the 32-bit count the readers take.
uint32_t Size(const std::string& body) {
    return static_cast<uint32_t>(body.size());
}

TEST(CloudReaders, ListingPagesReadAsPythonReadsThem) {
    // Business items by path, an item with a reserved name left out, the
    // drive root, personal-drive items with and without a path, an item known
    // only by its drive type, and both forms of the next-page link.
    for (const char* name : {"listing_business.json", "listing_personal.json"}) {
        SCOPED_TRACE(name);
        const std::string body = LoadFixture(name);
        CloudItem** items = nullptr;
        uint32_t count = 0;
        WCHAR* next = nullptr;
        ASSERT_EQ(ReadCloudListing(body.data(), Size(body), &items, &count, &next, FALSE), S_OK);
        Fields got;
        for (uint32_t i = 0; i < count; ++i)
            AddItem(&got, "item" + std::to_string(i), items[i]);
        got["count"] = std::to_string(count);
        // A page without a next link shows as "<null>".
        got["next"] = Utf8(next);
        // Both outputs are freed before comparing, so a failed comparison leaks nothing.
        free(next);
        FreeCloudItemArray(items, count);
        EXPECT_EQ(got, Expected("listing", name));
    }
}

TEST(CloudReaders, SharedWithMeReadsRemoteItemsAndDropsUnreadableOnes) {
    const std::string body = LoadFixture("shared_with_me.json");
    CloudItem** items = nullptr;
    uint32_t count = 0;
    // next starts as a non-null value, so the check below proves the reader writes null itself
    // when the answer has no next link.
    WCHAR* next = reinterpret_cast<WCHAR*>(1);
    ASSERT_EQ(ReadSharedWithMe(body.data(), Size(body), &items, &count, &next, FALSE), S_OK);
    EXPECT_EQ(next, nullptr);
    Fields got;
    for (uint32_t i = 0; i < count; ++i)
        AddItem(&got, "item" + std::to_string(i), items[i]);
    got["count"] = std::to_string(count);
    FreeCloudItemArray(items, count);
    EXPECT_EQ(got, Expected("shared", "shared_with_me.json"));
}

TEST(CloudReaders, PermissionsListOnlyThoseGrantedToUsers) {
    const std::string body = LoadFixture("permissions.json");
    CloudPermission** permissions = nullptr;
    uint32_t count = 0;
    // Only permissions granted to users become records; the expected count comes from the python
    // reading.
    ASSERT_EQ(ReadCloudPermissions(body.data(), Size(body), &permissions, &count), S_OK);
    Fields got;
    for (uint32_t i = 0; i < count; ++i) {
        const std::string prefix = "perm" + std::to_string(i);
        got[prefix + ".email"] = Utf8(permissions[i]->email);
        got[prefix + ".userId"] = Utf8(permissions[i]->userId);
        got[prefix + ".displayName"] = Utf8(permissions[i]->displayName);
        got[prefix + ".permissionId"] = Utf8(permissions[i]->permissionId);
        got[prefix + ".role"] = std::to_string(permissions[i]->role);
    }
    got["count"] = std::to_string(count);
    FreeCloudPermissionArray(permissions, count);
    EXPECT_EQ(got, Expected("permissions", "permissions.json"));
}

TEST(CloudReaders, UsersOfInvitationsAndSharingInformation) {
    // The two user readers share one signature through std::function, so one loop checks both
    // against their python modes.
    struct Case {
        const char* mode;
        const char* file;
        std::function<HRESULT(const std::string&, CloudUser***, uint32_t*)> read;
    } const cases[] = {
        {"permission_users", "permission_users.json",
         [](const std::string& body, CloudUser*** users, uint32_t* count) {
             return ParsePermissionUsers(body.data(), Size(body), users, count);
         }},
        {"sharing", "sharing_information.json",
         [](const std::string& body, CloudUser*** users, uint32_t* count) {
             return ReadSharingInformation(body.data(), Size(body), users, count);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string body = LoadFixture(c.file);
        CloudUser** users = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(c.read(body, &users, &count), S_OK);
        Fields got;
        for (uint32_t i = 0; i < count; ++i)
            AddUser(&got, "user" + std::to_string(i), users[i]);
        got["count"] = std::to_string(count);
        FreeCloudUserArray(users, count);
        EXPECT_EQ(got, Expected(c.mode, c.file));
    }
}

TEST(CloudReaders, ListingShapesAndTheirStatus) {
    struct Case {
        // The first case has two elements but expects one record. A missing id, name, parent
        // reference or path, a path without a colon, or an element that is not an object each give
        // E_NOTFOUND. A date that is not a date, or a body cut short, gives E_INVALID_DATA.
        const char* body;
        HRESULT status;
        uint32_t count;
        const WCHAR* next;
    } const cases[] = {
        {R"({"value":[{"id":"1","name":"items","parentReference":{"driveId":"d","path":"/drive/root:"}},
            {"id":"2","name":"report.docx","parentReference":{"driveId":"d","path":"/drive/root:"}}]})",
         S_OK, 1, nullptr},
        {R"({"@odata.nextLink":"https://n"})", E_NO_MORE_FILES, 0, nullptr},
        {R"({"value":[],"@odata.nextLink":"https://n"})", E_NO_MORE_FILES, 0, nullptr},
        {R"({"value":5})", E_NO_MORE_FILES, 0, nullptr},
        {R"({"children":{"id":"x"},"value":[{"id":"r","name":"root","parentReference":{"driveId":"d"}}],
            "@odata.nextLink":"https://n"})",
         S_OK, 1, L"https://n"},
        {R"({"VALUE":[{"id":"r","name":"root","parentReference":{"driveId":"d"}}],
            "@ODATA.NEXTLINK":7})",
         S_OK, 1, nullptr},
        // One element that cannot be read ends the whole page.
        {R"({"value":[{"id":"r","name":"root","parentReference":{"driveId":"d"}},
            {"name":"NoId.txt","parentReference":{"driveId":"d","path":"/drive/root:"}}]})",
         E_NOTFOUND, 0, nullptr},
        {R"({"value":[{"id":"a","name":"A","parentReference":{"driveId":"d","path":"/noColon"}}]})",
         E_NOTFOUND, 0, nullptr},
        {R"({"value":[{"id":"a","parentReference":{"driveId":"d","path":"/drive/root:"}}]})",
         E_NOTFOUND, 0, nullptr},
        {R"({"value":[{"id":"a","name":"A","parentReference":{"driveId":"d"}}]})", E_NOTFOUND, 0,
         nullptr},
        {R"({"value":[{"id":"a","name":"A"}]})", E_NOTFOUND, 0, nullptr},
        {R"({"value":[{"id":"a","name":"A","parentReference":{"driveId":"d","path":"/d:"},
            "createdDateTime":"yesterday"}]})",
         E_INVALID_DATA, 0, nullptr},
        {R"({"value":[17, "text", null]})", E_NOTFOUND, 0, nullptr},
        {R"({"value":[{"id":"a","name":"A","parentReference":{"driveId":"d","path":"/d:"}}])",
         E_INVALID_DATA, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Each output is preset to a value no reader would leave, so the checks below prove the
        // reader writes all three itself.
        CloudItem** items = reinterpret_cast<CloudItem**>(1);
        uint32_t count = 99;
        WCHAR* next = reinterpret_cast<WCHAR*>(1);
        EXPECT_EQ(ReadCloudListing(c.body, static_cast<uint32_t>(strlen(c.body)), &items, &count,
                                   &next, FALSE),
                  c.status);
        // A missing, empty or non-array value list gives E_NO_MORE_FILES and no next link, even
        // when a next link is present. Upper-case member names are read, but a next link that is
        // not a string is left out. One unreadable element fails the whole page with count 0.
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(Wide(next), Wide(c.next));
        // With no records the array must be null, so nothing half built is handed out.
        if (c.count == 0) {
            EXPECT_EQ(items, nullptr);
        }
        // Both frees run for every case; after a failure they get null and 0.
        free(next);
        FreeCloudItemArray(items, count);
    }
}

// A path ending in "root:/Docs" gives the path address with the name appended,
// "/drives/b!x/root:/Docs/A.txt", and the relative path after "root:", "/Docs/A.txt". Without a
// path, the item is addressed by its id plus a colon and its relative path is "/". An item named
// root without a path is the drive root: its name becomes "/" and its address is
// "/drives/b!x/root:".
TEST(CloudReaders, ItemAddressesOfTheDocumentedCases) {
    struct Case {
        const char* json;
        const WCHAR* name;
        const WCHAR* pathAddress;
        const WCHAR* relativePath;
        const WCHAR* parentPathAddress;
    } const cases[] = {
        {R"({"id":"i","name":"A.txt","parentReference":{"driveType":"business","driveId":"b!x",
            "id":"p","path":"/drives/b!x/root:/Docs"}})",
         L"A.txt", L"/drives/b!x/root:/Docs/A.txt", L"/Docs/A.txt", L"/drives/b!x/root:/Docs"},
        {R"({"id":"i","name":"A.txt","parentReference":{"driveType":"personal","driveId":"d"}})",
         L"A.txt", L"/drives/d/items/i:", L"/", L"/drives/d/items/i:"},
        {R"({"id":"i","name":"root","parentReference":{"driveId":"b!x"}})", L"/",
         L"/drives/b!x/root:", L"", nullptr},
        // A shared item needs no path.
        {R"({"id":"i","name":"S","shared":{},"parentReference":{"driveId":"d"}})", L"S", nullptr,
         nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        CloudItem* item = nullptr;
        // ParseCloudItem reads a single item object rather than a listing page.
        ASSERT_EQ(ParseCloudItem(c.json, static_cast<uint32_t>(strlen(c.json)), &item), S_OK);
        EXPECT_EQ(Wide(item->name), Wide(c.name));
        EXPECT_EQ(Wide(item->pathAddress), Wide(c.pathAddress));
        EXPECT_EQ(Wide(item->relativePath), Wide(c.relativePath));
        EXPECT_EQ(Wide(item->parentPathAddress), Wide(c.parentPathAddress));
        FreeCloudItem(item);
    }
}

TEST(CloudReaders, ReducedReadLeavesOutPeopleSizeAndSharing) {
    const char* json = R"({"id":"i","name":"S","size":12,"webUrl":"https://w","shared":{},
        "createdBy":{"user":{"displayName":"Ann"}},"permissions":[{},{}],
        "parentReference":{"driveId":"d","path":"/drive/root:"}})";
    iVQJSONItem* parsed = nullptr;
    ASSERT_EQ(ParseJson(json, static_cast<uint32_t>(strlen(json)), &parsed), S_OK);
    // root takes the parsed item, so it is released when the test ends.
    ComRef<iVQJSONItem> root(parsed);
    CloudItem* item = nullptr;
    // With the second argument TRUE, the item keeps no size, shared flag, permission count, web
    // URL or creator; those texts come back empty rather than null.
    ASSERT_EQ(ReadCloudItem(root.get(), TRUE, &item), S_OK);
    EXPECT_EQ(item->size, 0);
    EXPECT_EQ(item->shared, 0u);
    EXPECT_EQ(item->permissionCount, 0u);
    EXPECT_EQ(Wide(item->webUrl), L"");
    EXPECT_EQ(Wide(item->createdBy), L"");
    // The "/drive/root:" in the parent path becomes the drive's own "/drives/d/root:" before the
    // name is appended.
    EXPECT_EQ(Wide(item->pathAddress), L"/drives/d/root:/S");
    FreeCloudItem(item);
    // Without the sharing data an item without a path cannot be addressed.
    const char* shared = R"({"id":"i","name":"S","shared":{},"parentReference":{"driveId":"d"}})";
    ASSERT_EQ(ParseJson(shared, static_cast<uint32_t>(strlen(shared)), root.out()), S_OK);
    // The same shared item that ParseCloudItem addressed without a path fails here with
    // E_NOTFOUND, and no item is handed out.
    EXPECT_EQ(ReadCloudItem(root.get(), TRUE, &item), E_NOTFOUND);
    EXPECT_EQ(item, nullptr);
}

TEST(CloudReaders, SharedWithMeShapes) {
    // An entry without a remote item fails the whole page, and an empty or missing value list
    // gives E_NO_MORE_FILES. A "children" array is read like value. A remoteItem that is not an
    // object is passed over, giving S_OK with no records.
    struct Case {
        const char* body;
        HRESULT status;
        uint32_t count;
    } const cases[] = {
        {R"({"value":[{"remoteItem":{"id":"r","name":"A","shared":{},"parentReference":{"driveId":"d"}}},
            {"id":"no remote item"}]})",
         E_NOTFOUND, 0},
        {R"({"value":[]})", E_NO_MORE_FILES, 0},
        {R"({"other":1})", E_NO_MORE_FILES, 0},
        {R"({"children":[{"remoteItem":{"id":"r","name":"A","shared":{},"parentReference":{"driveId":"d"}}}]})",
         S_OK, 1},
        {R"({"value":[{"remoteItem":"text"}]})", S_OK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        CloudItem** items = nullptr;
        // count is preset to 99 to prove the reader writes it; a null next pointer is accepted.
        uint32_t count = 99;
        EXPECT_EQ(ReadSharedWithMe(c.body, static_cast<uint32_t>(strlen(c.body)), &items, &count,
                                   nullptr, FALSE),
                  c.status);
        EXPECT_EQ(count, c.count);
        FreeCloudItemArray(items, count);
    }
}

TEST(CloudReaders, PermissionAndSharingAnswersMissingRequiredMembers) {
    struct Case {
        const char* body;
        std::function<HRESULT(const char*, uint32_t)> read;
        HRESULT status;
    };
    // Each lambda frees what its reader handed out and returns only the status, so one Case type
    // serves all three readers.
    const auto permissions = [](const char* body, uint32_t length) {
        CloudPermission** records = nullptr;
        uint32_t count = 0;
        const HRESULT hr = ReadCloudPermissions(body, length, &records, &count);
        FreeCloudPermissionArray(records, count);
        return hr;
    };
    const auto sharing = [](const char* body, uint32_t length) {
        CloudUser** users = nullptr;
        uint32_t count = 0;
        const HRESULT hr = ReadSharingInformation(body, length, &users, &count);
        FreeCloudUserArray(users, count);
        return hr;
    };
    const auto invited = [](const char* body, uint32_t length) {
        CloudUser** users = nullptr;
        uint32_t count = 0;
        const HRESULT hr = ParsePermissionUsers(body, length, &users, &count);
        FreeCloudUserArray(users, count);
        return hr;
    };
    // For permissions, an empty value list is S_OK and a missing one is E_NOTFOUND. A grantee
    // needs a display name and an e-mail, the permission needs an id and roles, and an invitation
    // does not stand in for the e-mail. Sharing information needs links and principals as arrays.
    // A link invitation without an invitee's texts fails, as does a principal without an e-mail or
    // a role. The invited-users reader answers E_NO_MORE_FILES to an empty or missing list.
    const Case cases[] = {
        {R"({"value":[]})", permissions, S_OK},
        {R"({"other":[]})", permissions, E_NOTFOUND},
        {R"({"value":[{"id":"p","roles":[],"grantedTo":{}}]})", permissions, E_NOTFOUND},
        {R"({"value":[{"id":"p","roles":[],"grantedTo":{"user":{"id":"u"}}}]})", permissions,
         E_NOTFOUND},
        {R"({"value":[{"roles":[],"grantedTo":{"user":{"displayName":"D","email":"e"}}}]})",
         permissions, E_NOTFOUND},
        {R"({"value":[{"id":"p","grantedTo":{"user":{"displayName":"D","email":"e"}}}]})",
         permissions, E_NOTFOUND},
        {R"({"value":[{"id":"p","roles":[],"grantedTo":{"user":{"displayName":"D"}},
             "invitation":{}}]})",
         permissions, E_NOTFOUND},
        {R"({"permissionsInformation":{"links":[],"principals":[]}})", sharing, S_OK},
        {R"({"permissionsInformation":{"links":[]}})", sharing, E_NOTFOUND},
        {R"({"permissionsInformation":{"links":{},"principals":[]}})", sharing, E_NOTFOUND},
        {R"({"permissionsInformation":{"links":[{"linkDetails":{"Invitations":[{"invitee":{}}]}}],
             "principals":[]}})",
         sharing, E_NOTFOUND},
        {R"({"permissionsInformation":{"links":[{"linkDetails":{"LinkKind":1,"ShareId":"s",
             "Invitations":[{}]}}],"principals":[]}})",
         sharing, E_NOTFOUND},
        {R"({"permissionsInformation":{"links":[],"principals":[{"role":1,"principal":{"name":"n"}}]}})",
         sharing, E_NOTFOUND},
        {R"({"permissionsInformation":{"links":[],"principals":[{"principal":{"email":"e"}}]}})",
         sharing, E_NOTFOUND},
        {R"({"value":[]})", invited, E_NO_MORE_FILES},
        {R"({"nothing":1})", invited, E_NO_MORE_FILES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Only the statuses are compared; the records were freed inside each lambda.
        EXPECT_EQ(c.read(c.body, static_cast<uint32_t>(strlen(c.body))), c.status);
    }
}

TEST(CloudReaders, CurrentUser) {
    struct Case {
        const char* body;
        HRESULT status;
        // A title with spaces splits at its first space into first and last name, and a one-word
        // title leaves both null. Login and email fall back, as the cases show, from the principal
        // name and e-mail to the title and then to the login name. The id becomes text, "-3"
        // included. With no title, e-mail or login name, the reader answers E_HTTP_403_FORBIDDEN.
        const WCHAR *first = nullptr, *last = nullptr, *display = nullptr, *login = nullptr,
                    *email = nullptr, *id = nullptr;
    } const cases[] = {
        {R"({"Title":"Ann Lee","userPrincipalName":"","Email":"ann@contoso.com","Id":12})", S_OK,
         L"Ann", L"Lee", L"Ann Lee", L"ann@contoso.com", L"ann@contoso.com", L"12"},
        {R"({"Title":"Ann","LoginName":"i:0#.f|m|ann"})", S_OK, nullptr, nullptr, L"Ann", L"Ann",
         L"Ann", nullptr},
        {R"({"Title":"Ann van Lee","userPrincipalName":"ann@c.com","Email":"","Id":-3})", S_OK,
         L"Ann", L"van Lee", L"Ann van Lee", L"ann@c.com", L"", L"-3"},
        {R"({"LoginName":"i:0#.f|m|x","Title":""})", S_OK, nullptr, nullptr, L"", L"i:0#.f|m|x",
         L"i:0#.f|m|x", nullptr},
        {R"({"Title":"","Email":"","Id":1})", E_HTTP_403_FORBIDDEN},
        {R"({"Title":"Ann")", E_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        CloudCurrentUser user{};
        WideStrDup(L"stale", &user.login); // an earlier text is replaced, not leaked
        EXPECT_EQ(ReadCurrentUser(c.body, static_cast<uint32_t>(strlen(c.body)), &user), c.status);
        // On success all six texts are compared, with "<null>" standing for a text left unset.
        if (SUCCEEDED(c.status)) {
            EXPECT_EQ(Wide(user.firstName), Wide(c.first));
            EXPECT_EQ(Wide(user.lastName), Wide(c.last));
            EXPECT_EQ(Wide(user.displayName), Wide(c.display));
            EXPECT_EQ(Wide(user.login), Wide(c.login));
            EXPECT_EQ(Wide(user.email), Wide(c.email));
            EXPECT_EQ(Wide(user.userId), Wide(c.id));
        } else {
            EXPECT_EQ(user.login, nullptr); // cleared on failure
        }
        ClearCloudCurrentUser(&user);
    }
}

TEST(CloudReaders, SiteUser) {
    struct Case {
        // An e-mail that is missing, empty or not a string gives E_INVALID_DATA. A missing id,
        // principal name or login name gives E_NOTFOUND.
        const char* json;
        HRESULT status;
    } const cases[] = {
        {R"({"Id":7,"Email":"a@c.com","UserPrincipalName":"a@c.com","LoginName":"i:a"})", S_OK},
        {R"({"Id":7,"UserPrincipalName":"a","LoginName":"i:a"})", E_INVALID_DATA},
        {R"({"Id":7,"Email":"","UserPrincipalName":"a","LoginName":"i:a"})", E_INVALID_DATA},
        {R"({"Id":7,"Email":5,"UserPrincipalName":"a","LoginName":"i:a"})", E_INVALID_DATA},
        {R"({"Email":"a@c.com","UserPrincipalName":"a","LoginName":"i:a"})", E_NOTFOUND},
        {R"({"Id":7,"Email":"a@c.com","LoginName":"i:a"})", E_NOTFOUND},
        {R"({"Id":7,"Email":"a@c.com","UserPrincipalName":"a"})", E_NOTFOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        iVQJSONItem* parsed = nullptr;
        ASSERT_EQ(ParseJson(c.json, static_cast<uint32_t>(strlen(c.json)), &parsed), S_OK);
        ComRef<iVQJSONItem> root(parsed);
        CloudSiteUser* user = nullptr;
        EXPECT_EQ(ReadSiteUser(root.get(), &user), c.status);
        if (c.status == S_OK) {
            ASSERT_NE(user, nullptr);
            // The numeric Id 7 becomes the text "7".
            EXPECT_EQ(Wide(user->id), L"7");
            EXPECT_EQ(Wide(user->userPrincipalName), L"a@c.com");
            EXPECT_EQ(Wide(user->login), L"a@c.com");
            EXPECT_EQ(Wide(user->loginCopy), L"a@c.com");
            EXPECT_EQ(Wide(user->loginName), L"i:a");
            EXPECT_EQ(user->found, 1u);
        }
        // A user is handed out exactly when the read succeeds, so FreeCloudSiteUser gets null
        // after a failure.
        EXPECT_EQ(user == nullptr, c.status != S_OK);
        FreeCloudSiteUser(user);
    }
}

TEST(CloudReaders, ErrorObjectsAndDriveId) {
    struct Case {
        const char* body;
        // An error given as a plain string is read as the code. An error object gives code,
        // message and innerError.code, and "Code" is read as well as "code". A numeric code and a
        // flat innerError leave all three texts null, yet the read still succeeds.
        const WCHAR *code, *message, *inner;
    } const cases[] = {
        {R"({"error":"invalid_grant"})", L"invalid_grant", nullptr, nullptr},
        {R"({"error":{"code":"accessDenied","message":"No.","innerError":{"code":"x"}}})",
         L"accessDenied", L"No.", L"x"},
        {R"({"error":{"Code":"itemNotFound"}})", L"itemNotFound", nullptr, nullptr},
        {R"({"error":{"code":5,"innerError":"flat"}})", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        iVQJSONItem* parsed = nullptr;
        ASSERT_EQ(ParseJson(c.body, static_cast<uint32_t>(strlen(c.body)), &parsed), S_OK);
        ComRef<iVQJSONItem> root(parsed);
        ComRef<iVQJSONItem> error;
        ASSERT_EQ(root->GetChild(L"error", error.out(), FALSE), S_OK);
        WCHAR *code = nullptr, *message = nullptr, *inner = nullptr;
        EXPECT_EQ(ReadErrorObject(error.get(), &code, &message, &inner), S_OK);
        EXPECT_EQ(Wide(code), Wide(c.code));
        EXPECT_EQ(Wide(message), Wide(c.message));
        EXPECT_EQ(Wide(inner), Wide(c.inner));
        // Every requested text belongs to the caller, who frees it.
        free(code);
        free(message);
        free(inner);
        // Only the texts asked for are handed out.
        EXPECT_EQ(ReadErrorObject(error.get(), nullptr, &message, nullptr), S_OK);
        free(message);
    }
    // A null error object is refused.
    EXPECT_EQ(ReadErrorObject(nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);

    WCHAR* drive = nullptr;
    const std::string answer = R"({"id":"b!drive","driveType":"business"})";
    // The drive id is the answer's id member.
    EXPECT_EQ(ReadDriveId(answer.data(), Size(answer), &drive), S_OK);
    EXPECT_EQ(Wide(drive), L"b!drive");
    free(drive);
    const std::string noId = R"({"driveType":"business"})";
    // Without an id the reader answers E_NOTFOUND and leaves the output null.
    EXPECT_EQ(ReadDriveId(noId.data(), Size(noId), &drive), E_NOTFOUND);
    EXPECT_EQ(drive, nullptr);
}

TEST(CloudReaders, CutUrlBeforeWarnsWhenTheSeparatorIsMissing) {
    // Collects the trace text written while the capture lives.
    vyntest::ScopedTraceCapture trace;
    ASSERT_EQ(trace.status(), S_OK);
    WCHAR* prefix = nullptr;
    EXPECT_EQ(CutUrlBefore(L"https://c.com/sites/t/_api/x/_api", L"/_api", &prefix), S_OK);
    EXPECT_EQ(Wide(prefix), L"https://c.com/sites/t");
    free(prefix);
    // A missing separator is not an error: the result is S_OK with a null prefix, plus a trace
    // warning.
    EXPECT_EQ(CutUrlBefore(L"https://c.com/doc", L"/:f:/", &prefix), S_OK);
    EXPECT_EQ(prefix, nullptr);
    EXPECT_EQ(CutUrlBefore(nullptr, L"/", &prefix), E_INVALIDARG);
    // Finish returns what was traced. The warning is matched word for word, so its text must stay
    // exactly as it is.
    const std::wstring text = trace.Finish();
    EXPECT_NE(text.find(L"Unhandled case, the Url format (<https://c.com/doc>) has changed and "
                        L"does not contains </:f:/>."),
              std::wstring::npos)
        << Utf8(text.c_str());
}

// Every body reader on hostile bodies: each fails with a status (never a
// crash, never a record handed out).
TEST(CloudReaders, MalformedBodiesFailCleanly) {
    // Hostile bodies: arrays nested 100000 deep, 100000 objects nested under "value", a body whose
    // array never closes, plain text, and a body with a zero byte inside its array.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    std::string deepObject;
    for (int i = 0; i < 100000; ++i)
        deepObject += "{\"value\":";
    deepObject += "1" + std::string(100000, '}');
    const std::string truncated =
        R"({"value":[{"id":"a","name":"A","parentReference":{"driveId":"d","path":"/d:"}})";
    struct Case {
        // Bodies are std::string so the fifth case keeps its zero byte: the explicit length 13
        // covers the whole text, where a C string would end at the zero.
        std::string body;
        HRESULT status;
    } const cases[] = {
        {deep, E_INVALID_DATA},
        {deepObject, E_INVALID_DATA},
        {truncated, E_INVALID_DATA},
        {"not json", E_INVALID_DATA},
        {std::string("{\"value\":[\0]}", 13), E_INVALID_DATA},
    };
    // Eight readers behind one signature; each also checks that no record, array, next link, login
    // or drive id is handed out on failure.
    const std::function<HRESULT(const std::string&)> readers[] = {
        [](const std::string& body) {
            CloudItem* item = nullptr;
            const HRESULT hr = ParseCloudItem(body.data(), Size(body), &item);
            EXPECT_EQ(item, nullptr);
            return hr;
        },
        [](const std::string& body) {
            CloudItem** items = nullptr;
            uint32_t count = 0;
            WCHAR* next = nullptr;
            const HRESULT hr =
                ReadCloudListing(body.data(), Size(body), &items, &count, &next, FALSE);
            EXPECT_TRUE(items == nullptr && count == 0 && next == nullptr);
            return hr;
        },
        [](const std::string& body) {
            CloudItem** items = nullptr;
            uint32_t count = 0;
            const HRESULT hr =
                ReadSharedWithMe(body.data(), Size(body), &items, &count, nullptr, TRUE);
            EXPECT_TRUE(items == nullptr && count == 0);
            return hr;
        },
        [](const std::string& body) {
            CloudPermission** records = nullptr;
            uint32_t count = 0;
            const HRESULT hr = ReadCloudPermissions(body.data(), Size(body), &records, &count);
            EXPECT_TRUE(records == nullptr && count == 0);
            return hr;
        },
        [](const std::string& body) {
            CloudUser** users = nullptr;
            uint32_t count = 0;
            const HRESULT hr = ParsePermissionUsers(body.data(), Size(body), &users, &count);
            EXPECT_TRUE(users == nullptr && count == 0);
            return hr;
        },
        [](const std::string& body) {
            CloudUser** users = nullptr;
            uint32_t count = 0;
            const HRESULT hr = ReadSharingInformation(body.data(), Size(body), &users, &count);
            EXPECT_TRUE(users == nullptr && count == 0);
            return hr;
        },
        [](const std::string& body) {
            CloudCurrentUser user{};
            const HRESULT hr = ReadCurrentUser(body.data(), Size(body), &user);
            EXPECT_EQ(user.login, nullptr);
            return hr;
        },
        [](const std::string& body) {
            WCHAR* drive = nullptr;
            const HRESULT hr = ReadDriveId(body.data(), Size(body), &drive);
            EXPECT_EQ(drive, nullptr);
            return hr;
        },
    };
    // Every reader meets every body, 8 × 5 = 40 checks.
    for (size_t r = 0; r < sizeof readers / sizeof readers[0]; ++r)
        for (const Case& c : cases) {
            // Only the first 40 bytes of a body go into the trace, since the deep bodies are
            // 200000 bytes long.
            SCOPED_TRACE("reader " + std::to_string(r) + ": " + c.body.substr(0, 40));
            EXPECT_EQ(readers[r](c.body), c.status);
        }
    // No body at all.
    CloudItem* item = nullptr;
    // No body at all is refused with E_INVALIDARG.
    EXPECT_EQ(ParseCloudItem(nullptr, 0, &item), E_INVALIDARG);
    // A length of zero counts as no body, even with a non-null pointer.
    EXPECT_EQ(ParseCloudItem("{}", 0, &item), E_INVALIDARG);
    // ReadCloudItem refuses a null parsed item.
    EXPECT_EQ(ReadCloudItem(nullptr, FALSE, &item), E_INVALIDARG);
}

} // namespace
