// The main window's seam for tests: the restart of the runtime's language
// that a language change runs before the translations are replaced (the
// product's restart reopens the installed catalogue of that language).
#pragma once
#ifndef VYN_INTERNAL_APP
#error "this header is internal to vyn_app"
#endif

#include "runtime/types.h"

using LanguageRestartFn = HRESULT (*)(uint32_t flags, const WCHAR* shortId, uint32_t lcid);

// Null restores the product's restart.
void SetLanguageRestartForTesting(LanguageRestartFn restart);
