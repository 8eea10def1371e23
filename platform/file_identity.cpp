/*
 * Turns stat results into file_identity values for a path, with links followed, or for an open
 * stream, and empties the regular file behind a stream by truncating its descriptor. Any failed
 * stat returns the default identity, whose known is false, so same_file_as never matches it.
 */
#include "file_identity.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

file_identity from_status(const struct stat& st) {
    file_identity id;
    id.known = true;
    id.regular = S_ISREG(st.st_mode);
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    return id;
}

} // namespace

file_identity identify_path(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return from_status(st);
}

file_identity identify_stream(std::FILE* stream) {
    const int fd = stream != nullptr ? ::fileno(stream) : -1;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return {};
    return from_status(st);
}

bool empty_regular_file(std::FILE* stream) {
    const int fd = stream != nullptr ? ::fileno(stream) : -1;
    struct stat st {};
    // With no descriptor errno is set to EBADF by hand; a failed fstat leaves its own errno.
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd < 0)
            errno = EBADF;
        return false;
    }
    return !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) == 0;
}

}  // namespace platform
