#pragma once

// A job's encoder option text, from what the user gave to what the worker
// gets, in steps:
//  1. read it as x265's command line reads its arguments: "--name value",
//     "--name=value", flags, names shortened as getopt_long takes them
//     ("--min-cu" for "--min-cu-size"), and the short options ("-F 2",
//     "-F2", "-wF2");
//  2. take out what only the command line reads: --frames (-f) is kept for
//     the job, --dither changes nothing here and goes, the others are
//     refused;
//  3. check it with the library: the encode module's own set-up of an open,
//     on a scratch parameter set, so that what the worker's open would have
//     refused without a word is refused here, before anything starts;
//  4. add what the command line tells the library of its input: the number
//     of pictures (--total-frames) and the Y4M aspect (--sar); name the
//     files that the encoder would use by their default names; make every
//     relative file name absolute against the controller's directory, since
//     the worker opens the files and may run elsewhere (--attach);
//  5. open an encoder of that set, for what only the open refuses (a CRF
//     past 51, a CTU of 8), and find where the worker's own rules set a value
//     over an option (the colour description of the picture size, ...);
//  6. the number of access units that the pictures fed must give back.
// Each refusal names the option as the user wrote it and says why.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vctl {

// One option as the worker's text carries it, and as the user wrote it.
struct text_option {
    std::string name; // without the dashes
    std::optional<std::string> value;
    std::string written; // "-F4", "--preset=slow", "--crf abc"
    bool operator==(const text_option&) const = default;
};

// A refused option as the user wrote it (empty when the job as a whole is
// refused), and why.
struct option_problem {
    std::string option;
    std::string reason;
    bool operator==(const option_problem&) const = default;
};
using option_problems = std::vector<option_problem>;

// What the input tells the library, as x265's command line would tell it.
struct input_facts {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t fps_num = 25;
    std::uint32_t fps_den = 1;
    // Pictures in a file, estimated from its size; none for a pipe.
    std::optional<std::uint64_t> picture_count;
    // The Y4M aspect field; 0 and 0 for none.
    std::uint32_t sar_width = 0;
    std::uint32_t sar_height = 0;
    bool annex_b = true;
};

// How many access units the pictures fed give back.
struct unit_rule {
    // The library keeps only the pictures chunk_first to chunk_last
    // (counted from 1) and drops the others.
    bool chunk = false;
    std::uint64_t chunk_first = 0;
    std::uint64_t chunk_last = 0;
    // Near-identical pictures may go as one: at least one unit, at most one
    // per picture.
    bool frame_dup = false;
};
struct unit_range {
    std::uint64_t least = 0;
    std::uint64_t most = 0;
    bool holds(std::uint64_t units) const { return units >= least && units <= most; }
};
unit_range expected_units(const unit_rule& rule, std::uint64_t fed);
// What the rule expects of fed pictures, for a message ("the chunk of
// pictures 5 to 14 gives 10"); empty for one unit per picture.
std::string describe_expected(const unit_rule& rule, std::uint64_t fed);

// Step 1.
option_problems read_as_command_line(std::string_view text, std::vector<text_option>& options);

// Step 2: the last --frames of the text goes to frames (0: all), and every
// option that only the command line reads is taken out of options: refused,
// or dropped without a word when it changes nothing here (--dither). The
// count is read as the command line reads it, as a C integer ("12", "0x0c",
// "014"), and a negative one, or one past the range, is every picture.
option_problems take_command_line_only(std::vector<text_option>& options, std::uint64_t& frames);

// The worker's text of these options: "--name value" items a blank apart.
std::string worker_text(const std::vector<text_option>& options);

// Step 3: what the library made of the options, when it took them all.
struct library_view {
    bool sets_total_frames = false;
    bool sets_sar = false;
    bool sixteen_bit_input = false;
    unit_rule units;
    // The options whose files the encoder will use under its default names
    // ("stats" for --pass without --stats).
    std::vector<std::string_view> default_files;
};
// quiet keeps the library's own messages off standard error.
option_problems check_with_library(const std::vector<text_option>& options, const input_facts& input,
                                   library_view& view, bool quiet = false);

// Step 4, where the library has not been told already. frames is the most
// pictures the job will feed (0: all).
void add_input_facts(std::vector<text_option>& options, const library_view& view, const input_facts& input,
                     std::uint64_t frames);

// Step 4: an option for each file the encoder would use by its default
// name, with that name ("--stats x265_2pass.log" for "--pass 1").
void name_default_files(std::vector<text_option>& options, const library_view& view);

// Step 4: every relative name of a file that the options name, made
// absolute against directory (an absolute path; empty: the controller's
// current directory, read only when a name needs it). Absolute names and
// keywords ("--scaling-list default") stay. Refused: a name the worker's
// text cannot carry once absolute (a blank or "--" in the directory), and
// the "no-" form of such an option, which the library takes for a file
// named "true" or "false".
option_problems make_file_names_absolute(std::vector<text_option>& options, const std::string& directory = {});

// Step 5: the library's encoder open of the set-up, closed at once. A
// refusal carries the library's reason and names the last of the first
// options that are refused; none when the job is refused without options.
option_problems check_encoder_open(const std::vector<text_option>& options, const input_facts& input);

// Step 5: one warning per option that asked for a value which the worker's
// rules set otherwise, saying what the stream carries instead.
option_problems worker_overrides(const std::vector<text_option>& options, const input_facts& input);

// All the steps. max_pictures is the job's own limit (0: none); directory
// is where relative file names start from (empty: the controller's current
// directory); plan gets the text for the worker and what the job must do
// for it.
struct option_plan {
    std::string text;
    std::uint64_t max_pictures = 0;
    bool sixteen_bit_input = false;
    unit_rule units;
    // Where the worker overrides an option; the job goes on.
    option_problems warnings;
};
option_problems plan_option_text(std::string_view text, const input_facts& input, std::uint64_t max_pictures,
                                 option_plan& plan, const std::string& directory = {});

} // namespace vctl
