// The seam through which the views run a drag: QDrag::exec by default; tests
// take the drag's data instead of running the platform's drag loop.
#pragma once
#ifndef VYN_INTERNAL_BROWSER
#error "this header is internal to vyn_browser"
#endif

#include <QDrag>

using DragRunner = void (*)(QDrag* drag);

// Installs runner (null: the default) and returns the one it replaces.
DragRunner SetDragRunner(DragRunner runner);
