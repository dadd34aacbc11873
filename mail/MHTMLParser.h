// The MHTML reader: turns the text of a mail message ("message.mht") into the
// subject, the date, the sender, the To and Cc persons and a flat list of its
// leaf parts, in the order in which they stand in the text.
//
// Header names are matched without regard to case and folded fields are
// unfolded. The Subject and display names have their encoded words decoded
// (blanks between adjacent ones dropped); address lists take quoted names,
// comments, groups and bare addresses. A message that is not multipart is one
// part: its body after the header block, "text/plain" when it names no type.
// The reader never decodes a part's transfer encoding (Base64 and
// quoted-printable bodies stay as they stand); it converts a "text/" part with
// parameters to wide text of its charset (UTF-8 when it names none; a byte the
// charset leaves undefined reads as U+FFFD). A text part in Base64 or
// quoted-printable is handed out as the 7-bit text it is written in, each byte
// one character, since its charset names the bytes it stands for: its readers
// decode it first (see the mail model). A part's body ends before the line end
// that precedes the next delimiter line. A multipart without boundary, or
// nested deeper than the reader follows, is one leaf of its type; a part of a
// digest without Content-Type is message/rfc822.
// Lines end with CR LF, LF or a CR alone. A text cut short keeps the parts it
// holds, the last one with what it holds.
#pragma once

#include <cstdint>

#include <QtCore/QList>

#include "mail/MHTMLObjects.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

struct iVQMHTParser : public virtual IUnknown {
    // Reads the whole message (a counted string of bytes); called once per
    // reader, which keeps no reference to the message afterwards. 0 also when a multipart holds no
    // part, and when a field or a part could not be read (the mail is read without it: a Date of
    // no known form gives no date). E_OUTOFMEMORY (what was read before stays), E_INVALIDARG for a
    // null message.
    virtual HRESULT BuildFile(const WCHAR* message) = 0;
    virtual const WCHAR* GetSubject() = 0;
    // Seconds since 1970 UTC; 0 when the message has no Date header.
    virtual int64_t GetDate() = 0;
    // No reference added; null when there is no sender.
    virtual iVQMHTPerson* GetFrom() = 0;
    // Copies of the lists (no references added); valid while the reader lives.
    virtual QList<iVQMHTPerson*> GetTo() = 0;
    virtual QList<iVQMHTPerson*> GetCc() = 0;
    virtual QList<iVQMHTFile*> GetParts() = 0;
};

// A new empty reader with one reference; E_INVALIDARG for a null out.
HRESULT CreateMHTMLParser(iVQMHTParser** parser);
