/*
 * Tests the JSON node library through its public calls: text is parsed into a tree of json_node,
 * printed back compactly or formatted, and trees are edited or built with the creator, add,
 * replace, detach and delete calls. Parameterized round trips check the top node's type and its
 * compact print for numbers, strings and structure. Table tests check where a bad text fails, as
 * reported through json_parse_at's out-pointer and through json_error_position after json_parse.
 * Hook tests install allocators with json_init_hooks that count or track every block, so failed
 * allocations and deletes of many shapes can be checked for leaks and double releases; each one
 * restores the default hooks with json_init_hooks(nullptr).
 */
#include "json_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <set>
#include <string>

namespace {

// Lets a unique_ptr release a whole tree through json_delete; unique_ptr skips the deleter when it
// holds null, so a failed parse needs no special case.
struct tree_deleter {
    void operator()(json_node* n) const { json_delete(n); }
};
using tree = std::unique_ptr<json_node, tree_deleter>;

// Copies a printer's buffer and hands it back with json_free. A null result becomes "<null>", so a
// failed print fails the comparison with its expected text instead of reaching the std::string
// constructor.
std::string take(char* text) {
    if (!text)
        return "<null>";
    std::string s(text);
    json_free(text);
    return s;
}

// Both wrappers go through take, so tests compare std::string values and never hold the printer's
// buffer themselves.
std::string compact(const json_node* n) { return take(json_print_unformatted(n)); }
std::string formatted(const json_node* n) { return take(json_print(n)); }

// One ParsePrint case: the input text, its expected compact print and the expected type of the top
// node.
struct round_trip {
    const char* text;
    const char* printed; // compact print of the parsed tree
    int type;            // type of the top-level node
};

// gtest calls PrintTo to show a failing parameter. Bytes outside 0x20..0x7E are written as \xNN,
// so the control and high bytes used in the text cases stay readable; byte 0x01, for example,
// shows as \x01.
void PrintTo(const round_trip& c, std::ostream* os) {
    for (const char* p = c.text; *p; ++p) {
        const auto b = static_cast<unsigned char>(*p);
        if (b >= 0x20 && b < 0x7F) {
            *os << *p;
        } else {
            // Eight bytes hold the backslash, the x, two hex digits and the terminator.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            *os << hex;
        }
    }
}

class ParsePrint : public ::testing::TestWithParam<round_trip> {};

TEST_P(ParsePrint, TextToTreeAndBack) {
    const round_trip& c = GetParam();
    tree t(json_parse(c.text));
    // ASSERT returns on a null tree, so t is never dereferenced after a failed parse.
    ASSERT_NE(t, nullptr) << c.text;
    EXPECT_EQ(t->type, c.type);
    EXPECT_EQ(compact(t.get()), c.printed);
}

// Read as data, these cases show that "1." and "1.e5" both give the integer 1 and that a lone "-"
// gives 0. An exponent such as 1e5 makes a double even when the value is whole. Whole doubles
// print without a fraction, and others print with six decimals, so 1e-7 prints as 0.000000.
// Underflow to zero prints "0". Past the 64-bit range the printed digits are those of the nearest
// double, which is why -9223372036854775809 prints as -9223372036854775808.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ParsePrint,
    ::testing::Values(round_trip{"1.", "1", json_int},
                      round_trip{"1.e5", "1", json_int}, round_trip{"-.5", "-0.500000", json_double},
                      round_trip{"-", "0", json_int}, round_trip{"1.0", "1", json_double},
                      round_trip{"1e5", "100000", json_double}, round_trip{"1.5", "1.500000", json_double},
                      round_trip{"1E-2", "0.010000", json_double}, round_trip{"1e-7", "0.000000", json_double},
                      round_trip{"-0.0", "-0", json_double}, round_trip{"1e-400", "0", json_double},
                      round_trip{"0.3", "0.300000", json_double},
                      // JSON has no infinity; null is what reads back.
                      round_trip{"1e999", "null", json_double}, round_trip{"-1e999", "null", json_double},
                      // 64-bit integers are exact to their limits.
                      round_trip{"9007199254740993", "9007199254740993", json_int},
                      round_trip{"9223372036854775807", "9223372036854775807", json_int},
                      round_trip{"18446744073709551615", "18446744073709551615", json_int},
                      round_trip{"-9223372036854775808", "-9223372036854775808", json_int},
                      round_trip{"-9223372036854775807", "-9223372036854775807", json_int},
                      // Outside the 64-bit range a number is a double.
                      round_trip{"18446744073709551616", "18446744073709551616", json_double},
                      round_trip{"-9223372036854775809", "-9223372036854775808", json_double},
                      round_trip{"123456789012345678901234567890", "123456789012345677877719597056", json_double}));

INSTANTIATE_TEST_SUITE_P(
    Texts, ParsePrint,
    ::testing::Values(round_trip{"\"a\\u0041\"", "\"aA\"", json_string},
                      round_trip{"\"\\u00e9\\u20AC\"", "\"\xC3\xA9\xE2\x82\xAC\"", json_string},
                      round_trip{"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\"", json_string},
                      round_trip{"\"\\ud800\\udc00\"", "\"\xF0\x90\x80\x80\"", json_string},
                      round_trip{"\"\\udbff\\udfff\"", "\"\xF4\x8F\xBF\xBF\"", json_string},
                      round_trip{"\"\\u0000x\"", "\"x\"", json_string},
                      round_trip{"\"\\udc00x\"", "\"x\"", json_string},
                      round_trip{"\"\\ud800\\u0041x\"", "\"x\"", json_string},
                      round_trip{"\"\\ud800ab\"", "\"ab\"", json_string},
                      round_trip{"\"\\/\\'\\a\\\"\\\\\"", "\"/'a\\\"\\\\\"", json_string},
                      round_trip{"\"\\b\\f\\n\\r\\t\"", "\"\\b\\f\\n\\r\\t\"", json_string},
                      round_trip{"\"\x01\x1f\x7f\xff/\"", "\"\\u0001\\u001f\x7f\xff/\"", json_string},
                      round_trip{"\"abc", "\"abc\"", json_string}, round_trip{"\"ab\\", "\"ab\"", json_string},
                      // An escape cut by the end of the string reads nothing past it.
                      round_trip{"\"\\u12\"", "\"\"", json_string}, round_trip{"\"\\ud800\\u12\"", "\"\"", json_string}));

// Text after a complete top value is ignored, as "truex" and "[1] [2]" show, and bytes 0x01 and
// 0x1f are skipped like blanks before a value. Duplicate keys, and keys that differ only in case,
// are all kept in their original order.
INSTANTIATE_TEST_SUITE_P(
    Structure, ParsePrint,
    ::testing::Values(round_trip{"true", "true", json_true}, round_trip{"truex", "true", json_true},
                      round_trip{"false", "false", json_false}, round_trip{"null", "null", json_null},
                      round_trip{" \x01\x1f[ ]", "[]", json_array}, round_trip{"{ }", "{}", json_object},
                      round_trip{"[1] [2]", "[1]", json_array},
                      round_trip{"{\"a\":1,\"A\":2,\"a\":[true,null]}", "{\"a\":1,\"A\":2,\"a\":[true,null]}",
                                 json_object},
                      round_trip{"[ 1 , \"x\" , { \"k\" : -2 } ]", "[1,\"x\",{\"k\":-2}]", json_array}));

// error_at is the offset into text where the reported error position must point.
struct bad_text {
    std::string text;
    std::ptrdiff_t error_at;
};

TEST(JsonParse, BadTextsFailAtTheFirstByteThatDoesNotFit) {
    // Empty text fails at offset 0, and blanks fail at their end. A leading byte-order mark is not
    // skipped. "[007]" fails at the second 0, and json_max_depth + 1 opening brackets fail at the
    // first bracket past the limit, offset json_max_depth.
    const bad_text cases[] = {
        {"", 0},           {"   ", 3},          {"\xEF\xBB\xBF{}", 0}, {"[1,]", 3},        {"[1 2]", 3},
        {"{\"a\" 1}", 5},  {"{a:1}", 1},        {"{\"a\":1,}", 7},     {"[007]", 2},       {"[truex]", 5},
        {"nul", 0},        {"[1,,2]", 3},       {"{\"a\":}", 5},       {"[\"a\" \"b\"]", 5}, {"{\"a\":1 \"b\":2}", 7},
        {std::string(json_max_depth + 1, '['), json_max_depth},
    };
    for (const bad_text& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        const char* at = nullptr;
        // Both failure routes are checked on every case, so the out-pointer and the last-error
        // position must agree byte for byte.
        EXPECT_EQ(json_parse_at(c.text.c_str(), &at), nullptr);
        EXPECT_EQ(at, c.text.c_str() + c.error_at);
        EXPECT_EQ(json_parse(c.text.c_str()), nullptr);
        EXPECT_EQ(json_error_position(), c.text.c_str() + c.error_at);
    }
    // A null text fails and resets the last error position to null, so the previous case's
    // position does not carry over.
    EXPECT_EQ(json_parse(nullptr), nullptr);
    EXPECT_EQ(json_error_position(), nullptr);
}

TEST(JsonParse, NestingUpToTheLimitParsesPrintsAndDeletes) {
    // json_max_depth nested empty arrays is the deepest text accepted. It prints back identical
    // because an empty array prints as [].
    const std::string deepest = std::string(json_max_depth, '[') + std::string(json_max_depth, ']');
    tree t(json_parse(deepest.c_str()));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(compact(t.get()), deepest);

    // A tree built deeper than the printer goes is refused, and deleting it
    // does not recurse.
    json_node* root = json_create_array();
    json_node* inner = root;
    // Builds 200000 levels that alternate object and array; object parents get their child under
    // key "k". The add calls apply no depth limit, so only the printers and json_delete meet this
    // depth.
    for (int i = 0; i < 200000; ++i) {
        json_node* next = (i % 2) ? json_create_array() : json_create_object();
        if (inner->type == json_object)
            json_add_to_object(inner, "k", next);
        else
            json_add_to_array(inner, next);
        inner = next;
    }
    // Both printers return null, not a text, for a tree deeper than they go.
    EXPECT_EQ(json_print(root), nullptr);
    EXPECT_EQ(json_print_unformatted(root), nullptr);
    json_delete(root);
}

// On a successful parse, error_at is unused and the out-pointer must come back null. sign is
// checked only when the top node is a number.
struct number_case {
    std::string text;
    const char* printed;     // compact print of the parsed tree; null when the parse fails
    int type;                // type of the top-level node
    std::int32_t sign;       // sign of a top-level number
    std::ptrdiff_t error_at; // failing byte when the parse fails
};

// One leading 0 is skipped and the digits after it are read; a second 0
// ends the number, which leaves text behind.
TEST(JsonParse, LeadingZeroAndExponentEdgeCases) {
    // "-0" becomes int 0 with sign -1 but prints as "0". An exponent of 0 or a bare "e+" keeps an
    // int, while "01e2" becomes a double. At the top level "007" parses as 0 and leaves "07"
    // unread, but inside an array or object that leftover makes the parse fail at the second 0.
    const number_case cases[] = {
        {"0", "0", json_int, 1, 0},
        {"-0", "0", json_int, -1, 0},
        {"01", "1", json_int, 1, 0},
        {"-01", "-1", json_int, -1, 0},
        {"1e0", "1", json_int, 1, 0},
        {"1e+", "1", json_int, 1, 0},
        {"01e0", "1", json_int, 1, 0},
        {"007", "0", json_int, 1, 0},
        {"00.5", "0", json_int, 1, 0},
        {"01.5", "1.500000", json_double, 1, 0},
        {"01e2", "100", json_double, 1, 0},
        {"0.5", "0.500000", json_double, 1, 0},
        {"018446744073709551615", "18446744073709551615", json_int, 1, 0},
        {"-09223372036854775808", "-9223372036854775808", json_int, -1, 0},
        // Past the double range behind a leading 0 as without it.
        {"01" + std::string(400, '0'), "null", json_double, 1, 0},
        {"[01]", "[1]", json_array, 0, 0},
        {"[0,-0,01,1e0,1e+]", "[0,0,1,1,1]", json_array, 0, 0},
        {"[007]", nullptr, 0, 0, 2},
        {"[00.5]", nullptr, 0, 0, 2},
        {"{\"a\":007}", nullptr, 0, 0, 6},
    };
    for (const number_case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        const char* at = nullptr;
        // json_parse_at is expected to clear at on success, so at is checked on both paths.
        tree t(json_parse_at(c.text.c_str(), &at));
        // A null printed marks a case that must fail.
        if (!c.printed) {
            EXPECT_EQ(t, nullptr);
            EXPECT_EQ(at, c.text.c_str() + c.error_at);
            continue;
        }
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(at, nullptr);
        EXPECT_EQ(t->type, c.type);
        if (c.type == json_int || c.type == json_double) {
            EXPECT_EQ(t->sign, c.sign);
        }
        EXPECT_EQ(compact(t.get()), c.printed);
    }
}

TEST(JsonParse, IntegersKeepTheirSignFlag) {
    // value_int holds the two's-complement bits of the value. -1 is all ones, and only sign tells
    // it apart from 18446744073709551615; -0 keeps value 0 with sign -1.
    tree t(json_parse("[-1, 1, -0, 18446744073709551615]"));
    ASSERT_NE(t, nullptr);
    const json_node* e = t->child;
    EXPECT_EQ(e->value_int, ~std::uint64_t{0});
    EXPECT_EQ(e->sign, -1);
    e = e->next;
    EXPECT_EQ(e->value_int, 1u);
    EXPECT_EQ(e->sign, 1);
    e = e->next;
    EXPECT_EQ(e->value_int, 0u);
    EXPECT_EQ(e->sign, -1);
    e = e->next;
    EXPECT_EQ(e->value_int, ~std::uint64_t{0});
    EXPECT_EQ(e->sign, 1);
}

// json_create_int takes raw bits and a sign. All ones with sign -1 prints as -1, and with sign 1
// or 0 as the unsigned maximum; 1<<63 with sign -1 prints the int64 minimum. For doubles the
// value's own sign decides the print: 1e-17 with sign -1 prints "0", and -1e-17 prints
// "-0.000000". NaN and infinity both print null.
TEST(JsonPrint, IntegersAndDoublesAtTheirLimits) {
    struct {
        json_node* node;
        std::string expected;
    } cases[] = {
        {json_create_int(~std::uint64_t{0}, -1), "-1"},
        {json_create_int(~std::uint64_t{0}, 1), "18446744073709551615"},
        {json_create_int(~std::uint64_t{0}, 0), "18446744073709551615"},
        {json_create_int(std::uint64_t{1} << 63, -1), "-9223372036854775808"},
        {json_create_double(1e-17, -1), "0"},
        {json_create_double(-1e-17, -1), "-0.000000"},
        {json_create_double(std::numeric_limits<double>::quiet_NaN(), -1), "null"},
        {json_create_double(std::numeric_limits<double>::infinity(), -1), "null"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(compact(c.node), c.expected);
        json_delete(c.node);
    }
    // Whole doubles of any size print in full, as "%.0f" would.
    for (double v : {1e62, -1e62, 1e63, 1e300, -std::numeric_limits<double>::max(), std::numeric_limits<double>::max()}) {
        // 400 bytes cover the 309 integer digits of the largest double, plus the sign and the
        // terminator.
        char expected[400];
        std::snprintf(expected, sizeof expected, "%.0f", v);
        tree n(json_create_double(v, -1));
        EXPECT_EQ(compact(n.get()), expected);
    }
}

// An object puts each member on its own line, indented by tabs with a tab after the colon. An
// array stays on one line with ", " between items, and an empty object still breaks its line. Each
// pretty text is parsed again and printed compactly to show that formatting adds only whitespace.
TEST(JsonPrint, FormattedLayout) {
    const struct {
        const char* text;
        const char* pretty;
    } cases[] = {
        {"{}", "{\n}"},
        {"[]", "[]"},
        {"[1,2]", "[1, 2]"},
        {"{\"a\":1,\"b\":\"x\"}", "{\n\t\"a\":\t1,\n\t\"b\":\t\"x\"\n}"},
        {"{\"a\":[{\"x\":1},{}]}", "{\n\t\"a\":\t[{\n\t\t\t\"x\":\t1\n\t\t}, {\n\t\t}]\n}"},
        {"{\"a\":{\"b\":{}}}", "{\n\t\"a\":\t{\n\t\t\"b\":\t{\n\t\t}\n\t}\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        tree t(json_parse(c.text));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(formatted(t.get()), c.pretty);
        tree again(json_parse(c.pretty));
        EXPECT_EQ(compact(again.get()), c.text);
    }
}

TEST(JsonPrint, NodesWithoutTextOrKeyAndUnknownTypes) {
    tree s(json_create_string("x"));
    std::free(s->value_string);
    s->value_string = nullptr;
    // A string node whose value_string is null prints as empty text.
    EXPECT_EQ(compact(s.get()), "");

    tree o(json_create_object());
    // An item added with the array call has no key, so the object prints it as ":5".
    json_add_to_array(o.get(), json_create_int(5, 1)); // a member without key
    EXPECT_EQ(compact(o.get()), "{:5}");

    json_node* bad = json_create_null();
    // Type 8 is not one of the node types, so both printers return null for the node alone and for
    // any tree that holds it. bad is then handed to o so the tree deleter releases it.
    bad->type = 8;
    EXPECT_EQ(json_print(bad), nullptr);
    json_add_to_object(o.get(), "b", bad);
    EXPECT_EQ(json_print_unformatted(o.get()), nullptr);
    EXPECT_EQ(json_print(nullptr), nullptr);
}

TEST(JsonNodes, IndexAndKeyRules) {
    tree a(json_parse("[10,20,30]"));
    EXPECT_EQ(json_array_size(a.get()), 3);
    // A negative index yields the first item, and an index equal to the size yields null.
    EXPECT_EQ(json_array_item(a.get(), -5)->value_int, 10u);
    EXPECT_EQ(json_array_item(a.get(), 0)->value_int, 10u);
    EXPECT_EQ(json_array_item(a.get(), 2)->value_int, 30u);
    EXPECT_EQ(json_array_item(a.get(), 3), nullptr);
    json_node* item = json_create_int(7, 1);
    // A failed replace does not take the item, so the test deletes it.
    EXPECT_FALSE(json_replace_in_array(a.get(), 3, item));
    json_delete(item);
    EXPECT_TRUE(json_replace_in_array(a.get(), 1, json_create_int(21, 1)));
    json_add_to_array_head(a.get(), json_create_string("h"));
    EXPECT_EQ(compact(a.get()), "[\"h\",10,21,30]");
    // The detached node leaves the list and belongs to d.
    tree d(json_detach_from_array(a.get(), 0));
    EXPECT_EQ(compact(d.get()), "\"h\"");
    json_delete_from_array(a.get(), 2);
    EXPECT_EQ(compact(a.get()), "[10,21]");
    // After the removals the prev links stay consistent: the head has no prev, and the second item
    // points back to the head.
    EXPECT_EQ(a->child->prev, nullptr);
    EXPECT_EQ(a->child->next->prev, a->child);

    tree o(json_parse("{\"ID\":1,\"id\":2}"));
    // Key lookup ignores ASCII case, and the first match wins, so "id" finds the "ID" member
    // holding 1. A key containing a non-ASCII byte matches nothing here.
    EXPECT_EQ(json_object_item(o.get(), "id")->value_int, 1u);
    EXPECT_EQ(json_object_item(o.get(), "iD\xC3"), nullptr);
    // The replacement takes the key it was given, so the member now prints as "Id".
    EXPECT_TRUE(json_replace_in_object(o.get(), "Id", json_create_int(3, 1)));
    EXPECT_EQ(compact(o.get()), "{\"Id\":3,\"id\":2}");
    tree gone(json_detach_from_object(o.get(), "ID"));
    EXPECT_EQ(compact(o.get()), "{\"id\":2}");
    // Adding an existing key appends a second member rather than replacing the first.
    json_add_to_object(o.get(), "id", json_create_true());
    EXPECT_EQ(compact(o.get()), "{\"id\":2,\"id\":true}");
    // Delete by key removes only the first match, here the "id":2 member.
    json_delete_from_object(o.get(), "ID");
    EXPECT_EQ(compact(o.get()), "{\"id\":true}");
    item = json_create_null();
    EXPECT_FALSE(json_replace_in_object(o.get(), "none", item));
    json_delete(item);
}

TEST(JsonNodes, CreatorsAndReferences) {
    const std::uint32_t ints[] = {1, 2};
    const float floats[] = {0.5f};
    const double doubles[] = {2.5, -1};
    const char* texts[] = {"a", "b\n"};
    const struct {
        json_node* node;
        const char* expected;
    } cases[] = {
        {json_create_int_array(ints, 1, 2), "[1,2]"},
        {json_create_float_array(floats, 1), "[0.500000]"},
        {json_create_double_array(doubles, 2), "[2.500000,-1]"},
        {json_create_string_array(texts, 2), "[\"a\",\"b\\n\"]"},
        {json_create_double_array(doubles, 0), "[]"},
        {json_create_bool(5), "true"},
        {json_create_bool(0), "false"},
        {json_create_null(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(compact(c.node), c.expected);
        json_delete(c.node);
    }
    tree int_array(json_create_int_array(ints, 1, 2));
    EXPECT_EQ(int_array->child->type, json_double);

    tree shared(json_parse("{\"x\":[1,\"s\"]}"));
    tree holder(json_create_object());
    // A reference shows shared's content under "r" without owning it.
    json_add_reference_to_object(holder.get(), "r", shared.get());
    json_node* arr = json_create_array();
    // shared->child is the "x" member, and inside an array it prints without its key, as [1,"s"].
    json_add_reference_to_array(arr, shared->child);
    json_add_to_object(holder.get(), "a", arr);
    EXPECT_EQ(compact(holder.get()), "{\"r\":{\"x\":[1,\"s\"]},\"a\":[[1,\"s\"]]}");
    // The test shows that deleting holder releases neither reference target, so shared still
    // prints in full.
    holder.reset(); // references release nothing of what they share
    EXPECT_EQ(compact(shared.get()), "{\"x\":[1,\"s\"]}");
}

// Counting hooks: every block handed out comes back, also when an
// allocation in the middle of a parse or a print fails.
long g_live = 0;
// -1 means no limit. A positive value allows that many more allocations, and 0 fails every
// request; g_live counts the blocks still outstanding.
long g_budget = -1;
void* counting_malloc(std::size_t n) {
    if (g_budget == 0)
        return nullptr;
    if (g_budget > 0)
        --g_budget;
    ++g_live;
    return std::malloc(n);
}
void counting_free(void* p) {
    --g_live;
    std::free(p);
}

// Raises the allocation allowance from 0 until both a parse and a print succeed. After each step
// g_live must be zero, and a parse that ran out of memory must leave no error position, since the
// text itself is valid. completed shows the loop reached a full success within 200 steps.
TEST(JsonHooks, FailedAllocationsLeakNothingAndLeaveNoErrorPosition) {
    const json_hooks hooks{&counting_malloc, &counting_free};
    json_init_hooks(&hooks);
    const std::string text = "{\"a\":[1,2.5,\"x\\n\",{\"b\":null}],\"c\":\"" + std::string(600, 'y') + "\"}";
    bool completed = false;
    for (long budget = 0; budget < 200 && !completed; ++budget) {
        SCOPED_TRACE(budget);
        g_budget = budget;
        json_node* t = json_parse(text.c_str());
        if (!t) {
            EXPECT_EQ(json_error_position(), nullptr);
        } else {
            char* printed = json_print_unformatted(t);
            if (printed) {
                completed = true;
                json_free(printed);
            }
            json_delete(t);
        }
        EXPECT_EQ(g_live, 0);
    }
    g_budget = -1;
    // The default allocators are restored before the final EXPECT, so later tests run with them
    // even if completed is false.
    json_init_hooks(nullptr);
    EXPECT_TRUE(completed);
}

// json_delete follows next and releases later siblings too. Cutting the list in front of the
// second element makes json_delete(second) take the second and third elements, and json_delete(a)
// then releases only a and its first element; a zero g_live shows nothing leaked.
TEST(JsonNodes, DeleteReleasesLaterSiblings) {
    const json_hooks hooks{&counting_malloc, &counting_free};
    json_init_hooks(&hooks);
    json_node* a = json_parse("[1,[2,3],{\"k\":\"v\"}]");
    ASSERT_NE(a, nullptr);
    json_node* second = a->child->next;
    second->prev->next = nullptr; // cut the array's list ahead of the second element
    second->prev = nullptr;
    json_delete(second); // takes the third element with it
    json_delete(a);
    json_init_hooks(nullptr);
    EXPECT_EQ(g_live, 0);
}

// Hooks that know every block they handed out, so a block released twice or
// never handed out fails the test, not only one left behind.
std::set<void*>* g_blocks = nullptr;
// Set when tracking_free receives a pointer the set does not hold, that is, one released twice or
// never handed out by tracking_malloc.
bool g_foreign_release = false;
void* tracking_malloc(std::size_t n) {
    void* p = std::malloc(n);
    if (p)
        g_blocks->insert(p);
    return p;
}
void tracking_free(void* p) {
    if (g_blocks->erase(p) == 0)
        g_foreign_release = true;
    std::free(p);
}

// Shapes that take every path of the iterative delete: containers followed
// by siblings at several depths, empty containers, keys and texts.
TEST(JsonNodes, DeleteReleasesEveryBlockOnceInEveryShape) {
    // Nests json_max_depth - 2 arrays, each opening with a "s" string. After every closing bracket
    // comes an object sibling {"k":[2]}, so containers are followed by siblings at each depth. The
    // sibling after the outermost bracket is erased so the text stays a single value.
    std::string deep;
    for (int i = 0; i < json_max_depth - 2; ++i)
        deep += "[\"s\",";
    deep += "1";
    for (int i = 0; i < json_max_depth - 2; ++i)
        deep += "],{\"k\":[2]}";
    deep.erase(deep.size() - std::strlen(",{\"k\":[2]}"));
    const std::string shapes[] = {
        "1",
        "[]",
        "[[[1],2],[3,[4,[5]]],6]",
        "{\"a\":{\"b\":{\"c\":[]}},\"d\":[{},{\"e\":\"f\"}],\"g\":\"h\"}",
        "[[],[[]],{},[{}],\"t\"]",
        deep,
    };
    std::set<void*> blocks;
    g_blocks = &blocks;
    g_foreign_release = false;
    const json_hooks hooks{&tracking_malloc, &tracking_free};
    json_init_hooks(&hooks);
    // Restores the default hooks and clears g_blocks even when an ASSERT returns early, because
    // tracking_malloc dereferences g_blocks.
    struct restore_hooks {
        ~restore_hooks() {
            json_init_hooks(nullptr);
            g_blocks = nullptr;
        }
    } restore;
    for (const std::string& text : shapes) {
        SCOPED_TRACE(text.substr(0, 40));
        // A reference inside the tree shares a list that the tree does not own.
        json_node* shared = json_parse("[{\"x\":[1,2]},3]");
        ASSERT_NE(shared, nullptr);
        // Counts the blocks after shared is parsed; once t is deleted, exactly these must remain.
        const std::size_t shared_blocks = blocks.size();
        json_node* t = json_parse(text.c_str());
        ASSERT_NE(t, nullptr);
        if (t->type == json_array)
            json_add_reference_to_array(t, shared->child);
        json_delete(t);
        EXPECT_EQ(blocks.size(), shared_blocks);
        EXPECT_EQ(compact(shared), "[{\"x\":[1,2]},3]");
        json_delete(shared);
        EXPECT_TRUE(blocks.empty());
        EXPECT_FALSE(g_foreign_release);
        blocks.clear();
    }
}

} // namespace
