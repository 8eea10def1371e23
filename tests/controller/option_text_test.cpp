// The controller's reading of an option text, as x265's command line reads
// its arguments, and the rules it derives from the library: pure steps,
// checked as tables, the library ones against the real 12-bit library.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "option_text.h"
#include "picture_source.h"
#include "x265_command_line.h"
#include "x265_options.h"

namespace vctl {

// Defined in vctl, outside the anonymous namespace, so gtest finds it by argument lookup. A
// failing comparison of option_problems then prints each entry as {"option", "reason"} rather than
// as raw bytes.
void PrintTo(const option_problem& p, std::ostream* os) {
    *os << "{\"" << p.option << "\", \"" << p.reason << "\"}";
}

namespace {

// An option carrying a value. `written` is the option as the user wrote it, and the tables compare
// it because refusals and warnings name options that way.
text_option opt(const char* name, const char* value, const char* written) {
    return {name, std::string(value), written};
}
// A flag, whose value is nullopt rather than an empty string. That keeps "--aud" apart from
// "--crf=", which the reading refuses.
text_option flag(const char* name, const char* written) {
    return {name, std::nullopt, written};
}

// One row of the reading table: the input text, then the options and the problems it must give,
// each in order.
struct read_case {
    const char* text;
    std::vector<text_option> options;
    option_problems problems;
};

// Runs read_as_command_line over a table of texts and compares both of its results whole. A
// refused option must leave no entry in `options`, and an accepted one no problem.
TEST(ReadAsCommandLine, Table) {
    // Rows are read left to right. "-wF2 -w" shows a cluster: "-w" is a flag, so the rest of the
    // word, "F2", is read as "-F" with the value 2. "--crf --aud" shows that a following word
    // starting with "--" is not taken as a value, although "--preset -x" takes "-x".
    const read_case cases[] = {
        {"", {}, {}},
        {"--preset ultrafast", {opt("preset", "ultrafast", "--preset ultrafast")}, {}},
        {"--preset=ultrafast --tune=psnr --deblock=2",
         {opt("preset", "ultrafast", "--preset=ultrafast"), opt("tune", "psnr", "--tune=psnr"),
          opt("deblock", "2", "--deblock=2")},
         {}},
        {"--zones=0,10,q=20 --deblock=-1:-1",
         {opt("zones", "0,10,q=20", "--zones=0,10,q=20"), opt("deblock", "-1:-1", "--deblock=-1:-1")},
         {}},
        // A value is the next word whatever it begins with, as getopt takes it.
        {"--cbqpoffs -3 --preset -x", {opt("cbqpoffs", "-3", "--cbqpoffs -3"), opt("preset", "-x", "--preset -x")}, {}},
        {"  --crf\t20   --no-open-gop --aud ",
         {opt("crf", "20", "--crf 20"), flag("no-open-gop", "--no-open-gop"), flag("aud", "--aud")},
         {}},
        // Short options, apart and glued, and a cluster of flags before one.
        {"-p ultrafast -pfast -F 1 -F4",
         {opt("preset", "ultrafast", "-p ultrafast"), opt("preset", "fast", "-pfast"),
          opt("frame-threads", "1", "-F 1"), opt("frame-threads", "4", "-F4")},
         {}},
        {"-t psnr -P main12 -q 30 -I 50 -i 5 -b 2 -m 3 -s 32 -f 9",
         {opt("tune", "psnr", "-t psnr"), opt("profile", "main12", "-P main12"), opt("qp", "30", "-q 30"),
          opt("keyint", "50", "-I 50"), opt("min-keyint", "5", "-i 5"), opt("bframes", "2", "-b 2"),
          opt("subme", "3", "-m 3"), opt("ctu", "32", "-s 32"), opt("frames", "9", "-f 9")},
         {}},
        {"-wF2 -w", {flag("weightp", "-w"), opt("frame-threads", "2", "-F2"), flag("weightp", "-w")}, {}},
        {"-o out.hevc -r rec.yuv -D 10 -h -V -?",
         {opt("output", "out.hevc", "-o out.hevc"), opt("recon", "rec.yuv", "-r rec.yuv"),
          opt("output-depth", "10", "-D 10"), flag("help", "-h"), flag("version", "-V"), flag("help", "-?")},
         {}},
        // Names the command line does not know are the library's: a value
        // is taken when one follows.
        {"--total-frames 40 --nosuchflag --crf 20 --nosuchflag 3",
         {opt("total-frames", "40", "--total-frames 40"), flag("nosuchflag", "--nosuchflag"),
          opt("crf", "20", "--crf 20"), opt("nosuchflag", "3", "--nosuchflag 3")},
         {}},
        {"--nosuch=1 --nosuch -2", {opt("nosuch", "1", "--nosuch=1"), opt("nosuch", "-2", "--nosuch -2")}, {}},
        // Names shortened as getopt_long takes them: the exact name first,
        // else the one it begins; names alike in kind stand for the first of
        // them in the tool's table, as "--no-b" is "--no-b-adapt" there.
        {"--min-cu 16 --limit-ref=3 --limit-mode --pres slow --no-b",
         {opt("min-cu-size", "16", "--min-cu 16"), opt("limit-refs", "3", "--limit-ref=3"),
          flag("limit-modes", "--limit-mode"), opt("preset", "slow", "--pres slow"), flag("no-b-adapt", "--no-b")},
         {}},
        {"--ref 2 --rc-look 10 --vbv-max 900", {opt("ref", "2", "--ref 2"), opt("rc-lookahead", "10", "--rc-look 10"),
                                                 opt("vbv-maxrate", "900", "--vbv-max 900")}, {}},
        {"--cr=2 --crf-m 30", {opt("crf", "2", "--cr=2"), opt("crf-max", "30", "--crf-m 30")}, {}},
        // Ambiguous as the tool finds them; a value that follows goes with
        // the refusal.
        {"--li 1 --limit --aud --fr=2",
         {flag("aud", "--aud")},
         {{"--li 1", "ambiguous: x265's command line has --limit-tu, --limit-refs, --limit-modes and --limit-sao"},
          {"--limit", "ambiguous: x265's command line has --limit-tu, --limit-refs, --limit-modes and --limit-sao"},
          {"--fr=2", "ambiguous: x265's command line has --frame-threads, --frame-skip, --frames and --frame-dup"}}},
        // The module's marker is a flag.
        {"--vorlanefifopix10 --preset fast",
         {flag("vorlanefifopix10", "--vorlanefifopix10"), opt("preset", "fast", "--preset fast")},
         {}},
        {"--vorlanefifopix10 fast",
         {flag("vorlanefifopix10", "--vorlanefifopix10")},
         {{"fast", "not an option (a value follows its option and holds no blank; INPUT and OUTPUT are "
                   "vellcore-ctl's own arguments)"}}},
        // What the command line refuses.
        {"--crf", {}, {{"--crf", "needs a value"}}},
        {"--crf --aud", {flag("aud", "--aud")}, {{"--crf", "needs a value"}}},
        {"--crf=", {}, {{"--crf=", "needs a value"}}},
        {"-F", {}, {{"-F", "needs a value"}}},
        {"-wF", {flag("weightp", "-w")}, {{"-F", "needs a value"}}},
        {"--aud=1", {}, {{"--aud=1", "takes no value"}}},
        {"--=1", {}, {{"--=1", "no option name"}}},
        {"-x -F2", {opt("frame-threads", "2", "-F2")}, {{"-x", "x265 has no such short option"}}},
        {"-1", {}, {{"-1", "x265 has no such short option"}}},
        {"--aud 5",
         {flag("aud", "--aud")},
         {{"5", "not an option (a value follows its option and holds no blank; INPUT and OUTPUT are "
                "vellcore-ctl's own arguments)"}}},
        {"-- --crf",
         {},
         {{"--crf", "not an option (a value follows its option and holds no blank; INPUT and OUTPUT are "
                    "vellcore-ctl's own arguments)"}}},
        // The worker's text cannot carry "--" inside a name or a value.
        {"--csv a--b.csv --crf=x--y --a--b",
         {},
         {{"--csv a--b.csv", "holds \"--\", which would begin another option in the worker's text"},
          {"--crf=x--y", "holds \"--\", which would begin another option in the worker's text"},
          {"--a--b", "holds \"--\", which would begin another option in the worker's text"}}},
    };
    // The same check for every row. Any row that fails is reported with its text.
    for (const read_case& c : cases) {
        // Labels every failure inside this iteration with the input text, so the failing row can
        // be found in the table.
        SCOPED_TRACE(c.text);
        std::vector<text_option> options;
        // Problems come back as the result and options through the out-parameter. Both vectors
        // start empty here, so whatever they hold was added by this one call.
        EXPECT_EQ(read_as_command_line(c.text, options), c.problems);
        EXPECT_EQ(options, c.options);
    }
}

// Every short option of the tool's own help stands for the long option the
// tool gives it, and takes a value exactly when that long option does.
TEST(ReadAsCommandLine, ShortOptionsTakeTheirLongOptionsKind) {
    // The short options the tool's help lists. 'w', 'h', 'V' and '?' are the flags; every other
    // letter takes a value.
    const std::string letters = "ptFfoDPqIibrmswhV?";
    for (char letter : letters) {
        SCOPED_TRACE(std::string(1, letter));
        // Each letter must map to a long name that find_long_option knows. If the lookup fails,
        // the name is printed.
        const std::string_view name = long_name_of_short(letter);
        // Starts as `none` so that a letter whose long option is found without a value kind reads
        // as a flag.
        cli_value kind = cli_value::none;
        ASSERT_TRUE(find_long_option(name, kind)) << name;
        // The expected kind comes from the letter alone. A table change that gives a flag letter a
        // value, or the reverse, fails here.
        const bool flag = letter == 'w' || letter == 'h' || letter == 'V' || letter == '?';
        EXPECT_EQ(kind == cli_value::none, flag);
    }
    // A letter the tool does not have maps to an empty name. The reading relies on this to refuse
    // "-x" and "-1".
    EXPECT_TRUE(long_name_of_short('x').empty());
}

// What the worker's item scan reads from our text is what was meant.
TEST(WorkerText, TheModuleScanReadsTheOptionsBack) {
    // Covers a short option with a value, the "=" form, a negative value, a cluster ("-wb3" is
    // "-w" and then "-b 3"), a quoted value, and the module's marker.
    const char* texts[] = {
        "-p ultrafast --crf=20 --no-open-gop -F2 --aud",
        "--aud --cbqpoffs -3 -wb3 --zones=0,10,q=20",
        "--vorlanefifopix10 --preset fast --csv \"a.csv\"",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        std::vector<text_option> options;
        // Only texts the reading accepts are used, so the round trip covers every option that was
        // read.
        ASSERT_TRUE(read_as_command_line(text, options).empty());
        // The text the worker would receive for these options.
        std::string worker = worker_text(options);
        // Takes the marker out of the worker text and reports whether it was there. The scan below
        // then sees the remaining text only.
        const bool marker = vellcore::cut_16bit_marker(worker);
        // What the scan must return: the name and value of each option read, in order, except the
        // marker.
        std::vector<vellcore::option_item> expected;
        for (const text_option& o : options)
            if (o.name != "vorlanefifopix10")
                expected.push_back({o.name, o.value});
        // The worker's own scan must rebuild exactly these pairs. This fails if worker_text writes
        // a value that the scan would split or quote differently.
        EXPECT_EQ(vellcore::scan_option_items(worker), expected) << worker;
        // The marker must be reported exactly when the user's text named it.
        EXPECT_EQ(marker, std::string(text).find("vorlanefifopix10") != std::string::npos);
    }
}

// One row for take_command_line_only: the frame count it must keep, the options it must refuse (as
// written), and the worker text of what it leaves behind.
struct only_case {
    const char* text;
    std::uint64_t frames;
    std::vector<std::string> refused; // as written
    std::string kept;                 // worker text of what remains
};

// Options that only x265's command line acts on are taken out of the list. --frames is honoured by
// storing its count; the rest are refused. Only library options stay for the worker.
TEST(TakeCommandLineOnly, FramesAreHonouredAndTheRestRefused) {
    // "-f 3 --crf 20 -f5" ends with 5 frames, because the last count wins, and leaves "--crf 20".
    // "--vers" is a shortened "--version" and is refused by that name as written. The dither
    // options are taken out without being refused.
    const only_case cases[] = {
        {"--crf 20 --frames 10", 10, {}, "--crf 20"},
        {"-f 3 --crf 20 -f5", 5, {}, "--crf 20"},
        {"--frames 0", 0, {}, ""},
        {"--seek 3 --crf 20 -o x.hevc --input in.y4m --output o.hevc --input-res 64x64 --fps 25 --input-depth 8 --y4m",
         0,
         {"--seek 3", "-o x.hevc", "--input in.y4m", "--output o.hevc", "--input-res 64x64", "--fps 25",
          "--input-depth 8", "--y4m"},
         "--crf 20"},
        {"-r rec.yuv --recon-depth 8 -D 12 --no-progress -h -V --fullhelp --qpfile q.txt --zonefile z.txt --vers",
         0,
         {"-r rec.yuv", "--recon-depth 8", "-D 12", "--no-progress", "-h", "-V", "--fullhelp", "--qpfile q.txt",
          "--zonefile z.txt", "--vers"},
         ""},
        // The tool dithers only input deeper than the encoder: taken, and
        // nothing for the worker.
        {"--dither --crf 20 --no-dither --dith", 0, {}, "--crf 20"},
    };
    // Each row starts from a fresh read of its text.
    for (const only_case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<text_option> options;
        ASSERT_TRUE(read_as_command_line(c.text, options).empty());
        std::uint64_t frames = 0;
        std::vector<std::string> refused;
        // Every refusal is recorded by its written text and must carry a reason.
        for (const option_problem& p : take_command_line_only(options, frames)) {
            refused.push_back(p.option);
            EXPECT_FALSE(p.reason.empty());
        }
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(frames, c.frames);
        // Whatever was taken out, honoured or refused, must be gone from the list that reaches the
        // worker.
        EXPECT_EQ(worker_text(options), c.kept);
    }
}

// One row for the --frames parsing: the text, the count expected, and whether the text is refused.
struct frames_case {
    const char* text;
    std::uint64_t frames; // 0: every picture
    bool refused;
};

// --frames as x265's command line reads it: a C integer, where a negative
// count, like 0, encodes every picture; the last one counts.
TEST(TakeCommandLineOnly, FramesAsTheCommandLineCountsThem) {
    // C-integer rules as the table shows them: "0x0c" is hexadecimal 12, "014" is octal 12, and
    // "09" is refused as a bad octal number. Twenty digits overflow, and the result is 0 (every
    // picture) rather than a refusal. With two counts the last one wins, so "-f 10 --frames -1"
    // gives 0.
    const frames_case cases[] = {
        {"-f -1", 0, false},
        {"--frames=-5", 0, false},
        {"--frames -1", 0, false},
        {"-f-1", 0, false},
        {"--frames 0", 0, false},
        {"-f -0", 0, false},
        {"-f 7", 7, false},
        {"-f +7", 7, false},
        {"-f 0x0c", 12, false},
        {"-f 014", 12, false},
        {"-f 99999999999999999999", 0, false},
        {"-f -99999999999999999999", 0, false},
        {"-f 10 --frames -1", 0, false},
        {"--frames -1 -f 10", 10, false},
        {"--frames abc", 0, true},
        {"--frames 1.5", 0, true},
        {"--frames 3a", 0, true},
        {"--frames 09", 0, true},
        {"--frames 0x", 0, true},
        {"-f +-1", 0, true},
        {"-f -", 0, true},
        {"--frames=", 0, true}, // refused by the reading already
    };
    for (const frames_case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<text_option> options;
        option_problems problems = read_as_command_line(c.text, options);
        // Starts at 99, so an expected 0 shows that take_command_line_only wrote it rather than
        // leaving the start value.
        std::uint64_t frames = 99;
        // Refusals from the reading and from the taking are pooled. This lets "--frames=", which
        // the reading already refuses, be checked alongside the others.
        for (option_problem& p : take_command_line_only(options, frames))
            problems.push_back(std::move(p));
        EXPECT_EQ(!problems.empty(), c.refused);
        if (c.refused) {
            // Each refused row refuses exactly one thing, named by the whole text, because every
            // such row holds a single option.
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0].option, c.text);
        } else {
            EXPECT_EQ(frames, c.frames);
        }
        // Whether honoured or refused, --frames never reaches the worker.
        EXPECT_EQ(worker_text(options), "");
    }
}

// One row for make_file_names_absolute: the directory, the text, the worker text expected once
// refused options are dropped, and each refusal with a fragment of its reason.
struct file_name_case {
    const char* directory;
    const char* text;
    std::string sent; // worker text of what is not refused
    // Each refusal as written, and a word of its reason.
    std::vector<std::pair<std::string, std::string>> refused;
};

// The names of files that the worker opens, made absolute against the
// controller's directory in every form the option may be written in; what
// names no file, or a file from / on, stays as it was.
TEST(MakeFileNamesAbsolute, Table) {
    // A directory with no blank and no "--", so that rows using it are refused only for their own
    // text.
    const char* const jobs = "/work/jobs";
    // "--cs log.csv" resolves the shortened name and sends "--csv" in full. "../b.dat" is joined
    // without being normalised. "/work/jobs/" does not double its slash. "Default" is not the
    // keyword "default", because case counts. "/work/my jobs" gives a blank in the name, which is
    // refused.
    const file_name_case cases[] = {
        {jobs, "--csv log.csv", "--csv /work/jobs/log.csv", {}},
        {jobs, "--csv=log.csv", "--csv /work/jobs/log.csv", {}},
        {jobs, "--cs log.csv", "--csv /work/jobs/log.csv", {}},
        {jobs, "--pass 1 --stats s.log", "--pass 1 --stats /work/jobs/s.log", {}},
        {jobs, "--stat=run/s.log", "--stats /work/jobs/run/s.log", {}},
        {jobs, "--analysis-save a.dat --analysis-load ../b.dat",
         "--analysis-save /work/jobs/a.dat --analysis-load /work/jobs/../b.dat", {}},
        {jobs, "--analysis-reuse-file r.dat --lambda-file l.txt",
         "--analysis-reuse-file /work/jobs/r.dat --lambda-file /work/jobs/l.txt", {}},
        {jobs, "--dhdr10-info d.json --nalu-file=n.txt", "--dhdr10-info /work/jobs/d.json --nalu-file /work/jobs/n.txt",
         {}},
        {jobs, "--scaling-list lists.txt", "--scaling-list /work/jobs/lists.txt", {}},
        // The library's own spellings of a name, and its quotes.
        {jobs, "--analysis_save a.dat --csv \"log.csv\"", "--analysis_save /work/jobs/a.dat --csv /work/jobs/log.csv",
         {}},
        // Keywords, exactly as the library takes them, name no file.
        {jobs, "--scaling-list default --scaling-list off", "--scaling-list default --scaling-list off", {}},
        {jobs, "--scaling-list Default", "--scaling-list /work/jobs/Default", {}},
        {jobs, "--csv /var/log/x.csv --stats=/tmp/s.log", "--csv /var/log/x.csv --stats /tmp/s.log", {}},
        {jobs, "--csv-log-level 2 --zones 0,10,q=20 --master-display L(1,1) --numa-pools 2",
         "--csv-log-level 2 --zones 0,10,q=20 --master-display L(1,1) --numa-pools 2", {}},
        {"/", "--csv log.csv", "--csv /log.csv", {}},
        {"/work/jobs/", "--csv log.csv", "--csv /work/jobs/log.csv", {}},
        // What the worker's text cannot carry once absolute; an absolute
        // name is carried as it is.
        {"/work/my jobs", "--csv log.csv --stats /tmp/s.log --stats=s.log", "--stats /tmp/s.log",
         {{"--csv log.csv", "\"/work/my jobs/log.csv\"), the name holds a blank"},
          {"--stats=s.log", "\"/work/my jobs/s.log\"), the name holds a blank"}}},
        {"/work/a--b", "--analysis-save a.dat", "", {{"--analysis-save a.dat", "holds \"--\""}}},
        // The library takes a "no-" form for a file named "true" or "false".
        {jobs, "--no-csv false --nocsv x --no_stats 1 --no-sao", "--no-sao",
         {{"--no-csv false", "\"true\" or \"false\""},
          {"--nocsv x", "\"true\" or \"false\""},
          {"--no_stats 1", "\"true\" or \"false\""}}},
    };
    for (const file_name_case& c : cases) {
        SCOPED_TRACE(std::string(c.directory) + ": " + c.text);
        std::vector<text_option> options;
        // Every text here must read cleanly, so any problem comes from the name step.
        ASSERT_EQ(read_as_command_line(c.text, options), option_problems{});
        // Paths are rewritten inside `options`. Names that cannot be sent are returned as
        // problems.
        const option_problems problems = make_file_names_absolute(options, c.directory);
        // Refusals are matched in order by their written text, and by a fragment of their reason
        // rather than all of it.
        ASSERT_EQ(problems.size(), c.refused.size());
        for (std::size_t k = 0; k < problems.size(); ++k) {
            EXPECT_EQ(problems[k].option, c.refused[k].first);
            EXPECT_NE(problems[k].reason.find(c.refused[k].second), std::string::npos) << problems[k].reason;
        }
        // Refused options may still be in `options`, so they are dropped here by matching written
        // text before the text sent to the worker is compared.
        std::vector<text_option> kept;
        for (const text_option& o : options)
            if (std::none_of(problems.begin(), problems.end(), [&](const option_problem& p) { return p.option == o.written; }))
                kept.push_back(o);
        // With the directory "/work/my jobs", only "--stats /tmp/s.log" is left: its name is
        // already absolute and is carried as it is.
        EXPECT_EQ(worker_text(kept), c.sent);
    }
}

// Without a directory given, names start from the controller's current one.
TEST(MakeFileNamesAbsolute, FromTheCurrentDirectory) {
    // A single relative csv name, already read.
    std::vector<text_option> options = {{"csv", "log.csv", "--csv log.csv"}};
    // The overload without a directory argument.
    ASSERT_EQ(make_file_names_absolute(options), option_problems{});
    // The expected value is built the same way from the current path, so the test holds in any
    // working directory.
    EXPECT_EQ(options[0].value, (std::filesystem::current_path() / "log.csv").string());
}

// A 640x360 input. Every other fact keeps its default, which the tests below set further where
// they need to.
input_facts clip_facts() {
    input_facts input;
    input.width = 640;
    input.height = 360;
    return input;
}

// One row for check_with_library: the text and the problems expected in order.
struct library_case {
    const char* text;
    option_problems problems;
};

// Shows that library refusals are blamed on the option as the user wrote it, short or long, with
// "=" or a blank.
TEST(CheckWithLibrary, RefusalsNameTheOptionAsWritten) {
    // The list of presets that the preset refusal quotes.
    const std::string presets = "ultrafast superfast veryfast faster fast medium slow slower veryslow placebo";
    // "--pres nosuch" is refused as a preset, so the shortened name is resolved before the library
    // sees it. "--ratetol" and "--fast-cbf" are known to the command line but not to the library,
    // and are refused. "--input-csp i444" gets past the library but is refused for the module,
    // which feeds 4:2:0 only.
    const library_case cases[] = {
        {"--preset ultrafast --crf 20 --no-open-gop --aud", {}},
        {"-p slow -t grain --profile main12-intra", {}},
        {"--vorlanefifopix10 --preset fast", {}},
        {"--preset nosuch", {{"--preset nosuch", "x265 has no such preset (" + presets + ")"}}},
        {"-p fast --preset=nosuch", {{"--preset=nosuch", "x265 has no such preset (" + presets + ")"}}},
        {"-t nosuch", {{"-t nosuch", "x265 has no such tune (psnr ssim grain zerolatency fastdecode animation)"}}},
        {"--preset nosuch --tune nosuch",
         {{"--preset nosuch", "x265 has no such preset (" + presets + ")"},
          {"--tune nosuch", "x265 has no such tune (psnr ssim grain zerolatency fastdecode animation)"}}},
        {"--nosuchflag 3", {{"--nosuchflag 3", "x265 has no such option"}}},
        {"--pres nosuch", {{"--pres nosuch", "x265 has no such preset (" + presets + ")"}}},
        // Names of the command line that its library does not know.
        {"--ratetol 1 --fast-cbf",
         {{"--ratetol 1", "x265 has no such option"}, {"--fast-cbf", "x265 has no such option"}}},
        {"--crf abc", {{"--crf abc", "x265 refuses the value"}}},
        {"--crf 20 --crf=abc -F2", {{"--crf=abc", "x265 refuses the value"}}},
        {"--total-frames", {{"--total-frames", "needs a value"}}},
        {"--log-level none --profile main", {{"--profile main", "the 12-bit encoder cannot make this profile"}}},
        {"--log-level none -P main10 --profile main12", {}},
        {"--input-csp i444",
         {{"--input-csp i444", "the encode module refuses it (encode opts change the colour format to i444; the module feeds 4:2:0 only)"}}},
    };
    for (const library_case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<text_option> options;
        ASSERT_TRUE(read_as_command_line(c.text, options).empty());
        // Filled with the library's reading of the text. This test does not look at it;
        // ViewOfTheParameters does.
        library_view view;
        EXPECT_EQ(check_with_library(options, clip_facts(), view), c.problems);
    }
}

// A width of 0 makes the library refuse the job as a whole. The problem then names no option: its
// option text is empty.
TEST(CheckWithLibrary, TheJobItselfCanBeRefused) {
    input_facts input = clip_facts();
    input.width = 0;
    library_view view;
    EXPECT_EQ(check_with_library({}, input, view),
              (option_problems{{"", "the encode module refuses the job (picture size out of range)"}}));
}

// clip_facts with another picture size. The open checks and the worker rules depend on the size.
input_facts facts_of_size(std::int32_t width, std::int32_t height) {
    input_facts input = clip_facts();
    input.width = width;
    input.height = height;
    return input;
}

// Uses EXPECT rather than ASSERT because gtest allows ASSERT only in functions returning void. A
// reading failure is recorded, and the options read so far are still returned.
std::vector<text_option> read_all(const char* text) {
    std::vector<text_option> options;
    EXPECT_EQ(read_as_command_line(text, options), option_problems{}) << text;
    return options;
}

// One row for check_encoder_open: the text, the picture size, and the problems expected.
struct open_case {
    const char* text;
    std::int32_t width, height;
    option_problems problems;
};

// What the parser takes and only the encoder's open refuses, with the
// library's reason, blamed on the option that brings it in.
TEST(CheckEncoderOpen, RefusalsCarryTheLibrarysReason) {
    // "--bframes 16" passes and 17 is refused, which shows the library's limit. "-F2 --ctu 8"
    // blames only "--ctu 8". "--uhd-bd" is refused at 1920x1080 and passes at 1280x720.
    const open_case cases[] = {
        {"--preset ultrafast --crf 20 --bframes 16 --rc-lookahead 20", 640, 360, {}},
        {"--crf 52", 640, 360, {{"--crf 52", "x265 refuses it (Valid quality based range: -qpBDOffsetY to 51)"}}},
        {"--bframes 17 --crf 20",
         640,
         360,
         {{"--bframes 17", "x265 refuses it (max consecutive bframe count must be 16 or smaller)"}}},
        {"-F2 --ctu 8", 640, 360, {{"--ctu 8", "x265 refuses it (max cu size must be 16, 32, or 64)"}}},
        {"--aq-mode 5", 640, 360, {{"--aq-mode 5", "x265 refuses it (Aq-Mode is out of range)"}}},
        // The 12-bit encoder makes no UHD Blu-ray stream; at other sizes
        // the worker drops the mode and the open goes on.
        {"--uhd-bd",
         1920,
         1080,
         {{"--uhd-bd",
           "x265 refuses it (uhd-bd: bit depth, chroma subsample, source picture type must be 10, 4:2:0, "
           "progressive)"}}},
        {"--uhd-bd", 1280, 720, {}},
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.text);
        // Reads each text afresh and opens with that row's picture size.
        EXPECT_EQ(check_encoder_open(read_all(c.text), facts_of_size(c.width, c.height)), c.problems);
    }
}

// The check opens an encoder in the controller; the files the options
// name are the worker's to write, once.
TEST(CheckEncoderOpen, WritesNoFileTheOptionsName) {
    // The process id in the name keeps concurrent test runs from sharing the directory.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vellcore-open-check-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    // Names a file for each output kind: csv, stats (pass 1), analysis save and analysis reuse.
    // All of them are inside the empty directory.
    const std::string text = "--csv " + d + "/log.csv --pass 1 --stats " + d + "/stats.log --analysis-save " + d +
                             "/analysis.dat --multi-pass-opt-analysis --analysis-reuse-file " + d + "/reuse.dat";
    // The open must succeed with these options.
    EXPECT_EQ(check_encoder_open(read_all(text.c_str()), clip_facts()), option_problems{});
    // An empty directory proves that the check wrote none of the files it was given.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    // Removes the directory and anything in it, so a failing run cleans up as well.
    std::filesystem::remove_all(dir);
}

// The process's virtual size in KiB, from the VmSize line of /proc/self/status, or 0 if no such
// line is found.
std::uint64_t virtual_kib_of_this_process() {
    std::ifstream status("/proc/self/status");
    // rfind with position 0 tests only whether the line starts with "VmSize:". strtoull then skips
    // the blanks after those 7 characters and stops at the unit.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0)
            return std::strtoull(line.c_str() + 7, nullptr, 10);
    return 0;
}

// An encoder's threads leave memory arenas of theirs (64 MiB each) behind
// in the process that opened it, which then takes longer to end and keeps
// its named objects held meanwhile once killed: the open is made apart.
TEST(CheckEncoderOpen, LeavesNoEncoderMemoryInTheController) {
    // Virtual size before any encoder has been opened.
    const std::uint64_t before = virtual_kib_of_this_process();
    // Three opens at 1920x1080. If each open left an arena in this process, the size would grow by
    // 64 MiB or more.
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(check_encoder_open(read_all("--preset medium"), facts_of_size(1920, 1080)), option_problems{});
    // 64 * 1024 KiB is one 64 MiB arena. Growth below that means no encoder's arena stayed behind
    // in the controller.
    EXPECT_LT(virtual_kib_of_this_process(), before + 64 * 1024);
}

// One row for worker_overrides: the text, the picture size, and each option warned of paired with
// what the stream carries instead.
struct override_case {
    const char* text;
    std::int32_t width, height;
    // The options warned of, each with what the stream carries instead.
    std::vector<std::pair<std::string, std::string>> warned;
};

// Where the worker's own rules set a value over one the user asked for,
// the last option that asked for it is named with the value the stream
// carries; options that asked for what the stream carries, or for nothing
// the rules touch, are not.
TEST(WorkerOverrides, NameTheOptionAndWhatTheStreamCarries) {
    // At 64x64, "--colorprim bt2020" gives smpte170m, and at 1920x1080 it gives bt709.
    // "--colorprim bt2020 --colorprim bt709" at 1920x1080 gives no warning, because the last
    // option asks for what the stream carries. In the long row only the last keyint option,
    // "--keyint 250", is named, not "-I 50".
    const override_case cases[] = {
        {"--colorprim bt2020 --transfer smpte2084 --colormatrix bt2020nc",
         64,
         64,
         {{"--colorprim bt2020", "--colorprim smpte170m"},
          {"--transfer smpte2084", "--transfer bt709"},
          {"--colormatrix bt2020nc", "--colormatrix smpte170m"}}},
        {"--colorprim smpte170m --transfer bt709 --crf 20", 64, 64, {}},
        {"--colorprim bt2020", 1920, 1080, {{"--colorprim bt2020", "--colorprim bt709"}}},
        {"--colorprim bt2020 --colorprim bt709", 1920, 1080, {}},
        {"--level-idc 5.1 --high-tier --vbv-maxrate 3000 --vbv-bufsize 3000",
         64,
         64,
         {{"--vbv-maxrate 3000", "--vbv-maxrate 40001"}, {"--vbv-bufsize 3000", "--vbv-bufsize 40001"}}},
        {"--level-idc 5.1 --high-tier", 64, 64, {}},
        {"--level-idc 5.1 --high-tier --bitrate 50000 --vbv-maxrate 50000 --vbv-bufsize 50000", 64, 64, {}},
        {"--level-idc 5.1", 4096, 2160, {{"--level-idc 5.1", "--level-idc 0 (the library's choice)"}}},
        {"--uhd-bd --preset ultrafast", 1280, 720, {{"--uhd-bd", "x265's UHD Blu-ray mode off"}}},
        {"--uhd-bd --vbv-maxrate 3000", 3840, 2160, {{"--vbv-maxrate 3000", "--vbv-maxrate 40001"}}},
        {"-I 50 --keyint 250 --uhd-bd --colorprim bt709 --no-open-gop --open-gop --min-keyint 10 --ref 8 "
         "--chromaloc 0 --no-aud --no-repeat-headers --no-hrd --sar 16:11 --no-high-tier",
         1280,
         720,
         {{"--keyint 250", "--keyint 25"},
          {"--uhd-bd", "x265's UHD Blu-ray mode off"},
          {"--colorprim bt709", "--colorprim bt2020"},
          {"--open-gop", "--no-open-gop"},
          {"--min-keyint 10", "--min-keyint 1"},
          {"--ref 8", "--ref 6"},
          {"--chromaloc 0", "--chromaloc 2"},
          {"--no-aud", "--aud"},
          {"--no-repeat-headers", "--repeat-headers"},
          {"--no-hrd", "--hrd"},
          {"--sar 16:11", "--sar 1:1"},
          {"--no-high-tier", "--high-tier"}}},
        {"--annexb 0", 64, 64, {{"--annexb 0", "--annexb"}}},
    };
    for (const override_case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::pair<std::string, std::string>> warned;
        for (const option_problem& w : worker_overrides(read_all(c.text), facts_of_size(c.width, c.height))) {
            // Each warning's reason must have the shape "the stream carries X instead; ...". X is
            // taken out so the rows can compare it.
            const std::string carries = "the stream carries ";
            // Where the carried value ends.
            const std::size_t end = w.reason.find(" instead; ");
            // rfind from position 0 checks that the reason starts with the fixed words.
            ASSERT_EQ(w.reason.rfind(carries, 0), 0u) << w.reason;
            ASSERT_NE(end, std::string::npos) << w.reason;
            // For the reason "the stream carries --colorprim bt709 instead; ...", this takes
            // "--colorprim bt709": the text between the fixed start and " instead; ".
            warned.emplace_back(w.option, w.reason.substr(carries.size(), end - carries.size()));
        }
        EXPECT_EQ(warned, c.warned);
    }
}

// One row of the library view: which facts the text sets itself, whether the marker asks for
// 16-bit input, and the rule for units.
struct view_case {
    const char* text;
    bool sets_total_frames;
    bool sets_sar;
    bool sixteen_bit;
    // Rows list the fields in this order: chunk, chunk_first, chunk_last, frame_dup.
    unit_rule units;
};

// What the library made of the text, as the job needs it.
TEST(CheckWithLibrary, ViewOfTheParameters) {
    // "--chunk-start 0" reads as 1, and a missing start reads as 1. Without --no-open-gop, or with
    // a start after the end, no chunk is kept. "--total-frames 0" and "--sar unknown" count as not
    // setting either fact.
    const view_case cases[] = {
        {"--preset fast", false, false, false, {}},
        {"--total-frames 40 --sar 4:3 --vorlanefifopix10", true, true, true, {}},
        {"--total-frames 0 --sar unknown", false, false, false, {}},
        {"--no-open-gop --chunk-start 5 --chunk-end 14", false, false, false, {true, 5, 14, false}},
        {"--no-open-gop --chunk-end 14", false, false, false, {true, 1, 14, false}},
        {"--no-open-gop --chunk-start 0 --chunk-end 3", false, false, false, {true, 1, 3, false}},
        // The library drops these chunks, and so every picture comes back.
        {"--chunk-start 5 --chunk-end 14", false, false, false, {}},
        {"--no-open-gop --chunk-start 5", false, false, false, {}},
        {"--no-open-gop --chunk-start 15 --chunk-end 14", false, false, false, {}},
        {"--frame-dup", false, false, false, {false, 0, 0, true}},
    };
    for (const view_case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<text_option> options;
        ASSERT_TRUE(read_as_command_line(c.text, options).empty());
        library_view view;
        // Every text here is accepted, so the view reflects a successful parse.
        ASSERT_TRUE(check_with_library(options, clip_facts(), view).empty());
        EXPECT_EQ(view.sets_total_frames, c.sets_total_frames);
        EXPECT_EQ(view.sets_sar, c.sets_sar);
        EXPECT_EQ(view.sixteen_bit_input, c.sixteen_bit);
        // The rule's fields are compared one by one.
        EXPECT_EQ(view.units.chunk, c.units.chunk);
        EXPECT_EQ(view.units.chunk_first, c.units.chunk_first);
        EXPECT_EQ(view.units.chunk_last, c.units.chunk_last);
        EXPECT_EQ(view.units.frame_dup, c.units.frame_dup);
    }
}

// One row for add_input_facts: the input's picture count and aspect, the frame limit, which facts
// the text already sets, and the worker text expected to be added.
struct facts_case {
    const char* what;
    std::optional<std::uint64_t> count;
    std::uint64_t frames;
    std::uint32_t sar_w, sar_h;
    bool sets_total, sets_sar;
    std::string added;
};

// With 40 pictures and 10 frames, 10 is added, and with 12 pictures and 50 frames, 12. The smaller
// value is used. A pipe adds only a frame limit. An empty file adds nothing, and an aspect of 0:0
// adds no --sar. A fact the text sets itself is never added.
TEST(AddInputFacts, Table) {
    const facts_case cases[] = {
        {"a file", 40, 0, 0, 0, false, false, "--total-frames 40"},
        {"a file and fewer frames", 40, 10, 0, 0, false, false, "--total-frames 10"},
        {"a file and more frames than it holds", 12, 50, 0, 0, false, false, "--total-frames 12"},
        {"a pipe", std::nullopt, 0, 0, 0, false, false, ""},
        {"a pipe and frames", std::nullopt, 5, 0, 0, false, false, "--total-frames 5"},
        {"an empty file", 0, 0, 0, 0, false, false, ""},
        {"the text sets the count", 40, 0, 0, 0, true, false, ""},
        {"an aspect", std::nullopt, 0, 16, 11, false, false, "--sar 16:11"},
        {"a square aspect", 40, 0, 1, 1, false, false, "--total-frames 40 --sar 1:1"},
        {"the text sets the aspect", std::nullopt, 0, 16, 11, false, true, ""},
    };
    for (const facts_case& c : cases) {
        SCOPED_TRACE(c.what);
        input_facts input = clip_facts();
        // picture_count is nullopt for a pipe, whose length is unknown.
        input.picture_count = c.count;
        input.sar_width = c.sar_w;
        input.sar_height = c.sar_h;
        // Only the two flags that add_input_facts looks at are set.
        library_view view;
        view.sets_total_frames = c.sets_total;
        view.sets_sar = c.sets_sar;
        std::vector<text_option> options;
        // Starts from an empty option list, so the worker text shows only what was added.
        add_input_facts(options, view, input, c.frames);
        EXPECT_EQ(worker_text(options), c.added);
    }
}

// One row for expected_units: the rule, the pictures fed, the least and most units expected, and
// the sentence that describes them.
struct units_case {
    const char* what;
    unit_rule rule;
    std::uint64_t fed;
    std::uint64_t least, most;
    std::string described;
};

// A chunk from 5 to 14 with 20 fed gives 14-5+1 = 10. With the end at 30, it is cut to the input's
// 20 and gives 20-5+1 = 16. With 8 fed it gives 8-5+1 = 4. A start of 25 past 20 gives 0.
// --frame-dup may drop every duplicate, so it gives anywhere from 1 to the count.
TEST(ExpectedUnits, Table) {
    const units_case cases[] = {
        {"one per picture", {}, 20, 20, 20, ""},
        {"nothing fed", {}, 0, 0, 0, ""},
        {"a chunk inside the input", {true, 5, 14, false}, 20, 10, 10, "the chunk of pictures 5 to 14 gives 10"},
        {"a chunk past the input's end", {true, 5, 30, false}, 20, 16, 16, "the chunk of pictures 5 to 30 gives 16"},
        {"a chunk after the input", {true, 25, 30, false}, 20, 0, 0, "the chunk of pictures 25 to 30 gives 0"},
        {"a chunk of one", {true, 14, 14, false}, 20, 1, 1, "the chunk of pictures 14 to 14 gives 1"},
        {"an input cut inside the chunk", {true, 5, 14, false}, 8, 4, 4, "the chunk of pictures 5 to 14 gives 4"},
        {"duplicates dropped", {false, 0, 0, true}, 20, 1, 20, "--frame-dup gives 1 to 20"},
        {"duplicates and nothing fed", {false, 0, 0, true}, 0, 0, 0, "--frame-dup gives 0"},
        {"duplicates in a chunk",
         {true, 5, 14, true},
         20,
         1,
         10,
         "the chunk of pictures 5 to 14 with --frame-dup gives 1 to 10"},
    };
    for (const units_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both the range and its description are checked for each row.
        const unit_range range = expected_units(c.rule, c.fed);
        EXPECT_EQ(range.least, c.least);
        EXPECT_EQ(range.most, c.most);
        EXPECT_EQ(describe_expected(c.rule, c.fed), c.described);
    }
    // holds includes both bounds. With --frame-dup and 20 fed, 1 is inside, while 0 and 21 are
    // outside.
    EXPECT_TRUE(expected_units({false, 0, 0, true}, 20).holds(1));
    EXPECT_FALSE(expected_units({false, 0, 0, true}, 20).holds(0));
    EXPECT_FALSE(expected_units({false, 0, 0, true}, 20).holds(21));
}

// One row for plan_option_text: the text, the input's count, the job's own picture limit, the
// worker text expected, and the planned limit.
struct plan_case {
    const char* text;
    std::optional<std::uint64_t> count;
    std::uint64_t max_pictures; // the job's own
    std::string sent;
    std::uint64_t planned_max;
};

// Runs the whole planning, from reading to adding the input facts, and checks what the worker is
// sent. Options are sent in long form with a blank before the value, so "-F1" becomes
// "--frame-threads 1".
TEST(PlanOptionText, WhatTheWorkerGets) {
    // "-f 10" with a job limit of 5 plans 5, the smaller of the two. "--total-frames 100" is kept
    // over the file's 40, and the planned limit stays 0 (none). "--frames 0" leaves no option, and
    // the worker gets "--preset medium".
    const plan_case cases[] = {
        {"--preset=ultrafast -F1", 40, 0, "--preset ultrafast --frame-threads 1 --total-frames 40", 0},
        {"--crf 20 -f 10", 40, 0, "--crf 20 --total-frames 10", 10},
        {"--crf 20 -f 10", 40, 5, "--crf 20 --total-frames 5", 5},
        {"--total-frames 100", 40, 0, "--total-frames 100", 0},
        {"-f 7", std::nullopt, 0, "--total-frames 7", 7},
        // Nothing left for the worker: the library's defaults.
        {"--frames 0", std::nullopt, 0, "--preset medium", 0},
    };
    for (const plan_case& c : cases) {
        SCOPED_TRACE(c.text);
        input_facts input = clip_facts();
        input.picture_count = c.count;
        option_plan plan;
        // None of these texts may be refused.
        ASSERT_EQ(plan_option_text(c.text, input, c.max_pictures, plan), option_problems{});
        EXPECT_EQ(plan.text, c.sent);
        EXPECT_EQ(plan.max_pictures, c.planned_max);
    }
    // Values only the open refuses end the plan; a value the worker sets
    // over an option is a warning, and the plan goes on.
    option_plan refused;
    // A value only the open refuses still ends the plan with that refusal.
    EXPECT_EQ(plan_option_text("--crf 52", clip_facts(), 0, refused),
              (option_problems{{"--crf 52", "x265 refuses it (Valid quality based range: -qpBDOffsetY to 51)"}}));
    option_plan warned;
    // An override is not a problem. It is recorded as a warning, and the user's option stays in
    // the text sent.
    ASSERT_EQ(plan_option_text("--colorprim bt2020", clip_facts(), 0, warned), option_problems{});
    ASSERT_EQ(warned.warnings.size(), 1u);
    EXPECT_EQ(warned.warnings[0].option, "--colorprim bt2020");
    EXPECT_EQ(warned.text, "--colorprim bt2020");
    // A text the command line refuses is not asked of the library.
    option_plan plan;
    // Only the reading's refusal comes back. The bad preset is not reported because the library is
    // never asked.
    EXPECT_EQ(plan_option_text("--crf --preset nosuch", clip_facts(), 0, plan),
              (option_problems{{"--crf", "needs a value"}}));
}

// The files a job names, and those x265 names by default for it, reach the
// worker named from the directory; the checks write none of them.
TEST(PlanOptionText, FilesAreNamedFromTheDirectory) {
    // A directory unique to this process, used as the directory that file names are made absolute
    // against.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vellcore-plan-files-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    // Each row is a text and the exact worker text expected, with paths made absolute against the
    // directory.
    const struct {
        const char* text;
        std::string sent;
    } cases[] = {
        {"--csv log.csv -f -1", "--csv " + d + "/log.csv --total-frames 40"},
        {"--pass 1 --stats=s.log", "--pass 1 --stats " + d + "/s.log --total-frames 40"},
        {"--pass 1", "--pass 1 --total-frames 40 --stats " + d + "/x265_2pass.log"},
        {"--pass 1 --multi-pass-opt-analysis --analysis-save a.dat",
         "--pass 1 --multi-pass-opt-analysis --analysis-save " + d + "/a.dat --total-frames 40 --stats " + d +
             "/x265_2pass.log --analysis-reuse-file " + d + "/x265_analysis.dat"},
        {"--scaling-list default", "--scaling-list default --total-frames 40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        input_facts input = clip_facts();
        input.picture_count = 40;
        option_plan plan;
        // The directory is passed explicitly, so names resolve against it rather than against the
        // current path.
        ASSERT_EQ(plan_option_text(c.text, input, 0, plan, d), option_problems{});
        EXPECT_EQ(plan.text, c.sent);
        // Planning writes none of the named files, and the directory must stay empty after every
        // row.
        EXPECT_TRUE(std::filesystem::is_empty(dir));
    }
    // A file to read is looked for where the worker will look.
    option_plan plan;
    // Pass 2 reads the stats file. None exists in the empty directory, so the plan is refused.
    const option_problems missing = plan_option_text("--pass 2", clip_facts(), 0, plan, d);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].option, "--pass 2");
    // The reason names the full path where the file was looked for.
    EXPECT_NE(missing[0].reason.find(d + "/x265_2pass.log"), std::string::npos) << missing[0].reason;
    // Removes the directory and anything left in it.
    std::filesystem::remove_all(dir);
}

// ---- what the input tells: its aspect, its picture count, 16-bit pictures ----

class PictureSourceFacts : public ::testing::Test {
protected:
    // A path in the temporary directory that is unique to this process and to `name`. A name
    // reused across rows gives the same path, which is overwritten.
    std::string file(const std::string& name) {
        return (std::filesystem::temp_directory_path() /
                ("vellcore-options-test-" + std::to_string(getpid()) + "-" + name))
            .string();
    }
    // The ofstream is a temporary, so it is closed and flushed at the end of this statement,
    // before anything reads the file. The path is recorded for TearDown.
    void write(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
        written_.push_back(path);
    }
    // Removes each written path. A path written more than once is listed more than once; the later
    // removes find nothing and return false without throwing.
    void TearDown() override {
        for (const std::string& p : written_)
            std::filesystem::remove(p);
    }
    // A Y4M clip of n 4x2 pictures with the given extra header fields.
    static std::string y4m(int n, const std::string& fields, std::size_t cut = 0) {
        // Each picture is 4x2, with 8 luma bytes and 2 bytes for each chroma plane at 4:2:0, 12
        // bytes in all.
        std::string text = "YUV4MPEG2 W4 H2 F25:1" + fields + "\n";
        for (int k = 0; k < n; ++k)
            text += "FRAME\n" + std::string(12, static_cast<char>(k));
        // `cut` removes bytes from the end. A cut of 3 leaves the last picture incomplete.
        return text.substr(0, text.size() - cut);
    }
    std::vector<std::string> written_;
};

// The aspect is read from the header's A field. An unusable one (0:0, 5:0, text, 70000:1 or none)
// gives 0:0.
TEST_F(PictureSourceFacts, AspectAndCountOfAY4mFile) {
    struct aspect_case {
        const char* fields;
        std::uint32_t w, h;
    } cases[] = {
        {" A16:11 C420jpeg", 16, 11}, {" A0:0", 0, 0}, {" A1:1 Ip", 1, 1}, {" A5:0", 0, 0}, {" Aabc", 0, 0},
        {" A70000:1", 0, 0},          {"", 0, 0},
    };
    for (const aspect_case& c : cases) {
        SCOPED_TRACE(c.fields);
        const std::string path = file("aspect.y4m");
        write(path, y4m(3, c.fields));
        std::string error;
        // A size and rate of zero mean "take them from the Y4M header".
        auto source = open_picture_source(path, 0, 0, 0, 0, error);
        ASSERT_TRUE(source) << error;
        EXPECT_EQ(source->sar_width(), c.w);
        EXPECT_EQ(source->sar_height(), c.h);
        // Each clip has 3 whole pictures.
        EXPECT_EQ(source->picture_count(), std::optional<std::uint64_t>(3));
    }
}

// A file's count is of whole pictures only. For Y4M, 5 pictures with 3 bytes cut from the end give
// 4. For raw, 12*7+5 = 89 bytes give 89/12 = 7.
TEST_F(PictureSourceFacts, CountOfAFileIsOfWholePictures) {
    struct count_case {
        const char* what;
        std::string bytes;
        bool raw;
        std::uint64_t count;
    } cases[] = {
        {"Y4M", y4m(5, ""), false, 5},
        {"Y4M cut inside its last picture", y4m(5, "", 3), false, 4},
        {"Y4M without pictures", y4m(0, ""), false, 0},
        {"raw", std::string(12 * 7, 'x'), true, 7},
        {"raw with a part picture", std::string(12 * 7 + 5, 'x'), true, 7},
    };
    for (const count_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = file("count");
        write(path, c.bytes);
        std::string error;
        // Raw input needs its size and rate given, here 4x2 at 25/1.
        auto source =
            c.raw ? open_picture_source(path, 4, 2, 25, 1, error) : open_picture_source(path, 0, 0, 0, 0, error);
        ASSERT_TRUE(source) << error;
        EXPECT_EQ(source->picture_count(), std::optional<std::uint64_t>(c.count));
    }
}

// read_picture_16bit writes each 8-bit sample as a 16-bit little-endian value scaled to 12 bits,
// with the chroma planes swapped.
TEST_F(PictureSourceFacts, SixteenBitPicturesAreTwelveBitValuesInTheModulesPlaneOrder) {
    // One 4x2 picture: Y 0..7, U 100 101, V 200 201.
    const std::string picture = {0, 1, 2, 3, 4, 5, 6, 7, 100, 101, static_cast<char>(200), static_cast<char>(201)};
    const std::string path = file("wide.y4m");
    write(path, "YUV4MPEG2 W4 H2 F25:1\nFRAME\n" + picture);
    std::string error;
    auto source = open_picture_source(path, 0, 0, 0, 0, error);
    ASSERT_TRUE(source) << error;
    // Filled with 0xee first, so any sample that is not written shows up as 0xeeee.
    std::vector<unsigned char> wide(2 * picture.size(), 0xee);
    ASSERT_TRUE(source->read_picture_16bit(wide.data()));
    std::vector<unsigned> samples;
    for (std::size_t i = 0; i < picture.size(); ++i)
        samples.push_back(wide[2 * i] | wide[2 * i + 1] << 8);
    // Y, then Cr (V), then Cb (U).
    EXPECT_EQ(samples, (std::vector<unsigned>{0, 16, 32, 48, 64, 80, 96, 112, 3200, 3216, 1600, 1616}));
    // The clip has one picture, so a second read fails.
    EXPECT_FALSE(source->read_picture_16bit(wide.data()));
    // Reaching the end of input sets no error.
    EXPECT_EQ(source->error(), "");
}

TEST_F(PictureSourceFacts, StandardInputHasNoCount) {
    // One raw picture on a pipe as standard input: the open reads its first
    // bytes (a Y4M stream is told by them) and gives them back.
    int fds[2];
    // The test writes one raw picture into a pipe, which then stands in as standard input.
    ASSERT_EQ(::pipe(fds), 0);
    const std::string picture = "0123456789ab";
    // 12 bytes, a whole 4x2 picture.
    ASSERT_EQ(::write(fds[1], picture.data(), picture.size()), static_cast<ssize_t>(picture.size()));
    ::close(fds[1]);
    // Keeps the test runner's standard input so it can be restored afterwards.
    const int saved = ::dup(0);
    // Standard input now reads from the pipe. The pipe's own read descriptor is then closed, since
    // fd 0 refers to it.
    ASSERT_EQ(::dup2(fds[0], 0), 0);
    ::close(fds[0]);
    std::string error;
    // "-" names standard input.
    auto source = open_picture_source("-", 4, 2, 25, 1, error);
    ASSERT_TRUE(source) << error;
    // A pipe has no length, so there is no count.
    EXPECT_EQ(source->picture_count(), std::nullopt);
    unsigned char read[12] = {};
    // Luma goes at 0, one chroma plane at 8 and the other at 10.
    EXPECT_TRUE(source->read_picture(read, read + 8, read + 10));
    // All 12 bytes come back, including the ones read first to tell raw input from Y4M.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(read), sizeof read), picture);
    // The source is released before stdin is touched again.
    source.reset();
    // Clears the end-of-file state that reading the pipe left on stdin, before fd 0 is restored.
    std::clearerr(stdin);
    ::dup2(saved, 0);
    ::close(saved);
}

// ---- Y4M as x265's command line reads it, and what cannot be fed ----

// A Y4M clip of n 4x2 pictures (picture k all bytes k) with the given
// stream header, line end and frame header.
std::string y4m_clip(const std::string& header, int n, const std::string& eol = "\n",
                     const std::string& frame = "FRAME") {
    // A variant of the fixture's helper in which the line ending and the frame header word can be
    // changed.
    std::string text = header + eol;
    for (int k = 0; k < n; ++k)
        text += frame + eol + std::string(12, static_cast<char>(k));
    return text;
}

// Y4M headers that x265's command line accepts: CRLF endings, fields in any order, long comments,
// doubled blanks and extensions. Each must give the same size, rate, aspect and pictures.
TEST_F(PictureSourceFacts, Y4mHeadersAsX265ReadsThem) {
    struct header_case {
        const char* what;
        std::string bytes;
        std::uint32_t fps_num, fps_den, sar_width, sar_height;
        std::uint64_t count;
    };
    // The 4x2, 25 pictures per second header used by most rows.
    const std::string plain = "YUV4MPEG2 W4 H2 F25:1";
    // 5002 characters: a blank, an X and 5000 letters.
    const std::string long_comment = " X" + std::string(5000, 'a');
    // In the comment-per-frame row each frame is 5+5002+1+12 = 5020 bytes. The file after its
    // header is 3*5020 = 15060 bytes, and dividing by 18 (a plain "FRAME", a line end and 12
    // bytes) gives 836, not 3.
    const header_case cases[] = {
        {"CRLF, colour space last", y4m_clip(plain + " A1:1 C420jpeg", 3, "\r\n"), 25, 1, 1, 1, 3},
        {"CRLF, aspect last", y4m_clip(plain + " C420jpeg A16:11", 3, "\r\n"), 25, 1, 16, 11, 3},
        {"CRLF, rate last", y4m_clip("YUV4MPEG2 W4 H2 F30000:1001", 3, "\r\n"), 30000, 1001, 0, 0, 3},
        {"a 5 KB comment in the stream header", y4m_clip(plain + long_comment + " A1:1", 3), 25, 1, 1, 1, 3},
        // The count is estimated as x265's command line does, from a
        // frame header of "FRAME" and a line end.
        {"a 5 KB comment in every frame header", y4m_clip(plain, 3, "\n", "FRAME" + long_comment), 25, 1, 0, 0,
         3 * (5 + long_comment.size() + 1 + 12) / 18},
        {"interlacing, extensions and doubled blanks", y4m_clip("YUV4MPEG2  W4 H2  F25:1 Ib XYSCSS=420JPEG ", 3),
         25, 1, 0, 0, 3},
        {"8-bit 4:2:0 by its depth", y4m_clip(plain + " C420p8", 3), 25, 1, 0, 0, 3},
    };
    for (const header_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = file("header.y4m");
        write(path, c.bytes);
        std::string error;
        auto source = open_picture_source(path, 0, 0, 0, 0, error);
        ASSERT_TRUE(source) << error;
        // The size must be read in every row, whatever the field order or line ending.
        EXPECT_EQ(source->width(), 4);
        EXPECT_EQ(source->height(), 2);
        EXPECT_EQ(source->fps_num(), c.fps_num);
        EXPECT_EQ(source->fps_den(), c.fps_den);
        EXPECT_EQ(source->sar_width(), c.sar_width);
        EXPECT_EQ(source->sar_height(), c.sar_height);
        EXPECT_EQ(source->picture_count(), std::optional<std::uint64_t>(c.count));
        unsigned char picture[12];
        // Reading is not affected by the estimated count. Exactly three pictures come back, each
        // with bytes k.
        for (int k = 0; k < 3; ++k) {
            ASSERT_TRUE(source->read_picture(picture, picture + 8, picture + 10)) << k << ": " << source->error();
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(picture), sizeof picture),
                      std::string(12, static_cast<char>(k)));
        }
        // After three pictures the input ends.
        EXPECT_FALSE(source->read_picture(picture, picture + 8, picture + 10));
        // A clean end leaves no error.
        EXPECT_EQ(source->error(), "");
    }
}

// Headers that are refused, each with the start of the message expected.
TEST_F(PictureSourceFacts, Y4mRefusalsSayWhatTheHeaderHolds) {
    struct refusal_case {
        const char* header;
        std::string says;
    };
    // F4294967296:1 does not fit 32 bits and is a bad field, while F4294967295:1 parses but is out
    // of range. A W field that is too long is echoed cut short and ends in "...".
    const refusal_case cases[] = {
        {"YUV4MPEG2 W4 H2 F4294967295:1",
         "Y4M: the clip's frame rate F4294967295:1 is out of range: the encoder cannot time pictures that short"},
        {"YUV4MPEG2 W4 H2 F1:100",
         "Y4M: the clip's frame rate F1:100 is out of range: the encoder cannot time pictures that long"},
        {"YUV4MPEG2 W4 H2 F4294967296:1", "Y4M: bad header field F4294967296:1"},
        {"YUV4MPEG2 W4 H2 F25:0", "Y4M: bad header field F25:0"},
        {"YUV4MPEG2 W0 H2 F25:1", "Y4M: the clip's picture size 0x2 is out of range (width and height from 2 to 16384)"},
        {"YUV4MPEG2 W4 H99999 F25:1", "Y4M: the clip's picture size 4x99999 is out of range"},
        {"YUV4MPEG2 W3 H2 F25:1", "Y4M: the clip's picture width and height must be even for 4:2:0, got 3x2"},
        {"YUV4MPEG2 H2 F25:1", "Y4M: the stream header gives no width (W)"},
        {"YUV4MPEG2 W4 F25:1", "Y4M: the stream header gives no height (H)"},
        {"YUV4MPEG2 W0000000000000000000000000000000000000000000000000000000000000000000004 H2",
         "Y4M: bad header field W000000000000000000000000000000000000000000000000000000000000000..."},
        {"YUV4MPEG2 W4 H2 C422", "Y4M: colour space C422 is 4:2:2, not 8-bit 4:2:0"},
        {"YUV4MPEG2 W4 H2 C444alpha", "Y4M: colour space C444alpha is 4:4:4 with alpha, not 8-bit 4:2:0"},
        {"YUV4MPEG2 W4 H2 C420p10", "Y4M: colour space C420p10 is 4:2:0 at 10 bits, not 8-bit 4:2:0"},
        {"YUV4MPEG2 W4 H2 Cmono", "Y4M: colour space Cmono is monochrome, not 8-bit 4:2:0"},
        {"YUV4MPEG2 W4 H2 C411", "Y4M: colour space C411 is 4:1:1, not 8-bit 4:2:0"},
        {"YUV4MPEG2 W4 H2 Cyuv", "Y4M: colour space Cyuv is unknown, not 8-bit 4:2:0"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.header);
        const std::string path = file("refused.y4m");
        write(path, y4m_clip(c.header, 1));
        std::string error;
        EXPECT_FALSE(open_picture_source(path, 0, 0, 0, 0, error));
        // Only the start is compared, because some messages go on past what the row lists.
        EXPECT_EQ(error.substr(0, c.says.size()), c.says);
    }
    // A stream header that the input ends inside.
    const std::string path = file("unended.y4m");
    // No line end ever follows the stream header, so it is never closed.
    write(path, "YUV4MPEG2 W4 H2 X" + std::string(5000, 'a'));
    std::string error;
    EXPECT_FALSE(open_picture_source(path, 0, 0, 0, 0, error));
    EXPECT_EQ(error, "Y4M: stream header not ended");
}

// A Y4M input is read by its header also when a size or a rate is given;
// one the header does not carry is refused, naming both. Raw input given a
// size gets every byte, those read to tell it from Y4M too.
TEST_F(PictureSourceFacts, GivenSizeAndRateMeetTheY4mHeader) {
    // A two-picture 4x2 Y4M clip at 25/1, written once and shared by every row.
    const std::string clip = file("given.y4m");
    write(clip, y4m_clip("YUV4MPEG2 W4 H2 F25:1", 2));
    struct given_case {
        std::int32_t w, h;
        std::uint32_t num, den;
        std::string says; // empty: read by the header
    };
    // The start shared by every mismatch message.
    const std::string names = clip + " is a Y4M stream of 4x2 at 25 pictures a second: ";
    // A size or rate of 0 is taken from the header. 50/2 is accepted because it equals 25/1. Each
    // mismatch is refused and names the option at fault, or both options.
    const given_case cases[] = {
        {4, 2, 0, 0, ""},
        {4, 2, 50, 2, ""},
        {0, 0, 25, 1, ""},
        {8, 2, 0, 0, names + "--size 8x2 does not match its header (--size and --rate are for raw input)"},
        {0, 0, 30000, 1001, names + "--rate 30000/1001 does not match its header (--size and --rate are for raw input)"},
        {2, 4, 30, 1, names + "--size 2x4 and --rate 30 do not match its header (--size and --rate are for raw input)"},
    };
    for (const given_case& c : cases) {
        SCOPED_TRACE(c.says);
        std::string error;
        auto source = open_picture_source(clip, c.w, c.h, c.num, c.den, error);
        // Checked exactly, and empty for an accepted row.
        EXPECT_EQ(error, c.says);
        if (!c.says.empty())
            continue;
        ASSERT_TRUE(source);
        // Given values that match leave the header in charge, so the count is the clip's 2.
        EXPECT_EQ(source->picture_count(), std::optional<std::uint64_t>(2));
        unsigned char picture[12];
        EXPECT_TRUE(source->read_picture(picture, picture + 8, picture + 10)) << source->error();
        // The first picture is picture 0, whose bytes are all 0.
        EXPECT_EQ(picture[0], 0);
    }

    struct raw_case {
        const char* what;
        std::string bytes;
        std::uint64_t count;
        int pictures;
        const char* error;
    };
    // 24 bytes, 'A' to 'X': two raw 4x2 pictures.
    std::string two;
    for (int i = 0; i < 24; ++i)
        two.push_back(static_cast<char>('A' + i));
    // With a size given, input that starts with "YUV4MPEG2" is read as raw: 9+15 = 24 bytes, 2
    // pictures including the signature. With 5 bytes there are 0 pictures and an error for the
    // incomplete one. An empty input gives 0 pictures and no error.
    const raw_case raws[] = {
        {"two pictures", two, 2, 2, ""},
        {"a signature cut short", "YUV4MPEG2" + two.substr(9), 2, 2, ""},
        {"shorter than the signature", two.substr(0, 5), 0, 0, "input ends inside a picture"},
        {"empty", "", 0, 0, ""},
    };
    for (const raw_case& r : raws) {
        SCOPED_TRACE(r.what);
        const std::string path = file("raw");
        write(path, r.bytes);
        std::string error;
        // A size is given but no rate.
        auto source = open_picture_source(path, 4, 2, 0, 0, error);
        ASSERT_TRUE(source) << error;
        // Without a rate, raw input is timed at 25/1.
        EXPECT_EQ(source->fps_num(), 25u);
        EXPECT_EQ(source->fps_den(), 1u);
        EXPECT_EQ(source->picture_count(), std::optional<std::uint64_t>(r.count));
        std::string read;
        unsigned char picture[12];
        // Reads until the source has no more pictures, keeping every byte.
        while (source->read_picture(picture, picture + 8, picture + 10))
            read.append(reinterpret_cast<const char*>(picture), sizeof picture);
        // The bytes read must be the first 12 for each whole picture, so for the two-picture rows
        // every byte of the input.
        EXPECT_EQ(read, r.bytes.substr(0, 12 * static_cast<std::size_t>(r.pictures)));
        // An incomplete last picture is reported as an error, and a clean end is not.
        EXPECT_EQ(source->error(), r.error);
    }
}

} // namespace
} // namespace vctl
