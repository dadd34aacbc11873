// The string and OCTET STRING members of the PDU family: the attribute
// values of distinguished names as one wide text whatever their string type,
// and the bare OCTET STRING values of PKCS#12 (a certificate's DER inside a
// CertBag, the localKeyId attribute).
#pragma once

#include "asn1/vqpdu.h"

struct VQA_X520name;
struct VQA_X520CommonName;
struct VQA__octet1;

// name, surname, givenName, initials, generationQualifier.
class CBaseStringDS3 : public CBaseStringPDUTpl<CBaseStringDS3, 55, VQA_X520name, kStringKindDs3> {
public:
    explicit CBaseStringDS3(CVQOut* traceOut) : CBaseStringPDUTpl(traceOut) {}
};

// commonName, localityName, stateOrProvinceName, organizationName,
// organizationalUnitName, title, pseudonym: narrow alternatives up to 64
// characters.
class CBaseStringDS4
    : public CBaseStringPDUTpl<CBaseStringDS4, 56, VQA_X520CommonName, kStringKindDs4> {
public:
    explicit CBaseStringDS4(CVQOut* traceOut) : CBaseStringPDUTpl(traceOut) {}
};

// countryName, dnQualifier, serialNumber: a PrintableString of two characters.
class CBaseStringTabChar
    : public CBaseStringPDUTpl<CBaseStringTabChar, 63, char[3], kStringKindChar> {
public:
    explicit CBaseStringTabChar(CVQOut* traceOut) : CBaseStringPDUTpl(traceOut) {}
};

// emailAddress, domainComponent: an IA5String of at most 128 characters.
class CBaseStringIA5 : public CBaseStringPDUTpl<CBaseStringIA5, 67, char[129], kStringKindChar> {
public:
    explicit CBaseStringIA5(CVQOut* traceOut) : CBaseStringPDUTpl(traceOut) {}
};

// The DER of an X.509 certificate carried in a PKCS#12 CertBag.
class CX509Binary : public CBaseBinaryPDUTpl<CX509Binary, 415, VQA__octet1> {
public:
    explicit CX509Binary(CVQOut* traceOut) : CBaseBinaryPDUTpl(traceOut) {}
};

// The PKCS#9 localKeyId attribute value.
class CP9LocalKeyId : public CBaseBinaryPDUTpl<CP9LocalKeyId, 413, VQA__octet1> {
public:
    explicit CP9LocalKeyId(CVQOut* traceOut) : CBaseBinaryPDUTpl(traceOut) {}
};
