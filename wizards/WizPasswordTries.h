// Wrong passwords typed on a wizard page, counted against the policy
// PasswordsAttempts: while the count does not exceed it the page keeps the
// user and says why; the try after the limit ends the wizard with
// E_VQ_PASSWORD_LIMIT once a pause of three seconds has passed, so that
// guessing stays slow. The pause runs through a seam that tests replace.
#pragma once

#include <cstdint>

#include "runtime/types.h"

class CWizPasswordTries {
public:
    // Counts one wrong password. S_OK while the count does not exceed
    // PasswordsAttempts; beyond it, after the pause, E_VQ_PASSWORD_LIMIT.
    HRESULT CountWrong();
    uint32_t Count() const { return m_wrong; }

private:
    uint32_t m_wrong = 0;
};

constexpr uint32_t kWizPasswordLimitPauseMs = 3000;

// Test seam: the pause before the limit is reported (null restores the
// real sleep on the calling thread).
typedef void (*WizPasswordPause)(uint32_t milliseconds);
void SetWizPasswordPauseForTesting(WizPasswordPause pause);
