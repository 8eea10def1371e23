#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "fifo_stream.h"
#include "process_list.h"
#include "stream_test_util.h"

using namespace vazodirud;
using namespace stream_test;

namespace {

constexpr int kReadyMs = 10000;
constexpr int kExitMs = 30000;

Peer StartPeer(const std::vector<std::string>& args) { return Peer(STREAM_PEER, args); }

FifoHeader HeaderOf(FifoStream& s) {
    FifoHeader h;
    unsigned char raw[sizeof h];
    s.CopyHeader(raw, sizeof raw);
    std::memcpy(&h, raw, sizeof h);
    return h;
}

// Fails (rather than hangs) a test whose cross-process step blocks.
class Watchdog {
public:
    explicit Watchdog(int seconds) : thread_([this, seconds] {
          for (int i = 0; i < seconds * 10 && !done_; ++i)
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
          if (!done_) {
              std::fprintf(stderr, "watchdog: the test blocked\n");
              std::abort();
          }
      }) {}
    ~Watchdog() {
        done_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(FifoCross, CheckedMessagesArriveWholeAndInOrderAcrossGrowthAndShrink) {
    const std::string name = UniqueName("msgs");
    const std::uint32_t size = 32u << 20;
    const std::uint32_t count = 3000;
    const std::uint32_t seed = 7;
    {
        FifoStream s(name, true);
        ASSERT_TRUE(s.OpenShared(size, kFifoInitialSlots));
        // A backlog before the consumer starts grows the ring.
        std::uint32_t seq = 700;
        ASSERT_TRUE(ProduceMessages(s, 0, seq, seed, kExitMs));
        EXPECT_EQ(s.SlotCount(), kFifoMaxSlots);
        Peer peer = StartPeer({"consume", name, std::to_string(size), std::to_string(count), std::to_string(seed)});
        ASSERT_EQ(peer.ReadLine(kReadyMs), "ready");
        bool shrank = false;
        while (seq < count) {
            const std::uint32_t end = std::min(count, seq + 500 - seq % 500);
            ASSERT_TRUE(ProduceMessages(s, seq, end, seed, kExitMs)) << seq;
            seq = end;
            // Pauses until the consumer has drained the ring, so it shrinks and grows again.
            ASSERT_TRUE(WaitFor([&] { return s.UsedSlots() == 0; }, kExitMs)) << seq;
            shrank = shrank || s.SlotCount() == kFifoInitialSlots;
        }
        s.SetStatus(1);
        EXPECT_EQ(peer.ReadLine(kExitMs), "got " + std::to_string(count));
        EXPECT_EQ(peer.Wait(kExitMs), 0);
        EXPECT_TRUE(shrank);
        EXPECT_EQ(s.UsedBytes(), 0u);
    }
    EXPECT_TRUE(ShmLeftovers(name).empty());
}

TEST(FifoCross, PeerProducesAndWeTakeUntilTheEnd) {
    const std::string name = UniqueName("back");
    const std::uint32_t size = 8u << 20;
    const std::uint32_t count = 1500;
    {
        FifoStream s(name, true);
        ASSERT_TRUE(s.OpenShared(size, kFifoInitialSlots));
        Peer peer = StartPeer({"produce", name, std::to_string(size), std::to_string(count), "11"});
        ASSERT_EQ(peer.ReadLine(kReadyMs), "ready");
        Watchdog dog(60);
        std::uint32_t seq = 0;
        bool ended = false;
        while (!ended) {
            std::uint32_t index = 0;
            unsigned char* p = s.TakeOrEnd(1000, index, 0, ended);
            if (p == nullptr)
                continue;
            ASSERT_TRUE(CheckMessage(p, s.BlockSize(p), seq)) << seq;
            s.Release(index);
            ++seq;
        }
        EXPECT_EQ(seq, count);
        EXPECT_EQ(peer.Wait(kExitMs), 0);
    }
    EXPECT_TRUE(ShmLeftovers(name).empty());
}

TEST(FifoCross, CommitWakesThePeersTakeLongBeforeItsTimeOut) {
    const std::string name = UniqueName("wake");
    {
        FifoStream s(name, true);
        ASSERT_TRUE(s.OpenShared(1 << 20, kFifoInitialSlots));
        Peer peer = StartPeer({"wake", name, std::to_string(1 << 20)});
        ASSERT_EQ(peer.ReadLine(kReadyMs), "ready");
        ASSERT_TRUE(WaitFor([&] { return HeaderOf(s).reader_waiting == 1; }, kReadyMs));
        ASSERT_NE(s.Reserve(1000, 64), nullptr);
        s.Commit(0);
        const std::string line = peer.ReadLine(kExitMs);
        ASSERT_EQ(line.rfind("took ", 0), 0u) << line;
        // The take waits up to 60 s; a wake-up ends it far sooner.
        EXPECT_LT(std::atoi(line.c_str() + 5), kExitMs) << line;
        EXPECT_EQ(peer.Wait(kExitMs), 0);
    }
    EXPECT_TRUE(ShmLeftovers(name).empty());
}

TEST(FifoCross, StatusEndsAWaitingTakeAndTheLastBlockStillArrives) {
    const std::string name = UniqueName("end");
    {
        FifoStream s(name, true);
        ASSERT_TRUE(s.OpenShared(1 << 20, kFifoInitialSlots));
        Peer peer = StartPeer({"endwait", name, std::to_string(1 << 20)});
        ASSERT_EQ(peer.ReadLine(kReadyMs), "ready");
        ASSERT_TRUE(WaitFor([&] { return HeaderOf(s).reader_waiting == 1; }, kReadyMs));
        ASSERT_NE(s.Reserve(1000, 64), nullptr);
        s.Commit(0);
        s.SetStatus(1);
        EXPECT_EQ(peer.ReadLine(kExitMs), "blocks 1 ended");
        EXPECT_EQ(peer.Wait(kExitMs), 0);
    }
    EXPECT_TRUE(ShmLeftovers(name).empty());
}

TEST(FifoCross, APeerKilledHoldingTheMutexDoesNotStopUs) {
    const std::string name = UniqueName("kill");
    {
        FifoStream s(name, true);
        ASSERT_TRUE(s.OpenShared(1 << 20, kFifoInitialSlots));
        Peer peer = StartPeer({"hold", name, std::to_string(1 << 20)});
        ASSERT_EQ(peer.ReadLine(kReadyMs), "ready");
        ASSERT_EQ(peer.ReadLine(kReadyMs), "locked");
        peer.Kill();
        Watchdog dog(20);
        unsigned char* p = s.Reserve(1000, 64);
        ASSERT_NE(p, nullptr);
        s.Commit(3);
        std::uint32_t index = 0;
        EXPECT_EQ(s.Take(1000, index, 3), p);
        s.Release(index);
        EXPECT_EQ(s.UsedSlots(), 0u);
    }
    EXPECT_TRUE(ShmLeftovers(name).empty());
}

// A peer stopped while it holds the mutex (a debugger, kill -STOP, a frozen
// cgroup) would keep every wait for it going for ever: a stream given a
// patience gives the wait up when the patience says so, names the stopped
// holder, and works again once the holder is continued and lets go.
TEST(FifoCross, APatientStreamGivesUpOnAPeerStoppedHoldingTheMutex) {
    const std::string name = UniqueName("stopped");
    {
        FifoStream s(name, true);
        ASSERT_TRUE(s.OpenShared(1 << 20, kFifoInitialSlots));
        unsigned char* held = s.Reserve(1000, 64); // a reservation made before the holder came
        ASSERT_NE(held, nullptr);
        Peer peer = StartPeer({"stophold", name, std::to_string(1 << 20)});
        ASSERT_EQ(peer.ReadLine(kReadyMs), "ready");
        ASSERT_EQ(peer.ReadLine(kReadyMs), "locked");
        ASSERT_TRUE(WaitFor([&] { return platform::read_stop_state(peer.Pid()) == platform::stop_state::stopped; },
                            kExitMs));
        constexpr std::uint32_t kPatienceMs = 200;
        std::uint32_t longest_asked = 0;
        s.SetLockPatience([&](std::uint32_t waited_ms) {
            longest_asked = std::max(longest_asked, waited_ms);
            return waited_ms < kPatienceMs;
        });
        Watchdog dog(90);
        FifoReserveError why = FifoReserveError::None;
        EXPECT_EQ(s.Reserve(1000, 64, why), nullptr);
        EXPECT_EQ(why, FifoReserveError::NoLock);
        EXPECT_TRUE(s.LockGivenUp());
        EXPECT_GE(longest_asked, kPatienceMs);
        // The holder, as the mutex names it.
        const std::uint32_t tid = s.LockHolder();
        EXPECT_EQ(platform::process_of_thread(tid), static_cast<std::uint32_t>(peer.Pid()));
        EXPECT_EQ(platform::read_stop_state(tid), platform::stop_state::stopped);
        // What cannot lock changes nothing: the reservation is still ours.
        s.Commit(5);
        std::uint32_t index = 0;
        EXPECT_EQ(s.Take(1000, index, 5), nullptr);

        ::kill(peer.Pid(), SIGCONT);
        EXPECT_EQ(peer.ReadLine(kExitMs), "unlocked");
        EXPECT_EQ(peer.Wait(kExitMs), 0);
        s.Commit(5);
        EXPECT_EQ(s.Take(1000, index, 5), held);
        s.Release(index);
        EXPECT_EQ(s.LockHolder(), 0u);
    }
    EXPECT_TRUE(ShmLeftovers(name).empty());
}

// A peer killed inside the mutex in the middle of a ring step leaves the
// ring and heap in a state no opener may trust: a new opener is refused
// after three tries. We held a block meanwhile, and its release fails on the
// broken ring; once it is given up, we know that no live peer is left and
// reset the stream, and a new peer opens it and moves checked messages
// through it.
TEST(FifoCross, AStreamAPeerDiedInsideIsRefusedUntilReset) {
    const std::string name = UniqueName("wreck");
    const std::uint32_t size = 1u << 20;
    {
        FifoStream s(name, true);
        ASSERT_TRUE(s.OpenShared(size, kFifoInitialSlots));
        ASSERT_NE(s.Reserve(1000, 64), nullptr);
        s.Commit(1);
        std::uint32_t held = 0;
        ASSERT_NE(s.Take(1000, held, 1), nullptr);
        {
            Peer wrecker = StartPeer({"wreck", name, std::to_string(size)});
            ASSERT_EQ(wrecker.ReadLine(kReadyMs), "ready");
            ASSERT_EQ(wrecker.ReadLine(kReadyMs), "wrecked");
            EXPECT_EQ(wrecker.Wait(kExitMs), -2);
        }
        Watchdog dog(60);
        {
            Peer refused = StartPeer({"open", name, std::to_string(size)});
            EXPECT_EQ(refused.ReadLine(kReadyMs), "error 580.00 1 262144");
            EXPECT_EQ(refused.Wait(kExitMs), 2);
        }
        s.Release(held);
        ASSERT_TRUE(s.Reset());
        EXPECT_EQ(s.UsedSlots(), 0u);
        EXPECT_EQ(s.UsedBytes(), 0u);
        const std::uint32_t count = 300;
        Peer consumer = StartPeer({"consume", name, std::to_string(size), std::to_string(count), "5"});
        ASSERT_EQ(consumer.ReadLine(kReadyMs), "ready");
        ASSERT_TRUE(ProduceMessages(s, 0, count, 5, kExitMs));
        s.SetStatus(1);
        EXPECT_EQ(consumer.ReadLine(kExitMs), "got " + std::to_string(count));
        EXPECT_EQ(consumer.Wait(kExitMs), 0);
        EXPECT_EQ(s.UsedBytes(), 0u);
    }
    EXPECT_TRUE(ShmLeftovers(name).empty());
}

TEST(FifoCross, ASecondOpenerWithAnotherSizeIsRefused) {
    const std::string name = UniqueName("size");
    {
        FifoStream s(name, true);
        ASSERT_TRUE(s.OpenShared(1 << 20, kFifoInitialSlots));
        for (const std::uint32_t other : {16u << 20, 1u << 19}) {
            SCOPED_TRACE(other);
            Peer peer = StartPeer({"open", name, std::to_string(other)});
            const std::string line = peer.ReadLine(kReadyMs);
            EXPECT_EQ(line.rfind("error 580.00 1 ", 0), 0u) << line;
            EXPECT_EQ(peer.Wait(kExitMs), 2);
        }
        EXPECT_EQ(s.BufferSize(), 1u << 20);
        {
            Peer same = StartPeer({"open", name, std::to_string(1 << 20)});
            EXPECT_EQ(same.ReadLine(kReadyMs), "ready");
            EXPECT_EQ(same.Wait(kExitMs), 0);
        }
        unsigned char* p = s.Reserve(1000, 64);
        ASSERT_NE(p, nullptr);
        s.CancelReservation();
    }
    EXPECT_TRUE(ShmLeftovers(name).empty());
}

} // namespace

namespace {

// A stream's holders are what tells a live peer from a dead one.
TEST(FifoCross, HoldersAreThePeersThatHaveTheStreamOpen) {
    const std::string name = UniqueName("held");
    const std::uint32_t size = 1u << 20;
    EXPECT_FALSE(FifoStream::InUse(name));
    {
        FifoStream s(name, true);
        ASSERT_TRUE(s.OpenShared(size, kFifoInitialSlots));
        EXPECT_TRUE(FifoStream::InUse(name));
        EXPECT_FALSE(s.HeldByOthers());
        {
            FifoStream other(name, true);
            EXPECT_TRUE(s.HeldByOthers());
        }
        EXPECT_FALSE(s.HeldByOthers());
        Peer peer = StartPeer({"hold", name, std::to_string(size)});
        ASSERT_EQ(peer.ReadLine(kReadyMs), "ready");
        EXPECT_TRUE(s.HeldByOthers());
        ::kill(peer.Pid(), SIGKILL);
        peer.Wait(kExitMs);
        // A killed holder's locks may outlast its reaping for a moment.
        EXPECT_TRUE(WaitFor([&] { return !s.HeldByOthers(); }, kExitMs));
        FifoStream unnamed("", true);
        EXPECT_FALSE(unnamed.HeldByOthers());
    }
    EXPECT_FALSE(FifoStream::InUse(name));
    EXPECT_TRUE(ShmLeftovers(name).empty());
}

}  // namespace
