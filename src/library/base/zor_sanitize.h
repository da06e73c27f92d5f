// Whether the build runs under ThreadSanitizer (ZOR_TSAN 1 or 0).
//
// Functions built in several variants for the loader to choose from
// (target_clones) are resolved before ThreadSanitizer's runtime is ready,
// which crashes the program at load; such builds take the plain variant.
#ifndef ZORVIK_BASE_ZOR_SANITIZE_H
#define ZORVIK_BASE_ZOR_SANITIZE_H

#if defined(__SANITIZE_THREAD__)
#define ZOR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZOR_TSAN 1
#endif
#endif
#ifndef ZOR_TSAN
#define ZOR_TSAN 0
#endif

#endif
