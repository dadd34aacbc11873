// The transfer and modification operations of the cloud drive client:
// folders, move, copy, rename, delete, downloads and uploads.
//
// Every operation holds the object lock for its whole run (network waits,
// the copy monitor's polls, every chunk of an upload and the callback).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "cloud/cloudreaders.h"
#include "cloud/internal/clouddriveimpl.h"
#include "net/jsonitem.h"
#include "net/webauth.h"
#include "runtime/fileutil.h"
#include "runtime/fslayer.h"
#include "runtime/heap.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "runtime/tempfiles.h"

namespace {

// Bytes sent per upload request; a file source keeps only one chunk in memory.
constexpr uint32_t kChunkBytes = 0x500000;
// Repetitions of a failed chunk (or restarts of a lost session) per upload.
constexpr uint32_t kMaxRetries = 2;
// The copy monitor's pause between two polls.
constexpr uint32_t kCopyPollMs = 500;

// Carries out folder creation, move, copy, rename, delete, download and upload against a
// Graph-style drive API, each public method taking the object lock, checking readiness and
// arguments, then calling the anonymous-namespace helpers. JSON requests go through SendJson,
// whose order is Authorize, Content-Type, RefreshRequestDigest, then the verb, followed by
// CheckResponse and usually ReadAnswerItem. A replacing move or copy renames the existing item to
// a temporary name by its id address, then deletes it on success or renames it back on failure.
// Uploads pick a single empty PUT or a chunked session, using m_uploadState as shared cancel
// state. Downloads fall back to the item's download URL when the content request fails. g_sleep is
// the copy monitor's pause, replaceable by SetCloudSleepForTesting.
void (*g_sleep)(uint32_t) = &SleepMs;

const WCHAR kContentType[] = L"Content-Type";
const WCHAR kJsonType[] = L"application/json";

// Frees the held item when the scope ends, so every early return after ReadAnswerItem or calloc
// releases it, including after DeliverResult.
struct ItemHolder {
    CloudItem* p = nullptr;
    ~ItemHolder() { FreeCloudItem(p); }
};

// Closes the held upload source file on every return path of Upload.
struct FileHolder {
    FileHandle* p = nullptr;
    ~FileHolder() { FileClose(p); }
};

// Character rules first, reserved names second; the first failure is returned and the second check
// is skipped.
HRESULT CheckNewName(const WCHAR* name) {
    HRESULT hr = CheckNameCharacters(name);
    if (FAILED(hr))
        return hr;
    return CheckReservedName(name);
}

// {"parentReference":{"driveId":..,"id":..}} and, when given, "name".
HRESULT ParentReferenceBody(const WCHAR* driveId, const WCHAR* itemId, const WCHAR* name,
                            std::string* text) {
    // Each step runs only if the previous one succeeded; the first failing HRESULT is returned and
    // nothing is printed.
    ComRef<iVQJSONItem> body, parent;
    HRESULT hr;
    if (FAILED(hr = CreateJsonObject(body.out())) || FAILED(hr = CreateJsonObject(parent.out())) ||
        FAILED(hr = parent->AddString(L"driveId", driveId)) ||
        FAILED(hr = parent->AddString(L"id", itemId)) ||
        FAILED(hr = body->AddItem(L"parentReference", parent.get())))
        return hr;
    // A null name leaves the body with only parentReference, which is what a plain move sends; a
    // copy passes its new name here.
    if (name != nullptr && FAILED(hr = body->AddString(L"name", name)))
        return hr;
    return PrintJsonBody(body.get(), text);
}

// Builds a body with a single string member, for example {"name":"b.txt"} for a rename.
HRESULT OneStringBody(const WCHAR* member, const WCHAR* value, std::string* text) {
    ComRef<iVQJSONItem> body;
    HRESULT hr;
    if (FAILED(hr = CreateJsonObject(body.out())) || FAILED(hr = body->AddString(member, value)))
        return hr;
    return PrintJsonBody(body.get(), text);
}

// Lets a std::string body be handed to the request methods as raw bytes without a copy.
const BYTE* Bytes(const std::string& text) {
    return reinterpret_cast<const BYTE*>(text.data());
}

// Request lengths are 32-bit, so the body size is narrowed here for every JSON send.
uint32_t Length(const std::string& text) {
    return static_cast<uint32_t>(text.size());
}

// The body of the last answer parsed as a drive item.
HRESULT ReadAnswerItem(CAPIMSSPV2* client, CloudItem** item) {
    // The answer body is taken over by holdBody even when GetResponseBody fails, so it is freed on
    // both paths.
    BYTE* body = nullptr;
    uint32_t length = 0;
    HRESULT hr = client->m_request->GetResponseBody(&body, &length);
    HeapPtr<BYTE> holdBody(body);
    if (FAILED(hr))
        return hr;
    return ParseCloudItem(reinterpret_cast<const char*>(body), length, item);
}

// A request URL made of the item's URL and a suffix.
HRESULT ItemUrl(CAPIMSSPV2* client, const WCHAR* address, const WCHAR* suffix, std::wstring* url) {
    // FALSE is passed to CloudRequestUrl for every item URL built here; the suffix is appended
    // verbatim, e.g. "/children", "/content", "/copy" or "" for the item itself.
    const HRESULT hr = CloudRequestUrl(client, address, FALSE, url);
    if (FAILED(hr))
        return hr;
    *url += suffix;
    return S_OK;
}

// Authorize, the JSON type, the digest, then the verb with the body.
enum class Verb { Post, Patch, Put };
// The digest is refreshed after the headers are set and just before sending; any failure before
// the send returns without a request going out.
HRESULT SendJson(CAPIMSSPV2* client, Verb verb, const std::wstring& url, const std::string& body) {
    HRESULT hr = client->Authorize(nullptr, url.c_str());
    if (FAILED(hr) || FAILED(hr = client->m_request->SetHeader(kContentType, kJsonType)) ||
        FAILED(hr = client->RefreshRequestDigest()))
        return hr;
    HRESULT sent;
    switch (verb) {
    case Verb::Post:
        sent = client->m_request->Post(url.c_str(), Bytes(body), Length(body), 0, nullptr);
        break;
    case Verb::Patch:
        sent = client->m_request->Patch(url.c_str(), Bytes(body), Length(body));
        break;
    // Verb::Put is the only remaining case and takes this branch.
    default:
        sent = client->m_request->Put(url.c_str(), Bytes(body), Length(body), 0, 0);
        break;
    }
    // CheckResponse turns the transport result and the answer into the returned HRESULT, so a
    // non-success HTTP answer fails even when the send itself succeeded.
    return client->CheckResponse(sent);
}

// A name nobody uses yet, for the item that a replacing move or copy puts
// aside: the last component of a temporary file made and removed at once.
HRESULT TemporaryName(WCHAR** name) {
    WCHAR* path = nullptr;
    // The file exists only to obtain a fresh name: it is removed right away and just its last path
    // component is returned in *name.
    HRESULT hr = CreateTempFile(&path, eTempFileVq);
    HeapText hold(path);
    if (FAILED(hr))
        return hr;
    // Removal is not checked; the name is still used if it fails.
    RemovePathRecursive(path);
    return PathLastComponent(path, name);
}

// The existing item of a replacing move or copy, held by its id address: a
// path address would name the new item once the old one is renamed.
struct PutAside {
    // Built from the drive and item ids that BuildUrl reports, so renaming the item does not
    // change what this address names.
    std::wstring address; // "/drives/<drive>/items/<id>"
    // Borrowed from the CloudReplaceTarget; RestoreAside renames back to this name.
    const WCHAR* name = nullptr;
    // Set only after a successful rename, so RestoreAside and the delete after a copy act only on
    // an item that was really put aside.
    bool renamed = false;
};

HRESULT ResolveAside(CAPIMSSPV2* client, const CloudReplaceTarget* target, PutAside* aside) {
    WCHAR* drive = nullptr;
    WCHAR* item = nullptr;
    // BuildUrl is asked only for the drive and item ids, not a URL; both must come back for the id
    // address to be formed.
    const HRESULT hr = client->BuildUrl(target->address, FALSE, nullptr, &drive, &item);
    HeapText holdDrive(drive), holdItem(item);
    if (FAILED(hr))
        return hr;
    if (drive == nullptr || item == nullptr)
        return E_NOTFOUND;
    // For drive "d1" and item "42" this yields "/drives/d1/items/42".
    aside->address = std::wstring(L"/drives/") + drive + L"/items/" + item;
    aside->name = target->name;
    return S_OK;
}

HRESULT RenameAside(CAPIMSSPV2* client, uint32_t ignored, PutAside* aside) {
    WCHAR* temporary = nullptr;
    HRESULT hr = TemporaryName(&temporary);
    HeapText hold(temporary);
    if (FAILED(hr))
        return hr;
    // Goes through the public RenameItem, so the temporary name passes the same name checks and
    // existence test as a user rename.
    hr = client->RenameItem(aside->address.c_str(), temporary, ignored, nullptr, nullptr, nullptr);
    if (SUCCEEDED(hr))
        aside->renamed = true;
    return hr;
}

void RestoreAside(CAPIMSSPV2* client, uint32_t ignored, PutAside* aside) {
    // The rename back is best effort; its result is ignored, and the flag is cleared either way so
    // a second call does nothing.
    if (aside->renamed && aside->name != nullptr)
        client->RenameItem(aside->address.c_str(), aside->name, ignored, nullptr, nullptr, nullptr);
    aside->renamed = false;
}

// The copy monitor: polls the monitor URL of an accepted copy until the site
// reports the copy completed or failed. It runs under the client lock, so it
// is bounded: past kCopyMonitorLimitMs on the client's clock (or the polls
// that many milliseconds would take) it gives up with E_TIMEOUT.
HRESULT MonitorCopy(CAPIMSSPV2* client) {
    // Finds the Location header of the accepted copy; the header array is freed before any polling
    // starts.
    HttpHeaderRecord** headers = nullptr;
    uint32_t count = 0;
    HRESULT hr = client->m_request->GetResponseHeaders(&headers, &count);
    if (FAILED(hr))
        return hr;
    std::wstring monitor;
    for (uint32_t i = 0; i < count; ++i) {
        const HttpHeaderRecord* header = headers[i];
        if (header != nullptr && header->name != nullptr && header->value != nullptr &&
            wcscasecmp(header->name, L"Location") == 0) {
            monitor = header->value;
            break;
        }
    }
    FreeHttpHeaders(headers, count);
    // Without a Location header there is nothing to watch and the copy is reported as done.
    if (monitor.empty())
        return S_OK;

    const uint64_t start = WebAuthNowMs();
    // The poll count is a second bound in case the clock does not advance, e.g. a 10000 ms limit
    // gives 10000 / 500 + 1 = 21 polls at most.
    const uint64_t maxPolls = kCopyMonitorLimitMs / kCopyPollMs + 1;
    for (uint64_t polls = 1;; ++polls) {
        // Sleeps before each request, so the first poll is already kCopyPollMs after the copy was
        // accepted.
        g_sleep(kCopyPollMs);
        HeapPtr<BYTE> body;
        uint32_t length = 0;
        if (FAILED(hr = CloudGetAnswer(client, monitor.c_str(), FALSE, &body, &length)))
            return hr;
        ComRef<iVQJSONItem> json, status;
        if (FAILED(hr = ParseJson(reinterpret_cast<const char*>(body.get()), length, json.out())) ||
            FAILED(hr = json->GetChild(L"status", status.out(), FALSE)))
            return hr;
        WCHAR* text = nullptr;
        if (FAILED(hr = status->GetString(&text)))
            return hr;
        HeapText holdText(text);
        // An empty status string and "completed" both end the monitor with success; any other
        // status, such as one still in progress, keeps polling.
        if (text == nullptr || text[0] == 0 || wcscmp(text, L"completed") == 0)
            return S_OK;
        // A failed copy is mapped by its error code: a name clash becomes E_FILE_EXISTS, a missing
        // item E_NOTFOUND, and anything else, including a missing error object,
        // E_VQ_UNKNOWN_NETWORK_ERROR.
        if (wcscmp(text, L"failed") == 0) {
            ComRef<iVQJSONItem> error;
            if (FAILED(json->GetChild(L"error", error.out(), FALSE)))
                return E_VQ_UNKNOWN_NETWORK_ERROR;
            WCHAR* code = nullptr;
            hr = ReadErrorObject(error.get(), &code, nullptr, nullptr);
            HeapText holdCode(code);
            if (FAILED(hr))
                return hr;
            if (code != nullptr && wcscmp(code, L"nameAlreadyExists") == 0)
                return E_FILE_EXISTS;
            if (code != nullptr && wcscmp(code, L"itemNotFound") == 0)
                return E_NOTFOUND;
            return E_VQ_UNKNOWN_NETWORK_ERROR;
        }
        // Checked only after a status that was neither done nor failed, so the last poll's answer
        // is always examined before giving up.
        if (WebAuthNowMs() - start >= kCopyMonitorLimitMs || polls >= maxPolls)
            return E_TIMEOUT;
    }
}

// ---- Downloads ----

// The local file of a download: a new file made exclusively (mode 0600) in
// the download folder, else in the private temporary folder, so that nobody
// can put a file or a link of their own at that name before the content is
// written. The caller removes it when the download fails.
HRESULT CreateDownloadFile(const WCHAR* folder, WCHAR** path) {
    // Owns the private temporary directory string only when no download folder was given.
    HeapText privateDir;
    if (folder == nullptr) {
        WCHAR* directory = nullptr;
        const HRESULT hr = GetPrivateTempDir(&directory);
        privateDir.reset(directory);
        if (FAILED(hr))
            return hr;
        folder = directory;
    }
    std::wstring pattern = folder;
    // Trailing slashes are trimmed before the template is added, e.g. "/home/u/dl//" becomes
    // "/home/u/dl/~vqXXXXXX"; a lone "/" is kept.
    while (pattern.size() > 1 && pattern.back() == L'/')
        pattern.pop_back();
    pattern += L"/~vqXXXXXX";
    char* native = nullptr;
    size_t size = 0;
    HRESULT hr = WideToLocale(pattern.c_str(), &native, &size);
    HeapPtr<char> holdNative(native);
    if (FAILED(hr))
        return hr;
    // mkostemp replaces the XXXXXX in native in place, so native afterwards holds the real file
    // name, which is then converted back to wide text.
    const int fd = mkostemp(native, O_CLOEXEC);
    if (fd < 0)
        return E_DENIED;
    // Only the file is needed, not the descriptor; the request layer writes the content to the
    // path later.
    close(fd);
    hr = LocaleToWide(native, path, nullptr);
    // If the name cannot be converted back, nobody could remove the file later, so it is unlinked
    // here.
    if (FAILED(hr))
        unlink(native);
    return hr;
}

// One content transfer; *checked tells that the request went out and its
// answer was checked (a failed check is what sends a download to its
// download URL).
HRESULT TransferContent(CAPIMSSPV2* client, const WCHAR* url, IUnknown* progress, uint32_t value1,
                        uint32_t value2, const WCHAR* localPath, HeapPtr<BYTE>* body,
                        uint32_t* length, bool* checked) {
    *checked = false;
    // Failures of Authorize or SetTransferWindow return with *checked still false, so Download
    // does not try the download URL for them.
    HRESULT hr = client->Authorize(progress, url);
    if (FAILED(hr) || FAILED(hr = client->m_request->SetTransferWindow(value1, value2)))
        return hr;
    *checked = true;
    HRESULT sent;
    if (localPath != nullptr) {
        // With a local path the content goes to that file; otherwise the answer bytes are held by
        // *body and their count is written to *length.
        sent = client->m_request->Download(url, localPath);
    } else {
        BYTE* bytes = nullptr;
        *length = 0;
        sent = client->m_request->Get(url, &bytes, length);
        body->reset(bytes);
    }
    return client->CheckResponse(sent);
}

HRESULT Download(CAPIMSSPV2* client, const WCHAR* address, uint32_t value1, uint32_t value2,
                 CloudResultCallback function, iVQCloudRequestCallback* object, void* userData,
                 iVQCloudProgress* progress, bool toFile) {
    // Empty for a memory download, so TransferContent gets a null path and reads into body.
    HeapText localPath;
    if (toFile) {
        WCHAR* path = nullptr;
        // The local file is created before any request, so a failure at any later step must remove
        // it.
        const HRESULT hr = CreateDownloadFile(client->m_downloadFolder, &path);
        localPath.reset(path);
        if (FAILED(hr))
            return hr;
    }
    HeapPtr<BYTE> body;
    uint32_t length = 0;
    std::wstring url;
    HRESULT hr = ItemUrl(client, address, L"/content", &url);
    if (SUCCEEDED(hr)) {
        bool checked = false;
        hr = TransferContent(client, url.c_str(), progress, value1, value2, localPath.get(), &body,
                             &length, &checked);
        // A content request that went out and failed is tried once more at the item's download
        // URL, with any partial body dropped first.
        if (FAILED(hr) && checked) {
            body.reset();
            WCHAR* downloadUrl = nullptr;
            hr = client->GetDownloadUrl(address, &downloadUrl);
            HeapText holdUrl(downloadUrl);
            if (SUCCEEDED(hr))
                hr = TransferContent(client, downloadUrl, progress, value1, value2, localPath.get(),
                                     &body, &length, &checked);
        }
    }
    if (SUCCEEDED(hr)) {
        if (toFile) {
            // A zeroed item whose webUrl carries the local file path is the result of a file
            // download; ItemHolder frees it after delivery.
            CloudItem* item = static_cast<CloudItem*>(calloc(1, sizeof(CloudItem)));
            ItemHolder hold{item};
            if (item == nullptr || FAILED(WideStrDup(localPath.get(), &item->webUrl)))
                hr = E_OUTOFMEMORY;
            else
                hr = client->DeliverResult(function, object, userData, kCloudResultDownload, &item,
                                           1, nullptr, 0, nullptr);
        } else {
            // The bytes are copied into a counted string and the raw body is freed before the
            // callback runs.
            CountedString payload = CountedStringAllocBytes(body.get(), length);
            body.reset();
            if (payload == nullptr)
                hr = E_OUTOFMEMORY;
            else
                hr = client->DeliverResult(function, object, userData, kCloudResultDownload,
                                           nullptr, 0, nullptr, 0, payload);
            CountedStringFree(payload);
        }
    }
    // A download that did not complete leaves no file behind.
    if (FAILED(hr) && localPath)
        RemoveFileIfExists(localPath.get());
    return hr;
}

// ---- Uploads ----

// Where the bytes of an upload come from.
struct UploadSource {
    // Only one of data and file is set; a data source keeps the whole payload, so no chunk buffer
    // is needed.
    const BYTE* data = nullptr; // a copy of the caller's bytes
    FileHandle* file = nullptr;
    BYTE* buffer = nullptr; // one chunk of the file
    // Size in bytes of the whole source; zero selects SmallUpload instead of a session.
    uint64_t total = 0;
};

struct UploadRequest {
    // The folder address after ExpandDriveUrl, as Upload passes it.
    const WCHAR* folderUrl;
    const WCHAR* name;
    BOOL replace;
    iVQCloudProgress* progress;
};

// The name as it goes after the folder URL: BuildUrl percent-encodes the path
// of a relative address itself and leaves an absolute one alone.
HRESULT NameInUrl(const WCHAR* folderUrl, const WCHAR* name, std::wstring* out) {
    // Only an absolute http or https folder URL gets an encoded name here; a relative one keeps
    // the raw name for BuildUrl to encode.
    if (wcsncasecmp(folderUrl, L"http://", 7) == 0 || wcsncasecmp(folderUrl, L"https://", 8) == 0)
        return EncodeUrlComponent(name, out);
    *out = name;
    return S_OK;
}

// A new upload session: the upload URL (empty on failure).
HRESULT CreateUploadSession(CAPIMSSPV2* client, const UploadRequest& request,
                            std::wstring* uploadUrl) {
    // Cleared first so that on any failure below the caller sees an empty URL and does not try to
    // cancel a session.
    uploadUrl->clear();
    std::wstring name;
    HRESULT hr = NameInUrl(request.folderUrl, request.name, &name);
    if (FAILED(hr))
        return hr;
    std::wstring sessionUrl = request.folderUrl;
    // A path-style folder gets "/", an id-style one ":/", e.g.
    // "/drive/root:/Docs/a.txt:/createUploadSession" or
    // "/drives/d/items/42:/a.txt:/createUploadSession".
    sessionUrl += wcsstr(request.folderUrl, L"/root:") != nullptr ? L"/" : L":/";
    sessionUrl += name;
    sessionUrl += L":/createUploadSession";
    WCHAR* url = nullptr;
    hr = client->BuildUrl(sessionUrl.c_str(), TRUE, &url, nullptr, nullptr);
    HeapText holdUrl(url);
    if (FAILED(hr))
        return hr;

    ComRef<iVQJSONItem> body, item;
    std::string text;
    // The conflict behavior follows the replace flag: "replace" overwrites an existing file of
    // that name, "fail" makes the site reject the upload.
    if (FAILED(hr = CreateJsonObject(body.out())) || FAILED(hr = CreateJsonObject(item.out())) ||
        FAILED(hr = item->AddString(L"@name.conflictBehavior",
                                    request.replace ? L"replace" : L"fail")) ||
        FAILED(hr = body->AddItem(L"item", item.get())) ||
        FAILED(hr = PrintJsonBody(body.get(), &text)))
        return hr;

    if (FAILED(hr = client->Authorize(request.progress, url)) ||
        FAILED(hr = client->m_request->SetHeader(kContentType, kJsonType)) ||
        FAILED(hr = client->RefreshRequestDigest()))
        return hr;
    const HRESULT sent = client->m_request->Post(url, Bytes(text), Length(text), 0, nullptr);
    if (FAILED(hr = client->CheckResponse(sent)))
        return hr;
    BYTE* answer = nullptr;
    uint32_t length = 0;
    hr = client->m_request->GetResponseBody(&answer, &length);
    HeapPtr<BYTE> holdAnswer(answer);
    if (FAILED(hr))
        return hr;
    ComRef<iVQJSONItem> json, member;
    WCHAR* given = nullptr;
    if (FAILED(hr = ParseJson(reinterpret_cast<const char*>(answer), length, json.out())) ||
        FAILED(hr = json->GetChild(L"uploadUrl", member.out(), FALSE)) ||
        FAILED(hr = member->GetString(&given)))
        return hr;
    HeapText holdGiven(given);
    // An answer without a usable uploadUrl is reported as E_NOTFOUND.
    if (given == nullptr || given[0] == 0)
        return E_NOTFOUND;
    WCHAR* built = nullptr;
    // The given URL is passed through BuildUrl with FALSE, unlike the TRUE used when the session
    // URL was built.
    hr = client->BuildUrl(given, FALSE, &built, nullptr, nullptr);
    HeapText holdBuilt(built);
    if (FAILED(hr))
        return hr;
    *uploadUrl = built;
    return S_OK;
}

// The HTTP status of the last answer, 0 when there is none.
uint32_t LastStatus(CAPIMSSPV2* client) {
    uint32_t status = 0;
    // A failed status query yields 0, which RunSession treats as neither busy nor lost, so no
    // retry follows.
    if (FAILED(client->m_request->GetStatus(&status, nullptr)))
        return 0;
    return status;
}

HRESULT SendChunk(CAPIMSSPV2* client, const std::wstring& uploadUrl, const BYTE* bytes,
                  uint32_t length, uint64_t offset, uint64_t total) {
    HRESULT hr = client->Authorize(nullptr, uploadUrl.c_str());
    if (FAILED(hr))
        return hr;
    // The range is inclusive, e.g. the first 5 MiB chunk of a 12000000-byte file is "bytes
    // 0-5242879/12000000"; RunSession always passes a length of at least 1.
    WCHAR range[96];
    swprintf(range, sizeof range / sizeof range[0], L"bytes %llu-%llu/%llu",
             static_cast<unsigned long long>(offset),
             static_cast<unsigned long long>(offset + length - 1),
             static_cast<unsigned long long>(total));
    if (FAILED(hr = client->m_request->SetHeader(L"Content-Range", range)) ||
        FAILED(hr = client->RefreshRequestDigest()))
        return hr;
    const HRESULT sent = client->m_request->Put(uploadUrl.c_str(), bytes, length, 0, 0);
    return client->CheckResponse(sent);
}

// Cancels the session on the site; its answer is not examined.
void CancelSession(CAPIMSSPV2* client, const std::wstring& uploadUrl) {
    // Without authorization no request is sent; the later refresh and delete results are not
    // checked.
    if (FAILED(client->Authorize(nullptr, uploadUrl.c_str())))
        return;
    client->RefreshRequestDigest();
    client->m_request->Delete(uploadUrl.c_str());
}

// Chunks, repetitions and restarts of an upload of a non-empty source.
HRESULT RunSession(CAPIMSSPV2* client, const UploadRequest& request, UploadSource* source,
                   CloudItem** item) {
    // One retry budget for the whole upload: both repeated chunks and restarted sessions count, so
    // a 503, then a 404, then any third failure ends the upload.
    uint32_t retries = 0;
    uint64_t lostAt = 0;
    std::wstring uploadUrl;
    HRESULT hr = S_OK;
    for (;;) {
        hr = CreateUploadSession(client, request, &uploadUrl);
        if (FAILED(hr))
            return hr;
        // A state of 2 found once the session exists ends the upload with E_CANCEL, and the new
        // session is then cancelled on the site.
        if (client->m_uploadState == 2) {
            hr = E_CANCEL;
            break;
        }
        client->m_uploadState = 0;
        // The first session reports 0; after a restart it reports the offset reached when the
        // previous session was lost, while the bytes are sent again from 0.
        if (request.progress != nullptr)
            request.progress->OnProgress(lostAt, source->total);

        bool restart = false;
        uint64_t offset = 0;
        while (offset < source->total) {
            const uint64_t left = source->total - offset;
            // Chunks are kChunkBytes long except the last, e.g. a 12000000-byte source goes as
            // 5242880, 5242880 and 1514240 bytes.
            const uint32_t length = left < kChunkBytes ? static_cast<uint32_t>(left) : kChunkBytes;
            // Data sources are sent straight from their copy at the offset; file sources reuse the
            // one buffer, refilled below for each chunk.
            const BYTE* bytes = source->data != nullptr ? source->data + offset : source->buffer;
            if (source->file != nullptr) {
                uint32_t done = 0;
                // A short or failed read ends the upload with E_INTERNAL and no retry.
                if (FAILED(FileReadAt(source->file, source->buffer, length, offset, &done)) ||
                    done != length) {
                    hr = E_INTERNAL;
                    break;
                }
            }
            hr = SendChunk(client, uploadUrl, bytes, length, offset, source->total);
            if (SUCCEEDED(hr)) {
                offset += length;
                if (request.progress != nullptr)
                    request.progress->OnProgress(offset, source->total);
                continue;
            }
            // A busy or failing server gets the same chunk again; a session
            // the site has forgotten is made anew and the upload restarts.
            // The answer's HTTP status decides, whatever its error body made
            // of it.
            const uint32_t status = LastStatus(client);
            const bool busy = status == 500 || status == 502 || status == 503 || status == 504;
            if ((busy || status == 404) && ++retries <= kMaxRetries) {
                // A busy answer repeats the same chunk at the same offset; only a 404 leaves this
                // loop to make a new session.
                if (busy)
                    continue;
                restart = true;
                lostAt = offset;
            }
            break;
        }
        if (!restart)
            break;
    }
    // The answer to the last chunk is the created item; if the loop ends with success, the last
    // request sent was that chunk.
    if (SUCCEEDED(hr))
        return ReadAnswerItem(client, item);
    // Every failure or cancel after a session exists cancels it on the site.
    if (!uploadUrl.empty())
        CancelSession(client, uploadUrl);
    return hr;
}

HRESULT SmallUpload(CAPIMSSPV2* client, const UploadRequest& request, CloudItem** item) {
    std::wstring name;
    HRESULT hr = NameInUrl(request.folderUrl, request.name, &name);
    if (FAILED(hr))
        return hr;
    std::wstring address = request.folderUrl;
    address += L":/";
    address += name;
    // Always joined with ":/", whatever the folder's form, and the conflict behavior is passed as
    // a query parameter instead of a JSON body.
    address += request.replace ? L":/content?@microsoft.graph.conflictBehavior=replace"
                               : L":/content?@microsoft.graph.conflictBehavior=fail";
    WCHAR* url = nullptr;
    hr = client->BuildUrl(address.c_str(), TRUE, &url, nullptr, nullptr);
    HeapText holdUrl(url);
    if (FAILED(hr) || FAILED(hr = client->Authorize(request.progress, url)) ||
        FAILED(hr = client->m_request->SetHeader(kContentType, kJsonType)) ||
        FAILED(hr = client->RefreshRequestDigest()))
        return hr;
    // Gives Put a valid pointer while the length of 0 makes the request body empty.
    static const BYTE kNothing[1] = {0};
    const HRESULT sent = client->m_request->Put(url, kNothing, 0, 0, 0);
    if (FAILED(hr = client->CheckResponse(sent)))
        return hr;
    return ReadAnswerItem(client, item);
}

HRESULT Upload(CAPIMSSPV2* client, const WCHAR* localPath, const WCHAR* data, const WCHAR* folder,
               const WCHAR* name, BOOL replace, CloudResultCallback function,
               iVQCloudRequestCallback* object, void* userData, iVQCloudProgress* progress) {
    HRESULT hr = CheckNewName(name);
    if (FAILED(hr))
        return hr;
    WCHAR* folderUrl = nullptr;
    hr = client->ExpandDriveUrl(folder, &folderUrl);
    HeapText holdFolder(folderUrl);
    if (FAILED(hr))
        return hr;
    // The folder must resolve through BuildUrl; any failure there is reported as E_NOTFOUND,
    // before existence is checked separately.
    WCHAR* probe = nullptr;
    hr = client->BuildUrl(folder, FALSE, &probe, nullptr, nullptr);
    free(probe);
    if (FAILED(hr))
        return E_NOTFOUND;
    if (FAILED(hr = client->ItemExists(folder)))
        return hr;

    // Set before the source is prepared; every return after this point resets it to 0.
    client->m_uploadState = 1;
    UploadSource source;
    HeapPtr<BYTE> copy, buffer;
    FileHolder file;
    if (data != nullptr) {
        source.total = CountedStringByteLen(data);
        if (source.total != 0) {
            // The caller's bytes are copied, so the upload reads its own buffer for all chunks and
            // restarts.
            copy.reset(static_cast<BYTE*>(malloc(source.total)));
            if (!copy) {
                client->m_uploadState = 0;
                return E_OUTOFMEMORY;
            }
            memcpy(copy.get(), data, source.total);
            source.data = copy.get();
        }
    } else {
        // An empty file still gets a successful open and size, then goes to SmallUpload without a
        // chunk buffer.
        hr = FileOpen(localPath, eFileGenericRead, 1, eFileOpenExisting, 0x80, &file.p);
        if (SUCCEEDED(hr))
            hr = FileGetSize(file.p, &source.total);
        if (SUCCEEDED(hr) && source.total != 0) {
            buffer.reset(static_cast<BYTE*>(malloc(kChunkBytes)));
            if (!buffer)
                hr = E_OUTOFMEMORY;
        }
        if (FAILED(hr)) {
            client->m_uploadState = 0;
            return hr;
        }
        source.file = file.p;
        source.buffer = buffer.get();
    }

    const UploadRequest request = {folderUrl, name, replace, progress};
    ItemHolder item;
    hr = source.total == 0 ? SmallUpload(client, request, &item.p)
                           : RunSession(client, request, &source, &item.p);
    client->m_uploadState = 0;
    // This status from the upload is reported to the caller as E_FILE_EXISTS.
    if (static_cast<uint32_t>(hr) == 0x80770409u)
        hr = E_FILE_EXISTS;
    if (FAILED(hr))
        return hr;
    return client->DeliverResult(function, object, userData, kCloudResultUpload, &item.p, 1,
                                 nullptr, 0, nullptr);
}

} // namespace

// A null sleeper restores the real SleepMs, so tests can undo their replacement.
void SetCloudSleepForTesting(void (*sleep)(uint32_t milliseconds)) {
    g_sleep = sleep != nullptr ? sleep : &SleepMs;
}

HRESULT CAPIMSSPV2::CreateFolder(const WCHAR* parent, const WCHAR* name, uint32_t /*ignored*/,
                                 CloudResultCallback function, iVQCloudRequestCallback* object,
                                 void* userData) {
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;
    if (parent == nullptr || name == nullptr)
        return E_INVALIDARG;
    // The name is validated before the parent's existence is checked, so a bad name fails without
    // a network request.
    HRESULT hr = CheckNewName(name);
    if (FAILED(hr) || FAILED(hr = ItemExists(parent)))
        return hr;
    std::wstring url;
    if (FAILED(hr = ItemUrl(this, parent, L"/children", &url)))
        return hr;
    ComRef<iVQJSONItem> body, folder;
    std::string text;
    // The empty folder object marks the new item as a folder, and the "fail" conflict behavior
    // makes an existing name an error instead of a renamed copy.
    if (FAILED(hr = CreateJsonObject(body.out())) || FAILED(hr = CreateJsonObject(folder.out())) ||
        FAILED(hr = body->AddString(L"name", name)) ||
        FAILED(hr = body->AddItem(L"folder", folder.get())) ||
        FAILED(hr = body->AddString(L"@name.conflictBehavior", L"fail")) ||
        FAILED(hr = PrintJsonBody(body.get(), &text)))
        return hr;
    if (FAILED(hr = SendJson(this, Verb::Post, url, text)))
        return hr;
    ItemHolder item;
    if (FAILED(hr = ReadAnswerItem(this, &item.p)))
        return hr;
    return DeliverResult(function, object, userData, kCloudResultCreateFolder, &item.p, 1, nullptr,
                         0, nullptr);
}

HRESULT CAPIMSSPV2::MoveItem(const WCHAR* address, const WCHAR* targetFolder, uint32_t ignored,
                             BOOL replace, CloudResultCallback function,
                             iVQCloudRequestCallback* object, void* userData) {
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;
    if (address == nullptr || targetFolder == nullptr)
        return E_INVALIDARG;
    WCHAR* drive = nullptr;
    WCHAR* folderId = nullptr;
    // Only the target's drive and item ids are needed; they form the parentReference of the PATCH.
    HRESULT hr = BuildUrl(targetFolder, FALSE, nullptr, &drive, &folderId);
    HeapText holdDrive(drive), holdFolder(folderId);
    if (FAILED(hr))
        return hr;
    std::wstring url;
    std::string text;
    if (FAILED(hr = ItemUrl(this, address, L"", &url)) ||
        FAILED(hr = ParentReferenceBody(drive, folderId, nullptr, &text)))
        return hr;
    hr = SendJson(this, Verb::Patch, url, text);
    // Only a name clash with replace set takes the put-aside path; any other failure, or a clash
    // without replace, returns below.
    if (hr == E_FILE_EXISTS && replace) {
        // userData has to point to a CloudReplaceTarget here, and the same pointer is later given
        // to DeliverResult.
        const CloudReplaceTarget* target = static_cast<const CloudReplaceTarget*>(userData);
        if (target == nullptr || target->address == nullptr)
            return E_FILE_EXISTS;
        PutAside aside;
        if (FAILED(hr = ResolveAside(this, target, &aside)) ||
            FAILED(hr = RenameAside(this, ignored, &aside)))
            return hr;
        // The same URL and body are sent again now that the clashing item carries a temporary
        // name.
        hr = SendJson(this, Verb::Patch, url, text);
        ItemHolder item;
        if (SUCCEEDED(hr))
            hr = ReadAnswerItem(this, &item.p);
        // A failed retry or an unreadable answer renames the put-aside item back before returning.
        if (FAILED(hr)) {
            RestoreAside(this, ignored, &aside);
            return hr;
        }
        // The put-aside item is removed only after the move succeeded; the result of the delete is
        // not checked.
        DeleteItem(aside.address.c_str(), ignored, nullptr, nullptr, nullptr);
        return DeliverResult(function, object, userData, kCloudResultMoveItem, &item.p, 1, nullptr,
                             0, nullptr);
    }
    if (FAILED(hr))
        return hr;
    ItemHolder item;
    if (FAILED(hr = ReadAnswerItem(this, &item.p)))
        return hr;
    return DeliverResult(function, object, userData, kCloudResultMoveItem, &item.p, 1, nullptr, 0,
                         nullptr);
}

HRESULT CAPIMSSPV2::CopyItem(const WCHAR* source, const WCHAR* targetFolder, const WCHAR* newName,
                             uint32_t ignored, BOOL replace, CloudResultCallback function,
                             iVQCloudRequestCallback* object, void* userData) {
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;
    if (source == nullptr || targetFolder == nullptr || newName == nullptr)
        return E_INVALIDARG;
    HRESULT hr = CheckNewName(newName);
    if (FAILED(hr))
        return hr;
    WCHAR* expanded = nullptr;
    // The source address is expanded before its /copy URL is built; the target folder is resolved
    // as given.
    hr = ExpandDriveUrl(source, &expanded);
    HeapText holdExpanded(expanded);
    if (FAILED(hr))
        return hr;
    WCHAR* drive = nullptr;
    WCHAR* folderId = nullptr;
    hr = BuildUrl(targetFolder, FALSE, nullptr, &drive, &folderId);
    HeapText holdDrive(drive), holdFolder(folderId);
    if (FAILED(hr))
        return hr;

    PutAside aside;
    const CloudReplaceTarget* target = static_cast<const CloudReplaceTarget*>(userData);
    // The existing item is put aside before the copy starts, without checking for a clash, and
    // only when replace is set and a target address is given.
    if (replace && target != nullptr && target->address != nullptr) {
        if (FAILED(hr = ResolveAside(this, target, &aside)) ||
            FAILED(hr = RenameAside(this, ignored, &aside)))
            return hr;
    }
    std::wstring url;
    std::string text;
    if (SUCCEEDED(hr = ItemUrl(this, expanded, L"/copy", &url)) &&
        SUCCEEDED(hr = ParentReferenceBody(drive, folderId, newName, &text)) &&
        SUCCEEDED(hr = Authorize(nullptr, url.c_str())) &&
        SUCCEEDED(hr = m_request->SetHeader(kContentType, kJsonType)) &&
        SUCCEEDED(hr = m_request->SetHeader(L"Prefer", L"respond-async")) &&
        SUCCEEDED(hr = m_request->SetOption(0)) && SUCCEEDED(hr = RefreshRequestDigest())) {
        const HRESULT sent = m_request->Post(url.c_str(), Bytes(text), Length(text), 0, nullptr);
        hr = CheckResponse(sent);
        if (SUCCEEDED(hr))
            hr = MonitorCopy(this);
    }
    // Any failure, including one from the copy monitor, renames a put-aside item back; without one
    // RestoreAside does nothing.
    if (FAILED(hr)) {
        RestoreAside(this, ignored, &aside);
        return hr;
    }
    if (aside.renamed)
        DeleteItem(aside.address.c_str(), ignored, nullptr, nullptr, nullptr);
    // A copy delivers no item, only the fact that it finished.
    return DeliverResult(function, object, userData, kCloudResultCopyItem, nullptr, 0, nullptr, 0,
                         nullptr);
}

HRESULT CAPIMSSPV2::RenameItem(const WCHAR* address, const WCHAR* newName, uint32_t /*ignored*/,
                               CloudResultCallback function, iVQCloudRequestCallback* object,
                               void* userData) {
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;
    if (address == nullptr || newName == nullptr)
        return E_INVALIDARG;
    HRESULT hr = CheckNewName(newName);
    if (FAILED(hr))
        return hr;
    hr = ItemExists(address);
    // A missing item is reported as E_FILE_NOT_FOUND here; other existence failures pass through
    // unchanged.
    if (hr == E_NOTFOUND)
        return E_FILE_NOT_FOUND;
    if (FAILED(hr))
        return hr;
    std::wstring url;
    std::string text;
    if (FAILED(hr = ItemUrl(this, address, L"", &url)) ||
        FAILED(hr = OneStringBody(L"name", newName, &text)) ||
        FAILED(hr = SendJson(this, Verb::Patch, url, text)))
        return hr;
    ItemHolder item;
    if (FAILED(hr = ReadAnswerItem(this, &item.p)))
        return hr;
    return DeliverResult(function, object, userData, kCloudResultRenameItem, &item.p, 1, nullptr, 0,
                         nullptr);
}

HRESULT CAPIMSSPV2::DeleteItem(const WCHAR* address, uint32_t /*ignored*/,
                               CloudResultCallback function, iVQCloudRequestCallback* object,
                               void* userData) {
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;
    if (address == nullptr)
        return E_INVALIDARG;
    std::wstring url;
    HRESULT hr = ItemUrl(this, address, L"", &url);
    // A delete sends no body and so no Content-Type, but keeps the Authorize then digest order.
    if (FAILED(hr) || FAILED(hr = Authorize(nullptr, url.c_str())) ||
        FAILED(hr = RefreshRequestDigest()))
        return hr;
    const HRESULT sent = m_request->Delete(url.c_str());
    if (FAILED(hr = CheckResponse(sent)))
        return hr;
    // The item is gone whatever the delivery reports.
    DeliverResult(function, object, userData, kCloudResultDeleteItem, nullptr, 0, nullptr, 0,
                  nullptr);
    // S_OK is returned even when DeliverResult fails, since the delete already took effect.
    return S_OK;
}

HRESULT CAPIMSSPV2::DownloadToMemory(const WCHAR* address, uint32_t transfer1, uint32_t transfer2,
                                     CloudResultCallback function, iVQCloudRequestCallback* object,
                                     void* userData, iVQCloudProgress* progress) {
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;
    if (address == nullptr)
        return E_INVALIDARG;
    // Passing false makes Download return the content as a counted string through the callback.
    return Download(this, address, transfer1, transfer2, function, object, userData, progress,
                    false);
}

HRESULT CAPIMSSPV2::DownloadToFile(const WCHAR* address, uint32_t transfer1, uint32_t transfer2,
                                   CloudResultCallback function, iVQCloudRequestCallback* object,
                                   void* userData, iVQCloudProgress* progress) {
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;
    if (address == nullptr)
        return E_INVALIDARG;
    // Passing true makes Download write a new local file and deliver its path in the item's
    // webUrl.
    return Download(this, address, transfer1, transfer2, function, object, userData, progress,
                    true);
}

HRESULT CAPIMSSPV2::UploadFile(const WCHAR* localPath, const WCHAR* folder, const WCHAR* name,
                               BOOL replace, CloudResultCallback function,
                               iVQCloudRequestCallback* object, void* userData,
                               iVQCloudProgress* progress) {
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;
    if (localPath == nullptr || folder == nullptr || name == nullptr)
        return E_INVALIDARG;
    // A null data pointer makes Upload read the source from localPath.
    return Upload(this, localPath, nullptr, folder, name, replace, function, object, userData,
                  progress);
}

HRESULT CAPIMSSPV2::UploadData(const WCHAR* data, const WCHAR* folder, const WCHAR* name,
                               BOOL replace, CloudResultCallback function,
                               iVQCloudRequestCallback* object, void* userData,
                               iVQCloudProgress* progress) {
    CLockerScope lock(*this);
    if (!m_ready)
        return E_NOT_INITIALIZED;
    if (data == nullptr || folder == nullptr || name == nullptr)
        return E_INVALIDARG;
    // The data is taken as a counted string; its byte length decides between the empty upload and
    // a session.
    return Upload(this, nullptr, data, folder, name, replace, function, object, userData, progress);
}
