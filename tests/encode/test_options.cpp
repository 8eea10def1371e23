// Option text scan, marker cut, option pass, and the parameters an open sets,
// checked against the real 12-bit library.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "module_error.h"
#include "x265_encoder.h"
#include "x265_options.h"

namespace vellcore {
namespace {

using items_t = std::vector<option_item>;
// The item has a name and no value, as the scanner yields for an option followed directly by
// another "--" option or by the end of the text.
option_item flag(const char* name) { return {name, std::nullopt}; }
option_item opt(const char* name, const char* value) { return {name, std::string(value)}; }

// Pairs one input text with the exact item list the scanner must return, in order.
struct scan_case {
    const char* text;
    items_t items;
};

// Text before the first "--" is dropped. A value is the next blank-delimited token unless that
// token starts with "--". Quotes are kept as written, and a quoted value holding a blank ends at
// the blank. A "--" inside a token still opens a new item, so "a--b.csv" also yields flag "b.csv".
// A bare "--" yields nothing, and repeated names are all kept in order.
TEST(OptionScan, Table) {
    const scan_case cases[] = {
        {"", {}},
        {"no dashes at all", {}},
        {"--preset slow", {opt("preset", "slow")}},
        {"  --preset   slow  --crf\t18 ", {opt("preset", "slow"), opt("crf", "18")}},
        {"--aud --crf 18", {flag("aud"), opt("crf", "18")}},
        {"--crf 18 --no-open-gop", {opt("crf", "18"), flag("no-open-gop")}},
        {"--no-open-gop --crf 18", {flag("no-open-gop"), opt("crf", "18")}},
        {"--high-tier --level-idc 51", {flag("high-tier"), opt("level-idc", "51")}},
        {"--csv \"a.csv\"", {opt("csv", "\"a.csv\"")}},
        {"--csv \"a b.csv\"", {opt("csv", "\"a")}},
        {"--csv a--b.csv", {opt("csv", "a--b.csv"), flag("b.csv")}},
        {"-- --aud", {flag("--aud"), flag("aud")}},
        {"--", {}},
        {"--   ", {}},
        {"junk --crf 20 --crf 22", {opt("crf", "20"), opt("crf", "22")}},
    };
    for (const scan_case& c : cases) {
        // Labels any failure with the input text, so a broken row of the table can be told apart
        // from the others.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(scan_option_items(c.text), c.items);
    }
}

// Only the marker token itself is removed and the blanks around it stay. "--preset fast
// --vorlanefifopix10 --crf 18" becomes "--preset fast  --crf 18", with one blank from each side.
TEST(OptionScan, MarkerCutKeepsTheOtherOptions) {
    struct marker_case {
        const char* text;
        bool found;
        const char* after;
    } cases[] = {
        {"--vorlanefifopix10 --preset fast --crf 18", true, " --preset fast --crf 18"},
        {"--preset fast --vorlanefifopix10 --crf 18", true, "--preset fast  --crf 18"},
        {"--preset fast --vorlanefifopix10 ", true, "--preset fast  "},
        {"--preset fast --vorlanefifopix10", true, "--preset fast "},
        {"--preset fast", false, "--preset fast"},
    };
    for (const marker_case& c : cases) {
        SCOPED_TRACE(c.text);
        // Copied into a mutable string because the cut edits its argument in place; its return
        // value only says whether the marker was there.
        std::string text = c.text;
        EXPECT_EQ(cut_16bit_marker(text), c.found);
        EXPECT_EQ(text, c.after);
    }
}

TEST(OptionScan, PresetTuneAndOptionPass) {
    // The second "--tune" is followed by "--csv", so it scans as a valueless item. The lone quote
    // after "--qp" becomes that option's whole value.
    const items_t items = scan_option_items("--preset slow --tune grain --crf 18 --preset medium --profile main12-intra "
                                            "--tune --csv \"x.csv\" --qp \" --no-wpp");
    // The last "preset" and the last "tune" win even when the last one has no value, so "medium"
    // replaces "slow" and the valueless tune hides "grain".
    const preset_and_tune pt = find_preset_and_tune(items);
    EXPECT_EQ(pt.preset, std::optional<std::string>("medium"));
    EXPECT_EQ(pt.tune, std::nullopt); // the last "tune" has no value
    // The pass leaves out the preset and tune items and keeps the others in order, including
    // "profile". It removes the surrounding quotes from "\"x.csv\"" but leaves a single quote
    // character as it is.
    const option_pass pass = plan_option_pass(items);
    const items_t want = {opt("crf", "18"), opt("profile", "main12-intra"), opt("csv", "x.csv"), opt("qp", "\""),
                          flag("no-wpp")};
    EXPECT_EQ(pass.calls, want);
    EXPECT_EQ(pass.profile, "main12-intra");
    // With no profile item, or a profile item without a value, the pass falls back to "main12".
    EXPECT_EQ(plan_option_pass(scan_option_items("--crf 18")).profile, "main12");
    EXPECT_EQ(plan_option_pass(scan_option_items("--profile --crf 18")).profile, "main12");
}

// The real library's 12-bit table and a fresh parameter record.
class Param : public ::testing::Test {
protected:
    void SetUp() override {
        // If the 12-bit table is missing, the fatal assertion ends SetUp and the test body does
        // not run, so reset_param is never reached with a null api.
        api = x265_api_get(12);
        ASSERT_NE(api, nullptr);
        reset_param();
    }
    // Each call writes into the fixture's current record, so settings pile up across calls; the
    // tests call reset_param between cases to start from defaults. annex_b defaults to 1.
    encoder_setup setup(std::int32_t w, std::int32_t h, std::uint32_t num, std::uint32_t den, const char* text,
                        std::uint8_t annex_b = 1) {
        encode_open_params head{};
        head.width = w;
        head.height = h;
        head.fps_num = num;
        head.fps_den = den;
        head.annex_b = annex_b;
        return setup_encoder_param(api, param.get(), head, text);
    }
    // Returns the module_error message, or an empty string when setup succeeds. Any other
    // exception type passes through and fails the test.
    std::string error_of(std::int32_t w, std::int32_t h, std::uint32_t num, std::uint32_t den, const char* text) {
        try {
            setup(w, h, num, den, text);
        } catch (const smart::module_error& e) {
            return e.what();
        }
        return "";
    }
    // The deleter holds the table that allocated the record, so the record is freed through that
    // same table.
    struct param_free {
        const x265_api* api;
        void operator()(x265_param* p) const { free_param(api, p); }
    };
    const x265_api* api = nullptr;
    // Starts empty with a deleter that has no table; unique_ptr does not call its deleter on a
    // null pointer.
    std::unique_ptr<x265_param, param_free> param{nullptr, param_free{nullptr}};
    void reset_param() {
        // The new record is allocated before the assignment, and the old one is freed through its
        // own deleter when it is replaced.
        param = std::unique_ptr<x265_param, param_free>(api->param_alloc(), param_free{api});
        // Fills the fresh record with the library defaults, so each test starts from the same
        // baseline.
        api->param_default(param.get());
    }
};

TEST_F(Param, LibraryIsTheTwelveBitBuild) {
    // A record from the 12-bit table starts with a 12-bit internal depth, which shows the right
    // build was loaded.
    EXPECT_EQ(param->internalBitDepth, 12);
}

// The parser copies each of these texts; a copy that a second parse
// replaces, and the last one, are ours to free. Built with the sanitizers,
// one left behind is a leak and one freed twice an error.
TEST_F(Param, TextsTheParserCopiedGoWithTheParameters) {
    struct text_case {
        const char* name;
        const char* first;
        const char* second;
        // Reads back the text pointer the parser stored for the option under test.
        const char* (*field)(const x265_param&);
    };
    const text_case cases[] = {
        {"pools", "4", "2", [](const x265_param& p) { return p.numaPools; }},
        {"csv", "a.csv", "b.csv", [](const x265_param& p) { return p.csvfn; }},
        {"scaling-list", "a.txt", "b.txt", [](const x265_param& p) { return p.scalingLists; }},
        {"analysis-reuse-file", "a.dat", "b.dat", [](const x265_param& p) { return p.analysisReuseFileName; }},
        {"stats", "a.log", "b.log", [](const x265_param& p) { return p.rc.statFileName; }},
        {"lambda-file", "a.txt", "b.txt", [](const x265_param& p) { return p.rc.lambdaFileName; }},
        {"master-display", "G(1,2)B(3,4)R(5,6)WP(7,8)L(9,10)", "G(1,2)B(3,4)R(5,6)WP(7,8)L(9,11)",
         [](const x265_param& p) { return p.masteringDisplayColorVolume; }},
        {"dhdr10-info", "a.json", "b.json", [](const x265_param& p) { return p.toneMapFile; }},
        {"analysis-save", "a.dat", "b.dat", [](const x265_param& p) { return p.analysisSave; }},
        {"analysis-load", "a.dat", "b.dat", [](const x265_param& p) { return p.analysisLoad; }},
        {"nalu-file", "a.txt", "b.txt", [](const x265_param& p) { return p.naluFile; }},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both parses must succeed, and the field must then hold the second text, so the second
        // copy is the one kept.
        EXPECT_EQ(parse_param(api, param.get(), c.name, c.first), 0);
        EXPECT_EQ(parse_param(api, param.get(), c.name, c.second), 0);
        ASSERT_NE(c.field(*param), nullptr);
        EXPECT_STREQ(c.field(*param), c.second);
    }
    // Frees the record inside this test, so a leaked or twice-freed copy is reported here.
    reset_param();
}

TEST_F(Param, ValuelessOptionsMeanWhatTheySay) {
    reset_param();
    // The flag comes last here and first in the next text; in neither position may it take the
    // following option as its value.
    setup(64, 64, 25, 1, "--preset ultrafast --crf 18 --no-open-gop");
    EXPECT_EQ(param->bOpenGOP, 0);
    EXPECT_DOUBLE_EQ(param->rc.rfConstant, 18.0);
    reset_param();
    setup(64, 64, 25, 1, "--aud --crf 20 --no-wpp");
    EXPECT_EQ(param->bEnableAccessUnitDelimiters, 1);
    EXPECT_DOUBLE_EQ(param->rc.rfConstant, 20.0);
    EXPECT_EQ(param->bEnableWavefront, 0);
    reset_param();
    setup(64, 64, 25, 1, "--high-tier --level-idc 4 --no-repeat-headers --info");
    EXPECT_EQ(param->bHighTier, 1);
    EXPECT_EQ(param->bRepeatHeaders, 0);
    EXPECT_EQ(param->bEmitInfoSEI, 1);
}

TEST_F(Param, PresetTuneRequestAndDefaults) {
    reset_param();
    encoder_setup s = setup(64, 48, 30000, 1001, "--preset ultrafast --tune zerolatency --keyint 7");
    EXPECT_FALSE(s.input_is_16bit);
    // 900900 is 1001/30000 of 27,000,000, so the duration is counted at 27,000,000 per second. At
    // the same rate, 1/100 fps would give 2,700,000,000, which the error table expects to be
    // refused as out of range.
    EXPECT_EQ(s.frame_duration, 900900);
    EXPECT_EQ(param->bframes, 0); // zerolatency
    EXPECT_EQ(param->keyframeMax, 7);
    EXPECT_EQ(param->sourceWidth, 64);
    EXPECT_EQ(param->sourceHeight, 48);
    EXPECT_EQ(param->fpsNum, 30000u);
    EXPECT_EQ(param->fpsDenom, 1001u);
    // These four are the values an open sets when the text does not name them. bAnnexB follows the
    // annex_b field of the open request.
    EXPECT_EQ(param->bRepeatHeaders, 1);
    EXPECT_EQ(param->bEmitHRDSEI, 1);
    EXPECT_EQ(param->bEmitInfoSEI, 0);
    EXPECT_EQ(param->bAnnexB, 1);
    reset_param();
    s = setup(64, 48, 25, 1, "--preset fast --vorlanefifopix10 --keyint 9", 0);
    // The marker switches input to 16-bit, and the returned text is the cut text, with its doubled
    // blank, that the options were read from.
    EXPECT_TRUE(s.input_is_16bit);
    EXPECT_EQ(s.text, "--preset fast  --keyint 9");
    EXPECT_EQ(param->keyframeMax, 9);
    EXPECT_EQ(param->bAnnexB, 0);
}

// At 1920x1080, 1280x576 and 1024x720 the expected triple is 1/1/1, while at 720x576 and 1278x718
// it is 6/1/6. So a width of at least 1280 or a height of at least 720 selects 1. "--uhd-bd" gives
// 9/16/9 at any size, even 640x480.
TEST_F(Param, ColourDescriptionThresholds) {
    struct colour_case {
        std::int32_t w, h;
        const char* text;
        int prim, trc, matrix;
    } cases[] = {
        {1920, 1080, "--crf 20", 1, 1, 1},
        {720, 576, "--crf 20", 6, 1, 6},
        {1280, 576, "--crf 20", 1, 1, 1},
        {1024, 720, "--crf 20", 1, 1, 1},
        {1278, 718, "--crf 20", 6, 1, 6},
        {1920, 1080, "--colorprim bt2020", 1, 1, 1},
        {1920, 1080, "--uhd-bd", 9, 16, 9},
        {640, 480, "--uhd-bd", 9, 16, 9},
    };
    for (const colour_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.text);
        reset_param();
        setup(c.w, c.h, 25, 1, c.text);
        EXPECT_EQ(param->vui.colorPrimaries, c.prim);
        EXPECT_EQ(param->vui.transferCharacteristics, c.trc);
        EXPECT_EQ(param->vui.matrixCoeffs, c.matrix);
    }
}

// With "--uhd-bd", keyint is capped at about one second of frames: 24 for 24000/1001 fps, and 25
// at 25 fps when none is given. A keyint of 10 is kept. References stay at 6 or below, and the VBV
// limit is 40001 unless a higher bitrate raises both fields. At 1280x720 the other limits still
// apply but uhdBluray stays 0.
TEST_F(Param, UhdBdLimits) {
    struct uhd_case {
        std::int32_t w, h;
        std::uint32_t num, den;
        const char* text;
        int keymax, refs, bitrate_vbv, uhd;
    } cases[] = {
        {3840, 2160, 24000, 1001, "--uhd-bd --keyint 250 --ref 6", 24, 6, 40001, 1},
        {3840, 2160, 24000, 1001, "--uhd-bd --bitrate 60000", 24, 3, 60000, 1},
        {1920, 1080, 50, 1, "--uhd-bd --keyint 10", 10, 3, 40001, 1},
        {1280, 720, 25, 1, "--uhd-bd", 25, 3, 40001, 0},
    };
    for (const uhd_case& c : cases) {
        SCOPED_TRACE(c.text);
        reset_param();
        setup(c.w, c.h, c.num, c.den, c.text);
        EXPECT_EQ(param->keyframeMax, c.keymax);
        EXPECT_EQ(param->keyframeMin, 1);
        EXPECT_LE(param->maxNumReferences, 6);
        EXPECT_EQ(param->levelIdc, 51);
        EXPECT_EQ(param->bHighTier, 1);
        EXPECT_EQ(param->bEnableAccessUnitDelimiters, 1);
        EXPECT_EQ(param->bEmitHRDSEI, 1);
        EXPECT_EQ(param->bOpenGOP, 0);
        EXPECT_EQ(param->bEnableTemporalSubLayers, 0);
        EXPECT_EQ(param->vui.aspectRatioIdc, 1);
        EXPECT_EQ(param->vui.bEnableChromaLocInfoPresentFlag, 1);
        EXPECT_EQ(param->vui.chromaSampleLocTypeTopField, 2);
        EXPECT_EQ(param->vui.chromaSampleLocTypeBottomField, 2);
        EXPECT_EQ(param->rc.vbvMaxBitrate, c.bitrate_vbv);
        EXPECT_EQ(param->rc.vbvBufferSize, c.bitrate_vbv);
        EXPECT_EQ(param->uhdBluray, c.uhd);
    }
    reset_param();
    setup(4096, 2160, 25, 1, "--level-idc 51");
    // At 4096x2160, the requested level 51 ends up as 0.
    EXPECT_EQ(param->levelIdc, 0);
    reset_param();
    // Without "--uhd-bd", a bitrate with level 51 and high tier still sets both VBV fields to that
    // bitrate.
    setup(1920, 1080, 25, 1, "--level-idc 51 --high-tier 1 --bitrate 50000");
    EXPECT_EQ(param->rc.vbvMaxBitrate, 50000);
    EXPECT_EQ(param->rc.vbvBufferSize, 50000);
}

// A zero in either rate term, also when given through "--fps", fails. Changing the picture size
// through the options fails, but restating the same size alongside "--fps 50" passes. Every colour
// format except i420 is named in its message. Zero, negative and 40000-wide pictures fail as out
// of range.
TEST_F(Param, ErrorTexts) {
    struct error_case {
        std::int32_t w, h;
        std::uint32_t num, den;
        const char* text;
        const char* error;
    } cases[] = {
        {64, 64, 0, 1, "--crf 18", "module_h265_encode frame rate with a zero term"},
        {64, 64, 25, 0, "--crf 18", "module_h265_encode frame rate with a zero term"},
        {64, 64, 1, 100, "--crf 18", "module_h265_encode frame duration out of range"},
        {64, 64, 25, 1, "--fps 0/1", "module_h265_encode frame rate with a zero term"},
        {64, 64, 25, 1, "--input-res 128x128", "module_h265_encode encode opts change the picture size"},
        {64, 64, 25, 1, "--input-csp i400",
         "module_h265_encode encode opts change the colour format to i400; the module feeds 4:2:0 only"},
        {64, 64, 25, 1, "--input-csp i422",
         "module_h265_encode encode opts change the colour format to i422; the module feeds 4:2:0 only"},
        {64, 64, 25, 1, "--input-csp i444",
         "module_h265_encode encode opts change the colour format to i444; the module feeds 4:2:0 only"},
        {64, 64, 25, 1, "--input-csp i420", ""},
        {0, 64, 25, 1, "--crf 18", "module_h265_encode picture size out of range"},
        {-64, 64, 25, 1, "--crf 18", "module_h265_encode picture size out of range"},
        {40000, 40000, 25, 1, "--crf 18", "module_h265_encode picture size out of range"},
        {64, 64, 25, 1, "--input-res 64x64 --fps 50", ""},
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.text);
        reset_param();
        EXPECT_EQ(error_of(c.w, c.h, c.num, c.den, c.text), c.error);
    }
}

// What the library refuses is reported by name, value and result, and
// changes nothing else: the open goes on with what it accepted.
TEST_F(Param, RefusalsNameTheOptionTheLibraryRefused) {
    // Builds the expected refusal from the option name, its value (or nullopt for a valueless
    // option) and the library result code.
    const auto r = [](const char* name, std::optional<std::string> value, int result) {
        return option_refusal{name, std::move(value), result};
    };
    struct {
        const char* text;
        option_refusals want;
    } cases[] = {
        {"--preset slow --crf 20 --keyint 50", {}},
        {"--preset nosuch", {r("preset", "nosuch", -1)}},
        {"--tune nosuch --crf 20", {r("tune", "nosuch", -1)}},
        {"--preset nosuch --tune grain", {r("preset", "nosuch", -1)}},
        {"--nosuchflag 3", {r("nosuchflag", "3", X265_PARAM_BAD_NAME)}},
        {"--crf abc", {r("crf", "abc", X265_PARAM_BAD_VALUE)}},
        {"--crf", {r("crf", std::nullopt, X265_PARAM_BAD_VALUE)}},
        // Refused by its own parse and again when the profile is applied.
        {"--profile main", {r("profile", "main", -1), r("profile", "main", -1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        reset_param();
        // Every case opens at 1280x720, 25 fps. When the preset is refused, the tune in the same
        // text is not reported, and a valueless "--crf" is reported with no value.
        EXPECT_EQ(setup(1280, 720, 25, 1, c.text).refusals, c.want);
    }
}

// A peer's name and value reach a terminal only in printable ASCII, quoted
// so that blanks and quotes in them cannot be mistaken, and cut when long.
TEST(RefusalWarning, NamesOptionValueAndResultInPrintableText) {
    // A value of exactly the limit length is printed whole; one more character cuts it to the
    // limit and puts "..." after the closing quote.
    const std::string cut(refusal_text_limit, 'v');
    struct {
        option_refusal refusal;
        std::string line;
    } cases[] = {
        {{"crf", std::string("abc"), -2},
         "vellcore [warning]: x265 refused option \"crf\" with value \"abc\" (result -2)\n"},
        {{"crf", std::nullopt, -2}, "vellcore [warning]: x265 refused option \"crf\" without a value (result -2)\n"},
        {{"a\"b\\c", std::string("\x1b[2J\x7f\xff"), -1},
         "vellcore [warning]: x265 refused option \"a\\\"b\\\\c\" with value \"\\x1b[2J\\x7f\\xff\" (result -1)\n"},
        {{"x", cut, -1}, "vellcore [warning]: x265 refused option \"x\" with value \"" + cut + "\" (result -1)\n"},
        {{"x", cut + "w", -1},
         "vellcore [warning]: x265 refused option \"x\" with value \"" + cut + "\"... (result -1)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The returned line ends with a newline, and a valueless refusal reads "without a value"
        // in place of the quoted value.
        EXPECT_EQ(refusal_warning(c.refusal), c.line);
    }
}

} // namespace
} // namespace vellcore
