// The PKCS#1 RSA key object over the RSAPublicKey and RSAPrivateKey PDU
// objects.
#include "pki/rsakeyapi.h"

#include <cstdlib>
#include <cstring>

#include "asn1/asncontext.h"
#include "asn1/pduregistry.h"
#include "asn1/pkcspdus.h"
#include "asn1/vqout.h"
#include "pki/internal/rsaparts.h"
#include "runtime/checks.h"

namespace {

// Turns a counted-string handle into a data pointer and length through PkiHolderBytes, passing a
// null holder pointer for a null handle instead of the address of a null local.
void CountedBytes(CountedString text, const uint8_t** data, uint32_t* length) {
    PkiHolderBytes(text ? &text : nullptr, data, length);
}

// RSA integers are unsigned (RFC 8017); a component whose first byte has the
// high bit set gets a leading zero byte in the copy, so that its DER INTEGER
// stays positive whatever form the caller gave (with or without that zero).
HRESULT SetUnsigned(ByteBuffer* member, CountedString value, bool wipe) {
    // Worked example: bytes 80 01 get a leading zero, giving the three-byte member 00 80 01; 7F
    // stays the single byte 7F; a leading 00 the caller gave is kept as it is, since that first
    // byte has no high bit.
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    CountedBytes(value, &data, &length);
    // The old member is emptied first, wiped for private parts, so a null or empty value leaves it
    // empty and still returns S_OK.
    if (wipe)
        WipeByteBuffer(member);
    else
        ClearByteBuffer(member);
    if (length == 0)
        return S_OK;
    const bool pad = (data[0] & 0x80) != 0;
    uint8_t* copy = static_cast<uint8_t*>(malloc(length + (pad ? 1 : 0)));
    if (!copy)
        return E_OUTOFMEMORY;
    if (pad)
        copy[0] = 0;
    memcpy(copy + (pad ? 1 : 0), data, length);
    HRESULT hr = SetByteBuffer(member, copy, length + (pad ? 1 : 0));
    // The padded temporary is wiped before it is freed, since for a private key it holds a secret
    // component.
    explicit_bzero(copy, length + (pad ? 1 : 0));
    free(copy);
    return hr;
}

class CP1RsaKeyApi : public virtual CVQInternalComRootTpl<CP1RsaKeyApi>,
                     public virtual iP1RsaKeyApi {
public:
    VQ_COM_ROOT_IUNKNOWN(CP1RsaKeyApi)
    VQ_INTERFACE_MAP_BEGIN(iP1RsaKeyApi)
    VQ_INTERFACE_ENTRY(iP1RsaKeyApi)
    VQ_INTERFACE_MAP_END()

    CP1RsaKeyApi() : m_public(&m_out), m_private(&m_out) {}
    ~CP1RsaKeyApi() override {
        m_public.Reset();
        m_private.Reset();
    }

    HRESULT DecodePublicKey(CountedString der) override {
        return DecodeKey(der, &m_public, &m_publicLoaded);
    }

    // Both copies are made before either out is written, so on failure the caller's variables are
    // untouched and any copy already made is freed. The copies drop leading zero bytes, so the 00
    // 80 01 stored by SetUnsigned comes back as 80 01.
    HRESULT GetPublicKey(CountedString* modulus, CountedString* exponent) override {
        VQ_RUNTIME_CHECK(m_publicLoaded);
        CountedString m = modulus ? PkiIntegerCopy(m_public.modulus) : nullptr;
        CountedString e = exponent ? PkiIntegerCopy(m_public.publicExponent) : nullptr;
        if ((modulus && !m) || (exponent && !e)) {
            CountedStringFree(m);
            CountedStringFree(e);
            return E_OUTOFMEMORY;
        }
        if (modulus)
            *modulus = m;
        if (exponent)
            *exponent = e;
        return S_OK;
    }

    HRESULT SetPublicKey(CountedString modulus, CountedString exponent) override {
        // The old key is reset before setting, so a failure part way, e.g. the exponent copy
        // running out of memory after the modulus was set, leaves no key and clears the loaded
        // flag rather than keeping half a key.
        m_public.Reset();
        HRESULT hr = SetUnsigned(&m_public.modulus, modulus, false);
        if (SUCCEEDED(hr))
            hr = SetUnsigned(&m_public.publicExponent, exponent, false);
        if (FAILED(hr)) {
            m_public.Reset();
            m_publicLoaded = 0;
            return hr;
        }
        m_publicLoaded = 1;
        return S_OK;
    }

    HRESULT EncodePublicKey(CountedString* der) override {
        VQ_RUNTIME_CHECK(m_publicLoaded);
        return EncodeKey(&m_public, der);
    }

    HRESULT DecodePrivateKey(CountedString der) override {
        return DecodeKey(der, &m_private, &m_privateLoaded);
    }

    HRESULT GetPrivateKey(CountedString* modulus, CountedString* publicExponent,
                          CountedString* privateExponent, CountedString* prime1,
                          CountedString* prime2, CountedString* exponent1, CountedString* exponent2,
                          CountedString* coefficient) override {
        VQ_RUNTIME_CHECK(m_privateLoaded);
        CountedString* const outs[8] = {modulus, publicExponent, privateExponent, prime1,
                                        prime2,  exponent1,      exponent2,       coefficient};
        return PkiCopyRsaPrivateParts(m_private, outs);
    }

    HRESULT SetPrivateKey(CountedString modulus, CountedString publicExponent,
                          CountedString privateExponent, CountedString prime1, CountedString prime2,
                          CountedString exponent1, CountedString exponent2,
                          CountedString coefficient) override {
        // Saved around Reset so that a key set after DecodePrivateKey encodes with the decoded
        // version.
        const int32_t version = m_private.version; // kept as it is
        m_private.Reset();
        m_private.version = version;
        const struct {
            ByteBuffer* member;
            CountedString value;
        } parts[] = {
            {&m_private.modulus, modulus},
            {&m_private.publicExponent, publicExponent},
            {&m_private.privateExponent, privateExponent},
            {&m_private.prime1, prime1},
            {&m_private.prime2, prime2},
            {&m_private.exponent1, exponent1},
            {&m_private.exponent2, exponent2},
            {&m_private.coefficient, coefficient},
        };
        // Parts are set in RSAPrivateKey field order with wiping on; the first failure resets the
        // whole key and clears the loaded flag, so no mix of old, new and empty parts stays
        // loaded.
        for (const auto& part : parts) {
            HRESULT hr = SetUnsigned(part.member, part.value, true);
            if (FAILED(hr)) {
                m_private.Reset();
                m_privateLoaded = 0;
                return hr;
            }
        }
        m_privateLoaded = 1;
        return S_OK;
    }

    HRESULT EncodePrivateKey(CountedString* der) override {
        VQ_RUNTIME_CHECK(m_privateLoaded);
        return EncodeKey(&m_private, der);
    }

private:
    // Opens the ASN.1 context once, on the first decode or encode, and reuses it for the object's
    // life; codec statuses are mapped to this library's.
    HRESULT Open() {
        if (m_ctx.get()->opened)
            return S_OK;
        return PkiMapCodecStatus(
            OpenAsnContext(m_ctx.get(), VynAsnSpecification(), g_emptyPduTable, 0));
    }

    HRESULT DecodeKey(CountedString der, CVQAsnPduBase* key, int* loaded) {
        *loaded = 0;
        key->Reset();
        HRESULT hr = Open();
        if (FAILED(hr))
            return hr;
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        CountedBytes(der, &data, &length);
        // An empty or null der skips the decoder; hr keeps Open's success, so the key is marked
        // loaded with all fields empty.
        if (length != 0)
            hr = key->DecodeBytes(m_ctx.get(), data, length, 1);
        if (FAILED(hr)) {
            key->Reset();
            return PkiMapCodecStatus(hr);
        }
        *loaded = 1;
        return S_OK;
    }

    HRESULT EncodeKey(CVQAsnPduBase* key, CountedString* der) {
        VQ_RUNTIME_CHECK(der != nullptr);
        if (!der)
            return E_INVALIDARG;
        HRESULT hr = Open();
        if (FAILED(hr))
            return hr;
        uint8_t* data = nullptr;
        uint32_t length = 0;
        hr = key->EncodeToBytes(m_ctx.get(), &data, &length);
        if (FAILED(hr))
            return PkiMapCodecStatus(hr);
        // The codec buffer is copied into a counted string first, then wiped and released to the
        // same context whether or not the copy succeeded, so an out-of-memory return leaves no
        // codec buffer behind.
        CountedString copy = CountedStringAllocBytes(data, length);
        // The codec's buffer may hold a private key.
        explicit_bzero(data, length);
        FreeAsnEncoding(m_ctx.get(), data);
        if (!copy)
            return E_OUTOFMEMORY;
        *der = copy;
        return S_OK;
    }

    // Opened lazily by Open and shared by the decode and encode of both keys.
    AsnContextHolder m_ctx;
    CVQOut_Traces m_out;
    CP1RSAPublicKey m_public;
    CP1RSAPrivateKey m_private;
    // Set to 1 only after a successful decode or set; each Get and Encode of that key
    // runtime-checks it.
    int m_publicLoaded = 0;
    int m_privateLoaded = 0;
};

} // namespace

// A null out is refused before any object is made; the new object has neither key loaded.
HRESULT CreateRsaKeyApi(iP1RsaKeyApi** out) {
    if (!out)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CP1RsaKeyApi>::CreateInstance(IID_iP1RsaKeyApi,
                                                               reinterpret_cast<void**>(out));
}
