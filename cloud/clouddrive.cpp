// The cloud drive client object: creation, Init and the lock, and the request
// frame that every operation follows.
#include "cloud/clouddrive.h"

#include <cstdarg>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "cloud/cloudreaders.h"
#include "cloud/internal/clouddriveimpl.h"
#include "crypto/memory.h"
#include "net/jsonitem.h"
#include "net/urlhelpers.h"
#include "net/webauthoauth2.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/trace.h"

#ifndef VYN_CLOUD_LOCATIONS
#define VYN_CLOUD_LOCATIONS 0
#endif

namespace {

// The digest vouches for the signed-in user's writes: wiped before it goes.
void FreeDigest(WCHAR* digest) {
    if (digest != nullptr)
        WipeBuffer(digest, wcslen(digest) * sizeof(WCHAR));
    free(digest);
}

} // namespace

CAPIMSSPV2::CAPIMSSPV2() {
    ListingCacheInit(&m_listingCache);
    ListingCacheInit(&m_sharedCache);
}

CAPIMSSPV2::~CAPIMSSPV2() {
    if (m_request != nullptr)
        m_request->Release();
    if (m_authenticator != nullptr)
        m_authenticator->Release();
    FreeDigest(m_requestDigest);
    for (WCHAR* text : {m_driveId, m_rootItemId, m_rootItemAddress, m_baseUrl, m_rootTenantName,
                        m_tenantId, m_tenantName, m_downloadFolder})
        free(text);
    ListingCacheClear(&m_listingCache);
    ListingCacheClear(&m_sharedCache);
}

HRESULT CAPIMSSPV2::Init(const CloudDriveInitParams* params) {
    CLockerScope lock(*this);
    if (params != nullptr) {
        if (m_baseUrl == nullptr && params->baseUrl != nullptr) {
            HRESULT hr = WideStrDup(params->baseUrl, &m_baseUrl);
            if (FAILED(hr))
                return E_OUTOFMEMORY;
        }
        if (m_authenticator == nullptr && params->authenticator != nullptr) {
            m_authenticator = params->authenticator;
            m_authenticator->AddRef();
        }
        if (m_request == nullptr && params->request != nullptr) {
            m_request = params->request;
            m_request->AddRef();
        }
    }
    m_ready = (m_authenticator != nullptr && m_request != nullptr && m_baseUrl != nullptr) ? 1 : 0;
    return S_OK;
}

HRESULT CAPIMSSPV2::ReservedOperation() {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::IsReady() {
    CLockerScope lock(*this);
    return m_ready ? S_OK : E_NOT_INITIALIZED;
}

HRESULT CAPIMSSPV2::SetDownloadFolder(const WCHAR* folder) {
    CLockerScope lock(*this);
    WCHAR* copy = nullptr;
    if (folder != nullptr && FAILED(WideStrDup(folder, &copy)))
        return E_OUTOFMEMORY;
    free(m_downloadFolder);
    m_downloadFolder = copy;
    return S_OK;
}

namespace {

// Answer headers the site uses to say something about the request: a
// diagnostic text worth tracing, and the marker of a read-only site.
constexpr WCHAR kDiagnosticsHeader[] = L"x-ms-diagnostics";
constexpr WCHAR kInvokeAppHeader[] = L"X-MS-InvokeApp";
constexpr WCHAR kReadOnlyMarker[] = L"RequireReadOnly";
constexpr WCHAR kDigestHeader[] = L"X-RequestDigest";
constexpr WCHAR kAuthorizationHeader[] = L"Authorization";

void TraceLine(int level, const WCHAR* format, ...) {
    if (!TraceIsOpen())
        return;
    va_list arguments;
    va_start(arguments, format);
    TraceWriteV(TraceGetGlobal(), level, format, arguments);
    va_end(arguments);
}

bool Equal(const WCHAR* a, const WCHAR* b) {
    return a != nullptr && b != nullptr && wcscmp(a, b) == 0;
}

// Scheme, host and port of a URL (the port explicit, else the scheme's default).
struct Origin {
    std::wstring scheme, host;
    uint32_t port = 0;
};

bool ReadOrigin(const WCHAR* url, Origin* origin) {
    UrlParts* parts = nullptr;
    if (FAILED(ParseUrlParts(url, &parts)) || parts == nullptr)
        return false;
    // The host as ParseUrlParts reads it: in the authority, which ends at the
    // first '/', '?' or '#' after the scheme's "://", after the user
    // information, an IPv6 literal with its brackets, the port after them.
    const bool ok = parts->scheme != nullptr && parts->host != nullptr && parts->port != 0 &&
                    parts->port <= 65535;
    if (ok) {
        origin->scheme = parts->scheme;
        origin->host = parts->host;
        origin->port = parts->port;
    }
    FreeUrlParts(parts);
    return ok;
}

// Whether the text starts with a scheme and its ':' (RFC 3986 section 3.1: a
// letter, then letters, digits, '+', '-' and '.').
bool StartsWithScheme(const WCHAR* text) {
    auto letter = [](WCHAR c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); };
    if (!letter(text[0]))
        return false;
    const WCHAR* p = text + 1;
    while (letter(*p) || (*p >= L'0' && *p <= L'9') || *p == L'+' || *p == L'-' || *p == L'.')
        ++p;
    return *p == L':';
}

// Equal but for the letter case of ASCII letters: schemes and host names are
// compared so; any other character must be the same (a locale's case
// folding would make other letters, the Kelvin sign for one, equal to ASCII).
bool SameNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        wchar_t x = a[i], y = b[i];
        if (x >= L'A' && x <= L'Z')
            x = static_cast<wchar_t>(x - L'A' + L'a');
        if (y >= L'A' && y <= L'Z')
            y = static_cast<wchar_t>(y - L'A' + L'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

bool CAPIMSSPV2::IsBaseOrigin(const WCHAR* url) const {
    if (url == nullptr || m_baseUrl == nullptr)
        return false;
    // A relative URL is joined to the base URL before it is sent. A URL that
    // starts with a scheme is not relative, "://" or not: "https:evil/x" is
    // read by some clients as a request to the host evil.
    if (!StartsWithScheme(url) && wcsstr(url, L"://") == nullptr &&
        !(url[0] == L'/' && url[1] == L'/'))
        return true;
    Origin target, base;
    if (!ReadOrigin(url, &target) || !ReadOrigin(m_baseUrl, &base))
        return false;
    return SameNoCase(target.scheme, base.scheme) && SameNoCase(target.host, base.host) &&
           target.port == base.port;
}

HRESULT CAPIMSSPV2::Authorize(IUnknown* progress, const WCHAR* url) {
    HRESULT hr = m_request->PrepareRequest(progress, url);
    if (FAILED(hr))
        return hr;
    // Headers stay on the shared request from one operation to the next, so
    // a URL of another origin (a next link, a redirect, a download URL) must
    // have the bearer token taken off rather than merely not added.
    if (IsBaseOrigin(url))
        hr = m_authenticator->AuthorizeRequest(m_request, url);
    else
        hr = m_request->SetHeader(kAuthorizationHeader, nullptr);
    if (FAILED(hr))
        return hr;
    hr = m_request->SetProgressSink(progress);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CAPIMSSPV2::CheckResponse(HRESULT sendStatus) {
    HttpHeaderRecord** headers = nullptr;
    uint32_t count = 0;
    HRESULT hr = m_request->GetResponseHeaders(&headers, &count);
    if (FAILED(hr))
        return hr;
    bool readOnly = false;
    for (uint32_t i = 0; i < count; ++i) {
        const HttpHeaderRecord* header = headers[i];
        if (header == nullptr || header->name == nullptr || header->value == nullptr)
            continue;
        // Header names are compared without regard to letter case, as HTTP
        // defines them (HTTP/2 sends them in lower case).
        if (wcscasecmp(header->name, kDiagnosticsHeader) == 0)
            TraceLine(2, L"Server has returned <%ls>", header->value);
        else if (wcscasecmp(header->name, kInvokeAppHeader) == 0 &&
                 wcsstr(header->value, kReadOnlyMarker) != nullptr)
            readOnly = true;
    }
    FreeHttpHeaders(headers, count);

    uint32_t status = 0;
    hr = m_request->GetStatus(&status, nullptr);
    if (FAILED(hr))
        return hr;
    if (status < 300)
        return sendStatus == E_VQ_UNKNOWN_NETWORK_ERROR ? CloudStatus(kCloudNetworkUnknown)
                                                        : sendStatus;
    if (status == 403 && readOnly)
        return CloudStatus(kCloudSiteReadOnly);

    const HRESULT converted = HttpStatusToHResult(status);
    BYTE* body = nullptr;
    uint32_t length = 0;
    hr = m_request->GetResponseBody(&body, &length);
    if (FAILED(hr))
        return hr;
    BOOL retry = FALSE;
    hr = MapServerError(converted, body, length, &retry);
    free(body);
    if (FAILED(hr))
        return hr;
    return static_cast<uint32_t>(converted) == 0x80770401u ? CloudStatus(kCloudTokenRenewed)
                                                           : converted;
}

HRESULT CAPIMSSPV2::MapServerError(HRESULT status, const BYTE* body, uint32_t length, BOOL* retry) {
    // A conflict means the same whatever the answer says about it.
    if (static_cast<uint32_t>(status) == 0x80770409u)
        return E_FILE_EXISTS;
    if (body == nullptr || length == 0)
        return status;
    ComRef<iVQJSONItem> json;
    if (FAILED(ParseJson(reinterpret_cast<const char*>(body), length, json.out())))
        return status;
    if (TraceIsOpen()) {
        const std::string text(reinterpret_cast<const char*>(body), length);
        TraceLine(0, L"Server has returned the following error : <%hs>", text.c_str());
    }
    ComRef<iVQJSONItem> error;
    if (FAILED(json->GetChild(L"error", error.out(), FALSE)))
        return status;
    WCHAR* code = nullptr;
    WCHAR* message = nullptr;
    WCHAR* inner = nullptr;
    HRESULT hr = ReadErrorObject(error.get(), &code, &message, &inner);
    HeapText holdCode(code), holdMessage(message), holdInner(inner);
    if (hr == E_OUTOFMEMORY)
        return hr;
    HRESULT replaced = status;
    if (SUCCEEDED(ExtractServiceErrorCode(json.get(), &replaced)))
        status = replaced;

    switch (static_cast<uint32_t>(status)) {
    case 0x80770400u:
    case 0x80770503u:
        if (Equal(inner, L"ownerCannotShareWithSelf"))
            return CloudStatus(kCloudShareWithSelf);
        if (Equal(code, L"invalid_grant"))
            return CloudStatus(kCloudGrantInvalid);
        if (Equal(inner, L"secureSharingInvalidRequest"))
            return CloudStatus(kCloudSecureSharingRefused);
        return status;
    case 0x80770401u: {
        if (!Equal(code, L"unauthenticated") && !Equal(code, L"InvalidAuthenticationToken"))
            return status;
        ComRef<iVQWebAuthOAuth2> oauth;
        hr = m_authenticator->QueryInterface(IID_iVQWebAuthOAuth2,
                                             reinterpret_cast<void**>(oauth.out()));
        if (hr == E_NOINTERFACE)
            return status;
        if (FAILED(hr))
            return hr;
        hr = oauth->EnsureToken();
        if (FAILED(hr))
            return CloudStatus(kCloudTokenRenewalFailed);
        if (retry != nullptr)
            *retry = TRUE;
        return hr;
    }
    case 0x80770403u:
        if (Equal(code, L"accessDenied"))
            return CloudStatus(kCloudAccessDenied);
        if (Equal(code, L"ErrorAccountSuspend"))
            return CloudStatus(kCloudAccountSuspended);
        if (Equal(code, L"ErrorMessageSubmissionBlocked"))
            return CloudStatus(kCloudMailBlocked);
        return status;
    case 0x80770404u:
        return Equal(code, L"ResourceNotFound") ? CloudStatus(kCloudResourceMissing) : E_NOTFOUND;
    default:
        return status;
    }
}

HRESULT CAPIMSSPV2::RefreshRequestDigest() {
    const int64_t now = static_cast<int64_t>(WebAuthNowMs() / 1000);
    if (m_requestDigest != nullptr && m_digestExpiry >= now)
        return m_request->SetHeader(kDigestHeader, m_requestDigest);

    ComRef<iVQHttpRequest> second;
    HRESULT hr = CreateHttpRequest(second.out());
    if (FAILED(hr))
        return hr;
    hr = second->AttachAuthenticator(m_authenticator);
    if (FAILED(hr))
        return hr;
    WCHAR* url = nullptr;
    hr = JoinUrl(m_baseUrl, L"/_api/contextinfo", &url, FALSE);
    if (FAILED(hr))
        return hr;
    HeapText holdUrl(url);
    hr = m_authenticator->AuthorizeRequest(second.get(), url);
    if (FAILED(hr))
        return hr;
    if (FAILED(hr = second->SetHeader(L"Content-Type", L"application/json")) ||
        FAILED(hr = second->SetHeader(L"Accept", L"application/json; odata=nometadata")))
        return hr;
    static const BYTE kEmptyObject[] = {'{', '}'};
    if (FAILED(second->Post(url, kEmptyObject, sizeof kEmptyObject, 0, nullptr))) {
        // The write goes on without a digest: an expired one kept on the
        // shared request would only be refused.
        m_request->SetHeader(kDigestHeader, nullptr);
        return S_OK;
    }

    BYTE* body = nullptr;
    uint32_t length = 0;
    hr = second->GetResponseBody(&body, &length);
    if (FAILED(hr))
        return hr;
    HeapPtr<BYTE> holdBody(body);
    ComRef<iVQJSONItem> json, value, timeout;
    WCHAR* digest = nullptr;
    int32_t seconds = 0;
    if (FAILED(hr = ParseJson(reinterpret_cast<const char*>(body), length, json.out())) ||
        FAILED(hr = json->GetChild(L"FormDigestValue", value.out(), FALSE)) ||
        FAILED(hr = value->GetString(&digest)) ||
        FAILED(hr = json->GetChild(L"FormDigestTimeoutSeconds", timeout.out(), FALSE)) ||
        FAILED(hr = timeout->GetInt32(&seconds))) {
        FreeDigest(digest);
        return hr;
    }
    if (digest == nullptr)
        return E_NOTFOUND;
    FreeDigest(m_requestDigest);
    m_requestDigest = digest;
    m_digestExpiry = now + seconds;
    return m_request->SetHeader(kDigestHeader, m_requestDigest);
}

HRESULT CAPIMSSPV2::DeliverResult(CloudResultCallback function, iVQCloudRequestCallback* object,
                                  void* userData, uint32_t kind, CloudItem* const* items,
                                  uint32_t itemCount, CloudUser* const* users, uint32_t userCount,
                                  const WCHAR* payload) {
    if (function == nullptr && object == nullptr)
        return S_OK;
    GUID connection = {};
    HRESULT hr = m_authenticator->GetConnectionGuid(&connection);
    if (FAILED(hr))
        return hr;
    ComRef<iVQCloudRequestResult> result;
    hr = CreateConnectorResult(result.out());
    if (FAILED(hr))
        return hr;
    hr = users != nullptr ? result->SetUsers(kind, users, userCount, payload, &connection)
                          : result->SetItems(kind, items, itemCount, payload, &connection);
    if (FAILED(hr))
        return hr;
    if (function != nullptr)
        function(userData, result.get());
    else
        object->OnResult(userData, result.get());
    return S_OK;
}

HRESULT CreateCloudDrive(iVQCloudDrive** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    if (!VYN_CLOUD_LOCATIONS)
        return E_NOTIMPL;
    return CVQInternalComRootTpl<CAPIMSSPV2>::CreateInstance(IID_iVQCloudDrive,
                                                             reinterpret_cast<void**>(out));
}
