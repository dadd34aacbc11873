// Setting resolution: the current value of a setting from its alias target,
// its table default (fixed settings), the machine policy file, the user policy
// file (where the setting allows it) and the table default, in that order; or
// from the in-memory override store while the unit-test mode is on. Also the
// policy setters, the reserved values and the settings digest.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "config/policies.h"
#include "config/settings.h"
#include "runtime/checks.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/textformats.h"
#include "runtime/threads.h"

// The holders live with the installed tables (settingstable.cpp).
PolicyFileHolder* SettingsMachineHolder();
PolicyFileHolder* SettingsUserHolder();

namespace {

// The hash lookup installed by SetSettingsHashLookup. It is atomic so that installing it and
// reading it in SettingsDigest need no lock; until one is installed, SettingsDigest returns
// E_UNEXPECTED.
std::atomic<SettingsHashLookup> g_hashLookup{nullptr};

// One reference to a policy-file object, released on every path.
class PoliciesRef {
public:
    PoliciesRef() = default;
    // Releases only a pointer that an acquire function actually stored, so a failed acquire leaves
    // nothing to release.
    ~PoliciesRef() {
        if (m_policies != nullptr)
            m_policies->Release();
    }
    PoliciesRef(const PoliciesRef&) = delete;
    PoliciesRef& operator=(const PoliciesRef&) = delete;
    // Hands out the slot for an acquire function to fill. Use it only on an empty holder: a
    // pointer already held would be overwritten without Release.
    iVQXmlPolicies** Out() { return &m_policies; }
    // Gives the raw pointer, which is null until an acquire succeeds, so callers test the acquire
    // result before using it.
    iVQXmlPolicies* operator->() const { return m_policies; }

private:
    iVQXmlPolicies* m_policies = nullptr;
};

// A malloc'd wide string, freed on every path.
class HeapText {
public:
    HeapText() = default;
    // Takes ownership of a malloc'd string, which may be null; the destructor frees it with
    // free().
    explicit HeapText(WCHAR* text) : m_text(text) {}
    ~HeapText() { free(m_text); }
    HeapText(const HeapText&) = delete;
    HeapText& operator=(const HeapText&) = delete;
    // Gives the slot for a function that allocates the string. In ResolveString it is filled a
    // second time only while Get() is still null, so nothing leaks.
    WCHAR** Out() { return &m_text; }
    WCHAR* Get() const { return m_text; }
    // Passes ownership to the caller; the destructor then frees nothing.
    WCHAR* Detach() {
        WCHAR* text = m_text;
        m_text = nullptr;
        return text;
    }
    // Null and "" both count as empty, for callers where an unset value and a blank one mean the
    // same.
    bool Empty() const { return m_text == nullptr || m_text[0] == 0; }

private:
    WCHAR* m_text = nullptr;
};

// Gives UINT32_MAX for an index without a descriptor. That value matches no ePolicy type, so the
// Fits tests and IsText all return false for it.
uint32_t TypeOf(uint32_t index) {
    const PolicyDescriptor* descriptor = GetPolicyDescriptor(index);
    return descriptor != nullptr ? descriptor->type : UINT32_MAX;
}

// Paths and plain strings are read the same way; only paths are expanded for environment variables
// on request.
bool IsText(uint32_t type) {
    return type == ePolicyString || type == ePolicyPath;
}

// The misuse tests of a typed access: a known setting, in use, of a fitting type.
const SettingRecord* CheckedRecord(uint32_t index, bool (*fits)(uint32_t type)) {
    const SettingRecord* record = GetSettingRecord(index);
    VQ_RUNTIME_CHECK(record != nullptr);
    if (record != nullptr) {
        VQ_RUNTIME_CHECK((record->flags & eSettingDisabled) == 0);
        VQ_RUNTIME_CHECK(fits == nullptr || fits(TypeOf(index)));
    }
    return record;
}

bool FitsBool(uint32_t type) {
    return type == ePolicyBool;
}
bool FitsDword(uint32_t type) {
    return type == ePolicyDword;
}
bool FitsText(uint32_t type) {
    return IsText(type);
}
bool FitsList(uint32_t type) {
    return type == ePolicyList;
}

// ---- Unchecked resolution (also used by the digest, which reads every setting) ----

uint32_t ResolveNumber(uint32_t index, bool isBool);

// The getters, the digest and alias links all enter here. The override test is therefore made
// again for each alias target.
uint32_t NumberValue(uint32_t index, bool isBool) {
    if (SettingsOverrideIsOn())
        return isBool ? static_cast<uint32_t>(OverrideGetBool(index)) : OverrideGetDword(index);
    return ResolveNumber(index, isBool);
}

// Reads a number from one policy file. False when the file or value is missing.
bool ReadNumber(HRESULT (*acquire)(iVQXmlPolicies**), uint32_t index, bool isBool,
                uint32_t* value) {
    PoliciesRef policies;
    if (FAILED(acquire(policies.Out())))
        return false;
    if (isBool) {
        BOOL flag = FALSE;
        if (FAILED(policies->GetBool(index, &flag)))
            return false;
        *value = flag ? 1 : 0;
    } else {
        int32_t number = 0;
        if (FAILED(policies->GetInt(index, &number)))
            return false;
        *value = static_cast<uint32_t>(number);
    }
    return true;
}

// For an unknown index this returns 0, and when the lock fails it returns the table default. For
// example, a setting without eSettingUserFile whose value is only in the user file resolves to
// defaultNumber.
uint32_t ResolveNumber(uint32_t index, bool isBool) {
    const SettingRecord* record = GetSettingRecord(index);
    if (record == nullptr)
        return 0;
    CLockerScope lock(SettingsLock());
    if (FAILED(lock.Status()))
        return record->defaultNumber;
    if ((record->flags & eSettingAlias) != 0)
        return NumberValue(record->link, isBool);
    if ((record->flags & eSettingFixed) != 0)
        return record->defaultNumber;
    uint32_t value = 0;
    if (ReadNumber(AcquireMachinePolicies, index, isBool, &value))
        return value;
    if ((record->flags & eSettingUserFile) != 0 &&
        ReadNumber(AcquireUserPolicies, index, isBool, &value))
        return value;
    return record->defaultNumber;
}

WCHAR* ResolveString(uint32_t index, uint32_t expand, uint32_t flags);

// The result is a malloc'd string that the caller frees with free(). It is null when the setting
// has no file value and no table default.
WCHAR* StringValue(uint32_t index, uint32_t expand, uint32_t flags) {
    if (SettingsOverrideIsOn())
        return OverrideGetString(index, expand, flags);
    return ResolveString(index, expand, flags);
}

// Returns null when the file cannot be acquired or the value is absent. The caller owns the
// returned string.
WCHAR* ReadText(HRESULT (*acquire)(iVQXmlPolicies**), uint32_t index) {
    PoliciesRef policies;
    if (FAILED(acquire(policies.Out())))
        return nullptr;
    WCHAR* text = nullptr;
    if (FAILED(policies->GetString(index, &text)))
        return nullptr;
    return text;
}

// Unlike ResolveNumber, this returns null when the lock fails. Fixed settings skip both files, and
// the user file is read only when the machine file gave nothing.
WCHAR* ResolveString(uint32_t index, uint32_t expand, uint32_t flags) {
    const SettingRecord* record = GetSettingRecord(index);
    if (record == nullptr)
        return nullptr;
    CLockerScope lock(SettingsLock());
    if (FAILED(lock.Status()))
        return nullptr;
    if ((record->flags & eSettingAlias) != 0)
        return StringValue(record->link, expand, flags);
    // Holds the candidate value so that every early return frees it.
    HeapText text;
    if ((record->flags & eSettingFixed) == 0) {
        *text.Out() = ReadText(AcquireMachinePolicies, index);
        if (text.Get() == nullptr && (record->flags & eSettingUserFile) != 0)
            *text.Out() = ReadText(AcquireUserPolicies, index);
    }
    // Only the table default carries the sub-folder placeholder.
    if (text.Get() == nullptr && record->defaultText != nullptr &&
        FAILED(PolicySubfolderExpand(record->defaultText, text.Out())))
        return nullptr;
    // If ExpandEnvVars fails, the unexpanded text is returned rather than null. If it succeeds,
    // the unexpanded copy is freed by HeapText.
    if (text.Get() != nullptr && expand != 0 && TypeOf(index) == ePolicyPath) {
        WCHAR* expanded = nullptr;
        if (SUCCEEDED(ExpandEnvVars(text.Get(), flags, &expanded)))
            return expanded;
    }
    return text.Detach();
}

HRESULT ResolveList(uint32_t index, PolicyListItem** items, uint32_t* count);

HRESULT ListValue(uint32_t index, PolicyListItem** items, uint32_t* count) {
    if (SettingsOverrideIsOn())
        return OverrideGetList(index, items, count);
    return ResolveList(index, items, count);
}

// Appends the items of one file, with the given origin, to the array. Reading
// failures count as no items; only memory exhaustion is an error.
HRESULT AppendFileItems(HRESULT (*acquire)(iVQXmlPolicies**), uint32_t index, uint32_t origin,
                        PolicyListItem** items, uint32_t* count) {
    PoliciesRef policies;
    if (FAILED(acquire(policies.Out())))
        return S_OK;
    PolicyListItem* read = nullptr;
    uint32_t readCount = 0;
    // FreePolicyList also runs on a failed read, with whatever GetList left in read and readCount.
    if (FAILED(policies->GetList(index, &read, &readCount)) || readCount == 0) {
        FreePolicyList(read, readCount);
        return S_OK;
    }
    for (uint32_t i = 0; i < readCount; ++i)
        read[i].origin = origin;
    if (*count == 0) {
        *items = read;
        *count = readCount;
        return S_OK;
    }
    // If realloc fails, *items is still the old array with *count entries, and ResolveList frees
    // it.
    PolicyListItem* grown = static_cast<PolicyListItem*>(
        realloc(*items, (static_cast<size_t>(*count) + readCount) * sizeof **items));
    if (grown == nullptr) {
        FreePolicyList(read, readCount);
        return E_OUTOFMEMORY;
    }
    memcpy(grown + *count, read, readCount * sizeof *read);
    free(read); // the strings now belong to the grown array
    *items = grown;
    *count += readCount;
    return S_OK;
}

// Machine items come first with origin 1, then user items with origin 0. The table default list is
// used only when both files give no items, so the default is never merged with file items.
HRESULT ResolveList(uint32_t index, PolicyListItem** items, uint32_t* count) {
    const SettingRecord* record = GetSettingRecord(index);
    if (record == nullptr)
        return E_INVALIDARG;
    CLockerScope lock(SettingsLock());
    if (FAILED(lock.Status()))
        return lock.Status();
    if ((record->flags & eSettingAlias) != 0)
        return ListValue(record->link, items, count);
    if ((record->flags & eSettingFixed) != 0)
        return GetSettingDefaultList(index, items, count);
    PolicyListItem* array = nullptr;
    uint32_t n = 0;
    HRESULT hr = AppendFileItems(AcquireMachinePolicies, index, 1, &array, &n);
    if (SUCCEEDED(hr) && (record->flags & eSettingUserFile) != 0)
        hr = AppendFileItems(AcquireUserPolicies, index, 0, &array, &n);
    if (FAILED(hr)) {
        FreePolicyList(array, n);
        return hr;
    }
    // n stays 0 only when no file gave items, and then array is still null, so there is nothing to
    // free.
    if (n == 0)
        return GetSettingDefaultList(index, items, count);
    *items = array;
    *count = n;
    return S_OK;
}

// ---- Text helpers ----

bool IsBlank(WCHAR c) {
    // Only spaces and tabs are trimmed; other whitespace stays part of a piece.
    return c == L' ' || c == L'\t';
}

// Calls visit(start, length) for each piece of text cut at any of separators,
// trimmed of spaces and tabs; stops early when visit returns false.
template <class Visit> void ForEachPiece(const WCHAR* text, const WCHAR* separators, Visit visit) {
    // Empty pieces are visited too. For example, " a ; ;b;" with ";" gives "a", "", "b" and a
    // final "", and an empty text gives one empty piece.
    const WCHAR* p = text;
    for (;;) {
        size_t length = wcscspn(p, separators);
        const WCHAR* start = p;
        const WCHAR* end = p + length;
        while (start < end && IsBlank(*start))
            ++start;
        while (end > start && IsBlank(end[-1]))
            --end;
        if (!visit(start, static_cast<size_t>(end - start)))
            return;
        // Stops after visiting the piece that ends at the terminator.
        if (p[length] == 0)
            return;
        p += length + 1;
    }
}

// Looks at the first character only: "yes", "Y" and "10" are true, while "true", "" and null are
// false.
bool StartsWithYes(const WCHAR* text) {
    return text != nullptr && (text[0] == L'Y' || text[0] == L'y' || text[0] == L'1');
}

// ---- Setters ----

enum SetterKind { eMachineSetter, eUserSetter, eUserRemover };

// Runs op on the file of the setter after the refusals of its kind.
template <class Op> HRESULT RunSetter(uint32_t index, SetterKind kind, bool listOnly, Op op) {
    // The refusals come in this order: lock failure; unknown index (E_INVALIDARG); a non-list
    // setting when listOnly is set (E_INVALIDARG); an alias or fixed setting (E_UNEXPECTED); a
    // user setter on a setting without eSettingUserFile (E_DENIED).
    CLockerScope lock(SettingsLock());
    if (FAILED(lock.Status()))
        return lock.Status();
    const SettingRecord* record = GetSettingRecord(index);
    VQ_RUNTIME_CHECK(record != nullptr);
    if (record == nullptr)
        return E_INVALIDARG;
    if (listOnly && TypeOf(index) != ePolicyList)
        return E_INVALIDARG;
    VQ_RUNTIME_CHECK((record->flags & (eSettingAlias | eSettingFixed)) == 0);
    if ((record->flags & (eSettingAlias | eSettingFixed)) != 0)
        return E_UNEXPECTED;
    // eUserRemover skips this test, so a user-file entry can be removed even for a setting without
    // eSettingUserFile.
    if (kind == eUserSetter && (record->flags & eSettingUserFile) == 0)
        return E_DENIED;
    PoliciesRef policies;
    HRESULT hr = kind == eMachineSetter ? AcquireMachinePolicies(policies.Out())
                                        : AcquireUserPolicies(policies.Out());
    if (FAILED(hr))
        return hr;
    hr = op(policies);
    // Positive success codes from the operation, such as S_FALSE, come back as S_OK.
    return hr > 0 ? S_OK : hr;
}

// Runs on the whole machine file without looking at any setting record, for file-wide operations
// such as import, export and removing everything.
template <class Op> HRESULT RunOnMachineFile(Op op) {
    CLockerScope lock(SettingsLock());
    if (FAILED(lock.Status()))
        return lock.Status();
    PoliciesRef policies;
    HRESULT hr = AcquireMachinePolicies(policies.Out());
    if (FAILED(hr))
        return hr;
    hr = op(policies);
    return hr > 0 ? S_OK : hr;
}

// ---- Digest ----

// Feeds wide text to the hash as raw 32-bit characters, with the terminator
// when withNul is set.
bool HashText(const SettingsHashOps& ops, void* context, const WCHAR* text, bool withNul) {
    // The byte count is characters times sizeof(WCHAR): with 32-bit characters, "####" with its
    // terminator feeds 20 bytes. An empty text fed without its terminator feeds nothing and
    // succeeds. The update function returns 0 on success.
    size_t characters = wcslen(text) + (withNul ? 1 : 0);
    if (characters == 0)
        return true;
    return ops.update(context, text, static_cast<uint32_t>(characters * sizeof(WCHAR))) == 0;
}

// Null names sort before all others, and two nulls compare equal. Other names are ordered by raw
// code point, so the order is case-sensitive.
int CompareItemNames(const void* a, const void* b) {
    const WCHAR* left = static_cast<const PolicyListItem*>(a)->name;
    const WCHAR* right = static_cast<const PolicyListItem*>(b)->name;
    if (left == nullptr || right == nullptr)
        return (left != nullptr) - (right != nullptr);
    for (;; ++left, ++right) {
        uint32_t l = static_cast<uint32_t>(*left), r = static_cast<uint32_t>(*right);
        if (l != r)
            return l < r ? -1 : 1;
        if (l == 0)
            return 0;
    }
}

// One setting's contribution: number, "####", value.
HRESULT HashSetting(const SettingsHashOps& ops, void* context, uint32_t index) {
    const PolicyDescriptor* descriptor = GetPolicyDescriptor(index);
    if (descriptor == nullptr)
        return E_INVALIDARG;
    WCHAR number[16];
    swprintf(number, 16, L"%d", static_cast<int32_t>(descriptor->number));
    if (!HashText(ops, context, number, false) || !HashText(ops, context, L"####", true))
        return E_FAIL;
    bool ok = true;
    switch (descriptor->type) {
    case ePolicyBool:
        // Reads through NumberValue rather than the checked getters, so disabled or misused
        // settings are hashed without VQ_RUNTIME_CHECK reports.
        ok = HashText(ops, context, NumberValue(index, true) ? L"TRUE" : L"FALSE", true);
        break;
    case ePolicyDword: {
        WCHAR* text = nullptr;
        HRESULT hr = FormatAlloc(&text, L"%d", static_cast<int32_t>(NumberValue(index, false)));
        if (FAILED(hr))
            return hr;
        ok = HashText(ops, context, text, false);
        free(text);
        break;
    }
    case ePolicyString:
    case ePolicyPath: {
        // Strings are hashed unexpanded (expand 0). A null value feeds "NULL" with its terminator,
        // while an empty string feeds nothing.
        HeapText text(StringValue(index, 0, 0));
        ok = text.Get() != nullptr ? HashText(ops, context, text.Get(), false)
                                   : HashText(ops, context, L"NULL", true);
        break;
    }
    case ePolicyList: {
        PolicyListItem* items = nullptr;
        uint32_t count = 0;
        HRESULT hr = ListValue(index, &items, &count);
        if (FAILED(hr))
            return hr;
        // The items are sorted by name, so their order within the files does not change the
        // digest.
        if (count > 1)
            qsort(items, count, sizeof *items, CompareItemNames);
        for (uint32_t i = 0; ok && i < count; ++i) {
            if (items[i].name != nullptr)
                ok = HashText(ops, context, items[i].name, false);
            if (ok && items[i].value != nullptr)
                ok = HashText(ops, context, items[i].value, false);
        }
        FreePolicyList(items, count);
        break;
    }
    default:
        // A type outside the four handled ones stops the whole digest with E_UNEXPECTED.
        return E_UNEXPECTED;
    }
    return ok ? S_OK : E_FAIL;
}

} // namespace

// A function-local static, built on first use. Nested calls take this lock again on the same
// thread while it is held: alias links recurse through the resolvers, FindPolicyListItem calls
// GetPolicyList, and RunSetter calls PolicyFileAcquire.
CLocker& SettingsLock() {
    static CLockerMutex lock;
    return lock;
}

// ---- Getters ----

BOOL GetPolicyBool(uint32_t index) {
    // An unknown index gives FALSE without reading anything. A known one gives 0 or 1.
    if (CheckedRecord(index, FitsBool) == nullptr)
        return FALSE;
    return static_cast<BOOL>(NumberValue(index, true));
}

uint32_t GetPolicyDword(uint32_t index) {
    if (CheckedRecord(index, FitsDword) == nullptr)
        return 0;
    return NumberValue(index, false);
}

// expand applies only to path settings. The caller frees the result with free().
WCHAR* GetPolicyString(uint32_t index, uint32_t expand, uint32_t flags) {
    if (CheckedRecord(index, FitsText) == nullptr)
        return nullptr;
    return StringValue(index, expand, flags);
}

// On failure, *items and *count are left as they were. On success, the caller frees the items with
// FreePolicyList.
HRESULT GetPolicyList(uint32_t index, PolicyListItem** items, uint32_t* count) {
    VQ_RUNTIME_CHECK(items != nullptr && count != nullptr);
    if (items == nullptr || count == nullptr)
        return E_INVALIDARG;
    if (CheckedRecord(index, FitsList) == nullptr)
        return E_INVALIDARG;
    return ListValue(index, items, count);
}

// Looks only at the machine file, even for settings with eSettingUserFile, and a fixed setting is
// never defined. An alias is answered for its target.
BOOL IsPolicyDefined(uint32_t index) {
    if (SettingsOverrideIsOn())
        return OverrideIsSet(index);
    CLockerScope lock(SettingsLock());
    if (FAILED(lock.Status()))
        return FALSE;
    const SettingRecord* record = GetSettingRecord(index);
    if (record != nullptr && (record->flags & eSettingAlias) != 0)
        return IsPolicyDefined(record->link);
    if (record == nullptr || (record->flags & eSettingFixed) != 0)
        return FALSE;
    PoliciesRef policies;
    if (FAILED(AcquireMachinePolicies(policies.Out())))
        return FALSE;
    return policies->HasPolicy(index) != 0;
}

// Reserved values are items of the kSettingReserved list in the machine file, looked up by the
// name of the reserved index. The result is null when the name is unknown or no item has it, and
// the caller frees it.
WCHAR* GetReservedValue(uint32_t reservedIndex) {
    if (SettingsOverrideIsOn())
        return OverrideGetReservedValue(reservedIndex);
    CLockerScope lock(SettingsLock());
    if (FAILED(lock.Status()))
        return nullptr;
    const WCHAR* name = GetReservedName(reservedIndex);
    if (name == nullptr)
        return nullptr;
    PoliciesRef policies;
    if (FAILED(AcquireMachinePolicies(policies.Out())))
        return nullptr;
    WCHAR* value = nullptr;
    if (FAILED(policies->GetListValue(kSettingReserved, name, &value)))
        return nullptr;
    return value;
}

// Finds the first item whose name matches exactly; wcscmp makes the match case-sensitive. A match
// with a null value gives S_OK with *value null. A miss gives E_NOTFOUND with both outputs reset.
HRESULT FindPolicyListItem(uint32_t index, const WCHAR* name, WCHAR** value, uint32_t* origin) {
    VQ_RUNTIME_CHECK(name != nullptr && value != nullptr && origin != nullptr);
    if (name == nullptr || value == nullptr || origin == nullptr)
        return E_INVALIDARG;
    *value = nullptr;
    *origin = 0;
    CLockerScope lock(SettingsLock());
    if (FAILED(lock.Status()))
        return lock.Status();
    PolicyListItem* items = nullptr;
    uint32_t count = 0;
    // Goes through GetPolicyList, so the same misuse checks and override store apply as for a
    // direct list read.
    HRESULT hr = GetPolicyList(index, &items, &count);
    if (FAILED(hr))
        return hr;
    hr = E_NOTFOUND;
    for (uint32_t i = 0; i < count; ++i) {
        if (items[i].name == nullptr || wcscmp(items[i].name, name) != 0)
            continue;
        hr = S_OK;
        if (items[i].value != nullptr)
            hr = WideStrDup(items[i].value, value);
        if (SUCCEEDED(hr))
            *origin = items[i].origin;
        break;
    }
    FreePolicyList(items, count);
    return hr;
}

// ---- Property lists ----

namespace {

// The value is read unexpanded and, for path settings, expansion is asked of PropListCreate
// instead. A null value is parsed as "".
PropList* ParseSetting(uint32_t index, uint32_t expand, uint32_t options, WCHAR open, WCHAR close) {
    if (expand != 0 && TypeOf(index) == ePolicyPath)
        options |= PROPLIST_EXPAND_ENV;
    HeapText text(GetPolicyString(index, 0, 0));
    return PropListCreate(text.Get() != nullptr ? text.Get() : L"", options, open, close);
}

} // namespace

PropList* GetPolicyPropertyList(uint32_t index, uint32_t expand, uint32_t quote, void* /*extra*/) {
    // With quote 0, both delimiters are 0, so no quoting character is passed.
    WCHAR quoteChar = quote != 0 ? L'"' : 0;
    return ParseSetting(index, expand, PROPLIST_LITERAL_BACKSLASH, quoteChar, quoteChar);
}

PropList* GetPolicyBracedPropertyList(uint32_t index, uint32_t expand, void* /*extra*/) {
    return ParseSetting(index, expand, PROPLIST_LITERAL_BACKSLASH | PROPLIST_QUOTED, L'{', L'}');
}

PropList* GetReservedPropertyList(uint32_t reservedIndex) {
    // Reserved values are parsed like braced lists and are never expanded.
    HeapText text(GetReservedValue(reservedIndex));
    return PropListCreate(text.Get() != nullptr ? text.Get() : L"",
                          PROPLIST_LITERAL_BACKSLASH | PROPLIST_QUOTED, L'{', L'}');
}

void PolicyPropertyListItems(const PropList* list, PropListItem*** items, uint32_t* count) {
    PropListGetItems(list, items, count);
}

BOOL PolicyPropertyListHasItems(const PropList* list) {
    // Tests the items pointer, not the count.
    return list != nullptr && list->items != nullptr;
}

void FreePolicyPropertyList(PropList* list) {
    PropListDestroy(list);
}

const WCHAR* PolicyPropertyListGet(const PropList* list, const WCHAR* name) {
    if (list == nullptr || name == nullptr)
        return nullptr;
    return PropListFindValue(name, list->items, list->count);
}

BOOL PolicyPropertyListGetBool(const PropList* list, const WCHAR* name) {
    // A missing item gives FALSE, and a present one follows StartsWithYes.
    return StartsWithYes(PolicyPropertyListGet(list, name));
}

// ---- Split string values ----

namespace {

// Splits the unexpanded value at ';' into trimmed, non-empty pieces and hands
// each to add(copy of the piece); the first failure is returned.
template <class Add> HRESULT SplitValue(const WCHAR* value, Add add) {
    // A null value is S_OK with no calls. Empty and blank pieces are skipped, so "a;;b" calls add
    // with "a" and then "b". The copy is freed after add returns, so add must copy anything it
    // keeps. The first failure stops the walk and is returned.
    if (value == nullptr)
        return S_OK;
    HRESULT hr = S_OK;
    ForEachPiece(value, L";", [&](const WCHAR* start, size_t length) {
        if (length == 0)
            return true;
        WCHAR* piece = static_cast<WCHAR*>(malloc((length + 1) * sizeof(WCHAR)));
        if (piece == nullptr) {
            hr = E_OUTOFMEMORY;
            return false;
        }
        wmemcpy(piece, start, length);
        piece[length] = 0;
        hr = add(piece);
        free(piece);
        return SUCCEEDED(hr);
    });
    return hr;
}

// Grows by one element per call. On failure, the array and count are unchanged and the caller
// still owns the old array.
template <class T> bool Append(T** array, uint32_t* count, T item) {
    T* grown = static_cast<T*>(realloc(*array, (static_cast<size_t>(*count) + 1) * sizeof(T)));
    if (grown == nullptr)
        return false;
    grown[(*count)++] = item;
    *array = grown;
    return true;
}

} // namespace

// The value is split first and each piece expanded afterwards, so a ';' produced by expansion does
// not split a piece. On failure everything is freed and the outputs are untouched. With no pieces,
// *array is null and *count is 0.
HRESULT GetPolicyStringList(uint32_t index, WCHAR*** array, uint32_t* count, uint32_t flags) {
    VQ_RUNTIME_CHECK(array != nullptr && count != nullptr);
    if (array == nullptr || count == nullptr)
        return E_INVALIDARG;
    HeapText value(GetPolicyString(index, 0, 0));
    WCHAR** items = nullptr;
    uint32_t n = 0;
    HRESULT hr = SplitValue(value.Get(), [&](const WCHAR* piece) {
        WCHAR* expanded = nullptr;
        HRESULT status = ExpandEnvVars(piece, flags, &expanded);
        if (FAILED(status))
            return status;
        if (!Append(&items, &n, expanded)) {
            free(expanded);
            return E_OUTOFMEMORY;
        }
        return S_OK;
    });
    if (FAILED(hr)) {
        for (uint32_t i = 0; i < n; ++i)
            free(items[i]);
        free(items);
        return hr;
    }
    *array = items;
    *count = n;
    return S_OK;
}

// The same as GetPolicyStringList, but each piece becomes a CountedString, freed with
// CountedStringFree.
HRESULT GetPolicyBStrList(uint32_t index, CountedString** array, uint32_t* count, uint32_t flags) {
    VQ_RUNTIME_CHECK(array != nullptr && count != nullptr);
    if (array == nullptr || count == nullptr)
        return E_INVALIDARG;
    HeapText value(GetPolicyString(index, 0, 0));
    CountedString* items = nullptr;
    uint32_t n = 0;
    HRESULT hr = SplitValue(value.Get(), [&](const WCHAR* piece) {
        CountedString expanded = nullptr;
        HRESULT status = ExpandEnvVarsCountedString(piece, flags, &expanded);
        if (FAILED(status))
            return status;
        if (!Append(&items, &n, expanded)) {
            CountedStringFree(expanded);
            return E_OUTOFMEMORY;
        }
        return S_OK;
    });
    if (FAILED(hr)) {
        for (uint32_t i = 0; i < n; ++i)
            CountedStringFree(items[i]);
        free(items);
        return hr;
    }
    *array = items;
    *count = n;
    return S_OK;
}

HRESULT GetPolicyDwordList(uint32_t index, uint32_t** array, uint32_t* count) {
    VQ_RUNTIME_CHECK(count != nullptr);
    if (count == nullptr)
        return E_INVALIDARG;
    // Unlike the string lists, the value is expanded before it is split.
    HeapText value(GetPolicyString(index, 1, 0));
    uint32_t* numbers = nullptr;
    uint32_t n = 0;
    // Pieces that give 0 are dropped: "5; 0; 7" gives {5, 7} with a count of 2. With a null array,
    // only the count is returned.
    HRESULT hr = SplitValue(value.Get(), [&](const WCHAR* piece) {
        int32_t number = 0;
        ParseInt(piece, &number);
        if (number == 0)
            return S_OK;
        if (array == nullptr) {
            ++n;
            return S_OK;
        }
        return Append(&numbers, &n, static_cast<uint32_t>(number)) ? S_OK : E_OUTOFMEMORY;
    });
    if (FAILED(hr)) {
        free(numbers);
        return hr;
    }
    if (array != nullptr)
        *array = numbers;
    *count = n;
    return S_OK;
}

// ---- Restriction lists and dependent switches ----

BOOL ListTextHasItem(void* /*context*/, const WCHAR* text) {
    // True when any piece, split at ',' or ';' and trimmed, is non-empty. ", ;" gives FALSE, and "
    // ;a" gives TRUE.
    if (text == nullptr || text[0] == 0)
        return FALSE;
    // The visitor returns false at the first non-empty piece, which ends the walk.
    bool found = false;
    ForEachPiece(text, L",;", [&](const WCHAR*, size_t length) {
        found = length != 0;
        return !found;
    });
    return found;
}

BOOL IsRestrictListSet(void* context, uint32_t index) {
    // The value is read expanded. "*" or "all" in any case means set. Otherwise the list must have
    // an item, and an unset or empty value is not set.
    HeapText value(GetPolicyString(index, 1, 0));
    if (value.Empty())
        return FALSE;
    if (wcscmp(value.Get(), L"*") == 0 || wcscasecmp(value.Get(), L"all") == 0)
        return TRUE;
    return ListTextHasItem(context, value.Get());
}

BOOL IsStringPolicyListSet(uint32_t index, uint32_t flags) {
    // Settings that are not plain strings, paths included, and unset strings both count as set.
    // Only a string that is set but has no items counts as not set.
    if (TypeOf(index) != ePolicyString)
        return TRUE;
    HeapText value(GetPolicyString(index, 0, flags));
    if (value.Get() == nullptr)
        return TRUE;
    return ListTextHasItem(nullptr, value.Get());
}

// A dependent bool is TRUE only when it is set and its linked text either is empty or has no
// items. For example, with the bool TRUE and the link "a,b" the result is FALSE, while an unset
// link or ", ;" gives TRUE. A path-typed link with a value always gives FALSE.
BOOL GetDependentPolicyBool(uint32_t index, uint32_t flags) {
    const SettingRecord* record = GetSettingRecord(index);
    VQ_RUNTIME_CHECK(record != nullptr);
    if (record == nullptr)
        return FALSE;
    VQ_RUNTIME_CHECK((record->flags & (eSettingAlias | eSettingDisabled)) == 0);
    uint32_t type = TypeOf(index);
    if (type != ePolicyBool)
        return IsStringPolicyListSet(index, flags);
    if ((record->flags & eSettingDependent) == 0)
        return GetPolicyBool(index);
    VQ_RUNTIME_CHECK(record->link != 0 && IsText(TypeOf(record->link)));
    if (!GetPolicyBool(index))
        return FALSE;
    HeapText linked(GetPolicyString(record->link, 0, flags));
    if (!linked.Empty() && IsStringPolicyListSet(record->link, flags))
        return FALSE;
    return TRUE;
}

BOOL IsRestrictAllowRecoveryAccessSet(void* context) {
    return IsRestrictListSet(context, kSettingRestrictAllowRecoveryAccess);
}

BOOL IsRestrictShowRecoveryAccessSet(void* context) {
    return IsRestrictListSet(context, kSettingRestrictShowRecoveryAccess);
}

BOOL IsRestrictShowMandatorySet(void* context) {
    return IsRestrictListSet(context, kSettingRestrictShowMandatory);
}

uint32_t MandatoryMembersSettingIndex() {
    // The first setting is chosen when IsPolicyDefined says it is defined, which outside override
    // mode means present in the machine file.
    return IsPolicyDefined(kSettingMandatoryMembersForVyn) ? kSettingMandatoryMembersForVyn
                                                           : kSettingMandatoryMembers;
}

uint32_t GetMinimalAdminCount(uint32_t flag) {
    // Never returns 0: flag 0 gives 1, and so does a configured count of 0.
    if (flag == 0)
        return 1;
    uint32_t count = GetPolicyDword(kSettingMinimalAdminCount);
    return count != 0 ? count : 1;
}

// ---- Reserved values ----

BOOL IsReservedValueSet(uint32_t reservedIndex) {
    HeapText value(GetReservedValue(reservedIndex));
    return !value.Empty();
}

BOOL GetReservedBool(uint32_t reservedIndex) {
    HeapText value(GetReservedValue(reservedIndex));
    return StartsWithYes(value.Get());
}

uint32_t GetReservedDword(uint32_t reservedIndex) {
    HeapText value(GetReservedValue(reservedIndex));
    if (value.Empty())
        return 0;
    // The value is parsed as 64 bits and cut to the low 32, so 4294967297 becomes 1.
    uint64_t number = 0;
    ParseUInt64(value.Get(), nullptr, 0, &number);
    return static_cast<uint32_t>(number);
}

int32_t GetTechnicalsNumber(const WCHAR* name, int32_t defaultValue) {
    if (name == nullptr)
        return defaultValue;
    HeapText value(GetReservedValue(kReservedTechnicals));
    if (value.Get() == nullptr)
        return defaultValue;
    // The technicals value is parsed as a property list without delimiters or options.
    PropList* list = PropListCreate(value.Get(), 0, 0, 0);
    const WCHAR* item = PolicyPropertyListGet(list, name);
    int32_t result = defaultValue;
    if (item != nullptr && item[0] != 0) {
        // The result is reset to 0 before parsing, so the default applies only to a missing or
        // empty item.
        result = 0;
        ParseInt(item, &result);
    }
    PropListDestroy(list);
    return result;
}

// ---- Setters ----

HRESULT SetMachinePolicyBool(uint32_t index, BOOL value) {
    // Any nonzero value is stored as TRUE.
    return RunSetter(index, eMachineSetter, false,
                     [&](PoliciesRef& p) { return p->SetBool(index, value ? TRUE : FALSE); });
}

HRESULT SetMachinePolicyDword(uint32_t index, uint32_t value) {
    // Stored as a signed int: 0xFFFFFFFF is stored as -1 and read back by ReadNumber as
    // 0xFFFFFFFF.
    return RunSetter(index, eMachineSetter, false,
                     [&](PoliciesRef& p) { return p->SetInt(index, static_cast<int32_t>(value)); });
}

HRESULT SetMachinePolicyString(uint32_t index, const WCHAR* value) {
    return RunSetter(index, eMachineSetter, false,
                     [&](PoliciesRef& p) { return p->SetString(index, value); });
}

HRESULT SetMachinePolicyListItem(uint32_t index, const WCHAR* name, const WCHAR* value) {
    return RunSetter(index, eMachineSetter, false,
                     [&](PoliciesRef& p) { return p->SetListItem(index, name, value); });
}

HRESULT RemoveMachinePolicy(uint32_t index) {
    return RunSetter(index, eMachineSetter, false,
                     [&](PoliciesRef& p) { return p->RemovePolicy(index); });
}

HRESULT RemoveMachinePolicyListItem(uint32_t index, const WCHAR* name) {
    // With listOnly set, a setting that is not a list gives E_INVALIDARG before the alias and
    // fixed checks.
    return RunSetter(index, eMachineSetter, true,
                     [&](PoliciesRef& p) { return p->RemoveListItem(index, name); });
}

HRESULT RemoveAllMachinePolicies() {
    return RunOnMachineFile([](PoliciesRef& p) { return p->RemoveAll(); });
}

HRESULT SetUserPolicyBool(uint32_t index, BOOL value) {
    return RunSetter(index, eUserSetter, false,
                     [&](PoliciesRef& p) { return p->SetBool(index, value ? TRUE : FALSE); });
}

HRESULT SetUserPolicyDword(uint32_t index, uint32_t value) {
    return RunSetter(index, eUserSetter, false,
                     [&](PoliciesRef& p) { return p->SetInt(index, static_cast<int32_t>(value)); });
}

HRESULT SetUserPolicyString(uint32_t index, const WCHAR* value) {
    return RunSetter(index, eUserSetter, false,
                     [&](PoliciesRef& p) { return p->SetString(index, value); });
}

HRESULT SetUserPolicyListItem(uint32_t index, const WCHAR* name, const WCHAR* value) {
    return RunSetter(index, eUserSetter, false,
                     [&](PoliciesRef& p) { return p->SetListItem(index, name, value); });
}

HRESULT RemoveUserPolicy(uint32_t index) {
    // eUserRemover skips the eSettingUserFile refusal that the user setters apply.
    return RunSetter(index, eUserRemover, false,
                     [&](PoliciesRef& p) { return p->RemovePolicy(index); });
}

HRESULT RemoveUserPolicyListItem(uint32_t index, const WCHAR* name) {
    return RunSetter(index, eUserRemover, true,
                     [&](PoliciesRef& p) { return p->RemoveListItem(index, name); });
}

HRESULT ImportPolicies(const WCHAR* path) {
    return RunOnMachineFile([&](PoliciesRef& p) { return p->ImportFrom(path); });
}

HRESULT ExportPolicies(const WCHAR* path, BOOL all) {
    return RunOnMachineFile([&](PoliciesRef& p) { return p->ExportTo(path, all); });
}

// ---- Policy-file objects ----

HRESULT PolicyFileAcquire(PolicyFileHolder* holder, iVQXmlPolicies** object) {
    // On first use, the holder's path is expanded once and the object is created and given that
    // path; later calls reuse the object. Every call runs Refresh. If Refresh fails, the object
    // stays cached but the caller gets nothing.
    VQ_RUNTIME_CHECK(holder != nullptr && object != nullptr);
    if (holder == nullptr || object == nullptr)
        return E_INVALIDARG;
    CLockerScope lock(SettingsLock());
    if (FAILED(lock.Status()))
        return lock.Status();
    if (holder->policies == nullptr) {
        if (holder->path == nullptr)
            return E_INVALIDARG; // no such file was configured
        HeapText path;
        HRESULT hr = ExpandEnvVars(holder->path, 0, path.Out());
        if (FAILED(hr))
            return hr;
        iVQXmlPolicies* created = nullptr;
        hr = CreateXmlPolicies(&created);
        if (FAILED(hr))
            return hr;
        hr = created->SetPath(path.Get(), 0);
        if (FAILED(hr)) {
            // Not kept: an object without a path would fail every later call.
            created->Release();
            return hr;
        }
        holder->policies = created;
    }
    HRESULT hr = holder->policies->Refresh();
    if (FAILED(hr))
        return hr;
    // The caller gets its own reference, released by PoliciesRef, while the holder keeps the one
    // it made at creation.
    holder->policies->AddRef();
    *object = holder->policies;
    return S_OK;
}

HRESULT AcquireMachinePolicies(iVQXmlPolicies** object) {
    return PolicyFileAcquire(SettingsMachineHolder(), object);
}

HRESULT AcquireUserPolicies(iVQXmlPolicies** object) {
    return PolicyFileAcquire(SettingsUserHolder(), object);
}

// ---- Digest ----

void SetSettingsHashLookup(SettingsHashLookup lookup) {
    g_hashLookup.store(lookup);
}

SettingsHashLookup GetSettingsHashLookup() {
    return g_hashLookup.load();
}

// A null indexes array means every setting with a descriptor. The list is sorted, so the caller's
// order does not change the digest, but duplicates are hashed once each. The digestLength-byte
// buffer is the caller's to free.
HRESULT SettingsDigest(const uint32_t* indexes, uint32_t count, uint8_t** digest, uint32_t* length,
                       uint32_t hashId) {
    VQ_RUNTIME_CHECK(digest != nullptr && length != nullptr);
    if (digest == nullptr || length == nullptr)
        return E_INVALIDARG;
    SettingsHashLookup lookup = g_hashLookup.load();
    SettingsHashOps ops = {};
    if (lookup == nullptr || !lookup(hashId, &ops) || ops.digestLength == 0 ||
        ops.create == nullptr || ops.update == nullptr || ops.finish == nullptr)
        return E_UNEXPECTED;

    // The settings, in ascending index order.
    uint32_t total = 0;
    uint32_t* order = nullptr;
    if (indexes != nullptr) {
        // A count of 0 still allocates one element, so malloc is never asked for 0 bytes.
        order = static_cast<uint32_t*>(malloc((count != 0 ? count : 1) * sizeof *order));
        if (order == nullptr)
            return E_OUTOFMEMORY;
        memcpy(order, indexes, count * sizeof *order);
        total = count;
    } else {
        order = static_cast<uint32_t*>(malloc((GetSettingCount() + 1) * sizeof *order));
        if (order == nullptr)
            return E_OUTOFMEMORY;
        for (uint32_t i = 0; i < GetSettingCount(); ++i)
            if (GetPolicyDescriptor(i) != nullptr)
                order[total++] = i;
    }
    // Sorted in ascending index order with CompareUInt32.
    qsort(order, total, sizeof *order, CompareUInt32);

    uint8_t* buffer = static_cast<uint8_t*>(malloc(ops.digestLength));
    void* context = nullptr;
    HRESULT hr = S_OK;
    if (buffer == nullptr)
        hr = E_OUTOFMEMORY;
    else if (ops.create(&context) != 0)
        hr = E_FAIL;
    for (uint32_t i = 0; SUCCEEDED(hr) && i < total; ++i)
        hr = HashSetting(ops, context, order[i]);
    free(order);
    if (context != nullptr) {
        // finish runs whenever a context exists. On failure it gets a null buffer and only ends
        // the context; an earlier failure is kept over its result.
        if (ops.finish(context, SUCCEEDED(hr) ? buffer : nullptr) != 0 && SUCCEEDED(hr))
            hr = E_FAIL;
    }
    if (FAILED(hr)) {
        free(buffer);
        return hr;
    }
    *digest = buffer;
    *length = ops.digestLength;
    return S_OK;
}
