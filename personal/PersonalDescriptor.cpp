// The personal access descriptor records: writers, readers, the key file's
// restore, and the personal key object's two descriptor methods.
#include "personal/PersonalDescriptor.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "crypto/sha1.h"
#include "personal/internal/holders.h"
#include "personal/internal/pak.h"
#include "runtime/fileutil.h"
#include "runtime/paths.h"
#include "runtime/system.h"

using personal::Counted;
using personal::Heap;

namespace {

enum : uint16_t {
    kTagKind = 0x0010,
    kTagReference = 0x0011,
    kTagKeyRecord = 0x0012,
    kTagKeyFile = 0x0013,
    kTagFileId = 0x8020,
    kTagFileName = 0x8021,
    kTagFileBytes = 0x8022,
    kTagFileDigest = 0x8023,
    kTagFileMoreIds = 0x8024,
    kTagKeyType = 0x8030,
    kTagKeyTime = 0x8031,
    kTagKeyBlob = 0x8032,
    kTagKeyDigest = 0x8033,
    kTagKeyHistory = 0x8034,
    kTagKeyFilePath = 0x8040,
    kTagKeyFileContent = 0x8041,
};

// Outer schema: a DWORD kind and three nested blobs. BuildPersonalAccessDescriptor writes the kind
// and exactly one of the reference and the key record, and writes the key file only when given;
// the zero entry ends the table.
const RecordSchemaEntry kDescriptorSchema[] = {
    {kTagKind, 0, RECORD_TYPE_DWORD, 1, 1},
    {kTagReference, 0, RECORD_TYPE_BINARY6, 0, 1},
    {kTagKeyRecord, 0, RECORD_TYPE_BINARY6, 0, 1},
    {kTagKeyFile, 0, RECORD_TYPE_BINARY6, 0, 1},
    {0, 0, 0, 0, 0},
};

const RecordSchemaEntry kReferenceSchema[] = {
    {kTagFileId, 0, RECORD_TYPE_GUID, 1, 1},
    {kTagFileName, 0, RECORD_TYPE_STRING, 1, 1},
    {kTagFileBytes, 0, RECORD_TYPE_BINARY5, 1, 1},
    {kTagFileDigest, 0, RECORD_TYPE_BINARY5, 1, 1},
    {kTagFileMoreIds, 0, RECORD_TYPE_GUID, 0, RECORD_COUNT_UNLIMITED},
    {0, 0, 0, 0, 0},
};

// The digest may be missing, which ReadPersonalKeyRecord checks before copying it; the history
// item repeats once for each entry BuildPersonalKeyRecord is given.
const RecordSchemaEntry kKeyRecordSchema[] = {
    {kTagKeyType, 0, RECORD_TYPE_DWORD, 1, 1},
    {kTagKeyTime, 0, RECORD_TYPE_BINARY5, 1, 1},
    {kTagKeyBlob, 0, RECORD_TYPE_BINARY5, 1, 1},
    {kTagKeyDigest, 0, RECORD_TYPE_BINARY5, 0, 1},
    {kTagKeyHistory, 0, RECORD_TYPE_BINARY6, 0, RECORD_COUNT_UNLIMITED},
    {0, 0, 0, 0, 0},
};

// Holds the key file's path as written and its whole content; RestoreKeyFileRecord uses only the
// path's last part.
const RecordSchemaEntry kKeyFileSchema[] = {
    {kTagKeyFilePath, 0, RECORD_TYPE_STRING, 1, 1},
    {kTagKeyFileContent, 0, RECORD_TYPE_BINARY5, 1, 1},
    {0, 0, 0, 0, 0},
};

// Owns one TaggedRecord and frees it with RecordFree on scope exit. Copying is deleted so a record
// is freed once; to hand a record out, copy p and set it to nullptr.
struct Record {
    TaggedRecord* p = nullptr;
    Record() = default;
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ~Record() { RecordFree(p); }
};

// The finished bytes of a writer in a new heap block.
HRESULT Finish(TaggedRecord* record, BYTE** buffer, uint32_t* size) {
    // The bytes RecordFinish gives are const and are copied, so the result outlives the caller's
    // Record.
    const BYTE* bytes = nullptr;
    uint32_t length = 0;
    HRESULT hr = RecordFinish(record, &bytes, &length);
    if (FAILED(hr))
        return hr;
    *buffer = nullptr;
    *size = 0;
    // An empty record gives S_OK with a null buffer and size 0.
    if (length == 0)
        return S_OK;
    *buffer = static_cast<BYTE*>(malloc(length));
    if (*buffer == nullptr)
        return E_OUTOFMEMORY;
    memcpy(*buffer, bytes, length);
    *size = length;
    return S_OK;
}

// Turns the crypto result into an HRESULT; any result but OK becomes E_FAIL.
HRESULT Sha1Of(const void* data, uint32_t length, uint8_t digest[20]) {
    return Sha1Digest(data, length, digest) == CryptoResult::OK ? S_OK : E_FAIL;
}

// The inner record of tag in a parsed outer record, parsed with schema.
HRESULT OpenInner(TaggedRecord* outer, uint16_t tag, const RecordSchemaEntry* schema,
                  Record* inner) {
    const BYTE* data = nullptr;
    uint32_t length = 0;
    // inner->p is set before parsing, so a parse failure still leaves the record for the caller's
    // Record to free.
    HRESULT hr = RecordGetBinary6(outer, tag, 1, &data, &length);
    if (SUCCEEDED(hr))
        hr = RecordCreate(RECORD_MODE_READ, schema, nullptr, nullptr, &inner->p);
    if (SUCCEEDED(hr))
        hr = RecordParse(inner->p, data, length);
    return hr;
}

// An empty item may give a null copy and still return S_OK, so callers must treat a null *out as
// empty, as CPAK::LoadFromDescriptor does by refusing it.
HRESULT CopyItem(TaggedRecord* record, uint16_t tag, CountedString* out) {
    const BYTE* data = nullptr;
    uint32_t length = 0;
    HRESULT hr = RecordGetBinary5(record, tag, 1, &data, &length);
    if (FAILED(hr))
        return hr;
    *out = CountedStringAllocBytes(data, length);
    return *out != nullptr || length == 0 ? S_OK : E_OUTOFMEMORY;
}

// The name a restored key file takes: the part after the last separator of
// the stored path. The path comes from the descriptor, which may come from
// anywhere: it must never lead out of the target folder.
HRESULT RestoredName(const WCHAR* stored, const WCHAR** name) {
    // Example: a stored path of keys\old/my.key leaves part at my.key; a path ending in a
    // separator, one ending in .. and an empty one are all refused.
    const WCHAR* part = stored;
    for (const WCHAR* p = stored; *p != 0; ++p)
        if (*p == L'/' || *p == L'\\')
            part = p + 1;
    if (part[0] == 0 || wcscmp(part, L".") == 0 || wcscmp(part, L"..") == 0)
        return E_INVALID_NAME;
    *name = part;
    return S_OK;
}

// The kind chooses the object: a key gets a new personal key object, a file needs the registered
// factory and is E_NOTIMPL without it, and any other kind is E_INVALID_DATA.
HRESULT MakeUserAccess(uint32_t kind, iVQUserAccess** access) {
    if (kind == kUserAccessKey)
        return CreatePAK(access, nullptr);
    if (kind == kUserAccessFile)
        return GetPersonalAccessFileFactory() != nullptr ? GetPersonalAccessFileFactory()(access)
                                                         : E_NOTIMPL;
    return E_INVALID_DATA;
}

} // namespace

// ---- Writers ----

HRESULT BuildPersonalAccessDescriptor(const BYTE* reference, uint32_t referenceSize,
                                      const BYTE* keyRecord, uint32_t keyRecordSize,
                                      const BYTE* keyFile, uint32_t keyFileSize, BYTE** buffer,
                                      uint32_t* size) {
    // The outputs are cleared first, so a failing call leaves a null buffer and size 0.
    if (buffer == nullptr || size == nullptr)
        return E_INVALIDARG;
    *buffer = nullptr;
    *size = 0;
    // Exactly one of reference and keyRecord must be given; the kind written follows from which
    // one it is.
    if ((reference == nullptr) == (keyRecord == nullptr))
        return E_INVALIDARG;
    Record record;
    HRESULT hr = RecordCreate(RECORD_MODE_WRITE, kDescriptorSchema, nullptr, nullptr, &record.p);
    if (SUCCEEDED(hr))
        hr = RecordPutDword(record.p, kTagKind,
                            reference != nullptr ? kUserAccessFile : kUserAccessKey);
    if (SUCCEEDED(hr))
        hr = reference != nullptr
                 ? RecordPutBinary6(record.p, kTagReference, reference, referenceSize)
                 : RecordPutBinary6(record.p, kTagKeyRecord, keyRecord, keyRecordSize);
    // The key file record is optional and comes after the main item.
    if (SUCCEEDED(hr) && keyFile != nullptr)
        hr = RecordPutBinary6(record.p, kTagKeyFile, keyFile, keyFileSize);
    if (FAILED(hr))
        return hr;
    return Finish(record.p, buffer, size);
}

// Stores the file's id, the given name (empty when name is null), the bytes of SaveToMemory and a
// SHA-1; the digest is taken over the SerializeAccessFile output, not over the stored bytes.
HRESULT BuildAccessFileReference(iAccessFile* file, const WCHAR* name, BYTE** buffer,
                                 uint32_t* size) {
    if (file == nullptr || buffer == nullptr || size == nullptr)
        return E_INVALIDARG;
    *buffer = nullptr;
    *size = 0;
    GUID id{};
    Counted saved;
    HRESULT hr = file->GetId(&id);
    if (SUCCEEDED(hr))
        hr = file->SaveToMemory(saved.out());
    BYTE* payload = nullptr;
    uint32_t payloadSize = 0;
    uint8_t digest[20];
    if (SUCCEEDED(hr))
        hr = SerializeAccessFile(file, FALSE, &payload, &payloadSize);
    if (SUCCEEDED(hr))
        hr = Sha1Of(payload, payloadSize, digest);
    // payload is freed on every path, also when serializing or hashing failed and it is still
    // null.
    free(payload);
    Record record;
    if (SUCCEEDED(hr))
        hr = RecordCreate(RECORD_MODE_WRITE, kReferenceSchema, nullptr, nullptr, &record.p);
    if (SUCCEEDED(hr))
        hr = RecordPutGuid(record.p, kTagFileId, &id);
    if (SUCCEEDED(hr))
        hr = RecordPutString(record.p, kTagFileName, name,
                             name != nullptr ? static_cast<uint32_t>(wcslen(name)) : 0);
    if (SUCCEEDED(hr))
        hr = RecordPutBinary5(record.p, kTagFileBytes, saved.p, saved.size());
    if (SUCCEEDED(hr))
        hr = RecordPutBinary5(record.p, kTagFileDigest, digest, sizeof digest);
    if (FAILED(hr))
        return hr;
    return Finish(record.p, buffer, size);
}

// The digest is a SHA-1 of blob. A null time becomes the current file time. Each history entry is
// written as its own repeat of the history item, in the order given.
HRESULT BuildPersonalKeyRecord(uint32_t type, CountedString blob, const uint64_t* time,
                               const CountedString* history, uint32_t historyCount, BYTE** buffer,
                               uint32_t* size) {
    // A null history is allowed only with a count of 0.
    if (buffer == nullptr || size == nullptr || (history == nullptr && historyCount != 0))
        return E_INVALIDARG;
    *buffer = nullptr;
    *size = 0;
    uint8_t digest[20];
    HRESULT hr = Sha1Of(blob, CountedStringByteLen(blob), digest);
    if (FAILED(hr))
        return hr;
    uint64_t when = 0;
    if (time != nullptr)
        when = *time;
    else
        FileTimeNow(&when);
    Record record;
    hr = RecordCreate(RECORD_MODE_WRITE, kKeyRecordSchema, nullptr, nullptr, &record.p);
    if (SUCCEEDED(hr))
        hr = RecordPutDword(record.p, kTagKeyType, type);
    if (SUCCEEDED(hr))
        hr = RecordPutBinary5(record.p, kTagKeyTime, &when, sizeof when);
    if (SUCCEEDED(hr))
        hr = RecordPutBinary5(record.p, kTagKeyBlob, blob, CountedStringByteLen(blob));
    if (SUCCEEDED(hr))
        hr = RecordPutBinary5(record.p, kTagKeyDigest, digest, sizeof digest);
    // The loop stops at the first failed write, which then fails the whole call.
    for (uint32_t i = 0; SUCCEEDED(hr) && i < historyCount; ++i)
        hr = RecordPutBinary6(record.p, kTagKeyHistory, history[i],
                              CountedStringByteLen(history[i]));
    if (FAILED(hr))
        return hr;
    return Finish(record.p, buffer, size);
}

// The whole path is stored as given, not just its name; the file's whole content is read into
// memory first, and a read failure fails the call.
HRESULT BuildKeyFileRecord(const WCHAR* path, BYTE** buffer, uint32_t* size) {
    if (path == nullptr || buffer == nullptr || size == nullptr)
        return E_INVALIDARG;
    *buffer = nullptr;
    *size = 0;
    Counted content(true);
    HRESULT hr = ReadWholeFileCountedString(path, content.out());
    Record record;
    if (SUCCEEDED(hr))
        hr = RecordCreate(RECORD_MODE_WRITE, kKeyFileSchema, nullptr, nullptr, &record.p);
    if (SUCCEEDED(hr))
        hr = RecordPutString(record.p, kTagKeyFilePath, path, static_cast<uint32_t>(wcslen(path)));
    if (SUCCEEDED(hr))
        hr = RecordPutBinary5(record.p, kTagKeyFileContent, content.p, content.size());
    if (FAILED(hr))
        return hr;
    return Finish(record.p, buffer, size);
}

// ---- Readers ----

HRESULT ParsePersonalAccessDescriptor(const void* buffer, uint32_t size, TaggedRecord** record) {
    // On success the caller owns *record and frees it with RecordFree; on failure it stays null
    // and the half-made record is freed here.
    if (record == nullptr)
        return E_INVALIDARG;
    *record = nullptr;
    Record made;
    HRESULT hr = RecordCreate(RECORD_MODE_READ, kDescriptorSchema, nullptr, nullptr, &made.p);
    if (SUCCEEDED(hr))
        hr = RecordParse(made.p, buffer, size);
    if (FAILED(hr))
        return hr;
    *record = made.p;
    made.p = nullptr;
    return S_OK;
}

// Every output is optional. Each requested item is copied into a local holder first and handed out
// only once all have succeeded, so a failure leaves every output untouched and frees what was
// copied.
HRESULT ReadAccessFileReference(TaggedRecord* record, iAccessFile** file, CountedString* name,
                                GUID* id, CountedString* digest) {
    if (record == nullptr)
        return E_INVALIDARG;
    Record inner;
    HRESULT hr = OpenInner(record, kTagReference, kReferenceSchema, &inner);
    if (FAILED(hr))
        return hr;
    ComRef<iAccessFile> loaded;
    if (file != nullptr) {
        const BYTE* data = nullptr;
        uint32_t length = 0;
        hr = RecordGetBinary5(inner.p, kTagFileBytes, 1, &data, &length);
        // The load deciphers in place: it works on a copy of the item.
        Counted copy;
        if (SUCCEEDED(hr)) {
            copy.p = CountedStringAllocBytes(data, length);
            hr = copy.p != nullptr ? S_OK : E_OUTOFMEMORY;
        }
        if (SUCCEEDED(hr))
            hr = CreateAccessFile(&loaded.p);
        if (SUCCEEDED(hr))
            hr = loaded.p->LoadFromMemory(reinterpret_cast<BYTE*>(copy.p), length, nullptr, 8);
    }
    Counted nameCopy, digestCopy;
    if (SUCCEEDED(hr) && name != nullptr) {
        const WCHAR* text = nullptr;
        uint32_t length = 0;
        hr = RecordGetString(inner.p, kTagFileName, 1, &text, &length);
        if (SUCCEEDED(hr)) {
            nameCopy.p = CountedStringAllocLen(text, length);
            hr = nameCopy.p != nullptr ? S_OK : E_OUTOFMEMORY;
        }
    }
    GUID fileId{};
    if (SUCCEEDED(hr) && id != nullptr)
        hr = RecordGetGuid(inner.p, kTagFileId, 1, &fileId);
    if (SUCCEEDED(hr) && digest != nullptr)
        hr = CopyItem(inner.p, kTagFileDigest, digestCopy.out());
    if (FAILED(hr))
        return hr;
    if (file != nullptr)
        *file = loaded.detach();
    if (name != nullptr)
        *name = nameCopy.detach();
    if (id != nullptr)
        *id = fileId;
    if (digest != nullptr)
        *digest = digestCopy.detach();
    return S_OK;
}

// The key type is read, and must be present, even when type is null; the outputs are set only
// after every requested item has been read.
HRESULT ReadPersonalKeyRecord(TaggedRecord* record, uint32_t* type, uint64_t* time,
                              CountedString* blob, CountedString* digest) {
    if (record == nullptr)
        return E_INVALIDARG;
    Record inner;
    HRESULT hr = OpenInner(record, kTagKeyRecord, kKeyRecordSchema, &inner);
    uint32_t keyType = 0;
    if (SUCCEEDED(hr))
        hr = RecordGetDword(inner.p, kTagKeyType, 1, &keyType);
    uint64_t when = 0;
    if (SUCCEEDED(hr) && time != nullptr) {
        const BYTE* data = nullptr;
        uint32_t length = 0;
        hr = RecordGetBinary5(inner.p, kTagKeyTime, 1, &data, &length);
        // Exactly eight bytes: a time of another width is refused, not guessed.
        if (SUCCEEDED(hr) && length != sizeof when)
            hr = E_INVALID_DATA;
        if (SUCCEEDED(hr))
            memcpy(&when, data, sizeof when);
    }
    Counted blobCopy, digestCopy;
    if (SUCCEEDED(hr) && blob != nullptr)
        hr = CopyItem(inner.p, kTagKeyBlob, blobCopy.out());
    if (SUCCEEDED(hr) && digest != nullptr) {
        const BYTE* data = nullptr;
        uint32_t length = 0;
        // The probe makes a missing digest a success that leaves *digest null, while a present
        // digest that cannot be copied is still an error.
        if (SUCCEEDED(RecordGetBinary5(inner.p, kTagKeyDigest, 1, &data, &length)))
            hr = CopyItem(inner.p, kTagKeyDigest, digestCopy.out());
    }
    if (FAILED(hr))
        return hr;
    if (type != nullptr)
        *type = keyType;
    if (time != nullptr)
        *time = when;
    if (blob != nullptr)
        *blob = blobCopy.detach();
    if (digest != nullptr)
        *digest = digestCopy.detach();
    return S_OK;
}

// The stored path must have no NUL inside. RestoredName cuts it to its last part, which is joined
// to folder. The content is written there with mode 0600, owner read and write only, unless
// something other than a regular file is in the way.
HRESULT RestoreKeyFileRecord(TaggedRecord* record, const WCHAR* folder) {
    if (record == nullptr || folder == nullptr)
        return E_INVALIDARG;
    Record inner;
    HRESULT hr = OpenInner(record, kTagKeyFile, kKeyFileSchema, &inner);
    const WCHAR* stored = nullptr;
    uint32_t length = 0, units = 0;
    if (SUCCEEDED(hr))
        hr = RecordGetString(inner.p, kTagKeyFilePath, 1, &stored, &length);
    // A text cut short by a NUL inside it is not the name that was written.
    if (SUCCEEDED(hr))
        hr = RecordGetStringUnits(inner.p, kTagKeyFilePath, 1, &units);
    if (SUCCEEDED(hr) && units != length)
        hr = E_INVALID_NAME;
    const WCHAR* name = nullptr;
    if (SUCCEEDED(hr))
        hr = RestoredName(stored, &name);
    const BYTE* content = nullptr;
    uint32_t size = 0;
    if (SUCCEEDED(hr))
        hr = RecordGetBinary5(inner.p, kTagKeyFileContent, 1, &content, &size);
    Heap path;
    if (SUCCEEDED(hr))
        hr = PathJoin(folder, name, path.out());
    if (FAILED(hr))
        return hr;
    // Only a regular file is replaced; a link, a folder or anything else there
    // stays and the restore fails. (The rename that puts the new file in place
    // replaces a directory entry and never follows a link.)
    char* utf8 = nullptr;
    // lstat takes a narrow path, so the joined wide path is converted to UTF-8 first.
    hr = WideToUtf8(path.p, &utf8, nullptr);
    if (FAILED(hr))
        return hr;
    struct stat link;
    const int failed = lstat(utf8, &link);
    // errno is saved before free, which may change it.
    const int error = errno;
    free(utf8);
    if (failed == 0 && !S_ISREG(link.st_mode))
        return E_DENIED;
    // A missing file is fine and is created; any other lstat failure is returned as its HRESULT.
    if (failed != 0 && error != ENOENT)
        return HResultFromErrno(error);
    return WriteWholeFileWithMode(path.p, content, size, 0600);
}

// ---- Objects from descriptors ----

HRESULT CreateUserAccessFromDescriptor(const BYTE* buffer, uint32_t size, const WCHAR* folder,
                                       iVQUserAccess** userAccess) {
    // Parses the descriptor, reads its kind and makes the matching object, which loads from the
    // whole parsed outer record together with folder; *userAccess is set only on success and
    // otherwise stays null.
    if (userAccess == nullptr || size == 0 || buffer == nullptr)
        return E_INVALIDARG;
    *userAccess = nullptr;
    Record record;
    HRESULT hr = ParsePersonalAccessDescriptor(buffer, size, &record.p);
    uint32_t kind = 0;
    if (SUCCEEDED(hr))
        hr = RecordGetDword(record.p, kTagKind, 1, &kind);
    ComRef<iVQUserAccess> made;
    if (SUCCEEDED(hr))
        hr = MakeUserAccess(kind, &made.p);
    if (SUCCEEDED(hr))
        hr = made.p->LoadFromDescriptor(folder, record.p);
    if (FAILED(hr))
        return hr;
    *userAccess = made.detach();
    return S_OK;
}

// A null or empty buffer is S_FALSE. A parse failure or a missing reference item is returned as an
// error, but an unreadable inner reference is S_FALSE again. The file bytes, id and name must all
// be readable, even those whose outputs are null.
HRESULT GetDescriptorAccessFileInfo(CountedString buffer, CountedString* fileBytes, GUID* id,
                                    CountedString* name) {
    if (buffer == nullptr || CountedStringByteLen(buffer) == 0)
        return S_FALSE;
    Record record;
    HRESULT hr = ParsePersonalAccessDescriptor(buffer, CountedStringByteLen(buffer), &record.p);
    const BYTE* data = nullptr;
    uint32_t length = 0;
    if (SUCCEEDED(hr))
        hr = RecordGetBinary6(record.p, kTagReference, 1, &data, &length);
    if (FAILED(hr))
        return hr;
    Record inner;
    if (FAILED(OpenInner(record.p, kTagReference, kReferenceSchema, &inner)))
        return S_FALSE;
    Counted bytes, text;
    GUID fileId{};
    hr = CopyItem(inner.p, kTagFileBytes, bytes.out());
    if (SUCCEEDED(hr))
        hr = RecordGetGuid(inner.p, kTagFileId, 1, &fileId);
    if (SUCCEEDED(hr)) {
        const WCHAR* nameText = nullptr;
        uint32_t nameLength = 0;
        hr = RecordGetString(inner.p, kTagFileName, 1, &nameText, &nameLength);
        if (SUCCEEDED(hr)) {
            text.p = CountedStringAllocLen(nameText, nameLength);
            hr = text.p != nullptr ? S_OK : E_OUTOFMEMORY;
        }
    }
    if (FAILED(hr))
        return hr;
    if (fileBytes != nullptr)
        *fileBytes = bytes.detach();
    if (id != nullptr)
        *id = fileId;
    if (name != nullptr)
        *name = text.detach();
    return S_OK;
}

// Only a file descriptor holds an access file, so a key descriptor gives E_NOTFOUND. Only the file
// is loaded; name, id and digest are not read.
HRESULT OpenDescriptorAccessFile(const BYTE* buffer, uint32_t size, iAccessFile** file) {
    if (file == nullptr)
        return E_INVALIDARG;
    *file = nullptr;
    Record record;
    HRESULT hr = ParsePersonalAccessDescriptor(buffer, size, &record.p);
    uint32_t kind = 0;
    if (SUCCEEDED(hr))
        hr = RecordGetDword(record.p, kTagKind, 1, &kind);
    if (FAILED(hr))
        return hr;
    if (kind != kUserAccessFile)
        return E_NOTFOUND;
    return ReadAccessFileReference(record.p, file, nullptr, nullptr, nullptr);
}

// ---- The personal key object ----

HRESULT CPAK::GetKeyDescriptor(BYTE** buffer, uint32_t* size) {
    // The key blob follows keyType: the password wrapping data for a password key, the certificate
    // data for a certificate key; any other type, or a null blob, is E_FAIL. The descriptor holds
    // no history, and holds the key file record only when a path is known and the file could be
    // read.
    if (buffer == nullptr || size == nullptr)
        return E_INVALIDARG;
    *buffer = nullptr;
    *size = 0;
    if (keyType != kPersonalKeyPassword && keyType != kPersonalKeyCertificate)
        return E_FAIL;
    CountedString blob = keyType == kPersonalKeyPassword ? passwordWrappingData : certificateData;
    if (blob == nullptr)
        return E_FAIL;
    BYTE* keyRecord = nullptr;
    uint32_t keyRecordSize = 0;
    HRESULT hr =
        BuildPersonalKeyRecord(keyType, blob, &savedTime, nullptr, 0, &keyRecord, &keyRecordSize);
    if (FAILED(hr))
        return hr;
    Heap keyFile;
    // A failure to get the key file path fails the call; a null path only leaves the key file out.
    hr = GetKeyFilePath(keyFile.out());
    BYTE* fileRecord = nullptr;
    uint32_t fileRecordSize = 0;
    if (SUCCEEDED(hr) && keyFile.p != nullptr)
        BuildKeyFileRecord(keyFile.p, &fileRecord, &fileRecordSize); // failure: no tag 19
    if (SUCCEEDED(hr))
        hr = BuildPersonalAccessDescriptor(nullptr, 0, keyRecord, keyRecordSize, fileRecord,
                                           fileRecordSize, buffer, size);
    // The key record is freed as it is, but the key file record holds the file's content and is
    // wiped before it is freed.
    free(keyRecord);
    if (fileRecord != nullptr) {
        WipeBuffer(fileRecord, fileRecordSize); // the key file's content
        free(fileRecord);
    }
    return hr;
}

// Clear runs first, so a failing load leaves the object cleared rather than holding its old key.
// The time is not asked for, so a time of any width is accepted here.
HRESULT CPAK::LoadFromDescriptor(const WCHAR*, TaggedRecord* descriptor) {
    if (descriptor == nullptr)
        return E_INVALIDARG;
    Clear();
    uint32_t type = 0;
    Counted blob, digest;
    HRESULT hr = ReadPersonalKeyRecord(descriptor, &type, nullptr, blob.out(), digest.out());
    if (FAILED(hr))
        return hr;
    // An empty blob item gives a null copy through CopyItem and is refused here.
    if (blob.p == nullptr)
        return E_INVALID_DATA;
    // Only password and certificate key types are taken.
    if (type != kPersonalKeyPassword && type != kPersonalKeyCertificate)
        return E_UNEXPECTED;
    return TakeKeyBlob(type, blob.p);
}
