#include "child_process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

constexpr int kFileMode = 0644;
constexpr int kExecFailedStatus = 127;
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";

// Everything the child needs, made before the fork: between fork and exec a
// child of a threaded process may make only async-signal-safe calls, so no
// allocation and no lock.
struct child_plan {
    const char* program;
    char* const* argv;
    const char* stdout_path;
    const char* stderr_path;
    int stdin_fd;
    bool own_process_group;
    int parent_death_signal;
    bool hold_parent_death_signal;
    const sigset_t* start_mask;
    const sigset_t* start_ignored;
    pid_t parent;
    int report_fd; // close-on-exec: closed unwritten when the exec succeeds
};

// The signal state this process was started with, by a shell or a service
// manager: what its children start with too. Taken before main, so before
// anything of ours blocks or ignores a signal.
struct start_signal_state {
    sigset_t blocked;
    sigset_t ignored;
};

start_signal_state take_start_signal_state() {
    start_signal_state state;
    sigemptyset(&state.blocked);
    sigemptyset(&state.ignored);
    ::sigprocmask(SIG_SETMASK, nullptr, &state.blocked);
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction now {};
        if (::sigaction(s, nullptr, &now) == 0 && now.sa_handler == SIG_IGN)
            sigaddset(&state.ignored, s);
    }
    return state;
}

const start_signal_state kStartSignals = take_start_signal_state();

[[noreturn]] void fail_in_child(const child_plan& plan) {
    const int why = errno;
    while (::write(plan.report_fd, &why, sizeof why) < 0 && errno == EINTR) {
    }
    ::_exit(kExecFailedStatus);
}

bool redirect(const char* path, int flags, int target) {
    const int fd = ::open(path, flags | O_CLOEXEC, kFileMode);
    if (fd < 0)
        return false;
    const bool ok = ::dup2(fd, target) >= 0;
    ::close(fd);
    return ok;
}

[[noreturn]] void run_child(const child_plan& plan) {
    // Nothing may reach the parent's handlers in here; what comes now stays
    // pending until the final mask below.
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    // Handlers are reset by the exec; what was ignored is not. The
    // parent-death signal must act whatever our starter ignored.
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
        if (s == SIGKILL || s == SIGSTOP)
            continue;
        const bool ignored = sigismember(plan.start_ignored, s) == 1 && s != plan.parent_death_signal;
        action.sa_handler = ignored ? SIG_IGN : SIG_DFL;
        ::sigaction(s, &action, nullptr); // the C library's own signals refuse; no matter
    }
    if (plan.parent_death_signal != 0) {
        if (::prctl(PR_SET_PDEATHSIG, plan.parent_death_signal) != 0)
            fail_in_child(plan);
        // A parent that died before the line above sends nothing: the child
        // has been handed to another process already.
        if (::getppid() != plan.parent)
            ::_exit(kExecFailedStatus);
    }
    if (plan.own_process_group && ::setpgid(0, 0) != 0)
        fail_in_child(plan);
    if (plan.stdin_fd >= 0 && plan.stdin_fd != 0 && ::dup2(plan.stdin_fd, 0) < 0)
        fail_in_child(plan);
    if (plan.stdout_path != nullptr && !redirect(plan.stdout_path, O_WRONLY | O_CREAT | O_TRUNC, 1))
        fail_in_child(plan);
    if (plan.stderr_path != nullptr && !redirect(plan.stderr_path, O_WRONLY | O_CREAT | O_TRUNC, 2))
        fail_in_child(plan);
    sigset_t start_mask = *plan.start_mask;
    if (plan.parent_death_signal != 0) {
        if (plan.hold_parent_death_signal)
            sigaddset(&start_mask, plan.parent_death_signal);
        else
            sigdelset(&start_mask, plan.parent_death_signal);
    }
    // A signal held pending so far acts here, or, held on, in the program.
    ::sigprocmask(SIG_SETMASK, &start_mask, nullptr);
    ::execve(plan.program, plan.argv, environ);
    fail_in_child(plan);
}

// The child's report: 0 once its program runs, else the errno of the step
// that failed.
int read_report(int fd) {
    int why = 0;
    ssize_t n;
    do {
        n = ::read(fd, &why, sizeof why);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof why) ? why : 0;
}

} // namespace

std::string program_path(const std::string& path) {
    if (path.find('/') != std::string::npos)
        return path;
    const char* search = std::getenv("PATH");
    const std::string dirs = search != nullptr && *search != '\0' ? search : kDefaultSearchPath;
    std::size_t from = 0;
    for (;;) {
        const std::size_t colon = dirs.find(':', from);
        const std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + path;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string::npos)
            return {};
        from = colon + 1;
    }
}

int spawn_child(const std::string& path, const std::vector<std::string>& args, const child_spawn_options& options,
                std::string& error) {
    const std::string program = program_path(path);
    if (program.empty()) {
        error = "cannot start " + path + ": " + std::strerror(ENOENT);
        return -1;
    }
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = "cannot start " + path + ": " + std::strerror(errno);
        return -1;
    }
    const child_plan plan{program.c_str(),
                          argv.data(),
                          options.stdout_path.empty() ? nullptr : options.stdout_path.c_str(),
                          options.stderr_path.empty() ? nullptr : options.stderr_path.c_str(),
                          options.stdin_fd,
                          options.own_process_group,
                          options.parent_death_signal,
                          options.hold_parent_death_signal,
                          &kStartSignals.blocked,
                          &kStartSignals.ignored,
                          ::getpid(),
                          report[1]};
    const pid_t pid = ::fork();
    if (pid == 0)
        run_child(plan);
    const int fork_errno = errno;
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        error = "cannot start " + path + ": " + std::strerror(fork_errno);
        return -1;
    }
    const int why = read_report(report[0]);
    ::close(report[0]);
    if (why != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        error = "cannot start " + path + ": " + std::strerror(why);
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
