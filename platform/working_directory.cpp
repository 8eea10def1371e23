#include "working_directory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace platform {

bool current_directory(std::string& path, std::string& error) {
    // glibc sizes the buffer itself, and fails with ENOENT for a directory
    // removed or outside the root rather than give a path that is not one.
    const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (cwd == nullptr) {
        error = std::string("the current directory cannot be read: ") + std::strerror(errno);
        return false;
    }
    path = cwd.get();
    return true;
}

}  // namespace platform
