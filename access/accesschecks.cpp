// Checks and listings over the accesses of one wrappings collection.
#include "access/accesschecks.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>

#include "access/accessfile.h"
#include "access/accesstree.h"
#include "config/settings.h"
#include "runtime/catalogue.h"
#include "runtime/interfaces.h"
#include "runtime/strings.h"
#include "runtime/system.h"

namespace {

// Holds one interface reference and releases it when the holder goes out of scope; a null pointer
// is skipped, so an empty holder is fine to destroy.
template <class T> struct Ref {
    T* p = nullptr;
    ~Ref() {
        if (p != nullptr)
            p->Release();
    }
    // Gives the raw slot to a call that fills an out-parameter; use it only while the holder is
    // empty, because a pointer already held would be overwritten without Release.
    T** out() { return &p; }
    T* operator->() const { return p; }
    // Hands the reference to the caller, who then owns it, and empties the holder so its
    // destructor releases nothing.
    T* detach() {
        T* q = p;
        p = nullptr;
        return q;
    }
};

// Owns an entry array filled by CollectAccessEntries and frees it with FreeAccessInfoArray at
// scope exit, so early error returns leak nothing.
struct Entries {
    VQCA_AccessInfo* records = nullptr;
    uint32_t count = 0;
    ~Entries() { FreeAccessInfoArray(records, count); }
};

// Frees a text from FormatFileTimeAlloc with free when the scope ends.
struct HeapText {
    WCHAR* p = nullptr;
    ~HeapText() { free(p); }
};

// Frees a text made by LoadCatalogString or FormatCatalogString with FreeCatalogString, the
// release that matches those calls.
struct CatalogText {
    WCHAR* p = nullptr;
    ~CatalogText() { FreeCatalogString(p); }
};

// Tested on 64-bit entry values and on 32-bit wrapping flags; both bits must be clear for the
// access to count as a user access.
bool IsUserAccess(uint64_t flags) {
    return (flags & (kAccessFlagRescue | kAccessFlagMandatory)) == 0;
}

// An access counts only once here even when it has both the recovery and the administrator bit.
bool IsAdminLevel(uint64_t flags) {
    return IsUserAccess(flags) && (flags & (kAccessFlagRecovery | kAccessFlagAdministrator)) != 0;
}

// The access file attached to an indirect wrapping (slot 1), referenced, or null.
iAccessFile* AttachedFile(iCtlWrapping* wrapping) {
    // The object interface is needed to reach numbered items; a wrapping without it has no
    // attached file.
    Ref<iCtlObject> object;
    if (FAILED(wrapping->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(object.out()))))
        return nullptr;
    // GetItem gives back a referenced item, which is released below after the access-file
    // interface has been asked for.
    IUnknown* item = object->GetItem(1);
    if (item == nullptr)
        return nullptr;
    iAccessFile* file = nullptr;
    // The status is not checked: file stays null when the item is not an access file, and a null
    // result means no file.
    item->QueryInterface(IID_iAccessFile, reinterpret_cast<void**>(&file));
    item->Release();
    return file;
}

// Appends a catalogue text formatted with one wide argument (or none).
bool AppendCatalog(std::wstring* out, uint32_t id, const WCHAR* argument) {
    CatalogText text;
    // With no argument the plain text is loaded, so that no format call is made without a value to
    // insert; a null result (text missing or out of memory) becomes false, which callers report as
    // E_OUTOFMEMORY.
    text.p = argument != nullptr ? FormatCatalogString(id, argument) : LoadCatalogString(id);
    if (text.p == nullptr)
        return false;
    out->append(text.p);
    return true;
}

// A wrapping without a name gives an empty string, so wcslen and formatting never see null.
const WCHAR* LabelOf(iCtlWrapping* wrapping) {
    const WCHAR* label = wrapping->GetNamePtr();
    return label != nullptr ? label : L"";
}

// Copies the built text into a new heap string for the caller, who frees it.
HRESULT HandOut(const std::wstring& text, WCHAR** out) {
    return WideStrDup(text.c_str(), out);
}

} // namespace

// ---- Duplicates and counts ----

HRESULT CheckAccessAbsent(iCtlWrappings* wrappings, const GUID* id) {
    // The found wrapping is held only for its kind and is released on return; any Find failure
    // other than E_NOTFOUND is passed through unchanged.
    if (wrappings == nullptr || id == nullptr)
        return E_INVALIDARG;
    Ref<iCtlWrapping> found;
    HRESULT hr = wrappings->Find(id, found.out(), nullptr);
    if (hr == E_NOTFOUND)
        return S_OK;
    if (FAILED(hr))
        return hr;
    switch (found->GetType()) {
    case kWrappingKindPassword:
        return E_VQ_VQKI_PWD_ACCESS_ALREADY_EXISTS;
    case kWrappingKindCertificate:
        return E_VQ_VQKI_RSA_ACCESS_ALREADY_EXISTS;
    case kWrappingKindIndirect:
        return E_VQ_VQKI_IND_ACCESS_ALREADY_EXISTS;
    default:
        return E_INTERNAL;
    }
}

// The three counters are set only after the whole loop succeeds, so a failed collection leaves the
// caller's values untouched.
HRESULT CountAccessesByFlags(iCtlWrappings* wrappings, uint32_t* total, uint32_t* bit1,
                             uint32_t* bit0) {
    if (wrappings == nullptr)
        return E_INVALIDARG;
    Entries entries;
    // FALSE asks for the unmerged entries, so each password or certificate access is counted on
    // its own.
    HRESULT hr = CollectAccessEntries(wrappings, kWrappingKindPassword | kWrappingKindCertificate,
                                      FALSE, &entries.records, &entries.count);
    if (FAILED(hr))
        return hr;
    uint32_t t = 0, b1 = 0, b0 = 0;
    for (uint32_t i = 0; i < entries.count; ++i) {
        const uint64_t flags = entries.records[i].wrappingValue;
        if (!IsUserAccess(flags))
            continue;
        ++t;
        // One access with both bits adds to both bit1 and bit0.
        if ((flags & kAccessFlagAdministrator) != 0)
            ++b1;
        if ((flags & kAccessFlagRecovery) != 0)
            ++b0;
    }
    if (total != nullptr)
        *total = t;
    if (bit1 != nullptr)
        *bit1 = b1;
    if (bit0 != nullptr)
        *bit0 = b0;
    return S_OK;
}

// TRUE asks for merged entries, unlike CountAccessesByFlags.
HRESULT CheckAdminAccessCount(iCtlWrappings* wrappings, uint32_t required) {
    if (wrappings == nullptr)
        return E_INVALIDARG;
    Entries entries;
    HRESULT hr = CollectAccessEntries(wrappings, kWrappingKindPassword | kWrappingKindCertificate,
                                      TRUE, &entries.records, &entries.count);
    if (FAILED(hr))
        return hr;
    // An empty collection passes only when nothing is required; with required 1 it falls through
    // to the missing status.
    if (entries.count == 0 && required == 0)
        return S_OK;
    uint32_t users = 0, admins = 0;
    for (uint32_t i = 0; i < entries.count; ++i) {
        const uint64_t flags = entries.records[i].wrappingValue;
        if (IsUserAccess(flags))
            ++users;
        if (IsAdminLevel(flags))
            ++admins;
    }
    // Either branch passes. Example: required 3, two user accesses and both administrator-level
    // gives users 2 and admins 2, so admins >= users passes although 2 < 3. Required 2 with one
    // admin-level and one plain user access gives admins 1 and users 2, which fails with TOO_FEW.
    if (entries.count != 0 && (admins >= required || (admins != 0 && admins >= users)))
        return S_OK;
    // Only a requirement of exactly 1 gets the missing status; 0 (with entries present), 2 and
    // higher get the too-few status.
    return required == 1 ? E_VQ_VQKI_ADMIN_ACCESS_MISSING : E_VQ_VQKI_ADMIN_ACCESSES_TOO_FEW;
}

// Index 0 skips the settings read altogether, and a setting of 0 still asks for one
// administrator-level access.
HRESULT CheckAdminAccessCountPolicy(iCtlWrappings* wrappings, uint32_t settingIndex) {
    uint32_t required = 1;
    if (settingIndex != 0) {
        required = GetPolicyDword(settingIndex);
        if (required == 0)
            required = 1;
    }
    return CheckAdminAccessCount(wrappings, required);
}

// Wrappings are indexed from 1 to GetCount inclusive, and every loop in this file does the same.
HRESULT FindLatestWrapping(iCtlWrappings* wrappings, uint32_t kindMask, BOOL excludeMandatory,
                           iCtlWrapping** wrapping) {
    if (wrappings == nullptr || wrapping == nullptr)
        return E_INVALIDARG;
    Ref<iCtlWrapping> best;
    uint64_t bestTime = 0;
    bool bestSuperseded = false;
    const uint32_t count = wrappings->GetCount();
    // Each candidate is released when its Ref leaves scope unless it was taken as the new best.
    for (uint32_t i = 1; i <= count; ++i) {
        Ref<iCtlWrapping> candidate;
        HRESULT hr = wrappings->GetAt(i, candidate.out());
        if (FAILED(hr))
            return hr;
        const uint32_t flags = candidate->GetFlags();
        // Kinds are bits, so kindMask can select several at once.
        if ((flags & kAccessFlagRescue) != 0 || (candidate->GetType() & kindMask) == 0 ||
            (excludeMandatory && (flags & kAccessFlagMandatory) != 0))
            continue;
        uint64_t time = 0;
        hr = candidate->GetModificationTime(&time);
        if (FAILED(hr))
            return hr;
        const bool superseded = (flags & kAccessFlagSuperseded) != 0;
        // A current access always beats a superseded one, and a superseded one never replaces a
        // current best. Within the same state only a strictly later time wins, so for equal times
        // the earlier index stays.
        bool better = best.p == nullptr;
        if (!better && bestSuperseded && !superseded)
            better = true;
        else if (!better && bestSuperseded == superseded && time > bestTime)
            better = true;
        if (better) {
            // The old best is released by hand before the slot is reused, because assigning best.p
            // directly would not release it.
            if (best.p != nullptr)
                best.p->Release();
            best.p = candidate.detach();
            bestTime = time;
            bestSuperseded = superseded;
        }
    }
    if (best.p == nullptr)
        return E_NOTFOUND;
    *wrapping = best.detach();
    return S_OK;
}

// ---- Superseded accesses ----

namespace {

// The label followed by " OLD", as a new counted string.
HRESULT OldLabel(CountedString label, CountedString* out) {
    // Example: the label "Main" becomes "Main OLD". A null label gives just " OLD".
    std::wstring text(label != nullptr ? label : L"", CountedStringLen(label));
    text += L" OLD";
    *out = CountedStringDup(text.c_str());
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Info is the info record of one kind, Interface the kind interface with GetInfo and SetInfo, and
// Clear frees what GetInfo put into the record.
template <class Info, class Interface, void (*Clear)(Info*)>
HRESULT SupersedeKind(iCtlWrapping* wrapping, const IID& iid, const GUID* successor,
                      bool renameId) {
    Ref<Interface> kind;
    HRESULT hr = wrapping->QueryInterface(iid, reinterpret_cast<void**>(kind.out()));
    if (FAILED(hr))
        return hr;
    Info info;
    // The record is zeroed so that fields GetInfo does not set hold no garbage when it is edited
    // and written back.
    memset(&info, 0, sizeof info);
    hr = kind->GetInfo(&info);
    if (FAILED(hr))
        return hr;
    CountedString label = nullptr;
    // The old label is freed only after the new one exists, so when OldLabel fails the record
    // still holds its own label for Clear.
    hr = OldLabel(info.label, &label);
    if (SUCCEEDED(hr)) {
        // After this swap, Clear frees the new label together with the rest of the record.
        CountedStringFree(info.label);
        info.label = label;
        info.flags |= kAccessFlagSuperseded;
        info.optionalIdPresent = 1;
        info.optionalId = *successor;
        hr = FileTimeNow(&info.modificationTime);
    }
    // The name id is computed from the label that already ends in " OLD", so a renamed password
    // access moves to a new id and no longer collides with its successor's id.
    if (SUCCEEDED(hr) && renameId) {
        std::wstring text(info.label, CountedStringLen(info.label));
        hr = ComputeNameGuid(text.c_str(), reinterpret_cast<uint8_t*>(&info.id));
    }
    // Nothing is written back unless every step succeeded; the record is cleared on success and on
    // failure once GetInfo has filled it.
    if (SUCCEEDED(hr))
        hr = kind->SetInfo(&info);
    Clear(&info);
    return hr;
}

} // namespace

HRESULT SupersedeAccess(iCtlWrapping* wrapping, const GUID* successor) {
    if (wrapping == nullptr || successor == nullptr)
        return E_INVALIDARG;
    // Only certificate and password accesses can be superseded; only the password kind is given a
    // new id, while a certificate keeps its id.
    switch (wrapping->GetType()) {
    case kWrappingKindCertificate:
        return SupersedeKind<RsaWrappingInfo, iCtlWrappingRSA, ClearRsaWrappingInfo>(
            wrapping, IID_iCtlWrappingRSA, successor, false);
    case kWrappingKindPassword:
        return SupersedeKind<PwdWrappingInfo, iCtlWrappingPwd, ClearPwdWrappingInfo>(
            wrapping, IID_iCtlWrappingPwd, successor, true);
    default:
        return E_INVALIDARG;
    }
}

// Null arguments and GetAt failures both give FALSE, the same answer as when no such access
// exists.
BOOL HasSupersededAccessFor(iCtlWrappings* wrappings, const GUID* successor) {
    if (wrappings == nullptr || successor == nullptr)
        return FALSE;
    const uint32_t count = wrappings->GetCount();
    for (uint32_t i = 1; i <= count; ++i) {
        Ref<iCtlWrapping> w;
        // A wrapping counts only when it has the superseded bit and its optional id equals the
        // successor; one whose optional id cannot be read is skipped.
        if (FAILED(wrappings->GetAt(i, w.out())))
            return FALSE;
        if ((w->GetFlags() & kAccessFlagSuperseded) == 0)
            continue;
        GUID id;
        if (SUCCEEDED(w->GetOptionalId(&id)) && memcmp(&id, successor, sizeof id) == 0)
            return TRUE;
    }
    return FALSE;
}

// ---- The tree of access files ----

bool IsVisited(const VisitedNode* list, const GUID* id) {
    // Linear scan comparing all 16 bytes of each id.
    for (; list != nullptr; list = list->next)
        if (memcmp(&list->id, id, sizeof list->id) == 0)
            return true;
    return false;
}

// The node is put at the head of the list, so the list holds the visited ids newest first.
HRESULT PushVisited(VisitedNode** list, const GUID* id) {
    VisitedNode* node = static_cast<VisitedNode*>(malloc(sizeof(VisitedNode)));
    if (node == nullptr)
        return E_OUTOFMEMORY;
    node->id = *id;
    node->next = *list;
    *list = node;
    return S_OK;
}

// Frees every node and leaves *list null, so the list can be reused or freed again.
void FreeVisitedList(VisitedNode** list) {
    while (*list != nullptr) {
        VisitedNode* next = (*list)->next;
        free(*list);
        *list = next;
    }
}

// The search is depth-first in collection order and returns the first match. The visited list is
// shared by the whole walk, so files reached through several paths or through a cycle are searched
// only once.
HRESULT FindWrappingDeep(iCtlWrappings* wrappings, const GUID* id, iCtlWrapping** wrapping,
                         VisitedNode** visited) {
    if (wrappings == nullptr || id == nullptr || visited == nullptr)
        return E_INVALIDARG;
    // Any answer other than E_NOTFOUND ends the search here, whether the id was found or Find
    // failed.
    HRESULT hr = wrappings->Find(id, wrapping, nullptr);
    if (hr != E_NOTFOUND)
        return hr;
    const uint32_t count = wrappings->GetCount();
    for (uint32_t i = 1; i <= count; ++i) {
        Ref<iCtlWrapping> w;
        hr = wrappings->GetAt(i, w.out());
        if (FAILED(hr))
            return hr;
        // Only indirect accesses lead to further access files.
        if (w->GetType() != kWrappingKindIndirect)
            continue;
        Ref<iAccessFile> file;
        file.p = AttachedFile(w.p);
        // An indirect access without an attached file is skipped, not treated as an error.
        if (file.p == nullptr)
            continue;
        GUID fileId;
        hr = file->GetId(&fileId);
        if (FAILED(hr))
            return hr;
        // The file id is recorded before descending, so a file that leads back to itself stops at
        // this check on the second visit.
        if (IsVisited(*visited, &fileId))
            continue;
        hr = PushVisited(visited, &fileId);
        if (FAILED(hr))
            return hr;
        Ref<iCtlWrappings> inner;
        hr = file->GetWrappings(inner.out());
        if (FAILED(hr))
            return hr;
        // A failure or a match deeper in the tree ends the walk; only E_NOTFOUND moves on to the
        // next indirect access.
        hr = FindWrappingDeep(inner.p, id, wrapping, visited);
        if (hr != E_NOTFOUND)
            return hr;
    }
    return E_NOTFOUND;
}

// Owns the visited list for one walk and frees it on every outcome.
HRESULT FindWrappingInTree(iCtlWrappings* wrappings, const GUID* id, iCtlWrapping** wrapping) {
    VisitedNode* visited = nullptr;
    HRESULT hr = FindWrappingDeep(wrappings, id, wrapping, &visited);
    FreeVisitedList(&visited);
    return hr;
}

// ---- Comparisons ----

HRESULT CompareWrappingSets(iCtlWrappings* a, iCtlWrappings* b, BOOL* bOnly, BOOL* aOnly,
                            BOOL* timeDiffers) {
    // Nothing is written to the out flags until both passes succeed.
    if (a == nullptr || b == nullptr)
        return E_INVALIDARG;
    BOOL onlyA = FALSE, onlyB = FALSE, times = FALSE;
    const uint32_t countA = a->GetCount();
    // This pass does not stop at the first id that b lacks, because every shared access still has
    // to have its modification times compared.
    for (uint32_t i = 1; i <= countA; ++i) {
        Ref<iCtlWrapping> w;
        HRESULT hr = a->GetAt(i, w.out());
        if (FAILED(hr))
            return hr;
        GUID id;
        hr = w->GetId(&id);
        if (FAILED(hr))
            return hr;
        Ref<iCtlWrapping> other;
        hr = b->Find(&id, other.out(), nullptr);
        // An id missing from b only sets the flag; the loop goes on.
        if (hr == E_NOTFOUND) {
            onlyA = TRUE;
            continue;
        }
        if (FAILED(hr))
            return hr;
        // Times are compared exactly, so any difference in the 64-bit values sets the flag.
        uint64_t ta = 0, tb = 0;
        hr = w->GetModificationTime(&ta);
        if (SUCCEEDED(hr))
            hr = other->GetModificationTime(&tb);
        if (FAILED(hr))
            return hr;
        if (ta != tb)
            times = TRUE;
    }
    const uint32_t countB = b->GetCount();
    // This pass stops at the first id that a lacks, since the flag cannot change after that.
    for (uint32_t i = 1; i <= countB && !onlyB; ++i) {
        Ref<iCtlWrapping> w;
        HRESULT hr = b->GetAt(i, w.out());
        if (FAILED(hr))
            return hr;
        GUID id;
        hr = w->GetId(&id);
        if (FAILED(hr))
            return hr;
        // A null out pointer only tests whether the id is present.
        hr = a->Find(&id, nullptr, nullptr);
        if (hr == E_NOTFOUND)
            onlyB = TRUE;
        else if (FAILED(hr))
            return hr;
    }
    if (bOnly != nullptr)
        *bOnly = onlyB;
    if (aOnly != nullptr)
        *aOnly = onlyA;
    if (timeDiffers != nullptr)
        *timeDiffers = times;
    return S_OK;
}

// Example: a holds X, Y and Z and b holds Y, which gives an array of three slots with count 2,
// holding X and Z.
HRESULT ListWrappingsMissing(iCtlWrappings* a, iCtlWrappings* b, iCtlWrapping*** missing,
                             uint32_t* count) {
    if (a == nullptr || b == nullptr || missing == nullptr || count == nullptr)
        return E_INVALIDARG;
    *missing = nullptr;
    *count = 0;
    const uint32_t total = a->GetCount();
    iCtlWrapping** array = nullptr;
    uint32_t used = 0;
    HRESULT hr = S_OK;
    // The loop also ends when a Find failure is left in hr.
    for (uint32_t i = 1; i <= total && SUCCEEDED(hr); ++i) {
        Ref<iCtlWrapping> w;
        GUID id;
        hr = a->GetAt(i, w.out());
        if (SUCCEEDED(hr))
            hr = w->GetId(&id);
        if (FAILED(hr))
            break;
        hr = b->Find(&id, nullptr, nullptr);
        // A found id leaves hr successful and the loop goes on; any other failure stays in hr and
        // ends the loop at the next check.
        if (hr != E_NOTFOUND)
            continue; // present, or a failure that ends the loop
        hr = S_OK;
        // The array is made only for the first missing wrapping, sized for all of a, which is the
        // most that can be missing; with none missing the result stays null.
        if (array == nullptr) {
            array = static_cast<iCtlWrapping**>(calloc(total, sizeof(iCtlWrapping*)));
            if (array == nullptr) {
                hr = E_OUTOFMEMORY;
                break;
            }
        }
        array[used++] = w.detach();
    }
    // On failure, every reference gathered so far is released and the array is freed, so the
    // caller gets nothing.
    if (FAILED(hr)) {
        for (uint32_t i = 0; i < used; ++i)
            array[i]->Release();
        free(array);
        return hr;
    }
    *missing = array;
    *count = used;
    return S_OK;
}

// ---- Texts ----

WCHAR* AppendWideString(WCHAR* first, const WCHAR* text) {
    // The caller gives up ownership of first; the return value is the only valid pointer
    // afterwards.
    if (text == nullptr || text[0] == 0)
        return first;
    // With no first string, a copy is made, or null is returned if WideStrDup fails.
    if (first == nullptr) {
        WCHAR* copy = nullptr;
        return SUCCEEDED(WideStrDup(text, &copy)) ? copy : nullptr;
    }
    const size_t a = wcslen(first), b = wcslen(text);
    // The size covers both lengths plus the terminator, which is copied together with text.
    WCHAR* joined = static_cast<WCHAR*>(malloc((a + b + 1) * sizeof(WCHAR)));
    if (joined != nullptr) {
        memcpy(joined, first, a * sizeof(WCHAR));
        memcpy(joined + a, text, (b + 1) * sizeof(WCHAR));
    }
    // first is freed even when the allocation failed, so a null return leaves the caller with
    // nothing to free.
    free(first);
    return joined;
}

namespace {

// One block of "access" lines under a heading (one or several).
bool DescribeList(std::wstring* out, iCtlWrapping** list, uint32_t count, uint32_t one,
                  uint32_t several) {
    // An empty list adds no heading. A count of 1 picks the singular heading text, and any larger
    // count picks the plural.
    if (count == 0)
        return true;
    if (!AppendCatalog(out, count == 1 ? one : several, nullptr))
        return false;
    out->append(L"\n");
    for (uint32_t i = 0; i < count; ++i) {
        if (!AppendCatalog(out, kMsgAccessLine, LabelOf(list[i])))
            return false;
        out->append(L"\n");
    }
    return true;
}

// Also works for a null list with a count of 0, as ListWrappingsMissing returns when nothing is
// missing.
void FreeList(iCtlWrapping** list, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        list[i]->Release();
    free(list);
}

} // namespace

// The text lists added accesses first, then removed accesses, then flag changes in the order of
// after.
HRESULT DescribeAccessChanges(iCtlWrappings* before, iCtlWrappings* after, WCHAR** text) {
    if (before == nullptr || after == nullptr || text == nullptr)
        return E_INVALIDARG;
    std::wstring out;
    iCtlWrapping** added = nullptr;
    iCtlWrapping** removed = nullptr;
    uint32_t addedCount = 0, removedCount = 0;
    // Accesses in after but not in before are the added ones; the second call swaps the sets to
    // get the removed ones.
    HRESULT hr = ListWrappingsMissing(after, before, &added, &addedCount);
    if (SUCCEEDED(hr))
        hr = ListWrappingsMissing(before, after, &removed, &removedCount);
    if (SUCCEEDED(hr) &&
        (!DescribeList(&out, added, addedCount, kMsgAccessAddedOne, kMsgAccessAddedSeveral) ||
         !DescribeList(&out, removed, removedCount, kMsgAccessRemovedOne,
                       kMsgAccessRemovedSeveral)))
        hr = E_OUTOFMEMORY;
    // Both lists are freed whether or not the earlier steps succeeded.
    FreeList(added, addedCount);
    FreeList(removed, removedCount);
    const uint32_t count = after->GetCount();
    for (uint32_t i = 1; i <= count && SUCCEEDED(hr); ++i) {
        Ref<iCtlWrapping> w, old;
        GUID id;
        hr = after->GetAt(i, w.out());
        if (SUCCEEDED(hr))
            hr = w->GetId(&id);
        if (FAILED(hr))
            break;
        const uint32_t kind = w->GetType();
        // Flag changes are reported only for password and certificate accesses.
        if (kind != kWrappingKindPassword && kind != kWrappingKindCertificate)
            continue;
        // An access that is only in after was already listed as added, so it is skipped here.
        hr = before->Find(&id, old.out(), nullptr);
        if (hr == E_NOTFOUND) {
            hr = S_OK;
            continue;
        }
        if (FAILED(hr))
            break;
        const uint32_t now = w->GetFlags(), then = old->GetFlags();
        const WCHAR* label = LabelOf(w.p);
        bool ok = true;
        // XOR keeps the bits that differ. Example: then has the administrator bit and now does
        // not, so the lost text is added with the access's label.
        if (((now ^ then) & kAccessFlagAdministrator) != 0)
            ok = AppendCatalog(&out,
                               (now & kAccessFlagAdministrator) != 0 ? kMsgAdministratorGained
                                                                     : kMsgAdministratorLost,
                               label) &&
                 (out.append(L"\n"), true);
        if (ok && ((now ^ then) & kAccessFlagRecovery) != 0)
            ok = AppendCatalog(
                     &out, (now & kAccessFlagRecovery) != 0 ? kMsgRecoveryGained : kMsgRecoveryLost,
                     label) &&
                 (out.append(L"\n"), true);
        if (!ok)
            hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr))
        return hr;
    return HandOut(out, text);
}

// *text is cleared at the start, so it stays null on every failure after the argument check.
HRESULT FormatAccessInfoText(const VQCA_AccessInfo* info, WCHAR** text, BOOL oneLine) {
    if (info == nullptr || text == nullptr)
        return E_INVALIDARG;
    *text = nullptr;
    // The one-line form separates elements with a comma; the other form starts each element on a
    // new indented line.
    const WCHAR* separator = oneLine ? L", " : L"\n      ";
    std::wstring out;
    // The separator goes before every element except the first.
    auto element = [&](uint32_t id, const WCHAR* argument) {
        if (!out.empty())
            out += separator;
        return AppendCatalog(&out, id, argument);
    };
    // The counted name is copied into a terminated string for the formatter; a null name gives an
    // empty label.
    std::wstring label(info->name != nullptr ? info->name : L"", CountedStringLen(info->name));
    bool ok = element(kMsgAccessLabel, label.c_str());
    uint32_t kindText = kMsgAccessKindOther;
    if (info->kind == kAccessKindPassword)
        kindText = kMsgAccessKindPassword;
    else if (info->kind == kAccessKindCertificate)
        kindText = kMsgAccessKindCertificate;
    else if (info->kind == kAccessKindIndirect)
        kindText = kMsgAccessKindIndirect;
    ok = ok && element(kindText, nullptr);
    // 39 is passed as the buffer size, so FormatGuid is limited to this buffer.
    WCHAR guid[39];
    GUID id;
    memcpy(&id, info->accessId, sizeof id);
    FormatGuid(id, guid, 39);
    ok = ok && element(kMsgAccessId, guid);

    struct FlagText {
        uint64_t bit;
        uint32_t id;
    };
    // Flag texts are listed in this table's order, not in bit order.
    static const FlagText kFlagTexts[] = {
        {kAccessFlagMandatory, kMsgFlagMandatory},
        {kAccessFlagRecovery, kMsgFlagRecovery},
        {kAccessFlagAdministrator, kMsgFlagAdministrator},
        {kAccessFlagRescue, kMsgFlagRescue},
        {kAccessFlagListed5, kMsgFlagListed},
        {kAccessFlagRescueModeOnly, kMsgFlagRescueOnly},
    };
    std::wstring flags;
    for (const FlagText& f : kFlagTexts) {
        if ((info->wrappingValue & f.bit) == 0)
            continue;
        // Each present flag text gets a leading space, so several texts are separated by single
        // spaces.
        flags += L" ";
        ok = ok && AppendCatalog(&flags, f.id, nullptr);
    }
    // When no listed bit is set, the no-flags text is used instead.
    if (flags.empty()) {
        flags += L" ";
        ok = ok && AppendCatalog(&flags, kMsgFlagNone, nullptr);
    }
    // The +1 skips the leading space that comes before the first flag text.
    ok = ok && element(kMsgAccessFlags, flags.c_str() + 1);
    if (ok && info->kind == kAccessKindIndirect) {
        // Only indirect accesses show a file name.
        std::wstring name(info->thirdText != nullptr ? info->thirdText : L"",
                          CountedStringLen(info->thirdText));
        ok = element(kMsgAccessFileName, name.c_str());
    }
    const uint64_t created = info->lastValues[0], modified = info->lastValues[1];
    // A creation time equal to kNoAccessTime is left out.
    if (ok && created != kNoAccessTime) {
        HeapText when;
        ok =
            SUCCEEDED(FormatFileTimeAlloc(&created, &when.p)) && element(kMsgAccessCreated, when.p);
    }
    // The modification time is shown only when it differs from the creation time and is set.
    if (ok && modified != created && modified != kNoAccessTime) {
        HeapText when;
        ok = SUCCEEDED(FormatFileTimeAlloc(&modified, &when.p)) &&
             element(kMsgAccessModified, when.p);
    }
    if (!ok)
        return E_OUTOFMEMORY;
    return HandOut(out, text);
}

// ---- Lookups and counts ----

HRESULT FindWrappingByUserName(iCtlWrappings* wrappings, uint32_t kindMask, BOOL excludeMandatory,
                               BOOL onlyPasswords, iCtlWrapping** wrapping) {
    // Kinds are tested as bits of kindMask, as in FindLatestWrapping.
    if (wrappings == nullptr || wrapping == nullptr)
        return E_INVALIDARG;
    const uint32_t count = wrappings->GetCount();
    // This pre-scan can answer E_NOTFOUND before the user name is even read.
    if (onlyPasswords) {
        for (uint32_t i = 1; i <= count; ++i) {
            Ref<iCtlWrapping> w;
            HRESULT hr = wrappings->GetAt(i, w.out());
            if (FAILED(hr))
                return hr;
            if (IsUserAccess(w->GetFlags()) && w->GetType() != kWrappingKindPassword)
                return E_NOTFOUND;
        }
    }
    CountedString user = nullptr;
    // Failure to get the name, or a null name, gives E_UNEXPECTED rather than a not-found answer.
    if (FAILED(GetEffectiveUserName(&user)) || user == nullptr)
        return E_UNEXPECTED;
    // The counted name is copied so it can be freed at once and the loop compares against the
    // copy.
    std::wstring name(user, CountedStringLen(user));
    CountedStringFree(user);
    for (uint32_t i = 1; i <= count; ++i) {
        Ref<iCtlWrapping> w;
        HRESULT hr = wrappings->GetAt(i, w.out());
        if (FAILED(hr))
            return hr;
        const uint32_t flags = w->GetFlags();
        if ((flags & kAccessFlagRescue) != 0 || (w->GetType() & kindMask) == 0 ||
            (excludeMandatory && (flags & kAccessFlagMandatory) != 0))
            continue;
        const WCHAR* label = LabelOf(w.p);
        // Labels of another length are rejected before any character is compared.
        if (wcslen(label) != name.size())
            continue;
        bool same = true;
        // Case is ignored character by character with towlower, so the result follows the current
        // C locale.
        for (size_t k = 0; k < name.size() && same; ++k)
            same =
                towlower(static_cast<wint_t>(label[k])) == towlower(static_cast<wint_t>(name[k]));
        if (same) {
            *wrapping = w.detach();
            return S_OK;
        }
    }
    return E_NOTFOUND;
}

// A GetAt failure gives FALSE, the same as when no such access exists.
BOOL HasAdministratorAccess(iCtlWrappings* wrappings) {
    if (wrappings == nullptr)
        return FALSE;
    const uint32_t count = wrappings->GetCount();
    for (uint32_t i = 1; i <= count; ++i) {
        Ref<iCtlWrapping> w;
        if (FAILED(wrappings->GetAt(i, w.out())))
            return FALSE;
        const uint32_t kind = w->GetType(), flags = w->GetFlags();
        if ((kind == kWrappingKindPassword || kind == kWrappingKindCertificate) &&
            (flags & kAccessFlagAdministrator) != 0)
            return TRUE;
        // For indirect accesses the test is reversed: the access counts unless its not-admin bit
        // is set.
        if (kind == kWrappingKindIndirect && (flags & kAccessFlagIndirectNotAdmin) == 0)
            return TRUE;
    }
    return FALSE;
}

// An expected count of 0 is rejected as an argument, so this check can never require zero plain
// accesses.
HRESULT CheckPlainAccessCount(iCtlWrappings* wrappings, uint32_t expected) {
    if (wrappings == nullptr || expected == 0)
        return E_INVALIDARG;
    Entries entries;
    HRESULT hr = CollectAccessEntries(wrappings, kWrappingKindPassword | kWrappingKindCertificate,
                                      TRUE, &entries.records, &entries.count);
    if (FAILED(hr))
        return hr;
    uint32_t plain = 0;
    // Plain means none of the mandatory, bit 3 and rescue bits; the entries are merged, since TRUE
    // is passed above.
    for (uint32_t i = 0; i < entries.count; ++i)
        if ((entries.records[i].wrappingValue &
             (kAccessFlagMandatory | kAccessFlagStored3 | kAccessFlagRescue)) == 0)
            ++plain;
    return plain == expected ? S_OK : E_VQ_VQKI_PLAIN_ACCESS_COUNT;
}

HRESULT CountAccessesByKind(iCtlWrappings* wrappings, uint32_t* password, uint32_t* certificate,
                            uint32_t* indirect, uint32_t* bit1, uint32_t* bit0, uint32_t* bit2) {
    if (wrappings == nullptr)
        return E_INVALIDARG;
    // The slots, in order: password, certificate, indirect, administrator, recovery, mandatory.
    // They match the order of outs below.
    uint32_t counts[6] = {};
    const uint32_t count = wrappings->GetCount();
    for (uint32_t i = 1; i <= count; ++i) {
        Ref<iCtlWrapping> w;
        HRESULT hr = wrappings->GetAt(i, w.out());
        if (FAILED(hr))
            return hr;
        const uint32_t flags = w->GetFlags();
        // Only rescue wrappings are left out, so mandatory and superseded ones are counted.
        if ((flags & kAccessFlagRescue) != 0)
            continue;
        switch (w->GetType()) {
        case kWrappingKindPassword:
            ++counts[0];
            break;
        case kWrappingKindCertificate:
            ++counts[1];
            break;
        case kWrappingKindIndirect:
            ++counts[2];
            break;
        default:
            break;
        }
        // Flag counts take every wrapping that is not rescue, including indirect ones and kinds
        // the switch ignores.
        counts[3] += (flags & kAccessFlagAdministrator) != 0;
        counts[4] += (flags & kAccessFlagRecovery) != 0;
        counts[5] += (flags & kAccessFlagMandatory) != 0;
    }
    // Any null out pointer is skipped; the others are written only after the whole loop succeeds.
    uint32_t* outs[6] = {password, certificate, indirect, bit1, bit0, bit2};
    for (int i = 0; i < 6; ++i)
        if (outs[i] != nullptr)
            *outs[i] = counts[i];
    return S_OK;
}
