// The unit the certificate stores keep and hand around: one DER certificate
// or CRL with what a store knows of it without decoding it (file name, size
// and, for a certificate, a summary of names, serial, validity, key
// identifiers and key usages). The DER is decoded into a certificate or CRL
// object only when somebody asks for it; a certificate's summary is then
// computed from the decoded certificate.
#pragma once

#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

struct iCertApi;
struct iCrlApi;

enum : int32_t { kAsnObjectCertificate = 1, kAsnObjectCrl = 2 };

// Every pointer is owned by the record: wide strings freed with free, counted
// strings with CountedStringFree (FreeCertSummary does both and the record).
struct CertSummary {
    WCHAR* subjectName;
    WCHAR* issuerName;
    CountedString serialNumber;
    CountedString subjectDigest; // MD5 of the subject name's DER
    CountedString issuerDigest;  // MD5 of the issuer name's DER
    CountedString notBefore;     // 8 bytes: the FILETIME
    CountedString notAfter;
    CountedString authorityKeyId; // null when absent
    CountedString subjectKeyId;   // null when absent
    uint64_t keyUsage;
};

// Frees every field and the malloc'ed record; null is fine.
void FreeCertSummary(CertSummary* summary);

struct iAsnObject : public virtual IUnknown {
    virtual HRESULT Load(CountedString der, int32_t kind, int decodeNow) = 0;
    // S_FALSE for a file that holds no certificate material.
    virtual HRESULT LoadFile(const WCHAR* path, int32_t kind, int decodeNow) = 0;
    // S_FALSE when already decoded.
    virtual HRESULT Decode() = 0;
    virtual HRESULT IsDecoded(int* decoded) = 0;
    virtual HRESULT GetEncoded(CountedString* der) = 0;
    virtual HRESULT GetKind(int32_t* kind) = 0;
    // The object's own reference, not counted: do not release it. A failed
    // decode is not reported here.
    virtual HRESULT GetCertificate(iCertApi** certificate) = 0;
    virtual HRESULT GetCrl(iCrlApi** crl) = 0;
    // A malloc'ed copy the caller frees.
    virtual HRESULT GetFileName(WCHAR** name) = 0;
    virtual HRESULT SetFileName(const WCHAR* name) = 0;
    virtual HRESULT GetSize(uint32_t* size) = 0;
    virtual HRESULT SetSize(uint32_t size) = 0;
    virtual HRESULT SetSummary(CertSummary summary) = 0;
    // A new malloc'ed deep copy; free it with FreeCertSummary.
    virtual HRESULT GetSummary(CertSummary** summary) = 0;
};

// A new empty object with one reference; null out: E_INVALIDARG.
HRESULT CreateAsnObject(iAsnObject** out);
