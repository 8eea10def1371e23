/*
 * Runs a call in a forked child and collects its code and text. The child writes the text into a
 * close-on-exec pipe and exits with the code, while the parent reads until end of file or a
 * deadline. The parent then kills a late child, reaps it, and sorts the end into returned,
 * signalled, timed out or failed. kCallFailedStatus is kept for the child's own failures, so the
 * parent reads that status as no result.
 */
#include "forked_call.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "diagnostics_output.h"

namespace platform {

namespace {

// The child's exit status when its call threw or its text could not be
// written: not a code the call gave.
constexpr int kCallFailedStatus = 255;

[[noreturn]] void run_child(const std::function<int(std::string&)>& call, int write_fd) {
    // Starts at the failure status so that a throw before the call returns still ends the child
    // with 255.
    int code = kCallFailedStatus;
    try {
        std::string text;
        code = call(text);
        // A text that cannot be fully written turns the result into failure, so the parent never
        // takes a cut-off text as the answer.
        if (!write_whole(write_fd, text.data(), text.size()))
            code = kCallFailedStatus;
    } catch (...) {
        code = kCallFailedStatus;
    }
    ::_exit(code & 0xff);
}

// Reads until the child closes its end, or until timeout_ms have passed
// (false).
bool read_all(int fd, std::uint32_t timeout_ms, std::string& text) {
    // The deadline is fixed once; each poll waits only for what is left, so interrupted polls and
    // partial reads do not stretch the total wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char chunk[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return polled == 0 ? false : true;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 is end of file: every write end is closed, which for the child means it has
        // exited or closed the pipe.
        if (n <= 0)
            return true;
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

bool fail(forked_result& result, const char* step) {
    result.signal = -1;
    result.error = std::string(step) + ": " + std::strerror(errno);
    return false;
}

}  // namespace

bool run_forked(const std::function<int(std::string& text)>& call, std::uint32_t timeout_ms,
                forked_result& result) {
    result = forked_result{};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(result, "cannot make a pipe");
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return fail(result, "cannot fork");
    }
    // In the child the read end is closed and run_child never returns, so nothing below runs
    // there.
    if (pid == 0) {
        ::close(fds[0]);
        run_child(call, fds[1]);
    }
    ::close(fds[1]);
    // The parent's write end was closed just before; while it stayed open, the read could never
    // see end of file and would always run to the deadline.
    const bool whole = read_all(fds[0], timeout_ms, result.text);
    ::close(fds[0]);
    // A late child is killed so that the blocking waitpid below is certain to return.
    if (!whole)
        ::kill(pid, SIGKILL);
    int status = 0;
    pid_t waited;
    do
        waited = ::waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (waited < 0)
        return fail(result, "cannot wait for the child");
    // A timeout is reported before the status is looked at, since the status then is only the
    // SIGKILL sent above.
    if (!whole) {
        result.signal = -1;
        result.error = "the child did not end in time";
        result.text.clear();
        return false;
    }
    if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.text.clear();
        return false;
    }
    result.code = WEXITSTATUS(status);
    // A call that itself returned 255, or 511 (511 & 0xff = 255), is reported as failed too.
    if (result.code == kCallFailedStatus) {
        result.signal = -1;
        result.error = "the call failed in the child";
        result.text.clear();
        return false;
    }
    return true;
}

}  // namespace platform
