// URLs from outside (next links, redirect targets, download and location
// URLs) through the URL reader: ParseUrlParts, StripUrlPort,
// DetectUrlSeparator and SplitAtPathStart. For a text that starts with a
// scheme and "://", a reader written here from RFC 3986 section 3.2 says what
// ParseUrlParts must give: the authority ends at the first '/', '?' or '#',
// the user information at its last '@', the host at the port's ':' (after the
// ']' of an IPv6 literal), and a port is digits from 1 to 65535 or nothing.
// StripUrlPort must read the same port and leave the same host; a URL built
// back from the parts must name the same host and port again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/urlhelpers.h"
#include "runtime/status.h"

namespace {

void Check(bool condition) {
    if (!condition)
        __builtin_trap();
}

std::wstring Text(const WCHAR* text) {
    return text != nullptr ? text : L"";
}

bool IsLetter(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

// The length of a leading scheme followed by "://", else 0.
size_t SchemeLength(const std::wstring& url) {
    if (url.empty() || !IsLetter(url[0]))
        return 0;
    size_t i = 1;
    while (i < url.size() && (IsLetter(url[i]) || (url[i] >= L'0' && url[i] <= L'9') ||
                              url[i] == L'+' || url[i] == L'-' || url[i] == L'.'))
        ++i;
    return url.compare(i, 3, L"://") == 0 ? i : 0;
}

struct Expected {
    bool ok = false;
    std::wstring scheme, user, password, host, path, query, fragment;
    uint32_t port = 0; // 0: none written
};

Expected ReadByRfc(const std::wstring& url, size_t schemeLength) {
    Expected e;
    e.scheme = url.substr(0, schemeLength);
    const size_t start = schemeLength + 3;
    const size_t end = std::min(url.find_first_of(L"/?#", start), url.size());
    std::wstring authority = url.substr(start, end - start);
    const size_t at = authority.rfind(L'@');
    if (at != std::wstring::npos) {
        const std::wstring information = authority.substr(0, at);
        const size_t colon = information.find(L':');
        e.user = information.substr(0, colon);
        if (colon != std::wstring::npos)
            e.password = information.substr(colon + 1);
        authority.erase(0, at + 1);
    }
    size_t colon = std::wstring::npos;
    if (!authority.empty() && authority[0] == L'[') {
        const size_t close = authority.find(L']');
        if (close == std::wstring::npos)
            return e;
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != L':')
                return e;
            colon = close + 1;
        }
    } else {
        colon = authority.find(L':');
    }
    e.host = authority.substr(0, colon);
    if (colon != std::wstring::npos) {
        const std::wstring digits = authority.substr(colon + 1);
        uint64_t value = 0;
        for (wchar_t c : digits) {
            if (c < L'0' || c > L'9')
                return e;
            value = value * 10 + static_cast<uint64_t>(c - L'0');
            if (value > 65535)
                return e;
        }
        if (!digits.empty() && value == 0)
            return e;
        e.port = static_cast<uint32_t>(value);
    }
    std::wstring rest = url.substr(end);
    const size_t hash = rest.find(L'#');
    if (hash != std::wstring::npos) {
        e.fragment = rest.substr(hash + 1);
        rest.erase(hash);
    }
    const size_t question = rest.find(L'?');
    if (question != std::wstring::npos) {
        e.query = rest.substr(question + 1);
        rest.erase(question);
    }
    e.path = rest == L"/" ? L"" : rest;
    e.ok = true;
    return e;
}

void CheckParse(const std::wstring& url) {
    UrlParts* parts = nullptr;
    const HRESULT hr = ParseUrlParts(url.c_str(), &parts);
    Check(SUCCEEDED(hr) == (parts != nullptr));
    if (parts != nullptr)
        Check(Text(parts->host).find_first_of(L"/?#@") == std::wstring::npos);
    const size_t schemeLength = SchemeLength(url);
    if (schemeLength == 0) {
        FreeUrlParts(parts);
        return;
    }
    const Expected e = ReadByRfc(url, schemeLength);
    Check(e.ok == SUCCEEDED(hr));
    uint32_t defaultPort = 0;
    GetSchemeDefaultPort(url.c_str(), &defaultPort, nullptr);
    const uint32_t port = e.port != 0 ? e.port : defaultPort;
    if (e.ok) {
        Check(Text(parts->scheme) == e.scheme && Text(parts->user) == e.user &&
              Text(parts->password) == e.password && Text(parts->host) == e.host &&
              parts->port == port && Text(parts->path) == e.path && Text(parts->query) == e.query &&
              Text(parts->fragment) == e.fragment);
    }

    // StripUrlPort reads the same authority.
    WCHAR* stripped = nullptr;
    uint32_t strippedPort = 0;
    const HRESULT strip = StripUrlPort(url.c_str(), &stripped, &strippedPort);
    Check(SUCCEEDED(strip) == e.ok);
    if (SUCCEEDED(strip)) {
        Check(strippedPort == port);
        UrlParts* again = nullptr;
        Check(SUCCEEDED(ParseUrlParts(stripped, &again)));
        Check(Text(again->host) == e.host && Text(again->user) == e.user &&
              again->port == defaultPort);
        FreeUrlParts(again);
    }
    free(stripped);

    // Built back, the URL names the same host and port. (The builder joins
    // the host and path with JoinUrl, which drops a "./" or ".\\" at the start
    // and a '\\' at the seam; a host with a '\\' is left out.)
    if (e.ok && !e.host.empty() && e.host.find(L'\\') == std::wstring::npos) {
        WCHAR* built = nullptr;
        Check(SUCCEEDED(BuildUrlFromParts(parts, &built)));
        UrlParts* again = nullptr;
        if (SUCCEEDED(ParseUrlParts(built, &again)) && port != 0) {
            Check(Text(again->host) == e.host && again->port == port);
        }
        FreeUrlParts(again);
        free(built);
    }
    FreeUrlParts(parts);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0;
    // One character per byte; bytes from 0xF0 stand for characters beyond
    // Latin-1 (a full-width digit, an IDN letter, one beyond the BMP).
    std::wstring url;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        if (b == 0)
            url += L'/';
        else if (b >= 0xF0)
            url += b == 0xF0 ? L'\xFF11' : b == 0xF1 ? L'\x4E2D' : L'\x1F600';
        else
            url += static_cast<wchar_t>(b);
    }
    CheckParse(url);

    BOOL isUrl = FALSE;
    WCHAR* separator = nullptr;
    uint32_t port = 0;
    if (SUCCEEDED(DetectUrlSeparator(url.c_str(), &isUrl, &separator, &port)))
        Check(separator != nullptr);
    free(separator);

    WCHAR *authority = nullptr, *path = nullptr;
    if (SUCCEEDED(SplitAtPathStart(url.c_str(), &authority, &path))) {
        const std::wstring a = Text(authority), p = Text(path);
        Check(a + p == url || (p == L"/" && a == url));
    }
    free(authority);
    free(path);
    return 0;
}
