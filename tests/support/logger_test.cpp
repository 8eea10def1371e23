// GCC 12 with the sanitizers warns falsely inside libstdc++'s <regex>.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "diagnostic_console.h"
#include "logger.h"
#include "thread_services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int kNowhere = 3;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> g_sink_lines;
void test_sink(const char* line) { g_sink_lines.emplace_back(line); }

// Every test starts from the process's initial state and leaves it so.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset();
        // Sized 64 bytes past the capacity, all zeros, so the buffer starts as an empty C string
        // and no write the logger accepts can run off its end.
        capture_.assign(Logger::capture_capacity + 64, '\0');
        dir_ = fs::temp_directory_path() /
               ("vc_logger_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        reset();
        fs::remove_all(dir_);
    }
    // The loggers are process-wide, so their settings outlive a test. Restoring both to debugger
    // mode with no stamps, thread ids or path, and switching off logging and capture, keeps one
    // test's setup out of the next.
    static void reset() {
        set_log_enabled(0);
        set_log_capture(nullptr);
        for (Logger* l : {default_logger(), extra_logger()}) {
            l->SetMode(LogToDebugger);
            l->SetTimestamps(0);
            l->SetThreadIds(0);
            l->SetPath("");
        }
        g_sink_lines.clear();
    }
    // Starts capturing afresh into an empty buffer.
    void recapture() {
        // Zeroing the first byte is needed because a newly set capture buffer is filled behind
        // whatever string it already holds, as CaptureStopsBelowItsCapacity checks.
        capture_[0] = '\0';
        set_log_capture(capture_.data());
    }
    // Captures the default logger's writes; its output goes nowhere.
    void capture_quietly() {
        default_logger()->SetMode(kNowhere);
        recapture();
    }
    // Reads up to the first NUL, so the unused zeroed tail of the buffer is not included.
    std::string captured() const { return capture_.c_str(); }

    std::string capture_;
    fs::path dir_;
};

// Hundredths are cut off, not rounded: 125,678,901 us is 125.678 s, so 2m 05.67s, and 59,999,999
// us stays 0m 59.99s. Minutes under ten get a leading space to fill two places, while
// 6,000,000,000 us (100 minutes) takes three digits.
TEST(LogElapsedPrefix, Forms) {
    struct Case {
        std::int64_t us;
        const char* text;
    };
    const Case cases[] = {
        {0, " 0m 00.00s"},
        {125'678'901, " 2m 05.67s"},
        {59'999'999, " 0m 59.99s"},
        {6'000'000'000, "100m 00.00s"},
        {3'600'010'000, "60m 00.01s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.us);
        char out[64];
        format_elapsed_prefix(out, sizeof out, c.us);
        EXPECT_STREQ(out, c.text);
    }
}

// While logging is off, the printf, elapsed and hex-dump forms reach neither the file nor the
// sink, even with a path and timestamps set.
TEST_F(LoggerTest, SwitchOffWritesNothing) {
    const fs::path file = dir_ / "log.txt";
    default_logger()->SetMode(LogToFile);
    default_logger()->SetPath(file.c_str());
    default_logger()->SetTimestamps(1);
    extra_logger()->SetMode(LogToFile);
    extra_logger()->SetPath(file.c_str());
    set_log_sink(test_sink);

    log_printf("fifo stream decreased from %x to %x\n", 0x100000u, 0xf0000u);
    log_elapsed("elapsed\n");
    log_elapsed_to(extra_logger(), "to %d\n", 1);
    const unsigned char bytes[] = {1, 2};
    log_hex_dump(extra_logger(), "id", bytes, 2);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(g_sink_lines.empty());

    // log_text is the one form that still reaches the sink, and it arrives without the timestamp
    // the logger has switched on.
    log_text("text goes through");
    ASSERT_EQ(g_sink_lines.size(), 1u);
    EXPECT_EQ(g_sink_lines[0], "text goes through") << "a sink gets the bare text";
}

// Turning logging on drops a sink set earlier, so the line goes to the capture. A sink set
// afterwards takes the formatted line, newline included, in place of the capture.
TEST_F(LoggerTest, EnablingRemovesTheSink) {
    capture_quietly();
    set_log_sink(test_sink);
    set_log_enabled(1);
    // %x gives lower-case hex with no prefix, so 0x100000 prints as 100000.
    log_printf("fifo stream decreased from %x to %x\n", 0x100000u, 0xf0000u);
    EXPECT_TRUE(g_sink_lines.empty());
    EXPECT_EQ(captured(), "fifo stream decreased from 100000 to f0000\n");

    set_log_sink(test_sink);
    log_printf("shared fifo stream decreased from %x to %x\n", 0x40u, 0x30u);
    ASSERT_EQ(g_sink_lines.size(), 1u);
    EXPECT_EQ(g_sink_lines[0], "shared fifo stream decreased from 40 to 30\n");
}

// With no stamp, no form adds a newline or prefix. log_elapsed writes its text as given, %d
// included, while PrintElapsed expands its arguments, so the four calls join into "a-b%d
// staystp1".
TEST_F(LoggerTest, WithoutStampTheLineIsTheTextAlone) {
    capture_quietly();
    set_log_enabled(1);
    default_logger()->SetThreadIds(1); // no effect without the stamp
    log_printf("a%sb", "-");
    log_elapsed("%d stays");
    log_text("t");
    Logger::PrintElapsed(default_logger(), "p%d", 1);
    EXPECT_EQ(captured(), "a-b%d staystp1");
}

TEST_F(LoggerTest, StampedAndElapsedForms) {
    capture_quietly();
    set_log_enabled(1);
    default_logger()->SetTimestamps(1);
    // printf lines carry a dotted date-time stamp, log_text an eight-digit date without dots, and
    // the elapsed forms a minutes prefix. The thread id, when on, sits in parentheses before the
    // colon.
    const std::string stamp = R"(\d{4}\.\d{2}\.\d{2}-\d{2}:\d{2}:\d{2})";
    const std::string elapsed = R"( ?\d+m \d{2}\.\d{2}s)";
    struct Case {
        const char* name;
        void (*log)();
        std::uint8_t thread_ids;
        std::string pattern;
    };
    const std::string tid = R"( \(\d+\))";
    const Case cases[] = {
        {"printf", [] { log_printf("n=%d\n", 7); }, 0, stamp + ": n=7\n"},
        {"printf with id", [] { log_printf("n=%d\n", 7); }, 1, stamp + tid + ": n=7\n"},
        {"text", [] { log_text("t"); }, 0, R"(\d{8}-\d{2}:\d{2}:\d{2}: t)"},
        {"elapsed", [] { log_elapsed("e"); }, 0, elapsed + ": e"},
        {"elapsed with id", [] { log_elapsed("e"); }, 1, elapsed + tid + ": e"},
        {"elapsed to", [] { log_elapsed_to(default_logger(), "x%c", 'y'); }, 0, elapsed + ": xy"},
        {"print elapsed", [] { Logger::PrintElapsed(default_logger(), "p"); }, 0, elapsed + ": p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh capture so the regex sees only that case's output.
        recapture();
        default_logger()->SetThreadIds(c.thread_ids);
        c.log();
        EXPECT_TRUE(std::regex_match(captured(), std::regex(c.pattern))) << captured();
    }
}

TEST_F(LoggerTest, StampIsTheLocalDateAndThreadIdTheCallers) {
    capture_quietly();
    set_log_enabled(1);
    default_logger()->SetTimestamps(1);
    default_logger()->SetThreadIds(1);
    // Reading the clock before and after the call covers a second that ticks over during it. The
    // stamp must then equal one of the two formatted times, followed by the calling thread's id.
    const std::time_t before = std::time(nullptr);
    log_printf("x");
    const std::time_t after = std::time(nullptr);
    std::tm a{}, b{};
    localtime_r(&before, &a);
    localtime_r(&after, &b);
    char s1[32], s2[32];
    std::strftime(s1, sizeof s1, "%Y.%m.%d-%H:%M:%S", &a);
    std::strftime(s2, sizeof s2, "%Y.%m.%d-%H:%M:%S", &b);
    const std::string line = captured();
    const std::string tail = " (" + std::to_string(platform::current_thread_id()) + "): x";
    EXPECT_TRUE(line == s1 + tail || line == s2 + tail) << line;
}

// Elapsed time is counted from the logger's own StartTime. The 30 ms sleep gives at least 3
// hundredths, and the upper bound is taken after printing, so the printed value can't exceed it.
TEST_F(LoggerTest, ElapsedIsMeasuredFromTheRightStart) {
    Logger fresh; // started now, long after the default logger
    fresh.SetMode(kNowhere);
    fresh.SetTimestamps(1);
    set_log_capture(capture_.data());
    set_log_enabled(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Logger::PrintElapsed(&fresh, "own");
    const auto upper = Logger::Clock::now() - fresh.StartTime();
    std::smatch m;
    const std::string own = captured();
    ASSERT_TRUE(std::regex_match(own, m, std::regex(R"( *(\d+)m (\d{2})\.(\d{2})s: own)"))) << own;
    // Converts the prefix to hundredths: 1m 02.05s is 6000 + 200 + 5 = 6205.
    const long hundredths = std::stol(m[1]) * 6000 + std::stol(m[2]) * 100 + std::stol(m[3]);
    EXPECT_GE(hundredths, 3) << "measured from this logger's start";
    EXPECT_LE(hundredths, std::chrono::duration_cast<std::chrono::milliseconds>(upper).count() / 10);
    EXPECT_GE(Logger::Clock::now() - fresh.StartTime(), std::chrono::milliseconds(30));
    EXPECT_LT(default_logger()->StartTime(), fresh.StartTime());
}

TEST_F(LoggerTest, FileOutputAppends) {
    const fs::path file = dir_ / "out.log";
    {
        // The temporary stream closes at the end of this block, so the file holds "earlier" before
        // the logger appends to it.
        std::ofstream(file) << "earlier\n";
    }
    set_log_enabled(1);
    default_logger()->SetMode(LogToFile);
    default_logger()->SetPath(file.c_str());
    set_log_capture(capture_.data());
    log_printf("one %d\n", 1);
    log_text("two\n");
    EXPECT_EQ(read_file(file), "earlier\none 1\ntwo\n");
    EXPECT_EQ(captured(), "one 1\ntwo\n");

    // A file that cannot open loses the line; the capture still has it.
    default_logger()->SetPath((dir_ / "missing" / "x.log").c_str());
    log_printf("lost\n");
    EXPECT_EQ(captured(), "one 1\ntwo\nlost\n");

    // No path: nothing written and nothing captured.
    default_logger()->SetPath("");
    log_printf("nowhere\n");
    EXPECT_EQ(captured(), "one 1\ntwo\nlost\n");
    EXPECT_EQ(read_file(file), "earlier\none 1\ntwo\n");
}

TEST_F(LoggerTest, PathKeeps259Characters) {
    Logger l;
    const std::string longer(300, 'p');
    l.SetPath(longer.c_str());
    // A longer path is cut to its first 259 characters.
    EXPECT_EQ(std::string(l.Path()), longer.substr(0, 259));
}

TEST_F(LoggerTest, CaptureStopsBelowItsCapacity) {
    capture_quietly();
    const std::string chunk(10239, 'c');
    for (int i = 0; i < 10; ++i)
        default_logger()->Write(chunk.c_str()); // 102,390 bytes
    ASSERT_EQ(captured().size(), 102390u);
    default_logger()->Write("0123456789"); // would reach 102,400
    EXPECT_EQ(captured().size(), 102390u);
    default_logger()->Write("012345678");
    EXPECT_EQ(captured().size(), 102399u);
    EXPECT_EQ(captured().substr(102390), "012345678");

    // A new buffer is filled behind the string it already holds.
    std::string second = "kept|";
    second.resize(Logger::capture_capacity + 64, '\0');
    set_log_capture(second.data());
    default_logger()->Write("more");
    EXPECT_STREQ(second.c_str(), "kept|more");
}

TEST_F(LoggerTest, HexDump) {
    Logger l;
    l.SetMode(kNowhere);
    set_log_capture(capture_.data());
    set_log_enabled(1);
    const unsigned char bytes[] = {0x0A, 0xFF};
    // Each byte becomes two upper-case hex digits with no separator, written after the label and a
    // space. A length of zero leaves just "id ".
    log_hex_dump(&l, "id", bytes, 2);
    EXPECT_EQ(captured(), "id 0AFF\n");

    recapture();
    log_hex_dump(&l, "id", bytes, 0);
    EXPECT_EQ(captured(), "id \n");

    recapture();
    l.SetTimestamps(1);
    log_hex_dump(&l, "id", bytes, 2);
    EXPECT_TRUE(std::regex_match(captured(), std::regex(R"( ?\d+m \d{2}\.\d{2}s: id 0AFF\n)"))) << captured();
    // The hex dump switches timestamps off only for its own use, then sets them back.
    EXPECT_EQ(l.Timestamps(), 1) << "restored";
    // Calls with a null logger or null capture have no assertions; the test passes as long as they
    // return.
    log_hex_dump(nullptr, "id", bytes, 2);
    Logger::PrintElapsed(nullptr, "x");
    Logger::SetCapture(nullptr, nullptr);
}

TEST_F(LoggerTest, ConsoleIsStandardError) {
    set_log_capture(capture_.data());
    ::testing::internal::CaptureStderr();
    // Setting console mode twice still gives one console and one copy of the line on standard
    // error.
    default_logger()->SetMode(LogToConsole);
    default_logger()->SetMode(LogToConsole);
    default_logger()->Write("to the console\n");
    {
        // Destroying any Logger closes the shared console, so the next write reaches the capture
        // but not standard error. After that the console's Write returns 0.
        Logger closes_the_console_when_destroyed;
    }
    default_logger()->Write("not shown\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to the console\n");
    EXPECT_EQ(captured(), "to the console\nnot shown\n");
    EXPECT_EQ(DiagnosticConsole::Instance().Write("x", 1), 0);
    DiagnosticConsole::Instance().Close();
}

TEST_F(LoggerTest, LinesOfManyThreadsStayWhole) {
    const fs::path file = dir_ / "threads.log";
    set_log_enabled(1);
    default_logger()->SetMode(LogToFile);
    default_logger()->SetPath(file.c_str());
    default_logger()->SetTimestamps(1);
    default_logger()->SetThreadIds(1);
    std::vector<std::thread> threads;
    // Four threads each write 100 lines of more than 200 characters. Every one of the 400 lines
    // must match the whole form, so pieces of two lines never mix.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i)
                log_printf("thread %d line %d %s\n", t, i, std::string(200, 'x').c_str());
        });
    for (auto& th : threads)
        th.join();
    std::istringstream lines(read_file(file));
    const std::regex form(R"(\d{4}\.\d{2}\.\d{2}-\d{2}:\d{2}:\d{2} \(\d+\): thread \d line \d+ x{200})");
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        ASSERT_TRUE(std::regex_match(line, form)) << line;
    EXPECT_EQ(count, 400);
}

TEST(LoggerLifetime, ExitWhileOtherThreadsLog) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // If exec fails the child exits with 127, which the exit-status check below reports as a
        // failure.
        execl(LOGGER_EXIT_HELPER, LOGGER_EXIT_HELPER, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The child's exit is polled every 10 ms for up to 30 s. A helper that hangs while exiting is
    // killed and reaped so it doesn't outlive the test.
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            FAIL() << "helper hung at exit";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The helper must end by returning 0 from main, not by a signal, even though its detached
    // threads are still writing.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
