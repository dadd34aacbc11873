// Text for the whole system: wide strings (NUL-terminated arrays of 32-bit
// code points) and their everyday operations; conversions between wide text and
// the byte encodings met at the system's edges (UTF-8, UTF-16LE, ISO-8859-1, the
// locale's code set and the named character sets converted through iconv); a
// self-contained Unicode codec with simple case folding for hot paths; Qt
// interoperation; counted strings (length-prefixed heap values); GUIDs and their
// text form; numbers as text; formatted-string builders; environment expansion.
//
// Ownership: a string or buffer handed out is a fresh malloc block that the
// caller frees with free (UTF-16 codec buffers with FreeUtf16), except counted
// strings, which are freed only with CountedStringFree. On failure out
// arguments are left untouched and nothing is handed out.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <QtCore/qcontainerfwd.h>

#include "runtime/types.h"

class QString;

// A counted string: one heap block laid out as
//   [uint32 byte count n][n bytes of data][uint32 zero]
// The handle points at the data, so a counted string holding text is also a
// NUL-terminated wide string. A null handle is the empty value (length 0).
typedef WCHAR* CountedString;

// ===================================================================
// Wide-string operations
// ===================================================================

HRESULT WideStrDup(const WCHAR* text, WCHAR** copy);

// Trim modes: 1 trailing only, 2 leading only, any other value both ends.
// A null set means the default set: space, LF, CR, TAB. A null text gives a
// null result and S_OK.
HRESULT WideStrTrim(WCHAR** out, const WCHAR* text, int mode, const WCHAR* set);

// Replaces every non-overlapping occurrence of search, left to right. An empty
// search gives a plain copy.
HRESULT WideStrReplace(const WCHAR* text, const WCHAR* search, const WCHAR* replacement,
                       WCHAR** out);
// Replaces the first occurrence and searches again from the start until search
// no longer occurs. A replacement that contains search (which would never end)
// and an empty search give E_INVALIDARG.
HRESULT WideStrReplaceRescan(const WCHAR* text, const WCHAR* search, const WCHAR* replacement,
                             WCHAR** out);

// 1 when text begins (ends) with affix; compared with wcsncasecmp when
// caseSensitive is 0. A null affix gives 1, a null text with an affix 0.
int WideStrStartsWith(const WCHAR* text, const WCHAR* affix, int caseSensitive);
int WideStrEndsWith(const WCHAR* text, const WCHAR* affix, int caseSensitive);

// First case-insensitive occurrence of search in text, or null.
const WCHAR* WideStrFindNoCase(const WCHAR* text, const WCHAR* search);

// Splits at every occurrence of separator, skipping empty pieces. The array and
// each piece are heap blocks (free each piece, then the array). A null or empty
// text gives a null array and count 0.
HRESULT WideStrSplit(const WCHAR* text, const WCHAR* separator, WCHAR*** array, size_t* count);

// Inserts separator after every n characters, never after the last one.
HRESULT WideStrInsertEvery(const WCHAR* text, const WCHAR* separator, size_t n, WCHAR** out);

// Escapes " & ' < > as XML entities.
HRESULT WideStrXmlEscape(const WCHAR* text, WCHAR** out);

// left + character + right.
HRESULT WideStrJoinChar(const WCHAR* left, WCHAR character, const WCHAR* right, WCHAR** out);

// wcscmp of a and b into result.
HRESULT WideStrCompare(const WCHAR* a, const WCHAR* b, int* result);

// Change the text in place (towlower / towupper of the current locale); return text.
WCHAR* WideStrToLower(WCHAR* text);
WCHAR* WideStrToUpper(WCHAR* text);

// 1 for space, TAB, LF, VT, FF and CR.
int IsSpaceChar(WCHAR character);

HRESULT StrDupNarrow(const char* text, char** copy);

// A copy of name of at most maximum characters (maximum >= 5): the extension
// after the last "." is kept as far as it fits, every cut is marked with "~".
HRESULT ShortenFileName(size_t maximum, const WCHAR* name, WCHAR** out);

// ===================================================================
// UTF-8 (built-in codec)
// ===================================================================

// Reading UTF-8 (here and in the codec below): a lead byte in continuation
// position, a sequence cut short by the end or a bad continuation byte gives
// E_INVALID_DATA. Overlong forms, surrogate code points and values above
// U+10FFFF are NOT refused: "C0 AF" reads as "/", "C0 80" as U+0000, so the
// decoded text may hold separators, dots and NULs that the bytes did not show
// plainly. Check names taken from files (separators, "..", NUL) on the decoded
// characters, never on the bytes; the encoders write only the shortest form.
// A NUL-terminated UTF-8 text to wide text; count (optional) excludes the terminator.
HRESULT Utf8ToWide(const char* utf8, WCHAR** wide, size_t* count);
HRESULT DecodeUtf8(const char* utf8, WCHAR** wide, size_t* count);
// The first n bytes of utf8 to wide text, terminated; the byte after them is
// never read, so utf8 need not be terminated.
HRESULT Utf8NToWide(const char* utf8, size_t n, WCHAR** wide, size_t* count);

// A NUL-terminated wide text to UTF-8; byteCount (optional) excludes the terminator.
HRESULT WideToUtf8(const WCHAR* wide, char** utf8, size_t* byteCount);
HRESULT EncodeUtf8(const WCHAR* wide, char** utf8, size_t* byteCount);

// Counts characters by their lead bytes only (no validation); stops at the
// terminator, also when it lies inside a sequence.
HRESULT Utf8CharCount(const char* utf8, size_t* count);

// 1 when the bytes decode and hold no control character (U+0001-U+001F,
// U+007F-U+009F); 0 otherwise and for a null text.
int IsPrintableUtf8(const char* utf8, size_t byteLength);

// ===================================================================
// Character sets through iconv
// ===================================================================

// Character-set codes.
enum eCharset : uint32_t {
    eCharsetWchar = 1,
    eCharsetUtf16 = 2,
    eCharsetUtf8 = 3,
    eCharsetWindows874 = 4,
    eCharsetWindows1250 = 5,
    eCharsetWindows1251 = 6,
    eCharsetWindows1252 = 7,
    eCharsetWindows1253 = 8,
    eCharsetWindows1254 = 9,
    eCharsetWindows1255 = 10,
    eCharsetWindows1256 = 11,
    eCharsetWindows1257 = 12,
    eCharsetWindows1258 = 13,
    eCharsetIso8859_2 = 14,
    eCharsetIso8859_6 = 15,
    eCharsetEucKr = 16,
    eCharsetEucJp = 17,
    eCharsetShiftJis = 18,
    eCharsetIso2022Jp = 19,
    eCharsetKoi8R = 20,
    eCharsetBig5 = 21,
};
constexpr uint32_t CHARSET_COUNT = 21;

// The caller's allocator pair for converted buffers (malloc / free when null).
typedef void* (*CharsetAllocFn)(size_t size);
typedef void (*CharsetFreeFn)(void* block);

// Converts byteLength bytes of data from one character-set code to another into
// a new buffer terminated by one zero unit of the target's unit size;
// outByteLength (optional) excludes the terminator. A stateful target (ISO-2022-JP)
// is returned to its initial shift state at the end.
HRESULT ConvertCharsetEx(uint32_t toCode, uint32_t fromCode, const void* data, size_t byteLength,
                         void** out, size_t* outByteLength, CharsetAllocFn allocate,
                         CharsetFreeFn free);
HRESULT ConvertCharset(uint32_t toCode, uint32_t fromCode, const void* data, size_t byteLength,
                       void** out, size_t* outByteLength);

// The code whose table name equals name without regard to case; E_NOTFOUND otherwise.
HRESULT CharsetFromName(const char* name, uint32_t* code);
HRESULT CharsetFromName(const WCHAR* name, uint32_t* code);

// UTF-16LE <-> wide text through iconv; count in code points, units in 16-bit units.
HRESULT Utf16ToWide(const uint16_t* utf16, WCHAR** wide, size_t* count,
                    CharsetAllocFn allocate = nullptr, CharsetFreeFn free = nullptr);
HRESULT Utf16NToWide(const uint16_t* utf16, size_t units, WCHAR** wide, size_t* count,
                     CharsetAllocFn allocate = nullptr, CharsetFreeFn free = nullptr);
HRESULT WideToUtf16(const WCHAR* wide, uint16_t** utf16, size_t* units,
                    CharsetAllocFn allocate = nullptr, CharsetFreeFn free = nullptr);

// Between the locale's code set (nl_langinfo(CODESET)) and wide text: every
// path, command, environment value and host name crosses the OS boundary so.
// count / byteCount (optional) exclude the terminator.
HRESULT LocaleToWide(const char* text, WCHAR** wide, size_t* count);
HRESULT WideToLocale(const WCHAR* wide, char** text, size_t* byteCount);
// Into a caller buffer of capacity wide characters; E_OUTOFMEMORY when the text
// has capacity bytes or more or the result does not fit.
HRESULT LocaleToWideBuf(const char* text, WCHAR* buffer, size_t capacity);

// Between ISO-8859-1 and wide text.
HRESULT Latin1ToWide(const char* text, WCHAR** wide, size_t* count);
HRESULT WideToLatin1(const WCHAR* wide, char** text, size_t* byteCount);

// A counted string of byteLength wide characters filled by the locale's
// multibyte conversion of at most byteLength bytes of text (the rest zero); the
// stored byte count is byteLength x 4. Null when the text is not valid in the
// locale or memory runs out.
CountedString MbsToCountedString(const char* text, size_t byteLength);

// The wide format (or text) in the locale's code set, handed to vfprintf on
// standard output or on file, or to puts.
HRESULT PrintLocaleV(int* written, const WCHAR* format, va_list arguments);
HRESULT FilePrintLocaleV(FILE* file, const WCHAR* format, va_list arguments);
HRESULT PutsLocale(const WCHAR* text);

// ===================================================================
// Unicode codec: no iconv, no locale, one exact allocation. Lengths of UTF-16
// and UCS-4 buffers are in bytes. Malformed input gives E_INVALID_DATA (for
// UTF-8 see the reading rules above: overlong forms are let through; UTF-16 is
// produced only for values up to U+10FFFF).
// ===================================================================

HRESULT Ucs4ToUtf8Alloc(const WCHAR* codePoints, size_t count, char** utf8, size_t* byteCount);
HRESULT Utf8ToUcs4Alloc(const char* utf8, size_t byteCount, WCHAR** codePoints, size_t* count);
HRESULT WideToUtf16Bytes(const WCHAR* codePoints, size_t byteLength, uint16_t** utf16,
                         size_t* utf16ByteLength);
HRESULT Ucs4ToUtf16(const WCHAR* codePoints, size_t byteLength, uint16_t** utf16,
                    size_t* utf16ByteLength);
HRESULT Utf16ToUcs4Alloc(const uint16_t* utf16, size_t byteLength, WCHAR** codePoints,
                         size_t* ucs4ByteLength, size_t* count);
HRESULT Utf16ToUtf8Alloc(const uint16_t* utf16, size_t byteLength, char** utf8, size_t* byteCount);
HRESULT Utf8ToUtf16Alloc(const char* utf8, size_t byteCount, uint16_t** utf16,
                         size_t* utf16ByteLength);
HRESULT Utf16ToUtf8Length(const uint16_t* utf16, size_t byteLength, size_t* needed);
HRESULT Utf8ToUtf16Length(const char* utf8, size_t byteCount, size_t* neededBytes);
// Into a caller buffer; capacity is in bytes and receives the bytes written.
// E_TOO_SMALL when the result does not fit.
HRESULT Utf16ToUtf8(const uint16_t* utf16, size_t byteLength, char* buffer, size_t* capacity);
HRESULT Utf8ToUtf16(const char* utf8, size_t byteCount, uint16_t* buffer, size_t* byteCapacity);
// Units before the first zero unit, at most maximum.
size_t Utf16LengthN(const uint16_t* utf16, size_t maximum);
// Frees a codec buffer; callers that held key material wipe it first.
void FreeUtf16(void* buffer);

// ===================================================================
// Simple case folding (BMP, Unicode 6.0)
// ===================================================================

WCHAR CaseFoldChar(WCHAR codePoint);
HRESULT CaseFoldUcs4InPlace(WCHAR* text, size_t byteLength);
// E_INTERNAL when a folded code point needs another length than the original,
// E_TOO_SMALL when the buffer ends inside a sequence.
HRESULT CaseFoldUtf8InPlace(char* utf8, size_t byteLength);
HRESULT CaseFoldUtf16InPlace(uint16_t* utf16, size_t byteLength);
// Folded code point of a minus that of b at the first difference, 0 when
// equal; units 0 means both texts end at their terminators.
HRESULT CompareNoCaseUtf16(const uint16_t* a, const uint16_t* b, size_t units, int* difference);

// ===================================================================
// Qt interoperation
// ===================================================================

HRESULT QStringToWide(const QString& string, WCHAR** wide);
HRESULT QStringToUtf8(const QString& string, char** utf8);
// The first count characters of wide through Qt's HTML escaping.
HRESULT WideToHtmlEscaped(const WCHAR* wide, size_t count, WCHAR** out);
// Frees every string of the list and empties it; null is ignored.
void FreeWideStrQList(QList<WCHAR*>* list);

// ===================================================================
// Counted strings
// ===================================================================

// byteCount bytes, copied from source when given (left unset otherwise).
CountedString CountedStringAllocBytes(const void* source, size_t byteCount);
// count wide characters.
CountedString CountedStringAllocLen(const WCHAR* source, size_t count);
// A copy of a NUL-terminated wide text; null for a null text.
CountedString CountedStringDup(const WCHAR* text);
void CountedStringFree(CountedString handle);
uint32_t CountedStringByteLen(const WCHAR* handle);
uint32_t CountedStringLen(const WCHAR* handle);
// Replace *handle by a new counted string; on failure return 0 and keep it.
BOOL CountedStringReallocLen(CountedString* handle, const WCHAR* source, size_t count);
BOOL CountedStringRealloc(CountedString* handle, const WCHAR* text);
CountedString Utf8ToCountedString(const char* utf8);
HRESULT QStringToCountedString(const QString& string, CountedString* counted);

// ===================================================================
// GUIDs: text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters)
// ===================================================================

// Unique in practice but PREDICTABLE (time, process id and rand_r): never use
// it where a value must be unguessable (keys, nonces, tokens, temporary names
// that guard anything); take those from the crypto module's random source.
HRESULT GenerateGuid(GUID* guid);
// Digits in either case; a null text gives the all-zero GUID. Anything else
// gives CO_E_CLASSSTRING with guid unchanged.
HRESULT ParseGuid(const WCHAR* text, GUID* guid);
// Writes the text and its terminator, returns 39; 0 (nothing written) when
// capacity is below 39.
int FormatGuid(const GUID& guid, WCHAR* buffer, size_t capacity);
WCHAR* FormatGuidAlloc(const GUID& guid);
CountedString FormatGuidCountedString(const GUID& guid);

// ===================================================================
// Numbers and text
// ===================================================================

// strtoull-like reading of wide text (sign, "0x" prefix with base 0 or 16,
// saturation at UINT64_MAX); end and value are optional. Always S_OK.
HRESULT ParseUInt64(const WCHAR* text, const WCHAR** end, int base, uint64_t* value);
// Lower-case digits, radix 3..31; buffer needs room for 42 characters.
HRESULT FormatUInt64Radix(uint64_t value, WCHAR* buffer, unsigned radix);
// Radix 2..36 (any other gives an empty string).
HRESULT IntToWideStr(int32_t value, int radix, WCHAR** out);
// strtoul / strtol on the text in the locale's code set; rest (optional)
// receives the unread remainder as a new wide string.
HRESULT ParseULong(const WCHAR* text, int base, uint64_t* value, WCHAR** rest);
HRESULT ParseLong(const WCHAR* text, int base, int64_t* value, WCHAR** rest);
HRESULT ParseInt(const WCHAR* text, int32_t* value);
// The value of one hexadecimal digit (either case), -1 for any other code point.
int HexDigitValue(uint32_t c);
// wcstol base 10 clamped to 32 bits; errno ERANGE when clamped (or when the
// conversion set it), 0 otherwise.
int32_t WideStrToInt32(const WCHAR* text);

// ===================================================================
// Formatted strings: wide formats in the style of swprintf, "%ls" for wide
// and "%hs" for narrow string arguments. A "%hs" argument that is not valid in
// the locale's code set gives E_INVALIDARG.
// ===================================================================

HRESULT FormatToBuf(WCHAR* buffer, size_t capacity, const WCHAR* format, ...);
// A buffer of maximum + 1 characters, the text truncated to maximum.
HRESULT FormatAllocMax(WCHAR** out, size_t maximum, const WCHAR* format, ...);
// Any length. arguments may be nullptr (no list): the result is a copy of format.
HRESULT FormatAllocV(WCHAR** out, const WCHAR* format, va_list arguments);
HRESULT FormatAlloc(WCHAR** out, const WCHAR* format, ...);
HRESULT FormatCountedStringV(CountedString* out, const WCHAR* format, va_list arguments);
HRESULT FormatCountedString(CountedString* out, const WCHAR* format, ...);
HRESULT FormatLengthV(size_t* length, const WCHAR* format, va_list arguments);
// Narrow vsnprintf into a heap buffer; null when out of memory or on an
// encoding error.
char* FormatNarrowAllocV(const char* format, va_list arguments);
char* FormatNarrowAlloc(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ===================================================================
// Times as text (strftime of a broken-down time, then to wide text)
// ===================================================================

HRESULT FormatTimeWide(const char* format, const struct tm* time, WCHAR** out);
HRESULT FormatTimeWideBuf(const char* format, const struct tm* time, WCHAR* buffer,
                          size_t capacity);

// ===================================================================
// Environment: '$NAME' and '${NAME}' replaced by the variable's value (an
// unset or empty USERNAME falls back to LOGNAME); flags are not used.
// ===================================================================

HRESULT ExpandEnvVars(const WCHAR* text, uint32_t flags, WCHAR** out);
HRESULT ExpandEnvVarsCountedString(const WCHAR* text, uint32_t flags, CountedString* out);
