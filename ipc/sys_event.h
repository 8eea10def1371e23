#pragma once
// Owner of a manual-reset event that processes open by name.

#include "kernel_objects.h"

namespace vazodirud {

class SysEvent {
public:
    // An empty name makes an unnamed event; a failure leaves no event.
    explicit SysEvent(const char* name);
    SysEvent(const SysEvent&) = delete;
    SysEvent& operator=(const SysEvent&) = delete;
    virtual ~SysEvent();

    // Closes what it held, then creates (not signalled) or opens the event.
    // An existing event keeps its state.
    bool Create(const char* name);
    bool CreateAnonymous();
    void Close();

    // Nonzero on success; 0 without an event.
    int Set();
    int Reset();

    // True when the event was signalled within timeout_ms (0 only tests,
    // platform::kInfinite waits for ever); it is then reset. A Set between
    // the wake-up and the reset is absorbed by the reset.
    bool Wait(std::uint32_t timeout_ms);

    platform::Handle Handle() const { return handle; }

private:
    platform::Handle handle = nullptr;
};

}  // namespace vazodirud
