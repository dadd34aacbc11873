// Unit-test mode: the process-wide switch, the in-memory override store that
// the settings getters read while it is on, and the policy browser that runs
// callbacks under every combination of chosen policy values.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "config/settings.h"
#include "runtime/checks.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/threads.h"

namespace {

// Zero while the unit-test mode is off. SettingsOverrideInit and SettingsOverrideTerm switch it,
// and the Add functions check it through SettingsOverrideIsOn.
std::atomic<uint32_t> g_unitTestMode{0};

// The store: records in the order of addition, at most one per setting index.
struct OverrideStore {
    // An array of record pointers that Insert grows by exactly one slot for each setting not yet
    // in the store; count is the number of slots in use.
    OverrideRecord** records = nullptr;
    uint32_t count = 0;
};
// Shared by every thread; each read or change of it happens with StoreLock held.
OverrideStore g_store;

// Created at first use and never destroyed, so that no getter can meet a
// destroyed lock.
CLocker& StoreLock() {
    static CLockerMutex lock;
    return lock;
}

// Position of the setting's record, or count when it has none. Lock held.
uint32_t FindRecord(uint32_t index) {
    // A linear search. With records for settings 5 and 9, FindRecord(9) is 1 and FindRecord(7) is
    // 2, the count, meaning absent.
    uint32_t i = 0;
    while (i < g_store.count && g_store.records[i]->index != index)
        ++i;
    return i;
}

// Null when the setting has no record; the pointer stays valid only while the lock is held and the
// record is not replaced or removed.
OverrideRecord* RecordOf(uint32_t index) {
    uint32_t i = FindRecord(index);
    return i < g_store.count ? g_store.records[i] : nullptr;
}

// The setting at the end of the alias chain (bounded, as in the table lookups).
uint32_t FollowAliases(uint32_t index) {
    // The loop stops after as many steps as there are settings, so an alias cycle such as 3 to 7
    // to 3 ends instead of looping. A link with no record ends the chain at the last alias
    // reached. An index without a record comes back unchanged.
    const SettingRecord* record = GetSettingRecord(index);
    for (uint32_t steps = 0;
         record != nullptr && (record->flags & eSettingAlias) != 0 && steps < GetSettingCount();
         ++steps) {
        const SettingRecord* target = GetSettingRecord(record->link);
        if (target == nullptr)
            break;
        record = target;
    }
    return record != nullptr ? record->index : index;
}

bool IsFixedSetting(uint32_t index) {
    // Reads only this record's own flag; the getters follow aliases first, so the flag checked is
    // the one at the end of the chain.
    const SettingRecord* record = GetSettingRecord(index);
    return record != nullptr && (record->flags & eSettingFixed) != 0;
}

OverrideRecord* NewRecord(uint32_t index, uint32_t kind) {
    // calloc leaves number, text, items and count zero, so OverrideFree can release a record at
    // any stage of filling.
    OverrideRecord* record = static_cast<OverrideRecord*>(calloc(1, sizeof(OverrideRecord)));
    if (record != nullptr) {
        record->index = index;
        record->kind = kind;
    }
    return record;
}

// Puts the record in the store, replacing the setting's earlier record. On
// failure the record is freed and the store is unchanged. Lock held.
HRESULT Insert(OverrideRecord* record) {
    uint32_t i = FindRecord(record->index);
    // Replacing keeps the slot of the earlier record, so the store keeps the order in which each
    // setting was first added.
    if (i < g_store.count) {
        OverrideFree(g_store.records[i]);
        g_store.records[i] = record;
        return S_OK;
    }
    OverrideRecord** grown = static_cast<OverrideRecord**>(
        realloc(g_store.records, (static_cast<size_t>(g_store.count) + 1) * sizeof *grown));
    // realloc leaves the old array valid on failure, so the store is untouched and only the new
    // record is lost.
    if (grown == nullptr) {
        OverrideFree(record);
        return E_OUTOFMEMORY;
    }
    grown[g_store.count++] = record;
    g_store.records = grown;
    return S_OK;
}

// The value is stored as 64 bits; OverrideGetBool and OverrideGetDword keep only the low 32 bits
// when they read it.
HRESULT AddNumber(uint32_t index, uint32_t kind, uint64_t value) {
    VQ_RUNTIME_CHECK(SettingsOverrideIsOn());
    CLockerScope lock(StoreLock());
    // When the lock cannot be taken, its status is returned and nothing is stored.
    if (FAILED(lock.Status()))
        return lock.Status();
    OverrideRecord* record = NewRecord(index, kind);
    if (record == nullptr)
        return E_OUTOFMEMORY;
    record->number = value;
    return Insert(record);
}

HRESULT AddText(uint32_t index, uint32_t kind, const WCHAR* text) {
    VQ_RUNTIME_CHECK(SettingsOverrideIsOn());
    VQ_RUNTIME_CHECK(text != nullptr);
    if (text == nullptr)
        return E_INVALIDARG;
    CLockerScope lock(StoreLock());
    if (FAILED(lock.Status()))
        return lock.Status();
    OverrideRecord* record = NewRecord(index, kind);
    if (record == nullptr)
        return E_OUTOFMEMORY;
    // The text is copied, so the caller's string need not outlive the call; the record still holds
    // a NULL text here.
    if (FAILED(WideStrDup(text, &record->text))) {
        OverrideFree(record);
        return E_OUTOFMEMORY;
    }
    return Insert(record);
}

// A NULL source is a success with a NULL copy; only a failed duplication returns false. *copy is
// cleared first, so callers can free it on either result.
bool CopyOptional(const WCHAR* text, WCHAR** copy) {
    *copy = nullptr;
    return text == nullptr || SUCCEEDED(WideStrDup(text, copy));
}

HRESULT CopyItems(const PolicyListItem* items, uint32_t count, PolicyListItem** out) {
    // The zeroed array means that a partial copy handed to FreePolicyList holds NULL in every
    // entry not yet filled.
    PolicyListItem* copy = static_cast<PolicyListItem*>(calloc(count, sizeof *copy));
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    for (uint32_t i = 0; i < count; ++i) {
        copy[i].origin = items[i].origin;
        if (!CopyOptional(items[i].name, &copy[i].name) ||
            !CopyOptional(items[i].value, &copy[i].value)) {
            FreePolicyList(copy, count);
            return E_OUTOFMEMORY;
        }
    }
    *out = copy;
    return S_OK;
}

} // namespace

HRESULT SettingsOverrideInit() {
    // Creates the lock before the mode is switched on, so the first getter that runs in test mode
    // does not create it.
    StoreLock();
    g_unitTestMode.store(1);
    return S_OK;
}

uint32_t SettingsOverrideIsOn() {
    return g_unitTestMode.load();
}

void SettingsOverrideTerm() {
    // The store is emptied before the mode goes off. A lock failure leaves the records in place
    // while the mode still goes off.
    OverrideClearAll();
    g_unitTestMode.store(0);
}

void OverrideClearAll() {
    CLockerScope lock(StoreLock());
    if (FAILED(lock.Status()))
        return;
    for (uint32_t i = 0; i < g_store.count; ++i)
        OverrideFree(g_store.records[i]);
    free(g_store.records);
    // Resets both the pointer and the count, so the next Insert starts from an empty array.
    g_store = OverrideStore();
}

void OverrideRemove(uint32_t index) {
    CLockerScope lock(StoreLock());
    if (FAILED(lock.Status()))
        return;
    uint32_t i = FindRecord(index);
    if (i == g_store.count)
        return;
    OverrideFree(g_store.records[i]);
    // Shifts the later pointers down by one, which keeps the addition order. With 3 records and i
    // = 0, two pointers move.
    memmove(&g_store.records[i], &g_store.records[i + 1],
            (g_store.count - i - 1) * sizeof *g_store.records);
    --g_store.count;
}

void OverrideFree(OverrideRecord* record) {
    // Accepts NULL. Any record from NewRecord can come here, because the fields of the other kinds
    // stay zero.
    if (record == nullptr)
        return;
    FreePolicyList(record->items, record->count);
    free(record->text);
    free(record);
}

HRESULT OverrideAddBool(uint32_t index, uint64_t value) {
    // The value is kept as given, so a value such as 2 is stored and later read back as 2, not 1.
    return AddNumber(index, ePolicyBool, value);
}

HRESULT OverrideAddDword(uint32_t index, uint64_t value) {
    return AddNumber(index, ePolicyDword, value);
}

HRESULT OverrideAddString(uint32_t index, const WCHAR* text) {
    return AddText(index, ePolicyString, text);
}

HRESULT OverrideAddPath(uint32_t index, const WCHAR* text) {
    return AddText(index, ePolicyPath, text);
}

HRESULT OverrideAddListItem(uint32_t index, const WCHAR* name, const WCHAR* value) {
    VQ_RUNTIME_CHECK(SettingsOverrideIsOn());
    VQ_RUNTIME_CHECK(name != nullptr);
    // A NULL name is refused before the lock is taken; value may be NULL and then stays NULL in
    // the item.
    if (name == nullptr)
        return E_INVALIDARG;
    CLockerScope lock(StoreLock());
    if (FAILED(lock.Status()))
        return lock.Status();
    OverrideRecord* record = RecordOf(index);
    VQ_RUNTIME_CHECK(record == nullptr || record->kind == ePolicyList);
    // A setting whose record holds another kind is left unchanged rather than turned into a list.
    if (record != nullptr && record->kind != ePolicyList)
        return E_INVALIDARG;
    // Items added here always carry origin 1.
    PolicyListItem item = {nullptr, nullptr, 1};
    if (!CopyOptional(name, &item.name) || !CopyOptional(value, &item.value)) {
        // item.value is NULL at this point, because CopyOptional clears it before a copy is tried,
        // so only the name needs freeing.
        free(item.name);
        return E_OUTOFMEMORY;
    }
    // An existing list record is extended in place and keeps its slot. Names are not checked for
    // repeats, so one name added twice gives two items.
    bool added = record == nullptr;
    if (added && (record = NewRecord(index, ePolicyList)) == nullptr) {
        free(item.name);
        free(item.value);
        return E_OUTOFMEMORY;
    }
    PolicyListItem* grown = static_cast<PolicyListItem*>(
        realloc(record->items, (static_cast<size_t>(record->count) + 1) * sizeof *grown));
    if (grown == nullptr) {
        free(item.name);
        free(item.value);
        if (added)
            OverrideFree(record);
        return E_OUTOFMEMORY;
    }
    grown[record->count++] = item;
    record->items = grown;
    // An existing record is already in the store. A new one is handed to Insert, which frees it
    // itself on failure.
    if (!added)
        return S_OK;
    HRESULT hr = Insert(record);
    return hr;
}

BOOL OverrideGetBool(uint32_t index) {
    // Alias chain first, then a fixed setting gives its table default. A record of another kind is
    // ignored. An unknown index or a failed lock gives FALSE, not the default.
    index = FollowAliases(index);
    const SettingRecord* setting = GetSettingRecord(index);
    if (setting == nullptr)
        return FALSE;
    if (IsFixedSetting(index))
        return static_cast<BOOL>(setting->defaultNumber);
    CLockerScope lock(StoreLock());
    if (FAILED(lock.Status()))
        return FALSE;
    const OverrideRecord* record = RecordOf(index);
    if (record != nullptr && record->kind == ePolicyBool)
        return static_cast<BOOL>(static_cast<uint32_t>(record->number));
    return static_cast<BOOL>(setting->defaultNumber);
}

uint32_t OverrideGetDword(uint32_t index) {
    // The same order as OverrideGetBool; an unknown index or a failed lock gives 0.
    index = FollowAliases(index);
    const SettingRecord* setting = GetSettingRecord(index);
    if (setting == nullptr)
        return 0;
    if (IsFixedSetting(index))
        return setting->defaultNumber;
    CLockerScope lock(StoreLock());
    if (FAILED(lock.Status()))
        return 0;
    const OverrideRecord* record = RecordOf(index);
    if (record != nullptr && record->kind == ePolicyDword)
        return static_cast<uint32_t>(record->number);
    return setting->defaultNumber;
}

WCHAR* OverrideGetString(uint32_t index, uint32_t expand, uint32_t flags) {
    index = FollowAliases(index);
    const SettingRecord* setting = GetSettingRecord(index);
    if (setting == nullptr)
        return nullptr;
    WCHAR* text = nullptr;
    bool fromStore = false;
    // The lock covers only the store lookup and copy, so the default-text path and the expansion
    // run without it.
    if (!IsFixedSetting(index)) {
        CLockerScope lock(StoreLock());
        if (FAILED(lock.Status()))
            return nullptr;
        const OverrideRecord* record = RecordOf(index);
        // A string or a path record is taken whatever the setting's own type is.
        if (record != nullptr && (record->kind == ePolicyString || record->kind == ePolicyPath)) {
            if (FAILED(WideStrDup(record->text, &text)))
                return nullptr;
            fromStore = true;
        }
    }
    if (!fromStore) {
        // A setting without a default text gives NULL, as does a failed sub-folder replacement.
        if (setting->defaultText == nullptr ||
            FAILED(PolicySubfolderReplace(setting->defaultText, &text)))
            return nullptr;
    }
    if (expand != 0) {
        WCHAR* expanded = nullptr;
        // When expansion fails, the unexpanded text is returned instead of NULL.
        if (SUCCEEDED(ExpandEnvVars(text, flags, &expanded))) {
            free(text);
            text = expanded;
        }
    }
    return text;
}

HRESULT OverrideGetList(uint32_t index, PolicyListItem** items, uint32_t* count) {
    // Both outputs are required here, unlike GetSettingDefaultList, which accepts NULL items for a
    // count only.
    if (items == nullptr || count == nullptr)
        return E_INVALIDARG;
    index = FollowAliases(index);
    if (!IsFixedSetting(index)) {
        CLockerScope lock(StoreLock());
        if (FAILED(lock.Status()))
            return lock.Status();
        const OverrideRecord* record = RecordOf(index);
        if (record != nullptr && record->kind == ePolicyList) {
            PolicyListItem* copy = nullptr;
            // The caller gets its own copy, freed with FreePolicyList, so later store changes do
            // not affect it.
            HRESULT hr = CopyItems(record->items, record->count, &copy);
            if (FAILED(hr))
                return hr;
            *items = copy;
            *count = record->count;
            return S_OK;
        }
    }
    return GetSettingDefaultList(index, items, count);
}

WCHAR* OverrideGetReservedValue(uint32_t reservedIndex) {
    // Reads only the store's record for the Reserved setting, without aliases or a table default.
    // The first item whose name matches ignoring case wins, and an item without value gives NULL.
    const WCHAR* name = GetReservedName(reservedIndex);
    if (name == nullptr)
        return nullptr;
    CLockerScope lock(StoreLock());
    if (FAILED(lock.Status()))
        return nullptr;
    const OverrideRecord* record = RecordOf(kSettingReserved);
    if (record == nullptr || record->kind != ePolicyList)
        return nullptr;
    for (uint32_t i = 0; i < record->count; ++i) {
        const PolicyListItem& item = record->items[i];
        if (item.name == nullptr || wcscasecmp(item.name, name) != 0)
            continue;
        WCHAR* value = nullptr;
        if (item.value != nullptr)
            WideStrDup(item.value, &value);
        return value;
    }
    return nullptr;
}

BOOL OverrideIsSet(uint32_t index) {
    // A record of any kind counts as set; a fixed setting never does.
    index = FollowAliases(index);
    if (IsFixedSetting(index))
        return FALSE;
    CLockerScope lock(StoreLock());
    if (FAILED(lock.Status()))
        return FALSE;
    return RecordOf(index) != nullptr;
}

BOOL OverrideIsFixed(uint32_t index) {
    return IsSettingFixed(index);
}

// ===================================================================
// The policy browser
// ===================================================================

namespace {

// A text that may be absent (a list item without value).
struct OptionalText {
    bool present;
    std::wstring text;
    const WCHAR* Get() const { return present ? text.c_str() : nullptr; }
};

OptionalText MakeText(const WCHAR* text) {
    // Keeps a NULL value apart from an empty one, so OverrideAddListItem later receives NULL
    // again.
    return text != nullptr ? OptionalText{true, text} : OptionalText{false, {}};
}

// One level of scalar values: kind ePolicyDword, ePolicyBool or ePolicyString.
struct ScalarPolicy {
    uint32_t kind;
    uint32_t index;
    std::vector<uint32_t> numbers;
    std::vector<std::wstring> texts;
    // Dword and boolean levels use numbers, string levels use texts.
    size_t Size() const { return kind == ePolicyString ? texts.size() : numbers.size(); }
};

struct ListPolicy {
    // names and values run in parallel with equal lengths, which AddListPolicy enforces.
    uint32_t index;
    std::vector<OptionalText> names;
    std::vector<OptionalText> values;
};

struct Callback {
    BrowsePoliciesCallback function;
    void* context;
};

} // namespace

// The browser keeps copies of every text it is given, so that callers need not
// keep theirs alive during a run.
struct BrowsePoliciesData {
    std::vector<ScalarPolicy> dwordPolicies, boolPolicies, stringPolicies;
    std::vector<ListPolicy> listPolicies;
    std::vector<Callback> callbacks;
    // One entry per list policy: the first item and item count of the contiguous run used in the
    // current combination.
    std::vector<uint64_t> windowStarts, windowLengths;
    // Number policies, then boolean, then string: the order of the nested loops.
    std::vector<const ScalarPolicy*> scalarLevels;

    HRESULT RunScalar(size_t level);
    HRESULT RunList(size_t level);
    HRESULT RunInnermost();
};

HRESULT BrowsePoliciesData::RunScalar(size_t level) {
    // A depth-first walk over the levels. A dword policy {1, 2} outside a bool policy {0, 1} gives
    // (1,0), (1,1), (2,0), (2,1). A level without values runs nothing beneath it, so no callback
    // is called.
    if (level == scalarLevels.size())
        return RunList(0);
    const ScalarPolicy& policy = *scalarLevels[level];
    for (size_t i = 0; i < policy.Size(); ++i) {
        HRESULT hr;
        if (policy.kind == ePolicyDword)
            hr = OverrideAddDword(policy.index, policy.numbers[i]);
        else if (policy.kind == ePolicyBool)
            hr = OverrideAddBool(policy.index, policy.numbers[i]);
        else
            hr = OverrideAddString(policy.index, policy.texts[i].c_str());
        if (SUCCEEDED(hr))
            hr = RunScalar(level + 1);
        if (FAILED(hr))
            return hr; // the overrides of this combination stay in the store
        // After each value the override is removed, along with any override the setting had before
        // the run.
        OverrideRemove(policy.index);
    }
    return S_OK;
}

HRESULT BrowsePoliciesData::RunList(size_t level) {
    if (level == listPolicies.size())
        return RunInnermost();
    const size_t n = listPolicies[level].names.size();
    // Every contiguous run of at least one item. Three items give six windows: lengths 1 at starts
    // 0, 1 and 2, lengths 2 at starts 0 and 1, then the whole list. An empty list gives no window
    // and so no callback.
    for (size_t length = 1; length <= n; ++length) {
        for (size_t start = 0; start + length <= n; ++start) {
            windowStarts[level] = start;
            windowLengths[level] = length;
            HRESULT hr = RunList(level + 1);
            if (FAILED(hr))
                return hr;
        }
    }
    return S_OK;
}

HRESULT BrowsePoliciesData::RunInnermost() {
    for (size_t p = 0; p < listPolicies.size(); ++p) {
        const ListPolicy& policy = listPolicies[p];
        // The record is cleared before the window's items are added, so earlier combinations leave
        // nothing behind. The last window's list records stay in the store after the run.
        OverrideRemove(policy.index);
        for (uint64_t i = windowStarts[p]; i < windowStarts[p] + windowLengths[p]; ++i) {
            HRESULT hr =
                OverrideAddListItem(policy.index, policy.names[i].Get(), policy.values[i].Get());
            if (FAILED(hr))
                return hr;
        }
    }
    // Callbacks run in the order they were added, each once per combination.
    for (const Callback& callback : callbacks) {
        HRESULT hr = callback.function(callback.context);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

UnitTest_BrowsePolicies::UnitTest_BrowsePolicies()
    : m_data(new (std::nothrow) BrowsePoliciesData) {}

UnitTest_BrowsePolicies::~UnitTest_BrowsePolicies() {
    delete m_data;
}

namespace {

HRESULT AddScalar(std::vector<ScalarPolicy>* policies, uint32_t kind, uint32_t index,
                  const uint32_t* numbers, const WCHAR* const* texts, uint32_t count) {
    // A count of 0 with no arrays is accepted and gives a level with no values. A NULL text
    // returns before the level is added, so a refused call changes nothing.
    if (count != 0 && numbers == nullptr && texts == nullptr)
        return E_INVALIDARG;
    try {
        ScalarPolicy policy{kind, index, {}, {}};
        for (uint32_t i = 0; i < count; ++i) {
            if (texts != nullptr) {
                if (texts[i] == nullptr)
                    return E_INVALIDARG;
                policy.texts.emplace_back(texts[i]);
            } else {
                policy.numbers.push_back(numbers[i]);
            }
        }
        policies->push_back(std::move(policy));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

} // namespace

HRESULT UnitTest_BrowsePolicies::AddDwordPolicy(uint32_t index, const uint32_t* values,
                                                uint32_t count) {
    if (m_data == nullptr)
        return E_OUTOFMEMORY;
    return AddScalar(&m_data->dwordPolicies, ePolicyDword, index, values, nullptr, count);
}

HRESULT UnitTest_BrowsePolicies::AddBoolPolicy(uint32_t index, const uint32_t* values,
                                               uint32_t count) {
    if (m_data == nullptr)
        return E_OUTOFMEMORY;
    return AddScalar(&m_data->boolPolicies, ePolicyBool, index, values, nullptr, count);
}

HRESULT UnitTest_BrowsePolicies::AddStringPolicy(uint32_t index, const WCHAR* const* values,
                                                 uint32_t count) {
    if (m_data == nullptr)
        return E_OUTOFMEMORY;
    return AddScalar(&m_data->stringPolicies, ePolicyString, index, nullptr, values, count);
}

HRESULT UnitTest_BrowsePolicies::AddListPolicy(uint32_t index, const WCHAR* const* names,
                                               uint32_t nameCount, const WCHAR* const* values,
                                               uint32_t valueCount) {
    if (m_data == nullptr)
        return E_OUTOFMEMORY;
    // Equal counts keep names and values paired item for item; a NULL value is allowed, a NULL
    // name is not.
    if (nameCount != valueCount)
        return E_INVALIDARG;
    if (nameCount != 0 && (names == nullptr || values == nullptr))
        return E_INVALIDARG;
    try {
        ListPolicy policy{index, {}, {}};
        for (uint32_t i = 0; i < nameCount; ++i) {
            if (names[i] == nullptr)
                return E_INVALIDARG;
            policy.names.push_back(MakeText(names[i]));
            policy.values.push_back(MakeText(values[i]));
        }
        m_data->listPolicies.push_back(std::move(policy));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT UnitTest_BrowsePolicies::AddCallback(BrowsePoliciesCallback callback, void* context) {
    if (m_data == nullptr)
        return E_OUTOFMEMORY;
    if (callback == nullptr)
        return E_INVALIDARG;
    try {
        m_data->callbacks.push_back(Callback{callback, context});
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT UnitTest_BrowsePolicies::Run() {
    if (m_data == nullptr)
        return E_OUTOFMEMORY;
    BrowsePoliciesData& data = *m_data;
    try {
        // Windows are reset on each run, and the levels are rebuilt as pointers into the policy
        // vectors. Policies added between runs are therefore included, while the vectors must not
        // change during a run.
        data.windowStarts.assign(data.listPolicies.size(), 0);
        data.windowLengths.assign(data.listPolicies.size(), 1);
        data.scalarLevels.clear();
        for (auto* group : {&data.dwordPolicies, &data.boolPolicies, &data.stringPolicies})
            for (const ScalarPolicy& policy : *group)
                data.scalarLevels.push_back(&policy);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // Ends at the first failure of an override or a callback, and that failure is returned.
    return data.RunScalar(0);
}
