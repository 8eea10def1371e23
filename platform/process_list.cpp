#include "process_list.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <tuple>

#include <csignal>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

namespace platform {

namespace {

bool parse_pid(const char* text, std::uint32_t& pid) {
    if (*text == '\0')
        return false;
    std::uint64_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
        if (value > UINT32_MAX)
            return false;
    }
    pid = static_cast<std::uint32_t>(value);
    return true;
}

// Reads a whole /proc file; 0, or the errno of the failure.
int read_proc_file(const char* path, std::string& out) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    out.clear();
    char buf[1024];
    int err = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return err;
}

// Reads /proc/<pid>/<leaf> whole; 0, or the errno of the failure.
int read_pid_file(std::uint32_t pid, const char* leaf, std::string& out) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/%s", pid, leaf);
    return read_proc_file(path, out);
}

// One line of /proc/<pid>/maps:
//   "start-end perms offset major:minor inode   path"
// with addresses and offset in hex and the path after blank padding; a
// mapping without a name ends after the inode.
struct map_line {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    char perms[5] = {}; // "r-xp": read, write, execute, private or shared
    unsigned major = 0;
    unsigned minor = 0;
    std::uint64_t inode = 0;
    const char* path = "";
};

bool parse_map_line(const char* line, map_line& out) {
    int path_at = -1;
    if (std::sscanf(line, "%" SCNx64 "-%" SCNx64 " %4s %*x %x:%x %" SCNu64 " %n", &out.start,
                    &out.end, out.perms, &out.major, &out.minor, &out.inode, &path_at) != 6)
        return false;
    out.path = path_at >= 0 ? line + path_at : "";
    return out.start < out.end;
}

// A mapped file is a mapping with an inode and a path; the stack, heap,
// vdso and anonymous memory have neither.
bool is_file_mapping(const map_line& m) { return m.inode != 0 && m.path[0] == '/'; }

using file_key = std::tuple<unsigned, unsigned, std::uint64_t>;

// Groups the file mappings of `maps` (modified: its line ends become NULs)
// by file, in order of each file's first, and so lowest, mapping: the
// kernel lists mappings by address.
void collect_mapped_files(std::string& maps, std::vector<mapped_file>& files) {
    std::map<file_key, std::size_t> index_of;
    std::size_t begin = 0;
    while (begin < maps.size()) {
        std::size_t end = maps.find('\n', begin);
        if (end == std::string::npos)
            end = maps.size();
        else
            maps[end] = '\0';
        map_line m;
        if (parse_map_line(maps.c_str() + begin, m) && is_file_mapping(m)) {
            const auto [at, added] = index_of.try_emplace(file_key{m.major, m.minor, m.inode},
                                                         files.size());
            const bool executes = m.perms[2] == 'x';
            if (added) {
                files.push_back(mapped_file{m.start, m.end, m.path, executes});
            } else {
                mapped_file& f = files[at->second];
                f.lowest_start = std::min(f.lowest_start, m.start);
                f.highest_end = std::max(f.highest_end, m.end);
                f.executable = f.executable || executes;
            }
        }
        begin = end + 1;
    }
}

// What /proc/<pid>/stat tells of a process; hidden from us (a /proc
// mounted with hidepid) is not gone, but tells nothing more.
struct stat_line {
    process_state state = process_state::gone;
    bool hidden = false;
    std::uint32_t group = 0;
    char letter = '\0'; // the kernel's state letter, when read
};

stat_line read_stat_line(std::uint32_t pid, std::string* short_name) {
    std::string stat;
    if (short_name)
        short_name->clear();
    stat_line out;
    const int err = read_pid_file(pid, "stat", stat);
    if (err == EACCES || err == EPERM) {
        out.state = process_state::running;
        out.hidden = true;
        return out;
    }
    if (err != 0)
        return out;
    // "pid (name) S ppid pgrp ...": the name may itself hold blanks and
    // ')', so the state follows the last ')'.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat.size())
        return out;
    if (short_name)
        short_name->assign(stat, open + 1, close - open - 1);
    const char state = stat[close + 2];
    out.letter = state;
    // 'Z' is a zombie; 'X' (dead) is only ever seen in passing.
    out.state = state == 'Z' || state == 'X' ? process_state::zombie : process_state::running;
    unsigned parent = 0, group = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %u %u", &parent, &group) == 2)
        out.group = group;
    return out;
}

} // namespace

bool process_table_available() noexcept {
    return ::access("/proc/self/stat", R_OK) == 0;
}

bool list_process_ids(std::vector<std::uint32_t>& ids) noexcept {
    ids.clear();
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return false;
    bool ok = true;
    try {
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (!entry) {
                ok = errno == 0;
                break;
            }
            std::uint32_t pid;
            if (parse_pid(entry->d_name, pid))
                ids.push_back(pid);
        }
        std::sort(ids.begin(), ids.end());
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    ::closedir(dir);
    if (!ok)
        ids.clear();
    return ok;
}

bool is_process_id(std::uint32_t id) noexcept { return id != 0 && process_of_thread(id) == id; }

std::uint32_t process_of_thread(std::uint32_t tid) noexcept {
    try {
        std::string status;
        if (read_pid_file(tid, "status", status) != 0)
            return 0;
        // A line "Tgid:\t<id of the thread group>".
        static constexpr char kTgid[] = "\nTgid:";
        const auto at = status.find(kTgid);
        if (at == std::string::npos)
            return 0;
        std::uint32_t group = 0;
        return std::sscanf(status.c_str() + at + sizeof kTgid - 1, "%u", &group) == 1 ? group : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

stop_state read_stop_state(std::uint32_t id) noexcept {
    try {
        const stat_line line = read_stat_line(id, nullptr);
        if (line.state == process_state::gone)
            return stop_state::gone;
        return line.letter == 'T' ? stop_state::stopped
               : line.letter == 't' ? stop_state::traced
                                    : stop_state::not_stopped;
    } catch (const std::bad_alloc&) {
        return stop_state::not_stopped;
    }
}

process_state read_process_state(std::uint32_t pid, std::string* short_name) noexcept {
    try {
        return read_stat_line(pid, short_name).state;
    } catch (const std::bad_alloc&) {
        // Cannot tell; the process is there, since its stat file opened.
        return process_state::running;
    }
}

bool group_has_live_process(std::uint32_t pgid) noexcept {
    if (pgid == 0 || pgid > INT32_MAX)
        return false;
    // Zombies count here; a group we may not signal still exists.
    if (::kill(-static_cast<pid_t>(pgid), 0) != 0 && errno != EPERM)
        return false;
    std::vector<std::uint32_t> ids;
    if (!list_process_ids(ids))
        return true;
    try {
        for (std::uint32_t pid : ids) {
            const stat_line line = read_stat_line(pid, nullptr);
            if (!line.hidden && line.state == process_state::running && line.group == pgid)
                return true;
        }
    } catch (const std::bad_alloc&) {
        return true;
    }
    return false;
}

exe_result read_process_exe(std::uint32_t pid, std::string& path) noexcept {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%u/exe", pid);
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link, buf, sizeof buf);
    if (n < 0)
        return (errno == EACCES || errno == EPERM) ? exe_result::denied : exe_result::no_exe;
    try {
        path.assign(buf, static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        return exe_result::denied;
    }
    return exe_result::ok;
}

bool read_mapped_files(std::uint32_t pid, std::vector<mapped_file>& files) noexcept {
    files.clear();
    try {
        std::string maps;
        if (read_pid_file(pid, "maps", maps) != 0)
            return false;
        collect_mapped_files(maps, files);
        return true;
    } catch (const std::bad_alloc&) {
        files.clear();
        return false;
    }
}

} // namespace platform
