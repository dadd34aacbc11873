// The OAuth2 authenticator: obtains and keeps access tokens with the
// authorization-code flow, PKCE (S256) and refresh tokens, and adds them to
// HTTP requests as the "Authorization" header. The interactive step (showing
// the authorize page and catching the redirect) is the host's sign-in
// callback (net/httprequest.h). The share authenticator is the same for a
// document opened through a sharing link: it carries the invitation link,
// calls the share callbacks and saves as type 4.
//
// Every value put into the authorize URL or a token request body is
// percent-encoded first, so that a login hint or scope holding '&', '=', '#'
// or a blank reaches the server whole. The state sent with the authorize URL
// is checked by the authenticator itself when the callback hands back the
// redirect it caught ("...?code=..&state=.."): a state that differs (compared
// in constant time) or is missing is refused with E_DENIED. A callback that
// hands back a bare code has checked the state itself.
//
// Tokens expire on WebAuthNowMs (net/webauth.h). Secrets (client id and
// secret, tokens, PKCE verifier, state) are wiped before they are freed. No
// lock: an authenticator is used by one thread at a time.
#pragma once

#include <cstdint>

#include "net/httprequest.h"
#include "net/webauth.h"
#include "runtime/strings.h"

// Flags of SetFlags.
enum : uint32_t {
    kOAuth2FlagLanguageHint = 1,  // "&lc=" with the language id
    kOAuth2FlagResponseQuery = 2, // "&response_mode=query"
    kOAuth2FlagSendScope = 4,     // the scope in the authorize URL and the token requests
    kOAuth2FlagOffline = 8,       // "&token_access_type=offline"
};

// The scope of the token requests when none was given.
inline constexpr WCHAR kOAuth2DefaultScope[] =
    L"Files.ReadWrite.All offline_access User.ReadBasic.All Mail.Send";

struct iVQWebAuthOAuth2 : public virtual iVQWebAuth {
    // Copies every non-null argument; authServerUrl and clientId are required
    // (E_INVALIDARG); E_ALREADY_INITIALIZED for a valid object. accessToken
    // is the whole header value ("Bearer <token>").
    virtual HRESULT Init(const WCHAR* authServerUrl, const WCHAR* redirectUri,
                         const WCHAR* clientId, const WCHAR* clientSecret, const WCHAR* userAgent,
                         const WCHAR* accessToken, uint64_t expiry, const WCHAR* refreshToken,
                         const WCHAR* scope, const WCHAR* serverUrl, BOOL authorised,
                         SignInCallback signIn) = 0;
    virtual HRESULT SetSignInCallback(SignInCallback signIn) = 0;
    // Init for a loaded connection: clientId is required.
    virtual HRESULT InitClient(const WCHAR* clientId, const WCHAR* clientSecret,
                               const WCHAR* userAgent, BOOL authorised) = 0;
    // Each non-null login and account replaces the old; scopeOverride and
    // promptText are always replaced (null clears).
    virtual HRESULT SetSignInHints(const WCHAR* login, const WCHAR* account,
                                   const WCHAR* scopeOverride, const WCHAR* promptText,
                                   uint32_t hintValue) = 0;
    virtual HRESULT SetFlags(uint32_t flags) = 0;
    // A usable access token: refreshed or signed in for when needed.
    virtual HRESULT EnsureToken() = 0;
    // Copies (counted strings, free with WipeCountedString); each out may be null.
    virtual HRESULT GetTokens(CountedString* accessToken, uint64_t* expiry,
                              CountedString* refreshToken) = 0;
    // Copies; null when unset.
    virtual HRESULT GetServerUrl(WCHAR** serverUrl) = 0;
    virtual HRESULT GetUserAgent(WCHAR** userAgent) = 0;
};

struct iVQWebAuthMSShare : public virtual IUnknown {
    virtual HRESULT SetShareSignInCallback(ShareSignInCallback signIn) = 0;
    virtual HRESULT SetInvitationLink(const WCHAR* invitationLink) = 0;
};

// New objects, handed out through iVQWebAuthOAuth2; E_INVALIDARG for a null out.
HRESULT CreateWebAuthOAuth2(iVQWebAuthOAuth2** out);
HRESULT CreateWebAuthMSShare(iVQWebAuthOAuth2** out);

// The S256 challenge of a PKCE verifier: the Base64url text of its SHA-256
// digest without padding (43 characters). A malloc text the caller frees.
HRESULT ComputePkceChallenge(const char* verifier, char** challenge);
