// The wizards that dialogs of lower libraries run through a hook: the
// accesses dialog's RSA-key replacement and the container-open prompt's
// rescue. The start-up registers both; each adapter turns the dialog's call
// into the wizard's runner.
#pragma once

// The accesses dialog's RSA-key replacement (RegisterReplaceRsaKeyWizard):
// the wizard on the GUI thread over the dialog's edited wrappings. The dialog
// keeps no new key (it reads the wrappings back), so the wizard closes it and
// the dialog's result is set to 0.
void RegisterAccessesReplaceRsaKeyWizard();

// The container-open prompt's rescue label (RegisterOpenPromptRescue): the
// rescue wizard over the personal access file, the prompt as its parent, a
// new password offered.
void RegisterOpenPromptRescueWizard();
