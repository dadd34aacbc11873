/*
 * Sets up the shipped settings table for one test and routes the getters to an in-memory override
 * store. The constructor gives SettingsInit a private copy of the table and two policy-file paths
 * in the temporary directory, then starts the override store. The setters forward to that store,
 * and the destructor clears it and shuts both layers down in the reverse order.
 * UseMachinePolicyFile instead writes a real machine file, leaves the store, and reloads the
 * policy document under the settings lock.
 */
#include "tests/support/settings_override.h"

#include <fstream>

#include "config/policies.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/threads.h"
#include "tests/support/text.h"

namespace vyntest {

ScopedSettingsOverride::ScopedSettingsOverride(const WCHAR* subfolder)
    : records_(kShippedSettingRecords, kShippedSettingRecords + kShippedSettingCount) {
    std::wstring machine = Wide(dir_.file("machine-policies.xml"));
    std::wstring user = Wide(dir_.file("user-policies.xml"));
    // The status is kept for status() and is not checked: the override store is started either
    // way.
    status_ =
        SettingsInit(machine.c_str(), user.c_str(), subfolder, nullptr, kShippedPolicyDescriptors,
                     records_.data(), kShippedSettingCount, kShippedReservedNames, nullptr);
    SettingsOverrideInit();
}

// Members are destroyed only after this body runs, so records_ and dir_ stay valid until
// SettingsTerm has let go of them.
ScopedSettingsOverride::~ScopedSettingsOverride() {
    OverrideClearAll();
    SettingsOverrideTerm();
    SettingsTerm();
}

HRESULT ScopedSettingsOverride::SetBool(uint32_t index, BOOL value) {
    // Any nonzero BOOL is stored as 1, so TRUE and 5 both read back as 1.
    return OverrideAddBool(index, value ? 1 : 0);
}

HRESULT ScopedSettingsOverride::SetDword(uint32_t index, uint32_t value) {
    return OverrideAddDword(index, value);
}

HRESULT ScopedSettingsOverride::SetString(uint32_t index, const WCHAR* value) {
    const PolicyDescriptor* descriptor = GetPolicyDescriptor(index);
    // An index with no descriptor is stored as a plain string.
    if (descriptor != nullptr && descriptor->type == ePolicyPath)
        return OverrideAddPath(index, value);
    return OverrideAddString(index, value);
}

HRESULT ScopedSettingsOverride::AddListItem(uint32_t index, const WCHAR* name, const WCHAR* value) {
    return OverrideAddListItem(index, name, value);
}

HRESULT ScopedSettingsOverride::SetReserved(uint32_t reservedIndex, const WCHAR* value) {
    const WCHAR* name = GetReservedName(reservedIndex);
    // An unknown reserved index returns without touching the store.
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

HRESULT ScopedSettingsOverride::Unfix(uint32_t index) {
    // records_ holds kShippedSettingCount entries, so this is the same bound as the shipped table.
    if (index >= records_.size())
        return E_INVALIDARG;
    // Only the fixed bit is cleared; every other flag of the record is kept.
    records_[index].flags &= ~static_cast<uint32_t>(eSettingFixed);
    return S_OK;
}

HRESULT ScopedSettingsOverride::UseMachinePolicyFile(const std::string& xml) {
    const std::string path = dir_.file("machine-policies.xml");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << xml;
        // The stream is closed at the end of this block, before the settings code reads the file.
        if (!out.flush())
            return E_FAIL;
    }
    SettingsOverrideTerm();
    // The policy-file object re-reads only a file newer by whole seconds: a
    // second file written within the same second must be read afresh.
    CLockerScope lock(SettingsLock());
    if (FAILED(lock.Status()))
        return lock.Status();
    iVQXmlPolicies* policies = nullptr;
    HRESULT hr = AcquireMachinePolicies(&policies);
    if (FAILED(hr))
        return hr;
    hr = ReloadPolicyDocument(policies);
    // The reference from AcquireMachinePolicies is released whether or not the reload succeeded.
    policies->Release();
    return hr;
}

namespace {

// Replaces the five characters XML predefines as entities, so the result is safe both as element
// text and inside a double-quoted attribute. For example, a<b becomes a&lt;b.
std::string XmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

std::string PolicyListFileXml(const std::string& xmlId,
                              const std::vector<std::pair<std::string, std::string>>& items) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root><policies><policy id=\"" +
                      XmlEscaped(xmlId) + "\">\n";
    // With no items, the policy element has no list children.
    for (const auto& item : items)
        xml += "<list><name>" + XmlEscaped(item.first) + "</name><val>" + XmlEscaped(item.second) +
               "</val></list>\n";
    return xml + "</policy></policies></root>\n";
}

} // namespace vyntest
