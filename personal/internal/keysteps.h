// Steps the personal key and the personal access file take alike: making the
// object, the no-open-check switch, decoding a certificate, the user's
// certificate search through the registered creation hooks, adopting a stored
// key file's name and the first access-file location.
#pragma once
#ifndef VYN_INTERNAL_PERSONAL
#error "this header is internal to vyn_personal"
#endif

#include <cstdint>
#include <cstdlib>

#include "access/afloader.h"
#include "config/registry.h"
#include "config/settings.h"
#include "personal/PersonalKey.h"
#include "personal/internal/holders.h"
#include "pki/certapi.h"
#include "runtime/comroot.h"
#include "runtime/interfaces.h"
#include "runtime/strings.h"

namespace personal {

constexpr uint32_t kNoOpenCheckFlag = 0x80;

// Whether the container need not be opened to check a new access: asked for
// in the flags or switched on for the user ("PersonalAccessNoOpenCheck").
inline BOOL NoOpenCheck(uint32_t flags) {
    if ((flags & kNoOpenCheckFlag) != 0)
        return TRUE;
    RegKey specials;
    DWORD value = 0;
    if (SUCCEEDED(RegKeyOpen(&specials.h, kRegRootUserProduct, L"Specials", kRegRead)) &&
        SUCCEEDED(RegValueGetDword(&specials.h, L"PersonalAccessNoOpenCheck", &value)))
        return value != 0;
    return FALSE;
}

// Makes an Object and hands it out as iVQUserAccess, as Face (faceIid), or
// both; each out may be null.
template <class Object, class Face>
HRESULT MakeUserAccessObject(const IID& faceIid, iVQUserAccess** userAccess, Face** face) {
    Face* made = nullptr;
    HRESULT hr =
        CVQInternalComRootTpl<Object>::CreateInstance(faceIid, reinterpret_cast<void**>(&made));
    if (FAILED(hr))
        return hr;
    if (userAccess != nullptr) {
        hr = made->QueryInterface(IID_iVQUserAccess, reinterpret_cast<void**>(userAccess));
        if (FAILED(hr)) {
            made->Release();
            return hr;
        }
    }
    if (face != nullptr)
        *face = made;
    else
        made->Release();
    return S_OK;
}

// A certificate object decoded from a copy of der.
inline HRESULT DecodeCertificate(CountedString der, iCertApi** out) {
    *out = nullptr;
    ComRef<iCertApi> cert;
    HRESULT hr = CreateCertApi(&cert.p);
    CountedString copy = der;
    if (SUCCEEDED(hr))
        hr = cert.p->SetEncodedCopy(&copy);
    if (SUCCEEDED(hr))
        hr = cert.p->Decode();
    if (FAILED(hr))
        return hr;
    *out = cert.detach();
    return S_OK;
}

// Runs the registered search for the user's certificate (the caller has made
// sure there is one) and hands out what it found; each out may be null.
inline HRESULT SearchUserCertificatesWith(const PersonalKeyCreationHooks& hooks, uint32_t kind,
                                          BOOL* found, CountedString* der, iCertApi** certificate) {
    Counted foundDer;
    ComRef<iCertApi> foundCert;
    BOOL any = FALSE;
    HRESULT hr = hooks.FindUserCertificates(kind, nullptr, kSettingRestrictCertExtendedKeyUsage,
                                            foundDer.out(), &foundCert.p, &any);
    if (FAILED(hr))
        return hr;
    if (found != nullptr)
        *found = any;
    if (der != nullptr)
        *der = foundDer.detach();
    if (certificate != nullptr)
        *certificate = foundCert.detach();
    return hr;
}

// Replaces *keyFileName with a copy of name (null when name is null).
inline HRESULT AdoptKeyFileName(CountedString name, WCHAR** keyFileName) {
    free(*keyFileName);
    *keyFileName = nullptr;
    if (name != nullptr && FAILED(WideStrDup(name, keyFileName)))
        return E_OUTOFMEMORY;
    return S_OK;
}

// The first folder of the access-file location list (folder left empty when
// the list is).
inline HRESULT FirstLocation(Heap* folder) {
    WCHAR** list = nullptr;
    uint32_t count = 0;
    HRESULT hr = ReadAccessFileLocationList(&list, &count, nullptr);
    if (SUCCEEDED(hr) && count != 0 && list[0] != nullptr)
        hr = WideStrDup(list[0], folder->out());
    for (uint32_t i = 0; i < count; ++i)
        free(list[i]);
    free(list);
    return hr;
}

} // namespace personal
