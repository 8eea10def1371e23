#pragma once
// Child processes of the controller (the worker it starts) and of the tests:
// started with the signal state this process was given, optionally in a
// process group of their own or tied to the life of the thread that starts
// them, polled, waited for and reaped. Nothing here throws.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct child_spawn_options {
    // Files that standard output and error go to; empty: inherited.
    std::string stdout_path;
    std::string stderr_path;
    // A descriptor of ours that becomes the child's standard input; -1:
    // inherited. Close-on-exec or not, the child gets it as descriptor 0.
    int stdin_fd = -1;
    // A process group of its own, led by the child: a Ctrl-C at the terminal
    // reaches the whole foreground group, but not the child.
    bool own_process_group = false;
    // Sent to the child when the thread that started it ends, which the
    // death of this process brings about however it dies (SIGKILL too);
    // 0: none. Start such a child from a thread that lives as long as the
    // child should. A child whose parent is gone before the signal was set
    // up ends at once without running the program.
    int parent_death_signal = 0;
    // The child starts with parent_death_signal blocked, so that one sent
    // before it could watch for it stays pending instead of ending it at
    // once; only for a program that takes its termination signals through a
    // watch of its own (termination_watch), as the worker does, and reads
    // the pending one there. Any other program passes the block on to
    // everything it starts (a script's commands), where the signal never
    // acts.
    bool hold_parent_death_signal = false;
};

// Starts path with args (args[0] is the child's argv[0]); a path without a
// slash is looked up on PATH. The child starts with the signal mask and the
// ignored signals this process had when it started, as a shell would start
// it (SIGHUP stays ignored under nohup), whatever the caller has blocked or
// ignored since (SIGPIPE, a termination watch's signals); every other signal
// is at its default action, and so is the parent-death signal, which is
// blocked only when held. Returns once the program runs in the child: its
// pid, or -1 with a message in error when it could not be started.
int spawn_child(const std::string& path, const std::vector<std::string>& args, const child_spawn_options& options,
                std::string& error);

struct child_end {
    bool signalled = false; // killed by a signal rather than exited
    int code = 0;           // exit status, or the signal's number
};

// True while pid (a child of this process) runs; once it has ended, reaps it,
// fills end and returns false. A pid that is no child of ours counts as ended
// with code -1.
bool child_running(int pid, child_end& end);

// Sleeps until the child pid ends or timeout_ms has passed, without reaping
// it (child_running does); it may return sooner, so callers test again.
// Where the kernel gives no process descriptor it sleeps at most 1 ms.
void wait_child_end(int pid, std::uint32_t timeout_ms);

// Sends signal_number to the child, or to the whole group it leads.
void signal_child(int pid, int signal_number, bool whole_group = false);

// The file spawn_child runs for path: path itself when it holds a slash,
// else the first executable of that name on PATH; empty when there is none.
std::string program_path(const std::string& path);

// The path of this process's executable, empty when unknown.
std::string own_executable_path();

// True when path names a file this process may execute.
bool is_executable_file(const std::string& path);

} // namespace platform
