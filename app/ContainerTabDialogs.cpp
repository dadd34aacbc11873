#include "app/ContainerTabDialogs.h"

#include "app/HowToDialogs.h"
#include "app/PropertiesDialog.h"
#include "browser/ContainerActionsWidget.h"

namespace {

void ShowProperties(QWidget* parentWindow) {
    ShowPropertiesDialog(parentWindow);
}

void ShowHowToSend(QWidget* parentWindow) {
    RunHowToSendContainerDialog(parentWindow);
}

const ContainerTabDialogs kAppTabDialogs = {nullptr, ShowProperties, ShowHowToSend};

} // namespace

void RegisterAppContainerTabDialogs() {
    RegisterContainerTabDialogs(&kAppTabDialogs);
}
