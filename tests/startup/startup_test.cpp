// The start-up: every hook filled and emptied again; a start with a hook
// missing fails, names it in the trace and leaves nothing registered; each
// layer fills only its own user-interaction entries.
#include "startup/startup.h"

#include <string>

#include <gtest/gtest.h>

#include "access/afloader.h"
#include "accessui/AccessesDialog.h"
#include "accessui/CertPropertiesDlg.h"
#include "config/apppaths.h"
#include "config/appsettings.h"
#include "config/settings.h"
#include "net/ldapserver.h"
#include "personal/PersonalAccessFile.h"
#include "personal/PersonalKey.h"
#include "pki/certfiles.h"
#include "pki/safestorage.h"
#include "pki/trust.h"
#include "runtime/messages.h"
#include "runtime/runtimeinit.h"
#include "runtime/status.h"
#include "tests/support/settings_override.h"
#include "tests/support/startup.h"
#include "tests/support/trace_capture.h"
#include "widgets/MandatoryWrnDlg.h"
#include "widgets/OpenWnd.h"
#include "widgets/OpenWndService.h"

namespace {

// Whether each hook outside the user tables is filled, as one bit per hook.
unsigned FilledHooks() {
    const bool filled[] = {
        GetRuntimeConfigHooks() != nullptr,          GetSettingsHashLookup() != nullptr,
        GetAppCertStoreRootHooks() != nullptr,       GetAppSettingsHashFunction() != nullptr,
        GetTrustServiceFactory() != nullptr,         GetCertFileSearchFunction() != nullptr,
        GetContainerSafeStorageFactory() != nullptr, GetQtMessageDelivery() != nullptr,
        GetReplaceRsaKeyWizard() != nullptr,         GetOpenPromptRescue() != nullptr,
        GetPersonalAccessSyncHooks() != nullptr,     GetAccessFileCloudHooks() != nullptr,
    };
    unsigned bits = 0;
    for (unsigned i = 0; i < sizeof filled / sizeof filled[0]; ++i)
        bits |= filled[i] ? 1u << i : 0u;
    return bits;
}

bool UserTablesEmpty() {
    const KfsUserInteraction* user = GetKfsUserInteraction();
    const KfsPersonalServices* personal = GetKfsPersonalServices();
    return user->CreateOpenWnd == nullptr && user->MessageBoxThreadSafe == nullptr &&
           user->ChooseFile == nullptr && user->SetWaitDialogVisible == nullptr &&
           personal->CreatePAK == nullptr && personal->RatePasswordStrength == nullptr;
}

TEST(Startup, FillsEveryHookAndEmptiesThemAgain) {
    ASSERT_EQ(FilledHooks(), 0u);
    {
        vyntest::StartedVyn started;
        ASSERT_EQ(started.status(), S_OK);
        EXPECT_EQ(FirstMissingHook(), nullptr);
        EXPECT_EQ(FilledHooks(), 0xFFFu);
        EXPECT_EQ(GetKfsUserInteraction()->ChooseFile,
                  vyntest::ScriptedKfsUser::Interaction().ChooseFile);
    }
    EXPECT_EQ(FilledHooks(), 0u);
    EXPECT_TRUE(UserTablesEmpty());
}

// A start that lacks a hook names it and registers nothing. (The personal
// layer fills its own entries, so only the user-interaction table can lack
// one.)
TEST(Startup, AMissingHookStopsTheStartAndIsNamed) {
    vyntest::ScriptedKfsUser user;
    KfsUserInteraction noChooser = vyntest::ScriptedKfsUser::Interaction();
    noChooser.ChooseFile = nullptr;
    KfsUserInteraction promptOnly = {};
    promptOnly.CreateOpenWnd = vyntest::ScriptedKfsUser::Interaction().CreateOpenWnd;
    promptOnly.GetOpenWndFlags = vyntest::ScriptedKfsUser::Interaction().GetOpenWndFlags;
    const KfsPersonalServices& personal = vyntest::ScriptedKfsUser::Personal();

    struct Case {
        const char* what;
        bool gui;
        const KfsUserInteraction* user;
        const KfsPersonalServices* personal;
        const wchar_t* named;
    };
    const Case cases[] = {
        {"scripted form without file choice", false, &noChooser, &personal,
         L"KfsUserInteraction.ChooseFile"},
        {"a prompt alone, no GUI form", false, &promptOnly, &personal,
         L"KfsUserInteraction.MessageBoxThreadSafe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The stand-in's own registration is emptied: only the start counts.
        ClearKfsUserInteraction();
        ClearKfsPersonalServices();
        vyntest::ScopedTraceCapture trace;
        ASSERT_EQ(trace.status(), S_OK);
        VynStartOptions options;
        options.guiUserInteraction = c.gui;
        options.userInteraction = c.user;
        options.personalServices = c.personal;
        EXPECT_EQ(StartVyn(options), E_NOT_INITIALIZED);
        const std::wstring text = trace.Finish();
        EXPECT_NE(text.find(std::wstring(L"[START] Not started: no ") + c.named),
                  std::wstring::npos)
            << std::string(text.begin(), text.end());
        EXPECT_EQ(FilledHooks(), 0u);
        EXPECT_TRUE(UserTablesEmpty());
    }
}

// The password rules fill the rating entries themselves: a program that
// gives only its personal access starts, and new container passwords are
// rated by the rules of the settings; entries a program gives take their place.
TEST(Startup, ThePasswordRulesFillTheRatingEntries) {
    vyntest::ScopedSettingsOverride settings; // the table defaults: six different characters
    vyntest::ScriptedKfsUser user;
    ClearKfsPersonalServices();
    KfsPersonalServices accessOnly = {};
    accessOnly.CreatePAK = vyntest::ScriptedKfsUser::Personal().CreatePAK;
    accessOnly.AddMandatoryMembers = vyntest::ScriptedKfsUser::Personal().AddMandatoryMembers;
    VynStartOptions options;
    options.guiUserInteraction = false;
    options.userInteraction = &vyntest::ScriptedKfsUser::Interaction();
    options.personalServices = &accessOnly;
    ASSERT_EQ(StartVyn(options), S_OK);
    const KfsPersonalServices* personal = GetKfsPersonalServices();
    ASSERT_NE(personal->ReadPasswordPolicy, nullptr);
    ASSERT_NE(personal->FreePasswordPolicy, nullptr);
    ASSERT_NE(personal->RatePasswordStrength, nullptr);
    KfsPasswordPolicy* policy = personal->ReadPasswordPolicy(kSettingVynPwdMinimalQuality, 0);
    ASSERT_NE(policy, nullptr);
    const struct {
        const wchar_t* password;
        uint32_t level;
    } cases[] = {{L"abcdef", kPasswordStrong}, {L"abcdea", kPasswordWeak}, {L"", kPasswordWeak}};
    for (const auto& c : cases) {
        uint32_t level = 0;
        EXPECT_EQ(personal->RatePasswordStrength(
                      c.password, static_cast<uint32_t>(wcslen(c.password)), policy, &level),
                  S_OK);
        EXPECT_EQ(level, c.level) << std::string(c.password, c.password + wcslen(c.password));
    }
    personal->FreePasswordPolicy(policy);
    EXPECT_TRUE(user.ratedPasswords.empty());
    StopVyn();

    options.personalServices = &vyntest::ScriptedKfsUser::Personal();
    ASSERT_EQ(StartVyn(options), S_OK);
    EXPECT_EQ(GetKfsPersonalServices()->RatePasswordStrength,
              vyntest::ScriptedKfsUser::Personal().RatePasswordStrength);
    EXPECT_EQ(GetKfsPersonalServices()->ReadPasswordPolicy,
              vyntest::ScriptedKfsUser::Personal().ReadPasswordPolicy);
    StopVyn();
}

// The GUI form fills the container-open prompt's entries: with it, every
// opening of a container asks through the prompt.
TEST(Startup, GuiFormAsksThroughThePrompt) {
    // The scripted form over it, without a prompt of its own.
    KfsUserInteraction noPrompt = vyntest::ScriptedKfsUser::Interaction();
    noPrompt.CreateOpenWnd = nullptr;
    noPrompt.GetOpenWndFlags = nullptr;
    VynStartOptions options;
    options.guiUserInteraction = true;
    options.userInteraction = &noPrompt;
    vyntest::StartedVyn started(options);
    ASSERT_EQ(started.status(), S_OK);
    const KfsUserInteraction* user = GetKfsUserInteraction();
    EXPECT_EQ(user->CreateOpenWnd, &CreateKfsOpenPrompt);
    EXPECT_EQ(user->GetOpenWndFlags, &GetOpenWndFlags);
}

// The directory's credential prompt comes with the GUI form only, and the
// stop takes it away again.
TEST(Startup, TheGuiFormFillsTheDirectoryPrompt) {
    auto current = [] {
        LdapCredentialPromptFunction prompt = SetLdapCredentialPrompt(nullptr);
        SetLdapCredentialPrompt(prompt);
        return prompt;
    };
    for (bool gui : {false, true}) {
        SCOPED_TRACE(gui);
        VynStartOptions options;
        options.guiUserInteraction = gui;
        options.userInteraction = &vyntest::ScriptedKfsUser::Interaction();
        {
            vyntest::StartedVyn started(options);
            ASSERT_EQ(started.status(), S_OK);
            EXPECT_EQ(current() != nullptr, gui);
        }
        EXPECT_EQ(current(), nullptr);
    }
}

// The certificate dialog that the mandatory-access warning opens comes with
// the GUI form only, and the stop takes it away again.
TEST(Startup, TheGuiFormFillsTheCertificateDialog) {
    for (bool gui : {false, true}) {
        SCOPED_TRACE(gui);
        VynStartOptions options;
        options.guiUserInteraction = gui;
        options.userInteraction = &vyntest::ScriptedKfsUser::Interaction();
        {
            vyntest::StartedVyn started(options);
            ASSERT_EQ(started.status(), S_OK);
            EXPECT_EQ(GetCertificatePropertiesDialog(),
                      gui ? &ShowCertificatePropertiesOver : nullptr);
        }
        EXPECT_EQ(GetCertificatePropertiesDialog(), nullptr);
    }
}

// The search for the user's certificate and the personal-key wizard that
// creating a personal key runs come with the GUI form only, and go at stop.
TEST(Startup, TheGuiFormFillsThePersonalKeyCreation) {
    for (bool gui : {false, true}) {
        SCOPED_TRACE(gui);
        VynStartOptions options;
        options.guiUserInteraction = gui;
        options.userInteraction = &vyntest::ScriptedKfsUser::Interaction();
        {
            vyntest::StartedVyn started(options);
            ASSERT_EQ(started.status(), S_OK);
            const PersonalKeyCreationHooks hooks = CurrentPersonalKeyCreationHooks();
            EXPECT_EQ(hooks.FindUserCertificates != nullptr, gui);
            EXPECT_EQ(hooks.ShowWizAutoKey != nullptr, gui);
        }
        const PersonalKeyCreationHooks hooks = CurrentPersonalKeyCreationHooks();
        EXPECT_EQ(hooks.FindUserCertificates, nullptr);
        EXPECT_EQ(hooks.ShowWizAutoKey, nullptr);
    }
}

HRESULT WaitTaskOfTest(HWND, uint32_t, const WCHAR*, const WCHAR*, PersonalWaitTask task,
                       void* argument) {
    return task(argument);
}

// The personal-access-file wizard that creating the personal access file runs
// comes with the GUI form only, leaves the table's other entry as it was, and
// goes at stop.
TEST(Startup, TheGuiFormFillsThePersonalAccessFileCreation) {
    for (bool gui : {false, true}) {
        SCOPED_TRACE(gui);
        PersonalAccessFileHooks before = {};
        before.RunWaitTask = WaitTaskOfTest;
        RegisterPersonalAccessFileHooks(&before);
        VynStartOptions options;
        options.guiUserInteraction = gui;
        options.userInteraction = &vyntest::ScriptedKfsUser::Interaction();
        {
            vyntest::StartedVyn started(options);
            ASSERT_EQ(started.status(), S_OK);
            const PersonalAccessFileHooks hooks = CurrentPersonalAccessFileHooks();
            EXPECT_EQ(hooks.ShowWizGenPaf != nullptr, gui);
            EXPECT_EQ(hooks.RunWaitTask, &WaitTaskOfTest);
        }
        const PersonalAccessFileHooks hooks = CurrentPersonalAccessFileHooks();
        EXPECT_EQ(hooks.ShowWizGenPaf, nullptr);
        EXPECT_EQ(hooks.RunWaitTask, nullptr);
    }
}

// The GUI form fills the widgets' entries, a scripted prompt registered over
// it replaces only the prompt's entries: neither registration wipes the
// other's.
TEST(Startup, EachLayerFillsOnlyItsOwnEntries) {
    const KfsUserInteraction& scripted = vyntest::ScriptedKfsUser::Interaction();
    KfsUserInteraction promptOnly = {};
    promptOnly.CreateOpenWnd = scripted.CreateOpenWnd;
    promptOnly.GetOpenWndFlags = scripted.GetOpenWndFlags;
    VynStartOptions options;
    options.guiUserInteraction = true;
    options.userInteraction = &promptOnly;
    vyntest::StartedVyn started(options);
    ASSERT_EQ(started.status(), S_OK);
    const KfsUserInteraction* user = GetKfsUserInteraction();
    EXPECT_EQ(user->CreateOpenWnd, scripted.CreateOpenWnd);
    EXPECT_NE(user->MessageBoxThreadSafe, nullptr);
    EXPECT_NE(user->MessageBoxThreadSafe, scripted.MessageBoxThreadSafe);
    EXPECT_NE(user->ChooseFile, scripted.ChooseFile);

    // A later layer's entries leave the earlier ones in place.
    KfsUserInteraction chooserOnly = {};
    chooserOnly.ChooseFile = scripted.ChooseFile;
    RegisterKfsUserInteraction(&chooserOnly);
    EXPECT_EQ(user->ChooseFile, scripted.ChooseFile);
    EXPECT_EQ(user->CreateOpenWnd, scripted.CreateOpenWnd);
    EXPECT_NE(user->MessageBoxForWindow, nullptr);
}

} // namespace
