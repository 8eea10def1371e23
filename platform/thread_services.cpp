#include "thread_services.h"

#include <cerrno>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

std::uint32_t current_thread_id() { return static_cast<std::uint32_t>(::gettid()); }

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

void sleep_ms(std::uint32_t ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

int last_error() { return errno; }

void set_last_error(int error) { errno = error; }

std::uint64_t steady_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace platform
