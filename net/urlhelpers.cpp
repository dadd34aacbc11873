// URL helpers: wide strings are worked on as std::wstring and handed out as
// malloc copies; an allocation failure anywhere becomes E_OUTOFMEMORY at the
// function's boundary.
#include "net/urlhelpers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <new>
#include <string>

#include "runtime/heap.h"
#include "runtime/status.h"

namespace {

// Each entry pairs a lowercase scheme name with its default port and with whether it is written in
// authority form. The authority flag picks "://" over ":" in BuildUrl, and it decides whether Join
// leaves a joined text that starts with the scheme without a leading '/'. A port of 0 means the
// scheme has no default, and that is also what DefaultPortOf gives when no scheme matches.
struct Scheme {
    const wchar_t* name;
    uint32_t port;
    bool authorityForm;
};

// Longer names before their prefixes, so that the first match is the right one.
const Scheme kSchemes[] = {
    {L"https", 443, true}, {L"http", 80, true},    {L"file", 0, true},     {L"wss", 443, true},
    {L"ws", 80, true},     {L"telnet", 23, true},  {L"mailto", 25, false}, {L"imaps", 993, false},
    {L"imap", 143, false}, {L"pop3s", 995, false}, {L"pop3", 110, false},  {L"smtps", 465, false},
    {L"smtp", 25, false},  {L"sftp", 22, true},    {L"ftps", 990, true},   {L"ftp", 21, true},
    {L"svn", 3690, true},
};

// Fills the "#OS#" marker in BuildUserAgent and is what GetOsName copies out.
const wchar_t kOsName[] = L"Linux x86_64";

// Copies the text together with its terminator into a malloc block that the caller frees with
// free. On failure *out is left as it was, so callers null it beforehand.
HRESULT HandOut(const std::wstring& text, WCHAR** out) {
    WCHAR* copy = static_cast<WCHAR*>(malloc((text.size() + 1) * sizeof(WCHAR)));
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    wmemcpy(copy, text.c_str(), text.size() + 1);
    *out = copy;
    return S_OK;
}

// Narrow twin of HandOut, used for the UTF-8 results of the percent helpers.
HRESULT HandOutNarrow(const std::string& text, char** out) {
    char* copy = static_cast<char*>(malloc(text.size() + 1));
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    memcpy(copy, text.c_str(), text.size() + 1);
    *out = copy;
    return S_OK;
}

// An empty text as null, else a heap copy.
HRESULT HandOutOrNull(const std::wstring& text, WCHAR** out) {
    *out = nullptr;
    return text.empty() ? S_OK : HandOut(text, out);
}

// Both slash kinds count, so Join and the lone-separator test in SplitLastComponent treat
// backslash paths as they treat forward-slash ones.
bool IsSeparator(wchar_t c) {
    return c == L'/' || c == L'\\';
}

// Needs at least two characters, so a lone "." is not stripped.
bool StartsWithDotSeparator(const std::wstring& text) {
    return text.size() > 1 && text[0] == L'.' && IsSeparator(text[1]);
}

const Scheme* FindScheme(const wchar_t* text) {
    if (text == nullptr || text[0] == L'\0' || text[0] == L'.' || text[0] == L'/')
        return nullptr;
    for (const Scheme& scheme : kSchemes) {
        size_t i = 0;
        while (scheme.name[i] != L'\0' &&
               std::towlower(static_cast<wint_t>(text[i])) == static_cast<wint_t>(scheme.name[i]))
            ++i;
        if (scheme.name[i] == L'\0')
            return &scheme;
    }
    return nullptr;
}

// Gives 0 both for an unknown scheme and for "file".
uint32_t DefaultPortOf(const wchar_t* text) {
    const Scheme* scheme = FindScheme(text);
    return scheme != nullptr ? scheme->port : 0;
}

// The text after a port's ':' as a port: ASCII digits only (leading zeros
// allowed) with a value from 1 to 65535; empty gives 0 (no port written, the
// scheme's default applies). A sign, a blank, any other character, a second
// ':' or a value out of range cannot be read as a port (E_INVALID_DATA):
// reading "+443", "443abc" or "443:8443" as 443 would name a port that
// another reader of the same URL does not see.
HRESULT ReadPort(const std::wstring& text, uint32_t* port) {
    *port = 0;
    // The value is checked after each digit and never exceeds 65535 before the next step, so it
    // cannot overflow. "65536" fails on its last digit.
    uint32_t value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9')
            return E_INVALID_DATA;
        value = value * 10 + static_cast<uint32_t>(c - L'0');
        if (value > 65535)
            return E_INVALID_DATA;
    }
    // "0" or "000" are written ports whose value is 0, and they are refused rather than read as
    // "no port".
    if (!text.empty() && value == 0)
        return E_INVALID_DATA;
    *port = value;
    return S_OK;
}

std::wstring Join(const wchar_t* baseText, const wchar_t* pathText, bool trailingSlash) {
    std::wstring base = baseText != nullptr ? baseText : L"";
    std::wstring path = pathText != nullptr ? pathText : L"";
    if (StartsWithDotSeparator(base))
        base.erase(0, 2);
    // Only one trailing separator is removed, so a base "a//" keeps "a/" and the result holds a
    // doubled slash.
    if (!base.empty() && IsSeparator(base.back()))
        base.pop_back();
    // A leading "./" is removed, or otherwise one leading separator, never both.
    if (StartsWithDotSeparator(path))
        path.erase(0, 2);
    else if (!path.empty() && IsSeparator(path.front()))
        path.erase(0, 1);
    std::wstring result = base;
    if (!base.empty() && !path.empty())
        result += L'/';
    result += path;
    if (result.empty())
        result = L"/";
    if (trailingSlash && !IsSeparator(result.back()))
        result += L'/';
    // A text that already holds "://" or starts with a separator gets no '/' prefix.
    if (result.find(L"://") != std::wstring::npos || IsSeparator(result.front()))
        return result;
    const Scheme* scheme = FindScheme(result.c_str());
    // A text that starts with a non-authority scheme gets the prefix too: "mailto:x" becomes
    // "/mailto:x". BuildUrl strips this leading '/' again when it assembles a URL.
    if (scheme == nullptr || !scheme->authorityForm)
        result.insert(result.begin(), L'/');
    return result;
}

// The cut of SplitAtPathStart: before the first '/' that is not part of a
// "//" pair. It keeps the NTLM connection's server and path as they were
// stored and rejoins them unchanged; it does not say where the authority of a
// URL ends (LocateAuthority does).
void SplitPathStart(const std::wstring& url, std::wstring* authority, std::wstring* path) {
    for (size_t i = 0; i < url.size(); ++i) {
        if (url[i] != L'/')
            continue;
        if (i + 1 < url.size() && url[i + 1] == L'/') {
            ++i;
            continue;
        }
        *authority = url.substr(0, i);
        *path = url.substr(i);
        return;
    }
    *authority = url;
    *path = L"/";
}

// Where the authority of a URL lies (RFC 3986 section 3.2): after the
// scheme's separator when the text starts with a scheme, after a leading "//"
// when it has none, else from the start; it ends at the first '/', '?' or '#'
// after its start, or with the text. The separator counts as the scheme's
// only when no '/', '?' or '#' comes before it ("/a?u=https://b" has none).
// The "//" pairs that SplitPathStart skips are no part of this reading: in
// "https://a//@b/x" the authority is "a" and "//@b/x" is the path, as every
// HTTP client reads it, so every decision about where a request goes reads
// the authority here.
struct AuthorityBounds {
    size_t schemeEnd = std::wstring::npos; // the separator's position; npos: no scheme
    // start and end bound the authority as a half-open range. They are equal when the authority is
    // empty.
    size_t start = 0;
    size_t end = 0;
};

AuthorityBounds LocateAuthority(const std::wstring& url, const wchar_t* separator) {
    AuthorityBounds bounds;
    const size_t firstMark = url.find_first_of(L"/?#");
    const size_t at = url.find(separator);
    // With the ":" separator, "mailto:a@b" has no mark at all and counts as having a scheme. In
    // "a/b:c" the ':' comes after a '/', so that text has none.
    if (at != std::wstring::npos && (firstMark == std::wstring::npos || at < firstMark)) {
        bounds.schemeEnd = at;
        bounds.start = at + wcslen(separator);
    } else if (url.compare(0, 2, L"//") == 0) {
        bounds.start = 2;
    }
    // find_first_of gives npos when no mark follows, and the min turns that into the text's end.
    bounds.end = std::min(url.find_first_of(L"/?#", bounds.start), url.size());
    return bounds;
}

// Where the port of a host-and-port text starts: its ':' (npos when there is
// none). An IPv6 literal is written in brackets and holds colons of its own:
// the host runs to the closing bracket, which must end the text or be
// followed by the port's ':'. An opening bracket without its closing one, or
// anything else after it, cannot be delimited (E_INVALID_DATA).
HRESULT FindPortColon(const std::wstring& hostAndPort, size_t* colon) {
    *colon = std::wstring::npos;
    // An unbracketed host takes its first ':' as the port's, so a bare IPv6 address splits at its
    // first colon. For "[::1]:389" the closing bracket is at 4 and the colon at 5.
    if (hostAndPort.empty() || hostAndPort[0] != L'[') {
        *colon = hostAndPort.find(L':');
        return S_OK;
    }
    const size_t close = hostAndPort.find(L']');
    if (close == std::wstring::npos)
        return E_INVALID_DATA;
    if (close + 1 == hostAndPort.size())
        return S_OK;
    if (hostAndPort[close + 1] != L':')
        return E_INVALID_DATA;
    *colon = close + 1;
    return S_OK;
}

// Detect's verdict. isUrl is false only for a text that starts with '/' and passes none of the URL
// tests. The separator is the one LocateAuthority looks for, and the port is the scheme's default.
struct Detection {
    bool isUrl = false;
    const wchar_t* separator = L"://";
    uint32_t port = 0;
};

// The tests run in order. Any "://" makes a URL. Next, an '@' before the first lone '/' makes a
// URL with "://". Then a scheme prefix gives the ":" separator. A leading '/' means a plain path,
// and anything else, such as "server/path", is still a URL whose authority starts at the
// beginning. The default port is set first, whatever the verdict.
HRESULT Detect(const wchar_t* text, Detection* detection) {
    const std::wstring t = text;
    detection->port = DefaultPortOf(text);
    detection->isUrl = true;
    detection->separator = L"://";
    if (t.find(L"://") != std::wstring::npos)
        return S_OK;
    size_t slash = t.find(L'/');
    if (slash != std::wstring::npos) {
        // When the first '/' starts a "//" pair, the '@' test looks up to the next '/' after the
        // pair. With none, as in "//host", the text is refused.
        if (slash + 1 < t.size() && t[slash + 1] == L'/') {
            slash = t.find(L'/', slash + 2);
            if (slash == std::wstring::npos)
                return E_INVALID_DATA;
        }
        const size_t at = t.find(L'@');
        if (at != std::wstring::npos && at < slash)
            return S_OK;
    }
    // Covers texts such as "mailto:a@b" or "http:h" that name a scheme without "://".
    if (FindScheme(text) != nullptr) {
        detection->separator = L":";
        return S_OK;
    }
    if (!t.empty() && t[0] == L'/')
        detection->isUrl = false;
    return S_OK;
}

// Parses in four steps: classify with Detect, bound the authority, then peel off the user
// information, port and host, and finally split the path, query and fragment. Every empty part is
// handed out as null. A port that is absent or written empty falls back to the scheme's default.
HRESULT ParseParts(const wchar_t* text, UrlParts* parts) {
    Detection detection;
    HRESULT hr = Detect(text, &detection);
    if (FAILED(hr))
        return hr;
    std::wstring scheme, user, password, host, pathPart;
    uint32_t port = 0;
    // A plain path still has its query and fragment split off below.
    if (!detection.isUrl) {
        pathPart = text;
    } else {
        const std::wstring url = text;
        const AuthorityBounds bounds = LocateAuthority(url, detection.separator);
        if (bounds.schemeEnd != std::wstring::npos)
            scheme = url.substr(0, bounds.schemeEnd);
        std::wstring rest = url.substr(bounds.start, bounds.end - bounds.start);
        // A query or fragment may follow the host without a path: it belongs
        // to the path part, never to the host.
        pathPart = url.substr(bounds.end);
        // The user information runs to the authority's last '@'.
        const size_t at = rest.rfind(L'@');
        // The user information splits at its first ':', so "a:b:c@h" gives user "a" and password
        // "b:c". A ':' with nothing after it gives a null password.
        if (at != std::wstring::npos) {
            std::wstring information = rest.substr(0, at);
            rest.erase(0, at + 1);
            const size_t colon = information.find(L':');
            if (colon != std::wstring::npos) {
                password = information.substr(colon + 1);
                information.erase(colon);
            }
            user = information;
        }
        size_t colon = std::wstring::npos;
        hr = FindPortColon(rest, &colon);
        if (FAILED(hr))
            return hr;
        // "h:0389" reads as 389, and "h:" reads as 0, which the default then replaces.
        if (colon != std::wstring::npos) {
            if (FAILED(hr = ReadPort(rest.substr(colon + 1), &port)))
                return hr;
            rest.erase(colon);
        }
        host = rest;
    }
    // The default is looked up in the whole text, so a URL without a known scheme keeps port 0.
    if (port == 0)
        port = DefaultPortOf(text);
    // The first '#' starts the fragment and the first '?' before it the
    // query: a '?' or '#' after them is their text (a URL passed as a query
    // value), never a part of the path.
    std::wstring query, fragment;
    const size_t hash = pathPart.find(L'#');
    if (hash != std::wstring::npos) {
        fragment = pathPart.substr(hash + 1);
        pathPart.erase(hash);
    }
    const size_t question = pathPart.find(L'?');
    if (question != std::wstring::npos) {
        query = pathPart.substr(question + 1);
        pathPart.erase(question);
    }
    if (pathPart == L"/")
        pathPart.clear();
    parts->port = port;
    // On a failure the parts already handed out stay in the record. ParseUrlParts frees them with
    // it.
    if (FAILED(hr = HandOutOrNull(scheme, &parts->scheme)) ||
        FAILED(hr = HandOutOrNull(user, &parts->user)) ||
        FAILED(hr = HandOutOrNull(password, &parts->password)) ||
        FAILED(hr = HandOutOrNull(host, &parts->host)) ||
        FAILED(hr = HandOutOrNull(pathPart, &parts->path)) ||
        FAILED(hr = HandOutOrNull(query, &parts->query)) ||
        FAILED(hr = HandOutOrNull(fragment, &parts->fragment)))
        return hr;
    return S_OK;
}

bool Empty(const WCHAR* text) {
    return text == nullptr || text[0] == L'\0';
}

std::wstring BuildUrl(const UrlParts& parts) {
    std::wstring url;
    if (!Empty(parts.scheme)) {
        const Scheme* scheme = FindScheme(parts.scheme);
        url += parts.scheme;
        url += scheme == nullptr || scheme->authorityForm ? L"://" : L":";
    }
    if (!Empty(parts.user)) {
        url += parts.user;
        if (!Empty(parts.password)) {
            url += L':';
            url += parts.password;
        }
        url += L'@';
    }
    std::wstring joined;
    if (parts.port != 0) {
        std::wstring authority = Empty(parts.host) ? L"" : parts.host;
        // A trailing '/' on the host would otherwise fall between the host and ":port".
        if (!authority.empty() && authority.back() == L'/')
            authority.pop_back();
        authority += L':' + std::to_wstring(parts.port);
        joined = Empty(parts.path) ? Join(authority.c_str(), L"/", true)
                                   : Join(authority.c_str(), parts.path, false);
    } else {
        joined = Join(parts.host, parts.path, false);
    }
    // Removes the '/' that Join prefixes to texts without a scheme.
    url += !joined.empty() && joined[0] == L'/' ? joined.substr(1) : joined;
    if (!Empty(parts.query)) {
        if (parts.query[0] != L'?')
            url += L'?';
        url += parts.query;
    }
    if (!Empty(parts.fragment)) {
        if (parts.fragment[0] != L'#')
            url += L'#';
        url += parts.fragment;
    }
    return url;
}

HRESULT StripPort(const wchar_t* text, std::wstring* out, uint32_t* port) {
    const std::wstring url = text;
    *port = 0;
    if (url.empty()) {
        out->clear();
        return S_OK;
    }
    Detection detection;
    HRESULT hr = Detect(text, &detection);
    if (FAILED(hr))
        return hr;
    *out = url;
    *port = detection.port;
    if (!detection.isUrl)
        return S_OK;
    const AuthorityBounds bounds = LocateAuthority(url, detection.separator);
    if (bounds.schemeEnd == std::wstring::npos)
        return E_INVALID_DATA;
    // The host and port follow the user information, if any.
    const size_t at = url.substr(bounds.start, bounds.end - bounds.start).rfind(L'@');
    const size_t hostStart = bounds.start + (at != std::wstring::npos ? at + 1 : 0);
    size_t colon = std::wstring::npos;
    hr = FindPortColon(url.substr(hostStart, bounds.end - hostStart), &colon);
    if (FAILED(hr))
        return hr;
    if (colon == std::wstring::npos)
        return S_OK;
    colon += hostStart;
    uint32_t explicitPort = 0;
    if (FAILED(hr = ReadPort(url.substr(colon + 1, bounds.end - colon - 1), &explicitPort)))
        return hr;
    // Only the port goes: a rejoin of the rest (JoinUrl drops separators at
    // the seam) could move the host ("https://:1/x" would become
    // "https://x").
    *out = url.substr(0, colon) + url.substr(bounds.end);
    if (explicitPort != 0)
        *port = explicitPort;
    return S_OK;
}

// An unknown kind keeps only ASCII letters and digits.
const char* KeepSetOf(uint32_t kind) {
    switch (kind) {
    case kPercentKeepReserved:
        return ":/?#[]@!$&'()*+,;=";
    case kPercentKeepGeneral:
        return ":/?#[]@";
    case kPercentKeepSubDelims:
        return "!$&'()*+,;=";
    case kPercentKeepUriChars:
        return ":/?#[]@!$&'()*+,;=-._~";
    default:
        return "";
    }
}

bool IsAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Every byte outside the keep set and the ASCII letters and digits becomes '%' and two lowercase
// hex digits. With kPercentKeepGeneral, "a/b c" gives "a/b%20c". The final bound keeps the length
// within a uint32_t, the type in which PercentEncodeBytes hands out its size.
HRESULT Encode(const unsigned char* bytes, size_t size, const char* keep, std::string* out) {
    bool kept[256] = {};
    for (int c = 0; c < 256; ++c)
        kept[c] = IsAsciiAlnum(static_cast<unsigned char>(c));
    if (keep != nullptr)
        for (const char* k = keep; *k != '\0'; ++k)
            kept[static_cast<unsigned char>(*k)] = true;
    out->clear();
    out->reserve(size);
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = bytes[i];
        if (kept[c]) {
            *out += static_cast<char>(c);
        } else {
            *out += '%';
            *out += HexDigitChar(c >> 4);
            *out += HexDigitChar(c);
        }
    }
    return out->size() > 0xFFFFFFFEu ? E_INVALID_DATA : S_OK;
}

// Each '%' needs two hex digits after it. "%4", a trailing "%" and "%00" are refused, and a
// negative HexDigitValue counts as no digit. "a%2Fb" gives "a/b". '+' and every other byte are
// copied as they are.
HRESULT Decode(const char* text, std::string* out) {
    out->clear();
    const size_t length = strlen(text);
    out->reserve(length);
    for (size_t i = 0; i < length; ++i) {
        if (text[i] != '%') {
            *out += text[i];
            continue;
        }
        // The bounds are checked before each neighbour is read.
        const int high =
            i + 1 < length ? HexDigitValue(static_cast<unsigned char>(text[i + 1])) : -1;
        const int low =
            i + 2 < length ? HexDigitValue(static_cast<unsigned char>(text[i + 2])) : -1;
        if (high < 0 || low < 0 || (high | low) == 0)
            return E_INVALID_DATA;
        *out += static_cast<char>((high << 4) | low);
        i += 2;
    }
    return S_OK;
}

// With decodeFirst, already-encoded text is not encoded twice: "a%20b" decodes to "a b" and
// encodes back to "a%20b". Text that cannot be decoded, such as "100%", is encoded as it stands,
// giving "100%25". Any other failure is returned.
HRESULT EncodeText(const char* text, BOOL decodeFirst, uint32_t kind, std::string* out) {
    std::string decoded;
    const char* source = text;
    size_t size = strlen(text);
    if (decodeFirst) {
        const HRESULT hr = Decode(text, &decoded);
        if (SUCCEEDED(hr)) {
            source = decoded.data();
            size = decoded.size();
        } else if (hr != E_INVALID_DATA) {
            return hr;
        }
    }
    return Encode(reinterpret_cast<const unsigned char*>(source), size, KeepSetOf(kind), out);
}

// Runs body, turning an allocation failure of the standard library into
// E_OUTOFMEMORY.
template <class Body> HRESULT Guarded(Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

} // namespace

// Accepts a record whose fields are null, such as one that ParseParts filled only in part.
void FreeUrlParts(UrlParts* parts) {
    if (parts == nullptr)
        return;
    free(parts->scheme);
    free(parts->user);
    free(parts->password);
    free(parts->host);
    free(parts->path);
    free(parts->query);
    free(parts->fragment);
    free(parts);
}

// The result is a malloc block, freed with free.
HRESULT JoinUrl(const WCHAR* base, const WCHAR* path, WCHAR** out, BOOL trailingSlash) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    return Guarded([&] { return HandOut(Join(base, path, trailingSlash != 0), out); });
}

// The copy is made from the joined length, so the counted string holds exactly the joined
// characters.
HRESULT JoinUrlCounted(const WCHAR* base, const WCHAR* path, CountedString* out,
                       BOOL trailingSlash) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    return Guarded([&] {
        const std::wstring joined = Join(base, path, trailingSlash != 0);
        *out = CountedStringAllocLen(joined.c_str(), joined.size());
        return *out != nullptr ? S_OK : E_OUTOFMEMORY;
    });
}

// Trace with '/': "/a/b/" loses its trailing separator and splits into "/a" and "b". "name" gives
// "/" and "name", and "/a" gives "" and "a". A null path, or one that is a lone '/' or '\\', gives
// "/" and "".
HRESULT SplitLastComponent(const WCHAR* path, WCHAR separator, WCHAR** parent, WCHAR** last) {
    if (parent != nullptr)
        *parent = nullptr;
    if (last != nullptr)
        *last = nullptr;
    return Guarded([&]() -> HRESULT {
        std::wstring text = path != nullptr ? path : L"";
        std::wstring parentText = L"/", lastText;
        if (path != nullptr && !(text.size() == 1 && IsSeparator(text[0]))) {
            size_t at = text.rfind(separator);
            if (at != std::wstring::npos && at + 1 == text.size()) {
                text.pop_back();
                at = text.rfind(separator);
            }
            if (at != std::wstring::npos) {
                parentText = text.substr(0, at);
                lastText = text.substr(at + 1);
            } else {
                lastText = text;
            }
        }
        HRESULT hr = S_OK;
        if (parent != nullptr && FAILED(hr = HandOut(parentText, parent)))
            return hr;
        // The parent is freed on this failure, so the caller gets both results or neither.
        if (last != nullptr && FAILED(hr = HandOut(lastText, last))) {
            if (parent != nullptr) {
                free(*parent);
                *parent = nullptr;
            }
            return hr;
        }
        return S_OK;
    });
}

// Hands out both texts or neither, and a null url splits like an empty one.
HRESULT SplitAtPathStart(const WCHAR* url, WCHAR** authority, WCHAR** path) {
    if (authority == nullptr || path == nullptr)
        return E_INVALIDARG;
    *authority = *path = nullptr;
    return Guarded([&]() -> HRESULT {
        std::wstring authorityText, pathText;
        SplitPathStart(url != nullptr ? url : L"", &authorityText, &pathText);
        HRESULT hr = HandOut(authorityText, authority);
        if (SUCCEEDED(hr) && FAILED(hr = HandOut(pathText, path))) {
            free(*authority);
            *authority = nullptr;
        }
        return hr;
    });
}

HRESULT ConvertToForwardSlashes(const WCHAR* text, WCHAR** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    // A null text succeeds with a null result.
    if (text == nullptr)
        return S_OK;
    HRESULT hr = WideStrDup(text, out);
    if (FAILED(hr))
        return hr;
    for (WCHAR* p = *out; *p != L'\0'; ++p)
        if (*p == L'\\')
            *p = L'/';
    return S_OK;
}

// Gives E_NOTFOUND when no scheme prefix matches. "file" succeeds with port 0.
HRESULT GetSchemeDefaultPort(const WCHAR* url, uint32_t* port, BOOL* authorityForm) {
    const Scheme* scheme = FindScheme(url);
    if (scheme == nullptr)
        return E_NOTFOUND;
    if (port != nullptr)
        *port = scheme->port;
    if (authorityForm != nullptr)
        *authorityForm = scheme->authorityForm ? TRUE : FALSE;
    return S_OK;
}

// The separator comes out as a heap copy of "://" or ":". The flag and port are set only once that
// copy succeeds.
HRESULT DetectUrlSeparator(const WCHAR* text, BOOL* isUrl, WCHAR** separator, uint32_t* port) {
    if (separator != nullptr)
        *separator = nullptr;
    if (text == nullptr)
        return E_INVALIDARG;
    return Guarded([&]() -> HRESULT {
        Detection detection;
        HRESULT hr = Detect(text, &detection);
        if (FAILED(hr))
            return hr;
        if (separator != nullptr && FAILED(hr = HandOut(detection.separator, separator)))
            return hr;
        if (isUrl != nullptr)
            *isUrl = detection.isUrl ? TRUE : FALSE;
        if (port != nullptr)
            *port = detection.port;
        return S_OK;
    });
}

HRESULT ParseUrlParts(const WCHAR* text, UrlParts** parts) {
    if (text == nullptr || parts == nullptr)
        return E_INVALIDARG;
    *parts = nullptr;
    // calloc leaves every field null, so FreeUrlParts can release a record that was filled only in
    // part.
    UrlParts* record = static_cast<UrlParts*>(calloc(1, sizeof(UrlParts)));
    if (record == nullptr)
        return E_OUTOFMEMORY;
    const HRESULT hr = Guarded([&] { return ParseParts(text, record); });
    if (FAILED(hr)) {
        FreeUrlParts(record);
        return hr;
    }
    *parts = record;
    return S_OK;
}

HRESULT BuildUrlFromParts(const UrlParts* parts, WCHAR** out) {
    if (parts == nullptr || out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    return Guarded([&] { return HandOut(BuildUrl(*parts), out); });
}

HRESULT StripUrlPort(const WCHAR* url, WCHAR** out, uint32_t* port) {
    if (url == nullptr || out == nullptr || port == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    return Guarded([&]() -> HRESULT {
        std::wstring stripped;
        const HRESULT hr = StripPort(url, &stripped, port);
        if (FAILED(hr))
            return hr;
        return HandOut(stripped, out);
    });
}

// The output carries no terminator. An empty input still gets a one-byte block, so *out is
// non-null on success while outSize is 0. A null keep set keeps only letters and digits.
HRESULT PercentEncodeBytes(const BYTE* bytes, uint32_t size, const char* keep, BYTE** out,
                           uint32_t* outSize) {
    if ((bytes == nullptr && size != 0) || out == nullptr || outSize == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    *outSize = 0;
    return Guarded([&]() -> HRESULT {
        std::string encoded;
        const HRESULT hr = Encode(bytes, size, keep, &encoded);
        if (FAILED(hr))
            return hr;
        BYTE* copy = static_cast<BYTE*>(malloc(encoded.size() != 0 ? encoded.size() : 1));
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        memcpy(copy, encoded.data(), encoded.size());
        *out = copy;
        *outSize = static_cast<uint32_t>(encoded.size());
        return S_OK;
    });
}

// kind picks the keep set through KeepSetOf.
HRESULT PercentEncodeUtf8(const char* text, char** out, BOOL decodeFirst, uint32_t kind) {
    if (text == nullptr || out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    return Guarded([&]() -> HRESULT {
        std::string encoded;
        const HRESULT hr = EncodeText(text, decodeFirst, kind, &encoded);
        return FAILED(hr) ? hr : HandOutNarrow(encoded, out);
    });
}

// The wide text is converted to UTF-8 and then encoded, and HeapPtr frees the UTF-8 copy.
HRESULT PercentEncodeText(const WCHAR* text, char** out, BOOL decodeFirst, uint32_t kind) {
    if (text == nullptr || out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    char* utf8 = nullptr;
    const HRESULT hr = WideToUtf8(text, &utf8, nullptr);
    if (FAILED(hr))
        return hr;
    HeapPtr<char> hold(utf8);
    return PercentEncodeUtf8(utf8, out, decodeFirst, kind);
}

HRESULT PercentEncodeTextToText(const WCHAR* text, WCHAR** out, BOOL decodeFirst, uint32_t kind) {
    if (text == nullptr || out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    char* encoded = nullptr;
    const HRESULT hr = PercentEncodeText(text, &encoded, decodeFirst, kind);
    if (FAILED(hr))
        return hr;
    HeapPtr<char> hold(encoded);
    return Utf8ToWide(encoded, out, nullptr);
}

// The decoded bytes need not be valid UTF-8 and are handed out as they are.
HRESULT PercentDecodeUtf8(const char* text, char** out) {
    if (text == nullptr || out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    return Guarded([&]() -> HRESULT {
        std::string decoded;
        const HRESULT hr = Decode(text, &decoded);
        return FAILED(hr) ? hr : HandOutNarrow(decoded, out);
    });
}

HRESULT PercentDecodeUtf8ToText(const char* text, WCHAR** out) {
    if (text == nullptr || out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    char* decoded = nullptr;
    const HRESULT hr = PercentDecodeUtf8(text, &decoded);
    if (FAILED(hr))
        return hr;
    HeapPtr<char> hold(decoded);
    return Utf8ToWide(decoded, out, nullptr);
}

// Goes through UTF-8 both ways, so "%C3%A9" gives a single "é".
HRESULT PercentDecodeText(const WCHAR* text, WCHAR** out) {
    if (text == nullptr || out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    char* utf8 = nullptr;
    const HRESULT hr = WideToUtf8(text, &utf8, nullptr);
    if (FAILED(hr))
        return hr;
    HeapPtr<char> hold(utf8);
    return PercentDecodeUtf8ToText(utf8, out);
}

// A null template takes the built-in pattern. "#OS#" is filled with the platform name, then
// "#PRODUCT#" with the product, or with nothing when the product is null.
HRESULT BuildUserAgent(const WCHAR* userAgentTemplate, const WCHAR* product, WCHAR** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    const WCHAR* pattern =
        userAgentTemplate != nullptr ? userAgentTemplate : L"Mozilla/5.0 (#OS#) #PRODUCT#";
    WCHAR* withOs = nullptr;
    HRESULT hr = WideStrReplace(pattern, L"#OS#", kOsName, &withOs);
    if (FAILED(hr))
        return hr;
    HeapText hold(withOs);
    return WideStrReplace(withOs, L"#PRODUCT#", product != nullptr ? product : L"", out);
}

HRESULT GetOsName(WCHAR** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    return WideStrDup(kOsName, out);
}

// Statuses outside 100 to 599 get one fixed failure code. Otherwise the three decimal digits
// become three hex digits: 404 becomes 0x404, which with the 4xx/5xx base gives 0x80770404, a
// failure. 200 gives 0x00770200, a success, since its top bit is clear.
HRESULT HttpStatusToHResult(uint32_t status) {
    if (status < 100 || status > 599)
        return static_cast<HRESULT>(0x8007054Fu);
    const uint32_t digits = (status / 100) << 8 | (status / 10 % 10) << 4 | (status % 10);
    return static_cast<HRESULT>((status >= 400 ? 0x80770000u : 0x00770000u) | digits);
}

// Only the low four bits count, so Encode may pass a whole byte for the low digit.
char HexDigitChar(uint32_t nibble) {
    return "0123456789abcdef"[nibble & 15];
}
