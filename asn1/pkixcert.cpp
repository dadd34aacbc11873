// LoadValue, FillValue, ReleaseValue and Reset of the certificate classes.
#include "asn1/pkixcert.h"

#include <cstdlib>
#include <cstring>

#include "asn1/internal/pdutypes.h"
#include "asn1/pduregistry.h"
#include "asn1/stringpdus.h"

namespace {

// Copies the octets into the buffer, so the object keeps its own bytes and does not depend on the
// decoded value that supplied them.
HRESULT CopyOctets(ByteBuffer* buffer, const AsnOctets& octets) {
    return SetByteBuffer(buffer, octets.value, octets.length);
}

// Points the octets at the buffer's data without copying, so the filled value is only good while
// this buffer stays unchanged.
void PointOctets(AsnOctets* octets, const ByteBuffer& buffer) {
    octets->length = static_cast<uint32_t>(buffer.length);
    octets->value = buffer.data;
}

// Points the encoded OID at the OidValue's bytes without copying; the length is narrowed to 16
// bits to fit AsnEncodedOid.
void PointOid(AsnEncodedOid* encoded, const OidValue& oid) {
    encoded->length = static_cast<uint16_t>(oid.length);
    encoded->value = oid.bytes;
}

// A list node with room for one element of the given size.
AsnListNode* NewNode(size_t elementSize) {
    // calloc zeroes the node, so next starts as nullptr and the element area starts zeroed; the
    // element lives at kAsnListValueOffset.
    return static_cast<AsnListNode*>(calloc(1, kAsnListValueOffset + elementSize));
}

// Frees every node of the list but nothing the elements point to; those bytes belong to other
// objects.
void FreeNodes(AsnListNode* head) {
    while (head) {
        AsnListNode* next = head->next;
        free(head);
        head = next;
    }
}

// The wide text of the string classes whose types carry a size bound.
CountedString* BoundedText(iVQPdu* object) {
    // Three string classes are checked in turn; any other object gives nullptr, which makes
    // LoadUnboundedText fail.
    if (CBaseStringTabChar* s = dynamic_cast<CBaseStringTabChar*>(object))
        return &s->text;
    if (CBaseStringIA5* s = dynamic_cast<CBaseStringIA5*>(object))
        return &s->text;
    if (CBaseStringDS4* s = dynamic_cast<CBaseStringDS4*>(object))
        return &s->text;
    return nullptr;
}

// An attribute value that passes its type's size bound (a serial number of
// more than two characters, a long e-mail address) is read in full as a
// string of any kind, so the attribute stays in its name instead of vanishing.
// The object keeps the value's encoding as it stood.
HRESULT LoadUnboundedText(AsnContext* ctx, iVQPdu* object, const AsnOpenType& value) {
    // Fails for objects without bounded text, and for values too long for AsnBuffer's 32-bit
    // length.
    CountedString* text = BoundedText(object);
    if (!text || value.length > UINT32_MAX)
        return E_FAIL;
    AsnBuffer buffer = {static_cast<uint32_t>(value.length), value.encoded};
    void* decoded = nullptr;
    // Reads the bytes again as kPduLenientString, which has no size bound, so a value that failed
    // its typed decode can still load here.
    HRESULT hr = DecodeAsnBuffer(ctx, kPduLenientString, &buffer, &decoded);
    if (FAILED(hr))
        return hr;
    // The old text is freed before the new one is written, so nothing earlier leaks when the
    // object is reused.
    CountedStringFree(*text);
    *text = nullptr;
    hr = LoadStringByKind(kStringKindDs3, decoded, text);
    // The lenient decode result is freed whether or not the conversion worked; the text keeps only
    // its own copy.
    FreeAsnPdu(ctx, kPduLenientString, decoded);
    if (FAILED(hr))
        return hr;
    // The failed typed decode may have left a copy of the same bytes.
    CVQAsnPduBase* base = static_cast<CVQAsnPduBase*>(object);
    free(base->encoding);
    base->encodingLength = 0;
    // Allocates at least one byte, so an empty value still gets a non-null buffer and is not taken
    // as a failed allocation.
    base->encoding = static_cast<uint8_t*>(malloc(buffer.length ? buffer.length : 1));
    if (!base->encoding)
        return E_OUTOFMEMORY;
    memcpy(base->encoding, buffer.data, buffer.length);
    base->encodingLength = buffer.length;
    return S_OK;
}

} // namespace

// ---- RelativeDistinguishedName ----

HRESULT CPKIXRdn::LoadValue(AsnContext* ctx, const void* value) {
    // As in every LoadValue here, Reset runs before the null check, so a bad call still leaves the
    // object empty rather than holding an earlier load.
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    // The decoded RDN is a pointer to the head of a list of AttributeTypeAndValue nodes; an empty
    // list loads as an RDN with no values.
    AsnListNode* node = *static_cast<AsnListNode* const*>(value);
    for (; node; node = node->next) {
        const VQA_AttributeTypeAndValue* attribute = AsnListValue<VQA_AttributeTypeAndValue>(node);
        OidValue oid;
        InitOidValue(&oid);
        HRESULT hr = SetOidValueFromEncodedOid(&oid, ctx, &attribute->type);
        iVQPdu* object = nullptr;
        if (SUCCEEDED(hr))
            hr = CreatePduByOid(ctx, &oid, out, &object, nullptr);
        // E_NOTIMPL from CreatePduByOid makes the attribute an unknown open type holding the raw
        // encoding and its own copy of the OID, so FillValue can write it back byte for byte.
        if (hr == E_NOTIMPL) {
            CVQUnknownOpenType* unknown = new (std::nothrow) CVQUnknownOpenType(out);
            hr = unknown ? SetByteBuffer(&unknown->encoding, attribute->value.encoded,
                                         attribute->value.length)
                         : E_OUTOFMEMORY;
            if (SUCCEEDED(hr))
                hr = CopyOidValue(&unknown->typeOid, ctx, &oid);
            if (FAILED(hr))
                delete unknown;
            else
                object = unknown;
        } else if (SUCCEEDED(hr)) {
            // A failed typed decode is not an error for the whole name; the object is reset and
            // the value is retried as unbounded text.
            HRESULT decoded = object->DecodeBytes(
                ctx, attribute->value.encoded, static_cast<uint32_t>(attribute->value.length), 1);
            if (FAILED(decoded)) {
                object->Reset();
                if (SUCCEEDED(LoadUnboundedText(ctx, object, attribute->value))) {
                    Trace(L"Attribute <%ls> longer than its type allows, kept whole",
                          oid.dotted ? oid.dotted : L"");
                } else {
                    // A value that is no string at all is left out of the name.
                    Trace(L"Attribute <%ls> left out: its value does not decode",
                          oid.dotted ? oid.dotted : L"");
                    // hr stays successful here, so the loop goes on with the next attribute and
                    // this one is simply missing from values.
                    delete object;
                    object = nullptr;
                }
            }
        }
        // The local OID is cleared on every path; an unknown attribute already holds its own copy
        // from CopyOidValue.
        ClearOidValue(&oid);
        // Any other failure, such as an allocation or OID error, empties the whole RDN instead of
        // keeping it partly loaded.
        if (FAILED(hr)) {
            Reset();
            return hr;
        }
        if (object) {
            // On push_back failure the object is not yet in values, so it is deleted here; Reset
            // would not reach it.
            try {
                values.push_back(object);
            } catch (...) {
                delete object;
                Reset();
                return E_OUTOFMEMORY;
            }
        }
    }
    return S_OK;
}

HRESULT CPKIXRdn::FillValue(AsnContext* ctx, void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    if (!value)
        return E_INVALIDARG;
    // Builds the list through a pointer to the last link, so nodes come out in the same order as
    // values.
    AsnListNode** link = static_cast<AsnListNode**>(value);
    *link = nullptr;
    for (iVQPdu* object : values) {
        const AsnEncodedOid* type = nullptr;
        AsnEncodedOid unknownType = {0, nullptr};
        const uint8_t* bytes = nullptr;
        uint64_t length = 0;
        // An unknown attribute supplies its stored OID and raw bytes; a typed one gets its OID
        // from the registry row of its app type and its bytes from the encoding kept at decode
        // time.
        if (CVQUnknownOpenType* unknown = dynamic_cast<CVQUnknownOpenType*>(object)) {
            PointOid(&unknownType, unknown->typeOid);
            type = &unknownType;
            bytes = unknown->encoding.data;
            length = unknown->encoding.length;
        } else {
            PduRegistryRow* row = FindRowByAppType(ctx, object->GetAppType());
            CVQAsnPduBase* base = static_cast<CVQAsnPduBase*>(object);
            type = row ? row->oid : nullptr;
            bytes = base->encoding;
            length = base->encodingLength;
        }
        // The value classes are read-only: a value is written as it was read.
        if (!type || !bytes || length == 0) {
            // Nodes already linked into the output are freed by ReleaseValue, so a failed fill
            // leaves an empty list.
            ReleaseValue(ctx, value);
            return E_UNEXPECTED;
        }
        // Each node holds one AttributeTypeAndValue; the OID and value bytes are pointed at, not
        // copied, so the values must outlive the filled list.
        AsnListNode* node = NewNode(sizeof(VQA_AttributeTypeAndValue));
        if (!node) {
            ReleaseValue(ctx, value);
            return E_OUTOFMEMORY;
        }
        VQA_AttributeTypeAndValue* attribute = AsnListValue<VQA_AttributeTypeAndValue>(node);
        attribute->type = *type;
        attribute->value = {0, length, const_cast<uint8_t*>(bytes), nullptr};
        *link = node;
        link = &node->next;
    }
    return S_OK;
}

void CPKIXRdn::ReleaseValue(AsnContext*, void* value) {
    if (!value)
        return;
    AsnListNode** head = static_cast<AsnListNode**>(value);
    // Frees only the nodes; the OIDs and value bytes they point to belong to the objects in
    // values.
    FreeNodes(*head);
    *head = nullptr;
}

void CPKIXRdn::Reset() {
    // values owns its objects, so each is deleted before the vector is cleared.
    for (iVQPdu* object : values)
        delete object;
    values.clear();
}

// ---- Name ----

HRESULT CPKIXName::LoadValue(AsnContext* ctx, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_Name* name = static_cast<const VQA_Name*>(value);
    // Each node holds one RDN's list head, which is handed to CPKIXRdn::LoadValue as its decoded
    // value.
    for (AsnListNode* node = name->rdnSequence; node; node = node->next) {
        CPKIXRdn* rdn = new (std::nothrow) CPKIXRdn(out);
        HRESULT hr = rdn ? rdn->LoadValue(ctx, AsnListValue<AsnListNode*>(node)) : E_OUTOFMEMORY;
        if (SUCCEEDED(hr)) {
            try {
                rdns.push_back(rdn);
            } catch (...) {
                hr = E_OUTOFMEMORY;
            }
        }
        // A failing RDN is deleted here because it never reached rdns, then the whole name is
        // emptied.
        if (FAILED(hr)) {
            delete rdn;
            Reset();
            return hr;
        }
    }
    return S_OK;
}

HRESULT CPKIXName::FillValue(AsnContext* ctx, void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    if (!value)
        return E_INVALIDARG;
    VQA_Name* name = static_cast<VQA_Name*>(value);
    name->choice = 1;
    name->rdnSequence = nullptr;
    AsnListNode** link = &name->rdnSequence;
    for (CPKIXRdn* rdn : rdns) {
        // Each node holds only a pointer to one RDN's list; it is linked before the RDN fills it,
        // so a failing fill is still cleaned up by ReleaseValue.
        AsnListNode* node = NewNode(sizeof(AsnListNode*));
        if (!node) {
            ReleaseValue(ctx, value);
            return E_OUTOFMEMORY;
        }
        *link = node;
        link = &node->next;
        HRESULT hr = rdn->FillValue(ctx, AsnListValue<AsnListNode*>(node));
        if (FAILED(hr)) {
            ReleaseValue(ctx, value);
            return hr;
        }
    }
    return S_OK;
}

void CPKIXName::ReleaseValue(AsnContext* ctx, void* value) {
    if (!value)
        return;
    VQA_Name* name = static_cast<VQA_Name*>(value);
    // Pairs nodes with rdns by position, which matches the order FillValue built them in; nodes
    // beyond rdns.size() are only freed.
    size_t index = 0;
    for (AsnListNode* node = name->rdnSequence; node; node = node->next, ++index)
        if (index < rdns.size())
            rdns[index]->ReleaseValue(ctx, AsnListValue<AsnListNode*>(node));
    // The nodes are freed after each RDN has freed its own inner list, since those lists hang off
    // the nodes.
    FreeNodes(name->rdnSequence);
    name->rdnSequence = nullptr;
}

void CPKIXName::Reset() {
    for (CPKIXRdn* rdn : rdns)
        delete rdn;
    rdns.clear();
}

// ---- AlgorithmIdentifier ----

HRESULT CPKIXAlgorithmIdentifier::LoadValue(AsnContext* ctx, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    // The shared loader fills all five members; on failure Reset clears whatever it set before
    // failing.
    HRESULT hr = LoadAlgorithmIdentifierValue(this, ctx, value, &algorithm, &algorithmNumber,
                                              &parametersType, &rawParameters, &parameterObject);
    if (FAILED(hr))
        Reset();
    return hr;
}

HRESULT CPKIXAlgorithmIdentifier::FillValue(AsnContext* ctx, void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    if (!value)
        return E_INVALIDARG;
    VQA_PKCS_1_AlgorithmIdentifier* v = static_cast<VQA_PKCS_1_AlgorithmIdentifier*>(value);
    memset(v, 0, sizeof(*v));
    PointOid(&v->algorithm, algorithm);
    v->mask = 1; // parameters are always written
    uint8_t* data = nullptr;
    uint32_t length = 0;
    HRESULT hr = S_OK;
    if (parametersType == kParamsNone) {
        // A temporary CP1AlgNullParameters encodes the NULL, so parameters are present even when
        // the algorithm takes none.
        CP1AlgNullParameters null(out);
        hr = null.EncodeToBytes(ctx, &data, &length);
    } else if (parametersType == kParamsPbe) {
        hr = parameterObject ? parameterObject->EncodeToBytes(ctx, &data, &length) : E_UNEXPECTED;
    } else {
        // Other parameters are written from rawParameters without copying, so ReleaseValue must
        // not free them.
        data = rawParameters.data;
        length = static_cast<uint32_t>(rawParameters.length);
        if (!data)
            hr = E_UNEXPECTED;
    }
    // ReleaseValue frees any encoding made above; for kParamsOther no pointer is set yet and none
    // is freed.
    if (FAILED(hr)) {
        ReleaseValue(ctx, value);
        return hr;
    }
    v->parameters = {0, length, data, nullptr};
    return S_OK;
}

void CPKIXAlgorithmIdentifier::ReleaseValue(AsnContext* ctx, void* value) {
    if (!value)
        return;
    VQA_PKCS_1_AlgorithmIdentifier* v = static_cast<VQA_PKCS_1_AlgorithmIdentifier*>(value);
    // Only the NULL and PBE encodings were allocated by EncodeToBytes; kParamsOther points into
    // rawParameters, which the object still owns.
    if (parametersType != kParamsOther && v->parameters.encoded)
        FreeAsnEncoding(ctx, v->parameters.encoded);
    v->parameters = {0, 0, nullptr, nullptr};
}

void CPKIXAlgorithmIdentifier::Reset() {
    ClearOidValue(&algorithm);
    algorithmNumber = 0;
    parametersType = kParamsNone;
    ClearByteBuffer(&rawParameters);
    // parameterObject is owned, so it is deleted here and cleared to avoid a double delete on the
    // next Reset.
    delete parameterObject;
    parameterObject = nullptr;
}

// ---- Extension and Extensions ----

HRESULT CPKIXExtension::LoadValue(AsnContext* ctx, const void* decoded) {
    VQ_RUNTIME_CHECK(decoded != nullptr);
    Reset();
    if (!decoded)
        return E_INVALIDARG;
    const VQA_Extension* v = static_cast<const VQA_Extension*>(decoded);
    // Mask bit 1 marks critical as present; without it the flag is 0.
    critical = (v->mask & 1) ? v->critical : 0;
    HRESULT hr = SetOidValueFromEncodedOid(&extnID, ctx, &v->extnID);
    if (SUCCEEDED(hr))
        hr = DecodeValueByOid(ctx, &extnID, v->extnValue.value, v->extnValue.length, out, &value,
                              &valueAppType);
    if (FAILED(hr)) {
        Reset();
        return hr;
    }
    return S_OK;
}

void CPKIXExtension::Reset() {
    ClearOidValue(&extnID);
    critical = 0;
    valueAppType = 0;
    delete value;
    value = nullptr;
}

HRESULT CPKIXExtensions::LoadValue(AsnContext* ctx, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_Extensions_* list = static_cast<const VQA_Extensions_*>(value);
    for (AsnListNode* node = list->head; node; node = node->next) {
        // Works on a copy, so the decoded list is left as it is while pdu and decoded are changed.
        AsnOpenType element = *AsnListValue<AsnOpenType>(node);
        CPKIXExtension* extension = new (std::nothrow) CPKIXExtension(out);
        HRESULT hr = extension ? S_OK : E_OUTOFMEMORY;
        // A zero-length element is kept as an empty extension instead of being decoded; a pdu of 0
        // is read as kPduExtension.
        if (SUCCEEDED(hr) && element.length != 0) {
            if (element.pdu == 0)
                element.pdu = kPduExtension;
            element.decoded = nullptr;
            hr = extension->DecodeOpenType(ctx, &element, 1);
        }
        if (SUCCEEDED(hr)) {
            try {
                extensions.push_back(extension);
            } catch (...) {
                hr = E_OUTOFMEMORY;
            }
        }
        if (FAILED(hr)) {
            delete extension;
            Reset();
            return hr;
        }
    }
    return S_OK;
}

void CPKIXExtensions::Reset() {
    for (CPKIXExtension* extension : extensions)
        delete extension;
    extensions.clear();
}

// ---- Serial number, validity, unique identifier ----

HRESULT CPKIXSerialNo::LoadValue(AsnContext*, const void* decoded) {
    VQ_RUNTIME_CHECK(decoded != nullptr);
    Reset();
    if (!decoded)
        return E_INVALIDARG;
    // Serial numbers are kept as the content octets exactly as read, with no conversion to a
    // number.
    HRESULT hr = CopyOctets(&value, *static_cast<const AsnOctets*>(decoded));
    if (FAILED(hr))
        Reset();
    return hr;
}

HRESULT CPKIXSerialNo::FillValue(AsnContext*, void* decoded) {
    VQ_RUNTIME_CHECK(decoded != nullptr);
    if (!decoded)
        return E_INVALIDARG;
    // Points the output at the stored octets without copying, so nothing needs to be released.
    PointOctets(static_cast<AsnOctets*>(decoded), value);
    return S_OK;
}

void CPKIXSerialNo::Reset() {
    ClearByteBuffer(&value);
}

CPKIXValidity::CPKIXValidity(CVQOut* traceOut) : CVQASNTpl(traceOut) {
    // Both times start initialised, so Reset and the destructor can free them even if nothing was
    // ever loaded.
    InitTimeValue(&notBefore);
    InitTimeValue(&notAfter);
}

namespace {

HRESULT LoadTime(TimeValue* time, const VQA_Time& asnTime) {
    // UTCTime and GeneralizedTime are converted by their own routines; any other choice leaves the
    // time empty and still succeeds.
    switch (asnTime.choice) {
    case kTimeUtc:
        return TimeFromUtcTime(time, &asnTime.u.utcTime);
    case kTimeGeneral:
        return TimeFromGeneralTime(time, &asnTime.u.generalTime);
    default:
        return S_OK; // stays empty
    }
}

HRESULT FillTime(const TimeValue& time, VQA_Time* asnTime) {
    int useUtcTime = 0;
    // TimeToAsnTime fills the union through its utcTime member and reports in useUtcTime which
    // form it wrote, which picks the choice.
    HRESULT hr = TimeToAsnTime(&time, &asnTime->u.utcTime, &useUtcTime);
    asnTime->choice = useUtcTime == 1 ? kTimeUtc : kTimeGeneral;
    return hr;
}

} // namespace

HRESULT CPKIXValidity::LoadValue(AsnContext*, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_Validity* v = static_cast<const VQA_Validity*>(value);
    // notAfter is read only if notBefore loaded, and a failure resets both.
    HRESULT hr = LoadTime(&notBefore, v->notBefore);
    if (SUCCEEDED(hr))
        hr = LoadTime(&notAfter, v->notAfter);
    if (FAILED(hr))
        Reset();
    return hr;
}

HRESULT CPKIXValidity::FillValue(AsnContext*, void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    if (!value)
        return E_INVALIDARG;
    VQA_Validity* v = static_cast<VQA_Validity*>(value);
    HRESULT hr = FillTime(notBefore, &v->notBefore);
    if (SUCCEEDED(hr))
        hr = FillTime(notAfter, &v->notAfter);
    return hr;
}

void CPKIXValidity::Reset() {
    // Each time is freed and then initialised again, so the object can be loaded afresh.
    FreeTimeValue(&notBefore);
    FreeTimeValue(&notAfter);
    InitTimeValue(&notBefore);
    InitTimeValue(&notAfter);
}

HRESULT CPKIXUniqueId::LoadValue(AsnContext*, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const AsnBits* bits = static_cast<const AsnBits*>(value);
    // The bit count is rounded up to whole bytes: 12 bits give (12 + 7) / 8 = 2 bytes.
    HRESULT hr = SetByteBuffer(&bytes, bits->value, (uint64_t(bits->length) + 7) / 8);
    if (FAILED(hr)) {
        Reset();
        return hr;
    }
    bitCount = bits->length;
    return S_OK;
}

HRESULT CPKIXUniqueId::FillValue(AsnContext*, void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    if (!value)
        return E_INVALIDARG;
    AsnBits* bits = static_cast<AsnBits*>(value);
    bits->value = bytes.data;
    // The exact bit count is written when known; with bitCount 0 the byte length times eight is
    // used, e.g. 3 bytes give 24 bits.
    bits->length = bitCount ? bitCount : static_cast<uint32_t>(bytes.length * 8);
    return S_OK;
}

void CPKIXUniqueId::Reset() {
    ClearByteBuffer(&bytes);
    bitCount = 0;
}

// ---- SubjectPublicKeyInfo ----

HRESULT CPKIXPublicKeyInfo::LoadValue(AsnContext* ctx, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_SubjectPublicKeyInfo* v = static_cast<const VQA_SubjectPublicKeyInfo*>(value);
    AsnOpenType record = v->algorithm;
    record.decoded = nullptr;
    HRESULT hr = algorithm.DecodeOpenType(ctx, &record, 1);
    // The BIT STRING's length is in bits and rounds up to bytes, e.g. 2048 bits give 256 bytes.
    const uint32_t keyLength =
        static_cast<uint32_t>((uint64_t(v->subjectPublicKey.length) + 7) / 8);
    if (SUCCEEDED(hr)) {
        // An RSA algorithm decodes the key bits as an RSA public key; any other algorithm keeps
        // them as raw bytes.
        if (algorithm.algorithmNumber == kAlgRsa) {
            hr = rsaKey.DecodeBytes(ctx, v->subjectPublicKey.value, keyLength, 1);
            isRsa = 1;
        } else {
            hr = SetByteBuffer(&rawKey, v->subjectPublicKey.value, keyLength);
        }
    }
    if (FAILED(hr)) {
        Reset();
        return hr;
    }
    return S_OK;
}

HRESULT CPKIXPublicKeyInfo::FillValue(AsnContext* ctx, void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    if (!value)
        return E_INVALIDARG;
    VQA_SubjectPublicKeyInfo* v = static_cast<VQA_SubjectPublicKeyInfo*>(value);
    memset(v, 0, sizeof(*v));
    HRESULT hr = algorithm.EncodeOpenType(ctx, &v->algorithm);
    if (SUCCEEDED(hr)) {
        if (isRsa) {
            uint8_t* data = nullptr;
            uint32_t length = 0;
            hr = rsaKey.EncodeToBytes(ctx, &data, &length);
            if (SUCCEEDED(hr)) {
                v->subjectPublicKey.value = data;
                // EncodeToBytes gives a byte count, which the BIT STRING needs in bits.
                v->subjectPublicKey.length = length * 8;
            }
        } else {
            v->subjectPublicKey.value = rawKey.data;
            v->subjectPublicKey.length = static_cast<uint32_t>(rawKey.length * 8);
        }
    }
    if (FAILED(hr))
        ReleaseValue(ctx, value);
    return hr;
}

void CPKIXPublicKeyInfo::ReleaseValue(AsnContext* ctx, void* value) {
    if (!value)
        return;
    VQA_SubjectPublicKeyInfo* v = static_cast<VQA_SubjectPublicKeyInfo*>(value);
    if (v->algorithm.encoded)
        FreeAsnEncoding(ctx, v->algorithm.encoded);
    v->algorithm = {0, 0, nullptr, nullptr};
    // Only the RSA key bytes came from EncodeToBytes; raw key bytes still belong to rawKey and are
    // not freed.
    if (isRsa && v->subjectPublicKey.value)
        FreeAsnEncoding(ctx, v->subjectPublicKey.value);
    v->subjectPublicKey = {0, nullptr};
}

void CPKIXPublicKeyInfo::Reset() {
    // Resets each member and clears isRsa, so the next load chooses the key form anew.
    algorithm.Reset();
    rsaKey.Reset();
    ClearByteBuffer(&rawKey);
    isRsa = 0;
}

// ---- TBSCertificate ----

CPKIXCertificate::CPKIXCertificate(CVQOut* traceOut)
    : CVQASNTpl(traceOut), signature(traceOut), serialNumber(traceOut), issuer(traceOut),
      validity(traceOut), subject(traceOut), subjectPublicKeyInfo(traceOut),
      subjectUniqueID(traceOut), issuerUniqueID(traceOut), extensions(traceOut) {}

namespace {

// Decodes an open-type field of a decoded value into a member; the field
// itself is left as it is.
HRESULT DecodeField(iVQPdu* member, AsnContext* ctx, const AsnOpenType& field) {
    AsnOpenType record = field;
    record.decoded = nullptr;
    return member->DecodeOpenType(ctx, &record, 1);
}

HRESULT CopyField(ByteBuffer* buffer, const AsnOpenType& field) {
    return SetByteBuffer(buffer, field.encoded, field.length);
}

} // namespace

HRESULT CPKIXCertificate::LoadValue(AsnContext* ctx, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_TBSCertificate* v = static_cast<const VQA_TBSCertificate*>(value);
    // The signature algorithm is decoded first, and each later step runs only if all before it
    // succeeded; the first failure resets the whole certificate.
    HRESULT hr = DecodeField(&signature, ctx, v->signature);
    if (SUCCEEDED(hr)) {
        // The version is held one higher than encoded: an absent version gives 1, and an encoded 2
        // gives 3.
        version = (v->mask & 1) ? v->version + 1 : 1;
        hr = serialNumber.LoadValue(ctx, &v->serialNumber);
    }
    if (SUCCEEDED(hr))
        hr = DecodeField(&issuer, ctx, v->issuer);
    // The issuer and subject also keep their raw encodings beside the decoded names.
    if (SUCCEEDED(hr))
        hr = CopyField(&issuerEncoding, v->issuer);
    if (SUCCEEDED(hr))
        hr = validity.LoadValue(ctx, &v->validity);
    if (SUCCEEDED(hr))
        hr = DecodeField(&subject, ctx, v->subject);
    if (SUCCEEDED(hr))
        hr = CopyField(&subjectEncoding, v->subject);
    if (SUCCEEDED(hr))
        hr = subjectPublicKeyInfo.LoadValue(ctx, &v->subjectPublicKeyInfo);
    // Mask bit 4 marks a subjectUniqueID and bit 2 an issuerUniqueID; each has-flag is set only
    // when its load succeeded.
    if (SUCCEEDED(hr) && (v->mask & 4)) {
        hr = subjectUniqueID.LoadValue(ctx, &v->subjectUniqueID);
        hasSubjectUniqueID = SUCCEEDED(hr) ? 1 : 0;
    }
    if (SUCCEEDED(hr) && (v->mask & 2)) {
        hr = issuerUniqueID.LoadValue(ctx, &v->issuerUniqueID);
        hasIssuerUniqueID = SUCCEEDED(hr) ? 1 : 0;
    }
    // Mask bit 8 marks extensions, decoded from their open-type field.
    if (SUCCEEDED(hr) && (v->mask & 8))
        hr = DecodeField(&extensions, ctx, v->extensions);
    if (FAILED(hr)) {
        Reset();
        return hr;
    }
    return S_OK;
}

HRESULT CPKIXCertificate::FillValue(AsnContext* ctx, void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    if (!value)
        return E_INVALIDARG;
    // A version of 0 means nothing was loaded, so there is nothing to write.
    if (version == 0)
        return E_INVALIDARG;
    VQA_TBSCertificate* v = static_cast<VQA_TBSCertificate*>(value);
    memset(v, 0, sizeof(*v));
    // Version 1 leaves the version field out; higher versions are written one lower, e.g. 3 is
    // written as 2.
    if (version > 1) {
        v->mask |= 1;
        v->version = version - 1;
    }
    serialNumber.FillValue(ctx, &v->serialNumber);
    HRESULT hr = issuer.EncodeOpenType(ctx, &v->issuer);
    if (SUCCEEDED(hr))
        hr = subject.EncodeOpenType(ctx, &v->subject);
    if (SUCCEEDED(hr))
        hr = validity.FillValue(ctx, &v->validity);
    if (SUCCEEDED(hr))
        hr = subjectPublicKeyInfo.FillValue(ctx, &v->subjectPublicKeyInfo);
    if (SUCCEEDED(hr) && hasSubjectUniqueID) {
        v->mask |= 4;
        hr = subjectUniqueID.FillValue(ctx, &v->subjectUniqueID);
    }
    if (SUCCEEDED(hr) && hasIssuerUniqueID) {
        v->mask |= 2;
        hr = issuerUniqueID.FillValue(ctx, &v->issuerUniqueID);
    }
    if (SUCCEEDED(hr))
        hr = signature.EncodeOpenType(ctx, &v->signature);
    // On failure ReleaseValue frees every encoding made so far, including the public key's.
    if (FAILED(hr))
        ReleaseValue(ctx, value);
    return hr;
}

void CPKIXCertificate::ReleaseValue(AsnContext* ctx, void* value) {
    if (!value)
        return;
    VQA_TBSCertificate* v = static_cast<VQA_TBSCertificate*>(value);
    // Frees the open-type encodings made by EncodeOpenType and clears the fields, so a second
    // release finds nothing to free.
    for (AsnOpenType* field : {&v->issuer, &v->subject, &v->signature, &v->extensions}) {
        if (field->encoded)
            FreeAsnEncoding(ctx, field->encoded);
        *field = {0, 0, nullptr, nullptr};
    }
    // The public key info releases its own parts, since only it knows whether its key bytes were
    // allocated.
    subjectPublicKeyInfo.ReleaseValue(ctx, &v->subjectPublicKeyInfo);
}

void CPKIXCertificate::Reset() {
    signature.Reset();
    serialNumber.Reset();
    issuer.Reset();
    validity.Reset();
    subject.Reset();
    subjectPublicKeyInfo.Reset();
    subjectUniqueID.Reset();
    issuerUniqueID.Reset();
    extensions.Reset();
    ClearByteBuffer(&subjectEncoding);
    ClearByteBuffer(&issuerEncoding);
    version = 0;
    hasSubjectUniqueID = 0;
    hasIssuerUniqueID = 0;
}

// ---- Certificate ----

CPKIXSignedCertificate::~CPKIXSignedCertificate() {
    Reset();
    // signedPart is cleared here as well, because Reset leaves it alone.
    ClearByteBuffer(&signedPart);
}

HRESULT CPKIXSignedCertificate::LoadValue(AsnContext* ctx, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_Certificate* v = static_cast<const VQA_Certificate*>(value);
    HRESULT hr = DecodeField(&signatureAlgorithm, ctx, v->signatureAlgorithm);
    if (SUCCEEDED(hr))
        hr = SetByteBuffer(&signature, v->signature.value, v->signature.length / 8);
    if (SUCCEEDED(hr))
        hr = DecodeField(&tbsCertificate, ctx, v->tbsCertificate);
    if (FAILED(hr)) {
        Reset();
        return hr;
    }
    // The bytes the issuer signed; a failed copy leaves them empty.
    if (FAILED(CopyField(&signedPart, v->tbsCertificate)))
        ClearByteBuffer(&signedPart);
    return S_OK;
}

HRESULT CPKIXSignedCertificate::FillValue(AsnContext* ctx, void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    if (!value)
        return E_INVALIDARG;
    VQA_Certificate* v = static_cast<VQA_Certificate*>(value);
    memset(v, 0, sizeof(*v));
    HRESULT hr = signatureAlgorithm.EncodeOpenType(ctx, &v->signatureAlgorithm);
    if (SUCCEEDED(hr)) {
        // The signature is pointed at without copying and is not freed by ReleaseValue.
        v->signature.value = signature.data;
        v->signature.length = static_cast<uint32_t>(signature.length * 8);
        hr = tbsCertificate.EncodeOpenType(ctx, &v->tbsCertificate);
    }
    if (FAILED(hr))
        ReleaseValue(ctx, value);
    return hr;
}

void CPKIXSignedCertificate::ReleaseValue(AsnContext* ctx, void* value) {
    if (!value)
        return;
    VQA_Certificate* v = static_cast<VQA_Certificate*>(value);
    // Frees the two encodings made by EncodeOpenType; the signature bytes stay owned by the
    // object.
    for (AsnOpenType* field : {&v->tbsCertificate, &v->signatureAlgorithm}) {
        if (field->encoded)
            FreeAsnEncoding(ctx, field->encoded);
        *field = {0, 0, nullptr, nullptr};
    }
}

void CPKIXSignedCertificate::Reset() {
    tbsCertificate.Reset();
    signatureAlgorithm.Reset();
    ClearByteBuffer(&signature);
}
