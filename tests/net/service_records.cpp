/*
 * Helpers that read back what a mock service recorded and what an answer carried, through the
 * product's JSON and HTTP request interfaces. RecordedRequest's getters walk one parsed line and
 * turn any missing member or failed call into "<absent>"; ReadRecordedRequests parses each line of
 * a file into one of them; CatchAuthorizeRedirect pairs a GET with ResponseHeader to get a
 * redirect target.
 */
#include "tests/net/service_records.h"

#include <strings.h>

#include <fstream>

#include <gtest/gtest.h>

#include "runtime/heap.h"
#include "tests/support/text.h"

namespace vyntest {
namespace {

// HeapText takes ownership so the string is freed after narrowing; a null string reads as
// "<null>".
std::string TakeText(WCHAR* text) {
    HeapText hold(text);
    return text != nullptr ? Narrow(text) : "<null>";
}

} // namespace

std::string RecordedRequest::Text(const WCHAR* name) const {
    ComRef<iVQJSONItem> child;
    WCHAR* text = nullptr;
    // || stops at the first failure, so child is never used when GetChild failed.
    if (FAILED(item->GetChild(name, child.out(), FALSE)) || FAILED(child->GetString(&text)))
        return "<absent>";
    return TakeText(text);
}

std::string RecordedRequest::Param(const WCHAR* part, const WCHAR* name) const {
    ComRef<iVQJSONItem> section, values, first;
    WCHAR* text = nullptr;
    // Walks part, then name, then the list's first entry, since each name maps to a list of
    // values.
    if (FAILED(item->GetChild(part, section.out(), FALSE)) ||
        FAILED(section->GetChild(name, values.out(), FALSE)) ||
        FAILED(values->GetChildAt(0, first.out())) || FAILED(first->GetString(&text)))
        return "<absent>";
    return TakeText(text);
}

std::string RecordedRequest::Header(const WCHAR* name) const {
    ComRef<iVQJSONItem> headers, value;
    WCHAR* text = nullptr;
    if (FAILED(item->GetChild(L"headers", headers.out(), FALSE)) ||
        FAILED(headers->GetChild(name, value.out(), FALSE)) || FAILED(value->GetString(&text)))
        return "<absent>";
    return TakeText(text);
}

std::vector<RecordedRequest> ReadRecordedRequests(const std::string& file) {
    std::vector<RecordedRequest> list;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        RecordedRequest r;
        // EXPECT records the failure but the entry is still added, so the list has one entry per
        // line.
        EXPECT_EQ(ParseJson(line.c_str(), static_cast<uint32_t>(line.size()), r.item.out()), S_OK)
            << line;
        list.push_back(std::move(r));
    }
    return list;
}

std::string ResponseHeader(iVQHttpRequest* request, const char* name) {
    HttpHeaderRecord** headers = nullptr;
    uint32_t count = 0;
    std::string value;
    // A repeated header keeps its last value; FreeHttpHeaders also gets the null, zero outputs
    // when the call failed.
    if (SUCCEEDED(request->GetResponseHeaders(&headers, &count)))
        for (uint32_t i = 0; i < count; ++i)
            if (strcasecmp(Narrow(headers[i]->name).c_str(), name) == 0)
                value = Narrow(headers[i]->value);
    FreeHttpHeaders(headers, count);
    return value;
}

HRESULT CatchAuthorizeRedirect(const WCHAR* authorizeUrl, const WCHAR* userAgent,
                               std::string* location) {
    ComRef<iVQHttpRequest> request;
    HRESULT hr = CreateHttpRequest(request.out());
    if (SUCCEEDED(hr))
        hr = request->Open(nullptr, 0, 0, userAgent);
    if (SUCCEEDED(hr))
        hr = request->Get(authorizeUrl, nullptr, nullptr);
    if (FAILED(hr))
        return hr;
    uint32_t status = 0;
    // A failed GetStatus leaves status 0, which the check below turns into E_FAIL.
    request->GetStatus(&status, nullptr);
    // Only 302 counts; 301 or 303 give E_FAIL.
    if (status != 302)
        return E_FAIL;
    *location = ResponseHeader(request.get(), "Location");
    return S_OK;
}

} // namespace vyntest
