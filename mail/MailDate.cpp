/*
 * Writes the local "Date:" header line and reads mail date texts into seconds since the epoch.
 * ParseMailDate tries the RFC 822 reader and falls back to the ISO reader only on E_INVALID_DATA.
 * Both readers end in ParseTimeWithFormat, which runs strptime under a shared C locale and turns
 * the fields into seconds with timegm plus a zone offset, or with mktime for local time. The RFC
 * reader splits the text with NextDateToken, checks each field by hand and rebuilds a fixed "DD MM
 * YYYY HH:MM:SS" text for strptime.
 */
#include "mail/MailDate.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <cwctype>
#include <locale.h>

#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"

namespace {

// Sunday first; the "% 7" where it is used keeps any wDayOfWeek inside the table.
const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Each name carries its comma, and it is compared only over the token's name length, so a token
// without a comma ("Tue") still matches "Tue,".
const WCHAR* const kDayTokens[] = {L"Mon,", L"Tue,", L"Wed,", L"Thu,", L"Fri,", L"Sat,", L"Sun,"};
const WCHAR* const kMonthTokens[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                     L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};

bool IsDigit(WCHAR c) {
    return c >= L'0' && c <= L'9';
}

bool AllDigits(const WCHAR* text, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (!IsDigit(text[i]))
            return false;
    return true;
}

// Callers check the digits first; "12" gives 1 * 10 + 2 = 12.
unsigned ReadNumber(const WCHAR* text, size_t length) {
    unsigned value = 0;
    for (size_t i = 0; i < length; ++i)
        value = value * 10 + static_cast<unsigned>(text[i] - L'0');
    return value;
}

// The zone of the local time as sign, hours and minutes, read from the
// runtime's "GMT+h[:mm]" text.
HRESULT LocalZone(char* sign, long* hours, long* minutes) {
    // A negative text is "GMT-" before the hours, so 4 characters are skipped; a positive one
    // keeps its "+" for wcstol. "GMT-5:30" gives '-', 5 and 30; a bare "GMT" gives hours 0.
    WCHAR* offset = FormatGmtOffset();
    if (offset == nullptr)
        return E_FAIL;
    const bool negative = wcschr(offset, L'-') != nullptr;
    const size_t skip = negative ? 4 : 3;
    *sign = negative ? '-' : '+';
    *hours = wcslen(offset) > skip ? wcstol(offset + skip, nullptr, 10) : 0;
    const WCHAR* colon = wcschr(offset, L':');
    *minutes = colon != nullptr ? wcstol(colon + 1, nullptr, 10) : 0;
    free(offset);
    return S_OK;
}

// The days of a month (tm_mon 0-11) in a year (tm_year, counted from 1900).
int DaysInMonth(int month, int year) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 0 || month > 11)
        return 31;
    const long full = 1900L + year;
    // Gregorian rule on the full year: tm_year 100 is 2000, a leap year, so February has 29 days;
    // tm_year 0 is 1900, which is not.
    const bool leap = (full % 4 == 0 && full % 100 != 0) || full % 400 == 0;
    return kDays[month] + (month == 1 && leap ? 1 : 0);
}

// strptime and its field names must not depend on the user's locale.
locale_t CLocale() {
    // Made once, on the first call, and kept for the life of the process.
    static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

} // namespace

HRESULT FormatMailDate(char** line, size_t* length) {
    if (line == nullptr || length == nullptr)
        return E_INVALIDARG;
    DateTime now;
    HRESULT hr = GetLocalDateTime(&now);
    if (FAILED(hr))
        return hr;
    char sign;
    long zoneHours, zoneMinutes;
    hr = LocalZone(&sign, &zoneHours, &zoneMinutes);
    if (FAILED(hr))
        return hr;
    // 39 characters plus the terminator fit exactly: "Date: Wed, 31 Dec 2026 23:59:59 +0100\r\n".
    // A wider field makes snprintf report a longer line.
    constexpr size_t kCapacity = 40;
    char* buffer = static_cast<char*>(malloc(kCapacity));
    if (buffer == nullptr)
        return E_OUTOFMEMORY;
    // (wMonth + 11) % 12 turns months 1-12 into indexes 0-11 (1 to 0, 12 to 11). labs keeps the
    // zone digits unsigned because sign alone carries the direction.
    const int written = snprintf(
        buffer, kCapacity, "Date: %s, %u %s %u %02u:%02u:%02u %c%02lu%02lu\r\n",
        kDayNames[now.wDayOfWeek % 7], now.wDay, kMonthNames[(now.wMonth + 11) % 12], now.wYear,
        now.wHour, now.wMinute, now.wSecond, sign, static_cast<unsigned long>(labs(zoneHours)),
        static_cast<unsigned long>(labs(zoneMinutes)));
    // snprintf returns the length the whole line would need, so a value of kCapacity or more means
    // the line was cut off.
    if (written <= 0 || static_cast<size_t>(written) >= kCapacity) {
        free(buffer);
        return E_TOO_SMALL;
    }
    *line = buffer;
    *length = static_cast<size_t>(written);
    return S_OK;
}

HRESULT NextDateToken(const WCHAR* text, const WCHAR** start, size_t* length) {
    if (text == nullptr || start == nullptr || length == nullptr)
        return E_INVALIDARG;
    // Only blanks and tabs separate tokens, so a line end stays inside a token.
    while (*text == L' ' || *text == L'\t')
        ++text;
    const WCHAR* end = text;
    while (*end != 0 && *end != L' ' && *end != L'\t')
        ++end;
    *start = text;
    *length = static_cast<size_t>(end - text);
    return S_OK;
}

HRESULT ParseTimeWithFormat(const WCHAR* text, const char* format, BOOL negativeZone,
                            int64_t zoneOffset, int64_t* seconds, BOOL local) {
    if (text == nullptr || format == nullptr || seconds == nullptr)
        return E_INVALIDARG;
    char* utf8 = nullptr;
    HRESULT hr = WideToUtf8(text, &utf8, nullptr);
    if (FAILED(hr))
        return hr;
    struct tm fields;
    memset(&fields, 0, sizeof fields);
    // uselocale changes only this thread's locale, and the previous one is restored before
    // anything can return.
    locale_t previous = uselocale(CLocale());
    const char* end = strptime(utf8, format, &fields);
    uselocale(previous);
    free(utf8);
    if (end == nullptr)
        return E_INVALID_DATA;
    // A day that its month does not have (31 Feb) is no date; the clock
    // functions would roll it into the next month.
    if (strstr(format, "%d") != nullptr &&
        fields.tm_mday > DaysInMonth(fields.tm_mon, fields.tm_year))
        return E_INVALID_DATA;
    int64_t value;
    if (local) {
        // -1 lets mktime decide whether daylight saving time applies on that date.
        fields.tm_isdst = -1;
        value = static_cast<int64_t>(mktime(&fields));
    } else {
        value = static_cast<int64_t>(timegm(&fields));
        // For "+0100" (negativeZone unset, offset 3600), 09:00 becomes 08:00 UTC; for "-0500"
        // 18000 seconds are added.
        value += negativeZone ? zoneOffset : -zoneOffset;
    }
    *seconds = value;
    return S_OK;
}

// The zone names that RFC 5322 still reads (UT, GMT, Z and the North
// American ones) as their offsets. Any other alphabetic zone (CEST, a
// military letter) reads as -0000, an unknown offset from UTC (section 4.3).
static bool NamedZone(const WCHAR* token, size_t length, bool* negative, int64_t* offset) {
    static const struct {
        const WCHAR* name;
        int hours;
    } kZones[] = {{L"UT", 0},   {L"GMT", 0},  {L"Z", 0},    {L"EST", -5},
                  {L"EDT", -4}, {L"CST", -6}, {L"CDT", -5}, {L"MST", -7},
                  {L"MDT", -6}, {L"PST", -8}, {L"PDT", -7}};
    for (const auto& zone : kZones) {
        // Names are compared without regard to case over their full length, so "gmt" matches but
        // "GM" does not.
        if (wcslen(zone.name) == length && wcsncasecmp(token, zone.name, length) == 0) {
            *negative = zone.hours < 0;
            *offset = static_cast<int64_t>(zone.hours < 0 ? -zone.hours : zone.hours) * 3600;
            return true;
        }
    }
    // One to ten ASCII letters count as an unknown zone and give offset 0, the same seconds as
    // UTC.
    if (length == 0 || length > 10)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (!iswalpha(token[i]) || token[i] > 0x7F)
            return false;
    *negative = true;
    *offset = 0;
    return true;
}

HRESULT ParseRfc822Date(const WCHAR* text, int64_t* seconds) {
    if (text == nullptr || seconds == nullptr)
        return E_INVALIDARG;
    const WCHAR* token;
    size_t length;
    NextDateToken(text, &token, &length);
    if (length == 0)
        return E_INVALID_DATA;
    // A token that does not start with a digit has to be a day name; the day of the month then
    // follows it.
    if (!IsDigit(token[0])) {
        // The day of the week, with its comma; the day of the month may
        // follow the comma without a blank ("Tue,1 Dec 2026").
        const WCHAR* comma = static_cast<const WCHAR*>(wmemchr(token, L',', length));
        const size_t name = comma != nullptr ? static_cast<size_t>(comma - token) + 1 : length;
        bool known = false;
        for (const WCHAR* day : kDayTokens)
            known = known || wcsncasecmp(token, day, name) == 0;
        if (!known)
            return E_INVALID_DATA;
        // "Tue,1": the name is 4 characters of 5, so the rest of the token, "1", is the day.
        if (name < length) {
            length -= name;
            token += name;
        } else {
            NextDateToken(token + length, &token, &length);
        }
        if (length == 0 || !IsDigit(token[0]))
            return E_INVALID_DATA;
    }
    // Day of the month.
    if (!(length == 1 || (length == 2 && IsDigit(token[1]))))
        return E_INVALID_DATA;
    const unsigned day = ReadNumber(token, length);
    // Month: the last name that matches the token over the token's length.
    NextDateToken(token + length, &token, &length);
    unsigned month = 0;
    // A short token matches several names and the last one wins: "Ju" gives July. A full name such
    // as "December" matches none, because the comparison runs past the end of "Dec".
    for (unsigned i = 0; i < 12 && length != 0; ++i)
        if (wcsncasecmp(token, kMonthTokens[i], length) == 0)
            month = i + 1;
    if (month == 0)
        return E_INVALID_DATA;
    // Year: four digits; an obsolete year of two digits is 2000-2049 (00-49)
    // or 1950-1999 (50-99), one of three digits counts from 1900 (RFC 5322,
    // section 4.3).
    NextDateToken(token + length, &token, &length);
    // "99" gives 1999, "49" gives 2049 and "126" gives 2026.
    if (length < 2 || length > 4 || !AllDigits(token, length))
        return E_INVALID_DATA;
    unsigned year = ReadNumber(token, length);
    if (length == 2)
        year += year < 50 ? 2000 : 1900;
    else if (length == 3)
        year += 1900;
    NextDateToken(token + length, &token, &length);
    // Only the "HH:MM" and "HH:MM:SS" shapes are accepted; a second of 60 allows for a leap
    // second.
    if (!(length == 5 || length == 8) || !AllDigits(token, 2) || token[2] != L':' ||
        !AllDigits(token + 3, 2) || (length == 8 && (token[5] != L':' || !AllDigits(token + 6, 2))))
        return E_INVALID_DATA;
    const unsigned hour = ReadNumber(token, 2);
    const unsigned minute = ReadNumber(token + 3, 2);
    const unsigned second = length == 8 ? ReadNumber(token + 6, 2) : 0;
    if (hour > 23 || minute > 59 || second > 60)
        return E_INVALID_DATA;
    NextDateToken(token + length, &token, &length);
    bool negative = false;
    int64_t offset = 0;
    // "+0530" gives 5 * 3600 + 30 * 60 = 19800 seconds.
    if (length == 5 && (token[0] == L'+' || token[0] == L'-') && AllDigits(token + 1, 4)) {
        const unsigned zone = ReadNumber(token + 1, 4);
        offset = static_cast<int64_t>(zone / 100) * 3600 + (zone % 100) * 60;
        negative = token[0] != L'+';
    } else if (!NamedZone(token, length, &negative, &offset)) {
        return E_INVALID_DATA;
    }

    WCHAR fields[64];
    // Every field is padded to a fixed width, so one strptime format reads what the checks above
    // passed.
    swprintf(fields, 64, L"%.2u %.2u %.4u %.2u:%.2u:%.2u", day, month, year, hour, minute, second);
    return ParseTimeWithFormat(fields, "%d %m %Y %T", negative, offset, seconds, FALSE);
}

HRESULT ParseIsoDateTime(const WCHAR* text, int64_t* seconds) {
    if (seconds == nullptr)
        return E_INVALIDARG;
    if (text == nullptr || *text == 0) {
        *seconds = 0;
        return S_FALSE;
    }
    const char* format;
    // The first marker found decides the format: a leading T, any T, a blank, a dash (a date
    // alone, read as UTC midnight), a colon.
    if (text[0] == L'T')
        format = "T%H:%M:%S";
    else if (wcschr(text, L'T') != nullptr)
        format = "%Y-%m-%dT%H:%M:%S";
    else if (wcschr(text, L' ') != nullptr)
        format = "%Y-%m-%d %H:%M:%S";
    else if (wcschr(text, L'-') != nullptr)
        return ParseTimeWithFormat(text, "%Y-%m-%d", FALSE, 0, seconds, FALSE);
    else if (wcschr(text, L':') != nullptr)
        format = "%H:%M:%S";
    else
        return E_INVALID_DATA;

    // The zone is searched from the first colon so that the dashes of the date are not read as a
    // minus zone.
    const WCHAR* colon = wcschr(text, L':');
    if (colon == nullptr)
        return E_INVALID_DATA;
    const WCHAR* sign = wcschr(colon, L'Z');
    // A "Z" and everything after it are cut off, and the rest is read as UTC.
    if (sign != nullptr) {
        WCHAR* head = nullptr;
        if (FAILED(WideStrDup(text, &head)))
            return E_OUTOFMEMORY;
        head[sign - text] = 0;
        HRESULT hr = ParseTimeWithFormat(head, format, FALSE, 0, seconds, FALSE);
        free(head);
        return hr;
    }
    sign = wcschr(colon, L'+');
    if (sign == nullptr)
        sign = wcschr(colon, L'-');
    // Without a zone the time is read as local time through mktime.
    if (sign == nullptr)
        return ParseTimeWithFormat(text, format, FALSE, 0, seconds, TRUE);

    const WCHAR* zone = sign + 1;
    int64_t offset;
    // "+0130" gives 5400 seconds, "+01:30" gives 3600 + 1800, and "+01" gives 3600.
    if (wcslen(zone) >= 4 && AllDigits(zone, 4)) {
        const unsigned hhmm = ReadNumber(zone, 4);
        offset = static_cast<int64_t>(hhmm / 100) * 3600 + (hhmm % 100) * 60;
    } else {
        if (wcslen(zone) < 2 || !AllDigits(zone, 2))
            return E_INVALID_DATA;
        offset = static_cast<int64_t>(ReadNumber(zone, 2)) * 3600;
        if (zone[2] == L':' && wcslen(zone) >= 5 && AllDigits(zone + 3, 2))
            offset += static_cast<int64_t>(ReadNumber(zone + 3, 2)) * 60;
    }
    WCHAR* head = nullptr;
    if (FAILED(WideStrDup(text, &head)))
        return E_OUTOFMEMORY;
    head[sign - text] = 0;
    // Cutting the copy at the sign leaves only the date and time for strptime.
    HRESULT hr = ParseTimeWithFormat(head, format, *sign == L'-', offset, seconds, FALSE);
    free(head);
    return hr;
}

HRESULT ParseMailDate(const WCHAR* text, int64_t* seconds) {
    HRESULT hr = ParseRfc822Date(text, seconds);
    if (hr != E_INVALID_DATA)
        return hr;
    hr = ParseIsoDateTime(text, seconds);
    // An empty text fails the RFC reader as a wrong shape, so it ends here as 0 with S_OK. A null
    // text stops at the first reader with E_INVALIDARG.
    return hr == S_FALSE ? S_OK : hr;
}
