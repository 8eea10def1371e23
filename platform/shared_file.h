#pragma once
// The file behind one holder's handle of a named object, and the protocol
// that makes creation atomic and lifetime last-holder-wins. Used only inside
// this layer.
//
// Two one-byte open-file-description locks on every object file:
//   byte 0, the gate: taken exclusively, briefly, by every open and close,
//           so that an open and a close never interleave on one object;
//   byte 1, holding: a shared lock for as long as the handle lives.
// Under the gate, an opener that can take byte 1 exclusively is alone: the
// object is new, or every former holder is gone (killed holders lose their
// locks with their files), so it sizes, zeroes and initialises the object
// and then downgrades to shared. Otherwise it joins the holders; the
// initialiser held the gate, so the object is complete. A closer that can
// take byte 1 exclusively under the gate is the last holder and unlinks.
//
// The gate is waited for without a bound, unless a patience is set: then it
// is tried in short naps and the patience decides when to give up.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "shared_names.h"

namespace platform::detail {

struct SharedFile {
    int fd = -1;
    std::string mapped;  // shm name; empty for an unnamed (memfd) object
    std::size_t size = 0;
    void* base = nullptr;  // whole-file mapping when asked for
    bool created = false;
};

// Opens or creates. `size` is what the caller needs; a new object gets
// exactly that, an existing one smaller than that is refused (EINVAL).
// `map` maps the whole file into `base`. `init` runs on a new object only,
// before any other process can see it; it may fail (returns false).
// False with errno set on failure; `out` is then empty. ETIMEDOUT: the
// gate was given up, and nothing was made or changed.
bool open_shared_file(ObjectKind kind, std::string_view name, std::size_t size, bool map,
                      const std::function<bool(void* base)>& init, SharedFile& out);

// Unmaps, drops this holder and unlinks the file when it was the last. When
// the gate is given up it only lets go: whether it was the last is left to a
// later opener or remover, and the object is remembered as one left to others.
void close_shared_file(SharedFile& f);

// How long every gate wait of this process may last; see set_gate_patience
// in kernel_objects.h. Empty: without a bound.
using GatePatience = std::function<bool(std::uint32_t waited_ms)>;
void set_gate_patience(GatePatience patience);

// From now on, every named object that close_shared_file leaves to other
// holders, or closes without its gate, is remembered, for remove_left_objects.
void remember_objects_left_to_others();

// Waits up to grace_ms for the objects remembered so far to lose their other
// holders, removes each one nobody holds (as unlink_unheld does) and forgets
// them all. The number removed.
std::size_t remove_left_objects(std::uint32_t grace_ms);

// True while a handle other than f holds its named object (in this process
// or another); false for an unnamed object. Only asks: takes no lock.
bool held_by_others(const SharedFile& f);

// True while some handle holds the named object; false when no file has the
// name or its holders are all gone (killed). Opens nothing that stays.
bool named_object_held(ObjectKind kind, std::string_view name);

// Whether this process may hold the named object, as open_shared_file
// decides: asked by an open that takes no lock, creates nothing and is closed
// at once. For other_owner and refused errno tells why (EACCES for a file
// that open_shared_file refuses, the system's reason for one it cannot open).
ObjectAccess named_object_access(ObjectKind kind, std::string_view name);

// Unlinks the named object when nobody holds it, deciding under the gate as
// a closer does: an opener that came first holds it and keeps it, one that
// comes after finds no file and makes a new object. True when it unlinked;
// false also when the gate was given up.
bool unlink_unheld(ObjectKind kind, std::string_view name);

}  // namespace platform::detail
