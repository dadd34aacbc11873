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

class CP7CertListApi : public virtual CVQInternalComRootTpl<CP7CertListApi>,
                       public virtual iP7CertListApi {
public:
    VQ_COM_ROOT_IUNKNOWN(CP7CertListApi)
    VQ_INTERFACE_MAP_BEGIN(iP7CertListApi)
    VQ_INTERFACE_ENTRY(iP7CertListApi)
    VQ_INTERFACE_MAP_END()

    CP7CertListApi() : m_pdu(&m_out) {}
    ~CP7CertListApi() override { m_pdu.Reset(); }

    HRESULT SetEncodedRef(CountedString* encoding) override {
        m_pdu.Reset();
        m_decoded = 0;
        m_holder = encoding;
        return S_OK;
    }

    HRESULT CheckEncoding() override {
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        PkiHolderBytes(m_holder, &data, &length);
        if (length == 0)
            return S_OK;
        return PkiCheckDecodes<CP7ContentInfo>(g_pkcs7PduTable, data, length);
    }

    HRESULT Decode() override {
        const HRESULT opened = PkiOpenContextOnce(m_ctx.get(), g_pkcs7PduTable);
        if (FAILED(opened))
            return opened;
        m_pdu.Reset();
        m_decoded = 0;
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        PkiHolderBytes(m_holder, &data, &length);
        if (length == 0) {
            m_decoded = 1;
            return S_OK;
        }
        HRESULT hr = m_pdu.DecodeBytes(m_ctx.get(), data, length, 1);
        if (FAILED(hr)) {
            m_pdu.Reset();
            return PkiMapCodecStatus(hr);
        }
        m_decoded = 1;
        return S_OK;
    }

    HRESULT GetCertificates(CountedString** certificates, uint32_t* count) override {
        VQ_RUNTIME_CHECK(certificates != nullptr && count != nullptr);
        if (!certificates || !count)
            return E_INVALIDARG;
        *certificates = nullptr;
        *count = 0;
        if (m_pdu.contentType != kContentSignedData || !m_pdu.content)
            return S_OK;
        auto* signedData = static_cast<CP7SignedData*>(m_pdu.content);
        CountedString* list = nullptr;
        uint32_t made = 0;
        for (uint32_t i = 0; i < signedData->certificateCount; ++i) {
            const ByteBuffer& der = signedData->certificates[i];
            CountedString* grown =
                static_cast<CountedString*>(realloc(list, sizeof(CountedString) * (made + 1)));
            CountedString copy =
                grown ? CountedStringAllocBytes(der.data, static_cast<size_t>(der.length))
                      : nullptr;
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

    HRESULT GetPdu(iVQPdu** pdu) override {
        VQ_RUNTIME_CHECK(pdu != nullptr);
        if (!pdu)
            return E_INVALIDARG;
        *pdu = &m_pdu;
        return S_OK;
    }

private:
    CountedString* m_holder = nullptr;
    AsnContextHolder m_ctx;
    CVQOut_Traces m_out;
    CP7ContentInfo m_pdu;
    int m_decoded = 0;
};

} // namespace

HRESULT CreateP7CertListApi(iP7CertListApi** out) {
    if (!out)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CP7CertListApi>::CreateInstance(IID_iP7CertListApi,
                                                                 reinterpret_cast<void**>(out));
}
