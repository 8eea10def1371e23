#include "string_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(FindNocase, Table) {
    struct Case {
        const char* text;
        const char* part;
        int at;        // find_nocase; -1: not found
        int at_folded; // find_nocase_folded
    };
    const Case cases[] = {
        {"worker.exe", "Worker.EXE", 0, 0},
        {"aab", "ab", 1, 1},
        {"abc", "", 0, -1}, // only the folded search never finds an empty part
        {"", "", -1, -1},
        {"", "a", -1, -1},
        {"abc", "abcd", -1, -1},
        {"x[y", "[Y", 1, 1},
        {"\xc4x", "\xe4X", -1, -1}, // bytes of 128 and above are not folded
        {"/usr/bin/Vellcore", "vellcore", 9, 9},
        {"abcABC", "C", 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.part);
        const char* r = find_nocase(c.text, c.part);
        EXPECT_EQ(r, c.at < 0 ? nullptr : c.text + c.at);
        const char* f = find_nocase_folded(c.text, c.part);
        EXPECT_EQ(f, c.at_folded < 0 ? nullptr : c.text + c.at_folded);
    }
    EXPECT_EQ(find_nocase(nullptr, "a"), nullptr);
    EXPECT_EQ(find_nocase("a", nullptr), nullptr);
    EXPECT_EQ(find_nocase_folded(nullptr, "a"), nullptr);
    EXPECT_EQ(find_nocase_folded("a", nullptr), nullptr);
}

TEST(FoldLower, EveryByte) {
    EXPECT_EQ(fold_lower('['), '[');
    EXPECT_EQ(fold_lower('Z'), 'z');
    // The 26 capitals and their small letters, written out; every other
    // byte, the neighbours of both ranges and the bytes of 128 and above
    // included, stays as it is.
    const std::string capitals = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::string smalls = "abcdefghijklmnopqrstuvwxyz";
    for (int v = -128; v < 128; ++v) {
        const char c = static_cast<char>(v);
        SCOPED_TRACE(v);
        const std::size_t at = capitals.find(c);
        EXPECT_EQ(fold_lower(c), at == std::string::npos ? c : smalls[at]);
    }
    for (const char c : {'@', '[', '`', '{', 'a', 'z', '\0', '\x7f', '\x80', '\xc1', '\xda', '\xff'}) {
        SCOPED_TRACE(static_cast<int>(c));
        EXPECT_EQ(fold_lower(c), c);
    }
}

// Appends through strcat_format (n == kWhole) or strncat_format into a
// destination of `capacity` bytes inside a larger, marked storage, and checks
// the result and that no byte at or beyond the capacity changed.
constexpr std::size_t kWhole = static_cast<std::size_t>(-1);

TEST(FormatAppend, CutsAtCapacityAndAtN) {
    struct Case {
        const char* name;
        const char* initial; // null: the capacity holds no terminator
        std::size_t capacity;
        std::size_t n;
        const char* text;
        const char* expected; // null: the destination is unchanged
    };
    const Case cases[] = {
        {"appends", "ab", 16, kWhole, "cd", "abcd"},
        {"empty destination", "", 16, kWhole, "xyz", "xyz"},
        {"exact fit", "ab", 5, kWhole, "cd", "abcd"},
        {"cut at capacity", "ab", 5, kWhole, "cdefgh", "abcd"},
        {"full destination", "abcd", 5, kWhole, "e", "abcd"},
        {"no terminator", nullptr, 4, kWhole, "e", nullptr},
        {"zero capacity", nullptr, 0, kWhole, "e", nullptr},
        {"n cuts", "ab", 16, 2, "cdef", "abcd"},
        {"n zero", "ab", 16, 0, "cd", "ab"},
        {"n beyond the text", "ab", 16, 10, "cd", "abcd"},
        {"capacity cuts before n", "ab", 4, 3, "cdef", "abc"},
        {"n cuts before capacity", "ab", 8, 1, "cdef", "abc"},
        {"n cut with no terminator", nullptr, 4, 2, "e", nullptr},
    };
    constexpr char kMark = '#';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char storage[64];
        std::memset(storage, kMark, sizeof storage);
        if (c.initial)
            std::memcpy(storage, c.initial, std::strlen(c.initial) + 1);
        else
            std::memset(storage, 'x', c.capacity);
        char before[sizeof storage];
        std::memcpy(before, storage, sizeof storage);

        char* r = c.n == kWhole ? strcat_format(storage, c.capacity, "%s", c.text)
                                : strncat_format(storage, c.capacity, c.n, "%s", c.text);
        EXPECT_EQ(r, storage);
        if (c.expected) {
            EXPECT_STREQ(storage, c.expected);
        } else {
            EXPECT_EQ(std::memcmp(storage, before, c.capacity), 0);
        }
        for (std::size_t i = c.capacity; i < sizeof storage; ++i)
            ASSERT_EQ(storage[i], before[i]) << "written past the capacity at " << i;
    }
}

TEST(FormatAppend, FormatsPrintfStyle) {
    char buf[64] = "pre ";
    EXPECT_STREQ(strcat_format(buf, sizeof buf, "%s=%d,%#x", "w", 12, 255), "pre w=12,0xff");
    EXPECT_STREQ(strncat_format(buf, sizeof buf, 3, "|%05d", 7), "pre w=12,0xff|00");
}

// The text is formatted in a buffer of its own first, so an argument may be
// the destination itself, and a text longer than that buffer is cut to it.
TEST(FormatAppend, OwnBufferOfKFormatBufferSize) {
    char buf[32] = "ab";
    EXPECT_STREQ(strcat_format(buf, sizeof buf, "%s-%s", buf, buf), "abab-ab");

    const std::string longer(2 * kFormatBufferSize, 'a');
    for (const std::size_t n : {kWhole, kFormatBufferSize + 10}) {
        SCOPED_TRACE(n);
        char big[4 * kFormatBufferSize] = "";
        if (n == kWhole)
            strcat_format(big, sizeof big, "%s", longer.c_str());
        else
            strncat_format(big, sizeof big, n, "%s", longer.c_str());
        EXPECT_EQ(std::strlen(big), kFormatBufferSize - 1);
    }
    EXPECT_EQ(strcat_format(nullptr, 8, "x"), nullptr);
    EXPECT_EQ(strncat_format(nullptr, 8, 1, "x"), nullptr);
}

} // namespace
