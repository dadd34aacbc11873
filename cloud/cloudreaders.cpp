/*
 * Turns JSON response bodies from a cloud drive and sharing service into records allocated with
 * calloc: items, item listings, permissions, permission users, sharing information, the current
 * user, site users, error objects and a drive id. Each public reader parses the body with Parse
 * and walks members with Member, MemberPath and Text, which report an absent member as null with
 * S_OK. Records live in unique_ptr holders that call the matching Free function, so an early
 * return frees partial work. Listing readers collect holders in a vector, and HandOut turns them
 * into a caller-owned pointer array only after every element is read.
 */
#include "cloud/cloudreaders.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <memory>
#include <new>
#include <vector>

#include "mail/MailDate.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/trace.h"

namespace {

using Json = ComRef<iVQJSONItem>;

// The deleters let unique_ptr release each record kind through its matching Free function rather
// than delete, which fits records allocated with calloc.
struct ItemDeleter {
    void operator()(CloudItem* item) const { FreeCloudItem(item); }
};
struct UserDeleter {
    void operator()(CloudUser* user) const { FreeCloudUser(user); }
};
struct SiteUserDeleter {
    void operator()(CloudSiteUser* user) const { FreeCloudSiteUser(user); }
};
struct PermissionDeleter {
    void operator()(CloudPermission* permission) const { FreeCloudPermission(permission); }
};
using ItemHolder = std::unique_ptr<CloudItem, ItemDeleter>;
using UserHolder = std::unique_ptr<CloudUser, UserDeleter>;
using SiteUserHolder = std::unique_ptr<CloudSiteUser, SiteUserDeleter>;
using PermissionHolder = std::unique_ptr<CloudPermission, PermissionDeleter>;

// Zero-filled, so every pointer field starts null and every flag and count starts at 0. The
// readers set only what they find and rely on the zeros for everything else.
template <typename T> T* NewRecord() {
    return static_cast<T*>(calloc(1, sizeof(T)));
}

// The member `name` of item, or null when it is absent (or item is null).
HRESULT Member(iVQJSONItem* item, const WCHAR* name, Json* member) {
    // Clearing first means the caller sees null whenever the lookup fails or finds nothing.
    member->reset();
    if (item == nullptr)
        return S_OK;
    // E_NOTFOUND becomes S_OK with member left null, so absence is not an error. Any other failure
    // passes through unchanged.
    const HRESULT hr = item->GetChild(name, member->out(), FALSE);
    return hr == E_NOTFOUND ? S_OK : hr;
}

// The member at the end of a chain of names; a missing level makes it absent.
HRESULT MemberPath(iVQJSONItem* item, std::initializer_list<const WCHAR*> names, Json* member) {
    member->reset();
    // current keeps the level being walked alive while at points into it. Moving next into current
    // before taking at keeps the pointer valid across iterations.
    Json current;
    iVQJSONItem* at = item;
    for (const WCHAR* name : names) {
        Json next;
        const HRESULT hr = Member(at, name, &next);
        if (FAILED(hr))
            return hr;
        // A missing level ends the walk with S_OK and member still null, not with the partial
        // level. For example, {createdBy, user, displayName} on an object without "user" stops at
        // the second name.
        if (!next)
            return S_OK;
        current = std::move(next);
        at = current.get();
    }
    *member = std::move(current);
    return S_OK;
}

// The text of a string value; null for an absent item or any other kind.
HRESULT Text(iVQJSONItem* item, HeapText* text) {
    text->reset();
    // A null item gives null text and S_OK.
    if (item == nullptr)
        return S_OK;
    WCHAR* value = nullptr;
    const HRESULT hr = item->GetString(&value);
    // text takes whatever GetString wrote, even when the call fails, and GetString's HRESULT goes
    // back unchanged to the caller.
    text->reset(value);
    return hr;
}

// Gives the text of a nested member reached through names. An absent level anywhere gives null
// text and S_OK.
HRESULT PathText(iVQJSONItem* item, std::initializer_list<const WCHAR*> names, HeapText* text) {
    Json member;
    const HRESULT hr = MemberPath(item, names, &member);
    if (FAILED(hr))
        return hr;
    return Text(member.get(), text);
}

bool IsArray(iVQJSONItem* item) {
    // kind starts as null, so a failed GetKind never leaves it unset. Only an item whose kind is
    // array passes.
    uint32_t kind = kJsonKindNull;
    return item != nullptr && SUCCEEDED(item->GetKind(&kind)) && kind == kJsonKindArray;
}

// The elements of an array member; an absent member or one of another kind has none.
uint32_t ArrayCount(iVQJSONItem* item) {
    return IsArray(item) ? item->GetCount() : 0;
}

// Writes format with its "%ls" (wide text, null as empty) and "%d" arguments
// into target, or only counts when target is null; the number of characters.
size_t Expand(WCHAR* target, const WCHAR* format, va_list arguments) {
    size_t length = 0;
    // put always advances length but copies only when target is given. This keeps the counting
    // pass and the writing pass in step.
    auto put = [&](const WCHAR* text, size_t count) {
        if (target != nullptr)
            wmemcpy(target + length, text, count);
        length += count;
    };
    // Example: L"/drives/%ls/items/%ls" with "d1" and "i9" gives 8 + 2 + 7 + 2 = 19 characters.
    // Any other '%' sequence, such as "%s", is copied literally and consumes no argument.
    for (const WCHAR* at = format; *at != 0; ++at) {
        // The && chain stops at the terminator, so a lone '%' at the end never reads past the
        // format string.
        if (at[0] == L'%' && at[1] == L'l' && at[2] == L's') {
            const WCHAR* text = va_arg(arguments, const WCHAR*);
            if (text != nullptr)
                put(text, wcslen(text));
            // This skips the 'l' and 's'; the loop's own increment passes the '%'.
            at += 2;
        } else if (at[0] == L'%' && at[1] == L'd') {
            // Sixteen wide characters hold any 32-bit int with its sign and terminator, which is
            // at most 12.
            WCHAR number[16];
            const int count = swprintf(number, 16, L"%d", va_arg(arguments, int));
            put(number, static_cast<size_t>(count));
            at += 1;
        } else {
            put(at, 1);
        }
    }
    return length;
}

// A heap text of exactly the formatted length: the addresses of every item
// stay in its records, so no room is left over.
HRESULT Format(HeapText* out, const WCHAR* format, ...) {
    out->reset();
    va_list arguments, again;
    va_start(arguments, format);
    // Two passes over the same arguments need va_copy, because the first pass consumes arguments.
    va_copy(again, arguments);
    const size_t length = Expand(nullptr, format, arguments);
    va_end(arguments);
    // One more element is allocated for the terminator. Example: Format(&t, L"%d", 42) counts 2
    // and allocates 3.
    WCHAR* text = static_cast<WCHAR*>(malloc((length + 1) * sizeof(WCHAR)));
    if (text != nullptr) {
        Expand(text, format, again);
        text[length] = 0;
    }
    va_end(again);
    out->reset(text);
    // When allocation fails, out stays null and the result is E_OUTOFMEMORY.
    return text != nullptr ? S_OK : E_OUTOFMEMORY;
}

// A copy of the text, or of the empty text when it is null.
HRESULT TextOrEmpty(const HeapText& text, WCHAR** out) {
    // A null text becomes an allocated empty string, so every field filled this way is non-null
    // after success.
    return WideStrDup(text ? text.get() : L"", out);
}

HRESULT Parse(const char* body, uint32_t length, Json* root) {
    // A null body is rejected before it reaches the parser.
    if (body == nullptr)
        return E_INVALIDARG;
    return ParseJson(body, length, root->out());
}

// Role of a permission from its "roles" list: read for a first entry starting
// with 'r', write for another non-empty text, none otherwise.
uint32_t RoleOf(iVQJSONItem* roles) {
    // A null roles item or a non-array has count 0, giving none.
    if (ArrayCount(roles) == 0)
        return kCloudRoleNone;
    Json first;
    HeapText text;
    // Only the first entry counts. If it is not a string, or it is empty, the role is none. For
    // example, ["read","write"] gives read, while ["write"] or ["owner"] gives write.
    if (FAILED(roles->GetChildAt(0, first.out())) || FAILED(Text(first.get(), &text)) || !text ||
        text.get()[0] == 0)
        return kCloudRoleNone;
    return text.get()[0] == L'r' ? kCloudRoleRead : kCloudRoleWrite;
}

// Hands a vector of owned records out as a heap array (null for none).
template <typename T, typename Holder>
HRESULT HandOut(std::vector<Holder>& records, T*** out, uint32_t* count) {
    *out = nullptr;
    *count = 0;
    // An empty vector leaves null and 0 with S_OK. Callers that must report emptiness check for it
    // before calling.
    if (records.empty())
        return S_OK;
    // The array is allocated before any release. If allocation fails, every record is still owned
    // by the vector and freed with it.
    T** array = static_cast<T**>(calloc(records.size(), sizeof(T*)));
    if (array == nullptr)
        return E_OUTOFMEMORY;
    // Each release moves ownership of a record into the array. The caller then owns both the array
    // and its records.
    for (size_t i = 0; i < records.size(); ++i)
        array[i] = records[i].release();
    *out = array;
    *count = static_cast<uint32_t>(records.size());
    // clear drops the holders, which are empty after release.
    records.clear();
    return S_OK;
}

// The item-reading steps: what an item object says, then the addresses built
// from its drive id, parent reference and name.
struct ItemTexts {
    // These are owned texts gathered during one item read. Each one either moves into the
    // CloudItem or is freed when ItemTexts goes out of scope.
    HeapText id, driveType, name, created, modified, webUrl, createdBy, modifiedBy;
    HeapText checkedOutEmail, checkedOutName, parentId, driveId, path;
};

// The addresses of an item with a drive id (the item's id is known). An item
// without a path is the drive root or must be shared; otherwise the path holds
// the drive-relative parent path after its first ':'.
HRESULT BuildAddresses(CloudItem* item, const ItemTexts& t, bool personal, bool isRoot) {
    // Example, business drive: drive "d", id "i", path "/drive/root:/Docs", name "a.txt", parent
    // "p". This gives itemAddress "/drives/d/items/i", pathAddress "/drives/d/root:/Docs/a.txt",
    // relativePath "/Docs/a.txt", parentAddress "/drives/d/items/p" and parentPathAddress
    // "/drives/d/root:/Docs".
    const WCHAR* drive = t.driveId.get();
    HeapText text;
    // An empty second argument yields the drive root, "/drives/<drive>/root:".
    HRESULT hr = Format(&text, L"/drives/%ls/root:%ls", drive, L"");
    if (FAILED(hr))
        return hr;
    item->driveRootAddress = text.release();
    if (FAILED(hr = Format(&text, L"/drives/%ls/items/%ls", drive, t.id.get())))
        return hr;
    item->itemAddress = text.release();
    if (!t.path) {
        // A pathless item that is not the root keeps only the drive and item addresses when it is
        // shared; otherwise it is E_NOTFOUND. shared is 0 for reduced reads, so those fail here.
        if (!isRoot)
            return item->shared ? S_OK : E_NOTFOUND;
        // The root's path address is the drive root, and its relative path is empty.
        if (FAILED(hr = Format(&text, L"/drives/%ls/root:%ls", drive, L"")))
            return hr;
        item->pathAddress = text.release();
        return WideStrDup(L"", &item->relativePath);
    }
    // The parent path is everything after the first ':'. "/drive/root:/Docs" gives "/Docs", and a
    // top-level child's "/drive/root:" gives "".
    const WCHAR* colon = wcschr(t.path.get(), L':');
    if (colon == nullptr || !t.name)
        return E_NOTFOUND;
    const WCHAR* parentPath = colon + 1;
    const WCHAR* name = t.name.get();
    const bool hasParent = static_cast<bool>(t.parentId);
    // On a personal drive the path is used as is: alone without a parent id, or followed by "/"
    // and the name with one. Other drives rebuild it from the drive id and the parent path.
    if (personal && !hasParent)
        hr = WideStrDup(t.path.get(), &item->pathAddress);
    else if (personal)
        hr = Format(&text, L"%ls/%ls", t.path.get(), name);
    else
        hr = Format(&text, L"/drives/%ls/root:%ls/%ls", drive, parentPath, name);
    if (FAILED(hr))
        return hr;
    // Only the Format branches set text. The WideStrDup branch wrote pathAddress directly, and
    // text is still null from the release before it.
    if (text)
        item->pathAddress = text.release();
    // Without a parent id the name is left out. Parent path "/Docs" then gives "/Docs/".
    if (FAILED(hr = Format(&text, L"%ls/%ls", parentPath, hasParent ? name : L"")))
        return hr;
    item->relativePath = text.release();
    if (hasParent) {
        if (FAILED(hr = Format(&text, L"/drives/%ls/items/%ls", drive, t.parentId.get())))
            return hr;
        item->parentAddress = text.release();
    }
    // On a personal drive the parent path address is a copy of the path. Other drives use the
    // drive root followed by the parent path.
    if (personal)
        return WideStrDup(t.path.get(), &item->parentPathAddress);
    if (FAILED(hr = Format(&text, L"/drives/%ls/root:%ls", drive, parentPath)))
        return hr;
    item->parentPathAddress = text.release();
    return S_OK;
}

// The people, size, web URL and sharing data of a full read.
HRESULT ReadFullParts(iVQJSONItem* json, CloudItem* item, ItemTexts* t) {
    HRESULT hr = PathText(json, {L"createdBy", L"user", L"displayName"}, &t->createdBy);
    if (FAILED(hr))
        return hr;
    if (FAILED(hr = PathText(json, {L"lastModifiedBy", L"user", L"displayName"}, &t->modifiedBy)))
        return hr;
    Json size, shared, permissions;
    if (FAILED(hr = Member(json, L"size", &size)))
        return hr;
    // Size is read only when present; otherwise it stays 0 from calloc.
    if (size && FAILED(hr = size->GetInt64(&item->size)))
        return hr;
    Json webUrl;
    if (FAILED(hr = Member(json, L"webUrl", &webUrl)) ||
        FAILED(hr = Text(webUrl.get(), &t->webUrl)))
        return hr;
    if (FAILED(hr = Member(json, L"shared", &shared)) ||
        FAILED(hr = Member(json, L"permissions", &permissions)))
        return hr;
    item->permissionCount = ArrayCount(permissions.get());
    // An item counts as shared when a "shared" member exists, whatever its value, or when it has
    // more than one permission. No "shared" and two permissions gives 1; one permission gives 0.
    item->shared = (shared || item->permissionCount > 1) ? 1 : 0;
    return S_OK;
}

HRESULT ReadItemInto(iVQJSONItem* json, BOOL reduced, CloudItem* item) {
    // Members whose lookup may fail without ending the read.
    Json id, driveType, name, created, modified, publication, folder, parent;
    // A failed lookup of one of these members resets it to null, so the read continues as if the
    // member were absent.
    const std::pair<const WCHAR*, Json*> optional[] = {{L"id", &id},
                                                       {L"driveType", &driveType},
                                                       {L"name", &name},
                                                       {L"createdDateTime", &created},
                                                       {L"lastModifiedDateTime", &modified},
                                                       {L"publication", &publication}};
    for (const auto& entry : optional)
        if (FAILED(Member(json, entry.first, entry.second)))
            entry.second->reset();
    // Failing to look up "folder" or "parentReference" ends the read.
    HRESULT hr = Member(json, L"folder", &folder);
    if (FAILED(hr) || FAILED(hr = Member(json, L"parentReference", &parent)))
        return hr;

    ItemTexts t;
    // This must run before BuildAddresses, which reads item->shared to decide a pathless item.
    if (!reduced && FAILED(hr = ReadFullParts(json, item, &t)))
        return hr;
    if (FAILED(hr = Text(id.get(), &t.id)) || FAILED(hr = Text(name.get(), &t.name)) ||
        FAILED(hr = Text(created.get(), &t.created)) ||
        FAILED(hr = Text(modified.get(), &t.modified)))
        return hr;

    Json checkedOutBy;
    // A null publication makes Member return S_OK with checkedOutBy null, so the item is not
    // checked out.
    if (FAILED(hr = Member(publication.get(), L"checkedOutBy", &checkedOutBy)))
        return hr;
    if (checkedOutBy) {
        item->checkedOut = 1;
        if (FAILED(hr = PathText(checkedOutBy.get(), {L"user", L"email"}, &t.checkedOutEmail)) ||
            FAILED(hr = PathText(checkedOutBy.get(), {L"user", L"displayName"}, &t.checkedOutName)))
            return hr;
    }
    if (folder) {
        item->isFolder = 1;
        Json childCount;
        if (FAILED(hr = Member(folder.get(), L"childCount", &childCount)))
            return hr;
        int32_t children = 0;
        if (childCount && FAILED(hr = childCount->GetInt32(&children)))
            return hr;
        // childCount stays 0 for a folder without "childCount".
        item->childCount = static_cast<uint32_t>(children);
    }

    if (FAILED(hr = Text(driveType.get(), &t.driveType)))
        return hr;
    // The item's own driveType wins, and parentReference's is the fallback.
    if (!t.driveType && FAILED(hr = PathText(parent.get(), {L"driveType"}, &t.driveType)))
        return hr;
    if (FAILED(hr = PathText(parent.get(), {L"id"}, &t.parentId)) ||
        FAILED(hr = PathText(parent.get(), {L"driveId"}, &t.driveId)) ||
        FAILED(hr = PathText(parent.get(), {L"path"}, &t.path)))
        return hr;
    // Matching is exact and case-sensitive.
    const bool personal = t.driveType && wcscmp(t.driveType.get(), L"personal") == 0;
    // A personal drive's item answered without a path is addressed through its id.
    if (!t.path && personal && t.driveId && t.id &&
        FAILED(hr = Format(&t.path, L"/drives/%ls/items/%ls:", t.driveId.get(), t.id.get())))
        return hr;

    const bool isRoot = t.name && wcscmp(t.name.get(), L"root") == 0;
    // Without a drive id the item needs both driveType and id. It gets only itemAddress
    // "/drive/<id>", built in t.path, which replaces any path read from parentReference.
    if (!t.driveId) {
        if (!t.driveType || !t.id)
            return E_NOTFOUND;
        if (FAILED(hr = Format(&t.path, L"/drive/%ls", t.id.get())))
            return hr;
        item->itemAddress = t.path.release();
    } else {
        if (!t.id)
            return E_NOTFOUND;
        if (FAILED(hr = BuildAddresses(item, t, personal, isRoot)))
            return hr;
    }

    // From here on the texts belong to the record. A later failure leaves them with the record the
    // caller discards.
    item->driveId = t.driveId.release();
    item->id = t.id.release();
    // The root's name becomes "/". Every other item keeps its own name, or gets an empty one.
    if (isRoot)
        hr = WideStrDup(L"/", &item->name);
    else
        hr = TextOrEmpty(t.name, &item->name);
    if (FAILED(hr) || FAILED(hr = TextOrEmpty(t.webUrl, &item->webUrl)) ||
        FAILED(hr = TextOrEmpty(t.createdBy, &item->createdBy)) ||
        FAILED(hr = TextOrEmpty(t.modifiedBy, &item->modifiedBy)) ||
        FAILED(hr = TextOrEmpty(t.checkedOutEmail, &item->checkedOutByEmail)) ||
        FAILED(hr = TextOrEmpty(t.checkedOutName, &item->checkedOutByName)))
        return hr;
    // A date is parsed only when present. An absent date keeps its calloc zero.
    if (t.created && FAILED(hr = ParseIsoDateTime(t.created.get(), &item->created)))
        return hr;
    if (t.modified && FAILED(hr = ParseIsoDateTime(t.modified.get(), &item->modified)))
        return hr;
    // modifiedCopy starts out equal to modified.
    item->modifiedCopy = item->modified;
    item->remote = 0;
    item->filled = 1;
    // The name check runs last, on the final name. ReadCloudListing drops an element whose read
    // ends in E_INVALID_NAME instead of failing the whole listing.
    if (FAILED(hr = CheckReservedName(item->name)))
        return hr;
    return S_OK;
}

// The array member "first", else "second"; null when neither is an array.
HRESULT FindArray(iVQJSONItem* root, const WCHAR* first, const WCHAR* second, Json* array) {
    // A present member that is not an array falls through to the second name. For example,
    // {"children": {}, "value": []} uses "value".
    for (const WCHAR* name : {first, second}) {
        const HRESULT hr = Member(root, name, array);
        if (FAILED(hr))
            return hr;
        if (IsArray(array->get()))
            return S_OK;
    }
    // Member may have left a non-array in array, so it is cleared.
    array->reset();
    return S_OK;
}

void ClearListingOuts(CloudItem*** items, uint32_t* count, WCHAR** nextLink) {
    *items = nullptr;
    *count = 0;
    // nextLink is optional; readers that return no link may pass null.
    if (nextLink != nullptr)
        *nextLink = nullptr;
}

// A listing body parsed, its array found under "first", else "second", and
// counted; E_NO_MORE_FILES when it holds nothing.
HRESULT OpenListing(const char* body, uint32_t length, const WCHAR* first, const WCHAR* second,
                    Json* root, Json* array, uint32_t* total) {
    HRESULT hr = Parse(body, length, root);
    if (FAILED(hr) || FAILED(hr = FindArray(root->get(), first, second, array)))
        return hr;
    *total = ArrayCount(array->get());
    // A missing or empty array gives E_NO_MORE_FILES, which the listing readers pass straight
    // back.
    return *total == 0 ? E_NO_MORE_FILES : S_OK;
}

} // namespace

HRESULT ReadCloudItem(iVQJSONItem* json, BOOL reduced, CloudItem** item) {
    // reduced skips the people, size, web URL and sharing data that ReadFullParts reads.
    if (json == nullptr || item == nullptr)
        return E_INVALIDARG;
    *item = nullptr;
    ItemHolder record(NewRecord<CloudItem>());
    if (!record)
        return E_OUTOFMEMORY;
    // On failure the holder frees the partial record, and *item stays null.
    const HRESULT hr = ReadItemInto(json, reduced, record.get());
    if (FAILED(hr))
        return hr;
    *item = record.release();
    return S_OK;
}

HRESULT ParseCloudItem(const char* body, uint32_t length, CloudItem** item) {
    if (item == nullptr)
        return E_INVALIDARG;
    *item = nullptr;
    Json root;
    const HRESULT hr = Parse(body, length, &root);
    if (FAILED(hr))
        return hr;
    // A parsed single item is always read in full.
    return ReadCloudItem(root.get(), FALSE, item);
}

HRESULT ReadCloudListing(const char* body, uint32_t length, CloudItem*** items, uint32_t* count,
                         WCHAR** nextLink, BOOL reduced) try {
    if (items == nullptr || count == nullptr)
        return E_INVALIDARG;
    ClearListingOuts(items, count, nextLink);
    Json root, array;
    uint32_t total = 0;
    HRESULT hr = OpenListing(body, length, L"children", L"value", &root, &array, &total);
    if (FAILED(hr))
        return hr;
    std::vector<ItemHolder> kept;
    // Reserving total up front means emplace_back never reallocates below. A raw item therefore
    // never sits unowned when a throw happens.
    kept.reserve(total);
    for (uint32_t i = 0; i < total; ++i) {
        Json element;
        CloudItem* item = nullptr;
        if (FAILED(hr = array->GetChildAt(static_cast<int32_t>(i), element.out())))
            return hr;
        hr = ReadCloudItem(element.get(), reduced, &item);
        // An element with a reserved or invalid name is skipped. Any other failure ends the
        // listing, and kept frees what was read.
        if (hr == E_INVALID_NAME)
            continue;
        if (FAILED(hr))
            return hr;
        kept.emplace_back(item);
    }
    // The site names the next page under either member.
    Json next;
    if (FAILED(hr = Member(root.get(), L"user@example.com", &next)))
        return hr;
    if (!next && FAILED(hr = Member(root.get(), L"@odata.nextLink", &next)))
        return hr;
    // The link is read before HandOut, so a failure here happens before any records are handed
    // out.
    HeapText link;
    if (FAILED(hr = Text(next.get(), &link)))
        return hr;
    if (FAILED(hr = HandOut<CloudItem>(kept, items, count)))
        return hr;
    // The link is released only after HandOut succeeds. A null link means there is no further
    // page.
    if (nextLink != nullptr)
        *nextLink = link.release();
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT ReadSharedWithMe(const char* body, uint32_t length, CloudItem*** items, uint32_t* count,
                         WCHAR** nextLink, BOOL reduced) try {
    if (items == nullptr || count == nullptr)
        return E_INVALIDARG;
    ClearListingOuts(items, count, nextLink);
    Json root, array;
    uint32_t total = 0;
    // This reader looks under "value" first, the reverse of ReadCloudListing.
    HRESULT hr = OpenListing(body, length, L"value", L"children", &root, &array, &total);
    if (FAILED(hr))
        return hr;
    std::vector<ItemHolder> kept;
    kept.reserve(total);
    for (uint32_t i = 0; i < total; ++i) {
        Json element, remote;
        if (FAILED(hr = array->GetChildAt(static_cast<int32_t>(i), element.out())) ||
            FAILED(hr = element->GetChild(L"remoteItem", remote.out(), FALSE)))
            return hr;
        CloudItem* item = nullptr;
        hr = ReadCloudItem(remote.get(), reduced, &item);
        // Only out of memory ends the listing. Any other failed element is skipped.
        if (hr == E_OUTOFMEMORY)
            return hr;
        if (FAILED(hr))
            continue;
        // The holder takes ownership before any field is written, so a later return frees the
        // item.
        ItemHolder holder(item);
        item->remote = 1;
        // Only an item with a drive id can be addressed by its path.
        if (item->pathAddress == nullptr && item->driveId != nullptr) {
            HeapText path;
            if (FAILED(hr = Format(&path, L"/drives/%ls/root:/%ls", item->driveId, item->name)))
                return hr;
            item->pathAddress = path.release();
        }
        kept.push_back(std::move(holder));
    }
    // No next link is produced here, so *nextLink stays null from ClearListingOuts.
    return HandOut<CloudItem>(kept, items, count);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

namespace {

// One permission granted to a user; null (and S_OK) for a sharing link.
HRESULT ReadPermission(iVQJSONItem* entry, PermissionHolder* out) {
    out->reset();
    Json grantedTo, user, invitation, roles, idItem;
    // An entry without "grantedTo", such as a sharing link, gives S_OK with a null record, and the
    // caller skips it.
    HRESULT hr = Member(entry, L"grantedTo", &grantedTo);
    if (FAILED(hr) || !grantedTo)
        return hr;
    if (FAILED(hr = Member(grantedTo.get(), L"user", &user)))
        return hr;
    // A "grantedTo" without "user" gives E_NOTFOUND, which fails the whole permissions read.
    if (!user)
        return E_NOTFOUND;
    PermissionHolder record(NewRecord<CloudPermission>());
    if (!record)
        return E_OUTOFMEMORY;
    HeapText userId, displayName, email, id;
    if (FAILED(hr = PathText(user.get(), {L"id"}, &userId)) ||
        FAILED(hr = PathText(user.get(), {L"displayName"}, &displayName)) ||
        FAILED(hr = PathText(user.get(), {L"email"}, &email)))
        return hr;
    if (!displayName)
        return E_NOTFOUND;
    // The email falls back first to the invitation's email, then to the id of the inviting user.
    if (!email) {
        if (FAILED(hr = Member(entry, L"invitation", &invitation)) ||
            FAILED(hr = PathText(invitation.get(), {L"email"}, &email)))
            return hr;
        if (!email) {
            Json invitedBy;
            if (FAILED(hr = MemberPath(invitation.get(), {L"invitedBy", L"user"}, &invitedBy)))
                return hr;
            if (!invitedBy)
                return E_NOTFOUND;
            if (FAILED(hr = PathText(invitedBy.get(), {L"id"}, &email)))
                return hr;
        }
    }
    if (FAILED(hr = Member(entry, L"id", &idItem)) || FAILED(hr = Member(entry, L"roles", &roles)))
        return hr;
    if (FAILED(hr = Text(idItem.get(), &id)))
        return hr;
    // id and roles are required. A roles value that is not an array still passes here, and RoleOf
    // gives it none.
    if (!id || !roles)
        return E_NOTFOUND;
    record->role = RoleOf(roles.get());
    record->email = email.release();
    record->userId = userId.release();
    record->displayName = displayName.release();
    record->permissionId = id.release();
    *out = std::move(record);
    return S_OK;
}

} // namespace

HRESULT ReadCloudPermissions(const char* body, uint32_t length, CloudPermission*** permissions,
                             uint32_t* count) try {
    if (permissions == nullptr || count == nullptr)
        return E_INVALIDARG;
    *permissions = nullptr;
    *count = 0;
    Json root, value;
    HRESULT hr = Parse(body, length, &root);
    if (FAILED(hr) || FAILED(hr = Member(root.get(), L"value", &value)))
        return hr;
    // A missing or non-array "value" gives E_NOTFOUND. An empty array gives S_OK with null and 0.
    if (!IsArray(value.get()))
        return E_NOTFOUND;
    const uint32_t total = value->GetCount();
    std::vector<PermissionHolder> records;
    records.reserve(total);
    for (uint32_t i = 0; i < total; ++i) {
        Json entry;
        PermissionHolder record;
        if (FAILED(hr = value->GetChildAt(static_cast<int32_t>(i), entry.out())) ||
            FAILED(hr = ReadPermission(entry.get(), &record)))
            return hr;
        // A null record comes from an entry without "grantedTo" and adds nothing.
        if (record)
            records.push_back(std::move(record));
    }
    return HandOut<CloudPermission>(records, permissions, count);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CutUrlBefore(const WCHAR* url, const WCHAR* separator, WCHAR** prefix) {
    if (url == nullptr || separator == nullptr || prefix == nullptr)
        return E_INVALIDARG;
    *prefix = nullptr;
    // The prefix is everything before the first occurrence of separator. L"a/b/:f:/c" with "/:f:/"
    // gives "a/b".
    const WCHAR* at = wcsstr(url, separator);
    // When the separator is missing, a warning goes to the trace if it is open. The result is S_OK
    // with a null prefix, so callers can try another source.
    if (at == nullptr) {
        if (TraceIsOpen())
            TraceWrite(TraceGetGlobal(), kTraceWarning,
                       L"Unhandled case, the Url format (<%ls>) has changed and does not contains "
                       L"<%ls>. Issues may occur when importing sharelink. It may be false "
                       L"positive in OneDrive On Prem.",
                       url, separator);
        return S_OK;
    }
    // The length counts characters before the separator, and one extra is allocated for the
    // terminator.
    const size_t length = static_cast<size_t>(at - url);
    WCHAR* copy = static_cast<WCHAR*>(malloc((length + 1) * sizeof(WCHAR)));
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    wmemcpy(copy, url, length);
    copy[length] = 0;
    *prefix = copy;
    return S_OK;
}

namespace {

HRESULT ReadPermissionUser(iVQJSONItem* entry, UserHolder* out) {
    UserHolder user(NewRecord<CloudUser>());
    if (!user)
        return E_OUTOFMEMORY;
    Json roles;
    HRESULT hr = Member(entry, L"roles", &roles);
    if (FAILED(hr))
        return hr;
    user->role = RoleOf(roles.get());
    HeapText address, linkUrl, key, odataId;
    if (FAILED(hr = PathText(entry, {L"invitation", L"email"}, &address)) ||
        FAILED(hr = PathText(entry, {L"link", L"webUrl"}, &linkUrl)) ||
        FAILED(hr = PathText(entry, {L"id"}, &key)))
        return hr;
    // The site address comes from the link's webUrl cut before "/:f:/". If that yields nothing, it
    // comes from "@odata.id" cut before "/_api".
    if (linkUrl && FAILED(hr = CutUrlBefore(linkUrl.get(), L"/:f:/", &user->siteAddress)))
        return hr;
    if (user->siteAddress == nullptr) {
        if (FAILED(hr = PathText(entry, {L"@odata.id"}, &odataId)))
            return hr;
        if (odataId && FAILED(hr = CutUrlBefore(odataId.get(), L"/_api", &user->siteAddress)))
            return hr;
    }
    // A missing "id" gives an empty key, not null.
    if (FAILED(hr = TextOrEmpty(key, &user->key)))
        return hr;
    user->address = address.release();
    user->linkUrl = linkUrl.release();
    *out = std::move(user);
    return S_OK;
}

} // namespace

HRESULT ReadPermissionUsers(iVQJSONItem* json, CloudUser*** users, uint32_t* count) try {
    if (json == nullptr || users == nullptr || count == nullptr)
        return E_INVALIDARG;
    *users = nullptr;
    *count = 0;
    Json value;
    HRESULT hr = Member(json, L"value", &value);
    if (FAILED(hr))
        return hr;
    // A missing, non-array or empty "value" gives E_NO_MORE_FILES. Every element yields a record,
    // and any failure ends the read.
    const uint32_t total = ArrayCount(value.get());
    if (total == 0)
        return E_NO_MORE_FILES;
    std::vector<UserHolder> records;
    records.reserve(total);
    for (uint32_t i = 0; i < total; ++i) {
        Json entry;
        UserHolder user;
        if (FAILED(hr = value->GetChildAt(static_cast<int32_t>(i), entry.out())) ||
            FAILED(hr = ReadPermissionUser(entry.get(), &user)))
            return hr;
        // The vector was reserved to total, so push_back does not reallocate here.
        records.push_back(std::move(user));
    }
    return HandOut<CloudUser>(records, users, count);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT ParsePermissionUsers(const char* body, uint32_t length, CloudUser*** users,
                             uint32_t* count) {
    if (users == nullptr || count == nullptr)
        return E_INVALIDARG;
    *users = nullptr;
    *count = 0;
    Json root;
    const HRESULT hr = Parse(body, length, &root);
    if (FAILED(hr))
        return hr;
    // Parses the body, then hands the root to ReadPermissionUsers.
    return ReadPermissionUsers(root.get(), users, count);
}

namespace {

// A required member: E_NOTFOUND when absent.
HRESULT Required(iVQJSONItem* item, const WCHAR* name, Json* member) {
    const HRESULT hr = Member(item, name, member);
    if (FAILED(hr))
        return hr;
    // An absent member is E_NOTFOUND; any lookup failure is passed on.
    return *member ? S_OK : E_NOTFOUND;
}

// A required array member: E_NOTFOUND when absent or not an array.
HRESULT RequiredArray(iVQJSONItem* item, const WCHAR* name, Json* member) {
    const HRESULT hr = Required(item, name, member);
    if (FAILED(hr))
        return hr;
    // A present member of another kind is also E_NOTFOUND.
    return IsArray(member->get()) ? S_OK : E_NOTFOUND;
}

// The people invited through one sharing link.
HRESULT ReadLinkInvitations(iVQJSONItem* link, std::vector<UserHolder>* records) {
    Json details, invitations;
    HRESULT hr = Required(link, L"linkDetails", &details);
    // "linkDetails" and its "Invitations" array are required.
    if (FAILED(hr) || FAILED(hr = RequiredArray(details.get(), L"Invitations", &invitations)))
        return hr;
    const uint32_t total = invitations->GetCount();
    // A link with no invitations returns before "LinkKind" and "ShareId" are required, so it needs
    // neither.
    if (total == 0)
        return S_OK;
    Json linkKindItem, shareIdItem;
    HeapText shareId;
    int32_t linkKind = 0;
    if (FAILED(hr = Required(details.get(), L"LinkKind", &linkKindItem)) ||
        FAILED(hr = linkKindItem->GetInt32(&linkKind)) ||
        FAILED(hr = Required(details.get(), L"ShareId", &shareIdItem)) ||
        FAILED(hr = Text(shareIdItem.get(), &shareId)))
        return hr;
    if (!shareId)
        return E_NOTFOUND;
    for (uint32_t i = 0; i < total; ++i) {
        Json invitation, invitee;
        if (FAILED(hr = invitations->GetChildAt(static_cast<int32_t>(i), invitation.out())) ||
            FAILED(hr = Required(invitation.get(), L"invitee", &invitee)))
            return hr;
        UserHolder user(NewRecord<CloudUser>());
        if (!user)
            return E_OUTOFMEMORY;
        HeapText email, loginName;
        if (FAILED(hr = PathText(invitee.get(), {L"email"}, &email)) ||
            FAILED(hr = PathText(invitee.get(), {L"loginName"}, &loginName)))
            return hr;
        // address gets a copy because key takes the original email text. When there is no email,
        // both stay null.
        if (email && FAILED(hr = WideStrDup(email.get(), &user->address)))
            return hr;
        if (FAILED(hr = WideStrDup(shareId.get(), &user->shareId)))
            return hr;
        user->key = email.release();
        user->loginName = loginName.release();
        // entryKind is 0 for link invitees and 1 in ReadPrincipal, which marks the source of each
        // entry in the combined list.
        user->entryKind = 0;
        user->linkKind = static_cast<uint32_t>(linkKind);
        records->push_back(std::move(user));
    }
    return S_OK;
}

// One principal with a direct role.
HRESULT ReadPrincipal(iVQJSONItem* entry, std::vector<UserHolder>* records) {
    Json principal, roleItem;
    HRESULT hr = Required(entry, L"principal", &principal);
    if (FAILED(hr))
        return hr;
    HeapText email, name, loginName;
    if (FAILED(hr = PathText(principal.get(), {L"email"}, &email)) ||
        FAILED(hr = PathText(principal.get(), {L"name"}, &name)) ||
        FAILED(hr = PathText(principal.get(), {L"loginName"}, &loginName)))
        return hr;
    // The principal's email is required; it becomes the key, while address holds the principal's
    // "name".
    if (!email)
        return E_NOTFOUND;
    int32_t role = 0;
    if (FAILED(hr = Required(entry, L"role", &roleItem)) || FAILED(hr = roleItem->GetInt32(&role)))
        return hr;
    UserHolder user(NewRecord<CloudUser>());
    if (!user)
        return E_OUTOFMEMORY;
    user->key = email.release();
    user->address = name.release();
    user->loginName = loginName.release();
    user->entryKind = 1;
    // Role 1 maps to read. Any other number maps to write.
    user->role = role == 1 ? kCloudRoleRead : kCloudRoleWrite;
    records->push_back(std::move(user));
    return S_OK;
}

} // namespace

HRESULT ReadSharingInformation(const char* body, uint32_t length, CloudUser*** users,
                               uint32_t* count) try {
    if (users == nullptr || count == nullptr)
        return E_INVALIDARG;
    *users = nullptr;
    *count = 0;
    Json root, information, links, principals;
    HRESULT hr = Parse(body, length, &root);
    // "permissionsInformation" and its "links" and "principals" arrays are all required.
    if (FAILED(hr) || FAILED(hr = Required(root.get(), L"permissionsInformation", &information)) ||
        FAILED(hr = RequiredArray(information.get(), L"links", &links)) ||
        FAILED(hr = RequiredArray(information.get(), L"principals", &principals)))
        return hr;
    std::vector<UserHolder> records;
    // The reserve is only a hint, because each link can add any number of invitees.
    records.reserve(links->GetCount() + principals->GetCount());
    // Link invitees are appended before principals, so they come first in the output. Both arrays
    // empty gives S_OK with null and 0.
    for (uint32_t i = 0; i < links->GetCount(); ++i) {
        Json link;
        if (FAILED(hr = links->GetChildAt(static_cast<int32_t>(i), link.out())) ||
            FAILED(hr = ReadLinkInvitations(link.get(), &records)))
            return hr;
    }
    for (uint32_t i = 0; i < principals->GetCount(); ++i) {
        Json entry;
        if (FAILED(hr = principals->GetChildAt(static_cast<int32_t>(i), entry.out())) ||
            FAILED(hr = ReadPrincipal(entry.get(), &records)))
            return hr;
    }
    return HandOut<CloudUser>(records, users, count);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

namespace {

bool HasText(const HeapText& text) {
    // Both null and "" count as no text.
    return text && text.get()[0] != 0;
}

HRESULT Dup(const WCHAR* text, HeapText* out) {
    WCHAR* copy = nullptr;
    const HRESULT hr = WideStrDup(text, &copy);
    // out takes whatever WideStrDup produced, and the HRESULT is passed on.
    out->reset(copy);
    return hr;
}

// Puts text into a field of the caller's record, freeing what it held.
void Put(WCHAR** field, HeapText* text) {
    // The caller's record may hold values from an earlier read. text is left empty afterwards.
    free(*field);
    *field = text->release();
}

HRESULT ReadCurrentUserInto(const char* body, uint32_t length, CloudCurrentUser* user) {
    Json root, title, email, id, loginName, principalName;
    HRESULT hr = Parse(body, length, &root);
    if (FAILED(hr))
        return hr;
    const std::pair<const WCHAR*, Json*> members[] = {{L"Title", &title},
                                                      {L"Email", &email},
                                                      {L"Id", &id},
                                                      {L"LoginName", &loginName},
                                                      {L"userPrincipalName", &principalName}};
    // Unlike the item reader, a failed lookup of any of these members ends the read.
    for (const auto& member : members)
        if (FAILED(hr = Member(root.get(), member.first, member.second)))
            return hr;
    HeapText titleText, emailText, loginNameText, principalText;
    if (FAILED(hr = Text(title.get(), &titleText)) || FAILED(hr = Text(email.get(), &emailText)) ||
        FAILED(hr = Text(loginName.get(), &loginNameText)) ||
        FAILED(hr = Text(principalName.get(), &principalText)))
        return hr;

    const HeapText* loginSource = nullptr;
    // The login comes from the first non-empty of userPrincipalName, Email, Title and LoginName.
    // An empty principal name with Email "a@b" gives login "a@b".
    for (const HeapText* candidate : {&principalText, &emailText, &titleText, &loginNameText})
        if (HasText(*candidate)) {
            loginSource = candidate;
            break;
        }
    if (loginSource == nullptr)
        return E_HTTP_403_FORBIDDEN;
    HeapText login, mail, first, last, display, userId;
    // The mail falls back to the login only when Email is null. An Email that is present but empty
    // is kept as empty.
    if (FAILED(hr = Dup(loginSource->get(), &login)) ||
        FAILED(hr = Dup(emailText ? emailText.get() : login.get(), &mail)))
        return hr;
    if (titleText) {
        // display gets the full title before the title is cut below.
        if (FAILED(hr = Dup(titleText.get(), &display)))
            return hr;
        // "First Last": the first blank separates the two names.
        if (const WCHAR* blank = wcschr(titleText.get(), L' ')) {
            if (FAILED(hr = Dup(blank + 1, &last)))
                return hr;
            // This ends the title at the blank, in the buffer titleText owns, so only the first
            // name remains.
            titleText.get()[blank - titleText.get()] = 0;
            if (FAILED(hr = Dup(titleText.get(), &first)))
                return hr;
        }
    }
    if (id) {
        int32_t number = 0;
        // A numeric Id becomes decimal text.
        if (FAILED(hr = id->GetInt32(&number)) || FAILED(hr = Format(&userId, L"%d", number)))
            return hr;
    }
    // displayName, login and email are always replaced, so displayName becomes null when there is
    // no title. firstName, lastName and userId are replaced only when found, so older values
    // remain otherwise.
    Put(&user->displayName, &display);
    Put(&user->login, &login);
    Put(&user->email, &mail);
    if (first)
        Put(&user->firstName, &first);
    if (last)
        Put(&user->lastName, &last);
    if (userId)
        Put(&user->userId, &userId);
    return S_OK;
}

} // namespace

HRESULT ReadCurrentUser(const char* body, uint32_t length, CloudCurrentUser* user) {
    if (user == nullptr)
        return E_INVALIDARG;
    // ReadCurrentUserInto writes to user only after every step has succeeded.
    const HRESULT hr = ReadCurrentUserInto(body, length, user);
    // A failed read therefore wrote nothing, and clearing wipes what the record held before.
    if (FAILED(hr))
        ClearCloudCurrentUser(user);
    return hr;
}

HRESULT ReadSiteUser(iVQJSONItem* json, CloudSiteUser** user) {
    if (json == nullptr || user == nullptr)
        return E_INVALIDARG;
    *user = nullptr;
    Json email, id, principalName, loginName;
    HRESULT hr = Member(json, L"Email", &email);
    if (FAILED(hr))
        return hr;
    HeapText emailText;
    uint32_t kind = kJsonKindNull;
    // Email must be a non-empty string. Anything else, including a failed kind or text read, gives
    // E_INVALID_DATA.
    if (!email || FAILED(email->GetKind(&kind)) || kind != kJsonKindString ||
        FAILED(Text(email.get(), &emailText)) || !HasText(emailText))
        return E_INVALID_DATA;
    // Id, UserPrincipalName and LoginName must be present.
    if (FAILED(hr = Required(json, L"Id", &id)) ||
        FAILED(hr = Required(json, L"UserPrincipalName", &principalName)) ||
        FAILED(hr = Required(json, L"LoginName", &loginName)))
        return hr;
    SiteUserHolder record(NewRecord<CloudSiteUser>());
    if (!record)
        return E_OUTOFMEMORY;
    int32_t number = 0;
    HeapText idText, principal, login, loginCopy, loginNameText;
    if (FAILED(hr = id->GetInt32(&number)) || FAILED(hr = Format(&idText, L"%d", number)) ||
        FAILED(hr = Text(principalName.get(), &principal)) ||
        FAILED(hr = Text(loginName.get(), &loginNameText)))
        return hr;
    // login and loginCopy each get their own copy of the principal name, and both stay null when
    // it is null.
    if (principal && (FAILED(hr = Dup(principal.get(), &login)) ||
                      FAILED(hr = Dup(principal.get(), &loginCopy))))
        return hr;
    record->id = idText.release();
    record->userPrincipalName = principal.release();
    record->email = emailText.release();
    record->login = login.release();
    record->loginCopy = loginCopy.release();
    record->loginName = loginNameText.release();
    // found marks a record that was filled from a response.
    record->found = 1;
    *user = record.release();
    return S_OK;
}

HRESULT ReadErrorObject(iVQJSONItem* error, WCHAR** code, WCHAR** message, WCHAR** innerCode) {
    // Every given output is cleared first, even when error is null.
    for (WCHAR** out : {code, message, innerCode})
        if (out != nullptr)
            *out = nullptr;
    if (error == nullptr)
        return E_INVALIDARG;
    HeapText codeText, messageText, innerText;
    uint32_t kind = kJsonKindNull;
    HRESULT hr = error->GetKind(&kind);
    if (FAILED(hr))
        return hr;
    // A bare string error fills only code. An object fills code, message and innerError.code, each
    // null when absent.
    if (kind == kJsonKindString) {
        if (FAILED(hr = Text(error, &codeText)))
            return hr;
    } else if (FAILED(hr = PathText(error, {L"code"}, &codeText)) ||
               FAILED(hr = PathText(error, {L"message"}, &messageText)) ||
               FAILED(hr = PathText(error, {L"innerError", L"code"}, &innerText))) {
        return hr;
    }
    // Each output is optional; a null pointer just skips that text, which the HeapText then frees.
    if (code != nullptr)
        *code = codeText.release();
    if (message != nullptr)
        *message = messageText.release();
    if (innerCode != nullptr)
        *innerCode = innerText.release();
    return S_OK;
}

HRESULT ReadDriveId(const char* body, uint32_t length, WCHAR** driveId) {
    if (driveId == nullptr)
        return E_INVALIDARG;
    *driveId = nullptr;
    Json root;
    HeapText id;
    HRESULT hr = Parse(body, length, &root);
    // The top-level "id" is read from the parsed body.
    if (FAILED(hr) || FAILED(hr = PathText(root.get(), {L"id"}, &id)))
        return hr;
    // A missing id is E_NOTFOUND, and *driveId stays null.
    if (!id)
        return E_NOTFOUND;
    *driveId = id.release();
    return S_OK;
}
