// The GUI form of how the container layer asks the user
// (container/kfsuser.h): the container-open prompt with its option bits from
// the settings, the widgets' message boxes, status boxes, file dialogs and
// wait dialog, each usable from any thread. With it registered, every opening
// of a container that needs the user asks through the prompt on the GUI
// thread.
#pragma once

// Fills the user-interaction entries this library provides; entries another
// layer registered stay.
void RegisterGuiUserInteraction();
