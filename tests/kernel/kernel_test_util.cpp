/*
 * Implements the test helpers. Names embed the process id, so a teardown can find every object one
 * test process made. The peer binary is started with posix_spawn. The bounded waits poll either
 * waitpid status or a thread's /proc files until a condition holds or a deadline passes. wait_exit
 * kills and reaps a peer that outlives its limit. NoLeftoversTest::TearDown depends on
 * unique_name's "kt<pid>-" prefix to list and remove this process's shared objects.
 */
#include "kernel_test_util.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "shared_names.h"

// Passed to posix_spawn so the peer inherits this process's environment.
extern char** environ;

namespace kernel_test {

std::string unique_name(const std::string& tag) {
    // Atomic so that calls from several threads still get distinct numbers; the pid keeps names of
    // concurrent test processes apart.
    static std::atomic<int> counter{0};
    return "kt" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + tag;
}

pid_t spawn_peer(const std::vector<std::string>& args) {
    std::vector<std::string> all{KERNEL_PEER_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // posix_spawn needs a null-terminated array of non-const pointers; these point into strings in
    // `all`, which outlive the call.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn reports failure through its return value, so any nonzero result means no child.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // WNOHANG keeps the loop free to check the deadline, polling every 2 ms.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // A child killed by a signal yields -1, the same as a time-out.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // EINTR retries; other errors, such as ECHILD for a pid that is not an unreaped child,
        // give -1.
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            // Killing and reaping on time-out leaves neither a zombie nor a peer still holding
            // objects for later tests.
            kill_and_reap(pid);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    // Blocks until the killed child is reaped, retrying only on EINTR; any other error, such as
    // ECHILD, ends the loop.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // cond is tested before the deadline, so a condition already true returns true even with a
    // zero limit.
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool wait_until_in_futex(pid_t pid, pid_t tid, std::chrono::milliseconds limit) {
    // wchan names the kernel function the thread sleeps in; any process's thread can be read by
    // pid and tid.
    const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/wchan";
    return wait_until(
        [&] {
            std::ifstream f(path);
            std::string w;
            std::getline(f, w);
            // An empty or unreadable file gives false, and the polling continues.
            return w.find("futex") != std::string::npos;
        },
        limit);
}

bool wait_stopped(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // WUNTRACED makes a stop reportable; if an exit is reported instead, WIFSTOPPED is false.
        const pid_t r = ::waitpid(pid, &status, WNOHANG | WUNTRACED);
        if (r == pid) return WIFSTOPPED(status);
        if (r < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool wait_until_in_lock_wait(pid_t tid, std::chrono::milliseconds limit) {
    // Read through /proc/self, so tid must be a thread of this process.
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    return wait_until(
        [&] {
            // "number arg1 arg2 ..." while in a system call; fcntl's second
            // argument is the command.
            std::ifstream f(path);
            std::string number, fd, command;
            if (!(f >> number >> fd >> command)) return false;
            // The syscall number is printed in decimal and the arguments in hexadecimal, hence the
            // two bases.
            return std::strtol(number.c_str(), nullptr, 10) == SYS_fcntl &&
                   std::strtol(command.c_str(), nullptr, 16) == F_OFD_SETLKW;
        },
        limit);
}

bool wait_until_asleep(pid_t tid, std::chrono::milliseconds limit) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    return wait_until(
        [&] {
            // "tid (name) state ...": the name may hold spaces and parentheses.
            std::ifstream f(path);
            std::string stat;
            std::getline(f, stat);
            // The last ')' closes the name even when the name holds ')'. For "12 (a) b) S ...",
            // the character two past it is 'S'.
            const auto close = stat.rfind(')');
            // Only 'S', an interruptible sleep, counts; 'D' or 'R' do not.
            return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
        },
        limit);
}

void must_finish_within(const std::function<void()>& fn, std::chrono::milliseconds limit) {
    // Shared so that the thread's lambda keeps the task alive; the future becomes ready when fn
    // returns.
    auto task = std::make_shared<std::packaged_task<void()>>(fn);
    auto done = task->get_future();
    std::thread t([task] { (*task)(); });
    // On time-out the thread is still running; aborting here means its joinable std::thread is
    // never destroyed.
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "a wait that should end did not end within %lld ms\n",
                     static_cast<long long>(limit.count()));
        std::abort();
    }
    // The future is already ready, so join returns promptly. An exception from fn stays in the
    // future, which is never read.
    t.join();
}

std::vector<std::string> leftovers(const std::string& fragment) { return platform::list_shared_objects(fragment); }

void NoLeftoversTest::TearDown() {
    // The same prefix unique_name gives this process, so only this process's objects match.
    const std::string mine = "kt" + std::to_string(::getpid()) + "-";
    auto left = leftovers(mine);
    EXPECT_TRUE(left.empty()) << left.size() << " objects left, first " << (left.empty() ? "" : left.front());
    // Removal comes after the check, so a leak fails only the test that caused it.
    platform::remove_shared_objects(mine);
}

}  // namespace kernel_test
