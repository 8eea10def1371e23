// Children and inputs as the controller needs them: a child that starts with
// the default signal actions whatever its parent ignores, a child tied to the
// thread that started it, a read that a wake-up ends while its producer is
// silent, and a FIFO whose open a wake-up ends while it has no writer.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child_process.h"
#include "kernel_test_util.h"
#include "termination_signals.h"
#include "wakeable_input.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::uint32_t kChildMs = 20000;

// Waits for the child's end; false when it outlives timeout_ms (it is then
// killed and reaped).
bool wait_end(int pid, platform::child_end& end, std::uint32_t timeout_ms) {
    const auto start = steady_clock::now();
    while (platform::child_running(pid, end)) {
        if (steady_clock::now() - start > milliseconds(timeout_ms)) {
            platform::signal_child(pid, SIGKILL);
            while (platform::child_running(pid, end))
                platform::wait_child_end(pid, 100);
            return false;
        }
        platform::wait_child_end(pid, 100);
    }
    return true;
}

// A pipe whose ends close with the test.
struct test_pipe {
    int read_end = -1;
    int write_end = -1;
    test_pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~test_pipe() {
        close_write_end();
        if (read_end >= 0)
            ::close(read_end);
    }
    void close_write_end() {
        if (write_end >= 0)
            ::close(write_end);
        write_end = -1;
    }
};

// What the parent ignores (a controller ignores SIGPIPE and SIGXFSZ, and
// blocks its termination signals) the child does not inherit.
TEST(ChildProcess, StartsWithDefaultSignalActions) {
    platform::ignore_write_signals();
    platform::termination_watch watch([] {}, {SIGINT, SIGTERM, SIGHUP});
    for (const char* sig : {"PIPE", "XFSZ", "HUP", "TERM"}) {
        SCOPED_TRACE(sig);
        std::string error;
        const int pid = platform::spawn_child(
            "/bin/sh", {"/bin/sh", "-c", std::string("kill -") + sig + " $$; exit 0"}, {}, error);
        ASSERT_GT(pid, 0) << error;
        platform::child_end end;
        ASSERT_TRUE(wait_end(pid, end, kChildMs));
        EXPECT_TRUE(end.signalled) << "exit code " << end.code;
    }
    std::signal(SIGPIPE, SIG_DFL);
    std::signal(SIGXFSZ, SIG_DFL);
}

// The parent-death signal comes when the starting thread ends, which is
// what the death of the whole process brings about.
TEST(ChildProcess, ParentDeathSignalFollowsTheStartingThread) {
    int pid = -1;
    std::string error;
    std::thread starter([&] {
        platform::child_spawn_options how;
        how.parent_death_signal = SIGTERM;
        pid = platform::spawn_child("sleep", {"sleep", "30"}, how, error);
    });
    starter.join();
    ASSERT_GT(pid, 0) << error;
    platform::child_end end;
    ASSERT_TRUE(wait_end(pid, end, kChildMs)) << "the child outlived the thread that started it";
    EXPECT_TRUE(end.signalled);
    EXPECT_EQ(end.code, SIGTERM);
}

// Held, the signal waits for the program to take it (the worker reads it
// through its termination watch); this one never does, and ends on its own.
TEST(ChildProcess, HeldParentDeathSignalStaysPending) {
    int pid = -1;
    std::string error;
    std::thread starter([&] {
        platform::child_spawn_options how;
        how.parent_death_signal = SIGTERM;
        how.hold_parent_death_signal = true;
        // sleep leaves its signal mask as it found it (a shell would not).
        pid = platform::spawn_child("sleep", {"sleep", "0.3"}, how, error);
    });
    starter.join();
    ASSERT_GT(pid, 0) << error;
    platform::child_end end;
    ASSERT_TRUE(wait_end(pid, end, kChildMs));
    EXPECT_FALSE(end.signalled);
    EXPECT_EQ(end.code, 0);
}

TEST(ChildProcess, StandardInputFromADescriptorAndAClearStartFailure) {
    test_pipe in;
    ASSERT_GE(in.read_end, 0);
    ASSERT_EQ(::write(in.write_end, "abc", 3), 3);
    in.close_write_end();
    platform::child_spawn_options how;
    how.stdin_fd = in.read_end;
    std::string error;
    // Exits 0 only when it read exactly what the pipe held.
    const int pid = platform::spawn_child("/bin/sh", {"/bin/sh", "-c", "test \"$(cat)\" = abc"}, how, error);
    ASSERT_GT(pid, 0) << error;
    platform::child_end end;
    ASSERT_TRUE(wait_end(pid, end, kChildMs));
    EXPECT_FALSE(end.signalled);
    EXPECT_EQ(end.code, 0);

    EXPECT_EQ(platform::spawn_child("/no/such/program", {"x"}, {}, error), -1);
    EXPECT_NE(error.find("cannot start /no/such/program: No such file or directory"), std::string::npos) << error;
    EXPECT_EQ(platform::spawn_child("no-such-program-on-path", {"x"}, {}, error), -1);
}

// Data and the end come through as from any stream; a raised wake ends a
// read that waits on a silent producer, and every read after it.
TEST(WakeableReader, ReadsUntilTheEndOrTheWake) {
    test_pipe in;
    ASSERT_GE(in.read_end, 0);
    platform::wake_signal wake;
    std::FILE* from = ::fdopen(::dup(in.read_end), "rb");
    ASSERT_NE(from, nullptr);
    std::FILE* f = platform::open_wakeable_reader(from, true, wake);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::write(in.write_end, "hello", 5), 5);
    char buf[8] = {};
    ASSERT_EQ(std::fread(buf, 1, 5, f), 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");

    // Nothing more comes, the pipe stays open: only the wake ends the read,
    // raised once the read sleeps.
    const pid_t reader = ::gettid();
    bool read_slept = false;
    std::thread raiser([&] {
        read_slept = kernel_test::wait_until_asleep(reader, milliseconds(kChildMs));
        wake.raise();
    });
    const auto start = steady_clock::now();
    EXPECT_EQ(std::fread(buf, 1, 1, f), 0u);
    raiser.join();
    EXPECT_TRUE(read_slept);
    EXPECT_LT(steady_clock::now() - start, milliseconds(2 * kChildMs));
    EXPECT_TRUE(std::ferror(f));
    EXPECT_FALSE(std::feof(f));
    std::clearerr(f);
    ASSERT_EQ(::write(in.write_end, "x", 1), 1);
    EXPECT_EQ(std::fread(buf, 1, 1, f), 0u) << "a read after the wake";
    EXPECT_EQ(std::fclose(f), 0);

    // Without a wake, the end of the input is a clean end.
    test_pipe ended;
    platform::wake_signal quiet;
    std::FILE* g = platform::open_wakeable_reader(::fdopen(::dup(ended.read_end), "rb"), true, quiet);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(::write(ended.write_end, "ab", 2), 2);
    ended.close_write_end();
    EXPECT_EQ(std::fread(buf, 1, 8, g), 2u);
    EXPECT_TRUE(std::feof(g));
    EXPECT_FALSE(std::ferror(g));
    EXPECT_EQ(std::fclose(g), 0);
}

// A FIFO opened with no writer: the open waits until a writer has sent
// bytes or has come and gone, and ends on a wake while none has come. The
// writers open without blocking, once the open has made a reader.
TEST(InputFile, FifoWaitsForItsWriterOrTheWake) {
    const std::string fifo = (std::filesystem::temp_directory_path() /
                              ("vellcore-fifo-test-" + std::to_string(::getpid())))
                                 .string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto writer = [&](const std::string& bytes) {
        return std::thread([&fifo, bytes] {
            const auto start = steady_clock::now();
            int fd = -1;
            while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
                   steady_clock::now() - start < milliseconds(kChildMs))
                std::this_thread::sleep_for(milliseconds(10));
            if (fd < 0)
                return;
            if (!bytes.empty()) {
                EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            }
            ::close(fd);
        });
    };
    struct fifo_case {
        const char* what;
        std::string bytes;
    } cases[] = {{"a writer that sends bytes", "hello"}, {"a writer that leaves without a byte", ""}};
    for (const fifo_case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::wake_signal wake;
        std::thread w = writer(c.bytes);
        std::FILE* f = platform::open_input_file(fifo.c_str(), wake);
        ASSERT_NE(f, nullptr) << std::strerror(errno);
        w.join();
        char buf[8] = {};
        EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), c.bytes.size());
        EXPECT_EQ(std::string(buf, c.bytes.size()), c.bytes);
        EXPECT_TRUE(std::feof(f));
        EXPECT_EQ(std::fclose(f), 0);
    }

    // No writer comes: only the wake ends the open, raised once it sleeps.
    platform::wake_signal wake;
    const pid_t opener = ::gettid();
    bool open_slept = false;
    std::thread raiser([&] {
        open_slept = kernel_test::wait_until_asleep(opener, milliseconds(kChildMs));
        wake.raise();
    });
    const auto start = steady_clock::now();
    errno = 0;
    EXPECT_EQ(platform::open_input_file(fifo.c_str(), wake), nullptr);
    EXPECT_EQ(errno, EINTR);
    raiser.join();
    EXPECT_TRUE(open_slept);
    EXPECT_LT(steady_clock::now() - start, milliseconds(2 * kChildMs));
    ::unlink(fifo.c_str());
}

} // namespace
