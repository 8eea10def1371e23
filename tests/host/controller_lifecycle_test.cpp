// The controller tool's life around a job, as a user meets it: a producer
// that pauses, signals while the input read waits, an output that closes, a
// controller killed outright, two controllers on one channel, attaching
// without the stream size, outputs that would destroy the input, channel
// names that cannot work, standard streams closed at start, a FIFO without
// a writer, and inputs refused for what their header says. Every case runs the real vellcore-ctl and
// the real worker, each a process of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "host_test_support.h"
#include "process_list.h"

using namespace host_test;

namespace {

constexpr std::uint32_t kJobMs = 120000;
// Longest wait for a process told to end, or killed, to be gone, and for
// what it held to go: far above its time on any machine, so only a process
// that does not end fails it.
constexpr std::uint32_t kEndMs = 30000;
// A --timeout that a worker on a slow machine never exceeds, and a pause of
// a producer or a reader well past it.
constexpr int kShortTimeoutSeconds = 5;
constexpr std::uint32_t kPastTheTimeoutMs = kShortTimeoutSeconds * 1000 + 2000;
// Small pictures: the pipe tests count them in bytes.
constexpr std::int32_t kWidth = 64;
constexpr std::int32_t kHeight = 64;
constexpr std::size_t kPictureBytes = kWidth * kHeight * 3 / 2;
constexpr std::size_t kFrameHeader = sizeof "FRAME\n" - 1;
const std::string kFastOptions = "--preset ultrafast --log-level none";

std::uint32_t ms_since(std::chrono::steady_clock::time_point t) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

// Writes all of bytes to the non-blocking fd within timeout_ms; false when
// its reader went away or did not read in time, or once give_up holds.
bool write_within(int fd, const std::string& bytes, std::uint32_t timeout_ms,
                  const std::function<bool()>& give_up = {}) {
    constexpr std::uint32_t kLookMs = 50;
    const auto start = std::chrono::steady_clock::now();
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::uint32_t waited = ms_since(start);
        if (waited >= timeout_ms || (give_up && give_up()))
            return false;
        pollfd room{fd, POLLOUT, 0};
        if (::poll(&room, 1, static_cast<int>(std::min(timeout_ms - waited, kLookMs))) <= 0)
            continue;
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (n > 0)
            done += static_cast<std::size_t>(n);
    }
    return true;
}

// The controller's standard input: a pipe this test writes in parts, with
// the pauses of a slow producer between them. The pipe holds one page, so a
// write returns only once the controller has read nearly all of it.
class producer_pipe {
public:
    producer_pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        read_end_ = fds[0];
        write_end_ = fds[1];
        ::fcntl(write_end_, F_SETPIPE_SZ, static_cast<int>(::sysconf(_SC_PAGESIZE)));
        ::fcntl(write_end_, F_SETFL, O_NONBLOCK);
    }
    ~producer_pipe() {
        close_read_end();
        end();
    }
    producer_pipe(const producer_pipe&) = delete;
    producer_pipe& operator=(const producer_pipe&) = delete;

    int read_end() const { return read_end_; }
    // Once the controller has it.
    void close_read_end() {
        if (read_end_ >= 0)
            ::close(read_end_);
        read_end_ = -1;
    }

    // Writes all of bytes within timeout_ms; false when the reader went away
    // or did not read in time.
    bool write(const std::string& bytes, std::uint32_t timeout_ms, const std::function<bool()>& give_up = {}) {
        return write_within(write_end_, bytes, timeout_ms, give_up);
    }
    // Bytes written that the reader has not read yet.
    int unread() const {
        int n = -1;
        return ::ioctl(write_end_, FIONREAD, &n) == 0 ? n : -1;
    }
    // The end of the input.
    void end() {
        if (write_end_ >= 0)
            ::close(write_end_);
        write_end_ = -1;
    }

private:
    int read_end_ = -1;
    int write_end_ = -1;
};

// A worker's command line: its path, "vellcore", then the channel.
std::string worker_arguments_of(const std::string& channel) {
    return std::string("vellcore") + '\0' + channel + '\0';
}

// A process other than this test's whose command line carries word: its
// pid, or 0.
int process_with_argument(const std::string& word) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return 0;
    int found = 0;
    while (dirent* e = ::readdir(proc)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == ::getpid())
            continue;
        const std::string cmdline = read_file("/proc/" + std::string(e->d_name) + "/cmdline");
        if (cmdline.find(word) != std::string::npos) {
            found = pid;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

// Whether process pid holds path open.
bool holds_open(int pid, const std::string& path) {
    std::error_code ec;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fd_dir, ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(entry.path(), link_ec) == path)
            return true;
    }
    return false;
}

// Whether process pid has blocked every one of signals, as a termination
// watch does once it is set up.
bool blocks_signals(int pid, std::initializer_list<int> signals) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("SigBlk:");
    if (at == std::string::npos)
        return false;
    const unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
    for (int s : signals)
        if ((mask & (1ull << (s - 1))) == 0)
            return false;
    return true;
}

// A shell command line of args, each quoted.
std::string quoted(const std::vector<std::string>& args) {
    std::string command;
    for (const std::string& a : args)
        command += "'" + a + "' ";
    return command;
}

// A Y4M clip of noise, which no encoder can shrink much: at --qp 0 its
// access units outgrow the module's output stream and any pipe.
void write_noise_y4m(const std::string& path, std::int32_t w, std::int32_t h, int n) {
    std::ofstream out(path, std::ios::binary);
    out << "YUV4MPEG2 W" << w << " H" << h << " F25:1 Ip A1:1 C420jpeg\n";
    std::string picture(static_cast<std::size_t>(w) * h * 3 / 2, '\0');
    std::uint32_t state = 12345;
    for (int k = 0; k < n; ++k) {
        for (char& b : picture) {
            state = state * 1664525u + 1013904223u;
            b = static_cast<char>(state >> 24);
        }
        out << "FRAME\n" << picture;
    }
}

class ControllerLifecycleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A controller that dies leaves our writes to its pipe failing.
        std::signal(SIGPIPE, SIG_IGN);
    }

    std::string channel_for(const char* what) {
        channels_.push_back(unique_channel(what));
        return channels_.back();
    }
    void TearDown() override {
        for (const std::string& c : channels_)
            EXPECT_TRUE(wait_until_no_objects(c, kEndMs)) << "left behind by channel " << c << ": "
                                                         << ::testing::PrintToString(leftover_objects(c));
    }

    std::vector<std::string> ctl(const std::string& channel, const std::string& input, const std::string& output,
                                 const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = {VELLCORE_CTL_PATH, "--worker", VELLCORE_PATH, "--channel", channel,
                                         "--opts",          kFastOptions};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(input);
        args.push_back(output);
        return args;
    }

    // The controller started on the pipe as its standard input.
    bool start_on_pipe(vctl::worker_process& tool, producer_pipe& pipe, const std::vector<std::string>& args,
                       const std::string& stderr_path) {
        platform::child_spawn_options how;
        how.stdin_fd = pipe.read_end();
        how.stderr_path = stderr_path;
        std::string error;
        const bool started = tool.start(args[0], args, how, error);
        EXPECT_TRUE(started) << error;
        pipe.close_read_end();
        return started;
    }

    // A Y4M clip of n pictures, as bytes: the stream header and n frames.
    std::string clip_bytes(int n) {
        const std::string path = dir_.file("clip-" + std::to_string(n) + ".y4m");
        write_y4m(path, kWidth, kHeight, n);
        return read_file(path);
    }
    // A worker that only tells that it was started, by making the file
    // started_marker(): its path. In place of the real one, it shows that a
    // job refused before any worker started.
    std::string telling_worker() {
        const std::string path = dir_.file("worker.sh");
        std::ofstream(path) << "#!/bin/sh\ntouch '" << started_marker() << "'\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
    std::string started_marker() const { return dir_.file("started"); }
    // The tool's command line of ctl, with worker in place of the real one.
    static std::vector<std::string> with_worker(std::vector<std::string> args, const std::string& worker) {
        args[2] = worker;
        return args;
    }
    // Where the frames start, and the bytes of k of them.
    static std::size_t stream_header_size(const std::string& clip) { return clip.find('\n') + 1; }
    static std::size_t frames_bytes(int k) { return static_cast<std::size_t>(k) * (kFrameHeader + kPictureBytes); }

    std::vector<std::string> channels_;
    temp_dir dir_;
};

// A producer that pauses longer than --timeout loses nothing: time spent
// waiting for input is not a stall of the encoder.
TEST_F(ControllerLifecycleTest, ProducerPausingLongerThanTheTimeoutKeepsEveryPicture) {
    const int n = 30;
    const std::string clip = clip_bytes(n);
    const std::size_t cut = stream_header_size(clip) + frames_bytes(12);
    const std::string c = channel_for("pause");
    const std::string hevc = dir_.file("out.hevc"), err = dir_.file("err");
    producer_pipe pipe;
    vctl::worker_process tool;
    ASSERT_TRUE(start_on_pipe(tool, pipe, ctl(c, "-", hevc, {"--timeout", std::to_string(kShortTimeoutSeconds)}), err));
    ASSERT_TRUE(pipe.write(clip.substr(0, cut), kJobMs)) << read_file(err);
    std::this_thread::sleep_for(std::chrono::milliseconds(kPastTheTimeoutMs));
    ASSERT_TRUE(pipe.write(clip.substr(cut), kJobMs)) << read_file(err);
    pipe.end();
    ASSERT_TRUE(tool.wait_exit(kJobMs)) << read_file(err);
    EXPECT_EQ(tool.exit_code(), 0) << read_file(err);
    EXPECT_EQ(count_decoded_frames(hevc, dir_.path()), n);
}

// Nor is a reader of the output that pauses: time a write of ours waits on
// it is not the worker's.
TEST_F(ControllerLifecycleTest, ReaderOfTheOutputPausingLongerThanTheTimeoutLosesNothing) {
    const int n = 60;
    const std::string clip = dir_.file("clip.y4m"), hevc = dir_.file("out.hevc"), err = dir_.file("err");
    // More output than the module's output stream and the pipe hold, so
    // that the worker waits on our writes and they on the reader.
    write_noise_y4m(clip, 320, 240, n);
    const std::string c = channel_for("slow");
    std::string command;
    for (const std::string& a :
         ctl(c, clip, "-",
             {"--timeout", std::to_string(kShortTimeoutSeconds), "--opts",
              "--preset ultrafast --log-level none --qp 0"}))
        command += "'" + a + "' ";
    command += "2> '" + err + "' | (sleep " + std::to_string(kPastTheTimeoutMs / 1000) + "; cat > '" + hevc +
               "'); exit ${PIPESTATUS[0]}";
    EXPECT_EQ(run_program({"/bin/bash", "-c", command}, kJobMs), 0) << read_file(err);
    EXPECT_EQ(count_decoded_frames(hevc, dir_.path()), n);
}

// A termination signal ends the job at once even while the input read waits
// on a producer that has gone quiet: the input ends, the encoder drains,
// every picture read comes out, and the exit status is 1.
class StalledInputSignalTest : public ControllerLifecycleTest, public ::testing::WithParamInterface<int> {};

TEST_P(StalledInputSignalTest, EndsTheJobAtOnceAndKeepsWhatWasRead) {
    const int sent = 8;
    const std::string clip = clip_bytes(sent);
    const std::string c = channel_for("sig");
    const std::string hevc = dir_.file("out.hevc"), err = dir_.file("err");
    producer_pipe pipe;
    vctl::worker_process tool;
    ASSERT_TRUE(start_on_pipe(tool, pipe, ctl(c, "-", hevc), err));
    ASSERT_TRUE(pipe.write(clip, kJobMs)) << read_file(err);
    // The producer stays silent from here, its pipe open, for longer than
    // the test waits: only the signal can end the read. It comes once the
    // controller has read the pipe empty.
    ASSERT_TRUE(wait_until(kJobMs, [&] { return pipe.unread() == 0; })) << read_file(err);
    tool.kill_now(GetParam());
    ASSERT_TRUE(tool.wait_exit(kEndMs)) << "the signal was not acted on while the input read waited";
    const std::string text = read_file(err);
    EXPECT_EQ(tool.exit_code(), 1) << tool.describe_end() << text;
    const std::string ended = "interrupted: the input was ended after ";
    const std::size_t at = text.find(ended);
    ASSERT_NE(at, std::string::npos) << text;
    const int fed = std::atoi(text.c_str() + at + ended.size());
    // All but what the one-page pipe may still hold has been read.
    EXPECT_GE(fed, sent - 1) << text;
    EXPECT_EQ(text.find("reading the input"), std::string::npos) << text;
    EXPECT_EQ(count_decoded_frames(hevc, dir_.path()), fed);
}

// The test name of a termination signal parameter.
std::string signal_name(const ::testing::TestParamInfo<int>& info) {
    return info.param == SIGINT ? "SIGINT" : info.param == SIGTERM ? "SIGTERM" : "SIGHUP";
}

INSTANTIATE_TEST_SUITE_P(IntTermHup, StalledInputSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         signal_name);

// An output that can take no more is a write failure: a reader of the pipe
// that went away (SIGPIPE), a file-size limit (SIGXFSZ). Reported, the
// worker stopped, exit 1, never death by a signal.
TEST_F(ControllerLifecycleTest, OutputThatTakesNoMoreIsAWriteFailure) {
    const std::string clip = dir_.file("clip.y4m"), hevc = dir_.file("out.hevc");
    // Far more output than a pipe or the limit holds, so that writes go on
    // after the reader has left or the limit is reached.
    write_noise_y4m(clip, 320, 240, 60);
    struct row {
        const char* what;
        std::string before, output, after, says;
    };
    // The limit (in KiB) leaves room for the module streams, files in
    // /dev/shm that it bounds too.
    const std::vector<row> rows = {
        {"a closed pipe", "", "-", " | head -c 1000 > /dev/null; exit ${PIPESTATUS[0]}",
         "cannot write standard output: Broken pipe"},
        {"a file-size limit", "ulimit -f 5120; ", hevc, "", "cannot write " + hevc + ": File too large"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string c = channel_for("full"), err = dir_.file("err");
        std::string command = r.before;
        for (const std::string& a : ctl(c, clip, r.output, {"--opts", "--preset ultrafast --log-level none --qp 0"}))
            command += "'" + a + "' ";
        command += "2> '" + err + "'" + r.after;
        const int code = run_program({"/bin/bash", "-c", command}, kJobMs);
        const std::string text = read_file(err);
        EXPECT_EQ(code, 1) << text;
        EXPECT_NE(text.find(r.says), std::string::npos) << text;
    }
}

// A controller killed outright takes its worker with it, in the worker's
// start pause as in the middle of the encode: the worker stops on its own
// at once, and nothing of the job stays in /dev/shm.
TEST_F(ControllerLifecycleTest, KilledControllerTakesItsWorkerAlong) {
    const std::string clip = clip_bytes(8);
    for (const bool encoding : {false, true}) {
        SCOPED_TRACE(encoding ? "while it encodes" : "while the worker starts");
        const std::string c = channel_for("kill");
        const std::string worker = worker_arguments_of(c);
        const std::string hevc = dir_.file("out.hevc"), err = dir_.file("err");
        producer_pipe pipe;
        vctl::worker_process tool;
        ASSERT_TRUE(start_on_pipe(tool, pipe, ctl(c, "-", hevc), err));
        // The stream header alone lets it start the worker; the pictures
        // put the job in the middle of the encode.
        ASSERT_TRUE(pipe.write(encoding ? clip : clip.substr(0, stream_header_size(clip)), kJobMs))
            << read_file(err);
        ASSERT_TRUE(wait_until(kJobMs, [&] { return process_with_argument(worker) != 0; }))
            << "no worker serves the job";
        tool.kill_now(SIGKILL);
        ASSERT_TRUE(tool.wait_exit(kEndMs));
        // The worker's own watch of its controller would take over a minute.
        EXPECT_TRUE(wait_until(kEndMs, [&] { return process_with_argument(worker) == 0; }))
            << "the worker outlived its controller";
        EXPECT_TRUE(wait_until_no_objects(c, kEndMs)) << ::testing::PrintToString(leftover_objects(c));
    }
}

// A worker that stops answering (SIGSTOPped) and has to be killed after
// --timeout leaves nothing either: the controller holds the module streams
// until the worker is gone, so that their last holder removes them.
TEST_F(ControllerLifecycleTest, WorkerKilledAfterTheTimeoutLeavesNothing) {
    const std::string clip = clip_bytes(4);
    const std::string c = channel_for("stop");
    const std::string hevc = dir_.file("out.hevc"), err = dir_.file("err");
    producer_pipe pipe;
    vctl::worker_process tool;
    ASSERT_TRUE(start_on_pipe(tool, pipe, ctl(c, "-", hevc, {"--timeout", "1"}), err));
    ASSERT_TRUE(pipe.write(clip, kJobMs)) << read_file(err);
    const int worker = process_with_argument(worker_arguments_of(c));
    ASSERT_NE(worker, 0);
    ASSERT_EQ(::kill(worker, SIGSTOP), 0);
    // More pictures than the module's input stream holds: the controller
    // waits for room, gives up after 1 s and asks the worker to stop, which
    // leaves the stop unread; the pipe then stays full.
    std::string more;
    for (int k = 0; k < 1000; ++k)
        more += clip.substr(stream_header_size(clip), kFrameHeader + kPictureBytes);
    vazodirud::FifoStream control(c + "-ctl", true);
    const auto stop_sent = [&] { return holds_an_unread_message(control); };
    EXPECT_FALSE(pipe.write(more, kJobMs, stop_sent));
    const bool stopping = stop_sent();
    // Killed while the controller waits for it to stop; killed all the same
    // when no stop came, so that nothing waits on it.
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    EXPECT_TRUE(stopping) << "no stop for the stalled worker: " << read_file(err);
    ASSERT_TRUE(tool.wait_exit(kJobMs)) << read_file(err);
    EXPECT_EQ(tool.exit_code(), 1);
    // Stopped inside the input stream's lock (one stop in several), the
    // wait for that lock is what times out.
    const std::string text = read_file(err);
    EXPECT_TRUE(text.find("timed out waiting for room in stream") != std::string::npos ||
                text.find("was stopped while it held the lock of stream") != std::string::npos)
        << text;
}

// A second controller told to start a worker on a channel in use refuses at
// once, and the first job goes on untouched.
TEST_F(ControllerLifecycleTest, SecondControllerOnAChannelInUseRefuses) {
    const int n = 12;
    const std::string clip = clip_bytes(n);
    const std::size_t cut = stream_header_size(clip) + frames_bytes(4);
    const std::string c = channel_for("busy");
    const std::string first_out = dir_.file("first.hevc"), first_err = dir_.file("first.err");
    producer_pipe pipe;
    vctl::worker_process first;
    ASSERT_TRUE(start_on_pipe(first, pipe, ctl(c, "-", first_out), first_err));
    ASSERT_TRUE(pipe.write(clip.substr(0, cut), kJobMs)) << read_file(first_err);

    const std::string second_clip = dir_.file("second.y4m"), second_err = dir_.file("second.err");
    write_y4m(second_clip, kWidth, kHeight, 3);
    // At once: before any worker of its own is started.
    EXPECT_EQ(run_program(with_worker(ctl(c, second_clip, dir_.file("second.hevc")), telling_worker()), kJobMs, "",
                          second_err),
              1);
    EXPECT_FALSE(std::filesystem::exists(started_marker())) << "the second controller started a worker";
    EXPECT_NE(read_file(second_err).find("channel " + c + " is in use"), std::string::npos)
        << read_file(second_err);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("second.hevc")));

    ASSERT_TRUE(pipe.write(clip.substr(cut), kJobMs)) << read_file(first_err);
    pipe.end();
    ASSERT_TRUE(first.wait_exit(kJobMs)) << read_file(first_err);
    EXPECT_EQ(first.exit_code(), 0) << read_file(first_err);
    EXPECT_EQ(count_decoded_frames(first_out, dir_.path()), n);
}

// Two controllers that start on one channel at the same moment: each either
// does its whole job or refuses because the channel is in use (both may
// refuse); neither breaks the other's job.
TEST_F(ControllerLifecycleTest, ControllersStartingTogetherNeverShareAChannel) {
    const int n = 6;
    const std::string clip = dir_.file("clip.y4m");
    write_y4m(clip, kWidth, kHeight, n);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string c = channel_for("race");
        vctl::worker_process tools[2];
        std::string outs[2], errs[2];
        for (int i = 0; i < 2; ++i) {
            outs[i] = dir_.file("out" + std::to_string(i) + ".hevc");
            errs[i] = dir_.file("err" + std::to_string(i));
            std::filesystem::remove(outs[i]);
            std::string error;
            ASSERT_TRUE(tools[i].start(VELLCORE_CTL_PATH, ctl(c, clip, outs[i]), error, "", errs[i])) << error;
        }
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(tools[i].wait_exit(kJobMs)) << read_file(errs[i]);
            const std::string text = read_file(errs[i]);
            if (tools[i].exit_code() == 0) {
                EXPECT_EQ(count_decoded_frames(outs[i], dir_.path()), n);
            } else {
                EXPECT_EQ(tools[i].exit_code(), 1) << text;
                EXPECT_NE(text.find("channel " + c + " is in use"), std::string::npos) << text;
                EXPECT_FALSE(std::filesystem::exists(outs[i]));
            }
        }
    }
}

// --attach reads the channel's stream size from the channel itself, also
// after an earlier job on that worker has closed its side of the streams.
TEST_F(ControllerLifecycleTest, AttachFindsTheStreamSizeOfTheChannel) {
    worker_session s;
    // Not the default, and not a whole number of pages.
    s.stream_size = (2u << 20) + 1000;
    std::string error;
    ASSERT_TRUE(s.start(channel_for("size"), error)) << error;
    const std::string clip = dir_.file("clip.y4m"), hevc = dir_.file("out.hevc"), err = dir_.file("err");
    write_y4m(clip, kWidth, kHeight, 4);
    for (int job = 0; job < 2; ++job) {
        SCOPED_TRACE("job " + std::to_string(job));
        EXPECT_EQ(run_program({VELLCORE_CTL_PATH, "--attach", s.channel, "--opts", kFastOptions, clip, hevc}, kJobMs,
                              "", err),
                  0)
            << read_file(err);
        EXPECT_EQ(count_decoded_frames(hevc, dir_.path()), 4);
    }
    EXPECT_EQ(s.stop(), 0);
    s.client.close();

    // Nobody serves it now: said at once, nothing made.
    EXPECT_EQ(run_program({VELLCORE_CTL_PATH, "--attach", s.channel, clip, hevc}, kJobMs, "", err), 1);
    EXPECT_NE(read_file(err).find("no worker serves channel " + s.channel), std::string::npos) << read_file(err);
}

// The number before " access units written" (or " access unit written")
// in a failure, or -1.
int units_written(const std::string& text) {
    const std::string words = " access unit";
    const std::size_t at = text.find(words);
    if (at == std::string::npos)
        return -1;
    std::size_t from = at;
    while (from > 0 && std::isdigit(static_cast<unsigned char>(text[from - 1])))
        --from;
    return from == at ? -1 : std::atoi(text.c_str() + from);
}

// An attached worker that is killed or stopped in the middle of a job, while
// the controller waits on its producer or for room in the module's input:
// the controller says so at once (long before its --timeout), keeps every
// access unit that came back, exits 1 and leaves nothing behind.
TEST_F(ControllerLifecycleTest, AttachedWorkerKilledOrStoppedEndsTheJobAtOnce) {
    enum class ending { killed, stopped_by_a_job, terminated };
    struct row {
        const char* what;
        bool from_pipe; // else from a file, faster read than encoded
        ending how;
        const char* says;
    };
    const std::vector<row> rows = {
        {"killed, the producer quiet", true, ending::killed, " is gone"},
        {"killed, waiting for room", false, ending::killed, " is gone"},
        {"stopped by a --stop-worker job, the producer quiet", true, ending::stopped_by_a_job, " was stopped"},
        {"sent SIGTERM, waiting for room", false, ending::terminated, " was stopped"},
    };
    // From a file, a preset slow enough that the encoder lags far behind
    // the reads, yet whose pictures in flight a SIGTERMed worker finishes
    // soon even on a loaded machine.
    const std::string kSlowerThanReadOptions = "--preset medium --log-level none";
    // Noise, whose access units are larger than the output's buffer, so
    // that they reach the file as they come.
    const std::string long_clip = dir_.file("long.y4m"), short_clip = dir_.file("short.y4m");
    write_noise_y4m(long_clip, 320, 240, 300);
    const std::string clip = read_file(long_clip).substr(0, stream_header_size(read_file(long_clip)) +
                                                             20 * (kFrameHeader + 320 * 240 * 3 / 2));
    write_y4m(short_clip, kWidth, kHeight, 2);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        worker_session s;
        std::string error;
        ASSERT_TRUE(s.start(channel_for("gone"), error)) << error;
        const std::string hevc = dir_.file("out.hevc"), err = dir_.file("err");
        std::filesystem::remove(hevc);
        // Its --timeout far beyond what the test waits: only seeing the
        // worker go can end the job in time.
        std::vector<std::string> args = {VELLCORE_CTL_PATH, "--attach", s.channel, "--timeout", "600", "--opts",
                                         r.from_pipe ? kFastOptions : kSlowerThanReadOptions,
                                         r.from_pipe ? "-" : long_clip, hevc};
        producer_pipe pipe;
        vctl::worker_process tool;
        ASSERT_TRUE(start_on_pipe(tool, pipe, args, err));
        if (r.from_pipe) {
            ASSERT_TRUE(pipe.write(clip, kJobMs)) << read_file(err);
        }
        // Access units are coming out.
        ASSERT_TRUE(wait_until(kJobMs, [&] {
            std::error_code ec;
            return std::filesystem::file_size(hevc, ec) > 0 && !ec;
        })) << read_file(err);
        ASSERT_TRUE(tool.running()) << read_file(err);
        switch (r.how) {
        case ending::killed:
            s.process.kill_now(SIGKILL);
            break;
        case ending::stopped_by_a_job:
            EXPECT_EQ(run_program({VELLCORE_CTL_PATH, "--attach", s.channel, "--stop-worker", "--opts", kFastOptions,
                                   short_clip, dir_.file("short.hevc")},
                                  kJobMs, "", dir_.file("short.err")),
                      0)
                << read_file(dir_.file("short.err"));
            break;
        case ending::terminated:
            s.process.kill_now(SIGTERM);
            break;
        }
        ASSERT_TRUE(tool.wait_exit(kJobMs))
            << "still waiting on a worker that "
            << (s.process.running() ? "still runs" : "is gone (" + s.process.describe_end() + ")") << ": "
            << read_file(err);
        const std::string text = read_file(err);
        EXPECT_EQ(tool.exit_code(), 1) << tool.describe_end() << text;
        EXPECT_NE(text.find("the worker serving channel " + s.channel + r.says), std::string::npos) << text;
        const int written = units_written(text);
        EXPECT_GT(written, 0) << text;
        EXPECT_EQ(count_decoded_frames(hevc, dir_.path()), written) << text;
        s.wait_end();
    }
}

// A peer stopped while it holds the lock of the job's input stream, as a
// debugger, kill -STOP or a frozen cgroup may stop one: a process of the
// test's own takes the stream's mutex and stops itself, and the worker is
// stopped too (or the worker alone is stopped, wherever it is). The
// controller stays in charge: it gives the wait up after its --timeout, or
// at a second termination signal, ends a worker it started (with all of its
// group), keeps every access unit that came back, names the stopped holder
// or worker and exits with 1. An attached worker is left as it is and, once
// continued, serves the next job.
struct stopped_holder_case {
    const char* name;
    bool attached;
    // Ended by its --timeout, else by two SIGTERMs.
    bool by_timeout;
    // A peer of the test's own holds the lock; else only the worker stops.
    bool holder = true;
};

void PrintTo(const stopped_holder_case& c, std::ostream* os) { *os << c.name; }

class StoppedLockHolderTest : public ControllerLifecycleTest,
                              public ::testing::WithParamInterface<stopped_holder_case> {};

// The module input stream of channel, as the worker named it.
std::string module_input_of(const std::string& channel) {
    const std::string infix = channel + "-in", suffix = "_Lock";
    for (const std::string& object : leftover_objects(infix)) {
        const std::size_t at = object.find(infix);
        if (object.size() > suffix.size() && object.compare(object.size() - suffix.size(), suffix.size(), suffix) == 0)
            return object.substr(at, object.size() - suffix.size() - at);
    }
    return {};
}

// Whether the main thread of pid sleeps on a futex: a mutex or an event.
bool sleeps_on_a_futex(int pid) {
    return read_file("/proc/" + std::to_string(pid) + "/wchan").find("futex") != std::string::npos;
}

// Whether a signal sent to pid waits, not yet taken by the process.
bool has_pending_signal(int pid, int signal_number) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("ShdPnd:");
    return at != std::string::npos &&
           (std::strtoull(status.c_str() + at + 7, nullptr, 16) & (1ull << (signal_number - 1))) != 0;
}

TEST_P(StoppedLockHolderTest, ControllerEndsWithinItsBoundsAndNamesTheHolder) {
    const stopped_holder_case& k = GetParam();
    const std::string clip = clip_bytes(4);
    const std::string c = channel_for("held");
    const std::string hevc = dir_.file("out.hevc"), err = dir_.file("err"), said = dir_.file("holder.out");
    worker_session server;
    if (k.attached) {
        std::string error;
        ASSERT_TRUE(server.start(c, error)) << error;
    }
    std::vector<std::string> args = ctl(c, "-", hevc, k.by_timeout ? std::vector<std::string>{"--timeout", "3"}
                                                                     : std::vector<std::string>{});
    if (k.attached)
        args = {VELLCORE_CTL_PATH, "--attach", c, "--opts", kFastOptions, "--timeout", k.by_timeout ? "3" : "600",
                "-", hevc};
    producer_pipe pipe;
    vctl::worker_process tool;
    ASSERT_TRUE(start_on_pipe(tool, pipe, args, err));
    ASSERT_TRUE(pipe.write(clip, kJobMs)) << read_file(err);
    std::string input;
    ASSERT_TRUE(wait_until(kJobMs, [&] { return !(input = module_input_of(c)).empty(); })) << read_file(err);

    vctl::worker_process holder;
    if (k.holder) {
        std::string error;
        ASSERT_TRUE(holder.start(LOCK_HOLDER_PATH, {LOCK_HOLDER_PATH, input}, error, said)) << error;
        ASSERT_TRUE(wait_for_text(said, "locked", kEndMs));
        ASSERT_TRUE(wait_until(kEndMs, [&] {
            return platform::read_stop_state(static_cast<std::uint32_t>(holder.pid())) ==
                   platform::stop_state::stopped;
        }));
    }
    const int worker = k.attached ? server.process.pid() : process_with_argument(worker_arguments_of(c));
    ASSERT_NE(worker, 0);
    ASSERT_EQ(::kill(worker, SIGSTOP), 0);
    // The next picture's room or commit needs the lock, or the stopped
    // worker's input fills: the controller stops reading and sleeps.
    std::string more;
    for (int i = 0; i < 1000; ++i)
        more += clip.substr(stream_header_size(clip), kFrameHeader + kPictureBytes);
    EXPECT_FALSE(pipe.write(more, kJobMs, [&] { return pipe.unread() > 0 && sleeps_on_a_futex(tool.pid()); }));
    if (!k.by_timeout) {
        ASSERT_EQ(::kill(tool.pid(), SIGTERM), 0);
        // Two signals in one pending slot would count as one.
        ASSERT_TRUE(wait_until(kEndMs, [&] { return !has_pending_signal(tool.pid(), SIGTERM); }));
        ASSERT_EQ(::kill(tool.pid(), SIGTERM), 0);
    }
    const bool ended = tool.wait_exit(kJobMs);
    // Whatever came of it, nothing stays stopped.
    if (k.holder)
        ::kill(holder.pid(), SIGCONT);
    ::kill(worker, SIGCONT);
    ASSERT_TRUE(ended) << "the controller is deaf to its " << (k.by_timeout ? "time-out" : "signals") << ": "
                       << read_file(err);
    const std::string text = read_file(err);
    EXPECT_EQ(tool.exit_code(), 1) << tool.describe_end() << text;
    if (!k.by_timeout)
        EXPECT_NE(text.find("interrupted again: the job was abandoned"), std::string::npos) << text;
    else if (k.holder)
        EXPECT_NE(text.find("process " + std::to_string(holder.pid()) + " was stopped while it held the lock of stream " +
                            input),
                  std::string::npos)
            << text;
    else // stopped inside a lock of its own or outside: either way named
        EXPECT_TRUE(text.find("pid " + std::to_string(worker)) != std::string::npos &&
                    text.find(" stopped") != std::string::npos)
            << text;
    const int written = units_written(text);
    if (written > 0)
        EXPECT_EQ(count_decoded_frames(hevc, dir_.path()), written) << text;
    else
        EXPECT_FALSE(std::filesystem::exists(hevc)) << text;
    if (k.holder) {
        ASSERT_TRUE(wait_for_text(said, "unlocked", kEndMs));
        ASSERT_TRUE(holder.wait_exit(kEndMs));
        EXPECT_EQ(holder.exit_code(), 0);
    }
    if (!k.attached) {
        EXPECT_EQ(process_with_argument(worker_arguments_of(c)), 0) << "the started worker was left running";
        return;
    }
    // Continued, the attached worker goes on serving.
    const std::string next = dir_.file("next.y4m"), next_err = dir_.file("next.err");
    write_y4m(next, kWidth, kHeight, 2);
    EXPECT_EQ(run_program({VELLCORE_CTL_PATH, "--attach", c, "--stop-worker", "--opts", kFastOptions, next,
                           dir_.file("next.hevc")},
                          kJobMs, "", next_err),
              0)
        << read_file(next_err);
    EXPECT_EQ(count_decoded_frames(dir_.file("next.hevc"), dir_.path()), 2);
    server.wait_end();
}

INSTANTIATE_TEST_SUITE_P(Cases, StoppedLockHolderTest,
                         ::testing::Values(stopped_holder_case{"StartedByTimeout", false, true},
                                           stopped_holder_case{"StartedBySecondSignal", false, false},
                                           stopped_holder_case{"AttachedByTimeout", true, true},
                                           stopped_holder_case{"AttachedBySecondSignal", true, false},
                                           stopped_holder_case{"StartedWorkerAloneByTimeout", false, true, false},
                                           stopped_holder_case{"AttachedWorkerAloneByTimeout", true, true, false}),
                         [](const ::testing::TestParamInfo<stopped_holder_case>& info) { return info.param.name; });

// A reader of the output that stops reading, the pipe full: the first
// termination signal still drains, the writes waiting on the reader, which
// may resume and then gets every picture fed; a second signal abandons the
// job however long the reader stays stopped. Then the controller ends with
// exit 1 and the abandon message, its worker stopped and nothing of the job
// left in /dev/shm. The reader is the test itself, which stops reading, or a
// process that is stopped; the output is standard output or a FIFO named as
// OUTPUT.
TEST_F(ControllerLifecycleTest, ReaderOfTheOutputThatStopsReadingYieldsToASecondSignal) {
    // Bounds of a test that fails only when the controller is stuck.
    constexpr std::uint32_t kAbandonMs = 60000;
    // What the reader takes before it stops: a few access units.
    constexpr std::uintmax_t kReadBeforeStopping = 1u << 20;
    struct row {
        const char* what;
        bool to_stdout;     // else the FIFO named as OUTPUT
        bool reader_process; // else the test reads
        bool second_signal;  // else the reader resumes after the first
    };
    const std::vector<row> rows = {
        {"standard output, the test stops reading, a second signal", true, false, true},
        {"a FIFO as OUTPUT, its reader stopped, a second signal", false, true, true},
        {"standard output, its reader stopped, then continued after one signal", true, true, false},
        {"a FIFO as OUTPUT, the test reads on after one signal", false, false, false},
    };
    const std::string clip = dir_.file("clip.y4m");
    // Far more output than the pipe holds, and more pictures than the
    // module's streams and the encoder hold once the pipe is full: the
    // input has not ended when the signals come.
    write_noise_y4m(clip, 320, 240, 200);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string c = channel_for("stopread");
        const std::string fifo = dir_.file("out.fifo"), got = dir_.file("got.hevc"), err = dir_.file("err");
        std::filesystem::remove(fifo);
        std::filesystem::remove(got);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        // The test's own ends of the FIFO: a reader, and a writer that only
        // looks whether the pipe has room.
        const int read_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(read_end, 0) << std::strerror(errno);
        int room_end = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(room_end, 0) << std::strerror(errno);
        std::string bytes;
        // Reads what the pipe holds now; false at its end.
        const auto read_some = [&] {
            char buffer[1 << 16];
            pollfd ready{read_end, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                return true;
            const ssize_t n = ::read(read_end, buffer, sizeof buffer);
            if (n > 0)
                bytes.append(buffer, static_cast<std::size_t>(n));
            return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
        };
        vctl::worker_process reader;
        std::string error;
        if (r.reader_process) {
            ASSERT_TRUE(reader.start("/bin/sh", {"/bin/sh", "-c", "exec cat < '" + fifo + "'"}, error, got)) << error;
            ASSERT_TRUE(wait_until(kEndMs, [&] { return holds_open(reader.pid(), fifo); }));
        }
        const std::vector<std::string> job =
            ctl(c, clip, r.to_stdout ? "-" : fifo, {"--opts", "--preset ultrafast --log-level none --qp 0"});
        vctl::worker_process tool;
        ASSERT_TRUE(r.to_stdout ? tool.start("/bin/sh", {"/bin/sh", "-c", "exec " + quoted(job) + "> '" + fifo + "'"},
                                             error, "", err)
                                : tool.start(job[0], job, error, "", err))
            << error;
        if (r.reader_process) {
            ::close(read_end);
            ASSERT_TRUE(wait_until(kJobMs, [&] {
                std::error_code ec;
                return std::filesystem::file_size(got, ec) >= kReadBeforeStopping && !ec;
            })) << read_file(err);
            reader.kill_now(SIGSTOP);
            ASSERT_TRUE(wait_until(kEndMs, [&] {
                return platform::read_stop_state(static_cast<std::uint32_t>(reader.pid())) ==
                       platform::stop_state::stopped;
            }));
        } else {
            ASSERT_TRUE(wait_until(kJobMs, [&] { return read_some() && bytes.size() >= kReadBeforeStopping; }))
                << read_file(err);
        }
        // Full: the controller's next write waits on the reader.
        ASSERT_TRUE(wait_until(kJobMs, [&] {
            pollfd full{room_end, POLLOUT, 0};
            return ::poll(&full, 1, 0) == 0;
        })) << read_file(err);
        ::close(room_end);
        ASSERT_TRUE(tool.running()) << read_file(err);
        ASSERT_EQ(::kill(tool.pid(), SIGTERM), 0);
        ASSERT_TRUE(wait_until(kEndMs, [&] { return !has_pending_signal(tool.pid(), SIGTERM); }));
        ASSERT_TRUE(wait_for_text(err, "interrupted: ending the input and draining", kEndMs)) << read_file(err);
        if (r.second_signal) {
            ASSERT_EQ(::kill(tool.pid(), SIGTERM), 0);
            ASSERT_TRUE(tool.wait_exit(kAbandonMs))
                << "the second signal did not end a write that waits on the reader: " << read_file(err);
        }
        // The reader reads on, to the end of the output.
        if (r.reader_process) {
            reader.kill_now(SIGCONT);
            EXPECT_TRUE(reader.wait_exit(kJobMs));
        } else {
            EXPECT_TRUE(wait_until(kJobMs, [&] { return !read_some(); }));
            ::close(read_end);
            std::ofstream(got, std::ios::binary) << bytes;
        }
        ASSERT_TRUE(tool.wait_exit(kJobMs)) << read_file(err);
        const std::string text = read_file(err);
        EXPECT_EQ(tool.exit_code(), 1) << tool.describe_end() << text;
        EXPECT_EQ(text.find("cannot write"), std::string::npos) << text;
        if (r.second_signal) {
            EXPECT_NE(text.find("interrupted again: the job was abandoned"), std::string::npos) << text;
            const int written = units_written(text);
            EXPECT_GT(written, 0) << text;
            // Every unit said written, and at most a part of the one after.
            const int decoded = count_decoded_frames(got, dir_.path());
            EXPECT_GE(decoded, written) << text;
            EXPECT_LE(decoded, written + 1) << text;
        } else {
            const std::string ended = "interrupted: the input was ended after ";
            const std::size_t at = text.find(ended);
            ASSERT_NE(at, std::string::npos) << text;
            EXPECT_EQ(count_decoded_frames(got, dir_.path()), std::atoi(text.c_str() + at + ended.size())) << text;
        }
        EXPECT_EQ(process_with_argument(worker_arguments_of(c)), 0) << "the worker was left running";
    }
}

// --attach to the channel of a worker that was killed idle says that nobody
// serves it and removes what the killed worker left of the channel.
TEST_F(ControllerLifecycleTest, AttachToAKilledWorkersChannelRemovesWhatItLeft) {
    worker_session s;
    std::string error;
    ASSERT_TRUE(s.start(channel_for("dead"), error)) << error;
    // The worker alone holds the channel when it dies.
    s.client.close();
    s.process.kill_now(SIGKILL);
    ASSERT_TRUE(s.process.wait_exit(kEndMs));
    // Its holds may outlast its reaping for a moment.
    ASSERT_TRUE(wait_until(kEndMs, [&] { return !vctl::channel_client::in_use(s.channel); }));
    ASSERT_EQ(leftover_objects(s.channel).size(), 16u) << ::testing::PrintToString(leftover_objects(s.channel));
    const std::string clip = dir_.file("clip.y4m"), err = dir_.file("err");
    write_y4m(clip, kWidth, kHeight, 2);
    EXPECT_EQ(run_program({VELLCORE_CTL_PATH, "--attach", s.channel, clip, dir_.file("out.hevc")}, kJobMs, "", err), 1);
    EXPECT_NE(read_file(err).find("no worker serves channel " + s.channel), std::string::npos) << read_file(err);
    EXPECT_EQ(leftover_objects(s.channel), std::vector<std::string>{});
}

// A signal that is ignored when the controller starts stays ignored, as with
// every POSIX tool and x265's command line: SIGHUP under nohup, SIGINT in a
// background job of a script. Sent to its whole process group, as a hangup
// or a Ctrl-C is, while it waits on its producer, it changes nothing: every
// picture is encoded and the exit status is 0. The worker, in a group of its
// own, goes on as well.
TEST_F(ControllerLifecycleTest, SignalsIgnoredAtStartStayIgnored) {
    struct row {
        const char* what;
        const char* ignored; // as the shell's trap names them
        int sent;
    };
    const std::vector<row> rows = {
        {"nohup", "HUP", SIGHUP},
        {"a background job of a script", "INT QUIT", SIGINT},
    };
    const int n = 12;
    const std::string clip = clip_bytes(n);
    const std::size_t cut = stream_header_size(clip) + frames_bytes(4);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string c = channel_for("ign");
        const std::string hevc = dir_.file("out.hevc"), err = dir_.file("err");
        std::vector<std::string> args = {"/bin/sh", "-c", std::string("trap '' ") + r.ignored + "; exec \"$@\"", "sh"};
        const std::vector<std::string> job = ctl(c, "-", hevc);
        args.insert(args.end(), job.begin(), job.end());
        producer_pipe pipe;
        platform::child_spawn_options how;
        how.stdin_fd = pipe.read_end();
        how.stderr_path = err;
        how.own_process_group = true;
        vctl::worker_process tool;
        std::string error;
        ASSERT_TRUE(tool.start(args[0], args, how, error)) << error;
        pipe.close_read_end();
        ASSERT_TRUE(pipe.write(clip.substr(0, cut), kJobMs)) << read_file(err);
        tool.signal_group(r.sent);
        // Time for a controller that took the signal to end the input.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(pipe.write(clip.substr(cut), kJobMs)) << read_file(err);
        pipe.end();
        ASSERT_TRUE(tool.wait_exit(kJobMs)) << read_file(err);
        EXPECT_EQ(tool.exit_code(), 0) << tool.describe_end() << read_file(err);
        EXPECT_EQ(count_decoded_frames(hevc, dir_.path()), n);
    }
}

// An output that is the input file is refused before anything is written,
// by whatever name it is reached.
TEST_F(ControllerLifecycleTest, OutputOverTheInputIsRefused) {
    const std::string clip = dir_.file("clip.y4m"), err = dir_.file("err");
    write_y4m(clip, kWidth, kHeight, 3);
    const std::string original = read_file(clip);
    std::filesystem::create_symlink(clip, dir_.file("symlink.y4m"));
    std::filesystem::create_hard_link(clip, dir_.file("hardlink.y4m"));
    const std::string ctl_path = VELLCORE_CTL_PATH;
    struct row {
        const char* what;
        std::string command;
        const char* says;
    };
    const std::vector<row> rows = {
        {"the same path", "'" + ctl_path + "' '" + clip + "' '" + clip + "'", "will not write "},
        {"a symbolic link", "'" + ctl_path + "' '" + clip + "' '" + dir_.file("symlink.y4m") + "'", "will not write "},
        {"a hard link", "'" + ctl_path + "' '" + clip + "' '" + dir_.file("hardlink.y4m") + "'", "will not write "},
        {"standard input", "'" + ctl_path + "' - '" + clip + "' < '" + clip + "'", "will not write "},
        {"standard output", "'" + ctl_path + "' '" + clip + "' - >> '" + clip + "'",
         "will not write standard output: it is the input file"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string c = channel_for("same");
        EXPECT_EQ(run_program({"/bin/sh", "-c", r.command + " --channel " + c + " 2> '" + err + "'"}, kJobMs), 1);
        EXPECT_NE(read_file(err).find(r.says), std::string::npos) << read_file(err);
        EXPECT_NE(read_file(err).find("it is the input file"), std::string::npos) << read_file(err);
        EXPECT_EQ(read_file(clip), original);
    }
}

// "-" as OUTPUT is standard output; progress and the closing line stay on
// standard error.
TEST_F(ControllerLifecycleTest, DashAsOutputIsStandardOutput) {
    const std::string clip = dir_.file("clip.y4m"), out = dir_.file("stdout.hevc"), err = dir_.file("err");
    write_y4m(clip, kWidth, kHeight, 5);
    EXPECT_EQ(run_program(ctl(channel_for("dash"), clip, "-"), kJobMs, out, err), 0) << read_file(err);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "-"));
    EXPECT_EQ(count_decoded_frames(out, dir_.path()), 5);
    EXPECT_NE(read_file(err).find("wrote standard output: 5 pictures"), std::string::npos) << read_file(err);
}

// A job that fails before its first access unit removes the output file it
// made, and leaves one that was there as it was; an output that cannot be
// written fails before any worker starts.
TEST_F(ControllerLifecycleTest, FailedSetUpLeavesTheOutputAsItWas) {
    const std::string clip = dir_.file("clip.y4m"), err = dir_.file("err");
    write_y4m(clip, kWidth, kHeight, 3);
    const std::string made = dir_.file("new.hevc"), kept = dir_.file("old.hevc");
    const std::string theirs = "someone else's";
    std::ofstream(kept) << theirs;
    struct row {
        const char* what;
        std::string worker;
        const char* says;
    };
    const std::vector<row> rows = {
        {"a worker that ends before it is ready", "/bin/false", "the worker ended"},
        {"a worker that cannot start", "/nonexistent/vellcore", "cannot start /nonexistent/vellcore"},
    };
    for (const row& r : rows)
        for (const std::string& output : {made, kept}) {
            SCOPED_TRACE(std::string(r.what) + ", " + output);
            const int code = run_program(
                {VELLCORE_CTL_PATH, "--worker", r.worker, "--channel", channel_for("gone"), clip, output}, kJobMs, "",
                err);
            EXPECT_EQ(code, 1) << read_file(err);
            EXPECT_NE(read_file(err).find(r.says), std::string::npos) << read_file(err);
        }
    EXPECT_FALSE(std::filesystem::exists(made));
    EXPECT_EQ(read_file(kept), theirs);

    const std::string worker = telling_worker();
    const std::string directory = dir_.file("a-directory");
    std::filesystem::create_directory(directory);
    EXPECT_EQ(run_program({VELLCORE_CTL_PATH, "--worker", worker, "--channel", channel_for("dir"), clip, directory},
                          kJobMs, "", err),
              1);
    EXPECT_NE(read_file(err).find("cannot write " + directory + ": Is a directory"), std::string::npos)
        << read_file(err);
    EXPECT_FALSE(std::filesystem::exists(started_marker())) << "a worker was started";
}

// The stream is the x265 command line's, byte for byte, given the settings
// the worker's open makes (repeated headers, HRD, no information SEI, the
// colour description of the size): the parameter sets once, at its start,
// whether the encoder repeats them in its keyframes or not, with an access
// unit delimiter in front or with HRD SEI after them. An output that was
// there, longer than the stream, is replaced whole.
TEST_F(ControllerLifecycleTest, StreamIsTheCommandLinesByteForByte) {
    if (run_program({"x265", "--version"}, 30000, "", dir_.file("version")) != 0)
        GTEST_SKIP() << "no x265 command line";
    const std::string clip = dir_.file("clip.y4m");
    write_y4m(clip, 96, 64, 30);
    const std::vector<std::string> rows = {
        "--preset ultrafast",
        "--preset medium --keyint 10",
        "--preset fast --no-repeat-headers",
        "--preset veryfast --aud --vbv-maxrate 300 --vbv-bufsize 300",
    };
    const std::vector<std::string> worker_settings = {"--repeat-headers", "--hrd",       "--no-info",
                                                      "--colorprim",      "smpte170m",   "--transfer",
                                                      "bt709",            "--colormatrix", "smpte170m"};
    for (const std::string& opts : rows) {
        SCOPED_TRACE(opts);
        const std::string theirs = dir_.file("theirs.hevc"), ours = dir_.file("ours.hevc");
        std::vector<std::string> x265 = {"x265", "--input", clip, "--output-depth", "12", "--log-level", "error",
                                         "--no-progress"};
        x265.insert(x265.end(), worker_settings.begin(), worker_settings.end());
        // Its options after the settings, as the worker's open reads them.
        std::istringstream words(opts);
        for (std::string w; words >> w;)
            x265.push_back(w);
        x265.insert(x265.end(), {"--output", theirs});
        ASSERT_EQ(run_program(x265, kJobMs), 0);
        std::ofstream(ours) << std::string(1u << 20, 'x');
        const std::string err = dir_.file("err");
        ASSERT_EQ(run_program({VELLCORE_CTL_PATH, "--worker", VELLCORE_PATH, "--channel", channel_for("x265"),
                               "--quiet", "--opts", opts + " --log-level none", clip, ours},
                              kJobMs, "", err),
                  0)
            << read_file(err);
        const std::string expected = read_file(theirs), got = read_file(ours);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "the streams differ";
    }
}

// Channel names that the worker's objects or its connect text cannot carry
// are refused before anything starts, with the limit; the longest that fits
// works end to end.
TEST_F(ControllerLifecycleTest, ChannelNamesAreCheckedFirst) {
    const std::string clip = dir_.file("clip.y4m"), hevc = dir_.file("out.hevc"), err = dir_.file("err");
    write_y4m(clip, kWidth, kHeight, 2);
    const std::string base = unique_channel("name");
    struct row {
        const char* what;
        std::string channel;
        int code;
        const char* says;
    };
    const std::vector<row> rows = {
        {"a blank", base + " x", 2, "holds a blank"},
        {"a tab", base + "\tx", 2, "holds a blank or other white space"},

        {"300 characters", base + std::string(300 - base.size(), 'x'), 2,
         "channel name of 300 characters is too long: at most 221"},
        {"one too many", base + std::string(222 - base.size(), 'x'), 2, "is too long: at most 221"},
        {"the longest", base + std::string(221 - base.size(), 'x'), 0, "wrote "},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::filesystem::remove(hevc);
        const auto args = ctl(r.channel, clip, hevc);
        EXPECT_EQ(run_program(args, kJobMs, "", err), r.code) << read_file(err);
        EXPECT_NE(read_file(err).find(r.says), std::string::npos) << read_file(err);
        EXPECT_EQ(std::filesystem::exists(hevc), r.code == 0);
    }
    EXPECT_EQ(run_program({VELLCORE_CTL_PATH, "--attach", "", clip, hevc}, kJobMs, "", err), 2);
    EXPECT_NE(read_file(err).find("the channel name must not be empty"), std::string::npos) << read_file(err);
    // Long names reach /dev/shm hashed behind their first part.
    EXPECT_TRUE(wait_until_no_objects(base, kEndMs)) << ::testing::PrintToString(leftover_objects(base));
}

// Standard streams closed when the tool starts lead to /dev/null, so none
// of its own objects is read or written as one: "-" on a closed stream is
// refused at once, and a job on files works with all three closed.
TEST_F(ControllerLifecycleTest, ClosedStandardStreamsAreNoneOfOurObjects) {
    const int n = 4;
    const std::string clip = dir_.file("clip.y4m"), hevc = dir_.file("out.hevc"), err = dir_.file("err");
    write_y4m(clip, kWidth, kHeight, n);
    struct row {
        const char* what;
        std::string input, output, redirections;
        int code;
        const char* says; // on standard error; null when it is closed
    };
    const std::vector<row> rows = {
        {"standard input for INPUT -", "-", hevc, "<&-", 1, "vellcore-ctl: standard input is closed"},
        {"standard output for OUTPUT -", clip, "-", ">&-", 1, "vellcore-ctl: standard output is closed"},
        {"all three, files named", clip, hevc, "<&- >&- 2>&-", 0, nullptr},
    };
    // A refusal comes at once: before any worker is started.
    const std::string worker = telling_worker();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::filesystem::remove(hevc);
        std::filesystem::remove(err);
        const std::vector<std::string> args = ctl(channel_for("closed"), r.input, r.output);
        const std::string command = "exec " + quoted(r.says != nullptr ? with_worker(args, worker) : args) +
                                    (r.says != nullptr ? "2> '" + err + "' " : "") + r.redirections;
        EXPECT_EQ(run_program({"/bin/sh", "-c", command}, kJobMs), r.code) << read_file(err);
        if (r.says != nullptr) {
            EXPECT_FALSE(std::filesystem::exists(started_marker())) << "not refused at once";
            EXPECT_NE(read_file(err).find(r.says), std::string::npos) << read_file(err);
            EXPECT_FALSE(std::filesystem::exists(hevc));
        } else {
            EXPECT_EQ(count_decoded_frames(hevc, dir_.path()), n);
        }
    }
}

// A named FIFO that no writer has opened yet: the tool waits for one without
// sitting in open(), so that the first SIGINT, SIGTERM or SIGHUP ends it at
// once with exit 1 and a message, having started nothing; a writer that
// comes has its clip read whole.
class FifoWithoutWriterTest : public ControllerLifecycleTest, public ::testing::WithParamInterface<int> {};

TEST_P(FifoWithoutWriterTest, SignalEndsTheWaitAndAWriterIsReadWhole) {
    const std::string fifo = dir_.file("in.fifo"), hevc = dir_.file("out.hevc"), err = dir_.file("err");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    for (const bool raw : {true, false}) {
        SCOPED_TRACE(raw ? "raw with --size" : "Y4M");
        const std::string c = channel_for("fifo");
        std::vector<std::string> extra;
        if (raw)
            extra = {"--size", "64x64", "--rate", "25"};
        vctl::worker_process tool;
        std::string error;
        ASSERT_TRUE(tool.start(VELLCORE_CTL_PATH, ctl(c, fifo, hevc, extra), error, "", err)) << error;
        // Its signal watch runs; then it opens the FIFO and waits. A wait
        // in open() would never show the FIFO held, so that wait is bounded.
        ASSERT_TRUE(wait_until(kJobMs, [&] { return blocks_signals(tool.pid(), {SIGINT, SIGTERM, SIGHUP}); }));
        wait_until(kEndMs, [&] { return holds_open(tool.pid(), fifo); });
        // No writer ever comes: only the signal can end the wait.
        tool.kill_now(GetParam());
        ASSERT_TRUE(tool.wait_exit(kEndMs)) << "the signal was not acted on while the FIFO had no writer";
        EXPECT_EQ(tool.exit_code(), 1) << tool.describe_end();
        EXPECT_NE(read_file(err).find("vellcore-ctl: interrupted before the input began"), std::string::npos)
            << read_file(err);
        EXPECT_FALSE(std::filesystem::exists(hevc));
        EXPECT_EQ(process_with_argument(worker_arguments_of(c)), 0) << "a worker was started";
    }

    const int n = 5;
    const std::string clip = clip_bytes(n);
    const std::string c = channel_for("fifo");
    vctl::worker_process tool;
    std::string error;
    ASSERT_TRUE(tool.start(VELLCORE_CTL_PATH, ctl(c, fifo, hevc), error, "", err)) << error;
    // The writer opens once the tool reads (before, a writer's open would
    // wait for ever should the tool fail), then writes the clip and leaves.
    int writer = -1;
    ASSERT_TRUE(wait_until(kJobMs, [&] {
        writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
    })) << read_file(err);
    EXPECT_TRUE(write_within(writer, clip, kJobMs)) << read_file(err);
    ::close(writer);
    ASSERT_TRUE(tool.wait_exit(kJobMs)) << read_file(err);
    EXPECT_EQ(tool.exit_code(), 0) << read_file(err);
    EXPECT_EQ(count_decoded_frames(hevc, dir_.path()), n);
}

INSTANTIATE_TEST_SUITE_P(IntTermHup, FifoWithoutWriterTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         signal_name);

// What an input's header or the command line says of the rate and size is
// judged before anything starts, and the refusal names the input, never an
// option the user did not give.
TEST_F(ControllerLifecycleTest, InputRefusalsNameTheInput) {
    const std::string clip = dir_.file("clip.y4m"), fast = dir_.file("fast.y4m"), hevc = dir_.file("out.hevc"),
                      err = dir_.file("err");
    write_y4m(clip, kWidth, kHeight, 3);
    {
        std::string bytes = read_file(clip);
        bytes.replace(bytes.find("F25:1"), 5, "F4294967295:1");
        std::ofstream(fast, std::ios::binary) << bytes;
    }
    struct row {
        const char* what;
        std::vector<std::string> args;
        int code;
        std::string says;
    };
    const std::string tool = VELLCORE_CTL_PATH;
    const std::vector<row> rows = {
        {"a Y4M rate the encoder cannot time", {tool, fast, hevc}, 1,
         "vellcore-ctl: Y4M: the clip's frame rate F4294967295:1 is out of range"},
        {"a raw rate the encoder cannot time", {tool, "--size", "64x64", "--rate", "4294967295", clip, hevc}, 2,
         "vellcore-ctl: --rate 4294967295: out of range"},
        {"a size given that is not the Y4M header's", {tool, "--size", "32x32", clip, hevc}, 1,
         clip + " is a Y4M stream of 64x64 at 25 pictures a second: --size 32x32 does not match its header"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> args = r.args;
        args.insert(args.begin() + 1, {"--channel", channel_for("refused")});
        EXPECT_EQ(run_program(args, kJobMs, "", err), r.code) << read_file(err);
        const std::string text = read_file(err);
        EXPECT_NE(text.find(r.says), std::string::npos) << text;
        EXPECT_EQ(text.find("--preset"), std::string::npos) << text;
        EXPECT_FALSE(std::filesystem::exists(hevc));
    }
}

} // namespace
