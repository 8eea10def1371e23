/*
 * Table-driven tests of vellcore::parse_connect_text, which reads an input name and size and an
 * optional output name and size from a connect text. Each case gives a text and either the four
 * fields expected back or the exact smart::module_error message expected. The single parameterized
 * test sorts the outcome by whether the parse returned or threw, then checks whichever half of the
 * case applies. The rows show that a malformed or cut-short text is not an error: parsing stops
 * and keeps what it has read so far. Only names over 255 bytes and sizes outside the accepted
 * range are refused.
 */
#include "connect_text.h"
#include "module_error.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// One row of the table. When error is null the parse must succeed and the four expected fields are
// compared; otherwise only the message is compared and the fields after it are ignored.
struct connect_case {
    const char* name;
    std::string text;
    const char* error; // null: parsed
    std::string in_name;
    std::int32_t in_size;
    std::string out_name;
    std::int32_t out_size;
};

// Test names carry the case; keep the raw bytes out of them.
void PrintTo(const connect_case& c, std::ostream* os) { *os << c.name; }

class ConnectText : public ::testing::TestWithParam<connect_case> {};

// A returned result and an expected error fail at the first ASSERT; a thrown module_error with no
// expected error fails in the catch. Any other exception type is not caught here and fails the
// test through gtest.
TEST_P(ConnectText, Table) {
    const auto& c = GetParam();
    try {
        const auto r = vellcore::parse_connect_text(c.text);
        ASSERT_EQ(c.error, nullptr) << "parsed, expected " << c.error;
        EXPECT_EQ(r.input_name, c.in_name);
        EXPECT_EQ(r.input_size, c.in_size);
        EXPECT_EQ(r.output_name, c.out_name);
        EXPECT_EQ(r.output_size, c.out_size);
    } catch (const smart::module_error& e) {
        ASSERT_NE(c.error, nullptr) << e.what();
        EXPECT_STREQ(e.what(), c.error);
    }
}

// 255 bytes is the longest name the table accepts; one byte more is refused for the input and for
// the output alike.
const std::string name255(255, 'n');
const std::string name256(256, 'n');

// Rows read the parser's stopping rule from their expected values. "a|size" comes back whole as
// the name because a name runs to white space, and the size then stays 0. A leading blank or a
// wrong keyword yields all-empty fields. "+77" gives 77, "-0" gives 0, and "12abc" keeps 12 and
// drops the output. 1073741824 is accepted while 2000000000 and a 20-digit value are refused as
// out of range.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectText,
    ::testing::Values(
        connect_case{"good", "input:name in0 |size 8388608 ,output:name out0 |size 4194304 ", nullptr, "in0", 8388608,
                     "out0", 4194304},
        connect_case{"no_trailing_blank", "input:name a |size 1 ,output:name b |size 2", nullptr, "a", 1, "b", 2},
        connect_case{"blanks_optional_around_literals", "input:name a|size 1", nullptr, "a|size", 0, "", 0},
        connect_case{"runs_of_white_space", "input:name \t a \n |size\t+77 ,output:name\tb |size 0 ", nullptr, "a",
                     77, "b", 0},
        connect_case{"input_only", "input:name a |size 100 ", nullptr, "a", 100, "", 0},
        connect_case{"missing_output_size", "input:name a |size 100 ,output:name b", nullptr, "a", 100, "b", 0},
        connect_case{"missing_size", "input:name a |size ,output:name b |size 5 ", nullptr, "a", 0, "", 0},
        connect_case{"missing_everything", "", nullptr, "", 0, "", 0},
        connect_case{"wrong_keyword", "in:name a |size 5 ", nullptr, "", 0, "", 0},
        connect_case{"leading_blank_stops", " input:name a |size 5 ", nullptr, "", 0, "", 0},
        connect_case{"digits_then_junk", "input:name a |size 12abc ,output:name b |size 5 ", nullptr, "a", 12, "",
                     0},
        connect_case{"longest_name", "input:name " + name255 + " |size 9 ", nullptr, name255, 9, "", 0},
        connect_case{"long_input_name", "input:name " + name256 + " |size 9 ", "module_base input fifostream name too long",
                     "", 0, "", 0},
        connect_case{"long_output_name", "input:name a |size 9 ,output:name " + name256 + " |size 9 ",
                     "module_base output fifostream name too long", "", 0, "", 0},
        connect_case{"negative_input_size", "input:name a |size -5 ", "module_base input fifostream size out of range",
                     "", 0, "", 0},
        connect_case{"negative_output_size", "input:name a |size 5 ,output:name b |size -1 ",
                     "module_base output fifostream size out of range", "", 0, "", 0},
        connect_case{"size_past_int32", "input:name a |size 99999999999999999999 ",
                     "module_base input fifostream size out of range", "", 0, "", 0},
        connect_case{"absurd_size", "input:name a |size 2000000000 ",
                     "module_base input fifostream size out of range", "", 0, "", 0},
        connect_case{"largest_size", "input:name a |size 1073741824 ", nullptr, "a", 1073741824, "", 0},
        connect_case{"minus_zero", "input:name a |size -0 ", nullptr, "a", 0, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
