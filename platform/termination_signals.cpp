#include "termination_signals.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <pthread.h>

namespace platform {

namespace {

sigset_t termination_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

termination_watch::termination_watch(std::function<void()> on_signal) : on_signal_(std::move(on_signal)) {
    const sigset_t set = termination_set();
    masked_ = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
    if (masked_)
        thread_ = std::thread([this] { watch(); });
}

termination_watch::~termination_watch() {
    ending_.store(true);
    if (thread_.joinable())
        thread_.join();
    if (masked_) {
        const sigset_t set = termination_set();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

void termination_watch::watch() {
    const sigset_t set = termination_set();
    // A bounded wait, so the destructor needs no signal of its own to end it.
    const timespec step{0, 100 * 1000 * 1000};
    while (!ending_.load()) {
        const int signal_number = sigtimedwait(&set, nullptr, &step);
        if (signal_number > 0 && on_signal_)
            on_signal_();
    }
}

}  // namespace platform
