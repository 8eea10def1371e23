/*
 * Wraps one platform mutex handle with the same life cycle as SysEvent: the constructor takes the
 * named or unnamed path, Create and CreateAnonymous close any held handle first, and Lock, Unlock
 * and Holder do nothing or report failure or 0 while none is held.
 */
#include "sys_lock.h"

namespace vazodirud {

SysLock::SysLock(const char* name) {
    if (!name || name[0] == '\0')
        CreateAnonymous();
    else
        Create(name);
}

SysLock::~SysLock() { Close(); }

bool SysLock::Create(const char* name) {
    Close();
    handle = platform::create_mutex(name ? name : "");
    return handle != nullptr;
}

bool SysLock::CreateAnonymous() {
    Close();
    handle = platform::create_mutex("");
    return handle != nullptr;
}

// Shares the timed overload's handling of an abandoned mutex.
bool SysLock::Lock() { return Lock(platform::kInfinite); }

bool SysLock::Lock(std::uint32_t timeout_ms) {
    if (!handle) return false;
    // An abandoned mutex is ours now, as the callers expect.
    auto r = platform::wait_for_object(handle, timeout_ms);
    return r == platform::WaitResult::object_0 || r == platform::WaitResult::abandoned;
}

std::uint32_t SysLock::Holder() const { return handle ? platform::mutex_holder(handle) : 0; }

void SysLock::Unlock() {
    if (handle) platform::release_mutex(handle);
}

void SysLock::Close() {
    if (handle) {
        platform::close_handle(handle);
        handle = nullptr;
    }
}

}  // namespace vazodirud
