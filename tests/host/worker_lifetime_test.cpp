// A worker that serves for days: a job whose controller dies leaves nothing
// behind in it, a live job is never taken for a dead one, and a stop ends
// the worker at once whatever the module waits are. Every test starts the
// real vellcore binary on a channel of its own; the controllers that die
// are processes of their own (vellcore-ctl, or lifetime_peer), killed with
// SIGKILL.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channel_client.h"
#include "fifo_message.h"
#include "fifo_stream.h"
#include "host_test_support.h"
#include "job_protocol.h"
#include "worker_process.h"

using namespace host_test;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kReplyMs = 20000;
constexpr std::int32_t kModule = vctl::x265_module_type;
// Longest wait for the worker to let go of a dead controller's job: the
// module looks at its peers twice a second and the request loop sweeps once
// a second, so a few seconds are plenty even on a loaded machine.
constexpr std::uint32_t kLetGoMs = 20000;
// A worker built with AddressSanitizer keeps freed memory in quarantine, so
// its resident size says nothing of what was given back.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreedMemoryIsKept = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kFreedMemoryIsKept = true;
#else
constexpr bool kFreedMemoryIsKept = false;
#endif
#else
constexpr bool kFreedMemoryIsKept = false;
#endif

// Picture side of the modules the tests drive themselves.
constexpr std::int32_t kSide = 64;

// Longest wait for a killed process to be reaped, and for a stopped worker
// to end: far above its time on any machine.
constexpr std::uint32_t kEndMs = 30000;

class LifetimeTest : public channel_test {
protected:
    // Starts lifetime_peer on s's worker in mode ("start" or "prepare") and
    // returns the handle of its module once it is set up; 0 on a failure.
    std::uint32_t start_peer(worker_session& s, const char* mode) {
        const std::string report = dir_.file(std::string("handle-") + mode);
        const std::string err = dir_.file(std::string("peer-") + mode + ".err");
        std::string error;
        const std::vector<std::string> args = {LIFETIME_PEER_PATH, s.channel, std::to_string(s.stream_size), report,
                                               mode};
        if (!peer_.start(LIFETIME_PEER_PATH, args, error, "", err)) {
            ADD_FAILURE() << error;
            return 0;
        }
        if (!wait_until(kReplyMs, [&] { return !read_file(report).empty(); })) {
            ADD_FAILURE() << "the peer set up no module: " << read_file(err);
            return 0;
        }
        return static_cast<std::uint32_t>(std::stoul(read_file(report)));
    }
    bool kill_peer() {
        peer_.kill_now(SIGKILL);
        return peer_.wait_exit(kEndMs);
    }

    temp_dir dir_;
    vctl::worker_process peer_;
};

// The worker's usage once it serves: a request answered means its request
// loop runs, and so does its control thread, started before that loop.
process_usage idle_usage(worker_session& s) {
    const mobile::config_payload defaults{1, 200, 1000};
    vctl::reply_message reply;
    std::string error;
    EXPECT_TRUE(s.client.call(mobile::fifo_config, 0, 0, 0, &defaults, sizeof defaults, reply, kReplyMs, error,
                              s.alive()))
        << error;
    return usage_of(s.process.pid());
}

// vellcore-ctl attached to a worker, reading a Y4M stream from a named pipe
// that a thread of ours fills one small picture every 40 ms, as a live
// source would; killed with SIGKILL by kill().
class dripping_controller {
public:
    static constexpr std::int32_t kWidth = 320, kHeight = 240;

    dripping_controller(const temp_dir& dir, const std::string& channel, int n)
        : pipe_(dir.file("pipe" + std::to_string(n))), err_(dir.file("ctl" + std::to_string(n) + ".err")) {
        ok_ = ::mkfifo(pipe_.c_str(), 0600) == 0;
        std::string error;
        // The shell opens the pipe for the tool, which then has the pid.
        const char* script = "exec \"$0\" --attach \"$1\" --opts \"--preset ultrafast\" - \"$2\" < \"$3\"";
        ok_ = ok_ && tool_.start("/bin/sh",
                                 {"/bin/sh", "-c", script, VELLCORE_CTL_PATH, channel,
                                  dir.file("out" + std::to_string(n) + ".hevc"), pipe_},
                                 error, "", err_);
        if (ok_)
            writer_ = std::thread([this] { drip(); });
    }
    ~dripping_controller() {
        stop_.store(true);
        if (writer_.joinable())
            writer_.join();
        ::unlink(pipe_.c_str());
    }

    // The job is fed, so the worker has started its module.
    bool wait_feeding() { return ok_ && wait_for_text(err_, "pictures done", 60000); }
    bool kill() {
        tool_.kill_now(SIGKILL);
        return tool_.wait_exit(kEndMs) && tool_.describe_end() == "killed by signal 9";
    }
    std::string stderr_text() const { return read_file(err_); }

private:
    void drip() {
        int fd = -1;
        // No reader yet: the open fails with ENXIO until the shell has it.
        while (fd < 0 && !stop_.load()) {
            fd = ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                std::this_thread::sleep_for(10ms);
        }
        if (fd < 0)
            return;
        ::fcntl(fd, F_SETFL, 0);
        const std::string head =
            "YUV4MPEG2 W" + std::to_string(kWidth) + " H" + std::to_string(kHeight) + " F25:1 Ip C420jpeg\n";
        bool open = ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
        std::vector<unsigned char> picture;
        for (int k = 0; open && !stop_.load(); ++k) {
            make_picture(kWidth, kHeight, k, picture);
            // A killed reader makes the write fail (SIGPIPE is ignored).
            open = ::write(fd, "FRAME\n", 6) == 6 &&
                   ::write(fd, picture.data(), picture.size()) == static_cast<ssize_t>(picture.size());
            std::this_thread::sleep_for(40ms);
        }
        ::close(fd);
    }

    std::string pipe_, err_;
    bool ok_ = false;
    vctl::worker_process tool_;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

// The worker's module streams of a channel: the controller names them after
// the channel, with "-in" and "-out".
bool module_streams_gone(const std::string& channel) {
    return leftover_objects(channel + "-in").empty() && leftover_objects(channel + "-out").empty();
}

// Waits until the worker is back to its idle threads and holds no module
// stream of its channel any more.
::testing::AssertionResult back_to_idle(worker_session& s, const process_usage& idle) {
    if (wait_until(kLetGoMs, [&] {
            return usage_of(s.process.pid()).threads == idle.threads && module_streams_gone(s.channel);
        }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << usage_of(s.process.pid()).threads << " threads, idle " << idle.threads
                                         << (module_streams_gone(s.channel) ? "" : ", module streams left");
}

TEST_F(LifetimeTest, FourKilledAttachedControllersLeaveTheWorkerAsIdle) {
    std::signal(SIGPIPE, SIG_IGN);
    worker_session s;
    std::string error;
    ASSERT_TRUE(s.start(channel_for("four"), error, {}, dir_.file("worker.err"))) << error;
    // The test's client stays on the channel: the worker must tell the dead
    // jobs by their own streams, not by who holds the channel.
    const process_usage idle = idle_usage(s);
    ASSERT_GT(idle.threads, 0);

    process_usage first_job;
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE("job " + std::to_string(n));
        dripping_controller job(dir_, s.channel, n);
        ASSERT_TRUE(job.wait_feeding()) << job.stderr_text();
        if (n == 0)
            first_job = usage_of(s.process.pid());
        ASSERT_TRUE(job.kill());
    }
    ASSERT_GT(first_job.threads, idle.threads) << "no module ran";

    // Each dead job's run ends, its encoder closes and the module goes with
    // its streams: the worker is back to its idle threads.
    EXPECT_TRUE(back_to_idle(s, idle));
    const process_usage after_kills = usage_of(s.process.pid());

    // A fifth job is served as if nothing had happened.
    const int n = 10;
    const std::string clip = dir_.file("clip.y4m"), hevc = dir_.file("fifth.hevc"), err = dir_.file("fifth.err");
    write_y4m(clip, 96, 64, n);
    ASSERT_EQ(run_program({VELLCORE_CTL_PATH, "--attach", s.channel, "--opts", "--preset ultrafast", clip, hevc}, 60000,
                          "", err),
              0)
        << read_file(err);
    EXPECT_EQ(count_decoded_frames(hevc, dir_.path()), n);
    EXPECT_TRUE(wait_until(kLetGoMs, [&] { return usage_of(s.process.pid()).threads == idle.threads; }));
    const process_usage after_fifth = usage_of(s.process.pid());
    std::cout << "worker threads/RSS kB: idle " << idle.threads << "/" << idle.rss_kb << ", first job running "
              << first_job.threads << "/" << first_job.rss_kb << ", after four killed jobs " << after_kills.threads
              << "/" << after_kills.rss_kb << ", after the fifth " << after_fifth.threads << "/" << after_fifth.rss_kb
              << "\n";
    // Four jobs kept would hold four times what one running job adds; what
    // the heap keeps of them once they are gone stays well below two.
    const long one_job = first_job.rss_kb - idle.rss_kb;
    if (!kFreedMemoryIsKept) {
        EXPECT_LT(after_kills.rss_kb - idle.rss_kb, 2 * one_job);
    }
    EXPECT_EQ(s.stop(), 0);
}

// A wait for a module the worker no longer has is answered at once, as for
// one that never existed.
::testing::AssertionResult waits_for_no_module(worker_session& s, std::uint32_t handle) {
    vctl::reply_message reply;
    std::string error;
    const auto asked = std::chrono::steady_clock::now();
    if (!s.client.call(mobile::fifo_module_wait, kModule, handle, 0, nullptr, 0, reply, kReplyMs, error, s.alive()))
        return ::testing::AssertionFailure() << error;
    if (reply.header.type != mobile::fifo_module_wait)
        return ::testing::AssertionFailure() << "answered with type " << reply.header.type;
    if (std::chrono::steady_clock::now() - asked > 5s)
        return ::testing::AssertionFailure() << "answered only after the module's end";
    return ::testing::AssertionSuccess();
}

// Feeds n small pictures to a module of the test's own and ends its input.
bool feed_pictures(module_session& m, int n, std::string& error) {
    std::vector<unsigned char> picture;
    for (int k = 0; k < n; ++k) {
        make_picture(kSide, kSide, k, picture);
        if (!m.feed(picture.data(), picture.size(), static_cast<std::uint64_t>(k), error))
            return false;
    }
    m.end_input();
    return true;
}

// A live job's controller holds its streams: however long its module waits
// on an empty input, it is never taken for a dead one.
TEST_F(LifetimeTest, LiveModuleWaitingOnAnEmptyInputIsKept) {
    worker_session s;
    std::string error;
    ASSERT_TRUE(s.start(channel_for("live"), error)) << error;
    module_session m;
    ASSERT_TRUE(m.prepare(s, kSide, kSide, "--preset ultrafast", true, error)) << error;
    // Several of the module's looks at its peers and of the host's sweeps.
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(feed_pictures(m, 8, error)) << error;
    EXPECT_EQ(m.collect(), 8);
    EXPECT_TRUE(m.wait(s, error)) << error;
    EXPECT_EQ(s.stop(), 0);
}

// A module that was opened (its encoder holds memory and threads) but never
// started when its controller died. A peer on the channel could still start
// it, so it stays while any process other than the worker holds the
// channel; once none does, it goes.
TEST_F(LifetimeTest, NeverStartedModuleGoesOnceNobodyHoldsItsStreamsNorTheChannel) {
    worker_session s;
    std::string error;
    ASSERT_TRUE(s.start(channel_for("never"), error)) << error;
    const process_usage idle = idle_usage(s);
    const std::uint32_t handle = start_peer(s, "prepare");
    ASSERT_NE(handle, 0u);
    EXPECT_GT(usage_of(s.process.pid()).threads, idle.threads) << "the encoder has threads of its own";
    ASSERT_TRUE(kill_peer());

    // The test still holds the channel: the module stays.
    std::this_thread::sleep_for(2500ms);
    EXPECT_GT(usage_of(s.process.pid()).threads, idle.threads);
    EXPECT_FALSE(module_streams_gone(s.channel));

    s.client.close();
    EXPECT_TRUE(back_to_idle(s, idle));

    // Requests naming it now meet a module that does not exist: a wait is
    // answered at once, a start is refused.
    ASSERT_TRUE(s.client.open(s.channel, s.stream_size, error)) << error;
    EXPECT_TRUE(waits_for_no_module(s, handle));
    vctl::reply_message reply;
    EXPECT_FALSE(s.client.call(mobile::fifo_module_start, kModule, handle, 0, nullptr, 0, reply, kReplyMs, error,
                               s.alive()));
    EXPECT_NE(error.find("vellcore not find correct module"), std::string::npos) << error;
    EXPECT_EQ(s.stop(), 0);
}

// A started module of a controller that died before it fed anything, with
// the test on the channel all along: its run ends for want of peers, and a
// later wait for it is answered at once.
TEST_F(LifetimeTest, StartedModuleOfADeadControllerEndsAndIsGone) {
    worker_session s;
    std::string error;
    ASSERT_TRUE(s.start(channel_for("dead"), error)) << error;
    const process_usage idle = idle_usage(s);
    const std::uint32_t handle = start_peer(s, "start");
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(kill_peer());
    EXPECT_TRUE(back_to_idle(s, idle));
    EXPECT_TRUE(waits_for_no_module(s, handle));
    EXPECT_EQ(s.stop(), 0);
}

// With module waits of 60000 ms, a stop or an abort ends the worker at once:
// the module's wait on its empty input is interrupted as the channel's are.
class LongWaitStopTest : public LifetimeTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(LongWaitStopTest, EndsTheWorkerWithoutSleepingOutTheWait) {
    worker_session s;
    std::string error;
    ASSERT_TRUE(s.start(channel_for("long"), error)) << error;
    const mobile::config_payload config{2, 200, 60000};
    vctl::reply_message reply;
    ASSERT_TRUE(s.client.call(mobile::fifo_config, 0, 0, 0, &config, sizeof config, reply, kReplyMs, error, s.alive()))
        << error;
    module_session m;
    ASSERT_TRUE(m.prepare(s, kSide, kSide, "--preset ultrafast", true, error)) << error;
    // Most often into its first 60000 ms wait; whenever it comes, the
    // message must not wait that out.
    std::this_thread::sleep_for(500ms);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.client.send_control(GetParam(), 2000, error)) << error;
    // Sleeping out the wait would take most of a minute, twice this bound.
    ASSERT_TRUE(s.process.wait_exit(kEndMs)) << "the worker did not end, or slept out its module's wait";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    std::cout << "worker ended " << took.count() << " ms after the control message\n";
    EXPECT_EQ(s.process.exit_code(), 0);
    EXPECT_EQ(m.output->Status(), 1) << "the cancelled module ends its output";
}

INSTANTIATE_TEST_SUITE_P(StopAndAbort, LongWaitStopTest, ::testing::Values(mobile::fifo_stop, mobile::fifo_abort));

} // namespace
