#pragma once
// A call made in a child process of fork, for work whose traces must not
// stay in this process: the threads, memory and process-wide state a
// library leaves behind. The child is a copy of the caller with only the
// calling thread; it runs the call, hands back its result code and text
// through a pipe and ends with _exit, so no exit handler of the copy runs.
// The call must not wait on what other threads of the caller hold (locks,
// buffered streams they write). Nothing here throws.

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

struct forked_result {
    // The call's own result code and text, when it returned.
    int code = 0;
    std::string text;
    // 0 when the call returned; else the signal that ended the child, or -1
    // when the child could not be made or waited for (error says why).
    int signal = 0;
    std::string error;
};

// Runs call in a child and waits for it, at most timeout_ms; a child that
// has not ended by then is killed. False when the call did not return. The
// call's code is 0 to 254.
bool run_forked(const std::function<int(std::string& text)>& call, std::uint32_t timeout_ms,
                forked_result& result);

}  // namespace platform
