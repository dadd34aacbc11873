/*
 * Adapters that the start-up registers so that dialogs of lower libraries can start two wizards
 * through hooks. ReplaceRsaKeyForAccesses passes the accesses dialog's call to
 * RunReplaceRsaKeyWizard. RescueForOpenPrompt runs the rescue wizard over the personal access
 * file.
 */
#include "wizards/WizardHooks.h"

#include "accessui/AccessesDialog.h"
#include "personal/UserAccess.h"
#include "widgets/OpenWnd.h"
#include "wizards/WizReplaceRsaKey.h"
#include "wizards/WizSosHelp.h"

namespace {

HRESULT ReplaceRsaKeyForAccesses(QWidget* parent, IVQCA* crypto, int mode, iCtlWrappings* wrappings,
                                 iEncryptionKey* key, const GUID* accessId, int* result,
                                 int keyUsage, int passwordRules) {
    // The dialog's result is 0 on every path, whatever the wizard does; only the returned status
    // tells success from failure.
    if (result != nullptr)
        *result = 0;
    return RunReplaceRsaKeyWizard(parent, crypto, mode, wrappings, key, accessId, nullptr, keyUsage,
                                  passwordRules);
}

HRESULT RescueForOpenPrompt(QWidget* parent, IVQCA* service, GUID* accessId, KEY_HANDLE* key) {
    VQUI_Settings settings = {};
    // The QWidget pointer travels in the HWND-typed parent field. ShowWizSosHelp reads it back as
    // a QWidget*. The flags stay zero, so failures show no error box.
    settings.parent = reinterpret_cast<HWND>(parent);
    // A null path selects the personal access file at its default place, and TRUE lets the wizard
    // offer page 217.
    return ShowWizSosHelp(&settings, service, nullptr, TRUE, key, accessId);
}

} // namespace

void RegisterAccessesReplaceRsaKeyWizard() {
    RegisterReplaceRsaKeyWizard(ReplaceRsaKeyForAccesses);
}

void RegisterOpenPromptRescueWizard() {
    RegisterOpenPromptRescue(RescueForOpenPrompt);
}
