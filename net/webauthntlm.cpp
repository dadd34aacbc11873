// The NTLM and external-token authenticators and the NTLM password cache.
#include "net/webauthntlm.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <list>
#include <new>
#include <string>

#include "net/credentials.h"
#include "net/internal/webauthcommon.h"
#include "net/urlhelpers.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/system.h"

using webauth::CopyText;
using webauth::IsEmpty;
using webauth::RegKey;
using webauth::ReplaceText;
using webauth::WipeFree;

// ---- The password cache ----

namespace {

// Four hours in milliseconds (14,400,000). PurgeOldEntries multiplies it by 10000 to get file-time
// units of 100 ns, so entries live 144,000,000,000 units.
constexpr uint64_t kCacheLifetimeMs = 4ULL * 60 * 60 * 1000;

// One cached password per server and login pair. The password is held only in protected form, and
// stamp is set at each store that changes it.
struct CacheEntry {
    std::wstring server;
    std::wstring login;
    CountedString password = nullptr; // protected
    uint64_t stamp = 0;               // file time of the last store
};

// Function-local static list, built on first use. New entries go to the front, so the newest pair
// is found first.
std::list<CacheEntry>& Cache() {
    static std::list<CacheEntry> cache;
    return cache;
}

// Wipes the protected password before erasing the node. The iterator is invalid afterwards, so
// callers that keep walking must take the next one first.
void DropEntry(std::list<CacheEntry>::iterator entry) {
    WipeCountedString(entry->password);
    Cache().erase(entry);
}

// Drops every entry stored more than the lifetime ago. Example: stamp T and now T plus 5 hours
// gives a difference of 180e9 units, which is above 144e9, so the entry goes. A stamp at or after
// now (clock set back) is kept, because the now > stamp test avoids an unsigned wrap.
void PurgeOldEntries() {
    const uint64_t now = webauth::MsToFileTime(WebAuthNowMs());
    const uint64_t lifetime = kCacheLifetimeMs * 10000ULL;
    auto& cache = Cache();
    for (auto it = cache.begin(); it != cache.end();) {
        auto next = std::next(it);
        if (now > it->stamp && now - it->stamp > lifetime)
            DropEntry(it);
        it = next;
    }
}

// Exact, case-sensitive match on both server and login. Callers reject null before calling.
// PutCachedPassword updates an existing pair instead of adding, so there is at most one entry per
// pair.
std::list<CacheEntry>::iterator FindEntry(const WCHAR* server, const WCHAR* login) {
    auto& cache = Cache();
    for (auto it = cache.begin(); it != cache.end(); ++it)
        if (it->server == server && it->login == login)
            return it;
    return cache.end();
}

// Both arguments must be counted strings: their byte lengths are compared first, then their bytes.
bool SameBytes(const WCHAR* a, const WCHAR* b) {
    const uint32_t length = CountedStringByteLen(a);
    return length == CountedStringByteLen(b) && memcmp(a, b, length) == 0;
}

} // namespace

// Purges first even for null arguments, which give E_NOTFOUND rather than E_INVALIDARG. On a hit
// the caller gets its own copy of the protected form and must free it; on a miss *password is not
// written.
HRESULT GetCachedPassword(const WCHAR* server, const WCHAR* login, CountedString* password) {
    PurgeOldEntries();
    if (server == nullptr || login == nullptr || password == nullptr)
        return E_NOTFOUND;
    auto entry = FindEntry(server, login);
    if (entry == Cache().end())
        return E_NOTFOUND;
    return webauth::ReplaceCounted(password, entry->password);
}

// The function-try-block turns bad_alloc from the wstring copies or push_front into E_OUTOFMEMORY.
// Storing bytes identical to the cached ones returns early without refreshing the stamp, so that
// store does not extend the entry's four hours.
HRESULT PutCachedPassword(const WCHAR* server, const WCHAR* login, const WCHAR* password) try {
    PurgeOldEntries();
    if (server == nullptr || login == nullptr || password == nullptr)
        return E_NOTFOUND;
    const uint64_t now = webauth::MsToFileTime(WebAuthNowMs());
    auto entry = FindEntry(server, login);
    if (entry != Cache().end()) {
        if (SameBytes(entry->password, password))
            return S_OK;
        HRESULT hr = webauth::ReplaceCounted(&entry->password, password);
        if (SUCCEEDED(hr))
            entry->stamp = now;
        return hr;
    }
    // The entry is filled completely before it is added, so a failed copy adds nothing. CacheEntry
    // has no destructor, so the list's element takes over the password pointer and the local frees
    // nothing.
    CacheEntry added;
    added.server = server;
    added.login = login;
    added.stamp = now;
    HRESULT hr = webauth::ReplaceCounted(&added.password, password);
    if (FAILED(hr))
        return hr;
    Cache().push_front(added);
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// Callers such as SetPassword ignore the result; E_NOTFOUND covers both null input and no entry.
HRESULT RemoveCachedPassword(const WCHAR* server, const WCHAR* login) {
    PurgeOldEntries();
    if (server == nullptr || login == nullptr)
        return E_NOTFOUND;
    auto entry = FindEntry(server, login);
    if (entry == Cache().end())
        return E_NOTFOUND;
    DropEntry(entry);
    return S_OK;
}

// Wipes every entry without purging first, leaving the list empty.
void ClearCachedPasswords() {
    auto& cache = Cache();
    while (!cache.empty())
        DropEntry(cache.begin());
}

// ---- NTLM ----

namespace {

// The protected form of a wide text (all its characters, no terminator).
HRESULT ProtectPassword(const WCHAR* text, CountedString* out) {
    // Counts wcslen characters, so the terminator is not protected. The clear counted copy is
    // wiped whether or not protection succeeds.
    CountedString counted = CountedStringAllocLen(text, wcslen(text));
    if (counted == nullptr)
        return E_OUTOFMEMORY;
    const HRESULT hr = ProtectSecret(counted, out);
    WipeCountedString(counted);
    return hr;
}

// The wide text of a protected form.
HRESULT UnprotectPassword(const WCHAR* protectedForm, WCHAR** text) {
    CountedString clear = nullptr;
    HRESULT hr = UnprotectSecret(protectedForm, &clear);
    if (FAILED(hr))
        return hr;
    // An odd trailing byte is dropped by the division. Example: 10 bytes give 5 characters plus a
    // terminator in a 12-byte buffer.
    const uint32_t count = CountedStringByteLen(clear) / sizeof(WCHAR);
    WCHAR* copy = static_cast<WCHAR*>(malloc((count + 1) * sizeof(WCHAR)));
    if (copy != nullptr) {
        if (count != 0)
            memcpy(copy, clear, count * sizeof(WCHAR));
        copy[count] = 0;
    }
    // The clear counted form is wiped on both paths. On failure *text is left untouched.
    WipeCountedString(clear);
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    *text = copy;
    return S_OK;
}

// A null out gives E_INVALIDARG; otherwise the caller frees the heap copy.
HRESULT OutCopy(const WCHAR* value, WCHAR** out) {
    return out != nullptr ? CopyText(value, out) : E_INVALIDARG;
}

} // namespace

// NTLM authenticator. It keeps the password in clear and protected form side by side and uses
// server_ and login_ as its key in the password cache. It becomes usable through Init or Load;
// valid_ guards most setters.
class CWebAuthNTLM : public virtual CVQInternalComRootTpl<CWebAuthNTLM>,
                     public virtual iVQWebAuthNTLM {
public:
    VQ_COM_ROOT_IUNKNOWN(CWebAuthNTLM)
    VQ_INTERFACE_MAP_BEGIN(iVQWebAuthNTLM)
    VQ_INTERFACE_ENTRY(iVQWebAuth)
    VQ_INTERFACE_ENTRY(iVQWebAuthNTLM)
    VQ_INTERFACE_MAP_END()

    ~CWebAuthNTLM() override {
        free(login_);
        WipeFree(password_);
        free(server_);
        free(path_);
        free(label_);
        free(domain_);
        WipeCountedString(protectedPassword_);
    }

    // ---- iVQWebAuth ----
    HRESULT Load(const GUID& connection) override;
    HRESULT GetType(uint32_t* type) override {
        if (type == nullptr)
            return E_INVALIDARG;
        *type = eVQWebAuth_NTLM;
        return S_OK;
    }
    // Leaves the request unchanged and succeeds, even before Init or Load.
    HRESULT AuthorizeRequest(iVQHttpRequest*, const WCHAR*) override { return S_OK; }
    // Never reports an authentication error or a retry, but does need Init or Load first.
    HRESULT HandleTokenError(iVQHttpRequest*, BOOL* isAuthError, BOOL* retry) override {
        if (!valid_)
            return E_NOT_INITIALIZED;
        if (isAuthError != nullptr)
            *isAuthError = FALSE;
        if (retry != nullptr)
            *retry = FALSE;
        return S_OK;
    }
    HRESULT Authenticate() override;
    HRESULT GetConnectionGuid(GUID* connection) override {
        return webauth::OutValue(guid_, connection);
    }
    HRESULT Save() override;
    HRESULT GetSaveAccess(BOOL* saveAccess) override {
        return webauth::OutValue(saveAccess_, saveAccess);
    }
    HRESULT SetSaveAccess(BOOL saveAccess) override {
        // Normalised to 0 or 1, which Save writes as the "SaveAccess" value.
        saveAccess_ = saveAccess != 0;
        return S_OK;
    }

    // ---- iVQWebAuthNTLM ----
    HRESULT Init(const WCHAR* server, const WCHAR* path, const WCHAR* label, const WCHAR* domain,
                 uint32_t port, BOOL useSsl, CredentialPromptCallback prompt) override;
    // Allowed before Init. A prompt set here takes priority in AskCredentials over the global
    // sign-in callbacks.
    HRESULT SetCredentialPrompt(CredentialPromptCallback prompt) override {
        prompt_ = prompt;
        return S_OK;
    }
    HRESULT GetCredentials(BOOL force, WCHAR** login, WCHAR** password) override;
    // Changing the login changes the cache key. An entry under the old login stays until it is
    // purged or removed.
    HRESULT SetLogin(const WCHAR* login) override {
        return valid_ ? ReplaceText(&login_, login) : E_NOT_INITIALIZED;
    }
    HRESULT SetPassword(const WCHAR* password) override;
    HRESULT GetLogin(WCHAR** login) override { return OutCopy(login_, login); }
    HRESULT GetPassword(WCHAR** password) override { return OutCopy(password_, password); }
    HRESULT GetServer(WCHAR** server) override { return OutCopy(server_, server); }
    HRESULT GetPath(WCHAR** path) override { return OutCopy(path_, path); }
    HRESULT GetServerUrlText(WCHAR** url) override {
        return url != nullptr ? JoinUrl(server_, path_, url, FALSE) : E_INVALIDARG;
    }
    HRESULT GetDomain(WCHAR** domain) override { return OutCopy(domain_, domain); }
    HRESULT GetPort(uint32_t* port) override {
        if (port == nullptr)
            return E_INVALIDARG;
        *port = port_;
        return S_OK;
    }
    HRESULT GetUseSsl(BOOL* useSsl) override {
        if (useSsl == nullptr)
            return E_INVALIDARG;
        *useSsl = useSsl_;
        return S_OK;
    }
    HRESULT SetProtectedPassword(const WCHAR* protectedPassword) override;
    HRESULT GetProtectedPassword(CountedString* protectedPassword) override;
    // Unlike most setters, it does not require Init or Load.
    HRESULT SetLabel(const WCHAR* label) override { return ReplaceText(&label_, label); }
    HRESULT GetLabel(WCHAR** label) override { return OutCopy(label_, label); }
    // Non-zero lets AskCredentials prefill the effective user name when no login is set, and sets
    // the three trailing prompt flags to TRUE.
    HRESULT SetUseCurrentUser(uint32_t useCurrentUser) override {
        if (!valid_)
            return E_NOT_INITIALIZED;
        useCurrentUser_ = useCurrentUser;
        return S_OK;
    }

private:
    HRESULT AskCredentials();

    BOOL valid_ = FALSE;
    BOOL saveAccess_ = FALSE;
    WCHAR* login_ = nullptr;
    WCHAR* password_ = nullptr;
    WCHAR* server_ = nullptr;
    WCHAR* path_ = nullptr;
    WCHAR* label_ = nullptr;
    WCHAR* domain_ = nullptr;
    CountedString protectedPassword_ = nullptr;
    // Default port, kept when Init is not called with one or Load finds no "ServerPort".
    uint32_t port_ = 80;
    BOOL useSsl_ = FALSE;
    GUID guid_ = {};
    uint32_t useCurrentUser_ = 0;
    CredentialPromptCallback prompt_ = nullptr;
};

// Callable only once it succeeds. A null text leaves that field as it was. If a copy fails
// partway, the fields already replaced stay and valid_ stays FALSE, so Init can be retried.
HRESULT CWebAuthNTLM::Init(const WCHAR* server, const WCHAR* path, const WCHAR* label,
                           const WCHAR* domain, uint32_t port, BOOL useSsl,
                           CredentialPromptCallback prompt) {
    if (valid_)
        return E_ALREADY_INITIALIZED;
    HRESULT hr = server != nullptr ? ReplaceText(&server_, server) : S_OK;
    if (SUCCEEDED(hr) && path != nullptr)
        hr = ReplaceText(&path_, path);
    if (SUCCEEDED(hr) && label != nullptr)
        hr = ReplaceText(&label_, label);
    if (SUCCEEDED(hr) && domain != nullptr)
        hr = ReplaceText(&domain_, domain);
    if (FAILED(hr))
        return hr;
    port_ = port;
    useSsl_ = useSsl;
    if (prompt != nullptr)
        prompt_ = prompt;
    // Saving is allowed only when server or path is missing. Example: Init(L"host", nullptr, ...)
    // gives TRUE; both given gives FALSE.
    saveAccess_ = server == nullptr || path == nullptr;
    valid_ = TRUE;
    return S_OK;
}

HRESULT CWebAuthNTLM::SetPassword(const WCHAR* password) {
    if (!valid_)
        return E_NOT_INITIALIZED;
    // A null password also drops the cache entry for the current server and login, and the
    // protected form.
    if (password == nullptr) {
        RemoveCachedPassword(server_, login_);
        WipeCountedString(protectedPassword_);
        protectedPassword_ = nullptr;
        return ReplaceText(&password_, nullptr, true);
    }
    CountedString protectedForm = nullptr;
    // The new password is protected first, so a failure here leaves the old clear and protected
    // values intact.
    HRESULT hr = ProtectPassword(password, &protectedForm);
    if (FAILED(hr))
        return hr;
    hr = ReplaceText(&password_, password, true);
    if (FAILED(hr)) {
        WipeCountedString(protectedForm);
        return hr;
    }
    WipeCountedString(protectedPassword_);
    protectedPassword_ = protectedForm;
    // Caches under the current server_ and login_, which is why AskCredentials updates those
    // before calling here. A cache failure is ignored.
    PutCachedPassword(server_, login_, protectedPassword_);
    return S_OK;
}

HRESULT CWebAuthNTLM::SetProtectedPassword(const WCHAR* protectedPassword) {
    if (!valid_)
        return E_NOT_INITIALIZED;
    // Clearing the protected form touches neither the cache nor the clear password.
    if (protectedPassword == nullptr) {
        WipeCountedString(protectedPassword_);
        protectedPassword_ = nullptr;
        return S_OK;
    }
    HRESULT hr = webauth::ReplaceCounted(&protectedPassword_, protectedPassword);
    if (FAILED(hr))
        return hr;
    PutCachedPassword(server_, login_, protectedPassword_);
    // The clear password is filled only when none is held. If unprotecting fails, password_ stays
    // null and the call still succeeds.
    if (password_ == nullptr) {
        WCHAR* clear = nullptr;
        if (SUCCEEDED(UnprotectPassword(protectedPassword_, &clear)))
            password_ = clear;
    }
    return S_OK;
}

HRESULT CWebAuthNTLM::GetProtectedPassword(CountedString* protectedPassword) {
    if (protectedPassword == nullptr)
        return E_INVALIDARG;
    *protectedPassword = nullptr;
    // With saving off, hands out null and S_OK.
    if (!saveAccess_)
        return S_OK;
    // Protects the clear password once and keeps the result in protectedPassword_, but does not
    // cache it. The caller gets a copy.
    if (protectedPassword_ == nullptr && password_ != nullptr) {
        HRESULT hr = ProtectPassword(password_, &protectedPassword_);
        if (FAILED(hr))
            return hr;
    }
    return webauth::ReplaceCounted(protectedPassword, protectedPassword_);
}

HRESULT CWebAuthNTLM::AskCredentials() {
    if (!valid_)
        return E_NOT_INITIALIZED;
    // Without its own prompt it falls back to the global sign-in callbacks; with neither it
    // returns E_INTERNAL.
    CredentialPromptCallback prompt = prompt_;
    if (prompt == nullptr) {
        SignInCallbacks hooks = {};
        GetSignInCallbacks(&hooks);
        prompt = hooks.credentialPrompt;
    }
    if (prompt == nullptr)
        return E_INTERNAL;
    WCHAR* url = nullptr;
    HRESULT hr = GetServerUrlText(&url);
    if (FAILED(hr))
        return hr;
    WCHAR* login = nullptr;
    // Prefills the held login, or else the effective user name when useCurrentUser_ is set. A
    // failure of that lookup is ignored and leaves the login empty.
    if (login_ != nullptr)
        hr = WideStrDup(login_, &login);
    else if (useCurrentUser_ != 0)
        GetEffectiveUserNameStr(nullptr, &login, nullptr);
    WCHAR* password = nullptr;
    WCHAR* domain = nullptr;
    if (SUCCEEDED(hr))
        hr = CopyText(password_, &password);
    if (SUCCEEDED(hr))
        hr = CopyText(domain_, &domain);
    uint32_t port = port_;
    BOOL useSsl = useSsl_;
    BOOL saveAccess = saveAccess_;
    const BOOL current = useCurrentUser_ != 0;
    // The prompt may replace each in/out value. Since the holders free them afterwards, whatever
    // the prompt leaves in them must be heap texts.
    if (SUCCEEDED(hr))
        hr = prompt(&login, &password, &url, &domain, &port, &useSsl, &saveAccess, nullptr, current,
                    current, current);
    if (SUCCEEDED(hr)) {
        WCHAR* decoded = nullptr;
        WCHAR *server = nullptr, *path = nullptr;
        // The returned URL is percent-decoded and then split into server and path. If either step
        // fails, no field changes.
        hr = url != nullptr ? PercentDecodeText(url, &decoded) : E_INVALIDARG;
        if (SUCCEEDED(hr))
            hr = SplitAtPathStart(decoded, &server, &path);
        free(decoded);
        // Server and path are set before SetLogin and SetPassword, so the password is cached under
        // the new server and the new login.
        if (SUCCEEDED(hr)) {
            free(server_);
            server_ = server;
            free(path_);
            path_ = path;
            port_ = port;
            useSsl_ = useSsl;
            saveAccess_ = saveAccess != 0;
            hr = SetLogin(login);
        }
        if (SUCCEEDED(hr))
            hr = SetPassword(password);
        if (SUCCEEDED(hr))
            hr = ReplaceText(&domain_, domain);
    }
    free(url);
    free(login);
    // The password copy is wiped rather than just freed.
    WipeFree(password);
    free(domain);
    return hr;
}

HRESULT CWebAuthNTLM::Authenticate() {
    if (!valid_)
        return E_NOT_INITIALIZED;
    CountedString cached = nullptr;
    // GetCachedPassword runs (and purges) on every call, but its copy is used only when no
    // protected form is held. The copy is freed either way.
    if (SUCCEEDED(GetCachedPassword(server_, login_, &cached)) && protectedPassword_ == nullptr)
        SetProtectedPassword(cached);
    CountedStringFree(cached);
    // The user is asked only when no server is known. In every successful case the connection is
    // then saved, and Save's status is returned.
    if (IsEmpty(server_)) {
        const HRESULT hr = AskCredentials();
        if (FAILED(hr))
            return hr;
    }
    return Save();
}

HRESULT CWebAuthNTLM::GetCredentials(BOOL force, WCHAR** login, WCHAR** password) {
    // Asks and saves when the login or password is missing or force is set. Without that, no
    // valid_ check happens.
    if (login_ == nullptr || password_ == nullptr || force) {
        HRESULT hr = AskCredentials();
        if (SUCCEEDED(hr))
            hr = Save();
        if (FAILED(hr))
            return hr;
    }
    WCHAR *loginCopy = nullptr, *passwordCopy = nullptr;
    // Both copies are made before either out is written, so a failure changes neither. Any copy
    // failure is reported as E_OUTOFMEMORY, and the caller frees both texts.
    if (login != nullptr && FAILED(CopyText(login_, &loginCopy)))
        return E_OUTOFMEMORY;
    if (password != nullptr && FAILED(CopyText(password_, &passwordCopy))) {
        free(loginCopy);
        return E_OUTOFMEMORY;
    }
    if (login != nullptr)
        *login = loginCopy;
    if (password != nullptr)
        *password = passwordCopy;
    return S_OK;
}

HRESULT CWebAuthNTLM::Save() {
    RegKey key;
    GUID connection = {};
    bool isNew = false;
    // Opens the connection's key, or creates one under a new GUID when it has none yet. FinishSave
    // then receives the new GUID through connection.
    HRESULT hr = webauth::OpenOrCreateConnection(guid_, &key.h, &connection, &isNew);
    if (FAILED(hr))
        return hr;
    WCHAR* url = nullptr;
    hr = RegValueSetQword(&key.h, L"AuthType", eVQWebAuth_NTLM);
    if (SUCCEEDED(hr))
        hr = JoinUrl(server_, path_, &url, FALSE);
    // Frees url when the scope ends, including when JoinUrl failed and it is still null.
    HeapText holdUrl(url);
    if (SUCCEEDED(hr) && !IsEmpty(server_))
        hr = RegValueSetString(&key.h, L"ServerUrl", url);
    if (SUCCEEDED(hr) && !IsEmpty(login_))
        hr = RegValueSetString(&key.h, L"Login", login_);
    if (SUCCEEDED(hr) && !IsEmpty(domain_))
        hr = RegValueSetString(&key.h, L"Domain", domain_);
    if (SUCCEEDED(hr))
        hr = RegValueSetDword(&key.h, L"ServerPort", port_);
    if (SUCCEEDED(hr))
        hr = RegValueSetDword(&key.h, L"UseSSL", useSsl_ ? 1 : 0);
    if (SUCCEEDED(hr))
        hr = RegValueSetDword(&key.h, L"SaveAccess", saveAccess_ ? 1 : 0);
    bool secret = false;
    // Only the protected form is written, and only when saving is on. A password held only in
    // clear is not stored.
    if (SUCCEEDED(hr) && saveAccess_ && protectedPassword_ != nullptr) {
        hr = webauth::WriteCounted(&key.h, L"TokenAccess", protectedPassword_);
        secret = true;
    }
    // FinishSave receives the status so far, whether a secret was written, and the GUID to store
    // into guid_.
    return webauth::FinishSave(&key.h, hr, secret, connection, &guid_);
}

HRESULT CWebAuthNTLM::Load(const GUID& connection) {
    if (valid_)
        return E_ALREADY_INITIALIZED;
    RegKey key;
    // No "ServerUrl" gives E_HTTP_404_NOT_FOUND. Other missing values keep their defaults, such as
    // port 80, no SSL, and SaveAccess counted as 1.
    HRESULT hr = webauth::OpenSavedConnection(connection, &key.h);
    if (FAILED(hr))
        return hr;
    WCHAR* url = nullptr;
    if (FAILED(webauth::ReadString(&key.h, L"ServerUrl", &url)))
        return E_HTTP_404_NOT_FOUND;
    HeapText holdUrl(url);
    webauth::ReadStringInto(&key.h, L"Login", &login_);
    webauth::ReadStringInto(&key.h, L"Domain", &domain_);
    uint32_t number = 0;
    if (SUCCEEDED(webauth::ReadDword(&key.h, L"UseSSL", &number)))
        useSsl_ = number != 0;
    webauth::ReadDword(&key.h, L"ServerPort", &port_);
    uint32_t save = 1;
    webauth::ReadDword(&key.h, L"SaveAccess", &save);
    saveAccess_ = save != 0;
    if (saveAccess_) {
        CountedString stored = nullptr;
        // The stored form is kept only when it is non-empty, its first byte is non-zero and it
        // unprotects. The unused copy is freed at the end because stored becomes null after the
        // handoff.
        if (SUCCEEDED(webauth::ReadCounted(&key.h, L"TokenAccess", &stored)) &&
            CountedStringByteLen(stored) != 0 && reinterpret_cast<const BYTE*>(stored)[0] != 0) {
            WCHAR* clear = nullptr;
            if (SUCCEEDED(UnprotectPassword(stored, &clear))) {
                WipeCountedString(protectedPassword_);
                protectedPassword_ = stored;
                stored = nullptr;
                WipeFree(password_);
                password_ = clear;
            }
        }
        CountedStringFree(stored);
    }
    WCHAR *server = nullptr, *path = nullptr;
    // The split comes last. If it fails, the login, domain and password already read stay set, but
    // valid_ stays FALSE, so Load can be called again.
    hr = SplitAtPathStart(url, &server, &path);
    if (FAILED(hr))
        return hr;
    free(server_);
    server_ = server;
    free(path_);
    path_ = path;
    guid_ = connection;
    valid_ = TRUE;
    return S_OK;
}

// ---- External token ----

class CVQWebAuthExternalToken : public virtual CVQInternalComRootTpl<CVQWebAuthExternalToken>,
                                public virtual iVQWebAuthExternalToken {
public:
    VQ_COM_ROOT_IUNKNOWN(CVQWebAuthExternalToken)
    VQ_INTERFACE_MAP_BEGIN(iVQWebAuthExternalToken)
    VQ_INTERFACE_ENTRY(iVQWebAuth)
    VQ_INTERFACE_ENTRY(iVQWebAuthExternalToken)
    VQ_INTERFACE_MAP_END()

    ~CVQWebAuthExternalToken() override {
        free(headerName_);
        WipeFree(token_);
        free(label_);
    }

    HRESULT Load(const GUID& connection) override;
    HRESULT GetType(uint32_t* type) override {
        if (type == nullptr)
            return E_INVALIDARG;
        *type = eVQWebAuth_ExternalToken;
        return S_OK;
    }
    // Returns 1 without touching the request when the URL already carries "&tempauth=". Otherwise
    // it sets the configured header to the token.
    HRESULT AuthorizeRequest(iVQHttpRequest* request, const WCHAR* url) override {
        if (request == nullptr)
            return E_INVALIDARG;
        if (!valid_)
            return E_NOT_INITIALIZED;
        if (url != nullptr && wcsstr(url, L"&tempauth=") != nullptr)
            return 1;
        return request->SetHeader(headerName_, token_);
    }
    // Never reports an error or a retry, and needs no Init or Load.
    HRESULT HandleTokenError(iVQHttpRequest*, BOOL* isAuthError, BOOL* retry) override {
        if (isAuthError != nullptr)
            *isAuthError = FALSE;
        if (retry != nullptr)
            *retry = FALSE;
        return S_OK;
    }
    // The token is fixed at Init or Load, so there is nothing to obtain.
    HRESULT Authenticate() override { return S_OK; }
    HRESULT GetConnectionGuid(GUID* connection) override {
        return webauth::OutValue(guid_, connection);
    }
    HRESULT Save() override;
    HRESULT GetSaveAccess(BOOL* saveAccess) override {
        return webauth::OutValue(saveAccess_, saveAccess);
    }
    HRESULT SetSaveAccess(BOOL saveAccess) override {
        saveAccess_ = saveAccess != 0;
        return S_OK;
    }

    // Header name and token are required, while the label is optional. Fields already replaced
    // stay if a later copy fails.
    HRESULT Init(const WCHAR* label, const WCHAR* headerName, const WCHAR* token) override {
        if (valid_)
            return E_ALREADY_INITIALIZED;
        if (headerName == nullptr || token == nullptr)
            return E_INVALIDARG;
        HRESULT hr = label != nullptr ? ReplaceText(&label_, label) : S_OK;
        if (SUCCEEDED(hr))
            hr = ReplaceText(&headerName_, headerName);
        if (SUCCEEDED(hr))
            hr = ReplaceText(&token_, token, true);
        if (SUCCEEDED(hr))
            valid_ = TRUE;
        return hr;
    }
    HRESULT GetLabel(WCHAR** label) override { return OutCopy(label_, label); }

private:
    BOOL valid_ = FALSE;
    WCHAR* headerName_ = nullptr;
    WCHAR* token_ = nullptr;
    WCHAR* label_ = nullptr;
    GUID guid_ = {};
    // Saving is on by default here, unlike the NTLM authenticator.
    BOOL saveAccess_ = TRUE;
};

HRESULT CVQWebAuthExternalToken::Save() {
    RegKey key;
    GUID connection = {};
    bool isNew = false;
    HRESULT hr = webauth::OpenOrCreateConnection(guid_, &key.h, &connection, &isNew);
    if (FAILED(hr))
        return hr;
    hr = RegValueSetQword(&key.h, L"AuthType", eVQWebAuth_ExternalToken);
    if (SUCCEEDED(hr))
        hr = webauth::WriteStringIfSet(&key.h, L"TokenHeaderName", headerName_);
    if (SUCCEEDED(hr))
        hr = RegValueSetDword(&key.h, L"SaveAccess", saveAccess_ ? 1 : 0);
    bool secret = false;
    if (SUCCEEDED(hr) && saveAccess_ && token_ != nullptr) {
        CountedString protectedToken = nullptr;
        // The token is protected anew at every save, and the protected copy is freed once written.
        hr = ProtectPassword(token_, &protectedToken);
        if (SUCCEEDED(hr))
            hr = webauth::WriteCounted(&key.h, L"TokenAccess", protectedToken);
        CountedStringFree(protectedToken);
        secret = true;
    }
    return webauth::FinishSave(&key.h, hr, secret, connection, &guid_);
}

HRESULT CVQWebAuthExternalToken::Load(const GUID& connection) {
    if (valid_)
        return E_ALREADY_INITIALIZED;
    RegKey key;
    HRESULT hr = webauth::OpenSavedConnection(connection, &key.h);
    if (FAILED(hr))
        return hr;
    // No value is required. Missing values simply leave the object invalid.
    webauth::ReadStringInto(&key.h, L"TokenHeaderName", &headerName_);
    uint32_t save = 1;
    webauth::ReadDword(&key.h, L"SaveAccess", &save);
    saveAccess_ = save != 0;
    if (saveAccess_) {
        CountedString stored = nullptr;
        if (SUCCEEDED(webauth::ReadCounted(&key.h, L"TokenAccess", &stored)) &&
            CountedStringByteLen(stored) != 0) {
            WCHAR* clear = nullptr;
            if (SUCCEEDED(UnprotectPassword(stored, &clear))) {
                WipeFree(token_);
                token_ = clear;
            }
        }
        CountedStringFree(stored);
    }
    guid_ = connection;
    // Load succeeds even when the header name or token is absent. The object then stays invalid,
    // so AuthorizeRequest gives E_NOT_INITIALIZED and a later Load is allowed.
    valid_ = !IsEmpty(headerName_) && !IsEmpty(token_);
    return S_OK;
}

// ---- Creators ----

HRESULT CreateWebAuthNTLM(iVQWebAuthNTLM** out) {
    // Creates a new NTLM authenticator and hands it out through the iVQWebAuthNTLM interface.
    return CVQInternalComRootTpl<CWebAuthNTLM>::CreateInstance(IID_iVQWebAuthNTLM,
                                                               reinterpret_cast<void**>(out));
}

// Creates a new external-token authenticator and hands it out through the iVQWebAuthExternalToken
// interface.
HRESULT CreateWebAuthExternalToken(iVQWebAuthExternalToken** out) {
    return CVQInternalComRootTpl<CVQWebAuthExternalToken>::CreateInstance(
        IID_iVQWebAuthExternalToken, reinterpret_cast<void**>(out));
}
