// Which sanitizer this test program is built with, for the few tests that
// must scale their load or bounds to it. g++ says so with __SANITIZE_*__,
// clang through __has_feature.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define TAVREL_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVREL_TEST_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define TAVREL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVREL_TEST_ASAN 1
#endif
#endif
