// Encode benchmarks, one run, figures and ratios on standard output:
//  1. the 8-to-12-bit conversion of a 1920x1080 picture beside a memcpy of
//     the 12-bit picture's size;
//     (one context over the whole picture, and the module's bands, one after
//     another and at once on its workers);
//  2. the encode module fed from a stream in this process, frames a second
//     on a 1280x720 clip at the ultrafast and medium presets, beside the x265
//     command-line encoder on the same clip and options with 12-bit output:
//     the module from its first picture in to its last unit out beside the
//     rate the CLI reports itself, and both whole jobs by the wall clock.
// Usage: encode_bench [frames [rounds]]   (needs ffmpeg and x265 on the path)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core_config.h"
#include "encode_open.h"
#include "fifo_message.h"
#include "fifo_stream.h"
#include "message_object.h"
#include "module_x265_encode.h"
#include "picture_block.h"
#include "picture_converter.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Seconds per call of fn, the mean over rounds after one warm-up call.
template <class F> double seconds_per_call(int rounds, F&& fn) {
    fn(0);
    const auto t = clock_type::now();
    for (int i = 0; i < rounds; ++i)
        fn(i);
    return seconds_since(t) / rounds;
}

void bench_conversion() {
    const int w = 1920, h = 1080, rounds = 100;
    std::vector<std::uint8_t> src(static_cast<std::size_t>(w * h * 3 / 2));
    for (std::size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
    const std::size_t out_bytes = static_cast<std::size_t>(3) * w * h;
    std::uint64_t sink = 0;

    // One context over the whole picture, on this thread alone: the old way.
    vellcore::picture_converter whole;
    // The module's way: bands of its choosing, converted at once on workers.
    vellcore::picture_converter banded;
    if (!whole.prepare(w, h, 1) || !banded.prepare(w, h)) {
        std::printf("conversion: no scaling context\n");
        return;
    }
    banded.start_workers();
    const double whole_s = seconds_per_call(rounds, [&](int i) { sink += whole.convert(src.data())[i]; });
    const double banded_s = seconds_per_call(rounds, [&](int i) { sink += banded.convert(src.data())[i]; });
    banded.stop_workers();
    const double serial_s = seconds_per_call(rounds, [&](int i) { sink += banded.convert(src.data())[i]; });

    // The output's size copied between two buffers that are already mapped.
    std::vector<std::uint8_t> a(out_bytes, 1), b(out_bytes);
    const double memcpy_s = seconds_per_call(rounds, [&](int i) {
        a[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
        std::memcpy(b.data(), a.data(), out_bytes);
        sink += b[static_cast<std::size_t>(i) * 4099];
    });

    auto line = [&](const char* what, double s) {
        std::printf("  %-44s %.3f ms  %.2f GB/s of output  %.2fx memcpy\n", what, s * 1e3, out_bytes / s / 1e9,
                    s / memcpy_s);
    };
    std::printf("conversion 1920x1080 8->12 bit, mean of %d (sink %llu):\n", rounds,
                static_cast<unsigned long long>(sink & 1));
    line("one context, whole picture (before)", whole_s);
    char label[64];
    std::snprintf(label, sizeof label, "%d bands, one after another", banded.bands());
    line(label, serial_s);
    std::snprintf(label, sizeof label, "%d bands at once on workers (module)", banded.bands());
    line(label, banded_s);
    line("memcpy of the output's size", memcpy_s);
    std::printf("\n");
}

std::string run_command(const std::string& cmd) {
    return std::system(cmd.c_str()) == 0 ? "" : "failed: " + cmd;
}

struct clip {
    int w = 1280, h = 720, frames = 0;
    std::string path;
    std::vector<std::uint8_t> bytes; // yuv420p, planes Y, U, V as ffmpeg writes them
};

clip make_clip(int frames) {
    clip c;
    c.frames = frames;
    c.path = "/tmp/vc_encode_bench_" + std::to_string(::getpid()) + ".yuv";
    const std::string err = run_command("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=1280x720:rate=25 -frames:v " +
                                        std::to_string(frames) + " -pix_fmt yuv420p '" + c.path + "'");
    if (!err.empty()) {
        std::printf("%s\n", err.c_str());
        return c;
    }
    std::ifstream f(c.path, std::ios::binary);
    c.bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return c;
}

mobile::message_ptr make_request(std::uint32_t type, const void* payload, std::int32_t length, std::uint32_t sub) {
    mobile::fifo_message_header h{};
    h.type = type;
    h.module_type = 2;
    h.sub_type = sub;
    return std::make_shared<mobile::message_object>(&h, payload, length);
}

struct module_figures {
    double job_fps = 0;    // open to ended output, close included
    double stream_fps = 0; // first picture in to last unit out
    std::size_t coded_bytes = 0;
};

// Module fed from a stream in this process.
// sixteen_bit: the pictures go in as 16-bit samples (the 8-bit clip shifted
// up by the feeder), so the module converts nothing; its blocks and the
// encoder's reads are twice as large, so this is no strict ceiling.
module_figures module_fps(const clip& c, const std::string& opts, bool sixteen_bit = false) {
    module_figures fig;
    static int counter = 0;
    const std::string base = "vc_encbench_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    const std::string in_name = base + "_in", out_name = base + "_out";
    const std::int32_t size = 64 << 20;
    auto config = std::make_shared<vellcore::core_config>();
    auto module = std::make_shared<vellcore::module_x265_encode>(config);
    vazodirud::FifoStream in(in_name, true), out(out_name, true);
    if (!in.OpenShared(size, vazodirud::kFifoInitialSlots) || !out.OpenShared(size, vazodirud::kFifoInitialSlots))
        return fig;
    mobile::message_ptr reply;
    const std::string text = "input:name " + in_name + " |size " + std::to_string(size) + " ,output:name " +
                             out_name + " |size " + std::to_string(size) + " ";
    module->connect_streams(make_request(mobile::fifo_module_connect, text.data(),
                                         static_cast<std::int32_t>(text.size()), 0),
                            reply);

    const auto start = clock_type::now();
    vellcore::encode_open_params head{};
    head.width = c.w;
    head.height = c.h;
    head.fps_num = 25;
    head.fps_den = 1;
    const std::string text_opts = sixteen_bit ? opts + " --vorlanefifopix10" : opts;
    head.opts_length = static_cast<std::int32_t>(text_opts.size());
    head.annex_b = 1;
    std::vector<std::uint8_t> payload(sizeof head + text_opts.size());
    std::memcpy(payload.data(), &head, sizeof head);
    std::memcpy(payload.data() + sizeof head, text_opts.data(), text_opts.size());
    mobile::message_ptr headers;
    module->open(make_request(mobile::fifo_module_open, payload.data(), static_cast<std::int32_t>(payload.size()), 2),
                 headers);
    auto runner = std::async(std::launch::async, [module] {
        module->run();
        module->close();
    });
    clock_type::time_point last_unit = start;
    auto reader = std::async(std::launch::async, [&out, &last_unit] {
        std::size_t bytes = 0;
        for (;;) {
            std::uint32_t index = 0;
            bool ended = false;
            unsigned char* b = out.TakeOrEnd(200, index, 0, ended);
            if (b) {
                vellcore::picture_block_header h;
                std::memcpy(&h, b, sizeof h);
                bytes += h.payload_size;
                out.Release(index);
                last_unit = clock_type::now();
            } else if (ended) {
                return bytes;
            }
        }
    });
    const std::size_t luma = static_cast<std::size_t>(c.w) * c.h, chroma = luma / 4;
    const std::size_t picture = luma + 2 * chroma;
    const std::size_t block_bytes = (sixteen_bit ? 2 : 1) * picture + vellcore::picture_header_size;
    clock_type::time_point first_in = start;
    for (int k = 0; k < c.frames; ++k) {
        const std::uint8_t* src = c.bytes.data() + picture * k;
        unsigned char* b = nullptr;
        while (!(b = in.Reserve(200, static_cast<std::int32_t>(block_bytes)))) {
        }
        vellcore::picture_block_header h{};
        h.block_type = vellcore::block_picture;
        h.pts = 3600LL * k;
        std::memcpy(b, &h, sizeof h);
        // Blocks hold Y, Cr, Cb; the clip file Y, Cb, Cr.
        unsigned char* dst = b + vellcore::picture_header_size;
        const std::uint8_t* const planes[3] = {src, src + luma + chroma, src + luma};
        const std::size_t sizes[3] = {luma, chroma, chroma};
        for (int p = 0; p < 3; ++p) {
            if (sixteen_bit) {
                for (std::size_t i = 0; i < sizes[p]; ++i) {
                    const unsigned v = static_cast<unsigned>(planes[p][i]) << 4;
                    dst[2 * i] = static_cast<std::uint8_t>(v);
                    dst[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
                }
                dst += 2 * sizes[p];
            } else {
                std::memcpy(dst, planes[p], sizes[p]);
                dst += sizes[p];
            }
        }
        in.Commit(0);
        if (k == 0)
            first_in = clock_type::now();
    }
    in.SetStatus(1);
    fig.coded_bytes = reader.get();
    runner.get();
    fig.job_fps = c.frames / seconds_since(start);
    fig.stream_fps = c.frames / std::chrono::duration<double>(last_unit - first_in).count();
    return fig;
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct cli_figures {
    double job_fps = 0;  // process start to exit
    double own_fps = 0;  // the frame rate the encoder reports itself
    std::size_t coded_bytes = 0;
};

// The command-line encoder on the same clip and options, 12-bit output.
cli_figures cli_fps(const clip& c, const std::string& opts) {
    cli_figures fig;
    const std::string out = c.path + ".hevc", log = c.path + ".log";
    const std::string cmd = "x265 --input '" + c.path + "' --input-res 1280x720 --fps 25 --frames " +
                            std::to_string(c.frames) + " --output-depth 12 --profile main12 " + opts + " -o '" + out +
                            "' >/dev/null 2>'" + log + "'";
    const auto start = clock_type::now();
    if (std::system(cmd.c_str()) != 0) {
        std::printf("failed: %s\n", cmd.c_str());
        return fig;
    }
    fig.job_fps = c.frames / seconds_since(start);
    std::ifstream f(out, std::ios::binary | std::ios::ate);
    fig.coded_bytes = static_cast<std::size_t>(f.tellg());
    std::ifstream l(log);
    const std::string text((std::istreambuf_iterator<char>(l)), std::istreambuf_iterator<char>());
    const std::size_t at = text.rfind("encoded ");
    int frames = 0;
    double secs = 0, fps = 0;
    if (at != std::string::npos && std::sscanf(text.c_str() + at, "encoded %d frames in %lfs (%lf fps)", &frames,
                                               &secs, &fps) == 3)
        fig.own_fps = fps;
    std::remove(out.c_str());
    std::remove(log.c_str());
    return fig;
}

} // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 90;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    bench_conversion();
    const clip c = make_clip(frames);
    if (c.bytes.size() != static_cast<std::size_t>(c.w) * c.h * 3 / 2 * frames)
        return 1;
    // The module sets these itself; the command line is given the same.
    const std::string same = " --repeat-headers --hrd --no-info --colorprim bt709 --transfer bt709 --colormatrix bt709";
    for (const char* preset : {"ultrafast", "medium"}) {
        const std::string opts = std::string("--preset ") + preset;
        // The machine may be shared: alternate the two and keep the best run of each.
        module_figures m, m16;
        cli_figures x;
        // Ratios of the runs made side by side; their median is steadier
        // under load than the ratio of two best runs.
        std::vector<double> stream_ratios, job_ratios, sixteen_ratios;
        for (int round = 0; round < rounds; ++round) {
            const module_figures mr = module_fps(c, opts);
            const cli_figures xr = cli_fps(c, opts + same);
            const module_figures mr16 = module_fps(c, opts, true);
            if (xr.own_fps > 0) {
                stream_ratios.push_back(mr.stream_fps / xr.own_fps);
                sixteen_ratios.push_back(mr16.stream_fps / xr.own_fps);
            }
            if (xr.job_fps > 0)
                job_ratios.push_back(mr.job_fps / xr.job_fps);
            m16.stream_fps = std::max(m16.stream_fps, mr16.stream_fps);
            m.job_fps = std::max(m.job_fps, mr.job_fps);
            m.stream_fps = std::max(m.stream_fps, mr.stream_fps);
            m.coded_bytes = mr.coded_bytes;
            x.job_fps = std::max(x.job_fps, xr.job_fps);
            x.own_fps = std::max(x.own_fps, xr.own_fps);
            x.coded_bytes = xr.coded_bytes;
        }
        std::printf("1280x720 %d frames --preset %s, best of %d runs (ratio: median of side-by-side runs):\n", frames,
                    preset, rounds);
        std::printf("  module, first picture in to last unit out  %7.1f fps   x265 CLI, its own figure %7.1f fps"
                    "   ratio %.3f\n",
                    m.stream_fps, x.own_fps, median(stream_ratios));
        std::printf("  module, open to close                      %7.1f fps   x265 CLI, whole process  %7.1f fps"
                    "   ratio %.3f\n",
                    m.job_fps, x.job_fps, median(job_ratios));
        std::printf("  module, 16-bit blocks (nothing to convert) %7.1f fps   ratio to the CLI's own %.3f\n",
                    m16.stream_fps, median(sixteen_ratios));
        std::printf("  coded bytes: module %zu, CLI %zu\n", m.coded_bytes, x.coded_bytes);
    }
    std::remove(c.path.c_str());
    return 0;
}
