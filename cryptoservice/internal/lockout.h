// The password-failure lockout: counts wrong passwords machine-wide and
// refuses further attempts for a while once too many came within a period.
//
// It is off unless the machine's reserved value "PasswordLockout" says yes;
// its parameters are the property list in the reserved value
// "PasswordLockoutPolicy" (items "MaxFailure", default 300, at most 1000;
// "Period" in minutes, default 1440; "MinLock" in minutes, default 60).
//
// The failure times live in the machine hive, key "(Common)" under the
// product key: "CheckUserName" holds a 16-byte random IV and the times
// (little-endian FILETIME values, oldest first) enciphered with the record
// payload cipher; "CheckUser" (QWORD) holds the newest time, which tells a
// process that another one wrote. The key itself is made by the installer;
// without it failures are counted in memory only and RecordFailure reports
// the store's refusal.
#pragma once
#ifndef VYN_INTERNAL_CRYPTOSERVICE
#error "this header is internal to vyn_cryptoservice"
#endif

#include <cstdint>
#include <vector>

#include "runtime/threads.h"
#include "runtime/types.h"

namespace vqca {

// FILETIME units per minute.
constexpr uint64_t kFileTimeMinute = 600000000ULL;
constexpr uint32_t kLockoutMaxFailuresCap = 1000;

// Where the record lives (under the machine hive's product key).
extern const WCHAR kLockoutKey[];        // "(Common)"
extern const WCHAR kLockoutTimesValue[]; // "CheckUserName"
extern const WCHAR kLockoutStampValue[]; // "CheckUser"

class PasswordLockout {
public:
    PasswordLockout() = default;
    PasswordLockout(const PasswordLockout&) = delete;
    PasswordLockout& operator=(const PasswordLockout&) = delete;

    // 0, or E_VQ_PASSWORD_LOCKOUT while the lockout refuses.
    HRESULT CheckLockout();
    // Counts one failure (type 1 password, 2 key file; the type and name are
    // not stored) and writes the record; the status of the record update.
    HRESULT RecordFailure(uint32_t type, const WCHAR* name);

    // For tests.
    bool locked() const { return locked_; }
    uint64_t period() const { return period_; }
    uint32_t maxFailures() const { return maxFailures_; }
    size_t failureCount() const { return failures_.size(); }

private:
    void Refresh(uint64_t now);
    void Evaluate(uint64_t now);
    void KeepNewest(size_t count);
    HRESULT WriteRecord(uint64_t failureTime, uint64_t now);

    CLockerMutex mutex_;
    uint32_t maxFailures_ = 300;
    uint64_t period_ = 0;
    uint64_t minLock_ = 0;
    bool locked_ = false;
    uint64_t lockedSince_ = 0;
    std::vector<uint64_t> failures_; // oldest first, at most maxFailures_ + 1
    uint64_t recordStamp_ = 0;
};

// Reads the failure times of the record as of now: E_INVALID_DATA for a value
// of the wrong type or size, or with times out of order; the store's status
// when a value is missing. With stamp given: when "CheckUser" equals *stamp,
// S_FALSE and nothing read; otherwise *stamp becomes "CheckUser" (when there).
HRESULT ReadLockoutRecord(uint64_t now, uint64_t* stamp, std::vector<uint64_t>* times);

// The clock of the lockout (FILETIME units); tests replace it, null restores
// the system clock.
void SetLockoutClockForTesting(uint64_t (*now)());
uint64_t LockoutNow();

} // namespace vqca
