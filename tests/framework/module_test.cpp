/*
 * Tests trans_core_module against real shared-memory FifoStreams. Covered are connect_streams,
 * which parses a connect request and opens the input and output streams, and take_block and
 * reserve_block, whose end-of-stream, cancellation and peer-gone outcomes are checked. Stream
 * names carry the process id and a counter; the fixture's TearDown checks that no shared object
 * with that prefix outlives a test. A watchdog cancels the configuration so a wait that never ends
 * fails the test instead of hanging it, and quick_config keeps waits to 10 ms steps. One test
 * spawns the STREAM_PEER program so that blocks cross a process boundary.
 */
#include "fifo_stream.h"
#include "module_error.h"
#include "shared_names.h"
#include "trans_core_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The process environment, passed on unchanged to the spawned peer.
extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kStreamSize = 1 << 20;

class test_module : public vellcore::trans_core_module {
public:
    using trans_core_module::trans_core_module;
    void open(const mobile::message_ptr&, mobile::message_ptr&) override {}
    void run() override {}
    void close() override {}
};

// The fwtest_<pid>_ prefix is the one TearDown searches for; the atomic counter keeps every name
// in a run distinct.
std::string unique_name(const char* what) {
    static std::atomic<int> counter{0};
    return "fwtest_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + what;
}

// A connect request with want_reply set and module fields 2 and 17, so that the echo reply can be
// compared with it.
mobile::message_ptr connect_request(const std::string& text, std::uint32_t tag = 0x66) {
    mobile::fifo_message_header h{};
    h.type = mobile::fifo_module_connect;
    h.reply_tag = tag;
    h.want_reply = 1;
    h.module_type = 2;
    h.module_handle = 17;
    // Built as an owned message, an empty text would give a 29-byte block with payload_len 1,
    // which the next line overrides.
    auto m = std::make_shared<mobile::message_object>(&h, text.data(), static_cast<std::int32_t>(text.size()));
    m->header()->payload_len = static_cast<std::int32_t>(text.size()); // 0 for an empty text, as a peer sends it
    return m;
}

// The sizes are int64 so tests can pass negative values and values beyond 32 bits straight into
// the text.
std::string connect_text(const std::string& in, std::int64_t in_size, const std::string& out, std::int64_t out_size) {
    return "input:name " + in + " |size " + std::to_string(in_size) + " ,output:name " + out + " |size " +
           std::to_string(out_size) + " ";
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const smart::module_error& e) {
        return e.what();
    }
    return "(no error)";
}

// Opens the named stream in shared memory with the given buffer size. EXPECT rather than ASSERT,
// because gtest's ASSERT needs a void function; a failed open still returns the stream.
vellcore::stream_ptr open_stream(const std::string& name, std::uint32_t size = kStreamSize) {
    auto s = std::make_shared<vazodirud::FifoStream>(name, true);
    EXPECT_TRUE(s->OpenShared(size, vazodirud::kFifoInitialSlots));
    return s;
}

// Writes value into the first four bytes of a reserved block and commits it; ASSERT is allowed
// here because the function returns void.
void commit_int(vazodirud::FifoStream& s, std::int32_t value) {
    unsigned char* b = s.Reserve(100, 64);
    ASSERT_NE(b, nullptr);
    std::memcpy(b, &value, sizeof value);
    s.Commit(0);
}

// True once a take sleeps on the stream (its reader flag is up), false when
// none does within the limit.
bool reader_waits_within(vazodirud::FifoStream& s, std::chrono::milliseconds limit) {
    // Polls the shared header every millisecond until the reader flag rises or the limit passes.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        unsigned char raw[sizeof(vazodirud::FifoHeader)];
        s.CopyHeader(raw, sizeof raw);
        vazodirud::FifoHeader h;
        std::memcpy(&h, raw, sizeof h);
        if (h.reader_waiting == 1)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
}

// Cancels a configuration after a deadline, so a module wait that never
// ends fails the test with an error instead of hanging it.
class watchdog {
public:
    // The thread sleeps on cv_ for up to limit. If the destructor has not set done_ by then, it
    // cancels the configuration, which ends any module wait on it with an error.
    watchdog(std::shared_ptr<vellcore::core_config> cfg, std::chrono::seconds limit)
        : cfg_(std::move(cfg)), thread_([this, limit] {
              std::unique_lock lock(mutex_);
              // wait_for with a predicate returns false only when the limit passed with done_
              // still false.
              if (!cv_.wait_for(lock, limit, [this] { return done_; }))
                  cfg_->cancel();
          }) {}
    // done_ is set under the mutex before notifying, so the thread cannot miss the wake-up. join
    // makes sure the thread ends before the members it uses are destroyed.
    ~watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }

private:
    std::shared_ptr<vellcore::core_config> cfg_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    // Declared last so the thread starts only after the mutex, condition variable and flag it
    // reads have been constructed.
    std::thread thread_;
};

// A configuration whose modules wait in 10 ms steps.
std::shared_ptr<vellcore::core_config> quick_config() {
    // Mode 1 uses the fast timeout, here 10 ms.
    auto cfg = std::make_shared<vellcore::core_config>();
    const mobile::config_payload p{1, 10, 10};
    cfg->apply(&p);
    return cfg;
}

// Every test leaves no object of its own streams in /dev/shm.
class ModuleStreams : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_TRUE(platform::list_shared_objects("fwtest_" + std::to_string(getpid()) + "_").empty());
    }
};

TEST_F(ModuleStreams, ConnectOpensBothStreamsAndEchoes) {
    const auto in = unique_name("in"), out = unique_name("out");
    // A null configuration: the module waits in its built-in 10 ms steps and can never be
    // cancelled.
    test_module m(2, nullptr);
    mobile::message_ptr reply;
    auto request = connect_request(connect_text(in, kStreamSize, out, kStreamSize / 2));
    m.connect_streams(request, reply);
    ASSERT_TRUE(m.input_stream());
    ASSERT_TRUE(m.output_stream());
    EXPECT_EQ(m.input_stream()->Name(), in);
    EXPECT_EQ(m.input_stream()->BufferSize(), kStreamSize);
    EXPECT_EQ(m.output_stream()->Name(), out);
    EXPECT_EQ(m.output_stream()->BufferSize(), kStreamSize / 2);
    EXPECT_TRUE(m.input_stream()->IsOpen());

    ASSERT_TRUE(reply);
    // The reply echoes the request's first 24 header bytes with a one-byte zero payload: 29 bytes
    // in all.
    EXPECT_EQ(reply->total_size(), 29);
    EXPECT_EQ(std::memcmp(reply->data(), request->data(), 24), 0);
    EXPECT_EQ(reply->header()->payload_len, 1);
    EXPECT_EQ(reply->data()[28], 0);

    // The controller's side of the same stream sees what the module writes.
    auto peer = open_stream(out, kStreamSize / 2);
    unsigned char* b = m.reserve_block(m.output_stream(), 16);
    ASSERT_NE(b, nullptr);
    std::memcpy(b, "0123456789abcdef", 16);
    m.output_stream()->Commit(0);
    std::uint32_t index = 0;
    unsigned char* got = peer->Take(1000, index, 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::memcmp(got, "0123456789abcdef", 16), 0);
    peer->Release(index);
}

// A connect without an output part keeps the existing output object. A fresh module given output
// size 0 gets no output at all.
TEST_F(ModuleStreams, ConnectWithoutOutputSizeKeepsTheOutputItHad) {
    const auto in1 = unique_name("in"), out1 = unique_name("out"), in2 = unique_name("in");
    test_module m(2, nullptr);
    mobile::message_ptr reply;
    m.connect_streams(connect_request(connect_text(in1, kStreamSize, out1, kStreamSize)), reply);
    const auto first_output = m.output_stream();

    m.connect_streams(connect_request("input:name " + in2 + " |size " + std::to_string(kStreamSize) + " "), reply);
    EXPECT_EQ(m.input_stream()->Name(), in2);
    EXPECT_EQ(m.output_stream(), first_output);

    test_module fresh(2, nullptr);
    fresh.connect_streams(connect_request(connect_text(in2, kStreamSize, out1, 0)), reply);
    EXPECT_TRUE(fresh.input_stream());
    EXPECT_FALSE(fresh.output_stream());
}

TEST_F(ModuleStreams, FailedConnectsKeepTheStreamsTheModuleHad) {
    const auto in = unique_name("in"), out = unique_name("out"), busy = unique_name("busy");
    test_module m(2, nullptr);
    mobile::message_ptr reply;
    m.connect_streams(connect_request(connect_text(in, kStreamSize, out, kStreamSize)), reply);
    const auto had_in = m.input_stream();
    const auto had_out = m.output_stream();

    // A stream of that name exists with another size, out of reach of the
    // open's reduction steps: the open is refused.
    auto other = open_stream(busy, kStreamSize);
    const std::string name256(256, 'q');
    struct cse {
        const char* what;
        std::string text;
        const char* error_prefix;
    };
    // Each prefix is matched by rfind(prefix, 0) == 0, that is, as the start of the message. A
    // size of 0 or no size at all is refused here with "size is zero".
    const cse cases[] = {
        {"input refused", connect_text(busy, 3 * kStreamSize, unique_name("x"), kStreamSize), "580.00 1 "},
        {"output refused after a good input", connect_text(unique_name("y"), kStreamSize, busy, 3 * kStreamSize),
         "580.00 1 "},
        {"long name", connect_text(name256, kStreamSize, out, kStreamSize), "module_base input fifostream name too long"},
        {"negative size", connect_text(in, -4096, out, kStreamSize), "module_base input fifostream size out of range"},
        {"absurd size", connect_text(in, 1LL << 40, out, kStreamSize), "module_base input fifostream size out of range"},
        {"zero size", connect_text(in, 0, out, kStreamSize), "module_base input fifostream size is zero"},
        {"no size", "input:name " + in + " ", "module_base input fifostream size is zero"},
        {"empty text", "", "module_base format string is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mobile::message_ptr r;
        const auto text = error_of([&] { m.connect_streams(connect_request(c.text), r); });
        EXPECT_EQ(text.rfind(c.error_prefix, 0), 0u) << text;
        // A failed connect must leave both earlier streams in place and produce no reply.
        EXPECT_EQ(m.input_stream(), had_in);
        EXPECT_EQ(m.output_stream(), had_out);
        EXPECT_FALSE(r);
    }
    mobile::message_ptr r;
    // A null request is refused with its own message before any parsing.
    EXPECT_EQ(error_of([&] { m.connect_streams(nullptr, r); }), "module_base msg is empty");
}

TEST_F(ModuleStreams, TakeBlockEndsOnlyAfterTheLastReadyBlock) {
    auto cfg = quick_config();
    test_module m(2, cfg);
    watchdog guard(cfg, 30s);
    const auto name = unique_name("in");
    auto producer = open_stream(name);
    auto consumer = open_stream(name);
    // Two blocks are committed and status 1 is set before any take, so the end is already
    // signalled while blocks are still queued.
    commit_int(*producer, 1);
    commit_int(*producer, 2);
    producer->SetStatus(1);

    std::uint32_t index = 99;
    for (std::int32_t want : {1, 2}) {
        unsigned char* b = m.take_block(consumer, index, 0);
        ASSERT_NE(b, nullptr);
        std::int32_t got = 0;
        std::memcpy(&got, b, sizeof got);
        EXPECT_EQ(got, want);
        consumer->Release(index);
    }
    // Once the queue is empty and the stream has ended, take_block returns null rather than
    // throwing.
    EXPECT_EQ(m.take_block(consumer, index, 0), nullptr);
}

// A consumer's stream on which the producer commits its last block and ends
// the stream just after an empty take has returned: the window in which a
// consumer that reads the status next would lose that block.
class racing_stream : public vazodirud::FifoStream {
public:
    racing_stream(const std::string& name, vazodirud::FifoStream& producer)
        : FifoStream(name, true), producer_(producer) {}
    // The first empty take commits 42 and sets status 1 before returning null, exactly in the
    // window between the module's take and its status check; fired_ keeps this to one time.
    unsigned char* Take(std::uint32_t timeout_ms, std::uint32_t& index, std::int32_t tag) override {
        unsigned char* b = FifoStream::Take(timeout_ms, index, tag);
        if (!b && !fired_) {
            fired_ = true;
            commit_int(producer_, 42);
            producer_.SetStatus(1);
        }
        return b;
    }

private:
    vazodirud::FifoStream& producer_;
    bool fired_ = false;
};

TEST_F(ModuleStreams, BlockCommittedRightBeforeTheEndIsNotLost) {
    auto cfg = quick_config();
    test_module m(2, cfg);
    watchdog guard(cfg, 30s);
    const auto name = unique_name("race");
    auto producer = open_stream(name);
    auto consumer = std::make_shared<racing_stream>(name, *producer);
    ASSERT_TRUE(consumer->OpenShared(kStreamSize, vazodirud::kFifoInitialSlots));

    std::uint32_t index = 0;
    // take_block must retry after seeing the end and deliver 42, and only then return null.
    unsigned char* b = m.take_block(consumer, index, 0);
    ASSERT_NE(b, nullptr);
    std::int32_t got = 0;
    std::memcpy(&got, b, sizeof got);
    EXPECT_EQ(got, 42);
    consumer->Release(index);
    EXPECT_EQ(m.take_block(consumer, index, 0), nullptr);
}

TEST_F(ModuleStreams, LastBlockBeforeTheEndArrivesAcrossProcesses) {
    // The peer commits and ends the stream back to back while the module
    // waits in short steps; every block must come out before the end.
    constexpr int kRounds = 10, kBlocks = 40;
    auto cfg = quick_config();
    test_module m(2, cfg);
    watchdog guard(cfg, 60s);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const auto name = unique_name("eos");
        auto stream = open_stream(name);
        const std::string size = std::to_string(kStreamSize), count = std::to_string(kBlocks);
        // The peer gets the stream name, the buffer size and the number of blocks to send, values
        // 0 to kBlocks−1 in order.
        char* argv[] = {const_cast<char*>(STREAM_PEER), const_cast<char*>(name.c_str()), const_cast<char*>(size.c_str()),
                        const_cast<char*>(count.c_str()), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, STREAM_PEER, nullptr, nullptr, argv, environ), 0);

        std::int32_t next = 0;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::uint32_t index = 0;
        // Stops on the first null take or after 10 s. The count of blocks received then shows
        // whether any were lost before the end.
        while (std::chrono::steady_clock::now() < deadline) {
            unsigned char* b = m.take_block(stream, index, 0);
            if (!b)
                break;
            std::int32_t got = -1;
            std::memcpy(&got, b, sizeof got);
            EXPECT_EQ(got, next);
            ++next;
            stream->Release(index);
        }
        EXPECT_EQ(next, kBlocks);
        EXPECT_EQ(stream->Status(), 1);

        int status = 0;
        // Gives the peer up to 1000 × 10 ms = 10 s to exit, then kills and reaps it so no child is
        // left behind.
        for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(10ms);
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "peer did not end";
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST_F(ModuleStreams, CancelEndsTakeBlockWithAnError) {
    auto cfg = std::make_shared<vellcore::core_config>();
    test_module m(2, cfg);
    auto stream = open_stream(unique_name("in"));

    // Cancelled while waiting on an empty stream: the wait throws within a step.
    auto waiting = std::async(std::launch::async, [&] {
        std::uint32_t index = 0;
        return error_of([&] { m.take_block(stream, index, 0); });
    });
    // Cancelling only after the reader flag is up makes sure the cancel lands during a sleep and
    // not before the first try.
    EXPECT_TRUE(reader_waits_within(*stream, 30s)) << "the take never went to sleep";
    cfg->cancel();
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), "module_base 0");

    // Once cancelled it throws before any try, even with a block ready.
    commit_int(*stream, 7);
    std::uint32_t index = 0;
    EXPECT_EQ(error_of([&] { m.take_block(stream, index, 0); }), "module_base 0");
    // The block committed after the cancel stays in the stream: one used slot, since the take
    // threw before trying.
    EXPECT_EQ(stream->UsedSlots(), 1u);
}

TEST_F(ModuleStreams, ReserveBlockAfterCancel) {
    auto cfg = std::make_shared<vellcore::core_config>();
    test_module m(2, cfg);
    const auto name = unique_name("out");
    auto stream = open_stream(name);
    // A second handle on the same stream whose pending reservation forces the module's reservation
    // to wait.
    auto rival = open_stream(name);
    cfg->cancel();

    // A reservation that succeeds at once is returned all the same.
    unsigned char* b = m.reserve_block(stream, 32);
    ASSERT_NE(b, nullptr);
    stream->Commit(0);

    // One that has to wait throws after its first try.
    ASSERT_NE(rival->TryReserve(32), nullptr);
    EXPECT_EQ(error_of([&] { m.reserve_block(stream, 32); }), "module_base 0");
    rival->CancelReservation();
}

TEST_F(ModuleStreams, ReserveBlockGivesUpOnWhatCanNeverCome) {
    auto cfg = quick_config();
    test_module m(2, cfg);
    watchdog guard(cfg, 30s);
    const auto name = unique_name("out");
    auto stream = open_stream(name);
    auto rival = open_stream(name);

    // Larger than the stream can ever hold: null at once, without a wait.
    bool waited = false;
    // The hook records whether any wait stage is entered.
    stream->TEST_SetWaitHook([&](vazodirud::FifoStream::WaitStage) { waited = true; });
    // Twice the buffer size can never fit, so null comes back at once without waiting.
    EXPECT_EQ(m.reserve_block(stream, static_cast<std::int32_t>(kStreamSize) * 2), nullptr);
    stream->TEST_SetWaitHook({});
    EXPECT_FALSE(waited);

    // Ended and empty while no room comes: null.
    ASSERT_NE(rival->TryReserve(32), nullptr);
    // With the rival's reservation pending and the stream ended, no room can come, so null is
    // returned.
    stream->SetStatus(1);
    EXPECT_EQ(m.reserve_block(stream, 32), nullptr);
    rival->CancelReservation();
}

TEST_F(ModuleStreams, WaitsOnAMissingStreamAreErrors) {
    test_module m(2, nullptr);
    std::uint32_t index = 0;
    // A null stream pointer reports "not connected".
    EXPECT_EQ(error_of([&] { m.take_block(m.input_stream(), index, 0); }), "module_base fifostream is not connected");
    EXPECT_EQ(error_of([&] { m.reserve_block(m.output_stream(), 8); }), "module_base fifostream is not connected");
    // Constructed but never opened, so every wait on it reports "not open".
    auto closed = std::make_shared<vazodirud::FifoStream>(unique_name("closed"), true);
    EXPECT_EQ(error_of([&] { m.take_block(closed, index, 0); }), "module_base fifostream is not open");
    EXPECT_EQ(error_of([&] { m.reserve_block(closed, 8); }), "module_base fifostream is not open");
}

} // namespace

namespace {

// A peer that opens the streams only after the connect (as our controller
// does) and feeds without a pause, so that no wait of the module ever looks
// at its holders while it lives: its blocks alone show that it was there,
// and once it is gone the module's next empty take ends the run.
TEST_F(ModuleStreams, PeerThatOpenedAfterTheConnectAndFedWithoutAPauseIsMissedOnceGone) {
    auto cfg = quick_config();
    test_module m(2, cfg);
    const std::string in = unique_name("in"), out = unique_name("out");
    mobile::message_ptr reply;
    m.connect_streams(connect_request(connect_text(in, kStreamSize, out, kStreamSize)), reply);
    // Right after the connect no peer has been seen yet, and that does not count as gone.
    EXPECT_FALSE(m.peers_gone());
    {
        auto peer_in = open_stream(in);
        auto peer_out = open_stream(out);
        for (std::int32_t k = 0; k < 3; ++k) {
            commit_int(*peer_in, k);
            std::uint32_t index = 0;
            ASSERT_NE(m.take_block(m.input_stream(), index, 0), nullptr);
            m.input_stream()->Release(index);
        }
    }
    // If gone peers were not detected, the take would wait forever; the watchdog's cancel then
    // ends it with a different message and the test fails.
    watchdog dog(cfg, 10s);
    std::uint32_t index = 0;
    // The first empty take after the peers left must end the run with "peers gone" and mark the
    // module as abandoned.
    EXPECT_EQ(error_of([&] { m.take_block(m.input_stream(), index, 0); }), "module_base peers gone");
    EXPECT_TRUE(m.abandoned());
}

}  // namespace
