#include "thread_start_watch.h"

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <dlfcn.h>
#include <pthread.h>

#include "thread_services.h"

namespace platform {

namespace {

using thread_create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace
}  // namespace platform

// A sanitizer's own pthread_create, which must see every thread start. Its
// runtime may be linked into the executable (clang), where ours takes the
// place of its weak pthread_create, so the next definition after ours would
// be the C library's and the sanitizer would never learn of the thread.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));

namespace platform {
namespace {

// The sanitizer's pthread_create when one is linked in, else the C
// library's: the next definition after ours.
thread_create_fn next_thread_create() {
    static const thread_create_fn next =
        __interceptor_pthread_create != nullptr
            ? &__interceptor_pthread_create
            : reinterpret_cast<thread_create_fn>(::dlsym(RTLD_NEXT, "pthread_create"));
    return next;
}

struct watch_state {
    std::mutex lock;
    std::condition_variable changed;
    bool returned = false;  // guarded by lock
    bool given_up = false;  // guarded by lock
    int failed = 0;         // guarded by lock; the first failed start

    void report_failure(int error) {
        const std::lock_guard<std::mutex> hold(lock);
        if (failed == 0)
            failed = error;
        changed.notify_all();
    }
};

// The watched call running on this thread, if any.
thread_local watch_state* current_watch = nullptr;

}  // namespace

watched_call run_watching_thread_starts(std::function<void()> call, std::function<void()> given_up) {
    auto state = std::make_shared<watch_state>();
    std::thread runner;
    try {
        runner = std::thread([state, call = std::move(call), given_up = std::move(given_up)] {
            current_watch = state.get();
            call();
            current_watch = nullptr;
            bool abandoned = false;
            {
                const std::lock_guard<std::mutex> hold(state->lock);
                state->returned = true;
                abandoned = state->given_up;
                state->changed.notify_all();
            }
            if (abandoned && given_up)
                given_up();
        });
    } catch (const std::system_error& e) {
        return watched_call{e.code().value() != 0 ? e.code().value() : EAGAIN, false};
    }
    std::unique_lock<std::mutex> hold(state->lock);
    state->changed.wait(hold, [&] { return state->returned || state->failed != 0; });
    // A call that returned is whole, even when a start inside it failed and
    // then came on a later try.
    if (state->returned) {
        hold.unlock();
        runner.join();
        return watched_call{};
    }
    state->given_up = true;
    const int error = state->failed;
    hold.unlock();
    runner.detach();
    return watched_call{error, true};
}

}  // namespace platform

// Every thread start of the process comes here: the executable's definition
// takes the place of the C library's for the shared libraries too.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
    const platform::thread_create_fn next = platform::next_thread_create();
    if (next == nullptr)
        return EAGAIN;
    int result = next(thread, attr, start, arg);
    platform::watch_state* watch = platform::current_watch;
    if (result != EAGAIN || watch == nullptr)
        return result;
    watch->report_failure(result);
    // The caller may not survive a failed start, so the watched call waits
    // here until the thread can be had.
    while (result == EAGAIN) {
        platform::sleep_ms(platform::watched_call::retry_ms);
        result = next(thread, attr, start, arg);
    }
    return result;
}
