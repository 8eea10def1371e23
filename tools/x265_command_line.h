#pragma once

// How the x265 command line (Debian's x265 3.5) reads its arguments: which
// long option names it knows and whether each takes a value, what its short
// options stand for, and which options it reads itself instead of handing
// them to the library. The names and their kinds were taken from the tool
// itself (its answers to each name alone and with "=value").

#include <string_view>
#include <vector>

namespace vctl {

enum class cli_value { none, required };

// The command line's kind of the long option name (without dashes), or
// false when the command line has no option of that name.
bool find_long_option(std::string_view name, cli_value& kind);

// The long options whose names begin with prefix, in name order; the
// command line takes a unique beginning for the whole name.
std::vector<std::string_view> long_options_beginning(std::string_view prefix);

// The long option a short one stands for ("p" for "preset"), or an empty
// view when the command line has no such short option.
std::string_view long_name_of_short(char letter);

// An option that the command line reads itself, for its own input, output,
// progress or help, and that no option text can carry to the encoder. hint
// names what to do instead, or is empty.
struct command_line_only {
    std::string_view name;
    std::string_view hint;
};
const command_line_only* find_command_line_only(std::string_view name);

} // namespace vctl
