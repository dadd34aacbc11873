// LoadValue and Reset of the X.509 extension classes.
#include "asn1/pkixextensions.h"

#include <cstdlib>
#include <new>

#include "asn1/internal/pdutypes.h"

HRESULT CPKIXExtnBasicConstraints::LoadValue(AsnContext*, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_BasicConstraints* v = static_cast<const VQA_BasicConstraints*>(value);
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
    uint32_t octets = (bits->length + 7) / 8;
    if (octets == 0)
        return S_OK;
    uint8_t first = bits->value[0];
    int32_t* flags[8] = {&digitalSignature, &nonRepudiation, &keyEncipherment, &dataEncipherment,
                         &keyAgreement,     &keyCertSign,    &cRLSign,         &encipherOnly};
    for (int i = 0; i < 8; ++i)
        if (first & (0x80 >> i))
            *flags[i] = 1;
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
    if (!(v->mask & 1))
        return S_OK;
    HRESULT hr = OctetsToCounted(&v->keyIdentifier, &keyIdentifier);
    if (FAILED(hr)) {
        Reset();
        return hr;
    }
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
    if (!first)
        return SetByteBuffer(&issuer, nullptr, 0);
    const VQA_GeneralName* name = AsnListValue<VQA_GeneralName>(first);
    if (name->choice != kGeneralNameDirectoryName)
        return SetByteBuffer(&issuer, nullptr, 0);
    return SetByteBuffer(&issuer, name->u.directoryName.encoded, name->u.directoryName.length);
}

void CPKIXExtnCertIssuer::Reset() {
    ClearByteBuffer(&issuer);
}
