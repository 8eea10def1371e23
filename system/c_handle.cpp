/*
 * Closes a valid handle through the platform layer once, then forgets it.
 */
#include "c_handle.h"

void CHandle::Close() {
    if (!IsValid()) return;
    platform::close_handle(handle);
    handle = nullptr;
}
