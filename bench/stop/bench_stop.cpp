// bench_stop [runs [worker]]: milliseconds from a fifo_stop, a fifo_abort or SIGTERM
// to the worker's exit, each sent to an idle worker and to one that has just
// answered the wait of a short job, while this process, its controller,
// lives and holds the channel. The worker watches nothing, or this live
// controller; SIGTERM also with a watched id that another program took,
// which counts as a controller gone. Prints median, low and high per case.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "channel_client.h"
#include "encode_job.h"
#include "fifo_message.h"
#include "picture_source.h"
#include "worker_process.h"

namespace {

using clock = std::chrono::steady_clock;

constexpr std::uint32_t kChannelSize = 1u << 20;
constexpr std::int32_t kJobSide = 64;
constexpr int kJobPictures = 4;
// Idle runs send at varied points of the worker's waits.
constexpr int kIdleBaseMs = 150;
constexpr int kIdleStepMs = 137;
constexpr int kIdleSpreadMs = 900;
// How often the exit is looked for while the stop runs.
constexpr auto kPollStep = std::chrono::microseconds(200);
constexpr auto kExitLimit = std::chrono::seconds(10);

enum class how { stop, abort, sigterm };
enum class when { idle, after_job };
enum class watch { none, live_controller, gone_controller };

const char* name_of(how h) {
    return h == how::stop ? "fifo_stop" : h == how::abort ? "fifo_abort" : "SIGTERM";
}

const char* name_of(when w) { return w == when::idle ? "idle" : "after a job"; }

const char* name_of(watch v) {
    return v == watch::none ? "none" : v == watch::live_controller ? "live ctl" : "gone ctl";
}

// The worker's command line, with the watch after the stream size.
std::vector<std::string> worker_command(const std::string& worker_path, const std::string& channel, watch v) {
    std::vector<std::string> args = {worker_path, "x", channel, std::to_string(kChannelSize)};
    const std::string id = std::to_string(vctl::own_process_id());
    if (v == watch::live_controller)
        args.insert(args.end(), {vctl::own_program_name(), id});
    else if (v == watch::gone_controller)
        args.insert(args.end(), {"no-such-controller", id});
    return args;
}

void write_clip(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    std::fprintf(f, "YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n", kJobSide, kJobSide);
    std::vector<unsigned char> picture(static_cast<std::size_t>(kJobSide) * kJobSide * 3 / 2);
    for (int k = 0; k < kJobPictures; ++k) {
        for (std::size_t i = 0; i < picture.size(); ++i)
            picture[i] = static_cast<unsigned char>(16 + (i * 7 + k * 13) % 200);
        std::fputs("FRAME\n", f);
        std::fwrite(picture.data(), 1, picture.size(), f);
    }
    std::fclose(f);
}

bool run_short_job(const std::string& channel, const std::string& clip, std::string& error) {
    auto source = vctl::open_picture_source(clip, 0, 0, 0, 0, error);
    if (!source)
        return false;
    vctl::job_options options;
    options.channel = channel;
    options.channel_size = kChannelSize;
    options.option_text = "--preset ultrafast";
    options.stop_worker = false;
    options.progress = false;
    vctl::job_result result;
    const std::string out = "/tmp/vellcore-bench-stop-" + std::to_string(getpid()) + ".hevc";
    const bool ok = vctl::run_encode_job(*source, out, options, result);
    std::remove(out.c_str());
    if (!ok)
        error = result.error;
    return ok;
}

// One worker from start to exit; the milliseconds from the send to the
// exit, or a negative value on failure.
double one_run(const std::string& worker_path, how h, when w, watch v, int run, const std::string& clip) {
    const std::string channel = "vbenchstop" + std::to_string(getpid()) + "r" + std::to_string(run);
    vctl::channel_client client;
    vctl::worker_process worker;
    std::string error;
    if (!client.open(channel, kChannelSize, error))
        return -1;
    client.prepare_for_new_worker();
    if (!worker.start(worker_path, worker_command(worker_path, channel, v), error, "/dev/null", "/dev/null")) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        return -1;
    }
    // A wait on the ready event consumes it: the job waits for it itself.
    if (w == when::after_job) {
        if (!run_short_job(channel, clip, error)) {
            std::fprintf(stderr, "bench: job: %s\n", error.c_str());
            return -1;
        }
    } else {
        if (!client.wait_ready(15000, [&] { return worker.running(); }, error)) {
            std::fprintf(stderr, "bench: %s\n", error.c_str());
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleBaseMs + (run * kIdleStepMs) % kIdleSpreadMs));
    }
    const clock::time_point sent = clock::now();
    if (h == how::sigterm)
        worker.kill_now(SIGTERM);
    else if (!client.send_control(h == how::stop ? mobile::fifo_stop : mobile::fifo_abort, 2000, error))
        return -1;
    while (worker.running()) {
        if (clock::now() - sent > kExitLimit) {
            worker.kill_now(SIGKILL);
            worker.wait_exit(5000);
            return -1;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    const double ms = std::chrono::duration<double, std::milli>(clock::now() - sent).count();
    return worker.exit_code() == 0 ? ms : -1;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const std::string worker_path = argc > 2 ? argv[2] : VELLCORE_PATH;
    const std::string clip = "/tmp/vellcore-bench-stop-" + std::to_string(getpid()) + ".y4m";
    write_clip(clip);
    std::printf("%-12s %-12s %-9s %5s %10s %10s %10s %7s\n", "message", "when", "watch", "runs", "median ms",
                "low ms", "high ms", "failed");
    for (how h : {how::stop, how::abort, how::sigterm}) {
        for (when w : {when::idle, when::after_job}) {
            for (watch v : {watch::none, watch::live_controller, watch::gone_controller}) {
                // Only a signal asks whether the controller is gone.
                if (v == watch::gone_controller && h != how::sigterm)
                    continue;
                std::vector<double> ms;
                int failed = 0;
                for (int i = 0; i < runs; ++i) {
                    const double t = one_run(worker_path, h, w, v, i, clip);
                    if (t < 0)
                        ++failed;
                    else
                        ms.push_back(t);
                }
                std::sort(ms.begin(), ms.end());
                const double median = ms.empty() ? 0 : ms[ms.size() / 2];
                std::printf("%-12s %-12s %-9s %5d %10.1f %10.1f %10.1f %7d\n", name_of(h), name_of(w), name_of(v),
                            runs, median, ms.empty() ? 0 : ms.front(), ms.empty() ? 0 : ms.back(), failed);
                std::fflush(stdout);
            }
        }
    }
    std::remove(clip.c_str());
    return 0;
}
