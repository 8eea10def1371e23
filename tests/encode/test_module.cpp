// The encode module with real streams in one process: the module runs its
// picture loop on a thread of its own, the test is the controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "core_config.h"
#include "encode_open.h"
#include "encode_test_util.h"
#include "logger.h"
#include "module_error.h"
#include "module_factory.h"
#include "module_x265_encode.h"
#include "picture_converter.h"
#include "stream_util.h"
#include "x265_encoder.h"
#include "x265_options.h"

namespace vellcore {
namespace {

using namespace encode_test;

// Only picture 0 is fed this pts and later pictures are fed pts 5, yet the round-trip and chunk
// tests expect output pts of first_pts + 3600·k, so the module's output timing must count from the
// first picture in fixed steps.
constexpr std::int64_t first_pts = 90000;

// The lines the logger writes while one lives (the logger switched on and a
// sink set); the logger is off again afterwards.
class log_lines {
public:
    // The captured lines are static and shared. Clearing them under the lock before the sink is
    // installed keeps lines from an earlier test out. The destructor only switches logging off and
    // leaves the sink in place.
    log_lines() {
        const std::lock_guard<std::mutex> hold(lock());
        taken().clear();
        set_log_enabled(1);
        set_log_sink(&keep);
    }
    ~log_lines() { set_log_enabled(0); }
    // The first line holding the text, or empty.
    std::string find(const std::string& text) const {
        // Locked because keep runs on the module's thread while the test reads.
        const std::lock_guard<std::mutex> hold(lock());
        for (const std::string& line : taken())
            if (line.find(text) != std::string::npos)
                return line;
        return "";
    }
    bool holds(const std::string& text) const { return !find(text).empty(); }

private:
    static void keep(const char* line) {
        const std::lock_guard<std::mutex> hold(lock());
        taken().push_back(line);
    }
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& taken() {
        static std::vector<std::string> lines;
        return lines;
    }
};

// NAL unit types of an Annex B or length-prefixed access unit.
std::vector<int> nal_types(const std::vector<std::uint8_t>& au, bool annex_b) {
    std::vector<int> types;
    std::size_t i = 0;
    // Length-prefixed: each unit is a four-byte big-endian length followed by the unit. A
    // remainder that does not end exactly on a unit boundary appends -1; for example, a length of
    // 5 with only 4 bytes left moves i past au.size(), and LengthPrefixedUnitsWithoutAnnexB counts
    // those -1 entries.
    if (!annex_b) {
        while (i + 5 <= au.size()) {
            const std::size_t len = (std::size_t(au[i]) << 24) | (au[i + 1] << 16) | (au[i + 2] << 8) | au[i + 3];
            // (byte >> 1) & 0x3f takes the six-bit HEVC unit type from the first header byte.
            types.push_back((au[i + 4] >> 1) & 0x3f);
            i += 4 + len;
        }
        if (i != au.size())
            types.push_back(-1);
        return types;
    }
    // Annex B: every 00 00 01 marks the start of a unit, which also finds the last three bytes of
    // a four-byte start code.
    while (i + 3 < au.size()) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            types.push_back((au[i + 3] >> 1) & 0x3f);
            i += 3;
        } else {
            ++i;
        }
    }
    return types;
}

// Each test gets its own module, stream names and shared config. TearDown cancels a thread that is
// still running, then destroys the module and both streams before checking that no shared objects
// are left.
class EncodeModule : public ::testing::Test {
public:
    std::shared_ptr<core_config> config = std::make_shared<core_config>();
    std::shared_ptr<module_x265_encode> module = std::make_shared<module_x265_encode>(config);
    std::string in_name = unique_name("in");
    std::string out_name = unique_name("out");
    std::unique_ptr<vazodirud::FifoStream> in, out;
    std::future<void> thread;
    int width = 64, height = 64; // of the pictures open and encode use
    // encode queues every picture before the start, so the loop always
    // finds the next block there and takes it ahead.
    bool queue_before_start = false;

    void connect(std::int32_t in_size = 1 << 20, std::int32_t out_size = 1 << 20) {
        in = std::make_unique<vazodirud::FifoStream>(in_name, true);
        out = std::make_unique<vazodirud::FifoStream>(out_name, true);
        // Both streams are opened on the test's side before connect_streams names them to the
        // module, with the same sizes written into the connect text.
        ASSERT_TRUE(in->OpenShared(static_cast<std::uint32_t>(in_size), vazodirud::kFifoInitialSlots));
        ASSERT_TRUE(out->OpenShared(static_cast<std::uint32_t>(out_size), vazodirud::kFifoInitialSlots));
        mobile::message_ptr reply;
        module->connect_streams(connect_request(in_name, in_size, out_name, out_size), reply);
        ASSERT_TRUE(reply);
    }
    mobile::message_ptr open(const std::string& text, std::uint8_t annex_b = 1, std::uint8_t frame_types = 0) {
        mobile::message_ptr reply;
        module->open(open_message(width, height, text, annex_b, 25, 1, frame_types), reply);
        return reply;
    }
    void start() {
        auto m = module;
        thread = std::async(std::launch::async, [m] {
            m->run();
            m->close();
        });
    }
    bool stopped_within(int ms) {
        // With no thread started, the module counts as stopped.
        return !thread.valid() || thread.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
    }
    // True once the module sleeps in a take on its input.
    bool waits_on_input_within(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            unsigned char raw[sizeof(vazodirud::FifoHeader)];
            // The shared header is copied into a raw buffer and then memcpy'd into a FifoHeader,
            // so reader_waiting is read from a snapshot rather than through a cast of the buffer.
            in->CopyHeader(raw, sizeof raw);
            vazodirud::FifoHeader h;
            std::memcpy(&h, raw, sizeof h);
            if (h.reader_waiting == 1)
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Feeds pictures k = 0.. of the given kind, ends the input, reads every
    // output block; the reader runs beside the feeder so a small output
    // stream never stalls the module.
    std::vector<output_block> encode(int n, bool sixteen_bit, std::vector<std::uint32_t> flags = {},
                                     std::vector<std::uint32_t> types = {},
                                     std::vector<std::vector<std::uint8_t>> pictures = {}) {
        // Normally the module starts first and takes pictures as they arrive; with
        // queue_before_start, every picture and the end status are in the input before run begins.
        if (!queue_before_start)
            start();
        bool ended = false;
        // The reader has to run alongside: with a small output stream the module would block on a
        // full output while this thread blocks putting input.
        auto reader = std::async(std::launch::async, [&] { return read_until_end(*out, ended); });
        for (int k = 0; k < n; ++k) {
            picture_block_header h = input_header(static_cast<std::uint32_t>(k), k == 0 ? first_pts : 5);
            if (k < static_cast<int>(flags.size()))
                h.block_flags = static_cast<std::uint8_t>(flags[k]);
            if (k < static_cast<int>(types.size()))
                h.frame_type = types[k];
            std::vector<std::uint8_t> p =
                k < static_cast<int>(pictures.size()) ? pictures[k] : pattern8(width, height, k);
            if (sixteen_bit)
                p = as_bytes(widen(p));
            EXPECT_TRUE(put_picture(*in, h, p));
        }
        // Status 1 ends the input after the last block; the module must then drain the encoder and
        // end its output, which is what read_until_end waits for.
        in->SetStatus(1);
        if (queue_before_start)
            start();
        std::vector<output_block> blocks = reader.get();
        EXPECT_TRUE(ended);
        EXPECT_TRUE(stopped_within(20000));
        return blocks;
    }
    void TearDown() override {
        // A cancel is sent only when the thread outlives 20 s, followed by a second wait so the
        // thread is done before the module and streams are reset and checked for left-over shared
        // objects.
        if (thread.valid() && !stopped_within(20000)) {
            config->cancel();
            ADD_FAILURE() << "module thread still running";
            stopped_within(20000);
        }
        thread = {};
        module.reset();
        in.reset();
        out.reset();
        EXPECT_TRUE(no_shared_objects_left(in_name));
        EXPECT_TRUE(no_shared_objects_left(out_name));
    }
};

void check_round_trip(EncodeModule& t, bool sixteen_bit) {
    const int n = 5;
    // --crf 4 keeps the quality near the source for the 40 dB floor below; the pixel option is
    // added only for 16-bit input, and input_is_16bit must follow it.
    const std::string text = std::string("--preset ultrafast --crf 4 --bframes 2") + (sixteen_bit ? " --vorlanefifopix10" : "");
    ASSERT_TRUE(t.open(text));
    EXPECT_EQ(t.module->input_is_16bit(), sixteen_bit);
    const std::vector<output_block> blocks = t.encode(n, sixteen_bit);
    ASSERT_EQ(blocks.size(), static_cast<std::size_t>(n));
    std::vector<std::uint8_t> stream;
    std::vector<std::int64_t> pts;
    std::int64_t last_dts = INT64_MIN;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        SCOPED_TRACE("block " + std::to_string(k));
        const picture_block_header& h = blocks[k].header;
        EXPECT_TRUE(header_carries(h, static_cast<std::uint32_t>(k)));
        EXPECT_EQ(val(h.block_type), block_picture);
        EXPECT_EQ(val(h.reserved_word), 0u);
        EXPECT_EQ(val(h.payload_size), blocks[k].payload.size());
        // Each block's end_pts lies 3600 after its own pts, the same step the sorted pts show
        // between pictures.
        EXPECT_EQ(val(h.end_pts), val(h.pts) + 3600);
        EXPECT_LE(val(h.dts), val(h.pts));
        // dts never exceeds pts and rises strictly from block to block, so with B pictures the
        // blocks come in decode order while the pts are out of order until they are sorted.
        EXPECT_GT(val(h.dts), last_dts);
        last_dts = h.dts;
        pts.push_back(val(h.pts));
        stream.insert(stream.end(), blocks[k].payload.begin(), blocks[k].payload.end());
    }
    EXPECT_EQ(val(blocks[0].header.frame_type), frame_idr);
    const std::vector<int> first = nal_types(blocks[0].payload, true);
    // The first access unit must begin with VPS, SPS and PPS, so a decoder can start from block 0
    // alone.
    ASSERT_GE(first.size(), 4u);
    EXPECT_EQ(first[0], NAL_UNIT_VPS);
    EXPECT_EQ(first[1], NAL_UNIT_SPS);
    EXPECT_EQ(first[2], NAL_UNIT_PPS);
    std::sort(pts.begin(), pts.end());
    for (int k = 0; k < n; ++k)
        EXPECT_EQ(pts[k], first_pts + 3600 * k);

    const decoded d = decode_hevc(stream);
    EXPECT_EQ(d.pix_fmt, "yuv420p12le");
    // 64x64 at 4:2:0 gives 64·64·3/2 = 6144 samples per picture, so the n = 5 pictures must decode
    // to 30720 samples.
    const std::size_t pic = 64 * 64 * 3 / 2;
    ASSERT_EQ(d.samples.size(), pic * n);
    for (int k = 0; k < n; ++k) {
        SCOPED_TRACE("picture " + std::to_string(k));
        // The reference is the 8-bit source shifted left by 4; compare also matches the decoder's
        // U, V plane order against the block order Cr, Cb.
        const std::vector<std::uint16_t> src = widen(pattern8(64, 64, k));
        const plane_psnr p = compare(d.samples.data() + pic * k, src.data(), 64, 64);
        EXPECT_GT(p.y, 40.0);
        EXPECT_GT(p.cb, 40.0);
        EXPECT_GT(p.cr, 40.0);
    }
}

TEST_F(EncodeModule, EightBitPicturesRoundTrip) {
    connect();
    check_round_trip(*this, false);
}

TEST_F(EncodeModule, SixteenBitPicturesRoundTrip) {
    connect();
    check_round_trip(*this, true);
}

TEST_F(EncodeModule, LengthPrefixedUnitsWithoutAnnexB) {
    connect();
    // annex_b = 0 asks for length-prefixed units; no -1 among a block's types means every length
    // ended exactly at the next unit.
    ASSERT_TRUE(open("--preset ultrafast --bframes 0", 0));
    const std::vector<output_block> blocks = encode(3, false);
    ASSERT_EQ(blocks.size(), 3u);
    for (const output_block& b : blocks) {
        const std::vector<int> types = nal_types(b.payload, false);
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(std::count(types.begin(), types.end(), -1), 0);
    }
    EXPECT_EQ(nal_types(blocks[0].payload, false).at(0), NAL_UNIT_VPS);
}

TEST_F(EncodeModule, KeyframeFlagsAndInputFrameTypes) {
    connect();
    // A fixed keyint of 100 and no scene cut stop the encoder from placing keyframes itself, so
    // the IDR at picture 3 can come only from its block_flags of 1.
    ASSERT_TRUE(open("--preset ultrafast --bframes 0 --keyint 100 --min-keyint 100 --scenecut 0"));
    std::vector<output_block> blocks = encode(5, false, {0, 0, 0, 1, 0});
    ASSERT_EQ(blocks.size(), 5u);
    const std::uint32_t want[] = {frame_idr, frame_p, frame_p, frame_idr, frame_p};
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(val(blocks[k].header.frame_type), want[k]) << k;
    // The flag travels back in the copied header.
    EXPECT_EQ(val(blocks[3].header.block_flags), 1);
}

TEST_F(EncodeModule, InputFrameTypesDecideTheCoding) {
    connect();
    // The third argument sets use_input_frame_types, so each header's frame_type decides the
    // coding: picture 2, asked as frame_i, comes out I, while picture 0 comes out IDR even though
    // frame_p was asked.
    ASSERT_TRUE(open("--preset ultrafast --bframes 0 --keyint 100 --scenecut 0", 1, 1));
    std::vector<output_block> blocks = encode(4, false, {}, {frame_p, frame_p, frame_i, frame_p});
    ASSERT_EQ(blocks.size(), 4u);
    const std::uint32_t want[] = {frame_idr, frame_p, frame_i, frame_p};
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(val(blocks[k].header.frame_type), want[k]) << k;
}

TEST_F(EncodeModule, EndedInputGivesEndedOutput) {
    connect();
    ASSERT_TRUE(open("--preset ultrafast"));
    // encode(0) ends the input at once; no block may come out, and the output must still be ended
    // with status 1.
    EXPECT_TRUE(encode(0, false).empty());
    EXPECT_EQ(out->Status(), 1);
}

TEST_F(EncodeModule, StartWithoutOpenEndsAtOnce) {
    connect();
    // run without a successful open must end the output and write no block.
    start();
    EXPECT_TRUE(stopped_within(10000));
    EXPECT_EQ(out->Status(), 1);
    EXPECT_EQ(out->UsedSlots(), 0u);
}

TEST_F(EncodeModule, ShortPictureBlockEndsTheRun) {
    connect();
    ASSERT_TRUE(open("--preset ultrafast"));
    const log_lines log;
    start();
    const picture_block_header h = input_header(0, 0);
    // 100 pixel bytes are far fewer than a 64x64 picture needs; the module must end the run, end
    // its output with nothing written and release the short block.
    ASSERT_TRUE(put_picture(*in, h, std::vector<std::uint8_t>(100)));
    EXPECT_TRUE(stopped_within(10000));
    EXPECT_EQ(out->Status(), 1);
    EXPECT_EQ(out->UsedSlots(), 0u);
    EXPECT_EQ(in->UsedSlots(), 0u); // released
    EXPECT_TRUE(log.holds("module_h265_encode picture block too short"));
}

// 10 good blocks, a short one, 4 more: the 10 come out, then the output ends.
void check_short_block_drains(EncodeModule& t) {
    t.connect();
    // B pictures and lookahead: the encoder holds pictures when the short
    // block comes.
    ASSERT_TRUE(t.open("--preset ultrafast --bframes 3 --rc-lookahead 8"));
    const log_lines log;
    std::vector<std::vector<std::uint8_t>> pictures;
    for (int k = 0; k < 15; ++k)
        pictures.push_back(k == 10 ? std::vector<std::uint8_t>(100) : pattern8(t.width, t.height, k));
    const std::vector<output_block> blocks = t.encode(15, false, {}, {}, pictures);
    ASSERT_EQ(blocks.size(), 10u);
    for (std::uint32_t k = 0; k < 10; ++k) {
        SCOPED_TRACE("block " + std::to_string(k));
        EXPECT_TRUE(header_carries(blocks[k].header, k));
        EXPECT_FALSE(blocks[k].payload.empty());
    }
    EXPECT_EQ(t.out->Status(), 1);
    EXPECT_EQ(t.module->queued_headers(), 0u);
    EXPECT_TRUE(log.holds("module_h265_encode picture block too short"));
}

TEST_F(EncodeModule, ShortPictureBlockDrainsThePicturesBeforeIt) {
    check_short_block_drains(*this);
}

TEST_F(EncodeModule, ShortPictureBlockTakenAheadDrainsThePicturesBeforeIt) {
    // With everything queued before the start, the short block is taken ahead while picture 9 goes
    // into the encoder, and the drain must still return pictures 0–9.
    queue_before_start = true;
    check_short_block_drains(*this);
}

TEST_F(EncodeModule, CancelledRunEndsUndrained) {
    connect();
    ASSERT_TRUE(open("--preset ultrafast --bframes 3 --rc-lookahead 8"));
    const log_lines log;
    start();
    bool ended = false;
    auto reader = std::async(std::launch::async, [&] { return read_until_end(*out, ended); });
    for (std::uint32_t k = 0; k < 10; ++k)
        EXPECT_TRUE(put_picture(*in, input_header(k, 0), pattern8(width, height, static_cast<int>(k))));
    // Once every picture is in the encoder, a stop must not wait for a drain.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (in->UsedSlots() != 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // An empty input means the module has taken all 10 pictures; with B pictures and a lookahead
    // of 8 the encoder still holds some of them, so a cancel that ends the run without a drain
    // yields fewer than 10 blocks.
    ASSERT_EQ(in->UsedSlots(), 0u);
    config->cancel();
    const std::vector<output_block> blocks = reader.get();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(stopped_within(10000));
    EXPECT_LT(blocks.size(), 10u);
    EXPECT_FALSE(log.holds("module_")); // a stop is no failure
}

TEST_F(EncodeModule, CancelWhileWaitingEndsTheThread) {
    connect();
    ASSERT_TRUE(open("--preset ultrafast"));
    start();
    // The reader_waiting flag in the input header shows the module asleep in a take, so the cancel
    // arrives while it waits rather than before it got there.
    EXPECT_TRUE(waits_on_input_within(20000));
    EXPECT_FALSE(stopped_within(300));
    config->cancel();
    EXPECT_TRUE(stopped_within(10000));
    EXPECT_EQ(out->Status(), 1);
}

TEST_F(EncodeModule, CancelLeavesNoInputBlockTaken) {
    // Queued before the start, so a block is taken ahead whenever the
    // cancel comes; the stop must give it back.
    width = height = 256;
    connect(8 << 20, 1 << 20);
    // Each 256x256 picture holds 256·256·3/2 = 98304 pixel bytes, so the 8 MiB input takes all 20
    // pictures before the start, and the medium preset keeps blocks waiting in the input when the
    // cancel comes.
    ASSERT_TRUE(open("--preset medium"));
    for (std::uint32_t k = 0; k < 20; ++k)
        ASSERT_TRUE(put_picture(*in, input_header(k, 0), pattern8(width, height, static_cast<int>(k))));
    start();
    bool ended = false;
    auto reader = std::async(std::launch::async, [&] { return read_until_end(*out, ended); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waiting until at most 15 blocks remain makes sure the module has begun taking before the
    // cancel.
    while (in->UsedSlots() > 15 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    config->cancel();
    reader.get();
    EXPECT_TRUE(ended);
    ASSERT_TRUE(stopped_within(10000));
    // What the module did not take is still there; nothing stays taken.
    std::uint32_t index = 0;
    // TryTake succeeds for each block still committed and untaken; releasing them all must empty
    // the input, which fails if the module left a block taken but not released.
    while (in->TryTake(index, 0))
        in->Release(index);
    EXPECT_EQ(in->UsedSlots(), 0u);
}

TEST_F(EncodeModule, UnitTooLargeForTheOutputEndsTheRun) {
    // Lossless noise codes far past a 64 KiB output stream, a flat picture
    // far below it.
    width = height = 256;
    connect(1 << 20, 64 << 10);
    ASSERT_TRUE(open("--preset ultrafast --bframes 0 --lossless --keyint 1"));
    const std::uint32_t limit = out->MaxReserveSize();
    // The raw picture size must exceed the output's single-reservation limit, so noise coded
    // losslessly cannot fit in one output block.
    const std::size_t bytes = static_cast<std::size_t>(picture_bytes(width, height, false));
    ASSERT_GT(bytes, limit);
    std::vector<std::vector<std::uint8_t>> pictures{std::vector<std::uint8_t>(bytes, 128)};
    std::uint32_t seed = 12345;
    for (int k = 1; k < 4; ++k) {
        std::vector<std::uint8_t> p(bytes);
        for (auto& v : p)
            v = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
        pictures.push_back(p);
    }
    const log_lines log;
    const std::vector<output_block> blocks = encode(4, false, {}, {}, pictures);
    EXPECT_EQ(out->Status(), 1);
    // Only the flat first picture fits; the first unit that is too large ends the run, so no noise
    // picture comes out, though the output is still ended.
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(header_carries(blocks[0].header, 0));
    const std::string line = log.find("access unit too large for the output stream");
    ASSERT_FALSE(line.empty());
    const std::string text = "module_h265_encode access unit too large for the output stream size ";
    const std::size_t at = line.find(text);
    ASSERT_NE(at, std::string::npos) << line;
    long long size = 0, stream_limit = 0;
    // The log line must give the unit's size and the stream's limit as decimal numbers after the
    // fixed text, and that limit must equal MaxReserveSize.
    ASSERT_EQ(std::sscanf(line.c_str() + at + text.size(), "%lld limit %lld", &size, &stream_limit), 2) << line;
    EXPECT_GT(size, static_cast<long long>(limit));
    EXPECT_EQ(stream_limit, static_cast<long long>(limit));
}

// A chunk: the library codes the pictures before it only to leave them out
// of the stream (a picture leaves the encoder without units) and keeps
// those after it for its lookahead. Every picture of the chunk comes back
// with its own input header, whether the units come while pictures go in
// or only in the drain, and no header stays queued.
struct chunk_case {
    const char* name;
    const char* options;
    int pictures;
    int first;        // the first picture that comes back, counted from 1
    // The number of blocks expected back, starting at picture first; a chunk of 3–6 over 10
    // pictures gives 4, while over 5 pictures only pictures 3–5 exist, so it gives 3.
    std::size_t units;
};

// Names a parameter in failure output by its options and picture count.
void PrintTo(const chunk_case& c, std::ostream* os) {
    *os << c.options << ", " << c.pictures << " pictures";
}

class EncodeModuleChunk : public EncodeModule, public ::testing::WithParamInterface<chunk_case> {};

TEST_P(EncodeModuleChunk, EveryPictureOfTheChunkComesBackWithItsHeader) {
    const chunk_case& c = GetParam();
    connect();
    ASSERT_TRUE(open(c.options));
    const std::vector<output_block> blocks = encode(c.pictures, false);
    ASSERT_EQ(blocks.size(), c.units);
    EXPECT_EQ(module->queued_headers(), 0u);
    // A chunk that begins after the last picture yields no block, so there is nothing more to
    // check.
    if (blocks.empty())
        return;
    std::vector<std::int64_t> pts;
    std::int64_t last_dts = INT64_MIN;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        SCOPED_TRACE("block " + std::to_string(k));
        const picture_block_header& h = blocks[k].header;
        // Closed GOPs: every picture before the chunk leaves before any of it.
        const std::uint32_t picture = static_cast<std::uint32_t>(c.first - 1) + static_cast<std::uint32_t>(k);
        EXPECT_EQ(header_number(h), picture);
        EXPECT_TRUE(header_carries(h, picture));
        EXPECT_LE(val(h.dts), val(h.pts));
        EXPECT_GT(val(h.dts), last_dts);
        last_dts = h.dts;
        pts.push_back(val(h.pts));
    }
    // The chunk stands on its own: it opens with a keyframe and its headers.
    EXPECT_EQ(val(blocks[0].header.frame_type), frame_idr);
    EXPECT_EQ(nal_types(blocks[0].payload, true).at(0), NAL_UNIT_VPS);
    std::sort(pts.begin(), pts.end());
    // The sorted pts must run from the chunk's first picture in steps of 3600: with chunk start
    // 10, the smallest is first_pts + 3600·9 = first_pts + 32400.
    for (std::size_t k = 0; k < pts.size(); ++k)
        EXPECT_EQ(pts[k], first_pts + 3600 * (c.first - 1 + static_cast<std::int64_t>(k)));
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, EncodeModuleChunk,
    ::testing::Values(
        // Every unit of the chunk comes only in the drain.
        chunk_case{"UltrafastInTheDrain", "--preset ultrafast --no-open-gop --chunk-start 3 --chunk-end 6", 10, 3, 4},
        chunk_case{"MediumInTheDrain", "--preset medium --no-open-gop --chunk-start 3 --chunk-end 6", 10, 3, 4},
        // The chunk runs past the last picture.
        chunk_case{"PastTheLastPicture", "--preset ultrafast --no-open-gop --chunk-start 3 --chunk-end 6", 5, 3, 3},
        // Units come while pictures go in, after the left-out ones.
        chunk_case{"WhilePicturesGoIn", "--preset ultrafast --no-open-gop --chunk-start 3 --chunk-end 6", 30, 3, 4},
        chunk_case{"AfterAWholeGop", "--preset ultrafast --no-open-gop --chunk-start 10 --chunk-end 20", 30, 10, 11},
        chunk_case{"FromTheFirstPicture", "--preset ultrafast --no-open-gop --chunk-end 3", 8, 1, 3},
        // The chunk begins after the last picture.
        chunk_case{"AfterTheLastPicture", "--preset ultrafast --no-open-gop --chunk-start 12 --chunk-end 15", 10, 12, 0}),
    [](const ::testing::TestParamInfo<chunk_case>& info) { return std::string(info.param.name); });

TEST_F(EncodeModule, ClearedEncoderContextGoesToTheCaller) {
    // Before any open there is no context to hand over.
    EXPECT_FALSE(module->clear_encoder_context());
    connect();
    ASSERT_TRUE(open("--preset ultrafast"));
    // The count is taken after the open, so it includes this module's encoder; handing the context
    // over must leave the count unchanged, and destroying that context must lower it by one.
    const std::uint32_t open_encoders = open_encoder_count();
    std::unique_ptr<encoder_context> ctx = module->clear_encoder_context();
    ASSERT_TRUE(ctx);
    EXPECT_NE(ctx->encoder, nullptr);
    EXPECT_NE(ctx->input_picture, nullptr);
    // Handing the context over resets frame_duration to 0, and a second clear returns null.
    EXPECT_EQ(module->frame_duration(), 0);
    EXPECT_FALSE(module->clear_encoder_context());
    // Without its context the module cannot encode: a start ends at once.
    start();
    EXPECT_TRUE(stopped_within(10000));
    EXPECT_EQ(out->Status(), 1);
    EXPECT_EQ(out->UsedSlots(), 0u);
    // The caller's context still encodes, and closing it closes the encoder.
    EXPECT_EQ(open_encoder_count(), open_encoders);
    picture_converter conv;
    ASSERT_TRUE(conv.prepare(width, height));
    const std::vector<std::uint8_t> p = pattern8(width, height, 0);
    // A converter prepared on its own feeds the handed context directly, showing that the encoder
    // still works outside the module.
    EXPECT_GE(ctx->encode(conv.convert(p.data()), X265_TYPE_AUTO), 0);
    ctx.reset();
    EXPECT_EQ(open_encoder_count(), open_encoders - 1);
}

// The steps of an open, offered on their own, act on the module's own
// parameters and on nothing before an open made them.
TEST_F(EncodeModule, OpenStepsActOnTheModulesParameters) {
    // Before any open, these steps must leave the module able to open; after the open they change
    // the parameters that travel with the handed context.
    module->apply_preset_and_tune("--preset medium --tune zerolatency");
    module->apply_encoder_options("--keyint 7");
    module->prepare_input_picture();
    connect();
    ASSERT_TRUE(open("--preset ultrafast --bframes 3"));
    module->apply_preset_and_tune("--preset medium --tune zerolatency");
    module->apply_encoder_options("--keyint 7 --profile main12");
    std::unique_ptr<encoder_context> ctx = module->clear_encoder_context();
    ASSERT_TRUE(ctx && ctx->param);
    EXPECT_EQ(ctx->param->bframes, 0) << "zerolatency turns B pictures off";
    EXPECT_EQ(ctx->param->keyframeMax, 7);
    EXPECT_EQ(ctx->input_picture->bitDepth, 12);
}

TEST_F(EncodeModule, BandedConversionEncodesAsOneWholeConversion) {
    // Tall enough for several conversion bands, run on worker threads.
    width = 640;
    height = 512;
    picture_converter probe;
    ASSERT_TRUE(probe.prepare(width, height));
    // Fewer than 2 bands means the converter does not split the picture, so there is nothing to
    // compare with the whole conversion.
    if (probe.bands() < 2)
        GTEST_SKIP() << "one core: no bands to compare";
    connect(8 << 20, 8 << 20);
    // The module and the direct library run below use the same option text, so a byte difference
    // can come only from the picture path.
    const std::string text = "--preset ultrafast --bframes 2 --frame-threads 1 --no-wpp";
    ASSERT_TRUE(open(text));
    // Every picture after the first then converts while the one before it
    // goes into the encoder.
    queue_before_start = true;
    const int n = 4;
    const std::vector<output_block> blocks = encode(n, false);
    ASSERT_EQ(blocks.size(), static_cast<std::size_t>(n));
    std::vector<std::uint8_t> module_stream;
    for (const output_block& b : blocks)
        module_stream.insert(module_stream.end(), b.payload.begin(), b.payload.end());

    // The same options on the library, fed one whole-picture conversion each.
    encoder_context ctx;
    ctx.api = x265_api_get(12);
    ctx.param = ctx.api->param_alloc();
    ctx.api->param_default(ctx.param);
    const mobile::message_ptr request = open_message(width, height, text);
    // The direct run builds the module's setup again from the same open request through
    // read_open_request and setup_encoder_param.
    const open_request parsed = read_open_request(request->payload(), request->checked_payload_len());
    const encoder_setup setup = setup_encoder_param(ctx.api, ctx.param, parsed.head, parsed.text);
    ASSERT_TRUE(ctx.open());
    ASSERT_TRUE(ctx.make_pictures());
    ctx.prepare_input_picture(setup.frame_duration);
    std::vector<std::uint8_t> library_stream;
    auto collect = [&] {
        // collect copies all units from the last encode call into one buffer sized by
        // nal_units_size and appends them to the library stream.
        std::vector<std::uint8_t> unit(static_cast<std::size_t>(nal_units_size(ctx.nals, ctx.nal_count)));
        copy_nal_units(ctx.nals, ctx.nal_count, unit.data());
        library_stream.insert(library_stream.end(), unit.begin(), unit.end());
    };
    for (int k = 0; k < n; ++k) {
        if (k == 0) {
            ctx.input_picture->pts = first_pts_ticks(first_pts);
            // Picture 0 sets pts from first_pts and dts one frame duration earlier, and each later
            // call advances pts by frame_duration, so the two streams can agree byte for byte only
            // if the module times its pictures the same way.
            ctx.input_picture->dts = ctx.input_picture->pts - setup.frame_duration;
        }
        const std::vector<std::uint8_t> converted = whole_picture_conversion(pattern8(width, height, k), width, height);
        ASSERT_GE(ctx.encode(converted.data(), X265_TYPE_AUTO), 0);
        ctx.input_picture->pts += setup.frame_duration;
        if (ctx.nal_count > 0)
            collect();
    }
    // Null pictures drain the encoder until an encode call no longer returns a positive count,
    // with each round's units collected.
    while (ctx.encode(nullptr, X265_TYPE_AUTO) > 0)
        collect();
    EXPECT_EQ(module_stream.size(), library_stream.size());
    EXPECT_TRUE(module_stream == library_stream);
}

TEST_F(EncodeModule, OpenReplyCarriesTheHeaders) {
    const mobile::message_ptr request = open_message(64, 64, "--preset ultrafast", 1);
    mobile::message_ptr reply;
    module->open(request, reply);
    ASSERT_TRUE(reply);
    const mobile::fifo_message_header& rh = *reply->header();
    const mobile::fifo_message_header& qh = *request->header();
    // The reply must repeat the request's first 24 header bytes, its first 24 payload bytes and
    // the 4 payload bytes at offset 36; the header units begin at payload offset 40 with a
    // four-byte start code, and payload_len is header_bytes plus those 40.
    EXPECT_EQ(std::memcmp(&rh, &qh, 24), 0);
    const std::uint8_t* p = reply->payload();
    EXPECT_EQ(std::memcmp(p, request->payload(), 24), 0);
    EXPECT_EQ(std::memcmp(p + 36, request->payload() + 36, 4), 0);
    encode_headers_reply head;
    std::memcpy(&head, p, sizeof head);
    EXPECT_EQ(val(rh.payload_len), static_cast<std::int32_t>(val(head.header_bytes) + 40));
    EXPECT_EQ(std::memcmp(p + 40, "\0\0\0\1", 4), 0);
    EXPECT_EQ(module->aux_value(), 0xa5a5u);
    EXPECT_EQ(module->frame_duration(), 1080000);
    EXPECT_GT(val(head.sps_size), 0u);
    EXPECT_GT(val(head.pps_size), 0u);
}

TEST_F(EncodeModule, OpenErrors) {
    // error_of returns the module_error text, or an empty string when open succeeded; an open that
    // throws must leave reply null.
    auto error_of = [&](const mobile::message_ptr& request) -> std::string {
        mobile::message_ptr reply;
        try {
            module->open(request, reply);
        } catch (const smart::module_error& e) {
            EXPECT_FALSE(reply);
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(error_of(nullptr), "module_h265_encode empty input message object");
    EXPECT_EQ(error_of(open_message(64, 64, "")), "module_h265_encode empty encode opts");
    EXPECT_EQ(error_of(make_request(mobile::fifo_module_open, "short", 5, 2)),
              "module_h265_encode open request shorter than its head");
    mobile::message_ptr past = open_message(64, 64, "--preset ultrafast");
    reinterpret_cast<encode_open_params*>(past->payload())->opts_length = 1000;
    EXPECT_EQ(error_of(past), "module_h265_encode encode opts length past the request");
    mobile::message_ptr beyond = open_message(64, 64, "--preset ultrafast");
    // A payload_len far past the real payload must be rejected; only some message is required.
    beyond->header()->payload_len = 100000;
    EXPECT_NE(error_of(beyond), "");
    // The library's reason follows the option text.
    EXPECT_EQ(error_of(open_message(64, 64, "--preset ultrafast --ctu 16 --min-cu-size 32")),
              "module_h265_encode x265 encoder open failed --preset ultrafast --ctu 16 --min-cu-size 32 "
              "min CU size must be less than or equal to max CU size");
    // Option text that sets a picture size other than the one in the open head is refused with its
    // own message.
    EXPECT_EQ(error_of(open_message(64, 64, "--input-res 128x128")),
              "module_h265_encode encode opts change the picture size");
    // After failed opens no encoder stays open, and a good open still works.
    EXPECT_EQ(error_of(open_message(64, 64, "--preset ultrafast")), "");
}

TEST_F(EncodeModule, UhdBluRayOpenCarriesTheLibrarysReason) {
    // Debian's 12-bit library takes UHD Blu-ray at 10 bits only.
    const std::string text = "--preset ultrafast --uhd-bd";
    // Both sizes must fail with four error arguments, namely the module name, the fixed reason,
    // the option text and the library's text, and what() joins them with spaces.
    for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        mobile::message_ptr reply;
        try {
            module->open(open_message(w, h, text), reply);
            ADD_FAILURE() << "the library opened it";
        } catch (const smart::module_error& e) {
            EXPECT_FALSE(reply);
            ASSERT_EQ(e.count(), 4u);
            EXPECT_STREQ(e.arg(0).text(), "module_h265_encode");
            EXPECT_STREQ(e.arg(1).text(), "x265 encoder open failed");
            EXPECT_STREQ(e.arg(2).text(), text.c_str());
            ASSERT_NE(e.arg(3).text(), nullptr);
            const std::string reason = e.arg(3).text();
            EXPECT_NE(reason.find("uhd-bd"), std::string::npos) << reason;
            EXPECT_NE(reason.find("must be 10"), std::string::npos) << reason;
            EXPECT_EQ(std::string(e.what()), "module_h265_encode x265 encoder open failed " + text + " " + reason);
        }
    }
    // The same sizes open without the marker.
    mobile::message_ptr reply;
    module->open(open_message(1920, 1080, "--preset ultrafast"), reply);
    EXPECT_TRUE(reply);
}

TEST(ModuleFactory, MakesTheEncodeModuleOnly) {
    auto config = std::make_shared<core_config>();
    const mobile::message_ptr request = make_request(mobile::fifo_create_module, nullptr, 0);
    // make_request sets module type 2, which yields a module_x265_encode; type 3 or a null request
    // yields no module.
    module_ptr m = create_core_module(request, config);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->module_type(), 2);
    EXPECT_TRUE(std::dynamic_pointer_cast<module_x265_encode>(m));
    request->header()->module_type = 3;
    EXPECT_FALSE(create_core_module(request, config));
    EXPECT_FALSE(create_core_module(nullptr, config));
}

} // namespace
} // namespace vellcore
