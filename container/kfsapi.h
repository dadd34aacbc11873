// The container handle API: flat functions over open containers, used by the
// container manager, the container-backed certificate store and tests.
//
// A handle is a heap cell holding one reference to an open container;
// kInvalidContainerHandle (all bits set) gives E_HANDLE everywhere except the
// three functions that return a plain value. Items are named by '/'-separated
// paths from the root (one leading '/' allowed).
//
// Where a failure could lose data the functions are careful:
//  - the close functions return the failure of their commit or seal;
//  - writing over an existing item writes the new entry first and removes the
//    old one only when the new one is complete;
//  - extracting writes a temporary file beside the target and renames it over
//    the target on success only (a failed or tampered read leaves nothing),
//    flushed first when it replaces a file (a new file is not flushed: its
//    original stays in the container);
//  - creating over an existing file builds the container beside it, as an
//    opening on a copy does (kOpenOnCopy, below), and puts it in the old
//    file's place only at its close, once it is committed and sealed: a
//    process that ends before that leaves the old file as it was;
//  - reading to memory hands out exactly the bytes read.
//
// One writer at a time: an opening for writing (and a create, and a
// compaction) takes the file's writer lock (container/containerlock.h) until
// the handle is closed; another one, in this process or another, is refused
// with E_SHARING_VIOLATION (0x80070020). Read-only openings take no lock.
//
// Where the changes go. A handle opened for writing works on the file in
// place: the item functions write the file as they go, and its whole-file
// seal (which covers every byte) is written again only by the close and by
// SealContainerHandle. A process that ends between its first change and its
// close (a kill, a crash, a power cut) leaves a file whose seal no longer
// matches, which the next opening reports as tampered; a batch does not
// change that. Openings that must survive that, use kOpenOnCopy: the handle
// works on a copy beside the file ("<file>.~vyncopyXXXXXX", made under the
// file's writer lock); the close commits and seals the copy, flushes it and
// puts it in the file's place with one rename, so that the file holds its
// last close at every moment. Copies and compaction images that a killed
// process left are removed by the next opening for writing (in place, on a
// copy, a create that replaces the file, the open-container instance); a
// read-only opening, which takes no lock, cannot tell them from live ones and
// leaves them. A close that fails leaves the file as it was. (The
// open-container instance keeps its own working copy for the same reason and
// opens that in place.)
#pragma once

#include <cstdint>

#include "container/kfs.h"
#include "container/kfsctl.h"
#include "runtime/messages.h"
#include "runtime/strings.h"
#include "runtime/types.h"

struct ContainerFileCopy;
struct ContainerHandleCell {
    iKFS* container;
    // A handle opened with kOpenOnCopy: the file and the copy it works on.
    ContainerFileCopy* copy = nullptr;
};
typedef ContainerHandleCell* ContainerHandle;
extern const ContainerHandle kInvalidContainerHandle;

// Progress: (context, total bytes, bytes done); a negative status stops.
typedef HRESULT (*ContainerProgress)(void* context, uint64_t total, uint64_t done);

// Statuses of the handle API.
constexpr HRESULT E_VQ_KFS_EMPTY_FILE = static_cast<HRESULT>(0x807B1196u);
constexpr HRESULT E_VQ_WATERMARK_FORCED = static_cast<HRESULT>(0x807B1240u);
constexpr HRESULT E_VQ_WATERMARK_FILE_BAD = static_cast<HRESULT>(0x807B1241u);
constexpr HRESULT E_VQ_WATERMARK_DISABLED = static_cast<HRESULT>(0x807B1246u);

// Open flags.
constexpr uint32_t kOpenWithPassword = 0x1;
constexpr uint32_t kOpenWithKey = 0x2;
constexpr uint32_t kOpenFailOnIntegrity = 0x8;
constexpr uint32_t kOpenShowDisplayName = 0x10;
constexpr uint32_t kOpenReadOnly = 0x1000000;
constexpr uint32_t kOpenPromptAllowed = 0x10000000;
constexpr uint32_t kOpenInteractive = 0x20000000;
// Work on a copy beside the file, put in its place by the close (see above).
constexpr uint32_t kOpenOnCopy = 0x40000000;
// Item flags: replace an existing item of the same name.
constexpr uint32_t kContainerReplace = 0x1;
// Attributes of the find data and item information.
constexpr uint32_t kContainerItemFolder = 0x10;

struct ContainerFindData {
    uint32_t attributes;
    uint64_t created, accessed, written;
    uint64_t size;
    WCHAR name[260];
};

struct ContainerItemInfo {
    uint32_t attributes;
    uint64_t created, accessed, written;
    uint64_t size;
};

struct ContainerFind;

struct ContainerAccessInfo {
    GUID id;
    uint32_t kind; // 1 password, 2 certificate, 4 indirect
    CountedString label;
    CountedString accessFileName; // null unless indirect
    CountedString certificate;    // null unless certificate
};

// ---- Process-wide ----
HRESULT InitContainerApi();
void ReleaseContainerApi();
// Compacts a closed container file (CompactContainer). A container with a
// storage seal is sealed again after the compaction: it is opened unlocked by
// a key the crypto service holds, without asking the user, and closed with
// compaction (CloseAndCompactContainer); when it cannot be unlocked so, or its
// seal already fails (E_VQ_KFS_INTEGRITY), that failure is returned and the
// file stays as it was. It works on a copy (kOpenOnCopy): the file is the old
// sealed container until the new sealed one takes its place.
HRESULT CompactContainerFile(const WCHAR* path);
// Removes what killed writers of the container file left beside it: copies
// ("<file>.~vyncopyXXXXXX") and compaction images (Compact in kfs.h). The
// caller holds the file's writer lock; the openings for writing of this API
// do this themselves.
HRESULT RemoveLeftContainerFiles(const WCHAR* path);
// Deletes the personal-key values ("PersonalKeyType", "PersonalKey",
// "PersonalKeyChecksum", "PersonalKeySaved") under the current user's "Misc"
// key, in this order. 0 when the key or a value is missing; any other failure
// stops the deletion and is returned.
HRESULT ResetPersonalKeyValues();

// ---- Opening and closing ----
// Credentials are used only with kOpenWithPassword or kOpenWithKey; credentials
// that are given and refused fail the opening (an unknown login like a wrong
// password, E_VQ_CHECK_VECTOR_FAILED). Only an opening without credentials
// goes on to the interactive unlock, which may use keys the crypto service
// holds.
HRESULT OpenContainerHandle(const WCHAR* path, uint32_t flags, const WCHAR* first,
                            const WCHAR* second, HWND parent, const WCHAR* displayName,
                            ContainerHandle* handle);
// flags bit 0: replace an existing file (at the handle's close, once the new
// container is committed and sealed; a close that fails leaves the old file).
HRESULT CreateContainerHandle(const WCHAR* path, uint32_t flags, HWND parent,
                              ContainerHandle* handle);
HRESULT PromptContainerUnlock(ContainerHandle handle);
// The handle is gone afterwards whatever the result; a failed commit or seal
// of a modified container is returned.
HRESULT CloseContainerHandle(ContainerHandle handle, ContainerProgress progress, void* context);
// A failure before the container was committed and released (copying its
// path, preparing the seal of the compacted file) leaves the handle open and
// valid; from the commit on the handle is gone whatever the compaction
// returns. *released (optional) tells the two apart: 1 once the handle is gone.
HRESULT CloseAndCompactContainer(ContainerHandle handle, ContainerProgress progress, void* context,
                                 BOOL* released = nullptr);
HRESULT SealContainerHandle(ContainerHandle handle, ContainerProgress progress, void* context);
// A batch: the item functions called between these two (adding, writing,
// deleting, moving items, making folders) change the catalogue without
// writing it, and the end writes it once, so that an operation on many
// items costs one commit instead of one per item. Batches nest; only the
// outermost end commits, and returns that commit's failure (E_UNEXPECTED
// without a batch). Outside a batch every item function commits before it
// returns. Until the end the file keeps the catalogue of the last commit with
// all its streams, but not its seal (see "Where the changes go" above);
// closing or sealing the handle commits a batch left open. The random seed
// state is saved once for the key operations of a batch, at its outermost end
// (also a failed one) or when the container is closed inside it.
HRESULT BeginContainerBatch(ContainerHandle handle);
HRESULT EndContainerBatch(ContainerHandle handle);
HRESULT IsContainerModified(ContainerHandle handle, BOOL* modified);
BOOL IsContainerReadOnly(ContainerHandle handle);
BOOL HasExtendedCtlFormat(ContainerHandle handle);
uint32_t GetContainerCtlVersion(ContainerHandle handle);

// ---- Parts of the container ----
HRESULT GetContainerCryptoApi(ContainerHandle handle, IVQCA** service);
HRESULT GetContainerKey(ContainerHandle handle, iEncryptionKey** key);
HRESULT GetContainerStorage(ContainerHandle handle, IStorage** storage); // no reference
HRESULT GetContainerFileProperties(ContainerHandle handle, iEncryptedFileProperties** properties);
HRESULT GetContainerId(ContainerHandle handle, GUID* id);
HRESULT SetContainerId(ContainerHandle handle, const GUID* id);
HRESULT IsSecureMailContainer(ContainerHandle handle, uint32_t* isMail, CountedString* text,
                              GUID* id);
HRESULT SetContainerMailInfo(ContainerHandle handle, const WCHAR* text, const GUID* id);
HRESULT GetContainerWrappings(ContainerHandle handle, iCtlWrappings** wrappings);
HRESULT SetContainerWrappings(ContainerHandle handle, iCtlWrappings* wrappings);
HRESULT GetContainerOpeningAccess(ContainerHandle handle, GUID* id, uint32_t* administrator);

// ---- Items ----
HRESULT FindFirstContainerItem(ContainerHandle handle, const WCHAR* pattern, ContainerFind** find,
                               ContainerFindData* data);
HRESULT FindNextContainerItem(ContainerFind* find, ContainerFindData* data);
HRESULT CloseContainerFind(ContainerFind* find);
// The whole name of the entry the last find stopped at, as a new string: for
// a name too long for the find data, where the find answers 0x800700A1 and
// the next find goes on after that entry.
HRESULT GetContainerFindName(ContainerFind* find, WCHAR** name);
HRESULT GetContainerItemAttributes(ContainerHandle handle, const WCHAR* path, uint32_t* attributes);
HRESULT GetContainerItemInfo(ContainerHandle handle, const WCHAR* path, ContainerItemInfo* info);
HRESULT GetContainerItemCount(ContainerHandle handle, uint32_t* count);
HRESULT CountContainerEntries(ContainerHandle handle, uint32_t* count);
HRESULT GetContainerContentSize(ContainerHandle handle, uint64_t* size);
HRESULT CreateContainerFolder(ContainerHandle handle, const WCHAR* path);
HRESULT DeleteContainerItem(ContainerHandle handle, const WCHAR* path);
HRESULT DeleteContainerRootFiles(ContainerHandle handle);
// A folder moved into itself or below itself is refused with
// E_VQ_TARGET_NESTED_IN_SOURCE before anything changes.
HRESULT MoveContainerItem(ContainerHandle handle, const WCHAR* source, const WCHAR* target,
                          uint32_t flags);
HRESULT AddDiskFileToContainer(ContainerHandle handle, const WCHAR* diskPath,
                               const WCHAR* containerPath, uint32_t flags,
                               ContainerProgress progress, void* context);
HRESULT WriteContainerFileFromMemory(ContainerHandle handle, CountedString data,
                                     const WCHAR* containerPath, uint32_t flags,
                                     ContainerProgress progress, void* context);
HRESULT CopyItemBetweenContainers(ContainerHandle source, ContainerHandle target,
                                  const WCHAR* sourcePath, const WCHAR* targetPath, uint32_t flags,
                                  ContainerProgress progress, void* context);
HRESULT CopyItemWithinContainer(ContainerHandle handle, const WCHAR* sourcePath,
                                const WCHAR* targetPath, uint32_t flags, ContainerProgress progress,
                                void* context);
// overwrite: 1 replaces an existing disk file.
HRESULT ExtractContainerFileToDisk(ContainerHandle handle, const WCHAR* containerPath,
                                   const WCHAR* diskPath, uint32_t overwrite,
                                   ContainerProgress progress, void* context);
// *data: a counted string of exactly the bytes read (caller frees).
HRESULT ReadContainerFileToMemory(ContainerHandle handle, const WCHAR* containerPath,
                                  CountedString* data, uint32_t unused, ContainerProgress progress,
                                  void* context);
HRESULT OpenContainerFileStream(ContainerHandle handle, const WCHAR* path, IStream** stream);

// ---- Watermark ----
HRESULT ResolveWatermarkImage(ContainerHandle handle, const WCHAR* imagePath, CountedString* image,
                              CountedString* transparent, CountedString* extension,
                              uint32_t* forced);
// imagePath: the picture file the user chose, stored byte for byte once it
// decodes as an image (its extension kept beside it); null sets the picture
// ResolveWatermarkImage gives. E_VQ_WATERMARK_FORCED when the container's
// watermark is forced.
HRESULT SetContainerWatermark(ContainerHandle handle, const WCHAR* imagePath);
// Writes the image to a new file of the user's private temporary folder,
// created exclusively; *path is a heap string (free with free).
HRESULT ExportContainerWatermark(ContainerHandle handle, WCHAR** path);

// ---- Accesses (marked modified, committed at closing) ----
HRESULT AddContainerPasswordAccess(ContainerHandle handle, const WCHAR* label,
                                   const WCHAR* password, GUID* id);
HRESULT AddContainerCertificateAccess(ContainerHandle handle, const void* certificate,
                                      uint32_t length, GUID* id);
HRESULT AddContainerAccessFileAccess(ContainerHandle handle, const WCHAR* location, GUID* id);
HRESULT RemoveContainerAccess(ContainerHandle handle, const GUID* id);
HRESULT RenameContainerAccess(ContainerHandle handle, const GUID* id, const WCHAR* label,
                              GUID* newId);
HRESULT GetContainerAccessIds(ContainerHandle handle, GUID** ids, uint32_t* count);
HRESULT GetContainerAccessInfo(ContainerHandle handle, const GUID* id, ContainerAccessInfo* info);
void FreeContainerAccessInfo(ContainerAccessInfo* info);
