// The SharePoint site resolution against the python mock site and identity
// service: tenant hosts "<tenant>.sp.test" and the identity host
// "login.idp.test" reach the mock through the test host's host map; the sign-in
// runs through the OAuth2 authenticator with PKCE, checked by the mock, and the
// host's sign-in hook of this test. What the resolution remembers is read back
// from the private user hive file with python's xml.etree, not through the
// store's reader; the sign-in throttle runs on the shared test clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/clouddrive.h"
#include "cloud/siteresolution.h"
#include "net/httprequest.h"
#include "net/webauth.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/cloud/cloud_world.h"
#include "tests/net/service_records.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

namespace {

using vyntest::Narrow;
using vyntest::Take;
using vyntest::Wide;

// The host's sign-in step: follows the authorize URL to the mock and hands
// back its redirect, or fails while `fail` is set.
struct SignInHook {
    static int calls;
    static bool fail;
    static std::string lastUrl;
    static std::string lastPrompt;
    static HRESULT Run(const WCHAR* authorizeUrl, const WCHAR* prompt, const WCHAR*,
                       const WCHAR* userAgent, uint32_t, uint32_t, BOOL, WCHAR** code, uint32_t*) {
        ++calls;
        lastUrl = Narrow(authorizeUrl);
        lastPrompt = Narrow(prompt);
        if (fail)
            return E_FAIL;
        std::string target;
        const HRESULT hr = vyntest::CatchAuthorizeRedirect(authorizeUrl, userAgent, &target);
        if (FAILED(hr))
            return hr;
        return WideStrDup(Wide(target).c_str(), code);
    }
};
int SignInHook::calls = 0;
bool SignInHook::fail = false;
std::string SignInHook::lastUrl;
std::string SignInHook::lastPrompt;

// key name -> value name -> text ("regbinary" as hexadecimal), for every key
// under "WebMetadataStorage" of the user's hive file.
using StoreDump = std::map<std::string, std::map<std::string, std::string>>;

constexpr char kDumpStore[] = R"(import base64, sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
store = next((k for k in root.iter("regkey") if k.get("name") == "WebMetadataStorage"), None)
for key in (store if store is not None else []):
    if key.tag != "regkey":
        continue
    for value in key:
        if value.tag == "regkey":
            continue
        text = value.text or ""
        if value.tag == "regbinary":
            text = base64.b64decode(text).hex()
        print("%s\t%s\t%s" % (key.get("name"), value.get("name"), text))
)";

class SiteResolution : public vyntest::CloudWorld {
protected:
    void SetUp() override {
        CloudWorld::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        map_ = std::make_unique<vyntest::ScopedQtHttpHostMap>("test", server_->port());
        const SharePointServiceNames names = {L"sp.test", L"login.idp.test", L"idp.test",
                                              L"3f2504e0-4f89-41d3-9a0c-0305e82c3301"};
        ASSERT_EQ(SetSharePointServiceNames(&names), S_OK);
        SignInHook::calls = 0;
        SignInHook::fail = false;
        SetSignInCallbacks(&SignInHook::Run, nullptr, nullptr, nullptr, nullptr);
    }
    void TearDown() override {
        ResetSignInCallbacks();
        SetSharePointServiceNames(nullptr);
        map_.reset();
        CloudWorld::TearDown();
    }

    struct Resolved {
        HRESULT status = E_FAIL;
        ComRef<iVQCloudFile> file;
        ComRef<iVQHttpRequest> request;
        ComRef<iVQWebAuth> authenticator;
        std::wstring location;
    };
    static Resolved Resolve(const std::wstring& url) {
        Resolved r;
        WCHAR* location = nullptr;
        r.status = ResolveSharePointDrive(url.c_str(), r.file.out(), r.request.out(),
                                          r.authenticator.out(), &location);
        r.location = location != nullptr ? Take(location) : L"";
        return r;
    }

    // "<METHOD> <host> <raw path>" of each request to the site part.
    std::vector<std::string> Sent() const {
        std::vector<std::string> sent;
        for (const auto& r : SiteRequests())
            sent.push_back(r.Text(L"method") + " " + r.Header(L"host") + " " + r.Text(L"path"));
        return sent;
    }
    // Requests of the identity part (sign-ins and token requests).
    std::vector<std::string> IdentitySent() const {
        std::vector<std::string> sent;
        for (const auto& r : Requests())
            if (r.Text(L"server") == "<absent>")
                sent.push_back(r.Text(L"method") + " " + r.Text(L"path"));
        return sent;
    }

    StoreDump Store() const {
        StoreDump dump;
        const auto result =
            vyntest::RunProgram({vyntest::kPython, "-c", kDumpStore, hives_.userHive()});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        std::istringstream lines(result.output);
        std::string line;
        while (std::getline(lines, line)) {
            const size_t first = line.find('\t');
            const size_t second = line.find('\t', first + 1);
            dump[line.substr(0, first)][line.substr(first + 1, second - first - 1)] =
                line.substr(second + 1);
        }
        return dump;
    }
    // The stored locations (every key but "AuthTimer").
    std::vector<std::map<std::string, std::string>> Locations() const {
        std::vector<std::map<std::string, std::string>> list;
        for (const auto& key : Store())
            if (key.first != "AuthTimer")
                list.push_back(key.second);
        return list;
    }

    static std::string GuidText(const GUID& guid) {
        WCHAR text[40];
        FormatGuid(guid, text, 40);
        return Narrow(text);
    }

    std::unique_ptr<vyntest::ScopedQtHttpHostMap> map_;
};

const std::wstring kFirst = L"https://contoso.sp.test/sites/Team/Shared%20Documents/My%20Folder";
const std::wstring kSecond = L"https://contoso.sp.test/sites/Team/Shared%20Documents/Sub";
const std::string kFolderAddress = "https://contoso.sp.test/_api/v2.0/drives/DRV-TEAM/items/I-MYF";
const std::vector<std::string> kSearch = {
    "GET contoso.sp.test /_api/v2.0/sites/root:/sites/Team",
    "GET contoso.sp.test /_api/v2.0/sites/5e1f0c1a-0000-4000-8000-000000000001/drives",
};

TEST_F(SiteResolution, UrlsSplitIntoTenantSiteLibraryAndFolder) {
    const struct {
        const WCHAR* url;
        HRESULT status;
        const WCHAR* tenant;
        const WCHAR* site;
        const WCHAR* library;
        const WCHAR* folder;
    } cases[] = {
        {L"https://contoso.sp.test/sites/Team/Shared%20Documents/My%20Folder/Sub", S_OK, L"contoso",
         L"Team", L"https://contoso.sp.test/sites/Team/Shared Documents", L"/My Folder/Sub"},
        {L"HTTPS://Contoso.SP.Test/Sites/Team/Lib", S_OK, L"Contoso", L"Team",
         L"https://Contoso.sp.test/sites/Team/Lib", L""},
        {L"https://contoso.sp.test/teams/x/sites/Team/Lib/", S_OK, L"contoso", L"Team",
         L"https://contoso.sp.test/sites/Team/Lib", L"/"},
        {L"https://a.b.sp.test/sites/S/L/f", S_OK, L"a.b", L"S", L"https://a.b.sp.test/sites/S/L",
         L"/f"},
        {L"http://contoso.sp.test/sites/Team/Lib", E_INVALID_DATA, nullptr, nullptr, nullptr,
         nullptr},
        {L"https://contoso.other.test/sites/Team/Lib", E_INVALID_DATA, nullptr, nullptr, nullptr,
         nullptr},
        {L"https://sp.test/sites/Team/Lib", E_INVALID_DATA, nullptr, nullptr, nullptr, nullptr},
        {L"https://contoso.sp.test/Team/Lib", E_INVALID_DATA, nullptr, nullptr, nullptr, nullptr},
        {L"https://contoso.sp.test/sites/Team", E_INVALID_DATA, nullptr, nullptr, nullptr, nullptr},
        {L"https://contoso.sp.test/sites/Team/Lib%zz", E_INVALID_DATA, nullptr, nullptr, nullptr,
         nullptr},
        // The host is the one before the first '/', '?' or '#' after "https://",
        // escaped delimiters included.
        {L"https://evil.example//@contoso.sp.test/sites/Team/Lib", E_INVALID_DATA, nullptr, nullptr,
         nullptr, nullptr},
        {L"https://evil.example?@contoso.sp.test/sites/Team/Lib", E_INVALID_DATA, nullptr, nullptr,
         nullptr, nullptr},
        {L"https://contoso.sp.test%2F%2F@evil.example/sites/Team/Lib", E_INVALID_DATA, nullptr,
         nullptr, nullptr, nullptr},
        {L"https://evil.example%2F@contoso.sp.test/sites/Team/Lib", E_INVALID_DATA, nullptr,
         nullptr, nullptr, nullptr},
        {L"https://contoso.sp.test:+443/sites/Team/Lib", E_INVALID_DATA, nullptr, nullptr, nullptr,
         nullptr},
        {L"https://contoso.sp.test//@evil.example/sites/Team/Lib", S_OK, L"contoso", L"Team",
         L"https://contoso.sp.test/sites/Team/Lib", L""},
        {L"https://%63ontoso.sp.test/sites/S/L", S_OK, L"contoso", L"S",
         L"https://contoso.sp.test/sites/S/L", L""},
        {L"https://contoso.sp.test", E_BAD_PATHNAME, nullptr, nullptr, nullptr, nullptr},
        {L"https://contoso.sp.test/", E_BAD_PATHNAME, nullptr, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.url));
        WCHAR *tenant = nullptr, *site = nullptr, *library = nullptr, *folder = nullptr;
        ASSERT_EQ(SplitSharePointUrl(c.url, &tenant, &site, &library, &folder), c.status);
        if (c.status != S_OK) {
            EXPECT_TRUE(tenant == nullptr && site == nullptr && library == nullptr &&
                        folder == nullptr);
            continue;
        }
        EXPECT_EQ(Take(tenant), c.tenant);
        EXPECT_EQ(Take(site), c.site);
        EXPECT_EQ(Take(library), c.library);
        EXPECT_EQ(Take(folder), c.folder);
    }
    EXPECT_EQ(SplitSharePointUrl(kFirst.c_str(), nullptr, nullptr, nullptr, nullptr), S_OK);
}

// The library's encoded blank is decoded before the drives' addresses are
// compared; the folder path goes out encoded once; two folders of one tenant
// sign in once; the store holds both, with the web connection that signed in.
TEST_F(SiteResolution, TwoFoldersOfOneTenantSignInOnce) {
    Resolved first = Resolve(kFirst);
    ASSERT_EQ(first.status, S_OK);
    EXPECT_EQ(Narrow(first.location), kFolderAddress);
    EXPECT_EQ(SignInHook::calls, 1);
    EXPECT_NE(SignInHook::lastUrl.find("https://login.idp.test/contoso.idp.test/oauth2/v2.0/"
                                       "authorize?"),
              std::string::npos)
        << SignInHook::lastUrl;
    auto sent = Sent();
    auto expected = kSearch;
    expected.push_back("GET contoso.sp.test /_api/v2.0/drives/DRV-TEAM/root:/My%20Folder");
    EXPECT_EQ(sent, expected);
    for (const auto& r : SiteRequests())
        EXPECT_EQ(r.Text(L"verdict"), "ok");
    // The sign-in asked for the tenant's scopes with the client id and PKCE.
    const auto identity = Requests();
    bool sawAuthorize = false;
    for (const auto& r : identity) {
        if (r.Text(L"path") != "/contoso.idp.test/oauth2/v2.0/authorize")
            continue;
        sawAuthorize = true;
        EXPECT_EQ(r.Param(L"query", L"client_id"), "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
        EXPECT_EQ(r.Param(L"query", L"scope"),
                  "https://contoso.sp.test/MyFiles.Write offline_access "
                  "https://contoso.sp.test/AllSites.Read");
        EXPECT_EQ(r.Param(L"query", L"redirect_uri"),
                  "https://login.idp.test/common/oauth2/nativeclient");
        EXPECT_EQ(r.Param(L"query", L"code_challenge_method"), "S256");
        EXPECT_EQ(r.Param(L"query", L"response_mode"), "query");
    }
    EXPECT_TRUE(sawAuthorize);

    // The client works: it reads the folder item through the request it got.
    ComRef<iVQCloudDrive> drive;
    ASSERT_EQ(first.file->QueryInterface(IID_iVQCloudDrive, reinterpret_cast<void**>(drive.out())),
              S_OK);
    WCHAR* path = nullptr;
    ASSERT_EQ(drive->ResolveUrl(first.location.c_str(), nullptr, nullptr, &path), S_OK);
    EXPECT_EQ(Take(path), L"/My Folder");

    ForgetRequests();
    Resolved second = Resolve(kSecond);
    ASSERT_EQ(second.status, S_OK);
    EXPECT_EQ(Narrow(second.location),
              "https://contoso.sp.test/_api/v2.0/drives/DRV-TEAM/items/I-SUB");
    EXPECT_EQ(SignInHook::calls, 1);
    expected = kSearch;
    expected.push_back("GET contoso.sp.test /_api/v2.0/drives/DRV-TEAM/root:/Sub");
    EXPECT_EQ(Sent(), expected);

    GUID firstConnection = {}, secondConnection = {};
    ASSERT_EQ(first.authenticator->GetConnectionGuid(&firstConnection), S_OK);
    ASSERT_EQ(second.authenticator->GetConnectionGuid(&secondConnection), S_OK);
    EXPECT_EQ(GuidText(firstConnection), GuidText(secondConnection));

    const auto stored = Locations();
    ASSERT_EQ(stored.size(), 2u);
    std::map<std::string, std::map<std::string, std::string>> byUrl;
    for (const auto& entry : stored)
        byUrl[entry.at("BaseUrl")] = entry;
    const auto& one = byUrl[Narrow(kFirst)];
    EXPECT_EQ(one.at("Tenant"), "contoso");
    EXPECT_EQ(one.at("Location"), kFolderAddress);
    EXPECT_EQ(one.at("GuidWebAuth"), GuidText(firstConnection));
    EXPECT_EQ(byUrl[Narrow(kSecond)].at("Location"),
              "https://contoso.sp.test/_api/v2.0/drives/DRV-TEAM/items/I-SUB");
    for (const auto& key : Store())
        EXPECT_TRUE(key.first == "AuthTimer" || (key.first.size() == 38 && key.first[0] == '{'))
            << key.first;
    EXPECT_TRUE(Store()["AuthTimer"].empty());
}

// A stored location is reached again without any search, for its URL in
// another letter case and for an address under its location; storing the
// same URL again rewrites its key.
TEST_F(SiteResolution, AStoredLocationIsReusedWithoutASearch) {
    ASSERT_EQ(Resolve(kFirst).status, S_OK);
    const std::wstring again[] = {
        kFirst,
        L"HTTPS://CONTOSO.sp.test/sites/team/shared%20documents/my%20folder",
        Wide(kFolderAddress),
        Wide(kFolderAddress) + L"/children",
    };
    for (const auto& url : again) {
        SCOPED_TRACE(Narrow(url));
        ForgetRequests();
        Resolved r = Resolve(url);
        ASSERT_EQ(r.status, S_OK);
        EXPECT_EQ(Narrow(r.location), kFolderAddress);
        EXPECT_TRUE(Sent().empty());
        EXPECT_EQ(SignInHook::calls, 1);
        ASSERT_TRUE(r.file);
        EXPECT_EQ(r.file->IsReady(), S_OK);
    }
    ASSERT_EQ(Locations().size(), 1u);
    Resolved r = Resolve(kFirst);
    ASSERT_EQ(StoreSharePointLocation(kFirst.c_str(), r.authenticator.get(), L"contoso",
                                      L"https://contoso.sp.test/_api/v2.0/drives/D/items/X"),
              S_OK);
    const auto stored = Locations();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].at("Location"), "https://contoso.sp.test/_api/v2.0/drives/D/items/X");
    EXPECT_EQ(StoreSharePointLocation(kFirst.c_str(), nullptr, L"contoso", L"x"), E_INVALIDARG);
    EXPECT_EQ(StoreSharePointLocation(nullptr, r.authenticator.get(), L"contoso", L"x"),
              E_INVALIDARG);
}

// A location whose web connection is gone (the user signed out) is signed in
// to and searched again, and its record then names the new connection.
TEST_F(SiteResolution, ALocationWhoseConnectionIsGoneIsFoundAgain) {
    Resolved first = Resolve(kFirst);
    ASSERT_EQ(first.status, S_OK);
    GUID gone = {};
    ASSERT_EQ(first.authenticator->GetConnectionGuid(&gone), S_OK);
    ASSERT_EQ(DeleteWebAuthConnection(gone), S_OK);
    ForgetRequests();
    Resolved again = Resolve(kSecond);
    ASSERT_EQ(again.status, S_OK);
    EXPECT_EQ(SignInHook::calls, 2);
    again = Resolve(kFirst);
    ASSERT_EQ(again.status, S_OK);
    EXPECT_EQ(Narrow(again.location), kFolderAddress);
    EXPECT_EQ(SignInHook::calls, 2);
    auto expected = kSearch;
    expected.push_back("GET contoso.sp.test /_api/v2.0/drives/DRV-TEAM/root:/Sub");
    expected.insert(expected.end(), kSearch.begin(), kSearch.end());
    expected.push_back("GET contoso.sp.test /_api/v2.0/drives/DRV-TEAM/root:/My%20Folder");
    EXPECT_EQ(Sent(), expected);
    GUID fresh = {};
    ASSERT_EQ(again.authenticator->GetConnectionGuid(&fresh), S_OK);
    EXPECT_NE(GuidText(fresh), GuidText(gone));
    const auto stored = Locations();
    ASSERT_EQ(stored.size(), 2u);
    for (const auto& entry : stored)
        EXPECT_EQ(entry.at("GuidWebAuth"), GuidText(fresh));
}

// A failed sign-in stays recorded: a new one within the period is refused
// without a request; once the period is over a new sign-in starts, and its
// success clears the record. A clock set back before the record does not
// refuse.
TEST_F(SiteResolution, AFailedSignInThrottlesTheNextAttempts) {
    const uint64_t started = kStartSeconds;
    const std::string recorded = [&] {
        const uint64_t fileTime = (started * 1000 + 11644473600000ULL) * 10000ULL;
        std::string hex;
        char byte[3];
        for (int i = 0; i < 8; ++i) {
            snprintf(byte, sizeof byte, "%02x",
                     static_cast<unsigned>((fileTime >> (8 * i)) & 0xFF));
            hex += byte;
        }
        return hex;
    }();
    SignInHook::fail = true;
    EXPECT_EQ(Resolve(kFirst).status, E_FAIL);
    EXPECT_EQ(SignInHook::calls, 1);
    EXPECT_EQ(Store()["AuthTimer"]["contoso"], recorded);

    const struct {
        int64_t after;
        HRESULT status;
        int signIns;
    } steps[] = {
        {10, E_CANCEL, 1},  // within the period: refused, nothing tried
        {299, E_CANCEL, 1}, // still within
        {-5, E_FAIL, 2},    // a clock set back: tried (and fails again)
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.after);
        SetNow(started + step.after);
        ForgetRequests();
        const Resolved r = Resolve(kFirst);
        EXPECT_EQ(r.status, step.status);
        EXPECT_EQ(SignInHook::calls, step.signIns);
        EXPECT_TRUE(Sent().empty());
        EXPECT_TRUE(IdentitySent().empty());
        EXPECT_FALSE(r.file);
        EXPECT_TRUE(r.location.empty());
    }
    // Another tenant is not throttled by this one.
    SignInHook::fail = false;
    EXPECT_EQ(Resolve(L"https://fabrikam.sp.test/sites/Team/Shared%20Documents/Sub").status, S_OK);
    EXPECT_EQ(SignInHook::calls, 3);

    // The failed attempt at started - 5 is the one on record now.
    SetNow(started - 5 + 299);
    EXPECT_EQ(Resolve(kFirst).status, E_CANCEL);
    SetNow(started - 5 + 300);
    EXPECT_EQ(Resolve(kFirst).status, S_OK);
    EXPECT_EQ(SignInHook::calls, 4);
    EXPECT_TRUE(Store()["AuthTimer"].empty());
    EXPECT_EQ(Locations().size(), 2u);
}

// Answers that do not lead to the folder fail with their statuses and store
// nothing. Each case asks for its own site, "T<n>", whose answers it sets; the
// first one succeeds, so the others reuse its sign-in.
TEST_F(SiteResolution, FailedSearchesStoreNothing) {
    const std::string goodSite = R"({"id":"contoso.sp.test,S%d,W"})";
    const std::string goodDrives =
        R"({"value":[{"id":"DRV-TEAM","webUrl":"https://contoso.sp.test/sites/T%d/Lib"}]})";
    const struct {
        const char* what;
        int siteStatus;
        std::string site;
        std::string drives;
        const char* folder;
        HRESULT expected;
    } cases[] = {
        {"all well", 200, goodSite, goodDrives, "/Docs", S_OK},
        {"site without id", 200, R"({"name":"Team"})", goodDrives, "", E_INVALID_DATA},
        {"id with one comma", 200, R"({"id":"host,site"})", goodDrives, "", E_INVALID_DATA},
        {"site not json", 200, "<html/>", goodDrives, "", E_INVALID_DATA},
        {"site unknown", 404, R"({"error":{"code":"itemNotFound"}})", goodDrives, "",
         static_cast<HRESULT>(0x80770404u)},
        {"no drive of the library", 200, goodSite,
         R"({"value":[{"id":"X","webUrl":"https://contoso.sp.test/sites/T%d/Other"}]})", "",
         E_NOTFOUND},
        {"drives without value", 200, goodSite, R"({"drives":[]})", "", E_NOTFOUND},
        {"no such folder", 200, goodSite, goodDrives, "/Nowhere", E_NOTFOUND},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        const auto fill = [n](const std::string& text) {
            std::string out = text;
            const size_t at = out.find("%d");
            if (at != std::string::npos)
                out.replace(at, 2, std::to_string(n));
            return out;
        };
        Answer("GET", "/_api/v2.0/sites/root:/sites/T" + std::to_string(n), c.siteStatus,
               fill(c.site));
        Answer("GET", "/_api/v2.0/sites/S" + std::to_string(n) + "/drives", 200, fill(c.drives));
        const Resolved r = Resolve(
            Wide("https://contoso.sp.test/sites/T" + std::to_string(n) + "/Lib" + c.folder));
        EXPECT_EQ(r.status, c.expected);
        EXPECT_EQ(static_cast<bool>(r.file), c.expected == S_OK);
        EXPECT_EQ(Locations().size(), 1u);
    }
    EXPECT_EQ(SignInHook::calls, 1);
}

// The sign-in prompt names the tenant's site, in the catalogue's words.
TEST_F(SiteResolution, TheSignInPromptNamesTheSite) {
    if (!vyntest::HaveProgram("gencat"))
        GTEST_SKIP() << "gencat is missing";
    const std::string mdb = dir_.file("vqml0409.mdb");
    ASSERT_EQ(vyntest::RunProgram(
                  {"gencat", mdb, vyntest::SourceDir() + "/resources/catalogue/vqml0409.msg"})
                  .exitCode,
              0);
    ASSERT_EQ(CatalogOpenSimple(Wide(dir_.path()).c_str(), Wide(mdb).c_str(), nullptr), S_OK);
    SignInHook::fail = true;
    EXPECT_EQ(Resolve(kFirst).status, E_FAIL);
    CatalogClose();
    EXPECT_EQ(SignInHook::lastPrompt,
              "Sign in to reach the documents of https://contoso.sp.test/.");
}

// A host's user-agent text goes with the sign-in and every request of the
// search.
TEST_F(SiteResolution, TheHostsUserAgentIsSent) {
    SetSharePointUserAgentProvider(
        [](uint32_t, WCHAR** text) { return WideStrDup(L"Vyn-Test-Agent/1.0", text); });
    const Resolved r = Resolve(kFirst);
    SetSharePointUserAgentProvider(nullptr);
    ASSERT_EQ(r.status, S_OK);
    const auto all = Requests();
    ASSERT_FALSE(all.empty());
    for (const auto& request : all)
        EXPECT_EQ(request.Header(L"user-agent"), "Vyn-Test-Agent/1.0") << request.Text(L"path");
}

TEST_F(SiteResolution, RequiredOutsAndTheHostsHooks) {
    ComRef<iVQCloudFile> file;
    ComRef<iVQHttpRequest> request;
    WCHAR* location = nullptr;
    EXPECT_EQ(ResolveSharePointDrive(nullptr, file.out(), request.out(), nullptr, &location),
              E_INVALIDARG);
    EXPECT_EQ(ResolveSharePointDrive(kFirst.c_str(), file.out(), request.out(), nullptr, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(
        ResolveSharePointDrive(L"ftp://x/sites/a/b", file.out(), request.out(), nullptr, &location),
        E_INVALID_DATA);
    EXPECT_EQ(location, nullptr);
    // Without the host's HTTP client nothing reaches the network; the sign-in
    // start stays on record.
    ResetHttpRequestFactory();
    EXPECT_EQ(ResolveSharePointDrive(kFirst.c_str(), file.out(), request.out(), nullptr, &location),
              E_NOTIMPL);
    SetHttpRequestFactory(&vyntest::QtHttpRequestFactory);
    EXPECT_FALSE(Store()["AuthTimer"]["contoso"].empty());
    EXPECT_EQ(SignInHook::calls, 0);
}

} // namespace
