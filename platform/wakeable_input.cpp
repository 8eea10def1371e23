#include "wakeable_input.h"

#include <cerrno>
#include <cstdint>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// How often a reader without the wake's descriptor looks at the flag.
constexpr int kFallbackStepMs = 50;

struct reader_cookie {
    std::FILE* from;
    bool owns_from;
    int fd;
    const wake_signal* wake;
};

// Waits until the input fd or the wake-up is ready; false once woken. A FIFO
// whose writer has not come yet is not ready: the kernel tells its end
// (POLLHUP) only once a writer has been there.
bool wait_for_input(int fd, const wake_signal& wake) {
    for (;;) {
        if (wake.raised())
            return false;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake.descriptor(), POLLIN, 0}};
        const bool with_wake = fds[1].fd >= 0;
        const int rc = ::poll(fds, with_wake ? 2 : 1, with_wake ? -1 : kFallbackStepMs);
        if (rc < 0 && errno != EINTR)
            return true; // the read reports it
        // The wake's descriptor turns readable only after the flag is set,
        // which the next turn sees.
        if (rc > 0 && fds[0].revents != 0 && !(with_wake && fds[1].revents != 0))
            return true;
    }
}

ssize_t read_input(void* cookie, char* to, std::size_t size) {
    const reader_cookie& r = *static_cast<reader_cookie*>(cookie);
    for (;;) {
        if (!wait_for_input(r.fd, *r.wake)) {
            errno = EINTR;
            return -1;
        }
        const ssize_t got = ::read(r.fd, to, size);
        // A descriptor left non-blocking by whoever shared it may find
        // nothing after all; the wait decides again.
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return got;
    }
}

int close_input(void* cookie) {
    auto* r = static_cast<reader_cookie*>(cookie);
    const int rc = r->owns_from ? std::fclose(r->from) : 0;
    delete r;
    return rc;
}

} // namespace

wake_signal::wake_signal() noexcept : fd_(::eventfd(0, EFD_CLOEXEC)) {}

wake_signal::~wake_signal() {
    if (fd_ >= 0)
        ::close(fd_);
}

void wake_signal::raise() noexcept {
    // The flag first: a reader woken by the descriptor must find it set.
    raised_.store(true);
    if (fd_ < 0)
        return;
    const std::uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

std::FILE* open_wakeable_reader(std::FILE* from, bool owns_from, const wake_signal& wake) {
    const int fd = from != nullptr ? ::fileno(from) : -1;
    if (fd < 0) {
        errno = EBADF;
        return nullptr;
    }
    auto* cookie = new (std::nothrow) reader_cookie{from, owns_from, fd, &wake};
    if (cookie == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    cookie_io_functions_t io{};
    io.read = read_input;
    io.close = close_input;
    std::FILE* f = ::fopencookie(cookie, "rb", io);
    if (f == nullptr)
        delete cookie;
    return f;
}

std::FILE* open_input_file(const char* path, const wake_signal& wake) {
    int fd = -1;
    do {
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return nullptr;
    const auto fail = [fd](int error) -> std::FILE* {
        ::close(fd);
        errno = error;
        return nullptr;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(errno);
    if (S_ISFIFO(st.st_mode) && !wait_for_input(fd, wake))
        return fail(EINTR);
    // With its writer there, the FIFO reads as any pipe; reads block again.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(errno);
    std::FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr)
        return fail(errno);
    return f;
}

}  // namespace platform
