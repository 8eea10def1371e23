#pragma once
// Which file a path or an open stream names, to tell that two of them are
// one file (through hard and symbolic links too); and emptying a file that
// a stream writes.

#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

struct file_identity {
    bool known = false;   // false: no such file, or it cannot be asked
    bool regular = false; // a regular file (not a pipe, terminal or device)
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool same_file_as(const file_identity& other) const {
        return known && other.known && device == other.device && inode == other.inode;
    }
};

// The file path leads to, after every symbolic link.
file_identity identify_path(const std::string& path);
// The file an open stream reads or writes.
file_identity identify_stream(std::FILE* stream);

// Empties the regular file that a stream writes, before anything is written
// through it; a pipe, terminal or device is left as it is. False with errno
// set when the file cannot be emptied.
bool empty_regular_file(std::FILE* stream);

}  // namespace platform
