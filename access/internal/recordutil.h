// Helpers the access-control record objects share: a scoped tagged-record
// object whose buffers are wiped when freed, the hand-out of a finished record
// as a malloc copy, and wiping copies of counted strings. Records of this
// library carry wrapped keys, tags and extension values, so nothing they held
// goes back to the heap unwiped.
#pragma once
#ifndef VYN_INTERNAL_ACCESS
#error "this header is internal to vyn_access"
#endif

#include <cstdint>

#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/types.h"
#include "storage/record.h"

namespace accessrec {

// The codec's allocator pair for records of this library: every block is
// overwritten with zeros before it is freed.
void* WipingAllocate(size_t size);
void WipingRelease(void* block);

// One record object, freed (and wiped) at the end of the scope.
class RecordHolder {
public:
    RecordHolder() = default;
    ~RecordHolder() { RecordFree(record_); }
    RecordHolder(const RecordHolder&) = delete;
    RecordHolder& operator=(const RecordHolder&) = delete;

    HRESULT Create(uint32_t mode, const RecordSchemaEntry* schema) {
        return RecordCreate(mode, schema, WipingAllocate, WipingRelease, &record_);
    }
    TaggedRecord* get() const { return record_; }
    // Empties the record; its old buffers are wiped as they are released.
    void WipeAndReset() {
        if (record_ != nullptr)
            RecordReset(record_);
    }

private:
    TaggedRecord* record_ = nullptr;
};

// Finishes a writer and hands out a malloc copy of its bytes (null and 0 for
// an empty record). Nothing is handed out on failure.
HRESULT HandOutFinished(TaggedRecord* writer, BYTE** bytes, uint32_t* size);

// A byte copy of a counted string; an empty (or null) source gives an empty,
// non-null copy. Null only when out of memory.
CountedString CopyCountedBytes(CountedString source);

// Overwrites a counted string's bytes with zeros and frees it; null accepted.
void WipeCountedString(CountedString value);

// True when the two byte runs are equal, in time that depends only on length.
bool ConstantTimeEqual(const void* a, const void* b, size_t length);

} // namespace accessrec
