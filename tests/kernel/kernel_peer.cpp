// The other process in the kernel-object tests. One command per run:
//
//   wait EVENT READY TIMEOUT_MS    set READY, wait on EVENT; exit 0 when it
//                                   was signalled, 1 on time-out
//   set EVENT                      set EVENT
//   count MUTEX MEMORY N           add 1 N times to the u64 at MEMORY's start
//                                   under MUTEX
//   hold MUTEX READY               take MUTEX, set READY, sleep until killed
//   hold-all NAME READY            set NAME event, take NAME mutex, fill NAME
//                                   memory (4096 bytes) with 0xAB, set READY,
//                                   sleep until killed
//   read-memory MEMORY SIZE BYTE   open MEMORY; exit 0 when it was opened (not
//                                   created) and every byte is BYTE, 2 when
//                                   it was created here, 1 on a mismatch
//   stop-in-gate KIND NAME         take the gate byte of the object file of
//                                   KIND (e, m or s) and NAME (making the
//                                   file when there is none), stop itself
//                                   (SIGSTOP); once continued let go, exit 0
//
// Exit 3 for a bad command line or an object that could not be had.

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "c_memory.h"
#include "shared_names.h"
#include "sys_event.h"
#include "sys_lock.h"
#include "sys_mem.h"
#include "thread_services.h"
#include "virtual_memory.h"

namespace {

[[noreturn]] void sleep_until_killed() {
    for (;;) platform::sleep_ms(1000);
}

int set_ready(const char* name) {
    vazodirud::SysEvent ready(name);
    return ready.Set() ? 0 : 3;
}

// The byte of an object file that every open and close locks for its step.
constexpr off_t kGateByte = 0;

bool lock_gate(int fd, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = kGateByte;
    fl.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// A holder stopped inside an open or close, as a debugger or a frozen cgroup
// leaves one; the test sees the stop and continues it.
int stop_in_gate(const char* kind, const char* name) {
    const auto object_kind = static_cast<platform::ObjectKind>(kind[0]);
    const std::string path = platform::shared_object_path(object_kind, name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || !lock_gate(fd, F_WRLCK)) return 3;
    if (::raise(SIGSTOP) != 0) return 3;
    const bool unlocked = lock_gate(fd, F_UNLCK);
    ::close(fd);
    return unlocked ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 3;
    std::string cmd = argv[1];

    if (cmd == "wait" && argc == 5) {
        vazodirud::SysEvent ev(argv[2]);
        if (!ev.Handle()) return 3;
        if (set_ready(argv[3]) != 0) return 3;
        return ev.Wait(static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10))) ? 0 : 1;
    }
    if (cmd == "set" && argc == 3) {
        vazodirud::SysEvent ev(argv[2]);
        return ev.Set() ? 0 : 3;
    }
    if (cmd == "count" && argc == 5) {
        vazodirud::SysLock lock(argv[2]);
        vazodirud::SysMem mem(argv[3], sizeof(std::uint64_t));
        if (!mem.View()) return 3;
        auto* counter = static_cast<volatile std::uint64_t*>(mem.View());
        long n = std::strtol(argv[4], nullptr, 10);
        for (long i = 0; i < n; ++i) {
            if (!lock.Lock()) return 3;
            std::uint64_t v = *counter;
            if (i % 64 == 0) platform::sleep_ms(0);  // widen the window a lost update needs
            *counter = v + 1;
            lock.Unlock();
        }
        return 0;
    }
    if (cmd == "hold" && argc == 4) {
        vazodirud::SysLock lock(argv[2]);
        if (!lock.Lock()) return 3;
        if (set_ready(argv[3]) != 0) return 3;
        sleep_until_killed();
    }
    if (cmd == "hold-all" && argc == 4) {
        vazodirud::SysEvent ev(argv[2]);
        vazodirud::SysLock lock(argv[2]);
        CSharedMemory mem(false);
        if (!ev.Set() || !lock.Lock() || !mem.Create(1, argv[2])) return 3;
        std::memset(mem.Ptr(), 0xAB, static_cast<std::size_t>(mem.Size()));
        if (set_ready(argv[3]) != 0) return 3;
        sleep_until_killed();
    }
    if (cmd == "read-memory" && argc == 5) {
        std::int32_t size = static_cast<std::int32_t>(std::strtol(argv[3], nullptr, 10));
        int byte = static_cast<int>(std::strtol(argv[4], nullptr, 0));
        CSharedMemory mem(false);
        std::int32_t pages = size / static_cast<std::int32_t>(platform::page_size());
        if (!mem.Create(pages, argv[2])) return 3;
        if (mem.IsCreated()) return 2;
        for (std::int32_t i = 0; i < size; ++i)
            if (mem.Ptr()[i] != static_cast<unsigned char>(byte)) return 1;
        return 0;
    }
    if (cmd == "stop-in-gate" && argc == 4 && std::strlen(argv[2]) == 1) return stop_in_gate(argv[2], argv[3]);
    return 3;
}
