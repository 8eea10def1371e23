#pragma once
// A per-thread recursive lock over an exclusion that a subclass supplies, an
// empty implementation, and a scoped guard.

#include <cstdint>

class CLock {
public:
    CLock() = default;
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;
    virtual ~CLock() = default;

    // Recursive: the owning thread may lock again; each Lock needs an Unlock.
    // Correct across threads only when Acquire gives mutual exclusion.
    void Lock();
    // Does nothing when the calling thread does not hold the lock.
    void Unlock();

    virtual void Acquire() = 0;
    virtual void Release() = 0;

protected:
    std::uint32_t owner_thread = 0;  // 0: no thread holds it (no thread has id 0)
    std::uint32_t depth = 0;
};

// Acquire and release do nothing: the callers are already serialised (a FIFO
// stream's heap runs under the stream's named mutex).
class CEmptyLock : public CLock {
public:
    void Acquire() override {}
    void Release() override {}
};

// Scoped guard; does not own the lock, which may be null.
class CLocker {
public:
    explicit CLocker(CLock* l) : lock(l) {
        if (lock) lock->Lock();
    }
    CLocker(const CLocker&) = delete;
    CLocker& operator=(const CLocker&) = delete;
    virtual ~CLocker() {
        if (lock) lock->Unlock();
    }

private:
    CLock* lock;
};
