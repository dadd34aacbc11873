// The personal-access layer's entries of the container layer's table
// (container/kfsuser.h, KfsPersonalServices): the personal access that gives
// each new container its value and the user's own access (a personal key
// object, loaded from the user's store and created with the user when there
// is none), and the accesses policy makes mandatory. The start-up module
// registers them before the program's own entries.
#pragma once

// Registers CreatePAK and AddMandatoryMembers (other entries stay) and the
// maker of personal access file objects.
void RegisterPersonalAccess();
