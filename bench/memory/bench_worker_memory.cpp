// bench_worker_memory [--before WORKER] [--jobs N] [--arena-jobs N] [--rounds R] [--clip CLIP.y4m]
//                     [--opts TEXT]:
// one worker serving job after job, as `vellcore-ctl --attach` drives it:
// - resident size (VmRSS) after short jobs (64x64, 5 pictures, option text
//   TEXT, default "--preset ultrafast"): idle, after job 10, 100 and N
//   (default 500);
// - the same with MALLOC_ARENA_MAX=1 in the worker's environment, for
//   --arena-jobs jobs (default 400): growth per job from job 10 on, as the
//   difference of the ends and as a least-squares slope, so that what the
//   heap's arenas keep is told apart from what is never freed;
// - the encode time of an attached job (first picture in to last unit out,
//   and the whole job) on a 1280x720 clip, ultrafast and medium, R rounds
//   (default 9), and the resident size after them.
// With --before, every figure is also taken of that worker (a build of the
// same type from before a change), the two taking turns in the timed rounds,
// each going first every other round; a ratio is taken within a round and
// shown as its median with quartiles. Each size is read once the worker has
// answered a request after the job, so the module of the job is gone.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_common.h"
#include "encode_job.h"
#include "picture_source.h"
#include "worker_process.h"

namespace {

constexpr int kShortSide = 64;
constexpr int kShortPictures = 5;
constexpr int kGrowthFrom = 10;

long resident_kb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

using bench::spread_of;
using bench::standing_worker;

// The resident size once the worker has gone round its request loop after
// whatever came before: after a job, that job's module is gone.
long settled_kb(standing_worker& worker) {
    return worker.answer_one_request() ? resident_kb(worker.pid()) : -1;
}

struct job_time {
    double encode_s = -1;
    double whole_s = -1;
};

// What every part of the bench shares.
struct setup {
    std::string id;
    std::string short_clip;
    std::string short_opts = "--preset ultrafast";
    std::string hd_clip = "/tmp/vellcore-bench-720p-100.y4m";
    std::string out;
};

// One job on worker; side > 0: a raw clip of that side, else a Y4M clip.
job_time attached_job(const std::string& clip, std::int32_t side, const std::string& opts,
                      const standing_worker& worker, const std::string& out) {
    std::string error;
    auto source = side > 0 ? vctl::open_picture_source(clip, side, side, 25, 1, error)
                           : vctl::open_picture_source(clip, 0, 0, 0, 0, error);
    if (!source) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        return {};
    }
    vctl::job_options options;
    options.channel = worker.channel();
    options.option_text = opts;
    options.progress = false;
    vctl::job_result result;
    if (!vctl::run_encode_job(*source, out, options, result)) {
        std::fprintf(stderr, "bench: %s\n", result.error.c_str());
        return {};
    }
    return {result.encode_seconds, result.seconds};
}

// kShortPictures raw 8-bit 4:2:0 pictures of kShortSide, a moving ramp.
bool make_short_clip(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    const int luma = kShortSide * kShortSide;
    std::vector<char> picture(static_cast<std::size_t>(luma * 3 / 2));
    for (int k = 0; k < kShortPictures; ++k) {
        for (int i = 0; i < luma; ++i)
            picture[static_cast<std::size_t>(i)] = static_cast<char>((i % kShortSide + i / kShortSide + 8 * k) & 0xff);
        std::fill(picture.begin() + luma, picture.end(), static_cast<char>(128));
        out.write(picture.data(), static_cast<std::streamsize>(picture.size()));
    }
    return static_cast<bool>(out);
}

bool make_hd_clip(const std::string& path) {
    if (access(path.c_str(), R_OK) == 0)
        return true;
    std::fprintf(stderr, "bench: making %s (100 pictures of 1280x720)\n", path.c_str());
    vctl::worker_process p;
    std::string error;
    if (!p.start("ffmpeg",
                 {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=4",
                  "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", path},
                 error)) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        return false;
    }
    p.wait_exit(600 * 1000);
    return p.exit_code() == 0;
}

struct candidate {
    std::string label;
    std::string path;
};

// Resident sizes of one worker after each of `jobs` short jobs; [0] idle.
std::vector<long> short_job_sizes(const candidate& c, int jobs, const setup& b, const std::string& env_assignment,
                                  const std::string& channel) {
    standing_worker worker(c.path, channel, env_assignment);
    if (!worker.ok())
        return {};
    std::vector<long> kb = {settled_kb(worker)};
    for (int j = 1; j <= jobs; ++j) {
        if (attached_job(b.short_clip, kShortSide, b.short_opts, worker, b.out).encode_s < 0)
            return {};
        kb.push_back(settled_kb(worker));
    }
    return kb;
}

// Bytes a job of the least-squares line through jobs from..end.
double slope_bytes(const std::vector<long>& kb, int from) {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t j = static_cast<std::size_t>(from); j < kb.size(); ++j) {
        const double x = static_cast<double>(j), y = 1024.0 * static_cast<double>(kb[j]);
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double d = n * sxx - sx * sx;
    return d > 0 ? (n * sxy - sx * sy) / d : 0;
}

bool print_resident_sizes(const std::vector<candidate>& workers, int jobs, const setup& b) {
    std::printf("resident size, kB, one worker serving %d jobs of %dx%d, %d pictures, %s\n", jobs, kShortSide,
                kShortSide, kShortPictures, b.short_opts.c_str());
    std::printf("%-10s %8s %8s %8s %8s %9s %9s\n", "worker", "idle", "job 10", "job 100", "last", "100-10",
                "last-10");
    for (const candidate& c : workers) {
        const std::vector<long> kb = short_job_sizes(c, jobs, b, "", "vbenchmem" + b.id + c.label);
        if (kb.size() <= 100 || jobs < 100)
            return false;
        std::printf("%-10s %8ld %8ld %8ld %8ld %9ld %9ld\n", c.label.c_str(), kb[0], kb[10], kb[100], kb.back(),
                    kb[100] - kb[10], kb.back() - kb[10]);
    }
    return true;
}

bool print_arena_growth(const std::vector<candidate>& workers, int jobs, const setup& b) {
    std::printf("\nwith MALLOC_ARENA_MAX=1, %d jobs: growth from job %d on, bytes a job\n", jobs, kGrowthFrom);
    std::printf("%-10s %8s %8s %12s %14s\n", "worker", "job 10", "last", "(last-10)/n", "least squares");
    for (const candidate& c : workers) {
        const std::vector<long> kb = short_job_sizes(c, jobs, b, "MALLOC_ARENA_MAX=1", "vbencharena" + b.id + c.label);
        if (kb.size() <= static_cast<std::size_t>(kGrowthFrom + 1))
            return false;
        const double ends = 1024.0 * static_cast<double>(kb.back() - kb[kGrowthFrom]) /
                            static_cast<double>(kb.size() - 1 - kGrowthFrom);
        std::printf("%-10s %8ld %8ld %12.0f %14.0f\n", c.label.c_str(), kb[kGrowthFrom], kb.back(), ends,
                    slope_bytes(kb, kGrowthFrom));
    }
    return true;
}

bool print_encode_times(const std::vector<candidate>& workers, int rounds, const setup& b) {
    std::printf("\nattached job, %s, %d rounds: median seconds", b.hd_clip.substr(b.hd_clip.rfind('/') + 1).c_str(),
                rounds);
    if (workers.size() > 1)
        std::printf("; ratio %s/%s a round, median [quartiles]", workers[0].label.c_str(), workers[1].label.c_str());
    std::printf("\n%-10s %-10s %9s %9s", "preset", "worker", "encode s", "job s");
    if (workers.size() > 1)
        std::printf(" %22s %22s", "encode ratio", "job ratio");
    std::printf("\n");
    std::vector<std::unique_ptr<standing_worker>> standing;
    for (const candidate& c : workers) {
        standing.push_back(std::make_unique<standing_worker>(c.path, "vbenchtime" + b.id + c.label));
        if (!standing.back()->ok())
            return false;
    }
    for (const char* preset : {"ultrafast", "medium"}) {
        std::vector<std::vector<job_time>> times(workers.size());
        for (int r = 0; r < rounds; ++r) {
            for (std::size_t k = 0; k < workers.size(); ++k) {
                const std::size_t w = r % 2 == 0 ? k : workers.size() - 1 - k;
                const job_time t = attached_job(b.hd_clip, 0, std::string("--preset ") + preset, *standing[w], b.out);
                if (t.encode_s < 0)
                    return false;
                times[w].push_back(t);
            }
        }
        for (std::size_t w = 0; w < workers.size(); ++w) {
            std::vector<double> enc, whole, enc_ratio, whole_ratio;
            for (int r = 0; r < rounds; ++r) {
                enc.push_back(times[w][r].encode_s);
                whole.push_back(times[w][r].whole_s);
                if (workers.size() > 1) {
                    enc_ratio.push_back(times[0][r].encode_s / times[1][r].encode_s);
                    whole_ratio.push_back(times[0][r].whole_s / times[1][r].whole_s);
                }
            }
            std::printf("%-10s %-10s %9.3f %9.3f", preset, workers[w].label.c_str(), spread_of(enc).median,
                        spread_of(whole).median);
            if (w == 0 && workers.size() > 1) {
                const bench::spread e = spread_of(enc_ratio), j = spread_of(whole_ratio);
                std::printf("  %6.3f [%.3f %.3f]  %6.3f [%.3f %.3f]", e.median, e.low, e.high, j.median, j.low,
                            j.high);
            }
            std::printf("\n");
        }
    }
    std::printf("resident size after these %d jobs, kB:", 2 * rounds);
    for (std::size_t w = 0; w < workers.size(); ++w)
        std::printf(" %s %ld", workers[w].label.c_str(), settled_kb(*standing[w]));
    std::printf("\n");
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<candidate> workers = {{"ours", VELLCORE_PATH}};
    int jobs = 500, arena_jobs = 400, rounds = 9;
    setup b;
    b.id = std::to_string(getpid());
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--before")
            workers.push_back({"before", argv[i + 1]});
        else if (flag == "--jobs")
            jobs = std::max(100, std::atoi(argv[i + 1]));
        else if (flag == "--arena-jobs")
            arena_jobs = std::max(kGrowthFrom + 2, std::atoi(argv[i + 1]));
        else if (flag == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--clip")
            b.hd_clip = argv[i + 1];
        else if (flag == "--opts")
            b.short_opts = argv[i + 1];
        else {
            std::fprintf(stderr, "bench: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    b.short_clip = "/tmp/vellcore-bench-mem-" + b.id + ".yuv";
    b.out = "/tmp/vellcore-bench-mem-" + b.id + ".hevc";
    const bool ok = make_short_clip(b.short_clip) && make_hd_clip(b.hd_clip) &&
                    print_resident_sizes(workers, jobs, b) && print_arena_growth(workers, arena_jobs, b) &&
                    print_encode_times(workers, rounds, b);
    std::remove(b.short_clip.c_str());
    std::remove(b.out.c_str());
    return ok ? 0 : 1;
}
