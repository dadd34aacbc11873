/*
 * Answers interface queries, gating the later interfaces on `full`, creates the fake through the
 * COM root, and routes every operation through Enter. Enter counts the call, tracks how many
 * operations are in progress, runs the hook and returns `answer`.
 */
#include "tests/cryptoservice/fake_service.h"

#include <algorithm>

namespace cstest {

HRESULT FakeService::InternalQueryInterface(const IID& iid, void** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    // A null IID is answered like IUnknown, with the IVQCA pointer.
    if (IsNullIID(iid) || IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IVQCA))
        *out = static_cast<IVQCA*>(this);
    else if (full && IsEqualIID(iid, IID_IVQCA2))
        *out = static_cast<IVQCA2*>(this);
    else if (full && IsEqualIID(iid, IID_IVQCA3))
        *out = static_cast<IVQCA3*>(this);
    else if (full && IsEqualIID(iid, IID_IVQCA4))
        *out = static_cast<IVQCA4*>(this);
    return *out != nullptr ? S_OK : E_NOINTERFACE;
}

FakeService* FakeService::Create(bool full) {
    void* out = nullptr;
    if (FAILED(CVQInternalComRootTpl<FakeService>::CreateInstance(IID_IVQCA, &out)))
        return nullptr;
    // Reaches the most derived object from the interface pointer that CreateInstance returned.
    FakeService* fake = dynamic_cast<FakeService*>(static_cast<IVQCA*>(out));
    fake->full = full;
    return fake;
}

HRESULT FakeService::Enter(const char* name) {
    // Raised before the hook runs, so a reentrant or concurrent call made during the hook sees
    // depth 2.
    ++inside;
    maxInside = std::max(maxInside, inside);
    ++calls;
    lastCall = name;
    if (onCall)
        onCall(name);
    --inside;
    return answer;
}

} // namespace cstest
