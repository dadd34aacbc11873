// Opens arbitrary bytes as the "CONTENTS" stream of a property set inside a
// compound file held in memory, with a side stream beside it, and reads the
// set as the container engine would: every property through the property
// storage object, by ID and by name, then the enumeration; then writes what
// it read back and reads it again. Any crash, sanitizer report or hang is a
// fault, and so is a compound file that fails the integrity check afterwards:
// the engine wrote all of it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "storage/cfcheck.h"
#include "storage/cfio.h"
#include "storage/compoundfile.h"
#include "storage/filestream.h"
#include "storage/propset.h"

namespace {

// {00000301-8804-4CA8-8868-36F59DEFD14D}
const FMTID kSet = {0x00000301, 0x8804, 0x4CA8, {0x88, 0x68, 0x36, 0xF5, 0x9D, 0xEF, 0xD1, 0x4D}};
constexpr uint32_t kMaxProperties = 64;

void Put(IStorage* storage, const WCHAR* name, const uint8_t* data, size_t size) {
    ComRef<IStream> s;
    if (FAILED(storage->CreateStream(name, 0, 0, 0, &s.p)))
        return;
    DWORD done = 0;
    s.p->Write(data, static_cast<DWORD>(size), &done);
}

void Clear(PROPVARIANT* v) {
    switch (v->vt) {
    case VT_BSTR:
        CountedStringFree(v->bstrVal);
        break;
    case VT_BLOB:
        free(v->blob.pBlobData);
        break;
    case VT_STREAM:
        v->pStream->Release();
        break;
    default:
        break;
    }
    memset(v, 0, sizeof *v);
}

// Reads every property; on return specs/values hold what could be read.
uint32_t ReadSet(IPropertyStorage* ps, PROPSPEC* specs, PROPVARIANT* values) {
    ComRef<IEnumSTATPROPSTG> e;
    if (FAILED(ps->Enum(&e.p)))
        return 0;
    uint32_t count = 0;
    STATPROPSTG item;
    DWORD fetched = 0;
    while (count < kMaxProperties && e.p->Next(1, &item, &fetched) == S_OK) {
        specs[count].ulKind = PRSPEC_PROPID;
        specs[count].propid = item.propid;
        memset(&values[count], 0, sizeof values[count]);
        if (ps->ReadMultiple(1, &specs[count], &values[count]) == S_OK)
            ++count;
        if (item.lpwstrName != nullptr) {
            PROPSPEC byName;
            byName.ulKind = PRSPEC_LPWSTR;
            byName.lpwstr = item.lpwstrName;
            PROPVARIANT again;
            memset(&again, 0, sizeof again);
            if (ps->ReadMultiple(1, &byName, &again) == S_OK)
                Clear(&again);
            free(item.lpwstrName);
        }
    }
    e.p->Skip(3);
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    // The first byte picks a simple or a non-simple set; the FMTID is put in
    // place so that the search spends its time past the header.
    const bool nonSimple = (data[0] & 1) != 0;
    std::vector<uint8_t> contents(data + 1, data + size);
    if (contents.size() >= 44)
        memcpy(&contents[28], "\x01\x03\x00\x00\x04\x88\xA8\x4C\x88\x68\x36\xF5\x9D\xEF\xD1\x4D",
               16);

    ComRef<IStream> memory;
    if (FAILED(CreateMemoryStream(nullptr, 0, 1, &memory.p)))
        return 0;
    ComRef<IStorage> root;
    if (FAILED(OpenCompoundFileOnStream(memory.p, 0x04, IID_IStorage, &root.p)))
        return 0;
    WCHAR name[CF_PROPSET_NAME_LENGTH + 1];
    CFPropSetNameFromFmtid(&kSet, name);
    if (nonSimple) {
        ComRef<IStorage> set;
        if (FAILED(root.p->CreateStorage(name, 0, 0, 0, &set.p)))
            return 0;
        Put(set.p, L"CONTENTS", contents.data(), contents.size());
        static const uint8_t kSide[] = "side stream bytes";
        Put(set.p, L"prop0002", kSide, sizeof kSide);
        Put(set.p, L"prop0003", kSide, 0);
    } else {
        Put(root.p, name, contents.data(), contents.size());
    }

    ComRef<IPropertySetStorage> sets;
    void* out = nullptr;
    if (FAILED(root.p->QueryInterface(IID_IPropertySetStorage, &out)))
        return 0;
    sets.p = static_cast<IPropertySetStorage*>(out);
    PROPSPEC specs[kMaxProperties];
    PROPVARIANT values[kMaxProperties];
    uint32_t count = 0;
    {
        ComRef<IPropertyStorage> ps;
        if (FAILED(sets.p->Open(kSet, STGM_READWRITE, &ps.p)))
            return 0;
        count = ReadSet(ps.p, specs, values);
        // Stream values are read from their current position: rewind them.
        for (uint32_t i = 0; i < count; ++i)
            if (values[i].vt == VT_STREAM)
                values[i].pStream->Seek(0, STREAM_SEEK_SET, nullptr);
        ps.p->WriteMultiple(count, specs, values, 2);
        for (uint32_t i = 0; i < count; ++i)
            Clear(&values[i]);
    }
    ComRef<IPropertyStorage> ps;
    if (SUCCEEDED(sets.p->Open(kSet, STGM_READ, &ps.p))) {
        count = ReadSet(ps.p, specs, values);
        for (uint32_t i = 0; i < count; ++i)
            Clear(&values[i]);
    }
    CFCheckReport report;
    if (FAILED(CFCheckProvider(memory.p, CFGetStreamIoTable(), eCFCheckBalancedTrees, &report))) {
        fprintf(stderr, "propset_fuzz: the compound file is damaged: %s\n", report.fault);
        abort();
    }
    return 0;
}
