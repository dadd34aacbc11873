// The compound-file seal's stream reader on its own, for the fuzz target: the
// header and the record of a seal stream are read and checked as verifying a
// sealed file reads them, without a file or a key around them.
#pragma once

#ifndef VYN_INTERNAL_CONTAINER
#error "this header is internal to vyn_container"
#endif

#include "runtime/types.h"
#include "storage/stginterfaces.h"

// 0 when the stream holds a seal record the verifier would go on with; else
// the status verifying would fail with.
HRESULT ReadCFSTGSealStream(IStream* stream, uint32_t sectorSize, uint32_t miniCutoff,
                            BOOL sealKeyMode);
