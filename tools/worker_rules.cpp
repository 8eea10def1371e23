/*
 * Turns an x265_param into the fixed list of values the worker sets by its own rules. Each value
 * is written as the command-line option that would produce it and is paired with the text of the
 * rule behind it. Small helpers render library list values by name, on/off flags, numbers, the
 * sample aspect ratio, the chroma location and the level, and ruled_values calls them in one fixed
 * order.
 */
#include "worker_rules.h"

namespace vctl {

namespace {

// The rule texts are string_view constants with static storage, so the views kept in
// ruled_value::rule stay valid after ruled_values returns.
constexpr std::string_view colour_rule = "the worker describes the colour by the picture size (as BT.2020 PQ "
                                         "with --uhd-bd)";
constexpr std::string_view uhd_bd_rule = "one of the worker's UHD Blu-ray constraints for --uhd-bd";
constexpr std::string_view uhd_bd_size_rule = "the worker keeps x265's UHD Blu-ray mode at 1920x1080 and 3840x2160 "
                                              "only (its own constraints still apply)";
constexpr std::string_view level_rule = "the worker's level: 5.1 with --uhd-bd, the library's own choice above "
                                        "3840x2160";
constexpr std::string_view vbv_rule = "the worker's VBV at level 5.1 high tier";
constexpr std::string_view stream_format_rule = "the job's own stream format";

// A value of one of the library's name lists (null-ended), by its name
// where it has one.
std::string list_name(const char* const* names, int value) {
    // The walk stops at the null end, so a value that is negative, past the end of the list or
    // whose name is empty falls back to its decimal text, e.g. 99 in a shorter list gives "99".
    for (int k = 0; names[k] != nullptr; ++k)
        if (k == value && names[k][0] != '\0')
            return names[k];
    return std::to_string(value);
}

// Texts are built by appends: gcc's Release build takes a literal put in
// front of a temporary string for an overlapping copy.
std::string option_with(std::string_view name, const std::string& value) {
    std::string text = "--";
    text += name;
    text += ' ';
    text += value;
    return text;
}

std::string flag(std::string_view name, int on) {
    // Any nonzero value counts as on: flag("aud", 1) gives "--aud" and flag("aud", 0) gives
    // "--no-aud".
    std::string text = on != 0 ? "--" : "--no-";
    text += name;
    return text;
}

std::string number(std::string_view name, int value) {
    return option_with(name, std::to_string(value));
}

std::string sample_aspect(const x265_param& p) {
    const int idc = p.vui.aspectRatioIdc;
    // Any index but the extended one names a listed ratio. The extended one carries its own width
    // and height, so sarWidth 4 and sarHeight 3 give "--sar 4:3".
    if (idc != X265_EXTENDED_SAR)
        return option_with("sar", list_name(x265_sar_names, idc));
    std::string ratio = std::to_string(p.vui.sarWidth);
    ratio += ':';
    ratio += std::to_string(p.vui.sarHeight);
    return option_with("sar", ratio);
}

std::string chroma_location(const x265_param& p) {
    // With the presence flag off, the stream carries no chroma location, so no option value
    // describes it.
    if (p.vui.bEnableChromaLocInfoPresentFlag == 0)
        return "no --chromaloc";
    const int top = p.vui.chromaSampleLocTypeTopField, bottom = p.vui.chromaSampleLocTypeBottomField;
    std::string text = number("chromaloc", top);
    // The option holds a single value, so a differing bottom-field value is added in words: top 2
    // and bottom 0 give "--chromaloc 2 (0 for bottom fields)".
    if (top != bottom) {
        text += " (";
        text += std::to_string(bottom);
        text += " for bottom fields)";
    }
    return text;
}

// 51 is level 5.1, 30 level 3; 0 leaves the level to the library.
std::string level(int idc) {
    if (idc == 0)
        return "--level-idc 0 (the library's choice)";
    std::string value = std::to_string(idc / 10);
    // Tens give the major level and units the minor one, which is left out when zero: 40 gives
    // "--level-idc 4" and 62 gives "--level-idc 6.2".
    if (idc % 10 != 0) {
        value += '.';
        value += std::to_string(idc % 10);
    }
    return option_with("level-idc", value);
}

} // namespace

// Every call builds the same twenty entries in this order, whatever the values. When UHD Blu-ray
// mode is off, its entry is a plain description rather than an option.
std::vector<ruled_value> ruled_values(const x265_param& p) {
    return {
        {option_with("colorprim", list_name(x265_colorprim_names, p.vui.colorPrimaries)), colour_rule},
        {option_with("transfer", list_name(x265_transfer_names, p.vui.transferCharacteristics)), colour_rule},
        {option_with("colormatrix", list_name(x265_colmatrix_names, p.vui.matrixCoeffs)), colour_rule},
        {flag("annexb", p.bAnnexB), stream_format_rule},
        {p.uhdBluray != 0 ? "--uhd-bd" : "x265's UHD Blu-ray mode off", uhd_bd_size_rule},
        {flag("aud", p.bEnableAccessUnitDelimiters), uhd_bd_rule},
        {sample_aspect(p), uhd_bd_rule},
        {flag("hrd", p.bEmitHRDSEI), uhd_bd_rule},
        {flag("high-tier", p.bHighTier), uhd_bd_rule},
        {flag("repeat-headers", p.bRepeatHeaders), uhd_bd_rule},
        {flag("open-gop", p.bOpenGOP), uhd_bd_rule},
        {flag("intra-refresh", p.bIntraRefresh), uhd_bd_rule},
        {number("min-keyint", p.keyframeMin), uhd_bd_rule},
        {number("keyint", p.keyframeMax), uhd_bd_rule},
        {number("ref", p.maxNumReferences), uhd_bd_rule},
        {flag("temporal-layers", p.bEnableTemporalSubLayers), uhd_bd_rule},
        {chroma_location(p), uhd_bd_rule},
        {level(p.levelIdc), level_rule},
        {number("vbv-maxrate", p.rc.vbvMaxBitrate), vbv_rule},
        {number("vbv-bufsize", p.rc.vbvBufferSize), vbv_rule},
    };
}

} // namespace vctl
