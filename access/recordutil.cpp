// Wiping record buffers and counted strings of the access-control objects.
#include "access/internal/recordutil.h"

#include <cstdlib>
#include <cstring>

namespace accessrec {

namespace {

// Each block carries its size in front of the caller's bytes; 16 bytes keep
// the caller's part aligned as malloc's own blocks are.
constexpr size_t kHeader = 16;

} // namespace

// The size sits in the 16-byte header so WipingRelease wipes exactly the caller's bytes: for size
// 100, 116 bytes are allocated and block + 16 returned; the check keeps size + 16 from wrapping.
void* WipingAllocate(size_t size) {
    if (size > SIZE_MAX - kHeader)
        return nullptr;
    BYTE* block = static_cast<BYTE*>(malloc(size + kHeader));
    if (block == nullptr)
        return nullptr;
    memcpy(block, &size, sizeof size);
    return block + kHeader;
}

// Accepts only pointers from WipingAllocate; the header itself is freed without wiping.
void WipingRelease(void* block) {
    if (block == nullptr)
        return;
    BYTE* start = static_cast<BYTE*>(block) - kHeader;
    size_t size;
    memcpy(&size, start, sizeof size);
    explicit_bzero(block, size);
    free(start);
}

HRESULT HandOutFinished(TaggedRecord* writer, BYTE** bytes, uint32_t* size) {
    const BYTE* finished = nullptr;
    uint32_t length = 0;
    HRESULT hr = RecordFinish(writer, &finished, &length);
    if (FAILED(hr))
        return hr;
    BYTE* copy = nullptr;
    // The finished bytes stay owned by the record, hence the copy; an empty record hands out null
    // with size 0, and on allocation failure neither out is written.
    if (length != 0) {
        copy = static_cast<BYTE*>(malloc(length));
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        memcpy(copy, finished, length);
    }
    if (bytes != nullptr)
        *bytes = copy;
    else
        free(copy);
    if (size != nullptr)
        *size = length;
    return S_OK;
}

CountedString CopyCountedBytes(CountedString source) {
    return CountedStringAllocBytes(source, CountedStringByteLen(source));
}

void WipeCountedString(CountedString value) {
    if (value == nullptr)
        return;
    explicit_bzero(value, CountedStringByteLen(value));
    CountedStringFree(value);
}

// Every byte pair is XORed into one accumulator and the volatile reads keep the loop whole, so
// there is no early exit at the first difference.
bool ConstantTimeEqual(const void* a, const void* b, size_t length) {
    const volatile BYTE* x = static_cast<const volatile BYTE*>(a);
    const volatile BYTE* y = static_cast<const volatile BYTE*>(b);
    BYTE difference = 0;
    for (size_t i = 0; i < length; ++i)
        difference |= static_cast<BYTE>(x[i] ^ y[i]);
    return difference == 0;
}

} // namespace accessrec
