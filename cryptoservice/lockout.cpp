// The password-failure lockout and its machine-wide record.
#include "cryptoservice/internal/lockout.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "config/registry.h"
#include "config/settings.h"
#include "crypto/recordcipher.h"
#include "cryptoservice/cryptoservice.h"
#include "runtime/checks.h"
#include "runtime/system.h"
#include "runtime/textformats.h"

namespace vqca {

// Registry key and value names under the machine product root. The binary value holds the
// enciphered failure times; the QWORD value holds the stamp of the newest write.
const WCHAR kLockoutKey[] = L"(Common)";
const WCHAR kLockoutTimesValue[] = L"CheckUserName";
const WCHAR kLockoutStampValue[] = L"CheckUser";

namespace {

// Leading bytes of the stored binary value. These are handed to the record cipher separately from
// the 8-byte time entries that follow.
constexpr uint32_t kIvLength = 16;

uint64_t SystemNow() {
    uint64_t now = 0;
    FileTimeNow(&now);
    return now;
}

// The clock used for every lockout time. SetLockoutClockForTesting replaces it.
uint64_t (*g_clock)() = SystemNow;

// The parameters as the settings give them.
struct LockoutParameters {
    // Defaults apply when the settings give no policy list or an item is missing: lockout off, 300
    // failures, a 1440-minute period and a 60-minute minimum lock.
    bool on = false;
    uint32_t maxFailure = 300;
    uint64_t periodMinutes = 1440;
    uint64_t minLockMinutes = 60;
};

// A decimal item of the parameter list; absent or unreadable items keep the
// default.
void ReadItem(const PropList* list, const WCHAR* name, uint64_t* value) {
    const WCHAR* text = PolicyPropertyListGet(list, name);
    if (text == nullptr || text[0] == 0)
        return;
    WCHAR* end = nullptr;
    // Parsed in base 10. An item with no leading digit keeps its default, while text after the
    // digits is ignored, so "12x" reads as 12.
    unsigned long long number = wcstoull(text, &end, 10);
    if (end != text)
        *value = number;
}

LockoutParameters ReadParameters() {
    LockoutParameters p;
    p.on = GetReservedBool(kReservedPasswordLockout) != 0;
    if (IsReservedValueSet(kReservedPasswordLockoutPolicy)) {
        PropList* list = GetReservedPropertyList(kReservedPasswordLockoutPolicy);
        if (list != nullptr) {
            uint64_t maxFailure = p.maxFailure;
            ReadItem(list, L"MaxFailure", &maxFailure);
            // Clamped so that an item above the 32-bit range becomes UINT32_MAX instead of
            // wrapping to a small count.
            p.maxFailure = static_cast<uint32_t>(std::min<uint64_t>(maxFailure, UINT32_MAX));
            ReadItem(list, L"Period", &p.periodMinutes);
            ReadItem(list, L"MinLock", &p.minLockMinutes);
            FreePolicyPropertyList(list);
        }
    }
    return p;
}

// Minutes to FILETIME units, saturating.
uint64_t Minutes(uint64_t minutes) {
    // Saturates at UINT64_MAX, so a huge minute count cannot wrap around into a short period.
    return minutes > UINT64_MAX / kFileTimeMinute ? UINT64_MAX : minutes * kFileTimeMinute;
}

bool IsPositive(uint64_t time) {
    // True only for values 1 through INT64_MAX. A stored time with the top bit set counts as an
    // empty entry.
    return time != 0 && static_cast<int64_t>(time) > 0;
}

} // namespace

void SetLockoutClockForTesting(uint64_t (*now)()) {
    // Passing null restores the system clock.
    g_clock = now != nullptr ? now : SystemNow;
}

uint64_t LockoutNow() {
    return g_clock();
}

// ===================================================================
// The record
// ===================================================================

HRESULT ReadLockoutRecord(uint64_t now, uint64_t* stamp, std::vector<uint64_t>* times) {
    RegKeyHandle key = 0;
    HRESULT hr = RegKeyOpen(&key, kRegRootMachineProduct, kLockoutKey, kRegQueryValue);
    if (FAILED(hr))
        return hr;
    if (stamp != nullptr) {
        uint64_t stored = 0;
        if (SUCCEEDED(RegValueGetQword(&key, kLockoutStampValue, &stored))) {
            // An unchanged stamp means the record has not been rewritten since *stamp was taken.
            // The answer is then S_FALSE, and times is left as it was.
            if (stored == *stamp) {
                RegKeyClose(&key);
                return S_FALSE;
            }
            *stamp = stored;
        }
    }
    DWORD type = 0, size = 0;
    void* data = nullptr;
    hr = RegValueGetBinary(&key, kLockoutTimesValue, &type, &data, &size);
    RegKeyClose(&key);
    if (FAILED(hr))
        return hr;
    BYTE* region = static_cast<BYTE*>(data);
    // The value must hold the 16 leading bytes followed by whole 8-byte entries; any other shape
    // is E_INVALID_DATA.
    if (type != kRegTypeBinary || size < kIvLength || size % 8 != 0) {
        free(data);
        return E_INVALID_DATA;
    }
    hr = RecordDecipher(region, kIvLength, region + kIvLength, size - kIvLength);
    if (FAILED(hr)) {
        free(data);
        return hr;
    }
    std::vector<uint64_t> read;
    for (uint32_t offset = kIvLength; offset + 8 <= size; offset += 8) {
        uint64_t time = 0;
        // Each entry is read little-endian, so byte 0 is the lowest.
        for (int i = 7; i >= 0; --i)
            time = (time << 8) | region[offset + i];
        read.push_back(time);
    }
    // The deciphered times are wiped before the buffer is freed.
    explicit_bzero(data, size);
    free(data);
    size_t first = 0;
    while (first < read.size() && !IsPositive(read[first]))
        ++first;
    size_t last = read.size();
    // Empty entries at both ends are dropped, as are trailing entries at or after now. Example:
    // [0, 5, 9, 20] with now 15 keeps [5, 9].
    while (last > first && (!IsPositive(read[last - 1]) || read[last - 1] >= now))
        --last;
    // The entries that remain must rise strictly. An empty entry or a repeat in the middle makes
    // the whole record E_INVALID_DATA.
    for (size_t i = first + 1; i < last; ++i)
        if (read[i] <= read[i - 1])
            return E_INVALID_DATA;
    times->assign(read.begin() + first, read.begin() + last);
    return S_OK;
}

HRESULT PasswordLockout::WriteRecord(uint64_t failureTime, uint64_t now) {
    RegKeyHandle key = 0;
    HRESULT hr =
        RegKeyOpen(&key, kRegRootMachineProduct, kLockoutKey, kRegQueryValue | kRegSetValue);
    if (FAILED(hr))
        return hr;
    std::vector<uint64_t> stored;
    // Reads with now + 1 so that a time equal to now is kept, since the reader drops entries at or
    // after its bound.
    hr = ReadLockoutRecord(now + 1, nullptr, &stored);
    // An unreadable record is left alone rather than overwritten. Any other read failure is taken
    // to mean there is no record yet.
    if (hr == E_INVALID_DATA) {
        RegKeyClose(&key);
        return hr;
    }
    if (FAILED(hr))
        stored.clear(); // no record yet
    uint64_t t = std::min(failureTime, now);
    // Keeps the stored times strictly rising, as the reader demands. A failure at or before the
    // last stored time is written as that time + 1.
    if (!stored.empty() && t <= stored.back())
        t = stored.back() + 1;
    stored.push_back(t);
    // Only the newest maxFailures_ + 1 times are written back.
    const size_t keep = std::min<size_t>(static_cast<size_t>(maxFailures_) + 1, stored.size());
    stored.erase(stored.begin(), stored.end() - keep);

    std::vector<BYTE> region(kIvLength + stored.size() * 8);
    for (size_t i = 0; i < stored.size(); ++i)
        for (int b = 0; b < 8; ++b)
            region[kIvLength + i * 8 + b] = static_cast<BYTE>(stored[i] >> (8 * b));
    hr = RecordEncipher(region.data(), kIvLength, region.data() + kIvLength,
                        static_cast<uint32_t>(region.size() - kIvLength));
    if (SUCCEEDED(hr))
        hr = RegValueSetBinary(&key, kLockoutTimesValue, region.data(),
                               static_cast<DWORD>(region.size()));
    if (SUCCEEDED(hr))
        hr = RegValueSetQword(&key, kLockoutStampValue, t);
    // recordStamp_ takes the written stamp, so the next Refresh gets S_FALSE and keeps its memory
    // instead of rereading its own write.
    if (SUCCEEDED(hr))
        recordStamp_ = t;
    RegKeyClose(&key);
    return hr;
}

// ===================================================================
// The lockout
// ===================================================================

void PasswordLockout::KeepNewest(size_t count) {
    if (failures_.size() > count)
        failures_.erase(failures_.begin(), failures_.end() - count);
}

void PasswordLockout::Evaluate(uint64_t now) {
    // The window is the last period_ before now. It starts at 0 while now is still smaller than
    // period_.
    const uint64_t windowStart = now > period_ ? now - period_ : 0;
    // The lock is set when the list is full and its oldest entry lies inside the window. Example:
    // maxFailures_ 3, period_ 10 and failures at 1, 3, 5, 8 with now 9 give a window start of 0,
    // so the lock holds from 8.
    if (failures_.size() == static_cast<size_t>(maxFailures_) + 1 &&
        failures_.front() >= windowStart) {
        const uint64_t newest = failures_.back();
        // A lock already in force keeps its start if that start is later than the newest failure.
        // Otherwise the lock counts from the newest failure.
        lockedSince_ = locked_ && lockedSince_ > newest ? lockedSince_ : newest;
        locked_ = true;
        return;
    }
    if (locked_ && lockedSince_ + minLock_ >= now)
        return; // stays locked for at least minLock
    locked_ = false;
    lockedSince_ = 0;
}

void PasswordLockout::Refresh(uint64_t now) {
    const LockoutParameters p = ReadParameters();
    // The policy count is capped at kLockoutMaxFailuresCap before it is used.
    const uint32_t maxFailures = std::min<uint32_t>(p.maxFailure, kLockoutMaxFailuresCap);
    if (!p.on || p.periodMinutes == 0) {
        // The in-memory failures are cleared only on the change from on to off. period_ 0 then
        // marks the lockout as off for RecordFailure.
        if (period_ != 0) {
            failures_.clear();
            locked_ = false;
            maxFailures_ = maxFailures;
            period_ = 0;
            minLock_ = Minutes(p.minLockMinutes);
        }
        return;
    }
    maxFailures_ = maxFailures;
    period_ = Minutes(p.periodMinutes);
    minLock_ = Minutes(p.minLockMinutes);
    // Memory is trimmed and judged first, so an expired lock ends even when the record cannot be
    // read.
    KeepNewest(static_cast<size_t>(maxFailures_) + 1);
    Evaluate(now);

    std::vector<uint64_t> times;
    HRESULT hr = ReadLockoutRecord(now, &recordStamp_, &times);
    if (hr != S_OK)
        return; // unchanged, or nothing readable: the memory keeps its state
    // A changed record replaces the in-memory list, so failures written elsewhere on the machine
    // count here too.
    failures_ = times;
    KeepNewest(static_cast<size_t>(maxFailures_) + 1);
    Evaluate(now);
}

HRESULT PasswordLockout::CheckLockout() {
    // Runs entirely under mutex_. The settings and the record are reread on every check.
    CLockerScope lock(mutex_);
    Refresh(LockoutNow());
    return locked_ ? E_VQ_PASSWORD_LOCKOUT : S_OK;
}

HRESULT PasswordLockout::RecordFailure(uint32_t type, const WCHAR*) {
    VQ_RUNTIME_CHECK(type == 1 || type == 2);
    CLockerScope lock(mutex_);
    const uint64_t now = LockoutNow();
    Refresh(now);
    // With the lockout off, no failure is kept or written.
    if (period_ == 0)
        return S_OK;
    // Drops the oldest failure when the list is full, so it never holds more than maxFailures_ + 1
    // times.
    if (failures_.size() >= static_cast<size_t>(maxFailures_) + 1)
        failures_.erase(failures_.begin());
    failures_.push_back(now);
    const uint64_t windowStart = now > period_ ? now - period_ : 0;
    // A new lock starts at now. A lock already in force keeps the start it has.
    if (!locked_ && failures_.size() == static_cast<size_t>(maxFailures_) + 1 &&
        failures_.front() >= windowStart) {
        locked_ = true;
        lockedSince_ = now;
    }
    // The failure is also written to the machine-wide record, and the answer is the write's
    // status.
    return WriteRecord(now, now);
}

} // namespace vqca
