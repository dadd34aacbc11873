// What the access-control record objects share: the three interfaces every
// record object speaks (iCtlObject, iCtlEncoderDecoder, iCtlExtensions), the
// ten run-time item slots, and the extension map CVQCtlExtensionsBase, an
// ordered map of opaque values keyed by 16-byte ids that wrappings and access
// files carry and store inside their own records.
//
// Record objects write themselves as one tagged record (storage/record.h) with
// no header of their own. Reading a record into an object adds to what the
// object holds: a map is not emptied before a record is read into it.
//
// Extension values may hold secrets: every path that drops a value (remove,
// remove all, destruction) overwrites its bytes with zeros first.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "runtime/comroot.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/types.h"

// ---- Interfaces ----

// Run-time attachments and deep copies of a record object.
struct iCtlObject : public virtual IUnknown {
    // A new object of the same class holding a deep copy of everything the
    // record holds (not the item slots), with one reference, as IUnknown.
    virtual HRESULT Clone(IUnknown** out) = 0;
    // Index 1..10. Releases the object held there, stores the new one (or
    // null) with a reference of its own. Other indexes are ignored.
    virtual void SetItem(uint32_t index, IUnknown* object) = 0;
    // The object in slot index with a reference added, or null.
    virtual IUnknown* GetItem(uint32_t index) = 0;
};

// The record form of an object.
struct iCtlEncoderDecoder : public virtual IUnknown {
    // The object as one tagged record in a new malloc block (free with free).
    virtual HRESULT Encode(BYTE** bytes, uint32_t* size) = 0;
    // Reads a record into the object.
    virtual HRESULT Decode(const BYTE* bytes, uint32_t size) = 0;
};

// The extension map. Entries are kept and walked in the unsigned byte order of
// their 16-byte ids (memcmp order: the little-endian Data1 bytes come first).
struct iCtlExtensions : public virtual IUnknown {
    virtual uint32_t GetExtensionCount() = 0;
    // The entry at a 0-based position in key order; id copied, value handed out
    // as a new counted string. Either output may be null. E_NOTFOUND past the end.
    virtual HRESULT GetExtensionAt(uint32_t index, GUID* id, CountedString* value) = 0;
    // Inserts a copy of value (null counts as empty). An id already present
    // keeps its entry and the call still succeeds.
    virtual HRESULT AddExtension(const GUID* id, CountedString value) = 0;
    // A new copy of the value; E_NOTFOUND when the id is absent.
    virtual HRESULT GetExtension(const GUID* id, CountedString* value) = 0;
    // Erases the entry (value wiped, object released); E_NOTFOUND when absent.
    virtual HRESULT RemoveExtension(const GUID* id) = 0;
    // Replaces the entry's run-time object (never stored in records).
    virtual HRESULT SetExtensionObject(const GUID* id, IUnknown* object) = 0;
    // The entry's object with a reference added, null when none.
    virtual HRESULT GetExtensionObject(const GUID* id, IUnknown** object) = 0;
    virtual HRESULT RemoveAllExtensions() = 0;
    // AddExtension on the target for each entry in key order; stops at the
    // first failure and returns it.
    virtual HRESULT CopyExtensionsTo(iCtlExtensions* target) = 0;
};

// ---- Item slots ----

// The ten run-time attachments of a record object (slots 1..10). They are not
// part of the record and are not copied by Clone.
class CVQCtlItemSlots {
public:
    static constexpr uint32_t kCount = 10;
    CVQCtlItemSlots() = default;
    ~CVQCtlItemSlots() { Clear(); }
    CVQCtlItemSlots(const CVQCtlItemSlots&) = delete;
    CVQCtlItemSlots& operator=(const CVQCtlItemSlots&) = delete;

    void Set(uint32_t index, IUnknown* object);
    IUnknown* Get(uint32_t index) const;
    void Clear();

private:
    IUnknown* items_[kCount] = {};
};

// ---- The extension map ----

// The map shared by the classes that carry extensions. A class adds it as a
// virtual base and answers IID_iCtlExtensions; the record classes call
// EncodeExtensions and DecodeExtensions for the bytes stored under a tag of
// their own record.
class CVQCtlExtensionsBase : public virtual iCtlExtensions {
public:
    ~CVQCtlExtensionsBase() override;

    uint32_t GetExtensionCount() override;
    HRESULT GetExtensionAt(uint32_t index, GUID* id, CountedString* value) override;
    HRESULT AddExtension(const GUID* id, CountedString value) override;
    HRESULT GetExtension(const GUID* id, CountedString* value) override;
    HRESULT RemoveExtension(const GUID* id) override;
    HRESULT SetExtensionObject(const GUID* id, IUnknown* object) override;
    HRESULT GetExtensionObject(const GUID* id, IUnknown** object) override;
    HRESULT RemoveAllExtensions() override;
    HRESULT CopyExtensionsTo(iCtlExtensions* target) override;

    // The extension-list record of every entry with a non-empty value, in key
    // order, as a new malloc block; null and 0 when there is none.
    HRESULT EncodeExtensions(BYTE** bytes, uint32_t* size);
    // Adds the entries of an extension-list record. The first occurrence of an
    // id wins and ids already held keep their values; malformed, id-less and
    // empty extension records are dropped without error.
    HRESULT DecodeExtensions(const BYTE* bytes, uint32_t size);

protected:
    CVQCtlExtensionsBase() = default;

private:
    using Key = std::array<uint8_t, 16>;
    struct Entry {
        CountedString value = nullptr; // owned
        IUnknown* object = nullptr;    // one reference held
    };
    static Key KeyOf(const GUID* id);
    static void DropEntry(Entry& entry);

    std::map<Key, Entry> entries_;
};

// Record tags of the extension list (outer) and of one extension (inner).
constexpr uint16_t kTagExtensionRecord = 194; // type 6, 0..65535
constexpr uint16_t kTagExtensionId = 192;     // type 3, exactly 1
constexpr uint16_t kTagExtensionValue = 193;  // type 5, exactly 1

// A free-standing extension map with its own object root, handed out as
// iCtlExtensions with one reference. E_INVALIDARG for a null out.
HRESULT CreateExtensionsContainer(iCtlExtensions** out);
