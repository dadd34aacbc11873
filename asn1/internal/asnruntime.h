// The ASN.1 runtime under the codec context: a table-driven X.690 decoder and
// DER encoder. Each ASN.1 type is described by one constant AsnType table; a
// specification is the list of (PDU number, type) pairs that a world decodes
// and encodes by number. Decoded values are plain C structures laid out as the
// tables say (see "Runtime value layouts" below) and live in one arena per
// decode, released as a whole by AsnRtFreeValue.
//
// Decoding is lenient where other producers are (long-form lengths, BER
// indefinite lengths, constructed string encodings, non-minimal integers);
// never about tags: a tag must be one the type allows, and every universal
// tag the runtime reads must have the form X.690 fixes for it (no constructed
// INTEGER or NULL, no primitive SEQUENCE or SET). Encoding is strict DER.
// Nesting depth and the memory one decode may take are bounded; a length that
// runs past its input is refused, never read.
#pragma once
#ifndef VYN_INTERNAL_ASN1
#error "this header is internal to vyn_asn1"
#endif

#include <cstddef>
#include <cstdint>

#include "asn1/asncontext.h"

// ---- Error numbers of the runtime (status = 0x80780000 | number) ----
enum AsnRtError : int {
    kAsnOk = 0,
    kAsnErrTruncated = 1,    // a length runs past the end of its input
    kAsnErrBadTag = 2,       // a tag the type does not allow, or a missing component
    kAsnErrBadLength = 3,    // a malformed length field
    kAsnErrTooDeep = 4,      // nesting deeper than the world's limit
    kAsnErrTooBig = 5,       // the decoded value would pass the world's memory limit
    kAsnErrConstraint = 6,   // a SIZE constraint is violated
    kAsnErrBadValue = 7,     // contents not valid for the type
    kAsnErrUnknownPdu = 8,   // no type with that PDU number in the type list
    kAsnErrNoMemory = 9,     // allocation failed
    kAsnErrTrailing = 10,    // bytes after the end of the PDU or of a constructed value
    kAsnErrBadOid = 11,      // an OID (text or content octets) that cannot be converted
    kAsnErrBadArgument = 12, // a null pointer or an unusable argument
    kAsnErrBadSpec = 13,     // the type tables are inconsistent
};

// ---- Tags: class in the two top bits, number below ----
constexpr uint32_t kAsnClassUniversal = 0u << 30;
constexpr uint32_t kAsnClassApplication = 1u << 30;
constexpr uint32_t kAsnClassContext = 2u << 30;
constexpr uint32_t kAsnClassPrivate = 3u << 30;
constexpr uint32_t AsnCtxTag(uint32_t n) {
    return kAsnClassContext | n;
}

enum : uint32_t {
    kAsnTagBoolean = 1,
    kAsnTagInteger = 2,
    kAsnTagBitString = 3,
    kAsnTagOctetString = 4,
    kAsnTagNull = 5,
    kAsnTagOid = 6,
    kAsnTagEnumerated = 10,
    kAsnTagUtf8String = 12,
    kAsnTagSequence = 16,
    kAsnTagSet = 17,
    kAsnTagNumericString = 18,
    kAsnTagPrintableString = 19,
    kAsnTagTeletexString = 20,
    kAsnTagIa5String = 22,
    kAsnTagUtcTime = 23,
    kAsnTagGeneralizedTime = 24,
    kAsnTagVisibleString = 26,
    kAsnTagUniversalString = 28,
    kAsnTagBmpString = 30,
};

// ---- Runtime value layouts ----
// BOOLEAN: uint8_t (0 or 1). INTEGER and ENUMERATED of kind Int32: int32_t.
// INTEGER of kind HugeInt, OCTET STRING, narrow character strings: AsnOctets
// (character strings also carry a NUL after their octets). BIT STRING: AsnBits.
// NULL: no storage. OID: AsnEncodedOid. BMPString: AsnBmp (host-order units).
// UniversalString: AsnUniversal. Times: AsnTime (a UTCTime keeps its two-digit
// year). Bounded narrow strings of kind CharArray: char[maxSize + 1], NUL
// terminated. SEQUENCE: a structure whose optional and DEFAULT components have
// a bit in the uint32_t presence mask at AsnType::auxOffset. CHOICE: a uint16_t
// alternative index (1 for the first) at auxOffset and the alternatives at
// their field offsets (normally one union). SEQUENCE OF / SET OF: a pointer to
// the first AsnListNode; each node is the next pointer followed, at offset
// kAsnListValueOffset, by one element. Open type: AsnOpenType holding the
// component's whole TLV and the PDU number of its type.
struct AsnOctets {
    uint32_t length;
    uint8_t* value;
};
struct AsnBits {
    uint32_t length; // in bits
    uint8_t* value;
};
struct AsnBmp {
    uint32_t length; // in 16-bit units
    uint16_t* value;
};
struct AsnUniversal {
    uint32_t length; // in 32-bit characters
    uint32_t* value;
};
struct AsnListNode {
    AsnListNode* next;
};
constexpr size_t kAsnListValueOffset = 8;
template <typename T> inline T* AsnListValue(AsnListNode* node) {
    return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(node) + kAsnListValueOffset);
}

// ---- Type descriptors ----
enum class AsnKind : uint8_t {
    Boolean,
    Int32,
    HugeInt,
    Enumerated,
    Null,
    Oid,
    BitString,
    OctetString,
    CharString, // narrow string of the type's tag, as AsnOctets
    CharArray,  // narrow string of the type's tag in a fixed array of maxSize + 1
    BmpString,
    UniversalString,
    UtcTime,
    GeneralizedTime,
    Sequence,
    SequenceOf,
    SetOf,
    Choice,
    Open, // any value (tag 0) or a value of the given tag, kept as its TLV
};

enum : uint8_t {
    kAsnFieldOptional = 1,
    kAsnFieldDefault = 2,  // DEFAULT defaultValue: absent reads as it, DER leaves it out
    kAsnFieldExplicit = 4, // the field's tag wraps the type's own TLV
};

enum : uint8_t {
    kAsnTypeExtensible = 1, // unknown trailing components (or alternatives) are skipped
    kAsnTypeNamedBits = 2,  // BIT STRING with named bits: DER drops trailing zero bits
};

struct AsnType;

struct AsnField {
    const char* name;
    const AsnType* type;
    uint32_t offset;      // of the component inside the parent's structure
    uint32_t tag;         // 0: the type's own tag; else the field's tag (implicit unless explicit)
    uint8_t flags;        // kAsnField*
    uint32_t presentBit;  // presence-mask bit of an optional or DEFAULT component
    int32_t defaultValue; // for BOOLEAN, Int32 and ENUMERATED DEFAULTs
};

struct AsnType {
    const char* name;
    AsnKind kind;
    uint32_t tag;           // universal tag (Sequence, strings) or the Open type's tag (0: any)
    uint32_t size;          // size of the runtime value
    const AsnField* fields; // Sequence and Choice components
    uint32_t fieldCount;
    uint32_t auxOffset;        // presence mask (Sequence) or alternative index (Choice)
    const AsnType* element;    // SequenceOf and SetOf
    uint32_t minSize, maxSize; // SIZE constraint (0, 0: none): octets, characters or elements
    uint8_t flags;             // kAsnType*
    int32_t pdu;               // Open: PDU number recorded in the value
};

struct AsnPduEntry {
    int32_t pdu;
    const AsnType* type;
};

// A compiled type list: every type that a world addresses by number.
struct AsnSpec {
    const AsnPduEntry* entries;
    size_t count;
};

// ---- The world: the runtime's working state ----
struct AsnRtWorld;

struct AsnRtLimits {
    uint32_t maxDepth; // nesting levels of constructed encodings
    size_t maxAlloc;   // bytes one decoded value may take
};
constexpr AsnRtLimits kAsnDefaultLimits = {64, 64u << 20};

// 0 or an error number. Checks the type list (duplicate numbers, bad tables).
int AsnRtInit(const AsnSpec* spec, AsnRtWorld** world);
void AsnRtTerm(AsnRtWorld* world); // releases values still held
void AsnRtSetLimits(AsnRtWorld* world, const AsnRtLimits& limits);
// The option words of the runtime interface; they change nothing in this codec.
void AsnRtSetDecodingFlags(AsnRtWorld* world, uint32_t flags);
void AsnRtSetEncodingFlags(AsnRtWorld* world, uint32_t flags);

int AsnRtDecode(AsnRtWorld* world, int32_t pdu, const uint8_t* data, size_t length, void** value);
int AsnRtEncode(AsnRtWorld* world, int32_t pdu, const void* value, uint8_t** data, size_t* length);
// Gives a decoded value back, with the values decoded later into its open-type
// fields; a pointer the world did not hand out is left alone.
void AsnRtFreeValue(AsnRtWorld* world, int32_t pdu, void* value);
void AsnRtFreeMemory(AsnRtWorld* world, void* memory);

// Dotted text <-> content octets; both results are malloc blocks of the runtime.
int AsnRtOidFromText(AsnRtWorld* world, const char* text, AsnEncodedOid* oid);
int AsnRtOidToText(AsnRtWorld* world, const uint8_t* bytes, size_t length, char** text);

// The type of a PDU number, or null.
const AsnType* AsnRtFindType(const AsnRtWorld* world, int32_t pdu);

// ---- Building tables ----
// One AsnType per ASN.1 type; fields are written as AsnField aggregates:
//   {name, &type, offsetof(Struct, member), tag, flags, presentBit, defaultValue}

constexpr uint32_t kAsnNoMask = UINT32_MAX; // a SEQUENCE without optional components

constexpr AsnType AsnSimpleType(const char* name, AsnKind kind, uint32_t size, uint32_t tag = 0,
                                uint32_t minSize = 0, uint32_t maxSize = 0, uint8_t flags = 0) {
    return AsnType{name, kind, tag, size, nullptr, 0, 0, nullptr, minSize, maxSize, flags, 0};
}
constexpr AsnType AsnSequenceType(const char* name, const AsnField* fields, uint32_t count,
                                  uint32_t size, uint32_t maskOffset, uint8_t flags = 0) {
    return AsnType{name,       AsnKind::Sequence, 0, size, fields, count,
                   maskOffset, nullptr,           0, 0,    flags,  0};
}
constexpr AsnType AsnChoiceType(const char* name, const AsnField* fields, uint32_t count,
                                uint32_t size, uint32_t indexOffset) {
    return AsnType{name, AsnKind::Choice, 0, size, fields, count, indexOffset, nullptr, 0, 0, 0, 0};
}
constexpr AsnType AsnListType(const char* name, AsnKind kind, const AsnType* element,
                              uint32_t minSize = 0, uint32_t maxSize = 0) {
    return AsnType{name,    kind, 0, sizeof(AsnListNode*), nullptr, 0, 0, element, minSize,
                   maxSize, 0,    0};
}
// An open type: any value (tag 0) or one of the given tag, kept with the PDU number of its type.
constexpr AsnType AsnOpenTypeOf(const char* name, int32_t pdu, uint32_t tag = 0) {
    return AsnType{name, AsnKind::Open, tag, sizeof(AsnOpenType), nullptr, 0, 0, nullptr, 0, 0, 0,
                   pdu};
}

// The universal types every table shares.
extern const AsnType kAsnBooleanType;
extern const AsnType kAsnInt32Type;
extern const AsnType kAsnHugeIntType;
extern const AsnType kAsnEnumeratedType;
extern const AsnType kAsnNullType;
extern const AsnType kAsnOidType;
extern const AsnType kAsnBitStringType;
extern const AsnType kAsnOctetStringType;
extern const AsnType kAsnUtcTimeType;
extern const AsnType kAsnGeneralizedTimeType;
extern const AsnType kAsnUtf8StringType;
extern const AsnType kAsnPrintableStringType;
extern const AsnType kAsnTeletexStringType;
extern const AsnType kAsnIa5StringType;
extern const AsnType kAsnBmpStringType;
extern const AsnType kAsnUniversalStringType;
extern const AsnType kAsnAnyType; // open type of any tag, PDU number 0

// How many decoded values the world holds (for tests).
size_t AsnRtLiveValues(const AsnRtWorld* world);
