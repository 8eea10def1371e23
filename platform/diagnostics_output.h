#pragma once

#include <cstddef>

namespace platform {

// Low-priority diagnostics for a developer: the system log at debug level
// (LOG_USER | LOG_DEBUG), read with `journalctl -p debug` or in the
// syslog daemon's debug file. The text is passed as data, never as a format.
void write_debug_output(const char* text) noexcept;

// Writes the whole text to fd, retrying interrupted and partial writes.
// False when the descriptor refused it.
bool write_whole(int fd, const char* text, std::size_t length) noexcept;

// The same to standard error.
bool write_standard_error(const char* text, std::size_t length) noexcept;

} // namespace platform
