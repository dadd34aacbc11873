// The access-file tree of indirect accesses, the access-file cache inside a
// compound file, and the quick-analysis switch.
#include "access/accesstree.h"
#include "runtime/comroot.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "access/afloader.h"
#include "access/hashbuffer.h"
#include "access/internal/accesstreeimpl.h"
#include "access/wrapping.h"
#include "config/apppaths.h"
#include "config/registry.h"
#include "config/settings.h"
#include "runtime/fileutil.h"
#include "runtime/textformats.h"

// GetCacheStorageName appends this to at most four characters of the stream-name prefix to name
// the sub-storage that holds every cached access file.
const WCHAR kAccessFileCacheStorageSuffix[] = L"21E2A62D4315AF4084A81F036AE";
// The quick-analysis switch is stored as a DWORD under the product's user registry root. Any
// nonzero value turns quick-analysis mode off, whatever the policy says.
const WCHAR kQuickAnalysisKey[] = L"Misc";
const WCHAR kQuickAnalysisValue[] = L"DisableQuickAnalysisMode";

namespace {

// Both modes share exclusively. They are used for the cache sub-storage as well as for the streams
// inside it, and kStreamWrite is also combined with STGM_CREATE when the sub-storage is rebuilt.
constexpr uint32_t kStreamRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr uint32_t kStreamWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// Orders GUIDs by their raw bytes so they can key std::set. The order means nothing beyond telling
// ids apart.
struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return memcmp(&a, &b, sizeof a) < 0; }
};
using GuidSet = std::set<GUID, GuidLess>;

// The wrapping's attached access file (slot 1), with a reference, or null.
iAccessFile* AttachedFile(iCtlWrapping* wrapping) {
    // The GetItem reference is released once the query is made. The caller therefore owns only the
    // reference QueryInterface added, and an item that is not an access file yields null.
    ComRef<iCtlObject> object;
    if (FAILED(wrapping->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(object.out()))))
        return nullptr;
    IUnknown* item = object->GetItem(1);
    if (item == nullptr)
        return nullptr;
    iAccessFile* file = nullptr;
    item->QueryInterface(IID_iAccessFile, reinterpret_cast<void**>(&file));
    item->Release();
    return file;
}

// A null file clears slot 1, which is how Detach cuts a link. SetItem's result is not looked at,
// so only a failed interface query makes this fail.
HRESULT SetAttached(iCtlWrapping* wrapping, IUnknown* file) {
    ComRef<iCtlObject> object;
    HRESULT hr = wrapping->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(object.out()));
    if (FAILED(hr))
        return hr;
    object->SetItem(1, file);
    return S_OK;
}

// Only wrappings that expose iCtlWrappingInd have a name. The caller frees the returned string
// with CountedStringFree, and it may come back null.
HRESULT AccessFileNameOf(iCtlWrapping* wrapping, CountedString* name) {
    ComRef<iCtlWrappingInd> ind;
    HRESULT hr = wrapping->QueryInterface(IID_iCtlWrappingInd, reinterpret_cast<void**>(ind.out()));
    if (FAILED(hr))
        return hr;
    return ind->GetAccessFileName(name);
}

// ---- Walking and attaching ----

struct Loaded {
    // id is the wrapping id under which the file was loaded. file holds the load's reference,
    // which WalkAccessTree releases when the walk ends.
    GUID id;
    iAccessFile* file;
};

// Walks depth-first through indirect accesses and attaches an access file to each one that has
// none. For each indirect access it skips ones already attached and reuses a file this walk
// already loaded for the same wrapping id. Otherwise it checks the name, loads the file, attaches
// it, records it in list and descends into the file's own collection. The one list is shared
// across all depths.
HRESULT Walk(iCtlWrappings* wrappings, void* token, uint32_t flags, const void* sources,
             uint32_t sourceType, std::vector<Loaded>* list) {
    const uint32_t count = wrappings->GetCount();
    // Positions in a wrappings collection run from 1 to count inclusive.
    for (uint32_t position = 1; position <= count; ++position) {
        ComRef<iCtlWrapping> wrapping;
        HRESULT hr = wrappings->GetAt(position, wrapping.out());
        if (FAILED(hr))
            return hr;
        if (wrapping->GetType() != kWrappingKindIndirect)
            continue;
        // In quick-analysis mode, mandatory indirect accesses are neither loaded nor descended
        // into. They stay unattached.
        if ((wrapping->GetFlags() & kAccessFlagMandatory) != 0 && IsQuickAnalysisModeOn())
            continue;
        CountedString name = nullptr;
        hr = AccessFileNameOf(wrapping.p, &name);
        if (FAILED(hr))
            return hr;
        ComRef<iAccessFile> attached(AttachedFile(wrapping.p));
        // An access attached before this walk, or earlier in it, is neither reloaded nor walked
        // again.
        if (attached.p != nullptr) {
            CountedStringFree(name);
            continue;
        }
        GUID id = {};
        hr = wrapping->GetId(&id);
        if (FAILED(hr)) {
            CountedStringFree(name);
            return hr;
        }
        // Ids in list are unique, since an id found here continues before it could be pushed
        // again. The first match is therefore the only one.
        iAccessFile* known = nullptr;
        for (const Loaded& entry : *list)
            if (memcmp(&entry.id, &id, sizeof id) == 0)
                known = entry.file;
        if (known != nullptr) {
            CountedStringFree(name);
            // The reused file is attached but not descended into a second time. This ends the walk
            // when access files point back at each other.
            hr = SetAttached(wrapping.p, known);
            if (FAILED(hr))
                return hr;
            continue;
        }
        // The name comes from a container or an access file: it must name a
        // file, never a path into another folder.
        if (name == nullptr || FAILED(CheckAccessFileName(name, CountedStringLen(name)))) {
            CountedStringFree(name);
            continue;
        }
        iAccessFile* file = nullptr;
        // kAfLoadNoExpand is added to the caller's flags. A failed load is not an error for the
        // walk as a whole.
        hr = LoadAccessFileFromLocation(name, &id, flags | kAfLoadNoExpand, token, sources, &file,
                                        nullptr, sourceType);
        CountedStringFree(name);
        if (FAILED(hr))
            continue; // the access stays unattached
        hr = SetAttached(wrapping.p, file);
        // The list takes over the load's reference only when both the attach and the push succeed.
        // Otherwise that reference is released below and the whole walk stops with the error.
        if (SUCCEEDED(hr)) {
            try {
                list->push_back({id, file});
            } catch (...) {
                hr = E_OUTOFMEMORY;
            }
        }
        if (FAILED(hr)) {
            file->Release();
            return hr;
        }
        // Recursion reuses the same list, so a file reached through two different accesses with
        // one id is loaded once. A file without a collection simply ends that branch.
        ComRef<iCtlWrappings> inner;
        hr = file->GetWrappings(inner.out());
        if (SUCCEEDED(hr) && inner.p != nullptr)
            hr = Walk(inner.p, token, flags, sources, sourceType, list);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// Clears slot 1 of every indirect access in the tree. It enters each attached file's collection
// only the first time its wrapping id is seen, so shared and cyclic files are walked once. The
// inner collections are detached while file still holds its reference, before the outer link is
// cut.
HRESULT Detach(iCtlWrappings* wrappings, GuidSet* seen) {
    const uint32_t count = wrappings->GetCount();
    for (uint32_t position = 1; position <= count; ++position) {
        ComRef<iCtlWrapping> wrapping;
        HRESULT hr = wrappings->GetAt(position, wrapping.out());
        if (FAILED(hr))
            return hr;
        if (wrapping->GetType() != kWrappingKindIndirect)
            continue;
        ComRef<iAccessFile> file(AttachedFile(wrapping.p));
        if (file.p == nullptr)
            continue;
        GUID id = {};
        hr = wrapping->GetId(&id);
        if (FAILED(hr))
            return hr;
        // A repeated id skips the descent but still falls through to the clear below. Every
        // occurrence ends up detached.
        if (seen->insert(id).second) {
            ComRef<iCtlWrappings> inner;
            hr = file->GetWrappings(inner.out());
            if (SUCCEEDED(hr) && inner.p != nullptr)
                hr = Detach(inner.p, seen);
            if (FAILED(hr))
                return hr;
        }
        hr = SetAttached(wrapping.p, nullptr);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// ---- Flattening ----

constexpr uint32_t kPathMandatory = kAccessFlagMandatory;
// These are the restriction bits inherited along a path of indirect accesses. CollectPlain and
// CollectCombined OR in the bits of each indirect access they pass, and AppendRecord stamps the
// result on every record found below it.
constexpr uint32_t kPathNotAdmin = kAccessFlagIndirectNotAdmin;
constexpr uint32_t kPathRescueOnly = kAccessFlagRescueModeOnly;
constexpr uint32_t kPathBits = kPathMandatory | kPathNotAdmin | kPathRescueOnly;

// Owns the collected records. Any that remain at destruction are cleared, and HandOutRecords
// empties items after copying them out so that ownership moves to the caller instead.
struct Records {
    std::vector<VQCA_AccessInfo> items;
    ~Records() {
        for (VQCA_AccessInfo& info : items)
            ClearAccessInfo(&info);
    }
};

// Because the type passes through unchanged, kindMask selects kinds by OR-ing their type values.
// For example, mask 5 selects types 1 and 4 but not type 2.
uint32_t KindBit(uint32_t type) {
    return type; // the kinds are single bits: 1, 2, 4
}

// Copies the access's info and applies the path. Mandatory and rescue-mode-only are forced on, and
// a not-admin path clears administrator. For example, an administrator password access reached
// through a not-admin indirect access is listed without administrator. If the push fails, the copy
// is cleared here because nothing else owns it.
HRESULT AppendRecord(iCtlWrapping* wrapping, uint32_t path, Records* out) {
    VQCA_AccessInfo info = {};
    HRESULT hr = wrapping->GetAccessInfo(&info);
    if (FAILED(hr))
        return hr;
    uint64_t flags = info.wrappingValue;
    if (path & kPathMandatory)
        flags |= kAccessFlagMandatory;
    if (path & kPathNotAdmin)
        flags &= ~uint64_t(kAccessFlagAdministrator);
    if (path & kPathRescueOnly)
        flags |= kAccessFlagRescueModeOnly;
    info.wrappingValue = flags;
    try {
        out->items.push_back(info);
    } catch (...) {
        ClearAccessInfo(&info);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Gathers the wrapping ids of indirect accesses that can be reached through chains with no
// not-admin or rescue-only indirect access. The descent stops at a restricted access and at any id
// already in the set.
HRESULT FullRightsIds(iCtlWrappings* wrappings, GuidSet* ids) {
    const uint32_t count = wrappings->GetCount();
    for (uint32_t position = 1; position <= count; ++position) {
        ComRef<iCtlWrapping> wrapping;
        HRESULT hr = wrappings->GetAt(position, wrapping.out());
        if (FAILED(hr))
            return hr;
        if (wrapping->GetType() != kWrappingKindIndirect ||
            (wrapping->GetFlags() & (kAccessFlagIndirectNotAdmin | kAccessFlagRescueModeOnly)) != 0)
            continue;
        ComRef<iAccessFile> file(AttachedFile(wrapping.p));
        if (file.p == nullptr)
            continue;
        GUID id = {};
        hr = wrapping->GetId(&id);
        if (FAILED(hr))
            return hr;
        if (!ids->insert(id).second)
            continue;
        ComRef<iCtlWrappings> inner;
        hr = file->GetWrappings(inner.out());
        if (SUCCEEDED(hr) && inner.p != nullptr)
            hr = FullRightsIds(inner.p, ids);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// Lists accesses without merging: a record for each wrapping whose kind is in mask, then a descent
// into each attached file. Each file id is entered at most once. A file that is also reachable by
// a full-rights chain is skipped on restricted paths. Example: file F reached first through
// not-admin access A, then through plain access B. At A the next path has not-admin and F is in
// fullRights, so it is skipped. At B, F is entered and its records keep administrator.
HRESULT CollectPlain(iCtlWrappings* wrappings, uint32_t mask, uint32_t path,
                     const GuidSet& fullRights, GuidSet* visited, Records* out) {
    const uint32_t count = wrappings->GetCount();
    for (uint32_t position = 1; position <= count; ++position) {
        ComRef<iCtlWrapping> wrapping;
        HRESULT hr = wrappings->GetAt(position, wrapping.out());
        if (FAILED(hr))
            return hr;
        const uint32_t type = wrapping->GetType();
        if ((KindBit(type) & mask) != 0) {
            hr = AppendRecord(wrapping.p, path, out);
            if (FAILED(hr))
                return hr;
        }
        if (type != kWrappingKindIndirect)
            continue;
        ComRef<iAccessFile> file(AttachedFile(wrapping.p));
        if (file.p == nullptr)
            continue;
        GUID id = {};
        hr = wrapping->GetId(&id);
        if (FAILED(hr))
            return hr;
        // visited is tested before the full-rights check and only filled on entry. A restricted
        // path that was skipped therefore leaves the file open for its full-rights path later on.
        if (visited->count(id) != 0)
            continue;
        const uint32_t next = path | (wrapping->GetFlags() & kPathBits);
        if ((next & (kPathNotAdmin | kPathRescueOnly)) != 0 && fullRights.count(id) != 0)
            continue; // listed through its full-rights path
        visited->insert(id);
        ComRef<iCtlWrappings> inner;
        hr = file->GetWrappings(inner.out());
        if (SUCCEEDED(hr) && inner.p != nullptr)
            hr = CollectPlain(inner.p, mask, next, fullRights, visited, out);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

using VisitKey = std::pair<std::string, uint32_t>;

// Lists accesses for merging. A file is entered once for each distinct set of inherited path bits.
// The same file reached plainly and through a not-admin access is therefore listed twice, with
// different flags, and CollectAccessEntries later folds such records together.
HRESULT CollectCombined(iCtlWrappings* wrappings, uint32_t mask, uint32_t path,
                        std::set<VisitKey>* visited, Records* out) {
    const uint32_t count = wrappings->GetCount();
    for (uint32_t position = 1; position <= count; ++position) {
        ComRef<iCtlWrapping> wrapping;
        HRESULT hr = wrappings->GetAt(position, wrapping.out());
        if (FAILED(hr))
            return hr;
        const uint32_t type = wrapping->GetType();
        if ((KindBit(type) & mask) != 0) {
            hr = AppendRecord(wrapping.p, path, out);
            if (FAILED(hr))
                return hr;
        }
        if (type != kWrappingKindIndirect)
            continue;
        ComRef<iAccessFile> file(AttachedFile(wrapping.p));
        if (file.p == nullptr)
            continue;
        GUID id = {};
        hr = wrapping->GetId(&id);
        if (FAILED(hr))
            return hr;
        const uint32_t next = path | (wrapping->GetFlags() & kPathBits);
        // The key pairs the GUID's raw bytes, held in a std::string, with the path bits.
        if (!visited->insert({std::string(reinterpret_cast<const char*>(&id), sizeof id), next})
                 .second)
            continue;
        ComRef<iCtlWrappings> inner;
        hr = file->GetWrappings(inner.out());
        if (SUCCEEDED(hr) && inner.p != nullptr)
            hr = CollectCombined(inner.p, mask, next, visited, out);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// wcscasecmp compares the two wide strings without regard to case. Both must be non-null.
bool SameText(CountedString a, CountedString b) {
    return wcscasecmp(a, b) == 0;
}

// Two records merge only when they have the same kind and accessId and agree on the rescue,
// listed5 and not-admin bits. Certificate records then always match. Password records match on
// secondText, compared case-insensitively, when both have one, and otherwise on the first two
// lastValues. Records of any other kind never merge.
bool Duplicates(const VQCA_AccessInfo& a, const VQCA_AccessInfo& b) {
    if (a.kind != b.kind || memcmp(a.accessId, b.accessId, sizeof a.accessId) != 0)
        return false;
    constexpr uint64_t kKeep = kAccessFlagRescue | kAccessFlagListed5 | kAccessFlagIndirectNotAdmin;
    if ((a.wrappingValue & kKeep) != (b.wrappingValue & kKeep))
        return false;
    if (a.kind == kWrappingKindCertificate)
        return true;
    if (a.kind != kWrappingKindPassword)
        return false;
    if (CountedStringLen(a.secondText) != 0 && CountedStringLen(b.secondText) != 0)
        return SameText(a.secondText, b.secondText);
    return a.lastValues[0] == b.lastValues[0] && a.lastValues[1] == b.lastValues[1];
}

// Combines the flags of two duplicates. Recovery stays only if both have it. Administrator is set
// if either has it or if exactly one is recovery: recovery plus plain gives administrator without
// recovery. Mandatory, stored3 and rescue-mode-only are kept only if both have them. Bits outside
// these groups are not carried.
uint64_t MergedFlags(uint64_t a, uint64_t b) {
    uint64_t flags = 0;
    const bool a0 = a & kAccessFlagRecovery, b0 = b & kAccessFlagRecovery;
    const bool a1 = a & kAccessFlagAdministrator, b1 = b & kAccessFlagAdministrator;
    if (a0 && b0)
        flags |= kAccessFlagRecovery;
    if (a0 != b0 || a1 || b1)
        flags |= kAccessFlagAdministrator;
    constexpr uint64_t kBoth =
        kAccessFlagMandatory | kAccessFlagStored3 | kAccessFlagRescueModeOnly;
    flags |= a & b & kBoth;
    constexpr uint64_t kSame = kAccessFlagRescue | kAccessFlagListed5 | kAccessFlagIndirectNotAdmin;
    flags |= a & kSame; // equal in both, or they would not merge
    return flags;
}

// The caller owns the calloc'd array and everything its records point to. items is cleared without
// ClearAccessInfo, so nothing is freed twice. An empty list yields a null array and a count of 0.
// If calloc fails, the records stay in Records and its destructor frees them.
HRESULT HandOutRecords(Records* records, VQCA_AccessInfo** out, uint32_t* count) {
    const size_t n = records->items.size();
    VQCA_AccessInfo* array = nullptr;
    if (n != 0) {
        array = static_cast<VQCA_AccessInfo*>(calloc(n, sizeof(VQCA_AccessInfo)));
        if (array == nullptr)
            return E_OUTOFMEMORY;
        memcpy(array, records->items.data(), n * sizeof(VQCA_AccessInfo));
        records->items.clear();
    }
    *out = array;
    *count = static_cast<uint32_t>(n);
    return S_OK;
}

// ---- The cache streams ----

HRESULT ReadWholeStream(IStream* stream, std::vector<BYTE>* bytes) {
    // The size cap keeps the byte count within a DWORD for Read. The seek starts the read at
    // offset 0 wherever the stream was. A short read gives E_INVALID_DATA, and an empty stream
    // gives an empty vector with S_OK.
    STATSTG stat = {};
    HRESULT hr = stream->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(hr))
        return hr;
    if (stat.cbSize > 0xFFFFFFF0ull)
        return E_INVALID_DATA;
    try {
        bytes->resize(static_cast<size_t>(stat.cbSize));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    hr = stream->Seek(0, STREAM_SEEK_SET, nullptr);
    DWORD done = 0;
    if (SUCCEEDED(hr) && !bytes->empty())
        hr = stream->Read(bytes->data(), static_cast<DWORD>(bytes->size()), &done);
    if (SUCCEEDED(hr) && done != bytes->size())
        hr = E_INVALID_DATA;
    return hr;
}

// Reads a 32-bit value stored little-endian. PutLe32 writes the same layout, lowest byte first.
uint32_t GetLe32(const BYTE* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void PutLe32(std::vector<BYTE>* out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<BYTE>(v >> (8 * i)));
}

// Splits a cache stream into its name and data; E_INVALID_DATA on any mismatch.
HRESULT ParseCacheStream(const std::vector<BYTE>& bytes, std::wstring* name, size_t* dataOffset,
                         uint32_t* dataSize) {
    // Layout: a 4-byte little-endian unit count n, n UTF-16LE units, two zero bytes, a 4-byte data
    // size m, then exactly m bytes. Example: name "ab" with 3 data bytes gives afterName = 4 + 2*2
    // = 8. The terminator is at bytes 8 and 9, m at 10 to 13, the data at 14 to 16, and the total
    // is 8 + 6 + 3 = 17. Any other total is rejected.
    const size_t size = bytes.size();
    if (size < 4)
        return E_INVALID_DATA;
    const uint32_t n = GetLe32(bytes.data());
    // Bounding n by (size - 4) / 2 first keeps 4 + 2n inside the buffer, so the later arithmetic
    // cannot run past it. Zero counts are rejected, matching WriteCacheStream.
    if (n == 0 || n > (size - 4) / 2)
        return E_INVALID_DATA;
    const size_t afterName = 4 + size_t(n) * 2;
    if (size < afterName + 2 + 4)
        return E_INVALID_DATA;
    if (bytes[afterName] != 0 || bytes[afterName + 1] != 0)
        return E_INVALID_DATA;
    const uint32_t m = GetLe32(bytes.data() + afterName + 2);
    if (m == 0 || size != afterName + 6 + size_t(m))
        return E_INVALID_DATA;
    if (name != nullptr) {
        name->clear();
        // UTF-16 code units, pairs joined.
        for (size_t i = 0; i < n; ++i) {
            // A high surrogate followed by a low one is joined into one wchar_t code point,
            // undoing WriteCacheStream's split of characters above 0xFFFF. Unpaired units are kept
            // as they are.
            uint32_t unit = bytes[4 + 2 * i] | (uint32_t(bytes[5 + 2 * i]) << 8);
            if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < n) {
                uint32_t low = bytes[6 + 2 * i] | (uint32_t(bytes[7 + 2 * i]) << 8);
                if (low >= 0xDC00 && low < 0xE000) {
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
            name->push_back(static_cast<wchar_t>(unit));
        }
    }
    *dataOffset = afterName + 6;
    *dataSize = m;
    return S_OK;
}

// The name built by GetCacheStorageName is freed whether or not the open succeeds.
HRESULT OpenCacheStorage(IStorage* storage, DWORD mode, IStorage** sub) {
    WCHAR* name = nullptr;
    HRESULT hr = GetCacheStorageName(&name);
    if (FAILED(hr))
        return hr;
    hr = storage->OpenStorage(name, nullptr, mode, nullptr, 0, sub);
    free(name);
    return hr;
}

// The stream of a name inside the sub-storage, read whole.
HRESULT ReadCacheStream(IStorage* storage, const WCHAR* name, std::vector<BYTE>* bytes) {
    // The stream is found by the hash of name, not by name itself. The lookup therefore ignores
    // case, since MakeHashedStreamName upper-cases before hashing.
    if (storage == nullptr || name == nullptr)
        return E_INVALIDARG;
    ComRef<IStorage> sub;
    HRESULT hr = OpenCacheStorage(storage, kStreamRead, sub.out());
    if (FAILED(hr))
        return hr;
    WCHAR* streamName = nullptr;
    hr = MakeHashedStreamName(name, &streamName);
    if (FAILED(hr))
        return hr;
    ComRef<IStream> stream;
    hr = sub->OpenStream(streamName, nullptr, kStreamRead, 0, stream.out());
    free(streamName);
    if (FAILED(hr))
        return hr;
    return ReadWholeStream(stream.p, bytes);
}

// The file is marked as loaded from the cache storage. FileBytesForCache later uses that mark to
// take its bytes from the cache rather than from a disk location. On failure the new object is
// released.
HRESULT LoadFromCacheBytes(std::vector<BYTE>* bytes, size_t offset, uint32_t size,
                           iAccessFile** out) {
    iAccessFile* file = nullptr;
    HRESULT hr = CreateAccessFile(&file);
    if (FAILED(hr))
        return hr;
    hr = file->LoadFromMemory(bytes->data() + offset, size, nullptr, kAfLocationCacheStorage);
    if (FAILED(hr)) {
        file->Release();
        return hr;
    }
    *out = file;
    return S_OK;
}

// Writes one cache stream: an existing stream is opened, else created.
HRESULT WriteCacheStream(IStorage* sub, const WCHAR* fileName, const BYTE* data, uint32_t size) {
    // Builds exactly the layout ParseCacheStream accepts. Empty data and an empty name are refused
    // here because the parser rejects zero counts.
    if (size == 0)
        return E_INVALID_DATA;
    std::vector<BYTE> content;
    size_t units = 0;
    try {
        std::vector<uint16_t> utf16;
        for (const WCHAR* p = fileName; *p != 0; ++p) {
            uint32_t c = static_cast<uint32_t>(*p);
            if (c >= 0x10000) {
                c -= 0x10000;
                utf16.push_back(static_cast<uint16_t>(0xD800 + (c >> 10)));
                utf16.push_back(static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
            } else {
                utf16.push_back(static_cast<uint16_t>(c));
            }
        }
        units = utf16.size();
        if (units == 0)
            return E_INVALIDARG;
        // Ten header bytes: the unit count, the two-byte terminator and the data size.
        content.reserve(10 + units * 2 + size);
        PutLe32(&content, static_cast<uint32_t>(units));
        for (uint16_t u : utf16) {
            content.push_back(static_cast<BYTE>(u));
            content.push_back(static_cast<BYTE>(u >> 8));
        }
        content.push_back(0);
        content.push_back(0);
        PutLe32(&content, size);
        content.insert(content.end(), data, data + size);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    WCHAR* streamName = nullptr;
    HRESULT hr = MakeHashedStreamName(fileName, &streamName);
    if (FAILED(hr))
        return hr;
    ComRef<IStream> stream;
    // An existing stream of the same hashed name is overwritten. CreateStream runs only if opening
    // fails.
    hr = sub->OpenStream(streamName, nullptr, kStreamWrite, 0, stream.out());
    if (FAILED(hr))
        hr = sub->CreateStream(streamName, kStreamWrite, 0, 0, stream.out());
    free(streamName);
    if (FAILED(hr))
        return hr;
    // SetSize cuts an older, longer stream down to the new length. Leftover trailing bytes would
    // make ParseCacheStream reject the stream.
    hr = stream->SetSize(content.size());
    if (SUCCEEDED(hr))
        hr = stream->Seek(0, STREAM_SEEK_SET, nullptr);
    DWORD done = 0;
    if (SUCCEEDED(hr))
        hr = stream->Write(content.data(), static_cast<DWORD>(content.size()), &done);
    if (SUCCEEDED(hr) && done != content.size())
        hr = E_FAIL;
    return hr;
}

// What SaveReferencedAccessFiles writes: the name and the file bytes.
struct CacheEntry {
    std::wstring name;
    std::vector<BYTE> bytes;
};

// A file with a location other than the cache is read from that location. A file loaded from the
// cache, or one without a location, takes its bytes from the cached stream of the same name. Those
// bytes must be read now, because SaveReferencedAccessFiles destroys the old sub-storage
// afterwards.
HRESULT FileBytesForCache(iAccessFile* file, const std::wstring& name, IStorage* storage,
                          std::vector<BYTE>* bytes) {
    CountedString location = nullptr;
    uint32_t kind = 0;
    HRESULT hr = file->GetLocation(&location, &kind);
    if (FAILED(hr))
        return hr;
    if (location != nullptr && kind != kAfLocationCacheStorage) {
        CountedString data = nullptr;
        hr = ReadWholeFileCountedString(location, &data);
        CountedStringFree(location);
        if (FAILED(hr))
            return hr;
        if (data == nullptr)
            return E_INVALID_DATA;
        const BYTE* p = reinterpret_cast<const BYTE*>(data);
        bytes->assign(p, p + CountedStringByteLen(data));
        CountedStringFree(data);
        return S_OK;
    }
    CountedStringFree(location);
    // Loaded from a container's cache: its bytes are the cached ones.
    std::vector<BYTE> stream;
    hr = ReadCacheStream(storage, name.c_str(), &stream);
    if (FAILED(hr))
        return hr;
    size_t offset = 0;
    uint32_t size = 0;
    hr = ParseCacheStream(stream, nullptr, &offset, &size);
    if (FAILED(hr))
        return hr;
    bytes->assign(stream.begin() + offset, stream.begin() + offset + size);
    return S_OK;
}

// True when the file's own collection has a wrapping with any of the given ids. With an idCount of
// zero it is always false.
bool HoldsAnyId(iAccessFile* file, const GUID* ids, uint32_t idCount) {
    ComRef<iCtlWrappings> wrappings;
    if (FAILED(file->GetWrappings(wrappings.out())) || wrappings.p == nullptr)
        return false;
    for (uint32_t i = 0; i < idCount; ++i)
        if (SUCCEEDED(wrappings->Find(&ids[i], nullptr, nullptr)))
            return true;
    return false;
}

// Walks indirect accesses depth-first and picks the access files to cache. Each case-folded file
// name is considered only once, at its first occurrence. Each wrapping id is descended into only
// once, which ends cycles. mandatoryPath carries the mandatory flag down from an ancestor.
HRESULT GatherForCache(iCtlWrappings* wrappings, uint32_t options, const GUID* ids,
                       uint32_t idCount, bool mandatoryPath, IStorage* storage,
                       std::set<std::wstring>* namesSeen, GuidSet* visited,
                       std::vector<CacheEntry>* out) {
    const uint32_t count = wrappings->GetCount();
    for (uint32_t position = 1; position <= count; ++position) {
        ComRef<iCtlWrapping> wrapping;
        HRESULT hr = wrappings->GetAt(position, wrapping.out());
        if (FAILED(hr))
            return hr;
        if (wrapping->GetType() != kWrappingKindIndirect)
            continue;
        ComRef<iAccessFile> file(AttachedFile(wrapping.p));
        if (file.p == nullptr)
            continue;
        // Mandatory is inherited. Without kCacheOptionMandatory, everything below a mandatory
        // indirect access is neither cached nor walked.
        const bool mandatory = mandatoryPath || (wrapping->GetFlags() & kAccessFlagMandatory) != 0;
        if (mandatory && (options & kCacheOptionMandatory) == 0)
            continue;
        GUID wrappingId = {};
        hr = wrapping->GetId(&wrappingId);
        if (FAILED(hr))
            return hr;
        CountedString name = nullptr;
        hr = AccessFileNameOf(wrapping.p, &name);
        if (FAILED(hr))
            return hr;
        std::wstring fileName = name != nullptr ? std::wstring(name) : std::wstring();
        CountedStringFree(name);
        std::wstring folded = fileName;
        for (wchar_t& c : folded)
            c = static_cast<wchar_t>(towlower(c));
        // An empty name is never cached, but its file is still walked below. A name seen before in
        // any case is skipped, so the first access with that name decides.
        if (!fileName.empty() && namesSeen->insert(folded).second) {
            uint32_t kind = 0, personal = 0;
            file->GetLocation(nullptr, &kind);
            file->GetPersonalFlag(&personal);
            GUID fileId = {};
            file->GetId(&fileId);
            bool ownIdListed = false;
            for (uint32_t i = 0; i < idCount; ++i)
                ownIdListed |= memcmp(&ids[i], &fileId, sizeof fileId) == 0;
            // A file is cached when it already lived in the cache, or when it or its collection
            // carries a listed id. It is also cached when its class is asked for by options:
            // ordinary means neither personal nor mandatory. For example, with only
            // kCacheOptionPersonal set and no ids, an ordinary disk file is left out.
            const bool chosen = kind == kAfLocationCacheStorage ||
                                HoldsAnyId(file.p, ids, idCount) ||
                                ((options & kCacheOptionOrdinary) && !personal && !mandatory) ||
                                ((options & kCacheOptionPersonal) && personal) ||
                                ((options & kCacheOptionMandatory) && mandatory) || ownIdListed;
            if (chosen) {
                CacheEntry entry;
                entry.name = fileName;
                hr = FileBytesForCache(file.p, fileName, storage, &entry.bytes);
                if (FAILED(hr))
                    return hr;
                out->push_back(std::move(entry));
            }
        }
        // The descent happens once per wrapping id, even when the name check above already skipped
        // the file.
        if (!visited->insert(wrappingId).second)
            continue;
        ComRef<iCtlWrappings> inner;
        hr = file->GetWrappings(inner.out());
        if (SUCCEEDED(hr) && inner.p != nullptr)
            hr = GatherForCache(inner.p, options, ids, idCount, mandatory, storage, namesSeen,
                                visited, out);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// ---- Quick analysis ----

bool gQuickAnalysisOffForProcess = false;
// -1 means the reserved policy has not been read yet. It is read once and then kept until
// ForgetQuickAnalysis. gQuickAnalysisOffForProcess is set only by SetQuickAnalysisDisabled(TRUE)
// and overrides everything else.
int gQuickAnalysisPolicy = -1; // -1: not read yet

} // namespace

// The list's load references are released here whatever the outcome. After a failure partway
// through, the accesses attached so far stay attached.
HRESULT WalkAccessTree(iCtlWrappings* wrappings, void* token, uint32_t flags, const void* sources,
                       uint32_t sourceType) {
    if (wrappings == nullptr)
        return E_INVALIDARG;
    std::vector<Loaded> list;
    HRESULT hr;
    try {
        hr = Walk(wrappings, token, flags, sources, sourceType, &list);
    } catch (...) {
        hr = E_OUTOFMEMORY;
    }
    for (Loaded& entry : list)
        entry.file->Release();
    return FAILED(hr) ? hr : S_OK;
}

// The seen set spans the whole tree, so shared files below different accesses are detached in a
// single pass.
HRESULT DetachAccessTree(iCtlWrappings* wrappings) {
    if (wrappings == nullptr)
        return E_INVALIDARG;
    GuidSet seen;
    try {
        return Detach(wrappings, &seen);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// With merge false, records come from CollectPlain, after the full-rights ids are gathered so that
// restricted paths can give way to unrestricted ones. With merge true, records come from
// CollectCombined and duplicates are then folded together. On failure, collected frees whatever
// was gathered.
HRESULT CollectAccessEntries(iCtlWrappings* wrappings, uint32_t kindMask, BOOL merge,
                             VQCA_AccessInfo** records, uint32_t* count) {
    if (wrappings == nullptr || records == nullptr || count == nullptr)
        return E_INVALIDARG;
    Records collected;
    HRESULT hr;
    try {
        if (!merge) {
            GuidSet fullRights, visited;
            hr = FullRightsIds(wrappings, &fullRights);
            if (SUCCEEDED(hr))
                hr = CollectPlain(wrappings, kindMask, 0, fullRights, &visited, &collected);
        } else {
            std::set<VisitKey> visited;
            hr = CollectCombined(wrappings, kindMask, 0, &visited, &collected);
            if (SUCCEEDED(hr)) {
                std::vector<VQCA_AccessInfo> kept;
                // Each record is compared with every record already kept, and the first match
                // takes the merged flags. The duplicate's own parts are cleared, so only kept
                // records own anything when swapped in. The first-seen order is preserved.
                for (VQCA_AccessInfo& info : collected.items) {
                    VQCA_AccessInfo* match = nullptr;
                    for (VQCA_AccessInfo& k : kept)
                        if (Duplicates(k, info)) {
                            match = &k;
                            break;
                        }
                    if (match != nullptr) {
                        match->wrappingValue =
                            MergedFlags(match->wrappingValue, info.wrappingValue);
                        ClearAccessInfo(&info);
                    } else {
                        kept.push_back(info);
                    }
                }
                collected.items.swap(kept);
            }
        }
    } catch (...) {
        hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr))
        return hr;
    return HandOutRecords(&collected, records, count);
}

// The text is upper-cased, each character is laid out as 4 little-endian bytes, and the result is
// hashed with SHA-1 and base64url-encoded. Names differing only in case therefore map to the same
// stream. A 20-byte digest encodes to fewer than 32 characters, so text64 holds it.
HRESULT MakeHashedStreamName(const WCHAR* text, WCHAR** name) {
    if (text == nullptr || name == nullptr)
        return E_INVALIDARG;
    WCHAR* upper = nullptr;
    HRESULT hr = WideStrDup(text, &upper);
    if (FAILED(hr))
        return hr;
    WideStrToUpper(upper);
    const size_t length = wcslen(upper);
    std::vector<BYTE> units;
    try {
        units.reserve(length * 4);
        for (size_t i = 0; i < length; ++i)
            for (int b = 0; b < 4; ++b)
                units.push_back(static_cast<BYTE>(static_cast<uint32_t>(upper[i]) >> (8 * b)));
    } catch (...) {
        free(upper);
        return E_OUTOFMEMORY;
    }
    free(upper);
    // An empty text still passes a valid pointer with length 0.
    static const BYTE kNothing = 0;
    BYTE* digest = nullptr;
    uint32_t digestSize = 0;
    hr = HashBufferByType(kHashTypeSha1, units.empty() ? &kNothing : units.data(),
                          static_cast<uint32_t>(units.size()), &digest, &digestSize);
    // E_UNEXPECTED and E_OUTOFMEMORY pass through unchanged. Every other hashing failure becomes
    // E_FAIL.
    if (hr == E_UNEXPECTED)
        return E_UNEXPECTED;
    if (FAILED(hr))
        return hr == E_OUTOFMEMORY ? hr : E_FAIL;
    char text64[32] = {};
    const size_t written = Base64UrlEncode(digest, digestSize, text64);
    free(digest);
    WCHAR* out = static_cast<WCHAR*>(malloc((written + 1) * sizeof(WCHAR)));
    if (out == nullptr)
        return E_OUTOFMEMORY;
    for (size_t i = 0; i < written; ++i)
        out[i] = static_cast<WCHAR>(text64[i]);
    out[written] = 0;
    *name = out;
    return S_OK;
}

// At most four characters of the prefix are used. A null prefix leaves only the suffix. The caller
// frees the result with free, as OpenCacheStorage does.
HRESULT GetCacheStorageName(WCHAR** name) {
    if (name == nullptr)
        return E_INVALIDARG;
    std::wstring text;
    const WCHAR* prefix = GetStreamNamePrefix();
    if (prefix != nullptr)
        text.assign(prefix, wcsnlen(prefix, 4));
    text += kAccessFileCacheStorageSuffix;
    return WideStrDup(text.c_str(), name);
}

// With a null file, the cached entry is loaded only to check it and is then released, so the
// result says whether it can be read.
HRESULT ReadCachedAccessFile(IStorage* storage, const WCHAR* name, iAccessFile** file) {
    std::vector<BYTE> bytes;
    HRESULT hr;
    try {
        hr = ReadCacheStream(storage, name, &bytes);
    } catch (...) {
        hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr))
        return hr;
    size_t offset = 0;
    uint32_t size = 0;
    hr = ParseCacheStream(bytes, nullptr, &offset, &size);
    if (FAILED(hr))
        return hr;
    iAccessFile* loaded = nullptr;
    hr = LoadFromCacheBytes(&bytes, offset, size, &loaded);
    if (FAILED(hr))
        return hr;
    if (file != nullptr)
        *file = loaded;
    else
        loaded->Release();
    return S_OK;
}

// Hands out only the data part, without the name header. With a null bytes the call only checks
// that the entry exists and parses.
HRESULT ReadCachedAccessFileBytes(IStorage* storage, const WCHAR* name, CountedString* bytes) {
    std::vector<BYTE> stream;
    HRESULT hr;
    try {
        hr = ReadCacheStream(storage, name, &stream);
    } catch (...) {
        hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr))
        return hr;
    size_t offset = 0;
    uint32_t size = 0;
    hr = ParseCacheStream(stream, nullptr, &offset, &size);
    if (FAILED(hr) || bytes == nullptr)
        return hr;
    CountedString out = CountedStringAllocBytes(stream.data() + offset, size);
    if (out == nullptr)
        return E_OUTOFMEMORY;
    *bytes = out;
    return S_OK;
}

// A container without the cache sub-storage gives S_OK with a count of 0. Streams are read in
// enumeration order, and other elements are skipped. Out arrays the caller passes are theirs to
// free. Any array the caller did not ask for is released here.
HRESULT ListCachedAccessFiles(IStorage* storage, CountedString** names, iAccessFile*** files,
                              uint32_t* count) {
    if (storage == nullptr || count == nullptr)
        return E_INVALIDARG;
    *count = 0;
    if (names != nullptr)
        *names = nullptr;
    if (files != nullptr)
        *files = nullptr;
    ComRef<IStorage> sub;
    if (FAILED(OpenCacheStorage(storage, kStreamRead, sub.out())))
        return S_OK;
    ComRef<IEnumSTATSTG> elements;
    HRESULT hr = sub->EnumElements(0, nullptr, 0, elements.out());
    if (FAILED(hr))
        return hr;
    std::vector<CountedString> nameList;
    std::vector<iAccessFile*> fileList;
    for (;;) {
        STATSTG stat = {};
        DWORD fetched = 0;
        if (elements->Next(1, &stat, &fetched) != S_OK || fetched != 1)
            break;
        // Only streams are opened. Sub-storages and other elements are freed and skipped.
        const bool isStream = stat.type == 2;
        ComRef<IStream> stream;
        HRESULT opened = isStream
                             ? sub->OpenStream(stat.pwcsName, nullptr, kStreamRead, 0, stream.out())
                             : E_FAIL;
        free(stat.pwcsName);
        if (!isStream)
            continue;
        // A stream that cannot be opened, read, parsed or loaded ends the listing silently. The
        // entries gathered so far are still returned with S_OK.
        if (FAILED(opened))
            break;
        std::vector<BYTE> bytes;
        std::wstring name;
        size_t offset = 0;
        uint32_t size = 0;
        iAccessFile* file = nullptr;
        if (FAILED(ReadWholeStream(stream.p, &bytes)) ||
            FAILED(ParseCacheStream(bytes, &name, &offset, &size)) ||
            FAILED(LoadFromCacheBytes(&bytes, offset, size, &file)))
            break;
        CountedString nameCopy = CountedStringDup(name.c_str());
        if (nameCopy == nullptr) {
            file->Release();
            break;
        }
        nameList.push_back(nameCopy);
        fileList.push_back(file);
    }
    const size_t n = fileList.size();
    CountedString* nameArray = nullptr;
    iAccessFile** fileArray = nullptr;
    if (n != 0) {
        nameArray = static_cast<CountedString*>(malloc(n * sizeof(CountedString)));
        fileArray = static_cast<iAccessFile**>(malloc(n * sizeof(iAccessFile*)));
    }
    if (n != 0 && (nameArray == nullptr || fileArray == nullptr)) {
        free(nameArray);
        free(fileArray);
        for (size_t i = 0; i < n; ++i) {
            CountedStringFree(nameList[i]);
            fileList[i]->Release();
        }
        return E_OUTOFMEMORY;
    }
    for (size_t i = 0; i < n; ++i) {
        nameArray[i] = nameList[i];
        fileArray[i] = fileList[i];
    }
    if (names != nullptr) {
        *names = nameArray;
    } else {
        for (size_t i = 0; i < n; ++i)
            CountedStringFree(nameArray[i]);
        free(nameArray);
    }
    if (files != nullptr) {
        *files = fileArray;
    } else {
        for (size_t i = 0; i < n; ++i)
            fileArray[i]->Release();
        free(fileArray);
    }
    *count = static_cast<uint32_t>(n);
    return S_OK;
}

// The sub-storage must already exist, because OpenStorage does not create it. The stream is named
// after the hash of the part of path after the last '/', so a path ending in '/' is refused. The
// sub-storage is committed only after a successful write.
HRESULT StoreAccessFileInCache(IStorage* storage, const WCHAR* path) {
    if (storage == nullptr || path == nullptr)
        return E_INVALIDARG;
    ComRef<IStorage> sub;
    HRESULT hr = OpenCacheStorage(storage, kStreamWrite, sub.out());
    if (FAILED(hr))
        return hr;
    const WCHAR* fileName = wcsrchr(path, L'/');
    fileName = fileName != nullptr ? fileName + 1 : path;
    if (*fileName == 0)
        return E_INVALIDARG;
    CountedString data = nullptr;
    hr = ReadWholeFileCountedString(path, &data);
    if (FAILED(hr))
        return hr;
    if (data == nullptr)
        return E_INVALID_DATA;
    hr = WriteCacheStream(sub.p, fileName, reinterpret_cast<const BYTE*>(data),
                          CountedStringByteLen(data));
    CountedStringFree(data);
    if (SUCCEEDED(hr))
        hr = sub->Commit(0);
    return hr;
}

HRESULT SaveReferencedAccessFiles(iCtlWrappings* wrappings, uint32_t options, const GUID* ids,
                                  uint32_t idCount, IStorage* storage) {
    // ids may be null only when idCount is 0.
    if (wrappings == nullptr || storage == nullptr || (ids == nullptr && idCount != 0))
        return E_INVALIDARG;
    // Everything is read before the old sub-storage goes, so that a file that
    // cannot be read does not cost the cache what it held.
    std::vector<CacheEntry> entries;
    HRESULT hr;
    try {
        std::set<std::wstring> namesSeen;
        GuidSet visited;
        hr = GatherForCache(wrappings, options, ids, idCount, false, storage, &namesSeen, &visited,
                            &entries);
    } catch (...) {
        hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr))
        return hr;
    WCHAR* name = nullptr;
    hr = GetCacheStorageName(&name);
    if (FAILED(hr))
        return hr;
    // The result is ignored, so a container that has no cache yet goes on to create one.
    storage->DestroyElement(name);
    ComRef<IStorage> sub;
    // STGM_CREATE replaces any element of that name that survived the destroy.
    hr = storage->CreateStorage(name, kStreamWrite | STGM_CREATE, 0, 0, sub.out());
    free(name);
    // The first failure, including a failed create, ends the writes and is returned. Commit is
    // skipped in that case.
    for (const CacheEntry& entry : entries) {
        if (FAILED(hr))
            break;
        hr = WriteCacheStream(sub.p, entry.name.c_str(), entry.bytes.data(),
                              static_cast<uint32_t>(entry.bytes.size()));
    }
    if (SUCCEEDED(hr))
        hr = sub->Commit(0);
    return hr;
}

// DestroyElement's result is returned as is, so a container without a cache reports that error.
HRESULT DeleteAccessFileCache(IStorage* storage) {
    if (storage == nullptr)
        return E_INVALIDARG;
    WCHAR* name = nullptr;
    HRESULT hr = GetCacheStorageName(&name);
    if (FAILED(hr))
        return hr;
    hr = storage->DestroyElement(name);
    free(name);
    return hr;
}

// Checks run in order: the process switch, then the user's registry value, read on every call,
// then the reserved policy, read once and cached. Example: a registry value of 1 turns the mode
// off even when the policy enables it.
BOOL IsQuickAnalysisModeOn() {
    if (gQuickAnalysisOffForProcess)
        return FALSE;
    DWORD value = 0;
    if (SUCCEEDED(
            RegReadDword(kRegRootUserProduct, kQuickAnalysisKey, kQuickAnalysisValue, &value)) &&
        value != 0)
        return FALSE;
    if (gQuickAnalysisPolicy < 0)
        gQuickAnalysisPolicy = GetReservedBool(kReservedEnableQuickAnalysisMode) ? 1 : 0;
    return gQuickAnalysisPolicy != 0;
}

// The process-only switch lives in memory and ends with the process. Otherwise a value of 1 is
// written to the registry, which IsQuickAnalysisModeOn reads on every call.
void SetQuickAnalysisDisabled(BOOL processOnly) {
    if (processOnly)
        gQuickAnalysisOffForProcess = true;
    else
        RegWriteDword(kRegRootUserProduct, kQuickAnalysisKey, kQuickAnalysisValue, 1);
}

// Looks only at the registry value. The process switch and the policy are ignored.
BOOL IsQuickAnalysisDisabledByUser() {
    DWORD value = 0;
    return SUCCEEDED(
               RegReadDword(kRegRootUserProduct, kQuickAnalysisKey, kQuickAnalysisValue, &value)) &&
           value != 0;
}

// Clears both switches. The cached policy is kept, so the mode then follows the policy again.
HRESULT ResetQuickAnalysisMode() {
    gQuickAnalysisOffForProcess = false;
    return RegWriteDword(kRegRootUserProduct, kQuickAnalysisKey, kQuickAnalysisValue, 0);
}

namespace accesstreeimpl {

// Returns the quick-analysis state to its start, so the next IsQuickAnalysisModeOn reads the
// policy again.
void ForgetQuickAnalysis() {
    gQuickAnalysisOffForProcess = false;
    gQuickAnalysisPolicy = -1;
}

} // namespace accesstreeimpl
