/*
 * Turns the leak checker off for the calling thread while an unreported_allocations lives, in
 * builds with AddressSanitizer or LeakSanitizer; otherwise its constructor and destructor do
 * nothing.
 */
#include "leak_check.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer this way; Clang tells of its sanitizers through __has_feature
// instead.
#define VC_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define VC_LEAK_CHECKER 1
#endif
#endif

#if defined(VC_LEAK_CHECKER)
#include <sanitizer/lsan_interface.h>
#endif

namespace platform {

#if defined(VC_LEAK_CHECKER)
// The disable and enable calls keep a per-thread count, so nested guards leave checking off until
// the outermost one ends.
unreported_allocations::unreported_allocations() noexcept { __lsan_disable(); }
unreported_allocations::~unreported_allocations() { __lsan_enable(); }
#else
unreported_allocations::unreported_allocations() noexcept = default;
unreported_allocations::~unreported_allocations() = default;
#endif

}  // namespace platform
