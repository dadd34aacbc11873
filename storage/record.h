// Tagged records: the small self-describing binary records in which access
// files, wrappings, rescue data, catalogues, seals and encrypted-file envelopes
// are stored. A record is a flat run of items (16-bit tag, type code, length,
// value) checked against a schema that its user supplies. One opaque object
// serves either as a writer that builds a record or as a reader that indexes
// a record held in the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/status.h"
#include "runtime/types.h"

/*
 * Wire format: items back to back, no record header, count, terminator or
 * padding. Multi-byte integers are big-endian.
 *   offset 0  u16  tag (bit 15 = must understand)
 *   offset 2  u8   type code 1..7
 *   offset 3  u8   zero (ignored when read)
 *   offset 4  u32  value length in bytes
 *   offset 8  ...  value
 */

// Status codes of the codec.
constexpr HRESULT E_VQ_RECORD_TAG_UNKNOWN = static_cast<HRESULT>(0x807A0082u);   // put
constexpr HRESULT E_VQ_RECORD_TOO_MANY = static_cast<HRESULT>(0x807A0083u);      // put, parse
constexpr HRESULT E_VQ_RECORD_TYPE_MISMATCH = static_cast<HRESULT>(0x807A0084u); // put, parse, get
constexpr HRESULT E_VQ_RECORD_MUST_UNDERSTAND = static_cast<HRESULT>(0x807A0085u); // parse
constexpr HRESULT E_VQ_RECORD_TOO_FEW = static_cast<HRESULT>(0x807A0086u);         // finish, parse

// Modes of a record object.
constexpr uint32_t RECORD_MODE_WRITE = 1;
constexpr uint32_t RECORD_MODE_READ = 2;

// Type codes and the value each one carries.
constexpr uint32_t RECORD_TYPE_BOOL = 1;    // one byte, 1 or 0
constexpr uint32_t RECORD_TYPE_DWORD = 2;   // u32 big-endian
constexpr uint32_t RECORD_TYPE_GUID = 3;    // 16 bytes: Data1..Data3 little-endian, Data4
constexpr uint32_t RECORD_TYPE_STRING = 4;  // UTF-16LE code units, no terminator
constexpr uint32_t RECORD_TYPE_BINARY5 = 5; // opaque bytes
constexpr uint32_t RECORD_TYPE_BINARY6 = 6; // opaque bytes of a second, distinct kind
constexpr uint32_t RECORD_TYPE_QWORD = 7;   // u64 big-endian

constexpr uint16_t RECORD_TAG_MUST_UNDERSTAND = 0x8000;
// The maximum count schemas write for "any number"; compared like any other value.
constexpr uint16_t RECORD_COUNT_UNLIMITED = 65535;

// One row of a schema. A schema is a constant array owned by its user and ended
// by the first row whose tag is 0.
//
// A tag T (from a caller or the wire) matches a row whose tag S is T or
// T | 0x8000, so a row declared must-understand also accepts the tag written
// without the bit. When several rows match, the first one counts.
struct RecordSchemaEntry {
    uint16_t tag;
    uint16_t reserved; // 0
    uint32_t type;     // RECORD_TYPE_*
    uint16_t minimum;  // occurrences a complete record holds at least
    uint16_t maximum;  // occurrences allowed at most
};

// Allocator pair of a record object (malloc / free when null).
typedef void* (*RecordAllocFn)(size_t size);
typedef void (*RecordFreeFn)(void* block);

struct TaggedRecord;

// ---- Life cycle ----

// A writer (mode 1) or reader (mode 2) for the schema, which must outlive it.
HRESULT RecordCreate(uint32_t mode, const RecordSchemaEntry* schema, RecordAllocFn allocate,
                     RecordFreeFn release, TaggedRecord** record);
// Empties the record (buffer, index, texts, counters, parse status); the mode stays.
HRESULT RecordReset(TaggedRecord* record);
// Null is accepted.
HRESULT RecordFree(TaggedRecord* record);
// Writer only: empties the record like RecordReset but keeps its buffer for
// the next puts, so that a record written again and again (the catalogue at
// every commit) does not grow from nothing each time. The old bytes stay in
// the buffer until overwritten; reset and free wipe the whole buffer.
HRESULT RecordRewind(TaggedRecord* record);
// Writer only: room for at least `bytes` more bytes, so that the puts that
// follow do not grow the buffer step by step. A rewound record that must grow
// gets a new buffer without copying the old bytes.
HRESULT RecordReserve(TaggedRecord* record, uint32_t bytes);

// ---- Writer ----
// Tags are 16-bit (the upper bits of the argument are ignored) and reach the
// wire exactly as given. A failed put leaves the record as it was.

HRESULT RecordPutBool(TaggedRecord* record, uint32_t tag, BOOL flag);
HRESULT RecordPutDword(TaggedRecord* record, uint32_t tag, uint32_t value);
HRESULT RecordPutQword(TaggedRecord* record, uint32_t tag, uint64_t value);
HRESULT RecordPutGuid(TaggedRecord* record, uint32_t tag, const GUID* guid);
// The first count characters of text, stored as UTF-16LE; a null text with
// count 0 stores an empty text. E_INVALIDARG when count runs past the text's
// terminating NUL.
HRESULT RecordPutString(TaggedRecord* record, uint32_t tag, const WCHAR* text, uint32_t count);
HRESULT RecordPutBinary5(TaggedRecord* record, uint32_t tag, const void* data, uint32_t length);
HRESULT RecordPutBinary6(TaggedRecord* record, uint32_t tag, const void* data, uint32_t length);

// Checks the minimum counts, then hands out the bytes written so far (null and
// 0 when none). The bytes stay owned by the record until the next put, reset
// or free; the writer stays open for further puts.
HRESULT RecordFinish(TaggedRecord* record, const BYTE** buffer, uint32_t* size);

// ---- Reader ----

// Indexes the items of a complete record. The buffer is not copied and must
// outlive every use of the record's values. The result is kept: after a failed
// parse every get fails with the same status.
HRESULT RecordParse(TaggedRecord* record, const void* buffer, uint32_t size);

// Getters take a 1-based occurrence; a tag with bit 15 set finds items written
// with or without it. Outputs may be null. An item shorter than its type's
// value gives E_INVALID_DATA.
HRESULT RecordGetBool(TaggedRecord* record, uint32_t tag, uint32_t occurrence, uint32_t* value);
HRESULT RecordGetDword(TaggedRecord* record, uint32_t tag, uint32_t occurrence, uint32_t* value);
HRESULT RecordGetQword(TaggedRecord* record, uint32_t tag, uint32_t occurrence, uint64_t* value);
HRESULT RecordGetGuid(TaggedRecord* record, uint32_t tag, uint32_t occurrence, GUID* guid);
// The text is owned by the record and valid until its next reset, parse or free.
HRESULT RecordGetString(TaggedRecord* record, uint32_t tag, uint32_t occurrence, const WCHAR** text,
                        uint32_t* length);
// The UTF-16 units a text item holds as stored, a NUL inside it included: a
// reader compares them with the text it got to refuse a text that holds a NUL
// (RecordGetString hands it out cut at the first one).
HRESULT RecordGetStringUnits(TaggedRecord* record, uint32_t tag, uint32_t occurrence,
                             uint32_t* units);
// A pointer into the parsed buffer; nothing is copied.
HRESULT RecordGetBinary5(TaggedRecord* record, uint32_t tag, uint32_t occurrence, const BYTE** data,
                         uint32_t* length);
HRESULT RecordGetBinary6(TaggedRecord* record, uint32_t tag, uint32_t occurrence, const BYTE** data,
                         uint32_t* length);

// How many leading bytes of data form a well-formed record, for data that
// carries bytes after its record: the walk stops at the first item that does
// not fit the schema or the data. The record ends at valueOffset + valueLength
// (the value of its last item). Minimum counts are not checked. Resets the
// reader; E_INVALID_DATA when no item is accepted.
HRESULT RecordMeasure(TaggedRecord* record, const void* data, uint32_t size, uint32_t* valueOffset,
                      uint32_t* valueLength);

// True for the type codes 1..7.
bool RecordIsValidType(uint32_t type);
