/*
 * Heap, page and mapped-view buffers. A reserve-only page buffer is committed as one prefix from
 * its start. commit_end marks the end of that prefix, and Commit grows it by at least a step, a
 * twelfth of the buffer or a page, so writers seldom reach the system. Shared views reuse that
 * page logic but clear owns, so only their own Release, which unmaps the view, gives anything
 * back.
 */
#include "c_memory.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "thread_services.h"
#include "virtual_memory.h"

bool CMemory::Commit(unsigned char*, std::int32_t) { return true; }

// ---- CStdHeapMemory ---------------------------------------------------------

CStdHeapMemory::~CStdHeapMemory() { Free(); }

bool CStdHeapMemory::Allocate(std::int32_t n) {
    size = n;
    if (n <= 0) {
        platform::set_last_error(EINVAL);
        return false;
    }
    ptr = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(n)));
    return ptr != nullptr;
}

void CStdHeapMemory::Free() {
    std::free(ptr);
    ptr = nullptr;
    size = 0;
}

// ---- CVirtualMemory ---------------------------------------------------------

std::uint32_t CVirtualMemory::system_page_size = 0;

namespace {

// Rounds v up to a multiple of to, e.g. round_up(5000, 4096) is 8192.
std::uintptr_t round_up(std::uintptr_t v, std::uintptr_t to) { return (v + to - 1) / to * to; }

}  // namespace

CVirtualMemory::CVirtualMemory(bool reserve_only) : reserve_only(reserve_only) {
    // Concurrent first constructions all store the same value; the atomic
    // accesses keep that race defined.
    if (__atomic_load_n(&system_page_size, __ATOMIC_RELAXED) == 0)
        __atomic_store_n(&system_page_size, static_cast<std::uint32_t>(platform::page_size()), __ATOMIC_RELAXED);
}

CVirtualMemory::~CVirtualMemory() { CVirtualMemory::Release(); }

std::int32_t CVirtualMemory::PagesToBytes(std::int32_t pages) {
    if (pages < 1) pages = 1;
    std::int64_t bytes = static_cast<std::int64_t>(pages) * system_page_size;
    if (bytes > std::numeric_limits<std::int32_t>::max()) return -1;
    return static_cast<std::int32_t>(bytes);
}

bool CVirtualMemory::Allocate(std::int32_t pages) {
    std::int32_t bytes = PagesToBytes(pages);
    if (bytes < 0) {
        platform::set_last_error(EOVERFLOW);
        return false;
    }
    size = bytes;
    ptr = static_cast<unsigned char*>(platform::allocate_pages(static_cast<std::size_t>(size), !reserve_only));
    // A failed allocation leaves size 0 and commit_end null, so Commit then passes every range and
    // Release frees nothing.
    if (!ptr) size = 0;
    ResetCommitEnd();
    return ptr != nullptr;
}

void CVirtualMemory::ResetCommitEnd() {
    commit_end = ptr;
    if (!ptr) return;
    if (!reserve_only) {
        commit_end = ptr + size;
        return;
    }
    // Commits the first chunk of a reserve-only buffer at once; commit_end starts at ptr, so the
    // committed prefix grows from the start.
    Commit(ptr, 0);
}

std::uint32_t CVirtualMemory::CommitChunk(std::uint32_t length) const {
    // Lengths over a page are used as they are; shorter ones get a twelfth of the buffer, at least
    // a page, e.g. 8192 for 24 pages of 4096 bytes.
    if (length > system_page_size) return length;
    std::uint32_t twelfth = static_cast<std::uint32_t>(size) / 12;
    return twelfth > system_page_size ? twelfth : system_page_size;
}

bool CVirtualMemory::Commit(unsigned char* p, std::int32_t length) {
    if (!reserve_only || !commit_end) return true;
    if (!Contains(p) || length < 0) {
        platform::set_last_error(EINVAL);
        return false;
    }
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(ptr);
    const std::uintptr_t end = base + static_cast<std::uintptr_t>(size);
    const std::uintptr_t cend = reinterpret_cast<std::uintptr_t>(commit_end);
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);

    std::uintptr_t step = CommitChunk(static_cast<std::uint32_t>(length));
    // last is the final byte of a step starting at p, clipped to the buffer's end; the step is at
    // least length, so it covers [p, p + length).
    std::uintptr_t last = (end - at <= step) ? end - 1 : at + step - 1;
    if (last < cend) return true;
    // A last byte that the platform already reports committed needs nothing more, and commit_end
    // stays where it is.
    if (platform::is_committed(reinterpret_cast<const void*>(last))) return true;

    // Up to and including the last byte.
    std::uintptr_t n = round_up(last - cend + 1, system_page_size);
    // Widens n to at least a chunk. E.g. 24 pages of 4096 bytes, commit_end at base + 8192, p at
    // base + 8000, length 500: step 8192, last base + 16191, n 8000 rounded to 8192, kept, so
    // commit_end moves to base + 16384.
    n = round_up(CommitChunk(static_cast<std::uint32_t>(n)), system_page_size);
    if (n > end - cend) n = end - cend;
    // Commits from commit_end, so the committed part stays one prefix; on failure commit_end does
    // not move.
    if (!platform::commit_pages(commit_end, n)) return false;
    commit_end += n;
    return true;
}

void CVirtualMemory::Release() {
    if (owns && commit_end) {
        platform::decommit_pages(ptr, static_cast<std::size_t>(size));
        platform::release_pages(ptr, static_cast<std::size_t>(size));
    }
    ptr = nullptr;
    size = 0;
    commit_end = nullptr;
}

// ---- CSharedMemory ----------------------------------------------------------

CSharedMemory::CSharedMemory(bool reserve_only) : CVirtualMemory(reserve_only) { owns = false; }

CSharedMemory::~CSharedMemory() { CSharedMemory::Release(); }

bool CSharedMemory::Create(std::int32_t pages, const char* name) {
    std::int32_t bytes = PagesToBytes(pages);
    if (bytes < 0) {
        platform::set_last_error(EOVERFLOW);
        return false;
    }
    // size must be set first: CreateMapping sizes both the mapping and the view from it.
    size = bytes;
    if (!CreateMapping(name)) return false;
    ResetCommitEnd();
    return true;
}

bool CSharedMemory::CreateMapping(const char* name) {
    // Closing any earlier handle first lets Create be repeated after a failure.
    mapping.Close();
    platform::set_last_error(0);
    bool made = false;
    mapping.Set(platform::create_mapping(name ? name : "", static_cast<std::size_t>(size), &made));
    created = mapping.IsValid() && made;
    if (mapping.IsValid()) ptr = static_cast<unsigned char*>(platform::map_view(mapping.Get(), static_cast<std::size_t>(size), reserve_only));
    return ptr != nullptr;
}

void CSharedMemory::Release() {
    if (!ptr) return;
    platform::unmap_view(ptr);
    mapping.Close();
    CVirtualMemory::Release();
}
