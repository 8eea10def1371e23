#include "output_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wakeable_input.h"

namespace platform {

namespace {

// How often the open of a FIFO without a reader is tried again: the kernel
// tells a writer nothing of a reader that comes, short of a blocking open.
constexpr int kReaderStepMs = 20;
// The kernel's own bound on the symbolic links of one lookup.
constexpr int kMaxLinks = 40;
// Tries of making the file and then opening what is there, should others
// make and remove it in between each time.
constexpr int kMaxTries = 8;
constexpr mode_t kNewFileMode = 0666;
// The longest a write to a reader waits for room before it asks whether to
// give up.
constexpr int kRoomStepMs = 100;
// A pipe that poll finds writable has a free buffer, and a free buffer takes
// a write of up to PIPE_BUF bytes whole: a piece that size never waits.
constexpr std::size_t kPipePiece = PIPE_BUF;

enum class reader_kind { none, pipe, socket };

reader_kind reader_of(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return reader_kind::none;
    if (S_ISFIFO(st.st_mode))
        return reader_kind::pipe;
    if (S_ISSOCK(st.st_mode))
        return reader_kind::socket;
    return reader_kind::none;
}

// Until fd has room, or tells of an error or a reader gone, which the write
// then reports as it is. False with errno set, EINTR once give_up holds at a
// moment without room.
bool wait_for_room(int fd, const std::function<bool()>& give_up) {
    pollfd room{fd, POLLOUT, 0};
    // First a look without waiting: a reader that keeps up is never asked
    // about, and gets whole writes.
    int step_ms = 0;
    for (;;) {
        const int ready = ::poll(&room, 1, step_ms);
        if (ready > 0) {
            if ((room.revents & POLLNVAL) != 0) {
                errno = EBADF;
                return false;
            }
            return true;
        }
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready == 0 && give_up && give_up()) {
            errno = EINTR;
            return false;
        }
        step_ms = kRoomStepMs;
    }
}

// One write of what poll found room for: a pipe's piece, or as much as a
// socket takes at once.
ssize_t write_piece(int fd, reader_kind kind, const unsigned char* data, std::size_t left) {
    if (kind == reader_kind::socket)
        return ::send(fd, data, left, MSG_DONTWAIT | MSG_NOSIGNAL);
    return ::write(fd, data, std::min(left, kPipePiece));
}

int open_retrying(const std::string& path, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool read_link(const std::string& path, std::string& to) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0)
            return false;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            to.assign(buffer.data(), static_cast<std::size_t>(n));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Where path leads once the symbolic links that its last part is are
// followed, whether or not a file is there: for a link that leads nowhere,
// the path at which its target would be. A relative target counts from the
// directory of its link.
bool follow_links(const std::string& path, std::string& target) {
    target = path;
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0)
            return errno == ENOENT; // nothing there: the file is made here
        if (!S_ISLNK(st.st_mode))
            return true;
        std::string to;
        if (!read_link(target, to))
            return false;
        const std::size_t slash = target.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
        target = (!to.empty() && to[0] == '/') ? to : dir + to;
    }
    errno = ELOOP;
    return false;
}

bool is_fifo(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// One step of the wait for a FIFO's reader; false once wake is raised.
bool wait_a_step(const wake_signal& wake) {
    if (wake.raised())
        return false;
    pollfd woken{wake.descriptor(), POLLIN, 0};
    ::poll(woken.fd >= 0 ? &woken : nullptr, woken.fd >= 0 ? 1 : 0, kReaderStepMs);
    return !wake.raised();
}

// What is at path, opened as it is. Without O_NONBLOCK the open of a FIFO
// would wait in the kernel for its reader, where no wake could end it; with
// it the open fails (ENXIO) until a reader is there.
int open_existing(const std::string& path, const wake_signal& wake) {
    for (;;) {
        const int fd = open_retrying(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
                return fd;
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        if (errno != ENXIO || !is_fifo(path))
            return -1;
        if (!wait_a_step(wake)) {
            errno = EINTR;
            return -1;
        }
    }
}

std::FILE* stream_of(int fd) {
    std::FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return f;
}

} // namespace

std::FILE* open_output_file(const std::string& path, const wake_signal& wake, output_file_facts& facts) {
    facts = output_file_facts{};
    for (int attempt = 0; attempt < kMaxTries; ++attempt) {
        // Made exclusively where the path leads, so that the job knows the
        // file is its own: O_EXCL on the link itself would refuse it.
        std::string target;
        if (!follow_links(path, target))
            return nullptr;
        int fd = open_retrying(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
        if (fd >= 0) {
            std::FILE* f = stream_of(fd);
            if (f != nullptr) {
                facts.made_path = target;
                facts.made = identify_stream(f);
            } else {
                ::unlink(target.c_str());
            }
            return f;
        }
        if (errno != EEXIST)
            return nullptr;
        facts.existed = true;
        fd = open_existing(path, wake);
        if (fd >= 0)
            return stream_of(fd);
        // Removed between the two opens: made anew on the next turn.
        if (errno != ENOENT)
            return nullptr;
        facts.existed = false;
    }
    errno = EEXIST;
    return nullptr;
}

bool remove_made_file(const output_file_facts& facts) {
    if (!facts.made.known)
        return true;
    struct stat st {};
    if (::lstat(facts.made_path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (static_cast<std::uint64_t>(st.st_dev) != facts.made.device ||
        static_cast<std::uint64_t>(st.st_ino) != facts.made.inode)
        return true;
    return ::unlink(facts.made_path.c_str()) == 0 || errno == ENOENT;
}

bool leads_to_reader(std::FILE* out) {
    return out != nullptr && reader_of(::fileno(out)) != reader_kind::none;
}

bool write_to_reader(std::FILE* out, const void* data, std::size_t size, const std::function<bool()>& give_up) {
    if (std::fflush(out) != 0)
        return false;
    const int fd = ::fileno(out);
    const reader_kind kind = reader_of(fd);
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < size) {
        if (!wait_for_room(fd, give_up))
            return false;
        const ssize_t n = write_piece(fd, kind, bytes + done, size - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        // Another process with the file description may have made it
        // non-blocking: then it is only a wait for room again.
        else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
    }
    return true;
}

}  // namespace platform
