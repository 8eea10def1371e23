/*
 * Checks map_shared_name, which turns an object kind and a user name into a /dev/shm name, and
 * that objects with awkward names work and are removed. valid_shm_name states the rules every
 * mapped name must meet. These are a leading slash, a bounded length, the project prefix, a
 * restricted character set, and whole percent escapes before any '#'. The second test makes events
 * under such names and checks that they are listed while open and gone afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <set>
#include <string>

#include "kernel_test_util.h"
#include "shared_names.h"
#include "sys_event.h"

using platform::map_shared_name;
using platform::ObjectKind;

namespace {

bool valid_shm_name(const std::string& m) {
    // The length without the slash must stay within kMaxSharedNameLength; a bare "/" is refused.
    if (m.size() < 2 || m[0] != '/' || m.size() - 1 > platform::kMaxSharedNameLength) return false;
    std::string rest = m.substr(1);
    // "." and ".." would name directories, not objects.
    if (rest == "." || rest == "..") return false;
    if (rest.compare(0, platform::kSharedNamePrefix.size(), platform::kSharedNamePrefix) != 0) return false;
    for (unsigned char c : rest)
        if (!(std::isalnum(c) || c == '_' || c == '-' || c == '%' || c == '#' || c == '.')) return false;
    // Every escape is whole, also where a long name was cut for its hash.
    std::string kept = rest.substr(0, rest.find('#'));
    for (std::size_t i = 0; i < kept.size(); ++i)
        if (kept[i] == '%' && (i + 2 >= kept.size() || !std::isxdigit(static_cast<unsigned char>(kept[i + 1])) ||
                               !std::isxdigit(static_cast<unsigned char>(kept[i + 2]))))
            return false;
    return true;
}

TEST(SharedNames, EveryNameMapsToADistinctValidName) {
    // long_a and long_b differ only in their last character, so keeping them apart takes more than
    // a leading part of the name.
    const std::string long_a(300, 'a');
    std::string long_b = long_a;
    long_b.back() = 'b';
    const std::string long_slashes(300, '/');
    // Each slash becomes a three-character escape.
    const std::string long_mixed = std::string(72, 'x') + std::string(100, '/');  // cut lands inside an escape
    const std::string names[] = {
        "a/b", "a%2Fb", "..", ".", "%2F", "/", "a", "A", "a b", "a\\b", "a_b", "a-b", "a.b",
        long_a, long_b, long_slashes, long_mixed, long_mixed + "y", long_a.substr(0, 240), "Gr\xC3\xBC\xC3\x9F" "e-\xE2\x9C\x93", "\xFF\x01",
    };
    // One set across all kinds, so the same name under different kinds must map apart too.
    std::set<std::string> seen;
    for (const auto& n : names) {
        SCOPED_TRACE(n);
        for (ObjectKind k : {ObjectKind::event, ObjectKind::mutex, ObjectKind::memory}) {
            std::string m = map_shared_name(k, n);
            EXPECT_TRUE(valid_shm_name(m)) << m;
            EXPECT_TRUE(seen.insert(m).second) << m;
        }
    }
    // After the prefix comes the kind letter and then the escaped name: "a/b" as an event ends in
    // ".e.a%2Fb".
    EXPECT_EQ(map_shared_name(ObjectKind::event, "a/b"), "/vellcore.e.a%2Fb");
    EXPECT_EQ(map_shared_name(ObjectKind::memory, ".."), "/vellcore.s.%2E%2E");
    // An empty name maps to an empty string.
    EXPECT_EQ(map_shared_name(ObjectKind::mutex, ""), "");
}

TEST(SharedNames, AwkwardNamesWorkAsObjectsAndLeaveNothing) {
    std::string tag = "kt" + std::to_string(::getpid()) + "-names";
    // A path climb, a name past the length limit, and non-ASCII bytes with a literal escape.
    const std::string names[] = {tag + "/../x", tag + std::string(300, 'z'), tag + "\xE2\x9C\x93 %2F"};
    for (const auto& n : names) {
        SCOPED_TRACE(n);
        {
            vazodirud::SysEvent a(n.c_str());
            ASSERT_NE(a.Handle(), nullptr);
            vazodirud::SysEvent b(n.c_str());
            a.Set();
            // b, opened by the same name, sees the signal set through a.
            EXPECT_TRUE(b.Wait(0));
            EXPECT_FALSE(platform::list_shared_objects(tag).empty());
        }
    }
    // Once both handles of every name are closed, nothing with the tag remains.
    EXPECT_TRUE(platform::list_shared_objects(tag).empty());
}

}  // namespace
