#pragma once

// Acting on other processes: ending them, and the right to inspect them.
// Nothing here throws.

#include <cstdint>

namespace platform {

// Ends one process at once with SIGKILL: no handler runs and nothing is
// cleaned up; its exit status shows death by signal 9. The kernel decides
// whom we may signal. An id of 0 or above INT32_MAX is refused, so the call
// can never reach a process group or every process. False when the signal
// was not sent (no such process, not ours to signal, or a refused id).
bool kill_process(std::uint32_t pid) noexcept;

// Makes CAP_SYS_PTRACE effective in the calling thread when the thread is
// permitted it, which lets it read the memory, map and executable of
// processes of other users. Linux keeps capabilities per thread: other
// threads keep theirs, threads started afterwards inherit the change. True
// when the capability is effective on return; false when it is not
// permitted or the kernel refused.
bool enable_ptrace_capability() noexcept;

} // namespace platform
