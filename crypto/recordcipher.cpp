#include "crypto/recordcipher.h"

#include <cstdlib>
#include <cstring>

#include "config/registry.h"
#include "crypto/aes.h"
#include "crypto/memory.h"
#include "crypto/modes.h"
#include "crypto/random.h"
#include "runtime/checks.h"
#include "runtime/status.h"

const WCHAR kRecordKeySettingPath[] = L"Records";
const WCHAR kRecordKeySettingValue[] = L"PayloadKey";

namespace {

// The default record key. Every writer and reader must use the same value, so
// it never changes; a machine that needs another sets the machine value.
constexpr uint8_t kDefaultRecordKey[kRecordKeyLength] = {
    0x5E, 0x1F, 0x93, 0x07, 0xC4, 0x2A, 0x6B, 0xD8, 0x71, 0x3E, 0xA9, 0x50, 0x0C, 0xF6, 0x84, 0x2D};

HRESULT ModeStatus(CryptoResult result) {
    if (result == CryptoResult::OK)
        return S_OK;
    return result == CryptoResult::MEM ? E_OUTOFMEMORY : E_INTERNAL;
}

// A key schedule of the record key, released on every path.
class RecordKeySchedule {
public:
    RecordKeySchedule() = default;
    RecordKeySchedule(const RecordKeySchedule&) = delete;
    RecordKeySchedule& operator=(const RecordKeySchedule&) = delete;
    ~RecordKeySchedule() { AesFreeKey(nullptr, schedule_); }

    HRESULT Create() {
        uint8_t key[kRecordKeyLength];
        RecordGetKey(key);
        CryptoResult result = AesCreateKey(nullptr, nullptr, key, sizeof key, &schedule_);
        WipeBuffer(key, sizeof key);
        return ModeStatus(result);
    }
    void* get() const { return schedule_; }

private:
    void* schedule_ = nullptr;
};

HRESULT Transform(const BYTE* iv, uint32_t ivLength, BYTE* data, uint32_t length, bool encrypt) {
    RecordKeySchedule schedule;
    HRESULT hr = schedule.Create();
    if (FAILED(hr))
        return hr;
    CryptoResult result = encrypt ? CbcStreamEncrypt(&kAesDescriptor, schedule.get(), data, length,
                                                     iv, ivLength, data, length)
                                  : CbcStreamDecrypt(&kAesDescriptor, schedule.get(), data, length,
                                                     iv, ivLength, data, length);
    return ModeStatus(result);
}

// How many leading bytes of data the schema's record covers.
HRESULT MeasureRecord(const RecordSchemaEntry* schema, const BYTE* data, uint32_t size,
                      uint32_t* length) {
    TaggedRecord* reader = nullptr;
    HRESULT hr = RecordCreate(RECORD_MODE_READ, schema, nullptr, nullptr, &reader);
    if (FAILED(hr))
        return hr;
    uint32_t offset = 0, valueLength = 0;
    hr = RecordMeasure(reader, data, size, &offset, &valueLength);
    RecordFree(reader);
    if (SUCCEEDED(hr))
        *length = offset + valueLength;
    return hr;
}

} // namespace

void RecordGetKey(uint8_t key[kRecordKeyLength]) {
    uint8_t configured[kRecordKeyLength];
    DWORD size = sizeof configured;
    RegKeyHandle handle = 0;
    HRESULT hr = RegKeyOpenRead(&handle, kRegRootMachineProduct, kRecordKeySettingPath,
                                kRecordKeySettingValue, configured, &size);
    RegKeyClose(&handle);
    // A value of another length is a broken setting; records stay readable
    // under the default rather than under a truncated or padded key.
    if (SUCCEEDED(hr) && size == kRecordKeyLength)
        memcpy(key, configured, kRecordKeyLength);
    else
        memcpy(key, kDefaultRecordKey, kRecordKeyLength);
    WipeBuffer(configured, sizeof configured);
}

HRESULT RecordEncipher(BYTE* region, uint32_t ivLength, BYTE* payload, uint32_t payloadLength) {
    VQ_RUNTIME_CHECK(region && (payload || payloadLength == 0));
    if (!region)
        return E_INVALIDARG;
    HRESULT hr = GenerateRandomBytes(nullptr, nullptr, 0, ivLength, region);
    if (FAILED(hr) || payloadLength == 0)
        return hr;
    return Transform(region, ivLength, payload, payloadLength, true);
}

HRESULT RecordEncipherWithIv(BYTE* region, uint32_t ivLength, BYTE* payload,
                             uint32_t payloadLength) {
    VQ_RUNTIME_CHECK(region && payload);
    if (!region)
        return E_INVALIDARG;
    return Transform(region, ivLength, payload, payloadLength, true);
}

HRESULT RecordDecipher(BYTE* region, uint32_t ivLength, BYTE* payload, uint32_t payloadLength) {
    VQ_RUNTIME_CHECK(region && (payload || payloadLength == 0));
    if (!region)
        return E_INVALIDARG;
    if (payloadLength == 0)
        return S_OK;
    return Transform(region, ivLength, payload, payloadLength, false);
}

/*
 * Finding the end of a record that is followed by other bytes.
 *
 * The record was enciphered alone, so a record whose length R is not a
 * multiple of the block ends in a partial block that only a stream-tail
 * decipherment reads correctly. Deciphering the whole payload as one message
 * reads every whole block of the record right but that final partial block as
 * a middle block, that is as noise. Measuring that first plaintext stops at
 * the first item header that is not readable (item headers carry the lengths;
 * values are not examined), so it can end short of R, even exactly on a block
 * boundary, whenever an item header reaches into the final block.
 *
 * The header at which the first measurement stopped overlaps the final block
 * (or lies beyond the record), so the final block is the block holding the
 * measured end r or the one holding the header's last byte. Each candidate is
 * read again as the stream tail of a message that ends inside it, the later
 * candidate first; a reading that reaches past r (or, for the block holding r,
 * at least to r) gives the record's end and its exact plaintext. When neither
 * does, the record ends on a block boundary at r and the first reading stands.
 */
namespace {

constexpr uint32_t kItemHeaderSize = 8;

// Deciphers the first block + tail bytes of the ciphertext with the bytes from
// block on as the stream tail and measures the record in them. 0 when the
// reading holds no record that ends inside that tail.
HRESULT ReadWithTailAt(const BYTE* iv, uint32_t ivLength, const BYTE* ciphertext, uint32_t n,
                       uint32_t block, const RecordSchemaEntry* schema, BYTE* scratch,
                       uint32_t* end) {
    *end = 0;
    if (block >= n)
        return S_OK;
    const uint32_t tail = (n - block < ivLength - 1) ? n - block : ivLength - 1;
    memcpy(scratch, ciphertext, block + tail);
    HRESULT hr = Transform(iv, ivLength, scratch, block + tail, false);
    if (FAILED(hr))
        return hr;
    uint32_t r = 0;
    if (SUCCEEDED(MeasureRecord(schema, scratch, block + tail, &r)) && r > block)
        *end = r;
    return S_OK;
}

} // namespace

HRESULT RecordParseEnciphered(BYTE* region, uint32_t regionSize, uint32_t ivLength,
                              const RecordSchemaEntry* schema, uint32_t* endOffset) {
    VQ_RUNTIME_CHECK(region && schema && regionSize >= ivLength && ivLength > 0);
    if (!region || !schema || ivLength == 0 || regionSize < ivLength)
        return E_INVALIDARG;
    BYTE* payload = region + ivLength;
    const uint32_t n = regionSize - ivLength;
    if (n == 0)
        return E_INVALID_DATA;

    // The ciphertext is read a second time; scratch holds that reading.
    BYTE* ciphertext = static_cast<BYTE*>(malloc(2 * static_cast<size_t>(n)));
    if (!ciphertext)
        return E_OUTOFMEMORY;
    struct Holder {
        BYTE* p;
        ~Holder() { free(p); }
    } holder{ciphertext};
    BYTE* scratch = ciphertext + n;
    memcpy(ciphertext, payload, n);

    HRESULT hr = RecordDecipher(region, ivLength, payload, n);
    if (FAILED(hr))
        return hr;
    uint32_t r = 0;
    const HRESULT measured = MeasureRecord(schema, payload, n, &r);
    if (SUCCEEDED(measured) && r == n) {
        if (endOffset)
            *endOffset = regionSize;
        return S_OK;
    }
    if (FAILED(measured))
        r = 0;

    const uint32_t low = r / ivLength * ivLength;
    const uint32_t high = (r + kItemHeaderSize - 1) / ivLength * ivLength;
    uint32_t end = 0;
    if (high != low) {
        hr = ReadWithTailAt(region, ivLength, ciphertext, n, high, schema, scratch, &end);
        if (FAILED(hr))
            return hr;
        if (end <= r)
            end = 0;
    }
    if (end == 0) {
        hr = ReadWithTailAt(region, ivLength, ciphertext, n, low, schema, scratch, &end);
        if (FAILED(hr))
            return hr;
        if (end < r)
            end = 0;
    }
    if (end != 0) {
        memcpy(payload, scratch, end);
        r = end;
    } else if (FAILED(measured)) {
        return measured;
    }
    if (endOffset)
        *endOffset = (r == n) ? regionSize : ivLength + r;
    return S_OK;
}
