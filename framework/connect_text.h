#pragma once

// The connect text, payload of fifo_module_connect, read by the rules of the
// scanf format "input:name %s |size %d ,output:name %s |size %d ": letters,
// "|", "," and ":" match exactly; a blank matches any run of white space,
// also none; a name is a run of characters other than white space; a size is
// an optionally signed decimal read after any white space. Reading stops at
// the first character that does not match; what was read up to there counts
// and a size not read stays 0. A controller writes, for example:
//   "input:name in0 |size 8388608 ,output:name out0 |size 8388608 "

#include <cstdint>
#include <string>
#include <string_view>

namespace vellcore {

// Longest stream name: the names were kept in 256-byte buffers.
constexpr std::size_t connect_name_max = 255;
// Largest stream size a connect may ask for (1 GiB): far above any picture
// block, far below what would exhaust the machine's memory.
constexpr std::int32_t connect_size_max = 1 << 30;

struct connect_request {
    std::string input_name;
    std::int32_t input_size = 0;
    std::string output_name;
    std::int32_t output_size = 0;
};

// Throws smart::module_error ("module_base", ...) for a name longer than
// connect_name_max, a size that is negative, does not fit 32 bits or is above
// connect_size_max. A text that stops matching early is no error here.
connect_request parse_connect_text(std::string_view text);

} // namespace vellcore
