#pragma once
// Owner of a named memory mapping and one read-write view of all of it.

#include <cstdint>

#include "kernel_objects.h"

namespace vazodirud {

class SysMem {
public:
    // Maps at once; callers test View().
    SysMem(const char* name, std::int32_t size);
    SysMem(const SysMem&) = delete;
    SysMem& operator=(const SysMem&) = delete;
    virtual ~SysMem();

    // Closes what it held, then creates (zero-filled) or opens the mapping
    // and maps it whole. A size of 0 or below, or an existing mapping smaller
    // than size, is refused.
    bool Map(const char* name, std::int32_t size);
    void Close();

    void* View() const { return view_base; }
    platform::Handle Handle() const { return mapping; }

private:
    platform::Handle mapping = nullptr;
    void* view_base = nullptr;
    // The size asked for at construction.
    [[maybe_unused]] std::int32_t size;
};

}  // namespace vazodirud
