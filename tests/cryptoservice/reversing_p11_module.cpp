// A PKCS #11 module for tests that stands in front of SoftHSM and hands out
// every CKA_MODULUS in reversed byte order, as some token libraries do (the
// modulus little-endian). Everything else is SoftHSM's own function list.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include <p11-kit/pkcs11.h>

namespace {

CK_FUNCTION_LIST g_list;
CK_FUNCTION_LIST_PTR g_inner = nullptr;

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    const CK_RV rv = g_inner->C_GetAttributeValue(session, object, attributes, count);
    if (rv != CKR_OK)
        return rv;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (attributes[i].type == CKA_MODULUS && attributes[i].pValue != nullptr) {
            auto* bytes = static_cast<unsigned char*>(attributes[i].pValue);
            std::reverse(bytes, bytes + attributes[i].ulValueLen);
        }
    }
    return rv;
}

} // namespace

extern "C" __attribute__((visibility("default"))) CK_RV
C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (g_inner == nullptr) {
        void* library = dlopen(VYN_SOFTHSM_LIBRARY, RTLD_NOW);
        if (library == nullptr)
            return CKR_GENERAL_ERROR;
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
        if (get == nullptr || get(&g_inner) != CKR_OK)
            return CKR_GENERAL_ERROR;
    }
    g_list = *g_inner;
    g_list.C_GetAttributeValue = GetAttributeValue;
    *list = &g_list;
    return CKR_OK;
}
