// The worker driven from outside, as its controller drives it: every test
// starts the real vellcore binary and talks to it over its channel.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <utility>

#include "connect_text.h"
#include "encode_job.h"
#include "fifo_stream.h"
#include "host_test_support.h"
#include "job_protocol.h"
#include "picture_source.h"
#include "shared_names.h"
#include "sys_event.h"

using namespace host_test;

namespace {

// Longest wait for one request to be sent or answered. It is also the whole budget of the pause
// loop below, so a worker that serves its loop answers far sooner, and only a stuck or dead one
// reaches it.
constexpr std::uint32_t kReplyMs = 20000;
// Longest wait for a worker told to end, or killed, to be gone: far above
// its time on any machine, so only a worker that does not end fails it.
constexpr std::uint32_t kExitMs = 30000;
// Longest wait for a whole job, or a drain, far above its time on a loaded
// machine with the sanitizers.
constexpr std::uint32_t kJobMs = 120000;
// The module type the worker creates modules for. Requests that name any other type, such as the 7
// used below, find no module.
constexpr std::int32_t kModule = vctl::x265_module_type;

// Each test gets a temporary directory of its own for clips, output streams and captured standard
// output and error.
class HostTest : public channel_test {
protected:
    temp_dir dir_;
};

// A create request whose reply must be a bare create reply; the handle.
std::uint32_t create_module(worker_session& s) {
    vctl::reply_message reply;
    std::string error;
    // EXPECT rather than ASSERT throughout: a gtest ASSERT can only return from a void function,
    // and this one must hand back the handle. A failure is recorded, and whatever handle the reply
    // held is still returned.
    EXPECT_TRUE(s.client.call(mobile::fifo_create_module, kModule, 0, 0, nullptr, 0, reply, kReplyMs, error, s.alive()))
        << error;
    EXPECT_EQ(reply.header.type, mobile::fifo_create_module);
    // A bare create reply carries no payload at all; the handle travels in the header alone.
    EXPECT_EQ(reply.header.payload_len, 0);
    return reply.header.module_handle;
}

// Creates (with create_module's checks), connects and opens a module for
// 64 x 64 pictures.
bool prepare_module(worker_session& s, module_session& m) {
    // Handle 0 is what the worker answers for a type it has no module for (see HandlesAreCounted),
    // so it is taken as a failed create and nothing more is sent.
    m.handle = create_module(s);
    if (m.handle == 0)
        return false;
    std::string error;
    // Every module prepared here is the same: 64 x 64 pictures with the fastest preset, so that
    // tests about the protocol spend little time encoding.
    const bool ok = m.connect_and_open(s, 64, 64, "--preset ultrafast", error);
    EXPECT_TRUE(ok) << error;
    return ok;
}

// Starts the module and turns its error into a recorded failure, leaving the caller to ASSERT on
// the result.
bool start_module(worker_session& s, module_session& m) {
    std::string error;
    const bool ok = m.start(s, error);
    EXPECT_TRUE(ok) << error;
    return ok;
}

// The text of the error reply to one request, or "" with a failure.
std::string error_text_of(worker_session& s, std::uint32_t type, std::int32_t module_type, std::uint32_t handle,
                          std::uint32_t sub_type, const void* payload, std::size_t length, bool want_reply = true) {
    std::uint32_t tag = 0;
    std::string error;
    // send_request fills in the tag the worker will echo, and take_reply waits for the reply
    // carrying that tag. On either failure the empty text makes the caller's comparison fail as
    // well.
    if (!s.client.send_request(type, module_type, handle, sub_type, want_reply, payload, length, tag, kReplyMs,
                               error)) {
        ADD_FAILURE() << error;
        return "";
    }
    vctl::reply_message reply;
    if (!s.client.take_reply(tag, kReplyMs, reply, error, s.alive())) {
        ADD_FAILURE() << error;
        return "";
    }
    // A reply of any other type is recorded as a failure, but its text is still returned so the
    // comparison shows what came back.
    EXPECT_EQ(reply.header.type, mobile::fifo_error);
    EXPECT_EQ(reply.header.reply_tag, tag);
    return reply.text();
}

TEST_F(HostTest, CommandLineTable) {
    struct row {
        std::vector<std::string> args; // after the program path
        bool succeeds;
        std::string out;     // exact standard output
        std::string err_has; // part of standard error
    };
    const std::string c = channel_for("cl");
    // After the program path the worker reads a first word, the channel, the stream size, a
    // further word and a process id. Each row stops at the first missing or bad one. The size rows
    // cover letters, a unit suffix, a negative, zero and an eleven-digit value. With no arguments
    // the worker writes one line to standard output and still exits 0; with a single one it exits
    // 0 silently.
    const std::vector<row> rows = {
        {{}, true, "Error: not enough argc, version 20170517 \r\n", ""},
        {{"x"}, true, "", ""},
        {{"x", c}, false, "", "missing stream size"},
        {{"x", c, "abc"}, false, "", "bad stream size"},
        {{"x", c, "12k"}, false, "", "bad stream size"},
        {{"x", c, "-4096"}, false, "", "bad stream size"},
        {{"x", c, "0"}, false, "", "bad stream size"},
        {{"x", c, "99999999999"}, false, "", "bad stream size"},
        {{"x", c, "1048576", "ctl"}, false, "", "missing process id"},
        {{"x", c, "1048576", "ctl", "12ab"}, false, "", "bad process id"},
        {{"x", c, "1048576", "ctl", "-1"}, false, "", "bad process id"},
    };
    for (const row& r : rows) {
        std::string shown;
        for (const auto& a : r.args)
            shown += "'" + a + "' ";
        SCOPED_TRACE(shown);
        std::vector<std::string> args = {VELLCORE_PATH};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const std::string out = dir_.file("out"), err = dir_.file("err");
        // Each row runs the real binary for at most 10 s, capturing both streams to files that are
        // overwritten on the next row.
        const int code = run_program(args, 10000, out, err);
        EXPECT_EQ(code == 0, r.succeeds) << "exit code " << code;
        EXPECT_NE(code, -1);
        EXPECT_EQ(read_file(out), r.out);
        // An empty err_has means standard error must be entirely empty, not merely free of some
        // text.
        if (r.err_has.empty())
            EXPECT_EQ(read_file(err), "");
        else
            EXPECT_NE(read_file(err).find(r.err_has), std::string::npos) << read_file(err);
    }
}

TEST_F(HostTest, ChannelStreamThatCannotBeOpenedIsAClearFailure) {
    const std::string c = channel_for("bad");
    // A reply stream of another size already holds the name.
    auto squatter = std::make_shared<vazodirud::FifoStream>(c + "-re", true);
    ASSERT_TRUE(squatter->OpenShared(65536, vazodirud::kFifoInitialSlots));
    const std::string err = dir_.file("err");
    const int code = run_program({VELLCORE_PATH, "x", c, "1048576"}, 15000, "", err);
    EXPECT_NE(code, 0);
    EXPECT_NE(code, -1);
    EXPECT_NE(read_file(err).find("cannot open the channel streams"), std::string::npos) << read_file(err);
}

TEST_F(HostTest, ReadyEventComesAfterTheThreeStreams) {
    const std::string c = channel_for("rdy");
    vazodirud::SysEvent ready((c + "_vellcore_ok").c_str());
    // Cleared first, so that a set left by an earlier run on this channel name cannot pass the
    // wait below.
    ready.Reset();
    const auto exists = [&](const char* suffix) {
        // Looks up the shared memory object behind a stream name. The mapped name loses its first
        // character before the listing, and any match counts as existing.
        return !platform::list_shared_objects(platform::map_shared_name(platform::ObjectKind::memory, c + suffix)
                                                  .substr(1))
                    .empty();
    };
    // Neither the event nor a stream before the worker starts, so that
    // seeing the event means the worker set it.
    EXPECT_FALSE(ready.Wait(0));
    EXPECT_FALSE(exists("-re_SharedBuffer"));
    vctl::worker_process worker;
    std::string error;
    ASSERT_TRUE(worker.start(VELLCORE_PATH, {VELLCORE_PATH, "x", c, "1048576"}, error)) << error;
    // The event is polled 100 ms at a time until the reply wait runs out.
    ASSERT_TRUE(wait_until(kReplyMs, [&] { return ready.Wait(100); })) << "no ready event";
    EXPECT_TRUE(exists("-re_SharedBuffer"));
    EXPECT_TRUE(exists("-se_SharedBuffer"));
    EXPECT_TRUE(exists("-ctl_SharedBuffer"));
    {
        vctl::channel_client client;
        ASSERT_TRUE(client.open(c, 1048576, error)) << error;
        // A stop on the control stream is the worker's ordinary way out, hence exit code 0.
        ASSERT_TRUE(client.send_control(mobile::fifo_stop, 2000, error)) << error;
        EXPECT_TRUE(worker.wait_exit(kExitMs));
    }
    EXPECT_EQ(worker.exit_code(), 0);
}

// Peak signal-to-noise ratio of 8-bit source samples against decoded values scaled to 8 bits, with
// a peak of 255. For example, a mean squared error of 1 gives 10 * log10(65025), about 48.1 dB.
// Identical pictures give 99 instead of a division by zero. b must be at least as long as a.
double psnr(const std::vector<unsigned char>& a, const std::vector<double>& b) {
    double se = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = a[i] - b[i];
        se += d * d;
    }
    const double mse = se / static_cast<double>(a.size());
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST_F(HostTest, FullJobDecodesAsTwelveBitAndMatchesTheSource) {
    const std::int32_t w = 160, h = 96;
    const int n = 12;
    const std::string clip = dir_.file("clip.y4m"), hevc = dir_.file("out.hevc");
    write_y4m(clip, w, h, n);
    std::string error;
    // The y4m clip is opened with zero size and rate. The raw test below passes them explicitly.
    auto source = vctl::open_picture_source(clip, 0, 0, 0, 0, error);
    ASSERT_TRUE(source) << error;
    vctl::job_options options;
    options.worker_path = VELLCORE_PATH;
    options.channel = channel_for("job");
    options.option_text = "--preset ultrafast --crf 8";
    options.progress = false;
    // Both the reply wait and the stall wait are raised to 60 s for this job.
    options.reply_timeout_ms = options.stall_timeout_ms = 60000;
    vctl::job_result result;
    ASSERT_TRUE(vctl::run_encode_job(*source, hevc, options, result)) << result.error;
    EXPECT_EQ(result.pictures_in, static_cast<std::uint64_t>(n));
    EXPECT_EQ(result.units_out, static_cast<std::uint64_t>(n));
    // The worker ended the output stream before it answered the module wait, so every unit was
    // read before the job finished.
    EXPECT_TRUE(result.output_ended_before_wait_reply);
    EXPECT_EQ(result.worker_exit_code, 0);

    const std::string probe = dir_.file("probe");
    ASSERT_EQ(run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=codec_name,pix_fmt,width,height", "-of", "default=nw=1", hevc},
                          60000, probe),
              0);
    const std::string info = read_file(probe);
    EXPECT_NE(info.find("codec_name=hevc"), std::string::npos) << info;
    EXPECT_NE(info.find("pix_fmt=yuv420p12le"), std::string::npos) << info;
    EXPECT_NE(info.find("width=160"), std::string::npos) << info;
    EXPECT_NE(info.find("height=96"), std::string::npos) << info;

    const std::string raw = dir_.file("dec.yuv");
    ASSERT_EQ(run_program({"ffmpeg", "-v", "error", "-y", "-i", hevc, "-f", "rawvideo", "-pix_fmt", "yuv420p12le",
                           raw},
                          60000),
              0);
    const std::string decoded = read_file(raw);
    // Samples in one 4:2:0 picture: 160 * 96 * 3 / 2 = 23040. The 12-bit little-endian decode
    // takes two bytes each, so 12 pictures make 552960 bytes.
    const std::size_t picture = static_cast<std::size_t>(w) * h * 3 / 2;
    ASSERT_EQ(decoded.size(), picture * 2 * n);
    for (int k = 0; k < n; ++k) {
        SCOPED_TRACE("picture " + std::to_string(k));
        std::vector<unsigned char> src;
        make_picture(w, h, k, src);
        std::vector<double> dec(picture);
        for (std::size_t i = 0; i < picture; ++i) {
            std::uint16_t s;
            std::memcpy(&s, decoded.data() + (static_cast<std::size_t>(k) * picture + i) * 2, 2);
            // Divides a 12-bit value by 16 to bring it to the source's 8-bit scale; 2048 becomes
            // 128.
            dec[i] = s / 16.0;
        }
        // Planes in order: a swap of Cb and Cr would fail this badly.
        EXPECT_GT(psnr(src, dec), 38.0);
    }
}

TEST_F(HostTest, ErrorRepliesCarryExactTexts) {
    worker_session s;
    std::string error;
    ASSERT_TRUE(s.start(channel_for("err"), error)) << error;
    const std::uint32_t handle = create_module(s);
    ASSERT_NE(handle, 0u);

    const std::string garbage = "garbage";
    const std::string no_size = "input:name x|size 100 ";
    vctl::open_params bad;
    bad.width = 0;
    bad.height = 0;
    bad.option_text = "--preset ultrafast";
    const auto bad_size = vctl::build_open_payload(bad);
    bad.width = bad.height = 64;
    bad.option_text = "--preset ultrafast --ctu 8";
    const auto bad_open = vctl::build_open_payload(bad);
    // Ten zero bytes: an open payload too short to hold the head that the open handler reads.
    const unsigned char short_head[10] = {};
    struct row {
        const char* what;
        std::uint32_t type;
        std::int32_t module_type;
        std::uint32_t handle;
        std::uint32_t sub_type;
        const void* payload;
        std::size_t length;
        std::string text;
    };
    const std::vector<row> rows = {
        {"open, unknown handle", mobile::fifo_module_open, kModule, handle + 1000, 2, nullptr, 0,
         "vellcore not find correct module"},
        {"connect, unknown handle", mobile::fifo_module_connect, kModule, handle + 1000, 0, garbage.data(),
         garbage.size(), "vellcore not find correct module"},
        {"start, unknown handle", mobile::fifo_module_start, kModule, handle + 1000, 0, nullptr, 0,
         "vellcore not find correct module"},
        {"start, other module type", mobile::fifo_module_start, 7, handle, 0, nullptr, 0,
         "vellcore not find correct module"},
        {"connect text without sizes", mobile::fifo_module_connect, kModule, handle, 0, garbage.data(),
         garbage.size(), "module_base input fifostream size is zero"},
        {"connect name run into |size", mobile::fifo_module_connect, kModule, handle, 0, no_size.data(),
         no_size.size(), "module_base input fifostream size is zero"},
        {"connect without text", mobile::fifo_module_connect, kModule, handle, 0, nullptr, 0,
         "module_base format string is empty"},
        {"picture size 0x0", mobile::fifo_module_open, kModule, handle, 2, bad_size.data(), bad_size.size(),
         "module_h265_encode picture size out of range"},
        {"encoder refuses the options", mobile::fifo_module_open, kModule, handle, 2, bad_open.data(),
         bad_open.size(),
         "module_h265_encode x265 encoder open failed --preset ultrafast --ctu 8 max cu size must be 16, 32, or 64"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(error_text_of(s, r.type, r.module_type, r.handle, r.sub_type, r.payload, r.length), r.text);
    }
    // Sent on its own because a C array cannot be listed among the rows' payload pointers and
    // lengths as simply; the short head must be refused before any field is read.
    EXPECT_EQ(error_text_of(s, mobile::fifo_module_open, kModule, handle, 2, short_head, sizeof short_head),
              "module_h265_encode open request shorter than its head");
    // A payload length that runs past the block is refused before any handler.
    mobile::fifo_message_header lying{};
    lying.type = mobile::fifo_module_connect;
    lying.reply_tag = 77;
    lying.module_type = kModule;
    lying.module_handle = handle;
    // 1 << 20 claims a payload of 1048576 bytes, though only the bare header is sent. The
    // hand-picked tag 77 is then taken directly, with no send_request.
    lying.payload_len = 1 << 20;
    ASSERT_TRUE(s.client.send_raw(&lying, sizeof lying, kReplyMs, error)) << error;
    vctl::reply_message reply;
    ASSERT_TRUE(s.client.take_reply(77, kReplyMs, reply, error, s.alive())) << error;
    EXPECT_EQ(reply.header.type, mobile::fifo_error);
    // rfind at position 0 tests for a prefix: the reply only has to start with the worker's own
    // "vellcore " text.
    EXPECT_EQ(reply.text().rfind("vellcore ", 0), 0u) << reply.text();
    // The errors on the way changed nothing for the next request.
    const mobile::config_payload config{1, 200, 1000};
    // A plain configuration call still answered after all these refusals shows the loop kept
    // serving in order.
    ASSERT_TRUE(s.client.call(mobile::fifo_config, 0, 0, 0, &config, sizeof config, reply, kReplyMs, error, s.alive()))
        << error;
    EXPECT_EQ(reply.header.type, mobile::fifo_config);
    EXPECT_EQ(s.stop(), 0);
}

TEST_F(HostTest, ErrorTextLargerThanTheReplyStreamIsShortened) {
    worker_session s;
    std::string error;
    ASSERT_TRUE(s.start(channel_for("big"), error)) << error;
    const std::uint32_t handle = create_module(s);
    ASSERT_NE(handle, 0u);
    // The refused open repeats its whole option text in the error.
    vctl::open_params p;
    p.width = p.height = 64;
    // More than 700000 characters of option text. The refusal repeats it whole, so the error
    // cannot fit one block of the reply stream.
    p.option_text = "--preset ultrafast --ctu 8 " + std::string(700000, 'x');
    const auto payload = vctl::build_open_payload(p);
    const std::string text =
        error_text_of(s, mobile::fifo_module_open, kModule, handle, 2, payload.data(), payload.size());
    const std::string full = "module_h265_encode x265 encoder open failed " + p.option_text;
    // Over 1000 characters shows the text was cut rather than dropped. Below the stream size shows
    // it was cut to fit. The compare then checks that what remains is the start of the full text,
    // not some other part of it.
    EXPECT_GT(text.size(), 1000u);
    EXPECT_LT(text.size(), s.stream_size);
    EXPECT_EQ(full.compare(0, text.size(), text), 0) << "not a prefix of the full text";
    EXPECT_EQ(s.stop(), 0);
}

TEST_F(HostTest, HandlesAreCountedAndEmptyModulesHaveNone) {
    worker_session s;
    std::string error;
    ASSERT_TRUE(s.start(channel_for("hdl"), error)) << error;
    const std::uint32_t a = create_module(s);
    const std::uint32_t b = create_module(s);
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);
    vctl::reply_message reply;
    // A create for type 7 is still answered, not refused. The reply echoes the type and carries
    // handle 0, and an open on that handle finds nothing.
    ASSERT_TRUE(s.client.call(mobile::fifo_create_module, 7, 0, 0, nullptr, 0, reply, kReplyMs, error, s.alive()))
        << error;
    EXPECT_EQ(reply.header.module_handle, 0u);
    EXPECT_EQ(reply.header.module_type, 7);
    EXPECT_EQ(error_text_of(s, mobile::fifo_module_open, 7, 0, 2, nullptr, 0), "vellcore not find correct module");
    EXPECT_EQ(s.stop(), 0);
}

TEST_F(HostTest, UnknownTypesGetNoReplyAndTheLoopGoesOn) {
    worker_session s;
    std::string error;
    ASSERT_TRUE(s.start(channel_for("unk"), error)) << error;
    std::vector<std::uint32_t> tags;
    // Types chosen around the known request types, plus 99. Each asks for a reply and gets none;
    // the one config call afterwards proves they were all taken.
    for (std::uint32_t type : {0u, 1u, 2u, 3u, 4u, 6u, 12u, 13u, 14u, 99u}) {
        std::uint32_t tag = 0;
        ASSERT_TRUE(s.client.send_request(type, kModule, 0, 0, true, nullptr, 0, tag, kReplyMs, error)) << error;
        tags.push_back(tag);
    }
    const mobile::config_payload config{1, 200, 1000};
    vctl::reply_message reply;
    ASSERT_TRUE(s.client.call(mobile::fifo_config, 0, 0, 0, &config, sizeof config, reply, kReplyMs, error, s.alive()))
        << error;
    EXPECT_EQ(reply.header.type, mobile::fifo_config);
    EXPECT_EQ(reply.header.payload_len, 0);
    // Requests are handled in order: had any of them a reply, it would be there.
    for (std::uint32_t tag : tags)
        EXPECT_FALSE(s.client.take_reply(tag, 50, reply, error)) << "a reply for tag " << tag;
    EXPECT_EQ(s.stop(), 0);
}

TEST_F(HostTest, RunningModuleRefusesStartOpenAndConnect) {
    worker_session s;
    std::string error;
    ASSERT_TRUE(s.start(channel_for("run"), error)) << error;
    module_session m;
    ASSERT_TRUE(prepare_module(s, m));
    ASSERT_TRUE(start_module(s, m));
    // Once the module runs, a second start, a connect and an open are each refused, each with its
    // own text, and the module keeps running.
    EXPECT_EQ(error_text_of(s, mobile::fifo_module_start, kModule, m.handle, 0, nullptr, 0),
              "vellcore module already started");
    const std::string text = vctl::build_connect_text("a", 65536, "b", 65536);
    EXPECT_EQ(error_text_of(s, mobile::fifo_module_connect, kModule, m.handle, 0, text.data(), text.size()),
              "vellcore module is running");
    vctl::open_params p;
    p.width = p.height = 64;
    p.option_text = "--preset ultrafast";
    const auto payload = vctl::build_open_payload(p);
    EXPECT_EQ(error_text_of(s, mobile::fifo_module_open, kModule, m.handle, 2, payload.data(), payload.size()),
              "vellcore module is running");
    // Ending the input ends the module; the wait is answered, and a second
    // wait at once.
    m.input->SetStatus(1);
    vctl::reply_message reply;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(s.client.call(mobile::fifo_module_wait, kModule, m.handle, 0, nullptr, 0, reply, kReplyMs, error,
                                  s.alive()))
            << error;
        EXPECT_EQ(reply.header.type, mobile::fifo_module_wait);
    }
    EXPECT_EQ(m.output->Status(), 1);
    EXPECT_EQ(s.stop(), 0);
}

// Parameterised on the control message type, stop or abort, as instantiated below.
class ControlTest : public HostTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(ControlTest, StopOrAbortDuringAWaitEndsTheWorkerWithoutReply) {
    worker_session s;
    std::string error;
    ASSERT_TRUE(s.start(channel_for("ctl"), error)) << error;
    module_session m;
    ASSERT_TRUE(prepare_module(s, m));
    ASSERT_TRUE(start_module(s, m));
    std::uint32_t tag = 0;
    // want_reply is false for this wait, but the tag is still kept so the test can show afterwards
    // that no reply arrived.
    ASSERT_TRUE(s.client.send_request(mobile::fifo_module_wait, kModule, m.handle, 0, false, nullptr, 0, tag, kReplyMs,
                                      error));
    // Waits until the worker's loop holds the wait request, so the control message arrives while
    // the wait is in progress and not before it.
    ASSERT_TRUE(wait_until(kReplyMs, [&] { return reader_holds_a_message(s.client.requests()); }))
        << "the wait request was never taken";
    // The wait never ends by itself (the input stays open): only the
    // control message can end the worker.
    ASSERT_TRUE(s.client.send_control(GetParam(), 2000, error)) << error;
    ASSERT_TRUE(s.process.wait_exit(kExitMs)) << "the worker did not end";
    EXPECT_EQ(s.process.exit_code(), 0);
    vctl::reply_message reply;
    // 100 ms is ample: the worker has already exited, so no reply can still be on its way.
    EXPECT_FALSE(s.client.take_reply(tag, 100, reply, error));
    // The cancelled module ended its output.
    EXPECT_EQ(m.output->Status(), 1);
}

INSTANTIATE_TEST_SUITE_P(StopAndAbort, ControlTest, ::testing::Values(mobile::fifo_stop, mobile::fifo_abort));

// A worker stopped from a terminal or a service manager ends as a stop
// message would: its module's output is ended and the process exits 0.
class SignalTest : public HostTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalTest, TerminationSignalStopsTheWorkerCleanly) {
    worker_session s;
    std::string error;
    ASSERT_TRUE(s.start(channel_for("sig"), error)) << error;
    module_session m;
    ASSERT_TRUE(prepare_module(s, m));
    ASSERT_TRUE(start_module(s, m));
    // The pause is sent first so that the signal usually arrives while the loop is parked, the
    // case where ending is hardest.
    ASSERT_TRUE(s.client.send_control(mobile::fifo_pause, 2000, error)) << error;
    // Most often the signal finds the worker paused; either way it must end.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The parameter is SIGTERM or SIGINT. Either must end the worker with exit code 0 and with its
    // module's output ended.
    s.process.kill_now(GetParam());
    ASSERT_TRUE(s.process.wait_exit(kExitMs)) << "the worker did not end";
    EXPECT_EQ(s.process.exit_code(), 0) << s.process.describe_end();
    EXPECT_EQ(m.output->Status(), 1);
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, SignalTest, ::testing::Values(SIGTERM, SIGINT));

// Sends a pause, then requests until one is held: the loop sees the pause at
// the top of its next turn, and on a loaded machine the control thread may
// see it late, so requests may still be served before the loop parks. A
// request unanswered for a second and a half is taken as held; only a pause
// that never holds one fails. The tag of the held request, or 0.
std::uint32_t pause_until_a_request_is_held(worker_session& s) {
    constexpr std::uint32_t kHeldMs = 1500;
    std::string error;
    EXPECT_TRUE(s.client.send_control(mobile::fifo_pause, 2000, error)) << error;
    const mobile::config_payload config{1, 200, 1000};
    // Each turn sends a config request and gives it kHeldMs to be answered. An answer means the
    // pause has not taken hold yet, and the loop tries again. If, say, two requests are still
    // served, the third is the one held and its tag is returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyMs);
    while (std::chrono::steady_clock::now() < deadline) {
        std::uint32_t tag = 0;
        vctl::reply_message reply;
        if (!s.client.send_request(mobile::fifo_config, 0, 0, 0, true, &config, sizeof config, tag, kReplyMs, error)) {
            ADD_FAILURE() << error;
            return 0;
        }
        // The held request stays queued in the worker. Its tag lets the caller take the reply once
        // the worker resumes; 0 is the failure value the callers assert against.
        if (!s.client.take_reply(tag, kHeldMs, reply, error, s.alive()))
            return tag;
    }
    ADD_FAILURE() << "every request was answered while paused";
    return 0;
}

TEST_F(HostTest, PauseHoldsRequestsUntilResume) {
    worker_session s;
    std::string error;
    ASSERT_TRUE(s.start(channel_for("pau"), error)) << error;
    const std::uint32_t tag = pause_until_a_request_is_held(s);
    ASSERT_NE(tag, 0u);
    // Resuming releases the held request, whose config reply must then arrive under its tag.
    ASSERT_TRUE(s.client.send_control(mobile::fifo_resume, 2000, error)) << error;
    vctl::reply_message reply;
    ASSERT_TRUE(s.client.take_reply(tag, kReplyMs, reply, error, s.alive())) << error;
    EXPECT_EQ(reply.header.type, mobile::fifo_config);
    EXPECT_EQ(s.stop(), 0);
}

TEST_F(HostTest, StopWhilePausedEndsTheWorker) {
    worker_session s;
    std::string error;
    ASSERT_TRUE(s.start(channel_for("psp"), error)) << error;
    ASSERT_NE(pause_until_a_request_is_held(s), 0u);
    // A stop sent while the loop is parked must still end the worker, with exit code 0.
    ASSERT_TRUE(s.client.send_control(mobile::fifo_stop, 2000, error)) << error;
    ASSERT_TRUE(s.process.wait_exit(kExitMs));
    EXPECT_EQ(s.process.exit_code(), 0);
}

TEST_F(HostTest, KilledWorkerLeavesNothingThatBreaksTheNextRun) {
    const std::string c = channel_for("kil");
    {
        worker_session s;
        std::string error;
        ASSERT_TRUE(s.start(c, error)) << error;
        module_session m;
        ASSERT_TRUE(prepare_module(s, m));
        ASSERT_TRUE(start_module(s, m));
        std::uint32_t tag = 0;
        // A wait is pending when SIGKILL lands, so the worker dies holding its channel and module
        // streams, with no chance to clean up.
        ASSERT_TRUE(s.client.send_request(mobile::fifo_module_wait, kModule, m.handle, 0, false, nullptr, 0, tag,
                                          kReplyMs, error));
        s.process.kill_now(SIGKILL);
        ASSERT_TRUE(s.process.wait_exit(kExitMs));
    }
    // The killed worker's holds may outlast its reaping for a moment, so our
    // close of its module streams need not have been the last: ours to clear.
    platform::remove_shared_objects(c + "-in");
    platform::remove_shared_objects(c + "-out");
    const std::string clip = dir_.file("clip.y4m"), hevc = dir_.file("out.hevc");
    write_y4m(clip, 64, 64, 5);
    std::string error;
    auto source = vctl::open_picture_source(clip, 0, 0, 0, 0, error);
    ASSERT_TRUE(source) << error;
    vctl::job_options options;
    options.worker_path = VELLCORE_PATH;
    options.channel = c;
    options.option_text = "--preset ultrafast";
    options.progress = false;
    vctl::job_result result;
    // The whole job runs on the reused channel name. All 5 pictures coming back shows that nothing
    // left by the killed worker got in the way.
    ASSERT_TRUE(vctl::run_encode_job(*source, hevc, options, result)) << result.error;
    EXPECT_EQ(result.units_out, 5u);
}

TEST_F(HostTest, RawInputOfGivenSizeAndATruncatedOne) {
    const std::int32_t w = 64, h = 48;
    std::vector<unsigned char> pic, all;
    // Four 64 x 48 pictures of 4608 bytes each, so 18432 bytes in all. Cutting 100 bytes leaves 3
    // whole pictures; a file of 4508 bytes holds none.
    for (int k = 0; k < 4; ++k) {
        make_picture(w, h, k, pic);
        all.insert(all.end(), pic.begin(), pic.end());
    }
    const std::string raw = dir_.file("clip.yuv"), hevc = dir_.file("out.hevc");
    const std::string earlier = "bytes from before the job";
    struct row {
        const char* what;
        std::size_t bytes;
        bool output_existed;
        std::uint64_t whole; // pictures encoded and written
        std::string says;    // in the error; empty: the job succeeds
    };
    const std::vector<row> rows = {
        {"four whole pictures", all.size(), false, 4, ""},
        {"the last one cut short", all.size() - 100, false, 3, hevc + " holds all 3 pictures fed"},
        {"shorter than one picture", pic.size() - 100, false, 0, "nothing was written and " + hevc + " was removed"},
        {"shorter than one picture, into a file that was there", pic.size() - 100, true, 0,
         "nothing was written to " + hevc},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::filesystem::remove(hevc);
        if (r.output_existed)
            std::ofstream(hevc, std::ios::binary) << earlier;
        std::FILE* f = std::fopen(raw.c_str(), "wb");
        std::fwrite(all.data(), 1, r.bytes, f);
        std::fclose(f);
        std::string error;
        // Raw input carries no header, so the size and the 30000/1001 rate are passed in.
        auto source = vctl::open_picture_source(raw, w, h, 30000, 1001, error);
        ASSERT_TRUE(source) << error;
        vctl::job_options options;
        options.worker_path = VELLCORE_PATH;
        options.channel = channel_for("raw");
        options.option_text = "--preset ultrafast";
        options.progress = false;
        vctl::job_result result;
        // The job succeeds only on the row with no expected error text. The rows that cut a
        // picture short must fail.
        EXPECT_EQ(vctl::run_encode_job(*source, hevc, options, result), r.says.empty()) << result.error;
        // The whole pictures before a cut are encoded and written all the same.
        EXPECT_EQ(result.pictures_in, r.whole);
        EXPECT_EQ(result.units_out, r.whole);
        if (!r.says.empty()) {
            EXPECT_NE(result.error.find("input ends inside a picture"), std::string::npos) << result.error;
            EXPECT_NE(result.error.find(r.says), std::string::npos) << result.error;
        }
        // A job that wrote nothing leaves a file that was there as it was,
        // and none of its own.
        if (r.whole == 0) {
            // With nothing written, the output exists afterwards only if it existed before, and
            // then with its earlier bytes untouched.
            EXPECT_EQ(std::filesystem::exists(hevc), r.output_existed);
            if (r.output_existed) {
                EXPECT_EQ(read_file(hevc), earlier);
            }
        }
    }
}

TEST_F(HostTest, MissingWorkerIsAClearFailure) {
    const std::string clip = dir_.file("clip.y4m");
    write_y4m(clip, 64, 64, 1);
    std::string error;
    auto source = vctl::open_picture_source(clip, 0, 0, 0, 0, error);
    ASSERT_TRUE(source) << error;
    vctl::job_options options;
    // A path inside the fresh temporary directory, which nothing has created.
    options.worker_path = dir_.file("no-such-worker");
    options.channel = channel_for("mis");
    options.progress = false;
    vctl::job_result result;
    EXPECT_FALSE(vctl::run_encode_job(*source, dir_.file("out.hevc"), options, result));
    EXPECT_NE(result.error.find("cannot start"), std::string::npos) << result.error;
}

// Waiting for a child: the wait ends once the child has ended, with its
// end as it was, and not before, whatever time it was given.
TEST(WorkerProcessWait, EndsWithTheChildOrAtItsTimeOut) {
    constexpr std::uint32_t kLongMs = 60000;
    constexpr std::uint32_t kShortMs = 100;
    struct wait_case {
        const char* name;
        const char* script;
        bool kill_after_short_wait;
        std::string end;
    };
    // Each case gives the exact text describe_end must produce: an exit code, or the signal that
    // ended the child.
    const wait_case cases[] = {
        {"exits at once", "exit 3", false, "exit code 3"},
        {"exits a little later", "sleep 0.2; exit 0", false, "exit code 0"},
        {"outlives a short wait", "exec sleep 60", true, "killed by signal 9"},
    };
    for (const wait_case& c : cases) {
        SCOPED_TRACE(c.name);
        vctl::worker_process child;
        std::string error;
        ASSERT_TRUE(child.start("/bin/sh", {"/bin/sh", "-c", c.script}, error)) << error;
        if (c.kill_after_short_wait) {
            // A 100 ms wait returns false while the child sleeps. The child is still running
            // afterwards and is only then killed.
            EXPECT_FALSE(child.wait_exit(kShortMs));
            EXPECT_TRUE(child.running());
            child.kill_now(SIGKILL);
        }
        ASSERT_TRUE(child.wait_exit(kLongMs));
        EXPECT_FALSE(child.running());
        EXPECT_EQ(child.describe_end(), c.end);
    }
}

TEST_F(HostTest, ToolEncodesFromStandardInput) {
    const std::string clip = dir_.file("clip.y4m"), hevc = dir_.file("out.hevc"), err = dir_.file("err");
    write_y4m(clip, 64, 64, 6);
    const std::string c = channel_for("cli");
    // "-" as the input makes the tool read the clip from standard input, which the shell
    // redirection supplies.
    const std::string cmd = std::string("'") + VELLCORE_CTL_PATH + "' --worker '" + VELLCORE_PATH + "' --channel " +
                            c + " --opts '--preset ultrafast' - '" + hevc + "' < '" + clip + "' 2> '" + err + "'";
    EXPECT_EQ(run_program({"/bin/sh", "-c", cmd}, 60000), 0) << read_file(err);
    EXPECT_NE(read_file(err).find("6 pictures done"), std::string::npos) << read_file(err);
    EXPECT_GT(read_file(hevc).size(), 100u);
}

// Failures on the controller's side end the input and drain: the tool
// reports them and exits with 1 only after the worker gave everything back.
TEST_F(HostTest, ToolDrainsBeforeItReportsItsOwnFailures) {
    const std::int32_t w = 160, h = 96;
    const int n = 13;
    // Bytes in one 8-bit 160 x 96 picture: 23040. Cutting half of that off the end leaves 12 whole
    // pictures of the 13.
    const std::uintmax_t picture = static_cast<std::uintmax_t>(w) * h * 3 / 2;
    struct row {
        const char* what;
        std::uintmax_t cut;  // bytes cut off the clip's end
        bool to_full_device; // the output cannot be written
        std::string says;
        // /dev/full accepts no write, so its decoded frames are not counted.
        int frames; // decoded from the output; -1: not looked at
    };
    const std::vector<row> rows = {
        {"the last picture cut in half", picture / 2, false,
         "reading the input: input ends inside a picture; " + dir_.file("out.hevc") + " holds all 12 pictures fed",
         n - 1},
        {"the output device full", 0, true, "cannot write /dev/full: No space left on device", -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string clip = dir_.file("clip.y4m"), err = dir_.file("err");
        const std::string hevc = r.to_full_device ? "/dev/full" : dir_.file("out.hevc");
        write_y4m(clip, w, h, n);
        std::filesystem::resize_file(clip, std::filesystem::file_size(clip) - r.cut);
        const std::string c = channel_for("own");
        const int code = run_program(
            {VELLCORE_CTL_PATH, "--worker", VELLCORE_PATH, "--channel", c, "--opts", "--preset ultrafast", clip, hevc},
            60000, "", err);
        const std::string text = read_file(err);
        EXPECT_EQ(code, 1) << text;
        EXPECT_NE(text.find(r.says), std::string::npos) << text;
        if (r.frames >= 0) {
            EXPECT_EQ(count_decoded_frames(hevc, dir_.path()), r.frames);
        }
        // The worker was stopped, not left behind.
        EXPECT_TRUE(wait_until_no_objects(c, kExitMs));
    }
}

// A Ctrl-C at the terminal reaches the tool's whole process group. The first
// ends the input and drains, the second abandons; the worker, in a group of
// its own, is stopped by the tool either way.
class InterruptTest : public HostTest, public ::testing::WithParamInterface<int> {};

TEST_P(InterruptTest, ToolInterruptedMidJob) {
    const int interrupts = GetParam();
    const int n = 300;
    const std::string clip = dir_.file("clip.y4m"), hevc = dir_.file("out.hevc"), err = dir_.file("err");
    write_y4m(clip, 320, 240, n);
    const std::string c = channel_for("int");
    vctl::worker_process tool;
    std::string error;
    // Slow enough to encode that the first interrupt comes before the end,
    // and to drain that the second comes during the drain (each is sent as
    // soon as the tool shows it is ready for it); a short look-ahead keeps
    // the drain short on a loaded machine.
    ASSERT_TRUE(tool.start(VELLCORE_CTL_PATH,
                           {VELLCORE_CTL_PATH, "--worker", VELLCORE_PATH, "--channel", c, "--opts",
                            "--preset slow --rc-lookahead 10", clip, hevc},
                           error, "", err, true))
        << error;
    // The first interrupt waits for the progress text, so it lands while the encode is running.
    ASSERT_TRUE(wait_for_text(err, "pictures done", kJobMs)) << read_file(err);
    tool.signal_group(SIGINT);
    if (interrupts == 2) {
        // The second interrupt is sent only once the tool says it is ready to abandon, that is,
        // while it drains.
        ASSERT_TRUE(wait_for_text(err, "interrupt again to abandon", kJobMs)) << read_file(err);
        tool.signal_group(SIGINT);
    }
    // The drain of the look-ahead, however long it takes.
    ASSERT_TRUE(tool.wait_exit(kJobMs)) << read_file(err);
    const std::string text = read_file(err);
    EXPECT_EQ(tool.exit_code(), 1) << tool.describe_end() << text;
    if (interrupts == 1) {
        const std::string ended = "interrupted: the input was ended after ";
        const std::size_t at = text.find(ended);
        ASSERT_NE(at, std::string::npos) << text;
        // The number printed right after the phrase is the count of pictures fed before the input
        // was ended. It must fall between 0 and 300, both excluded, and match the decoded count.
        const int fed = std::atoi(text.c_str() + at + ended.size());
        EXPECT_GT(fed, 0);
        EXPECT_LT(fed, n);
        EXPECT_NE(text.find("holds all " + std::to_string(fed) + " pictures fed"), std::string::npos) << text;
        EXPECT_EQ(count_decoded_frames(hevc, dir_.path()), fed);
    } else {
        EXPECT_NE(text.find("interrupted again: the job was abandoned"), std::string::npos) << text;
    }
    // The worker holds the channel's objects while it runs.
    EXPECT_TRUE(wait_until_no_objects(c, kExitMs)) << "the worker outlived the tool";
}

INSTANTIATE_TEST_SUITE_P(OnceAndTwice, InterruptTest, ::testing::Values(1, 2));

TEST_F(HostTest, AttachedWorkerServesJobAfterJob) {
    worker_session s;
    std::string error;
    ASSERT_TRUE(s.start(channel_for("att"), error)) << error;
    const int n = 6;
    const std::string clip = dir_.file("clip.y4m"), hevc = dir_.file("out.hevc"), err = dir_.file("err");
    write_y4m(clip, 96, 64, n);
    // Two jobs of one process: their module streams must not meet on the
    // channel, nor their reply tags.
    std::vector<std::uint32_t> handles;
    for (int job = 0; job < 2; ++job) {
        SCOPED_TRACE("job " + std::to_string(job));
        auto source = vctl::open_picture_source(clip, 0, 0, 0, 0, error);
        ASSERT_TRUE(source) << error;
        vctl::job_options options;
        // No worker path is set, so the job attaches to the session's worker. The stream size must
        // match the one the session created the channel with.
        options.channel = s.channel;
        options.channel_size = s.stream_size;
        options.option_text = "--preset ultrafast";
        options.progress = false;
        vctl::job_result result;
        ASSERT_TRUE(vctl::run_encode_job(*source, hevc, options, result)) << result.error;
        EXPECT_EQ(result.units_out, static_cast<std::uint64_t>(n));
        // The encode ends with its last unit, inside the whole job.
        EXPECT_GT(result.encode_seconds, 0.0);
        // The encode time is counted from the job's start to its last unit, so it must be positive
        // and shorter than the whole job.
        EXPECT_LT(result.encode_seconds, result.seconds);
        EXPECT_TRUE(s.process.running()) << "an attached worker is left serving";
        handles.push_back(result.module_handle);
    }
    EXPECT_NE(handles[0], handles[1]);
    // The third through the tool, told to stop the worker at the end.
    EXPECT_EQ(run_program({VELLCORE_CTL_PATH, "--attach", s.channel, "--stop-worker", "--opts", "--preset ultrafast",
                           clip, hevc},
                          60000, "", err),
              0)
        << read_file(err);
    EXPECT_EQ(count_decoded_frames(hevc, dir_.path()), n);
    ASSERT_TRUE(s.process.wait_exit(kExitMs)) << "--stop-worker did not stop it";
    // Built with the sanitizers, this exit code also carries the leak check
    // of the worker's whole life: three jobs, nothing of ours kept.
    EXPECT_EQ(s.process.exit_code(), 0);
}

// The worker's side of a channel, played in this process by a module that
// loses pictures: every picture but the first comes back as one access unit.
class lossy_worker {
public:
    lossy_worker(const std::string& channel, std::uint32_t size) {
        // The three channel streams are created under the worker's own suffixes. ok_ is chained
        // with &&, so after one failed open the later opens, the event and the server thread are
        // skipped.
        for (auto [stream, suffix] : {std::pair{&replies_, "-re"}, {&requests_, "-se"}, {&controls_, "-ctl"}}) {
            *stream = std::make_shared<vazodirud::FifoStream>(channel + suffix, true);
            ok_ = ok_ && (*stream)->OpenShared(size, vazodirud::kFifoInitialSlots);
        }
        ready_ = std::make_unique<vazodirud::SysEvent>((channel + "_vellcore_ok").c_str());
        // The ready event is set only after all three streams exist, which is the order a
        // controller waits for.
        ok_ = ok_ && ready_->Set() != 0;
        if (ok_)
            server_ = std::thread([this] { serve(); });
    }
    ~lossy_worker() {
        // The server and module loops each wake every 100 ms to check stopping_, so both joins end
        // within about that time.
        stopping_.store(true);
        if (server_.joinable())
            server_.join();
        if (module_.joinable())
            module_.join();
    }
    bool ok() const { return ok_; }

private:
    void serve() {
        while (!stopping_.load()) {
            std::uint32_t index = 0;
            unsigned char* block = requests_->Take(100, index, mobile::request_tag);
            if (block == nullptr)
                continue;
            mobile::fifo_message_header request;
            std::memcpy(&request, block, sizeof request);
            // A negative payload length is read as empty. The payload is copied out before Release
            // gives the block back to the stream.
            const std::string payload(reinterpret_cast<const char*>(block) + sizeof request,
                                      static_cast<std::size_t>(std::max(request.payload_len, 0)));
            requests_->Release(index);
            answer(request, payload);
        }
    }

    void answer(mobile::fifo_message_header request, const std::string& payload) {
        const vellcore::encode_headers_reply no_headers{};
        switch (request.type) {
        case mobile::fifo_create_module:
            // Every create is answered with handle 1. Only one module is ever served.
            request.module_handle = 1;
            return reply(request, nullptr, 0);
        case mobile::fifo_module_connect: {
            const vellcore::connect_request c = vellcore::parse_connect_text(payload);
            input_ = std::make_shared<vazodirud::FifoStream>(c.input_name, true);
            output_ = std::make_shared<vazodirud::FifoStream>(c.output_name, true);
            input_->OpenShared(static_cast<std::uint32_t>(c.input_size), vazodirud::kFifoInitialSlots);
            output_->OpenShared(static_cast<std::uint32_t>(c.output_size), vazodirud::kFifoInitialSlots);
            // The one-byte payload "" is just the terminating null: an empty text reply.
            return reply(request, "", 1);
        }
        case mobile::fifo_module_open:
            // A zero-filled headers reply: the open reports no stream headers.
            return reply(request, &no_headers, sizeof no_headers);
        case mobile::fifo_module_start:
            // Start launches the module thread. The wait below joins it, so the wait reply comes
            // only after the output has ended.
            module_ = std::thread([this] { run_module(); });
            return reply(request, "", 1);
        case mobile::fifo_module_wait:
            if (module_.joinable())
                module_.join();
            return reply(request, nullptr, 0);
        default: // configuration
            return reply(request, nullptr, 0);
        }
    }

    void reply(mobile::fifo_message_header header, const void* payload, std::size_t length) {
        header.payload_len = static_cast<std::int32_t>(length);
        // A reply always takes at least one payload byte, and the block is zeroed, so a bare
        // reply's padding is defined. The commit carries the reply tag for the client to match.
        const std::size_t size = sizeof header + std::max<std::size_t>(length, 1);
        unsigned char* block = nullptr;
        while (block == nullptr && !stopping_.load())
            block = replies_->Reserve(100, static_cast<std::int32_t>(size));
        if (block == nullptr)
            return;
        std::memset(block, 0, size);
        std::memcpy(block, &header, sizeof header);
        if (payload != nullptr && length != 0)
            std::memcpy(block + sizeof header, payload, length);
        replies_->Commit(static_cast<std::int32_t>(header.reply_tag));
    }

    void run_module() {
        // Each access unit is just the four-byte start code, inside a picture block header.
        const unsigned char unit[4] = {0, 0, 0, 1};
        for (int taken = 0; !stopping_.load();) {
            std::uint32_t index = 0;
            bool ended = false;
            // Null means either a timeout or the end of the input, and ended tells which. Only the
            // end leaves the loop.
            if (input_->TakeOrEnd(100, index, 0, ended) == nullptr) {
                if (ended)
                    break;
                continue;
            }
            input_->Release(index);
            // The first picture taken is dropped. Of 6 pictures fed, 5 come back as units, which
            // is exactly the mismatch the tool must report.
            if (++taken == 1)
                continue; // lost
            unsigned char* out = nullptr;
            while (out == nullptr && !stopping_.load())
                out = output_->Reserve(100, vellcore::picture_header_size + sizeof unit);
            if (out == nullptr)
                break;
            vellcore::picture_block_header header{};
            header.block_type = vellcore::block_picture;
            header.payload_size = sizeof unit;
            std::memcpy(out, &header, sizeof header);
            std::memcpy(out + sizeof header, unit, sizeof unit);
            output_->Commit(0);
        }
        // The output is ended however the loop stopped, so the controller's reader always sees the
        // end.
        output_->SetStatus(1);
    }

    bool ok_ = true;
    std::shared_ptr<vazodirud::FifoStream> replies_, requests_, controls_, input_, output_;
    std::unique_ptr<vazodirud::SysEvent> ready_;
    std::atomic<bool> stopping_{false};
    std::thread server_;
    std::thread module_;
};

TEST_F(HostTest, ToolReportsPicturesThatNeverCameBack) {
    const std::string c = channel_for("lost");
    const std::string clip = dir_.file("clip.y4m"), hevc = dir_.file("out.hevc"), err = dir_.file("err");
    write_y4m(clip, 64, 64, 6);
    // The fake worker owns the channel here, with 1 MiB streams. The tool attaches to it rather
    // than starting a worker.
    lossy_worker worker(c, 1u << 20);
    ASSERT_TRUE(worker.ok());
    const int code = run_program({VELLCORE_CTL_PATH, "--attach", c, "--opts", "--preset ultrafast", clip, hevc},
                                 60000, "", err);
    EXPECT_EQ(code, 1) << read_file(err);
    EXPECT_NE(read_file(err).find("5 access units came back for 6 pictures fed"), std::string::npos)
        << read_file(err);
}

TEST_F(HostTest, SlowWatchedProcessGoneEndsTheWorker) {
    vctl::worker_process watched;
    std::string error;
    ASSERT_TRUE(watched.start("sleep", {"sleep", "600"}, error)) << error;
    worker_session s;
    // The worker is told to watch the sleep process's pid, under the word "sleep". The watched
    // process is then killed.
    ASSERT_TRUE(s.start(channel_for("wat"), error, {"sleep", std::to_string(watched.pid())}, dir_.file("err")))
        << error;
    watched.kill_now(SIGKILL);
    ASSERT_TRUE(watched.wait_exit(5000));
    // Nothing is tested during the first 60 s of idle control stream.
    EXPECT_FALSE(s.process.wait_exit(50000)) << s.process.describe_end() << read_file(s.stderr_path);
    ASSERT_TRUE(s.process.wait_exit(30000)) << "the worker did not notice";
    EXPECT_EQ(s.process.exit_code(), 0);
}

} // namespace
