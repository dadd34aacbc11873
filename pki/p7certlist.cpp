// The PKCS#7 certificate list over the ContentInfo PDU object.
#include "pki/p7certlist.h"

#include <cstdlib>

#include "asn1/asncontext.h"
#include "asn1/pduregistry.h"
#include "asn1/pkcs7pdus.h"
#include "asn1/vqout.h"
#include "pki/internal/pkiutil.h"
#include "runtime/checks.h"

namespace {

// GetCertificates and GetPdu both work on m_pdu, the decoded ContentInfo, which CheckEncoding and
// Decode fill from the held encoding.
class CP7CertListApi : public virtual CVQInternalComRootTpl<CP7CertListApi>,
                       public virtual iP7CertListApi,
                       private PkiHeldEncoding<CP7ContentInfo> {
public:
    VQ_COM_ROOT_IUNKNOWN(CP7CertListApi)
    VQ_INTERFACE_MAP_BEGIN(iP7CertListApi)
    VQ_INTERFACE_ENTRY(iP7CertListApi)
    VQ_INTERFACE_MAP_END()

    HRESULT SetEncodedRef(CountedString* encoding) override {
        HoldEncoding(encoding);
        return S_OK;
    }

    // CheckEncoding and Decode both go through the same PKCS#7 PDU table.
    HRESULT CheckEncoding() override { return CheckHeld(g_pkcs7PduTable); }

    HRESULT Decode() override { return DecodeHeld(g_pkcs7PduTable); }

    HRESULT GetCertificates(CountedString** certificates, uint32_t* count) override {
        VQ_RUNTIME_CHECK(certificates != nullptr && count != nullptr);
        if (!certificates || !count)
            return E_INVALIDARG;
        *certificates = nullptr;
        *count = 0;
        // The content is cast to signed data only when the content type says signed data; any
        // other type, or no content, answers S_OK with the null and 0 outputs set above.
        if (m_pdu.contentType != kContentSignedData || !m_pdu.content)
            return S_OK;
        auto* signedData = static_cast<CP7SignedData*>(m_pdu.content);
        CountedString* list = nullptr;
        uint32_t made = 0;
        // With no certificates the loop never runs, and the outputs stay null and 0.
        for (uint32_t i = 0; i < signedData->certificateCount; ++i) {
            const ByteBuffer& der = signedData->certificates[i];
            // The array grows by one element per certificate. If realloc fails, no copy is made
            // and list keeps the old block, so the cleanup below frees exactly the copies made so
            // far; e.g. failing on the third of three certificates frees list[0], list[1] and then
            // list.
            CountedString* grown =
                static_cast<CountedString*>(realloc(list, sizeof(CountedString) * (made + 1)));
            CountedString copy =
                grown ? CountedStringAllocBytes(der.data, static_cast<size_t>(der.length))
                      : nullptr;
            // The grown block is adopted before the copy check, so a failed copy after a
            // successful realloc frees the current block and not the one realloc may have moved.
            if (grown)
                list = grown;
            if (!copy) {
                for (uint32_t j = 0; j < made; ++j)
                    CountedStringFree(list[j]);
                free(list);
                return E_OUTOFMEMORY;
            }
            list[made++] = copy;
        }
        *certificates = list;
        *count = made;
        return S_OK;
    }

    // Hands out the address of the member PDU, not a copy.
    HRESULT GetPdu(iVQPdu** pdu) override {
        VQ_RUNTIME_CHECK(pdu != nullptr);
        if (!pdu)
            return E_INVALIDARG;
        *pdu = &m_pdu;
        return S_OK;
    }
};

} // namespace

HRESULT CreateP7CertListApi(iP7CertListApi** out) {
    if (!out)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CP7CertListApi>::CreateInstance(IID_iP7CertListApi,
                                                                 reinterpret_cast<void**>(out));
}
