// SharePoint site resolution: the location URL split into tenant, site,
// library and folder; the stored locations and the sign-in throttle in the
// user's store; the sign-in to a tenant; and the search for the site, the
// drive and the folder item through the REST interface.
//
// The road of ResolveSharePointDrive:
//   1. a stored location matching the URL: connect with its web connection;
//   2. else split the URL; a stored location of the same tenant lends its web
//      connection (no new sign-in);
//   3. else the throttle, then a new sign-in ("AuthTimer" holds its start until
//      it succeeds);
//   4. find the site by name, its drive by the library's address and the folder
//      item by path; store the location.
#include "cloud/siteresolution.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>

#include "config/registry.h"
#include "config/settings.h"
#include "net/jsonitem.h"
#include "net/urlhelpers.h"
#include "net/webauthoauth2.h"
#include "runtime/catalogue.h"
#include "runtime/heap.h"
#include "runtime/interfaces.h"
#include "runtime/status.h"
#include "runtime/strings.h"

namespace {

// The key under the user's root holds one subkey per stored location plus the AuthTimer subkey.
// The enumerations below skip the timer subkey by name.
constexpr WCHAR kStoreKey[] = L"WebMetadataStorage";
// The subkey whose values are named by tenant and hold the 8-byte start time of a sign-in that has
// not yet succeeded. ThrottledSignIn writes and clears these values.
constexpr WCHAR kTimerKey[] = L"AuthTimer";
constexpr uint32_t kSignInPromptId = 393239;
// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeOf1970 = 116444736000000000ULL;
// Used when the SharePointSignInDelay setting is negative, which includes the -1 fallback used
// when it is missing.
constexpr uint64_t kDefaultThrottleSeconds = 300;

// ---- Service names ----

struct Names {
    // The defaults each field falls back to. SetSharePointServiceNames rebuilds the whole set from
    // these on every call.
    std::wstring serviceDomain = L"sharepoint.com";
    std::wstring identityHost = L"login.microsoftonline.com";
    std::wstring identityTenantDomain = L"onmicrosoft.com";
    // No client id is registered for the product: a host that reaches the
    // service sets its own.
    std::wstring clientId = L"00000000-0000-0000-0000-000000000000";
};

// Guards g_names and g_userAgentProvider. Readers copy under the lock and use the copy unlocked.
std::mutex g_namesLock;
Names g_names;
SharePointUserAgentProvider g_userAgentProvider = nullptr;

// Returns a copy taken under the lock, so one call sees all four names from a single setting even
// if another thread sets new ones meanwhile.
Names CurrentNames() {
    std::lock_guard<std::mutex> hold(g_namesLock);
    return g_names;
}

// ---- Small helpers ----

struct RegKey {
    // Owns one open key. Copying is deleted so the handle is closed once, by the destructor, and
    // only when it was opened (non-zero).
    RegKeyHandle h = 0;
    RegKey() = default;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey() {
        if (h != 0)
            RegKeyClose(&h);
    }
};

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
    // The lengths must match first, so wcsncasecmp compares whole strings: "Sites" equals "sites"
    // but not "site".
    return a.size() == b.size() && wcsncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
    // The size is checked first, so wcsncasecmp is never asked to compare more of text than the
    // prefix's length.
    return text.size() >= prefix.size() &&
           wcsncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

HRESULT HandOut(const std::wstring& text, WCHAR** out) {
    // A null out is allowed; it gets nothing and the answer is S_OK. This serves the optional
    // outputs of SplitSharePointUrl.
    return out != nullptr ? WideStrDup(text.c_str(), out) : S_OK;
}

// Takes a heap text into a string (null gives empty).
std::wstring Take(WCHAR* text) {
    // The copy is made before hold frees the text on return.
    HeapText hold(text);
    return text != nullptr ? std::wstring(text) : std::wstring();
}

std::wstring TenantRoot(const std::wstring& tenant, const Names& names) {
    return L"https://" + tenant + L"." + names.serviceDomain;
}

// One path segment percent-encoded (UTF-8; letters, digits and "-._~" kept).
HRESULT EncodeSegment(const std::wstring& segment, std::wstring* out) {
    char* utf8 = nullptr;
    size_t size = 0;
    // The segment is converted to UTF-8 first, so a non-ASCII letter becomes several escaped
    // bytes. For example, "My Site" gives "My%20Site".
    HRESULT hr = WideToUtf8(segment.c_str(), &utf8, &size);
    if (FAILED(hr))
        return hr;
    BYTE* encoded = nullptr;
    uint32_t encodedSize = 0;
    hr = PercentEncodeBytes(reinterpret_cast<const BYTE*>(utf8), static_cast<uint32_t>(size),
                            "-._~", &encoded, &encodedSize);
    free(utf8);
    if (FAILED(hr))
        return hr;
    // Each encoded byte becomes one WCHAR. The UTF-8 buffer has already been freed, and the
    // encoded one is freed right after the copy.
    out->assign(encoded, encoded + encodedSize);
    free(encoded);
    return S_OK;
}

// The present time as a file time, on the web authenticators' clock.
uint64_t FileTimeNowOnClock() {
    // Milliseconds times 10000 give 100-ns units, shifted to 1601 by kFileTimeOf1970. For example,
    // 1000 ms after 1970 gives 116444736010000000.
    return WebAuthNowMs() * 10000ULL + kFileTimeOf1970;
}

// The throttle period in 100-ns units, read once per process.
uint64_t ThrottlePeriod() {
    // A function-local static, so the setting is read on the first call only and a later change
    // takes effect only in a new process. A setting of 60 gives 600000000; any negative value
    // gives 300 seconds, that is 3000000000.
    static const uint64_t period = [] {
        const int32_t seconds = GetTechnicalsNumber(L"SharePointSignInDelay", -1);
        const uint64_t chosen =
            seconds >= 0 ? static_cast<uint64_t>(seconds) : kDefaultThrottleSeconds;
        return chosen * 10000000ULL;
    }();
    return period;
}

HRESULT UserAgent(WCHAR** text) {
    SharePointUserAgentProvider provider;
    {
        std::lock_guard<std::mutex> hold(g_namesLock);
        // The provider is copied under the lock and called after it is released. A provider that
        // calls back into these functions therefore cannot deadlock on the non-recursive
        // g_namesLock.
        provider = g_userAgentProvider;
    }
    if (provider != nullptr)
        return provider(0, text);
    return BuildUserAgent(nullptr, nullptr, text);
}

// ---- The user's store ----

HRESULT OpenStore(DWORD access, RegKey* store) {
    RegKey root;
    // Write access creates the store key when it is missing; read access only opens it. A user
    // with no store yet gets a failure, which FindStoredLocation reports as E_NOTFOUND.
    HRESULT hr = RegKeyOpenUserRoot(&root.h, access, FALSE);
    if (FAILED(hr))
        return hr;
    if ((access & kRegWrite) == kRegWrite)
        return RegKeyCreateIn(&store->h, &root.h, kStoreKey, access);
    return RegKeyOpenIn(&store->h, &root.h, kStoreKey, access);
}

HRESULT OpenAuthTimerKey(DWORD access, RegKey* timer) {
    RegKey store;
    // The store is opened with write added so that both it and the timer key are created when
    // missing, whatever access the caller asked for.
    HRESULT hr = OpenStore(access | kRegWrite, &store);
    if (FAILED(hr))
        return hr;
    return RegKeyCreateIn(&timer->h, &store.h, kTimerKey, access | kRegWrite);
}

// One entry of the store as FindStoredLocation returns it: the web connection GUID, the stored
// Location (the REST address of the folder item) and the tenant.
struct StoredLocation {
    GUID connection = {};
    std::wstring location;
    std::wstring tenant;
};

std::wstring ReadText(RegKey* key, const WCHAR* name) {
    WCHAR* text = nullptr;
    // A missing or unreadable value reads as empty, which the matching below never treats as a
    // match on Location or Tenant.
    if (FAILED(RegValueGetString(&key->h, name, &text, nullptr)))
        return std::wstring();
    return Take(text);
}

// The first stored location matching the URL (its "BaseUrl" equal, or its
// "Location" a prefix, case ignored) or the tenant. E_NOTFOUND for none.
HRESULT FindStoredLocation(const WCHAR* url, const WCHAR* tenant, StoredLocation* found) {
    RegKey store;
    HRESULT hr = OpenStore(kRegRead, &store);
    // Any failure to open the store is reported as E_NOTFOUND, so callers treat an absent store as
    // nothing stored.
    if (FAILED(hr))
        return E_NOTFOUND;
    // Enumeration ends only when RegKeyEnumSubKey fails. Entries that cannot be opened, or that do
    // not match, are skipped rather than stopping the search.
    for (DWORD index = 0;; ++index) {
        WCHAR* name = nullptr;
        if (FAILED(RegKeyEnumSubKey(&store.h, index, &name)))
            return E_NOTFOUND;
        const std::wstring keyName = Take(name);
        if (EqualNoCase(keyName, kTimerKey))
            continue;
        RegKey entry;
        if (FAILED(RegKeyOpenIn(&entry.h, &store.h, keyName.c_str(), kRegRead)))
            continue;
        const std::wstring baseUrl = ReadText(&entry, L"BaseUrl");
        const std::wstring location = ReadText(&entry, L"Location");
        const std::wstring storedTenant = ReadText(&entry, L"Tenant");
        bool match = false;
        // With a URL the match is on BaseUrl or Location. The tenant is tried only when that fails
        // and a tenant was given. ResolveSharePointDrive passes either the URL or the tenant, not
        // both.
        if (url != nullptr)
            match =
                EqualNoCase(baseUrl, url) || (!location.empty() && StartsWithNoCase(url, location));
        if (!match && tenant != nullptr)
            match = !storedTenant.empty() && EqualNoCase(storedTenant, tenant);
        if (!match)
            continue;
        // An unreadable GuidWebAuth leaves the cleared GUID in found.
        if (FAILED(RegValueGetGuid(&entry.h, L"GuidWebAuth", &found->connection)))
            found->connection = GUID{};
        // A tenant lends only a web connection that still exists.
        BOOL exists = FALSE;
        if (url == nullptr &&
            (FAILED(WebAuthConnectionExists(found->connection, &exists)) || !exists))
            continue;
        found->location = location;
        found->tenant = storedTenant;
        return S_OK;
    }
}

// ---- Sign-in ----

HRESULT SignInPrompt(const std::wstring& tenant, const Names& names, std::wstring* prompt) {
    const std::wstring site = TenantRoot(tenant, names) + L"/";
    WCHAR* text = FormatCatalogString(kSignInPromptId, site.c_str());
    if (text == nullptr)
        return E_OUTOFMEMORY;
    *prompt = Take(text);
    return S_OK;
}

// What a connected tenant hands on.
struct Connection {
    // Both members are set together by OpenRequest, which is the only place in this file that
    // fills a Connection.
    ComRef<iVQHttpRequest> request;
    ComRef<iVQWebAuth> authenticator;
};

// A request opened for the authenticator and connected (where a new
// authenticator signs in).
HRESULT OpenRequest(iVQWebAuth* authenticator, const WCHAR* userAgent, Connection* out) {
    ComRef<iVQHttpRequest> request;
    // Each step runs only when the one before succeeded. out is touched only when all three
    // succeed, so a failure leaves the Connection as it was.
    HRESULT hr = CreateHttpRequest(request.out());
    if (SUCCEEDED(hr))
        hr = request->Open(authenticator, 0, 0, userAgent);
    if (SUCCEEDED(hr))
        hr = request->Connect();
    if (FAILED(hr))
        return hr;
    // The authenticator is borrowed from the caller, so a reference is added for the one the
    // Connection keeps.
    authenticator->AddRef();
    out->authenticator.reset(authenticator);
    out->request = std::move(request);
    return S_OK;
}

// The web connection of a stored location, completed and connected.
HRESULT ConnectStoredConnection(const GUID& connection, const std::wstring& tenant,
                                Connection* out) {
    const Names names = CurrentNames();
    BOOL authorised = FALSE;
    // A failed check counts as not authorised rather than stopping the connection.
    if (FAILED(IsWebAuthKindAuthorized(kWebAuthKindAzureIdentity, &authorised)))
        authorised = FALSE;
    WCHAR* agentText = nullptr;
    HRESULT hr = UserAgent(&agentText);
    HeapText agent(agentText);
    if (FAILED(hr))
        return hr;
    ComRef<iVQWebAuth> authenticator;
    if (FAILED(hr = CreateWebAuthForConnection(connection, authenticator.out())))
        return hr;
    // A connection GUID with no authenticator behind it gives E_NOTFOUND, which
    // ResolveSharePointDrive treats as a stored location to search for again.
    if (!authenticator)
        return E_NOTFOUND;
    ComRef<iVQWebAuthOAuth2> oauth;
    if (FAILED(hr = authenticator->QueryInterface(IID_iVQWebAuthOAuth2,
                                                  reinterpret_cast<void**>(oauth.out()))))
        return hr;
    std::wstring prompt;
    if (FAILED(hr = SignInPrompt(tenant, names, &prompt)))
        return hr;
    // Unlike ConnectNewTenant this passes no authority, redirect or scope. InitClient receives
    // only the client id, the user agent and the authorised flag.
    oauth->SetFlags(kOAuth2FlagLanguageHint | kOAuth2FlagResponseQuery | kOAuth2FlagSendScope);
    if (FAILED(hr = oauth->SetSignInHints(nullptr, nullptr, nullptr, prompt.c_str(), 1)) ||
        FAILED(hr = oauth->InitClient(names.clientId.c_str(), nullptr, agent.get(), authorised)))
        return hr;
    return OpenRequest(authenticator.get(), agent.get(), out);
}

// Signs in to a tenant for the first time.
HRESULT ConnectNewTenant(const std::wstring& tenant, Connection* out) {
    const Names names = CurrentNames();
    ComRef<iVQWebAuthOAuth2> oauth;
    HRESULT hr = CreateWebAuthOAuth2(oauth.out());
    if (FAILED(hr))
        return hr;
    WCHAR* agentText = nullptr;
    hr = UserAgent(&agentText);
    HeapText agent(agentText);
    if (FAILED(hr))
        return hr;
    BOOL authorised = FALSE;
    if (FAILED(IsWebAuthKindAuthorized(kWebAuthKindAzureIdentity, &authorised)))
        authorised = FALSE;
    const std::wstring root = TenantRoot(tenant, names);
    const std::wstring scope = root + L"/MyFiles.Write offline_access " + root + L"/AllSites.Read";
    const std::wstring authority = L"https://" + names.identityHost + L"/" + tenant + L"." +
                                   names.identityTenantDomain + L"/oauth2/v2.0";
    const std::wstring redirect = L"https://" + names.identityHost + L"/common/oauth2/nativeclient";
    std::wstring prompt;
    if (FAILED(hr = SignInPrompt(tenant, names, &prompt)))
        return hr;
    oauth->SetFlags(kOAuth2FlagLanguageHint | kOAuth2FlagResponseQuery | kOAuth2FlagSendScope);
    if (FAILED(hr = oauth->SetSignInHints(nullptr, nullptr, nullptr, prompt.c_str(), 1)) ||
        FAILED(hr = oauth->Init(authority.c_str(), redirect.c_str(), names.clientId.c_str(),
                                nullptr, agent.get(), nullptr, 0, nullptr, scope.c_str(), nullptr,
                                authorised, nullptr)))
        return hr;
    return OpenRequest(oauth.get(), agent.get(), out);
}

// Runs a new sign-in under the throttle: refused while one started less than
// the period ago; its start stays recorded until it succeeds.
HRESULT ThrottledSignIn(const std::wstring& tenant, Connection* out) {
    RegKey timer;
    // If the timer key cannot be opened, the sign-in stops with that status rather than running
    // without the throttle.
    HRESULT hr = OpenAuthTimerKey(kRegReadWrite, &timer);
    if (FAILED(hr))
        return hr;
    const uint64_t now = FileTimeNowOnClock();
    void* data = nullptr;
    DWORD type = 0, size = 0;
    // A value of any size other than 8 bytes is ignored, and so is a start later than now, so
    // neither of them blocks a sign-in.
    if (SUCCEEDED(RegValueGetBinary(&timer.h, tenant.c_str(), &type, &data, &size))) {
        uint64_t started = 0;
        const bool valid = size == sizeof(started);
        if (valid)
            memcpy(&started, data, sizeof(started));
        free(data);
        // Example with the default period of 3000000000 units: a start 100 s ago (1000000000
        // units) is refused with E_CANCEL, while one 301 s ago is let through.
        if (valid && now >= started && now - started < ThrottlePeriod())
            return E_CANCEL;
    }
    // The start is written before signing in, so a sign-in that fails or is cancelled keeps
    // blocking this tenant for the whole period.
    if (FAILED(hr = RegValueSetBinary(&timer.h, tenant.c_str(), &now, sizeof(now))))
        return hr;
    if (FAILED(hr = ConnectNewTenant(tenant, out)))
        return hr;
    // The start is cleared only after a successful sign-in, and the status of the delete is not
    // checked.
    RegKeyDeleteValue(&timer.h, tenant.c_str());
    return S_OK;
}

// ---- Finding the site, the drive and the folder ----

// GETs a URL with the authenticator's bearer and parses the JSON answer. An
// HTTP failure gives its status.
HRESULT GetJson(const Connection& c, const std::wstring& url, ComRef<iVQJSONItem>* json) {
    // The bearer is attached before the GET. The body is held by body, so it is freed on every
    // return.
    HRESULT hr = c.authenticator->AuthorizeRequest(c.request.get(), url.c_str());
    if (FAILED(hr))
        return hr;
    BYTE* bytes = nullptr;
    uint32_t length = 0;
    hr = c.request->Get(url.c_str(), &bytes, &length);
    HeapPtr<BYTE> body(bytes);
    if (FAILED(hr))
        return hr;
    uint32_t status = 0;
    if (FAILED(hr = c.request->GetStatus(&status, nullptr)))
        return hr;
    // Any status outside 100 to 399 becomes that status's HRESULT, even when a body came back.
    if (status >= 400 || status < 100)
        return HttpStatusToHResult(status);
    // A successful status with no body is reported as invalid data, not as an empty JSON answer.
    if (!body || length == 0)
        return E_INVALID_DATA;
    return ParseJson(reinterpret_cast<const char*>(body.get()), length, json->out());
}

HRESULT MemberText(iVQJSONItem* item, const WCHAR* name, std::wstring* text) {
    ComRef<iVQJSONItem> member;
    HRESULT hr = item->GetChild(name, member.out(), FALSE);
    if (FAILED(hr))
        return hr;
    WCHAR* value = nullptr;
    if (FAILED(hr = member->GetString(&value)))
        return hr;
    // A member whose string is null gives E_NOTFOUND. Otherwise the text is copied and the heap
    // string freed.
    if (value == nullptr)
        return E_NOTFOUND;
    *text = Take(value);
    return S_OK;
}

// The site id: the middle of "<host>,<site id>,<web id>".
HRESULT ParseSiteId(iVQJSONItem* site, std::wstring* siteId) {
    std::wstring id;
    if (FAILED(MemberText(site, L"id", &id)))
        return E_INVALID_DATA;
    // Example: "h,abc,def" gives "abc". "h,abc" has a single comma, so first equals last and it is
    // refused. "h,a,b,c" gives "a,b", everything between the first and the last comma.
    const size_t first = id.find(L',');
    const size_t last = id.rfind(L',');
    if (first == std::wstring::npos || first == last)
        return E_INVALID_DATA;
    *siteId = id.substr(first + 1, last - first - 1);
    return S_OK;
}

// The id of the first drive whose "webUrl", decoded, is the library address.
HRESULT FindDriveIdByUrl(iVQJSONItem* drives, const std::wstring& libraryAddress,
                         std::wstring* driveId) {
    ComRef<iVQJSONItem> value;
    // A missing value array means no drive matches.
    if (FAILED(drives->GetChild(L"value", value.out(), FALSE)))
        return E_NOTFOUND;
    const uint32_t count = value->GetCount();
    for (uint32_t i = 0; i < count; ++i) {
        ComRef<iVQJSONItem> drive;
        std::wstring webUrl;
        // A drive without a readable webUrl, or whose webUrl fails to decode, is skipped rather
        // than failing the search.
        if (FAILED(value->GetChildAt(static_cast<int32_t>(i), drive.out())) ||
            FAILED(MemberText(drive.get(), L"webUrl", &webUrl)))
            continue;
        WCHAR* decoded = nullptr;
        if (FAILED(PercentDecodeText(webUrl.c_str(), &decoded)))
            continue;
        if (EqualNoCase(Take(decoded), libraryAddress) &&
            SUCCEEDED(MemberText(drive.get(), L"id", driveId)))
            return S_OK;
    }
    return E_NOTFOUND;
}

HRESULT MakeCloudFile(const Connection& c, const std::wstring& siteAddress,
                      ComRef<iVQCloudDrive>* drive, ComRef<iVQCloudFile>* file) {
    // The drive is created and initialised with the connection and the site address, then asked
    // for its file interface. Each step returns its own status when it fails.
    HRESULT hr = CreateCloudDrive(drive->out());
    if (FAILED(hr))
        return hr;
    const CloudDriveInitParams params = {c.authenticator.get(), c.request.get(),
                                         siteAddress.c_str()};
    if (FAILED(hr = (*drive)->Init(&params)))
        return hr;
    return (*drive)->QueryInterface(IID_iVQCloudFile, reinterpret_cast<void**>(file->out()));
}

HRESULT ResolveSharePointLocation(const std::wstring& tenant, const std::wstring& site,
                                  const std::wstring& libraryAddress,
                                  const std::wstring& folderPath, const Connection& c,
                                  ComRef<iVQCloudFile>* file, std::wstring* location) {
    // Three REST steps: the site by its encoded name under the tenant root, the site's drives by
    // site id, then the folder item's id through the drive. Any failure returns before *location
    // is written.
    const Names names = CurrentNames();
    const std::wstring root = TenantRoot(tenant, names);
    std::wstring encoded;
    HRESULT hr = EncodeSegment(site, &encoded);
    ComRef<iVQJSONItem> answer;
    if (SUCCEEDED(hr))
        hr = GetJson(c, root + L"/_api/v2.0/sites/root:/sites/" + encoded, &answer);
    std::wstring siteId;
    if (SUCCEEDED(hr))
        hr = ParseSiteId(answer.get(), &siteId);
    if (SUCCEEDED(hr))
        hr = EncodeSegment(siteId, &encoded);
    if (SUCCEEDED(hr))
        hr = GetJson(c, root + L"/_api/v2.0/sites/" + encoded + L"/drives", &answer);
    std::wstring driveId;
    if (SUCCEEDED(hr))
        hr = FindDriveIdByUrl(answer.get(), libraryAddress, &driveId);
    ComRef<iVQCloudDrive> drive;
    // The cloud drive is made only after a drive id matched, with the tenant root plus '/' as its
    // site address.
    if (SUCCEEDED(hr))
        hr = MakeCloudFile(c, root + L"/", &drive, file);
    if (FAILED(hr))
        return hr;
    std::wstring folder = L"/_api/v2.0/drives/" + driveId + L"/root:";
    // An empty folder or "/" resolves the library root itself. Any other folder, such as "/A/B",
    // is joined onto ".../drives/<id>/root:" before resolving.
    if (!folderPath.empty() && folderPath != L"/") {
        WCHAR* joined = nullptr;
        if (FAILED(hr = JoinUrl(folder.c_str(), folderPath.c_str(), &joined, FALSE)))
            return hr;
        folder = Take(joined);
    }
    WCHAR* itemId = nullptr;
    if (FAILED(hr = drive->ResolveUrl(folder.c_str(), nullptr, &itemId, nullptr)))
        return hr;
    *location = root + L"/_api/v2.0/drives/" + driveId + L"/items/" + Take(itemId);
    return S_OK;
}

} // namespace

HRESULT SetSharePointServiceNames(const SharePointServiceNames* names) {
    // Starts from the defaults, so a null pointer or a null field restores the default rather than
    // keeping the name set before.
    Names chosen;
    if (names != nullptr) {
        const std::pair<const WCHAR*, std::wstring*> fields[] = {
            {names->serviceDomain, &chosen.serviceDomain},
            {names->identityHost, &chosen.identityHost},
            {names->identityTenantDomain, &chosen.identityTenantDomain},
            {names->clientId, &chosen.clientId}};
        for (const auto& field : fields)
            if (field.first != nullptr)
                *field.second = field.first;
    }
    // The whole set is replaced under the lock, so CurrentNames never sees a mix of old and new
    // fields.
    std::lock_guard<std::mutex> hold(g_namesLock);
    g_names = chosen;
    return S_OK;
}

HRESULT GetSharePointServiceDomain(WCHAR** domain) {
    if (domain == nullptr)
        return E_INVALIDARG;
    *domain = nullptr;
    // Hands out a heap copy of the current domain; the caller frees it.
    return WideStrDup(CurrentNames().serviceDomain.c_str(), domain);
}

void SetSharePointUserAgentProvider(SharePointUserAgentProvider provider) {
    std::lock_guard<std::mutex> hold(g_namesLock);
    g_userAgentProvider = provider;
}

HRESULT SplitSharePointUrl(const WCHAR* locationUrl, WCHAR** tenant, WCHAR** site,
                           WCHAR** libraryAddress, WCHAR** folderPath) {
    // Every out is cleared first, so any failure leaves all of them null.
    for (WCHAR** out : {tenant, site, libraryAddress, folderPath})
        if (out != nullptr)
            *out = nullptr;
    if (locationUrl == nullptr)
        return E_INVALIDARG;
    const Names names = CurrentNames();
    WCHAR* decodedText = nullptr;
    // The URL is decoded before parsing, so site and library names come out in plain text:
    // "Shared%20Documents" becomes "Shared Documents".
    HRESULT hr = PercentDecodeText(locationUrl, &decodedText);
    if (FAILED(hr))
        return hr;
    const std::wstring decoded = Take(decodedText);
    UrlParts* parts = nullptr;
    if (FAILED(hr = ParseUrlParts(decoded.c_str(), &parts)))
        return hr;
    const std::wstring scheme = parts->scheme != nullptr ? parts->scheme : L"";
    const std::wstring host = parts->host != nullptr ? parts->host : L"";
    const std::wstring path = parts->path != nullptr ? parts->path : L"";
    FreeUrlParts(parts);
    // The host is the one the URL names as it is sent: an escaped '/', '?',
    // '#' or '@' that decoding turns into a delimiter must not move the
    // authority to another host ("https://a.example%2F%2F@tenant...").
    std::wstring sentHost;
    if (FAILED(hr = ParseUrlParts(locationUrl, &parts)))
        return hr;
    if (parts->host != nullptr) {
        hr = PercentDecodeText(parts->host, &decodedText);
        sentHost = SUCCEEDED(hr) ? Take(decodedText) : L"";
    }
    FreeUrlParts(parts);
    if (FAILED(hr))
        return hr;
    if (sentHost != host)
        return E_INVALID_DATA;

    // The tenant is the host's text before ".<service domain>".
    const std::wstring suffix = L"." + names.serviceDomain;
    // Example: host "t1.sharepoint.com" with suffix ".sharepoint.com" (15 characters) leaves
    // tenant "t1". Host "sharepoint.com" is not longer than the suffix and is refused, as is any
    // scheme other than https.
    if (!EqualNoCase(scheme, L"https") || host.size() <= suffix.size() ||
        !EqualNoCase(host.substr(host.size() - suffix.size()), suffix))
        return E_INVALID_DATA;
    const std::wstring tenantName = host.substr(0, host.size() - suffix.size());
    if (path.empty())
        return E_BAD_PATHNAME;

    // Pieces up to the first "sites" are skipped; then the site and library.
    size_t at = 0;
    std::wstring siteName, library;
    bool sawSites = false;
    // Worked example: path "/sites/s/lib/A/B" reads the pieces "sites", then "s" as the site and
    // "lib" as the library. That leaves at on the '/' before "A", so the folder is "/A/B".
    // "/x/sites/s/lib" skips "x" and gives an empty folder.
    while (at < path.size()) {
        const size_t start = path[at] == L'/' ? at + 1 : at;
        const size_t end = std::min(path.find(L'/', start), path.size());
        const std::wstring piece = path.substr(start, end - start);
        at = end;
        if (!sawSites) {
            sawSites = EqualNoCase(piece, L"sites");
        } else if (siteName.empty()) {
            siteName = piece;
        } else {
            library = piece;
            break;
        }
    }
    // A path with no "sites" piece, or one that ends before the library, is invalid data.
    if (siteName.empty() || library.empty())
        return E_INVALID_DATA;
    const std::wstring folder = path.substr(at);
    const std::wstring libraryText =
        TenantRoot(tenantName, names) + L"/sites/" + siteName + L"/" + library;

    // The copies are held by t, s and l until every hand-out has succeeded. A failure then frees
    // them and leaves all outs null.
    HeapText t, s, l;
    WCHAR* text = nullptr;
    if (tenant != nullptr && FAILED(hr = HandOut(tenantName, &text)))
        return hr;
    t.reset(tenant != nullptr ? text : nullptr);
    if (site != nullptr && FAILED(hr = HandOut(siteName, &text)))
        return hr;
    s.reset(site != nullptr ? text : nullptr);
    if (libraryAddress != nullptr && FAILED(hr = HandOut(libraryText, &text)))
        return hr;
    l.reset(libraryAddress != nullptr ? text : nullptr);
    // The folder goes straight to folderPath because this is the last step that can fail, so
    // nothing allocated before it can be lost. A null folderPath is allowed.
    if (FAILED(hr = HandOut(folder, folderPath)))
        return hr;
    if (tenant != nullptr)
        *tenant = t.release();
    if (site != nullptr)
        *site = s.release();
    if (libraryAddress != nullptr)
        *libraryAddress = l.release();
    return S_OK;
}

HRESULT StoreSharePointLocation(const WCHAR* locationUrl, iVQWebAuth* authenticator,
                                const WCHAR* tenant, const WCHAR* locationAddress) {
    if (locationUrl == nullptr || authenticator == nullptr || tenant == nullptr ||
        locationAddress == nullptr)
        return E_INVALIDARG;
    RegKey store;
    HRESULT hr = OpenStore(kRegReadWrite, &store);
    if (FAILED(hr))
        return hr;
    RegKey entry;
    // Looks for an entry whose BaseUrl equals the URL exactly, case included. The first match is
    // swapped into entry, which ends the loop.
    for (DWORD index = 0; entry.h == 0; ++index) {
        WCHAR* name = nullptr;
        if (FAILED(RegKeyEnumSubKey(&store.h, index, &name)))
            break;
        const std::wstring keyName = Take(name);
        if (EqualNoCase(keyName, kTimerKey))
            continue;
        RegKey candidate;
        if (FAILED(RegKeyOpenIn(&candidate.h, &store.h, keyName.c_str(), kRegReadWrite)))
            continue;
        if (ReadText(&candidate, L"BaseUrl") == locationUrl)
            std::swap(entry.h, candidate.h);
    }
    // With no match, a new entry named by a freshly generated GUID is created, so the key name
    // never comes from the URL.
    if (entry.h == 0) {
        GUID name = {};
        WCHAR text[40];
        if (FAILED(hr = GenerateGuid(&name)))
            return hr;
        if (FormatGuid(name, text, 40) <= 0)
            return E_INVALID_DATA;
        if (FAILED(hr = RegKeyCreateIn(&entry.h, &store.h, text, kRegReadWrite)))
            return hr;
    }
    GUID connection = {};
    // An authenticator without a readable connection GUID stores the cleared GUID.
    // ResolveSharePointDrive does not lend such an entry to other locations of the tenant.
    if (FAILED(authenticator->GetConnectionGuid(&connection)))
        connection = GUID{};
    // The values are written in this order and stop at the first failure, so an entry may be left
    // with only some of them.
    if (FAILED(hr = RegValueSetString(&entry.h, L"BaseUrl", locationUrl)) ||
        FAILED(hr = RegValueSetString(&entry.h, L"Tenant", tenant)) ||
        FAILED(hr = RegValueSetString(&entry.h, L"Location", locationAddress)))
        return hr;
    return RegValueSetGuid(&entry.h, L"GuidWebAuth", connection);
}

HRESULT ResolveSharePointDrive(const WCHAR* locationUrl, iVQCloudFile** cloudFile,
                               iVQHttpRequest** request, iVQWebAuth** authenticator,
                               WCHAR** locationAddress) {
    if (cloudFile != nullptr)
        *cloudFile = nullptr;
    if (request != nullptr)
        *request = nullptr;
    if (authenticator != nullptr)
        *authenticator = nullptr;
    if (locationAddress != nullptr)
        *locationAddress = nullptr;
    // The outs are cleared before the argument check, so even an invalid call leaves none of them
    // set. authenticator is the only optional out.
    if (locationUrl == nullptr || cloudFile == nullptr || request == nullptr ||
        locationAddress == nullptr)
        return E_INVALIDARG;

    Connection c;
    ComRef<iVQCloudFile> file;
    std::wstring location;
    StoredLocation stored;
    HRESULT hr;
    hr = E_NOTFOUND;
    if (SUCCEEDED(FindStoredLocation(locationUrl, nullptr, &stored))) {
        // A location found before: no search, and its web connection again.
        // One whose web connection is gone (the user signed out) is searched
        // again below.
        hr = ConnectStoredConnection(stored.connection, stored.tenant, &c);
        ComRef<iVQCloudDrive> drive;
        if (SUCCEEDED(hr))
            hr = MakeCloudFile(c, TenantRoot(stored.tenant, CurrentNames()) + L"/", &drive, &file);
        // Only E_NOTFOUND falls through to a new search; any other failure returns at once.
        if (FAILED(hr) && hr != E_NOTFOUND)
            return hr;
        // location is copied even when the connection failed with E_NOTFOUND. The search below
        // then overwrites it before anything is handed out.
        location = stored.location;
    }
    if (hr == E_NOTFOUND) {
        // Clears whatever a failed stored attempt may have set before searching afresh.
        c = Connection();
        file.reset();
        WCHAR *tenantText = nullptr, *siteText = nullptr, *libraryText = nullptr,
              *folderText = nullptr;
        hr = SplitSharePointUrl(locationUrl, &tenantText, &siteText, &libraryText, &folderText);
        // Taking all four texts first frees whatever SplitSharePointUrl handed out, whether it
        // succeeded or not.
        const std::wstring tenant = Take(tenantText), site = Take(siteText),
                           library = Take(libraryText), folder = Take(folderText);
        if (FAILED(hr))
            return hr;
        // A tenant signed in before lends its web connection; one whose
        // connection is gone signs in again.
        StoredLocation known;
        const GUID none = {};
        hr = E_NOTFOUND;
        if (SUCCEEDED(FindStoredLocation(nullptr, tenant.c_str(), &known)) &&
            memcmp(&known.connection, &none, sizeof(GUID)) != 0)
            hr = ConnectStoredConnection(known.connection, known.tenant, &c);
        // E_NOTFOUND, from a missing tenant entry or a vanished connection, leads to a throttled
        // new sign-in. Any other failure, including E_CANCEL from the throttle, returns.
        if (hr == E_NOTFOUND)
            hr = ThrottledSignIn(tenant, &c);
        if (FAILED(hr))
            return hr;
        if (FAILED(
                hr = ResolveSharePointLocation(tenant, site, library, folder, c, &file, &location)))
            return hr;
        // The store's status is not checked, so a location that cannot be stored is still handed
        // out.
        StoreSharePointLocation(locationUrl, c.authenticator.get(), tenant.c_str(),
                                location.c_str());
    }
    // The address is copied before anything is detached, so a failure here leaves the other outs
    // null.
    if (FAILED(hr = WideStrDup(location.c_str(), locationAddress)))
        return hr;
    *cloudFile = file.detach();
    *request = c.request.detach();
    if (authenticator != nullptr)
        *authenticator = c.authenticator.detach();
    return S_OK;
}
