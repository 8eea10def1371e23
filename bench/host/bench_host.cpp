// bench_host [clip.y4m [pictures [runs]]]: the encode job through the
// worker beside the x265 command-line encoder on the same clip with the same
// options (12-bit output):
// - whole processes: vellcore-ctl starting its worker, and vellcore-ctl on a
//   worker started once beforehand (--attach), beside x265, wall time;
// - the encode alone: pictures per second from the first picture in to the
//   last unit out, beside x265's own report;
// - the median request round trip beside a stream ping-pong with a process
//   of our own.
// The two sides run in turns, each going first every other round, and each
// ratio or difference is taken within a round, so that a machine whose speed
// drifts (a virtual one shared with others) moves both alike; shown is the
// median over the rounds with its quartiles. Other work on the machine moves
// every figure; compare within one run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_common.h"
#include "channel_client.h"
#include "encode_job.h"
#include "fifo_stream.h"
#include "picture_source.h"
#include "worker_process.h"

namespace {

using clock = std::chrono::steady_clock;

// The worker's pause between its streams and its ready event.
constexpr auto kStartPause = std::chrono::milliseconds(1000);

double since(clock::time_point t) {
    return std::chrono::duration<double>(clock::now() - t).count();
}

using bench::spread;
using bench::spread_of;
using bench::standing_worker;

double median(std::vector<double> v) {
    return spread_of(std::move(v)).median;
}

// Round r of each side next to the other's.
struct rounds {
    std::vector<double> ours;
    std::vector<double> theirs;

    spread ratios() const {
        std::vector<double> r;
        for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
            r.push_back(theirs[i] > 0 ? ours[i] / theirs[i] : 0);
        return spread_of(r);
    }
    spread differences() const {
        std::vector<double> d;
        for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
            d.push_back(ours[i] - theirs[i]);
        return spread_of(d);
    }
};

// Runs one round of each side, the side going first changing every round.
template <class Ours, class Theirs>
void run_round(int r, Ours&& ours, Theirs&& theirs) {
    if (r % 2 == 0) {
        ours();
        theirs();
    } else {
        theirs();
        ours();
    }
}

int run(const std::vector<std::string>& args, const std::string& err = "") {
    vctl::worker_process p;
    std::string error;
    if (!p.start(args[0], args, error, "/dev/null", err.empty() ? "/dev/null" : err)) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        return -1;
    }
    p.wait_exit(3600 * 1000);
    return p.exit_code();
}

// Ping-pong partner: takes from NAME-a, answers on NAME-b, until a block of
// type 0.
int echo_main(const std::string& name, std::uint32_t size) {
    vazodirud::FifoStream a(name + "-a", true), b(name + "-b", true);
    if (!a.OpenShared(size, vazodirud::kFifoInitialSlots) || !b.OpenShared(size, vazodirud::kFifoInitialSlots))
        return 1;
    for (;;) {
        std::uint32_t index = 0;
        unsigned char* in = a.Take(1000, index, 0);
        if (in == nullptr)
            continue;
        std::uint32_t word;
        std::memcpy(&word, in, 4);
        a.Release(index);
        unsigned char* out = nullptr;
        while ((out = b.Reserve(1000, 29)) == nullptr) {
        }
        std::memset(out, 0, 29);
        std::memcpy(out, &word, 4);
        b.Commit(0);
        if (word == 0)
            return 0;
    }
}

double stream_ping_pong_us(const std::string& self, int rounds) {
    const std::string name = "vbenchpp" + std::to_string(getpid());
    const std::uint32_t size = 1 << 20;
    vazodirud::FifoStream a(name + "-a", true), b(name + "-b", true);
    a.OpenShared(size, vazodirud::kFifoInitialSlots);
    b.OpenShared(size, vazodirud::kFifoInitialSlots);
    vctl::worker_process partner;
    std::string error;
    if (!partner.start(self, {self, "--echo", name}, error))
        return -1;
    std::vector<double> times;
    for (int i = 1; i <= rounds + 1; ++i) {
        const std::uint32_t word = i <= rounds ? static_cast<std::uint32_t>(i) : 0;
        const clock::time_point t = clock::now();
        unsigned char* out = nullptr;
        while ((out = a.Reserve(1000, 29)) == nullptr) {
        }
        std::memset(out, 0, 29);
        std::memcpy(out, &word, 4);
        a.Commit(0);
        std::uint32_t index = 0;
        unsigned char* in = nullptr;
        while ((in = b.Take(1000, index, 0)) == nullptr) {
        }
        b.Release(index);
        if (word != 0)
            times.push_back(since(t) * 1e6);
    }
    partner.wait_exit(5000);
    return median(times);
}

double request_round_trip_us(int rounds) {
    const std::string channel = "vbenchrt" + std::to_string(getpid());
    vctl::channel_client client;
    vctl::worker_process worker;
    std::string error;
    if (!client.open(channel, 1 << 20, error))
        return -1;
    client.prepare_for_new_worker();
    if (!worker.start(VELLCORE_PATH, {VELLCORE_PATH, "x", channel, std::to_string(1 << 20)}, error) ||
        !client.wait_ready(15000, [&] { return worker.running(); }, error)) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        return -1;
    }
    std::vector<double> times;
    const mobile::config_payload config{1, 200, 1000};
    vctl::reply_message reply;
    for (int i = 0; i < rounds; ++i) {
        const clock::time_point t = clock::now();
        if (!client.call(mobile::fifo_config, 0, 0, 0, &config, sizeof config, reply, 10000, error)) {
            std::fprintf(stderr, "bench: %s\n", error.c_str());
            break;
        }
        times.push_back(since(t) * 1e6);
    }
    client.send_control(mobile::fifo_stop, 2000, error);
    worker.wait_exit(10000);
    return median(times);
}

// Wall seconds of one whole process run.
double timed_run(const std::vector<std::string>& args) {
    const clock::time_point t = clock::now();
    if (run(args) != 0) {
        std::fprintf(stderr, "bench: %s failed\n", args[0].c_str());
        return -1;
    }
    return since(t);
}

std::vector<std::string> x265_command(const std::string& clip, const std::string& out, const std::string& preset) {
    // The options the module sets beside the preset, with 12-bit output.
    return {"x265",       "--input",    clip,     "--output",    out,           "--preset", preset,
            "--output-depth", "12",     "--profile", "main12",   "--repeat-headers", "--colorprim", "bt709",
            "--transfer", "bt709",      "--colormatrix", "bt709", "--no-info"};
}

std::vector<std::string> ctl_command(const std::vector<std::string>& how, const std::string& clip,
                                     const std::string& out, const std::string& preset) {
    std::vector<std::string> args = {VELLCORE_CTL_PATH, "--quiet"};
    args.insert(args.end(), how.begin(), how.end());
    args.insert(args.end(), {"--opts", "--preset " + preset, clip, out});
    return args;
}

// Wall seconds of both commands, in rounds.
rounds alternate(const std::vector<std::string>& ours, const std::vector<std::string>& theirs, int runs) {
    rounds w;
    for (int r = 0; r < runs; ++r)
        run_round(r, [&] { w.ours.push_back(timed_run(ours)); }, [&] { w.theirs.push_back(timed_run(theirs)); });
    return w;
}

void print_spread(const char* format, const spread& s) {
    std::printf(format, s.median, s.low, s.high);
}

void print_walls(const std::string& what, const rounds& w) {
    std::printf("%-38s %7.3f %7.3f", what.c_str(), median(w.ours), median(w.theirs));
    print_spread(" %7.3f [%.3f %.3f]", w.ratios());
    print_spread(" %7.3f [%.3f %.3f]\n", w.differences());
}

// x265's own report: "encoded N frames in 0.62s (161.95 fps), ...".
double x265_fps(const std::string& log) {
    std::FILE* f = std::fopen(log.c_str(), "r");
    if (f == nullptr)
        return 0;
    char line[1024];
    double fps = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        const char* p = std::strstr(line, "encoded ");
        const char* q = p ? std::strstr(p, "s (") : nullptr;
        if (q != nullptr && std::strstr(q, " fps)") != nullptr)
            fps = std::atof(q + 3);
    }
    std::fclose(f);
    return fps;
}

} // namespace

// The encode alone, first picture in to last unit out, beside x265's report,
// in rounds: pictures per second of ours, and of x265's own figure. With a
// channel the job attaches to the worker serving it, else it starts one.
// With idle_first x265 starts after the machine has idled as long as a
// started worker's start pause, so that both encodes begin from an idle
// machine.
bool encode_rate_round(const std::string& clip, const std::string& preset, const std::string& channel,
                       bool idle_first, int round, rounds& fps) {
    const std::string out = "/tmp/vellcore-bench-" + std::to_string(getpid()) + ".hevc";
    const std::string log = "/tmp/vellcore-bench-x265-" + std::to_string(getpid()) + ".log";
    bool ok = true;
    const auto ours = [&] {
        std::string error;
        auto source = vctl::open_picture_source(clip, 0, 0, 0, 0, error);
        if (!source) {
            std::fprintf(stderr, "bench: %s\n", error.c_str());
            ok = false;
            return;
        }
        vctl::job_options options;
        options.worker_path = channel.empty() ? VELLCORE_PATH : "";
        options.channel = channel.empty() ? "vbenchjob" + std::to_string(getpid()) + preset : channel;
        options.option_text = "--preset " + preset;
        options.progress = false;
        options.worker_stderr_path = "/dev/null";
        vctl::job_result result;
        if (!vctl::run_encode_job(*source, out, options, result) || result.encode_seconds <= 0) {
            std::fprintf(stderr, "bench: %s\n", result.error.c_str());
            ok = false;
            return;
        }
        fps.ours.push_back(static_cast<double>(result.pictures_in) / result.encode_seconds);
    };
    const auto theirs = [&] {
        if (idle_first)
            std::this_thread::sleep_for(kStartPause);
        run(x265_command(clip, out, preset), log);
        const double reported = x265_fps(log);
        if (reported <= 0) {
            std::fprintf(stderr, "bench: no rate in x265's report\n");
            ok = false;
            return;
        }
        fps.theirs.push_back(reported);
    };
    run_round(round, ours, theirs);
    std::remove(out.c_str());
    std::remove(log.c_str());
    return ok;
}

bool print_encode_rates(const std::string& clip, const std::string& preset, const std::string& channel, int runs,
                        bool idle_first = false) {
    rounds fps;
    for (int r = 0; r < runs; ++r)
        if (!encode_rate_round(clip, preset, channel, idle_first, r, fps))
            return false;
    const std::string what = (channel.empty() ? "worker started, --preset " : "worker attached, --preset ") + preset +
                             (idle_first ? ", x265 idles 1 s" : "");
    std::printf("%-38s %7.1f %7.1f", what.c_str(), median(fps.ours), median(fps.theirs));
    print_spread(" %7.3f [%.3f %.3f]\n", fps.ratios());
    return true;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--echo")
        return echo_main(argv[2], 1 << 20);
    const std::string exe = vctl::own_program_dir() + "/" + vctl::own_program_name();
    const int pictures = argc > 2 ? std::atoi(argv[2]) : 100;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 9;
    const std::string clip = argc > 1 && argv[1][0] != '\0'
                                 ? argv[1]
                                 : "/tmp/vellcore-bench-720p-" + std::to_string(pictures) + ".y4m";
    if (access(clip.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "bench: making %s (%d pictures of 1280x720)\n", clip.c_str(), pictures);
        if (run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc2=size=1280x720:rate=25:duration=" + std::to_string(pictures / 25.0), "-pix_fmt", "yuv420p",
                 "-f", "yuv4mpegpipe", clip}) != 0)
            return 1;
    }
    const std::string out = "/tmp/vellcore-bench-" + std::to_string(getpid()) + ".hevc";
    const std::string id = std::to_string(getpid());

    std::printf("whole processes, wall s, %d rounds; medians, and per round ratio and extra: median [quartiles]\n",
                runs);
    std::printf("%-38s %7s %7s %21s %21s\n", clip.substr(clip.rfind('/') + 1).c_str(), "ctl s", "x265 s", "ratio",
                "extra s");
    for (const char* preset : {"ultrafast", "medium"}) {
        const rounds w = alternate(
            ctl_command({"--worker", VELLCORE_PATH, "--channel", "vbenchctl" + id}, clip, out, preset),
            x265_command(clip, out, preset), runs);
        print_walls(std::string("worker started, --preset ") + preset, w);
    }
    const std::string channel = "vbenchatt" + id;
    standing_worker worker(VELLCORE_PATH, channel);
    if (!worker.ok())
        return 1;
    print_walls("worker attached, --preset ultrafast",
                alternate(ctl_command({"--attach", channel}, clip, out, "ultrafast"),
                          x265_command(clip, out, "ultrafast"), runs));
    std::remove(out.c_str());

    // A started worker's encode follows its start pause, a second in which
    // the machine idles; one attached to a standing worker does not. The
    // last line gives x265 the same idle second before it starts.
    std::printf("%-38s %7s %7s %21s\n", "encode, first picture in to last out", "ours/s", "x265/s", "ratio");
    for (const char* preset : {"ultrafast", "medium"}) {
        if (!print_encode_rates(clip, preset, "", runs) || !print_encode_rates(clip, preset, channel, runs))
            return 1;
    }
    if (!print_encode_rates(clip, "ultrafast", "", runs, true))
        return 1;
    if (!worker.running()) {
        std::fprintf(stderr, "bench: the attached worker did not survive its jobs\n");
        return 1;
    }

    const double rt = request_round_trip_us(200);
    const double pp = stream_ping_pong_us(exe, 200);
    std::printf("%-40s %10s %10s %8s\n", "round trip, median", "request us", "stream us", "ratio");
    std::printf("%-40s %10.1f %10.1f %8.2f\n", "config request / ping-pong", rt, pp, pp > 0 ? rt / pp : 0);
    return 0;
}
