// The root directory of the per-user certificate stores ("certstores" in the
// user's directory): created at application start with the directory store
// "cache" in it, remembered for the store code, released at the end.
#pragma once

#include "runtime/types.h"

// Builds "<directory>/certstores" with environment variables expanded, creates
// it (mode 0700, missing parents too: it holds the user's trust decisions)
// unless it exists, and remembers it, replacing an earlier root. Then opens
// the directory store "cache" (created when missing), makes sure it has the
// folder "untrusted_pol" and writes its index. shortId is not used.
// E_OUTOFMEMORY; E_INVALIDARG for a NULL directory; the creation's failure
// when no directory of that name exists afterwards (for example a file of that
// name is in the way); a failure of the "cache" store, with the root kept.
HRESULT InitCertStoreRoot(const WCHAR* directory, const WCHAR* shortId);
// Frees and forgets the remembered root.
void FreeCertStoreRoot();
// A heap copy of the remembered root; E_NOT_INITIALIZED when there is none.
HRESULT GetCertStoreRoot(WCHAR** root);

// Hands InitCertStoreRoot and FreeCertStoreRoot to the application start of
// the configuration library. Call once at start-up, before AppRuntimeInit.
void RegisterCertStoreRootHooks();
