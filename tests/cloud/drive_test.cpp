// The cloud drive client against the python mock site and identity service
// (tests/cloud/cloud_service.py) over TLS, reached through the Qt test host:
// creation, Init and readiness, the request frame (authorisation, the answer
// checks, the status mapping, the request digest on the shared clock, the
// delivery of results), and the bearer token kept to the site's own origin.
#include <gtest/gtest.h>

#include "cloud/clouddrive.h"
#include "cloud/internal/clouddriveimpl.h"
#include "net/httprequest.h"
#include "runtime/status.h"
#include "tests/cloud/cloud_world.h"

namespace {

class CloudDrive : public vyntest::CloudWorld {};

TEST_F(CloudDrive, TheMockServesASignedInRequest) {
    auto auth = SignedIn();
    EXPECT_EQ(SignInCalls(), 1);
    ComRef<iVQHttpRequest> request;
    ASSERT_EQ(CreateHttpRequest(request.out()), S_OK);
    const std::wstring url = SiteOrigin() + L"/_api/v2.0/drive";
    ASSERT_EQ(auth->AuthorizeRequest(request.get(), url.c_str()), S_OK);
    ASSERT_EQ(request->Get(url.c_str(), nullptr, nullptr), S_OK);
    uint32_t status = 0;
    ASSERT_EQ(request->GetStatus(&status, nullptr), S_OK);
    EXPECT_EQ(status, 200u);
    auto site = SiteRequests();
    ASSERT_EQ(site.size(), 1u);
    EXPECT_EQ(site[0].Text(L"verdict"), "ok");
}

} // namespace
