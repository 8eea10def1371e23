#pragma once
// Helpers for the cross-process kernel-object tests: unique names, the peer
// process, bounded waits.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kernel_test {

// "kt<pid>-<counter>-<tag>": unique per test run and per call.
std::string unique_name(const std::string& tag);

// Starts the peer with these arguments; -1 on failure.
pid_t spawn_peer(const std::vector<std::string>& args);

// Exit code of the process, or -1 when it did not end within the limit (it
// is then killed) or died by a signal.
int wait_exit(pid_t pid, std::chrono::milliseconds limit);

void kill_and_reap(pid_t pid);

// True once cond holds, false when it does not within the limit; polls it
// every few milliseconds.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit);

// True once the thread `tid` of process `pid` sleeps in a futex wait, false
// when it does not within the limit.
bool wait_until_in_futex(pid_t pid, pid_t tid, std::chrono::milliseconds limit);

// True once the child has stopped (SIGSTOP), false when it ends or does not
// stop within the limit.
bool wait_stopped(pid_t pid, std::chrono::milliseconds limit);

// True once the thread `tid` of this process sleeps in a blocking wait for a
// file lock (fcntl F_OFD_SETLKW), false when it does not within the limit.
bool wait_until_in_lock_wait(pid_t tid, std::chrono::milliseconds limit);

// True once the thread `tid` of this process sleeps (in any wait), false
// when it does not within the limit.
bool wait_until_asleep(pid_t tid, std::chrono::milliseconds limit);

// Runs fn on a thread and waits for it. When it does not finish within the
// limit the thread cannot be recovered, so the test binary reports and
// aborts: a deadlock fails the run instead of hanging it.
void must_finish_within(const std::function<void()>& fn, std::chrono::milliseconds limit);

// This project's objects in /dev/shm whose names contain the fragment.
std::vector<std::string> leftovers(const std::string& fragment);

// Fails a test that leaves any object of this process's names in /dev/shm,
// and removes them so that one failure does not leak into other runs.
class NoLeftoversTest : public ::testing::Test {
protected:
    void TearDown() override;
};

}  // namespace kernel_test
