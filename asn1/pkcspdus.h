// The key and algorithm structures of PKCS#1, PKCS#5 and PKCS#8 as members of
// the PDU family: RSA public and private keys, the AlgorithmIdentifier with
// its NULL or password-based-encryption parameters, and the plain and
// encrypted PrivateKeyInfo. INTEGER members hold the content octets exactly
// as encoded; decoded versions are held one higher than encoded. Objects that
// hold private key material wipe it before they free it.
#pragma once

#include "asn1/vqpdu.h"

struct VQA_PKCS_1_RSAPublicKey;
struct VQA_RSAPrivateKey;
struct VQA_PKCS_1_AlgorithmIdentifier;
struct VQA_PBEParameter;
struct VQA_PrivateKeyInfo;
struct VQA_EncryptedPrivateKeyInfo;

// Algorithm numbers of the AlgorithmIdentifier; parameter kinds.
enum : int32_t {
    kAlgSha1 = 100,
    kAlgPbeSha1Rc4_128 = 101,
    kAlgPbeSha1Rc4_40 = 102,
    kAlgPbeSha1Des3Cbc = 103,
    kAlgPbeSha1Des2Cbc = 104,
    kAlgPbeSha1Rc2_128Cbc = 105,
    kAlgPbeSha1Rc2_40Cbc = 106,
    kAlgRsa = 107,
    kAlgRsaMd2 = 108,
    kAlgRsaMd5 = 109,
    kAlgRsaSha1 = 110,
    kParamsNone = 200, // no parameters, or NULL
    kParamsPbe = 201,  // PBE parameters in parameterObject
    kParamsOther = 0,  // present but not of the expected type: rawParameters
};

class CP1RSAPublicKey : public CVQASNTpl<CP1RSAPublicKey, 184, VQA_PKCS_1_RSAPublicKey> {
public:
    ByteBuffer modulus = {nullptr, 0};
    ByteBuffer publicExponent = {nullptr, 0};
    explicit CP1RSAPublicKey(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    ~CP1RSAPublicKey() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    HRESULT FillValue(AsnContext* ctx, void* value) override; // by reference to the members
    void ReleaseValue(AsnContext*, void*) override {}
    void Reset() override;
};

class CP1RSAPrivateKey : public CVQASNTpl<CP1RSAPrivateKey, 185, VQA_RSAPrivateKey> {
public:
    int32_t version = 0; // encoded version plus one; 0 when empty
    ByteBuffer modulus = {nullptr, 0};
    ByteBuffer publicExponent = {nullptr, 0};
    ByteBuffer privateExponent = {nullptr, 0};
    ByteBuffer prime1 = {nullptr, 0};
    ByteBuffer prime2 = {nullptr, 0};
    ByteBuffer exponent1 = {nullptr, 0};
    ByteBuffer exponent2 = {nullptr, 0};
    ByteBuffer coefficient = {nullptr, 0};
    int32_t hasOtherPrimeInfos = 0;
    explicit CP1RSAPrivateKey(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    ~CP1RSAPrivateKey() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    HRESULT FillValue(AsnContext* ctx, void* value) override; // by reference to the members
    void ReleaseValue(AsnContext*, void*) override {}
    void Reset() override; // wipes the key material
};

class CP1AlgNullParameters : public CVQASNTpl<CP1AlgNullParameters, 180, char> {
public:
    explicit CP1AlgNullParameters(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    HRESULT LoadValue(AsnContext*, const void*) override {
        Reset();
        return S_OK;
    }
    void Reset() override {}
};

class CP5PbeParameters : public CVQASNTpl<CP5PbeParameters, 197, VQA_PBEParameter> {
public:
    ByteBuffer salt = {nullptr, 0};
    int32_t iterationCount = 0;
    explicit CP5PbeParameters(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    ~CP5PbeParameters() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

class CP1AlgorithmIdentifier
    : public CVQASNTpl<CP1AlgorithmIdentifier, 399, VQA_PKCS_1_AlgorithmIdentifier> {
public:
    OidValue algorithm = {nullptr, 0, nullptr};
    int32_t algorithmNumber = 0;
    int32_t parametersType = kParamsNone;
    ByteBuffer rawParameters = {nullptr, 0};
    iVQPdu* parameterObject = nullptr; // owned; a CP5PbeParameters for kParamsPbe
    explicit CP1AlgorithmIdentifier(CVQOut* traceOut) : CVQASNTpl(traceOut) {}
    ~CP1AlgorithmIdentifier() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

class CP8PrivateKeyInfo : public CVQASNTpl<CP8PrivateKeyInfo, 228, VQA_PrivateKeyInfo> {
public:
    int32_t version = 0;
    CP1AlgorithmIdentifier privateKeyAlgorithm;
    int32_t hasAttributes = 0;
    int32_t hasRsaPrivateKey = 0;
    CP1RSAPrivateKey rsaPrivateKey;
    ByteBuffer privateKey = {nullptr, 0}; // the octets when the algorithm is not RSA
    explicit CP8PrivateKeyInfo(CVQOut* traceOut)
        : CVQASNTpl(traceOut), privateKeyAlgorithm(traceOut), rsaPrivateKey(traceOut) {}
    ~CP8PrivateKeyInfo() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override; // wipes the key material
};

class CP8EncryptedPrivateKeyInfo
    : public CVQASNTpl<CP8EncryptedPrivateKeyInfo, 232, VQA_EncryptedPrivateKeyInfo> {
public:
    ByteBuffer encryptedData = {nullptr, 0};
    CP1AlgorithmIdentifier encryptionAlgorithm;
    int32_t hasPrivateKeyInfo = 0; // set by the user once privateKeyInfo holds the decryption
    CP8PrivateKeyInfo privateKeyInfo;
    explicit CP8EncryptedPrivateKeyInfo(CVQOut* traceOut)
        : CVQASNTpl(traceOut), encryptionAlgorithm(traceOut), privateKeyInfo(traceOut) {}
    ~CP8EncryptedPrivateKeyInfo() override { Reset(); }
    HRESULT LoadValue(AsnContext* ctx, const void* value) override;
    void Reset() override;
};

// The load shared by the AlgorithmIdentifier classes: the OID, its algorithm
// number and the parameters as the number expects them. The caller resets its
// members when this fails.
HRESULT LoadAlgorithmIdentifierValue(CVQAsnPduBase* self, AsnContext* ctx, const void* value,
                                     OidValue* algorithm, int32_t* algorithmNumber,
                                     int32_t* parametersType, ByteBuffer* rawParameters,
                                     iVQPdu** parameterObject);

// Empties a buffer that held key material, wiping it first.
void WipeByteBuffer(ByteBuffer* buffer);
