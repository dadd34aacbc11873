// Arbitrary input through the ASN.1 runtime by PDU number, from the first
// octet on: every PDU of the certificate-shaped tables and of the system's own
// specification decodes the input; what decodes is encoded as DER, which must
// decode again and encode to the same bytes; the open types inside are decoded
// by their own numbers and given back with their parent. Then every PDU class
// decodes the input with load set, through a codec context whose registry
// table resolves PBE parameters, and encodes again where it writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "asn1/asncontext.h"
#include "asn1/internal/asnruntime.h"
#include "asn1/pduregistry.h"
#include "asn1/pkcspdus.h"
#include "asn1/pkixextensions.h"
#include "asn1/stringpdus.h"
#include "asn1/vqpdu.h"
#include "tests/asn1/certspec.h"

namespace {

AsnRtWorld* MakeWorld(const AsnSpec* spec) {
    AsnRtWorld* w = nullptr;
    if (AsnRtInit(spec, &w) != kAsnOk)
        abort();
    AsnRtSetLimits(w, {48, 8u << 20});
    return w;
}

AsnRtWorld* World() {
    static AsnRtWorld* world = MakeWorld(certspec::Spec());
    return world;
}

AsnRtWorld* SystemWorld() {
    static AsnRtWorld* world = MakeWorld(VynAsnSpecification());
    return world;
}

// The PKCS#12 table: PBE parameters of algorithm identifiers are made through it.
AsnContext* Context() {
    static AsnContext* ctx = [] {
        static AsnContext c;
        InitAsnContext(&c);
        if (OpenAsnContext(&c, VynAsnSpecification(), g_pkcs12PduTable, 0) != S_OK)
            abort();
        AsnRtSetLimits(c.world, {48, 8u << 20});
        return &c;
    }();
    return ctx;
}

template <class T> void ThroughObject(const uint8_t* data, size_t size) {
    AsnContext* ctx = Context();
    T object(nullptr);
    if (object.DecodeBytes(ctx, data, static_cast<uint32_t>(size), 1) != S_OK)
        return;
    uint8_t* der = nullptr;
    uint32_t length = 0;
    if (object.EncodeToBytes(ctx, &der, &length) == S_OK)
        FreeAsnEncoding(ctx, der);
}

void ThroughObjects(const uint8_t* data, size_t size) {
    ThroughObject<CBaseStringDS3>(data, size);
    ThroughObject<CBaseStringDS4>(data, size);
    ThroughObject<CBaseStringTabChar>(data, size);
    ThroughObject<CBaseStringIA5>(data, size);
    ThroughObject<CX509Binary>(data, size);
    ThroughObject<CPKIXExtnBasicConstraints>(data, size);
    ThroughObject<CPKIXExtnKeyUsage>(data, size);
    ThroughObject<CPKIXExtnAuthorityKeyIdentifier>(data, size);
    ThroughObject<CPKIXExtnSubjectKeyIdentifier>(data, size);
    ThroughObject<CPKIXExtnExtendedKeyUsage>(data, size);
    ThroughObject<CPKIXExtnNameConstraints>(data, size);
    ThroughObject<CPKIXExtnCertPolicies>(data, size);
    ThroughObject<CPKIXExtnPolicyConstraints>(data, size);
    ThroughObject<CPKIXExtnPolicyMappings>(data, size);
    ThroughObject<CPKIXExtnInhibitAnyPolicy>(data, size);
    ThroughObject<CPKIXExtnIssuingDistPoint>(data, size);
    ThroughObject<CPKIXExtnCRLReason>(data, size);
    ThroughObject<CPKIXExtnCertIssuer>(data, size);
    ThroughObject<CP1RSAPublicKey>(data, size);
    ThroughObject<CP1RSAPrivateKey>(data, size);
    ThroughObject<CP1AlgNullParameters>(data, size);
    ThroughObject<CP1AlgorithmIdentifier>(data, size);
    ThroughObject<CP5PbeParameters>(data, size);
    ThroughObject<CP8PrivateKeyInfo>(data, size);
    ThroughObject<CP8EncryptedPrivateKeyInfo>(data, size);
}

void CheckDer(AsnRtWorld* w, int32_t pdu, const void* value) {
    uint8_t* der = nullptr;
    size_t len = 0;
    if (AsnRtEncode(w, pdu, value, &der, &len) != kAsnOk)
        return; // e.g. a local time: not DER
    void* again = nullptr;
    if (AsnRtDecode(w, pdu, der, len, &again) != kAsnOk)
        abort();
    uint8_t* der2 = nullptr;
    size_t len2 = 0;
    if (AsnRtEncode(w, pdu, again, &der2, &len2) != kAsnOk)
        abort();
    if (len2 != len || memcmp(der, der2, len) != 0)
        abort();
    AsnRtFreeMemory(w, der2);
    AsnRtFreeValue(w, pdu, again);
    AsnRtFreeMemory(w, der);
}

void ThroughSpec(AsnRtWorld* w, const AsnSpec* spec, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < spec->count; ++i) {
        int32_t pdu = spec->entries[i].pdu;
        void* value = nullptr;
        if (AsnRtDecode(w, pdu, data, size, &value) != kAsnOk)
            continue;
        CheckDer(w, pdu, value);
        if (spec == certspec::Spec() && pdu == certspec::kPduCertificate) {
            auto* cert = static_cast<certspec::Certificate*>(value);
            void* tbs = nullptr;
            if (AsnRtDecode(w, cert->tbsCertificate.pdu, cert->tbsCertificate.encoded,
                            static_cast<size_t>(cert->tbsCertificate.length), &tbs) == kAsnOk)
                cert->tbsCertificate.decoded = tbs;
        }
        AsnRtFreeValue(w, pdu, value);
    }
    if (AsnRtLiveValues(w) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ThroughSpec(World(), certspec::Spec(), data, size);
    ThroughSpec(SystemWorld(), VynAsnSpecification(), data, size);
    ThroughObjects(data, size);
    if (AsnRtLiveValues(Context()->world) != 0)
        abort();
    return 0;
}
