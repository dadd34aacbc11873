// The X.509 extension values of certificates and CRLs (RFC 5280), each as one
// member of the PDU family. They are decoded only: the certificate and CRL
// objects find them by application type and read the members below. Five
// certificate extensions have no members; their objects only show that the
// value decodes and keep its encoding.
#pragma once

#include <vector>

#include "asn1/vqpdu.h"

struct VQA_BasicConstraints;
struct VQA_KeyUsage;
struct VQA_AuthorityKeyIdentifier;
struct VQA_KeyIdentifier;
struct VQA_ExtKeyUsageSyntax_;
struct VQA_NameConstraints;
struct VQA_CertificatePolicies_;
struct VQA_PolicyConstraints;
struct VQA_PolicyMappings_;
struct VQA_IssuingDistributionPoint;
struct VQA_CRLReason;
struct VQA_GeneralNames_;

class CPKIXExtnBasicConstraints
    : public CVQASNTpl<CPKIXExtnBasicConstraints, 154, VQA_BasicConstraints> {
public:
    int32_t cA = 0;                // nonzero when cA is TRUE
    int32_t pathLenConstraint = 0; // 0 when absent
    explicit CPKIXExtnBasicConstraints(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

class CPKIXExtnKeyUsage : public CVQASNTpl<CPKIXExtnKeyUsage, 135, VQA_KeyUsage> {
public:
    int32_t digitalSignature = 0;
    int32_t nonRepudiation = 0;
    int32_t keyEncipherment = 0;
    int32_t dataEncipherment = 0;
    int32_t keyAgreement = 0;
    int32_t keyCertSign = 0;
    int32_t cRLSign = 0;
    int32_t encipherOnly = 0;
    int32_t decipherOnly = 0;
    explicit CPKIXExtnKeyUsage(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

class CPKIXExtnAuthorityKeyIdentifier
    : public CVQASNTpl<CPKIXExtnAuthorityKeyIdentifier, 132, VQA_AuthorityKeyIdentifier> {
public:
    CountedString keyIdentifier = nullptr; // the keyIdentifier octets, or null
    int32_t hasKeyIdentifier = 0;
    explicit CPKIXExtnAuthorityKeyIdentifier(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    ~CPKIXExtnAuthorityKeyIdentifier() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

class CPKIXExtnSubjectKeyIdentifier
    : public CVQASNTpl<CPKIXExtnSubjectKeyIdentifier, 133, VQA_KeyIdentifier> {
public:
    CountedString keyIdentifier = nullptr; // the octets, or null
    explicit CPKIXExtnSubjectKeyIdentifier(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    ~CPKIXExtnSubjectKeyIdentifier() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

class CPKIXExtnExtendedKeyUsage
    : public CVQASNTpl<CPKIXExtnExtendedKeyUsage, 165, VQA_ExtKeyUsageSyntax_> {
public:
    std::vector<OidValue*> keyPurposes; // owned, in encoding order
    explicit CPKIXExtnExtendedKeyUsage(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    ~CPKIXExtnExtendedKeyUsage() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

// The extensions whose consumers only ask whether they are present.
template <class Class, int32_t Pdu, typename Value>
class CPKIXExtnPresenceTpl : public CVQASNTpl<Class, Pdu, Value> {
public:
    HRESULT LoadValue(AsnContext*, const void* value) override {
        VQ_RUNTIME_CHECK(value != nullptr);
        return value ? S_OK : E_INVALIDARG;
    }
    void Reset() override {}

protected:
    explicit CPKIXExtnPresenceTpl(CVQOut* traceOut) : CVQASNTpl<Class, Pdu, Value>(traceOut) {}
};

class CPKIXExtnNameConstraints
    : public CPKIXExtnPresenceTpl<CPKIXExtnNameConstraints, 155, VQA_NameConstraints> {
public:
    explicit CPKIXExtnNameConstraints(CVQOut* traceOut) : CPKIXExtnPresenceTpl(traceOut) {}
};

class CPKIXExtnCertPolicies
    : public CPKIXExtnPresenceTpl<CPKIXExtnCertPolicies, 137, VQA_CertificatePolicies_> {
public:
    explicit CPKIXExtnCertPolicies(CVQOut* traceOut) : CPKIXExtnPresenceTpl(traceOut) {}
};

class CPKIXExtnPolicyConstraints
    : public CPKIXExtnPresenceTpl<CPKIXExtnPolicyConstraints, 159, VQA_PolicyConstraints> {
public:
    explicit CPKIXExtnPolicyConstraints(CVQOut* traceOut) : CPKIXExtnPresenceTpl(traceOut) {}
};

class CPKIXExtnPolicyMappings
    : public CPKIXExtnPresenceTpl<CPKIXExtnPolicyMappings, 146, VQA_PolicyMappings_> {
public:
    explicit CPKIXExtnPolicyMappings(CVQOut* traceOut) : CPKIXExtnPresenceTpl(traceOut) {}
};

class CPKIXExtnInhibitAnyPolicy
    : public CPKIXExtnPresenceTpl<CPKIXExtnInhibitAnyPolicy, 167, unsigned int> {
public:
    explicit CPKIXExtnInhibitAnyPolicy(CVQOut* traceOut) : CPKIXExtnPresenceTpl(traceOut) {}
};

class CPKIXExtnIssuingDistPoint
    : public CVQASNTpl<CPKIXExtnIssuingDistPoint, 173, VQA_IssuingDistributionPoint> {
public:
    int32_t indirectCRL = 0;
    explicit CPKIXExtnIssuingDistPoint(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

// CRL entry reason codes: 650 plus the CRLReason value.
enum : int32_t {
    kCrlReasonUnspecified = 650,
    kCrlReasonKeyCompromise = 651,
    kCrlReasonCaCompromise = 652,
    kCrlReasonAffiliationChanged = 653,
    kCrlReasonSuperseded = 654,
    kCrlReasonCessationOfOperation = 655,
    kCrlReasonCertificateHold = 656,
    kCrlReasonRemoveFromCrl = 658,
    kCrlReasonPrivilegeWithdrawn = 659,
    kCrlReasonAaCompromise = 660,
};

class CPKIXExtnCRLReason : public CVQASNTpl<CPKIXExtnCRLReason, 175, VQA_CRLReason> {
public:
    int32_t reason = kCrlReasonUnspecified;
    explicit CPKIXExtnCRLReason(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

class CPKIXExtnCertIssuer : public CVQASNTpl<CPKIXExtnCertIssuer, 176, VQA_GeneralNames_> {
public:
    ByteBuffer issuer = {nullptr, 0}; // DER of the first GeneralName's directoryName
    explicit CPKIXExtnCertIssuer(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    ~CPKIXExtnCertIssuer() override { FreeByteBufferData(&issuer); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

// Whether a GeneralNames value (a subject or issuer alternative name) holds one
// name or more and every name decodes whole: an otherName as its type and one
// value of that type's X.690 form, a directoryName as a Name whose attribute
// values are character strings of characters that exist (or a BIT STRING), an
// ediPartyName as its DirectoryStrings, a registeredID as an OID of proper
// subidentifiers; an x400Address only as one constructed value, its contents
// being its owner's to read. S_OK when they do, a failure status otherwise.
HRESULT DecodeGeneralNamesWhole(AsnContext* ctx, const uint8_t* data, uint32_t length);
