// The X.509 certificate object: takes one DER certificate, decodes it through
// the ASN.1 layer and answers what the rest of the system asks of a
// certificate (names, validity, key, usages, extensions, signed part and
// signature, fitness for wrapping keys and for signing). Everything handed
// out is a copy the caller frees: byte strings and single texts as counted
// strings (CountedStringFree), the exceptions named at the method.
#pragma once

#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

class iVQPdu;

// One name's attributes by type, each a counted wide text or null. The
// record is malloc'ed: free each entry with CountedStringFree, then the
// record with free.
enum : int {
    kNamePartName = 0,
    kNamePartCountry = 1,
    kNamePartOrganization = 2,
    kNamePartOrganizationalUnit = 3,
    kNamePartDnQualifier = 4,
    kNamePartState = 5,
    kNamePartCommonName = 6,
    kNamePartSerialNumber = 7,
    kNamePartLocality = 8,
    kNamePartTitle = 9,
    kNamePartSurname = 10,
    kNamePartGivenName = 11,
    kNamePartInitials = 12,
    kNamePartPseudonym = 13,
    kNamePartGenerationQualifier = 14,
    kNamePartEmail = 15,
    kNamePartCount = 17,
};
struct CertNameParts {
    CountedString parts[kNamePartCount];
};

// Key-usage mask bits (alphabetical by the ASN.1 names).
enum : uint32_t {
    kKeyUsageCrlSign = 0x001,
    kKeyUsageDataEncipherment = 0x002,
    kKeyUsageDecipherOnly = 0x004,
    kKeyUsageDigitalSignature = 0x008,
    kKeyUsageEncipherOnly = 0x010,
    kKeyUsageKeyAgreement = 0x020,
    kKeyUsageKeyCertSign = 0x040,
    kKeyUsageKeyEncipherment = 0x080,
    kKeyUsageNonRepudiation = 0x100,
};

struct iCertApi : public virtual IUnknown {
    virtual HRESULT SetEncodedRef(CountedString* encoding) = 0;
    virtual HRESULT SetEncodedCopy(CountedString* encoding) = 0;
    virtual CountedString GetEncodedCopy() = 0;
    // Whether the encoding decodes as Decode would read it (an empty one
    // passes), keeping nothing: E_VQASN_INVALID_FILE when it does not.
    virtual HRESULT CheckEncoding() = 0;
    virtual HRESULT Decode() = 0;
    virtual HRESULT GetVersion(int* version) = 0;
    virtual HRESULT GetSubjectDisplayName(CountedString* text) = 0;
    virtual HRESULT GetIssuerDisplayName(CountedString* text) = 0;
    virtual HRESULT GetSubjectNameParts(CertNameParts** parts) = 0;
    virtual HRESULT GetIssuerNameParts(CertNameParts** parts) = 0;
    virtual HRESULT GetValidity(uint64_t* notBefore, uint64_t* notAfter) = 0;
    virtual HRESULT GetKeyUsage(uint32_t* mask) = 0;
    // A malloc array of malloc wide texts, all freed with free.
    virtual HRESULT GetExtendedKeyUsages(WCHAR*** purposes, uint32_t* count) = 0;
    virtual HRESULT GetIdentityTexts(CountedString* first, CountedString* second) = 0;
    virtual HRESULT CheckForEncryption(int skipTime, int relax, int* usable) = 0;
    virtual HRESULT GetRsaPublicKey(CountedString* modulus, CountedString* exponent) = 0;
    virtual HRESULT GetPublicKeyAlgorithm(int* algorithm) = 0;
    virtual HRESULT GetSubjectEncoding(CountedString* der) = 0;
    // The signed-certificate PDU inside the object; lives as long as the object.
    virtual HRESULT GetPdu(iVQPdu** pdu) = 0;
    virtual HRESULT CheckForSignature(int skipTime, int relax, int* usable) = 0;
    virtual HRESULT GetSignatureValue(CountedString* signature) = 0;
    virtual HRESULT GetSignedPart(CountedString* der) = 0;
    // keyKind 1 (RSA); hashKind the hash index of the signature algorithm
    // (1 MD5, 2 SHA-1, 3 SHA-256, 4 SHA-512). A signature whose hash the
    // crypto core lacks answers E_VQASN_UNSUPPORTED_ALGORITHM with hashKind 0.
    virtual HRESULT GetSignatureScheme(int* keyKind, int* hashKind) = 0;
    virtual HRESULT GetSignatureAlgorithm(int* algorithm) = 0;
    virtual HRESULT GetSerialNumber(CountedString* serial) = 0;
    virtual HRESULT GetSubjectDer(CountedString* der) = 0;
    virtual HRESULT GetIssuerDer(CountedString* der) = 0;
    virtual HRESULT GetAuthorityKeyId(CountedString* keyId) = 0;
    virtual HRESULT GetSubjectKeyId(CountedString* keyId) = 0;
    virtual HRESULT GetBasicConstraints(int* cA, int* pathLength) = 0;
    virtual HRESULT IsNameConstraintsCritical(int* critical) = 0;
    virtual HRESULT IsCertPoliciesCritical(int* critical) = 0;
    virtual HRESULT IsPolicyConstraintsCritical(int* critical) = 0;
    virtual HRESULT IsPolicyMappingsCritical(int* critical) = 0;
    virtual HRESULT IsInhibitAnyPolicyCritical(int* critical) = 0;
    // Whether an extension without a row of the certificate table is
    // critical (a critical subject alternative name, which needs no
    // processing, does not count); S_FALSE when there is no such extension.
    virtual HRESULT IsUnknownExtensionCritical(int* critical) = 0;
    virtual HRESULT SetTag(int tag) = 0;
    virtual HRESULT GetTag(int* tag) = 0;
};

// A new empty certificate object with one reference.
HRESULT CreateCertApi(iCertApi** out);
