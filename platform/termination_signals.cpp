#include "termination_signals.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <future>
#include <system_error>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace platform {

namespace {

// Leaves out the signals that were ignored when the process started
// (SIGHUP under nohup, SIGINT and SIGQUIT in a background job of a script),
// as every POSIX tool does: a blocked signal is queued even when ignored, so
// the watch would undo what its starter asked for.
sigset_t signal_set(const std::vector<int>& signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) {
        struct sigaction now {};
        if (::sigaction(s, nullptr, &now) == 0 && now.sa_handler == SIG_IGN)
            continue;
        sigaddset(&set, s);
    }
    return set;
}

void close_fd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}  // namespace

termination_watch::termination_watch(std::function<void()> on_signal, std::vector<int> signals)
    : on_signal_(std::move(on_signal)), set_(signal_set(signals)) {
    if (pthread_sigmask(SIG_BLOCK, &set_, nullptr) != 0)
        return;
    // Without a watch the signals keep their default action.
    const auto without_watch = [this] {
        close_fd(signal_fd_);
        close_fd(wake_fd_);
        pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
    };
    signal_fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (signal_fd_ < 0 || wake_fd_ < 0) {
        without_watch();
        return;
    }
    try {
        // Returns once the thread is past its start-up, which allocates: from
        // then on the watch allocates nothing until a signal comes, so a fork
        // made by another thread never copies an allocator lock it holds.
        std::promise<void> started;
        std::future<void> running = started.get_future();
        thread_ = std::thread([this, &started] {
            started.set_value();
            watch();
        });
        running.wait();
    } catch (const std::system_error&) {
        // No thread to be had (a limit on processes).
        without_watch();
        return;
    }
    masked_ = true;
}

termination_watch::~termination_watch() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    close_fd(signal_fd_);
    close_fd(wake_fd_);
    if (masked_)
        pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
}

void termination_watch::watch() {
    // Sleeps until a signal or the destructor's wake-up, with no time-out
    // that an ending process would have to sit out.
    for (;;) {
        pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info) && on_signal_)
                on_signal_();
        } else if (fds[0].revents != 0) {
            return;
        }
    }
}

void ignore_write_signals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int s : {SIGPIPE, SIGXFSZ})
        ::sigaction(s, &ignore, nullptr);
}

}  // namespace platform
