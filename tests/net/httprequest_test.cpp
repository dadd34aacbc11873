// The HTTP request interface: the factory hook and the sign-in hooks, and the
// test host over Qt's network access manager against a Python server on the
// loopback interface that records every request it receives.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "net/httprequest.h"
#include "net/urlhelpers.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "tests/net/qt_http_host.h"
#include "tests/support/background_process.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

using Request = ComRef<iVQHttpRequest>;

// With no factory installed, the getter reports the built-in not-implemented factory, and creating
// a request fails with E_NOTIMPL and leaves the out pointer null; a null out pointer is rejected
// first with E_INVALIDARG.
TEST(HttpRequestFactory, WithoutAFactoryRequestsAreNotImplemented) {
    Request request;
    EXPECT_EQ(GetHttpRequestFactory(), &NotImplementedHttpFactory);
    EXPECT_EQ(CreateHttpRequest(request.out()), E_NOTIMPL);
    EXPECT_EQ(request.p, nullptr);
    EXPECT_EQ(CreateHttpRequest(nullptr), E_INVALIDARG);
    {
        // The scoped factory installs the Qt test factory only while it lives, so after the block
        // requests are not implemented again.
        vyntest::ScopedQtHttpFactory factory;
        EXPECT_EQ(GetHttpRequestFactory(), &vyntest::QtHttpRequestFactory);
        ASSERT_EQ(CreateHttpRequest(request.out()), S_OK);
        EXPECT_NE(request.p, nullptr);
    }
    EXPECT_EQ(CreateHttpRequest(request.out()), E_NOTIMPL);
    // Setting a null factory is the same as having none: the getter falls back to the
    // not-implemented factory rather than returning null.
    SetHttpRequestFactory(nullptr);
    EXPECT_EQ(GetHttpRequestFactory(), &NotImplementedHttpFactory);

    // A positive status of the factory becomes S_OK; a failure hands out nothing.
    SetHttpRequestFactory([](iVQHttpRequest** out) -> HRESULT {
        const HRESULT hr = vyntest::QtHttpRequestFactory(out);
        // S_FALSE here is a success status other than S_OK, so this checks that CreateHttpRequest
        // passes on S_OK for it.
        return FAILED(hr) ? hr : S_FALSE;
    });
    EXPECT_EQ(CreateHttpRequest(request.out()), S_OK);
    EXPECT_NE(request.p, nullptr);
    SetHttpRequestFactory([](iVQHttpRequest** out) -> HRESULT {
        // The factory may fill the out pointer and still fail; the check below expects
        // CreateHttpRequest to hand back null anyway.
        vyntest::QtHttpRequestFactory(out);
        return E_DENIED;
    });
    EXPECT_EQ(CreateHttpRequest(request.out()), E_DENIED);
    EXPECT_EQ(request.p, nullptr);
    // Put back the default so later tests do not inherit the lambda factory.
    ResetHttpRequestFactory();
}

// Sign-in hooks that say who answered.
HRESULT Answer(const wchar_t* who, HRESULT hr, WCHAR** code) {
    *code = static_cast<WCHAR*>(malloc((wcslen(who) + 1) * sizeof(WCHAR)));
    // Each hook writes a malloc'd copy of its name or of what it saw into the code out pointer, so
    // the caller owns it and frees it through HeapText.
    wcscpy(*code, who);
    return hr;
}
HRESULT Declines(const WCHAR*, const WCHAR*, const WCHAR*, const WCHAR*, uint32_t, uint32_t, BOOL,
                 WCHAR** code, uint32_t*) {
    return Answer(L"hook", static_cast<HRESULT>(0x80070032u), code);
}
HRESULT Fallback(const WCHAR*, const WCHAR*, const WCHAR*, const WCHAR*, uint32_t, uint32_t, BOOL,
                 WCHAR** code, uint32_t*) {
    return Answer(L"fallback", S_OK, code);
}
HRESULT SignsIn(const WCHAR* url, const WCHAR*, const WCHAR* state, const WCHAR*, uint32_t reserved,
                uint32_t hint, BOOL authorised, WCHAR** code, uint32_t*) {
    // Joins the arguments the runner passed into one string, so the expected text shows which
    // value reached each parameter.
    const std::wstring seen = std::wstring(url) + L"|" + state + L"|" + std::to_wstring(reserved) +
                              L"|" + std::to_wstring(hint) + L"|" + std::to_wstring(authorised);
    return Answer(seen.c_str(), S_OK, code);
}
HRESULT ShareDeclines(const WCHAR*, const WCHAR*, const WCHAR*, const WCHAR*, const WCHAR*, BOOL,
                      WCHAR** code, uint32_t) {
    return Answer(L"share", static_cast<HRESULT>(0x80070032u), code);
}
HRESULT ShareFallback(const WCHAR* link, const WCHAR*, const WCHAR*, const WCHAR*, const WCHAR*,
                      BOOL, WCHAR** code, uint32_t) {
    return Answer(link, S_OK, code);
}
HRESULT Prompt(WCHAR**, WCHAR**, WCHAR**, WCHAR**, uint32_t*, BOOL*, BOOL*, void*, BOOL, BOOL,
               BOOL) {
    return S_OK;
}

class SignInHooks : public testing::Test {
protected:
    // The sign-in hooks are process-wide state, so each test clears them to keep them from leaking
    // into the next test.
    void TearDown() override { ResetSignInCallbacks(); }

    std::pair<HRESULT, std::wstring> SignIn() {
        WCHAR* code = nullptr;
        // The runner is given 9 and TRUE; the SignsIn expectation shows they arrive as hint 9 and
        // authorised 1, with reserved set to 0.
        const HRESULT hr = RunSignInHooks(L"https://login/authorize", L"prompt", L"state", L"agent",
                                          9, TRUE, &code);
        // HeapText takes ownership of the code buffer, so the copy into the wstring below must
        // happen while it is still alive.
        HeapText hold(code);
        return {hr, code != nullptr ? code : L"<null>"};
    }
    std::pair<HRESULT, std::wstring> ShareSignIn() {
        WCHAR* code = nullptr;
        const HRESULT hr = RunShareSignInHooks(L"https://share/link", L"https://login", L"prompt",
                                               L"state", L"agent", FALSE, &code);
        HeapText hold(code);
        return {hr, code != nullptr ? code : L"<null>"};
    }
};

TEST_F(SignInHooks, TheHookGoesFirstAndItsFallbackOnlyWhenItDeclines) {
    // No hooks registered means neither runner has anything to call, and both report
    // E_NOT_INITIALIZED.
    EXPECT_EQ(SignIn().first, E_NOT_INITIALIZED);
    EXPECT_EQ(ShareSignIn().first, E_NOT_INITIALIZED);

    // With only the declining hooks set, their failure and their code come back unchanged, since
    // no fallback is there to try.
    SetSignInCallbacks(&Declines, nullptr, &ShareDeclines, nullptr, nullptr);
    EXPECT_EQ(SignIn(), std::make_pair(static_cast<HRESULT>(0x80070032u), std::wstring(L"hook")));
    EXPECT_EQ(ShareSignIn().first, static_cast<HRESULT>(0x80070032u));

    // Null arguments leave Declines and ShareDeclines in place, so each hook declines first and
    // its fallback then supplies S_OK and its own code.
    SetSignInCallbacks(nullptr, &Fallback, nullptr, &ShareFallback, &Prompt);
    EXPECT_EQ(SignIn(), std::make_pair(S_OK, std::wstring(L"fallback")));
    EXPECT_EQ(ShareSignIn(), std::make_pair(S_OK, std::wstring(L"https://share/link")));

    // SignsIn succeeds, so the fallback that is still registered is never called, and its code is
    // what comes back.
    SetSignInCallbacks(&SignsIn, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(SignIn(), std::make_pair(S_OK, std::wstring(L"https://login/authorize|state|0|9|1")));
    SignInCallbacks hooks;
    GetSignInCallbacks(&hooks);
    EXPECT_EQ(hooks.signIn, &SignsIn);
    EXPECT_EQ(hooks.signInFallback, &Fallback); // a null argument kept the hook
    EXPECT_EQ(hooks.shareSignIn, &ShareDeclines);
    EXPECT_EQ(hooks.shareSignInFallback, &ShareFallback);
    EXPECT_EQ(hooks.credentialPrompt, &Prompt);
    ResetSignInCallbacks();
    GetSignInCallbacks(&hooks);
    EXPECT_EQ(hooks.signIn, nullptr);
    EXPECT_EQ(hooks.credentialPrompt, nullptr);
}

// ---- The test host against the recording server ----

struct Received {
    std::string method, path, body;
    std::map<std::string, std::string> headers; // names in lower case
};

// Keeps only the low byte of each wide character, which is enough for the ASCII header names and
// values checked here.
std::string Narrow(const WCHAR* wide) {
    std::string text;
    for (; *wide != L'\0'; ++wide)
        text += static_cast<char>(*wide);
    return text;
}

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

class HttpHost : public testing::Test {
protected:
    // QCoreApplication keeps references to argc and argv, so they are static to outlive the call;
    // the instance is created only if none exists yet.
    static void SetUpTestSuite() {
        if (QCoreApplication::instance() == nullptr) {
            static int argc = 1;
            static char name[] = "net_http_test";
            static char* argv[] = {name, nullptr};
            application_ = new QCoreApplication(argc, argv);
        }
    }

    void SetUp() override {
        // The whole fixture needs the Python recorder, so a missing interpreter skips the test
        // rather than failing it.
        if (access(vyntest::kPython, X_OK) != 0)
            GTEST_SKIP() << vyntest::kPython << " is missing";
        record_ = dir_.file("received.jsonl");
        ASSERT_TRUE(server_.Start(
            {vyntest::kPython, vyntest::SourceDir() + "/tests/net/http_recorder.py", record_}));
        std::string port;
        // The recorder's first line on stdout is the port it listens on; the test waits up to ten
        // seconds for it before giving up.
        ASSERT_TRUE(server_.ReadLine(&port, 10000)) << "the server did not start";
        // The port is ASCII digits, so widening each char one by one gives the wide URL base.
        base_ = L"http://127.0.0.1:" + std::wstring(port.begin(), port.end());
        ASSERT_EQ(CreateHttpRequest(request_.out()), S_OK);
        // Every request this fixture sends should carry this user agent; the verb test checks it
        // on each logged request.
        ASSERT_EQ(request_->Open(nullptr, 0, 0, L"Vyn-Test/1.0"), S_OK);
        ASSERT_EQ(request_->Initialize(), S_OK);
        // A ten-second limit keeps a stuck transfer from hanging the suite; the timeout test
        // lowers it and then restores it.
        request_->SetTimeout(10000);
    }

    void TearDown() override {
        // The request is released before the server is stopped, so no transfer is left open
        // against it while it shuts down.
        request_.reset();
        if (server_.running()) {
            // Closing the server's input is how the fixture asks the recorder to end, waiting at
            // most ten seconds for it.
            server_.CloseInput();
            server_.Wait(10000);
        }
    }

    std::wstring Url(const std::wstring& path) const { return base_ + path; }

    // Every request the server has received so far, in order.
    std::vector<Received> Log() const {
        // The script reads the JSON-lines record and prints, for each request, its method, path,
        // body and header count, then each header name in lower case followed by its value.
        const char* script = R"(
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    r = json.loads(line)
    print(r["method"]); print(r["path"]); print(r["body"]); print(len(r["headers"]))
    for k, v in r["headers"]:
        print(k.lower()); print(v)
)";
        const auto result = vyntest::RunProgram({vyntest::kPython, "-c", script, record_});
        std::vector<Received> log;
        std::istringstream lines(result.output);
        std::string method;
        while (std::getline(lines, method)) {
            Received r;
            r.method = method;
            std::string hex, count;
            std::getline(lines, r.path);
            std::getline(lines, hex);
            std::getline(lines, count);
            // The body arrives as hex text, two digits per byte; for example "4142" becomes "AB".
            // A trailing odd digit is ignored.
            for (size_t p = 0; p + 1 < hex.size(); p += 2)
                r.body += static_cast<char>(std::stoi(hex.substr(p, 2), nullptr, 16));
            for (int n = std::stoi(count); n > 0; --n) {
                std::string name, value;
                std::getline(lines, name);
                std::getline(lines, value);
                // If a name repeats within one request, the later value overwrites the earlier one
                // in the map.
                r.headers[name] = value;
            }
            log.push_back(r);
        }
        return log;
    }

    uint32_t Status() {
        // second starts at 99 so the check proves GetStatus really writes 0 to it, instead of the
        // test passing on an untouched zero.
        uint32_t status = 0, second = 99;
        EXPECT_EQ(request_->GetStatus(&status, &second), S_OK);
        EXPECT_EQ(second, 0u);
        return status;
    }

    std::string Body() {
        BYTE* body = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(request_->GetResponseBody(&body, &length), S_OK);
        // HeapPtr frees the body buffer on return, after it has been copied into the string.
        HeapPtr<BYTE> hold(body);
        return std::string(reinterpret_cast<char*>(body), length);
    }

    static QCoreApplication* application_;
    vyntest::ScopedQtHttpFactory factory_;
    vyntest::TempDir dir_;
    std::string record_;
    vyntest::BackgroundProcess server_;
    std::wstring base_;
    Request request_;
};

QCoreApplication* HttpHost::application_ = nullptr;

TEST_F(HttpHost, EveryVerbArrivesWithItsBodyAndTheKeptHeaders) {
    ASSERT_EQ(request_->SetHeader(L"X-Kept", L"one"), S_OK);
    ASSERT_EQ(request_->SetHeader(L"Content-Type", L"application/json"), S_OK);
    // The JSON holds a two-byte UTF-8 character, so the echo shows that the body is passed through
    // byte for byte, not re-encoded.
    const std::string json = "{\"name\":\"\xC3\xA9\"}";
    const BYTE* bytes = reinterpret_cast<const BYTE*>(json.data());
    const uint32_t size = static_cast<uint32_t>(json.size());
    // A keep flag of 0 with no keep set sends the body as given; the recorder logs it and /echo
    // returns it.
    ASSERT_EQ(request_->Post(Url(L"/echo").c_str(), bytes, size, 0, nullptr), S_OK);
    EXPECT_EQ(Body(), json);
    ASSERT_EQ(request_->Put(Url(L"/echo?part=1").c_str(), bytes, size, 0, 0), S_OK);
    // Header names match without regard to case, so setting x-kept replaces X-Kept, and PATCH and
    // the later requests carry "two".
    ASSERT_EQ(request_->SetHeader(L"x-kept", L"two"), S_OK); // set again: replaced
    // Only the first three bytes of the buffer are sent, which the log expects as json.substr(0,
    // 3).
    ASSERT_EQ(request_->Patch(Url(L"/echo").c_str(), bytes, 3), S_OK);
    ASSERT_EQ(request_->Delete(Url(L"/echo").c_str()), S_OK);
    BYTE* body = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(request_->Get(Url(L"/status/200").c_str(), &body, &length), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(body), length), "status 200");
    free(body);
    // Null out pointers are allowed: the GET still succeeds and simply hands back no body.
    ASSERT_EQ(request_->Get(Url(L"/echo").c_str(), nullptr, nullptr), S_OK);

    const auto log = Log();
    ASSERT_EQ(log.size(), 6u);
    const struct {
        const char* method;
        const char* path;
        std::string body;
        const char* kept;
    } expected[] = {
        {"POST", "/echo", json, "one"},
        {"PUT", "/echo?part=1", json, "one"},
        {"PATCH", "/echo", json.substr(0, 3), "two"},
        {"DELETE", "/echo", "", "two"},
        {"GET", "/status/200", "", "two"},
        {"GET", "/echo", "", "two"},
    };
    for (size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(log[i].method + " " + log[i].path);
        EXPECT_EQ(log[i].method, expected[i].method);
        EXPECT_EQ(log[i].path, expected[i].path);
        EXPECT_EQ(log[i].body, expected[i].body);
        // Headers set on the request stay for every later verb, not just the next one.
        EXPECT_EQ(log[i].headers.at("x-kept"), expected[i].kept);
        EXPECT_EQ(log[i].headers.at("user-agent"), "Vyn-Test/1.0");
    }
    EXPECT_EQ(log[0].headers.at("content-type"), "application/json");
}

TEST_F(HttpHost, AKeepSetFormEncodesThePostedBody) {
    const std::string form = "grant_type=refresh token&code=a/b+c.d_e~\xC3\xA9";
    // Keep flag 1 with the set "&=._" percent-encodes every other byte in lower-case hex: the
    // space becomes %20, '/' becomes %2f, '+' %2b, '~' %7e, and the UTF-8 bytes C3 A9 become
    // %c3%a9.
    ASSERT_EQ(request_->Post(Url(L"/echo").c_str(), reinterpret_cast<const BYTE*>(form.data()),
                             static_cast<uint32_t>(form.size()), 1, "&=._"),
              S_OK);
    const auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].body, "grant_type=refresh%20token&code=a%2fb%2bc.d_e%7e%c3%a9");
    // Python reads the form as the text it was.
    const auto parsed = vyntest::RunProgram(
        {vyntest::kPython, "-c",
         "import sys, urllib.parse; print(urllib.parse.parse_qs(sys.argv[1])['code'][0])",
         log[0].body});
    // Decoding the sent form in Python gives back the original bytes, so the encoding round-trips.
    EXPECT_EQ(parsed.output, "a/b+c.d_e~\xC3\xA9\n");
}

TEST_F(HttpHost, StatusHeadersAndBodyOfTheLastAnswer) {
    struct Row {
        const wchar_t* path;
        uint32_t status;
    } rows[] = {
        {L"/status/201", 201}, {L"/status/404", 404}, {L"/status/503", 503}, {L"/status/401", 401}};
    for (const Row& row : rows) {
        // An answer is a transfer that worked, whatever its status.
        ASSERT_EQ(request_->Get(Url(row.path).c_str(), nullptr, nullptr), S_OK);
        EXPECT_EQ(Status(), row.status);
        EXPECT_EQ(Body(), "status " + std::to_string(row.status));
        // HttpStatusToHResult reads the decimal digits of the status as hex under a 0x0077 or
        // 0x8077 prefix: 404 gives 0x80770404 and 201 gives 0x00770201.
        EXPECT_EQ(static_cast<uint32_t>(HttpStatusToHResult(Status())),
                  (row.status >= 400 ? 0x80770000u : 0x00770000u) |
                      std::stoul(std::to_string(row.status), nullptr, 16));
    }
    ASSERT_EQ(
        request_->Get(Url(L"/headers?X-First=1&X-Second=two%20words").c_str(), nullptr, nullptr),
        S_OK);
    HttpHeaderRecord** headers = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(request_->GetResponseHeaders(&headers, &count), S_OK);
    std::map<std::string, std::string> seen;
    for (uint32_t i = 0; i < count; ++i)
        seen[Lower(Narrow(headers[i]->name))] = Narrow(headers[i]->value);
    FreeHttpHeaders(headers, count);
    EXPECT_EQ(seen["x-first"], "1");
    EXPECT_EQ(seen["x-second"], "two words");
    // The test expects the reply body to be exactly seven bytes long.
    EXPECT_EQ(seen["content-length"], "7");
}

TEST_F(HttpHost, DownloadsGoToTheFile) {
    const std::string path = dir_.file("download.bin");
    const std::wstring widePath(path.begin(), path.end());
    ASSERT_EQ(request_->SetTransferWindow(0, 0), S_OK);
    // The recorder's /bytes/N sends N bytes in which byte i is i % 256; the loop below checks the
    // file against that pattern.
    ASSERT_EQ(request_->Download(Url(L"/bytes/300001").c_str(), widePath.c_str()), S_OK);
    EXPECT_EQ(Status(), 200u);
    std::ifstream file(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
    ASSERT_EQ(content.size(), 300001u);
    for (size_t i = 0; i < content.size(); ++i)
        ASSERT_EQ(static_cast<unsigned char>(content[i]), i % 256) << "byte " << i;
    // QtHttpRequestRecordOf exposes what the test request recorded, and window1 stays at the 0 set
    // by SetTransferWindow.
    EXPECT_EQ(vyntest::QtHttpRequestRecordOf(request_.p)->window1, 0u);
}

TEST_F(HttpHost, TimeOutsAndUnreachableHostsAreTransferFailures) {
    ASSERT_EQ(request_->SetTimeout(300), S_OK);
    // With a 300 ms limit the slow path times out, and the timeout is reported as the mapping of
    // status 408.
    EXPECT_EQ(request_->Get(Url(L"/slow").c_str(), nullptr, nullptr), HttpStatusToHResult(408));
    ASSERT_EQ(request_->SetMode(0), S_OK);
    ASSERT_EQ(request_->SetOption(0), S_OK);
    // Probe under mode 0 and option 0 also times out, and 0x80770408 is the same value as
    // HttpStatusToHResult(408).
    EXPECT_EQ(request_->Probe(Url(L"/slow").c_str()), static_cast<HRESULT>(0x80770408u));
    ASSERT_EQ(request_->SetTimeout(10000), S_OK);
    // Probe succeeds whenever a reply arrives, even a 500, and GetStatus still gives that reply's
    // status.
    EXPECT_EQ(request_->Probe(Url(L"/status/500").c_str()), S_OK); // reachable
    EXPECT_EQ(Status(), 500u);

    // A port where nothing listens: a socket bound and closed again.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding with port 0 lets the kernel choose a free loopback port, getsockname reads it back,
    // and close frees it, so connecting there should find nothing listening.
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
    close(probe);
    const std::wstring closed =
        L"http://127.0.0.1:" + std::to_wstring(ntohs(address.sin_port)) + L"/";
    EXPECT_EQ(request_->Probe(closed.c_str()), E_VQ_UNKNOWN_NETWORK_ERROR);
    EXPECT_EQ(request_->Get(closed.c_str(), nullptr, nullptr), E_VQ_UNKNOWN_NETWORK_ERROR);
    // After a failed transfer the status reads 0, not the 500 of the earlier probe.
    EXPECT_EQ(Status(), 0u);
}

} // namespace
