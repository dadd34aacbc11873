// The registered user-interaction and personal-access tables, and the
// container-open prompt's default text table.
#include "container/kfsuser.h"

// The size 46 appears here and in the header's extern declaration; changing only one of them fails
// to compile.
const unsigned OpenPromptDefaultTexts[46] = {
    0x602CB, 0x6029A, 0x6029B, 0x6029C, 0x6029D, 0x6029E, 0x6029F, 0x602A0, 0x602A1, 0x602A2,
    0x602A3, 0x602A4, 0x602A5, 0x602A6, 0x602A7, 0x602A8, 0x602A9, 0x602AA, 0x602AB, 0x602AC,
    0x602AD, 0x602AE, 0x602AF, 0x602B0, 0x602B1, 0x602B2, 0x602E5, 0x602B4, 0x602E7, 0x602B6,
    0x602E9, 0x602B8, 0x602EB, 0x602BA, 0x602BB, 0x602BC, 0x602BD, 0x602BE, 0x602BF, 0x602C0,
    0x602C1, 0x602C2, 0x602C3, 0x602C4, 0x602C5, 0x602C6,
};

namespace {

// Zero-initialised, so every entry stays null until a layer registers it.
KfsUserInteraction g_interaction = {};
KfsPersonalServices g_personal = {};

// Copies only a non-null entry, so registering null never unsets an entry; only the Clear
// functions do.
template <class T> void Fill(T* entry, T given) {
    if (given != nullptr)
        *entry = given;
}

} // namespace

void RegisterKfsUserInteraction(const KfsUserInteraction* entries) {
    // A null table is ignored and leaves the registered entries as they were.
    if (entries == nullptr)
        return;
    // Each field is copied by its own Fill line, so a field added to the struct is never
    // registered unless it gets a line here.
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
    // Same rule as above: one Fill line per field of KfsPersonalServices.
    Fill(&g_personal.CreatePAK, entries->CreatePAK);
    Fill(&g_personal.AddMandatoryMembers, entries->AddMandatoryMembers);
    Fill(&g_personal.ReadPasswordPolicy, entries->ReadPasswordPolicy);
    Fill(&g_personal.FreePasswordPolicy, entries->FreePasswordPolicy);
    Fill(&g_personal.RatePasswordStrength, entries->RatePasswordStrength);
}

// Value-initialisation nulls every entry, undoing all layers' registrations at once.
void ClearKfsUserInteraction() {
    g_interaction = KfsUserInteraction{};
}

void ClearKfsPersonalServices() {
    g_personal = KfsPersonalServices{};
}

// Hands out the live table, so callers see later registrations and clears through the same
// pointer.
const KfsUserInteraction* GetKfsUserInteraction() {
    return &g_interaction;
}

const KfsPersonalServices* GetKfsPersonalServices() {
    return &g_personal;
}
