// The MHTML writer: the text of a secure mail, with its headers, an HTML and a
// plain-text body as a multipart/alternative pair, and inline images and
// attachments as Base64 parts, all inside one multipart/related message.
//
// Texts are narrow (UTF-8) and written as they are, without encoded words,
// quoting of display names or folding. What would break a header line is kept
// out: control characters in the subject, names, addresses and content ids
// become spaces, and file names are written as quoted parameters. The
// boundaries are drawn so that no body holds them.
#pragma once

#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

// Recipient kinds of AddRecipient.
enum : uint32_t { MHT_RECIPIENT_TO = 0, MHT_RECIPIENT_CC = 1, MHT_RECIPIENT_BCC = 2 };

struct iVQMHTEncoder : public virtual IUnknown {
    virtual HRESULT SetSubject(const char* subject) = 0;
    // The sender, written "name <address>" (a mailbox, so that other readers
    // find no fault in the From line).
    virtual HRESULT SetFrom(const char* name, const char* address) = 0;
    // S_FALSE when the address is already in that list (the first name stays);
    // E_INVALID_DATA for an unknown kind. Each list is written in byte order
    // of the addresses.
    virtual HRESULT AddRecipient(const char* name, const char* address, uint32_t kind) = 0;
    // data: length bytes, encoded as Base64 here unless dataIsBase64 is set
    // (then copied as it stands). The content id is kept for inline parts only.
    virtual HRESULT AddAttachment(const char* name, const BYTE* data, uint32_t length,
                                  uint32_t isInline, const char* contentId,
                                  uint32_t dataIsBase64) = 0;
    // text: a counted string of bytes; a null charset means "utf-8".
    virtual HRESULT SetBody(const WCHAR* text, const char* charset, uint32_t isHtml) = 0;
    // The message as a counted string (free with CountedStringFree) of the text
    // and one zero byte. E_NOT_INITIALIZED without a To recipient. A body that
    // was never set is written empty.
    virtual HRESULT BuildParts(uint32_t xUnsent, CountedString* message) = 0;
};

// A new empty writer with one reference; E_INVALIDARG for a null out.
HRESULT CreateMHTMLEncoder(iVQMHTEncoder** encoder);
