// Own binary: it replaces the global allocator so that building an error's
// text can be made to run out of memory.
#include "module_error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {
bool g_fail_allocations = false;
}

void* operator new(std::size_t size) {
    if (g_fail_allocations)
        throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// The replacement pair allocates with malloc, so free is the match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

TEST(ModuleErrorOutOfMemory, WhatNeverThrowsAndFallsBackToTheSourceTag) {
    // Long enough that the joined text cannot live in the small-string buffer.
    const smart::module_error e =
        smart::module_error("module_h265_encode", "x265 encoder open failed").append("--preset slower --tune grain");
    g_fail_allocations = true;
    const char* text = e.what();
    g_fail_allocations = false;
    EXPECT_STREQ(text, "module_h265_encode");
    EXPECT_STREQ(e.what(), "module_h265_encode x265 encoder open failed --preset slower --tune grain")
        << "built once memory is back";
}

} // namespace
