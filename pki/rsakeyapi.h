// The PKCS#1 RSA key object: converts RSA keys between their integers and
// their DER encodings (RFC 8017 RSAPublicKey and RSAPrivateKey). It holds one
// public and one private key side by side. Integers are big-endian bytes;
// everything handed out is a counted-string copy the caller frees (private
// parts wiped first), without leading zero bytes.
#pragma once

#include "runtime/comroot.h"
#include "runtime/strings.h"

struct iP1RsaKeyApi : public virtual IUnknown {
    virtual HRESULT DecodePublicKey(CountedString der) = 0;
    // Each out may be null.
    virtual HRESULT GetPublicKey(CountedString* modulus, CountedString* exponent) = 0;
    virtual HRESULT SetPublicKey(CountedString modulus, CountedString exponent) = 0;
    virtual HRESULT EncodePublicKey(CountedString* der) = 0;
    virtual HRESULT DecodePrivateKey(CountedString der) = 0;
    // Each out may be null.
    virtual HRESULT GetPrivateKey(CountedString* modulus, CountedString* publicExponent,
                                  CountedString* privateExponent, CountedString* prime1,
                                  CountedString* prime2, CountedString* exponent1,
                                  CountedString* exponent2, CountedString* coefficient) = 0;
    virtual HRESULT SetPrivateKey(CountedString modulus, CountedString publicExponent,
                                  CountedString privateExponent, CountedString prime1,
                                  CountedString prime2, CountedString exponent1,
                                  CountedString exponent2, CountedString coefficient) = 0;
    virtual HRESULT EncodePrivateKey(CountedString* der) = 0;
};

// A new object with neither key loaded, with one reference.
HRESULT CreateRsaKeyApi(iP1RsaKeyApi** out);
