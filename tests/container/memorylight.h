// An in-memory light stream for the compressing stream's tests, with
// switches that make its writes short or failing.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "container/streamlight.h"
#include "runtime/comroot.h"

namespace vyntest {

// Keeps its bytes in `data`, with one `position` that Read, Write and Seek all share and move. The
// public fields are the test's switches and counters, and the test reads and sets them directly.
class MemoryLight : public virtual CVQInternalComRootTpl<MemoryLight>,
                    public virtual iVQStreamLight {
public:
    VQ_COM_ROOT_IUNKNOWN(MemoryLight)
    VQ_INTERFACE_MAP_BEGIN(iVQStreamLight)
    VQ_INTERFACE_ENTRY(iVQStreamLight)
    VQ_INTERFACE_MAP_END()

    HRESULT Read(void* buffer, uint32_t size, uint32_t* read) override {
        // Takes the smaller of the bytes left after `position` and the size asked for. For
        // example, with 10 bytes left and 16 asked, it copies 10, moves `position` by 10 and
        // returns S_FALSE.
        size_t left = data.size() - position;
        uint32_t count = static_cast<uint32_t>(std::min<size_t>(left, size));
        if (count != 0)
            memcpy(buffer, data.data() + position, count);
        position += count;
        *read = count;
        return count < size ? S_FALSE : S_OK;
    }
    HRESULT Write(const void* buffer, uint32_t size, uint32_t* written) override {
        // The counter goes up before the failure check. With failAfter = 2, writes 1 and 2 go
        // through and write 3 onward return failWrite.
        ++writes;
        if (failWrite != S_OK && writes > failAfter) {
            *written = 0;
            return failWrite;
        }
        // A writeLimit of 0 means no cap. With a writeLimit of 100 and a size of 300, it writes
        // 100 and still returns S_OK, so the caller has to loop for the rest.
        uint32_t count = writeLimit != 0 && size > writeLimit ? writeLimit : size;
        if (zeroWrite)
            count = 0;
        const BYTE* bytes = static_cast<const BYTE*>(buffer);
        // The vector only ever grows. A write inside `data` overwrites it in place, and a write
        // after a seek past the end fills the gap with zero bytes.
        data.resize(std::max(data.size(), position + count));
        if (count != 0)
            memcpy(data.data() + position, bytes, count);
        position += count;
        *written = count;
        return S_OK;
    }
    HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override {
        // Counted even when the origin is refused.
        ++seeks;
        // Only origin 0 (from the start) is handled. Any other origin returns E_NOTIMPL and leaves
        // `position` unchanged.
        if (origin != 0)
            return E_NOTIMPL;
        position = static_cast<size_t>(offset);
        if (newPosition != nullptr)
            *newPosition = position;
        return S_OK;
    }

    std::vector<BYTE> data;
    size_t position = 0;
    uint32_t writeLimit = 0;
    bool zeroWrite = false;
    HRESULT failWrite = S_OK;
    int failAfter = 0; // writes that succeed before failWrite takes effect
    int writes = 0;
    int seeks = 0;
};

// A light stream object with one reference held by the holder.
struct Inner {
    // The AddRef here is matched by the single Release in the destructor.
    Inner() : object(new MemoryLight) { object->AddRef(); }
    ~Inner() { object->Release(); }
    MemoryLight* operator->() { return object; }
    MemoryLight* object;
};

} // namespace vyntest
