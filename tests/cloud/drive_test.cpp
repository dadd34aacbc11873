// The cloud drive client against the python mock site and identity service
// (tests/cloud/cloud_service.py) over TLS, reached through the Qt test host:
// creation, Init and readiness, the request frame (authorisation, the answer
// checks, the status mapping, the request digest on the shared clock, the
// delivery of results), and the bearer token kept to the site's own origin.
// The mock checks the bearer and the digest itself and records every request;
// the sign-in goes through the OAuth2 authenticator with PKCE checked by the
// mock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "cloud/clouddrive.h"
#include "cloud/cloudrecords.h"
#include "cloud/internal/clouddriveimpl.h"
#include "net/httprequest.h"
#include "net/webauthntlm.h"
#include "net/webauthoauth2.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/cloud/cloud_world.h"
#include "tests/net/qt_http_host.h"
#include "tests/support/text.h"
#include "tests/support/trace_capture.h"

namespace {

using vyntest::Narrow;
using vyntest::RecordedRequest;

// The object behind an interface of the client.
constexpr IID kObjectItself = {};

CAPIMSSPV2* Impl(IUnknown* client) {
    void* object = nullptr;
    EXPECT_EQ(client->QueryInterface(kObjectItself, &object), S_OK);
    auto* impl = static_cast<CAPIMSSPV2*>(object);
    impl->CVQInternalComRootTpl<CAPIMSSPV2>::Release();
    return impl;
}

uint32_t RefCount(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

// ---- Creation, Init and readiness (no server) ----

TEST(CloudDriveObject, CreationAndInterfaces) {
    EXPECT_EQ(CreateCloudDrive(nullptr), E_INVALIDARG);
    ComRef<iVQCloudDrive> drive;
    ASSERT_EQ(CreateCloudDrive(drive.out()), S_OK);
    EXPECT_EQ(RefCount(drive.get()), 1u);

    ComRef<iVQCloudFile> file;
    ComRef<iVQCloudShare> share;
    ComRef<iVQCloudLock> lock;
    ASSERT_EQ(drive->QueryInterface(IID_iVQCloudFile, reinterpret_cast<void**>(file.out())), S_OK);
    ASSERT_EQ(drive->QueryInterface(IID_iVQCloudShare, reinterpret_cast<void**>(share.out())),
              S_OK);
    ASSERT_EQ(drive->QueryInterface(IID_iVQCloudLock, reinterpret_cast<void**>(lock.out())), S_OK);
    void* unknown = nullptr;
    ASSERT_EQ(drive->QueryInterface(IID_IUnknown, &unknown), S_OK);
    static_cast<IUnknown*>(unknown)->Release();
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(drive->QueryInterface(IID_iVQHttpRequest, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(Impl(drive.get()), Impl(lock.get()));

    EXPECT_EQ(file->IsReady(), E_NOT_INITIALIZED);
    EXPECT_EQ(file->ReservedOperation(), E_NOTIMPL);
    EXPECT_EQ(file->SetDownloadFolder(L"/tmp/a folder"), S_OK);
    EXPECT_STREQ(Impl(file.get())->m_downloadFolder, L"/tmp/a folder");
    EXPECT_EQ(file->SetDownloadFolder(nullptr), S_OK);
    EXPECT_EQ(Impl(file.get())->m_downloadFolder, nullptr);
}

// Init takes each value only once, through any interface, and is ready
// only with all three; the client holds references until it goes.
TEST(CloudDriveObject, InitTakesEachValueOnceAndHoldsReferences) {
    ComRef<iVQWebAuthOAuth2> auth, otherAuth;
    ASSERT_EQ(CreateWebAuthOAuth2(auth.out()), S_OK);
    ASSERT_EQ(CreateWebAuthOAuth2(otherAuth.out()), S_OK);
    ComRef<iVQHttpRequest> request, otherRequest;
    ASSERT_EQ(vyntest::QtHttpRequestFactory(request.out()), S_OK);
    ASSERT_EQ(vyntest::QtHttpRequestFactory(otherRequest.out()), S_OK);

    struct Step {
        iVQWebAuth* authenticator;
        iVQHttpRequest* request;
        const WCHAR* baseUrl;
        HRESULT ready;
    };
    const struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"all at once", {{auth.get(), request.get(), L"https://a.example/", S_OK}}},
        {"no base URL",
         {{auth.get(), request.get(), nullptr, E_NOT_INITIALIZED},
          {nullptr, nullptr, L"https://a.example/", S_OK}}},
        {"no authenticator, then others offered again",
         {{nullptr, request.get(), L"https://a.example/", E_NOT_INITIALIZED},
          {auth.get(), otherRequest.get(), L"https://b.example/", S_OK}}},
        {"no request, then nothing new",
         {{auth.get(), nullptr, L"https://a.example/", E_NOT_INITIALIZED},
          {nullptr, nullptr, nullptr, E_NOT_INITIALIZED},
          {nullptr, request.get(), nullptr, S_OK},
          {otherAuth.get(), otherRequest.get(), L"https://b.example/", S_OK}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t authRefs = RefCount(auth.get());
        const uint32_t requestRefs = RefCount(request.get());
        {
            ComRef<iVQCloudDrive> drive;
            ASSERT_EQ(CreateCloudDrive(drive.out()), S_OK);
            ComRef<iVQCloudLock> lock;
            ASSERT_EQ(drive->QueryInterface(IID_iVQCloudLock, reinterpret_cast<void**>(lock.out())),
                      S_OK);
            ComRef<iVQCloudFile> file;
            ASSERT_EQ(drive->QueryInterface(IID_iVQCloudFile, reinterpret_cast<void**>(file.out())),
                      S_OK);
            bool viaLock = false;
            for (const Step& step : c.steps) {
                const CloudDriveInitParams params = {step.authenticator, step.request,
                                                     step.baseUrl};
                EXPECT_EQ(viaLock ? lock->Init(&params) : drive->Init(&params), S_OK);
                viaLock = !viaLock;
                EXPECT_EQ(file->IsReady(), step.ready);
            }
            EXPECT_EQ(drive->Init(nullptr), S_OK);
            CAPIMSSPV2* impl = Impl(drive.get());
            // The first value offered stays.
            EXPECT_STREQ(impl->m_baseUrl, L"https://a.example/");
            EXPECT_EQ(impl->m_authenticator, auth.get());
            EXPECT_EQ(impl->m_request, request.get());
            EXPECT_EQ(RefCount(auth.get()), authRefs + 1);
            EXPECT_EQ(RefCount(request.get()), requestRefs + 1);
        }
        EXPECT_EQ(RefCount(auth.get()), authRefs);
        EXPECT_EQ(RefCount(request.get()), requestRefs);
    }
}

// The bearer token goes only to the base URL's origin.
TEST(CloudDriveObject, BaseOriginIsSchemeHostAndPort) {
    ComRef<iVQCloudDrive> drive;
    ASSERT_EQ(CreateCloudDrive(drive.out()), S_OK);
    const CloudDriveInitParams params = {nullptr, nullptr, L"https://tenant.example/sites/a/"};
    ASSERT_EQ(drive->Init(&params), S_OK);
    const CAPIMSSPV2* impl = Impl(drive.get());
    const struct {
        const WCHAR* url;
        bool base;
    } cases[] = {
        {L"https://tenant.example/sites/a/_api/v2.0/drive", true},
        {L"HTTPS://Tenant.Example/other/path?x=1", true},
        {L"https://tenant.example:443/x", true},
        {L"/_api/v2.0/drive", true},
        {L"_api/contextinfo", true},
        {L"http://tenant.example/x", false},
        {L"https://tenant.example:8443/x", false},
        {L"https://tenant.example.evil/x", false},
        {L"https://evil.example/tenant.example/x", false},
        {L"https://tenant.example@evil.example/x", false},
        {L"https://tenant-my.example/personal/x?tempauth=abc", false},
        {L"//evil.example/x", false},
        // The authority ends at the first '/', '?' or '#' after "https://".
        {L"https://evil.example//@tenant.example/x", false},
        {L"https://evil.example//x@tenant.example/x", false},
        {L"https://evil.example//u:p@tenant.example:443/x", false},
        {L"https://evil.example?@tenant.example/x", false},
        {L"https://evil.example#@tenant.example/x", false},
        {L"https://tenant.example//@evil.example/x", true},
        // A port is digits from 1 to 65535, or nothing at all.
        {L"https://tenant.example:/x", true},
        {L"https://tenant.example:0443/x", true},
        {L"https://tenant.example:+443/x", false},
        {L"https://tenant.example:-1/x", false},
        {L"https://tenant.example: 443/x", false},
        {L"https://tenant.example:443abc/x", false},
        {L"https://tenant.example:443:8443/x", false},
        {L"https://tenant.example:0/x", false},
        // A scheme without "//" is no relative URL.
        {L"https:evil.example/x", false},
        {L"https:/evil.example/x", false},
        {L"HTTPS:evil.example", false},
        {nullptr, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(impl->IsBaseOrigin(c.url), c.base) << (c.url ? Narrow(c.url) : "<null>");

    // A base on an IPv6 literal: the host runs to its closing bracket and the
    // port follows it. Host names are equal but for ASCII letter case only.
    const struct {
        const WCHAR* base;
        const WCHAR* url;
        bool same;
    } more[] = {
        {L"https://[2001:db8::1]/sites/a/", L"https://[2001:db8::1]/x", true},
        {L"https://[2001:db8::1]/sites/a/", L"https://[2001:DB8::1]:443/x", true},
        {L"https://[2001:db8::1]/sites/a/", L"https://[2001:db8::2]:8443/evil", false},
        {L"https://[2001:db8::1]/sites/a/", L"https://[2001:db8::2]/evil", false},
        {L"https://[2001:db8::1]/sites/a/", L"https://[2001:db8::1]:8443/x", false},
        {L"https://[2001:db8::1]/sites/a/", L"https://[2001:db8::10]/x", false},
        {L"https://[2001:db8::1]/sites/a/", L"https://[2001:db8::1/x", false},
        {L"https://[2001:db8::1]/sites/a/", L"https://[2001:db8::1]x/x", false},
        {L"https://[2001:db8::1]/sites/a/", L"https://2001:db8::1/x", false},
        {L"https://[2001:db8::1]/sites/a/", L"https://[::1]//@[2001:db8::1]/x", false},
        {L"https://[2001:db8::1]/sites/a/", L"https://[2001:db8::1]:0/x", false},
        {L"https://[2001:db8::1]:8443/", L"https://[2001:db8::1]:8443/x", true},
        {L"https://[2001:db8::1]:8443/", L"https://[2001:db8::2]:8443/x", false},
        {L"https://park.example/", L"https://par\x212A.example/x", false}, // Kelvin sign
        {L"https://park.example/", L"https://PARK.example/x", true},
        {L"https://park.example/", L"https://park.example:70000/x", false},
    };
    for (const auto& c : more) {
        ComRef<iVQCloudDrive> other;
        ASSERT_EQ(CreateCloudDrive(other.out()), S_OK);
        const CloudDriveInitParams init = {nullptr, nullptr, c.base};
        ASSERT_EQ(other->Init(&init), S_OK);
        EXPECT_EQ(Impl(other.get())->IsBaseOrigin(c.url), c.same)
            << Narrow(c.base) << " " << Narrow(c.url);
    }
}

// ---- Through the mock site ----

class CloudDrive : public vyntest::CloudWorld {
protected:
    void SetUp() override {
        CloudWorld::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        auth_ = SignedIn();
        client_ = MakeClient(auth_.get());
        impl_ = Impl(client_.get());
        ForgetRequests();
    }

    std::wstring Url(const std::string& path) const { return SiteOrigin() + vyntest::Wide(path); }

    // Authorize, GET and CheckResponse on the client's shared request.
    HRESULT Get(const std::wstring& url, HRESULT sendOverride = S_OK) {
        HRESULT hr = impl_->Authorize(nullptr, url.c_str());
        if (FAILED(hr))
            return hr;
        hr = impl_->m_request->Get(url.c_str(), nullptr, nullptr);
        return impl_->CheckResponse(sendOverride != S_OK ? sendOverride : hr);
    }
    // A write as every write operation makes it: the digest, then PATCH.
    HRESULT Write(const std::string& path, HRESULT* digest = nullptr) {
        const std::wstring url = Url(path);
        HRESULT hr = impl_->Authorize(nullptr, url.c_str());
        if (FAILED(hr))
            return hr;
        hr = impl_->RefreshRequestDigest();
        if (digest != nullptr)
            *digest = hr;
        if (FAILED(hr))
            return hr;
        static const BYTE kBody[] = "{\"name\":\"A b.txt\"}";
        hr = impl_->m_request->Patch(url.c_str(), kBody, sizeof kBody - 1);
        return impl_->CheckResponse(hr);
    }

    static std::vector<std::string> Paths(const std::vector<RecordedRequest>& requests) {
        std::vector<std::string> paths;
        for (const auto& r : requests)
            paths.push_back(r.Text(L"method") + " " + r.Text(L"path"));
        return paths;
    }

    ComRef<iVQWebAuthOAuth2> auth_;
    ComRef<iVQCloudDrive> client_;
    CAPIMSSPV2* impl_ = nullptr;
};

// The client's authenticator signs in through the mock identity: the
// authorization code flow with an S256 challenge, whose verifier the mock
// checks with hashlib before it issues a token; the site then takes it.
TEST_F(CloudDrive, SignInRunsThroughTheIdentityWithPkce) {
    ForgetRequests();
    auto auth = SignedIn();
    auto client = MakeClient(auth.get());
    auto all = Requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].Text(L"path"), "/authorize");
    EXPECT_EQ(all[0].Param(L"query", L"code_challenge_method"), "S256");
    EXPECT_EQ(all[0].Param(L"query", L"client_id"), "vyn cloud tests");
    EXPECT_EQ(all[1].Text(L"path"), "/token");
    EXPECT_EQ(all[1].Param(L"form", L"grant_type"), "authorization_code");
    EXPECT_EQ(all[1].Param(L"form", L"code_verifier").size(), 128u);
    impl_ = Impl(client.get()); // the mock takes only the token issued last
    EXPECT_EQ(Get(Url("/_api/v2.0/drive")), S_OK);
    auto site = SiteRequests();
    ASSERT_EQ(site.size(), 1u);
    EXPECT_EQ(site[0].Header(L"authorization"), "Bearer AT-2");
    EXPECT_EQ(site[0].Text(L"verdict"), "ok");
}

// Every row of the status mapping, from real answers of the mock.
TEST_F(CloudDrive, AnswersMapToStatuses) {
    const std::string readOnly = "1; RequireReadOnly";
    const struct Case {
        const char* name;
        int status;
        std::string body;
        std::map<std::string, std::string> headers;
        HRESULT expected;
    } cases[] = {
        {"200", 200, R"({"ok":true})", {}, S_OK},
        {"204 without body", 204, "", {}, S_OK},
        {"302 is a success carrying the status",
         302,
         "",
         {{"Location", "{other}/x"}},
         static_cast<HRESULT>(0x00770302u)},
        {"400 sharing with oneself",
         400,
         R"({"error":{"code":"invalidRequest","innerError":{"code":"ownerCannotShareWithSelf"}}})",
         {},
         CloudStatus(kCloudShareWithSelf)},
        {"503 sharing with oneself",
         503,
         R"({"error":{"code":"x","innerError":{"code":"ownerCannotShareWithSelf"}}})",
         {},
         CloudStatus(kCloudShareWithSelf)},
        {"400 invalid grant as a string",
         400,
         R"({"error":"invalid_grant"})",
         {},
         CloudStatus(kCloudGrantInvalid)},
        {"503 invalid grant as a code",
         503,
         R"({"error":{"code":"invalid_grant"}})",
         {},
         CloudStatus(kCloudGrantInvalid)},
        {"400 secure sharing",
         400,
         R"({"error":{"code":"x","innerError":{"code":"secureSharingInvalidRequest"}}})",
         {},
         CloudStatus(kCloudSecureSharingRefused)},
        {"400 another code",
         400,
         R"({"error":{"code":"invalidRequest"}})",
         {},
         static_cast<HRESULT>(0x80770400u)},
        {"400 codes compared with letter case",
         400,
         R"({"error":"Invalid_Grant"})",
         {},
         static_cast<HRESULT>(0x80770400u)},
        {"401 another code",
         401,
         R"({"error":{"code":"generalException"}})",
         {},
         static_cast<HRESULT>(0x80770401u)},
        {"403 access denied",
         403,
         R"({"error":{"code":"accessDenied"}})",
         {},
         CloudStatus(kCloudAccessDenied)},
        {"403 account suspended",
         403,
         R"({"error":{"code":"ErrorAccountSuspend"}})",
         {},
         CloudStatus(kCloudAccountSuspended)},
        {"403 mail blocked",
         403,
         R"({"error":{"code":"ErrorMessageSubmissionBlocked"}})",
         {},
         CloudStatus(kCloudMailBlocked)},
        {"403 without a code",
         403,
         R"({"error":{"message":"no"}})",
         {},
         static_cast<HRESULT>(0x80770403u)},
        {"403 on a read-only site, whatever the body",
         403,
         R"({"error":{"code":"accessDenied"}})",
         {{"X-MS-InvokeApp", readOnly}},
         CloudStatus(kCloudSiteReadOnly)},
        {"read-only marker in a lower-case header name",
         403,
         "not json",
         {{"x-ms-invokeapp", readOnly}},
         CloudStatus(kCloudSiteReadOnly)},
        {"read-only marker on another status",
         404,
         R"({"error":{"code":"itemNotFound"}})",
         {{"X-MS-InvokeApp", readOnly}},
         E_NOTFOUND},
        {"a diagnostics header changes nothing",
         403,
         R"({"error":{"code":"accessDenied"}})",
         {{"x-ms-diagnostics", "1234;reason=\"x\""}},
         CloudStatus(kCloudAccessDenied)},
        {"404 resource not found",
         404,
         R"({"error":{"code":"ResourceNotFound"}})",
         {},
         CloudStatus(kCloudResourceMissing)},
        {"404 item not found", 404, R"({"error":{"code":"itemNotFound"}})", {}, E_NOTFOUND},
        {"404 error without a code", 404, R"({"error":{}})", {}, E_NOTFOUND},
        {"404 not JSON", 404, "<html>Not found</html>", {}, static_cast<HRESULT>(0x80770404u)},
        {"404 without body", 404, "", {}, static_cast<HRESULT>(0x80770404u)},
        {"404 without an error member",
         404,
         R"({"message":"gone"})",
         {},
         static_cast<HRESULT>(0x80770404u)},
        {"409 with a code", 409, R"({"error":{"code":"nameAlreadyExists"}})", {}, E_FILE_EXISTS},
        {"409 not JSON", 409, "conflict", {}, E_FILE_EXISTS},
        {"409 without body", 409, "", {}, E_FILE_EXISTS},
        {"identity error code up to 0xFFFF",
         400,
         R"({"error":"invalid_grant","error_codes":[50076,7]})",
         {},
         static_cast<HRESULT>(0x80750000u + 50076)},
        {"identity error code above 0xFFFF",
         401,
         R"({"error":{"code":"unauthenticated"},"error_codes":[700082]})",
         {},
         static_cast<HRESULT>(0x8075CF0Du)},
        {"first readable identity error code",
         403,
         R"({"error":"x","error_codes":["a",12]})",
         {},
         static_cast<HRESULT>(0x8075000Cu)},
        {"identity error codes without an error member",
         400,
         R"({"error_codes":[50076]})",
         {},
         static_cast<HRESULT>(0x80770400u)},
        {"a status outside the table",
         418,
         R"({"error":{"code":"accessDenied"}})",
         {},
         static_cast<HRESULT>(0x80770418u)},
        {"500 not JSON", 500, "<html>oops</html>", {}, static_cast<HRESULT>(0x80770500u)},
        {"500 JSON that is cut short",
         500,
         R"({"error":{"code":"accessDen)",
         {},
         static_cast<HRESULT>(0x80770500u)},
        {"a status above 599", 600, R"({"error":{"code":"accessDenied"}})", {}, E_INTERNAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer("GET", "/_api/v2.0/answer", c.status, c.body, c.headers);
        ForgetRequests();
        EXPECT_EQ(Get(Url("/_api/v2.0/answer")), c.expected);
        auto site = SiteRequests();
        ASSERT_EQ(site.size(), 1u);
        EXPECT_EQ(site[0].Text(L"verdict"), "ok");
        EXPECT_EQ(site[0].Header(L"authorization"), "Bearer AT-1");
    }
    // The transport's unknown network error on an answer below 300.
    Answer("GET", "/_api/v2.0/answer", 200, "{}");
    EXPECT_EQ(Get(Url("/_api/v2.0/answer"), E_VQ_UNKNOWN_NETWORK_ERROR),
              CloudStatus(kCloudNetworkUnknown));
    EXPECT_EQ(Get(Url("/_api/v2.0/answer"), static_cast<HRESULT>(0x80770408u)),
              static_cast<HRESULT>(0x80770408u));
    EXPECT_EQ(SignInCalls(), 1);
}

// What the site says about a failure reaches the trace: its diagnostics
// header, the error body, and the identity error codes read from it.
TEST_F(CloudDrive, TheSiteDiagnosticsAreTraced) {
    vyntest::ScopedTraceCapture trace;
    ASSERT_EQ(trace.status(), S_OK);
    Answer("GET", "/_api/v2.0/answer", 400, R"({"error":"invalid_grant","error_codes":[50076,7]})",
           {{"x-ms-diagnostics", "2000003;reason=\"token\""}});
    EXPECT_EQ(Get(Url("/_api/v2.0/answer")), static_cast<HRESULT>(0x80750000u + 50076));
    const std::wstring text = trace.Finish();
    for (const WCHAR* line : {
             L"Server has returned <2000003;reason=\"token\">",
             L"Server has returned the following error : <{\"error\":\"invalid_grant\","
             L"\"error_codes\":[50076,7]}>",
             L"Unexpected the number of error_codes is (2) > 1.",
             L"Extracted server error_codes=50076",
         })
        EXPECT_NE(text.find(line), std::wstring::npos) << Narrow(line) << "\n" << Narrow(text);
}

// A 401 that names an invalid token runs the OAuth2 token step: a still
// valid token, a refreshed one or a new sign-in make the request worth
// repeating (and the repeat carries the new token); a failed renewal is its
// own status. Another authenticator leaves the status alone.
TEST_F(CloudDrive, RejectedTokensAreRenewed) {
    const std::string refused = R"([400, "{\"error\":\"invalid_grant\"}"])";
    const struct Case {
        const char* name;
        const char* code;
        uint64_t later;      // seconds the clock moves before the answer is checked
        const char* refresh; // the identity's answer to a refresh ("ok" or a refusal)
        bool signInFails;
        HRESULT expected;
        int signIns;
        const char* nextBearer;
    } cases[] = {
        {"token still valid", "InvalidAuthenticationToken", 0, "\"ok\"", false,
         CloudStatus(kCloudTokenRenewed), 0, "Bearer AT-1"},
        {"token refreshed", "unauthenticated", 7200, "\"ok\"", false,
         CloudStatus(kCloudTokenRenewed), 0, "Bearer AT-2"},
        {"refresh refused, signed in again", "InvalidAuthenticationToken", 7200, nullptr, false,
         CloudStatus(kCloudTokenRenewed), 1, "Bearer AT-2"},
        {"refresh refused, sign-in fails", "InvalidAuthenticationToken", 7200, nullptr, true,
         CloudStatus(kCloudTokenRenewalFailed), 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sign-in for every case: AT-1 and RT-1 at the start time.
        SetNow(kStartSeconds);
        Plan("refresh", "\"ok\"");
        ComRef<iVQHttpRequest> reset;
        ASSERT_EQ(CreateHttpRequest(reset.out()), S_OK);
        ASSERT_EQ(reset->Get((SiteOrigin() + L"/reset").c_str(), nullptr, nullptr), S_OK);
        auto auth = SignedIn();
        auto client = MakeClient(auth.get());
        CAPIMSSPV2* impl = Impl(client.get());
        const int signInsBefore = SignInCalls();

        Answer("GET", "/_api/v2.0/answer", 401,
               std::string(R"({"error":{"code":")") + c.code + R"(","message":"expired"}})");
        const std::wstring url = Url("/_api/v2.0/answer");
        ASSERT_EQ(impl->Authorize(nullptr, url.c_str()), S_OK);
        const HRESULT sent = impl->m_request->Get(url.c_str(), nullptr, nullptr);
        SetNow(kStartSeconds + c.later);
        Plan("refresh", c.refresh != nullptr ? c.refresh : refused);
        FailSignIn(c.signInFails);
        EXPECT_EQ(impl->CheckResponse(sent), c.expected);
        EXPECT_EQ(SignInCalls() - signInsBefore, c.signIns);
        FailSignIn(false);
        if (c.nextBearer != nullptr) {
            Answer("GET", "/_api/v2.0/answer", 200, "{}");
            ForgetRequests();
            ASSERT_EQ(impl->Authorize(nullptr, url.c_str()), S_OK);
            ASSERT_EQ(impl->m_request->Get(url.c_str(), nullptr, nullptr), S_OK);
            auto site = SiteRequests();
            ASSERT_EQ(site.size(), 1u);
            EXPECT_EQ(site[0].Header(L"authorization"), c.nextBearer);
            EXPECT_EQ(site[0].Text(L"verdict"), "ok");
        }
    }

    // An authenticator without the OAuth2 token step: the 401 stays.
    ComRef<iVQWebAuthExternalToken> external;
    ASSERT_EQ(CreateWebAuthExternalToken(external.out()), S_OK);
    ASSERT_EQ(external->Init(L"tests", L"Authorization", L"Bearer AT-1"), S_OK);
    auto client = MakeClient(external.get());
    CAPIMSSPV2* impl = Impl(client.get());
    Answer("GET", "/_api/v2.0/answer", 401, R"({"error":{"code":"InvalidAuthenticationToken"}})");
    const std::wstring url = Url("/_api/v2.0/answer");
    ASSERT_EQ(impl->Authorize(nullptr, url.c_str()), S_OK);
    EXPECT_EQ(impl->CheckResponse(impl->m_request->Get(url.c_str(), nullptr, nullptr)),
              static_cast<HRESULT>(0x80770401u));
}

// The digest is fetched on the first write, kept for its lifetime on the
// shared clock (still used at the second it runs out), and fetched again on
// the first write after that; the mock refuses writes without a good one.
TEST_F(CloudDrive, WritesCarryAFreshRequestDigest) {
    Plan("digest_lifetime", "60");
    const struct Step {
        uint64_t at;
        bool fetches;
        const char* digest;
    } steps[] = {
        {0, true, "DIGEST-"},  {30, false, nullptr}, {60, false, nullptr},
        {61, true, "DIGEST-"}, {62, false, nullptr},
    };
    std::string kept;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        SetNow(kStartSeconds + step.at);
        ForgetRequests();
        EXPECT_EQ(Write("/_api/v2.0/drive/items/i1"), S_OK);
        auto site = SiteRequests();
        ASSERT_EQ(site.size(), step.fetches ? 2u : 1u);
        const RecordedRequest& write = site.back();
        EXPECT_EQ(write.Text(L"method"), "PATCH");
        EXPECT_EQ(write.Text(L"verdict"), "ok");
        EXPECT_EQ(write.Text(L"body"), "{\"name\":\"A b.txt\"}");
        if (step.fetches) {
            const RecordedRequest& info = site[0];
            EXPECT_EQ(info.Text(L"method") + " " + info.Text(L"path"), "POST /_api/contextinfo");
            EXPECT_EQ(info.Text(L"body"), "{}");
            EXPECT_EQ(info.Header(L"content-type"), "application/json");
            EXPECT_EQ(info.Header(L"accept"), "application/json; odata=nometadata");
            EXPECT_EQ(info.Header(L"authorization"), "Bearer AT-1");
            EXPECT_NE(write.Header(L"x-requestdigest"), kept);
            kept = write.Header(L"x-requestdigest");
        }
        EXPECT_EQ(write.Header(L"x-requestdigest"), kept);
    }
}

// Bad digest answers: a transport failure lets the write go on without the
// header (even when an expired one was set before), and the mock refuses it;
// an answer that is not a digest fails the write before it is sent, and
// nothing of it is kept: the next write asks again.
TEST_F(CloudDrive, BadDigestAnswers) {
    Plan("digest_lifetime", "60");
    ASSERT_EQ(Write("/_api/v2.0/drive/items/i1"), S_OK);
    SetNow(kStartSeconds + 120);
    const struct Case {
        const char* name;
        std::string contextinfo;
        bool failsBeforeSending;
    } cases[] = {
        {"connection dropped", "\"drop\"", false},
        {"not JSON", R"([200, "<html>digest</html>"])", true},
        {"no digest value", R"([200, "{\"FormDigestTimeoutSeconds\":60}"])", true},
        {"no lifetime", R"([200, "{\"FormDigestValue\":\"D-x\"}"])", true},
        {"digest value of the wrong kind",
         R"([200, "{\"FormDigestValue\":5,\"FormDigestTimeoutSeconds\":60}"])", true},
        {"server error", R"([500, "{\"error\":{\"code\":\"generalException\"}}"])", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plan("contextinfo", c.contextinfo);
        ForgetRequests();
        HRESULT digest = S_OK;
        const HRESULT hr = Write("/_api/v2.0/drive/items/i1", &digest);
        auto site = SiteRequests();
        ASSERT_GE(site.size(), 1u);
        EXPECT_EQ(Paths(site)[0], "POST /_api/contextinfo");
        if (c.failsBeforeSending) {
            EXPECT_TRUE(FAILED(digest));
            EXPECT_EQ(site.size(), 1u);
        } else {
            // (Qt's network layer tries a dropped POST again a few times.)
            EXPECT_EQ(digest, S_OK);
            ASSERT_GE(site.size(), 2u);
            const auto paths = Paths(site);
            for (size_t i = 0; i + 1 < paths.size(); ++i)
                EXPECT_EQ(paths[i], "POST /_api/contextinfo");
            EXPECT_EQ(paths.back(), "PATCH /_api/v2.0/drive/items/i1");
            EXPECT_EQ(site.back().Header(L"x-requestdigest"), "<absent>");
            EXPECT_EQ(site.back().Text(L"verdict"), "no digest");
            EXPECT_EQ(hr, static_cast<HRESULT>(0x80770403u));
        }
    }
    // Nothing was kept from the bad answers: a good one is fetched now.
    Plan("contextinfo", "null");
    ForgetRequests();
    EXPECT_EQ(Write("/_api/v2.0/drive/items/i1"), S_OK);
    EXPECT_EQ(Paths(SiteRequests()), (std::vector<std::string>{"POST /_api/contextinfo",
                                                               "PATCH /_api/v2.0/drive/items/i1"}));
}

// The bearer token goes only to the base URL's origin: a next link, a
// "Location" or a download URL on another host is fetched without it, even
// though the shared request carried it for the request before.
TEST_F(CloudDrive, TheBearerStaysWithTheSite) {
    Answer("GET", "/_api/v2.0/moved", 302, "", {{"Location", "{other}/download/A.txt?x=1"}});
    Answer("GET", "/_api/v2.0/page", 200, R"({"value":[],"@odata.nextLink":"{other}/next?p=2"})");
    const std::wstring localhost = L"https://localhost:" + std::to_wstring(server_->port());
    const struct Case {
        const char* name;
        std::wstring url;
    } cases[] = {
        {"a Location on another port", L"<location>"},
        {"a next link on another port", OtherOrigin() + L"/next?p=2"},
        {"a download URL carrying its own token", OtherOrigin() + L"/dl?tempauth=t1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetRequests();
        EXPECT_EQ(Get(Url("/_api/v2.0/moved")), static_cast<HRESULT>(0x00770302u));
        const std::wstring url =
            c.url == L"<location>"
                ? vyntest::Wide(vyntest::ResponseHeader(impl_->m_request, "Location"))
                : c.url;
        EXPECT_EQ(Get(url), S_OK);
        auto site = SiteRequests();
        auto other = OtherRequests();
        ASSERT_EQ(site.size(), 1u);
        EXPECT_EQ(site[0].Header(L"authorization"), "Bearer AT-1");
        ASSERT_EQ(other.size(), 1u);
        EXPECT_EQ(other[0].Text(L"verdict"), "ok");
        EXPECT_EQ(other[0].Header(L"authorization"), "<absent>");
    }
    // Another host name for the same server: no bearer either (the mock
    ForgetRequests();
    // answers 401, and the client finds its token still good).
    EXPECT_EQ(Get(localhost + L"/_api/v2.0/drive"), CloudStatus(kCloudTokenRenewed));
    auto site = SiteRequests();
    ASSERT_EQ(site.size(), 1u);
    EXPECT_EQ(site[0].Text(L"verdict"), "no bearer");
    // The site itself, named in other letter cases, gets it again.
    ForgetRequests();
    std::wstring upper = SiteOrigin();
    upper.replace(0, 5, L"HTTPS");
    EXPECT_EQ(Get(upper + L"/_api/v2.0/page"), S_OK);
    site = SiteRequests();
    ASSERT_EQ(site.size(), 1u);
    EXPECT_EQ(site[0].Text(L"verdict"), "ok");
}

// The host of a URL is the one before the first '/' after "https://", as the
// network layer reads it: a next link that names the site after "//" and an
// '@' goes to the other host, and the bearer token stays with the site.
TEST_F(CloudDrive, TheBearerStaysWithTheHostBeforeTheFirstSlash) {
    Answer("GET", "/_api/v2.0/page", 200, "{}");
    const std::wstring site = SiteOrigin().substr(wcslen(L"https://"));
    const std::wstring otherPort = std::to_wstring(otherPort_);
    const struct Case {
        std::wstring url;
        const char* mappedHost; // a made-up host the test host sends to the other port
    } cases[] = {
        {OtherOrigin() + L"//@" + site + L"/_api/v2.0/page", nullptr},
        {OtherOrigin() + L"//x@" + site + L"/_api/v2.0/page", nullptr},
        {OtherOrigin() + L"//u:p@" + site + L"/_api/v2.0/page?p=2", nullptr},
        {L"https://[::1]:" + otherPort + L"//@" + site + L"/_api/v2.0/page", "::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.url.c_str()));
        // The shared request carries the bearer from a request to the site.
        ForgetRequests();
        ASSERT_EQ(Get(Url("/_api/v2.0/page")), S_OK);
        ForgetRequests();
        std::unique_ptr<vyntest::ScopedQtHttpHostMap> map;
        if (c.mappedHost != nullptr)
            map = std::make_unique<vyntest::ScopedQtHttpHostMap>(c.mappedHost, otherPort_);
        EXPECT_EQ(Get(c.url), S_OK);
        EXPECT_EQ(SiteRequests().size(), 0u);
        auto other = OtherRequests();
        ASSERT_EQ(other.size(), 1u);
        EXPECT_EQ(other[0].Header(L"authorization"), "<absent>");
        EXPECT_EQ(other[0].Text(L"verdict"), "ok");
    }
}

// A base URL on an IPv6 literal: a next link on another IPv6 host (and port)
// is fetched without the bearer, while the site itself still gets it. The
// test host sends each made-up address to the mock's site or other port.
TEST_F(CloudDrive, TheBearerStaysWithAnIpv6Site) {
    ComRef<iVQHttpRequest> request;
    ASSERT_EQ(CreateHttpRequest(request.out()), S_OK);
    ComRef<iVQCloudDrive> client;
    ASSERT_EQ(CreateCloudDrive(client.out()), S_OK);
    const CloudDriveInitParams params = {auth_.get(), request.get(),
                                         L"https://[2001:db8::1]/sites/a/"};
    ASSERT_EQ(client->Init(&params), S_OK);
    CAPIMSSPV2* impl = Impl(client.get());
    Answer("GET", "/_api/v2.0/page", 200, "{}");
    auto get = [&](const std::wstring& url) {
        ForgetRequests();
        EXPECT_EQ(impl->Authorize(nullptr, url.c_str()), S_OK);
        return impl->m_request->Get(url.c_str(), nullptr, nullptr);
    };
    {
        vyntest::ScopedQtHttpHostMap site("2001:db8::1", server_->port());
        EXPECT_EQ(get(L"https://[2001:db8::1]/_api/v2.0/page"), S_OK);
        auto requests = SiteRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].Header(L"authorization"), "Bearer AT-1");
    }
    for (const WCHAR* url :
         {L"https://[2001:db8::2]:8443/evil/next?p=2", L"https://[2001:db8::2]/evil/next?p=2"}) {
        SCOPED_TRACE(Narrow(url));
        vyntest::ScopedQtHttpHostMap elsewhere("2001:db8::2", otherPort_);
        EXPECT_EQ(get(url), S_OK);
        auto other = OtherRequests();
        ASSERT_EQ(other.size(), 1u);
        EXPECT_EQ(other[0].Header(L"authorization"), "<absent>");
    }
}

// Results reach the callback function, else the callback object, as copies
// that carry the kind, the payload and the authenticator's connection.
TEST_F(CloudDrive, ResultsReachTheCallback) {
    GUID connection = {};
    ASSERT_EQ(auth_->Save(), S_OK);
    ASSERT_EQ(auth_->GetConnectionGuid(&connection), S_OK);

    struct Seen {
        int calls = 0;
        uint32_t kind = 0;
        uint32_t count = 0;
        std::wstring firstId, payload;
        GUID connection = {};
        void Take(iVQCloudRequestResult* result) {
            ++calls;
            kind = result->GetKind();
            CloudItem** items = nullptr;
            CloudUser** users = nullptr;
            if (SUCCEEDED(result->GetItems(&count, &items)) && count > 0) {
                firstId = items[0]->id;
                FreeCloudItemArray(items, count);
            } else if (SUCCEEDED(result->GetUsers(&count, &users)) && count > 0) {
                firstId = users[0]->key;
                FreeCloudUserArray(users, count);
            }
            CountedString text = nullptr;
            if (SUCCEEDED(result->GetPayload(&text)) && text != nullptr) {
                payload = text;
                CountedStringFree(text);
            }
            result->GetConnectionId(&connection);
        }
    };
    struct Receiver : public virtual CVQInternalComRootTpl<Receiver>,
                      public virtual iVQCloudRequestCallback {
        VQ_COM_ROOT_IUNKNOWN(Receiver)
        VQ_INTERFACE_MAP_BEGIN(iVQCloudRequestCallback)
        VQ_INTERFACE_MAP_END()
        void OnResult(void* userData, iVQCloudRequestResult* result) override {
            static_cast<Seen*>(userData)->Take(result);
        }
    };
    const CloudResultCallback function = [](void* userData, iVQCloudRequestResult* result) {
        static_cast<Seen*>(userData)->Take(result);
    };
    void* made = nullptr;
    ASSERT_EQ(CVQInternalComRootTpl<Receiver>::CreateInstance(kObjectItself, &made), S_OK);
    ComRef<iVQCloudRequestCallback> receiver;
    *receiver.out() = static_cast<Receiver*>(made);

    CloudItem* item = static_cast<CloudItem*>(calloc(1, sizeof(CloudItem)));
    ASSERT_EQ(WideStrDup(L"item-1", &item->id), S_OK);
    CloudUser* user = static_cast<CloudUser*>(calloc(1, sizeof(CloudUser)));
    ASSERT_EQ(WideStrDup(L"ann@example.com", &user->key), S_OK);

    static const WCHAR kPayload[] = L"payload text";
    CountedString payload = CountedStringAllocBytes(kPayload, sizeof kPayload - sizeof(WCHAR));
    ASSERT_NE(payload, nullptr);
    Seen byFunction, byObject, byNeither, usersSeen;
    EXPECT_EQ(impl_->DeliverResult(function, receiver.get(), &byFunction, kCloudResultGetItem,
                                   &item, 1, nullptr, 0, payload),
              S_OK);
    EXPECT_EQ(impl_->DeliverResult(nullptr, receiver.get(), &byObject, kCloudResultSearch, &item, 1,
                                   nullptr, 0, nullptr),
              S_OK);
    EXPECT_EQ(impl_->DeliverResult(nullptr, nullptr, &byNeither, kCloudResultSearch, &item, 1,
                                   nullptr, 0, nullptr),
              S_OK);
    EXPECT_EQ(impl_->DeliverResult(function, nullptr, &usersSeen, kCloudResultShareItem, &item, 1,
                                   &user, 1, nullptr),
              S_OK);

    EXPECT_EQ(byFunction.calls, 1);
    EXPECT_EQ(byFunction.kind, kCloudResultGetItem);
    EXPECT_EQ(byFunction.firstId, L"item-1");
    EXPECT_EQ(byFunction.payload, L"payload text");
    EXPECT_EQ(memcmp(&byFunction.connection, &connection, sizeof connection), 0);
    EXPECT_EQ(byObject.calls, 1);
    EXPECT_EQ(byObject.kind, kCloudResultSearch);
    EXPECT_EQ(byNeither.calls, 0);
    EXPECT_EQ(usersSeen.calls, 1);
    EXPECT_EQ(usersSeen.firstId, L"ann@example.com");
    // The caller's records are its own still.
    EXPECT_STREQ(item->id, L"item-1");
    FreeCloudItem(item);
    FreeCloudUser(user);
    CountedStringFree(payload);
}

} // namespace
