// Tells whether bytes were overwritten with zeros before their heap block was
// freed. The test program's own free() looks at the watched bytes of any block
// that it releases (the block found with malloc_usable_size) and records
// whether they were all zero at that moment. Not available under the
// sanitizers, which own free() there.
#pragma once

#include <cstddef>

namespace accesstest {

// False when the program cannot watch frees (sanitizer builds).
bool WipeWatchAvailable();

class WipeWatch {
public:
    // Watches length bytes at address, which must lie inside one heap block.
    WipeWatch(const void* address, size_t length);
    ~WipeWatch();
    WipeWatch(const WipeWatch&) = delete;
    WipeWatch& operator=(const WipeWatch&) = delete;

    // True once the block holding the bytes was freed.
    bool freed() const;
    // True when the bytes were all zero when the block was freed.
    bool wipedBeforeFree() const;
};

} // namespace accesstest
