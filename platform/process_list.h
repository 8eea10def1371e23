#pragma once

// The process table as /proc shows it. Nothing here throws; every call
// reads the table afresh.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// True when /proc is mounted and this process can read its own entries.
bool process_table_available() noexcept;

// The ids of every process (not thread) in the table, ascending. False when
// the table cannot be read; bad_alloc is reported the same way.
bool list_process_ids(std::vector<std::uint32_t>& ids) noexcept;

// True when id names a process (the leader of its thread group), as the
// table lists them, and not one of its other threads, whose entries /proc
// also opens though it does not list them. False for what cannot be read.
bool is_process_id(std::uint32_t id) noexcept;

enum class process_state {
    running, // exists and has not exited (may be stopped or sleeping)
    zombie,  // exited, not yet reaped by its parent
    gone,    // no such process
};

// The state and the kernel's short name of a process (its executable's file
// name cut to 15 bytes, unless the process renamed itself). Both come from
// /proc/<pid>/stat, which every user may read unless /proc hides other
// users' processes; such a process counts as running, with no short name.
process_state read_process_state(std::uint32_t pid, std::string* short_name = nullptr) noexcept;

// True while a process that has not exited is in process group pgid. A
// zombie does not count: an orphan is reaped by the system's first process
// in its own time. Where the table cannot be read, true while the group has
// any member at all; a process hidden from us is not looked at.
bool group_has_live_process(std::uint32_t pgid) noexcept;

// Whether a thread (or a process, by its id) is held up by a stop signal or
// by a tracer, as the state letter of /proc/<id>/stat tells ('T' or 't').
// Not stopped for what we may not read; gone for no such thread (or no
// state line to read).
enum class stop_state { not_stopped, stopped, traced, gone };
stop_state read_stop_state(std::uint32_t id) noexcept;

// The process (thread group) that thread tid belongs to; 0 when there is no
// such thread or its status cannot be read.
std::uint32_t process_of_thread(std::uint32_t tid) noexcept;

enum class exe_result {
    ok,      // path holds the executable's full path
    denied,  // the process exists but its executable may not be read by us
    no_exe,  // the process has no executable (a kernel thread) or is gone
};

// The full path of the executable a process runs (/proc/<pid>/exe). Reading
// it needs the same rights as reading the process's memory, so processes of
// other users, and non-dumpable ones of our own, give `denied`.
exe_result read_process_exe(std::uint32_t pid, std::string& path) noexcept;

// One file a process has mapped: the lowest start and highest end address
// of all its mappings, so the span may cover gaps and other mappings.
struct mapped_file {
    std::uint64_t lowest_start;
    std::uint64_t highest_end;
    std::string path; // as the kernel shows it, " (deleted)" included
    // Some mapping of the file may be executed: the program itself or a
    // library the loader mapped, as against data files and shared memory.
    bool executable;
};

// The files a process maps (/proc/<pid>/maps), one entry per file (device
// and inode), in order of their lowest start. Anonymous mappings, the stack,
// heap and vdso are not files. False when the map cannot be read: no such
// process, or one whose memory we may not read (as for its executable).
bool read_mapped_files(std::uint32_t pid, std::vector<mapped_file>& files) noexcept;

} // namespace platform
