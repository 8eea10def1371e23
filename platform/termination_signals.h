#pragma once
// Turns SIGINT and SIGTERM into a call instead of the process's death, so that
// a worker stopped from a terminal or by a service manager still closes its
// named objects and no stale ones stay in /dev/shm.

#include <atomic>
#include <functional>
#include <thread>

namespace platform {

class termination_watch {
public:
    // Blocks SIGINT and SIGTERM in the calling thread, and so in every thread
    // it starts afterwards: construct it before any other thread exists. Each
    // signal that arrives then runs on_signal on the watch's own thread.
    explicit termination_watch(std::function<void()> on_signal);
    // Stops the watch thread (within a fraction of a second) and restores the
    // calling thread's signal mask.
    ~termination_watch();
    termination_watch(const termination_watch&) = delete;
    termination_watch& operator=(const termination_watch&) = delete;

private:
    void watch();

    std::function<void()> on_signal_;
    std::atomic<bool> ending_{false};
    bool masked_ = false;
    std::thread thread_;
};

}  // namespace platform
