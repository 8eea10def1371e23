#pragma once
// A process started with some of its standard descriptors closed
// (`prog <&-`) would hand them to whatever it opens next: an event, a
// shared-memory object, the input file. Reads of standard input would then
// read that object, and writes meant for standard output or error would go
// into it. Holding each closed one on /dev/null first, as daemons do, keeps
// every later descriptor off 0, 1 and 2.

namespace platform {

struct closed_standard_descriptors {
    bool input = false;
    bool output = false;
    bool error = false;
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, and tells
// which were. Call it first thing in main, before anything opens a
// descriptor. A descriptor that /dev/null cannot be opened on stays closed
// (and is still told as closed).
closed_standard_descriptors hold_closed_standard_descriptors();

}  // namespace platform
