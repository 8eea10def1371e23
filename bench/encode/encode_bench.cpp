// Encode benchmarks, one run, figures and ratios on standard output:
//  1. the 8-to-12-bit conversion of a 1920x1080 picture beside a memcpy of
//     the 12-bit picture's size;
//  2. the encode module fed from a stream in this process, frames a second
//     on a 1280x720 clip at the ultrafast and medium presets, beside the x265
//     command-line encoder on the same clip and options with 12-bit output.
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

void bench_conversion() {
    const int w = 1920, h = 1080, rounds = 100;
    std::vector<std::uint8_t> src(static_cast<std::size_t>(w * h * 3 / 2));
    for (std::size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
    vellcore::picture_converter conv;
    if (!conv.prepare(w, h)) {
        std::printf("conversion: no scaling context\n");
        return;
    }
    const std::size_t out_bytes = static_cast<std::size_t>(3) * w * h;
    std::vector<std::uint8_t> a(out_bytes, 1), b(out_bytes);
    conv.convert(src.data());
    std::memcpy(b.data(), a.data(), out_bytes);

    auto t = clock_type::now();
    std::uint64_t sink = 0;
    for (int i = 0; i < rounds; ++i)
        sink += conv.convert(src.data())[i];
    const double convert_s = seconds_since(t) / rounds;
    t = clock_type::now();
    for (int i = 0; i < rounds; ++i) {
        a[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
        std::memcpy(b.data(), a.data(), out_bytes);
        sink += b[static_cast<std::size_t>(i) * 4099];
    }
    const double memcpy_s = seconds_since(t) / rounds;
    std::printf("conversion 1920x1080 8->12 bit: %.3f ms/picture (%.2f GB/s of output)\n", convert_s * 1e3,
                out_bytes / convert_s / 1e9);
    std::printf("memcpy of %zu bytes:          %.3f ms (%.2f GB/s)\n", out_bytes, memcpy_s * 1e3,
                out_bytes / memcpy_s / 1e9);
    std::printf("ratio conversion/memcpy time: %.2f   (sink %llu)\n\n", convert_s / memcpy_s,
                static_cast<unsigned long long>(sink & 1));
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

// Module fed from a stream: frames a second from the open to the ended output.
double module_fps(const clip& c, const std::string& opts, std::size_t& coded_bytes) {
    static int counter = 0;
    const std::string base = "vc_encbench_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    const std::string in_name = base + "_in", out_name = base + "_out";
    const std::int32_t size = 64 << 20;
    auto config = std::make_shared<vellcore::core_config>();
    auto module = std::make_shared<vellcore::module_x265_encode>(config);
    vazodirud::FifoStream in(in_name, true), out(out_name, true);
    if (!in.OpenShared(size, vazodirud::kFifoInitialSlots) || !out.OpenShared(size, vazodirud::kFifoInitialSlots))
        return 0;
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
    head.opts_length = static_cast<std::int32_t>(opts.size());
    head.annex_b = 1;
    std::vector<std::uint8_t> payload(sizeof head + opts.size());
    std::memcpy(payload.data(), &head, sizeof head);
    std::memcpy(payload.data() + sizeof head, opts.data(), opts.size());
    mobile::message_ptr headers;
    module->open(make_request(mobile::fifo_module_open, payload.data(), static_cast<std::int32_t>(payload.size()), 2),
                 headers);
    auto runner = std::async(std::launch::async, [module] {
        module->run();
        module->close();
    });
    auto reader = std::async(std::launch::async, [&out] {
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
            } else if (ended) {
                return bytes;
            }
        }
    });
    const std::size_t luma = static_cast<std::size_t>(c.w) * c.h, chroma = luma / 4;
    const std::size_t picture = luma + 2 * chroma;
    for (int k = 0; k < c.frames; ++k) {
        const std::uint8_t* src = c.bytes.data() + picture * k;
        unsigned char* b = nullptr;
        while (!(b = in.Reserve(200, static_cast<std::int32_t>(picture + vellcore::picture_header_size)))) {
        }
        vellcore::picture_block_header h{};
        h.block_type = vellcore::block_picture;
        h.pts = 3600LL * k;
        std::memcpy(b, &h, sizeof h);
        // Blocks hold Y, Cr, Cb; the clip file Y, Cb, Cr.
        unsigned char* dst = b + vellcore::picture_header_size;
        std::memcpy(dst, src, luma);
        std::memcpy(dst + luma, src + luma + chroma, chroma);
        std::memcpy(dst + luma + chroma, src + luma, chroma);
        in.Commit(0);
    }
    in.SetStatus(1);
    coded_bytes = reader.get();
    runner.get();
    return c.frames / seconds_since(start);
}

// The command-line encoder on the same clip and options, 12-bit output.
double cli_fps(const clip& c, const std::string& opts, std::size_t& coded_bytes) {
    const std::string out = c.path + ".hevc";
    const std::string cmd = "x265 --log-level error --input '" + c.path + "' --input-res 1280x720 --fps 25 --frames " +
                            std::to_string(c.frames) + " --output-depth 12 --profile main12 " + opts + " -o '" + out +
                            "' >/dev/null 2>&1";
    const auto start = clock_type::now();
    if (std::system(cmd.c_str()) != 0) {
        std::printf("failed: %s\n", cmd.c_str());
        return 0;
    }
    const double fps = c.frames / seconds_since(start);
    std::ifstream f(out, std::ios::binary | std::ios::ate);
    coded_bytes = static_cast<std::size_t>(f.tellg());
    std::remove(out.c_str());
    return fps;
}

} // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 90;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    bench_conversion();
    const clip c = make_clip(frames);
    if (c.bytes.size() != static_cast<std::size_t>(c.w) * c.h * 3 / 2 * frames)
        return 1;
    // The module sets these itself; the command line is given the same.
    const std::string same = " --repeat-headers --hrd --no-info --colorprim bt709 --transfer bt709 --colormatrix bt709";
    for (const char* preset : {"ultrafast", "medium"}) {
        const std::string opts = std::string("--preset ") + preset;
        std::size_t module_bytes = 0, cli_bytes = 0;
        // The machine may be shared: alternate the two and keep the best run of each.
        double m = 0, x = 0;
        for (int round = 0; round < rounds; ++round) {
            m = std::max(m, module_fps(c, opts, module_bytes));
            x = std::max(x, cli_fps(c, opts + same, cli_bytes));
        }
        std::printf("1280x720 %d frames, --preset %-9s module %.1f fps (%zu bytes), x265 CLI %.1f fps (%zu bytes), "
                    "ratio %.3f (best of %d)\n",
                    frames, preset, m, module_bytes, x, cli_bytes, x > 0 ? m / x : 0.0, rounds);
    }
    std::remove(c.path.c_str());
    return 0;
}
