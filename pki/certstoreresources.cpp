// The certificate-store resources: a safe-storage store of certificate files
// with its XML index kept in step.
//
// Robustness beyond the plain pairing of storage and index:
// - an entry name taken from the index reaches the storage only when it is a
//   "{GUID}.cer" / "{GUID}.crl" name (IsCertStoreFileName);
// - an index text that does not parse is rebuilt from the store's files like a
//   missing one: the index is derived data, and a damaged one must not lock
//   the user out of the store;
// - a rebuild passes over names of the store that are not folders (the
//   directory kind lists its index file among the folders) and files whose
//   names the stores never make, and a failed rebuild closes the store again.
#include "pki/certstoreresources.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "crypto/algcatalogue.h"
#include "pki/asnobject.h"
#include "pki/certstorexml.h"
#include "pki/safestorage.h"
#include "runtime/checks.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/textformats.h"

#include "pki/internal/pkiutil.h"

namespace {

// Flags a null pointer through VQ_RUNTIME_CHECK and still returns false, so the caller can answer
// E_INVALIDARG instead of dereferencing it.
template <class T> bool Valid(T* pointer) {
    VQ_RUNTIME_CHECK(pointer != nullptr);
    return pointer != nullptr;
}

// Folds success codes other than S_OK, such as S_FALSE, into S_OK. Failures pass through
// unchanged, so callers of the interface see only S_OK or a failure.
HRESULT PositiveToOk(HRESULT hr) {
    return SUCCEEDED(hr) ? S_OK : hr;
}

// Skips null slots. FindIssuers nulls each candidate whose reference Collect has taken, so those
// are not released twice. Frees the array itself even when the count is 0.
void ReleaseObjects(iAsnObject** objects, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (objects[i])
            objects[i]->Release();
    free(objects);
}

void FreeWideArray(WCHAR** names, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        free(names[i]);
    free(names);
}

void FreeCountedArray(CountedString* names, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        CountedStringFree(names[i]);
    free(names);
}

// The object's file name as a store entry name. E_INVALIDARG without one,
// E_INVALID_DATA for a name the stores never make.
HRESULT EntryName(iAsnObject* object, HeapText* name) {
    WCHAR* fileName = nullptr;
    HRESULT hr = object->GetFileName(&fileName);
    name->reset(fileName);
    if (FAILED(hr) || fileName == nullptr)
        return E_INVALIDARG;
    return IsCertStoreFileName(fileName) ? S_OK : E_INVALID_DATA;
}

// Two zero-length strings count as equal without calling memcmp. A shorter string never matches a
// longer one.
bool SameBytes(CountedString a, CountedString b) {
    const uint32_t length = CountedStringByteLen(a);
    return length == CountedStringByteLen(b) && (length == 0 || memcmp(a, b, length) == 0);
}

// A store is open exactly when m_store holds its name, and most methods require that through
// NeedOpenStore. Changes go to the storage first and to the index second, and the index text
// reaches the storage only in WriteIndex.
class CCSResources : public virtual CVQInternalComRootTpl<CCSResources>,
                     public virtual iCertStoreResources {
public:
    VQ_COM_ROOT_IUNKNOWN(CCSResources)
    VQ_INTERFACE_MAP_BEGIN(iCertStoreResources)
    VQ_INTERFACE_ENTRY(iCertStoreResources)
    VQ_INTERFACE_MAP_END()

    HRESULT Init(int32_t kind) override {
        // Storage and index are built into locals and committed only when both succeed. A failing
        // Init leaves the members as they were.
        PkiRef<iSafeStorage> storage;
        HRESULT hr;
        switch (kind) {
        case kCertStoreKindContainer:
            // Registered by the container engine at start-up.
            if (GetContainerSafeStorageFactory() == nullptr)
                return E_NOTIMPL;
            hr = GetContainerSafeStorageFactory()(storage.put());
            break;
        case kCertStoreKindDirectory:
            hr = CreateDirectorySafeStorage(storage.put());
            break;
        case kCertStoreKindMemory:
            hr = CreateMemorySafeStorage(storage.put());
            break;
        // An unknown kind is refused before any storage is created.
        default:
            return E_INTERNAL;
        }
        if (FAILED(hr))
            return hr;
        PkiRef<iCertStoreXML> index;
        hr = CreateCertStoreXML(index.put());
        if (FAILED(hr))
            return hr;
        m_storage.reset(storage.detach());
        m_index.reset(index.detach());
        // A fresh Init starts with no open store and no rebuild in progress.
        m_store.reset();
        m_rebuilding = false;
        return S_OK;
    }

    HRESULT CreateStore(const WCHAR* store, uint32_t flags) override {
        if (!Valid(store))
            return E_INVALIDARG;
        if (!m_storage)
            return E_NOT_INITIALIZED;
        WCHAR* name = nullptr;
        HRESULT hr = WideStrDup(store, &name);
        if (FAILED(hr))
            return hr;
        HeapText nameHolder(name);
        // The storage takes only the replace bit of flags. The index is then loaded with no text
        // for the new store.
        hr = m_storage->Create(store, flags & kSafeStorageReplace);
        if (SUCCEEDED(hr))
            hr = m_index->Load(store, nullptr);
        if (FAILED(hr))
            return hr;
        // The name is kept only after storage and index both succeed, which marks the store as
        // open.
        m_store = std::move(nameHolder);
        return S_OK;
    }

    HRESULT OpenStore(const WCHAR* store) override {
        if (!m_storage)
            return E_NOT_INITIALIZED;
        if (m_store)
            return E_ALREADY_INITIALIZED;
        // A null store name selects kSafeStoreName.
        if (store == nullptr)
            store = kSafeStoreName;
        WCHAR* name = nullptr;
        HRESULT hr = WideStrDup(store, &name);
        if (FAILED(hr))
            return hr;
        HeapText nameHolder(name);
        hr = m_storage->Open(store);
        if (FAILED(hr))
            return hr;
        CountedString text = nullptr;
        hr = m_storage->ReadIndex(&text);
        if (SUCCEEDED(hr)) {
            hr = m_index->Load(store, text);
            // A Load answer of E_FAIL means the text did not parse. It is turned into E_NOTFOUND
            // so that a damaged index takes the same rebuild path as a missing one.
            CountedStringFree(text);
            // A damaged index is rebuilt like a missing one.
            if (hr == E_FAIL)
                hr = E_NOTFOUND;
        }
        if (hr == E_NOTFOUND) {
            // RebuildIndex opens and closes the storage itself, so it is closed first and reopened
            // after a successful rebuild. When the rebuild fails the storage stays closed and no
            // store is marked open.
            m_storage->Close();
            hr = RebuildIndex(store);
            if (SUCCEEDED(hr))
                hr = m_storage->Open(store);
            if (FAILED(hr))
                return hr;
        } else if (FAILED(hr)) {
            m_storage->Close();
            return hr;
        }
        m_store = std::move(nameHolder);
        return S_OK;
    }

    HRESULT RemoveStore(const WCHAR* store, uint32_t flags) override {
        if (!Valid(store))
            return E_INVALIDARG;
        if (!m_storage)
            return E_NOT_INITIALIZED;
        // Only the not-empty bit of flags reaches the storage. The index copy is deleted only
        // after the storage removal succeeded.
        HRESULT hr = m_storage->Remove(store, flags & kSafeStorageRemoveNotEmpty);
        if (FAILED(hr))
            return hr;
        // The side-path copy of the index is optional: its absence is normal.
        hr = m_index->DeleteFile(store);
        return hr == E_NOTFOUND ? S_OK : PositiveToOk(hr);
    }

    HRESULT Rewrap(IUnknown* cryptoService, const GUID* wrappingId, void* passThrough,
                   void* keyHandle) override {
        if (!m_storage)
            return E_NOT_INITIALIZED;
        return PositiveToOk(m_storage->Rewrap(cryptoService, wrappingId, passThrough, keyHandle));
    }

    HRESULT CloseStore() override {
        // The index is written before the storage closes. If the write or the close fails, m_store
        // is kept, so the store counts as open and CloseStore can be called again.
        HRESULT hr = NeedOpenStore();
        if (SUCCEEDED(hr))
            hr = WriteIndex();
        if (SUCCEEDED(hr))
            hr = m_storage->Close();
        if (FAILED(hr))
            return hr;
        m_store.reset();
        return S_OK;
    }

    HRESULT CreateFolder(const WCHAR* folder, uint32_t flags) override {
        if (!Valid(folder))
            return E_INVALIDARG;
        HRESULT hr = NeedOpenStore();
        if (SUCCEEDED(hr))
            hr = m_storage->CreateFolder(folder, flags & kSafeStorageReplace);
        if (SUCCEEDED(hr))
            hr = m_index->AddFolder(folder, flags & kCertXmlReplace);
        return PositiveToOk(hr);
    }

    HRESULT RemoveFolder(const WCHAR* folder, uint32_t flags) override {
        if (!Valid(folder))
            return E_INVALIDARG;
        HRESULT hr = NeedOpenStore();
        if (SUCCEEDED(hr))
            hr = m_storage->RemoveFolder(folder, flags & kSafeStorageRemoveNotEmpty);
        if (SUCCEEDED(hr))
            hr = m_index->RemoveFolder(folder);
        return PositiveToOk(hr);
    }

    HRESULT AddCertificate(iAsnObject* object, const WCHAR* folder) override {
        if (!Valid(object) || !Valid(folder))
            return E_INVALIDARG;
        HRESULT hr = NeedOpenStore();
        if (FAILED(hr))
            return hr;
        CountedString der = nullptr;
        hr = object->GetEncoded(&der);
        if (FAILED(hr))
            return hr;
        WCHAR* fileName = nullptr;
        // The file name is derived from the certificate's DER through MakeCertFileName. Identical
        // DER always yields the same entry name.
        hr = MakeCertFileName(der, kCertFileKindCer, &fileName);
        HeapText fileNameHolder(fileName);
        if (SUCCEEDED(hr))
            hr = object->SetFileName(fileName);
        if (SUCCEEDED(hr))
            hr = m_storage->WriteEntry(fileName, der, folder, 0);
        CountedStringFree(der);
        if (SUCCEEDED(hr))
            hr = m_index->AddCertificate(object, folder, kCertXmlAddAll);
        return PositiveToOk(hr);
    }

    HRESULT RemoveCertificate(iAsnObject* object, const WCHAR* folder) override {
        if (!Valid(object) || !Valid(folder))
            return E_INVALIDARG;
        HRESULT hr = NeedOpenStore();
        if (FAILED(hr))
            return hr;
        HeapText fileName;
        // The name comes from the object, not from its DER. It is removed from the storage first
        // and from the index only when that succeeded.
        hr = EntryName(object, &fileName);
        if (SUCCEEDED(hr))
            hr = m_storage->DeleteEntry(fileName.get(), folder);
        if (SUCCEEDED(hr))
            hr = m_index->RemoveCertificate(folder, fileName.get());
        return PositiveToOk(hr);
    }

    HRESULT LoadCertificate(iAsnObject* object, const WCHAR* folder) override {
        if (!Valid(object) || !Valid(folder))
            return E_INVALIDARG;
        if (!m_storage)
            return E_NOT_INITIALIZED;
        // While a rebuild runs, no store is marked open, yet loading is allowed. This is how
        // IndexFolder and Collect read entries.
        if (!m_store && !m_rebuilding)
            return E_NOT_INITIALIZED;
        HeapText fileName;
        HRESULT hr = EntryName(object, &fileName);
        if (FAILED(hr))
            return hr;
        CountedString data = nullptr;
        hr = m_storage->ReadEntry(fileName.get(), folder, &data);
        if (FAILED(hr))
            return hr;
        hr = object->Load(data, kAsnObjectCertificate, 0);
        CountedStringFree(data);
        return PositiveToOk(hr);
    }

    HRESULT GetFoldersOfCertificate(iAsnObject* object, CountedString** names,
                                    uint32_t* count) override {
        if (!Valid(object) || !Valid(names) || !Valid(count))
            return E_INVALIDARG;
        HRESULT hr = NeedOpenStore();
        if (FAILED(hr))
            return hr;
        CountedString der = nullptr;
        hr = object->GetEncoded(&der);
        if (FAILED(hr))
            return hr;
        WCHAR* fileName = nullptr;
        // The file name is recomputed from the DER rather than taken from the object, so an object
        // whose name was never set is still found.
        hr = MakeCertFileName(der, kCertFileKindCer, &fileName);
        CountedStringFree(der);
        HeapText fileNameHolder(fileName);
        if (SUCCEEDED(hr))
            hr = m_index->FindFoldersOfFile(fileName, names, count);
        return PositiveToOk(hr);
    }

    HRESULT FindIssuers(iAsnObject* object, const WCHAR* const* folders, uint32_t folderCount,
                        iAsnObject*** issuers, uint32_t* count) override {
        if (!Valid(object) || !Valid(issuers) || !Valid(count))
            return E_INVALIDARG;
        HRESULT hr = NeedOpenStore();
        if (FAILED(hr))
            return hr;

        // The folders to search: the given ones, else every folder of the store.
        WCHAR** list = nullptr;
        uint32_t listCount = 0;
        // Each given name is duplicated into a calloc'd list, so a failure partway leaves null
        // slots that FreeWideArray can free. A null entry fails with E_INVALIDARG.
        if (folders != nullptr && folderCount != 0) {
            list = static_cast<WCHAR**>(calloc(folderCount, sizeof(WCHAR*)));
            if (list == nullptr)
                return E_OUTOFMEMORY;
            listCount = folderCount;
            for (uint32_t i = 0; SUCCEEDED(hr) && i < folderCount; ++i)
                hr = folders[i] != nullptr ? WideStrDup(folders[i], &list[i]) : E_INVALIDARG;
        } else {
            hr = m_storage->ListFolders(&list, &listCount);
        }
        if (FAILED(hr)) {
            FreeWideArray(list, listCount);
            return hr;
        }

        CertSummary* summary = nullptr;
        CountedString digestText = nullptr, keyIdText = nullptr;
        hr = object->GetSummary(&summary);
        if (SUCCEEDED(hr))
            hr = Base64EncodeCountedString(summary->issuerDigest, &digestText);
        if (SUCCEEDED(hr) && summary->authorityKeyId != nullptr)
            hr = Base64EncodeCountedString(summary->authorityKeyId, &keyIdText);
        FreeCertSummary(summary);

        iAsnObject** found = nullptr;
        uint32_t foundCount = 0;
        // A failure while reading the summary skips the search entirely and reaches the cleanup
        // below.
        for (uint32_t f = 0; SUCCEEDED(hr) && f < listCount; ++f) {
            iAsnObject** candidates = nullptr;
            uint32_t candidateCount = 0;
            hr = m_index->FindIssuerCandidates(list[f], digestText, keyIdText, &candidates,
                                               &candidateCount);
            // A folder with no candidates is not an error; the search moves on to the next folder.
            if (hr == E_NOTFOUND) {
                hr = S_OK;
                continue;
            }
            for (uint32_t c = 0; SUCCEEDED(hr) && c < candidateCount; ++c) {
                hr = Collect(candidates[c], list[f], &found, &foundCount);
                candidates[c] = nullptr; // Collect took the reference
            }
            ReleaseObjects(candidates, candidateCount);
        }
        FreeWideArray(list, listCount);
        CountedStringFree(digestText);
        CountedStringFree(keyIdText);
        if (FAILED(hr)) {
            ReleaseObjects(found, foundCount);
            return hr;
        }
        // An empty result is still handed out as a one-slot zeroed array with count 0, so the
        // caller always receives a non-null array to free.
        if (found == nullptr) {
            found = static_cast<iAsnObject**>(calloc(1, sizeof(iAsnObject*)));
            if (found == nullptr)
                return E_OUTOFMEMORY;
        }
        *issuers = found;
        *count = foundCount;
        return S_OK;
    }

    // These four slots take no action and report success.
    HRESULT Reserved1() override { return S_OK; }
    HRESULT Reserved2() override { return S_OK; }
    HRESULT Reserved3() override { return S_OK; }
    HRESULT Reserved4() override { return S_OK; }

    HRESULT IsFolder(const WCHAR* folder, BOOL* isFolder) override {
        if (!Valid(folder) || !Valid(isFolder))
            return E_INVALIDARG;
        HRESULT hr = NeedOpenStore();
        // Asks the storage, not the index, whether the name is a folder.
        return FAILED(hr) ? hr : PositiveToOk(m_storage->IsFolder(folder, isFolder));
    }

    HRESULT ListFolders(CountedString** names, uint32_t* count) override {
        HRESULT hr = NeedOpenStore();
        return FAILED(hr) ? hr : PositiveToOk(m_index->ListFolders(names, count));
    }

    HRESULT ListCertificates(const WCHAR* folder, iAsnObject*** objects, uint32_t* count) override {
        HRESULT hr = NeedOpenStore();
        return FAILED(hr) ? hr : PositiveToOk(m_index->ListCertificates(folder, objects, count));
    }

    HRESULT SearchBySubject(const WCHAR* folder, const WCHAR* text, BOOL exact,
                            iAsnObject*** objects, uint32_t* count) override {
        HRESULT hr = NeedOpenStore();
        return FAILED(hr)
                   ? hr
                   : PositiveToOk(m_index->SearchBySubject(folder, text, exact, objects, count));
    }

    HRESULT FindByFileName(const WCHAR* folder, const WCHAR* text, iAsnObject** object) override {
        HRESULT hr = NeedOpenStore();
        return FAILED(hr) ? hr : PositiveToOk(m_index->FindByFileName(folder, text, object));
    }

    HRESULT CheckIndex(const WCHAR* store, BOOL rebuild, BOOL* valid) override {
        if (!Valid(store))
            return E_INVALIDARG;
        if (!m_storage)
            return E_NOT_INITIALIZED;
        // Checking and rebuilding work on a closed store only; while one is open the answer is
        // E_BUSY.
        if (m_store)
            return E_BUSY;
        HRESULT hr = m_index->OpenFile(store, 0);
        BOOL isValid = FALSE;
        if (SUCCEEDED(hr))
            hr = m_index->Validate(&isValid);
        if (FAILED(hr))
            return hr;
        // The rebuild's own status is dropped. valid reports the index as it was found, before any
        // rebuild.
        if (rebuild && !isValid)
            (void)RebuildIndex(store);
        if (valid != nullptr)
            *valid = isValid;
        return S_OK;
    }

    HRESULT RebuildIndex(const WCHAR* store) override {
        if (!Valid(store))
            return E_INVALIDARG;
        if (!m_storage)
            return E_NOT_INITIALIZED;
        if (m_store)
            return E_BUSY;
        // Set before the storage opens, so that LoadCertificate accepts calls while m_store is
        // still null.
        m_rebuilding = true;
        HRESULT hr = m_storage->Open(store);
        if (FAILED(hr)) {
            m_rebuilding = false;
            return hr;
        }
        // The replace flag makes the index start empty, so it holds only what IndexAllFolders
        // finds.
        hr = m_index->OpenFile(store, kCertXmlReplace);
        if (SUCCEEDED(hr))
            hr = IndexAllFolders();
        if (SUCCEEDED(hr))
            hr = WriteIndex();
        // Closed also after a failure, so that the object can be used again.
        HRESULT closed = m_storage->Close();
        m_rebuilding = false;
        if (FAILED(hr))
            return hr;
        // The close status is reported only when the rebuild itself succeeded; otherwise the
        // rebuild's failure is returned.
        return FAILED(closed) ? closed : S_OK;
    }

    HRESULT GetFileKind(const WCHAR* fileName, int32_t* kind) override {
        // The scope prefix selects the free function of the same name rather than this method.
        return ::GetFileKind(fileName, kind);
    }

    HRESULT SaveIndex() override {
        HRESULT hr = NeedOpenStore();
        return FAILED(hr) ? hr : WriteIndex();
    }

private:
    // A store counts as open only when Init has built the storage and a store name is held.
    HRESULT NeedOpenStore() const { return m_storage && m_store ? S_OK : E_NOT_INITIALIZED; }

    HRESULT WriteIndex() {
        CountedString text = nullptr;
        HRESULT hr = m_index->GetText(&text);
        if (SUCCEEDED(hr))
            hr = m_storage->WriteIndex(text);
        // The index text is freed whether or not the storage write succeeded.
        CountedStringFree(text);
        return PositiveToOk(hr);
    }

    // Takes the candidate's reference: loads its DER from the folder and
    // appends it unless an object already found has the same DER.
    HRESULT Collect(iAsnObject* candidate, const WCHAR* folder, iAsnObject*** found,
                    uint32_t* foundCount) {
        // The holder releases the candidate on every early return. It gives up the reference only
        // when the candidate is appended.
        PkiRef<iAsnObject> holder(candidate);
        HRESULT hr = LoadCertificate(candidate, folder);
        if (FAILED(hr))
            return hr;
        CountedString der = nullptr;
        hr = candidate->GetEncoded(&der);
        if (FAILED(hr))
            return hr;
        bool duplicate = false;
        // Duplicates are found by comparing full DER bytes with every object collected so far,
        // across all folders. A certificate found in two folders is therefore returned once.
        for (uint32_t i = 0; SUCCEEDED(hr) && !duplicate && i < *foundCount; ++i) {
            CountedString other = nullptr;
            hr = (*found)[i]->GetEncoded(&other);
            if (SUCCEEDED(hr))
                duplicate = SameBytes(der, other);
            CountedStringFree(other);
        }
        CountedStringFree(der);
        if (FAILED(hr) || duplicate)
            return hr;
        // The array grows by one slot per append. On an allocation failure the old array stays
        // valid and keeps its count.
        auto* grown =
            static_cast<iAsnObject**>(realloc(*found, (*foundCount + 1) * sizeof(iAsnObject*)));
        if (grown == nullptr)
            return E_OUTOFMEMORY;
        grown[*foundCount] = holder.detach();
        *found = grown;
        ++*foundCount;
        return S_OK;
    }

    // Lists every folder of the open store and its ".cer" files in the index.
    HRESULT IndexAllFolders() {
        WCHAR** folders = nullptr;
        uint32_t folderCount = 0;
        HRESULT hr = m_storage->ListFolders(&folders, &folderCount);
        for (uint32_t f = 0; SUCCEEDED(hr) && f < folderCount; ++f) {
            BOOL isFolder = FALSE;
            // The directory kind lists its index file among the folders, so each name is checked
            // with IsFolder before it is indexed.
            hr = m_storage->IsFolder(folders[f], &isFolder);
            if (SUCCEEDED(hr) && isFolder)
                hr = IndexFolder(folders[f]);
        }
        FreeWideArray(folders, folderCount);
        return hr;
    }

    HRESULT IndexFolder(const WCHAR* folder) {
        // The folder is added without the replace flag, to an index that RebuildIndex opened
        // empty.
        HRESULT hr = m_index->AddFolder(folder, 0);
        if (FAILED(hr))
            return hr;
        CountedString* files = nullptr;
        uint32_t fileCount = 0;
        hr = m_storage->ListFiles(folder, &files, &fileCount);
        for (uint32_t i = 0; SUCCEEDED(hr) && i < fileCount; ++i) {
            const WCHAR* file = files[i];
            int32_t kind = 0;
            // Null names, names without a .cer or .crl suffix and names the stores never make are
            // skipped silently.
            if (file == nullptr || FAILED(::GetFileKind(file, &kind)) || !IsCertStoreFileName(file))
                continue;
            if (kind != kCertFileKindCer)
                continue; // revocation lists are kept but not indexed
            PkiRef<iAsnObject> object;
            hr = CreateAsnObject(object.put());
            if (SUCCEEDED(hr))
                hr = object->SetFileName(file);
            if (SUCCEEDED(hr))
                hr = LoadCertificate(object.get(), folder);
            if (SUCCEEDED(hr))
                hr = m_index->AddCertificate(object.get(), folder, kCertXmlAddAll);
        }
        FreeCountedArray(files, fileCount);
        return hr;
    }

    // The storage holds the entry bytes and the index file's text.
    PkiRef<iSafeStorage> m_storage;
    // The in-memory index that answers listings and searches.
    PkiRef<iCertStoreXML> m_index;
    // The name of the open store, or null when no store is open.
    HeapText m_store;
    // True only during RebuildIndex.
    bool m_rebuilding = false;
};

// Both letter cases are accepted, while MakeCertFileName itself writes uppercase digits.
bool IsHexDigit(WCHAR c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

} // namespace

HRESULT CreateCertStoreResources(iCertStoreResources** out) {
    VQ_RUNTIME_CHECK(out != nullptr);
    if (out == nullptr)
        return E_INVALIDARG;
    // The new object must still be set up with Init before any other call.
    return CVQInternalComRootTpl<CCSResources>::CreateInstance(IID_iCertStoreResources,
                                                               reinterpret_cast<void**>(out));
}

HRESULT MakeCertFileName(CountedString der, int32_t kind, WCHAR** name) {
    if (!Valid(name))
        return E_INVALIDARG;
    CountedString digest = nullptr;
    HRESULT hr = PkiDigestByHashIndex(kHashIndexMd5, der, &digest);
    if (FAILED(hr))
        return hr;
    // Any digest that is not exactly 16 bytes is refused with E_UNEXPECTED, since the name needs
    // sixteen bytes.
    if (CountedStringByteLen(digest) != 16) {
        CountedStringFree(digest);
        return E_UNEXPECTED;
    }
    // Example: digest bytes starting 01 02 03 04 give data1 = 0x04030201, which is printed as
    // "04030201".
    const auto* b = reinterpret_cast<const uint8_t*>(digest);
    // The digest read as a GUID in memory layout: three little-endian numbers,
    // then eight bytes in order.
    const uint32_t data1 = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    const unsigned data2 = b[4] | (b[5] << 8);
    const unsigned data3 = b[6] | (b[7] << 8);
    hr = FormatAlloc(name, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}%ls", data1, data2,
                     data3, b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15],
                     kind == kCertFileKindCer ? L".cer" : L".crl");
    CountedStringFree(digest);
    return hr;
}

HRESULT GetFileKind(const WCHAR* fileName, int32_t* kind) {
    if (!Valid(fileName) || !Valid(kind))
        return E_INVALIDARG;
    const size_t length = wcslen(fileName);
    // Names shorter than the four-character suffix, and any name without one of the two suffixes,
    // answer E_NOTFOUND.
    if (length < 4)
        return E_NOTFOUND;
    const WCHAR* suffix = fileName + length - 4;
    // The comparison is case-sensitive, so "a.CER" is not recognised.
    if (wcscmp(suffix, L".cer") == 0) {
        *kind = kCertFileKindCer;
        return S_OK;
    }
    if (wcscmp(suffix, L".crl") == 0) {
        *kind = kCertFileKindCrl;
        return S_OK;
    }
    return E_NOTFOUND;
}

BOOL IsCertStoreFileName(const WCHAR* fileName) {
    // "{" 8-4-4-4-12 hexadecimal digits "}" then ".cer" or ".crl".
    static const WCHAR kPattern[] = L"{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    if (fileName == nullptr)
        return FALSE;
    const size_t patternLength = wcslen(kPattern);
    // The pattern is 38 characters, so a valid name is exactly 42 characters long including the
    // suffix.
    if (wcslen(fileName) != patternLength + 4)
        return FALSE;
    for (size_t i = 0; i < patternLength; ++i) {
        const bool ok = kPattern[i] == L'x' ? IsHexDigit(fileName[i]) : fileName[i] == kPattern[i];
        if (!ok)
            return FALSE;
    }
    const WCHAR* suffix = fileName + patternLength;
    return wcscmp(suffix, L".cer") == 0 || wcscmp(suffix, L".crl") == 0 ? TRUE : FALSE;
}
