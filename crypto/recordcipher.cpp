#include "crypto/recordcipher.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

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

// The record key as last read from the machine hive, with the hive's
// generation at that read: while the generation stays, the hive answers the
// same, so enciphering and parsing read the hive only when it has changed.
struct KeyCache {
    std::mutex mutex;
    bool valid = false;
    uint64_t generation = 0;
    uint8_t key[kRecordKeyLength] = {};
};

KeyCache& TheKeyCache() {
    static KeyCache cache;
    return cache;
}

// Reads the setting from the hive: the value when it holds exactly 16 bytes,
// else the default.
void ReadKeySetting(uint8_t key[kRecordKeyLength]) {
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

HRESULT TransformWith(const RecordKeySchedule& schedule, const BYTE* iv, uint32_t ivLength,
                      BYTE* data, uint32_t length, bool encrypt) {
    CryptoResult result = encrypt ? CbcStreamEncrypt(&kAesDescriptor, schedule.get(), data, length,
                                                     iv, ivLength, data, length)
                                  : CbcStreamDecrypt(&kAesDescriptor, schedule.get(), data, length,
                                                     iv, ivLength, data, length);
    return ModeStatus(result);
}

HRESULT Transform(const BYTE* iv, uint32_t ivLength, BYTE* data, uint32_t length, bool encrypt) {
    RecordKeySchedule schedule;
    HRESULT hr = schedule.Create();
    if (FAILED(hr))
        return hr;
    return TransformWith(schedule, iv, ivLength, data, length, encrypt);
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
    // One stat of the hive file when nothing changed. A hive without a path
    // (E_FILE_NOT_FOUND) answers the default until its paths change, which
    // changes the generation too; any other failure reads the setting again
    // next time.
    uint64_t generation = 0;
    const HRESULT hr = RegistryHiveGeneration(kRegHiveMachine, &generation);
    const bool cacheable = SUCCEEDED(hr) || hr == E_FILE_NOT_FOUND;
    KeyCache& cache = TheKeyCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cacheable && cache.valid && cache.generation == generation) {
        memcpy(key, cache.key, kRecordKeyLength);
        return;
    }
    ReadKeySetting(key);
    cache.valid = cacheable;
    cache.generation = generation;
    memcpy(cache.key, key, kRecordKeyLength);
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
 * (the first reading) reads every whole block of the record right but that
 * final partial block as a middle block, that is as noise. Measuring the first
 * reading stops at the first item header that is not readable (headers carry
 * the lengths; values are not examined), so it can end short of R, even
 * exactly on a block boundary, whenever a header reaches into the final block;
 * and a header whose low length bytes fall into that block can be taken with
 * a wrong length.
 *
 * Each block that a header of the first reading's walk reaches (and the block
 * of the point where the walk stopped) is therefore a candidate for the final
 * block b: the payload is read again with b as the stream tail of a message
 * that ends inside it, and the candidate holds when the record measured in
 * that reading ends inside b and its fixed-size items have their sizes. The
 * first reading itself holds when its walk ends on a block boundary (or at the
 * end of the payload). Of the readings that hold, the one is taken that needs
 * the fewest headers of the first walk to have been read from noise (headers
 * that reach block b or beyond, under candidate b), and of those the longest
 * record: a stream-tail reading that continues the record is not a chance.
 * A record can still be misread when the low length byte of a variable-length
 * item falls into the final block and its noise happens to point to a later
 * plausible end; nothing in the record can tell those two readings apart.
 */
namespace {

constexpr uint32_t kItemHeaderSize = 8;

uint32_t LoadBe32At(const BYTE* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint32_t FixedValueLength(uint32_t type) {
    switch (type) {
    case RECORD_TYPE_BOOL:
        return 1;
    case RECORD_TYPE_DWORD:
        return 4;
    case RECORD_TYPE_GUID:
        return 16;
    case RECORD_TYPE_QWORD:
        return 8;
    default:
        return 0;
    }
}

// The header offsets of the measured record data[0, end), in order; false when
// a fixed-size item has another length.
bool WalkHeaders(const BYTE* data, uint32_t end, std::vector<uint32_t>* starts) {
    starts->clear();
    for (uint32_t at = 0; at < end;) {
        starts->push_back(at);
        const uint32_t length = LoadBe32At(data + at + 4);
        const uint32_t fixed = FixedValueLength(data[at + 2]);
        if (fixed != 0 && length != fixed)
            return false;
        at += kItemHeaderSize + length;
    }
    return true;
}

struct Reading {
    uint32_t block = 0; // the candidate final block; kAligned for the first reading
    uint32_t end = 0;   // the record's measured length
    uint32_t noise = 0; // headers of the first walk taken from noise under it
};

constexpr uint32_t kAligned = UINT32_MAX;

bool Better(const Reading& a, const Reading& b) {
    return a.noise != b.noise ? a.noise < b.noise : a.end > b.end;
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

    std::vector<BYTE> ciphertext, scratch;
    std::vector<uint32_t> walk, candidateWalk;
    try {
        ciphertext.assign(payload, payload + n);
        scratch.resize(n);
        walk.reserve(16);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }

    HRESULT hr = RecordDecipher(region, ivLength, payload, n);
    if (FAILED(hr))
        return hr;
    uint32_t r = 0;
    const HRESULT measured = MeasureRecord(schema, payload, n, &r);
    if (FAILED(measured))
        r = 0;
    bool firstPlausible = true;
    try {
        firstPlausible = WalkHeaders(payload, r, &walk);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }

    bool found = false;
    Reading best;
    if (SUCCEEDED(measured) && firstPlausible && (r == n || r % ivLength == 0)) {
        best.block = kAligned;
        best.end = r;
        found = true;
    }

    // Candidate final blocks, ascending: those the walk's headers reach and the
    // block of the stopping point.
    std::vector<uint32_t> blocks;
    try {
        for (size_t i = 0; i <= walk.size(); ++i) {
            const uint32_t at = i < walk.size() ? walk[i] : r;
            for (uint32_t last : {at, at + kItemHeaderSize - 1}) {
                const uint32_t b = last / ivLength * ivLength;
                if (b < n && (blocks.empty() || blocks.back() < b))
                    blocks.push_back(b);
            }
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }

    // One key schedule for every candidate.
    RecordKeySchedule schedule;
    if (!blocks.empty()) {
        hr = schedule.Create();
        if (FAILED(hr))
            return hr;
    }
    for (uint32_t b : blocks) {
        const uint32_t tail = (n - b < ivLength - 1) ? n - b : ivLength - 1;
        memcpy(scratch.data(), ciphertext.data(), b + tail);
        hr = TransformWith(schedule, region, ivLength, scratch.data(), b + tail, false);
        if (FAILED(hr))
            return hr;
        uint32_t end = 0;
        if (FAILED(MeasureRecord(schema, scratch.data(), b + tail, &end)) || end <= b)
            continue;
        bool plausible = false;
        try {
            plausible = WalkHeaders(scratch.data(), end, &candidateWalk);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        if (!plausible)
            continue;
        Reading reading;
        reading.block = b;
        reading.end = end;
        for (uint32_t at : walk)
            reading.noise += (at + kItemHeaderSize > b) ? 1 : 0;
        if (!found || Better(reading, best)) {
            best = reading;
            found = true;
        }
    }

    if (!found) {
        if (FAILED(measured))
            return measured;
        // Nothing holds better than the first measurement: keep it, reading a
        // final partial block as the stream tail.
        best.end = r;
        best.block = (r % ivLength == 0) ? kAligned : r / ivLength * ivLength;
    }
    if (best.block != kAligned) {
        memcpy(payload, ciphertext.data(), best.end);
        hr = RecordDecipher(region, ivLength, payload, best.end);
        if (FAILED(hr))
            return hr;
    }
    if (endOffset)
        *endOffset = (best.end == n) ? regionSize : ivLength + best.end;
    return S_OK;
}
