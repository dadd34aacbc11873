// The GUI form of how the container layer asks the user
// (container/kfsuser.h): the widgets' message boxes, status boxes, file
// dialogs and wait dialog, each usable from any thread. The container-open
// prompt is not part of it yet; the start-up module refuses to start without
// one.
#pragma once

// Fills the user-interaction entries this library provides; entries another
// layer registered stay.
void RegisterGuiUserInteraction();
