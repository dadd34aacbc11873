// The PKCS#8 object: reads one PrivateKeyInfo (RFC 5208) and hands out the
// integers of the RSA private key inside it. It reads only.
#pragma once

#include "runtime/comroot.h"
#include "runtime/strings.h"

class iVQPdu;

struct iP8Api : public virtual IUnknown {
    // Reads the DER through the caller's variable from now on; empties the key.
    virtual HRESULT SetEncodedRef(CountedString* encoding) = 0;
    // S_OK for an RSA key; E_VQASN_UNSUPPORTED_KEY_TYPE for another key (or
    // an empty encoding); E_VQASN_INVALID_FILE when it does not decode.
    virtual HRESULT Decode() = 0;
    // Each out may be null. Copies without leading zero bytes, which the
    // caller wipes and frees. E_UNEXPECTED before a successful Decode.
    virtual HRESULT GetRsaKey(CountedString* modulus, CountedString* publicExponent,
                              CountedString* privateExponent, CountedString* prime1,
                              CountedString* prime2, CountedString* exponent1,
                              CountedString* exponent2, CountedString* coefficient) = 0;
    // The PrivateKeyInfo PDU object inside; lives as long as the object.
    virtual HRESULT GetPdu(iVQPdu** pdu) = 0;
};

// A new empty object with one reference.
HRESULT CreateP8Api(iP8Api** out);
