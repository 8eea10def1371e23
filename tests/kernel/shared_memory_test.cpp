/*
 * Exercises the named kernel objects that processes share: memory mappings through CSharedMemory
 * and SysMem, events, mutexes, and the platform calls that report and remove holders. Tests spawn
 * a peer process with a command word such as "hold-all" and, where they must wait for it, block on
 * a named SysEvent the peer signals. Peers are killed and reaped to check three things: their
 * files outlast them without holders, a later opener starts from fresh state, and removal takes
 * only objects nobody holds, even while openers race it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "c_memory.h"
#include "kernel_objects.h"
#include "kernel_test_util.h"
#include "shared_names.h"
#include "sys_event.h"
#include "sys_lock.h"
#include "sys_mem.h"
#include "thread_services.h"
#include "virtual_memory.h"

using namespace std::chrono_literals;
using kernel_test::unique_name;
using vazodirud::SysEvent;
using vazodirud::SysLock;
using vazodirud::SysMem;

namespace {

// Counts passed to CSharedMemory::Create are pages, so tests compare its sizes with multiples of
// page; SysMem takes bytes.
class SharedMemoryTest : public kernel_test::NoLeftoversTest {
protected:
    const std::int32_t page = static_cast<std::int32_t>(platform::page_size());
};

// The three kinds a "hold-all" peer creates under one name, which is why its leftovers number
// three.
constexpr platform::ObjectKind kAllKinds[] = {platform::ObjectKind::event, platform::ObjectKind::mutex,
                                              platform::ObjectKind::memory};

// A killed holder's locks may outlast its reaping for a moment (how long
// depends on the kernel and the load), so what follows a kill waits for
// them to go.
bool wait_until_unheld(platform::ObjectKind kind, const std::string& name) {
    // Polls for up to 10 s and returns false if a holder remains, so callers assert on it.
    return kernel_test::wait_until([&] { return !platform::object_is_held(kind, name); }, 10s);
}

TEST_F(SharedMemoryTest, ThePeerSeesTheBytesAndOpensWhatWasCreated) {
    std::string n = unique_name("mem");
    CSharedMemory mem(false);
    ASSERT_TRUE(mem.Create(2, n.c_str()));
    EXPECT_TRUE(mem.IsCreated());
    EXPECT_EQ(mem.Size(), 2 * page);
    std::memset(mem.Ptr(), 0x5A, static_cast<std::size_t>(mem.Size()));
    // The "read-memory" peer gets the name, the byte count and the expected byte; exit status 0
    // means it found every byte of both pages.
    EXPECT_EQ(kernel_test::wait_exit(kernel_test::spawn_peer({"read-memory", n, std::to_string(2 * page), "0x5A"}), 10s), 0);
}

TEST_F(SharedMemoryTest, ASecondViewInThisProcessSeesTheBytesAndANewMappingIsZero) {
    std::string n = unique_name("mem");
    // The first SysMem of a name creates the mapping, and its 100 bytes start zeroed.
    SysMem a(n.c_str(), 100);
    ASSERT_NE(a.View(), nullptr);
    const auto* bytes = static_cast<const unsigned char*>(a.View());
    for (int i = 0; i < 100; ++i) ASSERT_EQ(bytes[i], 0) << i;
    std::memcpy(a.View(), "hello", 5);
    // A second SysMem of the same name maps the same object, so it reads what a wrote.
    SysMem b(n.c_str(), 100);
    ASSERT_NE(b.View(), nullptr);
    EXPECT_EQ(std::memcmp(b.View(), "hello", 5), 0);
    b.Close();
    EXPECT_EQ(b.View(), nullptr);
}

TEST_F(SharedMemoryTest, BadSizesAndSmallerExistingMappingsAreRefused) {
    std::string n = unique_name("mem");
    // Zero and negative byte counts yield no view.
    for (std::int32_t size : {0, -1, -4096}) {
        SCOPED_TRACE(size);
        SysMem m(n.c_str(), size);
        EXPECT_EQ(m.View(), nullptr);
    }
    SysMem existing(n.c_str(), 4096);
    ASSERT_NE(existing.View(), nullptr);
    // An opener may ask for no more than the existing 4096 bytes: 8192 is refused, while 100 is
    // accepted.
    SysMem larger(n.c_str(), 8192);
    EXPECT_EQ(larger.View(), nullptr);
    SysMem smaller(n.c_str(), 100);
    EXPECT_NE(smaller.View(), nullptr);

    CSharedMemory shared(false);
    EXPECT_FALSE(shared.Create(2, n.c_str()));
}

TEST_F(SharedMemoryTest, ARepeatedCreateOpensWhatAnotherHolderMadeMeanwhile) {
    std::string n = unique_name("mem");
    SysMem small(n.c_str(), page);
    CSharedMemory mem(false);
    // The mapping holds one page, so asking for two fails; the same object may then call Create
    // again.
    EXPECT_FALSE(mem.Create(2, n.c_str()));
    EXPECT_TRUE(mem.Create(1, n.c_str()));
    // The second Create opened the existing mapping rather than making it.
    EXPECT_FALSE(mem.IsCreated());
}

TEST_F(SharedMemoryTest, AKilledHolderLeavesNothingTheNextRunTrusts) {
    std::string n = unique_name("all"), ready = unique_name("ready");
    {
        SysEvent up(ready.c_str());
        pid_t peer = kernel_test::spawn_peer({"hold-all", n, ready});
        ASSERT_GT(peer, 0);
        ASSERT_TRUE(up.Wait(10000));
        kernel_test::kill_and_reap(peer);
    }
    // Its files are still there, without holders.
    EXPECT_EQ(kernel_test::leftovers(n).size(), 3u);
    // Holds may linger after reaping, so every kind must be free of holders before the reopen
    // checks.
    for (platform::ObjectKind kind : kAllKinds) ASSERT_TRUE(wait_until_unheld(kind, n));

    SysEvent event(n.c_str());
    // The event reopened over the leftover file starts unsignalled, and the mutex below reports
    // created and is taken at once: leftovers are rebuilt, not reused.
    EXPECT_FALSE(event.Wait(0));
    bool created = false;
    platform::Handle m = platform::create_mutex(n, &created);
    EXPECT_TRUE(created);
    EXPECT_EQ(platform::wait_for_object(m, 0), platform::WaitResult::object_0);
    platform::release_mutex(m);
    platform::close_handle(m);
    CSharedMemory mem(false);
    ASSERT_TRUE(mem.Create(1, n.c_str()));
    EXPECT_TRUE(mem.IsCreated());
    // The leftover mapping is made anew too, with every byte zero.
    for (std::int32_t i = 0; i < mem.Size(); ++i) ASSERT_EQ(mem.Ptr()[i], 0) << i;
}

TEST_F(SharedMemoryTest, ObjectsOfAnotherOwnerOrOpenToOthersAreRefused) {
    std::string n = unique_name("mem");
    // The backing name the layer uses for this mapping, so the test can create the object past the
    // layer.
    std::string mapped = platform::map_shared_name(platform::ObjectKind::memory, n);
    // O_EXCL makes this test its creator; fchmod then makes it readable by group and others.
    int fd = ::shm_open(mapped.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    ASSERT_EQ(::fchmod(fd, 0644), 0);
    SysMem m(n.c_str(), 4096);
    EXPECT_EQ(m.View(), nullptr);
    // The layer refuses the object with EACCES, so the test must close and unlink it itself.
    EXPECT_EQ(platform::last_error(), EACCES);
    ::close(fd);
    ::shm_unlink(mapped.c_str());
}

TEST_F(SharedMemoryTest, MoreThanTheFileSystemHoldsFailsAtCreationAndLeavesNothing) {
    struct statvfs fs {};
    ASSERT_EQ(::statvfs("/dev/shm", &fs), 0);
    if (fs.f_blocks == 0) GTEST_SKIP() << "/dev/shm has no size limit";
    std::string n = unique_name("huge");
    // Total filesystem bytes plus 1 GiB; for example, 1,048,576 blocks of 4096 bytes give 4 GiB +
    // 1 GiB.
    std::size_t too_big = static_cast<std::size_t>(fs.f_blocks) * fs.f_frsize + (std::size_t{1} << 30);
    bool created = false;
    EXPECT_EQ(platform::create_mapping(n, too_big, &created), nullptr);
    EXPECT_NE(platform::last_error(), 0);
    // The oversized request fails at creation and leaves no file behind.
    EXPECT_TRUE(kernel_test::leftovers(n).empty());
}

TEST_F(SharedMemoryTest, TheLastHolderRemovesTheObject) {
    std::string n = unique_name("mem");
    // Two holders of one 64-byte mapping share one file; only deleting the last removes it.
    auto* a = new SysMem(n.c_str(), 64);
    auto* b = new SysMem(n.c_str(), 64);
    EXPECT_EQ(kernel_test::leftovers(n).size(), 1u);
    delete a;
    EXPECT_EQ(kernel_test::leftovers(n).size(), 1u);
    delete b;
    EXPECT_TRUE(kernel_test::leftovers(n).empty());
}

TEST_F(SharedMemoryTest, AnEmptyNameGivesAPrivateMapping) {
    CSharedMemory a(false), b(false);
    // An empty name makes each Create its own mapping, always created, so a write to a is not seen
    // in b.
    ASSERT_TRUE(a.Create(1, ""));
    ASSERT_TRUE(b.Create(1, ""));
    EXPECT_TRUE(a.IsCreated());
    a.Ptr()[0] = 7;
    EXPECT_EQ(b.Ptr()[0], 0);
}

}  // namespace

namespace {

// Whether anyone else holds an object is what tells a job whose peer died
// from one whose peer is slow, so the answer must follow real holders.
TEST_F(SharedMemoryTest, OtherHoldersAreSeenInThisProcessAndInAPeerUntilItDies) {
    using platform::ObjectKind;
    const std::string n = unique_name("held"), ready = unique_name("ready");
    EXPECT_FALSE(platform::object_is_held(ObjectKind::memory, n));

    platform::Handle mine = platform::create_mapping(n, static_cast<std::size_t>(page));
    ASSERT_NE(mine, nullptr);
    EXPECT_TRUE(platform::object_is_held(ObjectKind::memory, n));
    // Our own handle alone is not another holder, but a second handle in this same process is,
    // until it is closed.
    EXPECT_FALSE(platform::held_by_others(mine));
    platform::Handle second = platform::create_mapping(n, static_cast<std::size_t>(page));
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(platform::held_by_others(mine));
    platform::close_handle(second);
    EXPECT_FALSE(platform::held_by_others(mine));

    SysEvent up(ready.c_str());
    pid_t peer = kernel_test::spawn_peer({"hold-all", n, ready});
    ASSERT_GT(peer, 0);
    ASSERT_TRUE(up.Wait(10000));
    // The peer's open mapping of n makes it another holder, and its event under n is held too.
    EXPECT_TRUE(platform::held_by_others(mine));
    EXPECT_TRUE(platform::object_is_held(ObjectKind::event, n));
    kernel_test::kill_and_reap(peer);
    // Holds can outlast the reaping, so this polls for up to 10 s.
    EXPECT_TRUE(kernel_test::wait_until([&] { return !platform::held_by_others(mine); }, 10s));
    // The killed peer's files stay, but nobody holds them.
    EXPECT_TRUE(wait_until_unheld(ObjectKind::event, n));
    platform::close_handle(mine);
    EXPECT_FALSE(platform::object_is_held(ObjectKind::memory, n));
    EXPECT_FALSE(platform::held_by_others(nullptr));
    // Removes the files the killed peer left under n.
    platform::remove_shared_objects(n);
}

}  // namespace

namespace {

// What killed holders left is removed, and only that: an object that a
// holder of this process or of a live peer has stays, and so does its state.
TEST_F(SharedMemoryTest, OnlyObjectsNobodyHoldsAreRemoved) {
    using platform::ObjectKind;
    const std::string dead = unique_name("dead"), live = unique_name("live"), ready = unique_name("ready");
    SysEvent up(ready.c_str());
    // The first peer is killed so its objects under dead are left unheld; the second stays alive
    // holding live, and this process holds the event mine.
    pid_t peer = kernel_test::spawn_peer({"hold-all", dead, ready});
    ASSERT_GT(peer, 0);
    ASSERT_TRUE(up.Wait(10000));
    kernel_test::kill_and_reap(peer);
    // Reset so that the second peer's readiness is not read from the first peer's signal.
    up.Reset();
    peer = kernel_test::spawn_peer({"hold-all", live, ready});
    ASSERT_GT(peer, 0);
    ASSERT_TRUE(up.Wait(10000));
    const std::string mine = unique_name("mine");
    SysEvent held(mine.c_str());
    held.Set();

    for (ObjectKind kind : kAllKinds) {
        ASSERT_TRUE(wait_until_unheld(kind, dead));
        EXPECT_TRUE(platform::remove_unheld_object(kind, dead));
        EXPECT_FALSE(platform::remove_unheld_object(kind, live));
        // Each unheld object is removed exactly once; a live peer's objects and a second try both
        // return false.
        EXPECT_FALSE(platform::remove_unheld_object(kind, dead)) << "removed twice";
    }
    EXPECT_FALSE(platform::remove_unheld_object(ObjectKind::event, mine));
    EXPECT_TRUE(kernel_test::leftovers(dead).empty());
    EXPECT_EQ(kernel_test::leftovers(live).size(), 3u);
    // Still the objects their holders have.
    EXPECT_TRUE(SysEvent(live.c_str()).Wait(0));
    EXPECT_TRUE(SysEvent(mine.c_str()).Wait(0));
    kernel_test::kill_and_reap(peer);
    for (ObjectKind kind : kAllKinds) {
        ASSERT_TRUE(wait_until_unheld(kind, live));
        EXPECT_TRUE(platform::remove_unheld_object(kind, live));
    }
}

// Objects closed while a peer still held them are removed once that peer
// is killed, however long its holds linger after its reaping; those of a
// live peer stay.
TEST_F(SharedMemoryTest, ObjectsLeftToAKilledPeerAreRemovedOnceItsHoldsGo) {
    using platform::ObjectKind;
    const std::string dead = unique_name("left"), live = unique_name("kept"), ready = unique_name("ready");
    SysEvent up(ready.c_str());
    // Resets up before each spawn so an earlier signal is not taken for readiness; returns the
    // pid, or -1 if the spawn or the 10 s wait fails.
    const auto hold_all = [&](const std::string& name) {
        up.Reset();
        const pid_t peer = kernel_test::spawn_peer({"hold-all", name, ready});
        return peer > 0 && up.Wait(10000) ? peer : pid_t{-1};
    };
    // Opens all three kinds under name and closes them at scope end while the peer still holds
    // them; only the event and the mapping are checked.
    const auto open_and_close_all = [](const std::string& name) {
        SysEvent ev(name.c_str());
        SysLock lock(name.c_str());
        CSharedMemory mem(false);
        return ev.Handle() != nullptr && mem.Create(1, name.c_str());
    };
    // Called before any of the opens and closes below.
    platform::remember_objects_left_to_others();
    const pid_t killed = hold_all(dead);
    ASSERT_GT(killed, 0);
    ASSERT_TRUE(open_and_close_all(dead));
    ASSERT_EQ(kernel_test::leftovers(dead).size(), 3u);
    kernel_test::kill_and_reap(killed);
    // Given 10000 to outwait the dead peer's lingering holds, it removes and counts all three
    // objects.
    EXPECT_EQ(platform::remove_objects_left_to_others(10000), 3u);
    EXPECT_TRUE(kernel_test::leftovers(dead).empty());

    const pid_t living = hold_all(live);
    ASSERT_GT(living, 0);
    ASSERT_TRUE(open_and_close_all(live));
    // The live peer still holds all three, so none is removed.
    EXPECT_EQ(platform::remove_objects_left_to_others(100), 0u);
    EXPECT_EQ(kernel_test::leftovers(live).size(), 3u);
    EXPECT_TRUE(SysEvent(live.c_str()).Wait(0)) << "the live peer's object lost its state";

    kernel_test::kill_and_reap(living);
    for (ObjectKind kind : kAllKinds) {
        ASSERT_TRUE(wait_until_unheld(kind, live));
        EXPECT_TRUE(platform::remove_unheld_object(kind, live));
    }
}

// A removal never takes an object from under an opener that comes at the
// same moment: a second open always finds what the first one holds.
TEST_F(SharedMemoryTest, RemovalBesideOpenersNeverSplitsAnObject) {
    // A remover thread keeps trying to remove the event while the main loop creates it, sets it
    // and opens it a second time; must_finish_within bounds the run to 60 s.
    const std::string n = unique_name("race");
    constexpr int kRounds = 3000;
    std::atomic<bool> done{false};
    int split = 0;
    kernel_test::must_finish_within(
        [&] {
            std::thread remover([&] {
                while (!done.load()) platform::remove_unheld_object(platform::ObjectKind::event, n);
            });
            for (int k = 0; k < kRounds; ++k) {
                platform::Handle first = platform::create_event(n);
                platform::set_event(first);
                platform::Handle second = platform::create_event(n);
                // An unsignalled second handle would mean the object was removed between the two
                // opens and the second open made a fresh one.
                if (platform::wait_for_object(second, 0) != platform::WaitResult::object_0) ++split;
                platform::close_handle(second);
                // Both handles close each round, so between rounds the event is unheld and
                // removable, which is the window the remover aims at.
                platform::close_handle(first);
            }
            done.store(true);
            // Joined before the lambda returns, since the thread captures done and n by reference.
            remover.join();
        },
        60s);
    EXPECT_EQ(split, 0);
}

}  // namespace
