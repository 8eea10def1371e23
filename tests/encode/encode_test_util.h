#pragma once
// Pictures, decoding and comparison shared by the encode tests.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace encode_test {

// A copy of a field of a packed record, so test macros never bind a
// reference to an unaligned member.
template <class T> T val(T value) { return value; }

// An 8-bit 4:2:0 picture in the block layout (Y, Cr, Cb) with distinct
// gradients in every plane, so swapped or shifted planes show.
inline std::vector<std::uint8_t> pattern8(int w, int h, int frame) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(w * h + 2 * (w / 2) * (h / 2)));
    std::uint8_t* y = p.data();
    std::uint8_t* cr = y + w * h;
    std::uint8_t* cb = cr + (w / 2) * (h / 2);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            y[r * w + c] = static_cast<std::uint8_t>(32 + ((c * 3 + r * 2 + frame * 2) % 192));
    for (int r = 0; r < h / 2; ++r)
        for (int c = 0; c < w / 2; ++c) {
            cr[r * (w / 2) + c] = static_cast<std::uint8_t>(200 - r * 2);
            cb[r * (w / 2) + c] = static_cast<std::uint8_t>(40 + c * 3);
        }
    return p;
}

// An 8-bit picture in the block layout converted to the 16-bit block layout
// by one sws_scale call over the whole picture, SWS_BICUBLIN: the reference
// any cheaper conversion must match byte for byte.
inline std::vector<std::uint8_t> whole_picture_conversion(const std::vector<std::uint8_t>& p, int w, int h) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(3) * w * h);
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_YUV420P12LE, SWS_BICUBLIN, nullptr,
                                     nullptr, nullptr);
    if (!sws)
        return {};
    const std::size_t luma = static_cast<std::size_t>(w) * h, chroma = static_cast<std::size_t>(w / 2) * (h / 2);
    const std::uint8_t* const src[4] = {p.data(), p.data() + luma + chroma, p.data() + luma, nullptr};
    const int src_stride[4] = {w, w / 2, w / 2, 0};
    std::uint8_t* const dst[4] = {out.data(), out.data() + 2 * luma + 2 * chroma, out.data() + 2 * luma, nullptr};
    const int dst_stride[4] = {2 * w, w, w, 0};
    sws_scale(sws, src, src_stride, 0, h, dst, dst_stride);
    sws_freeContext(sws);
    return out;
}

// The 12-bit reference of an 8-bit picture, as 16-bit samples in the same order.
inline std::vector<std::uint16_t> widen(const std::vector<std::uint8_t>& p) {
    std::vector<std::uint16_t> out(p.size());
    for (std::size_t i = 0; i < p.size(); ++i)
        out[i] = static_cast<std::uint16_t>(p[i] << 4);
    return out;
}

inline std::vector<std::uint8_t> as_bytes(const std::vector<std::uint16_t>& s) {
    std::vector<std::uint8_t> out(s.size() * 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        out[2 * i] = static_cast<std::uint8_t>(s[i] & 0xff);
        out[2 * i + 1] = static_cast<std::uint8_t>(s[i] >> 8);
    }
    return out;
}

// PSNR of 12-bit samples over [begin, end).
inline double psnr12(const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
    double se = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        se += d * d;
    }
    if (se == 0)
        return 99.0;
    return 10.0 * std::log10(4095.0 * 4095.0 / (se / static_cast<double>(n)));
}

inline std::string temp_path(const std::string& stem) {
    static int counter = 0;
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/vc_encode_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + "_" +
           stem;
}

inline std::string run_output(const std::string& command) {
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, f))
            out += buf;
        ::pclose(f);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

struct decoded {
    std::string pix_fmt;
    std::vector<std::uint16_t> samples; // yuv420p12le, planes Y, U (Cb), V (Cr)
};

// Decodes an Annex B HEVC stream with ffmpeg, without any conversion.
inline decoded decode_hevc(const std::vector<std::uint8_t>& stream) {
    decoded d;
    const std::string in = temp_path("in.hevc"), out = temp_path("out.yuv");
    write_file(in, stream);
    d.pix_fmt = run_output("ffprobe -v error -select_streams v:0 -show_entries stream=pix_fmt -of csv=p=0 '" + in +
                           "' 2>/dev/null");
    const std::string cmd = "ffmpeg -nostdin -v error -y -i '" + in + "' -f rawvideo -pix_fmt yuv420p12le '" + out +
                            "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream f(out, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        d.samples.resize(bytes.size() / 2);
        for (std::size_t i = 0; i < d.samples.size(); ++i)
            d.samples[i] = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                                      (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return d;
}

// Plane PSNRs of one decoded picture (Y, U, V order) against a 12-bit
// source in the block order (Y, Cr, Cb).
struct plane_psnr {
    double y, cb, cr;
};
inline plane_psnr compare(const std::uint16_t* decoded_pic, const std::uint16_t* source, int w, int h) {
    const std::size_t luma = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const std::size_t chroma = luma / 4;
    plane_psnr p{};
    p.y = psnr12(decoded_pic, source, luma);
    p.cb = psnr12(decoded_pic + luma, source + luma + chroma, chroma);
    p.cr = psnr12(decoded_pic + luma + chroma, source + luma, chroma);
    return p;
}

} // namespace encode_test
