// The catalogue (iKFSCat): the directory of a container, one entry per file or
// folder with its 16-byte id, name, parent, size, times and the seal tags of
// its stream, kept in the root property blob "_catalog" as one tagged record.
// Each file's data lives in a stream of the compound file named after the
// entry's id (FormatStreamName).
//
// Masked names: the catalogue stores a generated fake name in clear and the
// item name only enciphered under the container key; without the key only
// the fake names are visible.
//
// Item names are checked on their decoded characters: empty, ".", ".." and
// names holding '/' or U+0000 are refused when created or renamed to, and
// skipped when read from a record, so a crafted container can never name a
// path outside the folder it is extracted to.
#pragma once

#include <cstdint>

#include "crypto/servicerecords.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

// The most entries a catalogue record can hold.
constexpr uint32_t kCatalogMaxEntries = 65535;

// Kinds for ListEntries.
constexpr uint32_t kKfsListFolders = 0x01;
constexpr uint32_t kKfsListFiles = 0x10;

// The copy of an entry that GetEntryInfo and ListEntries hand out. The
// receiver frees it with FreeKfsEntryInfo (storedName with free, the two
// counted strings with CountedStringFree).
struct KfsEntryInfo {
    GUID id;
    WCHAR* storedName;            // the item name, or its fake name when masked
    CountedString plainName;      // the deciphered item name of a masked entry, or null
    CountedString encipheredName; // bytes, or null
    uint32_t isFolder;
    uint64_t size;
    uint64_t created;
    uint64_t written;
    uint64_t accessed;
    GUID parentId; // all zero: the root
    uint32_t subfolderCount;
};

void FreeKfsEntryInfo(KfsEntryInfo* info);
// Frees each record and the array.
void FreeKfsEntryInfoArray(KfsEntryInfo* array, uint32_t count);

// Not found everywhere below is E_FILE_NOT_FOUND (0x80070002). An all-zero
// parent id names the root. Read-only means that the owning container is.
struct iKFSCat : public virtual IUnknown {
    // Either out may be null. No lock.
    virtual HRESULT GetFormat(uint32_t* version, uint32_t* hashType) = 0;
    // 0 no entry seal tags, 1 seal tag 1 on files, 2 seal tag 2 on files. No lock.
    virtual uint32_t GetSealMode() = 0;
    // S_OK created; S_FALSE created in place of an entry of the same kind and
    // name (its id in *replacedId; the caller destroys its stream);
    // E_INVALIDARG for a null or unsafe name or null parent; E_DENIED read-only
    // or (a file) no key loaded; E_EXISTS when failIfExists; E_NOTFOUND parent
    // not in the catalogue; E_VQ_CRYPTO_KEY_INVALID masked without a loaded
    // key; E_VQ_RECORD_TOO_MANY when the catalogue is full.
    virtual HRESULT CreateEntry(const WCHAR* name, const GUID* parentId, BOOL isFolder,
                                const uint64_t* size, const uint64_t* created,
                                const uint64_t* written, const uint64_t* accessed,
                                BOOL failIfExists, GUID* newId, GUID* replacedId) = 0;
    // Removes that entry only (a folder's contents are the caller's).
    virtual HRESULT DeleteEntry(const GUID* id) = 0;
    // Moves and/or renames; E_EXISTS when the target name is taken;
    // E_VQ_TARGET_NESTED_IN_SOURCE, before anything changes, when the new
    // parent is the entry itself or lies below it.
    virtual HRESULT MoveEntry(const GUID* id, const GUID* newParentId, const WCHAR* newName) = 0;
    virtual HRESULT GetEntryInfo(const GUID* id, KfsEntryInfo* info) = 0;
    // Copies; E_NOTFOUND when a requested tag is absent.
    virtual HRESULT GetEntrySealTags(const GUID* id, CountedString* tag1, CountedString* tag2) = 0;
    virtual HRESULT SetEntrySize(const GUID* id, uint64_t size) = 0;
    // The keyed tags of the stream seals (seal2 null: tag 2 kept). S_FALSE and
    // nothing done in format version 1; E_INTERNAL when a needed seal is missing.
    virtual HRESULT SetEntrySealTags(const GUID* id, KEY_HANDLE sealKey, CountedString seal1,
                                     CountedString seal2) = 0;
    virtual HRESULT SetEntryTimes(const GUID* id, const uint64_t* created, const uint64_t* written,
                                  const uint64_t* accessed) = 0;
    virtual HRESULT GetEntryCount(uint32_t* count) = 0;
    // Index in id order; E_NOTFOUND past the end.
    virtual HRESULT GetEntryIdByIndex(uint32_t index, GUID* id) = 0;
    // The entries of the kinds selected (kKfsList*) in id order, of one parent
    // when parentId is given. None: a null array and count 0.
    virtual HRESULT ListEntries(uint32_t kinds, const GUID* parentId, KfsEntryInfo** array,
                                uint32_t* count) = 0;
    // The first child in link order whose name equals name without regard to case.
    virtual HRESULT FindChild(const WCHAR* name, const GUID* parentId, GUID* id) = 0;
    // A '/'-separated path from the root; S_FALSE and the all-zero id for an
    // empty path.
    virtual HRESULT ResolvePath(const WCHAR* path, GUID* id) = 0;
    virtual BOOL GetMaskNames() = 0;
    virtual BOOL GetNoExtensionForFakeNames() = 0;
    virtual void SetMaskNames(BOOL on) = 0;
    virtual void SetNoExtensionForFakeNames(BOOL on) = 0;
};

// The stream name of an entry id: 30 upper-case hexadecimal digits (the three
// GUID fields and the first seven of the last eight bytes). *name is a heap
// string (free with free).
HRESULT FormatStreamName(const GUID* id, WCHAR** name);
// The id of a stream name; its 16th byte is 0. E_INVALIDARG for a name that
// is not 30 hexadecimal digits.
HRESULT ParseStreamName(const WCHAR* name, GUID* id);
// The keyed tag of an entry's stream seal: ComputeSealTag over the 16 id bytes
// followed by the data.
HRESULT ComputeEntrySealTag(IVQCA* service, const GUID* id, KEY_HANDLE sealKey, uint32_t hashType,
                            const BYTE* data, uint32_t length, CountedString* tag);
