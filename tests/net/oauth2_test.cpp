// The OAuth2 and share authenticators against a python mock authorization
// server over TLS (tests/net/oauth2_service.py behind tests/support's HTTPS
// server), reached through the Qt test host trusting the server's test CA.
// The server parses every request with urllib.parse.parse_qs and checks the
// PKCE verifier against the challenge with hashlib. The sign-in callback
// follows the /authorize redirect itself and hands back what it caught.
// Token expiry runs on the fixture's clock, never on a real wait.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/registry.h"
#include "config/settings.h"
#include "net/credentials.h"
#include "net/httprequest.h"
#include "net/jsonitem.h"
#include "net/webauth.h"
#include "net/webauthntlm.h"
#include "net/webauthoauth2.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "tests/net/qt_http_host.h"
#include "tests/net/service_records.h"
#include "tests/net/webauth_fixture.h"
#include "tests/support/https_server.h"
#include "tests/support/scopedenv.h"
#include "tests/support/text.h"

namespace {

using vyntest::Narrow;
using vyntest::Wide;

// Copies a counted string into narrow UTF-8 and then wipes it, so the caller's token is consumed.
// Length comes from bytes divided by sizeof(WCHAR): a byte length of 22 gives 11 characters. A
// null string becomes the text "<null>", which the tests compare against to mean "no token".
std::string Counted(CountedString text) {
    std::string out = text != nullptr
                          ? Narrow(std::wstring(text, CountedStringByteLen(text) / sizeof(WCHAR)))
                          : "<null>";
    WipeCountedString(text);
    return out;
}

// The sign-in callback of the tests: opens the authorize URL without
// following the redirect and hands back the redirect's target (or only its
// code, or a changed one).
struct SignInStub {
    // How Follow changes the caught redirect target before handing it back: unchanged, reduced to
    // the code value, with the state's last character altered, or with the state parameter cut
    // off.
    enum Mode { kRedirect, kBareCode, kOtherState, kNoState };
    // The remaining statics record what the authenticator passed, for the tests to assert on.
    // Reset clears them in SetUp and at the start of each table case.
    static Mode mode;
    static int calls;
    static std::wstring url, state, prompt, link;
    static uint32_t hint;
    static BOOL authorised;

    static void Reset() {
        mode = kRedirect;
        calls = 0;
        url = state = prompt = link = L"";
        hint = 0;
        authorised = FALSE;
    }

    // Counts every call, even one whose redirect could not be caught; on that failure it returns
    // the HRESULT and leaves code unset. The URL and expected state are recorded first, so a test
    // can compare them with the recorded /authorize request.
    static HRESULT Follow(const WCHAR* authorizeUrl, const WCHAR* expectedState, const WCHAR* agent,
                          WCHAR** code) {
        ++calls;
        url = authorizeUrl;
        state = expectedState != nullptr ? expectedState : L"<null>";
        std::string target;
        const HRESULT hr = vyntest::CatchAuthorizeRedirect(authorizeUrl, agent, &target);
        if (FAILED(hr))
            return hr;
        // Both positions assume "code=" comes before "&state=" in the target. For a target ending
        // "code=code-1&state=S", codeAt + 5 is the start of "code-1" and stateAt - codeAt - 5 is
        // 6.
        const size_t codeAt = target.find("code=");
        const size_t stateAt = target.find("&state=");
        switch (mode) {
        case kRedirect:
            break;
        case kBareCode:
            target = target.substr(codeAt + 5, stateAt - codeAt - 5);
            break;
        case kOtherState:
            // Swaps the last character for 'B' if it was 'A' and for 'A' otherwise, so the
            // returned state always differs from the expected one.
            target[target.size() - 1] = target.back() == 'A' ? 'B' : 'A';
            break;
        case kNoState:
            // Truncates at "&state=", dropping the state and everything after it while keeping the
            // code.
            target.resize(stateAt);
            break;
        }
        // The authenticator receives a freshly allocated wide copy through code.
        return WideStrDup(Wide(target).c_str(), code);
    }

    // Fits the sign-in callback signature taken by Init and SetSignInCallbacks. It records prompt,
    // hint and authorisation flag, and ignores the unnamed arguments.
    static HRESULT Run(const WCHAR* authorizeUrl, const WCHAR* promptText,
                       const WCHAR* expectedState, const WCHAR* agent, uint32_t, uint32_t hintValue,
                       BOOL isAuthorised, WCHAR** code, uint32_t*) {
        prompt = promptText != nullptr ? promptText : L"<null>";
        hint = hintValue;
        authorised = isAuthorised;
        return Follow(authorizeUrl, expectedState, agent, code);
    }
    // The share sign-in variant, installed through SetShareSignInCallback; it also records the
    // invitation link.
    static HRESULT RunShare(const WCHAR* invitationLink, const WCHAR* authorizeUrl,
                            const WCHAR* promptText, const WCHAR* expectedState, const WCHAR* agent,
                            BOOL, WCHAR** code, uint32_t) {
        link = invitationLink != nullptr ? invitationLink : L"<null>";
        prompt = promptText != nullptr ? promptText : L"<null>";
        return Follow(authorizeUrl, expectedState, agent, code);
    }
};
SignInStub::Mode SignInStub::mode = SignInStub::kRedirect;
int SignInStub::calls = 0;
std::wstring SignInStub::url, SignInStub::state, SignInStub::prompt, SignInStub::link;
uint32_t SignInStub::hint = 0;
BOOL SignInStub::authorised = FALSE;

// Each value holds spaces, '&', '=', '#' or '@', so any step that joins them into a query or form
// without encoding would split or cut them.
constexpr WCHAR kRedirectUri[] = L"https://app.example/cb?tenant=a b";
constexpr WCHAR kClientId[] = L"client 1";
constexpr WCHAR kClientSecret[] = L"s&e=cret #1";
constexpr WCHAR kLoginHint[] = L"ann smith&x=y#z@example.com";

using Recorded = vyntest::RecordedRequest;

class OAuth2Service : public vyntest::WebAuthFixture {
protected:
    // One server for the whole suite (certificates and python start once);
    // each test starts from an empty record and a fresh server state.
    static void SetUpTestSuite() {
        // Qt HTTP needs an application object; one is created only if none exists and is never
        // deleted. argc and argv are static because QCoreApplication keeps referring to them for
        // its whole lifetime.
        if (QCoreApplication::instance() == nullptr) {
            static int argc = 1;
            static char name[] = "net_webauth_test";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
        // The server script gets the work directory: it reads scenario.json from there and appends
        // each request it receives to requests.jsonl.
        work_ = new vyntest::TempDir;
        server_ = new vyntest::HttpsServer;
        // why_ holds the start error text; empty means the server runs. SetUp checks it per test
        // instead of failing the whole suite here.
        why_ =
            server_->Start(vyntest::SourceDir() + "/tests/net/oauth2_service.py", {work_->path()});
    }
    static void TearDownTestSuite() {
        // The server goes before the directory it writes into.
        delete server_;
        delete work_;
        server_ = nullptr;
        work_ = nullptr;
    }

    // The order matters. Trust must be installed before any HTTPS call, and the scenario is reset
    // before /reset. The record is deleted after the /reset GET so that the GET itself does not
    // show up in a test's Requests().
    void SetUp() override {
        WebAuthFixture::SetUp();
        SignInStub::Reset();
        // When the server reports a missing tool the test is skipped, not failed.
        if (server_->toolMissing())
            GTEST_SKIP() << why_;
        ASSERT_EQ(why_, "");
        trust_ = std::make_unique<vyntest::ScopedQtHttpTrust>(server_->caFile());
        ASSERT_TRUE(trust_->ok());
        base_ = Wide(server_->baseUrl());
        Scenario("{}");
        ComRef<iVQHttpRequest> request;
        ASSERT_EQ(CreateHttpRequest(request.out()), S_OK);
        ASSERT_EQ(request->Get((base_ + L"/reset").c_str(), nullptr, nullptr), S_OK);
        std::remove(work_->file("requests.jsonl").c_str());
    }
    void TearDown() override {
        // Clears the process-wide callbacks a test may install, so they cannot sign in for the
        // next test.
        ResetSignInCallbacks();
        trust_.reset();
        WebAuthFixture::TearDown();
    }

    // Rewrites the answers the server gives from the next request on; "{}" means its default
    // behaviour.
    void Scenario(const std::string& json) { work_->write("scenario.json", json); }

    // Every request the server recorded since the record file was last removed, in arrival order.
    std::vector<Recorded> Requests() {
        return vyntest::ReadRecordedRequests(work_->file("requests.jsonl"));
    }
    std::vector<Recorded> TokenRequests() {
        std::vector<Recorded> list;
        for (auto& r : Requests())
            if (r.Text(L"path") == "/token")
                list.push_back(std::move(r));
        return list;
    }

    // share chooses the share authenticator and passes no sign-in callback, so that one needs
    // SetShareSignInCallback before it can sign in. EXPECT rather than ASSERT lets the helper
    // return a value. The hint 5 comes back as SignInStub::hint.
    ComRef<iVQWebAuthOAuth2> Make(bool share = false) {
        ComRef<iVQWebAuthOAuth2> auth;
        EXPECT_EQ(share ? CreateWebAuthMSShare(auth.out()) : CreateWebAuthOAuth2(auth.out()), S_OK);
        EXPECT_EQ(auth->Init(base_.c_str(), kRedirectUri, kClientId, kClientSecret, nullptr,
                             nullptr, 0, nullptr, nullptr, L"https://graph.example/v1", TRUE,
                             share ? nullptr : &SignInStub::Run),
                  S_OK);
        EXPECT_EQ(auth->SetSignInHints(kLoginHint, L"Work", nullptr, nullptr, 5), S_OK);
        return auth;
    }
    // An authenticator that signed in once and holds AT-n and RT-n.
    ComRef<iVQWebAuthOAuth2> SignedIn() {
        auto auth = Make();
        EXPECT_EQ(auth->Authenticate(), S_OK);
        return auth;
    }

    // A GET of the resource with the authenticator's header; the HTTP status.
    uint32_t GetResource(iVQWebAuth* auth, HRESULT* authorized = nullptr) {
        // Returns 0 without sending anything when AuthorizeRequest fails; the caller reads that
        // HRESULT through authorized.
        ComRef<iVQHttpRequest> request;
        EXPECT_EQ(CreateHttpRequest(request.out()), S_OK);
        const std::wstring url = base_ + L"/resource";
        const HRESULT hr = auth->AuthorizeRequest(request.get(), url.c_str());
        if (authorized != nullptr)
            *authorized = hr;
        if (FAILED(hr))
            return 0;
        EXPECT_EQ(request->Get(url.c_str(), nullptr, nullptr), S_OK);
        uint32_t status = 0;
        request->GetStatus(&status, nullptr);
        return status;
    }

    // Both tokens go through Counted, so each is wiped after copying and a missing one reads
    // "<null>".
    std::string AccessToken(iVQWebAuthOAuth2* auth, uint64_t* expiry = nullptr,
                            std::string* refresh = nullptr) {
        CountedString access = nullptr, refreshToken = nullptr;
        EXPECT_EQ(auth->GetTokens(&access, expiry, &refreshToken), S_OK);
        const std::string r = Counted(refreshToken);
        if (refresh != nullptr)
            *refresh = r;
        return Counted(access);
    }

    static vyntest::TempDir* work_;
    static vyntest::HttpsServer* server_;
    static std::string why_;
    // Per-test Qt HTTP factory; trust_ is separate so a test can reset it and meet an untrusted
    // server.
    vyntest::ScopedQtHttpFactory factory_;
    std::unique_ptr<vyntest::ScopedQtHttpTrust> trust_;
    std::wstring base_;
};

vyntest::TempDir* OAuth2Service::work_ = nullptr;
vyntest::HttpsServer* OAuth2Service::server_ = nullptr;
std::string OAuth2Service::why_;

// The parameter names of a query in the order they appear.
std::vector<std::string> Names(const std::string& query) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start < query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        names.push_back(query.substr(start, query.find('=', start) - start));
        start = end + 1;
    }
    return names;
}

TEST_F(OAuth2Service, SignInWithPkceSavesTheTokensAndServesRequests) {
    vyntest::ScopedEnv env;
    // The French locale makes kOAuth2FlagLanguageHint add the lc parameter checked below.
    env.Set("LC_ALL", "fr_FR.UTF-8");
    auto auth = Make();
    // These flags are what add lc, response_mode and scope to the authorize query.
    ASSERT_EQ(
        auth->SetFlags(kOAuth2FlagLanguageHint | kOAuth2FlagResponseQuery | kOAuth2FlagSendScope),
        S_OK);
    ASSERT_EQ(auth->Authenticate(), S_OK);
    EXPECT_EQ(SignInStub::calls, 1);
    EXPECT_EQ(SignInStub::hint, 5u);
    EXPECT_TRUE(SignInStub::authorised);
    EXPECT_FALSE(SignInStub::prompt.empty());

    auto requests = Requests();
    // Only two requests: the stub caught the /authorize redirect without following it, and the
    // code was then exchanged at /token.
    ASSERT_EQ(requests.size(), 2u);
    Recorded& authorize = requests[0];
    EXPECT_EQ(authorize.Text(L"path"), "/authorize");
    // The exact order of the authorize parameters, not just their presence.
    EXPECT_EQ(Names(authorize.Text(L"raw_query")),
              (std::vector<std::string>{"response_type", "redirect_uri", "client_id", "login_hint",
                                        "scope", "lc", "response_mode", "state", "code_challenge",
                                        "code_challenge_method"}));
    // Every value arrives whole, however many separators it holds.
    EXPECT_EQ(authorize.Param(L"query", L"login_hint"), Narrow(kLoginHint));
    EXPECT_EQ(authorize.Param(L"query", L"redirect_uri"), Narrow(kRedirectUri));
    EXPECT_EQ(authorize.Param(L"query", L"client_id"), Narrow(kClientId));
    EXPECT_EQ(authorize.Param(L"query", L"scope"), Narrow(kOAuth2DefaultScope));
    // The value expected for the French locale set above.
    EXPECT_EQ(authorize.Param(L"query", L"lc"), "1036");
    EXPECT_EQ(authorize.Param(L"query", L"response_mode"), "query");
    EXPECT_EQ(authorize.Param(L"query", L"code_challenge_method"), "S256");
    // A base64url SHA-256 digest without padding is 43 characters, as S256 gives.
    EXPECT_EQ(authorize.Param(L"query", L"code_challenge").size(), 43u);
    EXPECT_EQ(authorize.Param(L"query", L"state"), Narrow(SignInStub::state));
    EXPECT_EQ(SignInStub::state.size(), 128u);

    // The server accepted the verifier against the challenge (hashlib).
    Recorded& token = requests[1];
    EXPECT_EQ(token.Text(L"method"), "POST");
    EXPECT_EQ(token.Header(L"content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(token.Param(L"form", L"grant_type"), "authorization_code");
    // The first code the freshly reset server hands out.
    EXPECT_EQ(token.Param(L"form", L"code"), "code-1");
    EXPECT_EQ(token.Param(L"form", L"client_secret"), Narrow(kClientSecret));
    EXPECT_EQ(token.Param(L"form", L"redirect_uri"), Narrow(kRedirectUri));
    EXPECT_EQ(token.Param(L"form", L"code_verifier").size(), 128u);
    uint64_t expiry = 0;
    std::string refresh;
    EXPECT_EQ(AccessToken(auth.get(), &expiry, &refresh), "Bearer AT-1");
    // Expiry is in milliseconds on the fixture clock: now plus 3600 seconds, which is 3600000 ms.
    EXPECT_EQ(expiry, now + 3600 * 1000);
    EXPECT_EQ(refresh, "RT-1");
    EXPECT_EQ(GetResource(auth.get()), 200u);

    // The saved connection, as the hive file holds it.
    GUID guid = {};
    ASSERT_EQ(auth->GetConnectionGuid(&guid), S_OK);
    auto values = HiveValues(guid);
    EXPECT_EQ(values["AuthType"], std::make_pair(std::string("regqword"), std::string("2")));
    EXPECT_EQ(values["AuthServerUrl"].second, Narrow(base_));
    EXPECT_EQ(values["AuthRedirectUri"].second, Narrow(kRedirectUri));
    EXPECT_EQ(values["ServerUrl"].second, "https://graph.example/v1");
    EXPECT_EQ(values["SaveAccess"], std::make_pair(std::string("regdword"), std::string("1")));
    EXPECT_EQ(values["TokenScope"].second, Narrow(kOAuth2DefaultScope));
    EXPECT_EQ(values["TokenExpiresIn"].second, std::to_string(expiry));
    EXPECT_EQ(values["Login"].second, Narrow(kLoginHint));
    for (const char* name : {"TokenAccess", "TokenRefresh"}) {
        EXPECT_EQ(values[name].first, "regbinary");
        EXPECT_EQ(values[name].second.rfind("5f767132", 0), 0u) << name; // "_vq2"
    }
    // Client id and secret are not saved, which is why a rebuilt authenticator needs InitClient
    // before it can sign in.
    EXPECT_EQ(values.count("ClientId") + values.count("ClientSecret"), 0u);
    // The hive file is readable and writable by its owner only.
    EXPECT_EQ(HiveMode(), 0600u);

    // Rebuilt from the connection, it uses the saved tokens without signing in.
    ComRef<iVQWebAuth> loaded;
    ASSERT_EQ(CreateWebAuthForConnection(guid, loaded.out()), S_OK);
    ComRef<iVQWebAuthOAuth2> again;
    ASSERT_EQ(loaded->QueryInterface(IID_iVQWebAuthOAuth2, reinterpret_cast<void**>(again.out())),
              S_OK);
    EXPECT_EQ(again->Authenticate(), E_NOT_INITIALIZED); // no client yet
    ASSERT_EQ(again->InitClient(kClientId, kClientSecret, nullptr, FALSE), S_OK);
    // A second InitClient is refused even with different arguments.
    EXPECT_EQ(again->InitClient(kClientId, nullptr, nullptr, FALSE), E_ALREADY_INITIALIZED);
    EXPECT_EQ(AccessToken(again.get()), "Bearer AT-1");
    EXPECT_EQ(GetResource(again.get()), 200u);
    // Still one sign-in: the rebuilt authenticator used the saved AT-1.
    EXPECT_EQ(SignInStub::calls, 1);
}

TEST_F(OAuth2Service, ExpiredTokensAreRefreshedOrSignedInAgain) {
    const struct {
        const char* what;
        std::string refresh;    // the server's answer to the refresh
        const WCHAR* noUiCodes; // the reserved NoUIAuthenticationOnError
        HRESULT expected;
        int signIns;
        const char* token; // after the request
    } cases[] = {
        {"refreshed", "\"ok\"", nullptr, S_OK, 1, "Bearer AT-2"},
        {"refresh refused", R"([400, "{\"error\":\"invalid_grant\",\"error_codes\":[70008]}"])",
         nullptr, S_OK, 2, "Bearer AT-2"},
        {"unauthorised", R"([401, "{\"error\":\"invalid_client\"}"])", nullptr,
         static_cast<HRESULT>(0x80770401), 1, "Bearer AT-1"},
        {"service down", R"([503, "down"])", nullptr, static_cast<HRESULT>(0x80770503), 1,
         "Bearer AT-1"},
        {"listed service code",
         R"([400, "{\"error\":\"interaction_required\",\"error_codes\":[50076]}"])", L"50076",
         static_cast<HRESULT>(0x8075C39C), 1, "Bearer AT-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scenario("{}");
        SignInStub::Reset();
        // Clears a reserved setting left by an earlier case, so only the listed-code case has one.
        settings_.Clear();
        if (c.noUiCodes != nullptr) {
            ASSERT_EQ(settings_.SetReserved(kReservedNoUIAuthenticationOnError, c.noUiCodes), S_OK);
        }
        auto auth = SignedIn();
        std::string refreshBefore;
        const std::string before = AccessToken(auth.get(), nullptr, &refreshBefore);
        // Set after sign-in, so only the refresh is affected and sign-in itself got the default
        // answers.
        Scenario("{\"refresh\": " + c.refresh + "}");
        // Advancing by exactly the lifetime is enough to count as expired and force a refresh
        // before the request.
        now += 3600 * 1000; // expired
        HRESULT hr = S_OK;
        const uint32_t status = GetResource(auth.get(), &hr);
        EXPECT_EQ(hr, c.expected);
        // Status 0 means GetResource sent nothing because authorisation failed.
        EXPECT_EQ(status, SUCCEEDED(c.expected) ? 200u : 0u);
        EXPECT_EQ(SignInStub::calls, c.signIns);
        // The refresh went out with the refresh token held.
        auto tokens = TokenRequests();
        // tokens[0] is the sign-in code exchange and tokens[1] the refresh; a second sign-in adds
        // a third.
        ASSERT_GE(tokens.size(), 2u);
        EXPECT_EQ(tokens[1].Param(L"form", L"grant_type"), "refresh_token");
        EXPECT_EQ(tokens[1].Param(L"form", L"refresh_token"), refreshBefore);
        // Serial numbers go on across cases: compare with the token before.
        const std::string after = AccessToken(auth.get());
        if (std::string(c.token) == "Bearer AT-1") {
            EXPECT_EQ(after, before);
        } else {
            EXPECT_NE(after, before);
        }
        // The server state is not reset between cases, only the record, so each case sees its own
        // token requests.
        std::remove(work_->file("requests.jsonl").c_str());
    }
}

TEST_F(OAuth2Service, ErrorAnswersOfTheResourceServer) {
    const struct {
        const char* what;
        std::string error; // /resource's answer to a wrong token
        BOOL isAuthError;
        BOOL retry;
        int signIns;
    } cases[] = {
        {"expired: refresh", R"([401, "{\"error_description\":\"expired\"}"])", TRUE, TRUE, 1},
        {"described, not 401", R"([403, "{\"error_description\":\"no\"}"])", TRUE, FALSE, 1},
        {"invalid grant: sign in", R"([400, "{\"error\":\"INVALID_GRANT\"}"])", TRUE, TRUE, 2},
        {"other error", R"([400, "{\"error\":\"access_denied\"}"])", TRUE, FALSE, 1},
        {"not json", R"([500, "oops"])", FALSE, FALSE, 1},
        {"empty", R"([500, ""])", FALSE, FALSE, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scenario("{}");
        SignInStub::Reset();
        auto auth = SignedIn();
        Scenario("{\"resource_error\": " + c.error + "}");
        ComRef<iVQHttpRequest> request;
        ASSERT_EQ(CreateHttpRequest(request.out()), S_OK);
        // A stale token makes /resource answer with the scenario's error, which HandleTokenError
        // then classifies.
        ASSERT_EQ(request->SetHeader(L"Authorization", L"Bearer stale"), S_OK);
        const std::wstring url = base_ + L"/resource";
        ASSERT_EQ(request->Get(url.c_str(), nullptr, nullptr), S_OK);
        // Both outputs start opposite to the expected values, so the checks prove HandleTokenError
        // wrote each one.
        BOOL isAuthError = !c.isAuthError, retry = !c.retry;
        ASSERT_EQ(auth->HandleTokenError(request.get(), &isAuthError, &retry), S_OK);
        EXPECT_EQ(isAuthError, c.isAuthError);
        EXPECT_EQ(retry, c.retry);
        EXPECT_EQ(SignInStub::calls, c.signIns);
        if (c.retry) {
            // After a retry verdict the authenticator holds a usable token again, refreshed or
            // from a new sign-in.
            EXPECT_EQ(GetResource(auth.get()), 200u);
        }
    }
    ComRef<iVQWebAuthOAuth2> empty;
    ASSERT_EQ(CreateWebAuthOAuth2(empty.out()), S_OK);
    BOOL a = FALSE, r = FALSE;
    // An authenticator never given Init is refused before the request is looked at, even a null
    // one.
    EXPECT_EQ(empty->HandleTokenError(nullptr, &a, &r), E_NOT_INITIALIZED);
}

TEST_F(OAuth2Service, TokenAnswersAreCheckedWholeBeforeAnythingIsKept) {
    const struct {
        const char* what;
        const char* body;
        HRESULT expected;
        const char* token;
        int64_t lifetimeMs; // -1: expiry 0
    } cases[] = {
        {"not JSON", "<html>sign in</html>", E_INVALID_DATA, "<null>", -1},
        {"no access token", R"({"token_type":"bearer","refresh_token":"R"})", E_FAIL, "<null>", -1},
        {"empty access token", R"({"access_token":""})", E_FAIL, "<null>", -1},
        {"negative lifetime", R"({"access_token":"A","expires_in":-5})", E_INVALID_DATA, "<null>",
         -1},
        {"unreadable lifetime", R"({"access_token":"A","expires_in":"soon"})", E_INVALID_DATA,
         "<null>", -1},
        {"negative lifetime text", R"({"access_token":"A","expires_in":"-5"})", E_INVALID_DATA,
         "<null>", -1},
        {"lifetime as text", R"({"token_type":"bearer","access_token":"A.b","expires_in":"3600"})",
         S_OK, "Bearer A.b", 3600000},
        {"hexadecimal lifetime", R"({"access_token":"B","expires_in":"0x10"})", S_OK, "B", 16000},
        {"other type, no lifetime", R"({"token_type":"mac","access_token":"C"})", S_OK, "mac C",
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string body;
        // Escapes quotes and backslashes so the body fits inside a JSON string: {"a":1} becomes
        // {\"a\":1}.
        for (const char* p = c.body; *p != 0; ++p) {
            if (*p == '"' || *p == '\\')
                body += '\\';
            body += *p;
        }
        Scenario("{\"token_body\": \"" + body + "\"}");
        auto auth = Make();
        EXPECT_EQ(auth->Authenticate(), c.expected);
        // Starts at 99 so the check shows GetTokens writes 0 when no lifetime was kept.
        uint64_t expiry = 99;
        std::string refresh;
        EXPECT_EQ(AccessToken(auth.get(), &expiry, &refresh), c.token);
        EXPECT_EQ(expiry, c.lifetimeMs < 0 ? 0 : now + c.lifetimeMs);
        // A rejected answer must leave no refresh token and no saved connection, so the GUID stays
        // zero-initialised.
        if (FAILED(c.expected)) {
            EXPECT_EQ(refresh, "<null>");
            GUID guid = {};
            auth->GetConnectionGuid(&guid);
            EXPECT_EQ(GuidText(guid), GuidText(GUID{}));
        }
    }
    GUID* list = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(ListWebAuthConnections(&list, &count), S_OK);
    // The caller owns the list and releases it with free.
    free(list);
    EXPECT_EQ(count, 4u); // "StopAskSession" and the three good answers
}

TEST_F(OAuth2Service, TheStateIsCheckedAndTheUserCanStopBeingAsked) {
    const struct {
        const char* what;
        SignInStub::Mode mode;
        HRESULT expected;
        size_t tokenRequests;
    } cases[] = {
        {"redirect", SignInStub::kRedirect, S_OK, 1},
        {"bare code", SignInStub::kBareCode, S_OK, 1},
        {"another state", SignInStub::kOtherState, E_DENIED, 0},
        {"no state", SignInStub::kNoState, E_DENIED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(work_->file("requests.jsonl").c_str());
        SignInStub::Reset();
        SignInStub::mode = c.mode;
        auto auth = Make();
        EXPECT_EQ(auth->Authenticate(), c.expected);
        // The stub runs once in every case; the state is checked only after it returns.
        EXPECT_EQ(SignInStub::calls, 1);
        // With a wrong or missing state the code is never exchanged: no /token request goes out.
        EXPECT_EQ(TokenRequests().size(), c.tokenRequests);
    }

    // Without a callback of its own the process-wide hooks sign in; without
    // them nobody can.
    SignInStub::Reset();
    ComRef<iVQWebAuthOAuth2> hooked;
    ASSERT_EQ(CreateWebAuthOAuth2(hooked.out()), S_OK);
    ASSERT_EQ(hooked->Init(base_.c_str(), kRedirectUri, kClientId, nullptr, nullptr, nullptr, 0,
                           nullptr, nullptr, nullptr, FALSE, nullptr),
              S_OK);
    // No own callback and no process-wide hook yet, so sign-in cannot start.
    EXPECT_EQ(hooked->Authenticate(), E_NOT_INITIALIZED);
    // Process-wide hooks are used only by authenticators without a callback of their own; TearDown
    // clears them.
    SetSignInCallbacks(&SignInStub::Run, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(hooked->Authenticate(), S_OK);
    EXPECT_EQ(SignInStub::calls, 1);

    // The user asked not to be asked again in this session.
    ASSERT_EQ(StopSignInAskForSession(base_.c_str()), S_OK);
    auto stopped = Make();
    // Cancelled before the callback runs, as the unchanged call count shows.
    EXPECT_EQ(stopped->Authenticate(), E_CANCEL);
    EXPECT_EQ(SignInStub::calls, 1);
    // Moving the fixture's boot value ends the session in which asking was stopped, so the stub is
    // called again.
    boot += 1000; // the next boot
    EXPECT_EQ(stopped->Authenticate(), S_OK);
    EXPECT_EQ(SignInStub::calls, 2);
}

TEST_F(OAuth2Service, RequestsThatCarryTheirAuthorisationAndUntrustedServers) {
    auto auth = SignedIn();
    ComRef<iVQHttpRequest> request;
    ASSERT_EQ(CreateHttpRequest(request.out()), S_OK);
    const std::wstring url = base_ + L"/echo?x=1&tempauth=abc";
    // A URL carrying tempauth already authorises itself: AuthorizeRequest returns 1 and adds no
    // Authorization header, as the echo shows.
    EXPECT_EQ(auth->AuthorizeRequest(request.get(), url.c_str()), 1);
    ASSERT_EQ(request->Get(url.c_str(), nullptr, nullptr), S_OK);
    EXPECT_EQ(Requests().back().Header(L"authorization"), "<absent>");

    // An external token goes in the header of its choice, as saved.
    ComRef<iVQWebAuthExternalToken> token;
    ASSERT_EQ(CreateWebAuthExternalToken(token.out()), S_OK);
    // The header name and value come back unchanged after Save and reload.
    ASSERT_EQ(token->Init(nullptr, L"X-Api-Token", L"tok-3n.x"), S_OK);
    ASSERT_EQ(token->Save(), S_OK);
    GUID guid = {};
    token->GetConnectionGuid(&guid);
    ComRef<iVQWebAuth> loaded;
    ASSERT_EQ(CreateWebAuthForConnection(guid, loaded.out()), S_OK);
    ComRef<iVQHttpRequest> tokenRequest;
    ASSERT_EQ(CreateHttpRequest(tokenRequest.out()), S_OK);
    const std::wstring echo = base_ + L"/echo";
    ASSERT_EQ(loaded->AuthorizeRequest(tokenRequest.get(), echo.c_str()), S_OK);
    ASSERT_EQ(tokenRequest->Get(echo.c_str(), nullptr, nullptr), S_OK);
    EXPECT_EQ(Requests().back().Header(L"x-api-token"), "tok-3n.x");
    // The external token also leaves tempauth URLs alone.
    EXPECT_EQ(loaded->AuthorizeRequest(tokenRequest.get(), url.c_str()), 1);

    // Certificates are verified: a server the host does not trust is refused.
    trust_.reset();
    auto untrusted = Make();
    EXPECT_EQ(untrusted->Authenticate(), E_VQ_UNKNOWN_NETWORK_ERROR);
}

// A saved external token whose sealed value was relabelled as old, once the
// key file is gone: the connection has no token, and the request it was to
// authorise goes out without one rather than with the old form's garbage. The
// next seal makes a new key, and its migration leaves the value as it is.
TEST_F(OAuth2Service, ARefusedExternalTokenIsNeverSent) {
    ComRef<iVQWebAuthExternalToken> token;
    ASSERT_EQ(CreateWebAuthExternalToken(token.out()), S_OK);
    ASSERT_EQ(token->Init(L"label", L"Authorization", L"Bearer EXT-1"), S_OK);
    ASSERT_EQ(token->Save(), S_OK);
    GUID guid = {};
    ASSERT_EQ(token->GetConnectionGuid(&guid), S_OK);
    RegKeyHandle key = 0;
    ASSERT_EQ(OpenWebAuthKey(guid, &key), S_OK);
    void* data = nullptr;
    DWORD type = 0, size = 0;
    // Reads the sealed bytes as stored, which start with the "_vq2" prefix.
    ASSERT_EQ(RegValueGetBinary(&key, L"TokenAccess", &type, &data, &size), S_OK);
    std::string relabelled(static_cast<const char*>(data), size);
    free(data);
    ASSERT_EQ(relabelled.substr(0, 4), "_vq2");
    // Changes the fourth prefix byte, turning "_vq2" into "_vq_" while the rest stays as sealed.
    relabelled[3] = '_';
    ASSERT_EQ(RegValueSetBinary(&key, L"TokenAccess", relabelled.data(), size), S_OK);
    RegKeyClose(&key);
    // Removing the key file leaves nothing to unseal the value with.
    ASSERT_EQ(unlink((hives_.home() + "/.tolva/credential.key").c_str()), 0);

    const std::wstring echo = base_ + L"/echo";
    // The second pass runs after the first pass's Save created a new key, and the outcome must not
    // change.
    for (const char* when : {"after the key file went", "after the next seal made a new key"}) {
        SCOPED_TRACE(when);
        ComRef<iVQWebAuth> loaded;
        ASSERT_EQ(CreateWebAuthForConnection(guid, loaded.out()), S_OK);
        ComRef<iVQHttpRequest> request;
        ASSERT_EQ(CreateHttpRequest(request.out()), S_OK);
        // The token cannot be read, so the request is refused and goes out with no Authorization
        // header.
        EXPECT_EQ(loaded->AuthorizeRequest(request.get(), echo.c_str()), E_NOT_INITIALIZED);
        ASSERT_EQ(request->Get(echo.c_str(), nullptr, nullptr), S_OK);
        EXPECT_EQ(Requests().back().Header(L"authorization"), "<absent>");

        // Something else sealed: a new key, and no migration of the value.
        ComRef<iVQWebAuthExternalToken> other;
        ASSERT_EQ(CreateWebAuthExternalToken(other.out()), S_OK);
        ASSERT_EQ(other->Init(L"other", L"X-Other", L"other-token"), S_OK);
        ASSERT_EQ(other->Save(), S_OK);
        ASSERT_EQ(OpenWebAuthKey(guid, &key), S_OK);
        ASSERT_EQ(RegValueGetBinary(&key, L"TokenAccess", &type, &data, &size), S_OK);
        RegKeyClose(&key);
        // Byte for byte the relabelled value, so the new key's migration did not rewrite it.
        EXPECT_EQ(std::string(static_cast<const char*>(data), size), relabelled);
        free(data);
    }
}

TEST_F(OAuth2Service, TheShareAuthenticatorSavesItsLinkAndType) {
    auto share = Make(true);
    ComRef<iVQWebAuthMSShare> extra;
    ASSERT_EQ(share->QueryInterface(IID_iVQWebAuthMSShare, reinterpret_cast<void**>(extra.out())),
              S_OK);
    // Make(true) passed no callback and no share hook is set.
    EXPECT_EQ(share->Authenticate(), E_NOT_INITIALIZED); // no share callback or hook
    ASSERT_EQ(extra->SetInvitationLink(L"https://share.example/s/abc?e=1"), S_OK);
    ASSERT_EQ(extra->SetShareSignInCallback(&SignInStub::RunShare), S_OK);
    ASSERT_EQ(share->Authenticate(), S_OK);
    EXPECT_EQ(SignInStub::link, L"https://share.example/s/abc?e=1");
    EXPECT_EQ(AccessToken(share.get()), "Bearer AT-1");

    GUID guid = {};
    ASSERT_EQ(share->GetConnectionGuid(&guid), S_OK);
    auto values = HiveValues(guid);
    // The share type is saved as 4, next to the invitation link.
    EXPECT_EQ(values["AuthType"].second, "4");
    EXPECT_EQ(values["InvitationLink"].second, "https://share.example/s/abc?e=1");

    ComRef<iVQWebAuth> loaded;
    ASSERT_EQ(CreateWebAuthForConnection(guid, loaded.out()), S_OK);
    uint32_t type = 0;
    ASSERT_EQ(loaded->GetType(&type), S_OK);
    EXPECT_EQ(type, 4u);
    ComRef<iVQWebAuthMSShare> loadedShare;
    // The rebuilt connection is again a share authenticator, not a plain OAuth2 one.
    EXPECT_EQ(
        loaded->QueryInterface(IID_iVQWebAuthMSShare, reinterpret_cast<void**>(loadedShare.out())),
        S_OK);
}

} // namespace
