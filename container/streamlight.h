// The light stream: the small read/write/seek interface through which the
// container's file streams and the compressing stream pass plain and
// compressed bytes to one another.
#pragma once

#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/types.h"

struct iVQStreamLight : public virtual IUnknown {
    // Reads up to size bytes; *read gets the count. 0 when the buffer was
    // filled, 1 when the data ended first, or a failure status.
    virtual HRESULT Read(void* buffer, uint32_t size, uint32_t* read) = 0;
    // Writes up to size bytes; *written gets the count taken.
    virtual HRESULT Write(const void* buffer, uint32_t size, uint32_t* written) = 0;
    // Moves the position (origin 0 start, 1 current, 2 end); position may be null.
    virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) = 0;
};
