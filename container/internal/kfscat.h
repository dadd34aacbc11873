#pragma once
#ifndef VYN_INTERNAL_CONTAINER
#error "this header is internal to vyn_container"
#endif

// The catalogue object and the operations the container object calls on it.
//
// Costs: the entries live in a map ordered by id; each folder keeps its
// children in link order and an index of their lower-cased names, so a name
// lookup, a creation and a deletion cost O(log n) (a masked folder whose names
// are not yet deciphered is walked once, deciphering). Saving re-encodes only
// the entries changed since they were last read or written and copies every
// other entry's record as it stands, so a save is linear in the blob's size.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "access/enckey.h"
#include "container/catalogue.h"
#include "crypto/cryptofunctions.h"
#include "runtime/comroot.h"
#include "runtime/interfaces.h"
#include "runtime/threads.h"
#include "storage/record.h"
#include "storage/stginterfaces.h"

// What the catalogue asks of its container.
struct iKfsCatOwner {
    virtual BOOL IsReadOnly() = 0;

protected:
    ~iKfsCatOwner() = default;
};

struct KfsEntry;

// The catalogue. Every iKFSCat method from CreateEntry to ResolvePath, Load
// and Save run under the object's recursive mutex; the format, seal-mode and
// switch accessors read or write single words without it.
class CKfsCat : private CLockerMutex,
                public virtual CVQInternalComRootTpl<CKfsCat>,
                public virtual iKFSCat {
public:
    VQ_COM_ROOT_IUNKNOWN(CKfsCat)
    VQ_INTERFACE_MAP_BEGIN(iKFSCat)
    VQ_INTERFACE_ENTRY(iKFSCat)
    VQ_INTERFACE_MAP_END()

    // A new, empty catalogue with one reference: format version from the
    // setting VynFormatVersion (its table default when above 2), hash type 3,
    // seal mode 2 from version 2 on, else 0; both switches off.
    static HRESULT Create(CKfsCat** out);

    // Fills the crypto function table and keeps the owner (not referenced)
    // and a reference to the crypto service.
    HRESULT Init(iKfsCatOwner* owner, IVQCA* service);
    // Releases the key held and keeps a reference to the new one (or none).
    void SetKey(iEncryptionKey* key);
    // Reads the blob. With repair (a writable container), drops file entries
    // whose stream is not found, destroys streams that belong to no entry
    // (never after a read that skipped malformed entries) and commits the
    // root storage when it changed anything. *rewrite is set to 1 when the
    // blob must be written again.
    HRESULT Load(const BYTE* blob, uint32_t size, IStorage* root, BOOL repair, BOOL* rewrite);
    // The record in a new counted buffer.
    HRESULT Save(CountedString* blob);
    // The record in the catalogue's own buffer, which it keeps for the next
    // save: the bytes stay valid until the next save or the catalogue's end.
    HRESULT SaveInPlace(const BYTE** bytes, uint32_t* size);
    // How many entries the last Load skipped as malformed or unsafe.
    uint32_t SkippedEntries() const { return skipped_; }

    // ---- iKFSCat ----
    HRESULT GetFormat(uint32_t* version, uint32_t* hashType) override;
    uint32_t GetSealMode() override { return sealMode_; }
    HRESULT CreateEntry(const WCHAR* name, const GUID* parentId, BOOL isFolder,
                        const uint64_t* size, const uint64_t* created, const uint64_t* written,
                        const uint64_t* accessed, BOOL failIfExists, GUID* newId,
                        GUID* replacedId) override;
    HRESULT DeleteEntry(const GUID* id) override;
    HRESULT MoveEntry(const GUID* id, const GUID* newParentId, const WCHAR* newName) override;
    HRESULT GetEntryInfo(const GUID* id, KfsEntryInfo* info) override;
    HRESULT GetEntrySealTags(const GUID* id, CountedString* tag1, CountedString* tag2) override;
    HRESULT SetEntrySize(const GUID* id, uint64_t size) override;
    HRESULT SetEntrySealTags(const GUID* id, KEY_HANDLE sealKey, CountedString seal1,
                             CountedString seal2) override;
    HRESULT SetEntryTimes(const GUID* id, const uint64_t* created, const uint64_t* written,
                          const uint64_t* accessed) override;
    HRESULT GetEntryCount(uint32_t* count) override;
    HRESULT GetEntryIdByIndex(uint32_t index, GUID* id) override;
    HRESULT ListEntries(uint32_t kinds, const GUID* parentId, KfsEntryInfo** array,
                        uint32_t* count) override;
    HRESULT FindChild(const WCHAR* name, const GUID* parentId, GUID* id) override;
    HRESULT ResolvePath(const WCHAR* path, GUID* id) override;
    BOOL GetMaskNames() override { return maskNames_; }
    BOOL GetNoExtensionForFakeNames() override { return noExtension_; }
    void SetMaskNames(BOOL on) override { maskNames_ = on ? 1 : 0; }
    void SetNoExtensionForFakeNames(BOOL on) override { noExtension_ = on ? 1 : 0; }

    CKfsCat();
    ~CKfsCat() override;

private:
    using Key = std::array<uint8_t, 16>;

    HRESULT Parse(const BYTE* blob, uint32_t size, BOOL* rewrite);
    void LinkTree();
    void Relink();
    void Clear();
    // The root storage's elements, named once for both repairs below (a
    // lookup of every entry's stream costs a search of the directory each).
    struct RootElement {
        std::wstring name;
        DWORD type;
    };
    static HRESULT ListRootElements(IStorage* root, std::vector<RootElement>* elements);
    HRESULT DropEntriesWithoutStream(IStorage* root, const std::vector<RootElement>& elements,
                                     BOOL* changed);
    HRESULT DestroyOrphanStreams(IStorage* root, const std::vector<RootElement>& elements,
                                 BOOL* destroyed);
    HRESULT FindChildByName(const WCHAR* name, const Key& parent, KfsEntry** found);
    // The same, for one kind only (0 files, 1 folders, -1 either).
    HRESULT FindChildOfKind(const WCHAR* name, const Key& parent, int kind, KfsEntry** found);
    HRESULT MakeFakeName(const WCHAR* name, const Key& parent, BOOL isFolder, std::wstring* fake);
    HRESULT MakeVector(const GUID& id, std::vector<uint8_t>* vector);
    HRESULT EncipherName(const WCHAR* name, const GUID& id, std::vector<uint8_t>* cipher);
    HRESULT DecipherName(KfsEntry* entry);
    bool KeyLoaded();
    bool Writable();
    KfsEntry* Lookup(const GUID* id);
    // The child list holder of a parent id: the root or an entry; null when
    // the parent is not in the map.
    KfsEntry* NodeOf(const Key& parent);
    // Whether folder is ancestor itself or lies below it.
    bool LiesWithin(const Key& folder, const Key& ancestor);
    void Append(KfsEntry* node, KfsEntry* child);
    void Detach(KfsEntry* child);
    void IndexName(KfsEntry* node, KfsEntry* child, bool add);
    HRESULT FillInfo(KfsEntry* entry, KfsEntryInfo* info);
    HRESULT EncodeEntry(KfsEntry* entry, TaggedRecord* writer);

    iKfsCatOwner* owner_ = nullptr;
    std::map<Key, std::unique_ptr<KfsEntry>> entries_;
    std::unique_ptr<KfsEntry> root_;
    uint32_t maskNames_ = 0;
    uint32_t noExtension_ = 0;
    CryptoFunctionList table_ = {};
    IVQCA* service_ = nullptr;
    iEncryptionKey* key_ = nullptr;
    uint32_t version_ = 2;
    uint32_t hashType_ = 3;
    uint32_t sealMode_ = 2;
    uint64_t nextLink_ = 0;
    // Linked entries whose enciphered name has not been deciphered yet.
    uint32_t undeciphered_ = 0;
    uint32_t skipped_ = 0;
    // The writers of the last save, kept with their buffers (wiped when freed).
    TaggedRecord* outer_ = nullptr;
    TaggedRecord* inner_ = nullptr;
    uint32_t lastSize_ = 0;
};
