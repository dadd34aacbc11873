// Arbitrary input through the ASN.1 runtime by PDU number, from the first
// octet on: every PDU of the certificate-shaped tables decodes the input; what
// decodes is encoded as DER, which must decode again and encode to the same
// bytes; the open types inside are decoded by their own numbers and given back
// with their parent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "asn1/internal/asnruntime.h"
#include "tests/asn1/certspec.h"

namespace {

AsnRtWorld* World() {
    static AsnRtWorld* world = [] {
        AsnRtWorld* w = nullptr;
        if (AsnRtInit(certspec::Spec(), &w) != kAsnOk)
            abort();
        AsnRtSetLimits(w, {48, 8u << 20});
        return w;
    }();
    return world;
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AsnRtWorld* w = World();
    const AsnSpec* spec = certspec::Spec();
    for (size_t i = 0; i < spec->count; ++i) {
        int32_t pdu = spec->entries[i].pdu;
        void* value = nullptr;
        if (AsnRtDecode(w, pdu, data, size, &value) != kAsnOk)
            continue;
        CheckDer(w, pdu, value);
        if (pdu == certspec::kPduCertificate) {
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
    return 0;
}
