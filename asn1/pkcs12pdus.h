// The PKCS#12 structures (RFC 7292) and the bag attributes the system reads
// (PKCS#9 friendlyName and localKeyId, RFC 2985, and the Microsoft CSP name),
// as members of the PDU family. All are decoded only: the system reads
// PKCS#12 files and never builds one. A bag or attribute that fails to decode
// is dropped with a trace (and counted); its parent still loads.
#pragma once

#include "asn1/pkcs7pdus.h"
#include "asn1/stringpdus.h"

struct VQA_PFX;
struct VQA_AuthenticatedSafe_;
struct VQA_SafeContents_;
struct VQA_SafeBag;
struct VQA_CertBag;
struct VQA_PKCS12Attribute;
struct VQA__char3;

// Application types of bags, attributes and certificate types.
enum : int32_t {
    kBagShroudedKey = 401,
    kBagCert = 402,
    kAttrFriendlyName = 517,
    kAttrLocalKeyId = 518,
    kAttrMicrosoftCsp = 519,
    kCertTypeX509 = 700,
    kCertTypeSdsi = 701,
};

// An ordered list of owned PDU objects.
template <class T> struct PduList {
    T** items = nullptr;
    uint32_t count = 0;
    HRESULT Append(T* item);
    void Clear();
};

class CP12Attribute : public CVQASNTpl<CP12Attribute, 252, VQA_PKCS12Attribute> {
public:
    int32_t loaded = 0;
    PduList<iVQPdu> values; // one per element of attrValues
    int32_t attrType = 0;
    OidValue attrIdOid = {nullptr, 0, nullptr};
    explicit CP12Attribute(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    ~CP12Attribute() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

class CP12CertBag : public CVQASNTpl<CP12CertBag, 249, VQA_CertBag> {
public:
    OidValue certIdOid = {nullptr, 0, nullptr};
    int32_t certType = 0;
    CX509Binary x509Certificate;         // the certificate's DER, type 700 only
    ByteBuffer certValue = {nullptr, 0}; // certValue's encoding for other types
    explicit CP12CertBag(CVQOut* traceOut) : CVQASNTpl(traceOut), x509Certificate(traceOut) {}
    ~CP12CertBag() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

class CP12SafeBag : public CVQASNTpl<CP12SafeBag, 246, VQA_SafeBag> {
public:
    int32_t hasAttributes = 0;
    OidValue bagIdOid = {nullptr, 0, nullptr};
    int32_t bagType = 0;        // 401, 402, or 0 for a bag type without a row
    iVQPdu* bagValue = nullptr; // owned
    PduList<CP12Attribute> attributes;
    explicit CP12SafeBag(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    ~CP12SafeBag() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

class CP12SafeContents : public CVQASNTpl<CP12SafeContents, 245, VQA_SafeContents_> {
public:
    PduList<CP12SafeBag> safeBags;
    uint32_t droppedBags = 0; // bags that failed to decode and are missing from safeBags
    explicit CP12SafeContents(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    ~CP12SafeContents() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

class CP12AuthenticatedSafe : public CVQASNTpl<CP12AuthenticatedSafe, 244, VQA_AuthenticatedSafe_> {
public:
    PduList<CP7ContentInfo> contentInfos;
    uint32_t droppedInfos = 0; // ContentInfos that failed to decode, missing from contentInfos
    explicit CP12AuthenticatedSafe(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    ~CP12AuthenticatedSafe() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

class CP12Pfx : public CVQASNTpl<CP12Pfx, 242, VQA_PFX> {
public:
    int32_t version = 0;
    int32_t hasMacData = 0;
    int32_t hasIterations = 0;
    int32_t iterations = 1; // 1 when absent (the ASN.1 default)
    ByteBuffer macSalt = {nullptr, 0};
    CP7DigestInfo mac;
    CP7ContentInfo authSafe;
    explicit CP12Pfx(CVQOut* traceOut) : CVQASNTpl(traceOut), mac(traceOut), authSafe(traceOut) {}
    ~CP12Pfx() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

class CP9FriendlyName : public CBaseStringPDUTpl<CP9FriendlyName, 412, VQA__char3, kStringKindBmp> {
public:
    explicit CP9FriendlyName(CVQOut* traceOut) : CBaseStringPDUTpl(traceOut) {}
};

class CP9MicrosoftCSP : public CBaseStringPDUTpl<CP9MicrosoftCSP, 412, VQA__char3, kStringKindBmp> {
public:
    explicit CP9MicrosoftCSP(CVQOut* traceOut) : CBaseStringPDUTpl(traceOut) {}
};
