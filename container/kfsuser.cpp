// The registered user-interaction and personal-access tables.
#include "container/kfsuser.h"

namespace {

KfsUserInteraction g_interaction = {};
KfsPersonalServices g_personal = {};

template <class T> void Fill(T* entry, T given) {
    if (given != nullptr)
        *entry = given;
}

} // namespace

void RegisterKfsUserInteraction(const KfsUserInteraction* entries) {
    if (entries == nullptr)
        return;
    Fill(&g_interaction.CreateOpenWnd, entries->CreateOpenWnd);
    Fill(&g_interaction.GetOpenWndFlags, entries->GetOpenWndFlags);
    Fill(&g_interaction.MessageBoxThreadSafe, entries->MessageBoxThreadSafe);
    Fill(&g_interaction.MessageBoxForWindow, entries->MessageBoxForWindow);
    Fill(&g_interaction.ShowStatusMessage, entries->ShowStatusMessage);
    Fill(&g_interaction.ChooseFile, entries->ChooseFile);
    Fill(&g_interaction.SetWaitDialogVisible, entries->SetWaitDialogVisible);
}

void RegisterKfsPersonalServices(const KfsPersonalServices* entries) {
    if (entries == nullptr)
        return;
    Fill(&g_personal.CreatePAK, entries->CreatePAK);
    Fill(&g_personal.AddMandatoryMembers, entries->AddMandatoryMembers);
    Fill(&g_personal.ReadPasswordPolicy, entries->ReadPasswordPolicy);
    Fill(&g_personal.FreePasswordPolicy, entries->FreePasswordPolicy);
    Fill(&g_personal.RatePasswordStrength, entries->RatePasswordStrength);
}

void ClearKfsUserInteraction() {
    g_interaction = KfsUserInteraction{};
}

void ClearKfsPersonalServices() {
    g_personal = KfsPersonalServices{};
}

const KfsUserInteraction* GetKfsUserInteraction() {
    return &g_interaction;
}

const KfsPersonalServices* GetKfsPersonalServices() {
    return &g_personal;
}
