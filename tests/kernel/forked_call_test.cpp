// A call made in a forked child: its code and text come back whole, its
// end by a signal or an exception is told apart, and what it leaves behind
// (threads, memory) stays in the child; a child that never ends is killed at
// the time-out.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "forked_call.h"

namespace {

// Far longer than any call here takes.
constexpr std::uint32_t kCallMs = 60000;

int threads_of_this_process() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0)
            return std::atoi(line.c_str() + 8);
    return -1;
}

TEST(ForkedCall, CodeAndTextComeBack) {
    // More text than a pipe holds: the parent reads while the child writes.
    const std::string big(1 << 20, 'x');
    struct call_case {
        int code;
        std::string text;
    } cases[] = {{0, ""}, {1, "refused: why"}, {254, big}};
    for (const call_case& c : cases) {
        SCOPED_TRACE(c.code);
        platform::forked_result result;
        ASSERT_TRUE(platform::run_forked(
            [&](std::string& text) {
                text = c.text;
                return c.code;
            },
            kCallMs, result))
            << result.error;
        EXPECT_EQ(result.code, c.code);
        EXPECT_TRUE(result.text == c.text);
        EXPECT_EQ(result.signal, 0);
    }
}

TEST(ForkedCall, AChildThatDoesNotReturnIsTold) {
    platform::forked_result result;
    EXPECT_FALSE(platform::run_forked(
        [](std::string& text) {
            text = "half";
            std::raise(SIGKILL);
            return 0;
        },
        kCallMs, result));
    EXPECT_EQ(result.signal, SIGKILL);
    EXPECT_EQ(result.text, "");

    EXPECT_FALSE(platform::run_forked([](std::string&) -> int { throw std::runtime_error("no"); }, kCallMs, result));
    EXPECT_EQ(result.signal, -1);
    EXPECT_FALSE(result.error.empty());

    // A child that hangs (a lock copied held by the fork, say) is killed at
    // the time-out, so the caller goes on.
    EXPECT_FALSE(platform::run_forked(
        [](std::string& text) {
            text = "never told";
            for (;;)
                ::pause();
            return 0;
        },
        100, result));
    EXPECT_EQ(result.signal, -1);
    EXPECT_EQ(result.text, "");
    EXPECT_FALSE(result.error.empty());
}

TEST(ForkedCall, WhatTheCallLeavesStaysInTheChild) {
    const int before = threads_of_this_process();
    platform::forked_result result;
    ASSERT_TRUE(platform::run_forked(
        [](std::string& text) {
            // A library's worker thread that outlives the call.
            std::thread([] { std::this_thread::sleep_for(std::chrono::hours(1)); }).detach();
            text = std::to_string(threads_of_this_process());
            return 0;
        },
        kCallMs, result));
    EXPECT_EQ(result.text, "2");
    EXPECT_EQ(threads_of_this_process(), before);
}

} // namespace
