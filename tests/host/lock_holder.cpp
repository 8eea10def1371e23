// lock_holder STREAM: takes the named mutex of a shared stream, says
// "locked", and stops itself (SIGSTOP) while it holds it, as a peer stopped
// by a debugger or a frozen cgroup inside its hold. Once continued it lets
// go, says "unlocked" and ends cleanly, closing what it opened.

#include <csignal>
#include <cstdio>
#include <string>

#include "fifo_stream.h"
#include "sys_lock.h"

int main(int argc, char** argv) {
    if (argc != 2)
        return 64;
    // A holder of the stream as any peer is; of its objects only the mutex
    // is taken.
    vazodirud::FifoStream stream(argv[1], true);
    vazodirud::SysLock lock(stream.LockName().c_str());
    if (!lock.Lock())
        return 1;
    std::printf("locked\n");
    std::fflush(stdout);
    std::raise(SIGSTOP);
    lock.Unlock();
    std::printf("unlocked\n");
    std::fflush(stdout);
    return 0;
}
