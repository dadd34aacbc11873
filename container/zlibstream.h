// The compressing stream (CVQZLibStream): a light stream that deflates what is
// written to it and inflates what is read from it, in the zlib format of
// RFC 1950, passing the compressed bytes to and from an inner light stream.
//
// One pass at a time: a run of writes or a run of reads, each finished by a
// seek to the start (or by releasing the stream), which writes the compressed
// tail of a write pass and then rewinds the inner stream. Compressed bytes go
// through one buffer allocated at creation (16384 bytes of it in a write
// pass); Read and Write never allocate, but for zlib's state at the start of
// a pass and the pieces of a long write pass. Data that does not inflate, or
// that ends before the zlib stream's end, is an error (E_INVALID_DATA), never
// a short read reported as the whole.
//
// A write pass longer than 256 KiB is deflated in 128 KiB pieces on the
// engine's worker threads (each ended on a byte boundary) and joined into the one zlib stream that
// any inflate reads; pieces whose bytes look random are stored (deflate's stored blocks) once the
// data has been seen not to compress. Shorter passes are single deflates,
// byte for byte as zlib's compress2 writes them.
#pragma once

#include <cstdint>

#include "container/streamlight.h"
#include "runtime/types.h"

// The size of the compressed-bytes buffer of a write pass.
constexpr uint32_t kZLibStreamBufferSize = 16384;
// A read pass takes the compressed bytes in larger reads through the same
// buffer (allocated at this size): the container's sector layer deciphers
// and checks the stored-data seal of a large read with fewer calls, and on
// the engine's workers.
constexpr uint32_t kZLibStreamReadSize = 256 * 1024;

// A deflate state kept between compressing streams: a write pass takes it
// when no other stream holds it and resets it instead of building zlib's
// window and tables afresh, which costs more than compressing a small file.
// Its owner keeps it alive longer than every stream given it and frees it
// with FreeZLibDeflateState (its memory wiped).
struct ZLibDeflateState;
HRESULT CreateZLibDeflateState(ZLibDeflateState** state);
void FreeZLibDeflateState(ZLibDeflateState* state);

// A new compressing stream over inner at level 0..9, with one reference.
// holdReference nonzero: the stream keeps a reference on inner until it dies;
// zero: inner owns the stream and must outlive it. shared: a deflate state to
// use when free (optional). E_INVALIDARG for a level above 9 or a null inner
// or out; E_OUTOFMEMORY.
HRESULT CreateZLibStream(iVQStreamLight* inner, BOOL holdReference, uint32_t level,
                         iVQStreamLight** stream, ZLibDeflateState* shared = nullptr);

// The status for a zlib result code (Z_OK 0, Z_STREAM_END E_HANDLE_EOF, Z_ERRNO
// the errno's status, Z_DATA_ERROR E_INVALID_DATA, Z_MEM_ERROR E_OUTOFMEMORY,
// Z_STREAM_ERROR and Z_VERSION_ERROR E_INVALIDARG, others E_INTERNAL).
HRESULT ZLibResultToStatus(int result);
