// Owning holders for the malloc blocks that runtime functions hand out (wide
// and narrow strings, byte buffers), so that every path releases them with free.
#pragma once

#include <cstdlib>
#include <memory>

#include "runtime/types.h"

struct FreeDeleter {
    void operator()(void* block) const { free(block); }
};
template <typename T> using HeapPtr = std::unique_ptr<T, FreeDeleter>;
using HeapText = HeapPtr<WCHAR>;
