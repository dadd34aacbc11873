// The MHTML reader: turns the text of a mail message ("message.mht") into the
// subject, the date, the sender, the To and Cc persons and a flat list of its
// leaf parts, in the order in which they stand in the text.
//
// The reader never decodes a part's transfer encoding (Base64 and
// quoted-printable bodies stay as they stand); it converts a "text/" part with
// a charset to wide text, and decodes the first encoded word of the Subject.
// Lines end with CR LF; a bare CR or a last line without CR LF ends the read
// there. The header block of the message ends at its first empty line.
#pragma once

#include <cstdint>

#include <QtCore/QList>

#include "mail/MHTMLObjects.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

struct iVQMHTParser : public virtual IUnknown {
    // Reads the whole message (a counted string of bytes); called once per
    // reader. 0 also when the text holds no part; on failure what was read
    // before stays. E_INVALIDARG for a null message.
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
