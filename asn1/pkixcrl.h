// The X.509 certificate revocation list (RFC 5280) as members of the PDU
// family: the signed list, its TBS part and the revoked-certificate entries.
// Decoded only: FillValue writes nothing. A load either completes or leaves
// the object empty.
#pragma once

#include <vector>

#include "asn1/pkixcert.h"
#include "asn1/vqpdu.h"

struct VQA_CertificateList;
struct VQA_TBSCertList;
struct VQA_RevokedCertificate;

class CPKIXRevokedCertificate
    : public CVQASNTpl<CPKIXRevokedCertificate, 86, VQA_RevokedCertificate> {
public:
    ByteBuffer userCertificate = {nullptr, 0}; // serial content octets as encoded
    TimeValue revocationDate;
    CPKIXExtensions crlEntryExtensions;
    explicit CPKIXRevokedCertificate(CVQOut* traceOut);
    ~CPKIXRevokedCertificate() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

class CPKIXTbsCertList : public CVQASNTpl<CPKIXTbsCertList, 84, VQA_TBSCertList> {
public:
    int32_t version = 0; // 1 without the field, else encoded + 1
    CPKIXAlgorithmIdentifier signature;
    CPKIXName issuer;
    TimeValue thisUpdate;
    TimeValue nextUpdate;                                      // all zero when absent
    std::vector<CPKIXRevokedCertificate*> revokedCertificates; // owned, encoding order
    CPKIXExtensions crlExtensions;
    ByteBuffer issuerEncoding = {nullptr, 0}; // the issuer's DER as it stood in the input
    explicit CPKIXTbsCertList(CVQOut* traceOut);
    ~CPKIXTbsCertList() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

class CPKIXCertificateList : public CVQASNTpl<CPKIXCertificateList, 83, VQA_CertificateList> {
public:
    CPKIXAlgorithmIdentifier signatureAlgorithm;
    ByteBuffer signature = {nullptr, 0};
    CPKIXTbsCertList tbsCertList;
    ByteBuffer signedPart = {nullptr, 0}; // the TBS's DER as it stood in the input
    explicit CPKIXCertificateList(CVQOut* traceOut)
        : CVQASNTpl(traceOut), signatureAlgorithm(traceOut), tbsCertList(traceOut) {}
    ~CPKIXCertificateList() override;
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override; // signedPart stays until the next load
};
