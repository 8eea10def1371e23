#pragma once

// How the x265 command line (Debian's x265 3.5) reads its arguments: which
// long option names it knows, whether each takes a value and which one a
// shortened name stands for, what its short options stand for, and which
// options it reads itself instead of handing them to the library. The long
// option table is the tool's own, in its order (read from what the tool
// hands getopt_long).

#include <array>
#include <string_view>
#include <vector>

namespace vctl {

enum class cli_value { none, required };

// The command line's kind of the long option name (without dashes), or
// false when the command line has no option of that name.
bool find_long_option(std::string_view name, cli_value& kind);

// What the command line makes of a long option name as written (without
// dashes), by getopt_long's rule: the name itself, else the one option it is
// the beginning of ("min-cu" for "min-cu-size"). name is empty when the
// command line has no such option; then candidates holds, in the table's
// order, every name it begins when it begins several that differ (it is
// ambiguous), and is empty when it begins none.
struct long_option_match {
    std::string_view name;
    cli_value kind = cli_value::none;
    std::vector<std::string_view> candidates;
};
long_option_match match_long_option(std::string_view written);

// The long option a short one stands for ("p" for "preset"), or an empty
// view when the command line has no such short option.
std::string_view long_name_of_short(char letter);

// An option that the command line reads itself, for its own input, output,
// progress or help, and that no option text can carry to the encoder. hint
// names what to do instead, or is empty. One that would change nothing here
// is taken and dropped instead of refused.
struct command_line_only {
    std::string_view name;
    std::string_view hint;
    bool changes_nothing = false;
};
const command_line_only* find_command_line_only(std::string_view name);

// An option that the library takes (x265_param_parse) whose value names a
// file that the encoder writes or reads, opened by the process that runs
// the encoder. The command line's own options that name files (its input,
// output, --recon, --qpfile, --zonefile, ...) are all refused, so none is
// here. keywords are values that name no file; default_name is the file the
// encoder uses when the option is not given but its file is needed.
struct file_option {
    std::string_view name;
    std::array<std::string_view, 2> keywords{};
    std::string_view default_name;
    bool is_keyword(std::string_view value) const {
        return !value.empty() && (value == keywords[0] || value == keywords[1]);
    }
};
// By the name as the library reads it, which takes an underscore for a dash
// ("analysis_save").
const file_option* find_file_option(std::string_view name);

} // namespace vctl
