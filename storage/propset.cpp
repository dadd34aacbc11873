// Property-set streams: element names from FMTIDs, the "CONTENTS" layout and
// the operations that create, open, read, rewrite, enumerate, list and delete
// sets over the compound-file handle API.
#include "storage/propset.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "runtime/status.h"
#include "runtime/strings.h"
#include "storage/internal/cfengine.h"

namespace {

// The head and tail tags bracket each set and enumerator: ValidSet and ValidEnum require both to
// match, and FreeSet and CFPropEnumRelease zero them before freeing the block.
constexpr uint32_t kTagSetHead = 0x31535053u;  // "SPS1"
constexpr uint32_t kTagSetTail = 0x32535053u;  // "SPS2"
constexpr uint32_t kTagEnumHead = 0x31455053u; // "SPE1"
constexpr uint32_t kTagEnumTail = 0x32455053u; // "SPE2"

// Thirty-two characters, one for each 5-bit value. The letters take 0..25 and the digits 0..5 take
// 26..31, which CFPropSetFmtidFromName maps back.
const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz012345";
const WCHAR kContents[] = L"CONTENTS";

// The section begins after the 28-byte header and the single 20-byte section entry (16 bytes of
// FMTID plus a 4-byte offset): 28 + 20 = 48. Pair offsets are stored relative to this point.
constexpr uint32_t kSectionOffset = 48;
constexpr uint32_t kCodepageUtf16 = 1200;
constexpr uint32_t kLocaleEnUs = 1033;
constexpr uint32_t kIdCodepage = 1;
constexpr uint32_t kIdDictionary = 0;
constexpr uint32_t kIdLocale = 0x80000000u;
// IDs 0 (dictionary) and 1 (codepage) are reserved, and the locale ID lies above kLastUserId, so
// IsUserId rejects all three.
constexpr uint32_t kFirstUserId = 2;
constexpr uint32_t kLastUserId = 0x7FFFFFFFu;
// A VT_STREAM value is 4 bytes of type, 4 of name length, 18 of name (nine units with the
// terminator) and 2 of zero padding.
constexpr uint32_t kStreamValueSize = 28;
constexpr uint32_t kSideNameUnits = 9; // "prop%04u" and the terminator
// A side-stream name read from a value: at most the longest element name of
// either engine, in UTF-16 units with the terminator.
constexpr uint32_t kMaxSideNameBytes = 2 * (CF_LONG_MAX_NAME + 1);

// Every written header starts with these four bytes, and LoadTable refuses a non-empty stream that
// does not.
const uint8_t kByteOrder[4] = {0xFE, 0xFF, 0x00, 0x00};

bool IsUserId(uint32_t id) {
    return id >= kFirstUserId && id <= kLastUserId;
}

bool Supported(uint32_t vartype) {
    return vartype == VT_I2 || vartype == VT_UI4 || vartype == VT_BSTR || vartype == VT_BLOB ||
           vartype == VT_STREAM;
}

// Rounds up to a multiple of 4, so 5 becomes 8, 8 stays 8 and 0 stays 0. CheckDescriptors caps
// sizes at 0xFFFFFFF0 so the addition cannot wrap.
uint32_t Align4(uint32_t n) {
    return (n + 3u) & ~3u;
}

void Put16(uint8_t* p, uint16_t v) {
    CFSet16(p, v);
}
void Put32(uint8_t* p, uint32_t v) {
    CFSet32(p, v);
}

// The 16 bytes of a GUID in its stored order (Data1..Data3 little-endian).
void GuidToBytes(const GUID& g, uint8_t* out) {
    Put32(out, g.Data1);
    Put16(out + 4, g.Data2);
    Put16(out + 6, g.Data3);
    memcpy(out + 8, g.Data4, 8);
}

// The inverse of GuidToBytes: it reads the same 16-byte layout back.
void GuidFromBytes(const uint8_t* in, GUID* g) {
    g->Data1 = CFGet32(in);
    g->Data2 = CFGet16(in + 4);
    g->Data3 = CFGet16(in + 6);
    memcpy(g->Data4, in + 8, 8);
}

bool ValidSet(const CFPropSetHandle* set) {
    return set != nullptr && set->tagHead == kTagSetHead && set->tagTail == kTagSetTail;
}

// A set marked closing still passes ValidSet, so its open enumerators keep reading its table, but
// every set operation that checks LiveSet refuses it.
bool LiveSet(const CFPropSetHandle* set) {
    return ValidSet(set) && (set->flags & eCFPropSetClosing) == 0;
}

bool ValidEnum(const CFPropEnumHandle* e) {
    return e != nullptr && e->tagHead == kTagEnumHead && e->tagTail == kTagEnumTail;
}

// count must be the number of entries whose names were set or left null. Null names and a null
// table are both accepted.
void FreeTable(CFPropEntry* table, uint32_t count) {
    if (table == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        free(table[i].name);
    free(table);
}

// Releases the engine handles and frees the set. The storage goes first: with
// "CONTENTS" still open its release waits, and the stream's release ends it.
HRESULT FreeSet(CFPropSetHandle* set) {
    HRESULT result = S_OK;
    if (set->storage != nullptr) {
        HRESULT hr = CFReleaseStorage(set->storage);
        if (FAILED(hr))
            result = hr;
    }
    if (set->stream != nullptr) {
        HRESULT hr = CFReleaseStream(set->stream);
        if (FAILED(hr) && SUCCEEDED(result))
            result = hr;
    }
    FreeTable(set->table, set->count);
    set->tagHead = set->tagTail = 0;
    free(set);
    return result;
}

// Reads exactly n bytes at the current position: a short read is a malformed set.
HRESULT ReadExact(CFStreamHandle* stream, void* buffer, uint32_t n) {
    uint32_t got = 0;
    HRESULT hr = CFStreamRead(stream, buffer, n, &got);
    if (FAILED(hr))
        return hr;
    // A failure of the read itself comes back unchanged; only a length mismatch becomes
    // E_CF_CORRUPT.
    return got == n ? S_OK : E_CF_CORRUPT;
}

HRESULT SeekTo(CFStreamHandle* stream, uint64_t offset) {
    HRESULT hr = CFStreamSeek(stream, static_cast<int64_t>(offset), STREAM_SEEK_SET, nullptr);
    // Success codes other than S_OK are folded into S_OK, so callers can test the result against
    // S_OK.
    return FAILED(hr) ? hr : S_OK;
}

HRESULT ReadU32(CFStreamHandle* stream, uint32_t* value) {
    uint8_t b[4];
    HRESULT hr = ReadExact(stream, b, 4);
    if (SUCCEEDED(hr))
        *value = CFGet32(b);
    return hr;
}

HRESULT StreamSize(CFStreamHandle* stream, uint64_t* size) {
    CFElementStat stat;
    memset(&stat, 0, sizeof stat);
    HRESULT hr = CFStatStream(stream, &stat);
    if (SUCCEEDED(hr))
        *size = stat.size;
    // As with SeekTo, any success from the engine becomes plain S_OK.
    return FAILED(hr) ? hr : S_OK;
}

// Wide text from `units` UTF-16 units that may lack a terminator. A name that
// does not convert is malformed input, except when memory runs out.
HRESULT NameFromUtf16(const uint8_t* bytes, uint32_t units, WCHAR** name) {
    // The units are copied one by one into an aligned buffer with one extra unit for a terminator,
    // so the input bytes need not be aligned or terminated.
    uint16_t* copy = static_cast<uint16_t*>(malloc((static_cast<size_t>(units) + 1) * 2));
    if (copy == nullptr)
        return E_CF_OUT_OF_MEMORY;
    for (uint32_t i = 0; i < units; ++i)
        copy[i] = CFGet16(bytes + 2 * i);
    copy[units] = 0;
    WCHAR* wide = nullptr;
    HRESULT hr = Utf16ToWide(copy, &wide, nullptr);
    free(copy);
    // A failed conversion is reported as malformed data. Only an out-of-memory failure keeps its
    // meaning, as E_CF_OUT_OF_MEMORY.
    if (FAILED(hr))
        return hr == E_OUTOFMEMORY ? E_CF_OUT_OF_MEMORY : E_CF_CORRUPT;
    *name = wide;
    return S_OK;
}

// ---- Loading a set's table ----

HRESULT LoadDictionary(CFPropSetHandle* set, uint64_t offset, uint64_t streamSize) {
    // Reads the dictionary at offset. Each name goes to the first table entry with its ID that has
    // no name yet; names for IDs not in the table are read and dropped. LoadTable calls it after
    // the IDs are in place.
    CFStreamHandle* s = set->stream;
    if (offset > streamSize || streamSize - offset < 4)
        return E_CF_CORRUPT;
    HRESULT hr = SeekTo(s, offset);
    uint32_t entries = 0;
    if (SUCCEEDED(hr))
        hr = ReadU32(s, &entries);
    if (FAILED(hr))
        return hr;
    uint64_t left = streamSize - offset - 4;
    // Each entry needs at least its 8-byte head, so a count above left / 8 cannot fit. It is
    // rejected before any allocation.
    if (entries > left / 8)
        return E_CF_CORRUPT;
    for (uint32_t e = 0; e < entries; ++e) {
        uint8_t head[8];
        hr = ReadExact(s, head, 8);
        if (FAILED(hr))
            return hr;
        left -= 8;
        const uint32_t id = CFGet32(head);
        const uint32_t chars = CFGet32(head + 4);
        // The stored count includes the terminator, so zero is malformed, and the text must fit in
        // what is left.
        if (chars == 0 || chars > left / 2)
            return E_CF_CORRUPT;
        uint8_t* text = static_cast<uint8_t*>(malloc(2 * static_cast<size_t>(chars)));
        if (text == nullptr)
            return E_CF_OUT_OF_MEMORY;
        hr = ReadExact(s, text, 2 * chars);
        left -= 2 * static_cast<uint64_t>(chars);
        CFPropEntry* target = nullptr;
        for (uint32_t i = 0; SUCCEEDED(hr) && i < set->count && target == nullptr; ++i)
            if (set->table[i].id == id && set->table[i].name == nullptr)
                target = &set->table[i];
        if (SUCCEEDED(hr) && target != nullptr) {
            // chars - 1 drops the stored terminator; NameFromUtf16 adds its own.
            hr = NameFromUtf16(text, chars - 1, &target->name);
            if (SUCCEEDED(hr))
                target->nameLength = static_cast<uint32_t>(wcslen(target->name));
        }
        free(text);
        if (FAILED(hr))
            return hr;
        // Entries are padded to 4 bytes, so an odd count leaves 2 spare bytes. For example, 3
        // characters take 6 bytes plus 2 of padding, 8 in all.
        if (chars & 1) {
            if (left < 2)
                break; // the last entry's padding may be cut off at the end
            hr = CFStreamSeek(s, 2, STREAM_SEEK_CUR, nullptr);
            if (FAILED(hr))
                return hr;
            left -= 2;
        }
    }
    return S_OK;
}

// Reads the header and checks the single section's FMTID against the set's. It then builds the
// table from the section's ID/offset pairs, adds names from the dictionary and each value's type,
// and finally takes the CLSID from the header.
HRESULT LoadTable(CFPropSetHandle* set) {
    CFStreamHandle* s = set->stream;
    uint64_t streamSize = 0;
    HRESULT hr = StreamSize(s, &streamSize);
    if (FAILED(hr))
        return hr;
    uint8_t header[28];
    uint32_t got = 0;
    hr = SeekTo(s, 0);
    if (SUCCEEDED(hr))
        hr = CFStreamRead(s, header, sizeof header, &got);
    if (FAILED(hr))
        return hr;
    if (got == 0)
        return S_OK; // an empty stream is an empty set
    if (got != sizeof header || memcmp(header, kByteOrder, 4) != 0)
        return E_CF_CORRUPT;
    // Only streams with exactly one section are read, and any other count gets its own status.
    if (CFGet32(header + 24) != 1)
        return E_CF_SECTION_COUNT;
    uint8_t section[20];
    // The section entry follows the 28-byte header: 16 bytes of FMTID, then the 4-byte section
    // offset.
    hr = ReadExact(s, section, sizeof section);
    if (FAILED(hr))
        return hr;
    FMTID fmtid;
    GuidFromBytes(section, &fmtid);
    // A stream under this name whose FMTID differs from the requested one is treated as malformed.
    if (fmtid != set->fmtid)
        return E_CF_CORRUPT;
    const uint64_t sectionOffset = CFGet32(section + 16);
    if (sectionOffset > streamSize || streamSize - sectionOffset < 8)
        return E_CF_CORRUPT;
    uint32_t properties = 0;
    // The section begins with its 4-byte size, which is skipped; the property count follows it.
    hr = SeekTo(s, sectionOffset + 4);
    if (SUCCEEDED(hr))
        hr = ReadU32(s, &properties);
    if (FAILED(hr))
        return hr;
    // Each ID/offset pair takes 8 bytes after the 8-byte section head. With 100 bytes past the
    // section offset, (100 - 8) / 8 allows at most 11 pairs.
    if (properties > (streamSize - sectionOffset - 8) / 8)
        return E_CF_CORRUPT;
    // The spare byte keeps the allocation non-zero when the property count is zero.
    uint8_t* pairs = static_cast<uint8_t*>(malloc(8 * static_cast<size_t>(properties) + 1));
    if (pairs == nullptr)
        return E_CF_OUT_OF_MEMORY;
    CFMallocHolder pairsHolder(pairs);
    hr = ReadExact(s, pairs, 8 * properties);
    if (FAILED(hr))
        return hr;

    // Only user IDs get table entries, so they are counted first to size the array. The extra slot
    // keeps calloc from being asked for zero elements.
    uint32_t users = 0;
    for (uint32_t i = 0; i < properties; ++i)
        if (IsUserId(CFGet32(pairs + 8 * i)))
            ++users;
    set->table = static_cast<CFPropEntry*>(calloc(users + 1, sizeof(CFPropEntry)));
    if (set->table == nullptr)
        return E_CF_OUT_OF_MEMORY;
    bool haveDictionary = false;
    uint64_t dictionary = 0;
    for (uint32_t i = 0; i < properties; ++i) {
        const uint32_t id = CFGet32(pairs + 8 * i);
        // Pair offsets are relative to the section start and are turned into stream offsets here.
        const uint64_t offset = sectionOffset + CFGet32(pairs + 8 * i + 4);
        if (id == kIdDictionary) {
            // A second dictionary pair makes the set malformed.
            if (haveDictionary)
                return E_CF_CORRUPT;
            haveDictionary = true;
            dictionary = offset;
        } else if (IsUserId(id)) {
            // The value's type must be there to read.
            if (offset > streamSize || streamSize - offset < 4)
                return E_CF_CORRUPT;
            CFPropEntry& entry = set->table[set->count++];
            entry.id = id;
            entry.offset = static_cast<uint32_t>(offset);
        }
    }
    // The dictionary is read only after the table holds the IDs, because names are matched to
    // entries by ID.
    if (haveDictionary) {
        hr = LoadDictionary(set, dictionary, streamSize);
        if (FAILED(hr))
            return hr;
    }
    // Each entry's type comes from the first 4 bytes at its offset, which the loop above checked
    // to lie inside the stream.
    for (uint32_t i = 0; i < set->count; ++i) {
        hr = SeekTo(s, set->table[i].offset);
        if (SUCCEEDED(hr))
            hr = ReadU32(s, &set->table[i].vartype);
        if (FAILED(hr))
            return hr;
    }
    // The CLSID is stored at header bytes 8..23.
    GuidFromBytes(header + 8, &set->clsid);
    return S_OK;
}

// These checks are shared by create and open. A null parent is a handle error, any other null
// pointer is an argument error, and a name longer than CF_PROPSET_MAX_NAME is refused.
HRESULT CheckNameArguments(CFStorageHandle* parent, const FMTID* fmtid, const WCHAR* name,
                           const void* out) {
    if (parent == nullptr)
        return E_CF_INVALID_HANDLE;
    if (fmtid == nullptr || name == nullptr || out == nullptr)
        return E_CF_INVALID_ARGUMENT;
    if (wcslen(name) > CF_PROPSET_MAX_NAME)
        return E_CF_NAME_TOO_LONG;
    return S_OK;
}

// The set is zero-filled, so the table, count, engine handles and enumerator list all start empty.
// A null clsid leaves the class zero until LoadTable reads it from the stream.
CFPropSetHandle* NewSet(const FMTID* fmtid, const CLSID* clsid, uint32_t flags) {
    CFPropSetHandle* set = static_cast<CFPropSetHandle*>(calloc(1, sizeof(CFPropSetHandle)));
    if (set == nullptr)
        return nullptr;
    set->tagHead = kTagSetHead;
    set->tagTail = kTagSetTail;
    set->flags = flags;
    set->fmtid = *fmtid;
    if (clsid != nullptr)
        set->clsid = *clsid;
    return set;
}

// ---- Reading one value ----

const CFPropEntry* FindEntry(const CFPropSetHandle* set, const CFPropDesc* desc) {
    // A descriptor with a name selects by name and its ID is ignored; otherwise the ID must match.
    // The first match wins.
    for (uint32_t i = 0; i < set->count; ++i) {
        const CFPropEntry& e = set->table[i];
        if (desc->name != nullptr ? (e.name != nullptr && wcscmp(e.name, desc->name) == 0)
                                  : e.id == desc->id)
            return &e;
    }
    return nullptr;
}

// The side stream named in a VT_STREAM value, positioned after its type.
HRESULT ReadSideName(CFStreamHandle* s, uint64_t valueEnd, WCHAR** name) {
    // The name's length comes first, in bytes. It must be even and at least one unit, and no
    // larger than either the local buffer or valueEnd, the bytes left after the length field.
    uint32_t length = 0;
    HRESULT hr = ReadU32(s, &length);
    if (FAILED(hr))
        return hr;
    if (length < 2 || (length & 1) || length > kMaxSideNameBytes || length > valueEnd)
        return E_CF_CORRUPT;
    uint8_t bytes[kMaxSideNameBytes];
    hr = ReadExact(s, bytes, length);
    if (FAILED(hr))
        return hr;
    hr = NameFromUtf16(bytes, length / 2, name);
    // A name that converts to empty text is malformed. It is freed here so the caller receives no
    // name.
    if (SUCCEEDED(hr) && (*name)[0] == 0) {
        free(*name);
        *name = nullptr;
        hr = E_CF_CORRUPT;
    }
    return hr;
}

// The value's size follows from its type. It is fixed for VT_I2 and VT_UI4, stored after the type
// for VT_BSTR and VT_BLOB, and taken from the side stream for VT_STREAM. With null data only that
// size is returned; otherwise desc->size must be at least that size.
HRESULT ReadValue(CFPropSetHandle* set, const CFPropEntry& entry, CFPropDesc* desc) {
    CFStreamHandle* s = set->stream;
    uint64_t streamSize = 0;
    HRESULT hr = StreamSize(s, &streamSize);
    if (SUCCEEDED(hr))
        hr = SeekTo(s, static_cast<uint64_t>(entry.offset) + 4);
    if (FAILED(hr))
        return hr;
    // Bytes of the stream after the value's type.
    const uint64_t after = streamSize > entry.offset + 4ull ? streamSize - entry.offset - 4 : 0;
    uint32_t size = 0;
    WCHAR* sideName = nullptr;
    switch (entry.vartype) {
    case VT_I2:
        size = 2;
        break;
    case VT_UI4:
        size = 4;
        break;
    case VT_BLOB:
    case VT_BSTR:
        hr = ReadU32(s, &size);
        if (FAILED(hr))
            return hr;
        // A counted string is stored with its 4-byte terminator; anything
        // shorter, or longer than the stream, is malformed.
        if ((entry.vartype == VT_BSTR && size < 4) || size > after - 4)
            return E_CF_CORRUPT;
        break;
    case VT_STREAM: {
        // The side name must fit after the value's 4-byte length field, so the bound passed is
        // after - 4, or 0 when fewer bytes remain.
        hr = ReadSideName(s, after >= 4 ? after - 4 : 0, &sideName);
        if (FAILED(hr))
            return hr;
        CFElementStat stat;
        memset(&stat, 0, sizeof stat);
        hr = CFStatElement(set->storage, sideName, &stat);
        // The named element must be a stream whose size fits in the 32-bit desc->size.
        if (SUCCEEDED(hr) && (stat.type != eCFTypeStream || stat.size > 0xFFFFFFFFull))
            hr = E_CF_CORRUPT;
        if (FAILED(hr)) {
            free(sideName);
            return hr;
        }
        size = static_cast<uint32_t>(stat.size);
        break;
    }
    default:
        return S_FALSE;
    }
    // A null buffer is a size query: a VT_UI4, for example, reports 4 and reads nothing.
    if (desc->data == nullptr) {
        free(sideName);
        desc->size = size;
        return S_OK;
    }
    if (desc->size < size) {
        free(sideName);
        return E_CF_BUFFER_TOO_SMALL;
    }
    if (entry.vartype == VT_STREAM) {
        CFStreamHandle* side = nullptr;
        // The side stream is opened with the set's own flags minus the closing mark. It is
        // released right after the read, so no handle on it stays open.
        hr = CFOpenStream(set->storage, sideName, set->flags & ~eCFPropSetClosing, &side);
        free(sideName);
        if (FAILED(hr))
            return hr;
        // ReadExact turns a side stream that is shorter than its stat size into E_CF_CORRUPT.
        hr = ReadExact(side, desc->data, size);
        HRESULT released = CFReleaseStream(side);
        if (SUCCEEDED(hr) && FAILED(released))
            hr = released;
    } else {
        hr = ReadExact(s, desc->data, size);
        // For a VT_BSTR the last byte read is forced to zero, so the returned text always ends in
        // a terminator.
        if (SUCCEEDED(hr) && entry.vartype == VT_BSTR)
            static_cast<uint8_t*>(desc->data)[size - 1] = 0;
    }
    if (FAILED(hr))
        return hr;
    desc->size = size;
    return S_OK;
}

// ---- Writing a set ----

// The stored size of a value (type included).
uint32_t ValueSize(const CFPropDesc& d) {
    switch (d.vartype) {
    case VT_I2:
    case VT_UI4:
        return 8;
    case VT_STREAM:
        return kStreamValueSize;
    default:
        return 8 + Align4(d.size);
    }
}

// Checks every descriptor before anything is written. Only the five supported types pass, data
// must be present where needed, sizes must be large enough for the type, and IDs must read back as
// user properties.
HRESULT CheckDescriptors(const CFPropSetHandle* set, uint32_t count, const CFPropDesc* descs,
                         uint32_t firstNamedId) {
    uint32_t named = 0;
    uint32_t streams = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const CFPropDesc& d = descs[i];
        if (!Supported(d.vartype))
            return E_CF_INVALID_ARGUMENT;
        // VT_BLOB and VT_STREAM values of size zero may have null data. The other three types
        // always need data.
        const bool needsData =
            d.vartype == VT_I2 || d.vartype == VT_UI4 || d.vartype == VT_BSTR || d.size > 0;
        if (needsData && d.data == nullptr)
            return E_CF_INVALID_ARGUMENT;
        if ((d.vartype == VT_I2 && d.size < 2) || (d.vartype == VT_UI4 && d.size < 4) ||
            (d.vartype == VT_BSTR && d.size < 4) || d.size > 0xFFFFFFF0u)
            return E_CF_INVALID_ARGUMENT;
        // Named descriptors are only counted here, since their IDs come later from firstNamedId.
        // The range check below keeps firstNamedId + named - 1 within kLastUserId, so 0x7FFFFFFE
        // allows two names and not three.
        if (d.name != nullptr)
            ++named;
        else if (!IsUserId(d.id))
            return E_CF_INVALID_ARGUMENT; // would read back as no property, or break the set
        if (d.vartype == VT_STREAM)
            ++streams;
    }
    // Named properties take firstNamedId.. and side streams the numbers after
    // them; both must stay in range ("prop%04u" has room for four digits).
    if (named > 0 && (!IsUserId(firstNamedId) || named - 1 > kLastUserId - firstNamedId))
        return E_CF_INVALID_ARGUMENT;
    // Side streams take the numbers from firstNamedId + named onward, and the last one must be at
    // most 9999. For example, firstNamedId 2 with three names and two streams uses prop0005 and
    // prop0006.
    if (streams > 0) {
        if (set->storage == nullptr)
            return E_CF_INVALID_HANDLE; // a simple set has nowhere to keep side streams
        const uint64_t lastSide = static_cast<uint64_t>(firstNamedId) + named + streams - 1;
        if (lastSide > 9999)
            return E_CF_INVALID_ARGUMENT;
    }
    return S_OK;
}

// Four zero-padded digits, so 5 gives prop0005. CheckDescriptors keeps the numbers at or below
// 9999 so the name fits its nine units.
void SideStreamName(uint32_t number, WCHAR name[kSideNameUnits + 1]) {
    swprintf(name, kSideNameUnits + 1, L"prop%04u", number);
}

// Writes (or replaces) one side stream with the descriptor's bytes.
HRESULT WriteSideStream(CFStorageHandle* storage, const WCHAR* name, const CFPropDesc& d) {
    // The stream is opened with creation so an existing one of the same name is reused. It is then
    // truncated so a longer previous value leaves no bytes behind.
    CFStreamHandle* side = nullptr;
    HRESULT hr = CFOpenStream(storage, name, eCFHandleCreate, &side);
    if (FAILED(hr))
        return hr;
    hr = CFStreamSetSize(side, 0);
    if (SUCCEEDED(hr) && d.size > 0)
        hr = CFStreamWrite(side, d.data, d.size, nullptr);
    HRESULT released = CFReleaseStream(side);
    if (SUCCEEDED(hr) && FAILED(released))
        hr = released;
    return FAILED(hr) ? hr : S_OK;
}

HRESULT WriteAll(CFStreamHandle* s, const void* data, uint32_t size) {
    // A zero-size write is skipped. A write that stores fewer bytes than asked becomes
    // E_CF_WRITE_FAULT.
    if (size == 0)
        return S_OK;
    uint32_t written = 0;
    HRESULT hr = CFStreamWrite(s, data, size, &written);
    if (FAILED(hr))
        return hr;
    return written == size ? S_OK : E_CF_WRITE_FAULT;
}

// The new table, with named properties numbered from firstNamedId.
HRESULT BuildTable(uint32_t count, const CFPropDesc* descs, uint32_t firstNamedId,
                   CFPropEntry** table) {
    // Named descriptors get consecutive IDs in array order, starting at firstNamedId, plus a copy
    // of their name; unnamed ones keep their own ID. For example, firstNamedId 10 with (named, id
    // 5, named) gives IDs 10, 5, 11. On failure the partial table is freed.
    CFPropEntry* t = static_cast<CFPropEntry*>(calloc(count + 1, sizeof(CFPropEntry)));
    if (t == nullptr)
        return E_CF_OUT_OF_MEMORY;
    uint32_t nextNamed = firstNamedId;
    for (uint32_t i = 0; i < count; ++i) {
        t[i].vartype = descs[i].vartype;
        if (descs[i].name == nullptr) {
            t[i].id = descs[i].id;
            continue;
        }
        t[i].id = nextNamed++;
        if (FAILED(WideStrDup(descs[i].name, &t[i].name))) {
            FreeTable(t, count);
            return E_CF_OUT_OF_MEMORY;
        }
        t[i].nameLength = static_cast<uint32_t>(wcslen(t[i].name));
    }
    *table = t;
    return S_OK;
}

// Lays out the header block (everything before the values) and the values'
// offsets. *header is a malloc block of *headerSize bytes.
HRESULT BuildHeader(const CFPropSetHandle* set, uint32_t count, const CFPropDesc* descs,
                    CFPropEntry* table, uint8_t** header, uint32_t* headerSize) {
    // The dictionary's names in UTF-16.
    uint16_t** names = static_cast<uint16_t**>(calloc(count + 1, sizeof(uint16_t*)));
    size_t* units = static_cast<size_t*>(calloc(count + 1, sizeof(size_t)));
    CFMallocHolder namesHolder(names), unitsHolder(units);
    if (names == nullptr || units == nullptr)
        return E_CF_OUT_OF_MEMORY;
    // NamesFree frees each converted name on every return path, and the two arrays themselves are
    // freed by the holders.
    struct NamesFree {
        uint16_t** names;
        uint32_t count;
        ~NamesFree() {
            for (uint32_t i = 0; i < count; ++i)
                free(names[i]);
        }
    } namesFree{names, count};

    uint64_t dictionarySize = 4;
    uint32_t named = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (table[i].name == nullptr)
            continue;
        HRESULT hr = WideToUtf16(table[i].name, &names[i], &units[i]);
        if (FAILED(hr))
            return hr == E_OUTOFMEMORY ? E_CF_OUT_OF_MEMORY : E_CF_INVALID_ARGUMENT;
        // Each dictionary entry is 8 bytes of ID and count plus the name and its terminator,
        // padded to 4. A two-unit name therefore takes 8 + ((6 + 3) & ~3) = 16.
        dictionarySize += 8 + ((2 * (units[i] + 1) + 3) & ~static_cast<size_t>(3));
        ++named;
    }
    const uint64_t d = count;
    // For one named property of two units, the dictionary is 4 + 16 = 20 bytes and values start at
    // 8 + 104 + 20 = 132, which is section-relative 84. The codepage, locale and dictionary are
    // written at 8*count + 88, + 96 and + 104.
    const uint64_t valuesStart = 8 * d + 104 + dictionarySize;
    uint64_t end = valuesStart;
    for (uint32_t i = 0; i < count; ++i) {
        // Each offset is checked before its 32-bit cast, and the end is checked once more after
        // the last value.
        if (end > 0xFFFFFFFFull)
            return E_CF_INVALID_ARGUMENT;
        table[i].offset = static_cast<uint32_t>(end);
        end += ValueSize(descs[i]);
    }
    if (end > 0xFFFFFFFFull)
        return E_CF_INVALID_ARGUMENT; // offsets are 32-bit

    uint8_t* h = static_cast<uint8_t*>(calloc(1, static_cast<size_t>(valuesStart)));
    if (h == nullptr)
        return E_CF_OUT_OF_MEMORY;
    memcpy(h, kByteOrder, 4);
    Put32(h + 4, 0x00020005u);
    GuidToBytes(set->clsid, h + 8);
    Put32(h + 24, 1);
    GuidToBytes(set->fmtid, h + 28);
    Put32(h + 44, kSectionOffset);
    // The section size runs from the section start to the end of the last value.
    Put32(h + 48, static_cast<uint32_t>(end - kSectionOffset));
    // The pair count includes the codepage, locale and dictionary pairs that precede the user
    // pairs.
    Put32(h + 52, count + 3);
    const uint32_t rel = static_cast<uint32_t>(8 * d);
    Put32(h + 56, kIdCodepage);
    // The fixed pairs' offsets are section-relative: rel + 40 is absolute 8*count + 88, where the
    // codepage value is written below.
    Put32(h + 60, rel + 40);
    Put32(h + 64, kIdLocale);
    Put32(h + 68, rel + 48);
    Put32(h + 72, kIdDictionary);
    Put32(h + 76, rel + 56);
    for (uint32_t i = 0; i < count; ++i) {
        Put32(h + 80 + 8 * i, table[i].id);
        Put32(h + 84 + 8 * i, table[i].offset - kSectionOffset);
    }
    // The codepage and locale values take 8 bytes each, type then value; the zeroed buffer pads
    // the 2-byte codepage.
    uint8_t* p = h + 8 * d + 88;
    Put32(p, VT_I2);
    Put16(p + 4, kCodepageUtf16);
    Put32(p + 8, VT_UI4);
    Put32(p + 12, kLocaleEnUs);
    p += 16;
    Put32(p, named);
    p += 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (table[i].name == nullptr)
            continue;
        Put32(p, table[i].id);
        // The stored count includes the terminator, which the zeroed buffer supplies after the
        // copied units.
        Put32(p + 4, static_cast<uint32_t>(units[i] + 1));
        for (size_t u = 0; u < units[i]; ++u)
            Put16(p + 8 + 2 * u, names[i][u]);
        p += 8 + ((2 * (units[i] + 1) + 3) & ~static_cast<size_t>(3));
    }
    *header = h;
    *headerSize = static_cast<uint32_t>(valuesStart);
    return S_OK;
}

// Writes the values in descriptor order, right after the header, so they land at the offsets
// BuildHeader assigned. VT_STREAM values store the side stream's name, numbered from firstSide in
// the same order CFPropSetWrite used to create the streams.
HRESULT WriteValues(CFStreamHandle* s, uint32_t count, const CFPropDesc* descs,
                    uint32_t firstSide) {
    static const uint8_t kZeros[4] = {0, 0, 0, 0};
    uint32_t side = firstSide;
    for (uint32_t i = 0; i < count; ++i) {
        const CFPropDesc& d = descs[i];
        uint8_t head[kStreamValueSize];
        memset(head, 0, sizeof head);
        Put32(head, d.vartype);
        HRESULT hr;
        switch (d.vartype) {
        case VT_I2:
            memcpy(head + 4, d.data, 2);
            hr = WriteAll(s, head, 8);
            break;
        case VT_UI4:
            memcpy(head + 4, d.data, 4);
            hr = WriteAll(s, head, 8);
            break;
        case VT_STREAM: {
            WCHAR name[kSideNameUnits + 1];
            SideStreamName(side++, name);
            // The length is 18 bytes, nine units including the terminator. The zeroed head
            // supplies both the terminator and the 2 padding bytes.
            Put32(head + 4, 2 * kSideNameUnits);
            for (uint32_t u = 0; u < kSideNameUnits; ++u)
                Put16(head + 8 + 2 * u, static_cast<uint16_t>(name[u]));
            hr = WriteAll(s, head, kStreamValueSize);
            break;
        }
        default:
            Put32(head + 4, d.size);
            hr = WriteAll(s, head, 8);
            if (SUCCEEDED(hr))
                hr = WriteAll(s, d.data, d.size);
            if (SUCCEEDED(hr))
                hr = WriteAll(s, kZeros, Align4(d.size) - d.size);
            break;
        }
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// The name is a fresh malloc copy that the caller frees. Unnamed entries give a null name.
HRESULT FillStat(const CFPropEntry& entry, CFPropStat* stat) {
    WCHAR* name = nullptr;
    if (entry.name != nullptr && FAILED(WideStrDup(entry.name, &name)))
        return E_CF_OUT_OF_MEMORY;
    stat->name = name;
    stat->id = entry.id;
    stat->vartype = entry.vartype;
    return S_OK;
}

// Removes the enumerator from its set's doubly linked list, moving the set's head or tail when the
// enumerator was at an end.
void UnlinkEnum(CFPropEnumHandle* e) {
    CFPropSetHandle* set = e->set;
    if (e->prev != nullptr)
        e->prev->next = e->next;
    else
        set->enumHead = e->next;
    if (e->next != nullptr)
        e->next->prev = e->prev;
    else
        set->enumTail = e->prev;
    e->prev = e->next = nullptr;
}

} // namespace

// ---- Names ----

WCHAR CFPropSetAlphabetChar(uint32_t index) {
    // Masking with 31 keeps any index inside the 32-character alphabet.
    return static_cast<WCHAR>(kAlphabet[index & 31]);
}

// Base 32 over the FMTID's 128 bits, from bit 0 of byte 0 upward, five bits a
// character (the last one holds only 3). A character that starts on a byte
// boundary (bits 0, 40, 80, 120) is written in upper case when it is a letter.
void CFPropSetNameFromFmtid(const FMTID* fmtid, WCHAR name[CF_PROPSET_NAME_LENGTH + 1]) {
    // Byte 16 is zero, so a window that reaches past the 16 GUID bytes reads zero bits.
    uint8_t bytes[17];
    GuidToBytes(*fmtid, bytes);
    bytes[16] = 0;
    // Every name starts with the character 5, which CFPropSetFmtidFromName and CFPropSetList both
    // require.
    name[0] = 5;
    for (uint32_t i = 0; i < CF_PROPSET_NAME_LENGTH - 1; ++i) {
        const uint32_t bit = 5 * i;
        // Each character reads a 16-bit window from the byte holding its first bit and the next
        // byte, then shifts. Character 1 starts at bit 5, so it takes bits 5..7 of byte 0 and bits
        // 0..1 of byte 1.
        const uint32_t window = bytes[bit / 8] | (static_cast<uint32_t>(bytes[bit / 8 + 1]) << 8);
        WCHAR c = CFPropSetAlphabetChar(window >> (bit % 8));
        if (bit % 8 == 0 && c >= L'a' && c <= L'z')
            c = static_cast<WCHAR>(c - L'a' + L'A');
        name[1 + i] = c;
    }
    name[CF_PROPSET_NAME_LENGTH] = 0;
}

void CFPropSetFmtidFromName(uint32_t nameLength, const WCHAR* name, FMTID* fmtid) {
    uint8_t bytes[17];
    memset(bytes, 0, sizeof bytes);
    // A name of any other length, or one without the leading 5, leaves every byte zero.
    if (name != nullptr && nameLength == CF_PROPSET_NAME_LENGTH && name[0] == 5) {
        for (uint32_t i = 0; i < CF_PROPSET_NAME_LENGTH - 1; ++i) {
            const WCHAR c = name[1 + i];
            uint32_t v;
            // Case is ignored, so 'A' and 'a' both give 0, and '0'..'5' give 26..31. Any other
            // character stops decoding and leaves the remaining bits zero.
            if (c >= L'a' && c <= L'z')
                v = static_cast<uint32_t>(c - L'a');
            else if (c >= L'A' && c <= L'Z')
                v = static_cast<uint32_t>(c - L'A');
            else if (c >= L'0' && c <= L'5')
                v = static_cast<uint32_t>(c - L'0') + 26;
            else
                break;
            const uint32_t bit = 5 * i;
            const uint32_t shifted = v << (bit % 8);
            bytes[bit / 8] |= static_cast<uint8_t>(shifted);
            // Bits that spill past byte 15 land in bytes[16], which GuidFromBytes never reads.
            bytes[bit / 8 + 1] |= static_cast<uint8_t>(shifted >> 8);
        }
    }
    GuidFromBytes(bytes, fmtid);
}

// ---- Sets ----

HRESULT CFPropSetCreate(CFStorageHandle* parent, const FMTID* fmtid, const WCHAR* name,
                        const CLSID* clsid, uint32_t flags, CFPropSetHandle** set) {
    HRESULT hr = CheckNameArguments(parent, fmtid, name, set);
    if (FAILED(hr))
        return hr;
    CFPropSetHandle* s = NewSet(fmtid, clsid, flags);
    if (s == nullptr)
        return E_CF_OUT_OF_MEMORY;
    // A non-simple set is a storage carrying the set's class, with a "CONTENTS" stream inside; a
    // simple set is one stream in the parent. On failure FreeSet releases whatever handles were
    // made, and the table stays empty until the first write.
    if (flags & eCFPropSetNonSimple) {
        hr = CFCreateStorage(parent, name, flags, &s->storage);
        if (SUCCEEDED(hr))
            hr = CFSetClass(s->storage, &s->clsid, 0);
        if (SUCCEEDED(hr))
            hr = CFCreateStream(s->storage, kContents, flags, &s->stream);
    } else {
        hr = CFCreateStream(parent, name, flags, &s->stream);
    }
    if (FAILED(hr)) {
        FreeSet(s);
        return hr;
    }
    *set = s;
    return S_OK;
}

HRESULT CFPropSetOpen(CFStorageHandle* parent, const FMTID* fmtid, const WCHAR* name,
                      uint32_t flags, CFPropSetHandle** set) {
    HRESULT hr = CheckNameArguments(parent, fmtid, name, set);
    if (FAILED(hr))
        return hr;
    CFElementStat stat;
    memset(&stat, 0, sizeof stat);
    // The element's type, not the flags, decides whether the set is opened as a storage holding
    // "CONTENTS" or as a plain stream.
    hr = CFStatElement(parent, name, &stat);
    if (FAILED(hr))
        return hr;
    if (stat.type != eCFTypeStorage && stat.type != eCFTypeStream)
        return E_FAIL;
    // The class stays zero here and is filled from the stream's header by LoadTable.
    CFPropSetHandle* s = NewSet(fmtid, nullptr, 0);
    if (s == nullptr)
        return E_CF_OUT_OF_MEMORY;
    if (stat.type == eCFTypeStorage) {
        hr = CFOpenStorage(parent, name, flags, &s->storage);
        if (SUCCEEDED(hr))
            hr = CFOpenStream(s->storage, kContents, flags, &s->stream);
    } else {
        hr = CFOpenStream(parent, name, flags, &s->stream);
    }
    if (SUCCEEDED(hr))
        hr = LoadTable(s);
    if (FAILED(hr)) {
        FreeSet(s);
        return hr;
    }
    *set = s;
    return S_OK;
}

HRESULT CFPropSetDelete(CFStorageHandle* parent, const FMTID* fmtid, const WCHAR* name) {
    if (parent == nullptr)
        return E_CF_INVALID_HANDLE;
    if (fmtid == nullptr || name == nullptr)
        return E_CF_INVALID_ARGUMENT;
    // The lookup runs first, so a missing name returns the lookup's failure before any destroy is
    // tried.
    HRESULT hr = CFStatElement(parent, name, nullptr);
    if (FAILED(hr))
        return hr;
    hr = CFDestroyElement(parent, name);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CFPropSetClose(CFPropSetHandle* set) {
    if (!LiveSet(set))
        return E_CF_INVALID_HANDLE;
    // With enumerators open, the set is only marked closing and S_OK is returned. The last
    // CFPropEnumRelease then frees it.
    if (set->enumHead != nullptr) {
        set->flags |= eCFPropSetClosing;
        return S_OK;
    }
    return FreeSet(set);
}

HRESULT CFPropSetRead(CFPropSetHandle* set, CFPropDesc* desc) {
    if (desc == nullptr)
        return E_CF_INVALID_ARGUMENT;
    // vartype is cleared before any check, so invalid, missing and failed reads report 0. An
    // unsupported stored type returns S_FALSE with vartype still holding that type.
    desc->vartype = 0;
    if (!LiveSet(set))
        return E_CF_INVALID_HANDLE;
    const CFPropEntry* entry = FindEntry(set, desc);
    if (entry == nullptr)
        return S_FALSE;
    desc->vartype = entry->vartype;
    if (!Supported(entry->vartype))
        return S_FALSE;
    HRESULT hr = ReadValue(set, *entry, desc);
    if (hr != S_OK)
        desc->vartype = 0;
    return hr;
}

HRESULT CFPropSetWrite(CFPropSetHandle* set, uint32_t count, const CFPropDesc* descs,
                       uint32_t firstNamedId) {
    if (!LiveSet(set))
        return E_CF_INVALID_HANDLE;
    if (count > 0 && descs == nullptr)
        return E_CF_INVALID_ARGUMENT;
    // This keeps 8 * count + 104 within 32 bits; the largest count allowed is 536870898.
    if (count > (0xFFFFFFFFu - 104) / 8)
        return E_CF_INVALID_ARGUMENT;
    if (set->stream->flags & eCFHandleReadOnly)
        return E_CF_ACCESS_DENIED; // before a side stream could be touched
    HRESULT hr = CheckDescriptors(set, count, descs, firstNamedId);
    if (FAILED(hr))
        return hr;
    CFPropEntry* table = nullptr;
    hr = BuildTable(count, descs, firstNamedId, &table);
    if (FAILED(hr))
        return hr;
    uint8_t* header = nullptr;
    uint32_t headerSize = 0;
    hr = BuildHeader(set, count, descs, table, &header, &headerSize);
    if (FAILED(hr)) {
        FreeTable(table, count);
        return hr;
    }
    CFMallocHolder headerHolder(header);

    // Side streams first: a failure there leaves "CONTENTS" as it was.
    uint32_t named = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (descs[i].name != nullptr)
            ++named;
    // Side stream numbers follow the named IDs, the same numbering WriteValues uses from
    // firstSide.
    const uint32_t firstSide = firstNamedId + named;
    uint32_t side = firstSide;
    for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
        if (descs[i].vartype != VT_STREAM)
            continue;
        WCHAR name[kSideNameUnits + 1];
        SideStreamName(side++, name);
        hr = WriteSideStream(set->storage, name, descs[i]);
    }
    // The new length ends at the last value, its offset plus its stored size, or at the header
    // when there are no values. Setting it before writing drops any bytes of a longer previous
    // set.
    const uint64_t total =
        count > 0 ? static_cast<uint64_t>(table[count - 1].offset) + ValueSize(descs[count - 1])
                  : headerSize;
    if (SUCCEEDED(hr))
        hr = CFStreamSetSize(set->stream, total);
    if (SUCCEEDED(hr))
        hr = SeekTo(set->stream, 0);
    if (SUCCEEDED(hr))
        hr = WriteAll(set->stream, header, headerSize);
    if (SUCCEEDED(hr))
        hr = WriteValues(set->stream, count, descs, firstSide);
    if (FAILED(hr)) {
        FreeTable(table, count);
        return hr;
    }
    // The new table replaces the old one only after every write has succeeded. On failure the
    // handle keeps its old table.
    FreeTable(set->table, set->count);
    set->table = table;
    set->count = count;
    return S_OK;
}

// ---- Enumeration ----

HRESULT CFPropEnumStart(CFPropSetHandle* set, CFPropStat* first, CFPropEnumHandle** enumerator) {
    if (!LiveSet(set))
        return E_CF_INVALID_HANDLE;
    if (first == nullptr || enumerator == nullptr)
        return E_CF_INVALID_ARGUMENT;
    // A set with no properties starts no enumerator.
    if (set->count == 0)
        return E_CF_NO_MORE_ELEMENTS;
    CFPropEnumHandle* e = static_cast<CFPropEnumHandle*>(calloc(1, sizeof(CFPropEnumHandle)));
    if (e == nullptr)
        return E_CF_OUT_OF_MEMORY;
    HRESULT hr = FillStat(set->table[0], first);
    if (FAILED(hr)) {
        free(e);
        return hr;
    }
    e->tagHead = kTagEnumHead;
    e->tagTail = kTagEnumTail;
    e->set = set;
    // The start call itself returns the first entry, so Next begins at index 1.
    e->index = 1;
    // New enumerators go at the tail of the set's list. CFPropSetClose tests the list's head to
    // decide whether to defer the free.
    e->prev = set->enumTail;
    if (set->enumTail != nullptr)
        set->enumTail->next = e;
    else
        set->enumHead = e;
    set->enumTail = e;
    *enumerator = e;
    return S_OK;
}

HRESULT CFPropEnumNext(CFPropEnumHandle* enumerator, CFPropStat* stat) {
    if (!ValidEnum(enumerator))
        return E_CF_INVALID_HANDLE;
    if (stat == nullptr)
        return E_CF_INVALID_ARGUMENT;
    CFPropSetHandle* set = enumerator->set;
    // The index is compared with the set's current count on every call, so a write that replaces
    // the table changes what Next returns afterwards.
    if (enumerator->index >= set->count)
        return E_CF_NO_MORE_ELEMENTS;
    HRESULT hr = FillStat(set->table[enumerator->index], stat);
    if (SUCCEEDED(hr))
        ++enumerator->index;
    return hr;
}

HRESULT CFPropEnumRelease(CFPropEnumHandle* enumerator) {
    if (!ValidEnum(enumerator))
        return E_CF_INVALID_HANDLE;
    CFPropSetHandle* set = enumerator->set;
    UnlinkEnum(enumerator);
    enumerator->tagHead = enumerator->tagTail = 0;
    free(enumerator);
    // The set is freed here when it was closed while enumerators were open and this was the last
    // of them.
    if ((set->flags & eCFPropSetClosing) && set->enumHead == nullptr)
        FreeSet(set);
    return S_OK;
}

// ---- Listing ----

HRESULT CFPropSetList(CFStorageHandle* parent, uint32_t* count, WCHAR*** names, FMTID** fmtids) {
    if (parent == nullptr)
        return E_CF_INVALID_HANDLE;
    if (count == nullptr)
        return E_CF_INVALID_ARGUMENT;
    uint32_t found = 0;
    uint32_t capacity = 0;
    WCHAR** nameList = nullptr;
    FMTID* idList = nullptr;
    auto freeAll = [&]() {
        for (uint32_t i = 0; i < found; ++i)
            free(nameList[i]);
        free(nameList);
        free(idList);
    };
    CFElementStat stat;
    memset(&stat, 0, sizeof stat);
    CFEnumHandle* e = nullptr;
    HRESULT hr = CFEnumStart(parent, &stat, &e);
    while (SUCCEEDED(hr)) {
        const size_t length = wcsnlen(stat.name, 256);
        // Only elements whose name has the property-set length and starts with the character 5 are
        // listed; the length scan stops at 256 units.
        if (length == CF_PROPSET_NAME_LENGTH && stat.name[0] == 5) {
            if (found == capacity) {
                // The capacity starts at 8 and doubles each time it fills.
                const uint32_t grown = capacity == 0 ? 8 : 2 * capacity;
                WCHAR** n = static_cast<WCHAR**>(realloc(nameList, grown * sizeof(WCHAR*)));
                if (n != nullptr)
                    nameList = n;
                FMTID* f = static_cast<FMTID*>(realloc(idList, grown * sizeof(FMTID)));
                if (f != nullptr)
                    idList = f;
                // A realloc that succeeds is kept even when the other one fails, so freeAll frees
                // the current blocks.
                if (n == nullptr || f == nullptr) {
                    hr = E_CF_OUT_OF_MEMORY;
                    break;
                }
                capacity = grown;
            }
            if (FAILED(WideStrDup(stat.name, &nameList[found]))) {
                hr = E_CF_OUT_OF_MEMORY;
                break;
            }
            CFPropSetFmtidFromName(static_cast<uint32_t>(length), stat.name, &idList[found]);
            ++found;
        }
        hr = CFEnumNext(e, &stat);
    }
    if (e != nullptr)
        CFEnumRelease(e);
    // The loop stops at the first failure from the enumerator. Only E_CF_NO_MORE_ELEMENTS counts
    // as a normal end, and anything else frees both lists and is returned.
    if (hr != E_CF_NO_MORE_ELEMENTS) {
        freeAll();
        return hr;
    }
    *count = found;
    // Lists the caller asked for are handed over and belong to the caller; the rest are freed
    // here.
    if (names != nullptr) {
        *names = nameList;
        nameList = nullptr;
    } else {
        for (uint32_t i = 0; i < found; ++i)
            free(nameList[i]);
    }
    if (fmtids != nullptr) {
        *fmtids = idList;
        idList = nullptr;
    }
    free(nameList);
    free(idList);
    return S_OK;
}
