// The SharePoint location entry points: the door through which the access-file
// code reaches the cloud storage. They tell whether a location is a SharePoint
// location, turn a SharePoint folder URL into a web metadata storage (found
// with the site resolution, cloud/siteresolution.h, and kept in the
// process-wide cache of storages, one per location URL) and connect it.
//
// The build decides whether SharePoint locations are handled at all (the
// cloud locations switch): without it IsSharePointUrl answers 0 and every
// entry point answers "not a SharePoint location" (S_FALSE, for
// ConnectWebMetadataStorage the status S_FALSE and result 0) without reading
// a setting, touching the cache or sending a request; callers go on with
// local files.
//
// A location URL is used only to choose and reach the site: it never becomes
// a local path (the storage's cache folder is named by a fresh GUID), and the
// entry points create no folder for the locations they read from the policy.
// No lock of their own: the cache of storages serialises itself.
#pragma once

#include <cstdint>

#include "cloud/webmetadatastorage.h"
#include "runtime/types.h"

// 1 when SharePoint locations are handled by this build, the URL begins with
// "https://" (any case) and the service domain (cloud/siteresolution.h)
// occurs, in any case, after those 8 characters; else 0 (null URL too).
BOOL IsSharePointUrl(const WCHAR* url);

// The storage of a location URL with one reference: the cached one, or a new
// one resolved, created, initialised and cached. S_FALSE when the URL is not
// a SharePoint location; E_INVALIDARG for a null URL or out; the failing
// step's status otherwise (nothing is cached then).
HRESULT GetWebMetadataStorage(const WCHAR* locationUrl, iVQWebMetadataStorageBase** storage);

// The access-file interface of the location's storage. Without a URL the
// location is the first SharePoint URL of the policy's list of access-file
// locations. Every '\' of the location becomes '/'. S_FALSE when no
// SharePoint location applies; E_INVALIDARG for a null out.
HRESULT GetWebAccessFiles(const WCHAR* locationUrl, iVQWebMetadataStorageAccessFiles** files);

// The store interface of the location's storage. Without a URL the location
// is the first SharePoint "Location" of the policy's SharePoint folder list
// (entries are property lists; the list missing or the single entry "none"
// gives none). Otherwise as GetWebAccessFiles.
HRESULT GetWebAccessFilesStore(const WCHAR* locationUrl,
                               iVQWebMetadataStorageAccessFilesStore** store);

// Connects the location's storage (Connect with the time-out) and answers its
// connected flag; the status goes to *status (may be null): E_BAD_PATHNAME
// for a null URL, S_FALSE when the URL is not a SharePoint location, the
// failing step's status, or Connect's. The interfaces asked for (either may
// be null) are handed out, one reference each, only when the result is 1.
BOOL ConnectWebMetadataStorage(const WCHAR* locationUrl, uint32_t timeoutMs, HRESULT* status,
                               iVQWebMetadataStorageAccessFiles** files,
                               iVQWebMetadataStorageAccessFilesStore** store);

// Gives the access-file loader (access/afloader.h) these entry points and the
// access-file operations of a location's storage (GetWebAccessFiles): loading
// an access file, its time, its download and its upload. A location that is
// not a SharePoint location answers E_FILE_NOT_FOUND there, as does a file
// the location does not hold. Called once at start-up.
void RegisterSharePointLocations();
