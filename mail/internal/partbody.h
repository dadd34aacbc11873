// The reader's way of making a part: the body it has just cut out of the
// message is handed over, not copied a second time.
#pragma once
#ifndef VYN_INTERNAL_MAIL
#error "this header is internal to vyn_mail"
#endif

#include <cstdint>

#include "mail/MHTMLObjects.h"

// A new part filled as iVQMHTFile::Init fills one, with its file name (may be
// null), except that it takes over *body (set to null then). On failure
// nothing is handed out and *body stays the caller's.
HRESULT CreateMHTMLFileTakingBody(const WCHAR* contentType, const WCHAR* charset,
                                  const WCHAR* transferEncoding, const WCHAR* location,
                                  const WCHAR* contentId, const WCHAR* fileName,
                                  CountedString* body, uint32_t undecoded, iVQMHTFile** part);
