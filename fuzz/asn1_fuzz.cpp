// Arbitrary input through the ASN.1 runtime by PDU number, from the first
// octet on: every PDU of the certificate-shaped tables and of the system's own
// specification decodes the input; what decodes is encoded as DER, which must
// decode again and encode to the same bytes; the open types inside are decoded
// by their own numbers and given back with their parent. Then every PDU class
// decodes the input with load set, through a codec context whose registry
// table resolves PBE parameters, and encodes again where it writes. The
// certificate classes decode it through a certificate context (extension and
// name-attribute rows), as does the whole-name reader of subject alt names,
// and the certificate object loads it and answers every getter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "asn1/asncontext.h"
#include "asn1/internal/asnruntime.h"
#include "asn1/pduregistry.h"
#include "asn1/pkcs12pdus.h"
#include "asn1/pkcspdus.h"
#include "asn1/pkixcert.h"
#include "asn1/pkixextensions.h"
#include "asn1/stringpdus.h"
#include "asn1/vqpdu.h"
#include "pki/certapi.h"
#include "pki/p12api.h"
#include "pki/p7certlist.h"
#include "runtime/strings.h"
#include "tests/asn1/certmodel.h"

namespace {

// Builds a runtime world for one specification. A failed init aborts, because no run can go on
// without it. Every world and context in this file gets the same limits pair, 48 and 8u << 20 =
// 8388608.
AsnRtWorld* MakeWorld(const AsnSpec* spec) {
    AsnRtWorld* w = nullptr;
    if (AsnRtInit(spec, &w) != kAsnOk)
        abort();
    AsnRtSetLimits(w, {48, 8u << 20});
    return w;
}

// Built once, on the first call, and then shared by every later run. The live-value check in
// ThroughSpec therefore needs each run to free all it decoded.
AsnRtWorld* World() {
    static AsnRtWorld* world = MakeWorld(certmodel::Spec());
    return world;
}

AsnRtWorld* SystemWorld() {
    static AsnRtWorld* world = MakeWorld(VynAsnSpecification());
    return world;
}

// The PKCS#12 table: PBE parameters of algorithm identifiers are made through it.
AsnContext* Context() {
    // The context lives in a static inside the lambda, so the returned pointer stays valid for the
    // whole process. InitAsnContext comes before OpenAsnContext, and a failed open aborts.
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

// The certificate table: extensions and name attributes are made through it.
AsnContext* CertificateContext() {
    // Built the same way as Context but over the certificate table. ThroughObjects checks this
    // context's world for live values after every run.
    static AsnContext* ctx = [] {
        static AsnContext c;
        InitAsnContext(&c);
        if (OpenAsnContext(&c, VynAsnSpecification(), g_certificatePduTable, 0) != S_OK)
            abort();
        AsnRtSetLimits(c.world, {48, 8u << 20});
        return &c;
    }();
    return ctx;
}

// Constructs T with nullptr and decodes with the last argument 1. Only if that succeeds does it
// encode again. An encode failure is tolerated, and a successful encoding is released through the
// same context that made it.
template <class T>
void ThroughObject(const uint8_t* data, size_t size, AsnContext* ctx = Context()) {
    T object(nullptr);
    if (object.DecodeBytes(ctx, data, static_cast<uint32_t>(size), 1) != S_OK)
        return;
    uint8_t* der = nullptr;
    uint32_t length = 0;
    if (object.EncodeToBytes(ctx, &der, &length) == S_OK)
        FreeAsnEncoding(ctx, der);
}

// The string, extension and PKCS classes use the default PKCS#12 context; from CPKIXName on, the
// classes go through the certificate context.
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
    ThroughObject<CP7ContentInfo>(data, size);
    ThroughObject<CP7SignedData>(data, size);
    ThroughObject<CP7DigestInfo>(data, size);
    ThroughObject<CP7EncryptedContentInfo>(data, size);
    ThroughObject<CP7EncryptedData>(data, size);
    ThroughObject<CP12Pfx>(data, size);
    ThroughObject<CP12AuthenticatedSafe>(data, size);
    ThroughObject<CP12SafeContents>(data, size);
    ThroughObject<CP12CertBag>(data, size);
    ThroughObject<CP9FriendlyName>(data, size);
    AsnContext* cert = CertificateContext();
    ThroughObject<CPKIXName>(data, size, cert);
    ThroughObject<CPKIXRdn>(data, size, cert);
    ThroughObject<CPKIXAlgorithmIdentifier>(data, size, cert);
    ThroughObject<CPKIXExtensions>(data, size, cert);
    ThroughObject<CPKIXExtension>(data, size, cert);
    ThroughObject<CPKIXSerialNo>(data, size, cert);
    ThroughObject<CPKIXValidity>(data, size, cert);
    ThroughObject<CPKIXUniqueId>(data, size, cert);
    ThroughObject<CPKIXPublicKeyInfo>(data, size, cert);
    ThroughObject<CPKIXCertificate>(data, size, cert);
    ThroughObject<CPKIXSignedCertificate>(data, size, cert);
    // The input as a subject alt name's value, every name decoded whole.
    if (size > 0)
        DecodeGeneralNamesWhole(cert, data, static_cast<uint32_t>(size));
    // Every value decoded through the certificate context must be freed by now; any value left
    // alive aborts the run. The PKCS#12 context's world is checked in the entry point instead.
    if (AsnRtLiveValues(cert->world) != 0)
        abort();
}

// Frees each of the count strings but not the array that holds them; callers free the array
// themselves.
void Free(CountedString* texts, size_t count) {
    for (size_t i = 0; i < count; ++i)
        CountedStringFree(texts[i]);
}

// The certificate object over the input, every getter asked.
void ThroughCertApi(const uint8_t* data, size_t size) {
    iCertApi* api = nullptr;
    if (CreateCertApi(&api) != S_OK)
        abort();
    // The api holds a reference to this string, so the string is freed only after api->Release at
    // the end.
    CountedString encoding = CountedStringAllocBytes(data, size);
    api->SetEncodedRef(&encoding);
    // The result of CheckEncoding is ignored; only Decode decides whether the getters run.
    api->CheckEncoding();
    if (api->Decode() == S_OK) {
        int n = 0, m = 0;
        uint32_t mask = 0;
        uint64_t t1 = 0, t2 = 0;
        // Both slots start as nullptr. They are set back to nullptr before the RSA key getter,
        // because Free has already released what the name getters put there.
        CountedString a[2] = {nullptr, nullptr};
        api->GetVersion(&n);
        api->GetSubjectDisplayName(&a[0]);
        api->GetIssuerDisplayName(&a[1]);
        Free(a, 2);
        // Both getters share one signature, so one loop serves them. A returned parts block is
        // freed string by string over kNamePartCount entries, then as a whole.
        for (auto getter : {&iCertApi::GetSubjectNameParts, &iCertApi::GetIssuerNameParts}) {
            CertNameParts* parts = nullptr;
            if ((api->*getter)(&parts) == S_OK && parts) {
                Free(parts->parts, kNamePartCount);
                free(parts);
            }
        }
        // The results of these getters are ignored; n and m are scratch outputs reused across
        // calls.
        api->GetValidity(&t1, &t2);
        api->GetKeyUsage(&mask);
        WCHAR** purposes = nullptr;
        uint32_t count = 0;
        // Only when the getter succeeds are the purpose strings freed, each one first and then the
        // array.
        if (api->GetExtendedKeyUsages(&purposes, &count) == S_OK) {
            for (uint32_t i = 0; i < count; ++i)
                free(purposes[i]);
            free(purposes);
        }
        api->CheckForEncryption(0, 0, &n);
        api->CheckForSignature(1, 1, &n);
        a[0] = a[1] = nullptr;
        api->GetRsaPublicKey(&a[0], &a[1]);
        Free(a, 2);
        api->GetPublicKeyAlgorithm(&n);
        api->GetSignatureScheme(&n, &m);
        api->GetSignatureAlgorithm(&n);
        api->GetBasicConstraints(&n, &m);
        api->IsUnknownExtensionCritical(&n);
        api->IsNameConstraintsCritical(&n);
        // Eight getters share one signature. Each output starts as nullptr and is passed to
        // CountedStringFree whatever the getter returned.
        for (auto getter :
             {&iCertApi::GetSubjectEncoding, &iCertApi::GetSignatureValue, &iCertApi::GetSignedPart,
              &iCertApi::GetSerialNumber, &iCertApi::GetSubjectDer, &iCertApi::GetIssuerDer,
              &iCertApi::GetAuthorityKeyId, &iCertApi::GetSubjectKeyId}) {
            CountedString out = nullptr;
            (api->*getter)(&out);
            CountedStringFree(out);
        }
    }
    // The api is released before the string it refers to is freed.
    api->Release();
    CountedStringFree(encoding);
}

// A PKCS#12 callback without cryptography, so that a run costs no key
// derivation: every MAC passes and every "decryption" gives the input back,
// which the reader then decodes as SafeContents or PrivateKeyInfo.
class IdentityCallback : public iP12ApiCallback {
public:
    // Reference counting always returns 1 and frees nothing, since the only instance lives on the
    // stack in ThroughPkcsObjects and must not be deleted through Release.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
    HRESULT SetPassword(const WCHAR*) override { return S_OK; }
    HRESULT CheckMac(uint32_t, CountedString, uint32_t, CountedString, const uint8_t*,
                     uint32_t) override {
        return S_OK;
    }
    HRESULT DecryptSafeContents(const P12PbeParams*, const uint8_t* input, uint32_t length,
                                uint8_t** plain, uint32_t* plainLength) override {
        return Copy(input, length, plain, plainLength);
    }
    HRESULT DecryptKey(const P12PbeParams*, const P12KeyAttributes*, CountedString input,
                       uint32_t length, uint8_t** plain, uint32_t* plainLength) override {
        // DecryptKey reads the CountedString input as raw bytes, up to the given length.
        return Copy(reinterpret_cast<const uint8_t*>(input), length, plain, plainLength);
    }
    // Finish hands back the status it is given, unchanged.
    HRESULT Finish(HRESULT status) override { return status; }

private:
    // Allocates at least one byte, so a zero-length input still gets a buffer: with length 0 it
    // calls malloc(1), copies nothing and reports plainLength 0. A failed allocation returns
    // E_OUTOFMEMORY and leaves plainLength untouched.
    static HRESULT Copy(const uint8_t* input, uint32_t length, uint8_t** plain,
                        uint32_t* plainLength) {
        *plain = static_cast<uint8_t*>(malloc(length ? length : 1));
        if (!*plain)
            return E_OUTOFMEMORY;
        if (length)
            memcpy(*plain, input, length);
        *plainLength = length;
        return S_OK;
    }
};

// The certificate list and the PKCS#12 reader over the input.
void ThroughPkcsObjects(const uint8_t* data, size_t size) {
    // One copy of the input serves both the certificate list and the PKCS#12 reader. It is freed
    // at the end, after both have been released.
    CountedString encoding = CountedStringAllocBytes(data, size);
    iP7CertListApi* list = nullptr;
    if (CreateP7CertListApi(&list) != S_OK)
        abort();
    list->SetEncodedRef(&encoding);
    list->CheckEncoding();
    if (list->Decode() == S_OK) {
        CountedString* certs = nullptr;
        uint32_t count = 0;
        if (list->GetCertificates(&certs, &count) == S_OK) {
            Free(certs, count);
            free(certs);
        }
    }
    list->Release();
    iP12Api* p12 = nullptr;
    if (CreateP12Api(&p12) != S_OK)
        abort();
    p12->SetEncodedRef(&encoding);
    p12->CheckEncoding();
    // The callback lives on the stack and outlives Import, the only call that is given it.
    IdentityCallback callback;
    if (p12->Import(&callback, nullptr) == S_OK) {
        CountedString* certs = nullptr;
        uint32_t count = 0;
        if (p12->GetCertificates(&certs, &count) == S_OK) {
            Free(certs, count);
            free(certs);
        }
        // count, already used for the certificates, is written again by GetRsaKeys before
        // FreeRsaKeyParts reads it.
        RsaPrivateKeyParts* keys = nullptr;
        if (p12->GetRsaKeys(&keys, &count) == S_OK)
            FreeRsaKeyParts(keys, count);
    }
    p12->Release();
    CountedStringFree(encoding);
}

// Checks that DER is stable. Once a value encodes, that encoding must decode and encode again to
// the same length and bytes, or the run aborts. All three results are freed before returning.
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

// Decodes the input as each PDU of the specification in turn, skipping the ones that refuse it,
// and runs the DER check on each value that decodes.
void ThroughSpec(AsnRtWorld* w, const AsnSpec* spec, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < spec->count; ++i) {
        int32_t pdu = spec->entries[i].pdu;
        void* value = nullptr;
        if (AsnRtDecode(w, pdu, data, size, &value) != kAsnOk)
            continue;
        CheckDer(w, pdu, value);
        // The specification is matched by pointer. For a certificate, the encoded TBS part is
        // decoded by its own PDU number and stored as the decoded value. Freeing the parent at the
        // next step must then release it too, or the live-value check below aborts.
        if (spec == certmodel::Spec() && pdu == certmodel::kPduCertificate) {
            auto* cert = static_cast<certmodel::Certificate*>(value);
            void* tbs = nullptr;
            if (AsnRtDecode(w, cert->tbsCertificate.pdu, cert->tbsCertificate.encoded,
                            static_cast<size_t>(cert->tbsCertificate.length), &tbs) == kAsnOk)
                cert->tbsCertificate.decoded = tbs;
        }
        AsnRtFreeValue(w, pdu, value);
    }
    // Every value decoded in this world must have been freed.
    if (AsnRtLiveValues(w) != 0)
        abort();
}

} // namespace

// The runtime worlds see the input first, then the object classes, the certificate object and the
// PKCS readers. The final check covers the PKCS#12 context, whose world ThroughObjects does not
// check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ThroughSpec(World(), certmodel::Spec(), data, size);
    ThroughSpec(SystemWorld(), VynAsnSpecification(), data, size);
    ThroughObjects(data, size);
    ThroughCertApi(data, size);
    ThroughPkcsObjects(data, size);
    if (AsnRtLiveValues(Context()->world) != 0)
        abort();
    return 0;
}
