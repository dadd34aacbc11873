// Tagged record writer, reader and measure.
#include "storage/record.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "runtime/checks.h"
#include "runtime/strings.h"

// One entry of the reader's index. Values point into the caller's buffer.
struct RecordItem {
    uint16_t tag;    // as on the wire, bit 15 included
    uint32_t length; // value length
    const BYTE* value;
    uint32_t type; // as read, not checked
    const RecordSchemaEntry* entry;
    HRESULT status; // the fault found for this item, or 0
    WCHAR* text;    // wide form of a text value, made on first request
};

struct TaggedRecord {
    uint32_t mode;
    RecordAllocFn allocate;
    RecordFreeFn release;
    const RecordSchemaEntry* schema;
    uint32_t* counters; // one per schema row
    uint32_t entryCount;

    BYTE* output;      // writer: owned, grows in whole steps
    const BYTE* input; // reader: the caller's buffer, borrowed
    uint32_t bufferSize;

    uint32_t writePosition; // writer
    uint32_t freeBytes;     // writer

    RecordItem* index;  // reader
    uint32_t capacity;  // reader: index entries allocated
    uint32_t nextSlot;  // reader: index entries used
    uint32_t freeSlots; // reader
    HRESULT status;     // reader: result of the last parse
    // reader: where the last lookup by occurrence stopped, so that reading
    // occurrences 1, 2, 3, ... of one tag walks the index once, not once each.
    uint16_t cursorTag;
    uint32_t cursorOccurrence; // 0: no cursor
    uint32_t cursorSlot;
};

namespace {

constexpr uint32_t kHeaderSize = 8;
constexpr uint32_t kGrowStep = 16384;
constexpr uint32_t kIndexStep = 100;

void* DefaultAllocate(size_t size) {
    return malloc(size);
}
void DefaultRelease(void* block) {
    free(block);
}

uint16_t LoadBe16(const BYTE* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t LoadBe32(const BYTE* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint64_t LoadBe64(const BYTE* p) {
    return (uint64_t(LoadBe32(p)) << 32) | LoadBe32(p + 4);
}
void StoreBe16(BYTE* p, uint16_t v) {
    p[0] = BYTE(v >> 8);
    p[1] = BYTE(v);
}
void StoreBe32(BYTE* p, uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8)
        p[i] = BYTE(v);
}
void StoreBe64(BYTE* p, uint64_t v) {
    StoreBe32(p, uint32_t(v >> 32));
    StoreBe32(p + 4, uint32_t(v));
}
void StoreLe16(BYTE* p, uint16_t v) {
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
}
void StoreLe32(BYTE* p, uint32_t v) {
    for (int i = 0; i < 4; ++i, v >>= 8)
        p[i] = BYTE(v);
}

// Records may carry key material: nothing they held goes back to the heap unwiped.
void WipeAndRelease(const TaggedRecord* record, void* block, size_t size) {
    if (!block)
        return;
    explicit_bzero(block, size);
    record->release(block);
}

// The first schema row matching tag: S == T or S == (T | 0x8000); -1 when none.
int FindEntry(const TaggedRecord* record, uint16_t tag) {
    for (uint32_t i = 0; i < record->entryCount; ++i) {
        uint16_t s = record->schema[i].tag;
        if (s == tag || s == (tag | RECORD_TAG_MUST_UNDERSTAND))
            return static_cast<int>(i);
    }
    return -1;
}

// First shortfall against the minimum counts, each row read through the first
// row its tag matches (so a repeated row never gets a counter of its own).
HRESULT CheckMinimums(const TaggedRecord* record) {
    for (uint32_t i = 0; i < record->entryCount; ++i) {
        int counted = FindEntry(record, record->schema[i].tag);
        if (record->counters[counted] < record->schema[i].minimum)
            return E_VQ_RECORD_TOO_FEW;
    }
    return S_OK;
}

void ReleaseIndex(TaggedRecord* record) {
    for (uint32_t i = 0; i < record->nextSlot; ++i) {
        WCHAR* text = record->index[i].text;
        if (text)
            WipeAndRelease(record, text, (wcslen(text) + 1) * sizeof(WCHAR));
    }
    record->release(record->index);
    record->index = nullptr;
    record->capacity = record->nextSlot = record->freeSlots = 0;
    record->cursorOccurrence = 0;
}

void ResetState(TaggedRecord* record) {
    WipeAndRelease(record, record->output, record->bufferSize);
    record->output = nullptr;
    if (record->index)
        ReleaseIndex(record);
    record->input = nullptr;
    record->bufferSize = record->writePosition = record->freeBytes = 0;
    record->status = S_OK;
    if (record->counters)
        memset(record->counters, 0, record->entryCount * sizeof(uint32_t));
}

HRESULT CheckMode(const TaggedRecord* record, uint32_t mode) {
    VQ_RUNTIME_CHECK(record != nullptr);
    if (!record)
        return E_INVALIDARG;
    VQ_RUNTIME_CHECK(record->mode == mode);
    return record->mode == mode ? S_OK : E_UNEXPECTED;
}

// ---- Writer ----

// Steps 1-4 of every put: the row that will count the item.
HRESULT CheckPut(const TaggedRecord* record, uint32_t tag, uint32_t type, int* row) {
    HRESULT hr = CheckMode(record, RECORD_MODE_WRITE);
    if (FAILED(hr))
        return hr;
    int found = FindEntry(record, static_cast<uint16_t>(tag));
    if (found < 0)
        return E_VQ_RECORD_TAG_UNKNOWN;
    const RecordSchemaEntry& entry = record->schema[found];
    if (entry.type != type)
        return E_VQ_RECORD_TYPE_MISMATCH;
    if (uint64_t(record->counters[found]) + 1 > entry.maximum)
        return E_VQ_RECORD_TOO_MANY;
    *row = found;
    return S_OK;
}

// Room for `needed` more bytes. The buffer grows by `needed` rounded up to a
// whole step, so a small record costs one allocation.
HRESULT Reserve(TaggedRecord* record, uint64_t needed) {
    if (record->freeBytes >= needed)
        return S_OK;
    // Whole steps, at least half the buffer again, so that writing a large
    // record copies each byte a bounded number of times.
    uint64_t wanted = needed > record->bufferSize / 2 ? needed : record->bufferSize / 2;
    uint64_t grow = (wanted + kGrowStep - 1) / kGrowStep * kGrowStep;
    uint64_t size = uint64_t(record->bufferSize) + grow;
    if (size > UINT32_MAX) { // near the 32-bit limit: only what is needed
        grow = (needed + kGrowStep - 1) / kGrowStep * kGrowStep;
        size = uint64_t(record->bufferSize) + grow;
    }
    if (size > UINT32_MAX) // sizes are 32-bit on the wire and in the object
        return E_OUTOFMEMORY;
    BYTE* bigger = static_cast<BYTE*>(record->allocate(static_cast<size_t>(size)));
    if (!bigger)
        return E_OUTOFMEMORY;
    if (record->output)
        memcpy(bigger, record->output, record->bufferSize);
    memset(bigger + record->bufferSize, 0, static_cast<size_t>(grow));
    WipeAndRelease(record, record->output, record->bufferSize);
    record->output = bigger;
    record->bufferSize = static_cast<uint32_t>(size);
    record->freeBytes += static_cast<uint32_t>(grow);
    return S_OK;
}

// Steps 5-6: the item goes in whole or not at all.
HRESULT Append(TaggedRecord* record, int row, uint32_t tag, uint32_t type, const void* value,
               uint32_t length) {
    HRESULT hr = Reserve(record, uint64_t(kHeaderSize) + length);
    if (FAILED(hr))
        return hr;
    ++record->counters[row];
    BYTE* p = record->output + record->writePosition;
    StoreBe16(p, static_cast<uint16_t>(tag));
    p[2] = static_cast<BYTE>(type);
    p[3] = 0;
    StoreBe32(p + 4, length);
    if (length)
        memcpy(p + kHeaderSize, value, length);
    record->writePosition += kHeaderSize + length;
    record->freeBytes -= kHeaderSize + length;
    return S_OK;
}

HRESULT Put(TaggedRecord* record, uint32_t tag, uint32_t type, const void* value, uint32_t length) {
    int row;
    HRESULT hr = CheckPut(record, tag, type, &row);
    if (FAILED(hr))
        return hr;
    return Append(record, row, tag, type, value, length);
}

HRESULT PutBinary(TaggedRecord* record, uint32_t tag, uint32_t type, const void* data,
                  uint32_t length) {
    VQ_RUNTIME_CHECK(data || length == 0);
    if (!data && length)
        return E_INVALIDARG;
    return Put(record, tag, type, data, length);
}

// ---- Reader ----

// The next free index entry, growing the index when it is full. It grows by
// at least 100 entries and by half its size once larger, so that a hostile
// record of millions of empty items cannot make indexing quadratic.
HRESULT TakeSlot(TaggedRecord* record, RecordItem** item) {
    if (record->freeSlots == 0) {
        uint64_t grow = record->capacity / 2 > kIndexStep ? record->capacity / 2 : kIndexStep;
        uint64_t capacity = uint64_t(record->capacity) + grow;
        if (capacity > UINT32_MAX)
            return E_OUTOFMEMORY;
        size_t bytes = static_cast<size_t>(capacity) * sizeof(RecordItem);
        auto* bigger = static_cast<RecordItem*>(record->allocate(bytes));
        if (!bigger)
            return E_OUTOFMEMORY;
        memset(static_cast<void*>(bigger), 0, bytes);
        if (record->index)
            memcpy(static_cast<void*>(bigger), record->index,
                   record->nextSlot * sizeof(RecordItem));
        if (record->index)
            record->release(record->index);
        record->index = bigger;
        record->freeSlots += static_cast<uint32_t>(grow);
        record->capacity = static_cast<uint32_t>(capacity);
    }
    *item = &record->index[record->nextSlot++];
    --record->freeSlots;
    return S_OK;
}

// Builds the index. Item faults do not stop the walk (the first one is the
// result); a length that runs past the data does, and replaces any result.
HRESULT IndexItems(TaggedRecord* record, const void* buffer, uint32_t size) {
    if (!buffer || size == 0)
        return E_INVALIDARG;
    record->input = static_cast<const BYTE*>(buffer);
    record->bufferSize = size;
    if (size < kHeaderSize)
        return E_INVALID_DATA;
    HRESULT result = S_OK;
    uint32_t offset = 0;
    uint32_t remaining = size;
    for (;;) {
        RecordItem* item = nullptr;
        HRESULT hr = TakeSlot(record, &item);
        if (FAILED(hr))
            return hr;
        const BYTE* p = record->input + offset;
        item->tag = LoadBe16(p);
        item->type = p[2];
        item->length = LoadBe32(p + 4);
        item->value = p + kHeaderSize;
        item->status = S_OK;
        int row = FindEntry(record, item->tag);
        if (row < 0) {
            if (item->tag & RECORD_TAG_MUST_UNDERSTAND)
                item->status = E_VQ_RECORD_MUST_UNDERSTAND;
        } else {
            const RecordSchemaEntry& entry = record->schema[row];
            item->entry = &entry;
            ++record->counters[row];
            if (item->type != entry.type)
                item->status = E_VQ_RECORD_TYPE_MISMATCH;
            else if (record->counters[row] > entry.maximum)
                item->status = E_VQ_RECORD_TOO_MANY;
        }
        if (item->length > remaining - kHeaderSize)
            return E_INVALID_DATA;
        if (result == S_OK)
            result = item->status;
        remaining -= kHeaderSize + item->length;
        offset += kHeaderSize + item->length;
        if (remaining == 0)
            return result == S_OK ? CheckMinimums(record) : result;
        if (remaining < kHeaderSize)
            return E_INVALID_DATA;
    }
}

// The occurrence-th item matching tag, of the getter's type and holding at
// least `width` value bytes. The parser does not check value widths, so a
// getter that trusted the type would read past a short item.
HRESULT FindItem(TaggedRecord* record, uint32_t tag, uint32_t occurrence, uint32_t type,
                 uint32_t width, RecordItem** found) {
    HRESULT hr = CheckMode(record, RECORD_MODE_READ);
    if (FAILED(hr))
        return hr;
    if (!record->index)
        return E_UNEXPECTED;
    if (record->status != S_OK)
        return record->status;
    uint16_t wanted = static_cast<uint16_t>(tag);
    uint32_t seen = 0;
    uint32_t start = 0;
    if (record->cursorOccurrence != 0 && record->cursorTag == wanted &&
        occurrence > record->cursorOccurrence) {
        seen = record->cursorOccurrence;
        start = record->cursorSlot + 1;
    }
    for (uint32_t i = start; i < record->nextSlot; ++i) {
        RecordItem& item = record->index[i];
        if (wanted != item.tag && wanted != (item.tag | RECORD_TAG_MUST_UNDERSTAND))
            continue;
        if (++seen != occurrence)
            continue;
        record->cursorTag = wanted;
        record->cursorOccurrence = occurrence;
        record->cursorSlot = i;
        if (item.type != type)
            return E_VQ_RECORD_TYPE_MISMATCH;
        if (item.length < width)
            return E_INVALID_DATA;
        *found = &item;
        return S_OK;
    }
    return E_NOTFOUND;
}

HRESULT GetBinary(TaggedRecord* record, uint32_t tag, uint32_t occurrence, uint32_t type,
                  const BYTE** data, uint32_t* length) {
    RecordItem* item = nullptr;
    HRESULT hr = FindItem(record, tag, occurrence, type, 0, &item);
    if (FAILED(hr))
        return hr;
    if (data)
        *data = item->value;
    if (length)
        *length = item->length;
    return S_OK;
}

// The wide form of a text item. An odd last byte is dropped; the value is
// copied first because it is neither terminated nor aligned in the buffer.
HRESULT MakeText(TaggedRecord* record, RecordItem* item) {
    size_t bytes = size_t(item->length) + 2;
    auto* units = static_cast<uint16_t*>(record->allocate(bytes));
    if (!units)
        return E_OUTOFMEMORY;
    if (item->length)
        memcpy(units, item->value, item->length);
    units[item->length / 2] = 0;
    WCHAR* wide = nullptr;
    HRESULT hr = Utf16ToWide(units, &wide, nullptr, record->allocate, record->release);
    WipeAndRelease(record, units, bytes);
    if (FAILED(hr))
        return hr;
    if (!wide)
        return E_OUTOFMEMORY;
    item->text = wide;
    return S_OK;
}

} // namespace

// ---- Life cycle ----

HRESULT RecordCreate(uint32_t mode, const RecordSchemaEntry* schema, RecordAllocFn allocate,
                     RecordFreeFn release, TaggedRecord** record) {
    VQ_RUNTIME_CHECK(schema && record && (mode == RECORD_MODE_WRITE || mode == RECORD_MODE_READ));
    if (!schema || !record || (mode != RECORD_MODE_WRITE && mode != RECORD_MODE_READ))
        return E_INVALIDARG;
    if (!allocate)
        allocate = DefaultAllocate;
    if (!release)
        release = DefaultRelease;
    void* block = allocate(sizeof(TaggedRecord));
    if (!block)
        return E_OUTOFMEMORY;
    auto* created = new (block) TaggedRecord{};
    created->mode = mode;
    created->allocate = allocate;
    created->release = release;
    created->schema = schema;
    while (schema[created->entryCount].tag != 0)
        ++created->entryCount;
    if (created->entryCount) {
        size_t bytes = created->entryCount * sizeof(uint32_t);
        created->counters = static_cast<uint32_t*>(allocate(bytes));
        if (!created->counters) {
            release(block);
            return E_OUTOFMEMORY;
        }
        memset(created->counters, 0, bytes);
    }
    *record = created;
    return S_OK;
}

HRESULT RecordReset(TaggedRecord* record) {
    VQ_RUNTIME_CHECK(record != nullptr);
    if (!record)
        return E_INVALIDARG;
    ResetState(record);
    return S_OK;
}

HRESULT RecordRewind(TaggedRecord* record) {
    HRESULT hr = CheckMode(record, RECORD_MODE_WRITE);
    if (FAILED(hr))
        return hr;
    record->writePosition = 0;
    record->freeBytes = record->bufferSize;
    if (record->counters)
        memset(record->counters, 0, record->entryCount * sizeof(uint32_t));
    return S_OK;
}

HRESULT RecordReserve(TaggedRecord* record, uint32_t bytes) {
    HRESULT hr = CheckMode(record, RECORD_MODE_WRITE);
    if (FAILED(hr))
        return hr;
    if (record->freeBytes >= bytes)
        return S_OK;
    if (record->writePosition != 0)
        return Reserve(record, bytes);
    // Nothing written yet: a buffer of the size asked for, the old one wiped.
    const uint64_t size = (uint64_t(bytes) + kGrowStep - 1) / kGrowStep * kGrowStep;
    if (size > UINT32_MAX)
        return E_OUTOFMEMORY;
    BYTE* fresh = static_cast<BYTE*>(record->allocate(static_cast<size_t>(size)));
    if (!fresh)
        return E_OUTOFMEMORY;
    WipeAndRelease(record, record->output, record->bufferSize);
    record->output = fresh;
    record->bufferSize = record->freeBytes = static_cast<uint32_t>(size);
    return S_OK;
}

HRESULT RecordFree(TaggedRecord* record) {
    if (!record)
        return S_OK;
    ResetState(record);
    RecordFreeFn release = record->release;
    if (record->counters)
        release(record->counters);
    record->~TaggedRecord();
    release(record);
    return S_OK;
}

// ---- Writer ----

HRESULT RecordPutBool(TaggedRecord* record, uint32_t tag, BOOL flag) {
    BYTE value = flag ? 1 : 0;
    return Put(record, tag, RECORD_TYPE_BOOL, &value, 1);
}

HRESULT RecordPutDword(TaggedRecord* record, uint32_t tag, uint32_t value) {
    BYTE bytes[4];
    StoreBe32(bytes, value);
    return Put(record, tag, RECORD_TYPE_DWORD, bytes, sizeof bytes);
}

HRESULT RecordPutQword(TaggedRecord* record, uint32_t tag, uint64_t value) {
    BYTE bytes[8];
    StoreBe64(bytes, value);
    return Put(record, tag, RECORD_TYPE_QWORD, bytes, sizeof bytes);
}

HRESULT RecordPutGuid(TaggedRecord* record, uint32_t tag, const GUID* guid) {
    VQ_RUNTIME_CHECK(guid != nullptr);
    if (!guid)
        return E_INVALIDARG;
    BYTE bytes[16];
    StoreLe32(bytes, guid->Data1);
    StoreLe16(bytes + 4, guid->Data2);
    StoreLe16(bytes + 6, guid->Data3);
    memcpy(bytes + 8, guid->Data4, 8);
    return Put(record, tag, RECORD_TYPE_GUID, bytes, sizeof bytes);
}

// count is a number of characters, so the stored value is every UTF-16 unit of
// those characters: a character above U+FFFF takes two units and is kept whole.
HRESULT RecordPutString(TaggedRecord* record, uint32_t tag, const WCHAR* text, uint32_t count) {
    VQ_RUNTIME_CHECK(text || count == 0);
    if (!text && count)
        return E_INVALIDARG;
    int row;
    HRESULT hr = CheckPut(record, tag, RECORD_TYPE_STRING, &row);
    if (FAILED(hr))
        return hr;
    if (count == 0)
        return Append(record, row, tag, RECORD_TYPE_STRING, nullptr, 0);
    // The characters are copied out so that the text need not end at count.
    size_t wideBytes = (size_t(count) + 1) * sizeof(WCHAR);
    auto* prefix = static_cast<WCHAR*>(record->allocate(wideBytes));
    if (!prefix)
        return E_OUTOFMEMORY;
    uint32_t copied = 0;
    while (copied < count && text[copied] != 0) {
        prefix[copied] = text[copied];
        ++copied;
    }
    prefix[copied] = 0;
    uint16_t* units = nullptr;
    size_t unitCount = 0;
    if (copied < count)
        hr = E_INVALIDARG; // the text ends before count characters
    else
        hr = WideToUtf16(prefix, &units, &unitCount, record->allocate, record->release);
    WipeAndRelease(record, prefix, wideBytes);
    if (FAILED(hr))
        return hr;
    size_t bytes = unitCount * 2;
    if (bytes > UINT32_MAX - kHeaderSize)
        hr = E_OUTOFMEMORY;
    else
        hr = Append(record, row, tag, RECORD_TYPE_STRING, units, static_cast<uint32_t>(bytes));
    WipeAndRelease(record, units, bytes + 2);
    return hr;
}

HRESULT RecordPutBinary5(TaggedRecord* record, uint32_t tag, const void* data, uint32_t length) {
    return PutBinary(record, tag, RECORD_TYPE_BINARY5, data, length);
}

HRESULT RecordPutBinary6(TaggedRecord* record, uint32_t tag, const void* data, uint32_t length) {
    return PutBinary(record, tag, RECORD_TYPE_BINARY6, data, length);
}

HRESULT RecordFinish(TaggedRecord* record, const BYTE** buffer, uint32_t* size) {
    HRESULT hr = CheckMode(record, RECORD_MODE_WRITE);
    if (FAILED(hr))
        return hr;
    hr = CheckMinimums(record);
    if (FAILED(hr))
        return hr;
    if (buffer)
        *buffer = record->writePosition ? record->output : nullptr;
    if (size)
        *size = record->writePosition;
    return S_OK;
}

// ---- Reader ----

HRESULT RecordParse(TaggedRecord* record, const void* buffer, uint32_t size) {
    VQ_RUNTIME_CHECK(record != nullptr);
    if (!record)
        return E_INVALIDARG;
    HRESULT hr = CheckMode(record, RECORD_MODE_READ);
    if (FAILED(hr)) {
        record->status = hr;
        return hr;
    }
    ResetState(record);
    record->status = IndexItems(record, buffer, size);
    return record->status;
}

HRESULT RecordGetBool(TaggedRecord* record, uint32_t tag, uint32_t occurrence, uint32_t* value) {
    RecordItem* item = nullptr;
    HRESULT hr = FindItem(record, tag, occurrence, RECORD_TYPE_BOOL, 1, &item);
    if (SUCCEEDED(hr) && value)
        *value = item->value[0];
    return hr;
}

HRESULT RecordGetDword(TaggedRecord* record, uint32_t tag, uint32_t occurrence, uint32_t* value) {
    RecordItem* item = nullptr;
    HRESULT hr = FindItem(record, tag, occurrence, RECORD_TYPE_DWORD, 4, &item);
    if (SUCCEEDED(hr) && value)
        *value = LoadBe32(item->value);
    return hr;
}

HRESULT RecordGetQword(TaggedRecord* record, uint32_t tag, uint32_t occurrence, uint64_t* value) {
    RecordItem* item = nullptr;
    HRESULT hr = FindItem(record, tag, occurrence, RECORD_TYPE_QWORD, 8, &item);
    if (SUCCEEDED(hr) && value)
        *value = LoadBe64(item->value);
    return hr;
}

HRESULT RecordGetGuid(TaggedRecord* record, uint32_t tag, uint32_t occurrence, GUID* guid) {
    RecordItem* item = nullptr;
    HRESULT hr = FindItem(record, tag, occurrence, RECORD_TYPE_GUID, 16, &item);
    if (SUCCEEDED(hr) && guid)
        memcpy(guid, item->value, 16);
    return hr;
}

HRESULT RecordGetString(TaggedRecord* record, uint32_t tag, uint32_t occurrence, const WCHAR** text,
                        uint32_t* length) {
    RecordItem* item = nullptr;
    HRESULT hr = FindItem(record, tag, occurrence, RECORD_TYPE_STRING, 0, &item);
    if (FAILED(hr))
        return hr;
    if (!item->text) {
        hr = MakeText(record, item);
        if (FAILED(hr))
            return hr;
    }
    if (text)
        *text = item->text;
    if (length)
        *length = static_cast<uint32_t>(wcslen(item->text));
    return S_OK;
}

HRESULT RecordGetStringUnits(TaggedRecord* record, uint32_t tag, uint32_t occurrence,
                             uint32_t* units) {
    RecordItem* item = nullptr;
    HRESULT hr = FindItem(record, tag, occurrence, RECORD_TYPE_STRING, 0, &item);
    if (FAILED(hr))
        return hr;
    if (units)
        *units = item->length / 2;
    return S_OK;
}

HRESULT RecordGetBinary5(TaggedRecord* record, uint32_t tag, uint32_t occurrence, const BYTE** data,
                         uint32_t* length) {
    return GetBinary(record, tag, occurrence, RECORD_TYPE_BINARY5, data, length);
}

HRESULT RecordGetBinary6(TaggedRecord* record, uint32_t tag, uint32_t occurrence, const BYTE** data,
                         uint32_t* length) {
    return GetBinary(record, tag, occurrence, RECORD_TYPE_BINARY6, data, length);
}

HRESULT RecordMeasure(TaggedRecord* record, const void* data, uint32_t size, uint32_t* valueOffset,
                      uint32_t* valueLength) {
    HRESULT hr = CheckMode(record, RECORD_MODE_READ);
    if (FAILED(hr))
        return hr;
    VQ_RUNTIME_CHECK(data && size && valueOffset && valueLength);
    if (!data || size == 0 || !valueOffset || !valueLength)
        return E_INVALIDARG;
    ResetState(record);
    if (size < kHeaderSize)
        return E_INVALID_DATA;
    const BYTE* bytes = static_cast<const BYTE*>(data);
    bool accepted = false;
    uint32_t lastOffset = 0, lastLength = 0;
    for (uint32_t offset = 0; size - offset >= kHeaderSize;) {
        const BYTE* p = bytes + offset;
        uint16_t tag = LoadBe16(p);
        uint32_t type = p[2];
        uint32_t length = LoadBe32(p + 4);
        if (!RecordIsValidType(type))
            break;
        int row = FindEntry(record, tag);
        if (row >= 0) {
            const RecordSchemaEntry& entry = record->schema[row];
            if (entry.type != type || ++record->counters[row] > entry.maximum)
                break;
        } else if (tag & RECORD_TAG_MUST_UNDERSTAND) {
            break;
        }
        if (length > size - offset - kHeaderSize)
            break;
        accepted = true;
        lastOffset = offset + kHeaderSize;
        lastLength = length;
        offset += kHeaderSize + length;
    }
    if (!accepted)
        return E_INVALID_DATA;
    *valueOffset = lastOffset;
    *valueLength = lastLength;
    return S_OK;
}

bool RecordIsValidType(uint32_t type) {
    return type >= 1 && type <= 7;
}
