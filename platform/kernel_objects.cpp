/*
 * Implements the handle-based events, mutexes and shared-memory mappings. Each handle is a
 * heap-allocated KernelObject subclass; a named object lives in a shared file opened through
 * shared_file.h, an unnamed one inside the object itself. Events are a 32-bit word waited on with
 * futexes, mutexes are recursive robust pthread mutexes that are process-shared when named, and
 * mappings hand out mmap views recorded in a process-wide map so that unmap_view knows their
 * length. Timeouts are milliseconds on the monotonic clock, with kInfinite meaning no deadline.
 */
#include "kernel_objects.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <map>
#include <vector>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "shared_file.h"

namespace platform {

namespace {

using detail::SharedFile;

// ---- objects behind handles -------------------------------------------------

class EventObject : public KernelObject {
public:
    EventObject() : KernelObject(Type::event) {}
    ~EventObject() override { detail::close_shared_file(file); }

    SharedFile file;
    std::uint32_t own_word = 0;  // the word of an unnamed event
    // Points at own_word for an unnamed event; create_event repoints it into the shared file for a
    // named one.
    std::uint32_t* word = &own_word;
};

class MutexObject : public KernelObject {
public:
    MutexObject() : KernelObject(Type::mutex) {}
    ~MutexObject() override {
        // Only the unnamed mutex is destroyed here; a named one stays in the shared file.
        if (mutex == &own_mutex) pthread_mutex_destroy(&own_mutex);
        detail::close_shared_file(file);
    }

    SharedFile file;
    pthread_mutex_t own_mutex;  // the mutex of an unnamed one
    // Null until create_mutex sets it to own_mutex or to the mutex in the shared file.
    pthread_mutex_t* mutex = nullptr;
};

class MappingObject : public KernelObject {
public:
    MappingObject() : KernelObject(Type::mapping) {}
    ~MappingObject() override { detail::close_shared_file(file); }

    SharedFile file;
};

template <typename T>
T* as(Handle h, KernelObject::Type t) {
    // A wrong type is refused like a bad handle, with EBADF, so the static_cast below only ever
    // sees the matching subclass.
    if (!is_valid_handle(h) || h->type != t) {
        errno = EBADF;
        return nullptr;
    }
    return static_cast<T*>(h);
}

// ---- time -------------------------------------------------------------------

timespec deadline_after(std::uint32_t ms) {
    // Gives an absolute monotonic time ms from now, the form the futex and clocklock calls take.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // Carry: now at 800,000,000 ns plus 500 ms gives 1,300,000,000 ns, which becomes 1 more second
    // and 300,000,000 ns.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// ---- event word -------------------------------------------------------------
// bit 0: signalled; bits 1..31: number of sets (wraps).

constexpr std::uint32_t kSignalled = 1;

// Acquire, so a waiter that sees a set also sees what the setter wrote before it.
std::uint32_t load(const std::uint32_t* w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }

bool saw_set(std::uint32_t before, std::uint32_t now) {
    // A set counts if the bit is on now or the count has moved, so a set followed by a reset
    // between two loads is still seen.
    return (now & kSignalled) != 0 || (now >> 1) != (before >> 1);
}

// Shared (not private) futex ops: the word may live in memory that several
// processes map.
long futex_wait_until(std::uint32_t* w, std::uint32_t expected, const timespec* abs_monotonic) {
    // Returns at once with EAGAIN when the word no longer equals expected; that closes the gap
    // between loading the word and sleeping on it.
    return syscall(SYS_futex, w, FUTEX_WAIT_BITSET, expected, abs_monotonic, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// Wakes every waiter, INT_MAX being the largest count.
void futex_wake_all(std::uint32_t* w) { syscall(SYS_futex, w, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

WaitResult wait_event(EventObject* e, std::uint32_t timeout_ms) {
    std::uint32_t* w = e->word;
    const std::uint32_t before = load(w);
    // The wait never clears the bit: the event stays signalled for every waiter until reset_event.
    if (before & kSignalled) return WaitResult::object_0;
    // A zero timeout is a single test that never sleeps.
    if (timeout_ms == 0) return WaitResult::timeout;
    const bool forever = timeout_ms == kInfinite;
    const timespec deadline = forever ? timespec{} : deadline_after(timeout_ms);
    for (;;) {
        // The deadline is absolute, so a retry after EINTR or EAGAIN does not restart the wait.
        long r = futex_wait_until(w, before, forever ? nullptr : &deadline);
        int err = r == -1 ? errno : 0;
        // The word is tested after every return, before the error, so a set that comes with a
        // timeout still counts as signalled.
        if (saw_set(before, load(w))) return WaitResult::object_0;
        if (err == ETIMEDOUT) return WaitResult::timeout;
        if (err != 0 && err != EINTR && err != EAGAIN) {
            errno = err;
            return WaitResult::failed;
        }
    }
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    // The pause hint eases the spin on x86; elsewhere the loop spins without it.
    __builtin_ia32_pause();
#endif
}

// glibc's robust mutex sleeps in the kernel at the first sign of contention,
// and its unlock then has to wake the sleeper: several microseconds each way
// for a mutex that is held for well under one. So a taker first retries for
// a bounded while, pausing longer after each miss: the holder keeps its cache
// line and can finish a run of short holds, which is what keeps a busy stream
// moving. Only then does it block. A dead owner shows up to the trylock as
// EOWNERDEAD, so spinning never hides one.
int spin_then_trylock(pthread_mutex_t* m) {
    constexpr int kTries = 32;
    constexpr int kMaxPause = 256;
    int r = pthread_mutex_trylock(m);
    // Pauses double from 1 up to 256: 1+2+...+128 = 255 over the first 8 misses, then 256 for each
    // of the other 24, so 6,399 pauses at most before giving up.
    for (int t = 0, pause = 1; r == EBUSY && t < kTries; ++t) {
        for (int i = 0; i < pause; ++i)
            cpu_relax();
        if (pause < kMaxPause) pause *= 2;
        r = pthread_mutex_trylock(m);
    }
    return r;
}

WaitResult wait_mutex(MutexObject* m, std::uint32_t timeout_ms) {
    int r;
    // A zero timeout is one trylock with no spin and no blocking.
    if (timeout_ms == 0) {
        r = pthread_mutex_trylock(m->mutex);
    } else {
        const bool forever = timeout_ms == kInfinite;
        const timespec deadline = forever ? timespec{} : deadline_after(timeout_ms);
        r = spin_then_trylock(m->mutex);
        // Only EBUSY goes on to block; any other trylock result, EOWNERDEAD too, goes straight to
        // the switch.
        if (r == EBUSY)
            r = forever ? pthread_mutex_lock(m->mutex)
                        : pthread_mutex_clocklock(m->mutex, CLOCK_MONOTONIC, &deadline);
    }
    switch (r) {
    case 0:
        return WaitResult::object_0;
    case EOWNERDEAD:
        // Its owner died holding it: we own it now; whatever it guarded is
        // the caller's to judge, as with an abandoned mutex.
        pthread_mutex_consistent(m->mutex);
        return WaitResult::abandoned;
    case EBUSY:
    // EBUSY comes from the zero-timeout trylock; both it and ETIMEDOUT mean the mutex was not
    // taken.
    case ETIMEDOUT:
        return WaitResult::timeout;
    default:
        errno = r;
        return WaitResult::failed;
    }
}

// Recursive, so the owner may take it again and must release it as many times; robust, so a dead
// owner's hold turns into EOWNERDEAD. errno ends as the pthread result, 0 on success.
bool init_mutex(pthread_mutex_t* m, bool shared) {
    pthread_mutexattr_t a;
    if (pthread_mutexattr_init(&a) != 0) return false;
    int r = pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    if (r == 0) r = pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    if (r == 0 && shared) r = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    if (r == 0) r = pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
    errno = r;
    return r == 0;
}

// ---- views ------------------------------------------------------------------

std::mutex views_mutex;
// View address to mapped length, guarded by views_mutex.
std::map<void*, std::size_t>& views() {
    static auto* v = new std::map<void*, std::size_t>;  // never destroyed: views may outlive statics
    return *v;
}

}  // namespace

// Words for the errors that opening or sizing a shared object reports; any other code falls back
// to strerror.
std::string describe_object_error(int error) {
    switch (error) {
    case EFBIG:
        return "a file-size limit below the size of the shared memory";
    case EMFILE:
        return "too many open files";
    case ENFILE:
        return "too many open files in the system";
    case ENOSPC:
        return "no space left on /dev/shm";
    case ETIMEDOUT:
        return "another process holds the object's opening or closing step (stopped?)";
    default:
        return std::strerror(error);
    }
}

// The all-ones pointer; it and nullptr are the two values every call rejects.
Handle invalid_handle() { return reinterpret_cast<Handle>(~std::uintptr_t{0}); }

bool is_valid_handle(Handle h) { return h != nullptr && h != invalid_handle(); }

bool close_handle(Handle h) {
    if (!is_valid_handle(h)) {
        errno = EBADF;
        return false;
    }
    // The destructor closes the shared file of a named object; the handle must not be used after
    // this.
    delete h;
    return true;
}

bool held_by_others(Handle h) {
    if (!is_valid_handle(h)) return false;
    switch (h->type) {
    case KernelObject::Type::event:
        return detail::held_by_others(static_cast<EventObject*>(h)->file);
    case KernelObject::Type::mutex:
        return detail::held_by_others(static_cast<MutexObject*>(h)->file);
    case KernelObject::Type::mapping:
        return detail::held_by_others(static_cast<MappingObject*>(h)->file);
    }
    return false;
}

bool object_is_held(ObjectKind kind, std::string_view name) { return detail::named_object_held(kind, name); }

ObjectAccess object_access(ObjectKind kind, std::string_view name) { return detail::named_object_access(kind, name); }

bool remove_unheld_object(ObjectKind kind, std::string_view name) { return detail::unlink_unheld(kind, name); }

void set_gate_patience(GatePatience patience) { detail::set_gate_patience(std::move(patience)); }

void remember_objects_left_to_others() { detail::remember_objects_left_to_others(); }

std::size_t remove_objects_left_to_others(std::uint32_t grace_ms) { return detail::remove_left_objects(grace_ms); }

// A mapping has nothing to wait on, so it fails with EINVAL.
WaitResult wait_for_object(Handle h, std::uint32_t timeout_ms) {
    if (!is_valid_handle(h)) {
        errno = EBADF;
        return WaitResult::failed;
    }
    switch (h->type) {
    case KernelObject::Type::event:
        return wait_event(static_cast<EventObject*>(h), timeout_ms);
    case KernelObject::Type::mutex:
        return wait_mutex(static_cast<MutexObject*>(h), timeout_ms);
    default:
        errno = EINVAL;
        return WaitResult::failed;
    }
}

// Every handle must be an event: -2 for a bad one or empty input, -1 on timeout, else the index of
// the first set event in handle order.
int wait_for_any(const Handle* handles, std::size_t count, std::uint32_t timeout_ms) {
    if (!handles || count == 0) {
        errno = EINVAL;
        return -2;
    }
    // Each word is taken before waiting so that saw_set notices sets made during the wait, pulses
    // included.
    std::vector<std::uint32_t> before(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto* e = as<EventObject>(handles[i], KernelObject::Type::event);
        if (!e) return -2;
        before[i] = load(e->word);
    }
    // A futex waits on one word only; this is never on a hot path, so the
    // first event is waited on in short slices and the others are polled.
    const bool forever = timeout_ms == kInfinite;
    const std::uint64_t start_ms = [] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    }();
    for (;;) {
        for (std::size_t i = 0; i < count; ++i)
            if (saw_set(before[i], load(static_cast<EventObject*>(handles[i])->word))) return static_cast<int>(i);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::uint64_t now_ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
        // Elapsed time is compared as a difference from the start, so the deadline holds across
        // the 1 ms slices.
        if (!forever && now_ms - start_ms >= timeout_ms) return -1;
        const timespec slice = deadline_after(1);
        // A set of the first event wakes the sleep at once; a set of any other is noticed at the
        // next slice, within about a millisecond.
        futex_wait_until(static_cast<EventObject*>(handles[0])->word, before[0], &slice);
    }
}

Handle create_event(std::string_view name, bool* created) {
    auto* e = new EventObject;
    if (!name.empty()) {
        auto init = [](void* base) {
            *static_cast<std::uint32_t*>(base) = 0;  // not signalled
            return true;
        };
        if (!detail::open_shared_file(ObjectKind::event, name, sizeof(std::uint32_t), true, init, e->file)) {
            // errno is kept across delete, since the destructor's calls may change it.
            int err = errno;
            delete e;
            errno = err;
            return nullptr;
        }
        e->word = static_cast<std::uint32_t*>(e->file.base);
    }
    // An unnamed event always counts as created.
    if (created) *created = name.empty() || e->file.created;
    return e;
}

bool set_event(Handle h) {
    auto* e = as<EventObject>(h, KernelObject::Type::event);
    if (!e) return false;
    std::uint32_t old = load(e->word);
    // Adds one to the count in bits 1..31 and sets bit 0: 0b110 (count 3, not signalled) becomes
    // ((3+1)<<1)|1 = 9. The shift drops the top bit, so the count wraps. A failed weak exchange
    // reloads old and retries.
    while (!__atomic_compare_exchange_n(e->word, &old, (((old >> 1) + 1) << 1) | kSignalled, true,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
    // Wakes all waiters, even when the event was already signalled.
    futex_wake_all(e->word);
    return true;
}

bool reset_event(Handle h) {
    auto* e = as<EventObject>(h, KernelObject::Type::event);
    if (!e) return false;
    // Clears bit 0 only; the count stays, so waiters that loaded the word before still see the
    // earlier set.
    __atomic_fetch_and(e->word, ~kSignalled, __ATOMIC_ACQ_REL);
    return true;
}

Handle create_mutex(std::string_view name, bool* created) {
    auto* m = new MutexObject;
    if (name.empty()) {
        if (!init_mutex(&m->own_mutex, false)) {
            int err = errno;
            delete m;
            errno = err;
            return nullptr;
        }
        m->mutex = &m->own_mutex;
    } else {
        // A named mutex is set up in the shared file as process-shared, so any process that maps
        // it can take it.
        auto init = [](void* base) { return init_mutex(static_cast<pthread_mutex_t*>(base), true); };
        if (!detail::open_shared_file(ObjectKind::mutex, name, sizeof(pthread_mutex_t), true, init, m->file)) {
            int err = errno;
            delete m;
            errno = err;
            return nullptr;
        }
        m->mutex = static_cast<pthread_mutex_t*>(m->file.base);
    }
    if (created) *created = name.empty() || m->file.created;
    return m;
}

bool release_mutex(Handle h) {
    auto* m = as<MutexObject>(h, KernelObject::Type::mutex);
    if (!m) return false;
    int r = pthread_mutex_unlock(m->mutex);
    // errno carries the pthread result, 0 on success.
    errno = r;
    return r == 0;
}

std::uint32_t mutex_holder(Handle h) {
    auto* m = as<MutexObject>(h, KernelObject::Type::mutex);
    if (!m) return 0;
    // A robust mutex's lock word is the futex word of the kernel's robust
    // list: the owner's thread id, with the waiters and owner-died bits.
    static_assert(offsetof(pthread_mutex_t, __data.__lock) == 0);
    // The lock word is read relaxed, so this is a snapshot: 0 when free, and FUTEX_TID_MASK strips
    // the waiter and owner-died bits.
    const auto* word = reinterpret_cast<const std::uint32_t*>(m->mutex);
    return __atomic_load_n(word, __ATOMIC_RELAXED) & FUTEX_TID_MASK;
}

Handle create_mapping(std::string_view name, std::size_t size, bool* created) {
    auto* m = new MappingObject;
    // A mapping gets no init callback; its memory is left as the shared file gives it.
    if (!detail::open_shared_file(ObjectKind::memory, name, size, false, nullptr, m->file)) {
        int err = errno;
        delete m;
        errno = err;
        return nullptr;
    }
    if (created) *created = m->file.created;
    // errno tells the caller whether the mapping was new (0) or already there (EEXIST), even
    // though both succeed.
    errno = m->file.created ? 0 : EEXIST;
    return m;
}

std::size_t mapping_size(Handle h) {
    auto* m = as<MappingObject>(h, KernelObject::Type::mapping);
    return m ? m->file.size : 0;
}

void* map_view(Handle h, std::size_t length, bool reserve_only) {
    auto* m = as<MappingObject>(h, KernelObject::Type::mapping);
    if (!m) return nullptr;
    // A zero length maps the whole object; more than its size is refused.
    if (length == 0) length = m->file.size;
    if (length > m->file.size) {
        errno = EINVAL;
        return nullptr;
    }
    // Always from offset 0 and MAP_SHARED, so writes reach every other view of the object;
    // reserve_only maps it PROT_NONE.
    void* p = ::mmap(nullptr, length, reserve_only ? PROT_NONE : PROT_READ | PROT_WRITE, MAP_SHARED, m->file.fd, 0);
    if (p == MAP_FAILED) return nullptr;
    std::lock_guard<std::mutex> g(views_mutex);
    views()[p] = length;
    return p;
}

bool unmap_view(void* view) {
    std::size_t length = 0;
    {
        std::lock_guard<std::mutex> g(views_mutex);
        // Only a pointer that map_view returned is accepted; the recorded length means a view is
        // always unmapped whole, and the entry is erased before munmap.
        auto it = views().find(view);
        if (it == views().end()) {
            errno = EINVAL;
            return false;
        }
        length = it->second;
        views().erase(it);
    }
    return ::munmap(view, length) == 0;
}

}  // namespace platform
