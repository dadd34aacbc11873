// The dialogs of a container tab that belong to the application above the
// browser: the container properties and how to send the container. The
// start-up gives them to the container tabs (with the GUI form of asking the
// user); the accesses dialog is not there yet, so that action still does
// nothing.
#pragma once

// Registers the properties and share dialogs with the container tabs.
void RegisterAppContainerTabDialogs();
