// Whether this program is built with AddressSanitizer: KSTV_ASAN is then
// defined. gcc says so with __SANITIZE_ADDRESS__, clang only through
// __has_feature. Code that forks, replaces the allocator or measures memory
// works with that sanitizer's runtime rather than around it.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KSTV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KSTV_ASAN 1
#endif
#endif
