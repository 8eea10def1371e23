/*
 * Wraps one platform event handle. The constructor takes the named or unnamed path, Create and
 * CreateAnonymous close any held handle before making a new one, and Set, Reset and Wait return
 * failure while none is held.
 */
#include "sys_event.h"

namespace vazodirud {

SysEvent::SysEvent(const char* name) {
    if (!name || name[0] == '\0')
        CreateAnonymous();
    else
        Create(name);
}

SysEvent::~SysEvent() { Close(); }

bool SysEvent::Create(const char* name) {
    Close();
    handle = platform::create_event(name ? name : "");
    return handle != nullptr;
}

bool SysEvent::CreateAnonymous() {
    Close();
    handle = platform::create_event("");
    return handle != nullptr;
}

void SysEvent::Close() {
    if (handle) {
        platform::close_handle(handle);
        handle = nullptr;
    }
}

int SysEvent::Set() { return handle && platform::set_event(handle) ? 1 : 0; }

int SysEvent::Reset() { return handle && platform::reset_event(handle) ? 1 : 0; }

bool SysEvent::Wait(std::uint32_t timeout_ms) {
    if (!handle) return false;
    if (platform::wait_for_object(handle, timeout_ms) != platform::WaitResult::object_0) return false;
    // Resetting after a successful wait lets each Set release a single Wait.
    Reset();
    return true;
}

}  // namespace vazodirud
