/*
 * Tests SysLock, the named cross-process mutex: exact counting by two peers, recovery after a
 * holder is killed, recursion, opening without taking, and failing without an object.
 * free_for_another_thread probes ownership by opening its own handle by name on a fresh thread and
 * waiting with a zero time-out, so the owner's recursion cannot hide a held mutex. Names come from
 * unique_name, and NoLeftoversTest fails any test that leaves them behind.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "kernel_objects.h"
#include "kernel_test_util.h"
#include "sys_event.h"
#include "sys_lock.h"
#include "sys_mem.h"

using namespace std::chrono_literals;
using kernel_test::unique_name;
using vazodirud::SysEvent;
using vazodirud::SysLock;
using vazodirud::SysMem;

namespace {

class MutexTest : public kernel_test::NoLeftoversTest {
protected:
};

// Whether another thread could take the mutex right now, through a handle of
// its own on the same name.
bool free_for_another_thread(const std::string& name) {
    // Written by the thread and read only after join.
    bool took = false;
    std::thread t([&] {
        platform::Handle h = platform::create_mutex(name);
        auto r = platform::wait_for_object(h, 0);
        // An abandoned result is counted as taken and is released like a normal take.
        took = r == platform::WaitResult::object_0 || r == platform::WaitResult::abandoned;
        // Releasing before closing keeps the probe from leaving the mutex held or abandoned.
        if (took) platform::release_mutex(h);
        platform::close_handle(h);
    });
    t.join();
    return took;
}

TEST_F(MutexTest, TwoProcessesCountExactlyUnderIt) {
    std::string lock_name = unique_name("lock"), mem_name = unique_name("counter");
    SysLock lock(lock_name.c_str());
    SysMem mem(mem_name.c_str(), sizeof(std::uint64_t));
    ASSERT_NE(mem.View(), nullptr);
    // Each peer adds 20000 and pauses every 64th step, so any lost update leaves the total below
    // 40000.
    const int n = 20000;
    pid_t a = kernel_test::spawn_peer({"count", lock_name, mem_name, std::to_string(n)});
    pid_t b = kernel_test::spawn_peer({"count", lock_name, mem_name, std::to_string(n)});
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_EQ(kernel_test::wait_exit(a, 60s), 0);
    EXPECT_EQ(kernel_test::wait_exit(b, 60s), 0);
    // Read after both peers have exited, so no lock is needed.
    EXPECT_EQ(*static_cast<std::uint64_t*>(mem.View()), 2u * n);
}

TEST_F(MutexTest, AHolderKilledWhileHoldingItDoesNotBlockTheNextLock) {
    std::string lock_name = unique_name("lock"), ready = unique_name("ready");
    SysLock lock(lock_name.c_str());
    SysEvent up(ready.c_str());
    pid_t peer = kernel_test::spawn_peer({"hold", lock_name, ready});
    ASSERT_GT(peer, 0);
    ASSERT_TRUE(up.Wait(10000));
    EXPECT_FALSE(free_for_another_thread(lock_name));
    // SIGKILL while holding leaves the mutex owned by a dead process.
    kernel_test::kill_and_reap(peer);

    // Lock and unlock on one thread: a thread that ends holding the mutex
    // abandons it as well.
    bool locked = false, held = false;
    kernel_test::must_finish_within(
        [&] {
            // Must succeed despite the dead owner, within 10 s, or the run aborts.
            locked = lock.Lock();
            held = !free_for_another_thread(lock_name);
            lock.Unlock();
        },
        10s);
    EXPECT_TRUE(locked);
    EXPECT_TRUE(held);
    EXPECT_TRUE(free_for_another_thread(lock_name));
}

TEST_F(MutexTest, TheOwnerMayTakeItAgainAndMustReleaseItAsOften) {
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        // An empty name gives a mutex with no name to open a second handle by, so only the lock
        // calls are exercised.
        std::string n = named ? unique_name("lock") : "";
        SysLock lock(n.c_str());
        ASSERT_TRUE(lock.Lock());
        ASSERT_TRUE(lock.Lock());
        if (named) {
            lock.Unlock();
            // One Unlock after two Locks leaves it held.
            EXPECT_FALSE(free_for_another_thread(n));
            lock.Unlock();
            EXPECT_TRUE(free_for_another_thread(n));
        } else {
            lock.Unlock();
            lock.Unlock();
        }
    }
}

TEST_F(MutexTest, OpeningAnExistingMutexDoesNotTakeIt) {
    std::string n = unique_name("lock");
    SysLock first(n.c_str());
    SysLock second(n.c_str());
    ASSERT_TRUE(first.Lock());
    // Held by first although second was opened first; second then locks once first lets go.
    EXPECT_FALSE(free_for_another_thread(n));
    first.Unlock();
    EXPECT_TRUE(second.Lock());
    second.Unlock();
}

TEST_F(MutexTest, WithoutAnObjectLockFails) {
    SysLock lock("");
    // After Close there is no object: Lock fails and Unlock does nothing.
    lock.Close();
    EXPECT_FALSE(lock.Lock());
    lock.Unlock();  // harmless
}

TEST_F(MutexTest, MutexAndEventOfOneNameAreDifferentObjects) {
    std::string n = unique_name("both");
    SysLock lock(n.c_str());
    SysEvent event(n.c_str());
    ASSERT_TRUE(lock.Lock());
    // Setting and waiting on the event succeed while the mutex of the same name is held.
    EXPECT_EQ(event.Set(), 1);
    EXPECT_TRUE(event.Wait(0));
    lock.Unlock();
}

}  // namespace
