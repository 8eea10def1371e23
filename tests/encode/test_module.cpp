// The encode module with real streams in one process: the module runs its
// picture loop on a thread of its own, the test is the controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <future>
#include <thread>

#include "core_config.h"
#include "encode_test_util.h"
#include "module_error.h"
#include "module_factory.h"
#include "module_x265_encode.h"
#include "stream_util.h"

namespace vellcore {
namespace {

using namespace encode_test;

constexpr std::int64_t first_pts = 90000;

// NAL unit types of an Annex B or length-prefixed access unit.
std::vector<int> nal_types(const std::vector<std::uint8_t>& au, bool annex_b) {
    std::vector<int> types;
    std::size_t i = 0;
    if (!annex_b) {
        while (i + 5 <= au.size()) {
            const std::size_t len = (std::size_t(au[i]) << 24) | (au[i + 1] << 16) | (au[i + 2] << 8) | au[i + 3];
            types.push_back((au[i + 4] >> 1) & 0x3f);
            i += 4 + len;
        }
        if (i != au.size())
            types.push_back(-1);
        return types;
    }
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

class EncodeModule : public ::testing::Test {
public:
    std::shared_ptr<core_config> config = std::make_shared<core_config>();
    std::shared_ptr<module_x265_encode> module = std::make_shared<module_x265_encode>(config);
    std::string in_name = unique_name("in");
    std::string out_name = unique_name("out");
    std::unique_ptr<vazodirud::FifoStream> in, out;
    std::future<void> thread;

    void connect(std::int32_t in_size = 1 << 20, std::int32_t out_size = 1 << 20) {
        in = std::make_unique<vazodirud::FifoStream>(in_name, true);
        out = std::make_unique<vazodirud::FifoStream>(out_name, true);
        ASSERT_TRUE(in->OpenShared(static_cast<std::uint32_t>(in_size), vazodirud::kFifoInitialSlots));
        ASSERT_TRUE(out->OpenShared(static_cast<std::uint32_t>(out_size), vazodirud::kFifoInitialSlots));
        mobile::message_ptr reply;
        module->connect_streams(connect_request(in_name, in_size, out_name, out_size), reply);
        ASSERT_TRUE(reply);
    }
    mobile::message_ptr open(const std::string& text, std::uint8_t annex_b = 1, std::uint8_t frame_types = 0,
                             int w = 64, int h = 64) {
        mobile::message_ptr reply;
        module->open(open_message(w, h, text, annex_b, 25, 1, frame_types), reply);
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
        return !thread.valid() || thread.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
    }
    // Feeds pictures k = 0.. of the given kind, ends the input, reads every
    // output block; the reader runs beside the feeder so a small output
    // stream never stalls the module.
    std::vector<output_block> encode(int n, bool sixteen_bit, std::vector<std::uint32_t> flags = {},
                                     std::vector<std::uint32_t> types = {},
                                     std::vector<std::vector<std::uint8_t>> pictures = {}) {
        start();
        bool ended = false;
        auto reader = std::async(std::launch::async, [&] { return read_until_end(*out, ended); });
        for (int k = 0; k < n; ++k) {
            picture_block_header h = input_header(static_cast<std::uint32_t>(k), k == 0 ? first_pts : 5);
            if (k < static_cast<int>(flags.size()))
                h.block_flags = static_cast<std::uint8_t>(flags[k]);
            if (k < static_cast<int>(types.size()))
                h.frame_type = types[k];
            std::vector<std::uint8_t> p = k < static_cast<int>(pictures.size()) ? pictures[k] : pattern8(64, 64, k);
            if (sixteen_bit)
                p = as_bytes(widen(p));
            EXPECT_TRUE(put_picture(*in, h, p));
        }
        in->SetStatus(1);
        std::vector<output_block> blocks = reader.get();
        EXPECT_TRUE(ended);
        EXPECT_TRUE(stopped_within(20000));
        return blocks;
    }
    void TearDown() override {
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
        EXPECT_EQ(val(h.end_pts), val(h.pts) + 3600);
        EXPECT_LE(val(h.dts), val(h.pts));
        EXPECT_GT(val(h.dts), last_dts);
        last_dts = h.dts;
        pts.push_back(val(h.pts));
        stream.insert(stream.end(), blocks[k].payload.begin(), blocks[k].payload.end());
    }
    EXPECT_EQ(val(blocks[0].header.frame_type), frame_idr);
    const std::vector<int> first = nal_types(blocks[0].payload, true);
    ASSERT_GE(first.size(), 4u);
    EXPECT_EQ(first[0], NAL_UNIT_VPS);
    EXPECT_EQ(first[1], NAL_UNIT_SPS);
    EXPECT_EQ(first[2], NAL_UNIT_PPS);
    std::sort(pts.begin(), pts.end());
    for (int k = 0; k < n; ++k)
        EXPECT_EQ(pts[k], first_pts + 3600 * k);

    const decoded d = decode_hevc(stream);
    EXPECT_EQ(d.pix_fmt, "yuv420p12le");
    const std::size_t pic = 64 * 64 * 3 / 2;
    ASSERT_EQ(d.samples.size(), pic * n);
    for (int k = 0; k < n; ++k) {
        SCOPED_TRACE("picture " + std::to_string(k));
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
    EXPECT_TRUE(encode(0, false).empty());
    EXPECT_EQ(out->Status(), 1);
}

TEST_F(EncodeModule, StartWithoutOpenEndsAtOnce) {
    connect();
    start();
    EXPECT_TRUE(stopped_within(10000));
    EXPECT_EQ(out->Status(), 1);
    EXPECT_EQ(out->UsedSlots(), 0u);
}

TEST_F(EncodeModule, ShortPictureBlockEndsTheRun) {
    connect();
    ASSERT_TRUE(open("--preset ultrafast"));
    start();
    const picture_block_header h = input_header(0, 0);
    ASSERT_TRUE(put_picture(*in, h, std::vector<std::uint8_t>(100)));
    EXPECT_TRUE(stopped_within(10000));
    EXPECT_EQ(out->Status(), 1);
    EXPECT_EQ(out->UsedSlots(), 0u);
    EXPECT_EQ(in->UsedSlots(), 0u); // released
}

TEST_F(EncodeModule, CancelWhileWaitingEndsTheThread) {
    connect();
    ASSERT_TRUE(open("--preset ultrafast"));
    start();
    EXPECT_FALSE(stopped_within(300));
    config->cancel();
    EXPECT_TRUE(stopped_within(10000));
    EXPECT_EQ(out->Status(), 1);
}

TEST_F(EncodeModule, UnitTooLargeForTheOutputIsDroppedWithItsHeader) {
    connect(1 << 20, 8192);
    ASSERT_TRUE(open("--preset ultrafast --bframes 0 --lossless --keyint 1"));
    const std::uint32_t room = out->MaxReserveSize();
    ASSERT_GT(room, 1000u);
    // Noise codes far larger than the output stream can hold, flat far smaller.
    std::vector<std::vector<std::uint8_t>> pictures;
    std::uint32_t seed = 12345;
    for (int k = 0; k < 6; ++k) {
        std::vector<std::uint8_t> p(64 * 64 * 3 / 2, 128);
        if (k % 2)
            for (auto& v : p)
                v = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
        pictures.push_back(p);
    }
    const std::vector<output_block> blocks = encode(6, false, {}, {}, pictures);
    ASSERT_EQ(blocks.size(), 3u);
    for (const output_block& b : blocks) {
        const std::uint32_t k = header_number(b.header);
        EXPECT_EQ(k % 2, 0u);
        EXPECT_TRUE(header_carries(b.header, k));
        EXPECT_EQ(val(b.header.pts), first_pts + 3600 * k);
    }
    EXPECT_EQ(module->queued_headers(), 0u);
}

TEST_F(EncodeModule, OpenReplyCarriesTheHeaders) {
    const mobile::message_ptr request = open_message(64, 64, "--preset ultrafast", 1);
    mobile::message_ptr reply;
    module->open(request, reply);
    ASSERT_TRUE(reply);
    const mobile::fifo_message_header& rh = *reply->header();
    const mobile::fifo_message_header& qh = *request->header();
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
    beyond->header()->payload_len = 100000;
    EXPECT_NE(error_of(beyond), "");
    EXPECT_EQ(error_of(open_message(64, 64, "--preset ultrafast --ctu 16 --min-cu-size 32")),
              "module_h265_encode x265 encoder open failed --preset ultrafast --ctu 16 --min-cu-size 32");
    EXPECT_EQ(error_of(open_message(64, 64, "--input-res 128x128")),
              "module_h265_encode encode opts change the picture size");
    // After failed opens no encoder stays open, and a good open still works.
    EXPECT_EQ(error_of(open_message(64, 64, "--preset ultrafast")), "");
}

TEST(ModuleFactory, MakesTheEncodeModuleOnly) {
    auto config = std::make_shared<core_config>();
    const mobile::message_ptr request = make_request(mobile::fifo_create_module, nullptr, 0);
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
