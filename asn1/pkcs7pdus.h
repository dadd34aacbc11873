// The PKCS#7 structures (RFC 2315) that the system reads, as members of the
// PDU family: the ContentInfo envelope, the data, signedData and
// encryptedData contents, the EncryptedContentInfo and the DigestInfo. All
// are decoded only. Components no reader needs are accepted and dropped.
#pragma once

#include "asn1/pkcspdus.h"

struct VQA_PKCS_7_ContentInfo;
struct VQA_Data;
struct VQA_SignedData;
struct VQA_PKCS_7_DigestInfo;
struct VQA_PKCS_7_EncryptedContentInfo;
struct VQA_PKCS_7_EncryptedData;

// Application types of the content types.
enum : int32_t {
    kContentData = 300,
    kContentSignedData = 301,
    kContentEncryptedData = 305,
};

class CP7ContentInfo : public CVQASNTpl<CP7ContentInfo, 209, VQA_PKCS_7_ContentInfo> {
public:
    int32_t hasContent = 0;
    int32_t contentLoaded = 0;
    ByteBuffer contentEncoding = {nullptr, 0}; // the value inside [0]
    OidValue contentTypeOid = {nullptr, 0, nullptr};
    int32_t contentType = 0;   // application type of the row, 0 without one
    iVQPdu* content = nullptr; // owned
    explicit CP7ContentInfo(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    ~CP7ContentInfo() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

class CP7Data : public CVQASNTpl<CP7Data, 211, VQA_Data> {
public:
    ByteBuffer data = {nullptr, 0};
    int32_t innerLoaded = 0;  // set by the tree's owner once inner holds data decoded
    int32_t innerAppType = 0; // application type of the row that made inner
    iVQPdu* inner = nullptr;  // owned; never set by LoadValue
    explicit CP7Data(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    ~CP7Data() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

class CP7SignedData : public CVQASNTpl<CP7SignedData, 212, VQA_SignedData> {
public:
    int32_t version = 0;
    CP7ContentInfo contentInfo;
    ByteBuffer* certificates = nullptr; // array of certificateCount encodings, in order
    uint32_t certificateCount = 0;
    int32_t certificatesForm = 0; // 0: the [0] set, 1: the [2] set of plain certificates
    explicit CP7SignedData(CVQOut* traceOut) : CVQASNTpl(traceOut), contentInfo(traceOut) {}
    ~CP7SignedData() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

class CP7DigestInfo : public CVQASNTpl<CP7DigestInfo, 217, VQA_PKCS_7_DigestInfo> {
public:
    CP1AlgorithmIdentifier digestAlgorithm;
    ByteBuffer digest = {nullptr, 0};
    explicit CP7DigestInfo(CVQOut* traceOut) : CVQASNTpl(traceOut), digestAlgorithm(traceOut) {}
    ~CP7DigestInfo() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

class CP7EncryptedContentInfo
    : public CVQASNTpl<CP7EncryptedContentInfo, 221, VQA_PKCS_7_EncryptedContentInfo> {
public:
    int32_t hasEncryptedContent = 0;
    ByteBuffer encryptedContent = {nullptr, 0};
    CP1AlgorithmIdentifier contentEncryptionAlgorithm;
    // The decryption, filled by the tree's owner; LoadValue never sets them.
    int32_t decrypted = 0;
    ByteBuffer plainContent = {nullptr, 0}; // wiped when emptied
    int32_t innerAppType = 0;
    iVQPdu* inner = nullptr; // owned
    explicit CP7EncryptedContentInfo(CVQOut* traceOut)
        : CVQASNTpl(traceOut), contentEncryptionAlgorithm(traceOut) {}
    ~CP7EncryptedContentInfo() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

class CP7EncryptedData : public CVQASNTpl<CP7EncryptedData, 227, VQA_PKCS_7_EncryptedData> {
public:
    int32_t version = 0;
    CP7EncryptedContentInfo encryptedContentInfo;
    explicit CP7EncryptedData(CVQOut* traceOut)
        : CVQASNTpl(traceOut), encryptedContentInfo(traceOut) {}
    ~CP7EncryptedData() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};
