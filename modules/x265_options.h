#pragma once
// The option text of an open request and the encoder parameters made from it.
//
// The text is a sequence of items "--name value". An item begins at each
// "--"; the name is the next run of non-blank characters, the value the run
// after it. The next item begins at the next "--" from the item's third
// character on, so a "--" inside a name or value also begins one. An item
// whose value run is missing or is the next item's "--" has no value: it
// reaches the library's parser with a null value, which is how the parser
// takes a flag ("--aud", "--no-open-gop").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <x265.h>

#include "encode_open.h"

namespace vellcore {

struct option_item {
    std::string name;
    std::optional<std::string> value;
    bool operator==(const option_item&) const = default;
};

std::vector<option_item> scan_option_items(std::string_view text);

// The 16-bit input marker. When the text holds it, exactly the marker is cut
// out, the blanks around it and the options after it stay, and true is
// returned: "--preset fast --vorlanefifopix10 " leaves "--preset fast" and
// two blanks.
constexpr std::string_view marker_16bit = "--vorlanefifopix10";
constexpr std::string_view marker_uhd_bd = "--uhd-bd";
bool cut_16bit_marker(std::string& text);

struct preset_and_tune {
    std::optional<std::string> preset;
    std::optional<std::string> tune;
};
// The last "preset" and "tune" items with a value; later items override.
preset_and_tune find_preset_and_tune(const std::vector<option_item>& items);

// The parser calls of the option pass, in order, and the profile to apply
// ("main12" when no item names one). "preset" and "tune" items are left out;
// a value in double quotes loses them.
struct option_pass {
    std::vector<option_item> calls;
    std::string profile;
};
option_pass plan_option_pass(const std::vector<option_item>& items);

// A library call of an open that refused what it was given: the option as
// the library saw it ("preset", "tune", an item's name, "profile"), its
// value, and the library's result. The open goes on regardless; a refusal
// is only reported.
struct option_refusal {
    std::string name;
    std::optional<std::string> value;
    int result = 0;
    bool operator==(const option_refusal&) const = default;
};
using option_refusals = std::vector<option_refusal>;

// The warning line, ended by a newline, that the worker writes on its
// standard error for one refusal: the option, its value (or that it had
// none) and the library's result. Name and value come from a peer, so they
// are quoted with every byte outside printable ASCII, the quote and the
// backslash written as escapes, and cut after refusal_text_limit bytes.
constexpr std::size_t refusal_text_limit = 255;
std::string refusal_warning(const option_refusal& refusal);

// The two passes of an open over the scanned items: the library's preset
// call with the preset and tune found, and the parser calls of the option
// pass followed by the profile. The library's results change nothing; each
// refusal is appended to refusals when given.
void apply_preset_and_tune(const x265_api* api, x265_param* param, const std::vector<option_item>& items,
                           option_refusals* refusals = nullptr);
void apply_encoder_options(const x265_api* api, x265_param* param, const std::vector<option_item>& items,
                           option_refusals* refusals = nullptr);

// The colour description for a picture size: colorprim, transfer, colormatrix.
struct colour_description {
    const char* primaries;
    const char* transfer;
    const char* matrix;
};
colour_description colour_for_size(std::int32_t width, std::int32_t height);
constexpr colour_description colour_uhd_bd{"bt2020", "smpte2084", "bt2020nc"};

// The UHD Blu-ray constraints of "--uhd-bd" on param (after the options and
// the colour description).
void apply_uhd_bd_constraints(x265_param* param);
// Level 0 above 3840x2160; VBV for level 5.1 high tier.
void apply_level_limits(x265_param* param);

// Everything an open sets on a freshly allocated and defaulted param, in
// order: marker cut, preset and tune, the request's size and rate, repeated
// headers and SEI, the option pass and profile, colour description, Annex B,
// the "--uhd-bd" constraints, the level limits. Throws smart::module_error
// ("module_h265_encode", ...) for a size or rate that cannot be encoded and
// for options that change the size of the pictures the encoder will read.
struct encoder_setup {
    bool input_is_16bit = false;
    std::int32_t frame_duration = 0;
    std::string text; // the option text after the marker cut
    option_refusals refusals; // what the library refused, in call order
};
encoder_setup setup_encoder_param(const x265_api* api, x265_param* param, const encode_open_params& head,
                                  std::string text);

} // namespace vellcore
