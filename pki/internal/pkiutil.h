// Helpers shared by the key and list objects of vyn_pki.
#pragma once
#ifndef VYN_INTERNAL_PKI
#error "this header is internal to vyn_pki"
#endif

#include <cstdint>
#include <cstring>

#include "asn1/asncontext.h"
#include "asn1/asnvalues.h"
#include "asn1/pduregistry.h"
#include "asn1/vqout.h"
#include "runtime/comroot.h"
#include "runtime/status.h"
#include "runtime/strings.h"

// The digest of a counted string with the hash of a hash index (1 MD5, 2
// SHA-1, 3 SHA-256, 4 SHA-512); another index gives E_VQ_CRYPTO_MECH_INVALID.
HRESULT PkiDigestByHashIndex(uint32_t hashIndex, CountedString data, CountedString* digest);

// Codec statuses leave the certificate services as "invalid file".
inline HRESULT PkiMapCodecStatus(HRESULT hr) {
    if ((static_cast<uint32_t>(hr) & 0xFFFF0000u) == 0x80780000u)
        return E_VQASN_INVALID_FILE;
    return hr;
}

// Opens an object's codec context on its registry table, once.
inline HRESULT PkiOpenContextOnce(AsnContext* ctx, PduRegistryRow* table) {
    if (ctx->opened)
        return S_OK;
    const HRESULT hr = OpenAsnContext(ctx, VynAsnSpecification(), table, 0);
    return FAILED(hr) ? PkiMapCodecStatus(hr) : S_OK;
}

// Whether bytes decode as the PDU class Pdu under a scratch context on the
// table (an empty encoding passes); nothing decoded is kept. With load set the
// PDU's members are loaded too, so that what its open types hold is judged.
template <class Pdu>
HRESULT PkiCheckDecodes(PduRegistryRow* table, const uint8_t* data, uint32_t length, int load = 0) {
    if (length == 0)
        return S_OK;
    AsnContextHolder scratch;
    HRESULT hr = OpenAsnContext(scratch.get(), VynAsnSpecification(), table, 0);
    if (SUCCEEDED(hr)) {
        CVQOut_Traces out;
        Pdu pdu(&out);
        hr = pdu.DecodeBytes(scratch.get(), data, length, load);
    }
    return FAILED(hr) ? PkiMapCodecStatus(hr) : S_OK;
}

// The bytes of the counted string a holder points at; none for a null holder.
inline void PkiHolderBytes(const CountedString* holder, const uint8_t** data, uint32_t* length) {
    *data = nullptr;
    *length = 0;
    if (holder && *holder) {
        *data = reinterpret_cast<const uint8_t*>(*holder);
        *length = CountedStringByteLen(*holder);
    }
}

// What the objects over one DER encoding share: the encoding held by
// reference (the caller's counted string), a codec context opened once on the
// object's PDU table, the decoded PDU and whether Decode succeeded.
template <class Pdu> class PkiHeldEncoding {
protected:
    PkiHeldEncoding() : m_pdu(&m_out) {}
    ~PkiHeldEncoding() { m_pdu.Reset(); }
    PkiHeldEncoding(const PkiHeldEncoding&) = delete;
    PkiHeldEncoding& operator=(const PkiHeldEncoding&) = delete;

    void DropDecoded() {
        m_pdu.Reset();
        m_decoded = 0;
    }

    // Forgets what was decoded and holds `encoding` (none for null).
    void HoldEncoding(CountedString* encoding) {
        DropDecoded();
        m_holder = encoding;
    }

    // Whether the held bytes decode as Pdu (an empty encoding passes); nothing
    // decoded is kept. load as for PkiCheckDecodes.
    HRESULT CheckHeld(PduRegistryRow* table, int load = 0) const {
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        PkiHolderBytes(m_holder, &data, &length);
        return PkiCheckDecodes<Pdu>(table, data, length, load);
    }

    // Decodes the held bytes into m_pdu on the context, opened once on the
    // table; an empty encoding gives an empty PDU. A codec failure leaves the
    // PDU empty and gives the mapped status; when the context does not open,
    // nothing changes.
    HRESULT DecodeHeld(PduRegistryRow* table) {
        const HRESULT opened = PkiOpenContextOnce(m_ctx.get(), table);
        if (FAILED(opened))
            return opened;
        DropDecoded();
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        PkiHolderBytes(m_holder, &data, &length);
        if (length != 0) {
            const HRESULT hr = m_pdu.DecodeBytes(m_ctx.get(), data, length, 1);
            if (FAILED(hr)) {
                m_pdu.Reset();
                return PkiMapCodecStatus(hr);
            }
        }
        m_decoded = 1;
        return S_OK;
    }

    CountedString* m_holder = nullptr;
    AsnContextHolder m_ctx;
    CVQOut_Traces m_out;
    Pdu m_pdu;
    int m_decoded = 0;
};

// Wipes a counted string over its byte count, then frees it.
inline void PkiWipeCounted(CountedString text) {
    if (text)
        explicit_bzero(text, CountedStringByteLen(text));
    CountedStringFree(text);
}

// A counted-string copy of an integer's bytes without its leading zero bytes;
// an integer of zero bytes only gives an empty counted string. Null: no memory.
inline CountedString PkiIntegerCopy(const ByteBuffer& value) {
    uint64_t skip = 0;
    while (skip < value.length && value.data[skip] == 0)
        ++skip;
    static const uint8_t kNothing = 0;
    const uint8_t* start = value.length > skip ? value.data + skip : &kNothing;
    return CountedStringAllocBytes(start, static_cast<size_t>(value.length - skip));
}

// Holds one reference on an interface pointer and releases it on scope exit.
template <class T> using PkiRef = ComRef<T>;
