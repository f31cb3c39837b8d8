// Whether AddressSanitizer instruments this translation unit. gcc defines __SANITIZE_ADDRESS__;
// clang 14 does not, and answers through __has_feature, which gcc 12 lacks.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TANVO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TANVO_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef TANVO_ADDRESS_SANITIZER
#define TANVO_ADDRESS_SANITIZER 0
#endif

// Whether a leak check reads what the process leaves at its exit (AddressSanitizer carries one).
#if TANVO_ADDRESS_SANITIZER
#define TANVO_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(leak_sanitizer)
#define TANVO_LEAK_CHECKED 1
#endif
#endif
#ifndef TANVO_LEAK_CHECKED
#define TANVO_LEAK_CHECKED 0
#endif
