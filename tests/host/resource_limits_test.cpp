// The worker and the tool under a user's limits: few processes (ulimit -u),
// a file-size limit below a stream's size (ulimit -f), few open files
// (ulimit -n). Each limit ends a job, or a request, with an error that names
// it; nothing dies of a signal and nothing stays in /dev/shm. The limits are
// set by limited_run in the child alone; the kernel holds root to no process
// limit, so those jobs run as a user of their own.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "channel_client.h"
#include "fifo_message.h"
#include "host_test_support.h"
#include "job_protocol.h"
#include "worker_process.h"

namespace {

using namespace host_test;

constexpr std::uint32_t kWorkerEndMs = 20000;
constexpr std::uint32_t kJobMs = 120000;
constexpr std::uint32_t kReplyMs = 20000;
// Longest wait for what a process held in /dev/shm to go once it has ended.
constexpr std::uint32_t kGoneMs = 30000;
constexpr std::int32_t kPictureSide = 64;
constexpr int kPictures = 5;
// Pool and frame threads fixed, so that the number of threads a job needs
// does not grow with the machine's cores.
constexpr const char* kSmallThreadsOptions = "--preset ultrafast --pools 3 --frame-threads 1";

const std::string kFileSizeCause = "a file-size limit below the size of the shared memory";
const std::string kOpenFilesCause = "too many open files";
const std::string kNoThread = "Resource temporarily unavailable";

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The command line behind limited_run with its limit words.
std::vector<std::string> limited(const std::vector<std::string>& limits, const std::vector<std::string>& command) {
    std::vector<std::string> args = {LIMITED_RUN_PATH};
    args.insert(args.end(), limits.begin(), limits.end());
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

class ResourceLimitsTest : public channel_test {
protected:
    temp_dir dir_;
};

// ---- the worker ---------------------------------------------------------------------

struct channel_limit_case {
    const char* name;
    std::vector<std::string> limit;
    std::string said; // after the channel's name
};

TEST_F(ResourceLimitsTest, WorkerThatCannotOpenItsChannelEndsNamingTheLimit) {
    const std::vector<channel_limit_case> cases = {
        // The control block fits, the payload's three tries do not.
        {"payload", {"--fsize", "65536"}, "': 580.00 1 262144 (" + kFileSizeCause + ")"},
        // Not even the control block fits.
        {"control block", {"--fsize", "16384"}, "-re (" + kFileSizeCause + ")"},
        {"open files", {"--nofile", "12"}, " (" + kOpenFilesCause + ")"},
    };
    for (const channel_limit_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string channel = channel_for("wlim");
        const std::string err = dir_.file("err");
        const int code = run_program(limited(c.limit, {VELLCORE_PATH, "x", channel, "1048576"}), kWorkerEndMs, "", err);
        const std::string text = read_file(err);
        EXPECT_EQ(code, 1) << text;
        EXPECT_TRUE(has(text, "cannot open the channel streams of '" + channel)) << text;
        EXPECT_TRUE(has(text, c.said)) << text;
        // Before the ready event: nothing of the channel was left to see.
        EXPECT_TRUE(wait_until_no_objects(channel, kGoneMs)) << "left behind by channel " << channel;
    }
}

// Sets a running process's soft limit, at most its hard one, so that it can
// be raised again; the test's own limits stay as they are.
void set_soft_limit(int pid, __rlimit_resource resource, rlim_t value) {
    rlimit limit{};
    ASSERT_EQ(prlimit(pid, resource, nullptr, &limit), 0);
    limit.rlim_cur = std::min(value, limit.rlim_max);
    ASSERT_EQ(prlimit(pid, resource, &limit, nullptr), 0);
}

int open_descriptors(int pid) {
    int n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++n;
    return n;
}

TEST_F(ResourceLimitsTest, ModuleStreamsBeyondALimitAreAnErrorReplyAndTheWorkerServesOn) {
    worker_session s;
    // The limits are lowered on the running worker, below what it started
    // with, and raised again to that.
    s.launcher = {LIMITED_RUN_PATH, "--nofile", "1024", "--"};
    const std::string err = dir_.file("worker-err");
    std::string error;
    ASSERT_TRUE(s.start(channel_for("mlim"), error, {}, err)) << error;
    vctl::reply_message reply;
    ASSERT_TRUE(s.client.call(mobile::fifo_create_module, vctl::x265_module_type, 0, 0, nullptr, 0, reply, kReplyMs,
                              error))
        << error;
    const std::uint32_t handle = reply.header.module_handle;
    const auto connect = [&](const std::string& in, const std::string& out, std::int32_t size, std::string& why) {
        const std::string text = vctl::build_connect_text(in, size, out, size);
        return s.client.call(mobile::fifo_module_connect, vctl::x265_module_type, handle, 0, text.data(), text.size(),
                             reply, kReplyMs, why);
    };

    // 16 MiB streams, tried at 16, 12 and 8 MiB, under a limit of 2 MiB.
    set_soft_limit(s.process.pid(), RLIMIT_FSIZE, 2u << 20);
    const std::string big_in = s.channel + "-in16m";
    EXPECT_FALSE(connect(big_in, s.channel + "-out16m", 16 << 20, error));
    // The memory error's entries as a peer may read them; the reason beside.
    EXPECT_EQ(error, "error reply: 580.00 1 4194304");
    EXPECT_TRUE(wait_for_text(err, "vellcore: stream " + big_in + ": 580.00 1 4194304 (" + kFileSizeCause + ")",
                              kGoneMs))
        << read_file(err);
    EXPECT_TRUE(wait_until_no_objects(big_in, kGoneMs));

    // Room for the input stream's five objects and two of the output's.
    set_soft_limit(s.process.pid(), RLIMIT_NOFILE, static_cast<rlim_t>(open_descriptors(s.process.pid()) + 7));
    const std::string out = s.channel + "-outfd";
    EXPECT_FALSE(connect(s.channel + "-infd", out, 1 << 20, error));
    EXPECT_EQ(error, "error reply: module_base output fifostream open failed " + out + " (" + kOpenFilesCause + ")");
    EXPECT_TRUE(wait_until_no_objects(out, kGoneMs));

    set_soft_limit(s.process.pid(), RLIMIT_NOFILE, 1024);
    EXPECT_TRUE(connect(s.channel + "-in1m", s.channel + "-out1m", 1 << 20, error)) << error;
    EXPECT_EQ(s.stop(), 0);
}

// ---- the tool -----------------------------------------------------------------------

struct tool_limit_case {
    const char* name;
    std::vector<std::string> limit;
    int code;
    std::vector<std::string> said;
    // The undefined-behaviour checker's own type probes need descriptors:
    // held to too few, it ends a sanitized tool before the tool can speak.
    bool without_sanitizers = false;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST_F(ResourceLimitsTest, ToolUnderALimitNamesItAndLeavesNothing) {
    const std::string input = dir_.file("in.y4m");
    write_y4m(input, kPictureSide, kPictureSide, kPictures);
    const std::vector<tool_limit_case> cases = {
        // Its own reply stream of 1 MiB: 1, 0.75 and 0.5 MiB do not fit.
        {"own stream", {"--fsize", "65536"}, 1, {"-re: 580.00 1 262144 (" + kFileSizeCause + ")"}},
        {"own open files", {"--nofile", "16"}, 1, {"cannot open stream", "(" + kOpenFilesCause + ")"}, true},
        // The channel fits; the worker's 4 MiB module stream does not, even
        // at 2 MiB.
        {"worker's stream", {"--fsize", "1048576"}, 1,
         {"connect: error reply: 580.00 1 1048576", "580.00 1 1048576 (" + kFileSizeCause + ")"}},
        // Reduced to the 2 MiB that the limit allows, the stream serves.
        {"reduced stream", {"--fsize", "2097152"}, 0, {}},
    };
    for (const tool_limit_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.without_sanitizers && kSanitized)
            continue;
        const std::string channel = channel_for("tlim");
        const std::string output = dir_.file("out.hevc");
        const std::string err = dir_.file("err");
        const int code = run_program(limited(c.limit, {VELLCORE_CTL_PATH, "--quiet", "--channel", channel, "--opts",
                                                       "--preset ultrafast", input, output}),
                                     kJobMs, "", err);
        const std::string text = read_file(err);
        EXPECT_EQ(code, c.code) << text;
        for (const std::string& part : c.said)
            EXPECT_TRUE(has(text, part)) << "no '" << part << "' in: " << text;
        EXPECT_FALSE(has(text, "killed by signal")) << text;
        EXPECT_EQ(std::filesystem::exists(output), c.code == 0);
        std::filesystem::remove(output);
        EXPECT_TRUE(wait_until_no_objects(channel, kGoneMs)) << "left behind by channel " << channel;
    }
}

// The tool, the worker and a clip where a user of the test's own can reach
// them, and that user's ids: the kernel holds root to no process limit.
class FewProcessesTest : public ResourceLimitsTest {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to run the jobs as a user of their own whom the process limit holds";
        namespace fs = std::filesystem;
        fs::permissions(dir_.path(), fs::perms::all);
        fs::copy_file(VELLCORE_CTL_PATH, tool_);
        fs::copy_file(VELLCORE_PATH, worker_);
        write_y4m(input_, kPictureSide, kPictureSide, kPictures);
        fs::permissions(input_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }

    // A user no process has, a new one for every call: whatever a run left
    // exiting counts against no other.
    std::string fresh_user() {
        static unsigned runs = 0;
        return std::to_string(0x60000000u + (static_cast<unsigned>(getpid()) & 0xfffffu) * 0x100u + ++runs);
    }

    // The tool's command line as that user, held to processes.
    std::vector<std::string> tool_as(const std::string& user, int processes, const std::vector<std::string>& args) {
        std::vector<std::string> command = {tool_, "--quiet"};
        command.insert(command.end(), args.begin(), args.end());
        return limited({"--nproc", std::to_string(processes), "--uid", user}, command);
    }

    const std::string tool_ = dir_.file("vellcore-ctl");
    const std::string worker_ = dir_.file("vellcore");
    const std::string input_ = dir_.file("in.y4m");
};

// Every thread a job needs, the tool's and the worker's (the encoder's own
// among them), fails in its turn as the limit grows by one: each failure
// ends the job with the system's reason, exit status 1, never an abort or a
// hang, until the limit lets the job through.
TEST_F(FewProcessesTest, EveryJobEndsWithTheReasonUntilOneFits) {
    constexpr int kMostProcesses = 64;
    bool fitted = false;
    bool encoder_refused = false;
    for (int n = 2; n <= kMostProcesses && !fitted; ++n) {
        const std::string channel = channel_for("nproc");
        const std::string output = dir_.file("out-" + std::to_string(n) + ".hevc");
        const std::string err = dir_.file("err");
        const int code = run_program(tool_as(fresh_user(), n,
                                             {"--worker", worker_, "--channel", channel, "--opts",
                                              kSmallThreadsOptions, input_, output}),
                                     kJobMs, "", err);
        const std::string text = read_file(err);
        SCOPED_TRACE("ulimit -u " + std::to_string(n) + ": " + text);
        EXPECT_TRUE(code == 0 || code == 1) << "exit code " << code;
        EXPECT_FALSE(has(text, "killed by signal"));
        EXPECT_FALSE(has(text, "terminate called"));
        if (code == 1) {
            EXPECT_TRUE(has(text, kNoThread));
        }
        if (has(text, "encoder open: error reply:")) {
            encoder_refused = true;
            EXPECT_TRUE(has(text, "cannot start the encoder's threads: " + kNoThread));
        }
        EXPECT_TRUE(wait_until_no_objects(channel, kGoneMs)) << "left behind by channel " << channel;
        fitted = code == 0;
    }
    EXPECT_TRUE(fitted) << "no job fitted " << kMostProcesses << " processes";
    EXPECT_TRUE(encoder_refused) << "no limit fell among the encoder's own threads";
}

// An open refused for want of threads leaves the worker serving: the open
// the library could not finish completes once the job's tool is gone, is
// closed, and the next job, which needs fewer threads, fits.
TEST_F(FewProcessesTest, AttachedWorkerWhoseEncoderFoundTooFewThreadsServesTheNextJob) {
    // Worker 3 (main, signal watch, control), tool 2, the open's own thread
    // and the encoder's 4 + 1 are 11, one more than the limit; without the
    // tool the open fits. The second job's encoder needs 1 + 1.
    constexpr int kLimit = 10;
    constexpr int kServingThreads = 3;
    const std::string user = fresh_user();
    const std::string channel = channel_for("nattach");
    vctl::worker_process worker;
    std::string error;
    ASSERT_TRUE(worker.start(LIMITED_RUN_PATH,
                             limited({"--nproc", std::to_string(kLimit), "--uid", user},
                                     {worker_, "x", channel, "1048576"}),
                             error, "", dir_.file("worker-err")))
        << error;
    const auto serving_alone = [&] {
        for (int waited = 0; waited < 200; ++waited) {
            if (usage_of(worker.pid()).threads == kServingThreads)
                return true;
            usleep(100 * 1000);
        }
        return false;
    };
    ASSERT_TRUE(serving_alone()) << usage_of(worker.pid()).threads << " threads";

    const std::string err = dir_.file("err");
    EXPECT_EQ(run_program(tool_as(user, kLimit,
                                  {"--attach", channel, "--opts", "--preset ultrafast --pools 4 --frame-threads 1",
                                   input_, dir_.file("first.hevc")}),
                          kJobMs, "", err),
              1);
    EXPECT_TRUE(has(read_file(err), "cannot start the encoder's threads: " + kNoThread)) << read_file(err);
    EXPECT_TRUE(serving_alone()) << usage_of(worker.pid()).threads << " threads";

    EXPECT_EQ(run_program(tool_as(user, kLimit,
                                  {"--attach", channel, "--stop-worker", "--opts",
                                   "--preset ultrafast --pools 1 --frame-threads 1", input_, dir_.file("second.hevc")}),
                          kJobMs, "", err),
              0)
        << read_file(err);
    EXPECT_TRUE(worker.wait_exit(kWorkerEndMs));
    EXPECT_EQ(worker.exit_code(), 0) << read_file(dir_.file("worker-err"));
}

} // namespace
