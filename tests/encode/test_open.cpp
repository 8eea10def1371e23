// Open request and header reply, frame types, time stamps, the 8-to-12-bit
// conversion, and the real library encoding through an encoder_context.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "encode_open.h"
#include "encode_test_util.h"
#include "module_error.h"
#include "picture_block.h"
#include "band_workers.h"
#include "picture_converter.h"
#include "standard_error_capture.h"
#include "x265_encoder.h"
#include "x265_options.h"

namespace vellcore {
namespace {

using namespace encode_test;

// Builds an open request as it arrives: the raw bytes of the head, then the option text. The
// head's opts_length is copied as the caller left it, so a test can make it disagree with the
// text.
std::vector<std::uint8_t> open_payload(const encode_open_params& head, const std::string& text) {
    std::vector<std::uint8_t> p(sizeof head + text.size());
    std::memcpy(p.data(), &head, sizeof head);
    std::memcpy(p.data() + sizeof head, text.data(), text.size());
    return p;
}

// Checks that read_open_request bounds-checks both the total payload length and the option text
// length given in the head. Each failure throws smart::module_error with a fixed message.
TEST(OpenRequest, LengthsAreCheckedAgainstThePayload) {
    encode_open_params head{};
    head.width = 64;
    head.opts_length = 5;
    // The valid request is sizeof head plus the five bytes of "--aud", and the reader returns
    // exactly that text.
    std::vector<std::uint8_t> p = open_payload(head, "--aud");
    const open_request ok = read_open_request(p.data(), static_cast<std::int64_t>(p.size()));
    EXPECT_EQ(ok.text, "--aud");
    EXPECT_EQ(val(ok.head.width), 64);

    // The cases take the head as 40 bytes: 39 is one short of it, and 45 is the head plus the five
    // text bytes. With 45, an opts length of 6 runs one byte past the payload.
    struct bad_case {
        const char* what;
        std::int32_t opts_length;
        std::int64_t payload_len;
        const char* error;
    } cases[] = {
        {"shorter than the head", 0, 39, "module_h265_encode open request shorter than its head"},
        {"negative", 0, -1, "module_h265_encode open request shorter than its head"},
        {"opts past the payload", 6, 45, "module_h265_encode encode opts length past the request"},
        {"negative opts", -1, 45, "module_h265_encode encode opts length past the request"},
        {"huge opts", INT32_MAX, 45, "module_h265_encode encode opts length past the request"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the length field changes. The head is rewritten into the same buffer, and the
        // length passed to the reader, not the buffer's size, bounds what it may use.
        head.opts_length = c.opts_length;
        std::memcpy(p.data(), &head, sizeof head);
        try {
            // Reaching the next line means the reader returned instead of throwing, which is a
            // failure here.
            read_open_request(p.data(), c.payload_len);
            ADD_FAILURE() << "no error";
        } catch (const smart::module_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

// Each block frame type maps to its library type and back again. Values outside the table fall
// back to the automatic type in either direction.
TEST(FrameTypes, BothWays) {
    struct type_case {
        std::uint32_t block;
        int x265;
    } cases[] = {{frame_auto, X265_TYPE_AUTO}, {frame_idr, X265_TYPE_IDR}, {frame_i, X265_TYPE_I},
                 {frame_p, X265_TYPE_P},       {frame_b, X265_TYPE_B},     {frame_bref, X265_TYPE_BREF}};
    for (const type_case& c : cases) {
        SCOPED_TRACE(c.block);
        EXPECT_EQ(frame_type_to_x265(c.block), c.x265);
        EXPECT_EQ(frame_type_from_x265(c.x265), c.block);
    }
    // Unknown block values, including all bits set, become X265_TYPE_AUTO; unknown library values,
    // including -1, become frame_auto.
    EXPECT_EQ(frame_type_to_x265(6), X265_TYPE_AUTO);
    EXPECT_EQ(frame_type_to_x265(0xffffffffu), X265_TYPE_AUTO);
    EXPECT_EQ(frame_type_from_x265(6), frame_auto);
    EXPECT_EQ(frame_type_from_x265(-1), frame_auto);
}

TEST(TimeStamps, Table) {
    struct stamp_case {
        std::uint32_t num, den;
        std::int32_t duration, step90;
    } cases[] = {{25, 1, 1080000, 3600}, {24000, 1001, 1126125, 3753}, {50, 1, 540000, 1800}, {1, 1, 27000000, 90000}};
    for (const stamp_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.num) + "/" + std::to_string(c.den));
        const std::int32_t f = frame_duration_ticks(c.num, c.den);
        EXPECT_EQ(f, c.duration);
        // first_pts_ticks scales a 90 kHz stamp by 300. The dts passed is one frame earlier, as
        // for a picture delayed by one reorder slot.
        const std::int64_t p = 900000;
        const block_stamps s = output_stamps(first_pts_ticks(p), first_pts_ticks(p) - f, f);
        EXPECT_EQ(s.pts, p);
        EXPECT_EQ(s.end_pts, p + c.step90);
        // With f = 1,126,125, the dts is (270,000,000 - 1,126,125) / 300 = 896,246.25, which
        // truncates to 896,246.
        EXPECT_EQ(s.dts, (p * 300 - f) / 300);
    }
    // A zero numerator or denominator gives 0, not a division by zero.
    EXPECT_EQ(frame_duration_ticks(0, 1), 0);
    EXPECT_EQ(frame_duration_ticks(1, 0), 0);
    // 1/80 second is 2,160,000,000 ticks, past INT32_MAX, so the duration is reported as 0.
    EXPECT_EQ(frame_duration_ticks(1, 80), 0);         // longer than 32 bits
    // 27,000,000 / 30,000,000 is under one tick, so it truncates to 0.
    EXPECT_EQ(frame_duration_ticks(30000000, 1), 0);   // shorter than a tick
    // A stamp whose 300-fold value won't fit in 64 bits gives 0. Small negatives scale normally,
    // so -7 gives -2100.
    EXPECT_EQ(first_pts_ticks(INT64_MIN), 0);
    EXPECT_EQ(first_pts_ticks(INT64_MAX), 0);
    EXPECT_EQ(first_pts_ticks(-7), -2100);
    // Toward zero, not down.
    EXPECT_EQ(output_stamps(-1080000, -1080001, 1080000).dts, -3600);
    // -299 / 300 truncates to 0 where floor division would give -1. The dts -301 / 300 gives -1
    // where floor would give -2.
    EXPECT_EQ(output_stamps(-299, -301, 1080000).pts, 0);
    EXPECT_EQ(output_stamps(-299, -301, 1080000).dts, -1);
}

// An 8-bit 4:2:0 picture takes w*h*3/2 bytes, and the 16-bit form doubles that: 1920*1080*3 =
// 6,220,800. A zero or negative dimension gives 0.
TEST(PictureBlock, Sizes) {
    EXPECT_EQ(picture_bytes(64, 48, false), 64 * 48 * 3 / 2);
    EXPECT_EQ(picture_bytes(64, 48, true), 64 * 48 * 3);
    EXPECT_EQ(picture_bytes(1920, 1080, true), 6220800);
    EXPECT_EQ(picture_bytes(0, 48, true), 0);
    EXPECT_EQ(picture_bytes(64, -2, false), 0);
}

TEST(Converter, EightToTwelveBitKeepsPlaneOrder) {
    const int w = 64, h = 32;
    picture_converter conv;
    // An odd width or a zero width is refused. The width must split evenly for the half-width
    // chroma planes.
    EXPECT_FALSE(conv.prepare(63, 32));
    EXPECT_FALSE(conv.prepare(0, 32));
    ASSERT_TRUE(conv.prepare(w, h));
    const std::vector<std::uint8_t> src = pattern8(w, h, 1);
    // convert returns the converter's own output buffer, holding little-endian 16-bit samples.
    const std::uint8_t* out = conv.convert(src.data());
    const std::vector<std::uint16_t> want = widen(src);
    // Same layout as the 16-bit blocks: Y, then Cr at 2wh, then Cb.
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Two bytes per sample, low byte first.
        const int got = out[2 * i] | (out[2 * i + 1] << 8);
        // A sample may differ from widen's value by up to 16, but it must never exceed the 12-bit
        // maximum of 4095.
        ASSERT_NEAR(got, want[i], 16) << "sample " << i;
        ASSERT_LE(got, 4095);
    }
}

// A picture that holds every byte value in every plane.
std::vector<std::uint8_t> noise8(int w, int h) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(picture_bytes(w, h, false)));
    // A fixed seed makes the picture the same on every run, so failures repeat.
    std::uint32_t seed = 0x9e3779b9u;
    for (auto& v : p)
        v = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    return p;
}

// However a picture is split into bands, and whether bands run on the caller or on workers, the
// output must match a single whole-picture conversion byte for byte.
TEST(Converter, BandsGiveTheBytesOfOneWholeConversion) {
    struct size_case {
        int w, h;
    } sizes[] = {{64, 32}, {98, 34}, {720, 576}, {1280, 720}, {1920, 1080}};
    for (const size_case& c : sizes) {
        const std::vector<std::uint8_t> pictures[2] = {noise8(c.w, c.h), pattern8(c.w, c.h, 3)};
        std::vector<std::uint8_t> want[2];
        for (int i = 0; i < 2; ++i) {
            want[i] = whole_picture_conversion(pictures[i], c.w, c.h);
            ASSERT_FALSE(want[i].empty());
        }
        for (const int bands : {1, 2, 3, 4, 7}) {
            for (const bool workers : {false, true}) {
                SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " in " + std::to_string(bands) +
                             " bands" + (workers ? " on workers" : ""));
                picture_converter conv;
                ASSERT_TRUE(conv.prepare(c.w, c.h, bands));
                // The band count is what was asked for, capped at h/2, because every band needs at
                // least two rows.
                EXPECT_EQ(conv.bands(), std::min(bands, c.h / 2));
                std::int32_t rows = 0;
                for (const std::int32_t r : conv.band_rows()) {
                    // Rows come in pairs, because in 4:2:0 each chroma row serves two luma rows. A
                    // band of odd height would split a chroma row.
                    EXPECT_EQ(r % 2, 0);
                    EXPECT_GT(r, 0);
                    rows += r;
                }
                // The bands together cover every row exactly once.
                EXPECT_EQ(rows, c.h);
                if (workers)
                    conv.start_workers();
                // Twice each, so the workers serve more than one job.
                for (int round = 0; round < 2; ++round)
                    for (int i = 0; i < 2; ++i)
                        ASSERT_EQ(std::memcmp(conv.convert(pictures[i].data()), want[i].data(), want[i].size()), 0)
                            << "picture " << i << " round " << round;
                // Once the workers are stopped, the converter still converts, now on the calling
                // thread, with the same result.
                conv.stop_workers();
                EXPECT_EQ(std::memcmp(conv.convert(pictures[0].data()), want[0].data(), want[0].size()), 0);
            }
        }
    }
}

// The converter keeps two output buffers. A picture returned earlier stays intact while the next
// one converts into the other buffer, on either path.
TEST(Converter, APictureStaysReadableWhileTheNextConverts) {
    const int w = 720, h = 576;
    const std::vector<std::uint8_t> a = noise8(w, h), b = pattern8(w, h, 1), c = pattern8(w, h, 2);
    const std::vector<std::uint8_t> want_a = whole_picture_conversion(a, w, h);
    const std::vector<std::uint8_t> want_b = whole_picture_conversion(b, w, h);
    const std::vector<std::uint8_t> want_c = whole_picture_conversion(c, w, h);
    for (const bool workers : {false, true}) {
        SCOPED_TRACE(workers ? "on workers" : "on the caller");
        picture_converter conv;
        ASSERT_TRUE(conv.prepare(w, h, 4));
        if (workers)
            conv.start_workers();
        // With no conversion begun, there is nothing to finish, and the result is null.
        EXPECT_EQ(conv.finish_convert(), nullptr);
        const std::uint8_t* pa = conv.convert(a.data());
        // b converts into the buffer that pa does not point to, so pa can still be read.
        conv.begin_convert(b.data());
        EXPECT_TRUE(conv.converting());
        EXPECT_EQ(std::memcmp(pa, want_a.data(), want_a.size()), 0);
        const std::uint8_t* pb = conv.finish_convert();
        EXPECT_FALSE(conv.converting());
        // The two results lie in different buffers, and finishing b leaves a's bytes untouched.
        EXPECT_NE(pa, pb);
        EXPECT_EQ(std::memcmp(pb, want_b.data(), want_b.size()), 0);
        EXPECT_EQ(std::memcmp(pa, want_a.data(), want_a.size()), 0);
        // A conversion begun and never finished is finished by the next one.
        conv.begin_convert(c.data());
        // Beginning a while c is still open finishes c first. finish_convert then returns a, not
        // c.
        conv.begin_convert(a.data());
        EXPECT_EQ(std::memcmp(conv.finish_convert(), want_a.data(), want_a.size()), 0);
        // And by stopping the workers, or by the converter's end.
        conv.begin_convert(c.data());
        // Stopping the workers also finishes the open conversion, so nothing is converting
        // afterwards.
        conv.stop_workers();
        EXPECT_FALSE(conv.converting());
        conv.begin_convert(c.data());
        EXPECT_EQ(std::memcmp(conv.finish_convert(), want_c.data(), want_c.size()), 0);
        // A conversion is left open for the destructor to finish.
        conv.begin_convert(b.data());
    }
}

// The pool's job function is called once per band index for each job, whether the bands run on 0
// or more threads, including 0 bands and more bands than threads.
TEST(BandWorkers, EveryBandRunsOnceAJob) {
    struct workers_case {
        int threads, bands;
    } cases[] = {{0, 1}, {0, 5}, {1, 1}, {3, 4}, {4, 4}, {4, 2}, {2, 9}, {3, 0}};
    for (const workers_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.bands) + " bands");
        // The counters are sized at least one, so the 0-band case still has a vector, though no
        // band is ever run.
        std::vector<std::atomic<int>> runs(static_cast<std::size_t>(std::max(c.bands, 1)));
        const band_workers::job work = [&](int band) { runs[static_cast<std::size_t>(band)].fetch_add(1); };
        band_workers workers; // after the job, which must outlive it
        workers.start(c.threads);
        EXPECT_EQ(workers.threads(), c.threads);
        // After the job-th finish, every band's counter must equal job. A band skipped or run
        // twice would show at once.
        for (int job = 1; job <= 200; ++job) {
            workers.begin(work, c.bands);
            EXPECT_TRUE(workers.job_open());
            // Every third job the owner yields between begin and finish, so workers can pick up
            // bands while it is away.
            if (job % 3 == 0)
                std::this_thread::yield(); // the owner busy elsewhere a while
            workers.finish();
            EXPECT_FALSE(workers.job_open());
            for (int b = 0; b < c.bands; ++b)
                ASSERT_EQ(runs[static_cast<std::size_t>(b)].load(), job) << "band " << b;
        }
        // Stopping finishes an open job first; finishing twice is harmless.
        workers.begin(work, c.bands);
        // stop finishes the open job, which brings the counts to 201. The later finish has no job
        // left and adds nothing.
        workers.stop();
        workers.finish();
        EXPECT_EQ(workers.threads(), 0);
        for (int b = 0; b < c.bands; ++b)
            EXPECT_EQ(runs[static_cast<std::size_t>(b)].load(), 201);
        // Started again, and left with a job open for the destructor.
        workers.start(c.threads);
        // The pool is restarted and left with a job open, so the destructor must finish it while
        // the job function, declared before the pool, is still alive.
        workers.begin(work, c.bands);
    }
}

// When left to choose, the converter picks one band for a small picture. For a large one it picks
// no more than max_bands bands, each at least min_band_rows tall when there is more than one.
TEST(Converter, ChosenBandsAreFewAndTall) {
    picture_converter conv;
    ASSERT_TRUE(conv.prepare(64, 64));
    EXPECT_EQ(conv.bands(), 1);
    ASSERT_TRUE(conv.prepare(1920, 1080));
    EXPECT_GE(conv.bands(), 1);
    EXPECT_LE(conv.bands(), picture_converter::max_bands);
    if (conv.bands() > 1) {
        for (const std::int32_t r : conv.band_rows())
            EXPECT_GE(r, picture_converter::min_band_rows);
    }
    // Another band count or size makes the contexts anew; the same keeps them.
    ASSERT_TRUE(conv.prepare(1920, 1080, 2));
    EXPECT_EQ(conv.bands(), 2);
    conv.start_workers();
    // Preparing again with the same size and band count succeeds while workers are running.
    ASSERT_TRUE(conv.prepare(1920, 1080, 2));
    // An odd width fails, and the failure leaves the converter not ready.
    EXPECT_FALSE(conv.prepare(1921, 1080, 2));
    EXPECT_FALSE(conv.ready());
}

// An encoder opened straight on the library, without module or streams.
struct library_encoder {
    encoder_context ctx;
    encoder_setup setup;
    std::vector<std::uint8_t> headers;
    // Opens an encoder from option text without any streams. On success it holds the header reply
    // and has its input picture ready. Each later output is collected as one unit with its NAL
    // types and stamps.
    explicit library_encoder(const char* text, int w = 64, int h = 64, std::uint8_t annex_b = 1) {
        // The library's 12-bit API is asked for, matching the 12-bit samples the converter makes.
        ctx.api = x265_api_get(12);
        ctx.param = ctx.api->param_alloc();
        ctx.api->param_default(ctx.param);
        encode_open_params head{};
        head.width = w;
        head.height = h;
        head.fps_num = 25;
        head.fps_den = 1;
        head.annex_b = annex_b;
        // Distinctive values in the auxiliary and reserved fields, so the header reply can be
        // checked to echo them back.
        head.aux_value = 0x01020304;
        head.reserved_a[1] = 0x77;
        head.reserved_c[1] = 0x66;
        setup = setup_encoder_param(ctx.api, ctx.param, head, text);
        // On failure ctx.encoder stays null and no headers are made; callers check the encoder
        // before using it.
        if (!ctx.open())
            return;
        if (ctx.api->encoder_headers(ctx.encoder, &ctx.nals, &ctx.nal_count) >= 0)
            headers = build_headers_reply(head, ctx.nals, ctx.nal_count);
        ctx.make_pictures();
        // The input picture starts at its first stamp, and encode advances it by one frame
        // duration per call.
        ctx.prepare_input_picture(setup.frame_duration);
    }
    struct unit {
        std::vector<std::uint8_t> bytes;
        std::vector<int> nal_types;
        int slice_type;
        std::int64_t pts, dts;
    };
    std::vector<unit> units;
    // Copies the NAL units of the last output into one contiguous buffer, along with their types
    // and the output picture's slice type, pts and dts.
    void collect() {
        unit u;
        u.bytes.resize(static_cast<std::size_t>(nal_units_size(ctx.nals, ctx.nal_count)));
        copy_nal_units(ctx.nals, ctx.nal_count, u.bytes.data());
        for (std::uint32_t i = 0; i < ctx.nal_count; ++i)
            u.nal_types.push_back(static_cast<int>(ctx.nals[i].type));
        u.slice_type = ctx.output_picture->sliceType;
        u.pts = ctx.output_picture->pts;
        u.dts = ctx.output_picture->dts;
        units.push_back(std::move(u));
    }
    void encode(const std::uint8_t* pixels) {
        const int r = ctx.encode(pixels, X265_TYPE_AUTO);
        // The stamp advances even when the call fails, before the result is asserted.
        ctx.input_picture->pts += setup.frame_duration;
        ASSERT_GE(r, 0);
        // A positive result means a picture came out; only then are there units to collect.
        if (r > 0 && ctx.nal_count > 0)
            collect();
    }
    // Passing null pixels drains the pictures the encoder still holds, such as those kept back for
    // B-frames, until it returns 0.
    void flush() {
        while (ctx.encode(nullptr, X265_TYPE_AUTO) > 0)
            collect();
    }
};

// The reply is a 40-byte head followed by the header units exactly as the library produced them.
// The head echoes request fields and gives the SPS and PPS sizes, found by NAL type, for both
// Annex B and length-prefixed output.
TEST(HeaderReply, ParameterSetsFoundByType) {
    struct reply_case {
        const char* text;
        std::uint8_t annex_b;
    } cases[] = {{"--preset ultrafast", 1},
                 {"--preset ultrafast", 0},
                 {"--preset ultrafast --aud --info", 1},
                 {"--preset ultrafast --aud --info", 0}};
    for (const reply_case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " annexb " + std::to_string(c.annex_b));
        library_encoder enc(c.text, 64, 64, c.annex_b);
        ASSERT_NE(enc.ctx.encoder, nullptr);
        ASSERT_GT(enc.headers.size(), 40u);
        const std::uint8_t* r = enc.headers.data();
        encode_headers_reply head;
        std::memcpy(&head, r, sizeof head);
        // The echo: bytes 0..23 and 36..39 of the request.
        EXPECT_EQ(r[0], 64);
        EXPECT_EQ(r[18], 0x77);
        EXPECT_EQ(r[20], 0x04);
        EXPECT_EQ(r[37], c.annex_b);
        EXPECT_EQ(r[39], 0x66);
        // header_bytes counts everything after the 40-byte head.
        EXPECT_EQ(val(head.header_bytes), enc.headers.size() - 40);
        // Walk the units as a reader would.
        std::vector<std::pair<int, std::uint32_t>> seen; // type, size less prefix
        std::size_t at = 40;
        for (std::uint32_t i = 0; i < enc.ctx.nal_count; ++i) {
            const std::uint32_t size = enc.ctx.nals[i].sizeBytes;
            std::uint32_t prefix = 4;
            if (c.annex_b) {
                // Parameter sets carry four-byte start codes, later units may carry three.
                prefix = std::memcmp(r + at, "\0\0\1", 3) == 0 ? 3 : 4;
                EXPECT_EQ(std::memcmp(r + at + prefix - 3, "\0\0\1", 3), 0);
            } else {
                // Without Annex B, the prefix is a big-endian 32-bit length that excludes the four
                // prefix bytes.
                const std::uint32_t len = (std::uint32_t(r[at]) << 24) | (r[at + 1] << 16) | (r[at + 2] << 8) | r[at + 3];
                EXPECT_EQ(len, size - 4);
            }
            // In HEVC, the unit type is bits 1 to 6 of the first header byte. Each unit's size is
            // recorded less its prefix.
            seen.emplace_back((r[at + prefix] >> 1) & 0x3f, size - prefix);
            // sizeBytes includes the prefix, so adding it moves to the next unit.
            at += size;
        }
        EXPECT_EQ(at, enc.headers.size());
        ASSERT_GE(seen.size(), 3u);
        EXPECT_EQ(seen[0].first, NAL_UNIT_VPS);
        for (const auto& [type, size] : seen) {
            if (type == NAL_UNIT_SPS) {
                EXPECT_EQ(val(head.sps_size), size);
                // Whenever an SPS is present, the library has placed it right after the VPS.
                EXPECT_EQ(seen[1].first, NAL_UNIT_SPS);
            } else if (type == NAL_UNIT_PPS) {
                EXPECT_EQ(val(head.pps_size), size);
            }
        }
        EXPECT_GT(val(head.sps_size), 0u);
        EXPECT_GT(val(head.pps_size), 0u);
    }
}

// A synthetic header list shows that the reply locates the SPS and PPS by type, not by position.
// Each set's size is reported as its unit size less four.
TEST(HeaderReply, UnitsBeforeTheParameterSetsDoNotShiftThem) {
    // AUD, VPS, SPS, PPS, SEI with distinct sizes; the sets are found by type.
    std::uint8_t bytes[5][12] = {};
    const NalUnitType types[5] = {NAL_UNIT_ACCESS_UNIT_DELIMITER, NAL_UNIT_VPS, NAL_UNIT_SPS, NAL_UNIT_PPS,
                                  NAL_UNIT_PREFIX_SEI};
    const std::uint32_t sizes[5] = {7, 9, 12, 10, 8};
    x265_nal nals[5] = {};
    for (int i = 0; i < 5; ++i) {
        std::memset(bytes[i], 0x10 + i, sizeof bytes[i]);
        nals[i].type = types[i];
        nals[i].sizeBytes = sizes[i];
        nals[i].payload = bytes[i];
    }
    encode_open_params head{};
    head.width = 1920;
    head.annex_b = 1;
    const std::vector<std::uint8_t> reply = build_headers_reply(head, nals, 5);
    encode_headers_reply r;
    std::memcpy(&r, reply.data(), sizeof r);
    // The units together are 7+9+12+10+8 = 46 bytes. The SPS gives 12-4 = 8 and the PPS gives 10-4
    // = 6.
    EXPECT_EQ(val(r.header_bytes), 46u);
    EXPECT_EQ(val(r.sps_size), 8u);
    EXPECT_EQ(val(r.pps_size), 6u);
    // 40 head bytes plus 46 unit bytes. Each unit's fill byte marks where it begins: AUD at 40,
    // VPS at 47, and the last SEI byte at 85.
    ASSERT_EQ(reply.size(), 86u);
    EXPECT_EQ(reply[40], 0x10);
    EXPECT_EQ(reply[40 + 7], 0x11);
    EXPECT_EQ(reply[85], 0x14);
    // Without parameter sets the sizes are 0, and nothing is read past the units.
    const std::vector<std::uint8_t> none = build_headers_reply(head, nals, 2);
    std::memcpy(&r, none.data(), sizeof r);
    EXPECT_EQ(val(r.header_bytes), 16u);
    EXPECT_EQ(val(r.sps_size), 0u);
    EXPECT_EQ(val(r.pps_size), 0u);
}

// Encodes six pictures with B-frames, checks the stream's order and stamps, then decodes it and
// requires each plane to stay above 40 dB PSNR against the 12-bit source. The source is either
// converted 8-bit or direct 16-bit input.
void check_round_trip(bool sixteen_bit) {
    const int w = 64, h = 64, n = 6;
    library_encoder enc(sixteen_bit ? "--preset ultrafast --crf 4 --bframes 3 --vorlanefifopix10"
                                    : "--preset ultrafast --crf 4 --bframes 3");
    ASSERT_NE(enc.ctx.encoder, nullptr);
    // The extra option is what makes the setup take 16-bit input directly.
    EXPECT_EQ(enc.setup.input_is_16bit, sixteen_bit);
    picture_converter conv;
    ASSERT_TRUE(conv.prepare(w, h));
    std::vector<std::vector<std::uint16_t>> sources;
    for (int k = 0; k < n; ++k) {
        std::vector<std::uint8_t> p8 = pattern8(w, h, k);
        if (sixteen_bit) {
            // Real 12-bit content: the low bits carry something too.
            std::vector<std::uint16_t> s = widen(p8);
            for (std::size_t i = 0; i < s.size(); ++i)
                s[i] = static_cast<std::uint16_t>(s[i] + (i % 7));
            const std::vector<std::uint8_t> bytes = as_bytes(s);
            enc.encode(bytes.data());
            sources.push_back(s);
        } else {
            // 8-bit pictures go through the converter, and the widened 8-bit values are what the
            // decoded output is compared against.
            enc.encode(conv.convert(p8.data()));
            sources.push_back(widen(p8));
        }
    }
    enc.flush();
    // Each input picture yields exactly one unit once the encoder is flushed.
    ASSERT_EQ(enc.units.size(), static_cast<std::size_t>(n));
    const auto& first = enc.units.front();
    EXPECT_EQ(first.slice_type, X265_TYPE_IDR);
    EXPECT_EQ(first.nal_types.at(0), NAL_UNIT_VPS);
    EXPECT_EQ(first.nal_types.at(1), NAL_UNIT_SPS);
    EXPECT_EQ(first.nal_types.at(2), NAL_UNIT_PPS);
    std::int64_t last_dts = INT64_MIN;
    std::vector<std::uint8_t> stream;
    for (const auto& u : enc.units) {
        // With B-frames, units come out in decode order. Each dts must not pass its pts and must
        // rise strictly from unit to unit.
        EXPECT_LE(u.dts, u.pts);
        EXPECT_GT(u.dts, last_dts);
        last_dts = u.dts;
        stream.insert(stream.end(), u.bytes.begin(), u.bytes.end());
    }
    const decoded d = decode_hevc(stream);
    EXPECT_EQ(d.pix_fmt, "yuv420p12le");
    const std::size_t pic = static_cast<std::size_t>(w * h * 3 / 2);
    ASSERT_EQ(d.samples.size(), pic * n);
    for (int k = 0; k < n; ++k) {
        SCOPED_TRACE("picture " + std::to_string(k));
        const plane_psnr p = compare(d.samples.data() + pic * k, sources[k].data(), w, h);
        EXPECT_GT(p.y, 40.0);
        EXPECT_GT(p.cb, 40.0);
        EXPECT_GT(p.cr, 40.0);
    }
}

TEST(LibraryEncode, EightBitRoundTrip) { check_round_trip(false); }
TEST(LibraryEncode, SixteenBitRoundTrip) { check_round_trip(true); }

// Standard error pointed at a file while one lives, so a test can read what
// reached it.
class standard_error_to_file {
public:
    // fflush first, so anything already buffered goes to the old standard error, not the file. The
    // old descriptor is kept in saved_ for restore.
    standard_error_to_file() : path_(temp_path("stderr.txt")) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~standard_error_to_file() {
        restore();
        std::remove(path_.c_str());
    }
    // Puts standard error back; what reached the file.
    std::string restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
        std::ifstream f(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

private:
    std::string path_;
    int saved_ = -1;
};

// More than a megabyte is written while a capture runs. Every byte must still reach the underlying
// standard error, in order, while the capture keeps only the first kept_bytes.
TEST(StandardErrorCapture, PassesEverythingOnAndKeepsTheStart) {
    standard_error_to_file file;
    // Far more than a pipe holds: the writer must never block.
    std::string big;
    for (int i = 0; big.size() < (1u << 20) + 123; ++i)
        big += "line " + std::to_string(i) + "\n";
    std::string kept;
    {
        platform::standard_error_capture capture;
        ASSERT_TRUE(capture.active());
        for (std::size_t at = 0; at < big.size(); at += 5000)
            ASSERT_GT(::write(2, big.data() + at, std::min<std::size_t>(5000, big.size() - at)), 0);
        std::fprintf(stderr, "tail\n");
        kept = capture.finish();
        EXPECT_FALSE(capture.active());
        // A capture that is finished is inactive, and finishing it again returns nothing.
        EXPECT_EQ(capture.finish(), "");
    }
    {
        platform::standard_error_capture quiet;
        // A capture that saw no output returns an empty string.
        EXPECT_EQ(quiet.finish(), "");
    }
    std::fprintf(stderr, "after\n");
    const std::string reached = file.restore();
    EXPECT_EQ(kept, (big + "tail\n").substr(0, platform::standard_error_capture::kept_bytes));
    // 11 is "tail\n" plus "after\n".
    ASSERT_EQ(reached.size(), big.size() + 11);
    // Compared with EXPECT_TRUE, a mismatch does not print both megabyte strings.
    EXPECT_TRUE(reached == big + "tail\nafter\n");
}

TEST(StandardErrorCapture, ADroppingCaptureKeepsTheTextAndPassesNothingOn) {
    standard_error_to_file file;
    std::string kept;
    {
        // In drop mode the capture keeps the text, but none of it reaches the real standard error;
        // only the later "after" does.
        platform::standard_error_capture capture(platform::standard_error_capture::afterwards::drop);
        ASSERT_TRUE(capture.active());
        std::fprintf(stderr, "x265 [error]: dropped\n");
        kept = capture.finish();
    }
    std::fprintf(stderr, "after\n");
    EXPECT_EQ(kept, "x265 [error]: dropped\n");
    EXPECT_EQ(file.restore(), "after\n");
}

// The reason is built from the text after "x265 [error]: " on lines that begin with it, joined
// with "; ". Other levels, empty messages, indented lines and a trailing carriage return are left
// out, and a last line with no line end still counts.
TEST(LibraryEncode, ErrorReasonFromTheLibrarysLog) {
    struct reason_case {
        const char* log;
        const char* reason;
    } cases[] = {
        {"", ""},
        {"x265 [info]: HEVC encoder version 3.5\nx265 [error]: bad thing\n", "bad thing"},
        {"x265 [error]: one\nx265 [warning]: not this\nx265 [error]: two\n", "one; two"},
        {"x265 [warning]: Too few rows/columns\n", ""},
        {"x265 [error]: no line end", "no line end"},
        {"x265 [error]: \nx265 [error]:\n", ""},
        {"x265 [error]: carriage return\r\n", "carriage return"},
        {"other [error]: x\n  x265 [error]: indented\n", ""},
    };
    for (const reason_case& c : cases) {
        SCOPED_TRACE(c.log);
        EXPECT_EQ(library_error_reason(c.log), c.reason);
    }
}

// Opening passes the library's log on to standard error. A failed open also sets the reason from
// the error lines, and turning the log off leaves both the output and the reason empty.
TEST(LibraryEncode, OpenPassesTheLibrarysLogOn) {
    struct open_case {
        const char* text;
        bool opens;
        const char* logged;
        const char* reason;
    } cases[] = {
        {"--preset ultrafast", true, "x265 [info]: ", ""},
        {"--preset ultrafast --ctu 16 --min-cu-size 32", false,
         "x265 [error]: min CU size must be less than or equal to max CU size\n",
         "min CU size must be less than or equal to max CU size"},
        {"--preset ultrafast --ctu 16 --min-cu-size 32 --log-level none", false, nullptr, ""},
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.text);
        encoder_context ctx;
        ctx.api = x265_api_get(12);
        ctx.param = ctx.api->param_alloc();
        ctx.api->param_default(ctx.param);
        encode_open_params head{};
        head.width = head.height = 64;
        head.fps_num = 25;
        head.fps_den = 1;
        setup_encoder_param(ctx.api, ctx.param, head, c.text);
        // Redirection starts after setup, so only what open writes is seen.
        standard_error_to_file file;
        std::string reason = "unchanged";
        // On success, open leaves the reason string as it was; on failure, it overwrites it.
        EXPECT_EQ(ctx.open(&reason), c.opens);
        const std::string reached = file.restore();
        EXPECT_EQ(reason, c.opens ? "unchanged" : c.reason);
        if (c.logged) {
            EXPECT_NE(reached.find(c.logged), std::string::npos) << reached;
        } else {
            EXPECT_EQ(reached, "");
        }
    }
}

// The open-encoder count rises and falls with each encoder. Closing one must not remove the tables
// another still uses, which b proves by encoding three pictures after a is gone.
TEST(LibraryEncode, CleanupWaitsForTheLastEncoder) {
    const std::uint32_t before = open_encoder_count();
    auto a = std::make_unique<library_encoder>("--preset ultrafast");
    auto b = std::make_unique<library_encoder>("--preset ultrafast");
    EXPECT_EQ(open_encoder_count(), before + 2);
    a.reset();
    EXPECT_EQ(open_encoder_count(), before + 1);
    // The tables b uses must still be there.
    picture_converter conv;
    ASSERT_TRUE(conv.prepare(64, 64));
    for (int k = 0; k < 3; ++k) {
        const std::vector<std::uint8_t> p = pattern8(64, 64, k);
        // Each 8-bit picture is converted first, as the 12-bit encoder expects.
        b->encode(conv.convert(p.data()));
    }
    b->flush();
    EXPECT_EQ(b->units.size(), 3u);
    b.reset();
    // With both encoders closed, the count is back where it started.
    EXPECT_EQ(open_encoder_count(), before);
}

} // namespace
} // namespace vellcore
