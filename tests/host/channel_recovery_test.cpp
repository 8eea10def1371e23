// A controller that keeps its channel open and starts a new worker when the
// old one dies: the test process is that controller, the workers are the
// real binary, each killed with SIGKILL at a bad moment. A new worker on the
// same channel must serve a long run of requests.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "fifo_stream.h"
#include "host_test_support.h"
#include "job_protocol.h"

using namespace host_test;

namespace {

constexpr std::uint32_t kStreamSize = 1u << 20;
constexpr std::uint32_t kReadyMs = 15000;
constexpr std::uint32_t kReplyMs = 20000;
constexpr std::uint32_t kExitMs = 10000;
constexpr std::int32_t kModule = vctl::x265_module_type;
// More than a full ring of 4096 entries, so a block that pins the ring
// shows up as a stream with no room.
constexpr int kRequestsInARow = 10000;

class ChannelRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        channel_ = unique_channel("rec");
        std::string error;
        ASSERT_TRUE(client_.open(channel_, kStreamSize, error)) << error;
    }
    void TearDown() override {
        input_.reset();
        output_.reset();
        client_.close();
        EXPECT_EQ(leftover_objects(channel_), std::vector<std::string>{}) << "left behind by " << channel_;
    }

    // A worker on our channel, after the reset that a controller makes
    // before every new worker.
    void StartWorker(vctl::worker_process& worker) {
        client_.prepare_for_new_worker();
        const std::string log = dir_.file("worker" + std::to_string(++workers_) + ".err");
        std::string error;
        ASSERT_TRUE(worker.start(VELLCORE_PATH, {VELLCORE_PATH, "vellcore", channel_, std::to_string(kStreamSize)},
                                 error, "", log))
            << error;
        ASSERT_TRUE(client_.wait_ready(kReadyMs, Alive(worker), error))
            << error << "; worker " << worker.describe_end() << ": " << read_file(log);
    }

    void Kill(vctl::worker_process& worker) {
        worker.kill_now(SIGKILL);
        ASSERT_TRUE(worker.wait_exit(kExitMs));
        ASSERT_EQ(worker.exit_code(), 128 + SIGKILL) << worker.describe_end();
    }

    // Requests one after the other, each answered before the next goes out.
    void ServeInARow(vctl::worker_process& worker, int count) {
        const mobile::config_payload config{1, 200, 1000};
        for (int i = 0; i < count; ++i) {
            vctl::reply_message reply;
            std::string error;
            ASSERT_TRUE(client_.call(mobile::fifo_config, 0, 0, 0, &config, sizeof config, reply, kReplyMs, error,
                                     Alive(worker)))
                << "request " << i << ": " << error;
            ASSERT_EQ(reply.header.type, mobile::fifo_config) << "request " << i;
        }
    }

    void Stop(vctl::worker_process& worker) {
        std::string error;
        ASSERT_TRUE(client_.send_control(mobile::fifo_stop, 2000, error)) << error;
        ASSERT_TRUE(worker.wait_exit(kExitMs));
        EXPECT_EQ(worker.exit_code(), 0) << worker.describe_end();
    }

    // A started module whose input never ends, so a wait for it never
    // returns; its streams are ours, as a controller's are.
    void StartEndlessModule(vctl::worker_process& worker) {
        vctl::reply_message reply;
        std::string error;
        ASSERT_TRUE(client_.call(mobile::fifo_create_module, kModule, 0, 0, nullptr, 0, reply, kReplyMs, error,
                                 Alive(worker)))
            << error;
        const std::uint32_t handle = reply.header.module_handle;
        ASSERT_NE(handle, 0u);
        const std::string in = channel_ + "-in" + std::to_string(handle);
        const std::string out = channel_ + "-out" + std::to_string(handle);
        const std::int32_t size = 4 << 20;
        input_ = std::make_shared<vazodirud::FifoStream>(in, true);
        output_ = std::make_shared<vazodirud::FifoStream>(out, true);
        ASSERT_TRUE(input_->OpenShared(size, vazodirud::kFifoInitialSlots));
        ASSERT_TRUE(output_->OpenShared(size, vazodirud::kFifoInitialSlots));
        const std::string connect = vctl::build_connect_text(in, size, out, size);
        ASSERT_TRUE(client_.call(mobile::fifo_module_connect, kModule, handle, 0, connect.data(), connect.size(),
                                 reply, kReplyMs, error, Alive(worker)))
            << error;
        vctl::open_params params;
        params.width = 64;
        params.height = 64;
        params.option_text = "--preset ultrafast";
        const auto open = vctl::build_open_payload(params);
        ASSERT_TRUE(client_.call(mobile::fifo_module_open, kModule, handle, vctl::open_sub_type, open.data(),
                                 open.size(), reply, kReplyMs, error, Alive(worker)))
            << error;
        ASSERT_TRUE(client_.call(mobile::fifo_module_start, kModule, handle, 0, nullptr, 0, reply, kReplyMs, error,
                                 Alive(worker)))
            << error;
        handle_ = handle;
    }

    static vctl::keep_waiting_fn Alive(vctl::worker_process& worker) {
        return [&worker] { return worker.running(); };
    }

    std::string channel_;
    vctl::channel_client client_;
    std::shared_ptr<vazodirud::FifoStream> input_;
    std::shared_ptr<vazodirud::FifoStream> output_;
    std::uint32_t handle_ = 0;
    temp_dir dir_;
    int workers_ = 0;
};

TEST_F(ChannelRecoveryTest, WorkerKilledWhileHoldingARequestIsReplacedOnTheSameChannel) {
    {
        vctl::worker_process first;
        ASSERT_NO_FATAL_FAILURE(StartWorker(first));
        ASSERT_NO_FATAL_FAILURE(StartEndlessModule(first));
        std::uint32_t tag = 0;
        std::string error;
        ASSERT_TRUE(client_.send_request(mobile::fifo_module_wait, kModule, handle_, 0, true, nullptr, 0, tag,
                                         kReplyMs, error))
            << error;
        ASSERT_TRUE(wait_until(kReplyMs, [&] { return reader_holds_a_message(client_.requests()); }))
            << "the wait request was never taken";
        ASSERT_NO_FATAL_FAILURE(Kill(first));
    }
    vctl::worker_process second;
    ASSERT_NO_FATAL_FAILURE(StartWorker(second));
    ASSERT_NO_FATAL_FAILURE(ServeInARow(second, kRequestsInARow));
    ASSERT_NO_FATAL_FAILURE(Stop(second));
}

// A flood keeps a window of requests in flight, so the worker is always in
// the middle of one: taking it, answering, releasing. The kill lands at a
// different moment each round, after a number of answers of its own (the
// moment in the worker's turn still falls where it may); the rounds chain,
// each new worker serving a long run before it is flooded and killed in turn.
TEST_F(ChannelRecoveryTest, WorkerKilledDuringAFloodOfRequestsIsReplacedOnTheSameChannel) {
    constexpr int kRounds = 5;
    constexpr std::size_t kWindow = 64;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        vctl::worker_process worker;
        ASSERT_NO_FATAL_FAILURE(StartWorker(worker));
        if (round != 0) {
            ASSERT_NO_FATAL_FAILURE(ServeInARow(worker, kRequestsInARow));
        }
        // Past the first full window, and further on each round.
        const int kill_after = static_cast<int>(kWindow) + 1 + 397 * round;
        std::atomic<bool> killed{false};
        std::atomic<bool> flood_ended{false};
        std::atomic<int> answered{0};
        // The only user of the client until it is joined.
        std::thread flood([&] {
            const mobile::config_payload config{1, 200, 1000};
            std::deque<std::uint32_t> in_flight;
            const vctl::keep_waiting_fn alive = [&] { return !killed.load(); };
            std::string error;
            while (!killed.load()) {
                std::uint32_t tag = 0;
                while (in_flight.size() < kWindow &&
                       client_.send_request(mobile::fifo_config, 0, 0, 0, true, &config, sizeof config, tag, kReplyMs,
                                            error))
                    in_flight.push_back(tag);
                vctl::reply_message reply;
                if (in_flight.empty() || !client_.take_reply(in_flight.front(), kReplyMs, reply, error, alive))
                    break;
                in_flight.pop_front();
                answered.fetch_add(1);
            }
            flood_ended = true;
        });
        const bool reached =
            wait_until(kReplyMs, [&] { return answered.load() >= kill_after || flood_ended.load(); });
        Kill(worker);
        killed = true;
        flood.join();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(reached) << answered.load() << " answers in " << kReplyMs << " ms";
        EXPECT_GE(answered.load(), kill_after) << "the flood ended before the kill";
    }
    vctl::worker_process last;
    ASSERT_NO_FATAL_FAILURE(StartWorker(last));
    ASSERT_NO_FATAL_FAILURE(ServeInARow(last, kRequestsInARow));
    ASSERT_NO_FATAL_FAILURE(Stop(last));
}

} // namespace
