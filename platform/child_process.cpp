#include "child_process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

// posix_spawn's attribute and file-action records, released on every path.
struct spawn_records {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    spawn_records() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~spawn_records() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    spawn_records(const spawn_records&) = delete;
    spawn_records& operator=(const spawn_records&) = delete;
};

} // namespace

int spawn_child(const std::string& path, const std::vector<std::string>& args, const child_spawn_options& options,
                std::string& error) {
    spawn_records r;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A controller that watches its termination signals on a thread of its
    // own has them blocked; the child must not inherit that.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&r.attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&r.attr, &defaults);
    if (options.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&r.attr, 0);
    }
    posix_spawnattr_setflags(&r.attr, flags);
    constexpr int kMode = 0644;
    if (!options.stdout_path.empty())
        posix_spawn_file_actions_addopen(&r.actions, 1, options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         kMode);
    if (!options.stderr_path.empty())
        posix_spawn_file_actions_addopen(&r.actions, 2, options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         kMode);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = path.find('/') != std::string::npos
                       ? posix_spawn(&pid, path.c_str(), &r.actions, &r.attr, argv.data(), environ)
                       : posix_spawnp(&pid, path.c_str(), &r.actions, &r.attr, argv.data(), environ);
    if (rc != 0) {
        error = "cannot start " + path + ": " + std::strerror(rc);
        return -1;
    }
    return pid;
}

bool child_running(int pid, child_end& end) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return true;
    end = child_end{};
    if (r != pid) {
        end.code = -1;
        return false;
    }
    end.signalled = WIFSIGNALED(status);
    end.code = end.signalled ? WTERMSIG(status) : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
}

void wait_child_end(int pid, std::uint32_t timeout_ms) {
    constexpr std::uint32_t kFallbackStepMs = 1;
    // A process descriptor turns readable when the process ends: the wait
    // ends with it, not at the next step of a poll.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        const std::uint32_t ms = timeout_ms < kFallbackStepMs ? timeout_ms : kFallbackStepMs;
        timespec step{0, static_cast<long>(ms) * 1000000L};
        ::nanosleep(&step, nullptr);
        return;
    }
    pollfd watch{fd, POLLIN, 0};
    const int wait = timeout_ms > static_cast<std::uint32_t>(INT32_MAX) ? -1 : static_cast<int>(timeout_ms);
    // An interrupted poll returns early, which the caller allows for.
    ::poll(&watch, 1, wait);
    ::close(fd);
}

void signal_child(int pid, int signal_number, bool whole_group) {
    if (pid > 0)
        ::kill(whole_group ? -pid : pid, signal_number);
}

std::string own_executable_path() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

bool is_executable_file(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

} // namespace platform
