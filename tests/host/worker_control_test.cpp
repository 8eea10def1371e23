// The worker's control and request rules seen from outside: stops that no
// pause can undo, configuration time-outs that cannot make a module spin,
// extra command-line arguments, and requests that must get no reply. Every
// test starts the real vellcore binary on a channel of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "channel_client.h"
#include "fifo_message.h"
#include "fifo_stream.h"
#include "host_test_support.h"
#include "job_protocol.h"
#include "worker_process.h"

namespace {

constexpr std::uint32_t kChannelSize = 1u << 20;
constexpr std::uint32_t kReplyMs = 20000;
// Longest wait for a worker told to end to be gone: far above its time on
// any machine, so only a worker that does not end fails it.
constexpr std::uint32_t kExitMs = 30000;
constexpr std::int32_t kModule = vctl::x265_module_type;

// A worker on its own channel, with the controller's side opened.
using worker = host_test::worker_session;

class WorkerControlTest : public host_test::channel_test {};

mobile::fifo_message_header request_header(std::uint32_t type, std::uint32_t tag, bool want_reply,
                                           std::int32_t payload_len) {
    mobile::fifo_message_header h{};
    h.type = type;
    h.reply_tag = tag;
    h.want_reply = want_reply ? 1 : 0;
    h.module_type = kModule;
    h.payload_len = payload_len;
    return h;
}

// Sends a header and the given payload bytes as they are, whatever the
// header's payload_len says; returns the reply tag.
std::uint32_t send_lying(worker& w, std::uint32_t type, bool want_reply, std::int32_t payload_len,
                         const std::vector<unsigned char>& payload = {}, std::uint32_t handle = 0) {
    const std::uint32_t tag = w.client.next_tag();
    mobile::fifo_message_header h = request_header(type, tag, want_reply, payload_len);
    h.module_handle = handle;
    std::vector<unsigned char> bytes(sizeof h);
    std::memcpy(bytes.data(), &h, sizeof h);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    std::string error;
    EXPECT_TRUE(w.client.send_raw(bytes.data(), bytes.size(), kReplyMs, error)) << error;
    return tag;
}

bool call_config(worker& w, const mobile::config_payload& config, vctl::reply_message& reply, std::string& error) {
    return w.client.call(mobile::fifo_config, 0, 0, 0, &config, sizeof config, reply, kReplyMs, error, w.alive());
}

// ---- stops that no pause undoes -------------------------------------------------

// Writes fifo_pause on "-ctl" from a few threads, each with a stream object
// of its own, so the control thread always has one more pause to take; once
// asked, one final message goes in between.
class pause_storm {
public:
    explicit pause_storm(const std::string& channel) {
        for (std::size_t i = 0; i < kWriters; ++i) {
            auto stream = std::make_shared<vazodirud::FifoStream>(vctl::channel_object_name(channel, "-ctl"), true);
            if (!stream->OpenShared(kChannelSize, vazodirud::kFifoInitialSlots))
                return;
            streams_.push_back(stream);
        }
        for (const auto& stream : streams_)
            threads_.emplace_back([this, stream] { run(*stream); });
    }
    ~pause_storm() {
        ending_.store(true);
        for (std::thread& t : threads_)
            t.join();
    }
    bool opened() const { return streams_.size() == kWriters; }
    std::uint32_t pauses_sent() const { return pauses_.load(); }
    void send_between(std::uint32_t type) { final_type_.store(type); }

private:
    static constexpr std::size_t kWriters = 3;

    void run(vazodirud::FifoStream& stream) {
        while (!ending_.load()) {
            const std::uint32_t final_type = final_type_.exchange(0);
            const std::uint32_t type = final_type != 0 ? final_type : mobile::fifo_pause;
            // The control thread takes nothing once it has ended: the stream
            // may fill, and a short wait keeps the storm responsive.
            unsigned char* block = stream.Reserve(5, mobile::plain_reply_size);
            if (block == nullptr) {
                if (final_type != 0)
                    final_type_.store(final_type);
                continue;
            }
            mobile::fifo_message_header h{};
            h.type = type;
            std::memset(block, 0, mobile::plain_reply_size);
            std::memcpy(block, &h, sizeof h);
            stream.Commit(mobile::control_tag);
            if (type == mobile::fifo_pause)
                pauses_.fetch_add(1);
        }
    }

    std::vector<std::shared_ptr<vazodirud::FifoStream>> streams_;
    std::vector<std::thread> threads_;
    std::atomic<bool> ending_{false};
    std::atomic<std::uint32_t> final_type_{0};
    std::atomic<std::uint32_t> pauses_{0};
};

struct stop_case {
    const char* name;
    int signal_number;    // sent to the process when not 0
    std::uint32_t message; // sent on "-ctl" when not 0
};

class StopDuringPauseStorm : public WorkerControlTest, public ::testing::WithParamInterface<stop_case> {};

// A pause that lands between the stop and the request loop's wake-up is a
// race: several workers at once make the test catch it.
TEST_P(StopDuringPauseStorm, EndsTheWorker) {
    constexpr int kWorkers = 3;
    const stop_case& c = GetParam();
    std::vector<std::unique_ptr<worker>> workers;
    std::vector<std::unique_ptr<pause_storm>> storms;
    for (int i = 0; i < kWorkers; ++i) {
        workers.push_back(std::make_unique<worker>());
        std::string error;
        ASSERT_TRUE(workers.back()->start(channel_for("storm"), error)) << error;
        storms.push_back(std::make_unique<pause_storm>(workers.back()->channel));
        ASSERT_TRUE(storms.back()->opened());
    }
    // The request loop parks at the top of its next turn, within one take of
    // 1000 ms: most often the stop finds it parked, and the worker must end
    // whenever it comes.
    for (const auto& storm : storms)
        host_test::wait_until(kReplyMs, [&] { return storm->pauses_sent() >= 200; });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (int i = 0; i < kWorkers; ++i) {
        ASSERT_TRUE(workers[i]->process.running());
        if (c.signal_number != 0)
            workers[i]->process.kill_now(c.signal_number);
        else
            storms[i]->send_between(c.message);
    }
    // The pauses go on after the stop.
    for (int i = 0; i < kWorkers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(workers[i]->process.wait_exit(kExitMs)) << "a pause parked the stopping worker again";
    }
    storms.clear();
    for (const auto& w : workers)
        EXPECT_EQ(w->wait_end(), 0) << w->process.describe_end();
}

INSTANTIATE_TEST_SUITE_P(Stops, StopDuringPauseStorm,
                         ::testing::Values(stop_case{"sigterm", SIGTERM, 0}, stop_case{"sigint", SIGINT, 0},
                                           stop_case{"stop_message", 0, mobile::fifo_stop},
                                           stop_case{"abort_message", 0, mobile::fifo_abort}),
                         [](const auto& info) { return std::string(info.param.name); });

// Threads of a running process, 0 when it cannot be read.
std::size_t thread_count(int pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// A signal during the start-up pause: the worker still comes up, ends as
// after a stop and leaves nothing behind.
TEST_F(WorkerControlTest, SignalDuringStartupEndsTheWorkerCleanly) {
    const std::string c = channel_for("early");
    vctl::worker_process p;
    std::string error;
    ASSERT_TRUE(p.start(VELLCORE_PATH, {VELLCORE_PATH, "x", c, std::to_string(kChannelSize)}, error)) << error;
    // A signal before the worker has turned them into a call would kill it:
    // wait for its first thread besides the main one, the signal watch.
    ASSERT_TRUE(host_test::wait_until(kReplyMs, [&] { return thread_count(p.pid()) >= 2; }))
        << "no signal watch started";
    p.kill_now(SIGTERM);
    ASSERT_TRUE(p.wait_exit(kExitMs)) << "the worker did not end";
    EXPECT_EQ(p.exit_code(), 0) << p.describe_end();
}

// ---- configuration time-outs -----------------------------------------------------

// Whatever the payload says, a set-configuration is answered with its own
// reply: type 5, no payload.
TEST_F(WorkerControlTest, ConfigurationIsAlwaysAnsweredAsSuch) {
    worker w;
    std::string error;
    ASSERT_TRUE(w.start(channel_for("cfg"), error)) << error;
    struct row {
        const char* what;
        std::int32_t payload_len;
        std::vector<unsigned char> payload;
    };
    const auto words = [](std::uint32_t mode, std::uint32_t fast, std::uint32_t slow) {
        const mobile::config_payload p{mode, fast, slow};
        std::vector<unsigned char> b(sizeof p);
        std::memcpy(b.data(), &p, sizeof p);
        return b;
    };
    const std::vector<row> rows = {
        {"time-outs above the top", 12, words(1, 60001, 3600000)},
        {"time-outs of 0", 12, words(2, 0, 0)},
        {"no payload", 0, {}},
        {"one byte", 1, {7}},
        {"eleven bytes", 11, std::vector<unsigned char>(11, 9)},
        {"negative length", -1, words(1, 5, 5)},
        {"most negative length", INT_MIN, {}},
        // Only the 12 bytes read count: a length past the block is no error.
        {"length past the block that holds the 12 bytes", 1 << 20, words(1, 200, 1000)},
        {"length past the block, 4 bytes there", 1 << 20, std::vector<unsigned char>(4, 0)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::uint32_t tag = send_lying(w, mobile::fifo_config, false, r.payload_len, r.payload);
        vctl::reply_message reply;
        ASSERT_TRUE(w.client.take_reply(tag, kReplyMs, reply, error, w.alive())) << error;
        EXPECT_EQ(reply.header.type, mobile::fifo_config);
        EXPECT_EQ(reply.header.payload_len, 0);
    }
    EXPECT_EQ(w.stop(), 0);
}

// utime + stime of a process, in clock ticks.
long cpu_ticks(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(line.substr(close + 2));
    std::string skip;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i)
        fields >> skip;
    long utime = -1, stime = -1;
    fields >> utime >> stime;
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// A configured wait of 0 ms is taken as 1 ms: a started module with nothing
// to read sleeps between its tries instead of spinning a core.
TEST_F(WorkerControlTest, ModuleOnAnEmptyInputDoesNotSpinWithAZeroWait) {
    worker w;
    std::string error;
    ASSERT_TRUE(w.start(channel_for("spin"), error)) << error;
    vctl::reply_message reply;
    ASSERT_TRUE(call_config(w, {1, 0, 0}, reply, error)) << error;
    EXPECT_EQ(reply.header.type, mobile::fifo_config);
    host_test::module_session m;
    // The only module of the channel: its streams are "-in" and "-out".
    m.handle_in_stream_names = false;
    ASSERT_TRUE(m.prepare(w, 64, 64, "--preset ultrafast", true, error)) << error;
    // The worker's share of a core, measured in windows until one is quiet:
    // the encoder's own start-up work may fill the first ones, however long
    // it takes, while a spinning module keeps every window near one core.
    // This is no speed test.
    constexpr double kQuietShare = 0.3;
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyMs);
    double share = 1.0;
    while (share >= kQuietShare && std::chrono::steady_clock::now() < deadline) {
        const long before = cpu_ticks(w.process.pid());
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        const long after = cpu_ticks(w.process.pid());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_GE(before, 0);
        ASSERT_GE(after, before);
        share = static_cast<double>(after - before) / static_cast<double>(ticks_per_second) / seconds;
    }
    EXPECT_LT(share, kQuietShare) << "the worker used " << share * 100 << "% of a core while its module waited";
    m.input->SetStatus(1);
    ASSERT_TRUE(w.client.call(mobile::fifo_module_wait, kModule, m.handle, 0, nullptr, 0, reply, kReplyMs, error,
                              w.alive()))
        << error;
    EXPECT_EQ(m.output->Status(), 1);
    EXPECT_EQ(w.stop(), 0);
}

// ---- command line --------------------------------------------------------------------

TEST_F(WorkerControlTest, ArgumentsPastTheProcessIdAreIgnored) {
    const std::string self = vctl::own_program_name();
    const std::string pid = std::to_string(getpid());
    const std::vector<std::vector<std::string>> extras = {
        {self, pid, "extra"},
        {self, pid, "extra", "--more", "0"},
        {self, pid, ""},
    };
    for (const auto& extra : extras) {
        SCOPED_TRACE(extra.size());
        worker w;
        std::string error;
        ASSERT_TRUE(w.start(channel_for("args"), error, extra)) << error;
        EXPECT_EQ(w.stop(), 0);
    }
}

TEST_F(WorkerControlTest, ExtraArgumentsDoNotHideABadSizeOrId) {
    const std::string c = channel_for("argerr");
    struct row {
        std::vector<std::string> args; // after the program path
        const char* message;
    };
    const std::vector<row> rows = {
        {{"x", c, "12k", "name", "1", "extra"}, "bad stream size"},
        {{"x", c, "1048576", "name", "1x", "extra"}, "bad process id"},
        {{"x", c, "1048576", "name", "", "extra", "more"}, "bad process id"},
    };
    const std::string err = "/tmp/" + c + ".err";
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        std::vector<std::string> args = {VELLCORE_PATH};
        args.insert(args.end(), r.args.begin(), r.args.end());
        vctl::worker_process p;
        std::string error;
        ASSERT_TRUE(p.start(VELLCORE_PATH, args, error, "/dev/null", err)) << error;
        ASSERT_TRUE(p.wait_exit(kExitMs)) << "the worker ran";
        EXPECT_EQ(p.exit_code(), 2);
        std::ifstream in(err);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find(r.message), std::string::npos) << text.str();
    }
    std::remove(err.c_str());
}

// ---- replies nobody asked for -------------------------------------------------

// A reply the controller never reads would stay at the head of "-re" and in
// the end fill its ring; one such reply after a bad nop once stopped the
// channel after 4095 further replies.
TEST_F(WorkerControlTest, BadNopsGetNoReplyAndThousandsOfRequestsStillFlow) {
    worker w;
    std::string error;
    ASSERT_TRUE(w.start(channel_for("nop"), error)) << error;
    send_lying(w, mobile::fifo_nop, true, -1);
    send_lying(w, mobile::fifo_nop, false, 1 << 30);
    send_lying(w, mobile::fifo_nop, true, INT_MIN);
    const mobile::config_payload config{1, 200, 1000};
    vctl::reply_message reply;
    int answered = 0;
    for (int i = 0; i < 5000; ++i) {
        if (!call_config(w, config, reply, error)) {
            ADD_FAILURE() << "request " << i << ": " << error;
            break;
        }
        ++answered;
    }
    EXPECT_EQ(answered, 5000);
    EXPECT_EQ(w.stop(), 0);
}

TEST_F(WorkerControlTest, RequestsThatReadNoPayloadIgnoreItsLength) {
    worker w;
    std::string error;
    ASSERT_TRUE(w.start(channel_for("len"), error)) << error;
    // A create reads no payload: its bad length changes nothing.
    std::uint32_t handle = 0;
    for (std::int32_t len : {-1, INT_MIN, 1 << 30}) {
        SCOPED_TRACE(len);
        const std::uint32_t tag = send_lying(w, mobile::fifo_create_module, true, len);
        vctl::reply_message reply;
        ASSERT_TRUE(w.client.take_reply(tag, kReplyMs, reply, error, w.alive())) << error;
        EXPECT_EQ(reply.header.type, mobile::fifo_create_module);
        EXPECT_NE(reply.header.module_handle, 0u);
        EXPECT_EQ(reply.header.payload_len, 0);
        handle = reply.header.module_handle;
    }
    // None of these is answered: unknown types, control types on "-se", a
    // nop, and a create that wants no reply.
    std::vector<std::uint32_t> silent;
    for (std::uint32_t type : {0u, 1u, 2u, 3u, 4u, 6u, 12u, 13u, 14u, 99u, 0xffffffffu})
        for (std::int32_t len : {-1, INT_MIN, 1 << 30, 5})
            silent.push_back(send_lying(w, type, true, len));
    silent.push_back(send_lying(w, mobile::fifo_create_module, false, -1));
    // Requests are handled in order: had any of them a reply, it is there by
    // the time this one is answered.
    vctl::reply_message reply;
    ASSERT_TRUE(call_config(w, {1, 200, 1000}, reply, error)) << error;
    for (std::uint32_t tag : silent)
        EXPECT_FALSE(w.client.take_reply(tag, 20, reply, error)) << "a reply of type " << reply.header.type;
    // Readers of the payload still refuse a length they cannot use.
    struct refused {
        std::uint32_t type;
        std::int32_t payload_len;
        const char* text;
    };
    for (const refused& r : {refused{mobile::fifo_module_open, 1 << 20, "vellcore payload length past the block"},
                             refused{mobile::fifo_module_open, -1, "vellcore payload length is negative"},
                             refused{mobile::fifo_module_connect, 1 << 20, "vellcore payload length past the block"}}) {
        SCOPED_TRACE(r.type);
        const std::uint32_t tag = send_lying(w, r.type, true, r.payload_len, std::vector<unsigned char>(12, 0), handle);
        ASSERT_TRUE(w.client.take_reply(tag, kReplyMs, reply, error, w.alive())) << error;
        EXPECT_EQ(reply.header.type, mobile::fifo_error);
        EXPECT_EQ(reply.text(), r.text);
    }
    EXPECT_EQ(w.stop(), 0);
}

} // namespace
