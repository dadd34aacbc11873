// The HTTP request interface and the hooks through which the host supplies
// HTTP transport and the interactive sign-in. The system contains no HTTP
// client and registers no factory: until the host calls
// SetHttpRequestFactory, CreateHttpRequest fails with E_NOTIMPL
// (0x80004001), and without sign-in hooks a sign-in fails with
// E_NOT_INITIALIZED (0x807A0002).
//
// One interface serves both of its callers, the web authenticators and the
// cloud client. Where they name the same operation differently, the name
// here is the left one:
//   AttachAuthenticator = SetAuthenticator      Download = GetToFile
//   GetResponseHeaders  = GetHeaders            GetResponseBody = GetBody
//   SetTransferWindow   = SetTransferParameters
// Connect, PrepareRequest, SetProgressSink and SetTimeout are called only by
// the cloud client; Initialize, SetMode and the keep set of Post only by the
// authenticators.
//
// A send operation (Post, Put, Get, Download, Probe, Delete, Patch) returns
// the status of the transfer, not of the HTTP answer, which GetStatus reads:
// a request that timed out gives 0x80770408 (HttpStatusToHResult(408)), a
// network failure E_VQ_UNKNOWN_NETWORK_ERROR (0x807A0088).
#pragma once

#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/types.h"

struct iVQWebAuth; // the web authenticators' common interface

inline constexpr IID IID_iVQHttpRequest = {
    0x00000103, 0x8804, 0x0CA8, {0x88, 0x68, 0x36, 0xF5, 0x9D, 0xEF, 0xD1, 0x4D}};

// One response header; GetResponseHeaders hands out an array of pointers to
// such records, each text, record and the array malloc blocks.
struct HttpHeaderRecord {
    WCHAR* name;
    WCHAR* value;
};
// Frees what GetResponseHeaders handed out (null is allowed).
void FreeHttpHeaders(HttpHeaderRecord** headers, uint32_t count);

struct iVQHttpRequest : public virtual IUnknown {
    // Prepares the request for a site: the authenticator (may be null) and
    // the user-agent text; the two numbers are 0.
    virtual HRESULT Open(iVQWebAuth* authenticator, uint32_t reserved1, uint32_t reserved2,
                         const WCHAR* userAgent) = 0;
    // Used instead of Open, once on a fresh request.
    virtual HRESULT AttachAuthenticator(iVQWebAuth* authenticator) = 0;
    // Once after Open.
    virtual HRESULT Initialize() = 0;
    // POST. `value` is 1 from a token refresh, else 0. A keep set form-encodes
    // the body: every byte other than an ASCII letter, a digit or a byte of
    // the set is percent-escaped (PercentEncodeBytes).
    virtual HRESULT Post(const WCHAR* url, const BYTE* body, uint32_t length, uint32_t value,
                         const char* keepSet) = 0;
    // Connects to the site prepared by Open; a new authenticator signs in here.
    virtual HRESULT Connect() = 0;
    // Called first for every request of the cloud client; progress may be null.
    virtual HRESULT PrepareRequest(IUnknown* progress, const WCHAR* url) = 0;
    virtual HRESULT Put(const WCHAR* url, const BYTE* body, uint32_t length, uint32_t reserved1,
                        uint32_t reserved2) = 0;
    // The receiver of transfer progress, after the authenticator was applied.
    virtual HRESULT SetProgressSink(IUnknown* progress) = 0;
    // GET; the body is a malloc block the caller frees. Both outs may be null.
    virtual HRESULT Get(const WCHAR* url, BYTE** body, uint32_t* length) = 0;
    // GET with the answer's body stored in the local file.
    virtual HRESULT Download(const WCHAR* url, const WCHAR* localPath) = 0;
    // Contacts the URL: 0x80770408 for a time-out, 0x807A0088 for a network
    // failure; anything else counts as reachable.
    virtual HRESULT Probe(const WCHAR* url) = 0;
    virtual HRESULT Delete(const WCHAR* url) = 0;
    virtual HRESULT Patch(const WCHAR* url, const BYTE* body, uint32_t length) = 0;
    // The time-out of the requests that follow.
    virtual HRESULT SetTimeout(uint32_t milliseconds) = 0;
    // The last answer's HTTP status; second (may be null) receives 0.
    virtual HRESULT GetStatus(uint32_t* status, uint32_t* second) = 0;
    virtual HRESULT GetResponseHeaders(HttpHeaderRecord*** headers, uint32_t* count) = 0;
    // The last answer's body as a malloc block the caller frees.
    virtual HRESULT GetResponseBody(BYTE** body, uint32_t* length) = 0;
    // A request header kept for every later request of the object until set again.
    virtual HRESULT SetHeader(const WCHAR* name, const WCHAR* value) = 0;
    // Two values handed on before a content download, passed through unchanged.
    virtual HRESULT SetTransferWindow(uint32_t value1, uint32_t value2) = 0;
    // Called with 0 before Probe.
    virtual HRESULT SetMode(uint32_t mode) = 0;
    // Called with 1 first by the token requests, with 0 by the cloud client
    // before Probe.
    virtual HRESULT SetOption(uint32_t option) = 0;
};

// Makes a new request object, handing out its only reference.
typedef HRESULT (*HttpRequestFactory)(iVQHttpRequest** request);

// Installs the process-wide factory (null installs NotImplementedHttpFactory).
void SetHttpRequestFactory(HttpRequestFactory factory);
HttpRequestFactory GetHttpRequestFactory();
// Installs NotImplementedHttpFactory, the state at start.
void ResetHttpRequestFactory();
// Sets *request to null and returns E_NOTIMPL.
HRESULT NotImplementedHttpFactory(iVQHttpRequest** request);

// A new request from the installed factory: E_INVALIDARG for a null out,
// E_NOTIMPL while no factory is installed, else the factory's status (a
// positive one becomes S_OK). On failure *request is null.
HRESULT CreateHttpRequest(iVQHttpRequest** request);

// The interactive OAuth2 sign-in: shows the authorize URL, checks the state
// of the redirect and hands out the code (a heap wide string the caller
// frees). `reserved` is 0; *value is not read by callers.
typedef HRESULT (*SignInCallback)(const WCHAR* authorizeUrl, const WCHAR* promptText,
                                  const WCHAR* expectedState, const WCHAR* userAgent,
                                  uint32_t reserved, uint32_t hintValue, BOOL authorised,
                                  WCHAR** code, uint32_t* value);
// The same for a share invitation; `reserved` is 0.
typedef HRESULT (*ShareSignInCallback)(const WCHAR* invitationLink, const WCHAR* authorizeUrl,
                                       const WCHAR* promptText, const WCHAR* expectedState,
                                       const WCHAR* userAgent, BOOL authorised, WCHAR** code,
                                       uint32_t reserved);
// Asks for NTLM credentials; each text is in/out (a heap wide string that the
// callback may replace); `reserved` is null; the last three arguments each
// carry the use-current-user flag.
typedef HRESULT (*CredentialPromptCallback)(WCHAR** login, WCHAR** password, WCHAR** url,
                                            WCHAR** domain, uint32_t* port, BOOL* useSsl,
                                            BOOL* saveAccess, void* reserved, BOOL useCurrentUser1,
                                            BOOL useCurrentUser2, BOOL useCurrentUser3);

struct SignInCallbacks {
    SignInCallback signIn;
    SignInCallback signInFallback;
    ShareSignInCallback shareSignIn;
    ShareSignInCallback shareSignInFallback;
    CredentialPromptCallback credentialPrompt;
};

// Stores each non-null argument; a null one leaves its hook as it was.
void SetSignInCallbacks(SignInCallback signIn, SignInCallback signInFallback,
                        ShareSignInCallback shareSignIn, ShareSignInCallback shareSignInFallback,
                        CredentialPromptCallback credentialPrompt);
void GetSignInCallbacks(SignInCallbacks* callbacks);
// Clears all five hooks, the state at start.
void ResetSignInCallbacks();

// The hook order of a sign-in whose authenticator has no callback of its own:
// the signIn hook, then its fallback when the hook answers 0x80070032 (without
// a fallback that status stands); E_NOT_INITIALIZED when no hook is installed.
HRESULT RunSignInHooks(const WCHAR* authorizeUrl, const WCHAR* promptText,
                       const WCHAR* expectedState, const WCHAR* userAgent, uint32_t hintValue,
                       BOOL authorised, WCHAR** code);
HRESULT RunShareSignInHooks(const WCHAR* invitationLink, const WCHAR* authorizeUrl,
                            const WCHAR* promptText, const WCHAR* expectedState,
                            const WCHAR* userAgent, BOOL authorised, WCHAR** code);
