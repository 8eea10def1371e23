#pragma once
// Turns termination signals (SIGINT and SIGTERM, or a set of the caller's)
// into a call instead of the process's death, so that a worker stopped from a
// terminal or by a service manager still closes its named objects and no
// stale ones stay in /dev/shm.

#include <csignal>
#include <functional>
#include <thread>
#include <vector>

namespace platform {

class termination_watch {
public:
    // Blocks the signals in the calling thread, and so in every thread it
    // starts afterwards: construct it before any other thread exists. Each
    // signal that arrives then runs on_signal on the watch's own thread.
    // When the watch cannot be set up (its descriptors or its thread cannot
    // be had) the signals keep their default action.
    // A signal the process ignores when the watch is made stays ignored and
    // is not watched (nohup keeps SIGHUP away).
    explicit termination_watch(std::function<void()> on_signal, std::vector<int> signals = {SIGINT, SIGTERM});
    // Wakes and joins the watch thread at once (after an on_signal that
    // runs) and restores the calling thread's signal mask.
    ~termination_watch();
    termination_watch(const termination_watch&) = delete;
    termination_watch& operator=(const termination_watch&) = delete;

private:
    void watch();

    std::function<void()> on_signal_;
    sigset_t set_;
    // The blocked signals as a descriptor, and the destructor's wake-up.
    int signal_fd_ = -1;
    int wake_fd_ = -1;
    bool masked_ = false;
    std::thread thread_;
};

// SIGPIPE and SIGXFSZ ignored for the whole process: a write to a closed pipe
// or past the file-size limit then fails with EPIPE or EFBIG, which the
// writer reports, instead of killing the process. Children started through
// spawn_child get the default action back.
void ignore_write_signals();

}  // namespace platform
