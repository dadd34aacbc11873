// The prompts the personal key needs, over the container layer's open prompt
// (container/kfsuser.h): this library sits below the widgets, whose
// open-prompt service offers the same steps over its own prompt object.
#pragma once
#ifndef VYN_INTERNAL_PERSONAL
#error "this header is internal to vyn_personal"
#endif

#include <cstdint>

#include "personal/UserAccess.h"

namespace personal {

// A new prompt titled with name and text (catalogue id) for a known key.
HRESULT PrepareNamedPrompt(IVQCA* service, const WCHAR* name, uint32_t textId,
                           iKfsOpenPrompt** openWindow, uint32_t* windowFlags);
// Asks through the prompt for the key of one certificate (the key handed out
// is the certificate's: another key is released and refused) or of one
// password wrapping; keyHandle is the caller's. A cancel is E_CANCEL; a
// context that forbids prompts gives E_VQ_VQUA_PROMPT_FORBIDDEN.
HRESULT AskKeyForCertificate(IVQCA* service, CountedString certificate, iCertApi* certificateObject,
                             uint32_t windowFlags, iKfsOpenPrompt* openWindow,
                             const VQUI_Settings* context, KEY_HANDLE* keyHandle);
HRESULT AskKeyForPasswordAccess(IVQCA* service, iCtlWrapping* wrapping, uint32_t windowFlags,
                                iKfsOpenPrompt* openWindow, const VQUI_Settings* context,
                                KEY_HANDLE* keyHandle);

} // namespace personal
