// LoadValue and Reset of the CRL classes.
#include "asn1/pkixcrl.h"

#include "asn1/internal/pdutypes.h"

namespace {

// The time is chosen by its CHOICE tag: a UTCTime or GeneralizedTime is converted, and any other
// choice returns S_OK without touching the time. It therefore relies on the caller having emptied
// the time first, which each LoadValue does through Reset.
HRESULT LoadTime(TimeValue* time, const VQA_Time& asnTime) {
    switch (asnTime.choice) {
    case kTimeUtc:
        return TimeFromUtcTime(time, &asnTime.u.utcTime);
    case kTimeGeneral:
        return TimeFromGeneralTime(time, &asnTime.u.generalTime);
    default:
        return S_OK; // stays empty
    }
}

// Freeing and then re-initialising leaves a value that can be loaded again, which lets Reset be
// followed by another LoadValue.
void EmptyTime(TimeValue* time) {
    FreeTimeValue(time);
    InitTimeValue(time);
}

// Decodes an open-type field into a member; a field of length 0 is left
// undecoded and the member stays empty.
HRESULT DecodeField(iVQPdu* member, AsnContext* ctx, const AsnOpenType& field) {
    if (field.length == 0)
        return S_OK;
    // The member decodes a copy with its decoded pointer cleared, so the caller's field is never
    // changed by the call.
    AsnOpenType record = field;
    record.decoded = nullptr;
    return member->DecodeOpenType(ctx, &record, 1);
}

} // namespace

// ---- One revoked entry ----

CPKIXRevokedCertificate::CPKIXRevokedCertificate(CVQOut* traceOut)
    : CVQASNTpl(traceOut), crlEntryExtensions(traceOut) {
    InitTimeValue(&revocationDate);
}

HRESULT CPKIXRevokedCertificate::LoadValue(AsnContext* ctx, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    // Reset comes before the null test, so every failing path, E_INVALIDARG included, leaves the
    // entry empty.
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_RevokedCertificate* v = static_cast<const VQA_RevokedCertificate*>(value);
    HRESULT hr =
        SetByteBuffer(&userCertificate, v->userCertificate.value, v->userCertificate.length);
    if (SUCCEEDED(hr))
        hr = LoadTime(&revocationDate, v->revocationDate);
    // Mask bit 1 marks crlEntryExtensions as present. Without it the extensions stay as empty as
    // Reset left them.
    if (SUCCEEDED(hr) && (v->mask & 1))
        hr = DecodeField(&crlEntryExtensions, ctx, v->crlEntryExtensions);
    // Rolling back the partial load keeps the rule that a load either completes or leaves the
    // object empty.
    if (FAILED(hr))
        Reset();
    return hr;
}

void CPKIXRevokedCertificate::Reset() {
    ClearByteBuffer(&userCertificate);
    EmptyTime(&revocationDate);
    crlEntryExtensions.Reset();
}

// ---- TBSCertList ----

CPKIXTbsCertList::CPKIXTbsCertList(CVQOut* traceOut)
    : CVQASNTpl(traceOut), signature(traceOut), issuer(traceOut), crlExtensions(traceOut) {
    InitTimeValue(&thisUpdate);
    InitTimeValue(&nextUpdate);
}

HRESULT CPKIXTbsCertList::LoadValue(AsnContext* ctx, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_TBSCertList* v = static_cast<const VQA_TBSCertList*>(value);
    // Mask bit 1 marks an encoded version, and the value is held one higher. An encoded 1 gives 2,
    // and an absent field gives 1.
    version = (v->mask & 1) ? v->version + 1 : 1;
    HRESULT hr = DecodeField(&signature, ctx, v->signature);
    if (SUCCEEDED(hr))
        hr = DecodeField(&issuer, ctx, v->issuer);
    if (SUCCEEDED(hr))
        hr = SetByteBuffer(&issuerEncoding, v->issuer.encoded, v->issuer.length);
    if (SUCCEEDED(hr))
        hr = LoadTime(&thisUpdate, v->thisUpdate);
    // Mask bit 2 marks nextUpdate. When it is absent, nextUpdate keeps the empty value that Reset
    // gave it.
    if (SUCCEEDED(hr) && (v->mask & 2))
        hr = LoadTime(&nextUpdate, v->nextUpdate);
    if (SUCCEEDED(hr) && (v->mask & 4)) {
        // The loop stops at the first failure. An entry becomes owned by revokedCertificates only
        // once push_back succeeds, so until then a failed load or push must delete it here.
        for (AsnListNode* node = v->revokedCertificates; node && SUCCEEDED(hr); node = node->next) {
            CPKIXRevokedCertificate* entry = new (std::nothrow) CPKIXRevokedCertificate(out);
            hr = entry ? entry->LoadValue(ctx, AsnListValue<VQA_RevokedCertificate>(node))
                       : E_OUTOFMEMORY;
            if (SUCCEEDED(hr)) {
                try {
                    revokedCertificates.push_back(entry);
                } catch (...) {
                    hr = E_OUTOFMEMORY;
                }
            }
            if (FAILED(hr))
                delete entry;
        }
    }
    if (SUCCEEDED(hr) && (v->mask & 8))
        hr = DecodeField(&crlExtensions, ctx, v->crlExtensions);
    // Reset also deletes the entries already pushed before the failure.
    if (FAILED(hr))
        Reset();
    return hr;
}

void CPKIXTbsCertList::Reset() {
    for (CPKIXRevokedCertificate* entry : revokedCertificates)
        delete entry;
    revokedCertificates.clear();
    signature.Reset();
    issuer.Reset();
    EmptyTime(&thisUpdate);
    EmptyTime(&nextUpdate);
    ClearByteBuffer(&issuerEncoding);
    crlExtensions.Reset();
    // A version of 0 marks an empty object, apart from the 1 that any completed load gives.
    version = 0;
}

// ---- CertificateList ----

CPKIXCertificateList::~CPKIXCertificateList() {
    // Reset keeps signedPart, so only the destructor releases it.
    Reset();
    ClearByteBuffer(&signedPart);
}

HRESULT CPKIXCertificateList::LoadValue(AsnContext* ctx, const void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    Reset();
    if (!value)
        return E_INVALIDARG;
    const VQA_CertificateList* v = static_cast<const VQA_CertificateList*>(value);
    // The signature BIT STRING length counts bits, and dividing by 8 keeps whole octets: 2048 bits
    // gives 256 bytes.
    HRESULT hr = SetByteBuffer(&signature, v->signature.value, v->signature.length / 8);
    if (SUCCEEDED(hr))
        hr = DecodeField(&signatureAlgorithm, ctx, v->signatureAlgorithm);
    if (SUCCEEDED(hr))
        hr = DecodeField(&tbsCertList, ctx, v->tbsCertList);
    if (SUCCEEDED(hr)) {
        // signedPart keeps the TBS bytes exactly as input. A zero-length TBS clears it, since
        // Reset leaves the previous load's bytes in place.
        if (v->tbsCertList.length == 0)
            ClearByteBuffer(&signedPart);
        else
            hr = SetByteBuffer(&signedPart, v->tbsCertList.encoded, v->tbsCertList.length);
    }
    if (FAILED(hr))
        Reset();
    return hr;
}

void CPKIXCertificateList::Reset() {
    signatureAlgorithm.Reset();
    ClearByteBuffer(&signature);
    tbsCertList.Reset();
}
