// The application's options from a policy text and the user's values in a real
// registry-style store, the setters, the watermark check against digests made
// by coreutils, and the watermark images checked pixel by pixel with Python's
// PIL (images made by PIL too).
#include "config/appsettings.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "access/hashbuffer.h"
#include "config/registry.h"
#include "config/settings.h"
#include "runtime/files.h"
#include "runtime/status.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/startup.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {
using vyntest::Wide;

// Keeps the setuid, setgid and sticky bits as well as the permissions. A failed stat returns all
// ones, so no expected mode matches.
uint32_t Mode(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return 0xFFFFFFFFu;
    return info.st_mode & 07777;
}

using vyntest::ScopedEnv;

// The shipped table with VynOptions open to policy values (the product fixes
// it), read through the in-memory store; the user's values in a hive of a
// temporary directory.
class AppSettingsTest : public ::testing::Test {
protected:
    // The shipped records are copied, so the fixed flag of VynOptions can be cleared without
    // touching the shared table. The settings are initialised before the overrides, and the hives
    // point into dir_. TMP is set to dir_, so the private temporary folder is made there. Each
    // test loads the record itself.
    void SetUp() override {
        records_.assign(kShippedSettingRecords, kShippedSettingRecords + kShippedSettingCount);
        records_[kSettingVynOptions].flags &= ~eSettingFixed;
        const std::wstring user = Wide(dir_.file("user-policies.xml"));
        ASSERT_EQ(SettingsInit(Wide(dir_.file("machine-policies.xml")).c_str(), user.c_str(),
                               L"vyn_free", nullptr, kShippedPolicyDescriptors, records_.data(),
                               kShippedSettingCount, kShippedReservedNames, nullptr),
                  S_OK);
        SettingsOverrideInit();
        SetHives(Wide(dir_.file("user.registry")));
        RegistrySetProductKey(L"vyn_free");
        env_.Set("TMP", dir_.path().c_str());
        AppSettingsInit(&s_);
    }
    // Undoes SetUp in reverse order: first the record, then the overrides before the settings they
    // sit on, then the hives. The hash function is cleared so that no test inherits one.
    void TearDown() override {
        AppSettingsFree(&s_);
        OverrideClearAll();
        SettingsOverrideTerm();
        SettingsTerm();
        RegistryResetHives();
        RegistrySetHives(nullptr, nullptr, nullptr);
        SetAppSettingsHashFunction(nullptr);
    }

    // The machine hive serves as both the first and the third hive. The failing-write case uses
    // this method to point the user hive below a regular file.
    void SetHives(const std::wstring& user) {
        userHive_ = user;
        RegistryResetHives();
        RegistrySetHives(machineHive_.c_str(), userHive_.c_str(), machineHive_.c_str());
    }

    // The previous override is removed first, so each case's text replaces the last one instead of
    // adding to it.
    void Policy(const WCHAR* text) {
        OverrideRemove(kSettingVynOptions);
        ASSERT_EQ(OverrideAddString(kSettingVynOptions, text), S_OK);
    }
    static void PutUser(const WCHAR* name, DWORD value) {
        ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"KEP", name, value), S_OK);
    }
    // Returns false both when the value is missing and when the read fails.
    static bool ReadUser(const WCHAR* name, DWORD* value) {
        return SUCCEEDED(RegReadDword(kRegRootUserProduct, L"KEP", name, value));
    }
    // GetPrivateTempDir allocates the path; it is copied and freed, and an empty string stands for
    // no answer.
    std::wstring PrivateTemp() {
        WCHAR* temp = nullptr;
        EXPECT_EQ(GetPrivateTempDir(&temp), S_OK);
        std::wstring value = temp != nullptr ? temp : L"";
        free(temp);
        return value;
    }

    // Declared first, because machineHive_ is initialised from dir_.
    vyntest::TempDir dir_;
    std::vector<SettingRecord> records_;
    std::wstring machineHive_ = Wide(dir_.file("machine.registry"));
    std::wstring userHive_;
    ScopedEnv env_;
    AppSettings s_;
};

// Without any policy or user value, the open mode is Open and not forced, the location is the
// private temporary folder and the timer is 5 minutes. Notification is on, the disable options and
// the update check are off, and password pasting is on and fixed.
TEST_F(AppSettingsTest, DefaultsWithoutPolicyOrUserValues) {
    AppSettingsLoad(&s_);
    ASSERT_EQ(s_.loaded, 1u);
    EXPECT_EQ(AppSettingsGetOpenMode(&s_), eOpenModeOpen);
    EXPECT_EQ(AppSettingsIsOpenModeForced(&s_), 0u);
    ASSERT_NE(AppSettingsGetLocation(&s_), nullptr);
    EXPECT_EQ(std::wstring(AppSettingsGetLocation(&s_)), PrivateTemp());
    // Starts at 9, so the expected 0 shows that the getter wrote it.
    uint32_t forced = 9;
    EXPECT_EQ(AppSettingsGetInactivityTimer(&s_, &forced), 5u);
    EXPECT_EQ(forced, 0u);
    EXPECT_EQ(AppSettingsGetNotifyOnReintegration(&s_), 1u);
    EXPECT_EQ(AppSettingsGetDisableWatermark(&s_, nullptr), 0u);
    EXPECT_EQ(AppSettingsGetDisableWorkfile(&s_, nullptr), 0u);
    EXPECT_EQ(AppSettingsGetDisableInactivity(&s_, nullptr), 0u);
    EXPECT_EQ(AppSettingsGetCheckForUpdate(&s_), 0u);
    uint32_t fixed = 0;
    EXPECT_EQ(AppSettingsGetPasswordPasting(&s_, &fixed), 1u);
    EXPECT_EQ(fixed, 1u);
    EXPECT_EQ(AppSettingsGetWatermarkFile(&s_), nullptr);
}

TEST_F(AppSettingsTest, OpenModeFromPolicyAndUser) {
    struct Case {
        const WCHAR* policy;
        DWORD editFlags;
        uint32_t mode;
        uint32_t forced;
        bool userKept;
    };
    // Names and values ignore case and leading blanks. OpenOnly and ModifyOnly are always forced
    // and delete the user's EditFlags, even with Forced=0. A forced Open deletes EditFlags too,
    // although its bit 0 would otherwise give Modify. Unforced, bit 0 of EditFlags decides: 0
    // gives Open even against a Modify policy, and 3 gives Modify. An unknown value such as
    // Sideways is ignored.
    const Case cases[] = {
        {L"OpenMode={Value=OpenOnly}", 1, eOpenModeOpenOnly, 1, false},
        {L"openmode={Value= openonly}", 1, eOpenModeOpenOnly, 1, false},
        {L"OpenMode={Value=ModifyOnly;Forced=0}", 0, eOpenModeModifyOnly, 1, false},
        {L"OpenMode={Value=Open;Forced=yes}", 1, eOpenModeOpen, 1, false},
        {L"OpenMode={Value=Modify;Forced=0}", 0, eOpenModeOpen, 0, true},
        {L"OpenMode={Value=Open;Forced=No}", 3, eOpenModeModify, 0, true},
        {L"OpenMode={Value=Sideways}", 2, eOpenModeOpen, 0, true},
        // Of repeated items the last counts.
        {L"OpenMode={Value=Modify};OpenMode={Value=OpenOnly}", 1, eOpenModeOpenOnly, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.policy)));
        Policy(c.policy);
        PutUser(L"EditFlags", c.editFlags);
        AppSettingsLoad(&s_);
        EXPECT_EQ(s_.loaded, 1u);
        EXPECT_EQ(AppSettingsGetOpenMode(&s_), c.mode);
        EXPECT_EQ(AppSettingsIsOpenModeForced(&s_), c.forced);
        DWORD value = 0;
        EXPECT_EQ(ReadUser(L"EditFlags", &value), c.userKept);
    }
}

TEST_F(AppSettingsTest, InactivityTimerRangeAndBases) {
    struct Case {
        const WCHAR* value;
        uint32_t minutes;
    };
    // Accepted minutes run from 1 to 999. The values 0 and 1000, and texts that are not numbers
    // such as abc and -3, fall back to 5. The number is read with C prefixes, so 0x14 is 20 and
    // 010 is 8, and a leading blank is skipped.
    const Case cases[] = {{L"0", 5},   {L"1000", 5}, {L"abc", 5},   {L"-3", 5}, {L"0x14", 20},
                          {L"010", 8}, {L" 7", 7},   {L"999", 999}, {L"1", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.value)));
        Policy((std::wstring(L"InactivityTimer={Value=") + c.value + L";Forced=1}").c_str());
        // Even a rejected policy value stays forced and removes the user's 42.
        PutUser(L"InactivityTimer", 42);
        AppSettingsLoad(&s_);
        uint32_t forced = 0;
        EXPECT_EQ(AppSettingsGetInactivityTimer(&s_, &forced), c.minutes);
        EXPECT_EQ(forced, 1u);
        DWORD value = 0;
        EXPECT_FALSE(ReadUser(L"InactivityTimer", &value)) << "a forced value removes the user's";
    }
}

TEST_F(AppSettingsTest, BooleanAndForcedTexts) {
    struct Case {
        const WCHAR* value;
        const WCHAR* forced; // NULL: no Forced item
        uint32_t expected;
        uint32_t expectedForced;
    };
    // As values, No, FALSE, false, 0 and the empty text read as 0, also with a leading blank. yes,
    // TRUE, true, 1 and 2 read as 1, so a number other than 0 counts as true. As Forced, Y, y and
    // 1 force; no, 0, the empty text and a missing item do not.
    const Case cases[] = {{L"No", L"Y", 0, 1},   {L"yes", L"y", 1, 1},   {L" FALSE", L"1", 0, 1},
                          {L"", L"1", 0, 1},     {L"false", L"1", 0, 1}, {L"0", L"1", 0, 1},
                          {L"2", L"1", 1, 1},    {L"TRUE", L"1", 1, 1},  {L"true", L"no", 1, 0},
                          {L"1", nullptr, 1, 0}, {L"1", L"0", 1, 0},     {L"1", L"", 1, 0}};
    for (const Case& c : cases) {
        std::wstring policy = std::wstring(L"DisableWatermark={Value=") + c.value;
        if (c.forced != nullptr)
            policy += std::wstring(L";Forced=") + c.forced;
        policy += L"}";
        SCOPED_TRACE(testing::PrintToString(policy));
        Policy(policy.c_str());
        AppSettingsLoad(&s_);
        // Starts at 9, so every expected value shows that the getter wrote it.
        uint32_t forced = 9;
        EXPECT_EQ(AppSettingsGetDisableWatermark(&s_, &forced), c.expected);
        EXPECT_EQ(forced, c.expectedForced);
    }
}

TEST_F(AppSettingsTest, ForcedPolicyReplacesAndRemovesTheUsersValues) {
    // The policy names DisableWorkFile and NotifyUserOfReintegration differ from the user value
    // names DisableWorkfile and NotifyUserOnReintegration written below.
    Policy(L"DisableWorkFile={Value=1;Forced=Y};NotifyUserOfReintegration={Value=0;Forced=1};"
           L"DisableInactivity={Value=1;Forced=0}");
    PutUser(L"DisableWorkfile", 0);
    PutUser(L"NotifyUserOnReintegration", 1);
    PutUser(L"DisableInactivity", 0);
    PutUser(L"CheckForUpdateAtLaunch", 5);
    AppSettingsLoad(&s_);
    uint32_t forced = 0;
    EXPECT_EQ(AppSettingsGetDisableWorkfile(&s_, &forced), 1u);
    EXPECT_EQ(forced, 1u);
    EXPECT_EQ(AppSettingsGetNotifyOnReintegration(&s_), 0u);
    EXPECT_EQ(AppSettingsIsNotifyOnReintegrationForced(&s_), 1u);
    // Not forced: the user's value wins over the policy's.
    EXPECT_EQ(AppSettingsGetDisableInactivity(&s_, &forced), 0u);
    EXPECT_EQ(forced, 0u);
    // The user's 5 reads back as 1.
    EXPECT_EQ(AppSettingsGetCheckForUpdate(&s_), 1u);
    DWORD value = 0;
    EXPECT_FALSE(ReadUser(L"DisableWorkfile", &value));
    EXPECT_FALSE(ReadUser(L"NotifyUserOnReintegration", &value));
    // Only the forced items remove the user's values; DisableInactivity was not forced and stays.
    EXPECT_TRUE(ReadUser(L"DisableInactivity", &value));
}

TEST_F(AppSettingsTest, LocationFromPolicyUserOrPrivateTemp) {
    env_.Set("VYN_EDIT_BASE", dir_.path().c_str());
    ASSERT_EQ(RegWriteString(kRegRootUserProduct, L"KEP", L"EditFolder", L"/users/own"), S_OK);

    // $VYN_EDIT_BASE is taken from the environment, and the backslash stays an ordinary character
    // of the folder name.
    Policy(L"Location={Value=$VYN_EDIT_BASE/edit\\copies;Forced=1}");
    AppSettingsLoad(&s_);
    EXPECT_EQ(std::wstring(AppSettingsGetLocation(&s_)), Wide(dir_.path() + "/edit\\copies"));
    EXPECT_EQ(AppSettingsIsLocationForced(&s_), 1u);
    EXPECT_EQ(Mode(dir_.path() + "/edit\\copies"), 0700u) << "made for plain copies: private";
    WCHAR* folder = nullptr;
    // The forced location also deletes the user's EditFolder.
    EXPECT_TRUE(FAILED(RegReadString(kRegRootUserProduct, L"KEP", L"EditFolder", &folder)));

    // Not forced: the user's folder, else the private temporary folder.
    ASSERT_EQ(RegWriteString(kRegRootUserProduct, L"KEP", L"EditFolder", L"/users/own"), S_OK);
    Policy(L"Location={Value=/policy/folder}");
    AppSettingsLoad(&s_);
    // Unforced, the user's folder beats the policy's /policy/folder.
    EXPECT_EQ(std::wstring(AppSettingsGetLocation(&s_)), L"/users/own");
    // An empty user folder counts as none, so the private temporary folder is used.
    ASSERT_EQ(RegWriteString(kRegRootUserProduct, L"KEP", L"EditFolder", L""), S_OK);
    AppSettingsLoad(&s_);
    EXPECT_EQ(std::wstring(AppSettingsGetLocation(&s_)), PrivateTemp());

    // "Auto", forced: no folder at all.
    Policy(L"Location={Value=auto;Forced=1}");
    AppSettingsLoad(&s_);
    EXPECT_EQ(AppSettingsGetLocation(&s_), nullptr);
}

TEST_F(AppSettingsTest, SettersWriteFirstAndRespectForcedOptions) {
    Policy(L"InactivityTimer={Value=10;Forced=1};NotifyUserOfReintegration={Value=1;Forced=1}");
    PutUser(L"EditFlags", 4);
    AppSettingsLoad(&s_);

    // The forced policy keeps 10 in the record, and S_FALSE reports that, yet 1500 still reaches
    // the user values.
    EXPECT_EQ(AppSettingsSetInactivityTimer(&s_, 1500), S_FALSE);
    EXPECT_EQ(AppSettingsGetInactivityTimer(&s_, nullptr), 10u);
    DWORD value = 0;
    ASSERT_TRUE(ReadUser(L"InactivityTimer", &value));
    EXPECT_EQ(value, 1500u) << "written all the same";

    EXPECT_EQ(AppSettingsSetNotifyOnReintegration(&s_, 0), S_FALSE);
    EXPECT_EQ(AppSettingsGetNotifyOnReintegration(&s_), 1u);

    // Only bit 0 of EditFlags carries the mode: Modify sets it, turning 4 into 5, and OpenOnly
    // clears it. A mode of 4 is refused.
    EXPECT_EQ(AppSettingsSetOpenMode(&s_, eOpenModeModify), S_OK);
    ASSERT_TRUE(ReadUser(L"EditFlags", &value));
    EXPECT_EQ(value, 5u) << "only bit 0 changes";
    EXPECT_EQ(AppSettingsSetOpenMode(&s_, eOpenModeOpenOnly), S_OK);
    ASSERT_TRUE(ReadUser(L"EditFlags", &value));
    EXPECT_EQ(value, 4u);
    EXPECT_EQ(AppSettingsSetOpenMode(&s_, 4), E_INVALIDARG);

    // An empty policy lifts the forced items, so the setters take effect.
    Policy(L"");
    AppSettingsLoad(&s_);
    EXPECT_EQ(AppSettingsSetInactivityTimer(&s_, 1500), S_OK);
    EXPECT_EQ(AppSettingsGetInactivityTimer(&s_, nullptr), 1500u);
    // A nonzero value such as 7 is stored as 1.
    EXPECT_EQ(AppSettingsSetDisableWatermark(&s_, 7), S_OK);
    ASSERT_TRUE(ReadUser(L"DisableWatermark", &value));
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(AppSettingsGetDisableWatermark(&s_, nullptr), 1u);
    EXPECT_EQ(AppSettingsSetCheckForUpdate(&s_, 1), S_OK);
    EXPECT_EQ(AppSettingsSetLocation(&s_, L"/some/where"), S_OK);
    EXPECT_EQ(std::wstring(AppSettingsGetLocation(&s_)), L"/some/where");
    EXPECT_EQ(AppSettingsSetLocation(&s_, nullptr), S_OK);
    EXPECT_EQ(AppSettingsGetLocation(&s_), nullptr);
    EXPECT_EQ(AppSettingsSetPasswordPasting(&s_, 0), S_FALSE) << "the setting is fixed";
    EXPECT_EQ(AppSettingsGetPasswordPasting(&s_, nullptr), 1u);

    // Another record sees the changes through the user values.
    AppSettings other;
    // A second record, initialised and loaded on its own, sees the setters' values, so they live
    // in the user hive and not only in s_.
    AppSettingsInit(&other);
    AppSettingsLoad(&other);
    EXPECT_EQ(AppSettingsGetInactivityTimer(&other, nullptr), 1500u);
    EXPECT_EQ(std::wstring(AppSettingsGetLocation(&other)), L"/some/where");
    EXPECT_EQ(AppSettingsGetCheckForUpdate(&other), 1u);
    AppSettingsFree(&other);

    // A failing write changes nothing in the record.
    const std::string blocker = dir_.write("blocker", "x");
    // The hive path lies below a regular file, so the writes fail; the record keeps 1500 and no
    // location.
    SetHives(Wide(blocker + "/user.registry"));
    EXPECT_TRUE(FAILED(AppSettingsSetInactivityTimer(&s_, 30)));
    EXPECT_EQ(AppSettingsGetInactivityTimer(&s_, nullptr), 1500u);
    EXPECT_TRUE(FAILED(AppSettingsSetLocation(&s_, L"/else")));
    EXPECT_EQ(AppSettingsGetLocation(&s_), nullptr);
}

TEST_F(AppSettingsTest, ResetRemovesTheUsersValues) {
    // Each user value is set to 1; EditFlags 1 makes the open mode Modify before the reset.
    for (const WCHAR* name :
         {L"DisableWatermark", L"DisableWorkfile", L"DisableInactivity", L"InactivityTimer",
          L"CheckForUpdateAtLaunch", L"NotifyUserOnReintegration", L"EditFlags"})
        PutUser(name, 1);
    ASSERT_EQ(RegWriteString(kRegRootUserProduct, L"KEP", L"Watermark", L"/w.png"), S_OK);
    ASSERT_EQ(RegWriteString(kRegRootUserProduct, L"KEP", L"EditFolder", L"/e"), S_OK);
    AppSettingsLoad(&s_);
    EXPECT_EQ(AppSettingsGetOpenMode(&s_), eOpenModeModify);
    // The reset deletes the user's values, strings included, and leaves the record loaded with the
    // defaults.
    AppSettingsReset(&s_);
    EXPECT_EQ(s_.loaded, 1u);
    EXPECT_EQ(AppSettingsGetOpenMode(&s_), eOpenModeOpen);
    EXPECT_EQ(AppSettingsGetInactivityTimer(&s_, nullptr), 5u);
    WCHAR* text = nullptr;
    EXPECT_TRUE(FAILED(RegReadString(kRegRootUserProduct, L"KEP", L"Watermark", &text)));
    DWORD value = 0;
    EXPECT_FALSE(ReadUser(L"CheckForUpdateAtLaunch", &value));
}

// The text lists OpenMode, Location and DisableWatermark in that order, each with Forced written
// out. ModifyOnly shows Forced=1, because it is always forced, and an Auto location is written as
// Auto.
TEST_F(AppSettingsTest, PolicyTextOfTheRecord) {
    Policy(L"OpenMode={Value=ModifyOnly};Location={Value=/srv/e;Forced=1};"
           L"DisableWatermark={Value=1}");
    AppSettingsLoad(&s_);
    WCHAR* text = nullptr;
    ASSERT_EQ(AppSettingsFormatPolicyText(&s_, &text), S_OK);
    EXPECT_STREQ(text, L"OpenMode={Value=ModifyOnly;Forced=1};Location={Value=/srv/e;Forced=1};"
                       L"DisableWatermark={Value=1;Forced=0}");
    free(text);
    Policy(L"Location={Value=Auto;Forced=1}");
    AppSettingsLoad(&s_);
    ASSERT_EQ(AppSettingsFormatPolicyText(&s_, &text), S_OK);
    EXPECT_STREQ(text, L"OpenMode={Value=Open;Forced=0};Location={Value=Auto;Forced=1};"
                       L"DisableWatermark={Value=0;Forced=0}");
    free(text);
    // An open mode outside the known values cannot be formatted and gives E_INTERNAL.
    s_.openMode = 4;
    EXPECT_EQ(AppSettingsFormatPolicyText(&s_, &text), E_INTERNAL);
}

// ---- The watermark file check ----

std::string Digest(const char* tool, const std::string& path) {
    // The coreutils tools print the hex digest, a space and the path; only the digest is kept.
    const vyntest::ProcessResult result = vyntest::RunProgram({tool, path});
    EXPECT_EQ(result.exitCode, 0) << tool;
    return result.output.substr(0, result.output.find(' '));
}

std::string Upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST_F(AppSettingsTest, WatermarkFileCheckedAgainstThePolicysDigest) {
    // The explicit length keeps the zero bytes in the file, so the digest covers binary content.
    const std::string file = dir_.write("mark.png", std::string("\x89PNG not really\0\1\2", 19));
    const std::string sha256 = Digest("sha256sum", file);
    const std::string sha512 = Digest("sha512sum", file);
    const std::string sha1 = Digest("sha1sum", file);
    std::string wrong256 = sha256;
    // Switching the first digit between 0 and 1 always changes it, so wrong256 never matches.
    wrong256[0] = wrong256[0] == '0' ? '1' : '0';
    vyntest::StartedVyn started;
    ASSERT_EQ(started.status(), S_OK);

    struct Case {
        const char* name;
        std::string sha1, sha256, sha512;
        int usable;
        HRESULT status;
    };
    // Hex digits may be in either case, and blanks and a 0x prefix are skipped. When a SHA-512
    // digest is given, that is the one checked, so a SHA-256 text in its place fails. A truncated
    // or non-hex digest fails, and a SHA-1 digest on its own is refused as a mechanism. A missing
    // digest, or one with no digits, leaves the file usable.
    const Case cases[] = {
        {"sha512 upper case", "", "", Upper(sha512), 1, S_OK},
        {"sha256 lower case", "", sha256, "", 1, S_OK},
        {"sha256 with blanks and 0x", "", "0x" + sha256.substr(0, 8) + " " + sha256.substr(8), "",
         1, S_OK},
        {"sha512 preferred", "", sha256, Upper(sha256), 0, E_INVALID_DATA},
        {"wrong sha256", "", wrong256, "", 0, E_INVALID_DATA},
        {"truncated sha256", "", sha256.substr(0, 62), "", 0, E_INVALID_DATA},
        {"not hexadecimal", "", "zz", "", 0, E_INVALID_DATA},
        {"sha1 alone is refused", sha1, "", "", 0, E_VQ_CRYPTO_MECH_INVALID},
        {"no digest", "", "", "", 1, S_OK},
        {"digest without digits", "", " ", "", 1, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring policy = L"WatermarkFile={Value=" + Wide(file) + L";Forced=1}";
        if (!c.sha1.empty())
            policy += L";WatermarkSha1={Value=" + Wide(c.sha1) + L"}";
        if (!c.sha256.empty())
            policy += L";WatermarkSha256={Value=" + Wide(c.sha256) + L"}";
        if (!c.sha512.empty())
            policy += L";WatermarkSha512={Value=" + Wide(c.sha512) + L"}";
        Policy(policy.c_str());
        AppSettingsLoad(&s_);
        EXPECT_EQ(AppSettingsIsWatermarkFileForced(&s_), 1u);
        // Starts at 12345, so every case shows that the status is written.
        HRESULT status = 12345;
        EXPECT_EQ(AppSettingsCheckWatermarkFile(&s_, &status), c.usable);
        EXPECT_EQ(status, c.status);
    }
    // A null status is accepted; the last case, still in place, is usable.
    EXPECT_EQ(AppSettingsCheckWatermarkFile(&s_, nullptr), 1);

    HRESULT status = S_OK;
    // A digest without any watermark file gives E_NOT_INITIALIZED.
    Policy(L"WatermarkSha256={Value=00}");
    AppSettingsLoad(&s_);
    EXPECT_EQ(AppSettingsCheckWatermarkFile(&s_, &status), 0);
    EXPECT_EQ(status, E_NOT_INITIALIZED);
    // A file that does not exist gives E_FILE_NOT_FOUND.
    Policy((L"WatermarkFile={Value=" + Wide(dir_.file("missing.png")) + L"}").c_str());
    AppSettingsLoad(&s_);
    EXPECT_EQ(AppSettingsCheckWatermarkFile(&s_, &status), 0);
    EXPECT_EQ(status, E_FILE_NOT_FOUND);

    // Without the hash function registered nothing is accepted unchecked.
    SetAppSettingsHashFunction(nullptr);
    Policy(
        (L"WatermarkFile={Value=" + Wide(file) + L"};WatermarkSha256={Value=" + Wide(sha256) + L"}")
            .c_str());
    AppSettingsLoad(&s_);
    EXPECT_EQ(AppSettingsCheckWatermarkFile(&s_, &status), 0);
    EXPECT_EQ(status, E_UNEXPECTED);
}

// ---- Watermark images ----

void WriteCounted(const std::string& path, CountedString data) {
    // Writes exactly CountedStringByteLen bytes from the start of the counted string.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), CountedStringByteLen(data));
}

// Runs the Python interpreter on the given code and returns what it printed; a nonzero exit is
// recorded as a failure.
std::string Python(const std::string& code) {
    const vyntest::ProcessResult result = vyntest::RunProgram({vyntest::kPython, "-c", code});
    EXPECT_EQ(result.exitCode, 0) << code;
    return result.output;
}

// PIL counts as present when importing it succeeds.
bool HavePil() {
    return vyntest::RunProgram({vyntest::kPython, "-c", "import PIL"}).exitCode == 0;
}

TEST(WatermarkImage, TransparentPngIsFlattenedOntoWhite) {
    if (!HavePil())
        GTEST_SKIP() << "python3-pil is missing (scripts/install-deps installs it)";
    vyntest::TempDir dir;
    const std::string png = dir.file("in.png");
    // A 3x1 image: a fully transparent black pixel, then an opaque red one and an opaque blue one.
    Python("from PIL import Image\n"
           "im = Image.new('RGBA', (3, 1))\n"
           "im.putpixel((0, 0), (0, 0, 0, 0))\n"
           "im.putpixel((1, 0), (255, 0, 0, 255))\n"
           "im.putpixel((2, 0), (0, 0, 255, 255))\n"
           "im.save('" +
           png + "')\n");
    CountedString flat = nullptr;
    CountedString alpha = nullptr;
    ASSERT_EQ(LoadWatermarkFile(Wide(png).c_str(), &flat, &alpha), S_OK);
    ASSERT_NE(flat, nullptr);
    ASSERT_NE(alpha, nullptr);
    WriteCounted(dir.file("flat.png"), flat);
    WriteCounted(dir.file("alpha.png"), alpha);
    CountedStringFree(flat);
    CountedStringFree(alpha);
    // The flat image has no alpha band, and the transparent pixel becomes white while the opaque
    // pixels keep their colours.
    EXPECT_EQ(Python("from PIL import Image\n"
                     "im = Image.open('" +
                     dir.file("flat.png") +
                     "')\n"
                     "print(im.format, 'A' in im.getbands(), "
                     "[im.convert('RGB').getpixel((x, 0)) for x in range(3)])\n"),
              "PNG False [(255, 255, 255), (255, 0, 0), (0, 0, 255)]\n");
    // The alpha image keeps the transparency values 0, 255 and 255 and the full colour of the red
    // pixel.
    EXPECT_EQ(Python("from PIL import Image\n"
                     "im = Image.open('" +
                     dir.file("alpha.png") +
                     "').convert('RGBA')\n"
                     "print([im.getpixel((x, 0))[3] for x in range(3)], im.getpixel((1, 0)))\n"),
              "[0, 255, 255] (255, 0, 0, 255)\n");
}

TEST(WatermarkImage, JpegGivesOnlyTheFlatImage) {
    if (!HavePil())
        GTEST_SKIP() << "python3-pil is missing (scripts/install-deps installs it)";
    vyntest::TempDir dir;
    const std::string jpg = dir.file("in.jpg");
    Python("from PIL import Image\n"
           "Image.new('RGB', (8, 8), (0, 128, 255)).save('" +
           jpg + "', quality=95)\n");
    CountedString flat = nullptr;
    // alpha starts non-null, so the test shows that loading a JPEG writes nullptr there.
    CountedString alpha = reinterpret_cast<CountedString>(1);
    ASSERT_EQ(LoadWatermarkFile(Wide(jpg).c_str(), &flat, &alpha), S_OK);
    EXPECT_EQ(alpha, nullptr);
    WriteCounted(dir.file("flat.jpg"), flat);
    CountedStringFree(flat);
    // JPEG is lossy, so each colour channel is compared within 8 of its value.
    const std::string out =
        Python("from PIL import Image\n"
               "im = Image.open('" +
               dir.file("flat.jpg") +
               "')\n"
               "r, g, b = im.convert('RGB').getpixel((4, 4))\n"
               "print(im.format, im.size, r < 8 and abs(g - 128) < 8 and b > 247)\n");
    EXPECT_EQ(out, "JPEG (8, 8) True\n");
}

TEST(WatermarkImage, BadInputs) {
    CountedString flat = nullptr;
    CountedString alpha = nullptr;
    // A null input gives E_INVALIDARG, and bytes that are not an image give E_INVALID_DATA.
    EXPECT_EQ(PrepareWatermarkImage(nullptr, L"png", &flat, &alpha), E_INVALIDARG);
    EXPECT_EQ(LoadWatermarkFile(nullptr, &flat, &alpha), E_INVALIDARG);
    CountedString junk = CountedStringAllocBytes("not an image", 12);
    EXPECT_EQ(PrepareWatermarkImage(junk, L"png", &flat, &alpha), E_INVALID_DATA);
    CountedStringFree(junk);
    // A real image in a format Qt cannot write.
    CountedString png = nullptr;
    vyntest::TempDir dir;
    // The file is created empty so that the path exists; PIL then overwrites it.
    const std::string path = dir.write("p.png", "");
    if (HavePil()) {
        Python("from PIL import Image\nImage.new('RGB', (2, 2)).save('" + path + "', 'PNG')\n");
        ASSERT_EQ(ReadWholeFileCountedString(Wide(path).c_str(), &png), S_OK);
        // An unknown target format fails with E_INVALID_DATA and leaves flat null.
        EXPECT_EQ(PrepareWatermarkImage(png, L"nosuchformat", &flat, &alpha), E_INVALID_DATA);
        EXPECT_EQ(flat, nullptr);
        CountedStringFree(png);
    }
}

} // namespace
