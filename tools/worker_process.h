#pragma once

// A child process: the worker that the controller starts, or any program a
// test runs. Not thread-safe; one owner.

#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"

namespace vctl {

class worker_process {
public:
    worker_process() = default;
    worker_process(const worker_process&) = delete;
    worker_process& operator=(const worker_process&) = delete;
    // Kills and reaps a child that still runs, and every process left in the
    // group it leads.
    ~worker_process();

    // Starts path with args (args[0] is the program's argv[0]). Standard
    // output and error go to the given files when not empty, else they are
    // inherited. With own_process_group the child leads a process group of
    // its own, out of reach of a Ctrl-C at our terminal. False with a
    // message in error when it cannot start.
    bool start(const std::string& path, const std::vector<std::string>& args, std::string& error,
               const std::string& stdout_path = "", const std::string& stderr_path = "",
               bool own_process_group = false);
    // The same with every choice spawn_child offers.
    bool start(const std::string& path, const std::vector<std::string>& args,
               const platform::child_spawn_options& how, std::string& error);

    // True while the child has not ended; reaps it when it has.
    bool running();
    // Waits up to timeout_ms for the child to end; true when it ended.
    bool wait_exit(std::uint32_t timeout_ms);
    void kill_now(int signal_number);
    // The signal to the child's whole process group (one it leads).
    void signal_group(int signal_number);
    // Ends the child and, when it leads a group, all that is in its group (a
    // wrapper's commands, and what they started): SIGTERM to the group, up
    // to grace_ms for the child to end and the group to empty, then SIGKILL
    // to the group and a wait for that. Reaps the child. True when nothing
    // had to be killed, and so at once when nothing of it runs any more.
    bool end_group(std::uint32_t grace_ms);

    int pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    // Valid once the child ended: its exit code, or 128 + signal.
    int exit_code() const { return exit_code_; }
    bool ended() const { return ended_; }
    // How the child ended, for messages: "exit code N" or "killed by signal N".
    std::string describe_end() const;

private:
    // Waits up to timeout_ms for the group the child led to empty.
    bool wait_group_empty(std::uint32_t timeout_ms) const;

    int pid_ = -1;
    bool group_leader_ = false;
    bool ended_ = false;
    bool signalled_ = false;
    int exit_code_ = -1;
};

// This process's id and the file name of its executable.
std::uint32_t own_process_id();
std::string own_program_name();

// The directory of this process's executable, empty when unknown.
std::string own_program_dir();

} // namespace vctl
