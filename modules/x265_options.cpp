/*
 * Turns an option text into an x265 parameter set for one encoder open. The text is scanned into
 * "--name value" items; preset and tune are applied first, then every other item through
 * parse_param, then a profile (main12 unless one is given), and after that the picture size, frame
 * rate, colour description and, when marked, UHD Blu-ray limits are forced. Options the library
 * refuses do not stop the open: each is kept as name, value and result, and refusal_warning can
 * turn it into a log line. A changed size, frame rate or colour format throws module_error
 * instead.
 */
#include "x265_options.h"

#include <cctype>
#include <limits>

#include "module_error.h"
#include "picture_block.h"
#include "x265_encoder.h"

namespace vellcore {

namespace {

constexpr const char* tag = "module_h265_encode";

// The cast to unsigned char keeps std::isspace defined for bytes above 0x7f.
bool is_blank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The run of non-blank characters at or after pos (after any blanks);
// pos moves past it.
std::string_view next_run(std::string_view text, std::size_t& pos) {
    // Example: text "a  bc d" with pos 1 skips to 3, returns "bc" and leaves pos at 5.
    while (pos < text.size() && is_blank(text[pos]))
        ++pos;
    const std::size_t begin = pos;
    while (pos < text.size() && !is_blank(text[pos]))
        ++pos;
    return text.substr(begin, pos - begin);
}

bool starts_with_dashes(std::string_view s) {
    return s.size() >= 2 && s[0] == '-' && s[1] == '-';
}

// Nothing is kept without a list or for a zero result; a null value becomes nullopt, so the
// warning says "without a value".
void note_refusal(option_refusals* refusals, int result, std::string name, const char* value) {
    if (refusals == nullptr || result == 0)
        return;
    refusals->push_back({std::move(name), value != nullptr ? std::optional<std::string>(value) : std::nullopt, result});
}

void parse(const x265_api* api, x265_param* param, const char* name, const char* value,
           option_refusals* refusals) {
    // Unknown names and bad values change nothing here: the open goes on,
    // and the caller may report what was refused.
    note_refusal(refusals, parse_param(api, param, name, value), name, value);
}

// Which of preset and tune the library refused: each alone, on a scratch
// set, so that the refusal names its option.
void note_preset_refusals(const x265_api* api, const preset_and_tune& pt, int result, option_refusals* refusals) {
    // A scratch set leaves param's own defaults alone; if none can be had, the whole refusal is
    // charged to preset.
    x265_param* scratch = api->param_alloc();
    if (scratch == nullptr)
        return note_refusal(refusals, result, "preset", pt.preset ? pt.preset->c_str() : nullptr);
    bool named = false;
    if (pt.preset) {
        const int r = api->param_default_preset(scratch, pt.preset->c_str(), nullptr);
        named = r != 0;
        note_refusal(refusals, r, "preset", pt.preset->c_str());
    }
    if (pt.tune) {
        const int r = api->param_default_preset(scratch, nullptr, pt.tune->c_str());
        named = named || r != 0;
        note_refusal(refusals, r, "tune", pt.tune->c_str());
    }
    // If preset and tune were each accepted alone but failed together, the combined result is
    // still recorded, under preset, so it is not lost.
    if (!named)
        note_refusal(refusals, result, "preset", pt.preset ? pt.preset->c_str() : nullptr);
    free_param(api, scratch);
}

// text in double quotes, as refusal_warning describes.
std::string quoted(std::string_view text) {
    // Only the first refusal_text_limit characters are kept; byte 0x0a, for example, becomes \x0a
    // (0x0a >> 4 = 0, 0x0a & 0xf = 10 gives 'a').
    static constexpr char hex[] = "0123456789abcdef";
    const bool cut = text.size() > refusal_text_limit;
    std::string out = "\"";
    for (const char ch : text.substr(0, refusal_text_limit)) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c >= 0x20 && c < 0x7f) {
            out += ch;
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    out += cut ? "\"..." : "\"";
    return out;
}

} // namespace

// Gives one newline-ended line, e.g. vellcore [warning]: x265 refused option "x" with value "y"
// (result N).
std::string refusal_warning(const option_refusal& refusal) {
    std::string line = "vellcore [warning]: x265 refused option " + quoted(refusal.name);
    line += refusal.value ? " with value " + quoted(*refusal.value) : std::string(" without a value");
    line += " (result " + std::to_string(refusal.result) + ")\n";
    return line;
}

// Example: "--preset slow --no-sao" yields {preset, slow} and {no-sao, no value}. The search
// resumes two characters past each "--", not after the value, so a "--" inside a run also starts
// an item.
std::vector<option_item> scan_option_items(std::string_view text) {
    std::vector<option_item> items;
    std::size_t start = text.find("--");
    while (start != std::string_view::npos) {
        std::size_t pos = start + 2;
        const std::string_view name = next_run(text, pos);
        if (!name.empty()) {
            option_item item;
            item.name = std::string(name);
            const std::string_view value = next_run(text, pos);
            if (!value.empty() && !starts_with_dashes(value))
                item.value = std::string(value);
            items.push_back(std::move(item));
        }
        start = text.find("--", start + 2);
    }
    return items;
}

// Only the first occurrence of the marker is removed.
bool cut_16bit_marker(std::string& text) {
    const std::size_t at = text.find(marker_16bit);
    if (at == std::string::npos)
        return false;
    text.erase(at, marker_16bit.size());
    return true;
}

// A later item wins, even one without a value, which clears an earlier value.
preset_and_tune find_preset_and_tune(const std::vector<option_item>& items) {
    preset_and_tune found;
    for (const option_item& item : items) {
        if (item.name == "preset")
            found.preset = item.value;
        else if (item.name == "tune")
            found.tune = item.value;
    }
    return found;
}

// A value wrapped in one pair of double quotes loses that pair. The profile item is still passed
// on as a call; the last one with a value also becomes the profile applied at the end.
option_pass plan_option_pass(const std::vector<option_item>& items) {
    option_pass pass;
    std::optional<std::string> profile;
    for (const option_item& item : items) {
        if (item.name == "profile" && item.value)
            profile = item.value;
        if (item.name == "preset" || item.name == "tune")
            continue;
        option_item call = item;
        if (call.value && call.value->size() >= 2 && call.value->front() == '"' && call.value->back() == '"')
            call.value = call.value->substr(1, call.value->size() - 2);
        pass.calls.push_back(std::move(call));
    }
    pass.profile = profile ? *profile : std::string("main12");
    return pass;
}

void apply_preset_and_tune(const x265_api* api, x265_param* param, const std::vector<option_item>& items,
                           option_refusals* refusals) {
    const preset_and_tune pt = find_preset_and_tune(items);
    // Preset and tune go in before any other option, so later options override what they set; the
    // refusals are examined only when there is a list to fill.
    const int result = api->param_default_preset(param, pt.preset ? pt.preset->c_str() : nullptr,
                                                 pt.tune ? pt.tune->c_str() : nullptr);
    if (result != 0 && refusals != nullptr)
        note_preset_refusals(api, pt, result, refusals);
}

void apply_encoder_options(const x265_api* api, x265_param* param, const std::vector<option_item>& items,
                           option_refusals* refusals) {
    const option_pass pass = plan_option_pass(items);
    for (const option_item& call : pass.calls)
        parse(api, param, call.name.c_str(), call.value ? call.value->c_str() : nullptr, refusals);
    // The profile comes after every option, so it is applied to the final settings; its refusal is
    // recorded under "profile".
    note_refusal(refusals, api->param_apply_profile(param, pass.profile.c_str()), "profile", pass.profile.c_str());
}

colour_description colour_for_size(std::int32_t width, std::int32_t height) {
    // Example: 1280x720 gives bt709 throughout, while 720x576 gives smpte170m primaries and matrix
    // with bt709 transfer.
    if (width >= 1280 || height >= 720)
        return {"bt709", "bt709", "bt709"};
    return {"smpte170m", "bt709", "smpte170m"};
}

void apply_uhd_bd_constraints(x265_param* param) {
    param->bEnableAccessUnitDelimiters = 1;
    param->vui.aspectRatioIdc = 1;
    param->bEmitHRDSEI = 1;
    param->levelIdc = 51;
    param->bHighTier = 1;
    param->bRepeatHeaders = 1;
    param->bOpenGOP = 0;
    param->bIntraRefresh = 0;
    param->keyframeMin = 1;
    // At most one second between keyframes, the rate rounded up.
    const std::uint64_t num = param->fpsNum, den = param->fpsDenom;
    if (den != 0) {
        const std::uint64_t k = (num + den - 1) / den;
        if (param->keyframeMax < 0 || static_cast<std::uint64_t>(param->keyframeMax) > k)
            param->keyframeMax = static_cast<int>(k);
    }
    if (param->maxNumReferences > 6)
        param->maxNumReferences = 6;
    param->bEnableTemporalSubLayers = 0;
    if (param->vui.colorPrimaries == 9) {
        param->vui.bEnableChromaLocInfoPresentFlag = 1;
        param->vui.chromaSampleLocTypeTopField = 2;
        param->vui.chromaSampleLocTypeBottomField = 2;
    }
    // Any other size or colour code clears uhdBluray; 1280x720, for example, does, while mixed
    // pairs such as 1920x2160 pass.
    const bool size_ok = (param->sourceWidth == 1920 || param->sourceWidth == 3840) &&
                         (param->sourceHeight == 1080 || param->sourceHeight == 2160);
    const int prim = param->vui.colorPrimaries, trc = param->vui.transferCharacteristics,
              matrix = param->vui.matrixCoeffs;
    const bool colour_ok = (prim == 1 || prim == 9) && (trc == 1 || trc == 14 || trc == 16) &&
                           (matrix == 1 || matrix == 9);
    if (!size_ok || !colour_ok)
        param->uhdBluray = 0;
}

void apply_level_limits(x265_param* param) {
    // Above 3840x2160 the level is reset to 0; at level 51 high tier the VBV rate and buffer both
    // take the bitrate, at least 40001 (a bitrate of 30000 gives 40001).
    if (param->sourceWidth > 3840 || param->sourceHeight > 2160)
        param->levelIdc = 0;
    if (param->levelIdc == 51 && param->bHighTier == 1) {
        const int rate = param->rc.bitrate >= 40001 ? param->rc.bitrate : 40001;
        param->rc.vbvMaxBitrate = rate;
        param->rc.vbvBufferSize = rate;
    }
}

encoder_setup setup_encoder_param(const x265_api* api, x265_param* param, const encode_open_params& head,
                                  std::string text) {
    encoder_setup setup;
    setup.input_is_16bit = cut_16bit_marker(text);
    setup.text = std::move(text);
    const std::vector<option_item> items = scan_option_items(setup.text);

    apply_preset_and_tune(api, param, items, &setup.refusals);

    // A block must hold a whole 16-bit picture and its header in 32 bits.
    const std::int64_t bytes = picture_bytes(head.width, head.height, true);
    // The 16-bit picture plus its header must fit in a signed 32-bit count; a size of zero or less
    // is refused too.
    if (bytes <= 0 || bytes > std::numeric_limits<std::int32_t>::max() - static_cast<std::int64_t>(picture_header_size))
        throw smart::module_error(tag, "picture size out of range");
    if (head.fps_num == 0 || head.fps_den == 0)
        throw smart::module_error(tag, "frame rate with a zero term");
    setup.frame_duration = frame_duration_ticks(head.fps_num, head.fps_den);
    // A zero frame duration means the rate's terms gave a duration that cannot be represented.
    if (setup.frame_duration == 0)
        throw smart::module_error(tag, "frame duration out of range");

    // The size is set before the options so that the check after them catches any option that
    // changed it.
    param->sourceWidth = head.width;
    param->sourceHeight = head.height;
    param->fpsNum = head.fps_num;
    param->fpsDenom = head.fps_den;
    param->bRepeatHeaders = 1;
    param->bEmitHRDSEI = 1;
    param->bEmitInfoSEI = 0;

    apply_encoder_options(api, param, items, &setup.refusals);

    // The module's buffers and blocks hold pictures of the request's size
    // in 4:2:0; the encoder must read no other.
    if (param->sourceWidth != head.width || param->sourceHeight != head.height)
        throw smart::module_error(tag, "encode opts change the picture size");
    if (param->internalCsp != X265_CSP_I420) {
        // The library's names end with a null.
        constexpr int named = sizeof x265_source_csp_names / sizeof x265_source_csp_names[0] - 1;
        std::string text = "encode opts change the colour format";
        if (param->internalCsp >= 0 && param->internalCsp < named)
            text += std::string(" to ") + x265_source_csp_names[param->internalCsp];
        text += "; the module feeds 4:2:0 only";
        throw smart::module_error(tag, text.c_str());
    }
    if (param->fpsNum == 0 || param->fpsDenom == 0)
        throw smart::module_error(tag, "frame rate with a zero term");
    // The pictures handed over always hold 12-bit samples; the library
    // sizes its own copies of them (--frame-dup) by this depth.
    param->sourceBitDepth = input_bit_depth;

    // The marker may sit anywhere in the text; with it, the fixed colour_uhd_bd set replaces the
    // size-based choice.
    const bool uhd_bd = setup.text.find(marker_uhd_bd) != std::string::npos;
    const colour_description colour = uhd_bd ? colour_uhd_bd : colour_for_size(param->sourceWidth, param->sourceHeight);
    // Parsed after the user's options, these three override any colour option the text gave.
    parse(api, param, "colorprim", colour.primaries, &setup.refusals);
    parse(api, param, "transfer", colour.transfer, &setup.refusals);
    parse(api, param, "colormatrix", colour.matrix, &setup.refusals);

    param->bAnnexB = head.annex_b != 0 ? 1 : 0;
    if (uhd_bd)
        apply_uhd_bd_constraints(param);
    // Runs after the UHD constraints, since those set the level 51 and high tier that the VBV
    // limits depend on.
    apply_level_limits(param);
    return setup;
}

} // namespace vellcore
