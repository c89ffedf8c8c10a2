#pragma once
// SCRIBOLANT_LEAK_CHECK is defined in a build under AddressSanitizer, whose
// leak checker runs at exit (gcc and clang say so differently).

#if defined(__SANITIZE_ADDRESS__)
#define SCRIBOLANT_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SCRIBOLANT_LEAK_CHECK 1
#endif
#endif
