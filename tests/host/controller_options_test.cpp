// vellcore-ctl's option text, end to end: the real tool, the real worker,
// and beside them Debian's x265 command line. Refused options end the job
// before anything starts; options written as the command line takes them
// reach the encoder; the library hears what the command line would tell it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host_test_support.h"

using namespace host_test;

namespace {

constexpr std::uint32_t kJobMs = 120000;

class ControllerOptions : public channel_test {
protected:
    // Runs the tool on input with the option text; its exit code, with its
    // standard error in err_.
    int run_tool(const std::string& opts, const std::string& input, const std::string& output,
                 const std::vector<std::string>& extra = {}) {
        channel_ = channel_for("opt");
        std::vector<std::string> args = {VELLCORE_CTL_PATH, "--worker", worker_, "--channel",
                                         channel_,          "--quiet",  "--opts", opts};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(input);
        args.push_back(output);
        const int code = run_program(args, kJobMs, "", dir_.file("err"));
        err_ = read_file(dir_.file("err"));
        return code;
    }

    // The same through a shell, for standard input from a file.
    int run_tool_on_pipe(const std::string& opts, const std::string& input, const std::string& output) {
        channel_ = channel_for("opt");
        const std::string cmd = "cat '" + input + "' | '" + VELLCORE_CTL_PATH + "' --worker '" + worker_ +
                                "' --channel " + channel_ + " --quiet --opts '" + opts + "' - '" + output +
                                "' 2> '" + dir_.file("err") + "'";
        const int code = run_program({"/bin/sh", "-c", cmd}, kJobMs);
        err_ = read_file(dir_.file("err"));
        return code;
    }

    // x265's command line on input with the option text, beside the stream
    // settings the worker's open makes below 1280x720 (repeated headers,
    // HRD, no information SEI, the colour description of the size); its
    // exit code.
    int run_reference(const std::string& opts, const std::string& input, const std::string& output) {
        std::vector<std::string> args = {"x265", "--input", input, "--output-depth", "12"};
        std::istringstream words(opts);
        for (std::string word; words >> word;)
            args.push_back(word);
        for (const char* setting : {"--repeat-headers", "--hrd", "--no-info", "--colorprim", "smpte170m", "--transfer",
                                    "bt709", "--colormatrix", "smpte170m", "--log-level", "error", "--no-progress"})
            args.push_back(setting);
        args.push_back("--output");
        args.push_back(output);
        return run_program(args, kJobMs, "", dir_.file("x265.err"));
    }

    // A clip of x265's test pattern, which rate control has to work for.
    std::string pattern_clip(const std::string& name, int pictures) {
        const std::string path = dir_.file(name);
        EXPECT_EQ(run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25",
                               "-frames:v", std::to_string(pictures), "-pix_fmt", "yuv420p", path},
                              60000),
                  0);
        return path;
    }

    // A clip of write_y4m's pictures whose aspect field is aspect.
    std::string clip_with_aspect(const std::string& name, const std::string& aspect) {
        const std::string plain = dir_.file(name + ".plain"), path = dir_.file(name);
        write_y4m(plain, 64, 64, 3);
        std::string bytes = read_file(plain);
        const std::string field = " A1:1 ";
        bytes.replace(bytes.find(field), field.size(), " " + aspect + " ");
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    temp_dir dir_;
    std::string worker_ = VELLCORE_PATH;
    std::string err_;
    // The channel of the last run.
    std::string channel_;
};

// The NAL units of an Annex B stream that carry slices (types 0 to 31):
// what rate control decides, without the parameter sets and SEI that the
// worker and the command line set apart.
std::vector<std::string> slice_units(const std::string& stream) {
    std::vector<std::size_t> starts;
    for (std::size_t at = stream.find(std::string("\0\0\1", 3)); at != std::string::npos;
         at = stream.find(std::string("\0\0\1", 3), at + 3))
        starts.push_back(at + 3);
    std::vector<std::string> slices;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        while (k + 1 < starts.size() && end > starts[k] && stream[end - 1] == '\0')
            --end; // the zero byte of a four-byte start code
        const int type = (static_cast<unsigned char>(stream[starts[k]]) >> 1) & 0x3f;
        if (type < 32)
            slices.push_back(stream.substr(starts[k], end - starts[k]));
    }
    return slices;
}

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while ((at = text.find_first_not_of(' ', at)) != std::string::npos) {
        const std::size_t end = text.find(' ', at);
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

// The options string of x265's information SEI, each option between blanks.
std::string info_options(const std::string& stream) {
    const std::size_t at = stream.find("options: ");
    if (at == std::string::npos)
        return "";
    const std::size_t end = stream.find('\0', at);
    // Appended rather than put in front, which gcc 12's Release build takes
    // for an overlapping copy.
    std::string options(1, ' ');
    options += stream.substr(at, end == std::string::npos ? std::string::npos : end - at);
    options += ' ';
    return options;
}

std::string probe(const std::string& hevc, const std::string& entries, const std::string& scratch) {
    const std::string out = scratch + "/probe";
    if (run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", entries, "-of",
                     "default=nw=1:nk=1", hevc},
                    60000, out) != 0)
        return "";
    std::string text = read_file(out);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

TEST_F(ControllerOptions, RefusedBeforeAnythingStarts) {
    struct row {
        std::string opts;
        std::string says; // after "vellcore-ctl: "
    };
    const std::vector<row> rows = {
        {"--preset nosuch", "--preset nosuch: x265 has no such preset (ultrafast superfast"},
        {"--tune=nosuch", "--tune=nosuch: x265 has no such tune (psnr ssim"},
        {"--nosuchflag 3", "--nosuchflag 3: x265 has no such option"},
        {"--crf abc", "--crf abc: x265 refuses the value"},
        {"--profile main", "--profile main: the 12-bit encoder cannot make this profile"},
        {"--preset fast --crf", "--crf: needs a value"},
        {"-F", "-F: needs a value"},
        {"--aud=1", "--aud=1: takes no value"},
        {"--li 1", "--li 1: ambiguous: x265's command line has --limit-tu, --limit-refs, --limit-modes and --limit-sao"},
        // What only the encoder's open refuses, refused the same way.
        {"--crf 52", "--crf 52: x265 refuses it (Valid quality based range: -qpBDOffsetY to 51)"},
        {"--bframes 17", "--bframes 17: x265 refuses it (max consecutive bframe count must be 16 or smaller)"},
        {"--preset fast --ctu 8", "--ctu 8: x265 refuses it (max cu size must be 16, 32, or 64)"},
        {"--aq-mode 5", "--aq-mode 5: x265 refuses it (Aq-Mode is out of range)"},
        {"--input-csp i444", "--input-csp i444: the encode module refuses it (encode opts change the colour format to i444; the module feeds 4:2:0 only)"},
        {"--aud out.hevc", "out.hevc: not an option"},
        {"--seek 3", "--seek 3: x265's command line reads this option itself"},
        {"-o x.hevc", "-o x.hevc: x265's command line reads this option itself"},
        {"--input-res 64x64", "--input-res 64x64: x265's command line reads this option itself"},
        {"--fps 30", "--fps 30: x265's command line reads this option itself"},
        {"--input-depth 8", "--input-depth 8: x265's command line reads this option itself"},
        {"--y4m", "--y4m: x265's command line reads this option itself"},
        {"-D10", "-D10: x265's command line reads this option itself"},
        {"--frames=abc", "--frames=abc: x265 refuses the value"},
    };
    const std::string clip = dir_.file("clip.y4m");
    write_y4m(clip, 64, 64, 2);
    // A worker that only tells that it was started.
    const std::string started = dir_.file("started");
    worker_ = dir_.file("worker.sh");
    std::ofstream(worker_) << "#!/bin/sh\ntouch '" << started << "'\n";
    std::filesystem::permissions(worker_, std::filesystem::perms::owner_all);
    for (const row& r : rows) {
        SCOPED_TRACE(r.opts);
        const std::string out = dir_.file("out.hevc");
        EXPECT_EQ(run_tool(r.opts, clip, out), 2) << err_;
        EXPECT_NE(err_.find("vellcore-ctl: " + r.says), std::string::npos) << err_;
        EXPECT_FALSE(std::filesystem::exists(started)) << "a worker was started";
        EXPECT_FALSE(std::filesystem::exists(out)) << "the job began";
        EXPECT_EQ(leftover_objects(channel_), std::vector<std::string>{});
    }
}

// Spellings of one option give one stream, and so does the 16-bit marker,
// for which the controller feeds the module 16-bit pictures.
TEST_F(ControllerOptions, SpellingsAndTheMarkerGiveTheSameStream) {
    const std::string clip = dir_.file("clip.y4m");
    write_y4m(clip, 96, 64, 6);
    const std::string reference = dir_.file("reference.hevc");
    ASSERT_EQ(run_tool("--preset ultrafast", clip, reference), 0) << err_;
    ASSERT_EQ(count_decoded_frames(reference, dir_.path()), 6);
    for (const char* opts : {"--preset=ultrafast", "-pultrafast --vorlanefifopix10"}) {
        SCOPED_TRACE(opts);
        const std::string out = dir_.file("out.hevc");
        ASSERT_EQ(run_tool(opts, clip, out), 0) << err_;
        EXPECT_TRUE(read_file(out) == read_file(reference)) << "the streams differ";
    }
}

// The information SEI tells what the library was given: short options,
// glued and apart, --frames taken by the job, the count of the clip.
TEST_F(ControllerOptions, ShortOptionsFramesAndTheCountReachTheEncoder) {
    const std::string clip = dir_.file("clip.y4m");
    write_y4m(clip, 64, 64, 12);
    const std::string out = dir_.file("out.hevc");
    ASSERT_EQ(run_tool("--info -F1 -b 0 -I7 -i 3 -q30 -m1 -s 32 --no-weightp -w -f 5", clip, out), 0) << err_;
    EXPECT_EQ(count_decoded_frames(out, dir_.path()), 5);
    const std::string options = info_options(read_file(out));
    for (const char* given : {" frame-threads=1 ", " bframes=0 ", " keyint=7 ", " min-keyint=3 ", " qp=30 ",
                              " subme=1 ", " ctu=32 ", " weightp ", " total-frames=5 "})
        EXPECT_NE(options.find(given), std::string::npos) << given << " not in" << options;

    // The whole file, and from a pipe no count, as the command line.
    ASSERT_EQ(run_tool("--info --frames=0", clip, out), 0) << err_;
    EXPECT_NE(info_options(read_file(out)).find(" total-frames=12 "), std::string::npos);
    ASSERT_EQ(run_tool_on_pipe("--info", clip, out), 0) << err_;
    EXPECT_EQ(count_decoded_frames(out, dir_.path()), 12);
    EXPECT_NE(info_options(read_file(out)).find(" total-frames=0 "), std::string::npos);
}

// Told the clip's length, ABR makes the decisions of x265's command line:
// beside it, given the stream settings the worker's open makes (repeated
// headers, HRD, no information SEI, the colour description of the size),
// the slices are the same.
TEST_F(ControllerOptions, RateControlMatchesTheCommandLine) {
    if (run_program({"x265", "--version"}, 30000, "", dir_.file("version")) != 0)
        GTEST_SKIP() << "no x265 command line";
    const std::string clip = pattern_clip("pattern.y4m", 30);
    const std::string tool = dir_.file("tool.hevc"), ours = dir_.file("ours.hevc");
    const std::string opts = "--preset superfast --bitrate 150";
    ASSERT_EQ(run_program({"x265",
                           "--input",
                           clip,
                           "--output-depth",
                           "12",
                           "--preset",
                           "superfast",
                           "--bitrate",
                           "150",
                           "--repeat-headers",
                           "--hrd",
                           "--no-info",
                           "--colorprim",
                           "smpte170m",
                           "--transfer",
                           "bt709",
                           "--colormatrix",
                           "smpte170m",
                           "--log-level",
                           "error",
                           "--no-progress",
                           "--output",
                           tool},
                          kJobMs),
              0);
    ASSERT_EQ(run_tool(opts, clip, ours), 0) << err_;
    const std::vector<std::string> expected = slice_units(read_file(tool)), got = slice_units(read_file(ours));
    EXPECT_EQ(got.size(), 30u);
    EXPECT_TRUE(got == expected) << "the slices differ from the command line's";
}

// A shortened name is the option x265's command line takes it for: the tool
// gives the same stream for both spellings, and so do we; --dither changes
// nothing for 8-bit input, there as here.
TEST_F(ControllerOptions, ShortenedNamesAndDitherDecodeAsTheCommandLine) {
    if (run_program({"x265", "--version"}, 30000, "", dir_.file("version")) != 0)
        GTEST_SKIP() << "no x265 command line";
    struct row {
        const char* shortened;
        const char* full;
    } rows[] = {
        {"--min-cu 16", "--min-cu-size 16"},
        {"--limit-ref 3", "--limit-refs 3"},
        {"--limit-mode", "--limit-modes"},
        {"--no-b", "--no-b-adapt"},
        {"--dither", ""},
    };
    const std::string clip = dir_.file("clip.y4m");
    write_y4m(clip, 64, 64, 6);
    const auto tool_stream = [&](const std::string& opts) {
        const std::string out = dir_.file("tool.hevc");
        std::vector<std::string> args = {"x265", "--input", clip, "--info", "--log-level", "error", "--no-progress"};
        for (const std::string& word : split_words(opts))
            args.push_back(word);
        args.insert(args.end(), {"--output", out});
        EXPECT_EQ(run_program(args, kJobMs), 0) << opts;
        return read_file(out);
    };
    const auto our_stream = [&](const std::string& opts) {
        const std::string out = dir_.file("ours.hevc");
        EXPECT_EQ(run_tool("--info " + opts, clip, out), 0) << err_;
        return read_file(out);
    };
    const std::string plain = our_stream("");
    for (const row& r : rows) {
        SCOPED_TRACE(r.shortened);
        EXPECT_TRUE(tool_stream(r.shortened) == tool_stream(r.full)) << "the tool reads it otherwise";
        const std::string full = our_stream(r.full);
        EXPECT_TRUE(our_stream(r.shortened) == full) << "the streams differ";
        EXPECT_EQ(full == plain, std::string(r.full).empty()) << "the option changes nothing";
    }
}

// Where the worker's own rules set a value over an option, one warning per
// option says what the stream carries, and the job goes on.
TEST_F(ControllerOptions, WorkerOverridesAreWarnedAndTheJobGoesOn) {
    const std::string clip = dir_.file("clip.y4m"), out = dir_.file("out.hevc");
    write_y4m(clip, 64, 64, 3);
    ASSERT_EQ(run_tool("--preset ultrafast --colorprim bt2020 --transfer smpte2084 --colormatrix bt2020nc", clip, out),
              0)
        << err_;
    for (const char* line : {"vellcore-ctl: warning: --colorprim bt2020: the stream carries --colorprim smpte170m "
                             "instead; the worker describes the colour by the picture size",
                             "vellcore-ctl: warning: --transfer smpte2084: the stream carries --transfer bt709 instead",
                             "vellcore-ctl: warning: --colormatrix bt2020nc: the stream carries --colormatrix "
                             "smpte170m instead"})
        EXPECT_NE(err_.find(line), std::string::npos) << line << " not in " << err_;
    EXPECT_EQ(probe(out, "stream=color_primaries,color_transfer,color_space", dir_.path()),
              "smpte170m\nbt709\nsmpte170m");
    EXPECT_EQ(count_decoded_frames(out, dir_.path()), 3);

    ASSERT_EQ(run_tool("--preset ultrafast --uhd-bd", clip, out), 0) << err_;
    EXPECT_NE(err_.find("vellcore-ctl: warning: --uhd-bd: the stream carries x265's UHD Blu-ray mode off instead"),
              std::string::npos)
        << err_;
    ASSERT_EQ(run_tool("--preset ultrafast --colorprim smpte170m", clip, out), 0) << err_;
    EXPECT_EQ(err_.find("vellcore-ctl: warning"), std::string::npos) << err_;
}

// The tool's own command line: its versions, a size with a zero side, and
// an empty option text, which is no options.
TEST_F(ControllerOptions, TheToolsOwnArguments) {
    const std::string said = dir_.file("said");
    ASSERT_EQ(run_program({VELLCORE_CTL_PATH, "--version"}, kJobMs, said), 0);
    const std::string version = read_file(said);
    EXPECT_EQ(version.rfind("vellcore-ctl ", 0), 0u) << version;
    EXPECT_NE(version.find("\nx265 3."), std::string::npos) << version;

    const std::string clip = dir_.file("clip.y4m");
    write_y4m(clip, 64, 64, 3);
    for (const char* size : {"64x0", "0x64"}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(run_program({VELLCORE_CTL_PATH, "--size", size, clip, dir_.file("sized.hevc")}, kJobMs, "", said), 2);
        EXPECT_NE(read_file(said).find("bad value '" + std::string(size) + "' for --size"), std::string::npos)
            << read_file(said);
    }

    const std::string given = dir_.file("given.hevc"), empty = dir_.file("empty.hevc");
    ASSERT_EQ(run_tool("--preset medium", clip, given), 0) << err_;
    for (const char* opts : {"", "   "}) {
        SCOPED_TRACE(std::string("\"") + opts + "\"");
        ASSERT_EQ(run_tool(opts, clip, empty), 0) << err_;
        EXPECT_TRUE(read_file(empty) == read_file(given)) << "the streams differ";
    }
}

TEST_F(ControllerOptions, ChunkJobSucceedsWithTheChunksUnits) {
    const std::string clip = dir_.file("clip.y4m"), out = dir_.file("out.hevc");
    write_y4m(clip, 64, 64, 20);
    ASSERT_EQ(run_tool("--preset ultrafast --no-open-gop --chunk-start 5 --chunk-end 14", clip, out), 0) << err_;
    EXPECT_EQ(count_decoded_frames(out, dir_.path()), 10);
}

// A chunk gives the command line's pictures, slice for slice: when its
// units come only in the drain (a lookahead deeper than the clip), when
// they come while pictures go in, when the chunk runs past the clip's end,
// is cut by -f or begins after the clip, and from a pipe (where the
// command line, reading the file, is told a count that CRF does not use).
TEST_F(ControllerOptions, ChunkGivesTheCommandLinesSlices) {
    if (run_program({"x265", "--version"}, 30000, "", dir_.file("version")) != 0)
        GTEST_SKIP() << "no x265 command line";
    const std::string chunk = " --no-open-gop --chunk-start 3 --chunk-end 6";
    struct row {
        std::string opts;
        std::int32_t width, height;
        int pictures;
        bool pipe;
        std::size_t units;
    } rows[] = {
        {"--preset ultrafast" + chunk, 64, 64, 10, false, 4},
        {"--preset ultrafast" + chunk, 64, 64, 30, false, 4},
        {"--preset ultrafast" + chunk, 64, 64, 5, false, 3},
        {"--preset ultrafast -f 4" + chunk, 64, 64, 10, false, 2},
        {"--preset ultrafast --no-open-gop --chunk-start 12 --chunk-end 15", 64, 64, 10, false, 0},
        {"--preset medium" + chunk, 320, 240, 10, false, 4},
        {"--preset medium --frames 6" + chunk, 320, 240, 10, false, 4},
        {"--preset medium" + chunk, 320, 240, 10, true, 4},
        // One frame thread without WPP: VBV is deterministic then.
        {"--preset medium -F 1 --no-wpp --bitrate 300 --vbv-maxrate 300 --vbv-bufsize 600 --no-open-gop "
         "--chunk-start 5 --chunk-end 12",
         320, 240, 20, false, 8},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.opts + ", " + std::to_string(r.width) + "x" + std::to_string(r.height) + ", " +
                     std::to_string(r.pictures) + " pictures" + (r.pipe ? " from a pipe" : ""));
        const std::string clip = dir_.file("clip.y4m"), tool = dir_.file("tool.hevc"), ours = dir_.file("ours.hevc");
        write_y4m(clip, r.width, r.height, r.pictures);
        ASSERT_EQ(run_reference(r.opts, clip, tool), 0) << read_file(dir_.file("x265.err"));
        ASSERT_EQ(r.pipe ? run_tool_on_pipe(r.opts, clip, ours) : run_tool(r.opts, clip, ours), 0) << err_;
        const std::vector<std::string> expected = slice_units(read_file(tool)), got = slice_units(read_file(ours));
        EXPECT_EQ(expected.size(), r.units);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t k = 0; k < got.size(); ++k)
            EXPECT_TRUE(got[k] == expected[k]) << "slice " << k << " differs from the command line's";
    }
}

TEST_F(ControllerOptions, Y4mAspectBecomesTheStreamsSampleAspect) {
    struct row {
        const char* field;
        const char* opts;
        const char* sar;
    } rows[] = {
        {"A16:11", "--preset ultrafast", "16:11"},
        {"A16:11", "--preset ultrafast --sar 4:3", "4:3"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.field) + " " + r.opts);
        const std::string clip = clip_with_aspect("aspect.y4m", r.field), out = dir_.file("out.hevc");
        ASSERT_EQ(run_tool(r.opts, clip, out), 0) << err_;
        EXPECT_EQ(probe(out, "stream=sample_aspect_ratio", dir_.path()), r.sar);
    }
}

} // namespace
