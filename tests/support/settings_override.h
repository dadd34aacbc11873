// Settings for tests: installs the shipped settings table with its policy files
// inside a private temporary directory, switches the getters to the in-memory
// override store, and undoes all of it when the holder goes out of scope.
//
//   vyntest::ScopedSettingsOverride settings;
//   settings.SetBool(kSettingDisableTokenAccess, TRUE);
//   ... code under test reads GetPolicyBool(kSettingDisableTokenAccess) == 1 ...
//
// Fixed settings keep their table defaults whatever is stored, unless a test
// unfixes them in the holder's own copy of the table. A test that must read a
// real policy file hands its XML to UseMachinePolicyFile: the getters then
// resolve every setting from that file as the product does. One holder at a
// time per process.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "tests/support/tempdir.h"

namespace vyntest {

class ScopedSettingsOverride {
public:
    // subfolder replaces "#POL_SUBFOLDER#" in table defaults.
    explicit ScopedSettingsOverride(const WCHAR* subfolder = L"vyn_free");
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
    void Remove(uint32_t index);
    void Clear();

    // Lets the store and the policy files set a setting that the shipped table
    // fixes (branches no administrator can reach with the shipped table).
    // E_INVALIDARG for an index past the table.
    HRESULT Unfix(uint32_t index);
    // Writes xml as the machine policy file and leaves the override store: from
    // now on the getters read the policy files (the user file stays absent).
    // May be called again to replace the file.
    HRESULT UseMachinePolicyFile(const std::string& xml);

    // Where the (unused) machine and user policy files would be.
    const TempDir& dir() const { return dir_; }
    // Status of the installation; S_OK unless memory ran out.
    HRESULT status() const { return status_; }

private:
    TempDir dir_;
    std::vector<SettingRecord> records_; // the installed table, read live
    HRESULT status_;
};

// The text of a policy file that gives the list setting of that XML id these
// items (name, value; UTF-8), in file order, escaped for XML.
std::string PolicyListFileXml(const std::string& xmlId,
                              const std::vector<std::pair<std::string, std::string>>& items);

} // namespace vyntest
