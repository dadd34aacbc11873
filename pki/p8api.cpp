// The PKCS#8 object over the PrivateKeyInfo PDU object.
#include "pki/p8api.h"

#include "asn1/asncontext.h"
#include "asn1/pduregistry.h"
#include "asn1/pkcspdus.h"
#include "asn1/vqout.h"
#include "pki/internal/rsaparts.h"
#include "runtime/checks.h"

namespace {

class CP8Api : public virtual CVQInternalComRootTpl<CP8Api>, public virtual iP8Api {
public:
    VQ_COM_ROOT_IUNKNOWN(CP8Api)
    VQ_INTERFACE_MAP_BEGIN(iP8Api)
    VQ_INTERFACE_ENTRY(iP8Api)
    VQ_INTERFACE_MAP_END()

    CP8Api() : m_pdu(&m_out) {}
    ~CP8Api() override { m_pdu.Reset(); }

    HRESULT SetEncodedRef(CountedString* encoding) override {
        m_pdu.Reset();
        m_decoded = 0;
        m_holder = encoding;
        return S_OK;
    }

    HRESULT Decode() override {
        m_decoded = 0;
        HRESULT hr = S_OK;
        if (!m_ctx.get()->opened)
            hr = OpenAsnContext(m_ctx.get(), VynAsnSpecification(), g_emptyPduTable, 0);
        if (SUCCEEDED(hr)) {
            m_pdu.Reset();
            const uint8_t* data = nullptr;
            uint32_t length = 0;
            PkiHolderBytes(m_holder, &data, &length);
            if (length != 0)
                hr = m_pdu.DecodeBytes(m_ctx.get(), data, length, 1);
            if (SUCCEEDED(hr))
                hr = m_pdu.hasRsaPrivateKey ? S_OK : E_VQASN_UNSUPPORTED_KEY_TYPE;
        }
        if (FAILED(hr)) {
            m_pdu.Reset();
            return PkiMapCodecStatus(hr);
        }
        m_decoded = 1;
        return S_OK;
    }

    HRESULT GetRsaKey(CountedString* modulus, CountedString* publicExponent,
                      CountedString* privateExponent, CountedString* prime1, CountedString* prime2,
                      CountedString* exponent1, CountedString* exponent2,
                      CountedString* coefficient) override {
        if (!m_decoded)
            return E_UNEXPECTED;
        if (!m_pdu.hasRsaPrivateKey)
            return E_VQASN_UNSUPPORTED_KEY_TYPE;
        CountedString* const outs[8] = {modulus, publicExponent, privateExponent, prime1,
                                        prime2,  exponent1,      exponent2,       coefficient};
        return PkiCopyRsaPrivateParts(m_pdu.rsaPrivateKey, outs);
    }

    HRESULT GetPdu(iVQPdu** pdu) override {
        VQ_RUNTIME_CHECK(pdu != nullptr && m_decoded);
        if (!pdu)
            return E_INVALIDARG;
        *pdu = &m_pdu;
        return S_OK;
    }

private:
    CountedString* m_holder = nullptr;
    AsnContextHolder m_ctx;
    CVQOut_Traces m_out;
    CP8PrivateKeyInfo m_pdu;
    int m_decoded = 0;
};

} // namespace

HRESULT CreateP8Api(iP8Api** out) {
    if (!out)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CP8Api>::CreateInstance(IID_iP8Api, reinterpret_cast<void**>(out));
}
