// The PDU object family: one object per ASN.1 value that the system reads or
// writes, holding the decoded contents in plain members (byte buffers, OID
// values, wide texts, member objects) and converting between them and the
// runtime value of its PDU number. A PDU object is not reference counted: its
// owner (a service object or a parent PDU object) creates it, drives it with
// its codec context and deletes it.
//
// Members hold deep copies: a decoded runtime value never outlives the
// decoding call. FillValue builds a runtime value that points into the
// members' own buffers, so the members stay unchanged until ReleaseValue ran.
// Every encoding copy an object keeps is wiped before it is freed.
#pragma once

#include <cstdint>
#include <new>

#include "asn1/asncontext.h"
#include "asn1/asnvalues.h"
#include "runtime/checks.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/types.h"

class CVQOut;

class iVQPdu {
public:
    virtual ~iVQPdu() {}
    virtual int32_t GetAppType() = 0;
    virtual void SetAppType(int32_t apptype) = 0;
    // Replaces the members by a copy of a decoded runtime value.
    virtual HRESULT LoadValue(AsnContext* ctx, const void* value) = 0;
    // Writes the members into a zero-filled runtime value.
    virtual HRESULT FillValue(AsnContext* ctx, void* value) = 0;
    // Gives back what FillValue allocated; the members stay.
    virtual void ReleaseValue(AsnContext* ctx, void* value) = 0;
    virtual HRESULT DecodeOpenType(AsnContext* ctx, AsnOpenType* record, int load) = 0;
    virtual HRESULT DecodeBuffer(AsnContext* ctx, AsnBuffer* buffer, int load) = 0;
    virtual HRESULT DecodeBytes(AsnContext* ctx, const uint8_t* data, uint32_t length,
                                int load) = 0;
    virtual HRESULT EncodeOpenType(AsnContext* ctx, AsnOpenType* record) = 0;
    // The encoding is given back with FreeAsnEncoding.
    virtual HRESULT EncodeToBytes(AsnContext* ctx, uint8_t** data, uint32_t* length) = 0;
    // Empties the members; the encoding copy stays.
    virtual void Reset() = 0;
};

// What every family member shares: the trace output, the PDU number, the
// application type and the copy of the last non-empty encoding decoded.
class CVQAsnPduBase : public iVQPdu {
public:
    CVQOut* out;             // not owned; handed to every member object
    int32_t pdu;             // fixed at construction
    int32_t apptype;         // 0 unless a registry row gave one
    uint8_t* encoding;       // owned copy, or null
    uint32_t encodingLength; // its length

    ~CVQAsnPduBase() override;
    int32_t GetAppType() override { return apptype; }
    void SetAppType(int32_t type) override { apptype = type; }
    HRESULT FillValue(AsnContext* ctx, void* value) override; // decode only: S_OK
    void ReleaseValue(AsnContext* ctx, void* value) override; // nothing
    HRESULT DecodeOpenType(AsnContext* ctx, AsnOpenType* record, int load) override;
    HRESULT DecodeBuffer(AsnContext* ctx, AsnBuffer* buffer, int load) override;
    HRESULT DecodeBytes(AsnContext* ctx, const uint8_t* data, uint32_t length, int load) override;
    HRESULT EncodeOpenType(AsnContext* ctx, AsnOpenType* record) override;
    HRESULT EncodeToBytes(AsnContext* ctx, uint8_t** data, uint32_t* length) override;

    // Writes one message to the trace output, if there is one.
    void Trace(const WCHAR* format, ...);

protected:
    CVQAsnPduBase(CVQOut* traceOut, int32_t number);
    CVQAsnPduBase(const CVQAsnPduBase&) = delete;
    CVQAsnPduBase& operator=(const CVQAsnPduBase&) = delete;
    void FreeEncodingCopy();
};

// The family template: Class is the PDU class, Pdu the number of its ASN.1
// type, Value the runtime value type it reads and writes (complete only
// inside the library).
template <class Class, int32_t Pdu, typename Value> class CVQASNTpl : public CVQAsnPduBase {
public:
    typedef Value ValueType;
    static constexpr int32_t kPdu = Pdu;

    // The registry's factory: (out, application type, &object).
    static HRESULT Create(CVQOut* traceOut, int32_t type, iVQPdu** object) {
        if (!object)
            return E_INVALIDARG;
        Class* made = new (std::nothrow) Class(traceOut);
        if (!made)
            return E_OUTOFMEMORY;
        made->apptype = type;
        *object = made;
        return S_OK;
    }

protected:
    explicit CVQASNTpl(CVQOut* traceOut) : CVQAsnPduBase(traceOut, Pdu) {}
};

// The string kinds of the name table that the string template uses.
enum : int32_t {
    kStringKindChar = 2000, // PrintableString or IA5String
    kStringKindBmp = 2001,
    kStringKindDs3 = 2011, // DirectoryString without a fixed bound
    kStringKindDs4 = 2012, // DirectoryString, narrow alternatives up to 64 characters
};

// Reads a decoded string value of the given kind into a new counted string.
// Kind 2000 reads the NUL-terminated narrow text; the DirectoryString kinds
// read the teletexString as ISO-8859-1 whatever the locale.
HRESULT LoadStringByKind(int32_t kind, const void* value, CountedString* text);

// String values: one wide counted string, decoded only.
template <class Class, int32_t Pdu, typename Value, int32_t Kind>
class CBaseStringPDUTpl : public CVQASNTpl<Class, Pdu, Value> {
public:
    CountedString text = nullptr; // null when nothing is loaded
    int32_t kind = Kind;

    ~CBaseStringPDUTpl() override { Reset(); }
    HRESULT LoadValue(AsnContext*, const void* value) override {
        VQ_RUNTIME_CHECK(value != nullptr);
        Reset();
        if (!value)
            return E_INVALIDARG;
        HRESULT hr = LoadStringByKind(kind, value, &text);
        if (FAILED(hr))
            Reset();
        return hr;
    }
    void Reset() override {
        CountedStringFree(text);
        text = nullptr;
    }

protected:
    explicit CBaseStringPDUTpl(CVQOut* traceOut) : CVQASNTpl<Class, Pdu, Value>(traceOut) {}
};

// Reads a decoded OCTET STRING value into a byte buffer.
HRESULT LoadOctetsValue(const void* value, ByteBuffer* buffer);

// OCTET STRING values: one byte buffer, decoded only.
template <class Class, int32_t Pdu, typename Value>
class CBaseBinaryPDUTpl : public CVQASNTpl<Class, Pdu, Value> {
public:
    ByteBuffer value = {nullptr, 0};

    ~CBaseBinaryPDUTpl() override { Reset(); }
    HRESULT LoadValue(AsnContext*, const void* decoded) override {
        VQ_RUNTIME_CHECK(decoded != nullptr);
        Reset();
        if (!decoded)
            return E_INVALIDARG;
        HRESULT hr = LoadOctetsValue(decoded, &value);
        if (FAILED(hr))
            Reset();
        return hr;
    }
    void Reset() override { ClearByteBuffer(&value); }

protected:
    explicit CBaseBinaryPDUTpl(CVQOut* traceOut) : CVQASNTpl<Class, Pdu, Value>(traceOut) {}
};

// Holds an open-type value whose OID has no registry row (or no object): its
// exact encoding and the OID, so nothing of the input is lost. It has no PDU
// number and no application type; only DecodeOpenType and Reset do anything.
class CVQUnknownOpenType : public iVQPdu {
public:
    CVQOut* out;
    ByteBuffer encoding;
    OidValue typeOid;

    explicit CVQUnknownOpenType(CVQOut* traceOut);
    ~CVQUnknownOpenType() override;
    CVQUnknownOpenType(const CVQUnknownOpenType&) = delete;
    CVQUnknownOpenType& operator=(const CVQUnknownOpenType&) = delete;

    int32_t GetAppType() override { return 0; }
    void SetAppType(int32_t) override {}
    HRESULT LoadValue(AsnContext*, const void*) override { return E_UNEXPECTED; }
    HRESULT FillValue(AsnContext*, void*) override { return E_UNEXPECTED; }
    void ReleaseValue(AsnContext*, void*) override {}
    HRESULT DecodeOpenType(AsnContext* ctx, AsnOpenType* record, int load) override;
    HRESULT DecodeBuffer(AsnContext*, AsnBuffer*, int) override { return E_UNEXPECTED; }
    HRESULT DecodeBytes(AsnContext*, const uint8_t*, uint32_t, int) override {
        return E_UNEXPECTED;
    }
    HRESULT EncodeOpenType(AsnContext*, AsnOpenType*) override { return E_UNEXPECTED; }
    HRESULT EncodeToBytes(AsnContext*, uint8_t**, uint32_t*) override { return E_UNEXPECTED; }
    void Reset() override;
};

// A field whose type an OID chooses (an extension, attribute or bag value):
// the registry row's object for the OID, decoded from the field's octets with
// load set, and the row's application type. An OID without a row, or a row
// without a factory, gives a CVQUnknownOpenType holding the OID and the
// octets as they are (application type 0). On failure nothing is handed out.
HRESULT DecodeValueByOid(AsnContext* ctx, const OidValue* oid, const uint8_t* data, uint32_t length,
                         CVQOut* out, iVQPdu** object, int32_t* apptype);
