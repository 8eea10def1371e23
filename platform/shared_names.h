#pragma once
// Mapping of kernel-object names to POSIX shared-memory names.
//
// The worker and the controller both go through this mapping, so it is part
// of the protocol between them: change it on both sides or not at all.
//
//   "/" kSharedNamePrefix <kind> "." <escaped name>
//
//   kind   'e' manual-reset event, 'm' mutex, 's' memory mapping
//   escaped name: every byte of [A-Za-z0-9_-] as it is, every other byte as
//          "%XX" (two upper-case hex digits), so "a/b" -> "a%2Fb",
//          ".." -> "%2E%2E", "%2F" -> "%252F". No mapped name can contain
//          "/", be "." or "..", or name anything outside /dev/shm.
//   long   when the whole mapped name (without the leading "/") would be
//          longer than kMaxSharedNameLength, its first
//          kMaxSharedNameLength - 33 bytes are kept and "#" plus 32 hex digits
//          of a 128-bit hash of the original name are appended. "#" never
//          occurs in a short mapped name, so long and short names never meet.
//
// The mapping is one-to-one for short names; for long names two names meet
// only when they share the kept prefix and the 128-bit hash (not a
// cryptographic hash: names come from processes of the same user, who can
// reach each other's objects anyway, see the owner check in kernel_objects.h).
//
// An empty name has no mapped form: it stands for an unnamed, process-private
// object.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class ObjectKind : char { event = 'e', mutex = 'm', memory = 's' };

// Whether this process may hold an object (see the owner check in
// kernel_objects.h).
enum class ObjectAccess {
    absent,       // no object has the name
    allowed,      // its opens take it
    other_owner,  // its file belongs to another user
    refused,      // ours, but open to group or others, or the system refuses it
};

// The file system that holds every named object.
inline constexpr std::string_view kSharedObjectDirectory = "/dev/shm";

// Every object this project makes in /dev/shm starts with this prefix.
inline constexpr std::string_view kSharedNamePrefix = "vellcore.";

// Longest mapped name without its leading "/" that shm_open accepts with room
// to spare (glibc refuses NAME_MAX and above).
inline constexpr std::size_t kMaxSharedNameLength = 250;

// "/vellcore.<kind>.<escaped>" for a non-empty name; "" for an empty one.
std::string map_shared_name(ObjectKind kind, std::string_view name);

// Path of the object's file ("/dev/shm/vellcore....") or "" for an empty name.
std::string shared_object_path(ObjectKind kind, std::string_view name);

// Bytes that new objects may still take on kSharedObjectDirectory's file
// system. False, with errno set, when the system cannot tell.
bool shared_space_free(std::uint64_t& bytes);

// File names (without directory) of this project's objects now in /dev/shm
// whose mapped name contains `fragment` (all of them for an empty fragment).
// For tests that check that nothing is left behind.
std::vector<std::string> list_shared_objects(std::string_view fragment = {});

// Unlinks those objects; the number removed. Only for tests cleaning up after
// a peer they killed: a live holder keeps its mapping, but later openers
// would create a new object beside it.
std::size_t remove_shared_objects(std::string_view fragment);

}  // namespace platform
