#include "shared_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::detail {

namespace {

constexpr off_t kGateByte = 0;
constexpr off_t kHoldByte = 1;
constexpr int kOpenRetries = 64;

// 0 or the errno of the failure; EAGAIN when a non-blocking lock is busy.
int ofd_lock(int fd, short type, off_t byte, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
        if (errno == EINTR) continue;
        return errno == EACCES ? EAGAIN : errno;
    }
}

void unlock(int fd, off_t byte) { ofd_lock(fd, F_UNLCK, byte, false); }

// A patience's gate wait naps between tries, from the first nap up to the
// longest, and asks the patience once per step of waiting.
constexpr auto kFirstGateNap = std::chrono::milliseconds(1);
constexpr auto kLongestGateNap = std::chrono::milliseconds(10);
constexpr auto kGatePatienceStep = std::chrono::milliseconds(50);

GatePatience& gate_patience() {
    static GatePatience* patience = new GatePatience;  // never destroyed: closes run at exit
    return *patience;
}

std::uint32_t whole_ms(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, UINT32_MAX));
}

// A blocking lock hears neither a time-out nor a signal (a retried EINTR),
// and a holder that is stopped never lets go; so with a patience the gate is
// tried in naps instead, and the patience says when to stop.
int wait_gate_patiently(int fd, const GatePatience& patience) {
    const auto start = std::chrono::steady_clock::now();
    auto nap = kFirstGateNap;
    std::chrono::steady_clock::duration next_ask = kGatePatienceStep;
    for (;;) {
        std::this_thread::sleep_for(nap);
        nap = std::min(nap * 2, kLongestGateNap);
        if (int e = ofd_lock(fd, F_WRLCK, kGateByte, false); e != EAGAIN) return e;
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited < next_ask) continue;
        if (!patience(whole_ms(waited))) return ETIMEDOUT;
        next_ask = waited + kGatePatienceStep;
    }
}

// 0 once fd holds the gate, else the errno; ETIMEDOUT when the patience gave
// up on its holder.
int take_gate(int fd) {
    const GatePatience& patience = gate_patience();
    if (!patience) return ofd_lock(fd, F_WRLCK, kGateByte, true);
    const int e = ofd_lock(fd, F_WRLCK, kGateByte, false);
    return e == EAGAIN ? wait_gate_patiently(fd, patience) : e;
}

// A holding lock of another open file description on fd's object. Our own
// description's locks never conflict with themselves, so they do not count.
bool others_hold(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kHoldByte;
    fl.l_len = 1;
    return ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

bool is_ours(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

void close_keep_errno(int fd) {
    int e = errno;
    ::close(fd);
    errno = e;
}

std::string file_path(const std::string& mapped) { return std::string(kSharedObjectDirectory) + mapped; }

// The file still carries its name (a last holder may have unlinked it
// between our open and our gate).
bool still_named(int fd, const std::string& mapped) {
    struct stat mine {}, named {};
    if (::fstat(fd, &mine) != 0 || mine.st_nlink == 0) return false;
    if (::stat(file_path(mapped).c_str(), &named) != 0) return false;
    return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

// The existing file of a mapped name when it is ours; -1 when there is none
// (or none for an empty name) or it is not ours.
int open_existing_own(const std::string& mapped, int flags) {
    if (mapped.empty()) return -1;
    const int fd = ::shm_open(mapped.c_str(), flags | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !is_ours(st)) {
        close_keep_errno(fd);
        return -1;
    }
    return fd;
}

// True while some handle holds the existing object file of a mapped name.
bool mapped_object_held(const std::string& mapped) {
    const int fd = open_existing_own(mapped, O_RDONLY);
    if (fd < 0) return false;
    const bool held = others_hold(fd);
    close_keep_errno(fd);
    return held;
}

ObjectAccess mapped_object_access(const std::string& mapped) {
    const int fd = ::shm_open(mapped.c_str(), O_RDWR | O_CLOEXEC, 0);
    const int open_error = fd < 0 ? errno : 0;
    // A file that cannot be opened still tells its owner.
    struct stat st {};
    const bool seen = fd >= 0 ? ::fstat(fd, &st) == 0 : ::stat(file_path(mapped).c_str(), &st) == 0;
    if (fd >= 0) close_keep_errno(fd);
    if (!seen) return errno == ENOENT ? ObjectAccess::absent : ObjectAccess::refused;
    if (st.st_uid != ::geteuid()) {
        errno = EACCES;
        return ObjectAccess::other_owner;
    }
    if (!is_ours(st)) {
        errno = EACCES;
        return ObjectAccess::refused;
    }
    if (open_error != 0) {
        errno = open_error;
        return open_error == ENOENT ? ObjectAccess::absent : ObjectAccess::refused;
    }
    return ObjectAccess::allowed;
}

bool unlink_mapped_unheld(const std::string& mapped) {
    // Read-write: the locks below are write locks.
    const int fd = open_existing_own(mapped, O_RDWR);
    if (fd < 0) return false;
    const bool unlinked = take_gate(fd) == 0 && still_named(fd, mapped) &&
                          ofd_lock(fd, F_WRLCK, kHoldByte, false) == 0 && ::shm_unlink(mapped.c_str()) == 0;
    close_keep_errno(fd);  // drops both locks
    return unlinked;
}

// The objects close_shared_file left to other holders, while asked to keep
// them; off by default, so a process that serves for long keeps no list.
struct LeftObjects {
    std::mutex mutex;
    bool remembering = false;
    std::vector<std::string> mapped;  // guarded by mutex
};

LeftObjects& left_objects() {
    static LeftObjects* left = new LeftObjects;  // never destroyed: closes run at exit
    return *left;
}

void remember_if_asked(const std::string& mapped) {
    LeftObjects& left = left_objects();
    std::lock_guard<std::mutex> lock(left.mutex);
    if (left.remembering) left.mapped.push_back(mapped);
}

bool size_and_map(SharedFile& f, bool fresh, std::size_t size, bool map,
                  const std::function<bool(void*)>& init) {
    if (fresh) {
        // Zeroes whatever a former generation left and reserves every page,
        // so a full /dev/shm fails here and not as SIGBUS later.
        if (::ftruncate(f.fd, 0) != 0) return false;
        int e = ::posix_fallocate(f.fd, 0, static_cast<off_t>(size));
        if (e != 0) {
            errno = e;
            return false;
        }
        f.size = size;
    } else {
        struct stat st {};
        if (::fstat(f.fd, &st) != 0) return false;
        if (static_cast<std::size_t>(st.st_size) < size) {
            errno = EINVAL;
            return false;
        }
        f.size = static_cast<std::size_t>(st.st_size);
    }
    if (map) {
        void* p = ::mmap(nullptr, f.size, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
        if (p == MAP_FAILED) return false;
        f.base = p;
    }
    if (fresh && init && !init(f.base)) {
        if (errno == 0) errno = EINVAL;
        return false;
    }
    return true;
}

void drop_view(SharedFile& f) {
    if (f.base) ::munmap(f.base, f.size);
    f.base = nullptr;
}

bool open_unnamed(std::size_t size, bool map, const std::function<bool(void*)>& init, SharedFile& out) {
    SharedFile f;
    f.fd = ::memfd_create("vellcore", MFD_CLOEXEC);
    if (f.fd < 0) return false;
    if (!size_and_map(f, true, size, map, init)) {
        drop_view(f);
        close_keep_errno(f.fd);
        return false;
    }
    f.created = true;
    out = std::move(f);
    return true;
}

}  // namespace

bool open_shared_file(ObjectKind kind, std::string_view name, std::size_t size, bool map,
                      const std::function<bool(void*)>& init, SharedFile& out) {
    out = SharedFile{};
    if (size == 0) {
        errno = EINVAL;
        return false;
    }
    if (name.empty()) return open_unnamed(size, map, init, out);

    SharedFile f;
    f.mapped = map_shared_name(kind, name);
    for (int attempt = 0; attempt < kOpenRetries; ++attempt) {
        f.fd = ::shm_open(f.mapped.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (f.fd >= 0) {
            ::fchmod(f.fd, 0600);  // whatever the umask left
        } else if (errno == EEXIST) {
            f.fd = ::shm_open(f.mapped.c_str(), O_RDWR | O_CLOEXEC, 0);
            if (f.fd < 0 && errno == ENOENT) continue;  // its last holder just unlinked it
        }
        if (f.fd < 0) return false;

        struct stat st {};
        if (::fstat(f.fd, &st) != 0 || !is_ours(st)) {
            close_keep_errno(f.fd);
            errno = EACCES;
            return false;
        }
        if (int e = take_gate(f.fd); e != 0) {
            // Even a file made just now stays: whoever holds its gate has it
            // open and will judge it.
            ::close(f.fd);
            errno = e;
            return false;
        }
        if (!still_named(f.fd, f.mapped)) {
            ::close(f.fd);
            continue;
        }
        int alone = ofd_lock(f.fd, F_WRLCK, kHoldByte, false);
        bool fresh = alone == 0;
        int e = fresh ? 0 : ofd_lock(f.fd, F_RDLCK, kHoldByte, false);
        bool ok = e == 0 && size_and_map(f, fresh, size, map, init);
        if (ok && fresh) ok = ofd_lock(f.fd, F_RDLCK, kHoldByte, false) == 0;  // downgrade
        if (!ok) {
            if (e != 0) errno = e;
            int err = errno;
            drop_view(f);
            // A new object that could not be made must not stay behind.
            if (fresh) ::shm_unlink(f.mapped.c_str());
            ::close(f.fd);
            errno = err;
            return false;
        }
        unlock(f.fd, kGateByte);
        f.created = fresh;
        out = std::move(f);
        return true;
    }
    errno = EAGAIN;
    return false;
}

void close_shared_file(SharedFile& f) {
    if (f.fd < 0) return;
    int saved = errno;
    drop_view(f);
    // Without the gate it is not known to be the last: a later opener finds
    // it unheld and makes it new, or a remover takes it away.
    if (!f.mapped.empty()) {
        if (take_gate(f.fd) == 0 && ofd_lock(f.fd, F_WRLCK, kHoldByte, false) == 0) {
            if (still_named(f.fd, f.mapped)) ::shm_unlink(f.mapped.c_str());
        } else {
            remember_if_asked(f.mapped);
        }
    }
    ::close(f.fd);  // drops both locks
    f = SharedFile{};
    errno = saved;
}

void set_gate_patience(GatePatience patience) { gate_patience() = std::move(patience); }

bool held_by_others(const SharedFile& f) {
    return f.fd >= 0 && !f.mapped.empty() && others_hold(f.fd);
}

bool named_object_held(ObjectKind kind, std::string_view name) {
    return mapped_object_held(map_shared_name(kind, name));
}

ObjectAccess named_object_access(ObjectKind kind, std::string_view name) {
    return mapped_object_access(map_shared_name(kind, name));
}

bool unlink_unheld(ObjectKind kind, std::string_view name) {
    return unlink_mapped_unheld(map_shared_name(kind, name));
}

void remember_objects_left_to_others() {
    LeftObjects& left = left_objects();
    std::lock_guard<std::mutex> lock(left.mutex);
    left.remembering = true;
}

std::size_t remove_left_objects(std::uint32_t grace_ms) {
    constexpr auto kPoll = std::chrono::milliseconds(5);
    std::vector<std::string> pending;
    {
        LeftObjects& left = left_objects();
        std::lock_guard<std::mutex> lock(left.mutex);
        pending.swap(left.mapped);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    std::size_t removed = 0;
    for (;;) {
        std::vector<std::string> held;
        for (const std::string& mapped : pending) {
            if (unlink_mapped_unheld(mapped))
                ++removed;
            else if (mapped_object_held(mapped))
                held.push_back(mapped);
        }
        if (held.empty() || std::chrono::steady_clock::now() >= deadline) return removed;
        pending.swap(held);
        std::this_thread::sleep_for(kPoll);
    }
}

}  // namespace platform::detail
