// Container records from outside: the catalogue ("_catalog"), the seals
// record ("_seals") and the compound-file seal stream (its header and record)
// of a container file. What a reader accepts must be written
// back to bytes that read back the same way; lookups on what was read must not
// fail in other ways than not found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "container/internal/cfstgsealread.h"
#include "container/internal/kfscat.h"
#include "container/seals.h"
#include "storage/filestream.h"

namespace {

std::vector<uint8_t> SaveCatalogue(CKfsCat* cat, HRESULT* hr) {
    CountedString blob = nullptr;
    *hr = cat->Save(&blob);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(blob);
    std::vector<uint8_t> out(bytes, bytes + CountedStringByteLen(blob));
    CountedStringFree(blob);
    return out;
}

void Catalogue(const uint8_t* data, uint32_t size) {
    CKfsCat* cat = nullptr;
    if (CKfsCat::Create(&cat) != S_OK)
        return;
    BOOL rewrite = FALSE;
    if (cat->Load(data, size, nullptr, FALSE, &rewrite) == S_OK) {
        KfsEntryInfo* list = nullptr;
        uint32_t count = 0;
        if (cat->ListEntries(0x11, nullptr, &list, &count) != S_OK)
            __builtin_trap();
        for (uint32_t i = 0; i < count; ++i) {
            // Every name read is one a folder can hold.
            const WCHAR* name = list[i].storedName;
            if (name[0] == 0 || wcschr(name, L'/') != nullptr || wcscmp(name, L".") == 0 ||
                wcscmp(name, L"..") == 0)
                __builtin_trap();
            GUID id;
            HRESULT hr = cat->FindChild(name, &list[i].parentId, &id);
            if (hr != S_OK)
                __builtin_trap();
        }
        FreeKfsEntryInfoArray(list, count);
        GUID id;
        cat->ResolvePath(L"/a/b", &id);
        HRESULT hr = S_OK;
        const std::vector<uint8_t> first = SaveCatalogue(cat, &hr);
        // A file that lost its parent is written anew and may lack a seal tag.
        if (hr != S_OK && hr != E_INTERNAL)
            __builtin_trap();
        if (hr == S_OK) {
            CKfsCat* again = nullptr;
            if (CKfsCat::Create(&again) != S_OK)
                __builtin_trap();
            if (again->Load(first.data(), static_cast<uint32_t>(first.size()), nullptr, FALSE,
                            &rewrite) != S_OK ||
                SaveCatalogue(again, &hr) != first || hr != S_OK)
                __builtin_trap();
            again->Release();
        }
    }
    cat->Release();
}

void Seals(const uint8_t* data, uint32_t size) {
    iKFSSeals* seals = nullptr;
    if (CreateSeals(&seals) != S_OK)
        return;
    if (seals->Load(data, size) == S_OK) {
        BYTE* bytes = nullptr;
        uint32_t length = 0;
        if (seals->Save(&bytes, &length) != S_OK)
            __builtin_trap();
        iKFSSeals* again = nullptr;
        if (CreateSeals(&again) != S_OK || again->Load(bytes, length) != S_OK)
            __builtin_trap();
        BYTE* second = nullptr;
        uint32_t secondLength = 0;
        if (again->Save(&second, &secondLength) != S_OK || secondLength != length ||
            memcmp(second, bytes, length) != 0)
            __builtin_trap();
        free(second);
        free(bytes);
        again->Release();
    }
    seals->Release();
}

// The seal stream as the verifier reads it; its stated record length must
// never be trusted beyond the stream (a length near 4 GiB once allocated that
// much).
void SealStream(const uint8_t* data, uint32_t size, bool sealKeyMode) {
    IStream* stream = nullptr;
    if (CreateMemoryStream(const_cast<uint8_t*>(data), size, 0, &stream) != S_OK)
        return;
    ReadCFSTGSealStream(stream, 512, 4096, sealKeyMode ? TRUE : FALSE);
    stream->Release();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20))
        return 0;
    const uint32_t length = static_cast<uint32_t>(size - 1);
    if (data[0] & 2)
        SealStream(data + 1, length, (data[0] & 4) != 0);
    else if (data[0] & 1)
        Seals(data + 1, length);
    else
        Catalogue(data + 1, length);
    return 0;
}
