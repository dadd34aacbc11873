/*
 * Turns one list setting into heap entries, one per access the administrator requires. Each policy
 * item's value is parsed as a property list, its name checked as a plain file name and its pinned
 * SHA-256 or SHA-512 digest decoded, then it is copied with its wrapping flags into an entry.
 * ParseMandatoryAccessPolicy frees earlier entries, allocates one slot per item and fills slots in
 * order. It stops at the first failing item and then frees everything it made. ReadDigest and
 * ParseItem also set the list's sha1Seen and neverRemoveExisting flags, which a failed parse
 * leaves in place.
 */
#include "access/mandatoryaccess.h"

#include <cstdlib>
#include <cwchar>

#include "access/hashbuffer.h"
#include "access/wrapping.h"
#include "config/settings.h"
#include "runtime/status.h"
#include "runtime/textformats.h"

namespace {

// Wrapping flag bits given to the accesses the list makes mandatory.
constexpr uint32_t kFlagRecovery = 0x1;
constexpr uint32_t kFlagAdmin = 0x2;
constexpr uint32_t kFlagMandatory = 0x4;
constexpr uint32_t kFlagRescueOnly = 0x40;

// Decoded digest lengths in bytes, which give an untyped "hash" pin its kind: 64 hex characters
// decode to 32 bytes, so SHA-256.
constexpr uint32_t kSha1Length = 20;
constexpr uint32_t kSha256Length = 32;
constexpr uint32_t kSha512Length = 64;

// A policy value is true when present, not empty, not "FALSE" in any case, and
// not starting with '0' or a capital 'N' (a small 'n' counts as true).
bool IsTrue(const WCHAR* value) {
    // Examples: "FALSE", "false", "0" and "No" are false; "no" and "yes" are true; a missing key
    // (null) is false.
    return value != nullptr && value[0] != 0 && wcscasecmp(value, L"FALSE") != 0 &&
           value[0] != L'0' && value[0] != L'N';
}

// Owns one item's parsed property list and frees it with the scope, so every early return of
// ParseItem releases it.
struct Couples {
    PropListItem** items = nullptr;
    uint32_t count = 0;
    ~Couples() { PropListFreeItems(items, count); }
    bool Has(const WCHAR* key) const { return PropListFindName(key, items, count) != 0; }
    const WCHAR* Value(const WCHAR* key) const { return PropListFindValue(key, items, count); }
};

struct HeapBytes {
    BYTE* bytes = nullptr;
    size_t length = 0;
    ~HeapBytes() { free(bytes); }
};

// The pinned digest of one item and its kind. A SHA-1 pin sets sha1Seen.
HRESULT ReadDigest(const Couples& couples, MandatoryAccessList* list, uint32_t* kind,
                   HeapBytes* digest) {
    const WCHAR* text = nullptr;
    uint32_t expected = 0; // 0: the length decides the kind
    // Keys are tried from strongest to weakest, so an item with both sha512 and sha256 is pinned
    // by sha512, and a sha1 key refuses the item even when a generic hash key is also present.
    if (couples.Has(L"sha512")) {
        text = couples.Value(L"sha512");
        *kind = kHashTypeSha512;
        expected = kSha512Length;
    } else if (couples.Has(L"sha256")) {
        text = couples.Value(L"sha256");
        *kind = kHashTypeSha256;
        expected = kSha256Length;
    } else if (couples.Has(L"sha1")) {
        list->sha1Seen = 1;
        return E_VQ_VQKI_MANDATORY_HASH_MISSING;
    } else if (couples.Has(L"hash")) {
        text = couples.Value(L"hash");
    } else {
        return E_VQ_VQKI_MANDATORY_HASH_MISSING;
    }
    HRESULT hr = HexTextToBytes(text, &digest->bytes, &digest->length);
    if (hr == E_OUTOFMEMORY)
        return hr;
    if (FAILED(hr))
        return E_VQ_VQKI_MANDATORY_HASH_MISSING;
    // An untyped pin takes its kind from the decoded length: 40 hex digits give 20 bytes, which
    // marks sha1Seen and is then refused; 64 digits give SHA-256; 128 give SHA-512.
    if (expected == 0) {
        if (digest->length == kSha1Length)
            list->sha1Seen = 1;
        if (digest->length == kSha256Length)
            *kind = kHashTypeSha256;
        else if (digest->length == kSha512Length)
            *kind = kHashTypeSha512;
        else
            return E_VQ_VQKI_MANDATORY_HASH_MISSING;
    } else if (digest->length != expected) {
        // A pin of the wrong length can match no file: a typing slip, refused
        // here where the administrator sees it rather than when a container is made.
        return E_VQ_VQKI_MANDATORY_HASH_MISSING;
    }
    return S_OK;
}

uint32_t ReadFlags(const Couples& couples) {
    // Default 0x5, mandatory plus recovery. Later checks overwrite earlier ones, so a true admin
    // wins: "recovery=1;admin=1;sosonly=1" gives 0x6, then 0x46; "normal=1" alone gives 0x4.
    // sosonly, when present, is read instead of helpdesk.
    uint32_t flags = kFlagMandatory | kFlagRecovery;
    if (couples.Has(L"recovery") && !IsTrue(couples.Value(L"recovery")))
        flags = kFlagMandatory;
    if (IsTrue(couples.Value(L"normal")))
        flags = kFlagMandatory;
    if (IsTrue(couples.Value(L"admin")))
        flags = kFlagMandatory | kFlagAdmin;
    const WCHAR* rescueKey = couples.Has(L"sosonly") ? L"sosonly" : L"helpdesk";
    if (IsTrue(couples.Value(rescueKey)))
        flags |= kFlagRescueOnly;
    return flags;
}

HRESULT DupOptional(const WCHAR* text, WCHAR** copy) {
    *copy = nullptr;
    return text != nullptr ? WideStrDup(text, copy) : S_OK;
}

void FreeEntry(MandatoryAccessEntry* entry) {
    if (entry == nullptr)
        return;
    free(entry->name);
    CountedStringFree(entry->hash);
    free(entry->value);
    free(entry->target);
    free(entry->id);
    free(entry);
}

HRESULT MakeEntry(const PolicyListItem& item, const WCHAR* value, const Couples& couples,
                  uint32_t kind, const HeapBytes& digest, MandatoryAccessEntry** out) {
    // Kind and flags are set first and the string copies follow; any failure among the copies
    // frees the partial entry and is returned as E_OUTOFMEMORY.
    MandatoryAccessEntry* entry =
        static_cast<MandatoryAccessEntry*>(calloc(1, sizeof(MandatoryAccessEntry)));
    if (entry == nullptr)
        return E_OUTOFMEMORY;
    entry->hashKind = kind;
    entry->flags = ReadFlags(couples);
    HRESULT hr = WideStrDup(item.name, &entry->name);
    if (SUCCEEDED(hr)) {
        entry->hash = CountedStringAllocBytes(digest.bytes, digest.length);
        if (entry->hash == nullptr)
            hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr))
        hr = WideStrDup(value, &entry->value);
    if (SUCCEEDED(hr))
        hr = DupOptional(couples.Value(L"target"), &entry->target);
    if (SUCCEEDED(hr))
        hr = DupOptional(couples.Value(L"id"), &entry->id);
    if (FAILED(hr)) {
        FreeEntry(entry);
        return hr == E_OUTOFMEMORY ? hr : E_OUTOFMEMORY;
    }
    *out = entry;
    return S_OK;
}

// One item: an entry in *entry, or none for an options-only item.
HRESULT ParseItem(const PolicyListItem& item, MandatoryAccessList* list,
                  MandatoryAccessEntry** entry) {
    *entry = nullptr;
    // A null value parses as an empty property list; a parse failure other than lack of memory is
    // reported as a missing digest.
    const WCHAR* value = item.value != nullptr ? item.value : L"";
    Couples couples;
    HRESULT hr = PropListParse(value, &couples.items, &couples.count, 0, 0, 0);
    if (hr == E_OUTOFMEMORY)
        return hr;
    if (FAILED(hr))
        return E_VQ_VQKI_MANDATORY_HASH_MISSING;
    // Read before the options-only check, so any item can set the flag, even one refused later.
    if (IsTrue(couples.Value(L"NeverRemoveExisting")))
        list->neverRemoveExisting = 1;
    const WCHAR* name = item.name != nullptr ? item.name : L"";
    if (wcscasecmp(name, L"none") == 0 || wcscasecmp(name, L"GlobalOptions") == 0)
        return S_OK;
    // The name is looked up as a file in the access-file locations: it must not
    // lead into another folder.
    hr = CheckAccessFileName(name, static_cast<uint32_t>(wcslen(name)));
    if (FAILED(hr))
        return hr == E_INVALIDARG ? E_INVALID_NAME : hr;
    uint32_t kind = 0;
    HeapBytes digest;
    hr = ReadDigest(couples, list, &kind, &digest);
    if (FAILED(hr))
        return hr;
    return MakeEntry(item, value, couples, kind, digest, entry);
}

} // namespace

HRESULT ParseMandatoryAccessPolicy(MandatoryAccessList* list, uint32_t settingIndex) {
    if (list == nullptr)
        return E_INVALIDARG;
    // Entries of an earlier parse are released, not dropped.
    FreeMandatoryAccessList(list);
    PolicyListItem* items = nullptr;
    uint32_t itemCount = 0;
    HRESULT hr = GetPolicyList(settingIndex, &items, &itemCount);
    if (FAILED(hr))
        return hr;
    // Set before parsing, so it stays 1 when every item is options-only or the parse fails.
    list->notEmpty = itemCount > 0 ? 1 : 0;
    if (itemCount == 0) {
        FreePolicyList(items, itemCount);
        return S_OK;
    }
    // One slot per item suffices: each item adds at most one entry and options-only items add
    // none, so count never passes itemCount.
    list->entries =
        static_cast<MandatoryAccessEntry**>(calloc(itemCount, sizeof(MandatoryAccessEntry*)));
    if (list->entries == nullptr) {
        FreePolicyList(items, itemCount);
        return E_OUTOFMEMORY;
    }
    // The loop stops at the first failing item; a failing ParseItem leaves entry null, so nothing
    // half-made is stored.
    for (uint32_t i = 0; i < itemCount && SUCCEEDED(hr); ++i) {
        MandatoryAccessEntry* entry = nullptr;
        hr = ParseItem(items[i], list, &entry);
        if (entry != nullptr)
            list->entries[list->count++] = entry;
    }
    FreePolicyList(items, itemCount);
    if (FAILED(hr)) {
        FreeMandatoryAccessList(list);
        return hr;
    }
    return S_OK;
}

void FreeMandatoryAccessList(MandatoryAccessList* list) {
    if (list == nullptr)
        return;
    if (list->entries != nullptr) {
        for (uint32_t i = 0; i < list->count; ++i)
            FreeEntry(list->entries[i]);
        free(list->entries);
    }
    list->entries = nullptr;
    list->count = 0;
}
