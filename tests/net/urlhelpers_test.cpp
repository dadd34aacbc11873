// The URL helpers: tables of joins, splits and parses; percent-encoding and
// -decoding and URL parsing against Python's urllib.parse on random and
// Unicode input, with the cases where they differ on purpose in a table of
// their own; the authority of hostile URL forms against urllib.parse and Qt's
// QUrl; every band of the HTTP status mapping.
#include <gtest/gtest.h>

#include <QString>
#include <QUrl>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "net/urlhelpers.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

std::wstring Take(WCHAR* text) {
    HeapText hold(text);
    return text != nullptr ? text : L"<null>";
}

std::string TakeNarrow(char* text) {
    HeapPtr<char> hold(text);
    return text != nullptr ? text : "<null>";
}

std::wstring Join(const WCHAR* base, const WCHAR* path, BOOL trailing = FALSE) {
    WCHAR* out = nullptr;
    EXPECT_EQ(JoinUrl(base, path, &out, trailing), S_OK);
    return Take(out);
}

TEST(UrlHelpers, JoinUrlKeepsOneSeparatorAndALeadingSlashWithoutScheme) {
    struct Row {
        const WCHAR* base;
        const WCHAR* path;
        BOOL trailing;
        const WCHAR* joined;
    } rows[] = {
        {L"https://h/a/", L"/b", FALSE, L"https://h/a/b"},
        {L"https://h/a/", L"/b", TRUE, L"https://h/a/b/"},
        {L"./a", L"./b", FALSE, L"/a/b"},
        {L"", L"", FALSE, L"/"},
        {nullptr, nullptr, FALSE, L"/"},
        {nullptr, nullptr, TRUE, L"/"},
        {L"/", L"x", FALSE, L"/x"},
        {L"a//", L"b", FALSE, L"/a//b"}, // one separator dropped at each end only
        {L"a", L"//b", FALSE, L"/a//b"},
        {L"a\\", L"\\b", FALSE, L"/a/b"},
        {L"a", L"b\\", TRUE, L"/a/b\\"}, // '\' is never converted
        {L"mailto:x", nullptr, FALSE, L"/mailto:x"},
        {L"ftp", L"x", FALSE, L"ftp/x"}, // starts with a scheme in authority form
        {L".hidden", L"x", FALSE, L"/.hidden/x"},
        {L"\\share", L"x", FALSE, L"\\share/x"},
        {L".", L"x", FALSE, L"/./x"},
        {L"h:8443", L"/", TRUE, L"/h:8443/"},
        {L"https://h", L"\x00e9/\U0001F600", FALSE, L"https://h/\x00e9/\U0001F600"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Join(row.base, row.path, row.trailing), row.joined)
            << (row.base ? row.base : L"(null)") << " + " << (row.path ? row.path : L"(null)");
    CountedString counted = nullptr;
    ASSERT_EQ(JoinUrlCounted(L"https://h", L"a", &counted, FALSE), S_OK);
    EXPECT_EQ(CountedStringLen(counted), 11u);
    EXPECT_EQ(std::wstring(counted), L"https://h/a");
    CountedStringFree(counted);
    EXPECT_EQ(JoinUrl(L"a", L"b", nullptr, FALSE), E_INVALIDARG);
}

TEST(UrlHelpers, SplittingPathsAndUrls) {
    struct Row {
        const WCHAR* path;
        WCHAR separator;
        const WCHAR* parent;
        const WCHAR* last;
    } rows[] = {
        {L"file.txt", L'/', L"/", L"file.txt"},
        {L"/a", L'/', L"", L"a"},
        {L"a/b/", L'/', L"a", L"b"},
        {L"a/", L'/', L"/", L"a"},
        {L"/", L'/', L"/", L""},
        {L"\\", L'/', L"/", L""},
        {nullptr, L'/', L"/", L""},
        {L"a\\b\\c", L'\\', L"a\\b", L"c"},
        {L"a//", L'/', L"a", L""},
        {L"x/y/z", L'/', L"x/y", L"z"},
    };
    for (const Row& row : rows) {
        WCHAR* parent = nullptr;
        WCHAR* last = nullptr;
        ASSERT_EQ(SplitLastComponent(row.path, row.separator, &parent, &last), S_OK);
        EXPECT_EQ(Take(parent), row.parent) << (row.path ? row.path : L"(null)");
        EXPECT_EQ(Take(last), row.last) << (row.path ? row.path : L"(null)");
    }
    WCHAR* only = nullptr;
    ASSERT_EQ(SplitLastComponent(L"a/b", L'/', nullptr, &only), S_OK);
    EXPECT_EQ(Take(only), L"b");

    struct Cut {
        const WCHAR* url;
        const WCHAR* authority;
        const WCHAR* path;
    } cuts[] = {
        {L"https://h:1/a/b", L"https://h:1", L"/a/b"},
        {L"https://h", L"https://h", L"/"},
        {L"", L"", L"/"},
        {nullptr, L"", L"/"},
        {L"/a", L"", L"/a"},
        {L"//h//x/y", L"//h//x", L"/y"},
    };
    for (const Cut& cut : cuts) {
        WCHAR* authority = nullptr;
        WCHAR* path = nullptr;
        ASSERT_EQ(SplitAtPathStart(cut.url, &authority, &path), S_OK);
        EXPECT_EQ(Take(authority), cut.authority);
        EXPECT_EQ(Take(path), cut.path);
    }
    WCHAR* slashes = nullptr;
    ASSERT_EQ(ConvertToForwardSlashes(L"a\\b\\\\c", &slashes), S_OK);
    EXPECT_EQ(Take(slashes), L"a/b//c");
    slashes = reinterpret_cast<WCHAR*>(1);
    ASSERT_EQ(ConvertToForwardSlashes(nullptr, &slashes), S_OK);
    EXPECT_EQ(slashes, nullptr);
}

TEST(UrlHelpers, SchemesAndSeparators) {
    struct Row {
        const WCHAR* url;
        HRESULT status;
        uint32_t port;
        BOOL authority;
    } rows[] = {
        {L"HTTPS://x", S_OK, 443, TRUE},    {L"httpz://x", S_OK, 80, TRUE},
        {L"wss://x", S_OK, 443, TRUE},      {L"ws://x", S_OK, 80, TRUE},
        {L"imaps:x", S_OK, 993, FALSE},     {L"imap:x", S_OK, 143, FALSE},
        {L"pop3s:", S_OK, 995, FALSE},      {L"smtp", S_OK, 25, FALSE},
        {L"sftp://", S_OK, 22, TRUE},       {L"ftps://", S_OK, 990, TRUE},
        {L"ftp://", S_OK, 21, TRUE},        {L"svn://", S_OK, 3690, TRUE},
        {L"file:///", S_OK, 0, TRUE},       {L"telnet://", S_OK, 23, TRUE},
        {L"mailto:a", S_OK, 25, FALSE},     {L"gopher://x", E_NOTFOUND, 0, FALSE},
        {L"", E_NOTFOUND, 0, FALSE},        {nullptr, E_NOTFOUND, 0, FALSE},
        {L"./https", E_NOTFOUND, 0, FALSE}, {L"/https", E_NOTFOUND, 0, FALSE},
    };
    for (const Row& row : rows) {
        uint32_t port = 12345;
        BOOL authority = 7;
        EXPECT_EQ(GetSchemeDefaultPort(row.url, &port, &authority), row.status)
            << (row.url ? row.url : L"(null)");
        if (row.status == S_OK) {
            EXPECT_EQ(port, row.port) << row.url;
            EXPECT_EQ(authority, row.authority) << row.url;
        }
    }

    struct Detection {
        const WCHAR* text;
        HRESULT status;
        BOOL isUrl;
        const WCHAR* separator;
        uint32_t port;
    } detections[] = {
        {L"https://h/a", S_OK, TRUE, L"://", 443},
        {L"mailto:a@b", S_OK, TRUE, L":", 25},
        {L"/a/b", S_OK, FALSE, L"://", 0},
        {L"user@host/x", S_OK, TRUE, L"://", 0},
        {L"host/x", S_OK, TRUE, L"://", 0},
        {L"//server", E_INVALID_DATA, FALSE, nullptr, 0},
        {L"//server/share", S_OK, FALSE, L"://", 0},
    };
    for (const Detection& row : detections) {
        BOOL isUrl = 7;
        WCHAR* separator = nullptr;
        uint32_t port = 99;
        EXPECT_EQ(DetectUrlSeparator(row.text, &isUrl, &separator, &port), row.status) << row.text;
        if (row.status != S_OK)
            continue;
        EXPECT_EQ(isUrl, row.isUrl) << row.text;
        EXPECT_EQ(Take(separator), row.separator) << row.text;
        EXPECT_EQ(port, row.port) << row.text;
    }
    EXPECT_EQ(DetectUrlSeparator(nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
}

struct Parts {
    std::wstring scheme, user, password, host, path, query, fragment;
    uint32_t port = 0;
};

Parts ParseOk(const WCHAR* text) {
    UrlParts* raw = nullptr;
    EXPECT_EQ(ParseUrlParts(text, &raw), S_OK) << text;
    Parts parts;
    if (raw == nullptr)
        return parts;
    auto field = [](const WCHAR* value) { return std::wstring(value ? value : L"<null>"); };
    parts = {field(raw->scheme), field(raw->user),  field(raw->password), field(raw->host),
             field(raw->path),   field(raw->query), field(raw->fragment), raw->port};
    FreeUrlParts(raw);
    return parts;
}

TEST(UrlHelpers, ParsingAndBuildingUrls) {
    Parts full = ParseOk(L"https://me:secret@h:8443/a/b?x=1#f");
    EXPECT_EQ(full.scheme, L"https");
    EXPECT_EQ(full.user, L"me");
    EXPECT_EQ(full.password, L"secret");
    EXPECT_EQ(full.host, L"h");
    EXPECT_EQ(full.port, 8443u);
    EXPECT_EQ(full.path, L"/a/b");
    EXPECT_EQ(full.query, L"x=1");
    EXPECT_EQ(full.fragment, L"f");

    // The first '?' ends the path and the first '#' starts the fragment; marks
    // after them (a URL given as a query value) are their text.
    struct Marks {
        const WCHAR* url;
        const WCHAR* path;
        const WCHAR* query;
        const WCHAR* fragment;
    } marks[] = {
        {L"https://h/a?b?c", L"/a", L"b?c", L"<null>"},
        {L"https://h/p?a=1&r=https://x/?y=2", L"/p", L"a=1&r=https://x/?y=2", L"<null>"},
        {L"https://h/p?r=https://x/#y?z#w", L"/p", L"r=https://x/", L"y?z#w"},
        {L"https://h/a#b#c", L"/a", L"<null>", L"b#c"},
        {L"https://h/a#b?c", L"/a", L"<null>", L"b?c"},
        {L"/a/b?c/d?e", L"/a/b", L"c/d?e", L"<null>"},
    };
    for (const Marks& row : marks) {
        const Parts parsed = ParseOk(row.url);
        EXPECT_EQ(parsed.host, std::wstring(row.url[0] == L'/' ? L"<null>" : L"h")) << row.url;
        EXPECT_EQ(parsed.path, row.path) << row.url;
        EXPECT_EQ(parsed.query, row.query) << row.url;
        EXPECT_EQ(parsed.fragment, row.fragment) << row.url;
    }
    // A query or fragment right after the host (no path) is no part of the host.
    for (const WCHAR* url : {L"https://h?x=1#f", L"https://h#f?x=1", L"https://h?x=/1#f"}) {
        Parts early = ParseOk(url);
        EXPECT_EQ(early.host, L"h") << url;
        EXPECT_EQ(early.path, L"<null>") << url;
    }
    EXPECT_EQ(ParseOk(L"https://h?x=/1#f").query, L"x=/1");
    EXPECT_EQ(ParseOk(L"https://h#f?x=1").fragment, L"f?x=1");
    Parts bare = ParseOk(L"https://h");
    EXPECT_EQ(bare.port, 443u);
    EXPECT_EQ(bare.path, L"<null>");
    EXPECT_EQ(ParseOk(L"https://h/").path, L"<null>");
    Parts path = ParseOk(L"/a/b?q");
    EXPECT_EQ(path.path, L"/a/b");
    EXPECT_EQ(path.query, L"q");
    EXPECT_EQ(path.scheme, L"<null>");
    EXPECT_EQ(path.host, L"<null>");
    EXPECT_EQ(path.port, 0u);
    Parts userOnly = ParseOk(L"ftp://anon:@h:/x");
    EXPECT_EQ(userOnly.user, L"anon");
    EXPECT_EQ(userOnly.password, L"<null>");
    EXPECT_EQ(userOnly.port, 21u);
    Parts mail = ParseOk(L"mailto:someone@example.org");
    EXPECT_EQ(mail.scheme, L"mailto");
    EXPECT_EQ(mail.user, L"someone");
    EXPECT_EQ(mail.host, L"example.org");
    EXPECT_EQ(mail.port, 25u);

    UrlParts* parts = nullptr;
    EXPECT_EQ(ParseUrlParts(nullptr, &parts), E_INVALIDARG);
    EXPECT_EQ(ParseUrlParts(L"//server", &parts), E_INVALID_DATA);
    EXPECT_EQ(parts, nullptr);

    struct Build {
        const WCHAR* url;
        const WCHAR* built;
    } builds[] = {
        {L"https://me:secret@h:8443/a/b?x=1#f", L"https://me:secret@h:8443/a/b?x=1#f"},
        {L"https://h", L"https://h:443/"},
        {L"http://h/p", L"http://h:80/p"},
        {L"mailto:someone@example.org", L"mailto:someone@example.org:25/"},
        {L"/a/b?q#z", L"a/b?q#z"},
        {L"https://h/p?a=1&r=https://x/?y=2#f?g", L"https://h:443/p?a=1&r=https://x/?y=2#f?g"},
        {L"https://[2001:db8::2]:8443/evil", L"https://[2001:db8::2]:8443/evil"},
        {L"https://[::1]", L"https://[::1]:443/"},
    };
    for (const Build& row : builds) {
        ASSERT_EQ(ParseUrlParts(row.url, &parts), S_OK);
        WCHAR* built = nullptr;
        EXPECT_EQ(BuildUrlFromParts(parts, &built), S_OK);
        EXPECT_EQ(Take(built), row.built) << row.url;
        FreeUrlParts(parts);
    }
    UrlParts hostOnly = {};
    WCHAR host[] = L"h/";
    WCHAR query[] = L"?q";
    hostOnly.host = host;
    hostOnly.port = 8080;
    hostOnly.query = query;
    WCHAR* built = nullptr;
    ASSERT_EQ(BuildUrlFromParts(&hostOnly, &built), S_OK);
    EXPECT_EQ(Take(built), L"h:8080/?q");
}

TEST(UrlHelpers, StrippingThePort) {
    struct Row {
        const WCHAR* url;
        HRESULT status;
        const WCHAR* stripped;
        uint32_t port;
    } rows[] = {
        {L"https://h:8443/a", S_OK, L"https://h/a", 8443},
        {L"https://h/a", S_OK, L"https://h/a", 443},
        {L"https://h:0/a", E_INVALID_DATA, nullptr, 0},
        {L"https://h:+443/a", E_INVALID_DATA, nullptr, 0},
        {L"https://h:443abc/a", E_INVALID_DATA, nullptr, 0},
        {L"https://h:443:8443/a", E_INVALID_DATA, nullptr, 0},
        {L"http://h:/a", S_OK, L"http://h/a", 80},
        {L"https://u:p@h/a", S_OK, L"https://u:p@h/a", 443},
        {L"https://h:99", S_OK, L"https://h", 99},
        {L"https://h:99?q#f", S_OK, L"https://h?q#f", 99},
        {L"https://:99/x", S_OK, L"https:///x", 99},
        // The authority ends at the first '/': what follows is the path's.
        {L"https://a:1//@b:2/x", S_OK, L"https://a//@b:2/x", 1},
        {L"https://a//@b:2/x", S_OK, L"https://a//@b:2/x", 443},
        {L"https://a?@b:2/x", S_OK, L"https://a?@b:2/x", 443},
        {L"/a/b", S_OK, L"/a/b", 0},
        {L"", S_OK, L"", 0},
        {L"mailto:x", S_OK, L"mailto:x", 25},
        {L"user@host/x", E_INVALID_DATA, nullptr, 0}, // no "://" in its authority part
        // An IPv6 literal's colons are no port's.
        {L"https://[2001:db8::2]:8443/evil", S_OK, L"https://[2001:db8::2]/evil", 8443},
        {L"https://[2001:db8::2]/x", S_OK, L"https://[2001:db8::2]/x", 443},
        {L"https://u:p@[::1]:99", S_OK, L"https://u:p@[::1]", 99},
        {L"https://[::1/x", E_INVALID_DATA, nullptr, 0},
    };
    for (const Row& row : rows) {
        WCHAR* stripped = nullptr;
        uint32_t port = 77;
        EXPECT_EQ(StripUrlPort(row.url, &stripped, &port), row.status) << row.url;
        if (row.status != S_OK)
            continue;
        EXPECT_EQ(Take(stripped), row.stripped) << row.url;
        EXPECT_EQ(port, row.port) << row.url;
    }
}

TEST(UrlHelpers, PercentCodingTables) {
    char* out = nullptr;
    ASSERT_EQ(PercentDecodeUtf8("a%2Fb%2f", &out), S_OK);
    EXPECT_EQ(TakeNarrow(out), "a/b/");
    ASSERT_EQ(PercentDecodeUtf8("a+b%20c", &out), S_OK);
    EXPECT_EQ(TakeNarrow(out), "a+b c");
    for (const char* bad : {"100%", "%", "%4", "%g0", "%0g", "a%2", "%00", "x%00y"}) {
        out = reinterpret_cast<char*>(1);
        EXPECT_EQ(PercentDecodeUtf8(bad, &out), E_INVALID_DATA) << bad;
        EXPECT_EQ(out, nullptr) << bad;
    }
    WCHAR* wide = nullptr;
    ASSERT_EQ(PercentDecodeText(L"%C3%A9t%C3%A9", &wide), S_OK);
    EXPECT_EQ(Take(wide), L"\x00e9t\x00e9");
    EXPECT_EQ(PercentDecodeUtf8ToText("%ff", &wide), E_INVALID_DATA); // not UTF-8

    struct Row {
        const char* text;
        uint32_t kind;
        BOOL decodeFirst;
        const char* encoded;
    } rows[] = {
        {" ", 0, FALSE, "%20"},
        {"\xC3\xA9", 0, FALSE, "%c3%a9"},
        {"a-._~b", 0, FALSE, "a%2d%2e%5f%7eb"},
        {"a-._~b", 4, FALSE, "a-._~b"},
        {":/?#[]@!$&'()*+,;=", 1, FALSE, ":/?#[]@!$&'()*+,;="},
        {":/?#[]@!$&'()*+,;=", 2, FALSE, ":/?#[]@%21%24%26%27%28%29%2a%2b%2c%3b%3d"},
        {":/?#[]@!$&'()*+,;=", 3, FALSE, "%3a%2f%3f%23%5b%5d%40!$&'()*+,;="},
        {"a%20b", 0, TRUE, "a%20b"},
        {"a%2", 0, TRUE, "a%252"}, // an invalid escape: encoded as it is
        {"a%20b", 0, FALSE, "a%2520b"},
        {"", 0, FALSE, ""},
    };
    for (const Row& row : rows) {
        ASSERT_EQ(PercentEncodeUtf8(row.text, &out, row.decodeFirst, row.kind), S_OK);
        EXPECT_EQ(TakeNarrow(out), row.encoded) << row.text << " kind " << row.kind;
    }
    ASSERT_EQ(PercentEncodeText(L"\U0001F600 x", &out, FALSE, 4), S_OK);
    EXPECT_EQ(TakeNarrow(out), "%f0%9f%98%80%20x");
    ASSERT_EQ(PercentEncodeTextToText(L"a b", &wide, FALSE, 0), S_OK);
    EXPECT_EQ(Take(wide), L"a%20b");

    const BYTE bytes[] = {'a', '&', '=', 0, 0xFF, '.', '_', ' '};
    BYTE* encoded = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(PercentEncodeBytes(bytes, sizeof bytes, "&=._", &encoded, &size), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(encoded), size), "a&=%00%ff._%20");
    free(encoded);
    ASSERT_EQ(PercentEncodeBytes(bytes, 0, nullptr, &encoded, &size), S_OK);
    EXPECT_EQ(size, 0u);
    free(encoded);
    EXPECT_EQ(PercentEncodeBytes(nullptr, 1, nullptr, &encoded, &size), E_INVALIDARG);
    EXPECT_EQ(HexDigitChar(0xA), 'a');
    EXPECT_EQ(HexDigitChar(0x1F), 'f');
}

TEST(UrlHelpers, UserAgentAndOsName) {
    struct Row {
        const WCHAR* pattern;
        const WCHAR* product;
        const WCHAR* agent;
    } rows[] = {
        {nullptr, nullptr, L"Mozilla/5.0 (Linux x86_64) "},
        {nullptr, L"Vyn/1.0", L"Mozilla/5.0 (Linux x86_64) Vyn/1.0"},
        {L"#OS#|#os#|#PRODUCT##OS#", L"P", L"Linux x86_64|#os#|PLinux x86_64"},
        {L"#PRODUCT#", L"#OS#", L"#OS#"}, // replaced once each, the OS first
    };
    for (const Row& row : rows) {
        WCHAR* agent = nullptr;
        ASSERT_EQ(BuildUserAgent(row.pattern, row.product, &agent), S_OK);
        EXPECT_EQ(Take(agent), row.agent);
    }
    WCHAR* os = nullptr;
    ASSERT_EQ(GetOsName(&os), S_OK);
    EXPECT_EQ(Take(os), L"Linux x86_64");
}

TEST(UrlHelpers, HttpStatusesMapByBand) {
    struct Row {
        uint32_t status;
        uint32_t code;
    } rows[] = {
        {0, 0x8007054F},   {99, 0x8007054F},         {100, 0x00770100}, {200, 0x00770200},
        {204, 0x00770204}, {399, 0x00770399},        {400, 0x80770400}, {401, 0x80770401},
        {404, 0x80770404}, {503, 0x80770503},        {599, 0x80770599}, {600, 0x8007054F},
        {999, 0x8007054F}, {0xFFFFFFFF, 0x8007054F},
    };
    for (const Row& row : rows)
        EXPECT_EQ(static_cast<uint32_t>(HttpStatusToHResult(row.status)), row.code) << row.status;
    // Every status of the three-digit range: its decimal digits read as hex.
    for (uint32_t status = 100; status < 600; ++status) {
        const uint32_t digits = std::stoul(std::to_string(status), nullptr, 16);
        const uint32_t expected = (status >= 400 ? 0x80770000u : 0x00770000u) | digits;
        ASSERT_EQ(static_cast<uint32_t>(HttpStatusToHResult(status)), expected) << status;
    }
}

// ---- Against Python's urllib.parse ----

std::string Utf8(const std::wstring& wide) {
    char* utf8 = nullptr;
    EXPECT_EQ(WideToUtf8(wide.c_str(), &utf8, nullptr), S_OK);
    return TakeNarrow(utf8);
}

std::string Hex(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += kHex[c >> 4];
        hex += kHex[c & 15];
    }
    return hex;
}

class PythonUrls : public testing::Test {
protected:
    void SetUp() override {
        if (access(vyntest::kPython, X_OK) != 0)
            GTEST_SKIP() << vyntest::kPython << " is missing";
    }
    // Runs the script over the lines (each a hex-encoded UTF-8 text) and
    // returns its output lines.
    std::vector<std::string> Run(const char* script, const std::vector<std::string>& lines) {
        std::string input;
        for (const std::string& line : lines)
            input += Hex(line) + "\n";
        const auto result = vyntest::RunProgram({vyntest::kPython, "-c", script}, input);
        EXPECT_EQ(result.exitCode, 0);
        std::vector<std::string> out;
        std::istringstream stream(result.output);
        for (std::string line; std::getline(stream, line);)
            out.push_back(line);
        EXPECT_EQ(out.size(), lines.size());
        return out;
    }
    std::mt19937 random_{1213};
};

std::wstring RandomText(std::mt19937& random, size_t maximum) {
    static const wchar_t kPool[] = L"aZ09 -._~:/?#[]@!$&'()*+,;=%\"<>\\^`{|}\x00e9\x4e2d\x7f\x01";
    std::wstring text;
    for (size_t n = random() % (maximum + 1); n > 0; --n) {
        if (random() % 8 == 0)
            text += static_cast<wchar_t>(0x1F600 + random() % 16);
        else
            text += kPool[random() % (sizeof kPool / sizeof kPool[0] - 1)];
    }
    return text;
}

// The hex digits of every escape in lower case.
std::string LowerEscapes(std::string text) {
    for (size_t p = 0; p < text.size(); ++p)
        if ((p >= 1 && text[p - 1] == '%') || (p >= 2 && text[p - 2] == '%'))
            text[p] = static_cast<char>(tolower(static_cast<unsigned char>(text[p])));
    return text;
}

std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (size_t p = 0; p + 1 < hex.size(); p += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(p, 2), nullptr, 16));
    return bytes;
}

// Python's quote keeps "-._~" whatever the safe set and writes upper-case hex:
// our kinds 0 to 3 escape those four, and our hex is lower case.
TEST_F(PythonUrls, PercentEncodingMatchesQuote) {
    const char* script = R"(
import sys
from urllib.parse import quote
KEEP = {0: "", 1: ":/?#[]@!$&'()*+,;=", 2: ":/?#[]@", 3: "!$&'()*+,;=",
        4: ":/?#[]@!$&'()*+,;=-._~"}
for i, line in enumerate(sys.stdin):
    kind = i % 5
    text = bytes.fromhex(line.strip())
    out = quote(text, safe=KEEP[kind])
    for c in "-._~":
        if c not in KEEP[kind]:
            out = out.replace(c, "%%%02X" % ord(c))
    print(out)
)";
    std::vector<std::string> texts;
    for (int i = 0; i < 500; ++i)
        texts.push_back(Utf8(RandomText(random_, 24)));
    const auto expected = Run(script, texts);
    ASSERT_EQ(expected.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        char* ours = nullptr;
        ASSERT_EQ(PercentEncodeUtf8(texts[i].c_str(), &ours, FALSE, i % 5), S_OK);
        EXPECT_EQ(LowerEscapes(TakeNarrow(ours)), LowerEscapes(expected[i]))
            << "text " << Hex(texts[i]) << " kind " << i % 5;
    }
}

TEST_F(PythonUrls, PercentDecodingMatchesUnquoteToBytes) {
    const char* script = R"(
import sys
from urllib.parse import unquote_to_bytes
for line in sys.stdin:
    print(unquote_to_bytes(bytes.fromhex(line.strip())).hex())
)";
    // Texts with valid escapes only (never %00): what Python and we agree on.
    std::vector<std::string> texts;
    for (int i = 0; i < 400; ++i) {
        std::string text = Utf8(RandomText(random_, 16));
        std::string cleaned;
        for (char c : text) {
            if (random_() % 3 == 0) {
                char escape[4];
                snprintf(escape, sizeof escape, random_() % 2 ? "%%%02x" : "%%%02X",
                         1 + static_cast<unsigned>(random_() % 255));
                cleaned += escape;
            }
            if (c != '%')
                cleaned += c;
        }
        texts.push_back(cleaned);
    }
    const auto expected = Run(script, texts);
    ASSERT_EQ(expected.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        char* decoded = nullptr;
        ASSERT_EQ(PercentDecodeUtf8(texts[i].c_str(), &decoded), S_OK) << texts[i];
        // A decoded NUL cannot occur; the text is whole.
        EXPECT_EQ(Hex(TakeNarrow(decoded)), expected[i]) << texts[i];
    }
}

// URLs whose parts Python's urlsplit and ParseUrlParts both take apart the
// same way: a known scheme in authority form, optional user information,
// a lower-case host, an optional port, a path of Unicode segments, at most
// one '?' and one '#'.
TEST_F(PythonUrls, ParsedPartsMatchUrlsplit) {
    const char* script = R"(
import sys
from urllib.parse import urlsplit
for line in sys.stdin:
    u = urlsplit(bytes.fromhex(line.strip()).decode("utf-8"))
    fields = [u.scheme, u.username or "", u.password or "", u.hostname or "",
              str(u.port or 0), u.path if u.path not in ("", "/") else "", u.query, u.fragment]
    print("|".join(f.encode("utf-8").hex() for f in fields))
)";
    static const wchar_t* kSchemes[] = {L"https", L"http", L"ftp", L"sftp",
                                        L"ws",    L"wss",  L"svn", L"telnet"};
    static const uint32_t kPorts[] = {443, 80, 21, 22, 80, 443, 3690, 23};
    std::vector<std::wstring> urls;
    std::vector<uint32_t> defaults;
    auto segment = [&](size_t maximum) {
        static const wchar_t kChars[] = L"abcXYZ019-._~!$&'()*+,;=\x00e9\x4e2d";
        std::wstring text;
        for (size_t n = 1 + random_() % maximum; n > 0; --n)
            text += kChars[random_() % (sizeof kChars / sizeof kChars[0] - 1)];
        return text;
    };
    for (int i = 0; i < 300; ++i) {
        const size_t s = random_() % 8;
        std::wstring url = std::wstring(kSchemes[s]) + L"://";
        if (random_() % 3 == 0) {
            url += L"user" + std::to_wstring(random_() % 100);
            if (random_() % 2)
                url += L":pw" + std::to_wstring(random_() % 100);
            url += L'@';
        }
        std::wstring host;
        for (size_t n = 1 + random_() % 3; n > 0; --n)
            host += (host.empty() ? L"" : L".") + std::wstring(1, L'a' + random_() % 26) +
                    std::to_wstring(random_() % 1000);
        url += host;
        if (random_() % 2)
            url += L':' + std::to_wstring(1 + random_() % 65535);
        for (size_t n = random_() % 4; n > 0; --n)
            url += L'/' + segment(8);
        if (random_() % 2)
            url += L'?' + segment(10) + L"=" + segment(5);
        if (random_() % 2)
            url += L'#' + segment(6);
        urls.push_back(url);
        defaults.push_back(kPorts[s]);
    }
    // More than one '?' or '#': the first of each delimits.
    for (const WCHAR* url : {L"https://h/a?b?c", L"https://h/a#b#c", L"https://h/a#b?c",
                             L"https://h/p?r=x/?y#z#w", L"https://h/p?a=1&r=https://x/?y=2",
                             L"https://h?r=https://x/?y=2", L"https://h/p?r=https://u@x:1/?y"}) {
        urls.push_back(url);
        defaults.push_back(443);
    }
    std::vector<std::string> lines;
    for (const std::wstring& url : urls)
        lines.push_back(Utf8(url));
    const auto expected = Run(script, lines);
    ASSERT_EQ(expected.size(), urls.size());
    for (size_t i = 0; i < urls.size(); ++i) {
        const Parts ours = ParseOk(urls[i].c_str());
        std::vector<std::string> fields;
        std::istringstream split(expected[i] + "|");
        for (std::string field; std::getline(split, field, '|');)
            fields.push_back(field);
        ASSERT_EQ(fields.size(), 8u) << expected[i];
        auto text = [](const std::wstring& field) {
            return field == L"<null>" ? std::string() : Utf8(field);
        };
        const std::string url = Utf8(urls[i]);
        EXPECT_EQ(text(ours.scheme), FromHex(fields[0])) << url;
        EXPECT_EQ(text(ours.user), FromHex(fields[1])) << url;
        EXPECT_EQ(text(ours.password), FromHex(fields[2])) << url;
        EXPECT_EQ(text(ours.host), FromHex(fields[3])) << url;
        // Python gives no port when none is written; ours is the default then.
        const uint32_t written = static_cast<uint32_t>(std::stoul(FromHex(fields[4])));
        EXPECT_EQ(ours.port, written != 0 ? written : defaults[i]) << url;
        EXPECT_EQ(text(ours.path), FromHex(fields[5])) << url;
        EXPECT_EQ(text(ours.query), FromHex(fields[6])) << url;
        EXPECT_EQ(text(ours.fragment), FromHex(fields[7])) << url;
    }
}

// The host and port of URL forms that a split at the first ':' would misread:
// IPv6 literals with and without a port, user information (with ':' and '@'
// of its own), IDN and punycode hosts, a percent-encoded host, an upper-case
// scheme. urlsplit's hostname is lower case and without brackets; ours keeps
// the case and the brackets. A form urlsplit refuses is refused here too.
TEST_F(PythonUrls, HostsAndPortsMatchUrlsplit) {
    const char* script = R"(
import sys
from urllib.parse import urlsplit
for line in sys.stdin:
    try:
        u = urlsplit(bytes.fromhex(line.strip()).decode("utf-8"))
        fields = [u.scheme, u.hostname or "", str(u.port or 0)]
        print("|".join(f.encode("utf-8").hex() for f in fields))
    except ValueError:
        print("refused")
)";
    const std::vector<std::wstring> urls = {
        L"https://[2001:db8::2]:8443/evil",
        L"https://[2001:db8::2]/evil",
        L"https://[2001:DB8::A]",
        L"https://[::1]:8443?x=1",
        L"https://[::ffff:127.0.0.1]:99#f",
        L"https://user:pw@[2001:db8::1]:444/p",
        L"https://user:p%40ss@host.example:8443/",
        L"https://a@b@host.example/x",
        L"https://user:pw@host.example/",
        L"https://b\u00fccher.example/x",
        L"https://xn--bcher-kva.example:8080/",
        L"https://%65xample.com/",
        L"HTTPS://Example.COM:8443/",
        L"Http://h",
        L"https://[2001:db8::2/x",
    };
    std::vector<std::string> lines;
    for (const std::wstring& url : urls)
        lines.push_back(Utf8(url));
    const auto expected = Run(script, lines);
    ASSERT_EQ(expected.size(), urls.size());
    for (size_t i = 0; i < urls.size(); ++i) {
        const std::string url = Utf8(urls[i]);
        UrlParts* parts = nullptr;
        const HRESULT hr = ParseUrlParts(urls[i].c_str(), &parts);
        if (expected[i] == "refused") {
            EXPECT_EQ(hr, E_INVALID_DATA) << url;
            EXPECT_EQ(parts, nullptr) << url;
            continue;
        }
        ASSERT_EQ(hr, S_OK) << url;
        std::vector<std::string> fields;
        std::istringstream split(expected[i] + "|");
        for (std::string field; std::getline(split, field, '|');)
            fields.push_back(FromHex(field));
        ASSERT_EQ(fields.size(), 3u) << expected[i];
        auto lower = [](std::string text) {
            for (char& c : text)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            return text;
        };
        std::string host = parts->host != nullptr ? Utf8(parts->host) : "";
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        EXPECT_EQ(lower(Utf8(parts->scheme != nullptr ? parts->scheme : L"")), fields[0]) << url;
        EXPECT_EQ(lower(host), fields[1]) << url;
        const uint32_t written = static_cast<uint32_t>(std::stoul(fields[2]));
        uint32_t defaultPort = 0;
        EXPECT_EQ(GetSchemeDefaultPort(urls[i].c_str(), &defaultPort, nullptr), S_OK) << url;
        EXPECT_EQ(parts->port, written != 0 ? written : defaultPort) << url;
        FreeUrlParts(parts);
    }
}

// The authority of URL forms that hide another host after a "//", '?' or
// '#' (the host a token or cookie is meant for, after an '@'), and ports that
// are not digits. Python's urlsplit gives the expected host, port, user and
// password, read at test time; Qt's QUrl, whose network access manager sends
// the requests in the tests, must read the same host and port wherever it
// takes the URL. A form is refused only where urlsplit or QUrl refuses it, or
// for port 0 (urlsplit and QUrl read port 0; no request can go there).
TEST_F(PythonUrls, AuthorityEndsWhereUrlsplitAndQUrlEndIt) {
    const char* script = R"(
import sys
from urllib.parse import urlsplit
for line in sys.stdin:
    try:
        u = urlsplit(bytes.fromhex(line.strip()).decode("utf-8"))
        fields = [u.hostname or "", str(u.port if u.port is not None else -1),
                  u.username or "", u.password or ""]
        print("|".join(f.encode("utf-8").hex() for f in fields))
    except ValueError:
        print("refused")
)";
    const std::vector<std::wstring> urls = {
        L"https://127.0.0.2:38444//@127.0.0.1:38443/x",
        L"https://127.0.0.2:38444//x@127.0.0.1:38443/x",
        L"https://[::1]:38445//@127.0.0.1:38443/x",
        L"https://127.0.0.2//@127.0.0.1/x",
        L"https://127.0.0.2:38444?@127.0.0.1:38443/x",
        L"https://127.0.0.2:38444#@127.0.0.1:38443/x",
        L"https://127.0.0.2:38444/?x=//@127.0.0.1:38443/",
        L"https://u:p@127.0.0.2:38444//v:q@127.0.0.1:38443/x",
        L"http://evil.example:8080#//@good.example:1/",
        L"https://evil.example\\@good.example/x",
        L"https://a@b@good.example/x",
        L"https://user:pa:ss@good.example:8443/",
        L"//u@good.example:8443/x",
        L"https://good.example:/x",
        L"https://good.example:0443/x",
        L"https://good.example:1/x",
        L"https://good.example:65535/x",
        L"https://good.example:+443/x",
        L"https://good.example:-1/x",
        L"https://good.example: 443/x",
        L"https://good.example:443abc/x",
        L"https://good.example:443:8443/x",
        L"https://good.example:0/x",
        L"https://good.example:65536/x",
        L"https://good.example:99999999999/x",
        L"https://good.example:\uff11/x",
        L"https://[::1]:0/x",
        L"https://[::1]:+1/x",
        L"https://[::1]x/",
    };
    std::vector<std::string> lines;
    for (const std::wstring& url : urls)
        lines.push_back(Utf8(url));
    const auto expected = Run(script, lines);
    ASSERT_EQ(expected.size(), urls.size());
    auto lower = [](std::string text) {
        for (char& c : text)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return text;
    };
    for (size_t i = 0; i < urls.size(); ++i) {
        const std::string url = Utf8(urls[i]);
        const QUrl qurl(QString::fromStdString(url));
        UrlParts* parts = nullptr;
        const HRESULT hr = ParseUrlParts(urls[i].c_str(), &parts);
        std::vector<std::string> fields;
        if (expected[i] != "refused") {
            std::istringstream split(expected[i] + "|");
            for (std::string field; std::getline(split, field, '|');)
                fields.push_back(FromHex(field));
            ASSERT_EQ(fields.size(), 4u) << expected[i];
        }
        if (FAILED(hr)) {
            EXPECT_EQ(hr, E_INVALID_DATA) << url;
            EXPECT_EQ(parts, nullptr) << url;
            EXPECT_TRUE(expected[i] == "refused" || !qurl.isValid() || qurl.port() == 0 ||
                        fields[1] == "0")
                << url << " is read by urlsplit and QUrl";
            continue;
        }
        ASSERT_NE(expected[i], "refused") << url << " is refused by urlsplit";
        std::string host = parts->host != nullptr ? Utf8(parts->host) : "";
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        EXPECT_EQ(lower(host), fields[0]) << url;
        uint32_t defaultPort = 0;
        GetSchemeDefaultPort(urls[i].c_str(), &defaultPort, nullptr);
        const int written = std::stoi(fields[1]);
        EXPECT_EQ(parts->port, written >= 0 ? static_cast<uint32_t>(written) : defaultPort) << url;
        EXPECT_EQ(Utf8(parts->user != nullptr ? parts->user : L""), fields[2]) << url;
        EXPECT_EQ(Utf8(parts->password != nullptr ? parts->password : L""), fields[3]) << url;
        if (qurl.isValid()) {
            EXPECT_EQ(lower(host), qurl.host().toStdString()) << url;
            EXPECT_EQ(parts->port, static_cast<uint32_t>(qurl.port(static_cast<int>(defaultPort))))
                << url;
        }
        FreeUrlParts(parts);
    }
}

// Where the helpers and urllib.parse differ on purpose.
TEST_F(PythonUrls, DeliberateDifferencesFromUrllib) {
    struct Row {
        const char* what;
        const char* python; // an expression over urllib.parse giving Python's answer
        std::string pythonSays;
        std::string oursSays;
    };
    auto decode = [](const char* text) {
        char* out = nullptr;
        const HRESULT hr = PercentDecodeUtf8(text, &out);
        return FAILED(hr) ? std::string("error") : TakeNarrow(out);
    };
    auto encode = [](const char* text, uint32_t kind) {
        char* out = nullptr;
        EXPECT_EQ(PercentEncodeUtf8(text, &out, FALSE, kind), S_OK);
        return TakeNarrow(out);
    };
    Row rows[] = {
        {"a lone percent sign", "unquote('100%')", "100%", decode("100%")},
        {"a bad escape", "unquote('%zz')", "%zz", decode("%zz")},
        {"an escaped NUL", "repr(unquote('a%00b'))", "'a\\x00b'", decode("a%00b")},
        {"hex digits of escapes", "quote('\\u00e9')", "%C3%A9", encode("\xC3\xA9", 0)},
        {"unreserved marks outside kind 4", "quote('-._~', safe='')", "-._~", encode("-._~", 0)},
        {"no written port", "str(urlsplit('https://h/a').port)", "None",
         std::to_string(ParseOk(L"https://h/a").port)},
        {"the host keeps its case", "urlsplit('https://Host/').hostname", "host",
         Utf8(ParseOk(L"https://Host/").host)},
    };
    std::string script = "from urllib.parse import quote, unquote, urlsplit\n";
    for (const Row& row : rows)
        script += std::string("print(") + row.python + ")\n";
    const auto result = vyntest::RunProgram({vyntest::kPython, "-c", script});
    ASSERT_EQ(result.exitCode, 0);
    std::istringstream lines(result.output);
    for (const Row& row : rows) {
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line, row.pythonSays) << row.what;
        EXPECT_NE(row.oursSays, row.pythonSays) << row.what;
    }
}

} // namespace
