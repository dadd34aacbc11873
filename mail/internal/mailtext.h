// Text helpers shared by the MHTML reader and writer: charset decoding of a
// part's bytes, MIME parameter values (token or quoted-string), and the clean
// form of texts that the writer puts into header lines.
#pragma once
#ifndef VYN_INTERNAL_MAIL
#error "this header is internal to vyn_mail"
#endif

#include <cstddef>
#include <string>

#include "runtime/types.h"

// What DecodeCharsetText makes of bytes that its charset leaves undefined
// (0x81 in windows-1252, a UTF-8 sequence broken off, a lone UTF-16
// surrogate): a failure (header texts: an encoded word that is not of its
// charset stays as written), or one U+FFFD for each such byte or broken
// sequence, the rest of the text read as it is (bodies, as python's "replace"
// reads them).
enum class UndefinedBytes { Fail, Replace };

// Bytes of the named charset to a heap wide string (free with free) and its
// character count. The name is matched without regard to case: "us-ascii"
// and "utf-8" (and any name holding one of them) read UTF-8; "utf-16" reads
// UTF-16 in the order its byte order mark names, little-endian without one,
// "utf-16le" and "utf-16be" in their order; "utf-32" likewise UTF-32,
// "utf-32le" and "utf-32be" in their order (a unit that is no character, above
// U+10FFFF or a surrogate, and a last unit cut short are undefined bytes);
// "iso-8859-1" and "iso-8859-15" (with their usual other names) their own
// tables; any other name is read by every name and alias that iconv or Qt's
// codecs know (gb2312, gbk, cp1252, SJIS, ks_c_5601-1987, ...). A shift
// state (ISO-2022's escapes) runs on across an undefined byte, except UTF-7's
// base64 run, which ends there (the bytes after it are read as they stand).
// S_FALSE (nothing handed out) when neither knows the name (or it holds
// characters no charset name holds); with UndefinedBytes::Fail also when the
// bytes are not of the charset, a UTF-8 or UTF-16 reading failure being
// returned as it is. Within a CharsetConverterScope the converters it opens
// stay open for the next texts of the same charset.
HRESULT DecodeCharsetText(const BYTE* bytes, size_t length, const WCHAR* charset, WCHAR** text,
                          size_t* count, UndefinedBytes undefined = UndefinedBytes::Fail);

// Keeps the charset converters that DecodeCharsetText opens on this thread
// open while it lives, one per charset name, so that a mail of thousands of
// parts in a few charsets opens each converter once (opening and closing one
// for every text makes glibc load and unload the charset's module each time).
// Scopes nest: an inner one uses the outer one's converters. A reader of one
// mail holds one for the read; the converters are closed when it ends.
class CharsetConverterScope {
public:
    CharsetConverterScope();
    ~CharsetConverterScope();
    CharsetConverterScope(const CharsetConverterScope&) = delete;
    CharsetConverterScope& operator=(const CharsetConverterScope&) = delete;

    struct Converters;

private:
    Converters* m_owned; // null when an outer scope keeps them
};

// True for the transfer encodings that a text part is decoded from before its
// charset is read: "base64" and "quoted-printable" (without regard to case
// and surrounding blanks).
bool IsDecodableTransferEncoding(const WCHAR* encoding);

// The bytes that a body written in that transfer encoding stands for, read as
// python's email package reads them: Base64 with every character outside its
// alphabet skipped (line ends, blanks, padding) and a last group of two or
// three characters giving its one or two bytes; quoted-printable with "=XX"
// (either case) a byte, "=" at a line end (CR LF, LF or CR, blanks between)
// joining the lines, and any other "=" kept. Other encodings: the bytes as
// they are. Linear in the length.
std::string DecodeTransferEncoding(const char* bytes, size_t length, const WCHAR* encoding);

// The value of the parameter `name` (compared without regard to case) in the
// parameter list that starts at `from` in text: "; a=b; name=value" or
// " name="quoted \" value"". A value is a token (it ends at ';', a blank or the
// end) or a quoted-string (quoted pairs unescaped). False when the parameter
// is absent.
bool FindMimeParam(const std::wstring& text, size_t from, const wchar_t* name, std::wstring* value);

// Replaces CR, LF and every other control character (below 0x20, and 0x7F) by
// a space, so that a text cannot end a header line or start another one.
std::string HeaderSafeText(const char* text);

// A parameter value as a quoted-string: '"' and '\' escaped, controls replaced.
std::string QuotedParam(const std::string& text);

// A media subtype made of token characters only (others become '_').
std::string TokenText(const std::string& text);
