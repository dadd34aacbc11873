// The X.509 certificate (RFC 5280) as members of the PDU family: the signed
// certificate and its TBS part, and the structures certificates share with
// CRLs: names, algorithm identifiers and extension lists. Names keep each
// attribute as the typed value object its OID names in the registry (or a
// CVQUnknownOpenType); extensions likewise. Decoded versions are held one
// higher than encoded; INTEGERs are kept as their content octets.
#pragma once

#include <vector>

#include "asn1/pkcspdus.h"
#include "asn1/vqpdu.h"

struct VQA_Name;
struct VQA_AttributeTypeAndValue;
struct VQA_Extensions_;
struct VQA_Extension;
struct VQA_Certificate;
struct VQA_TBSCertificate;
struct VQA_Validity;
struct VQA_SubjectPublicKeyInfo;
struct AsnBits;
struct AsnOctets;
struct AsnListNode;

// One RelativeDistinguishedName: its attribute values in order.
class CPKIXRdn : public CVQASNTpl<CPKIXRdn, 71, AsnListNode*> {
public:
    std::vector<iVQPdu*> values; // owned
    explicit CPKIXRdn(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    ~CPKIXRdn() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    // Each value as an AttributeTypeAndValue of its OID and its own encoding.
    HRESULT FillValue(AsnContext* ctx, void* value) override;
    void ReleaseValue(AsnContext* ctx, void* value) override;
    void Reset() override;
};

class CPKIXName : public CVQASNTpl<CPKIXName, 68, VQA_Name> {
public:
    std::vector<CPKIXRdn*> rdns; // owned
    explicit CPKIXName(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    ~CPKIXName() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    HRESULT FillValue(AsnContext* ctx, void* value) override;
    void ReleaseValue(AsnContext* ctx, void* value) override;
    void Reset() override;
};

class CPKIXAlgorithmIdentifier
    : public CVQASNTpl<CPKIXAlgorithmIdentifier, 87, VQA_PKCS_1_AlgorithmIdentifier> {
public:
    OidValue algorithm = {nullptr, 0, nullptr};
    int32_t algorithmNumber = 0;
    int32_t parametersType = kParamsNone;
    ByteBuffer rawParameters = {nullptr, 0};
    iVQPdu* parameterObject = nullptr; // owned; the PBE parameters for kParamsPbe
    explicit CPKIXAlgorithmIdentifier(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    ~CPKIXAlgorithmIdentifier() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    HRESULT FillValue(AsnContext* ctx, void* value) override;
    void ReleaseValue(AsnContext* ctx, void* value) override;
    void Reset() override;
};

class CPKIXExtension : public CVQASNTpl<CPKIXExtension, 82, VQA_Extension> {
public:
    OidValue extnID = {nullptr, 0, nullptr};
    int32_t critical = 0;
    int32_t valueAppType = 0; // the registry row's; 0 without a row
    iVQPdu* value = nullptr;  // owned; null for an empty element
    explicit CPKIXExtension(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    ~CPKIXExtension() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* decoded) override;
    void Reset() override;
};

class CPKIXExtensions : public CVQASNTpl<CPKIXExtensions, 81, VQA_Extensions_> {
public:
    std::vector<CPKIXExtension*> extensions; // owned
    explicit CPKIXExtensions(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    ~CPKIXExtensions() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

class CPKIXSerialNo : public CVQASNTpl<CPKIXSerialNo, 76, AsnOctets> {
public:
    ByteBuffer value = {nullptr, 0}; // two's complement, most significant byte first
    explicit CPKIXSerialNo(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    ~CPKIXSerialNo() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* decoded) override;
    HRESULT FillValue(AsnContext* ctx, void* decoded) override;
    void Reset() override;
};

class CPKIXValidity : public CVQASNTpl<CPKIXValidity, 77, VQA_Validity> {
public:
    TimeValue notBefore;
    TimeValue notAfter;
    int32_t useUtcTime = 1; // how FillValue writes both times
    explicit CPKIXValidity(CVQOut* traceOut);
    ~CPKIXValidity() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    HRESULT FillValue(AsnContext* ctx, void* value) override;
    void Reset() override;
};

class CPKIXUniqueId : public CVQASNTpl<CPKIXUniqueId, 79, AsnBits> {
public:
    ByteBuffer bytes = {nullptr, 0};
    uint32_t bitCount = 0;
    explicit CPKIXUniqueId(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    ~CPKIXUniqueId() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    HRESULT FillValue(AsnContext* ctx, void* value) override;
    void Reset() override;
};

class CPKIXPublicKeyInfo : public CVQASNTpl<CPKIXPublicKeyInfo, 80, VQA_SubjectPublicKeyInfo> {
public:
    CPKIXAlgorithmIdentifier algorithm;
    int32_t isRsa = 0;
    CP1RSAPublicKey rsaKey;           // when isRsa is 1
    ByteBuffer rawKey = {nullptr, 0}; // the subjectPublicKey bytes otherwise
    explicit CPKIXPublicKeyInfo(CVQOut* traceOut)
        : CVQASNTpl(traceOut), algorithm(traceOut), rsaKey(traceOut) {}
    ~CPKIXPublicKeyInfo() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    HRESULT FillValue(AsnContext* ctx, void* value) override;
    void ReleaseValue(AsnContext* ctx, void* value) override;
    void Reset() override;
};

class CPKIXCertificate : public CVQASNTpl<CPKIXCertificate, 74, VQA_TBSCertificate> {
public:
    CPKIXAlgorithmIdentifier signature;
    int32_t version = 0; // 1 to 3; 0 while empty
    CPKIXSerialNo serialNumber;
    CPKIXName issuer;
    CPKIXValidity validity;
    CPKIXName subject;
    CPKIXPublicKeyInfo subjectPublicKeyInfo;
    int32_t hasSubjectUniqueID = 0;
    CPKIXUniqueId subjectUniqueID;
    int32_t hasIssuerUniqueID = 0;
    CPKIXUniqueId issuerUniqueID;
    CPKIXExtensions extensions;                // empty when the field is absent
    ByteBuffer subjectEncoding = {nullptr, 0}; // the subject's DER as it stood in the input
    ByteBuffer issuerEncoding = {nullptr, 0};
    explicit CPKIXCertificate(CVQOut* traceOut);
    ~CPKIXCertificate() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    // Writes the TBS without extensions.
    HRESULT FillValue(AsnContext* ctx, void* value) override;
    void ReleaseValue(AsnContext* ctx, void* value) override;
    void Reset() override;
};

class CPKIXSignedCertificate : public CVQASNTpl<CPKIXSignedCertificate, 73, VQA_Certificate> {
public:
    CPKIXCertificate tbsCertificate;
    CPKIXAlgorithmIdentifier signatureAlgorithm;
    ByteBuffer signature = {nullptr, 0};
    ByteBuffer signedPart = {nullptr, 0}; // the TBS's DER as it stood in the input
    explicit CPKIXSignedCertificate(CVQOut* traceOut)
        : CVQASNTpl(traceOut), tbsCertificate(traceOut), signatureAlgorithm(traceOut) {}
    ~CPKIXSignedCertificate() override;
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    HRESULT FillValue(AsnContext* ctx, void* value) override;
    void ReleaseValue(AsnContext* ctx, void* value) override;
    void Reset() override; // signedPart stays until the next load
};
