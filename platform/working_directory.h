#pragma once
// The directory a process works in, which its relative file names start
// from.

#include <string>

namespace platform {

// The absolute path of this process's current directory, as the kernel
// resolves it (no symbolic link in it). False, with the reason in error,
// when it has none to give: it was removed, or it lies outside the
// process's root.
bool current_directory(std::string& path, std::string& error);

}  // namespace platform
