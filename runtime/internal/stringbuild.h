// Building blocks of the wide-string sources (strings.cpp, countedstrings.cpp):
// exact allocations, counted copies of heap texts and a growable builder.
#pragma once
#ifndef VYN_INTERNAL_RUNTIME
#error "this header is internal to vyn_runtime"
#endif

#include <cstdint>
#include <cstdlib>
#include <cwchar>

#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/types.h"

namespace stringbuild {

inline WCHAR* AllocWide(size_t count) {
    if (count > SIZE_MAX / sizeof(WCHAR))
        return nullptr;
    return static_cast<WCHAR*>(malloc(count * sizeof(WCHAR)));
}

// A copy of the first length characters of text, terminated.
inline WCHAR* DupWideN(const WCHAR* text, size_t length) {
    WCHAR* copy = AllocWide(length + 1);
    if (copy == nullptr)
        return nullptr;
    wmemcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

// The counted copy of a heap text, which is freed in every case.
inline HRESULT CountedFromHeapText(WCHAR* text, CountedString* out) {
    CountedString counted = CountedStringDup(text);
    free(text);
    if (counted == nullptr)
        return E_OUTOFMEMORY;
    *out = counted;
    return S_OK;
}

// A growable wide buffer for the builders below.
class WideBuilder {
public:
    bool Append(const WCHAR* text, size_t length) {
        if (!Reserve(length))
            return false;
        wmemcpy(data_.get() + length_, text, length);
        length_ += length;
        return true;
    }
    bool Append(const WCHAR* text) { return Append(text, wcslen(text)); }
    bool Append(WCHAR c) { return Append(&c, 1); }
    // Hands out the terminated text.
    WCHAR* Detach() {
        if (!Reserve(0))
            return nullptr;
        data_.get()[length_] = 0;
        length_ = capacity_ = 0;
        return data_.release();
    }

private:
    // Room for `more` characters and a terminator; grows to the need plus 128.
    bool Reserve(size_t more) {
        if (length_ + more + 1 <= capacity_)
            return true;
        const size_t capacity = length_ + more + 1 + 128;
        WCHAR* grown = static_cast<WCHAR*>(realloc(data_.get(), capacity * sizeof(WCHAR)));
        if (grown == nullptr)
            return false;
        data_.release();
        data_.reset(grown);
        capacity_ = capacity;
        return true;
    }

    HeapPtr<WCHAR> data_;
    size_t length_ = 0;
    size_t capacity_ = 0;
};

} // namespace stringbuild
