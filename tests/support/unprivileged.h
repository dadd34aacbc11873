// The calling thread without the super-user's power over file permissions
// (CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH) for the holder's life, so that a
// test run as root meets a file's mode bits as an ordinary user does: CI runs
// as root, and a check of what an unreadable folder does would otherwise
// never run there. Capabilities belong to a thread, so only work done on the
// calling thread is affected; they stay permitted and come back when the
// holder ends. For a user that is not root nothing changes.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vyntest {

class ScopedNoPermissionOverride {
public:
    ScopedNoPermissionOverride() {
        if (geteuid() != 0) {
            dropped_ = true;
            return;
        }
        if (!Get(saved_))
            return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        const unsigned mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        reduced[0].effective &= ~mask;
        dropped_ = Set(reduced);
        restore_ = dropped_;
    }
    ~ScopedNoPermissionOverride() {
        if (restore_)
            Set(saved_);
    }
    ScopedNoPermissionOverride(const ScopedNoPermissionOverride&) = delete;
    ScopedNoPermissionOverride& operator=(const ScopedNoPermissionOverride&) = delete;

    // Whether the thread now meets mode bits as an ordinary user.
    bool dropped() const { return dropped_; }

private:
    static bool Get(__user_cap_data_struct* data) {
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        return syscall(SYS_capget, &header, data) == 0;
    }
    static bool Set(__user_cap_data_struct* data) {
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        return syscall(SYS_capset, &header, data) == 0;
    }

    __user_cap_data_struct saved_[2] = {};
    bool dropped_ = false;
    bool restore_ = false;
};

} // namespace vyntest
