/*
 * Replaces the program's free() so a test can learn whether a watched byte range was all zero at
 * the moment its heap block was freed. The WipeWatch constructor stores the range in file-level
 * state and clears both results. Each later free() of a block that contains the range records
 * them, and the block is then released through __libc_free.
 */
#include "tests/access/wipe_watch.h"

#include <cstdint>
#include <malloc.h>

#include "tests/support/sanitizers.h"

// Sanitizers own free(): no watch there.
#if defined(VYN_TEST_ASAN) || defined(VYN_TEST_TSAN) || defined(VYN_TEST_MSAN)
#define VYN_WIPE_WATCH 0
#endif
#ifndef VYN_WIPE_WATCH
#define VYN_WIPE_WATCH 1
#endif

namespace accesstest {

namespace {

// One watch at a time; tests run on one thread.
const unsigned char* g_address = nullptr;
size_t g_length = 0;
bool g_freed = false;
bool g_wiped = false;

} // namespace

bool WipeWatchAvailable() {
    return VYN_WIPE_WATCH != 0;
}

WipeWatch::WipeWatch(const void* address, size_t length) {
    g_address = static_cast<const unsigned char*>(address);
    g_length = length;
    g_freed = false;
    g_wiped = false;
}

WipeWatch::~WipeWatch() {
    g_address = nullptr;
    g_length = 0;
}

bool WipeWatch::freed() const {
    return g_freed;
}

bool WipeWatch::wipedBeforeFree() const {
    return g_freed && g_wiped;
}

} // namespace accesstest

#if VYN_WIPE_WATCH
extern "C" void __libc_free(void* block);

// Replaces the C library's free for the whole test program.
extern "C" void free(void* block) {
    using namespace accesstest;
    // The check runs only until the first matching free. Setting g_freed makes every later free
    // skip it.
    if (block != nullptr && g_address != nullptr && !g_freed) {
        const unsigned char* start = static_cast<const unsigned char*>(block);
        const size_t size = malloc_usable_size(block);
        // The block's extent comes from malloc_usable_size, so a range lying in the block's slack
        // still counts as inside.
        if (g_address >= start && g_address + g_length <= start + size) {
            bool zero = true;
            for (size_t i = 0; i < g_length; ++i)
                zero = zero && g_address[i] == 0;
            g_freed = true;
            g_wiped = zero;
        }
    }
    __libc_free(block);
}
#endif
