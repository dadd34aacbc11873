// The trust checks that key files and key selection call, until the service's
// trust services are built. With trust checking off (the shipped settings)
// they answer what the finished checks answer; with it on they refuse with
// E_NOTIMPL, so no certificate passes unchecked.
#include "config/settings.h"
#include "cryptoservice/internal/servicebuffers.h"
#include "cryptoservice/internal/vqca.h"

using namespace vqca;

namespace {

// Checks of key certificates are on for UserKeyTrustControl 1 or 3.
bool SynchronousTrustOff() {
    const uint32_t control = GetPolicyDword(kSettingUserKeyTrustControl);
    return GetPolicyBool(kSettingDisableCertChainControl) || (control != 1 && control != 3);
}

bool EvaluationOff() {
    return GetPolicyBool(kSettingDisableCertChainControl) ||
           GetPolicyDword(kSettingUserKeyTrustControl) == 0;
}

} // namespace

HRESULT CVQCA::CheckCertificateTrust(CountedString, const CountedString*, uint32_t, BOOL) {
    return SynchronousTrustOff() ? S_OK : E_NOTIMPL;
}

HRESULT CVQCA::CheckKeyCertificate(CountedString, uint32_t, CountedString*, uint64_t*, uint64_t*,
                                   uint8_t*) {
    return E_NOTIMPL;
}

HRESULT CVQCA::StartKeyTrustEvaluation(KeyRecord* record) {
    if (record == nullptr)
        return E_INVALIDARG;
    if (record->kind == kKindSecret || EvaluationOff()) {
        record->trustState = 3;
        record->trustStatus = S_FALSE;
        record->trustRequest = 0;
        record->trustTime = Now();
        return S_FALSE;
    }
    return E_NOTIMPL;
}
