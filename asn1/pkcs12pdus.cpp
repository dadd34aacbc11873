// LoadValue and Reset of the PKCS#12 and PKCS#9 classes.
#include "asn1/pkcs12pdus.h"

#include <cstdlib>
#include <cstring>

#include "asn1/internal/pdutypes.h"
#include "asn1/pduregistry.h"

// Append grows the array by exactly one slot per call with realloc, so appending n items costs n
// reallocations. If realloc fails, the old array and count stay as they were and the item is not
// stored, so the caller still owns it; every caller in this file then deletes it.
template <class T> HRESULT PduList<T>::Append(T* item) {
    T** grown = static_cast<T**>(realloc(items, sizeof(T*) * (count + 1)));
    if (!grown)
        return E_OUTOFMEMORY;
    items = grown;
    items[count++] = item;
    return S_OK;
}

// Clear deletes every stored item before freeing the array, so the list owns its items. Afterwards
// the list is empty and can be appended to again.
template <class T> void PduList<T>::Clear() {
    for (uint32_t i = 0; i < count; ++i)
        delete items[i];
    free(items);
    items = nullptr;
    count = 0;
}

// Append and Clear are defined only in this file, so these explicit instantiations provide them
// for the four element types that the PDU classes keep in lists.
template struct PduList<iVQPdu>;
template struct PduList<CP12Attribute>;
template struct PduList<CP12SafeBag>;
template struct PduList<CP7ContentInfo>;

namespace {

// The value of one open-type field whose OID picks the type: the row's object,
// or the encoding and OID kept whole when no row (or no factory) knows it.
HRESULT MakeValueByOid(AsnContext* ctx, const OidValue* oid, const AsnOpenType& field, CVQOut* out,
                       iVQPdu** object, int32_t* apptype) {
    // Narrows the open type's length to 32 bits for DecodeValueByOid.
    return DecodeValueByOid(ctx, oid, field.encoded, static_cast<uint32_t>(field.length), out,
                            object, apptype);
}

} // namespace

// ---- PFX ----

HRESULT CP12Pfx::LoadValue(AsnContext* ctx, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_PFX* v = static_cast<const VQA_PFX*>(value);
    // The stored version is one above the encoded one, so 0 keeps meaning nothing loaded: an
    // encoded version 3 is stored as 4.
    version = v->version + 1;
    HRESULT hr = S_OK;
    // Bit 1 of the PFX mask is macData's bit in kPfxFields. Bit 1 of macData's own mask is the
    // iterations bit, and without it iterations keeps the 1 that Reset set.
    if (v->mask & 1) {
        hasMacData = 1;
        if (v->macData.mask & 1) {
            hasIterations = 1;
            iterations = v->macData.iterations;
        }
        hr = SetByteBuffer(&macSalt, v->macData.macSalt.value, v->macData.macSalt.length);
        if (SUCCEEDED(hr)) {
            AsnOpenType record = v->macData.mac;
            // The copy drops any decoded pointer carried in the runtime value, so the record
            // passed on holds only the type, length and encoding.
            record.decoded = nullptr;
            hr = mac.DecodeOpenType(ctx, &record, 1);
        }
    }
    if (SUCCEEDED(hr)) {
        AsnOpenType record = v->authSafe;
        record.decoded = nullptr;
        hr = authSafe.DecodeOpenType(ctx, &record, 1);
    }
    // Only a data authSafe whose content was made into an object is unpacked further; any other
    // content type stays as CP7ContentInfo left it.
    if (SUCCEEDED(hr) && authSafe.content && authSafe.contentType == kContentData) {
        // The authenticated safe, then each plain SafeContents inside it.
        auto decodeInner = [&](CP7Data* data, int32_t number) -> HRESULT {
            iVQPdu* made = nullptr;
            int32_t type = 0;
            HRESULT made_hr = CreatePduByNumber(ctx, number, out, &made, &type);
            if (FAILED(made_hr))
                return made_hr;
            data->inner = made;
            data->innerAppType = type;
            made_hr = made->DecodeBytes(ctx, data->data.data,
                                        static_cast<uint32_t>(data->data.length), 1);
            if (FAILED(made_hr)) {
                delete data->inner;
                data->inner = nullptr;
                data->innerAppType = 0;
                data->innerLoaded = 0;
                return made_hr;
            }
            data->innerLoaded = 1;
            return S_OK;
        };
        CP7Data* outer = static_cast<CP7Data*>(authSafe.content);
        hr = decodeInner(outer, kPduAuthenticatedSafe);
        if (SUCCEEDED(hr)) {
            // The cast relies on decodeInner having made inner from kPduAuthenticatedSafe.
            CP12AuthenticatedSafe* safe = static_cast<CP12AuthenticatedSafe*>(outer->inner);
            // The loop stops at the first failing SafeContents, and that failure then resets the
            // whole PFX below.
            for (uint32_t i = 0; i < safe->contentInfos.count && SUCCEEDED(hr); ++i) {
                CP7ContentInfo* info = safe->contentInfos.items[i];
                // Only ContentInfos of type data that have a made content are decoded as
                // SafeContents; others, such as encryptedData, keep their form here.
                if (info->contentType == kContentData && info->content)
                    hr = decodeInner(static_cast<CP7Data*>(info->content), kPduSafeContents);
            }
        }
    }
    if (FAILED(hr)) {
        // Reset also frees any inner objects already attached, so a failed load leaves the PFX
        // empty.
        Reset();
        return hr;
    }
    return S_OK;
}

void CP12Pfx::Reset() {
    version = 0;
    authSafe.Reset();
    mac.Reset();
    hasMacData = 0;
    hasIterations = 0;
    // Restores the iteration count that applies when macData carries no iterations.
    iterations = 1;
    ClearByteBuffer(&macSalt);
}

// ---- AuthenticatedSafe ----

HRESULT CP12AuthenticatedSafe::LoadValue(AsnContext* ctx, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_AuthenticatedSafe_* v = static_cast<const VQA_AuthenticatedSafe_*>(value);
    // Each element is a ContentInfo kept as an open type by kVqaAuthenticatedSafe. A failing
    // element is dropped and counted in droppedInfos while the rest still load, so this returns
    // S_OK even when every element fails.
    for (AsnListNode* node = v->head; node; node = node->next) {
        const AsnOpenType* element = AsnListValue<AsnOpenType>(node);
        CP7ContentInfo* info = new (std::nothrow) CP7ContentInfo(out);
        if (!info)
            return E_OUTOFMEMORY;
        // The record names kPduContentInfo explicitly and carries only the element's length and
        // encoding.
        AsnOpenType record = {kPduContentInfo, element->length, element->encoded, nullptr};
        HRESULT hr = info->DecodeOpenType(ctx, &record, 1);
        if (SUCCEEDED(hr))
            hr = contentInfos.Append(info);
        if (FAILED(hr)) {
            // The number traced is contentInfos.count, the position the element would have taken
            // among the kept ones, not its index in the encoded list.
            Trace(L"Error %u decoding authenticated safe %u", static_cast<unsigned>(hr),
                  contentInfos.count);
            delete info;
            ++droppedInfos;
        }
    }
    return S_OK;
}

void CP12AuthenticatedSafe::Reset() {
    contentInfos.Clear();
    droppedInfos = 0;
}

// ---- SafeContents ----

HRESULT CP12SafeContents::LoadValue(AsnContext* ctx, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_SafeContents_* v = static_cast<const VQA_SafeContents_*>(value);
    // As with the authenticated safe, a bag that fails to load or to append is traced, deleted and
    // counted in droppedBags, and the list load still succeeds.
    for (AsnListNode* node = v->head; node; node = node->next) {
        CP12SafeBag* bag = new (std::nothrow) CP12SafeBag(out);
        if (!bag)
            return E_OUTOFMEMORY;
        HRESULT hr = bag->LoadValue(ctx, AsnListValue<VQA_SafeBag>(node));
        if (SUCCEEDED(hr))
            hr = safeBags.Append(bag);
        if (FAILED(hr)) {
            Trace(L"Error %u decoding safe bag %u", static_cast<unsigned>(hr), safeBags.count);
            delete bag;
            ++droppedBags;
        }
    }
    return S_OK;
}

void CP12SafeContents::Reset() {
    safeBags.Clear();
    droppedBags = 0;
}

// ---- SafeBag ----

HRESULT CP12SafeBag::LoadValue(AsnContext* ctx, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_SafeBag* v = static_cast<const VQA_SafeBag*>(value);
    // Bit 1 is the bagAttributes bit in kSafeBagFields.
    hasAttributes = (v->mask & 1) ? 1 : 0;
    // A failing bag OID or bag value fails the whole bag, which CP12SafeContents then drops. The
    // bag value's object and bagType come from the row for bagIdOid.
    HRESULT hr = SetOidValueFromEncodedOid(&bagIdOid, ctx, &v->bagId);
    if (SUCCEEDED(hr))
        hr = MakeValueByOid(ctx, &bagIdOid, v->bagValue, out, &bagValue, &bagType);
    if (FAILED(hr)) {
        Reset();
        return hr;
    }
    // Attributes are read only when the mask says they are present. A failing attribute is traced
    // and deleted without failing the bag, and no counter records it.
    for (AsnListNode* node = hasAttributes ? v->bagAttributes : nullptr; node; node = node->next) {
        CP12Attribute* attribute = new (std::nothrow) CP12Attribute(out);
        if (!attribute) {
            Reset();
            return E_OUTOFMEMORY;
        }
        hr = attribute->LoadValue(ctx, AsnListValue<VQA_PKCS12Attribute>(node));
        if (SUCCEEDED(hr))
            hr = attributes.Append(attribute);
        if (FAILED(hr)) {
            Trace(L"Error %u decoding attribute %u", static_cast<unsigned>(hr), attributes.count);
            delete attribute;
        }
    }
    return S_OK;
}

void CP12SafeBag::Reset() {
    ClearOidValue(&bagIdOid);
    delete bagValue;
    bagValue = nullptr;
    attributes.Clear();
    hasAttributes = 0;
    bagType = 0;
}

// ---- CertBag ----

namespace {
// x509Certificate and sdsiCertificate (PKCS#9 certTypes).
const uint8_t kX509CertificateOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16, 0x01};
const uint8_t kSdsiCertificateOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16, 0x02};

bool SameOid(const AsnEncodedOid& oid, const uint8_t* bytes, size_t length) {
    return oid.length == length && memcmp(oid.value, bytes, length) == 0;
}
} // namespace

HRESULT CP12CertBag::LoadValue(AsnContext* ctx, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_CertBag* v = static_cast<const VQA_CertBag*>(value);
    HRESULT hr = SetOidValueFromEncodedOid(&certIdOid, ctx, &v->certId);
    if (SUCCEEDED(hr)) {
        // The certificate type is chosen by comparing the encoded OID bytes exactly, length
        // included, against the two constants above. A match with the first decodes certValue as
        // kPduX509Binary. Anything else keeps certValue's raw encoding, with certType
        // kCertTypeSdsi for the second constant and 0 for any other OID.
        if (SameOid(v->certId, kX509CertificateOid, sizeof(kX509CertificateOid))) {
            certType = kCertTypeX509;
            AsnOpenType record = {kPduX509Binary, v->certValue.length, v->certValue.encoded,
                                  nullptr};
            hr = x509Certificate.DecodeOpenType(ctx, &record, 1);
        } else {
            certType = SameOid(v->certId, kSdsiCertificateOid, sizeof(kSdsiCertificateOid))
                           ? kCertTypeSdsi
                           : 0;
            hr = SetByteBuffer(&certValue, v->certValue.encoded, v->certValue.length);
        }
    }
    if (FAILED(hr)) {
        Reset();
        return hr;
    }
    return S_OK;
}

void CP12CertBag::Reset() {
    x509Certificate.Reset();
    ClearByteBuffer(&certValue);
    ClearOidValue(&certIdOid);
    certType = 0;
}

// ---- Attribute ----

HRESULT CP12Attribute::LoadValue(AsnContext* ctx, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_PKCS12Attribute* v = static_cast<const VQA_PKCS12Attribute*>(value);
    HRESULT hr = SetOidValueFromEncodedOid(&attrIdOid, ctx, &v->attrId);
    // Each attribute value is decoded through the row for attrIdOid. The loop stops at the first
    // failure, which resets the whole attribute, and attrType ends as the type of the last value
    // made. An attribute with an empty value set still loads, with loaded 1 and no values.
    for (AsnListNode* node = v->attrValues; node && SUCCEEDED(hr); node = node->next) {
        iVQPdu* made = nullptr;
        hr = MakeValueByOid(ctx, &attrIdOid, *AsnListValue<AsnOpenType>(node), out, &made,
                            &attrType);
        if (SUCCEEDED(hr)) {
            // If appending fails, the made value is not in the list, so it is deleted here.
            hr = values.Append(made);
            if (FAILED(hr))
                delete made;
        }
    }
    if (FAILED(hr)) {
        Reset();
        return hr;
    }
    loaded = 1;
    return S_OK;
}

void CP12Attribute::Reset() {
    values.Clear();
    ClearOidValue(&attrIdOid);
    loaded = 0;
    attrType = 0;
}
