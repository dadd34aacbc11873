// The settings table: the shipped tables, their installation and the lookups
// that only read them (by index, XML id or policy number, and the defaults).

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "config/policies.h"
#include "config/settings.h"
#include "runtime/checks.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/threads.h"

#include "config/settings_table.inc"

namespace {

// Token that PolicySubfolderExpand and PolicySubfolderReplace swap for a subfolder name inside
// default texts.
const WCHAR kSubfolderPlaceholder[] = L"#POL_SUBFOLDER#";
// Returned by GetPolicySubfolder while no subfolder is installed: before SettingsInit, after
// SettingsTerm, or when SettingsInit got a NULL subfolder.
const WCHAR kUnknownSubfolder[] = L"<unknown>";
// Used by PolicySubfolderExpand in place of the installed subfolder while SettingsOverrideIsOn
// reports true.
const WCHAR kUnitTestSubfolder[] = L"UnitTestFolder";

// Installed by SettingsInit; read without a lock afterwards (the tables never
// change while installed). The holders are touched under the settings lock.
struct InstalledSettings {
    // Each holder pairs a loaded policies object with its heap path. ReleaseHolder releases and
    // clears both, and the paths are owned copies made by SettingsInit.
    PolicyFileHolder machine = {nullptr, nullptr};
    PolicyFileHolder user = {nullptr, nullptr};
    // Owned heap copy of the subfolder passed to SettingsInit, or NULL.
    WCHAR* subfolder = nullptr;
    const PolicyDescriptor* descriptors = nullptr;
    uint32_t descriptorCount = 0; // entries before the terminator
    const SettingRecord* records = nullptr;
    // Count of records. It stays zero when no record table is installed, so every index lookup
    // fails instead of reading a NULL table.
    uint32_t settingCount = 0;
    const ReservedValueName* reservedNames = nullptr;
    // Number of entries before the first one with a NULL name.
    uint32_t reservedCount = 0;
    // Opaque pointer stored for GetSettingsExtra; nothing here reads through it.
    void* extra = nullptr;
};

InstalledSettings g_settings;

// Leaves the holder with both members NULL, so a second release finds nothing to free.
void ReleaseHolder(PolicyFileHolder* holder) {
    if (holder->policies != nullptr)
        holder->policies->Release();
    holder->policies = nullptr;
    free(holder->path);
    holder->path = nullptr;
}

// Copies text (NULL stays NULL). False when out of memory.
bool CopyOptional(const WCHAR* text, WCHAR** copy) {
    *copy = nullptr;
    // *copy is cleared before copying, so after a failure the caller can free every output without
    // knowing which ones were set.
    return text == nullptr || SUCCEEDED(WideStrDup(text, copy));
}

// Follows aliases to the last setting of the chain. A chain longer than the
// table (a cycle) stops where it is, so a broken table cannot hang a getter.
const SettingRecord* ResolveAlias(uint32_t index) {
    // Each step moves to record->link. A link outside the table ends the walk at the last valid
    // record. Example: with 5 settings, where 1 is an alias of 3 and 3 is not an alias, index 1
    // yields record 3.
    const SettingRecord* record = GetSettingRecord(index);
    for (uint32_t steps = 0; record != nullptr && (record->flags & eSettingAlias) != 0 &&
                             steps < g_settings.settingCount;
         ++steps) {
        const SettingRecord* target = GetSettingRecord(record->link);
        if (target == nullptr)
            break;
        record = target;
    }
    return record;
}

// Reports a typed default access that does not fit the setting.
void CheckTyped(const SettingRecord* record, bool (*fits)(uint32_t type)) {
    if (record == nullptr)
        return;
    // The checks only report a mismatch; the caller still returns the record's default either way.
    // A setting without a descriptor passes the type check.
    const PolicyDescriptor* descriptor = GetPolicyDescriptor(record->index);
    VQ_RUNTIME_CHECK((record->flags & eSettingDisabled) == 0);
    VQ_RUNTIME_CHECK(descriptor == nullptr || fits(descriptor->type));
}

bool IsNumberType(uint32_t type) {
    // A bool default is also accepted by the DWORD getter, since both keep their value in
    // defaultNumber.
    return type == ePolicyBool || type == ePolicyDword;
}
bool IsBoolType(uint32_t type) {
    return type == ePolicyBool;
}
bool IsTextType(uint32_t type) {
    return type == ePolicyString || type == ePolicyPath;
}
bool IsListType(uint32_t type) {
    return type == ePolicyList;
}

HRESULT ReplaceSubfolder(const WCHAR* text, const WCHAR* replacement, WCHAR** out) {
    if (text == nullptr || out == nullptr)
        return E_INVALIDARG;
    // The placeholder token in text is replaced by replacement; the caller owns *out on success.
    return WideStrReplaceRescan(text, kSubfolderPlaceholder, replacement, out);
}

} // namespace

// The settings lock lives with the resolution; the holders are changed under it.
HRESULT SettingsInit(const WCHAR* machinePolicyPath, const WCHAR* userPolicyPath,
                     const WCHAR* subfolder, const void* /*ignored*/,
                     const PolicyDescriptor* descriptors, const SettingRecord* records,
                     uint32_t settingCount, const ReservedValueName* reservedNames, void* extra) {
    // Both policy paths are required; the subfolder may be NULL.
    VQ_RUNTIME_CHECK(machinePolicyPath != nullptr && userPolicyPath != nullptr);
    WCHAR *machine = nullptr, *user = nullptr, *sub = nullptr;
    // All copies are made before the lock is taken, so running out of memory leaves the installed
    // tables and holders untouched.
    if (!CopyOptional(machinePolicyPath, &machine) || !CopyOptional(userPolicyPath, &user) ||
        !CopyOptional(subfolder, &sub)) {
        free(machine);
        free(user);
        free(sub);
        return E_OUTOFMEMORY;
    }
    CLockerScope lock(SettingsLock());
    // A second SettingsInit replaces the earlier state. Loaded policies and old paths are released
    // under the same lock the resolution holds.
    ReleaseHolder(&g_settings.machine);
    ReleaseHolder(&g_settings.user);
    free(g_settings.subfolder);
    g_settings.machine.path = machine;
    g_settings.user.path = user;
    g_settings.subfolder = sub;
    // The tables are stored as pointers, not copied, so they must outlive the installation.
    g_settings.descriptors = descriptors;
    g_settings.records = records;
    g_settings.settingCount = records != nullptr ? settingCount : 0;
    g_settings.descriptorCount = 0;
    // The descriptor table ends at the first entry whose index is not below settingCount. Example:
    // with 4 settings and indexes 0, 2, 3, 9, descriptorCount becomes 3. With no records, every
    // index fails the test and the count is zero.
    if (descriptors != nullptr)
        while (descriptors[g_settings.descriptorCount].index < g_settings.settingCount)
            ++g_settings.descriptorCount;
    g_settings.reservedNames = reservedNames;
    g_settings.reservedCount = 0;
    if (reservedNames != nullptr)
        while (reservedNames[g_settings.reservedCount].name != nullptr)
            ++g_settings.reservedCount;
    g_settings.extra = extra;
    return S_OK;
}

void SettingsTerm() {
    CLockerScope lock(SettingsLock());
    ReleaseHolder(&g_settings.machine);
    ReleaseHolder(&g_settings.user);
    free(g_settings.subfolder);
    // Resets to the defaults, so later lookups see zero counts and NULL tables and return nothing.
    g_settings = InstalledSettings();
}

// Used by the resolution to reach the holders.
PolicyFileHolder* SettingsMachineHolder() {
    return &g_settings.machine;
}
PolicyFileHolder* SettingsUserHolder() {
    return &g_settings.user;
}

uint32_t GetSettingCount() {
    return g_settings.settingCount;
}
const PolicyDescriptor* GetPolicyDescriptors() {
    return g_settings.descriptors;
}
const SettingRecord* GetSettingRecords() {
    return g_settings.records;
}
const ReservedValueName* GetReservedNames() {
    return g_settings.reservedNames;
}
void* GetSettingsExtra() {
    return g_settings.extra;
}

const WCHAR* GetPolicySubfolder() {
    return g_settings.subfolder != nullptr ? g_settings.subfolder : kUnknownSubfolder;
}

const SettingRecord* GetSettingRecord(uint32_t index) {
    if (index >= g_settings.settingCount)
        return nullptr;
    // Records are indexed directly: entry i must carry index i, which the check confirms.
    const SettingRecord* record = &g_settings.records[index];
    VQ_RUNTIME_CHECK(record->index == index);
    return record;
}

const PolicyDescriptor* GetPolicyDescriptor(uint32_t index) {
    // The table is ordered by index, with gaps where a setting has none.
    uint32_t low = 0, high = g_settings.descriptorCount;
    // Binary search over descriptorCount entries. Example: with indexes 0, 2, 5 and a search for
    // 5, middle 1 holds 2, so low becomes 2; middle 2 then holds 5. A found entry whose xmlId is
    // NULL counts as no descriptor.
    while (low < high) {
        uint32_t middle = low + (high - low) / 2;
        const PolicyDescriptor* descriptor = &g_settings.descriptors[middle];
        if (descriptor->index == index)
            return descriptor->xmlId != nullptr ? descriptor : nullptr;
        if (descriptor->index < index)
            low = middle + 1;
        else
            high = middle;
    }
    return nullptr;
}

const WCHAR* GetReservedName(uint32_t reservedIndex) {
    if (reservedIndex >= g_settings.reservedCount)
        return nullptr;
    return g_settings.reservedNames[reservedIndex].name;
}

HRESULT PolicySubfolderExpand(const WCHAR* text, WCHAR** out) {
    // The override selects the fixed unit-test folder name; PolicySubfolderReplace below never
    // uses it.
    return ReplaceSubfolder(
        text, SettingsOverrideIsOn() ? kUnitTestSubfolder : GetPolicySubfolder(), out);
}

HRESULT PolicySubfolderReplace(const WCHAR* text, WCHAR** out) {
    return ReplaceSubfolder(text, GetPolicySubfolder(), out);
}

// Linear scan, compared without regard to case; the first descriptor with a matching xmlId wins.
// index may be NULL to test only for presence.
HRESULT FindSettingByXmlId(const WCHAR* xmlId, uint32_t* index) {
    if (xmlId == nullptr)
        return E_INVALIDARG;
    for (uint32_t i = 0; i < g_settings.descriptorCount; ++i) {
        const PolicyDescriptor& descriptor = g_settings.descriptors[i];
        if (descriptor.xmlId != nullptr && wcscasecmp(descriptor.xmlId, xmlId) == 0) {
            if (index != nullptr)
                *index = descriptor.index;
            return S_OK;
        }
    }
    return E_NOTFOUND;
}

// Same scan by policy number. Descriptors with a NULL xmlId are skipped, as in
// GetPolicyDescriptor.
HRESULT FindSettingByNumber(uint32_t number, uint32_t* index) {
    for (uint32_t i = 0; i < g_settings.descriptorCount; ++i) {
        const PolicyDescriptor& descriptor = g_settings.descriptors[i];
        if (descriptor.xmlId != nullptr && descriptor.number == number) {
            if (index != nullptr)
                *index = descriptor.index;
            return S_OK;
        }
    }
    return E_NOTFOUND;
}

HRESULT GetSettingInfo(uint32_t index, SettingInfo* info) {
    VQ_RUNTIME_CHECK(info != nullptr);
    if (info == nullptr)
        return E_INVALIDARG;
    // The record is read as is, without following aliases, so an alias reports its own flags and
    // group.
    const SettingRecord* record = GetSettingRecord(index);
    VQ_RUNTIME_CHECK(record != nullptr);
    if (record == nullptr)
        return E_INVALIDARG;
    // Zeroed first, so a setting without a descriptor reports number, type and textId as zero.
    memset(info, 0, sizeof *info);
    info->index = record->index;
    info->enabled = (record->flags & eSettingDisabled) == 0;
    info->tagged = (record->flags & eSettingTagged) != 0;
    info->fixed = (record->flags & eSettingFixed) != 0;
    info->userFile = (record->flags & eSettingUserFile) != 0;
    info->group = record->group;
    if (const PolicyDescriptor* descriptor = GetPolicyDescriptor(index)) {
        info->number = descriptor->number;
        info->type = descriptor->type;
        info->textId = descriptor->textId;
    }
    return S_OK;
}

// array must have room for GetSettingCount() entries. Entry i is filled from setting i, and the
// whole array is then optionally sorted by group and number.
HRESULT GetAllSettingInfo(SettingInfo* array, BOOL sort) {
    if (array == nullptr)
        return E_INVALIDARG;
    for (uint32_t i = 0; i < g_settings.settingCount; ++i)
        GetSettingInfo(i, &array[i]);
    if (sort)
        qsort(array, g_settings.settingCount, sizeof *array, CompareSettingInfo);
    return S_OK;
}

// Both orders compare rather than subtract, so that values far apart still sort
// consistently.
int CompareSettingInfo(const void* a, const void* b) {
    const SettingInfo* left = static_cast<const SettingInfo*>(a);
    const SettingInfo* right = static_cast<const SettingInfo*>(b);
    if (left->group != right->group)
        return left->group < right->group ? -1 : 1;
    if (left->number != right->number)
        return left->number < right->number ? -1 : 1;
    return 0;
}

// Ascending comparator for qsort over uint32_t arrays.
int CompareUInt32(const void* a, const void* b) {
    uint32_t left = *static_cast<const uint32_t*>(a);
    uint32_t right = *static_cast<const uint32_t*>(b);
    return left < right ? -1 : (left > right ? 1 : 0);
}

BOOL IsSettingFixed(uint32_t index) {
    // Fixed is read from the end of the alias chain, while IsSettingAlias below reads only the
    // record asked for.
    const SettingRecord* record = ResolveAlias(index);
    return record != nullptr && (record->flags & eSettingFixed) != 0;
}

BOOL IsSettingAlias(uint32_t index) {
    const SettingRecord* record = GetSettingRecord(index);
    return record != nullptr && (record->flags & eSettingAlias) != 0;
}

BOOL GetSettingDefaultBool(uint32_t index) {
    const SettingRecord* record = ResolveAlias(index);
    CheckTyped(record, IsBoolType);
    // An unknown index gives FALSE. Otherwise defaultNumber is converted as is, so a value other
    // than 0 or 1 passes through unchanged.
    return record != nullptr ? static_cast<BOOL>(record->defaultNumber) : FALSE;
}

uint32_t GetSettingDefaultDword(uint32_t index) {
    const SettingRecord* record = ResolveAlias(index);
    CheckTyped(record, IsNumberType);
    return record != nullptr ? record->defaultNumber : 0;
}

// Returns a heap string the caller frees with free. Returns NULL when there is no default or a
// step fails.
WCHAR* GetSettingDefaultString(uint32_t index, uint32_t expand, uint32_t flags) {
    const SettingRecord* record = ResolveAlias(index);
    CheckTyped(record, IsTextType);
    if (record == nullptr || record->defaultText == nullptr)
        return nullptr;
    WCHAR* text = nullptr;
    // The subfolder token is replaced in every text default. Environment variables are expanded
    // only when expand is nonzero and the type is ePolicyPath; if that expansion fails, the text
    // with just the subfolder replaced is returned.
    if (FAILED(PolicySubfolderExpand(record->defaultText, &text)))
        return nullptr;
    const PolicyDescriptor* descriptor = GetPolicyDescriptor(record->index);
    if (expand != 0 && descriptor != nullptr && descriptor->type == ePolicyPath) {
        WCHAR* expanded = nullptr;
        if (SUCCEEDED(ExpandEnvVars(text, flags, &expanded))) {
            free(text);
            text = expanded;
        }
    }
    return text;
}

HRESULT GetSettingDefaultList(uint32_t index, PolicyListItem** items, uint32_t* count) {
    VQ_RUNTIME_CHECK(count != nullptr);
    if (count == nullptr)
        return E_INVALIDARG;
    const SettingRecord* record = ResolveAlias(index);
    CheckTyped(record, IsListType);
    uint32_t n = 0;
    if (record != nullptr && record->defaultListNames != nullptr)
        while (record->defaultListNames[n] != nullptr)
            ++n;
    // With items NULL, the call only reports how many names the default list has.
    if (items == nullptr) {
        *count = n;
        return S_OK;
    }
    if (n == 0) {
        *items = nullptr;
        *count = 0;
        return S_OK;
    }
    // Each item gets origin 1 and its own copies of name and value. Values are read in step with
    // names, and a missing value table leaves every value NULL. On a failed copy, everything built
    // so far is freed.
    PolicyListItem* array = static_cast<PolicyListItem*>(calloc(n, sizeof *array));
    if (array == nullptr)
        return E_OUTOFMEMORY;
    for (uint32_t i = 0; i < n; ++i) {
        const WCHAR* value =
            record->defaultListValues != nullptr ? record->defaultListValues[i] : nullptr;
        array[i].origin = 1;
        if (!CopyOptional(record->defaultListNames[i], &array[i].name) ||
            !CopyOptional(value, &array[i].value)) {
            FreePolicyList(array, n);
            return E_OUTOFMEMORY;
        }
    }
    *items = array;
    *count = n;
    return S_OK;
}

// Frees the name and value of the first count items, then the array; a NULL items does nothing.
void FreePolicyList(PolicyListItem* items, uint32_t count) {
    if (items == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i) {
        free(items[i].name);
        free(items[i].value);
    }
    free(items);
}
