// Item addresses of the cloud drive client against the python mock site
// (tests/cloud/cloud_site_routes.py behind cloud_service.py): every address
// form turned into a request URL and ids, with the requests each form may send
// counted by the mock; the drive id and root item fetched once and not kept
// after a failed answer; and paths in request URLs encoded as python's
// urllib.parse.quote encodes them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "cloud/clouddrive.h"
#include "cloud/internal/clouddriveimpl.h"
#include "runtime/status.h"
#include "tests/cloud/cloud_world.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

namespace {

using vyntest::Narrow;
using vyntest::Take;
using vyntest::Wide;

// The status EnsureDriveId returns when the drive request answers 404 with an empty body; a 404
// that carries an error object gives E_NOTFOUND instead, as the table in
// BadDriveAnswersMapToStatusesAndNothingIsKept expects.
constexpr HRESULT kNoDrive = static_cast<HRESULT>(0x807A0661u);

// Tests call the client's implementation directly for BuildUrl, ExpandDriveUrl, EnsureDriveId and
// m_driveId, and compare the mock's request log with the exact requests each case may send.
class ItemAddress : public vyntest::CloudWorld {
protected:
    // A new ready client, signed in once per test, whose requests so far are
    // forgotten.
    ComRef<iVQCloudDrive> Client() {
        // Sign in only on the first call; later Client() calls in the same test reuse auth_, so a
        // test with many cases signs in once.
        if (!auth_)
            auth_ = SignedIn();
        auto client = MakeClient(auth_.get());
        // Forgetting here drops the requests made while signing in and creating the client, so
        // Sent() holds only what the case under test sent.
        ForgetRequests();
        return client;
    }
    // Null until the first Client() call; each TEST_F gets a new fixture, so the sign-in is never
    // shared between tests.
    ComRef<iVQWebAuthOAuth2> auth_;
    static CAPIMSSPV2* Impl(const ComRef<iVQCloudDrive>& client) {
        // Yields null if the client is not that implementation type.
        return dynamic_cast<CAPIMSSPV2*>(client.get());
    }
    // "<METHOD> <raw path>" of each site request since the last forget.
    std::vector<std::string> Sent() const {
        std::vector<std::string> sent;
        for (const auto& r : SiteRequests())
            sent.push_back(r.Text(L"method") + " " + r.Text(L"path"));
        return sent;
    }
    // "{BASE}" and "{UPPERBASE}" replaced by the client's base URL and its
    // upper-case form.
    static std::wstring Expand(const std::wstring& text) {
        std::wstring base = BaseUrl(), upper = base;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::towupper);
        std::wstring out = text;
        // Only the first occurrence of each key is replaced; "{BASE}" does not occur inside
        // "{UPPERBASE}", so replacing the long key first cannot clash with the short one.
        for (const auto& [key, value] : {std::make_pair(std::wstring(L"{UPPERBASE}"), upper),
                                         std::make_pair(std::wstring(L"{BASE}"), base)}) {
            const size_t at = out.find(key);
            if (at != std::wstring::npos)
                out.replace(at, key.size(), value);
        }
        return out;
    }
};

// One BuildUrl case: shortcut is passed as BuildUrl's second argument, wantIds decides whether id
// out-pointers are given, and requests is the full ordered list the mock must log.
struct BuildCase {
    const WCHAR* address;
    BOOL shortcut;
    bool wantIds;
    HRESULT status;
    const WCHAR* url; // with {BASE} / {UPPERBASE}
    const WCHAR* drive;
    const WCHAR* item;
    std::vector<std::string> requests;
};

TEST_F(ItemAddress, EveryFormBecomesARequestUrlWithOnlyTheRequestsItNeeds) {
    // Request lines shared by several cases; "" and "/" both expect the root item first and then
    // the drive.
    const std::string drive = "GET /_api/v2.0/drive";
    const std::string root = "GET /_api/v2.0/drive/root";
    const BuildCase cases[] = {
        // The drive root: the root item's id address; drive id and root id fetched.
        {L"",
         FALSE,
         true,
         S_OK,
         L"{BASE}_api/v2.0/drives/D1/items/ROOT",
         L"D1",
         L"ROOT",
         {root, drive}},
        {L"/",
         FALSE,
         true,
         S_OK,
         L"{BASE}_api/v2.0/drives/D1/items/ROOT",
         L"D1",
         L"ROOT",
         {root, drive}},
        // An id address in the records' short form: no request.
        {L"/drives/d1/items/i1",
         FALSE,
         true,
         S_OK,
         L"{BASE}_api/v2.0/drives/d1/items/i1",
         L"d1",
         L"i1",
         {}},
        {L"/drives/d1/items/i1:",
         FALSE,
         true,
         S_OK,
         L"{BASE}_api/v2.0/drives/d1/items/i1",
         L"d1",
         L"i1",
         {}},
        // A fixed service path with the shortcut: joined, not resolved.
        {L"/drive/root:/Docs",
         TRUE,
         false,
         S_OK,
         L"{BASE}_api/v2.0/drive/root:/Docs",
         nullptr,
         nullptr,
         {}},
        {L"/_api/v2.0/drive", TRUE, false, S_OK, L"{BASE}_api/v2.0/drive", nullptr, nullptr, {}},
        // An own-drive path address is sent as a path, unresolved.
        {L"/_api/v2.0/drive/root:/Docs",
         FALSE,
         false,
         S_OK,
         L"{BASE}_api/v2.0/drive/root:/Docs",
         nullptr,
         nullptr,
         {}},
        // A path address of a drive: resolved to the item's id address (one request).
        {L"/_api/v2.0/drives/D1/root:/Docs",
         FALSE,
         true,
         S_OK,
         L"{BASE}_api/v2.0/drives/D1/items/I-DOCS",
         L"D1",
         L"I-DOCS",
         {"GET /_api/v2.0/drives/D1/root:/Docs"}},
        // A plain path in the user's drive: drive id, then the item by path.
        {L"Docs/A.txt",
         FALSE,
         true,
         S_OK,
         L"{BASE}_api/v2.0/drives/D1/items/I-A",
         L"D1",
         L"I-A",
         {drive, "GET /_api/v2.0/drives/D1/root:/Docs/A.txt"}},
        {L"/Docs/A.txt:",
         FALSE,
         false,
         S_OK,
         L"{BASE}_api/v2.0/drives/D1/items/I-A",
         nullptr,
         nullptr,
         {drive, "GET /_api/v2.0/drives/D1/root:/Docs/A.txt"}},
        {L"Docs/Missing.txt",
         FALSE,
         false,
         E_NOTFOUND,
         nullptr,
         nullptr,
         nullptr,
         {drive, "GET /_api/v2.0/drives/D1/root:/Docs/Missing.txt"}},
        // Absolute URLs, the base URL in another letter case included: unchanged.
        {L"{UPPERBASE}_api/v2.0/drives/d1/items/i1",
         FALSE,
         false,
         S_OK,
         L"{UPPERBASE}_api/v2.0/drives/d1/items/i1",
         nullptr,
         nullptr,
         {}},
        {L"https://elsewhere.example/a%20b?x=1",
         FALSE,
         false,
         S_OK,
         L"https://elsewhere.example/a%20b?x=1",
         nullptr,
         nullptr,
         {}},
        // The query of a fixed path is left as it is; only the path is encoded.
        {L"/drive/root:/My Folder:/children?$top=2",
         TRUE,
         false,
         S_OK,
         L"{BASE}_api/v2.0/drive/root:/My%20Folder:/children?$top=2",
         nullptr,
         nullptr,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.address));
        // A new client per case, so a drive id or root id cached by an earlier case cannot hide
        // the requests this case should send.
        auto client = Client();
        const std::wstring address = Expand(c.address);
        WCHAR *url = nullptr, *driveId = nullptr, *itemId = nullptr;
        // With wantIds false null out-pointers are passed; "/Docs/A.txt:" shows that even then a
        // plain path still costs the drive request and the path lookup.
        EXPECT_EQ(Impl(client)->BuildUrl(address.c_str(), c.shortcut, &url,
                                         c.wantIds ? &driveId : nullptr,
                                         c.wantIds ? &itemId : nullptr),
                  c.status);
        // A null result is compared as "<null>", so a failing case such as "Docs/Missing.txt" must
        // hand out no URL at all.
        EXPECT_EQ(Take(url), c.url != nullptr ? Expand(c.url) : L"<null>");
        if (c.wantIds) {
            EXPECT_EQ(Take(driveId), c.drive != nullptr ? c.drive : L"<null>");
            EXPECT_EQ(Take(itemId), c.item != nullptr ? c.item : L"<null>");
        }
        // The lists are compared whole and in order, so an extra, missing or reordered request
        // fails the case.
        EXPECT_EQ(Sent(), c.requests);
    }
}

TEST_F(ItemAddress, TheDriveIdAndRootItemAreFetchedOnceForTheClientsLife) {
    // One client for all three rounds, so any request after the first round would show the cache
    // was not used.
    auto client = Client();
    for (int round = 0; round < 3; ++round) {
        WCHAR* url = nullptr;
        // Round 1 passes "/" and the other rounds pass null; both must reach the same cached root
        // item.
        ASSERT_EQ(
            Impl(client)->BuildUrl(round == 1 ? L"/" : nullptr, FALSE, &url, nullptr, nullptr),
            S_OK);
        EXPECT_EQ(Take(url), BaseUrl() + L"_api/v2.0/drives/D1/items/ROOT");
        WCHAR* expanded = nullptr;
        ASSERT_EQ(Impl(client)->ExpandDriveUrl(L"https://s/drive/root:/Docs", &expanded), S_OK);
        EXPECT_EQ(Take(expanded), L"https://s/drives/D1/root:/Docs");
    }
    // Three rounds of both calls, yet only the first round's two requests: the root item once,
    // then the drive once.
    EXPECT_EQ(Sent(),
              (std::vector<std::string>{"GET /_api/v2.0/drive/root", "GET /_api/v2.0/drive"}));
    WCHAR* copy = nullptr;
    // An address that already names a drive is copied as it stands, with no request.
    ASSERT_EQ(Impl(client)->ExpandDriveUrl(L"https://s/drives/x/root:", &copy), S_OK);
    EXPECT_EQ(Take(copy), L"https://s/drives/x/root:");
    EXPECT_EQ(Impl(client)->ExpandDriveUrl(nullptr, &copy), E_INVALIDARG);
}

// A failed answer for the drive keeps nothing: the next call asks again.
TEST_F(ItemAddress, BadDriveAnswersMapToStatusesAndNothingIsKept) {
    // Each answer must map to its status and leave m_driveId null; a 200 whose JSON has no "id"
    // counts as not found, while a body that is not JSON, or is empty, is invalid data.
    const struct {
        int status;
        const char* body;
        HRESULT expected;
    } cases[] = {
        {404, R"({"error":{"code":"itemNotFound","message":"no"}})", E_NOTFOUND},
        {404, "", kNoDrive},
        {200, R"({"name":"a drive without an id"})", E_NOTFOUND},
        {200, "<html>not json</html>", E_INVALID_DATA},
        {200, "", E_INVALID_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        auto client = Client();
        // Answer overrides the mock's reply for that method and path until the next Answer for the
        // same route.
        Answer("GET", "/_api/v2.0/drive", c.status, c.body);
        EXPECT_EQ(Impl(client)->EnsureDriveId(), c.expected);
        // A failed answer must not leave a drive id behind, otherwise the next call would skip
        // asking again.
        EXPECT_EQ(Impl(client)->m_driveId, nullptr);
        Answer("GET", "/_api/v2.0/drive", 200, R"({"id":"D2"})");
        // The first call asks again and caches "D2"; the second call is served from the cache.
        EXPECT_EQ(Impl(client)->EnsureDriveId(), S_OK);
        EXPECT_EQ(Impl(client)->EnsureDriveId(), S_OK);
        // Two requests in all: the failed one and the one that succeeded; the repeated
        // EnsureDriveId sent nothing.
        EXPECT_EQ(Sent().size(), 2u);
        EXPECT_EQ(std::wstring(Impl(client)->m_driveId), L"D2");
    }
}

// One ResolveUrl case: the want flags decide which out-pointers are given, and requests lists
// exactly what that combination may cost.
struct ResolveCase {
    const WCHAR* address;
    bool wantDrive, wantItem, wantPath;
    HRESULT status;
    const WCHAR* drive;
    const WCHAR* item;
    const WCHAR* path;
    std::vector<std::string> requests;
};

TEST_F(ItemAddress, ResolvingAsksTheSiteOnlyForWhatTheAddressLacks) {
    // The shared item's parentReference has no path, so resolving its path must fail with
    // E_INTERNAL rather than invent one.
    Answer("GET", "/_api/v2.0/drives/D1/items/I-SHARED", 200,
           R"({"id":"I-SHARED","name":"s","shared":{},)"
           R"("parentReference":{"driveId":"D1","driveType":"business"}})");
    const ResolveCase cases[] = {
        // An id address with its path: nothing to ask.
        {L"/_api/v2.0/drives/d1/items/i1:/Sub/B.txt",
         true,
         true,
         true,
         S_OK,
         L"d1",
         L"i1",
         L"/Sub/B.txt",
         {}},
        // An id address: its path costs one request, its ids none.
        {L"/drives/D1/items/I-B",
         true,
         true,
         true,
         S_OK,
         L"D1",
         L"I-B",
         L"/Sub/B.txt",
         {"GET /_api/v2.0/drives/D1/items/I-B"}},
        {L"/drives/D1/items/I-B", true, true, false, S_OK, L"D1", L"I-B", nullptr, {}},
        // A path address: its item id costs one request, its path none.
        {L"/drives/D1/root:/Docs",
         true,
         true,
         true,
         S_OK,
         L"D1",
         L"I-DOCS",
         L"/Docs",
         {"GET /_api/v2.0/drives/D1/root:/Docs"}},
        {L"drives/D1/root:/Docs:", false, false, true, S_OK, nullptr, nullptr, L"/Docs", {}},
        // "/root" reads as "/root:", the drive's root.
        {L"/drives/D1/root", true, false, true, S_OK, L"D1", nullptr, L"/", {}},
        {L"/drives/D1/root",
         false,
         true,
         false,
         S_OK,
         nullptr,
         L"ROOT",
         nullptr,
         {"GET /_api/v2.0/drives/D1/root"}},
        // The own drive's path address needs the drive id first.
        {L"/drive/root:/Docs",
         true,
         true,
         false,
         S_OK,
         L"D1",
         L"I-DOCS",
         nullptr,
         {"GET /_api/v2.0/drive", "GET /_api/v2.0/drives/D1/root:/Docs"}},
        // An absolute address is asked at its own URL.
        {L"{BASE}_api/v2.0/drives/D1/items/I-B",
         false,
         false,
         true,
         S_OK,
         nullptr,
         nullptr,
         L"/Sub/B.txt",
         {"GET /_api/v2.0/drives/D1/items/I-B"}},
        // Addresses that name no item, and items the site does not know.
        {L"/_api/v2.0/me/drive", true, true, true, E_NOTFOUND, nullptr, nullptr, nullptr, {}},
        {L"/drives/D1", true, false, false, E_NOTFOUND, nullptr, nullptr, nullptr, {}},
        {L"/drives/D1/items/I-GONE",
         false,
         false,
         true,
         E_NOTFOUND,
         nullptr,
         nullptr,
         nullptr,
         {"GET /_api/v2.0/drives/D1/items/I-GONE"}},
        {L"/drives/D1/root:/Nowhere",
         false,
         true,
         false,
         E_NOTFOUND,
         nullptr,
         nullptr,
         nullptr,
         {"GET /_api/v2.0/drives/D1/root:/Nowhere"}},
        // An item without a path inside the drive (shared from elsewhere).
        {L"/drives/D1/items/I-SHARED",
         false,
         false,
         true,
         E_INTERNAL,
         nullptr,
         nullptr,
         nullptr,
         {"GET /_api/v2.0/drives/D1/items/I-SHARED"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.address));
        auto client = Client();
        const std::wstring address = Expand(c.address);
        // An out-pointer is passed only when wanted; the I-B case with wantPath false sends
        // nothing, because only the path needs the item request.
        WCHAR *d = nullptr, *i = nullptr, *p = nullptr;
        EXPECT_EQ(client->ResolveUrl(address.c_str(), c.wantDrive ? &d : nullptr,
                                     c.wantItem ? &i : nullptr, c.wantPath ? &p : nullptr),
                  c.status);
        EXPECT_EQ(Take(d), c.drive != nullptr ? c.drive : L"<null>");
        EXPECT_EQ(Take(i), c.item != nullptr ? c.item : L"<null>");
        EXPECT_EQ(Take(p), c.path != nullptr ? c.path : L"<null>");
        EXPECT_EQ(Sent(), c.requests);
    }
}

// One GetItemReferences case: any of drive, item and path may be null, and the two want flags pick
// which address forms come back.
struct ReferenceCase {
    const WCHAR* drive;
    const WCHAR* item;
    const WCHAR* path;
    bool wantItemAddress, wantPathAddress;
    HRESULT status;
    const WCHAR* itemAddress;
    const WCHAR* pathAddress;
    std::vector<std::string> requests;
};

TEST_F(ItemAddress, ReferencesConvertBetweenTheIdAndThePathForm) {
    // Missing parts are fetched only when needed: with no drive id the drive is asked first, with
    // an item id the path needs one request, and with neither item nor path the root item is asked
    // only when its id address is wanted.
    const ReferenceCase cases[] = {
        {L"d1", L"i1", L"/A", true, true, S_OK, L"/drives/d1/items/i1", L"/drives/d1/root:/A", {}},
        {nullptr,
         L"I-B",
         nullptr,
         true,
         true,
         S_OK,
         L"/drives/D1/items/I-B",
         L"/drives/D1/root:/Sub/B.txt",
         {"GET /_api/v2.0/drive", "GET /_api/v2.0/drives/D1/items/I-B"}},
        {L"D1",
         nullptr,
         L"/Sub/B.txt",
         true,
         true,
         S_OK,
         L"/drives/D1/items/I-B",
         L"/drives/D1/root:/Sub/B.txt",
         {"GET /_api/v2.0/drives/D1/root:/Sub/B.txt"}},
        {L"D1",
         nullptr,
         nullptr,
         true,
         true,
         S_OK,
         L"/drives/D1/items/ROOT",
         L"/drives/D1/root:",
         {"GET /_api/v2.0/drive/root"}},
        {L"D1",
         L"I-A",
         nullptr,
         false,
         true,
         S_OK,
         nullptr,
         L"/drives/D1/root:/Docs/A.txt",
         {"GET /_api/v2.0/drives/D1/items/I-A"}},
        {L"D1", nullptr, L"/Docs", false, true, S_OK, nullptr, L"/drives/D1/root:/Docs", {}},
        {L"D1", nullptr, nullptr, false, true, S_OK, nullptr, L"/drives/D1/root:", {}},
        {L"D1",
         nullptr,
         L"/Nope",
         true,
         false,
         E_NOTFOUND,
         nullptr,
         nullptr,
         {"GET /_api/v2.0/drives/D1/root:/Nope"}},
        {nullptr, nullptr, nullptr, false, false, S_OK, nullptr, nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.drive) + "|" + Narrow(c.item) + "|" + Narrow(c.path));
        auto client = Client();
        WCHAR *ia = nullptr, *pa = nullptr;
        EXPECT_EQ(client->GetItemReferences(c.drive, c.item, c.path,
                                            c.wantItemAddress ? &ia : nullptr,
                                            c.wantPathAddress ? &pa : nullptr),
                  c.status);
        EXPECT_EQ(Take(ia), c.itemAddress != nullptr ? c.itemAddress : L"<null>");
        EXPECT_EQ(Take(pa), c.pathAddress != nullptr ? c.pathAddress : L"<null>");
        EXPECT_EQ(Sent(), c.requests);
    }
}

// A client made by CreateCloudDrive but never set up through MakeClient is not ready.
TEST_F(ItemAddress, AClientNotReadyAnswersNotInitialised) {
    ComRef<iVQCloudDrive> client;
    ASSERT_EQ(CreateCloudDrive(client.out()), S_OK);
    WCHAR* text = nullptr;
    EXPECT_EQ(client->ResolveUrl(L"/drives/d/items/i", nullptr, &text, nullptr), E_NOT_INITIALIZED);
    EXPECT_EQ(client->GetItemReferences(L"d", L"i", nullptr, &text, nullptr), E_NOT_INITIALIZED);
    // The refusals hand out nothing: the out-pointer stays null.
    EXPECT_EQ(text, nullptr);
    // A null address is refused with E_INVALIDARG even on a client that is not ready, so the
    // argument check comes before the readiness check.
    EXPECT_EQ(client->ResolveUrl(nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
    EXPECT_TRUE(Sent().empty());
}

// Paths of request URLs, both the URL handed out and the one the site saw, as
// python's urllib.parse.quote(path, safe="/:") writes them (hex case aside).
TEST_F(ItemAddress, PathsAreEncodedAsPythonQuotesThem) {
    // Python is the reference for the expected encoding, so the test skips without it.
    if (access(vyntest::kPython, X_OK) != 0)
        GTEST_SKIP() << "python3 is missing";
    const std::vector<std::string> paths = {"/A b#1%.txt", "/Résumé ü.txt",
                                            "/My Folder",  "/a&b=c+d;e,f@g!h$i'j(k)l*m~n_o-p.txt",
                                            "/Docs/A.txt", "/日本/語.txt"};
    std::string input;
    for (const auto& p : paths)
        input += p + "\n";
    // One quoted line per input path, with "/" and ":" left unescaped as in the client's path
    // form.
    const auto quoted = vyntest::RunProgram({vyntest::kPython, "-c",
                                             "import sys, urllib.parse\n"
                                             "for line in sys.stdin.read().splitlines():\n"
                                             "    print(urllib.parse.quote(line, safe='/:'))\n"},
                                            input);
    ASSERT_EQ(quoted.exitCode, 0);
    std::vector<std::string> expected;
    size_t start = 0;
    // Splits the output at each newline; text after the last newline is dropped, so the size check
    // below catches a short output.
    for (size_t end; (end = quoted.output.find('\n', start)) != std::string::npos; start = end + 1)
        expected.push_back(quoted.output.substr(start, end - start));
    ASSERT_EQ(expected.size(), paths.size());
    // Upper-cases the two characters after each '%' so hex case does not matter, e.g. "%c3%a9"
    // becomes "%C3%A9"; the bound i + 2 < size makes sure both digits exist.
    const auto upper = [](std::string text) {
        for (size_t i = 0; i + 2 < text.size(); ++i)
            if (text[i] == '%') {
                text[i + 1] = static_cast<char>(toupper(text[i + 1]));
                text[i + 2] = static_cast<char>(toupper(text[i + 2]));
            }
        return text;
    };

    auto client = Client();
    for (size_t n = 0; n < paths.size(); ++n) {
        SCOPED_TRACE(paths[n]);
        WCHAR* url = nullptr;
        // The shortcut form is joined without a request, so this checks the URL handed out.
        ASSERT_EQ(Impl(client)->BuildUrl((L"/drive/root:" + Wide(paths[n])).c_str(), TRUE, &url,
                                         nullptr, nullptr),
                  S_OK);
        EXPECT_EQ(upper(Narrow(Take(url))),
                  upper(Narrow(BaseUrl()) + "_api/v2.0/drive/root:" + expected[n]));
        // Forgotten here so that only the request sent by the ResolveUrl below is counted.
        ForgetRequests();
        WCHAR* item = nullptr;
        // The status is not checked; only the path the site saw matters, whatever the mock
        // answered for it.
        client->ResolveUrl((L"/drives/D1/root:" + Wide(paths[n])).c_str(), nullptr, &item, nullptr);
        free(item);
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        // Exactly one request, and its raw logged path must match Python's encoding.
        EXPECT_EQ(upper(sent[0]), upper("GET /_api/v2.0/drives/D1/root:" + expected[n]));
    }
}

} // namespace
