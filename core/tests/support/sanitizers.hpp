#pragma once
// Which sanitizer runtime a test program is built with. Such a runtime brings its own allocator
// and opens descriptors of its own while checking, and ThreadSanitizer makes every thread slow,
// so a few tests look or size themselves differently under one.

#if defined(__SANITIZE_ADDRESS__)
#define KOVRA_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define KOVRA_TEST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOVRA_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define KOVRA_TEST_TSAN 1
#endif
#if __has_feature(memory_sanitizer)
#define KOVRA_TEST_MSAN 1
#endif
#endif
#if defined(KOVRA_TEST_ASAN) || defined(KOVRA_TEST_TSAN) || defined(KOVRA_TEST_MSAN)
#define KOVRA_TEST_SANITIZED 1
#endif

namespace kovra::test {

#ifdef KOVRA_TEST_TSAN
inline constexpr bool UNDER_TSAN = true;
#else
inline constexpr bool UNDER_TSAN = false;
#endif

#ifdef KOVRA_TEST_SANITIZED
inline constexpr bool SANITIZER_RUNTIME = true;
#else
inline constexpr bool SANITIZER_RUNTIME = false;
#endif

}  // namespace kovra::test
