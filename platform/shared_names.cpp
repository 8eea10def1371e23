/*
 * Maps an object kind and a caller's name to a shm name, and lists, measures and removes the
 * objects under the shared directory. map_shared_name writes the prefix, the kind's character and
 * a dot, then the name with each byte other than a letter, digit, '_' or '-' escaped as '%' and
 * two upper-case hex digits. A result that is too long is cut and ended with two hashes of the
 * whole name. An empty name maps to an empty string. The list and remove calls match files by the
 * prefix only, so they see every kind.
 */
#include "shared_names.h"

#include <cstdint>
#include <dirent.h>
#include <sys/mman.h>
#include <sys/statvfs.h>

namespace platform {

namespace {

bool kept_as_is(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Two 64-bit FNV-1a variants with different offset bases and a final mix.
std::uint64_t fnv1a(std::string_view s, std::uint64_t basis) {
    std::uint64_t h = basis;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

void append_hex(std::string& out, std::uint64_t v, int digits) {
    static const char hex[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i) out += hex[(v >> (4 * i)) & 0xF];
}

}  // namespace

// For example "a b" keeps 'a', writes the blank as "%20", then keeps 'b'.
std::string map_shared_name(ObjectKind kind, std::string_view name) {
    if (name.empty()) return {};
    std::string mapped(kSharedNamePrefix);
    mapped += static_cast<char>(kind);
    mapped += '.';
    for (unsigned char c : name) {
        if (kept_as_is(c)) {
            mapped += static_cast<char>(c);
        } else {
            mapped += '%';
            append_hex(mapped, c, 2);
        }
    }
    if (mapped.size() > kMaxSharedNameLength) {
        // 33 leaves room for '#' and two 16-digit hashes, so the cut name is at most
        // kMaxSharedNameLength long before the '/' is added.
        std::size_t keep = kMaxSharedNameLength - 33;
        // Keep no half escape ('%' only ever starts one); the hash alone
        // already tells the names apart, this only keeps listings readable.
        if (mapped[keep - 1] == '%') keep -= 1;
        else if (mapped[keep - 2] == '%') keep -= 2;
        mapped.resize(keep);
        mapped += '#';
        append_hex(mapped, fnv1a(name, 0xcbf29ce484222325ull), 16);
        append_hex(mapped, fnv1a(name, 0x84222325cbf29ce4ull ^ name.size()), 16);
    }
    return "/" + mapped;
}

std::string shared_object_path(ObjectKind kind, std::string_view name) {
    std::string mapped = map_shared_name(kind, name);
    if (mapped.empty()) return {};
    return std::string(kSharedObjectDirectory) + mapped;
}

bool shared_space_free(std::uint64_t& bytes) {
    struct statvfs fs {};
    if (::statvfs(std::string(kSharedObjectDirectory).c_str(), &fs) != 0) return false;
    // What an unprivileged creator may use; tmpfs reserves nothing for root.
    bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    return true;
}

std::vector<std::string> list_shared_objects(std::string_view fragment) {
    std::vector<std::string> found;
    DIR* d = ::opendir(std::string(kSharedObjectDirectory).c_str());
    if (!d) return found;
    // A directory that cannot be opened gives an empty list.
    while (dirent* e = ::readdir(d)) {
        std::string_view n(e->d_name);
        if (n.substr(0, kSharedNamePrefix.size()) != kSharedNamePrefix) continue;
        if (!fragment.empty() && n.find(fragment) == std::string_view::npos) continue;
        found.emplace_back(n);
    }
    ::closedir(d);
    return found;
}

std::size_t remove_shared_objects(std::string_view fragment) {
    std::size_t removed = 0;
    // Listed names lack the leading '/' that shm_unlink needs; a file that fails to unlink is not
    // counted.
    for (const auto& file : list_shared_objects(fragment))
        if (::shm_unlink(("/" + file).c_str()) == 0) ++removed;
    return removed;
}

}  // namespace platform
