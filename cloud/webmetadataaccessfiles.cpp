// The access-file operations of the web metadata storage: listing, records,
// loading, downloading and uploading the access files of the location folder.
//
// Stale ids: the name map remembers the item id of each access file as the
// last listing found it. A file removed and uploaded again since then has a
// new id, so the first request on the remembered id fails; the operation then
// lists the folder again (RelistAndResolve) and repeats the failed step once
// (ReachAccessFile). A second failure is the answer.
//
// Uploads go into the location folder under the caller's name with conflict
// behaviour "replace" and do not touch the name map: a later lookup of a new
// name lists the folder again.
#include <cstdlib>
#include <cwchar>

#include "access/accessfile.h"
#include "cloud/cloudrecords.h"
#include "cloud/internal/webmetadatastorageimpl.h"
#include "runtime/fileutil.h"
#include "runtime/fslayer.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"

namespace {

using webmetadata::CountedHolder;
using webmetadata::ItemHolder;

// The shortest request time-out a load asks for (a time-out of 0 leaves the
// request's own alone).
constexpr uint32_t kLoadMinimumMs = 30000;

// The client's statuses pass through unchanged, but a success with
// information (an HTTP 2xx code) is a plain success here.
HRESULT Plain(HRESULT hr) {
    return SUCCEEDED(hr) ? S_OK : hr;
}

// The user token's impersonation for the length of an operation (nothing
// with no token); ended on every path that started it.
class Impersonation {
public:
    Impersonation() = default;
    Impersonation(const Impersonation&) = delete;
    Impersonation& operator=(const Impersonation&) = delete;
    ~Impersonation() {
        if (active_)
            RevertImpersonation();
    }
    HRESULT Begin(void* token) {
        if (token == nullptr)
            return S_OK;
        const HRESULT hr = ImpersonateToken(token);
        active_ = SUCCEEDED(hr);
        return hr;
    }

private:
    bool active_ = false;
};

bool EndsWithNoCase(const WCHAR* name, const WCHAR* suffix) {
    return WideStrEndsWith(name, suffix, 0) != 0;
}

} // namespace

// ---- Shared steps of this file ----

namespace {

// GetItem of an address into *record; a success that delivered no single
// item counts as a failure (the item is not there).
HRESULT FetchItem(iVQCloudFile* file, const WCHAR* address, ItemHolder* record) {
    record->reset();
    const HRESULT hr = file->GetItem(address, &TakeSingleItemCallback, nullptr, &record->p);
    if (FAILED(hr))
        return hr;
    return record->p != nullptr ? S_OK : E_NOTFOUND;
}

// DownloadToMemory of an address into *bytes.
HRESULT FetchBytes(iVQCloudFile* file, const WCHAR* address, CountedHolder* bytes) {
    bytes->reset();
    return file->DownloadToMemory(address, 0, 0, &CopyPayloadCallback, nullptr, &bytes->p, nullptr);
}

} // namespace

HRESULT CVQWebMetadataStorage::ReachAccessFile(const WCHAR* name,
                                               const std::function<HRESULT()>& prepare,
                                               const std::function<HRESULT(const WCHAR*)>& step,
                                               WCHAR** address) {
    if (address != nullptr)
        *address = nullptr;
    WCHAR* text = nullptr;
    HRESULT hr = ResolveAccessFileAddress(name, &text);
    HeapText held(text);
    if (FAILED(hr))
        return hr;
    if (prepare && FAILED(hr = prepare()))
        return hr;
    if (FAILED(step(held.get()))) {
        hr = RelistAndResolve(name, &text);
        held.reset(text);
        if (FAILED(hr))
            return hr;
        if (prepare && FAILED(hr = prepare()))
            return hr;
        if (FAILED(hr = step(held.get())))
            return hr;
    }
    if (address != nullptr)
        *address = held.release();
    return S_OK;
}

// ---- Listing ----

HRESULT CVQWebMetadataStorage::ListAccessFileNames(WCHAR*** names, uint32_t* count) {
    CLockerScope lock(*this);
    if (m_cloudFile == nullptr)
        return E_NOT_INITIALIZED;
    if (count == nullptr)
        return E_INVALIDARG;
    if (names != nullptr)
        *names = nullptr;
    *count = 0;
    CloudItem** items = nullptr;
    uint32_t found = 0;
    HRESULT hr = RefreshListing(&items, &found);
    if (FAILED(hr))
        return hr;
    WCHAR** array = nullptr;
    if (names != nullptr && found != 0) {
        array = static_cast<WCHAR**>(calloc(found, sizeof(WCHAR*)));
        if (array == nullptr) {
            FreeCloudItemArray(items, found);
            return E_OUTOFMEMORY;
        }
        // The names are taken out of the records, which are then freed.
        for (uint32_t i = 0; i < found; ++i) {
            array[i] = items[i]->name;
            items[i]->name = nullptr;
        }
    }
    FreeCloudItemArray(items, found);
    if (names != nullptr)
        *names = array;
    *count = found;
    return S_OK;
}

HRESULT CVQWebMetadataStorage::ListAccessFiles(CloudItem*** records, uint32_t* count) {
    CLockerScope lock(*this);
    if (m_cloudFile == nullptr)
        return E_NOT_INITIALIZED;
    if (records == nullptr || count == nullptr)
        return E_INVALIDARG;
    return RefreshListing(records, count);
}

// ---- One access file ----

HRESULT CVQWebMetadataStorage::GetItemInfo(const WCHAR* name, CloudItem** record) {
    CLockerScope lock(*this);
    if (m_cloudFile == nullptr)
        return E_NOT_INITIALIZED;
    if (name == nullptr || record == nullptr)
        return E_INVALIDARG;
    *record = nullptr;
    if (EndsWithNoCase(name, L".kaf")) {
        ItemHolder item;
        const HRESULT hr = ReachAccessFile(
            name, nullptr,
            [&](const WCHAR* address) { return FetchItem(m_cloudFile, address, &item); }, nullptr);
        if (FAILED(hr))
            return hr;
        *record = item.p;
        item.p = nullptr;
        return S_OK;
    }
    if (EndsWithNoCase(name, L"store.xml"))
        return GetStoreRecord(record);
    return E_FILE_NOT_FOUND;
}

HRESULT CVQWebMetadataStorage::LoadAccessFile(const WCHAR* name, uint32_t timeoutMs,
                                              uint32_t loadFlags, void* userToken,
                                              iAccessFile** accessFile) {
    CLockerScope lock(*this);
    if (m_cloudFile == nullptr)
        return E_NOT_INITIALIZED;
    if (name == nullptr || accessFile == nullptr)
        return E_INVALIDARG;
    Impersonation impersonation;
    HRESULT hr = impersonation.Begin(userToken);
    if (FAILED(hr))
        return hr;
    const uint32_t timeout = timeoutMs < kLoadMinimumMs ? kLoadMinimumMs : timeoutMs;
    CountedHolder bytes;
    hr = ReachAccessFile(
        name, [&] { return timeoutMs != 0 ? SetRequestTimeout(timeout) : S_OK; },
        [&](const WCHAR* address) { return FetchBytes(m_cloudFile, address, &bytes); }, nullptr);
    if (FAILED(hr))
        return hr;
    BYTE* data = reinterpret_cast<BYTE*>(bytes.p);
    const uint32_t size = bytes.p != nullptr ? CountedStringByteLen(bytes.p) : 0;

    iAccessFile* given = *accessFile;
    if (given != nullptr) {
        // A file that already has an origin keeps it: loading clears the
        // object, origin included, so the origin is handed back in. Only a
        // file without one takes the web name.
        CountedString origin = nullptr;
        hr = given->GetLocation(&origin, nullptr);
        if (FAILED(hr))
            return hr;
        const bool hasOrigin = origin != nullptr && CountedStringLen(origin) != 0;
        hr = given->LoadFromMemory(data, size, hasOrigin ? origin : name, loadFlags);
        CountedStringFree(origin);
        return Plain(hr);
    }
    ComRef<iAccessFile> created;
    if (FAILED(hr = CreateAccessFile(created.out())))
        return hr;
    if (FAILED(hr = created->LoadFromMemory(data, size, name, loadFlags)))
        return hr;
    *accessFile = created.detach();
    return S_OK;
}

HRESULT CVQWebMetadataStorage::DownloadAccessFile(const WCHAR* name, const WCHAR* localPath) {
    CLockerScope lock(*this);
    if (m_cloudFile == nullptr)
        return E_NOT_INITIALIZED;
    if (name == nullptr || localPath == nullptr)
        return E_INVALIDARG;
    ItemHolder record;
    WCHAR* text = nullptr;
    HRESULT hr = ReachAccessFile(
        name, nullptr,
        [&](const WCHAR* address) { return FetchItem(m_cloudFile, address, &record); }, &text);
    HeapText address(text);
    if (FAILED(hr))
        return hr;
    // The client writes a new private file of its own and names it in the
    // web URL field of the record it delivers.
    ItemHolder downloaded;
    hr = m_cloudFile->DownloadToFile(address.get(), 0, 0, &TakeSingleItemCallback, nullptr,
                                     &downloaded.p, nullptr);
    if (FAILED(hr))
        return hr;
    if (downloaded.p == nullptr || downloaded.p->webUrl == nullptr)
        return E_UNEXPECTED;
    hr = FsMove(downloaded.p->webUrl, localPath, eFsMoveReplace | eFsMoveCopyAllowed);
    if (FAILED(hr)) {
        RemoveFileIfExists(downloaded.p->webUrl);
        return hr;
    }
    return Plain(SetLocalFileTimes(localPath, record.p));
}

uint32_t CVQWebMetadataStorage::AccessFileExists(const WCHAR* name) {
    CLockerScope lock(*this);
    if (m_cloudFile == nullptr || name == nullptr)
        return 0;
    WCHAR* text = nullptr;
    HRESULT hr = ResolveAccessFileAddress(name, &text);
    HeapText address(text);
    if (FAILED(hr))
        return 0;
    hr = m_cloudFile->ItemExists(address.get());
    // A remembered id the site no longer knows may be a file uploaded again
    // under a new id: one more listing tells.
    if (hr == E_NOTFOUND) {
        if (FAILED(RelistAndResolve(name, &text)))
            return 0;
        address.reset(text);
        hr = m_cloudFile->ItemExists(address.get());
    }
    return SUCCEEDED(hr) ? 1 : 0;
}

// ---- Uploads ----

HRESULT CVQWebMetadataStorage::SaveAccessFile(const WCHAR* name, void* userToken,
                                              iAccessFile* accessFile) {
    CLockerScope lock(*this);
    if (m_cloudFile == nullptr)
        return E_NOT_INITIALIZED;
    if (name == nullptr || accessFile == nullptr)
        return E_INVALIDARG;
    Impersonation impersonation;
    HRESULT hr = impersonation.Begin(userToken);
    if (FAILED(hr))
        return hr;
    CountedHolder bytes;
    if (FAILED(hr = accessFile->SaveToMemory(&bytes.p)))
        return hr;
    return Plain(m_cloudFile->UploadData(bytes.p, m_locationAddress, name, TRUE, nullptr, nullptr,
                                         nullptr, nullptr));
}

HRESULT CVQWebMetadataStorage::UploadAccessFile(const WCHAR* name, void* userToken,
                                                const WCHAR* localPath) {
    CLockerScope lock(*this);
    if (m_cloudFile == nullptr)
        return E_NOT_INITIALIZED;
    if (name == nullptr || localPath == nullptr)
        return E_INVALIDARG;
    Impersonation impersonation;
    HRESULT hr = impersonation.Begin(userToken);
    if (FAILED(hr))
        return hr;
    return Plain(m_cloudFile->UploadFile(localPath, m_locationAddress, name, TRUE, nullptr, nullptr,
                                         nullptr, nullptr));
}
