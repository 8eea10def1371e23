#include "thread_services.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// gettid is a system call each time; the recursive locks ask on every lock
// and unlock. A forked child is a new thread with the old cache, so it
// forgets the value.
thread_local std::uint32_t cached_tid = 0;

void forget_tid_in_child() { cached_tid = 0; }

const int atfork_registered = ::pthread_atfork(nullptr, nullptr, forget_tid_in_child);

}  // namespace

std::uint32_t current_thread_id() {
    (void)atfork_registered;
    if (cached_tid == 0) cached_tid = static_cast<std::uint32_t>(::gettid());
    return cached_tid;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

void sleep_ms(std::uint32_t ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

int last_error() { return errno; }

void set_last_error(int error) { errno = error; }

std::string describe_error(int error) { return std::strerror(error); }

std::uint64_t steady_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace platform
