// The wrong-password counter of the wizard pages.
#include "wizards/WizPasswordTries.h"

#include <QThread>

#include <atomic>

#include "config/settings.h"
#include "runtime/status.h"

namespace {

void SleepPause(uint32_t milliseconds) {
    QThread::msleep(milliseconds);
}

std::atomic<WizPasswordPause> g_pause{nullptr};

} // namespace

HRESULT CWizPasswordTries::CountWrong() {
    ++m_wrong;
    if (m_wrong <= GetPolicyDword(kSettingPasswordsAttempts))
        return S_OK;
    const WizPasswordPause pause = g_pause.load();
    (pause != nullptr ? pause : SleepPause)(kWizPasswordLimitPauseMs);
    return E_VQ_PASSWORD_LIMIT;
}

void SetWizPasswordPauseForTesting(WizPasswordPause pause) {
    g_pause.store(pause);
}
