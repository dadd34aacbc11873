// Which sanitizer a test program is built with, the same under g++ (which
// defines __SANITIZE_ADDRESS__ / __SANITIZE_THREAD__) and clang (which answers
// __has_feature): VYN_TEST_ASAN, VYN_TEST_TSAN and VYN_TEST_MSAN are defined
// when the build carries that sanitizer.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VYN_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VYN_TEST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(VYN_TEST_ASAN)
#define VYN_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(VYN_TEST_TSAN)
#define VYN_TEST_TSAN 1
#endif
#if __has_feature(memory_sanitizer)
#define VYN_TEST_MSAN 1
#endif
#endif
