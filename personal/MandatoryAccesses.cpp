// The mandatory accesses of new containers (see the header for what is
// missing).
#include "personal/MandatoryAccesses.h"

#include "config/settings.h"

HRESULT ApplyMandatoryAccesses(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                               uint32_t listSetting, MandatoryAccessFilter filter,
                               void* filterContext) {
    if (service == nullptr || wrappings == nullptr || key == nullptr)
        return E_INVALIDARG;
    MandatoryAccessList list = {};
    HRESULT hr = ParseMandatoryAccessPolicy(&list, listSetting);
    uint32_t kept = 0;
    for (uint32_t i = 0; SUCCEEDED(hr) && i < list.count; ++i)
        if (filter == nullptr || filter(list.entries[i], filterContext))
            ++kept;
    FreeMandatoryAccessList(&list);
    if (list.reserved != nullptr)
        FreePolicyPropertyList(list.reserved);
    if (FAILED(hr))
        return hr;
    return kept == 0 ? S_OK : E_NOTIMPL;
}

HRESULT CreateMandatoryManager(const IID&, void** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    return E_NOTIMPL;
}

BOOL NoAccessListFilter(const MandatoryAccessEntry*, void*) {
    return FALSE;
}

HRESULT ApplyMandatoryPolicyList(IVQCA*, iCtlWrappings*, iEncryptionKey*, uint32_t, BOOL) {
    return E_NOTIMPL;
}

HRESULT ApplyMandatoryPolicyEntry(IVQCA*, iCtlWrappings*, iEncryptionKey*,
                                  const MandatoryAccessEntry*, BOOL) {
    return E_NOTIMPL;
}
