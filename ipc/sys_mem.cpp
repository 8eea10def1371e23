/*
 * Owns a mapping handle and the one view of it. Map first closes both, refuses a non-positive size
 * with EINVAL in the last error, then creates the mapping and maps it from offset 0. Close unmaps
 * the view before closing the handle.
 */
#include "sys_mem.h"

#include <cerrno>

#include "thread_services.h"

namespace vazodirud {

SysMem::SysMem(const char* name, std::int32_t size) : size(size) { Map(name, size); }

SysMem::~SysMem() { Close(); }

bool SysMem::Map(const char* name, std::int32_t size) {
    Close();
    if (size <= 0) {
        platform::set_last_error(EINVAL);
        return false;
    }
    mapping = platform::create_mapping(name ? name : "", static_cast<std::size_t>(size));
    if (!mapping) return false;
    view_base = platform::map_view(mapping, 0);
    return view_base != nullptr;
}

void SysMem::Close() {
    if (view_base) {
        platform::unmap_view(view_base);
        view_base = nullptr;
    }
    if (mapping) {
        platform::close_handle(mapping);
        mapping = nullptr;
    }
}

}  // namespace vazodirud
