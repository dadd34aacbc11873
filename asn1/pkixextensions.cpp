// LoadValue and Reset of the X.509 extension classes.
#include "asn1/pkixextensions.h"

#include <cstdlib>
#include <new>

#include "asn1/internal/pdutypes.h"
#include "asn1/internal/tlv.h"

HRESULT CPKIXExtnBasicConstraints::LoadValue(AsnContext*, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_BasicConstraints* v = static_cast<const VQA_BasicConstraints*>(value);
    // Mask bit 1 marks cA and bit 2 marks pathLenConstraint. Absent fields stay 0 from Reset, so
    // an absent path length and a path length of 0 look the same. cA is kept as 0 or 1.
    if (v->mask & 1)
        cA = v->cA ? 1 : 0;
    if (v->mask & 2)
        pathLenConstraint = v->pathLenConstraint;
    return S_OK;
}

void CPKIXExtnBasicConstraints::Reset() {
    cA = 0;
    pathLenConstraint = 0;
}

HRESULT CPKIXExtnKeyUsage::LoadValue(AsnContext*, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const AsnBits* bits = static_cast<const AsnBits*>(value);
    // The length counts bits and is rounded up to whole octets: 9 bits gives 2 octets. With 0 bits
    // no octet is read, and every flag stays 0.
    uint32_t octets = (bits->length + 7) / 8;
    if (octets == 0)
        return S_OK;
    uint8_t first = bits->value[0];
    // Named bits count from the top bit of the first octet. Bit 0 (0x80) is digitalSignature and
    // bit 7 (0x01) is encipherOnly. For example, 0x86 sets digitalSignature, keyCertSign and
    // cRLSign.
    int32_t* flags[8] = {&digitalSignature, &nonRepudiation, &keyEncipherment, &dataEncipherment,
                         &keyAgreement,     &keyCertSign,    &cRLSign,         &encipherOnly};
    for (int i = 0; i < 8; ++i)
        if (first & (0x80 >> i))
            *flags[i] = 1;
    // decipherOnly is bit 8, the top bit of the second octet, and it is only looked at when that
    // octet exists.
    if (octets >= 2 && (bits->value[1] & 0x80))
        decipherOnly = 1;
    return S_OK;
}

void CPKIXExtnKeyUsage::Reset() {
    digitalSignature = nonRepudiation = keyEncipherment = dataEncipherment = keyAgreement =
        keyCertSign = cRLSign = encipherOnly = decipherOnly = 0;
}

namespace {

// A counted string holding length octets (not a text).
HRESULT OctetsToCounted(const AsnOctets* octets, CountedString* out) {
    *out = CountedStringAllocBytes(octets->value, octets->length);
    return *out ? S_OK : E_OUTOFMEMORY;
}

} // namespace

HRESULT CPKIXExtnAuthorityKeyIdentifier::LoadValue(AsnContext*, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_AuthorityKeyIdentifier* v = static_cast<const VQA_AuthorityKeyIdentifier*>(value);
    // The keyIdentifier field is mask bit 1. Without it the load succeeds with hasKeyIdentifier 0,
    // and no other field of the extension is kept.
    if (!(v->mask & 1))
        return S_OK;
    HRESULT hr = OctetsToCounted(&v->keyIdentifier, &keyIdentifier);
    if (FAILED(hr)) {
        Reset();
        return hr;
    }
    // The flag is set only after the copy succeeds, so it never points at a missing string.
    hasKeyIdentifier = 1;
    return S_OK;
}

void CPKIXExtnAuthorityKeyIdentifier::Reset() {
    CountedStringFree(keyIdentifier);
    keyIdentifier = nullptr;
    hasKeyIdentifier = 0;
}

HRESULT CPKIXExtnSubjectKeyIdentifier::LoadValue(AsnContext*, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    HRESULT hr = OctetsToCounted(static_cast<const AsnOctets*>(value), &keyIdentifier);
    if (FAILED(hr))
        Reset();
    return hr;
}

void CPKIXExtnSubjectKeyIdentifier::Reset() {
    CountedStringFree(keyIdentifier);
    keyIdentifier = nullptr;
}

HRESULT CPKIXExtnExtendedKeyUsage::LoadValue(AsnContext* ctx, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    // Each list node holds one encoded OID. Each is copied into its own malloc'd OidValue, which
    // keyPurposes owns and Reset frees with ClearOidValue and free.
    for (AsnListNode* node = static_cast<const VQA_ExtKeyUsageSyntax_*>(value)->head; node;
         node = node->next) {
        OidValue* oid = static_cast<OidValue*>(malloc(sizeof(OidValue)));
        if (!oid) {
            Reset();
            return E_OUTOFMEMORY;
        }
        InitOidValue(oid);
        HRESULT hr = SetOidValueFromEncodedOid(oid, ctx, AsnListValue<AsnEncodedOid>(node));
        if (SUCCEEDED(hr)) {
            try {
                keyPurposes.push_back(oid);
            } catch (const std::bad_alloc&) {
                hr = E_OUTOFMEMORY;
            }
        }
        // An OID not yet in the vector is freed here. Reset then frees those before it, so a
        // failure always leaves the list empty.
        if (FAILED(hr)) {
            ClearOidValue(oid);
            free(oid);
            Reset();
            return hr;
        }
    }
    return S_OK;
}

void CPKIXExtnExtendedKeyUsage::Reset() {
    for (OidValue* oid : keyPurposes) {
        ClearOidValue(oid);
        free(oid);
    }
    keyPurposes.clear();
}

// There is no Reset here: indirectCRL is the only field kept, and it is overwritten outright. Mask
// bit 16 marks indirectCRL as present, and when absent it is 0.
HRESULT CPKIXExtnIssuingDistPoint::LoadValue(AsnContext*, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    if (!value)
        return E_INVALIDARG;
    const VQA_IssuingDistributionPoint* v = static_cast<const VQA_IssuingDistributionPoint*>(value);
    indirectCRL = (v->mask & 16) && v->indirectCRL ? 1 : 0;
    return S_OK;
}

void CPKIXExtnIssuingDistPoint::Reset() {
    indirectCRL = 0;
}

// The reason is the encoded ENUMERATED offset from kCrlReasonUnspecified. It is summed as
// unsigned, so a large encoded value wraps instead of overflowing int.
HRESULT CPKIXExtnCRLReason::LoadValue(AsnContext*, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    if (!value)
        return E_INVALIDARG;
    // No range test: an unknown reason keeps its number.
    reason = static_cast<int32_t>(
        static_cast<uint32_t>(kCrlReasonUnspecified) +
        static_cast<uint32_t>(static_cast<const VQA_CRLReason*>(value)->value));
    return S_OK;
}

void CPKIXExtnCRLReason::Reset() {
    reason = kCrlReasonUnspecified;
}

HRESULT CPKIXExtnCertIssuer::LoadValue(AsnContext*, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    if (!value)
        return E_INVALIDARG;
    // Only the first name counts; RFC 5280 requires it to be a directoryName.
    // A first name of another form leaves nothing to compare with an issuer.
    AsnListNode* first = static_cast<const VQA_GeneralNames_*>(value)->head;
    // Every path sets issuer through SetByteBuffer. An empty list, or a first name of another
    // form, gives it length 0.
    if (!first)
        return SetByteBuffer(&issuer, nullptr, 0);
    const VQA_GeneralName* name = AsnListValue<VQA_GeneralName>(first);
    if (name->choice != kGeneralNameDirectoryName)
        return SetByteBuffer(&issuer, nullptr, 0);
    // issuer holds the directoryName's input bytes, not a decoded Name.
    return SetByteBuffer(&issuer, name->u.directoryName.encoded, name->u.directoryName.length);
}

void CPKIXExtnCertIssuer::Reset() {
    ClearByteBuffer(&issuer);
}

// ---- GeneralNames decoded whole ----

namespace {

// Bounds the nesting that an indefinite length makes AsnReadTlv walk.
constexpr uint32_t kTlvDepth = kAsnDefaultLimits.maxDepth;

// A runtime value decoded through the context, given back when the holder goes.
class Decoded {
public:
    Decoded(AsnContext* ctx, int32_t pdu, const uint8_t* data, uint64_t length)
        : ctx_(ctx), pdu_(pdu) {
        // AsnBuffer counts in 32 bits, so an empty input is reported as truncated and one above
        // UINT32_MAX as too big. Neither is decoded.
        if (length == 0 || length > UINT32_MAX) {
            status_ = AsnStatusFromError(length ? kAsnErrTooBig : kAsnErrTruncated);
            return;
        }
        AsnBuffer buffer = {static_cast<uint32_t>(length), const_cast<uint8_t*>(data)};
        status_ = DecodeAsnBuffer(ctx, pdu, &buffer, &value_);
        // After a failed decode value_ is null, so get() gives null and the destructor hands null
        // to FreeAsnPdu.
        if (status_ != S_OK)
            value_ = nullptr;
    }
    ~Decoded() { FreeAsnPdu(ctx_, pdu_, value_); }
    Decoded(const Decoded&) = delete;
    Decoded& operator=(const Decoded&) = delete;
    // A value gives S_OK and a failure code from decoding passes through. A success code other
    // than S_OK, which leaves no value, becomes E_FAIL.
    HRESULT status() const { return value_ ? S_OK : FAILED(status_) ? status_ : E_FAIL; }
    template <typename T> const T* get() const { return static_cast<const T*>(value_); }

private:
    AsnContext* ctx_;
    int32_t pdu_;
    HRESULT status_ = E_FAIL;
    void* value_ = nullptr;
};

// OID content octets as X.690 writes them: at least one octet, no
// subidentifier that starts with a 0x80 octet or runs past the end.
bool OidWhole(const uint8_t* p, size_t n) {
    // The last octet must end a subidentifier. For example, 2A 86 48 passes, 2A 86 fails because
    // its last octet has the high bit set, and 2A 80 01 fails because 80 starts a subidentifier.
    if (n == 0 || (p[n - 1] & 0x80))
        return false;
    bool first = true;
    for (size_t i = 0; i < n; ++i) {
        if (first && p[i] == 0x80)
            return false;
        // first is true when the next octet begins a new subidentifier, which is the case after
        // any octet with its high bit clear.
        first = (p[i] & 0x80) == 0;
    }
    return true;
}

// The one TLV that fills [p, p + n) exactly.
bool OneTlv(const uint8_t* p, uint64_t n, AsnTlv* tlv) {
    // Requiring totalLength to equal n rejects trailing bytes, and kTlvDepth bounds how deep an
    // indefinite length can nest.
    return p && n > 0 && AsnReadTlv(p, p + n, kTlvDepth, tlv) == kAsnOk && tlv->totalLength == n;
}

// A value of ANY in the form X.690 fixes for its universal type. Values of
// other classes, and constructed ones, are their owner's to read.
bool AnyValueWhole(const AsnTlv& v) {
    if ((v.tag >> 30) != 0 || v.constructed) // not universal, or constructed
        return true;
    const uint8_t* c = v.content;
    const size_t n = v.contentLength;
    switch (v.tag) {
    case kAsnTagBoolean:
        return n == 1;
    case kAsnTagInteger:
    case kAsnTagEnumerated: // one octet or more, without a redundant sign octet
        // A leading octet is redundant when the next octet's top bit already gives the sign. So 00
        // 7F and FF 80 are rejected, while 00 80 and FF 7F pass.
        return n == 1 ||
               (n > 1 && !(c[0] == 0x00 && c[1] < 0x80) && !(c[0] == 0xFF && c[1] >= 0x80));
    case kAsnTagNull:
        return n == 0;
    case kAsnTagOid:
        return OidWhole(c, n);
    case kAsnTagBitString:
        // The first octet counts unused bits, from 0 to 7. A BIT STRING with no data octets must
        // state 0 unused bits.
        return n >= 1 && c[0] <= 7 && (n > 1 || c[0] == 0);
    case kAsnTagBmpString:
        // BMPString holds 2 octets per character and UniversalString holds 4.
        return n % 2 == 0;
    case kAsnTagUniversalString:
        return n % 4 == 0;
    default:
        return true;
    }
}

bool CharacterExists(uint32_t c) {
    // The character must be a Unicode scalar value: at most 0x10FFFF and outside the surrogates
    // D800 to DFFF.
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// UTF-8 in its shortest form, of characters that exist.
bool Utf8Whole(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n;) {
        const uint8_t b = p[i];
        size_t extra = 0;
        uint32_t c = b, least = 0;
        // The lead byte sets the number of continuation bytes and the smallest code point allowed.
        // Continuation bytes 80 to BF and leads from F8 up fall into the final branch and are
        // rejected.
        if (b >= 0xF0 && b < 0xF8) {
            extra = 3, c = b & 0x07, least = 0x10000;
        } else if (b >= 0xE0 && b < 0xF0) {
            extra = 2, c = b & 0x0F, least = 0x800;
        } else if (b >= 0xC0 && b < 0xE0) {
            extra = 1, c = b & 0x1F, least = 0x80;
        } else if (b >= 0x80) {
            return false;
        }
        // Fewer continuation bytes remain than the lead needs. For example, with n 3, i 1 and lead
        // E2 needing 2, n minus i is 2, so it fails.
        if (n - i <= extra)
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            c = c << 6 | (p[i + k] & 0x3F);
        }
        // least rejects overlong forms: C0 80 gives 0, which is below 0x80. F4 90 80 80 gives
        // 0x110000, which CharacterExists rejects.
        if (c < least || !CharacterExists(c))
            return false;
        i += extra + 1;
    }
    return true;
}

// An attribute value of a name: a character string of a type names are
// written in, of characters that exist (the segments of a BER string
// gathered), or a BIT STRING (x500UniqueIdentifier).
bool AttributeValueWhole(AsnContext* ctx, const AsnOpenType& value) {
    AsnTlv tlv;
    // The value must be exactly one TLV before its type is looked at.
    if (!OneTlv(value.encoded, value.length, &tlv))
        return false;
    // A BIT STRING is only checked in primitive form and is never decoded as text.
    if (tlv.tag == kAsnTagBitString)
        return !tlv.constructed && AnyValueWhole(tlv);
    // Any other tag must decode as one of the lenient string forms, or the value is not whole.
    Decoded decoded(ctx, kPduLenientString, value.encoded, value.length);
    const VQA_X520name* text = decoded.get<VQA_X520name>();
    if (!text)
        return false;
    switch (text->choice) {
    case kDsUtf8:
        return Utf8Whole(text->u.utf8String.value, text->u.utf8String.length);
    case kDsBmp: // UCS-2: a surrogate is no character
        for (uint32_t i = 0; i < text->u.bmpString.length; ++i)
            if (!CharacterExists(text->u.bmpString.value[i]))
                return false;
        return true;
    case kDsUniversal:
        for (uint32_t i = 0; i < text->u.universalString.length; ++i)
            if (!CharacterExists(text->u.universalString.value[i]))
                return false;
        return true;
    case kDsIa5 + 2: // VisibleString: no attribute of a name is of this type
        return false;
    default: // teletex, printable, IA5 and numeric strings: octets
        return true;
    }
}

// Name ::= SEQUENCE OF SET OF SEQUENCE { type OBJECT IDENTIFIER, value ANY }
bool NameWhole(AsnContext* ctx, const AsnOpenType& encoded) {
    // The first attribute with a malformed OID or value makes the Name fail. A Name with no RDNs
    // passes.
    Decoded decoded(ctx, kPduName, encoded.encoded, encoded.length);
    const VQA_Name* name = decoded.get<VQA_Name>();
    if (!name)
        return false;
    for (AsnListNode* rdn = name->rdnSequence; rdn; rdn = rdn->next)
        for (AsnListNode* node = *AsnListValue<AsnListNode*>(rdn); node; node = node->next) {
            const auto* attribute = AsnListValue<VQA_AttributeTypeAndValue>(node);
            if (!OidWhole(attribute->type.value, attribute->type.length) ||
                !AttributeValueWhole(ctx, attribute->value))
                return false;
        }
    return true;
}

// The contents of an alternative's own constructed TLV.
bool ConstructedContents(const AsnOpenType& encoded, const uint8_t** p, const uint8_t** end) {
    AsnTlv outer;
    // The alternative's outer TLV must be constructed and fill the field exactly. For x400Address
    // this is the whole check.
    if (!OneTlv(encoded.encoded, encoded.length, &outer) || !outer.constructed)
        return false;
    *p = outer.content;
    *end = outer.content + outer.contentLength;
    return true;
}

// OtherName ::= SEQUENCE { type-id OBJECT IDENTIFIER, value [0] EXPLICIT ANY }
bool OtherNameWhole(const AsnOpenType& encoded) {
    const uint8_t *p = nullptr, *end = nullptr;
    AsnTlv id, value, inner;
    // type-id must be a well-formed OID. The [0] that follows must be constructed, end exactly at
    // the end of the sequence, and wrap one TLV in the form AnyValueWhole accepts.
    if (!ConstructedContents(encoded, &p, &end) || AsnReadTlv(p, end, kTlvDepth, &id) != kAsnOk ||
        id.tag != kAsnTagOid || !OidWhole(id.content, id.contentLength))
        return false;
    p += id.totalLength;
    return AsnReadTlv(p, end, kTlvDepth, &value) == kAsnOk && value.tag == AsnCtxTag(0) &&
           value.constructed && p + value.totalLength == end &&
           OneTlv(value.content, value.contentLength, &inner) && AnyValueWhole(inner);
}

// [n] EXPLICIT DirectoryString
bool DirectoryStringWhole(AsnContext* ctx, const AsnTlv& tagged) {
    AsnTlv inner;
    // The explicit tag must be constructed around exactly one TLV, and that TLV must decode as a
    // DirectoryString.
    if (!tagged.constructed || !OneTlv(tagged.content, tagged.contentLength, &inner))
        return false;
    Decoded decoded(ctx, kPduX520Name, inner.start, inner.totalLength);
    return decoded.get<VQA_X520name>() != nullptr;
}

// EDIPartyName ::= SEQUENCE { nameAssigner [0] DirectoryString OPTIONAL,
//                             partyName [1] DirectoryString }
bool EdiPartyNameWhole(AsnContext* ctx, const AsnOpenType& encoded) {
    const uint8_t *p = nullptr, *end = nullptr;
    AsnTlv field;
    if (!ConstructedContents(encoded, &p, &end) || AsnReadTlv(p, end, kTlvDepth, &field) != kAsnOk)
        return false;
    // When the optional [0] nameAssigner is present, it is checked and stepped over. The next
    // field must then be the [1] partyName, which ends exactly at the end of the sequence.
    if (field.tag == AsnCtxTag(0)) {
        if (!DirectoryStringWhole(ctx, field))
            return false;
        p += field.totalLength;
        if (AsnReadTlv(p, end, kTlvDepth, &field) != kAsnOk)
            return false;
    }
    return field.tag == AsnCtxTag(1) && DirectoryStringWhole(ctx, field) &&
           p + field.totalLength == end;
}

bool GeneralNameWhole(AsnContext* ctx, const VQA_GeneralName& name) {
    const uint8_t *p = nullptr, *end = nullptr;
    switch (name.choice) {
    case kGeneralNameOtherName:
        return OtherNameWhole(name.u.otherName);
    case kGeneralNameX400Address:
        return ConstructedContents(name.u.x400Address, &p, &end);
    case kGeneralNameDirectoryName:
        return NameWhole(ctx, name.u.directoryName);
    case kGeneralNameEdiPartyName:
        return EdiPartyNameWhole(ctx, name.u.ediPartyName);
    case kGeneralNameRegisteredId:
        return OidWhole(name.u.registeredID.value, name.u.registeredID.length);
    // uniformResourceIdentifier, dNSName, rfc822Name and iPAddress are taken as whole once the
    // list decodes.
    default: // the IA5 strings and the address: whole once they decode
        return true;
    }
}

} // namespace

// The list is decoded as the kPduCertificateIssuer PDU. A decode failure returns its status, the
// first name that is not whole gives kAsnErrBadValue, and an empty list returns S_OK.
HRESULT DecodeGeneralNamesWhole(AsnContext* ctx, const uint8_t* data, uint32_t length) {
    VQ_RUNTIME_CHECK(ctx != nullptr && data != nullptr);
    if (!ctx || !data)
        return E_INVALIDARG;
    Decoded decoded(ctx, kPduCertificateIssuer, data, length);
    const VQA_GeneralNames_* names = decoded.get<VQA_GeneralNames_>();
    if (!names)
        return decoded.status();
    for (AsnListNode* node = names->head; node; node = node->next)
        if (!GeneralNameWhole(ctx, *AsnListValue<VQA_GeneralName>(node)))
            return AsnStatusFromError(kAsnErrBadValue);
    return S_OK;
}
