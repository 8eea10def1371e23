// bench_host [clip.y4m] [pictures]: prints pictures per second of the whole
// job through the worker beside the x265 command-line encoder (12-bit
// output, same clip and options), and the median request round trip beside
// a stream ping-pong with a process of our own.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "channel_client.h"
#include "encode_job.h"
#include "fifo_stream.h"
#include "picture_source.h"
#include "worker_process.h"

namespace {

using clock = std::chrono::steady_clock;

double since(clock::time_point t) {
    return std::chrono::duration<double>(clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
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

// x265's own report: "encoded N frames in S s (F fps)".
double x265_fps(const std::string& log) {
    std::FILE* f = std::fopen(log.c_str(), "r");
    if (f == nullptr)
        return 0;
    char line[1024];
    double fps = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        const char* p = std::strstr(line, "encoded ");
        const char* q = p ? std::strstr(p, " s (") : nullptr;
        if (q != nullptr)
            fps = std::atof(q + 4);
    }
    std::fclose(f);
    return fps;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--echo")
        return echo_main(argv[2], 1 << 20);
    const std::string exe = vctl::own_program_dir() + "/" + vctl::own_program_name();
    const std::string clip = argc > 1 ? argv[1] : "/tmp/vellcore-bench-720p.y4m";
    const int pictures = argc > 2 ? std::atoi(argv[2]) : 120;
    if (access(clip.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "bench: making %s (%d pictures of 1280x720)\n", clip.c_str(), pictures);
        if (run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc2=size=1280x720:rate=25:duration=" + std::to_string(pictures / 25.0), "-pix_fmt", "yuv420p",
                 "-f", "yuv4mpegpipe", clip}) != 0)
            return 1;
    }
    std::printf("%-34s %12s %12s %8s\n", "whole job, 1280x720", "worker fps", "x265 fps", "ratio");
    for (const char* preset : {"ultrafast", "medium"}) {
        std::string error;
        auto source = vctl::open_picture_source(clip, 0, 0, 0, 0, error);
        if (!source) {
            std::fprintf(stderr, "bench: %s\n", error.c_str());
            return 1;
        }
        vctl::job_options options;
        options.worker_path = VELLCORE_PATH;
        options.channel = "vbenchjob" + std::to_string(getpid()) + preset;
        options.option_text = std::string("--preset ") + preset;
        options.progress = false;
        options.worker_stderr_path = "/dev/null";
        vctl::job_result result;
        const std::string out = "/tmp/vellcore-bench-" + std::to_string(getpid()) + ".hevc";
        if (!vctl::run_encode_job(*source, out, options, result)) {
            std::fprintf(stderr, "bench: %s\n", result.error.c_str());
            return 1;
        }
        const double ours = static_cast<double>(result.pictures_in) / result.encode_seconds;
        const double ours_whole = static_cast<double>(result.pictures_in) / result.seconds;
        // The same options as the module sets them, with 12-bit output.
        const std::string log = "/tmp/vellcore-bench-x265-" + std::to_string(getpid()) + ".log";
        const clock::time_point t = clock::now();
        run({"x265", "--input", clip, "--output", out, "--preset", preset, "--output-depth", "12", "--profile",
             "main12", "--repeat-headers", "--colorprim", "bt709", "--transfer", "bt709", "--colormatrix", "bt709",
             "--no-info"},
            log);
        const double wall = since(t);
        double theirs = x265_fps(log);
        const double theirs_whole = static_cast<double>(result.pictures_in) / wall;
        if (theirs <= 0)
            theirs = theirs_whole;
        std::printf("%-34s %12.2f %12.2f %8.3f\n", (std::string("encode, --preset ") + preset).c_str(), ours, theirs,
                    ours / theirs);
        std::printf("%-34s %12.2f %12.2f %8.3f\n", (std::string("with start and stop, --preset ") + preset).c_str(),
                    ours_whole, theirs_whole, ours_whole / theirs_whole);
        std::remove(out.c_str());
        std::remove(log.c_str());
    }
    const double rt = request_round_trip_us(200);
    const double pp = stream_ping_pong_us(exe, 200);
    std::printf("%-34s %12s %12s %8s\n", "round trip, median", "request us", "stream us", "ratio");
    std::printf("%-34s %12.1f %12.1f %8.2f\n", "config request / ping-pong", rt, pp, pp > 0 ? rt / pp : 0);
    return 0;
}
