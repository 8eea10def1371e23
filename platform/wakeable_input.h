#pragma once
// Reading an input that may wait for ever on its producer (a pipe, a
// terminal) without losing the means to stop: a wake_signal that whoever
// watches the termination signals raises, and a stdio stream whose reads end
// once it is raised. Regular files never wait on a peer and need neither.

#include <atomic>
#include <cstdio>

namespace platform {

// Raised once and seen for good: every read that watches it ends, the one in
// progress and every later one.
class wake_signal {
public:
    wake_signal() noexcept;
    ~wake_signal();
    wake_signal(const wake_signal&) = delete;
    wake_signal& operator=(const wake_signal&) = delete;

    // Any thread, also a signal handler.
    void raise() noexcept;
    bool raised() const noexcept { return raised_.load(); }
    // Readable once raised; -1 when the kernel gave no descriptor, and the
    // readers then look at raised() every few milliseconds instead.
    int descriptor() const noexcept { return fd_; }

private:
    int fd_ = -1;
    std::atomic<bool> raised_{false};
};

// A stdio stream over `from` whose reads wait until `from` has data or ends,
// or until `wake` is raised, whichever comes first. Once `wake` is raised
// every read fails with EINTR (the stream's error flag set). Nothing must
// have been read through `from` yet: its buffer is bypassed. Closing the
// result closes `from` too when owns_from. `wake` must outlive the result.
// Null (errno set) when no stream could be made; `from` is then untouched.
std::FILE* open_wakeable_reader(std::FILE* from, bool owns_from, const wake_signal& wake);

// Opens path for reading, as fopen(path, "rb") does, but a FIFO does not
// wait in open() for its writer, where no signal of a termination watch
// could end the wait: it is opened at once, and then waited on until a
// writer has sent its first bytes or has come and gone (the end of the
// input), or until wake is raised. Null with errno set, EINTR once wake is
// raised. The result is close-on-exec.
std::FILE* open_input_file(const char* path, const wake_signal& wake);

}  // namespace platform
