#include "personal/PasswordRules.h"

#include "runtime/status.h"

BOOL IsPasswordPolicyActive(uint32_t) { return TRUE; }
PasswordPolicyRecord* ReadPasswordPolicy(uint32_t, uint32_t) { return nullptr; }
void FreePasswordPolicy(PasswordPolicyRecord*) {}
HRESULT GetPasswordPolicyTexts(uint32_t, uint32_t, WCHAR**, WCHAR**) { return E_NOTIMPL; }
HRESULT RatePasswordStrength(const WCHAR*, uint32_t, const PasswordPolicyRecord*, uint32_t*) {
    return E_NOTIMPL;
}
int CompareCountedWide(const WCHAR*, uint32_t, const WCHAR*, uint32_t) { return 0; }
HRESULT GeneratePassword(PasswordRandomSource, const PasswordPolicyRecord*, WCHAR*, uint32_t*) {
    return E_NOTIMPL;
}
void RegisterPasswordRules() {}
