// The world of the cloud client tests: the python mock site and identity
// service (tests/cloud/cloud_service.py) over TLS on 127.0.0.1, its test CA
// trusted by the Qt test host, a private hive and settings, one clock for the
// client and the mock that a test moves by hand, an OAuth2 authenticator that
// signs in through the mock with PKCE, and the requests the mock recorded.
//
//   class MyTest : public vyntest::CloudWorld {};
//   TEST_F(MyTest, Something) {
//       auto client = MakeClient(); // signed in, ready, at BaseUrl()
//       Answer("GET", "/_api/v2.0/x", 404, R"({"error":{"code":"itemNotFound"}})");
//       ...
//       auto site = SiteRequests();
//   }
//
// One server serves the whole program; every test starts from an empty record,
// a fresh identity state, no canned answers and the clock at kStartSeconds.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud/clouddrive.h"
#include "net/webauthoauth2.h"
#include "runtime/comroot.h"
#include "tests/net/qt_http_host.h"
#include "tests/net/service_records.h"
#include "tests/support/https_server.h"
#include "tests/support/private_hives.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"

namespace vyntest {

class CloudWorld : public testing::Test {
protected:
    static constexpr uint64_t kStartSeconds = 1800000000;

    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // "https://127.0.0.1:<port>" of the site and of the other host.
    static std::wstring SiteOrigin();
    static std::wstring OtherOrigin();
    // The client's base URL: the site origin with "/".
    static std::wstring BaseUrl() { return SiteOrigin() + L"/"; }

    // The clock of the client (WebAuthNowMs) and of the mock, in seconds.
    void SetNow(uint64_t seconds);
    uint64_t Now() const { return nowSeconds_; }

    // A top-level member of the mock's scenario (its JSON text); the file is
    // written again at once.
    void Plan(const std::string& key, const std::string& json);
    // A canned answer of the site for one method and path.
    void Answer(const std::string& method, const std::string& path, int status,
                const std::string& body, const std::map<std::string, std::string>& headers = {});

    // A new OAuth2 authenticator for the mock's identity part, signed in
    // once (one interactive sign-in through SignInCalls()).
    ComRef<iVQWebAuthOAuth2> SignedIn();
    // A ready client over a new request object and a signed-in authenticator
    // (or the one given), at BaseUrl(); the request object too when asked.
    ComRef<iVQCloudDrive> MakeClient(iVQWebAuth* authenticator = nullptr,
                                     ComRef<iVQHttpRequest>* requestOut = nullptr);

    // Interactive sign-ins so far; while FailSignIn is set each one fails.
    static int SignInCalls();
    static void FailSignIn(bool fail);
    // Makes the world's sign-in the process's sign-in hook, used by
    // authenticators made without a callback of their own (as the site
    // resolution makes them); ResetSignInCallbacks undoes it.
    static void InstallSignInHook();

    std::vector<RecordedRequest> Requests() const;
    // The requests the site part (paths under "/_api") and the other host
    // recorded, in order.
    std::vector<RecordedRequest> SiteRequests() const;
    std::vector<RecordedRequest> OtherRequests() const;
    void ForgetRequests() const;

    static TempDir* work_;
    static HttpsServer* server_;
    static std::string why_;
    static int otherPort_;

    TempDir dir_;
    ScopedPrivateHives hives_{dir_.path()};
    ScopedSettingsOverride settings_;
    ScopedQtHttpFactory factory_;
    std::unique_ptr<ScopedQtHttpTrust> trust_;

private:
    void WriteScenario();

    uint64_t nowSeconds_ = kStartSeconds;
    std::map<std::string, std::string> plan_;
    std::map<std::string, std::string> answers_;
};

} // namespace vyntest
