/*
 * Implements the wrong-password counter and the replaceable pause. WizPause calls the installed
 * function when there is one, and otherwise sleeps the calling thread.
 */
#include "wizards/PasswordTries.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "config/settings.h"
#include "runtime/status.h"

namespace {

void Sleep(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The pause pointer is atomic, so it can be set and read from different threads.
std::atomic<WizPauseFunction> g_pause{nullptr};

} // namespace

void SetWizPauseForTesting(WizPauseFunction pause) {
    g_pause.store(pause);
}

void WizPause(uint32_t milliseconds) {
    const WizPauseFunction pause = g_pause.load();
    (pause != nullptr ? pause : Sleep)(milliseconds);
}

HRESULT CWizPasswordTries::CountWrong() {
    // The count saturates instead of wrapping. Example: with a limit of 3, CountWrong fails on the
    // fourth wrong password and CountWrongToLimit on the third.
    if (m_count < UINT32_MAX)
        ++m_count;
    if (m_count <= GetPolicyDword(kSettingPasswordsAttempts))
        return S_FALSE;
    WizPause(kPasswordLimitPauseMs);
    return E_VQ_PASSWORD_LIMIT;
}

HRESULT CWizPasswordTries::CountWrongToLimit() {
    if (m_count < UINT32_MAX)
        ++m_count;
    if (m_count < GetPolicyDword(kSettingPasswordsAttempts))
        return S_FALSE;
    WizPause(kPasswordLimitPauseMs);
    return E_VQ_PASSWORD_LIMIT;
}
