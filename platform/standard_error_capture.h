#pragma once
// Collects what the process writes to standard error (descriptor 2) for a
// short while, for libraries that report a failure's reason only in their
// log lines. The text goes to an anonymous memory file, so a writer never
// blocks however much it writes, and is written on to the real standard
// error when the capture ends: the log loses nothing, it only comes later.
// A capture made to keep a library quiet passes nothing on.
//
// Descriptor 2 is shared by the whole process: while a capture runs, lines
// other threads write land in it too (and are passed on with it). Callers
// keep captures short and never run two at once.

#include <cstddef>
#include <string>

namespace platform {

class standard_error_capture {
public:
    // At most this much of the captured text is returned by finish; all of
    // it is passed on to standard error.
    static constexpr std::size_t kept_bytes = 64 * 1024;

    enum class afterwards { pass_on, drop };

    // Starts capturing. Should the kernel refuse a step, nothing is captured
    // and standard error stays as it was.
    explicit standard_error_capture(afterwards then = afterwards::pass_on) noexcept;
    // Finishes a capture that finish() did not end.
    ~standard_error_capture();
    standard_error_capture(const standard_error_capture&) = delete;
    standard_error_capture& operator=(const standard_error_capture&) = delete;

    bool active() const noexcept { return memory_fd_ >= 0; }

    // Puts standard error back, writes the captured text to it (unless the
    // capture drops it), and returns that text (its first kept_bytes). Empty
    // when nothing was captured; later calls return empty.
    std::string finish() noexcept;

private:
    afterwards then_;
    int saved_fd_ = -1;  // the real standard error while capturing
    int memory_fd_ = -1; // the anonymous file that stands in for it
};

}  // namespace platform
