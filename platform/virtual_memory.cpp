#include "virtual_memory.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {

std::size_t page_size() {
    static const std::size_t ps = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return ps;
}

void* allocate_pages(std::size_t size, bool commit) {
    if (size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    int prot = commit ? PROT_READ | PROT_WRITE : PROT_NONE;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | (commit ? 0 : MAP_NORESERVE);
    void* p = ::mmap(nullptr, size, prot, flags, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool commit_pages(void* addr, std::size_t size) {
    return ::mprotect(addr, size, PROT_READ | PROT_WRITE) == 0;
}

bool decommit_pages(void* addr, std::size_t size) {
    if (::madvise(addr, size, MADV_DONTNEED) != 0) return false;
    return ::mprotect(addr, size, PROT_NONE) == 0;
}

bool release_pages(void* addr, std::size_t size) { return ::munmap(addr, size) == 0; }

bool is_committed(const void* addr) {
    // Linux keeps no per-page commit state we could ask for cheaply; the
    // protection of the mapping that holds the address is the same fact.
    std::FILE* f = std::fopen("/proc/self/maps", "re");
    if (!f) return false;
    auto a = reinterpret_cast<std::uintptr_t>(addr);
    bool committed = false;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        std::uintptr_t lo = 0, hi = 0;
        char perms[8] = {};
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s", &lo, &hi, perms) != 3) continue;
        if (a >= lo && a < hi) {
            committed = perms[0] == 'r' && perms[1] == 'w';
            break;
        }
    }
    std::fclose(f);
    return committed;
}

bool lock_pages(const void* addr, std::size_t size) {
    // Locked as each page is first touched: a plain mlock would fault in the
    // whole view here, milliseconds per megabyte in a stream's open, mostly
    // for pages that are never used. A kernel without the flag locks at once.
    if (::mlock2(addr, size, MLOCK_ONFAULT) == 0)
        return true;
    return errno == EINVAL && ::mlock(addr, size) == 0;
}

void release_free_heap_memory() noexcept { ::malloc_trim(0); }

void share_one_heap() noexcept { ::mallopt(M_ARENA_MAX, 1); }

}  // namespace platform
