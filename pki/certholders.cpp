// Holder comparison of two certificates by their subject names.
#include "pki/certholders.h"

#include <cstring>

#include "runtime/strings.h"

namespace {

// The subject DER of a certificate, or null with S_OK when it names no holder.
HRESULT HolderOf(iCertApi* certificate, CountedString* der) {
    *der = nullptr;
    CountedString subject = nullptr;
    HRESULT hr = certificate->GetSubjectDer(&subject);
    if (FAILED(hr))
        return hr;
    // An empty name encodes as a SEQUENCE with no content: tag and zero length.
    if (CountedStringByteLen(subject) <= 2) {
        CountedStringFree(subject);
        return S_OK;
    }
    *der = subject;
    return S_OK;
}

} // namespace

HRESULT CompareCertHolders(iCertApi* a, iCertApi* b, int* same) {
    if (a == nullptr || b == nullptr || same == nullptr)
        return E_INVALIDARG;
    *same = 0;
    CountedString holderA = nullptr;
    CountedString holderB = nullptr;
    HRESULT hr = HolderOf(a, &holderA);
    if (SUCCEEDED(hr))
        hr = HolderOf(b, &holderB);
    if (SUCCEEDED(hr) && holderA != nullptr && holderB != nullptr) {
        const uint32_t length = CountedStringByteLen(holderA);
        *same = length == CountedStringByteLen(holderB) && memcmp(holderA, holderB, length) == 0;
    }
    CountedStringFree(holderA);
    CountedStringFree(holderB);
    return SUCCEEDED(hr) ? S_OK : hr;
}
