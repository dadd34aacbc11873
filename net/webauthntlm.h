// The NTLM and external-token authenticators, and the NTLM password cache.
//
// The NTLM authenticator keeps a server URL with the user's login, password
// and domain; the NTLM exchange itself is the HTTP client's, which gets the
// authenticator through Open and asks it for the credentials. It asks the
// user through its own credential prompt or the host's (net/httprequest.h).
// The external-token authenticator adds a token the host obtained elsewhere
// to every request, in a header of the host's choice.
//
// The password cache remembers protected NTLM passwords per server and login
// (both compared exactly) for four hours after their last change, on the
// clock of WebAuthNowMs, so that a second authenticator for the same server
// does not ask again. Every operation first drops the entries that are too
// old. No lock: the authenticators and the cache are used from one thread at
// a time.
#pragma once

#include <cstdint>

#include "net/httprequest.h"
#include "net/webauth.h"
#include "runtime/strings.h"

struct iVQWebAuthNTLM : public virtual iVQWebAuth {
    // Copies the non-null texts; the object becomes valid; saveAccess is 1
    // when server or path is null, else 0. E_ALREADY_INITIALIZED for a valid
    // object.
    virtual HRESULT Init(const WCHAR* server, const WCHAR* path, const WCHAR* label,
                         const WCHAR* domain, uint32_t port, BOOL useSsl,
                         CredentialPromptCallback prompt) = 0;
    virtual HRESULT SetCredentialPrompt(CredentialPromptCallback prompt) = 0;
    // Asks the user first when the login or the password is missing or force
    // is set; then copies (heap texts, the password to be wiped); each out may
    // be null.
    virtual HRESULT GetCredentials(BOOL force, WCHAR** login, WCHAR** password) = 0;
    virtual HRESULT SetLogin(const WCHAR* login) = 0;
    // Keeps the password and its protected form, and puts the protected form
    // in the cache under (server, login); null removes both.
    virtual HRESULT SetPassword(const WCHAR* password) = 0;
    virtual HRESULT GetLogin(WCHAR** login) = 0;
    virtual HRESULT GetPassword(WCHAR** password) = 0;
    virtual HRESULT GetServer(WCHAR** server) = 0;
    virtual HRESULT GetPath(WCHAR** path) = 0;
    // JoinUrl of server and path.
    virtual HRESULT GetServerUrlText(WCHAR** url) = 0;
    virtual HRESULT GetDomain(WCHAR** domain) = 0;
    virtual HRESULT GetPort(uint32_t* port) = 0;
    virtual HRESULT GetUseSsl(BOOL* useSsl) = 0;
    // Keeps a protected password (and caches it); unprotects it into the clear
    // password when there is none yet. Null forgets the protected form.
    virtual HRESULT SetProtectedPassword(const WCHAR* protectedPassword) = 0;
    // A copy of the protected password (CountedStringFree); null when
    // saveAccess is 0.
    virtual HRESULT GetProtectedPassword(CountedString* protectedPassword) = 0;
    virtual HRESULT SetLabel(const WCHAR* label) = 0;
    virtual HRESULT GetLabel(WCHAR** label) = 0;
    // Without a login, the prompt is offered the effective user's name.
    virtual HRESULT SetUseCurrentUser(uint32_t useCurrentUser) = 0;
};

struct iVQWebAuthExternalToken : public virtual iVQWebAuth {
    // headerName and token are required (E_INVALIDARG); E_ALREADY_INITIALIZED
    // for a valid object.
    virtual HRESULT Init(const WCHAR* label, const WCHAR* headerName, const WCHAR* token) = 0;
    virtual HRESULT GetLabel(WCHAR** label) = 0;
};

// New objects; E_INVALIDARG for a null out.
HRESULT CreateWebAuthNTLM(iVQWebAuthNTLM** out);
HRESULT CreateWebAuthExternalToken(iVQWebAuthExternalToken** out);

// The password cache. A copy of the protected password (CountedStringFree);
// E_NOTFOUND when there is none.
HRESULT GetCachedPassword(const WCHAR* server, const WCHAR* login, CountedString* password);
// Stores or replaces the entry (the same bytes keep the old time stamp);
// E_NOTFOUND for a null argument.
HRESULT PutCachedPassword(const WCHAR* server, const WCHAR* login, const WCHAR* password);
HRESULT RemoveCachedPassword(const WCHAR* server, const WCHAR* login);
// Empties the cache (the process's end, and tests).
void ClearCachedPasswords();
