#include "kernel_objects.h"

#include <cerrno>

namespace platform {

Handle invalid_handle() { return reinterpret_cast<Handle>(~std::uintptr_t{0}); }
bool is_valid_handle(Handle h) { return h != nullptr && h != invalid_handle(); }
bool close_handle(Handle h) {
    if (!is_valid_handle(h)) { errno = EBADF; return false; }
    delete h;
    return true;
}
WaitResult wait_for_object(Handle, std::uint32_t) { errno = ENOSYS; return WaitResult::failed; }
int wait_for_any(const Handle*, std::size_t, std::uint32_t) { errno = ENOSYS; return -2; }
Handle create_event(std::string_view, bool*) { errno = ENOSYS; return nullptr; }
bool set_event(Handle) { errno = ENOSYS; return false; }
bool reset_event(Handle) { errno = ENOSYS; return false; }
Handle create_mutex(std::string_view, bool*) { errno = ENOSYS; return nullptr; }
bool release_mutex(Handle) { errno = ENOSYS; return false; }
Handle create_mapping(std::string_view, std::size_t, bool*) { errno = ENOSYS; return nullptr; }
std::size_t mapping_size(Handle) { return 0; }
void* map_view(Handle, std::size_t, bool) { errno = ENOSYS; return nullptr; }
bool unmap_view(void*) { errno = ENOSYS; return false; }

}  // namespace platform
