// SharePoint site resolution: turns the URL of a folder in a SharePoint
// document library ("https://<tenant>.<service domain>/sites/<site>/<library>
// [/<folder path>]") into a signed-in cloud drive client and the address of
// the folder item, and remembers per user what it found, so that a location
// found once is reached again without a search and a tenant signed in once
// lends its web connection to further locations of that tenant.
//
// Per-user store, under the product key of the current user's hive:
//   "WebMetadataStorage\{GUID}"   one key per stored location, values "BaseUrl"
//                                 (the URL as given), "Tenant", "Location" (the
//                                 folder's address "https://<tenant>.<domain>/
//                                 _api/v2.0/drives/<drive>/items/<item>") and
//                                 "GuidWebAuth" (the web connection, net/webauth.h)
//   "WebMetadataStorage\AuthTimer" one 8-byte binary value per tenant: the file
//                                 time at which a sign-in to the tenant started
//                                 and has not yet succeeded
//
// Sign-in throttle: while a tenant's sign-in started less than the throttle
// period ago and has not succeeded, a new one is refused with E_CANCEL
// (0x800704C7) without any request. The period is 300 seconds unless the
// machine policy's "Technicals" reserved item holds "SharePointSignInDelay"
// (seconds, 0: no wait); it is read once per process. Times come from the
// web authenticators' clock (WebAuthNowMs, net/webauth.h), which tests move.
//
// The HTTP transport and the interactive sign-in are the host's
// (net/httprequest.h); without them the steps that reach the network fail with
// E_NOTIMPL and E_NOT_INITIALIZED. No lock of its own: the store serialises
// itself.
#pragma once

#include <cstdint>

#include "cloud/clouddrive.h"
#include "net/httprequest.h"
#include "net/webauth.h"
#include "runtime/types.h"

// The service's host names and the application's client id. Every text is
// copied; a null text (or null names) puts the built-in value back.
struct SharePointServiceNames {
    const WCHAR* serviceDomain;        // tenant hosts are "<tenant>.<serviceDomain>"
    const WCHAR* identityHost;         // host of the identity platform
    const WCHAR* identityTenantDomain; // the authority names "<tenant>.<identityTenantDomain>"
    const WCHAR* clientId;             // the registered client id, a 36-character GUID text
};
HRESULT SetSharePointServiceNames(const SharePointServiceNames* names);
// A copy of the service domain in use (a heap text the caller frees).
HRESULT GetSharePointServiceDomain(WCHAR** domain);

// The cloud file of a signed-in client for the location's site, the request
// object and authenticator it uses, and the folder's location address (a heap
// text the caller frees). authenticator may be null; the other outs are
// required (E_INVALIDARG). E_CANCEL while the tenant's sign-in is throttled;
// otherwise the status of the failing step, and nothing is stored.
HRESULT ResolveSharePointDrive(const WCHAR* locationUrl, iVQCloudFile** cloudFile,
                               iVQHttpRequest** request, iVQWebAuth** authenticator,
                               WCHAR** locationAddress);

// The parts of a location URL, percent-decoded: the tenant name, the site
// name, the library address ("https://<tenant>.<domain>/sites/<site>/<library>")
// and the folder path (empty, or starting with '/'). Each out may be null.
// E_INVALID_DATA when the URL is not "https", its host is not of the service
// domain, or it lacks "sites", the site or the library; E_BAD_PATHNAME
// (0x800700A1) when it has no path.
HRESULT SplitSharePointUrl(const WCHAR* locationUrl, WCHAR** tenant, WCHAR** site,
                           WCHAR** libraryAddress, WCHAR** folderPath);

// Records a location: the key whose "BaseUrl" equals the URL exactly is
// rewritten, else a new key is made. E_INVALIDARG for a null argument.
HRESULT StoreSharePointLocation(const WCHAR* locationUrl, iVQWebAuth* authenticator,
                                const WCHAR* tenant, const WCHAR* locationAddress);

// The supplier of the user-agent text (flags are 0; the text is a heap copy
// the caller frees). Null, the state at start, uses the default user agent.
typedef HRESULT (*SharePointUserAgentProvider)(uint32_t flags, WCHAR** text);
void SetSharePointUserAgentProvider(SharePointUserAgentProvider provider);
