// Unit-test mode: the in-memory override store behind the getters, the test
// helper built on it, and the policy browser's combinations.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "runtime/status.h"
#include "runtime/textformats.h"
#include "tests/config/settings_test_support.h"
#include "tests/support/settings_override.h"

using settingstest::InstalledTable;
using settingstest::Take;

namespace {

// Collects a list setting's items as "name=value" texts, writing "(null)" for a missing value.
// Items {n1,v1} and {n2,null} give {"n1=v1","n2=(null)"}. The list is freed before returning, so
// callers compare plain vectors.
std::vector<std::wstring> ListTexts(uint32_t index) {
    PolicyListItem* items = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(GetPolicyList(index, &items, &count), S_OK);
    std::vector<std::wstring> texts;
    for (uint32_t i = 0; i < count; ++i) {
        texts.push_back(std::wstring(items[i].name) + L"=" +
                        (items[i].value ? items[i].value : L"(null)"));
        // Every item these tests read must report origin 1, whether it comes from the override
        // store or from a table default list.
        EXPECT_EQ(items[i].origin, 1u);
    }
    // The list is released with the same count the getter reported.
    FreePolicyList(items, count);
    return texts;
}

// ---- The store through the shipped table (the test helper) ----

TEST(SettingsOverride, EmptyStoreGivesTableDefaults) {
    // The helper holds unit-test mode on for its lifetime, and its status must be S_OK before
    // anything else is trusted.
    vyntest::ScopedSettingsOverride settings;
    ASSERT_EQ(settings.status(), S_OK);
    EXPECT_EQ(SettingsOverrideIsOn(), 1u);
    // With an empty store each getter falls back to the table default: DisableTokenAccess false,
    // DisableCspAccess true, key size 2048.
    EXPECT_FALSE(GetPolicyBool(kSettingDisableTokenAccess));
    EXPECT_TRUE(GetPolicyBool(kSettingDisableCspAccess));
    EXPECT_EQ(GetPolicyDword(kSettingKafRSAKeySize), 2048u);
    EXPECT_TRUE(ListTexts(kSettingTokens).empty());
    EXPECT_EQ(ListTexts(kSettingRestrictCertExtendedKeyUsageForSignPol).size(), 2u);
    // A table default alone does not make a setting defined; only a store record does.
    EXPECT_FALSE(IsPolicyDefined(kSettingDisableTokenAccess));
    // The store replaces "#POL_SUBFOLDER#" with the product's text; the table
    // lookup in unit-test mode names the test folder.
    EXPECT_EQ(Take(GetPolicyString(kSettingPersonalBackupLocation, 0, 0)),
              L"$HOME$/.tolva/vyn_free/backup");
    // GetSettingDefaultString reads the table directly, while GetPolicyString goes through the
    // store, so the two differ only in the folder text.
    EXPECT_EQ(Take(GetSettingDefaultString(kSettingPersonalBackupLocation, 0, 0)),
              L"$HOME$/.tolva/UnitTestFolder/backup");
}

TEST(SettingsOverride, KindsAndFixedSettings) {
    vyntest::ScopedSettingsOverride settings;
    // SetBool writes a boolean record for the setting, and the getter and IsPolicyDefined both see
    // it at once.
    EXPECT_EQ(settings.SetBool(kSettingDisableTokenAccess, TRUE), S_OK);
    EXPECT_TRUE(GetPolicyBool(kSettingDisableTokenAccess));
    EXPECT_TRUE(IsPolicyDefined(kSettingDisableTokenAccess));
    // A boolean record does not answer the number getter.
    EXPECT_EQ(GetPolicyDword(kSettingDisableTokenAccess), 0u);
    // A second override of the same setting replaces the first.
    EXPECT_EQ(settings.SetBool(kSettingDisableTokenAccess, FALSE), S_OK);
    EXPECT_FALSE(GetPolicyBool(kSettingDisableTokenAccess));
    // The value's low 32 bits count.
    EXPECT_EQ(OverrideAddBool(kSettingDisableTokenAccess, 0x100000000ull), S_OK);
    // 0x100000000 has all of its low 32 bits clear, so the stored flag reads as false.
    EXPECT_FALSE(GetPolicyBool(kSettingDisableTokenAccess));

    // Fixed settings keep their defaults.
    EXPECT_EQ(settings.SetBool(kSettingRefreshPolicies, TRUE), S_OK);
    // SetBool on a fixed setting still returns S_OK, but the getter keeps the default and the
    // setting stays undefined.
    EXPECT_FALSE(GetPolicyBool(kSettingRefreshPolicies));
    EXPECT_FALSE(IsPolicyDefined(kSettingRefreshPolicies));
    EXPECT_EQ(settings.SetDword(kSettingKafRSAKeySize, 4096), S_OK);
    // The stored 4096 is ignored, and the shipped default 2048 comes back.
    EXPECT_EQ(GetPolicyDword(kSettingKafRSAKeySize), 2048u);

    // Remove drops the record, so the setting falls back to undefined.
    settings.Remove(kSettingDisableTokenAccess);
    EXPECT_FALSE(IsPolicyDefined(kSettingDisableTokenAccess));
}

TEST(SettingsOverride, ListItemsAppend) {
    vyntest::ScopedSettingsOverride settings;
    // AddListItem appends to the setting's list record in call order rather than replacing it.
    EXPECT_EQ(settings.AddListItem(kSettingTokens, L"n1", L"v1"), S_OK);
    EXPECT_EQ(ListTexts(kSettingTokens), (std::vector<std::wstring>{L"n1=v1"}));
    // A null value is accepted, and ListTexts renders it as "(null)".
    EXPECT_EQ(settings.AddListItem(kSettingTokens, L"n2", nullptr), S_OK);
    EXPECT_EQ(ListTexts(kSettingTokens), (std::vector<std::wstring>{L"n1=v1", L"n2=(null)"}));
    WCHAR* value = nullptr;
    uint32_t origin = 0;
    // FindPolicyListItem finds the item by name, hands back its null value unchanged and reports
    // origin 1.
    EXPECT_EQ(FindPolicyListItem(kSettingTokens, L"n2", &value, &origin), S_OK);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(origin, 1u);
    // A setting whose record is not a list takes no items.
    EXPECT_EQ(settings.SetBool(kSettingDisableTokenAccess, TRUE), S_OK);
    // The record for this setting is boolean, so the add fails with E_INVALIDARG.
    EXPECT_EQ(settings.AddListItem(kSettingDisableTokenAccess, L"x", L"y"), E_INVALIDARG);
    // The failed add leaves the boolean record as it was.
    EXPECT_TRUE(GetPolicyBool(kSettingDisableTokenAccess));
}

TEST(SettingsOverride, ReservedValues) {
    vyntest::ScopedSettingsOverride settings;
    // With no reserved override the flag reads false.
    EXPECT_FALSE(GetReservedBool(kReservedCFSTGOldOpenStorage));
    // SetReserved stores a value text under a reserved index, for example "1" for a flag or
    // "Depth=7" for the Technicals entry.
    EXPECT_EQ(settings.SetReserved(kReservedCFSTGOldOpenStorage, L"1"), S_OK);
    EXPECT_EQ(settings.SetReserved(kReservedTechnicals, L"Depth=7"), S_OK);
    // Reserved values can also be added straight to the reserved list by name, here written in
    // lower case.
    EXPECT_EQ(OverrideAddListItem(kSettingReserved, L"p11timeout", L"0x20"), S_OK);
    EXPECT_TRUE(GetReservedBool(kReservedCFSTGOldOpenStorage));
    // The text "0x20" is read as hexadecimal, giving 32.
    EXPECT_EQ(GetReservedDword(kReservedP11Timeout), 32u); // name case ignored
    // The key "Depth" from "Depth=7" is found when asked for as "depth", giving 7.
    EXPECT_EQ(GetTechnicalsNumber(L"depth", 1), 7);
    // kShippedReservedNameCount is one past the last reserved index, so the set is rejected and
    // nothing can be read back there.
    EXPECT_EQ(settings.SetReserved(kShippedReservedNameCount, L"x"), E_INVALIDARG);
    EXPECT_EQ(GetReservedValue(kShippedReservedNameCount), nullptr);
}

// Ending the helper's scope must leave unit-test mode, and a new scope must not see the earlier
// override.
TEST(SettingsOverride, TermLeavesUnitTestMode) {
    {
        vyntest::ScopedSettingsOverride settings;
        EXPECT_EQ(settings.SetBool(kSettingDisableTokenAccess, TRUE), S_OK);
    }
    EXPECT_EQ(SettingsOverrideIsOn(), 0u);
    vyntest::ScopedSettingsOverride again;
    EXPECT_FALSE(GetPolicyBool(kSettingDisableTokenAccess)); // the store starts empty
}

// ---- The store with settings made readable (a changed copy of the table) ----

class OverrideWithTable : public ::testing::Test {
protected:
    // The fixture drives the store directly rather than through the helper. table_ is built before
    // SetUp and destroyed after TearDown, so the store always runs over the installed copy.
    void SetUp() override { SettingsOverrideInit(); }
    void TearDown() override { SettingsOverrideTerm(); }
    // The installed copy lets a test clear a setting's fixed flag, so that its overrides take
    // effect.
    InstalledTable table_;
};

TEST_F(OverrideWithTable, StringsPathsAndAliases) {
    // These settings are fixed in the shipped table. Without Unfix their overrides would be
    // ignored, as KindsAndFixedSettings shows.
    table_.Unfix(kSettingWipingPattern);
    table_.Unfix(kSettingPersonalBackupLocation);
    table_.Unfix(kSettingVynPwdHelpTextShort);
    EXPECT_EQ(OverrideAddString(kSettingWipingPattern, L"0xFF #POL_SUBFOLDER#"), S_OK);
    // A plain string override comes back verbatim, marker included.
    EXPECT_EQ(Take(GetPolicyString(kSettingWipingPattern, 0, 0)), L"0xFF #POL_SUBFOLDER#");
    OverrideRemove(kSettingWipingPattern);
    // After removal the table default "0x00" returns.
    EXPECT_EQ(Take(GetPolicyString(kSettingWipingPattern, 0, 0)), L"0x00");

    // The installed table's directory serves as $HOME$ when paths are expanded.
    const std::wstring home = settingstest::Wide(table_.dir().path());
    EXPECT_EQ(OverrideAddPath(kSettingPersonalBackupLocation, L"$HOME$/b"), S_OK);
    // With expansion requested, the path override "$HOME$/b" becomes the table directory followed
    // by "/b".
    EXPECT_EQ(Take(GetPolicyString(kSettingPersonalBackupLocation, 1, 0)), home + L"/b");

    // An alias reads its target's override.
    EXPECT_EQ(OverrideAddString(kSettingVynPwdHelpTextShort, L"help"), S_OK);
    // The Zone setting is an alias of the Vyn setting, so the getter and IsPolicyDefined both
    // answer from the target's record.
    EXPECT_EQ(Take(GetPolicyString(kSettingZonePwdHelpTextShort, 0, 0)), L"help");
    EXPECT_TRUE(IsPolicyDefined(kSettingZonePwdHelpTextShort));
}

TEST_F(OverrideWithTable, RestrictionLists) {
    table_.Unfix(kSettingRestrictShowMandatory);
    // The shipped default "*" counts as set.
    EXPECT_TRUE(IsRestrictShowMandatorySet(nullptr)); // the default "*"
    struct Case {
        const WCHAR* value;
        BOOL expected;
    };
    // "*", "ALL" in any case and any single name count as set. Text made only of spaces, tabs,
    // commas and semicolons, or empty text, counts as unset. " ; x" is set because it holds x.
    const Case cases[] = {
        {L"*", 1},       {L"ALL", 1}, {L"all", 1},  {L"user1", 1},
        {L" ,; \t,", 0}, {L"", 0},    {L" ; x", 1}, {L"**", 1},
    };
    for (const Case& c : cases) {
        // Each new string override replaces the previous case's value.
        ASSERT_EQ(OverrideAddString(kSettingRestrictShowMandatory, c.value), S_OK);
        EXPECT_EQ(IsRestrictShowMandatorySet(nullptr), c.expected) << c.value;
    }
    // ListTextHasItem finds nothing in null text or in separator-only text, and finds "a" after
    // leading empty entries.
    EXPECT_FALSE(ListTextHasItem(nullptr, nullptr));
    EXPECT_FALSE(ListTextHasItem(nullptr, L"\t,"));
    EXPECT_TRUE(ListTextHasItem(nullptr, L",,a"));
}

TEST_F(OverrideWithTable, DependentBooleans) {
    EXPECT_FALSE(GetDependentPolicyBool(kSettingHideInPlaceDecrypt, 0)); // shipped: 0
    table_.Unfix(kSettingHideInPlaceDecrypt);
    table_.Unfix(kSettingRestrictHidePolicies);
    // The dependent flag is set to 1, so only its restriction decides the result below.
    ASSERT_EQ(OverrideAddBool(kSettingHideInPlaceDecrypt, 1), S_OK);
    struct Case {
        const WCHAR* restriction; // nullptr: no override (the NULL default)
        BOOL expected;
    };
    // With no restriction, or one holding no item, the flag's own value 1 comes through. Any item,
    // such as "group1" or "x", turns it to 0.
    const Case cases[] = {
        {nullptr, 1}, {L"", 1}, {L" , ", 1}, {L"group1", 0}, {L" ;x", 0},
    };
    for (const Case& c : cases) {
        // The record is removed on each pass, so the null case truly has no override rather than
        // the previous case's text.
        OverrideRemove(kSettingRestrictHidePolicies);
        if (c.restriction != nullptr) {
            ASSERT_EQ(OverrideAddString(kSettingRestrictHidePolicies, c.restriction), S_OK);
        }
        EXPECT_EQ(GetDependentPolicyBool(kSettingHideInPlaceDecrypt, 0), c.expected)
            << (c.restriction ? c.restriction : L"null");
    }
    ASSERT_EQ(OverrideAddBool(kSettingHideInPlaceDecrypt, 0), S_OK);
    // A flag of 0 reads false whatever the restriction holds.
    EXPECT_FALSE(GetDependentPolicyBool(kSettingHideInPlaceDecrypt, 0));
    // Without the dependent flag: the plain value; other types: the list test.
    EXPECT_TRUE(GetDependentPolicyBool(kSettingDisableCspAccess, 0));
    // A string setting whose default is NULL also reads true here.
    EXPECT_TRUE(GetDependentPolicyBool(kSettingPoliciesId, 0)); // NULL string
    EXPECT_TRUE(GetDependentPolicyBool(kSettingKafRSAKeySize, 0));
}

TEST_F(OverrideWithTable, MinimalAdminCountAndMandatoryMembers) {
    // With no override, both argument values give 1.
    EXPECT_EQ(GetMinimalAdminCount(0), 1u);
    EXPECT_EQ(GetMinimalAdminCount(1), 1u);
    table_.Unfix(kSettingMinimalAdminCount);
    // An override of 0 still yields 1, so the result never drops below 1.
    ASSERT_EQ(OverrideAddDword(kSettingMinimalAdminCount, 0), S_OK);
    EXPECT_EQ(GetMinimalAdminCount(1), 1u);
    ASSERT_EQ(OverrideAddDword(kSettingMinimalAdminCount, 3), S_OK);
    EXPECT_EQ(GetMinimalAdminCount(1), 3u);
    // With argument 0 the result stays 1 even while the setting holds 3.
    EXPECT_EQ(GetMinimalAdminCount(0), 1u);

    // The plain mandatory-members setting is chosen until the ForVyn setting has an item, at which
    // point the index switches to it.
    EXPECT_EQ(MandatoryMembersSettingIndex(), kSettingMandatoryMembers);
    table_.Unfix(kSettingMandatoryMembersForVyn);
    ASSERT_EQ(OverrideAddListItem(kSettingMandatoryMembersForVyn, L"a", L"b"), S_OK);
    EXPECT_EQ(MandatoryMembersSettingIndex(), kSettingMandatoryMembersForVyn);
}

TEST_F(OverrideWithTable, SplitStringValues) {
    table_.Unfix(kSettingVynOptions);
    table_.Unfix(kSettingAccessFilesCacheLocation);
    const std::wstring home = settingstest::Wide(table_.dir().path());

    // Of "3;0;a; 7 ;" only 3 and 7 come back. The "0" and "a" entries are left out, " 7 " is
    // trimmed, and the trailing empty entry adds nothing.
    ASSERT_EQ(OverrideAddString(kSettingVynOptions, L"3;0;a; 7 ;"), S_OK);
    uint32_t* numbers = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(GetPolicyDwordList(kSettingVynOptions, &numbers, &count), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(numbers[0], 3u);
    EXPECT_EQ(numbers[1], 7u);
    // The caller owns the number array and releases it with free.
    free(numbers);
    count = 0;
    // A null array pointer asks only for the count.
    ASSERT_EQ(GetPolicyDwordList(kSettingVynOptions, nullptr, &count), S_OK);
    EXPECT_EQ(count, 2u);

    // Path entries are trimmed and empty entries skipped, so "  $HOME$/a \t;  ; b" yields two
    // entries, with $HOME$ expanded in the first.
    ASSERT_EQ(OverrideAddPath(kSettingAccessFilesCacheLocation, L"  $HOME$/a \t;  ; b"), S_OK);
    WCHAR** texts = nullptr;
    ASSERT_EQ(GetPolicyStringList(kSettingAccessFilesCacheLocation, &texts, &count, 0), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(Take(texts[0]), home + L"/a");
    EXPECT_EQ(Take(texts[1]), L"b");
    free(texts);

    CountedString* counted = nullptr;
    // The counted-string form splits the same way. Each element is freed with CountedStringFree,
    // then the array with free.
    ASSERT_EQ(GetPolicyBStrList(kSettingAccessFilesCacheLocation, &counted, &count, 0), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::wstring(counted[1]), L"b");
    for (uint32_t i = 0; i < count; ++i)
        CountedStringFree(counted[i]);
    free(counted);

    ASSERT_EQ(OverrideAddString(kSettingVynOptions, L" ; ;"), S_OK);
    // The array pointer is preset to a non-null value to prove that the call writes nullptr when
    // every entry is empty.
    texts = reinterpret_cast<WCHAR**>(1);
    ASSERT_EQ(GetPolicyStringList(kSettingVynOptions, &texts, &count, 0), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(texts, nullptr);
}

TEST_F(OverrideWithTable, PropertyLists) {
    table_.Unfix(kSettingVynOptions);
    // Braces keep "x;y" as one value, keys match regardless of case, "yes" reads as true and the
    // backslash stays literal.
    ASSERT_EQ(OverrideAddString(kSettingVynOptions, L"a={x;y};B=yes;c=\\d"), S_OK);
    PropList* braced = GetPolicyBracedPropertyList(kSettingVynOptions, 0, nullptr);
    ASSERT_NE(braced, nullptr);
    EXPECT_STREQ(PolicyPropertyListGet(braced, L"A"), L"x;y");
    EXPECT_TRUE(PolicyPropertyListGetBool(braced, L"b"));
    // A key that is absent reads as false.
    EXPECT_FALSE(PolicyPropertyListGetBool(braced, L"zz"));
    EXPECT_STREQ(PolicyPropertyListGet(braced, L"c"), L"\\d"); // backslash literal
    PropListItem** items = nullptr;
    uint32_t count = 0;
    // The list exposes its three items with a count.
    PolicyPropertyListItems(braced, &items, &count);
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(PolicyPropertyListHasItems(braced));
    FreePolicyPropertyList(braced);

    // No value: an empty list, not NULL.
    OverrideRemove(kSettingVynOptions);
    // Even with no value, the property-list getter returns an allocated empty list that must still
    // be freed.
    PropList* empty = GetPolicyPropertyList(kSettingVynOptions, 0, 0, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(PolicyPropertyListHasItems(empty));
    FreePolicyPropertyList(empty);
    // A null list answers nullptr, and freeing it is accepted.
    EXPECT_EQ(PolicyPropertyListGet(nullptr, L"a"), nullptr);
    FreePolicyPropertyList(nullptr);
}

// ---- The policy browser ----

struct Seen {
    // One text per callback call, in call order.
    std::vector<std::wstring> combinations;
    // The 1-based call at which Record returns E_DENIED; -1 never fails.
    int failAt = -1;
};

// Builds "keysize,flag,names" from the current getters. For example, key size 2 with the flag set
// and items X and Y gives "2,1,XY". It returns E_DENIED once the number of calls reaches failAt.
HRESULT Record(void* context) {
    Seen* seen = static_cast<Seen*>(context);
    std::wstring text = std::to_wstring(GetPolicyDword(kSettingKafRSAKeySize)) + L"," +
                        std::to_wstring(GetPolicyBool(kSettingDisableTokenAccess)) + L",";
    PolicyListItem* items = nullptr;
    uint32_t count = 0;
    GetPolicyList(kSettingTokens, &items, &count);
    for (uint32_t i = 0; i < count; ++i)
        text += items[i].name;
    FreePolicyList(items, count);
    seen->combinations.push_back(text);
    if (static_cast<int>(seen->combinations.size()) == seen->failAt)
        return E_DENIED;
    return S_OK;
}

// The first policy added varies slowest and the list fastest: 2 sizes × 2 flags × 3 list choices
// (X, Y, XY) give 12 runs.
TEST_F(OverrideWithTable, BrowserRunsEveryCombination) {
    table_.Unfix(kSettingKafRSAKeySize);
    UnitTest_BrowsePolicies browser;
    const uint32_t sizes[] = {1, 2};
    const uint32_t flags[] = {0, 1};
    const WCHAR* names[] = {L"X", L"Y"};
    const WCHAR* values[] = {L"x", nullptr};
    Seen seen, second;
    ASSERT_EQ(browser.AddDwordPolicy(kSettingKafRSAKeySize, sizes, 2), S_OK);
    ASSERT_EQ(browser.AddBoolPolicy(kSettingDisableTokenAccess, flags, 2), S_OK);
    ASSERT_EQ(browser.AddListPolicy(kSettingTokens, names, 2, values, 2), S_OK);
    ASSERT_EQ(browser.AddCallback(Record, &seen), S_OK);
    // Both callbacks run, in order, for every combination and record the same sequence.
    ASSERT_EQ(browser.AddCallback(Record, &second), S_OK);
    ASSERT_EQ(browser.Run(), S_OK);
    const std::vector<std::wstring> expected = {
        L"1,0,X", L"1,0,Y", L"1,0,XY", L"1,1,X", L"1,1,Y", L"1,1,XY",
        L"2,0,X", L"2,0,Y", L"2,0,XY", L"2,1,X", L"2,1,Y", L"2,1,XY",
    };
    EXPECT_EQ(seen.combinations, expected);
    EXPECT_EQ(second.combinations, expected);
    // The scalar overrides are gone after the run.
    EXPECT_FALSE(IsPolicyDefined(kSettingKafRSAKeySize));
    EXPECT_FALSE(IsPolicyDefined(kSettingDisableTokenAccess));
}

// Three items give contiguous windows only: each single item, then XY and YZ, then XYZ, so XZ
// never appears. The key size stays at its fixed default 2048.
TEST_F(OverrideWithTable, BrowserWindowsOfThreeItems) {
    UnitTest_BrowsePolicies browser;
    const WCHAR* names[] = {L"X", L"Y", L"Z"};
    const WCHAR* values[] = {L"1", L"2", L"3"};
    Seen seen;
    ASSERT_EQ(browser.AddListPolicy(kSettingTokens, names, 3, values, 3), S_OK);
    ASSERT_EQ(browser.AddCallback(Record, &seen), S_OK);
    ASSERT_EQ(browser.Run(), S_OK);
    EXPECT_EQ(seen.combinations,
              (std::vector<std::wstring>{L"2048,0,X", L"2048,0,Y", L"2048,0,Z", L"2048,0,XY",
                                         L"2048,0,YZ", L"2048,0,XYZ"}));
}

TEST_F(OverrideWithTable, BrowserEdgeCases) {
    Seen seen;
    {
        UnitTest_BrowsePolicies browser;
        ASSERT_EQ(browser.AddCallback(Record, &seen), S_OK);
        ASSERT_EQ(browser.Run(), S_OK);
        EXPECT_EQ(seen.combinations.size(), 1u); // no policies: once
    }
    {
        UnitTest_BrowsePolicies browser;
        const WCHAR* names[] = {L"a", L"b"};
        const WCHAR* values[] = {L"1", L"2", L"3"};
        // A count of 2 names against 3 values is rejected.
        EXPECT_EQ(browser.AddListPolicy(kSettingTokens, names, 2, values, 3), E_INVALIDARG);
        // A null callback is rejected.
        EXPECT_EQ(browser.AddCallback(nullptr, nullptr), E_INVALIDARG);
    }
    {
        seen.combinations.clear();
        UnitTest_BrowsePolicies browser;
        // An empty value list is accepted, but it yields no combination at all, so Run calls
        // nothing.
        ASSERT_EQ(browser.AddBoolPolicy(kSettingDisableTokenAccess, nullptr, 0), S_OK);
        ASSERT_EQ(browser.AddCallback(Record, &seen), S_OK);
        ASSERT_EQ(browser.Run(), S_OK);
        EXPECT_TRUE(seen.combinations.empty()); // an empty value list: no combination
    }
    {
        // A failing callback ends the run with its status, its overrides kept.
        seen.combinations.clear();
        // The first call (flag 0) succeeds and the second (flag 1) fails. Run stops there, and the
        // override of 1 is left in place.
        seen.failAt = 2;
        UnitTest_BrowsePolicies browser;
        const uint32_t flags[] = {0, 1};
        ASSERT_EQ(browser.AddBoolPolicy(kSettingDisableTokenAccess, flags, 2), S_OK);
        ASSERT_EQ(browser.AddCallback(Record, &seen), S_OK);
        EXPECT_EQ(browser.Run(), E_DENIED);
        EXPECT_EQ(seen.combinations.size(), 2u);
        EXPECT_TRUE(GetPolicyBool(kSettingDisableTokenAccess));
    }
}

// The browser copies the texts when they are added. The caller's strings are destroyed before Run,
// yet each combination reads the original text.
TEST_F(OverrideWithTable, BrowserKeepsItsOwnCopies) {
    table_.Unfix(kSettingWipingPattern);
    UnitTest_BrowsePolicies browser;
    std::vector<std::wstring> seen;
    {
        std::wstring a = L"first", b = L"second";
        const WCHAR* texts[] = {a.c_str(), b.c_str()};
        ASSERT_EQ(browser.AddStringPolicy(kSettingWipingPattern, texts, 2), S_OK);
    } // the caller's strings are gone before the run
    // A lambda without captures converts to the plain callback pointer, and the context carries
    // the result vector.
    ASSERT_EQ(browser.AddCallback(
                  [](void* context) {
                      static_cast<std::vector<std::wstring>*>(context)->push_back(
                          Take(GetPolicyString(kSettingWipingPattern, 0, 0)));
                      return S_OK;
                  },
                  &seen),
              S_OK);
    ASSERT_EQ(browser.Run(), S_OK);
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"first", L"second"}));
}

} // namespace
