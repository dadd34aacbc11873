// The seam through which a container tab shows its context menu: by default
// the menu runs modally at the event's position; tests install a runner that
// reads the menu's entries and triggers one of them instead.
#pragma once
#ifndef VYN_INTERNAL_BROWSER
#error "this header is internal to vyn_browser"
#endif

#include <QPoint>

#include <functional>

class QMenu;

using ContextMenuRunner = std::function<void(QMenu* menu, const QPoint& position)>;

// An empty runner puts the default back.
void SetContextMenuRunnerForTesting(ContextMenuRunner runner);
