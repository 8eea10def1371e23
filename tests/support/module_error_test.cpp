/*
 * Checks the text that smart::module_error builds from its entries: each entry printed in turn and
 * joined by one blank, integers in decimal, wide text shown only as "[WString]", and null or empty
 * text as nothing. An error keeps at most 16 entries and drops any appended after that. append
 * returns a new error and leaves the one it was called on unchanged. Copies and assignments hold
 * their own strings, and what() is noexcept and gives the same text on every call.
 */
#include "module_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using smart::error_arg;
using smart::module_error;

namespace {

// append leaves e unchanged and returns the longer error, so each result must be assigned back; an
// empty entries vector gives an error with count 0 and text "".
module_error build(const std::vector<error_arg>& entries) {
    module_error e;
    for (const auto& a : entries)
        e = e.append(a);
    return e;
}

// One table row: a name for SCOPED_TRACE, the entries to append in order, and the exact text
// what() must give.
struct TextCase {
    const char* name;
    std::vector<error_arg> entries;
    std::string text;
};

TEST(ModuleErrorText, EntriesJoinedBySingleBlanks) {
    const std::vector<TextCase> cases = {
        {"no entries", {}, ""},
        {"one text", {"vellcore"}, "vellcore"},
        {"negative int", {"t", std::int32_t{-1}}, "t -1"},
        {"same bits unsigned", {"t", std::uint32_t{0xFFFFFFFFu}}, "t 4294967295"},
        {"int64 extremes",
         {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
         "-9223372036854775808 9223372036854775807"},
        {"uint64 max", {std::numeric_limits<std::uint64_t>::max()}, "18446744073709551615"},
        {"zero has one digit", {std::int32_t{0}, std::uint32_t{0}, std::int64_t{0}, std::uint64_t{0}},
         "0 0 0 0"},
        {"wide text", {"t", L"anything"}, "t [WString]"},
        {"empty wide text", {"t", L""}, "t [WString]"},
        {"none leaves two blanks", {"a", error_arg(), "b"}, "a  b"},
        {"empty narrow text", {"a", "", "b"}, "a  b"},
        {"text unchanged", {"x", " two  blanks %s\t"}, "x  two  blanks %s\t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const module_error e = build(c.entries);
        // Empty and none entries still count, e.g. {"a", error_arg(), "b"} has count 3.
        EXPECT_EQ(e.count(), c.entries.size());
        EXPECT_STREQ(e.what(), c.text.c_str());
        // The text is built on the first call; the second call must return the same text.
        EXPECT_STREQ(e.what(), c.text.c_str()) << "second call";
    }
}

TEST(ModuleErrorText, TheProgramsOwnForms) {
    EXPECT_STREQ(module_error("module_base", "msg is empty").what(), "module_base msg is empty");
    EXPECT_STREQ(module_error("module_base", 0).what(), "module_base 0");
    // The stream open: tag, 1 for a shared stream, then the size.
    const module_error open = module_error("580.00", 1).append(std::int32_t{1048576 - 3 * 65536});
    EXPECT_STREQ(open.what(), "580.00 1 851968");
    EXPECT_STREQ(module_error("580.00", 0).append(std::int32_t{-4096}).what(), "580.00 0 -4096");
    const module_error x265 = module_error("module_h265_encode", "x265 encoder open failed")
                                  .append("--preset fast --crf 20");
    EXPECT_STREQ(x265.what(), "module_h265_encode x265 encoder open failed --preset fast --crf 20");
}

TEST(ModuleErrorText, NullTextsAreEmpty) {
    // A null tag and a null text each print as empty, so only the joining blank is left.
    EXPECT_STREQ(module_error(nullptr, static_cast<const char*>(nullptr)).what(), " ");
    EXPECT_STREQ(module_error("t", static_cast<const char*>(nullptr)).what(), "t ");
}

TEST(ModuleErrorLimit, SixteenEntriesAtMost) {
    module_error e;
    for (std::int32_t i = 0; i < 20; ++i) {
        const module_error next = e.append(i);
        // The count grows by one per append up to 16, then stays there: at i = 19, min(20, 16) =
        // 16.
        EXPECT_EQ(next.count(), std::min<std::uint32_t>(static_cast<std::uint32_t>(i) + 1, 16));
        e = next;
    }
    EXPECT_EQ(e.count(), 16u);
    EXPECT_STREQ(e.what(), "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15");
    // Appending to a full error drops the new entry without failing: count and text stay as
    // before.
    const module_error full = e.append("dropped");
    EXPECT_EQ(full.count(), 16u);
    EXPECT_STREQ(full.what(), "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15");
}

TEST(ModuleErrorCopy, CopiesKeepTextAndOwnTheirEntries) {
    module_error built("vellcore", "bad request");
    EXPECT_STREQ(built.what(), "vellcore bad request");
    const module_error copy(built);
    EXPECT_STREQ(copy.what(), "vellcore bad request");
    // This compares pointers, not text, so it shows the copy built its text in its own buffer.
    EXPECT_NE(copy.what(), built.what()) << "the copy holds its own text";

    module_error assigned;
    assigned = copy;
    EXPECT_STREQ(assigned.what(), "vellcore bad request");
    // arg(1) is "bad request"; different pointers show that assignment copies string entries
    // rather than sharing them.
    EXPECT_NE(assigned.arg(1).text(), copy.arg(1).text());
}

TEST(ModuleErrorCopy, AppendAfterTextWasBuiltShowsTheNewEntry) {
    const module_error e("module_base", "wait");
    EXPECT_STREQ(e.what(), "module_base wait");
    const module_error more = e.append(std::int32_t{7});
    EXPECT_STREQ(more.what(), "module_base wait 7");
    EXPECT_STREQ(e.what(), "module_base wait");
}

TEST(ModuleErrorThrow, CaughtAsStandardExceptionGivesText) {
    static_assert(noexcept(std::declval<const module_error&>().what()));
    try {
        throw module_error("module_base", "msg is empty").append(std::int32_t{3});
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "module_base msg is empty 3");
        return;
    }
    FAIL() << "not caught";
}

TEST(ErrorArg, CopyAssignAndMove) {
    error_arg a("first");
    error_arg b(a);
    ASSERT_EQ(b.kind(), smart::arg_string);
    EXPECT_STREQ(b.text(), "first");
    // Different pointers: the copied argument owns its own copy of the string.
    EXPECT_NE(b.text(), a.text());

    const error_arg* self = &a;
    // Self-assignment through a pointer must leave the text intact.
    a = *self;
    EXPECT_STREQ(a.text(), "first");

    b = error_arg(std::int32_t{5});
    EXPECT_EQ(b.kind(), smart::arg_int);
    // An integer entry holds no string, so text() is null.
    EXPECT_EQ(b.text(), nullptr);

    error_arg w(L"wide");
    error_arg moved(std::move(w));
    EXPECT_EQ(moved.kind(), smart::arg_wstring);
    // A moved-from argument is left with kind arg_none.
    EXPECT_EQ(w.kind(), smart::arg_none); // NOLINT(bugprone-use-after-move)

    std::string out;
    moved.print_to(out);
    EXPECT_EQ(out, "[WString]");
}

TEST(ModuleErrorAssert, HasNoEffect) {
    // Passes for any line number and tag, including -1 and null.
    smart::module_error_assert(__LINE__, "module_video_codec");
    smart::module_error_assert(-1, nullptr);
}

} // namespace
