// The table-driven X.690 runtime behind the codec context: TLV reading,
// decoding into arena-held runtime values, DER encoding, OID text.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "asn1/internal/asnruntime.h"
#include "asn1/internal/tlv.h"

// ---- TLV reading ----

namespace {

// The form X.690 fixes for a universal tag, whatever the type around it:
// BOOLEAN, INTEGER, NULL, OBJECT IDENTIFIER, REAL, ENUMERATED and RELATIVE-OID
// are always primitive, SEQUENCE and SET always constructed. A tag of the
// other form is refused wherever it stands, also inside an open type whose
// contents are not decoded yet (a Name's SEQUENCE written as a primitive).
bool UniversalFormAllowed(uint32_t number, bool constructed) {
    // Consulted only for universal-class tags, as the call in AsnReadTlv shows; a context or
    // application tag with one of these numbers may take either form.
    switch (number) {
    case 1:
    case 2:
    case 5:
    case 6:
    case 9:
    case 10:
    case 13:
        return !constructed;
    case 16:
    case 17:
        return constructed;
    default:
        return true; // strings and times: constructed segments are BER
    }
}

} // namespace

// Reads one tag-length-value header at p, never going past end, and fills tlv; it locates the
// contents without interpreting them. On success, content points into the input and contentLength
// excludes the header. totalLength covers the header, the contents and, for indefinite length, the
// two end-of-contents octets, so callers step to the next element with p += totalLength. depthLeft
// bounds only the recursion used to find the end of indefinite-length values; definite lengths
// never recurse. After an error, tlv is partly written or untouched and must not be used.
int AsnReadTlv(const uint8_t* p, const uint8_t* end, uint32_t depthLeft, AsnTlv* tlv) {
    if (p >= end)
        return kAsnErrTruncated;
    const uint8_t* start = p;
    uint8_t first = *p++;
    // The class bits, the top two of the first octet, move to bits 30–31 of the tag word and the
    // number fills the low 30 bits, the layout PutTag splits again. Example: first octet 0xA1
    // gives class 2, constructed, number 1, tag word 0x80000001.
    uint32_t cls = static_cast<uint32_t>(first >> 6) << 30;
    bool constructed = (first & 0x20) != 0;
    uint32_t number = first & 0x1F;
    if (number == 0x1F) {
        // High tag number form: base-128 digits; more than four would not fit the tag word.
        number = 0;
        // The truncation test comes before the count test, so input ending inside a tag reports
        // truncation. A fifth digit octet is refused because four base-128 digits already give 28
        // bits. Example: 9F 81 49 reads digits 0x01 and 0x49, number 1 * 128 + 73 = 201.
        for (int i = 0;; ++i) {
            if (p >= end)
                return kAsnErrTruncated;
            if (i == 4)
                return kAsnErrBadTag;
            uint8_t b = *p++;
            number = (number << 7) | (b & 0x7F);
            if (!(b & 0x80))
                break;
        }
    }
    // The form check runs on the tag alone, before any length octet is read, so a wrongly formed
    // universal tag fails even when its length would also be bad.
    if (cls == kAsnClassUniversal && !UniversalFormAllowed(number, constructed))
        return kAsnErrBadTag;
    if (p >= end)
        return kAsnErrTruncated;
    uint8_t lb = *p++;
    // remaining counts the octets after the first length octet; each length form below checks its
    // claim against it, so content never reaches past end.
    size_t remaining = static_cast<size_t>(end - p);
    tlv->start = start;
    tlv->tag = cls | number;
    tlv->constructed = constructed;
    tlv->indefinite = false;
    if (lb < 0x80) {
        if (lb > remaining)
            return kAsnErrTruncated;
        tlv->content = p;
        tlv->contentLength = lb;
        tlv->totalLength = static_cast<size_t>(p - start) + lb;
        return kAsnOk;
    }
    if (lb == 0x80) {
        // Indefinite length: contents run to the end-of-contents marker 00 00.
        if (!constructed)
            return kAsnErrBadLength;
        if (depthLeft == 0)
            return kAsnErrTooDeep;
        // Children are stepped over until one starts with 00 00. Each child read checks its own
        // bounds, so a missing marker ends as a truncation error from that read rather than a scan
        // past end. Nested children get one less depth: with depthLeft 1 this value is allowed but
        // an indefinite-length child inside it fails as too deep.
        const uint8_t* q = p;
        for (;;) {
            if (end - q >= 2 && q[0] == 0 && q[1] == 0)
                break;
            AsnTlv child;
            int err = AsnReadTlv(q, end, depthLeft - 1, &child);
            if (err)
                return err;
            q += child.totalLength;
        }
        tlv->indefinite = true;
        tlv->content = p;
        tlv->contentLength = static_cast<size_t>(q - p);
        tlv->totalLength = static_cast<size_t>(q + 2 - start);
        return kAsnOk;
    }
    // 0xFF is the one long-form first octet X.690 reserves; any other gives the count of length
    // octets in its low seven bits, e.g. 0x82 means two octets follow.
    if (lb == 0xFF)
        return kAsnErrBadLength;
    size_t n = lb & 0x7F;
    if (n > remaining)
        return kAsnErrTruncated;
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) {
        // Before each shift the top octet of len must still be zero so eight more bits fit; a
        // length too wide for size_t counts as truncation since no input could hold it. Example:
        // 82 01 2C gives len 0x012C = 300.
        if (len >> (sizeof(size_t) * 8 - 8))
            return kAsnErrTruncated; // far past any input
        len = (len << 8) | p[i];
    }
    p += n;
    remaining -= n;
    if (len > remaining)
        return kAsnErrTruncated;
    tlv->content = p;
    tlv->contentLength = len;
    tlv->totalLength = static_cast<size_t>(p - start) + len;
    return kAsnOk;
}

// ---- The world ----

namespace {

// Arena blocks form a singly linked list, newest first; size is the usable space after the header
// and used is what has been handed out. Only the head chunk serves new requests, so space left in
// older chunks stays unused.
struct Chunk {
    Chunk* next;
    size_t size;
    size_t used;
    // data follows, 16-byte aligned
};
// Header size rounded up to a multiple of 16 so the data area starts 16 bytes aligned relative to
// the block; on a common 64-bit build the 24-byte struct becomes 32.
constexpr size_t kChunkHeader = (sizeof(Chunk) + 15) & ~size_t(15);

// Holds all memory of one decoded value. total sums the full size of every chunk, not just the
// used part, and is kept within limit. nextSize is what the next chunk asks for. pdu is the number
// the value was decoded with, read back by AsnRtFreeValue to pick its type.
struct Arena {
    Chunk* head = nullptr;
    size_t total = 0; // bytes of every chunk
    size_t limit = 0;
    size_t nextSize = 0;
    int32_t pdu = 0;
};

// A decoded value may be a private key: what it took is wiped before release.
void FreeArena(Arena* a) {
    // Only the used part of each chunk is wiped, since the unused tail never received decoded
    // data; the Arena object itself goes after all its chunks.
    Chunk* c = a->head;
    while (c) {
        Chunk* next = c->next;
        explicit_bzero(reinterpret_cast<uint8_t*>(c) + kChunkHeader, c->used);
        free(c);
        c = next;
    }
    delete a;
}

} // namespace

// State shared by every call on one world: the PDU table built once by AsnRtInit, limits and flags
// from the setters, and every decoded value the caller still holds. That last set is live, keyed
// by the address AsnRtDecode returned and owning its arena. holdsOpen caches, per type, whether
// freeing must walk it, and is filled lazily while freeing.
struct AsnRtWorld {
    const AsnSpec* spec = nullptr;
    std::vector<const AsnType*> byPdu; // indexed by PDU number
    AsnRtLimits limits = kAsnDefaultLimits;
    uint32_t decodingFlags = 0;
    uint32_t encodingFlags = 0;
    std::unordered_map<const void*, Arena*> live; // decoded values by address
    std::unordered_map<const AsnType*, bool> holdsOpen;
};

namespace {
bool ValidType(const AsnType* t, std::unordered_set<const AsnType*>& seen);
} // namespace

// Builds the PDU lookup table after checking every entry; on any failure the half-built world is
// deleted and *world stays null. Each entry's type graph is walked with a fresh seen set, numbers
// must lie in 1..65535, and a number used twice is refused. An empty spec gives an empty table, so
// every later lookup reports an unknown PDU.
int AsnRtInit(const AsnSpec* spec, AsnRtWorld** world) {
    if (!world)
        return kAsnErrBadArgument;
    *world = nullptr;
    if (!spec || (spec->count && !spec->entries))
        return kAsnErrBadSpec;
    AsnRtWorld* w = new (std::nothrow) AsnRtWorld;
    if (!w)
        return kAsnErrNoMemory;
    w->spec = spec;
    int32_t maxPdu = -1;
    for (size_t i = 0; i < spec->count; ++i) {
        const AsnPduEntry& e = spec->entries[i];
        bool valid;
        // The set can throw bad_alloc while ValidType walks; that becomes an error code here,
        // since this interface reports failures through return values.
        try {
            std::unordered_set<const AsnType*> seen;
            valid = e.pdu > 0 && e.pdu <= 0xFFFF && ValidType(e.type, seen);
        } catch (...) {
            delete w;
            return kAsnErrNoMemory;
        }
        if (!valid) {
            delete w;
            return kAsnErrBadSpec;
        }
        maxPdu = std::max(maxPdu, e.pdu);
    }
    try {
        // The table has one slot per number up to the largest; e.g. entries numbered 3 and 7 give
        // eight slots, the unused ones null.
        w->byPdu.assign(static_cast<size_t>(maxPdu + 1), nullptr);
    } catch (...) {
        delete w;
        return kAsnErrNoMemory;
    }
    for (size_t i = 0; i < spec->count; ++i) {
        const AsnPduEntry& e = spec->entries[i];
        if (w->byPdu[static_cast<size_t>(e.pdu)]) {
            delete w;
            return kAsnErrBadSpec;
        }
        w->byPdu[static_cast<size_t>(e.pdu)] = e.type;
    }
    *world = w;
    return kAsnOk;
}

// Frees, with wiping, the arena of every value still in live, then the world; values handed out
// earlier must not be touched afterwards. A null world is ignored.
void AsnRtTerm(AsnRtWorld* world) {
    if (!world)
        return;
    for (auto& kv : world->live)
        FreeArena(kv.second);
    delete world;
}

// Limits are copied and apply to calls that start afterwards; maxAlloc caps each decoded value's
// arena and maxDepth the nesting of decodes and encodes.
void AsnRtSetLimits(AsnRtWorld* world, const AsnRtLimits& limits) {
    if (world)
        world->limits = limits;
}
void AsnRtSetDecodingFlags(AsnRtWorld* world, uint32_t flags) {
    if (world)
        world->decodingFlags = flags;
}
void AsnRtSetEncodingFlags(AsnRtWorld* world, uint32_t flags) {
    if (world)
        world->encodingFlags = flags;
}

// Returns null for negative numbers, numbers past the table and numbers no entry used; slot 0 is
// always null because AsnRtInit accepts only numbers from 1.
const AsnType* AsnRtFindType(const AsnRtWorld* world, int32_t pdu) {
    if (!world || pdu < 0 || static_cast<size_t>(pdu) >= world->byPdu.size())
        return nullptr;
    return world->byPdu[static_cast<size_t>(pdu)];
}

// ---- Tags of types and fields ----

namespace {

// The tag a type carries unless a field overrides it: a tag set in the table wins, otherwise the
// universal tag of its kind. CharString and CharArray have no universal tag here, which is why
// ValidType requires them to carry one. 0 means no single tag; TypeMatches handles Choice and
// untagged Open before it relies on this.
uint32_t OwnTag(const AsnType* t) {
    if (t->tag)
        return t->tag;
    switch (t->kind) {
    case AsnKind::Boolean:
        return kAsnTagBoolean;
    case AsnKind::Int32:
    case AsnKind::HugeInt:
        return kAsnTagInteger;
    case AsnKind::Enumerated:
        return kAsnTagEnumerated;
    case AsnKind::Null:
        return kAsnTagNull;
    case AsnKind::Oid:
        return kAsnTagOid;
    case AsnKind::BitString:
        return kAsnTagBitString;
    case AsnKind::OctetString:
        return kAsnTagOctetString;
    case AsnKind::BmpString:
        return kAsnTagBmpString;
    case AsnKind::UniversalString:
        return kAsnTagUniversalString;
    case AsnKind::UtcTime:
        return kAsnTagUtcTime;
    case AsnKind::GeneralizedTime:
        return kAsnTagGeneralizedTime;
    case AsnKind::Sequence:
    case AsnKind::SequenceOf:
        return kAsnTagSequence;
    case AsnKind::SetOf:
        return kAsnTagSet;
    default:
        return 0; // CharString/CharArray without a tag, Choice, Open any
    }
}

// Kinds whose encoding must be constructed; DecodeType refuses them in primitive form before
// dispatching.
bool IsConstructedKind(AsnKind k) {
    return k == AsnKind::Sequence || k == AsnKind::SequenceOf || k == AsnKind::SetOf;
}
// Kinds decoded through StringContents, so BER constructed segments are accepted for each of them,
// the two time kinds included.
bool IsStringKind(AsnKind k) {
    return k == AsnKind::BitString || k == AsnKind::OctetString || k == AsnKind::CharString ||
           k == AsnKind::CharArray || k == AsnKind::BmpString || k == AsnKind::UniversalString ||
           k == AsnKind::UtcTime || k == AsnKind::GeneralizedTime;
}

// A tagged CHOICE or open type is always explicitly tagged.
bool FieldIsExplicit(const AsnField* f) {
    return f->tag && ((f->flags & kAsnFieldExplicit) || f->type->kind == AsnKind::Choice ||
                      (f->type->kind == AsnKind::Open && f->type->tag == 0));
}

bool TypeMatches(const AsnType* t, uint32_t tag, uint32_t depth);

// A field tag, explicit or implicit, replaces the type's tags for matching; only untagged fields
// look into the type, e.g. through an untagged CHOICE's alternatives.
bool FieldMatches(const AsnField* f, uint32_t tag, uint32_t depth) {
    if (f->tag)
        return f->tag == tag;
    return TypeMatches(f->type, tag, depth);
}

// Whether an element with this tag can start a value of t. An untagged CHOICE matches any tag one
// of its alternatives matches, and depth stops that search after 16 nested levels so a recursive
// choice cannot loop forever. An untagged open type takes any tag.
bool TypeMatches(const AsnType* t, uint32_t tag, uint32_t depth) {
    if (t->kind == AsnKind::Choice) {
        if (depth > 16)
            return false;
        for (uint32_t i = 0; i < t->fieldCount; ++i)
            if (FieldMatches(&t->fields[i], tag, depth + 1))
                return true;
        return false;
    }
    if (t->kind == AsnKind::Open && t->tag == 0)
        return true;
    return OwnTag(t) == tag;
}

// A table that would make the interpreter read or write outside a value is
// refused when the world starts, not met while decoding.
bool ValidType(const AsnType* t, std::unordered_set<const AsnType*>& seen) {
    // Size zero is refused for every kind, which is why even NULL descriptors are given a size of
    // one.
    if (!t || t->size == 0)
        return false;
    // A type is fully checked the first time it is met; meeting it again, through recursion or
    // sharing, returns true because that first walk covers it.
    if (!seen.insert(t).second)
        return true; // a recursive type, checked where it began
    // offset <= size is tested first so size - offset cannot wrap; e.g. with t->size 16, a field
    // at offset 12 of size 8 fails since 8 > 4.
    auto fits = [t](uint32_t offset, uint32_t size) {
        return offset <= t->size && size <= t->size - offset;
    };
    switch (t->kind) {
    case AsnKind::Boolean:
    case AsnKind::Null:
        return true;
    case AsnKind::Int32:
    case AsnKind::Enumerated:
        return t->size >= sizeof(int32_t);
    case AsnKind::HugeInt:
    case AsnKind::OctetString:
        return t->size >= sizeof(AsnOctets);
    case AsnKind::CharString:
        // Both character kinds must carry a tag because OwnTag gives them none. A CharArray keeps
        // its characters inline, and maxSize < size leaves room for the terminating zero the
        // decoder writes after them.
        return t->tag && t->size >= sizeof(AsnOctets);
    case AsnKind::CharArray:
        return t->tag && t->maxSize && t->maxSize < t->size && t->minSize <= t->maxSize;
    case AsnKind::Oid:
        return t->size >= sizeof(AsnEncodedOid);
    case AsnKind::BitString:
        return t->size >= sizeof(AsnBits);
    case AsnKind::BmpString:
        return t->size >= sizeof(AsnBmp);
    case AsnKind::UniversalString:
        return t->size >= sizeof(AsnUniversal);
    case AsnKind::UtcTime:
    case AsnKind::GeneralizedTime:
        return t->size >= sizeof(AsnTime);
    case AsnKind::Open:
        return t->size >= sizeof(AsnOpenType);
    case AsnKind::SequenceOf:
    case AsnKind::SetOf:
        return t->size >= sizeof(AsnListNode*) && ValidType(t->element, seen);
    case AsnKind::Sequence:
    case AsnKind::Choice: {
        if (t->fieldCount && !t->fields)
            return false;
        bool choice = t->kind == AsnKind::Choice;
        // A CHOICE needs at least one alternative and room for its 1-based uint16 index at
        // auxOffset.
        if (choice && (t->fieldCount == 0 || !fits(t->auxOffset, sizeof(uint16_t))))
            return false;
        for (uint32_t i = 0; i < t->fieldCount; ++i) {
            const AsnField& f = t->fields[i];
            if (!f.type || !fits(f.offset, f.type->size) || !ValidType(f.type, seen))
                return false;
            // OPTIONAL and DEFAULT fields record presence in a uint32 mask at auxOffset, so they
            // need a nonzero presentBit and a mask slot inside the value; a CHOICE may have
            // neither.
            bool optional = (f.flags & (kAsnFieldOptional | kAsnFieldDefault)) != 0;
            if (optional && (choice || !f.presentBit || t->auxOffset == kAsnNoMask ||
                             !fits(t->auxOffset, sizeof(uint32_t))))
                return false;
        }
        return true;
    }
    }
    return false;
}

// ---- Decoding ----

struct Decoder {
    // Per-decode state: every allocation goes to arena, and maxDepth is the nesting budget that
    // each depth argument is compared with.
    AsnRtWorld* world;
    Arena* arena;
    uint32_t maxDepth;
};

// Bump allocation from the head chunk, with sizes rounded up to 8 and zero turned into 8; e.g. 13
// takes 16. When the head is full, a new chunk of max(n, nextSize) is taken, cut to what the limit
// still allows. Because total + n fits the limit, the cut chunk still holds n. Chunk sizes then
// double up to 16 MiB. Memory is not zeroed here.
void* ArenaAllocRaw(Decoder& d, size_t n, int* err) {
    Arena* a = d.arena;
    n = (n + 7) & ~size_t(7);
    if (n == 0)
        n = 8;
    Chunk* c = a->head;
    if (c && c->size - c->used >= n) {
        void* p = reinterpret_cast<uint8_t*>(c) + kChunkHeader + c->used;
        c->used += n;
        return p;
    }
    size_t want = std::max(n, a->nextSize);
    // total counts whole chunks, so the limit bounds memory taken from malloc rather than bytes
    // used; a limit of zero refuses every request.
    if (a->total + n > a->limit) {
        *err = kAsnErrTooBig;
        return nullptr;
    }
    want = std::min(want, a->limit - a->total);
    Chunk* nc = static_cast<Chunk*>(malloc(kChunkHeader + want));
    if (!nc) {
        *err = kAsnErrNoMemory;
        return nullptr;
    }
    nc->next = a->head;
    nc->size = want;
    nc->used = n;
    a->head = nc;
    a->total += want;
    a->nextSize = std::min<size_t>(want * 2, size_t(1) << 24);
    return reinterpret_cast<uint8_t*>(nc) + kChunkHeader;
}

// Zeroes exactly the n bytes asked for, so absent OPTIONAL fields, unset CHOICE indices and list
// links start as zero or null.
void* ArenaAlloc(Decoder& d, size_t n, int* err) {
    void* p = ArenaAllocRaw(d, n, err);
    if (p)
        memset(p, 0, n);
    return p;
}

int DecodeType(Decoder& d, const AsnType* t, const AsnTlv& tlv, void* dst, uint32_t depth);

// Total content length of a string value, primitive or built of segments.
int GatherLength(Decoder& d, const AsnTlv& tlv, uint32_t segTag, size_t* total, bool bits,
                 uint32_t depth) {
    if (!tlv.constructed) {
        *total += tlv.contentLength;
        return kAsnOk;
    }
    // Only constructed strings use depth; each level of nested segments costs one, against the
    // same maxDepth as the rest of the value.
    if (depth >= d.maxDepth)
        return kAsnErrTooDeep;
    const uint8_t* p = tlv.content;
    const uint8_t* end = p + tlv.contentLength;
    while (p < end) {
        AsnTlv seg;
        int err = AsnReadTlv(p, end, d.maxDepth - depth, &seg);
        if (err)
            return err;
        // Every segment at any level must carry the string's own universal tag, e.g. OCTET STRING
        // segments inside an OCTET STRING. The total counts each primitive segment's full
        // contents, including a BIT STRING's unused-bits octets, so it is an upper bound on what
        // GatherCopy writes.
        if (seg.tag != segTag)
            return kAsnErrBadTag;
        err = GatherLength(d, seg, segTag, total, bits, depth + 1);
        if (err)
            return err;
        p += seg.totalLength;
    }
    return kAsnOk;
}

// Copies the segments' contents into out; for BIT STRINGs drops each segment's
// unused-bits octet, and only the last segment may leave bits unused.
int GatherCopy(Decoder& d, const AsnTlv& tlv, uint32_t segTag, uint8_t* out, size_t* pos, bool bits,
               int* unused, uint32_t depth) {
    if (!tlv.constructed) {
        // out was sized by GatherLength over the same TLV, so these copies stay inside it.
        if (bits) {
            if (*unused > 0)
                return kAsnErrBadValue; // bits left unused before the end
            if (tlv.contentLength == 0)
                return kAsnErrBadValue;
            uint8_t u = tlv.content[0];
            // The unused-bits count must be 0..7, and a segment holding only that count octet must
            // leave none unused; e.g. contents 00 are an empty segment, contents 03 fail.
            if (u > 7 || (u && tlv.contentLength == 1))
                return kAsnErrBadValue;
            memcpy(out + *pos, tlv.content + 1, tlv.contentLength - 1);
            *pos += tlv.contentLength - 1;
            *unused = u;
        } else {
            memcpy(out + *pos, tlv.content, tlv.contentLength);
            *pos += tlv.contentLength;
        }
        return kAsnOk;
    }
    const uint8_t* p = tlv.content;
    const uint8_t* end = p + tlv.contentLength;
    while (p < end) {
        AsnTlv seg;
        int err = AsnReadTlv(p, end, d.maxDepth - depth, &seg);
        if (err)
            return err;
        err = GatherCopy(d, seg, segTag, out, pos, bits, unused, depth + 1);
        if (err)
            return err;
        p += seg.totalLength;
    }
    return kAsnOk;
}

// The contents of a string type as one run of octets: the input itself when
// primitive, else a gathered copy in the arena.
int StringContents(Decoder& d, const AsnTlv& tlv, uint32_t segTag, bool bits, const uint8_t** data,
                   size_t* length, int* unusedBits, uint32_t depth) {
    *unusedBits = 0;
    // A primitive string is returned as a view into the input, not a copy; callers copy what they
    // keep. A constructed one is measured first, then gathered into one arena buffer one octet
    // larger than the measured total.
    if (!tlv.constructed) {
        if (bits) {
            if (tlv.contentLength == 0)
                return kAsnErrBadValue;
            uint8_t u = tlv.content[0];
            if (u > 7 || (u && tlv.contentLength == 1))
                return kAsnErrBadValue;
            *unusedBits = u;
            *data = tlv.content + 1;
            *length = tlv.contentLength - 1;
        } else {
            *data = tlv.content;
            *length = tlv.contentLength;
        }
        return kAsnOk;
    }
    size_t total = 0;
    int err = GatherLength(d, tlv, segTag, &total, bits, depth);
    if (err)
        return err;
    uint8_t* buf = static_cast<uint8_t*>(ArenaAllocRaw(d, total + 1, &err));
    if (!buf)
        return err;
    size_t pos = 0;
    int unused = 0;
    err = GatherCopy(d, tlv, segTag, buf, &pos, bits, &unused, depth);
    if (err)
        return err;
    *unusedBits = unused;
    *data = buf;
    *length = pos;
    return kAsnOk;
}

// Both bounds zero means unconstrained; maxSize 0 alone means no upper bound. n counts elements,
// characters or bits depending on the caller, e.g. minSize 1 with maxSize 0 refuses only n = 0.
bool SizeOk(const AsnType* t, size_t n) {
    if (t->minSize == 0 && t->maxSize == 0)
        return true;
    return n >= t->minSize && (t->maxSize == 0 || n <= t->maxSize);
}

// Big-endian two's-complement contents are read into 64 bits, starting from all ones when the
// first octet is negative. The range test after every octet keeps v within 32 bits before the next
// shift, so the shift cannot overflow. Example: FF 7F gives -1, then (-1 << 8) | 0x7F = -129.
int DecodeInt32(const AsnTlv& tlv, int32_t* out) {
    if (tlv.constructed || tlv.contentLength == 0)
        return kAsnErrBadValue;
    const uint8_t* p = tlv.content;
    size_t n = tlv.contentLength;
    int64_t v = (p[0] & 0x80) ? -1 : 0;
    // Redundant leading sign octets are accepted; the value must fit 32 bits.
    for (size_t i = 0; i < n; ++i) {
        v = static_cast<int64_t>(static_cast<uint64_t>(v) << 8) | p[i];
        if (v > INT32_MAX || v < INT32_MIN)
            return kAsnErrBadValue;
    }
    *out = static_cast<int32_t>(v);
    return kAsnOk;
}

// Returns -1 on any non-digit; ParseTime's range checks reject that, since every field's lower
// bound is at least 0.
int Digits(const char* s, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// UTCTime YYMMDDhhmm[ss](Z|+hhmm|-hhmm); GeneralizedTime
// YYYYMMDDhh[mm[ss[(.|,)f+]]][Z|+hhmm|-hhmm], without a zone read as UTC.
int ParseTime(const uint8_t* data, size_t length, bool general, AsnTime* t) {
    char s[40];
    // The fixed-position fields need the first ten characters; staying below 40 leaves room in s
    // for the terminator.
    if (length < 10 || length >= sizeof(s))
        return kAsnErrBadValue;
    memcpy(s, data, length);
    s[length] = 0;
    size_t i = 0;
    // A UTCTime's two-digit year is stored as read, e.g. 49 stays 49; no century is added here.
    int year = general ? Digits(s, 4) : Digits(s, 2);
    i = general ? 4 : 2;
    int month = Digits(s + i, 2), day = Digits(s + i + 2, 2), hour = Digits(s + i + 4, 2);
    i += 6;
    int minute = 0, second = 0, milli = 0;
    auto digitAt = [&](size_t k) { return k < length && s[k] >= '0' && s[k] <= '9'; };
    if (general) {
        if (digitAt(i)) {
            minute = Digits(s + i, 2);
            i += 2;
            if (digitAt(i)) {
                second = Digits(s + i, 2);
                i += 2;
                if (i < length && (s[i] == '.' || s[i] == ',')) {
                    ++i;
                    if (!digitAt(i))
                        return kAsnErrBadValue;
                    // Fraction digits weigh 100, 10 and 1 milliseconds; later ones weigh 0 and are
                    // dropped, so .5 gives 500 and .1234 gives 123.
                    int scale = 100;
                    while (digitAt(i)) {
                        milli += (s[i] - '0') * scale;
                        scale /= 10;
                        ++i;
                    }
                }
            }
        }
    } else {
        minute = Digits(s + i, 2);
        i += 2;
        if (digitAt(i)) {
            second = Digits(s + i, 2);
            i += 2;
        }
    }
    // Day is checked only against 31, whatever the month; second accepts 60. Any non-digit field
    // read as -1 fails here.
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 60)
        return kAsnErrBadValue;
    int utc = 1, mindiff = 0;
    if (i < length && s[i] == 'Z') {
        ++i;
    } else if (i < length && (s[i] == '+' || s[i] == '-')) {
        int sign = s[i] == '-' ? -1 : 1;
        // An offset must end the string: exactly a sign, hh and mm remain.
        if (length - i != 5)
            return kAsnErrBadValue;
        int oh = Digits(s + i + 1, 2), om = Digits(s + i + 3, 2);
        if (oh < 0 || oh > 23 || om < 0 || om > 59)
            return kAsnErrBadValue;
        // mindiff holds the offset in minutes, e.g. -0130 gives -90, and utc is cleared.
        utc = 0;
        mindiff = sign * (oh * 60 + om);
        i += 5;
    } else if (!general) {
        return kAsnErrBadValue; // a UTCTime always names its zone
    }
    if (i != length)
        return kAsnErrBadValue;
    t->year = static_cast<uint16_t>(year);
    t->month = static_cast<uint16_t>(month);
    t->day = static_cast<uint16_t>(day);
    t->hour = static_cast<uint16_t>(hour);
    t->minute = static_cast<uint16_t>(minute);
    t->second = static_cast<uint16_t>(second);
    t->millisec = static_cast<uint16_t>(milli);
    t->mindiff = static_cast<int16_t>(mindiff);
    t->utc = static_cast<uint8_t>(utc);
    return kAsnOk;
}

// Decodes the one component inside an explicit tag.
int DecodeExplicit(Decoder& d, const AsnType* t, const AsnTlv& outer, void* dst, uint32_t depth) {
    // An explicit tag wraps a constructed element whose contents are exactly one inner TLV, and
    // that inner TLV must carry a tag the type accepts. Example: A0 03 02 01 05 holds INTEGER 5
    // under context tag 0. Any octets after the inner element fail as trailing data.
    if (!outer.constructed)
        return kAsnErrBadTag;
    if (depth >= d.maxDepth)
        return kAsnErrTooDeep;
    const uint8_t* end = outer.content + outer.contentLength;
    AsnTlv inner;
    int err = AsnReadTlv(outer.content, end, d.maxDepth - depth, &inner);
    if (err)
        return err;
    if (inner.totalLength != outer.contentLength)
        return kAsnErrTrailing;
    if (!TypeMatches(t, inner.tag, 0))
        return kAsnErrBadTag;
    return DecodeType(d, t, inner, dst, depth + 1);
}

// The field's value lies at dst; explicit fields unwrap one level first, implicit ones decode the
// element directly, its tag already matched by the caller.
int DecodeField(Decoder& d, const AsnField* f, const AsnTlv& tlv, void* dst, uint32_t depth) {
    if (FieldIsExplicit(f))
        return DecodeExplicit(d, f->type, tlv, dst, depth);
    return DecodeType(d, f->type, tlv, dst, depth);
}

// Walks the fields in table order with one element of lookahead; an element that does not match
// the current field stays pending for the next. A match is decoded and its presentBit set. An
// unmatched DEFAULT field gets its default, an unmatched OPTIONAL one is passed over, and an
// unmatched required one fails. Example: fields a INTEGER OPTIONAL, b BOOLEAN, contents 01 01 FF:
// the BOOLEAN skips a and decodes as b.
int DecodeSequence(Decoder& d, const AsnType* t, const AsnTlv& tlv, uint8_t* dst, uint32_t depth) {
    const uint8_t* p = tlv.content;
    const uint8_t* end = p + tlv.contentLength;
    uint32_t mask = 0;
    AsnTlv child;
    bool have = false;
    for (uint32_t i = 0; i < t->fieldCount; ++i) {
        const AsnField* f = &t->fields[i];
        if (!have && p < end) {
            int err = AsnReadTlv(p, end, d.maxDepth - depth, &child);
            if (err)
                return err;
            have = true;
        }
        if (have && FieldMatches(f, child.tag, 0)) {
            int err = DecodeField(d, f, child, dst + f->offset, depth + 1);
            if (err)
                return err;
            mask |= f->presentBit;
            p += child.totalLength;
            have = false;
            continue;
        }
        // Only Boolean, Int32 and Enumerated defaults are written, and other kinds stay zero; the
        // presentBit is left clear, so the mask tells a read value from a defaulted one.
        if (f->flags & kAsnFieldDefault) {
            switch (f->type->kind) {
            case AsnKind::Boolean:
                *(dst + f->offset) = static_cast<uint8_t>(f->defaultValue != 0);
                break;
            case AsnKind::Int32:
            case AsnKind::Enumerated:
                memcpy(dst + f->offset, &f->defaultValue, sizeof(int32_t));
                break;
            default:
                break;
            }
            continue;
        }
        if (f->flags & kAsnFieldOptional)
            continue;
        return kAsnErrBadTag; // a required component is missing
    }
    // Elements left after the last field fail unless the type is extensible; even then each is
    // read, so a malformed one still fails.
    if (have || p < end) {
        if (!(t->flags & kAsnTypeExtensible))
            return kAsnErrTrailing;
        while (p < end) { // unknown later components: checked for form, then skipped
            AsnTlv skip;
            int err = AsnReadTlv(p, end, d.maxDepth - depth, &skip);
            if (err)
                return err;
            p += skip.totalLength;
        }
    }
    // The mask is written even when no field was present, replacing whatever the slot held.
    if (t->auxOffset != UINT32_MAX)
        memcpy(dst + t->auxOffset, &mask, sizeof(mask));
    return kAsnOk;
}

// Builds a singly linked list in input order through a pointer to the last link; each node is
// zeroed arena memory with the element's value at kAsnListValueOffset. SET OF order is not
// checked. The count meets the size constraint only after every element has decoded.
int DecodeList(Decoder& d, const AsnType* t, const AsnTlv& tlv, uint8_t* dst, uint32_t depth) {
    const AsnType* et = t->element;
    const uint8_t* p = tlv.content;
    const uint8_t* end = p + tlv.contentLength;
    AsnListNode** tail = reinterpret_cast<AsnListNode**>(dst);
    *tail = nullptr;
    size_t count = 0;
    while (p < end) {
        AsnTlv child;
        int err = AsnReadTlv(p, end, d.maxDepth - depth, &child);
        if (err)
            return err;
        if (!TypeMatches(et, child.tag, 0))
            return kAsnErrBadTag;
        AsnListNode* node =
            static_cast<AsnListNode*>(ArenaAlloc(d, kAsnListValueOffset + et->size, &err));
        if (!node)
            return err;
        err = DecodeType(d, et, child, reinterpret_cast<uint8_t*>(node) + kAsnListValueOffset,
                         depth + 1);
        if (err)
            return err;
        *tail = node;
        tail = &node->next;
        p += child.totalLength;
        ++count;
    }
    if (!SizeOk(t, count))
        return kAsnErrConstraint;
    return kAsnOk;
}

// The first alternative whose tag matches wins; its 1-based position goes to auxOffset, so 0 means
// none chosen. The alternative is decoded at the CHOICE's own depth, since a CHOICE adds no
// element of its own.
int DecodeChoice(Decoder& d, const AsnType* t, const AsnTlv& tlv, uint8_t* dst, uint32_t depth) {
    for (uint32_t i = 0; i < t->fieldCount; ++i) {
        const AsnField* f = &t->fields[i];
        if (!FieldMatches(f, tlv.tag, 0))
            continue;
        uint16_t index = static_cast<uint16_t>(i + 1);
        memcpy(dst + t->auxOffset, &index, sizeof(index));
        return DecodeField(d, f, tlv, dst + f->offset, depth);
    }
    return kAsnErrBadTag;
}

// Checks depth and constructed form, then dispatches on kind; the string kinds share a final path
// that first joins any segments into one run of octets. Everything a value points to (integers,
// OIDs, strings, open types) is copied into the arena, so the value does not refer to the input
// buffer.
int DecodeType(Decoder& d, const AsnType* t, const AsnTlv& tlv, void* dstv, uint32_t depth) {
    uint8_t* dst = static_cast<uint8_t*>(dstv);
    if (depth >= d.maxDepth)
        return kAsnErrTooDeep;
    if (IsConstructedKind(t->kind) && !tlv.constructed)
        return kAsnErrBadTag;
    int err = kAsnOk;
    switch (t->kind) {
    case AsnKind::Boolean:
        // Any nonzero octet reads as true, as BER allows, and is stored as 1.
        if (tlv.constructed || tlv.contentLength != 1)
            return kAsnErrBadValue;
        *dst = tlv.content[0] ? 1 : 0;
        return kAsnOk;
    case AsnKind::Int32:
    case AsnKind::Enumerated: {
        int32_t v;
        err = DecodeInt32(tlv, &v);
        if (!err)
            memcpy(dst, &v, sizeof(v));
        return err;
    }
    case AsnKind::HugeInt: {
        if (tlv.constructed || tlv.contentLength == 0)
            return kAsnErrBadValue;
        // The length must fit AsnOctets' 32-bit count; the octets are kept exactly as encoded,
        // sign and redundant leading octets included.
        if (tlv.contentLength > UINT32_MAX)
            return kAsnErrTooBig;
        uint8_t* copy = static_cast<uint8_t*>(ArenaAllocRaw(d, tlv.contentLength, &err));
        if (!copy)
            return err;
        memcpy(copy, tlv.content, tlv.contentLength);
        AsnOctets v = {static_cast<uint32_t>(tlv.contentLength), copy};
        memcpy(dst, &v, sizeof(v));
        return kAsnOk;
    }
    case AsnKind::Null:
        if (tlv.constructed || tlv.contentLength != 0)
            return kAsnErrBadValue;
        return kAsnOk;
    case AsnKind::Oid: {
        // Limited to 65535 octets to fit AsnEncodedOid's 16-bit length; a final octet with its top
        // bit set would leave the last arc unfinished.
        if (tlv.constructed || tlv.contentLength == 0 || tlv.contentLength > 0xFFFF)
            return kAsnErrBadValue;
        if (tlv.content[tlv.contentLength - 1] & 0x80)
            return kAsnErrBadValue;
        uint8_t* copy = static_cast<uint8_t*>(ArenaAllocRaw(d, tlv.contentLength, &err));
        if (!copy)
            return err;
        memcpy(copy, tlv.content, tlv.contentLength);
        AsnEncodedOid v = {static_cast<uint16_t>(tlv.contentLength), copy};
        memcpy(dst, &v, sizeof(v));
        return kAsnOk;
    }
    case AsnKind::Sequence:
        return DecodeSequence(d, t, tlv, dst, depth);
    case AsnKind::SequenceOf:
    case AsnKind::SetOf:
        return DecodeList(d, t, tlv, dst, depth);
    case AsnKind::Choice:
        return DecodeChoice(d, t, tlv, dst, depth);
    case AsnKind::Open: {
        // The whole TLV, from its tag to the end of its contents.
        const uint8_t* start = tlv.start;
        uint8_t* copy = static_cast<uint8_t*>(ArenaAllocRaw(d, tlv.totalLength, &err));
        if (!copy)
            return err;
        memcpy(copy, start, tlv.totalLength);
        // The copy keeps the element's own tag and length; pdu comes from the type and decoded
        // starts null, and EncodeType writes the kept bytes back unchanged.
        AsnOpenType v = {t->pdu, tlv.totalLength, copy, nullptr};
        memcpy(dst, &v, sizeof(v));
        return kAsnOk;
    }
    default:
        break;
    }
    if (!IsStringKind(t->kind))
        return kAsnErrBadSpec;
    uint32_t segTag = OwnTag(t);
    const uint8_t* data = nullptr;
    size_t length = 0;
    int unused = 0;
    err = StringContents(d, tlv, segTag, t->kind == AsnKind::BitString, &data, &length, &unused,
                         depth);
    if (err)
        return err;
    // Capping at UINT32_MAX / 8 octets lets a BIT STRING's bit count, length * 8, fit 32 bits; the
    // same cap holds for every string kind.
    if (length > UINT32_MAX / 8)
        return kAsnErrTooBig;
    switch (t->kind) {
    case AsnKind::BitString: {
        uint8_t* copy = static_cast<uint8_t*>(ArenaAllocRaw(d, length, &err));
        if (!copy)
            return err;
        memcpy(copy, data, length);
        // Bits equal octets * 8 minus unused; e.g. 3 octets with 5 unused give 19. The size
        // constraint counts bits.
        AsnBits v = {static_cast<uint32_t>(length * 8 - static_cast<size_t>(unused)), copy};
        if (!SizeOk(t, v.length))
            return kAsnErrConstraint;
        memcpy(dst, &v, sizeof(v));
        return kAsnOk;
    }
    case AsnKind::OctetString:
    case AsnKind::CharString: {
        if (!SizeOk(t, length))
            return kAsnErrConstraint;
        // One extra octet holds a terminating zero that length does not count, so the text also
        // reads as a C string.
        uint8_t* copy = static_cast<uint8_t*>(ArenaAllocRaw(d, length + 1, &err));
        if (!copy)
            return err;
        memcpy(copy, data, length);
        copy[length] = 0;
        AsnOctets v = {static_cast<uint32_t>(length), copy};
        memcpy(dst, &v, sizeof(v));
        return kAsnOk;
    }
    case AsnKind::CharArray:
        // Characters go inline into the value; ValidType made size larger than maxSize, so the
        // zero after them fits.
        if (!SizeOk(t, length) || length > t->maxSize || length + 1 > t->size)
            return kAsnErrConstraint;
        memcpy(dst, data, length);
        dst[length] = 0;
        return kAsnOk;
    case AsnKind::BmpString: {
        // Each unit is two big-endian octets, e.g. 00 41 becomes 0x0041, so an odd count is
        // malformed. The constraint counts units, and one extra zero unit ends the array.
        if (length % 2)
            return kAsnErrBadValue;
        if (!SizeOk(t, length / 2))
            return kAsnErrConstraint;
        uint16_t* units = static_cast<uint16_t*>(ArenaAllocRaw(d, length + 2, &err));
        if (!units)
            return err;
        for (size_t i = 0; i < length / 2; ++i)
            units[i] = static_cast<uint16_t>((data[2 * i] << 8) | data[2 * i + 1]);
        units[length / 2] = 0;
        AsnBmp v = {static_cast<uint32_t>(length / 2), units};
        memcpy(dst, &v, sizeof(v));
        return kAsnOk;
    }
    case AsnKind::UniversalString: {
        // Four big-endian octets per character; the constraint counts characters, and a zero
        // character ends the array.
        if (length % 4)
            return kAsnErrBadValue;
        if (!SizeOk(t, length / 4))
            return kAsnErrConstraint;
        uint32_t* chars = static_cast<uint32_t*>(ArenaAllocRaw(d, length + 4, &err));
        if (!chars)
            return err;
        for (size_t i = 0; i < length / 4; ++i)
            chars[i] = (uint32_t(data[4 * i]) << 24) | (uint32_t(data[4 * i + 1]) << 16) |
                       (uint32_t(data[4 * i + 2]) << 8) | data[4 * i + 3];
        chars[length / 4] = 0;
        AsnUniversal v = {static_cast<uint32_t>(length / 4), chars};
        memcpy(dst, &v, sizeof(v));
        return kAsnOk;
    }
    case AsnKind::UtcTime:
    case AsnKind::GeneralizedTime: {
        AsnTime v = {};
        err = ParseTime(data, length, t->kind == AsnKind::GeneralizedTime, &v);
        if (!err)
            memcpy(dst, &v, sizeof(v));
        return err;
    }
    default:
        return kAsnErrBadSpec;
    }
}

} // namespace

// Decodes one complete PDU: the whole input must be exactly one element whose tag the PDU type
// accepts. The value and everything it points to live in one fresh arena, registered in live under
// the returned address, the only key AsnRtFreeValue accepts. On any failure the arena is wiped and
// freed and *value is left unchanged.
int AsnRtDecode(AsnRtWorld* world, int32_t pdu, const uint8_t* data, size_t length, void** value) {
    if (!world || !value || (!data && length))
        return kAsnErrBadArgument;
    const AsnType* t = AsnRtFindType(world, pdu);
    if (!t)
        return kAsnErrUnknownPdu;
    if (length == 0)
        return kAsnErrTruncated;
    AsnTlv tlv;
    // With 0, DecodeType would refuse even the top level as too deep, so at least one level is
    // allowed.
    uint32_t maxDepth = world->limits.maxDepth ? world->limits.maxDepth : 1;
    int err = AsnReadTlv(data, data + length, maxDepth, &tlv);
    if (err)
        return err;
    if (tlv.totalLength != length)
        return kAsnErrTrailing;
    if (!TypeMatches(t, tlv.tag, 0))
        return kAsnErrBadTag;
    Arena* arena = new (std::nothrow) Arena;
    if (!arena)
        return kAsnErrNoMemory;
    arena->limit = world->limits.maxAlloc;
    // The first chunk asks for twice the input length, at least 1 KiB and at most 1 MiB; e.g. 300
    // octets give 1024 and 4000 give 8000.
    arena->nextSize = std::max<size_t>(1024, std::min<size_t>(length * 2, size_t(1) << 20));
    arena->pdu = pdu;
    Decoder d = {world, arena, maxDepth};
    void* top = ArenaAlloc(d, t->size ? t->size : 1, &err);
    if (top)
        err = DecodeType(d, t, tlv, top, 0);
    // Registration can throw; a value that is not in live could never be freed through
    // AsnRtFreeValue, so on failure it is dropped with its arena.
    if (!err) {
        try {
            world->live.emplace(top, arena);
        } catch (...) {
            err = kAsnErrNoMemory;
        }
    }
    if (err) {
        FreeArena(arena);
        return err;
    }
    *value = top;
    return kAsnOk;
}

// ---- Freeing ----

namespace {

// Whether freeing a value of t must walk it to find open types; answers are cached per type in the
// world. Past depth 32, reached only through recursion, the answer is true without caching that
// step. If the cache insert throws, the answer is still returned and simply recomputed next time.
bool HoldsOpen(AsnRtWorld* w, const AsnType* t, uint32_t depth) {
    if (t->kind == AsnKind::Open)
        return true;
    if (depth > 32)
        return true; // a recursive type: walk it
    auto it = w->holdsOpen.find(t);
    if (it != w->holdsOpen.end())
        return it->second;
    bool r = false;
    if (t->kind == AsnKind::Sequence || t->kind == AsnKind::Choice) {
        for (uint32_t i = 0; i < t->fieldCount && !r; ++i)
            r = HoldsOpen(w, t->fields[i].type, depth + 1);
    } else if (t->kind == AsnKind::SequenceOf || t->kind == AsnKind::SetOf) {
        r = HoldsOpen(w, t->element, depth + 1);
    }
    try {
        w->holdsOpen.emplace(t, r);
    } catch (...) {
    }
    return r;
}

// Frees the separately decoded values that open types inside v point to, before their container's
// arena goes. Subtrees whose types hold no open type are skipped, a CHOICE follows only its chosen
// alternative, and lists are walked node by node; nesting deeper than 1000 is not walked.
void FreeNested(AsnRtWorld* w, const AsnType* t, uint8_t* v, uint32_t depth) {
    if (!HoldsOpen(w, t, 0) || depth > 1000)
        return;
    switch (t->kind) {
    case AsnKind::Open: {
        AsnOpenType* o = reinterpret_cast<AsnOpenType*>(v);
        if (o->decoded) {
            // The inner value goes through AsnRtFreeValue, which ignores addresses not in live,
            // and the pointer is cleared so this value no longer refers to it.
            AsnRtFreeValue(w, o->pdu, o->decoded);
            o->decoded = nullptr;
        }
        break;
    }
    case AsnKind::Sequence:
        for (uint32_t i = 0; i < t->fieldCount; ++i)
            FreeNested(w, t->fields[i].type, v + t->fields[i].offset, depth + 1);
        break;
    case AsnKind::Choice: {
        uint16_t index;
        memcpy(&index, v + t->auxOffset, sizeof(index));
        if (index >= 1 && index <= t->fieldCount)
            FreeNested(w, t->fields[index - 1].type, v + t->fields[index - 1].offset, depth + 1);
        break;
    }
    case AsnKind::SequenceOf:
    case AsnKind::SetOf:
        for (AsnListNode* n = *reinterpret_cast<AsnListNode**>(v); n; n = n->next)
            FreeNested(w, t->element, reinterpret_cast<uint8_t*>(n) + kAsnListValueOffset,
                       depth + 1);
        break;
    default:
        break;
    }
}

} // namespace

// The pdu argument is ignored; the number recorded in the arena picks the type. Addresses
// AsnRtDecode did not return, or that were already freed, are ignored.
void AsnRtFreeValue(AsnRtWorld* world, int32_t pdu, void* value) {
    if (!world || !value)
        return;
    auto it = world->live.find(value);
    if (it == world->live.end())
        return;
    Arena* arena = it->second;
    // Erased before the walk, so if the walk reaches this same address again through an open type,
    // the lookup fails and the arena is not freed twice.
    world->live.erase(it);
    // The value's own number is the one it was decoded with, whatever the caller says.
    (void)pdu;
    if (const AsnType* t = AsnRtFindType(world, arena->pdu))
        FreeNested(world, t, static_cast<uint8_t*>(value), 0);
    FreeArena(arena);
}

// An encoding handed out may be a private key's: wiped whole before release.
void AsnRtFreeMemory(AsnRtWorld*, void* memory) {
    // malloc_usable_size covers the whole block the allocator handed out, so slack past the data
    // is wiped too; any malloc block may be passed, and the world is not used.
    if (memory)
        explicit_bzero(memory, malloc_usable_size(memory));
    free(memory);
}

// ---- DER encoding ----

namespace {

// Growing output buffer for encoding. err is sticky: once an allocation fails, Reserve refuses and
// every Put does nothing, so encoders write on and check err once. The destructor wipes and frees
// the buffer unless AsnRtEncode has taken it by nulling data.
struct Out {
    uint8_t* data = nullptr;
    size_t len = 0;
    size_t cap = 0;
    int err = kAsnOk;

    ~Out() {
        if (data)
            explicit_bzero(data, cap);
        free(data);
    }
    bool Reserve(size_t extra) {
        if (err)
            return false;
        if (cap - len >= extra)
            return true;
        // Capacity at least doubles and keeps 64 octets of slack; e.g. len 100, cap 128, extra 40
        // give 256.
        size_t nc = std::max(cap * 2, len + extra + 64);
        // Not realloc: the old block may hold part of a private key's encoding
        // and is wiped before it goes back.
        uint8_t* nd = static_cast<uint8_t*>(malloc(nc));
        if (!nd) {
            err = kAsnErrNoMemory;
            return false;
        }
        if (data) {
            memcpy(nd, data, len);
            explicit_bzero(data, cap);
            free(data);
        }
        data = nd;
        cap = nc;
        return true;
    }
    void Put(uint8_t b) {
        if (Reserve(1))
            data[len++] = b;
    }
    void Put(const uint8_t* p, size_t n) {
        if (n && Reserve(n)) {
            memcpy(data + len, p, n);
            len += n;
        }
    }
};

// Splits the tag word AsnReadTlv builds: class from bits 30–31, number from the low 30. Numbers up
// to 30 fit the first octet; larger ones follow 0x1F as base-128 digits, most significant first,
// all but the last with the top bit set, e.g. 201 becomes 81 49. Five digit slots cover any 30-bit
// number.
void PutTag(Out& o, uint32_t tag, bool constructed) {
    uint32_t cls = tag >> 30;
    uint32_t number = tag & 0x3FFFFFFF;
    uint8_t first = static_cast<uint8_t>((cls << 6) | (constructed ? 0x20 : 0));
    if (number < 31) {
        o.Put(static_cast<uint8_t>(first | number));
        return;
    }
    o.Put(static_cast<uint8_t>(first | 0x1F));
    uint8_t digits[5];
    int n = 0;
    do {
        digits[n++] = number & 0x7F;
        number >>= 7;
    } while (number);
    while (n--)
        o.Put(static_cast<uint8_t>(digits[n] | (n ? 0x80 : 0)));
}

// Writes the definite length of the contents that follow `mark` (where one
// length octet was reserved), moving them when the length needs more octets.
void FixLength(Out& o, size_t mark) {
    if (o.err)
        return;
    // contentLen counts everything written since the reserved octet, so nested elements must have
    // their lengths fixed first, as each encoder does by closing inner elements before outer ones.
    // Short lengths take the reserved octet. Longer ones need n more octets: the contents move
    // right by n and the reserved octet becomes 0x80 | n. Example: 300 octets give 82 01 2C, with
    // the contents shifted by two.
    size_t contentLen = o.len - mark - 1;
    if (contentLen < 0x80) {
        o.data[mark] = static_cast<uint8_t>(contentLen);
        return;
    }
    uint8_t lenBytes[sizeof(size_t)];
    int n = 0;
    // Length octets are collected least significant first and written back in reverse.
    for (size_t v = contentLen; v; v >>= 8)
        lenBytes[n++] = static_cast<uint8_t>(v);
    if (!o.Reserve(static_cast<size_t>(n)))
        return;
    memmove(o.data + mark + 1 + n, o.data + mark + 1, contentLen);
    o.len += static_cast<size_t>(n);
    o.data[mark] = static_cast<uint8_t>(0x80 | n);
    for (int i = 0; i < n; ++i)
        o.data[mark + 1 + i] = lenBytes[n - 1 - i];
}

// Writes the tag and a one-octet length placeholder, returning the placeholder's position. Each
// Open must be closed by its own FixLength after all its contents are written, innermost first.
size_t Open(Out& o, uint32_t tag, bool constructed) {
    PutTag(o, tag, constructed);
    size_t mark = o.len;
    o.Put(0);
    return mark;
}

int EncodeType(Out& o, AsnRtWorld* w, const AsnType* t, const uint8_t* v, uint32_t tag,
               uint32_t depth);

// Explicit fields wrap the type's own encoding in a constructed element carrying the field tag;
// implicit ones pass the field tag down to replace the type's own. A field tag of 0 leaves the
// type's own tag.
int EncodeField(Out& o, AsnRtWorld* w, const AsnField* f, const uint8_t* v, uint32_t depth) {
    if (FieldIsExplicit(f)) {
        size_t mark = Open(o, f->tag, true);
        int err = EncodeType(o, w, f->type, v, 0, depth + 1);
        FixLength(o, mark);
        return err;
    }
    return EncodeType(o, w, f->type, v, f->tag, depth);
}

// Writes the shortest two's-complement form: a leading 00 before a clear top bit, or FF before a
// set one, is dropped, keeping at least one octet. Examples: 128 gives 00 80, -1 gives FF, -129
// gives FF 7F, 0 gives 00.
void PutInt32(Out& o, uint32_t tag, int32_t value) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (24 - 8 * i));
    int start = 0;
    while (start < 3 && ((b[start] == 0 && !(b[start + 1] & 0x80)) ||
                         (b[start] == 0xFF && (b[start + 1] & 0x80))))
        ++start;
    size_t mark = Open(o, tag, false);
    o.Put(b + start, static_cast<size_t>(4 - start));
    FixLength(o, mark);
}

// Values with utc clear, a second of 60, or millisec above 999 are refused, so only plain UTC
// times encode.
int PutTime(Out& o, uint32_t tag, const AsnTime& t, bool general) {
    // DER times are UTC, written with "Z", seconds always present.
    if (!t.utc || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 ||
        t.minute > 59 || t.second > 59 || t.millisec > 999)
        return kAsnErrBadValue;
    char s[32];
    int n;
    if (general) {
        if (t.year > 9999)
            return kAsnErrBadValue;
        n = snprintf(s, sizeof(s), "%04u%02u%02u%02u%02u%02u", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
        // The fraction is written as three digits with trailing zeros cut, e.g. 500 gives .5 and
        // 120 gives .12; zero milliseconds write none.
        if (t.millisec) {
            char frac[8];
            snprintf(frac, sizeof(frac), ".%03u", t.millisec);
            size_t fl = strlen(frac);
            while (frac[fl - 1] == '0')
                frac[--fl] = 0; // DER: no trailing zeros
            memcpy(s + n, frac, fl + 1);
            n += static_cast<int>(fl);
        }
    } else {
        // A year in 1950–2049 keeps its last two digits; a year already below 100, as ParseTime
        // stores it, passes unchanged; any other fails.
        unsigned year = t.year;
        if (year >= 1950 && year <= 2049)
            year %= 100;
        if (year > 99)
            return kAsnErrBadValue;
        n = snprintf(s, sizeof(s), "%02u%02u%02u%02u%02u%02u", year, t.month, t.day, t.hour,
                     t.minute, t.second);
    }
    // s holds at most 18 characters before the Z, well inside 32; the Z overwrites the terminator
    // and n counts it.
    s[n++] = 'Z';
    size_t mark = Open(o, tag, false);
    o.Put(reinterpret_cast<const uint8_t*>(s), static_cast<size_t>(n));
    FixLength(o, mark);
    return kAsnOk;
}

// Fields are written in table order, and without a mask slot every field counts as present. An
// OPTIONAL or DEFAULT field is written only when its presentBit is set, and a DEFAULT field equal
// to its default is left out, e.g. an INTEGER DEFAULT 0 holding 0. For other kinds, cur is made to
// differ from the default, so a present value is always written.
int EncodeSequence(Out& o, AsnRtWorld* w, const AsnType* t, const uint8_t* v, uint32_t depth) {
    uint32_t mask = UINT32_MAX;
    if (t->auxOffset != UINT32_MAX)
        memcpy(&mask, v + t->auxOffset, sizeof(mask));
    for (uint32_t i = 0; i < t->fieldCount; ++i) {
        const AsnField* f = &t->fields[i];
        const uint8_t* fv = v + f->offset;
        if (f->flags & (kAsnFieldOptional | kAsnFieldDefault)) {
            if (!(mask & f->presentBit))
                continue;
            if (f->flags & kAsnFieldDefault) {
                int32_t cur = 0;
                if (f->type->kind == AsnKind::Boolean)
                    cur = *fv != 0;
                else if (f->type->kind == AsnKind::Int32 || f->type->kind == AsnKind::Enumerated)
                    memcpy(&cur, fv, sizeof(cur));
                else
                    cur = f->defaultValue + 1;
                if (cur ==
                    (f->type->kind == AsnKind::Boolean ? (f->defaultValue != 0) : f->defaultValue))
                    continue; // DER leaves a DEFAULT value out
            }
        }
        int err = EncodeField(o, w, f, fv, depth + 1);
        if (err)
            return err;
    }
    return kAsnOk;
}

// Counts the nodes first, stopping at 2^26 so the walk ends even on a list that never terminates,
// and then checks the size constraint.
int EncodeList(Out& o, AsnRtWorld* w, const AsnType* t, const uint8_t* v, uint32_t depth) {
    const AsnListNode* n = *reinterpret_cast<AsnListNode* const*>(v);
    size_t count = 0;
    for (const AsnListNode* c = n; c; c = c->next) {
        if (++count > (size_t(1) << 26))
            return kAsnErrTooBig;
    }
    if (!SizeOk(t, count))
        return kAsnErrConstraint;
    // SEQUENCE OF keeps list order; a SET OF with fewer than two elements needs no sorting.
    if (t->kind == AsnKind::SequenceOf || count < 2) {
        for (; n; n = n->next) {
            int err =
                EncodeType(o, w, t->element,
                           reinterpret_cast<const uint8_t*>(n) + kAsnListValueOffset, 0, depth + 1);
            if (err)
                return err;
        }
        return kAsnOk;
    }
    // SET OF: the elements' encodings in ascending order (DER).
    Out tmp;
    // Each element is encoded into the scratch buffer tmp and recorded as (offset, length). The
    // spans are sorted by their octets, a shorter encoding before a longer one it prefixes, and
    // copied out in that order; e.g. 02 01 03 sorts before 02 01 05. base is read only after all
    // encodes because Reserve may move the buffer, and tmp is wiped when it goes.
    std::vector<std::pair<size_t, size_t>> spans;
    try {
        spans.reserve(count);
        for (; n; n = n->next) {
            size_t start = tmp.len;
            int err =
                EncodeType(tmp, w, t->element,
                           reinterpret_cast<const uint8_t*>(n) + kAsnListValueOffset, 0, depth + 1);
            if (err)
                return err;
            // Allocation failures here land in tmp, not o, so tmp's error is checked as well as
            // the element's result.
            if (tmp.err)
                return tmp.err;
            spans.emplace_back(start, tmp.len - start);
        }
        const uint8_t* base = tmp.data;
        std::stable_sort(spans.begin(), spans.end(), [base](const auto& a, const auto& b) {
            int c = memcmp(base + a.first, base + b.first, std::min(a.second, b.second));
            return c ? c < 0 : a.second < b.second;
        });
    } catch (...) {
        return kAsnErrNoMemory;
    }
    // If o cannot grow while copying, its sticky err reaches the caller through EncodeType's
    // return of o.err.
    for (const auto& s : spans)
        o.Put(tmp.data + s.first, s.second);
    return kAsnOk;
}

// Appends the DER encoding of the value at v under tag, or under the type's own tag when tag is 0;
// depth is checked against the world's maxDepth. Most cases return o.err, so a failed allocation
// anywhere below shows up in the result.
int EncodeType(Out& o, AsnRtWorld* w, const AsnType* t, const uint8_t* v, uint32_t tag,
               uint32_t depth) {
    if (depth >= w->limits.maxDepth)
        return kAsnErrTooDeep;
    if (o.err)
        return o.err;
    if (!tag)
        tag = OwnTag(t);
    switch (t->kind) {
    case AsnKind::Boolean: {
        size_t mark = Open(o, tag, false);
        // DER writes true as FF.
        o.Put(*v ? 0xFF : 0x00);
        FixLength(o, mark);
        return o.err;
    }
    case AsnKind::Int32:
    case AsnKind::Enumerated: {
        int32_t value;
        memcpy(&value, v, sizeof(value));
        PutInt32(o, tag, value);
        return o.err;
    }
    case AsnKind::HugeInt: {
        AsnOctets x;
        memcpy(&x, v, sizeof(x));
        if (!x.length || !x.value)
            return kAsnErrBadValue;
        // The same minimal-form trimming as PutInt32, applied to a stored octet run; e.g. 00 00 7F
        // is written as 7F, while 00 80 stays.
        uint32_t start = 0;
        while (start + 1 < x.length && ((x.value[start] == 0 && !(x.value[start + 1] & 0x80)) ||
                                        (x.value[start] == 0xFF && (x.value[start + 1] & 0x80))))
            ++start;
        size_t mark = Open(o, tag, false);
        o.Put(x.value + start, x.length - start);
        FixLength(o, mark);
        return o.err;
    }
    case AsnKind::Null: {
        size_t mark = Open(o, tag, false);
        FixLength(o, mark);
        return o.err;
    }
    case AsnKind::Oid: {
        AsnEncodedOid x;
        memcpy(&x, v, sizeof(x));
        if (!x.length || !x.value || (x.value[x.length - 1] & 0x80))
            return kAsnErrBadValue;
        size_t mark = Open(o, tag, false);
        o.Put(x.value, x.length);
        FixLength(o, mark);
        return o.err;
    }
    case AsnKind::BitString: {
        AsnBits x;
        memcpy(&x, v, sizeof(x));
        if (x.length && !x.value)
            return kAsnErrBadValue;
        uint32_t bits = x.length;
        // With named bits, trailing zero bits are dropped before the size check. Example: length
        // 10 whose only set bit is the third from the top of the first octet (value[0] = 0x20)
        // trims to 3 bits, written as one octet with 5 unused: 05 20.
        if (t->flags & kAsnTypeNamedBits) {
            while (bits && !(x.value[(bits - 1) / 8] & (0x80 >> ((bits - 1) % 8))))
                --bits;
        }
        if (!SizeOk(t, bits))
            return kAsnErrConstraint;
        size_t bytes = (bits + 7) / 8;
        uint8_t unused = static_cast<uint8_t>((8 - bits % 8) % 8);
        size_t mark = Open(o, tag, false);
        o.Put(unused);
        if (bytes) {
            o.Put(x.value, bytes - 1);
            // The mask 0xFF << unused clears bits past the length in the last octet, e.g. 0xE0 for
            // 5 unused.
            o.Put(static_cast<uint8_t>(x.value[bytes - 1] & (0xFF << unused)));
        }
        FixLength(o, mark);
        return o.err;
    }
    case AsnKind::OctetString:
    case AsnKind::CharString: {
        AsnOctets x;
        memcpy(&x, v, sizeof(x));
        if (x.length && !x.value)
            return kAsnErrBadValue;
        if (!SizeOk(t, x.length))
            return kAsnErrConstraint;
        size_t mark = Open(o, tag, false);
        o.Put(x.value, x.length);
        FixLength(o, mark);
        return o.err;
    }
    case AsnKind::CharArray: {
        // The array must hold a zero within its size; n equal to size means none was found, and
        // that fails.
        size_t n = strnlen(reinterpret_cast<const char*>(v), t->size);
        if (n >= t->size || !SizeOk(t, n))
            return kAsnErrConstraint;
        size_t mark = Open(o, tag, false);
        o.Put(v, n);
        FixLength(o, mark);
        return o.err;
    }
    case AsnKind::BmpString: {
        AsnBmp x;
        memcpy(&x, v, sizeof(x));
        if (x.length && !x.value)
            return kAsnErrBadValue;
        if (!SizeOk(t, x.length))
            return kAsnErrConstraint;
        size_t mark = Open(o, tag, false);
        // Each unit is written as two big-endian octets.
        for (uint32_t i = 0; i < x.length; ++i) {
            o.Put(static_cast<uint8_t>(x.value[i] >> 8));
            o.Put(static_cast<uint8_t>(x.value[i]));
        }
        FixLength(o, mark);
        return o.err;
    }
    case AsnKind::UniversalString: {
        AsnUniversal x;
        memcpy(&x, v, sizeof(x));
        if (x.length && !x.value)
            return kAsnErrBadValue;
        if (!SizeOk(t, x.length))
            return kAsnErrConstraint;
        size_t mark = Open(o, tag, false);
        for (uint32_t i = 0; i < x.length; ++i)
            for (int s = 24; s >= 0; s -= 8)
                o.Put(static_cast<uint8_t>(x.value[i] >> s));
        FixLength(o, mark);
        return o.err;
    }
    case AsnKind::UtcTime:
    case AsnKind::GeneralizedTime: {
        AsnTime x;
        memcpy(&x, v, sizeof(x));
        int err = PutTime(o, tag, x, t->kind == AsnKind::GeneralizedTime);
        return err ? err : o.err;
    }
    case AsnKind::Sequence: {
        size_t mark = Open(o, tag, true);
        int err = EncodeSequence(o, w, t, v, depth);
        FixLength(o, mark);
        return err ? err : o.err;
    }
    case AsnKind::SequenceOf:
    case AsnKind::SetOf: {
        size_t mark = Open(o, tag, true);
        int err = EncodeList(o, w, t, v, depth);
        FixLength(o, mark);
        return err ? err : o.err;
    }
    case AsnKind::Choice: {
        uint16_t index;
        memcpy(&index, v + t->auxOffset, sizeof(index));
        // Index 0, meaning none chosen, or one past the alternatives fails; positions are 1-based,
        // as DecodeChoice stores them.
        if (index < 1 || index > t->fieldCount)
            return kAsnErrBadValue;
        const AsnField* f = &t->fields[index - 1];
        return EncodeField(o, w, f, v + f->offset, depth + 1);
    }
    case AsnKind::Open: {
        AsnOpenType x;
        memcpy(&x, v, sizeof(x));
        // Stored bytes take precedence over a decoded value; they are parsed once to confirm they
        // form exactly one complete element, then copied unchanged.
        if (x.length && x.encoded) {
            // Kept or prepared encodings go in as they are; they must be one TLV.
            AsnTlv check;
            int err = AsnReadTlv(x.encoded, x.encoded + x.length, w->limits.maxDepth, &check);
            if (err)
                return err;
            if (check.totalLength != x.length)
                return kAsnErrTrailing;
            o.Put(x.encoded, x.length);
            return o.err;
        }
        if (x.decoded) {
            // Otherwise the decoded value is encoded with the type for x.pdu, or the open type's
            // own pdu when x.pdu is 0, and stands in place under its own tag.
            const AsnType* dt = AsnRtFindType(w, x.pdu ? x.pdu : t->pdu);
            if (!dt)
                return kAsnErrUnknownPdu;
            return EncodeType(o, w, dt, static_cast<const uint8_t*>(x.decoded), 0, depth + 1);
        }
        return kAsnErrBadValue;
    }
    }
    return kAsnErrBadSpec;
}

} // namespace

// On success, *data is a malloc block of *length octets that the caller owns, and o.data is nulled
// so Out's destructor leaves it alone. On failure nothing is handed out and the partial encoding
// is wiped.
int AsnRtEncode(AsnRtWorld* world, int32_t pdu, const void* value, uint8_t** data, size_t* length) {
    if (!world || !value || !data || !length)
        return kAsnErrBadArgument;
    const AsnType* t = AsnRtFindType(world, pdu);
    if (!t)
        return kAsnErrUnknownPdu;
    Out o;
    int err = EncodeType(o, world, t, static_cast<const uint8_t*>(value), 0, 0);
    if (!err)
        err = o.err;
    if (err)
        return err;
    if (!o.data) { // cannot happen: every type writes at least a tag
        return kAsnErrBadSpec;
    }
    *data = o.data;
    *length = o.len;
    o.data = nullptr;
    return kAsnOk;
}

// ---- OID text ----

int AsnRtOidFromText(AsnRtWorld*, const char* text, AsnEncodedOid* oid) {
    // Parses dotted decimal arcs. Each arc is one or more digits with no leading zero, except 0
    // itself, and must fit 64 bits. Arcs are separated by single dots, and an empty or trailing
    // arc fails because a digit must follow each dot.
    if (!text || !oid)
        return kAsnErrBadArgument;
    std::vector<uint64_t> arcs;
    const char* p = text;
    try {
        for (;;) {
            if (*p < '0' || *p > '9')
                return kAsnErrBadOid;
            if (*p == '0' && p[1] >= '0' && p[1] <= '9')
                return kAsnErrBadOid; // leading zero
            uint64_t v = 0;
            while (*p >= '0' && *p <= '9') {
                uint64_t digit = static_cast<uint64_t>(*p++ - '0');
                // Checked before multiplying so v * 10 + digit cannot exceed UINT64_MAX.
                if (v > (UINT64_MAX - digit) / 10)
                    return kAsnErrBadOid;
                v = v * 10 + digit;
            }
            arcs.push_back(v);
            if (*p == 0)
                break;
            if (*p++ != '.')
                return kAsnErrBadOid;
        }
    } catch (...) {
        return kAsnErrNoMemory;
    }
    // At least two arcs; the first must be 0, 1 or 2, and the second at most 39 under 0 or 1. The
    // bound on arcs[1] keeps 2 * 40 + arcs[1] within 64 bits.
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39) ||
        arcs[1] > UINT64_MAX - 80)
        return kAsnErrBadOid;
    std::vector<uint8_t> buf;
    size_t len = 0;
    try {
        // The 64 KiB scratch buffer holds the longest encoding a 16-bit length allows; the length
        // check below stops before passing it.
        buf.resize(0x10000);
    } catch (...) {
        return kAsnErrNoMemory;
    }
    for (size_t i = 1; i < arcs.size(); ++i) {
        // The first two arcs share one subidentifier, 40 * first + second. Each is written
        // base-128, most significant digit first, with the continuation bit on all but the last;
        // ten digits hold any 64-bit value. Example: 1.2.840 gives 42, then 840 = 6 * 128 + 72,
        // octets 2A 86 48.
        uint64_t v = i == 1 ? arcs[0] * 40 + arcs[1] : arcs[i];
        uint8_t digits[10];
        int n = 0;
        do {
            digits[n++] = static_cast<uint8_t>(v & 0x7F);
            v >>= 7;
        } while (v);
        if (len + static_cast<size_t>(n) > 0xFFFF)
            return kAsnErrBadOid;
        while (n--)
            buf[len++] = static_cast<uint8_t>(digits[n] | (n ? 0x80 : 0));
    }
    // The octets in oid->value are a malloc block the caller owns.
    uint8_t* bytes = static_cast<uint8_t*>(malloc(len));
    if (!bytes)
        return kAsnErrNoMemory;
    memcpy(bytes, buf.data(), len);
    oid->length = static_cast<uint16_t>(len);
    oid->value = bytes;
    return kAsnOk;
}

// Turns encoded OID octets into dotted text in a malloc'd C string the caller owns. Each
// subidentifier is read base-128, and before each shift its top seven bits must be clear so the
// value stays within 64 bits.
int AsnRtOidToText(AsnRtWorld*, const uint8_t* bytes, size_t length, char** text) {
    if (!text || (!bytes && length))
        return kAsnErrBadArgument;
    if (length == 0 || (bytes[length - 1] & 0x80))
        return kAsnErrBadOid;
    std::string s;
    try {
        size_t i = 0;
        bool first = true;
        while (i < length) {
            uint64_t v = 0;
            for (;;) {
                if (v >> 57)
                    return kAsnErrBadOid; // arcs wider than 64 bits
                uint8_t b = bytes[i++];
                v = (v << 7) | (b & 0x7F);
                if (!(b & 0x80))
                    break;
            }
            // 48 characters fit two 20-digit numbers, a dot and the terminator.
            char part[48];
            if (first) {
                // The first subidentifier carries two arcs: below 40 the first arc is 0, below 80
                // it is 1, otherwise 2 with the rest as the second arc; e.g. 42 gives 1.2 and 88
                // gives 2.8.
                uint64_t top = v < 40 ? 0 : v < 80 ? 1 : 2;
                snprintf(part, sizeof(part), "%llu.%llu", static_cast<unsigned long long>(top),
                         static_cast<unsigned long long>(v - top * 40));
                first = false;
            } else {
                snprintf(part, sizeof(part), ".%llu", static_cast<unsigned long long>(v));
            }
            s += part;
        }
    } catch (...) {
        return kAsnErrNoMemory;
    }
    char* out = static_cast<char*>(malloc(s.size() + 1));
    if (!out)
        return kAsnErrNoMemory;
    memcpy(out, s.c_str(), s.size() + 1);
    *text = out;
    return kAsnOk;
}

// ---- Shared universal types ----

const AsnType kAsnBooleanType = AsnSimpleType("BOOLEAN", AsnKind::Boolean, sizeof(uint8_t));
// Ready-made descriptors for universal types, each sized for the value layout its kind reads and
// writes.
const AsnType kAsnInt32Type = AsnSimpleType("INTEGER", AsnKind::Int32, sizeof(int32_t));
const AsnType kAsnHugeIntType = AsnSimpleType("INTEGER", AsnKind::HugeInt, sizeof(AsnOctets));
const AsnType kAsnEnumeratedType =
    AsnSimpleType("ENUMERATED", AsnKind::Enumerated, sizeof(int32_t));
// Given size 1 because ValidType refuses a size of zero, though NULL stores nothing.
const AsnType kAsnNullType = AsnSimpleType("NULL", AsnKind::Null, 1);
const AsnType kAsnOidType = AsnSimpleType("OBJECT IDENTIFIER", AsnKind::Oid, sizeof(AsnEncodedOid));
const AsnType kAsnBitStringType = AsnSimpleType("BIT STRING", AsnKind::BitString, sizeof(AsnBits));
const AsnType kAsnOctetStringType =
    AsnSimpleType("OCTET STRING", AsnKind::OctetString, sizeof(AsnOctets));
const AsnType kAsnUtcTimeType = AsnSimpleType("UTCTime", AsnKind::UtcTime, sizeof(AsnTime));
const AsnType kAsnGeneralizedTimeType =
    AsnSimpleType("GeneralizedTime", AsnKind::GeneralizedTime, sizeof(AsnTime));
// The character string types share the CharString kind and differ only in the universal tag passed
// here, which ValidType requires for that kind.
const AsnType kAsnUtf8StringType =
    AsnSimpleType("UTF8String", AsnKind::CharString, sizeof(AsnOctets), kAsnTagUtf8String);
const AsnType kAsnPrintableStringType = AsnSimpleType("PrintableString", AsnKind::CharString,
                                                      sizeof(AsnOctets), kAsnTagPrintableString);
const AsnType kAsnTeletexStringType =
    AsnSimpleType("TeletexString", AsnKind::CharString, sizeof(AsnOctets), kAsnTagTeletexString);
const AsnType kAsnIa5StringType =
    AsnSimpleType("IA5String", AsnKind::CharString, sizeof(AsnOctets), kAsnTagIa5String);
const AsnType kAsnBmpStringType = AsnSimpleType("BMPString", AsnKind::BmpString, sizeof(AsnBmp));
const AsnType kAsnUniversalStringType =
    AsnSimpleType("UniversalString", AsnKind::UniversalString, sizeof(AsnUniversal));
const AsnType kAsnAnyType = AsnOpenTypeOf("ANY", 0);

// Number of values still registered in live, decoded and not yet freed; 0 for a null world.
size_t AsnRtLiveValues(const AsnRtWorld* world) {
    return world ? world->live.size() : 0;
}
