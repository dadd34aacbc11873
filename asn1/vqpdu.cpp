// The family's shared operations: decoding and encoding by PDU number around
// each class's LoadValue and FillValue, the string and OCTET STRING loads, and
// the holder of open-type values of unknown type.
#include "asn1/vqpdu.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "asn1/internal/pdutypes.h"
#include "asn1/pduregistry.h"
#include "asn1/vqout.h"

// apptype stays 0 until Create or SetAppType sets it, and no encoding copy exists yet.
CVQAsnPduBase::CVQAsnPduBase(CVQOut* traceOut, int32_t number)
    : out(traceOut), pdu(number), apptype(0), encoding(nullptr), encodingLength(0) {}

CVQAsnPduBase::~CVQAsnPduBase() {
    FreeEncodingCopy();
}

// Resetting the pointer and length after freeing makes a second call do nothing. That matters
// because every decode and the destructor both call this.
void CVQAsnPduBase::FreeEncodingCopy() {
    // The copy may be a private key's encoding.
    if (encoding) {
        // explicit_bzero is used because a plain memset right before free may be dropped by the
        // compiler.
        explicit_bzero(encoding, encodingLength);
        free(encoding);
    }
    encoding = nullptr;
    encodingLength = 0;
}

void CVQAsnPduBase::Trace(const WCHAR* format, ...) {
    // A null output simply drops messages. The va_list is passed to VPrintf because this
    // function's arguments are already variadic.
    if (!out)
        return;
    va_list args;
    va_start(args, format);
    out->VPrintf(format, args);
    va_end(args);
}

// Leaves the zero-filled value untouched. Decode-only classes keep this version.
HRESULT CVQAsnPduBase::FillValue(AsnContext*, void* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    return S_OK;
}

void CVQAsnPduBase::ReleaseValue(AsnContext*, void*) {}

// The old copy is dropped first. An empty input then returns S_FALSE without decoding or calling
// LoadValue. A non-empty input is copied before decoding, so the copy stays even if decoding or
// LoadValue fails.
HRESULT CVQAsnPduBase::DecodeOpenType(AsnContext* ctx, AsnOpenType* record, int load) {
    VQ_RUNTIME_CHECK(record != nullptr);
    if (!record)
        return E_INVALIDARG;
    FreeEncodingCopy();
    HRESULT hr = S_FALSE;
    // The copy's length is held as uint32_t, and a non-zero length needs data to copy from.
    if (record->length > UINT32_MAX || (record->length != 0 && !record->encoded)) {
        hr = E_INVALIDARG;
    } else if (record->length != 0) {
        encoding = static_cast<uint8_t*>(malloc(static_cast<size_t>(record->length)));
        if (!encoding) {
            hr = E_OUTOFMEMORY;
        } else {
            encodingLength = static_cast<uint32_t>(record->length);
            memcpy(encoding, record->encoded, encodingLength);
            // A zero pdu means the caller left the choice of type to this object.
            if (record->pdu == 0)
                record->pdu = pdu;
            // A value left in the record by its producer is not ours to read.
            if (record->decoded) {
                FreeAsnPdu(ctx, record->pdu, record->decoded);
                record->decoded = nullptr;
            }
            // The decoded runtime value lands in record->decoded, which the block at the end
            // frees.
            hr = DecodeAsnPdu(ctx, record);
            if (SUCCEEDED(hr)) {
                hr = S_OK;
                if (load) {
                    hr = LoadValue(ctx, record->decoded);
                    // LoadValue's positive statuses (such as S_FALSE) are mapped to S_OK, just as
                    // the decoder's are two lines up.
                    if (hr > 0)
                        hr = S_OK;
                }
            }
        }
    }
    // This runs on every path, including a failed LoadValue. The decoded runtime value never
    // outlives the call, because members hold deep copies.
    if (record->decoded) {
        FreeAsnPdu(ctx, record->pdu, record->decoded);
        record->decoded = nullptr;
    }
    return hr;
}

HRESULT CVQAsnPduBase::DecodeBuffer(AsnContext* ctx, AsnBuffer* buffer, int load) {
    VQ_RUNTIME_CHECK(buffer != nullptr);
    if (!buffer)
        return E_INVALIDARG;
    // decoded starts as null, so DecodeOpenType finds nothing earlier to free.
    AsnOpenType record = {pdu, buffer->length, buffer->data, nullptr};
    return DecodeOpenType(ctx, &record, load);
}

HRESULT CVQAsnPduBase::DecodeBytes(AsnContext* ctx, const uint8_t* data, uint32_t length,
                                   int load) {
    // The record type holds a non-const pointer, but DecodeOpenType only reads encoded, copying
    // from it.
    AsnOpenType record = {pdu, length, const_cast<uint8_t*>(data), nullptr};
    return DecodeOpenType(ctx, &record, load);
}

HRESULT CVQAsnPduBase::EncodeOpenType(AsnContext* ctx, AsnOpenType* record) {
    VQ_RUNTIME_CHECK(ctx != nullptr && record != nullptr);
    if (!ctx || !record)
        return E_INVALIDARG;
    // An unopened context is refused before anything is allocated.
    if (!ctx->opened)
        return AsnStatusFromError(kAsnErrBadArgument);
    // The runtime value's size is that of the class's type in the type list.
    const AsnType* type = AsnRtFindType(ctx->world, pdu);
    if (!type)
        return AsnStatusFromError(kAsnErrUnknownPdu);
    // calloc gives the zero-filled value that FillValue expects.
    void* value = calloc(1, type->size);
    if (!value)
        return E_OUTOFMEMORY;
    if (record->pdu == 0)
        record->pdu = pdu;
    HRESULT hr = FillValue(ctx, value);
    if (SUCCEEDED(hr)) {
        hr = EncodeAsnPdu(ctx, value, record);
        if (hr > 0)
            hr = S_OK;
    }
    // This runs even when FillValue failed, so FillValue must leave the value in a state that
    // ReleaseValue accepts. The encoding in record is separate from value and is not freed here.
    ReleaseValue(ctx, value);
    free(value);
    return hr;
}

HRESULT CVQAsnPduBase::EncodeToBytes(AsnContext* ctx, uint8_t** data, uint32_t* length) {
    VQ_RUNTIME_CHECK(data != nullptr && length != nullptr);
    if (!data || !length)
        return E_INVALIDARG;
    AsnOpenType record = {pdu, 0, nullptr, nullptr};
    HRESULT hr = EncodeOpenType(ctx, &record);
    if (FAILED(hr))
        return hr;
    // The caller's length is 32 bits, so a longer encoding is given back and reported as too big.
    if (record.length > UINT32_MAX) {
        FreeAsnEncoding(ctx, record.encoded);
        return AsnStatusFromError(kAsnErrTooBig);
    }
    *data = record.encoded;
    *length = static_cast<uint32_t>(record.length);
    return S_OK;
}

namespace {

// The locale's multibyte conversion of a NUL-terminated narrow text.
HRESULT NarrowText(const char* narrow, CountedString* text) {
    WCHAR* wide = nullptr;
    size_t count = 0;
    // Any conversion failure is reported as E_OUTOFMEMORY.
    if (FAILED(LocaleToWide(narrow, &wide, &count)))
        return E_OUTOFMEMORY;
    *text = CountedStringAllocLen(wide, count);
    free(wide);
    return *text ? S_OK : E_OUTOFMEMORY;
}

// ISO-8859-1: every octet is the code point of the same number. A teletex
// name with accents is thus read the same under every locale.
HRESULT Latin1Text(const AsnOctets* octets, CountedString* text) {
    *text = CountedStringAllocLen(nullptr, octets->length);
    if (!*text)
        return E_OUTOFMEMORY;
    // Each octet is widened unchanged, so 0xE9 becomes U+00E9.
    for (uint32_t i = 0; i < octets->length; ++i)
        (*text)[i] = octets->value[i];
    return S_OK;
}

HRESULT Utf8Text(const AsnOctets* octets, CountedString* text) {
    WCHAR* wide = nullptr;
    size_t count = 0;
    // A failure from the converter, such as malformed UTF-8, is returned as it is.
    HRESULT hr = Utf8ToUcs4Alloc(reinterpret_cast<const char*>(octets->value), octets->length,
                                 &wide, &count);
    if (FAILED(hr))
        return hr;
    *text = CountedStringAllocLen(wide, count);
    free(wide);
    return *text ? S_OK : E_OUTOFMEMORY;
}

// stopAtNul: the text ends at its first NUL character (a bag attribute's
// BMPString), as its C-string producers mean it.
HRESULT Utf16Text(const AsnBmp* bmp, CountedString* text, bool stopAtNul = false) {
    // An empty BMPString gives an empty, non-null text without calling the converter.
    if (bmp->length == 0) {
        *text = CountedStringAllocLen(nullptr, 0);
        return *text ? S_OK : E_OUTOFMEMORY;
    }
    WCHAR* wide = nullptr;
    size_t ucs4Bytes = 0, count = 0;
    // length counts 16-bit units, so it is doubled for bytes; count receives the number of wide
    // characters produced.
    HRESULT hr = Utf16ToUcs4Alloc(bmp->value, size_t(bmp->length) * 2, &wide, &ucs4Bytes, &count);
    if (FAILED(hr))
        return hr;
    // For example, the units 'A', 'B', 0, 'C' give count 2 and the text "AB".
    if (stopAtNul)
        for (size_t i = 0; i < count; ++i)
            if (wide[i] == 0) {
                count = i;
                break;
            }
    *text = CountedStringAllocLen(wide, count);
    free(wide);
    return *text ? S_OK : E_OUTOFMEMORY;
}

HRESULT UniversalText(const AsnUniversal* universal, CountedString* text) {
    *text = CountedStringAllocLen(nullptr, universal->length);
    if (!*text)
        return E_OUTOFMEMORY;
    for (uint32_t i = 0; i < universal->length; ++i)
        (*text)[i] = static_cast<WCHAR>(universal->value[i]);
    return S_OK;
}

} // namespace

// text is nulled first, so every failure leaves it null. An unknown kind or an unknown
// DirectoryString choice gives E_FAIL, and a printableString is read through the locale as a
// NUL-terminated narrow text.
HRESULT LoadStringByKind(int32_t kind, const void* value, CountedString* text) {
    VQ_RUNTIME_CHECK(value != nullptr && text != nullptr);
    if (!value || !text)
        return E_INVALIDARG;
    *text = nullptr;
    switch (kind) {
    case kStringKindChar:
        return NarrowText(static_cast<const char*>(value), text);
    case kStringKindBmp:
        return Utf16Text(static_cast<const AsnBmp*>(value), text, true);
    case kStringKindDs3:
    case kStringKindDs4: {
        const VQA_X520name* ds = static_cast<const VQA_X520name*>(value);
        switch (ds->choice) {
        case kDsTeletex:
            return Latin1Text(&ds->u.teletexString, text);
        case kDsPrintable:
            return NarrowText(reinterpret_cast<const char*>(ds->u.printableString.value), text);
        case kDsUniversal:
            return UniversalText(&ds->u.universalString, text);
        case kDsUtf8:
            return Utf8Text(&ds->u.utf8String, text);
        case kDsBmp:
            return Utf16Text(&ds->u.bmpString, text);
        case kDsIa5:
        case kDsIa5 + 1: // NumericString
        case kDsIa5 + 2: // VisibleString
            // DS4 accepts only the teletex, printable, universal, UTF-8 and BMP alternatives, so
            // an IA5String in a commonName gives E_FAIL.
            if (kind != kStringKindDs3)
                return E_FAIL;
            return Latin1Text(&ds->u.ia5String, text);
        default:
            return E_FAIL;
        }
    }
    default:
        return E_FAIL;
    }
}

// value must be non-null; the binary template's LoadValue checks this before calling.
HRESULT LoadOctetsValue(const void* value, ByteBuffer* buffer) {
    const AsnOctets* octets = static_cast<const AsnOctets*>(value);
    return SetByteBuffer(buffer, octets->value, octets->length);
}

// Both members start empty, so Reset and the destructor work on an object that never decoded
// anything.
CVQUnknownOpenType::CVQUnknownOpenType(CVQOut* traceOut) : out(traceOut) {
    InitByteBuffer(&encoding);
    InitOidValue(&typeOid);
}

CVQUnknownOpenType::~CVQUnknownOpenType() {
    Reset();
}

// Only the raw octets are kept; ctx and load are ignored, and typeOid is left as it is. On failure
// Reset clears both the buffer and the OID.
HRESULT CVQUnknownOpenType::DecodeOpenType(AsnContext*, AsnOpenType* record, int) {
    VQ_RUNTIME_CHECK(record != nullptr);
    if (!record)
        return E_INVALIDARG;
    HRESULT hr = SetByteBuffer(&encoding, record->encoded, record->length);
    if (FAILED(hr))
        Reset();
    return hr;
}

void CVQUnknownOpenType::Reset() {
    // A plain keyBag of a decrypted SafeContents lands here: its value is a key.
    if (encoding.data)
        explicit_bzero(encoding.data, static_cast<size_t>(encoding.length));
    ClearByteBuffer(&encoding);
    ClearOidValue(&typeOid);
}

// CreatePduByOid returning E_NOTIMPL means the OID has no row or no factory, which leads to the
// raw holder. Any other failure is returned with nothing made. On success the caller owns *object
// and deletes it, and apptype may be null.
HRESULT DecodeValueByOid(AsnContext* ctx, const OidValue* oid, const uint8_t* data, uint32_t length,
                         CVQOut* out, iVQPdu** object, int32_t* apptype) {
    VQ_RUNTIME_CHECK(oid != nullptr && object != nullptr);
    if (!oid || !object)
        return E_INVALIDARG;
    iVQPdu* made = nullptr;
    int32_t type = 0;
    HRESULT hr = CreatePduByOid(ctx, oid, out, &made, &type);
    if (hr == E_NOTIMPL) {
        CVQUnknownOpenType* unknown = new (std::nothrow) CVQUnknownOpenType(out);
        if (!unknown)
            return E_OUTOFMEMORY;
        hr = SetByteBuffer(&unknown->encoding, data, length);
        if (SUCCEEDED(hr))
            hr = CopyOidValue(&unknown->typeOid, ctx, oid);
        if (FAILED(hr)) {
            delete unknown;
            return hr;
        }
        made = unknown;
        // The holder gets application type 0 whatever the failed lookup left in type.
        type = 0;
    } else if (FAILED(hr)) {
        return hr;
    } else {
        // load is 1, so the object's members are filled; on failure the object is deleted and
        // nothing is handed out.
        hr = made->DecodeBytes(ctx, data, length, 1);
        if (FAILED(hr)) {
            delete made;
            return hr;
        }
    }
    *object = made;
    if (apptype)
        *apptype = type;
    return S_OK;
}
