// Shared pieces of the settings tests: a copy of the shipped record table that
// a test may change (to make a fixed setting readable from policy files, say),
// installed with its policy files in a private directory, and wide-text helpers.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "runtime/status.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace settingstest {

using vyntest::Take;
using vyntest::Wide;

// The shipped tables with a changeable copy of the records. Policy files are
// "machine.xml" and "$HOME$/user.xml" (HOME pointed into the directory for the
// test's duration).
class InstalledTable {
public:
    explicit InstalledTable(const WCHAR* subfolder = L"vyn_free")
        : records_(kShippedSettingRecords, kShippedSettingRecords + kShippedSettingCount) {
        const char* home = getenv("HOME");
        savedHome_ = home != nullptr ? home : "";
        hadHome_ = home != nullptr;
        setenv("HOME", dir_.path().c_str(), 1);
        machinePath_ = dir_.file("machine.xml");
        std::wstring machine = Wide(machinePath_);
        EXPECT_EQ(S_OK, SettingsInit(machine.c_str(), L"$HOME$/user.xml", subfolder, nullptr,
                                     kShippedPolicyDescriptors, records_.data(),
                                     kShippedSettingCount, kShippedReservedNames, nullptr));
    }
    ~InstalledTable() {
        SettingsTerm();
        if (hadHome_)
            setenv("HOME", savedHome_.c_str(), 1);
        else
            unsetenv("HOME");
    }
    InstalledTable(const InstalledTable&) = delete;
    InstalledTable& operator=(const InstalledTable&) = delete;

    // Clears and sets flags of a record (the table is read live).
    void SetFlags(uint32_t index, uint32_t clear, uint32_t set) {
        records_[index].flags = (records_[index].flags & ~clear) | set;
    }
    void Unfix(uint32_t index) { SetFlags(index, eSettingFixed, 0); }

    const vyntest::TempDir& dir() const { return dir_; }
    const std::string& machinePath() const { return machinePath_; }
    std::string userPath() const { return dir_.file("user.xml"); }

private:
    vyntest::TempDir dir_;
    std::vector<SettingRecord> records_;
    std::string machinePath_;
    std::string savedHome_;
    bool hadHome_ = false;
};

} // namespace settingstest
