/*
 * Wires the program's modules together at start-up by registering each cross-module hook in a
 * fixed order, then checks a table of required hooks and, if asked, starts the runtime. StartVyn
 * does the registrations and adds the dialog-based ones only when options.guiUserInteraction is
 * set. If any table entry is unfilled, or the runtime's start fails, every hook is cleared again
 * and the error returned. g_runtimeStarted records whether AppRuntimeInit succeeded, so StopVyn
 * calls AppRuntimeTerm only then, before it empties the hooks.
 */
#include "startup/startup.h"

#include <cstdlib>

#include "access/afloader.h"
#include "access/hashbuffer.h"
#include "accessui/AccessesDialog.h"
#include "accessui/CertPropertiesDlg.h"
#include "accessui/UserCertFinder.h"
#include "app/ContainerTabDialogs.h"
#include "browser/ContainerActionsWidget.h"
#include "cloud/sharepointlocations.h"
#include "config/apppaths.h"
#include "config/appsettings.h"
#include "config/settings.h"
#include "container/vynstorage.h"
#include "crypto/settingshash.h"
#include "cryptoservice/cryptoservice.h"
#include "net/ldapserver.h"
#include "personal/MandatoryWarning.h"
#include "personal/PasswordRules.h"
#include "personal/PersonalAccessFile.h"
#include "personal/PersonalKey.h"
#include "personal/PersonalServices.h"
#include "personal/UserAccess.h"
#include "pki/certfiles.h"
#include "pki/certstoreroot.h"
#include "pki/safestorage.h"
#include "pki/trust.h"
#include "runtime/messages.h"
#include "runtime/runtimeinit.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "runtime/trace.h"
#include "widgets/MandatoryWrnDlg.h"
#include "widgets/OpenWnd.h"
#include "widgets/SimpleAuthenticationDialog.h"
#include "widgets/UserInteraction.h"
#include "widgets/VQMsgToQt.h"
#include "wizards/WizAutoKey.h"
#include "wizards/WizGenPaf.h"
#include "wizards/WizardHooks.h"

namespace {

// Set only after AppRuntimeInit succeeds and reset by StopVyn, so a skipped or failed runtime
// start is never terminated.
bool g_runtimeStarted = false;

// The directory's credential prompt in its GUI form: the simple
// authentication dialog, run on the GUI thread while a worker waits.
HRESULT PromptLdapCredentialsInDialog(const WCHAR* offeredUser, const uint32_t textIds[4],
                                      HRESULT previous, WCHAR** userName, WCHAR** password) {
    *userName = nullptr;
    *password = nullptr;
    // The outputs are nulled first so the caller sees null on every failure path; the offered name
    // is copied because the dialog receives user by address.
    WCHAR* user = nullptr;
    if (offeredUser != nullptr && FAILED(WideStrDup(offeredUser, &user)))
        return E_OUTOFMEMORY;
    WCHAR* typed = nullptr;
    // The four text identifiers and the previous result are handed to the dialog as its
    // parameters, in that order.
    const stVQQtSimpleAuthDlgParams params = {textIds[0], textIds[1], textIds[2], textIds[3],
                                              previous};
    const HRESULT hr = PromptSimpleAuthentication(&user, &typed, nullptr, FALSE, nullptr, &params);
    // On failure the copy of the offered name is freed and both outputs stay null.
    if (FAILED(hr)) {
        free(user);
        return hr;
    }
    *userName = user;
    *password = typed;
    // On success the caller owns both strings.
    return S_OK;
}

// Every hook with the test that it is filled, in start-up order.
struct Hook {
    // The text FirstMissingHook returns and the start trace prints after "no".
    const WCHAR* name;
    // Returns true when the hook's getter yields everything the entry requires.
    bool (*filled)();
};

// Table order decides which hook is reported when several are absent. Entries for hook structs
// test each member pointer, so a struct registered with one member left null still counts as
// missing. The hooks EmptyHooks clears that have no entry here, such as the mandatory warning, the
// LDAP credential prompt and the container tab dialogs, may stay empty without stopping the start.
const Hook kHooks[] = {
    {L"RuntimeConfigHooks (runtime -> config)", [] { return GetRuntimeConfigHooks() != nullptr; }},
    {L"SettingsHashLookup (config -> crypto)", [] { return GetSettingsHashLookup() != nullptr; }},
    {L"AppCertStoreRootHooks (config -> pki)",
     [] { return GetAppCertStoreRootHooks() != nullptr; }},
    {L"AppSettingsHashFunction (config -> access)",
     [] { return GetAppSettingsHashFunction() != nullptr; }},
    {L"TrustServiceFactory (pki -> cryptoservice)",
     [] { return GetTrustServiceFactory() != nullptr; }},
    {L"CertFileSearchFunction (pki -> access)",
     [] { return GetCertFileSearchFunction() != nullptr; }},
    {L"ContainerSafeStorageFactory (pki -> container)",
     [] { return GetContainerSafeStorageFactory() != nullptr; }},
    {L"PersonalAccessSyncHooks (access -> personal access)",
     [] {
         const PersonalAccessSyncHooks* hooks = GetPersonalAccessSyncHooks();
         return hooks != nullptr && hooks->IsPersonalAccessFileToSync != nullptr &&
                hooks->CheckPersonalAccessSync != nullptr &&
                hooks->GetPersonalAccessFileName != nullptr;
     }},
    {L"AccessFileCloudHooks (access -> cloud)",
     [] {
         const AccessFileCloudHooks* hooks = GetAccessFileCloudHooks();
         return hooks != nullptr && hooks->IsSharePointUrl != nullptr &&
                hooks->ConnectWebMetadataStorage != nullptr &&
                hooks->LoadWebAccessFile != nullptr && hooks->GetWebAccessFileTime != nullptr &&
                hooks->DownloadWebAccessFile != nullptr && hooks->UploadWebAccessFile != nullptr;
     }},
    {L"KfsPersonalServices.CreatePAK (container -> personal access)",
     [] { return GetKfsPersonalServices()->CreatePAK != nullptr; }},
    {L"KfsPersonalServices.AddMandatoryMembers (container -> personal access)",
     [] { return GetKfsPersonalServices()->AddMandatoryMembers != nullptr; }},
    {L"KfsPersonalServices.ReadPasswordPolicy (container -> personal access)",
     [] { return GetKfsPersonalServices()->ReadPasswordPolicy != nullptr; }},
    {L"KfsPersonalServices.FreePasswordPolicy (container -> personal access)",
     [] { return GetKfsPersonalServices()->FreePasswordPolicy != nullptr; }},
    {L"KfsPersonalServices.RatePasswordStrength (container -> personal access)",
     [] { return GetKfsPersonalServices()->RatePasswordStrength != nullptr; }},
    {L"KfsUserInteraction.CreateOpenWnd (container -> the container-open prompt)",
     [] { return GetKfsUserInteraction()->CreateOpenWnd != nullptr; }},
    {L"KfsUserInteraction.GetOpenWndFlags (container -> the container-open prompt)",
     [] { return GetKfsUserInteraction()->GetOpenWndFlags != nullptr; }},
    {L"KfsUserInteraction.MessageBoxThreadSafe (container -> widgets)",
     [] { return GetKfsUserInteraction()->MessageBoxThreadSafe != nullptr; }},
    {L"KfsUserInteraction.MessageBoxForWindow (container -> widgets)",
     [] { return GetKfsUserInteraction()->MessageBoxForWindow != nullptr; }},
    {L"KfsUserInteraction.ShowStatusMessage (container -> widgets)",
     [] { return GetKfsUserInteraction()->ShowStatusMessage != nullptr; }},
    {L"KfsUserInteraction.ChooseFile (container -> widgets)",
     [] { return GetKfsUserInteraction()->ChooseFile != nullptr; }},
    {L"KfsUserInteraction.SetWaitDialogVisible (container -> widgets)",
     [] { return GetKfsUserInteraction()->SetWaitDialogVisible != nullptr; }},
    {L"QtMessageDelivery (runtime -> widgets)", [] { return GetQtMessageDelivery() != nullptr; }},
    {L"ReplaceRsaKeyWizard (accessui -> wizards)",
     [] { return GetReplaceRsaKeyWizard() != nullptr; }},
    {L"OpenPromptRescue (widgets -> wizards)", [] { return GetOpenPromptRescue() != nullptr; }},
};

// Clears every hook, including those the table does not check, so after a failed start or StopVyn
// a later StartVyn begins from empty hooks.
void EmptyHooks() {
    SetRuntimeConfigHooks(nullptr);
    RegisterTimedJobRegistry(nullptr);
    SetSettingsHashLookup(nullptr);
    SetAppCertStoreRootHooks(nullptr);
    SetAppSettingsHashFunction(nullptr);
    SetTrustServiceFactory(nullptr);
    SetCertFileSearchFunction(nullptr);
    SetContainerSafeStorageFactory(nullptr);
    RegisterPersonalAccessSyncHooks(nullptr);
    RegisterAccessFileCloudHooks(nullptr);
    ClearKfsPersonalServices();
    ClearKfsUserInteraction();
    RegisterMandatoryWarning(nullptr);
    RegisterCertificatePropertiesDialog(nullptr);
    RegisterReplaceRsaKeyWizard(nullptr);
    RegisterPersonalKeyCreationHooks(nullptr);
    RegisterPersonalAccessFileHooks(nullptr);
    RegisterContainerTabDialogs(nullptr);
    SetQtMessageDelivery(nullptr);
    SetLdapCredentialPrompt(nullptr);
    RegisterOpenPromptRescue(nullptr);
}

} // namespace

// Returns the name of the first entry in table order whose test fails, or null when every entry
// passes.
const WCHAR* FirstMissingHook() {
    for (const Hook& hook : kHooks)
        if (!hook.filled())
            return hook.name;
    return nullptr;
}

HRESULT StartVyn(const VynStartOptions& options) {
    RegisterRuntimeConfigHooks();                          // 1
    RegisterSettingsDigestHashes();                        // 2
    RegisterCertStoreRootHooks();                          // 3
    RegisterWatermarkHash();                               // 4
    RegisterTrustServiceFactory();                         // 5
    RegisterAccessFileSearch();                            // 6
    RegisterVynStorage();                                  // 7
    RegisterPersonalAccessSync();                          // 8: the loader's sync check,
    RegisterSharePointLocations();                         //    its SharePoint locations
    RegisterPasswordRules();                               // 9: the rules' rating entries,
    RegisterPersonalAccess();                              //    the personal key's entries,
    RegisterKfsPersonalServices(options.personalServices); //    then the program's own
    // Dialog-based hooks are registered only for a GUI start, and they are in place before
    // RegisterKfsUserInteraction takes the options' user interaction.
    if (options.guiUserInteraction) {                      // 10
        RegisterGuiUserInteraction();
        RegisterMandatoryWarningDialog();
        RegisterCertificatePropertiesHook();
        RegisterUserCertFinder();
        RegisterPersonalKeyWizard();
        RegisterPersonalAccessFileWizard();
        RegisterAppContainerTabDialogs();
    }
    RegisterKfsUserInteraction(options.userInteraction);
    RegisterAccessesReplaceRsaKeyWizard(); // 10: the wizards two dialogs run
    RegisterOpenPromptRescueWizard();
    RegisterVQMsgToQt();            // 11
    // The LDAP prompt is set only for a GUI start; it has no kHooks entry, so leaving it unset
    // does not fail the start.
    if (options.guiUserInteraction) // 12
        SetLdapCredentialPrompt(PromptLdapCredentialsInDialog);

    // The check runs after every registration, so a hook filled by any step counts. On a miss the
    // trace names the hook, all hooks are cleared and the runtime is not started.
    if (const WCHAR* missing = FirstMissingHook()) {
        if (TraceIsOpen())
            TraceWrite(TraceGetGlobal(), kTracePlain, L"[START] Not started: no %ls", missing);
        EmptyHooks();
        return E_NOT_INITIALIZED;
    }
    // The runtime starts only once the check has passed, and only when the options ask for it.
    if (options.startRuntime) {
        const HRESULT hr = AppRuntimeInit(
            options.fromInstall, options.runtimeFlags, options.shortId, options.productName,
            options.useGivenLcid, options.lcid, options.major, options.minor);
        // A failed runtime start also clears every hook and returns the runtime's own result,
        // while g_runtimeStarted stays false.
        if (FAILED(hr)) {
            if (TraceIsOpen())
                TraceWrite(TraceGetGlobal(), kTracePlain,
                           L"[START] Not started: the runtime's start failed (0x%08X)",
                           static_cast<unsigned>(hr));
            EmptyHooks();
            return hr;
        }
        g_runtimeStarted = true;
    }
    return S_OK;
}

void StopVyn() {
    // The runtime is terminated while the hooks are still registered, and they are emptied only
    // afterwards; a second call skips AppRuntimeTerm and just empties the hooks again.
    if (g_runtimeStarted)
        AppRuntimeTerm();
    g_runtimeStarted = false;
    EmptyHooks();
}
