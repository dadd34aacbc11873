// The dialogs of a container tab that belong to the application above the
// browser: the container's accesses, its properties and how to send the
// container. The start-up gives them to the container tabs (with the GUI form
// of asking the user).
#pragma once

// Registers the accesses, properties and share dialogs with the container tabs.
void RegisterAppContainerTabDialogs();
