/*
 * Bundles the application's accesses, properties and how-to-send dialogs into one table and
 * registers it with the container tabs.
 */
#include "app/ContainerTabDialogs.h"

#include "accessui/AccessesDialog.h"
#include "app/HowToDialogs.h"
#include "app/PropertiesDialog.h"
#include "browser/ContainerActionsWidget.h"

namespace {

// Nothing is shown when the dialog cannot be prepared.
void ShowAccessList(QWidget* parentWindow) {
    iSyncDialog* dialog = nullptr;
    if (FAILED(CreateAccessesDialog(&dialog)))
        return;
    // Run is called only after a successful Init; Release follows on both paths.
    if (SUCCEEDED(dialog->Init(parentWindow)))
        dialog->Run();
    dialog->Release();
}

void ShowProperties(QWidget* parentWindow) {
    ShowPropertiesDialog(parentWindow);
}

void ShowHowToSend(QWidget* parentWindow) {
    RunHowToSendContainerDialog(parentWindow);
}

// The table has static storage, so the pointer registered stays valid for the whole program.
const ContainerTabDialogs kAppTabDialogs = {ShowAccessList, ShowProperties, ShowHowToSend};

} // namespace

void RegisterAppContainerTabDialogs() {
    RegisterContainerTabDialogs(&kAppTabDialogs);
}
