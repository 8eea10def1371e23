// vellcore-ctl: encodes raw or Y4M video to an .hevc file through a vellcore
// worker.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <x265.h>

#include "channel_client.h"
#include "encode_job.h"
#include "kernel_objects.h"
#include "option_text.h"
#include "picture_source.h"
#include "standard_descriptors.h"
#include "termination_signals.h"
#include "wakeable_input.h"
#include "worker_process.h"
#include "x265_encoder.h"

namespace {

// Printed by --version together with the library's own version strings.
constexpr const char* kVersion = "1.0";

// Written to standard output for --help, which then succeeds, and to standard error whenever the
// arguments are refused.
void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: vellcore-ctl [options] INPUT OUTPUT.hevc\n"
                 "  INPUT is a Y4M file, a raw 8-bit 4:2:0 file (with --size and --rate), or - for\n"
                 "  standard input (Y4M, or raw with --size); OUTPUT - is standard output, e.g.\n"
                 "    ffmpeg -i clip.mp4 -f yuv4mpegpipe - | vellcore-ctl - out.hevc\n"
                 "options:\n"
                 "  --size WxH          picture size of raw input\n"
                 "  --rate N[/D]        frame rate of raw input (default 25); a Y4M input is read by\n"
                 "                      its header, which --size and --rate must then match\n"
                 "  --opts TEXT         encoder options as x265's command line takes them, e.g.\n"
                 "                      \"--preset slow --crf 20\" or \"-p slow --crf=20 -F2\" (default\n"
                 "                      \"--preset medium\"); each is checked with the library before the\n"
                 "                      job starts; -f/--frames is honoured, the command line's other own\n"
                 "                      options (input, output, --seek, ...) are refused; options naming\n"
                 "                      files (CSV log, statistics, analysis data) make the encoder write\n"
                 "                      or read them, relative names from the current directory (also for\n"
                 "                      an attached worker); where the worker's own rules set a value\n"
                 "                      over an option, a warning says what the stream carries instead\n"
                 "  --frames N          encode at most N pictures\n"
                 "  --worker PATH       worker to start (default: vellcore beside this program)\n"
                 "  --attach CHANNEL    use the worker already serving CHANNEL instead of starting one;\n"
                 "                      it keeps serving after the job\n"
                 "  --stop-worker       with --attach: stop that worker when the job ends\n"
                 "  --channel NAME      channel name for the started worker (default vellcore-ctl-<pid>)\n"
                 "  --stream-size N     channel stream size in bytes of a started worker (default 1048576);\n"
                 "                      with --attach the channel's own is used\n"
                 "  --timeout SECS      longest wait on the worker for a reply, for room in its input or,\n"
                 "                      once the input has ended, for the next access unit (default 120);\n"
                 "                      a pause of the input's producer is never a time-out; a started\n"
                 "                      worker must get ready within SECS beyond its 1 s start-up pause,\n"
                 "                      5 s at the least (default 15 s)\n"
                 "  --quiet             no progress lines\n"
                 "  --version           the versions of vellcore-ctl and of the x265 library\n"
                 "A first Ctrl-C (SIGINT, SIGTERM or SIGHUP) ends the input: the encoder drains, every\n"
                 "access unit it gives back is written, and the exit status is 1; a second one abandons\n"
                 "the job.\n");
}

// The controller's own version and the library's that its checks and the
// worker's encoder use.
int print_version() {
    std::printf("vellcore-ctl %s\n", kVersion);
    // Null when no library of vellcore::library_bit_depth can be had; --version then prints what
    // it can and ends with status 1.
    const x265_api* api = x265_api_get(vellcore::library_bit_depth);
    if (api == nullptr) {
        std::printf("x265: no 12-bit library\n");
        return 1;
    }
    std::printf("x265 %s (%s)\n", api->version_str, api->build_info_str);
    return 0;
}

// Termination signals so far, counted by the watch's thread.
std::atomic<unsigned> interrupts{0};

// Accepts only a plain decimal number from 0 to max inclusive. The first character must be a
// digit, because strtoull alone would take leading blanks and a sign, so "-1" would wrap to a huge
// value. errno is cleared first because strtoull reports overflow only through ERANGE. Any
// trailing character is refused, so "12x" fails and "007" gives 7.
bool parse_count(const char* text, std::uint64_t max, std::uint64_t& out) {
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    out = v;
    return true;
}

// Reads the job's option text as x265's command line would and checks it
// with the library; false, with every refusal told, when the job must not
// start.
bool plan_options(const vctl::picture_source& source, vctl::job_options& options) {
    // The facts come from the opened source, not from the command line, so a Y4M header's size,
    // rate, aspect and the estimated picture count are what the options are checked against.
    vctl::input_facts input;
    input.width = source.width();
    input.height = source.height();
    input.fps_num = source.fps_num();
    input.fps_den = source.fps_den();
    input.picture_count = source.picture_count();
    input.sar_width = source.sar_width();
    input.sar_height = source.sar_height();
    input.annex_b = options.annex_b;
    vctl::option_plan plan;
    const vctl::option_problems problems =
        vctl::plan_option_text(options.option_text, input, options.max_pictures, plan);
    // Every problem is printed before refusing, so one run shows all of them; a problem with no
    // option name prints its reason alone.
    for (const vctl::option_problem& p : problems)
        std::fprintf(stderr, "vellcore-ctl: %s%s%s\n", p.option.c_str(), p.option.empty() ? "" : ": ",
                     p.reason.c_str());
    if (!problems.empty())
        return false;
    // Warnings are shown only once no problem refused the job.
    for (const vctl::option_problem& w : plan.warnings)
        std::fprintf(stderr, "vellcore-ctl: warning: %s: %s\n", w.option.c_str(), w.reason.c_str());
    // From here the job runs with the planned text and limits, not with what the user typed.
    options.option_text = plan.text;
    options.max_pictures = plan.max_pictures;
    options.sixteen_bit_input = plan.sixteen_bit_input;
    options.units = plan.units;
    return true;
}

} // namespace

// Exit status 2 means the command line or an option was refused before any work began; 1 means a
// failure at run time (closed stream, input, worker or job); 0 means the output was written.
int main(int argc, char** argv) {
    // Before anything opens a descriptor: none of ours may become standard
    // input, output or error.
    const platform::closed_standard_descriptors closed = platform::hold_closed_standard_descriptors();
    vctl::job_options options;
    std::int32_t width = 0, height = 0;
    // No rate given: 0 (raw input then runs at 25).
    std::uint32_t fps_num = 0, fps_den = 1;
    bool attach = false;
    std::string worker;
    std::string positional[2];
    int npos = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as this option's value, so the option's own name is in the
        // message when the value is missing; exits with 2 then.
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vellcore-ctl: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        const auto bad = [&](const char* v) {
            std::fprintf(stderr, "vellcore-ctl: bad value '%s' for %s\n", v, a.c_str());
            std::exit(2);
        };
        std::uint64_t n = 0;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--version") {
            return print_version();
        } else if (a == "--size") {
            const char* v = value();
            // A zero width or height is refused, because 0 width is what open_picture_source reads
            // as "no size given".
            if (!vctl::parse_size(v, width, height) || width == 0 || height == 0)
                bad(v);
        } else if (a == "--rate") {
            const char* v = value();
            if (!vctl::parse_rate(v, fps_num, fps_den))
                bad(v);
            // The rate is checked here, before the input is opened, so a rate the encode module
            // cannot time stops the run at once with status 2.
            if (const std::string problem = vctl::rate_problem(fps_num, fps_den); !problem.empty()) {
                std::fprintf(stderr, "vellcore-ctl: --rate %s: %s\n", v, problem.c_str());
                return 2;
            }
        } else if (a == "--opts") {
            options.option_text = value();
        } else if (a == "--frames") {
            const char* v = value();
            if (!parse_count(v, UINT64_MAX, n))
                bad(v);
            options.max_pictures = n;
        } else if (a == "--worker") {
            worker = value();
        } else if (a == "--attach") {
            // --attach and --channel both set the channel, so the later of the two on the command
            // line wins.
            options.channel = value();
            attach = true;
        } else if (a == "--stop-worker") {
            options.stop_worker = true;
        } else if (a == "--channel") {
            options.channel = value();
        } else if (a == "--stream-size") {
            const char* v = value();
            // The stream size must lie between 4096 and 0x7fffffff bytes, the upper bound keeping
            // it within the uint32_t it is stored as.
            if (!parse_count(v, 0x7fffffff, n) || n < 4096)
                bad(v);
            options.channel_size = static_cast<std::uint32_t>(n);
        } else if (a == "--timeout") {
            const char* v = value();
            // At most 86400 s, so n * 1000 (at most 86,400,000) fits the 32-bit millisecond
            // fields. One value sets both the reply and the stall limit, and the readiness limit
            // is derived from it.
            if (!parse_count(v, 86400, n) || n == 0)
                bad(v);
            options.reply_timeout_ms = options.stall_timeout_ms = static_cast<std::uint32_t>(n * 1000);
            options.ready_timeout_ms = vctl::ready_timeout_for(options.reply_timeout_ms);
        } else if (a == "--quiet") {
            options.progress = false;
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            std::fprintf(stderr, "vellcore-ctl: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        } else if (npos < 2) {
            positional[npos++] = a;
        } else {
            std::fprintf(stderr, "vellcore-ctl: too many arguments\n");
            usage(stderr);
            return 2;
        }
    }
    // Exactly two positional arguments are needed: the input and the output.
    if (npos != 2) {
        usage(stderr);
        return 2;
    }
    // An attached worker runs no program of ours, so --worker is dropped. A started worker gets a
    // channel named after our process id unless --channel gave one, e.g. "vellcore-ctl-4242".
    if (attach) {
        options.worker_path.clear();
    } else {
        options.worker_path = worker.empty() ? vctl::default_worker_path() : worker;
        if (options.channel.empty())
            options.channel = "vellcore-ctl-" + std::to_string(vctl::own_process_id());
    }

    // Checked after the whole loop, so the order of --stop-worker and --attach on the command line
    // does not matter.
    if (options.stop_worker && !attach) {
        std::fprintf(stderr, "vellcore-ctl: --stop-worker goes with --attach (a started worker is always stopped)\n");
        return 2;
    }
    std::string error;
    // The name is checked before any signal watch, input or worker exists, so an unusable name
    // costs nothing.
    if (!vctl::check_channel_name_fits(options.channel, error)) {
        std::fprintf(stderr, "vellcore-ctl: %s\n", error.c_str());
        return 2;
    }

    // Standard streams that were closed at start now lead to /dev/null: "-"
    // would read an empty input or throw every unit away.
    if (positional[0] == "-" && closed.input) {
        std::fprintf(stderr, "vellcore-ctl: standard input is closed\n");
        return 1;
    }
    if (positional[1] == "-" && closed.output) {
        std::fprintf(stderr, "vellcore-ctl: standard output is closed\n");
        return 1;
    }

    // A closed output pipe or a file-size limit is a write failure, reported
    // as such, not a silent death.
    platform::ignore_write_signals();
    // Before any thread exists: the signals are then taken by the watch's
    // thread alone, which counts them and wakes a read that waits on the
    // input's producer; the job reads the count.
    platform::wake_signal input_wake;
    // Each termination signal adds one to the count and raises the wake, so a read blocked on a
    // pipe or terminal returns. The job tells a first signal (drain) from a second (abandon) by
    // this count.
    platform::termination_watch signal_watch(
        [&input_wake] {
            interrupts.fetch_add(1);
            input_wake.raise();
        },
        {SIGINT, SIGTERM, SIGHUP});
    // Both objects live until main returns, so the pointers stay valid for the whole job.
    options.interrupts = &interrupts;
    options.input_wake = &input_wake;
    // A peer stopped inside its open or close of one of the channel's objects
    // holds ours up no longer than a stream's lock would (see the job's lock
    // patience): the time-out, or a second termination signal.
    platform::set_gate_patience([limit_ms = options.stall_timeout_ms](std::uint32_t waited_ms) {
        // The limit is captured here, after the arguments were read, so a --timeout given anywhere
        // on the command line applies.
        return vctl::within_wait_bounds(waited_ms, limit_ms, &interrupts);
    });

    // Given the wake, a FIFO with no writer or an input that never sends anything can still be
    // left with Ctrl-C.
    auto source = vctl::open_picture_source(positional[0], width, height, fps_num, fps_den, error, &input_wake);
    if (!source) {
        // When a signal cut the open short, its own error is replaced by a message that names the
        // interrupt as the cause.
        if (interrupts.load() != 0)
            error = "interrupted before the input began";
        std::fprintf(stderr, "vellcore-ctl: %s\n", error.c_str());
        return 1;
    }
    // Before any worker or channel: a refused option starts nothing.
    if (!plan_options(*source, options))
        return 2;
    vctl::job_result result;
    // The summary goes to standard error, so it never mixes with units written to standard output
    // ("-").
    if (!vctl::run_encode_job(*source, positional[1], options, result)) {
        std::fprintf(stderr, "vellcore-ctl: %s\n", result.error.c_str());
        return 1;
    }
    if (options.progress)
        std::fprintf(stderr, "vellcore-ctl: wrote %s: %llu pictures, %llu access units, %llu bytes in %.2f s\n",
                     positional[1] == "-" ? "standard output" : positional[1].c_str(),
                     static_cast<unsigned long long>(result.pictures_in),
                     static_cast<unsigned long long>(result.units_out),
                     static_cast<unsigned long long>(result.bytes_out), result.seconds);
    return 0;
}
