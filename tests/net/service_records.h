// Shared pieces of the tests that talk to the python mock services (the
// OAuth2 service of tests/net and the cloud site of tests/cloud): the
// requests a service recorded, one response header of an answer, and the
// first leg of an interactive sign-in (opening the authorize URL and catching
// the redirect without following it).
#pragma once

#include <string>
#include <vector>

#include "net/httprequest.h"
#include "net/jsonitem.h"
#include "runtime/comroot.h"
#include "runtime/types.h"

namespace vyntest {

// One request as a mock service recorded it (one line of requests.jsonl).
struct RecordedRequest {
    ComRef<iVQJSONItem> item;
    // A string member ("method", "path", "body", ...); "<absent>" when missing.
    std::string Text(const WCHAR* name) const;
    // The first value parse_qs found for name in "query" or "form".
    std::string Param(const WCHAR* part, const WCHAR* name) const;
    // A request header by its lower-case name; "<absent>" when not sent.
    std::string Header(const WCHAR* name) const;
};

// Every line of the file, in order; an unreadable line fails the test.
std::vector<RecordedRequest> ReadRecordedRequests(const std::string& file);

// The value of the header `name` (case ignored) of the request's last answer;
// empty when there is none.
std::string ResponseHeader(iVQHttpRequest* request, const char* name);

// Opens the authorize URL with a new request of the installed factory and
// hands back the "Location" of its 302 answer. E_FAIL for another status.
HRESULT CatchAuthorizeRedirect(const WCHAR* authorizeUrl, const WCHAR* userAgent,
                               std::string* location);

} // namespace vyntest
