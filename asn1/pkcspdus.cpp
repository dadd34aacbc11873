// LoadValue, FillValue and Reset of the PKCS#1, PKCS#5 and PKCS#8 classes.
#include "asn1/pkcspdus.h"

#include <cstdlib>
#include <cstring>

#include "asn1/internal/pdutypes.h"
#include "asn1/pduregistry.h"
#include "asn1/typenames.h"

// explicit_bzero zeroes the bytes in a way the compiler may not remove as a dead store, and
// ClearByteBuffer then releases the buffer. A buffer with no data is only cleared.
void WipeByteBuffer(ByteBuffer* buffer) {
    if (buffer->data)
        explicit_bzero(buffer->data, static_cast<size_t>(buffer->length));
    ClearByteBuffer(buffer);
}

namespace {

HRESULT CopyOctets(ByteBuffer* buffer, const AsnOctets& octets) {
    return SetByteBuffer(buffer, octets.value, octets.length);
}

// By reference: the runtime value points at the member's own bytes.
void PointOctets(AsnOctets* octets, const ByteBuffer& buffer) {
    // The length is narrowed to 32 bits. The runtime value stays valid only while the member's
    // buffer is neither cleared nor replaced.
    octets->length = static_cast<uint32_t>(buffer.length);
    octets->value = buffer.data;
}

} // namespace

// ---- RSAPublicKey ----

HRESULT CP1RSAPublicKey::LoadValue(AsnContext*, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_PKCS_1_RSAPublicKey* v = static_cast<const VQA_PKCS_1_RSAPublicKey*>(value);
    HRESULT hr = CopyOctets(&modulus, v->modulus);
    if (SUCCEEDED(hr))
        hr = CopyOctets(&publicExponent, v->publicExponent);
    if (FAILED(hr))
        Reset();
    return hr;
}

HRESULT CP1RSAPublicKey::FillValue(AsnContext*, void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    if (!value)
        return E_INVALIDARG;
    VQA_PKCS_1_RSAPublicKey* v = static_cast<VQA_PKCS_1_RSAPublicKey*>(value);
    // Zeroing first leaves every other field of the runtime value, its mask included, empty.
    memset(v, 0, sizeof(*v));
    PointOctets(&v->modulus, modulus);
    PointOctets(&v->publicExponent, publicExponent);
    return S_OK;
}

void CP1RSAPublicKey::Reset() {
    ClearByteBuffer(&modulus);
    ClearByteBuffer(&publicExponent);
}

// ---- RSAPrivateKey ----

HRESULT CP1RSAPrivateKey::LoadValue(AsnContext*, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_RSAPrivateKey* v = static_cast<const VQA_RSAPrivateKey*>(value);
    // Bit 1 is recorded, but otherPrimeInfos itself is not copied.
    hasOtherPrimeInfos = (v->mask & 1) ? 1 : 0;
    version = v->version + 1;
    // Pairs each member with its runtime field, so the eight components are copied in one loop in
    // this order.
    const struct {
        ByteBuffer* member;
        const AsnOctets* octets;
    } parts[] = {
        {&modulus, &v->modulus},
        {&publicExponent, &v->publicExponent},
        {&privateExponent, &v->privateExponent},
        {&prime1, &v->prime1},
        {&prime2, &v->prime2},
        {&exponent1, &v->exponent1},
        {&exponent2, &v->exponent2},
        {&coefficient, &v->coefficient},
    };
    for (const auto& part : parts) {
        HRESULT hr = CopyOctets(part.member, *part.octets);
        // A failed copy resets the key, which wipes every component already copied.
        if (FAILED(hr)) {
            Reset();
            return hr;
        }
    }
    return S_OK;
}

HRESULT CP1RSAPrivateKey::FillValue(AsnContext*, void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    if (!value)
        return E_INVALIDARG;
    VQA_RSAPrivateKey* v = static_cast<VQA_RSAPrivateKey*>(value);
    memset(v, 0, sizeof(*v));
    // A key never loaded (version 0) is written as a two-prime key.
    v->version = version > 0 ? version - 1 : 0;
    PointOctets(&v->modulus, modulus);
    PointOctets(&v->publicExponent, publicExponent);
    PointOctets(&v->privateExponent, privateExponent);
    PointOctets(&v->prime1, prime1);
    PointOctets(&v->prime2, prime2);
    PointOctets(&v->exponent1, exponent1);
    PointOctets(&v->exponent2, exponent2);
    PointOctets(&v->coefficient, coefficient);
    return S_OK;
}

void CP1RSAPrivateKey::Reset() {
    version = 0;
    hasOtherPrimeInfos = 0;
    // Every component is wiped, the public ones too, before its buffer is released.
    WipeByteBuffer(&modulus);
    WipeByteBuffer(&publicExponent);
    WipeByteBuffer(&privateExponent);
    WipeByteBuffer(&prime1);
    WipeByteBuffer(&prime2);
    WipeByteBuffer(&exponent1);
    WipeByteBuffer(&exponent2);
    WipeByteBuffer(&coefficient);
}

// ---- PBEParameter ----

HRESULT CP5PbeParameters::LoadValue(AsnContext*, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_PBEParameter* v = static_cast<const VQA_PBEParameter*>(value);
    iterationCount = v->iterationCount;
    HRESULT hr = CopyOctets(&salt, v->salt);
    if (FAILED(hr))
        Reset();
    return hr;
}

void CP5PbeParameters::Reset() {
    iterationCount = 0;
    ClearByteBuffer(&salt);
}

// ---- AlgorithmIdentifier ----

namespace {

// Holds an encoded OID of up to 10 bytes and the algorithm number it maps to; length tells how
// many of the bytes count.
struct KnownAlgorithm {
    uint8_t length;
    uint8_t bytes[10];
    int32_t number;
};

// In the order the identifiers are compared.
const KnownAlgorithm kKnownAlgorithms[] = {
    {5, {0x2B, 0x0E, 0x03, 0x02, 0x1A}, kAlgSha1},
    {10, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x01}, kAlgPbeSha1Rc4_128},
    {10, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x02}, kAlgPbeSha1Rc4_40},
    {10, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x03}, kAlgPbeSha1Des3Cbc},
    {10, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x04}, kAlgPbeSha1Des2Cbc},
    {10, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x05}, kAlgPbeSha1Rc2_128Cbc},
    {10, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x06}, kAlgPbeSha1Rc2_40Cbc},
    {9, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}, kAlgRsa},
    {9, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x02}, kAlgRsaMd2},
    {9, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04}, kAlgRsaMd5},
    {9, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05}, kAlgRsaSha1},
};

// A linear search that needs an exact length and byte match; an unlisted OID gives 0, which the
// caller treats as an unknown algorithm.
int32_t AlgorithmNumberOf(const AsnEncodedOid& oid) {
    for (const KnownAlgorithm& known : kKnownAlgorithms)
        if (oid.length == known.length && memcmp(oid.value, known.bytes, known.length) == 0)
            return known.number;
    return 0;
}

} // namespace

HRESULT LoadAlgorithmIdentifierValue(CVQAsnPduBase* self, AsnContext* ctx, const void* value,
                                     OidValue* algorithm, int32_t* algorithmNumber,
                                     int32_t* parametersType, ByteBuffer* rawParameters,
                                     iVQPdu** parameterObject) {
    const VQA_PKCS_1_AlgorithmIdentifier* v =
        static_cast<const VQA_PKCS_1_AlgorithmIdentifier*>(value);
    HRESULT hr = SetOidValueFromEncodedOid(algorithm, ctx, &v->algorithm);
    if (FAILED(hr))
        return hr;
    *algorithmNumber = AlgorithmNumberOf(v->algorithm);
    // Bit 1 is the parameters bit of the AlgorithmIdentifier's mask.
    const bool present = (v->mask & 1) != 0;
    const AsnOpenType& params = v->parameters;
    // keepRaw marks the parameters as kParamsOther and keeps their encoding; any copy failure is
    // reported as E_OUTOFMEMORY.
    auto keepRaw = [&]() -> HRESULT {
        *parametersType = kParamsOther;
        HRESULT copied = SetByteBuffer(rawParameters, params.encoded, params.length);
        return FAILED(copied) ? E_OUTOFMEMORY : S_OK;
    };
    // Traces get an empty string when the OID has no dotted form.
    const WCHAR* dotted = algorithm->dotted ? algorithm->dotted : L"";
    // The range test treats every number from kAlgPbeSha1Rc4_128 to kAlgPbeSha1Rc2_40Cbc as a PBE
    // algorithm, so it relies on those six numbers being contiguous.
    if (*algorithmNumber >= kAlgPbeSha1Rc4_128 && *algorithmNumber <= kAlgPbeSha1Rc2_40Cbc) {
        // Missing PBE parameters are traced but are not an error: the identifier loads with
        // kParamsNone.
        if (!present) {
            self->Trace(L"Missing algorithm parameters for algo %hs [%ls]",
                        AlgorithmName(*algorithmNumber), dotted);
            *parametersType = kParamsNone;
            return S_OK;
        }
        *parametersType = kParamsPbe;
        // If the decode fails, the created object stays in parameterObject, and the Reset in
        // CP1AlgorithmIdentifier::LoadValue deletes it. Any success code is returned as S_OK.
        hr = CreatePduByAppType(ctx, kParamsPbe, self->out, parameterObject);
        if (SUCCEEDED(hr))
            hr = (*parameterObject)
                     ->DecodeBytes(ctx, params.encoded, static_cast<uint32_t>(params.length), 1);
        return FAILED(hr) ? hr : S_OK;
    }
    *parametersType = kParamsNone;
    if (!present)
        return S_OK;
    // An unlisted algorithm keeps whatever parameters it has in raw form.
    if (*algorithmNumber == 0)
        return keepRaw();
    // SHA-1 and the RSA algorithms take no parameters or NULL.
    CP1AlgNullParameters nullParameters(self->out);
    hr = nullParameters.DecodeBytes(ctx, params.encoded, static_cast<uint32_t>(params.length), 1);
    if (SUCCEEDED(hr))
        return S_OK;
    // Parameters on a listed non-PBE algorithm that are not NULL are traced and kept raw, and the
    // load still succeeds.
    self->Trace(L"Unexpected parameters for algo %hs [%ls]", AlgorithmName(*algorithmNumber),
                dotted);
    return keepRaw();
}

HRESULT CP1AlgorithmIdentifier::LoadValue(AsnContext* ctx, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    // On any failure the whole identifier is reset, which also frees a partly made parameter
    // object.
    HRESULT hr = LoadAlgorithmIdentifierValue(this, ctx, value, &algorithm, &algorithmNumber,
                                              &parametersType, &rawParameters, &parameterObject);
    if (FAILED(hr))
        Reset();
    return hr;
}

void CP1AlgorithmIdentifier::Reset() {
    ClearOidValue(&algorithm);
    algorithmNumber = 0;
    parametersType = kParamsNone;
    ClearByteBuffer(&rawParameters);
    delete parameterObject;
    parameterObject = nullptr;
}

// ---- PrivateKeyInfo ----

HRESULT CP8PrivateKeyInfo::LoadValue(AsnContext* ctx, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_PrivateKeyInfo* v = static_cast<const VQA_PrivateKeyInfo*>(value);
    hasAttributes = (v->mask & 1) ? 1 : 0;
    version = v->version + 1;
    AsnOpenType algorithmField = v->privateKeyAlgorithm;
    HRESULT hr = privateKeyAlgorithm.DecodeOpenType(ctx, &algorithmField, 1);
    if (SUCCEEDED(hr)) {
        // Only an RSA key's octets are decoded further, as an RSAPrivateKey; any other algorithm's
        // key is copied as raw octets into privateKey.
        if (privateKeyAlgorithm.algorithmNumber == kAlgRsa) {
            AsnOpenType keyRecord = {kPduRsaPrivateKey, v->privateKey.length, v->privateKey.value,
                                     nullptr};
            hr = rsaPrivateKey.DecodeOpenType(ctx, &keyRecord, 1);
            // hasRsaPrivateKey tells which of rsaPrivateKey and privateKey holds the key.
            if (SUCCEEDED(hr))
                hasRsaPrivateKey = 1;
        } else {
            hr = CopyOctets(&privateKey, v->privateKey);
        }
    }
    if (FAILED(hr)) {
        Reset();
        return hr;
    }
    return S_OK;
}

void CP8PrivateKeyInfo::Reset() {
    version = 0;
    privateKeyAlgorithm.Reset();
    hasAttributes = 0;
    hasRsaPrivateKey = 0;
    rsaPrivateKey.Reset();
    // The raw key is wiped, and the Reset of rsaPrivateKey above wipes that key's components.
    WipeByteBuffer(&privateKey);
}

// ---- EncryptedPrivateKeyInfo ----

HRESULT CP8EncryptedPrivateKeyInfo::LoadValue(AsnContext* ctx, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_EncryptedPrivateKeyInfo* v = static_cast<const VQA_EncryptedPrivateKeyInfo*>(value);
    // encryptedData is copied before the algorithm is decoded. privateKeyInfo and
    // hasPrivateKeyInfo are never set here and stay as Reset left them.
    HRESULT hr = CopyOctets(&encryptedData, v->encryptedData);
    if (SUCCEEDED(hr)) {
        AsnOpenType algorithmField = v->encryptionAlgorithm;
        hr = encryptionAlgorithm.DecodeOpenType(ctx, &algorithmField, 1);
    }
    if (FAILED(hr)) {
        Reset();
        return hr;
    }
    return S_OK;
}

void CP8EncryptedPrivateKeyInfo::Reset() {
    ClearByteBuffer(&encryptedData);
    encryptionAlgorithm.Reset();
    hasPrivateKeyInfo = 0;
    privateKeyInfo.Reset();
}
