// The compound-file seal's stream reader on its own, for the fuzz target: the
// header and the record of a seal stream are read and checked as verifying a
// sealed file reads them, without a file or a key around them. And the number
// of threads that hash a file's chunks, for tests on any number of processors,
// and how many seal checks took digests offered ahead (CFSTGSealChunkHasher).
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

// From now on, chunks are hashed on `threads` threads (at most one per chunk);
// 0 goes back to one thread per processor the caller may run on.
void SetCFSTGSealThreadsForTesting(unsigned threads);

// The number of seal checks so far that took digests offered for their file.
uint64_t CFSTGSealOffersTakenForTesting();
