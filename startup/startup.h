// The start-up of the system: the one place that knows how the libraries are
// put together. A lower library that must reach a higher one declares a hook;
// StartVyn fills every hook in one order (bottom layer first), checks that
// each is filled and only then starts the runtime. A hook left empty stops
// the start with E_NOT_INITIALIZED and a trace line naming it, rather than an
// E_NOTIMPL deep inside a later operation.
//
// The program and its second-instance launcher call only StartVyn and
// StopVyn; tests start through them too, with their doubles
// (tests/support/startup.h).
//
// The order (each line: the hook, the lower library -> the library that fills it):
//   1. RuntimeConfigHooks and the jobs' registry operations, runtime -> config
//   2. SettingsHashLookup (the settings digest), config -> crypto
//   3. AppCertStoreRootHooks, config -> pki
//   4. AppSettingsHashFunction (the watermark check), config -> access
//   5. TrustServiceFactory (the verifying crypto service), pki -> cryptoservice
//   6. CertFileSearchFunction (the access-file search), pki -> access
//   7. ContainerSafeStorageFactory, pki -> container
//   8. the access-file loader's ways up: PersonalAccessSyncHooks (the sync
//      check that refreshes the personal access file, and that file's name,
//      which a search putting the cache first makes an exception of), access
//      -> personal access, and AccessFileCloudHooks (SharePoint locations),
//      access -> cloud
//   9. KfsPersonalServices (CreatePAK, the password rules), container -> personal
//      access: the password rules' own entries (RegisterPasswordRules), the
//      personal key and the mandatory accesses (RegisterPersonalAccess), then
//      the entries given in the options over them
//  10. KfsUserInteraction, container -> widgets (the GUI form) and the entries
//      given in the options over it; with the GUI form, the mandatory-access
//      warning dialog, personal access -> widgets (not checked: without it
//      the question is never answered Yes), and the certificate properties
//      dialog its certificate rows open, widgets -> accessui (not checked:
//      without it a click on such a row does nothing), and the search for
//      the user's certificate in the directory, personal access -> accessui
//      (not checked: without it the search counts as switched off), and the
//      container tabs' properties and share dialogs, browser -> app (not
//      checked: without them those actions do nothing); then, with either
//      form, the wizards two dialogs run on the GUI thread: the accesses
//      dialog's RSA-key replacement, accessui -> wizards, and the
//      container-open prompt's rescue, widgets -> wizards
//  11. QtMessageDelivery, runtime messages -> widgets
//  12. with the GUI form of step 10, the LDAP credential prompt, net -> widgets
//      (the simple authentication dialog); optional: without it a directory
//      that asks for credentials fails with E_NOT_INITIALIZED
// then the check of every hook, then AppRuntimeInit when asked for.
#pragma once

#include <cstdint>

#include "container/kfsuser.h"
#include "runtime/types.h"

struct VynStartOptions {
    // The widgets' GUI form of asking the user (step 10).
    bool guiUserInteraction = true;
    // Entries registered over the GUI form, or alone without it: tests and
    // headless tools give their scripted form here.
    const KfsUserInteraction* userInteraction = nullptr;
    // Entries registered over the personal-access layer's own (step 9):
    // tests give their scripted stand-ins here.
    const KfsPersonalServices* personalServices = nullptr;

    // The runtime's start (AppRuntimeInit) once every hook is filled; tests
    // that keep their own hives and settings leave it off.
    bool startRuntime = false;
    int fromInstall = 0;
    uint32_t runtimeFlags = 0;
    const WCHAR* shortId = nullptr;
    const WCHAR* productName = nullptr;
    int useGivenLcid = 0;
    uint32_t lcid = 0;
    uint32_t major = 0;
    uint32_t minor = 0;
};

// Fills every hook in the order above and checks them. On failure (a hook
// left empty: E_NOT_INITIALIZED; the runtime's start: its status) every hook
// is emptied again and the runtime left down.
HRESULT StartVyn(const VynStartOptions& options);
// Ends the runtime when StartVyn started it and empties every hook.
void StopVyn();

// The name of the first hook that is empty now, in start-up order, or null
// when all are filled.
const WCHAR* FirstMissingHook();
