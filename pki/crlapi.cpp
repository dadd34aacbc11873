// The CRL object: one DER CRL decoded into the CRL PDU tree, and the
// questions asked of it.
#include "pki/crlapi.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "asn1/asncontext.h"
#include "asn1/pduregistry.h"
#include "asn1/pkcspdus.h"
#include "asn1/pkixcrl.h"
#include "asn1/pkixextensions.h"
#include "asn1/stringpdus.h"
#include "asn1/vqout.h"
#include "pki/internal/pkiutil.h"
#include "runtime/checks.h"
#include "runtime/status.h"
#include "runtime/system.h"

namespace {

// App-type numbers that the issuer-name switch and the extension checks compare against.
enum : int32_t {
    kAppIssuingDistPoint = 611,
    kAppCertIssuer = 613,
    kAttrSurname = 501,
    kAttrGivenName = 502,
    kAttrCommonName = 505,
    kAttrOrganization = 508,
    kAttrOrganizationalUnit = 509,
    kAttrEmail = 516,
};

// Returns the text field of the four string PDU kinds handled here, or null for any other value.
// The result points into the decoded tree, so callers copy it before handing it out.
CountedString TextOf(iVQPdu* value) {
    if (auto* s = dynamic_cast<CBaseStringDS3*>(value))
        return s->text;
    if (auto* s = dynamic_cast<CBaseStringDS4*>(value))
        return s->text;
    if (auto* s = dynamic_cast<CBaseStringTabChar*>(value))
        return s->text;
    if (auto* s = dynamic_cast<CBaseStringIA5*>(value))
        return s->text;
    return nullptr;
}

// Equal only when the lengths match and the bytes match. Two empty buffers are equal even when
// either pointer is null, because memcmp is skipped at length 0.
bool SameBytes(const uint8_t* a, uint64_t aLength, const uint8_t* b, uint64_t bLength) {
    return aLength == bLength && (aLength == 0 || memcmp(a, b, aLength) == 0);
}

HRESULT CopyBuffer(const ByteBuffer& buffer, CountedString* out) {
    *out = CountedStringAllocBytes(buffer.data, static_cast<size_t>(buffer.length));
    return *out ? S_OK : E_OUTOFMEMORY;
}

class CCrlApi : public virtual CVQInternalComRootTpl<CCrlApi>,
                public virtual iCrlApi,
                private PkiHeldEncoding<CPKIXCertificateList> {
public:
    VQ_COM_ROOT_IUNKNOWN(CCrlApi)
    VQ_INTERFACE_MAP_BEGIN(iCrlApi)
    VQ_INTERFACE_ENTRY(iCrlApi)
    VQ_INTERFACE_MAP_END()

    HRESULT SetEncodedRef(CountedString* encoding) override {
        // Index entries point into the previously decoded tree, so the index is dropped before the
        // encoding it came from is replaced.
        m_index.clear();
        m_indexed = false;
        HoldEncoding(encoding);
        return S_OK;
    }

    HRESULT CheckEncoding() override { return CheckHeld(g_crlPduTable); }

    // Rebuilds the revoked-serial index only after a successful decode. On failure the index stays
    // empty, and IsRevoked falls back to walking the list.
    HRESULT Decode() override {
        m_index.clear();
        m_indexed = false;
        const HRESULT hr = DecodeHeld(g_crlPduTable);
        if (SUCCEEDED(hr))
            IndexRevoked();
        return hr;
    }

    HRESULT GetIssuerDisplayName(CountedString* text) override {
        if (!Expect(text))
            return E_INVALIDARG;
        CountedString cn = nullptr, surname = nullptr, given = nullptr, unit = nullptr,
                      organization = nullptr, email = nullptr;
        // Each attribute kind keeps the last value seen across all RDNs, so a later common name
        // replaces an earlier one.
        for (CPKIXRdn* rdn : Tbs().issuer.rdns)
            for (iVQPdu* value : rdn->values) {
                CountedString found = TextOf(value);
                if (!found)
                    continue;
                switch (value->GetAppType()) {
                case kAttrCommonName:
                    cn = found;
                    break;
                case kAttrSurname:
                    surname = found;
                    break;
                case kAttrGivenName:
                    given = found;
                    break;
                case kAttrOrganizationalUnit:
                    unit = found;
                    break;
                case kAttrOrganization:
                    organization = found;
                    break;
                case kAttrEmail:
                    email = found;
                    break;
                default:
                    break;
                }
            }
        CountedString result = nullptr;
        // The preference order is: the common name; then "surname given" when both exist; then the
        // first present of surname, unit, organization and email.
        if (cn) {
            result = CountedStringAllocLen(cn, CountedStringLen(cn));
        } else if (surname && given) {
            WCHAR* joined = nullptr;
            if (SUCCEEDED(FormatAlloc(&joined, L"%ls %ls", surname, given))) {
                result = CountedStringDup(joined);
                free(joined);
            }
        } else {
            CountedString first = surname        ? surname
                                  : unit         ? unit
                                  : organization ? organization
                                                 : email;
            if (!first)
                return S_OK; // no naming attribute: the out stays as it was
            result = CountedStringAllocLen(first, CountedStringLen(first));
        }
        if (!result)
            return E_OUTOFMEMORY;
        *text = result;
        return S_OK;
    }

    HRESULT GetSignatureValue(CountedString* signature) override {
        if (!Expect(signature))
            return E_INVALIDARG;
        return CopyBuffer(m_pdu.signature, signature);
    }

    HRESULT GetSignedPart(CountedString* der) override {
        if (!Expect(der))
            return E_INVALIDARG;
        return CopyBuffer(m_pdu.signedPart, der);
    }

    // keyKind is always 1. hashKind is 2 only when the CRL's signature algorithm is kAlgRsaSha1,
    // and 1 for any other algorithm.
    HRESULT GetSignatureScheme(int* keyKind, int* hashKind) override {
        if (!Expect(keyKind && hashKind))
            return E_INVALIDARG;
        *keyKind = 1;
        *hashKind = m_pdu.signatureAlgorithm.algorithmNumber == kAlgRsaSha1 ? 2 : 1;
        return S_OK;
    }

    // An entry's certificateIssuer extension names the issuer of that entry
    // and of every entry after it until the next such extension, so the
    // current issuer is carried through all entries, matching or not. The
    // index holds each entry's serial with the issuer so found, sorted by
    // serial once per decode; a look-up is a binary search. The answer is the
    // walk's: revoked when any entry with the serial names the issuer.
    HRESULT IsRevoked(CountedString serial, CountedString issuer, int* revoked) override {
        if (!Expect(revoked))
            return E_INVALIDARG;
        *revoked = 0;
        // A null serial or issuer counts as zero bytes, so it matches only an entry whose serial
        // or issuer is also empty.
        const uint8_t* serialBytes = reinterpret_cast<const uint8_t*>(serial);
        const uint64_t serialLength = serial ? CountedStringByteLen(serial) : 0;
        const uint8_t* issuerBytes = reinterpret_cast<const uint8_t*>(issuer);
        const uint64_t issuerLength = issuer ? CountedStringByteLen(issuer) : 0;
        if (m_indexed) {
            const RevokedEntry key{serialBytes, serialLength, nullptr};
            // equal_range uses the same SerialOrder the index was sorted with, so the range holds
            // every entry with this serial. Each entry is then checked against the issuer.
            auto range = std::equal_range(m_index.begin(), m_index.end(), key, SerialOrder);
            for (auto it = range.first; it != range.second; ++it)
                if (SameBytes(it->issuer->data, it->issuer->length, issuerBytes, issuerLength))
                    *revoked = 1;
            return S_OK;
        }
        // Without an index, the current issuer starts as the CRL's own issuer. It must be updated
        // for every entry, matching or not, before the serial test; otherwise a certificateIssuer
        // extension on a skipped entry would be missed.
        const ByteBuffer* current = &Tbs().issuerEncoding;
        for (CPKIXRevokedCertificate* entry : Tbs().revokedCertificates) {
            current = EntryIssuer(entry, current);
            if (!SameBytes(entry->userCertificate.data, entry->userCertificate.length, serialBytes,
                           serialLength))
                continue;
            if (SameBytes(current->data, current->length, issuerBytes, issuerLength))
                *revoked = 1;
        }
        return S_OK;
    }

    HRESULT IsIndirect(int* indirect) override {
        if (!Expect(indirect))
            return E_INVALIDARG;
        *indirect = 0;
        // When several issuing-distribution-point extensions are present, the last one decides.
        for (CPKIXExtension* e : Tbs().crlExtensions.extensions)
            if (e->valueAppType == kAppIssuingDistPoint)
                if (auto* point = dynamic_cast<CPKIXExtnIssuingDistPoint*>(e->value))
                    *indirect = point->indirectCRL ? 1 : 0;
        return S_OK;
    }

    // A failed copy leaves the out unchanged.
    HRESULT GetIssuerDer(CountedString* der) override {
        if (!Expect(der))
            return E_INVALIDARG;
        CountedString copy = nullptr;
        if (SUCCEEDED(CopyBuffer(Tbs().issuerEncoding, &copy)))
            *der = copy;
        return S_OK;
    }

private:
    struct RevokedEntry {
        const uint8_t* serial;
        uint64_t serialLength;
        const ByteBuffer* issuer;
    };

    // Shorter serials first, then by their bytes.
    static bool SerialOrder(const RevokedEntry& a, const RevokedEntry& b) {
        if (a.serialLength != b.serialLength)
            return a.serialLength < b.serialLength;
        // Two empty serials compare as not-less, so equal_range treats them as equal.
        return a.serialLength != 0 && memcmp(a.serial, b.serial, a.serialLength) < 0;
    }

    // The issuer of an entry, given the issuer of the entries before it.
    static const ByteBuffer* EntryIssuer(CPKIXRevokedCertificate* entry,
                                         const ByteBuffer* current) {
        // Only a certificateIssuer extension whose value decoded as CPKIXExtnCertIssuer changes
        // the issuer. If an entry has several, the last one wins.
        for (CPKIXExtension* e : entry->crlEntryExtensions.extensions)
            if (e->valueAppType == kAppCertIssuer)
                if (auto* named = dynamic_cast<CPKIXExtnCertIssuer*>(e->value))
                    current = &named->issuer;
        return current;
    }

    // Builds the look-up index of the decoded list; without memory the
    // look-ups walk the list instead.
    void IndexRevoked() {
        // Stays false until the sort completes, so a partial or unsorted index is never searched.
        m_indexed = false;
        try {
            // Reserving up front means the push_backs do not reallocate. A bad_alloc from either
            // call leaves an empty index.
            m_index.reserve(Tbs().revokedCertificates.size());
            const ByteBuffer* current = &Tbs().issuerEncoding;
            for (CPKIXRevokedCertificate* entry : Tbs().revokedCertificates) {
                // The issuer is carried from entry to entry in list order before sorting, because
                // sorting by serial would lose which certificateIssuer applies to which entry.
                current = EntryIssuer(entry, current);
                m_index.push_back(RevokedEntry{entry->userCertificate.data,
                                               entry->userCertificate.length, current});
            }
        } catch (const std::bad_alloc&) {
            m_index.clear();
            return;
        }
        // The sort must follow the whole walk, since equal_range requires the full index ordered
        // by SerialOrder.
        std::sort(m_index.begin(), m_index.end(), SerialOrder);
        m_indexed = true;
    }

    const CPKIXTbsCertList& Tbs() const { return m_pdu.tbsCertList; }

    // The getters' precondition: a successful Decode and the required outs.
    template <typename T> bool Expect(T condition) {
        // The first check covers the decode precondition. Only the out condition is returned, so
        // getters answer E_INVALIDARG for a missing out.
        VQ_RUNTIME_CHECK(m_decoded != 0);
        VQ_RUNTIME_CHECK(condition);
        return static_cast<bool>(condition);
    }

    // Each entry holds the serial's bytes and the issuer buffer that applies to it, all pointing
    // into m_pdu. It is valid only until the next SetEncodedRef or Decode.
    std::vector<RevokedEntry> m_index;
    bool m_indexed = false;
};

} // namespace

// A null out gives E_INVALIDARG; otherwise the result of CreateInstance for IID_iCrlApi is
// returned.
HRESULT CreateCrlApi(iCrlApi** out) {
    if (!out)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CCrlApi>::CreateInstance(IID_iCrlApi,
                                                          reinterpret_cast<void**>(out));
}
