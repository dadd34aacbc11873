// The mail objects, the mail dates, the MHTML reader and writer on their own.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "mail/MHTMLEncoder.h"
#include "mail/MHTMLObjects.h"
#include "mail/MHTMLParser.h"
#include "mail/MailDate.h"
#include "mail/internal/mailtext.h"
#include "runtime/status.h"
#include "runtime/system.h"
#include "tests/mail/mail_support.h"
#include "tests/support/tempdir.h"

using mailtest::BodyText;
using mailtest::Counted;
using mailtest::Narrow;
using mailtest::Read;

namespace {

// Builds the expected epoch seconds for a UTC wall-clock time through timegm, so the date tables
// compare against the C library and not against hand-computed counts. tm takes years from 1900 and
// months from 0, so Utc(2026, 12, 1, 9, 0, 0) fills tm_year 126 and tm_mon 11.
int64_t Utc(int year, int month, int day, int hour, int minute, int second) {
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return timegm(&fields);
}

// Same fields as Utc, but mktime reads them in the process's local zone. This gives the
// expectation for an ISO date-time that carries no offset, so the test holds in whatever zone it
// runs.
int64_t Local(int year, int month, int day, int hour, int minute, int second) {
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies on that date; a fixed 0 would put the
    // expectation an hour off in summer for zones that shift.
    fields.tm_isdst = -1;
    return mktime(&fields);
}

// ---- Objects ----

TEST(MailObjects, PersonNeedsANameOrAnAddress) {
    // Init takes a name, an address or both; only the pair of nulls is refused. Every getter is
    // still checked after the refused call, so a failed Init must leave the person's fields
    // narrowing the same as a null pointer.
    struct Case {
        const WCHAR* name;
        const WCHAR* address;
        HRESULT status;
    } cases[] = {{L"Ann", nullptr, S_OK}, {nullptr, L"a1", S_OK}, {nullptr, nullptr, E_INVALIDARG}};
    for (const Case& c : cases) {
        ComRef<iVQMHTPerson> person;
        ASSERT_EQ(CreateMHTMLPerson(person.out()), S_OK);
        EXPECT_EQ(person->Init(c.name, c.address), c.status);
        EXPECT_EQ(Narrow(person->GetName()), Narrow(c.name));
        EXPECT_EQ(Narrow(person->GetAddress()), Narrow(c.address));
        // CopyName hands back a heap string the caller releases with free; in the case with no
        // name it must narrow like null, and free of a null pointer does nothing.
        WCHAR* copy = person->CopyName();
        EXPECT_EQ(Narrow(copy), Narrow(c.name));
        free(copy);
    }
    EXPECT_EQ(CreateMHTMLPerson(nullptr), E_INVALIDARG);
}

TEST(MailObjects, PartIsFilledOnceAndCopiesItsBody) {
    ComRef<iVQMHTFile> part;
    ASSERT_EQ(CreateMHTMLFile(part.out()), S_OK);
    Counted empty(std::string{});
    // With no content type the part is refused even though a body is given.
    EXPECT_EQ(part->Init(nullptr, nullptr, nullptr, nullptr, nullptr, empty.p, 0), E_INVALIDARG);
    // A content type with no body is refused as well, so both are required.
    EXPECT_EQ(part->Init(L"text/plain", nullptr, nullptr, nullptr, nullptr, nullptr, 0),
              E_INVALIDARG);
    // The empty counted string is a valid body of zero bytes. The last argument set to 1 is what
    // IsUndecoded reports back below, and the null location stays null.
    EXPECT_EQ(part->Init(L"text/plain", L"utf-8", L"8bit", nullptr, L"<c>", empty.p, 1), S_OK);
    // A second Init is refused, and the checks that follow show the first call's values are kept:
    // the type stays text/plain, not text/html.
    EXPECT_EQ(part->Init(L"text/html", nullptr, nullptr, nullptr, nullptr, empty.p, 0),
              E_ALREADY_INITIALIZED);
    EXPECT_EQ(Narrow(part->GetContentType()), "text/plain");
    EXPECT_EQ(part->GetLocation(), nullptr);
    EXPECT_EQ(part->IsUndecoded(), 1u);
    // CopyBody returns a new counted string that the caller releases with CountedStringFree; an
    // empty body still yields a non-null string of byte length zero.
    CountedString copy = part->CopyBody();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(CountedStringByteLen(copy), 0u);
    CountedStringFree(copy);

    ComRef<iVQMHTFile> fresh;
    ASSERT_EQ(CreateMHTMLFile(fresh.out()), S_OK);
    copy = fresh->CopyBody(); // never initialised: an empty counted string
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(CountedStringByteLen(copy), 0u);
    CountedStringFree(copy);
}

// ---- Dates ----

TEST(MailDate, Rfc822Texts) {
    // Offsets are subtracted to reach UTC. "+0100" at 10:00 gives 09:00, and "-0530" at 10:00:30
    // gives 15:30:30. The named North American zones use their fixed offsets: EST adds five hours,
    // giving 15:00, and PDT adds seven, giving 17:00. A trailing comment in parentheses is
    // skipped, the weekday may be missing or lowercase, and the comma after it may have no blank.
    struct Case {
        const WCHAR* text;
        HRESULT status;
        int64_t seconds;
    } cases[] = {
        {L"Tue, 1 Dec 2026 10:00 +0100", S_OK, Utc(2026, 12, 1, 9, 0, 0)},
        {L"1 Dec 2026 10:00:30 -0530", S_OK, Utc(2026, 12, 1, 15, 30, 30)},
        {L"1 Ju 2026 10:00 +0000", S_OK, Utc(2026, 7, 1, 10, 0, 0)},
        {L"wed, 09 dec 2026 23:59:59 +0000 (UTC)", S_OK, Utc(2026, 12, 9, 23, 59, 59)},
        {L"Tue, 1 Dec 2026 10:00 GMT", S_OK, Utc(2026, 12, 1, 10, 0, 0)},
        {L"Tue, 1 Dec 2026 10:00:30 ut", S_OK, Utc(2026, 12, 1, 10, 0, 30)},
        {L"Tue, 1 Dec 2026 10:00 EST", S_OK, Utc(2026, 12, 1, 15, 0, 0)},
        {L"Tue, 1 Dec 2026 10:00 PDT", S_OK, Utc(2026, 12, 1, 17, 0, 0)},
        // Zones RFC 5322 does not name read as -0000, UTC.
        {L"Tue, 1 Dec 2026 10:00 CET", S_OK, Utc(2026, 12, 1, 10, 0, 0)},
        {L"Tue, 1 Dec 2026 10:00 cest (summer)", S_OK, Utc(2026, 12, 1, 10, 0, 0)},
        {L"Tue,1 Dec 2026 10:00 +0100", S_OK, Utc(2026, 12, 1, 9, 0, 0)},
        {L"Tue 1 Dec 2026 10:00 +0100", S_OK, Utc(2026, 12, 1, 9, 0, 0)},
        // Obsolete years: 00-49 from 2000, 50-99 and three digits from 1900.
        {L"Tue, 1 Dec 26 10:00 +0000", S_OK, Utc(2026, 12, 1, 10, 0, 0)},
        {L"1 Dec 49 10:00 +0000", S_OK, Utc(2049, 12, 1, 10, 0, 0)},
        {L"1 Dec 50 10:00 +0000", S_OK, Utc(1950, 12, 1, 10, 0, 0)},
        {L"1 Dec 126 10:00 +0000", S_OK, Utc(2026, 12, 1, 10, 0, 0)},
        {L"Tue, 29 Feb 2028 10:00 +0000", S_OK, Utc(2028, 2, 29, 10, 0, 0)},
        // A day or a time that does not exist is refused, not rolled on.
        {L"Tue, 31 Feb 2026 10:00 +0000", E_INVALID_DATA, 0},
        {L"29 Feb 2100 10:00 +0000", E_INVALID_DATA, 0},
        {L"31 Apr 2026 10:00 +0000", E_INVALID_DATA, 0},
        {L"1 Dec 2026 24:00 +0000", E_INVALID_DATA, 0},
        {L"1 Dec 2026 10:60 +0000", E_INVALID_DATA, 0},
        {L"1 Dec 20265 10:00 +0000", E_INVALID_DATA, 0},
        {L"1 Dec 2026 10:00 +01:00", E_INVALID_DATA, 0},
        {L"1 Dec 2026 10:00 ABCDEFGHIJK", E_INVALID_DATA, 0},
        {L"Tue, 123 Dec 2026 10:00 +0000", E_INVALID_DATA, 0},
        {L"Tue, 1 Foo 2026 10:00 +0000", E_INVALID_DATA, 0},
        {L"Tue, 1 Dec 2026 10-00 +0000", E_INVALID_DATA, 0},
        {L"Xyz, 1 Dec 2026 10:00 +0000", E_INVALID_DATA, 0},
        {L"Tue, 1 Dec 2026", E_INVALID_DATA, 0},
        {L"", E_INVALID_DATA, 0},
    };
    for (const Case& c : cases) {
        // The output starts at -1 so a refused text is checked to leave it untouched, while an
        // accepted one must hold exactly the computed seconds.
        int64_t seconds = -1;
        // Streaming the text into the assertion names the failing row, since the loop otherwise
        // gives no hint which case broke.
        EXPECT_EQ(ParseRfc822Date(c.text, &seconds), c.status) << Narrow(c.text);
        EXPECT_EQ(seconds, c.status == S_OK ? c.seconds : -1) << Narrow(c.text);
    }
}

TEST(MailDate, IsoTexts) {
    // A bare date is midnight UTC, and a date-time with no zone is local time. A fraction of a
    // second is dropped (".500Z" gives 10:00:00). Offsets may be written "+05:30", "+0530" or as
    // hours alone: "-02" at 10:00 gives 12:00 UTC. A blank may stand in for the 'T'.
    struct Case {
        const WCHAR* text;
        HRESULT status;
        int64_t seconds;
    } cases[] = {
        {L"2026-12-01", S_OK, Utc(2026, 12, 1, 0, 0, 0)},
        {L"2026-12-01T10:00:00", S_OK, Local(2026, 12, 1, 10, 0, 0)},
        {L"2026-12-01T10:00:00.500Z", S_OK, Utc(2026, 12, 1, 10, 0, 0)},
        {L"2026-12-01T10:00:00+05:30", S_OK, Utc(2026, 12, 1, 4, 30, 0)},
        {L"2026-12-01T10:00:00+0530", S_OK, Utc(2026, 12, 1, 4, 30, 0)},
        {L"2026-12-01T10:00:00-02", S_OK, Utc(2026, 12, 1, 12, 0, 0)},
        {L"2026-12-01 10:00:00Z", S_OK, Utc(2026, 12, 1, 10, 0, 0)},
        {L"2026-12-01T10:00:00+x", E_INVALID_DATA, 0},
        {L"2026/12/01", E_INVALID_DATA, 0},
        {L"yesterday", E_INVALID_DATA, 0},
    };
    for (const Case& c : cases) {
        int64_t seconds = -1;
        EXPECT_EQ(ParseIsoDateTime(c.text, &seconds), c.status) << Narrow(c.text);
        EXPECT_EQ(seconds, c.status == S_OK ? c.seconds : -1) << Narrow(c.text);
    }
    // Unlike a malformed text, an empty one is not an error: it returns S_FALSE and writes 0
    // rather than leaving the output alone.
    int64_t seconds = -1;
    EXPECT_EQ(ParseIsoDateTime(L"", &seconds), S_FALSE);
    EXPECT_EQ(seconds, 0);
    seconds = -1;
    // ParseMailDate is the entry point that also accepts the ISO form, so a Date header written
    // either way can be read.
    EXPECT_EQ(ParseMailDate(L"2026-12-01T10:00:00Z", &seconds), S_OK);
    EXPECT_EQ(seconds, Utc(2026, 12, 1, 10, 0, 0));
}

TEST(MailDate, DateLineOfNow) {
    char* line = nullptr;
    size_t length = 0;
    // FormatMailDate allocates the whole header line, name and CRLF included, and hands its length
    // back separately; the caller frees the buffer.
    ASSERT_EQ(FormatMailDate(&line, &length), S_OK);
    const std::string text(line, length);
    free(line);
    // The longest possible line is 39 bytes: "Date: " (6) plus "Sun, " (5), a two-digit day (2), a
    // blank (1), "Dec " (4), the year (4), a blank (1), "00:00:00" (8), a blank (1), "+0000" (5)
    // and CRLF (2).
    EXPECT_LE(length, 39u);
    // The day is written without a leading zero, and the line must end in CRLF with nothing after
    // it.
    EXPECT_TRUE(
        std::regex_match(text, std::regex("Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), [1-9][0-9]? "
                                          "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|"
                                          "Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                          "[+-][0-9]{4}\r\n")))
        << text;
    // Skipping the six characters of "Date: " and dropping the final CRLF leaves only the date
    // text, which is fed back to the RFC 822 parser as a round trip.
    std::wstring wide(text.begin() + 6, text.end() - 2);
    int64_t seconds = 0;
    ASSERT_EQ(ParseRfc822Date(wide.c_str(), &seconds), S_OK);
    // Two seconds of slack allows for the clock crossing a second boundary between formatting and
    // the call to time.
    EXPECT_LE(std::llabs(seconds - static_cast<int64_t>(time(nullptr))), 2);
    // A null buffer pointer is refused even when a length pointer is given.
    EXPECT_EQ(FormatMailDate(nullptr, &length), E_INVALIDARG);
}

// ---- Parameters ----

TEST(MailText, ParametersAreTokensOrQuotedStrings) {
    // Names match without regard to case, blanks may surround '=', and quoted values lose their
    // quotes and backslash escapes. A ';' or a "charset=" inside a quoted value belongs to that
    // value and is not a parameter boundary. A parameter with no '=' counts as absent. The list
    // may open with a blank instead of ';'.
    struct Case {
        const wchar_t* text;
        const wchar_t* name;
        const wchar_t* value; // null: absent
    } cases[] = {
        {L"; charset=utf-8; name=\"a.txt\"", L"charset", L"utf-8"},
        {L"; name=\"a.txt\"; charset=utf-8", L"charset", L"utf-8"},
        {L"; name=\"charset=x\"", L"charset", nullptr},
        {L"; CHARSET = \"iso-8859-1\"", L"charset", L"iso-8859-1"},
        {L"; name=\"a \\\"b\\\" c\"", L"name", L"a \"b\" c"},
        {L" boundary=abc", L"boundary", L"abc"},
        {L"; boundary=\"a;b\"; x=1", L"boundary", L"a;b"},
        {L"; boundary", L"boundary", nullptr},
    };
    for (const Case& c : cases) {
        std::wstring value;
        const bool found = FindMimeParam(c.text, 0, c.name, &value);
        EXPECT_EQ(found, c.value != nullptr) << Narrow(c.text);
        // The value is compared only when a parameter was found, so the rows expecting absence
        // check nothing but the return.
        if (found && c.value != nullptr) {
            EXPECT_EQ(value, c.value) << Narrow(c.text);
        }
    }
}

// The results fall into three groups. An unknown name, or a name carrying a "//" option suffix,
// returns S_FALSE. Truncated UTF-8 returns E_INVALID_DATA. In this default mode a byte the charset
// leaves undefined, such as windows-1252 0x81, also yields S_FALSE. Names are trimmed and matched
// without regard to case. Plain "utf-16" and "utf-32" follow a byte-order mark and otherwise read
// little-endian, and a UTF-16 surrogate pair becomes one code point.
TEST(MailText, CharsetNames) {
    struct Case {
        const WCHAR* charset;
        std::string bytes;
        HRESULT status;
        std::wstring text;
    } cases[] = {
        {L"utf-8", "Caf\xC3\xA9", S_OK, L"Caf\u00E9"},
        {L"us-ascii", "abc", S_OK, L"abc"},
        {L"iso-8859-15", "Caf\xE9 \xA4\xA6\xBE", S_OK, L"Caf\u00E9 \u20AC\u0160\u0178"},
        {L"ISO-8859-1", "Caf\xE9 \xA4\xA6\xBE", S_OK, L"Caf\u00E9 \u00A4\u00A6\u00BE"},
        {L" Latin1 ", "\xA4", S_OK, L"\u00A4"},
        {L"iso-8859-2", "\xA9", S_OK, L"\u0160"}, // not read as iso-8859-1
        {L"utf-16le", std::string("a\0\xE9\0", 4), S_OK, L"a\u00E9"},
        {L"UTF-16BE", std::string("\0a\0\xE9\x20\xAC", 6), S_OK, L"a\u00E9\u20AC"},
        {L"utf-16", std::string("\xFE\xFF\0a\0\xE9", 6), S_OK, L"a\u00E9"},
        {L"utf-16",
         std::string("\xFF\xFE"
                     "a\0\xE9\0",
                     6),
         S_OK, L"a\u00E9"},
        {L"utf-16", std::string("a\0\xE9\0", 4), S_OK, L"a\u00E9"},
        {L"utf-16be", std::string("\xD8\x3D\xDE\x00", 4), S_OK, L"\U0001F600"},
        {L"utf-32be", std::string("\0\x01\xF6\0\0\0\0a", 8), S_OK, L"\U0001F600a"},
        {L"utf-32", std::string("\0\xF6\x01\0a\0\0\0", 8), S_OK, L"\U0001F600a"},
        {L"unicode-1-1-utf-8", "\xE2\x82\xAC", S_OK, L"\u20AC"},
        {L"windows-1252", "\x80", S_OK, L"\u20AC"},
        {L"x-unknown", "abc", S_FALSE, L""},
        {L"utf-8", "\xC3", E_INVALID_DATA, L""},
        // Every name and alias that iconv or Qt's codecs know.
        {L"cp1252", "\x80", S_OK, L"\u20AC"},
        {L"iso-8859-7", "\xE1", S_OK, L"\u03B1"},
        {L"koi8-u", "\xA4", S_OK, L"\u0454"},
        {L"gb2312", "\xD6\xD0", S_OK, L"\u4E2D"},
        {L"GBK", "\x81\x40", S_OK, L"\u4E02"},
        {L"SJIS", "\x82\xA0", S_OK, L"\u3042"},
        {L"iso-2022-jp", "\x1B$B$\"\x1B(B", S_OK, L"\u3042"},
        {L"ks_c_5601-1987", "\xB0\xA1", S_OK, L"\uAC00"},
        // A name that is no charset name never reaches iconv's options.
        {L"cp1252//TRANSLIT", "\x80", S_FALSE, L""},
        {L"windows-1252", "a\x81", S_FALSE, L""},
    };
    for (const Case& c : cases) {
        WCHAR* text = nullptr;
        size_t count = 0;
        EXPECT_EQ(DecodeCharsetText(reinterpret_cast<const BYTE*>(c.bytes.data()), c.bytes.size(),
                                    c.charset, &text, &count),
                  c.status)
            << Narrow(c.charset);
        // The text is compared only on S_OK; on other statuses its content is not specified.
        if (c.status == S_OK) {
            EXPECT_EQ(std::wstring(text, count), c.text) << Narrow(c.charset);
        }
        // Freed on every row, since a failing row may leave it null and free accepts null.
        free(text);
    }
}

// Bodies: a byte the charset leaves undefined is one U+FFFD, the rest read.
TEST(MailText, UndefinedBytesReplaced) {
    // With UndefinedBytes::Replace, each undefined byte or cut-short sequence becomes a single
    // U+FFFD and decoding goes on. In the UTF-8 row the incomplete "\xE2\x82" gives one U+FFFD,
    // not two. In the 7-byte UTF-16LE row a lone high surrogate and the odd trailing byte each
    // give one. A trailing EUC-JP lead byte also gives one.
    const struct Case {
        const WCHAR* charset;
        std::string bytes;
        std::wstring text;
    } cases[] = {
        {L"windows-1252", "caf\xE9 \x81 \x80", L"caf\u00E9 \uFFFD \u20AC"},
        {L"utf-8", "a\xC3 \xE2\x82 \xFF\xC3\xA9", L"a\uFFFD \uFFFD \uFFFD\u00E9"},
        {L"utf-16le",
         std::string("a\0\x00\xD8"
                     "b\0c",
                     7),
         L"a\uFFFDb\uFFFD"},
        {L"shift_jis", "\x82\xA0\xA0x", L"\u3042\uFFFDx"},
        {L"euc-jp", "\xA4\xA2\xA4", L"\u3042\uFFFD"},
    };
    for (const Case& c : cases) {
        WCHAR* text = nullptr;
        size_t count = 0;
        // In replace mode every row must succeed; failure is reserved for the default mode tested
        // above.
        ASSERT_EQ(DecodeCharsetText(reinterpret_cast<const BYTE*>(c.bytes.data()), c.bytes.size(),
                                    c.charset, &text, &count, UndefinedBytes::Replace),
                  S_OK)
            << Narrow(c.charset);
        EXPECT_EQ(std::wstring(text, count), c.text) << Narrow(c.charset);
        free(text);
    }
}

TEST(MailText, TransferEncodings) {
    // Base64 skips line breaks, blanks and characters outside its alphabet. Missing padding is
    // allowed: "RA" still yields 'D'. Decoding stops at the first '=', so "QUI=QUJD" gives only
    // "AB". Quoted-printable takes hex in either case and drops soft breaks ending in CRLF, LF or
    // CR, even with blanks before them, as well as a final lone '='. A malformed escape such as
    // "=ZZ" stays as written. Any other encoding passes through unchanged.
    const struct Case {
        const WCHAR* encoding;
        std::string written, bytes;
    } cases[] = {
        {L"base64", "QUJD\r\nREVG\r\n", "ABCDEF"},
        {L" BASE64 ", "QU JD!\r\nRA", "ABCD"},
        {L"base64", "QUI=QUJD", "AB"},
        {L"quoted-printable", "caf=E9 =e9=\r\nsoft=ZZ =3D", "caf\xE9 \xE9soft=ZZ ="},
        {L"Quoted-Printable", "a= \t\nb=\rc=", "abc"},
        {L"8bit", "=E9", "=E9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeTransferEncoding(c.written.data(), c.written.size(), c.encoding), c.bytes)
            << c.written;
    }
    // The check is case-insensitive, 7bit needs no decoding, and a null name is simply false.
    EXPECT_TRUE(IsDecodableTransferEncoding(L"Base64"));
    EXPECT_FALSE(IsDecodableTransferEncoding(L"7bit"));
    EXPECT_FALSE(IsDecodableTransferEncoding(nullptr));
}

// ---- Reader ----

const char kHead[] = "MIME-Version: 1.0\r\n";

// Wraps the given parts in a multipart/related message with boundary BB, a preamble line and the
// closing delimiter. Callers pass parts without their own closing line, each ending in CRLF so the
// "--BB--" starts a line.
std::string Multipart(const std::string& headers, const std::string& parts) {
    return std::string(kHead) + headers +
           "Content-Type: multipart/related; boundary=\"BB\"\r\n\r\nMultipart Mime Document\r\n" +
           parts + "--BB--\r\n";
}

TEST(MhtmlReader, AddressHeaders) {
    HRESULT hr;
    // The To field is folded over continuation lines that begin with a blank or a tab; the reader
    // must unfold them into one list of three people.
    auto parser = Read(std::string(kHead) + "From: <a1>\r\n"
                                            "To: Ann <a1>,\r\n Bob <b2>,\r\n\tCarl <c3>\r\n"
                                            "Cc: Dora <d4>; Eve <e5>; bare@x\r\n\r\n",
                       &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_NE(parser->GetFrom(), nullptr);
    // An address given only in angle brackets leaves the person's name empty, not null.
    EXPECT_EQ(Narrow(parser->GetFrom()->GetName()), "");
    EXPECT_EQ(Narrow(parser->GetFrom()->GetAddress()), "a1");
    const auto to = parser->GetTo();
    ASSERT_EQ(to.size(), 3);
    EXPECT_EQ(Narrow(to[0]->GetName()) + Narrow(to[1]->GetName()) + Narrow(to[2]->GetName()),
              "AnnBobCarl");
    EXPECT_EQ(Narrow(to[2]->GetAddress()), "c3");
    const auto cc = parser->GetCc();
    ASSERT_EQ(cc.size(), 3); // ';' separates as ',' does; a bare address is a person
    EXPECT_EQ(Narrow(cc[1]->GetAddress()), "e5");
    EXPECT_EQ(Narrow(cc[2]->GetName()), "");
    EXPECT_EQ(Narrow(cc[2]->GetAddress()), "bare@x");
}

TEST(MhtmlReader, Subjects) {
    struct Case {
        const char* subject;
        HRESULT status;
        const char* text;
    } cases[] = {
        {"=?utf-8?Q?Caf=C3=A9_au_lait?=", S_OK, "Caf\xC3\xA9 au lait"},
        {"=?UTF-8?q?Caf=c3=a9_au_lait?= and more", S_OK, "Caf\xC3\xA9 au lait and more"},
        {"=?utf-8?B?Q2Fmw6kgYXUgbGFpdA==?=", S_OK, "Caf\xC3\xA9 au lait"},
        {"=?iso-8859-1?Q?Caf=E9?=", S_OK, "Caf\xC3\xA9"},
        {"Re: =?utf-8?Q?x?=", S_OK, "Re: x"},
        {"=?utf-8?X?abc?=", S_OK, "=?utf-8?X?abc?="},
        {"=?utf-8?Q?abc", S_OK, "=?utf-8?Q?abc"},
        // Unknown charsets: ASCII as it stands, other bytes leave the word as written.
        {"=?x-unknown?Q?abc?=", S_OK, "abc"},
        {"=?x-unknown?Q?ab=E9?=", S_OK, "=?x-unknown?Q?ab=E9?="},
        // An '=' without two hexadecimal digits stays.
        {"=?utf-8?Q?bad=Z1?=", S_OK, "bad=Z1"},
        {"=?utf-8?Q?cut=4?=", S_OK, "cut=4"},
        {"=?utf-8?B?"
         "?=",
         S_OK, ""},
        // Bad Base64 and bytes that are not of the charset: the word as written.
        {"=?utf-8?B?!!!!?=", S_OK, "=?utf-8?B?!!!!?="},
        {"=?utf-8?Q?=C3?= x", S_OK, "=?utf-8?Q?=C3?= x"},
        {"=?utf-8?Q?=C3?= =?iso-8859-1?Q?=E9?=", S_OK, "=?utf-8?Q?=C3?= \xC3\xA9"},
        {"=?utf-8?B?QQ?=", S_OK, "A"}, // missing padding added
        // Blanks between encoded words go, other blanks stay; one charset's
        // words are joined before decoding, so a character may be split.
        {"=?utf-8?q?a?=  \t=?iso-8859-1?q?=E9?= b  =?utf-8?q?c?=", S_OK, "a\xC3\xA9 b  c"},
        {"=?utf-8?q?=C3?= =?utf-8?q?=A9?=", S_OK, "\xC3\xA9"},
        {"=?utf-8*fr?Q?Caf=C3=A9?=", S_OK, "Caf\xC3\xA9"},
        // An encoded word must stand between blanks.
        {"abc=?utf-8?q?x?=def", S_OK, "abc=?utf-8?q?x?=def"},
        {"=?utf-8?q?a?==?utf-8?q?b?=", S_OK, "=?utf-8?q?a?==?utf-8?q?b?="},
    };
    for (const Case& c : cases) {
        HRESULT hr;
        // Each subject is placed in a message of headers only, ended by the empty line. Every row
        // expects S_OK: a malformed encoded word changes the text, never the read's status.
        auto parser = Read(std::string("Subject: ") + c.subject + "\r\n\r\n", &hr);
        EXPECT_EQ(hr, c.status) << c.subject;
        // The subject is compared in UTF-8 after narrowing, so the ISO-8859-1 rows expect
        // "\xC3\xA9" for the é they carry as 0xE9.
        EXPECT_EQ(Narrow(parser->GetSubject()), c.text) << c.subject;
    }
}

TEST(MhtmlReader, DatesAndHeaderFailures) {
    HRESULT hr;
    // No MIME-Version header is needed for the date to be read; "+0100" puts 10:00 at 09:00 UTC.
    auto parser = Read("Date: Tue, 1 Dec 2026 10:00 +0100\r\n\r\n", &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(parser->GetDate(), Utc(2026, 12, 1, 9, 0, 0));
    parser = Read("Date: 2026-12-01T10:00:00Z\r\n\r\n", &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(parser->GetDate(), Utc(2026, 12, 1, 10, 0, 0));
    // A date that cannot be read, or bytes that are not UTF-8, cost the
    // mail its date or their characters, never the mail.
    parser = Read("Subject: kept\r\nDate: Tue, 31 Feb 2026 10:00 +0000\r\nTo: <t>\r\n\r\n", &hr);
    EXPECT_EQ(hr, S_OK);
    // A refused date leaves the value 0, while the fields around it are still read.
    EXPECT_EQ(parser->GetDate(), 0);
    EXPECT_EQ(Narrow(parser->GetSubject()), "kept");
    EXPECT_EQ(parser->GetTo().size(), 1);
    parser = Read(Multipart("Subject: \xC3\r\n", "--BB\r\nContent-Location: caf\xE9.html\r\n"
                                                 "Content-Id: <\xFF>\r\n\r\nabc\r\n"),
                  &hr);
    EXPECT_EQ(hr, S_OK);
    // A lone UTF-8 lead byte in a header becomes one U+FFFD, as does the 0xE9 in the part's
    // location and the 0xFF in its Content-Id.
    EXPECT_EQ(parser->GetSubject(), std::wstring(L"\uFFFD"));
    ASSERT_EQ(parser->GetParts().size(), 1);
    EXPECT_EQ(parser->GetParts()[0]->GetLocation(), std::wstring(L"caf\uFFFD.html"));
    EXPECT_EQ(parser->GetParts()[0]->GetContentId(), std::wstring(L"<\uFFFD>"));
    // A line that is no field ends the header block and begins the body.
    parser = Read("Subject: s\r\nSubject no colon\r\nTo: <t>\r\n\r\nbody", &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(Narrow(parser->GetSubject()), "s");
    EXPECT_EQ(parser->GetTo().size(), 0);
    ASSERT_EQ(parser->GetParts().size(), 1);
    // Everything from the first non-field line to the end, CRLFs included, is the single part's
    // body.
    EXPECT_EQ(BodyText(parser->GetParts()[0]), "Subject no colon\r\nTo: <t>\r\n\r\nbody");

    ComRef<iVQMHTParser> empty;
    ASSERT_EQ(CreateMHTMLParser(empty.out()), S_OK);
    // BuildFile with no message is refused, and creating a parser without an out pointer is
    // refused too.
    EXPECT_EQ(empty->BuildFile(nullptr), E_INVALIDARG);
    EXPECT_EQ(CreateMHTMLParser(nullptr), E_INVALIDARG);
}

// The header block ends at its first empty line: a body line of a single-part
// message is not read as a header, and neither is a "boundary" in the body;
// the whole rest is the message's one part.
TEST(MhtmlReader, HeaderScanStopsAtTheFirstEmptyLine) {
    HRESULT hr;
    auto parser =
        Read("Subject: real\r\nContent-Type: text/plain\r\n\r\nSubject x\r\n"
             "To: nobody <n>\r\nsee boundary=\"BB\"\r\n--BB\r\nContent-Type: text/plain\r\n"
             "\r\nbody\r\n--BB--\r\n",
             &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(Narrow(parser->GetSubject()), "real");
    EXPECT_EQ(parser->GetTo().size(), 0);
    ASSERT_EQ(parser->GetParts().size(), 1);
    // A single-part message takes its part's content type from the top-level header block.
    EXPECT_EQ(Narrow(parser->GetParts()[0]->GetContentType()), "text/plain");
    // In a single-part message the body keeps its final CRLF. Only a multipart delimiter line
    // claims the line end that precedes it.
    EXPECT_EQ(BodyText(parser->GetParts()[0]),
              "Subject x\r\nTo: nobody <n>\r\nsee boundary=\"BB\"\r\n--BB\r\nContent-Type: "
              "text/plain\r\n\r\nbody\r\n--BB--\r\n");

    // Headers after the Content-Type line are still read.
    parser = Read("Content-Type: multipart/mixed;\r\n boundary=BB\r\nSubject: late\r\n\r\n"
                  "--BB\r\nContent-Type: text/plain\r\n\r\nx\r\n--BB--\r\n",
                  &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(Narrow(parser->GetSubject()), "late");
    EXPECT_EQ(parser->GetParts().size(), 1);
}

TEST(MhtmlReader, PartHeaders) {
    // The "<null>" entries expect an absent value. Header names match without regard to case. The
    // type is lowercased, but the charset value keeps its case ("UTF-8"). A part with no
    // Content-Type reads as text/plain with no charset. Per the table, a type line that ends in
    // ';' with no parameter reports utf-8, while one with no ';' reports no charset.
    struct Case {
        const char* headers;
        const char* type;
        const char* charset;
        const char* encoding;
        const char* id;
    } cases[] = {
        {"Content-Type: text/html; charset=\"utf-8\"\r\n", "text/html", "utf-8", "<null>",
         "<null>"},
        {"Content-Type: text/plain; charset=utf-8; name=\"a.txt\"\r\n", "text/plain", "utf-8",
         "<null>", "<null>"},
        {"Content-Type: text/plain; format=flowed; charset=utf-8\r\n", "text/plain", "utf-8",
         "<null>", "<null>"},
        {"Content-Type: text/plain;\r\n\tcharset=iso-8859-1\r\n", "text/plain", "iso-8859-1",
         "<null>", "<null>"},
        {"Content-Type: text/plain;\r\nContent-Transfer-Encoding: base64\r\n", "text/plain",
         "utf-8", "base64", "<null>"},
        {"Content-Type: text/plain\r\n", "text/plain", "<null>", "<null>", "<null>"},
        {"Content-Type: image/png; name=\"a.png\"\r\nContent-Id: <i1>\r\n", "image/png", "<null>",
         "<null>", "<i1>"},
        {"Content-Type: image/png\r\nContent-ID: <i1>\r\n", "image/png", "<null>", "<null>",
         "<i1>"},
        {"content-type: Text/HTML; Charset=UTF-8\r\ncontent-transfer-encoding: 8bit\r\n",
         "text/html", "UTF-8", "8bit", "<null>"},
        {"Content-Disposition: inline\r\n", "text/plain", "<null>", "<null>", "<null>"},
    };
    for (const Case& c : cases) {
        HRESULT hr;
        // Each header set is wrapped as the one part of a multipart message whose body is "abc".
        auto parser = Read(Multipart("", std::string("--BB\r\n") + c.headers + "\r\nabc\r\n"), &hr);
        ASSERT_EQ(hr, S_OK) << c.headers;
        const auto parts = parser->GetParts();
        ASSERT_EQ(parts.size(), 1) << c.headers;
        EXPECT_EQ(Narrow(parts[0]->GetContentType()), c.type) << c.headers;
        EXPECT_EQ(Narrow(parts[0]->GetCharset()), c.charset) << c.headers;
        EXPECT_EQ(Narrow(parts[0]->GetTransferEncoding()), c.encoding) << c.headers;
        EXPECT_EQ(Narrow(parts[0]->GetContentId()), c.id) << c.headers;
    }
}

TEST(MhtmlReader, BodiesAndCharsets) {
    HRESULT hr;
    auto parser =
        Read(Multipart("", "--BB\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
                           "<p>Caf\xC3\xA9</p>\r\n"
                           "--BB\r\nContent-Type: text/plain; charset=x-unknown\r\n\r\nraw\r\n"
                           "--BB\r\nContent-Type: application/octet-stream\r\n\r\nQUJD\r\n"
                           "\r\n"
                           "--BB\r\nContent-Disposition: inline\r\n\r\nno type\r\n"),
             &hr);
    ASSERT_EQ(hr, S_OK);
    const auto parts = parser->GetParts();
    // A part without a content type is "text/plain"; the line end before a
    // delimiter line is the delimiter's.
    ASSERT_EQ(parts.size(), 4);
    // The UTF-8 HTML body is decoded to wide text and read back in UTF-8.
    EXPECT_EQ(BodyText(parts[0]), "<p>Caf\xC3\xA9</p>");
    // The stored body is wide text, 11 WCHARs for "<p>Café</p>": 3 for "<p>", 4 for "Café" and 4
    // for "</p>".
    EXPECT_EQ(CountedStringByteLen(parts[0]->GetBody()), 11 * sizeof(WCHAR));
    // An unknown charset leaves the body as its raw bytes and marks the part undecoded.
    EXPECT_EQ(parts[1]->IsUndecoded(), 1u);
    EXPECT_EQ(BodyText(parts[1]), "raw");
    // The octet-stream body ends in a blank line. Only the CRLF right before "--BB" belongs to the
    // delimiter, so one CRLF remains, and with no transfer-encoding header the Base64 text is not
    // decoded.
    EXPECT_EQ(BodyText(parts[2]), "QUJD\r\n");
    EXPECT_EQ(Narrow(parts[3]->GetContentType()), "text/plain");
    EXPECT_EQ(BodyText(parts[3]), "no type");

    // Charset names are matched without regard to case.
    parser = Read(Multipart("", "--BB\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n\r\n"
                                "Caf\xE9\r\n"),
                  &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(parser->GetParts().size(), 1);
    // Decoded parts report 0, so the flag tells callers whether the body is still in the message's
    // own bytes.
    EXPECT_EQ(parser->GetParts()[0]->IsUndecoded(), 0u);
    EXPECT_EQ(BodyText(parser->GetParts()[0]), "Caf\xC3\xA9");

    // The reader keeps nothing of the message it read: what it hands out
    // stays when the caller's text changes; it reads once.
    ComRef<iVQMHTParser> once;
    ASSERT_EQ(CreateMHTMLParser(once.out()), S_OK);
    Counted message(Multipart("Subject: Kept\r\n",
                              "--BB\r\nContent-Type: image/png\r\nContent-Id: <i@x>\r\n\r\n"
                              "QUJD\r\n"));
    ASSERT_EQ(once->BuildFile(message.p), S_OK);
    // Overwriting every byte of the message after BuildFile shows that the subject, the Content-Id
    // and the body read below are the parser's own copies.
    memset(message.p, 'x', CountedStringByteLen(message.p));
    // A second BuildFile is refused whatever it is given, and the results of the first are kept.
    EXPECT_EQ(once->BuildFile(message.p), E_ALREADY_INITIALIZED);
    EXPECT_EQ(Narrow(once->GetSubject()), "Kept");
    ASSERT_EQ(once->GetParts().size(), 1);
    EXPECT_EQ(Narrow(once->GetParts()[0]->GetContentId()), "<i@x>");
    EXPECT_EQ(BodyText(once->GetParts()[0]), "QUJD");
}

TEST(MhtmlReader, NestedAndBrokenStructures) {
    // The count is of leaf parts. A nested multipart adds its children, not itself, so "nested
    // folded boundary" gives 2 inner parts plus the image, 3. A preamble with no delimiter line of
    // its own gives 0 parts.
    struct Case {
        const char* name;
        std::string text;
        HRESULT status;
        int parts;
    } cases[] = {
        {"unquoted boundary",
         "Content-Type: multipart/related; boundary=abc\r\n\r\n--abc\r\nContent-Type: "
         "text/plain\r\n\r\nx\r\n--abc--\r\n",
         S_OK, 1},
        {"nested folded boundary",
         Multipart("", "--BB\r\nContent-Type: multipart/alternative;\r\n boundary=\"AA\"\r\n\r\n"
                       "--AA\r\nContent-Type: text/plain\r\n\r\np\r\n--AA\r\nContent-Type: "
                       "text/html\r\n\r\nh\r\n--AA--\r\n\r\n--BB\r\nContent-Type: "
                       "image/png\r\n\r\ni\r\n"),
         S_OK, 3},
        // A multipart that names no boundary is one leaf.
        {"nested boundary without value",
         Multipart("", "--BB\r\nContent-Type: multipart/alternative; boundary=\r\n\r\n"), S_OK, 1},
        // Parts that the end of the text cuts short are kept with what they hold.
        {"missing closing delimiter",
         "Content-Type: multipart/mixed; boundary=BB\r\n\r\n--BB\r\nContent-Type: "
         "text/plain\r\n\r\none\r\n--BB\r\nContent-Type: text/plain\r\n\r\ntwo\r\n",
         S_OK, 2},
        {"truncated inside headers",
         "Content-Type: multipart/mixed; boundary=BB\r\n\r\n--BB\r\nContent-Type: text/pl", S_OK,
         1},
        {"bare CR ends a line",
         "Content-Type: multipart/mixed; boundary=BB\r\n\r\n--BB\r\nContent-Type: "
         "text/plain\r\n\r\none\r\n--BB\rContent-Type: text/plain\r\n\r\ntwo\r\n--BB--\r\n",
         S_OK, 2},
        {"no boundary", "Subject: s\r\n\r\nplain body\r\n", S_OK, 1},
        // A multipart body without a delimiter line of its own is one leaf.
        {"no delimiter line",
         "Content-Type: multipart/mixed; boundary=BB\r\n\r\nsome text\r\n--BBx\r\n", S_OK, 1},
        {"nested without a delimiter line",
         Multipart("", "--BB\r\nContent-Type: multipart/alternative; boundary=AA\r\n\r\n"
                       "inner\r\n--BB\r\n\r\nout\r\n"),
         S_OK, 2},
        {"multipart without boundary",
         "Content-Type: multipart/mixed\r\n\r\n--BB\r\n\r\nx\r\n--BB--\r\n", S_OK, 1},
        {"truncated inside a body",
         Multipart("", "--BB\r\nContent-Type: text/plain\r\n\r\nfirst\r\n").substr(0, 131), S_OK,
         1},
        // A delimiter line is the boundary alone (blanks may follow): a longer
        // boundary that begins with it is another one.
        {"boundary that begins another",
         Multipart("", "--BB\r\nContent-Type: multipart/alternative; boundary=BB1\r\n\r\n"
                       "--BB1\r\n\r\nin\r\n--BB1--\r\n--BB \t\r\n\r\nout\r\n--BBx\r\n"),
         S_OK, 2},
        // An enclosing boundary ends a nested multipart left open.
        {"nested multipart left open",
         Multipart("", "--BB\r\nContent-Type: multipart/alternative; boundary=AA\r\n\r\n"
                       "--AA\r\n\r\nin\r\n--BB\r\n\r\nout\r\n"),
         S_OK, 2},
        {"bad Base64 and quoted-printable stay as they stand",
         Multipart("", "--BB\r\nContent-Type: application/octet-stream\r\n"
                       "Content-Transfer-Encoding: base64\r\n\r\n!!not*base64\r\n"
                       "--BB\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "Content-Transfer-Encoding: quoted-printable\r\n\r\nbad =ZZ escape=\r\n"),
         S_OK, 2},
        {"not UTF-8 between parts",
         "Content-Type: multipart/mixed; boundary=BB\r\n\r\n\xFF\xFE\r\n--BB--\r\n", S_OK, 0},
        {"not UTF-8 in a part's field",
         Multipart("", "--BB\r\nContent-Type: text/plain\r\nContent-Id: \xFF\r\n\r\nx\r\n"), S_OK,
         1},
        {"binary body is not converted",
         Multipart("", "--BB\r\nContent-Type: application/octet-stream\r\n\r\n\xFF\xFE\r\n"), S_OK,
         1},
    };
    // Every row expects S_OK: broken structure changes only how many parts come out, never the
    // status.
    for (const Case& c : cases) {
        HRESULT hr;
        auto parser = Read(c.text, &hr);
        EXPECT_EQ(hr, c.status) << c.name;
        EXPECT_EQ(parser->GetParts().size(), c.parts) << c.name;
    }

    // Nesting deeper than the reader follows is not run off the stack: the
    // multipart at the limit is one leaf, the parts above it and after it
    // are read.
    std::string deep = "Content-Type: multipart/mixed; boundary=B0\r\n\r\n"
                       "--B0\r\nContent-Type: text/plain\r\n\r\ntop\r\n";
    std::string closing;
    for (int i = 0; i < 100000; ++i) {
        deep += "--B" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=B" +
                std::to_string(i + 1) + "\r\n\r\n";
        // Only the first 100 closing delimiters are built. Prepending puts them in the order B100
        // down to B1, and they follow "bottom"; after them "--B0" opens the last top-level part.
        if (i < 100)
            closing = "--B" + std::to_string(i + 1) + "--\r\n" + closing;
    }
    deep += "--B100000\r\nContent-Type: text/plain\r\n\r\nbottom\r\n" + closing +
            "--B0\r\nContent-Type: text/plain\r\n\r\nafter\r\n--B0--\r\n";
    HRESULT hr;
    auto parser = Read(deep, &hr);
    EXPECT_EQ(hr, S_OK);
    const auto parts = parser->GetParts();
    // The top part, one multipart/mixed leaf holding the rest of the nesting, and the part after
    // it.
    ASSERT_EQ(parts.size(), 3);
    EXPECT_EQ(mailtest::BodyText(parts[0]), "top");
    EXPECT_EQ(Narrow(parts[1]->GetContentType()), "multipart/mixed");
    // The leaf at the depth limit keeps its nested text unread as its body, so "bottom" is
    // somewhere inside it.
    EXPECT_NE(mailtest::BodyText(parts[1]).find("bottom"), std::string::npos);
    EXPECT_EQ(mailtest::BodyText(parts[2]), "after");

    // A digest's part without Content-Type is a message.
    parser = Read("Content-Type: multipart/digest; boundary=D\r\n\r\n--D\r\n\r\nSubject: a\r\n"
                  "\r\nx\r\n--D\r\nContent-Type: text/plain\r\n\r\ny\r\n--D--\r\n",
                  &hr);
    ASSERT_EQ(parser->GetParts().size(), 2);
    EXPECT_EQ(Narrow(parser->GetParts()[0]->GetContentType()), "message/rfc822");
    EXPECT_EQ(Narrow(parser->GetParts()[1]->GetContentType()), "text/plain");
}

// ---- Writer ----

ComRef<iVQMHTEncoder> Writer() {
    ComRef<iVQMHTEncoder> encoder;
    // EXPECT and not ASSERT: gtest's ASSERT macros return void and cannot be used in a function
    // that returns a value.
    EXPECT_EQ(CreateMHTMLEncoder(encoder.out()), S_OK);
    return encoder;
}

void SetBodies(iVQMHTEncoder* encoder, const std::string& html, const std::string& plain) {
    // The flag 1 goes with the HTML text and 0 with the plain text; the writer puts the HTML part
    // first.
    Counted h(html), p(plain);
    EXPECT_EQ(encoder->SetBody(h.p, nullptr, 1), S_OK);
    EXPECT_EQ(encoder->SetBody(p.p, nullptr, 0), S_OK);
}

std::string Build(iVQMHTEncoder* encoder, uint32_t xUnsent = 0) {
    CountedString message = nullptr;
    // The encoder's first argument is passed on as is; a caller passing 1 expects an "X-Unsent: 1"
    // header in the result.
    EXPECT_EQ(encoder->BuildParts(xUnsent, &message), S_OK);
    std::string text(reinterpret_cast<const char*>(message), CountedStringByteLen(message));
    CountedStringFree(message);
    // The counted string's byte length includes a terminating zero byte, which is checked and then
    // dropped so searches run on the text alone.
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\0');
    text.pop_back();
    return text;
}

TEST(MhtmlWriter, RecipientsInAddressOrder) {
    auto encoder = Writer();
    // Kinds 0 to 2 are To, Cc and Bcc as the tests use them; kind 3 is refused.
    EXPECT_EQ(encoder->AddRecipient("Zoe", "a1", MHT_RECIPIENT_TO), S_OK);
    EXPECT_EQ(encoder->AddRecipient("Adam", "b2", MHT_RECIPIENT_TO), S_OK);
    EXPECT_EQ(encoder->AddRecipient("First", "c3", MHT_RECIPIENT_CC), S_OK);
    // A second recipient with an address already added returns S_FALSE and is not written: only
    // "First <c3>" appears under Cc.
    EXPECT_EQ(encoder->AddRecipient("Second", "c3", MHT_RECIPIENT_CC), S_FALSE);
    EXPECT_EQ(encoder->AddRecipient("Hidden", "h9", MHT_RECIPIENT_BCC), S_OK);
    EXPECT_EQ(encoder->AddRecipient("X", "x", 3), E_INVALID_DATA);
    EXPECT_EQ(encoder->AddRecipient(nullptr, "x", 0), E_INVALIDARG);
    SetBodies(encoder.get(), "h", "p");
    const std::string text = Build(encoder.get(), 1);
    // Each recipient line ends in ',', the last one too. The next recipient of the same kind
    // continues on a line that starts with a blank, and Bcc is written into the built text.
    EXPECT_NE(text.find("To: Zoe <a1>,\r\n Adam <b2>,\r\nCc: First <c3>,\r\nBcc: Hidden <h9>,\r\n"
                        "X-Unsent: 1\r\nContent-Type: multipart/related; boundary=\"----=_NextPart_"
                        "Vyn1-"),
              std::string::npos)
        << text;
    EXPECT_LT(text.find("text/html"), text.find("text/plain"));
}

TEST(MhtmlWriter, NeedsAToRecipient) {
    auto encoder = Writer();
    EXPECT_EQ(encoder->AddRecipient("Hidden", "h9", MHT_RECIPIENT_BCC), S_OK);
    SetBodies(encoder.get(), "h", "p");
    CountedString message = nullptr;
    // With only a Bcc recipient, BuildParts fails with this specific code and leaves the output
    // pointer null.
    EXPECT_EQ(encoder->BuildParts(0, &message), static_cast<HRESULT>(0x807A0002));
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(encoder->BuildParts(0, nullptr), E_INVALIDARG);
    BYTE byte = 1;
    // A zero-byte attachment is refused, and so is one with no name.
    EXPECT_EQ(encoder->AddAttachment("a.bin", &byte, 0, 0, nullptr, 0), E_INVALIDARG);
    EXPECT_EQ(encoder->AddAttachment(nullptr, &byte, 1, 0, nullptr, 0), E_INVALIDARG);
}

TEST(MhtmlWriter, AttachmentLayout) {
    auto encoder = Writer();
    EXPECT_EQ(encoder->AddRecipient("Ann", "a1", MHT_RECIPIENT_TO), S_OK);
    SetBodies(encoder.get(), "h", "p");
    std::vector<BYTE> data(100);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<BYTE>(i * 7);
    const char* names[] = {"letter.vyn", "letter.VYN", "letter.pdf"};
    // Only the lowercase ".vyn" extension is expected to get its own type; ".VYN" and ".pdf" fall
    // back to octet-stream.
    for (const char* name : names)
        EXPECT_EQ(encoder->AddAttachment(name, data.data(), 100, 0, nullptr, 0), S_OK);
    const std::string text = Build(encoder.get());
    EXPECT_NE(text.find("Content-Type: application/x-vyn; name=\"letter.vyn\"\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("Content-Type: application/octet-stream; name=\"letter.VYN\"\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("Content-Type: application/octet-stream; name=\"letter.pdf\"\r\n"),
              std::string::npos);
    // 136 Base64 characters: a line of 76 and one of 60.
    EXPECT_TRUE(std::regex_search(
        text,
        std::regex("attachment\r\n\r\n[A-Za-z0-9+/]{76}\r\n[A-Za-z0-9+/]{58}==\r\n\r\n\r\n--")))
        << text;
}

TEST(MhtmlWriter, ReadsBackThroughTheReader) {
    auto encoder = Writer();
    EXPECT_EQ(encoder->SetSubject("Caf\xC3\xA9 r\xC3\xA9union"), S_OK);
    EXPECT_EQ(encoder->SetFrom("Ann Sender", "ann@example.org"), S_OK);
    EXPECT_EQ(encoder->AddRecipient("Bob", "bob@example.org", MHT_RECIPIENT_TO), S_OK);
    EXPECT_EQ(encoder->AddRecipient("Carl", "carl@example.org", MHT_RECIPIENT_CC), S_OK);
    EXPECT_EQ(encoder->AddRecipient("Dora", "dora@example.org", MHT_RECIPIENT_BCC), S_OK);
    SetBodies(encoder.get(), "<p>Hello \xE2\x82\xAC</p>", "Hello \xE2\x82\xAC");
    const BYTE image[] = {0x89, 'P', 'N', 'G', 0, 1, 2};
    // The PNG attachment is given a Content-Id, which the reader must return unchanged; "notes"
    // has none and reads back with a null Content-Id.
    EXPECT_EQ(encoder->AddAttachment("pic.png", image, sizeof image, 1, "<img1@vyn>", 0), S_OK);
    EXPECT_EQ(encoder->AddAttachment("notes", image, sizeof image, 0, nullptr, 0), S_OK);
    // Taken before building, so the date the writer stamps can be checked to within two seconds
    // after the round trip.
    const int64_t before = time(nullptr);
    const std::string text = Build(encoder.get());

    HRESULT hr;
    auto parser = Read(text, &hr);
    ASSERT_EQ(hr, S_OK);
    // The UTF-8 subject survives the round trip, whatever encoding the writer chose for the
    // header.
    EXPECT_EQ(Narrow(parser->GetSubject()), "Caf\xC3\xA9 r\xC3\xA9union");
    EXPECT_LE(std::llabs(parser->GetDate() - before), 2);
    ASSERT_NE(parser->GetFrom(), nullptr);
    EXPECT_EQ(Narrow(parser->GetFrom()->GetAddress()), "ann@example.org");
    ASSERT_EQ(parser->GetTo().size(), 1);
    ASSERT_EQ(parser->GetCc().size(), 1);
    EXPECT_EQ(Narrow(parser->GetCc()[0]->GetName()), "Carl");
    const auto parts = parser->GetParts();
    ASSERT_EQ(parts.size(), 4);
    EXPECT_EQ(Narrow(parts[0]->GetContentType()), "text/html");
    EXPECT_EQ(Narrow(parts[0]->GetTransferEncoding()), "8bit");
    EXPECT_EQ(BodyText(parts[0]), "<p>Hello \xE2\x82\xAC</p>");
    EXPECT_EQ(Narrow(parts[1]->GetContentType()), "text/plain");
    EXPECT_EQ(BodyText(parts[1]), "Hello \xE2\x82\xAC");
    EXPECT_EQ(Narrow(parts[2]->GetContentType()), "image/png");
    EXPECT_EQ(Narrow(parts[2]->GetContentId()), "<img1@vyn>");
    // Seven bytes give 12 Base64 characters with two pads. Of the three CRLFs the writer puts
    // after them, the reader gives the last to the delimiter and keeps two.
    EXPECT_EQ(BodyText(parts[2]), "iVBORwABAg==\r\n\r\n");
    EXPECT_EQ(Narrow(parts[3]->GetContentType()), "application/octet-stream");
    EXPECT_EQ(parts[3]->GetContentId(), nullptr);
}

// Control characters cannot leave their header line: a subject, a name or an
// address with CR LF does not add a header, a recipient or a delimiter line.
TEST(MhtmlWriter, ControlCharactersStayInTheirLine) {
    auto encoder = Writer();
    // Each CR and each LF becomes one blank, so "\r\n\r\n" turns into four blanks and "--x" cannot
    // start a delimiter line.
    EXPECT_EQ(encoder->SetSubject("Hi\r\nBcc: eve <eve@x>\r\n\r\n--x"), S_OK);
    EXPECT_EQ(encoder->SetFrom("Ann\r\nTo: Eve <eve@x>", "ann@x\n"), S_OK);
    EXPECT_EQ(encoder->AddRecipient("Bob\r\nCc: Eve <eve@x>", "bob@x", MHT_RECIPIENT_TO), S_OK);
    SetBodies(encoder.get(), "h", "p");
    const BYTE data[] = {1, 2, 3};
    // In the quoted filename the quote is escaped with a backslash and the CRLF becomes two
    // blanks.
    EXPECT_EQ(encoder->AddAttachment("a\"\r\nb.bin", data, 3, 1, "<c\r\nX: y>", 0), S_OK);
    const std::string text = Build(encoder.get());
    EXPECT_EQ(text.find("\r\nBcc:"), std::string::npos);
    EXPECT_EQ(text.find("\r\nCc:"), std::string::npos);
    EXPECT_EQ(text.find("\r\nX: y"), std::string::npos);
    EXPECT_NE(text.find("Subject: Hi  Bcc: eve <eve@x>    --x\r\n"), std::string::npos);
    EXPECT_NE(text.find("name=\"a\\\"  b.bin\""), std::string::npos);

    HRESULT hr;
    auto parser = Read(text, &hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(parser->GetTo().size(), 1);
    EXPECT_EQ(parser->GetCc().size(), 0);
    // HTML, plain and the one attachment: the injected text added no delimiter line.
    EXPECT_EQ(parser->GetParts().size(), 3);
}

// A body that holds the delimiter lines the clock would give: the writer draws
// another boundary and the bodies read back whole.
TEST(MhtmlWriter, BoundaryNeverStandsInABody) {
    const uint32_t now = GetMonotonicMs();
    std::string html;
    char line[64];
    // The loop fills 30000 lines shaped like delimiter lines for the clock values from now on,
    // formatted as 8-digit hex. The != test ends even if now + 30000 wraps past 2^32, since
    // unsigned arithmetic wraps the same way.
    for (uint32_t value = now; value != now + 30000; ++value) {
        snprintf(line, sizeof line, "------=_NextPart_Vyn2-%08X*\r\n", value);
        html += line;
    }
    auto encoder = Writer();
    EXPECT_EQ(encoder->AddRecipient("Ann", "a1", MHT_RECIPIENT_TO), S_OK);
    SetBodies(encoder.get(), html, "p");
    const std::string text = Build(encoder.get());
    HRESULT hr;
    auto parser = Read(text, &hr);
    ASSERT_EQ(hr, S_OK);
    const auto parts = parser->GetParts();
    // Two parts means no line of the HTML body was taken for a delimiter.
    ASSERT_EQ(parts.size(), 2);
    EXPECT_TRUE(BodyText(parts[0]) == html); // not EXPECT_EQ: 30000 lines
}

} // namespace

namespace {

// RFC 4648's Base64 vectors: the writer's attachment lines and the reader's
// "B" subjects.
TEST(MailVectors, Rfc4648Base64) {
    // Each row of the form BASE64("plain") = "encoded" checks the reader's "B" subject decoding
    // and the writer's attachment encoding.
    std::ifstream data(vyntest::TestDataDir() + "/rfc4648-vectors.txt");
    ASSERT_TRUE(data.good());
    const std::regex row("^ *BASE64\\(\"([^\"]*)\"\\) = \"([^\"]*)\"$");
    std::string line;
    int rows = 0;
    while (std::getline(data, line)) {
        std::smatch match;
        if (!std::regex_match(line, match, row))
            continue;
        ++rows;
        const std::string plain = match[1], encoded = match[2];
        SCOPED_TRACE(plain);
        HRESULT hr;
        auto parser = Read("Subject: =?utf-8?B?" + encoded + "?=\r\n\r\n", &hr);
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(Narrow(parser->GetSubject()), plain);
        // The writer step is skipped for the empty vector, because a zero-byte attachment is
        // refused.
        if (encoded.empty())
            continue;

        auto encoder = Writer();
        encoder->AddRecipient("Ann", "a1", MHT_RECIPIENT_TO);
        SetBodies(encoder.get(), "h", "p");
        EXPECT_EQ(encoder->AddAttachment("v.bin", reinterpret_cast<const BYTE*>(plain.data()),
                                         static_cast<uint32_t>(plain.size()), 0, nullptr, 0),
                  S_OK);
        // Every vector fits on one Base64 line, so the encoded text stands alone between the
        // attachment's blank line and the following CRLFs.
        EXPECT_NE(Build(encoder.get()).find("attachment\r\n\r\n" + encoded + "\r\n\r\n"),
                  std::string::npos);
    }
    // Counting rows catches a data file that is missing lines or whose lines no longer match the
    // pattern, which would otherwise make the test pass while checking nothing.
    EXPECT_EQ(rows, 7);
}

} // namespace
