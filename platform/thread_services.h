#pragma once
// Small per-thread and timing services.

#include <cstdint>
#include <string>

namespace platform {

// Kernel id of the calling thread (gettid); never 0.
std::uint32_t current_thread_id();

// Sleeps at least ms milliseconds (resumes after signals).
void sleep_ms(std::uint32_t ms);

// The calling thread's last error, an errno value.
int last_error();
void set_last_error(int error);

// The system's words for an errno value ("Resource temporarily unavailable").
std::string describe_error(int error);

// Milliseconds of a monotonic clock (CLOCK_MONOTONIC), for durations only.
std::uint64_t steady_ms();

// Id of the calling process.
std::uint32_t current_process_id();

}  // namespace platform
