// Set-up of the working store and the policy folders.
#include "pki/certstoresetup.h"

#include "runtime/status.h"

void FreePolicyCertEntries(PolicyCertEntry*, uint32_t) {}
HRESULT ReadPolicyCertEntries(uint32_t, PolicyCertEntry**, uint32_t*) {
    return E_NOTIMPL;
}
HRESULT LoadPolicyCertificates(uint32_t, CountedString**, uint32_t*) {
    return E_NOTIMPL;
}
HRESULT SyncPolicyStores(iCertStoreResources*) {
    return E_NOTIMPL;
}
HRESULT OpenWorkingSafeStore(iCertStoreResources*) {
    return E_NOTIMPL;
}
HRESULT CreateWorkingSafeStore(iCertStoreResources*) {
    return E_NOTIMPL;
}
HRESULT RewrapSafeStore(IUnknown*, const GUID*, void*, void*) {
    return E_NOTIMPL;
}
