#include "process_control.h"

#include <cstdint>

#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// The raw capability calls: glibc has no wrapper and libcap is not needed
// for one bit. Pid 0 in the header means the calling thread.
struct thread_capabilities {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};

    bool read() { return ::syscall(SYS_capget, &header, data) == 0; }
    bool write() { return ::syscall(SYS_capset, &header, data) == 0; }

    bool permitted(int cap) const { return (data[CAP_TO_INDEX(cap)].permitted & CAP_TO_MASK(cap)) != 0; }
    bool effective(int cap) const { return (data[CAP_TO_INDEX(cap)].effective & CAP_TO_MASK(cap)) != 0; }
    void make_effective(int cap) { data[CAP_TO_INDEX(cap)].effective |= CAP_TO_MASK(cap); }
};

} // namespace

bool kill_process(std::uint32_t pid) noexcept {
    if (pid == 0 || pid > INT32_MAX)
        return false;
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

bool enable_ptrace_capability() noexcept {
    thread_capabilities caps;
    if (!caps.read() || !caps.permitted(CAP_SYS_PTRACE))
        return false;
    if (caps.effective(CAP_SYS_PTRACE))
        return true;
    caps.make_effective(CAP_SYS_PTRACE);
    return caps.write();
}

} // namespace platform
