#pragma once
// Process memory in whole pages: reserve (no access), commit (read-write),
// decommit and release, query and locking in RAM. No call throws; failures
// return false or null with last_error() set.

#include <cstddef>

namespace platform {

// The system page size (sysconf).
std::size_t page_size();

// Reserves `size` bytes of address space without access, or, when `commit`,
// maps them read-write at once. Null on failure.
void* allocate_pages(std::size_t size, bool commit);

// Makes [addr, addr + size) read-write; addr and size in whole pages. Works on
// reserved pages and on views mapped reserve-only.
bool commit_pages(void* addr, std::size_t size);

// Drops the contents of the pages and makes them inaccessible again.
bool decommit_pages(void* addr, std::size_t size);

// Gives back what allocate_pages returned.
bool release_pages(void* addr, std::size_t size);

// True when the page holding addr is mapped read-write in this process.
bool is_committed(const void* addr);

// Keeps the pages in RAM from their first use on (mlock2 with MLOCK_ONFAULT;
// plain mlock where the kernel lacks it). Callers may ignore a failure.
bool lock_pages(const void* addr, std::size_t size);

// Hands the free memory of the C library's heaps back to the system
// (malloc_trim), for after a large owner of heap memory has gone: the
// library keeps freed memory for reuse, so without this a process that
// once held much keeps the pages. Takes the heaps' locks for a moment.
void release_free_heap_memory() noexcept;

// Makes every thread allocate from the one main heap (M_ARENA_MAX 1). The C
// library otherwise gives threads heaps of their own, up to eight per core,
// each keeping the free memory at its end, which release_free_heap_memory
// cannot hand back: a process whose jobs start new threads each time then
// keeps megabytes a heap that it no longer uses. For a process whose threads
// allocate seldom once they run; call it before the first thread starts.
void share_one_heap() noexcept;

}  // namespace platform
