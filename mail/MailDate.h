// Mail dates: the writer's "Date:" header line, and the readers of the date
// texts met in mail headers (RFC 822 style) and in web answers (ISO 8601
// style). Times are signed seconds since 1970-01-01 00:00:00 UTC.
//
// The readers answer E_INVALID_DATA for every text of the wrong shape and then
// leave the output unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/types.h"

// "Date: Fri, 11 Dec 2026 09:05:00 +0100\r\n" for the current local time, as a
// heap narrow string (free with free) with its character count.
HRESULT FormatMailDate(char** line, size_t* length);

// "[Day,] D Mon YYYY HH:MM[:SS] +HHMM" (or the zone UT, GMT, Z, EST, EDT, CST,
// CDT, MST, MDT, PST or PDT); text after the zone is ignored.
HRESULT ParseRfc822Date(const WCHAR* text, int64_t* seconds);

// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM:SS", "YYYY-MM-DD HH:MM:SS", "THH:MM:SS" or
// "HH:MM:SS", the forms with a time followed by "Z", "+HHMM", "+HH[:MM]" (or
// "-") or nothing (local time). A null or empty text gives 0 and S_FALSE.
HRESULT ParseIsoDateTime(const WCHAR* text, int64_t* seconds);

// ParseRfc822Date, then ParseIsoDateTime when the first finds the wrong shape.
HRESULT ParseMailDate(const WCHAR* text, int64_t* seconds);

// Reads text with a strptime format (%Y %m %d %H %M %S %T; fields the format
// does not name stay zero; text after the format is ignored). With local set
// the time is local; otherwise UTC, and zoneOffset seconds are added when
// negativeZone is set and subtracted when it is not.
HRESULT ParseTimeWithFormat(const WCHAR* text, const char* format, BOOL negativeZone,
                            int64_t zoneOffset, int64_t* seconds, BOOL local);

// The next token of text, after spaces and tabs, up to the next space, tab or
// end; length 0 at the end of the text.
HRESULT NextDateToken(const WCHAR* text, const WCHAR** start, size_t* length);
