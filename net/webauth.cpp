// Web-connection settings and the small services of the web authenticators.
#include "net/webauth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "config/settings.h"
#include "net/credentials.h"
#include "net/internal/oldsecrets.h"
#include "net/internal/webauthcommon.h"
#include "net/jsonitem.h"
#include "net/webauthntlm.h"
#include "net/webauthoauth2.h"
#include "runtime/catalogue.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/system.h"
#include "runtime/tempfiles.h"
#include "runtime/textformats.h"
#include "runtime/trace.h"

using webauth::RegKey;

namespace {

// Under the current user's registry root, this key holds one subkey per connection, named by the
// GUID text, plus the StopAskSession subkey. Loops over its subkeys therefore also meet that
// subkey and must tolerate names that are not GUIDs.
constexpr WCHAR kWebAuthKey[] = L"WebAuth";
// Subkey of WebAuth whose value names are authority URLs. Each value holds the boot time at which
// asking was stopped for that URL.
constexpr WCHAR kStopAskKey[] = L"StopAskSession";
// QWORD value holding the authenticator type. CreateWebAuthForConnection and
// FindWebAuthConnectionByLogin read it.
constexpr WCHAR kAuthType[] = L"AuthType";
// String value compared case-insensitively with the login asked for by
// FindWebAuthConnectionByLogin.
constexpr WCHAR kLogin[] = L"Login";

// The sign-in prompt's texts: the general line, the account line (%ls the
// account) and the login line (%ls the login).
constexpr uint32_t kPromptTextId = 0x60018;
constexpr uint32_t kPromptAccountTextId = 0x60019;
constexpr uint32_t kPromptLoginTextId = 0x6001A;

// The all-zero GUID means "no connection". OpenWebAuthKey hands back the WebAuth root for it,
// OpenOrCreateConnection makes a new connection for it, and ListWebAuthConnections stores it for a
// subkey name that is not a GUID.
constexpr GUID kZeroGuid = {};

// A plain byte comparison, so only a GUID whose 16 bytes are all zero matches.
bool IsZeroGuid(const GUID& guid) {
    return memcmp(&guid, &kZeroGuid, sizeof guid) == 0;
}

// Overrides installed by SetWebAuthClocksForTesting. A null member leaves the system clock in use.
WebAuthClocksForTesting g_clocks = {};
// While this is null, IsWebAuthKindAuthorized answers FALSE without reading any policy.
WebAuthPolicyListReader g_policyReader = nullptr;

// Formatting happens only while the trace is open. A formatting failure writes nothing; text stays
// null, and null is freed harmlessly.
void Trace(const WCHAR* format, ...) {
    if (!TraceIsOpen())
        return;
    va_list arguments;
    va_start(arguments, format);
    WCHAR* text = nullptr;
    if (SUCCEEDED(FormatAllocV(&text, format, arguments)))
        TraceWrite(TraceGetGlobal(), kTracePlain, L"%ls", text);
    va_end(arguments);
    free(text);
}

// With create, the user root is opened with full access so that the WebAuth key can be created
// when missing. Without create, it is only opened, so a missing key fails and readers do not bring
// it into being.
HRESULT OpenWebAuthRoot(DWORD access, bool create, RegKeyHandle* key) {
    RegKey root;
    HRESULT hr = RegKeyOpenUserRoot(&root.h, create ? kRegAllAccess : access, FALSE);
    if (FAILED(hr))
        return hr;
    return create ? RegKeyCreateIn(key, &root.h, kWebAuthKey, access)
                  : RegKeyOpenIn(key, &root.h, kWebAuthKey, access);
}

// A non-positive count from FormatGuid becomes E_INVALIDARG, so callers never use an unfilled
// name.
HRESULT GuidName(const GUID& guid, WCHAR name[40]) {
    return FormatGuid(guid, name, 40) > 0 ? S_OK : E_INVALIDARG;
}

} // namespace

// ---- Shared helpers ----

namespace webauth {

// The characters, not the terminator, are zeroed before the memory goes back to the heap.
// explicit_bzero is not removed by the optimiser as a store to memory about to be freed. Null does
// nothing.
void WipeFree(WCHAR* text) {
    if (text == nullptr)
        return;
    explicit_bzero(text, wcslen(text) * sizeof(WCHAR));
    free(text);
}

// Narrow counterpart of WipeFree, for secrets held as UTF-8 or locale text.
void WipeFreeNarrow(char* text) {
    if (text == nullptr)
        return;
    explicit_bzero(text, strlen(text));
    free(text);
}

// out is cleared first, so it is null on failure. A null value gives null and S_OK, which lets
// callers copy optional texts with one call.
HRESULT CopyText(const WCHAR* value, WCHAR** out) {
    *out = nullptr;
    if (value == nullptr)
        return S_OK;
    return WideStrDup(value, out);
}

// The copy is made before the old value is released, so on failure the field keeps its old value.
// With secret set, the old text is wiped rather than only freed.
HRESULT ReplaceText(WCHAR** field, const WCHAR* value, bool secret) {
    WCHAR* copy = nullptr;
    const HRESULT hr = CopyText(value, &copy);
    if (FAILED(hr))
        return hr;
    if (secret)
        WipeFree(*field);
    else
        free(*field);
    *field = copy;
    return S_OK;
}

// Copies exactly the counted byte length. A null source clears the field. The old value is wiped
// only after the copy has succeeded.
HRESULT ReplaceCounted(CountedString* field, const WCHAR* counted) {
    CountedString copy = nullptr;
    if (counted != nullptr) {
        copy = CountedStringAllocBytes(counted, CountedStringByteLen(counted));
        if (copy == nullptr)
            return E_OUTOFMEMORY;
    }
    WipeCountedString(*field);
    *field = copy;
    return S_OK;
}

bool IsEmpty(const WCHAR* text) {
    return text == nullptr || text[0] == 0;
}

// The registry type reported with the value is read and dropped. out is written only on success,
// so callers may preset it.
HRESULT ReadString(RegKeyHandle* key, const WCHAR* name, WCHAR** out) {
    WCHAR* text = nullptr;
    DWORD type = 0;
    const HRESULT hr = RegValueGetString(key, name, &text, &type);
    if (FAILED(hr))
        return hr;
    *out = text;
    return S_OK;
}

// out is left untouched on failure, so a caller's preset default survives a missing value.
HRESULT ReadDword(RegKeyHandle* key, const WCHAR* name, uint32_t* out) {
    DWORD value = 0;
    const HRESULT hr = RegValueGetDword(key, name, &value);
    if (SUCCEEDED(hr))
        *out = value;
    return hr;
}

// Same contract as ReadDword: out changes only when the read succeeds.
HRESULT ReadQword(RegKeyHandle* key, const WCHAR* name, uint64_t* out) {
    uint64_t value = 0;
    const HRESULT hr = RegValueGetQword(key, name, &value);
    if (SUCCEEDED(hr))
        *out = value;
    return hr;
}

// The registry's buffer may hold token bytes, so it is wiped before being freed, whether or not
// the counted copy succeeded. The value's type is not checked.
HRESULT ReadCounted(RegKeyHandle* key, const WCHAR* name, CountedString* out) {
    void* data = nullptr;
    DWORD type = 0, size = 0;
    HRESULT hr = RegValueGetBinary(key, name, &type, &data, &size);
    if (FAILED(hr))
        return hr;
    CountedString counted = CountedStringAllocBytes(data, size);
    explicit_bzero(data, size);
    free(data);
    if (counted == nullptr)
        return E_OUTOFMEMORY;
    *out = counted;
    return S_OK;
}

// On failure the field keeps its previous text. On success the previous text is freed without
// wiping, so this is used only for non-secret values.
void ReadStringInto(RegKeyHandle* key, const WCHAR* name, WCHAR** field) {
    WCHAR* text = nullptr;
    if (SUCCEEDED(ReadString(key, name, &text))) {
        free(*field);
        *field = text;
    }
}

// A null text writes nothing and leaves any stored value as it was.
HRESULT WriteStringIfSet(RegKeyHandle* key, const WCHAR* name, const WCHAR* text) {
    return text != nullptr ? RegValueSetString(key, name, text) : S_OK;
}

// Unlike WriteStringIfSet, a null counted string writes a zero-byte value, so an earlier stored
// value is overwritten.
HRESULT WriteCounted(RegKeyHandle* key, const WCHAR* name, const WCHAR* counted) {
    return RegValueSetBinary(key, name, counted != nullptr ? counted : L"",
                             counted != nullptr ? CountedStringByteLen(counted) : 0);
}

// A zero GUID means a new connection: a fresh GUID key is made and returned in created. Otherwise
// created echoes the GUID and its key is opened through OpenWebAuthKey, which also creates a
// missing key.
HRESULT OpenOrCreateConnection(const GUID& connection, RegKeyHandle* key, GUID* created,
                               bool* isNew) {
    *isNew = IsZeroGuid(connection);
    if (*isNew)
        return CreateWebAuthKey(key, created);
    *created = connection;
    return OpenWebAuthKey(connection, key);
}

// Unlike OpenWebAuthKey, this refuses a connection that is not stored (E_NOTFOUND). The status of
// WebAuthConnectionExists is not needed, because exists stays FALSE on any failure.
HRESULT OpenSavedConnection(const GUID& connection, RegKeyHandle* key) {
    BOOL exists = FALSE;
    WebAuthConnectionExists(connection, &exists);
    if (!exists)
        return E_NOTFOUND;
    return OpenWebAuthKey(connection, key);
}

// The key is closed first, then the hive file is tightened when secrets were written. On a failed
// save the connection's whole key is deleted, whether it existed before or not. saved is set only
// on success.
HRESULT FinishSave(RegKeyHandle* key, HRESULT hr, bool secret, const GUID& connection,
                   GUID* saved) {
    RegKeyClose(key);
    if (secret)
        KeepUserHivePrivate();
    if (FAILED(hr)) {
        DeleteWebAuthConnection(connection);
        return hr;
    }
    *saved = connection;
    return S_OK;
}

// The registry is backed by a file. When the user hive is a regular file whose permission bits
// (setuid, setgid and sticky included) differ from 0600, it is set to 0600. Every failure here is
// silent.
void KeepUserHivePrivate() {
    WCHAR *machine = nullptr, *user = nullptr, *users = nullptr;
    if (SUCCEEDED(RegistryDefaultHivePaths(&machine, &user, &users)) && user != nullptr) {
        char* native = nullptr;
        struct stat st;
        if (SUCCEEDED(WideToLocale(user, &native, nullptr)) && stat(native, &st) == 0 &&
            S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600)
            chmod(native, 0600);
        free(native);
    }
    free(machine);
    free(user);
    free(users);
}

// FILETIME counts 100 ns units from 1601. For example, 1000 ms gives kFileTimeUnixEpoch plus
// 10,000,000.
uint64_t MsToFileTime(uint64_t milliseconds) {
    return kFileTimeUnixEpoch + milliseconds * 10000ULL;
}

} // namespace webauth

// ---- Time ----

uint64_t WebAuthNowMs() {
    // Without an override, FILETIME is turned into Unix milliseconds, and the remainder is
    // dropped: epoch plus 25,000 units gives 2 ms. A failed clock or a time before 1970 gives 0.
    if (g_clocks.nowMs != nullptr)
        return g_clocks.nowMs();
    uint64_t fileTime = 0;
    if (FAILED(FileTimeNow(&fileTime)) || fileTime < kFileTimeUnixEpoch)
        return 0;
    return (fileTime - kFileTimeUnixEpoch) / 10000ULL;
}

// The boot time serves as a session marker: IsSignInAskAllowed compares it with the value stored
// by StopSignInAskForSession.
HRESULT WebAuthBootTimeMs(uint64_t* milliseconds) {
    if (g_clocks.bootTimeMs != nullptr)
        return g_clocks.bootTimeMs(milliseconds);
    return GetBootTimeMs(milliseconds);
}

// The structure is copied, so the caller's storage need not outlive the call. Null restores both
// system clocks.
void SetWebAuthClocksForTesting(const WebAuthClocksForTesting* clocks) {
    g_clocks = clocks != nullptr ? *clocks : WebAuthClocksForTesting{};
}

// ---- Connections ----

HRESULT OpenWebAuthKey(const GUID& connection, RegKeyHandle* key) {
    // The root is always opened with create and full access, so both the WebAuth key and the
    // connection's subkey are created when missing. Callers that only want to read use
    // WebAuthConnectionExists first.
    if (key == nullptr)
        return E_INVALIDARG;
    RegKey webAuth;
    HRESULT hr = OpenWebAuthRoot(kRegAllAccess, true, &webAuth.h);
    if (FAILED(hr))
        return hr;
    // The zero GUID gets the WebAuth root itself, moved into key.
    if (IsZeroGuid(connection)) {
        RegKeyMove(key, &webAuth.h);
        return S_OK;
    }
    WCHAR name[40];
    hr = GuidName(connection, name);
    if (FAILED(hr))
        return hr;
    return RegKeyCreateIn(key, &webAuth.h, name, kRegAllAccess);
}

// The GUID is random and is not checked against stored connections. connection is written only
// when its key was opened.
HRESULT CreateWebAuthKey(RegKeyHandle* key, GUID* connection) {
    if (key == nullptr || connection == nullptr)
        return E_INVALIDARG;
    GUID guid;
    HRESULT hr = GenerateGuid(&guid);
    if (FAILED(hr))
        return hr;
    hr = OpenWebAuthKey(guid, key);
    if (SUCCEEDED(hr))
        *connection = guid;
    return hr;
}

HRESULT WebAuthConnectionExists(const GUID& connection, BOOL* exists) {
    if (exists == nullptr)
        return E_INVALIDARG;
    *exists = FALSE;
    RegKey webAuth, key;
    WCHAR name[40];
    // Read-only and without create, so asking does not create anything. Any failure, a GUID that
    // cannot be formatted included, counts as absent and still returns S_OK.
    if (SUCCEEDED(OpenWebAuthRoot(kRegRead, false, &webAuth.h)) &&
        SUCCEEDED(GuidName(connection, name)) &&
        SUCCEEDED(RegKeyOpenIn(&key.h, &webAuth.h, name, kRegRead)))
        *exists = TRUE;
    return S_OK;
}

HRESULT CreateWebAuthForConnection(const GUID& connection, iVQWebAuth** authenticator) {
    if (authenticator == nullptr)
        return E_INVALIDARG;
    *authenticator = nullptr;
    BOOL exists = FALSE;
    WebAuthConnectionExists(connection, &exists);
    // The zero GUID is refused explicitly because OpenWebAuthKey would open the WebAuth root for
    // it.
    if (!exists || IsZeroGuid(connection))
        return E_NOTFOUND;
    uint64_t type = 0;
    {
        RegKey key;
        HRESULT hr = OpenWebAuthKey(connection, &key.h);
        if (FAILED(hr))
            return hr;
        // A connection without an AuthType value is reported as not found. The key's scope ends
        // before Load, which opens the connection again itself.
        if (FAILED(webauth::ReadQword(&key.h, kAuthType, &type)))
            return E_NOTFOUND;
    }
    ComRef<iVQWebAuth> made;
    HRESULT hr = S_OK;
    // The type is read as signed, so a stored all-ones value (-1) reaches the default branch.
    // eVQWebAuth_None returns S_OK with a null authenticator, so callers must check the pointer as
    // well as the status.
    switch (static_cast<int64_t>(type)) {
    case eVQWebAuth_None:
        return S_OK;
    case eVQWebAuth_NTLM: {
        ComRef<iVQWebAuthNTLM> ntlm;
        hr = CreateWebAuthNTLM(ntlm.out());
        made.reset(ntlm.detach());
        break;
    }
    case eVQWebAuth_OAuth2:
    case eVQWebAuth_MSShare: {
        ComRef<iVQWebAuthOAuth2> oauth;
        // OAuth2 and MSShare share one interface; only the factory differs.
        hr = type == eVQWebAuth_OAuth2 ? CreateWebAuthOAuth2(oauth.out())
                                       : CreateWebAuthMSShare(oauth.out());
        made.reset(oauth.detach());
        break;
    }
    case eVQWebAuth_ExternalToken: {
        ComRef<iVQWebAuthExternalToken> token;
        hr = CreateWebAuthExternalToken(token.out());
        made.reset(token.detach());
        break;
    }
    case eVQWebAuth_Kerberos:
    case eVQWebAuth_SAML:
        // Types known here but not built; E_NOTIMPL tells them apart from unknown types.
        return E_NOTIMPL;
    default:
        // -1 and any type this system does not know.
        return E_INVALIDARG;
    }
    if (FAILED(hr))
        return hr;
    // The new authenticator reads its own settings from the connection. When this fails, nothing
    // is handed out.
    hr = made->Load(connection);
    if (FAILED(hr))
        return hr;
    *authenticator = made.detach();
    return S_OK;
}

// Calls `visit(name, key)` with each connection's key name and its key
// opened with `access` (a key that does not open is passed over) until it
// returns false.
template <typename Visit> void ForEachConnectionKey(RegKey* root, DWORD access, Visit visit) {
    // Enumeration stops at the first index that fails, taken as the end of the list. Each subkey
    // is visited, so visitors skip keys that lack the values they need.
    for (DWORD index = 0;; ++index) {
        WCHAR* raw = nullptr;
        if (FAILED(RegKeyEnumSubKey(&root->h, index, &raw)))
            return;
        HeapText name(raw);
        RegKey key;
        if (FAILED(RegKeyOpenIn(&key.h, &root->h, name.get(), access)))
            continue;
        if (!visit(name.get(), &key))
            return;
    }
}

// A type of 0 matches any type. The first key whose login matches ends the search, even when its
// name is not a GUID, in which case the answer stays E_NOTFOUND. Which of several matching keys
// wins follows the registry's enumeration order.
HRESULT FindWebAuthConnectionByLogin(const WCHAR* login, uint32_t type,
                                     iVQWebAuth** authenticator) {
    if (login == nullptr || authenticator == nullptr)
        return E_INVALIDARG;
    *authenticator = nullptr;
    RegKey webAuth;
    if (FAILED(OpenWebAuthRoot(kRegRead, false, &webAuth.h)))
        return E_NOTFOUND;
    HRESULT found = E_NOTFOUND;
    ForEachConnectionKey(&webAuth, kRegRead, [&](const WCHAR* name, RegKey* key) {
        uint64_t savedType = 0;
        if (type != 0 &&
            (FAILED(webauth::ReadQword(&key->h, kAuthType, &savedType)) || savedType != type))
            return true;
        WCHAR* savedLogin = nullptr;
        if (FAILED(webauth::ReadString(&key->h, kLogin, &savedLogin)))
            return true;
        HeapText holdLogin(savedLogin);
        if (wcscasecmp(savedLogin, login) != 0)
            return true;
        GUID guid;
        if (SUCCEEDED(ParseGuid(name, &guid)))
            found = CreateWebAuthForConnection(guid, authenticator);
        return false;
    });
    return found;
}

// Every connection's protected values ("TokenAccess", "TokenRefresh") of the
// old form, sealed anew in place.
void MigrateWebAuthSecrets() {
    // Opened read-write without create, so a user with no connections is left untouched.
    RegKey webAuth;
    if (FAILED(OpenWebAuthRoot(kRegReadWrite, false, &webAuth.h)))
        return;
    bool wrote = false;
    ForEachConnectionKey(&webAuth, kRegReadWrite, [&](const WCHAR* name, RegKey* key) {
        for (const WCHAR* value : {L"TokenAccess", L"TokenRefresh"}) {
            CountedString stored = nullptr;
            if (FAILED(webauth::ReadCounted(&key->h, value, &stored)))
                continue;
            CountedString sealed = nullptr;
            const HRESULT hr = ResealOldFormSecret(stored, &sealed);
            CountedStringFree(stored);
            // Only exactly S_OK writes the resealed bytes. Another success code skips both the
            // write and the trace, and a failure leaves the stored bytes as they were.
            if (hr == S_OK && SUCCEEDED(webauth::WriteCounted(&key->h, value, sealed)))
                wrote = true;
            else if (FAILED(hr))
                Trace(L"WebAuth: the stored value %ls of connection %ls could not be sealed anew "
                      L"(0x%08x) and will be refused",
                      value, name, static_cast<unsigned>(hr));
            CountedStringFree(sealed);
        }
        return true;
    });
    if (wrote)
        webauth::KeepUserHivePrivate();
}

// Answers whether any connection holds a token value whose first four bytes equal kSealedLabel.
// The search stops at the first such value.
bool WebAuthStoreHoldsSealedSecret() {
    RegKey webAuth;
    if (FAILED(OpenWebAuthRoot(kRegRead, false, &webAuth.h)))
        return false;
    bool sealed = false;
    ForEachConnectionKey(&webAuth, kRegRead, [&](const WCHAR*, RegKey* key) {
        for (const WCHAR* value : {L"TokenAccess", L"TokenRefresh"}) {
            CountedString stored = nullptr;
            if (FAILED(webauth::ReadCounted(&key->h, value, &stored)))
                continue;
            // A value shorter than four bytes never counts as sealed.
            sealed = CountedStringByteLen(stored) >= 4 && memcmp(stored, kSealedLabel, 4) == 0;
            CountedStringFree(stored);
            if (sealed)
                return false;
        }
        return true;
    });
    return sealed;
}

// An absent WebAuth key gives S_OK, a null list and a count of 0. The caller frees the list with
// free, since it is grown by realloc.
HRESULT ListWebAuthConnections(GUID** connections, uint32_t* count) {
    if (connections == nullptr || count == nullptr)
        return E_INVALIDARG;
    *connections = nullptr;
    *count = 0;
    RegKey webAuth;
    if (FAILED(OpenWebAuthRoot(kRegRead, false, &webAuth.h)))
        return S_OK;
    GUID* list = nullptr;
    uint32_t listed = 0;
    for (DWORD index = 0;; ++index) {
        WCHAR* raw = nullptr;
        if (FAILED(RegKeyEnumSubKey(&webAuth.h, index, &raw)))
            break;
        HeapText name(raw);
        // The list grows by one entry per subkey. On failure, the part already built is freed and
        // nothing is handed out.
        GUID* grown = static_cast<GUID*>(realloc(list, (listed + 1) * sizeof(GUID)));
        if (grown == nullptr) {
            free(list);
            return E_OUTOFMEMORY;
        }
        list = grown;
        // A subkey name that is not a GUID, such as StopAskSession, still takes an entry as the
        // zero GUID, so the count includes it and callers skip zero GUIDs.
        if (FAILED(ParseGuid(name.get(), &list[listed])))
            list[listed] = kZeroGuid;
        ++listed;
    }
    *connections = list;
    *count = listed;
    return S_OK;
}

// The zero GUID is ignored, which keeps the call from deleting anything when FinishSave passes it.
HRESULT DeleteWebAuthConnection(const GUID& connection) {
    if (IsZeroGuid(connection))
        return S_OK;
    RegKey webAuth;
    if (FAILED(OpenWebAuthRoot(kRegReadWrite, false, &webAuth.h)))
        return S_OK;
    WCHAR name[40];
    HRESULT hr = GuidName(connection, name);
    if (FAILED(hr))
        return hr;
    RegKey key;
    // A missing root or connection gives S_OK, so deleting twice is harmless. The probe key is
    // closed before the tree is deleted.
    if (FAILED(RegKeyOpenIn(&key.h, &webAuth.h, name, kRegRead)))
        return S_OK;
    RegKeyClose(&key.h);
    return RegKeyDeleteTree(&webAuth.h, name);
}

// ---- Sign-in ask memory ----

BOOL IsSignInAskAllowed(const WCHAR* authorityUrl) {
    // A stop is remembered per authority URL as the boot time it was made in. Any failure to read
    // allows asking. Note that the WebAuth and StopAskSession keys are created here even though
    // this only reads.
    if (authorityUrl == nullptr)
        return TRUE;
    RegKey webAuth, stop;
    if (FAILED(OpenWebAuthRoot(kRegAllAccess, true, &webAuth.h)) ||
        FAILED(RegKeyCreateIn(&stop.h, &webAuth.h, kStopAskKey, kRegAllAccess)))
        return TRUE;
    uint64_t stored = 0, boot = 0;
    if (FAILED(webauth::ReadQword(&stop.h, authorityUrl, &stored)) ||
        FAILED(WebAuthBootTimeMs(&boot)))
        return TRUE;
    // A stored time from an earlier boot is deleted and asking is allowed again, so a stop lasts
    // until the system restarts.
    if (stored == boot)
        return FALSE;
    RegKeyDeleteValue(&stop.h, authorityUrl);
    return TRUE;
}

// The authority URL text itself is the value name, so the same text must be passed to
// IsSignInAskAllowed for the stop to apply.
HRESULT StopSignInAskForSession(const WCHAR* authorityUrl) {
    if (authorityUrl == nullptr)
        return E_INVALIDARG;
    uint64_t boot = 0;
    HRESULT hr = WebAuthBootTimeMs(&boot);
    if (FAILED(hr))
        return hr;
    RegKey webAuth, stop;
    hr = OpenWebAuthRoot(kRegAllAccess, true, &webAuth.h);
    if (SUCCEEDED(hr))
        hr = RegKeyCreateIn(&stop.h, &webAuth.h, kStopAskKey, kRegAllAccess);
    if (SUCCEEDED(hr))
        hr = RegValueSetQword(&stop.h, authorityUrl, boot);
    return hr;
}

// ---- Policy ----

void SetWebAuthPolicyListReader(WebAuthPolicyListReader reader) {
    // The reader is kept in a global without synchronisation, so it is set before any policy query
    // runs.
    g_policyReader = reader;
}

namespace {

// The "authorized" item of a policy value "{authorized=1}" (the braces are
// optional); null when the value has no such item.
HRESULT ReadAuthorizedItem(const WCHAR* value, bool* found, BOOL* authorized) {
    *found = false;
    // A null value means the item is absent, not refused.
    if (value == nullptr)
        return S_OK;
    // Surrounding spaces and tabs go, together with one outer pair of braces when both are
    // present: " {authorized=1} " becomes "authorized=1". A lone brace is left in place.
    std::wstring text(value);
    const size_t first = text.find_first_not_of(L" \t");
    const size_t last = text.find_last_not_of(L" \t");
    if (first != std::wstring::npos && text[first] == L'{' && text[last] == L'}')
        text = text.substr(first + 1, last - first - 1);
    PropListItem** items = nullptr;
    uint32_t count = 0;
    const HRESULT hr = PropListParse(text.c_str(), &items, &count, PROPLIST_QUOTED, L'{', L'}');
    if (FAILED(hr))
        return hr;
    const WCHAR* item = PropListFindValue(L"authorized", items, count);
    // A present item counts as authorised unless its value starts with '0'. "authorized=0" gives
    // FALSE, while "authorized=no", an empty value or no value at all give TRUE.
    if (PropListFindName(L"authorized", items, count) != 0) {
        *found = true;
        *authorized = item == nullptr || item[0] != L'0';
    }
    PropListFreeItems(items, count);
    return S_OK;
}

} // namespace

// The answer is FALSE when no reader is set, the reader fails or the policy is not set. When the
// policy is set but names neither this kind nor "all", the answer is TRUE.
HRESULT IsWebAuthKindAuthorized(uint32_t kind, BOOL* authorized) {
    if (authorized == nullptr || kind == kWebAuthKindNone)
        return E_INVALIDARG;
    *authorized = FALSE;
    PolicyListItem* items = nullptr;
    uint32_t count = 0;
    BOOL isSet = FALSE;
    if (g_policyReader == nullptr || FAILED(g_policyReader(&items, &count, &isSet)) || !isSet) {
        FreePolicyList(items, count);
        return S_OK;
    }
    const PolicyListItem* taken = nullptr;
    // An item for this very kind wins at once. "all" is used only when no such item exists, and of
    // several "all" items the last one counts. Example: with all={authorized=0} and
    // azureidentity={authorized=1}, AzureIdentity gets TRUE and OneDrive gets FALSE.
    for (uint32_t i = 0; i < count; ++i) {
        const WCHAR* name = items[i].name;
        if (name == nullptr)
            continue;
        if ((kind == kWebAuthKindOneDrive && wcscasecmp(name, L"onedriveauthentication") == 0) ||
            (kind == kWebAuthKindAzureIdentity && wcscasecmp(name, L"azureidentity") == 0)) {
            taken = &items[i];
            break;
        }
        if (wcscasecmp(name, L"all") == 0)
            taken = &items[i];
    }
    BOOL answer = TRUE;
    if (taken != nullptr) {
        bool found = false;
        BOOL itemAnswer = FALSE;
        const HRESULT hr = ReadAuthorizedItem(taken->value, &found, &itemAnswer);
        if (FAILED(hr)) {
            FreePolicyList(items, count);
            return hr;
        }
        // An item that does not say is not authorised (rather than inheriting
        // whatever an earlier call about another kind answered).
        answer = found ? itemAnswer : FALSE;
    }
    FreePolicyList(items, count);
    *authorized = answer;
    Trace(L"Policy P1503 is configured to %hsuse SSO for the %ls target", answer ? "" : "not ",
          GetWebAuthKindName(kind));
    return S_OK;
}

// ---- Texts ----

HRESULT BuildSignInPromptText(const WCHAR* login, const WCHAR* account, WCHAR** text) {
    // A catalogue text that fails to load becomes empty, but its line break is still added.
    // Without a login, the prompt is the general line alone.
    if (text == nullptr)
        return E_INVALIDARG;
    *text = nullptr;
    HeapText general(LoadCatalogString(kPromptTextId));
    std::wstring prompt = general.get() != nullptr ? general.get() : L"";
    if (!webauth::IsEmpty(login)) {
        // The account line appears only when the account differs from the login exactly, case
        // included. Example: login "a" with account "b" gives the general, account and login
        // lines, one per line.
        if (!webauth::IsEmpty(account) && wcscmp(login, account) != 0) {
            HeapText line(FormatCatalogString(kPromptAccountTextId, account));
            prompt += L"\n";
            prompt += line.get() != nullptr ? line.get() : L"";
        }
        HeapText line(FormatCatalogString(kPromptLoginTextId, login));
        prompt += L"\n";
        prompt += line.get() != nullptr ? line.get() : L"";
    }
    return WideStrDup(prompt.c_str(), text);
}

// status is written only when a number is found. Otherwise the status from GetChild is returned,
// or E_NOTFOUND when no element is a number.
HRESULT ExtractServiceErrorCode(iVQJSONItem* item, HRESULT* status) {
    if (item == nullptr || status == nullptr)
        return E_INVALIDARG;
    ComRef<iVQJSONItem> codes;
    HRESULT hr = item->GetChild(L"error_codes", codes.out(), FALSE);
    if (FAILED(hr))
        return hr;
    const uint32_t count = codes->GetCount();
    if (count > 1)
        Trace(L"Unexpected the number of error_codes is (%d) > 1.  Only one error_codes is "
              L"handled currently. Taking the first one.",
              static_cast<int>(count));
    // Elements that cannot be read or are not numbers are skipped, so the first numeric element
    // decides.
    for (uint32_t i = 0; i < count; ++i) {
        ComRef<iVQJSONItem> element;
        uint32_t kind = 0;
        int32_t code = 0;
        if (FAILED(codes->GetChildAt(static_cast<int32_t>(i), element.out())) ||
            FAILED(element->GetKind(&kind)) || kind != kJsonKindNumber ||
            FAILED(element->GetInt32(&code)))
            continue;
        Trace(L"Extracted server error_codes=%d", code);
        const uint32_t unsignedCode = static_cast<uint32_t>(code);
        // A code from 0 to 0xFFFF is added to 0x80750000: 1234 (0x4D2) gives 0x807504D2. A
        // negative code turns into a large unsigned value and, like any code above 0xFFFF, maps to
        // the one fixed status.
        if (unsignedCode <= 0xFFFF) {
            *status = static_cast<HRESULT>(0x80750000u + unsignedCode);
        } else {
            *status = static_cast<HRESULT>(0x8075CF0Du);
            Trace(L"AAD_ERROR : %d converted to %d. Second value should be used in P499.", code,
                  0xCF0D);
        }
        return S_OK;
    }
    return E_NOTFOUND;
}

// Parses the text and hands the parsed item to ExtractServiceErrorCode.
HRESULT ExtractServiceErrorCodeFromText(const char* text, uint32_t length, HRESULT* status) {
    if (text == nullptr || status == nullptr)
        return E_INVALIDARG;
    ComRef<iVQJSONItem> item;
    const HRESULT hr = ParseJson(text, length, item.out());
    if (FAILED(hr))
        return hr;
    return ExtractServiceErrorCode(item.get(), status);
}

// CreateTempFile makes a file in the temporary directory. Its name serves either as the result or
// as the pattern for a file in the given directory.
HRESULT CreateTempDownloadPath(const WCHAR* directory, WCHAR** path) {
    if (path == nullptr)
        return E_INVALIDARG;
    *path = nullptr;
    WCHAR* made = nullptr;
    HRESULT hr = CreateTempFile(&made, 0);
    if (FAILED(hr))
        return hr;
    HeapText temp(made);
    // The last '/' separates the temporary file's name. Without one, the pattern cannot be
    // derived, so the file is removed and E_INTERNAL returned.
    const WCHAR* slash = wcsrchr(made, L'/');
    if (slash == nullptr) {
        char* native = nullptr;
        if (SUCCEEDED(WideToLocale(made, &native, nullptr)))
            unlink(native);
        free(native);
        return E_INTERNAL;
    }
    if (directory == nullptr) {
        // The file made exclusively stays: removing it would leave a name in
        // a shared directory that anybody could take before the download.
        *path = temp.release();
        return S_OK;
    }
    // In the directory given, a name of the same pattern is made there
    // exclusively (O_EXCL, 0600); the file in the temporary directory goes.
    char* nativeTemp = nullptr;
    if (SUCCEEDED(WideToLocale(made, &nativeTemp, nullptr)))
        unlink(nativeTemp);
    free(nativeTemp);
    // Trailing slashes of the directory are trimmed, except when it is a lone "/".
    std::wstring pattern(directory);
    while (pattern.size() > 1 && pattern.back() == L'/')
        pattern.pop_back();
    pattern += L"/";
    // The temporary name minus its last six characters, with XXXXXX in their place, becomes the
    // pattern: "/tmp/vqAbC123" in directory "/d" gives "/d/vqXXXXXX". A name of six characters or
    // fewer leaves only the XXXXXX.
    pattern.append(slash + 1, wcslen(slash + 1) >= 6 ? wcslen(slash + 1) - 6 : 0);
    pattern += L"XXXXXX";
    char* native = nullptr;
    hr = WideToLocale(pattern.c_str(), &native, nullptr);
    if (FAILED(hr))
        return hr;
    // mkostemp fills in the X characters and creates the file atomically. O_CLOEXEC keeps the
    // descriptor from leaking into child processes before it is closed.
    const int fd = mkostemp(native, O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        free(native);
        return HResultFromErrno(error);
    }
    close(fd);
    WCHAR* wide = nullptr;
    // The created file is left empty for the download. If its name cannot be turned back into wide
    // text, it is removed so no file is left without an owner.
    hr = LocaleToWide(native, &wide, nullptr);
    if (FAILED(hr))
        unlink(native);
    free(native);
    if (FAILED(hr))
        return hr;
    *path = wide;
    return S_OK;
}

// ---- Trace names ----

const WCHAR* GetWebAuthTypeName(int32_t type) {
    switch (type) {
    case eVQWebAuth_None:
        return L"eVQWebAuth_None";
    case eVQWebAuth_NTLM:
        return L"eVQWebAuth_NTLM";
    case eVQWebAuth_OAuth2:
        return L"eVQWebAuth_OAuth2";
    case eVQWebAuth_MSShare:
        return L"eVQWebAuth_MSShare";
    case eVQWebAuth_ExternalToken:
        return L"eVQWebAuth_ExternalToken";
    case eVQWebAuth_Kerberos:
        return L"eVQWebAuth_Kerberos";
    case eVQWebAuth_SAML:
        return L"eVQWebAuth_SAML";
    case eVQWebAuth_Undefined:
        return L"eVQWebAuth_Undefined";
    default:
        break;
    }
    // Unknown types are formatted into a per-thread buffer: 42 gives "0x0000002A [!!!]". The
    // pointer must not be freed and stays valid until the same thread formats another unknown
    // type.
    thread_local WCHAR buffer[32];
    swprintf(buffer, 32, L"0x%08X [!!!]", static_cast<uint32_t>(type));
    return buffer;
}

const WCHAR* GetWebAuthKindName(uint32_t kind) {
    switch (kind) {
    case kWebAuthKindNone:
        return L"none";
    case kWebAuthKindOneDrive:
        return L"AuthOneDrive";
    case kWebAuthKindAzureIdentity:
        return L"AzureIdentity";
    default:
        break;
    }
    // Same per-thread buffer rule as GetWebAuthTypeName: kind 7 gives "7!!!".
    thread_local WCHAR buffer[32];
    swprintf(buffer, 32, L"%d!!!", static_cast<int>(kind));
    return buffer;
}
