// The root directory of the per-user certificate stores ("certstores" in the
// user's directory): created at application start and remembered for the
// store code, released at the end. The stores themselves are not opened here.
#pragma once

#include "runtime/types.h"

// Builds "<directory>/certstores" with environment variables expanded, creates
// it (mode 0755; missing parents 0700, as per-user directories are private)
// unless it exists, and remembers it, replacing an earlier root. shortId is
// not used. E_OUTOFMEMORY; E_INVALIDARG for a NULL directory; the creation's
// failure when no directory of that name exists afterwards (for example a file
// of that name is in the way).
HRESULT InitCertStoreRoot(const WCHAR* directory, const WCHAR* shortId);
// Frees and forgets the remembered root.
void FreeCertStoreRoot();
// A heap copy of the remembered root; E_NOT_INITIALIZED when there is none.
HRESULT GetCertStoreRoot(WCHAR** root);

// Hands InitCertStoreRoot and FreeCertStoreRoot to the application start of
// the configuration library. Call once at start-up, before AppRuntimeInit.
void RegisterCertStoreRootHooks();
