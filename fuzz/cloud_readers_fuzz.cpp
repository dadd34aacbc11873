// Site answers through every cloud answer reader. Whatever a reader accepts
// must be a complete record set (every item addressable, named, and never
// under a reserved name) that copies, caches and frees cleanly; whatever it
// refuses must leave nothing handed out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cloud/cloudreaders.h"

namespace {

void Check(bool condition) {
    if (!condition)
        __builtin_trap();
}

void CheckItems(HRESULT hr, CloudItem** items, uint32_t count) {
    if (FAILED(hr)) {
        Check(items == nullptr && count == 0);
        return;
    }
    Check((count == 0) == (items == nullptr));
    for (uint32_t i = 0; i < count; ++i) {
        Check(items[i] != nullptr && items[i]->filled == 1);
        Check(items[i]->itemAddress != nullptr && items[i]->name != nullptr);
        Check(CheckReservedName(items[i]->name) == S_OK);
    }
    ListingCache cache;
    Check(ListingCachePut(&cache, L"k", items, count, FALSE) == S_OK);
    CloudItem** copies = nullptr;
    uint32_t copied = 0;
    Check(ListingCacheGet(&cache, L"k", &copies, &copied) == S_OK && copied == count);
    FreeCloudItemArray(copies, copied);
    FreeCloudItemArray(items, count);
}

void CheckUsers(HRESULT hr, CloudUser** users, uint32_t count) {
    if (FAILED(hr))
        Check(users == nullptr && count == 0);
    CloudUser** copies = CopyCloudUserArray(users, count);
    Check((copies == nullptr) == (users == nullptr || count == 0));
    FreeCloudUserArray(copies, count);
    FreeCloudUserArray(users, count);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 1 << 20)
        return 0;
    const char* body = reinterpret_cast<const char*>(data);
    const uint32_t length = static_cast<uint32_t>(size);
    for (BOOL reduced : {FALSE, TRUE}) {
        CloudItem** items = nullptr;
        uint32_t count = 0;
        WCHAR* next = nullptr;
        CheckItems(ReadCloudListing(body, length, &items, &count, &next, reduced), items, count);
        free(next);
        items = nullptr;
        count = 0;
        CheckItems(ReadSharedWithMe(body, length, &items, &count, nullptr, reduced), items, count);
    }
    CloudItem* item = nullptr;
    if (SUCCEEDED(ParseCloudItem(body, length, &item))) {
        CloudItem** one = static_cast<CloudItem**>(malloc(sizeof(CloudItem*)));
        Check(one != nullptr);
        one[0] = item;
        CheckItems(S_OK, one, 1);
    } else {
        Check(item == nullptr);
    }

    CloudPermission** permissions = nullptr;
    uint32_t count = 0;
    const HRESULT hr = ReadCloudPermissions(body, length, &permissions, &count);
    Check(SUCCEEDED(hr) || (permissions == nullptr && count == 0));
    FreeCloudPermissionArray(permissions, count);

    CloudUser** users = nullptr;
    count = 0;
    CheckUsers(ParsePermissionUsers(body, length, &users, &count), users, count);
    users = nullptr;
    count = 0;
    CheckUsers(ReadSharingInformation(body, length, &users, &count), users, count);

    CloudCurrentUser user{};
    if (FAILED(ReadCurrentUser(body, length, &user)))
        Check(user.login == nullptr && user.displayName == nullptr);
    else
        Check(user.login != nullptr && user.login[0] != 0);
    ClearCloudCurrentUser(&user);

    WCHAR* drive = nullptr;
    ReadDriveId(body, length, &drive);
    free(drive);

    iVQJSONItem* root = nullptr;
    if (ParseJson(body, length, &root) == S_OK) {
        CloudSiteUser* siteUser = nullptr;
        ReadSiteUser(root, &siteUser);
        FreeCloudSiteUser(siteUser);
        iVQJSONItem* error = nullptr;
        if (root->GetChild(L"error", &error, FALSE) == S_OK) {
            WCHAR *code = nullptr, *message = nullptr, *inner = nullptr;
            Check(ReadErrorObject(error, &code, &message, &inner) == S_OK);
            free(code);
            free(message);
            free(inner);
            error->Release();
        }
        root->Release();
    }
    return 0;
}
