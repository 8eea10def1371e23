// The controller tool's OUTPUT as a user names it: a FIFO that nobody reads
// yet (a termination signal ends the wait for its reader, and the controller
// has made nothing by then), a FIFO whose reader comes, and a symbolic link
// that leads nowhere (a failed job removes the file it made there and keeps
// the link; a job that succeeds writes the whole stream there). The jobs run
// the real vellcore-ctl and the real worker, each a process of its own.

#include <gtest/gtest.h>

#include <cerrno>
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
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "host_test_support.h"
#include "output_file.h"
#include "wakeable_input.h"

using namespace host_test;

namespace {

constexpr std::uint32_t kJobMs = 60000;
constexpr std::int32_t kWidth = 64;
constexpr std::int32_t kHeight = 64;
constexpr int kPictures = 5;
const std::string kFastOptions = "--preset ultrafast --log-level none";


// Whether process pid holds path open.
bool holds_open(int pid, const std::string& path) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(entry.path(), link_ec) == path)
            return true;
    }
    return false;
}

// Whether any thread of process pid has a child, a zombie too.
bool has_children(int pid) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        if (!read_file(task.path().string() + "/children").empty())
            return true;
    return false;
}

// The kernel function that the main thread of pid sleeps in; "0" while it
// runs.
std::string sleeping_in(int pid) {
    return read_file("/proc/" + std::to_string(pid) + "/wchan");
}

// The tool waits for the output's reader: it has its input open and its
// option check behind it (no child), and sleeps between two tries of the
// open, or in the kernel's open itself as it did before that wait existed.
bool waits_for_a_reader(int pid, const std::string& input) {
    const std::string where = sleeping_in(pid);
    return (where.find("poll") != std::string::npos || where.find("wait_for_partner") != std::string::npos) &&
           holds_open(pid, input) && !has_children(pid);
}

// A worker of channel is running: a process whose command line is a
// worker's on it.
bool worker_started_for(const std::string& channel) {
    const std::string words = std::string("vellcore") + '\0' + channel + '\0';
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return false;
    bool found = false;
    while (dirent* e = ::readdir(proc))
        if (std::atoi(e->d_name) > 0 &&
            read_file("/proc/" + std::string(e->d_name) + "/cmdline").find(words) != std::string::npos)
            found = true;
    ::closedir(proc);
    return found;
}

// Everything a FIFO's writer sends, read from a reader opened now, until the
// writer has come and closed it; false when it does not within timeout_ms.
bool read_fifo_to_end(const std::string& fifo, std::string& bytes, std::uint32_t timeout_ms) {
    // Not blocking in open: should the writer never come, the test ends.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < until) {
        // Until a writer has been there, the kernel tells neither data nor
        // an end.
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        char buffer[1 << 16];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            bytes.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            ended = true;
    }
    ::close(fd);
    return ended;
}

std::string signal_name(const ::testing::TestParamInfo<int>& info) {
    switch (info.param) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "SIGKILL";
    }
}

class ControllerOutputTest : public channel_test {
protected:
    static void SetUpTestSuite() {
        // A reader of ours that leaves first must not end the test.
        std::signal(SIGPIPE, SIG_IGN);
    }

    void SetUp() override { write_y4m(clip_, kWidth, kHeight, kPictures); }

    std::vector<std::string> ctl(const std::string& channel, const std::string& output,
                                 const std::string& worker = VELLCORE_PATH) const {
        return {VELLCORE_CTL_PATH, "--worker", worker, "--channel", channel, "--opts", kFastOptions, clip_, output};
    }

    // The stream of the clip as a job writes it to a new regular file.
    std::string reference_stream() {
        const std::string hevc = dir_.file("reference.hevc"), err = dir_.file("reference.err");
        EXPECT_EQ(run_program(ctl(channel_for("ref"), hevc), kJobMs, "", err), 0) << read_file(err);
        EXPECT_EQ(count_decoded_frames(hevc, dir_.path()), kPictures);
        return read_file(hevc);
    }

    temp_dir dir_;
    const std::string clip_ = dir_.file("clip.y4m");
};

// A FIFO nobody reads: the tool waits for a reader before it claims its
// channel, so SIGINT, SIGTERM or SIGHUP ends the wait at once with exit 1 and
// a message, and even SIGKILL leaves nothing in /dev/shm; no worker starts.
class FifoWithoutReaderTest : public ControllerOutputTest, public ::testing::WithParamInterface<int> {};

TEST_P(FifoWithoutReaderTest, SignalEndsTheWaitWithNothingMade) {
    const int signal = GetParam();
    const std::string fifo = dir_.file("out.fifo"), err = dir_.file("err");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const std::string c = channel_for("nofifo");
    vctl::worker_process tool;
    std::string error;
    ASSERT_TRUE(tool.start(VELLCORE_CTL_PATH, ctl(c, fifo), error, "", err)) << error;
    ASSERT_TRUE(wait_until(kJobMs, [&] { return waits_for_a_reader(tool.pid(), clip_) || !tool.running(); }) &&
                tool.running())
        << "the tool did not come to wait for the output's reader; it sleeps in " << sleeping_in(tool.pid())
        << read_file(err);
    EXPECT_EQ(leftover_objects(c), std::vector<std::string>{}) << "the channel was claimed before the output opened";
    tool.kill_now(signal);
    ASSERT_TRUE(tool.wait_exit(20000)) << "the signal did not end the wait for the output's reader";
    EXPECT_FALSE(worker_started_for(c));
    if (signal == SIGKILL) {
        EXPECT_EQ(tool.exit_code(), 128 + SIGKILL) << tool.describe_end();
        return;
    }
    EXPECT_EQ(tool.exit_code(), 1) << tool.describe_end();
    EXPECT_NE(read_file(err).find("vellcore-ctl: interrupted before the output was opened"), std::string::npos)
        << read_file(err);
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
}

INSTANTIATE_TEST_SUITE_P(IntTermHupKill, FifoWithoutReaderTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGKILL),
                         signal_name);

// A reader that comes after the tool has begun to wait gets the whole
// stream, the same bytes as a regular file.
TEST_F(ControllerOutputTest, FifoWhoseReaderComesGetsTheWholeStream) {
    const std::string reference = reference_stream();
    const std::string fifo = dir_.file("out.fifo"), err = dir_.file("err");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    vctl::worker_process tool;
    std::string error;
    ASSERT_TRUE(tool.start(VELLCORE_CTL_PATH, ctl(channel_for("fifo"), fifo), error, "", err)) << error;
    ASSERT_TRUE(wait_until(kJobMs, [&] { return waits_for_a_reader(tool.pid(), clip_) || !tool.running(); }) &&
                tool.running())
        << read_file(err);
    std::string stream;
    EXPECT_TRUE(read_fifo_to_end(fifo, stream, kJobMs)) << read_file(err);
    ASSERT_TRUE(tool.wait_exit(kJobMs)) << read_file(err);
    EXPECT_EQ(tool.exit_code(), 0) << read_file(err);
    EXPECT_EQ(stream.size(), reference.size());
    EXPECT_TRUE(stream == reference) << "the FIFO's reader got other bytes than a regular file holds";
}

// OUTPUT is a symbolic link, or a chain of them, that leads to no file: a
// job that fails removes the file it made where the links lead and keeps
// the links; one that succeeds leaves there the same stream as a regular
// file. A link to a file that is there keeps that file as it was when the
// job fails.
TEST_F(ControllerOutputTest, LinkToNoFileIsFollowedAndKept) {
    const std::string reference = reference_stream();
    const std::string err = dir_.file("err");
    std::filesystem::create_directories(dir_.file("a"));
    std::filesystem::create_directories(dir_.file("b"));
    struct link {
        std::string at;
        std::string to;
    };
    struct row {
        const char* what;
        std::vector<link> links; // the first is OUTPUT
        std::string target;
        const char* kept; // what the target held before; null: no file
    };
    const std::vector<row> rows = {
        {"a link beside its target", {{"l.hevc", "new.hevc"}}, "new.hevc", nullptr},
        {"a relative link into another directory, through a second link",
         {{"a/l.hevc", "../b/m.hevc"}, {"b/m.hevc", "new.hevc"}},
         "b/new.hevc",
         nullptr},
        {"an absolute link", {{"abs.hevc", dir_.file("b/abs-new.hevc")}}, "b/abs-new.hevc", nullptr},
        {"a link to a file that is there", {{"old-link.hevc", "old.hevc"}}, "old.hevc", "earlier contents"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        for (const link& l : r.links)
            std::filesystem::create_symlink(l.to, dir_.file(l.at));
        const std::string output = dir_.file(r.links.front().at), target = dir_.file(r.target);
        if (r.kept != nullptr)
            std::ofstream(target, std::ios::binary) << r.kept;

        EXPECT_EQ(run_program(ctl(channel_for("badlink"), output, "/nonexistent/vellcore"), kJobMs, "", err), 1);
        EXPECT_NE(read_file(err).find("/nonexistent/vellcore"), std::string::npos) << read_file(err);
        for (const link& l : r.links) {
            std::error_code ec;
            EXPECT_TRUE(std::filesystem::is_symlink(dir_.file(l.at))) << l.at << " is not kept";
            EXPECT_EQ(std::filesystem::read_symlink(dir_.file(l.at), ec).string(), l.to);
        }
        if (r.kept != nullptr)
            EXPECT_EQ(read_file(target), r.kept);
        else
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target))) << "the made file is left";

        EXPECT_EQ(run_program(ctl(channel_for("link"), output), kJobMs, "", err), 0) << read_file(err);
        EXPECT_TRUE(std::filesystem::is_symlink(output));
        EXPECT_TRUE(read_file(target) == reference) << "the target holds other bytes than a regular file";
    }
}

// The platform's part on its own, where a test can step between the open
// and the removal: a file put in the place of the one the open made is not
// removed, and the link never is.
TEST(OutputFileTest, RemovesOnlyTheFileItMade) {
    temp_dir dir;
    const std::string link = dir.file("l.hevc"), target = dir.file("new.hevc");
    std::filesystem::create_symlink("new.hevc", link);
    platform::wake_signal wake;
    platform::output_file_facts facts;
    std::FILE* made = platform::open_output_file(link, wake, facts);
    ASSERT_NE(made, nullptr) << std::strerror(errno);
    std::fclose(made);
    EXPECT_FALSE(facts.existed);
    EXPECT_EQ(facts.made_path, target);
    EXPECT_TRUE(facts.made.same_file_as(platform::identify_path(target)));

    const std::string other = dir.file("other");
    std::ofstream(other) << "another's";
    std::filesystem::rename(other, target);
    EXPECT_TRUE(platform::remove_made_file(facts));
    EXPECT_EQ(read_file(target), "another's");
    std::filesystem::remove(target);
    made = platform::open_output_file(link, wake, facts);
    ASSERT_NE(made, nullptr) << std::strerror(errno);
    std::fclose(made);
    EXPECT_TRUE(platform::remove_made_file(facts));
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

} // namespace
