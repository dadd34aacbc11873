// The PKCS#7 certificate list: reads one ContentInfo (a certificate bundle
// such as a .p7b file) and hands out the DER of each certificate that its
// signed-data content carries, in the order of the bundle.
#pragma once

#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/strings.h"

class iVQPdu;

struct iP7CertListApi : public virtual IUnknown {
    // Reads the encoding through the caller's variable from now on; drops
    // what was decoded. The caller keeps the buffer unchanged while decoding.
    virtual HRESULT SetEncodedRef(CountedString* encoding) = 0;
    // S_OK when the encoding decodes (or is empty); keeps nothing.
    virtual HRESULT CheckEncoding() = 0;
    virtual HRESULT Decode() = 0;
    // A malloc array of counted strings: free each with CountedStringFree,
    // then the array with free. Null and 0 unless the content is signed data.
    virtual HRESULT GetCertificates(CountedString** certificates, uint32_t* count) = 0;
    // The ContentInfo PDU object inside; lives as long as the object.
    virtual HRESULT GetPdu(iVQPdu** pdu) = 0;
};

// A new empty certificate list with one reference.
HRESULT CreateP7CertListApi(iP7CertListApi** out);
