/*
 * Value types that carry ASN.1 data between the runtime and the rest of the system. A byte buffer
 * holds a malloc'd copy; an OID value holds its content bytes plus a wide dotted text made by the
 * runtime through a context; a time value holds a file time and its UTC calendar date. Each type
 * has an Init, a Clear that frees and resets, and a FreeData that frees without resetting, for
 * values about to be discarded. Times come in from UTCTime or GeneralizedTime and go back out,
 * choosing UTCTime for 1950 to 2049.
 */
#include "asn1/asnvalues.h"

#include <cstdlib>
#include <cstring>

#include "asn1/internal/asnruntime.h"
#include "runtime/checks.h"
#include "runtime/status.h"
#include "runtime/strings.h"

namespace {

// 600000000 hundred-nanosecond units per minute.
constexpr int64_t kFileTimeMinute = 600000000LL;

// Empty or null input is not an error: *out is null and the caller stores length 0. The SIZE_MAX
// check matters only where size_t is narrower than 64 bits.
HRESULT CopyBytes(const void* source, uint64_t size, uint8_t** out) {
    *out = nullptr;
    if (!size || !source)
        return S_OK;
    if (size > SIZE_MAX)
        return E_OUTOFMEMORY;
    uint8_t* p = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
    if (!p)
        return E_OUTOFMEMORY;
    memcpy(p, source, static_cast<size_t>(size));
    *out = p;
    return S_OK;
}

HRESULT TimeFromAsn(TimeValue* time, const AsnTime* asn, bool utcTime) {
    VQ_RUNTIME_CHECK(time != nullptr && asn != nullptr);
    if (!time || !asn)
        return E_INVALIDARG;
    DateTime date = {};
    date.wYear = asn->year;
    // Only two-digit UTCTime years are windowed: 0–49 become 20xx and 50–99 become 19xx, so 49
    // gives 2049 and 50 gives 1950.
    if (utcTime && asn->year < 100)
        date.wYear = static_cast<uint16_t>(asn->year <= 49 ? 2000 + asn->year : 1900 + asn->year);
    date.wMonth = asn->month;
    date.wDay = asn->day;
    date.wHour = asn->hour;
    date.wMinute = asn->minute;
    date.wSecond = asn->second;
    date.wMilliseconds = asn->millisec;
    uint64_t ft = 0;
    HRESULT hr = DateTimeToFileTime(&date, &ft);
    if (FAILED(hr))
        return hr;
    // mindiff is subtracted: local 10:00 with mindiff 60 becomes 09:00 UTC, a shift of 36000000000
    // units. A positive shift larger than the file time would wrap below zero, so it is rejected.
    if (!asn->utc) {
        // A local time with its offset: the stored time is UTC.
        int64_t shift = static_cast<int64_t>(asn->mindiff) * kFileTimeMinute;
        if (shift > 0 && static_cast<uint64_t>(shift) > ft)
            return E_INVALIDARG;
        ft = static_cast<uint64_t>(static_cast<int64_t>(ft) - shift);
    }
    // The UTC date is recomputed from the shifted file time, and *time is written only after both
    // conversions succeed.
    DateTime utc;
    hr = FileTimeToDateTime(&ft, &utc);
    if (FAILED(hr))
        return hr;
    time->time = ft;
    time->date = utc;
    return S_OK;
}

} // namespace

void InitByteBuffer(ByteBuffer* buf) {
    VQ_RUNTIME_CHECK(buf != nullptr);
    if (!buf)
        return;
    buf->data = nullptr;
    buf->length = 0;
}

// The copy is made before the old data is freed, so a failed copy keeps the old content, and a
// source inside buf->data stays valid while it is read.
HRESULT SetByteBuffer(ByteBuffer* buf, const void* source, uint64_t size) {
    VQ_RUNTIME_CHECK(buf != nullptr);
    if (!buf)
        return E_INVALIDARG;
    uint8_t* copy;
    HRESULT hr = CopyBytes(source, size, &copy);
    if (FAILED(hr))
        return hr;
    free(buf->data);
    buf->data = copy;
    buf->length = copy ? size : 0;
    return S_OK;
}

// A null buf is rejected by SetByteBuffer.
HRESULT CopyByteBuffer(ByteBuffer* buf, const ByteBuffer* other) {
    VQ_RUNTIME_CHECK(other != nullptr);
    if (!other)
        return E_INVALIDARG;
    return SetByteBuffer(buf, other->data, other->length);
}

void ClearByteBuffer(ByteBuffer* buf) {
    if (!buf)
        return;
    free(buf->data);
    buf->data = nullptr;
    buf->length = 0;
}

// Leaves data pointing at freed memory; only for a buffer that is not used again.
void FreeByteBufferData(ByteBuffer* buf) {
    if (buf)
        free(buf->data);
}

void InitOidValue(OidValue* oid) {
    VQ_RUNTIME_CHECK(oid != nullptr);
    if (!oid)
        return;
    oid->bytes = nullptr;
    oid->length = 0;
    oid->dotted = nullptr;
}

void ClearOidValue(OidValue* oid) {
    if (!oid)
        return;
    free(oid->bytes);
    free(oid->dotted);
    InitOidValue(oid);
}

// Leaves both pointers dangling, unlike ClearOidValue.
void FreeOidValueData(OidValue* oid) {
    if (!oid)
        return;
    free(oid->bytes);
    free(oid->dotted);
}

// The bytes are replaced before the text is made, so if MakeOidText fails the new bytes stay while
// dotted keeps its previous text.
HRESULT SetOidValueFromBytes(OidValue* oid, AsnContext* ctx, const uint8_t* bytes,
                             uint64_t length) {
    VQ_RUNTIME_CHECK(oid != nullptr);
    if (!oid)
        return E_INVALIDARG;
    uint8_t* copy;
    HRESULT hr = CopyBytes(bytes, length, &copy);
    if (FAILED(hr))
        return hr;
    free(oid->bytes);
    oid->bytes = copy;
    oid->length = copy ? length : 0;
    return MakeOidText(oid, ctx);
}

HRESULT CopyOidValue(OidValue* oid, AsnContext* ctx, const OidValue* other) {
    VQ_RUNTIME_CHECK(other != nullptr);
    if (!other)
        return E_INVALIDARG;
    return SetOidValueFromBytes(oid, ctx, other->bytes, other->length);
}

HRESULT SetOidValueFromEncodedOid(OidValue* oid, AsnContext* ctx, const AsnEncodedOid* encoded) {
    VQ_RUNTIME_CHECK(encoded != nullptr);
    if (!encoded)
        return E_INVALIDARG;
    return SetOidValueFromBytes(oid, ctx, encoded->value, encoded->length);
}

// Runs even for an empty OID. The runtime's text is freed with the same world, and dotted is
// replaced only when the wide conversion succeeds.
HRESULT MakeOidText(OidValue* oid, AsnContext* ctx) {
    VQ_RUNTIME_CHECK(oid != nullptr && ctx != nullptr);
    if (!oid)
        return E_INVALIDARG;
    AsnRtWorld* world = ctx ? ctx->world : nullptr;
    char* text = nullptr;
    int err = AsnRtOidToText(world, oid->bytes, static_cast<size_t>(oid->length), &text);
    if (err)
        return AsnStatusFromError(err);
    WCHAR* wide = nullptr;
    HRESULT hr = LocaleToWide(text, &wide, nullptr);
    AsnRtFreeMemory(world, text);
    if (FAILED(hr))
        return hr;
    free(oid->dotted);
    oid->dotted = wide;
    return S_OK;
}

// Returns 1 when the lengths match and either both are empty (even with null pointers) or both
// have bytes that compare equal; a null pointer with a nonzero length gives 0.
int OidEquals(const OidValue* oid, const AsnEncodedOid* encoded) {
    if (!oid || !encoded || oid->length != encoded->length)
        return 0;
    if (!oid->length)
        return 1;
    return oid->bytes && encoded->value &&
           memcmp(oid->bytes, encoded->value, static_cast<size_t>(oid->length)) == 0;
}

int EncodedOidEquals(const AsnEncodedOid* a, const AsnEncodedOid* b) {
    if (!a || !b || a->length != b->length)
        return 0;
    if (!a->length)
        return 1;
    return a->value && b->value && memcmp(a->value, b->value, a->length) == 0;
}

void InitTimeValue(TimeValue* time) {
    VQ_RUNTIME_CHECK(time != nullptr);
    if (time)
        memset(time, 0, sizeof(*time));
}

// A time value owns no heap memory, so there is nothing to free.
void FreeTimeValue(TimeValue*) {}

HRESULT TimeFromUtcTime(TimeValue* time, const AsnTime* asnTime) {
    return TimeFromAsn(time, asnTime, true);
}

HRESULT TimeFromGeneralTime(TimeValue* time, const AsnTime* asnTime) {
    return TimeFromAsn(time, asnTime, false);
}

// *time is left unchanged when the file time cannot be converted.
HRESULT TimeFromFileTime(TimeValue* time, uint64_t fileTime) {
    VQ_RUNTIME_CHECK(time != nullptr);
    if (!time)
        return E_INVALIDARG;
    DateTime date;
    HRESULT hr = FileTimeToDateTime(&fileTime, &date);
    if (FAILED(hr))
        return hr;
    time->time = fileTime;
    time->date = date;
    return S_OK;
}

// Years 1950–2049 become UTCTime with two digits (1999 gives 99, 2024 gives 24); other years keep
// all four digits. Milliseconds are not copied, and utc is always 1 with mindiff 0.
HRESULT TimeToAsnTime(const TimeValue* time, AsnTime* asnTime, int* useUtcTime) {
    VQ_RUNTIME_CHECK(time != nullptr && asnTime != nullptr && useUtcTime != nullptr);
    if (!time || !asnTime || !useUtcTime)
        return E_INVALIDARG;
    memset(asnTime, 0, sizeof(*asnTime));
    uint16_t year = time->date.wYear;
    *useUtcTime = year >= 1950 && year <= 2049;
    asnTime->year =
        *useUtcTime ? static_cast<uint16_t>(year < 2000 ? year - 1900 : year - 2000) : year;
    asnTime->month = time->date.wMonth;
    asnTime->day = time->date.wDay;
    asnTime->hour = time->date.wHour;
    asnTime->minute = time->date.wMinute;
    asnTime->second = time->date.wSecond;
    asnTime->utc = 1;
    return S_OK;
}
