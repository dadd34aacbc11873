// The accesses the container tests and benchmarks give a new container.
#pragma once

#include <cstdint>

#include "access/wrapping.h"
#include "access/wrappings.h"
#include "runtime/messages.h"

namespace containertest {

// The accesses of a new container: one password access with made-up values,
// which is all a control file needs to be written.
inline HRESULT AddTestAccess(void*, IVQCA*, iEncryptionKey* key, iCtlWrappings* wrappings, HWND) {
    if (key == nullptr || !key->HasKeyHandle())
        return E_UNEXPECTED;
    iCtlWrappingPwd* pwd = nullptr;
    HRESULT hr = CreateWrappingPwd(&pwd);
    if (FAILED(hr))
        return hr;
    PwdWrappingInfo info = {};
    info.label = CountedStringDup(L"alice");
    info.id.Data1 = 7;
    const uint8_t one = 1;
    info.wrappedKey = CountedStringAllocBytes(&one, 1);
    info.pbeAlgorithm = 13;
    info.pbeSalt = CountedStringAllocBytes(&one, 1);
    info.pbeIterations = 1000;
    info.pbaAlgorithm = 23;
    info.verifier = CountedStringAllocBytes(&one, 1);
    info.pbaSalt = CountedStringAllocBytes(&one, 1);
    info.pbaIterations = 2000;
    info.wrapAlgorithm = 7;
    info.creationTime = info.modificationTime = 0x01D0000000000001ull;
    hr = pwd->SetInfo(&info);
    ClearPwdWrappingInfo(&info);
    iCtlWrapping* wrapping = nullptr;
    if (SUCCEEDED(hr))
        hr = pwd->QueryInterface(IID_iCtlWrapping, reinterpret_cast<void**>(&wrapping));
    pwd->Release();
    if (SUCCEEDED(hr)) {
        hr = wrappings->Add(wrapping);
        wrapping->Release();
    }
    return hr;
}

} // namespace containertest
