#include "standard_descriptors.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

bool is_closed(int fd) {
    return ::fcntl(fd, F_GETFD) < 0 && errno == EBADF;
}

// Puts /dev/null on the closed descriptor fd.
void hold_on_null(int fd) {
    int null_fd = -1;
    do {
        null_fd = ::open("/dev/null", O_RDWR);
    } while (null_fd < 0 && errno == EINTR);
    if (null_fd < 0 || null_fd == fd)
        return;
    // The lower standard descriptors are held already, so open() gives fd
    // itself; should it not, fd is made a copy of what it gave.
    while (::dup2(null_fd, fd) < 0 && errno == EINTR) {
    }
    ::close(null_fd);
}

}  // namespace

closed_standard_descriptors hold_closed_standard_descriptors() {
    closed_standard_descriptors closed;
    const struct {
        int fd;
        bool* flag;
    } standard[] = {{STDIN_FILENO, &closed.input}, {STDOUT_FILENO, &closed.output}, {STDERR_FILENO, &closed.error}};
    for (const auto& s : standard) {
        if (!is_closed(s.fd))
            continue;
        *s.flag = true;
        hold_on_null(s.fd);
    }
    return closed;
}

}  // namespace platform
