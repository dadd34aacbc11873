// A certificate-shaped specification for the runtime's tests, fuzz target and
// benchmark: X.509 Certificate and its parts as RFC 5280 defines them, with
// attribute and parameter values kept as open types.
#pragma once

#include "asn1/internal/asnruntime.h"

namespace certmodel {

enum : int32_t {
    kPduName = 68,
    kPduCertificate = 73, // tbsCertificate kept as an open type (PDU 74)
    kPduTbsCertificate = 74,
    kPduAlgorithmIdentifier = 87,
    kPduFullCertificate = 1000, // everything decoded in place
    kPduDirectoryString = 1001,
    kPduEmailAddress = 1002, // IA5String SIZE(0..128) in a char[129]
};

struct DirectoryString {
    uint16_t choice; // teletex, printable (SIZE(1..64) in a char[65]), universal, utf8, bmp
    union {
        AsnOctets teletexString;
        char printableString[65];
        AsnUniversal universalString;
        AsnOctets utf8String;
        AsnBmp bmpString;
    } u;
};

struct AlgorithmIdentifier {
    uint32_t mask;
    AsnEncodedOid algorithm;
    AsnOpenType parameters; // bit 1
};
struct AttributeTypeAndValue {
    AsnEncodedOid type;
    AsnOpenType value;
};
struct Name {
    uint16_t choice;
    AsnListNode* rdnSequence; // of AsnListNode* (SET OF AttributeTypeAndValue)
};
struct Time {
    uint16_t choice; // 1 utcTime, 2 generalTime
    union {
        AsnTime utcTime;
        AsnTime generalTime;
    } u;
};
struct Validity {
    Time notBefore;
    Time notAfter;
};
struct SubjectPublicKeyInfo {
    AlgorithmIdentifier algorithm;
    AsnBits subjectPublicKey;
};
struct Extension {
    uint32_t mask;
    AsnEncodedOid extnID;
    uint8_t critical; // bit 1, DEFAULT FALSE
    AsnOctets extnValue;
};
struct TbsCertificate {
    uint32_t mask;   // 1 version, 2 issuerUniqueID, 4 subjectUniqueID, 8 extensions
    int32_t version; // DEFAULT v1 (0)
    AsnOctets serialNumber;
    AlgorithmIdentifier signature;
    Name issuer;
    Validity validity;
    Name subject;
    SubjectPublicKeyInfo subjectPublicKeyInfo;
    AsnBits issuerUniqueID;
    AsnBits subjectUniqueID;
    AsnListNode* extensions; // of Extension
};
struct Certificate {
    AsnOpenType tbsCertificate;
    AlgorithmIdentifier signatureAlgorithm;
    AsnBits signatureValue;
};
struct FullCertificate {
    TbsCertificate tbsCertificate;
    AlgorithmIdentifier signatureAlgorithm;
    AsnBits signatureValue;
};

const AsnSpec* Spec();

} // namespace certmodel
