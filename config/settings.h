// Settings: the constant table of every configurable behaviour of the system,
// the resolution of a setting's current value (alias, fixed table default,
// machine policy file, user policy file, table default) with the typed getters
// that the whole system calls, the policy setters used by administration code,
// the settings digest, and the unit-test mode in which the getters read an
// in-memory override store instead of the policy files.
//
// Ownership: strings handed out are malloc blocks freed with free; list arrays
// are freed with FreePolicyList, property lists with FreePolicyPropertyList,
// counted strings with CountedStringFree.
//
// Locking: one process-wide recursive settings lock serialises every use of the
// policy-file objects (their documents and files). The tables installed by
// SettingsInit are read without it; install them before any thread reads a
// setting and remove them after the last one has finished.
#pragma once

#include <cstdint>

#include "runtime/strings.h"
#include "runtime/types.h"

struct iVQXmlPolicies;
struct PropList;
struct PropListItem;
class CLocker;

// ===================================================================
// The table (record, descriptor, reserved-value names)
// ===================================================================

// Flags of a SettingRecord.
enum : uint32_t {
    // Out of use: typed access is misuse; import and export skip it.
    eSettingDisabled = 0x1,
    // The value is always the table default; the setters refuse it.
    eSettingFixed = 0x2,
    // Only reported by GetSettingInfo.
    eSettingTagged = 0x4,
    // The user policy file is consulted after the machine file.
    eSettingUserFile = 0x8,
    // A boolean whose dependent reading is cleared while the restriction list
    // named by link has an item.
    eSettingDependent = 0x20,
    // Takes the value of the setting named by link; overrides every other flag.
    eSettingAlias = 0x40,
};

// Types of a PolicyDescriptor.
enum : uint32_t {
    ePolicyBool = 0,
    ePolicyDword = 1,
    ePolicyList = 2,
    ePolicyString = 3,
    ePolicyPath = 4, // a string that the getters expand on request
};

// One per setting; the record at position i has index i.
struct SettingRecord {
    uint32_t index;
    uint32_t flags;
    uint32_t group;                        // category 1 to 4
    uint32_t defaultNumber;                // bool (0 or 1) and dword settings
    const WCHAR* defaultText;              // string and path settings; may hold "#POL_SUBFOLDER#"
    const WCHAR* const* defaultListNames;  // NULL-terminated, or NULL
    const WCHAR* const* defaultListValues; // one per name (entries may be NULL)
    uint32_t link; // alias target or restriction list of a dependent boolean
};

// One per setting that policy files can name, ordered by index. The table ends
// with an entry whose xmlId is NULL and whose index is the setting count. An
// index that carries no setting but keeps its place has an entry with a NULL
// xmlId and number 0; no lookup finds it and nothing writes it.
struct PolicyDescriptor {
    uint32_t index;
    uint32_t number;    // policy number, unique
    const WCHAR* xmlId; // the policy file's id, unique ignoring case
    uint32_t type;      // ePolicyBool .. ePolicyPath
    uint32_t textId;    // message text id
};

// An item of a list value. origin: 1 machine file or table default, 0 user file.
struct PolicyListItem {
    WCHAR* name;
    WCHAR* value; // may be NULL
    uint32_t origin;
};

// A named item of the Reserved list setting. The table ends with an entry whose
// name is NULL.
struct ReservedValueName {
    uint64_t index;
    const WCHAR* name;
};

// What GetSettingInfo reports; every flag field is 0 or 1.
struct SettingInfo {
    uint32_t index;
    uint32_t number;
    uint32_t type;
    uint32_t enabled;
    uint32_t tagged;
    uint32_t fixed;
    uint32_t userFile;
    uint32_t group;
    uint32_t textId;
};

// One policy file: its path (placeholders unexpanded) and, from the first
// acquisition on, its policy-file object.
struct PolicyFileHolder {
    WCHAR* path;
    iVQXmlPolicies* policies;
};

// The tables as the product ships them (generated from tools/settings_table.txt).
extern const PolicyDescriptor kShippedPolicyDescriptors[];
extern const SettingRecord kShippedSettingRecords[];
extern const ReservedValueName kShippedReservedNames[];

// Setting indexes (kSetting<XML id>), reserved indexes (kReserved<name>) and the
// sizes of the shipped tables.
#include "config/settings_indexes.inc"

// ===================================================================
// Installation and table lookups
// ===================================================================

// Installs the tables and the two policy-file holders. A NULL path leaves its
// holder without a path (that file then never answers). subfolder replaces
// "#POL_SUBFOLDER#" in default texts. E_OUTOFMEMORY when a copy fails: nothing
// is installed then.
HRESULT SettingsInit(const WCHAR* machinePolicyPath, const WCHAR* userPolicyPath,
                     const WCHAR* subfolder, const void* ignored,
                     const PolicyDescriptor* descriptors, const SettingRecord* records,
                     uint32_t settingCount, const ReservedValueName* reservedNames, void* extra);
// Releases the holders and the sub-folder text and uninstalls the tables.
void SettingsTerm();

uint32_t GetSettingCount();
const PolicyDescriptor* GetPolicyDescriptors();
const SettingRecord* GetSettingRecords();
const ReservedValueName* GetReservedNames();
void* GetSettingsExtra();
// The sub-folder text, or "<unknown>".
const WCHAR* GetPolicySubfolder();
// The record or descriptor of a setting index; NULL when the index is out of
// range, has no descriptor (or a descriptor without XML id), or no tables are
// installed.
const SettingRecord* GetSettingRecord(uint32_t index);
const PolicyDescriptor* GetPolicyDescriptor(uint32_t index);
// The name of a reserved index, or NULL when it is beyond the table.
const WCHAR* GetReservedName(uint32_t reservedIndex);

// "#POL_SUBFOLDER#" replaced by the sub-folder text, or by "UnitTestFolder"
// while the unit-test mode is on.
HRESULT PolicySubfolderExpand(const WCHAR* text, WCHAR** out);
// The same with the sub-folder text always. E_INVALIDARG for a NULL text.
HRESULT PolicySubfolderReplace(const WCHAR* text, WCHAR** out);

// Case-insensitive XML id lookup; index may be NULL. E_NOTFOUND, E_INVALIDARG.
HRESULT FindSettingByXmlId(const WCHAR* xmlId, uint32_t* index);
HRESULT FindSettingByNumber(uint32_t number, uint32_t* index);
HRESULT GetSettingInfo(uint32_t index, SettingInfo* info);
// One entry per setting, in index order, or sorted by group then policy number.
HRESULT GetAllSettingInfo(SettingInfo* array, BOOL sort);
// qsort orders: SettingInfo by group then number; uint32_t values.
int CompareSettingInfo(const void* a, const void* b);
int CompareUInt32(const void* a, const void* b);

// Aliases followed; 1 when the setting at the end of the chain is fixed.
BOOL IsSettingFixed(uint32_t index);
BOOL IsSettingAlias(uint32_t index);
BOOL GetSettingDefaultBool(uint32_t index);
uint32_t GetSettingDefaultDword(uint32_t index);
// A new copy of the default text (sub-folder replaced, expanded for a path
// setting when expand is nonzero), or NULL.
WCHAR* GetSettingDefaultString(uint32_t index, uint32_t expand, uint32_t flags);
// items may be NULL (count only). An empty default gives NULL and 0.
HRESULT GetSettingDefaultList(uint32_t index, PolicyListItem** items, uint32_t* count);
void FreePolicyList(PolicyListItem* items, uint32_t count);

// ===================================================================
// Resolution and access
// ===================================================================

// The process-wide recursive settings lock.
CLocker& SettingsLock();

// Getters never fail: a missing or unreadable policy gives the table default.
BOOL GetPolicyBool(uint32_t index);
uint32_t GetPolicyDword(uint32_t index);
WCHAR* GetPolicyString(uint32_t index, uint32_t expand, uint32_t flags);
HRESULT GetPolicyList(uint32_t index, PolicyListItem** items, uint32_t* count);
BOOL IsPolicyDefined(uint32_t index);
// The value of the Reserved item named by the reserved index, or NULL.
WCHAR* GetReservedValue(uint32_t reservedIndex);
// First item named exactly name. E_NOTFOUND when none.
HRESULT FindPolicyListItem(uint32_t index, const WCHAR* name, WCHAR** value, uint32_t* origin);

// Property-list views of string settings and reserved values.
PropList* GetPolicyPropertyList(uint32_t index, uint32_t expand, uint32_t quote, void* extra);
PropList* GetPolicyBracedPropertyList(uint32_t index, uint32_t expand, void* extra);
PropList* GetReservedPropertyList(uint32_t reservedIndex);
void PolicyPropertyListItems(const PropList* list, PropListItem*** items, uint32_t* count);
BOOL PolicyPropertyListHasItems(const PropList* list);
void FreePolicyPropertyList(PropList* list);
const WCHAR* PolicyPropertyListGet(const PropList* list, const WCHAR* name);
BOOL PolicyPropertyListGetBool(const PropList* list, const WCHAR* name);

// A string setting split at ';', items trimmed, empty ones dropped, expanded.
HRESULT GetPolicyStringList(uint32_t index, WCHAR*** array, uint32_t* count, uint32_t flags);
HRESULT GetPolicyBStrList(uint32_t index, CountedString** array, uint32_t* count, uint32_t flags);
// A string setting split at ';' into numbers; zero items dropped. array may be
// NULL (count only).
HRESULT GetPolicyDwordList(uint32_t index, uint32_t** array, uint32_t* count);

// Restriction lists and dependent switches (context is not used).
BOOL ListTextHasItem(void* context, const WCHAR* text);
BOOL IsRestrictListSet(void* context, uint32_t index);
BOOL IsStringPolicyListSet(uint32_t index, uint32_t flags);
BOOL GetDependentPolicyBool(uint32_t index, uint32_t flags);
BOOL IsRestrictAllowRecoveryAccessSet(void* context);
BOOL IsRestrictShowRecoveryAccessSet(void* context);
BOOL IsRestrictShowMandatorySet(void* context);
uint32_t MandatoryMembersSettingIndex();
uint32_t GetMinimalAdminCount(uint32_t flag);

// Reserved values.
BOOL IsReservedValueSet(uint32_t reservedIndex);
BOOL GetReservedBool(uint32_t reservedIndex);
uint32_t GetReservedDword(uint32_t reservedIndex);
int32_t GetTechnicalsNumber(const WCHAR* name, int32_t defaultValue);

// Setters: E_UNEXPECTED for an alias or fixed setting; the user setters
// E_DENIED for a setting without eSettingUserFile; positive results become 0.
HRESULT SetMachinePolicyBool(uint32_t index, BOOL value);
HRESULT SetMachinePolicyDword(uint32_t index, uint32_t value);
HRESULT SetMachinePolicyString(uint32_t index, const WCHAR* value);
HRESULT SetMachinePolicyListItem(uint32_t index, const WCHAR* name, const WCHAR* value);
HRESULT RemoveMachinePolicy(uint32_t index);
HRESULT RemoveMachinePolicyListItem(uint32_t index, const WCHAR* name);
HRESULT RemoveAllMachinePolicies();
HRESULT SetUserPolicyBool(uint32_t index, BOOL value);
HRESULT SetUserPolicyDword(uint32_t index, uint32_t value);
HRESULT SetUserPolicyString(uint32_t index, const WCHAR* value);
HRESULT SetUserPolicyListItem(uint32_t index, const WCHAR* name, const WCHAR* value);
HRESULT RemoveUserPolicy(uint32_t index);
HRESULT RemoveUserPolicyListItem(uint32_t index, const WCHAR* name);
HRESULT ImportPolicies(const WCHAR* path);
HRESULT ExportPolicies(const WCHAR* path, BOOL all);

// Creates the holder's object on first use (path expanded, mode 0), refreshes
// it and hands out a new reference. Call with the settings lock held.
HRESULT PolicyFileAcquire(PolicyFileHolder* holder, iVQXmlPolicies** object);
HRESULT AcquireMachinePolicies(iVQXmlPolicies** object);
HRESULT AcquireUserPolicies(iVQXmlPolicies** object);

// The settings digest reaches the hashes of the cryptographic core, which sits
// above this library, through a lookup that the core registers.
struct SettingsHashOps {
    uint32_t digestLength;
    // Each returns 0 on success. finish writes the digest when out is not NULL
    // and always frees the context.
    int (*create)(void** context);
    int (*update)(void* context, const void* data, uint32_t length);
    int (*finish)(void* context, uint8_t* out);
};
typedef BOOL (*SettingsHashLookup)(uint32_t hashId, SettingsHashOps* ops);
// NULL removes the lookup.
void SetSettingsHashLookup(SettingsHashLookup lookup);
// The registered lookup, or null.
SettingsHashLookup GetSettingsHashLookup();

// A digest of the current values of the settings (all settings with an XML id
// when indexes is NULL), ordered by index. hashId: 1 MD5, 2 SHA-1, 9 SHA-256,
// 11 SHA-512; any other (or no lookup registered) gives E_UNEXPECTED. The
// digest is freed with free.
HRESULT SettingsDigest(const uint32_t* indexes, uint32_t count, uint8_t** digest, uint32_t* length,
                       uint32_t hashId);

// ===================================================================
// Unit-test mode: the in-memory override store and the policy browser
// ===================================================================

// Kinds of an override record (the ePolicy* type values).
struct OverrideRecord {
    uint32_t index;
    uint32_t kind;
    uint64_t number;       // kinds 0 and 1
    WCHAR* text;           // kinds 3 and 4
    PolicyListItem* items; // kind 2
    uint32_t count;
};

// Switches the unit-test mode on; always 0.
HRESULT SettingsOverrideInit();
uint32_t SettingsOverrideIsOn();
// Frees the store and switches the unit-test mode off again (test programs
// only; the application never turns the mode on).
void SettingsOverrideTerm();
void OverrideClearAll();
void OverrideRemove(uint32_t index);
void OverrideFree(OverrideRecord* record);

HRESULT OverrideAddBool(uint32_t index, uint64_t value);
HRESULT OverrideAddDword(uint32_t index, uint64_t value);
HRESULT OverrideAddString(uint32_t index, const WCHAR* text);
HRESULT OverrideAddPath(uint32_t index, const WCHAR* text);
// Appends to the setting's list record (E_INVALIDARG when its record is not a
// list), or adds a list record holding the one item. value may be NULL.
HRESULT OverrideAddListItem(uint32_t index, const WCHAR* name, const WCHAR* value);

// The getters behind GetPolicy* while the unit-test mode is on.
BOOL OverrideGetBool(uint32_t index);
uint32_t OverrideGetDword(uint32_t index);
WCHAR* OverrideGetString(uint32_t index, uint32_t expand, uint32_t flags);
HRESULT OverrideGetList(uint32_t index, PolicyListItem** items, uint32_t* count);
WCHAR* OverrideGetReservedValue(uint32_t reservedIndex);
BOOL OverrideIsSet(uint32_t index);
BOOL OverrideIsFixed(uint32_t index);

// Runs callbacks under every combination of chosen policy values.
typedef HRESULT (*BrowsePoliciesCallback)(void* context);

struct iUnitTest_BrowsePolicies {
    virtual HRESULT AddDwordPolicy(uint32_t index, const uint32_t* values, uint32_t count) = 0;
    virtual HRESULT AddBoolPolicy(uint32_t index, const uint32_t* values, uint32_t count) = 0;
    virtual HRESULT AddStringPolicy(uint32_t index, const WCHAR* const* values, uint32_t count) = 0;
    virtual HRESULT AddListPolicy(uint32_t index, const WCHAR* const* names, uint32_t nameCount,
                                  const WCHAR* const* values, uint32_t valueCount) = 0;
    virtual HRESULT AddCallback(BrowsePoliciesCallback callback, void* context) = 0;
    // Every callback for every combination; the first failure ends the run.
    virtual HRESULT Run() = 0;
    virtual ~iUnitTest_BrowsePolicies() {}
};

struct BrowsePoliciesData;

class UnitTest_BrowsePolicies : public iUnitTest_BrowsePolicies {
public:
    UnitTest_BrowsePolicies();
    ~UnitTest_BrowsePolicies() override;
    UnitTest_BrowsePolicies(const UnitTest_BrowsePolicies&) = delete;
    UnitTest_BrowsePolicies& operator=(const UnitTest_BrowsePolicies&) = delete;

    HRESULT AddDwordPolicy(uint32_t index, const uint32_t* values, uint32_t count) override;
    HRESULT AddBoolPolicy(uint32_t index, const uint32_t* values, uint32_t count) override;
    HRESULT AddStringPolicy(uint32_t index, const WCHAR* const* values, uint32_t count) override;
    HRESULT AddListPolicy(uint32_t index, const WCHAR* const* names, uint32_t nameCount,
                          const WCHAR* const* values, uint32_t valueCount) override;
    HRESULT AddCallback(BrowsePoliciesCallback callback, void* context) override;
    HRESULT Run() override;

private:
    BrowsePoliciesData* m_data;
};
