#pragma once
// A call into a library that starts threads of its own and cannot live with
// a start that fails: x265's encoder open ignores a failed pthread_create
// and then waits for ever for the thread it asked for. Under a limit on
// processes (ulimit -u, a cgroup's pids.max) that wait would hold the worker
// for good, so such a call runs on a thread of its own and its caller learns
// of the first failed start at once.
//
// Every pthread_create of the process passes through this layer, which
// forwards it unchanged; only the starts made on the thread of a watched
// call are looked at.

#include <functional>

namespace platform {

struct watched_call {
    // 0: the call returned. Otherwise the error (an errno value, EAGAIN
    // under a process limit) of a thread start that failed before it did:
    // the start of the call's own thread, or one made inside the call.
    int error = 0;
    // The call goes on alone after a failed start inside it: that start is
    // tried again every retry_ms until it can be had, so that the library
    // can finish and be cleaned up once threads are to be had again.
    bool goes_on = false;

    static constexpr unsigned retry_ms = 100;
};

// Runs call on a new thread and waits until it returns, or until a thread
// start made on that thread fails, whichever comes first. When the call goes
// on alone, given_up runs on its thread once it returns (to dispose of what
// the call made); the caller must not touch what the call uses any more.
// When the call's own thread cannot be started, neither runs.
watched_call run_watching_thread_starts(std::function<void()> call, std::function<void()> given_up);

}  // namespace platform
