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

// Bytes of the named charset to a heap wide string (free with free) and its
// character count. The name is matched without regard to case: "us-ascii"
// and "utf-8" (and any name holding one of them) read UTF-8; "utf-16" reads
// UTF-16 in the order its byte order mark names, little-endian without one,
// "utf-16le" and "utf-16be" in their order; "utf-32" (little-endian) and
// "utf-32be" wide characters; "iso-8859-1" and "iso-8859-15" (with their
// usual other names) their own tables; any other name goes through the
// runtime's named charsets. S_FALSE (nothing handed out) when the name is
// not known there or its conversion fails; a UTF-8 or UTF-16 reading failure
// is returned as it is.
HRESULT DecodeCharsetText(const BYTE* bytes, size_t length, const WCHAR* charset, WCHAR** text,
                          size_t* count);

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
