// The mandatory accesses manager and the direct road of new containers.
//
// A manager keeps the parsed list and, per entry, what was loaded for it: an
// access file (with its id) or the certificates of a certificate file (with
// the ids of the accesses they give), the file's digest and whether it matched
// the pinned one. Each entry is loaded at most once; a failed load is tried
// again at the next use.
//
// Loading an entry looks in this order, and a copy whose digest differs from
// the pinned one is dropped before the next place is tried:
//   1. an access file in the copy folders (AccessFilesCacheLocation),
//   2. an access file at the location (loaded even with another digest, which
//      then blocks the entry),
//   3. a certificate file in the copy folders,
//   4. a certificate file at the location (as 2).
#include "personal/MandatoryAccesses.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "access/accessops.h"
#include "access/afloader.h"
#include "access/hashbuffer.h"
#include "access/wrapping.h"
#include "config/settings.h"
#include "pki/certapi.h"
#include "pki/certfiles.h"
#include "runtime/interfaces.h"
#include "runtime/status.h"
#include "runtime/textformats.h"

namespace {

// Owns a counted string; out() frees any earlier value before handing out the slot, so one holder
// can be filled more than once without leaking.
struct Counted {
    CountedString p = nullptr;
    Counted() = default;
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() { CountedStringFree(p); }
    CountedString* out() {
        CountedStringFree(p);
        p = nullptr;
        return &p;
    }
};

struct HeapText {
    WCHAR* p = nullptr;
    ~HeapText() { free(p); }
};

// Both digests must be present and of the same byte length before the bytes are compared; a null
// on either side fails the check.
HRESULT CompareMandatoryHash(CountedString pinned, CountedString found) {
    const uint32_t length = CountedStringByteLen(pinned);
    if (pinned == nullptr || found == nullptr || length != CountedStringByteLen(found))
        return E_VQ_VQKI_MANDATORY_HASH_CHECK_FAILED;
    return memcmp(pinned, found, length) == 0 ? S_OK : E_VQ_VQKI_MANDATORY_HASH_CHECK_FAILED;
}

// The part of path after its last '/' (the whole path when it has none or
// ends with one).
const WCHAR* FileNamePart(const WCHAR* path) {
    // For "dir/sub/file.af" the result is "file.af".
    const WCHAR* slash = wcsrchr(path, L'/');
    if (slash == nullptr || slash[1] == 0)
        return path;
    return slash + 1;
}

// Strips leading zero bytes, keeping at least one byte.
HRESULT StrippedCopy(CountedString value, CountedString* copy) {
    // Example: the bytes 00 00 01 00 01 (length 5) lose two bytes and give 01 00 01; 00 00 gives a
    // single 00, since skip stops one short of the length.
    const uint32_t length = CountedStringByteLen(value);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(value);
    uint32_t skip = 0;
    while (skip + 1 < length && bytes[skip] == 0)
        ++skip;
    *copy = CountedStringAllocBytes(bytes + skip, length - skip);
    return *copy != nullptr ? S_OK : E_OUTOFMEMORY;
}

// One certificate's public-key parts, its encoding and display name, and the id of the access it
// gives.
struct MandatoryCertificate {
    ComRef<iCertApi> certificate;
    Counted modulus, exponent, encoded, displayName;
    GUID id = {};
};

// The certificates a loader handed out, with their encodings; frees both
// arrays.
struct LoadedCertificates {
    // Filled by LoadCertificateFile; count is the length of both arrays.
    iCertApi** certificates = nullptr;
    CountedString* encodings = nullptr;
    uint32_t count = 0;
    WCHAR* path = nullptr;
    CountedString digest = nullptr;
    LoadedCertificates() = default;
    LoadedCertificates(const LoadedCertificates&) = delete;
    LoadedCertificates& operator=(const LoadedCertificates&) = delete;
    ~LoadedCertificates() { Drop(); }
    // Releases each certificate and frees each encoding, then the arrays, path and digest, and
    // resets every field so Drop can run again.
    void Drop() {
        for (uint32_t i = 0; i < count; ++i) {
            if (certificates != nullptr && certificates[i] != nullptr)
                certificates[i]->Release();
            if (encodings != nullptr)
                CountedStringFree(encodings[i]);
        }
        free(certificates);
        free(encodings);
        free(path);
        CountedStringFree(digest);
        certificates = nullptr;
        encodings = nullptr;
        count = 0;
        path = nullptr;
        digest = nullptr;
    }
    HRESULT Load(const WCHAR* name, BOOL copyFolders, uint32_t hashKind) {
        // Dropping first lets a second Load on the same object free the earlier result.
        Drop();
        return LoadCertificateFile(name, nullptr, 0, 0, copyFolders, hashKind, &certificates,
                                   &encodings, &count, &path, &digest);
    }
};

HRESULT DescribeCertificate(iCertApi* certificate, CountedString encoding,
                            MandatoryCertificate* out) {
    Counted modulus, exponent;
    HRESULT hr = certificate->GetRsaPublicKey(modulus.out(), exponent.out());
    if (SUCCEEDED(hr))
        hr = StrippedCopy(modulus.p, out->modulus.out());
    if (SUCCEEDED(hr))
        hr = StrippedCopy(exponent.p, out->exponent.out());
    if (SUCCEEDED(hr))
        hr = certificate->GetSubjectDisplayName(out->displayName.out());
    if (SUCCEEDED(hr)) {
        out->encoded.p = CountedStringAllocBytes(encoding, CountedStringByteLen(encoding));
        if (out->encoded.p == nullptr)
            hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr))
        hr = ComputePublicKeyGuidFromBlobs(out->modulus.p, out->exponent.p,
                                           reinterpret_cast<uint8_t*>(&out->id));
    if (SUCCEEDED(hr)) {
        // The loader's array keeps its own reference, released by Drop, so the entry takes one
        // more before adopting it with reset.
        certificate->AddRef();
        out->certificate.reset(certificate);
    }
    return hr;
}

// Builds into a local vector and moves it into out only when every certificate was described, so a
// failure leaves out as it was.
HRESULT TakeCertificates(const LoadedCertificates& loaded,
                         std::vector<std::unique_ptr<MandatoryCertificate>>* out) {
    std::vector<std::unique_ptr<MandatoryCertificate>> made;
    for (uint32_t i = 0; i < loaded.count; ++i) {
        std::unique_ptr<MandatoryCertificate> one(new (std::nothrow) MandatoryCertificate);
        if (one == nullptr)
            return E_OUTOFMEMORY;
        const HRESULT hr =
            DescribeCertificate(loaded.certificates[i], loaded.encodings[i], one.get());
        if (FAILED(hr))
            return hr;
        try {
            made.push_back(std::move(one));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    *out = std::move(made);
    return S_OK;
}

// Removes the wrapping with the id when there is one.
HRESULT RemoveWrappingWithId(iCtlWrappings* wrappings, const GUID& id) {
    // A missing wrapping counts as success, so removing before adding works both for new and for
    // present accesses.
    uint32_t position = 0;
    HRESULT hr = wrappings->Find(&id, nullptr, &position);
    if (hr == E_NOTFOUND)
        return S_OK;
    if (FAILED(hr))
        return hr;
    return wrappings->RemoveAt(position);
}

// What one list entry loaded; policy points into the manager's list, so the entry must not outlive
// that list.
struct MandatoryEntry {
    const MandatoryAccessEntry* policy = nullptr; // owned by the manager's list
    BOOL enabled = TRUE;
    BOOL loaded = FALSE;
    // S_FALSE until a load sets it to the result of the digest comparison; a failure here blocks
    // AddEntryAccesses for the entry.
    HRESULT hashStatus = S_FALSE;
    Counted resolvedPath, fileName, fileDigest;
    BOOL isAccessFile = FALSE;
    ComRef<iAccessFile> accessFile;
    GUID accessFileId = {};
    std::vector<std::unique_ptr<MandatoryCertificate>> certificates;

    // The file's reference is moved in; swapping the strings leaves the entry's old values in the
    // caller's holders, which free them.
    void TakeAccessFile(ComRef<iAccessFile>* file, Counted* path, Counted* digest, const GUID& id) {
        accessFile.reset(file->detach());
        std::swap(resolvedPath.p, path->p);
        std::swap(fileDigest.p, digest->p);
        accessFileId = id;
        isAccessFile = TRUE;
    }
    // The name is the last part of the path the file was found at, or of the policy name when no
    // path was returned.
    HRESULT SetFileName() {
        fileName.p = CountedStringDup(
            FileNamePart(resolvedPath.p != nullptr ? resolvedPath.p : policy->name));
        return fileName.p != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    // An access file gives one access, a certificate file one per certificate; Check sums these
    // into the expected count.
    uint32_t AccessCount() const {
        return isAccessFile ? 1u : static_cast<uint32_t>(certificates.size());
    }
};

// An access file found by one of the two access-file steps, with its digest
// in the entry's kind.
HRESULT LoadAccessFileStep(const MandatoryEntry& entry, BOOL copyFolders, ComRef<iAccessFile>* file,
                           Counted* path, Counted* digest, GUID* id) {
    const WCHAR* name = entry.policy->name;
    // The copy-folder search takes no load flags; the location load is quiet.
    HRESULT hr = copyFolders
                     ? FindAccessFileInCache(name, nullptr, nullptr, file->out(), path->out())
                     : LoadAccessFileFromLocation(name, nullptr, kAfLoadQuiet, nullptr, nullptr,
                                                  file->out(), path->out(), kAfSourceNone);
    // A success without a file is reported as E_FILE_NOT_FOUND.
    if (FAILED(hr) || file->p == nullptr)
        return FAILED(hr) ? hr : E_FILE_NOT_FOUND;
    // The digest uses the entry's hash kind so it can be compared with the pinned one.
    hr = file->p->GetDigest(entry.policy->hashKind, digest->out());
    if (SUCCEEDED(hr))
        hr = file->p->GetId(id);
    return hr;
}

// Loads one entry (see the file's comment).
HRESULT LoadEntry(MandatoryEntry* entry) {
    // An entry already loaded returns at once; a failed load left loaded FALSE, so the next call
    // tries again.
    if (entry->loaded)
        return S_OK;
    const MandatoryAccessEntry& policy = *entry->policy;
    // The access-file steps run first, copy folders before the location; the certificate steps run
    // only when neither gave an access file.
    for (BOOL copyFolders : {TRUE, FALSE}) {
        ComRef<iAccessFile> file;
        Counted path, digest;
        GUID id = {};
        HRESULT hr = LoadAccessFileStep(*entry, copyFolders, &file, &path, &digest, &id);
        // file.p is tested before hr, so a step that found nothing moves on whatever its error.
        if (file.p == nullptr)
            continue; // nothing there: the next place
        if (FAILED(hr))
            return hr;
        const HRESULT compared = CompareMandatoryHash(policy.hash, digest.p);
        // Only a copy-folder result is skipped on mismatch; at the location the file is kept with
        // the failed comparison as hashStatus, so Check still sees the entry while Apply refuses
        // it.
        if (copyFolders && FAILED(compared))
            continue; // a stale or foreign copy: look at the location
        entry->TakeAccessFile(&file, &path, &digest, id);
        hr = entry->SetFileName();
        if (FAILED(hr))
            return hr;
        entry->hashStatus = compared;
        entry->loaded = TRUE;
        return S_OK;
    }
    for (BOOL copyFolders : {TRUE, FALSE}) {
        LoadedCertificates loaded;
        // Any load failure, not only a missing file, moves on to the next place.
        if (FAILED(loaded.Load(policy.name, copyFolders, policy.hashKind)))
            continue;
        const HRESULT compared = CompareMandatoryHash(policy.hash, loaded.digest);
        if (copyFolders && FAILED(compared))
            continue;
        HRESULT hr = TakeCertificates(loaded, &entry->certificates);
        if (FAILED(hr))
            return hr;
        // Copied rather than taken, since loaded frees its own path and digest at the end of the
        // iteration.
        entry->resolvedPath.p = CountedStringDup(loaded.path);
        entry->fileDigest.p =
            CountedStringAllocBytes(loaded.digest, CountedStringByteLen(loaded.digest));
        if (entry->resolvedPath.p == nullptr || entry->fileDigest.p == nullptr)
            return E_OUTOFMEMORY;
        hr = entry->SetFileName();
        if (FAILED(hr))
            return hr;
        entry->isAccessFile = FALSE;
        entry->hashStatus = compared;
        entry->loaded = TRUE;
        return S_OK;
    }
    // Neither kind of file was found in either place.
    return E_VQ_VQKI_MANDATORY_MISSING;
}

HRESULT CheckMandatoryWrapping(const MandatoryEntry& entry, iCtlWrappings* wrappings,
                               const GUID& id) {
    ComRef<iCtlWrapping> wrapping;
    // The wrapping is looked up by the access id; none means the collection lacks this mandatory
    // access.
    HRESULT hr = wrappings->Find(&id, wrapping.out(), nullptr);
    if (hr == E_NOTFOUND)
        return E_VQ_VQKI_MANDATORY_ACCESSES_DIFFER;
    if (FAILED(hr))
        return hr;
    // Certificate accesses must carry exactly the policy flags, the same flags AddRsaAccess is
    // given.
    if (!entry.isAccessFile)
        return wrapping->GetFlags() == entry.policy->flags ? S_OK
                                                           : E_VQ_VQKI_MANDATORY_ACCESSES_DIFFER;
    ComRef<iCtlWrappingInd> indirect;
    if (FAILED(wrapping->QueryInterface(IID_iCtlWrappingInd,
                                        reinterpret_cast<void**>(indirect.out()))))
        return E_VQ_VQKI_MANDATORY_ACCESSES_DIFFER;
    Counted name;
    hr = indirect->GetAccessFileName(name.out());
    if (FAILED(hr))
        return hr;
    // Access-file wrappings must name the same file, compared without regard to case, and carry
    // the policy flags with the two low bits cleared, matching what AddAccessFileAccess is given.
    if (name.p == nullptr || wcscasecmp(name.p, entry.fileName.p) != 0 ||
        wrapping->GetFlags() != (entry.policy->flags & ~3u))
        return E_VQ_VQKI_MANDATORY_ACCESSES_DIFFER;
    return S_OK;
}

// Removes and adds the accesses of one loaded entry; a hash mismatch is
// returned before anything changes.
HRESULT AddEntryAccesses(const MandatoryEntry& entry, IVQCA* service, iCtlWrappings* wrappings,
                         iEncryptionKey* key) {
    // A digest mismatch found at load stops here, before any wrapping is removed.
    if (FAILED(entry.hashStatus))
        return entry.hashStatus;
    if (entry.isAccessFile) {
        // The old wrapping with the same id is removed first, so adding replaces it rather than
        // clashing with it.
        HRESULT hr = RemoveWrappingWithId(wrappings, entry.accessFileId);
        if (SUCCEEDED(hr))
            hr = AddAccessFileAccess(service, wrappings, key, entry.accessFile.p, entry.fileName.p,
                                     entry.policy->flags & ~3u, nullptr, nullptr);
        // Positive success codes from the add are folded into S_OK.
        return FAILED(hr) ? hr : S_OK;
    }
    for (const auto& certificate : entry.certificates) {
        HRESULT hr = RemoveWrappingWithId(wrappings, certificate->id);
        if (SUCCEEDED(hr))
            hr = AddRsaAccess(service, wrappings, key, certificate->modulus.p,
                              certificate->exponent.p, certificate->encoded.p,
                              certificate->displayName.p, entry.policy->flags, nullptr);
        // The first certificate that fails ends the loop; wrappings already changed for earlier
        // certificates stay changed.
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

class VQKI_MAND_CManager : public iVQKI_MAND_Manager {
public:
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr)
            return E_INVALIDARG;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_iVQKI_MAND_Manager)) {
            *out = static_cast<iVQKI_MAND_Manager*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // count_ starts at 1 for the creator's reference; the object deletes itself when Release
    // brings it to 0.
    uint32_t AddRef() override { return ++count_; }
    uint32_t Release() override {
        const uint32_t left = --count_;
        if (left == 0)
            delete this;
        return left;
    }

    // Drops the list and entries so the next use parses the policy again; policyIndex_ and the
    // filter are kept.
    HRESULT Reset() override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        DropEntries();
        listLoaded_ = FALSE;
        filterApplied_ = FALSE;
        neverRemove_ = FALSE;
        return S_OK;
    }
    HRESULT SetPolicyIndex(uint32_t index) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        policyIndex_ = index;
        // The lock is recursive, so Reset can take it again while it is held here.
        return Reset();
    }
    HRESULT SetFilter(MandatoryAccessFilter filter, void* context) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        filter_ = filter;
        filterContext_ = context;
        // Only the enabled marks are recomputed at the next use; loaded entries keep what they
        // loaded.
        filterApplied_ = FALSE;
        return S_OK;
    }

    HRESULT CheckAccesses(iCtlWrappings* wrappings, uint32_t* expected) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (wrappings == nullptr)
            return E_INVALIDARG;
        uint32_t count = 0;
        // count starts at 0 because Check only adds to it; expected gets the count reached even
        // when the check fails.
        const HRESULT hr = Check(wrappings, &count);
        if (expected != nullptr)
            *expected = count;
        return hr;
    }

    HRESULT ApplyAccesses(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (service == nullptr || wrappings == nullptr || key == nullptr)
            return E_INVALIDARG;
        // S_FALSE means the collection already meets the list and nothing was changed. Only a
        // plain difference leads to Apply; a missing file or any other failure is returned with
        // the collection untouched.
        HRESULT hr = CheckAccesses(wrappings, nullptr);
        if (hr == S_OK)
            return S_FALSE;
        if (hr != E_VQ_VQKI_MANDATORY_ACCESSES_DIFFER)
            return hr;
        hr = Apply(service, wrappings, key);
        return FAILED(hr) ? hr : S_OK;
    }

    ~VQKI_MAND_CManager() { DropEntries(); }

private:
    // Entries are cleared before the list is freed because each entry points at a list entry.
    void DropEntries() {
        entries_.clear();
        FreeMandatoryAccessList(&list_);
        if (list_.reserved != nullptr)
            FreePolicyPropertyList(list_.reserved);
        list_ = MandatoryAccessList{};
    }

    HRESULT LoadList() {
        if (listLoaded_)
            return S_OK;
        // Reset clears any partial state left by an earlier failed load and makes ApplyFilter run
        // again for the new entries.
        Reset();
        HRESULT hr = ParseMandatoryAccessPolicy(&list_, policyIndex_);
        if (FAILED(hr))
            return hr;
        // An empty list makes Check succeed at once without loading entries; neverRemove_ decides
        // whether Apply removes older mandatory wrappings and whether Check compares counts.
        hasItems_ = list_.notEmpty != 0;
        neverRemove_ = list_.neverRemoveExisting != 0;
        try {
            // resize makes empty pointers that the loop below fills one by one.
            entries_.resize(list_.count);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        for (uint32_t i = 0; i < list_.count; ++i) {
            entries_[i].reset(new (std::nothrow) MandatoryEntry);
            // On failure listLoaded_ stays FALSE, so the next call resets and parses again.
            if (entries_[i] == nullptr) {
                entries_.clear();
                return E_OUTOFMEMORY;
            }
            entries_[i]->policy = list_.entries[i];
        }
        listLoaded_ = TRUE;
        return S_OK;
    }

    HRESULT ApplyFilter() {
        HRESULT hr = LoadList();
        if (FAILED(hr) || filterApplied_)
            return hr;
        for (auto& entry : entries_)
            entry->enabled = filter_ == nullptr || filter_(entry->policy, filterContext_);
        filterApplied_ = TRUE;
        return S_OK;
    }

    HRESULT CheckEntry(MandatoryEntry* entry, iCtlWrappings* wrappings) {
        // Disabled entries pass as S_FALSE and add nothing to the expected count.
        if (!entry->enabled)
            return S_FALSE;
        HRESULT hr = LoadEntry(entry);
        if (FAILED(hr))
            return hr;
        if (entry->isAccessFile)
            return CheckMandatoryWrapping(*entry, wrappings, entry->accessFileId);
        for (const auto& certificate : entry->certificates) {
            hr = CheckMandatoryWrapping(*entry, wrappings, certificate->id);
            if (FAILED(hr))
                return hr;
        }
        return S_OK;
    }

    HRESULT Check(iCtlWrappings* wrappings, uint32_t* expected) {
        HRESULT hr = LoadList();
        if (FAILED(hr))
            return hr;
        if (!hasItems_)
            return S_OK;
        hr = ApplyFilter();
        if (FAILED(hr))
            return hr;
        HRESULT remembered = S_OK;
        // Every entry is loaded, enabled or not, and a load failure is remembered while the loop
        // goes on.
        for (auto& entry : entries_) {
            hr = LoadEntry(entry.get());
            if (FAILED(hr)) {
                remembered = hr;
                continue;
            }
            if (entry->enabled)
                *expected += entry->AccessCount();
            hr = CheckEntry(entry.get(), wrappings);
            // Failures other than a difference end the check at once; a difference is remembered
            // so that every entry still adds to the expected count.
            if (FAILED(hr) && hr != E_VQ_VQKI_MANDATORY_ACCESSES_DIFFER)
                return hr;
            if (FAILED(hr))
                remembered = hr;
        }
        if (FAILED(remembered))
            return remembered;
        if (neverRemove_)
            return S_OK;
        // Unless the list keeps older accesses, the collection must hold exactly as many wrappings
        // with TestFlagBit2 set as the list gives. Example: an access-file entry (1) and a
        // certificate file with 3 certificates (3) expect 4; a collection with 5 such wrappings
        // differs.
        return CountMandatory(wrappings) == *expected ? S_OK : E_VQ_VQKI_MANDATORY_ACCESSES_DIFFER;
    }

    static uint32_t CountMandatory(iCtlWrappings* wrappings) {
        uint32_t mandatory = 0;
        const uint32_t count = wrappings->GetCount();
        // Positions run from 1 to the count; a wrapping that cannot be fetched is not counted.
        for (uint32_t position = 1; position <= count; ++position) {
            ComRef<iCtlWrapping> wrapping;
            if (SUCCEEDED(wrappings->GetAt(position, wrapping.out())) && wrapping.p->TestFlagBit2())
                ++mandatory;
        }
        return mandatory;
    }

    // Older mandatory accesses out (unless the list keeps them), then every
    // enabled entry's accesses in. Every entry is tried and the last failure
    // is the answer: a failure leaves the collection as far as the change got
    // (callers change a copy and keep it only on success).
    HRESULT Apply(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key) {
        if (!neverRemove_) {
            // Walks from the last position down, so removing one does not move the positions still
            // to visit; a failure to fetch or remove stops the change there.
            for (uint32_t position = wrappings->GetCount(); position >= 1; --position) {
                ComRef<iCtlWrapping> wrapping;
                HRESULT hr = wrappings->GetAt(position, wrapping.out());
                if (SUCCEEDED(hr) && wrapping.p->TestFlagBit2())
                    hr = wrappings->RemoveAt(position);
                if (FAILED(hr))
                    return hr;
            }
        }
        HRESULT result = S_OK;
        for (auto& entry : entries_) {
            if (!entry->enabled)
                continue;
            // Entries not yet loaded are loaded here; a load or add failure is kept as the result,
            // but the remaining entries are still applied.
            HRESULT hr = LoadEntry(entry.get());
            if (SUCCEEDED(hr))
                hr = AddEntryAccesses(*entry, service, wrappings, key);
            if (FAILED(hr))
                result = hr;
        }
        return result;
    }

    std::atomic<uint32_t> count_{1};
    std::recursive_mutex mutex_;
    uint32_t policyIndex_ = kMandatoryPolicyUnset;
    BOOL listLoaded_ = FALSE;
    BOOL hasItems_ = FALSE;
    BOOL neverRemove_ = FALSE;
    MandatoryAccessFilter filter_ = nullptr;
    void* filterContext_ = nullptr;
    BOOL filterApplied_ = FALSE;
    MandatoryAccessList list_ = {};
    std::vector<std::unique_ptr<MandatoryEntry>> entries_;
};

} // namespace

HRESULT CreateMandatoryManager(const IID& iid, void** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    // The new object holds the creator's reference; QueryInterface adds one for the caller and
    // Release drops the creator's, so an unknown iid deletes the object and a known one leaves the
    // caller the only holder.
    VQKI_MAND_CManager* made = new (std::nothrow) VQKI_MAND_CManager;
    if (made == nullptr)
        return E_OUTOFMEMORY;
    const HRESULT hr = made->QueryInterface(iid, out);
    made->Release();
    return hr;
}

HRESULT ApplyMandatoryAccesses(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                               uint32_t listSetting, MandatoryAccessFilter filter,
                               void* filterContext) {
    // A manager used once: its list is parsed from listSetting, filtered, checked, and applied
    // only when the collection differs.
    ComRef<iVQKI_MAND_Manager> manager;
    HRESULT hr =
        CreateMandatoryManager(IID_iVQKI_MAND_Manager, reinterpret_cast<void**>(manager.out()));
    if (FAILED(hr))
        return hr;
    // Both setters only store values and return S_OK, so their results are not checked.
    manager->SetPolicyIndex(listSetting);
    manager->SetFilter(filter, filterContext);
    return manager->ApplyAccesses(service, wrappings, key);
}

// Keeps an entry whose property list has no noaccesslist value or an empty one; a null value or a
// list that cannot be parsed drops the entry.
BOOL NoAccessListFilter(const MandatoryAccessEntry* entry, void*) {
    if (entry == nullptr || entry->value == nullptr)
        return FALSE;
    PropListItem** items = nullptr;
    uint32_t count = 0;
    if (FAILED(PropListParse(entry->value, &items, &count, 0, 0, 0)))
        return FALSE;
    const WCHAR* value = PropListFindValue(L"noaccesslist", items, count);
    const BOOL keep = value == nullptr || value[0] == 0;
    PropListFreeItems(items, count);
    return keep;
}

HRESULT ApplyMandatoryPolicyEntry(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                                  const MandatoryAccessEntry* entry, BOOL includeHelpdeskOnly) {
    if (service == nullptr || wrappings == nullptr || key == nullptr || entry == nullptr)
        return E_INVALIDARG;
    // Entries marked rescue-mode-only are skipped with S_FALSE unless the caller includes them.
    if ((entry->flags & kAccessFlagRescueModeOnly) != 0 && !includeHelpdeskOnly)
        return S_FALSE;
    MandatoryEntry loaded;
    loaded.policy = entry;
    ComRef<iAccessFile> file;
    Counted path, digest;
    GUID id = {};
    // Only the location is searched here, not the copy folders.
    HRESULT hr = LoadAccessFileStep(loaded, FALSE, &file, &path, &digest, &id);
    if (file.p != nullptr) {
        if (FAILED(hr))
            return hr;
        loaded.TakeAccessFile(&file, &path, &digest, id);
        hr = loaded.SetFileName();
        if (SUCCEEDED(hr))
            hr = CompareMandatoryHash(entry->hash, loaded.fileDigest.p);
        if (SUCCEEDED(hr))
            hr = RemoveWrappingWithId(wrappings, loaded.accessFileId);
        if (SUCCEEDED(hr))
            hr = AddAccessFileAccess(service, wrappings, key, loaded.accessFile.p,
                                     loaded.fileName.p, entry->flags & ~3u, nullptr, nullptr);
        // An access that already exists counts as success.
        return SUCCEEDED(hr) || hr == E_VQ_VQKI_IND_ACCESS_ALREADY_EXISTS ? S_OK : hr;
    }
    LoadedCertificates certificates;
    // Any load failure is reported as the entry being missing.
    if (FAILED(certificates.Load(entry->name, FALSE, entry->hashKind)))
        return E_VQ_VQKI_MANDATORY_MISSING;
    hr = CompareMandatoryHash(entry->hash, certificates.digest);
    if (FAILED(hr))
        return hr;
    CopyAccessFileToPolicyFolders(certificates.path); // copies help the next search only
    hr = TakeCertificates(certificates, &loaded.certificates);
    // The loop stops at the first failure; an RSA access that already exists is treated as
    // success, so the remaining certificates are still added.
    for (size_t i = 0; SUCCEEDED(hr) && i < loaded.certificates.size(); ++i) {
        const MandatoryCertificate& certificate = *loaded.certificates[i];
        hr = RemoveWrappingWithId(wrappings, certificate.id);
        if (SUCCEEDED(hr))
            hr = AddRsaAccess(service, wrappings, key, certificate.modulus.p,
                              certificate.exponent.p, certificate.encoded.p,
                              certificate.displayName.p, entry->flags, nullptr);
        if (hr == E_VQ_VQKI_RSA_ACCESS_ALREADY_EXISTS)
            hr = S_OK;
    }
    return FAILED(hr) ? hr : S_OK;
}

HRESULT ApplyMandatoryPolicyList(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                                 uint32_t policyIndex, BOOL includeHelpdeskOnly) {
    if (service == nullptr || wrappings == nullptr || key == nullptr)
        return E_INVALIDARG;
    MandatoryAccessList list = {};
    HRESULT hr = ParseMandatoryAccessPolicy(&list, policyIndex);
    // S_FALSE unless at least one entry returned S_OK; the first failure, including a parse
    // failure, ends the loop and is returned.
    HRESULT result = S_FALSE;
    for (uint32_t i = 0; SUCCEEDED(hr) && i < list.count; ++i) {
        hr = ApplyMandatoryPolicyEntry(service, wrappings, key, list.entries[i],
                                       includeHelpdeskOnly);
        if (hr == S_OK)
            result = S_OK;
    }
    // The list is freed on every path, even when parsing failed.
    FreeMandatoryAccessList(&list);
    if (list.reserved != nullptr)
        FreePolicyPropertyList(list.reserved);
    return FAILED(hr) ? hr : result;
}
