#pragma once
// The leak checker of a sanitizer build (LeakSanitizer). Without one built
// in, nothing here does anything.

namespace platform {

// While one lives, the blocks the calling thread allocates are never
// reported as leaks; those of other threads, and those allocated before or
// after, still are. For a library call that loses blocks of its own which
// no caller can free.
class unreported_allocations {
public:
    unreported_allocations() noexcept;
    ~unreported_allocations();
    unreported_allocations(const unreported_allocations&) = delete;
    unreported_allocations& operator=(const unreported_allocations&) = delete;
};

}  // namespace platform
