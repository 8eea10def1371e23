#include "x265_command_line.h"

#include <algorithm>
#include <iterator>

namespace vctl {

namespace {

// The long options of x265 3.5's command line that take a value, in name
// order (for the binary search).
constexpr std::string_view valued[] = {
    "abr-ladder",
    "analysis-load",
    "analysis-load-reuse-level",
    "analysis-reuse-file",
    "analysis-reuse-level",
    "analysis-reuse-mode",
    "analysis-save",
    "analysis-save-reuse-level",
    "aq-mode",
    "aq-strength",
    "asm",
    "atc-sei",
    "b-adapt",
    "bframe-bias",
    "bframes",
    "bitrate",
    "cbqpoffs",
    "chromaloc",
    "chunk-end",
    "chunk-start",
    "colormatrix",
    "colorprim",
    "cplxblur",
    "crf",
    "crf-max",
    "crf-min",
    "crop-rect",
    "crqpoffs",
    "csv",
    "csv-log-level",
    "ctu",
    "ctu-info",
    "deblock",
    "dhdr10-info",
    "display-window",
    "dolby-vision-profile",
    "dolby-vision-rpu",
    "dup-threshold",
    "dynamic-rd",
    "force-flush",
    "fps",
    "frame-skip",
    "frame-threads",
    "frames",
    "gop-lookahead",
    "hash",
    "hist-threshold",
    "hme-range",
    "hme-search",
    "input",
    "input-csp",
    "input-depth",
    "input-res",
    "interlace",
    "ipratio",
    "keyint",
    "lambda-file",
    "level-idc",
    "limit-refs",
    "limit-tu",
    "log-level",
    "log2-max-poc-lsb",
    "lookahead-slices",
    "lookahead-threads",
    "masking-strength",
    "master-display",
    "max-ausize-factor",
    "max-cll",
    "max-luma",
    "max-merge",
    "max-tu-size",
    "max-vbv-fullness",
    "me",
    "merange",
    "min-cu-size",
    "min-keyint",
    "min-luma",
    "min-vbv-fullness",
    "nalu-file",
    "nr-inter",
    "nr-intra",
    "numa-pools",
    "output",
    "output-depth",
    "overscan",
    "pass",
    "pbratio",
    "pic-struct",
    "pools",
    "preset",
    "profile",
    "psy-rd",
    "psy-rdoq",
    "qblur",
    "qcomp",
    "qg-size",
    "qp",
    "qp-adaptation-range",
    "qpfile",
    "qpmax",
    "qpmin",
    "qpstep",
    "radl",
    "range",
    "ratetol",
    "rc-lookahead",
    "rd",
    "rdoq-level",
    "rdpenalty",
    "recon",
    "recon-depth",
    "recon-y4m-exec",
    "ref",
    "refine-analysis-type",
    "refine-ctu-distortion",
    "refine-inter",
    "refine-intra",
    "refine-mv",
    "rskip",
    "rskip-edge-threshold",
    "sar",
    "scale-factor",
    "scaling-list",
    "scenecut",
    "scenecut-aware-qp",
    "scenecut-bias",
    "seek",
    "selective-sao",
    "slices",
    "stats",
    "subme",
    "transfer",
    "tu-inter-depth",
    "tu-intra-depth",
    "tune",
    "vbv-bufsize",
    "vbv-end",
    "vbv-end-fr-adj",
    "vbv-init",
    "vbv-maxrate",
    "videoformat",
    "zonefile",
    "zones",
};

// Its long options that take none, in name order.
constexpr std::string_view flags[] = {
    "allow-non-conformance",
    "amp",
    "analyze-src-pics",
    "aq-motion",
    "aud",
    "b-intra",
    "b-pyramid",
    "cip",
    "cll",
    "const-vbv",
    "constrained-intra",
    "copy-pic",
    "cu-lossless",
    "cu-stats",
    "cutree",
    "dhdr10-opt",
    "dither",
    "dynamic-refine",
    "early-skip",
    "fades",
    "fast-cbf",
    "fast-intra",
    "field",
    "frame-dup",
    "fullhelp",
    "hdr",
    "hdr-opt",
    "hdr10",
    "hdr10-opt",
    "help",
    "hevc-aq",
    "high-tier",
    "hist-scenecut",
    "hme",
    "hrd",
    "hrd-concat",
    "idr-recovery-sei",
    "info",
    "intra-refresh",
    "lft",
    "limit-modes",
    "limit-sao",
    "lossless",
    "lowpass-dct",
    "multi-pass-opt-analysis",
    "multi-pass-opt-distortion",
    "multi-pass-opt-rps",
    "no-allow-non-conformance",
    "no-amp",
    "no-analyze-src-pics",
    "no-aq-motion",
    "no-asm",
    "no-aud",
    "no-b-adapt",
    "no-b-intra",
    "no-b-pyramid",
    "no-cip",
    "no-cll",
    "no-const-vbv",
    "no-constrained-intra",
    "no-copy-pic",
    "no-cu-lossless",
    "no-cu-stats",
    "no-cutree",
    "no-deblock",
    "no-dhdr10-opt",
    "no-dither",
    "no-dynamic-refine",
    "no-early-skip",
    "no-fades",
    "no-fast-cbf",
    "no-fast-intra",
    "no-field",
    "no-frame-dup",
    "no-hdr",
    "no-hdr-opt",
    "no-hdr10",
    "no-hdr10-opt",
    "no-hevc-aq",
    "no-high-tier",
    "no-hist-scenecut",
    "no-hme",
    "no-hrd",
    "no-hrd-concat",
    "no-idr-recovery-sei",
    "no-info",
    "no-interlace",
    "no-lft",
    "no-limit-modes",
    "no-limit-sao",
    "no-lossless",
    "no-multi-pass-opt-analysis",
    "no-multi-pass-opt-distortion",
    "no-multi-pass-opt-rps",
    "no-open-gop",
    "no-opt-cu-delta-qp",
    "no-opt-qp-pps",
    "no-opt-ref-list-length-pps",
    "no-pme",
    "no-pmode",
    "no-progress",
    "no-psnr",
    "no-psy-rd",
    "no-psy-rdoq",
    "no-rc-grain",
    "no-rd-refine",
    "no-rdoq-level",
    "no-rect",
    "no-repeat-headers",
    "no-sao",
    "no-sao-non-deblock",
    "no-scenecut",
    "no-signhide",
    "no-single-sei",
    "no-slow-firstpass",
    "no-splitrd-skip",
    "no-ssim",
    "no-ssim-rd",
    "no-strong-intra-smoothing",
    "no-temporal-layers",
    "no-temporal-mvp",
    "no-tskip",
    "no-tskip-fast",
    "no-vbv-live-multi-pass",
    "no-vui-hrd-info",
    "no-vui-timing-info",
    "no-weightb",
    "no-weightp",
    "no-wpp",
    "open-gop",
    "opt-cu-delta-qp",
    "opt-qp-pps",
    "opt-ref-list-length-pps",
    "pme",
    "pmode",
    "psnr",
    "rc-grain",
    "rd-refine",
    "rect",
    "repeat-headers",
    "sao",
    "sao-non-deblock",
    "signhide",
    "single-sei",
    "slow-firstpass",
    "splitrd-skip",
    "ssim",
    "ssim-rd",
    "strict-cbr",
    "strong-intra-smoothing",
    "temporal-layers",
    "temporal-mvp",
    "tskip",
    "tskip-fast",
    "uhd-bd",
    "vbv-live-multi-pass",
    "version",
    "vui-hrd-info",
    "vui-timing-info",
    "weightb",
    "weightp",
    "wpp",
    "y4m",
};

struct short_option {
    char letter;
    std::string_view long_name;
};

// Checked against the tool, both as "-F 2" and as "-F2".
constexpr short_option short_options[] = {
    {'p', "preset"},  {'t', "tune"},         {'F', "frame-threads"}, {'f', "frames"},
    {'o', "output"},  {'D', "output-depth"}, {'P', "profile"},       {'q', "qp"},
    {'I', "keyint"},  {'i', "min-keyint"},   {'b', "bframes"},       {'r', "recon"},
    {'m', "subme"},   {'s', "ctu"},          {'w', "weightp"},       {'h', "help"},
    {'V', "version"}, {'?', "help"},
};

constexpr std::string_view reads_input = "vellcore-ctl reads INPUT itself (Y4M, or raw with --size and --rate)";
constexpr std::string_view writes_output = "vellcore-ctl writes the stream to OUTPUT and nothing else";

constexpr command_line_only command_line_options[] = {
    {"abr-ladder", ""},
    {"dither", "there is no downscaling to 8 bits here"},
    {"dolby-vision-rpu", ""},
    {"fps", "give the rate of raw input with vellcore-ctl's --rate; Y4M carries its own"},
    {"frame-skip", ""},
    {"fullhelp", "see x265 --fullhelp"},
    {"help", "see x265 --help"},
    {"input", reads_input},
    {"input-depth", reads_input},
    {"input-res", "give the size of raw input with vellcore-ctl's --size; Y4M carries its own"},
    {"no-dither", "there is no downscaling to 8 bits here"},
    {"no-progress", "vellcore-ctl's --quiet leaves out the progress lines"},
    {"output", writes_output},
    {"output-depth", "the encoder makes 12-bit streams only"},
    {"qpfile", ""},
    {"recon", writes_output},
    {"recon-depth", writes_output},
    {"recon-y4m-exec", writes_output},
    {"seek", ""},
    {"version", "see x265 --version"},
    {"y4m", reads_input},
    {"zonefile", "give the zones with --zones"},
};

static_assert(std::is_sorted(std::begin(valued), std::end(valued)));
static_assert(std::is_sorted(std::begin(flags), std::end(flags)));

template <std::size_t N> bool holds(const std::string_view (&names)[N], std::string_view name) {
    return std::binary_search(std::begin(names), std::end(names), name);
}

template <std::size_t N>
void add_beginning(const std::string_view (&names)[N], std::string_view prefix, std::vector<std::string_view>& to) {
    for (std::string_view n : names)
        if (n.substr(0, prefix.size()) == prefix)
            to.push_back(n);
}

} // namespace

bool find_long_option(std::string_view name, cli_value& kind) {
    if (holds(valued, name)) {
        kind = cli_value::required;
        return true;
    }
    if (holds(flags, name)) {
        kind = cli_value::none;
        return true;
    }
    return false;
}

std::vector<std::string_view> long_options_beginning(std::string_view prefix) {
    std::vector<std::string_view> found;
    add_beginning(valued, prefix, found);
    add_beginning(flags, prefix, found);
    std::sort(found.begin(), found.end());
    return found;
}

std::string_view long_name_of_short(char letter) {
    for (const short_option& s : short_options)
        if (s.letter == letter)
            return s.long_name;
    return {};
}

const command_line_only* find_command_line_only(std::string_view name) {
    for (const command_line_only& c : command_line_options)
        if (c.name == name)
            return &c;
    return nullptr;
}

} // namespace vctl
