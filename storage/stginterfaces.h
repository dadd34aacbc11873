// The structured-storage interfaces that this subsystem owns and implements:
// storages and their element enumerator, property sets and their property
// enumerator, the published structures they exchange (PROPSPEC, PROPVARIANT,
// STATPROPSTG), and the system's own extensions (raw sequential access to a
// compound file, where a stream lies in the file, compaction). IStream and
// STATSTG are declared in the runtime, which reads and writes whole streams
// through them and may not depend on this subsystem; they are re-exported here.
// Identifiers are in runtime/interfaces.h.
#pragma once

#include <cstdint>

#include "runtime/stginterfaces.h"
#include "runtime/types.h"

// Storage-object status codes (facility 0x003) that runtime/status.h does not
// name; the engine's 0x8054xxxx codes reach callers as these (MapToStorageStatus).
constexpr HRESULT E_STG_INVALID_FUNCTION = static_cast<HRESULT>(0x80030001u);
constexpr HRESULT E_STG_INVALID_HANDLE = static_cast<HRESULT>(0x80030006u);
constexpr HRESULT E_STG_SHARE_VIOLATION = static_cast<HRESULT>(0x80030020u);
constexpr HRESULT E_STG_INVALID_PARAMETER = static_cast<HRESULT>(0x80030057u);
constexpr HRESULT E_STG_SEEK_BEFORE_START = static_cast<HRESULT>(0x80030083u);

// Storage mode bits the objects look at.
enum : DWORD {
    STGM_READ = 0x0000,
    STGM_WRITE = 0x0001,
    STGM_READWRITE = 0x0002,
    STGM_SHARE_EXCLUSIVE = 0x0010,
    STGM_CREATE = 0x1000,
};

// Property-set creation flags.
enum : DWORD {
    PROPSETFLAG_DEFAULT = 0,
    PROPSETFLAG_NONSIMPLE = 1,
};

typedef uint16_t VARTYPE;
typedef uint32_t PROPID;
typedef GUID FMTID;

// The value types a property set stores.
enum : VARTYPE {
    VT_EMPTY = 0,
    VT_I2 = 2,
    VT_BSTR = 8,
    VT_UI4 = 19,
    VT_BLOB = 65,
    VT_STREAM = 66,
};

enum : DWORD {
    PRSPEC_LPWSTR = 0,
    PRSPEC_PROPID = 1,
};

// Names a property by name or by ID.
struct PROPSPEC {
    DWORD ulKind;
    union {
        PROPID propid;
        const WCHAR* lpwstr;
    };
};

struct BLOB {
    DWORD cbSize;
    BYTE* pBlobData; // malloc block when handed out by ReadMultiple
};

// A typed value. A VT_BSTR holds a counted string (runtime/strings.h); a
// VT_STREAM an IStream with one reference for the holder.
struct PROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        int16_t iVal;
        uint32_t ulVal;
        WCHAR* bstrVal;
        BLOB blob;
        IStream* pStream;
    };
};

// One property as an enumerator describes it; the name (null for an unnamed
// property) is a heap copy that the caller frees with free.
struct STATPROPSTG {
    WCHAR* lpwstrName;
    PROPID propid;
    VARTYPE vt;
};

struct STATPROPSETSTG {
    FMTID fmtid;
    CLSID clsid;
    DWORD grfFlags;
    uint64_t mtime;
    uint64_t ctime;
    uint64_t atime;
    DWORD dwOSVersion;
};

struct IEnumSTATSTG : public virtual IUnknown {
    // Fills up to count entries; S_FALSE when the end came first.
    virtual HRESULT Next(DWORD count, STATSTG* array, DWORD* fetched) = 0;
    virtual HRESULT Skip(DWORD count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumSTATSTG** clone) = 0;
};

struct IStorage : public virtual IUnknown {
    virtual HRESULT CreateStream(const WCHAR* name, DWORD mode, DWORD reserved1, DWORD reserved2,
                                 IStream** stream) = 0;
    virtual HRESULT OpenStream(const WCHAR* name, void* reserved1, DWORD mode, DWORD reserved2,
                               IStream** stream) = 0;
    virtual HRESULT CreateStorage(const WCHAR* name, DWORD mode, DWORD reserved1, DWORD reserved2,
                                  IStorage** storage) = 0;
    virtual HRESULT OpenStorage(const WCHAR* name, IStorage* priority, DWORD mode, WCHAR** exclude,
                                DWORD reserved, IStorage** storage) = 0;
    virtual HRESULT CopyTo(DWORD excludedIidCount, const IID* excludedIids, WCHAR** excludedNames,
                           IStorage* destination) = 0;
    virtual HRESULT MoveElementTo(const WCHAR* name, IStorage* destination, const WCHAR* newName,
                                  DWORD flags) = 0;
    virtual HRESULT Commit(DWORD flags) = 0;
    virtual HRESULT Revert() = 0;
    virtual HRESULT EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3,
                                 IEnumSTATSTG** enumerator) = 0;
    virtual HRESULT DestroyElement(const WCHAR* name) = 0;
    virtual HRESULT RenameElement(const WCHAR* oldName, const WCHAR* newName) = 0;
    // Times are file times; each may be null (left as it is).
    virtual HRESULT SetElementTimes(const WCHAR* name, const uint64_t* creation,
                                    const uint64_t* access, const uint64_t* modification) = 0;
    virtual HRESULT SetClass(const CLSID& clsid) = 0;
    virtual HRESULT SetStateBits(DWORD bits, DWORD mask) = 0;
    virtual HRESULT Stat(STATSTG* statstg, DWORD flag) = 0;
};

struct IEnumSTATPROPSTG : public virtual IUnknown {
    virtual HRESULT Next(DWORD count, STATPROPSTG* array, DWORD* fetched) = 0;
    virtual HRESULT Skip(DWORD count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumSTATPROPSTG** clone) = 0;
};

struct IPropertyStorage : public virtual IUnknown {
    virtual HRESULT ReadMultiple(DWORD count, const PROPSPEC* specs, PROPVARIANT* values) = 0;
    virtual HRESULT WriteMultiple(DWORD count, const PROPSPEC* specs, const PROPVARIANT* values,
                                  PROPID firstNamedId) = 0;
    virtual HRESULT DeleteMultiple(DWORD count, const PROPSPEC* specs) = 0;
    virtual HRESULT ReadPropertyNames(DWORD count, const PROPID* ids, WCHAR** names) = 0;
    virtual HRESULT WritePropertyNames(DWORD count, const PROPID* ids,
                                       const WCHAR* const* names) = 0;
    virtual HRESULT DeletePropertyNames(DWORD count, const PROPID* ids) = 0;
    virtual HRESULT Commit(DWORD flags) = 0;
    virtual HRESULT Revert() = 0;
    virtual HRESULT Enum(IEnumSTATPROPSTG** enumerator) = 0;
    virtual HRESULT SetTimes(const uint64_t* creation, const uint64_t* access,
                             const uint64_t* modification) = 0;
    virtual HRESULT SetClass(const CLSID& clsid) = 0;
    virtual HRESULT Stat(STATPROPSETSTG* stat) = 0;
};

// Enumerator of property sets; declared for IPropertySetStorage::Enum only.
struct IEnumSTATPROPSETSTG;

struct IPropertySetStorage : public virtual IUnknown {
    // flags PROPSETFLAG_NONSIMPLE keeps the set in a storage of its own, which
    // can also hold stream-valued properties.
    virtual HRESULT Create(const FMTID& fmtid, const CLSID* clsid, DWORD flags, DWORD mode,
                           IPropertyStorage** set) = 0;
    virtual HRESULT Open(const FMTID& fmtid, DWORD mode, IPropertyStorage** set) = 0;
    virtual HRESULT Delete(const FMTID& fmtid) = 0;
    virtual HRESULT Enum(IEnumSTATPROPSETSTG** enumerator) = 0;
};

// What IVQCFSEQUENTIALSTORAGE::GetFileInfo reports: what the container seal
// needs to find and check a stream's bytes in the raw file.
struct VQCFFILEINFO {
    uint64_t size;       // bytes in the file
    uint32_t sectorSize; // 512 or 4096
    // Streams of at most this many bytes live in the mini stream, whose units
    // are not sectors of the file.
    uint32_t miniCutoff;
    // Which file of the file system this is, when it is one (fileKnown != 0):
    // its device and inode numbers, and its status-change time in nanoseconds
    // since 1970, all as fstat gives them for the descriptor the engine reads.
    uint32_t fileKnown;
    uint64_t device;
    uint64_t inode;
    int64_t changeTimeNs;
};

// Raw access to the bytes of a whole compound file, through its root storage.
// Statuses are the engine's own (0x8054xxxx), not mapped. ReadAt may be called
// from several threads at once, as long as nothing else uses the file meanwhile.
struct IVQCFSEQUENTIALSTORAGE : public virtual IUnknown {
    virtual HRESULT BeginSequential(DWORD mode) = 0;
    virtual HRESULT EndSequential() = 0;
    virtual HRESULT GetFileInfo(VQCFFILEINFO* info) = 0;
    virtual HRESULT ReadAt(void* buffer, DWORD length, uint64_t offset, DWORD* done) = 0;
    virtual HRESULT WriteAt(const void* data, DWORD length, uint64_t offset, DWORD* done) = 0;
};

struct IVQCFSTREAMMAPPING : public virtual IUnknown {
    // fileOffset: where the stream's first sector lies in the file; runLength:
    // bytes in consecutive sectors from the sector holding `offset` on.
    virtual HRESULT GetMapping(uint64_t offset, uint64_t* fileOffset, uint64_t* runLength) = 0;
};

// Holding writes of the whole file (CFHoldWrites), through its root storage.
struct IVQCFWRITEHOLD : public virtual IUnknown {
    // TRUE holds; FALSE writes out what is held and stops holding.
    virtual HRESULT HoldWrites(BOOL hold) = 0;
};

struct IVQCFRESIZE : public virtual IUnknown {
    // 0 compacts the file now; any other value only when it holds enough waste.
    virtual HRESULT Resize(int32_t onlyIfWasteful) = 0;
};
