#include "process_list.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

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

// Reads a whole small /proc file; 0, or the errno of the failure.
int read_small_file(const char* path, std::string& out) {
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

process_state read_process_state(std::uint32_t pid, std::string* short_name) noexcept {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    try {
        std::string stat;
        if (short_name)
            short_name->clear();
        const int err = read_small_file(path, stat);
        // Hidden from us (a /proc mounted with hidepid) is not gone.
        if (err == EACCES || err == EPERM)
            return process_state::running;
        if (err != 0)
            return process_state::gone;
        // "pid (name) S ...": the name may itself hold blanks and ')', so
        // the state follows the last ')'.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open ||
            close + 2 >= stat.size())
            return process_state::gone;
        if (short_name)
            short_name->assign(stat, open + 1, close - open - 1);
        const char state = stat[close + 2];
        // 'Z' is a zombie; 'X' (dead) is only ever seen in passing.
        if (state == 'Z' || state == 'X')
            return process_state::zombie;
        return process_state::running;
    } catch (const std::bad_alloc&) {
        // Cannot tell; the process is there, since its stat file opened.
        return process_state::running;
    }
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

} // namespace platform
