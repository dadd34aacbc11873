// The application start in a temporary HOME: the language from the arguments
// or LANG, the catalogue, policy files, registry hives and folders it sets up,
// the certificate-store root, and the undo of a failed start. The installed
// layout is run twice: below a redirected data root, and in a private mount
// namespace with temporary directories bound over the real /usr/share/tolva
// and /usr/local/share/tolva.
#include "config/apppaths.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/product.h"
#include "config/registry.h"
#include "config/settings.h"
#include "pki/certstoreroot.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/sysconf.h"
#include "runtime/system.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/startup.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {
using vyntest::Wide;

using vyntest::Take;

// Copies the program's own path out of the buffer that ReadSelfExeLink fills, then releases that
// buffer with free, so callers get an owned std::string.
std::string ProgramPath() {
    char* exe = nullptr;
    EXPECT_EQ(ReadSelfExeLink(&exe), S_OK);
    std::string path = exe;
    free(exe);
    return path;
}
// Keeps everything before the last slash, so a program at /build/tests/t gives /build/tests.
// PlaceCatalogue and the namespace driver copy vqml0409.mdb from this directory.
std::string ProgramDir() {
    std::string path = ProgramPath();
    return path.substr(0, path.find_last_of('/'));
}

// A failing command is recorded as a non-fatal failure naming argv[0], so the test goes on with
// its later steps.
void RunOk(const std::vector<std::string>& argv) {
    EXPECT_EQ(vyntest::RunProgram(argv).exitCode, 0) << argv[0];
}

// Keeps the setuid, setgid and sticky bits as well as the permissions, so 0700 only matches a
// plain private directory. A failed stat returns all ones, which no expected mode equals.
uint32_t Mode(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return 0xFFFFFFFFu;
    return info.st_mode & 07777;
}

using vyntest::ScopedEnv;

// Records a failure and gives 0 when GetRuntimeLcid fails, so the comparison with the expected
// language fails too.
uint32_t RuntimeLcid() {
    uint32_t lcid = 0;
    EXPECT_EQ(GetRuntimeLcid(&lcid), S_OK);
    return lcid;
}

// A temporary HOME and system configuration directory, the data root below a
// temporary directory, and the certificate-store root registered.
class AppStartTest : public ::testing::Test {
protected:
    // The certificate-store hooks are registered before any Start, because a start without them
    // fails with E_NOT_INITIALIZED, as CertificateStoreRootFailureLeavesTheRuntimeDown shows. The
    // etc and home directories are made before they are handed over. LANG is C, so tests that
    // leave it alone get 1033. The product name is set back to the 13-character marker, so a name
    // given by an earlier start cannot show up in catalogue text.
    void SetUp() override {
        RegisterCertStoreRootHooks();
        SetDataRootForTesting(root_.path().c_str());
        RunOk({"mkdir", "-p", etc_, home_});
        SetSystemConfigDirForTesting(etc_.c_str());
        env_.Set("HOME", home_.c_str());
        env_.Set("LANG", "C");
        SetProductName(L"#PRODUCTNAME#", 13);
    }
    // The runtime is stopped before the hooks, data root and configuration directory it used are
    // cleared. Many tests already call AppRuntimeTerm, so this second call is expected to do no
    // harm.
    void TearDown() override {
        AppRuntimeTerm();
        SetAppCertStoreRootHooks(nullptr);
        SetDataRootForTesting(nullptr);
        SetSystemConfigDirForTesting(nullptr);
        RegistryResetHives();
        SetProductName(L"#PRODUCTNAME#", 13);
    }

    // The shipped catalogue under the name of lcid in root/<dataDir>/vyn_free.
    void PlaceCatalogue(const std::string& dataDir, uint32_t lcid) {
        // %04x gives four hex digits of the language: 1033 becomes vqml0409.mdb, 1031 becomes
        // vqml0407.mdb and 1036 becomes vqml040c.mdb.
        char name[32];
        snprintf(name, sizeof name, "vqml%04x.mdb", lcid);
        const std::string dir = root_.path() + dataDir + "/vyn_free";
        RunOk({"mkdir", "-p", dir});
        // The one English catalogue beside the program is copied under each name. Any language can
        // be made to look installed this way, while its texts stay English.
        RunOk({"cp", ProgramDir() + "/vqml0409.mdb", dir + "/" + name});
    }

    // useGiven 1 takes lcid as the language. useGiven 0 takes the language from LANG, as the LANG
    // test does with lcid 0. The leading 1 selects the layout below the data root;
    // DevelopmentLayoutFindsTheCatalogueBesideTheProgram passes 0 instead and finds ../Fic beside
    // the program.
    HRESULT Start(int useGiven, uint32_t lcid, uint32_t flags = 0,
                  const WCHAR* productName = L"Vyn! Free") {
        return AppRuntimeInit(1, flags, L"vyn_free", productName, useGiven, lcid, 25, 1);
    }

    // Builds the wide path that the getters are expected to return for a location below the
    // redirected data root.
    std::wstring Data(const std::string& path) const { return Wide(root_.path() + path); }

    // Declared before etc_ and home_, because members are initialised in declaration order and
    // their initialisers call root_.file.
    vyntest::TempDir root_;
    std::string etc_ = root_.file("etc/tolva");
    std::string home_ = root_.file("home/user");
    ScopedEnv env_;
};

TEST_F(AppStartTest, LanguageFromLangChoosesCatalogueAndDocumentationFolder) {
    struct Case {
        const char* lang;
        uint32_t lcid;
        const char* folder;
    };
    // Each LANG maps to a language and a documentation folder; C falls back to 1033 and "en".
    const Case cases[] = {{"de_DE.UTF-8", 1031, "de"},
                          {"fr_FR.UTF-8", 1036, "fr"},
                          {"pt_BR.UTF-8", 2070, "pt"},
                          {"C", 1033, "en"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        env_.Set("LANG", c.lang);
        PlaceCatalogue("/usr/share/tolva", c.lcid);
        // Catalogues placed by earlier iterations stay in the same root, so each start must pick
        // the one that matches its own LANG.
        ASSERT_EQ(Start(0, 0), S_OK);
        EXPECT_EQ(RuntimeLcid(), c.lcid);
        EXPECT_EQ(CatalogIsOpen(), 1);
        WCHAR* path = nullptr;
        ASSERT_EQ(GetUserGuidePath(&path), S_OK);
        EXPECT_EQ(Take(path),
                  Data("/usr/share/doc/vyn_free/") + Wide(c.folder) + L"/VYN! User Guide.pdf");
        ASSERT_EQ(GetWatermarksDir(&path), S_OK);
        EXPECT_EQ(Take(path), Data("/usr/share/tolva/vyn_free/Watermarks"));
        // Stopping at the end of each iteration means the next Start runs on a clean runtime
        // rather than acting as a language change.
        AppRuntimeTerm();
    }
}

TEST_F(AppStartTest, GivenLanguagesAndTheirDocumentationFolders) {
    struct Case {
        uint32_t lcid;
        uint32_t runtimeLcid;
        const WCHAR* folder;
    };
    // 3082 starts in its own language, but its guide is expected under "en". 1049 gets no
    // catalogue of its own, because PlaceCatalogue installs runtimeLcid, so that start falls back
    // to 1033.
    const Case cases[] = {{3082, 3082, L"en"}, {2070, 2070, L"pt"}, {1049, 1033, L"en"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lcid);
        PlaceCatalogue("/usr/share/tolva", c.runtimeLcid);
        ASSERT_EQ(Start(1, c.lcid), S_OK);
        EXPECT_EQ(RuntimeLcid(), c.runtimeLcid);
        WCHAR* path = nullptr;
        ASSERT_EQ(GetUserGuidePath(&path), S_OK);
        EXPECT_EQ(Take(path),
                  Data("/usr/share/doc/vyn_free/") + c.folder + L"/VYN! User Guide.pdf");
        AppRuntimeTerm();
    }
}

TEST_F(AppStartTest, StartSetsUpIdentitySettingsHivesAndPrivateDirectories) {
    PlaceCatalogue("/usr/share/tolva", 1033);
    // The policy files are named after the short id.
    std::ofstream(etc_ + "/vyn_free-policies.xml")
        << "<?xml version=\"1.0\"?>\n<root><policies><policy id=\"DisableTokenAccess\">"
           "<number>0</number><bool>True</bool></policy></policies></root>\n";
    ASSERT_EQ(Start(1, 1033, 0, L"Vyn! Free"), S_OK);

    EXPECT_STREQ(GetProductShortNameText(), L"vyn_free");
    EXPECT_STREQ(GetPolicySubfolderText(), L"vyn_free");
    WCHAR* code = nullptr;
    // The code obtained through GetProductCode must match the text that GetProductCodeText holds;
    // Take frees the returned copy.
    ASSERT_EQ(GetProductCode(nullptr, &code, nullptr), S_OK);
    EXPECT_EQ(Take(code), std::wstring(GetProductCodeText()));
    EXPECT_EQ(Take(GetProductNameText()), L"Vyn! Free");
    EXPECT_STREQ(GetStreamNamePrefix(), L"~vyn");
    EXPECT_EQ(GetSettingCount(), 256u);
    EXPECT_EQ(GetPolicyBool(kSettingDisableTokenAccess), TRUE);
    // The product name passed to Start replaces the marker in catalogue text, so the usage line
    // names Vyn! Free; compare WithoutProductNameTheMarkerStays.
    EXPECT_NE(Take(LoadCatalogString(0x110001)).find(L"Usage: Vyn! Free"), std::wstring::npos);

    // The user's values land in the current-user hive under HOME.
    ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"KEP", L"Probe", 7), S_OK);
    // The write creates the hive file under HOME, which shows that the user hive follows the HOME
    // set in SetUp.
    EXPECT_EQ(access((home_ + "/.tolva/tolva.registry").c_str(), F_OK), 0);
    // Jobs with a throttle reach the same store once the application has started.
    TimedJob job{[](void*, void*) -> HRESULT { return S_OK; },
                 nullptr,
                 nullptr,
                 nullptr,
                 nullptr,
                 5000,
                 L"AppStartProbe",
                 1000};
    // The callback only returns S_OK, so any other result would come from running the job itself.
    EXPECT_EQ(RunJobWithTimeout(&job), S_OK);

    // Both per-user directories are private to their owner.
    EXPECT_EQ(Mode(home_ + "/.tolva"), 0700u);
    EXPECT_EQ(Mode(home_ + "/.tolva/certstores"), 0700u);
    WCHAR* root = nullptr;
    ASSERT_EQ(GetCertStoreRoot(&root), S_OK);
    EXPECT_EQ(Take(root), Wide(home_ + "/.tolva/certstores"));

    AppRuntimeTerm();
    // After AppRuntimeTerm each path getter checked here answers E_NOT_INITIALIZED, and the
    // settings and catalogue are gone, so nothing from the start outlives it.
    EXPECT_EQ(GetCertStoreRoot(&root), E_NOT_INITIALIZED);
    WCHAR* path = nullptr;
    EXPECT_EQ(GetWatermarksDir(&path), E_NOT_INITIALIZED);
    EXPECT_EQ(GetUserGuidePath(&path), E_NOT_INITIALIZED);
    EXPECT_EQ(GetSettingCount(), 0u);
    EXPECT_EQ(CatalogIsOpen(), 0);
}

TEST_F(AppStartTest, WithoutProductNameTheMarkerStays) {
    PlaceCatalogue("/usr/share/tolva", 1033);
    // With no product name, the marker set back in SetUp stays in the catalogue text.
    ASSERT_EQ(Start(1, 1033, 0, nullptr), S_OK);
    EXPECT_NE(Take(LoadCatalogString(0x110001)).find(L"Usage: #PRODUCTNAME#"), std::wstring::npos);
}

TEST_F(AppStartTest, LocalProductDirectoryMovesDataWatermarksAndDocumentation) {
    // Only the /usr/local/share layout has a catalogue here. Finding it there moves the resource
    // directory, the watermarks and the documentation to /usr/local/share as well.
    PlaceCatalogue("/usr/local/share/tolva", 1033);
    ASSERT_EQ(Start(1, 1033), S_OK);
    WCHAR* path = nullptr;
    ASSERT_EQ(GetResourceDir(&path), S_OK);
    EXPECT_EQ(Take(path), Data("/usr/local/share/tolva/vyn_free"));
    ASSERT_EQ(GetWatermarksDir(&path), S_OK);
    EXPECT_EQ(Take(path), Data("/usr/local/share/tolva/vyn_free/Watermarks"));
    ASSERT_EQ(GetUserGuidePath(&path), S_OK);
    EXPECT_EQ(Take(path), Data("/usr/local/share/doc/vyn_free/en/VYN! User Guide.pdf"));
}

TEST_F(AppStartTest, LanguageChangeKeepsSettingsAndMovesTheUserGuide) {
    PlaceCatalogue("/usr/share/tolva", 1033);
    PlaceCatalogue("/usr/share/tolva", 1036);
    ASSERT_EQ(Start(1, 1033), S_OK);
    // Switching languages on a running runtime leaves the 256 settings loaded and changes only the
    // language and the guide folder.
    ASSERT_EQ(AppRuntimeInitNoSettings(0, L"vyn_free", 1036), S_OK);
    EXPECT_EQ(RuntimeLcid(), 1036u);
    EXPECT_EQ(GetSettingCount(), 256u);
    WCHAR* path = nullptr;
    ASSERT_EQ(GetUserGuidePath(&path), S_OK);
    EXPECT_EQ(Take(path), Data("/usr/share/doc/vyn_free/fr/VYN! User Guide.pdf"));
}

// Only the English catalogue ships: a language whose catalogue is not
// installed starts in English, and a change to it is refused with the
// catalogue in use left open.
TEST_F(AppStartTest, ALanguageWithoutItsCatalogueStartsInEnglishAndIsNotSwitchedTo) {
    PlaceCatalogue("/usr/share/tolva", 1033);
    // The first pass asks for 1031 through LANG; the second asks through the given language with
    // LANG=C. Both must end at 1033, because only vqml0409.mdb is installed.
    for (const auto& start : {std::make_pair(0, "de_DE.UTF-8"), std::make_pair(1, "C")}) {
        SCOPED_TRACE(start.second);
        env_.Set("LANG", start.second);
        ASSERT_EQ(Start(start.first, 1031), S_OK);
        EXPECT_EQ(RuntimeLcid(), 1033u);
        EXPECT_EQ(CatalogIsOpen(), 1);
        EXPECT_TRUE(CatalogLanguageInstalled(1033));
        EXPECT_FALSE(CatalogLanguageInstalled(1036));
        WCHAR* path = nullptr;
        ASSERT_EQ(GetUserGuidePath(&path), S_OK);
        EXPECT_EQ(Take(path), Data("/usr/share/doc/vyn_free/en/VYN! User Guide.pdf"));

        // The refused change keeps the language and the open catalogue, as the string read next
        // shows.
        EXPECT_EQ(AppRuntimeInitNoSettings(0, L"vyn_free", 1036), E_FILE_NOT_FOUND);
        EXPECT_EQ(RuntimeLcid(), 1033u);
        EXPECT_EQ(CatalogIsOpen(), 1);
        // The text comes from the catalogue still in use and must be freed with FreeCatalogString.
        WCHAR* text = LoadCatalogString(0x1101BF);
        EXPECT_EQ(std::wstring(text), L"English");
        FreeCatalogString(text);

        // Once installed, the language is there to be chosen.
        PlaceCatalogue("/usr/share/tolva", 1036);
        EXPECT_TRUE(CatalogLanguageInstalled(1036));
        EXPECT_EQ(AppRuntimeInitNoSettings(0, L"vyn_free", 1036), S_OK);
        EXPECT_EQ(RuntimeLcid(), 1036u);
        // Removing the French catalogue again lets the second pass start with only English
        // installed.
        RunOk({"rm", root_.path() + "/usr/share/tolva/vyn_free/vqml040c.mdb"});
        AppRuntimeTerm();
    }
}

TEST_F(AppStartTest, CertificateStoreRootFailureLeavesTheRuntimeDown) {
    PlaceCatalogue("/usr/share/tolva", 1033);
    RunOk({"mkdir", "-p", home_ + "/.tolva"});
    std::ofstream(home_ + "/.tolva/certstores") << "in the way";
    // A regular file where the certstores directory belongs makes the start fail. The checks after
    // it show that the catalogue, the settings and the identity are undone.
    EXPECT_EQ(Start(1, 1033), E_FILE_EXISTS);
    EXPECT_EQ(CatalogIsOpen(), 0);
    EXPECT_EQ(GetSettingCount(), 0u);
    EXPECT_EQ(GetProductShortNameText(), nullptr);
    // Flag 0x4 leaves the stores alone.
    EXPECT_EQ(Start(1, 1033, eRuntimeNoCertStoreRoot), S_OK);

    AppRuntimeTerm();
    // With the hooks cleared, a start fails, and nothing it began is left open.
    SetAppCertStoreRootHooks(nullptr);
    EXPECT_EQ(Start(1, 1033), E_NOT_INITIALIZED) << "no certificate-store service registered";
    EXPECT_EQ(CatalogIsOpen(), 0);
}

TEST_F(AppStartTest, WithoutHomeNoPerUserDirectoryOrStoreRootIsMade) {
    PlaceCatalogue("/usr/share/tolva", 1033);
    // With HOME unset the start still succeeds, but it makes no per-user directory. /.tolva is
    // checked so that a missing home is never turned into a directory at the filesystem root.
    env_.Set("HOME", nullptr);
    ASSERT_EQ(Start(1, 1033), S_OK);
    WCHAR* root = nullptr;
    EXPECT_EQ(GetCertStoreRoot(&root), E_NOT_INITIALIZED);
    EXPECT_EQ(access("/.tolva", F_OK), -1);
}

TEST_F(AppStartTest, DevelopmentLayoutFindsTheCatalogueBesideTheProgram) {
    // Passing 0 as the first argument uses the development layout, so no catalogue is placed. The
    // resource directory is ../Fic beside the test program, and its catalogue supplies the string.
    ASSERT_EQ(AppRuntimeInit(0, 0, L"vyn_free", nullptr, 1, 1033, 25, 1), S_OK);
    WCHAR* path = nullptr;
    ASSERT_EQ(GetResourceDir(&path), S_OK);
    EXPECT_EQ(Take(path), Wide(ProgramDir() + "/../Fic"));
    EXPECT_EQ(Take(LoadCatalogString(0x10001)), L"The operation completed successfully.");
}

// AppPafValuesHook and AppPafCheckHook answer E_NOTIMPL, and a and b keep 7 and 8, so the hook
// writes nothing. The default table's keyCreated answers E_NOTIMPL and its pafSkip answers S_OK.
// SetAppHookTable swaps in another table, and nullptr brings the default back.
TEST(AppHooks, FixedAnswers) {
    uint32_t a = 7, b = 8;
    EXPECT_EQ(AppPafValuesHook(1, L"/x", nullptr, &a, &b), E_NOTIMPL);
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(b, 8u);
    EXPECT_EQ(AppPafCheckHook(1), E_NOTIMPL);
    const AppHookTable* table = GetAppHookTable();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->keyCreated(nullptr, 0, 0, nullptr), E_NOTIMPL);
    EXPECT_EQ(table->pafSkip(), S_OK);
    const AppHookTable other = {nullptr, [] { return static_cast<HRESULT>(1); }};
    SetAppHookTable(&other);
    EXPECT_EQ(GetAppHookTable()->pafSkip(), 1);
    SetAppHookTable(nullptr);
    EXPECT_EQ(GetAppHookTable()->pafSkip(), S_OK);
}

// ---- The real installed layout, in a private mount namespace ----

constexpr const char kNamespaceMarker[] = "/usr/share/tolva/.vyn-namespace-test";

// Runs only inside the namespace that InstalledLayoutDriver sets up (disabled
// otherwise).
TEST(InstalledLayout, DISABLED_RealDataDirectories) {
    // Skips unless the marker made by the driver is visible, so running disabled tests by hand
    // never checks the real directories.
    if (access(kNamespaceMarker, F_OK) != 0)
        GTEST_SKIP() << "runs only in the private mount namespace its driver sets up";
    vyntest::TempDir etc;
    SetSystemConfigDirForTesting(etc.path().c_str());
    // The driver places the catalogue under /usr/local/share/tolva in only one of its two runs;
    // the presence of that directory picks which layout to expect.
    const bool local = access("/usr/local/share/tolva/vyn_free", F_OK) == 0;
    const std::wstring data = local ? L"/usr/local/share/tolva" : L"/usr/share/tolva";
    const std::wstring doc = local ? L"/usr/local/share/doc" : L"/usr/share/doc";

    VynStartOptions options = vyntest::StartedVyn::TestOptions();
    options.startRuntime = true;
    options.fromInstall = 1;
    options.shortId = L"vyn_free";
    options.productName = L"Vyn! Free";
    options.major = 25;
    options.minor = 1;
    auto started = std::make_unique<vyntest::StartedVyn>(options);
    ASSERT_EQ(started->status(), S_OK);
    // The driver sets LANG=de_DE.UTF-8 and installs the catalogue as vqml0407.mdb, the file name
    // for 1031.
    EXPECT_EQ(RuntimeLcid(), 1031u) << "LANG of the driver";
    WCHAR* path = nullptr;
    ASSERT_EQ(GetResourceDir(&path), S_OK);
    EXPECT_EQ(Take(path), data + L"/vyn_free");
    ASSERT_EQ(GetWatermarksDir(&path), S_OK);
    EXPECT_EQ(Take(path), data + L"/vyn_free/Watermarks");
    ASSERT_EQ(GetUserGuidePath(&path), S_OK);
    EXPECT_EQ(Take(path), doc + L"/vyn_free/de/VYN! User Guide.pdf");
    // The started runtime is torn down while the test configuration directory is still set.
    started.reset();
    SetSystemConfigDirForTesting(nullptr);
}

TEST(InstalledLayoutDriver, RunsTheStartOverBoundDataDirectories) {
    // Needs root, the unshare program and a trial unshare -m that succeeds; otherwise the test is
    // skipped.
    if (getuid() != 0 || !vyntest::HaveProgram("unshare") ||
        vyntest::RunProgram({"unshare", "-m", "true"}).exitCode != 0)
        GTEST_SKIP() << "a private mount namespace (unshare -m) is not permitted here";
    for (bool local : {false, true}) {
        SCOPED_TRACE(local ? "with /usr/local/share/tolva/vyn_free" : "/usr/share only");
        vyntest::TempDir dir;
        const std::string t = dir.path();
        // Empty mount points appear through overlays; the data is bound over them.
        RunOk({"mkdir", "-p", t + "/s/up/tolva", t + "/s/work", t + "/l/up/tolva", t + "/l/work",
               t + "/share-tolva/vyn_free", t + "/local-tolva", t + "/home"});
        RunOk({"touch", t + "/share-tolva/.vyn-namespace-test"});
        const std::string catalogueDir =
            local ? t + "/local-tolva/vyn_free" : t + "/share-tolva/vyn_free";
        RunOk({"mkdir", "-p", catalogueDir});
        // Copied as vqml0407.mdb, so the German LANG of the script finds its catalogue.
        RunOk({"cp", ProgramDir() + "/vqml0409.mdb", catalogueDir + "/vqml0407.mdb"});
        // set -e stops the script at the first mount that fails. $1 is the temporary directory and
        // $2 is this program, which is run again with only the disabled test.
        const std::string script =
            "set -e; T=\"$1\"; "
            "mount -t overlay overlay -o lowerdir=/usr/share,upperdir=$T/s/up,workdir=$T/s/work "
            "/usr/share; "
            "mount --bind $T/share-tolva /usr/share/tolva; "
            "mount -t overlay overlay -o lowerdir=/usr/local/share,upperdir=$T/l/up,workdir=$T/l/"
            "work /usr/local/share; "
            "mount --bind $T/local-tolva /usr/local/share/tolva; "
            "export HOME=$T/home LANG=de_DE.UTF-8; "
            "exec \"$2\" --gtest_also_run_disabled_tests "
            "--gtest_filter=InstalledLayout.DISABLED_RealDataDirectories";
        // unshare -m gives the script a private mount namespace. "sh" fills $0, so t and the
        // program path arrive as $1 and $2.
        const vyntest::ProcessResult result =
            vyntest::RunProgram({"unshare", "-m", "sh", "-c", script, "sh", t, ProgramPath()});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        // A pass that was not skipped proves the marker was visible, so the bind mounts really
        // covered /usr/share/tolva.
        EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("SKIPPED"), std::string::npos) << result.output;
        // HOME lies in the temporary directory, which the namespace does not hide, so the per-user
        // directory made inside the namespace can be checked from here.
        EXPECT_EQ(Mode(t + "/home/.tolva"), 0700u);
    }
    EXPECT_NE(access(kNamespaceMarker, F_OK), 0) << "the bind mounts stayed in their namespace";
}

} // namespace
