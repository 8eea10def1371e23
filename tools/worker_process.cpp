#include "worker_process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vctl {

worker_process::~worker_process() {
    if (started() && !ended_) {
        kill_now(SIGKILL);
        wait_exit(5000);
    }
}

bool worker_process::start(const std::string& path, const std::vector<std::string>& args, std::string& error,
                           const std::string& stdout_path, const std::string& stderr_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stdout_path.empty())
        posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!stderr_path.empty())
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // A path with a slash is taken as it is; a bare name is looked up on PATH.
    int rc = path.find('/') != std::string::npos
                 ? posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ)
                 : posix_spawnp(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error = "cannot start " + path + ": " + std::strerror(rc);
        return false;
    }
    pid_ = pid;
    ended_ = false;
    exit_code_ = -1;
    return true;
}

bool worker_process::running() {
    if (!started() || ended_)
        return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0)
        return true;
    if (r == pid_) {
        status_ = status;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    ended_ = true;
    return false;
}

bool worker_process::wait_exit(std::uint32_t timeout_ms) {
    for (std::uint32_t waited = 0;; waited += 5) {
        if (!running())
            return true;
        if (waited >= timeout_ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void worker_process::kill_now(int signal_number) {
    if (started() && !ended_)
        ::kill(pid_, signal_number);
}

std::string worker_process::describe_end() const {
    if (!ended_)
        return "still running";
    if (WIFSIGNALED(status_))
        return "killed by signal " + std::to_string(WTERMSIG(status_));
    return "exit code " + std::to_string(exit_code_);
}

std::uint32_t own_process_id() {
    return static_cast<std::uint32_t>(getpid());
}

namespace {
std::string own_exe_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    return std::string(buf, static_cast<std::size_t>(n));
}
} // namespace

std::string own_program_name() {
    std::string path = own_exe_path();
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string own_program_dir() {
    std::string path = own_exe_path();
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

} // namespace vctl
