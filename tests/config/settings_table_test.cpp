// The settings table: the generated tables against their data file, the shape
// of the shipped table, the lookups and the table defaults.

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "runtime/status.h"
#include "tests/config/settings_test_support.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

using settingstest::InstalledTable;
using settingstest::Take;

namespace {
using vyntest::ReadFile;

// For each kind the generator script is run, and its output must equal the checked-in .inc file
// byte for byte.
TEST(SettingsTableGenerator, GeneratedFilesMatchDataFile) {
    const std::string root = vyntest::SourceDir();
    for (const char* kind : {"table", "indexes"}) {
        auto result =
            vyntest::RunProgram({vyntest::kPython, root + "/tools/gen_settings.py", kind});
        ASSERT_EQ(result.exitCode, 0) << kind;
        std::string inTree = ReadFile(root + "/config/settings_" + kind + ".inc");
        EXPECT_EQ(result.output, inTree) << "regenerate config/settings_" << kind << ".inc";
    }
}

TEST(SettingsTableShape, RecordsDescriptorsAndNamesAreConsistent) {
    std::set<uint32_t> numbers;
    std::set<std::wstring> ids;
    uint32_t descriptors = 0, placeholders = 0;
    // The descriptor table ends at the first entry whose index is at or beyond the setting count.
    for (uint32_t i = 0; kShippedPolicyDescriptors[i].index < kShippedSettingCount; ++i) {
        const PolicyDescriptor& d = kShippedPolicyDescriptors[i];
        ++descriptors;
        // Ordered by index; from 114 on the position is one less than the index.
        EXPECT_EQ(d.index, i < 113 ? i : i + 1);
        // Entries with a null id are placeholders. Only indexes 4 to 8 may hold them, and exactly
        // five exist.
        if (d.xmlId == nullptr) {
            ++placeholders;
            EXPECT_GE(d.index, 4u);
            EXPECT_LE(d.index, 8u);
            continue;
        }
        // Policy numbers must be unique, and ids must be unique even after lower-casing.
        EXPECT_TRUE(numbers.insert(d.number).second) << d.number;
        std::wstring lower(d.xmlId);
        for (auto& c : lower)
            c = towlower(c);
        EXPECT_TRUE(ids.insert(lower).second);
        EXPECT_LE(d.type, ePolicyPath);
        // The text id is 0x50000 plus the policy number; number 104 gives 0x50068.
        EXPECT_EQ(d.textId, 0x50000u + d.number);
    }
    EXPECT_EQ(descriptors, kShippedPolicyDescriptorCount);
    EXPECT_EQ(descriptors, 255u);
    EXPECT_EQ(placeholders, 5u);

    uint32_t fixedPlain = 0;
    // Each record's index equals its position, its group lies in 1..4 and no shipped record
    // carries the user-file flag.
    for (uint32_t i = 0; i < kShippedSettingCount; ++i) {
        const SettingRecord& r = kShippedSettingRecords[i];
        EXPECT_EQ(r.index, i);
        EXPECT_GE(r.group, 1u);
        EXPECT_LE(r.group, 4u);
        EXPECT_EQ(r.flags & eSettingUserFile, 0u);
        // An alias must point to a non-alias record, so a lookup follows at most one link.
        if (r.flags & eSettingAlias) {
            EXPECT_EQ(kShippedSettingRecords[r.link].flags & eSettingAlias, 0u) << i;
        }
        // Every dependent setting is tied to the hide-policies restriction.
        if (r.flags & eSettingDependent) {
            EXPECT_EQ(r.link, kSettingRestrictHidePolicies);
        }
        // Only fixed settings that are neither aliases nor dependents are counted, 226 in all.
        if ((r.flags & eSettingFixed) && !(r.flags & (eSettingAlias | eSettingDependent)))
            ++fixedPlain;
    }
    EXPECT_EQ(fixedPlain, 226u);

    uint32_t names = 0;
    // Reserved names end at a null name, and each entry's index equals its position.
    while (kShippedReservedNames[names].name != nullptr) {
        EXPECT_EQ(kShippedReservedNames[names].index, names);
        ++names;
    }
    // 56 and 57: the password-failure lockout; 58 to 60: the sign-in error
    // rule, the domain aliases and the credential key of the directory.
    EXPECT_EQ(names, 61u);
    EXPECT_STREQ(kShippedReservedNames[kReservedCFSTGOldOpenStorage].name, L"CFSTGOldOpenStorage");
}

// The settings that policy files may change: exactly these are not fixed.
TEST(SettingsTableShape, OnlyFiveSettingsAreReadFromFiles) {
    // Collects every index whose record lacks the fixed flag. Exactly 12, 13, 20, 39, 62 and 208
    // are expected, and AdditionalCert must also carry the disabled flag.
    std::vector<uint32_t> notFixed;
    for (uint32_t i = 0; i < kShippedSettingCount; ++i)
        if (!(kShippedSettingRecords[i].flags & eSettingFixed))
            notFixed.push_back(i);
    EXPECT_EQ(notFixed, (std::vector<uint32_t>{12, 13, 20, 39, 62, 208}));
    EXPECT_EQ(kShippedSettingRecords[kSettingAdditionalCert].flags & eSettingDisabled,
              eSettingDisabled);
}

class SettingsTable : public ::testing::Test {
protected:
    InstalledTable table_;
};

TEST_F(SettingsTable, FindByXmlIdAndNumber) {
    struct Case {
        const WCHAR* id;
        HRESULT status;
        uint32_t index;
    };
    // Id lookup ignores case. A miss returns E_NOTFOUND and a null id E_INVALIDARG, and both leave
    // the output at 999.
    const Case cases[] = {
        {L"tokens", S_OK, 62},
        {L"TOKENS", S_OK, 62},
        {L"RandomGenerator", S_OK, kSettingRandomGenerator},
        {L"KPWDEnable", S_OK, 255},
        {L"NoSuchPolicy", E_NOTFOUND, 999},
        {L"", E_NOTFOUND, 999},
        {nullptr, E_INVALIDARG, 999},
    };
    for (const Case& c : cases) {
        uint32_t index = 999;
        EXPECT_EQ(FindSettingByXmlId(c.id, &index), c.status) << (c.id ? c.id : L"null");
        EXPECT_EQ(index, c.index);
    }
    // A null output pointer is accepted on success.
    EXPECT_EQ(FindSettingByXmlId(L"Tokens", nullptr), S_OK);

    // Each policy number maps to one index; 5120, for example, maps to 20.
    const std::pair<uint32_t, uint32_t> numbers[] = {{5120, 20}, {900, 112}, {1, 0}, {750, 255}};
    for (auto [number, expected] : numbers) {
        uint32_t index = 999;
        EXPECT_EQ(FindSettingByNumber(number, &index), S_OK) << number;
        EXPECT_EQ(index, expected);
    }
    // Numbers with no setting leave the output untouched.
    for (uint32_t missing : {0u, 3u, 5121u}) {
        uint32_t index = 999;
        EXPECT_EQ(FindSettingByNumber(missing, &index), E_NOTFOUND) << missing;
        EXPECT_EQ(index, 999u);
    }
}

TEST_F(SettingsTable, FixedAndAlias) {
    EXPECT_TRUE(IsSettingFixed(9)); // through its alias target 10
    EXPECT_TRUE(IsSettingAlias(9));
    EXPECT_FALSE(IsSettingAlias(10));
    EXPECT_FALSE(IsSettingFixed(12));
    table_.Unfix(10);
    EXPECT_FALSE(IsSettingFixed(9)); // the alias's own fixed bit does not count
    // An index at or past the setting count is reported as not fixed.
    EXPECT_FALSE(IsSettingFixed(kShippedSettingCount));
}

TEST_F(SettingsTable, NumberDefaultsFollowAliases) {
    EXPECT_EQ(GetSettingDefaultDword(kSettingZonePwdMinimalQuality), 80u);
    EXPECT_EQ(GetSettingDefaultDword(kSettingEnableCTSMode), 1u);
    EXPECT_EQ(GetSettingDefaultDword(kSettingPBxIterationCount), 100000u);
    EXPECT_TRUE(GetSettingDefaultBool(kSettingDisablePrivatePolicies));
    EXPECT_FALSE(GetSettingDefaultBool(kSettingRefreshPolicies));
}

TEST_F(SettingsTable, StringDefaults) {
    const std::wstring home = settingstest::Wide(table_.dir().path());
    struct Case {
        uint32_t index;
        uint32_t expand;
        std::wstring expected;
    };
    // Expansion flag 0 keeps "$HOME$", while 1 replaces it with the table directory in every entry
    // of a ';'-separated path list.
    const Case cases[] = {
        {kSettingPersonalBackupLocation, 0, L"$HOME$/.tolva/vyn_free/backup"},
        {kSettingPersonalBackupLocation, 1, home + L"/.tolva/vyn_free/backup"},
        {kSettingAccessFilesCacheLocation, 1, L"/var/tmp/tolva/cache;" + home + L"/.tolva/cache"},
        // Only path settings expand.
        {kSettingRestrictShowMandatory, 1, L"*"},
        {kSettingZonePwdHelpTextShort, 0, L"<null>"}, // alias of a NULL default
        {kSettingWipingPattern, 0, L"0x00"},
        {kSettingPoliciesId, 0, L"<null>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Take(GetSettingDefaultString(c.index, c.expand, 0)), c.expected) << c.index;
}

TEST(SettingsSubfolder, ReplacementTexts) {
    {
        // With no product subfolder installed, the replacement text is "<unknown>", and it also
        // appears inside defaults.
        InstalledTable table(nullptr);
        EXPECT_STREQ(GetPolicySubfolder(), L"<unknown>");
        EXPECT_EQ(Take(GetSettingDefaultString(kSettingPersonalBackupLocation, 0, 0)),
                  L"$HOME$/.tolva/<unknown>/backup");
    }
    InstalledTable table(L"prod");
    WCHAR* out = nullptr;
    // Every occurrence of the marker is replaced, not just the first.
    EXPECT_EQ(PolicySubfolderExpand(L"#POL_SUBFOLDER#/a/#POL_SUBFOLDER#", &out), S_OK);
    EXPECT_EQ(Take(out), L"prod/a/prod");
    EXPECT_EQ(PolicySubfolderReplace(nullptr, &out), E_INVALIDARG);
    // In unit-test mode the expanding form names the test folder; the other
    // form keeps the product's.
    SettingsOverrideInit();
    out = nullptr;
    EXPECT_EQ(PolicySubfolderExpand(L"x/#POL_SUBFOLDER#", &out), S_OK);
    EXPECT_EQ(Take(out), L"x/UnitTestFolder");
    out = nullptr;
    EXPECT_EQ(PolicySubfolderReplace(L"x/#POL_SUBFOLDER#", &out), S_OK);
    EXPECT_EQ(Take(out), L"x/prod");
    // Unit-test mode ends here, before the table is destroyed.
    SettingsOverrideTerm();
}

TEST_F(SettingsTable, ListDefaults) {
    PolicyListItem* items = nullptr;
    // The count is preset to 99 so that the test proves the call overwrites it.
    uint32_t count = 99;
    ASSERT_EQ(GetSettingDefaultList(kSettingRestrictCertExtendedKeyUsageForSignPol, &items, &count),
              S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(items[0].name, L"1.3.6.1.4.1.311.10.3.1");
    EXPECT_STREQ(items[1].name, L"1.3.6.1.4.1.59999.1.1");
    for (uint32_t i = 0; i < count; ++i) {
        // Default list items carry empty values and origin 1.
        EXPECT_STREQ(items[i].value, L"");
        EXPECT_EQ(items[i].origin, 1u);
    }
    FreePolicyList(items, count);

    count = 99;
    // A null item pointer returns only the count.
    EXPECT_EQ(
        GetSettingDefaultList(kSettingRestrictCertExtendedKeyUsageForSignPol, nullptr, &count),
        S_OK);
    EXPECT_EQ(count, 2u);

    // The item pointer is preset to a non-null value to prove that an empty default list writes
    // nullptr and a count of 0.
    items = reinterpret_cast<PolicyListItem*>(1);
    EXPECT_EQ(GetSettingDefaultList(kSettingMandatoryMembers, &items, &count), S_OK);
    EXPECT_EQ(items, nullptr);
    EXPECT_EQ(count, 0u);
    // Freeing a null list of zero items is accepted.
    FreePolicyList(nullptr, 0);
}

TEST_F(SettingsTable, SettingInfo) {
    SettingInfo info;
    ASSERT_EQ(GetSettingInfo(kSettingDisableTokenAccess, &info), S_OK);
    EXPECT_EQ(info.index, 12u);
    EXPECT_EQ(info.number, 104u);
    EXPECT_EQ(info.type, ePolicyBool);
    EXPECT_EQ(info.enabled, 1u);
    EXPECT_EQ(info.tagged, 1u);
    EXPECT_EQ(info.fixed, 0u);
    EXPECT_EQ(info.userFile, 0u);
    EXPECT_EQ(info.group, 1u);
    // The disabled flag shows up as enabled 0.
    ASSERT_EQ(GetSettingInfo(kSettingAdditionalCert, &info), S_OK);
    EXPECT_EQ(info.enabled, 0u);
    // Index 113 has no descriptor, so its number, type and text id read as zero, and it is
    // reported as fixed.
    ASSERT_EQ(GetSettingInfo(113, &info), S_OK);
    EXPECT_EQ(info.number, 0u);
    EXPECT_EQ(info.type, 0u);
    EXPECT_EQ(info.textId, 0u);
    EXPECT_EQ(info.fixed, 1u);
}

TEST_F(SettingsTable, AllSettingInfoInIndexOrSortedOrder) {
    // The caller sizes the buffer with GetSettingCount, and a null buffer is rejected.
    EXPECT_EQ(GetAllSettingInfo(nullptr, FALSE), E_INVALIDARG);
    std::vector<SettingInfo> infos(GetSettingCount());
    ASSERT_EQ(GetAllSettingInfo(infos.data(), FALSE), S_OK);
    for (uint32_t i = 0; i < infos.size(); ++i)
        EXPECT_EQ(infos[i].index, i);

    // TRUE sorts by group, then by policy number within a group.
    ASSERT_EQ(GetAllSettingInfo(infos.data(), TRUE), S_OK);
    EXPECT_EQ(infos.front().group, 1u);
    EXPECT_EQ(infos.back().group, 4u);
    for (size_t i = 1; i < infos.size(); ++i) {
        const SettingInfo &a = infos[i - 1], &b = infos[i];
        EXPECT_TRUE(a.group < b.group || (a.group == b.group && a.number <= b.number)) << i;
    }
    // Group 4 is the three "open zone" settings, by policy number.
    EXPECT_EQ(infos[infos.size() - 3].index, kSettingOpenZoneCanceledByUserTTL);
    EXPECT_EQ(infos.back().index, kSettingQueueMultipleOpen);
}

TEST(SettingsCompare, OrdersWithoutOverflow) {
    // b is above 0x7FFFFFFF, so its difference from a does not fit in a signed 32-bit int. The
    // comparison must still say a < b.
    uint32_t a = 0, b = 0x90000000u;
    EXPECT_LT(CompareUInt32(&a, &b), 0);
    EXPECT_GT(CompareUInt32(&b, &a), 0);
    EXPECT_EQ(CompareUInt32(&a, &a), 0);
}

TEST_F(SettingsTable, ReservedNamesAreBounded) {
    // Names up to 57 resolve, while 58 yields nullptr even though the shipped name table holds 61
    // entries.
    EXPECT_STREQ(GetReservedName(0), L"Technicals");
    EXPECT_STREQ(GetReservedName(55), L"DisableP121FolderCreation");
    EXPECT_STREQ(GetReservedName(57), L"PasswordLockoutPolicy");
    EXPECT_EQ(GetReservedName(58), nullptr);
}

} // namespace
