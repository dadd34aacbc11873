#include "tests/support/settings_override.h"

#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/support/text.h"

namespace vyntest {

ScopedSettingsOverride::ScopedSettingsOverride(const WCHAR* subfolder)
    : ScopedSettingsOverride(subfolder, kShippedSettingRecords) {}

ScopedSettingsOverride::ScopedSettingsOverride(const WCHAR* subfolder, const SettingRecord* records)
    : subfolder_(subfolder != nullptr ? subfolder : L""), hasSubfolder_(subfolder != nullptr),
      installed_(records) {
    status_ = Install(records);
    SettingsOverrideInit();
}

HRESULT ScopedSettingsOverride::Install(const SettingRecord* records) {
    std::wstring machine = Wide(dir_.file("machine-policies.xml"));
    std::wstring user = Wide(dir_.file("user-policies.xml"));
    return SettingsInit(machine.c_str(), user.c_str(), hasSubfolder_ ? subfolder_.c_str() : nullptr,
                        nullptr, kShippedPolicyDescriptors, records, kShippedSettingCount,
                        kShippedReservedNames, nullptr);
}

HRESULT ScopedSettingsOverride::Unfix(uint32_t index) {
    if (index >= kShippedSettingCount)
        return E_INVALIDARG;
    if (records_.empty())
        records_.assign(installed_, installed_ + kShippedSettingCount);
    records_[index].flags &= ~static_cast<uint32_t>(eSettingFixed);
    // The stored overrides live apart from the table and stay.
    installed_ = records_.data();
    return Install(installed_);
}

ScopedSettingsOverride::~ScopedSettingsOverride() {
    OverrideClearAll();
    SettingsOverrideTerm();
    SettingsTerm();
}

HRESULT ScopedSettingsOverride::SetBool(uint32_t index, BOOL value) {
    return OverrideAddBool(index, value ? 1 : 0);
}

HRESULT ScopedSettingsOverride::SetDword(uint32_t index, uint32_t value) {
    return OverrideAddDword(index, value);
}

HRESULT ScopedSettingsOverride::SetString(uint32_t index, const WCHAR* value) {
    const PolicyDescriptor* descriptor = GetPolicyDescriptor(index);
    if (descriptor != nullptr && descriptor->type == ePolicyPath)
        return OverrideAddPath(index, value);
    return OverrideAddString(index, value);
}

HRESULT ScopedSettingsOverride::AddListItem(uint32_t index, const WCHAR* name, const WCHAR* value) {
    return OverrideAddListItem(index, name, value);
}

HRESULT ScopedSettingsOverride::SetReserved(uint32_t reservedIndex, const WCHAR* value) {
    const WCHAR* name = GetReservedName(reservedIndex);
    if (name == nullptr)
        return E_INVALIDARG;
    return OverrideAddListItem(kSettingReserved, name, value);
}

void ScopedSettingsOverride::Remove(uint32_t index) {
    OverrideRemove(index);
}

void ScopedSettingsOverride::Clear() {
    OverrideClearAll();
}

} // namespace vyntest
