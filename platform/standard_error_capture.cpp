#include "standard_error_capture.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "diagnostics_output.h"

namespace platform {

namespace {

constexpr std::size_t copy_chunk = 4096;

int dup2_retrying(int from, int to) {
    int r;
    do
        r = ::dup2(from, to);
    while (r < 0 && errno == EINTR);
    return r;
}

void close_quietly(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

standard_error_capture::standard_error_capture(afterwards then) noexcept : then_(then) {
    // Text the C library still buffers belongs before the capture.
    std::fflush(stderr);
    memory_fd_ = ::memfd_create("standard-error-capture", MFD_CLOEXEC);
    if (memory_fd_ < 0)
        return;
    saved_fd_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_fd_ < 0 || dup2_retrying(memory_fd_, STDERR_FILENO) < 0) {
        close_quietly(saved_fd_);
        close_quietly(memory_fd_);
    }
}

standard_error_capture::~standard_error_capture() {
    finish();
}

std::string standard_error_capture::finish() noexcept {
    if (!active())
        return {};
    std::fflush(stderr);
    dup2_retrying(saved_fd_, STDERR_FILENO);
    close_quietly(saved_fd_);

    // Read back from the start and pass everything on; keep the first part.
    const bool pass_on = then_ == afterwards::pass_on;
    std::string kept;
    char chunk[copy_chunk];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(memory_fd_, chunk, sizeof chunk, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        at += n;
        if (pass_on)
            write_standard_error(chunk, static_cast<std::size_t>(n));
        try {
            if (kept.size() < kept_bytes)
                kept.append(chunk, std::min(static_cast<std::size_t>(n), kept_bytes - kept.size()));
        } catch (...) {
            // Without memory for the text the log is still passed on whole.
        }
    }
    close_quietly(memory_fd_);
    return kept;
}

}  // namespace platform
