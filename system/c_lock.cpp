/*
 * Recursive per-thread locking: only a thread's first Lock acquires, and only its last matching
 * Unlock releases.
 */
#include "c_lock.h"

#include "thread_services.h"

void CLock::Lock() {
    std::uint32_t id = platform::current_thread_id();
    if (owner_thread != id) {
        Acquire();
        owner_thread = id;
        depth = 0;
    }
    ++depth;
}

void CLock::Unlock() {
    if (owner_thread != platform::current_thread_id()) return;
    if (--depth == 0) {
        owner_thread = 0;
        Release();
    }
}
