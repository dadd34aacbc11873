// The count of wrong passwords that a wizard page allows before it gives up.
// The machine policy PasswordsAttempts says how many wrong passwords keep the
// page open; the one after them ends the wizard with E_VQ_PASSWORD_LIMIT, but
// only after a pause of three seconds, so that guessing stays slow even for a
// user who simply starts the wizard again. Every page that asks for an
// existing password (the replace-password page, the rescue entry pages)
// counts the same way through this one class.
//
// The pause runs on a replaceable function so that tests need not wait.
#pragma once

#include <cstdint>

#include "runtime/types.h"

constexpr uint32_t kPasswordLimitPauseMs = 3000;

// Waits the given number of milliseconds (blocking the calling thread).
typedef void (*WizPauseFunction)(uint32_t milliseconds);
// Replaces the pause; null restores the real sleep.
void SetWizPauseForTesting(WizPauseFunction pause);
// The current pause function, called with the duration.
void WizPause(uint32_t milliseconds);

class CWizPasswordTries {
public:
    // Counts one more wrong password. S_FALSE while the count does not exceed
    // the limit (the policy read at each call): the page says so and stays.
    // Beyond it: the pause, then E_VQ_PASSWORD_LIMIT, which ends the wizard.
    HRESULT CountWrong();
    // The same for a page whose limit counts the last try itself (the
    // key-file page): S_FALSE while the count stays below the limit; reaching
    // it: the pause, then E_VQ_PASSWORD_LIMIT.
    HRESULT CountWrongToLimit();
    uint32_t Count() const { return m_count; }

private:
    uint32_t m_count = 0;
};
