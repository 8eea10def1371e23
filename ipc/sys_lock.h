#pragma once
// Owner of a recursive mutex that processes open by name.

#include "kernel_objects.h"

namespace vazodirud {

class SysLock {
public:
    // An empty name makes an unnamed mutex; a failure leaves no mutex.
    explicit SysLock(const char* name);
    SysLock(const SysLock&) = delete;
    SysLock& operator=(const SysLock&) = delete;
    virtual ~SysLock();

    // Closes what it held, then creates or opens the mutex (not taken).
    bool Create(const char* name);
    bool CreateAnonymous();

    // Waits without a time-out. False without a mutex. A mutex whose owner
    // died holding it counts as taken (and is made consistent).
    bool Lock();
    // The same, giving up after timeout_ms (0 only tries): false then.
    bool Lock(std::uint32_t timeout_ms);
    void Unlock();
    // The thread that holds the mutex now; 0 when none (see
    // platform::mutex_holder).
    std::uint32_t Holder() const;
    void Close();

    platform::Handle Handle() const { return handle; }

private:
    platform::Handle handle = nullptr;
};

}  // namespace vazodirud
