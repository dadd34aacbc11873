/*
 * Runs the cloud tests against a mock HTTPS service: one server per test program, started once in
 * SetUpTestSuite from the python script with the suite's work directory, certificate and key, and
 * reporting a second port through a file. SetUp resets each test: it points the web-auth clocks at
 * g_nowMs, clears the sign-in counter and flag, rewrites scenario.json, installs trust in the
 * server's CA, calls the mock's /reset and drops the request record. SetNow, Plan and Answer each
 * change one in-memory map and rewrite the whole scenario file at once. The mock's recorded
 * requests are read back from requests.jsonl and split by each record's "server" field.
 */
#include "tests/cloud/cloud_world.h"

#include <QCoreApplication>

#include <cstdio>
#include <fstream>

#include "net/httprequest.h"
#include "net/webauth.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/support/text.h"

namespace vyntest {
namespace {

// The clock the client reads (milliseconds since 1970).
uint64_t g_nowMs = 0;
// The client's wall clock for web auth, moved only by SetNow.
uint64_t NowMs() {
    return g_nowMs;
}
// Always reports the same boot value, so only NowMs changes when a test moves time.
HRESULT BootMs(uint64_t* milliseconds) {
    *milliseconds = 1790000000000ULL;
    return S_OK;
}

// Both reset in SetUp, so counts and failures never leak between tests.
int g_signIns = 0;
bool g_failSignIn = false;

constexpr WCHAR kRedirectUri[] = L"https://app.example/signed-in";
constexpr WCHAR kClientId[] = L"vyn cloud tests";

// Hands back the redirect of the mock's /authorize, whose state the
// authenticator checks itself.
HRESULT SignIn(const WCHAR* authorizeUrl, const WCHAR*, const WCHAR*, const WCHAR* agent, uint32_t,
               uint32_t, BOOL, WCHAR** code, uint32_t*) {
    // Counted before the failure check, so a refused sign-in still shows in SignInCalls().
    ++g_signIns;
    if (g_failSignIn)
        return E_CANCEL;
    std::string target;
    // The whole redirect target URL, not just a code, goes back to the authenticator as a newly
    // duplicated wide string.
    const HRESULT hr = CatchAuthorizeRedirect(authorizeUrl, agent, &target);
    if (FAILED(hr))
        return hr;
    return WideStrDup(Wide(target).c_str(), code);
}

// A JSON string literal of plain ASCII text.
std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Only quote, backslash and newline are escaped; for example a"b becomes "a\"b".
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

} // namespace

// Shared by every test of the program; why_ stays empty while the server started and reported its
// second port.
TempDir* CloudWorld::work_ = nullptr;
HttpsServer* CloudWorld::server_ = nullptr;
std::string CloudWorld::why_;
int CloudWorld::otherPort_ = 0;

void CloudWorld::SetUpTestSuite() {
    // QCoreApplication keeps argc and argv, so they are statics that outlive it.
    if (QCoreApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "cloud_test";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
    work_ = new TempDir;
    server_ = new HttpsServer;
    // Start returns an empty string on success, otherwise the reason the tests cannot run.
    why_ = server_->Start(SourceDir() + "/tests/cloud/cloud_service.py",
                          {work_->path(), server_->certificateFile(), server_->keyFile()});
    if (why_.empty()) {
        // A missing or unreadable file leaves otherPort_ at 0, which then becomes the failure
        // reason.
        std::ifstream in(work_->file("other_port"));
        in >> otherPort_;
        if (otherPort_ <= 0)
            why_ = "the mock reported no second port";
    }
}

// The server goes before the directory it was given.
void CloudWorld::TearDownTestSuite() {
    delete server_;
    delete work_;
    server_ = nullptr;
    work_ = nullptr;
}

void CloudWorld::SetUp() {
    ASSERT_TRUE(hives_.ok());
    // Checked before the why_ assertion, so a missing tool skips the test instead of failing it.
    if (server_->toolMissing())
        GTEST_SKIP() << why_;
    ASSERT_EQ(why_, "");
    const WebAuthClocksForTesting clocks = {&NowMs, &BootMs};
    SetWebAuthClocksForTesting(&clocks);
    g_signIns = 0;
    g_failSignIn = false;
    // plan_ and answers_ are fresh per test, so this writes a scenario holding only "now".
    SetNow(kStartSeconds);
    trust_ = std::make_unique<ScopedQtHttpTrust>(server_->caFile());
    ASSERT_TRUE(trust_->ok());
    ComRef<iVQHttpRequest> request;
    ASSERT_EQ(CreateHttpRequest(request.out()), S_OK);
    // Must follow the trust setup; it resets the mock's identity state through a request of its
    // own.
    ASSERT_EQ(request->Get((SiteOrigin() + L"/reset").c_str(), nullptr, nullptr), S_OK);
    // Drops the /reset call itself from the record.
    ForgetRequests();
}

void CloudWorld::TearDown() {
    trust_.reset();
    SetWebAuthClocksForTesting(nullptr);
    // Keeps the next test's mock from seeing this test's scenario before its own SetUp rewrites
    // it.
    if (work_ != nullptr)
        std::remove(work_->file("scenario.json").c_str());
}

std::wstring CloudWorld::SiteOrigin() {
    return Wide(server_->baseUrl());
}

std::wstring CloudWorld::OtherOrigin() {
    return L"https://127.0.0.1:" + std::to_wstring(otherPort_);
}

// For example SetNow(1800000060) sets g_nowMs to 1800000060000 and the plan member "now" to
// 1800000060.
void CloudWorld::SetNow(uint64_t seconds) {
    nowSeconds_ = seconds;
    g_nowMs = seconds * 1000;
    plan_["now"] = std::to_string(seconds);
    WriteScenario();
}

void CloudWorld::Plan(const std::string& key, const std::string& json) {
    // json is inserted as raw JSON text, unquoted.
    plan_[key] = json;
    WriteScenario();
}

void CloudWorld::Answer(const std::string& method, const std::string& path, int status,
                        const std::string& body,
                        const std::map<std::string, std::string>& headers) {
    std::string h = "{";
    for (const auto& header : headers)
        h += (h.size() > 1 ? "," : "") + Quote(header.first) + ":" + Quote(header.second);
    // Keyed by "METHOD path"; status 404, body x and no headers give [404,"x",{}].
    answers_[method + " " + path] =
        "[" + std::to_string(status) + "," + Quote(body) + "," + h + "}]";
    WriteScenario();
}

// The plan members plus an "answers" object; with only "now" set to 1800000000 the file reads
// {"now":1800000000,"answers":{}}.
void CloudWorld::WriteScenario() {
    std::string json = "{";
    for (const auto& member : plan_)
        json += (json.size() > 1 ? "," : "") + Quote(member.first) + ":" + member.second;
    std::string answers = "{";
    for (const auto& answer : answers_)
        answers += (answers.size() > 1 ? "," : "") + Quote(answer.first) + ":" + answer.second;
    json += (json.size() > 1 ? "," : "") + std::string("\"answers\":") + answers + "}}";
    work_->write("scenario.json", json);
}

ComRef<iVQWebAuthOAuth2> CloudWorld::SignedIn() {
    ComRef<iVQWebAuthOAuth2> auth;
    // EXPECT rather than ASSERT, so the authenticator is returned even when a step fails.
    EXPECT_EQ(CreateWebAuthOAuth2(auth.out()), S_OK);
    EXPECT_EQ(auth->Init(SiteOrigin().c_str(), kRedirectUri, kClientId, nullptr, nullptr, nullptr,
                         0, nullptr, nullptr, BaseUrl().c_str(), TRUE, &SignIn),
              S_OK);
    // Runs one interactive sign-in through SignIn, adding one to SignInCalls().
    EXPECT_EQ(auth->Authenticate(), S_OK);
    return auth;
}

ComRef<iVQCloudDrive> CloudWorld::MakeClient(iVQWebAuth* authenticator,
                                             ComRef<iVQHttpRequest>* requestOut) {
    ComRef<iVQWebAuthOAuth2> own;
    if (authenticator == nullptr) {
        // own keeps the new authenticator alive until the client's Init has taken it.
        own = SignedIn();
        authenticator = own.get();
    }
    ComRef<iVQHttpRequest> request;
    EXPECT_EQ(CreateHttpRequest(request.out()), S_OK);
    ComRef<iVQCloudDrive> client;
    EXPECT_EQ(CreateCloudDrive(client.out()), S_OK);
    const std::wstring base = BaseUrl();
    const CloudDriveInitParams params = {authenticator, request.get(), base.c_str()};
    EXPECT_EQ(client->Init(&params), S_OK);
    // The request object is moved out only when a caller asks for it.
    if (requestOut != nullptr)
        *requestOut = std::move(request);
    return client;
}

int CloudWorld::SignInCalls() {
    return g_signIns;
}

void CloudWorld::FailSignIn(bool fail) {
    g_failSignIn = fail;
}

void CloudWorld::InstallSignInHook() {
    SetSignInCallbacks(&SignIn, nullptr, nullptr, nullptr, nullptr);
}

std::vector<RecordedRequest> CloudWorld::Requests() const {
    return ReadRecordedRequests(work_->file("requests.jsonl"));
}

std::vector<RecordedRequest> CloudWorld::SiteRequests() const {
    std::vector<RecordedRequest> list;
    // Keeps only records whose "server" field is "site", in recorded order.
    for (auto& r : Requests())
        if (r.Text(L"server") == "site")
            list.push_back(std::move(r));
    return list;
}

std::vector<RecordedRequest> CloudWorld::OtherRequests() const {
    std::vector<RecordedRequest> list;
    for (auto& r : Requests())
        if (r.Text(L"server") == "other")
            list.push_back(std::move(r));
    return list;
}

void CloudWorld::ForgetRequests() const {
    // Deleting the record file starts an empty record.
    std::remove(work_->file("requests.jsonl").c_str());
}

} // namespace vyntest
