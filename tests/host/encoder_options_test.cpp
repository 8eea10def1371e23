// Encoder options through the real worker, set beside the x265 command line
// on the same pictures: --frame-dup and --hist-scenecut behave as they do
// there, and an option the library refuses leaves a warning on the worker's
// standard error while the open goes on.
//
// The pictures are 16-bit samples holding 12-bit values (the module's
// "--vorlanefifopix10" input), so the module and the command line see the
// very same samples: the module in its block layout (Y, Cr, Cb), the
// command line as a raw file in its own (Y, Cb, Cr).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fifo_message.h"
#include "host_test_support.h"

using namespace host_test;

namespace {

constexpr std::int32_t kWidth = 128, kHeight = 96;
// Below 1280x720 the module describes the colour as smpte170m, bt709,
// smpte170m; the command line is told the same, and no info SEI, so that
// the two streams differ at most in what the module repeats.
const std::vector<std::string> kReferenceExtras = {"--repeat-headers", "--no-info",    "--colorprim", "smpte170m",
                                                   "--transfer",       "bt709",        "--colormatrix", "smpte170m"};

struct planes16 {
    std::vector<std::uint16_t> y, cb, cr;
};

using picture_maker = std::function<planes16(int k)>;

void append_plane(std::string& out, const std::vector<std::uint16_t>& plane) {
    out.append(reinterpret_cast<const char*>(plane.data()), plane.size() * sizeof(std::uint16_t));
}

std::vector<std::string> split_words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// One plane of chroma all of one value.
std::vector<std::uint16_t> flat_chroma(std::uint16_t value) {
    return std::vector<std::uint16_t>(static_cast<std::size_t>(kWidth / 2) * (kHeight / 2), value);
}

// Three scenes of 20 pictures with hard cuts at 20 and 40: a moving
// gradient, a moving chequerboard, a fine pattern; each with chroma of its
// own.
planes16 three_scenes(int k) {
    planes16 p;
    const int scene = k / 20;
    p.y.resize(static_cast<std::size_t>(kWidth) * kHeight);
    for (int r = 0; r < kHeight; ++r)
        for (int c = 0; c < kWidth; ++c) {
            int v = 0;
            if (scene == 0)
                v = 256 + ((c + 2 * r + 3 * k) % 200) * 12;
            else if (scene == 1)
                v = ((c / 8 + r / 8 + k / 4) % 2) ? 3800 : 300;
            else
                v = 2048 + (((c * 7 + r * 13 + k * 5) % 64) - 32) * 40;
            p.y[static_cast<std::size_t>(r) * kWidth + c] = static_cast<std::uint16_t>(v);
        }
    const std::uint16_t cb[] = {900, 3100, 2048}, cr[] = {3100, 900, 2048};
    p.cb = flat_chroma(cb[scene]);
    p.cr = flat_chroma(cr[scene]);
    return p;
}

// Every picture shown twice, as a source at twice its real rate is; the
// chroma is flat and tells Cb (900) from Cr (3100).
constexpr std::uint16_t kDupCb = 900, kDupCr = 3100;
planes16 doubled_pictures(int k) {
    planes16 p;
    const int shown = k / 2;
    p.y.resize(static_cast<std::size_t>(kWidth) * kHeight);
    for (int r = 0; r < kHeight; ++r)
        for (int c = 0; c < kWidth; ++c)
            p.y[static_cast<std::size_t>(r) * kWidth + c] =
                static_cast<std::uint16_t>(256 + ((c + 2 * r + 5 * shown) % 200) * 12);
    p.cb = flat_chroma(kDupCb);
    p.cr = flat_chroma(kDupCr);
    return p;
}

class EncoderOptionsTest : public channel_test {
protected:
    // Encodes n pictures through a worker with opts; the stream (headers,
    // then every unit) goes to ours, and the number of units is returned
    // (-1 on a failure, reported).
    int encode_with_worker(const std::string& opts, int n, const picture_maker& make, const std::string& ours) {
        worker_session s;
        std::string error;
        if (!s.start(channel_for("opt"), error, {}, dir_.file("worker.err")))
            return fail(error);
        module_session m;
        m.stream_size = 16 << 20;
        if (!m.prepare(s, kWidth, kHeight, opts + " --vorlanefifopix10", true, error))
            return fail(error);
        std::string stream = m.headers;
        for (int k = 0; k < n; ++k) {
            const planes16 p = make(k);
            std::string block;
            append_plane(block, p.y);
            append_plane(block, p.cr);
            append_plane(block, p.cb);
            if (!m.feed(block.data(), block.size(), static_cast<std::uint64_t>(k), error))
                return fail(error);
        }
        m.end_input();
        const int units = m.collect(&stream);
        if (!m.wait(s, error))
            return fail(error);
        // Alive after the whole encode: no option made it crash.
        EXPECT_TRUE(s.process.running()) << read_file(dir_.file("worker.err"));
        EXPECT_EQ(s.stop(), 0);
        write_file(ours, stream);
        return units;
    }

    // The same pictures through the x265 command line.
    bool encode_with_reference(const std::string& opts, int n, const picture_maker& make, const std::string& out) {
        std::string raw;
        for (int k = 0; k < n; ++k) {
            const planes16 p = make(k);
            append_plane(raw, p.y);
            append_plane(raw, p.cb);
            append_plane(raw, p.cr);
        }
        const std::string raw_path = dir_.file("pictures.yuv");
        write_file(raw_path, raw);
        std::vector<std::string> args = {"x265",          "--input",       raw_path, "--input-res",
                                         std::to_string(kWidth) + "x" + std::to_string(kHeight),
                                         "--fps",         "25",            "--input-depth", "12",
                                         "--output-depth", "12"};
        for (const std::string& w : split_words(opts))
            args.push_back(w);
        args.insert(args.end(), kReferenceExtras.begin(), kReferenceExtras.end());
        args.push_back("-o");
        args.push_back(out);
        const std::string err = dir_.file("x265.err");
        const int code = run_program(args, 60000, "", err);
        EXPECT_EQ(code, 0) << read_file(err);
        return code == 0;
    }

    // The first letter of each picture's type in display order ("IBBP...").
    std::string picture_types(const std::string& hevc) {
        const std::string out = dir_.file("types");
        if (run_program({"ffprobe", "-v", "error", "-show_entries", "frame=pict_type", "-of", "csv=p=0", hevc}, 60000,
                        out) != 0)
            return "(ffprobe failed)";
        std::istringstream in(read_file(out));
        std::string types;
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                types += line[0];
        return types;
    }

    // One line per decoded picture: its MD5.
    std::string decoded_md5s(const std::string& hevc) {
        const std::string out = dir_.file("md5");
        if (run_program({"ffmpeg", "-v", "error", "-i", hevc, "-f", "framemd5", "-"}, 60000, out) != 0)
            return "(ffmpeg failed)";
        std::istringstream in(read_file(out));
        std::string md5s;
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] != '#')
                md5s += line.substr(line.rfind(' ') + 1) + "\n";
        return md5s;
    }

    // The mean Cb and Cr of each decoded picture, in 12-bit values.
    std::vector<std::pair<double, double>> chroma_means(const std::string& hevc) {
        const std::string out = dir_.file("stats");
        std::vector<std::pair<double, double>> means;
        if (run_program({"ffprobe", "-v", "error", "-f", "lavfi", "-i", "movie=" + hevc + ",signalstats",
                         "-show_entries", "frame_tags=lavfi.signalstats.UAVG,lavfi.signalstats.VAVG", "-of",
                         "csv=p=0"},
                        60000, out) != 0)
            return means;
        std::istringstream in(read_file(out));
        for (std::string line; std::getline(in, line);) {
            double u = 0, v = 0;
            if (std::sscanf(line.c_str(), "%lf,%lf", &u, &v) == 2)
                means.emplace_back(u, v);
        }
        return means;
    }

    void write_file(const std::string& path, const std::string& bytes) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    int fail(const std::string& error) {
        ADD_FAILURE() << error << "\n" << read_file(dir_.file("worker.err"));
        return -1;
    }

    temp_dir dir_;
};

// The library finds the cuts by the pictures' histograms, which it reads
// through the picture's size and count; the module's stream is the command
// line's, picture for picture.
TEST_F(EncoderOptionsTest, HistogramScenecutCodesAnIntraPictureAtEachHardCut) {
    const int n = 60;
    const std::string opts = "--preset medium --hist-scenecut";
    const std::string ours = dir_.file("ours.hevc"), reference = dir_.file("reference.hevc");
    ASSERT_EQ(encode_with_worker(opts, n, three_scenes, ours), n);
    ASSERT_TRUE(encode_with_reference(opts, n, three_scenes, reference));
    const std::string types = picture_types(ours);
    ASSERT_EQ(types.size(), static_cast<std::size_t>(n)) << types;
    for (const int cut : {0, 20, 40})
        EXPECT_EQ(types[static_cast<std::size_t>(cut)], 'I') << "picture " << cut << " of " << types;
    EXPECT_EQ(types, picture_types(reference));
    EXPECT_EQ(decoded_md5s(ours), decoded_md5s(reference));
}

// The library copies each picture whole, by its size in bytes, and drops
// the duplicates: the module gives back every unit the encoder gives (as
// many as the command line's pictures), and the copies keep Cb and Cr
// where they belong.
TEST_F(EncoderOptionsTest, FrameDuplicationCompletesWithEveryUnitTheEncoderGives) {
    const int n = 60;
    const std::string opts =
        "--preset medium --frame-dup --dup-threshold 60 --hrd --bitrate 1000 --vbv-bufsize 1500 --vbv-maxrate 1200";
    const std::string ours = dir_.file("ours.hevc"), reference = dir_.file("reference.hevc");
    const int units = encode_with_worker(opts, n, doubled_pictures, ours);
    ASSERT_TRUE(encode_with_reference(opts, n, doubled_pictures, reference));
    const int reference_pictures = count_decoded_frames(reference, dir_.path());
    EXPECT_LT(reference_pictures, n) << "no duplicate was dropped";
    EXPECT_EQ(units, reference_pictures);
    EXPECT_EQ(count_decoded_frames(ours, dir_.path()), units);
    const auto means = chroma_means(ours);
    ASSERT_EQ(means.size(), static_cast<std::size_t>(units));
    for (std::size_t i = 0; i < means.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        EXPECT_NEAR(means[i].first, kDupCb, 50);
        EXPECT_NEAR(means[i].second, kDupCr, 50);
    }
}

// The open goes on whatever the library refused, and the worker's standard
// error says what it refused, once per refusal, with every byte of a peer's
// text shown printable.
TEST_F(EncoderOptionsTest, EachRefusedOptionLeavesOneWarningAndTheOpenGoesOn) {
    const std::string err_path = dir_.file("worker.err");
    {
        worker_session s;
        std::string error;
        ASSERT_TRUE(s.start(channel_for("ref"), error, {}, err_path)) << error;
        module_session m;
        ASSERT_TRUE(m.prepare(s, 64, 64,
                              "--preset nosuchpreset --tune nosuchtune --crf abc --nosuchoption 3 --bad\x07name 1 "
                              "--aud --keyint 50",
                              false, error))
            << error;
        EXPECT_FALSE(m.headers.empty()) << "the open went on to its header reply";
        // A refused open still reports the library's own reason.
        module_session refused;
        EXPECT_FALSE(refused.prepare(s, 64, 64, "--preset ultrafast --ctu 8", false, error));
        EXPECT_NE(error.find("max cu size must be 16, 32, or 64"), std::string::npos) << error;
        EXPECT_EQ(s.stop(), 0);
    }
    const std::string text = read_file(err_path);
    const std::vector<std::string> warnings = {
        "vellcore [warning]: x265 refused option \"preset\" with value \"nosuchpreset\" (result -1)\n",
        "vellcore [warning]: x265 refused option \"tune\" with value \"nosuchtune\" (result -1)\n",
        "vellcore [warning]: x265 refused option \"crf\" with value \"abc\" (result -2)\n",
        "vellcore [warning]: x265 refused option \"nosuchoption\" with value \"3\" (result -1)\n",
        "vellcore [warning]: x265 refused option \"bad\\x07name\" with value \"1\" (result -1)\n",
    };
    for (const std::string& w : warnings) {
        SCOPED_TRACE(w);
        const std::size_t at = text.find(w);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.find(w, at + 1), std::string::npos) << "said twice";
    }
    std::size_t lines = 0;
    for (std::size_t at = text.find("vellcore [warning]"); at != std::string::npos;
         at = text.find("vellcore [warning]", at + 1))
        ++lines;
    EXPECT_EQ(lines, warnings.size()) << text;
}

} // namespace
