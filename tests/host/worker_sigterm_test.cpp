// A worker stopped by SIGTERM while its controller (this test) lives and
// holds the channel: the worker ends with exit code 0, takes nothing from
// under the live holder, and what it leaves goes once that holder closes.
// Its watch names this test, nothing at all, or this test's id under another
// program's name (an id reused). How soon it ends is measured by bench_stop;
// a controller killed outright is the controller lifecycle tests' case.

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include "fifo_message.h"
#include "fifo_stream.h"
#include "host_test_support.h"
#include "worker_process.h"

using namespace host_test;

namespace {

constexpr std::uint32_t kExitMs = 10000;
constexpr std::uint32_t kGoneMs = 5000;
constexpr std::int32_t kSide = 64;

enum class watched { this_controller, nothing, another_program };

struct sigterm_case {
    const char* name;
    watched watch;
    bool running_module;
};

void PrintTo(const sigterm_case& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> watch_arguments(watched watch) {
    const std::string id = std::to_string(vctl::own_process_id());
    switch (watch) {
    case watched::this_controller:
        return {vctl::own_program_name(), id};
    case watched::another_program:
        return {"no-such-controller", id};
    case watched::nothing:
        break;
    }
    return {};
}

class WorkerSigtermTest : public channel_test, public ::testing::WithParamInterface<sigterm_case> {};

TEST_P(WorkerSigtermTest, EndsAndLeavesTheLiveHoldersObjectsToIt) {
    const sigterm_case& c = GetParam();
    worker_session s;
    std::string error;
    ASSERT_TRUE(s.start(channel_for("term"), error, watch_arguments(c.watch))) << error;
    module_session m;
    if (c.running_module) {
        ASSERT_TRUE(m.prepare(s, kSide, kSide, "--preset ultrafast", true, error)) << error;
    }

    s.process.kill_now(SIGTERM);
    ASSERT_TRUE(s.process.wait_exit(kExitMs)) << "the worker did not end";
    EXPECT_EQ(s.process.exit_code(), 0) << s.process.describe_end();
    if (c.running_module) {
        EXPECT_EQ(m.output->Status(), 1) << "the stopped module did not end its output";
    }

    // What the test holds stays, whole: the channel still carries a message
    // from one of its ends to the other.
    EXPECT_FALSE(leftover_objects(s.channel).empty()) << "objects were taken from under their live holder";
    {
        vazodirud::FifoStream other_end(s.channel + "-ctl", true);
        ASSERT_TRUE(other_end.OpenShared(s.stream_size, vazodirud::kFifoInitialSlots));
        ASSERT_TRUE(s.client.send_control(mobile::fifo_nop, 2000, error)) << error;
        std::uint32_t slot = 0;
        EXPECT_NE(other_end.Take(2000, slot, mobile::control_tag), nullptr)
            << "the held control stream lost its state";
        other_end.Release(slot);
    }

    // Its last holder removes each object as it closes it.
    m.input.reset();
    m.output.reset();
    s.client.close();
    EXPECT_TRUE(wait_until_no_objects(s.channel, kGoneMs)) << ::testing::PrintToString(leftover_objects(s.channel));
}

INSTANTIATE_TEST_SUITE_P(
    Watches, WorkerSigtermTest,
    ::testing::Values(sigterm_case{"watching_its_live_controller", watched::this_controller, false},
                      sigterm_case{"watching_its_live_controller_with_a_running_module", watched::this_controller,
                                   true},
                      sigterm_case{"watching_nothing", watched::nothing, false},
                      sigterm_case{"watching_an_id_another_program_took", watched::another_program, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
