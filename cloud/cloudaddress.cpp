// Item addresses: how the cloud drive client turns any item address into a
// request URL, and into the item's drive id, item id and path.
//
// Accepted forms (the base URL is the site's, given to Init):
//   absolute URL     "http://..." or "https://..." (any case), used unchanged
//   id address       "/_api/v2.0/drives/<drive>/items/<item>[:<path>]"
//   path address     "/_api/v2.0/drives/<drive>/root:<path>"
//   own-drive path   "/_api/v2.0/drive/root:<path>" (the user's default drive)
//   short forms      starting with "/drive" (any case): the same under "/_api/v2.0",
//                    as the item records carry them ("/drives/d/items/i")
//   drive root       "" or "/"
//   plain path       any other relative text: a path in the user's default drive
//
// Paths inside addresses are plain text. They are percent-encoded once, when a
// relative address becomes a request URL: every byte of the part before the
// first '?' other than an ASCII letter, a digit, "-._~", '/' and ':' (so a
// blank, '#', '%' or a non-ASCII letter cannot end or bend the path); the
// query after '?' and absolute URLs (next links and the like, already
// encoded by whoever made them) are left alone.
//
// The drive id, the root item id and the root item address are fetched on
// first need and kept for the client's life; a failure keeps nothing, so the
// next call tries again.
#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "cloud/cloudreaders.h"
#include "cloud/internal/clouddriveimpl.h"
#include "net/urlhelpers.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"

namespace {

constexpr WCHAR kApiPrefix[] = L"/_api/v2.0";
constexpr WCHAR kDrivesPart[] = L"/_api/v2.0/drives/";
constexpr WCHAR kOwnDriveRoot[] = L"/_api/v2.0/drive/root:";
constexpr char kPathKeep[] = "-._~/:";

bool StartsWith(const std::wstring& text, const WCHAR* prefix, bool caseSensitive) {
    const size_t n = wcslen(prefix);
    if (text.size() < n)
        return false;
    return caseSensitive ? wcsncmp(text.c_str(), prefix, n) == 0
                         : wcsncasecmp(text.c_str(), prefix, n) == 0;
}

bool IsAbsolute(const std::wstring& text) {
    return StartsWith(text, L"http://", false) || StartsWith(text, L"https://", false);
}

bool Contains(const std::wstring& text, const WCHAR* part) {
    return text.find(part) != std::wstring::npos;
}

// A heap copy handed to an optional out.
HRESULT HandOut(const std::wstring& text, WCHAR** out) {
    if (out == nullptr)
        return S_OK;
    return WideStrDup(text.c_str(), out);
}

std::wstring IdAddress(const WCHAR* drive, const WCHAR* item) {
    return std::wstring(kDrivesPart) + drive + L"/items/" + item;
}

// The path part of a relative address percent-encoded (see the top).
HRESULT EncodeRelative(const std::wstring& address, std::wstring* out) {
    const size_t query = address.find(L'?');
    const std::wstring path = address.substr(0, query);
    char* utf8 = nullptr;
    size_t size = 0;
    HRESULT hr = WideToUtf8(path.c_str(), &utf8, &size);
    if (FAILED(hr))
        return hr;
    BYTE* encoded = nullptr;
    uint32_t encodedSize = 0;
    hr = PercentEncodeBytes(reinterpret_cast<const BYTE*>(utf8), static_cast<uint32_t>(size),
                            kPathKeep, &encoded, &encodedSize);
    free(utf8);
    if (FAILED(hr))
        return hr;
    // Only ASCII comes out of the encoder.
    out->assign(encoded, encoded + encodedSize);
    free(encoded);
    if (query != std::wstring::npos)
        out->append(address, query, std::wstring::npos);
    return S_OK;
}

// "/drive..." read as the same text under "/_api/v2.0".
HRESULT ExpandShortForm(const std::wstring& address, std::wstring* out) {
    if (StartsWith(address, L"/drive", false))
        return CloudJoinUrl(kApiPrefix, address, out);
    *out = address;
    return S_OK;
}

// Frees a drive item when the holder goes.
struct ItemHolder {
    CloudItem* p = nullptr;
    ~ItemHolder() { FreeCloudItem(p); }
};

} // namespace

// ---- Text helpers ----

HRESULT StripTrailingColon(const WCHAR* text, WCHAR** out) {
    if (text == nullptr || out == nullptr)
        return E_INVALIDARG;
    std::wstring copy(text);
    if (!copy.empty() && copy.back() == L':')
        copy.pop_back();
    return WideStrDup(copy.c_str(), out);
}

HRESULT CloseRootSegment(const WCHAR* address, WCHAR** out) {
    if (address == nullptr || out == nullptr)
        return E_INVALIDARG;
    std::wstring copy(address);
    if (WideStrEndsWith(address, L"/root", 1))
        copy += L':';
    return WideStrDup(copy.c_str(), out);
}

namespace {

std::wstring WithoutTrailingColon(std::wstring text) {
    if (!text.empty() && text.back() == L':')
        text.pop_back();
    return text;
}

} // namespace

// ---- Request URLs and item fetches ----

HRESULT CloudJoinUrl(const WCHAR* base, const std::wstring& path, std::wstring* out) {
    WCHAR* joined = nullptr;
    const HRESULT hr = JoinUrl(base, path.c_str(), &joined, FALSE);
    if (FAILED(hr))
        return hr;
    out->assign(joined);
    free(joined);
    return S_OK;
}

HRESULT CloudRequestUrl(CAPIMSSPV2* client, const WCHAR* address, BOOL shortcut, std::wstring* url,
                        HeapText* driveId, HeapText* itemId) {
    WCHAR* built = nullptr;
    WCHAR* drive = nullptr;
    WCHAR* item = nullptr;
    const HRESULT hr = client->BuildUrl(address, shortcut, &built, driveId ? &drive : nullptr,
                                        itemId ? &item : nullptr);
    HeapText holdUrl(built);
    if (driveId != nullptr)
        driveId->reset(drive);
    if (itemId != nullptr)
        itemId->reset(item);
    if (FAILED(hr))
        return hr;
    url->assign(built);
    return S_OK;
}

// The URL of a request for U: an absolute U, or one that already starts with
// the base URL (case ignored), unchanged; any other U encoded and joined to
// the base URL.
static HRESULT MakeRequestUrl(const WCHAR* baseUrl, const std::wstring& address,
                              std::wstring* url) {
    if (IsAbsolute(address) || StartsWith(address, baseUrl, false)) {
        *url = address;
        return S_OK;
    }
    std::wstring encoded;
    const HRESULT hr = EncodeRelative(address, &encoded);
    if (FAILED(hr))
        return hr;
    return CloudJoinUrl(baseUrl, encoded, url);
}

// GETs a request URL through the frame and hands out the answer body.
static HRESULT GetAnswer(CAPIMSSPV2* client, const std::wstring& url, HeapPtr<BYTE>* body,
                         uint32_t* length) {
    HRESULT hr = client->Authorize(nullptr, url.c_str());
    if (FAILED(hr))
        return hr;
    BYTE* bytes = nullptr;
    *length = 0;
    const HRESULT sent = client->m_request->Get(url.c_str(), &bytes, length);
    body->reset(bytes);
    hr = client->CheckResponse(sent);
    if (FAILED(hr))
        return hr;
    // An empty answer is not JSON (the parser would call it a bad argument).
    if (!*body || *length == 0)
        return E_INVALID_DATA;
    return S_OK;
}

// The item at an address (any form but the plain path): one request.
static HRESULT FetchItem(CAPIMSSPV2* client, const std::wstring& address, CloudItem** item) {
    std::wstring expanded, url;
    HRESULT hr = ExpandShortForm(WithoutTrailingColon(address), &expanded);
    if (SUCCEEDED(hr))
        hr = MakeRequestUrl(client->m_baseUrl, expanded, &url);
    HeapPtr<BYTE> body;
    uint32_t length = 0;
    if (SUCCEEDED(hr))
        hr = GetAnswer(client, url, &body, &length);
    if (FAILED(hr))
        return hr;
    return ParseCloudItem(reinterpret_cast<const char*>(body.get()), length, item);
}

// ---- Drive id and root item ----

HRESULT CAPIMSSPV2::EnsureDriveId() {
    if (m_driveId != nullptr)
        return S_OK;
    HeapText url;
    WCHAR* built = nullptr;
    HRESULT hr = BuildUrl(L"/_api/v2.0/drive", TRUE, &built, nullptr, nullptr);
    url.reset(built);
    if (FAILED(hr))
        return hr;
    HeapPtr<BYTE> body;
    uint32_t length = 0;
    hr = GetAnswer(this, url.get(), &body, &length);
    // A 404 without a JSON error: the user has no drive.
    if (hr == static_cast<HRESULT>(0x80770404u))
        return CloudStatus(kCloudNoDrive);
    if (FAILED(hr))
        return hr;
    return ReadDriveId(reinterpret_cast<const char*>(body.get()), length, &m_driveId);
}

HRESULT CAPIMSSPV2::FetchRootItemId(WCHAR** id) {
    if (id == nullptr)
        return E_INVALIDARG;
    *id = nullptr;
    WCHAR* built = nullptr;
    HRESULT hr = BuildUrl(L"/_api/v2.0/drive/root", TRUE, &built, nullptr, nullptr);
    HeapText url(built);
    HeapPtr<BYTE> body;
    uint32_t length = 0;
    if (SUCCEEDED(hr))
        hr = GetAnswer(this, url.get(), &body, &length);
    ItemHolder item;
    if (SUCCEEDED(hr))
        hr = ParseCloudItem(reinterpret_cast<const char*>(body.get()), length, &item.p);
    if (FAILED(hr))
        return hr;
    return WideStrDup(item.p->id, id);
}

HRESULT CAPIMSSPV2::GetRootItemRef(WCHAR** address, WCHAR** rootId) {
    if (address != nullptr)
        *address = nullptr;
    if (rootId != nullptr)
        *rootId = nullptr;
    HRESULT hr;
    if (m_rootItemId == nullptr && FAILED(hr = FetchRootItemId(&m_rootItemId)))
        return hr;
    if (m_rootItemAddress == nullptr) {
        if (FAILED(hr = EnsureDriveId()))
            return hr;
        if (FAILED(hr = WideStrDup(IdAddress(m_driveId, m_rootItemId).c_str(), &m_rootItemAddress)))
            return hr;
    }
    if (FAILED(hr = HandOut(m_rootItemAddress, address)))
        return hr;
    if (FAILED(hr = HandOut(m_rootItemId, rootId))) {
        if (address != nullptr) {
            free(*address);
            *address = nullptr;
        }
        return hr;
    }
    return S_OK;
}

HRESULT CAPIMSSPV2::ExpandDriveUrl(const WCHAR* address, WCHAR** out) {
    if (address == nullptr || out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    const std::wstring text(address);
    const size_t at = text.find(L"/drive/");
    if (at == std::wstring::npos)
        return WideStrDup(address, out);
    const HRESULT hr = EnsureDriveId();
    if (FAILED(hr))
        return hr;
    const std::wstring expanded =
        text.substr(0, at) + L"/drives/" + m_driveId + L"/" + text.substr(at + wcslen(L"/drive/"));
    return WideStrDup(expanded.c_str(), out);
}

// ---- Building request URLs ----

HRESULT CAPIMSSPV2::BuildUrl(const WCHAR* address, BOOL shortcut, WCHAR** url, WCHAR** driveId,
                             WCHAR** itemId) {
    for (WCHAR** out : {url, driveId, itemId})
        if (out != nullptr)
            *out = nullptr;
    if (!m_ready)
        return E_NOT_INITIALIZED;
    const std::wstring a1 = WithoutTrailingColon(address != nullptr ? address : L"");
    std::wstring a2;
    HRESULT hr = ExpandShortForm(a1, &a2);
    if (FAILED(hr))
        return hr;

    std::wstring u;
    HeapText drive, item;
    WCHAR* text = nullptr;
    if (IsAbsolute(a2)) {
        u = a2;
    } else if (a2.empty() || a2 == L"/") {
        WCHAR* rootAddress = nullptr;
        hr = GetRootItemRef(&rootAddress, &text);
        item.reset(text);
        if (FAILED(hr))
            return hr;
        u = rootAddress;
        free(rootAddress);
        if (FAILED(hr = WideStrDup(m_driveId, &text)))
            return hr;
        drive.reset(text);
    } else if (StartsWith(a2, kDrivesPart, true)) {
        if (Contains(a2, L"/root:")) {
            WCHAR* d = nullptr;
            hr = ResolveUrl(a2.c_str(), &d, &text, nullptr);
            drive.reset(d);
            item.reset(text);
            if (FAILED(hr))
                return hr;
            u = IdAddress(drive.get(), item.get());
        } else {
            u = a2;
        }
    } else if (shortcut || Contains(a2, L"/root:")) {
        u = a2;
    } else {
        // A plain path in the user's default drive. Without a drive id it
        // cannot name an item; no request is sent for it then.
        if (FAILED(EnsureDriveId()))
            return E_NOTFOUND;
        std::wstring rest = a2;
        if (!rest.empty() && (rest[0] == L'/' || rest[0] == L'\\'))
            rest.erase(0, 1);
        const std::wstring pathAddress = std::wstring(L"/drives/") + m_driveId + L"/root:/" + rest;
        WCHAR* d = nullptr;
        hr = ResolveUrl(pathAddress.c_str(), &d, &text, nullptr);
        drive.reset(d);
        item.reset(text);
        if (FAILED(hr))
            return E_NOTFOUND;
        u = IdAddress(drive.get(), item.get());
    }

    const bool needDrive = driveId != nullptr && !drive;
    const bool needItem = itemId != nullptr && !item;
    if (needDrive || needItem) {
        WCHAR* d = nullptr;
        hr = ResolveUrl(u.c_str(), needDrive ? &d : nullptr, needItem ? &text : nullptr, nullptr);
        if (FAILED(hr))
            return hr;
        if (needDrive)
            drive.reset(d);
        if (needItem)
            item.reset(text);
    }

    std::wstring requestUrl;
    if (url != nullptr && FAILED(hr = MakeRequestUrl(m_baseUrl, u, &requestUrl)))
        return hr;
    if (url != nullptr && FAILED(hr = HandOut(requestUrl, url)))
        return hr;
    if (driveId != nullptr)
        *driveId = drive.release();
    if (itemId != nullptr)
        *itemId = item.release();
    return S_OK;
}

// ---- Resolving addresses ----

HRESULT CAPIMSSPV2::ResolveUrl(const WCHAR* url, WCHAR** driveId, WCHAR** itemId,
                               WCHAR** itemPath) {
    for (WCHAR** out : {driveId, itemId, itemPath})
        if (out != nullptr)
            *out = nullptr;
    if (url == nullptr)
        return E_INVALIDARG;
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;

    HeapText closed;
    WCHAR* text = nullptr;
    HRESULT hr = CloseRootSegment(url, &text);
    closed.reset(text);
    if (FAILED(hr))
        return hr;
    // An absolute address is kept whole, so that a request made from it goes
    // to the URL itself rather than under the base URL.
    std::wstring a2 = closed.get();
    if (!IsAbsolute(a2) && !StartsWith(a2, kApiPrefix, false) &&
        FAILED(hr = CloudJoinUrl(kApiPrefix, a2, &a2)))
        return hr;

    size_t at = a2.find(kDrivesPart);
    if (at == std::wstring::npos) {
        const size_t own = a2.find(kOwnDriveRoot);
        if (own == std::wstring::npos)
            return E_NOTFOUND;
        if (FAILED(hr = EnsureDriveId()))
            return hr;
        a2 = a2.substr(0, own) + kDrivesPart + m_driveId + L"/root:" +
             a2.substr(own + wcslen(kOwnDriveRoot));
        at = own;
    }
    const size_t driveStart = at + wcslen(kDrivesPart);
    const size_t driveEnd =
        std::min(a2.find(L"/items/", driveStart), a2.find(L"/root:", driveStart));
    if (driveEnd == std::wstring::npos)
        return E_NOTFOUND;
    const std::wstring drive = a2.substr(driveStart, driveEnd - driveStart);

    std::wstring item, path;
    bool havePath = false;
    const size_t items = a2.find(L"/items/");
    if (items != std::wstring::npos) {
        item = a2.substr(items + wcslen(L"/items/"));
        const size_t colon = item.find(L':');
        if (colon != std::wstring::npos) {
            path = WithoutTrailingColon(item.substr(colon + 1));
            item.resize(colon);
            havePath = true;
        }
        if (itemPath != nullptr && !havePath) {
            ItemHolder fetched;
            if (FAILED(hr = FetchItem(this, a2, &fetched.p)))
                return hr;
            if (fetched.p->relativePath == nullptr)
                return E_INTERNAL;
            path = fetched.p->relativePath;
        }
    } else {
        path = WithoutTrailingColon(a2.substr(a2.find(L"/root:") + wcslen(L"/root:")));
        if (itemId != nullptr) {
            ItemHolder fetched;
            if (FAILED(hr = FetchItem(this, a2, &fetched.p)))
                return hr;
            item = fetched.p->id;
        }
    }
    if (path.empty() || path == L"root" || path == L"/root")
        path = L"/";

    HeapText d, i;
    if (driveId != nullptr && FAILED(hr = HandOut(drive, &text)))
        return hr;
    d.reset(driveId != nullptr ? text : nullptr);
    if (itemId != nullptr && FAILED(hr = HandOut(item, &text)))
        return hr;
    i.reset(itemId != nullptr ? text : nullptr);
    if (itemPath != nullptr && FAILED(hr = HandOut(path, itemPath)))
        return hr;
    if (driveId != nullptr)
        *driveId = d.release();
    if (itemId != nullptr)
        *itemId = i.release();
    return S_OK;
}

HRESULT CAPIMSSPV2::GetItemReferences(const WCHAR* driveId, const WCHAR* itemId, const WCHAR* path,
                                      WCHAR** itemAddress, WCHAR** pathAddress) {
    for (WCHAR** out : {itemAddress, pathAddress})
        if (out != nullptr)
            *out = nullptr;
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;
    if (itemAddress == nullptr && pathAddress == nullptr)
        return S_OK;
    HRESULT hr;
    if (driveId == nullptr) {
        if (FAILED(hr = EnsureDriveId()))
            return hr;
        driveId = m_driveId;
    }
    const std::wstring drive(driveId);
    const auto byId = [&](const WCHAR* id) { return L"/drives/" + drive + L"/items/" + id; };
    const auto byPath = [&](const WCHAR* p) { return L"/drives/" + drive + L"/root:" + p; };

    std::wstring ia, pa;
    ItemHolder fetched;
    if (itemAddress != nullptr) {
        if (itemId != nullptr) {
            ia = byId(itemId);
            if (pathAddress != nullptr && path != nullptr) {
                pa = byPath(path);
            } else if (pathAddress != nullptr) {
                if (FAILED(hr = FetchItem(this, ia, &fetched.p)))
                    return hr;
                if (fetched.p->pathAddress == nullptr)
                    return E_NOTFOUND;
                pa = fetched.p->pathAddress;
            }
        } else if (path != nullptr) {
            pa = byPath(path);
            if (FAILED(hr = FetchItem(this, pa, &fetched.p)))
                return hr;
            if (fetched.p->itemAddress == nullptr)
                return E_NOTFOUND;
            ia = fetched.p->itemAddress;
        } else {
            HeapText root;
            WCHAR* text = nullptr;
            hr = FetchRootItemId(&text);
            root.reset(text);
            if (FAILED(hr))
                return hr;
            ia = byId(root.get());
            pa = byPath(L"");
        }
    } else if (path != nullptr) {
        pa = byPath(path);
    } else if (itemId != nullptr) {
        if (FAILED(hr = FetchItem(this, byId(itemId), &fetched.p)))
            return hr;
        if (fetched.p->pathAddress == nullptr)
            return E_NOTFOUND;
        pa = fetched.p->pathAddress;
    } else {
        pa = byPath(L"");
    }

    HeapText first;
    WCHAR* text = nullptr;
    if (itemAddress != nullptr) {
        if (FAILED(hr = WideStrDup(ia.c_str(), &text)))
            return hr;
        first.reset(text);
    }
    if (pathAddress != nullptr && FAILED(hr = WideStrDup(pa.c_str(), pathAddress)))
        return hr;
    if (itemAddress != nullptr)
        *itemAddress = first.release();
    return S_OK;
}
