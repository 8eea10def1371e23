/*
 * Tests for SysEvent, an event that several handles and processes can share by name. A Wait that
 * succeeds also resets the event. A Set immediately followed by Reset still releases every waiter
 * already asleep. Closing the last holder of a named event removes its object. Cross-process cases
 * start peer processes with "wait" or "set" commands. A waiting peer first sets its own "ready"
 * event, and the test then confirms it sleeps in a futex before setting, so each Set reaches a
 * waiter that is already blocked.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kernel_test_util.h"
#include "sys_event.h"
#include "thread_services.h"

using namespace std::chrono_literals;
using kernel_test::unique_name;
using vazodirud::SysEvent;

namespace {

// How long a waiter that a Set must release waits: far past the time the
// test takes to get every waiter asleep on a busy machine, so only a lost
// wake-up ends it.
constexpr std::uint32_t kReleasedWaitMs = 60000;

// Fixture whose name helper builds event names through unique_name from a tag.
class EventTest : public kernel_test::NoLeftoversTest {
protected:
    std::string name(const std::string& tag) { return unique_name(tag); }
};

TEST_F(EventTest, SetInOneProcessWakesWaitInAnother) {
    std::string ev = name("ev"), ready = name("ready");
    SysEvent event(ev.c_str());
    SysEvent up(ready.c_str());
    ASSERT_NE(event.Handle(), nullptr);
    pid_t peer = kernel_test::spawn_peer({"wait", ev, ready, std::to_string(kReleasedWaitMs)});
    ASSERT_GT(peer, 0);
    // Ready only means the peer is about to wait. The futex check confirms it is asleep, so the
    // Set tests a real wake-up.
    ASSERT_TRUE(up.Wait(10000));
    // Passing the peer's pid as the thread id targets its main thread.
    ASSERT_TRUE(kernel_test::wait_until_in_futex(peer, peer, 10s));
    // Set reports 1 on success; with no object it reports 0.
    EXPECT_EQ(event.Set(), 1);
    EXPECT_EQ(kernel_test::wait_exit(peer, 10s), 0);
    // The waiter reset the event it saw.
    EXPECT_FALSE(event.Wait(0));
}

TEST_F(EventTest, SetInAnotherProcessIsSeenHere) {
    std::string ev = name("ev");
    SysEvent event(ev.c_str());
    ASSERT_EQ(kernel_test::wait_exit(kernel_test::spawn_peer({"set", ev}), 10s), 0);
    EXPECT_TRUE(event.Wait(0));
}

// Five waiters, three peers and two local threads with their own handles, must all be asleep
// before a Set that is reset at once. Each waits kReleasedWaitMs, so a waiter stranded by the
// Reset times out and fails.
TEST_F(EventTest, SetThenResetAtOnceReleasesEveryWaiter) {
    std::string ev = name("ev");
    SysEvent event(ev.c_str());
    std::vector<pid_t> peers;
    std::vector<std::string> readies;
    std::vector<std::unique_ptr<SysEvent>> ups;
    for (int i = 0; i < 3; ++i) {
        readies.push_back(name("ready"));
        ups.push_back(std::make_unique<SysEvent>(readies.back().c_str()));
        peers.push_back(kernel_test::spawn_peer({"wait", ev, readies.back(), std::to_string(kReleasedWaitMs)}));
        ASSERT_GT(peers.back(), 0);
    }
    // Two waiters in this process as well, on their own handles.
    std::atomic<int> woken{0};
    std::atomic<pid_t> tids[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            SysEvent mine(ev.c_str());
            tids[i] = static_cast<pid_t>(::syscall(SYS_gettid));
            if (mine.Wait(kReleasedWaitMs)) ++woken;
        });
    for (auto& up : ups) ASSERT_TRUE(up->Wait(10000));
    for (pid_t p : peers) ASSERT_TRUE(kernel_test::wait_until_in_futex(p, p, 10s));
    for (auto& t : tids) {
        while (t == 0) std::this_thread::yield();
        ASSERT_TRUE(kernel_test::wait_until_in_futex(::getpid(), t, 10s));
    }

    event.Set();
    event.Reset();

    for (pid_t p : peers) EXPECT_EQ(kernel_test::wait_exit(p, 10s), 0);
    kernel_test::must_finish_within([&] { for (auto& t : threads) t.join(); }, 10s);
    // Both local waiters report true even though the event was reset right after the Set.
    EXPECT_EQ(woken, 2);
    EXPECT_FALSE(event.Wait(0));
}

// Named events and unnamed ones (empty name) behave alike: Wait(0) polls without blocking and
// consumes a signal, and Reset clears a Set that no one took.
TEST_F(EventTest, WaitZeroOnlyTestsAndResetsASignalledEvent) {
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        std::string ev = named ? name("ev") : "";
        SysEvent event(ev.c_str());
        EXPECT_FALSE(event.Wait(0));
        EXPECT_EQ(event.Set(), 1);
        EXPECT_TRUE(event.Wait(0));
        EXPECT_FALSE(event.Wait(0));
        EXPECT_EQ(event.Set(), 1);
        EXPECT_EQ(event.Reset(), 1);
        EXPECT_FALSE(event.Wait(0));
    }
}

TEST_F(EventTest, WaitTimesOutAfterAboutItsTimeout) {
    SysEvent event(name("ev").c_str());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.Wait(60));
    // Only a lower bound is checked, since a loaded machine may wake late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
}

// The second open shares the object: its Wait consumes the signal the first handle set, so the
// first then sees none.
TEST_F(EventTest, OpeningAnExistingEventKeepsItsState) {
    std::string ev = name("ev");
    SysEvent first(ev.c_str());
    first.Set();
    SysEvent second(ev.c_str());
    EXPECT_TRUE(second.Wait(0));
    EXPECT_FALSE(first.Wait(0));
}

// An empty name gives each SysEvent its own object.
TEST_F(EventTest, UnnamedEventsAreDistinct) {
    SysEvent a(""), b("");
    ASSERT_NE(a.Handle(), nullptr);
    ASSERT_NE(b.Handle(), nullptr);
    a.Set();
    EXPECT_FALSE(b.Wait(0));
    EXPECT_TRUE(a.Wait(0));
}

// After Close the handle is null, Set and Reset return 0 and Wait returns false.
TEST_F(EventTest, WithoutAnObjectEverythingFails) {
    SysEvent event("");
    event.Close();
    EXPECT_EQ(event.Handle(), nullptr);
    EXPECT_EQ(event.Set(), 0);
    EXPECT_EQ(event.Reset(), 0);
    EXPECT_FALSE(event.Wait(0));
}

// Create on a name that this object alone holds drops the old object first, so the set state is
// lost. The named object exists until Close removes it.
TEST_F(EventTest, CreateReopensAndCloseLastHolderRemovesTheObject) {
    std::string ev = name("ev");
    SysEvent event(ev.c_str());
    event.Set();
    // Reopening as the only holder drops the old object first: a new one.
    EXPECT_TRUE(event.Create(ev.c_str()));
    EXPECT_FALSE(event.Wait(0));
    EXPECT_FALSE(kernel_test::leftovers(ev).empty());
    event.Close();
    EXPECT_TRUE(kernel_test::leftovers(ev).empty());
}

// wait_for_any returns -1 when nothing is signalled within the timeout, and otherwise the index of
// a signalled handle: here 1, after the other thread sets b.
TEST_F(EventTest, WaitAnyReportsTheSignalledOne) {
    SysEvent a(name("a").c_str()), b(name("b").c_str());
    platform::Handle hs[2] = {a.Handle(), b.Handle()};
    EXPECT_EQ(platform::wait_for_any(hs, 2, 0), -1);
    std::thread t([&] {
        platform::sleep_ms(20);
        b.Set();
    });
    EXPECT_EQ(platform::wait_for_any(hs, 2, 10000), 1);
    t.join();
}

}  // namespace
