#pragma once
// Whether this test program is built with a sanitizer (ASan or TSan). Their threads run several
// times slower, and their shadow memory cannot live under an address-space limit.
namespace tavrin_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

}  // namespace tavrin_test
