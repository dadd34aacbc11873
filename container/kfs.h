// The container object (iKFS): one open container over its compound file.
//
// Layout of a container file:
//   root storage              class {00000FE0-8804-4CA8-8868-36F59DEFD14D}
//   root property set         {000000FF-...} (simple, class {000000FA-...}) with
//                             the VT_BLOB properties "_ctlfile" (control file),
//                             "_catalog" (catalogue; read also from the
//                             continuation ids 0x556..0x5B8) and "_seals"
//   watermark property set    {00000F11-...} (non-simple, class {00000F12-...})
//                             with "_watermark" (VT_STREAM, the image) and
//                             "_watermark.ext" (VT_BSTR, UTF-16 extension)
//   "~vynCFSTG_PGI_SEAL_STREAM"  the compound-file seal
//   one stream per file       named from its catalogue id (FormatStreamName)
//
// Containers are always opened without the storage engine's automatic
// compaction: the compound-file seal covers every byte of the file, so a
// compaction after sealing would break it. Space is given back by
// CompactContainer (a copy written beside the file and renamed over it), or
// by ResizeStorage(0) before sealing.
//
// Only CreateContainer makes a control file. Opening a compound file that has
// none fails with E_VQ_KFS_NO_CONTROL_FILE and leaves the file untouched.
//
// A container object has no lock: one thread at a time uses it.
#pragma once

#include <cstdint>

#include "access/encfile.h"
#include "access/enckey.h"
#include "container/catalogue.h"
#include "container/cfstgseal.h"
#include "crypto/servicerecords.h"
#include "runtime/comroot.h"
#include "runtime/messages.h"
#include "runtime/strings.h"
#include "runtime/types.h"
#include "storage/stginterfaces.h"

struct iKFSCtl;

// Identifiers of the layout.
extern const CLSID kContainerClassId;
extern const FMTID kContainerPropertySetId;
extern const CLSID kContainerPropertySetClassId;
extern const FMTID kWatermarkPropertySetId;
extern const CLSID kWatermarkPropertySetClassId;
// Property names.
extern const WCHAR kContainerCtlFileProperty[];   // "_ctlfile"
extern const WCHAR kContainerCatalogProperty[];   // "_catalog"
extern const WCHAR kContainerSealsProperty[];     // "_seals"
extern const WCHAR kWatermarkImageProperty[];     // "_watermark"
extern const WCHAR kWatermarkExtensionProperty[]; // "_watermark.ext"
// The first and last property ids of the catalogue's continuation pieces.
constexpr PROPID kCatalogFirstPieceId = 0x556;
constexpr PROPID kCatalogLastPieceId = 0x5B8;

// Format values (iKFS::GetFormat): 0..2 the catalogue's seal mode decides;
// 3 the whole storage is sealed by the compound-file seal.
constexpr uint32_t kContainerFormatStorageSeal = 3;

// Flags of iKFS::UnlockInteractive.
constexpr uint32_t kUnlockAllowPrompt = 0x10000000;
constexpr uint32_t kUnlockShowDisplayName = 0x10;
constexpr uint32_t kUnlockFailOnIntegrity = 0x8;

struct iKFS : public virtual IUnknown {
    // E_NOTFOUND before the catalogue is loaded.
    virtual HRESULT GetCatalog(iKFSCat** catalogue) = 0;
    virtual HRESULT GetCtl(iKFSCtl** ctl) = 0;
    // Writes the three blobs (and their seals); 0 without writing when read-only.
    virtual HRESULT Commit() = 0;
    // 1 when already unlocked; else unlock, load the catalogue and write back.
    virtual HRESULT UnlockWithPassword(CountedString login, CountedString password) = 0;
    virtual HRESULT UnlockWithKey(CountedString keyFile, CountedString password) = 0;
    virtual HRESULT UnlockInteractive(uint32_t flags, HWND parent) = 0;
    // File streams (deciphered); E_DENIED while locked.
    virtual HRESULT OpenFileStream(const GUID* id, IStream** stream) = 0;
    // The stored stream itself (enciphered sectors).
    virtual HRESULT OpenStream(const GUID* id, IStream** stream) = 0;
    virtual HRESULT CreateFileStream(const GUID* id, IStream** stream) = 0;
    virtual HRESULT DestroyStream(const GUID* id) = 0;
    // Passed to the storage's IVQCFRESIZE: 0 compacts now; others compact only
    // when the engine may compact by itself, which a container never lets it.
    virtual HRESULT ResizeStorage(uint32_t value) = 0;
    virtual HRESULT GetCryptoApi(IVQCA** service) = 0;
    virtual HRESULT GetKey(iEncryptionKey** key) = 0;
    virtual BOOL IsUnlocked() = 0;
    virtual HRESULT OpenPropertySet(const FMTID& fmtid, IPropertyStorage** set) = 0;
    virtual HRESULT DeletePropertySet(const FMTID& fmtid) = 0;
    // Replaces a set of that id by a new non-simple one.
    virtual HRESULT CreatePropertySet(const FMTID& fmtid, const CLSID& clsid,
                                      IPropertyStorage** set) = 0;
    virtual uint32_t GetCtlVersion() = 0;
    // The container's seal key, unwrapped once and kept; the handle stays the
    // container's (do not release it).
    virtual HRESULT GetSealKey(KEY_HANDLE* handle) = 0;
    virtual BOOL IsTampered() = 0;
    virtual BOOL AreStreamSealsOn() = 0;
    virtual HRESULT VerifyFile(const WCHAR* folderPath, const WCHAR* name) = 0;
    // Compares "_seals" with the blobs as stored; E_VQ_KFS_INTEGRITY on a mismatch.
    virtual HRESULT VerifySeals() = 0;
    virtual BOOL IsStorageSealFormat() = 0;
    // Compares the compound-file seal; 1 when already verified or nothing to compare.
    virtual HRESULT VerifyStorageSeal() = 0;
    virtual HRESULT GetFormat(uint32_t* format) = 0;
    // Writes the compound-file seal and clears the modified flag.
    virtual HRESULT Seal(CFSTGSealProgress progress, void* context) = 0;
    // No reference added.
    virtual IStorage* GetStorage() = 0;
    // E_FILE_NOT_FOUND without a watermark.
    virtual HRESULT GetWatermark(CountedString* image) = 0;
    // Null image: removes the watermark (and commits nothing).
    virtual HRESULT SetWatermark(CountedString image, const WCHAR* extension) = 0;
    virtual BOOL IsWatermarkTrusted() = 0;
    // Not copies.
    virtual const WCHAR* GetDisplayName() = 0;
    virtual const WCHAR* GetPath() = 0;
    virtual BOOL IsReadOnly() = 0;
    virtual void SetReadOnly(BOOL flag) = 0;
    virtual void SetModified() = 0;
    virtual BOOL IsModified() = 0;
};

// Opens a container, still locked. mode: read-only when readOnly is nonzero.
// E_FILE_NOT_FOUND, E_DENIED, E_VQ_KFS_NO_CONTROL_FILE, or the failure.
HRESULT OpenContainer(const WCHAR* path, BOOL readOnly, HWND parent, const WCHAR* displayName,
                      iKFS** container);
// A new container file (4096-byte sectors; the file must not exist) with a
// new control file and an empty catalogue, unlocked. Its blobs are written by
// the first Commit. A failure leaves no file behind.
HRESULT CreateContainer(const WCHAR* path, HWND parent, iKFS** container);
// Copies the closed container file into "<name>.~z" beside it (same sector
// size), flushes the copy to disk and renames it over the container file. A
// failure leaves the container file as it was.
HRESULT CompactContainer(const WCHAR* path);
// The same, sealing the copy with the storage seal before the rename.
HRESULT CompactAndSealContainer(const WCHAR* path, iVQCFSTGSeal* seal, iEncryptionKey* sealKey,
                                IVQCA* service, CFSTGSealProgress progress, void* context);
// Removes the images that compactions of the container file `path` (or of a
// copy of it named "<path>.<suffix>") left when they were killed, unless a
// compaction is writing them. The caller holds the file's writer lock.
void RemoveLeftCompactionImages(const WCHAR* path);

// The process-wide crypto service shared by all containers.
HRESULT AcquireContainerCryptoService(IVQCA** service);
HRESULT PrepareContainerCryptoService();
void ReleaseContainerCryptoService();

// The process-wide switch that turns stream seals off.
void DisableStreamSeals();
void EnableStreamSeals();
