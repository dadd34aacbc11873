// Runtime start-up and termination with recording configuration services: the
// language chosen from the arguments and LANG, the catalogue file and resource
// directory of both layouts (the installed one below a redirected data root,
// the development one beside this program, where the build places the shipped
// catalogue), the hive files handed to the store, and the undo of a failed start.
#include "runtime/runtimeinit.h"

#include <clocale>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/sysconf.h"
#include "runtime/system.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {
using vyntest::Wide;

using vyntest::Take;

// Returns the text before the last '/' of the path that ReadSelfExeLink reports. The shipped
// catalogue is copied from this directory, and the development layout is expected below it.
std::string ProgramDir() {
    char* exe = nullptr;
    EXPECT_EQ(ReadSelfExeLink(&exe), S_OK);
    std::string path = exe;
    free(exe);
    return path.substr(0, path.find_last_of('/'));
}

// Sets (or with NULL unsets) environment variables and restores them.
using vyntest::ScopedEnv;

// What the configuration services were given.
struct Recorded {
    int settingsInits = 0;
    int settingsTerms = 0;
    // This is what FakeSettingsInit returns, so a test can make the settings start fail.
    HRESULT settingsResult = S_OK;
    // Null arguments are stored as "<null>" so they still show up in a comparison.
    std::wstring machinePolicy;
    std::wstring subfolder;
    uint32_t settingCount = 0;
    int hiveCalls = 0;
    // The store borrows the hive strings: kept as pointers to see that they stay valid.
    const WCHAR* machine = nullptr;
    const WCHAR* user = nullptr;
    const WCHAR* users = nullptr;
    std::wstring productKey;
};
// Global because the hooks are plain functions with no context argument; SetUp resets it before
// each test.
Recorded g_recorded;

// Records only the machine policy, the subfolder and the setting count, and counts its calls.
HRESULT FakeSettingsInit(const WCHAR* machine, const WCHAR*, const WCHAR* subfolder, const void*,
                         const PolicyDescriptor*, const SettingRecord*, uint32_t count,
                         const ReservedValueName*, void*) {
    ++g_recorded.settingsInits;
    g_recorded.machinePolicy = machine != nullptr ? machine : L"<null>";
    g_recorded.subfolder = subfolder != nullptr ? subfolder : L"<null>";
    g_recorded.settingCount = count;
    return g_recorded.settingsResult;
}
void FakeSettingsTerm() {
    ++g_recorded.settingsTerms;
}
// Hands back a fresh copy on each call; the runtime then reports it through GetProductCodeText.
HRESULT FakeProductCode(WCHAR** code) {
    return WideStrDup(L"{00000014-P10X-3CA8-8868-36F59DEFD14D}", code);
}
// Keeps the pointers rather than copies, so reading them after RuntimeTerm shows whether the
// runtime kept the strings alive.
HRESULT FakeSetHives(const WCHAR* machine, const WCHAR* user, const WCHAR* users) {
    ++g_recorded.hiveCalls;
    g_recorded.machine = machine;
    g_recorded.user = user;
    g_recorded.users = users;
    return S_OK;
}
HRESULT FakeSetProductKey(const WCHAR* key) {
    g_recorded.productKey = key;
    return S_OK;
}
// Aggregate initialisers bind by position, so their order must follow the field order of
// RuntimeConfigHooks.
const RuntimeConfigHooks kFakeHooks = {FakeSettingsInit, FakeSettingsTerm, FakeProductCode,
                                       FakeSetHives, FakeSetProductKey};

// A redirected data root, system configuration directory and HOME; catalogue
// files are copies of the shipped one under the names of other languages.
class RuntimeInitTest : public ::testing::Test {
protected:
    // Resets the record before installing the hooks and redirects the data root and the system
    // configuration directory into the temporary tree. It also fixes HOME and LANG so results do
    // not follow the host's settings.
    void SetUp() override {
        g_recorded = Recorded();
        SetRuntimeConfigHooks(&kFakeHooks);
        SetDataRootForTesting(root_.path().c_str());
        SetSystemConfigDirForTesting(root_.file("etc").c_str());
        ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
        env_.Set("HOME", home_.c_str());
        env_.Set("LANG", "C");
    }
    // Ends any start a test left running while the fake hooks are still installed, then clears the
    // three overrides.
    void TearDown() override {
        RuntimeTerm();
        SetRuntimeConfigHooks(nullptr);
        SetDataRootForTesting(nullptr);
        SetSystemConfigDirForTesting(nullptr);
    }

    // Places the shipped catalogue as `name` in root/<dataDir>/vyn_free.
    std::string PlaceCatalogue(const std::string& dataDir, const std::string& name) {
        // dataDir starts with '/', so "/usr/share/tolva" gives root/usr/share/tolva/vyn_free. The
        // returned directory is what the installed layout reports as its resource directory.
        const std::string dir = root_.path() + dataDir + "/vyn_free";
        EXPECT_EQ(vyntest::RunProgram({"mkdir", "-p", dir}).exitCode, 0);
        EXPECT_EQ(
            vyntest::RunProgram({"cp", ProgramDir() + "/vqml0409.mdb", dir + "/" + name}).exitCode,
            0);
        return dir;
    }

    // fromInstall picks the installed (1) or development (0) layout, and useGiven makes the lcid
    // argument count instead of LANG. shortId is passed both as the short id and as the policy
    // subfolder, and 256 is the setting count the fake records.
    HRESULT Start(int fromInstall, uint32_t flags, int useGiven, uint32_t lcid,
                  const WCHAR* shortId = L"vyn_free") {
        return RuntimeInit(fromInstall, flags, shortId, useGiven, lcid, GetErrorMessageTable(),
                           L"/etc/tolva/vyn_free-policies.xml", L"$HOME$/.tolva/u.xml", shortId,
                           nullptr, nullptr, nullptr, 256, nullptr, nullptr);
    }

    // Returns 0 when the query fails, after recording the failure.
    uint32_t Lcid() {
        uint32_t lcid = 0;
        EXPECT_EQ(GetRuntimeLcid(&lcid), S_OK);
        return lcid;
    }

    // Declared before home_, whose initialiser reads it; members are initialised in declaration
    // order.
    vyntest::TempDir root_;
    std::string home_ = root_.file("home");
    ScopedEnv env_;
};

TEST_F(RuntimeInitTest, InstalledLayoutOpensTheCatalogueOfTheNormalisedLanguage) {
    struct Case {
        uint32_t flags;
        uint32_t lcid;
        const char* dataDir;
        const char* file;
        uint32_t expectedLcid;
    };
    // The catalogue name is "vqml" plus the normalised lcid as four hex digits: 3082 is 0x0c0a,
    // 2070 is 0x0816, 1031 is 0x0407, and 1049 falls back to 1033, which is 0x0409.
    // eRuntimeLocalData moves the data directory to /usr/local/share/tolva.
    const Case cases[] = {
        {0, 1049, "/usr/share/tolva", "vqml0409.mdb", 1033}, // unsupported: English
        {0, 3082, "/usr/share/tolva", "vqml0c0a.mdb", 3082},
        {0, 2070, "/usr/share/tolva", "vqml0816.mdb", 2070},
        {eRuntimeLocalData, 1031, "/usr/local/share/tolva", "vqml0407.mdb", 1031},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string dir = PlaceCatalogue(c.dataDir, c.file);
        ASSERT_EQ(Start(1, c.flags, 1, c.lcid), S_OK);
        EXPECT_EQ(Lcid(), c.expectedLcid);
        EXPECT_EQ(CatalogIsOpen(), 1);
        WCHAR* resources = nullptr;
        ASSERT_EQ(GetResourceDir(&resources), S_OK);
        EXPECT_EQ(Take(resources), Wide(dir));
        // Removing the file and terminating leaves the next case with only its own catalogue.
        EXPECT_EQ(vyntest::RunProgram({"rm", dir + "/" + c.file}).exitCode, 0);
        RuntimeTerm();
    }
}

TEST_F(RuntimeInitTest, StartUpRemembersTheProductAndHandsOverSettingsAndHives) {
    PlaceCatalogue("/usr/share/tolva", "vqml0409.mdb");
    ASSERT_EQ(Start(1, 0, 1, 1033), S_OK);
    EXPECT_STREQ(GetProductShortNameText(), L"vyn_free");
    // Equal to the short id because Start passes the same text as the policy subfolder.
    EXPECT_STREQ(GetPolicySubfolderText(), L"vyn_free");
    EXPECT_STREQ(GetProductCodeText(), L"{00000014-P10X-3CA8-8868-36F59DEFD14D}");
    EXPECT_EQ(g_recorded.settingsInits, 1);
    EXPECT_EQ(g_recorded.machinePolicy, L"/etc/tolva/vyn_free-policies.xml");
    EXPECT_EQ(g_recorded.settingCount, 256u);
    EXPECT_EQ(g_recorded.hiveCalls, 1);
    // The machine and users hives sit in the redirected etc directory, and the user's hive sits
    // under HOME.
    EXPECT_EQ(std::wstring(g_recorded.machine), Wide(root_.file("etc/tolva.registry")));
    EXPECT_EQ(std::wstring(g_recorded.users), Wide(root_.file("etc/users.registry")));
    EXPECT_EQ(std::wstring(g_recorded.user), Wide(home_ + "/.tolva/tolva.registry"));
    EXPECT_EQ(g_recorded.productKey, L"vyn_free");

    // The per-user directory holds the user's hive and policies: private.
    struct stat info;
    ASSERT_EQ(stat((home_ + "/.tolva").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // Termination ends the settings service, closes the catalogue and clears the product texts.
    // After that, the resource directory query reports E_NOT_INITIALIZED.
    RuntimeTerm();
    EXPECT_EQ(g_recorded.settingsTerms, 1);
    EXPECT_EQ(CatalogIsOpen(), 0);
    EXPECT_EQ(GetProductShortNameText(), nullptr);
    EXPECT_EQ(GetProductCodeText(), nullptr);
    WCHAR* dir = nullptr;
    EXPECT_EQ(GetResourceDir(&dir), E_NOT_INITIALIZED);
    // The store may still read the hive paths it was given.
    EXPECT_EQ(std::wstring(g_recorded.machine), Wide(root_.file("etc/tolva.registry")));
    RuntimeTerm(); // twice is harmless
}

TEST_F(RuntimeInitTest, FlagsSkipTheirSteps) {
    PlaceCatalogue("/usr/share/tolva", "vqml0409.mdb");
    // With both flags set, neither the settings service nor the hive store is called.
    ASSERT_EQ(Start(1, eRuntimeNoHives | eRuntimeNoSettings, 1, 1033), S_OK);
    EXPECT_EQ(g_recorded.hiveCalls, 0);
    EXPECT_EQ(g_recorded.settingsInits, 0);
    RuntimeTerm();

    ASSERT_EQ(Start(1, eRuntimeNoUserDir, 1, 1033, nullptr), E_FILE_NOT_FOUND)
        << "without a short id the catalogue is looked for in the data directory itself";
    // The product key falls back to "unknown" and is handed over even though the start then fails.
    EXPECT_EQ(g_recorded.productKey, L"unknown");
    struct stat info;
    EXPECT_NE(stat((home_ + "/.tolva").c_str(), &info), 0) << "flag 0x8 creates no directory";
}

TEST_F(RuntimeInitTest, WithoutHomeOnlyTheMachineAndUsersHivesAreSet) {
    PlaceCatalogue("/usr/share/tolva", "vqml0409.mdb");
    // A null unsets HOME and "" leaves it empty; the cast gives the list a single element type.
    for (const char* home : {static_cast<const char*>(nullptr), ""}) {
        env_.Set("HOME", home);
        ASSERT_EQ(Start(1, 0, 1, 1033), S_OK);
        EXPECT_NE(g_recorded.machine, nullptr);
        EXPECT_NE(g_recorded.users, nullptr);
        EXPECT_EQ(g_recorded.user, nullptr);
        RuntimeTerm();
    }
}

TEST_F(RuntimeInitTest, AFailedStartIsUndone) {
    // No catalogue file: the open's status, and nothing stays up.
    EXPECT_EQ(Start(1, 0, 1, 1033), E_FILE_NOT_FOUND);
    // The settings service was started before the catalogue open failed, and the undo ended it
    // again.
    EXPECT_EQ(g_recorded.settingsInits, 1);
    EXPECT_EQ(g_recorded.settingsTerms, 1);
    EXPECT_EQ(CatalogIsOpen(), 0);
    EXPECT_EQ(GetProductShortNameText(), nullptr);

    PlaceCatalogue("/usr/share/tolva", "vqml0409.mdb");
    // Now the catalogue exists but the settings start fails, and that status is what Start
    // returns.
    g_recorded.settingsResult = E_OUTOFMEMORY;
    EXPECT_EQ(Start(1, 0, 1, 1033), E_OUTOFMEMORY);
    EXPECT_EQ(CatalogIsOpen(), 0);

    // Without the configuration services the start cannot do its work.
    SetRuntimeConfigHooks(nullptr);
    EXPECT_EQ(Start(1, 0, 1, 1033), E_NOT_INITIALIZED);
    EXPECT_EQ(CatalogIsOpen(), 0);
}

TEST_F(RuntimeInitTest, DevelopmentLayoutUsesTheProgramsDirectory) {
    // No catalogue is placed here; the development layout finds its own, working from the
    // program's directory.
    ASSERT_EQ(Start(0, 0, 1, 1033), S_OK);
    EXPECT_EQ(CatalogIsOpen(), 1);
    WCHAR* resources = nullptr;
    ASSERT_EQ(GetResourceDir(&resources), S_OK);
    // The expected path keeps the ".." as it is, without normalising it.
    EXPECT_EQ(Take(resources), Wide(ProgramDir() + "/../Fic"));
    // A text of the shipped catalogue, so the right file was opened.
    EXPECT_EQ(Take(LoadCatalogString(0x10001)), L"The operation completed successfully.");
}

TEST_F(RuntimeInitTest, LanguageChangeReopensOnlyTheCatalogue) {
    PlaceCatalogue("/usr/share/tolva", "vqml0409.mdb");
    ASSERT_EQ(Start(1, 0, 1, 1033), S_OK);
    // The new language's catalogue is missing: the language and the open
    // catalogue stay, its texts still answer.
    EXPECT_EQ(RuntimeInitLanguage(1, 0, L"vyn_free", 3082, GetErrorMessageTable()),
              E_FILE_NOT_FOUND);
    EXPECT_EQ(CatalogIsOpen(), 1);
    EXPECT_EQ(Lcid(), 1033u);
    EXPECT_EQ(Take(LoadCatalogString(0x10001)), L"The operation completed successfully.");
    PlaceCatalogue("/usr/share/tolva", "vqml0c0a.mdb");
    // Once the file exists the switch succeeds. Settings and hives were still set up only once, at
    // Start.
    EXPECT_EQ(RuntimeInitLanguage(1, 0, L"vyn_free", 3082, GetErrorMessageTable()), S_OK);
    EXPECT_EQ(Lcid(), 3082u);
    EXPECT_EQ(CatalogIsOpen(), 1);
    EXPECT_EQ(g_recorded.settingsInits, 1);
    EXPECT_EQ(g_recorded.hiveCalls, 1);
}

TEST_F(RuntimeInitTest, LanguageFromLang) {
    struct Case {
        const char* lang;
        uint32_t lcid;
    };
    const Case cases[] = {
        {"pt_BR.UTF-8", 2070}, {"fr_FR.UTF-8", 1036}, {"de_DE", 1031}, {"es_ES.UTF-8", 1034},
        {"it", 1040},          {"ko_KR.UTF-8", 1042}, {"nl_NL", 1043}, {"en_GB.UTF-8", 1033},
        {"ja_JP.UTF-8", 1033}, {"C", 1033},           {"", 1033},      {nullptr, 1033}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang != nullptr ? c.lang : "(unset)");
        env_.Set("LANG", c.lang);
        // With useGiven 0 the language comes from LANG: "pt_BR" maps to 2070 rather than 1046. An
        // unsupported language, C, an empty value or an unset LANG all fall back to 1033.
        EXPECT_EQ(LanguageToLcid(0, 0), S_OK);
        EXPECT_EQ(Lcid(), c.lcid);
    }
    // With useGiven 1 the given lcid is taken when it is offered.
    EXPECT_EQ(LanguageToLcid(1, 1042), S_OK);
    EXPECT_EQ(Lcid(), 1042u);
    EXPECT_EQ(LanguageToLcid(1, 1046), S_OK); // Brazilian Portuguese is not offered
    EXPECT_EQ(Lcid(), 1033u);
}

TEST_F(RuntimeInitTest, DocumentationDirectoryFollowsTheLocalProductDirectory) {
    WCHAR* dir = nullptr;
    EXPECT_EQ(GetDocDir(&dir), E_NOT_INITIALIZED);
    PlaceCatalogue("/usr/share/tolva", "vqml0409.mdb");
    ASSERT_EQ(Start(1, 0, 1, 1033), S_OK);
    ASSERT_EQ(GetDocDir(&dir), S_OK);
    EXPECT_EQ(Take(dir), Wide(root_.path() + "/usr/share/doc/vyn_free"));
    // The test looks at the directory, not at the flags.
    ASSERT_EQ(mkdir(root_.file("usr/local").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root_.file("usr/local/share").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root_.file("usr/local/share/tolva").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root_.file("usr/local/share/tolva/vyn_free").c_str(), 0755), 0);
    ASSERT_EQ(GetDocDir(&dir), S_OK);
    EXPECT_EQ(Take(dir), Wide(root_.path() + "/usr/local/share/doc/vyn_free"));
}

TEST_F(RuntimeInitTest, BuildExpandedPathCreatesPrivateDirectories) {
    // Both $VYN_TEST_BASE and ${VYN_TEST_BASE} expand from the environment.
    env_.Set("VYN_TEST_BASE", root_.path().c_str());
    WCHAR* path = nullptr;
    ASSERT_EQ(BuildExpandedPath(L"$VYN_TEST_BASE/made", L"child", L"file.txt", &path), S_OK);
    EXPECT_EQ(Take(path), Wide(root_.path() + "/made/child/file.txt"));
    struct stat info;
    ASSERT_EQ(stat(root_.file("made/child").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The created directories carry no group or other permission bits.
    EXPECT_EQ(info.st_mode & 0077, 0u);
    ASSERT_EQ(BuildExpandedPath(L"${VYN_TEST_BASE}/made", nullptr, nullptr, &path), S_OK);
    EXPECT_EQ(Take(path), Wide(root_.path() + "/made"));
    // A directory that cannot be made is no error.
    ASSERT_EQ(BuildExpandedPath(L"/proc/none", nullptr, L"x", &path), S_OK);
    // The path is still built and returned.
    EXPECT_EQ(Take(path), L"/proc/none/x");
}

// Values are compared case-sensitively, so "GNOME" and "plasma" give eDesktopOther, as does an
// unset variable.
TEST(RuntimeServices, DesktopSessionKind) {
    struct Case {
        const char* value;
        int kind;
    };
    const Case cases[] = {
        {"gnome-classic", eDesktopGnome}, {"gnome", eDesktopGnome}, {"kde-plasma", eDesktopKde},
        {"xfce", eDesktopXfce},           {"twm", eDesktopTwm},     {"plasma", eDesktopOther},
        {"GNOME", eDesktopOther},         {nullptr, eDesktopOther}};
    for (const Case& c : cases) {
        // A fresh ScopedEnv for each case, so DESKTOP_SESSION is restored after every iteration.
        ScopedEnv env;
        env.Set("DESKTOP_SESSION", c.value);
        EXPECT_EQ(GetDesktopSessionKind(), c.kind) << (c.value ? c.value : "(unset)");
    }
}

// Tries to load the named locale for the character type category without touching the current
// locale, and frees it again.
bool LocaleInstalled(const char* name) {
    locale_t loaded = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
    if (loaded == static_cast<locale_t>(0))
        return false;
    freelocale(loaded);
    return true;
}

TEST(RuntimeServices, SystemUiLanguageLooksAtTheLocaleWithoutSwitchingIt) {
    struct Case {
        const char* lcAll;
        const char* lcCtype;
        const char* lang;
        uint32_t lcid;
    };
    // LC_ALL wins over LC_CTYPE, which wins over LANG, but a POSIX or C value does not count and
    // the next one is tried. A value that is not usable as a locale name gives 0, and an
    // unsupported language gives 1033.
    const Case cases[] = {
        {nullptr, "POSIX", "de_DE.UTF-8", 1031}, // the C type locale does not qualify; LANG does
        {nullptr, nullptr, "POSIX", 0},
        {nullptr, nullptr, nullptr, 0},
        {nullptr, nullptr, "pt_BR.UTF-8", 1046}, // Portugal's 2070 is not this mapping
        {nullptr, nullptr, "ja_JP.UTF-8", 1041},
        {nullptr, nullptr, "sv_SE.UTF-8", 1033},
        {nullptr, nullptr, "en", 0},         // too short for a locale name
        {"fr_FR.UTF-8", nullptr, "C", 1036}, // LC_ALL names the type locale
    };
    // Copied into a string because later setlocale calls may overwrite the text it points to. The
    // final check shows the lookup leaves the type locale as it was.
    const std::string before = setlocale(LC_CTYPE, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang != nullptr ? c.lang : "(unset)");
        // The LC_ALL case needs that locale generated on the host. Without it, the case fails with
        // a hint and is skipped instead of reporting a misleading lcid.
        if (c.lcAll != nullptr && !LocaleInstalled(c.lcAll)) {
            ADD_FAILURE() << c.lcAll << " is not generated (scripts/install-deps makes it)";
            continue;
        }
        ScopedEnv env;
        env.Set("LC_ALL", c.lcAll);
        env.Set("LC_CTYPE", c.lcCtype);
        env.Set("LANG", c.lang);
        EXPECT_EQ(GetSystemUiLanguage(), c.lcid);
    }
    EXPECT_EQ(before, setlocale(LC_CTYPE, nullptr));
}

TEST(RuntimeServices, GuidValueCopiesTheBytes) {
    const GUID guid = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    // GuidValue must return a GUID equal under operator== to the one passed in.
    EXPECT_TRUE(GuidValue(&guid) == guid);
}

} // namespace
