#pragma once
// Opening a job's output for writing so that a failed job can tell a file it
// made from one that was there before, also behind a symbolic link, and so
// that a FIFO without a reader holds the opener no longer than a wake_signal
// (raised by whoever watches the termination signals) allows.

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

#include "file_identity.h"

namespace platform {

class wake_signal;

// What an output open found, and the file it made.
struct output_file_facts {
    // A file (or FIFO, device) was there and was opened as it is.
    bool existed = false;
    // Where the open made the file: the path given, or where the chain of
    // symbolic links that the path is leads. Empty when it made none.
    std::string made_path;
    // The file it made; known only when it made one.
    file_identity made;
};

// Opens path for writing, close-on-exec. Where nothing is, the file is made
// anew and exclusively, also at the end of a symbolic link that leads
// nowhere (the link stays). A file that is there is opened as it is: not
// emptied, and written at its end. A FIFO is opened once it has a reader, or
// not at all once wake is raised (errno EINTR); its later writes block as
// any pipe's do. Null with errno set on failure, and facts.existed telling
// whether the path named a file.
std::FILE* open_output_file(const std::string& path, const wake_signal& wake, output_file_facts& facts);

// Removes the file an open made, but only while facts.made_path still names
// that very file and not one put in its place since. True when it is gone or
// was never ours; false with errno set when it could not be removed.
bool remove_made_file(const output_file_facts& facts);

// Whether out leads to a reader that takes its bytes at its own pace: a pipe,
// a FIFO or a socket, whose reader may stop and never read again, so that a
// plain write to it could wait in the kernel for ever. Regular files,
// terminals and devices do not.
bool leads_to_reader(std::FILE* out);

// Writes all of size bytes of data to out, which leads to a reader, without
// any write waiting in the kernel longer than a step of 100 ms: room is
// waited for with poll() in such steps, and give_up is asked at each moment
// there is none. The descriptor stays blocking (its file description may be
// shared with the user's shell). What out buffered is flushed first, as any
// write would; a stream written only through here buffers nothing. We must be
// the pipe's only writer. False with errno set: EINTR once give_up held, EPIPE
// for a reader that went away (SIGPIPE ignored: a socket raises none), else
// the write's errno. What was written until then stays written.
bool write_to_reader(std::FILE* out, const void* data, std::size_t size, const std::function<bool()>& give_up);

}  // namespace platform
