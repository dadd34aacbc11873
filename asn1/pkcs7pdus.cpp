// LoadValue and Reset of the PKCS#7 classes.
#include "asn1/pkcs7pdus.h"

#include <cstdlib>
#include <cstring>

#include "asn1/internal/pdutypes.h"
#include "asn1/pduregistry.h"

namespace {

// Copies the runtime octets into an owned buffer through SetByteBuffer.
HRESULT CopyOctets(ByteBuffer* buffer, const AsnOctets& octets) {
    return SetByteBuffer(buffer, octets.value, octets.length);
}

// Clears each of the count buffers, frees the array and zeroes both references, so the caller's
// members read as empty afterwards.
void FreeBufferArray(ByteBuffer*& array, uint32_t& count) {
    for (uint32_t i = 0; i < count; ++i)
        ClearByteBuffer(&array[i]);
    free(array);
    array = nullptr;
    count = 0;
}

} // namespace

// ---- ContentInfo ----

HRESULT CP7ContentInfo::LoadValue(AsnContext* ctx, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_PKCS_7_ContentInfo* v = static_cast<const VQA_PKCS_7_ContentInfo*>(value);
    HRESULT hr = SetOidValueFromEncodedOid(&contentTypeOid, ctx, &v->contentType);
    if (FAILED(hr)) {
        Reset();
        return hr;
    }
    // Bit 1 is the content bit in kContentInfoFields. Without content, only the application type
    // of the OID is recorded and nothing is decoded.
    if (!(v->mask & 1)) {
        contentType = AppTypeOfOid(ctx, &contentTypeOid);
        return S_OK;
    }
    hasContent = 1;
    // The content's encoding is kept before any decoding, so it stays available when no object can
    // be made for it.
    hr = SetByteBuffer(&contentEncoding, v->content.encoded, v->content.length);
    if (FAILED(hr)) {
        Reset();
        return hr;
    }
    iVQPdu* made = nullptr;
    int32_t type = 0;
    hr = CreatePduByOid(ctx, &contentTypeOid, out, &made, &type);
    // E_NOTIMPL from CreatePduByOid means no object exists for this content type. The load then
    // succeeds with hasContent 1, content null and contentType still 0 from Reset.
    if (hr == E_NOTIMPL)
        return S_OK; // the content stays as its encoding
    if (FAILED(hr)) {
        Reset();
        return hr;
    }
    content = made;
    contentType = type;
    // Type number 0 is passed, and the record carries only the content's length and encoding.
    AsnOpenType record = {0, v->content.length, v->content.encoded, nullptr};
    hr = content->DecodeOpenType(ctx, &record, 1);
    if (FAILED(hr)) {
        Reset();
        return hr;
    }
    contentLoaded = 1;
    return S_OK;
}

void CP7ContentInfo::Reset() {
    ClearOidValue(&contentTypeOid);
    ClearByteBuffer(&contentEncoding);
    delete content;
    content = nullptr;
    hasContent = 0;
    contentLoaded = 0;
    contentType = 0;
}

// ---- Data ----

HRESULT CP7Data::LoadValue(AsnContext*, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    // Only the octets are copied; inner, innerLoaded and innerAppType stay zero from Reset.
    HRESULT hr = CopyOctets(&data, *static_cast<const AsnOctets*>(value));
    if (FAILED(hr))
        Reset();
    return hr;
}

void CP7Data::Reset() {
    // The octets may be a SafeContents with shrouded keys: wipe them.
    WipeByteBuffer(&data);
    delete inner;
    inner = nullptr;
    innerLoaded = 0;
    innerAppType = 0;
}

// ---- SignedData ----

HRESULT CP7SignedData::LoadValue(AsnContext* ctx, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_SignedData* v = static_cast<const VQA_SignedData*>(value);
    version = v->version + 1;
    AsnOpenType record = v->contentInfo;
    record.decoded = nullptr;
    HRESULT hr = contentInfo.DecodeOpenType(ctx, &record, 1);
    if (FAILED(hr)) {
        Reset();
        return hr;
    }
    AsnListNode* head = nullptr;
    // Bits 1 and 2 are the certSet and certSequence bits in kSignedDataFields. If both are set,
    // the [0] set is used; with neither, the SignedData loads with no certificates.
    if (v->mask & 1) {
        certificatesForm = 0;
        head = v->certSet;
    } else if (v->mask & 2) {
        certificatesForm = 1;
        head = v->certSequence;
    } else {
        return S_OK;
    }
    for (AsnListNode* node = head; node; node = node->next) {
        const AsnOpenType* element = AsnListValue<AsnOpenType>(node);
        // The array grows by one ByteBuffer per certificate, and each buffer holds that element's
        // full encoding.
        ByteBuffer* grown = static_cast<ByteBuffer*>(
            realloc(certificates, sizeof(ByteBuffer) * (certificateCount + 1)));
        if (!grown) {
            Reset();
            return E_OUTOFMEMORY;
        }
        certificates = grown;
        // The new slot is initialized before the copy and counted only after the copy succeeds, so
        // Reset frees exactly the filled slots.
        InitByteBuffer(&certificates[certificateCount]);
        hr = SetByteBuffer(&certificates[certificateCount], element->encoded, element->length);
        if (FAILED(hr)) {
            Reset();
            return hr;
        }
        ++certificateCount;
    }
    return S_OK;
}

void CP7SignedData::Reset() {
    contentInfo.Reset();
    FreeBufferArray(certificates, certificateCount);
    version = 0;
    certificatesForm = 0;
}

// ---- DigestInfo ----

HRESULT CP7DigestInfo::LoadValue(AsnContext* ctx, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_PKCS_7_DigestInfo* v = static_cast<const VQA_PKCS_7_DigestInfo*>(value);
    // The digest is copied before the algorithm is decoded; a failure in either step resets both.
    HRESULT hr = CopyOctets(&digest, v->digest);
    if (SUCCEEDED(hr)) {
        AsnOpenType record = v->digestAlgorithm;
        record.decoded = nullptr;
        hr = digestAlgorithm.DecodeOpenType(ctx, &record, 1);
    }
    if (FAILED(hr)) {
        Reset();
        return hr;
    }
    return S_OK;
}

void CP7DigestInfo::Reset() {
    digestAlgorithm.Reset();
    ClearByteBuffer(&digest);
}

// ---- EncryptedContentInfo ----

HRESULT CP7EncryptedContentInfo::LoadValue(AsnContext* ctx, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_PKCS_7_EncryptedContentInfo* v =
        static_cast<const VQA_PKCS_7_EncryptedContentInfo*>(value);
    HRESULT hr = S_OK;
    // Bit 1 is the encryptedContent bit in kEncryptedContentInfoFields; when it is absent,
    // hasEncryptedContent and encryptedContent stay empty.
    if (v->mask & 1) {
        hasEncryptedContent = 1;
        hr = CopyOctets(&encryptedContent, v->encryptedContent);
    }
    if (SUCCEEDED(hr)) {
        AsnOpenType record = v->contentEncryptionAlgorithm;
        record.decoded = nullptr;
        hr = contentEncryptionAlgorithm.DecodeOpenType(ctx, &record, 1);
    }
    if (FAILED(hr)) {
        Reset();
        return hr;
    }
    return S_OK;
}

void CP7EncryptedContentInfo::Reset() {
    ClearByteBuffer(&encryptedContent);
    contentEncryptionAlgorithm.Reset();
    // plainContent is wiped rather than only cleared, since it holds the decryption; the encrypted
    // copy above is only cleared.
    WipeByteBuffer(&plainContent);
    delete inner;
    inner = nullptr;
    hasEncryptedContent = 0;
    decrypted = 0;
    innerAppType = 0;
}

// ---- EncryptedData ----

HRESULT CP7EncryptedData::LoadValue(AsnContext* ctx, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_PKCS_7_EncryptedData* v = static_cast<const VQA_PKCS_7_EncryptedData*>(value);
    version = v->version + 1;
    // The record names kPduEncryptedContentInfo and carries the field's length and encoding.
    AsnOpenType record = {kPduEncryptedContentInfo, v->encryptedContentInfo.length,
                          v->encryptedContentInfo.encoded, nullptr};
    HRESULT hr = encryptedContentInfo.DecodeOpenType(ctx, &record, 1);
    if (FAILED(hr)) {
        Reset();
        return hr;
    }
    return S_OK;
}

void CP7EncryptedData::Reset() {
    encryptedContentInfo.Reset();
    version = 0;
}
