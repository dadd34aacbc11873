// The reader's header texts: encoded words (RFC 2047) in unstructured text
// and display names, address lists (RFC 5322, with quoted names, comments
// and groups), MIME parameters and a part's file name (RFC 2231).
//
// All of them take the field's bytes, unfolded, and read non-ASCII bytes
// outside encoded words as UTF-8 (E_INVALID_DATA when they are not). Each is
// linear in the length of its text.
#pragma once
#ifndef VYN_INTERNAL_MAIL
#error "this header is internal to vyn_mail"
#endif

#include <string>

#include <QtCore/QList>

#include "mail/MHTMLObjects.h"
#include "runtime/types.h"

// The text without the blanks (space, tab, CR, LF) at its ends.
std::string TrimBlanks(const std::string& text);

// The text with each stretch of bytes that is not UTF-8 replaced by one
// U+FFFD: a byte that starts no sequence, or the longest start of a sequence
// that breaks off (as python's "replace" error handler does).
std::string ValidUtf8(const std::string& text);

// Unstructured text with its encoded words decoded. An encoded word stands
// between blanks (or the ends of the text); the blanks between two encoded
// words are dropped, and adjacent words of one charset are decoded as one
// byte string. A word that cannot be decoded (bad Base64, unknown charset
// with non-ASCII bytes, bytes that are not of their charset) stays as written.
HRESULT DecodeHeaderText(const std::string& text, std::wstring* decoded);

// The persons of an address list, appended to *list (each with one
// reference): "Name <address>" or a bare address (empty name); groups give
// their members; ';' outside a group separates like ','. Names are decoded as
// DecodeHeaderText decodes them, also inside quoted strings.
HRESULT ParseAddressList(const std::string& text, QList<iVQMHTPerson*>* list);

// The value of parameter `name` (without regard to case) in the parameter
// list from `from` on ("; a=b; name="quoted \" value""), quoted pairs
// unescaped, as UTF-8. The RFC 2231 form (name*=charset'language'%XX, and
// sections name*0, name*1*, ...) is read as PartFileName reads it, and is the
// one meant where both are given. False when absent.
bool FindHeaderParam(const std::string& text, size_t from, const char* name, std::string* value);

// A part's file name: Content-Disposition's "filename", else Content-Type's
// "name", each either plain (encoded words decoded) or in RFC 2231 form
// (name*=charset'language'%XX, and sections name*0, name*1*, ...). Either field
// may be null. *found false when neither names one or it cannot be decoded.
HRESULT PartFileName(const std::string* disposition, const std::string* contentType,
                     std::wstring* name, bool* found);

// The text with A-Z made a-z (header names, types and charsets are ASCII).
std::string LowerAscii(std::string text);
