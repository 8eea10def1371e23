// The picture loop across two processes: the module runs here, a spawned
// peer (encode_peer) is the controller on the other side of real streams.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "core_config.h"
#include "fifo_stream.h"
#include "module_x265_encode.h"
#include "stream_util.h"

// posix_spawn is given the test's own environment, so the peer inherits it.
extern char **environ;

namespace vellcore {
namespace {

using namespace encode_test;

constexpr std::int32_t stream_size = 1 << 20;

// The peer's exit code, or -1 when it had to be killed at the time limit.
int wait_peer(pid_t pid, int limit_ms) {
    // Polls with WNOHANG every 20 ms instead of blocking, so a hung peer is killed and reaped at
    // the limit rather than stalling the test; a peer that a signal ends also yields -1.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

pid_t spawn_peer(std::vector<std::string> args) {
    // ENCODE_PEER_PATH serves as both the program and argv[0]; the argv pointers point into args,
    // which outlives the spawn call.
    args.insert(args.begin(), ENCODE_PEER_PATH);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, ENCODE_PEER_PATH, nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

// Owns one module and the thread that runs and then closes it; if that thread is still running,
// the destructor cancels it through the shared config, so a failed assertion never leaves the
// thread behind.
struct module_run {
    std::shared_ptr<core_config> config = std::make_shared<core_config>();
    std::shared_ptr<module_x265_encode> module = std::make_shared<module_x265_encode>(config);
    std::string in = unique_name("xin"), out = unique_name("xout");
    std::future<void> thread;
    bool ready() {
        mobile::message_ptr reply;
        module->connect_streams(connect_request(in, stream_size, out, stream_size), reply);
        mobile::message_ptr headers;
        module->open(open_message(64, 64, "--preset ultrafast --bframes 2"), headers);
        // Only the open reply is checked; the connect reply is thrown away.
        return headers != nullptr;
    }
    void start() {
        auto m = module;
        // run and close happen on the same thread, so close follows the end of the picture loop
        // however that loop ended.
        thread = std::async(std::launch::async, [m] {
            m->run();
            m->close();
        });
    }
    bool ended_within(int ms) { return thread.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready; }
    // True once another process holds both of the module's streams.
    bool peer_holds_streams_within(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Waiting for both HeldByOthers flags shows that the peer process holds both streams
        // before the test starts asserting that the module keeps waiting.
        while (!(module->input_stream()->HeldByOthers() && module->output_stream()->HeldByOthers())) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    ~module_run() {
        // ended_within(0) checks without blocking; the cancel is needed only while the thread is
        // still running.
        if (thread.valid() && !ended_within(0)) {
            config->cancel();
            thread.wait();
        }
    }
};

TEST(CrossProcess, PicturesInBlocksOutEachWithItsOwnHeader) {
    std::string in_name, out_name;
    {
        module_run m;
        in_name = m.in;
        out_name = m.out;
        ASSERT_TRUE(m.ready());
        m.start();
        // The peer feeds 8 pictures, ends the input, and exits 0 only if 8 blocks came back, each
        // with its own input header, and the output ended.
        const pid_t peer = spawn_peer({"feed", m.in, m.out, std::to_string(stream_size), "8"});
        ASSERT_GT(peer, 0);
        EXPECT_EQ(wait_peer(peer, 60000), 0);
        EXPECT_TRUE(m.ended_within(20000));
    }
    // Checked after the module_run scope has closed, so the shared objects of both streams must be
    // gone once the module and its thread are destroyed.
    EXPECT_TRUE(no_shared_objects_left(in_name));
    EXPECT_TRUE(no_shared_objects_left(out_name));
}

TEST(CrossProcess, EndedInputGivesEndedOutput) {
    std::string in_name, out_name;
    {
        module_run m;
        in_name = m.in;
        out_name = m.out;
        ASSERT_TRUE(m.ready());
        m.start();
        // The end peer ends the input without writing anything, so the module must end its output
        // with no block.
        const pid_t peer = spawn_peer({"end", m.in, m.out, std::to_string(stream_size)});
        ASSERT_GT(peer, 0);
        EXPECT_EQ(wait_peer(peer, 30000), 0);
        EXPECT_TRUE(m.ended_within(20000));
    }
    EXPECT_TRUE(no_shared_objects_left(in_name));
    EXPECT_TRUE(no_shared_objects_left(out_name));
}

TEST(CrossProcess, CancelWhileWaitingEndsTheThread) {
    std::string in_name, out_name;
    {
        module_run m;
        in_name = m.in;
        out_name = m.out;
        ASSERT_TRUE(m.ready());
        m.start();
        const pid_t peer = spawn_peer({"idle", m.in, m.out, std::to_string(stream_size)});
        ASSERT_GT(peer, 0);
        // The module waits on the input of a live peer, and goes on waiting.
        EXPECT_TRUE(m.peer_holds_streams_within(20000));
        // 500 ms without ending shows that the module keeps waiting on the idle input instead of
        // treating an empty input as ended.
        EXPECT_FALSE(m.ended_within(500));
        m.config->cancel();
        EXPECT_TRUE(m.ended_within(10000));
        // The idle peer exits 0 only once the output has ended, so this also checks that the
        // cancel ended the output.
        EXPECT_EQ(wait_peer(peer, 30000), 0);
    }
    EXPECT_TRUE(no_shared_objects_left(in_name));
    EXPECT_TRUE(no_shared_objects_left(out_name));
}

} // namespace
} // namespace vellcore
