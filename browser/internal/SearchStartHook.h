// The seam through which tests hold a search on its worker thread: the hook,
// when one is installed, runs on the search's thread before it asks the
// container manager, with the searched text and whether the search re-runs
// the one shown after a change.
#pragma once
#ifndef VYN_INTERNAL_BROWSER
#error "this header is internal to vyn_browser"
#endif

#include <functional>
#include <string>

#include "runtime/types.h"

using SearchStartHook = std::function<void(const std::wstring& text, BOOL refresh)>;

// An empty hook removes it. Install and remove it while no search runs.
void SetSearchStartHookForTesting(SearchStartHook hook);
