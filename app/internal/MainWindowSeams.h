// The main window's seams for tests: the restart of the runtime's language
// that a language change runs before the translations are replaced (the
// product's restart reopens the installed catalogue of that language), and
// the call that opens or creates a container in a tab, so that a test sees
// which action the buttons, shortcuts and drops reach.
#pragma once
#ifndef VYN_INTERNAL_APP
#error "this header is internal to vyn_app"
#endif

#include <functional>

#include "runtime/types.h"

using LanguageRestartFn = HRESULT (*)(uint32_t flags, const WCHAR* shortId, uint32_t lcid);

// Null restores the product's restart.
void SetLanguageRestartForTesting(LanguageRestartFn restart);

// Replaces the container tabs' openContainerInTab(create, path, -1, open mode)
// for the main window's container actions; an empty hook restores it.
using OpenInTabHook = std::function<HRESULT(int create, const WCHAR* path, int openMode)>;
void SetOpenInTabForTesting(OpenInTabHook hook);
