// bench_worker_gone [runs]: milliseconds from the end of an attached worker
// in the middle of a job to the exit of the vellcore-ctl serving that job,
// for a worker killed with SIGKILL, stopped by a fifo_stop (as a
// --stop-worker job at its end does) or sent SIGTERM, while the controller
// waits for room in the module's input (a file read faster than encoded) or
// on a quiet producer (a pipe). For the stop and SIGTERM the worker's own
// exit after the message is shown too: the controller can only see a worker
// that has let go of its streams. Prints median, low and high per case.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fcntl.h>

#include "channel_client.h"
#include "fifo_message.h"
#include "worker_process.h"

namespace {

using clock = std::chrono::steady_clock;

constexpr std::uint32_t kChannelSize = 1u << 20;
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFilePictures = 300;
constexpr int kPipePictures = 20;
constexpr std::size_t kPicture = static_cast<std::size_t>(kWidth) * kHeight * 3 / 2;
constexpr auto kPollStep = std::chrono::microseconds(200);
constexpr auto kLimit = std::chrono::seconds(30);

enum class ending { sigkill, stop, sigterm };
enum class waiting { for_room, on_producer };

const char* name_of(ending e) { return e == ending::sigkill ? "SIGKILL" : e == ending::stop ? "fifo_stop" : "SIGTERM"; }
const char* name_of(waiting w) { return w == waiting::for_room ? "for room" : "on producer"; }

// Noise, so that the access units reach the output file as they come.
std::string noise_clip(int pictures) {
    std::string clip = "YUV4MPEG2 W" + std::to_string(kWidth) + " H" + std::to_string(kHeight) +
                       " F25:1 Ip A1:1 C420jpeg\n";
    std::string picture(kPicture, '\0');
    std::uint32_t state = 12345;
    for (int k = 0; k < pictures; ++k) {
        for (char& b : picture) {
            state = state * 1664525u + 1013904223u;
            b = static_cast<char>(state >> 24);
        }
        clip += "FRAME\n" + picture;
    }
    return clip;
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

struct times {
    double controller_ms = -1;
    double worker_ms = -1;
};

// One job on a fresh worker, ended as asked once its units come out.
times one_run(ending e, waiting w, int run, const std::string& clip_file, const std::string& pipe_clip) {
    const std::string channel = "vbenchgone" + std::to_string(getpid()) + "r" + std::to_string(run);
    const std::string out = "/tmp/vellcore-bench-gone-" + std::to_string(getpid()) + ".hevc";
    std::filesystem::remove(out);
    times t;
    vctl::channel_client client;
    vctl::worker_process worker, tool;
    std::string error;
    if (!client.open(channel, kChannelSize, error))
        return t;
    client.prepare_for_new_worker();
    if (!worker.start(VELLCORE_PATH, {VELLCORE_PATH, "x", channel, std::to_string(kChannelSize)}, error, "/dev/null",
                      "/dev/null") ||
        !client.wait_ready(15000, [&] { return worker.running(); }, error)) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        return t;
    }
    int fds[2] = {-1, -1};
    platform::child_spawn_options how;
    how.stderr_path = "/dev/null";
    if (w == waiting::on_producer) {
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return t;
        how.stdin_fd = fds[0];
    }
    const std::string opts = w == waiting::for_room ? "--preset veryslow --log-level none"
                                                    : "--preset ultrafast --log-level none";
    const std::vector<std::string> args = {VELLCORE_CTL_PATH, "--attach", channel, "--quiet", "--timeout", "600",
                                           "--opts", opts, w == waiting::for_room ? clip_file : "-", out};
    const bool started = tool.start(args[0], args, how, error);
    if (fds[0] >= 0)
        ::close(fds[0]);
    if (started && fds[1] >= 0 && !write_all(fds[1], pipe_clip))
        std::fprintf(stderr, "bench: the controller did not read its input\n");
    // The job runs: its access units reach the file.
    const clock::time_point start = clock::now();
    std::error_code ec;
    while (started && (std::filesystem::file_size(out, ec) == 0 || ec) && clock::now() - start < kLimit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!started || !tool.running()) {
        std::fprintf(stderr, "bench: no job to end: %s\n", error.c_str());
    } else {
        const clock::time_point sent = clock::now();
        if (e == ending::sigkill)
            worker.kill_now(SIGKILL);
        else if (e == ending::sigterm)
            worker.kill_now(SIGTERM);
        else
            client.send_control(mobile::fifo_stop, 2000, error);
        const auto since = [&] { return std::chrono::duration<double, std::milli>(clock::now() - sent).count(); };
        while ((tool.running() || worker.running()) && clock::now() - sent < kLimit) {
            if (t.worker_ms < 0 && !worker.running())
                t.worker_ms = since();
            if (t.controller_ms < 0 && !tool.running())
                t.controller_ms = since();
            std::this_thread::sleep_for(kPollStep);
        }
        if (t.worker_ms < 0 && !worker.running())
            t.worker_ms = since();
        if (t.controller_ms < 0 && !tool.running())
            t.controller_ms = tool.exit_code() == 1 ? since() : -1;
        else if (tool.exit_code() != 1)
            t.controller_ms = -1;
    }
    if (fds[1] >= 0)
        ::close(fds[1]);
    std::filesystem::remove(out);
    return t;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::string clip_file = "/tmp/vellcore-bench-gone-" + std::to_string(getpid()) + ".y4m";
    {
        std::FILE* f = std::fopen(clip_file.c_str(), "wb");
        if (f == nullptr)
            return 1;
        const std::string clip = noise_clip(kFilePictures);
        std::fwrite(clip.data(), 1, clip.size(), f);
        std::fclose(f);
    }
    const std::string pipe_clip = noise_clip(kPipePictures);
    std::printf("%-10s %-12s %-11s %5s %10s %10s %10s %7s\n", "ending", "waiting", "exit of", "runs", "median ms",
                "low ms", "high ms", "failed");
    int run = 0;
    for (ending e : {ending::sigkill, ending::stop, ending::sigterm})
        for (waiting w : {waiting::for_room, waiting::on_producer}) {
            std::vector<double> controller, worker;
            for (int i = 0; i < runs; ++i) {
                const times t = one_run(e, w, run++, clip_file, pipe_clip);
                if (t.controller_ms >= 0)
                    controller.push_back(t.controller_ms);
                if (t.worker_ms >= 0)
                    worker.push_back(t.worker_ms);
            }
            std::sort(controller.begin(), controller.end());
            std::sort(worker.begin(), worker.end());
            for (const auto& [of, ms] : {std::pair{"controller", controller}, std::pair{"worker", worker}}) {
                std::printf("%-10s %-12s %-11s %5d %10.1f %10.1f %10.1f %7d\n", name_of(e), name_of(w), of, runs,
                            ms.empty() ? 0 : ms[ms.size() / 2], ms.empty() ? 0 : ms.front(),
                            ms.empty() ? 0 : ms.back(), runs - static_cast<int>(ms.size()));
            }
            std::fflush(stdout);
        }
    std::remove(clip_file.c_str());
    return 0;
}
