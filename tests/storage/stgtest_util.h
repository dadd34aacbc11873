// Helpers shared by the tests of the storage, stream and property objects: a
// holder that releases an interface pointer, whole-stream reads and writes
// through IStream, and a destination stream that records what it is given
// and can be told to fail or to write short.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "runtime/comroot.h"
#include "runtime/status.h"
#include "storage/filestream.h"
#include "storage/stginterfaces.h"

namespace stgtest {

// QueryInterface into a holder.
template <class T> HRESULT Query(IUnknown* from, const IID& iid, ComRef<T>* to) {
    void* out = nullptr;
    HRESULT hr = from->QueryInterface(iid, &out);
    to->reset();
    to->p = static_cast<T*>(out);
    return hr;
}

inline HRESULT WriteAll(IStream* s, const std::string& data) {
    DWORD done = 0;
    HRESULT hr = s->Write(data.data(), static_cast<DWORD>(data.size()), &done);
    if (SUCCEEDED(hr) && done != data.size())
        return E_FAIL;
    return hr;
}

// Everything from the start of the stream.
inline std::string ReadAll(IStream* s) {
    std::string out;
    EXPECT_EQ(s->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        EXPECT_EQ(s->Read(buffer, sizeof buffer, &got), S_OK);
        out.append(buffer, got);
        if (got < sizeof buffer)
            return out;
    }
}

// A destination for CopyTo: keeps the bytes, counts the writes, and fails
// with `failWith` from write number `failAt` on, or writes only half.
class CRecordingStream : public virtual CVQInternalComRootTpl<CRecordingStream>,
                         public virtual IStream {
public:
    VQ_COM_ROOT_IUNKNOWN(CRecordingStream)
    VQ_INTERFACE_MAP_BEGIN(IStream)
    VQ_INTERFACE_ENTRY(IStream)
    VQ_INTERFACE_MAP_END()

    std::string data;
    int writes = 0;
    int failAt = -1;
    HRESULT failWith = E_FAIL;
    bool half = false;

    HRESULT Read(void*, DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT Write(const void* bytes, DWORD count, DWORD* done) override {
        if (failAt >= 0 && writes >= failAt)
            return failWith;
        ++writes;
        DWORD n = half ? count / 2 : count;
        data.append(static_cast<const char*>(bytes), n);
        if (done != nullptr)
            *done = n;
        return S_OK;
    }
    HRESULT Seek(int64_t, DWORD, uint64_t*) override { return E_NOTIMPL; }
    HRESULT SetSize(uint64_t) override { return E_NOTIMPL; }
    HRESULT CopyTo(IStream*, uint64_t, uint64_t*, uint64_t*) override { return E_NOTIMPL; }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(uint64_t, uint64_t, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(uint64_t, uint64_t, DWORD) override { return E_NOTIMPL; }
    HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    HRESULT Clone(IStream**) override { return E_NOTIMPL; }
};

// A new recording stream with one reference for the caller.
inline CRecordingStream* NewRecorder() {
    auto* r = new CRecordingStream();
    r->AddRef();
    return r;
}

inline GUID Guid(uint32_t d1, uint16_t d2, uint16_t d3, uint64_t d4) {
    GUID g;
    g.Data1 = d1;
    g.Data2 = d2;
    g.Data3 = d3;
    for (int i = 0; i < 8; ++i)
        g.Data4[i] = static_cast<uint8_t>(d4 >> (56 - 8 * i));
    return g;
}

} // namespace stgtest
