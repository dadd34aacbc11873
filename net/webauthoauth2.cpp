// The OAuth2 and share authenticators.
//
// Sign-in: the authorize URL carries a fresh 128-character state and the
// S256 challenge of a fresh 128-character verifier (both Base64url of 96
// random bytes); the callback's code goes with the verifier to "/token". A
// token answer is checked whole before anything is kept: it must be JSON, hold
// a non-empty "access_token" text and, when it gives "expires_in", a
// lifetime that is not negative. Every successful token request saves the
// connection.
#include "net/webauthoauth2.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "access/hashbuffer.h"
#include "crypto/random.h"
#include "net/credentials.h"
#include "net/internal/oauth2answers.h"
#include "net/internal/webauthcommon.h"
#include "net/jsonitem.h"
#include "net/urlhelpers.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/textformats.h"
#include "runtime/trace.h"

using webauth::CopyText;
using webauth::IsEmpty;
using webauth::RegKey;
using webauth::ReplaceText;
using webauth::WipeFree;
using webauth::WipeFreeNarrow;

namespace {

// 96 is a multiple of 3, so the Base64url text has no padding: 96 / 3 * 4 = 128 characters, the
// length RandomText allocates for (plus the NUL).
constexpr uint32_t kRandomTextBytes = 96; // 128 Base64url characters
constexpr uint32_t kHashSha256 = 3;       // hash type of HashBufferByType
// The request's form encoding keeps these bytes: the body's separators and
// what the values, already percent-encoded here, are made of.
constexpr char kBodyKeepSet[] = "&=._-~%";

// A wide text percent-encoded as UTF-8, keeping only letters, digits and
// "-._~", appended to out.
HRESULT AppendEncoded(std::wstring* out, const WCHAR* value) {
    // The value goes through UTF-8 first, so a character outside ASCII becomes one escape per
    // UTF-8 byte; "é", for instance, is the two bytes C3 and A9 and so two escapes.
    char* utf8 = nullptr;
    size_t length = 0;
    HRESULT hr = Ucs4ToUtf8Alloc(value, wcslen(value), &utf8, &length);
    if (FAILED(hr))
        return hr;
    BYTE* encoded = nullptr;
    uint32_t size = 0;
    hr = PercentEncodeBytes(reinterpret_cast<const BYTE*>(utf8), static_cast<uint32_t>(length),
                            "-._~", &encoded, &size);
    // The UTF-8 copy may hold a client secret, a code or a refresh token, so it is overwritten
    // before it is freed, on success and on failure alike.
    explicit_bzero(utf8, length);
    free(utf8);
    if (FAILED(hr))
        return hr;
    // The encoded bytes are all ASCII, so widening each byte to one WCHAR keeps the text as it is;
    // the encoded block is then wiped like the UTF-8 copy.
    out->reserve(out->size() + size);
    for (uint32_t i = 0; i < size; ++i)
        out->push_back(static_cast<WCHAR>(encoded[i]));
    explicit_bzero(encoded, size);
    free(encoded);
    return S_OK;
}

// "&name=<encoded value>" when the value exists.
HRESULT AppendParameter(std::wstring* out, const WCHAR* name, const WCHAR* value) {
    // A null value adds nothing, not even the name. An empty text still adds "&name=" with nothing
    // after it.
    if (value == nullptr)
        return S_OK;
    out->append(name);
    return AppendEncoded(out, value);
}

// clear() neither zeroes nor releases the buffer, so the characters are overwritten first; callers
// use this on bodies and query texts that may carry codes or tokens.
void WipeString(std::wstring* text) {
    if (!text->empty())
        explicit_bzero(&(*text)[0], text->size() * sizeof(WCHAR));
    text->clear();
}

// Base64url of fresh random bytes: 128 characters.
HRESULT RandomText(char** out) {
    // The random bytes are wiped on every path after they are read, including the allocation
    // failure.
    BYTE bytes[kRandomTextBytes];
    HRESULT hr = GenerateRandomBytes(nullptr, nullptr, 0, sizeof bytes, bytes);
    if (FAILED(hr))
        return hr;
    // 96 / 3 * 4 + 1 = 129 bytes: the 128 characters and the NUL written at the index
    // Base64UrlEncode returns.
    char* text = static_cast<char*>(malloc(kRandomTextBytes / 3 * 4 + 1));
    if (text == nullptr) {
        explicit_bzero(bytes, sizeof bytes);
        return E_OUTOFMEMORY;
    }
    text[Base64UrlEncode(bytes, sizeof bytes, text)] = 0;
    explicit_bzero(bytes, sizeof bytes);
    *out = text;
    return S_OK;
}

// The language id of the user's messages locale for "&lc=", 0 when unknown.
int LocaleLanguageId() {
    // Only the first two letters of the locale are compared, and they must be followed by the end
    // of the text, "_" or "."; "fr_FR.UTF-8" gives 0x40C, while "french" gives 0.
    static const struct {
        const char* prefix;
        int id;
    } kLanguages[] = {{"en", 0x409}, {"fr", 0x40C}, {"de", 0x407}, {"es", 0xC0A},
                      {"it", 0x410}, {"nl", 0x413}, {"ja", 0x411}, {"pt", 0x816}};
    // The variables are tried in this order, and the first one that is set and not empty decides
    // alone: an unlisted language there gives 0 without looking at the later variables.
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* name : names) {
        const char* value = getenv(name);
        if (value == nullptr || value[0] == 0)
            continue;
        for (const auto& language : kLanguages)
            if (strncmp(value, language.prefix, 2) == 0 &&
                (value[2] == 0 || value[2] == '_' || value[2] == '.'))
                return language.id;
        return 0;
    }
    return 0;
}

// Equal texts, in time that depends only on the expected text's length.
bool SameSecret(const WCHAR* expected, const WCHAR* received) {
    const size_t expectedLength = wcslen(expected);
    const size_t receivedLength = wcslen(received);
    // A difference in length is folded into the same accumulator as the characters, so the loop
    // below runs the same number of steps whatever is received.
    uint32_t difference = expectedLength != receivedLength;
    for (size_t i = 0; i < expectedLength; ++i) {
        // Past the end of the received text each position is compared with 0, so "abc" against
        // "ab" differs both in length and at the third character, and "abc" against "abcd" differs
        // in length.
        const WCHAR other = i < receivedLength ? received[i] : 0;
        difference |= static_cast<uint32_t>(expected[i] ^ other);
    }
    return difference == 0;
}

// The value of a query parameter of a redirect URL (decoded), or null.
HRESULT QueryParameter(const WCHAR* url, const WCHAR* name, WCHAR** value) {
    *value = nullptr;
    // Without a "?" there is no query and the value stays null with S_OK.
    const WCHAR* query = wcschr(url, L'?');
    if (query == nullptr)
        return S_OK;
    std::wstring rest(query + 1);
    // Everything from "#" on is a fragment and is not searched: in "x?a=1&state=xyz#f" only
    // "a=1&state=xyz" is.
    const size_t hash = rest.find(L'#');
    if (hash != std::wstring::npos)
        rest.resize(hash);
    const size_t nameLength = wcslen(name);
    size_t start = 0;
    // The bound includes rest.size() so a last, empty segment after a trailing "&" is looked at;
    // start then becomes size + 1 and the loop ends.
    while (start <= rest.size()) {
        size_t end = rest.find(L'&', start);
        if (end == std::wstring::npos)
            end = rest.size();
        // A segment matches only when it is longer than the name and "=" follows it directly, so
        // "state" alone or "statex=1" is skipped and "state=" gives an empty value. The first
        // match wins.
        if (end - start > nameLength && rest.compare(start, nameLength, name) == 0 &&
            rest[start + nameLength] == L'=') {
            const std::wstring raw =
                rest.substr(start + nameLength + 1, end - start - nameLength - 1);
            const HRESULT hr = PercentDecodeText(raw.c_str(), value);
            // The query text may hold the code, so the copy is wiped on both the found and the
            // not-found paths.
            WipeString(&rest);
            return hr;
        }
        start = end + 1;
    }
    WipeString(&rest);
    return S_OK;
}

} // namespace

namespace oauth2 {

// Takes ownership of answer. An answer without "?" is the code itself and is handed back as *code
// unchanged. Otherwise the answer is wiped and freed here whatever the outcome, and the caller
// must not touch it again.
HRESULT CodeFromAnswer(WCHAR* answer, const WCHAR* expectedState, WCHAR** code) {
    *code = nullptr;
    if (wcschr(answer, L'?') == nullptr) {
        *code = answer;
        return S_OK;
    }
    WCHAR* state = nullptr;
    WCHAR* found = nullptr;
    HRESULT hr = QueryParameter(answer, L"state", &state);
    if (SUCCEEDED(hr))
        hr = QueryParameter(answer, L"code", &found);
    // Both parameters are already copied out, so the redirect URL is released before the checks.
    WipeFree(answer);
    // A failed parse skips this test and keeps its own error. Otherwise a missing state on either
    // side counts as a mismatch, and the comparison runs in time independent of where the texts
    // differ.
    if (SUCCEEDED(hr) &&
        (state == nullptr || expectedState == nullptr || !SameSecret(expectedState, state))) {
        if (TraceIsOpen())
            TraceWrite(TraceGetGlobal(), kTraceWarning,
                       L"OAuth2 sign-in refused: the redirect's state is not the one sent");
        hr = E_DENIED;
    }
    // A state that matches but has no code, or an empty code, is refused too, so the caller never
    // gets an empty code.
    if (SUCCEEDED(hr) && IsEmpty(found))
        hr = E_DENIED;
    WipeFree(state);
    if (FAILED(hr)) {
        WipeFree(found);
        return hr;
    }
    *code = found;
    return S_OK;
}

} // namespace oauth2

namespace {

// "expires_in" in seconds: a number, or a text holding an unsigned number
// (decimal, hexadecimal after 0x). A negative or unreadable lifetime is
// refused.
HRESULT ReadLifetime(iVQJSONItem* item, uint64_t* seconds) {
    // Only a JSON number or a JSON text is accepted; any other kind, such as a boolean or an
    // object, is E_INVALID_DATA.
    uint32_t kind = 0;
    HRESULT hr = item->GetKind(&kind);
    if (FAILED(hr))
        return hr;
    if (kind == kJsonKindNumber) {
        double value = 0;
        hr = item->GetDouble(&value);
        if (FAILED(hr))
            return hr;
        // The negated comparison also refuses NaN. The cap of 1e15 seconds keeps the later product
        // 1000 * seconds well inside 64 bits.
        if (!(value >= 0) || value > 1e15)
            return E_INVALID_DATA;
        *seconds = static_cast<uint64_t>(value);
        return S_OK;
    }
    if (kind != kJsonKindString)
        return E_INVALID_DATA;
    WCHAR* text = nullptr;
    hr = item->GetString(&text);
    if (FAILED(hr))
        return hr;
    HeapText hold(text);
    const WCHAR* digits = text;
    // Leading spaces are skipped, and the first character after them must be a digit, so "-5" and
    // "+5" are refused before any parsing; " 3600" gives 3600.
    while (*digits == L' ')
        ++digits;
    if (*digits < L'0' || *digits > L'9')
        return E_INVALID_DATA;
    const WCHAR* end = nullptr;
    uint64_t value = 0;
    // Base 0 lets the parser choose the base from the prefix, so "0x10" reads as 16; the same 1e15
    // cap applies as for numbers.
    hr = ParseUInt64(digits, &end, 0, &value);
    if (FAILED(hr) || value > 1000000000000000ULL)
        return E_INVALID_DATA;
    *seconds = value;
    return S_OK;
}

// A member's text, or null when the member is absent or not a text.
HRESULT MemberText(iVQJSONItem* item, const WCHAR* name, WCHAR** text) {
    *text = nullptr;
    // An absent member is not an error and leaves *text null. A member that is present hands back
    // whatever its GetString returns, failure included, and that failure stops ReadTokenAnswer.
    ComRef<iVQJSONItem> child;
    if (FAILED(item->GetChild(name, child.out(), FALSE)))
        return S_OK;
    return child->GetString(text);
}

} // namespace

namespace oauth2 {

// The two token texts are wiped; the scope is only freed. The struct is then reset to its default
// value, so no member still points at a freed block.
void FreeTokenAnswer(TokenAnswer* answer) {
    WipeCountedString(answer->header);
    WipeCountedString(answer->refresh);
    free(answer->scope);
    *answer = TokenAnswer();
}

// *answer is reset first, so on any failure the caller holds an empty answer that needs no
// freeing.
HRESULT ReadTokenAnswer(const char* body, uint32_t length, TokenAnswer* answer) {
    *answer = TokenAnswer();
    ComRef<iVQJSONItem> item;
    HRESULT hr = ParseJson(body, length, item.out());
    // Any parse failure is reported as E_INVALID_DATA, whatever ParseJson returned.
    if (FAILED(hr))
        return E_INVALID_DATA;
    WCHAR* type = nullptr;
    WCHAR* token = nullptr;
    WCHAR* refresh = nullptr;
    // Everything is gathered into this local answer and copied to *answer only at the end, so a
    // failure at any step leaves nothing half-filled.
    TokenAnswer read;
    hr = MemberText(item.get(), L"access_token", &token);
    // A missing or empty "access_token" stops the read before the other members are looked at.
    if (SUCCEEDED(hr) && IsEmpty(token))
        hr = E_FAIL; // no access token: nothing of this answer is kept
    if (SUCCEEDED(hr))
        hr = MemberText(item.get(), L"token_type", &type);
    if (SUCCEEDED(hr))
        hr = MemberText(item.get(), L"refresh_token", &refresh);
    if (SUCCEEDED(hr))
        hr = MemberText(item.get(), L"scope", &read.scope);
    if (SUCCEEDED(hr)) {
        ComRef<iVQJSONItem> lifetime;
        // "expires_in" is optional. When it is present it must be readable, or the whole answer is
        // refused; hasLifetime is set even then, but read is freed on that path.
        if (SUCCEEDED(item->GetChild(L"expires_in", lifetime.out(), FALSE))) {
            hr = ReadLifetime(lifetime.get(), &read.seconds);
            read.hasLifetime = true;
        }
    }
    if (SUCCEEDED(hr)) {
        // Only the first six characters are compared, and only the first is changed: a "bearer"
        // type becomes "Bearer", so type "bearer" with token "abc" gives the header text "Bearer
        // abc".
        if (type != nullptr && wcsncmp(type, L"bearer", 6) == 0)
            type[0] = L'B';
        // Without "token_type" the header text is the bare token, e.g. "abc".
        hr = type != nullptr ? FormatCountedString(&read.header, L"%ls %ls", type, token)
                             : FormatCountedString(&read.header, L"%ls", token);
    }
    if (SUCCEEDED(hr) && refresh != nullptr) {
        read.refresh = CountedStringAllocLen(refresh, wcslen(refresh));
        if (read.refresh == nullptr)
            hr = E_OUTOFMEMORY;
    }
    // The token and refresh texts are wiped, since their copies now live in read; the type is only
    // freed.
    free(type);
    WipeFree(token);
    WipeFree(refresh);
    // On failure whatever read already holds, such as the header or the scope, is released.
    if (FAILED(hr)) {
        FreeTokenAnswer(&read);
        return hr;
    }
    *answer = read;
    return S_OK;
}

} // namespace oauth2

// One object carries both the sign-in and the token refresh. EnsureToken decides between keeping,
// refreshing and signing in; AuthorizeRequest puts the result on each request. Save and Load keep
// the connection under guid_. The share class below changes the saved type, the sign-in step and
// the extra saved values.
class CVQWebAuthOAuth2 : public virtual CVQInternalComRootTpl<CVQWebAuthOAuth2>,
                         public virtual iVQWebAuthOAuth2 {
public:
    VQ_COM_ROOT_IUNKNOWN(CVQWebAuthOAuth2)
    VQ_INTERFACE_MAP_BEGIN(iVQWebAuthOAuth2)
    VQ_INTERFACE_ENTRY(iVQWebAuth)
    VQ_INTERFACE_ENTRY(iVQWebAuthOAuth2)
    VQ_INTERFACE_MAP_END()

    CVQWebAuthOAuth2() = default;
    // Client id, client secret, tokens, verifier and state are wiped before release; the other
    // texts are only freed.
    ~CVQWebAuthOAuth2() override {
        free(authServerUrl_);
        free(redirectUri_);
        WipeFree(clientId_);
        WipeFree(clientSecret_);
        free(userAgent_);
        free(serverUrl_);
        free(login_);
        free(account_);
        free(promptText_);
        free(scope_);
        free(scopeOverride_);
        WipeCountedString(accessToken_);
        WipeCountedString(refreshToken_);
        WipeFreeNarrow(codeVerifier_);
        WipeFree(state_);
    }

    // ---- iVQWebAuth ----

    HRESULT Load(const GUID& connection) override;
    // SavedType is virtual, so the share object reports eVQWebAuth_MSShare here.
    HRESULT GetType(uint32_t* type) override {
        if (type == nullptr)
            return E_INVALIDARG;
        *type = static_cast<uint32_t>(SavedType());
        return S_OK;
    }
    HRESULT AuthorizeRequest(iVQHttpRequest* request, const WCHAR* url) override;
    HRESULT HandleTokenError(iVQHttpRequest* request, BOOL* isAuthError, BOOL* retry) override;
    HRESULT Authenticate() override;
    HRESULT GetConnectionGuid(GUID* connection) override {
        return webauth::OutValue(guid_, connection);
    }
    HRESULT Save() override;
    HRESULT GetSaveAccess(BOOL* saveAccess) override {
        return webauth::OutValue(saveAccess_, saveAccess);
    }
    // Any non-zero value is stored as TRUE.
    HRESULT SetSaveAccess(BOOL saveAccess) override {
        saveAccess_ = saveAccess != 0;
        return S_OK;
    }

    // ---- iVQWebAuthOAuth2 ----

    HRESULT Init(const WCHAR* authServerUrl, const WCHAR* redirectUri, const WCHAR* clientId,
                 const WCHAR* clientSecret, const WCHAR* userAgent, const WCHAR* accessToken,
                 uint64_t expiry, const WCHAR* refreshToken, const WCHAR* scope,
                 const WCHAR* serverUrl, BOOL authorised, SignInCallback signIn) override;
    HRESULT SetSignInCallback(SignInCallback signIn) override {
        signIn_ = signIn;
        return S_OK;
    }
    HRESULT InitClient(const WCHAR* clientId, const WCHAR* clientSecret, const WCHAR* userAgent,
                       BOOL authorised) override;
    HRESULT SetSignInHints(const WCHAR* login, const WCHAR* account, const WCHAR* scopeOverride,
                           const WCHAR* promptText, uint32_t hintValue) override;
    HRESULT SetFlags(uint32_t flags) override {
        flags_ = flags;
        return S_OK;
    }
    HRESULT EnsureToken() override;
    HRESULT GetTokens(CountedString* accessToken, uint64_t* expiry,
                      CountedString* refreshToken) override;
    HRESULT GetServerUrl(WCHAR** serverUrl) override {
        return serverUrl != nullptr ? CopyText(serverUrl_, serverUrl) : E_INVALIDARG;
    }
    HRESULT GetUserAgent(WCHAR** userAgent) override {
        return userAgent != nullptr ? CopyText(userAgent_, userAgent) : E_INVALIDARG;
    }

protected:
    // What the share changes.
    virtual int32_t SavedType() const { return eVQWebAuth_OAuth2; }
    // Runs the user-facing step for an authorize URL and hands back the redirect answer;
    // overridden by the share class.
    virtual HRESULT RunSignInStep(const WCHAR* authorizeUrl, WCHAR** answer);
    // Called by Save after the base values, inside the same key; this order lets an override
    // replace a value the base already wrote.
    virtual HRESULT SaveExtra(RegKeyHandle*) { return S_OK; }
    virtual HRESULT LoadExtra(RegKeyHandle*) { return S_OK; }

    // promptText_ is used only for plain OAuth2 objects. The share class always builds the prompt
    // from login_ and account_.
    HRESULT BuildPrompt(WCHAR** prompt) {
        if (promptText_ != nullptr && SavedType() == eVQWebAuth_OAuth2)
            return WideStrDup(promptText_, prompt);
        return BuildSignInPromptText(login_, account_, prompt);
    }
    // Without a user agent of its own, the default one from BuildUserAgent is used for both
    // sign-in and token requests.
    HRESULT AgentText(WCHAR** agent) {
        return userAgent_ != nullptr ? WideStrDup(userAgent_, agent)
                                     : BuildUserAgent(nullptr, nullptr, agent);
    }
    // The sign-in page's prompt and user agent.
    HRESULT SignInTexts(HeapText* prompt, HeapText* agent) {
        // The prompt is handed to its holder before the agent is built, so an agent failure still
        // releases the prompt through that holder.
        WCHAR* text = nullptr;
        HRESULT hr = BuildPrompt(&text);
        if (FAILED(hr))
            return hr;
        prompt->reset(text);
        text = nullptr;
        hr = AgentText(&text);
        if (SUCCEEDED(hr))
            agent->reset(text);
        return hr;
    }

    // The state of the last authorize URL, in wide form. It is compared with the redirect's state
    // and passed to the sign-in callbacks.
    WCHAR* state_ = nullptr;
    // Passed unchanged to the sign-in callbacks and hooks.
    BOOL authorised_ = FALSE;

private:
    HRESULT BuildAuthorizeUrl(WCHAR** url);
    HRESULT SignIn();
    HRESULT RequestToken(const WCHAR* code);
    HRESULT RefreshToken();
    HRESULT PostTokenRequest(const std::wstring& body, uint32_t value, iVQHttpRequest** request,
                             HRESULT* transfer);
    HRESULT ParseTokenResponse(const char* body, uint32_t length);
    // Fills scope_ with kOAuth2DefaultScope only when it is null or empty; a scope set by Init,
    // Load or an earlier token answer stays.
    HRESULT DefaultScope() {
        return IsEmpty(scope_) ? ReplaceText(&scope_, kOAuth2DefaultScope) : S_OK;
    }
    // Init, InitClient and Load refuse to run once this is true.
    void UpdateValid() { valid_ = !IsEmpty(authServerUrl_) && !IsEmpty(clientId_); }

    // Set only through UpdateValid; SignIn, Authenticate and HandleTokenError refuse to work while
    // it is false.
    BOOL valid_ = FALSE;
    // When FALSE, Save writes no scope, tokens or expiry, Load reads none, and the redirect URI is
    // not read back.
    BOOL saveAccess_ = TRUE;
    // The saved connection's id; it stays zero until Load succeeds or FinishSave sets it.
    GUID guid_ = {};
    WCHAR* authServerUrl_ = nullptr;
    WCHAR* redirectUri_ = nullptr;
    WCHAR* clientId_ = nullptr;
    WCHAR* clientSecret_ = nullptr;
    WCHAR* userAgent_ = nullptr;
    WCHAR* serverUrl_ = nullptr;
    WCHAR* login_ = nullptr;
    WCHAR* account_ = nullptr;
    // A set of kOAuth2Flag bits choosing the optional parameters of the authorize URL and of the
    // token requests.
    uint32_t flags_ = 0;
    WCHAR* promptText_ = nullptr;
    uint32_t hintValue_ = 0;
    // The value of the Authorization header. After a token answer it holds the type and the token,
    // e.g. "Bearer abc"; from Init it holds the given text as it was passed.
    CountedString accessToken_ = nullptr;
    CountedString refreshToken_ = nullptr;
    // Absolute time in milliseconds on the WebAuthNowMs clock; 0 means no known lifetime.
    uint64_t expiry_ = 0;
    // Sent in the token requests and saved. scopeOverride_ replaces it only in the authorize URL.
    WCHAR* scope_ = nullptr;
    WCHAR* scopeOverride_ = nullptr;
    // The verifier whose challenge went into the last authorize URL; RequestToken sends it with
    // the code.
    char* codeVerifier_ = nullptr;
    SignInCallback signIn_ = nullptr;
};

// ---- Set-up ----

HRESULT CVQWebAuthOAuth2::Init(const WCHAR* authServerUrl, const WCHAR* redirectUri,
                               const WCHAR* clientId, const WCHAR* clientSecret,
                               const WCHAR* userAgent, const WCHAR* accessToken, uint64_t expiry,
                               const WCHAR* refreshToken, const WCHAR* scope,
                               const WCHAR* serverUrl, BOOL authorised, SignInCallback signIn) {
    // A failed copy below leaves valid_ unchanged, so Init may be called again; fields copied
    // before the failure keep their new values.
    if (valid_)
        return E_ALREADY_INITIALIZED;
    // Only authServerUrl and clientId are required; each other null argument leaves its field as
    // it was.
    if (authServerUrl == nullptr || clientId == nullptr)
        return E_INVALIDARG;
    HRESULT hr = ReplaceText(&authServerUrl_, authServerUrl);
    if (SUCCEEDED(hr) && redirectUri != nullptr)
        hr = ReplaceText(&redirectUri_, redirectUri);
    if (SUCCEEDED(hr))
        hr = ReplaceText(&clientId_, clientId, true);
    if (SUCCEEDED(hr) && clientSecret != nullptr)
        hr = ReplaceText(&clientSecret_, clientSecret, true);
    if (SUCCEEDED(hr) && userAgent != nullptr)
        hr = ReplaceText(&userAgent_, userAgent);
    if (SUCCEEDED(hr) && accessToken != nullptr)
        hr = webauth::ReplaceCounted(&accessToken_, accessToken);
    if (SUCCEEDED(hr) && refreshToken != nullptr)
        hr = webauth::ReplaceCounted(&refreshToken_, refreshToken);
    if (SUCCEEDED(hr) && scope != nullptr)
        hr = ReplaceText(&scope_, scope);
    if (SUCCEEDED(hr) && serverUrl != nullptr)
        hr = ReplaceText(&serverUrl_, serverUrl);
    if (FAILED(hr))
        return hr;
    // The expiry is taken only together with an access token, so a lone expiry is ignored.
    if (accessToken != nullptr)
        expiry_ = expiry;
    authorised_ = authorised;
    // A null callback keeps the one set earlier.
    if (signIn != nullptr)
        signIn_ = signIn;
    UpdateValid();
    return S_OK;
}

// Gives no auth server URL, so the object becomes valid only once one is set. Calling this before
// Load works: Load reads "AuthServerUrl" but never the client id, and its UpdateValid then finds
// both.
HRESULT CVQWebAuthOAuth2::InitClient(const WCHAR* clientId, const WCHAR* clientSecret,
                                     const WCHAR* userAgent, BOOL authorised) {
    if (valid_)
        return E_ALREADY_INITIALIZED;
    if (clientId == nullptr)
        return E_INVALIDARG;
    HRESULT hr = ReplaceText(&clientId_, clientId, true);
    if (SUCCEEDED(hr) && clientSecret != nullptr)
        hr = ReplaceText(&clientSecret_, clientSecret, true);
    if (SUCCEEDED(hr) && userAgent != nullptr)
        hr = ReplaceText(&userAgent_, userAgent);
    if (FAILED(hr))
        return hr;
    authorised_ = authorised;
    UpdateValid();
    return S_OK;
}

HRESULT CVQWebAuthOAuth2::SetSignInHints(const WCHAR* login, const WCHAR* account,
                                         const WCHAR* scopeOverride, const WCHAR* promptText,
                                         uint32_t hintValue) {
    // login and account keep their old values when null. scopeOverride and promptText are passed
    // to ReplaceText as given, null included.
    HRESULT hr = login != nullptr ? ReplaceText(&login_, login) : S_OK;
    if (SUCCEEDED(hr) && account != nullptr)
        hr = ReplaceText(&account_, account);
    if (SUCCEEDED(hr))
        hr = ReplaceText(&scopeOverride_, scopeOverride);
    if (SUCCEEDED(hr))
        hr = ReplaceText(&promptText_, promptText);
    if (SUCCEEDED(hr))
        hintValue_ = hintValue;
    return hr;
}

// Copies are made before any out is written, so on failure the caller's outs are untouched. A
// member that is null gives a null out, and the expiry is given whenever it is asked for.
HRESULT CVQWebAuthOAuth2::GetTokens(CountedString* accessToken, uint64_t* expiry,
                                    CountedString* refreshToken) {
    CountedString access = nullptr, refresh = nullptr;
    if (accessToken != nullptr && accessToken_ != nullptr &&
        FAILED(webauth::ReplaceCounted(&access, accessToken_)))
        return E_OUTOFMEMORY;
    if (refreshToken != nullptr && refreshToken_ != nullptr &&
        FAILED(webauth::ReplaceCounted(&refresh, refreshToken_))) {
        WipeCountedString(access);
        return E_OUTOFMEMORY;
    }
    if (accessToken != nullptr)
        *accessToken = access;
    if (refreshToken != nullptr)
        *refreshToken = refresh;
    if (expiry != nullptr)
        *expiry = expiry_;
    return S_OK;
}

// ---- The authorize URL ----

HRESULT CVQWebAuthOAuth2::BuildAuthorizeUrl(WCHAR** url) {
    WCHAR* base = nullptr;
    // Example result:
    // "<auth>/authorize?response_type=code&redirect_uri=...&client_id=...&state=<128
    // chars>&code_challenge=<43 chars>&code_challenge_method=S256", with the optional parameters
    // in the order below.
    HRESULT hr = JoinUrl(authServerUrl_, L"/authorize", &base, FALSE);
    if (FAILED(hr))
        return hr;
    std::wstring text(base);
    free(base);
    text += L"?response_type=code";
    hr = AppendParameter(&text, L"&redirect_uri=", redirectUri_);
    if (SUCCEEDED(hr))
        hr = AppendParameter(&text, L"&client_id=", clientId_);
    if (SUCCEEDED(hr))
        hr = AppendParameter(&text, L"&login_hint=", login_);
    if (SUCCEEDED(hr) && (flags_ & kOAuth2FlagSendScope) != 0) {
        // The default scope of the token requests when none is set, so that
        // the URL never carries an empty or missing value.
        hr = DefaultScope();
        // The override wins in the URL only; the token requests keep sending scope_.
        if (SUCCEEDED(hr))
            hr = AppendParameter(&text, L"&scope=",
                                 !IsEmpty(scopeOverride_) ? scopeOverride_ : scope_);
    }
    if (SUCCEEDED(hr) && (flags_ & kOAuth2FlagLanguageHint) != 0) {
        const int language = LocaleLanguageId();
        if (language != 0)
            text += L"&lc=" + std::to_wstring(language);
    }
    if ((flags_ & kOAuth2FlagResponseQuery) != 0)
        text += L"&response_mode=query";
    if ((flags_ & kOAuth2FlagOffline) != 0)
        text += L"&token_access_type=offline";
    // A new state and verifier are made for every URL, so a redirect answer only matches the
    // latest sign-in.
    char* state = nullptr;
    char* verifier = nullptr;
    if (SUCCEEDED(hr))
        hr = RandomText(&state);
    if (SUCCEEDED(hr))
        hr = RandomText(&verifier);
    char* challenge = nullptr;
    if (SUCCEEDED(hr))
        hr = ComputePkceChallenge(verifier, &challenge);
    WCHAR* wideState = nullptr;
    if (SUCCEEDED(hr))
        hr = Latin1ToWide(state, &wideState, nullptr);
    if (SUCCEEDED(hr)) {
        // Base64url texts need no encoding.
        text += L"&state=";
        text += wideState;
        text += L"&code_challenge=";
        for (const char* c = challenge; *c != 0; ++c)
            text.push_back(static_cast<WCHAR>(*c));
        text += L"&code_challenge_method=S256";
        // The state and the verifier replace the kept ones only after the URL exists, so a failure
        // leaves the previous sign-in's values in place.
        hr = WideStrDup(text.c_str(), url);
    }
    free(challenge);
    // Only the wide copy of the state is kept; the narrow one is wiped here on every path.
    WipeFreeNarrow(state);
    if (FAILED(hr)) {
        WipeFree(wideState);
        WipeFreeNarrow(verifier);
        WipeString(&text);
        return hr;
    }
    WipeFree(state_);
    state_ = wideState;
    WipeFreeNarrow(codeVerifier_);
    codeVerifier_ = verifier;
    WipeString(&text);
    return S_OK;
}

// ---- Token requests ----

HRESULT CVQWebAuthOAuth2::PostTokenRequest(const std::wstring& body, uint32_t value,
                                           iVQHttpRequest** out, HRESULT* transfer) {
    ComRef<iVQHttpRequest> request;
    HRESULT hr = CreateHttpRequest(request.out());
    if (FAILED(hr))
        return hr;
    // Every token request is set up the same way: a new request, Open with the agent, the form
    // content type, then a POST to "<auth>/token".
    request->SetOption(1);
    WCHAR* url = nullptr;
    hr = JoinUrl(authServerUrl_, L"/token", &url, FALSE);
    if (FAILED(hr))
        return hr;
    HeapText holdUrl(url);
    WCHAR* agent = nullptr;
    hr = AgentText(&agent);
    if (FAILED(hr))
        return hr;
    HeapText holdAgent(agent);
    hr = request->Open(nullptr, 0, 0, agent);
    if (SUCCEEDED(hr))
        hr = request->SetHeader(L"Content-Type", L"application/x-www-form-urlencoded");
    if (FAILED(hr))
        return hr;
    // The body is ASCII: every value was percent-encoded.
    std::string bytes(body.size(), '\0');
    for (size_t i = 0; i < body.size(); ++i)
        bytes[i] = static_cast<char>(body[i]);
    *transfer = request->Post(url, reinterpret_cast<const BYTE*>(bytes.data()),
                              static_cast<uint32_t>(bytes.size()), value, kBodyKeepSet);
    explicit_bzero(&bytes[0], bytes.size());
    *out = request.detach();
    return S_OK;
}

namespace {

// The answer's HTTP status and body (a malloc block, NUL-terminated).
HRESULT ReadAnswer(iVQHttpRequest* request, uint32_t* status, char** body, uint32_t* length) {
    *status = 0;
    *body = nullptr;
    *length = 0;
    // The status is reset to 0 first, so it stays 0 when GetStatus gives nothing.
    request->GetStatus(status, nullptr);
    BYTE* bytes = nullptr;
    uint32_t size = 0;
    HRESULT hr = request->GetResponseBody(&bytes, &size);
    if (FAILED(hr))
        return hr;
    // One byte is added for a NUL, so the body can also be used as a C text, as the trace line in
    // RefreshToken does; on failure the original block is wiped and freed.
    char* text = static_cast<char*>(realloc(bytes, size + 1));
    if (text == nullptr) {
        explicit_bzero(bytes, size);
        free(bytes);
        return E_OUTOFMEMORY;
    }
    text[size] = 0;
    *body = text;
    *length = size;
    return S_OK;
}

// Accepts a null body, which it only frees.
void WipeBody(char* body, uint32_t length) {
    if (body != nullptr)
        explicit_bzero(body, length);
    free(body);
}

} // namespace

HRESULT CVQWebAuthOAuth2::RequestToken(const WCHAR* code) {
    // The default scope is set even when the flags do not send a scope, so the scope saved
    // afterwards is never empty.
    HRESULT hr = DefaultScope();
    if (FAILED(hr))
        return hr;
    std::wstring body = L"grant_type=authorization_code";
    hr = AppendParameter(&body, L"&code=", code);
    if (SUCCEEDED(hr))
        hr = AppendParameter(&body, L"&redirect_uri=", redirectUri_);
    if (SUCCEEDED(hr) && (flags_ & kOAuth2FlagSendScope) != 0)
        hr = AppendParameter(&body, L"&scope=", scope_);
    if (SUCCEEDED(hr))
        hr = AppendParameter(&body, L"&client_id=", clientId_);
    if (SUCCEEDED(hr))
        hr = AppendParameter(&body, L"&client_secret=", clientSecret_);
    // The verifier is Base64url and needs no encoding. A code request made without any authorize
    // URL before it carries no "code_verifier" at all.
    if (SUCCEEDED(hr) && codeVerifier_ != nullptr) {
        body += L"&code_verifier=";
        for (const char* c = codeVerifier_; *c != 0; ++c)
            body.push_back(static_cast<WCHAR>(*c));
    }
    ComRef<iVQHttpRequest> request;
    HRESULT transfer = S_OK;
    if (SUCCEEDED(hr))
        hr = PostTokenRequest(body, 0, request.out(), &transfer);
    WipeString(&body);
    if (FAILED(hr))
        return hr;
    // A failed transfer is returned before the body is read.
    if (FAILED(transfer))
        return transfer;
    uint32_t status = 0, length = 0;
    char* answer = nullptr;
    hr = ReadAnswer(request.get(), &status, &answer, &length);
    if (FAILED(hr))
        return hr;
    // Example: a 400 answer without a service code gives HttpStatusToHResult(400); with one, that
    // service code is returned instead.
    if (status >= 400) {
        // A refused code: the service's own error code when it gives one.
        HRESULT service = S_OK;
        if (FAILED(ExtractServiceErrorCodeFromText(answer, length, &service)) || service == S_OK)
            service = HttpStatusToHResult(status);
        WipeBody(answer, length);
        return service;
    }
    hr = ParseTokenResponse(answer, length);
    WipeBody(answer, length);
    if (FAILED(hr))
        return hr;
    // Every token answer that is accepted saves the connection, and a failing Save becomes the
    // result even though the new tokens are already kept.
    return Save();
}

HRESULT CVQWebAuthOAuth2::RefreshToken() {
    // The value 1 counts as success for SUCCEEDED but differs from S_OK; EnsureToken and
    // HandleTokenError take it to mean "sign in again".
    if (refreshToken_ == nullptr)
        return 1;
    HRESULT hr = DefaultScope();
    if (FAILED(hr))
        return hr;
    std::wstring body = L"grant_type=refresh_token";
    hr = AppendParameter(&body, L"&client_id=", clientId_);
    if (SUCCEEDED(hr))
        hr = AppendParameter(&body, L"&client_secret=", clientSecret_);
    if (SUCCEEDED(hr))
        hr = AppendParameter(&body, L"&refresh_token=", refreshToken_);
    if (SUCCEEDED(hr) && (flags_ & kOAuth2FlagSendScope) != 0)
        hr = AppendParameter(&body, L"&scope=", scope_);
    if (SUCCEEDED(hr) && (flags_ & kOAuth2FlagResponseQuery) != 0)
        body += L"&response_mode=query";
    ComRef<iVQHttpRequest> request;
    HRESULT transfer = S_OK;
    if (SUCCEEDED(hr))
        hr = PostTokenRequest(body, 1, request.out(), &transfer);
    WipeString(&body);
    if (FAILED(hr))
        return hr;
    // Only a missing network stops here. Other transfer failures go on to read the answer and
    // reach the error branch below.
    if (transfer == E_VQ_NO_NETWORK_CONNEXION)
        return transfer;
    uint32_t status = 0, length = 0;
    char* answer = nullptr;
    hr = ReadAnswer(request.get(), &status, &answer, &length);
    if (FAILED(hr))
        return hr;
    // Example: a 200 answer is read and saved. A 401 gives HttpStatusToHResult(401). A 400 gives
    // its service code when IsNoUIAuthenticationOnError accepts that code, and 1 otherwise.
    if (SUCCEEDED(transfer) && status < 400) {
        hr = ParseTokenResponse(answer, length);
        WipeBody(answer, length);
        return SUCCEEDED(hr) ? Save() : hr;
    }
    if (TraceIsOpen())
        TraceWrite(TraceGetGlobal(), kTracePlain,
                   L"Server has returned the following error : <%hs>", answer);
    HRESULT service = S_OK;
    if (FAILED(ExtractServiceErrorCodeFromText(answer, length, &service)))
        service = S_OK;
    WipeBody(answer, length);
    // The listed status ranges are mapped before the service code is looked at, so they win over
    // it.
    if ((status >= 401 && status <= 417) || (status >= 500 && status <= 505))
        return HttpStatusToHResult(status);
    if (service != S_OK && IsNoUIAuthenticationOnError(service))
        return service;
    return 1; // the refresh was refused: sign in again
}

HRESULT CVQWebAuthOAuth2::ParseTokenResponse(const char* body, uint32_t length) {
    oauth2::TokenAnswer answer;
    HRESULT hr = oauth2::ReadTokenAnswer(body, length, &answer);
    if (FAILED(hr))
        return hr;
    // The answer's scope is taken only when none is set, so a scope from Init, Load or
    // DefaultScope is kept.
    if (answer.scope != nullptr && IsEmpty(scope_))
        hr = ReplaceText(&scope_, answer.scope);
    if (FAILED(hr)) {
        oauth2::FreeTokenAnswer(&answer);
        return hr;
    }
    // The access token is always replaced. The refresh token is replaced only when the answer
    // gives one, so a refresh answer without one keeps the old refresh token.
    WipeCountedString(accessToken_);
    accessToken_ = answer.header;
    answer.header = nullptr;
    if (answer.refresh != nullptr) {
        WipeCountedString(refreshToken_);
        refreshToken_ = answer.refresh;
        answer.refresh = nullptr;
    }
    // Example: at 1,000,000 ms with "expires_in" 3600, the expiry becomes 1,000,000 + 3,600,000 =
    // 4,600,000; without "expires_in" it is 0.
    expiry_ = answer.hasLifetime ? WebAuthNowMs() + 1000ULL * answer.seconds : 0;
    oauth2::FreeTokenAnswer(&answer);
    return S_OK;
}

// ---- Sign-in ----

HRESULT CVQWebAuthOAuth2::RunSignInStep(const WCHAR* authorizeUrl, WCHAR** answer) {
    // The plain OAuth2 step asks IsSignInAskAllowed first; the share override does not.
    if (!IsSignInAskAllowed(authServerUrl_))
        return E_CANCEL;
    HeapText prompt, agent;
    const HRESULT hr = SignInTexts(&prompt, &agent);
    if (FAILED(hr))
        return hr;
    uint32_t unread = 0;
    // A callback set on the object wins over the hooks. The last out of the callback is not read
    // afterwards.
    if (signIn_ != nullptr)
        return signIn_(authorizeUrl, prompt.get(), state_, agent.get(), 0, hintValue_, authorised_,
                       answer, &unread);
    return RunSignInHooks(authorizeUrl, prompt.get(), state_, agent.get(), hintValue_, authorised_,
                          answer);
}

// The order is fixed: the URL first, since it makes state_ and codeVerifier_; then the user step,
// which gets state_; then the code check against state_; then the token request with
// codeVerifier_.
HRESULT CVQWebAuthOAuth2::SignIn() {
    if (!valid_)
        return E_NOT_INITIALIZED;
    WCHAR* url = nullptr;
    HRESULT hr = BuildAuthorizeUrl(&url);
    if (FAILED(hr))
        return hr;
    WCHAR* answer = nullptr;
    hr = RunSignInStep(url, &answer);
    WipeFree(url);
    if (FAILED(hr)) {
        WipeFree(answer);
        return hr;
    }
    // An answer that is null or empty means nothing came back from the user; the share class
    // reports that as 401.
    if (IsEmpty(answer)) {
        WipeFree(answer);
        return SavedType() == eVQWebAuth_MSShare ? E_HTTP_401_UNAUTHORIZED : E_DENIED;
    }
    WCHAR* code = nullptr;
    // The answer's ownership passes to CodeFromAnswer, which frees it or returns it as the code,
    // so it is not freed here.
    hr = oauth2::CodeFromAnswer(answer, state_, &code);
    if (FAILED(hr))
        return hr;
    hr = RequestToken(code);
    WipeFree(code);
    return hr;
}

HRESULT CVQWebAuthOAuth2::EnsureToken() {
    // Without a refresh token, expiry_ 0 wraps to the largest value under the subtraction, so it
    // always counts as valid. With expiry_ 5000, time 4999 passes (4999 >= 4999) and time 5000
    // leads to a sign-in.
    if (refreshToken_ == nullptr) {
        if (expiry_ - 1 >= WebAuthNowMs())
            return S_OK;
        return SignIn();
    }
    // With a refresh token, a missing access token or a reached expiry triggers a refresh; a
    // refused refresh (1) falls back to a full sign-in.
    if (WebAuthNowMs() >= expiry_ || accessToken_ == nullptr) {
        const HRESULT hr = RefreshToken();
        if (hr == 1)
            return SignIn();
        return hr;
    }
    return S_OK;
}

HRESULT CVQWebAuthOAuth2::Authenticate() {
    if (!valid_)
        return E_NOT_INITIALIZED;
    if (refreshToken_ != nullptr)
        return EnsureToken();
    // Without a refresh token, a token whose expiry is 0 or still ahead is kept; no token at all
    // leads to a sign-in.
    if (accessToken_ != nullptr && (expiry_ == 0 || expiry_ > WebAuthNowMs()))
        return S_OK;
    return SignIn();
}

HRESULT CVQWebAuthOAuth2::AuthorizeRequest(iVQHttpRequest* request, const WCHAR* url) {
    // A URL holding "&tempauth=" is answered with 1 before any check, and neither the request nor
    // the token is touched.
    if (url != nullptr && wcsstr(url, L"&tempauth=") != nullptr)
        return 1;
    if (request == nullptr)
        return E_INVALIDARG;
    HRESULT hr = EnsureToken();
    if (FAILED(hr))
        return hr;
    if (accessToken_ == nullptr)
        return E_FAIL;
    // The stored text goes into the header as it is, type included, e.g. "Bearer abc".
    return request->SetHeader(L"Authorization", accessToken_);
}

HRESULT CVQWebAuthOAuth2::HandleTokenError(iVQHttpRequest* request, BOOL* isAuthError,
                                           BOOL* retry) {
    if (!valid_)
        return E_NOT_INITIALIZED;
    if (request == nullptr || isAuthError == nullptr || retry == nullptr)
        return E_INVALIDARG;
    *isAuthError = FALSE;
    *retry = FALSE;
    BYTE* bytes = nullptr;
    uint32_t length = 0;
    // The body is read here and wiped and freed whether or not it parses; an empty or non-JSON
    // body leaves both outs FALSE.
    HRESULT hr = request->GetResponseBody(&bytes, &length);
    if (FAILED(hr))
        return hr;
    ComRef<iVQJSONItem> item;
    const bool parsed = length != 0 && SUCCEEDED(ParseJson(reinterpret_cast<const char*>(bytes),
                                                           length, item.out()));
    WipeBody(reinterpret_cast<char*>(bytes), length);
    if (!parsed)
        return S_OK;
    ComRef<iVQJSONItem> error;
    // An "error" member marks an authentication error. Only "invalid_grant", compared without
    // case, starts a full sign-in, and retry is set when that sign-in succeeds.
    if (SUCCEEDED(item->GetChild(L"error", error.out(), FALSE))) {
        *isAuthError = TRUE;
        WCHAR* text = nullptr;
        error->GetString(&text);
        HeapText holdText(text);
        if (text != nullptr && wcscasecmp(text, L"invalid_grant") == 0)
            *retry = SUCCEEDED(SignIn());
        return S_OK;
    }
    ComRef<iVQJSONItem> description;
    // "error_description" without "error" marks an authentication error too, but acts only on a
    // 401: a refresh first, then a sign-in when the refresh gives 1.
    if (SUCCEEDED(item->GetChild(L"error_description", description.out(), FALSE))) {
        *isAuthError = TRUE;
        uint32_t status = 0;
        request->GetStatus(&status, nullptr);
        if (status == 401) {
            hr = RefreshToken();
            if (hr == 1)
                hr = SignIn();
            *retry = SUCCEEDED(hr);
        }
    }
    return S_OK;
}

// ---- Saved connection ----

HRESULT CVQWebAuthOAuth2::Save() {
    RegKey key;
    GUID connection = {};
    bool isNew = false;
    HRESULT hr = webauth::OpenOrCreateConnection(guid_, &key.h, &connection, &isNew);
    if (FAILED(hr))
        return hr;
    // AuthType is written as OAuth2 here, and the share class's SaveExtra writes it again later,
    // so a share connection ends up saved with its own type.
    hr = RegValueSetQword(&key.h, L"AuthType", eVQWebAuth_OAuth2);
    if (SUCCEEDED(hr))
        hr = webauth::WriteStringIfSet(&key.h, L"AuthServerUrl", authServerUrl_);
    if (SUCCEEDED(hr))
        hr = webauth::WriteStringIfSet(&key.h, L"AuthRedirectUri", redirectUri_);
    if (SUCCEEDED(hr))
        hr = webauth::WriteStringIfSet(&key.h, L"ServerUrl", serverUrl_);
    if (SUCCEEDED(hr))
        hr = RegValueSetDword(&key.h, L"SaveAccess", saveAccess_ ? 1 : 0);
    bool secret = false;
    if (SUCCEEDED(hr) && saveAccess_) {
        hr = webauth::WriteStringIfSet(&key.h, L"TokenScope", scope_);
        const struct {
            const WCHAR* name;
            CountedString value;
        } tokens[] = {{L"TokenAccess", accessToken_}, {L"TokenRefresh", refreshToken_}};
        for (const auto& token : tokens) {
            if (FAILED(hr))
                break;
            // A missing token deletes its saved value, so an older token is not left behind.
            if (token.value == nullptr) {
                RegKeyDeleteValue(&key.h, token.name);
                continue;
            }
            CountedString protectedToken = nullptr;
            // Tokens are written only in protected form. secret becomes true once a token is
            // present, even when protecting it fails.
            hr = ProtectSecret(token.value, &protectedToken);
            if (SUCCEEDED(hr))
                hr = webauth::WriteCounted(&key.h, token.name, protectedToken);
            CountedStringFree(protectedToken);
            secret = true;
        }
        if (SUCCEEDED(hr))
            hr = RegValueSetQword(&key.h, L"TokenExpiresIn", expiry_);
    }
    if (SUCCEEDED(hr))
        hr = webauth::WriteStringIfSet(&key.h, L"Login", login_);
    if (SUCCEEDED(hr))
        hr = SaveExtra(&key.h);
    // FinishSave gets the first failure (or success), the secret flag and the connection id, and
    // may update guid_.
    return webauth::FinishSave(&key.h, hr, secret, connection, &guid_);
}

HRESULT CVQWebAuthOAuth2::Load(const GUID& connection) {
    if (valid_)
        return E_ALREADY_INITIALIZED;
    RegKey key;
    HRESULT hr = webauth::OpenSavedConnection(connection, &key.h);
    if (FAILED(hr))
        return hr;
    // Missing values are not errors: these reads leave the fields as they were.
    webauth::ReadStringInto(&key.h, L"AuthServerUrl", &authServerUrl_);
    webauth::ReadStringInto(&key.h, L"ServerUrl", &serverUrl_);
    // A connection saved without "SaveAccess" is treated as 1.
    uint32_t save = 1;
    webauth::ReadDword(&key.h, L"SaveAccess", &save);
    saveAccess_ = save != 0;
    if (saveAccess_) {
        WCHAR* text = nullptr;
        // With save access the redirect URI is required, and a failure stops Load before guid_ is
        // set.
        hr = webauth::ReadString(&key.h, L"AuthRedirectUri", &text);
        if (FAILED(hr))
            return hr;
        free(redirectUri_);
        redirectUri_ = text;
        CountedString* tokens[] = {&accessToken_, &refreshToken_};
        const WCHAR* names[] = {L"TokenAccess", L"TokenRefresh"};
        for (int i = 0; i < 2; ++i) {
            CountedString stored = nullptr, clear = nullptr;
            // A token replaces the current one only when it is both read and unprotected;
            // otherwise the value from before Load stays.
            if (SUCCEEDED(webauth::ReadCounted(&key.h, names[i], &stored)) &&
                SUCCEEDED(UnprotectSecret(stored, &clear))) {
                WipeCountedString(*tokens[i]);
                *tokens[i] = clear;
            }
            CountedStringFree(stored);
        }
        webauth::ReadStringInto(&key.h, L"TokenScope", &scope_);
        webauth::ReadQword(&key.h, L"TokenExpiresIn", &expiry_);
    }
    webauth::ReadStringInto(&key.h, L"Login", &login_);
    // guid_ and validity are set only after the extra values load, so a failing LoadExtra leaves
    // the object unbound to the connection.
    hr = LoadExtra(&key.h);
    if (FAILED(hr))
        return hr;
    guid_ = connection;
    UpdateValid();
    return S_OK;
}

// ---- The share authenticator ----

class CVQWebAuthMSShare : public CVQWebAuthOAuth2, public virtual iVQWebAuthMSShare {
public:
    // The interface map adds iVQWebAuthMSShare to the two interfaces of the base.
    VQ_COM_ROOT_IUNKNOWN(CVQWebAuthOAuth2)
    VQ_INTERFACE_MAP_BEGIN(iVQWebAuthOAuth2)
    VQ_INTERFACE_ENTRY(iVQWebAuth)
    VQ_INTERFACE_ENTRY(iVQWebAuthOAuth2)
    VQ_INTERFACE_ENTRY(iVQWebAuthMSShare)
    VQ_INTERFACE_MAP_END()

    ~CVQWebAuthMSShare() override { free(invitationLink_); }

    HRESULT SetShareSignInCallback(ShareSignInCallback signIn) override {
        shareSignIn_ = signIn;
        return S_OK;
    }
    // The link is passed first to the share sign-in and saved as "InvitationLink".
    HRESULT SetInvitationLink(const WCHAR* invitationLink) override {
        return ReplaceText(&invitationLink_, invitationLink);
    }

protected:
    // Changes GetType, makes BuildPrompt ignore promptText_, and makes SignIn return
    // E_HTTP_401_UNAUTHORIZED for an empty answer.
    int32_t SavedType() const override { return eVQWebAuth_MSShare; }

    // Unlike the base step, this one does not ask IsSignInAskAllowed; a share callback set on the
    // object wins over the share hooks.
    HRESULT RunSignInStep(const WCHAR* authorizeUrl, WCHAR** answer) override {
        HeapText prompt, agent;
        const HRESULT hr = SignInTexts(&prompt, &agent);
        if (FAILED(hr))
            return hr;
        if (shareSignIn_ != nullptr)
            return shareSignIn_(invitationLink_, authorizeUrl, prompt.get(), state_, agent.get(),
                                authorised_, answer, 0);
        return RunShareSignInHooks(invitationLink_, authorizeUrl, prompt.get(), state_, agent.get(),
                                   authorised_, answer);
    }

    // Runs after the base wrote AuthType as OAuth2 and replaces that value with the share type.
    HRESULT SaveExtra(RegKeyHandle* key) override {
        HRESULT hr = webauth::WriteStringIfSet(key, L"InvitationLink", invitationLink_);
        if (SUCCEEDED(hr))
            hr = RegValueSetQword(key, L"AuthType", eVQWebAuth_MSShare);
        return hr;
    }
    // A missing link is not an error, so this always gives S_OK.
    HRESULT LoadExtra(RegKeyHandle* key) override {
        webauth::ReadStringInto(key, L"InvitationLink", &invitationLink_);
        return S_OK;
    }

private:
    WCHAR* invitationLink_ = nullptr;
    ShareSignInCallback shareSignIn_ = nullptr;
};

// ---- Creators ----

HRESULT CreateWebAuthOAuth2(iVQWebAuthOAuth2** out) {
    // The template creates the object and answers for IID_iVQWebAuthOAuth2 into out.
    return CVQInternalComRootTpl<CVQWebAuthOAuth2>::CreateInstance(IID_iVQWebAuthOAuth2,
                                                                   reinterpret_cast<void**>(out));
}

HRESULT CreateWebAuthMSShare(iVQWebAuthOAuth2** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    // The share object is built directly, and the single AddRef is the reference handed to the
    // caller.
    CVQWebAuthMSShare* object = new (std::nothrow) CVQWebAuthMSShare();
    if (object == nullptr)
        return E_OUTOFMEMORY;
    object->AddRef();
    *out = static_cast<iVQWebAuthOAuth2*>(object);
    return S_OK;
}

// SHA-256 gives 32 bytes; (32 + 2) / 3 * 4 + 1 = 45 bytes of room. The 44-character Base64url text
// ends in one "=" when padded, and that is cut, leaving 43 characters.
HRESULT ComputePkceChallenge(const char* verifier, char** challenge) {
    if (verifier == nullptr || challenge == nullptr)
        return E_INVALIDARG;
    BYTE* digest = nullptr;
    uint32_t size = 0;
    HRESULT hr = HashBufferByType(kHashSha256, reinterpret_cast<const BYTE*>(verifier),
                                  static_cast<uint32_t>(strlen(verifier)), &digest, &size);
    if (FAILED(hr))
        return hr;
    char* text = static_cast<char*>(malloc((size + 2) / 3 * 4 + 1));
    if (text == nullptr) {
        free(digest);
        return E_OUTOFMEMORY;
    }
    size_t length = Base64UrlEncode(digest, size, text);
    free(digest);
    // Trailing "=" characters are removed whether or not the encoder wrote any, so the challenge
    // never carries padding.
    while (length > 0 && text[length - 1] == '=')
        --length;
    text[length] = 0;
    *challenge = text;
    return S_OK;
}
