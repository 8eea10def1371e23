/*
 * Holds the x265 command line's option tables as constant arrays and answers lookups on them by
 * linear scan. long_options lists each long option with whether it takes a value and the code it
 * returns. Exact lookup and getopt-style prefix matching resolve against that table, and short
 * letters resolve through short_options to a long name. Two more tables name the options the
 * command line keeps to itself and the library options whose values are file names. Their finders
 * return pointers into these static arrays, which stay valid for the whole run, or null when
 * nothing matches.
 */
#include "x265_command_line.h"

#include <algorithm>

namespace vctl {

namespace {

// One row of the long option table, with its name written without dashes. Prefix matching compares
// the pair of takes_value and code to decide whether two names are the same option.
struct long_option {
    std::string_view name;
    bool takes_value;
    // What getopt_long returns for it: the short option it stands for, or
    // the code the table gives it (0 for most).
    int code;
};

// x265 3.5's long option table in the command line's own order, as
// getopt_long gets it: the order decides which of several names a
// shortened one stands for.
constexpr long_option long_options[] = {
    {"help", false, 'h'},
    {"fullhelp", false, 0},
    {"version", false, 'V'},
    {"asm", true, 0},
    {"no-asm", false, 0},
    {"pools", true, 0},
    {"numa-pools", true, 0},
    {"preset", true, 'p'},
    {"tune", true, 't'},
    {"frame-threads", true, 'F'},
    {"no-pmode", false, 0},
    {"pmode", false, 0},
    {"no-pme", false, 0},
    {"pme", false, 0},
    {"log-level", true, 0},
    {"profile", true, 'P'},
    {"level-idc", true, 0},
    {"high-tier", false, 0},
    {"uhd-bd", false, 0},
    {"no-high-tier", false, 0},
    {"allow-non-conformance", false, 0},
    {"no-allow-non-conformance", false, 0},
    {"csv", true, 0},
    {"csv-log-level", true, 0},
    {"no-cu-stats", false, 0},
    {"cu-stats", false, 0},
    {"y4m", false, 0},
    {"no-progress", false, 0},
    {"output", true, 'o'},
    {"output-depth", true, 'D'},
    {"input", true, 0},
    {"input-depth", true, 0},
    {"input-res", true, 0},
    {"input-csp", true, 0},
    {"interlace", true, 0},
    {"no-interlace", false, 0},
    {"field", false, 0},
    {"no-field", false, 0},
    {"fps", true, 0},
    {"seek", true, 0},
    {"frame-skip", true, 0},
    {"frames", true, 'f'},
    {"recon", true, 'r'},
    {"recon-depth", true, 0},
    {"no-wpp", false, 0},
    {"wpp", false, 0},
    {"ctu", true, 's'},
    {"min-cu-size", true, 0},
    {"max-tu-size", true, 0},
    {"tu-intra-depth", true, 0},
    {"tu-inter-depth", true, 0},
    {"limit-tu", true, 0},
    {"me", true, 0},
    {"subme", true, 'm'},
    {"merange", true, 0},
    {"max-merge", true, 0},
    {"no-temporal-mvp", false, 0},
    {"temporal-mvp", false, 0},
    {"hme", false, 0},
    {"no-hme", false, 0},
    {"hme-search", true, 0},
    {"rdpenalty", true, 0},
    {"no-rect", false, 0},
    {"rect", false, 0},
    {"no-amp", false, 0},
    {"amp", false, 0},
    {"no-early-skip", false, 0},
    {"early-skip", false, 0},
    {"rskip", true, 0},
    {"rskip-edge-threshold", true, 0},
    {"no-fast-cbf", false, 0},
    {"fast-cbf", false, 0},
    {"no-tskip", false, 0},
    {"tskip", false, 0},
    {"no-tskip-fast", false, 0},
    {"tskip-fast", false, 0},
    {"cu-lossless", false, 0},
    {"no-cu-lossless", false, 0},
    {"no-constrained-intra", false, 0},
    {"constrained-intra", false, 0},
    {"cip", false, 0},
    {"no-cip", false, 0},
    {"fast-intra", false, 0},
    {"no-fast-intra", false, 0},
    {"no-open-gop", false, 0},
    {"open-gop", false, 0},
    {"keyint", true, 'I'},
    {"min-keyint", true, 'i'},
    {"gop-lookahead", true, 0},
    {"scenecut", true, 0},
    {"no-scenecut", false, 0},
    {"scenecut-bias", true, 0},
    {"hist-scenecut", false, 0},
    {"no-hist-scenecut", false, 0},
    {"hist-threshold", true, 0},
    {"fades", false, 0},
    {"no-fades", false, 0},
    {"scenecut-aware-qp", true, 0},
    {"masking-strength", true, 0},
    {"radl", true, 0},
    {"ctu-info", true, 0},
    {"intra-refresh", false, 0},
    {"rc-lookahead", true, 0},
    {"lookahead-slices", true, 0},
    {"lookahead-threads", true, 0},
    {"bframes", true, 'b'},
    {"bframe-bias", true, 0},
    {"b-adapt", true, 0},
    {"no-b-adapt", false, 0},
    {"no-b-pyramid", false, 0},
    {"b-pyramid", false, 0},
    {"ref", true, 0},
    {"limit-refs", true, 0},
    {"no-limit-modes", false, 0},
    {"limit-modes", false, 0},
    {"no-weightp", false, 0},
    {"weightp", false, 'w'},
    {"no-weightb", false, 0},
    {"weightb", false, 0},
    {"crf", true, 0},
    {"crf-max", true, 0},
    {"crf-min", true, 0},
    {"vbv-maxrate", true, 0},
    {"vbv-bufsize", true, 0},
    {"vbv-init", true, 0},
    {"vbv-end", true, 0},
    {"vbv-end-fr-adj", true, 0},
    {"chunk-start", true, 0},
    {"chunk-end", true, 0},
    {"bitrate", true, 0},
    {"qp", true, 'q'},
    {"aq-mode", true, 0},
    {"aq-strength", true, 0},
    {"rc-grain", false, 0},
    {"no-rc-grain", false, 0},
    {"ipratio", true, 0},
    {"pbratio", true, 0},
    {"qcomp", true, 0},
    {"qpstep", true, 0},
    {"qpmin", true, 0},
    {"qpmax", true, 0},
    {"const-vbv", false, 0},
    {"no-const-vbv", false, 0},
    {"ratetol", true, 0},
    {"cplxblur", true, 0},
    {"qblur", true, 0},
    {"cbqpoffs", true, 0},
    {"crqpoffs", true, 0},
    {"rd", true, 0},
    {"rdoq-level", true, 0},
    {"no-rdoq-level", false, 0},
    {"dynamic-rd", true, 0},
    {"psy-rd", true, 0},
    {"psy-rdoq", true, 0},
    {"no-psy-rd", false, 0},
    {"no-psy-rdoq", false, 0},
    {"rd-refine", false, 0},
    {"no-rd-refine", false, 0},
    {"scaling-list", true, 0},
    {"lossless", false, 0},
    {"no-lossless", false, 0},
    {"no-signhide", false, 0},
    {"signhide", false, 0},
    {"no-lft", false, 0},
    {"lft", false, 0},
    {"no-deblock", false, 0},
    {"deblock", true, 0},
    {"no-sao", false, 0},
    {"selective-sao", true, 0},
    {"sao", false, 0},
    {"no-sao-non-deblock", false, 0},
    {"sao-non-deblock", false, 0},
    {"no-ssim", false, 0},
    {"ssim", false, 0},
    {"no-psnr", false, 0},
    {"psnr", false, 0},
    {"hash", true, 0},
    {"no-strong-intra-smoothing", false, 0},
    {"strong-intra-smoothing", false, 0},
    {"no-cutree", false, 0},
    {"cutree", false, 0},
    {"no-hrd", false, 0},
    {"hrd", false, 0},
    {"sar", true, 0},
    {"overscan", true, 0},
    {"videoformat", true, 0},
    {"range", true, 0},
    {"colorprim", true, 0},
    {"transfer", true, 0},
    {"colormatrix", true, 0},
    {"chromaloc", true, 0},
    {"display-window", true, 0},
    {"crop-rect", true, 0},
    {"master-display", true, 0},
    {"max-cll", true, 0},
    {"min-luma", true, 0},
    {"max-luma", true, 0},
    {"log2-max-poc-lsb", true, 8},
    {"vui-timing-info", false, 0},
    {"no-vui-timing-info", false, 0},
    {"vui-hrd-info", false, 0},
    {"no-vui-hrd-info", false, 0},
    {"opt-qp-pps", false, 0},
    {"no-opt-qp-pps", false, 0},
    {"opt-ref-list-length-pps", false, 0},
    {"no-opt-ref-list-length-pps", false, 0},
    {"opt-cu-delta-qp", false, 0},
    {"no-opt-cu-delta-qp", false, 0},
    {"no-dither", false, 0},
    {"dither", false, 0},
    {"no-repeat-headers", false, 0},
    {"repeat-headers", false, 0},
    {"aud", false, 0},
    {"no-aud", false, 0},
    {"info", false, 0},
    {"no-info", false, 0},
    {"zones", true, 0},
    {"qpfile", true, 0},
    {"zonefile", true, 0},
    {"lambda-file", true, 0},
    {"b-intra", false, 0},
    {"no-b-intra", false, 0},
    {"nr-intra", true, 0},
    {"nr-inter", true, 0},
    {"stats", true, 0},
    {"pass", true, 0},
    {"multi-pass-opt-analysis", false, 0},
    {"no-multi-pass-opt-analysis", false, 0},
    {"multi-pass-opt-distortion", false, 0},
    {"no-multi-pass-opt-distortion", false, 0},
    {"vbv-live-multi-pass", false, 0},
    {"no-vbv-live-multi-pass", false, 0},
    {"slow-firstpass", false, 0},
    {"no-slow-firstpass", false, 0},
    {"multi-pass-opt-rps", false, 0},
    {"no-multi-pass-opt-rps", false, 0},
    {"analysis-reuse-mode", true, 0},
    {"analysis-reuse-file", true, 0},
    {"analysis-reuse-level", true, 0},
    {"analysis-save-reuse-level", true, 0},
    {"analysis-load-reuse-level", true, 0},
    {"analysis-save", true, 0},
    {"analysis-load", true, 0},
    {"scale-factor", true, 0},
    {"refine-intra", true, 0},
    {"refine-inter", true, 0},
    {"dynamic-refine", false, 0},
    {"no-dynamic-refine", false, 0},
    {"strict-cbr", false, 0},
    {"temporal-layers", false, 0},
    {"no-temporal-layers", false, 0},
    {"qg-size", true, 0},
    {"recon-y4m-exec", true, 0},
    {"analyze-src-pics", false, 0},
    {"no-analyze-src-pics", false, 0},
    {"slices", true, 0},
    {"aq-motion", false, 0},
    {"no-aq-motion", false, 0},
    {"ssim-rd", false, 0},
    {"no-ssim-rd", false, 0},
    {"hdr", false, 0},
    {"no-hdr", false, 0},
    {"hdr10", false, 0},
    {"no-hdr10", false, 0},
    {"hdr-opt", false, 0},
    {"no-hdr-opt", false, 0},
    {"hdr10-opt", false, 0},
    {"no-hdr10-opt", false, 0},
    {"limit-sao", false, 0},
    {"no-limit-sao", false, 0},
    {"dhdr10-info", true, 0},
    {"dhdr10-opt", false, 0},
    {"no-dhdr10-opt", false, 0},
    {"dolby-vision-profile", true, 0},
    {"refine-mv", true, 0},
    {"refine-ctu-distortion", true, 0},
    {"force-flush", true, 0},
    {"splitrd-skip", false, 0},
    {"no-splitrd-skip", false, 0},
    {"lowpass-dct", false, 0},
    {"refine-analysis-type", true, 0},
    {"copy-pic", false, 0},
    {"no-copy-pic", false, 0},
    {"max-ausize-factor", true, 0},
    {"idr-recovery-sei", false, 0},
    {"no-idr-recovery-sei", false, 0},
    {"single-sei", false, 0},
    {"no-single-sei", false, 0},
    {"atc-sei", true, 0},
    {"pic-struct", true, 0},
    {"nalu-file", true, 0},
    {"dolby-vision-rpu", true, 0},
    {"hrd-concat", false, 0},
    {"no-hrd-concat", false, 0},
    {"hevc-aq", false, 0},
    {"no-hevc-aq", false, 0},
    {"qp-adaptation-range", true, 0},
    {"frame-dup", false, 0},
    {"no-frame-dup", false, 0},
    {"dup-threshold", true, 0},
    {"cll", false, 0},
    {"no-cll", false, 0},
    {"hme-range", true, 0},
    {"abr-ladder", true, 0},
    {"min-vbv-fullness", true, 0},
    {"max-vbv-fullness", true, 0},
};

// Maps a short letter to the long name it stands for. Letters compare case-sensitively, so 'f' is
// frames and 'F' is frame-threads, and '?' leads to help just as 'h' does.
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

// Shared hints for the options that read input and for those that would write anything but the
// stream. Because they are static string_views, the hint members in the table below can point at
// them.
constexpr std::string_view reads_input = "vellcore-ctl reads INPUT itself (Y4M, or raw with --size and --rate)";
constexpr std::string_view writes_output = "vellcore-ctl writes the stream to OUTPUT and nothing else";

// The table is kept in name order, though the lookup scans all of it, so order does not matter. An
// empty hint offers no alternative. Only dither and no-dither are marked as changing nothing, so
// they are dropped rather than refused.
constexpr command_line_only command_line_options[] = {
    {"abr-ladder", ""},
    // The tool dithers only input deeper than the encoder; ours never is.
    {"dither", "", true},
    {"dolby-vision-rpu", ""},
    {"fps", "give the rate of raw input with vellcore-ctl's --rate; Y4M carries its own"},
    {"frame-skip", ""},
    {"fullhelp", "see x265 --fullhelp"},
    {"help", "see x265 --help"},
    {"input", reads_input},
    {"input-depth", reads_input},
    {"input-res", "give the size of raw input with vellcore-ctl's --size; Y4M carries its own"},
    {"no-dither", "", true},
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

// From x265.h and x265 --fullhelp: the parameters that hold file names.
constexpr file_option file_options[] = {
    {"analysis-load", {}, ""},
    // For --multi-pass-opt-analysis and --multi-pass-opt-distortion.
    {"analysis-reuse-file", {}, "x265_analysis.dat"},
    {"analysis-save", {}, ""},
    {"csv", {}, ""},
    {"dhdr10-info", {}, ""},
    {"lambda-file", {}, ""},
    {"nalu-file", {}, ""},
    {"scaling-list", {"default", "off"}, ""},
    // For --pass; the encoder derives its ".cutree" and ".temp" files from it.
    {"stats", {}, "x265_2pass.log"},
};

// Returns the first entry whose name equals name exactly. No prefix matching happens here, so
// "min-cu" gives null.
const long_option* exact_entry(std::string_view name) {
    for (const long_option& o : long_options)
        if (o.name == name)
            return &o;
    return nullptr;
}

// Two entries count as one option only when both their value-taking and their returned code agree.
// "weightp" (code 'w') and "weightb" (code 0) differ, so a name that begins both is ambiguous.
bool same_kind(const long_option& a, const long_option& b) {
    return a.takes_value == b.takes_value && a.code == b.code;
}

// The table only has options that take a value or take none, so only these two kinds arise.
cli_value kind_of(const long_option& o) {
    return o.takes_value ? cli_value::required : cli_value::none;
}

} // namespace

// Accepts only a full name. A shortened name returns false here and has to go through
// match_long_option.
bool find_long_option(std::string_view name, cli_value& kind) {
    const long_option* o = exact_entry(name);
    if (o == nullptr)
        return false;
    kind = kind_of(*o);
    return true;
}

// getopt_long's rule: the entry of exactly that name; else the first entry
// whose name begins with it, unless a later such entry differs from it in
// its kind or code (entries alike are taken as one option and the first
// wins, as the tool does with "--no-b").
long_option_match match_long_option(std::string_view written) {
    long_option_match match;
    // An exact name wins even when it also begins entries of another kind: "rd" matches its own
    // value-taking entry although "rd-refine" takes no value.
    if (const long_option* exact = exact_entry(written)) {
        match.name = exact->name;
        match.kind = kind_of(*exact);
        return match;
    }
    const long_option* first = nullptr;
    bool ambiguous = false;
    for (const long_option& o : long_options) {
        // substr clips to the entry's length, so an entry shorter than written never matches. An
        // empty written begins every entry and therefore ends up ambiguous.
        if (o.name.substr(0, written.size()) != written)
            continue;
        // Every prefix match is collected, so the caller can list them if the name turns out to be
        // ambiguous.
        match.candidates.push_back(o.name);
        // Later matches are compared only with the first. "no-b" begins no-b-adapt, no-b-pyramid
        // and no-b-intra, which all take no value and have code 0, so it resolves to no-b-adapt.
        if (first == nullptr)
            first = &o;
        else if (!same_kind(*first, o))
            ambiguous = true;
    }
    // When resolved, the first match stands for all of them and the candidates are dropped. With
    // no match, name and candidates both stay empty. With an ambiguous name such as "weight", name
    // stays empty and candidates holds weightp and weightb.
    if (first != nullptr && !ambiguous) {
        match.name = first->name;
        match.kind = kind_of(*first);
        match.candidates.clear();
    }
    return match;
}

// Letters are unique in the table, so the first hit is the only one. An unknown letter gives an
// empty view.
std::string_view long_name_of_short(char letter) {
    for (const short_option& s : short_options)
        if (s.letter == letter)
            return s.long_name;
    return {};
}

// Matches the exact name only. A shortened name such as "no-prog" gives null, so it has to be
// resolved to its full name first.
const command_line_only* find_command_line_only(std::string_view name) {
    for (const command_line_only& c : command_line_options)
        if (c.name == name)
            return &c;
    return nullptr;
}

// The names must be of equal length and match character by character, with an underscore in name
// allowed to stand for a dash in the table. "analysis_save" and "analysis-save" both find the
// analysis-save entry, but "analysis_sav" finds nothing.
const file_option* find_file_option(std::string_view name) {
    const auto same = [](char a, char b) { return a == b || (a == '_' && b == '-'); };
    // A hit may be scaling-list, whose "default" and "off" values name no file. The empty keyword
    // slots of the other entries never match, because is_keyword rejects an empty value.
    for (const file_option& f : file_options)
        if (std::equal(name.begin(), name.end(), f.name.begin(), f.name.end(), same))
            return &f;
    return nullptr;
}

} // namespace vctl
