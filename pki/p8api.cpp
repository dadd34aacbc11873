// The PKCS#8 object over the PrivateKeyInfo PDU object.
#include "pki/p8api.h"

#include "asn1/asncontext.h"
#include "asn1/pduregistry.h"
#include "asn1/pkcspdus.h"
#include "asn1/vqout.h"
#include "pki/internal/pkiutil.h"
#include "pki/internal/rsaparts.h"
#include "runtime/checks.h"

namespace {

class CP8Api : public virtual CVQInternalComRootTpl<CP8Api>,
               public virtual iP8Api,
               private PkiHeldEncoding<CP8PrivateKeyInfo> {
public:
    VQ_COM_ROOT_IUNKNOWN(CP8Api)
    VQ_INTERFACE_MAP_BEGIN(iP8Api)
    VQ_INTERFACE_ENTRY(iP8Api)
    VQ_INTERFACE_MAP_END()

    HRESULT SetEncodedRef(CountedString* encoding) override {
        // Reports S_OK whatever the argument; nothing is decoded until Decode runs.
        HoldEncoding(encoding);
        return S_OK;
    }

    // Only an RSA private key counts as decoded (an empty encoding holds none).
    HRESULT Decode() override {
        // A decode that succeeds but yields no RSA key is undone with DropDecoded, so the object
        // does not keep a decoded PrivateKeyInfo it cannot serve.
        const HRESULT hr = DecodeHeld(g_emptyPduTable);
        if (SUCCEEDED(hr) && !m_pdu.hasRsaPrivateKey) {
            DropDecoded();
            return E_VQASN_UNSUPPORTED_KEY_TYPE;
        }
        return hr;
    }

    HRESULT GetRsaKey(CountedString* modulus, CountedString* publicExponent,
                      CountedString* privateExponent, CountedString* prime1, CountedString* prime2,
                      CountedString* exponent1, CountedString* exponent2,
                      CountedString* coefficient) override {
        // Decode state is checked before key type, so an object never decoded answers E_UNEXPECTED
        // rather than the key-type status.
        if (!m_decoded)
            return E_UNEXPECTED;
        if (!m_pdu.hasRsaPrivateKey)
            return E_VQASN_UNSUPPORTED_KEY_TYPE;
        // The outs are listed in RSAPrivateKey field order and handed to PkiCopyRsaPrivateParts
        // together with the decoded key.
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
};

} // namespace

// A null out is refused before any object is made.
HRESULT CreateP8Api(iP8Api** out) {
    if (!out)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CP8Api>::CreateInstance(IID_iP8Api, reinterpret_cast<void**>(out));
}
