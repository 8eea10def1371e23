// Writing the output to a reader that takes it at its own pace, a pipe's or
// a socket's: one that reads gets every byte in order, after what the stream
// had buffered; one that never reads holds a write only until the writer
// gives up; one that went away fails the write with EPIPE. The descriptor
// stays blocking. Files and devices are no such reader.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kernel_test_util.h"
#include "output_file.h"
#include "termination_signals.h"

namespace {

using std::chrono::milliseconds;

// Far above what any call here takes; only a write stuck in the kernel
// reaches it.
constexpr milliseconds kCallLimit{60000};
// More than a pipe or a socket buffer holds, and no whole number of pipe
// pieces.
constexpr std::size_t kDataBytes = (4u << 20) + 123;

enum class kind { pipe, socket };

const char* name_of(kind k) { return k == kind::pipe ? "Pipe" : "Socket"; }
void PrintTo(kind k, std::ostream* os) { *os << name_of(k); }
std::string kind_name(const ::testing::TestParamInfo<kind>& info) { return name_of(info.param); }

// The two ends of a pipe or a stream socket; the writing end as a stdio
// stream, as the controller holds its output.
struct reader_link {
    int read_end = -1;
    std::FILE* out = nullptr;

    explicit reader_link(kind k) {
        int fds[2];
        const bool made = k == kind::pipe ? ::pipe2(fds, O_CLOEXEC) == 0
                                          : ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
        if (!made)
            return;
        read_end = fds[0];
        out = ::fdopen(fds[1], "wb");
    }
    ~reader_link() {
        close_out();
        close_read_end();
    }
    reader_link(const reader_link&) = delete;
    reader_link& operator=(const reader_link&) = delete;

    void close_out() {
        if (out != nullptr)
            std::fclose(out);
        out = nullptr;
    }
    void close_read_end() {
        if (read_end >= 0)
            ::close(read_end);
        read_end = -1;
    }
    // Everything the read end holds now, without waiting.
    std::string read_what_is_there() const {
        std::string bytes;
        char buffer[1 << 16];
        for (pollfd ready{read_end, POLLIN, 0}; ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;) {
            const ssize_t n = ::read(read_end, buffer, sizeof buffer);
            if (n <= 0)
                break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }
};

std::string patterned_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    std::uint32_t state = 99;
    for (char& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<char>(state >> 24);
    }
    return bytes;
}

class OutputReaderTest : public ::testing::TestWithParam<kind> {};

TEST_P(OutputReaderTest, AReaderThatReadsGetsEveryByteInOrder) {
    reader_link link(GetParam());
    ASSERT_NE(link.out, nullptr) << std::strerror(errno);
    const std::string data = patterned_bytes(kDataBytes);
    // What the stream buffered before goes first.
    const std::string head = "head";
    ASSERT_EQ(std::fwrite(head.data(), 1, head.size(), link.out), head.size());
    std::string got;
    std::thread reader([&] {
        char buffer[3000];
        for (ssize_t n; (n = ::read(link.read_end, buffer, sizeof buffer)) != 0;)
            if (n > 0)
                got.append(buffer, static_cast<std::size_t>(n));
            else if (errno != EINTR)
                break;
    });
    bool written = false;
    kernel_test::must_finish_within(
        [&] { written = platform::write_to_reader(link.out, data.data(), data.size(), [] { return false; }); },
        kCallLimit);
    EXPECT_TRUE(written) << std::strerror(errno);
    EXPECT_EQ(::fcntl(::fileno(link.out), F_GETFL) & O_NONBLOCK, 0) << "the descriptor was made non-blocking";
    link.close_out();
    reader.join();
    EXPECT_EQ(got.size(), head.size() + data.size());
    EXPECT_TRUE(got == head + data) << "the bytes came out of order";
}

TEST_P(OutputReaderTest, AReaderThatNeverReadsHoldsTheWriteUntilGivenUp) {
    reader_link link(GetParam());
    ASSERT_NE(link.out, nullptr) << std::strerror(errno);
    const std::string data = patterned_bytes(kDataBytes);
    // Asked only while there is no room; it gives up the third time, after
    // two steps of waiting.
    int asked = 0;
    bool written = true;
    int error = 0;
    kernel_test::must_finish_within(
        [&] {
            written = platform::write_to_reader(link.out, data.data(), data.size(), [&] { return ++asked == 3; });
            error = errno;
        },
        kCallLimit);
    EXPECT_FALSE(written);
    EXPECT_EQ(error, EINTR) << std::strerror(error);
    EXPECT_EQ(asked, 3);
    // What was written before is there, the start of the data.
    const std::string got = link.read_what_is_there();
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), data.size());
    EXPECT_TRUE(got == data.substr(0, got.size())) << "the bytes written are not the data's start";
}

TEST_P(OutputReaderTest, AReaderThatWentAwayFailsTheWriteWithEPIPE) {
    // As in the controller: a closed pipe fails the write instead of
    // killing the process.
    platform::ignore_write_signals();
    reader_link link(GetParam());
    ASSERT_NE(link.out, nullptr) << std::strerror(errno);
    link.close_read_end();
    const std::string data = patterned_bytes(kDataBytes);
    bool written = true;
    int error = 0;
    kernel_test::must_finish_within(
        [&] {
            written = platform::write_to_reader(link.out, data.data(), data.size(), [] { return false; });
            error = errno;
        },
        kCallLimit);
    EXPECT_FALSE(written);
    EXPECT_EQ(error, EPIPE) << std::strerror(error);
    std::signal(SIGPIPE, SIG_DFL);
    std::signal(SIGXFSZ, SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(PipeAndSocket, OutputReaderTest, ::testing::Values(kind::pipe, kind::socket), kind_name);

TEST(OutputReader, PipesAndSocketsLeadToAReaderFilesAndDevicesDoNot) {
    reader_link pipe(kind::pipe), socket(kind::socket);
    ASSERT_NE(pipe.out, nullptr);
    ASSERT_NE(socket.out, nullptr);
    EXPECT_TRUE(platform::leads_to_reader(pipe.out));
    EXPECT_TRUE(platform::leads_to_reader(socket.out));
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(platform::leads_to_reader(file));
    std::fclose(file);
    std::FILE* device = std::fopen("/dev/null", "wb");
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(platform::leads_to_reader(device));
    std::fclose(device);
}

}  // namespace
