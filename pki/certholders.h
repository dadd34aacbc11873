// Whether two certificates name the same holder.
//
// The holder of a certificate is its subject name, compared as the DER bytes
// the certificate carries. Those bytes are what the issuer signed and what
// chain building matches issuers against, so they are the certificate's own
// statement of whom it names: a renewed certificate or one for a new key of
// the same holder repeats them, while any other name part (another person,
// another unit, another e-mail address) changes them. The display name or the
// common name alone would merge different holders that share one.
//
// A certificate whose subject is empty (a name with no parts, as in
// certificates that name their holder only in an alternative-name extension)
// names no holder: it is never the same holder as another certificate, not
// even as itself.
#pragma once

#include "pki/certapi.h"
#include "runtime/types.h"

// same is 1 when both certificates (decoded) name the same holder, else 0.
// E_INVALIDARG for a null argument; a failure of a certificate object is
// passed on, with same 0.
HRESULT CompareCertHolders(iCertApi* a, iCertApi* b, int* same);
