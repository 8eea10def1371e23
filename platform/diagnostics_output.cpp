#include "diagnostics_output.h"

#include <cerrno>

#include <syslog.h>
#include <unistd.h>

namespace platform {

void write_debug_output(const char* text) noexcept {
    // Where OutputDebugString reaches an attached debugger on Windows, here
    // the line goes to the system log at debug priority, which a developer
    // follows with `journalctl -f -p debug` (or /var/log/debug where a
    // classic syslog daemon runs). Without a log daemon the line is lost.
    if (text)
        ::syslog(LOG_USER | LOG_DEBUG, "%s", text);
}

bool write_standard_error(const char* text, std::size_t length) noexcept {
    return write_whole(STDERR_FILENO, text, length);
}

bool write_whole(int fd, const char* text, std::size_t length) noexcept {
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace platform
