// The X.509 certificate revocation list object: takes one DER CRL, decodes it
// through the ASN.1 layer and answers what the rest of the system asks of a
// CRL (issuer, signature and signed bytes, whether a certificate is revoked,
// whether the list is indirect). Byte strings and texts handed out are
// counted-string copies the caller frees with CountedStringFree.
#pragma once

#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

struct iCrlApi : public virtual IUnknown {
    // Reads the encoding through the caller's variable from now on; the
    // caller keeps it unchanged while the object decodes.
    virtual HRESULT SetEncodedRef(CountedString* encoding) = 0;
    virtual HRESULT CheckEncoding() = 0;
    virtual HRESULT Decode() = 0;
    virtual HRESULT GetIssuerDisplayName(CountedString* text) = 0;
    virtual HRESULT GetSignatureValue(CountedString* signature) = 0;
    virtual HRESULT GetSignedPart(CountedString* der) = 0;
    // keyKind 1 (RSA); hashKind 2 for RSA-SHA1, else 1.
    virtual HRESULT GetSignatureScheme(int* keyKind, int* hashKind) = 0;
    // serial: the certificate's serial content octets as encoded; issuer: the
    // DER of the certificate's issuer name.
    virtual HRESULT IsRevoked(CountedString serial, CountedString issuer, int* revoked) = 0;
    virtual HRESULT IsIndirect(int* indirect) = 0;
    virtual HRESULT GetIssuerDer(CountedString* der) = 0;
};

// A new empty CRL object with one reference; null out: E_INVALIDARG.
HRESULT CreateCrlApi(iCrlApi** out);
