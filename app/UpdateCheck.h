// The update check: asks the product's version web service over HTTPS which
// release is current and tells whether one newer than this build exists.
//
// One synchronous call that runs a local event loop on its caller's thread
// until the answer comes or 30 seconds pass; on the GUI thread the window keeps
// processing events meanwhile, on a worker thread the loop serves the network
// objects of that thread. It switches the process's network layer to the
// system's proxy configuration.
//
// The service's address and port are machine settings under the product key
// "KEP": "UpdateServiceAddress" (default "https://vyn.tolva.eu") and
// "UpdateServicePort" (default 443). The server's certificate is always
// verified against the system's authorities.
//
// A version text handed out is a version and nothing else: digits in up to
// four dot-separated groups, optionally followed by a short suffix of letters
// and digits (after "-", "+", a space or nothing), at most 32 characters in
// all, e.g. "2025.2", "2025.2.1" or "2026.0 beta1". The service's answer is
// refused when its "Version" is anything else, so the text holds no markup
// and may be shown in a rich-text message as it stands.
#pragma once

#include "runtime/types.h"

// S_OK with *newer and *version set (*version a heap wide string the caller
// frees with free, NULL unless newer); E_INVALIDARG for a NULL output;
// 0x80770408 when no answer came in time; 0x807A0088 when the request failed
// (network, TLS or HTTP error); E_INVALID_DATA when the answer is not the
// service's XML or its version is not a version text; E_OUTOFMEMORY. Outputs
// are written only on S_OK.
HRESULT checkForNewVersion(BOOL* newer, WCHAR** version);
