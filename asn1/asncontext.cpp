// The codec context over the runtime, and the sharing of the registry tables'
// OID conversions between the contexts open over them.
#include "asn1/asncontext.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>

#include "asn1/internal/asnruntime.h"
#include "asn1/pduregistry.h"
#include "runtime/checks.h"
#include "runtime/status.h"

// Zero maps to S_OK; any other number keeps only the low 16 bits of its magnitude under 0x8078.
// For example, -5 and 5 both give 0x80780005, 65541 also gives 0x80780005, and INT_MIN gives
// 0x80780000.
HRESULT AsnStatusFromError(int error) {
    if (error == 0)
        return S_OK;
    // The negation is done in unsigned arithmetic, so INT_MIN does not overflow: it becomes
    // 0x80000000.
    uint32_t magnitude =
        error < 0 ? 0u - static_cast<uint32_t>(error) : static_cast<uint32_t>(error);
    return static_cast<HRESULT>(0x80780000u | (magnitude & 0xFFFFu));
}

namespace {

// A text row's conversion lives while any context over its table is open: the
// tables are process-wide and contexts on several threads share them.
std::mutex gTableLock;
// Counts how many open contexts use each registry table, keyed by the table's address. The map is
// built on first use and is only touched while gTableLock is held.
std::unordered_map<PduRegistryRow*, unsigned>& OpenCounts() {
    static std::unordered_map<PduRegistryRow*, unsigned> counts;
    return counts;
}

// Converts the text rows that hold no conversion yet; E_OUTOFMEMORY when a
// record cannot be had (rows converted before keep theirs).
HRESULT ConvertTextRows(AsnRtWorld* world, PduRegistryRow* rows) {
    // A row with null text ends the table. Rows with empty text, and rows that already hold an OID
    // (converted by another open context or given statically), are left alone.
    for (PduRegistryRow* row = rows; row->text; ++row) {
        if (row->text[0] == 0 || row->oid)
            continue;
        AsnEncodedOid* oid = static_cast<AsnEncodedOid*>(calloc(1, sizeof(AsnEncodedOid)));
        if (!oid)
            return E_OUTOFMEMORY;
        AsnRtOidFromText(world, row->text, oid); // a text that fails stays an empty OID
        row->oid = oid;
        // owned marks an OID allocated here, so ReleaseTextRows frees only these and never an OID
        // the table came with.
        row->owned = 1;
    }
    return S_OK;
}

// Frees each OID this code made, using the given world for its content, and clears owned so that
// the next open converts the row again.
void ReleaseTextRows(AsnRtWorld* world, PduRegistryRow* rows) {
    for (PduRegistryRow* row = rows; row->text; ++row) {
        if (!row->owned || !row->oid)
            continue;
        AsnRtFreeMemory(world, row->oid->value);
        free(row->oid);
        row->oid = nullptr;
        row->owned = 0;
    }
}

} // namespace

// Leaves the context closed, so that CloseAsnContext on it does nothing.
void InitAsnContext(AsnContext* ctx) {
    VQ_RUNTIME_CHECK(ctx != nullptr);
    if (!ctx)
        return;
    ctx->opened = 0;
    ctx->world = nullptr;
    ctx->rows = nullptr;
}

HRESULT OpenAsnContext(AsnContext* ctx, const AsnSpec* spec, PduRegistryRow* rows,
                       uint32_t options) {
    VQ_RUNTIME_CHECK(ctx != nullptr);
    if (!ctx)
        return E_INVALIDARG;
    ctx->rows = rows;
    AsnRtWorld* world = nullptr;
    int err = AsnRtInit(spec, &world);
    if (err)
        return AsnStatusFromError(err);
    AsnRtSetDecodingFlags(world, options | 0x201);
    AsnRtSetEncodingFlags(world, options | 0x200);
    if (rows) {
        // The lock covers both the conversion and the count, so that two contexts opening the same
        // table at once cannot both convert a row or miss each other's count.
        std::lock_guard<std::mutex> lock(gTableLock);
        HRESULT hr = ConvertTextRows(world, rows);
        if (FAILED(hr)) {
            AsnRtTerm(world);
            return hr;
        }
        // Inserting into the map can throw. If no other context counts this table, the conversions
        // just made have no other user and are released. Otherwise they stay for the contexts
        // still open.
        try {
            ++OpenCounts()[rows];
        } catch (...) {
            if (OpenCounts().count(rows) == 0)
                ReleaseTextRows(world, rows);
            AsnRtTerm(world);
            return E_OUTOFMEMORY;
        }
    }
    // world and opened are set only after every step succeeded, so a failed open leaves the
    // context closed.
    ctx->world = world;
    ctx->opened = 1;
    return S_OK;
}

// A null or unopened context is ignored, so closing twice is harmless.
void CloseAsnContext(AsnContext* ctx) {
    if (!ctx || !ctx->opened)
        return;
    if (ctx->rows) {
        std::lock_guard<std::mutex> lock(gTableLock);
        auto it = OpenCounts().find(ctx->rows);
        // The last context to close a table frees its converted rows. This happens before
        // AsnRtTerm, because the release uses this context's world.
        if (it != OpenCounts().end() && --it->second == 0) {
            OpenCounts().erase(it);
            ReleaseTextRows(ctx->world, ctx->rows);
        }
    }
    AsnRtTerm(ctx->world);
    ctx->world = nullptr;
    ctx->opened = 0;
}

// A null context passes the check.
void AssertAsnContextClosed(const AsnContext* ctx) {
    VQ_RUNTIME_CHECK(ctx == nullptr || ctx->world == nullptr);
}

HRESULT DecodeAsnPdu(AsnContext* ctx, AsnOpenType* record) {
    VQ_RUNTIME_CHECK(ctx != nullptr && record != nullptr && ctx->opened);
    if (!ctx || !record)
        return E_INVALIDARG;
    // A record with no encoding but a decoded value is taken as already decoded and returns
    // S_FALSE without touching the runtime.
    if (record->length == 0 && record->decoded)
        return S_FALSE;
    if (!ctx->opened)
        return AsnStatusFromError(kAsnErrBadArgument);
    AsnRtSetDecodingFlags(ctx->world, 0x400);
    void* value = nullptr;
    int err = AsnRtDecode(ctx->world, record->pdu, record->encoded,
                          static_cast<size_t>(record->length), &value);
    if (err)
        return AsnStatusFromError(err);
    // On success the new value replaces record->decoded. It is released with FreeAsnPdu under the
    // same PDU number.
    record->decoded = value;
    return S_OK;
}

HRESULT EncodeAsnPdu(AsnContext* ctx, const void* value, AsnOpenType* record) {
    VQ_RUNTIME_CHECK(ctx != nullptr && record != nullptr && value != nullptr && ctx->opened);
    if (!ctx || !record || !value)
        return E_INVALIDARG;
    if (!ctx->opened)
        return AsnStatusFromError(kAsnErrBadArgument);
    uint8_t* data = nullptr;
    size_t length = 0;
    int err = AsnRtEncode(ctx->world, record->pdu, value, &data, &length);
    if (err)
        return AsnStatusFromError(err);
    // The record changes only on success; the encoding is released with FreeAsnEncoding.
    record->length = length;
    record->encoded = data;
    return S_OK;
}

// A null value returns before the context is checked, so freeing nothing is allowed even with a
// null or closed context.
void FreeAsnPdu(AsnContext* ctx, int32_t pdu, void* value) {
    if (!value)
        return;
    VQ_RUNTIME_CHECK(ctx != nullptr && ctx->opened);
    if (!ctx || !ctx->opened)
        return;
    AsnRtFreeValue(ctx->world, pdu, value);
}

void FreeAsnEncoding(AsnContext* ctx, void* encoding) {
    if (!encoding)
        return;
    // A null context passes a null world to the runtime.
    AsnRtFreeMemory(ctx ? ctx->world : nullptr, encoding);
}

HRESULT DecodeAsnBuffer(AsnContext* ctx, int32_t pdu, const AsnBuffer* buffer, void** value) {
    VQ_RUNTIME_CHECK(buffer != nullptr && value != nullptr);
    if (!buffer || !value)
        return E_INVALIDARG;
    // The temporary record has no decoded value, so an empty buffer is still handed to the decoder
    // rather than taking the S_FALSE shortcut.
    AsnOpenType record = {pdu, buffer->length, buffer->data, nullptr};
    HRESULT hr = DecodeAsnPdu(ctx, &record);
    if (hr == S_OK)
        *value = record.decoded;
    return hr;
}

HRESULT EncodeAsnWithWorld(AsnRtWorld* world, int32_t pdu, const void* value, AsnBuffer* out) {
    VQ_RUNTIME_CHECK(world != nullptr && value != nullptr && out != nullptr);
    if (!out)
        return E_INVALIDARG;
    // out is cleared first, so every failure leaves it empty.
    out->length = 0;
    out->data = nullptr;
    uint8_t* data = nullptr;
    size_t length = 0;
    int err = AsnRtEncode(world, pdu, value, &data, &length);
    if (err)
        return AsnStatusFromError(err);
    // AsnBuffer holds a 32-bit length, so an encoding of 4 GiB or more is dropped and reported as
    // kAsnErrTooBig.
    if (length > UINT32_MAX) {
        free(data);
        return AsnStatusFromError(kAsnErrTooBig);
    }
    out->length = static_cast<uint32_t>(length);
    out->data = data;
    return S_OK;
}
