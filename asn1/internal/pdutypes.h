// The runtime value types of the system's PDU types and their descriptor
// tables (defined in pdutables.cpp, listed by number in asntypelist.cpp).
#pragma once
#ifndef VYN_INTERNAL_ASN1
#error "this header is internal to vyn_asn1"
#endif

#include <cstdint>

#include "asn1/internal/asnruntime.h"

// ---- Directory strings ----
enum : uint16_t {
    kDsTeletex = 1,
    kDsPrintable = 2,
    kDsUniversal = 3,
    kDsUtf8 = 4,
    kDsBmp = 5,
    kDsIa5 = 6, // only in the lenient string type below
};
struct VQA_X520name {
    uint16_t choice; // kDs*
    union {
        AsnOctets teletexString;
        AsnOctets printableString;
        AsnUniversal universalString;
        AsnOctets utf8String;
        AsnBmp bmpString;
        AsnOctets ia5String;
    } u;
};
struct VQA_X520CommonName : VQA_X520name {}; // narrow alternatives up to 64 characters
struct VQA__octet1 : AsnOctets {};

// ---- GeneralName, kept to what the extension classes read ----
enum : uint16_t {
    kGeneralNameOtherName = 1,
    kGeneralNameX400Address = 4,
    kGeneralNameDirectoryName = 5,
    kGeneralNameEdiPartyName = 6,
    kGeneralNameRegisteredId = 9,
};
struct VQA_GeneralName {
    uint16_t choice; // 1 otherName .. 9 registeredID
    union {
        AsnOpenType otherName;
        AsnOctets rfc822Name;
        AsnOctets dNSName;
        AsnOpenType x400Address;
        AsnOpenType directoryName; // the Name's own TLV
        AsnOpenType ediPartyName;
        AsnOctets uniformResourceIdentifier;
        AsnOctets iPAddress;
        AsnEncodedOid registeredID;
    } u;
};
struct VQA_GeneralNames_ {
    AsnListNode* head; // of VQA_GeneralName
};

// ---- Certificate and CRL extensions ----
struct VQA_AuthorityKeyIdentifier {
    uint32_t mask; // 1 keyIdentifier, 2 authorityCertIssuer, 4 authorityCertSerialNumber
    AsnOctets keyIdentifier;
    AsnListNode* authorityCertIssuer;
    AsnOctets authorityCertSerialNumber;
};
struct VQA_KeyIdentifier : AsnOctets {};
struct VQA_KeyUsage : AsnBits {};
struct VQA_PolicyQualifierInfo {
    AsnEncodedOid policyQualifierId;
    AsnOpenType qualifier;
};
struct VQA_PolicyInformation {
    uint32_t mask; // 1 policyQualifiers
    AsnEncodedOid policyIdentifier;
    AsnListNode* policyQualifiers;
};
struct VQA_CertificatePolicies_ {
    AsnListNode* head;
};
struct VQA_PolicyMapping {
    AsnEncodedOid issuerDomainPolicy;
    AsnEncodedOid subjectDomainPolicy;
};
struct VQA_PolicyMappings_ {
    AsnListNode* head;
};
struct VQA_BasicConstraints {
    uint32_t mask; // 1 cA, 2 pathLenConstraint
    uint8_t cA;
    int32_t pathLenConstraint;
};
struct VQA_GeneralSubtree {
    uint32_t mask; // 1 minimum, 2 maximum
    VQA_GeneralName base;
    int32_t minimum;
    int32_t maximum;
};
struct VQA_NameConstraints {
    uint32_t mask; // 1 permittedSubtrees, 2 excludedSubtrees
    AsnListNode* permittedSubtrees;
    AsnListNode* excludedSubtrees;
};
struct VQA_PolicyConstraints {
    uint32_t mask; // 1 requireExplicitPolicy, 2 inhibitPolicyMapping
    int32_t requireExplicitPolicy;
    int32_t inhibitPolicyMapping;
};
struct VQA_ExtKeyUsageSyntax_ {
    AsnListNode* head; // of AsnEncodedOid
};
struct VQA_IssuingDistributionPoint {
    uint32_t mask; // 1 distributionPoint, 2, 4 the only-contains flags, 8 onlySomeReasons,
                   // 16 indirectCRL, 32 onlyContainsAttributeCerts
    AsnOpenType distributionPoint;
    uint8_t onlyContainsUserCerts;
    uint8_t onlyContainsCACerts;
    AsnBits onlySomeReasons;
    uint8_t indirectCRL;
    uint8_t onlyContainsAttributeCerts;
};
struct VQA_CRLReason {
    int32_t value;
};

// ---- PKCS#1, PKCS#5, PKCS#8 ----
struct VQA_PKCS_1_RSAPublicKey {
    AsnOctets modulus;
    AsnOctets publicExponent;
};
struct VQA_OtherPrimeInfo {
    AsnOctets prime;
    AsnOctets exponent;
    AsnOctets coefficient;
};
struct VQA_RSAPrivateKey {
    uint32_t mask; // 1 otherPrimeInfos
    int32_t version;
    AsnOctets modulus;
    AsnOctets publicExponent;
    AsnOctets privateExponent;
    AsnOctets prime1;
    AsnOctets prime2;
    AsnOctets exponent1;
    AsnOctets exponent2;
    AsnOctets coefficient;
    AsnListNode* otherPrimeInfos; // of VQA_OtherPrimeInfo
};
struct VQA_PKCS_1_AlgorithmIdentifier {
    uint32_t mask; // 1 parameters
    AsnEncodedOid algorithm;
    AsnOpenType parameters;
};
struct VQA_PBEParameter {
    AsnOctets salt;
    int32_t iterationCount;
};
struct VQA_PrivateKeyInfo {
    uint32_t mask; // 1 attributes
    int32_t version;
    AsnOpenType privateKeyAlgorithm; // PDU 399
    AsnOctets privateKey;
    AsnOpenType attributes;
};
struct VQA_EncryptedPrivateKeyInfo {
    AsnOpenType encryptionAlgorithm; // PDU 399
    AsnOctets encryptedData;
};

// ---- Certificates: names, algorithm identifiers, extensions ----
struct VQA_AttributeTypeAndValue {
    AsnEncodedOid type;
    AsnOpenType value; // the value's whole TLV
};
struct VQA_Name {
    uint16_t choice;          // 1 rdnSequence
    AsnListNode* rdnSequence; // of AsnListNode* (each RDN: a list of VQA_AttributeTypeAndValue)
};
struct VQA_Extension {
    uint32_t mask; // 1 critical
    AsnEncodedOid extnID;
    uint8_t critical;
    AsnOctets extnValue;
};
struct VQA_Extensions_ {
    AsnListNode* head; // of AsnOpenType (PDU 82)
};
enum : uint16_t { kTimeUtc = 1, kTimeGeneral = 2 };
struct VQA_Time {
    uint16_t choice;
    union {
        AsnTime utcTime;
        AsnTime generalTime;
    } u;
};
struct VQA_Validity {
    VQA_Time notBefore;
    VQA_Time notAfter;
};
struct VQA_SubjectPublicKeyInfo {
    AsnOpenType algorithm; // PDU 87
    AsnBits subjectPublicKey;
};
struct VQA_TBSCertificate {
    uint32_t mask; // 1 version, 2 issuerUniqueID, 4 subjectUniqueID, 8 extensions
    int32_t version;
    AsnOctets serialNumber;
    AsnOpenType signature; // PDU 87
    AsnOpenType issuer;    // PDU 68
    VQA_Validity validity;
    AsnOpenType subject; // PDU 68
    VQA_SubjectPublicKeyInfo subjectPublicKeyInfo;
    AsnBits issuerUniqueID;
    AsnBits subjectUniqueID;
    AsnOpenType extensions; // PDU 81, inside its explicit tag
};
struct VQA_Certificate {
    AsnOpenType tbsCertificate;     // PDU 74
    AsnOpenType signatureAlgorithm; // PDU 87
    AsnBits signature;
};

// ---- Certificate revocation lists ----
struct VQA_RevokedCertificate {
    uint32_t mask; // 1 crlEntryExtensions
    AsnOctets userCertificate;
    VQA_Time revocationDate;
    AsnOpenType crlEntryExtensions; // PDU 81
};
struct VQA_TBSCertList {
    uint32_t mask; // 1 version, 2 nextUpdate, 4 revokedCertificates, 8 crlExtensions
    int32_t version;
    AsnOpenType signature; // PDU 87
    AsnOpenType issuer;    // PDU 68
    VQA_Time thisUpdate;
    VQA_Time nextUpdate;
    AsnListNode* revokedCertificates; // of VQA_RevokedCertificate
    AsnOpenType crlExtensions;        // PDU 81, inside its explicit tag
};
struct VQA_CertificateList {
    AsnOpenType tbsCertList;        // PDU 84
    AsnOpenType signatureAlgorithm; // PDU 87
    AsnBits signature;
};

// ---- PKCS#7 and PKCS#12 (decoded only) ----
struct VQA__char3 : AsnBmp {};
struct VQA_PKCS_7_ContentInfo {
    uint32_t mask; // 1 content
    AsnEncodedOid contentType;
    AsnOpenType content; // the value inside [0]
};
struct VQA_Data : AsnOctets {};
struct VQA_SignedData {
    uint32_t mask; // 1 certificates in the [0] form, 2 in the [2] form, 4 crls
    int32_t version;
    AsnListNode* digestAlgorithms; // of AsnOpenType
    AsnOpenType contentInfo;       // PDU 209
    AsnListNode* certSet;          // of AsnOpenType: each element's whole TLV
    AsnListNode* certSequence;     // of AsnOpenType
    AsnListNode* crls;             // of AsnOpenType
    AsnListNode* signerInfos;      // of AsnOpenType
};
struct VQA_PKCS_7_DigestInfo {
    AsnOpenType digestAlgorithm; // PDU 399
    AsnOctets digest;
};
struct VQA_PKCS_7_EncryptedContentInfo {
    uint32_t mask; // 1 encryptedContent
    AsnEncodedOid contentType;
    AsnOpenType contentEncryptionAlgorithm; // PDU 399
    AsnOctets encryptedContent;
};
struct VQA_PKCS_7_EncryptedData {
    int32_t version;
    AsnOpenType encryptedContentInfo; // PDU 221
};
struct VQA_MacData {
    uint32_t mask;   // 1 iterations
    AsnOpenType mac; // PDU 217
    AsnOctets macSalt;
    int32_t iterations;
};
struct VQA_PFX {
    uint32_t mask; // 1 macData
    int32_t version;
    AsnOpenType authSafe; // PDU 209
    VQA_MacData macData;
};
struct VQA_AuthenticatedSafe_ {
    AsnListNode* head; // of AsnOpenType (PDU 209)
};
struct VQA_PKCS12Attribute {
    AsnEncodedOid attrId;
    AsnListNode* attrValues; // of AsnOpenType
};
struct VQA_SafeBag {
    uint32_t mask; // 1 bagAttributes
    AsnEncodedOid bagId;
    AsnOpenType bagValue;       // the value inside [0]
    AsnListNode* bagAttributes; // of VQA_PKCS12Attribute
};
struct VQA_SafeContents_ {
    AsnListNode* head; // of VQA_SafeBag
};
struct VQA_CertBag {
    AsnEncodedOid certId;
    AsnOpenType certValue; // the value inside [0]
};

// PDU numbers of the types below.
enum : int32_t {
    kPduX520Name = 55,
    kPduX520CommonName = 56,
    kPduX520CountryName = 63,
    kPduEmailAddress = 67,
    kPduName = 68,
    kPduRdn = 71,
    kPduCertificate = 73,
    kPduTbsCertificate = 74,
    kPduSerialNumber = 76,
    kPduValidity = 77,
    kPduUniqueId = 79,
    kPduSubjectPublicKeyInfo = 80,
    kPduExtensions = 81,
    kPduExtension = 82,
    kPduCertificateList = 83,
    kPduTbsCertList = 84,
    kPduRevokedCertificate = 86,
    kPduAlgorithmIdentifier = 87,
    // Not a type of its own: a directory string of any kind and length,
    // read when an attribute value passes its type's bound.
    kPduLenientString = 1000,
    kPduAuthorityKeyIdentifier = 132,
    kPduKeyIdentifier = 133,
    kPduKeyUsage = 135,
    kPduCertificatePolicies = 137,
    kPduPolicyMappings = 146,
    kPduBasicConstraints = 154,
    kPduNameConstraints = 155,
    kPduPolicyConstraints = 159,
    kPduExtKeyUsage = 165,
    kPduInhibitAnyPolicy = 167,
    kPduIssuingDistributionPoint = 173,
    kPduCrlReason = 175,
    kPduCertificateIssuer = 176,
    kPduAlgNull = 180,
    kPduRsaPublicKey = 184,
    kPduRsaPrivateKey = 185,
    kPduPbeParameter = 197,
    kPduContentInfo = 209,
    kPduData = 211,
    kPduSignedData = 212,
    kPduDigestInfo = 217,
    kPduEncryptedContentInfo = 221,
    kPduEncryptedData = 227,
    kPduPrivateKeyInfo = 228,
    kPduEncryptedPrivateKeyInfo = 232,
    kPduPfx = 242,
    kPduAuthenticatedSafe = 244,
    kPduSafeContents = 245,
    kPduSafeBag = 246,
    kPduCertBag = 249,
    kPduPkcs12Attribute = 252,
    kPduPkcs1AlgorithmIdentifier = 399,
    kPduBmpString = 412,
    kPduLocalKeyId = 413,
    kPduX509Binary = 415,
};

extern const AsnType kVqaX520Name;
extern const AsnType kVqaX520CommonName;
extern const AsnType kVqaX520CountryName;
extern const AsnType kVqaEmailAddress;
extern const AsnType kVqaAuthorityKeyIdentifier;
extern const AsnType kVqaKeyUsage;
extern const AsnType kVqaCertificatePolicies;
extern const AsnType kVqaPolicyMappings;
extern const AsnType kVqaBasicConstraints;
extern const AsnType kVqaNameConstraints;
extern const AsnType kVqaPolicyConstraints;
extern const AsnType kVqaExtKeyUsage;
extern const AsnType kVqaIssuingDistributionPoint;
extern const AsnType kVqaGeneralNames;
extern const AsnType kVqaRsaPublicKey;
extern const AsnType kVqaRsaPrivateKey;
extern const AsnType kVqaPkcs1AlgorithmIdentifier;
extern const AsnType kVqaPbeParameter;
extern const AsnType kVqaPrivateKeyInfo;
extern const AsnType kVqaEncryptedPrivateKeyInfo;

extern const AsnType kVqaContentInfo;
extern const AsnType kVqaSignedData;
extern const AsnType kVqaDigestInfo;
extern const AsnType kVqaEncryptedContentInfo;
extern const AsnType kVqaEncryptedData;
extern const AsnType kVqaPfx;
extern const AsnType kVqaAuthenticatedSafe;
extern const AsnType kVqaSafeContents;
extern const AsnType kVqaSafeBag;
extern const AsnType kVqaCertBag;
extern const AsnType kVqaPkcs12Attribute;

extern const AsnType kVqaName;
extern const AsnType kVqaRdn;
extern const AsnType kVqaCertificate;
extern const AsnType kVqaTbsCertificate;
extern const AsnType kVqaValidity;
extern const AsnType kVqaSubjectPublicKeyInfo;
extern const AsnType kVqaExtensions;
extern const AsnType kVqaExtension;
extern const AsnType kVqaLenientString;
extern const AsnType kVqaCertificateList;
extern const AsnType kVqaTbsCertList;
extern const AsnType kVqaRevokedCertificate;
