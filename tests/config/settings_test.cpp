// Setting resolution against real policy files written into a private
// directory: aliases, fixed settings, machine and user files, re-reading a
// changed file, lists, reserved values, the derived getters and the setters.

#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "runtime/checks.h"
#include "runtime/status.h"
#include "runtime/sysconf.h"
#include "runtime/textformats.h"
#include "tests/config/settings_test_support.h"
#include "tests/support/checkcounter.h"

using settingstest::InstalledTable;
using settingstest::Take;

namespace {

// A policy file holding the given policy elements.
std::string PolicyFile(const std::string& policies) {
    // Wraps the given policy elements in a root element holding a policies element, after an XML
    // declaration. Every machine and user file these tests write has this layout.
    return "<?xml version=\"1.0\"?>\n<root><policies>" + policies + "</policies></root>\n";
}

// Builds one policy element with the id attribute, a number child fixed at 0, and the caller's
// value element (bool, int, sz or list items) appended as is. Nothing is escaped, so the value
// must already be well-formed XML.
std::string Policy(const std::string& id, const std::string& value) {
    return "<policy id=\"" + id + "\"><number>0</number>" + value + "</policy>";
}

// One list entry with name and val children. Concatenating several Item results inside one Policy
// gives a list setting whose entries keep their file order.
std::string Item(const std::string& name, const std::string& value) {
    return "<list><name>" + name + "</name><val>" + value + "</val></list>";
}

// Each test gets a fresh InstalledTable, so settings are initialised against a private directory
// with HOME pointing into it. They are terminated again when the fixture is destroyed.
class SettingsFiles : public ::testing::Test {
protected:
    // Writes a policy file with a modification time `ahead` seconds in the
    // future, so that an object that loaded the file before sees it changed.
    void WriteFile(const std::string& path, const std::string& content, int ahead) {
        // The directory writer takes a name relative to the directory, so the directory path and
        // its separator are cut off. For example, "/tmp/d/machine.xml" becomes "machine.xml". The
        // path must lie directly in table_.dir().
        std::string name = path.substr(table_.dir().path().size() + 1);
        table_.dir().write(name, content);
        // utimensat takes two times, access then modification. Both are set to the same moment,
        // now plus ahead seconds.
        struct timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec += ahead;
        times[1] = times[0];
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // The first write in a test may use the default of 0. Each later write to the same file passes
    // a larger ahead than the one before, so its time is later than any earlier reading.
    void WriteMachine(const std::string& policies, int ahead = 0) {
        WriteFile(table_.machinePath(), PolicyFile(policies), ahead);
    }
    void WriteUser(const std::string& policies, int ahead = 0) {
        WriteFile(table_.userPath(), PolicyFile(policies), ahead);
    }

    // Reads a list setting through GetPolicyList and flattens each item to "name=value" paired
    // with its origin. A null value shows as "(null)". In these tests origin 1 marks machine-file
    // items and 0 marks user-file items.
    static std::vector<std::pair<std::wstring, uint32_t>> List(uint32_t index) {
        PolicyListItem* items = nullptr;
        uint32_t count = 0;
        // EXPECT rather than ASSERT, because the helper returns a value. On failure the loop still
        // runs with whatever count holds, which is 0 if the call left it alone.
        EXPECT_EQ(GetPolicyList(index, &items, &count), S_OK);
        std::vector<std::pair<std::wstring, uint32_t>> result;
        for (uint32_t i = 0; i < count; ++i)
            result.emplace_back(std::wstring(items[i].name) + L"=" +
                                    (items[i].value ? items[i].value : L"(null)"),
                                items[i].origin);
        FreePolicyList(items, count);
        return result;
    }

    InstalledTable table_;
};

// With no policy file at all, every getter answers from the record table. Alias entries answer
// with the value of the setting named in the trailing comments.
TEST_F(SettingsFiles, NoFilesGiveTableDefaults) {
    EXPECT_FALSE(GetPolicyBool(kSettingDisableTokenAccess));
    EXPECT_TRUE(GetPolicyBool(kSettingDisableCspAccess));
    EXPECT_FALSE(GetPolicyBool(kSettingDisablePasswordAccess)); // alias of 10
    EXPECT_EQ(GetPolicyDword(kSettingEnableCTSMode), 1u);       // alias of 72
    EXPECT_EQ(GetPolicyDword(kSettingKafRSAKeySize), 2048u);
    EXPECT_TRUE(List(kSettingTokens).empty());
    // A setting whose value came from the table default still counts as not defined.
    EXPECT_FALSE(IsPolicyDefined(kSettingDisableTokenAccess));
    EXPECT_EQ(GetReservedValue(kReservedTechnicals), nullptr);
}

// Each rewrite is dated 10 seconds later than the last (0, 10, 20, 30), so every getter call
// follows the newest content.
TEST_F(SettingsFiles, MachineFileIsReadAndReReadWhenChanged) {
    WriteMachine(Policy("DisableTokenAccess", "<bool>True</bool>"));
    EXPECT_TRUE(GetPolicyBool(kSettingDisableTokenAccess));
    EXPECT_TRUE(IsPolicyDefined(kSettingDisableTokenAccess));
    WriteMachine(Policy("DisableTokenAccess", "<bool>False</bool>"), 10);
    EXPECT_FALSE(GetPolicyBool(kSettingDisableTokenAccess));
    // Upper-case TRUE reads as true, the same as True.
    WriteMachine(Policy("DisableTokenAccess", "<bool>TRUE</bool>"), 20);
    EXPECT_TRUE(GetPolicyBool(kSettingDisableTokenAccess));
    // A file that no longer parses cannot be acquired: the table default.
    WriteFile(table_.machinePath(), "<root><policies>", 30);
    EXPECT_FALSE(GetPolicyBool(kSettingDisableTokenAccess));
}

// The machine file holds values for three fixed settings. Each getter returns the table default
// instead, and the fixed setting is not reported as defined.
TEST_F(SettingsFiles, FixedSettingsIgnoreTheFile) {
    WriteMachine(Policy("RefreshPolicies", "<bool>True</bool>") +
                 Policy("DisablePasswordAccessForVyn", "<bool>True</bool>") +
                 Policy("KafRSAKeySize", "<int>4096</int>"));
    EXPECT_FALSE(GetPolicyBool(kSettingRefreshPolicies));
    // The alias answers false because the setting it follows is fixed.
    EXPECT_FALSE(GetPolicyBool(kSettingDisablePasswordAccess));
    EXPECT_EQ(GetPolicyDword(kSettingKafRSAKeySize), 2048u);
    EXPECT_FALSE(IsPolicyDefined(kSettingRefreshPolicies));

    // The same file once the settings are not fixed; the alias follows.
    table_.Unfix(kSettingDisablePasswordAccessForVyn);
    // Unfix edits the live record copy, so the next getter reads the unchanged file without a
    // rewrite. Unfixing the target is enough for its alias to follow the file too.
    table_.Unfix(kSettingKafRSAKeySize);
    EXPECT_TRUE(GetPolicyBool(kSettingDisablePasswordAccess));
    EXPECT_TRUE(IsPolicyDefined(kSettingDisablePasswordAccess));
    EXPECT_EQ(GetPolicyDword(kSettingKafRSAKeySize), 4096u);
}

// The cases show how int text is read. -1 wraps to the unsigned 32-bit maximum, text with no
// digits gives 0, and leading digits are kept ("12abc" gives 12). A policy without an int child
// falls back to the table default 2048.
TEST_F(SettingsFiles, NumbersFromFile) {
    table_.Unfix(kSettingKafRSAKeySize);
    struct Case {
        const char* text;
        uint32_t expected;
    };
    const Case cases[] = {
        {"<int>-1</int>", 0xFFFFFFFFu},
        {"<int>abc</int>", 0},
        {"<int>12abc</int>", 12},
        {"<sz>3</sz>", 2048}, // no int child: the default
    };
    int ahead = 0;
    for (const Case& c : cases) {
        // ahead grows 10, 20, 30, 40, so each case's file is dated after the previous reading.
        WriteMachine(Policy("KafRSAKeySize", c.text), ahead += 10);
        EXPECT_EQ(GetPolicyDword(kSettingKafRSAKeySize), c.expected) << c.text;
    }
}

// The user file holds values but is ignored until the record carries eSettingUserFile. SetFlags
// clears nothing (mask 0) and adds only that flag.
TEST_F(SettingsFiles, UserFileOnlyWhereAllowedAndAfterTheMachineFile) {
    WriteUser(Policy("DisableTokenAccess", "<bool>True</bool>") +
              Policy("Tokens", Item("u1", "v1")));
    EXPECT_FALSE(GetPolicyBool(kSettingDisableTokenAccess));
    table_.SetFlags(kSettingDisableTokenAccess, 0, eSettingUserFile);
    table_.SetFlags(kSettingTokens, 0, eSettingUserFile);
    EXPECT_TRUE(GetPolicyBool(kSettingDisableTokenAccess));
    EXPECT_EQ(List(kSettingTokens),
              (std::vector<std::pair<std::wstring, uint32_t>>{{L"u1=v1", 0}}));

    // Created after the first (empty) reading, so dated later.
    WriteMachine(Policy("DisableTokenAccess", "<bool>False</bool>") +
                     Policy("Tokens", Item("m1", "a") + Item("m2", "b")),
                 10);
    // The machine value false wins over the user's true for the same setting.
    EXPECT_FALSE(GetPolicyBool(kSettingDisableTokenAccess));
    // Machine items first (last in the file first), then the user's.
    EXPECT_EQ(List(kSettingTokens), (std::vector<std::pair<std::wstring, uint32_t>>{
                                        {L"m2=b", 1}, {L"m1=a", 1}, {L"u1=v1", 0}}));
}

// HOME points at the test directory, so expanded paths start with its path in wide form.
TEST_F(SettingsFiles, StringsAndPaths) {
    const std::wstring home = settingstest::Wide(table_.dir().path());
    // Fixed: the default, sub-folder replaced, expanded on request.
    EXPECT_EQ(Take(GetPolicyString(kSettingPersonalBackupLocation, 0, 0)),
              L"$HOME$/.tolva/vyn_free/backup");
    // With 1, $HOME$ is replaced by the HOME value.
    EXPECT_EQ(Take(GetPolicyString(kSettingPersonalBackupLocation, 1, 0)),
              home + L"/.tolva/vyn_free/backup");
    // From the file: expanded, but never sub-folder replaced.
    table_.Unfix(kSettingPersonalBackupLocation);
    table_.Unfix(kSettingWipingPattern);
    WriteMachine(Policy("PersonalBackupLocation", "<sz>$HOME$/#POL_SUBFOLDER#</sz>") +
                 Policy("WipingPattern", "<sz>$HOME$</sz>"));
    EXPECT_EQ(Take(GetPolicyString(kSettingPersonalBackupLocation, 0, 0)),
              L"$HOME$/#POL_SUBFOLDER#");
    EXPECT_EQ(Take(GetPolicyString(kSettingPersonalBackupLocation, 1, 0)),
              home + L"/#POL_SUBFOLDER#");
    // WipingPattern keeps $HOME$ even when expansion is asked for.
    EXPECT_EQ(Take(GetPolicyString(kSettingWipingPattern, 1, 0)), L"$HOME$"); // not a path
    // NULL default and no policy.
    EXPECT_EQ(GetPolicyString(kSettingPoliciesId, 1, 0), nullptr);
}

TEST_F(SettingsFiles, ListsAndFindPolicyListItem) {
    // A duplicate name A is kept as two entries. The list comes back in reverse file order: A=1,
    // B=2, A=3 in the file reads as A=3, B=2, A=1.
    WriteMachine(Policy("Tokens", Item("A", "1") + Item("B", "2") + Item("A", "3")));
    EXPECT_EQ(List(kSettingTokens), (std::vector<std::pair<std::wstring, uint32_t>>{
                                        {L"A=3", 1}, {L"B=2", 1}, {L"A=1", 1}}));
    WCHAR* value = nullptr;
    uint32_t origin = 7;
    // FindPolicyListItem returns the first match in that order, so the later file entry A=3 wins,
    // with origin 1 from the machine file.
    EXPECT_EQ(FindPolicyListItem(kSettingTokens, L"A", &value, &origin), S_OK);
    EXPECT_EQ(Take(value), L"3");
    EXPECT_EQ(origin, 1u);
    // A non-null sentinel and origin 7 show that a failed lookup resets both outputs. Lookup by
    // "a" fails, so here names match only with the same case.
    value = reinterpret_cast<WCHAR*>(1);
    EXPECT_EQ(FindPolicyListItem(kSettingTokens, L"a", &value, &origin), E_NOTFOUND);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(origin, 0u);

    // A fixed list gives its default whatever the file says.
    WriteMachine(Policy("RestrictCertExtendedKeyUsageForSignPol", Item("x", "y")), 10);
    // The file offers one item x=y, but the fixed list still yields its two default items.
    EXPECT_EQ(List(kSettingRestrictCertExtendedKeyUsageForSignPol).size(), 2u);
}

TEST_F(SettingsFiles, ReservedValues) {
    // The names and values in the Reserved list exercise name case, number bases, an empty value
    // and the semicolon-separated Technicals string.
    WriteMachine(Policy("Reserved", Item("cfstgoldopenstorage", "Yes") +
                                        Item("P11Timeout", "0x10") + Item("MaxLDAPResults", "010") +
                                        Item("PgiFileReadEx", "") +
                                        Item("Technicals", "X=12;Y=;Z=abc")));
    EXPECT_TRUE(GetReservedBool(kReservedCFSTGOldOpenStorage)); // name case ignored
    EXPECT_TRUE(IsReservedValueSet(kReservedCFSTGOldOpenStorage));
    // An item present with an empty value counts as not set.
    EXPECT_FALSE(IsReservedValueSet(kReservedPgiFileReadEx)); // empty
    EXPECT_FALSE(IsReservedValueSet(kReservedDisableCNG));    // absent
    // Numbers are read by prefix: "0x10" as hex gives 16, and "010" as octal gives 8. An absent
    // item gives 0.
    EXPECT_EQ(GetReservedDword(kReservedP11Timeout), 16u);
    EXPECT_EQ(GetReservedDword(kReservedMaxLDAPResults), 8u); // octal
    EXPECT_EQ(GetReservedDword(kReservedDisableCNG), 0u);
    // Technicals keys match ignoring case ("x" finds X=12). An empty value (Y) or a missing key
    // (W) gives the caller's default 5. Non-numeric text (Z=abc) gives 0.
    EXPECT_EQ(GetTechnicalsNumber(L"x", 5), 12);
    EXPECT_EQ(GetTechnicalsNumber(L"Y", 5), 5);
    EXPECT_EQ(GetTechnicalsNumber(L"Z", 5), 0);
    EXPECT_EQ(GetTechnicalsNumber(L"W", 5), 5);
    // Beyond the name table: nothing, never a read past its end.
    EXPECT_EQ(GetReservedValue(kShippedReservedNameCount), nullptr);
    EXPECT_EQ(GetReservedValue(0xFFFFFFFFu), nullptr);
}

TEST_F(SettingsFiles, SetterRefusals) {
    struct Case {
        const char* what;
        HRESULT status;
        HRESULT (*call)();
    };
    // Captureless lambdas convert to the plain function pointer in Case. KafRSAKeySize is both
    // fixed and not a user-file setting, and its user setter gets E_UNEXPECTED rather than
    // E_DENIED. So a fixed setting is refused before the user-file check.
    const Case cases[] = {
        {"fixed", E_UNEXPECTED, [] { return SetMachinePolicyBool(kSettingRefreshPolicies, 1); }},
        {"alias", E_UNEXPECTED,
         [] { return SetMachinePolicyBool(kSettingDisablePasswordAccess, 1); }},
        {"user file not allowed", E_DENIED,
         [] { return SetUserPolicyBool(kSettingDisableTokenAccess, 1); }},
        {"fixed user", E_UNEXPECTED, [] { return SetUserPolicyDword(kSettingKafRSAKeySize, 1); }},
        {"not a list", E_INVALIDARG,
         [] { return RemoveMachinePolicyListItem(kSettingDisableTokenAccess, L"x"); }},
        {"fixed list", E_UNEXPECTED,
         [] { return RemoveMachinePolicyListItem(kSettingMandatoryMembers, L"x"); }},
        {"fixed removal", E_UNEXPECTED, [] { return RemoveMachinePolicy(kSettingReserved); }},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.call(), c.status) << c.what;
}

TEST_F(SettingsFiles, SettersWriteTheFiles) {
    EXPECT_EQ(SetMachinePolicyBool(kSettingDisableTokenAccess, TRUE), S_OK);
    EXPECT_EQ(SetMachinePolicyListItem(kSettingTokens, L"lib", L"/usr/lib/p11.so"), S_OK);
    EXPECT_TRUE(GetPolicyBool(kSettingDisableTokenAccess));
    EXPECT_EQ(List(kSettingTokens),
              (std::vector<std::pair<std::wstring, uint32_t>>{{L"lib=/usr/lib/p11.so", 1}}));
    struct stat st;
    EXPECT_EQ(stat(table_.machinePath().c_str(), &st), 0);

    // Removal by "LIB" deletes the item named "lib", so removal matches names ignoring case,
    // unlike FindPolicyListItem.
    EXPECT_EQ(RemoveMachinePolicyListItem(kSettingTokens, L"LIB"), S_OK);
    EXPECT_TRUE(List(kSettingTokens).empty());
    EXPECT_EQ(RemoveMachinePolicy(kSettingDisableTokenAccess), S_OK);
    EXPECT_FALSE(IsPolicyDefined(kSettingDisableTokenAccess));

    // A user-file setting goes to the user's file under HOME.
    table_.SetFlags(kSettingVYN_DisableMailReply, 0, eSettingUserFile);
    EXPECT_EQ(SetUserPolicyBool(kSettingVYN_DisableMailReply, TRUE), S_OK);
    EXPECT_EQ(stat(table_.userPath().c_str(), &st), 0);
    EXPECT_TRUE(GetPolicyBool(kSettingVYN_DisableMailReply));
    EXPECT_EQ(RemoveUserPolicy(kSettingVYN_DisableMailReply), S_OK);
    EXPECT_FALSE(GetPolicyBool(kSettingVYN_DisableMailReply));

    // Set false, then cleared by RemoveAllMachinePolicies. The table default true comes back.
    EXPECT_EQ(SetMachinePolicyBool(kSettingDisableCspAccess, FALSE), S_OK);
    EXPECT_EQ(RemoveAllMachinePolicies(), S_OK);
    EXPECT_TRUE(GetPolicyBool(kSettingDisableCspAccess));
}

TEST_F(SettingsFiles, ExportThenImportCarriesTheValues) {
    EXPECT_EQ(SetMachinePolicyBool(kSettingDisableTokenAccess, TRUE), S_OK);
    EXPECT_EQ(SetMachinePolicyListItem(kSettingTokens, L"a", L"1"), S_OK);
    // The export file lies in the same private directory, so it is removed with it.
    const std::string exported = table_.dir().file("export.xml");
    EXPECT_EQ(ExportPolicies(settingstest::Wide(exported).c_str(), FALSE), S_OK);
    // Clearing the machine policies between export and import proves the values come back from the
    // exported file.
    EXPECT_EQ(RemoveAllMachinePolicies(), S_OK);
    EXPECT_FALSE(GetPolicyBool(kSettingDisableTokenAccess));
    EXPECT_EQ(ImportPolicies(settingstest::Wide(exported).c_str()), S_OK);
    EXPECT_TRUE(GetPolicyBool(kSettingDisableTokenAccess));
    EXPECT_EQ(List(kSettingTokens), (std::vector<std::pair<std::wstring, uint32_t>>{{L"a=1", 1}}));
}

// Misuse is reported while the checks are on, and the call still answers.
TEST_F(SettingsFiles, MisuseIsReportedAndCarriedOut) {
    // The system config directory and the runtime checks are redirected for this test only. The
    // last three lines undo this in reverse order.
    SetSystemConfigDirForTesting(table_.dir().path().c_str());
    RuntimeCheckResetForTesting();
    std::optional<vyntest::CheckCounter> checks;
    checks.emplace();
    struct Case {
        const char* what;
        bool reported;
        void (*call)();
    };
    const Case cases[] = {
        {"bool getter on a bool", false, [] { GetPolicyBool(kSettingDisableTokenAccess); }},
        {"number getter on a bool", true,
         [] { EXPECT_EQ(GetPolicyDword(kSettingDisableTokenAccess), 0u); }},
        {"disabled setting", true, [] { free(GetPolicyString(kSettingAdditionalCert, 0, 0)); }},
        {"index out of range", true, [] { EXPECT_FALSE(GetPolicyBool(kShippedSettingCount)); }},
        {"setter on a fixed setting", true,
         [] { EXPECT_EQ(SetMachinePolicyBool(kSettingRefreshPolicies, 1), E_UNEXPECTED); }},
        {"default of the wrong type", true,
         [] { EXPECT_EQ(GetSettingDefaultDword(kSettingTokens), 0u); }},
    };
    for (const Case& c : cases) {
        checks->reset();
        c.call();
        EXPECT_EQ(checks->count() > 0, c.reported) << c.what;
    }
    checks.reset();
    RuntimeCheckResetForTesting();
    SetSystemConfigDirForTesting(nullptr);
}

TEST(SettingsNoTables, GettersWithoutPathsFallBack) {
    // Both file paths are null, so no policy file can be read or written. Getters answer from the
    // table, acquiring fails and leaves the output null, and a machine setter returns
    // E_INVALIDARG.
    ASSERT_EQ(SettingsInit(nullptr, nullptr, L"x", nullptr, kShippedPolicyDescriptors,
                           kShippedSettingRecords, kShippedSettingCount, kShippedReservedNames,
                           nullptr),
              S_OK);
    EXPECT_TRUE(GetPolicyBool(kSettingDisableCspAccess));
    iVQXmlPolicies* policies = nullptr;
    EXPECT_TRUE(FAILED(AcquireMachinePolicies(&policies)));
    EXPECT_EQ(policies, nullptr);
    EXPECT_EQ(SetMachinePolicyBool(kSettingDisableTokenAccess, TRUE), E_INVALIDARG);
    // After SettingsTerm no table is installed. GetPolicyBool then gives false even where the
    // table default was true, and string getters give null.
    SettingsTerm();
    // Nothing installed: every getter still answers.
    EXPECT_FALSE(GetPolicyBool(kSettingDisableCspAccess));
    EXPECT_EQ(GetPolicyString(kSettingWipingPattern, 0, 0), nullptr);
}

} // namespace
