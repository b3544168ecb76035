#pragma once
// Whether this test program is built with a sanitizer (ASan or TSan). Their threads run several
// times slower, and their shadow memory cannot live under an address-space limit. The macro
// TAVRIN_TEST_SANITIZED says the same to the preprocessor.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVRIN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVRIN_TEST_SANITIZED 1
#endif
#endif

namespace tavrin_test {

#ifdef TAVRIN_TEST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

}  // namespace tavrin_test
