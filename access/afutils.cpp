// Operations on whole access files.
#include "access/afutils.h"
#include "runtime/comroot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

#include "access/accesschecks.h"
#include "access/accesstree.h"
#include "access/afloader.h"
#include "access/wrapping.h"
#include "access/wrappings.h"
#include "config/settings.h"
#include "runtime/fslayer.h"
#include "runtime/status.h"
#include "runtime/tempfiles.h"
#include "runtime/trace.h"

namespace {

// Orders ids by their raw bytes so that a std::set can hold them; only membership is ever asked,
// so any strict order would do.
struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return memcmp(&a, &b, sizeof a) < 0; }
};

// The access file's collection; an access file without one has no accesses,
// so it stands for an empty collection.
HRESULT WrappingsOf(iAccessFile* file, ComRef<iCtlWrappings>* wrappings) {
    HRESULT hr = file->GetWrappings(wrappings->out());
    // A failure from GetWrappings is passed back as is; only a success that gave no collection is
    // replaced by a new empty one.
    if (SUCCEEDED(hr) && wrappings->p == nullptr)
        hr = CreateWrappings(wrappings->out());
    return hr;
}

// Byte lengths are compared first, and two texts of length 0 count as equal without memcmp
// touching their data.
bool SameBytes(CountedString a, CountedString b) {
    const uint32_t length = CountedStringByteLen(a);
    return length == CountedStringByteLen(b) && (length == 0 || memcmp(a, b, length) == 0);
}

// Walks a collection depth first, collecting the file name of each indirect access whose access
// file is not loaded and descending into those that are loaded. Positions run from 1 to the count.
// Only ids of loaded files are recorded, so a loaded file reached twice is walked once, while an
// unloaded file referenced twice is listed twice. The first failing call stops the walk and is
// returned.
HRESULT Unloaded(iCtlWrappings* wrappings, std::set<GUID, GuidLess>* recorded,
                 std::vector<CountedString>* names) {
    const uint32_t count = wrappings->GetCount();
    for (uint32_t position = 1; position <= count; ++position) {
        ComRef<iCtlWrapping> wrapping;
        HRESULT hr = wrappings->GetAt(position, wrapping.out());
        if (FAILED(hr))
            return hr;
        if (wrapping->GetType() != kWrappingKindIndirect)
            continue;
        // Mandatory accesses are left out while quick analysis mode is on.
        if ((wrapping->GetFlags() & kAccessFlagMandatory) != 0 && IsQuickAnalysisModeOn())
            continue;
        GUID id = {};
        hr = wrapping->GetId(&id);
        if (FAILED(hr))
            return hr;
        if (recorded->count(id) != 0)
            continue;
        ComRef<iCtlObject> object;
        hr = wrapping->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(object.out()));
        if (FAILED(hr))
            return hr;
        ComRef<IUnknown> item;
        // Item 1 of the access's object is taken as its loaded access file; a missing item or one
        // without iAccessFile leaves file null, and the entry is then treated as unloaded.
        item.p = object->GetItem(1);
        ComRef<iAccessFile> file;
        if (item.p != nullptr)
            item->QueryInterface(IID_iAccessFile, reinterpret_cast<void**>(file.out()));
        if (file.p != nullptr) {
            recorded->insert(id);
            ComRef<iCtlWrappings> inner;
            hr = file->GetWrappings(inner.out());
            // A loaded file without a collection has nothing below it to walk.
            if (SUCCEEDED(hr) && inner.p != nullptr)
                hr = Unloaded(inner.p, recorded, names);
            if (FAILED(hr))
                return hr;
            continue;
        }
        ComRef<iCtlWrappingInd> ind;
        hr = wrapping->QueryInterface(IID_iCtlWrappingInd, reinterpret_cast<void**>(ind.out()));
        CountedString name = nullptr;
        if (SUCCEEDED(hr))
            hr = ind->GetAccessFileName(&name);
        if (FAILED(hr))
            return hr;
        // The vector takes over the name only when push_back succeeds; otherwise it is freed here,
        // so the caller never has to free a name that is not in the list.
        try {
            names->push_back(name);
        } catch (...) {
            CountedStringFree(name);
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

} // namespace

// Copies through serialization: the source is saved to memory and loaded into a new object with
// the same location and location kind. A source whose name is empty is named "Temp" for the save
// and set back to no name afterwards. The copy is cleared too when the load succeeded. On any
// failure the new object is released and *copy is left untouched.
HRESULT CloneAccessFile(iAccessFile* file, iAccessFile** copy) {
    if (file == nullptr || copy == nullptr)
        return E_INVALIDARG;
    iAccessFile* out = nullptr;
    HRESULT hr = CreateAccessFile(&out);
    if (FAILED(hr))
        return hr;
    CountedString name = nullptr;
    hr = file->GetName(&name);
    // When GetName fails, hr stays failed, so neither the save nor the load runs.
    const bool temporary = SUCCEEDED(hr) && CountedStringLen(name) == 0;
    if (temporary)
        hr = file->SetName(L"Temp");
    CountedString bytes = nullptr, location = nullptr;
    uint32_t kind = 0;
    if (SUCCEEDED(hr))
        hr = file->SaveToMemory(&bytes);
    if (SUCCEEDED(hr))
        hr = file->GetLocation(&location, &kind);
    if (SUCCEEDED(hr))
        hr = out->LoadFromMemory(reinterpret_cast<BYTE*>(bytes), CountedStringByteLen(bytes),
                                 location, kind);
    if (temporary) {
        // The source's name is reset whether or not the save and load succeeded.
        file->SetName(nullptr);
        if (SUCCEEDED(hr))
            hr = out->SetName(nullptr);
    }
    CountedStringFree(name);
    CountedStringFree(bytes);
    CountedStringFree(location);
    if (FAILED(hr)) {
        out->Release();
        return hr;
    }
    *copy = out;
    return S_OK;
}

// S_OK only when id, public-key bytes, name bytes, the set of accesses with their times and the
// ids of the sos entries all match. Checks run in that order, returning S_FALSE at the first
// difference or the failure of a getter.
HRESULT CompareAccessFiles(iAccessFile* a, iAccessFile* b) {
    if (a == nullptr || b == nullptr)
        return E_INVALIDARG;
    GUID idA = {}, idB = {};
    HRESULT hr = a->GetId(&idA);
    if (SUCCEEDED(hr))
        hr = b->GetId(&idB);
    if (FAILED(hr))
        return hr;
    if (memcmp(&idA, &idB, sizeof idA) != 0)
        return S_FALSE;
    CountedString keyA = nullptr, keyB = nullptr;
    hr = a->GetPublicKey(&keyA);
    if (SUCCEEDED(hr))
        hr = b->GetPublicKey(&keyB);
    // Both keys are compared and freed even if a getter failed; the comparison counts only once hr
    // is checked.
    const bool sameKey = SameBytes(keyA, keyB);
    CountedStringFree(keyA);
    CountedStringFree(keyB);
    if (FAILED(hr))
        return hr;
    if (!sameKey)
        return S_FALSE;
    CountedString nameA = nullptr, nameB = nullptr;
    hr = a->GetName(&nameA);
    if (SUCCEEDED(hr))
        hr = b->GetName(&nameB);
    const bool sameName = SameBytes(nameA, nameB);
    CountedStringFree(nameA);
    CountedStringFree(nameB);
    if (FAILED(hr))
        return hr;
    if (!sameName)
        return S_FALSE;

    // The accesses: the same ids with the same modification times.
    ComRef<iCtlWrappings> wrappingsA, wrappingsB;
    hr = WrappingsOf(a, &wrappingsA);
    if (SUCCEEDED(hr))
        hr = WrappingsOf(b, &wrappingsB);
    BOOL onlyB = FALSE, onlyA = FALSE, timeDiffers = FALSE;
    if (SUCCEEDED(hr))
        hr = CompareWrappingSets(wrappingsA.p, wrappingsB.p, &onlyB, &onlyA, &timeDiffers);
    if (FAILED(hr))
        return hr;
    if (onlyB || onlyA || timeDiffers)
        return S_FALSE;

    ComRef<iCtlSos> sosA, sosB;
    hr = a->GetSos(sosA.out());
    if (SUCCEEDED(hr))
        hr = b->GetSos(sosB.out());
    if (FAILED(hr))
        return hr;
    // A file without sos entries counts as having zero, so two such files match here.
    const uint32_t countA = sosA.p != nullptr ? sosA->GetCount() : 0;
    const uint32_t countB = sosB.p != nullptr ? sosB->GetCount() : 0;
    if (countA != countB)
        return S_FALSE;
    // With the counts equal, finding each id of a in b is taken as the same set; FindEntry
    // returning 0 means not found.
    for (uint32_t i = 1; i <= countA; ++i) {
        GUID id = {};
        hr = sosA->GetAt(i, &id, nullptr, nullptr);
        if (FAILED(hr))
            return hr;
        if (sosB->FindEntry(&id, nullptr, nullptr) == 0)
            return S_FALSE;
    }
    return S_OK;
}

// Checks name and contents. The path must end in ".kaf" (any case) with at least one character
// before it, so "a.kaf" with length 5 passes and ".kaf" does not. An empty file is accepted
// without being opened. Otherwise the first 4 bytes must read "KAF!".
HRESULT IsAccessFileCandidate(const WCHAR* path) {
    if (path == nullptr)
        return E_INVALIDARG;
    const size_t length = wcslen(path);
    if (length < 5 || wcscasecmp(path + length - 4, L".kaf") != 0)
        return E_VQ_VQKI_ACCFILE_INVALID;
    uint64_t size = 0;
    HRESULT hr = FsGetInfo(path, nullptr, nullptr, nullptr, nullptr, &size);
    if (FAILED(hr))
        return hr;
    if (size == 0)
        return S_OK;
    FileHandle* file = nullptr;
    hr = FileOpen(path, eFileGenericRead, eFileShareRead, eFileOpenExisting, eFileAttributeNormal,
                  &file);
    if (FAILED(hr))
        return hr;
    BYTE head[4] = {};
    uint32_t done = 0;
    // errno is cleared before the read so that a read of 0 bytes can be told apart: with errno
    // still 0 the file is invalid. With errno set, it is mapped to a failure, with E_FAIL when the
    // mapping gives a success code.
    errno = 0;
    hr = FileReadAt(file, head, sizeof head, 0, &done);
    const int error = errno;
    FileClose(file);
    if (FAILED(hr))
        return hr;
    if (done == 0) {
        if (error == 0)
            return E_VQ_VQKI_ACCFILE_INVALID;
        const HRESULT mapped = HResultFromErrno(error);
        return FAILED(mapped) ? mapped : E_FAIL;
    }
    if (done < sizeof head || memcmp(head, "KAF!", 4) != 0)
        return E_VQ_VQKI_ACCFILE_INVALID;
    return S_OK;
}

// Loads every entry whose last extension is "kaf" in any case, so "x.KAF" is loaded and
// "x.kaf.bak" is not. Each path is folder plus '/' plus name, with no second '/' when the folder
// already ends in one. A file that does not load is skipped silently; a failing callback or
// CreateAccessFile ends the loop with that status. The name list is freed in every case.
HRESULT EnumerateAccessFilesInFolder(const WCHAR* folder, uint32_t kind,
                                     AccessFileEnumCallback callback, void* context) {
    if (folder == nullptr)
        return E_INVALIDARG;
    WCHAR** names = nullptr;
    uint32_t count = 0;
    HRESULT hr = ListDirNames(folder, &names, &count);
    if (FAILED(hr))
        return hr;
    // ListDirNames may return any success code; the loop starts from S_OK so that only the
    // callbacks decide the result.
    hr = S_OK;
    for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
        const WCHAR* dot = wcsrchr(names[i], L'.');
        if (dot == nullptr || wcscasecmp(dot + 1, L"kaf") != 0)
            continue;
        std::wstring path(folder);
        if (path.empty() || path.back() != L'/')
            path += L'/';
        path += names[i];
        iAccessFile* file = nullptr;
        hr = CreateAccessFile(&file);
        if (FAILED(hr))
            break;
        if (SUCCEEDED(file->LoadFromPath(path.c_str(), kind)) && callback != nullptr)
            hr = callback(context, path.c_str(), names[i], file);
        file->Release();
    }
    for (uint32_t i = 0; i < count; ++i)
        free(names[i]);
    free(names);
    return hr;
}

// Enumerates every policy location as kind kAfLocationList; the first failing folder stops the
// rest, and the list is freed either way.
HRESULT EnumerateAccessFiles(AccessFileEnumCallback callback, void* context) {
    WCHAR** folders = nullptr;
    uint32_t count = 0;
    HRESULT hr = ReadAccessFileLocationList(&folders, &count, nullptr);
    if (FAILED(hr))
        return hr;
    for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i)
        hr = EnumerateAccessFilesInFolder(folders[i], kAfLocationList, callback, context);
    for (uint32_t i = 0; i < count; ++i)
        free(folders[i]);
    free(folders);
    return hr;
}

// On success the caller owns the array and its names and frees them with FreeAccessFileNames. When
// nothing is unloaded, *names is null and *count is 0. On failure every collected name is freed
// and the outputs are not written.
HRESULT GetUnloadedAccessFileNames(iCtlWrappings* wrappings, CountedString** names,
                                   uint32_t* count) {
    if (wrappings == nullptr || names == nullptr || count == nullptr)
        return E_INVALIDARG;
    std::vector<CountedString> found;
    std::set<GUID, GuidLess> recorded;
    HRESULT hr;
    try {
        hr = Unloaded(wrappings, &recorded, &found);
    } catch (...) {
        hr = E_OUTOFMEMORY;
    }
    CountedString* array = nullptr;
    if (SUCCEEDED(hr) && !found.empty()) {
        array = static_cast<CountedString*>(malloc(found.size() * sizeof(CountedString)));
        if (array == nullptr)
            hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
        for (CountedString name : found)
            CountedStringFree(name);
        return hr;
    }
    for (size_t i = 0; i < found.size(); ++i)
        array[i] = found[i];
    *names = array;
    *count = static_cast<uint32_t>(found.size());
    return S_OK;
}

// A null array with any count is accepted and only passed to free.
void FreeAccessFileNames(CountedString* names, uint32_t count) {
    for (uint32_t i = 0; names != nullptr && i < count; ++i)
        CountedStringFree(names[i]);
    free(names);
}

// Returns S_FALSE when there is no resulting file. It uses that file's name when none is given. A
// new access file without an earlier state is compared against a new empty collection. When status
// failed or the policy is off, nothing is described and S_OK is returned rather than status.
HRESULT LogAccessFileCommand(const WCHAR* name, iAccessFile* before, iAccessFile* after,
                             HRESULT status) {
    if (after == nullptr)
        return S_FALSE;
    CountedString own = nullptr;
    if (name == nullptr) {
        HRESULT hr = after->GetName(&own);
        if (FAILED(hr)) {
            CountedStringFree(own);
            return hr;
        }
        name = own;
    }
    HRESULT hr = S_OK;
    if (SUCCEEDED(status) && GetPolicyBool(kSettingEnableSuccessfulCommandLog)) {
        // A new access file (no earlier state) is described as all its
        // accesses added.
        ComRef<iCtlWrappings> was, now;
        hr = before != nullptr ? WrappingsOf(before, &was) : CreateWrappings(was.out());
        if (SUCCEEDED(hr))
            hr = WrappingsOf(after, &now);
        WCHAR* text = nullptr;
        if (SUCCEEDED(hr))
            hr = DescribeAccessChanges(was.p, now.p, &text);
        // The description is made for its status only: the command log
        // itself has no other effect.
        free(text);
        // Any success code from describing the changes is reduced to S_OK.
        if (SUCCEEDED(hr))
            hr = S_OK;
    }
    CountedStringFree(own);
    return hr;
}

// Always reports success with *found set to 0.
HRESULT AccessFileLookupHook(const WCHAR*, uint32_t, void*, uint32_t* found) {
    if (found != nullptr)
        *found = 0;
    return S_OK;
}

// Sets *value to 0 and returns S_FALSE.
HRESULT AccessFileCreationHook(void*, uint32_t* value) {
    if (value != nullptr)
        *value = 0;
    return S_FALSE;
}
