// Finding and loading access files by name: the personal access folder, the
// policy's location list, the cache folders, sources handed in by the caller
// and the plain name, searched in an order chosen per call; copies kept in the
// cache folders; locations that do not answer skipped for 15 seconds; a search
// that had to fall back to the cache repeated later by the delayed loader
// against the real locations.
#pragma once

#include <cstdint>

#include "access/accessfile.h"
#include "runtime/strings.h"
#include "runtime/types.h"
#include "storage/stginterfaces.h"

// Loader flags.
constexpr uint32_t kAfLoadNoCache = 0x10000;       // no cache folders at all
constexpr uint32_t kAfLoadNoExpand = 0x20000;      // no $VAR$ expansion of built paths
constexpr uint32_t kAfLoadQuiet = 0x40000;         // no failure report
constexpr uint32_t kAfLoadUntimed = 0x80000;       // plain probes and reads, direct sync
constexpr uint32_t kAfLoadUntimedLocal = 0x100000; // as kAfLoadUntimed (no remote drives here)
constexpr uint32_t kAfLoadNoCacheCopy = 0x200000;  // found files are not copied to the cache
constexpr uint32_t kAfLoadPathOnly = 0x400000;     // a name with '/' is only a path
constexpr uint32_t kAfLoadSourcesOnly = 0x800000;  // only the caller's sources
constexpr uint32_t kAfLoadCacheFirst = 0x1000000;  // the cache before the location list
constexpr uint32_t kAfLoadNeverDelay = 0x2000000;  // never hand the search to the delayed loader
constexpr uint32_t kAfLoadNoProbe = 0x4000000;     // no probing before choosing the order

// Source types.
constexpr uint32_t kAfSourceNone = 0;
constexpr uint32_t kAfSourceFolder = 1;         // data: folder path (wide text)
constexpr uint32_t kAfSourceStorage = 4;        // data: IStorage*, streams named as the files
constexpr uint32_t kAfSourceArray = 16;         // data: AccessFileSource[], ended by type 0
constexpr uint32_t kAfSourceCache = 32;         // data: IStorage* holding the access-file cache
constexpr uint32_t kAfSourceCacheFunction = 64; // data: AccessFileStorageFunction
constexpr uint32_t kAfSourceText = 128;         // data: counted string, never searched

// Source flag: what this source gives is not copied into the cache folders.
constexpr uint32_t kAfSourceNoCacheCopy = 0x200000;

using AccessFileStorageFunction = IStorage* (*)(void* context);
using AccessFileStorageRelease = void (*)(void* context, IStorage* storage);

struct AccessFileSource {
    uint32_t type;
    const void* data;
    uint32_t flags;
    void* context;
    AccessFileStorageRelease release; // type 64: called with (context, storage)
};

// Copies the data of a source of the given type for a caller that keeps it
// beyond the call: texts (types 1 and 128) as counted strings, a cache
// storage (32) with a reference added, an array (16) element by element up to
// its type 0 end (the other fields as they are); types 0, 4 and 64 are kept as
// they are. Another type is a misuse: E_INVALIDARG. Release the copy with
// FreeAccessFileSource (same type).
HRESULT CopyAccessFileSource(uint32_t type, const void* data, const void** copy);
// Frees what CopyAccessFileSource made. Another type is a misuse: E_INVALIDARG.
HRESULT FreeAccessFileSource(uint32_t type, const void* data);

// Finds and loads an access file by name or path. With an expected id only a
// file with that id counts. file and foundPath (wide counted string; null for
// sources without a path) are optional. E_FILE_NOT_FOUND when no place gives
// the file. sourceType is kAfSourceArray for an array of sources, else the
// type of the single source given as data.
HRESULT LoadAccessFileFromLocation(const WCHAR* name, const GUID* expectedId, uint32_t flags,
                                   void* token, const void* sources, iAccessFile** file,
                                   CountedString* foundPath, uint32_t sourceType);

// Only the cache folders (a name with '\' or ':' is reduced to its file name).
HRESULT FindAccessFileInCache(const WCHAR* name, const GUID* expectedId, void* token,
                              iAccessFile** file, CountedString* path);
// The path of the first existing file: the name itself when it holds '/',
// then the personal folder, each location, each cache folder.
HRESULT FindAccessFilePath(const WCHAR* name, void* token, BOOL expand, CountedString* path);
// Copies a file into every usable cache folder. E_INVALIDARG for a name
// without '/', E_FILE_NOT_FOUND for a missing file.
HRESULT CopyAccessFileToPolicyFolders(const WCHAR* path);
// Saves the object, read-only, into every usable cache folder; S_FALSE when
// there is none.
HRESULT SaveAccessFileToCacheFolders(iAccessFile* file, const WCHAR* name);
// Copies folder/name into every other usable cache folder.
HRESULT SpreadAccessFileToCacheFolders(const WCHAR* folder, const WCHAR* name);
// Whether a location may be used now: not within 15 s of a recorded failure
// (users hive, key "LastAccessFileLoadFailure", one 8-byte file time per
// location), and answering a stat (timed, in a worker) or being a folder.
// A location that does not answer is recorded unless noRecord.
BOOL ProbeAccessFileLocation(const WCHAR* location, BOOL timed, uint32_t timeoutMs, void* token,
                             BOOL noRecord);
// The policy lists of locations (each local folder created like its parent;
// URL entries are left as they are) and of cache folders; heap texts in a
// heap array.
HRESULT ReadAccessFileLocationList(WCHAR*** list, uint32_t* count, void* token);
HRESULT ReadAccessFileCopyFolderList(WCHAR*** list, uint32_t* count, void* token);
// E_NOTFOUND when the SharePoint folder list is not defined by policy or is
// the one item "none" (any case); S_OK otherwise.
HRESULT IsSharePointFolderListNone();
// Files are read whole (and found ignoring case) unless the flags ask for
// plain reads.
BOOL IsWholeFileRead(uint32_t flags, const WCHAR* folder);
// Equal ignoring case and one trailing '/' on each; a length of 0 is the whole text.
BOOL PathEqualsNoCase(const WCHAR* a, const WCHAR* b, uint32_t lengthA, uint32_t lengthB);
// FindAccessFilePath over the cache folders only (those that are the user's
// own), after reducing a name with '\' or ':' to its file name.
HRESULT FindAccessFileInCacheFolders(const WCHAR* name, void* token, BOOL expand,
                                     CountedString* path);
// ---- The loader's ways up, filled at start-up (startup/startup.h) ----
//
// The access library sits below the personal access and the cloud storage;
// it reaches them only through these two tables, which those libraries fill
// when the start-up registers them. An empty table (or entry) is never
// called: without the personal access's entries the personal access file is
// not refreshed after a hit and is searched like any other file, without the
// cloud's entries no location is a SharePoint location. A location written as
// a URL ("scheme://...") is never taken for a local folder: it is not
// created, probed or read on disk, and unless the cloud's entries claim it,
// it does not answer.

// The personal access file: its name, and its copy kept in step with the one
// in the shared folder.
struct PersonalAccessSyncHooks {
    // Whether the file name is the personal access file's and its copies are
    // kept in step (explicitly or implicitly).
    BOOL (*IsPersonalAccessFileToSync)(const WCHAR* fileName);
    // The forced sync check: S_OK and *kind = the location kind of the copy
    // that was replaced (kAfLocationPersonal: copied from the shared folder
    // into the personal folder; kAfLocationList: the other way), S_FALSE when
    // nothing was copied, or the failure. Must not wait for the user.
    HRESULT (*CheckPersonalAccessSync)(const WCHAR* fileName, uint32_t* kind);
    // The personal access file's name (the one stored when there is one), a
    // counted string the caller frees, or the failure when none is known.
    // A search that puts the cache first (kAfLoadCacheFirst or
    // LoadAfFromLocalFirst) makes an exception of that file: it is searched
    // in the locations first, as without the option.
    HRESULT (*GetPersonalAccessFileName)(CountedString* name);
};
void RegisterPersonalAccessSyncHooks(const PersonalAccessSyncHooks* hooks); // null empties
const PersonalAccessSyncHooks* GetPersonalAccessSyncHooks();                // null when none

// SharePoint locations: the cloud storage's location entry points and the
// access-file operations of a location's web metadata storage.
struct AccessFileCloudHooks {
    BOOL (*IsSharePointUrl)(const WCHAR* url);
    // Connects the location's storage (a time-out of 0: no limit of its
    // own); the connected flag, the status through *status.
    BOOL (*ConnectWebMetadataStorage)(const WCHAR* url, uint32_t timeoutMs, HRESULT* status);
    // Through the location's access-file interface (GetWebAccessFiles):
    // the named file loaded into a new access file of that location kind;
    HRESULT(*LoadWebAccessFile)
    (const WCHAR* url, const WCHAR* name, uint32_t timeoutMs, uint32_t kind, iAccessFile** file);
    // its modification time (file time), E_FILE_NOT_FOUND when the location
    // does not hold it;
    HRESULT (*GetWebAccessFileTime)(const WCHAR* url, const WCHAR* name, uint64_t* fileTime);
    // written at a local path with the item's times;
    HRESULT (*DownloadWebAccessFile)(const WCHAR* url, const WCHAR* name, const WCHAR* localPath);
    // a local file uploaded under the name, replacing what the location held.
    HRESULT (*UploadWebAccessFile)(const WCHAR* url, const WCHAR* name, const WCHAR* localPath);
};
void RegisterAccessFileCloudHooks(const AccessFileCloudHooks* hooks); // null empties
const AccessFileCloudHooks* GetAccessFileCloudHooks();                // null when none

// Whether a location is written as a URL: a scheme of letters, digits, '+',
// '-' or '.' starting with a letter, then "://".
BOOL IsUrlLocation(const WCHAR* location);
// Whether the cloud's entries take the location for a SharePoint location
// (FALSE without them).
BOOL IsSharePointLocation(const WCHAR* location);
// The entries of the cloud table, each E_NOTIMPL while it is empty and
// E_FILE_NOT_FOUND for a location that is not a SharePoint location. A
// connection or load given a time-out runs as a job that the caller waits
// for at most that long (E_TIMEOUT after it; the job ends on its own), so a
// site that does not answer costs no more; 0 waits as long as the site takes.
BOOL ConnectSharePointLocation(const WCHAR* location, uint32_t timeoutMs, HRESULT* status);
HRESULT LoadSharePointAccessFile(const WCHAR* location, const WCHAR* name, uint32_t timeoutMs,
                                 uint32_t kind, iAccessFile** file);
HRESULT GetSharePointAccessFileTime(const WCHAR* location, const WCHAR* name, uint64_t* fileTime);
HRESULT DownloadSharePointAccessFile(const WCHAR* location, const WCHAR* name,
                                     const WCHAR* localPath);
HRESULT UploadSharePointAccessFile(const WCHAR* location, const WCHAR* name,
                                   const WCHAR* localPath);

// The location time-out of the search (the machine's "Special10" seconds,
// else 7000 ms), read once per process.
uint32_t GetAccessFileLocationTimeoutMs();

// Hands the access-file search to the certificate-file loader (alternate
// search: the cache folders; otherwise the whole search, with a relative name
// taken from the base folder when one is given). Call once at start-up.
void RegisterAccessFileSearch();
