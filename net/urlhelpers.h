// URL helpers: free functions on wide-string URLs and paths for the web
// authenticators, the cloud client and the personal-access code: joining a
// base and a path, splitting off the last component or the path, parsing a URL
// into its parts and building it back, the default ports of known schemes,
// percent-encoding and -decoding, the user-agent text, and HTTP statuses as
// status codes. Every function keeps no state and hands out heap copies that
// the caller frees (wide and narrow texts with free, a parts record with
// FreeUrlParts).
//
// Known schemes, tried in this order and compared case-insensitively as a
// prefix of the text ("httpz://x" matches http); those in authority form are
// written with "://", the others with ":" alone:
//   https 443, http 80, file 0, wss 443, ws 80, telnet 23 (authority form);
//   mailto 25, imaps 993, imap 143, pop3s 995, pop3 110, smtps 465, smtp 25;
//   sftp 22, ftps 990, ftp 21, svn 3690 (authority form).
//
// Statuses: E_INVALIDARG for a null text or out argument, E_OUTOFMEMORY,
// E_INVALID_DATA (0x8007000D) for a bad percent escape, an authority that
// cannot be delimited or a port that cannot be read, E_NOTFOUND (0x80070490)
// from GetSchemeDefaultPort for an unknown scheme (the other functions take
// it as "no scheme").
#pragma once

#include <cstdint>

#include "runtime/strings.h"
#include "runtime/types.h"

// What ParseUrlParts fills and BuildUrlFromParts reads. Every text is a heap
// wide string or null (empty texts are stored as null).
struct UrlParts {
    WCHAR* scheme;   // without its separator ("https")
    WCHAR* user;     // of the user information
    WCHAR* password; // of the user information
    WCHAR* host;
    uint32_t port;   // explicit, else the scheme's default, else 0
    WCHAR* path;     // from its leading '/'; null when empty or exactly "/"
    WCHAR* query;    // after the first '?' of the path part, up to the fragment
    WCHAR* fragment; // after the first '#', without it
};
void FreeUrlParts(UrlParts* parts);

// Keep sets of PercentEncodeUtf8 (bytes kept besides ASCII letters and digits).
enum : uint32_t {
    kPercentKeepNone = 0,      // any kind not listed keeps nothing more
    kPercentKeepReserved = 1,  // :/?#[]@!$&'()*+,;=
    kPercentKeepGeneral = 2,   // :/?#[]@
    kPercentKeepSubDelims = 3, // !$&'()*+,;=
    kPercentKeepUriChars = 4,  // :/?#[]@!$&'()*+,;=-._~
};

// base + "/" + path with one separator between them: a leading "./" (or
// ".\") of either is dropped, then one trailing '/' or '\' of the base and
// one leading of the path. An empty result is "/"; trailingSlash appends a
// '/' when the result ends in neither separator. A result without "://"
// that starts with no separator keeps its form only when it starts with a
// scheme in authority form; otherwise a '/' is put in front (a/b gives /a/b).
// Null texts count as empty.
HRESULT JoinUrl(const WCHAR* base, const WCHAR* path, WCHAR** out, BOOL trailingSlash);
HRESULT JoinUrlCounted(const WCHAR* base, const WCHAR* path, CountedString* out,
                       BOOL trailingSlash);

// Parent and last component at the last separator; a separator at the very
// end is cut off first (a/b/ gives a and b). Without a separator the parent is
// "/" and the last component the whole text. Either out may be null.
HRESULT SplitLastComponent(const WCHAR* path, WCHAR separator, WCHAR** parent, WCHAR** last);

// The URL cut before its first '/' that is not part of a "//" pair: the
// authority part before it, the path part from it on ("/" when there is none).
// This is how the NTLM connection keeps its server and path; it is not where
// the URL's authority ends ("https://a//@b/x" gives "https://a//@b"), so no
// decision about the host a request goes to may read it: ParseUrlParts does.
HRESULT SplitAtPathStart(const WCHAR* url, WCHAR** authority, WCHAR** path);

// A copy with every '\' turned into '/'; a null text gives null and S_OK.
HRESULT ConvertToForwardSlashes(const WCHAR* text, WCHAR** out);

// The known scheme the text starts with: its default port and whether it is
// written in authority form. E_NOTFOUND for none, and for a null or empty text
// or one starting with '.' or '/'. Either out may be null.
HRESULT GetSchemeDefaultPort(const WCHAR* url, uint32_t* port, BOOL* authorityForm);

// Whether the text is a URL or a path, the separator after its scheme ("://"
// or ":", a heap copy) and the scheme's default port (0 when none). Any out
// may be null.
HRESULT DetectUrlSeparator(const WCHAR* text, BOOL* isUrl, WCHAR** separator, uint32_t* port);

// The authority starts after the scheme's separator (after a leading "//"
// when there is no scheme) and ends at the first '/', '?' or '#' after it, or
// with the text (RFC 3986 section 3.2): "https://a//@b/x" has host a and path
// "//@b/x", as every HTTP client reads it. In the authority the host runs from
// after the user information (cut at its last '@') to the port's ':'; an IPv6
// literal keeps its brackets ("[2001:db8::2]") and its port follows the
// closing bracket. A port is ASCII digits with a value from 1 to 65535, or
// empty (the default then). E_INVALID_DATA for a '[' without its ']',
// anything but a ':' after the ']', and any other port (":+443", ":-1",
// ": 443", ":443abc", ":443:8443", ":0", ":65536").
HRESULT ParseUrlParts(const WCHAR* text, UrlParts** parts);
HRESULT BuildUrlFromParts(const UrlParts* parts, WCHAR** out);

// The URL without its explicit port (only the ':' and the digits are taken
// out), and the port (the scheme's default when none is written). The
// authority and the port are read as ParseUrlParts reads them, a port it
// refuses included (E_INVALID_DATA).
HRESULT StripUrlPort(const WCHAR* url, WCHAR** out, uint32_t* port);

// Every byte that is not an ASCII letter or digit and not in the keep set
// (bytes above 127 included) as '%' and two lower-case hex digits. The bytes
// form is not terminated; keep may be null. E_INVALID_DATA when the output
// would exceed 0xFFFFFFFE bytes.
HRESULT PercentEncodeBytes(const BYTE* bytes, uint32_t size, const char* keep, BYTE** out,
                           uint32_t* outSize);
// NUL-terminated forms with the keep set of `kind`. With decodeFirst the text
// is percent-decoded first; a text with an invalid escape is encoded as it is.
HRESULT PercentEncodeUtf8(const char* text, char** out, BOOL decodeFirst, uint32_t kind);
HRESULT PercentEncodeText(const WCHAR* text, char** out, BOOL decodeFirst, uint32_t kind);
HRESULT PercentEncodeTextToText(const WCHAR* text, WCHAR** out, BOOL decodeFirst, uint32_t kind);

// "%" and two hex digits (either case) become one byte; '+' stays '+'. A '%'
// without two hex digits after it, and "%00" (which would cut the text short),
// give E_INVALID_DATA and no output.
HRESULT PercentDecodeUtf8(const char* text, char** out);
HRESULT PercentDecodeUtf8ToText(const char* text, WCHAR** out);
HRESULT PercentDecodeText(const WCHAR* text, WCHAR** out);

// The template ("Mozilla/5.0 (#OS#) #PRODUCT#" when null) with every "#OS#"
// replaced by the operating-system name, then every "#PRODUCT#" by the
// product text (nothing when null).
HRESULT BuildUserAgent(const WCHAR* userAgentTemplate, const WCHAR* product, WCHAR** out);
// A copy of "Linux x86_64".
HRESULT GetOsName(WCHAR** out);

// The status's three decimal digits as hex digits: 400 to 599 give
// 0x80770000 plus them (404: 0x80770404), 100 to 399 the success 0x00770000
// plus them, any other status 0x8007054F.
HRESULT HttpStatusToHResult(uint32_t status);

// The lower-case hex digit of a nibble (its low four bits). The value of a
// digit is the runtime's HexDigitValue (runtime/strings.h).
char HexDigitChar(uint32_t nibble);
