/*
 * Keeps track of one spawned worker process and, when asked, of the process group it leads. start
 * spawns the child and resets the remembered end; running polls it and caches the end for good,
 * either an exit code or 128 plus the signal; wait_exit, kill_now, signal_group, end_group and the
 * destructor all build on that cache. Once the end is cached, the process is no longer signalled
 * by its id alone, since a reaped id may go to another process; a group is still signalled while
 * anything in it lives. The destructor kills and reaps whatever is left. Small helpers give the
 * process's own id, program name and directory.
 */
#include "worker_process.h"

#include <csignal>

#include "process_list.h"
#include "thread_services.h"

namespace vctl {

namespace {
// How long a reap is awaited after SIGKILL, before giving up.
constexpr std::uint32_t kReapAfterKillMs = 5000;
// A signal's end is kept as 128 plus its number, as shells report it; SIGKILL (9) gives 137.
constexpr int kSignalExitBase = 128;
// A group has no descriptor that tells its end: it is looked for again at
// this step.
constexpr std::uint32_t kGroupPollMs = 10;
} // namespace

worker_process::~worker_process() {
    if (!started())
        return;
    // The group's id is ours while the leader is unreaped or anything is
    // left in the group; once both are gone it may name another's group.
    if (group_leader_ && (!ended_ || platform::group_has_live_process(static_cast<std::uint32_t>(pid_))))
        platform::signal_child(pid_, SIGKILL, true);
    else
        kill_now(SIGKILL);
    wait_exit(kReapAfterKillMs);
}

bool worker_process::start(const std::string& path, const std::vector<std::string>& args, std::string& error,
                           const std::string& stdout_path, const std::string& stderr_path, bool own_process_group) {
    platform::child_spawn_options how;
    how.stdout_path = stdout_path;
    how.stderr_path = stderr_path;
    how.own_process_group = own_process_group;
    return start(path, args, how, error);
}

bool worker_process::start(const std::string& path, const std::vector<std::string>& args,
                           const platform::child_spawn_options& how, std::string& error) {
    const int pid = platform::spawn_child(path, args, how, error);
    if (pid < 0)
        return false;
    pid_ = pid;
    group_leader_ = how.own_process_group;
    // The end state is reset, so an object started again does not report the previous child's end.
    ended_ = false;
    signalled_ = false;
    exit_code_ = -1;
    return true;
}

bool worker_process::running() {
    if (!started() || ended_)
        return false;
    platform::child_end end;
    if (platform::child_running(pid_, end))
        return true;
    ended_ = true;
    signalled_ = end.signalled;
    // The end is cached on the first poll that sees it, and running() never polls the id again
    // after that.
    exit_code_ = end.signalled ? kSignalExitBase + end.code : end.code;
    return false;
}

// True once the child has ended; a zero timeout makes exactly one check. Each pass waits only for
// the time still left.
bool worker_process::wait_exit(std::uint32_t timeout_ms) {
    const std::uint64_t start = platform::steady_ms();
    for (;;) {
        if (!running())
            return true;
        const std::uint64_t waited = platform::steady_ms() - start;
        if (waited >= timeout_ms)
            return false;
        platform::wait_child_end(pid_, static_cast<std::uint32_t>(timeout_ms - waited));
    }
}

void worker_process::kill_now(int signal_number) {
    if (started() && !ended_)
        platform::signal_child(pid_, signal_number);
}

void worker_process::signal_group(int signal_number) {
    if (started() && !ended_)
        platform::signal_child(pid_, signal_number, true);
}

bool worker_process::end_group(std::uint32_t grace_ms) {
    if (!started())
        return true;
    // Not a group leader: only the child itself is asked to end, then killed if the grace runs
    // out.
    if (!group_leader_) {
        if (!running())
            return true;
        kill_now(SIGTERM);
        // SIGCONT follows, so a stopped child takes its SIGTERM.
        kill_now(SIGCONT);
        if (wait_exit(grace_ms))
            return true;
        kill_now(SIGKILL);
        wait_exit(kReapAfterKillMs);
        return false;
    }
    // The group outlives its leader for as long as anything is in it, so its
    // id cannot go to another process meanwhile: it is signalled after the
    // child was reaped too.
    if (!running() && !platform::group_has_live_process(static_cast<std::uint32_t>(pid_)))
        return true;
    const std::uint64_t start = platform::steady_ms();
    platform::signal_child(pid_, SIGTERM, true);
    // A stopped process takes its SIGTERM only once it goes on.
    platform::signal_child(pid_, SIGCONT, true);
    const bool child_ended = wait_exit(grace_ms);
    const std::uint64_t waited = platform::steady_ms() - start;
    // The group gets only what the child left of the grace: with a grace of 2000 ms and the child
    // gone after 1500 ms, the group has 500 ms to empty.
    if (child_ended && wait_group_empty(waited >= grace_ms ? 0 : static_cast<std::uint32_t>(grace_ms - waited)))
        return true;
    platform::signal_child(pid_, SIGKILL, true);
    wait_exit(kReapAfterKillMs);
    wait_group_empty(kReapAfterKillMs);
    return false;
}

bool worker_process::wait_group_empty(std::uint32_t timeout_ms) const {
    const std::uint64_t start = platform::steady_ms();
    while (platform::group_has_live_process(static_cast<std::uint32_t>(pid_))) {
        if (platform::steady_ms() - start >= timeout_ms)
            return false;
        platform::sleep_ms(kGroupPollMs);
    }
    return true;
}

std::string worker_process::describe_end() const {
    if (!ended_)
        return "still running";
    if (signalled_)
        return "killed by signal " + std::to_string(exit_code_ - kSignalExitBase);
    return "exit code " + std::to_string(exit_code_);
}

std::uint32_t own_process_id() {
    return platform::current_process_id();
}

std::string own_program_name() {
    const std::string path = platform::own_executable_path();
    // The part after the last slash, or the whole path when there is none; "/usr/bin/vellcore-ctl"
    // gives "vellcore-ctl".
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string own_program_dir() {
    const std::string path = platform::own_executable_path();
    const std::size_t slash = path.rfind('/');
    // Empty when the path has no slash; "/usr/bin/vellcore-ctl" gives "/usr/bin".
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

} // namespace vctl
