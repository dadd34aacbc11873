// Web authentication: the common interface of the web authenticators (OAuth2,
// share, NTLM, external token) and the settings of web connections.
//
// A web connection is one configured authenticator named by a GUID. Its
// values live in the current user's registry-style store, under the product
// key, in "WebAuth\{GUID}" (38 characters, upper-case hex), written and read
// by the authenticator itself; "WebAuth\StopAskSession" holds one 64-bit value
// per authority URL: the boot time (milliseconds since 1970) of the session
// in which the user asked not to be asked to sign in again.
//
// Values of a connection key: "AuthType" (64-bit: 1 NTLM, 2 OAuth2, 4 share,
// 8 external token), "AuthServerUrl", "AuthRedirectUri", "ServerUrl",
// "SaveAccess" (32-bit, missing counts as 1), "TokenScope", "TokenAccess" and
// "TokenRefresh" (protected secrets, net/credentials.h), "TokenExpiresIn"
// (64-bit, ms since 1970, 0 unknown), "Login", "Domain", "UseSSL" and
// "ServerPort" (32-bit), "TokenHeaderName", "InvitationLink".
//
// Secrets reach the store only in protected form, and the user's hive file is
// narrowed to mode 0600 whenever an authenticator writes one.
//
// Also here: the sign-in ask memory, the single-sign-on policy, the sign-in
// prompt text, a web identity service's error code as a status (facility
// 0x8075), a temporary download path, and the clock the authenticators read.
#pragma once

#include <cstdint>

#include "config/registry.h"
#include "runtime/comroot.h"
#include "runtime/types.h"

struct iVQHttpRequest;
struct iVQJSONItem;
struct PolicyListItem;

// Web-authentication types ("AuthType", GetType).
enum : int32_t {
    eVQWebAuth_Undefined = -1,
    eVQWebAuth_None = 0,
    eVQWebAuth_NTLM = 1,
    eVQWebAuth_OAuth2 = 2,
    eVQWebAuth_MSShare = 4,
    eVQWebAuth_ExternalToken = 8,
    eVQWebAuth_Kerberos = 16,
    eVQWebAuth_SAML = 32,
};

// Single-sign-on kinds of the web-authentication policy.
enum : uint32_t {
    kWebAuthKindNone = 1,
    kWebAuthKindOneDrive = 2,
    kWebAuthKindAzureIdentity = 3,
};

// The operations every web authenticator answers.
struct iVQWebAuth : public virtual IUnknown {
    // Reads the saved connection; E_ALREADY_INITIALIZED for an object that
    // is already valid.
    virtual HRESULT Load(const GUID& connection) = 0;
    virtual HRESULT GetType(uint32_t* type) = 0;
    // Adds the authorization to the request for the URL; 1 when the URL
    // already carries it ("&tempauth=") and the request is left alone.
    virtual HRESULT AuthorizeRequest(iVQHttpRequest* request, const WCHAR* url) = 0;
    // After a failed answer: whether it was an authentication error and
    // whether the request is worth sending again.
    virtual HRESULT HandleTokenError(iVQHttpRequest* request, BOOL* isAuthError, BOOL* retry) = 0;
    // Makes usable credentials available, asking the user when needed.
    virtual HRESULT Authenticate() = 0;
    virtual HRESULT GetConnectionGuid(GUID* connection) = 0;
    // Writes the connection, under a new GUID when it has none yet.
    virtual HRESULT Save() = 0;
    virtual HRESULT GetSaveAccess(BOOL* saveAccess) = 0;
    virtual HRESULT SetSaveAccess(BOOL saveAccess) = 0;
};

// ---- Connections ----

// Opens "WebAuth" and the connection's key, creating both when missing (full
// access); the all-zero GUID opens "WebAuth" itself.
HRESULT OpenWebAuthKey(const GUID& connection, RegKeyHandle* key);
// A new random GUID and its created connection key.
HRESULT CreateWebAuthKey(RegKeyHandle* key, GUID* connection);
// Whether the connection key exists; lookup failures give FALSE and S_OK.
HRESULT WebAuthConnectionExists(const GUID& connection, BOOL* exists);
// The authenticator of a saved connection. E_NOTFOUND for an unknown
// connection or one without "AuthType"; E_NOTIMPL for Kerberos and SAML;
// E_INVALIDARG for -1 and any type not listed; type 0 gives S_OK and null.
HRESULT CreateWebAuthForConnection(const GUID& connection, iVQWebAuth** authenticator);
// The first connection whose "Login" equals login (case ignored) and, when
// type is not 0, whose "AuthType" equals type. E_NOTFOUND when none.
HRESULT FindWebAuthConnectionByLogin(const WCHAR* login, uint32_t type, iVQWebAuth** authenticator);
// One GUID per sub-key of "WebAuth" in key order (a name that is not a GUID
// gives the all-zero GUID), a malloc array the caller frees; none: null, 0.
HRESULT ListWebAuthConnections(GUID** connections, uint32_t* count);
// Deletes the connection key; the all-zero GUID and a missing "WebAuth" are
// success.
HRESULT DeleteWebAuthConnection(const GUID& connection);

// ---- Sign-in ask memory and policy ----

// FALSE while the user has asked not to be asked again for the authority in
// this boot session; a value left from an earlier boot is deleted.
BOOL IsSignInAskAllowed(const WCHAR* authorityUrl);
// Remembers the current boot time under the authority.
HRESULT StopSignInAskForSession(const WCHAR* authorityUrl);

// Whether the web-authentication policy lets the kind sign on silently.
// E_INVALIDARG for kind 1 (none) and a null out.
HRESULT IsWebAuthKindAuthorized(uint32_t kind, BOOL* authorized);

// Where the web-authentication policy list comes from: the settings table has
// no entry for it, so a host that provides one installs a reader. The reader
// hands out the items (freed with FreePolicyList) and says whether the list
// is set at all. Without a reader the list is not set: no kind is authorised.
typedef HRESULT (*WebAuthPolicyListReader)(PolicyListItem** items, uint32_t* count, BOOL* isSet);
void SetWebAuthPolicyListReader(WebAuthPolicyListReader reader);

// ---- Texts and statuses ----

// The sign-in prompt: the general text, then the account line when login and
// account both exist and differ, then the login line when a login exists. A
// heap text the caller frees.
HRESULT BuildSignInPromptText(const WCHAR* login, const WCHAR* account, WCHAR** text);
// The first readable element of the member "error_codes": up to 0xFFFF it
// gives 0x80750000 plus the code, above 0x8075CF0D. E_NOTFOUND when no
// element can be read; a missing member gives the lookup's failure.
HRESULT ExtractServiceErrorCode(iVQJSONItem* item, HRESULT* status);
HRESULT ExtractServiceErrorCodeFromText(const char* text, uint32_t length, HRESULT* status);

// A new empty file of mode 0600 for a download, created exclusively (nobody
// else can have made or replaced it): in the temporary directory, or in the
// directory given, under the temporary file's name pattern. The file stays;
// the caller writes into it and removes it. A heap text the caller frees.
HRESULT CreateTempDownloadPath(const WCHAR* directory, WCHAR** path);

// Trace names of the types and kinds (static texts).
const WCHAR* GetWebAuthTypeName(int32_t type);
const WCHAR* GetWebAuthKindName(uint32_t kind);

// ---- Time ----

// Milliseconds since 1970 now, and the boot time of this session, as the
// authenticators read them (token expiry, the password cache, the ask memory).
uint64_t WebAuthNowMs();
HRESULT WebAuthBootTimeMs(uint64_t* milliseconds);

// Tests replace either clock (null puts the system's back).
struct WebAuthClocksForTesting {
    uint64_t (*nowMs)();
    HRESULT (*bootTimeMs)(uint64_t* milliseconds);
};
void SetWebAuthClocksForTesting(const WebAuthClocksForTesting* clocks);
