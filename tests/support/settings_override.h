// Settings for tests: installs the shipped settings table with its policy files
// inside a private temporary directory, switches the getters to the in-memory
// override store, and undoes all of it when the holder goes out of scope.
//
//   vyntest::ScopedSettingsOverride settings;
//   settings.SetBool(kSettingDisableTokenAccess, TRUE);
//   ... code under test reads GetPolicyBool(kSettingDisableTokenAccess) == 1 ...
//
// Fixed settings keep their table defaults whatever is stored. One holder at a
// time per process.
#pragma once

#include <string>
#include <vector>

#include "config/settings.h"
#include "tests/support/tempdir.h"

namespace vyntest {

class ScopedSettingsOverride {
public:
    // subfolder replaces "#POL_SUBFOLDER#" in table defaults.
    explicit ScopedSettingsOverride(const WCHAR* subfolder = L"vyn_free");
    // With records in place of the shipped setting records (as many, same
    // order; they must outlive the holder), for example a copy in which a
    // setting that the product fixes is open to overrides.
    ScopedSettingsOverride(const WCHAR* subfolder, const SettingRecord* records);
    ~ScopedSettingsOverride();
    ScopedSettingsOverride(const ScopedSettingsOverride&) = delete;
    ScopedSettingsOverride& operator=(const ScopedSettingsOverride&) = delete;

    // Each replaces the setting's earlier override and returns the store's status.
    HRESULT SetBool(uint32_t index, BOOL value);
    HRESULT SetDword(uint32_t index, uint32_t value);
    // A path setting is stored as a path, any other as a string.
    HRESULT SetString(uint32_t index, const WCHAR* value);
    HRESULT AddListItem(uint32_t index, const WCHAR* name, const WCHAR* value);
    // Adds the item of the reserved index's name to the Reserved list.
    HRESULT SetReserved(uint32_t reservedIndex, const WCHAR* value);
    // Makes a setting that the shipped table fixes settable for this holder's
    // life, so that tests reach the paths a machine with another table would
    // take (the shipped table fixes, for instance, the trust policies).
    HRESULT Unfix(uint32_t index);
    void Remove(uint32_t index);
    void Clear();

    // Where the (unused) machine and user policy files would be.
    const TempDir& dir() const { return dir_; }
    // Status of the installation; S_OK unless memory ran out.
    HRESULT status() const { return status_; }

private:
    HRESULT Install(const SettingRecord* records);

    TempDir dir_;
    std::wstring subfolder_;
    bool hasSubfolder_;
    const SettingRecord* installed_;     // the table in use
    std::vector<SettingRecord> records_; // the holder's own table once one is unfixed
    HRESULT status_;
};

} // namespace vyntest
