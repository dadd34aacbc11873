// The value objects of a mail message: a person (display name and address, as
// found in From, To and Cc) and one MIME part of a read message (the values of
// its part headers and its body).
//
// Both are reference-counted component classes. The Get operations hand out
// the stored pointer, valid while the object lives; the Copy operations hand
// out a heap copy that the caller frees (wide texts with free, the body with
// CountedStringFree).
#pragma once

#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

struct iVQMHTPerson : public virtual IUnknown {
    // Copies the texts given (either may be null, not both): E_INVALIDARG when
    // both are null, E_OUTOFMEMORY when a copy fails.
    virtual HRESULT Init(const WCHAR* name, const WCHAR* address) = 0;
    virtual const WCHAR* GetName() = 0;
    virtual WCHAR* CopyName() = 0;
    virtual const WCHAR* GetAddress() = 0;
    virtual WCHAR* CopyAddress() = 0;
};

struct iVQMHTFile : public virtual IUnknown {
    // Fills the part once: E_ALREADY_INITIALIZED when it already has a content
    // type, E_INVALIDARG for a null content type or body, E_OUTOFMEMORY when a
    // copy fails (what was copied before stays). The body is copied with its
    // byte count: either the part's bytes as they stand in the message or, when
    // its charset could be converted, wide text. undecoded is 1 when the part
    // named a charset that could not be converted.
    virtual HRESULT Init(const WCHAR* contentType, const WCHAR* charset,
                         const WCHAR* transferEncoding, const WCHAR* location,
                         const WCHAR* contentId, const WCHAR* body, uint32_t undecoded) = 0;
    virtual const WCHAR* GetContentType() = 0;
    virtual WCHAR* CopyContentType() = 0;
    virtual const WCHAR* GetCharset() = 0;
    virtual WCHAR* CopyCharset() = 0;
    virtual const WCHAR* GetTransferEncoding() = 0;
    virtual WCHAR* CopyTransferEncoding() = 0;
    virtual const WCHAR* GetLocation() = 0;
    virtual WCHAR* CopyLocation() = 0;
    virtual const WCHAR* GetContentId() = 0;
    virtual WCHAR* CopyContentId() = 0;
    // The stored counted string (null only before Init).
    virtual const WCHAR* GetBody() = 0;
    // A counted copy with the same byte count; an absent body gives an empty
    // counted string. Null when out of memory.
    virtual CountedString CopyBody() = 0;
    virtual uint32_t IsUndecoded() = 0;
    // The file name the part's headers give (Content-Disposition's filename,
    // else Content-Type's name), decoded; null when they give none. Only the
    // reader sets it.
    virtual const WCHAR* GetFileName() = 0;
    virtual WCHAR* CopyFileName() = 0;
};

// A new empty person / part with one reference; E_INVALIDARG for a null out.
HRESULT CreateMHTMLPerson(iVQMHTPerson** person);
HRESULT CreateMHTMLFile(iVQMHTFile** part);
