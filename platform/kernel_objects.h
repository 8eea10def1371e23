#pragma once
// Named kernel objects: manual-reset events, recursive mutexes and memory
// mappings that several processes open by name (see shared_names.h for how a
// name becomes a file in /dev/shm).
//
// Create-or-open: the first process to use a name creates and initialises the
// object; the others open it. Initialisation is atomic as seen by any other
// process: openers wait until it is complete.
//
// Lifetime: an object lives while any process holds a handle to it. Every
// holder keeps a shared open-file-description lock on the object's file; the
// closer that can take it exclusively is the last and unlinks the file. A file
// that is found without holders (its last holder was killed) is treated as new
// and initialised again, so a stale signalled event, a mutex held by a dead
// process or old memory never survives into the next run.
//
// Access: files are created with mode 0600; an object whose file belongs to
// another user, or is open to group or others, is refused (EACCES).
//
// Errors: a failing call returns a null handle or false and leaves the reason
// in last_error() (an errno value). No call throws.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "shared_names.h"

namespace platform {

// Base of everything a Handle can refer to. Deleting it through close_handle
// releases the object for this holder.
class KernelObject {
public:
    enum class Type : unsigned char { event, mutex, mapping };

    explicit KernelObject(Type t) : type(t) {}
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;
    virtual ~KernelObject() = default;

    const Type type;
};

// Null means no object. invalid_handle() is a second "no object" value that
// some owners start with (it is never a real object).
using Handle = KernelObject*;
Handle invalid_handle();
bool is_valid_handle(Handle h);

// Releases the object for this holder; false (EBADF) for null or invalid.
bool close_handle(Handle h);

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

// Words for why a call below failed, from its last_error(): the limit or the
// resource behind the common causes ("a file-size limit below the size of
// the shared memory", "too many open files", "no space left on /dev/shm"),
// the system's own words for the rest; ETIMEDOUT is an open that gave up on a
// stopped process (see set_gate_patience).
std::string describe_object_error(int error);

// Every open and close of a named object, and remove_unheld_object, takes a
// short exclusive step on the object's file that no other process's open or
// close can share. A process stopped inside that step (SIGSTOP, a debugger,
// a frozen cgroup) holds up everyone else's. None set, the default: that wait
// lasts as long as it takes. Set: a wait that finds the step taken retries in
// naps of a few milliseconds and asks patience(waited_ms) about every 50 ms;
// when it answers false the wait is given up. Then an open of a named object
// fails with ETIMEDOUT and makes or changes nothing; a close lets go of the
// object without learning whether it was the last holder, so its file may
// stay until a later opener finds it unheld or remove_unheld_object removes
// it (it counts as left to others, see below); remove_unheld_object returns
// false. The patience runs on the waiting thread. For a process that must
// stay in charge of stopped peers. Set before other threads open or close
// objects, and replaced (an empty one clears it) only then.
using GatePatience = std::function<bool(std::uint32_t waited_ms)>;
void set_gate_patience(GatePatience patience);

enum class WaitResult { object_0, abandoned, timeout, failed };

// Event: waits until it is signalled (does not reset it). Mutex: takes it
// (recursively); `abandoned` when its previous owner died holding it, in
// which case the caller owns it now and its state is made consistent.
// timeout_ms 0 only tests; kInfinite waits for ever. Retries on EINTR.
WaitResult wait_for_object(Handle h, std::uint32_t timeout_ms);

// Waits until any of the events is signalled. Returns its position, or -1 on
// time-out, -2 on a bad handle.
int wait_for_any(const Handle* handles, std::size_t count, std::uint32_t timeout_ms);

// ---- Holders ---------------------------------------------------------------
// Who else has a named object: the same holding locks that decide its
// lifetime, asked without taking any.

// True while a handle other than h holds h's named object, in this process
// or another. False for an unnamed object or a bad handle.
bool held_by_others(Handle h);

// True while some handle holds the object of that kind and name; false when
// there is none, or its holders are all gone (killed without closing).
bool object_is_held(ObjectKind kind, std::string_view name);

// Whether this process may hold the object of that kind and name, as the
// opens below decide (see Access at the top), asked without taking a lock or
// making anything. For other_owner and refused, last_error() tells why:
// EACCES for a file that the opens refuse, the system's reason for one that
// cannot be opened at all.
ObjectAccess object_access(ObjectKind kind, std::string_view name);

// Removes the object of that kind and name when no handle holds it (its
// holders were all killed), decided under the same lock that every open and
// close takes: an opener at that moment either holds it already, and it
// stays, or finds it gone and makes a new one. Only an object that this
// process could open and owns is ever unlinked. True when it was removed.
bool remove_unheld_object(ObjectKind kind, std::string_view name);

// A process whose peer was just killed may close its objects while the dead
// peer's holds still linger (on some kernels for tens of milliseconds after
// its reaping), and so not be their last holder by a hair. Once asked, every
// object this process closes while others hold it is remembered; the removal
// then waits up to grace_ms for those holds to go and removes each object
// nobody holds, as remove_unheld_object does. So is every object whose close
// gave up its wait (see set_gate_patience). Off by default: a process that
// serves for long keeps no list. The removal returns how many it removed.
void remember_objects_left_to_others();
std::size_t remove_objects_left_to_others(std::uint32_t grace_ms);

// ---- Manual-reset event -------------------------------------------------
// A 32-bit word with a futex: bit 0 is the signalled bit, bits 1..31 count
// the sets. A waiter returns once the word shows the bit or a newer count, so
// a Set releases every waiter of that moment even when a Reset follows at once.

// Creates (not signalled) or opens the event; an empty name gives an unnamed
// event of this process. `created` (may be null) tells which happened.
Handle create_event(std::string_view name, bool* created = nullptr);
bool set_event(Handle h);
bool reset_event(Handle h);

// ---- Mutex ----------------------------------------------------------------
// Recursive, robust, process-shared. Taken with wait_for_object.
Handle create_mutex(std::string_view name, bool* created = nullptr);
// False when the caller does not own it.
bool release_mutex(Handle h);
// The thread that holds the mutex now, as the word that the kernel's
// robust-mutex handling reads names it; 0 when nobody does, and for a bad
// handle. An id of the holder's pid namespace, which is ours for every
// process that shares our /dev/shm. A snapshot: the holder may let go at once.
std::uint32_t mutex_holder(Handle h);

// ---- Memory mapping --------------------------------------------------------
// Creates or opens a mapping of `size` bytes (size > 0). The creator reserves
// the whole size on the file system, so a full /dev/shm fails here and never
// later as SIGBUS; new memory reads as zeros. An opener refuses (EINVAL) an
// existing mapping smaller than `size`. An empty name gives an unnamed mapping
// of this process. `created` (may be null) tells which happened; last_error()
// is EEXIST after an open and 0 after a creation.
Handle create_mapping(std::string_view name, std::size_t size, bool* created = nullptr);

// Size of the mapping's memory (the existing size for an opened one); 0 for a
// bad handle.
std::size_t mapping_size(Handle h);

// Maps `length` bytes from offset 0 (0 = the whole mapping) read-write, or
// with no access at all when `reserve_only` (commit with commit_pages).
// Null on failure. A view outlives nothing: unmap it before closing the handle.
void* map_view(Handle h, std::size_t length, bool reserve_only = false);
bool unmap_view(void* view);

}  // namespace platform
