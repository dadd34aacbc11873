// Reference steps on the access record objects shared by the accesses
// control and the access-file page.
#pragma once
#ifndef VYN_INTERNAL_ACCESSUI
#error "this header is internal to vyn_accessui"
#endif

#include "access/ctlobject.h"
#include "runtime/comroot.h"
#include "runtime/types.h"

// Releases the object the pointer holds, if any, and clears the pointer.
template <class T> void ReleaseAndClear(T** pointer) {
    if (*pointer != nullptr)
        (*pointer)->Release();
    *pointer = nullptr;
}

// The object's interface iid; E_NOINTERFACE for no object.
template <class T> HRESULT As(IUnknown* object, const IID& iid, T** out) {
    *out = nullptr;
    if (object == nullptr)
        return E_NOINTERFACE;
    return object->QueryInterface(iid, reinterpret_cast<void**>(out));
}

// A copy of the record object (iCtlObject::Clone) as its interface iid.
template <class T> HRESULT CloneAs(IUnknown* object, const IID& iid, T** out) {
    *out = nullptr;
    ComRef<iCtlObject> source;
    HRESULT hr = As(object, IID_iCtlObject, source.out());
    if (FAILED(hr))
        return hr;
    ComRef<IUnknown> copy;
    hr = source->Clone(copy.out());
    if (FAILED(hr))
        return hr;
    return As(copy.p, iid, out);
}
